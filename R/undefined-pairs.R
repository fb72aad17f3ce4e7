# Pairs of items that have no polychoric correlation: the two never
# observed together, found here, and the pairs named in messages.  Pairs of
# which one item is constant in the rows where both are observed are found
# by the native pass over the pairs (varnik_correlation, varnik_analysis).

# "a and b, c and d" for pairs of item indices.
pair_names <- function(pairs, names) {
  sprintf("%s and %s", names[pairs[, 1]], names[pairs[, 2]])
}

# The pairs for a message: the first ten, and when there are more, every
# item they involve, so that none is hidden behind "and 5 more".
pairs_words <- function(pairs, names) {
  shown <- name_list(pair_names(pairs, names))
  if (nrow(pairs) <= 10) return(shown)
  involved <- names[sort(unique(c(pairs)))]
  paste0(shown, " (the items of these pairs: ", name_list(involved, max = Inf), ")")
}

# Whether some row of codes (a code matrix or a view) has no missing value,
# found natively by a pass that stops at the first such row.
has_complete_row <- function(codes) {
  .Call(varnik_complete_row, codes) > 0L
}

# The pairs (i, j), i < j, of columns of codes with no row observed in both,
# counted over blocks of rows so that no matrix of the codes' size is made.
never_together <- function(codes, n, block = 16384L) {
  together <- 0
  for (start in seq(1L, n, by = block)) {
    observed <- !is.na(code_rows(codes, start:min(n, start + block - 1L)))
    together <- together + crossprod(observed)
  }
  which(together == 0 & upper.tri(together), arr.ind = TRUE)
}
