# What the test files share: the one .Call wrapper of the native entry point
# and the generated ordinal data.  testthat sources this file before them.

# Cpolychoric through .Call, with an fn that hands the matrix back unchanged.
cpoly <- function(data, type = 2, nrep = 0, fn = function(m) list(m), env = environment()) {
  .Call(Cpolychoric, data, type, nrep, fn, env)
}

# An fn that keeps a copy of every matrix it is handed (the argument itself
# is refilled by the next pass, so a copy is taken) and returns it unchanged.
recorder <- function() {
  rec <- new.env()
  rec$seen <- list()
  rec$fn <- function(m) {
    rec$seen[[length(rec$seen) + 1L]] <- m + 0
    list(m)
  }
  rec
}

# The polychoric matrix of the observed codes, as Cpolychoric hands it to fn.
observed_matrix <- function(x) {
  rec <- recorder()
  cpoly(x, 2, 0, rec$fn)
  rec$seen[[1]]
}

# n x p ordinal codes 0..k-1 with a common factor, cut at the sample
# quantiles, so the columns correlate and every category is present.
ordinal <- function(n, p, k = 3, rho = 0.5, seed = 1) {
  set.seed(seed)
  common <- rnorm(n)
  x <- sqrt(rho) * common + sqrt(1 - rho) * matrix(rnorm(n * p), n)
  apply(x, 2, function(v) findInterval(v, quantile(v, seq_len(k - 1) / k)))
}

# Ordinal items from a one-factor latent normal model, coded 0..k-1, each
# with its own number of categories and loading, cut near equal-probability
# thresholds, with roughly `missing` of the cells set to NA.
ordinal_items <- function(n, categories, loadings, missing = 0.02, seed = 1) {
  set.seed(seed)
  f <- rnorm(n)
  cols <- lapply(seq_along(categories), function(j) {
    latent <- loadings[j] * f + sqrt(1 - loadings[j]^2) * rnorm(n)
    cuts <- qnorm(cumsum(rep(1 / categories[j], categories[j] - 1)) + rnorm(1, sd = 0.05))
    code <- findInterval(latent, cuts)
    code[runif(n) < missing] <- NA
    as.integer(code)
  })
  matrix(unlist(cols), n, length(categories))
}

# polycor's two-step estimate (thresholds from the margins, then the
# likelihood over rho) on the complete pairs of columns i and j.
polycor_pair <- function(x, i, j) {
  x <- as.data.frame(x)
  ok <- !is.na(x[[i]]) & !is.na(x[[j]])
  polycor::polychor(x[[i]][ok], x[[j]][ok], ML = FALSE)
}

# Absolute agreement within tol, naming the case when it fails.
expect_within <- function(object, expected, tol, label = "") {
  expect_lt(abs(object - expected), tol, label = sprintf("%s |%.6f - %.6f|", label, object, expected))
}

# Eight items of one factor and a ninth that nearly is the sum of four of
# them: the polychoric matrix is nearly singular, every squared multiple
# correlation comes close to 1 and "fa" over-extracts.
nearly_singular_items <- function() {
  set.seed(3)
  n <- 300
  f <- rnorm(n)
  z <- sapply(1:8, function(j) 0.5 * f + sqrt(0.75) * rnorm(n))
  x <- apply(z, 2, findInterval, vec = c(-0.5, 0.5))
  s <- rowSums(z[, 1:4]) + rnorm(n, sd = 0.05)
  cbind(x, findInterval(s, quantile(s, c(0.3, 0.7))))
}

# Replicate codes drawn by R from each stream, as draw_replicate() draws them.
r_draws <- function(codes, streams) {
  plan <- replicate_plan(codes)
  old <- get0(".Random.seed", envir = globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  lapply(seq_len(ncol(streams)), function(r) {
    assign(".Random.seed", streams[, r], envir = globalenv())
    draw_replicate(plan)
  })
}

# Eigenvalues of each stream's replicate the way the R code computed them
# before the analysis went native: R's draws, then one call of the entry
# point per replicate with the method's transform as fn.
r_way <- function(items, streams, method) {
  transform <- method_transform(method)
  t(vapply(r_draws(item_codes(items), streams), function(codes) {
    res <- .Call(varnik:::Cpolychoric, codes, 2L, 0L, function(m) list(transform(m)),
                 environment())
    rev(res[[1]])
  }, numeric(items$p)))
}
