# retention_criteria(): the number of factors by several criteria side by
# side, from one polychoric matrix and one seed.  The criteria computed from
# the observed matrix alone are in criteria-map.R; the simulations here run
# natively (factor_model.cpp, comparison_data.cpp), every replicate and
# every sample from its own L'Ecuyer-CMRG stream:
#
#   pa    parallel analysis, as parallel_analysis() makes it, with its
#         replicates' streams (so its count is parallel_analysis()'s with
#         the same seed);
#   rpa   revised parallel analysis: the k-th observed eigenvalue of the
#         reduced matrix (squared multiple correlations on the diagonal)
#         against the k-th eigenvalues of replicates of the (k - 1)-factor
#         principal axis solution of the observed matrix, drawn as latent
#         normal data cut at the items' observed thresholds (Green, Levy,
#         Thompson, Lu and Lo 2012; for binary items Green, Redell, Thompson
#         and Levy 2016);
#   cd    comparison data (Ruscio and Roche 2012): for k = 1, 2, ...
#         factors a population of `population` rows whose k-factor
#         structure comes as close to the observed polychoric matrix as k
#         factors allow, with the items' margins kept exactly, and the
#         root mean squared residual between the eigenvalues of `samples`
#         samples of the data's size and the observed ones; a k that does
#         not reduce it significantly (one-sided Mann-Whitney test at
#         `alpha`) ends the count at k - 1.
#
# The streams: parallel analysis takes streams 1..nrep of the seed's base
# state (as parallel_analysis() does); revised parallel analysis's step k
# takes streams 1..nrep of the base state's substream k
# (parallel::nextRNGSubStream() k times), and comparison data's k-factor
# population the state of substream p + k itself and its samples that
# substream's streams 1..samples.  Streams and substreams of L'Ecuyer-CMRG
# are jumps of 2^127 and 2^76 steps of one linear recursion, so all of them
# are distinct, and each count depends on the seed alone: not on the
# cores, the cluster or the other criteria asked for.
#
# Green, S. B., Levy, R., Thompson, M. S., Lu, M. and Lo, W.-J. (2012). A
#   proposed solution to the problem with using completely random data to
#   assess the number of factors with parallel analysis. Educational and
#   Psychological Measurement, 72, 357-374.
# Green, S. B., Redell, N., Thompson, M. S. and Levy, R. (2016). Accuracy of
#   revised and traditional parallel analyses for assessing dimensionality
#   with binary data. Educational and Psychological Measurement, 76, 5-21.
# Ruscio, J. and Roche, B. (2012). Determining the number of factors to
#   retain in an exploratory factor analysis using comparison data of known
#   factorial structure. Psychological Assessment, 24, 282-292.

# The criteria, in the order they are shown, and their names.
.criteria <- c(pa = "parallel analysis", rpa = "revised parallel analysis",
               cd = "comparison data", map = "minimum average partial",
               map4 = "MAP, fourth powers", ekc = "empirical Kaiser criterion")

