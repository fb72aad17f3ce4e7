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
# runs: only such workers are ever interrupted, and only while their mark is
# there.  A signaller claims a mark by renaming it before it signals and
# drops the claim after; the worker takes its mark back by renaming it too.
# Renaming one file is atomic, so of the two only one wins: a worker that
# wins is never signalled after its job; one that loses waits until the
# signal has gone out and takes it here (in the short sleep, which takes an
# interrupt at once), so none can land after the job and end the worker's
# call without a value.
interruptible_job <- function(FUN, job, shared, board, prefix, after = function(outcome) NULL) {
  mark <- NULL
  if (is.character(board) && dir.exists(board))
    mark <- file.path(board, paste0(prefix, Sys.getpid()))
  outcome <- tryCatch({
    if (!is.null(mark)) {
      saveRDS(process_identity(), paste0(mark, ".part"))  # whole before it can be read
      file.rename(paste0(mark, ".part"), mark)
    }
    guarded_call(FUN, job, shared)
  }, interrupt = function(e) stopped_outcome())
  done <- new.env(parent = emptyenv())
  finish <- function() {
    if (!is.null(mark) && is.null(done$mark)) {
      ended <- paste0(mark, ".ended")
      if (isTRUE(suppressWarnings(file.rename(mark, ended)))) unlink(ended)
      else wait_for_claims(mark)
      unlink(paste0(mark, ".part"))
      done$mark <- TRUE
    }
    if (is.null(done$after)) {
      after(outcome)
      done$after <- TRUE
    }
    if (!is.null(mark)) Sys.sleep(0.05)
    TRUE
  }
  while (!isTRUE(tryCatch(finish(), interrupt = function(e) FALSE))) {}
  outcome
}

# Waits (a few seconds at most: a signaller may itself have been stopped)
# until no signaller holds a claim on `mark`.
wait_for_claims <- function(mark, timeout = 3) {
  pattern <- paste0("^", basename(mark), "\\.claim-")
  ends <- Sys.time() + timeout
  while (length(list.files(dirname(mark), pattern)) > 0L && Sys.time() < ends) Sys.sleep(0.005)
}

# Interrupts the workers that have a mark in `board`, each mark claimed
# first (see interruptible_job()): a job that has ended, or that another
# signaller has claimed, is left alone.
interrupt_marked <- function(board) {
  if (!is.character(board) || !dir.exists(board)) return(0L)
  hit <- 0L
  for (f in list.files(board, full.names = TRUE)) {
    if (grepl(".", basename(f), fixed = TRUE)) next  # being written, ended or claimed
    claim <- paste0(f, ".claim-", Sys.getpid())
    if (!isTRUE(suppressWarnings(file.rename(f, claim)))) next
    who <- tryCatch(readRDS(claim), error = function(e) NULL)
    if (!is.null(who)) hit <- hit + interrupt_processes(list(who))
    unlink(claim)
  }
  hit
}
