# The retention criteria computed from the observed correlation matrix alone,
# and the factor fit the simulated criteria start from:
#
#   map    Velicer's minimum average partial: after the first m principal
#          components are partialled out of the correlation matrix, the
#          average squared partial correlation; the count is the m at which
#          it is smallest (m = 0 is the matrix itself, so items that share
#          nothing give 0).
#   map4   the same with the fourth powers of the partial correlations
#          (Velicer, Eaton and Fava 2000), which they found less prone to
#          under-extraction.
#   ekc    the empirical Kaiser criterion (Braeken and van Assen 2017): the
#          j-th eigenvalue is retained while it exceeds its reference
#          max(1, (1 + sqrt(p / n))^2 (p - sum of the j - 1 larger
#          eigenvalues) / (p - j + 1)), the asymptotic upper edge of the
#          Marchenko-Pastur distribution of eigenvalues of null data,
#          rescaled by the variance the larger eigenvalues leave.
#   paf    iterated principal axis factoring from squared multiple
#          correlations, the fit of the factor models of revised parallel
#          analysis and comparison data.
#
# Velicer, W. F. (1976). Determining the number of components from the
#   matrix of partial correlations. Psychometrika, 41, 321-327.
# Velicer, W. F., Eaton, C. A. and Fava, J. L. (2000). Construct
#   explication through factor or component analysis: a review and
#   evaluation of alternative procedures for determining the number of
#   factors or components. In R. D. Goffin and E. Helmes (eds.), Problems
#   and solutions in human assessment (pp. 41-71). Kluwer.
# Braeken, J. and van Assen, M. A. L. M. (2017). An empirical Kaiser
#   criterion. Psychological Methods, 22, 450-466.

# The average squared and fourth-power partial correlations after 0, 1, ...,
# p - 2 principal components of r are partialled out: a list of `squared`
# and `fourth`, element m + 1 for m components.  With m = p - 1 components
# the residual matrix has rank one and every partial correlation is +-1, so
# the last step is left out.  A residual variance that is not positive (a
# matrix that is not positive semi-definite) ends the steps there.
map_values <- function(r) {
  p <- ncol(r)
  e <- eigen(r, symmetric = TRUE)
  loadings <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), p)
  off <- p * (p - 1)
  squared <- fourth <- rep(NA_real_, max(p - 1L, 1L))
  for (m in 0:max(p - 2L, 0L)) {
    residual <- if (m == 0) r
                else r - tcrossprod(loadings[, seq_len(m), drop = FALSE])
    d <- diag(residual)
    if (any(!(d > 0))) break
    partial <- residual / sqrt(outer(d, d))
    diag(partial) <- 0
    squared[m + 1L] <- sum(partial^2) / off
    fourth[m + 1L] <- sum(partial^4) / off
  }
  list(squared = squared, fourth = fourth)
}

# The count of a MAP curve: the number of components at its minimum.
map_count <- function(values) as.integer(which.min(values) - 1L)

# The empirical Kaiser criterion's reference eigenvalues for the observed
# eigenvalues (largest first) of p items and n respondents.
ekc_reference <- function(values, n) {
  p <- length(values)
  j <- seq_len(p)
  before <- c(0, cumsum(values)[-p])
  pmax(1, (1 + sqrt(p / n))^2 * (p - before) / (p - j + 1))
}

# The count of leading eigenvalues above their references.
leading_count <- function(observed, reference) {
  above <- observed > reference
  as.integer(if (all(above)) length(above) else which.min(above) - 1L)
}

# The loadings (p x m) of the m-factor principal axis solution of r,
# natively (principal_axis.cpp): squared multiple correlations as the first
# communalities, then the communalities of the m leading eigenvectors of the
# reduced matrix, again until none changes by 1e-6 or more (at most 1000
# steps), each held at 0.995 so that the model's unique variances stay
# positive.  m = 0 gives a p x 0 matrix.
paf_loadings <- function(r, m) .Call(varnik_paf, r, as.integer(m))
