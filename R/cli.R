# The command-line program inst/bin/varnik-pa: reading the CSV files that
# spreadsheets and survey tools export, and the analysis of their items.
# The program itself only finds the package and exits with the status that
# cli_main() returns, so that everything here can be tested in one R process.

cli_usage <- "Usage: varnik-pa FILE [options]

Parallel analysis of the ordinal items (Likert-type or binary) in FILE:
the eigenvalues of their polychoric correlation matrix against those of data
sets simulated with the same margins and no association.  Prints the number
of categories of each item, the table and the suggested number of
components (--method pc) or factors (fa, efa).

FILE is a CSV file, or an SPSS (.sav, .zsav, .por) or Stata (.dta) file
when the R package haven is installed; their value labels are kept and
their declared missing values are missing answers.  A CSV file is UTF-8
text (a byte-order mark is allowed) with one row per respondent and a
header line with the item names (--skip N skips lines above it).  Columns
are separated by commas, semicolons or tabs, whichever the header line
uses, unless --sep says which.  Empty cells and NA are missing answers.
Rows with nothing but separators are dropped (their number is printed).
Every column is an item unless --columns or --drop choose.

Options:
  --nrep N          number of simulated data sets, 1 to 2147483647 and at
                    most 2147483647 / (number of items) (default 100)
  --method pc|fa|efa
                    pc: components, eigenvalues of the correlation matrix;
                    fa: factors, eigenvalues of the reduced matrix;
                    efa: factors, the reduced matrix with the
                    communalities of a one-factor minimum-residual
                    solution, as psych's fa.parallel (default pc).
                    Several, separated by commas (--method pc,efa), are
                    analysed from the same simulated data sets, with a
                    table and a count each
  --rule quantile|mean|crawford
                    the threshold an observed eigenvalue must beat: the
                    --quantile quantile of the simulated ones, their mean
                    (Horn's rule), or the quantile at the first position
                    and the mean after it (Crawford et al.) (default
                    quantile)
  --quantile Q      quantile of the simulated eigenvalues to beat, in (0, 1]
                    (default 0.95)
  --seed N          the seed of the simulated data sets' random streams, a
                    whole number from -2147483647 to 2147483647: the same
                    as seed = N in R's parallel_analysis().  Every run
                    prints the seed it used, drawn at random when --seed
                    is not given; --seed with that number repeats the run
                    (with --generator R only)
  --generator R|native
                    R: the simulated data sets drawn by R's generator, so
                    that --seed repeats them; native: by the native
                    library's generator, seeded from the clock (default R)
  --cores N         threads of the analysis, 1 to the number of processors
                    (default 1); the result is the same for any number
  --columns a,b,c   analyse only these columns (names from the header)
  --drop a,b        leave these columns out
  --na a,b          answers that mean a missing answer, numbers or text,
                    e.g. --na 99,-9 or --na \"99,Refused\"
  --sep S           the column separator: , or ; or tab (also written
                    comma, semicolon or \\t) (default: found from the
                    header line)
  --skip N          skip N lines above the header line (a title, notes)
  --levels a,b,c    the answers of every text column, in the order of the
                    scale, e.g. --levels \"Disagree,Neutral,Agree\"; an
                    answer in double quotes may hold commas and equals
                    signs: --levels '\"1 = never\",\"2 = sometimes, rarely\"'
                    (a quote inside the quotes is written twice)
  --levels COLUMN=a,b,c
                    the answers of one text column, in order (the option
                    may be given once per column)
  --levels-file FILE, --levels-file COLUMN=FILE
                    the answers of every text column, or of one, read from
                    FILE: UTF-8 text, one answer a line, in order
  --max-categories N
                    the most categories an item may have, 2 to 2147483647
                    (default 20)
  --plot FILE       write the scree plot to FILE: .png, .pdf or .svg
  --output FILE     write the table (position, observed, mean, threshold,
                    retained, suggested; and method first, with several)
                    to FILE: .csv, or .json with the suggestion and the
                    settings
  --quiet           print only the suggestion (and warnings, which go to
                    standard error as 'varnik-pa: warning: ...' lines);
                    not the table, the blank rows dropped or the files
                    written
  --help, -h        show this text

Options take their value as the next argument or after '=' (--nrep=500).
Control characters from the file or the arguments are shown escaped
(\\x1b) in what the program prints.

Exit status: 0 on success; 1 on a data error (a file that cannot be read,
unknown columns, ragged rows, text answers without --levels, data that
cannot be analysed); 2 on a usage error (an unknown option, a missing or
bad option value, a value out of its range, a --plot or --output file that
cannot be written, which is checked before the analysis: a folder that
does not exist or cannot be written, a dangling link, a loop of links, a
device or a file in /proc or /sys).  A plot or table that fails to be
written after the analysis (a full disk) is reported last, with status 2,
once the table is printed and the other file written.  Stopped by a
signal, the program ends its workers and exits with 128 + the signal's
number: 130 for SIGINT (Ctrl-C), 143 for SIGTERM, 129 for SIGHUP.
"

# Options that take a value, with their defaults; --levels and
# --levels-file may be repeated.
cli_defaults <- list(nrep = "100", method = "pc", rule = NULL, quantile = "0.95", seed = NULL,
                     generator = NULL, cores = "1", columns = NULL, drop = NULL, na = NULL,
                     sep = NULL, skip = "0", levels = character(0),
                     `levels-file` = character(0), `max-categories` = "20",
                     plot = NULL, output = NULL)
cli_repeated <- c("levels", "levels-file")

.int_max <- .Machine$integer.max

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
    if (nzchar(conditionMessage(e))) cli_say(conditionMessage(e))
    e$status
  }, interrupt = function(e) {
    # The analysis has ended its workers by now, as on any interrupt.
    signal <- cli_signal_caught()
    cli_say(paste0("stopped by ", names(cli_signals)[match(signal, cli_signals)]))
    128L + signal
  })
  as.integer(status)
}

# The signals that stop the program, ended like an interrupt.
cli_signals <- c(SIGHUP = 1L, SIGINT = 2L, SIGTERM = 15L)

# SIGTERM and SIGHUP are turned into R's interrupt, so that whatever an
# interrupt ends (forked workers, the native analysis) ends on them too.
cli_catch_signals <- function(on) invisible(.Call(varnik_signals, on))
cli_signal_caught <- function() {
  caught <- .Call(varnik_signals, NA)
  if (caught %in% cli_signals) caught else cli_signals[["SIGINT"]]
}

