# Items become codes 0..k-1 by the order of their values; what cannot be
# analysed is refused with a message that names the items.

test_that("items are recoded by the order of their values", {
  cases <- list(
    list(x = c(2, 5, 5, 8, NA), codes = c(0L, 1L, 1L, 2L, NA)),
    list(x = c(-1.5, 10, -1.5, 0.25), codes = c(0L, 2L, 0L, 1L)),
    list(x = c(3L, 1L, NA, 3L), codes = c(1L, 0L, NA, 1L)),
    list(x = c(TRUE, FALSE, NA, TRUE), codes = c(1L, 0L, NA, 1L)),
    list(x = c(1, NaN, 2, 1), codes = c(0L, NA, 1L, 0L)),
    # integers counted over their range, and at the ends of the int range
    list(x = c(7L, 3L, 5L, 3L), codes = c(2L, 0L, 1L, 0L)),
    list(x = c(-2147483647L, 2147483647L, NA, -2147483647L), codes = c(0L, 1L, NA, 0L)),
    list(x = c(-2147483647L, -2147483646L, -2147483647L, NA), codes = c(0L, 1L, 0L, NA)),
    list(x = c(2000L, 1L, 2000L, 1000L), codes = c(2L, 0L, 2L, 1L)),
    # level order, not alphabetical; the unused level "mid" is dropped
    list(x = factor(c("low", "high", "low", NA), levels = c("low", "mid", "high"),
                    ordered = TRUE),
         codes = c(0L, 1L, 0L, NA))
  )
  for (case in cases) {
    items <- varnik:::prepare_items(data.frame(a = case$x, b = c(0, 1, 1, 0)[seq_along(case$x)]))
    expect_identical(unname(item_codes(items)[, "a"]), case$codes, info = format(case$x))
    expect_identical(unname(items$categories[["a"]]), length(unique(na.omit(case$codes))))
  }
})

# The recoding as defined, value by value: an ordered factor by its levels
# (unused ones dropped), anything else by its sorted distinct values.
reference_recode <- function(v) {
  if (is.ordered(v)) {
    v <- droplevels(v)
    return(list(codes = as.integer(v) - 1L, levels = levels(v)))
  }
  v <- as.vector(v)
  if (is.logical(v)) v <- as.integer(v)
  values <- sort(unique(v[!is.na(v)]))
  list(codes = match(v, values) - 1L, levels = values)
}

reference_items <- function(x) {
  columns <- if (is.data.frame(x)) as.list(x) else lapply(seq_len(ncol(x)), function(j) x[, j])
  recoded <- lapply(columns, reference_recode)
  names <- if (is.null(colnames(x))) paste0("V", seq_along(columns)) else colnames(x)
  rows <- if (is.data.frame(x) && !is.character(attr(x, "row.names"))) NULL else rownames(x)
  codes <- matrix(unlist(lapply(recoded, `[[`, "codes")), nrow(x), dimnames = list(rows, names))
  levels <- setNames(lapply(recoded, `[[`, "levels"), names)
  # An integer matrix whose values are their own codes is used as it is,
  # with its attributes.
  own <- is.matrix(x) && is.integer(x) && identical(as.vector(x), as.vector(codes))
  list(codes = if (own) x else codes, categories = setNames(lengths(levels), names),
       levels = levels, names = names, n = nrow(x), p = length(names))
}

