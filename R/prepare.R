# Preparing items for the native code: every item becomes integer codes
# 0..k-1 (NA missing), and everything the native code cannot handle, or
# would handle silently wrongly, is refused here with a message that names
# the items and says what to do.

# Largest element count the native code can index: its counts are 32-bit ints.
.max_cells <- 2^31

# Fewer rows than this give polychoric correlations whose standard errors
# (at least 1 / sqrt(n), that of a Pearson correlation near 0) pass 0.14.
.few_rows <- 50L

#' Recode items to category codes
#'
#' @param x a matrix or data frame of items.
#' @param max_categories the largest number of categories an item may have.
#' @param na values that mean a missing answer (numbers or strings), set to
#'   NA before anything else.
#' @param keep_complete whether to attach, as attribute `complete`, the
#'   indices of the complete rows when they had to be found (constant_pairs
#'   then need not find them again).
#' @return a list: `codes`, an integer matrix of codes 0..k-1 with NA for
#'   missing cells (with the row and column names of `x`, or, when `x` is
#'   its own code matrix, `x` itself with its attributes as they are);
#'   `categories`, the number of categories per item; `levels`, the values
#'   behind the codes; `names`, the item names (`V1`, `V2`, ... when `x`
#'   has none); `missing`, whether a code is NA (NA when that was not
#'   learnt on the way); `n` and `p`, the numbers of rows and items. Read
#'   the codes as a matrix through item_codes(): `codes` is what the native
#'   routines are given.
#' @noRd
prepare_items <- function(x, max_categories = 20, na = NULL, keep_complete = FALSE) {
  max_categories <- check_count(max_categories, "max_categories", min = 2)
  na <- check_na(na)
  if (is.data.frame(x)) {
    check_frame(x)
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
  if (n == p) refuse_correlation_matrix(x)
  if (is.matrix(x) && length(na$numbers) > 0 && (is.numeric(x) || is.logical(x))) {
    declared <- x %in% na$numbers
    if (any(declared)) x[declared] <- NA
  }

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
    if (is_labelled(v)) v <- labelled_values(v)
    if (!is.null(na) && !is.matrix(x)) v <- declare_missing(v, na)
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
  warn_missing_codes(levels, kind, names, na)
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
                missing = missing, n = n, p = p)
  # The complete rows, when they had to be found, can spare constant_pairs
  # the same search.
  if (keep_complete && !is.null(complete)) attr(items, "complete") <- complete
  items
}

# na as prepare_items takes it: NULL, or the values that mean a missing
# answer, as numbers (for numeric items) and as strings (for the levels of
# factors).  A string that reads as a number counts as that number too, so
# na = "99" and na = 99 mean the same; NA among them means nothing more.
check_na <- function(na) {
  if (is.null(na)) return(NULL)
  if (is.factor(na)) na <- as.character(na)
  if (!(is.numeric(na) || is.character(na) || is.logical(na)) || is.object(na) ||
      !is.null(dim(na)))
    stop("na must be NULL or a vector of the values that mean a missing answer, ",
         "numbers or strings, e.g. na = c(99, -9)", call. = FALSE)
  na <- na[!is.na(na)]
  if (length(na) == 0) return(NULL)
  if (is.logical(na))
    stop("na must be numbers or strings; TRUE and FALSE are answers", call. = FALSE)
  if (is.numeric(na)) {
    numbers <- as.numeric(na)
    strings <- as.character(na)
  } else {
    numbers <- suppressWarnings(as.numeric(trimws(na)))
    numbers <- numbers[!is.na(numbers)]
    strings <- na
  }
  list(numbers = unique(numbers), strings = unique(strings))
}

# v with the values of na (from check_na) set to NA: numbers for numeric
# and logical items, strings for the levels of factors.
declare_missing <- function(v, na) {
  declared <- if (is.factor(v)) v %in% na$strings
              else if (is.numeric(v) || is.logical(v)) v %in% na$numbers
              else if (is.character(v)) v %in% na$strings
              else return(v)
  if (any(declared)) v[declared] <- NA
  v
}

# A data frame whose row count (its row.names attribute) disagrees with the
# lengths of its columns, as structure() or a careless attr<- can make: R
# would recycle or cut the columns without a word.  Columns that are
# matrices or data frames hold several items under one name.
check_frame <- function(x) {
  n <- .row_names_info(x, 2L)
  nested <- vapply(x, function(v) !is.null(dim(v)), NA)
  if (any(nested))
    stop("x has columns that are matrices or data frames: ", name_list(names(x)[nested]),
         ". Give every item a column of its own, e.g. with do.call(cbind, x)", call. = FALSE)
  lengths <- lengths(x)
  wrong <- lengths != n
  if (any(wrong))
    stop("x is a malformed data frame: it has ", n, " rows by its row names but columns of ",
         "other lengths: ", name_list(sprintf("%s (%d)", names(x)[wrong], lengths[wrong])),
         ". Rebuild it, e.g. with data.frame() or as.data.frame()", call. = FALSE)
  invisible(TRUE)
}

# A correlation matrix given where the answers belong: square, symmetric,
# a unit diagonal, every value in [-1, 1] and not all of them whole numbers
# (a square matrix of 0/1 answers can look like the rest).
refuse_correlation_matrix <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, function(v) is.numeric(v) && !is.object(v), NA))) return(invisible())
    x <- as.matrix(x)
  }
  if (!is.numeric(x) || anyNA(x)) return(invisible())
  if (any(abs(x) > 1) || all(x == round(x))) return(invisible())
  if (any(abs(diag(x) - 1) > 1e-8) || max(abs(x - t(x))) > 1e-8) return(invisible())
  stop("x looks like a correlation matrix (square, symmetric, with a unit diagonal), not ",
       "data: parallel analysis of ordinal items needs the answers themselves, one row per ",
       "respondent and one column per item", call. = FALSE)
}

