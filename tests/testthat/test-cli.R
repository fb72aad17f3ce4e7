skip_on_cran()  # the program's files, signals and child processes
# The command-line program as a user runs it.  Each case is a small file of
# the kind spreadsheets and survey tools export, the arguments, the exit
# status and what the output must say.  The cases call the program's
# cli_main() in this process, its standard output and error taken together
# as a terminal shows them; those that need a process boundary (a locale set
# at the start, signals, standard input) run the installed program with
# Rscript, the package found through R_LIBS.
run_cli <- function(args, env = character(0)) {
  if (length(env) > 0) return(run_cli_process(args, env))
  lines <- character(0)
  con <- textConnection("lines", "w", local = TRUE)
  sink(con)
  sink(con, type = "message")
  status <- tryCatch(withCallingHandlers(varnik:::cli_main(args), warning = function(w) {
    # what Rscript would print at the end
    message("Warning message:\n", conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    message("Error: ", conditionMessage(e), "\nExecution halted")
    1L
  }, finally = {
    sink(type = "message")
    sink()
    close(con)
  })
  list(status = status, text = paste(lines, collapse = "\n"))
}

run_cli_process <- function(args, env = character(0), input = NULL) {
  script <- system.file("bin", "varnik-pa", package = "varnik")
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)), env)
  out <- suppressWarnings(system2(rscript, c(shQuote(script), shQuote(args)), stdout = TRUE,
                                  stderr = TRUE, env = env, stdin = if (is.null(input)) "" else input))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
       text = paste(out, collapse = "\n"))
}

dir <- tempfile("cli")
dir.create(dir)
path <- function(name) file.path(dir, name)
write_lines <- function(name, lines, bom = FALSE, eol = "\n") {
  con <- file(path(name), "wb")
  if (bom) writeBin(as.raw(c(0xef, 0xbb, 0xbf)), con)
  writeBin(charToRaw(enc2utf8(paste0(lines, eol, collapse = ""))), con)
  close(con)
  path(name)
}
as_lines <- function(d, sep = ",") {
  cells <- lapply(d, function(v) ifelse(is.na(v), "", as.character(v)))
  c(paste(names(d), collapse = sep), do.call(paste, c(cells, sep = sep)))
}

# Items with a clear structure, and an id column of text.
items <- survey[1:300, c(1:3, 6:8, 11:13)]
columns <- paste(names(items), collapse = ",")
with_id <- cbind(id = sprintf("r%03d", 1:300), items)
four <- survey[1:150, 1:4]
utils::write.csv(with_id, path("survey.csv"), row.names = FALSE, na = "")
write_lines("semicolon.csv", as_lines(four, ";"))
write_lines("tab.tsv", as_lines(four, "\t"))
write_lines("bom.csv", as_lines(four), bom = TRUE, eol = "\r\n")
decimal <- four
decimal$wellbeing2 <- ifelse(seq_len(150) == 3, "1,5", decimal$wellbeing2)
write_lines("decimal.csv", as_lines(decimal, ";"))
long <- as_lines(four)
long[5] <- paste0(long[5], ",3")
write_lines("long-row.csv", long)
short <- as_lines(four)
short[33] <- "3"
write_lines("short-row.csv", short)
utils::write.csv(four[1:15, ], path("row-names.csv"))
no_name <- as_lines(four)
no_name[1] <- "wellbeing1,wellbeing2,,wellbeing4"
write_lines("no-name.csv", no_name)
short_header <- as_lines(cbind(row = 1:150, four))
short_header[1] <- paste(names(four), collapse = ",")
write_lines("short-header.csv", short_header)
blank <- as_lines(four)
write_lines("blank.csv", c(blank[1:10], ",,,", "", blank[11:100], " , , , ", blank[101:151],
                            ",,,"))
scale <- c("Strongly disagree", "Disagree", "Neutral", "Agree", "Strongly agree")
text <- data.frame(id = sprintf("r%03d", 1:150), lapply(four, function(v) scale[v]))
utils::write.csv(data.frame(w1 = sprintf("a%02d", rep(1:12, 25)), w2 = rep(1:4, 75)),
                 path("text-many.csv"), row.names = FALSE)
write_lines("text.csv", as_lines(text))
singular <- as.data.frame(nearly_singular_items())
write_lines("singular.csv", as_lines(singular))
stray <- four
stray$wellbeing2 <- as.character(stray$wellbeing2)
stray$wellbeing2[c(5, 9, 12)] <- c("-", "'1", "-")
write_lines("stray.csv", as_lines(stray))
not_finite <- four
not_finite$wellbeing2 <- replace(as.character(four$wellbeing2), 6:7, c("Inf", "-Inf"))
not_finite$wellbeing3 <- replace(as.character(four$wellbeing3), 9, "NaN")
write_lines("not-finite.csv", as_lines(not_finite))
yes_no <- text
yes_no$wellbeing4 <- c("no", "yes")[(four$wellbeing4 > 3) + 1]
write_lines("text-two-scales.csv", as_lines(yes_no))
odd <- text
odd$wellbeing3[7] <- "Agreee"
write_lines("text-typo.csv", as_lines(odd))
quoted <- c("\"name\",\"wellbeing1\",\"wellbeing2\",\"wellbeing3\"",
            sprintf("\"Smith, J. %d\",%d,%d,%d", 1:150, four[[1]], four[[2]], four[[3]]))
write_lines("quoted.csv", quoted)
wide <- four
wide$wellbeing1 <- rep(1:25, length.out = 150)
write_lines("wide.csv", as_lines(wide))
writeBin(c(charToRaw("a,b\n1,2\n"), as.raw(c(0xe9, 0x2c, 0x31, 0x0a))), path("latin1.csv"))
write_lines("one-column.csv", as_lines(four, "|"))
accented <- four
names(accented) <- c("\u00e9tat1", "\u00e9tat2", "\u00e9tat3", "\u00e9tat4")
write_lines("accents.csv", as_lines(accented), bom = TRUE)

dir.create(path("folder.csv"))
dir.create(path("folder.png"))

png_magic <- as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))
starts_with <- function(file, bytes) {
  file.exists(file) && identical(readBin(file, "raw", length(bytes)), bytes)
}

