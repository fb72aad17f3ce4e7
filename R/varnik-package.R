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
#' The replicates are drawn by a generator that the native code seeds from the
#' clock (in whole seconds) and the process id; R's `set.seed()` has no effect
#' on them. varnik makes sure that one R process never starts two analyses
#' within the same second, so two analyses never share their replicates.
#'
#' @keywords internal
#' @useDynLib varnik
"_PACKAGE"
