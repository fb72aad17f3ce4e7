# Small and quick: two items of each survey factor.
items6 <- survey[, c(1, 2, 6, 7, 11, 12)]

test_that("the result holds every listed component, largest first", {
  pa <- parallel_analysis(items6, nrep = 7, progress = FALSE)
  expect_s3_class(pa, "varnik_pa")
  expect_named(pa, c("observed", "simulated", "mean", "threshold", "retained", "correlation",
                     "categories", "n", "p", "nrep", "method", "quantile", "generator",
                     "seed", "call", "rule", "lower", "upper", "level", "heywood",
                     "heywood_observed", "exact"))
  expect_identical(dim(pa$simulated), c(7L, 6L))
  expect_false(is.unsorted(rev(pa$observed)))
  expect_true(all(apply(pa$simulated, 1, function(e) !is.unsorted(rev(e)))))
  expect_identical(c(pa$n, pa$p, pa$nrep), c(600L, 6L, 7L))
  expect_identical(pa$method, "pc")
  expect_identical(pa$generator, "R")
  expect_true(is.integer(pa$seed) && length(pa$seed) == 1)
  expect_identical(pa$categories, setNames(rep(5L, 6), names(items6)))
  r <- polychoric(items6)
  expect_identical(pa$correlation, r)
  expect_equal(pa$observed, eigen(r, symmetric = TRUE)$values, tolerance = 1e-12)
  expect_equal(pa$mean, colMeans(pa$simulated))
  expect_equal(pa$threshold, apply(pa$simulated, 2, quantile, 0.95, names = FALSE))
  expect_identical(pa$call[[1]], as.name("parallel_analysis"))
})

test_that("retained counts the leading observed eigenvalues above the threshold", {
  cases <- list(
    list(observed = c(3, 2, 1), threshold = c(1, 1, 1), retained = 2L),
    list(observed = c(3, 0.5, 2), threshold = c(1, 1, 1), retained = 1L),  # stops at the first miss
    list(observed = c(0.9, 2, 1), threshold = c(1, 1, 1), retained = 0L),
    list(observed = c(3, 2, 1.5), threshold = c(1, 1, 1), retained = 3L),
    list(observed = c(3, 1, 0.5), threshold = c(1, 1, 1), retained = 1L)   # equal is not above
  )
  for (case in cases) {
    simulated <- matrix(case$threshold, 1)  # one replicate: it is its own quantile
    pa <- varnik:::new_varnik_pa(case$observed, simulated, 0.95, diag(3), c(a = 2L), 10L,
                                 "pc", quote(f()))
    expect_identical(pa$retained, case$retained, info = format(case$observed))
  }
})

test_that("several methods come from one set of replicates, as separate runs with the seed", {
  both <- parallel_analysis(items6, nrep = 6, seed = 9, method = c("efa", "pc", "fa"),
                            progress = FALSE)
  expect_identical(both$method, c("efa", "pc", "fa"))
  expect_named(both$retained, c("efa", "pc", "fa"))
  expect_named(both$simulated, c("efa", "pc", "fa"))
  for (m in c("pc", "fa", "efa")) {
    one <- parallel_analysis(items6, nrep = 6, seed = 9, method = m, progress = FALSE)
    expect_identical(both$simulated[[m]], one$simulated, info = m)
    expect_identical(both$observed[, m], one$observed, info = m)
    expect_identical(both$threshold[, m], one$threshold, info = m)
    expect_identical(both$lower[, m], one$lower, info = m)
    expect_identical(both$retained[[m]], one$retained, info = m)
  }
  expect_identical(both$correlation, one$correlation)
  expect_identical(both$heywood,
                   parallel_analysis(items6, nrep = 6, seed = 9, method = "efa",
                                     progress = FALSE)$heywood)
  # and so on two threads
  threaded <- parallel_analysis(items6, nrep = 6, seed = 9, method = c("efa", "pc", "fa"),
                                cores = 2, progress = FALSE)
  expect_identical(threaded$simulated, both$simulated)
  expect_identical(threaded$heywood, both$heywood)
})

test_that("method fa uses squared multiple correlations on the diagonal", {
  skip_if_not_installed("psych")
  pa <- parallel_analysis(items6, nrep = 3, method = "fa", progress = FALSE)
  r <- polychoric(items6)
  reduced <- r
  diag(reduced) <- psych::smc(r)
  expect_equal(pa$observed, eigen(reduced, symmetric = TRUE)$values, tolerance = 1e-10)
  expect_identical(pa$method, "fa")
})

