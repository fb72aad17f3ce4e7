# The polychoric matrix that Cpolychoric hands to the caller's function: its
# layout, and the sparse tables on which a literal estimate goes wrong (the
# agreement with polycor on ordinary data is in test-polychoric.R).
# observed_matrix, ordinal_items, polycor_pair and expect_within come from
# helper-varnik.R.

test_that("the matrix is symmetric with a unit diagonal", {
  x <- ordinal_items(250, c(3, 4, 5, 6), c(0.7, 0.6, -0.5, 0.8))
  m <- observed_matrix(x)
  expect_true(is.matrix(m) && is.double(m))
  expect_identical(dim(m), c(4L, 4L))
  expect_identical(diag(m), rep(1, 4))
  expect_identical(m, t(m))
  expect_true(all(abs(m[upper.tri(m)]) < 1))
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