test_that("varnik-pa reads what spreadsheets and survey tools export, or says why not", {
  skip_on_os("windows")
  ok <- "Suggested: [0-9]+ component"
  cases <- list(
    # name, arguments, exit status, pattern of the output, optional check of files;
    # env: variables to set, absent: a pattern the output must not have
    list("comma, plot, factors", c(path("survey.csv"), "--columns", columns, "--nrep", "20",
                                   "--method", "fa", "--plot", path("scree.png")), 0L,
         "9 ordinal items, 300 respondents: common factors.*20 simulated.*position observed +mean threshold +lower +upper retained.*Suggested: 3 factors",
         function() starts_with(path("scree.png"), png_magic)),
    list("--option=value, quantile, cores",
         c(path("survey.csv"), paste0("--columns=", paste(names(items)[1:4], collapse = ",")),
           "--nrep=10", "--quantile", "0.5", "--cores", if (parallel::detectCores() > 1) "2" else "1"),
         0L, "4 ordinal items, 300 respondents: principal components.*50% quantile"),
    list("--method efa", c(path("survey.csv"), "--drop", "id", "--nrep", "10", "--method", "efa"),
         0L, "9 ordinal items, 300 respondents.*Suggested: 3 factors"),
    list("--generator native", c(path("semicolon.csv"), "--nrep", "5", "--generator", "native"),
         0L, "Replicates from the native generator.*Suggested"),
    list("semicolons found", c(path("semicolon.csv"), "--nrep", "5"), 0L,
         "4 ordinal items, 150 respondents"),
    list("tabs found", c(path("tab.tsv"), "--nrep", "5"), 0L, "4 ordinal items, 150 respondents"),
    list("--sep forces a separator", c(path("semicolon.csv"), "--sep", ",", "--nrep", "5"), 1L,
         "1 column is left: wellbeing1;wellbeing2;.*columns split at ',', as --sep asks"),
    list("--sep tab", c(path("tab.tsv"), "--sep", "tab", "--nrep", "5"), 0L, ok),
    list("--sep refuses others", c(path("tab.tsv"), "--sep", "|"), 2L,
         "--sep must be , or ; or tab, not '\\|'"),
    list("one column: the separator is named", c(path("one-column.csv")), 1L,
         "1 column is left: wellbeing1\\|wellbeing2.*columns split at ',', the separator of the header line; --sep chooses another"),
    list("decimal comma refused", c(path("decimal.csv"), "--sep", ";"), 1L,
         "column 'wellbeing2' holds numbers with a decimal comma \\('1,5' on line 4\\)"),
    list("byte-order mark and CRLF in the C locale",
         c(path("bom.csv"), "--columns", "wellbeing1,wellbeing2,wellbeing3", "--nrep", "5"),
         0L, "3 ordinal items, 150 respondents", env = "LC_ALL=C"),
    list("UTF-8 names typed in the C locale",
         c(path("accents.csv"), "--columns", "\u00e9tat1,\u00e9tat2,\u00e9tat3", "--nrep", "5",
           "--output", path("accents.json")), 0L, "3 ordinal items, 150 respondents",
         function() any(grepl("\"items\": [\"\u00e9tat1\", \"\u00e9tat2\", \"\u00e9tat3\"]",
                              readLines(path("accents.json"), encoding = "UTF-8"), fixed = TRUE)),
         env = "LC_ALL=C"),
    list("a row too long", c(path("long-row.csv")), 1L,
         "line 5 of .*long-row.csv' has 5 fields but the header line has 4 names"),
    list("a row of one field", c(path("short-row.csv")), 1L,
         "line 33 of .*short-row.csv' has 1 field but the header line has 4 names"),
    list("R's row names refused", c(path("row-names.csv"), "--nrep", "5"), 1L,
         "first column of .*row-names.csv' has no name in the header line: it looks like row names.*write.csv\\(\\.\\.\\., row.names = FALSE\\).*--drop NAME"),
    list("a column without a name", c(path("no-name.csv"), "--nrep", "5"), 1L,
         "column 3 of .*no-name.csv' has no name in the header line"),
    list("a header one name short", c(path("short-header.csv")), 1L,
         "header line of .* has 4 names but the rows have 5 fields \\(from line 2\\): a column has no name"),
    list("blank rows dropped and counted", c(path("blank.csv"), "--nrep", "5"), 0L,
         "Dropped 4 blank rows.*4 ordinal items, 150 respondents"),
    list("text without levels: its answers shown", c(path("text.csv"), "--drop", "id"), 1L,
         paste0("columns of text answers need their order: wellbeing1, wellbeing2, wellbeing3, wellbeing4. ",
                "Give the answers in the order of the scale.*wellbeing1 has 5 answers, here as they come ",
                "in the file: --levels \"wellbeing1=", paste(unique(stats::na.omit(text$wellbeing1)), collapse = ","),
                "\" \\(put them in order\\)")),
    list("text without levels: many answers cut short", c(path("text-many.csv")), 1L,
         "w1 has 12 answers, here as they come in the file: --levels \"w1=a01,a02,a03,a04,a05,a06,a07,a08,...\""),
    list("numbers with stray text", c(path("stray.csv")), 1L,
         "column 'wellbeing2' holds numbers and also '-' \\(line 6\\), ''1' \\(line 10\\), which are not; a missing answer is an empty cell or NA"),
    list("text with --levels", c(path("text.csv"), "--drop", "id", "--nrep", "5",
                                 "--levels", paste(scale, collapse = ",")), 0L,
         "4 ordinal items, 150 respondents"),
    list("--levels for one column beside all",
         c(path("text-two-scales.csv"), "--drop", "id", "--nrep", "5",
           "--levels", paste(scale, collapse = ","), "--levels", "wellbeing4=no,yes"), 0L,
         "4 ordinal items, 150 respondents"),
    list("an answer not in the levels", c(path("text-typo.csv"), "--drop", "id",
                                          "--levels", paste(scale, collapse = ",")), 1L,
         "column 'wellbeing3' has answers that its --levels do not list: 'Agreee' \\(first on line 8\\)"),
    list("--levels for no column", c(path("text.csv"), "--levels", "nosuch=a,b"), 1L,
         "no column 'nosuch' \\(--levels\\)"),
    list("--levels with one answer", c(path("text.csv"), "--levels", "Agree"), 2L,
         "--levels must give at least two answers"),
    list("text id refused until dropped", c(path("survey.csv")), 1L,
         "free text or identifiers have: id \\(300 different\\)\\. Leave out the columns that are not items: --drop id"),
    list("--drop", c(path("survey.csv"), "--drop", "id", "--nrep", "5"), 0L,
         "9 ordinal items, 300 respondents"),
    list("--drop an unknown column", c(path("survey.csv"), "--drop", "id,date"), 1L,
         "no column 'date' \\(--drop\\) in .*; its columns are: id, wellbeing1"),
    list("--columns unknown", c(path("survey.csv"), "--columns", "wellbeing1,nosuch,other"), 1L,
         "no column 'nosuch', 'other' \\(--columns\\).*its columns are: id, wellbeing1"),
    list("quoted fields with separators", c(path("quoted.csv"), "--drop", "name", "--nrep", "5"),
         0L, "3 ordinal items, 150 respondents"),
    list("too many categories", c(path("wide.csv")), 1L,
         "more than --max-categories 20 categories: wellbeing1 \\(25\\).*raise --max-categories"),
    list("--max-categories", c(path("wide.csv"), "--max-categories", "30", "--nrep", "5"), 0L,
         ok),
    list("not UTF-8", c(path("latin1.csv")), 1L, "is not UTF-8 text \\(line 3\\)"),
    list("one item", c(path("survey.csv"), "--columns", "wellbeing1"), 1L,
         "at least two items are needed"),
    list("--plot PDF", c(path("semicolon.csv"), "--nrep", "5", "--plot", path("scree.pdf")), 0L,
         "Scree plot written to .*scree.pdf", function() starts_with(path("scree.pdf"), charToRaw("%PDF"))),
    list("--plot SVG", c(path("semicolon.csv"), "--nrep", "5", "--plot", path("scree.svg")),
         if (capabilities("cairo")) 0L else 2L,
         if (capabilities("cairo")) "Scree plot written" else "built without cairo",
         function() !capabilities("cairo") ||
           grepl("<svg", paste(readLines(path("scree.svg"), 3), collapse = ""))),
    list("--plot JPEG refused", c(path("semicolon.csv"), "--plot", path("scree.jpg")), 2L,
         "--plot writes .png, .pdf, .svg files \\(by the name's extension\\), not '.*scree.jpg'",
         function() !file.exists(path("scree.jpg"))),
    list("--plot in no folder", c(path("semicolon.csv"), "--plot", path("no/scree.png")), 2L,
         "folder that does not exist"),
    list("a warning in the program's words", c(path("singular.csv"), "--nrep", "10"), 0L,
         "varnik-pa: warning: the polychoric correlation matrix is nearly singular \\(smallest eigenvalue [0-9.e-]+\\): look for items",
         absent = "Warning message|over-extract|method = "),
    list("a warning for fa, --quiet", c(path("singular.csv"), "--nrep", "10", "--method", "fa", "--quiet"), 0L,
         "varnik-pa: warning: .*nearly singular.*so --method fa over-extracts; prefer --method efa or pc",
         absent = "position +observed|Warning message"),
    list("--output CSV", c(path("semicolon.csv"), "--nrep", "5", "--output", path("pa.csv")), 0L,
         "Table written to", function() {
           t <- utils::read.csv(path("pa.csv"))
           identical(names(t), c("position", "observed", "mean", "threshold", "lower", "upper",
                                 "retained", "uncertain", "suggested")) && nrow(t) == 4 &&
             is.logical(t$retained) && is.logical(t$uncertain) && all(t$lower <= t$threshold) &&
             all(t$suggested == sum(t$retained))
         }),
    list("--output JSON, --quiet", c(path("semicolon.csv"), "--nrep", "5", "--quiet",
                                     "--output", path("pa.json")), 0L,
         "^Suggested: [0-9]+ components?$", function() {
           j <- jsonlite::fromJSON(path("pa.json"))
           j$nrep == 5 && j$respondents == 150 && nrow(j$table) == 4 && j$generator == "R" &&
             is.numeric(j$seed) && is.null(j$replicate_seed) &&
             j$suggested == sum(j$table$retained) && j$quantile == 0.95 &&
             is.null(j$heywood) && j$level == 0.95 && is.logical(j$table$uncertain) &&
             all(j$table$upper >= j$table$threshold) &&
             any(grepl("^lower, upper: the 95% Monte Carlo interval", j$notes)) &&
             identical(j$items, names(four))
         }),
    list("--output in no folder", c(path("semicolon.csv"), "--output", path("no/pa.csv")), 2L,
         "--output names a file in a folder that does not exist"),
    list("--output to a folder", c(path("semicolon.csv"), "--output", path("folder.csv")), 2L,
         "--output cannot write '.*folder.csv': it is a folder$"),
    list("--plot to a folder", c(path("semicolon.csv"), "--plot", path("folder.png")), 2L,
         "--plot cannot write '.*folder.png': it is a folder$"),
    list("--output other refused", c(path("semicolon.csv"), "--output", path("pa.txt")), 2L,
         "--output writes .csv, .json files"),
    list("--nrep beyond any analysis", c(path("semicolon.csv"), "--nrep", "1e12"), 2L,
         "--nrep must be a whole number from 1 to 2147483647, not '1e12'"),
    list("--nrep beyond this analysis", c(path("semicolon.csv"), "--nrep", "1000000000"), 2L,
         "--nrep must be a whole number from 1 to 536870911 for 4 items"),
    list("--nrep not a number", c(path("semicolon.csv"), "--nrep", "ten"), 2L,
         "--nrep must be a whole number from 1 to 2147483647, not 'ten'"),
    list("--cores 0", c(path("semicolon.csv"), "--cores", "0"), 2L,
         "--cores must be a whole number from 1 to [0-9]+, not '0'"),
    list("--max-categories 1", c(path("semicolon.csv"), "--max-categories", "1"), 2L,
         "--max-categories must be a whole number from 2 to 2147483647"),
    list("--seed not a number", c(path("semicolon.csv"), "--seed", "x"), 2L,
         "--seed must be a whole number from -2147483647 to 2147483647"),
    list("--generator unknown", c(path("semicolon.csv"), "--generator", "mt"), 2L,
         "--generator must be R or native, not 'mt'"),
    list("--method unknown", c(path("semicolon.csv"), "--method", "ml"), 2L,
         "--method must be pc or fa or efa, not 'ml'"),
    list("--method one unknown of two", c(path("semicolon.csv"), "--method", "pc,ml"), 2L,
         "--method must be pc or fa or efa, not 'ml'"),
    list("--method twice the same", c(path("semicolon.csv"), "--method", "efa,efa"), 2L,
         "--method names efa twice"),
    list("--rule unknown", c(path("semicolon.csv"), "--rule", "median"), 2L,
         "--rule must be quantile or mean or crawford, not 'median'"),
    list("--rule mean", c(path("semicolon.csv"), "--nrep", "5", "--rule", "mean"), 0L,
         "5 simulated data sets, threshold at their mean.*Suggested: [0-9]+ component"),
    list("--quantile out of range", c(path("semicolon.csv"), "--quantile", "2"), 2L,
         "--quantile must be a number in \\(0, 1\\]"),
    list("--nrep Inf", c(path("semicolon.csv"), "--nrep", "Inf"), 2L,
         "--nrep must be a whole number from 1 to 2147483647, not 'Inf'$"),
    list("--cores -Inf", c(path("semicolon.csv"), "--cores", "-Inf"), 2L,
         "--cores must be a whole number from 1 to [0-9]+, not '-Inf'$"),
    list("--max-categories NaN", c(path("semicolon.csv"), "--max-categories", "NaN"), 2L,
         "--max-categories must be a whole number from 2 to 2147483647, not 'NaN'$"),
    list("--seed Infinity", c(path("semicolon.csv"), "--seed", "Infinity"), 2L,
         "--seed must be a whole number from -2147483647 to 2147483647, not 'Infinity'$"),
    list("--quantile Inf", c(path("semicolon.csv"), "--quantile", "Inf"), 2L,
         "--quantile must be a number in \\(0, 1\\], such as 0.95, not 'Inf'$"),
    list("--quantile NaN", c(path("semicolon.csv"), "--quantile", "NaN"), 2L,
         "--quantile must be a number in \\(0, 1\\], such as 0.95, not 'NaN'$"),
    list("a NaN answer", c(path("not-finite.csv"), "--drop", "wellbeing2"), 1L,
         "column 'wellbeing3' holds numbers and also 'NaN' \\(line 10\\), which are not"),
    list("infinite answers", c(path("not-finite.csv"), "--drop", "wellbeing3"), 1L,
         "items with infinite values: wellbeing2. Set them to NA if they are missing$"),
    list("option without its value", c(path("semicolon.csv"), "--nrep"), 2L,
         "option --nrep needs a value"),
    list("option followed by an option", c(path("semicolon.csv"), "--plot", "--nrep", "5"), 2L,
         "option --plot needs a value"),
    list("--seed negative", c(path("semicolon.csv"), "--nrep", "5", "--seed", "-5"), 0L, ok),
    list("option twice", c(path("semicolon.csv"), "--nrep", "5", "--nrep", "6"), 2L,
         "option --nrep is given twice"),
    list("unknown option", c(path("semicolon.csv"), "--verbose"), 2L, "unknown option --verbose"),
    list("no file", character(0), 2L, "no data file given"),
    list("two files", c(path("semicolon.csv"), path("tab.tsv")), 2L, "give one data file, not several"),
    list("absent file", c(path("absent.csv")), 1L, "cannot read .*absent.csv.*no such file"),
    list("a folder", c(dir), 1L, "it is a folder"),
    list("--help", "--help", 0L,
         "Usage: varnik-pa FILE \\[options\\].*--na a,b.*--skip N.*--levels COLUMN=a,b,c.*--levels-file.*Exit status: 0 on success; 1 on a data error.*2 on a usage error.*a --plot or --output file that\ncannot be written")
  )
  for (case in cases) {
    name <- case[[1]]
    res <- run_cli(case[[2]], env = if (is.null(case$env)) character(0) else case$env)
    expect_identical(res$status, case[[3]], info = paste(name, res$text, sep = "\n"))
    expect_match(res$text, case[[4]], info = name)
    if (res$status != 0L) expect_match(res$text, "^varnik-pa: ", info = name)
    if (length(case) >= 5 && is.function(case[[5]])) expect_true(case[[5]](), info = name)
    if (!is.null(case$absent)) expect_no_match(res$text, case$absent, info = name)
  }
})

