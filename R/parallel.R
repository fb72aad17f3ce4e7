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
#' generator, so `set.seed()` before the call repeats the analysis exactly.
#' Each replicate keeps the missing answers where they are and draws every
#' other answer to an item from that item's observed proportions among its
#' non-missing answers, with no association between items (the null model
#' of the native generator). Every replicate has its own L'Ecuyer-CMRG
#' stream: an integer seed (`seed`, or else one draw of R's current
#' generator) gives the base state that `set.seed(seed, kind =
#' "L'Ecuyer-CMRG")` sets, and replicate r's stream is
#' [parallel::nextRNGStream()] applied r times to it. The streams are worked
#' out in the calling process and each replicate sets its own, so the result
#' does not depend on `cores`, `cl` or how the replicates are shared out.
#' The caller's generator keeps its kind ([RNGkind()]) and only advances by
#' the one draw, so two analyses in a row differ; with `seed` it is not
#' touched at all. The seed is in the result (`$seed`) and shown by
#' `print()`: `seed = pa$seed` repeats an analysis `pa`. Each answer costs
#' one uniform ([sample.int()] with the proportions as `prob`).
#'
#' With `generator = "native"` the replicates are drawn inside the native
#' library by GSL's generator (`mt19937`, or the type named by the
#' environment variable `GSL_RNG_TYPE`), seeded from the clock in whole
#' seconds times the process id: `set.seed()` has no effect, and two
#' analyses that one process starts within the same second draw the same
#' replicates. It draws binary items by Bernoulli draws when every item has
#' exactly two categories, and by single-trial multinomial draws otherwise.
#'
#' @section More cores and machines:
#' `cores > 1` forks that many workers with [parallel::mclapply()] (not on
#' Windows), at most [parallel::detectCores()]; `cl` takes a cluster made by
#' [parallel::makeCluster()], which may span machines, each with varnik
#' installed, or the string `"future"`, to run the replicates through
#' \pkg{future.apply} over whatever `future::plan()` is set (multisession,
#' cluster, or a scheduler through future.batchtools; the packages future
#' and future.apply must be installed). Cluster workers on this machine
#' whose libraries lack varnik are given the library it was loaded from
#' here; workers elsewhere can be told theirs with
#' `parallel::clusterEvalQ(cl, .libPaths(c("<library>", .libPaths())))`.
#' The progress bar is shown only when everything runs here.
#'
#' With `generator = "R"` the observed matrix is computed once, here, and
#' the workers compute replicates only, and return only eigenvalues. The
#' nodes of a cluster take about three chunks of replicates each, one after
#' another as they finish, so that none idles while others still have
#' several to go. Forked workers see the data through the fork and take one
#' equal chunk each: a fork costs about as much as a few replicates (its
#' garbage collections copy pages of the parent's memory), more than finer
#' chunks would save. With the same seed the result is identical for any number
#' of workers, cluster or plan.
#'
#' With `generator = "native"` the replicates are split evenly among the
#' workers, each worker makes a single native call (the first worker's
#' observed eigenvalues are used) and the replicates are combined in worker
#' order. Should two workers start from the same seed (it is made of the
#' second a worker starts in and its process id, so this is told from
#' those, never from the values drawn), the later one is run again in a
#' second that gives another seed.
#'
#' Every call an analysis makes on a cluster carries a tag of its own, and
#' whatever a node sends back for an earlier, interrupted analysis or call is
#' dropped, never taken for a result. When an analysis is interrupted or
#' fails, its workers on this machine are interrupted too; workers on other
#' machines finish their part first (a warning says so), and the next
#' analysis waits up to `getOption("varnik.node_timeout", 20)` seconds for
#' every node to answer, then stops with a message saying to wait or to make
#' a new cluster.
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
#' @param cores the number of forked workers, from 1 to the number of cores
#'   of the machine.
#' @param cl `NULL`, a cluster from [parallel::makeCluster()], or `"future"`
#'   for the workers of the current `future::plan()`.
#' @param progress show a text progress bar, one tick per correlation matrix.
#' @param max_categories the largest number of categories an item may have, a
#'   whole number from 2 to 2147483647 (`.Machine$integer.max`).
#' @param generator `"R"` (replicates from R's generator: `set.seed()` or
#'   `seed` repeats them) or `"native"` (the native library's GSL generator,
#'   seeded from the clock and the process id). See the section Random
#'   numbers.
#' @param seed `NULL`, or a whole number from -2147483647 to 2147483647 (as
#'   `set.seed()` takes) from which the replicates' streams derive
#'   (`generator = "R"` only); by default one draw of R's generator makes it.
#' @param na `NULL`, or the values that mean a missing answer, numbers or
#'   strings, e.g. `na = c(99, -9)`; see [polychoric()]. Without it,
#'   a warning names the items whose values look like such codes.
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
#'   \item{seed}{for `generator = "R"`, the seed of the replicates' streams,
#'     which repeats them when given as the argument `seed`; `NULL` for the
#'     native generator.}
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
                              rule = c("quantile", "mean", "crawford"), fn = NULL, cores = 1,
                              cl = NULL, progress = interactive(), max_categories = 20,
                              generator = c("R", "native"), seed = NULL, na = NULL) {
  call <- match.call()
  methods <- check_methods(method)
  if (!is_choice(rule, c("quantile", "mean", "crawford")))
    stop("rule must be \"quantile\", \"mean\" or \"crawford\"", call. = FALSE)
  rule <- rule[1]
  nrep <- check_count(nrep, "nrep", min = 1)
  if (!is.numeric(quantile) || length(quantile) != 1 || is.na(quantile) ||
      quantile <= 0 || quantile > 1)
    stop("quantile must be one number in (0, 1], such as 0.95", call. = FALSE)
  if (!is.null(fn) && !is.function(fn))
    stop("fn must be NULL or a function of a correlation matrix", call. = FALSE)
  if (!is_choice(generator, c("R", "native")))
    stop("generator must be \"R\" (R's generator, set.seed() repeats the analysis) or ",
         "\"native\"", call. = FALSE)
  generator <- generator[1]
  if (!is.null(seed)) {
    if (generator == "native")
      stop("seed is for generator = \"R\": the native generator seeds itself from the clock",
           call. = FALSE)
    seed <- check_count(seed, "seed", min = -.Machine$integer.max)
  }
  cores <- check_cores(cores)
  if (!is.null(cl) && !identical(cl, "future")) check_cluster(cl)
  if (identical(cl, "future") &&
      !(requireNamespace("future", quietly = TRUE) &&
        requireNamespace("future.apply", quietly = TRUE)))
    stop("cl = \"future\" needs the packages future and future.apply; install them, ",
         "e.g. install.packages(\"future.apply\")", call. = FALSE)
  if (!is.null(cl) && cores > 1)
    stop("give either cores or cl, not both", call. = FALSE)
  if (cores > 1 && .Platform$OS.type == "windows")
    stop("cores > 1 forks workers, which Windows cannot do; use cl = parallel::makeCluster(",
         cores, ")", call. = FALSE)
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    stop("progress must be TRUE or FALSE", call. = FALSE)

  items <- prepare_items(x, max_categories, na = na, keep_complete = TRUE)
  n <- nrow(items$codes)
  p <- ncol(items$codes)
  constant <- constant_pairs(items)
  attr(items, "complete") <- NULL  # the workers need only the codes
  if (nrow(constant) > 0)
    stop("pairs of items of which one is constant in the rows where both are observed, ",
         "so their correlation cannot be estimated: ",
         name_list(pair_names(constant, items$names)),
         ". Leave one item of each pair out", call. = FALSE)
  check_size(n, p, nrep)
  if (!is.null(fn)) {
    if (length(methods) > 1)
      stop("fn replaces the method: give fn or several methods, not both", call. = FALSE)
    methods <- "fn"
  }
  if (generator == "native" && length(methods) > 1)
    stop("several methods at once need generator = \"R\": the native generator's replicates ",
         "cannot be drawn again for a second method", call. = FALSE)
  transform <- if (!is.null(fn)) checked_fn(fn, p)

  workers <- if (identical(cl, "future")) future::nbrOfWorkers()
             else if (!is.null(cl)) length(cl) else cores
  res <- if (generator == "R") {
    if (is.null(seed)) seed <- seed_from_caller()
    analysis_r_generator(items, nrep, methods, transform, cores, cl, workers, progress, seed)
  } else {
    analysis_native_generator(items, nrep, methods, transform, cores, cl, workers, progress)
  }
  correlation <- res$correlation
  dimnames(correlation) <- list(items$names, items$names)
  one <- length(methods) == 1
  pa <- new_varnik_pa(if (one) res$observed[[1]] else res$observed,
                      if (one) res$simulated[[1]] else res$simulated, quantile, correlation,
                      items$categories, n, method = methods, call = call,
                      generator = generator, seed = seed, rule = rule, heywood = res$heywood,
                      heywood_observed = res$heywood_observed)
  warn_unsound(correlation, if ("fa" %in% methods) "fa" else methods[1], max(pa$retained))
  warn_few_rows(n)
  pa
}

