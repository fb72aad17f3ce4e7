# What is said of the observed correlation matrix and the count drawn from
# it.  The matrices whose eigenvalues a parallel analysis compares, one per
# method, applied alike to the observed and to every simulated correlation
# matrix, are made natively (src/reduced.cpp):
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

# Below this smallest eigenvalue a correlation matrix is called nearly
# singular: a hundredth of the mean eigenvalue of 1, where squared multiple
# correlations of 0.99 and more become possible.
.near_singular <- 0.01

# Warnings about the observed correlation matrix and the count drawn from
# it: a matrix that is not positive definite (mended for method "fa") or
# nearly singular, and a count that keeps every item.  The advice names
# only methods other than the one used, and a pair of items that nearly
# repeat each other, when that is the cause, rather than sparse tables.
warn_unsound <- function(correlation, method, retained) {
  p <- ncol(correlation)
  e <- eigen(correlation, symmetric = TRUE)
  smallest <- e$values[p]
  shown <- format(signif(smallest, 3))
  others <- setdiff(c("efa", "pc"), method)
  prefer <- function(arg) if (length(others) > 0) arg("method", others, "or")
  twin <- near_duplicate(correlation, e$vectors[, p])
  repeated <- if (!is.null(twin))
    sprintf("items %s and %s nearly repeat each other (polychoric correlation %s)",
            twin$names[1], twin$names[2], format(round(twin$r, 4), nsmall = 2))
  warn <- function(what, words) {
    varnik_warning(what, words, smallest = smallest, method = method, items = twin$names)
  }
  if (smallest < 1e-6) {
    mended <- if ("fa" %in% method) "; it was made positive definite for the squared multiple correlations"
    if (!is.null(repeated)) {
      warn("not_positive_definite", function(arg) paste0(
        "the polychoric correlation matrix is not positive definite (smallest eigenvalue ",
        shown, "): ", repeated, mended, ". Leave one of the two out, or combine them"))
    } else {
      warn("not_positive_definite", function(arg) paste0(
        "the polychoric correlation matrix is not positive definite (smallest eigenvalue ",
        shown, "), as happens with sparse tables", mended,
        if (length(others) == 0 || identical(method, "pc")) ". Counts from it are doubtful: "
        else paste0(". Factor counts from it are doubtful: prefer ", prefer(arg), ", "),
        "merge sparse categories or collect more data"))
    }
  } else if (smallest < .near_singular) {
    warn("nearly_singular", function(arg) paste0(
      "the polychoric correlation matrix is nearly singular (smallest eigenvalue ",
      shown, "): ",
      if ("fa" %in% method) paste0("squared multiple correlations approach 1, so ",
                                   arg("method", "fa"), " over-extracts; prefer ", prefer(arg),
                                   ", and "),
      if (!is.null(repeated)) paste0(repeated, ": leave one of the two out")
      else "look for items that (nearly) repeat others"))
  }
  if (retained == p)
    varnik_warning("all_retained", function(arg) paste0(
      "every one of the ", p, " items is retained, which says nothing about their ",
      "structure (smallest eigenvalue of the polychoric correlation matrix ", shown, ")",
      if (length(others) > 0) paste0("; try ", prefer(arg))),
      smallest = smallest, method = method)
  invisible(smallest)
}

# The pair of items behind a (nearly) vanishing eigenvalue, when one pair
# is: the eigenvector of the smallest eigenvalue lies almost wholly (80 %)
# on two items whose correlation is at least 0.9 in size, as for an item
# given twice.  Sparse tables spread it over many items.  NULL when no
# pair is.
near_duplicate <- function(correlation, vector) {
  if (anyNA(vector)) return(NULL)
  top <- order(-abs(vector))[1:2]
  r <- correlation[top[1], top[2]]
  if (sum(vector[top]^2) < 0.8 || abs(r) < 0.9) return(NULL)
  top <- sort(top)
  names <- colnames(correlation)
  if (is.null(names)) names <- paste0("V", seq_len(ncol(correlation)))
  list(names = names[top], r = r)
}
