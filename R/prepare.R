# Preparing items for the native code: every item is read as integer codes
# 0..k-1 (NA missing), where it can be from its own column with an offset,
# and everything the native code cannot handle, or would handle silently
# wrongly, is refused here with a message that names the items and says
# what to do.

# Fewer rows than this give polychoric correlations whose standard errors
# (at least 1 / sqrt(n), that of a Pearson correlation near 0) pass 0.14.
.few_rows <- 50L

#' Recode items to category codes
#'
#' @param x a matrix or data frame of items.
#' @param max_categories the largest number of categories an item may have.
#' @param na values that mean a missing answer (numbers or strings), set to
#'   NA before anything else.
#' @param cores the threads the native scan of the columns may use.
#' @return a list: `codes`, what the native routines are given: `x` itself
#'   (attributes as they are) when it is an integer matrix of codes 0..k-1,
#'   else the view `list(columns, matrix, offset, categories, nrow, rows,
#'   names)`, column j's codes being `columns[[j]]` (or, when that is NULL,
#'   column j of `matrix`) minus `offset[j]`; the native routines read
#'   them there, and code_rows() some rows of them as a matrix. `categories`, the
#'   number of categories per item; `levels`, the values behind the codes;
#'   `names`, the item names (`V1`, `V2`, ... when `x` has none);
#'   `missing`, whether a code is NA; `n` and `p`, the numbers of rows and
#'   items.
#' @noRd
prepare_items <- function(x, max_categories = 20, na = NULL, cores = 1L) {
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
  levels <- vector("list", p)
  names(levels) <- names
  infinite <- logical(p)
  # The codes as the native routines read them, without a code matrix of
  # their own: column j's codes are columns[[j]] (or, when that is NULL,
  # column j of `whole`) minus offset[j].  A column whose values lo..hi all
  # occur is read where it is, with offset lo; any other gets a vector of
  # codes.
  columns <- vector("list", p)
  offset <- integer(p)
  whole <- NULL
  values <- NULL
  scan <- NULL
  if (is.matrix(x) && kind[1] == "number" && (is.integer(x) || is.logical(x)) && !is.object(x)) {
    whole <- x  # logical values are ints to the native code: no copy
    scan <- .Call(varnik_scan_columns, whole, n, as.integer(cores))
  } else if (is.data.frame(x)) {
    values <- lapply(seq_len(p), function(j) {
      v <- x[[j]]
      if (is_labelled(v)) v <- labelled_values(v, na)
      if (!is.null(na)) v <- declare_missing(v, na)
      v
    })
    kind <- vapply(values, item_kind, "")
    # One native pass over each integer and logical column (ordered factors
    # among them): its range, missing count and the count of each value.
    scan <- .Call(varnik_scan_columns, values, n, as.integer(cores))
  }
  column <- function(j) if (!is.null(values)) values[[j]] else x[, j]
  missing <- logical(p)
  # The common case in one step: number columns whose values lo..hi all
  # occur, as the scan found them, are read where they are with offset lo.
  consecutive <- logical(p)
  if (!is.null(scan)) {
    consecutive <- kind == "number" & scan$full
    if (any(consecutive)) {
      lo <- scan$lo[consecutive]
      offset[consecutive] <- lo
      missing[consecutive] <- scan$missing[consecutive] > 0L
      levels[consecutive] <- if (all(lo == 1L)) lapply(scan$hi[consecutive], seq_len)
                             else .mapply(seq.int, list(lo, scan$hi[consecutive]), NULL)
      if (!is.null(values)) {
        logical_columns <- consecutive & vapply(values, is.logical, NA)
        columns[consecutive] <- values[consecutive]
        columns[logical_columns] <- lapply(values[logical_columns], as.integer)
      }
    }
  }

  # Every column recoded in R costs a few vectors of n values that R's
  # collector would otherwise let pile up: for large n, a quick collection
  # of the young generation every few columns keeps them under a tenth of
  # the data.
  collect_every <- if (n >= 65536L) max(1L, p %/% 20L) else 0L
  taken <- 0L
  for (j in which(!consecutive)) {
    if (kind[j] != "number" && kind[j] != "ordered") next
    counts <- if (!is.null(scan)) scan$counts[[j]]
    if (!is.null(counts) && kind[j] == "ordered" && anyNA(base::levels(column(j))))
      counts <- NULL  # an NA level: R's recoding makes it missing
    if (!is.null(counts)) {
      present <- counts > 0L
      lo <- scan$lo[j]
      shown <- seq.int(lo, length.out = length(counts))[present]
      levels[[j]] <- if (kind[j] == "ordered") base::levels(column(j))[shown] else shown
      missing[j] <- scan$missing[j] > 0L
      if (all(present)) {
        offset[j] <- lo
        if (!is.null(values)) columns[j] <- list(values[[j]])
      } else {
        columns[[j]] <- (cumsum(present) - 1L)[as.integer(column(j)) - (lo - 1L)]
      }
      next
    }
    if (!is.null(scan) && !is.na(scan$missing[j]) && is.na(scan$lo[j])) {
      levels[[j]] <- integer(0)  # no value observed
      next
    }
    taken <- taken + 1L
    if (collect_every > 0L && taken %% collect_every == 0L) gc(full = FALSE)
    v <- column(j)
    recoded <- recode_item(v)
    if (recoded$infinite) {
      infinite[j] <- TRUE
      next
    }
    codes <- if (is.null(recoded$codes)) v else recoded$codes
    if (!is.integer(codes) || is.object(codes)) codes <- as.integer(codes)
    columns[j] <- list(codes)
    missing[j] <- anyNA(codes)
    levels[[j]] <- recoded$levels
  }

  refuse_columns(column_problems(kind, levels, infinite, names, column, max_categories),
                 max_categories, is.data.frame(x))
  categories <- lengths(levels)
  storage.mode(categories) <- "integer"
  warn_missing_codes(levels, kind, names, na, consecutive)
  warn_item_levels(x, values, kind, names, levels)
  # An integer matrix whose columns are codes 0..k-1 already is its own code
  # matrix, its attributes left as they are (the native code reads neither
  # them nor the names, which are in items$names).
  codes <- if (!is.null(whole) && identical(whole, x) && all(offset == 0L) &&
               all(vapply(columns, is.null, NA))) x
           else list(columns = columns, matrix = whole, offset = offset, categories = categories,
                     nrow = n, rows = rows, names = names)
  missing <- any(missing)
  # One complete row observes every pair together; only without one can a
  # pair have no rows in common.
  if (missing && !has_complete_row(codes)) {
    never <- never_together(codes, n)
    if (nrow(never) > 0)
      stop("pairs of items never observed together, so their correlation cannot be estimated: ",
           pairs_words(never, names), call. = FALSE)
  }
  list(codes = codes, categories = categories, levels = levels, names = names,
       missing = missing, n = n, p = p)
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

# A correlation or covariance matrix given where the answers belong:
# square, symmetric, every value not a whole number (a square matrix of
# 0/1 answers can look like the rest), and a unit diagonal with every value
# in [-1, 1] (a correlation matrix) or a positive diagonal with every value
# within the bound the diagonal puts on it, |x[i, j]| <= sqrt(x[i, i]
# x[j, j]) (a covariance matrix).
refuse_correlation_matrix <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, function(v) is.numeric(v) && !is.object(v), NA))) return(invisible())
    x <- as.matrix(x)
  }
  if (!is.numeric(x) || anyNA(x) || any(!is.finite(x))) return(invisible())
  if (all(x == round(x)) || max(abs(x - t(x))) > 1e-8 * max(1, abs(x))) return(invisible())
  d <- diag(x)
  what <- if (all(abs(d - 1) <= 1e-8) && all(abs(x) <= 1)) "correlation"
          else if (all(d > 0) && all(abs(x) <= sqrt(outer(d, d)) * (1 + 1e-8))) "covariance"
  if (is.null(what)) return(invisible())
  varnik_error(paste0(what, "_matrix"), function(arg) paste0(
    if (cli_words(arg)) "the file" else "x", " looks like a ", what, " matrix (square, ",
    "symmetric, with a ", if (what == "correlation") "unit" else "positive",
    " diagonal), not data: parallel analysis of ordinal items needs the answers themselves, ",
    "one row per respondent and one column per item"))
}

# Labelled numeric columns as haven (and the labelled package) make them
# from SPSS, Stata and SAS files, told by their class and attributes, so
# that neither package is needed: the numbers themselves are the answers;
# the labels only name them.
is_labelled <- function(v) {
  inherits(v, c("haven_labelled", "labelled")) && (is.double(v) || is.integer(v))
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

# The codes of the given rows of every item, as a matrix: from the code
# matrix, or from the view.
code_rows <- function(codes, rows) {
  if (is.matrix(codes)) return(codes[rows, , drop = FALSE])
  p <- length(codes$columns)
  out <- matrix(0L, length(rows), p)
  for (j in seq_len(p)) {
    v <- codes$columns[[j]]
    v <- if (is.null(v)) codes$matrix[rows, j] else as.integer(v[rows])
    out[, j] <- if (codes$offset[j] == 0L) v else v - codes$offset[j]
  }
  out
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
