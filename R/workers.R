# Running jobs on workers: in this process, in forked processes, on the
# nodes of a cluster, or as futures.  An analysis is a list of jobs and one
# object that every job needs (`shared`); each job's value comes back in the
# order of the jobs, checked, and a worker's failure becomes an R error that
# says what happened.  The first failure ends the analysis: the other
# workers are stopped rather than waited for.  Warnings raised in a worker
# are raised again here, once each.

#' Evaluate FUN(job, shared) for every job
#'
#' @param jobs a list of jobs.
#' @param FUN a function of a job and the shared object. On a cluster it must
#'   be a function of the varnik namespace or of base R (it travels as a
#'   reference).
#' @param shared what every job needs: seen through the fork by forked
#'   workers (no copy), sent once per analysis to each cluster node, and with
#'   each future.
#' @param cores the number of forked workers; 1 runs the jobs here.
#' @param cl `NULL`, a cluster from parallel::makeCluster(), or "future":
#'   the jobs as futures over the user's future::plan().
#' @param check `NULL` or a function of a result and its job that is `TRUE`
#'   when the result has the expected shape.
#' @param meanwhile `NULL` or a function of no arguments that this process
#'   runs while the workers compute (before the jobs when it runs them
#'   itself), such as the observed pass of an analysis.  Should it fail, the
#'   workers are stopped.
#' @return the list of results, in the order of `jobs`.
#' @noRd
run_jobs <- function(jobs, FUN, shared, cores = 1L, cl = NULL, check = NULL,
                     meanwhile = NULL) {
  if (is.null(meanwhile)) meanwhile <- function() NULL
  results <- if (identical(cl, "future")) {
               run_on_future(jobs, FUN, shared, meanwhile)
             } else if (!is.null(cl)) {
               run_on_cluster(jobs, FUN, shared, cl, meanwhile)
             } else if (cores > 1L && length(jobs) > 1L) {
               run_forked(jobs, FUN, shared, cores, meanwhile)
             } else {
               meanwhile()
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

# ------------------------------------------------------------ hand-out

# How many shares the replicates go out in: one per forked worker or
# cluster node, and one per worker a future plan can run at once.  A plan
# whose workers are scheduler jobs reports how many jobs it may queue (often
# a hundred, or Inf), not how many run at once; each job costs the
# scheduler's latency and a start of R, so such plans get at most
# getOption("varnik.scheduler_jobs", 16) shares, each run threaded on the
# cores its job was given.
share_count <- function(cores, cl) {
  if (identical(cl, "future")) {
    workers <- future::nbrOfWorkers()
    if (inherits(future::plan("next"), "batchtools") || !is.finite(workers))
      workers <- min(workers, scheduler_jobs())
    return(max(1L, as.integer(min(workers, .Machine$integer.max))))
  }
  if (!is.null(cl)) return(length(cl))
  as.integer(cores)
}

scheduler_jobs <- function() {
  jobs <- getOption("varnik.scheduler_jobs", 16)
  if (!is.numeric(jobs) || length(jobs) != 1 || is.na(jobs) || jobs < 1)
    stop("option varnik.scheduler_jobs must be a whole number of at least 1", call. = FALSE)
  floor(jobs)
}

# The replicates' streams in `workers` shares, as equal as they can be, the
# larger first, every share at least one replicate.  One share per worker:
# each share is one native call, threaded on the worker's cores, or one
# forked process for a user function; finer shares would pay the start of
# a call (a fork, a future, a job) again for nothing.
replicate_chunks <- function(streams, workers) {
  nrep <- ncol(streams)
  if (workers <= 1L || nrep <= 1L) return(list(streams))
  sizes <- split_replicates(nrep, min(nrep, workers))
  ends <- cumsum(sizes)
  lapply(seq_along(sizes), function(i) streams[, (ends[i] - sizes[i] + 1L):ends[i], drop = FALSE])
}

# ------------------------------------------------------------ outcomes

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
    return(paste0("a worker failed: ", outcome$message))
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


# ------------------------------------------------------------ processes

# Which process this is, told apart from every other process: the kernel's
# boot id and pid namespace (so that cloned machines, containers and hosts
# all called "localhost" are never confused), its pid and the time it
# started (so that a pid the system has given again is not).  NA parts
# where /proc is not there: such a process is never signalled.
process_identity <- function(pid = Sys.getpid()) {
  read <- function(f) tryCatch(suppressWarnings(readLines(f, n = 1L, warn = FALSE)),
                               error = function(e) NA_character_)
  boot <- read("/proc/sys/kernel/random/boot_id")
  namespace <- tryCatch(Sys.readlink("/proc/self/ns/pid"), error = function(e) "")
  list(boot = if (length(boot) == 1L) boot else NA_character_,
       namespace = if (nzchar(namespace)) namespace else NA_character_,
       pid = as.integer(pid), start = process_start(pid))
}

# Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot.
process_start <- function(pid) {
  stat <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/stat", as.integer(pid)),
                                              n = 1L, warn = FALSE)),
                   error = function(e) character(0))
  if (length(stat) != 1L) return(NA_character_)
  fields <- strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1]]
  if (length(fields) < 20L) NA_character_ else fields[20L]
}

