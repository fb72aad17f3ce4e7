# The native entry point Cpolychoric, called directly through .Call.
#
# The generator is seeded from the clock and cannot be fixed from R, so every
# statistical assertion here is one that holds with overwhelming probability
# (bands of 6 binomial standard errors, or events of probability below 1e-8).

# cpoly, recorder and ordinal come from helper-varnik.R.

# A balanced binary column of n rows in a fixed shuffled order.
balanced <- function(n, seed) {
  set.seed(seed)
  sample(rep_len(0:1, n))
}

small <- ordinal(40, 3)
still_alive <- function() {
  res <- cpoly(small, 2, 2)
  expect_length(res[[1]], 3)
  expect_length(res[[2]], 6)
}

test_that("the result is an unnamed list of two ascending double vectors", {
  for (shape in list(c(ncol = 3, nrep = 2), c(ncol = 4, nrep = 5), c(ncol = 2, nrep = 1))) {
    p <- shape[["ncol"]]
    nrep <- shape[["nrep"]]
    res <- cpoly(ordinal(80, p, seed = p), 2, nrep)
    expect_type(res, "list")
    expect_length(res, 2)
    expect_null(names(res))
    expect_null(attributes(res))
    expect_type(res[[1]], "double")
    expect_type(res[[2]], "double")
    expect_null(attributes(res[[1]]))
    expect_null(attributes(res[[2]]))
    expect_length(res[[1]], p)
    expect_length(res[[2]], nrep * p)
    expect_true(all(is.finite(unlist(res))))
    expect_false(is.unsorted(res[[1]]))
    for (block in split(res[[2]], rep(seq_len(nrep), each = p)))
      expect_false(is.unsorted(block))
    # A correlation matrix has trace p: the eigenvalues add up to it.
    expect_equal(sum(res[[1]]), p, tolerance = 1e-12)
    expect_equal(colSums(matrix(res[[2]], p)), rep(p, nrep), tolerance = 1e-12)
  }
})

test_that("fn sees the correlation matrix of every pass; nrep = 0 calls it once", {
  for (nrep in c(0, 1, 4)) {
    rec <- recorder()
    res <- cpoly(small, 2, nrep, rec$fn)
    expect_length(rec$seen, nrep + 1)
    if (nrep == 0) expect_identical(res[[2]], double(0))
    for (m in rec$seen) {
      expect_identical(attributes(m), list(dim = c(3L, 3L)))
      expect_identical(diag(m), rep(1, 3))
      expect_identical(m, t(m))
      expect_true(all(abs(m) <= 1))
    }
  }
})

test_that("the eigenvalues are those of the matrix fn returns, as eigen() gives them", {
  rec <- recorder()
  res <- cpoly(ordinal(120, 5, k = 4), 2, 3, rec$fn)
  ev <- function(m) rev(eigen(m, symmetric = TRUE, only.values = TRUE)$values)
  expect_lt(max(abs(res[[1]] - ev(rec$seen[[1]]))), 1e-12)
  for (r in 1:3)
    expect_lt(max(abs(res[[2]][(r - 1) * 5 + 1:5] - ev(rec$seen[[r + 1]]))), 1e-12)

  # Only element 0 of fn's value is used, and only its first ncol * ncol values.
  twice <- cpoly(small, 2, 0, function(m) list(2 * m, "ignored", stop))
  plain <- cpoly(small, 2, 0)
  expect_lt(max(abs(twice[[1]] - 2 * plain[[1]])), 1e-12)
  longer <- cpoly(small, 2, 0, function(m) list(c(as.vector(m), NaN, 99)))
  expect_identical(longer[[1]], plain[[1]])
})

test_that("type 1 draws binary replicates, 2, 0 and NA draw every category", {
  # Column 1 has codes 0 (15 rows), 1 (1 row) and 2 (15 rows).  A binary
  # replicate draws 1 with probability 1/31, so it is all 0, and its
  # correlations exactly 0, with probability (30/31)^31 = 0.362.  A
  # polytomous replicate is constant with probability below 1e-9.  Column 2
  # is balanced, so it is never constant in practice.
  d <- cbind(c(rep(0L, 15), 1L, rep(2L, 15)), balanced(31, 3))
  nrep <- 300
  zeros <- function(type) {
    rec <- recorder()
    cpoly(d, type, nrep, rec$fn)
    sum(vapply(rec$seen[-1], function(m) m[1, 2] == 0, logical(1)))
  }
  p0 <- (30 / 31)^31
  expect_lt(abs(zeros(1) / nrep - p0), 6 * sqrt(p0 * (1 - p0) / nrep))
  expect_lt(abs(zeros(1L) / nrep - p0), 6 * sqrt(p0 * (1 - p0) / nrep))
  for (type in list(2, 0, NA, NA_integer_, 3L))
    expect_identical(zeros(type), 0L)
})