#' How many factors: several retention criteria side by side
#'
#' Counts the factors (or components) of ordinal items by several criteria
#' at once, all from the items' polychoric correlation matrix, with the
#' simulations of every criterion drawn natively from one seed:
#' \describe{
#'   \item{`"pa"`}{parallel analysis, exactly as [parallel_analysis()] makes
#'     it with the same `nrep`, `method`, `quantile`, `rule` and `seed` (the
#'     same replicates).}
#'   \item{`"rpa"`}{revised parallel analysis (Green et al. 2012; for binary
#'     items Green et al. 2016): the k-th eigenvalue of the observed reduced
#'     matrix (squared multiple correlations on the diagonal) is compared
#'     with the `quantile` quantile of the k-th eigenvalues of `nrep`
#'     replicates drawn from the (k - 1)-factor model fitted to the observed
#'     polychoric matrix (principal axis factoring): latent normal data
#'     through the loadings, cut at each item's observed thresholds, with the
#'     data's missing answers kept missing. The count stops at the first k
#'     whose eigenvalue does not exceed it. Unlike parallel analysis against
#'     random data, the reference for the k-th factor already holds the
#'     first k - 1, so strong early factors do not hide later ones.}
#'   \item{`"cd"`}{comparison data (Ruscio and Roche 2012) for ordinal
#'     items: for 1, 2, ... factors, a population of `population` rows whose
#'     k-factor structure reproduces the observed polychoric matrix as
#'     closely as k factors allow (Ruscio and Kaczetow's iterative
#'     generation, with polychoric correlations throughout), in which every
#'     item keeps its observed proportions exactly (to the nearest
#'     1/`population`); `samples` samples of the data's size drawn from it;
#'     and the root mean squared residual (RMSR) between their eigenvalues
#'     and the observed ones. When k factors do not reduce the RMSR
#'     significantly below k - 1 factors (a one-sided Mann-Whitney test at
#'     level `alpha`), the count is k - 1.}
#'   \item{`"map"`}{Velicer's (1976) minimum average partial: the number of
#'     principal components after whose removal the average squared partial
#'     correlation is smallest (0 when the matrix itself has the smallest).}
#'   \item{`"map4"`}{the same with fourth powers of the partial
#'     correlations (Velicer, Eaton and Fava 2000).}
#'   \item{`"ekc"`}{the empirical Kaiser criterion (Braeken and van Assen
#'     2017): the j-th eigenvalue is retained while it exceeds
#'     \eqn{\max(1, (1 + \sqrt{p/n})^2 (p - \sum_{i<j} \lambda_i) / (p - j +
#'     1))}{max(1, (1 + sqrt(p/n))^2 (p - sum of the j - 1 larger
#'     eigenvalues) / (p - j + 1))}.}
#' }
#' The three simulation-based criteria give, as [parallel_analysis()] does,
#' the Monte Carlo interval of what decides their count (for revised
#' parallel analysis the interval of each threshold, for comparison data
#' an approximate interval of each test's p value: the Mann-Whitney z
#' statistic plus and minus 1.96), and `print()` says when a count is within
#' simulation noise of its decision.
#'
#' @section Random numbers:
#' Every replicate and every sample is drawn from its own L'Ecuyer-CMRG
#' stream of the one `seed` (by default one draw of R's generator, so
#' `set.seed()` repeats the call): parallel analysis takes the streams
#' [parallel_analysis()] takes; revised parallel analysis's k-th step the
#' streams of substream k ([parallel::nextRNGSubStream()] applied k times to
#' the seed's base state), comparison data's k-factor population the state
#' of substream p + k and its samples that substream's streams. Each
#' replicate draws what `rnorm()` draws from its stream (the factors, then
#' the unique parts); each sample its rows as `sample.int(population, n,
#' replace = TRUE)` does. So every count depends on the seed alone, not on
#' `cores`, `cl` or the other criteria, and `seed = x$seed` repeats a result.
#'
#' @inheritParams parallel_analysis
#' @param criteria one or several of `"pa"`, `"rpa"`, `"cd"`, `"map"`,
#'   `"map4"` and `"ekc"`; all by default.
#' @param nrep the number of replicates of parallel analysis, and of each
#'   step of revised parallel analysis.
#' @param method,rule parallel analysis's method(s) and decision rule (see
#'   [parallel_analysis()]).
#' @param quantile the quantile of the replicates' eigenvalues an observed
#'   eigenvalue must exceed, for parallel and revised parallel analysis.
#' @param population the number of rows of comparison data's populations,
#'   10000 by default as Ruscio and Roche (2012) take it.
#' @param samples the number of samples drawn from each population, 500 by
#'   default.
#' @param alpha the level of comparison data's Mann-Whitney tests, 0.30 by
#'   default as Ruscio and Roche (2012) recommend.
#' @param max_factors the most factors revised parallel analysis and
#'   comparison data consider; by default the most for which a factor
#'   model has positive degrees of freedom, \eqn{(p - k)^2 > p + k}, and at
#'   least 1.
#' @param progress show a line per step of the simulations (and parallel
#'   analysis's progress bar).
#' @return An object of class `varnik_criteria`, a list with
#'   \item{retained}{the count of each criterion, a named integer vector
#'     (parallel analysis of several methods gives one count per method,
#'     named `pa_<method>`).}
#'   \item{criteria}{the criteria asked for.}
#'   \item{pa}{the `varnik_pa` object of parallel analysis, or `NULL`.}
#'   \item{rpa}{revised parallel analysis: `observed` (the eigenvalues of
#'     the observed reduced matrix, largest first), `simulated` (`nrep` x
#'     steps: at step k, the replicates' k-th eigenvalues), `threshold`,
#'     `lower`, `upper` (per step), `loadings` (the list of the fitted
#'     loadings, step k's with k - 1 columns) and `retained`; or `NULL`.}
#'   \item{cd}{comparison data: `rmsr` (`samples` x steps), `p_value`,
#'     `p_lower`, `p_upper` (per step, `NA` for one factor), `fit` (the
#'     RMSR between each population's polychoric matrix and the observed
#'     one), `alpha` and `retained`; or `NULL`.}
#'   \item{map}{`squared` and `fourth`, the average partial correlations
#'     after 0, 1, ... components; or `NULL`.}
#'   \item{ekc}{`observed` (the eigenvalues) and `reference`; or `NULL`.}
#'   \item{eigenvalues}{the eigenvalues of the polychoric matrix, largest
#'     first.}
#'   \item{correlation, categories, n, p, nrep, quantile, seed, call,
#'     exact}{as in [parallel_analysis()].}
#'   \item{population, samples, max_factors}{the settings used.}
#' @references
#' Braeken, J. and van Assen, M. A. L. M. (2017). An empirical Kaiser
#' criterion. \emph{Psychological Methods}, 22, 450--466.
#'
#' Green, S. B., Levy, R., Thompson, M. S., Lu, M. and Lo, W.-J. (2012). A
#' proposed solution to the problem with using completely random data to
#' assess the number of factors with parallel analysis. \emph{Educational
#' and Psychological Measurement}, 72, 357--374.
#'
#' Green, S. B., Redell, N., Thompson, M. S. and Levy, R. (2016). Accuracy
#' of revised and traditional parallel analyses for assessing
#' dimensionality with binary data. \emph{Educational and Psychological
#' Measurement}, 76, 5--21.
#'
#' Ruscio, J. and Kaczetow, W. (2008). Simulating multivariate nonnormal
#' data using an iterative algorithm. \emph{Multivariate Behavioral
#' Research}, 43, 355--381.
#'
#' Ruscio, J. and Roche, B. (2012). Determining the number of factors to
#' retain in an exploratory factor analysis using comparison data of known
#' factorial structure. \emph{Psychological Assessment}, 24, 282--292.
#'
#' Velicer, W. F. (1976). Determining the number of components from the
#' matrix of partial correlations. \emph{Psychometrika}, 41, 321--327.
#'
#' Velicer, W. F., Eaton, C. A. and Fava, J. L. (2000). Construct
#' explication through factor or component analysis: a review and
#' evaluation of alternative procedures for determining the number of
#' factors or components. In R. D. Goffin and E. Helmes (eds.),
#' \emph{Problems and solutions in human assessment}, 41--71. Kluwer.
#' @seealso [parallel_analysis()], [summary.varnik_criteria()],
#'   [plot.varnik_criteria()]
#' @examples
#' rc <- retention_criteria(survey, nrep = 20, samples = 40, population = 2000,
#'                          seed = 1, progress = FALSE)
#' rc
#' as.data.frame(rc)
#' # the criteria that need no simulation
#' retention_criteria(survey, criteria = c("map", "map4", "ekc"))$retained
#' @export
retention_criteria <- function(x, criteria = c("pa", "rpa", "cd", "map", "map4", "ekc"),
                               nrep = 100, method = "pc", quantile = 0.95,
                               rule = c("quantile", "mean", "crawford"), population = 10000,
                               samples = 500, alpha = 0.30, max_factors = NULL, cores = NULL,
                               cl = NULL, progress = interactive(), max_categories = 20,
                               seed = NULL, na = NULL, exact = FALSE) {
  call <- match.call()
  if (!is.character(criteria) || length(criteria) < 1 || anyNA(criteria) ||
      !all(criteria %in% names(.criteria)))
    stop("criteria must be one or several of ", name_list(dQuote(names(.criteria), FALSE)),
         call. = FALSE)
  criteria <- names(.criteria)[names(.criteria) %in% criteria]
  methods <- check_methods(method)
  rule <- check_rule(rule)
  nrep <- check_count(nrep, "nrep", min = 1)
  check_quantile(quantile)
  population <- check_count(population, "population", min = 10)
  samples <- check_count(samples, "samples", min = 2)
  if (!is.numeric(alpha) || length(alpha) != 1 || is.na(alpha) || alpha <= 0 || alpha >= 1)
    stop("alpha must be one number in (0, 1), such as 0.30", call. = FALSE)
  if (!is.null(seed)) seed <- check_count(seed, "seed", min = -.Machine$integer.max)
  if (!is.logical(exact) || length(exact) != 1 || is.na(exact))
    stop("exact must be TRUE or FALSE", call. = FALSE)
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    stop("progress must be TRUE or FALSE", call. = FALSE)
  # A cluster or plan all on this machine is left alone, as by
  # parallel_analysis(): the simulations run here on its workers' count.
  runner <- c(analysis_workers(cores, cl), exact = isTRUE(exact))

  items <- prepare_items(x, max_categories, na = na, cores = runner$cores)
  check_pair_memory(items$categories, items$names, runner$cores, exact)
  n <- items$n
  p <- items$p
  codes <- counted_codes(items)
  check_size(n, p, max(nrep, samples))
  check_size(population, p)
  largest <- max(1L, sum((p - seq_len(p))^2 > p + seq_len(p)))
  max_factors <- if (is.null(max_factors)) largest
                 else min(check_count(max_factors, "max_factors", min = 1), p - 1L)
  if (is.null(seed)) seed <- seed_from_caller()
  say <- function(...) if (progress) message(...)

  pa <- NULL
  if ("pa" %in% criteria) {
    res <- run_analysis(items, nrep, methods = methods, cores = runner$cores, cl = runner$cl,
                        progress = progress, seed = seed, generator = "R", exact = exact)
    correlation <- res$correlation
    dimnames(correlation) <- list(items$names, items$names)
    one <- length(methods) == 1
    pa <- new_varnik_pa(if (one) res$observed[[1]] else res$observed,
                        if (one) res$simulated[[1]] else res$simulated, quantile, correlation,
                        items$categories, n, method = methods, call = call, generator = "R",
                        seed = seed, rule = rule, heywood = res$heywood,
                        heywood_observed = res$heywood_observed, exact = exact)
  } else {
    cor <- correlation_matrix(items, exact, runner$cores)
    refuse_undefined(cor$undefined, items$names)
    correlation <- cor$correlation
    dimnames(correlation) <- list(items$names, items$names)
  }
  eigenvalues <- rev(.Call(varnik_eigenvalues, unname(correlation)))

  rpa <- if ("rpa" %in% criteria)
    revised_parallel(codes, unname(correlation), nrep, quantile, max_factors, seed, runner,
                     say)
  cd <- if ("cd" %in% criteria)
    comparison_data(codes, unname(correlation), eigenvalues, n, population, samples,
                    alpha, max_factors, seed, runner, say)
  map <- if (any(c("map", "map4") %in% criteria)) map_values(unname(correlation))
  ekc <- if ("ekc" %in% criteria)
    list(observed = eigenvalues, reference = ekc_reference(eigenvalues, n))

  retained <- integer(0)
  for (criterion in criteria) {
    counts <- switch(criterion,
                     pa = if (length(methods) == 1) c(pa = pa$retained)
                          else stats::setNames(pa$retained, paste0("pa_", methods)),
                     rpa = c(rpa = rpa$retained), cd = c(cd = cd$retained),
                     map = c(map = map_count(map$squared)),
                     map4 = c(map4 = map_count(map$fourth)),
                     ekc = c(ekc = leading_count(ekc$observed, ekc$reference)))
    retained <- c(retained, counts)
  }
  out <- structure(list(retained = retained, criteria = criteria, pa = pa, rpa = rpa, cd = cd,
                        map = map, ekc = ekc, eigenvalues = eigenvalues,
                        correlation = correlation, categories = items$categories, n = n,
                        p = p, nrep = nrep, quantile = quantile, seed = seed, call = call,
                        exact = exact, population = population, samples = samples,
                        alpha = alpha, max_factors = max_factors, method = methods,
                        rule = rule),
                   class = "varnik_criteria")
  warn_unsound(correlation, if ("pa" %in% criteria) methods[1] else "pc", 0L)
  warn_few_rows(n)
  out
}