# Whether `who` (a process_identity) is a process on this machine, in this
# pid namespace, other than this one, and still the very process it was.
same_machine <- function(who, here = process_identity()) {
  is.list(who) && !is.null(who$boot) && !is.na(who$boot) && !is.na(here$boot) &&
    identical(who$boot, here$boot) && identical(who$namespace, here$namespace) &&
    !identical(who$pid, here$pid)
}

# Interrupts the processes of `who` (a list of identities) that are on this
# machine and are still the processes they were.
interrupt_processes <- function(who) {
  here <- process_identity()
  hit <- 0L
  for (w in who) {
    if (!same_machine(w, here) || is.na(w$start)) next
    if (!identical(process_start(w$pid), w$start)) next
    if (isTRUE(tools::pskill(w$pid, tools::SIGINT))) hit <- hit + 1L
  }
  hit
}

# ----------------------------------------------------------------- forks

# Forked workers, at most `cores` at once, each with one job; the others
# start as workers finish.  This process runs meanwhile() once the first
# workers are started, then collects what they send in the order it comes:
# the first failure, an interrupt or a failure of meanwhile() ends the
# workers still running.
run_forked <- function(jobs, FUN, shared, cores, meanwhile = function() NULL) {
  running <- list()
  which_job <- integer(0)
  on.exit(end_children(running))
  outcomes <- vector("list", length(jobs))
  following <- 1L
  start <- function() {
    while (length(running) < cores && following <= length(jobs)) {
      child <- parallel::mcparallel(guarded_call(FUN, jobs[[following]], shared),
                                    mc.set.seed = FALSE)
      running[[length(running) + 1L]] <<- child
      which_job[length(which_job) + 1L] <<- following
      following <<- following + 1L
    }
  }
  start()
  meanwhile()
  left <- length(jobs)
  while (left > 0L) {
    # a worker that ended without a result is NULL here (mccollect warns of
    # it); failure_message() says so
    got <- suppressWarnings(parallel::mccollect(running, wait = FALSE, timeout = 0.05))
    if (is.null(got)) next
    pids <- vapply(running, function(child) as.integer(child$pid), 0L)
    for (k in seq_along(got)) {
      at <- match(as.integer(names(got)[k]), pids)
      if (is.na(at)) next
      i <- which_job[at]
      outcomes[i] <- got[k]
      running[[at]] <- NULL  # collected: the child has ended
      which_job <- which_job[-at]
      pids <- pids[-at]
      left <- left - 1L
      arrived(outcomes, i)
    }
    start()
  }
  take_outcomes(outcomes)
}

# Ends forked workers not yet collected and reads what they leave, so that
# none lingers after an analysis that stopped early.
end_children <- function(children) {
  if (length(children) == 0L) return(invisible())
  tools::pskill(vapply(children, function(child) as.integer(child$pid), 0L), tools::SIGTERM)
  suppressWarnings(parallel::mccollect(children))
  invisible()
}

