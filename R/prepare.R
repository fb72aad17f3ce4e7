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
#' @param keep_complete whether to attach, as attribute `complete`, the
#'   indices of the complete rows when they had to be found (constant_pairs
#'   then need not find them again).
#' @return a list: `codes`, an integer matrix of codes 0..k-1 with NA for
#'   missing cells (with the row and column names of `x`, or, when `x` is
#'   its own code matrix, `x` itself with its attributes as they are);
#'   `categories`, the number of categories per item; `levels`, the values
#'   behind the codes; `names`, the item names (`V1`, `V2`, ... when `x`
#'   has none); `missing`, whether a code is NA (NA when that was not
#'   learnt on the way).
#' @noRd
prepare_items <- function(x, max_categories = 20, keep_complete = FALSE) {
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

  # A matrix has one kind for all its columns: a matrix that is not numbers
  # is refused without taking its columns apart.
  kind <- rep_len(if (is.matrix(x)) item_kind(x[0L, 1L]) else "", p)
  # A plain integer matrix whose columns are codes 0..k-1 already is its
  # own code matrix: it is copied (once, by R) only when a column must be
  # recoded or its names or attributes differ.  One whose columns all run
  # over the same values lo..hi gets x - lo in one operation.
  in_place <- is.matrix(x) && is.integer(x) && !is.object(x) && kind[1] == "number"
  codes <- if (in_place) x else NULL
  levels <- vector("list", p)
  names(levels) <- names
  infinite <- logical(p)
  holds_x <- in_place  # the columns of codes not yet written are x's
  missing <- NA        # whether a cell is missing, when that is known
  is_x <- in_place     # codes is x itself, not one of its columns written
  if (in_place) {
    # Columns whose codes follow from the range of the whole matrix: x, or
    # x minus its smallest value, is their code matrix.
    whole <- whole_matrix_codes(x)
    missing <- whole$missing  # recoding keeps missing cells as they are
    if (any(whole$settled)) {
      if (whole$lo != 0L) {
        codes <- x - whole$lo
        holds_x <- FALSE
        is_x <- FALSE
      }
      levels[whole$settled] <- list(seq.int(whole$lo, whole$hi))
      kind[whole$settled] <- "settled"
    }
  }

  # Every column taken costs a few vectors of n values that R's collector
  # would otherwise let pile up: for large n, a quick collection of the
  # young generation every few columns keeps them under a tenth of the
  # code matrix.
  collect_every <- if (n >= 65536L) max(1L, p %/% 20L) else 0L
  taken <- 0L
  # One pass per column: its kind, its infinite values and its codes.
  for (j in seq_len(p)) {
    if (kind[j] %in% c("character", "factor", "other", "settled")) next
    taken <- taken + 1L
    if (collect_every > 0L && taken %% collect_every == 0L) gc(full = FALSE)
    v <- column(j)
    if (kind[j] == "") {
      kind[j] <- item_kind(v)
      if (kind[j] != "number" && kind[j] != "ordered") next
    }
    recoded <- recode_item(v)
    if (recoded$infinite) {
      infinite[j] <- TRUE
      next
    }
    if (is.null(codes)) codes <- matrix(0L, n, p)
    if (!is.null(recoded$codes)) {
      codes[, j] <- recoded$codes
      is_x <- FALSE
    } else if (!holds_x) {
      codes[, j] <- v  # an integer column that is its own codes
    }
    levels[[j]] <- recoded$levels
  }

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
  if (any(infinite))
    stop("items with infinite values: ", name_list(names[infinite]),
         ". Set them to NA if they are missing", call. = FALSE)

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
  complete <- NULL
  if (!has_complete_row(codes, known = function(rows) complete <<- rows)) {
    never <- never_together(codes)
    if (nrow(never) > 0)
      stop("pairs of items never observed together, so their correlation cannot be estimated: ",
           name_list(pair_names(never, names)), call. = FALSE)
  }

  # A code matrix of its own gets the dimensions and the names, set in
  # place.  When it is still x, x's attributes are left as they are: setting
  # them would make R copy the whole matrix, and the native code reads
  # neither; the item names are in items$names.
  if (!is_x) {
    dims <- list(rows, names)
    if (!identical(attributes(codes), list(dim = c(n, p), dimnames = dims)))
      attributes(codes) <- list(dim = c(n, p), dimnames = dims)
  }
  items <- list(codes = codes, categories = categories, levels = levels, names = names,
                missing = missing)
  # The complete rows, when they had to be found, can spare constant_pairs
  # the same search.
  if (keep_complete && !is.null(complete)) attr(items, "complete") <- complete
  items
}

