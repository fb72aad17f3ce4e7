# Reading the data file into text cells: CSV files as spreadsheets and
# survey tools export them, SPSS and Stata files through haven, with a
# message that says where and why a file cannot be read.

# The data file, by its extension: SPSS, Stata and SAS files through haven,
# any other as CSV text.
read_items <- function(s) {
  ext <- tolower(sub("^.*\\.", "", basename(s$file)))
  kind <- if (grepl(".", basename(s$file), fixed = TRUE))
    switch(ext, sav = , zsav = "SPSS", por = "SPSS portable", dta = "Stata", sas7bdat = "SAS",
           xpt = "SAS transport")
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
                   dta = haven::read_dta, sas7bdat = haven::read_sas, xpt = haven::read_xpt)
  # haven reads a path: a stream is copied to a file first.
  path <- file
  if (identical(file, "-") || !identical(cli_file_type(file), "file")) {
    path <- tempfile(fileext = paste0(".", ext))
    on.exit(unlink(path))
    writeBin(cli_input_bytes(file), path)
  }
  data <- tryCatch(reader(path), error = function(e)
    cli_fail("cannot read '", file, "' as ", if (startsWith(kind, "S")) "an " else "a ", kind,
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
  if (identical(file, "-")) return(invisible())  # standard input
  if (!file.exists(file)) cli_fail("cannot read '", file, "': no such file")
  if (dir.exists(file)) cli_fail("cannot read '", file, "': it is a folder")
  if (file.access(file, 4) != 0) cli_fail("cannot read '", file, "': permission denied")
}

# The bytes of the input: a regular file as R reads it; standard input
# ("-"), a pipe (<(command), /dev/stdin) or a FIFO read to its end by the
# native reader, which serves interrupts while it waits for the writer.
cli_input_bytes <- function(file, fail = cli_fail) {
  if (!identical(file, "-") && identical(cli_file_type(file), "file"))
    return(readBin(file, "raw", file.size(file)))
  bytes <- tryCatch(.Call(varnik_read_stream, file), error = function(e)
    fail("cannot read '", file, "': ", sub("^varnik_read_stream: ", "", conditionMessage(e))))
  if (is.null(bytes)) {  # the platform leaves streams to R
    con <- if (identical(file, "-")) file("stdin", "rb") else file(file, "rb")
    on.exit(close(con))
    chunks <- list()
    repeat {
      chunk <- readBin(con, "raw", 65536L)
      if (length(chunk) == 0) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    bytes <- unlist(chunks, use.names = FALSE)
    if (is.null(bytes)) bytes <- raw(0)
  }
  bytes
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
  bytes <- cli_input_bytes(file)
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

  # The records counted and checked, read.table() reads their cells, as text.
  cells <- tryCatch(utils::read.table(textConnection(kept, encoding = "UTF-8"), sep = sep,
                                      quote = "\"", header = FALSE, col.names = seq_len(k),
                                      colClasses = "character", na.strings = character(0),
                                      strip.white = TRUE, comment.char = "", fill = FALSE,
                                      blank.lines.skip = FALSE, allowEscapes = FALSE,
                                      encoding = "UTF-8"),
                    error = function(e) NULL, warning = function(w) NULL)
  if (is.null(cells) || nrow(cells) != length(counts))
    cli_fail("cannot split the lines of '", file, "' into fields", where)
  cells <- unname(as.matrix(cells))
  # Unquoted fields come stripped; quoted ones may still have spaces.
  padded <- startsWith(cells, " ") | endsWith(cells, " ") |
    startsWith(cells, "\t") | endsWith(cells, "\t")
  cells[padded] <- trimws(cells[padded])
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
  # A Qualtrics export: the question texts and the ImportId row under the
  # header are no answers.
  survey_rows <- survey_header_rows(values)
  if (survey_rows > 0) {
    values <- values[-seq_len(survey_rows), , drop = FALSE]
    line <- line[-seq_len(survey_rows)]
  }
  blank <- rowSums(!is.na(values)) == 0
  values <- values[!blank, , drop = FALSE]
  line <- line[!blank]
  blank_lines <- sum(empty & !trailing)
  if (nrow(values) == 0) cli_fail("'", file, "' holds no data rows")
  list(names = names, values = values, rows = nrow(values), line = line, unit = "line",
       blank = sum(blank) + blank_lines, sep = sep, where = where, header_rows = survey_rows)
}

# The rows under the header that Qualtrics writes in its CSV exports: the
# question texts, then a row of {"ImportId":"..."} cells (older exports:
# the ImportId row alone).  The number of rows to leave out, 0 when the
# file has no ImportId row in its first two.
survey_header_rows <- function(values) {
  import_id <- function(i) {
    if (nrow(values) < i) return(FALSE)
    cells <- values[i, ]
    cells <- cells[!is.na(cells)]
    length(cells) > 0 && all(startsWith(cells, "{\"ImportId\""))
  }
  if (import_id(2)) 2L else if (import_id(1)) 1L else 0L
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
