# Fixtures and references of the retention criteria's tests: ordinal data
# of a known structure, and the factor fits written in R, operation for
# operation as the package computed them before they were made native (the
# reference the native principal axis solution and the search for
# comparison data's populations are held to, bit for bit).

# Ordinal data of a known factor structure: `factors` independent factors,
# `per` items each with loading `loading`, `k` categories at equal latent
# steps.
structured <- function(n, factors, per, loading = 0.7, k = 4, seed = 1) {
  set.seed(seed)
  p <- factors * per
  L <- matrix(0, p, factors)
  for (f in seq_len(factors)) L[(f - 1) * per + seq_len(per), f] <- loading
  z <- matrix(rnorm(n * factors), n) %*% t(L) +
    matrix(rnorm(n * p), n) %*% diag(sqrt(1 - rowSums(L^2)))
  cuts <- qnorm(seq_len(k - 1) / k)
  codes <- apply(z, 2, function(v) findInterval(v, cuts))
  storage.mode(codes) <- "integer"
  codes
}

# The squared multiple correlations, the matrix first made positive definite
# when an eigenvalue is below 1e-6.
reference_smc <- function(r) {
  e <- eigen(r, symmetric = TRUE)
  if (min(e$values) < 1e-6) {
    r <- e$vectors %*% (pmax(e$values, 1e-6) * t(e$vectors))
    r <- r / sqrt(outer(diag(r), diag(r)))
  }
  1 - 1 / diag(solve(r))
}

# The m-factor principal axis loadings, communalities at most 0.995.
reference_paf <- function(r, m, tol = 1e-6, max_iter = 1000) {
  p <- ncol(r)
  if (m == 0) return(matrix(0, p, 0))
  h <- pmin(reference_smc(r), 0.995)
  loadings <- NULL
  for (iteration in seq_len(max_iter)) {
    reduced <- r
    diag(reduced) <- h
    e <- eigen(reduced, symmetric = TRUE)
    loadings <- e$vectors[, seq_len(m), drop = FALSE] %*%
      diag(sqrt(pmax(e$values[seq_len(m)], 0)), m)
    updated <- pmin(rowSums(loadings^2), 0.995)
    change <- max(abs(updated - h))
    h <- updated
    if (change < tol) break
  }
  loadings
}

# Comparison data's k-factor population (Ruscio and Kaczetow 2008): the
# residual added to the intermediate matrix while the fit improves, halved
# back from the best one otherwise, until five trials in a row have not
# improved it; the population of the best trial and its RMSR.
reference_cd_population <- function(codes, target, k, state, size, exact = FALSE) {
  ns <- asNamespace("varnik")
  intermediate <- target
  best <- Inf
  best_matrix <- target
  best_residual <- NULL
  best_pop <- NULL
  trials <- 0L
  lower <- lower.tri(target)
  while (trials < 5L) {
    pop <- .Call(ns$varnik_cd_population, codes, reference_paf(intermediate, k), state, size, 1L)
    reproduced <- .Call(ns$varnik_correlation, pop, exact, 1L)$correlation
    reproduced[is.na(reproduced)] <- 0
    residual <- target - reproduced
    rmsr <- sqrt(mean(residual[lower]^2))
    if (rmsr < best) {
      best <- rmsr
      best_matrix <- intermediate
      best_residual <- residual
      best_pop <- pop
      intermediate <- intermediate + 1 * residual
      trials <- 0L
    } else {
      trials <- trials + 1L
      intermediate <- best_matrix + 1 * 0.5^trials * best_residual
    }
  }
  list(codes = best_pop, rmsr = best)
}
