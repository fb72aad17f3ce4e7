# Running jobs on workers: in this process, on the nodes of a cluster
# (workers-cluster.R), or as futures (workers-future.R).  An analysis is a list of jobs and one object
# that every job needs (`shared`); each job's value comes back in the order
# of the jobs, checked, and a worker's failure becomes an R error that says
# what happened.  The first failure ends the analysis: the other workers are
# stopped rather than waited for.  Warnings raised in a worker are raised
# again here, once each.  This file holds the dispatch, the shares of the
# replicates and the outcomes of jobs.

#' Evaluate FUN(job, shared) for every job
#'
#' @param jobs a list of jobs.
#' @param FUN a function of a job and the shared object. On a cluster it must
#'   be a function of the varnik namespace or of base R (it travels as a
#'   reference).
#' @param shared what every job needs: sent once per analysis to each
#'   cluster node, and with each future.
#' @param cl `NULL` (the jobs run here, in turn), a cluster from
#'   parallel::makeCluster(), or "future": the jobs as futures over the
#'   user's future::plan().
#' @param check `NULL` or a function of a result and its job that is `TRUE`
#'   when the result has the expected shape.
#' @return the list of results, in the order of `jobs`.
#' @noRd
run_jobs <- function(jobs, FUN, shared, cl = NULL, check = NULL) {
  results <- if (identical(cl, "future")) {
               run_on_future(jobs, FUN, shared)
             } else if (!is.null(cl)) {
               run_on_cluster(jobs, FUN, shared, cl)
             } else {
               lapply(jobs, FUN, shared)
             }
  if (!is.null(check)) {
    for (i in seq_along(jobs))
      if (!isTRUE(check(results[[i]], jobs[[i]])))
        stop("a worker returned a result of the wrong shape for job ", i,
             call. = FALSE)
  }
  results
}

# How many shares the replicates go out in: one per cluster node, and one
# per worker a future plan can run at once.  A plan
# whose workers are scheduler jobs reports how many jobs it may queue (often
# a hundred, or Inf), not how many run at once; each job costs the
# scheduler's latency and a start of R, so such plans get at most
# getOption("varnik.scheduler_jobs", 16) shares, each run threaded on the
# cores its job was given.
share_count <- function(cl) {
  if (identical(cl, "future")) {
    workers <- future::nbrOfWorkers()
    if (inherits(future::plan("next"), "batchtools") || !is.finite(workers))
      workers <- min(workers, scheduler_jobs())
    return(max(1L, as.integer(min(workers, .Machine$integer.max))))
  }
  length(cl)
}

scheduler_jobs <- function() {
  jobs <- getOption("varnik.scheduler_jobs", 16)
  if (!is.numeric(jobs) || length(jobs) != 1 || is.na(jobs) || jobs < 1)
    stop("option varnik.scheduler_jobs must be a whole number of at least 1", call. = FALSE)
  floor(jobs)
}

# The replicates' streams in `workers` shares, as equal as they can be, the
# larger first, every share at least one replicate.  One share per worker:
# each share is one native call, threaded on the worker's cores; finer
# shares would pay the start of a call (a future, a job) again for nothing.
replicate_chunks <- function(streams, workers) {
  nrep <- ncol(streams)
  if (workers <= 1L || nrep <= 1L) return(list(streams))
  sizes <- split_replicates(nrep, min(nrep, workers))
  ends <- cumsum(sizes)
  lapply(seq_along(sizes), function(i) streams[, (ends[i] - sizes[i] + 1L):ends[i], drop = FALSE])
}

# nrep replicates shared as evenly as possible among at most `workers`
# workers, every worker with at least one.
split_replicates <- function(nrep, workers) {
  workers <- min(workers, nrep)
  base <- nrep %/% workers
  as.integer(base + (seq_len(workers) <= nrep %% workers))
}

# FUN(job, shared) in a worker, its outcome as a value: list(ok = TRUE,
# value) or list(ok = FALSE, message), with the distinct messages of the
# warnings it raised (at most 20).  A worker that leaves FUN through the
# "abort" restart (invokeRestart("abort"), or an interrupt that a handler
# turned into one) ends without a condition; that is reported too.
guarded_call <- function(FUN, job, shared) {
  warned <- character(0)
  keep_warning <- function(w) {
    message <- conditionMessage(w)
    if (length(warned) < 20L && !(message %in% warned)) warned <<- c(warned, message)
    invokeRestart("muffleWarning")
  }
  outcome <- withRestarts(
    withCallingHandlers(
      tryCatch(list(ok = TRUE, value = FUN(job, shared)),
               error = function(e) list(ok = FALSE, message = conditionMessage(e))),
      warning = keep_warning),
    abort = function() list(ok = FALSE, message = paste(
      "it stopped without an error condition (the function it ran called",
      "invokeRestart(\"abort\"), or it was interrupted)")))
  outcome$warnings <- warned
  # where it ran, for the message of a failure
  if (!isTRUE(outcome$ok))
    outcome$where <- paste0("process ", Sys.getpid(), " on ", Sys.info()[["nodename"]])
  outcome
}

# A job that this process stops by an interrupt (SIGINT) returns at once,
# saying so, rather than ending its worker's call without a value.
stopped_outcome <- function() {
  list(ok = FALSE, stopped = TRUE, message = "it was stopped", warnings = character(0))
}

is_outcome <- function(outcome) is.list(outcome) && is.logical(outcome$ok)

# Outcomes are checked in the order they arrive: a failure is an error at
# once.  The warnings of the jobs are raised again here in the order of the
# jobs, when all have arrived or before the failure's error.
arrived <- function(outcomes, i) {
  outcome <- outcomes[[i]]
  if (is_outcome(outcome) && isTRUE(outcome$ok)) return(invisible())
  raise_warnings(outcomes)
  stop(failure_message(outcome), call. = FALSE)
}

raise_warnings <- function(outcomes) {
  for (outcome in outcomes)
    if (is_outcome(outcome)) for (message in outcome$warnings) warning(message, call. = FALSE)
}

# Of outcomes that all arrived: a real failure before a stopped job, then
# the values in order.
take_outcomes <- function(outcomes) {
  stopped <- vapply(outcomes, function(o) is_outcome(o) && isTRUE(o$stopped), NA)
  for (i in c(which(!stopped), which(stopped))) arrived(outcomes, i)
  raise_warnings(outcomes)
  lapply(outcomes, `[[`, "value")
}

failure_message <- function(outcome) {
  if (is_outcome(outcome)) {
    if (isTRUE(outcome$stopped))
      return("a worker was stopped before it finished (its process was interrupted)")
    where <- c(outcome$node, outcome$where)
    return(paste0("a worker failed: ", outcome$message,
                  if (length(where) > 0) paste0(" (", paste(where, collapse = ", "), ")")))
  }
  if (inherits(outcome, "try-error")) {
    condition <- attr(outcome, "condition")
    return(paste0("a worker failed: ",
                  if (inherits(condition, "condition")) conditionMessage(condition)
                  else trimws(sub("^Error[^:]*: ", "", as.character(outcome)[1]))))
  }
  if (is.null(outcome)) return("a worker ended without a result (killed, or out of memory?)")
  "a worker returned something that is not a job result"
}
