# The matrices whose eigenvalues a parallel analysis compares, one per
# method, applied alike to the observed and to every simulated correlation
# matrix:
#
#   pc   the correlation matrix itself: principal components (Horn 1965).
#   fa   the reduced matrix with squared multiple correlations on the
#        diagonal (Humphreys and Ilgen 1969).
#   efa  the reduced matrix with the communalities of a one-factor
#        minimum-residual solution on the diagonal, as psych's fa.parallel
#        computes its factor eigenvalues.
#
# Horn, J. L. (1965). A rationale and test for the number of factors in
#   factor analysis. Psychometrika, 30, 179-185.
# Humphreys, L. G. and Ilgen, D. R. (1969). Note on a criterion for the
#   number of common factors. Educational and Psychological Measurement, 29,
#   571-578.
# Harman, H. H. and Jones, W. H. (1966). Factor analysis by minimizing
#   residuals (minres). Psychometrika, 31, 351-368.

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
# evaluations.
one_factor_communalities <- function(r) {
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
  fit$par^2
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

# Below this smallest eigenvalue a correlation matrix is called nearly
# singular: a hundredth of the mean eigenvalue of 1, where squared multiple
# correlations of 0.99 and more become possible.
.near_singular <- 0.01

# Warnings about the observed correlation matrix and the count drawn from
# it: a matrix that is not positive definite (mended for method "fa") or
# nearly singular, and a count that keeps every item.
warn_unsound <- function(correlation, method, retained) {
  p <- ncol(correlation)
  smallest <- min(eigen(correlation, symmetric = TRUE, only.values = TRUE)$values)
  shown <- format(signif(smallest, 3))
  if (smallest < 1e-6) {
    warning("the polychoric correlation matrix is not positive definite (smallest eigenvalue ",
            shown, "), as happens with sparse tables",
            if (method == "fa") "; it was made positive definite for the squared multiple correlations",
            ". Factor counts from it are doubtful: prefer method = \"efa\" or \"pc\", ",
            "merge sparse categories or collect more data", call. = FALSE)
  } else if (smallest < .near_singular) {
    warning("the polychoric correlation matrix is nearly singular (smallest eigenvalue ",
            shown, "): ",
            if (method == "fa") paste0("squared multiple correlations approach 1, so method = ",
                                       "\"fa\" over-extracts; prefer method = \"efa\" or ",
                                       "\"pc\", and "),
            "look for items that (nearly) repeat others", call. = FALSE)
  }
  if (retained == p)
    warning("every one of the ", p, " items is retained, which says nothing about their ",
            "structure (smallest eigenvalue of the polychoric correlation matrix ", shown,
            "); try method = \"efa\" or \"pc\"", call. = FALSE)
  invisible(smallest)
}
