# Helpers used across the package: checks of whole-number and choice
# arguments, the size limit of the native code, and lists of names for
# messages.

# method: one or several of "pc", "fa" and "efa", each at most once, in the
# order given.
check_methods <- function(method) {
  choices <- c("pc", "fa", "efa")
  if (!is.character(method) || length(method) < 1 || anyNA(method) ||
      !all(method %in% choices))
    stop("method must be one or several of \"pc\" (components), \"fa\" and \"efa\" ",
         "(factors)", call. = FALSE)
  if (anyDuplicated(method))
    stop("method names ", name_list(unique(method[duplicated(method)])), " more than once",
         call. = FALSE)
  method
}

# rule: one of the decision rules, the default's first when left as it is.
check_rule <- function(rule) {
  if (!is_choice(rule, c("quantile", "mean", "crawford")))
    stop("rule must be \"quantile\", \"mean\" or \"crawford\"", call. = FALSE)
  rule[1]
}

# quantile: one number in (0, 1].
check_quantile <- function(quantile) {
  if (!is.numeric(quantile) || length(quantile) != 1 || is.na(quantile) ||
      quantile <= 0 || quantile > 1)
    stop("quantile must be one number in (0, 1], such as 0.95", call. = FALSE)
  invisible(quantile)
}

# Whether x names one of the choices, or is all of them (the default left as
# it stands, of which the first is taken).
is_choice <- function(x, choices) {
  is.character(x) && length(x) >= 1 && !anyNA(x) && all(x %in% choices) &&
    (length(x) == 1 || identical(x, choices))
}

check_count <- function(x, name, min = 0) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    stop(name, " must be a whole number from ", format(min, scientific = FALSE), " to ",
         .Machine$integer.max, call. = FALSE)
  as.integer(x)
}

# Largest element count the native code can index: its counts are 32-bit ints.
.max_cells <- 2^31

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

name_list <- function(x, max = 10) {
  shown <- paste(x[seq_len(min(length(x), max))], collapse = ", ")
  if (length(x) > max) paste0(shown, " and ", length(x) - max, " more") else shown
}
