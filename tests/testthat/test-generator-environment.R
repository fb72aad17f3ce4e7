# GSL's environment variables belong to the native generator: they are read,
# and GSL may print or refuse what they hold, only when it draws.

test_that("nothing that draws no native replicate reads GSL's environment", {
  skip_on_cran()
  x <- as.matrix(survey[1:200, 1:5])
  expected <- list(polychoric(survey), parallel_analysis(survey, nrep = 4, seed = 3)$simulated,
                   cpoly(x)[[1]])
  for (env in list(c("GSL_RNG_SEED=7", "GSL_RNG_TYPE=mt19937"), "GSL_RNG_TYPE=nosuch")) {
    res <- run_child(c(
      "suppressMessages(library(varnik))",
      "x <- as.matrix(survey[1:200, 1:5])",
      "got <- list(polychoric(survey), parallel_analysis(survey, nrep = 4, seed = 3)$simulated,",
      "  .Call(varnik:::Cpolychoric, x, 2L, 0L, function(m) list(m), environment())[[1]])",
      "saveRDS(got, file.path(dir, 'got.rds'))",
      "cat('all calls returned\\n')"), env = env)
    expect_true(res$finished, label = res$output)
    # Nothing but the script's own lines: GSL printed nothing.
    out <- setdiff(strsplit(res$output, "\n")[[1]], "[1] TRUE")
    expect_identical(out, "all calls returned", label = paste(env, collapse = " "))
    expect_identical(readRDS(file.path(res$dir, "got.rds")), expected)
  }
})

test_that("the native generator keeps GSL's reading of its environment", {
  skip_on_cran()
  res <- run_child(c(
    "suppressMessages(library(varnik))",
    "x <- as.matrix(survey[1:100, 1:4])",
    "v <- .Call(varnik:::Cpolychoric, x, 2L, 2L, function(m) list(m), environment())",
    "cat('replicate values:', length(v[[2]]), '\\n')",
    "pa <- parallel_analysis(survey, nrep = 3, generator = 'native')",
    "cat('native analysis:', nrow(pa$simulated), '\\n')"), env = "GSL_RNG_SEED=7")
  expect_true(res$finished, label = res$output)
  out <- strsplit(res$output, "\n")[[1]]
  # GSL announces a seed taken from its environment, once per drawing call
  # of the entry point, whose generator is then seeded from the clock all the
  # same; the analysis's native generator is seeded from its streams and
  # reads no environment.
  expect_true(any(out == "replicate values: 8 "), label = res$output)
  expect_true(any(out == "native analysis: 3 "), label = res$output)
  expect_identical(sum(out == "GSL_RNG_SEED=7"), 1L)

  res <- run_child(c(
    "suppressMessages(library(varnik))",
    "x <- as.matrix(survey[1:100, 1:4])",
    "r <- tryCatch(.Call(varnik:::Cpolychoric, x, 2L, 2L, function(m) list(m), environment()),",
    "  error = function(e) conditionMessage(e))",
    "cat('message:', r, '\\n')"), env = "GSL_RNG_TYPE=nosuch")
  expect_true(res$finished, label = res$output)
  expect_match(res$output, "message: Cpolychoric: .*GSL.*unknown generator")
})