# The observed matrix here, once, then the replicates from R's generator in
# chunks: in this process, on forked workers (which see the plan of the
# draws through the fork) or on a cluster, each returning only eigenvalues,
# one set per method.
analysis_r_generator <- function(items, nrep, methods, transform, cores, cl, workers, progress,
                                 seed) {
  p <- ncol(items$codes)
  streams <- replicate_streams(seed, nrep)
  tick <- NULL
  if (progress && workers == 1L && is.null(cl)) {
    bar <- utils::txtProgressBar(min = 0, max = nrep + 1, style = 3)
    on.exit(close(bar), add = TRUE)
    passes <- 0L
    tick <- function() {
      passes <<- passes + 1L
      utils::setTxtProgressBar(bar, passes)
    }
  }
  user_fn <- identical(methods, "fn")
  shared <- list(plan = replicate_plan(items$codes), transform = transform, methods = methods,
                 type = item_type(items$categories), tick = tick)
  # The observed pass runs here, while the workers draw and compute the
  # replicates (here, before them, when there are no workers).
  first <- NULL
  observe <- function() {
    first <<- pa_worker(list(nrep = 0L),
                        list(items = items, transform = if (user_fn) transform else identity))
    if (!is.null(tick)) tick()
  }
  per_worker <- if (is.null(cl) && cores > 1L) 1L else 3L
  chunks <- replicate_chunks(streams, workers, per_worker)
  results <- if (user_fn) {
    run_jobs(chunks, replicate_chunk, shared, cores = cores, cl = cl, meanwhile = observe,
             check = function(r, job) is.double(r) && identical(dim(r), c(ncol(job), p)))
  } else {
    run_jobs(chunks, methods_chunk, shared, cores = cores, cl = cl, meanwhile = observe,
             check = function(r, job) is_methods_chunk(r, ncol(job), p, methods))
  }
  if (user_fn)
    return(list(observed = list(fn = rev(first$observed)),
                simulated = list(fn = do.call(rbind, results)),
                correlation = first$correlation))
  combine_methods(first$correlation, results, methods)
}

