# The polychoric matrix that Cpolychoric hands to the caller's function,
# checked against polycor's two-step estimate on the same complete pairs.

# The matrix passed to fn, copied before Cpolychoric returns.
observed_matrix <- function(x) {
  captured <- NULL
  fn <- function(m) {
    captured <<- m + 0
    list(m)
  }
  .Call("Cpolychoric", x, 2, 0, fn, environment(), PACKAGE = "varnik")
  captured
}

# Ordinal items from a one-factor latent normal model, coded 0..k-1, with
# roughly `missing` of the cells set to NA.
ordinal_items <- function(n, categories, loadings, missing = 0.02, seed = 1) {
  set.seed(seed)
  f <- rnorm(n)
  cols <- lapply(seq_along(categories), function(j) {
    latent <- loadings[j] * f + sqrt(1 - loadings[j]^2) * rnorm(n)
    cuts <- qnorm(cumsum(rep(1 / categories[j], categories[j] - 1)) + rnorm(1, sd = 0.05))
    code <- findInterval(latent, cuts)
    code[runif(n) < missing] <- NA
    as.integer(code)
  })
  matrix(unlist(cols), n, length(categories))
}

# Absolute agreement within tol, naming the case when it fails.
expect_within <- function(object, expected, tol, label = "") {
  expect_lt(abs(object - expected), tol, label = sprintf("%s |%.6f - %.6f|", label, object, expected))
}

# polycor's two-step estimate (thresholds from the margins, then the
# likelihood over rho) on the complete pairs of columns i and j.
polycor_pair <- function(x, i, j) {
  ok <- !is.na(x[, i]) & !is.na(x[, j])
  polycor::polychor(x[ok, i], x[ok, j], ML = FALSE)
}

test_that("the matrix is symmetric with a unit diagonal", {
  x <- ordinal_items(250, c(3, 4, 5, 6), c(0.7, 0.6, -0.5, 0.8))
  m <- observed_matrix(x)
  expect_true(is.matrix(m) && is.double(m))
  expect_identical(dim(m), c(4L, 4L))
  expect_identical(diag(m), rep(1, 4))
  expect_identical(m, t(m))
  expect_true(all(abs(m[upper.tri(m)]) < 1))
})

test_that("estimates agree with polycor's two-step estimate on realistic data", {
  skip_if_not_installed("polycor")
  x <- ordinal_items(400, c(3, 4, 5, 6, 4, 3), c(0.8, 0.7, 0.6, -0.5, 0.3, 0.75), missing = 0.03)
  expect_true(anyNA(x))
  m <- observed_matrix(x)
  for (i in 1:5) for (j in (i + 1):6) {
    expect_within(m[i, j], polycor_pair(x, i, j), 2e-3, sprintf("pair (%d, %d)", i, j))
  }
})

test_that("binary items agree with polycor as well", {
  skip_if_not_installed("polycor")
  x <- ordinal_items(300, c(2, 2, 2, 2), c(0.8, 0.6, 0.7, -0.4), missing = 0.02, seed = 7)
  m <- observed_matrix(x)
  for (i in 1:3) for (j in (i + 1):4) {
    expect_within(m[i, j], polycor_pair(x, i, j), 2e-3, sprintf("pair (%d, %d)", i, j))
  }
})

test_that("a category seen only where the other item is missing does not spoil the pair", {
  skip_if_not_installed("polycor")
  x <- ordinal_items(300, c(3, 4, 4), c(0.8, 0.7, 0.6), missing = 0, seed = 3)
  # Category 3 of item 1 occurs only in rows where item 2 is missing: the
  # table of items 1 and 2 then has an empty row.
  extra <- cbind(c(3L, 3L, 3L, 3L), NA_integer_, c(0L, 1L, 2L, 3L))
  y <- rbind(x, extra)
  m <- observed_matrix(y)
  reduced <- polycor_pair(y, 1, 2)
  expect_within(m[1, 2], reduced, 2e-3)
  expect_gt(abs(m[1, 2] - (-1 + 2 * 0.3819660112501051)), 0.1)
  # The same estimate as the data without those rows.
  expect_identical(m[1, 2], observed_matrix(x)[1, 2])
  # Item 1 with item 3 sees category 3 and is estimated on all rows.
  expect_within(m[1, 3], polycor_pair(y, 1, 3), 2e-3)
})

test_that("codes that skip a value give the estimate of their ranks", {
  x <- ordinal_items(200, c(3, 4, 5), c(0.7, 0.6, 0.5), seed = 11)
  skipped <- x
  skipped[, 1] <- c(0L, 2L, 5L)[x[, 1] + 1L]  # no 1, 3 or 4
  skipped[, 2] <- x[, 2] + 1L                  # no 0
  expect_identical(observed_matrix(skipped), observed_matrix(x))
})

test_that("an item with a single category gets 0 with every other item", {
  x <- ordinal_items(150, c(3, 4, 3), c(0.7, 0.6, 0.5), seed = 5)
  x[, 2] <- ifelse(is.na(x[, 2]), NA_integer_, 1L)
  m <- observed_matrix(x)
  expect_identical(m[2, c(1, 3)], c(0, 0))
  expect_identical(m[c(1, 3), 2], c(0, 0))
  expect_gt(m[1, 3], 0.1)
})
