# The assembled analysis against a plain R one on two real data sets: an
# `fn` that returns its matrix unchanged records the polychoric matrices of
# the observed data and of every replicate, and the eigenvalues, thresholds
# and counts are then worked out from those matrices with base R and psych
# (smc() for the squared multiple correlations, fa() for the one-factor
# minimum-residual communalities), as fa.parallel() computes them.

# The matrix of each method, made from a correlation matrix r of n rows.
plain_matrix <- list(
  pc = function(r, n) r,
  fa = function(r, n) {
    diag(r) <- psych::smc(r)
    r
  },
  efa = function(r, n) {
    fit <- psych::fa(r, nfactors = 1, fm = "minres", n.obs = n, warnings = FALSE)
    diag(r) <- fit$communality
    r
  }
)

# The leading run of positions whose observed eigenvalue is positive and
# above the threshold.
plain_count <- function(observed, threshold) {
  above <- observed > 0 & observed > threshold
  if (all(above)) length(above) else which.min(above) - 1L
}

real_sets <- function() {
  data(bfi, package = "psych", envir = environment())
  list(survey = survey, bfi = bfi[, 1:25])
}

test_that("thresholds and counts agree with a plain computation from the same replicates", {
  skip_if_not_installed("psych")
  nrep <- 20
  seed <- 11L
  # psych's fa() stops its search sooner than the package's minimum-residual
  # fit (about 1e-4 apart on the replicates' small eigenvalues); the other
  # two methods differ only by the eigenvalue routines.
  tolerance <- c(pc = 1e-10, fa = 1e-10, efa = 5e-4)
  for (set in names(sets <- real_sets())) {
    x <- sets[[set]]
    n <- nrow(x)
    seen <- list()
    recorded <- parallel_analysis(x, nrep = nrep, seed = seed, progress = FALSE,
                                  fn = function(m) {
                                    seen[[length(seen) + 1L]] <<- m
                                    m
                                  })
    expect_length(seen, nrep + 1)
    observed <- polychoric(x)
    is_observed <- vapply(seen, function(m)
      isTRUE(all.equal(unname(m), unname(observed), tolerance = 1e-12)), NA)
    expect_identical(sum(is_observed), 1L, info = set)
    replicates <- seen[!is_observed]
    # every replicate matrix is a positive definite correlation matrix, so
    # smc() needs no mending
    for (r in replicates) {
      expect_equal(diag(r), rep(1, ncol(x)))
      expect_gt(min(eigen(r, symmetric = TRUE, only.values = TRUE)$values), 0.01)
    }

    for (method in names(plain_matrix)) {
      info <- paste(set, method)
      pa <- parallel_analysis(x, nrep = nrep, method = method, seed = seed, progress = FALSE)
      values <- function(r)
        eigen(plain_matrix[[method]](r, n), symmetric = TRUE, only.values = TRUE)$values
      simulated <- t(vapply(replicates, values, numeric(ncol(x))))
      plain <- list(observed = values(observed),
                    mean = colMeans(simulated),
                    threshold = apply(simulated, 2, stats::quantile, probs = 0.95,
                                      names = FALSE))
      for (what in names(plain))
        expect_lt(max(abs(pa[[what]] - plain[[what]])), tolerance[[method]],
                  label = paste(info, what))
      expect_identical(pa$retained, plain_count(plain$observed, plain$threshold), info = info)
      # the count does not hang on a difference within the tolerance
      lead <- seq_len(min(pa$retained + 1L, ncol(x)))
      expect_gt(min(abs(plain$observed - plain$threshold)[lead]), 10 * tolerance[[method]])
    }
  }
})
