# Drives every path of the native boundary once, for a memory checker run of
# R (tools/valgrind-check runs it under valgrind memcheck).  Small inputs:
# valgrind makes R some fifty times slower.  Each case states what must come
# back, so the run also fails when a path stops doing what it should; the
# memory checker's own verdict is read from its log by the runner.
suppressPackageStartupMessages(library(varnik))

failures <- 0L
cases <- 0L
note <- function(ok, what) {
  cases <<- cases + 1L
  if (!isTRUE(ok)) {
    failures <<- failures + 1L
    cat("FAILED:", what, "\n")
  }
}

cpoly <- function(data, type = 2L, nrep = 0L, fn = function(m) list(m), env = globalenv())
  .Call(varnik:::Cpolychoric, data, type, nrep, fn, env)

# A valid result: the observed and the replicate eigenvalues, each block ascending.
valid <- function(res, p, nrep) {
  is.list(res) && length(res) == 2L && is.double(res[[1]]) && is.double(res[[2]]) &&
    length(res[[1]]) == p && length(res[[2]]) == nrep * p &&
    all(is.finite(res[[1]])) && !is.unsorted(res[[1]]) &&
    all(vapply(seq_len(nrep), function(r) !is.unsorted(res[[2]][(r - 1) * p + seq_len(p)]),
               logical(1)))
}

# The call must fail with an R error whose message matches `pattern`.
refuses <- function(expr, pattern, what) {
  msg <- tryCatch({ force(expr); NA_character_ }, error = function(e) conditionMessage(e))
  note(!is.na(msg) && grepl(pattern, msg), paste0(what, " (got: ", msg, ")"))
}

runs <- function(data, type, nrep, what, fn = function(m) list(m)) {
  res <- tryCatch(cpoly(data, type, nrep, fn), error = function(e) conditionMessage(e))
  note(valid(res, ncol(data), nrep), paste(what, if (is.character(res)) res))
  invisible(res)
}

set.seed(20240607)
codes <- function(n, k) sample.int(k, n, replace = TRUE) - 1L
poly <- matrix(codes(60 * 4, 4), 60, 4)
binary <- matrix(codes(60 * 3, 2), 60, 3)
holes <- poly
holes[sample(length(holes), 25)] <- NA_integer_
binholes <- binary
binholes[sample(length(binholes), 20)] <- NA_integer_

# Observed pass and the two kinds of replicate, with and without missing cells.
runs(poly, 2L, 0L, "observed pass only")
runs(poly, 2L, 3L, "polytomous replicates")
runs(binary, 1L, 3L, "binary replicates")
runs(holes, 2L, 3L, "polytomous replicates with missing cells")
runs(binholes, 1L, 3L, "binary replicates with missing cells")
runs(matrix(as.double(poly), 60, 4), 2L, 1L, "double data")
runs(matrix(binary == 1L, 60, 3), 1L, 1L, "logical data")
runs(poly[, 1, drop = FALSE], 2L, 2L, "one column")
runs(poly[1, , drop = FALSE], 2L, 2L, "one row")

# Degenerate tables.
constant <- poly
constant[, 2] <- 1L
runs(constant, 2L, 2L, "a constant column")
runs(cbind(constant[, 2], binary[, 1]), 1L, 2L, "a constant column, binary draws")
skipping <- poly
skipping[, 3] <- c(0L, 2L, 5L)[poly[, 3] %% 3 + 1]
runs(skipping, 2L, 2L, "codes skipping values")
negative <- poly
negative[, 1] <- poly[, 1] - 7L
negative[1, 4] <- .Machine$integer.max
runs(negative, 2L, 2L, "negative and huge codes")
hidden <- poly
hidden[1:5, 1] <- 3L
hidden[, 1][hidden[, 1] == 3L] <- 2L
hidden[1:5, 1] <- 3L
hidden[1:5, 2] <- NA_integer_  # category 3 of column 1 only where column 2 is missing
runs(hidden, 2L, 2L, "a category seen only where the other column is missing")
runs(matrix(NA_integer_, 10, 3), 2L, 2L, "every cell missing")
identical2 <- cbind(poly[, 1], poly[, 1])
runs(identical2, 2L, 1L, "two identical columns")