test_that("codes, levels and categories are those of the value-by-value recoding", {
  set.seed(12)
  n <- 40
  draw <- function(values) sample(values, n, replace = TRUE)
  columns <- list(
    int_codes = draw(0:4), int_gaps = draw(c(1L, 3L, 7L)), int_negative = draw(-3:2),
    int_from_one = draw(1:3), int_wide = draw(c(-2147483647L, 0L, 2147483647L)),
    int_na = replace(draw(0:2), c(3, 8), NA),
    dbl_whole = as.numeric(draw(1:5)), dbl_fractions = draw(c(-1.5, 0.25, 10)),
    dbl_nan = replace(as.numeric(draw(0:2)), c(2, 9), c(NaN, NA)),
    dbl_wide = draw(c(1e10, -1e10, 3)), dbl_signed_zero = draw(c(-0, 1, 2)),
    logical = replace(draw(c(TRUE, FALSE)), 4, NA),
    ordered = factor(draw(c("lo", "hi", NA)), levels = c("lo", "mid", "hi"), ordered = TRUE),
    ordered_all = factor(draw(c("a", "b", "c")), levels = c("c", "b", "a"), ordered = TRUE))
  numeric <- !vapply(columns, is.factor, NA)
  integer <- vapply(columns, is.integer, NA)
  named <- function(m, rows = TRUE) {
    if (rows) rownames(m) <- paste0("r", seq_len(nrow(m)))
    m
  }
  dense <- sapply(columns[c("int_codes", "int_na")], identity)
  cases <- list(
    "data frame" = as.data.frame(columns),
    "data frame, row names" = named(as.data.frame(columns)),
    "integer matrix" = sapply(columns[integer], identity),
    "integer matrix of codes" = dense,
    "integer matrix of codes, no names" = unname(dense),
    "integer matrix of codes, row names" = named(dense),
    "integer matrix of codes, other attributes" = structure(dense, note = "kept off"),
    "double matrix" = sapply(columns[numeric & !integer], as.numeric),
    "logical matrix" = cbind(a = columns$logical, b = !columns$logical))
  # Integer matrices over one range of values, where a column may lack a
  # value in its first rows (the range is checked there first) or at all.
  long <- 5000
  over <- function(values) sample(values, long, replace = TRUE)
  late <- replace(rep(0:1, length.out = long), long, 2L)  # 2 only in the last row
  later <- replace(rep(0:1, length.out = long), 1000, 2L)  # 2 only in row 1000
  cases <- c(cases, list(
    "integer matrix of codes, a value only in the last row" = cbind(a = over(0:2), b = late),
    "integer matrix of codes, a value only in row 1000" = cbind(a = over(0:2), b = later),
    "integer matrix over 1..3" = cbind(a = over(1:3), b = over(1:3), c = over(1:3)),
    "integer matrix over 1..3, a column without 2" = cbind(a = over(1:3), b = over(c(1L, 3L))),
    "integer matrix over 1..3, a value only in the last row" = cbind(a = over(1:3), b = late + 1L),
    "integer matrix over -1..1, a column of codes 0..1" = cbind(a = over(-1:1), b = over(0:1)),
    "integer matrix over 1..3, missing cells" =
      cbind(a = replace(over(1:3), 1:4500, NA), b = replace(over(1:3), 4400:4700, NA))))
  for (what in names(cases)) {
    x <- cases[[what]]
    items <- varnik:::prepare_items(x)
    # Whether a code is missing, when it is known, is right.
    codes <- item_codes(items)
    expect_identical(items$missing, anyNA(codes), info = what)
    reference <- reference_items(x)
    expect_identical(codes, reference$codes, info = what)
    # The view the native routines read gives the same matrix.
    expect_identical(unname(.Call(varnik:::varnik_correlation, items$codes, FALSE, 1L)$correlation),
                     unname(.Call(varnik:::varnik_correlation, reference$codes, FALSE, 1L)$correlation),
                     info = what)
    items$missing <- NULL
    items$codes <- reference$codes <- NULL
    expect_identical(items, reference, info = what)
  }
})

test_that("nothing of the data's size is allocated for integer items", {
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  n <- 20000L
  p <- 10L
  set.seed(3)
  codes <- matrix(sample(0:4, n * p, replace = TRUE), n, p,
                  dimnames = list(NULL, paste0("q", seq_len(p))))
  # Allocations of at least half the code matrix, during the call.
  large <- function(x) {
    log <- tempfile()
    on.exit(unlink(log))
    utils::Rprofmem(log, threshold = n * p * 4 / 2)
    varnik:::prepare_items(x)
    utils::Rprofmem(NULL)
    lines <- readLines(log)
    as.numeric(sub(" ?:.*$", "", grep("^[0-9]+ ?:", lines, value = TRUE)))
  }
  # A matrix of codes is its own code matrix, with or without names; an
  # integer matrix coded from 1 and the integer columns of a data frame are
  # read where they are; a double matrix is recoded a column at a time.
  unnamed <- unname(codes)
  expect_length(large(codes), 0)
  expect_length(large(unnamed), 0)
  missing_some <- replace(codes, c(5, 70000), NA)
  cases <- list("data frame" = as.data.frame(codes), "1..5" = codes + 1L,
                "missing cells" = missing_some,
                "data frame of 1..5, missing cells" = as.data.frame(missing_some + 1L),
                "double matrix" = codes + 0.0)
  for (what in names(cases)) expect_length(large(cases[[what]]), 0)
  # Their codes, when R asks for them as a matrix, are one matrix.
  log <- tempfile()
  items <- varnik:::prepare_items(as.data.frame(codes + 1L))
  utils::Rprofmem(log, threshold = n * p * 4 / 2)
  item_codes(items)
  utils::Rprofmem(NULL)
  expect_length(grep("^[0-9]+ ?:", readLines(log)), 1)
  unlink(log)
})

