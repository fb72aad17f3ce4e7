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

# Exact two-step maximum likelihood for one pair, written independently of
# the package: thresholds at the normal quantiles of the cumulative margins
# of the complete pairs, cell probabilities from pbivnorm (Genz's bivariate
# normal), the likelihood maximised over rho by optimize().
two_step_pair <- function(x, y) {
  ok <- !is.na(x) & !is.na(y)
  tab <- unclass(table(factor(x[ok]), factor(y[ok])))
  n <- sum(tab)
  # +-40 for the open sides: pbivnorm can give NaN at an infinite limit, and
  # the normal probability beyond 40 is below the smallest double.
  cuts <- function(margin) c(-40, qnorm(cumsum(margin)[-length(margin)] / n), 40)
  a <- cuts(rowSums(tab))
  b <- cuts(colSums(tab))
  ra <- length(a)
  rb <- length(b)
  full <- tab > 0
  nll <- function(rho) {
    G <- matrix(pbivnorm::pbivnorm(rep(a, rb), rep(b, each = ra), rho), ra, rb)
    P <- G[-1, -1] - G[-ra, -1] - G[-1, -rb] + G[-ra, -rb]
    if (any(P[full] <= 0)) return(Inf)
    -sum(tab[full] * log(P[full]))
  }
  optimize(nll, c(-1, 1), tol = 1e-10)$minimum
}

# A pair of n ordinal items with k1 and k2 uneven categories whose latent
# correlation is rho, with about 1 % of the cells missing.
strong_pair <- function(n, k1, k2, rho, seed) {
  set.seed(seed)
  z1 <- rnorm(n)
  z2 <- rho * z1 + sqrt(1 - rho^2) * rnorm(n)
  uneven <- function(z, k) {
    w <- rexp(k) + 0.15
    findInterval(z, qnorm(cumsum(w)[-k] / sum(w)))
  }
  x <- cbind(uneven(z1, k1), uneven(z2, k2))
  x[runif(2 * n) < 0.01] <- NA
  storage.mode(x) <- "integer"
  x
}

test_that("strongly associated items agree with exact two-step maximum likelihood", {
  skip_if_not_installed("pbivnorm")
  cases <- data.frame(
    n   = c(4000, 3000, 2500, 3500, 3000, 2500, 4000, 2800),
    k1  = c(10,   7,    5,    4,    8,    6,    9,    4),
    k2  = c(10,   7,    5,    6,    5,    9,    10,   4),
    rho = c(0.98, 0.99, 0.995, 0.96, -0.985, 0.97, 0.99, 0.995))
  for (t in seq_len(nrow(cases))) {
    tc <- cases[t, ]
    x <- strong_pair(tc$n, tc$k1, tc$k2, tc$rho, seed = 100 + t)
    got <- observed_matrix(x)[1, 2]
    expect_within(got, two_step_pair(x[, 1], x[, 2]), 1e-3,
                  sprintf("%d x %d categories, rho %.3f", tc$k1, tc$k2, tc$rho))
  }
})

test_that("identical items estimate 1 and a reversed copy -1", {
  for (k in c(4, 5, 7, 10)) {
    v <- strong_pair(3000, k, 2, 0, seed = k)[, 1]
    same <- observed_matrix(cbind(v, v))[1, 2]
    reversed <- observed_matrix(cbind(v, max(v, na.rm = TRUE) - v))[1, 2]
    expect_gte(same, 0.999, label = sprintf("%d categories, identical", k))
    expect_lte(same, 1)
    expect_lte(reversed, -0.999, label = sprintf("%d categories, reversed", k))
    expect_gte(reversed, -1)
  }
})
