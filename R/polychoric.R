#' Polychoric correlation matrix
#'
#' Estimates the polychoric correlation of every pair of ordinal items: for
#' each pair, the thresholds of both items are fixed from their margins and
#' the correlation of the underlying bivariate normal is the
#' maximum-likelihood estimate given the pair's table of counts. Each pair
#' uses the rows where both items are observed.
#'
#' Items are recoded to their categories by their sorted distinct values (an
#' ordered factor by the order of its levels, unused levels dropped), so only
#' the order of the values matters, not their spacing.
#'
#' @param x a matrix or data frame of items: numeric, integer or logical
#'   columns, or ordered factors. `NA` (and `NaN`) marks a missing answer.
#' @param max_categories the largest number of categories an item may have,
#'   a whole number from 2 to 2147483647 (`.Machine$integer.max`); an item
#'   with more looks continuous and is refused.
#' @return The p x p polychoric correlation matrix, with the items' names as
#'   dimnames (`V1`, `V2`, ... when `x` has no column names). A pair has no
#'   correlation, and is `NA` with a warning, when one of its items takes a
#'   single value in the rows where both are observed.
#' @seealso [parallel_analysis()]
#' @examples
#' r <- polychoric(survey[, 1:5])
#' round(r, 2)
#' @export
polychoric <- function(x, max_categories = 20) {
  items <- prepare_items(x, max_categories, keep_complete = TRUE)
  kept <- NULL
  keep <- function(m) {
    kept <<- m + 0  # the native code refills its argument: keep a copy
    list(m)
  }
  run_cpolychoric(items, nrep = 0L, fn = keep)
  names <- items$names
  dimnames(kept) <- list(names, names)
  pairs <- constant_pairs(items)
  if (nrow(pairs) > 0) {
    kept[pairs] <- NA
    kept[pairs[, 2:1, drop = FALSE]] <- NA
    warning("no correlation for pairs of items of which one is constant in the rows where ",
            "both are observed (set to NA): ", name_list(pair_names(pairs, names)),
            call. = FALSE)
  }
  kept
}

# One native call: the eigenvalues of fn's matrix for the observed data and
# for nrep replicates.
run_cpolychoric <- function(items, nrep, fn) {
  # The codes go as they are (the native code reads only their dim): no copy.
  .Call(Cpolychoric, items$codes, item_type(items$categories), as.integer(nrep), fn,
        environment())
}

# The native type code: 1 (binary draws) when every item has two categories.
item_type <- function(categories) if (all(categories == 2L)) 1L else 2L