# The arguments as UTF-8 text: they come in the locale's encoding, and under
# a C locale names typed in UTF-8 must still match the UTF-8 header.  An
# argument that is not valid text is a usage error, shown with its bytes.
cli_arguments <- function(args) {
  bad <- which(!validUTF8(args))
  if (length(bad) > 0 && isTRUE(l10n_info()[["Latin-1"]])) {
    args[bad] <- iconv(args[bad], "latin1", "UTF-8")
    Encoding(args[bad]) <- "UTF-8"
    bad <- integer(0)
  }
  if (length(bad) > 0)
    cli_usage_error("argument ", bad[1], " is not valid UTF-8 text: '", cli_escape(args[bad[1]]),
                    "'; give names and paths in UTF-8")
  native <- Encoding(args) == "unknown"
  if (any(native)) Encoding(args)[native] <- "UTF-8"
  args
}

# Text fit for a terminal: control characters (ESC sequences and the like,
# C0, DEL and C1) and bytes that are not UTF-8 shown as escapes.
cli_escape <- function(text) {
  text <- as.character(text)
  bytes <- !validUTF8(text)
  if (any(bytes)) text[bytes] <- vapply(text[bytes], function(t) {
    raw <- charToRaw(t)
    paste(ifelse(raw < as.raw(0x80), rawToChar(raw, multiple = TRUE),
                 sprintf("\\x%02x", as.integer(raw))), collapse = "")
  }, "", USE.NAMES = FALSE)
  text <- enc2utf8(text)
  odd <- grepl("[\\x{01}-\\x{1f}\\x{7f}-\\x{9f}]", text, perl = TRUE)
  if (any(odd)) text[odd] <- vapply(text[odd], function(t) {
    chars <- strsplit(t, "", fixed = TRUE)[[1]]
    code <- utf8ToInt(t)
    control <- code < 32L | (code >= 127L & code < 160L)
    chars[control] <- ifelse(code[control] == 9L, "\\t",
                             ifelse(code[control] == 10L, "\\n",
                                    ifelse(code[control] == 13L, "\\r",
                                           ifelse(code[control] < 128L,
                                                  sprintf("\\x%02x", code[control]),
                                                  sprintf("\\u%04x", code[control])))))
    paste(chars, collapse = "")
  }, "", USE.NAMES = FALSE)
  text
}

# A line on standard error, in UTF-8 whatever the locale, and escaped: the
# messages quote names and answers from the file.
cli_say <- function(text) {
  writeLines(enc2utf8(paste0("varnik-pa: ", cli_escape(text))), stderr(), useBytes = TRUE)
}

# Lines on standard output, escaped as on standard error: the pieces are
# pasted into one line (several when a piece is a vector of lines).
cli_print <- function(...) {
  writeLines(cli_escape(paste0(...)), stdout(), useBytes = TRUE)
}

cli_fail <- function(..., status = 1L) {
  stop(structure(class = c("varnik_cli_exit", "error", "condition"),
                 list(message = paste0(...), call = NULL, status = status)))
}

cli_usage_error <- function(...) cli_fail(..., status = 2L)

cli_parse <- function(args) {
  opts <- cli_defaults
  opts$file <- NULL
  opts$quiet <- FALSE
  takes_value <- names(cli_defaults)
  given <- character(0)
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    value <- NULL
    if (grepl("^--[^=]+=", a)) {  # --nrep=200
      value <- sub("^--[^=]+=", "", a)
      a <- sub("=.*$", "", a)
    }
    name <- substring(a, 3)
    if (a %in% c("--help", "-h", "--quiet")) {
      if (!is.null(value)) cli_usage_error("option ", a, " takes no value; see --help")
      if (a == "--quiet") opts$quiet <- TRUE
      else opts$help <- TRUE
      i <- i + 1L
      next
    }
    if (startsWith(a, "--") && name %in% takes_value) {
      if (is.null(value)) {
        # A value cannot be an option: "--plot --nrep 5" lacks the file name.
        # (A single "-" starts a negative number, as in --seed -5.)
        if (i == length(args) || startsWith(args[i + 1L], "--"))
          cli_usage_error("option ", a, " needs a value; see --help")
        value <- args[i + 1L]
        i <- i + 1L
      }
      if (name %in% cli_repeated) {
        opts[[name]] <- c(opts[[name]], value)
      } else {
        if (name %in% given) cli_usage_error("option ", a, " is given twice")
        given <- c(given, name)
        opts[[name]] <- value
      }
      i <- i + 1L
      next
    }
    if (startsWith(a, "-")) cli_usage_error("unknown option ", a, "; see --help")
    if (!is.null(opts$file))
      cli_usage_error("give one data file, not several (", opts$file, ", ", a, ")")
    opts$file <- a
    i <- i + 1L
  }
  opts
}

# A whole number in [min, max], or a usage error that gives the range.
cli_whole <- function(text, option, min, max = .int_max) {
  value <- suppressWarnings(as.numeric(text))
  if (is.na(value) || !is.finite(value) || value != round(value) || value < min ||
      value > max)
    cli_usage_error(option, " must be a whole number from ", format(min, scientific = FALSE),
                    " to ", format(max, scientific = FALSE), ", not '", text, "'")
  as.integer(value)
}

# --nrep, checked once the number of items p is known: the native counts
# hold nrep * p below 2^31.
cli_nrep <- function(text, p) {
  nrep <- cli_whole(text, "--nrep", 1)
  most <- floor((.max_cells - 1) / p)
  if (nrep > most)
    cli_usage_error("--nrep must be a whole number from 1 to ", format(most, scientific = FALSE),
                    " for ", p, " items, not '", text, "'")
  nrep
}

cli_choice <- function(text, option, choices) {
  if (!text %in% choices)
    cli_usage_error(option, " must be ", paste(choices, collapse = " or "), ", not '", text, "'")
  text
}

