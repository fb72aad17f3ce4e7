# The user's fn, the function of a correlation matrix whose eigenvalues are
# compared in place of a method's: its value checked to be a finite,
# symmetric matrix of the right size.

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