test_that("row and column names are kept, and missing names are made", {
  df <- data.frame(q1 = c(1, 2, 3), q2 = c(2, 2, 1), row.names = c("ann", "bob", "cy"))
  items <- varnik:::prepare_items(df)
  expect_identical(dimnames(item_codes(items)), list(c("ann", "bob", "cy"), c("q1", "q2")))
  m <- matrix(c(1, 2, 3, 2, 2, 1), 3)
  expect_identical(dimnames(item_codes(varnik:::prepare_items(m))), list(NULL, c("V1", "V2")))
  dimnames(m) <- list(c("r1", "r2", "r3"), c("x", "y"))
  expect_identical(dimnames(item_codes(varnik:::prepare_items(m))), dimnames(m))
  # An integer matrix of codes is used as it is, names or none; the item
  # names are made all the same.
  own <- matrix(c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 0L, 0L, 1L, 1L), 6)
  items <- varnik:::prepare_items(own)
  expect_identical(items$codes, own)
  expect_identical(items$names, c("V1", "V2"))
  expect_warning(r <- polychoric(own), "only 6 respondents")
  expect_identical(dimnames(r), list(c("V1", "V2"), c("V1", "V2")))
})

test_that("bad input is refused with a message naming the items", {
  ok <- c(1, 2, 1, 2, 3)
  cases <- list(
    list(x = data.frame(a = ok, s = letters[1:5]), msg = "character items.*: s.*ordered factor"),
    list(x = data.frame(a = ok, f = factor(c("x", "y", "x", "y", "x"))),
         msg = "unordered factors.*: f.*alphabetical"),
    list(x = data.frame(a = ok, d = Sys.Date() + 1:5), msg = "numeric, integer.*: d"),
    list(x = data.frame(a = ok, inf = c(1, Inf, 2, 1, 2)), msg = "infinite values: inf"),
    list(x = data.frame(a = ok, one = 7), msg = "single category.*: one"),
    list(x = data.frame(a = ok, none = NA_real_), msg = "no observed value: none"),
    list(x = data.frame(a = ok, cont = seq(0, 1, length.out = 5)), max = 4,
         msg = "more than max_categories = 4 categories: cont \\(5\\)"),
    list(x = data.frame(a = ok), msg = "at least two items"),
    list(x = data.frame(a = 1, b = 2), msg = "at least two respondents"),
    list(x = c(1, 2, 3), msg = "matrix or a data frame"),
    list(x = matrix(letters[1:6], 3), msg = "character items.*V1, V2"),
    list(x = data.frame(a = c(1, 2, NA, NA), b = c(NA, NA, 1, 2), c = c(1, 2, 2, 1)),
         msg = "never observed together.*a and b")
  )
  for (case in cases) {
    max <- if (is.null(case$max)) 20 else case$max
    expect_error(varnik:::prepare_items(case$x, max_categories = max), case$msg,
                 info = case$msg)
  }
  expect_error(varnik:::prepare_items(data.frame(a = ok, b = ok), max_categories = 1.5),
               "max_categories must be a whole number")
})

test_that("sizes whose products reach 2^31 are refused", {
  expect_true(varnik:::check_size(2^16, 2^15 - 1))
  expect_error(varnik:::check_size(2^16, 2^15), "rows x items must stay below 2\\^31")
  expect_error(varnik:::check_size(10, 46341), "items x items")
  expect_error(varnik:::check_size(10, 10, nrep = 2^31 / 10), "replicates x items")
  # integer counts, as the data give them, whose products overflow 32 bits
  expect_error(varnik:::check_size(2L, 46341L), "items x items must stay below 2\\^31")
  expect_error(varnik:::check_size(46341L, 46341L, 46341L), "rows x items and items x items")
  expect_error(varnik:::check_size(2L, 2L, 2^30), "replicates x items")
  expect_true(varnik:::check_size(2L, 46340L, 46340L))
})