# The file to write, by its extension.  Whether it can be written is checked
# here, before the analysis: a target that cannot be written is a usage
# error.  Links are followed to what they name; a target that exists must be
# a regular file, since what a device or a pipe does with the bytes cannot
# be checked afterwards.
cli_target <- function(path, option, kinds) {
  ext <- tolower(sub("^.*\\.", "", basename(path)))
  if (!grepl(".", basename(path), fixed = TRUE) || !ext %in% kinds)
    cli_usage_error(option, " writes ", paste0(".", kinds, collapse = ", "),
                    " files (by the name's extension), not '", path, "'")
  cannot <- function(...) cli_usage_error(option, " cannot write '", path, "': ", ...)
  link <- Sys.readlink(path)
  if (!is.na(link) && nzchar(link)) {
    resolved <- tryCatch(normalizePath(path, mustWork = TRUE), error = function(e) NULL,
                         warning = function(w) NULL)
    if (is.null(resolved)) {
      # A link to nothing, or one of a loop of links.
      if (cli_link_loops(path)) cannot("it is a link in a loop of links")
      cannot("it is a link to '", link, "', which does not exist")
    }
  }
  folder <- dirname(path)
  if (!dir.exists(folder))
    cli_usage_error(option, " names a file in a folder that does not exist: '", path, "'")
  if (dir.exists(path)) cannot("it is a folder")
  real <- file.path(normalizePath(folder, mustWork = FALSE), basename(path))
  if (file.exists(path)) real <- normalizePath(path, mustWork = FALSE)
  virtual <- c("/proc", "/sys")
  inside <- virtual[real == virtual | startsWith(real, paste0(virtual, "/"))]
  if (length(inside) > 0)
    cannot("it is in ", inside[1], ", which holds the system's own files, not files to write")
  if (file.exists(path)) {
    mode <- cli_file_type(real)
    if (!identical(mode, "file"))
      cannot("it is ", mode, ", not a regular file")
    if (file.access(path, 2) != 0) cannot("permission denied")
  } else if (file.access(folder, 2) != 0) {
    cannot("the folder '", folder, "' does not allow it (permission denied)")
  }
  ext
}

# Whether following the links from `path` comes back to one already seen.
cli_link_loops <- function(path) {
  seen <- character(0)
  for (step in 1:64) {
    link <- Sys.readlink(path)
    if (is.na(link) || !nzchar(link)) return(FALSE)
    if (!startsWith(link, "/")) link <- file.path(dirname(path), link)
    key <- file.path(normalizePath(dirname(link), mustWork = FALSE), basename(link))
    if (key %in% seen) return(TRUE)
    seen <- c(seen, key)
    path <- link
  }
  TRUE
}

# "file", or what the path is instead ("a device", "a pipe", "a socket").
cli_file_type <- function(path) {
  type <- tryCatch(system2("stat", c("-L", "-c", "%F", shQuote(path)), stdout = TRUE,
                           stderr = FALSE), error = function(e) character(0),
                   warning = function(w) character(0))
  if (length(type) != 1) return("file")  # no stat(1): the write itself is checked
  switch(type, `regular file` = , `regular empty file` = "file",
         `character special file` = , `block special file` = "a device",
         fifo = "a pipe", socket = "a socket", paste0("a ", type))
}

cli_separators <- c(comma = ",", semicolon = ";", tab = "\t")

# The options checked and converted, before any file is read.
cli_settings <- function(opts) {
  if (is.null(opts$file)) cli_usage_error("no data file given; see --help")
  cores_max <- machine_cores()
  if (is.na(cores_max) || cores_max < 1) cores_max <- 1L
  s <- list(file = opts$file, quiet = opts$quiet,
            method = cli_methods(opts$method),
            rule = if (!is.null(opts$rule))
              cli_choice(opts$rule, "--rule", c("quantile", "mean", "crawford")),
            cores = cli_whole(opts$cores, "--cores", 1, cores_max),
            max_categories = cli_whole(opts$`max-categories`, "--max-categories", 2),
            skip = cli_whole(opts$skip, "--skip", 0),
            seed = if (!is.null(opts$seed)) cli_whole(opts$seed, "--seed", -.int_max),
            generator = if (!is.null(opts$generator))
              cli_choice(opts$generator, "--generator", c("R", "native")))
  if (!is.null(s$seed) && identical(s$generator, "native"))
    cli_usage_error("--seed is for --generator R: the native generator seeds itself from the ",
                    "clock, so --seed would have no effect")
  quantile <- suppressWarnings(as.numeric(opts$quantile))
  if (is.na(quantile) || quantile <= 0 || quantile > 1)
    cli_usage_error("--quantile must be a number in (0, 1], such as 0.95, not '",
                    opts$quantile, "'")
  s$quantile <- quantile
  if (!is.null(opts$sep)) {
    sep <- if (opts$sep %in% c("\\t", "tab")) "\t"
           else if (opts$sep %in% names(cli_separators)) cli_separators[[opts$sep]]
           else opts$sep
    if (!sep %in% cli_separators)
      cli_usage_error("--sep must be , or ; or tab, not '", opts$sep, "'")
    s$sep <- sep
  }
  s$columns <- if (!is.null(opts$columns)) cli_names(opts$columns, "--columns")
  s$drop <- if (!is.null(opts$drop)) cli_names(opts$drop, "--drop")
  s$na <- if (!is.null(opts$na)) cli_na(opts$na)
  s$levels <- cli_levels(opts$levels, opts$`levels-file`)
  if (!is.null(opts$plot)) {
    s$plot <- opts$plot
    s$plot_kind <- cli_target(opts$plot, "--plot", c("png", "pdf", "svg"))
    if (s$plot_kind == "svg" && !isTRUE(capabilities("cairo")))
      cli_usage_error("--plot cannot write SVG: this R was built without cairo; ",
                      "write a .png or .pdf file instead")
  }
  if (!is.null(opts$output)) {
    s$output <- opts$output
    s$output_kind <- cli_target(opts$output, "--output", c("csv", "json"))
  }
  s
}

# --method: one method or several, separated by commas.
cli_methods <- function(text) {
  methods <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  for (m in methods) cli_choice(m, "--method", c("pc", "fa", "efa"))
  if (length(methods) == 0) cli_choice(text, "--method", c("pc", "fa", "efa"))
  if (anyDuplicated(methods))
    cli_usage_error("--method names ", methods[duplicated(methods)][1], " twice")
  methods
}

cli_names <- function(text, option) {
  names <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  names <- names[names != ""]
  if (length(names) == 0) cli_usage_error(option, " names no column")
  if (anyDuplicated(names))
    cli_usage_error(option, " names a column twice: ",
                    paste(unique(names[duplicated(names)]), collapse = ", "))
  names
}

