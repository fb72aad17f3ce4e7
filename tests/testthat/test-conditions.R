# Conditions that name an argument: their class, the values they are about,
# and their words for R and for the command line's options.

test_that("an argument is written as R code or as the option that sets it", {
  cases <- list(
    # name, values, several, in R, as an option
    list("max_categories", NULL, "or", "max_categories", "--max-categories"),
    list("max_categories", 20, "or", "max_categories = 20", "--max-categories 20"),
    list("method", "fa", "or", "method = \"fa\"", "--method fa"),
    list("method", c("efa", "pc"), "or", "method = \"efa\" or \"pc\"", "--method efa or pc"),
    list("na", c(-9, 99), "vector", "na = c(-9, 99)", "--na -9,99"),
    list("nrep", I("2,000"), "or", "nrep = 2,000", "--nrep 2,000"))
  for (case in cases) {
    expect_identical(r_argument(case[[1]], case[[2]], case[[3]]), case[[4]])
    expect_identical(cli_argument(case[[1]], case[[2]], case[[3]]), case[[5]])
  }
})

test_that("too many categories is an error of its own class, with the items and counts", {
  x <- data.frame(a = rep(1:25, 4), b = rep(1:4, 25), c = rep(1:30, length.out = 100))
  e <- tryCatch(polychoric_matrix(x), error = identity)
  expect_s3_class(e, c("varnik_error_max_categories", "varnik_error", "error", "condition"),
                  exact = TRUE)
  expect_identical(conditionMessage(e), paste0(
    "items with more than max_categories = 20 categories: a (25), c (30). They look ",
    "continuous; polychoric correlations are for ordinal items (raise max_categories if they ",
    "really are ordinal)"))
  expect_identical(e$max_categories, 20L)
  expect_identical(e$items, c("a", "c"))
  expect_identical(e$categories, c(25L, 30L))
  expect_match(condition_words(e, cli_argument),
               "more than --max-categories 20 categories: .*\\(raise --max-categories if")
})

test_that("warnings that advise another argument have their class and both wordings", {
  x <- survey[, 1:4]
  x$wellbeing1[c(2, 9)] <- 99
  x$wellbeing2[5] <- -9
  w <- tryCatch(polychoric_matrix(x), warning = identity)
  expect_s3_class(w, "varnik_warning_missing_codes")
  expect_identical(w$codes, c(-9, 99))
  expect_identical(w$items, c("wellbeing1", "wellbeing2"))
  expect_match(conditionMessage(w), "declare them with na = c\\(-9, 99\\)$")
  expect_match(condition_words(w, cli_argument), "declare them with --na -9,99$")

  w <- tryCatch(parallel_analysis(nearly_singular_items(), nrep = 5, method = "fa", seed = 1,
                                  progress = FALSE), warning = identity)
  expect_s3_class(w, "varnik_warning_nearly_singular")
  expect_identical(w$method, "fa")
  expect_match(conditionMessage(w),
               "so method = \"fa\" over-extracts; prefer method = \"efa\" or \"pc\"")
  expect_match(condition_words(w, cli_argument), "so --method fa over-extracts; prefer --method efa or pc")
})

test_that("a condition without words of its own keeps its message", {
  expect_identical(condition_words(simpleError("plain"), cli_argument), "plain")
})

test_that("an error of a native routine is raised in the call the user made", {
  # Items whose codes the native routine refuses, as if preparation had
  # gone wrong: the error comes from the .Call inside the package.
  prepare <- prepare_items
  ns <- asNamespace("varnik")
  utils::assignInNamespace("prepare_items", function(...) list(codes = "not codes", n = 2L,
                                                               p = 2L), ns)
  on.exit(utils::assignInNamespace("prepare_items", prepare, ns))
  e <- tryCatch(polychoric_matrix(survey[, 1:3]), error = identity)
  expect_match(conditionMessage(e), "codes of the items must be an integer matrix")
  expect_identical(conditionCall(e), quote(polychoric_matrix(survey[, 1:3])))
  # The same routine called outside the package's functions keeps R's call.
  f <- function() .Call(varnik_correlation, "not codes", FALSE, 1L)
  expect_identical(conditionCall(tryCatch(f(), error = identity)), quote(f()))
})
