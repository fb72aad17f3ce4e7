# How many threads an analysis runs on: the one place that counts cores.
#
# The source is parallelly::availableCores(): the machine's cores and what
# its cgroups allow this process (asked once per session: it runs a shell
# command), then, at every call, what the user and the system set now:
# getOption("mc.cores"), _R_CHECK_LIMIT_CORES_ (R CMD check, which CRAN
# holds to two) and the allocations of Slurm, PBS, SGE and LSF jobs.  One
# limit parallelly leaves to OpenMP programs is honoured here, as
# data.table honours it: OMP_THREAD_LIMIT.

.cores <- new.env(parent = emptyenv())

# thread_count() is the default of an analysis in this process: mc.cores
# when it is set, two under R CMD check, otherwise half of what this process
# may use (as data.table takes by default: most of the speed of a threaded
# analysis on a machine that others, or the user's other work, share), at
# least one.  thread_count(cores) is the caller's number, checked: a whole
# number from 1 to the machine's cores.  thread_count(sharing = k) is what a
# worker of a cluster or plan takes when k workers of the analysis run on
# its machine: an equal share of every core its process may use, at least
# one.  thread_count(machine = TRUE) is the machine's cores.  The numbers of
# an analysis do not depend on any of them.
thread_count <- function(cores = NULL, sharing = NULL, machine = FALSE) {
  if (is.null(.cores$machine)) {
    counts <- parallelly::availableCores(
      methods = c("system", "cgroups.cpuset", "cgroups.cpuquota", "cgroups2.cpu.max", "nproc"),
      which = "all")
    .cores$machine <- max(1L, as.integer(counts[["system"]]), na.rm = TRUE)
    .cores$process <- max(1L, min(as.integer(counts), na.rm = TRUE))
  }
  if (machine) return(.cores$machine)
  if (!is.null(cores)) {
    cores <- check_count(cores, "cores", min = 1)
    if (cores > .cores$machine)
      stop("cores = ", cores, " is more than the ", .cores$machine, " cores of this machine; ",
           "use at most ", .cores$machine, call. = FALSE)
    return(cores)
  }
  option <- getOption("mc.cores")
  if (!is.null(option)) {
    value <- suppressWarnings(as.numeric(option))
    if (length(value) != 1 || !is.finite(value) || value < 1 || value != round(value) ||
        value > .Machine$integer.max)
      stop("getOption(\"mc.cores\") is ", deparse(option), ", which is not a number of cores; ",
           "set it to a whole number of at least 1 or give cores", call. = FALSE)
  }
  # What is set now: mc.cores, the check's limit, a scheduler's allocation.
  set <- parallelly::availableCores(
    methods = c("mc.cores", "_R_CHECK_LIMIT_CORES_", "Slurm", "PBS", "SGE", "LSF", "PJM"),
    which = "all", default = c(none = 1L))
  set <- set[!is.na(set) & names(set) != "none"]
  allowed <- min(.cores$process, as.integer(set[names(set) %in% c("Slurm", "PBS", "SGE", "LSF",
                                                                  "PJM")]))
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(omp) && omp >= 1L) allowed <- min(allowed, omp)
  if ("mc.cores" %in% names(set)) {
    if (!is.null(sharing)) allowed <- min(allowed, as.integer(value))
    else return(max(1L, min(as.integer(value), .cores$machine)))
  }
  if (!is.null(sharing)) return(max(1L, allowed %/% max(1L, as.integer(sharing))))
  if ("_R_CHECK_LIMIT_CORES_" %in% names(set)) return(min(2L, allowed))
  max(1L, allowed %/% 2L)
}

# How the workers of `cl` share their machines: for each host name (short,
# lower case), the number of workers of the analysis there; NULL when
# unknown.  A cluster's nodes by the host each was made for; a future plan
# by the host names of its cluster workers.  A worker takes
# thread_count(sharing = ) of its host's count, so that several nodes on one
# machine share its cores instead of each taking them all.
host_sharing <- function(cl) {
  hosts <- if (identical(cl, "future")) {
    workers <- tryCatch(eval(formals(future::plan("next"))$workers), error = function(e) NULL)
    if (is.character(workers)) workers
  } else if (inherits(cl, "cluster")) {
    vapply(cl, function(node) {
      host <- if (is.list(node)) node$host
      if (is.character(host) && length(host) == 1) host else NA_character_
    }, "")
  }
  hosts <- short_host(hosts[!is.na(hosts)])
  if (length(hosts) == 0) return(NULL)
  counts <- table(hosts)
  stats::setNames(as.integer(counts), names(counts))
}

# A host name without its domain, in lower case (an address as it is).
short_host <- function(host) {
  address <- grepl("^[0-9.]+$|:", host)
  tolower(ifelse(address, host, sub("\\..*$", "", host)))
}