# --na: the answers that mean "missing", as text (every column) and, for
# those that read as numbers, as numbers (for numeric columns, which
# parallel_analysis() is given them for).
cli_na <- function(text) {
  values <- cli_split_quoted(text, "--na")
  if (length(values) == 0 || any(values == ""))
    cli_usage_error("--na must give one or more answers separated by commas, e.g. --na 99,-9")
  number <- cli_is_number(values)
  list(text = values, numbers = unique(as.numeric(values[number])))
}

# A list of answers separated by commas; an answer in double quotes may hold
# commas, equals signs and quotes written twice ("a ""b"", c").  Spaces
# around an answer are dropped.
cli_split_quoted <- function(text, what) {
  chars <- strsplit(text, "", fixed = TRUE)[[1]]
  out <- character(0)
  field <- character(0)
  quoted <- FALSE  # inside quotes
  was_quoted <- FALSE
  i <- 1L
  n <- length(chars)
  while (i <= n) {
    ch <- chars[i]
    if (quoted) {
      if (ch == "\"") {
        if (i < n && chars[i + 1L] == "\"") {
          field <- c(field, "\"")
          i <- i + 1L
        } else {
          quoted <- FALSE
        }
      } else {
        field <- c(field, ch)
      }
    } else if (ch == "\"") {
      if (length(field) > 0 && nzchar(trimws(paste(field, collapse = ""))))
        cli_usage_error(what, ": a quote in the middle of the answer '", paste(field, collapse = ""),
                        "'; put the whole answer in double quotes")
      quoted <- TRUE
      was_quoted <- TRUE
      field <- character(0)
    } else if (ch == ",") {
      out <- c(out, cli_field(field, was_quoted))
      field <- character(0)
      was_quoted <- FALSE
    } else {
      if (was_quoted && !grepl("[[:space:]]", ch))
        cli_usage_error(what, ": text after the closing quote of \"", paste(field, collapse = ""),
                        "\"; put the whole answer in double quotes")
      field <- c(field, ch)
    }
    i <- i + 1L
  }
  if (quoted) cli_usage_error(what, ": a quote (\") is not closed in '", text, "'")
  c(out, cli_field(field, was_quoted))
}

cli_field <- function(chars, quoted) {
  text <- paste(chars, collapse = "")
  if (quoted) text else trimws(text)
}

# --levels and --levels-file values: list(all = answers for every text
# column, by = per column).
cli_levels <- function(values, files = character(0)) {
  out <- list(all = NULL, by = list())
  add <- function(column, answers, what) {
    if (length(answers) < 2 || any(answers == ""))
      cli_usage_error(what, " must give at least two answers, in the order of the scale, ",
                      "e.g. --levels \"Disagree,Neutral,Agree\"")
    if (anyDuplicated(answers))
      cli_usage_error(what, " gives an answer twice: ",
                      paste(unique(answers[duplicated(answers)]), collapse = ", "))
    if (is.null(column)) {
      if (!is.null(out$all))
        cli_usage_error("the levels of every text column are given twice (--levels, --levels-file)")
      out$all <<- answers
    } else {
      if (!is.null(out$by[[column]]))
        cli_usage_error("the levels of column '", column, "' are given twice")
      out$by[[column]] <<- answers
    }
  }
  for (v in values) {
    # COLUMN=answers: a name before the first "=" that comes before any
    # comma or quote.
    column <- NULL
    if (grepl("^[^,=\"]+=", v)) {
      column <- trimws(sub("=.*$", "", v))
      v <- sub("^[^=]*=", "", v)
    }
    what <- if (is.null(column)) "--levels" else paste0("--levels ", column, "=")
    add(column, cli_split_quoted(v, what), what)
  }
  for (v in files) {
    column <- NULL
    file <- v
    if (!file.exists(v) && grepl("^[^=]+=", v)) {
      column <- trimws(sub("=.*$", "", v))
      file <- sub("^[^=]*=", "", v)
    }
    what <- if (is.null(column)) "--levels-file" else paste0("--levels-file ", column, "=")
    add(column, cli_label_file(file, what), what)
  }
  out
}

# A file of answers, one a line, in UTF-8; blank lines are skipped.
cli_label_file <- function(file, what) {
  if (!file.exists(file) || dir.exists(file))
    cli_usage_error(what, ": cannot read '", file, "': no such file")
  lines <- tryCatch(readLines(file, warn = FALSE, encoding = "UTF-8"),
                    error = function(e) cli_usage_error(what, ": cannot read '", file, "': ",
                                                        conditionMessage(e)),
                    warning = function(w) cli_usage_error(what, ": cannot read '", file, "': ",
                                                          conditionMessage(w)))
  if (length(lines) > 0) lines[1] <- sub("^\ufeff", "", lines[1])
  bad <- which(!validUTF8(lines))
  if (length(bad) > 0)
    cli_usage_error(what, ": '", file, "' is not UTF-8 text (line ", bad[1], ")")
  lines <- trimws(sub("\r$", "", lines))
  lines[lines != ""]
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

  args <- list(data, nrep = s$nrep, method = s$method, quantile = s$quantile,
               cores = s$cores, progress = FALSE, max_categories = s$max_categories)
  if (!is.null(s$generator)) args$generator <- s$generator
  if (!is.null(s$seed)) args$seed <- s$seed
  if (!is.null(s$rule)) args$rule <- s$rule
  if (length(s$na$numbers) > 0) args$na <- s$na$numbers
  # Warnings are kept for the end, in the program's words.
  warned <- character(0)
  pa <- tryCatch(withCallingHandlers(do.call(parallel_analysis, args), warning = function(w) {
    warned <<- c(warned, cli_wording(conditionMessage(w)))
    invokeRestart("muffleWarning")
  }), error = function(e) cli_fail(cli_wording(conditionMessage(e))))

  if (s$quiet) {
    cat(suggestion(pa), "\n", sep = "")
  } else {
    cli_print("File: ", s$file)
    if (csv$blank > 0)
      cat("Dropped ", csv$blank, " blank ", if (csv$blank == 1) "row" else "rows",
          " (nothing but separators)\n", sep = "")
    cli_print(cli_categories(pa))
    shown <- utils::capture.output(print(summary(pa)))
    cli_print(cli_wording(shown))
  }
  for (w in warned) cli_say(paste0("warning: ", w))
  # A file that fails is reported after the table is printed and the other
  # file written: the analysis is not lost with it.
  failures <- list()
  if (!is.null(s$plot)) {
    failure <- tryCatch({
      cli_plot(pa, s$plot, s$plot_kind)
      NULL
    }, varnik_cli_exit = function(e) e)
    if (is.null(failure) && !s$quiet) cli_print("Scree plot written to ", s$plot)
    failures <- c(failures, list(failure))
  }
  if (!is.null(s$output)) {
    failure <- tryCatch({
      cli_output(pa, s, csv)
      NULL
    }, varnik_cli_exit = function(e) e)
    if (is.null(failure) && !s$quiet) cli_print("Table written to ", s$output)
    failures <- c(failures, list(failure))
  }
  failures <- Filter(Negate(is.null), failures)
  if (length(failures) > 0) {
    for (f in failures[-length(failures)]) cli_say(conditionMessage(f))
    stop(failures[[length(failures)]])
  }
  invisible(pa)
}