# The base state of substream `index` of the seed's L'Ecuyer-CMRG state.
substream_state <- function(seed, index) {
  state <- lecuyer_state(seed)
  for (i in seq_len(index)) state <- parallel::nextRNGSubStream(state)
  state
}

# Streams 1..count after `state`: a 7 x count integer matrix.
streams_after <- function(state, count) {
  streams <- matrix(0L, 7L, count)
  for (r in seq_len(count)) {
    state <- parallel::nextRNGStream(state)
    streams[, r] <- state
  }
  streams
}

# Revised parallel analysis, step by step: at step k the (k - 1)-factor
# principal axis solution, nrep replicates of it, and the decision on the
# k-th eigenvalue of the observed reduced matrix.
revised_parallel <- function(codes, correlation, nrep, quantile, max_factors, seed, runner,
                             say) {
  p <- ncol(correlation)
  # The observed reduced matrix's eigenvalues, as the analysis's method "fa"
  # makes them (and the replicates' below).
  observed <- analysis_call(list(codes = codes, methods = "fa", fn = NULL, draws = 0L,
                                 exact = runner$exact),
                            matrix(0L, 7L, 0L), observe = TRUE, threads = runner$cores)$observed$fa
  steps <- min(max_factors, p)
  simulated <- matrix(NA_real_, nrep, 0)
  threshold <- lower <- upper <- numeric(0)
  loadings <- list()
  retained <- 0L
  # On several threads here (no cluster), the next step's fit runs beside
  # this step's replicates, on a thread of their pool; a step that ends the
  # count leaves it unused.  The fit is the same either way.
  beside <- is.null(runner$cl) && runner$cores > 1
  following <- NULL
  for (k in seq_len(steps)) {
    fit <- if (!is.null(following)) following else paf_loadings(correlation, k - 1L)
    loadings[[k]] <- fit
    streams <- streams_after(substream_state(seed, k), nrep)
    if (beside && k < steps) {
      both <- .Call(varnik_factor_replicates, codes, fit, streams, as.integer(runner$cores),
                    runner$exact, correlation, as.integer(k))
      values <- both$values
      following <- both$`next`
    } else {
      values <- simulate_criterion(list(kind = "rpa", codes = codes, loadings = fit,
                                        exact = runner$exact), streams, runner)
      following <- NULL
    }
    column <- values[, k]
    simulated <- cbind(simulated, column)
    threshold[k] <- stats::quantile(column, quantile, names = FALSE)
    interval <- threshold_interval(matrix(column), "quantile", quantile)
    lower[k] <- interval$lower
    upper[k] <- interval$upper
    above <- observed[k] > threshold[k] && observed[k] > 0
    say("revised parallel analysis: ", k - 1L, " factor(s) fitted, eigenvalue ", k, " ",
        if (above) "above" else "not above", " its threshold")
    if (!above) break
    retained <- k
  }
  dimnames(simulated) <- NULL
  list(observed = observed, simulated = simulated, threshold = threshold, lower = lower,
       upper = upper, loadings = loadings, retained = as.integer(retained))
}

