# Fuzz test of the R boundary: generated malformed and extreme inputs to
# .Call(Cpolychoric, ...) and, when the installed package has them, to
# polychoric() and parallel_analysis().  Every input must end in a valid
# result or a clear R error: never a dead R, a hang or a garbled value.
#
#   Rscript tools/fuzz-r.R [SECONDS] [WORKERS]     the run (default 90 s)
#   Rscript tools/fuzz-r.R --replay BATCH CASE     one input again, printed
#
# Batches of inputs run in child R processes (Rscript, under timeout), a few
# at a time; a child that dies by a signal, times out, or ends without its
# closing line is a crash.  Each input is made from its own seed (batch and
# case number), so a crash is reproduced by --replay with the two numbers the
# report prints.  The package must be installed in a library on R_LIBS.

batch_size <- 150L
child_timeout <- 120  # seconds for one batch; a slower batch is a hang

# ---------------------------------------------------------------- inputs

pick <- function(...) {
  x <- list(...)
  x[[sample.int(length(x), 1L)]]
}

# A data argument: mostly integer code matrices, some of them odd, and every
# kind of malformed object.
gen_data <- function() {
  n <- pick(1L, 2L, 3L, 5L, 10L, 30L, sample.int(60L, 1L))
  p <- pick(1L, 2L, 3L, 4L, 6L, sample.int(12L, 1L))
  k <- pick(2L, 2L, 3L, 5L, 8L)
  codes <- matrix(sample.int(k, n * p, replace = TRUE) - 1L, n, p)
  kind <- sample.int(30L, 1L)
  switch(as.character(kind),
    "1" = matrix(NA_integer_, n, p),
    "2" = { codes[sample(length(codes), ceiling(length(codes) / 3))] <- NA_integer_; codes },
    "3" = { codes[, 1] <- 0L; codes },                              # a constant column
    "4" = codes * 3L,                                               # codes skipping values
    "5" = codes - 5L,                                               # negative codes
    "6" = { codes[1] <- .Machine$integer.max; codes[n * p] <- -.Machine$integer.max; codes },
    "7" = matrix(sample(c(-2e9, -1L, 0L, 1L, 7L, 2e9), n * p, TRUE), n, p) + 0L,
    "8" = matrix(as.double(codes) + pick(0, 0.5, -0.5, 1e-300), n, p),
    "9" = { d <- matrix(as.double(codes), n, p); d[sample(length(d), min(2L, length(d)))] <- pick(NaN, Inf, -Inf, 1e300, -1e300); d },
    "10" = matrix(runif(n * p, -1e12, 1e12), n, p),
    "11" = matrix(codes == 1L, n, p),
    "12" = matrix(as.character(codes), n, p),
    "13" = matrix(as.list(codes), n, p),
    "14" = NULL,
    "15" = as.vector(codes),
    "16" = structure(as.vector(codes), dim = c(n, p, 1L)),
    "17" = matrix(integer(0), 0L, p),
    "18" = matrix(integer(0), n, 0L),
    "19" = codes[1, , drop = FALSE],
    "20" = codes[, 1, drop = FALSE],
    "21" = matrix(complex(real = codes), n, p),
    "22" = matrix(as.raw(codes), n, p),
    "23" = as.data.frame(codes),
    "24" = factor(codes),
    "25" = structure(codes, class = "weird"),
    "26" = list(codes),
    "27" = matrix(sample(c(0L, 1L, NA_integer_), 1L * pick(1L, 50L) * p, TRUE), ncol = p),
    "28" = { x <- codes; x[, p] <- x[, 1]; x },                     # identical columns
    "29" = { x <- codes; x[seq_len(max(1L, n %/% 3)), 1] <- k; x[seq_len(max(1L, n %/% 3)), p] <- NA_integer_; x },
    "30" = matrix(sample.int(2L, 3L * pick(40L, 200L), TRUE) - 1L, ncol = 3L))
}

