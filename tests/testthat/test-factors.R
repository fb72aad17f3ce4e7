# The factor methods and the soundness of the counts drawn from them.

# n x (number of loadings) five-category items from a factor model with the
# given loadings matrix (one row per item), cut at fixed thresholds.
factor_items <- function(n, loadings, seed, cuts = c(-1.2, -0.4, 0.4, 1.2)) {
  set.seed(seed)
  f <- matrix(rnorm(n * ncol(loadings)), n)
  z <- f %*% t(loadings) + matrix(rnorm(n * nrow(loadings)), n) * sqrt(1 - rowSums(loadings^2))
  apply(z, 2, findInterval, vec = cuts)
}

three_factors <- kronecker(diag(3), matrix(c(0.75, 0.7, 0.65, 0.6), 4))  # 12 items

# The communalities of efa's one-factor minimum-residual fit, as the
# analysis computes them.
communalities <- function(r) .Call(varnik:::varnik_communalities, r)$communalities

test_that("efa puts one-factor minimum-residual communalities on the diagonal", {
  skip_if_not_installed("psych")
  x <- factor_items(800, three_factors, seed = 21)
  r <- polychoric(x)
  h <- communalities(r)
  ref <- psych::fa(r, nfactors = 1, fm = "minres")
  expect_equal(h, unname(ref$communality), tolerance = 1e-5)
  pa <- parallel_analysis(x, nrep = 3, method = "efa", progress = FALSE)
  expect_equal(pa$observed, ref$values, tolerance = 1e-5)
  expect_identical(pa$method, "efa")
})

test_that("the one-factor solution is a minimum of the off-diagonal residuals", {
  # One exact factor: the loadings are found back.
  l <- c(0.8, 0.7, 0.6, 0.5, 0.4)
  r <- tcrossprod(l)
  diag(r) <- 1
  expect_equal(communalities(r), l^2, tolerance = 1e-7)
  # On data: the gradient of the sum of squared off-diagonal residuals is 0.
  x <- factor_items(500, three_factors, seed = 22)
  r <- polychoric(x)
  h <- communalities(r)
  l <- sqrt(h) * sign(eigen(r, symmetric = TRUE)$vectors[, 1])
  e <- r - tcrossprod(l)
  diag(e) <- 0
  expect_lt(max(abs(e %*% l)), 1e-6)
  # A Heywood case stops at the bound: a uniqueness of 0.005.
  r <- matrix(c(1, 0.9, 0.9, 0.9, 1, 0.81, 0.9, 0.81, 1), 3)  # item 1 would reach 1
  r[1, 2:3] <- r[2:3, 1] <- 0.95
  expect_equal(max(communalities(r)), 0.995)
})

test_that("each factor method finds the number of factors the data were made with", {
  x <- factor_items(1000, three_factors, seed = 23)
  set.seed(5)
  for (method in c("pc", "fa", "efa"))
    expect_identical(parallel_analysis(x, nrep = 30, method = method, progress = FALSE)$retained,
                     3L, info = method)
})

test_that("a position whose observed eigenvalue is not positive is never retained", {
  cases <- list(
    list(observed = c(2, -0.05, -0.1), threshold = c(1, -0.3, -0.4), retained = 1L),
    list(observed = c(2, 0, -0.1), threshold = c(1, -0.3, -0.4), retained = 1L),
    list(observed = c(-0.1, -0.2, -0.3), threshold = c(-0.5, -0.6, -0.7), retained = 0L),
    list(observed = c(2, 0.01, -0.1), threshold = c(1, -0.3, -0.4), retained = 2L)
  )
  for (case in cases) {
    pa <- varnik:::new_varnik_pa(case$observed, matrix(case$threshold, 1), 0.95, diag(3),
                                 c(a = 2L), 10L, "fa", quote(f()))
    expect_identical(pa$retained, case$retained, info = format(case$observed))
  }
})

test_that("a nearly singular matrix is named in a warning, and efa still counts soundly", {
  x <- nearly_singular_items()
  smallest <- min(eigen(polychoric(x), symmetric = TRUE)$values)
  expect_lt(smallest, 0.01)
  expect_gt(smallest, 0)
  shown <- format(signif(smallest, 3))
  counts <- list()
  for (method in c("pc", "fa", "efa")) {
    set.seed(11)
    expect_warning(pa <- parallel_analysis(x, nrep = 40, method = method, progress = FALSE),
                   paste0("nearly singular \\(smallest eigenvalue ", shown, "\\)"), info = method)
    counts[[method]] <- pa$retained
  }
  expect_identical(counts$pc, 1L)
  expect_identical(counts$efa, 1L)
  expect_gt(counts$fa, 3L)  # what the warning is about
})