# Comparison data, factor count after factor count, until one does not
# improve on the last (or max_factors is reached).  On several threads here
# (no cluster), the search for the next count's population runs beside the
# samples of this one, on the threads of their pool that have nothing else
# to do; a count that stops the test leaves its next population unused.
# The population of a count is the same either way: the search depends on
# the count, the observed matrix and the count's stream alone.
comparison_data <- function(codes, correlation, eigenvalues, n, population, samples, alpha,
                            max_factors, seed, runner, say) {
  p <- ncol(correlation)
  rmsr <- matrix(NA_real_, samples, 0)
  p_value <- p_lower <- p_upper <- fit <- numeric(0)
  retained <- max_factors
  beside <- is.null(runner$cl) && runner$cores > 1
  pop <- NULL
  for (k in seq_len(max_factors)) {
    base <- substream_state(seed, p + k)
    if (is.null(pop))
      pop <- cd_population(codes, correlation, k, base, population, runner$exact, runner$cores)
    fit[k] <- pop$rmsr
    streams <- streams_after(base, samples)
    if (beside && k < max_factors) {
      both <- .Call(varnik_cd_samples, pop$codes, eigenvalues, as.integer(n), streams,
                    as.integer(runner$cores), runner$exact, codes, correlation,
                    as.integer(k + 1L), substream_state(seed, p + k + 1L), as.integer(population))
      values <- both$rmsr
      pop <- both$`next`
    } else {
      values <- simulate_criterion(list(kind = "cd", population = pop$codes,
                                        eigenvalues = eigenvalues, n = n, exact = runner$exact),
                                   streams, runner)
      pop <- NULL
    }
    rmsr <- cbind(rmsr, values)
    p_value[k] <- p_lower[k] <- p_upper[k] <- NA_real_
    if (k > 1) {
      test <- mann_whitney(rmsr[, k], rmsr[, k - 1])
      p_value[k] <- test$p
      p_lower[k] <- test$lower
      p_upper[k] <- test$upper
      say("comparison data: ", k, " factors against ", k - 1, ", p = ",
          format(signif(test$p, 3)))
      if (!(test$p < alpha)) {
        retained <- k - 1L
        break
      }
    } else {
      say("comparison data: 1 factor")
    }
  }
  dimnames(rmsr) <- NULL
  list(rmsr = rmsr, p_value = p_value, p_lower = p_lower, p_upper = p_upper, fit = fit,
       alpha = alpha, retained = as.integer(retained))
}