test_that("a matrix that is not positive definite is mended before its inverse is taken", {
  bad <- matrix(c(1, 0.9, -0.9, 0.9, 1, 0.9, -0.9, 0.9, 1), 3)  # eigenvalues -0.8, 1.9, 1.9
  fixed <- floor_eigenvalues(bad)
  expect_identical(diag(fixed), rep(1, 3))
  expect_identical(fixed, t(fixed))
  expect_gt(min(eigen(fixed, symmetric = TRUE)$values), 0)
  expect_true(all(is.finite(reduced_correlation(bad))))
  good <- matrix(c(1, 0.3, 0.3, 1), 2)
  expect_identical(floor_eigenvalues(good), good)
})

test_that("a user fn replaces the method and its value is checked", {
  pa <- parallel_analysis(items6, nrep = 3, fn = function(r) 2 * r, progress = FALSE)
  expect_equal(pa$observed, 2 * eigen(polychoric(items6), symmetric = TRUE)$values,
               tolerance = 1e-10)
  expect_identical(pa$method, "fn")
  expect_error(parallel_analysis(items6, nrep = 2, fn = function(r) r[1:2, 1:2], progress = FALSE),
               "fn must return a numeric 6 x 6 matrix")
  expect_error(parallel_analysis(items6, nrep = 2, fn = function(r) r * NaN, progress = FALSE),
               "NA, NaN or infinite")
})

test_that("fn gets a matrix of its own every pass", {
  kept <- list()
  keep <- function(r) {
    kept[[length(kept) + 1]] <<- r
    r
  }
  pa <- parallel_analysis(items6[1:200, ], nrep = 3, fn = keep, progress = FALSE)
  expect_length(kept, 4)
  expect_identical(kept[[1]], unname(pa$correlation))  # the observed matrix, as it was
  expect_length(unique(kept), 4)
  expect_equal(sort(eigen(kept[[4]], symmetric = TRUE)$values), pa$simulated[3, 6:1],
               tolerance = 1e-12)
})

test_that("an fn result that is not symmetric is refused", {
  upper <- function(m) {
    m[lower.tri(m)] <- 0
    m
  }
  expect_error(parallel_analysis(items6, nrep = 2, fn = upper, progress = FALSE),
               "fn returned a matrix that is not symmetric")
  # rounding-level asymmetry is accepted
  nudged <- function(m) {
    m[1, 2] <- m[1, 2] * (1 + 1e-13)
    m
  }
  expect_silent(parallel_analysis(items6, nrep = 2, fn = nudged, progress = FALSE))
  # A huge element does not hide an asymmetry among the others, nor make
  # rounding beside it an asymmetry.
  huge <- function(m) {
    m[1, 1] <- 1e12
    m[2, 3] <- m[2, 3] + 1e-3
    m
  }
  expect_error(parallel_analysis(items6, nrep = 2, fn = huge, progress = FALSE),
               "not symmetric \\(m\\[2, 3\\] and m\\[3, 2\\] differ by 0.001\\)")
  huge_rounding <- function(m) {
    m[1, ] <- m[, 1] <- m[1, ] * 1e6
    m[1, 2] <- m[1, 2] * (1 + 1e-13)
    m
  }
  expect_silent(parallel_analysis(items6, nrep = 2, fn = huge_rounding, progress = FALSE))
})

test_that("seed takes the range set.seed() and --seed take, negative numbers too", {
  for (seed in c(-2147483647, -5, 2147483647)) {
    a <- parallel_analysis(items6, nrep = 2, seed = seed, progress = FALSE)
    expect_identical(a$seed, as.integer(seed))
    expect_identical(parallel_analysis(items6, nrep = 2, seed = seed, progress = FALSE)$simulated,
                     a$simulated, info = seed)
  }
})

