# Replicates from their streams: the draws, the streams, and analyses that
# repeat whatever runs them.

items6 <- survey[, c(1, 2, 6, 7, 11, 12)]

test_that("a replicate keeps the missing cells and draws each item from its proportions", {
  codes <- cbind(a = c(0L, 1L, 1L, NA, 2L, 1L, 1L, 0L),
                 b = c(1L, NA, 0L, 0L, 1L, NA, 0L, 1L))
  draw <- function(codes, nrep)
    simplify2array(.Call(varnik:::varnik_draw, codes, varnik:::replicate_streams(1, nrep), 0L))
  reps <- draw(codes, 4000)
  expect_true(all(is.na(reps[4, 1, ])) && all(is.na(reps[c(2, 6), 2, ])))
  expect_false(anyNA(reps[-4, 1, ]) || anyNA(reps[-c(2, 6), 2, ]))
  expect_type(reps, "integer")
  # shares within 4 binomial standard errors of the proportions among the
  # non-missing cells (not among all rows)
  a <- reps[-4, 1, ]
  b <- reps[-c(2, 6), 2, ]
  for (case in list(list(v = a, prob = c(2, 4, 1) / 7), list(v = b, prob = c(0.5, 0.5)))) {
    share <- tabulate(case$v + 1L, length(case$prob)) / length(case$v)
    se <- sqrt(case$prob * (1 - case$prob) / length(case$v))
    expect_true(all(abs(share - case$prob) < 4 * se), info = format(share))
  }
  # no association: the cells of one replicate are independent
  expect_lt(abs(cor(c(a[1:3, ]), c(a[4:6, ]))), 0.05)
  full <- draw(codes[c(1, 3, 5, 7), ], 1)
  expect_identical(dim(full), c(4L, 2L, 1L))
  expect_false(anyNA(full))
})

test_that("replicate streams are L'Ecuyer-CMRG streams of the seed, one per replicate", {
  set.seed(77, kind = "L'Ecuyer-CMRG")
  base <- .Random.seed
  RNGkind("default")
  streams <- varnik:::replicate_streams(77L, 3L)
  expect_identical(dim(streams), c(7L, 3L))
  s <- base
  for (r in 1:3) {
    s <- parallel::nextRNGStream(s)
    expect_identical(streams[-1, r], s[-1])
  }
  expect_identical(streams[1, ], rep(10407L, 3))
})

test_that("set.seed() repeats an analysis; the caller's generator advances by one draw", {
  for (kind in c("Mersenne-Twister", "Knuth-TAOCP-2002")) {
    old <- RNGkind(kind)
    set.seed(3)
    expected_next <- runif(2)[2]
    set.seed(3)
    a <- parallel_analysis(items6, nrep = 5, progress = FALSE)
    expect_identical(RNGkind(), c(kind, "Inversion", "Rejection"))
    expect_identical(runif(1), expected_next, info = kind)
    set.seed(3)
    b <- parallel_analysis(items6, nrep = 5, progress = FALSE)
    expect_identical(b$simulated, a$simulated)
    expect_identical(b$seed, a$seed)
    RNGkind(old[1])
  }
  # the seed repeats it, and leaves the caller's generator alone
  set.seed(4)
  before <- .Random.seed
  again <- parallel_analysis(items6, nrep = 5, seed = b$seed, progress = FALSE)
  expect_identical(again$simulated, b$simulated)
  expect_identical(.Random.seed, before)
  expect_identical(again$generator, "R")
  # even with no generator state at all
  old <- RNGkind("Knuth-TAOCP-2002")
  on.exit(RNGkind(old[1]))
  rm(".Random.seed", envir = globalenv())
  parallel_analysis(items6, nrep = 2, seed = 1, progress = FALSE)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  expect_identical(RNGkind()[1], "Knuth-TAOCP-2002")
})

test_that("the base state of a seed is set.seed()'s, worked out without touching the generator", {
  for (seed in c(0, 1, -1, 77, 123456789, 2147483647, -2147483647, -987654321)) {
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    expected <- .Random.seed
    RNGkind("default")
    set.seed(1)
    before <- .Random.seed
    got <- varnik:::lecuyer_state(seed)
    expect_identical(got[-1], expected[-1], info = seed)
    expect_identical(got[1], 10407L)
    expect_identical(.Random.seed, before)
  }
})

