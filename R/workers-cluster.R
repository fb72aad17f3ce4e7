# The jobs of an analysis on the nodes of a parallel::makeCluster() cluster.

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
  if (is.na(host) && is.list(cl[[i]]) && is.character(cl[[i]]$host)) host <- cl[[i]]$host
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

run_on_cluster <- function(jobs, FUN, shared, cl) {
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

  results <- vector("list", length(jobs))
  left <- seq_along(jobs)[-seq_along(nodes)]
  round <- seq_along(nodes)
  repeat {
    state$phase <- "running"
    values <- tryCatch(parallel::clusterCall(nodes[seq_along(round)], node_run, tag, FUN,
                                             state$board),
                       error = function(e) lost_round(seq_along(round), state, conditionMessage(e)))
    state$phase <- "stashed"
    for (k in seq_along(round)) check_reply(values[[k]], tag, k, state$host[k], "outcome")
    outcomes <- lapply(seq_along(round), function(k) {
      o <- values[[k]]$outcome
      if (is_outcome(o)) o$node <- paste0("cluster node ", k, " (", state$host[k], ")")
      o
    })
    results[round] <- take_outcomes(outcomes)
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

# A round whose reading failed (parallel does not say at which node): the
# node whose process has ended, as ps sees the nodes on this machine, or
# else the nodes of the round with their hosts.
lost_round <- function(round, state, why) {
  gone <- Filter(function(i) {
    who <- state$who[[i]]
    same_machine(who) && !is.na(who$start) && !isTRUE(tryCatch(ps::ps_is_running(
      ps::ps_handle(who$pid, time = as.POSIXct(who$start, origin = "1970-01-01"))),
      error = function(e) FALSE))
  }, round)
  if (length(gone) > 0) lost_node(gone[1], state$host[gone[1]], paste("its process has ended:", why))
  hosts <- unique(state$host[round])
  stop("a node of the cluster (one of nodes ", paste(round, collapse = ", "), " on ",
       paste(hosts, collapse = ", "), ") cannot be used: its connection failed (", why,
       "). Make a new cluster with parallel::makeCluster()", call. = FALSE)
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
  # A node that cannot be brought in step (the interrupt cut a value in
  # half as it was read) is closed, and the user told at once.
  for (i in intersect(which(here), open))
    if (inherits(try(settle_node(nodes, i), silent = TRUE), "try-error")) {
      try(close(nodes[[i]]$con), silent = TRUE)
      closed <- c(closed, i)
      warning("cluster node ", i, " (", state$host[i], ") was interrupted in the middle of a ",
              "message and cannot be used again; its connection is closed. Make a new ",
              "cluster with parallel::makeCluster()", call. = FALSE)
    }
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
