# The README's first analysis, in R and on the command line, run as a new
# user runs it after `make demo`: from a new shell (no R_LIBS, nothing but
# PATH and HOME) in the project's folder, the code blocks as written.
skip_on_cran()
root <- normalizePath(file.path("..", ".."), mustWork = FALSE)
readme <- file.path(root, "README.md")

# The code block that follows the marker <!-- name --> in the README.
readme_block <- function(lines, name) {
  at <- match(sprintf("<!-- %s -->", name), lines)
  if (is.na(at)) stop("no block ", name, " in the README")
  fence <- which(startsWith(lines, "```"))
  open <- fence[fence > at][1]
  close <- fence[fence > open][1]
  lines[(open + 1L):(close - 1L)]
}

test_that("the README's first analysis runs as written from a new shell", {
  skip_if_not(file.exists(readme) && dir.exists(file.path(root, ".rlib", "varnik")),
              "not in the sources with make demo's library")
  skip_on_os("windows")
  lines <- readLines(readme, encoding = "UTF-8")
  # The project's folder as the user has it, without writing into it.
  dir <- tempfile("readme")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (part in c(".rlib", "inst")) file.symlink(file.path(root, part), file.path(dir, part))
  run <- function(script) {
    file <- tempfile(fileext = ".sh", tmpdir = dir)
    writeLines(c("set -e", script), file)
    path <- paste(c(R.home("bin"), "/usr/local/bin", "/usr/bin", "/bin"), collapse = ":")
    out <- suppressWarnings(system2("env", c("-i", paste0("HOME=", dir), paste0("PATH=", path),
                                             "bash", shQuote(file)),
                                    stdout = TRUE, stderr = TRUE))
    list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"),
         text = paste(out, collapse = "\n"))
  }
  code <- file.path(dir, "first.R")
  writeLines(readme_block(lines, "first-analysis-r"), code)
  res <- run(c(paste("cd", shQuote(dir)), "Rscript first.R"))
  expect_identical(res$status, 0L, info = res$text)
  expect_match(res$text, "Suggested: 3 components \\(pc\\), 3 factors \\(efa\\)")
  expect_match(res$text, "lower, upper: the 95% Monte Carlo interval")

  res <- run(c(paste("cd", shQuote(dir)), readme_block(lines, "first-analysis-sh")))
  expect_identical(res$status, 0L, info = res$text)
  expect_match(res$text, "Suggested: 3 components \\(pc\\), 3 factors \\(efa\\)")
  expect_match(res$text, "Usage: varnik-pa FILE")
  expect_true(file.size(file.path(dir, "scree.pdf")) > 0)
  expect_identical(nrow(utils::read.csv(file.path(dir, "pa.csv"))), 30L)
})