# The table of a --output JSON file, and its seed, as numbers (JSON has no
# integers apart).
json_table <- function(file) {
  j <- jsonlite::fromJSON(file)
  list(seed = as.numeric(j$seed),
       table = data.frame(observed = as.numeric(j$table$observed),
                          mean = as.numeric(j$table$mean),
                          threshold = as.numeric(j$table$threshold)))
}

test_that("varnik-pa --seed is parallel_analysis()'s seed, and the seed a run prints repeats it", {
  skip_on_os("windows")
  first <- run_cli(c(path("semicolon.csv"), "--nrep", "7", "--output", path("first.json")))
  expect_identical(first$status, 0L, info = first$text)
  seed <- json_table(path("first.json"))$seed
  expect_true(is.finite(seed) && seed == round(seed))
  expect_match(first$text, sprintf("L'Ecuyer-CMRG streams of seed %d \\(--seed %d repeats them\\)",
                                   seed, seed))
  again <- run_cli(c(path("semicolon.csv"), "--nrep", "7", "--seed", format(seed),
                     "--output", path("again.json")))
  expect_identical(again$status, 0L, info = again$text)
  expect_identical(json_table(path("again.json")), json_table(path("first.json")))
  # The same replicates in R from seed =, whatever R's own generator holds.
  set.seed(99)
  pa <- parallel_analysis(four, nrep = 7, seed = seed, progress = FALSE)
  expect_identical(json_table(path("first.json"))$table,
                   data.frame(observed = pa$observed, mean = pa$mean, threshold = pa$threshold))
  # --seed N is seed = N: the run says so and the JSON file holds N.
  given <- run_cli(c(path("semicolon.csv"), "--nrep", "7", "--seed", "42",
                     "--output", path("given.json")))
  expect_match(given$text, "streams of seed 42 \\(--seed 42 repeats them\\)")
  expect_identical(json_table(path("given.json"))$seed, 42)
  expect_identical(json_table(path("given.json"))$table$threshold,
                   parallel_analysis(four, nrep = 7, seed = 42, progress = FALSE)$threshold)
})

