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
               meanwhile()
               run_on_future(jobs, FUN, shared)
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

# Forked workers.  With no more jobs than workers, each job gets a worker of
# its own, all started before meanwhile() runs here, so that this process's
# work overlaps theirs; with more, mclapply() hands them out as workers
# finish.  A failure or an interrupt here ends the workers.
run_forked <- function(jobs, FUN, shared, cores, meanwhile = function() NULL) {
  if (length(jobs) > cores) {
    meanwhile()
    # mclapply's own warnings are about failed workers, which become errors
    # below; on an interrupt it ends its children.
    outcomes <- suppressWarnings(
      parallel::mclapply(jobs, function(job) guarded_call(FUN, job, shared),
                         mc.cores = cores, mc.preschedule = FALSE))
    return(lapply(outcomes, unwrap))
  }
  children <- list()
  on.exit(end_children(children))
  for (job in jobs)
    children[[length(children) + 1L]] <-
      parallel::mcparallel(guarded_call(FUN, job, shared), mc.set.seed = FALSE)
  meanwhile()
  # A worker that ended without a result is NULL here (mccollect warns of it);
  # unwrap() says so.
  outcomes <- suppressWarnings(parallel::mccollect(children))
  children <- list()
  lapply(unname(outcomes), unwrap)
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
# The nodes of parallel's socket clusters (makeCluster(), makePSOCKcluster(),
# makeForkCluster()) run a loop: read one serialized call from the master,
# evaluate it, write back its value with the tag the call carried.  An
# analysis talks to them at that level, with base R's serialize(),
# unserialize() and socketSelect() on the nodes' connections, so that every
# call carries a tag naming its analysis and every value that does not carry
# the current tag (left over from an interrupted analysis or call) is read
# and dropped rather than taken for a result.  When an analysis ends early
# (interrupt or error) the nodes still working for it on this host are
# interrupted; a node elsewhere is reported as still busy.

# What a cluster node keeps between the calls of one analysis: its tag and
# the shared object.
.node <- new.env(parent = emptyenv())

# Seconds an analysis waits for every node to answer its first call.
node_timeout <- function() getOption("varnik.node_timeout", 20)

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

# The first call of an analysis on a node, sent without reference to varnik
# (which may not be loadable there yet): loads varnik, from `lib` (the
# master's library of it) when the node's own libraries lack it, and says
# who the node is.
node_hello <- function(lib) {
  load <- function() tryCatch({
    suppressPackageStartupMessages(loadNamespace("varnik"))
    ""
  }, error = function(e) conditionMessage(e))
  problem <- load()
  added <- FALSE
  if (nzchar(problem) && !(lib %in% .libPaths()) && dir.exists(file.path(lib, "varnik"))) {
    .libPaths(c(lib, .libPaths()))
    added <- TRUE
    problem <- load()
  }
  list(host = Sys.info()[["nodename"]], pid = Sys.getpid(), problem = problem,
       added = added, paths = .libPaths())
}

# A tag no other analysis of any process has: host, process id, time and a
# count (no random number, so the user's random stream is left alone).
new_tag <- function() {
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

socket_node <- function(node) {
  (inherits(node, "SOCKnode") || inherits(node, "SOCK0node")) &&
    inherits(node$con, "connection")
}

run_on_cluster <- function(jobs, FUN, shared, cl, meanwhile = function() NULL) {
  check_cluster(cl)
  nodes <- cl[seq_len(min(length(cl), length(jobs)))]
  if (!all(vapply(nodes, socket_node, NA))) {
    meanwhile()
    return(run_on_other_cluster(jobs, FUN, shared, nodes))
  }
  s <- new_session(nodes)
  on.exit(if (!s$done) abandon(s))
  greet(s)
  for (i in seq_along(nodes)) post(s, i, node_keep, list(s$tag, shared), "keep")
  results <- vector("list", length(jobs))
  following <- 1L
  give <- function(i) {
    post(s, i, node_job, list(jobs[[following]], s$tag, FUN), "job", following)
    following <<- following + 1L
  }
  for (i in seq_along(nodes)) give(i)
  meanwhile()
  left <- length(jobs)
  while (left > 0) {
    got <- receive(s)
    if (got$kind == "keep") {
      if (!isTRUE(got$value))
        stop("cluster node ", got$node, " could not take the data: ", outcome_message(got$value),
             call. = FALSE)
      next
    }
    results[got$job] <- list(unwrap(got$value))
    left <- left - 1L
    if (following <= length(jobs)) give(got$node)
  }
  for (i in seq_along(nodes)) post(s, i, node_forget, list(s$tag), "forget")
  while (any(s$waiting > 0)) receive(s)
  s$done <- TRUE
  results
}

# The state of one analysis on a socket cluster: its tag, and per node the
# number of calls sent whose value has not been read and their kinds, in
# the order the node takes them, its host and pid.
new_session <- function(nodes) {
  s <- new.env(parent = emptyenv())
  s$nodes <- nodes
  s$tag <- new_tag()
  s$waiting <- integer(length(nodes))
  s$kinds <- replicate(length(nodes), character(0), simplify = FALSE)
  s$host <- rep(NA_character_, length(nodes))
  s$pid <- rep(NA_integer_, length(nodes))
  s$done <- FALSE
  s
}

post <- function(s, i, fun, args, kind, job = NA_integer_) {
  node <- s$nodes[[i]]
  message <- list(type = "EXEC", data = list(
    fun = fun, args = args, return = TRUE,
    tag = list(analysis = s$tag, kind = kind, job = job)))
  sent <- tryCatch({
    serialize(message, node$con, xdr = !inherits(node, "SOCK0node"))
    TRUE
  }, error = function(e) FALSE)
  if (!sent) lost_node(s, i)
  s$waiting[i] <- s$waiting[i] + 1L
  s$kinds[[i]] <- c(s$kinds[[i]], kind)
  invisible()
}

lost_node <- function(s, i, what = "cannot be reached") {
  stop("cluster node ", i, node_where(s, i), " ", what,
       " (stopped, or its connection broken by an interrupt). ",
       "Make a new cluster with parallel::makeCluster()", call. = FALSE)
}

node_where <- function(s, i) if (is.na(s$host[i])) "" else paste0(" (", s$host[i], ")")

# The next value of this analysis from any node it waits for (or from the
# nodes `among`), as list(node, kind, job, value); values of other analyses
# and calls are dropped.  NULL when `timeout` seconds pass first.
receive <- function(s, timeout = NULL, among = seq_along(s$nodes)) {
  deadline <- if (is.null(timeout)) Inf else proc.time()[[3]] + timeout
  repeat {
    open <- intersect(which(s$waiting > 0), among)
    if (length(open) == 0) return(NULL)
    wait <- if (is.finite(deadline)) max(0, deadline - proc.time()[[3]]) else NULL
    ready <- socketSelect(lapply(s$nodes[open], `[[`, "con"), timeout = wait)
    if (!any(ready)) {
      if (!is.null(wait) && wait <= 0) return(NULL)
      next
    }
    i <- open[which(ready)[1]]
    value <- tryCatch(unserialize(s$nodes[[i]]$con), error = function(e) e)
    if (inherits(value, "error")) lost_node(s, i, "sent no readable answer")
    tag <- if (is.list(value)) value$tag
    if (!is.list(tag) || !identical(tag$analysis, s$tag)) next  # stale: dropped
    s$waiting[i] <- s$waiting[i] - 1L
    s$kinds[[i]] <- s$kinds[[i]][-1]
    return(list(node = i, kind = tag$kind, job = tag$job, value = value$value))
  }
}

# Every node loads varnik and says which process it is.
greet <- function(s, lib = package_library()) {
  hello <- node_hello
  environment(hello) <- globalenv()  # travels by value, not as part of varnik
  for (i in seq_along(s$nodes)) post(s, i, hello, list(lib), "hello")
  deadline <- proc.time()[[3]] + node_timeout()
  replies <- vector("list", length(s$nodes))
  while (any(s$waiting > 0)) {
    got <- receive(s, max(0, deadline - proc.time()[[3]]))
    if (is.null(got)) {
      quiet <- which(s$waiting > 0)
      stop("cluster node", if (length(quiet) > 1) "s", " ", paste(quiet, collapse = ", "),
           " did not answer within ", node_timeout(), " seconds: still busy with the work ",
           "of an interrupted analysis or call (a node finishes that first), or lost. ",
           "Wait and try again, or make a new cluster with parallel::makeCluster()",
           call. = FALSE)
    }
    if (!is.list(got$value) || is.null(got$value$pid))
      stop("cluster node ", got$node, " could not run R code: ", outcome_message(got$value),
           call. = FALSE)
    replies[[got$node]] <- got$value
    s$host[got$node] <- got$value$host
    s$pid[got$node] <- got$value$pid
  }
  problems <- vapply(replies, `[[`, "", "problem")
  failed <- which(nzchar(problems))
  if (length(failed) > 0) {
    r <- replies[[failed[1]]]
    stop("varnik cannot be loaded on cluster node", if (length(failed) > 1) "s", " ",
         paste(failed, collapse = ", "), " (", paste(unique(s$host[failed]), collapse = ", "),
         "): ", problems[failed[1]], ". It was looked for in ",
         paste(unique(c(r$paths, lib)), collapse = ", "),
         ". Install varnik there, or tell the workers its library with ",
         "parallel::clusterEvalQ(cl, .libPaths(c(\"<library>\", .libPaths())))",
         call. = FALSE)
  }
  invisible(replies)
}

# An analysis that ends early: its nodes on this host that still work for
# it are interrupted; a node elsewhere is reported as still busy.  A node is
# interrupted only while it computes a job, never while it reads a call or
# sends a value, which could end it or leave half a message behind: the
# nodes get a moment to send what they are about to (jobs that fail fail
# alike and at once) and one still reading the shared data a moment to take
# it, and what they send is read and dropped first.
abandon <- function(s) {
  # A node that has not answered the first call is busy with other work.
  busy <- which(s$waiting > 0 & !is.na(s$pid))
  if (length(busy) == 0) return(invisible())
  here <- busy[s$host[busy] %in% Sys.info()[["nodename"]]]
  computing <- function(i) s$waiting[i] > 0 && identical(s$kinds[[i]][1], "job")
  settled <- tryCatch({
    start <- proc.time()[[3]]
    repeat {
      pending <- here[s$waiting[here] > 0]
      reading <- pending[!vapply(pending, computing, NA)]
      left <- (if (length(reading) > 0) 2 else 0.25) - (proc.time()[[3]] - start)
      if (length(pending) == 0 || left <= 0) break
      receive(s, left, among = pending)
    }
    TRUE
  }, error = function(e) FALSE)
  if (settled)
    for (i in here) if (computing(i)) tools::pskill(s$pid[i], tools::SIGINT)
  elsewhere <- setdiff(busy, here)
  if (length(elsewhere) > 0)
    warning("cluster node", if (length(elsewhere) > 1) "s", " ",
            paste(elsewhere, collapse = ", "), node_where(s, elsewhere[1]),
            " cannot be interrupted from here and still work for the stopped analysis; ",
            "the next analysis waits for them, and other calls on the cluster may receive ",
            "their values: make a new cluster if that matters", call. = FALSE)
  invisible()
}

outcome_message <- function(value) {
  if (is.list(value) && is.character(value$message)) return(value$message)
  if (inherits(value, "try-error")) return(trimws(as.character(value)[1]))
  "it answered something unexpected"
}

# Clusters of other kinds, through parallel's own calls; a value that is not
# of this analysis is refused.
run_on_other_cluster <- function(jobs, FUN, shared, nodes) {
  ready <- unlist(parallel::clusterCall(nodes, function() {
    suppressPackageStartupMessages(requireNamespace("varnik", quietly = TRUE))
  }))
  if (!isTRUE(all(ready)) || length(ready) != length(nodes))
    stop("varnik cannot be loaded on cluster nodes ", paste(which(!ready), collapse = ", "),
         ": install it there, or tell the workers its library with ",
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