# ---------------------------------------------------------------- clusters
#
# Clusters of parallel::makeCluster() are driven through parallel's own
# calls (clusterCall(), clusterApply()), which send a call to every node and
# read one value from each, in order.  What parallel leaves to its user is
# keeping calls and values in step after an interrupt, and this code does
# that:
#
# * Every value an analysis reads carries a token of its own.  Before an
#   analysis uses a node it settles it: it sends a greeting with a fresh
#   token, and while the value read is not that greeting's (it belongs to an
#   earlier call that was interrupted), it reads the next with a call that
#   ends without a value.  Values of other analyses and calls are dropped
#   that way, never taken for results, and the node is left in step.
# * An interrupt that lands while a call goes out can leave half a message
#   on a node's socket, and such a node waits for the rest for ever: R
#   takes interrupts in every blocking socket wait, suspendInterrupts() or
#   not, so this cannot be prevented from R.  The calls go out one node at a
#   time, so that at most one node can be cut off, and the shared object in
#   pieces of at most 4 MB.  After an interrupt, that node is given a moment
#   to answer; one that does not holds half a message and its connection is
#   closed: it ends, and every later call on the cluster fails at once
#   rather than waiting for an answer that cannot come.
# * An analysis that ends early (an interrupt, a failure here) interrupts
#   the nodes computing for it on this machine, told apart by their process
#   identity, never by a host name; their jobs catch the interrupt and
#   return at once.  A job that fails interrupts its sibling jobs on its own
#   machine the same way, so that the first failure ends the analysis.
#   Nodes on other machines finish their part first (a warning says so); the
#   next analysis settles them, waiting for them if need be.
# * A node whose connection fails, or that answers something that cannot
#   be read, cannot be put back in step: the error says to make a new
#   cluster.

# What a cluster node keeps between the calls of one analysis: its tag, the
# shared object (in pieces until all have come), and its jobs.
.node <- new.env(parent = emptyenv())

node_reset <- function() {
  rm(list = ls(.node, all.names = TRUE), envir = .node)
  TRUE
}

node_piece <- function(tag, piece, index, count) {
  if (index == 1L) {
    node_reset()
    .node$tag <- tag
    .node$pieces <- vector("list", count)
  }
  if (!identical(.node$tag, tag))
    return(list(token = tag, ok = FALSE, message = "it missed the first piece of the data"))
  .node$pieces[[index]] <- piece
  if (index == count) {
    shared <- tryCatch(unserialize(unlist(.node$pieces, use.names = FALSE)),
                       error = function(e) e)
    .node$pieces <- NULL
    if (inherits(shared, "error"))
      return(list(token = tag, ok = FALSE, message = conditionMessage(shared)))
    .node$shared <- shared
  }
  list(token = tag, ok = TRUE)
}

node_stash <- function(job, tag) {
  if (!identical(.node$tag, tag))
    return(list(token = tag, ok = FALSE, message = "its data for this analysis are gone"))
  .node$job <- job
  list(token = tag, ok = TRUE)
}

# A node's job.  Interrupted by this process (an analysis that ends early)
# it returns at once; failing, it interrupts its sibling nodes on this
# machine, whose jobs then return at once too.
node_run <- function(tag, FUN, board) {
  if (!identical(.node$tag, tag) || is.null(.node$job))
    return(list(token = tag, outcome = list(ok = FALSE, warnings = character(0),
                                            message = "its data for this analysis are gone")))
  outcome <- interruptible_job(FUN, .node$job, .node$shared, board, "node", function(outcome) {
    if (!isTRUE(outcome$ok) && !isTRUE(outcome$stopped)) interrupt_marked(board)
  })
  node_reset()
  list(token = tag, outcome = outcome)
}

# FUN(job, shared) as guarded_call() runs it, in a worker that this process
# (or a sibling worker) may stop with an interrupt.  A worker on the same
# machine as `board` (a folder) writes who it is there while the job runs:
# only such workers are ever interrupted, and only while their mark is
# there.  After the job the mark goes, `after(outcome)` runs, and a moment
# passes in which an interrupt sent just before the mark went is taken and
# dropped, so that none can land after the job and end the worker's call
# without a value.
interruptible_job <- function(FUN, job, shared, board, prefix, after = function(outcome) NULL) {
  mark <- NULL
  if (is.character(board) && dir.exists(board)) {
    mark <- file.path(board, paste0(prefix, Sys.getpid()))
    saveRDS(process_identity(), mark)
  }
  outcome <- tryCatch(guarded_call(FUN, job, shared), interrupt = function(e) stopped_outcome())
  finish <- function() {
    if (!is.null(mark)) unlink(mark)
    after(outcome)
    if (!is.null(mark)) Sys.sleep(0.05)
    TRUE
  }
  while (!isTRUE(tryCatch(finish(), interrupt = function(e) FALSE))) {}
  outcome
}

