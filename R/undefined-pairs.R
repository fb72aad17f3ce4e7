# Pairs of items that have no polychoric correlation: one of the two is
# constant in the rows where both are observed, or the two are never
# observed together.

# Pairs of items of which one takes a single value in the rows where both
# are observed, so that the pair has no correlation: a two-column matrix of
# item indices, first < second.  Only items with missing answers restrict
# another item's rows; for each, the other items' counts over its observed
# rows are their counts over all rows less those over its missing rows.
# Nothing of the size of the code matrix is made: a column, or the missing
# rows of one column, at a time.
constant_pairs <- function(items) {
  categories <- items$categories
  p <- items$p
  none <- matrix(integer(0), 0, 2)
  if (isFALSE(items$missing)) return(none)
  # Complete rows are observed in every pair: when every item takes two
  # values in some of them, no pair can have a constant item.  Those among
  # the first 256 rows usually show it; else all of them (at most 4096 are
  # looked at).
  complete <- attr(items, "complete")
  if (is.null(complete)) {
    first <- code_rows(items$codes, seq_len(min(items$n, 256L)))
    if (takes_two_values(first, which(stats::complete.cases(first)), categories))
      return(none)
  }
  codes <- item_codes(items)
  if (!anyNA(codes)) return(none)
  if (is.null(complete)) complete <- which(stats::complete.cases(codes))
  if (takes_two_values(codes, complete[seq_len(min(length(complete), 4096L))], categories))
    return(none)
  # Item i's counts go to bins first[i] .. first[i] + categories[i] - 1.
  first <- cumsum(c(1L, categories[-p]))
  bins <- sum(categories)
  counts <- function(rows) {
    if (length(rows) * p > 2^20)  # a few rows of all items at once, or an item at a time
      return(unlist(lapply(seq_len(p), function(i) tabulate(codes[rows, i] + 1L, categories[i]))))
    tabulate(codes[rows, , drop = FALSE] + rep_each(first, length(rows)), bins)
  }
  bin_item <- rep(seq_len(p), categories)
  total <- counts(seq_len(nrow(codes)))
  pairs <- none
  for (j in which(vapply(seq_len(p), function(j) anyNA(codes[, j]), NA))) {
    left <- total - counts(which(is.na(codes[, j])))  # counts over the rows where j is observed
    values <- tabulate(bin_item[left > 0], p)          # distinct values of each item there
    single <- setdiff(which(values < 2), j)
    if (length(single) > 0)
      pairs <- rbind(pairs, cbind(pmin(single, j), pmax(single, j)))
  }
  unique(pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE])
}

# Whether every item (column of codes) takes two values in the given rows.
# An item is constant there when m * sum(v^2) == sum(v)^2 (m times m times
# its variance): for codes below 1024 over at most 4096 rows the squares fit
# an int and the sums are exact in doubles.
takes_two_values <- function(codes, rows, categories) {
  m <- length(rows)
  if (m < 2L) return(FALSE)
  some <- codes[rows, , drop = FALSE]
  p <- ncol(codes)
  if (m <= 4096L && max(categories) <= 1024L) {
    sums <- .colSums(some, m, p)
    return(all(m * .colSums(some * some, m, p) != sums * sums))
  }
  all(colSums(some != rep_each(some[1L, ], m)) > 0)
}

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

# Whether some row of codes has no missing value; its first rows usually
# show one.  When every row had to be looked at, known() is given the
# indices of the complete rows.
has_complete_row <- function(codes, rows = 4096L, known = function(rows) NULL) {
  n <- if (is.matrix(codes)) nrow(codes) else codes$nrow
  if (!anyNA(code_rows(codes, seq_len(min(n, rows))))) return(TRUE)
  if (any(stats::complete.cases(code_rows(codes, seq_len(min(n, 256L)))))) return(TRUE)
  complete <- which(stats::complete.cases(code_rows(codes, seq_len(n))))
  known(complete)
  length(complete) > 0L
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