gen_type <- function() pick(1L, 2L, 2L, 1, 0L, NA_integer_, NA_real_, -1L, 3L, 1e10, NaN, Inf,
                            TRUE, "1", NULL, list(1), c(1L, 2L), integer(0))
gen_nrep <- function() pick(0L, 1L, 2L, 3L, 0, 2.7, TRUE, NA_integer_, NA_real_, -1L, -0.5, NaN,
                            Inf, -Inf, 2^31, 1e300, "2", NULL, list(2), c(2L, 5L), integer(0),
                            sample.int(4L, 1L))

# The fn argument and whether it is well behaved.
gen_fn <- function() {
  fns <- list(
    good = function(m) list(m),
    good_extra = function(m) list(m, "more", NULL),
    good_copy = function(m) { m[1, 1] <- 1; list(m + 0) },
    good_longer = function(m) list(c(m, 1, 2, 3)),
    modifies = function(m) { m[] <- 0; diag(m) <- 1; list(m) },
    gc = function(m) { gc(); list(m) },
    stop = function(m) stop("planted failure"),
    third = local({ i <- 0L; function(m) { i <<- i + 1L; if (i == 3L) stop("third call"); list(m) } }),
    warn = function(m) { warning("planted warning"); list(m) },
    null = function(m) NULL,
    number = function(m) 1,
    string = function(m) "a",
    matrix = function(m) m,
    empty_list = function(m) list(),
    list_null = function(m) list(NULL),
    list_chr = function(m) list("a"),
    integer = function(m) list(matrix(1L, nrow(m), ncol(m))),
    short = function(m) list(m[-1]),
    one = function(m) list(1),
    na = function(m) list(m * NA),
    nan = function(m) list(m * NaN),
    inf = function(m) list(m * Inf),
    huge = function(m) list(m * 1e308),
    asym = function(m) { m[1, ncol(m)] <- 5; list(m) },
    env = function(m) list(new.env()),
    pairlist = function(m) pairlist(m),
    s4 = function(m) list(methods::new("dgeMatrixLike")),
    no_arg = function() list(1),
    two_args = function(m, n) list(m),
    dots = function(...) list(..1),
    builtin = list,
    builtin_bad = sum,
    reentrant = function(m) {
      .Call(varnik:::Cpolychoric, matrix(c(0L, 1L, 1L, 0L), 2, 2), 2L, 0L,
            function(x) list(x), globalenv())
      list(m)
    },
    gsl_midway = function(m) { Sys.setenv(GSL_RNG_TYPE = "nonsense"); list(m) },
    interrupt = function(m) { suspendInterrupts(tools::pskill(Sys.getpid(), tools::SIGINT)); list(m) },
    not_fn = "list",
    not_fn_null = NULL,
    not_fn_list = list(function(m) list(m)))
  name <- if (runif(1) < 0.4) "good" else names(fns)[sample.int(length(fns), 1L)]
  list(name = name, fn = fns[[name]])
}

gen_env <- function() pick(globalenv(), globalenv(), emptyenv(), baseenv(), new.env(),
                           { e <- new.env(); lockEnvironment(e, TRUE); e },
                           asNamespace("varnik"), NULL, list(), "globalenv", 1L)