# The native generator: one native call per worker, each with its share of
# the replicates (and the observed pass, of which the first worker's is kept).
analysis_native_generator <- function(items, nrep, methods, transform, cores, cl, workers,
                                      progress) {
  p <- ncol(items$codes)
  if (is.null(transform)) transform <- method_transform(methods)
  jobs <- lapply(split_replicates(nrep, workers), function(chunk) list(nrep = chunk))
  shared <- list(items = items, transform = transform)
  if (length(jobs) == 1) {
    results <- list(pa_worker(jobs[[1]], shared, progress))
  } else {
    run <- function(jobs) run_jobs(jobs, pa_worker, shared, cores = cores, cl = cl,
                                   check = function(r, job) is_pa_result(r, job$nrep, p))
    results <- rerun_repeated_seeds(run(jobs), jobs, run)
  }
  values <- matrix(unlist(lapply(results, `[[`, "replicates"), use.names = FALSE),
                   ncol = p, byrow = TRUE)[, p:1, drop = FALSE]
  correlation <- results[[1]]$correlation
  if (identical(methods, "fn"))
    return(list(observed = list(fn = rev(results[[1]]$observed)),
                simulated = list(fn = values), correlation = correlation))
  # The observed eigenvalues as the other generator computes them.
  observed <- method_values(correlation, methods)
  list(observed = observed$values, simulated = stats::setNames(list(values), methods),
       heywood_observed = if (identical(methods, "efa")) observed$heywood,
       correlation = correlation)
}

