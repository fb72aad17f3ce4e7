# The shared object's boundary: the names it exports, and how R reaches the
# routines it calls.

exported_routines <- c(
  "nc", "ndf", "sgn", "f", "N", "Ngen",
  "unique", "bin", "tabulate", "colcuts", "rowcuts", "function", "Brent_fmin", "correlation",
  "probabilities", "simulatedBin", "simulatedMulti", "eigenvalues", "Cpolychoric",
  "sum", "vecplus", "copy", "copydoub", "getColumn", "max_array"
)

# Mangled names in namespace std, and the vtables, type information and
# guard variables of such names; and the type information of function
# types, which sanitizer builds emit.
std_symbol <- "^(_Z(T[VIS]|GV)?Z?N?K?St|_ZT[IS]F)"

# The bounds of the sections that the linker defines itself, as the default
# linker scripts of GNU ld, gold and lld name them (ARM's among them), which
# some of those linkers export from a shared object: no code of the
# library's, and data or absolute symbols, never functions.
linker_symbols <- c("__bss_start", "__bss_start__", "_bss_end__", "__bss_end__", "_edata",
                    "_end", "__end__", "_etext", "__etext")

test_that("the shared object exports the 25 routines and R_init_varnik, and nothing else of its own", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("nm") == "", "nm is not available")
  so <- getLoadedDLLs()[["varnik"]][["path"]]
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  kind <- vapply(fields, `[`, "", 2)
  name <- vapply(fields, `[`, "", 3)
  by_linker <- name %in% linker_symbols
  expect_true(all(kind[by_linker] %in% c("A", "B", "D")),
              label = paste(out[by_linker], collapse = "\n"))
  kind <- kind[!by_linker]
  name <- name[!by_linker]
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

test_that("another library's routines of the same names do not replace the library's own calls", {
  skip_on_cran()
  skip_on_os("windows")
  # Every exported name but the entry point, each ending its process with a
  # message: loaded with its symbols global before varnik, it would be bound
  # to any call that varnik's code made through an exported name.
  dir <- tempfile("interposer")
  dir.create(dir)
  src <- file.path(dir, "interposer.c")
  names <- setdiff(exported_routines, "Cpolychoric")
  writeLines(c("#include <stdio.h>", "#include <unistd.h>",
               sprintf("void %s(void) { fputs(\"interposed %s called\\n\", stderr); _exit(70); }",
                       names, names)), src)
  so <- file.path(dir, paste0("interposer", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  skip_if(!file.exists(so), paste("cannot build a shared library:", paste(out, collapse = "\n")))

  expected <- list(polychoric(survey), parallel_analysis(survey, nrep = 3, seed = 1)$simulated)
  res <- run_child(c(
    sprintf("dyn.load(%s, local = FALSE)", deparse(so)),
    "stopifnot(is.loaded('rowcuts'), is.loaded('Ngen'))",
    "suppressMessages(library(varnik))",
    "native <- parallel_analysis(survey, nrep = 3, generator = 'native')",
    "got <- list(polychoric(survey), parallel_analysis(survey, nrep = 3, seed = 1)$simulated)",
    "saveRDS(list(got = got, native = native$correlation), file.path(dir, 'got.rds'))",
    "cat('all calls returned\\n')"))
  expect_true(res$finished, label = res$output)
  expect_match(res$output, "all calls returned", fixed = TRUE)
  expect_false(grepl("interposed", res$output), label = res$output)
  got <- readRDS(file.path(res$dir, "got.rds"))
  expect_identical(got$got, expected)
  expect_identical(got$native, expected[[1]])
})
