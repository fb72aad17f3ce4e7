# Runs the testthat suite against the installed package; fails on any failure.
# Every test runs, those skipped on CRAN (child processes, signals, timing)
# among them; R CMD check leaves those out.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(varnik)
# An argument: a regular expression that chooses the test files (as
# testthat's filter), such as "slurm".
args <- commandArgs(trailingOnly = TRUE)
res <- test_dir("tests/testthat", package = "varnik", load_package = "installed",
                filter = if (length(args) > 0) args[1], reporter = "summary",
                stop_on_failure = TRUE)
df <- as.data.frame(res)
cat(sprintf("\nR tests: %d passed, %d failed, %d skipped\n",
            sum(df$passed), sum(df$failed), sum(df$skipped)))