test_that("missing cells stay where they are in every replicate", {
  # Columns 1 and 2 are never observed in the same row: their pair table is
  # empty in the data and must stay empty in every replicate, so their
  # correlation is 0 every time.  Column 3 is complete.
  n <- 40
  a <- balanced(n, 4)
  b <- balanced(n, 5)
  a[1:20] <- NA
  b[21:40] <- NA
  d <- cbind(a, b, balanced(n, 6))
  for (type in c(1, 2)) {
    rec <- recorder()
    res <- cpoly(d, type, 50, rec$fn)
    expect_true(all(is.finite(unlist(res))))
    offdiag <- vapply(rec$seen, function(m) c(m[1, 2], m[1, 3], m[2, 3]), double(3))
    expect_identical(offdiag[1, ], rep(0, 51))
    expect_true(any(offdiag[2, -1] != 0))
    expect_true(any(offdiag[3, -1] != 0))
  }
})

test_that("binary replicates keep the observed margin of a column with missing cells", {
  # Column 1: rows 1 and 2 hold 1 and 0, the other 18 are missing: the share
  # of code 1 among observed cells is 0.5 (among all rows 0.05).  Its
  # correlation with a complete balanced column is non-zero exactly when both
  # replicate columns hold two different codes in rows 1 and 2, so some
  # correlation of column 1 is non-zero with probability
  # 0.5 * (1 - 0.5^5) = 0.484 (it would be 0.095 * 0.969 = 0.092 with the
  # share taken over all rows).  The polytomous draw must agree.
  n <- 20
  d <- cbind(c(1L, 0L, rep(NA, n - 2)), vapply(11:15, function(s) balanced(n, s), integer(n)))
  nrep <- 500
  p <- 0.5 * (1 - 0.5^5)
  for (type in c(1, 2)) {
    rec <- recorder()
    cpoly(d, type, nrep, rec$fn)
    nonzero <- sum(vapply(rec$seen[-1], function(m) any(m[1, -1] != 0), logical(1)))
    expect_lt(abs(nonzero / nrep - p), 6 * sqrt(p * (1 - p) / nrep))
  }
})

test_that("replicates carry no association between columns", {
  # 2000 rows, 40% ones, 40% zeros and 20% missing in each column, the two
  # columns strongly associated in the data.  The replicate tetrachoric
  # correlations centre on 0 (their standard error is about 0.05 each).
  set.seed(8)
  n <- 2000
  a <- sample(rep(c(0L, 1L, NA), c(800, 800, 400)))
  b <- a
  flip <- sample(which(!is.na(b)), 150)
  b[flip] <- 1L - b[flip]
  rec <- recorder()
  cpoly(cbind(a, b), 1, 40, rec$fn)
  r <- vapply(rec$seen, function(m) m[1, 2], double(1))
  expect_gt(r[1], 0.8)
  expect_lt(abs(mean(r[-1])), 6 * 0.05 / sqrt(40))
  expect_lt(max(abs(r[-1])), 0.35)
})

test_that("a column with one category, or none, correlates 0 and does not crash", {
  d <- cbind(balanced(50, 21), 0L, balanced(50, 22), NA_integer_)
  d[d[, 1] == 1, 3] <- 1L  # columns 1 and 3 associated
  for (type in c(1, 2)) {
    rec <- recorder()
    res <- cpoly(d, type, 20, rec$fn)
    expect_true(all(is.finite(unlist(res))))
    for (m in rec$seen) {
      expect_identical(m[2, -2], c(0, 0, 0))
      expect_identical(m[4, -4], c(0, 0, 0))
    }
    expect_gt(rec$seen[[1]][1, 3], 0.5)
  }
})

test_that("a single column gives one eigenvalue per pass, each 1", {
  d <- matrix(c(0L, 1L, 1L, NA, 0L, 1L), ncol = 1)
  for (type in c(1, 2)) {
    rec <- recorder()
    res <- cpoly(d, type, 7, rec$fn)
    expect_identical(res, list(1, rep(1, 7)))
    expect_identical(rec$seen[[1]], matrix(1, 1, 1))
  }
})

