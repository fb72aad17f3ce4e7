# The oracles the native analysis is held to: the way the package's R code
# drew and reduced the replicates before the analysis went native.  Replicate
# codes drawn from R's generator by sample.int(), item after item
# (replicate_plan(), draw_replicate()); the reduced matrices of the factor
# methods from R's eigen(), solve() and an L-BFGS-B one-factor fit
# (method_transform()); the prepared items' codes as a matrix (item_codes()).

# A function that puts back the generator as it is now: its state, or, when
# there is none yet, its kinds with no state.  Only .Random.seed is written
# when there is a state (no set.seed() or RNGkind(), which would also drop a
# Box-Muller normal held in reserve).
keep_random_state <- function() {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.null(saved))
    return(function() assign(".Random.seed", saved, envir = globalenv()))
  kinds <- RNGkind()
  function() {
    suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
}

# What a replicate draws from, worked out once per analysis from the codes:
# per item its categories, its count of non-missing cells and their
# proportions, and its missing rows (few, as a rule: nothing of the size of
# the data is kept beside it).
replicate_plan <- function(codes) {
  n <- nrow(codes)
  p <- ncol(codes)
  k <- integer(p)
  count <- integer(p)
  prob <- vector("list", p)
  missing <- vector("list", p)
  for (j in seq_len(p)) {
    column <- codes[, j]
    absent <- which(is.na(column))
    tally <- tabulate(column + 1L)  # NA is not counted
    k[j] <- length(tally)
    count[j] <- n - length(absent)
    prob[[j]] <- tally / count[j]
    missing[j] <- list(if (length(absent) > 0) absent)
  }
  list(n = n, p = p, k = k, count = count, prob = prob, missing = missing)
}

# One replicate's codes, drawn from the current stream of R's generator:
# item by item, one uniform per non-missing cell in row order.  The code
# matrix is the only thing of the size of the data that a replicate makes.
draw_replicate <- function(plan) {
  codes <- matrix(0L, plan$n, plan$p)
  for (j in seq_len(plan$p)) {
    drawn <- sample.int(plan$k[j], plan$count[j], replace = TRUE, prob = plan$prob[[j]]) - 1L
    absent <- plan$missing[[j]]
    if (is.null(absent)) {
      codes[, j] <- drawn
    } else {
      column <- rep.int(NA_integer_, plan$n)
      column[-absent] <- drawn
      codes[, j] <- column
    }
  }
  codes
}

# The codes of prepared items as an n x p matrix (the native code reads
# them where they are, through the view).
item_codes <- function(items) {
  codes <- items$codes
  if (is.matrix(codes)) {
    storage.mode(codes) <- "integer"
    return(codes)
  }
  out <- matrix(0L, codes$nrow, length(codes$columns))
  for (j in seq_along(codes$columns)) {
    v <- codes$columns[[j]]
    v <- if (is.null(v)) codes$matrix[, j] else as.integer(v)
    out[, j] <- v - codes$offset[j]
  }
  dimnames(out) <- list(codes$rows, codes$names)
  out
}

# Largest communality of the minimum-residual solution.
.max_communality <- 0.995

# The transform of each correlation matrix for a method.
method_transform <- function(method) {
  switch(method, pc = identity, fa = reduced_correlation, efa = efa_correlation)
}

# The reduced correlation matrix: squared multiple correlations on the
# diagonal, the matrix made positive definite first.
reduced_correlation <- function(r) {
  r <- floor_eigenvalues(r)
  diag(r) <- 1 - 1 / diag(solve(r))
  r
}

# The reduced correlation matrix with the communalities of a one-factor
# minimum-residual solution on the diagonal.  The matrix itself is not
# mended: the solution needs no inverse, and a matrix that is not positive
# definite shows it in its trailing eigenvalues.
efa_correlation <- function(r) {
  diag(r) <- one_factor_communalities(r)
  r
}

# Largest communality of the minimum-residual solution: a uniqueness of at
# least 0.005, the bound psych's fa puts on it, so no Heywood case reaches 1.
# Random data reach it often: a one-factor fit of a replicate's weak, noisy
# correlations may load one item as much as the bound allows (in 10 to 27 %
# of replicates on typical item sets), which gives that replicate a large
# first eigenvalue of its reduced matrix and so raises the first threshold.
.max_communality <- 0.995

# Communalities of the one-factor minimum-residual (unweighted least squares)
# solution: the loadings l that minimise the sum of squared off-diagonal
# residuals, sum over i != j of (r[i, j] - l[i] l[j])^2, with l[i]^2 at most
# .max_communality.  L-BFGS-B on the loadings with the exact gradient
# -4 E l (E the residual matrix with a zero diagonal), started from one
# principal-axis step on the squared multiple correlations.  The objective
# is scaled up (fnscale) so that the stopping rule, relative to the larger
# of the objective and 1, still bites when the fit is nearly exact: an exact
# one-factor matrix gives its loadings back to about 1e-12, in some tens of
# evaluations.  one_factor_fit() also counts the communalities held at the
# cap (Heywood cases).
one_factor_communalities <- function(r) one_factor_fit(r)$communalities

one_factor_fit <- function(r) {
  off <- r
  diag(off) <- 0
  residual <- function(l) {
    e <- off - tcrossprod(l)
    diag(e) <- 0
    e
  }
  bound <- sqrt(.max_communality)
  start <- reduced_correlation(r)
  first <- eigen(start, symmetric = TRUE)
  l0 <- first$vectors[, 1] * sqrt(max(first$values[1], 0))
  fit <- stats::optim(pmin(pmax(l0, -bound), bound),
                      function(l) sum(residual(l)^2),
                      function(l) -4 * drop(residual(l) %*% l),
                      method = "L-BFGS-B", lower = -bound, upper = bound,
                      control = list(factr = 1, fnscale = 1e-6, maxit = 1000))
  list(communalities = fit$par^2, at_cap = sum(abs(fit$par) >= bound))
}

# The correlation matrix r with its eigenvalues below `floor` raised to it and
# its unit diagonal restored, so that it is positive definite; r itself when
# no eigenvalue is below `floor`.
floor_eigenvalues <- function(r, floor = 1e-6) {
  e <- eigen(r, symmetric = TRUE)
  if (min(e$values) >= floor) return(r)
  fixed <- e$vectors %*% (pmax(e$values, floor) * t(e$vectors))
  s <- 1 / sqrt(diag(fixed))
  fixed <- fixed * outer(s, s)
  fixed <- (fixed + t(fixed)) / 2
  diag(fixed) <- 1
  fixed
}