# Pairs of items of which one takes a single value in the rows where both
# are observed, so that the pair has no correlation: a two-column matrix of
# item indices, first < second.  Only items with missing answers restrict
# another item's rows; for each, the other items' counts over its observed
# rows are their counts over all rows less those over its missing rows.
# Nothing of the size of the code matrix is made: a column, or the missing
# rows of one column, at a time.
constant_pairs <- function(items) {
  codes <- items$codes
  categories <- items$categories
  p <- ncol(codes)
  none <- matrix(integer(0), 0, 2)
  if (isFALSE(items$missing) || !anyNA(codes)) return(none)
  # Complete rows are observed in every pair: when every item takes two
  # values in some of them, no pair can have a constant item.  Those among
  # the first 256 rows usually show it; else all of them (at most 4096 are
  # looked at).
  complete <- attr(items, "complete")
  if (is.null(complete)) {
    if (takes_two_values(codes, which(stats::complete.cases(first_rows(codes, 256L))),
                         categories))
      return(none)
    complete <- which(stats::complete.cases(codes))
  }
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

# The first rows of a matrix (all of them when it has no more).
first_rows <- function(x, rows) {
  if (nrow(x) <= rows) x else x[seq_len(rows), , drop = FALSE]
}

# "a and b, c and d" for pairs of item indices.
pair_names <- function(pairs, names) {
  sprintf("%s and %s", names[pairs[, 1]], names[pairs[, 2]])
}

# The columns of a plain integer matrix whose values are lo, lo + 1, ..., hi,
# every one of them present, where lo and hi are the smallest and largest
# value of the whole matrix: the codes of such a column are its values minus
# lo.  Two passes over the matrix find lo and hi; that a column has every
# value is seen in its first rows (256, then 4096 for the columns not yet
# settled), so only columns that lack a value there are left to be recoded
# one by one.
whole_matrix_codes <- function(x, rows = c(256L, 4096L)) {
  # min() without na.rm stops at the first missing value: a matrix without
  # one is seen to have none in the pass that finds its smallest value.
  # min and max warn only when every value is missing.
  lo <- min(x)
  missing <- is.na(lo)
  if (!missing) {
    hi <- max(x)
  } else if (is.na(x[1L])) {
    lo <- suppressWarnings(min(x, na.rm = TRUE))
    hi <- suppressWarnings(max(x, na.rm = TRUE))
  } else {
    lo <- min(x, na.rm = TRUE)
    hi <- max(x, na.rm = TRUE)
  }
  settled <- logical(ncol(x))
  if (is.finite(lo) && lo > -.Machine$integer.max && as.numeric(hi) - lo < 1024) {
    values <- hi - lo + 1L
    for (m in rows) {
      open <- which(!settled)
      first <- if (nrow(x) <= m) x else x[seq_len(m), , drop = FALSE]
      if (length(open) < ncol(x)) first <- first[, open, drop = FALSE]
      # One count over all the open columns: column k's values go to bins
      # (k - 1) * values + 1 .. k * values.
      offsets <- rep_each((seq_along(open) - 1L) * values - (lo - 1L), nrow(first))
      seen <- matrix(tabulate(first + offsets, values * length(open)), values)
      settled[open] <- .colSums(seen > 0L, values, length(open)) == values
      if (all(settled) || nrow(x) <= m) break
    }
  }
  list(settled = settled, lo = lo, hi = hi, missing = missing)
}

# Whether some row of codes has no missing value; its first rows usually
# show one.  When every row had to be looked at, known() is given the
# indices of the complete rows.
has_complete_row <- function(codes, rows = 4096L, known = function(rows) NULL) {
  if (!anyNA(first_rows(codes, rows))) return(TRUE)
  if (any(stats::complete.cases(first_rows(codes, 256L)))) return(TRUE)
  complete <- which(stats::complete.cases(codes))
  known(complete)
  length(complete) > 0L
}

# The pairs (i, j), i < j, of columns of codes with no row observed in both,
# counted over blocks of rows so that no matrix of the codes' size is made.
never_together <- function(codes, block = 16384L) {
  n <- nrow(codes)
  together <- 0
  for (start in seq(1L, n, by = block)) {
    observed <- !is.na(codes[start:min(n, start + block - 1L), , drop = FALSE])
    together <- together + crossprod(observed)
  }
  which(together == 0 & upper.tri(together), arr.ind = TRUE)
}

item_kind <- function(v) {
  if (is.ordered(v)) return("ordered")
  if (is.factor(v)) return("factor")
  if (is.character(v)) return("character")
  if (is.logical(v) || (is.numeric(v) && is.null(attr(v, "class")))) return("number")
  "other"
}

# Codes 0..k-1 by the sorted distinct values (an ordered factor: by its level
# order, unused levels dropped).  NA and NaN stay missing.  Returns the codes
# (NULL when v, an integer vector, is its own codes), the levels, and
# whether a value is infinite (then nothing else).
recode_item <- function(v) {
  if (is.ordered(v)) {
    labels <- levels(v)
    v <- as.integer(v)
    present <- tabulate(v, length(labels)) > 0L
    recoded <- recode_present(v, 1L, present)
    recoded$levels <- labels[present]
    return(recoded)
  }
  if (is.logical(v)) {
    v <- as.integer(v)
    recoded <- recode_item(v)
    if (is.null(recoded$codes)) recoded$codes <- v
    return(recoded)
  }
  lo <- suppressWarnings(min(v, na.rm = TRUE))
  hi <- suppressWarnings(max(v, na.rm = TRUE))
  if (lo == -Inf || hi == Inf) return(list(infinite = TRUE))
  if (is.double(v) && is.finite(lo) && lo > -.Machine$integer.max &&
      hi < .Machine$integer.max && hi - lo < 1024) {
    # Whole numbers over a short range count as integers: the same ranks.
    whole <- as.integer(v)
    if (all(whole == v, na.rm = TRUE)) {
      recoded <- recode_item(whole)
      if (is.null(recoded$codes)) recoded$codes <- whole
      recoded$levels <- as.double(recoded$levels)
      return(recoded)
    }
  }
  if (is.integer(v) && is.finite(lo) && lo > -.Machine$integer.max && as.numeric(hi) - lo < 1024) {
    # Whole numbers over a short range, as answers on a scale are: count
    # them instead of sorting and matching.
    if (lo >= 0L) {
      counts <- tabulate(v, hi)  # 1..hi; no shifted copy of v
      present <- if (lo == 0L) c(TRUE, counts > 0L) else counts[lo:hi] > 0L
    } else {
      present <- tabulate(v - (lo - 1L), hi - lo + 1L) > 0L
    }
    recoded <- recode_present(v, lo, present)
    recoded$levels <- (lo:hi)[present]
    return(recoded)
  }
  v <- as.vector(v)
  values <- sort(unique(v[!is.na(v)]))
  codes <- match(v, values) - 1L
  list(codes = codes, levels = values, infinite = FALSE)
}

# The codes of integer values v whose range starts at lo, present[m] telling
# whether lo + m - 1 occurs: their ranks among the present values.
recode_present <- function(v, lo, present) {
  codes <- if (lo == 0L && all(present)) NULL else (cumsum(present) - 1L)[v - (lo - 1L)]
  list(codes = codes, infinite = FALSE)
}

# The native counts are 32-bit ints: n * p, p * p and nrep * p must stay
# below 2^31.  Worked out in doubles, which hold these products exactly.
check_size <- function(n, p, nrep = 0) {
  n <- as.numeric(n)
  p <- as.numeric(p)
  products <- c(`rows x items` = n * p, `items x items` = p * p,
                `replicates x items` = as.numeric(nrep) * p)
  too_big <- products >= .max_cells
  if (any(too_big))
    stop("the analysis is too large: ", paste(names(products)[too_big], collapse = " and "),
         " must stay below 2^31 (here ",
         paste(format(products[too_big], big.mark = ",", scientific = FALSE), collapse = " and "),
         ")", call. = FALSE)
  invisible(TRUE)
}

check_count <- function(x, name, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    stop(name, " must be a whole number from ", format(min, scientific = FALSE), " to ",
         .Machine$integer.max, call. = FALSE)
  as.integer(x)
}

# rep(x, each = each): the same vector, in a quarter of the time rep()
# takes with its `each` argument.
rep_each <- function(x, each) rep.int(x, rep.int(each, length(x)))

name_list <- function(x, max = 10) {
  shown <- paste(x[seq_len(min(length(x), max))], collapse = ", ")
  if (length(x) > max) paste0(shown, " and ", length(x) - max, " more") else shown
}
