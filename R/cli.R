# The command-line program inst/bin/varnik-pa: reading the CSV files that
# spreadsheets and survey tools export, and the analysis of their items.
# The program itself only finds the package and exits with the status that
# cli_main() returns, so that everything here can be tested in one R process.

cli_usage <- "Usage: varnik-pa FILE.csv [options]

Parallel analysis of the ordinal items (Likert-type or binary) in FILE.csv:
the eigenvalues of their polychoric correlation matrix against those of data
sets simulated with the same margins and no association.  Prints the table
and the suggested number of components (--method pc) or factors (fa, efa).

FILE.csv is UTF-8 text (a byte-order mark is allowed) with one row per
respondent and a header line with the item names.  Columns are separated by
commas, semicolons or tabs, whichever the header line uses, unless --sep
says which.  Empty cells and NA are missing answers.  Rows with nothing but
separators are dropped (their number is printed).  Every column is an item
unless --columns or --drop choose.

Options:
  --nrep N          number of simulated data sets, 1 to 2147483647 and at
                    most 2147483647 / (number of items) (default 100)
  --method pc|fa|efa
                    pc: components, eigenvalues of the correlation matrix;
                    fa: factors, eigenvalues of the reduced matrix;
                    efa: factors, the reduced matrix with the
                    communalities of a one-factor minimum-residual
                    solution, as psych's fa.parallel (default pc)
  --quantile Q      quantile of the simulated eigenvalues to beat, in (0, 1]
                    (default 0.95)
  --seed N          set R's random seed to N (a whole number, -2147483647 to
                    2147483647) before the analysis, for a repeatable result
                    (with --generator R only)
  --generator R|native
                    R: the simulated data sets drawn by R's generator, so
                    that --seed repeats them; native: by the native
                    library's generator, seeded from the clock (default R)
  --cores N         forked worker processes, 1 to the number of processors
                    (default 1)
  --columns a,b,c   analyse only these columns (names from the header)
  --drop a,b        leave these columns out
  --sep S           the column separator: , or ; or tab (also written
                    comma, semicolon or \\t) (default: found from the
                    header line)
  --levels a,b,c    the answers of every text column, in the order of the
                    scale, e.g. --levels \"Disagree,Neutral,Agree\"
  --levels COLUMN=a,b,c
                    the answers of one text column, in order (the option
                    may be given once per column)
  --max-categories N
                    the most categories an item may have, 2 to 2147483647
                    (default 20)
  --plot FILE       write the scree plot to FILE: .png, .pdf or .svg
  --output FILE     write the table (position, observed, mean, threshold,
                    retained, suggested) to FILE: .csv, or .json with the
                    suggestion and the settings
  --quiet           print only the suggestion (and warnings, which go to
                    standard error as 'varnik-pa: warning: ...' lines);
                    not the table, the blank rows dropped or the files
                    written
  --help, -h        show this text

Options take their value as the next argument or after '=' (--nrep=500).

Exit status: 0 on success; 1 on a data error (a file that cannot be read,
unknown columns, ragged rows, text answers without --levels, data that
cannot be analysed); 2 on a usage error (an unknown option, a missing or
bad option value, a value out of its range, a --plot or --output file that
cannot be written, which is checked before the analysis).  A plot that fails
to be written after the analysis is reported last, once the table is printed
and the --output file written.
"

# Options that take a value, with their defaults; --levels may be repeated.
cli_defaults <- list(nrep = "100", method = "pc", quantile = "0.95", seed = NULL,
                     generator = NULL, cores = "1", columns = NULL, drop = NULL,
                     sep = NULL, levels = character(0), `max-categories` = "20",
                     plot = NULL, output = NULL)

.int_max <- .Machine$integer.max

#' The program varnik-pa
#'
#' @param args the command-line arguments.
#' @return the exit status: 0, 1 for a data error, 2 for a usage error.
#' @noRd
cli_main <- function(args) {
  # Arguments come in the locale's encoding; under a C locale, names typed
  # in UTF-8 must still match the UTF-8 header.
  native <- Encoding(args) == "unknown" & validUTF8(args)
  if (any(native)) Encoding(args)[native] <- "UTF-8"
  status <- tryCatch({
    cli_run(args)
    0L
  }, varnik_cli_exit = function(e) {
    if (nzchar(conditionMessage(e))) cli_say(conditionMessage(e))
    e$status
  })
  as.integer(status)
}