# What fn returns or does.
calls <- 0L
third <- function(m) {
  calls <<- calls + 1L
  if (calls == 3L) stop("fn fails on its third call")
  list(m)
}
for (i in 1:5) {
  calls <- 0L
  refuses(cpoly(poly, 2L, 5L, third), "third call", "an fn that fails on its third call")
}
refuses(cpoly(poly, fn = function(m) m), "must return a list", "fn returns a matrix, not a list")
refuses(cpoly(poly, fn = function(m) list()), "must return a list", "fn returns an empty list")
refuses(cpoly(poly, fn = function(m) list(m[1:3])), "at least 16", "fn returns a short vector")
refuses(cpoly(poly, fn = function(m) list(matrix(1L, 4, 4))), "double vector",
        "fn returns an integer matrix")
refuses(cpoly(poly, fn = function(m) list(m * NA)), "non-finite", "fn returns NA")
refuses(cpoly(poly, fn = function(m) NULL), "must return a list", "fn returns NULL")
res <- runs(poly, 2L, 2L, "fn modifies its argument in place of a copy",
            fn = function(m) { m[1, 2] <- 0.5; list(m) })
res <- runs(poly, 2L, 2L, "fn returns a longer vector",
            fn = function(m) list(c(m, 1, 2, 3)))
kept <- list()
res <- cpoly(holes, 2L, 2L, function(m) { kept[[length(kept) + 1L]] <<- m; list(m) })
note(length(kept) == 3L, "fn is called once per pass")

# An interrupt during the replicates unwinds through the driver.
interrupted <- tryCatch(
  cpoly(poly, 2L, 4L, function(m) {
    suspendInterrupts(tools::pskill(Sys.getpid(), tools::SIGINT))
    list(m)
  }),
  interrupt = function(e) "interrupted")
note(identical(interrupted, "interrupted"), "an interrupt stops the call")

# GSL errors become R errors, and the next call works again.
Sys.setenv(GSL_RNG_TYPE = "nonsense")
refuses(cpoly(poly, 2L, 2L), "GSL", "an unknown GSL_RNG_TYPE")
Sys.unsetenv("GSL_RNG_TYPE")
runs(poly, 2L, 1L, "a call after a GSL error")

# Argument errors.
refuses(cpoly(as.vector(poly)), "dim", "data without dim")
refuses(cpoly(structure(1:6, dim = c(2L, 3L, 1L))), "dim", "data with three dims")
refuses(cpoly(matrix("a", 2, 2)), "type", "character data")
refuses(cpoly(matrix(list(1), 2, 2)), "type", "list data")
refuses(cpoly(NULL), "dim", "NULL data")
refuses(cpoly(matrix(integer(0), 0, 3)), "at least one row", "zero rows")
refuses(cpoly(matrix(integer(0), 3, 0)), "at least one row", "zero columns")
refuses(cpoly(poly, nrep = NA_integer_), "nrep", "NA nrep")
refuses(cpoly(poly, nrep = -1L), "nrep", "negative nrep")
refuses(cpoly(poly, nrep = "a"), "nrep", "character nrep")
refuses(cpoly(poly, nrep = integer(0)), "nrep", "empty nrep")
refuses(cpoly(poly, nrep = 2^30), "nrep", "nrep * ncol too large")
refuses(cpoly(poly, type = NULL), "type", "NULL type")
refuses(cpoly(poly, fn = "list"), "fn", "fn not a function")
refuses(cpoly(poly, env = list()), "env", "env not an environment")

# The R functions, when the installed package has them.
ns <- asNamespace("varnik")
df <- as.data.frame(holes)
if (exists("polychoric", ns)) {
  r <- tryCatch(polychoric(df), error = function(e) conditionMessage(e))
  note(is.matrix(r) && all(dim(r) == 4L) && isSymmetric(unname(r)), "polychoric() of a data frame")
  refuses(polychoric(data.frame(a = letters)), ".", "polychoric() of character data")
}
if (exists("parallel_analysis", ns)) {
  pa <- tryCatch(parallel_analysis(df, nrep = 3, progress = FALSE),
                 error = function(e) conditionMessage(e))
  note(inherits(pa, "varnik_pa"), "parallel_analysis() of a data frame")
  pa <- tryCatch(parallel_analysis(as.data.frame(binholes), nrep = 2, method = "fa",
                                   progress = FALSE),
                 error = function(e) conditionMessage(e))
  note(inherits(pa, "varnik_pa"), "parallel_analysis(method = 'fa') of binary items")
  refuses(parallel_analysis(df, nrep = 2, fn = function(m) stop("boom"), progress = FALSE),
          ".", "parallel_analysis() with an fn that fails")
}

gc()
cat(sprintf("valgrind.R: %d cases, %d failed\n", cases, failures))
if (failures > 0L) quit(status = 1L, save = "no")
