# The result of a parallel analysis: the thresholds by the decision rule,
# their Monte Carlo error, and the counts, one per method, all assembled from
# the observed and simulated eigenvalues.

# The confidence level of every Monte Carlo interval of a threshold.
.mc_level <- 0.95

# The varnik_pa object, assembled from each method's decision.  observed and
# simulated are, for one method, a p-vector and an nrep x p matrix (largest
# first), and for several, named lists of those, one per method in the order
# asked.  heywood is the number of communalities at the cap in each
# replicate (method "efa"), or NULL.
new_varnik_pa <- function(observed, simulated, quantile, correlation, categories, n,
                          method, call, generator = NULL, seed = NULL, rule = "quantile",
                          heywood = NULL, heywood_observed = NULL, exact = FALSE) {
  several <- length(method) > 1
  if (!several) {
    observed <- stats::setNames(list(observed), method)
    simulated <- stats::setNames(list(simulated), method)
  }
  parts <- lapply(method, function(m) method_decision(observed[[m]], simulated[[m]], rule,
                                                      quantile))
  names(parts) <- method
  # One method: vectors, as the single analysis always had them.  Several: a
  # column per method.
  gather <- function(field) {
    if (!several) return(parts[[1]][[field]])
    sapply(parts, `[[`, field)
  }
  retained <- vapply(parts, `[[`, integer(1), "retained")
  if (!several) retained <- unname(retained)
  p <- length(observed[[1]])
  pa <- list(observed = if (several) sapply(observed, identity) else observed[[1]],
             simulated = if (several) simulated else simulated[[1]],
             mean = gather("mean"), threshold = gather("threshold"), retained = retained,
             correlation = correlation, categories = categories, n = n, p = p,
             nrep = nrow(simulated[[1]]), method = method, quantile = quantile,
             generator = generator, seed = seed, call = call, rule = rule,
             lower = gather("lower"), upper = gather("upper"), level = .mc_level,
             heywood = if (!is.null(heywood)) sum(heywood > 0L),
             heywood_observed = heywood_observed, exact = exact)
  if (several) {
    for (field in c("observed", "mean", "threshold", "lower", "upper"))
      dimnames(pa[[field]]) <- list(NULL, method)
  }
  structure(pa, class = "varnik_pa")
}

# What one method decides: the mean of the simulated eigenvalues and the
# threshold at every position by the rule, the threshold's Monte Carlo
# interval, and the count of positions retained.  Each column is sorted once
# for both.
method_decision <- function(observed, simulated, rule, quantile) {
  sorted <- sorted_columns(simulated)
  threshold <- rule_threshold(simulated, rule, quantile, sorted)
  interval <- threshold_interval(simulated, rule, quantile, sorted = sorted)
  list(mean = colMeans(simulated), threshold = threshold, lower = interval$lower,
       upper = interval$upper, retained = retained_count(observed, threshold))
}

# The threshold at every position by the decision rule:
#   quantile  the `quantile` quantile of the simulated eigenvalues;
#   mean      their mean (Horn 1965);
#   crawford  the quantile at the first position, the mean after it
#             (Crawford et al. 2010).
rule_threshold <- function(simulated, rule, quantile, sorted = sorted_columns(simulated)) {
  if (rule == "mean") return(colMeans(simulated))
  q <- column_quantiles(sorted, quantile)
  switch(rule, quantile = q, crawford = c(q[1], colMeans(simulated)[-1]))
}

# Every column of a matrix in increasing order, by one ordering of the
# whole matrix.
sorted_columns <- function(simulated) {
  if (anyNA(simulated)) stop("the simulated eigenvalues have missing values")
  o <- order(col(simulated), simulated, method = "radix")
  matrix(simulated[o], nrow(simulated), ncol(simulated))
}

# The `quantile` quantile of each column (stats::quantile's default, type
# 7), from the sorted columns: the order statistic at floor(1 + (n - 1) q),
# moved towards the next by the fraction beyond it where the two differ,
# in stats::quantile's arithmetic, so the same doubles.
column_quantiles <- function(sorted, quantile) {
  n <- nrow(sorted)
  index <- 1 + (n - 1) * quantile
  lo <- floor(index)
  hi <- ceiling(index)
  qs <- sorted[lo, ]
  upper <- sorted[hi, ]
  i <- which(index > lo & upper != qs)
  h <- index - lo
  qs[i] <- (1 - h) * qs[i] + h * upper[i]
  qs
}

# The count of leading observed eigenvalues above their thresholds, stopping
# at the first that is not.  A position whose observed eigenvalue is not
# positive is never retained: reduced matrices have negative eigenvalues, and
# a simulated threshold below zero says nothing about a factor.
retained_count <- function(observed, threshold) {
  above <- observed > threshold & observed > 0
  as.integer(if (all(above)) length(above) else which.min(above) - 1L)
}

# Which positions use the quantile (the others the mean) under a rule.
uses_quantile <- function(rule, p) {
  switch(rule, quantile = rep(TRUE, p), mean = rep(FALSE, p), crawford = seq_len(p) == 1L)
}

