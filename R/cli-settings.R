# The options checked and converted into the settings of a run, before any
# file is read: numbers in range, choices, column names, missing-answer
# codes, levels of text answers, and files to write that can be written.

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

# "file", or what the path is instead ("a folder", "a device", "a pipe",
# "a socket"), links followed; "file" for nothing there (it will be made).
cli_file_type <- function(path) {
  type <- .Call(varnik_file_type, path)
  if (is.na(type)) return("file")
  switch(type, file = "file", other = "a special file", paste("a", type))
}

cli_separators <- c(comma = ",", semicolon = ";", tab = "\t")

# The options checked and converted, before any file is read.
cli_settings <- function(opts) {
  if (is.null(opts$file)) cli_usage_error("no data file given; see --help")
  cores_max <- thread_count(machine = TRUE)
  s <- list(file = opts$file, quiet = opts$quiet,
            method = cli_methods(opts$method),
            rule = if (!is.null(opts$rule))
              cli_choice(opts$rule, "--rule", c("quantile", "mean", "crawford")),
            # none given: parallel_analysis()'s default, thread_count()
            cores = if (!is.null(opts$cores)) cli_whole(opts$cores, "--cores", 1, cores_max),
            max_categories = cli_whole(opts$`max-categories`, "--max-categories", 2),
            skip = cli_whole(opts$skip, "--skip", 0),
            seed = if (!is.null(opts$seed)) cli_whole(opts$seed, "--seed", -.int_max),
            generator = if (!is.null(opts$generator))
              cli_choice(opts$generator, "--generator", c("R", "native")))
  s$criteria <- if (!is.null(opts$criteria)) cli_criteria(opts$criteria)
  s$samples <- if (!is.null(opts$samples)) cli_whole(opts$samples, "--samples", 2)
  s$population <- if (!is.null(opts$population))
    cli_whole(opts$population, "--population", 10)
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
  cannot <- function(...) cli_usage_error(what, ": cannot read '", file, "': ", ...)
  if (!file.exists(file)) cannot("no such file")
  if (dir.exists(file)) cannot("it is a folder, not a file of answers")
  if (file.access(file, 4) != 0) cannot("permission denied")
  bytes <- cli_input_bytes(file, fail = function(...) cli_usage_error(what, ": ", ...))
  if (any(bytes == as.raw(0))) cannot("it is not a text file (it holds NUL bytes)")
  lines <- strsplit(rawToChar(bytes), "\n", fixed = TRUE)[[1]]
  Encoding(lines) <- "UTF-8"
  if (length(lines) > 0) lines[1] <- sub("^\ufeff", "", lines[1])
  bad <- which(!validUTF8(lines))
  if (length(bad) > 0)
    cli_usage_error(what, ": '", file, "' is not UTF-8 text (line ", bad[1], ")")
  lines <- trimws(sub("\r$", "", lines))
  lines[lines != ""]
}
