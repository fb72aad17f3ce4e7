# The polychoric matrix against polycor's two-step estimates (thresholds from
# the pair's margins, maximum likelihood over the correlation) on the
# complete pairs.  varnik's normal functions are fixed approximations and its
# minimiser stops at a tolerance of its own, so agreement is to about 1e-4,
# not to the last bit.  The generators and polycor_pair are in helper-varnik.R.
test_that("polychoric() agrees with polycor on every kind of item", {
  skip_if_not_installed("polycor")
  cases <- list(
    "six items of 3 to 6 categories, 3% missing" =
      ordinal_items(400, c(3, 4, 5, 6, 4, 3), c(0.8, 0.7, 0.6, -0.5, 0.3, 0.75), missing = 0.03),
    "four binary items, 2% missing" =
      ordinal_items(300, c(2, 2, 2, 2), c(0.8, 0.6, 0.7, -0.4), missing = 0.02, seed = 7),
    "three four-category items cut at their quantiles" = ordinal(300, 3, k = 4, seed = 7),
    "two survey items of each factor, with missing cells" = survey[, c(1, 2, 6, 7, 11, 12)],
    "four survey items made binary" =
      as.data.frame(lapply(survey[, c(1, 3, 6, 11)], function(v) as.integer(v >= 4))))
  for (case in names(cases)) {
    x <- cases[[case]]
    r <- polychoric(x)
    for (i in seq_len(ncol(x) - 1)) for (j in (i + 1):ncol(x))
      expect_within(r[i, j], polycor_pair(x, i, j), 5e-4, sprintf("%s, pair (%d, %d)", case, i, j))
  }
  expect_true(anyNA(cases[[1]]))
})

test_that("the matrix is symmetric with a unit diagonal and the items' names", {
  r <- polychoric(survey[, 1:4])
  expect_identical(dimnames(r), list(names(survey)[1:4], names(survey)[1:4]))
  expect_identical(r, t(r))
  expect_identical(unname(diag(r)), rep(1, 4))
  expect_true(all(abs(r) <= 1))
})

test_that("only the order of the values matters", {
  x <- survey[, 1:3]
  spread <- data.frame(a = 10 * x[[1]]^2 - 3, b = x[[2]] / 7,
                       c = factor(x[[3]], levels = 1:5, labels = letters[1:5], ordered = TRUE))
  expect_identical(unname(polychoric(spread)), unname(polychoric(x)))
})

test_that("a reversed item changes the signs of its correlations only", {
  x <- survey[, 1:3]
  flipped <- x
  flipped[[2]] <- 6 - flipped[[2]]
  r <- polychoric(x)
  s <- polychoric(flipped)
  expect_equal(s[2, c(1, 3)], -r[2, c(1, 3)], tolerance = 1e-6)
  expect_identical(s[1, 3], r[1, 3])
})

test_that("a pair with an item constant where both are observed is NA, with a warning", {
  x <- data.frame(a = c(1, 2, NA, 1, 2, 1), b = c(2, NA, 1, 1, NA, 2),
                  c = c(1, 2, 2, 1, 1, 2))
  expect_warning(expect_warning(r <- polychoric(x),
                                "constant in the rows where both are observed.*: a and b$"),
                 "only 6 respondents")
  expect_identical(r["a", "b"], NA_real_)
  expect_identical(r["b", "a"], NA_real_)
  expect_false(anyNA(r[c("a", "c"), c("a", "c")]))
  expect_identical(r[, "c"], suppressWarnings(polychoric(x))[, "c"])
  expect_error(parallel_analysis(x, nrep = 2, progress = FALSE),
               "one is constant in the rows where both are observed.*: a and b")
})

test_that("polychoric() draws nothing: two calls give the same matrix", {
  expect_identical(polychoric(survey[, 1:3]), polychoric(survey[, 1:3]))
})

# The native entry point, called directly (cpoly is in helper-varnik.R).
test_that("Cpolychoric returns ascending eigenvalues, replicate after replicate", {
  codes <- item_codes(varnik:::prepare_items(survey[, 1:3]))
  res <- cpoly(codes, nrep = 2)
  expect_length(res[[1]], 3)
  expect_length(res[[2]], 6)
  expect_false(is.unsorted(res[[1]]))
  expect_false(is.unsorted(res[[2]][1:3]))
  expect_false(is.unsorted(res[[2]][4:6]))
  r <- polychoric(survey[, 1:3])
  expect_equal(res[[1]], sort(eigen(r, symmetric = TRUE)$values), tolerance = 1e-12)
})

test_that("Cpolychoric errors reach R as errors", {
  codes <- item_codes(varnik:::prepare_items(survey[, 1:3]))
  expect_error(cpoly(codes, fn = function(m) stop("custom failure")), "custom failure")
  expect_error(cpoly(codes, fn = function(m) m), "^Cpolychoric: ")
  expect_error(cpoly(codes, fn = function(m) list(m[1:2, 1:2])), "^Cpolychoric: ")
  expect_error(cpoly(codes, fn = function(m) list(m * NA)), "^Cpolychoric: .*non-finite")
  expect_error(cpoly(codes, nrep = -1), "^Cpolychoric: .*nrep")
  expect_error(cpoly(1:4), "^Cpolychoric: .*matrix")
})

test_that("with missing answers each pair takes its thresholds from its own complete rows", {
  skip_if_not_installed("psych")
  x <- survey[, c(1, 2, 6, 7)]
  set.seed(2)
  for (j in 1:4) x[sample(600, 60), j] <- NA
  r <- polychoric_matrix(x)
  own <- suppressWarnings(psych::polychoric(x, correct = 0, global = FALSE)$rho)
  global <- suppressWarnings(psych::polychoric(x, correct = 0, global = TRUE)$rho)
  upper <- upper.tri(r)
  expect_lt(max(abs(r - own)[upper]), 5e-4)
  # The global thresholds, psych's default, give other estimates: the
  # difference the help page states.
  expect_gt(max(abs(r - global)[upper]), 5e-3)
  expect_lt(max(abs(r - global)[upper]), 2e-2)
  # On the complete rows alone all thresholds are the pair's own.
  complete <- x[complete.cases(x), ]
  expect_lt(max(abs(polychoric_matrix(complete) -
                      suppressWarnings(psych::polychoric(complete, correct = 0)$rho))[upper]),
            5e-4)
})

test_that("polychoric_matrix() is a name that the usual peers do not mask", {
  expect_identical(polychoric, polychoric_matrix)
  # psych attached after varnik masks polychoric() (it has its own, which
  # returns a list), never polychoric_matrix().
  for (peer in c("psych", "polycor", "lavaan")) {
    if (!requireNamespace(peer, quietly = TRUE)) next
    expect_false("polychoric_matrix" %in% getNamespaceExports(peer), info = peer)
  }
  skip_if_not_installed("psych")
  expect_true("polychoric" %in% getNamespaceExports("psych"))
})