test_that("varnik-pa --seed repeats the native generator's replicates too", {
  skip_on_os("windows")
  runs <- lapply(c("native-a.json", "native-b.json"), function(file) {
    run <- run_cli(c(path("semicolon.csv"), "--nrep", "7", "--generator", "native",
                     "--seed", "5", "--output", path(file)))
    expect_identical(run$status, 0L, info = run$text)
    json_table(path(file))
  })
  expect_identical(runs[[1]], runs[[2]])
  expect_identical(runs[[1]]$table$threshold,
                   parallel_analysis(four, nrep = 7, generator = "native", seed = 5,
                                     progress = FALSE)$threshold)
})

# Answers coded 99 and -9 for "missing", as survey tools export them, and
# the same file with those cells empty.
coded <- four
coded$wellbeing1[c(3, 8, 40)] <- 99
coded$wellbeing2[5] <- -9
blanked <- four
blanked$wellbeing1[c(3, 8, 40)] <- NA
blanked$wellbeing2[5] <- NA
write_lines("missing-codes.csv", as_lines(coded))
write_lines("blanked.csv", as_lines(blanked))
# The same as text answers, missing ones given as "Refused" and 99.
refused <- data.frame(lapply(four, function(v) scale[v]))
refused$wellbeing1[c(3, 8, 40)] <- "Refused"
refused$wellbeing2[5] <- "99"
write_lines("text-refused.csv", as_lines(refused))
# Answer labels with commas, equals signs and quotes, in the order of the
# scale, and a file of them.
labels <- c("1 = never", "2 = rarely, if ever", "3 = sometimes", "4 = \"often\"", "5 = always")
labelled_text <- data.frame(lapply(four, function(v) labels[v]))
write_lines("labels.csv", c(paste(names(four), collapse = ","),
                            do.call(paste, c(lapply(labelled_text, function(v)
                              paste0("\"", gsub("\"", "\"\"", v), "\"")), sep = ","))))
write_lines("labels.txt", c(labels[1:2], "", labels[3:5]))
quoted_levels <- paste0("\"", gsub("\"", "\"\"", labels), "\"", collapse = ",")
# A title and a note above the header; a ragged row on line 12 of the file.
titled <- c("Wellbeing survey, wave 2", "exported 2024-05-01", as_lines(four))
write_lines("titled.csv", titled)
titled[12] <- paste0(titled[12], ",1")
write_lines("titled-ragged.csv", titled)