# The number of categories of each item, in one line when they agree.
cli_categories <- function(pa) {
  k <- pa$categories
  if (length(unique(k)) == 1)
    return(sprintf("Categories: %d for each of the %d items", k[1], length(k)))
  paste0("Categories: ", paste(colnames(pa$correlation), k, collapse = ", "))
}

# A message of parallel_analysis() with its arguments named as the options:
# method = "efa" or "pc" becomes --method efa or pc, seed = 5 --seed 5,
# rule = "mean" --rule mean.
cli_wording <- function(msg) {
  msg <- gsub("max_categories = ", "--max-categories ", msg, fixed = TRUE)
  msg <- gsub("max_categories", "--max-categories", msg, fixed = TRUE)
  msg <- gsub("method = \"(\\w+)\" or \"(\\w+)\"", "--method \\1 or \\2", msg)
  msg <- gsub("method = \"(\\w+)\"", "--method \\1", msg)
  msg <- gsub("\\bseed = (-?[0-9]+)", "--seed \\1", msg, perl = TRUE)
  msg <- gsub("rule = \"(\\w+)\"", "--rule \\1", msg)
  gsub("\\bna = ", "--na ", msg, perl = TRUE)
}

# The items the options choose, as a data frame parallel_analysis() takes:
# numeric columns, logical ones, and text columns made ordered factors by
# their --levels.  Columns of an SPSS or Stata file that are not text go as
# they are, value labels and all.
cli_items <- function(csv, s) {
  names <- csv$names
  where <- csv$where
  at <- function(i) paste(csv$unit, csv$line[i])
  unknown_columns <- function(wanted, option) {
    unknown <- setdiff(wanted, names)
    if (length(unknown) > 0)
      cli_fail("no column ", paste0("'", unknown, "'", collapse = ", "), " (", option,
               ") in '", s$file, "'; its columns are: ", name_list(names, max = 50), where)
  }
  chosen <- cli_chosen(names, s, unknown_columns)
  unknown_columns(names(s$levels$by), "--levels")
  if (length(chosen) < 2)
    cli_fail("at least two items are needed, and ", length(chosen), " ",
             if (length(chosen) == 1) "column is" else "columns are", " left: ",
             paste(chosen, collapse = ", "), where)

  items <- vector("list", length(chosen))
  names(items) <- chosen
  untold <- character(0)
  column <- function(name) {
    j <- match(name, names)
    if (is.matrix(csv$values)) csv$values[, j] else csv$values[[j]]
  }
  missing_text <- function(v) {
    if (!is.null(s$na)) v[v %in% s$na$text] <- NA
    v
  }
  for (name in chosen) {
    v <- column(name)
    if (!is.character(v)) {
      # From an SPSS or Stata file: numbers, labelled or not, for
      # parallel_analysis() to read with the --na numbers.
      items[[name]] <- v
      next
    }
    answers <- s$levels$by[[name]]
    if (!is.null(s$na)) {
      # Text that --na names is missing whatever the column; numbers are
      # compared as numbers below.
      textual <- s$na$text[!cli_is_number(s$na$text)]
      v[v %in% textual] <- NA
    }
    if (is.null(answers)) {
      number <- cli_number(v)
      if (!is.null(number)) {
        items[[name]] <- number
        next
      }
      comma <- grep("^[+-]?[0-9]*,[0-9]+$", v)
      if (length(comma) > 0 && all(grepl("^[+-]?[0-9]*[.,]?[0-9]+$", v[!is.na(v)])))
        cli_fail("column '", name, "' holds numbers with a decimal comma ('", v[comma[1]],
                 "' on ", at(comma[1]), "); answers are read with a decimal ",
                 "point, and codes of a scale are whole numbers", where)
      stray <- which(!is.na(v) & !cli_is_number(v))
      if (length(stray) <= sum(!is.na(v)) / 2) {  # a column of numbers, but for a few
        odd <- !duplicated(v[stray])
        cli_fail("column '", name, "' holds numbers and also ",
                 name_list(sprintf("'%s' (%s)", v[stray][odd], at(stray)[odd]), max = 5),
                 ", which are not; a missing answer is an empty cell or NA",
                 if (is.null(s$na)) " (or one that --na names)", ". Correct the file, ",
                 "or leave the column out with --drop ", name, where)
      }
      truth <- toupper(v)
      if (all(truth[!is.na(v)] %in% c("TRUE", "FALSE"))) {
        items[[name]] <- truth == "TRUE"
        next
      }
      answers <- s$levels$all
      if (is.null(answers)) {
        untold <- c(untold, name)
        next
      }
    }
    if (!is.null(s$na)) {
      numeric_na <- !is.na(v) & cli_is_number(v) & !v %in% answers
      numeric_na[numeric_na] <- as.numeric(v[numeric_na]) %in% s$na$numbers
      v[numeric_na] <- NA
    }
    unmatched <- which(!is.na(v) & !v %in% answers)
    if (length(unmatched) > 0) {
      odd <- unique(v[unmatched])
      cli_fail("column '", name, "' has answers that its --levels do not list: ",
               name_list(paste0("'", odd, "'"), max = 5), " (first on ",
               at(unmatched[1]), "); the levels are: ", paste(answers, collapse = ","),
               ". Give the column its own --levels ", name, "=..., name missing answers ",
               "with --na, or leave the column out with --drop ", name)
    }
    items[[name]] <- factor(v, levels = answers, ordered = TRUE)
  }
  if (length(untold) > 0) {
    # The first column's answers as they come in the file, for the user to
    # put in order.
    v <- missing_text(column(untold[1]))
    found <- unique(v[!is.na(v)])
    shown <- paste(c(utils::head(found, 8), if (length(found) > 8) "..."), collapse = ",")
    cli_fail("columns of text answers need their order: ", name_list(untold),
             ". Give the answers in the order of the scale with --levels a,b,c (every text ",
             "column) or --levels COLUMN=a,b,c (one column); ", untold[1], " has ",
             length(found), " answers, here as they come in the file: --levels \"", untold[1],
             "=", shown, "\" (put them in order). Or leave the columns out with --drop ",
             paste(untold, collapse = ","), where)
  }
  # Built directly: data.frame() would translate UTF-8 names under a C locale.
  structure(items, row.names = c(NA_integer_, -csv$rows), class = "data.frame")
}

