# parallel_analysis(): the caller's arguments checked, the items prepared,
# the analysis run (analysis.R) and its result assembled (result.R).

#' Parallel analysis of ordinal items
#'
#' Compares the eigenvalues of the polychoric correlation matrix of the items
#' with those of `nrep` data sets simulated with the same margins (each item
#' drawn from its observed proportions, missing answers kept where they are)
#' and no association. The leading observed eigenvalues that exceed the
#' `quantile` of their simulated counterparts suggest how many components or
#' factors to keep.
#'
#' The method fixes the matrix whose eigenvalues are compared, for the
#' observed and for every simulated correlation matrix alike:
#' \describe{
#'   \item{`"pc"`}{the correlation matrix itself: principal components, as
#'     Horn (1965) proposed. The most studied variant; as a count of common
#'     factors it tends to under-extract when the factors are strongly
#'     correlated or a general factor dominates.}
#'   \item{`"fa"`}{the reduced matrix with squared multiple correlations on
#'     the diagonal (Humphreys and Ilgen 1969). Its simulated eigenvalues lie
#'     near or below zero, so small observed ones beat them: it tends to
#'     over-extract, the more so with many items, and grossly when the
#'     polychoric matrix is nearly singular, where the squared multiple
#'     correlations approach 1.}
#'   \item{`"efa"`}{the reduced matrix with the communalities of a one-factor
#'     minimum-residual solution on the diagonal (Harman and Jones 1966), the
#'     choice of psych's `fa.parallel()`. A communality is held at 0.995 at
#'     most (a uniqueness of at least 0.005, psych's bound), so the matrix
#'     stays sound on nearly singular data and it over-extracts less than
#'     `"fa"`; it can under-extract weak factors beside a strong one. Random
#'     data reach that cap often: in 10 to 27 % of replicates on typical item
#'     sets the one-factor fit loads one item as far as the cap allows (a
#'     Heywood case), which gives the replicate a large first eigenvalue, so
#'     the first threshold is set largely by those replicates and is higher
#'     than the fits without a Heywood case would make it. The result counts
#'     them (`$heywood`) and `summary()` reports the share: a large share
#'     makes the first factor harder to retain, and the first threshold
#'     more variable from seed to seed.}
#' }
#' Several methods may be given at once, such as `method = c("pc",
#' "efa")`: every method's matrix is then made from the same replicates (and
#' the same observed matrix), at little more than the cost of one, and the
#' result holds a count per method (`$retained` is named by method), shown
#' side by side by `print()`, `summary()`, `as.data.frame()` and `plot()`.
#'
#' The decision rule `rule` makes the threshold from the replicates:
#' `"quantile"` (the default) takes the `quantile` quantile at every
#' position; `"mean"` their mean, Horn's original rule, which retains more;
#' `"crawford"` the `quantile` quantile at the first position and the mean
#' after it (Crawford et al. 2010), which guards the first factor against
#' chance and lets later ones, whose replicate eigenvalues are pulled down
#' by the first, be judged by the mean. The thresholds are estimates from
#' `nrep` replicates: `summary()` gives each one's Monte Carlo interval,
#' and `print()` says when a count is within simulation noise of its
#' threshold and about how many replicates would settle it (see
#' [summary.varnik_pa()]).
#' For `"fa"`, a polychoric matrix that is not positive definite, as happens
#' with sparse tables, is first made so by raising its eigenvalues to a
#' small floor (`1e-6`) and restoring the unit diagonal. A function `fn`
#' replaces the method: it is given each correlation matrix (observed and
#' simulated), a matrix of its own each time, and returns the symmetric
#' matrix whose eigenvalues are compared; a result that is not symmetric (to
#' within `1e-10` of its largest element) is refused.
#'
#' Data in which a pair of items has no correlation are refused, with the
#' pairs named: pairs never observed together, and pairs of which one item
#' takes a single value in the rows where both are observed.
#'
#' A position whose observed eigenvalue is not positive is never retained,
#' whatever the simulated threshold. A warning names the smallest
#' eigenvalue of the polychoric matrix when it is not positive definite or
#' nearly singular (below 0.01), and says so when every item would be
#' retained.
#'
#' @section Random numbers:
#' With `generator = "R"`, the default, the replicates are drawn by R's
#' generator, so `set.seed()` before the call repeats the analysis exactly,
#' and `seed = pa$seed` repeats an analysis `pa`. Each replicate keeps the
#' missing answers where they are and draws every other answer to an item
#' from that item's observed proportions, with no association between
#' items. The result does not depend on `cores`, `cl` or how the
#' replicates are shared out. `seed = 1` and `set.seed(1)` are different
#' ways in (the first makes 1 the seed of the replicates' streams, the
#' second seeds R's generator, whose next draw makes it), so they give
#' different replicates; each repeats what it gave. Without `seed`, R's
#' generator advances by one draw, so two analyses in a row differ.
#' `generator = "native"` draws the replicates with the native library's
#' generator, seeded from the same streams: `seed` and `set.seed()` repeat
#' them too. The vignette, `vignette("parallel-analysis", package =
#' "varnik")`, describes the streams.
#'
#' @section More cores and machines:
#' `cores` runs the analysis on that many threads of one native call; a
#' user's `fn`, which is R code, is called in this R process on each matrix
#' in the order of the replicates, while the threads compute the next ones.
#' `cl` takes a cluster made by
#' [parallel::makeCluster()], which may span machines, each with varnik
#' installed, or `"future"`, for the workers of the current
#' `future::plan()` (multisession, cluster, or a scheduler such as Slurm
#' through future.batchtools; at most `getOption("varnik.scheduler_jobs",
#' 16)` jobs). With `fn` on a cluster, export the variables it uses with
#' [parallel::clusterExport()]; futures take them along. A cluster or plan
#' whose workers all run on this machine (`makeCluster(n)`, multisession,
#' multicore) is not used: the analysis runs here on as many threads as it
#' has workers, with the same numbers, and leaves the plan or cluster as it
#' was, whatever happens to the analysis. The first worker
#' that fails ends the analysis, and an interrupt stops the workers on
#' this machine at once. The vignette tells how the replicates are shared
#' out, what to ask a scheduler for, and what becomes of workers that an
#' interrupt reaches. The threads of a call are kept after it, parked, for the
#' next call to take rather than start new ones; they hold none of the
#' analysis's memory, and one that has had nothing to do for a minute ends.
#'
#' @section Memory:
#' The estimate of a pair of items holds a grid as large as the square of
#' the largest category count among the items, on every thread: about 18
#' bytes a cell (48 with `exact = TRUE`), some 18 MB a thread for an item of
#' 1000 categories and 45 GB for one of 50000. Before anything is computed,
#' that need is compared with `getOption("varnik.pair_memory")`, a number
#' of bytes (`Inf` for no limit), when set, or else, when it passes 64 MB,
#' with what this machine has available ([ps::ps_system_memory()]); an
#' analysis that needs more is refused with an error that names the item,
#' its categories and the memory needed. [polychoric()] checks the same on
#' the threads it uses.
#'
#' Beyond that, each thread holds no copy of the data, and of the
#' replicates: with a million answers (rows times items) or more, one
#' replicate's tables at a time, into which it is drawn straight: k - 1 bits
#' per row for an item of k categories (20 MB for 10^6 rows of 40
#' five-category items), or a byte per answer when an item has 8 to 255
#' categories, or else the replicate's codes (4 bytes per answer); from a
#' quarter of a million answers to a million, the tables of up to four
#' replicates drawn together (4 MB of bytes at most); below that, or with
#' an item of more than 255 categories, the codes of up to four replicates
#' (16 MB at most).
#'
#' @param x a matrix or data frame of items, one row per respondent:
#'   numeric, integer or logical columns, ordered factors, or labelled
#'   numeric columns (\pkg{haven}); `NA` marks a missing answer. See
#'   [polychoric()] for how items are recoded, and for the codes of missing
#'   answers. A correlation matrix is refused: the analysis needs
#'   the answers.
#' @param nrep the number of simulated data sets.
#' @param method one or several of `"pc"` (components: eigenvalues of the
#'   correlation matrix), `"fa"` (factors: eigenvalues of the reduced matrix
#'   with squared multiple correlations) and `"efa"` (factors: eigenvalues of
#'   the reduced matrix with one-factor minimum-residual communalities). See
#'   Details.
#' @param quantile the quantile of the simulated eigenvalues that an observed
#'   eigenvalue must exceed, in (0, 1] (rules `"quantile"` and
#'   `"crawford"`).
#' @param rule how the threshold is made from the simulated eigenvalues:
#'   `"quantile"`, `"mean"` or `"crawford"`. See Details.
#' @param fn `NULL`, or a function of a correlation matrix returning a
#'   symmetric numeric matrix of the same order, whose eigenvalues are used
#'   instead.
#' @param cores the number of threads, from 1 to the number of cores of the
#'   machine. By default `getOption("mc.cores")` when set; otherwise, under
#'   `R CMD check` with `_R_CHECK_LIMIT_CORES_` set, 2 (as CRAN asks);
#'   otherwise half the cores this process may use
#'   ([parallelly::availableCores()]: its cgroups' limits and a scheduler's
#'   allocation; `OMP_THREAD_LIMIT` too), at least 1. With a `cl` whose
#'   workers all run on this machine, as many as they are; with workers
#'   elsewhere, each takes its share of its machine's cores (the nodes of
#'   one host share them). The result does not depend on it.
#' @param cl `NULL`, a cluster from [parallel::makeCluster()], or `"future"`
#'   for the workers of the current `future::plan()`.
#' @param progress show a text progress bar, one tick per correlation matrix.
#' @param max_categories the largest number of categories an item may have, a
#'   whole number from 2 to 2147483647 (`.Machine$integer.max`).
#' @param generator `"R"` (replicates drawn as R's generator draws them from
#'   their streams) or `"native"` (the native library's GSL generator, seeded
#'   from the streams); `set.seed()` or `seed` repeats either. See the
#'   section Random numbers.
#' @param seed `NULL`, or a whole number from -2147483647 to 2147483647 (as
#'   `set.seed()` takes) from which the replicates' streams derive; by
#'   default one draw of R's generator makes it.
#' @param na `NULL`, or the values that mean a missing answer, numbers or
#'   strings, e.g. `na = c(99, -9)`; see [polychoric()]. Without it,
#'   a warning names the items whose values look like such codes.
#' @param exact `TRUE` for exact two-step maximum-likelihood estimates of
#'   every correlation, the observed and every replicate's (see the section
#'   Accuracy of [polychoric()]); about 1.3 times the time of the default.
#' @return An object of class `varnik_pa`, a list with
#'   \item{observed}{the observed eigenvalues, largest first.}
#'   \item{simulated}{the `nrep` x p matrix of simulated eigenvalues, each
#'     row largest first.}
#'   \item{mean}{the mean of the simulated eigenvalues at each position.}
#'   \item{threshold}{the threshold at each position, by `rule`.}
#'   \item{retained}{the suggested number of components or factors: the
#'     count of leading observed eigenvalues that are positive and above the
#'     threshold, stopping at the first that is not.}
#'   \item{correlation}{the observed polychoric correlation matrix.}
#'   \item{categories}{the number of categories of each item.}
#'   \item{n, p}{the numbers of respondents (rows) and items.}
#'   \item{nrep}{the number of simulated data sets.}
#'   \item{method}{`"pc"`, `"fa"`, `"efa"` (or several of them), or `"fn"`
#'     when `fn` was given.}
#'   \item{quantile}{the quantile used for the threshold.}
#'   \item{generator}{`"R"` or `"native"`.}
#'   \item{seed}{the seed of the replicates' streams, which repeats them when
#'     given as the argument `seed`.}
#'   \item{call}{the call.}
#'   \item{rule}{`"quantile"`, `"mean"` or `"crawford"`.}
#'   \item{lower, upper}{the Monte Carlo interval of the threshold at each
#'     position (see [summary.varnik_pa()]).}
#'   \item{level}{the confidence level of those intervals, 0.95.}
#'   \item{heywood}{with method `"efa"`, the number of replicates whose
#'     one-factor fit holds a communality at the cap of 0.995; `NULL`
#'     otherwise.}
#'   \item{heywood_observed}{with method `"efa"`, the number of the observed
#'     matrix's communalities at the cap; `NULL` otherwise.}
#'   \item{exact}{whether the correlations are exact maximum-likelihood
#'     estimates.}
#'   With several methods, `observed`, `mean`, `threshold`, `lower` and
#'   `upper` are p x (number of methods) matrices with a column per method,
#'   `simulated` is a list of the methods' matrices, and `retained` a named
#'   integer vector.
#' @references
#' Horn, J. L. (1965). A rationale and test for the number of factors in
#' factor analysis. \emph{Psychometrika}, 30, 179--185.
#'
#' Humphreys, L. G. and Ilgen, D. R. (1969). Note on a criterion for the
#' number of common factors. \emph{Educational and Psychological
#' Measurement}, 29, 571--578.
#'
#' Harman, H. H. and Jones, W. H. (1966). Factor analysis by minimizing
#' residuals (minres). \emph{Psychometrika}, 31, 351--368.
#'
#' Crawford, A. V., Green, S. B., Levy, R., Lo, W.-J., Scott, L., Svetina,
#' D. and Thompson, M. S. (2010). Evaluation of parallel analysis methods for
#' determining the number of factors. \emph{Educational and Psychological
#' Measurement}, 70, 885--901.
#'
#' Auerswald, M. and Moshagen, M. (2019). How to determine the number of
#' factors to retain in exploratory factor analysis: a comparison of
#' extraction methods under realistic conditions. \emph{Psychological
#' Methods}, 24, 468--491.
#' @seealso [plot.varnik_pa()], [summary.varnik_pa()], [polychoric()]
#' @examples
#' pa <- parallel_analysis(survey, nrep = 20, progress = FALSE)
#' pa
#' plot(pa)
#'
#' # the same seed, the same replicates
#' a <- parallel_analysis(survey, nrep = 20, seed = 1, progress = FALSE)
#' b <- parallel_analysis(survey, nrep = 20, seed = 1, progress = FALSE)
#' identical(a$simulated, b$simulated)
#'
#' # factors rather than components
#' parallel_analysis(survey, nrep = 20, method = "efa", progress = FALSE)$retained
#'
#' # components and factors from the same replicates, Horn's mean as the rule
#' parallel_analysis(survey, nrep = 20, method = c("pc", "efa"), rule = "mean",
#'                   progress = FALSE)
#' @export
parallel_analysis <- function(x, nrep = 100, method = "pc", quantile = 0.95,
                              rule = c("quantile", "mean", "crawford"), fn = NULL,
                              cores = NULL, cl = NULL, progress = interactive(),
                              max_categories = 20, generator = c("R", "native"), seed = NULL,
                              na = NULL, exact = FALSE) {
  call <- match.call()
  methods <- check_methods(method)
  rule <- check_rule(rule)
  nrep <- check_count(nrep, "nrep", min = 1)
  check_quantile(quantile)
  if (!is.null(fn) && !is.function(fn))
    stop("fn must be NULL or a function of a correlation matrix", call. = FALSE)
  if (!is_choice(generator, c("R", "native")))
    stop("generator must be \"R\" (R's generator, set.seed() repeats the analysis) or ",
         "\"native\"", call. = FALSE)
  generator <- generator[1]
  if (!is.null(seed)) seed <- check_count(seed, "seed", min = -.Machine$integer.max)
  if (!is.logical(exact) || length(exact) != 1 || is.na(exact))
    stop("exact must be TRUE or FALSE", call. = FALSE)
  workers <- analysis_workers(cores, cl)
  cores <- workers$cores
  cl <- workers$cl
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    stop("progress must be TRUE or FALSE", call. = FALSE)

  items <- prepare_items(x, max_categories, na = na, cores = cores)
  n <- items$n
  p <- items$p
  check_size(n, p, nrep)
  check_pair_memory(items$categories, items$names, cores, exact)
  if (!is.null(fn)) {
    if (length(methods) > 1)
      stop("fn replaces the method: give fn or several methods, not both", call. = FALSE)
  }
  if (is.null(seed)) seed <- seed_from_caller()
  res <- run_analysis(items, nrep, methods = methods, fn = fn, cores = cores, cl = cl,
                      progress = progress, seed = seed, generator = generator, exact = exact)
  if (!is.null(fn)) methods <- "fn"
  correlation <- res$correlation
  dimnames(correlation) <- list(items$names, items$names)
  one <- length(methods) == 1
  pa <- new_varnik_pa(if (one) res$observed[[1]] else res$observed,
                      if (one) res$simulated[[1]] else res$simulated, quantile, correlation,
                      items$categories, n, method = methods, call = call,
                      generator = generator, seed = seed, rule = rule, heywood = res$heywood,
                      heywood_observed = res$heywood_observed, exact = exact)
  warn_unsound(correlation, if ("fa" %in% methods) "fa" else methods[1], max(pa$retained))
  warn_few_rows(n)
  pa
}
