# Values that mean a missing answer: those the caller declares (na), those
# a labelled column declares, and the warning about values that look like
# such codes but were analysed as answers.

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

# The answers of a labelled column: its values with the user-missing
# values and ranges declared with it (SPSS's na_values and na_range), and
# those whose labels na names, set to NA.  Tagged missing values (Stata's and SAS's .a to .z) are NaN with a
# tag, so already NA.
labelled_values <- function(v, na = NULL) {
  values <- as.vector(unclass(v))
  declared <- attr(v, "na_values", exact = TRUE)
  # na may name a value by its label: na = "Refused".
  labels <- attr(v, "labels", exact = TRUE)
  if (length(na$strings) > 0 && is.numeric(labels) && !is.null(names(labels)))
    declared <- c(declared, labels[names(labels) %in% na$strings])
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

# Every value that looks like a code, not only the most striking one: a
# code far out (99) can hide a nearer one (-9 beside 1 to 5 and 99), so the
# values are looked at again without those found, as long as that finds
# more, up to three codes in all.
all_suspect_codes <- function(values) {
  found <- suspect_codes(values)
  while (length(found) > 0 && length(found) < 3) {
    more <- suspect_codes(setdiff(values, found))
    if (length(more) == 0 || length(found) + length(more) > 3) break
    found <- sort(c(found, more))
  }
  found
}

# A warning naming the numeric items whose values look like they hold a
# code for a missing answer, analysed as an answer, with the values and the
# argument that declares them.  Items known to take every whole number of
# their range (consecutive) have none: no gap sets a value apart, and no
# 9, 99, ... stands two past the rest.
warn_missing_codes <- function(levels, kind, names, na, consecutive = logical(length(kind))) {
  numeric <- which(kind == "number" & !consecutive)
  if (length(numeric) == 0) return(invisible())
  found <- lapply(levels[numeric], function(v) if (is.numeric(v)) all_suspect_codes(v) else NULL)
  some <- lengths(found) > 0
  if (!any(some)) return(invisible())
  values <- sort(unique(unlist(found[some])))
  shown <- vapply(found[some], function(v) paste(format(v, trim = TRUE), collapse = ", "), "")
  varnik_warning("missing_codes", function(arg) paste0(
    "items whose values look like codes for a missing answer, analysed as answers: ",
    name_list(sprintf("%s (%s)", names[numeric][some], shown)),
    ". If they mean a missing answer, declare them with ", arg("na", values, "vector"),
    if (!is.null(na)) " as well"),
    items = names[numeric][some], codes = values)
}
