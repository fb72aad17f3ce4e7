# The jobs of an analysis in forked processes of this R session.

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