test_that("the size limits hold at the boundary, checked before anything large is made", {
  wide <- matrix(c(0, 1), 2, 46341)  # 46341^2 is just above 2^31
  expect_error(polychoric(wide), "items x items must stay below 2\\^31 \\(here 2,147,488,281\\)")
  two <- data.frame(a = c(0, 1, 1, 0), b = c(1, 1, 0, 0))
  expect_error(parallel_analysis(two, nrep = 2^30, progress = FALSE),
               "replicates x items must stay below 2\\^31")
})

test_that("pairs with an item constant in the rows where both are observed are found", {
  cases <- list(
    # a is constant (1) in rows 1 and 4, the only ones where b is observed too
    list(x = data.frame(a = c(1, 2, NA, 1), b = c(2, NA, 1, 1)), pairs = "a and b"),
    # a has no missing answer, yet is constant where b is observed
    list(x = data.frame(a = c(1, 1, 2, 2), b = c(1, 2, NA, NA), c = c(1, 2, 1, 2)),
         pairs = "a and b"),
    # the constant item second; a and c are fine
    list(x = data.frame(a = c(1, 2, 1, 2, 1), b = c(3, 3, NA, NA, 4), c = c(NA, NA, 1, 2, 2)),
         pairs = c("b and c")),
    list(x = data.frame(a = c(1, 2, 1, 2), b = c(1, 2, NA, 1)), pairs = character(0))
  )
  for (case in cases) {
    pairs <- varnik:::correlation_matrix(varnik:::prepare_items(case$x))$undefined
    expect_identical(varnik:::pair_names(pairs, names(case$x)), case$pairs,
                     info = paste(case$pairs, collapse = ", "))
  }
})

test_that("constant pairs are those of a pair-by-pair search", {
  # For every pair, the rows where both are observed, and the number of
  # distinct values of each item there.
  by_pairs <- function(codes) {
    found <- matrix(integer(0), 0, 2)
    p <- ncol(codes)
    for (i in seq_len(p - 1)) for (j in (i + 1):p) {
      both <- !is.na(codes[, i]) & !is.na(codes[, j])
      if (length(unique(codes[both, i])) < 2 || length(unique(codes[both, j])) < 2)
        found <- rbind(found, c(i, j))
    }
    found
  }
  set.seed(21)
  found <- 0
  for (case in 1:100) {
    n <- sample(c(5, 8, 12, 40, 300), 1)
    p <- sample(3:6, 1)
    x <- as.data.frame(replicate(p, {
      v <- sample(0:sample(1:2, 1), n, replace = TRUE)
      replace(v, runif(n) < runif(1, 0.1, 0.6), NA)
    }))
    items <- tryCatch(varnik:::prepare_items(x), error = function(e) NULL)
    if (is.null(items)) next  # an item with fewer than two values, or never together
    pairs <- varnik:::correlation_matrix(items)$undefined
    expect_identical(unname(pairs), by_pairs(as.matrix(x)), info = paste("case", case))
    found <- found + (nrow(pairs) > 0)
  }
  expect_gt(found, 10)  # matrices with such pairs and without are both met
})

# Every warning a call gives, its value kept.
warnings_of <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

fixture <- function(name) read.csv(test_path("fixtures", name))

test_that("codes declared as na are missing answers, in every kind of input", {
  # The export of a survey tool: 99, -9 and 9 mark missing answers.
  x <- fixture("missing-codes.csv")
  blank <- x
  blank[blank == 99 | blank == -9 | blank == 9] <- NA
  expected <- polychoric(blank)
  # The codes moved the matrix by far more than its estimates' precision.
  expect_gt(max(abs(suppressWarnings(polychoric(x)) - expected)), 0.05)
  ordered <- as.data.frame(lapply(x, function(v) factor(v, levels = c(-9, 1:5, 9, 99),
                                                        ordered = TRUE)))
  cases <- list(
    list(what = "data frame, numbers", x = x, na = c(99, -9, 9)),
    list(what = "data frame, strings", x = x, na = c("99", " -9", "9")),
    list(what = "data frame, NA among them", x = x, na = c(99, NA, -9, 9)),
    list(what = "integer matrix", x = as.matrix(x), na = c(99L, -9L, 9L)),
    list(what = "double matrix", x = as.matrix(x) + 0, na = c(99, -9, 9)),
    list(what = "ordered factors", x = ordered, na = c("99", "-9", "9")))
  for (case in cases) {
    got <- warnings_of(polychoric(case$x, na = case$na))
    expect_identical(got$warnings, character(0), info = case$what)
    expect_identical(got$value, expected, info = case$what)
  }
  items <- varnik:::prepare_items(x, na = c(99, -9, 9))
  expect_identical(unname(items$categories), rep(5L, 4))
  set.seed(5)
  a <- parallel_analysis(x, nrep = 5, seed = 3, na = c(99, -9, 9), progress = FALSE)
  b <- parallel_analysis(blank, nrep = 5, seed = 3, progress = FALSE)
  expect_identical(a$observed, b$observed)
  expect_identical(a$simulated, b$simulated)
  for (bad in list(TRUE, list(99), matrix(99), Sys.Date()))
    expect_error(polychoric(x, na = bad), "^na must be", info = class(bad)[1])
})