test_that("calls within the same second return identical results", {
  skip_on_cran()
  d <- ordinal(60, 4, k = 3, seed = 9)
  # The calls are seeded from time(), which may trail Sys.time() by a clock
  # tick: they start 0.05 s into a second and must end 0.05 s before its end.
  same_second <- function(call) {
    for (try in 1:10) {
      while (as.numeric(Sys.time()) %% 1 < 0.05 || as.numeric(Sys.time()) %% 1 > 0.5)
        Sys.sleep(0.01)
      t0 <- floor(as.numeric(Sys.time()))
      out <- call()
      if (as.numeric(Sys.time()) < t0 + 0.95) return(out)
    }
    stop("could not make the calls within one second")
  }
  both <- same_second(function() list(cpoly(d, 2, 6), cpoly(d, 2, 6)))
  expect_identical(both[[1]], both[[2]])

  # GSL_RNG_SEED has no effect on the draws.
  old <- Sys.getenv("GSL_RNG_SEED", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("GSL_RNG_SEED") else Sys.setenv(GSL_RNG_SEED = old))
  seeded <- same_second(function() {
    Sys.setenv(GSL_RNG_SEED = "1")
    a <- cpoly(d, 2, 6)
    Sys.setenv(GSL_RNG_SEED = "2")
    list(a, cpoly(d, 2, 6))
  })
  expect_identical(seeded[[1]], seeded[[2]])

  # A later second gives a new seed and new replicates.
  first <- cpoly(d, 2, 6)
  # (the system's seconds, time(), may trail Sys.time() by a clock tick)
  second <- floor(unclass(Sys.time()))
  while (floor(unclass(Sys.time()) - 0.05) <= second) Sys.sleep(0.01)
  later <- cpoly(d, 2, 6)
  expect_identical(first[[1]], later[[1]])
  expect_false(identical(first[[2]], later[[2]]))
})

test_that("GSL_RNG_TYPE chooses the generator; an unknown name is an R error", {
  skip_on_cran()
  old <- Sys.getenv("GSL_RNG_TYPE", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("GSL_RNG_TYPE") else Sys.setenv(GSL_RNG_TYPE = old))
  d <- ordinal(60, 3, seed = 10)

  Sys.setenv(GSL_RNG_TYPE = "no-such-generator")
  for (i in 1:2) expect_error(cpoly(d, 2, 3), "GSL.*unknown generator")
  Sys.unsetenv("GSL_RNG_TYPE")
  still_alive()

  for (try in 1:10) {
    t0 <- floor(as.numeric(Sys.time()))
    Sys.setenv(GSL_RNG_TYPE = "ranlxd1")
    other <- cpoly(d, 2, 5)
    Sys.setenv(GSL_RNG_TYPE = "mt19937")
    mt <- cpoly(d, 2, 5)
    if (floor(as.numeric(Sys.time())) == t0) break
  }
  expect_length(other[[2]], 15)
  expect_true(all(is.finite(other[[2]])))
  expect_identical(other[[1]], mt[[1]])
  expect_false(identical(other[[2]], mt[[2]]))
})

test_that("data is left unchanged, also when it is already an integer matrix", {
  int <- ordinal(50, 3)
  int[c(3, 60, 111)] <- NA
  dimnames(int) <- list(NULL, c("a", "b", "c"))
  dbl <- int + 0
  lgl <- int == 1L
  for (d in list(int, dbl, lgl)) {
    before <- unserialize(serialize(d, NULL))
    for (type in c(1, 2)) cpoly(d, type, 3)
    expect_identical(d, before)
  }
  expect_type(int, "integer")
})

