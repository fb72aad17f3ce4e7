# The whole analysis in one native call: the native draws against R's
# draw_replicate() (helper-oracle.R), the numbers against the R way of
# computing them, the threads against one thread, and the pieces clusters
# are given.

test_that("native draws are sample.int's, draw for draw", {
  set.seed(20)
  streams <- varnik:::replicate_streams(99, 40)
  column <- function(n, k, prob = NULL) sample.int(k, n, TRUE, prob) - 1L
  cases <- list(
    two = cbind(column(300, 2), column(300, 2, c(0.9, 0.1))),
    five = cbind(column(200, 5), column(200, 5, c(5, 1, 1, 1, 2))),
    # equal proportions: the order of ties is the heapsort's
    ties = cbind(rep(0:3, 50), rep(0:7, 25), rep(c(0L, 1L, 1L, 2L), 50)),
    # a code never taken is a category of proportion 0
    gap = cbind(sample(c(0L, 2L, 5L), 150, TRUE), sample(c(1L, 3L), 150, TRUE)),
    one = cbind(rep(0L, 60), column(60, 3)),
    many = cbind(column(2000, 40), column(2000, 120), column(2000, 200)),
    # beyond 200 categories of some weight sample.int draws by Walker's
    # alias method
    walker = cbind(column(3000, 201), column(3000, 500), column(5000, 2000)[1:3000]),
    # 250 categories, 60 of weight and 190 of a single answer: inversion
    few_large = cbind(c(column(4000, 60), 60:249), column(4190, 4)),
    # a code far above the others: 40001 categories, too many for the
    # inversion's buckets
    sparse = cbind(c(column(2999, 10), 40000L), column(3000, 3)))
  for (name in names(cases)) {
    codes <- cases[[name]]
    storage.mode(codes) <- "integer"
    missing <- codes
    missing[sample(length(missing), length(missing) %/% 7)] <- NA
    for (x in list(codes, missing)) {
      expect_identical(.Call(varnik:::varnik_draw, x, streams, 0L), r_draws(x, streams),
                       info = name)
    }
  }
  # Read through the view: a data frame coded 1..k and 10, 20, ..., a
  # logical matrix.
  frame <- data.frame(a = column(500, 5) + 1L, b = (column(500, 3) + 1L) * 10L,
                      c = column(500, 230) + 1L)
  frame$a[c(3, 9)] <- NA
  logical <- matrix(column(400, 2) == 1L, 200, 2)
  for (x in list(frame, logical)) {
    items <- varnik:::prepare_items(x, 300)
    expect_identical(.Call(varnik:::varnik_draw, items$codes, streams, 0L),
                     lapply(r_draws(unname(item_codes(items)), streams), unname))
  }
})

test_that("replicates drawn together are each the replicate drawn alone", {
  set.seed(21)
  streams <- varnik:::replicate_streams(7, 7)
  # up to 64 categories the draw keeps a bit per category, beyond a tally
  codes <- cbind(sample.int(3, 500, TRUE) - 1L, sample.int(64, 500, TRUE) - 1L,
                 sample.int(90, 500, TRUE) - 1L, rep(0L, 500))
  codes[sample(length(codes), 300)] <- NA
  alone <- lapply(seq_len(ncol(streams)), function(r)
    .Call(varnik:::varnik_draw, codes, streams[, r, drop = FALSE], 0L)[[1]])
  expect_identical(alone, r_draws(codes, streams))
  # four at a time, the rest one by one
  for (m in 2:7)
    expect_identical(.Call(varnik:::varnik_draw, codes, streams[, seq_len(m), drop = FALSE], 0L),
                     alone[seq_len(m)], info = m)
})

test_that("pc and fa are the R way's numbers to the bit on any number of threads", {
  items <- varnik:::prepare_items(survey)
  for (seed in c(1, 2024)) {
    streams <- varnik:::replicate_streams(seed, 12)
    for (method in c("pc", "fa")) {
      expected <- r_way(items, streams, method)
      for (cores in c(1, 3, 8)) {
        pa <- parallel_analysis(survey, nrep = 12, method = method, seed = seed, cores = cores,
                                progress = FALSE)
        expect_identical(pa$simulated, expected, info = paste(method, seed, cores))
      }
    }
  }
})

