test_that("the shared object exports exactly the 25 routines", {
  skip_if(Sys.which("nm") == "", "nm is not available")
  so <- system.file("libs", paste0("varnik", .Platform$dynlib.ext), package = "varnik")
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  found <- sort(vapply(strsplit(trimws(out), "[[:space:]]+"), `[`, "", 3))
  expected <- sort(c(
    "nc", "ndf", "sgn", "f", "N", "Ngen",
    "unique", "bin", "tabulate", "colcuts", "rowcuts", "function", "Brent_fmin", "correlation",
    "probabilities", "simulatedBin", "simulatedMulti", "eigenvalues", "Cpolychoric",
    "sum", "vecplus", "copy", "copydoub", "getColumn", "max_array"
  ))
  expect_identical(found, expected)
})

test_that(".Call finds Cpolychoric by its plain name", {
  res <- .Call("Cpolychoric", matrix(c(0L, 1L, 1L, 0L), 2), 2, 0,
               function(m) list(m), environment(), PACKAGE = "varnik")
  expect_type(res, "list")
  expect_length(res, 2)
})