test_that("the normal that Box-Muller keeps in reserve survives an analysis", {
  old <- RNGkind("default", "Box-Muller")
  on.exit(RNGkind(old[1], old[2]))
  # Box-Muller draws normals in pairs and keeps the second for the next
  # call: after one normal, the next comes from the reserve.
  set.seed(8)
  rnorm(1)
  expected <- rnorm(1)
  for (seed in list(NULL, 21L)) {
    set.seed(8)
    rnorm(1)
    parallel_analysis(items6, nrep = 3, seed = seed, progress = FALSE)
    expect_identical(rnorm(1), expected, info = if (is.null(seed)) "no seed" else "seed")
    expect_identical(RNGkind()[2], "Box-Muller")
  }
})

test_that("analyses in a loop draw fresh replicates", {
  set.seed(5)
  first <- vapply(1:6, function(i)
    parallel_analysis(items6[1:150, ], nrep = 2, progress = FALSE)$simulated[1, 1], 0)
  expect_false(anyDuplicated(first) > 0)
})

test_that("fn sees the observed matrix and each replicate's exactly once", {
  seen <- 0L
  parallel_analysis(items6[1:100, ], nrep = 4, progress = FALSE,
                    fn = function(r) { seen <<- seen + 1L; r })
  expect_identical(seen, 5L)
})

test_that("the replicates are the same on any workers: threads, a cluster, futures", {
  skip_on_cran()
  skip_on_os("windows")
  set.seed(6)
  single <- parallel_analysis(items6, nrep = 10, method = "efa", progress = FALSE)
  # R CMD check --as-cran allows two processes at a time
  cores <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2 else 3
  set.seed(6)
  expected_next <- runif(2)[2]
  set.seed(6)
  threaded <- parallel_analysis(items6, nrep = 10, method = "efa", cores = cores, progress = FALSE)
  expect_identical(runif(1), expected_next)
  expect_identical(threaded$simulated, single$simulated)
  expect_identical(threaded$observed, single$observed)

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  # Nodes on this machine are left alone (the analysis runs here): taken
  # for nodes elsewhere, they get shares.
  here <- varnik:::workers_here
  utils::assignInNamespace("workers_here", function(cl) NA_integer_, "varnik")
  on.exit(utils::assignInNamespace("workers_here", here, "varnik"), add = TRUE)
  set.seed(6)
  on_cluster <- parallel_analysis(items6, nrep = 10, method = "efa", cl = cl, progress = FALSE)
  expect_identical(runif(1), expected_next)
  expect_identical(on_cluster$simulated, single$simulated)

  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(6)
  futures <- parallel_analysis(items6, nrep = 10, method = "efa", cl = "future",
                               progress = FALSE)
  expect_identical(runif(1), expected_next)
  expect_identical(futures$simulated, single$simulated)
  # the observed matrix is fine, the replicates' are not
  expect_error(parallel_analysis(items6, nrep = 4, cl = "future", progress = FALSE,
                                 fn = function(r) if (r[1, 2] < 0.2) stop("no matrix today") else r),
               "a worker failed: no matrix today")
})

# Leading simulated eigenvalues of the two generators: their means within
# 4 standard errors of their difference.
expect_same_null <- function(x, nrep = 100, positions = 1:2) {
  set.seed(8)
  r <- parallel_analysis(x, nrep = nrep, progress = FALSE)$simulated[, positions]
  native <- parallel_analysis(x, nrep = nrep, progress = FALSE,
                              generator = "native")$simulated[, positions]
  se <- sqrt(apply(r, 2, var) / nrow(r) + apply(native, 2, var) / nrow(native))
  expect_true(all(abs(colMeans(r) - colMeans(native)) < 4 * se),
              info = paste(format(colMeans(r)), format(colMeans(native)), collapse = " / "))
}

test_that("both generators draw from the same null distribution", {
  # polytomous items with missing answers
  expect_gt(sum(is.na(survey[, 1:8])), 0)
  expect_same_null(survey[, 1:8])
  # binary items with missing answers, and skewed
  set.seed(9)
  b <- matrix(rbinom(400 * 6, 1, rep(c(0.2, 0.5, 0.7), each = 800)), 400)
  b[sample.int(length(b), 120)] <- NA
  expect_same_null(b)
})