# Labelled numeric columns as haven (and the labelled package) make them
# from SPSS, Stata and SAS files, told by their class and attributes, so
# that neither package is needed: the numbers themselves are the answers;
# the labels only name them.
is_labelled <- function(v) {
  inherits(v, c("haven_labelled", "labelled")) && (is.double(v) || is.integer(v))
}

# The answers of a labelled column: its values with the user-missing
# values and ranges declared with it (SPSS's na_values and na_range) set
# to NA.  Tagged missing values (Stata's and SAS's .a to .z) are NaN with a
# tag, so already NA.
labelled_values <- function(v) {
  values <- as.vector(unclass(v))
  declared <- attr(v, "na_values", exact = TRUE)
  range <- attr(v, "na_range", exact = TRUE)
  missing <- logical(length(values))
  if (is.numeric(declared) && length(declared) > 0) missing <- values %in% declared
  if (is.numeric(range) && length(range) == 2 && !anyNA(range))
    missing <- missing | (!is.na(values) & values >= range[1] & values <= range[2])
  if (any(missing)) values[missing] <- NA
  values
}

# The values of a numeric item that look like codes for a missing answer
# rather than answers: values beyond the others by more than the others'
# range and by at least three of their steps (99 beside 1 to 6, -9 beside 1
# to 5), at most three of them at either end and fewer than the rest; 9,
# 99, 999, ... above answers that stop at least two short of it (9 beside
# 1 to 7); and negative values beside non-negative answers when the gap
# between the two is wider than any step among the answers (-1 beside 1 to
# 5, but not -3 to 3).  Only whole numbers up to a million in size are
# taken for codes.  values are sorted and distinct.
suspect_codes <- function(values) {
  k <- length(values)
  # Codes are whole numbers of a few digits: other values are answers.
  if (k < 3 || any(values != round(values)) || any(abs(values) > 1e6)) return(values[0])
  suspect <- logical(k)
  steps <- diff(values)
  for (m in seq_len(min(3L, (k - 1L) %/% 2L))) {
    # the m highest values against the rest, then the m lowest
    body <- values[seq_len(k - m)]
    gap <- values[k - m + 1L] - body[k - m]
    if (gap > body[k - m] - body[1] && gap >= 3 * stats::median(diff(body)))
      suspect[(k - m + 1L):k] <- TRUE
    body <- values[(m + 1L):k]
    gap <- body[1] - values[m]
    if (gap > body[k - m] - body[1] && gap >= 3 * stats::median(diff(body)))
      suspect[seq_len(m)] <- TRUE
  }
  nines <- 10^(1:9) - 1
  if (abs(values[k]) %in% nines && values[k] > 0 && steps[k - 1L] >= 2) suspect[k] <- TRUE
  negative <- values < 0
  if (any(negative) && sum(!negative) >= 2) {
    answers <- values[!negative]
    if (min(answers) - max(values[negative]) > max(diff(answers))) suspect[negative] <- TRUE
  }
  values[suspect]
}

# A warning naming the numeric items whose values look like they hold a
# code for a missing answer, analysed as an answer, with the values and the
# argument that declares them.
warn_missing_codes <- function(levels, kind, names, na) {
  numeric <- which(kind %in% c("number", "settled"))
  if (length(numeric) == 0) return(invisible())
  found <- lapply(levels[numeric], function(v) if (is.numeric(v)) suspect_codes(v) else NULL)
  some <- lengths(found) > 0
  if (!any(some)) return(invisible())
  values <- sort(unique(unlist(found[some])))
  shown <- vapply(found[some], function(v) paste(format(v, trim = TRUE), collapse = ", "), "")
  warning("items whose values look like codes for a missing answer, analysed as answers: ",
          name_list(sprintf("%s (%s)", names[numeric][some], shown)),
          ". If they mean a missing answer, declare them with na = ",
          if (length(values) == 1) format(values) else
            paste0("c(", paste(format(values, trim = TRUE), collapse = ", "), ")"),
          if (!is.null(na)) " as well", call. = FALSE)
}

# A warning for samples too small for stable estimates.
warn_few_rows <- function(n) {
  if (n < .few_rows)
    warning("only ", n, " respondents: polychoric correlations from so few are unstable ",
            "(standard errors of ", format(round(1 / sqrt(n), 2)), " or more), and so is any ",
            "count of factors drawn from them; ", .few_rows, " are a bare minimum and several ",
            "hundred are usual", call. = FALSE)
  invisible(n)
}

# The n x p integer matrix of codes 0..k-1 (NA missing) of prepared items,
# for the R code that needs it as a matrix.
item_codes <- function(items) items$codes

# Pairs of items of which one takes a single value in the rows where both
# are observed, so that the pair has no correlation: a two-column matrix of
# item indices, first < second.  Only items with missing answers restrict
# another item's rows; for each, the other items' counts over its observed
# rows are their counts over all rows less those over its missing rows.
# Nothing of the size of the code matrix is made: a column, or the missing
# rows of one column, at a time.
constant_pairs <- function(items) {
  codes <- item_codes(items)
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
    # NA kept as a level of its own (addNA(), exclude = NULL) is a missing
    # answer, not the highest category.
    na_level <- which(is.na(labels))
    if (length(na_level) > 0) v[v %in% na_level] <- NA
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