test_that("efa's native fit is the R fit's minimum, and psych's", {
  items <- varnik:::prepare_items(survey)
  streams <- varnik:::replicate_streams(77, 10)
  objective <- function(r, h, sign) {
    l <- sqrt(h) * sign
    e <- r - tcrossprod(l)
    diag(e) <- 0
    sum(e^2)
  }
  # The loadings' signs at which communalities h are a stationary point: from
  # the first eigenvector's, each item's sign turned to that of its
  # correlations with the others' loadings until none turns.  The sign of a
  # loading near 0 is not the eigenvector's in general, and with a wrong one
  # the objective is not at its minimum: two fits 1e-10 apart would differ
  # in the first order.
  signs <- function(r, h, s) {
    off <- r
    diag(off) <- 0
    repeat {
      t <- sign(drop(off %*% (s * sqrt(h))))
      t[t == 0] <- s[t == 0]
      if (identical(t, s)) return(s)
      s <- t
    }
  }
  for (codes in c(list(item_codes(items)), r_draws(item_codes(items), streams))) {
    r <- .Call(varnik:::varnik_correlation, codes, FALSE, 1L)$correlation
    native <- .Call(varnik:::varnik_communalities, r)$communalities
    fitted <- one_factor_communalities(r)
    # L-BFGS-B stops within about 1e-7 of the minimum; the native fit goes on
    # to it, so it is never worse.
    expect_equal(native, fitted, tolerance = 1e-6)
    sign <- sign(eigen(reduced_correlation(r), symmetric = TRUE)$vectors[, 1])
    # At the minimum the two agree to the rounding of the objective's sum of
    # p (p - 1) positive terms, at most that many units of the last place
    # (x87's extended precision on i386 included).
    expect_lte(objective(r, native, signs(r, native, sign)),
               objective(r, fitted, signs(r, fitted, sign)) *
                 (1 + ncol(r)^2 * .Machine$double.eps))
  }
  skip_if_not_installed("psych")
  r <- .Call(varnik:::varnik_correlation, items$codes, FALSE, 1L)$correlation
  fit <- suppressWarnings(psych::fa(r, nfactors = 1, fm = "minres", n.obs = nrow(survey)))
  expect_equal(.Call(varnik:::varnik_communalities, r)$communalities, unname(fit$communality),
               tolerance = 1e-5)
})

test_that("communalities at the cap are counted", {
  # a one-factor matrix whose first loading would be above 1: capped at 0.995
  l <- c(1.05, 0.8, 0.7, 0.6, 0.5)
  r <- tcrossprod(l)
  diag(r) <- 1
  res <- .Call(varnik:::varnik_communalities, r)
  expect_identical(res$capped, 1L)
  expect_equal(res$communalities[1], 0.995, tolerance = 1e-15)
  expect_identical(.Call(varnik:::varnik_communalities, diag(5) * 0 + 0.3 + diag(5) * 0.7)$capped,
                   0L)
})

test_that("several methods in one call are each the call for it alone", {
  items <- varnik:::prepare_items(survey[, 1:8])
  streams <- varnik:::replicate_streams(5, 6)
  call <- function(methods, threads = 1L)
    .Call(varnik:::varnik_analysis, items$codes, streams, methods, threads, FALSE, TRUE, NULL, 0L,
          NULL)
  methods <- c("pc", "fa", "efa")
  all <- call(methods, 2L)
  for (m in 1:3) {
    one <- call(methods[m])
    expect_identical(all$values[[m]], one$values[[1]], info = m)
    expect_identical(all$observed[[m]], one$observed[[1]], info = m)
  }
  expect_identical(all$heywood, call("efa")$heywood)
  expect_identical(call("pc")$heywood, integer(6))
  # the observed matrix is the polychoric one
  expect_identical(all$correlation, unname(polychoric(survey[, 1:8])))
})