# The eigenvalues of every method's matrix of one correlation matrix, largest
# first, and the number of efa communalities at their cap (0 without efa).
method_values <- function(r, methods) {
  heywood <- 0L
  values <- lapply(methods, function(m) {
    matrix <- switch(m, pc = r, fa = reduced_correlation(r), efa = {
      fit <- one_factor_fit(r)
      heywood <<- fit$at_cap
      diag(r) <- fit$communalities
      r
    })
    eigen(matrix, symmetric = TRUE, only.values = TRUE)$values
  })
  list(values = stats::setNames(values, methods), heywood = heywood)
}

# A chunk of replicates for the methods (no fn): each replicate sets its own
# stream, draws its codes and goes through one native call for its
# correlation matrix, whose transforms are made here.  Returns
# list(values = list(<method> = replicates x p, largest first),
# heywood = the efa communalities at the cap per replicate).
methods_chunk <- function(job, shared) {
  restore <- keep_random_state()
  on.exit(restore())
  p <- shared$plan$p
  m <- ncol(job)
  values <- lapply(shared$methods, function(method) matrix(0, m, p))
  names(values) <- shared$methods
  heywood <- integer(m)
  kept <- NULL
  keep <- function(r) {
    kept <<- r + 0
    list(r)
  }
  for (i in seq_len(m)) {
    assign(".Random.seed", job[, i], envir = globalenv())
    codes <- draw_replicate(shared$plan)
    .Call(Cpolychoric, codes, shared$type, 0L, keep, environment())
    one <- method_values(kept, shared$methods)
    for (method in shared$methods) values[[method]][i, ] <- one$values[[method]]
    heywood[i] <- one$heywood
    if (!is.null(shared$tick)) shared$tick()
  }
  list(values = values, heywood = heywood)
}

# A chunk's result as methods_chunk makes it, for m replicates of p items.
is_methods_chunk <- function(r, m, p, methods) {
  is.list(r) && is.list(r$values) && identical(names(r$values), methods) &&
    all(vapply(r$values, function(v) is.double(v) && identical(dim(v), c(m, p)), NA)) &&
    is.integer(r$heywood) && length(r$heywood) == m
}

# The chunks' replicates in order, and the observed pass, as one analysis.
combine_methods <- function(correlation, results, methods) {
  observed <- method_values(correlation, methods)
  simulated <- lapply(methods, function(m) do.call(rbind, lapply(results, function(r) r$values[[m]])))
  names(simulated) <- methods
  efa <- "efa" %in% methods
  list(observed = observed$values, simulated = simulated,
       heywood = if (efa) unlist(lapply(results, `[[`, "heywood"), use.names = FALSE),
       heywood_observed = if (efa) observed$heywood, correlation = correlation)
}

# nrep replicates shared as evenly as possible among at most `workers`
# workers, every worker with at least one.
split_replicates <- function(nrep, workers) {
  workers <- min(workers, nrep)
  base <- nrep %/% workers
  as.integer(base + (seq_len(workers) <= nrep %% workers))
}