# The columns --columns and --drop leave, in order.
cli_chosen <- function(names, s, unknown_columns = function(wanted, option) NULL) {
  chosen <- names
  if (!is.null(s$columns)) {
    unknown_columns(s$columns, "--columns")
    chosen <- s$columns
  }
  if (!is.null(s$drop)) {
    unknown_columns(s$drop, "--drop")
    chosen <- setdiff(chosen, s$drop)
  }
  chosen
}

# The column as numbers, or NULL when a value is not a number.
cli_number <- function(v) {
  if (!all(cli_is_number(v), na.rm = TRUE)) return(NULL)
  suppressWarnings(as.numeric(v))
}

# Whether each value reads as a number (NA for NA); as.numeric() would take
# hex codes too.
cli_is_number <- function(v) {
  ok <- !is.na(suppressWarnings(as.numeric(v))) & !startsWith(v, "0x") & !startsWith(v, "0X")
  ok[is.na(v)] <- NA
  ok
}

# The data file, by its extension: SPSS and Stata files through haven, any
# other as CSV text.
read_items <- function(s) {
  ext <- tolower(sub("^.*\\.", "", basename(s$file)))
  kind <- if (grepl(".", basename(s$file), fixed = TRUE))
    switch(ext, sav = , zsav = "SPSS", por = "SPSS portable", dta = "Stata")
  if (is.null(kind)) return(read_items_csv(s$file, s$sep, s$skip, s))
  if (!is.null(s$sep) || s$skip > 0)
    cli_usage_error(if (!is.null(s$sep)) "--sep" else "--skip", " is for CSV files, not the ",
                    kind, " file '", s$file, "'")
  read_items_haven(s$file, kind, ext)
}

# An SPSS or Stata file, read by haven: a data frame of its columns, as
# haven makes them (numbers with value labels, text); values declared
# missing in the file are NA.
read_items_haven <- function(file, kind, ext) {
  cli_readable(file)
  if (!requireNamespace("haven", quietly = TRUE))
    cli_fail("reading ", kind, " files (.", ext, ") needs the R package haven, which is not ",
             "installed: install it with install.packages(\"haven\") in R (or your system's ",
             "package, such as r-cran-haven), or save the data as a CSV file")
  reader <- switch(ext, sav = , zsav = haven::read_sav, por = haven::read_por,
                   dta = haven::read_dta)
  data <- tryCatch(reader(file), error = function(e)
    cli_fail("cannot read '", file, "' as ", if (startsWith(kind, "SPSS")) "an " else "a ", kind,
             " file: ", conditionMessage(e)))
  names <- enc2utf8(names(data))
  if (length(data) == 0 || nrow(data) == 0) cli_fail("'", file, "' holds no data rows")
  values <- lapply(seq_along(data), function(j) {
    v <- data[[j]]
    if (is.character(v)) {
      v <- enc2utf8(trimws(v))
      v[v == "" | v == "NA"] <- NA
    }
    v
  })
  list(names = names, values = values, rows = nrow(data), line = seq_len(nrow(data)),
       unit = "row", blank = 0L, where = "")
}

cli_readable <- function(file) {
  if (!file.exists(file)) cli_fail("cannot read '", file, "': no such file")
  if (dir.exists(file)) cli_fail("cannot read '", file, "': it is a folder")
  if (file.access(file, 4) != 0) cli_fail("cannot read '", file, "': permission denied")
}