test_that("bad arguments are refused by name", {
  cases <- list(
    list(args = list(nrep = 0), msg = "nrep must be a whole number"),
    list(args = list(nrep = 2.5), msg = "nrep must be a whole number"),
    list(args = list(quantile = 1.5), msg = "quantile must be one number in \\(0, 1\\]"),
    list(args = list(quantile = 0), msg = "quantile"),
    list(args = list(fn = "identity"), msg = "fn must be NULL or a function"),
    list(args = list(cores = 0), msg = "cores must be a whole number"),
    list(args = list(cl = list(1, 2)), msg = "cl must be NULL, a cluster .* or \"future\""),
    list(args = list(cl = "futures"), msg = "cl must be NULL, a cluster"),
    list(args = list(generator = "gsl"), msg = "generator must be \"R\""),
    list(args = list(generator = c("native", "R")), msg = "generator must be \"R\""),
    list(args = list(seed = 3e9), msg = "seed must be a whole number from -2147483647 to 2147483647"),
    list(args = list(seed = -2^31), msg = "seed must be a whole number from -2147483647 to 2147483647"),
    list(args = list(nrep = 3e9), msg = "nrep must be a whole number from 1 to 2147483647"),
    list(args = list(seed = 1.5), msg = "seed must be a whole number"),
    list(args = list(cores = NA), msg = "cores must be a whole number"),
    list(args = list(cores = parallel::detectCores() + 1),
         msg = paste0("more than the ", parallel::detectCores(), " cores of this machine")),
    list(args = list(cores = 600), msg = "cores = 600 is more than"),
    list(args = list(cl = structure(list(), class = c("SOCKcluster", "cluster"))),
         msg = "cl is an empty cluster: it has no nodes"),
    list(args = list(cl = structure(list(1, 2), class = "cluster")),
         msg = "its elements are not nodes"),
    list(args = list(progress = NA), msg = "progress must be TRUE or FALSE"),
    list(args = list(method = "ml"),
         msg = "method must be one or several of \"pc\" \\(components\\), \"fa\" and \"efa\" \\(factors\\)"),
    list(args = list(method = 1), msg = "method must be one or several of \"pc\""),
    list(args = list(method = character(0)), msg = "method must be one or several"),
    list(args = list(method = c("pc", "ml")), msg = "method must be one or several"),
    list(args = list(method = c("efa", "pc", "efa")), msg = "method names efa more than once"),
    list(args = list(method = NA_character_), msg = "method must be one or several"),
    list(args = list(method = c("pc", "efa"), fn = identity),
         msg = "give fn or several methods, not both"),
    list(args = list(rule = "median"), msg = "rule must be \"quantile\", \"mean\" or \"crawford\""),
    list(args = list(rule = c("mean", "quantile")), msg = "rule must be"),
    list(args = list(rule = NA), msg = "rule must be")
  )
  for (case in cases)
    expect_error(do.call(parallel_analysis, c(list(items6), case$args)), case$msg,
                 info = case$msg)
  expect_error(parallel_analysis(items6, nrep = 2^31 / 6), "whole number|too large")
})

test_that("the native generator's replicates are seeded from the streams: seed repeats them", {
  native <- function(seed, cores = 1) parallel_analysis(items6[1:100, ], nrep = 4, seed = seed,
                                                        progress = FALSE, generator = "native",
                                                        cores = cores)
  a <- native(11)
  expect_identical(a$generator, "native")
  expect_identical(a$seed, 11L)
  expect_identical(native(11, cores = 2)$simulated, a$simulated)
  b <- native(12)
  expect_false(any(a$simulated[, 1] %in% b$simulated[, 1]))
  # the observed eigenvalues do not depend on the generator, the replicates do
  r <- parallel_analysis(items6[1:100, ], nrep = 4, seed = 11, progress = FALSE)
  expect_identical(r$observed, a$observed)
  expect_false(any(r$simulated[, 1] %in% a$simulated[, 1]))
  skip_on_cran()  # three threads: CRAN allows two
  expect_identical(native(11, cores = 3)$simulated, a$simulated)
})

test_that("the progress bar ticks when asked and is silent otherwise", {
  for (generator in c("R", "native")) {
    out <- capture.output(parallel_analysis(items6[1:100, ], nrep = 3, progress = TRUE,
                                            generator = generator))
    expect_match(paste(out, collapse = ""), "100%")
  }
  expect_silent(parallel_analysis(items6[1:100, ], nrep = 3, progress = FALSE))
})

test_that("replicates are shared evenly among the workers", {
  cases <- list(c(10, 3, 4, 3, 3), c(2, 4, 1, 1), c(7, 1, 7), c(6, 2, 3, 3))
  for (case in cases)
    expect_identical(varnik:::split_replicates(case[1], case[2]), as.integer(case[-(1:2)]))
})

expect_sound_split <- function(pa, single, nrep) {
  expect_identical(dim(pa$simulated), c(as.integer(nrep), 6L))
  expect_identical(pa$observed, single$observed)
  expect_identical(pa$correlation, single$correlation)
  expect_false(anyDuplicated(pa$simulated) > 0)  # no two replicate blocks alike
}

# Fails on the replicates' matrices only (weak correlations), so in workers.
fails_on_replicates <- function(r) if (r[1, 2] < 0.2) stop("no matrix today") else r

