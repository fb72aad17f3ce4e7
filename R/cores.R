# How many cores an analysis uses: the default when the caller names none,
# the check of a number the caller gives, and the cores of this machine and
# of this process.

# The cores an analysis uses when the caller names none: what R users set
# for parallel work, getOption("mc.cores"); under R CMD check, whose CRAN
# policy allows two, two when _R_CHECK_LIMIT_CORES_ is set; otherwise half
# the cores this process may use (parallelly::availableCores() when
# installed, which honours cgroups and schedulers' allocations, else the
# machine's), at least one.  Half, as data.table takes by default: most of
# the speed of a threaded analysis on a machine that others, or the user's
# other work, share.  The numbers do not depend on it.
default_cores <- function() {
  option <- getOption("mc.cores")
  if (!is.null(option)) {
    value <- suppressWarnings(as.numeric(option))
    if (length(value) != 1 || !is.finite(value) || value < 1 || value != round(value) ||
        value > .Machine$integer.max)
      stop("getOption(\"mc.cores\") is ", deparse(option), ", which is not a number of cores; ",
           "set it to a whole number of at least 1 or give cores", call. = FALSE)
    return(min(as.integer(value), max(1L, machine_cores(), na.rm = TRUE)))
  }
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) return(min(2L, available_cores()))
  max(1L, available_cores() %/% 2L)
}

# The cores this process may use.
available_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores()
       else machine_cores()
  n <- suppressWarnings(as.integer(n[1]))
  if (is.na(n) || n < 1L) 1L else n
}

# cores: a whole number from 1 to the number of cores of this machine.
check_cores <- function(cores) {
  cores <- check_count(cores, "cores", min = 1)
  if (cores == 1L) return(cores)
  available <- machine_cores()
  if (!is.na(available) && cores > available)
    stop("cores = ", cores, " is more than the ", available, " cores of this machine; ",
         "use at most ", available, call. = FALSE)
  cores
}

# parallel::detectCores(), asked once per session: on Linux it runs a shell
# command, some milliseconds that a small analysis would otherwise spend on
# every call.
.machine <- new.env(parent = emptyenv())

machine_cores <- function() {
  if (is.null(.machine$cores)) .machine$cores <- parallel::detectCores()
  .machine$cores
}

# The number of cores this process may use: parallelly::availableCores()
# when parallelly is installed (it honours mc.cores, cgroups, schedulers),
# otherwise getOption("mc.cores") or else the cores of the machine.
worker_cores <- function() {
  n <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    getOption("mc.cores", machine_cores())
  }
  n <- suppressWarnings(as.integer(n[1]))
  if (is.na(n) || n < 1L) 1L else n
}