# One native call: the observed eigenvalues, `job$nrep` replicates, a copy
# of the observed correlation matrix (the first matrix fn sees) and what the
# native generator's seed was made of.  `shared` holds the items and the
# transform of each correlation matrix.  A job that names seeds to `avoid`
# (other workers') starts in a second that makes none of them.
pa_worker <- function(job, shared, progress = FALSE) {
  transform <- shared$transform
  correlation <- NULL
  first <- NULL
  passes <- 0L
  bar <- NULL
  if (progress) {
    bar <- utils::txtProgressBar(min = 0, max = job$nrep + 1, style = 3)
    on.exit(close(bar), add = TRUE)
  }
  fn <- function(m) {
    if (is.null(correlation)) {
      first <<- unclass(Sys.time())
      correlation <<- m + 0  # m is refilled by every pass
    }
    passes <<- passes + 1L
    if (!is.null(bar)) utils::setTxtProgressBar(bar, passes)
    list(transform(m))
  }
  start <- seed_start(job$avoid)
  res <- run_cpolychoric(shared$items, job$nrep, fn)
  list(observed = res[[1]], replicates = res[[2]], correlation = correlation,
       seed = list(host = Sys.info()[["nodename"]], pid = Sys.getpid(), start = start,
                   first = first))
}

# A worker's result as pa_worker makes it, for `chunk` replicates of p items.
is_pa_result <- function(r, chunk, p) {
  is.list(r) && is.double(r$observed) && length(r$observed) == p &&
    is.double(r$replicates) && length(r$replicates) == as.numeric(chunk) * p &&
    is.matrix(r$correlation) && identical(dim(r$correlation), c(p, p)) &&
    is.list(r$seed) && is.numeric(r$seed$start) && is.numeric(r$seed$first)
}

# The native generator's seed: whole calendar seconds times the process id,
# both taken to 32 bits and multiplied modulo 2^32.  Exact in doubles: the
# 16-bit halves of the pid keep every product below 2^48.
native_seed <- function(second, pid) {
  t <- second %% 2^32
  pid <- pid %% 2^32
  high <- pid %/% 2^16
  low <- pid %% 2^16
  ((t * high) %% 2^16 * 2^16 + t * low) %% 2^32
}

# The seeds a native call may have used: it read the clock after `start`
# (taken just before the call) and before the first pass reached fn
# (`first`).  The clock the native code reads can lag the precise one by a
# clock tick, hence the margin below `start`.
seed_candidates <- function(seed) {
  seconds <- floor(seed$start - 0.05):floor(seed$first)
  native_seed(seconds, seed$pid)
}

# The time just before a native call, after waiting, if need be, for a
# second whose seed is none of `avoid`.
seed_start <- function(avoid = NULL) {
  repeat {
    now <- unclass(Sys.time())
    if (length(avoid) == 0 ||
        !any(native_seed(floor(now - 0.05):(floor(now) + 1), Sys.getpid()) %in% avoid))
      return(now)
    Sys.sleep(ceiling(now) - now + 0.01)
  }
}

# Workers that may have started from the same seed as an earlier worker are
# run again, each told the seeds to keep clear of, at most `rounds` times;
# should some still share a seed, the analysis is an error.  run(jobs) runs
# jobs as the first round did.
rerun_repeated_seeds <- function(results, jobs, run, rounds = 3) {
  for (round in seq_len(rounds)) {
    again <- repeated_seeds(results)
    if (length(again) == 0) return(results)
    avoid <- unlist(lapply(results[-again], function(r) seed_candidates(r$seed)))
    results[again] <- run(lapply(jobs[again], function(job) c(job, list(avoid = avoid))))
  }
  if (length(repeated_seeds(results)) > 0)
    stop("workers kept starting from the same seed; run the analysis again", call. = FALSE)
  results
}

# Workers that may have started from the same seed as an earlier worker and
# so drawn the same replicates: told apart by what makes the seed (the
# second and the process id), never by the values drawn.
repeated_seeds <- function(results) {
  seen <- numeric(0)
  again <- integer(0)
  for (i in seq_along(results)) {
    candidates <- seed_candidates(results[[i]]$seed)
    if (any(candidates %in% seen)) again <- c(again, i)
    else seen <- c(seen, candidates)
  }
  again
}

