# Writing the results: the scree plot and the table (CSV or JSON), each
# checked to be whole on disk.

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
cli_output <- function(pa, s) {
  table <- as.data.frame(pa)
  table$suggested <- if (length(pa$method) > 1) unname(pa$retained[table$method])
                     else pa$retained
  # The replicates with a Heywood case, on the rows of method efa.
  if (!is.null(pa$heywood)) {
    efa <- if (length(pa$method) > 1) table$method == "efa" else rep(pa$method == "efa", nrow(table))
    table$heywood <- ifelse(efa, pa$heywood, NA_integer_)
  }
  text <- if (s$output_kind == "csv") {
    utils::capture.output(utils::write.csv(table, row.names = FALSE))
  } else {
    cli_json(pa, table, s)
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

# Numbers as JSON text, to the last bit: the shortest of 15 and 17
# significant digits that reads back as the same double (jsonlite writes at
# most 15); null for NA and infinities.
json_number <- function(x) {
  short <- sprintf("%.15g", x)
  out <- ifelse(as.numeric(short) == x, short, sprintf("%.17g", x))
  structure(ifelse(is.finite(x), out, "null"), class = "json")
}

# The analysis as JSON.  With several methods, "method" is an array,
# "suggested" an object of the counts by method, and every row of the table
# names its method.  "level" is that of the rows' intervals (lower, upper),
# "heywood" the replicates with a Heywood case (method efa; else null),
# "notes" the lines printed after the suggestion.
cli_json <- function(pa, table, s) {
  several <- length(pa$method) > 1
  rows <- lapply(seq_len(nrow(table)), function(i) {
    row <- list(position = table$position[i], observed = json_number(table$observed[i]),
                mean = json_number(table$mean[i]), threshold = json_number(table$threshold[i]),
                lower = json_number(table$lower[i]), upper = json_number(table$upper[i]),
                retained = table$retained[i], uncertain = table$uncertain[i])
    if (several) c(list(method = table$method[i]), row) else row
  })
  fields <- list(
    file = s$file,
    items = I(colnames(pa$correlation)),
    respondents = pa$n,
    method = if (several) I(pa$method) else pa$method,
    rule = pa$rule,
    nrep = pa$nrep,
    quantile = json_number(pa$quantile),
    generator = pa$generator,
    seed = if (is.null(pa$seed)) NULL else json_number(pa$seed),
    suggested = if (several) as.list(pa$retained) else unname(pa$retained),
    suggestion = suggestion(pa),
    level = json_number(pa$level),
    heywood = pa$heywood,
    notes = I(result_notes(pa, 3, cli_argument)),
    table = rows)
  if (is.null(pa$rule)) fields$rule <- NULL
  jsonlite::toJSON(fields, auto_unbox = TRUE, pretty = TRUE, null = "null", na = "null",
                   json_verbatim = TRUE)
}
