# Writing the results: the scree plot and the table (CSV or JSON), each
# checked to be whole on disk before it takes its name.

# Every file is written to a temporary file in its target's folder and
# renamed to its name once it is whole and checked, so that a run that is
# stopped or fails leaves the whole file or none (a rename within a folder
# replaces the target at once).  A target that exists and is no regular file
# (a device, which the options refuse but a link may name) is written in
# place and never removed.  A link is followed: the file it names is
# replaced.

# `bytes` written as the `what` ("plot", "table") at `path`.
cli_write_bytes <- function(bytes, path, kind, what) {
  target <- path
  link <- Sys.readlink(path)
  if (!is.na(link) && nzchar(link)) target <- normalizePath(path, mustWork = FALSE)
  staged <- !(file.exists(target) && !identical(cli_file_type(target), "file"))
  file <- target
  if (staged) {
    file <- tempfile(".varnik-", tmpdir = dirname(target), fileext = paste0(".", kind))
    on.exit(unlink(file))
  }
  fail <- function(detail)
    cli_usage_error("cannot write the ", what, " to '", path, "': ", detail,
                    " (is the disk full, or the folder not writable?)",
                    if (staged) paste0("; nothing was written at '", path, "'"))
  ok <- tryCatch({
    con <- file(file, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) fail("the file cannot be written")
  if (!staged) return(invisible())
  size <- file.size(file)
  if (is.na(size) || size != length(bytes))
    fail(paste0(if (is.na(size)) 0 else size, " of its ", length(bytes), " bytes were written"))
  mode <- file.info(target)$mode
  if (!is.na(mode)) Sys.chmod(file, mode, use_umask = FALSE)
  if (!isTRUE(suppressWarnings(file.rename(file, target))))
    fail("the finished file cannot be given its name")
  invisible()
}

# The scree plot, drawn into a file of this session's temporary folder and
# checked there, since the devices report no error when a file cannot be
# finished (and the PNG device prints its own on standard error): it must be
# there, not empty, and end as a whole file of its kind does.  Then it is
# written as any file is.
cli_plot <- function(pa, path, kind) {
  file <- tempfile("scree-", fileext = paste0(".", kind))
  on.exit(unlink(file))
  opened <- tryCatch({
    switch(kind,
           png = grDevices::png(file, width = 1600, height = 1100, res = 200),
           pdf = grDevices::pdf(file, width = 8, height = 5.5),
           svg = grDevices::svg(file, width = 8, height = 5.5))
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!isTRUE(opened)) cli_fail("cannot draw the plot for '", path, "': ", opened)
  device <- grDevices::dev.cur()
  # Stopped while drawing, the device is closed all the same.
  open <- TRUE
  on.exit(if (open && device %in% grDevices::dev.list()) try(grDevices::dev.off(device),
                                                               silent = TRUE),
          add = TRUE, after = FALSE)
  drawn <- tryCatch({
    plot(pa)
    TRUE
  }, error = function(e) conditionMessage(e))
  closed <- tryCatch({
    grDevices::dev.off(device)
    TRUE
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  open <- FALSE
  if (!isTRUE(drawn)) cli_fail("cannot draw the plot for '", path, "': ", drawn)
  size <- if (file.exists(file)) file.size(file) else NA
  if (!isTRUE(closed) || is.na(size) || size == 0 || !cli_whole_file(file, kind))
    cli_fail("cannot draw the plot for '", path, "': the graphics device did not finish the ",
             toupper(kind), " file in the temporary folder '", dirname(file), "' (is that ",
             "disk full?)")
  cli_write_bytes(readBin(file, "raw", size), path, kind, "plot")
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

# The table as CSV or JSON.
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
  cli_write_bytes(bytes, s$output, s$output_kind, "table")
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
