# The package's help page.

#' varnik: fast parallel analysis for ordinal data
#'
#' Parallel analysis for Likert-type and binary items. The eigenvalues of the
#' polychoric correlation matrix of the data are set beside those of many
#' data sets simulated with the same margins and no association between the
#' items; the leading observed eigenvalues that stand above the simulated
#' ones suggest how many components or factors to keep.
#'
#' The main functions are [parallel_analysis()], with its methods
#' ([print.varnik_pa()], [summary.varnik_pa()], [plot.varnik_pa()],
#' [as.data.frame.varnik_pa()]), and [polychoric()]. The data set [survey] is
#' a small example, and the program `varnik-pa` in the package's `bin`
#' folder runs an analysis of a CSV file from the command line.
#'
#' The polychoric correlations are two-step maximum-likelihood estimates:
#' the thresholds of each item come from its margins and the correlation of
#' each pair is found by Brent's method, all in C++.
#'
#' @section Random numbers:
#' By default the replicates are drawn by R's generator, one L'Ecuyer-CMRG
#' stream per replicate derived from one draw of the current generator (or
#' from `seed`), so `set.seed()` repeats an analysis exactly, for any number
#' of workers, and two analyses in a row draw different replicates.
#' `generator = "native"` draws them inside the native library instead,
#' with GSL's `mt19937` seeded for each replicate from its stream, so
#' `seed` and `set.seed()` repeat it too. See [parallel_analysis()].
#'
#' @section The same numbers:
#' The estimates follow their published formulas one operation at a time,
#' with no fused multiply-add, so one machine gives the same bits on every
#' run, for any number of cores or workers. They rest on the platform's
#' `exp` and `log` and on R's `pnorm` and `qnorm`: another processor, or
#' another mathematical library, may choose other implementations of those
#' (glibc picks its `exp` and `log` per processor), and the results may then
#' differ in the last bits, about 1e-12 in a correlation.
#'
#' @keywords internal
#' @useDynLib varnik, .registration = TRUE
"_PACKAGE"

# The threads the native side keeps between calls are stopped and joined
# before its shared object goes.
.onUnload <- function(libpath) {
  .Call(varnik_release_threads)
  library.dynam.unload("varnik", libpath)
}
