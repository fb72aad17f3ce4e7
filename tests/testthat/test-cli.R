# The command-line program, run as a user would: Rscript on a CSV file, the
# package found through R_LIBS.
run_cli <- function(...) {
  script <- system.file("bin", "varnik-pa", package = "varnik")
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(rscript, c(shQuote(script), ...), stdout = TRUE,
                                  stderr = TRUE, env = env))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
       text = paste(out, collapse = "\n"))
}

csv <- tempfile(fileext = ".csv")
items <- survey[1:300, c(1:3, 6:8, 11:13)]
utils::write.csv(cbind(id = sprintf("r%03d", 1:300), items), csv, row.names = FALSE, na = "")
columns <- paste(names(items), collapse = ",")

test_that("varnik-pa prints the table and the suggestion and writes the plot", {
  skip_on_os("windows")
  png <- tempfile(fileext = ".png")
  res <- run_cli(shQuote(csv), "--columns", columns, "--nrep", "20", "--method", "fa",
                 "--plot", shQuote(png))
  expect_identical(res$status, 0L, info = res$text)
  expect_match(res$text, "9 ordinal items, 300 respondents: common factors")
  expect_match(res$text, "20 simulated data sets")
  expect_match(res$text, "position observed +mean threshold retained")
  expect_match(res$text, "Suggested: 3 factors")
  expect_true(file.exists(png))
  expect_identical(readBin(png, "raw", 8), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
})

test_that("varnik-pa takes --option=value and a quantile", {
  skip_on_os("windows")
  res <- run_cli(shQuote(csv), paste0("--columns=", paste(names(items)[1:4], collapse = ",")),
                 "--nrep=10", "--quantile", "0.5", "--cores", "2")
  expect_identical(res$status, 0L, info = res$text)
  expect_match(res$text, "4 ordinal items, 300 respondents: principal components")
  expect_match(res$text, "threshold at their 50% quantile")
})

test_that("varnik-pa explains itself and refuses bad input with a non-zero exit", {
  skip_on_os("windows")
  help <- run_cli("--help")
  expect_identical(help$status, 0L)
  expect_match(help$text, "Usage: varnik-pa FILE.csv")
  expect_match(help$text, "--columns a,b,c")
  cases <- list(
    list(args = c(shQuote(file.path(tempdir(), "absent.csv"))), status = 1L,
         msg = "cannot read .*absent.csv.*no such file"),
    list(args = c(shQuote(tempdir())), status = 1L, msg = "it is a folder"),
    list(args = c(shQuote(csv), "--columns", "wellbeing1,nosuch,other"), status = 1L,
         msg = "no column 'nosuch', 'other'.*its columns are: id, wellbeing1"),
    list(args = c(shQuote(csv)), status = 1L, msg = "columns that are not numbers: id"),
    list(args = c(shQuote(csv), "--columns", "wellbeing1"), status = 1L,
         msg = "at least two items"),
    list(args = c(shQuote(csv), "--method", "ml"), status = 2L, msg = "--method must be pc or fa"),
    list(args = c(shQuote(csv), "--nrep", "ten"), status = 2L, msg = "--nrep must be a whole number"),
    list(args = c(shQuote(csv), "--quantile", "2"), status = 2L, msg = "--quantile must be"),
    list(args = c(shQuote(csv), "--nrep"), status = 2L, msg = "--nrep needs a value"),
    list(args = c(shQuote(csv), "--verbose"), status = 2L, msg = "unknown option --verbose"),
    list(args = character(0), status = 2L, msg = "no CSV file given")
  )
  for (case in cases) {
    res <- run_cli(case$args)
    expect_identical(res$status, case$status, info = case$msg)
    expect_match(res$text, paste0("varnik-pa: .*", case$msg), info = case$msg)
  }
})
