# The shared object's boundary: the names it exports, and how R reaches the
# routines it calls.

exported_routines <- c(
  "nc", "ndf", "sgn", "f", "N", "Ngen",
  "unique", "bin", "tabulate", "colcuts", "rowcuts", "function", "Brent_fmin", "correlation",
  "probabilities", "simulatedBin", "simulatedMulti", "eigenvalues", "Cpolychoric",
  "sum", "vecplus", "copy", "copydoub", "getColumn", "max_array"
)

# Mangled names in namespace std, and the vtables, type information and
# guard variables of such names.
std_symbol <- "^_Z(T[VIS]|GV)?Z?N?K?St"

test_that("the shared object exports the 25 routines and R_init_varnik, and nothing else of its own", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("nm") == "", "nm is not available")
  so <- getLoadedDLLs()[["varnik"]][["path"]]
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  kind <- vapply(fields, `[`, "", 2)
  name <- vapply(fields, `[`, "", 3)
  expect_setequal(name[!grepl(std_symbol, name)], c(exported_routines, "R_init_varnik"))
  expect_true(all(kind[!grepl(std_symbol, name)] == "T"))
  # What else there is comes from the C++ library's own templates, which it
  # declares visible: weak or unique definitions that the dynamic linker
  # merges with any other copy, never one of varnik's names.
  expect_true(all(kind[grepl(std_symbol, name)] %in% c("W", "V", "u")),
              label = paste(out[grepl(std_symbol, name)], collapse = "\n"))
})

test_that("R reaches the routines through the registration table alone", {
  dll <- getLoadedDLLs()[["varnik"]]
  expect_false(dll[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(dll)[[".Call"]]
  expect_true("Cpolychoric" %in% names(routines))
  expect_identical(routines[["Cpolychoric"]]$numParameters, 5L)
  # Every registered routine has its symbol object in the namespace.
  for (r in names(routines)) {
    expect_s3_class(get(r, envir = asNamespace("varnik"), inherits = FALSE), "NativeSymbolInfo")
  }
  res <- .Call(Cpolychoric, matrix(c(0L, 1L, 1L, 0L), 2), 2, 0, function(m) list(m), environment())
  expect_type(res, "list")
  expect_length(res, 2)
  # R checks the number of arguments against the table.
  expect_error(.Call(Cpolychoric, 1), "expecting 5")
  # An exported routine that R does not call is not registered, and with
  # dynamic lookup off R does not find it by its name.
  expect_false(is.loaded("rowcuts", PACKAGE = "varnik"))
  expect_error(.Call("rowcuts", PACKAGE = "varnik"), "not available")
})