test_that("chunks of streams give the rows of the whole analysis", {
  items <- varnik:::prepare_items(survey[, 1:6])
  streams <- varnik:::replicate_streams(8, 7)
  shared <- list(codes = items$codes, methods = c("pc", "efa"), draws = 0L, exact = FALSE,
                 threads = 2L)
  chunks <- list(streams[, 1:3, drop = FALSE], streams[, 4:7, drop = FALSE])
  results <- lapply(chunks, varnik:::replicate_chunk, shared = shared)
  for (i in 1:2)
    expect_true(varnik:::is_chunk_result(results[[i]], chunks[[i]], 6L, c("pc", "efa")))
  expect_false(varnik:::is_chunk_result(results[[1]], chunks[[2]], 6L, c("pc", "efa")))
  whole <- varnik:::replicate_chunk(streams, shared)
  expect_identical(varnik:::combine_chunks(results), whole)
  pa <- parallel_analysis(survey[, 1:6], nrep = 7, seed = 8, method = "efa", progress = FALSE)
  expect_identical(whole$values$efa, pa$simulated)
  # a chunk for a user's fn has the same shape
  shared_fn <- list(codes = items$codes, methods = "fn", fn = varnik:::checked_fn(identity, 6L),
                    draws = 0L, exact = FALSE, threads = 2L)
  r <- varnik:::replicate_chunk(streams, shared_fn)
  expect_true(varnik:::is_chunk_result(r, streams, 6L, "fn"))
  expect_identical(r$values$fn, whole$values$pc)
})

test_that("nodes on one host share its cores, each told its host", {
  # Two nodes made for one host and one for another: a job takes half its
  # host's cores, or all of the other's.
  fake <- structure(list(structure(list(host = "node1.example.org"), class = "SOCKnode"),
                         structure(list(host = "Node1"), class = "SOCKnode"),
                         structure(list(host = "10.0.0.7"), class = "SOCKnode")),
                    class = c("SOCKcluster", "cluster"))
  expect_identical(varnik:::host_sharing(fake), c(`10.0.0.7` = 1L, node1 = 2L))
  expect_null(varnik:::host_sharing(list()))
  items <- varnik:::prepare_items(survey[, 1:4])
  streams <- varnik:::replicate_streams(2, 3)
  shared <- list(codes = items$codes, methods = "pc", draws = 0L, exact = FALSE,
                 sharing = c(node1 = 2L))
  job <- streams
  attr(job, "host") <- "node1"
  # the threads each call is given
  call <- varnik:::analysis_call
  given <- integer(0)
  utils::assignInNamespace("analysis_call", function(shared, streams, observe, tick = NULL,
                                                     threads = shared$threads) {
    given <<- c(given, threads)
    call(shared, streams, observe, tick, threads)
  }, "varnik")
  on.exit(utils::assignInNamespace("analysis_call", call, "varnik"))
  half <- varnik:::replicate_chunk(job, shared)
  attr(job, "host") <- "elsewhere"
  all <- varnik:::replicate_chunk(job, shared)
  three <- varnik:::replicate_chunk(job, c(shared, threads = 3L))
  expect_identical(given, c(varnik:::thread_count(sharing = 2L),
                              varnik:::thread_count(sharing = 1L), 3L))
  expect_identical(half$values, all$values)
  expect_identical(three$values, all$values)
})

test_that("the native routines refuse what they cannot read, and R carries on", {
  items <- varnik:::prepare_items(survey[, 1:4])
  streams <- varnik:::replicate_streams(1, 2)
  bad <- streams
  bad[2:4, 1] <- 0L  # an all-zero first half is no L'Ecuyer-CMRG state
  call <- function(codes = items$codes, s = streams, methods = "pc", threads = 1L, fn = NULL)
    .Call(varnik:::varnik_analysis, codes, s, methods, threads, FALSE, TRUE, NULL, 0L, fn)
  expect_error(call(s = bad), "stream 1 is not an L'Ecuyer-CMRG state")
  expect_error(call(s = streams[1:6, ]), "7-row integer matrix")
  expect_error(call(methods = 1L), "methods must be a character vector")
  expect_error(call(methods = "pca"), "methods must be \"pc\", \"fa\", \"efa\" or \"fn\"")
  expect_error(call(methods = c("pc", "fn"), fn = identity), "\"fn\" stands alone")
  expect_error(call(methods = "fn"), "fn is given with the method \"fn\" alone")
  expect_error(call(fn = identity), "fn is given with the method \"fn\" alone")
  expect_error(call(threads = 0L), "threads must be at least 1")
  expect_error(call(codes = matrix(1, 3, 3)), "integer matrix")
  # fn's value checked natively too
  expect_error(call(methods = "fn", fn = function(m) m[-1, ]), "the value of fn must be a 4 x 4")
  expect_identical(dim(call()$values[[1]]), c(2L, 4L))
})

