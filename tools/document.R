# Regenerates man/ and NAMESPACE from the roxygen comments in R/ (roxygen2,
# from Debian's r-cran-roxygen2).  With --check, regenerates them in a copy
# of the sources instead and fails when they differ from the files in the
# tree, so that the help pages never drift from their sources.
#
#   Rscript tools/document.R           (make document)
#   Rscript tools/document.R --check   (make docs-check, run by make test)
#
# The R code is sourced, not compiled: the pages need only the objects and
# the data sets.
top <- getwd()
if (!file.exists(file.path(top, "DESCRIPTION")))
  stop("run tools/document.R from the top of the package sources")
check <- "--check" %in% commandArgs(trailingOnly = TRUE)

load_sources <- function(path) {
  env <- roxygen2::load_source(path)
  for (f in list.files(file.path(path, "data"), pattern = "\\.rda$", full.names = TRUE))
    load(f, envir = env)
  env
}

document <- function(path) {
  suppressMessages(roxygen2::roxygenise(path, load_code = load_sources))
}

if (!check) {
  document(top)
  quit(save = "no")
}

copy <- file.path(tempfile("document"), "varnik")
dir.create(copy, recursive = TRUE)
for (f in c("DESCRIPTION", "NAMESPACE", "R", "man", "data"))
  if (file.exists(file.path(top, f))) file.copy(file.path(top, f), copy, recursive = TRUE)
document(copy)

files <- function(dir) sort(c("NAMESPACE", file.path("man", list.files(file.path(dir, "man")))))
ours <- files(top)
fresh <- files(copy)
differ <- union(setdiff(ours, fresh), setdiff(fresh, ours))
for (f in intersect(ours, fresh)) {
  if (!identical(readLines(file.path(top, f)), readLines(file.path(copy, f))))
    differ <- c(differ, f)
}
if (length(differ) > 0) {
  cat("docs-check: out of date with the roxygen comments in R/:", sort(differ), "\n")
  system2("diff", c("-ru", shQuote(file.path(top, "man")), shQuote(file.path(copy, "man"))))
  system2("diff", c("-u", shQuote(file.path(top, "NAMESPACE")), shQuote(file.path(copy, "NAMESPACE"))))
  cat("docs-check: run 'make document' and commit man/ and NAMESPACE\n")
  quit(save = "no", status = 1)
}
cat("docs-check: man/ and NAMESPACE are up to date with R/\n")