test_that("a matrix that is not positive definite, and a count of every item, are warned of", {
  bad <- matrix(c(1, 0.9, -0.9, 0.9, 1, 0.9, -0.9, 0.9, 1), 3)  # eigenvalues -0.8, 1.9, 1.9
  expect_warning(varnik:::warn_unsound(bad, "fa", 1L),
                 "not positive definite \\(smallest eigenvalue -0.8\\).*made positive definite")
  expect_warning(varnik:::warn_unsound(bad, "pc", 1L), "not positive definite")
  near <- matrix(c(1, 0.995, 0.995, 1), 2)  # eigenvalues 1.995, 0.005
  expect_warning(varnik:::warn_unsound(near, "fa", 1L),
                 "nearly singular \\(smallest eigenvalue 0.005\\): squared multiple.*method = \"fa\" over-extracts")
  for (method in c("pc", "efa", "fn")) {
    said <- tryCatch(varnik:::warn_unsound(near, method, 1L), warning = conditionMessage)
    expect_match(said, paste0("nearly singular \\(smallest eigenvalue 0.005\\): items V1 and V2 ",
                              "nearly repeat each other \\(polychoric correlation 0.995\\)"),
                 info = method)
    expect_no_match(said, "over-extract", info = method)
  }
  # Without a pair that repeats another, the advice is general.
  # Without a pair that repeats another (here the third item is nearly the
  # sum of the other two), the advice is general.
  sum_of_two <- matrix(c(1, 0, 0.705, 0, 1, 0.705, 0.705, 0.705, 1), 3)  # 1 - 0.705 sqrt(2)
  expect_warning(varnik:::warn_unsound(sum_of_two, "pc", 1L),
                 "nearly singular \\(smallest eigenvalue 0.00298\\): look for items that")
  # The advice never names the method in use.
  all_kept <- function(method) tryCatch(varnik:::warn_unsound(good, method, 2L),
                                        warning = conditionMessage)
  good <- matrix(c(1, 0.5, 0.5, 1), 2)
  cases <- list(list(method = "pc", try = "try method = \"efa\"$"),
                list(method = "efa", try = "try method = \"pc\"$"),
                list(method = "fa", try = "try method = \"efa\" or \"pc\"$"))
  for (case in cases) {
    expect_match(all_kept(case$method), case$try, info = case$method)
    said <- tryCatch(varnik:::warn_unsound(bad, case$method, 1L), warning = conditionMessage)
    expect_no_match(said, paste0("\"", case$method, "\""), info = case$method)
    expect_match(said, "as happens with sparse tables", info = case$method)
  }
  expect_silent(varnik:::warn_unsound(good, "fa", 1L))
  expect_warning(varnik:::warn_unsound(good, "fa", 2L),
                 "every one of the 2 items is retained.*smallest eigenvalue .*0.5")
  expect_true(all(is.finite(communalities(bad))))
})

test_that("an item that nearly repeats another is named as the cause of a negative eigenvalue", {
  # Three items of one factor (loadings 0.8, 0.7, 0.6) and a near copy of
  # the first, whose correlations with the others are a little off those of
  # the first: as polychoric estimates of a duplicated item can be.
  load <- c(0.8, 0.7, 0.6)
  r <- tcrossprod(load)
  diag(r) <- 1
  r <- rbind(cbind(r, c(0.999, 0.52, 0.44)), c(0.999, 0.52, 0.44, 1))  # smallest eigenvalue -0.00074
  dimnames(r) <- list(c("a1", "a2", "a3", "a1_again"), c("a1", "a2", "a3", "a1_again"))
  smallest <- min(eigen(r, symmetric = TRUE, only.values = TRUE)$values)
  expect_lt(smallest, 0)
  expect_gt(smallest, -0.01)
  for (method in c("pc", "fa", "efa")) {
    said <- tryCatch(varnik:::warn_unsound(r, method, 1L), warning = conditionMessage)
    expect_match(said, paste0("not positive definite \\(smallest eigenvalue -[0-9.e-]+\\): ",
                              "items a1 and a1_again nearly repeat each other ",
                              "\\(polychoric correlation 0.999\\).*Leave one of the two out"),
                 info = method)
    expect_no_match(said, "sparse", info = method)
  }
})

test_that("efa counts the replicates whose one-factor fit holds a communality at the cap", {
  skip_if_not_installed("psych")
  # Random data of few weak items put the cap in reach: count the replicates
  # whose matrix psych's minres fit loads to a communality of 0.995 or more.
  x <- survey[1:200, 1:8]
  pa <- parallel_analysis(x, nrep = 40, seed = 5, method = "efa", progress = FALSE)
  seen <- list()
  keep <- function(m) {
    seen[[length(seen) + 1]] <<- m
    m
  }
  parallel_analysis(x, nrep = 40, seed = 5, fn = keep, progress = FALSE)
  replicates <- seen[-1]  # the observed matrix comes first
  expect_length(replicates, 40)
  h <- vapply(replicates, function(r)
    max(suppressWarnings(psych::fa(r, 1, fm = "minres"))$communality), 0)
  expect_identical(pa$heywood, sum(h >= 0.995 - 1e-6))
  expect_gt(pa$heywood, 0)
  expect_identical(pa$heywood_observed, 0L)
  expect_match(capture.output(print(summary(pa))),
               sprintf("efa: %d of 40 replicates .* at the cap of 0\\.995", pa$heywood),
               all = FALSE)
  # other methods count none
  expect_null(parallel_analysis(x, nrep = 3, seed = 5, progress = FALSE)$heywood)
  expect_false(any(grepl("^efa:", capture.output(print(summary(
    parallel_analysis(x, nrep = 3, seed = 5, progress = FALSE)))))))
})
