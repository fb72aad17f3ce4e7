# Items become codes 0..k-1 by the order of their values; what cannot be
# analysed is refused with a message that names the items.

test_that("items are recoded by the order of their values", {
  cases <- list(
    list(x = c(2, 5, 5, 9, NA), codes = c(0L, 1L, 1L, 2L, NA)),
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
    expect_identical(unname(items$codes[, "a"]), case$codes, info = format(case$x))
    expect_identical(unname(items$categories[["a"]]), length(unique(na.omit(case$codes))))
  }
})

test_that("row and column names are kept, and missing names are made", {
  df <- data.frame(q1 = c(1, 2, 3), q2 = c(2, 2, 1), row.names = c("ann", "bob", "cy"))
  items <- varnik:::prepare_items(df)
  expect_identical(dimnames(items$codes), list(c("ann", "bob", "cy"), c("q1", "q2")))
  m <- matrix(c(1, 2, 3, 2, 2, 1), 3)
  expect_identical(dimnames(varnik:::prepare_items(m)$codes), list(NULL, c("V1", "V2")))
  dimnames(m) <- list(c("r1", "r2", "r3"), c("x", "y"))
  expect_identical(dimnames(varnik:::prepare_items(m)$codes), dimnames(m))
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
})

test_that("the type code is binary only when every item has two categories", {
  expect_identical(varnik:::item_type(c(a = 2L, b = 2L)), 1L)
  expect_identical(varnik:::item_type(c(a = 2L, b = 3L)), 2L)
})