# One input: the routine and its arguments, made from the case's own seed.
gen_case <- function(batch, index, have) {
  set.seed(batch * 100000L + index)
  routine <- sample(c("Cpolychoric", "Cpolychoric", "Cpolychoric",
                      if (have["polychoric"]) "polychoric",
                      if (have["parallel_analysis"]) "parallel_analysis"), 1L)
  f <- gen_fn()
  gsl <- if (runif(1) < 0.03) pick("nonsense", "", "mt19937", "taus2", "ranlux") else NA
  args <- switch(routine,
    # Each argument is malformed in about a third of the inputs, so that many
    # inputs reach the estimation and the replicates with one odd argument.
    Cpolychoric = list(data = gen_data(),
                       type = if (runif(1) < 0.3) gen_type() else pick(1L, 2L),
                       nrep = if (runif(1) < 0.3) gen_nrep() else sample(0:3, 1L),
                       fn = f$fn,
                       env = if (runif(1) < 0.3) gen_env() else globalenv()),
    polychoric = c(list(x = gen_data()),
                   if (runif(1) < 0.2) list(max_categories = pick(1, 2, 0, -1, NA, 1e9, "a", NULL, 2.5))),
    parallel_analysis = c(list(x = gen_data(),
                               nrep = if (runif(1) < 0.3) gen_nrep() else sample(1:3, 1L),
                               progress = if (runif(1) < 0.1) pick(TRUE, NA, "a") else FALSE),
                          if (runif(1) < 0.3) list(method = pick("pc", "fa", "xx", NA, 1)),
                          if (runif(1) < 0.3) list(quantile = pick(0.5, 1, 0, -1, NA, 2, "a")),
                          if (runif(1) < 0.3) list(fn = f$fn),
                          if (runif(1) < 0.03) list(cores = pick(2, 0, NA, "a")),
                          if (runif(1) < 0.1) list(max_categories = pick(1, 3, NA, 1e9))))
  list(routine = routine, args = args, fn_name = f$name, gsl = gsl)
}

# ---------------------------------------------------------------- checks

# NULL when the value is a valid result of the routine, else what is wrong.
check_value <- function(case, value, data_before) {
  a <- case$args
  if (case$routine == "Cpolychoric") {
    if (!identical(a$data, data_before)) return("data was changed by the call")
    p <- ncol(a$data)
    nrep <- suppressWarnings(as.integer(a$nrep[[1]]))
    if (!is.list(value) || length(value) != 2L || !is.null(attributes(value)))
      return("the result is not an unnamed list of two")
    if (!is.double(value[[1]]) || !is.double(value[[2]]))
      return("the result's elements are not double vectors")
    if (length(value[[1]]) != p || length(value[[2]]) != nrep * p)
      return(sprintf("the result has %d and %d values for p = %d, nrep = %d",
                     length(value[[1]]), length(value[[2]]), p, nrep))
    blocks <- c(list(value[[1]]), split(value[[2]], rep(seq_len(nrep), each = p)))
    # Every eigenvalue is a number: a matrix too large to decompose is an error.
    for (b in blocks) {
      if (anyNA(b)) return("an eigenvalue is NA or NaN")
      if (is.unsorted(b)) return("eigenvalues are not in ascending order")
    }
    return(NULL)
  }
  if (case$routine == "polychoric") {
    if (!is.matrix(value) || !is.double(value) || nrow(value) != ncol(value))
      return("polychoric() did not return a square double matrix")
    # NA marks a pair with no correlation: one item constant where both are observed.
    if (!identical(is.na(value), t(is.na(value))) || anyNA(diag(value)) ||
        any(abs(value) > 1, na.rm = TRUE) || !isSymmetric(unname(value)) ||
        any(diag(value) != 1))
      return("polychoric() returned a matrix that is not a correlation matrix")
    x <- case$args[[1]]
    column <- function(j) if (is.data.frame(x)) x[[j]] else x[, j]
    for (k in which(is.na(value) & upper.tri(value))) {
      i <- row(value)[k]
      j <- col(value)[k]
      both <- !is.na(column(i)) & !is.na(column(j))
      if (length(unique(column(i)[both])) > 1 && length(unique(column(j)[both])) > 1)
        return("polychoric() returned NA for a pair whose correlation can be estimated")
    }
    return(NULL)
  }
  if (!inherits(value, "varnik_pa")) return("parallel_analysis() did not return a varnik_pa")
  NULL
}

# An error message that tells the user nothing.
unclear <- function(msg) {
  !nzchar(trimws(msg)) || grepl("unexpected failure", msg, fixed = TRUE)
}