test_that("a matrix whose dim overstates its length is refused by every native reader", {
  # R refuses such a dim when it is set; a serialised object can carry one.
  overstate <- function(x, dim) {
    bytes <- serialize(x, NULL, xdr = TRUE)
    old <- writeBin(dim(x), raw(), endian = "big")
    at <- max(which(vapply(seq_len(length(bytes) - 7L), function(i)
      identical(bytes[i:(i + 7L)], old), NA)))
    bytes[at:(at + 7L)] <- writeBin(as.integer(dim), raw(), endian = "big")
    unserialize(bytes)
  }
  codes <- overstate(matrix(1L, 2, 2), c(100000L, 10000L))
  expect_identical(c(dim(codes), length(codes)), c(100000L, 10000L, 4L))
  streams <- overstate(varnik:::replicate_streams(1, 1), c(7L, 100000L))
  square <- overstate(diag(2), c(3000L, 3000L))
  good <- matrix(c(0L, 1L, 1L, 0L), 2, 2)
  calls <- list(
    function() .Call(varnik:::varnik_correlation, codes, FALSE, 1L),
    function() .Call(varnik:::varnik_draw, codes, varnik:::replicate_streams(1, 1), 0L),
    function() .Call(varnik:::varnik_analysis, good, streams, "pc", 1L, FALSE, TRUE, NULL, 0L,
                     NULL),
    function() .Call(varnik:::varnik_eigenvalues, square),
    function() .Call(varnik:::varnik_communalities, square),
    function() .Call(varnik:::varnik_scan_columns, codes, 100000L, 1L),
    function() parallel_analysis(codes, nrep = 2, progress = FALSE),
    function() polychoric(codes))
  for (i in seq_along(calls))
    expect_error(calls[[i]](), "does not match its length", info = i)
})

test_that("items of 250 categories run threaded and give the numbers of one thread", {
  set.seed(4)
  x <- cbind(sample(1:250, 600, TRUE), sample(1:3, 600, TRUE), sample(1:4, 600, TRUE))
  one <- parallel_analysis(x, nrep = 6, seed = 9, max_categories = 300, cores = 1,
                           progress = FALSE)
  items <- varnik:::prepare_items(x, 300)
  expect_identical(one$simulated, r_way(items, varnik:::replicate_streams(9, 6), "pc"))
  for (cores in c(2, 4)) {
    many <- parallel_analysis(x, nrep = 6, seed = 9, max_categories = 300, cores = cores,
                              progress = FALSE)
    expect_identical(many$simulated, one$simulated, info = cores)
  }
})

test_that("the progress bar ticks to the end on several threads", {
  out <- capture.output(parallel_analysis(survey[1:100, 1:6], nrep = 5, cores = 2,
                                          progress = TRUE))
  expect_match(paste(out, collapse = ""), "100%")
})

test_that("an analysis on threads stops soon after an interrupt, many categories or not", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  # 30 items of 120 categories: a pair costs tens of milliseconds, a replicate
  # some seconds; the interrupt comes a second into the analysis.
  for (cores in c(1, 3)) {
    res <- run_child(c(
      "suppressMessages(library(varnik))",
      "set.seed(1); x <- matrix(sample(1:120, 30 * 3000, TRUE), 3000, 30)",
      "file.create(file.path(dir, 'passing'))",
      sprintf(paste0("r <- tryCatch(parallel_analysis(x, nrep = 50, cores = %d, ",
                     "max_categories = 200, progress = FALSE), interrupt = function(e) 'interrupted')"),
              cores),
      "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')",
      "cat('after:', sum(parallel_analysis(survey[, 1:5], nrep = 2, progress = FALSE)$observed), '\\n')"),
      interrupts = "passing", delay = 1, timeout = 60)
    expect_true(res$finished, label = res$output)
    expect_lt(res$answered, 1)
    expect_true(grepl("interrupted", res$output), label = res$output)
    expect_true(grepl("after: 5", res$output), label = res$output)
  }
})

test_that("a single wide polychoric() pass of many categories honours an interrupt at once", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  res <- run_child(c(
    "suppressMessages(library(varnik))",
    "set.seed(2); x <- matrix(sample(1:250, 30 * 2000, TRUE), 2000, 30)",
    "file.create(file.path(dir, 'passing'))",
    "r <- tryCatch(polychoric(x, max_categories = 250), interrupt = function(e) 'interrupted')",
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')"),
    interrupts = "passing", delay = 1, timeout = 60)
  expect_true(res$finished, label = res$output)
  expect_lt(res$answered, 1)
  expect_true(grepl("interrupted", res$output), label = res$output)
})