# Interrupts the workers that have a mark in `board`.
interrupt_marked <- function(board) {
  if (!is.character(board) || !dir.exists(board)) return(0L)
  marks <- list.files(board, full.names = TRUE)
  interrupt_processes(lapply(marks, function(f) tryCatch(readRDS(f), error = function(e) NULL)))
}

# The greeting, sent without reference to varnik (which may not be loadable
# on the node yet): loads varnik, from `lib` (this process's library of it)
# when the node's own libraries lack it, forgets what an earlier analysis
# left, and says which process the node is.
node_hello <- function(token, lib) {
  load <- function() tryCatch({
    suppressPackageStartupMessages(loadNamespace("varnik"))
    ""
  }, error = function(e) conditionMessage(e))
  problem <- load()
  if (nzchar(problem) && !(lib %in% .libPaths()) && dir.exists(file.path(lib, "varnik"))) {
    .libPaths(c(lib, .libPaths()))
    problem <- load()
  }
  who <- NULL
  if (!nzchar(problem)) {
    ns <- asNamespace("varnik")
    ns$node_reset()
    who <- ns$process_identity()
  }
  list(token = token, host = Sys.info()[["nodename"]], who = who, problem = problem,
       paths = .libPaths())
}

# A call that ends on the node without a value (parallel's worker loop
# sends none for a call ended by an interrupt): reading its "value" reads
# the next value the node had sent before.
node_skip <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "", call = NULL)))
}

# Tokens no other call of any process has: host, process id, time and a
# count (no random number, so the user's random stream is left alone).
new_token <- function() {
  .node$count <- if (is.null(.node$count)) 1 else .node$count + 1
  paste(Sys.info()[["nodename"]], Sys.getpid(), format(unclass(Sys.time()), digits = 17),
        .node$count)
}

# The library varnik was loaded from here, which local workers can use.
package_library <- function() dirname(system.file(package = "varnik"))

check_cluster <- function(cl) {
  if (!inherits(cl, "cluster"))
    stop("cl must be NULL, a cluster from parallel::makeCluster(), or \"future\"",
         call. = FALSE)
  if (length(cl) == 0)
    stop("cl is an empty cluster: it has no nodes. Make one with parallel::makeCluster(2), ",
         "or leave cl NULL", call. = FALSE)
  if (!all(vapply(cl, is.list, NA)))
    stop("cl is not a cluster of parallel::makeCluster(): its elements are not nodes",
         call. = FALSE)
  invisible(cl)
}

lost_node <- function(i, host = NA, why = NULL) {
  stop("cluster node ", i, if (!is.na(host)) paste0(" (", host, ")"),
       " cannot be used: its connection failed or is out of step",
       if (!is.null(why)) paste0(" (", why, ")"),
       ", as a stopped node or an interrupt in the middle of a message leaves it. ",
       "Make a new cluster with parallel::makeCluster()", call. = FALSE)
}

# One call on node i through parallel::clusterCall(): the value, or a
# remote error as list(remote_error = message); a connection that fails
# is an error that says to make a new cluster.
node_call <- function(cl, i, fun, ..., host = NA) {
  tryCatch(parallel::clusterCall(cl[i], fun, ...)[[1]], error = function(e) {
    call <- conditionCall(e)
    if (is.call(call) && identical(as.character(call[[1]])[1], "checkForRemoteErrors"))
      return(list(remote_error = conditionMessage(e)))
    lost_node(i, host, conditionMessage(e))
  })
}

# Brings node i in step (see above) and returns its greeting.
settle_node <- function(cl, i, lib = package_library()) {
  hello <- node_hello
  skip <- node_skip
  environment(hello) <- environment(skip) <- globalenv()  # travel by value
  token <- new_token()
  value <- node_call(cl, i, hello, token, lib)
  dropped <- 0L
  while (!(is.list(value) && identical(value$token, token) && !is.null(value$paths))) {
    dropped <- dropped + 1L
    value <- node_call(cl, i, skip)
  }
  value$dropped <- dropped
  value
}