# The one-sided Mann-Whitney test that x is below y (wilcox.test's p value,
# with its normal approximation and continuity correction for samples of
# this size), and the Monte Carlo interval of that p value: the z statistic
# plus and minus 1.96, its standard deviation from one simulation to the
# next being at most about 1.
mann_whitney <- function(x, y, level = .mc_level) {
  test <- suppressWarnings(stats::wilcox.test(x, y, alternative = "less", exact = FALSE))
  z <- stats::qnorm(test$p.value)
  half <- stats::qnorm(1 - (1 - level) / 2)
  list(p = test$p.value, lower = stats::pnorm(z - half), upper = stats::pnorm(z + half))
}

# A k-factor population of comparison data (Ruscio and Kaczetow 2008),
# natively (comparison_data.cpp): starting from the observed matrix as the
# intermediate one, the population of the intermediate matrix's k-factor
# pattern; its residual from the observed matrix is added to the
# intermediate matrix while that improves the population's fit, and halved
# back from the best one otherwise, until five trials in a row have not
# improved it.  Returns the population of the best intermediate matrix
# (`codes`) and its RMSR from the observed matrix (`rmsr`).
cd_population <- function(codes, target, k, state, size, exact, cores = 1L) {
  .Call(varnik_cd_search, codes, target, as.integer(k), state, as.integer(size), isTRUE(exact),
        as.integer(cores))
}