# The user's fn, with its value checked: a finite, symmetric numeric p x p
# matrix.  fn gets a matrix of its own every pass (the native code refills
# one object), so that a matrix it keeps stays as it was.
checked_fn <- function(fn, p) {
  force(fn)
  function(m) {
    value <- fn(m * 1)
    if (!is.numeric(value) || !identical(dim(value), c(p, p)))
      stop("fn must return a numeric ", p, " x ", p, " matrix", call. = FALSE)
    if (!all(is.finite(value)))
      stop("fn returned a matrix with NA, NaN or infinite values", call. = FALSE)
    storage.mode(value) <- "double"
    asymmetry <- asymmetric_element(value)
    if (!is.null(asymmetry))
      stop("fn returned a matrix that is not symmetric (m[", asymmetry[1], ", ", asymmetry[2],
           "] and m[", asymmetry[2], ", ", asymmetry[1], "] differ by ",
           signif(abs(value[asymmetry[1], asymmetry[2]] - value[asymmetry[2], asymmetry[1]]), 3),
           "); eigenvalues are those of symmetric matrices, so return one, ",
           "e.g. (m + t(m)) / 2", call. = FALSE)
    value
  }
}

# Asymmetry beyond rounding, relative to the scale of each pair's rows.
symmetry_tolerance <- 1e-10

# The element (row, column), row < column, of a square matrix whose
# difference from its mirror image is the largest beyond rounding, or NULL
# when there is none.
# The difference of m[i, j] and m[j, i] is measured against
# sqrt(s[i] s[j]), s[i] the largest magnitude in row and column i: the
# scale of the values that rounding in either element could come from.  A
# matrix-wide scale would hide a real asymmetry among ordinary elements
# beside one huge element (a variance of 1e12 on the diagonal, say).
asymmetric_element <- function(value) {
  a <- abs(value)
  s <- pmax(apply(a, 1, max), apply(a, 2, max))
  excess <- abs(value - t(value)) / sqrt(outer(s, s))
  excess[is.nan(excess)] <- 0  # rows and columns of zeros
  if (!any(excess > symmetry_tolerance)) return(NULL)
  sort(arrayInd(which.max(excess), dim(value))[1, ])
}

# method: one or several of "pc", "fa" and "efa", each at most once, in the
# order given.
check_methods <- function(method) {
  choices <- c("pc", "fa", "efa")
  if (!is.character(method) || length(method) < 1 || anyNA(method) ||
      !all(method %in% choices))
    stop("method must be one or several of \"pc\" (components), \"fa\" and \"efa\" ",
         "(factors)", call. = FALSE)
  if (anyDuplicated(method))
    stop("method names ", name_list(unique(method[duplicated(method)])), " more than once",
         call. = FALSE)
  method
}

# Whether x names one of the choices, or is all of them (the default left as
# it stands, of which the first is taken).
is_choice <- function(x, choices) {
  is.character(x) && length(x) >= 1 && !anyNA(x) && all(x %in% choices) &&
    (length(x) == 1 || identical(x, choices))
}

# cores: a whole number from 1 to the number of cores of this machine.
check_cores <- function(cores) {
  cores <- check_count(cores, "cores", min = 1)
  if (cores == 1L) return(cores)
  available <- machine_cores()
  if (!is.na(available) && cores > available)
    stop("cores = ", cores, " is more than the ", available, " cores of this machine; ",
         "use at most ", available, call. = FALSE)
  cores
}

# parallel::detectCores(), asked once per session: on Linux it runs a shell
# command, some milliseconds that a small analysis would otherwise spend on
# every call.
.machine <- new.env(parent = emptyenv())
machine_cores <- function() {
  if (is.null(.machine$cores)) .machine$cores <- parallel::detectCores()
  .machine$cores
}