# A line on standard error, in UTF-8 whatever the locale.
cli_say <- function(text) {
  writeLines(enc2utf8(paste0("varnik-pa: ", text)), stderr(), useBytes = TRUE)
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
      if (name == "levels") {
        opts$levels <- c(opts$levels, value)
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
      cli_usage_error("give one CSV file, not several (", opts$file, ", ", a, ")")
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
# here, before the analysis: a target that cannot be written is a usage error.
cli_target <- function(path, option, kinds) {
  ext <- tolower(sub("^.*\\.", "", basename(path)))
  if (!grepl(".", basename(path), fixed = TRUE) || !ext %in% kinds)
    cli_usage_error(option, " writes ", paste0(".", kinds, collapse = ", "),
                    " files (by the name's extension), not '", path, "'")
  folder <- dirname(path)
  if (!dir.exists(folder))
    cli_usage_error(option, " names a file in a folder that does not exist: '", path, "'")
  if (dir.exists(path))
    cli_usage_error(option, " cannot write '", path, "': it is a folder")
  if (file.exists(path) && file.access(path, 2) != 0)
    cli_usage_error(option, " cannot write '", path, "': permission denied")
  if (!file.exists(path) && file.access(folder, 2) != 0)
    cli_usage_error(option, " cannot write '", path, "': the folder '", folder,
                    "' does not allow it (permission denied)")
  ext
}

cli_separators <- c(comma = ",", semicolon = ";", tab = "\t")

# The options checked and converted, before any file is read.
cli_settings <- function(opts) {
  if (is.null(opts$file)) cli_usage_error("no CSV file given; see --help")
  cores_max <- machine_cores()
  if (is.na(cores_max) || cores_max < 1) cores_max <- 1L
  s <- list(file = opts$file, quiet = opts$quiet,
            method = cli_choice(opts$method, "--method", c("pc", "fa", "efa")),
            cores = cli_whole(opts$cores, "--cores", 1, cores_max),
            max_categories = cli_whole(opts$`max-categories`, "--max-categories", 2),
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
  s$levels <- cli_levels(opts$levels)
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

cli_names <- function(text, option) {
  names <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  names <- names[names != ""]
  if (length(names) == 0) cli_usage_error(option, " names no column")
  if (anyDuplicated(names))
    cli_usage_error(option, " names a column twice: ",
                    paste(unique(names[duplicated(names)]), collapse = ", "))
  names
}

# --levels values: list(all = answers for every text column, by = per column).
cli_levels <- function(values) {
  out <- list(all = NULL, by = list())
  for (v in values) {
    column <- NULL
    if (grepl("^[^,=]+=", v)) {
      column <- trimws(sub("=.*$", "", v))
      v <- sub("^[^=]*=", "", v)
    }
    answers <- trimws(strsplit(v, ",", fixed = TRUE)[[1]])
    what <- if (is.null(column)) "--levels" else paste0("--levels ", column, "=")
    if (length(answers) < 2 || any(answers == ""))
      cli_usage_error(what, " must give at least two answers separated by commas, in the ",
                      "order of the scale, e.g. --levels \"Disagree,Neutral,Agree\"")
    if (anyDuplicated(answers))
      cli_usage_error(what, " gives an answer twice: ",
                      paste(unique(answers[duplicated(answers)]), collapse = ", "))
    if (is.null(column)) {
      if (!is.null(out$all)) cli_usage_error("--levels for every text column is given twice")
      out$all <- answers
    } else {
      if (!is.null(out$by[[column]]))
        cli_usage_error("--levels for column '", column, "' is given twice")
      out$by[[column]] <- answers
    }
  }
  out
}

cli_run <- function(args) {
  opts <- cli_parse(args)
  if (isTRUE(opts$help)) {
    cat(cli_usage)
    return(invisible(NULL))
  }
  s <- cli_settings(opts)
  csv <- read_items_csv(s$file, s$sep)
  data <- cli_items(csv, s)
  s$nrep <- cli_nrep(opts$nrep, ncol(data))

  args <- list(data, nrep = s$nrep, method = s$method, quantile = s$quantile,
               cores = s$cores, progress = FALSE, max_categories = s$max_categories)
  if (!is.null(s$generator)) args$generator <- s$generator
  if (!is.null(s$seed)) set.seed(s$seed)
  # Warnings are kept for the end, in the program's words.
  warned <- character(0)
  pa <- tryCatch(withCallingHandlers(do.call(parallel_analysis, args), warning = function(w) {
    warned <<- c(warned, cli_wording(conditionMessage(w)))
    invokeRestart("muffleWarning")
  }), error = function(e) cli_fail(cli_wording(conditionMessage(e))))

  if (s$quiet) {
    cat(suggestion(pa), "\n", sep = "")
  } else {
    cat("File: ", s$file, "\n", sep = "")
    if (csv$blank > 0)
      cat("Dropped ", csv$blank, " blank ", if (csv$blank == 1) "row" else "rows",
          " (nothing but separators)\n", sep = "")
    print(summary(pa))
  }
  for (w in warned) cli_say(paste0("warning: ", w))
  # A plot that fails is reported after the table is written: the analysis
  # is not lost with it.
  plot_failure <- NULL
  if (!is.null(s$plot)) {
    plot_failure <- tryCatch({
      cli_plot(pa, s$plot, s$plot_kind)
      NULL
    }, varnik_cli_exit = function(e) e)
    if (is.null(plot_failure) && !s$quiet) cat("Scree plot written to ", s$plot, "\n", sep = "")
  }
  if (!is.null(s$output)) {
    withCallingHandlers(cli_output(pa, s, csv), varnik_cli_exit = function(e) {
      if (!is.null(plot_failure)) cli_say(conditionMessage(plot_failure))
    })
    if (!s$quiet) cat("Table written to ", s$output, "\n", sep = "")
  }
  if (!is.null(plot_failure)) stop(plot_failure)
  invisible(pa)
}

# A message of parallel_analysis() with its arguments named as the options:
# method = "efa" or "pc" becomes --method efa or pc.
cli_wording <- function(msg) {
  msg <- gsub("max_categories = ", "--max-categories ", msg, fixed = TRUE)
  msg <- gsub("max_categories", "--max-categories", msg, fixed = TRUE)
  msg <- gsub("method = \"(\\w+)\" or \"(\\w+)\"", "--method \\1 or \\2", msg)
  gsub("method = \"(\\w+)\"", "--method \\1", msg)
}

# The items the options choose, as a data frame parallel_analysis() takes:
# numeric columns, logical ones, and text columns made ordered factors by
# their --levels.
cli_items <- function(csv, s) {
  names <- csv$names
  where <- csv$where
  unknown_columns <- function(wanted, option) {
    unknown <- setdiff(wanted, names)
    if (length(unknown) > 0)
      cli_fail("no column ", paste0("'", unknown, "'", collapse = ", "), " (", option,
               ") in '", s$file, "'; its columns are: ", paste(names, collapse = ", "), where)
  }
  chosen <- names
  if (!is.null(s$columns)) {
    unknown_columns(s$columns, "--columns")
    chosen <- s$columns
  }
  if (!is.null(s$drop)) {
    unknown_columns(s$drop, "--drop")
    chosen <- setdiff(chosen, s$drop)
  }
  unknown_columns(names(s$levels$by), "--levels")
  if (length(chosen) < 2)
    cli_fail("at least two items are needed, and ", length(chosen), " ",
             if (length(chosen) == 1) "column is" else "columns are", " left: ",
             paste(chosen, collapse = ", "), where)

  items <- vector("list", length(chosen))
  names(items) <- chosen
  untold <- character(0)
  for (name in chosen) {
    j <- match(name, names)
    v <- csv$values[, j]
    answers <- s$levels$by[[name]]
    if (is.null(answers)) {
      number <- cli_number(v)
      if (!is.null(number)) {
        items[[name]] <- number
        next
      }
      comma <- grep("^[+-]?[0-9]*,[0-9]+$", v)
      if (length(comma) > 0 && all(grepl("^[+-]?[0-9]*[.,]?[0-9]+$", v[!is.na(v)])))
        cli_fail("column '", name, "' holds numbers with a decimal comma ('", v[comma[1]],
                 "' on line ", csv$line[comma[1]], "); answers are read with a decimal ",
                 "point, and codes of a scale are whole numbers", where)
      stray <- which(!is.na(v) & !cli_is_number(v))
      if (length(stray) <= sum(!is.na(v)) / 2) {  # a column of numbers, but for a few
        odd <- !duplicated(v[stray])
        cli_fail("column '", name, "' holds numbers and also ",
                 name_list(sprintf("'%s' (line %d)", v[stray][odd], csv$line[stray][odd]), max = 5),
                 ", which are not; a missing answer is an empty cell or NA. Correct the file, ",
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
    unmatched <- which(!is.na(v) & !v %in% answers)
    if (length(unmatched) > 0) {
      odd <- unique(v[unmatched])
      cli_fail("column '", name, "' has answers that its --levels do not list: ",
               name_list(paste0("'", odd, "'"), max = 5), " (first on line ",
               csv$line[unmatched[1]], "); the levels are: ", paste(answers, collapse = ","),
               ". Give the column its own --levels ", name, "=..., or leave it out with --drop ",
               name)
    }
    items[[name]] <- factor(v, levels = answers, ordered = TRUE)
  }
  if (length(untold) > 0) {
    # The first column's answers as they come in the file, for the user to
    # put in order.
    v <- csv$values[, match(untold[1], names)]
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
  structure(items, row.names = c(NA_integer_, -nrow(csv$values)), class = "data.frame")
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

#' Read a CSV file of items
#'
#' The file is read as UTF-8 (a byte-order mark is dropped); the separator is
#' `sep`, or the one of comma, semicolon and tab that the header line uses
#' most. Every record must have as many fields as the header has names;
#' records with nothing but empty fields are dropped.
#'
#' @param file the path.
#' @param sep `NULL` or the separator.
#' @return a list: `names` (the header), `values` (a character matrix, NA for
#'   empty cells and NA), `line` (the line where each row starts), `blank`
#'   (the number of rows dropped), `sep` and `where` (a note on how the
#'   columns were split, for messages).
#' @noRd
read_items_csv <- function(file, sep = NULL) {
  if (!file.exists(file)) cli_fail("cannot read '", file, "': no such file")
  if (dir.exists(file)) cli_fail("cannot read '", file, "': it is a folder")
  if (file.access(file, 4) != 0) cli_fail("cannot read '", file, "': permission denied")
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
  if (grepl("^[[:space:]]*$", lines[1]))
    cli_fail("the first line of '", file, "' is empty; it must hold the column names")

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

  # Blank rows: nothing but separators (and spaces or quotes), whatever
  # their count.
  empty <- grepl(paste0("^[[:space:]\"", if (sep == "\t") "" else sep, "]*$"), lines)
  empty[1] <- FALSE
  trailing <- rev(cumprod(rev(lines == ""))) == 1  # the file's final newlines

  # Records: a quoted field may span lines; count.fields() gives NA on every
  # line of a record but its last.
  kept <- lines[!empty]
  kept_line <- which(!empty)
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
             if (length(wrong) > 1) paste0(" (", length(wrong) - 1, " more such rows)"), where)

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
  list(names = names, values = values, line = line, blank = sum(blank) + blank_lines,
       sep = sep, where = where)
}

# "1 field", "2 fields".
counted <- function(n, word) paste0(n, " ", word, if (n != 1) "s")

cli_plot <- function(pa, path, kind) {
  opened <- tryCatch({
    switch(kind,
           png = grDevices::png(path, width = 1600, height = 1100, res = 200),
           pdf = grDevices::pdf(path, width = 8, height = 5.5),
           svg = grDevices::svg(path, width = 8, height = 5.5))
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(opened)) cli_usage_error("cannot write the plot to '", path, "': ", opened)
  device <- grDevices::dev.cur()
  drawn <- tryCatch({
    plot(pa)
    TRUE
  }, error = function(e) conditionMessage(e))
  grDevices::dev.off(device)
  if (!isTRUE(drawn)) cli_fail("cannot draw the plot in '", path, "': ", drawn)
  if (!file.exists(path))
    cli_usage_error("cannot write the plot to '", path, "': the graphics device wrote no ",
                    "file of that name")
}

cli_output <- function(pa, s, csv) {
  table <- as.data.frame(pa)
  table$suggested <- pa$retained
  text <- if (s$output_kind == "csv") {
    utils::capture.output(utils::write.csv(table, row.names = FALSE))
  } else {
    cli_json(pa, table, s, csv)
  }
  ok <- tryCatch({
    writeLines(text, s$output, useBytes = TRUE)
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(ok)) cli_usage_error("cannot write the table to '", s$output, "': ", ok)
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

cli_json <- function(pa, table, s, csv) {
  rows <- sprintf("    {\"position\": %d, \"observed\": %s, \"mean\": %s, \"threshold\": %s, \"retained\": %s}",
                  table$position, json_number(table$observed), json_number(table$mean),
                  json_number(table$threshold), ifelse(table$retained, "true", "false"))
  items <- paste0("[", paste(json_string(colnames(pa$correlation)), collapse = ", "), "]")
  fields <- c(
    file = json_string(s$file),
    items = items,
    respondents = pa$n,
    method = json_string(pa$method),
    nrep = pa$nrep,
    quantile = json_number(pa$quantile),
    seed = if (is.null(s$seed)) "null" else s$seed,
    generator = if (is.null(pa$generator)) "null" else json_string(pa$generator),
    replicate_seed = if (is.null(pa$seed)) "null" else json_number(pa$seed),
    suggested = pa$retained,
    suggestion = json_string(suggestion(pa)))
  c("{",
    paste0("  ", json_string(names(fields)), ": ", fields, ","),
    "  \"table\": [",
    paste0(rows, c(rep(",", length(rows) - 1), "")),
    "  ]",
    "}")
}
