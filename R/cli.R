# The program inst/bin/varnik-pa: runs the analysis its options ask for on
# the file it is given, prints the result and writes the files, and turns
# what stops it (errors, signals) into its exit status.  The program itself
# only finds the package and exits with the status cli_main() returns, so
# that everything here can be tested in one R process.

#' The program varnik-pa
#'
#' @param args the command-line arguments.
#' @return the exit status: 0, 1 for a data error, 2 for a usage error,
#'   128 + the signal's number when SIGINT, SIGTERM or SIGHUP stopped it.
#' @noRd
cli_main <- function(args) {
  cli_catch_signals(TRUE)
  on.exit(cli_catch_signals(FALSE))
  status <- tryCatch({
    cli_run(cli_arguments(args))
    0L
  }, varnik_cli_exit = function(e) {
    # A signal makes the system call it lands in fail (see signals.cpp): the
    # failure it caused is the signal's.
    if (cli_signal_caught(strict = TRUE) > 0L) return(cli_stopped())
    if (nzchar(conditionMessage(e))) cli_say(conditionMessage(e))
    e$status
  }, error = function(e) {
    if (cli_signal_caught(strict = TRUE) > 0L) return(cli_stopped())
    stop(e)
  }, interrupt = function(e) {
    # The analysis has ended its workers by now, as on any interrupt.
    cli_stopped()
  })
  as.integer(status)
}

cli_stopped <- function() {
  signal <- cli_signal_caught()
  cli_say(paste0("stopped by ", names(cli_signals)[match(signal, cli_signals)]))
  128L + signal
}

# The signals that stop the program, ended like an interrupt.
cli_signals <- c(SIGHUP = 1L, SIGINT = 2L, SIGTERM = 15L)

# SIGTERM and SIGHUP are turned into R's interrupt, so that whatever an
# interrupt ends (cluster nodes at work, the native analysis) ends on them too.
cli_catch_signals <- function(on) invisible(.Call(varnik_signals, on))

# The signal that stopped the program; with `strict`, 0 when none was
# caught (an interrupt is SIGINT otherwise).
cli_signal_caught <- function(strict = FALSE) {
  caught <- .Call(varnik_signals, NA)
  if (caught %in% cli_signals) caught else if (strict) 0L else cli_signals[["SIGINT"]]
}

cli_run <- function(args) {
  opts <- cli_parse(args)
  if (isTRUE(opts$help)) {
    cat(cli_usage)
    return(invisible(NULL))
  }
  s <- cli_settings(opts)
  csv <- read_items(s)
  data <- cli_items(csv, s)
  s$nrep <- cli_nrep(opts$nrep, ncol(data))
  if (!is.null(s$criteria)) return(cli_run_criteria(data, s, csv))

  args <- list(data, nrep = s$nrep, method = s$method, quantile = s$quantile,
               cores = s$cores, progress = FALSE, max_categories = s$max_categories)
  if (!is.null(s$generator)) args$generator <- s$generator
  if (!is.null(s$seed)) args$seed <- s$seed
  if (!is.null(s$rule)) args$rule <- s$rule
  # The numbers for numeric columns, the text for value labels (--na Refused).
  if (!is.null(s$na)) args$na <- s$na$text
  run <- cli_analyse(parallel_analysis, args)
  pa <- run$value

  if (s$quiet) {
    cat(suggestion(pa), "\n", sep = "")
  } else {
    cli_input_report(s, csv)
    cli_print(cli_categories(pa))
    cli_print(utils::capture.output(print(summarise_pa(pa, cli_argument))))
  }
  for (w in run$warned) cli_say(paste0("warning: ", w))
  cli_write_files(s, plot = function() cli_plot(pa, s$plot, s$plot_kind),
                  table = function() cli_output(pa, s), plot_name = "Scree plot")
  invisible(pa)
}

# fun(args) for the command line: its value and its warnings, kept for the
# end; what it says of its arguments is said of the options that set them,
# and its error ends the program.
cli_analyse <- function(fun, args) {
  warned <- character(0)
  value <- tryCatch(withCallingHandlers(do.call(fun, args), warning = function(w) {
    warned <<- c(warned, condition_words(w, cli_argument))
    invokeRestart("muffleWarning")
  }), error = function(e) cli_fail(condition_words(e, cli_argument)))
  list(value = value, warned = warned)
}

# The first lines of a report: the file, and the rows of it left out.
cli_input_report <- function(s, csv) {
  cli_print("File: ", s$file)
  if (isTRUE(csv$header_rows > 0))
    cat("Left out ", if (csv$header_rows == 2) "the 2 rows" else "the row",
        " under the header that Qualtrics writes (", if (csv$header_rows == 2)
        "question texts and ImportId" else "ImportId", ")\n", sep = "")
  if (isTRUE(csv$blank > 0))
    cat("Dropped ", csv$blank, " blank ", if (csv$blank == 1) "row" else "rows",
        " (nothing but separators)\n", sep = "")
}

# The plot and the table that --plot and --output ask for, by plot() and
# table(). A file that fails is reported after the other is written: the
# analysis is not lost with it; the last failure ends the program.
cli_write_files <- function(s, plot, table, plot_name) {
  failures <- list()
  attempt <- function(path, write, name) {
    if (is.null(path)) return()
    failure <- tryCatch({
      write()
      NULL
    }, varnik_cli_exit = function(e) e)
    if (is.null(failure) && !s$quiet) cli_print(name, " written to ", path)
    failures <<- c(failures, list(failure))
  }
  attempt(s$plot, plot, plot_name)
  attempt(s$output, table, "Table")
  failures <- Filter(Negate(is.null), failures)
  if (length(failures) > 0) {
    for (f in failures[-length(failures)]) cli_say(conditionMessage(f))
    stop(failures[[length(failures)]])
  }
}

# The number of categories of each item, in one line when they agree.
cli_categories <- function(pa) {
  k <- pa$categories
  if (length(unique(k)) == 1)
    return(sprintf("Categories: %d for each of the %d items", k[1], length(k)))
  paste0("Categories: ", paste(colnames(pa$correlation), k, collapse = ", "))
}