#' Read a CSV file of items
#'
#' The file is read as UTF-8 (a byte-order mark is dropped); the separator is
#' `sep`, or the one of comma, semicolon and tab that the header line uses
#' most. Every record must have as many fields as the header has names;
#' records with nothing but empty fields are dropped.
#'
#' @param file the path.
#' @param sep `NULL` or the separator.
#' @param skip the number of lines above the header line.
#' @param s the settings, whose `columns` and `drop` tell how many items the
#'   header line makes, checked before the rows are read.
#' @return a list: `names` (the header), `values` (a character matrix, NA for
#'   empty cells and NA), `rows` (its number of rows), `line` (the line where
#'   each row starts), `unit` ("line"), `blank` (the number of rows dropped),
#'   `sep` and `where` (a note on how the columns were split, for messages).
#' @noRd
read_items_csv <- function(file, sep = NULL, skip = 0L, s = list()) {
  cli_readable(file)
  bytes <- readBin(file, "raw", file.size(file))
  if (length(bytes) >= 2 && (identical(bytes[1:2], as.raw(c(0xff, 0xfe))) ||
                             identical(bytes[1:2], as.raw(c(0xfe, 0xff)))))
    cli_fail("'", file, "' is UTF-16 text; save it as UTF-8 (\"CSV UTF-8\" in spreadsheets)")
  if (length(bytes) >= 3 && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf))))
    bytes <- bytes[-(1:3)]
  if (any(bytes == as.raw(0))) cli_fail("'", file, "' is not a text file (it holds NUL bytes)")
  text <- rawToChar(bytes)
  if (grepl("\r", text, fixed = TRUE, useBytes = TRUE))  # Windows or old Mac line ends
    text <- gsub("\r\n?", "\n", text, useBytes = TRUE)
  lines <- strsplit(text, "\n", fixed = TRUE, useBytes = TRUE)[[1]]
  Encoding(lines) <- "UTF-8"
  bad <- which(!validUTF8(lines))
  if (length(bad) > 0)
    cli_fail("'", file, "' is not UTF-8 text (line ", bad[1], "); save it as UTF-8 ",
             "(\"CSV UTF-8\" in spreadsheets)")
  if (length(lines) == 0 || all(grepl("^[[:space:]]*$", lines))) cli_fail("'", file, "' is empty")
  # Lines above the header (a title, notes) are left out; the line numbers
  # in messages stay those of the file.
  if (skip > 0) {
    if (skip >= length(lines) || all(grepl("^[[:space:]]*$", lines[-seq_len(skip)])))
      cli_fail("'", file, "' has ", counted(length(lines), "line"), ", and --skip ", skip,
               " leaves no header line")
    lines <- lines[-seq_len(skip)]
  }
  header_line <- skip + 1L
  if (grepl("^[[:space:]]*$", lines[1]))
    cli_fail("line ", header_line, " of '", file, "' is empty; it must hold the column names",
             if (skip == 0) " (--skip N skips lines above them)")

  found <- is.null(sep)
  if (found) {
    header <- gsub("\"[^\"]*\"", "", lines[1])
    uses <- vapply(cli_separators, function(s) lengths(regmatches(header,
                   gregexpr(s, header, fixed = TRUE))), 0L)
    sep <- cli_separators[[which.max(uses)]]
  }
  shown <- c(`,` = "','", `;` = "';'", `\t` = "tab")[[sep]]
  where <- if (found) paste0(" (columns split at ", shown, ", the separator of the header line; ",
                             "--sep chooses another)")
           else paste0(" (columns split at ", shown, ", as --sep asks)")
  cli_header_size(lines[1], sep, s, file, where)

  # Blank rows: nothing but separators (and spaces or quotes), whatever
  # their count.
  empty <- grepl(paste0("^[[:space:]\"", if (sep == "\t") "" else sep, "]*$"), lines)
  empty[1] <- FALSE
  trailing <- rev(cumprod(rev(lines == ""))) == 1  # the file's final newlines

  # Records: a quoted field may span lines; count.fields() gives NA on every
  # line of a record but its last.
  kept <- lines[!empty]
  kept_line <- which(!empty) + skip
  counts <- utils::count.fields(textConnection(kept, encoding = "UTF-8"), sep = sep, quote = "\"",
                                comment.char = "", blank.lines.skip = FALSE)
  ends <- which(!is.na(counts))
  if (length(ends) == 0 || ends[length(ends)] != length(kept))
    cli_fail("'", file, "' ends inside a quoted field (a \" without its closing \")")
  starts <- kept_line[c(1L, utils::head(ends, -1L) + 1L)]
  counts <- counts[ends]
  k <- counts[1]
  if (length(counts) > 1 && all(counts[-1] == k + 1L))
    cli_fail("the header line of '", file, "' has ", counted(k, "name"), " but the rows have ",
             counted(k + 1L, "field"), " (from line ", starts[2], "): a column has no name",
             where)
  wrong <- which(counts != k)
  if (length(wrong) > 0)
    cli_fail("line ", starts[wrong[1]], " of '", file, "' has ", counted(counts[wrong[1]], "field"),
             " but the header line has ", counted(k, "name"),
             if (length(wrong) > 1) paste0(" (", length(wrong) - 1, " more such rows)"),
             if (skip == 0 && wrong[1] == 2L) " (a title line above the header is skipped with --skip)",
             where)

  fields <- scan(textConnection(kept, encoding = "UTF-8"), what = "", sep = sep, quote = "\"", comment.char = "",
                 na.strings = character(0), strip.white = TRUE, quiet = TRUE,
                 blank.lines.skip = FALSE, allowEscapes = FALSE, encoding = "UTF-8")
  if (length(fields) != sum(counts))
    cli_fail("cannot split the lines of '", file, "' into fields", where)
  # scan() strips unquoted fields; quoted ones may still have spaces.
  padded <- startsWith(fields, " ") | endsWith(fields, " ") |
    startsWith(fields, "\t") | endsWith(fields, "\t")
  fields[padded] <- trimws(fields[padded])
  cells <- matrix(fields, ncol = k, byrow = TRUE)
  names <- cells[1, ]
  # A column without a name is refused, not named for it: write.csv() writes
  # the row names so, and they are no item.
  unnamed <- which(names == "")
  if (length(unnamed) > 0 && unnamed[1] == 1L)
    cli_fail("the first column of '", file, "' has no name in the header line: it looks like ",
             "row names, as R's write.csv() writes them. Write the file without them ",
             "(write.csv(..., row.names = FALSE)), or give the column a name in the header ",
             "line and leave it out with --drop NAME", where)
  if (length(unnamed) > 0)
    cli_fail("column ", unnamed[1], " of '", file, "' has no name in the header line; give it ",
             "one (and leave it out with --drop NAME if it holds no item)", where)
  if (anyDuplicated(names)) {
    twice <- unique(names[duplicated(names)])
    cli_fail("the header line of '", file, "' names ", name_list(paste0("'", twice, "'")),
             " more than once", where)
  }
  values <- cells[-1, , drop = FALSE]
  line <- starts[-1]
  values[values == "" | values == "NA"] <- NA
  blank <- rowSums(!is.na(values)) == 0
  values <- values[!blank, , drop = FALSE]
  line <- line[!blank]
  blank_lines <- sum(empty & !trailing)
  if (nrow(values) == 0) cli_fail("'", file, "' holds no data rows")
  list(names = names, values = values, rows = nrow(values), line = line, unit = "line",
       blank = sum(blank) + blank_lines, sep = sep, where = where)
}

# The items the header line makes (all its columns, or those --columns and
# --drop leave), held to the size an analysis can have before any row is
# read: a file of 10^5 columns is refused at once, not after its rows.
cli_header_size <- function(header, sep, s, file, where) {
  names <- tryCatch(scan(text = header, what = "", sep = sep, quote = "\"", quiet = TRUE,
                         comment.char = "", strip.white = TRUE, na.strings = character(0),
                         encoding = "UTF-8"),
                    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(names)) return(invisible())  # a quoted name over several lines
  p <- length(cli_chosen(names, s))
  largest <- floor(sqrt(.max_cells - 1))
  if (p > largest)
    cli_fail("the header line of '", file, "' has ", counted(length(names), "column"),
             if (p < length(names)) paste0(", ", p, " of them items"), ": an analysis takes ",
             "at most ", largest, " items (items x items below 2^31); choose the items with ",
             "--columns", where)
  invisible()
}