run_case <- function(case) {
  if (!is.na(case$gsl)) Sys.setenv(GSL_RNG_TYPE = case$gsl) else Sys.unsetenv("GSL_RNG_TYPE")
  on.exit(Sys.unsetenv("GSL_RNG_TYPE"))
  data_before <- case$args[[1]]
  call <- switch(case$routine,
    Cpolychoric = function() .Call(varnik:::Cpolychoric, case$args$data, case$args$type,
                                   case$args$nrep, case$args$fn, case$args$env),
    function() do.call(getExportedValue("varnik", case$routine), case$args))
  # An interrupt sent by fn may still be pending when the call ends, with a
  # value or an error: it is taken by Sys.sleep inside the outer handler.
  outcome <- tryCatch({
    o <- tryCatch(
      withCallingHandlers(list(kind = "value", value = call()),
                          warning = function(w) invokeRestart("muffleWarning")),
      error = function(e) list(kind = "error", message = conditionMessage(e)))
    Sys.sleep(0)
    o
  }, interrupt = function(e) list(kind = "interrupt"))
  if (outcome$kind == "value") {
    problem <- check_value(case, outcome$value, data_before)
    if (!is.null(problem)) return(list(kind = "invalid", message = problem))
  } else if (outcome$kind == "error" && unclear(outcome$message)) {
    return(list(kind = "unclear", message = outcome$message))
  }
  list(kind = outcome$kind, message = outcome$message)
}

have_functions <- function() {
  ns <- asNamespace("varnik")
  c(polychoric = exists("polychoric", ns, inherits = FALSE),
    parallel_analysis = exists("parallel_analysis", ns, inherits = FALSE))
}

describe_case <- function(case) {
  cat("routine:", case$routine, " fn:", case$fn_name, " GSL_RNG_TYPE:", case$gsl, "\n")
  str(case$args, give.attr = TRUE, vec.len = 8)
}

# ---------------------------------------------------------------- child

child <- function(batch, progress) {
  suppressPackageStartupMessages(library(varnik))
  have <- have_functions()
  kinds <- c(value = 0L, error = 0L, interrupt = 0L, invalid = 0L, unclear = 0L)
  messages <- list()
  for (i in seq_len(batch_size)) {
    cat(i, "\n", file = progress)  # the case running now, should R die on it
    case <- gen_case(batch, i, have)
    out <- run_case(case)
    kinds[[out$kind]] <- kinds[[out$kind]] + 1L
    if (out$kind == "error") {
      key <- substr(gsub("[0-9]+", "N", gsub("\\s+", " ", out$message)), 1L, 90L)
      messages[[key]] <- (if (is.null(messages[[key]])) 0L else messages[[key]]) + 1L
    }
    if (out$kind %in% c("invalid", "unclear")) {
      cat(sprintf("FINDING batch %d case %d (%s, fn %s): %s\n", batch, i, case$routine,
                  case$fn_name, out$message))
    }
  }
  for (key in names(messages)) cat("MESSAGE", messages[[key]], key, "\n")
  cat("BATCH-DONE", paste(names(kinds), kinds, sep = "=", collapse = " "), "\n")
}

# ---------------------------------------------------------------- parent

