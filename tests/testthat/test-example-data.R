test_that("the survey has the documented shape", {
  expect_identical(dim(survey), c(600L, 15L))
  expect_true(all(vapply(survey, is.integer, NA)))
  expect_true(all(unlist(survey) %in% c(1:5, NA)))
  missing <- mean(is.na(survey))
  expect_gt(missing, 0.005)
  expect_lt(missing, 0.015)
  # skewed items: the answers of several items lean to one end of the scale
  means <- colMeans(survey, na.rm = TRUE)
  expect_gte(sum(abs(means - 3) > 0.5), 6)
})

test_that("the shipped CSV holds the same data", {
  csv <- system.file("extdata", "survey.csv", package = "varnik")
  expect_true(nzchar(csv))
  expect_identical(utils::read.csv(csv, na.strings = ""), survey)
})

test_that("parallel analysis suggests three components and three factors", {
  # The observed 3rd eigenvalue stands more than 30 replicate standard
  # deviations above the replicates' 3rd (both methods).  The observed 4th
  # lies 15 standard deviations below the replicates' 4th for pc and 2 for
  # fa: a replicate falls below it with probability about 0.02 at most, and
  # the 95% quantile of 100 replicates would need more than 95 of them to.
  for (method in c("pc", "fa")) {
    pa <- parallel_analysis(survey, nrep = 100, method = method, progress = FALSE)
    expect_identical(pa$retained, 3L, info = method)
  }
})

test_that("the items of each factor correlate more among themselves", {
  r <- polychoric(survey)
  block <- rep(1:3, each = 5)
  within <- r[outer(block, block, "==") & upper.tri(r)]
  between <- r[outer(block, block, "!=")]
  expect_gt(min(within), max(between))
})
