# exact = TRUE: every estimate the exact two-step maximum-likelihood one,
# checked against fits made here with pbivnorm's bivariate normal and
# optimize(), code independent of the library's.

# The two-step maximum of a table's likelihood: thresholds from its margins,
# cell probabilities from pbivnorm, the maximum over rho by optimize().
independent_fit <- function(tab) {
  cuts <- function(m) c(-1e10, qnorm(cumsum(m)[-length(m)] / sum(m)), 1e10)
  a <- cuts(rowSums(tab))
  b <- cuts(colSums(tab))
  loglik <- function(rho) {
    g <- outer(seq_along(a), seq_along(b), function(i, j) pbivnorm::pbivnorm(a[i], b[j], rho))
    r <- nrow(tab)
    c <- ncol(tab)
    p <- g[-1, -1] - g[-(r + 1), -1] - g[-1, -(c + 1)] + g[-(r + 1), -(c + 1)]
    sum(tab[tab > 0] * log(p[tab > 0]))
  }
  optimize(loglik, c(-0.99, 0.99), maximum = TRUE, tol = 1e-10)$maximum
}

# The rows of a table: one (row, column) pair per count.
table_rows <- function(tab) data.frame(x = rep(row(tab), tab), y = rep(col(tab), tab))

# A sparse, skewed 4 x 4 table of 133 answers on which the default estimate
# is 3e-3 from the exact one, and a 6 x 5 table of 46.
skewed <- matrix(c(56L, 0L, 12L, 5L, 23L, 0L, 6L, 16L, 7L, 1L, 3L, 0L, 3L, 0L, 1L, 0L), 4)
small <- matrix(c(10L, 1L, 10L, 0L, 0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L, 4L, 0L, 1L,
                  0L, 2L, 0L, 5L, 0L, 6L, 1L, 0L, 1L, 1L, 0L, 2L, 0L, 0L, 0L), 6)

test_that("polychoric(exact = TRUE) is the exact fit where the default is off", {
  skip_if_not_installed("pbivnorm")
  for (tab in list(skewed, small, skewed[, 4:1])) {
    truth <- independent_fit(tab)
    fast <- polychoric(table_rows(tab))[1, 2]
    exact <- polychoric(table_rows(tab), exact = TRUE)[1, 2]
    expect_gt(abs(fast - truth), 1e-3)
    expect_lt(abs(exact - truth), 1e-6)
  }
  # On ordinary data the two agree to the default's precision.
  r <- polychoric(survey, exact = TRUE)
  expect_lt(max(abs(r - polychoric(survey))), 2e-4)
  expect_identical(unname(diag(r)), rep(1, 15))
  expect_error(polychoric(survey, exact = NA), "exact must be TRUE or FALSE")
})

test_that("parallel_analysis(exact = TRUE) refines the observed and every replicate matrix", {
  skip_if_not_installed("pbivnorm")
  x <- table_rows(skewed)
  x$z <- x$x[c(2:133, 1)]  # a third item, so the matrices have eigenvalues to compare
  seen <- list()
  keep <- function(m) {
    seen[[length(seen) + 1]] <<- m
    m
  }
  pa <- suppressWarnings(parallel_analysis(x, nrep = 3, seed = 4, exact = TRUE, fn = keep,
                                           cores = 1, progress = FALSE))
  expect_true(pa$exact)
  expect_match(capture.output(print(pa))[1], "(exact estimates)", fixed = TRUE)
  expect_identical(pa$correlation, polychoric(x, exact = TRUE))
  expect_lt(abs(pa$correlation[1, 2] - independent_fit(skewed)), 1e-6)
  # Each replicate's data again from its stream, and an independent fit of
  # its first pair.
  streams <- varnik:::replicate_streams(4L, 3L)
  plan <- replicate_plan(item_codes(varnik:::prepare_items(x, 20)))
  restore <- keep_random_state()
  on.exit(restore())
  for (i in 1:3) {
    assign(".Random.seed", streams[, i], envir = globalenv())
    codes <- draw_replicate(plan)
    tab <- unclass(table(codes[, 1], codes[, 2]))
    expect_lt(abs(seen[[i + 1]][1, 2] - independent_fit(tab)), 1e-6)
  }
  # the same replicates as without exact, the estimates a little apart
  fast <- suppressWarnings(parallel_analysis(x, nrep = 3, seed = 4, progress = FALSE))
  expect_false(fast$exact)
  expect_lt(max(abs(fast$correlation - pa$correlation)), 1e-2)
  expect_gt(max(abs(fast$correlation - pa$correlation)), 1e-3)
  expect_error(parallel_analysis(x, nrep = 3, exact = "yes"), "exact must be TRUE or FALSE")
})