parent <- function(seconds, workers) {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  dir <- tempfile("fuzz-r-")
  dir.create(dir)
  run_batch <- function(batch) {
    progress <- file.path(dir, sprintf("%d.progress", batch))
    out <- file.path(dir, sprintf("%d.out", batch))
    status <- system2("timeout", c("-s", "KILL", child_timeout, file.path(R.home("bin"), "Rscript"),
                                   "--vanilla", shQuote(script), "--child", batch, shQuote(progress)),
                      stdout = out, stderr = out)
    lines <- readLines(out, warn = FALSE)
    done <- grep("^BATCH-DONE", lines, value = TRUE)
    last <- if (file.exists(progress)) as.integer(readLines(progress, warn = FALSE)) else NA
    list(batch = batch, status = status, done = length(done) == 1L,
         counts = if (length(done)) done else "", findings = grep("^FINDING", lines, value = TRUE),
         messages = grep("^MESSAGE", lines, value = TRUE),
         last = last, tail = tail(lines, 25))
  }
  started <- Sys.time()
  results <- list()
  batch <- 0L
  while (as.numeric(Sys.time() - started, units = "secs") < seconds) {
    batches <- batch + seq_len(workers)
    batch <- batch + workers
    results <- c(results, parallel::mclapply(batches, run_batch, mc.cores = workers,
                                             mc.preschedule = FALSE))
  }
  elapsed <- as.numeric(Sys.time() - started, units = "secs")
  unlink(dir, recursive = TRUE)

  crashed <- Filter(function(r) !r$done || r$status != 0L, results)
  parse <- function(r) {
    x <- strsplit(sub("^BATCH-DONE ", "", trimws(r$counts)), " ")[[1]]
    setNames(as.integer(sub(".*=", "", x)), sub("=.*", "", x))
  }
  totals <- Reduce(`+`, lapply(Filter(function(r) r$done, results), parse),
                   c(value = 0L, error = 0L, interrupt = 0L, invalid = 0L, unclear = 0L))
  findings <- unlist(lapply(results, `[[`, "findings"))
  tried <- sum(totals) + sum(vapply(crashed, function(r) if (is.na(r$last)) 0L else r$last, 0L))

  for (r in crashed) {
    how <- if (r$status == 137L) "killed (timeout or signal 9)" else
           if (r$status > 128L) sprintf("died by signal %d", r$status - 128L) else
           sprintf("exit status %d without finishing", r$status)
    cat(sprintf("\nCRASH batch %d case %s: %s\n  replay: Rscript tools/fuzz-r.R --replay %d %s\n",
                r$batch, r$last, how, r$batch, r$last))
    cat(paste0("  | ", r$tail), sep = "\n")
  }
  if (length(findings)) cat("\n", paste(findings, collapse = "\n"), "\n", sep = "")
  m <- unlist(lapply(results, `[[`, "messages"))
  if (length(m)) {
    count <- as.integer(sub("^MESSAGE ([0-9]+) .*", "\\1", m))
    key <- sub("^MESSAGE [0-9]+ ", "", m)
    top <- sort(tapply(count, key, sum), decreasing = TRUE)
    cat(sprintf("\nfuzz-r: %d distinct R error messages; the most frequent:\n", length(top)))
    cat(sprintf("  %6d  %s\n", head(top, 15), names(head(top, 15))), sep = "")
  }
  cat(sprintf(paste0("\nfuzz-r: %d inputs tried in %.0f s (%d batches, %d workers): %d valid results, ",
                     "%d R errors, %d interrupts; %d crashes, %d invalid results, %d unclear errors\n"),
              tried, elapsed, length(results), workers, totals[["value"]], totals[["error"]],
              totals[["interrupt"]], length(crashed), totals[["invalid"]], totals[["unclear"]]))
  if (length(crashed) || totals[["invalid"]] || totals[["unclear"]]) quit(status = 1L, save = "no")
}

# ---------------------------------------------------------------- main

args <- commandArgs(TRUE)
if (length(args) >= 1L && args[1] == "--child") {
  child(as.integer(args[2]), args[3])
} else if (length(args) >= 1L && args[1] == "--replay") {
  suppressPackageStartupMessages(library(varnik))
  case <- gen_case(as.integer(args[2]), as.integer(args[3]), have_functions())
  describe_case(case)
  print(run_case(case))
} else {
  seconds <- if (length(args) >= 1L) as.numeric(args[1]) else 90
  workers <- if (length(args) >= 2L) as.integer(args[2]) else
    max(1L, min(8L, parallel::detectCores() - 1L))
  parent(seconds, workers)
}