# The Monte Carlo interval of every threshold at level .mc_level: for a
# quantile, the distribution-free interval of the population quantile from
# the order statistics of the nrep replicate values (the count of replicates
# below the quantile is binomial(nrep, quantile), so X(l) <= xi < X(u) has
# probability pbinom(u - 1) - pbinom(l - 1), at least the level).  Too few
# replicates for an order statistic on one side (the 95 % quantile of fewer
# than 72 replicates has none above it): that side mirrors the other
# about the threshold, as the sample quantile is close to normal; with
# neither, the normal-theory half-width of a sample quantile,
# z sd sqrt(q (1 - q) / nrep) / dnorm(qnorm(q)).  A quantile of 1 (the
# largest value) gets no interval: its bounds are the threshold itself.  For
# a mean, the mean plus and minus the normal quantile times its standard
# error.
threshold_interval <- function(simulated, rule, quantile, level = .mc_level,
                               sorted = sorted_columns(simulated)) {
  nrep <- nrow(simulated)
  p <- ncol(simulated)
  lower <- upper <- numeric(p)
  z <- stats::qnorm(1 - (1 - level) / 2)
  by_quantile <- uses_quantile(rule, p)
  if (any(by_quantile)) {
    ranks <- quantile_ranks(nrep, quantile, level)
    centres <- column_quantiles(sorted, quantile)
    for (j in which(by_quantile)) {
      column <- sorted[, j]
      centre <- centres[j]
      lo <- if (ranks[1] >= 1) column[ranks[1]] else NA
      hi <- if (ranks[2] <= nrep) column[ranks[2]] else NA
      if (quantile >= 1) {
        lo <- hi <- centre
      } else if (is.na(lo) && is.na(hi)) {
        half <- z * stats::sd(column) * sqrt(quantile * (1 - quantile) / nrep) /
          stats::dnorm(stats::qnorm(quantile))
        if (!is.finite(half)) half <- Inf
        lo <- centre - half
        hi <- centre + half
      } else if (is.na(lo)) {
        lo <- centre - (hi - centre)
      } else if (is.na(hi)) {
        hi <- centre + (centre - lo)
      }
      lower[j] <- lo
      upper[j] <- hi
    }
  }
  if (any(!by_quantile)) {
    j <- which(!by_quantile)
    centre <- colMeans(simulated[, j, drop = FALSE])
    se <- if (nrep > 1) apply(simulated[, j, drop = FALSE], 2, stats::sd) / sqrt(nrep)
          else rep(Inf, length(j))
    lower[j] <- centre - z * se
    upper[j] <- centre + z * se
  }
  list(lower = lower, upper = upper)
}

# The ranks l and u of the order statistics that bound the `quantile`
# quantile with probability at least `level`: l may be 0 and u nrep + 1,
# a side left open.
quantile_ranks <- function(nrep, quantile, level = .mc_level) {
  tail <- (1 - level) / 2
  c(stats::qbinom(tail, nrep, quantile), stats::qbinom(1 - tail, nrep, quantile) + 1)
}

# The positions whose observed eigenvalue lies inside its threshold's
# interval among those that decide the count of one method: every retained
# position (one falling below its threshold would cut the count there) and
# the first one not retained.  Non-positive observed eigenvalues never count.
uncertain_positions <- function(observed, lower, upper, retained) {
  k <- seq_len(min(retained + 1L, length(observed)))
  k[observed[k] > 0 & observed[k] >= lower[k] & observed[k] <= upper[k]]
}

# How many replicates would settle each of the positions: the number at
# which the observed eigenvalue would lie outside its threshold's interval
# with probability .settle_probability (0.9).  The interval's side towards the
# observed value is z standard errors of the threshold, s = side / z, and a
# threshold from N replicates has standard error u = s sqrt(nrep / N).  The
# threshold infinitely many replicates would give is itself known only to
# within s of today's: taken as normal about it, the gap between the
# observed value and the threshold of N replicates is normal with mean
# today's gap g and variance s^2 + u^2, and the count is settled when that
# gap passes z u in size.  settle_replicates() solves for u.  Inf when a
# side is unbounded (one replicate).
replicates_to_settle <- function(x, method, positions) {
  part <- method_part(x, method)
  z <- stats::qnorm(1 - (1 - x$level) / 2)
  vapply(positions, function(j) {
    gap <- part$observed[j] - part$threshold[j]
    side <- if (gap > 0) part$upper[j] - part$threshold[j] else part$threshold[j] - part$lower[j]
    settle_replicates(abs(gap), side / z, x$nrep, z)
  }, numeric(1))
}

# The chance, at the number of replicates the uncertain note gives, that
# the observed value is clear of its threshold's interval.  Tried on
# replicates whose threshold lies a quarter to two of its standard errors
# from the observed value, 0.9 settles the count in 83 to 100 % of runs
# (0.8 in 35 to 99 %, at a quarter the replicates).
.settle_probability <- 0.9

# The replicates N at which an observed value `gap` from a threshold whose
# standard error is s at nrep replicates is clear of the threshold's
# interval (z standard errors on either side) with the probability p:
# P(|X| > z u) = p for X normal with mean gap and variance s^2 + u^2,
# u = s sqrt(nrep / N).
settle_replicates <- function(gap, s, nrep, z, p = .settle_probability) {
  if (!is.finite(s) || !is.finite(gap)) return(Inf)
  if (s <= 0) return(nrep)
  clear <- function(u) {
    sd <- sqrt(s^2 + u^2)
    stats::pnorm((-z * u - gap) / sd) + stats::pnorm((gap - z * u) / sd) - p
  }
  lo <- s * 1e-6
  if (clear(lo) < 0) return(Inf)
  if (clear(s) >= 0) return(nrep)
  u <- stats::uniroot(clear, c(lo, s), tol = s * 1e-9)$root
  nrep * (s / u)^2
}

# One method's columns of an analysis, as a one-method analysis holds them.
method_part <- function(x, method) {
  if (length(x$method) == 1)
    return(list(observed = x$observed, simulated = x$simulated, mean = x$mean,
                threshold = x$threshold, lower = x$lower, upper = x$upper,
                retained = x$retained))
  list(observed = x$observed[, method], simulated = x$simulated[[method]],
       mean = x$mean[, method], threshold = x$threshold[, method],
       lower = x$lower[, method], upper = x$upper[, method],
       retained = x$retained[[method]])
}