test_that("varnik-pa reads missing-value codes, labels with commas and a title above the header", {
  skip_on_os("windows")
  same_as <- function(reference) function(file) {
    identical(json_table(file)$table, json_table(path(reference))$table)
  }
  expect_identical(run_cli(c(path("blanked.csv"), "--nrep", "6", "--seed", "3",
                             "--output", path("blanked.json")))$status, 0L)
  expect_identical(run_cli(c(path("semicolon.csv"), "--nrep", "6", "--seed", "3",
                             "--output", path("numbers.json")))$status, 0L)
  cases <- list(
    # name, arguments, exit status, pattern, the JSON file it writes and the
    # run whose table it must have
    list("--na codes are missing answers", c(path("missing-codes.csv"), "--na", "99,-9"), 0L,
         "Categories: 5 for each of the 4 items", "blanked.json"),
    list("--na=", c(path("missing-codes.csv"), "--na=-9,99"), 0L,
         "Categories: 5 for each of the 4 items", "blanked.json"),
    list("without --na a code is a category, and the count shows it",
         c(path("missing-codes.csv")), 0L,
         "Categories: wellbeing1 6, wellbeing2 6, wellbeing3 5, wellbeing4 5.*varnik-pa: warning: .*declare them with --na -9,99"),
    list("--na text and numbers in text columns",
         c(path("text-refused.csv"), "--levels", paste(scale, collapse = ","), "--na", "Refused,99"),
         0L, "Categories: 5 for each of the 4 items", "blanked.json"),
    list("an answer --na does not name", c(path("text-refused.csv"), "--levels",
                                           paste(scale, collapse = ","), "--na", "Refused"), 1L,
         "column 'wellbeing2' has answers that its --levels do not list: '99'.*--na"),
    list("--na without answers", c(path("missing-codes.csv"), "--na", ","), 2L,
         "--na must give one or more answers"),
    list("quoted --levels with commas and equals signs",
         c(path("labels.csv"), "--levels", quoted_levels), 0L,
         "4 ordinal items, 150 respondents", "numbers.json"),
    list("quoted --levels for one column",
         c(path("labels.csv"), "--levels", quoted_levels,
           "--levels", paste0("wellbeing4=", quoted_levels)), 0L,
         "4 ordinal items", "numbers.json"),
    list("--levels-file", c(path("labels.csv"), "--levels-file", path("labels.txt")), 0L,
         "4 ordinal items, 150 respondents", "numbers.json"),
    list("--levels-file for one column beside --levels",
         c(path("labels.csv"), "--levels", quoted_levels,
           "--levels-file", paste0("wellbeing1=", path("labels.txt"))), 0L,
         "4 ordinal items", "numbers.json"),
    list("an equals sign unquoted reads as a column name",
         c(path("labels.csv"), "--levels", "1 = never,2 = rarely"), 1L,
         "no column '1' \\(--levels\\)"),
    list("a quote inside an unquoted answer", c(path("labels.csv"), "--levels", "a,4 = \"often\""),
         2L, "--levels: a quote in the middle of the answer '4 = '"),
    list("--levels with a quote not closed", c(path("labels.csv"), "--levels", "\"a,b"), 2L,
         "--levels: a quote \\(\"\\) is not closed"),
    list("--levels-file absent", c(path("labels.csv"), "--levels-file", path("none.txt")), 2L,
         "--levels-file: cannot read '.*none.txt': no such file"),
    list("--levels-file a folder", c(path("labels.csv"), "--levels-file", dir), 2L,
         "--levels-file: cannot read '.*': it is a folder, not a file of answers"),
    list("the same levels twice", c(path("labels.csv"), "--levels", quoted_levels,
                                    "--levels-file", path("labels.txt")), 2L,
         "levels of every text column are given twice"),
    list("--skip", c(path("titled.csv"), "--skip", "2"), 0L,
         "4 ordinal items, 150 respondents", "numbers.json"),
    list("a title without --skip", c(path("titled.csv")), 1L,
         "line 2 of .*titled.csv' has 1 field but the header line has 2 names.*title line above the header is skipped with --skip"),
    list("--skip keeps the file's line numbers", c(path("titled-ragged.csv"), "--skip", "2"), 1L,
         "line 12 of .*titled-ragged.csv' has 5 fields but the header line has 4 names"),
    list("--skip past the end", c(path("titled.csv"), "--skip", "500"), 1L,
         "has 153 lines, and --skip 500 leaves no header line"),
    list("--skip negative", c(path("titled.csv"), "--skip", "-1"), 2L,
         "--skip must be a whole number from 0")
  )
  for (case in cases) {
    name <- case[[1]]
    json <- path(paste0("case-", gsub("[^a-z]", "", name), ".json"))
    res <- run_cli(c(case[[2]], "--nrep", "6", "--seed", "3", "--output", json))
    expect_identical(res$status, case[[3]], info = paste(name, res$text, sep = "\n"))
    expect_match(res$text, case[[4]], info = name)
    if (length(case) >= 5) expect_true(same_as(case[[5]])(json), info = name)
  }
})

# A labelled column as haven makes it (values with labels, 9 declared
# missing in the file), beside one with labels only.
sav_items <- function() {
  d <- as.data.frame(coded[, 3:4])
  d$wellbeing1 <- haven::labelled_spss(ifelse(coded$wellbeing1 == 99, 9, coded$wellbeing1),
                                       labels = c(never = 1, always = 5, refused = 9),
                                       na_values = 9)
  d$wellbeing2 <- haven::labelled(ifelse(coded$wellbeing2 == -9, NA, coded$wellbeing2),
                                  labels = c(never = 1, always = 5))
  d[c("wellbeing1", "wellbeing2", "wellbeing3", "wellbeing4")]
}

test_that("varnik-pa reads SPSS and Stata files through haven, or says how to get it", {
  skip_on_os("windows")
  skip_if_not_installed("haven")
  haven::write_sav(sav_items(), path("survey.sav"))
  haven::write_dta(sav_items(), path("survey.dta"))
  # Stata files declare no missing values of this kind: --na says 9 is one.
  for (file in c("survey.sav", "survey.dta")) {
    res <- run_cli(c(path(file), "--nrep", "6", "--seed", "3", "--output", path("sav.json"),
                     if (file == "survey.dta") c("--na", "9")))
    expect_identical(res$status, 0L, info = res$text)
    expect_match(res$text, "Categories: 5 for each of the 4 items", info = file)
    expect_no_match(res$text, "warning", info = file)
    expect_identical(json_table(path("sav.json"))$table, json_table(path("blanked.json"))$table,
                     info = file)
  }
  # Without --na, the Stata file's 9 is an answer, and the warning says so.
  res <- run_cli(c(path("survey.dta"), "--nrep", "6"))
  expect_match(res$text, "Categories: wellbeing1 6, wellbeing2 5.*varnik-pa: warning: .*wellbeing1 \\(9\\).*--na 9")
  res <- run_cli(c(path("survey.sav"), "--skip", "1"))
  expect_identical(res$status, 2L)
  expect_match(res$text, "--skip is for CSV files, not the SPSS file")
  writeLines("not SPSS", path("broken.sav"))
  res <- run_cli(path("broken.sav"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "^varnik-pa: cannot read '.*broken.sav' as an SPSS file")
  # Without haven in any library R searches: the way to get it.
  empty <- path("no-library")
  dir.create(empty, showWarnings = FALSE)
  own <- dirname(system.file(package = "varnik"))
  script <- system.file("bin", "varnik-pa", package = "varnik")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c(shQuote(script), shQuote(path("survey.sav"))),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("R_LIBS=", own), paste0("R_LIBS_SITE=", empty),
                                          paste0("R_LIBS_USER=", empty))))
  if (!requireNamespace("haven", lib.loc = c(own, .Library), quietly = TRUE)) {
    expect_identical(attr(out, "status"), 1L)
    expect_match(paste(out, collapse = "\n"),
                 "reading SPSS files \\(.sav\\) needs the R package haven, which is not installed: install it with install.packages\\(\"haven\"\\)")
  }
})