test_that("every bad argument is an R error that names it, and R carries on", {
  # A dim attribute that claims more cells than the vector holds; R's own
  # dim<- refuses it, so it is made by editing the serialized object.
  fake_dim <- function(x, dims) {
    s <- rawToChar(serialize(x, NULL, ascii = TRUE))
    old <- paste0("\ndim\n13\n2\n", paste(dim(x), collapse = "\n"), "\n254\n")
    new <- paste0("\ndim\n13\n2\n", paste(dims, collapse = "\n"), "\n254\n")
    stopifnot(grepl(old, s, fixed = TRUE))
    unserialize(charToRaw(sub(old, new, s, fixed = TRUE)))
  }
  huge <- fake_dim(matrix(c(0L, 1L, 1L, 0L), 2), c(100000L, 100000L))
  expect_identical(dim(huge), c(100000L, 100000L))
  expect_length(huge, 4)

  ok <- small
  id <- function(m) list(m)
  cases <- list(
    list("no dim", list(c(0L, 1L, 1L)), "data must be a matrix"),
    list("dim of length 3", list(array(0:1, c(2, 2, 2))), "data must be a matrix"),
    list("character data", list(matrix(c("0", "1", "1", "0"), 2)), "data must be an integer"),
    list("list data", list(matrix(list(0, 1, 1, 0), 2)), "data must be an integer"),
    list("no rows", list(matrix(integer(0), 0, 3)), "at least one row and one column"),
    list("no columns", list(matrix(integer(0), 3, 0)), "at least one row and one column"),
    list("dim beyond the data", list(huge), "dim attribute that does not match its length"),
    list("dim short of the data", list(fake_dim(matrix(0:5 %% 2L, 3), c(2L, 2L))),
         "dim attribute that does not match its length"),
    list("ncol * ncol reaches 2^31", list(matrix(0L, 1, 46341)), "data is too large"),
    list("type not a number", list(ok, "1"), "type must be a number"),
    list("type NULL", list(ok, NULL), "type must be a number"),
    list("nrep NA", list(ok, 2, NA), "nrep must be a non-negative"),
    list("nrep negative", list(ok, 2, -1), "nrep must be a non-negative"),
    list("nrep not a number", list(ok, 2, "3"), "nrep must be a number"),
    list("nrep empty", list(ok, 2, integer(0)), "nrep must be a number"),
    list("nrep * ncol reaches 2^31", list(ok, 2, .Machine$integer.max), "nrep is too large"),
    list("fn not a function", list(ok, 2, 1, 1), "fn must be a function"),
    list("env not an environment", list(ok, 2, 1, id, list()), "env must be an environment"),
    list("fn returns a matrix", list(ok, 2, 1, function(m) m),
         "fn must return a list.*type 'double'"),
    list("fn returns NULL", list(ok, 2, 1, function(m) NULL), "fn must return a list.*'NULL'"),
    list("fn returns list()", list(ok, 2, 1, function(m) list()),
         "fn must return a list.*length 0"),
    list("fn returns list(\"a\")", list(ok, 2, 1, function(m) list("a")),
         "double vector of at least 9 values.*'character'"),
    list("fn returns integers", list(ok, 2, 1, function(m) list(1:9)),
         "double vector of at least 9 values.*'integer'"),
    list("fn returns too few values", list(ok, 2, 1, function(m) list(as.vector(m)[1:8])),
         "double vector of at least 9 values.*length 8"),
    list("fn returns a NaN", list(ok, 2, 1, function(m) { m[2, 3] <- NaN; list(m) }),
         "non-finite"),
    list("fn returns an NA", list(ok, 2, 1, function(m) { m[1, 1] <- NA; list(m) }),
         "non-finite"),
    list("fn returns an Inf", list(ok, 2, 1, function(m) { m[3, 3] <- Inf; list(m) }),
         "non-finite"),
    list("fn returns values too large to decompose", list(ok, 2, 1, function(m) list(m * 1e308)),
         "eigenvalues of the matrix fn returns are not finite"),
    list("fn raises an error", list(ok, 2, 1, function(m) stop("fn gave up")), "fn gave up")
  )
  for (case in cases) {
    args <- case[[2]]
    full <- list(ok, 2, 1, id, environment())
    full[seq_along(args)] <- args
    expect_error(suppressWarnings(do.call(cpoly, full)), case[[3]], info = case[[1]])
    still_alive()
  }
  # A number too large for an int becomes NA on coercion.
  expect_error(suppressWarnings(cpoly(ok, 2, 1e10)), "nrep must be a non-negative")
  still_alive()
})

test_that("an fn that fails in a replicate ends the call cleanly, every time", {
  failing_on <- function(which, how) {
    calls <- 0
    function(m) {
      calls <<- calls + 1
      if (calls == which) how(m) else list(m)
    }
  }
  for (i in 1:50) {
    expect_error(cpoly(small, 2, 5, failing_on(3, function(m) stop("third call fails"))),
                 "third call fails")
    expect_error(cpoly(small, 1, 5, failing_on(3, function(m) "not a list")),
                 "fn must return a list")
  }
  still_alive()
  # The failed calls left the protection stack balanced and R's memory sound.
  gc()
  still_alive()
})