test_that("threads share the replicates, none drawn twice; fn's error is its own", {
  single <- parallel_analysis(items6, nrep = 1, progress = FALSE)
  for (generator in c("R", "native")) {
    pa <- parallel_analysis(items6, nrep = 9, cores = 2, progress = FALSE, generator = generator)
    expect_sound_split(pa, single, 9)
    # fn runs in this process, beside the threads: its error stops the
    # analysis as it is
    expect_error(parallel_analysis(items6, nrep = 4, cores = 2, progress = FALSE,
                                   generator = generator, fn = fails_on_replicates),
                 "^no matrix today$")
    expect_identical(parallel_analysis(items6, nrep = 4, cores = 2, seed = 3, progress = FALSE,
                                       generator = generator, fn = identity)$simulated,
                     parallel_analysis(items6, nrep = 4, cores = 1, seed = 3, progress = FALSE,
                                       generator = generator)$simulated)
  }
})

test_that("a two-worker cluster shares the replicates, none drawn twice", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # Nodes on this machine are left alone (the analysis runs here): taken
  # for nodes elsewhere, they get shares.
  here <- varnik:::workers_here
  utils::assignInNamespace("workers_here", function(cl) NA_integer_, "varnik")
  on.exit(utils::assignInNamespace("workers_here", here, "varnik"), add = TRUE)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  single <- parallel_analysis(items6, nrep = 1, progress = FALSE)
  for (generator in c("R", "native")) {
    pa <- parallel_analysis(items6, nrep = 9, cl = cl, progress = FALSE, generator = generator)
    expect_sound_split(pa, single, 9)
    # reused workers draw fresh replicates
    again <- parallel_analysis(items6, nrep = 4, cl = cl, progress = FALSE, generator = generator)
    expect_false(any(again$simulated[, 1] %in% pa$simulated[, 1]))
    expect_error(parallel_analysis(items6, nrep = 4, cl = cl, progress = FALSE,
                                   generator = generator, fn = fails_on_replicates),
                 "a worker failed: no matrix today")
  }
  expect_error(parallel_analysis(items6, nrep = 4, cl = cl, cores = 2), "either cores or cl")
})

