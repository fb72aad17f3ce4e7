# polychoric_matrix() on several threads, and the replicates of large data
# drawn straight into their tables: the same bits as one thread, and as the
# replicates drawn as R draws them.

test_that("polychoric_matrix() is the same to the bit on any number of threads", {
  set.seed(30)
  wide <- ordinal_items(400, rep(c(2, 5, 7), 10), rep(c(0.7, 0.4, 0.6), 10), missing = 0.03)
  # Eight to fifteen categories: counted from bytes rather than planes.
  bytes <- ordinal_items(600, c(8, 12, 15, 9, 3, 10, 11, 14), rep(0.6, 8), missing = 0.02, seed = 3)
  # An item constant where another is observed: the pair has no correlation.
  constant <- wide[, 1:12]
  constant[1:200, 1] <- NA
  constant[201:400, 2] <- 1L
  # More than 255 categories: counted from ints, on one thread.
  ints <- cbind(sample.int(300, 2000, TRUE), ordinal_items(2000, rep(4, 5), rep(0.5, 5)))
  # A million codes and more: the planes built a column per thread.
  large <- ordinal_items(40000, rep(c(3, 5), 14), rep(0.5, 28), missing = 0.01, seed = 4)
  cases <- list(wide = list(wide), bytes = list(bytes), constant = list(constant),
                ints = list(ints, max_categories = 300), large = list(large),
                exact = list(bytes[, 1:5], exact = TRUE))
  for (name in names(cases)) {
    args <- cases[[name]]
    run <- function(cores) suppressWarnings(do.call(polychoric_matrix, c(args, cores = cores)))
    one <- run(1)
    for (cores in c(2, 5))
      expect_identical(run(cores), one, info = paste(name, cores))
  }
  expect_warning(polychoric_matrix(constant, cores = 3), "V1 and V2")
})

test_that("cores of polychoric_matrix() is checked as parallel_analysis() checks it", {
  x <- survey[, 1:4]
  expect_error(polychoric_matrix(x, cores = 0), "cores")
  expect_error(polychoric_matrix(x, cores = 1.5), "cores")
  expect_error(polychoric_matrix(x, cores = parallel::detectCores() + 1L), "cores of this machine")
  withr::local_options(mc.cores = 2L)
  expect_identical(polychoric_matrix(x), polychoric_matrix(x, cores = 1))
})

test_that("large replicates drawn into their tables are the replicates R draws", {
  skip_on_cran()
  # 1.05 million codes: past the size at which replicates are drawn
  # straight into their planes (or bytes, beside an item of 9 categories).
  codes <- ordinal_items(35000, c(rep(c(2, 4, 5), 9), 6, 7, 9), rep(0.5, 30), missing = 0.01,
                         seed = 5)
  items <- varnik:::prepare_items(codes)
  streams <- varnik:::replicate_streams(11, 3)
  expected <- r_way(items, streams, "pc")
  for (cores in c(1, 3)) {
    pa <- parallel_analysis(codes, nrep = 3, seed = 11, cores = cores, progress = FALSE)
    expect_identical(pa$simulated, expected, info = cores)
  }
  # From a quarter of a million codes to a million, four replicates drawn
  # together into their tables, the fifth alone (planes, and bytes beside
  # an item of 9 categories).
  for (cats in list(c(2, 4, 5), c(2, 5, 9))) {
    mid <- ordinal_items(9000, rep(cats, 10), rep(0.5, 30), missing = 0.01, seed = 8)
    mid_items <- varnik:::prepare_items(mid)
    mid_expected <- r_way(mid_items, varnik:::replicate_streams(12, 5), "pc")
    for (cores in c(1, 3)) {
      pa <- parallel_analysis(mid, nrep = 5, seed = 12, cores = cores, progress = FALSE)
      expect_identical(pa$simulated, mid_expected, info = paste(max(cats), cores))
    }
  }
  # The native generator: its replicates drawn as codes, against the same
  # drawn into the tables.
  native <- t(vapply(seq_len(3), function(r) {
    sim <- .Call(varnik:::varnik_draw, item_codes(items), streams[, r, drop = FALSE],
                 2L)[[1]]
    r <- .Call(varnik:::varnik_correlation, sim, FALSE, 1L)$correlation
    rev(.Call(varnik:::varnik_eigenvalues, r))
  }, numeric(items$p)))
  pa <- parallel_analysis(codes, nrep = 3, seed = 11, cores = 2, generator = "native",
                          progress = FALSE)
  expect_identical(pa$simulated, native)
  # An item of more categories than a byte holds: its replicates are codes.
  set.seed(6)
  wide <- cbind(sample.int(300, 530000, TRUE), sample.int(4, 530000, TRUE))
  items <- varnik:::prepare_items(wide, max_categories = 300)
  pa <- parallel_analysis(wide, nrep = 2, seed = 3, cores = 2, max_categories = 300,
                          progress = FALSE)
  expect_identical(pa$simulated, r_way(items, varnik:::replicate_streams(3, 2), "pc"))
})

test_that("the threads of a call are kept for the next one, and joined when the package is unloaded", {
  skip_on_cran()
  skip_if(parallel::detectCores() < 2, "one core")
  res <- run_child(c(
    "library(varnik)",
    "set.seed(1); x <- matrix(sample(0:2, 600, TRUE), 150, 4)",
    "threads <- function() ps::ps_num_threads(ps::ps_handle())",
    "run <- function() parallel_analysis(x, nrep = 6, cores = 2, progress = FALSE, seed = 1)",
    "before <- threads()",
    "first <- run()",
    "kept <- threads()",
    "second <- run()",
    "again <- threads()",
    "unloadNamespace('varnik')",
    "unloaded <- threads()",
    "library(varnik)",
    "third <- run()",
    "cat('threads', kept - before, again - before, unloaded - before,",
    "    identical(first, second), identical(first, third), '\\n')"))
  expect_true(res$finished, info = res$output)
  # One worker beside R's thread, kept and taken again; none once unloaded,
  # and a working package after loading it again.
  expect_match(res$output, "threads 1 1 0 TRUE TRUE", fixed = TRUE)
})
