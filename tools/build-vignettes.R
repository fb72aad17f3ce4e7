# Builds the vignettes of the package copy in the given folder into its
# inst/doc (the source, the HTML and the R code, as R CMD build leaves them),
# so that installing that copy installs them.  Fails, without touching the
# copy, when knitr, rmarkdown or pandoc is missing.
dir <- commandArgs(trailingOnly = TRUE)[1]
if (!requireNamespace("knitr", quietly = TRUE) || !requireNamespace("rmarkdown", quietly = TRUE) ||
    !rmarkdown::pandoc_available()) {
  message("tools/build-vignettes.R: knitr, rmarkdown and pandoc are needed to build the vignettes")
  quit(status = 1)
}
built <- tools::buildVignettes(dir = dir, tangle = TRUE, quiet = TRUE)
sources <- list.files(file.path(dir, "vignettes"), pattern = "\\.Rmd$", full.names = TRUE)
doc <- file.path(dir, "inst", "doc")
dir.create(doc, recursive = TRUE, showWarnings = FALSE)
# The outputs and the tangled code are named relative to the vignettes folder.
made <- file.path(built$dir, basename(c(built$outputs, unlist(built$sources))))
made <- unique(c(sources, made[file.exists(made)]))
if (length(built$outputs) == 0 || !all(file.copy(made, doc, overwrite = TRUE))) quit(status = 1)