# Names and answers with terminal control sequences; a header of 10^5
# names whose first row is ragged, so that a message about the row would
# show that the rows were read.
write_lines("escapes.csv", c("a\033[31m,b,c", "1,2,\033]0;title\007", "2,1,3", "1,1,1"))
write_lines("wide-header.csv", c(paste0("q", seq_len(1e5), collapse = ","), "1,2", "1,2"))
file.symlink(path("nowhere/scree.png"), path("dangling.png"))
file.symlink(path("loop-b.csv"), path("loop-a.csv"))
file.symlink(path("loop-a.csv"), path("loop-b.csv"))
if (file.exists("/dev/full")) file.symlink("/dev/full", path("full.png"))

test_that("varnik-pa refuses what it cannot write before the analysis, and escapes what it echoes", {
  skip_on_os("windows")
  before <- "^varnik-pa: [^\n]*$"  # one line, nothing of the analysis
  cases <- list(
    list("a dangling link", c("--plot", path("dangling.png")), 2L,
         "--plot cannot write '.*dangling.png': it is a link to '.*nowhere/scree.png', which does not exist"),
    list("a loop of links", c("--output", path("loop-a.csv")), 2L,
         "--output cannot write '.*loop-a.csv': it is a link in a loop of links"),
    list("/proc", c("--output", "/proc/self/pa.csv"), 2L,
         "--output cannot write '/proc/self/pa.csv': it is in /proc, which holds the system's own files"),
    list("/sys", c("--plot", "/sys/kernel/scree.png"), 2L,
         "--plot cannot write '/sys/kernel/scree.png': it is in /sys"),
    list("a device", c("--plot", path("full.png")), 2L,
         "--plot cannot write '.*full.png': it is a device, not a regular file"),
    list("an argument that is not UTF-8", c("--columns", "wellbeing1,\xff\xfe"), 2L,
         "argument 3 is not valid UTF-8 text: 'wellbeing1,\\\\xff\\\\xfe'")
  )
  for (case in cases) {
    name <- case[[1]]
    if (name == "a device" && !file.exists(path("full.png"))) next
    if (name %in% c("/proc", "/sys") && !dir.exists(paste0("/", sub(".*/", "", name)))) next
    res <- run_cli(c(path("semicolon.csv"), case[[2]]))
    expect_identical(res$status, case[[3]], info = paste(name, res$text, sep = "\n"))
    expect_match(res$text, case[[4]], info = name)
    expect_match(res$text, before, info = name)
    expect_no_match(res$text, "Error in|Calls:", info = name)
  }
  # Control characters from the file are shown escaped, never sent raw.
  res <- run_cli(c(path("escapes.csv"), "--columns", "a,b,x"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "its columns are: a\\x1b[31m, b, c", fixed = TRUE)
  res <- run_cli(c(path("escapes.csv"), "--nrep", "5"))
  expect_match(res$text, "'\\x1b]0;title\\x07'", fixed = TRUE)
  expect_false(any(grepl("[\001-\010\016-\037]", res$text, useBytes = TRUE)))
  # A header too wide for any analysis is refused before its rows are read.
  res <- run_cli(path("wide-header.csv"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "header line of '.*wide-header.csv' has 100000 columns: an analysis takes at most 46340 items")
  expect_match(run_cli(c(path("wide-header.csv"), "--columns", "q1,q2", "--nrep", "5"))$text,
               "line 2 of .* has 2 fields but the header line has 100000 names")
})

test_that("varnik-pa writes a plot name with % as it is", {
  skip_on_os("windows")
  # Devices read "%d" in a file name as the page number.
  for (name in c("pages%d.png", "100%.pdf")) {
    res <- run_cli(c(path("semicolon.csv"), "--nrep", "5", "--plot", path(name)))
    expect_identical(res$status, 0L, info = res$text)
    expect_match(res$text, paste0("Scree plot written to .*", name), fixed = FALSE)
    expect_gt(file.size(path(name)), 0)
  }
  expect_false(file.exists(path("pages1.png")))
  expect_true(starts_with(path("pages%d.png"), png_magic))
})

# Runs varnik-pa in a mount namespace of its own where `mount` is a full
# file system of 4 kB (a tmpfs): NULL where such namespaces cannot be made.
run_cli_full_disk <- function(args) {
  mount <- path("full-disk")
  dir.create(mount, showWarnings = FALSE)
  probe <- sprintf("mount -t tmpfs -o size=4k tmpfs %s && umount %s", shQuote(mount), shQuote(mount))
  ways <- list(c("--mount"), c("--user", "--map-root-user", "--mount"))
  way <- NULL
  for (w in ways) {
    ok <- suppressWarnings(system2("unshare", c(w, "sh", "-c", shQuote(probe)), stdout = FALSE,
                                   stderr = FALSE))
    if (identical(ok, 0L)) {
      way <- w
      break
    }
  }
  if (is.null(way)) return(NULL)
  script <- system.file("bin", "varnik-pa", package = "varnik")
  command <- paste(
    sprintf("mount -t tmpfs -o size=4k tmpfs %s &&", shQuote(mount)),
    sprintf("head -c 4096 /dev/zero > %s/filler 2>/dev/null;", shQuote(mount)),
    sprintf("R_LIBS=%s exec %s %s %s 2>&1", shQuote(paste(.libPaths(), collapse = ":")),
            shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
            paste(shQuote(args), collapse = " ")))
  out <- suppressWarnings(system2("timeout", c("120", "unshare", way, "sh", "-c", shQuote(command)),
                                  stdout = TRUE, stderr = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
       text = paste(out, collapse = "\n"), mount = mount)
}

test_that("varnik-pa fails, after the table, when the disk is full", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if(Sys.which("unshare") == "", "no unshare")
  for (kind in c("png", "pdf", if (capabilities("cairo")) "svg")) {
    mount <- path("full-disk")
    res <- run_cli_full_disk(c(path("semicolon.csv"), "--nrep", "5",
                               "--plot", file.path(mount, paste0("scree.", kind)),
                               "--output", file.path(mount, "pa.json")))
    if (is.null(res)) skip("no mount namespace for a small tmpfs")
    expect_identical(res$status, 2L, info = res$text)
    expect_match(res$text, "Suggested: [0-9]+ component", info = kind)
    expect_match(res$text, paste0("varnik-pa: cannot write the plot to '.*scree.", kind,
                                  "': .*(cannot be written|bytes were written) \\(is the disk full"),
                 info = kind)
    expect_match(res$text, "varnik-pa: cannot write the table to '.*pa.json': ", info = kind)
    expect_no_match(res$text, "Scree plot written|Table written", info = kind)
    expect_match(res$text, "nothing was written at", info = kind)
    expect_no_match(res$text, "Write Error|locale|Error in", info = kind)
  }
})

# varnik-pa started in the background by bash, its process id and exit
# status written to files in `dir`; `prefix` runs before it (timeout).
start_cli <- function(args, dir, prefix = character(0)) {
  script <- system.file("bin", "varnik-pa", package = "varnik")
  command <- sprintf("%s %s %s %s > %s 2>&1 & echo $! > %s; wait $!; echo $? > %s",
                     paste(prefix, collapse = " "), shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(script), paste(shQuote(args), collapse = " "),
                     shQuote(file.path(dir, "out")), shQuote(file.path(dir, "pid")),
                     shQuote(file.path(dir, "status")))
  system2("bash", c("-c", shQuote(command)), wait = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
}

# The processes below `pid`, and whether a process is still running (a
# zombie has ended), as the package ps sees them.
descendants <- function(pid) {
  tryCatch(vapply(ps::ps_children(ps::ps_handle(as.integer(pid)), recursive = TRUE), ps::ps_pid,
                  0L), error = function(e) integer(0))
}
running <- function(pid) {
  isTRUE(tryCatch(ps::ps_status(ps::ps_handle(as.integer(pid))) != "zombie",
                  error = function(e) FALSE))
}
wait_for <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  while (!condition() && Sys.time() < deadline) Sys.sleep(0.02)
  condition()
}

test_that("varnik-pa ends its workers on SIGTERM, SIGHUP, SIGINT and timeout, with 128 + the signal", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("ps")
  # An analysis that runs for many seconds on 4 workers.
  set.seed(5)
  f <- rnorm(2000)
  big <- as.data.frame(sapply(1:30, function(j) findInterval(0.6 * f + 0.8 * rnorm(2000),
                                                             c(-1, -0.3, 0.3, 1))))
  utils::write.csv(big, path("long.csv"), row.names = FALSE)
  cores <- as.character(min(4L, parallel::detectCores()))
  args <- c(path("long.csv"), "--nrep", "200000", "--cores", cores)
  cases <- list(list("SIGTERM", tools::SIGTERM, 143L), list("SIGHUP", tools::SIGHUP, 129L),
                list("SIGINT", tools::SIGINT, 130L), list("timeout", NA, 143L))
  latency <- c()
  for (case in cases) {
    name <- case[[1]]
    run <- tempfile("signal", dir)
    dir.create(run)
    # timeout(1) sends its command the SIGTERM it is sent, as when its time
    # is up; a time of its own would run out before R starts on a busy host.
    timeout <- name == "timeout"
    start_cli(args, run, if (timeout) c("timeout", "--preserve-status", "300"))
    expect_true(wait_for(function() file.exists(file.path(run, "pid")), 30), info = name)
    outer <- as.integer(readLines(file.path(run, "pid")))
    pid <- if (timeout) {
      wait_for(function() length(descendants(outer)) > 0, 30)
      descendants(outer)[1]
    } else outer
    # Working: the threads of its native analysis started (R alone runs
    # one), or its child processes.
    threads <- function() tryCatch(ps::ps_num_threads(ps::ps_handle(pid)), error = function(e) 0L)
    expect_true(wait_for(function() length(descendants(pid)) >= 1 || threads() >= 2, 60),
                info = name)
    workers <- descendants(pid)
    expect_true(running(pid), info = name)
    sent <- Sys.time()
    tools::pskill(if (timeout) outer else pid, if (timeout) tools::SIGTERM else case[[2]])
    finished <- wait_for(function() file.exists(file.path(run, "status")), 60)
    latency[name] <- as.numeric(Sys.time() - sent, units = "secs")
    expect_true(finished, info = name)
    if (!finished) tools::pskill(c(pid, workers), tools::SIGKILL)
    out <- paste(readLines(file.path(run, "out")), collapse = "\n")
    expect_identical(as.integer(readLines(file.path(run, "status"))), case[[3]],
                     info = paste(name, out, sep = "\n"))
    expect_match(out, paste0("varnik-pa: stopped by ", if (timeout) "SIGTERM" else name, "$"),
                 info = name)
    expect_no_match(out, "Suggested|Execution halted", info = name)
    still <- workers[vapply(workers, function(w) wait_for(function() !running(w), 10) == FALSE,
                            NA)]
    expect_length(still, 0)
    if (length(still) > 0) tools::pskill(still, tools::SIGKILL)
  }
  message("signal to exit, seconds: ", paste(names(latency), format(latency, digits = 2),
                                             collapse = ", "))
})

test_that("varnik-pa --method pc,efa and --rule give what parallel_analysis() gives", {
  skip_on_os("windows")
  res <- run_cli(c(path("survey.csv"), "--drop", "id", "--nrep", "12", "--seed", "8",
                   "--method", "pc,efa", "--rule", "crawford", "--output", path("several.json")))
  expect_identical(res$status, 0L, info = res$text)
  expect_match(res$text, "pc:\n position.*efa:\n position.*Suggested: [0-9]+ components? \\(pc\\), [0-9]+ factors? \\(efa\\)")
  pa <- parallel_analysis(items, nrep = 12, seed = 8, method = c("pc", "efa"), rule = "crawford",
                          progress = FALSE)
  j <- jsonlite::fromJSON(path("several.json"))
  expect_identical(j$method, c("pc", "efa"))
  expect_identical(j$rule, "crawford")
  expect_identical(j$suggested, list(pc = pa$retained[["pc"]], efa = pa$retained[["efa"]]))
  threshold <- function(m) as.numeric(j$table$threshold[j$table$method == m])
  expect_identical(threshold("pc"), unname(pa$threshold[, "pc"]))
  expect_identical(threshold("efa"), unname(pa$threshold[, "efa"]))
  # The CSV table: a method column first, and each method's own count.
  res <- run_cli(c(path("survey.csv"), "--drop", "id", "--nrep", "12", "--seed", "8",
                   "--method", "pc,efa", "--rule", "crawford", "--output", path("several.csv"),
                   "--quiet"))
  expect_identical(res$text, suggestion(pa))
  t <- utils::read.csv(path("several.csv"))
  expect_identical(names(t), c("method", "position", "observed", "mean", "threshold",
                               "lower", "upper", "retained", "uncertain", "suggested",
                               "heywood"))
  expect_identical(t$suggested, unname(pa$retained[t$method]))
})

test_that("varnik-pa reads a FIFO, a pipe, a process substitution and standard input to the end", {
  skip_on_os("windows")
  skip_if(Sys.which("bash") == "" || Sys.which("mkfifo") == "", "no bash or mkfifo")
  expected <- run_cli(c(path("survey.csv"), "--drop", "id", "--nrep", "5", "--seed", "2",
                        "--quiet"))
  expect_identical(expected$status, 0L, info = expected$text)
  # A FIFO whose writer comes a moment later, read in this process.
  fifo <- path("items.fifo")
  system2("mkfifo", shQuote(fifo))
  system2("bash", c("-c", shQuote(sprintf("sleep 0.3; cat %s > %s", shQuote(path("survey.csv")),
                                          shQuote(fifo)))), wait = FALSE)
  res <- run_cli(c(fifo, "--drop", "id", "--nrep", "5", "--seed", "2", "--quiet"))
  expect_identical(res, expected)
  # Standard input and a process substitution, which need the program's own
  # process.
  script <- system.file("bin", "varnik-pa", package = "varnik")
  program <- paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  options <- "--drop id --nrep 5 --seed 2 --quiet"
  for (command in c(sprintf("cat %s | %s - %s", shQuote(path("survey.csv")), program, options),
                    sprintf("%s <(cat %s) %s", program, shQuote(path("survey.csv")), options))) {
    out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                                    stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(),
                                                                                 collapse = ":"))))
    expect_null(attr(out, "status"), info = command)
    expect_identical(paste(out, collapse = "\n"), expected$text, info = command)
  }
  res <- run_cli_process(c("-", "--drop", "id", "--nrep", "5", "--seed", "2", "--quiet"),
                         input = path("survey.csv"))
  expect_identical(res, expected)
})