test_that("values that look like missing-value codes are warned of, named with their items", {
  x <- fixture("missing-codes.csv")
  expect_warning(polychoric(x), paste0(
    "look like codes for a missing answer, analysed as answers: A1 \\(99\\), A2 \\(-9\\), ",
    "A3 \\(9\\)\\. If they mean a missing answer, declare them with na = c\\(-9, 9, 99\\)$"))
  # Declaring some leaves the others to warn of.
  expect_warning(polychoric(x, na = 99), "A2 \\(-9\\), A3 \\(9\\).*na = c\\(-9, 9\\) as well$")
  expect_warning(parallel_analysis(x, nrep = 2, progress = FALSE), "A1 \\(99\\)")
  # Which sorted distinct values are taken for codes, and which for answers.
  cases <- list(
    list(values = c(1:6, 99), codes = 99), list(values = c(1:5, 98, 99), codes = c(98, 99)),
    list(values = c(-9, 1:5), codes = -9), list(values = c(-99, 1:5, 99), codes = c(-99, 99)),
    list(values = c(1:5, 9), codes = 9), list(values = c(0:7, 9), codes = 9),
    list(values = c(-1, 1:5), codes = -1), list(values = c(-9, 0, 1), codes = -9),
    list(values = c(0:4, 999), codes = 999),
    # answers: a full scale, a scale about 0, an empty category, a 0 beside
    # the others, codes no survey tool writes, fractions, a short item
    list(values = 1:9, codes = numeric(0)), list(values = 0:10, codes = numeric(0)),
    list(values = -3:3, codes = numeric(0)), list(values = c(-1, 0:4), codes = numeric(0)),
    list(values = c(1, 2, 4, 5), codes = numeric(0)), list(values = c(1, 2, 4), codes = numeric(0)),
    list(values = c(1:5, 8), codes = numeric(0)), list(values = c(-1.5, 0.25, 10), codes = numeric(0)),
    list(values = c(1, 99), codes = numeric(0)), list(values = c(-1e10, 3, 1e10), codes = numeric(0)))
  for (case in cases)
    expect_identical(as.numeric(varnik:::suspect_codes(case$values)), as.numeric(case$codes),
                     info = paste(case$values, collapse = " "))
  # Ordered factors and items with no such values are not warned of.
  clean <- data.frame(a = factor(x$A1, ordered = TRUE), b = x$A4, c = x$A4[80:1])
  expect_silent(polychoric(clean))
})