# "1 field", "2 fields".
counted <- function(n, word) paste0(n, " ", word, if (n != 1) "s")

# The scree plot, with what the device wrote checked: the devices report
# no error when the disk is full or the file cannot be finished, so the
# file must be there, not empty, and end as a whole file of its kind does.
cli_plot <- function(pa, path, kind) {
  # The devices read "%d" in a file name as the page number: "%%" is a "%".
  name <- gsub("%", "%%", path, fixed = TRUE)
  opened <- tryCatch({
    switch(kind,
           png = grDevices::png(name, width = 1600, height = 1100, res = 200),
           pdf = grDevices::pdf(name, width = 8, height = 5.5),
           svg = grDevices::svg(name, width = 8, height = 5.5))
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(opened)) cli_usage_error("cannot write the plot to '", path, "': ", opened)
  device <- grDevices::dev.cur()
  drawn <- tryCatch({
    plot(pa)
    TRUE
  }, error = function(e) conditionMessage(e))
  closed <- tryCatch({
    grDevices::dev.off(device)
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(drawn)) cli_fail("cannot draw the plot in '", path, "': ", drawn)
  if (!isTRUE(closed))
    cli_usage_error("cannot write the plot to '", path, "': the graphics device failed to ",
                    "finish it: ", closed)
  if (!file.exists(path))
    cli_usage_error("cannot write the plot to '", path, "': the graphics device wrote no ",
                    "file of that name")
  size <- file.size(path)
  if (is.na(size) || size == 0 || !cli_whole_file(path, kind)) {
    unlink(path)  # a broken file would pass for the plot
    cli_usage_error("cannot write the plot to '", path, "': the graphics device wrote ",
                    if (is.na(size) || size == 0) "an empty file" else
                      paste0("only ", size, " bytes, not a whole ", toupper(kind), " file"),
                    " (is the disk full?); the broken file is removed")
  }
}

# Whether the file ends as a whole file of its kind: PNG with its IEND
# chunk, PDF with %%EOF, SVG with its closing tag.
cli_whole_file <- function(path, kind) {
  size <- file.size(path)
  tail_bytes <- function(n) {
    con <- file(path, "rb")
    on.exit(close(con))
    if (size > n) seek(con, size - n)
    readBin(con, "raw", n)
  }
  switch(kind,
         png = identical(tail_bytes(8), as.raw(c(0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82))),
         pdf = grepl("%%EOF", rawToChar(tail_bytes(32)), fixed = TRUE),
         svg = grepl("</svg>", rawToChar(tail_bytes(64)), fixed = TRUE),
         TRUE)
}

# The table, with what was written checked: a full disk may only show when
# the file is closed, or in its size.
cli_output <- function(pa, s, csv) {
  table <- as.data.frame(pa)
  table$suggested <- if (length(pa$method) > 1) unname(pa$retained[table$method])
                     else pa$retained
  text <- if (s$output_kind == "csv") {
    utils::capture.output(utils::write.csv(table, row.names = FALSE))
  } else {
    cli_json(pa, table, s, csv)
  }
  bytes <- charToRaw(enc2utf8(paste0(text, "\n", collapse = "")))
  ok <- tryCatch({
    con <- file(s$output, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  size <- file.size(s$output)
  if (!isTRUE(ok) || is.na(size) || size != length(bytes)) {
    # A part of the table would pass for the whole.
    if (file.exists(s$output)) unlink(s$output)
    cli_usage_error("cannot write the table to '", s$output, "': ",
                    if (!isTRUE(ok)) ok
                    else paste0(if (is.na(size)) 0 else size, " of its ", length(bytes),
                                " bytes were written (is the disk full?)"),
                    "; the broken file is removed")
  }
}

json_string <- function(x) {
  x <- enc2utf8(x)
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  x <- gsub("\n", "\\n", x, fixed = TRUE)
  x <- gsub("\r", "\\r", x, fixed = TRUE)
  x <- gsub("\t", "\\t", x, fixed = TRUE)
  x <- gsub("[[:cntrl:]]", " ", x)
  paste0("\"", x, "\"")
}

# The shortest of 15 and 17 significant digits that reads back as the same double.
json_number <- function(x) {
  short <- sprintf("%.15g", x)
  out <- ifelse(as.numeric(short) == x, short, sprintf("%.17g", x))
  ifelse(is.finite(x), out, "null")
}

# The analysis as JSON.  With several methods, "method" is an array,
# "suggested" an object of the counts by method, and every row of the table
# names its method.
cli_json <- function(pa, table, s, csv) {
  several <- length(pa$method) > 1
  rows <- sprintf("    {%s\"position\": %d, \"observed\": %s, \"mean\": %s, \"threshold\": %s, \"retained\": %s}",
                  if (several) paste0("\"method\": ", json_string(table$method), ", ") else "",
                  table$position, json_number(table$observed), json_number(table$mean),
                  json_number(table$threshold), ifelse(table$retained, "true", "false"))
  array <- function(x) paste0("[", paste(x, collapse = ", "), "]")
  items <- array(json_string(colnames(pa$correlation)))
  fields <- c(
    file = json_string(s$file),
    items = items,
    respondents = pa$n,
    method = if (several) array(json_string(pa$method)) else json_string(pa$method),
    rule = if (!is.null(pa$rule)) json_string(pa$rule),
    nrep = pa$nrep,
    quantile = json_number(pa$quantile),
    generator = if (is.null(pa$generator)) "null" else json_string(pa$generator),
    seed = if (is.null(pa$seed)) "null" else json_number(pa$seed),
    suggested = if (several)
      paste0("{", paste0(json_string(pa$method), ": ", pa$retained, collapse = ", "), "}")
      else pa$retained,
    suggestion = json_string(suggestion(pa)))
  c("{",
    paste0("  ", json_string(names(fields)), ": ", fields, ","),
    "  \"table\": [",
    paste0(rows, c(rep(",", length(rows) - 1), "")),
    "  ]",
    "}")
}