run_on_cluster <- function(jobs, FUN, shared, cl, meanwhile = function() NULL) {
  check_cluster(cl)
  nodes <- cl[seq_len(min(length(cl), length(jobs)))]
  lib <- package_library()
  state <- new.env(parent = emptyenv())
  state$phase <- "settling"
  state$who <- vector("list", length(nodes))
  state$host <- rep(NA_character_, length(nodes))
  state$in_flight <- NA
  state$board <- tempfile("varnik-nodes-")
  dir.create(state$board)
  on.exit({
    if (state$phase != "done") abandon_cluster(nodes, state)
    unlink(state$board, recursive = TRUE)
  })
  replies <- vector("list", length(nodes))
  for (i in seq_along(nodes)) {
    replies[[i]] <- settle_node(nodes, i, lib)
    state$host[i] <- replies[[i]]$host
    state$who[i] <- list(replies[[i]]$who)
  }
  check_loaded(replies, lib)

  tag <- new_token()
  state$phase <- "sending"
  send_shared(nodes, tag, shared, state)
  stash_jobs(nodes, jobs[seq_along(nodes)], tag, state)
  state$phase <- "stashed"
  meanwhile()

  results <- vector("list", length(jobs))
  left <- seq_along(jobs)[-seq_along(nodes)]
  round <- seq_along(nodes)
  repeat {
    state$phase <- "running"
    values <- tryCatch(parallel::clusterCall(nodes[seq_along(round)], node_run, tag, FUN,
                                             state$board),
                       error = function(e) lost_node(NA, NA, conditionMessage(e)))
    state$phase <- "stashed"
    for (k in seq_along(round)) check_reply(values[[k]], tag, k, state$host[k], "outcome")
    results[round] <- take_outcomes(lapply(values, `[[`, "outcome"))
    if (length(left) == 0L) break
    # More jobs than nodes (run_jobs' own callers give one per node): the
    # next round, the data sent again.
    round <- left[seq_len(min(length(nodes), length(left)))]
    left <- setdiff(left, round)
    state$phase <- "sending"
    send_shared(nodes[seq_along(round)], tag, shared, state)
    stash_jobs(nodes[seq_along(round)], jobs[round], tag, state)
    state$phase <- "stashed"
  }
  state$phase <- "done"
  results
}

check_reply <- function(value, token, i, host, field = "ok") {
  if (!is.list(value) || !identical(value$token, token) || is.null(value[[field]]))
    lost_node(i, host, "it answered something else than this analysis asked")
  if (identical(field, "ok") && !isTRUE(value$ok))
    stop("cluster node ", i, " could not take the data: ", value$message, call. = FALSE)
  invisible(value)
}

# The shared object to every node, one node after another, in pieces of at
# most 4 MB.  state$in_flight names the node a call is going out to.
send_shared <- function(nodes, tag, shared, state, piece_bytes = 4194304) {
  bytes <- serialize(shared, NULL)
  count <- max(1L, ceiling(length(bytes) / piece_bytes))
  for (i in seq_along(nodes)) for (index in seq_len(count)) {
    from <- (index - 1) * piece_bytes + 1
    piece <- bytes[from:min(length(bytes), index * piece_bytes)]
    state$in_flight <- i
    value <- node_call(nodes, i, node_piece, tag, piece, index, count, host = state$host[i])
    state$in_flight <- NA
    check_reply(value, tag, i, state$host[i])
  }
  invisible()
}

stash_jobs <- function(nodes, jobs, tag, state) {
  for (i in seq_along(nodes)) {
    state$in_flight <- i
    value <- node_call(nodes, i, node_stash, jobs[[i]], tag, host = state$host[i])
    state$in_flight <- NA
    check_reply(value, tag, i, state$host[i])
  }
  state$phase <- "stashed"
  invisible()
}

