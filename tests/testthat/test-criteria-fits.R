# The native factor fits of the retention criteria against the same fits
# written in R (helper-principal-axis.R): the principal axis loadings and
# comparison data's population search give R's bits, and the search run
# beside the samples on their threads changes neither.

ns <- asNamespace("varnik")

# On 32-bit x86 the arithmetic is x87's, whose intermediates keep extended
# precision until the compiler stores them: the compiled fit and R's own
# code round at different steps there, so they agree to the rounding (the
# iterations' tolerance, 1e-6, and each column's sign), not to the bit, and
# a population search, whose trials branch on the fit, may take another
# path.  Everywhere else (SSE2 and other IEEE double arithmetic) the bits
# are R's.
x87 <- .Machine$sizeof.pointer == 4L && grepl("^i[3-6]86", R.version$arch)
expect_r_fit <- function(native, by_r) {
  if (!x87) return(expect_identical(native, by_r))
  # A loading column is an eigenvector's, whose sign rounding may flip.
  flip <- sign(colSums(native * by_r))
  expect_equal(native * rep(flip, each = nrow(native)), by_r, tolerance = 1e-5)
}

# Correlation matrices of several kinds: of continuous data with a few
# factors, one that is not positive definite (its smallest eigenvalue
# below 1e-6, so the squared multiple correlations come from the raised
# matrix), and the polychoric matrix of an ordinal fixture.
fit_matrices <- function() {
  set.seed(21)
  out <- list()
  for (case in 1:6) {
    p <- c(4, 6, 9, 12, 16, 20)[case]
    k <- c(1, 2, 2, 3, 3, 4)[case]
    L <- matrix(runif(p * k, -0.8, 0.8), p)
    x <- matrix(rnorm(150 * k), ncol = k) %*% t(L) + matrix(rnorm(150 * p), 150) * 0.7
    out[[length(out) + 1]] <- cor(x)
  }
  A <- matrix(0.3, 8, 8)
  A[1, 2] <- A[2, 1] <- A[1, 3] <- A[3, 1] <- 0.95
  A[2, 3] <- A[3, 2] <- -0.4
  diag(A) <- 1
  out[[length(out) + 1]] <- A
  out[[length(out) + 1]] <- unname(polychoric_matrix(survey))
  out
}

test_that("the principal axis loadings are the R fit's to the last bit", {
  for (r in fit_matrices()) {
    if (min(eigen(r, symmetric = TRUE, only.values = TRUE)$values) >= 1e-6) {
      expect_identical(ns$paf_loadings(r, 0), matrix(0, ncol(r), 0))
    }
    for (m in seq_len(min(ncol(r) - 1, 6)))
      expect_r_fit(ns$paf_loadings(r, m), reference_paf(r, m))
  }
  # the one positive-definite fix-up really ran above
  A <- fit_matrices()[[7]]
  expect_lt(min(eigen(A, symmetric = TRUE, only.values = TRUE)$values), 1e-6)
  expect_error(ns$paf_loadings(matrix(c(1, NA, NA, 1), 2), 1), "infinite or missing")
  expect_error(ns$paf_loadings(diag(3), 4), "number of factors")
})

test_that("the population search is the R search's, on any number of threads", {
  codes <- structured(240, 2, 3, seed = 31)
  codes[c(3, 70), 2] <- NA
  target <- unname(polychoric_matrix(codes))
  state <- ns$lecuyer_state(41)
  for (k in 1:2) {
    one <- .Call(ns$varnik_cd_search, codes, target, k, state, 900L, FALSE, 1L)
    expect_identical(.Call(ns$varnik_cd_search, codes, target, k, state, 900L, FALSE, 3L), one)
    if (!x87) expect_identical(one, reference_cd_population(codes, target, k, state, 900L))
  }
})

test_that("the next count's search beside the samples changes neither", {
  codes <- structured(200, 2, 3, seed = 32)
  target <- unname(polychoric_matrix(codes))
  observed <- rev(.Call(ns$varnik_eigenvalues, target))
  state <- ns$lecuyer_state(42)
  pop <- .Call(ns$varnik_cd_search, codes, target, 1L, state, 700L, FALSE, 1L)
  streams <- ns$streams_after(state, 9)
  alone <- .Call(ns$varnik_cd_samples, pop$codes, observed, 200L, streams, 1L, FALSE, NULL, NULL,
                 NULL, NULL, NULL)
  expect_null(alone$`next`)
  following <- .Call(ns$varnik_cd_search, codes, target, 2L, state, 700L, FALSE, 1L)
  for (threads in c(1L, 2L, 4L)) {
    both <- .Call(ns$varnik_cd_samples, pop$codes, observed, 200L, streams, threads, FALSE,
                  codes, target, 2L, state, 700L)
    expect_identical(both$rmsr, alone$rmsr)
    expect_identical(both$`next`, following)
  }
})

test_that("the next step's fit beside the replicates changes neither", {
  codes <- structured(150, 2, 3, seed = 33)
  target <- unname(polychoric_matrix(codes))
  fit <- ns$paf_loadings(target, 1)
  streams <- ns$streams_after(ns$lecuyer_state(43), 7)
  alone <- .Call(ns$varnik_factor_replicates, codes, fit, streams, 1L, FALSE, NULL, NULL)
  expect_null(alone$`next`)
  for (threads in c(1L, 3L)) {
    both <- .Call(ns$varnik_factor_replicates, codes, fit, streams, threads, FALSE, target, 2L)
    expect_identical(both$values, alone$values)
    expect_r_fit(both$`next`, reference_paf(target, 2))
  }
})

test_that("a fit or population made ahead that fails leaves the call's own results whole", {
  # A matrix the fit refuses: the work made ahead is dropped (NULL), and the
  # step that needs it, made by itself, reports the failure.
  codes <- structured(150, 2, 3, seed = 34)
  target <- unname(polychoric_matrix(codes))
  broken <- target
  broken[1, 2] <- broken[2, 1] <- NaN
  observed <- rev(.Call(ns$varnik_eigenvalues, target))
  state <- ns$lecuyer_state(44)
  pop <- .Call(ns$varnik_cd_search, codes, target, 1L, state, 600L, FALSE, 1L)
  streams <- ns$streams_after(state, 5)
  alone <- .Call(ns$varnik_cd_samples, pop$codes, observed, 150L, streams, 1L, FALSE, NULL, NULL,
                 NULL, NULL, NULL)
  fit <- ns$paf_loadings(target, 1)
  replicates <- .Call(ns$varnik_factor_replicates, codes, fit, streams, 1L, FALSE, NULL, NULL)
  for (threads in c(1L, 3L)) {
    both <- .Call(ns$varnik_cd_samples, pop$codes, observed, 150L, streams, threads, FALSE,
                  codes, broken, 2L, state, 600L)
    expect_identical(both, alone)
    ahead <- .Call(ns$varnik_factor_replicates, codes, fit, streams, threads, FALSE, broken, 2L)
    expect_identical(ahead, replicates)
  }
  expect_error(.Call(ns$varnik_cd_search, codes, broken, 2L, state, 600L, FALSE, 1L),
               "infinite or missing")
  expect_error(ns$paf_loadings(broken, 2), "infinite or missing")
})