test_that("an interrupted plot or table leaves the file that was there, or none", {
  pa <- parallel_analysis(four, nrep = 5, seed = 1, progress = FALSE)
  # A plot that is stopped half drawn, as a signal would stop it.
  half <- pa
  class(half) <- c("half_drawn", class(pa))
  registerS3method("plot", "half_drawn", function(x, ...) {
    graphics::plot(1:10)
    signalCondition(structure(class = c("interrupt", "condition"),
                              list(message = "", call = NULL)))
    stop("not reached")
  })
  out <- path("atomic")
  dir.create(out)
  for (kind in c("png", "pdf")) {
    target <- file.path(out, paste0("scree.", kind))
    stopped <- tryCatch(varnik:::cli_plot(half, target, kind), interrupt = function(e) TRUE)
    expect_true(stopped)
    expect_false(file.exists(target))
    expect_null(grDevices::dev.list())  # the device closed
    writeLines("the earlier plot", target)
    tryCatch(varnik:::cli_plot(half, target, kind), interrupt = function(e) NULL)
    expect_identical(readLines(target), "the earlier plot")
    varnik:::cli_plot(pa, target, kind)
    expect_true(varnik:::cli_whole_file(target, kind))
  }
  expect_setequal(list.files(out, all.files = TRUE, no.. = TRUE), c("scree.png", "scree.pdf"))
})

