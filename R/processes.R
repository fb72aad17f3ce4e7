# Processes told apart and interrupted: who a worker is, whether it runs on
# this machine, and the jobs that this process (or a sibling worker) may stop
# with an interrupt while they run.

# Which process this is, told apart from every other process, through the
# package ps (Linux, macOS, Windows alike): the time this machine booted (so
# that processes of other machines are never taken for ours), the pid, and
# the time the process started (so that a pid given again, or a pid of
# another pid namespace, is not taken for it).  NA parts where ps cannot
# tell: such a process is never signalled.
process_identity <- function(pid = Sys.getpid()) {
  boot <- tryCatch(as.numeric(ps::ps_boot_time()), error = function(e) NA_real_)
  start <- tryCatch(as.numeric(ps::ps_create_time(ps::ps_handle(as.integer(pid)))),
                    error = function(e) NA_real_)
  list(boot = boot, pid = as.integer(pid), start = start)
}

# Whether `who` (a process_identity) is a process on this machine other
# than this one.
same_machine <- function(who, here = process_identity()) {
  is.list(who) && is.numeric(who$boot) && length(who$boot) == 1 && !is.na(who$boot) &&
    !is.na(here$boot) && abs(who$boot - here$boot) < 1 && !identical(who$pid, here$pid)
}

# Interrupts (SIGINT; Ctrl-C on Windows) the processes of `who` (a list of
# identities) that are on this machine and still the processes they were:
# ps checks the start time before it signals.
interrupt_processes <- function(who) {
  here <- process_identity()
  hit <- 0L
  for (w in who) {
    if (!same_machine(w, here) || !is.numeric(w$start) || is.na(w$start)) next
    handle <- tryCatch(ps::ps_handle(w$pid, time = as.POSIXct(w$start, origin = "1970-01-01")),
                       error = function(e) NULL)
    if (is.null(handle) || !isTRUE(tryCatch(ps::ps_is_running(handle), error = function(e) FALSE)))
      next
    if (isTRUE(tryCatch({
      ps::ps_interrupt(handle)
      TRUE
    }, error = function(e) FALSE))) hit <- hit + 1L
  }
  hit
}

# FUN(job, shared) as guarded_call() runs it, in a worker that this process
# (or a sibling worker) may stop with an interrupt.  A worker on the same
# machine as `board` (a folder) writes who it is there while the job runs:
# only such workers are ever interrupted, and only while their mark is
# there.  After the job the mark goes, `after(outcome)` runs, and a moment
# (0.2 s: a signaller that read the mark may be descheduled on a busy
# machine before it signals) passes in which an interrupt sent just before
# the mark went is taken and dropped, so that none can land after the job
# and end the worker's call without a value.  The window narrows the race
# but cannot close it: R gives no way to hold a signal back.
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
    if (!is.null(mark)) Sys.sleep(0.2)
    TRUE
  }
  while (!isTRUE(tryCatch(finish(), interrupt = function(e) FALSE))) {}
  outcome
}

# Interrupts the workers that have a mark in `board`.
interrupt_marked <- function(board) {
  if (!is.character(board) || !dir.exists(board)) return(0L)
  hit <- 0L
  for (f in list.files(board, full.names = TRUE)) {
    who <- tryCatch(readRDS(f), error = function(e) NULL)
    # the mark looked at again just before the signal: a job that has
    # ended since is left alone
    if (!is.null(who) && file.exists(f)) hit <- hit + interrupt_processes(list(who))
  }
  hit
}