test_that("labelled columns are read by their values, declared missing values as NA", {
  # haven's classes, made by hand: recognised by class and attributes.
  values <- rep(c(1, 2, 3, 4, 99, 2, 3, -95, 1, 4), 6)
  other <- rep(c(2, 2, 3, 1, 4, 1, 3, 4, 1, 2), 6)
  x <- data.frame(a = rep(1:5, 12), b = rep(c(2, 1, 3, 5, 4), 12))
  x$l <- structure(values, labels = c(never = 1, always = 4, refused = 99),
                   na_values = 99, na_range = c(-99, -90),
                   class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", "double"))
  x$p <- structure(other, labels = c(no = 1, yes = 4),
                   class = c("haven_labelled", "vctrs_vctr", "double"))
  reference <- data.frame(a = x$a, b = x$b, l = replace(values, values %in% c(99, -95), NA),
                          p = other)
  got <- warnings_of(polychoric(x))
  expect_identical(got$warnings, character(0))
  expect_identical(got$value, polychoric(reference))
  expect_identical(unname(varnik:::prepare_items(x)$categories), c(5L, 5L, 4L, 4L))

  skip_if_not_installed("haven")
  # What haven itself makes: labelled_spss, tagged missing values (Stata's
  # .a to .z), and a .sav file read back with its user-missing values.
  tagged <- haven::labelled(c(1, 2, haven::tagged_na("a"), 3, 2, 1, haven::tagged_na("b"), 3,
                              2, 1),
                            labels = c(low = 1, high = 3, "not asked" = haven::tagged_na("a")))
  values <- c(1, 2, 3, 4, 99, 2, 3, -95, 1, 4)
  spss <- haven::labelled_spss(values, labels = c(never = 1, refused = 99), na_values = 99,
                               na_range = c(-99, -90))
  y <- data.frame(t = rep(tagged, 6), s = rep(spss, 6), a = x$a)
  plain_y <- data.frame(t = rep(c(1, 2, NA, 3, 2, 1, NA, 3, 2, 1), 6),
                        s = rep(replace(values, c(5, 8), NA), 6), a = x$a)
  expect_identical(polychoric(y), polychoric(plain_y))
  file <- tempfile(fileext = ".sav")
  on.exit(unlink(file))
  haven::write_sav(y[, c("s", "a")], file)
  back <- haven::read_sav(file, user_na = TRUE)
  expect_s3_class(back$s, "haven_labelled_spss")
  expect_equal(polychoric(back), polychoric(plain_y[, c("s", "a")]), tolerance = 0,
               ignore_attr = TRUE)
})

test_that("a correlation matrix given as data is refused", {
  x <- survey[complete.cases(survey), ]
  r <- cor(x)
  said <- "looks like a correlation matrix.*needs the answers themselves, one row per respondent"
  expect_error(polychoric(r), said)
  expect_error(polychoric(as.data.frame(r)), said)
  expect_error(parallel_analysis(r, nrep = 2, progress = FALSE), said)
  expect_error(polychoric(suppressWarnings(polychoric(x[1:200, ]))), said)
  # Square data are answers all the same: whole numbers, or not symmetric.
  square <- x[1:15, ]
  expect_no_error(suppressWarnings(polychoric(square)))
  binary <- diag(6)
  binary[cbind(1:6, c(2:6, 1))] <- 1
  binary <- binary + t(binary) > 0
  expect_false(inherits(tryCatch(suppressWarnings(polychoric(binary + 0)), error = identity),
                        "error"))
})

test_that("an explicit NA level is a missing answer and a malformed data frame is refused", {
  answers <- factor(c("low", "high", NA, "mid", "low", NA), levels = c("low", "mid", "high"),
                    ordered = TRUE)
  items <- varnik:::prepare_items(data.frame(a = addNA(answers), b = c(1, 2, 1, 2, 2, 1)))
  expect_identical(unname(item_codes(items)[, "a"]), c(0L, 2L, NA, 1L, 0L, NA))
  expect_identical(items$levels$a, c("low", "mid", "high"))
  expect_identical(items$categories[["a"]], 3L)
  # A row count beyond the columns' lengths, or short of them.
  for (rows in c(100L, 25L)) {
    bad <- structure(list(a = rep(1:5, 10), b = rep(c(2, 1, 3, 3, 1), 10)),
                     row.names = c(NA, -rows), class = "data.frame")
    said <- paste0("malformed data frame: it has ", rows, " rows by its row names but columns ",
                   "of other lengths: a \\(50\\), b \\(50\\)")
    expect_error(varnik:::prepare_items(bad), said, info = rows)
    expect_error(parallel_analysis(bad, nrep = 2, progress = FALSE), said, info = rows)
  }
  nested <- data.frame(a = rep(1:2, 3))
  nested$m <- matrix(rep(1:3, 4), 6)
  expect_error(varnik:::prepare_items(nested), "columns that are matrices or data frames: m")
})

test_that("samples too small for stable estimates are warned of", {
  tiny <- data.frame(a = c(0, 1), b = c(1, 0), c = c(0, 1))
  expect_true(any(grepl("^only 2 respondents: .*unstable", warnings_of(polychoric(tiny))$warnings)))
  pa <- warnings_of(parallel_analysis(tiny, nrep = 2, progress = FALSE))
  expect_true(any(grepl("^only 2 respondents: .*unstable", pa$warnings)))
  enough <- survey[1:50, 1:3]
  expect_false(any(grepl("respondents", warnings_of(polychoric(enough))$warnings)))
})

test_that("the native scan of the columns gives their range, missing count and counts", {
  columns <- list(
    codes = c(1L, 5L, 3L, NA, 5L, 1L), negative = c(-3L, 2L, NA, NA, -3L, 0L),
    beyond_the_first_count = c(-1000L, 5L, 2000L, 5L, NA, 7L), all_missing = rep(NA_integer_, 6),
    wide = c(-2147483647L, 0L, 2147483647L, 1L, 1L, 0L), logical = c(TRUE, NA, FALSE, TRUE, TRUE, TRUE),
    factor = factor(c("b", "c", "b", NA, "c", "c"), levels = c("a", "b", "c", "d")))
  # Short columns are scanned in two passes, long ones (the same values
  # repeated) through a window of counts; from 131072 cells on several
  # threads.
  long <- lapply(columns, function(v) rep_len(v, 5003))
  many <- lapply(columns, function(v) rep_len(v, 2e5))
  for (set in list(columns, long, many)) {
    n <- length(set[[1]])
    scan <- .Call(varnik:::varnik_scan_columns, set, n, 1L)
    expect_identical(.Call(varnik:::varnik_scan_columns, set, n, 4L), scan)
    for (j in seq_along(set)) {
      v <- as.integer(set[[j]])
      what <- paste(names(set)[j], n)
      observed <- v[!is.na(v)]
      expect_identical(scan$missing[j], sum(is.na(v)), info = what)
      if (length(observed) == 0) {
        expect_identical(c(scan$lo[j], scan$hi[j]), c(NA_integer_, NA_integer_), info = what)
        expect_false(scan$full[j], info = what)
        next
      }
      expect_identical(c(scan$lo[j], scan$hi[j]), range(observed), info = what)
      if (as.numeric(max(observed)) - min(observed) < 65536) {
        counts <- tabulate(observed - min(observed) + 1L, max(observed) - min(observed) + 1L)
        expect_identical(scan$counts[[j]], counts, info = what)
        expect_identical(scan$full[j], all(counts > 0), info = what)
      } else {
        expect_null(scan$counts[[j]], info = what)
        expect_false(scan$full[j], info = what)
      }
    }
  }
  # A matrix is scanned column by column, alike; other columns are left out.
  m <- cbind(columns$codes, columns$negative)
  expect_identical(.Call(varnik:::varnik_scan_columns, m, 6L, 1L),
                   .Call(varnik:::varnik_scan_columns, columns[1:2], 6L, 1L))
  other <- .Call(varnik:::varnik_scan_columns, list(c(1.5, 2, 3, 4, 5, 6), letters[1:6]), 6L, 1L)
  expect_identical(other$missing, c(NA_integer_, NA_integer_))
  expect_error(.Call(varnik:::varnik_scan_columns, m, 5L, 1L), "matrix of nrow rows")
  # The view refuses codes that are not those it was made for.
  items <- varnik:::prepare_items(data.frame(a = c(1L, 2L, 3L, 1L), b = c(2L, 1L, 2L, 1L)))
  broken <- items$codes
  broken$columns[[1]] <- c(1L, 2L, 4L, 1L)
  expect_error(.Call(varnik:::varnik_correlation, broken, FALSE, 1L), "not those its scan found")
})

test_that("has_complete_row finds a row without a missing code as complete.cases does", {
  set.seed(8)
  x <- matrix(sample(0:3, 6000 * 5, TRUE), 6000, 5)
  storage.mode(x) <- "integer"
  none <- x
  none[cbind(seq_len(6000), rep_len(1:5, 6000))] <- NA  # every row misses one code
  late <- none
  late[5999, ] <- 1L  # the one complete row, past the first blocks
  for (case in list(x, none, late, none[1:7, ])) {
    expected <- any(stats::complete.cases(case))
    expect_identical(varnik:::has_complete_row(case), expected)
    # through a view of the columns coded 1..4
    view <- list(columns = lapply(seq_len(ncol(case)), function(j) case[, j] + 1L),
                 matrix = NULL, offset = rep(1L, ncol(case)), categories = rep(4L, ncol(case)),
                 nrow = nrow(case))
    expect_identical(varnik:::has_complete_row(view), expected)
  }
})
