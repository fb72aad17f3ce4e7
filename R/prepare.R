# Preparing items for the native code: every item becomes integer codes
# 0..k-1 (NA missing), and everything the native code cannot handle, or
# would handle silently wrongly, is refused here with a message that names
# the items and says what to do.

# Largest element count the native code can index: its counts are 32-bit ints.
.max_cells <- 2^31

#' Recode items to category codes
#'
#' @param x a matrix or data frame of items.
#' @param max_categories the largest number of categories an item may have.
#' @return a list: `codes`, an integer matrix of codes 0..k-1 with NA for
#'   missing cells and the row and column names of `x`; `categories`, the
#'   number of categories per item; `levels`, the values behind the codes.
#' @noRd
prepare_items <- function(x, max_categories = 20) {
  max_categories <- check_count(max_categories, "max_categories", min = 2)
  if (is.data.frame(x)) {
    column <- function(j) x[[j]]
    rows <- attr(x, "row.names")
    rows <- if (is.character(rows)) rows else NULL
    names <- names(x)
    p <- length(x)
  } else if (is.matrix(x)) {
    column <- function(j) x[, j]
    rows <- rownames(x)
    names <- colnames(x)
    p <- ncol(x)
  } else {
    stop("x must be a matrix or a data frame of items, not ", class(x)[1], call. = FALSE)
  }
  n <- nrow(x)
  if (is.null(names)) names <- paste0("V", seq_len(p))
  if (p < 2)
    stop("x must have at least two items (columns); it has ", p, call. = FALSE)
  if (n < 2)
    stop("x must have at least two respondents (rows); it has ", n, call. = FALSE)
  check_size(n, p)

  # Columns are taken one at a time, so that only the codes and one column
  # are held beside the data.
  kind <- vapply(seq_len(p), function(j) item_kind(column(j)), "")
  if (any(kind == "character"))
    stop("character items cannot be ordered: ", name_list(names[kind == "character"]),
         ". Convert them to ordered factors with the levels in the order of the scale, ",
         "e.g. factor(x, levels = c(\"low\", \"mid\", \"high\"), ordered = TRUE)", call. = FALSE)
  if (any(kind == "factor"))
    stop("unordered factors have no order to use: ", name_list(names[kind == "factor"]),
         ". Make them ordered factors with the levels in the order of the scale ",
         "(alphabetical order is rarely the order of a scale), ",
         "e.g. factor(x, levels = c(\"low\", \"mid\", \"high\"), ordered = TRUE)", call. = FALSE)
  if (any(kind == "other"))
    stop("items must be numeric, integer, logical or ordered factors; not so: ",
         name_list(names[kind == "other"]), call. = FALSE)
  infinite <- vapply(seq_len(p), function(j) {
    v <- column(j)
    is.numeric(v) && any(is.infinite(v))
  }, NA)
  if (any(infinite))
    stop("items with infinite values: ", name_list(names[infinite]),
         ". Set them to NA if they are missing", call. = FALSE)

  codes <- matrix(0L, n, p, dimnames = list(rows, names))
  levels <- vector("list", p)
  names(levels) <- names
  incomplete <- logical(n)  # rows with a missing answer
  for (j in seq_len(p)) {
    recoded <- recode_item(column(j))
    codes[, j] <- recoded$codes
    levels[[j]] <- recoded$levels
    incomplete <- incomplete | is.na(recoded$codes)
  }
  categories <- lengths(levels)
  storage.mode(categories) <- "integer"
  empty <- categories == 0L
  if (any(empty))
    stop("items with no observed value: ", name_list(names[empty]), call. = FALSE)
  single <- categories == 1L
  if (any(single))
    stop("items with a single category carry no information about association: ",
         name_list(names[single]), ". Leave them out", call. = FALSE)
  many <- categories > max_categories
  if (any(many))
    stop("items with more than max_categories = ", max_categories, " categories: ",
         name_list(sprintf("%s (%d)", names[many], categories[many])),
         ". They look continuous; polychoric correlations are for ordinal items ",
         "(raise max_categories if they really are ordinal)", call. = FALSE)
  # One complete row observes every pair together; only without one can a
  # pair have no rows in common.
  if (all(incomplete)) {
    together <- crossprod(!is.na(codes))
    never <- which(together == 0 & upper.tri(together), arr.ind = TRUE)
    if (nrow(never) > 0)
      stop("pairs of items never observed together, so their correlation cannot be estimated: ",
           name_list(sprintf("%s and %s", names[never[, 1]], names[never[, 2]])), call. = FALSE)
  }
  list(codes = codes, categories = categories, levels = levels)
}

item_kind <- function(v) {
  if (is.ordered(v)) return("ordered")
  if (is.factor(v)) return("factor")
  if (is.character(v)) return("character")
  if (is.logical(v) || (is.numeric(v) && is.null(attr(v, "class")))) return("number")
  "other"
}

# Codes 0..k-1 by the sorted distinct values (an ordered factor: by its level
# order, unused levels dropped).  NA and NaN stay missing.
recode_item <- function(v) {
  if (is.ordered(v)) {
    v <- droplevels(v)
    return(list(codes = as.integer(v) - 1L, levels = levels(v)))
  }
  v <- as.vector(v)
  if (is.logical(v)) v <- as.integer(v)
  if (is.integer(v)) {
    # Whole numbers over a short range, as answers on a scale are: count
    # them instead of sorting and matching.
    lo <- suppressWarnings(min(v, na.rm = TRUE))
    hi <- suppressWarnings(max(v, na.rm = TRUE))
    if (is.finite(lo) && lo > -.Machine$integer.max && as.numeric(hi) - lo < 1024) {
      offset <- v - (lo - 1L)
      present <- tabulate(offset, hi - lo + 1L) > 0L
      rank <- cumsum(present) - 1L
      return(list(codes = rank[offset], levels = (lo:hi)[present]))
    }
  }
  values <- sort(unique(v[!is.na(v)]))
  list(codes = match(v, values) - 1L, levels = values)
}

# The native counts are 32-bit ints: n * p, p * p and nrep * p must stay below 2^31.
check_size <- function(n, p, nrep = 0) {
  products <- c(`rows x items` = n * p, `items x items` = p * p,
                `replicates x items` = nrep * p)
  too_big <- products >= .max_cells
  if (any(too_big))
    stop("the analysis is too large: ", paste(names(products)[too_big], collapse = " and "),
         " must stay below 2^31", call. = FALSE)
  invisible(TRUE)
}

check_count <- function(x, name, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    stop(name, " must be a whole number of at least ", min, call. = FALSE)
  as.integer(x)
}

name_list <- function(x, max = 10) {
  shown <- paste(x[seq_len(min(length(x), max))], collapse = ", ")
  if (length(x) > max) paste0(shown, " and ", length(x) - max, " more") else shown
}
