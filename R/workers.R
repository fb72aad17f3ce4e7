# Running jobs on workers: in this process, in forked processes, or on the
# nodes of a cluster.  An analysis is a list of jobs and one object that
# every job needs (`shared`, e.g. the recoded items); each job's value comes
# back in the order of the jobs, checked, and a worker's failure becomes an
# R error that says what happened.

#' Evaluate FUN(job, shared) for every job
#'
#' @param jobs a list of jobs.
#' @param FUN a function of a job and the shared object. On a cluster it must
#'   be a function of the varnik namespace (it travels as a reference).
#' @param shared what every job needs: seen through the fork by forked
#'   workers (no copy), sent once per analysis to each cluster node.
#' @param cores the number of forked workers; 1 runs the jobs here.
#' @param cl `NULL`, a cluster from parallel::makeCluster(), or "future":
#'   the jobs as futures over the user's future::plan().
#' @param check `NULL` or a function of a result and its job that is `TRUE`
#'   when the result has the expected shape.
#' @return the list of results, in the order of `jobs`.
#' @noRd
run_jobs <- function(jobs, FUN, shared, cores = 1L, cl = NULL, check = NULL) {
  results <- if (identical(cl, "future")) run_on_future(jobs, FUN, shared)
             else if (!is.null(cl)) run_on_cluster(jobs, FUN, shared, cl)
             else if (cores > 1L && length(jobs) > 1L) run_forked(jobs, FUN, shared, cores)
             else lapply(jobs, FUN, shared)
  if (!is.null(check)) {
    for (i in seq_along(jobs))
      if (!isTRUE(check(results[[i]], jobs[[i]])))
        stop("a worker returned a result of the wrong shape for job ", i,
             call. = FALSE)
  }
  results
}

# FUN(job, shared) in a worker, its outcome as a value: list(ok = TRUE,
# value) or list(ok = FALSE, message).  A worker that leaves FUN through the
# "abort" restart (invokeRestart("abort"), or an interrupt that a handler
# turned into one) ends without a condition; that is reported too.
guarded_call <- function(FUN, job, shared) {
  withRestarts(
    tryCatch(list(ok = TRUE, value = FUN(job, shared)),
             error = function(e) list(ok = FALSE, message = conditionMessage(e))),
    abort = function() list(ok = FALSE, message = paste(
      "it stopped without an error condition (the function it ran called",
      "invokeRestart(\"abort\"), or it was interrupted)")))
}

# The value of a guarded call, or the worker's failure as an R error.
unwrap <- function(outcome) {
  if (is.list(outcome) && isTRUE(outcome$ok)) return(outcome$value)
  if (is.list(outcome) && identical(outcome$ok, FALSE))
    stop("a worker failed: ", outcome$message, call. = FALSE)
  if (inherits(outcome, "try-error")) {
    condition <- attr(outcome, "condition")
    stop("a worker failed: ",
         if (inherits(condition, "condition")) conditionMessage(condition)
         else trimws(sub("^Error[^:]*: ", "", as.character(outcome)[1])),
         call. = FALSE)
  }
  if (is.null(outcome))
    stop("a worker ended without a result (killed, or out of memory?)", call. = FALSE)
  stop("a worker returned something that is not a job result", call. = FALSE)
}

run_forked <- function(jobs, FUN, shared, cores) {
  # mclapply's own warnings are about failed workers, which become errors below;
  # on an interrupt it ends its children.
  outcomes <- suppressWarnings(
    parallel::mclapply(jobs, function(job) guarded_call(FUN, job, shared),
                       mc.cores = min(cores, length(jobs)), mc.preschedule = FALSE))
  lapply(outcomes, unwrap)
}

# ---------------------------------------------------------------- clusters

# What a cluster node keeps between the calls of one analysis: its tag and
# the shared object.
.node <- new.env(parent = emptyenv())

node_keep <- function(tag, shared) {
  .node$tag <- tag
  .node$shared <- shared
  TRUE
}

node_forget <- function(tag) {
  if (identical(.node$tag, tag)) rm(list = c("tag", "shared"), envir = .node)
  TRUE
}

node_job <- function(job, tag, FUN) {
  if (!identical(.node$tag, tag))
    return(list(ok = FALSE, message = "its data for this analysis are gone"))
  guarded_call(FUN, job, .node$shared)
}

# A tag no other analysis of any process has: host, process id, time and a
# count (no random number, so the user's random stream is left alone).
new_tag <- function() {
  .node$count <- if (is.null(.node$count)) 1 else .node$count + 1
  paste(Sys.info()[["nodename"]], Sys.getpid(), format(unclass(Sys.time()), digits = 17),
        .node$count)
}

run_on_cluster <- function(jobs, FUN, shared, cl) {
  nodes <- cl[seq_len(min(length(cl), length(jobs)))]
  ready <- unlist(parallel::clusterCall(nodes, function() {
    suppressPackageStartupMessages(requireNamespace("varnik", quietly = TRUE))
  }))
  if (!all(ready))
    stop("varnik cannot be loaded on cluster workers ", paste(which(!ready), collapse = ", "),
         ": install it there, or set their library paths with ",
         "parallel::clusterEvalQ(cl, .libPaths(c(\"<library>\", .libPaths())))",
         call. = FALSE)
  tag <- new_tag()
  parallel::clusterCall(nodes, node_keep, tag, shared)
  on.exit(try(parallel::clusterCall(nodes, node_forget, tag), silent = TRUE))
  lapply(parallel::clusterApplyLB(nodes, jobs, node_job, tag = tag, FUN = FUN), unwrap)
}

# ----------------------------------------------------------------- futures

# The jobs through future.apply, over whatever future::plan() the user has
# set: it groups them into one future per worker and sends `shared` with
# each future.  FUN and future_job travel as references to the varnik
# namespace, which the futures load.
run_on_future <- function(jobs, FUN, shared) {
  outcomes <- future.apply::future_lapply(jobs, future_job, run = FUN, shared = shared,
                                          future.packages = "varnik")
  lapply(outcomes, unwrap)
}

future_job <- function(job, run, shared) guarded_call(run, job, shared)
