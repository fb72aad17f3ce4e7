# varnik-pa --criteria: the retention criteria side by side in place of
# parallel analysis alone, printed, plotted and written as the analysis is.

# --criteria: "all", or criteria separated by commas.
cli_criteria <- function(text) {
  if (identical(trimws(text), "all")) return(names(.criteria))
  criteria <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  if (length(criteria) == 0 || !all(criteria %in% names(.criteria)))
    cli_usage_error("--criteria must be all, or some of ",
                    paste(names(.criteria), collapse = ","), " separated by commas, not '",
                    text, "'")
  if (anyDuplicated(criteria))
    cli_usage_error("--criteria names ", criteria[duplicated(criteria)][1], " twice")
  criteria
}

# The run of --criteria on the items read: the table, then the files.
cli_run_criteria <- function(data, s, csv) {
  args <- list(data, criteria = s$criteria, nrep = s$nrep, method = s$method,
               quantile = s$quantile, cores = s$cores, progress = FALSE,
               max_categories = s$max_categories)
  for (name in c("seed", "rule", "samples", "population"))
    if (!is.null(s[[name]])) args[[name]] <- s[[name]]
  if (!is.null(s$na)) args$na <- s$na$text
  run <- cli_analyse(retention_criteria, args)
  rc <- run$value
  counts <- as.data.frame(rc)
  if (s$quiet) {
    cat(paste0(counts$name, ": ", counts$retained), sep = "\n")
  } else {
    cli_input_report(s, csv)
    cli_print(utils::capture.output(print(summary(rc))))
  }
  for (w in run$warned) cli_say(paste0("warning: ", w))
  cli_write_files(s, plot = function() cli_plot(rc, s$plot, s$plot_kind), table = function() {
    text <- if (s$output_kind == "csv")
              utils::capture.output(utils::write.csv(counts, row.names = FALSE))
            else cli_criteria_json(rc, counts, s)
    cli_write_bytes(charToRaw(enc2utf8(paste0(text, "\n", collapse = ""))), s$output,
                    s$output_kind, "table")
  }, plot_name = "Plot")
  invisible(rc)
}

# The counts as JSON, with the settings that made them.
cli_criteria_json <- function(rc, counts, s) {
  fields <- list(file = s$file, items = I(colnames(rc$correlation)), respondents = rc$n,
                 criteria = I(rc$criteria), nrep = rc$nrep, quantile = json_number(rc$quantile),
                 population = rc$population, samples = rc$samples,
                 alpha = json_number(rc$alpha), seed = json_number(rc$seed),
                 retained = as.list(rc$retained),
                 uncertain = as.list(stats::setNames(counts$uncertain, counts$criterion)))
  jsonlite::toJSON(fields, auto_unbox = TRUE, pretty = TRUE, null = "null", na = "null",
                   json_verbatim = TRUE)
}
