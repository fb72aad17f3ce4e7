# The polychoric matrix against polycor's two-step estimates (thresholds from
# the pair's margins, maximum likelihood over the correlation).  varnik's
# normal functions are fixed approximations and its minimiser stops at a
# tolerance of its own, so agreement is to about 1e-4, not to the last bit.
polycor_matrix <- function(x) {
  p <- ncol(x)
  r <- diag(p)
  for (i in seq_len(p - 1)) for (j in (i + 1):p)
    r[i, j] <- r[j, i] <- polycor::polychor(x[[i]], x[[j]], ML = FALSE)
  r
}

test_that("polychoric() agrees with polycor on five-point and binary items", {
  skip_if_not_installed("polycor")
  five <- survey[, c(1, 2, 6, 7, 11, 12)]  # two items of each factor, with missing cells
  binary <- as.data.frame(lapply(survey[, c(1, 3, 6, 11)], function(v) as.integer(v >= 4)))
  for (x in list(five, binary)) {
    r <- polychoric(x)
    expect_lt(max(abs(unname(r) - polycor_matrix(x))), 5e-4)
  }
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

test_that("polychoric() needs no replicate and ignores the clock guard", {
  # two calls within one second give the same matrix: no random draw
  expect_identical(polychoric(survey[, 1:3]), polychoric(survey[, 1:3]))
})

# The native entry point, called directly.
call_native <- function(data, type = 2, nrep = 0, fn = function(m) list(m)) {
  .Call("Cpolychoric", data, type, nrep, fn, environment(), PACKAGE = "varnik")
}

test_that("Cpolychoric returns ascending eigenvalues, replicate after replicate", {
  codes <- varnik:::prepare_items(survey[, 1:3])$codes
  res <- call_native(codes, nrep = 2)
  expect_length(res[[1]], 3)
  expect_length(res[[2]], 6)
  expect_false(is.unsorted(res[[1]]))
  expect_false(is.unsorted(res[[2]][1:3]))
  expect_false(is.unsorted(res[[2]][4:6]))
  r <- polychoric(survey[, 1:3])
  expect_equal(res[[1]], sort(eigen(r, symmetric = TRUE)$values), tolerance = 1e-12)
})

test_that("Cpolychoric errors reach R as errors", {
  codes <- varnik:::prepare_items(survey[, 1:3])$codes
  expect_error(call_native(codes, fn = function(m) stop("custom failure")), "custom failure")
  expect_error(call_native(codes, fn = function(m) m), "^Cpolychoric: ")
  expect_error(call_native(codes, fn = function(m) list(m[1:2, 1:2])), "^Cpolychoric: ")
  expect_error(call_native(codes, fn = function(m) list(m * NA)), "^Cpolychoric: .*non-finite")
  expect_error(call_native(codes, nrep = -1), "^Cpolychoric: .*nrep")
  expect_error(call_native(1:4), "^Cpolychoric: .*matrix")
})