test_that("cores defaults to mc.cores, to two under R CMD check, else half the cores", {
  with_setting <- function(option, limit, code) {
    old <- options(mc.cores = option)
    old_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
    if (is.na(limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    else Sys.setenv("_R_CHECK_LIMIT_CORES_" = limit)
    on.exit({
      options(old)
      if (is.na(old_limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
      else Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_limit)
    })
    code
  }
  # The cores the process may use, as parallelly tells them without any
  # limit set.
  available <- with_setting(NULL, NA, as.integer(parallelly::availableCores()))
  cases <- list(
    # mc.cores, _R_CHECK_LIMIT_CORES_, the default
    list(3L, NA, min(3L, available)),
    list(1, "TRUE", 1L),
    list(NULL, "TRUE", min(2L, available)),
    list(NULL, "warn", min(2L, available)),
    list(NULL, "false", max(1L, available %/% 2L)),
    list(NULL, NA, max(1L, available %/% 2L))
  )
  for (case in cases)
    expect_identical(with_setting(case[[1]], case[[2]], varnik:::thread_count()), case[[3]],
                     info = paste(format(case[[1]]), case[[2]]))
  for (option in list("many", Inf, 2^31, 2.5, NA, 0))
    expect_error(with_setting(option, NA, varnik:::thread_count()),
                 "getOption\\(\"mc.cores\"\\) is .*, which is not a number of cores",
                 info = format(option))
  # OMP_THREAD_LIMIT holds every count, as OpenMP programs are held
  old <- Sys.getenv("OMP_THREAD_LIMIT", NA)
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(with_setting(NULL, NA, varnik:::thread_count()), 1L)
  expect_identical(with_setting(NULL, NA, varnik:::thread_count(sharing = 1)), 1L)
  if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = old)
  # a worker takes its share of the cores its machine's workers share
  all <- with_setting(NULL, NA, varnik:::thread_count(sharing = 1))
  expect_identical(all, available)
  expect_identical(with_setting(NULL, NA, varnik:::thread_count(sharing = 2)),
                   max(1L, available %/% 2L))
  expect_identical(with_setting(NULL, NA, varnik:::thread_count(sharing = 10^4)), 1L)
  expect_identical(with_setting(2L, NA, varnik:::thread_count(sharing = 1)), min(2L, available))
  # a scheduler's allocation set and taken away between two calls is seen by both
  old_slurm <- Sys.getenv("SLURM_CPUS_PER_TASK", NA)
  Sys.setenv(SLURM_CPUS_PER_TASK = "1")
  expect_identical(with_setting(NULL, NA, varnik:::thread_count(sharing = 1)), 1L)
  Sys.unsetenv("SLURM_CPUS_PER_TASK")
  expect_identical(with_setting(NULL, NA, varnik:::thread_count(sharing = 1)), available)
  if (!is.na(old_slurm)) Sys.setenv(SLURM_CPUS_PER_TASK = old_slurm)
  # the machine's cores, and the caller's number checked against them
  machine <- varnik:::thread_count(machine = TRUE)
  expect_identical(machine, as.integer(parallel::detectCores()))
  expect_identical(varnik:::thread_count(1), 1L)
  expect_error(varnik:::thread_count(machine + 1), "more than the .* cores of this machine")
  # the result does not depend on it
  a <- with_setting(NULL, NA, parallel_analysis(items6, nrep = 5, seed = 2, progress = FALSE,
                                                method = c("pc", "efa")))
  b <- parallel_analysis(items6, nrep = 5, seed = 2, cores = 1, progress = FALSE,
                         method = c("pc", "efa"))
  expect_identical(a$simulated, b$simulated)
  expect_identical(a$retained, b$retained)
})

test_that("a pair too large for the memory allowed is refused first, naming the item", {
  set.seed(3)
  x <- data.frame(small = sample(1:4, 900, TRUE), wide = sample(rep(1:300, 3)))
  old <- options(varnik.pair_memory = 1e6)  # 300^2 cells at 18 bytes: 1.62 MB
  on.exit(options(old))
  expect_error(parallel_analysis(x, nrep = 2, max_categories = 300, cores = 1, progress = FALSE),
               paste0("item 'wide' has 300 categories: its pairs need 1.62 MB of memory, more ",
                      "than the 1 MB that options\\(varnik.pair_memory\\) allows"))
  expect_error(polychoric(x, max_categories = 300, exact = TRUE), "4.32 MB of memory")
  expect_error(retention_criteria(x, criteria = "map", max_categories = 300, cores = 1),
               "item 'wide' has 300 categories: its pairs need 1.62 MB")
  options(varnik.pair_memory = 4e6)
  expect_error(parallel_analysis(x, nrep = 2, max_categories = 300, cores = 3, progress = FALSE),
               "on each of 3 threads \\(4.86 MB\\)")
  expect_identical(dim(polychoric(x, max_categories = 300)), c(2L, 2L))
  options(varnik.pair_memory = "lots")
  expect_error(polychoric(x, max_categories = 300), "varnik.pair_memory must be a number of bytes")
  # by default, what the machine has available
  options(varnik.pair_memory = NULL)
  expect_gt(varnik:::pair_memory_limit(), 1e6)
  expect_identical(dim(polychoric(x, max_categories = 300)), c(2L, 2L))
})

test_that("parallel_analysis() makes no copy of the data, whatever kind of columns hold them", {
  skip_if_not(capabilities("profmem"))
  set.seed(8)
  n <- 60000L
  p <- 6L
  answers <- matrix(sample.int(5L, n * p, TRUE), n, p)  # 1..5, read with an offset
  answers[sample(n * p, 50)] <- NA
  labelled <- as.data.frame(answers + 0)
  labelled[] <- lapply(labelled, function(v)
    structure(v, labels = c(low = 1, high = 5), class = c("haven_labelled", "vctrs_vctr",
                                                            "double")))
  cases <- list(
    "integer matrix" = answers,
    "logical matrix" = answers > 2L,
    "double matrix" = answers + 0,
    "data frame of integers" = as.data.frame(answers),
    "data frame of ordered factors" = as.data.frame(lapply(as.data.frame(answers), factor,
                                                          levels = 1:5, ordered = TRUE)),
    "labelled columns" = labelled)
  # The codes as ints are the smallest form of the data: nothing of their
  # size may be allocated (a column at a time is n values, a sixth of it).
  size <- 4 * n * p
  for (name in names(cases)) {
    x <- cases[[name]]
    log <- tempfile()
    Rprofmem(log, threshold = size)
    pa <- tryCatch(parallel_analysis(x, nrep = 2, seed = 1, cores = 2, progress = FALSE),
                   finally = Rprofmem(NULL))
    lines <- readLines(log)
    unlink(log)
    bytes <- suppressWarnings(as.numeric(sub(" *:.*", "", lines)))
    expect_identical(lines[!is.na(bytes) & bytes >= size], character(0), info = name)
    expect_identical(dim(pa$simulated), c(2L, p), info = name)
  }
})