check_loaded <- function(replies, lib) {
  problems <- vapply(replies, `[[`, "", "problem")
  failed <- which(nzchar(problems))
  if (length(failed) == 0) return(invisible())
  r <- replies[[failed[1]]]
  hosts <- unique(vapply(replies[failed], `[[`, "", "host"))
  stop("varnik cannot be loaded on cluster node", if (length(failed) > 1) "s", " ",
       paste(failed, collapse = ", "), " (", paste(hosts, collapse = ", "),
       "): ", problems[failed[1]], ". It was looked for in ",
       paste(unique(c(r$paths, lib)), collapse = ", "),
       ". Install varnik there, or tell the workers its library with ",
       "parallel::clusterEvalQ(cl, .libPaths(c(\"<library>\", .libPaths())))",
       call. = FALSE)
}

# An analysis on a cluster that ends early.  Nodes computing for it on this
# machine are interrupted and settled (their jobs return at once); nodes
# elsewhere are left to finish, with a warning; the next analysis settles
# them.
abandon_cluster <- function(nodes, state) {
  if (state$phase == "settling") return(invisible())
  here <- vapply(state$who, function(w) same_machine(w), NA)
  cut <- state$in_flight
  closed <- integer(0)
  if (!is.na(cut)) {
    # A call was going out to node `cut`.  Answered, the answer is read and
    # dropped; silent, the node holds half a message.
    con <- nodes[[cut]]$con
    if (isTRUE(tryCatch(socketSelect(list(con), timeout = 2), error = function(e) FALSE))) {
      try(settle_node(nodes, cut), silent = TRUE)
    } else {
      try(close(con), silent = TRUE)
      closed <- cut
      warning("cluster node ", cut, " (", state$host[cut], ") was interrupted in the middle ",
              "of a message and cannot be used again; its connection is closed. Make a new ",
              "cluster with parallel::makeCluster()", call. = FALSE)
    }
  }
  open <- setdiff(seq_along(nodes), closed)
  if (state$phase != "running") {
    # every call has had its value: the nodes only forget the data
    for (i in open) try(node_call(nodes, i, node_reset), silent = TRUE)
    return(invisible())
  }
  interrupt_marked(state$board)
  for (i in intersect(which(here), open)) try(settle_node(nodes, i), silent = TRUE)
  elsewhere <- setdiff(which(!here), closed)
  if (length(elsewhere) > 0)
    warning("cluster node", if (length(elsewhere) > 1) "s", " ",
            paste(elsewhere, collapse = ", "), " (", paste(unique(state$host[elsewhere]),
                                                          collapse = ", "),
            ") cannot be interrupted from here and still work for the stopped analysis; ",
            "the next analysis on the cluster waits for them and drops what they send, ",
            "but other calls on the cluster may receive it: make a new cluster if that matters",
            call. = FALSE)
  invisible()
}

# ----------------------------------------------------------------- futures

# The jobs as futures over whatever future::plan() the user has set, one
# future per job.  The futures are started, then this process runs
# meanwhile() and takes each outcome as it is resolved: the first failure
# ends the analysis.  An analysis that ends early stops the futures that
# run on this machine (each job says which process it runs in, in a folder
# of this session's) and waits for them; futures elsewhere (scheduler jobs,
# remote nodes) are waited for at most `future_grace()` seconds.  The
# globals of the user's functions in `shared` travel with every future, as
# future users expect.
run_on_future <- function(jobs, FUN, shared, meanwhile = function() NULL) {
  board <- tempfile("varnik-futures-")
  dir.create(board)
  futures <- list()
  launching <- FALSE
  on.exit({
    stop_futures(futures, board)
    unlink(board, recursive = TRUE)
    # An interrupt that lands while a future goes out to its worker can cut
    # the message in half (see the clusters above); future tells such a
    # worker by its next answer.
    if (launching && !inherits(future::plan("next"), "uniprocess"))
      warning("the interrupt came while a future was being sent to its worker, which may ",
              "leave that worker out of step: should the next analysis fail saying so, set ",
              "the plan again, e.g. future::plan(future::multisession)", call. = FALSE)
  })
  # The names of this code's own globals are ones no user's variable has:
  # the user's globals travel beside them.
  globals <- c(user_globals(shared),
               list(.varnik_future_job = future_job, .varnik_run = FUN, .varnik_shared = shared,
                    .varnik_board = board, .varnik_master = process_identity()))
  call <- quote(.varnik_future_job(.varnik_job, .varnik_index, .varnik_run, .varnik_shared,
                                   .varnik_board, .varnik_master))
  for (i in seq_along(jobs)) {
    globals$.varnik_job <- jobs[[i]]
    globals$.varnik_index <- i
    launching <- TRUE
    futures[[i]] <- future::future(call, substitute = FALSE, globals = globals,
                                   packages = "varnik", seed = FALSE, lazy = FALSE)
    launching <- FALSE
  }
  meanwhile()
  outcomes <- vector("list", length(jobs))
  pending <- seq_along(jobs)
  while (length(pending) > 0L) {
    done <- pending[vapply(futures[pending], future::resolved, NA)]
    if (length(done) == 0L) {
      Sys.sleep(0.02)
      next
    }
    for (i in done) {
      outcomes[i] <- list(tryCatch(
        future::value(futures[[i]]),
        error = function(e) list(ok = FALSE, message = conditionMessage(e))))
      pending <- setdiff(pending, i)
      arrived(outcomes, i)
    }
  }
  futures <- list()
  take_outcomes(outcomes)
}