test_that("fn is handed one matrix, refilled for every pass: keep a copy, not the argument", {
  kept <- list()
  copies <- list()
  cpoly(small, 2, 3, function(m) {
    kept[[length(kept) + 1]] <<- m
    copies[[length(copies) + 1]] <<- m + 0
    list(m)
  })
  expect_length(kept, 4)
  # every kept reference is the same object, holding the last pass's matrix
  for (k in kept) expect_identical(k, copies[[4]])
  # while the copies hold each pass's own matrix
  expect_false(identical(copies[[1]], copies[[4]]))
})

test_that("replicates draw a column whose codes skip a value from its observed proportions", {
  skip_on_cran()
  # Column 1 is coded {0, 2}: the observed pass takes its codes by rank, and
  # so must the replicates.  Taken literally its code 2 is no category, the
  # column is simulated as constant, and every replicate correlation is 0.
  base <- ordinal(300, 3, k = 2, rho = 0.6, seed = 21)
  skipping <- base
  skipping[, 1] <- 2L * base[, 1]
  skipping[c(5, 17), 2] <- NA
  base[c(5, 17), 2] <- NA
  for (type in c(1, 2)) {
    rec <- recorder()
    cpoly(skipping, type, 20, rec$fn)
    replicate_cor <- vapply(rec$seen[-1], function(m) m[1, 2], 0)
    expect_false(all(replicate_cor == 0), label = sprintf("type %d: replicates of the {0, 2} column", type))
    expect_lt(max(abs(replicate_cor)), 0.5)
    # Codes {0, 2} and {0, 1} are the same data: identical results, draw for
    # draw, within one second (one seed).
    for (try in 1:10) {
      t0 <- floor(as.numeric(Sys.time()))
      a <- cpoly(skipping, type, 6)
      b <- cpoly(base, type, 6)
      if (floor(as.numeric(Sys.time())) == t0) break
    }
    expect_identical(a, b)
  }
})

test_that("an fn whose element 0 cannot be materialised is an R error that leaves nothing behind", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  # as.double(seq_len(5e8)) is a compact ALTREP sequence: REAL() on it
  # needs 4 GB, more than the child's 3 GB limit allows, and more than a
  # 32-bit process can have, though its length is one such a process may
  # ask for.  It fails in a replicate, after the 200000 x 4 replicate store
  # (6.4 MB) is taken.
  res <- run_child(c(
    "suppressMessages(library(varnik))",
    "x <- matrix(as.integer(c(0:3, 3:1, 0, 1, 2) %% 4), 40, 4)",
    "failing_fn <- function() { calls <- 0L; function(m) { calls <<- calls + 1L",
    "  if (calls == 2L) list(as.double(seq_len(5e8))) else list(m) } }",
    "rss <- function() ps::ps_memory_info()[['rss']] / 1024^2",
    "once <- function() tryCatch(.Call(varnik:::Cpolychoric, x, 2L, 200000L, failing_fn(),",
    "  environment()), error = function(e) conditionMessage(e))",
    "first <- once(); cat('message:', first, '\\n')",
    "gc(); before <- rss()",
    "for (i in 1:30) stopifnot(is.character(once()))",
    "gc(); cat('growth:', rss() - before, '\\n')",
    "ok <- .Call(varnik:::Cpolychoric, x, 2L, 2L, function(m) list(m), environment())",
    "cat('later call:', length(ok[[2]]), '\\n')"), limit_kb = 3e6)
  out <- strsplit(res$output, "\n")[[1]]
  expect_true(any(grepl("^message: .*cannot allocate", out)), label = paste(out, collapse = "\n"))
  growth <- as.numeric(sub("^growth: ", "", grep("^growth: ", out, value = TRUE)))
  expect_length(growth, 1)
  # Lost stores would add up to about 190 MB over thirty calls.
  expect_lt(growth, 40)
  expect_true(any(out == "later call: 8 "))
})

test_that("a pass over a very wide matrix stops soon after an interrupt", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  # 3 rows x 2000 columns: about two million pairs in the observed pass
  # alone; the interrupt comes a second into it.
  res <- run_child(c(
    "suppressMessages(library(varnik))",
    "set.seed(1); x <- matrix(sample(0:1, 6000, TRUE), 3, 2000)",
    "file.create(file.path(dir, 'passing'))",
    "r <- tryCatch(.Call(varnik:::Cpolychoric, x, 1L, 0L, function(m) list(m), environment()),",
    "  interrupt = function(e) 'interrupted')",
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')"),
    interrupts = "passing", delay = 1, timeout = 20)
  expect_true(res$finished, label = res$output)
  expect_lt(res$answered, 5)
  expect_true(grepl("interrupted", res$output), label = res$output)
})
