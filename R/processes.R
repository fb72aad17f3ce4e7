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
# machine as `board` (a folder) puts a mark there, who it is, while the job
# runs: only such workers are ever interrupted, and only through their mark
# (interrupt_marked()).  A signaller claims the mark by renaming it, and the
# worker, its job over, ends the mark by renaming it too: renaming a file is
# atomic, so exactly one of them wins, and a mark is claimed at most once.
# A worker that wins is never signalled.  One that loses waits while its
# signaller holds the claim (from the claim until the signal has gone out,
# or the signaller's process has ended), and then takes the interrupt, which
# has reached this process by then, in a short sleep.
#
# Every step from the mark on, the job itself included, runs in one loop
# that takes interrupts: an interrupt ends the step it lands in (the job's
# outcome is then "stopped") and the loop goes on with the next step.  No
# interrupt of a signaller can land after the loop: in a cluster node it
# would land in parallel's worker loop, which then drops the value of the
# call instead of sending it, and the caller would wait for it for ever.
interruptible_job <- function(FUN, job, shared, board, prefix, after = function(outcome) NULL) {
  mark <- NULL
  if (is.character(board) && dir.exists(board))
    mark <- file.path(board, paste0(prefix, Sys.getpid()))
  done <- new.env(parent = emptyenv())
  done$outcome <- stopped_outcome()  # unless the job ends
  steps <- function() {
    if (is.null(done$job)) {
      done$job <- TRUE
      if (!is.null(mark)) {
        saveRDS(process_identity(), paste0(mark, ".part"))  # whole before it can be read
        file.rename(paste0(mark, ".part"), mark)
      }
      done$outcome <- guarded_call(FUN, job, shared)
    }
    if (!is.null(mark) && is.null(done$mark)) {
      done$claimed <- TRUE  # until the mark is known to be ours
      done$claimed <- !end_mark(mark)
      done$mark <- TRUE
    }
    if (is.null(done$after)) {
      after(done$outcome)
      done$after <- TRUE
    }
    if (isTRUE(done$claimed)) Sys.sleep(0.01)  # a pending interrupt is taken here
    TRUE
  }
  while (!isTRUE(tryCatch(steps(), interrupt = function(e) FALSE))) {}
  done$outcome
}

# Ends a job's mark: TRUE when the job took it back (no signaller can claim
# it any more), FALSE when a signaller had claimed it, once no signaller
# holds a claim on it.
end_mark <- function(mark) {
  ended <- paste0(mark, ".ended")
  ours <- isTRUE(suppressWarnings(file.rename(mark, ended)))
  unlink(c(ended, paste0(mark, ".part")))
  if (!ours) wait_for_claims(mark)
  ours
}

# Waits while a signaller whose process still runs holds a claim on `mark`
# (a claim is named after its signaller's pid).  A signaller holds a claim
# for the few file and signal calls of interrupt_marked(), which no
# interrupt can cut short.
wait_for_claims <- function(mark) {
  pattern <- paste0("^", basename(mark), "\\.claim-([0-9]+)$")
  repeat {
    claims <- list.files(dirname(mark), pattern)
    if (length(claims) == 0L) return(invisible())
    pids <- as.integer(sub(pattern, "\\1", claims))
    if (!any(vapply(pids, process_running, NA))) return(invisible())
    Sys.sleep(0.005)
  }
}

# Whether process `pid` of this machine runs (a zombie has ended).
process_running <- function(pid) {
  isTRUE(tryCatch({
    handle <- ps::ps_handle(as.integer(pid))
    ps::ps_is_running(handle) && !identical(ps::ps_status(handle), "zombie")
  }, error = function(e) FALSE))
}

# Interrupts the workers that have a mark in `board`, each mark claimed
# first (see interruptible_job()): a job that has ended, or that another
# signaller has claimed, is left alone.  From the claim until the signal has
# gone out and the claim is let go, interrupts of this process wait
# (suspendInterrupts(); none of these calls waits on a socket or a sleep,
# where R would take one anyway), so that no claim is left held.
interrupt_marked <- function(board) {
  if (!is.character(board) || !dir.exists(board)) return(0L)
  hit <- 0L
  for (f in list.files(board, full.names = TRUE)) {
    if (grepl(".", basename(f), fixed = TRUE)) next  # being written, ended or claimed
    suspendInterrupts({
      claim <- paste0(f, ".claim-", Sys.getpid())
      if (isTRUE(suppressWarnings(file.rename(f, claim)))) {
        who <- tryCatch(readRDS(claim), error = function(e) NULL)
        if (!is.null(who)) hit <- hit + interrupt_processes(list(who))
        unlink(claim)
      }
    })
  }
  hit
}
