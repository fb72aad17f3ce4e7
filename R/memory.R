# The memory a pair of items needs, checked before any is taken.
#
# The estimate of a pair holds tables and a grid of bivariate normal values
# as large as the square of the larger category count of the whole
# analysis, on every thread at once: measured at 18 bytes a cell (the grid
# of doubles, the integer tables) and 48 with `exact` (the exact search's
# own grids), so that 50000 categories would take about 45 GB a thread.
# An analysis that would need more than fits is refused before it starts,
# naming the item, rather than failing in the middle (or being ended by
# the system) for want of memory.

.pair_bytes <- c(fast = 18, exact = 48)

# Needs up to this many bytes fit beside any R session: the system's free
# memory is not asked for them.
.pair_memory_floor <- 64 * 2^20

# The limit: getOption("varnik.pair_memory"), a number of bytes (Inf for
# none), or else the memory this machine has available now
# (ps::ps_system_memory()), or 4 GiB where that cannot be told.
pair_memory_limit <- function() {
  limit <- getOption("varnik.pair_memory")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit <= 0)
      stop("option varnik.pair_memory must be a number of bytes, such as 8e9, or Inf for no ",
           "limit", call. = FALSE)
    return(as.numeric(limit))
  }
  available <- tryCatch(as.numeric(ps::ps_system_memory()[["avail"]]),
                        error = function(e) NA_real_)
  if (length(available) != 1 || is.na(available) || available <= 0) 4 * 1024^3 else available
}

# Stops when the pairs of `categories` (named by `names`) need more memory
# on `threads` threads than the limit.
check_pair_memory <- function(categories, names, threads = 1L, exact = FALSE) {
  if (length(categories) < 2) return(invisible())
  largest <- which.max(categories)
  k <- as.numeric(categories[largest])
  per_thread <- k^2 * .pair_bytes[[if (isTRUE(exact)) "exact" else "fast"]]
  threads <- max(1, as.numeric(threads))
  needed <- per_thread * threads
  # Asking the system costs about a millisecond, most of a small call: a
  # need this small is not worth asking about unless the option sets a
  # limit.
  if (needed <= .pair_memory_floor && is.null(getOption("varnik.pair_memory")))
    return(invisible())
  limit <- pair_memory_limit()
  if (needed <= limit) return(invisible())
  stop("item '", names[largest], "' has ", k, " categories: its pairs need ",
       format_bytes(per_thread), " of memory", if (threads > 1) paste0(" on each of ",
       threads, " threads (", format_bytes(needed), ")"), ", more than the ",
       format_bytes(limit), if (is.null(getOption("varnik.pair_memory")))
         " this machine has available" else " that options(varnik.pair_memory) allows",
       ". Recode the item into fewer categories (ordinal items seldom have more than a ",
       "few dozen), use fewer cores, or set options(varnik.pair_memory = <bytes>) to allow it",
       call. = FALSE)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  if (power == 0) return(paste(round(bytes), "bytes"))
  paste(format(signif(bytes / 1000^power, 3)), units[power + 1])
}