# A job in a future; one on this machine can be interrupted (see
# interruptible_job()).
future_job <- function(job, index, run, shared, board, master) {
  me <- process_identity()
  # A sequential plan runs the job in this very process: the user's
  # interrupt is theirs to take.
  if (identical(me[c("boot", "namespace", "pid")], master[c("boot", "namespace", "pid")]) &&
      !is.na(me$boot))
    return(guarded_call(run, job, shared))
  if (!same_machine(me, master)) board <- NULL
  interruptible_job(run, job, shared, board, paste0("job", index, "-"))
}

# Seconds an analysis that ends early waits for its futures to finish.
future_grace <- function() getOption("varnik.future_grace", 10)

stop_futures <- function(futures, board) {
  if (length(futures) == 0L) return(invisible())
  suspendInterrupts({
    # Jobs still starting write their marks later: they are looked for
    # again while the futures run.
    deadline <- proc.time()[[3]] + future_grace()
    asked <- -Inf
    repeat {
      open <- !vapply(futures, function(f) tryCatch(future::resolved(f), error = function(e) TRUE), NA)
      if (!any(open) || proc.time()[[3]] > deadline) break
      if (proc.time()[[3]] - asked > 0.2) {
        interrupt_marked(board)
        asked <- proc.time()[[3]]
      }
      Sys.sleep(0.02)
    }
    # what the finished ones send is collected, so that no worker holds it
    for (f in futures[!open]) try(suppressWarnings(future::value(f)), silent = TRUE)
  })
  if (any(open))
    warning(sum(open), " future", if (sum(open) > 1) "s", " of the stopped analysis still ",
            "run (scheduler jobs or workers on other machines cannot be interrupted from here)",
            call. = FALSE)
  invisible()
}

# The variables that the user's functions inside `x` (a list, closures and
# their environments) take from the global environment, to travel with a
# future: on its worker the global environment is another one.
user_globals <- function(x) {
  found <- list()
  seen <- list()
  visit <- function(x, depth) {
    if (depth > 20L) return()
    if (is.function(x) && !is.primitive(x)) {
      env <- environment(x)
      if (identical(env, globalenv())) {
        g <- globals::globalsOf(x, envir = env, mustExist = FALSE)
        where <- attr(g, "where")
        for (name in names(g))
          if (identical(where[[name]], globalenv()) && is.null(found[[name]])) {
            found[name] <<- list(g[[name]])
            visit(g[[name]], depth + 1L)
          }
      } else {
        visit(env, depth + 1L)
      }
    } else if (is.environment(x)) {
      if (identical(x, globalenv()) || identical(x, emptyenv()) || identical(x, baseenv()) ||
          isNamespace(x) || !is.null(attr(x, "name")))
        return()  # travel by reference, or are attached on the worker
      for (s in seen) if (identical(s, x)) return()
      seen[[length(seen) + 1L]] <<- x
      for (name in ls(x, all.names = TRUE))
        if (!bindingIsActive(name, x)) visit(get(name, envir = x, inherits = FALSE), depth + 1L)
      visit(parent.env(x), depth + 1L)
    } else if (is.list(x)) {
      for (item in x) visit(item, depth + 1L)
    }
  }
  visit(x, 0L)
  found
}
