# polychoric_matrix() (also polychoric()), the polychoric correlation matrix
# of the user's items.

#' Polychoric correlation matrix
#'
#' Estimates the polychoric correlation of every pair of ordinal items: for
#' each pair, the thresholds of both items are fixed from their margins and
#' the correlation of the underlying bivariate normal is the
#' maximum-likelihood estimate given the pair's table of counts.
#'
#' Items are recoded to their categories by their sorted distinct values (an
#' ordered factor by the order of its levels, unused levels dropped), so only
#' the order of the values matters, not their spacing.
#'
#' `polychoric_matrix()` and `polychoric()` are the same function.
#' \pkg{psych} has a `polychoric()` of its own, which returns a list:
#' whichever package is attached last masks the other's, so in code that
#' may run beside psych, call `polychoric_matrix()` (or
#' `varnik::polychoric()`).
#'
#' @section Missing answers and thresholds:
#' Each pair uses the rows where both of its items are observed, and its
#' thresholds come from the margins of that pair's own table: with missing
#' answers, an item's thresholds can differ a little from pair to pair, and
#' each estimate is the two-step maximum-likelihood estimate of its pair
#' alone, as if only those rows had been collected. This is psych's
#' `polychoric(global = FALSE)`. psych's default (`global = TRUE`) fixes
#' every item's thresholds once, from all of its observed answers, and
#' lavaan's `lavCor(missing = "pairwise")` does the same through each
#' item's univariate fit. On complete data the three agree (to about 1e-4,
#' the precision of the estimates); with missing answers the pair's own
#' thresholds move its estimate by about 1e-3 when a few per cent of the
#' answers are missing, and by about 1e-2 when a tenth of each item's are.
#'
#' @section Accuracy:
#' By default each estimate maximises a likelihood whose cell probabilities
#' come from Drezner's (1978) product rule for the bivariate normal
#' (absolute error up to 1e-5), by Brent's method at an absolute tolerance
#' of 1.2e-4. That is close to the exact two-step maximum-likelihood
#' estimate on most data: measured against it, on psych's `bfi` (25 items
#' of 6 categories, 2800 respondents) the median error of the 300 pairs is
#' 3e-5, the largest 3e-4, and on the `survey` data the largest is 8e-5.
#' Small cells are where it can be off by more: in sparse, skewed tables
#' the approximation's error puts a bump on the likelihood, and the search
#' can settle on it, up to several 1e-3 away (a 4 x 4 table of 133
#' answers: 0.2328 against 0.2359). `exact = TRUE` refines every estimate
#' to the exact maximum, with cell probabilities from Genz's (2004)
#' algorithm (accurate to 1e-14) and Newton steps on the likelihood's
#' score started from the default estimate, within 1e-9 of independent
#' fits; it takes about 1.3 times as long. It is worth it for items with
#' many categories or few respondents, where cells are small, when the
#' estimates themselves are reported, or when they are to agree with other
#' maximum-likelihood software to more than three decimals; parallel
#' analysis counts rarely change with it.
#'
#' @section Codes for missing answers:
#' Survey software often writes a missing answer as a code such as 9, 99,
#' -9 or -99. Give such codes as `na` and they are missing answers;
#' otherwise they are analysed as answers, and a warning names the items
#' whose values look like such codes: values beyond the others by more than
#' the others' range (99 beside 1 to 6), 9, 99, 999, ... above answers that
#' stop at least two short of it (9 beside 1 to 7), and negative values
#' beside answers that are all positive or zero with a gap wider than any
#' step between them (-1 beside 1 to 5, but not -3 to 3). An item's codes
#' are named all at once (-9 and 99 beside 1 to 5).
#'
#' Labelled columns as \pkg{haven} reads them from SPSS, Stata and SAS files
#' are taken by their numbers (the labels only name them); the missing
#' values and ranges declared in the file (user-missing values, kept by
#' `read_sav(user_na = TRUE)`) and tagged missing values (`.a` to `.z`) are
#' missing answers. Labels that say no answer was given ("Refused", "No
#' answer", "Don't know", ...) kept as answers, as value labels or as the
#' levels of an ordered factor (haven's `as_factor()`), are named in a
#' warning; `na` takes them. So are ordered factors whose levels are words
#' in alphabetical order, as `ordered(x)` makes them: rarely the order of a
#' scale.
#'
#' Columns that are no items are refused in one message that names them
#' all, each with what to do: identifiers (every one of at least 20 values
#' different, whatever `max_categories`), free text, dates and times,
#' unordered factors, items with infinite values, no value, one category or
#' more than `max_categories` categories.
#'
#' A correlation or covariance matrix is not data: a square, symmetric `x`
#' whose values are not all whole numbers, with a unit diagonal and values
#' in \[-1, 1\], or with a positive diagonal and every value within
#' the bound it sets (|x\[i, j\]| at most sqrt(x\[i, i\] x\[j, j\])),
#' is refused. The estimates need the answers, one row per respondent.
#'
#' @param x a matrix or data frame of items, one row per respondent:
#'   numeric, integer or logical columns, ordered factors, or labelled
#'   numeric columns (\pkg{haven}). `NA` (and `NaN`) marks a missing answer.
#' @param max_categories the largest number of categories an item may have,
#'   a whole number from 2 to 2147483647 (`.Machine$integer.max`); an item
#'   with more looks continuous and is refused.
#' @param na `NULL`, or the values that mean a missing answer: numbers
#'   (matched against numeric items) or strings (matched against the levels
#'   of ordered factors and the value labels of labelled columns; a string
#'   that reads as a number matches numbers too), e.g. `na = c(99, -9)` or
#'   `na = c("Refused", "No answer")`. Without it, a warning names the items
#'   whose values or labels look like missing answers.
#' @param exact `TRUE` for the exact two-step maximum-likelihood estimates;
#'   see the section Accuracy.
#' @param cores the number of threads, from 1 to the number of cores of the
#'   machine; by default as for [parallel_analysis()]: `getOption("mc.cores")`
#'   when set, 2 under `R CMD check` with `_R_CHECK_LIMIT_CORES_` set, and
#'   otherwise half the cores this process may use. The pairs of items are
#'   shared out among the threads, and so are the columns when the data are
#'   read at large sizes; a matrix too small to gain from threads (a few
#'   hundred microseconds of work) stays on one. The result is the same,
#'   to the last bit, for any number.
#' @return The p x p polychoric correlation matrix, with the items' names as
#'   dimnames (`V1`, `V2`, ... when `x` has no column names). A pair has no
#'   correlation, and is `NA` with a warning, when one of its items takes a
#'   single value in the rows where both are observed.
#' @seealso [parallel_analysis()]
#' @rdname polychoric
#' @examples
#' r <- polychoric_matrix(survey[, 1:5])
#' round(r, 2)
#'
#' # 99 means "no answer"
#' x <- survey[, 1:3]
#' x[c(2, 7), 1] <- 99
#' round(polychoric_matrix(x, na = 99), 2)
#' @export
polychoric_matrix <- function(x, max_categories = 20, na = NULL, exact = FALSE, cores = NULL) {
  if (!is.logical(exact) || length(exact) != 1 || is.na(exact))
    stop("exact must be TRUE or FALSE", call. = FALSE)
  cores <- thread_count(cores)
  items <- prepare_items(x, max_categories, na = na, cores = cores)
  # The threads that may estimate pairs at once: at most one per pair, and
  # one when an item has more categories than the shared tables take.
  threads <- if (max(items$categories) > .max_shared_categories) 1L
             else min(cores, items$p * (items$p - 1) / 2)
  check_pair_memory(items$categories, items$names, threads, exact)
  res <- correlation_matrix(items, exact, cores)
  r <- res$correlation
  names <- items$names
  dimnames(r) <- list(names, names)
  if (nrow(res$undefined) > 0)
    warning("no correlation for pairs of items of which one is constant in the rows where ",
            "both are observed (set to NA): ", pairs_words(res$undefined, names),
            call. = FALSE)
  warn_few_rows(items$n)
  r
}

#' @rdname polychoric
#' @export
polychoric <- polychoric_matrix

# The most categories an item may have for the pairs of a matrix to be
# shared out among threads (their tables counted from bytes).
.max_shared_categories <- 255L
