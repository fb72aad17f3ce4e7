# Files the command line reads as survey tools and statistics packages
# write them: a Qualtrics export with its rows under the header, SAS files;
# and the cores it uses when none are given.

items <- survey[1:200, 1:5]
dir <- tempfile("formats")
dir.create(dir)
path <- function(name) file.path(dir, name)
utils::write.csv(items, path("plain.csv"), row.names = FALSE, na = "")
reference <- cli_in_process(c(path("plain.csv"), "--nrep", "10", "--seed", "4", "--quiet"))

test_that("a Qualtrics export is read without its question-text and ImportId rows", {
  header <- paste(c("ResponseId", names(items)), collapse = ",")
  texts <- paste(c("Response ID", sprintf("\"How much do you agree? - Statement %d\"", 1:5)),
                 collapse = ",")
  ids <- paste(c("\"{\"\"ImportId\"\":\"\"_recordId\"\"}\"",
                 sprintf("\"{\"\"ImportId\"\":\"\"QID1_%d\"\"}\"", 1:5)), collapse = ",")
  rows <- do.call(paste, c(list(sprintf("R_%05d", seq_len(nrow(items)))),
                          lapply(items, function(v) ifelse(is.na(v), "", v)), sep = ","))
  for (case in list(list(name = "qualtrics.csv", lines = c(header, texts, ids, rows), said = 2),
                    list(name = "legacy.csv", lines = c(header, ids, rows), said = 1))) {
    writeLines(case$lines, path(case$name))
    res <- cli_in_process(c(path(case$name), "--drop", "ResponseId", "--nrep", "10",
                            "--seed", "4"))
    expect_identical(res$status, 0L, info = res$text)
    expect_match(res$text, if (case$said == 2)
      "Left out the 2 rows under the header that Qualtrics writes \\(question texts and ImportId\\)"
      else "Left out the row under the header that Qualtrics writes \\(ImportId\\)")
    expect_match(res$text, "5 ordinal items, 200 respondents")
    quiet <- cli_in_process(c(path(case$name), "--drop", "ResponseId", "--nrep", "10",
                              "--seed", "4", "--quiet"))
    expect_identical(quiet$text, reference$text)
  }
  # A cell that only starts like one is an answer: the file is not taken
  # for an export.
  writeLines(c(header, texts, rows), path("texts.csv"))
  res <- cli_in_process(c(path("texts.csv"), "--drop", "ResponseId"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "holds numbers and also 'How much do you agree")
})

test_that("SAS files are read through haven", {
  skip_if_not_installed("haven")
  haven::write_xpt(items, path("items.xpt"))
  res <- cli_in_process(c(path("items.xpt"), "--nrep", "10", "--seed", "4", "--quiet"))
  expect_identical(res, reference)
  suppressWarnings(haven::write_sas(items, path("items.sas7bdat")))
  res <- cli_in_process(c(path("items.sas7bdat"), "--nrep", "10", "--seed", "4", "--quiet"))
  expect_identical(res, reference)
  writeLines("not SAS", path("broken.xpt"))
  res <- cli_in_process(path("broken.xpt"))
  expect_identical(res$status, 1L)
  expect_match(res$text, "cannot read '.*broken.xpt' as an SAS transport file")
})

test_that("the command line's cores are parallel_analysis()'s when none are given", {
  expect_null(varnik:::cli_settings(varnik:::cli_parse(path("plain.csv")))$cores)
  expect_identical(varnik:::cli_settings(varnik:::cli_parse(c(path("plain.csv"), "--cores",
                                                               "1")))$cores, 1L)
  expect_match(varnik:::cli_usage, "--cores N +threads of the analysis.*\\(default: as in R's\\s+parallel_analysis\\(\\)")
  # cli_run() passes cores = NULL on: parallel_analysis() takes thread_count().
  res <- cli_in_process(c(path("plain.csv"), "--nrep", "5", "--quiet"))
  expect_identical(res$status, 0L)
})
