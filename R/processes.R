# Processes told apart and interrupted: who a worker is, whether it runs on
# this machine, and the jobs that this process (or a sibling worker) may stop
# with an interrupt while they run.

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