test_that("a write that fails says so in the program's words, and leaves a device alone", {
  skip_on_os("windows")
  skip_if(!file.exists("/dev/full"), "no /dev/full")
  # /dev/full through a link (which the options refuse, but a link may be
  # made after they are checked): every write to it fails as on a full disk.
  full <- path("full-device")
  file.symlink("/dev/full", full)
  pa <- parallel_analysis(four, nrep = 5, seed = 1, progress = FALSE)
  for (kind in c("png", "pdf", if (capabilities("cairo")) "svg")) {
    text <- character(0)
    con <- textConnection("text", "w", local = TRUE)
    sink(con, type = "message")
    e <- tryCatch(varnik:::cli_plot(pa, full, kind), error = identity,
                  finally = {sink(type = "message"); close(con)})
    expect_match(conditionMessage(e), "^cannot write the plot to '.*full-device': the file cannot be written \\(is the disk full", info = kind)
    expect_length(text, 0)  # nothing from the device on standard error
  }
  for (kind in c("csv", "json")) {
    e <- tryCatch(varnik:::cli_output(pa, list(output = full, output_kind = kind, file = "x")),
                  error = identity)
    expect_match(conditionMessage(e), "^cannot write the table to '.*full-device': the file cannot be written \\(is the disk full", info = kind)
  }
  expect_identical(Sys.readlink(full), "/dev/full")
  expect_identical(varnik:::cli_file_type("/dev/full"), "a device")
})

test_that("one SIGTERM or SIGHUP ends varnik-pa while it waits for a FIFO's writer", {
  skip_on_os(c("windows", "mac"))
  skip_if_not_installed("ps")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  signals <- c(SIGTERM = tools::SIGTERM, SIGHUP = tools::SIGHUP)
  for (name in names(signals)) {
    signal <- signals[[name]]
    run <- tempfile("fifo", dir)
    dir.create(run)
    fifo <- file.path(run, "items.fifo")
    system2("mkfifo", shQuote(fifo))
    start_cli(c(fifo, "--nrep", "5"), run)
    expect_true(wait_for(function() file.exists(file.path(run, "pid")), 30))
    pid <- as.integer(readLines(file.path(run, "pid")))
    # Waiting for the FIFO's writer: R started, its handlers installed, and
    # the process asleep, its processor time still for a moment.
    handle <- ps::ps_handle(pid)
    cpu <- function() tryCatch(sum(ps::ps_cpu_times(handle)[c("user", "system")]),
                               error = function(e) NA)
    last <- -1
    expect_true(wait_for(function() {
      now <- cpu()
      idle <- !is.na(now) && now == last && ps::ps_status(handle) == "sleeping"
      last <<- now
      if (!idle) Sys.sleep(0.2)  # the interval over which it must be still
      idle
    }, 30))
    sent <- Sys.time()
    tools::pskill(pid, signal)
    finished <- wait_for(function() file.exists(file.path(run, "status")), 10)
    waited <- as.numeric(Sys.time() - sent, units = "secs")
    if (!finished) tools::pskill(pid, tools::SIGKILL)
    expect_true(finished, info = name)
    out <- paste(readLines(file.path(run, "out")), collapse = "\n")
    expect_identical(as.integer(readLines(file.path(run, "status"))), 128L + signal,
                     info = paste(name, out))
    expect_match(out, paste0("varnik-pa: stopped by ", name, "$"))
    message(name, " to exit while waiting for a FIFO: ", format(waited, digits = 2), " s")
  }
})