# The simulations of a criterion: the streams in shares, one per worker of
# the cluster (or all here, on `cores` threads), each share one native call.
simulate_criterion <- function(shared, streams, runner) {
  if (is.null(runner$cl)) {
    shared$threads <- runner$cores
    return(criterion_chunk(streams, shared))
  }
  results <- run_jobs(replicate_chunks(streams, share_count(runner$cl)), criterion_chunk,
                      shared, cl = runner$cl)
  if (shared$kind == "rpa") do.call(rbind, results) else unlist(results)
}

# One share of a criterion's simulations: with kind "rpa" the nrep x p
# eigenvalues of the replicates' reduced matrices, with kind "cd" the RMSR
# of each sample.
criterion_chunk <- function(job, shared) {
  threads <- if (is.numeric(shared$threads)) as.integer(shared$threads) else thread_count(sharing = 1L)
  switch(shared$kind,
         rpa = .Call(varnik_factor_replicates, shared$codes, shared$loadings, job, threads,
                     isTRUE(shared$exact), NULL, NULL)$values,
         cd = .Call(varnik_cd_samples, shared$population, shared$eigenvalues,
                    as.integer(shared$n), job, threads, isTRUE(shared$exact), NULL, NULL, NULL,
                    NULL, NULL)$rmsr)
}
