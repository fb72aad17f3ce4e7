# How many threads an analysis runs on, and whether its workers are on this
# machine: the one place that counts cores.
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
  set <- settings_now()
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

# What is set now: mc.cores, the check's limit, a scheduler's allocation,
# as parallelly reads them, from options and environment variables alone.
# That takes about 0.65 ms, more than a small matrix's whole estimate, so
# the answer is kept with the options and environment it was read under and
# read again when any of them has changed (comparing them costs a quarter
# of reading).
settings_now <- function() {
  opts <- options()
  under <- list(Sys.getenv(), opts[["mc.cores"]],
                opts[startsWith(names(opts), "parallelly.")])
  if (!identical(under, .cores$settings_under)) {
    set <- parallelly::availableCores(
      methods = c("mc.cores", "_R_CHECK_LIMIT_CORES_", "Slurm", "PBS", "SGE", "LSF", "PJM"),
      which = "all", default = c(none = 1L))
    .cores$settings <- set[!is.na(set) & names(set) != "none"]
    .cores$settings_under <- under
  }
  .cores$settings
}

# The threads of an analysis in this process and the workers it goes to,
# decided once and handed down: list(cores, cl).  The caller's cores, or
# the default; with workers that all run on this machine, as many threads
# as they are, and cl NULL (the analysis runs here and leaves the plan or
# cluster as it was); with workers elsewhere, one thread here, each worker
# taking its share of its own machine.
analysis_workers <- function(cores, cl) {
  if (!is.null(cl) && !identical(cl, "future")) check_cluster(cl)
  if (identical(cl, "future") && !requireNamespace("future", quietly = TRUE))
    stop("cl = \"future\" needs the package future; install it, ",
         "e.g. install.packages(\"future\")", call. = FALSE)
  if (!is.null(cores)) cores <- thread_count(cores)
  if (!is.null(cl) && isTRUE(cores > 1))
    stop("give either cores or cl, not both", call. = FALSE)
  local <- workers_here(cl)
  if (!is.na(local)) return(list(cores = local, cl = NULL))
  list(cores = if (!is.null(cl)) 1L else if (is.null(cores)) thread_count() else cores, cl = cl)
}

# The number of workers of `cl` (a cluster, or "future" for the current
# plan) when every one of them runs on this machine, at most its cores; NA
# when some run elsewhere (remote nodes, scheduler jobs) or cannot be told.
# Cluster nodes are told by the host they were made for (localhost, its
# address or this machine's name) or by being forked; a future plan by its
# kind (sequential, multicore, multisession, callr) or, for a cluster plan,
# by its workers.  A worker elsewhere taken for one here only changes where
# the work is done: the numbers are the same.
workers_here <- function(cl) {
  if (is.null(cl)) return(NA_integer_)
  count <- if (identical(cl, "future")) future_workers_here() else cluster_workers_here(cl)
  if (is.na(count)) return(NA_integer_)
  as.integer(max(1L, min(count, thread_count(machine = TRUE))))
}

local_hosts <- function() {
  name <- Sys.info()[["nodename"]]
  unique(c("localhost", "127.0.0.1", "::1", name, sub("\\..*$", "", name)))
}

cluster_workers_here <- function(cl) {
  if (!inherits(cl, "cluster") || length(cl) == 0) return(NA_integer_)
  here <- vapply(cl, function(node) {
    if (inherits(node, "forknode")) return(TRUE)
    host <- if (is.list(node)) node$host
    is.character(host) && length(host) == 1 && tolower(host) %in% tolower(local_hosts())
  }, NA)
  if (all(here)) length(cl) else NA_integer_
}

future_workers_here <- function() {
  plan <- future::plan("next")
  local <- inherits(plan, c("sequential", "uniprocess", "multicore", "multisession", "callr"))
  if (!local && inherits(plan, "cluster") && !inherits(plan, "multisession")) {
    workers <- tryCatch(eval(formals(plan)$workers), error = function(e) NULL)
    local <- (is.numeric(workers) && length(workers) == 1) ||
      (is.character(workers) && length(workers) > 0 &&
         all(tolower(workers) %in% tolower(local_hosts()))) ||
      (inherits(workers, "cluster") && !is.na(cluster_workers_here(workers)))
  }
  if (!local) return(NA_integer_)
  # A sequential plan's one worker is this process, with its cores.
  if (inherits(plan, "uniprocess")) return(thread_count(sharing = 1L))
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(workers) != 1 || is.na(workers) || !is.finite(workers)) return(NA_integer_)
  workers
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
