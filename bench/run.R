# Times varnik against the R peers on fixed data sets, one core each.
#
#   Rscript bench/run.R               the whole benchmark (run by `make bench`)
#   ... --goals                        the goals' rows alone; --round-four: the last section
#   ... --pool                         the pool of a whole analysis against the machine's
#                                     ceiling alone, on 4, 8 and 14 threads
#                                     (VARNIK_BENCH_POOL_THREADS=14 for one count,
#                                     VARNIK_BENCH_POOL_ROUNDS the rounds, 3 by default)
#                                     (VARNIK_BENCH_POOL_THREADS=14 for one count;
#                                     VARNIK_BENCH_POOL_ROUNDS, 2 by default, the rounds
#                                     whose medians it shows)
#   VARNIK_BENCH_SKIP_SLOW=1 ...      without psych::fa.parallel (over a minute) and
#                                     the native generator's "before" columns
#
# Everything runs in this one R process, except the peak-memory measurement,
# which starts a fresh Rscript per case (mode --memory) so that one case's
# high-water mark is not another's.  Times are elapsed seconds, the median of
# several runs (fewer runs for slow peers; calls faster than 50 ms are timed
# in batches).  Ratios are peer / varnik: above 1 means varnik is faster.
# Nothing here asserts a time.

options(mc.cores = 1, warn = -1)
suppressPackageStartupMessages(library(varnik))

# ---- the varnik functions: the package's own, or a stand-in on .Call -----

# Integer codes 0..k-1 of every column, NA kept, column names kept.
as_codes <- function(x) {
  x <- as.data.frame(x)
  codes <- vapply(x, function(v) match(v, sort(unique(v[!is.na(v)]))) - 1L,
                  integer(nrow(x)))
  dim(codes) <- dim(x)
  colnames(codes) <- names(x)
  codes
}

# codes: an integer matrix of codes 0..k-1 (every code present), NA missing.
# Type 1 (binary draws) when no column has more than two categories.
cpolychoric <- function(codes, nrep, fn) {
  type <- if (max(codes, na.rm = TRUE) <= 1L) 1L else 2L
  .Call("Cpolychoric", codes, type, as.integer(nrep), fn, environment(),
        PACKAGE = "varnik")
}

# The entry point's observed pass alone (no replicates), on codes 0..k-1.
native_pass <- function(codes, fn) {
  .Call("Cpolychoric", codes, 2L, 0L, fn, environment(), PACKAGE = "varnik")
}

standin_polychoric <- function(x) {
  kept <- NULL
  cpolychoric(x, 0L, function(m) {
    kept <<- m + 0  # the native code refills its argument
    list(m)
  })
  kept
}

# Replicates split over `cores` forked workers; each worker's call repeats
# the observed pass, which the package's own function need not do.
standin_parallel_analysis <- function(x, nrep, cores = 1L, progress = FALSE) {
  one <- function(k) cpolychoric(x, k, function(m) list(m))
  if (cores <= 1L) return(one(nrep))
  chunks <- tabulate(rep_len(seq_len(cores), nrep), cores)
  parts <- parallel::mclapply(chunks, one, mc.cores = cores)
  list(parts[[1]][[1]], unlist(lapply(parts, `[[`, 2)))
}

real_api <- exists("parallel_analysis", asNamespace("varnik"))
# Whether parallel_analysis() has the choice of generator (R's by default).
has_generator <- real_api && "generator" %in% names(formals(varnik::parallel_analysis))
if (real_api) {
  vk_polychoric <- function(x) varnik::polychoric(x)
  vk_parallel <- function(x, nrep, cores = 1L, generator = NULL) {
    args <- list(x, nrep = nrep, cores = cores, progress = FALSE)
    if (has_generator && !is.null(generator)) args$generator <- generator
    do.call(varnik::parallel_analysis, args)
  }
} else {
  vk_polychoric <- standin_polychoric
  vk_parallel <- function(x, nrep, cores = 1L, generator = NULL)
    standin_parallel_analysis(x, nrep = nrep, cores = cores)
}

# ---- data sets -------------------------------------------------------------

# n x p ordinal items cut from a two-factor normal model at fixed thresholds.
# recode = FALSE keeps the codes as cut (every category occurs at large n).
simulate_items <- function(n, p, categories, seed, missing = 0, recode = TRUE) {
  set.seed(seed)
  loadings <- cbind(rep_len(c(0.7, 0.5, 0.6), p), rep_len(c(0, 0.4, -0.3), p))
  f <- matrix(rnorm(n * 2), n, 2)
  z <- f %*% t(loadings) + matrix(rnorm(n * p), n, p) * sqrt(1 - rowSums(loadings^2))
  x <- matrix(0L, n, p)
  for (j in seq_len(p)) {
    cuts <- if (categories == 2) qnorm(runif(1, 0.3, 0.7))
            else qnorm(seq_len(categories - 1) / categories) + runif(1, -0.3, 0.3)
    x[, j] <- findInterval(z[, j], cuts)
  }
  if (missing > 0) x[sample.int(n * p, round(missing * n * p))] <- NA_integer_
  colnames(x) <- sprintf("V%d", seq_len(p))
  if (recode) as_codes(x) else x
}

# ---- timing ----------------------------------------------------------------

elapsed <- function(f, before = NULL) {
  if (!is.null(before)) before()
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}

# The median of up to `runs` timings of f(), within about `budget` seconds.
# Calls under 0.2 s are timed in batches of at least 0.2 s.
measure <- function(f, runs = 5L, budget = 20, before = NULL) {
  first <- elapsed(f, before)
  if (first < 0.2 && is.null(before)) {
    batch <- ceiling(0.2 / max(first, 1e-4))
    times <- replicate(runs, elapsed(function() for (i in seq_len(batch)) f()) / batch)
    return(median(times))
  }
  more <- min(runs, floor(budget / max(first, 1e-3))) - 1L
  median(c(first, if (more > 0) replicate(more, elapsed(f, before))))
}

# The native generator is seeded from whole seconds: each timed parallel
# analysis that uses it starts in a second of its own, so no two draw the
# same replicates; the wait is taken before the clock starts.  R's
# generator needs no wait.
next_second <- function(generator = if (has_generator) "R" else "native") {
  if (!real_api || generator == "R") return(invisible())
  now <- as.numeric(Sys.time())
  Sys.sleep(floor(now) + 1.01 - now)
}

# The virtual processors of a shared machine need not run at one speed:
# the single-core comparisons run pinned to one processor, so that varnik
# and each peer are timed on the same one; the worker runs get them all.
all_cpus <- sprintf("0-%d", parallel::detectCores() - 1L)
pin <- function(cpus) {
  if (nzchar(Sys.which("taskset")))
    invisible(system2("taskset", c("-pc", cpus, Sys.getpid()), stdout = FALSE, stderr = FALSE))
}
bench_cpu <- Sys.getenv("VARNIK_BENCH_CPU", as.character(parallel::detectCores() - 1L))

say <- function(...) message(sprintf(...))

# The median time of each function, over `rounds` rounds in which every
# function is timed once, in turn (calls under 0.2 s in batches).
in_turn <- function(fs, rounds = 5L) {
  times <- replicate(rounds, vapply(fs, function(f) measure(f, runs = 1L), 0))
  apply(matrix(times, nrow = length(fs)), 1, median)
}
goal_mark <- function(ok) if (ok) "yes" else "NO"
# The one-minute load average: how much else the machine was running.
load_average <- function() {
  tryCatch(as.numeric(ps::ps_loadavg()[[1]]), error = function(e) NA_real_)
}
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# ---- peak memory, in a fresh process ---------------------------------------

# Resident memory lines of /proc/self/status, in MB.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}

# Child mode: `Rscript bench/run.R --memory <what> <n>` prints the resident
# memory before the call and its peak during the call, in MB.  The peak is
# reset first (clear_refs 5) so that building the data does not count, and
# the parent fixes malloc's mmap threshold so that freed temporaries go back
# to the system instead of hiding the call's own allocations.
#   native      Cpolychoric on the prepared codes, no replicate
#   replicates  Cpolychoric on the prepared codes, 2 replicates
#   polychoric  the R function polychoric(), preparation of the data included
memory_child <- function(what, n) {
  x <- simulate_items(n, 40, 5, seed = 41)
  invisible(vk_polychoric(x[1:50, 1:2]))  # load and warm up
  identity_fn <- function(m) list(m)
  gc(FALSE)
  ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  before <- status_mb("VmRSS")
  switch(what,
         native = cpolychoric(x, 0L, identity_fn),
         replicates = cpolychoric(x, 2L, identity_fn),
         polychoric = vk_polychoric(x))
  cat(before, status_mb("VmHWM"), ok, "\n")
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

peak_beyond <- function(what, n) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(script_path()), "--memory", what, n), stdout = TRUE,
                 env = "MALLOC_MMAP_THRESHOLD_=65536")
  v <- scan(text = out[length(out)], what = "", quiet = TRUE)
  c(before = as.numeric(v[1]), peak = as.numeric(v[2]), reset = as.logical(v[3]))
}

# Child mode: `Rscript bench/run.R --job <what> <data.rds> <reps> <start>`
# reads the data, waits until the clock reaches `start` (seconds since the
# epoch), runs the job `reps` times on one thread, three times over, and
# prints the median seconds of one; several children started together so
# measure what the
# processors they are pinned to do at once.  A varnik of another build is
# taken from R_LIBS as the parent sets it.
#   polychoric  polychoric_matrix(x, cores = 1)
#   analysis    parallel_analysis(x, nrep = 100, cores = 1)
job_child <- function(what, path, reps, start) {
  x <- readRDS(path)
  run <- switch(what,
    polychoric = function() polychoric_matrix(x, cores = 1),
    analysis = function() parallel_analysis(x, nrep = 100, cores = 1, progress = FALSE, seed = 1))
  if (!"cores" %in% names(formals(varnik::polychoric_matrix)))
    run <- switch(what, polychoric = function() varnik::polychoric_matrix(x), run)
  invisible(run())
  wait <- start - as.numeric(Sys.time())
  if (wait > 0) Sys.sleep(wait)
  times <- replicate(3, elapsed(function() for (i in seq_len(reps)) run()) / reps)
  cat(median(times), "\n")
}

# Child mode: `Rscript bench/run.R --rate <data.rds> <nrep> <cores> <start>
# <seconds>` runs parallel_analysis(x, nrep, cores) once, waits until the
# clock reaches `start`, then runs it again and again for `seconds` and
# prints the analyses it finished a second.
rate_child <- function(path, nrep, cores, start, seconds) {
  x <- readRDS(path)
  run <- function() parallel_analysis(x, nrep = nrep, cores = cores, progress = FALSE, seed = 1)
  invisible(run())
  wait <- start - as.numeric(Sys.time())
  if (wait > 0) Sys.sleep(wait)
  done <- 0L
  t0 <- proc.time()[["elapsed"]]
  repeat {
    run()
    done <- done + 1L
    spent <- proc.time()[["elapsed"]] - t0
    if (spent >= seconds) break
  }
  cat(done / spent, "\n")
}

# Child mode: `Rscript bench/run.R --analysis-memory <data.rds> <cores>`
# prints the resident memory before parallel_analysis(nrep = 14) of the data
# and its peak during the call, in MB, as memory_child does.
analysis_memory_child <- function(path, cores) {
  x <- readRDS(path)
  invisible(parallel_analysis(x[1:100, 1:3], nrep = 2, cores = 1, progress = FALSE))
  gc(FALSE)
  ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  before <- status_mb("VmRSS")
  invisible(parallel_analysis(x, nrep = 14, cores = cores, progress = FALSE, seed = 1))
  cat(before, status_mb("VmHWM"), ok, "\n")
}

args <- commandArgs(TRUE)
if (length(args) == 3 && args[1] == "--memory") {
  memory_child(args[2], as.integer(args[3]))
  quit(save = "no")
}
if (length(args) == 5 && args[1] == "--job") {
  job_child(args[2], args[3], as.integer(args[4]), as.numeric(args[5]))
  quit(save = "no")
}
if (length(args) == 6 && args[1] == "--rate") {
  rate_child(args[2], as.integer(args[3]), as.integer(args[4]), as.numeric(args[5]),
             as.numeric(args[6]))
  quit(save = "no")
}
if (length(args) == 3 && args[1] == "--analysis-memory") {
  analysis_memory_child(args[2], as.integer(args[3]))
  quit(save = "no")
}

# ---- the benchmark ---------------------------------------------------------
only_goals <- length(args) == 1 && args[1] %in% c("--goals", "--round-four", "--pool")
only_round_four <- length(args) == 1 && args[1] %in% c("--round-four", "--pool")
only_pool <- length(args) == 1 && args[1] == "--pool"

skip_slow <- identical(Sys.getenv("VARNIK_BENCH_SKIP_SLOW"), "1")
pin(bench_cpu)
peers <- c(psych = has("psych"), lavaan = has("lavaan"), polycor = has("polycor"))

sets <- list()
if (peers[["psych"]]) {
  bfi <- psych::bfi[, 1:25]  # six categories 1..6, 508 missing cells
  sets$bfi <- as_codes(bfi)
}
sets$`sim5 1000x20` <- simulate_items(1000, 20, 5, seed = 11)
sets$`bin 500x12 2% NA` <- simulate_items(500, 12, 2, seed = 12, missing = 0.02)
sets$`sim5 20000x40` <- simulate_items(20000, 40, 5, seed = 13)
largest <- "sim5 20000x40"
reference <- names(sets)[1]  # bfi when psych is installed

peer_calls <- list(
  psych = function(x) function() psych::polychoric(x, correct = 0),
  lavaan = function(x) {
    d <- as.data.frame(x)
    function() lavaan::lavCor(d, ordered = names(d), missing = "pairwise")
  },
  polycor = function(x) {
    d <- as.data.frame(lapply(as.data.frame(x), ordered))
    function() polycor::hetcor(d, ML = FALSE)
  })
peer_runs <- c(psych = 3L, lavaan = 5L, polycor = 3L)

if (!only_goals) {
cat(sprintf("varnik benchmark: R %s, %s, %d cores, options(mc.cores = 1)\n",
            getRversion(), if (real_api) "package functions" else "stand-in on .Call",
            parallel::detectCores()))
cat(sprintf("peers: %s\n\n", paste(sprintf("%s %s", names(peers)[peers],
    vapply(names(peers)[peers], function(p) format(packageVersion(p)), "")), collapse = ", ")))

fmt_s <- function(t) ifelse(is.na(t), "-", formatC(t, format = "g", digits = 3))
fmt_r <- function(r) ifelse(is.na(r), "-", formatC(r, format = "f", digits = if (r < 10) 1 else 0))

# Polychoric matrix: varnik and each peer on each data set.
rows <- list()
for (name in names(sets)) {
  x <- sets[[name]]
  say("polychoric: %s (%d x %d)", name, nrow(x), ncol(x))
  t_vk <- measure(function() vk_polychoric(x), runs = 7L)
  t_peer <- c(psych = NA, lavaan = NA, polycor = NA)
  for (p in names(peer_calls)) {
    if (!peers[[p]] || (p == "polycor" && name == largest)) next
    say("  %s", p)
    f <- peer_calls[[p]](x)
    t_peer[[p]] <- suppressMessages(measure(function() invisible(capture.output(f())),
                                            runs = peer_runs[[p]], budget = 30))
  }
  rows[[name]] <- list(n = nrow(x), p = ncol(x), varnik = t_vk, peer = t_peer)
}

cat("Polychoric correlation matrix: seconds, and peer / varnik\n")
cat(sprintf("%-18s %11s %9s %9s %7s %9s %7s %9s %7s\n", "data", "n x p", "varnik",
            "psych", "ratio", "lavaan", "ratio", "hetcor", "ratio"))
for (name in names(rows)) {
  r <- rows[[name]]
  ratio <- r$peer / r$varnik
  cat(sprintf("%-18s %11s %9s %9s %7s %9s %7s %9s %7s\n", name,
              sprintf("%d x %d", r$n, r$p), fmt_s(r$varnik),
              fmt_s(r$peer[["psych"]]), fmt_r(ratio[["psych"]]),
              fmt_s(r$peer[["lavaan"]]), fmt_r(ratio[["lavaan"]]),
              fmt_s(r$peer[["polycor"]]), fmt_r(ratio[["polycor"]])))
}
cat("psych::polychoric(correct = 0); lavaan::lavCor(ordered = all, missing = \"pairwise\");\n")
cat("polycor::hetcor(ML = FALSE), its default use = \"complete.obs\", not run on the largest set\n\n")

# Parallel analysis with 20 replicates on each data set; fa.parallel on bfi.
cat("Parallel analysis, nrep = 20, one core: seconds\n")
cat(sprintf("%-18s %9s %14s %14s %9s\n", "data", "varnik", "per replicate",
            "fa.parallel", "ratio"))
for (name in names(sets)) {
  x <- sets[[name]]
  say("parallel analysis: %s", name)
  t_pa <- measure(function() vk_parallel(x, nrep = 20L), runs = 3L, before = next_second)
  t_fa <- NA
  if (name == "bfi" && !skip_slow) {
    say("  psych::fa.parallel (about a minute and a half)")
    t_fa <- elapsed(function() invisible(capture.output(suppressMessages(
      psych::fa.parallel(x, cor = "poly", n.iter = 20, fa = "pc", plot = FALSE)))))
  }
  cat(sprintf("%-18s %9s %14s %14s %9s\n", name, fmt_s(t_pa), fmt_s(t_pa / 20),
              if (name == "bfi" && skip_slow) "skipped" else fmt_s(t_fa),
              fmt_r(t_fa / t_pa)))
}
cat("per replicate = time / 20 (the observed pass included);",
    "fa.parallel(cor = \"poly\", n.iter = 20, fa = \"pc\")\n\n")
}

# ---- the whole analysis in one native call: before and after -------------
#
# "before" is the R way the package took for every analysis until the
# analysis went native, and still takes for a user's fn: R draws each
# replicate from its stream (draw_replicate), one native call per replicate,
# forked workers with equal chunks for cores > 1.  It is run here through
# fn = identity, which takes exactly that way.  "after" is the one threaded
# native call.  Both are timed in turn, round after round, in this run.
goals <- function() {
  before <- function(x, nrep, cores = 1L)
    varnik::parallel_analysis(x, nrep = nrep, cores = cores, fn = function(m) m,
                              progress = FALSE, seed = 1)
  after <- function(x, nrep, cores = 1L)
    varnik::parallel_analysis(x, nrep = nrep, cores = cores, progress = FALSE, seed = 1)
  cat("The whole analysis in one native call: goals, before and after in this run\n")
  cat(sprintf("  %-52s %8s %8s %8s %5s\n", "measured", "before", "after", "goal", "met"))
  row <- function(what, b, a, goal, higher = TRUE) {
    cat(sprintf("  %-52s %8.2f %8.2f %8s %5s\n", what, b, a, paste0(">= ", goal),
                goal_mark(a >= goal)))
  }

  # One core: k + 1 polychoric() against an analysis of k replicates.
  pin(bench_cpu)
  for (case in list(list(set = largest, nrep = 20L, goal = 0.95),
                    list(set = reference, nrep = 100L, goal = 1.05))) {
    x <- sets[[case$set]]
    say("goals: one core, %s, nrep = %d", case$set, case$nrep)
    t <- in_turn(list(function() vk_polychoric(x), function() before(x, case$nrep),
                      function() after(x, case$nrep)), rounds = 3L)
    k <- case$nrep + 1
    row(sprintf("%d x polychoric() / pa(nrep = %d), %s, 1 core", k, case$nrep, case$set),
        k * t[1] / t[2], k * t[1] / t[3], case$goal)
  }

  # Cores: the same analysis on W cores against one, both runs pinned to the
  # same W processors (the last W), so that the other load of a shared
  # machine weighs on both alike.
  top <- min(14L, parallel::detectCores())
  for (case in list(list(set = reference, nrep = 1000L, cores = top, goal = 9),
                    list(set = largest, nrep = 100L, cores = top, goal = 8.5),
                    list(set = reference, nrep = 100L, cores = min(4L, top), goal = 3.6))) {
    x <- sets[[case$set]]
    last <- parallel::detectCores() - 1L
    pin(sprintf("%d-%d", last - case$cores + 1L, last))
    say("goals: %d cores, %s, nrep = %d", case$cores, case$set, case$nrep)
    t <- in_turn(list(function() before(x, case$nrep), function() before(x, case$nrep, case$cores),
                      function() after(x, case$nrep), function() after(x, case$nrep, case$cores)),
                 rounds = 3L)
    row(sprintf("pa(cores = %d) / pa(cores = 1), %s nrep %d", case$cores, case$set, case$nrep),
        t[1] / t[2], t[3] / t[4], case$goal)
  }
  cat(sprintf("  (load average %.1f at the end, %d cores)\n", load_average(),
              parallel::detectCores()))
  pin(bench_cpu)

  # The native call against polychoric() at a million rows of 40
  # five-category items: integer codes 1..5, and a data frame of them.
  say("goals: a million rows, codes 1..5 and a data frame")
  million <- simulate_items(1e6, 40, 5, seed = 14, recode = FALSE) + 1L
  frame <- as.data.frame(million)
  items <- varnik:::prepare_items(million)
  # The entry point reads a code matrix, made beforehand; the rest read the
  # columns where they are.
  dense <- million - 1L
  keep <- function(m) list(m)
  t <- in_turn(list(function() native_pass(dense, keep),
                    function() varnik:::correlation_matrix(items),
                    function() vk_polychoric(million), function() vk_polychoric(frame)),
               rounds = 3L)
  row("native call / polychoric(), 10^6 x 40, codes 1..5", t[1] / t[3], t[2] / t[3], 0.95)
  row("native call / polychoric(), 10^6 x 40, a data frame", t[1] / t[4], t[2] / t[4], 0.9)
  cat("  before: the entry point with its call-back; after: the matrix alone\n")

  # exact = TRUE against the default estimates, one core: the matrix, and a
  # whole analysis (the observed and every replicate matrix refined).
  if ("exact" %in% names(formals(varnik::parallel_analysis))) {
    x <- sets[[reference]]
    say("goals: exact = TRUE against the default, %s", reference)
    t <- in_turn(list(function() vk_polychoric(x), function() varnik::polychoric(x, exact = TRUE),
                      function() after(x, 100L),
                      function() varnik::parallel_analysis(x, nrep = 100L, cores = 1L,
                                                           progress = FALSE, seed = 1,
                                                           exact = TRUE)), rounds = 3L)
    for (case in list(list("polychoric(exact = TRUE) / polychoric()", t[2] / t[1]),
                      list("pa(nrep = 100, exact = TRUE) / pa(nrep = 100)", t[4] / t[3])))
      cat(sprintf("  %-52s %8s %8.2f %8s %5s\n", paste0(case[[1]], ", ", reference), "",
                  case[[2]], "<= 1.5", goal_mark(case[[2]] <= 1.5)))
  }
  cat("\n")
}

if (!only_goals) {
# Growth with the number of rows: 40 five-category items.
say("rows: 40-item polychoric at 10000 to 80000 rows")
big <- simulate_items(80000, 40, 5, seed = 40)
ns <- c(10000L, 20000L, 40000L, 80000L)
subsets <- lapply(ns, function(n) big[seq_len(n), ])
# Round after round over the sizes, so that drift of the processor's speed
# falls on every size alike.
rounds <- replicate(5L, vapply(subsets, function(xn) measure(function() vk_polychoric(xn), runs = 1L), 0))
t_n <- apply(rounds, 1, median)
cat("Polychoric, 40 five-category items: seconds by number of rows\n")
cat(sprintf("  %-8s %9s %13s\n", "n", "seconds", "x / previous"))
for (i in seq_along(ns))
  cat(sprintf("  %-8d %9.4g %13s\n", ns[i], t_n[i],
              if (i == 1) "-" else sprintf("%.2f", t_n[i] / t_n[i - 1])))
cat("\n")

# Peak resident memory beyond the data, each case in a fresh process.
say("peak memory")
cat("Peak resident memory beyond the data (fresh Rscript per case), MB\n")
cat(sprintf("  %-8s %8s %12s %16s %14s\n", "n", "data", "native call",
            "+ 2 replicates", "polychoric()"))
reset <- TRUE
for (n in ns) {
  m <- lapply(c("native", "replicates", "polychoric"), peak_beyond, n = n)
  reset <- reset && all(vapply(m, function(v) as.logical(v[["reset"]]), NA))
  beyond <- vapply(m, function(v) v[["peak"]] - v[["before"]], 0)
  cat(sprintf("  %-8d %8.1f %12.1f %16.1f %14.1f\n", n, n * 40 * 4 / 2^20,
              beyond[1], beyond[2], beyond[3]))
}
cat("data = the 40-column integer code matrix; beyond = VmHWM during the call - VmRSS before;\n")
cat("native call = Cpolychoric on prepared codes; polychoric() includes R's preparation\n")
if (!reset) cat("(the peak could not be reset: the figures include the start-up)\n")

# ---- one core against lavaan; preparation and tables at a million rows ----
#
# Each row sets varnik beside its peer in the same run, timed in turn round
# after round on the one pinned processor, so that a slow spell of the
# shared machine falls on both; the figures are medians over the rounds.


say("one core: polychoric() and lavaan::lavCor in turn")
cat(sprintf("polychoric() against lavaan::lavCor, one core (processor %s), %s rounds in turn\n",
            bench_cpu, 5L))
cat(sprintf("  %-18s %11s %9s %9s %7s %6s %5s\n", "data", "n x p", "varnik", "lavCor",
            "ratio", "goal", "met"))
lavaan_goal <- c(bfi = 32, `sim5 1000x20` = 55, `bin 500x12 2% NA` = 215, `sim5 20000x40` = 60)
for (name in names(sets)) {
  if (!peers[["lavaan"]]) break
  x <- sets[[name]]
  lav <- peer_calls$lavaan(x)
  t <- in_turn(list(function() vk_polychoric(x),
                    function() suppressMessages(invisible(capture.output(lav())))))
  goal <- lavaan_goal[[name]]
  cat(sprintf("  %-18s %11s %9s %9s %7s %6s %5s\n", name, sprintf("%d x %d", nrow(x), ncol(x)),
              fmt_s(t[1]), fmt_s(t[2]), fmt_r(t[2] / t[1]), paste0(">= ", goal),
              goal_mark(t[2] / t[1] >= goal)))
}
cat("  lavCor(ordered = all, missing = \"pairwise\"); ratio = lavCor / polychoric()\n\n")

# A million rows of 40 five-category items: an integer matrix of codes.
say("a million rows: preparation, the native call and its tables")
million <- simulate_items(1e6, 40, 5, seed = 14, recode = FALSE)
first_rows <- million[seq_len(1e4), ]
# The native call is timed on the code matrix itself.
identity_fn <- function(m) list(m)
t <- in_turn(list(
  prepare = function() varnik:::prepare_items(million),
  polychoric = function() vk_polychoric(million),
  native = function() native_pass(million, identity_fn),
  native_small = function() native_pass(first_rows, identity_fn)))
code_mb <- 4 * length(million) / 2^20
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
items <- varnik:::prepare_items(million)
peak <- sum(gc()[, 6]) - before
share <- t[1] / t[2]
tables <- t[3] - t[4]
cat("A million rows, 40 five-category items (an integer matrix of codes), one core\n")
cat(sprintf("  prepare_items %.3g s of polychoric() %.3g s: %.1f %% (goal <= 15 %%: %s)\n",
            t[1], t[2], 100 * share, goal_mark(share <= 0.15)))
cat(sprintf("  peak R memory of prepare_items beyond the data %.1f MB, %.2f x the code matrix",
            peak, peak / code_mb))
cat(sprintf(" of %.1f MB (goal <= 1.2 x: %s)\n", code_mb, goal_mark(peak <= 1.2 * code_mb)))
cat(sprintf("  native call %.3g s; at 10^4 rows of the same items %.3g s\n", t[3], t[4]))
cat(sprintf("  table build = the difference, %.3g s, %.2f ns per row and pair (goal <= 0.75 s: %s)\n",
            tables, 1e9 * tables / (1e6 * 40 * 39 / 2), goal_mark(tables <= 0.75)))
cat("  (peak: gc() max used after gc(reset = TRUE); the estimation, which does not grow\n")
cat("   with the rows, is the same at 10^4 rows, so the difference is the work per row)\n")
}

if (!only_round_four) goals()

# ---- one matrix on every core, replicates without a copy, the lean path --
#
# "before" is the package as it was before this work (a build of the commit
# that make bench names in BENCH_BEFORE, installed beside this one; the
# rows that need it are left out without it), timed in child processes in
# turn with today's, each pinned to the same processors.  The machine's
# ceiling for W threads is what W single-threaded copies of the same job,
# started together on the same W processors, do at once: the sum over the
# copies of (time alone / time together).
before_lib <- Sys.getenv("VARNIK_BENCH_BEFORE")
has_before <- nzchar(before_lib) && dir.exists(file.path(before_lib, "varnik"))
rscript <- file.path(R.home("bin"), "Rscript")
with_lib <- function(lib) {
  current <- Sys.getenv("R_LIBS")
  paste0("R_LIBS=", if (is.null(lib)) current else paste(c(lib, current), collapse = ":"))
}

# Copies of a job, one per processor of `cpus`, started together: their
# median seconds per run.
copies <- function(what, path, reps, cpus, lib = NULL, lead = 4) {
  start <- as.numeric(Sys.time()) + lead
  outs <- lapply(cpus, function(cpu) tempfile())
  for (k in seq_along(cpus))
    system2("taskset", c("-c", cpus[k], rscript, shQuote(script_path()), "--job", what,
                         shQuote(path), reps, sprintf("%.3f", start)),
            stdout = outs[[k]], stderr = FALSE, wait = FALSE, env = with_lib(lib))
  deadline <- Sys.time() + 600
  while (!all(vapply(outs, function(f) file.exists(f) && length(readLines(f, warn = FALSE)) > 0, NA)) &&
         Sys.time() < deadline) Sys.sleep(0.2)
  vapply(outs, function(f) as.numeric(readLines(f, warn = FALSE)[1]), 0)
}
ceiling_of <- function(what, path, reps, cpus) {
  alone <- copies(what, path, reps, cpus[length(cpus)])
  together <- copies(what, path, reps, cpus)
  sum(alone / together)
}
# The functions timed in turn as in_turn() does, and the ceiling measured
# in the same rounds, after them, so that the load of a shared machine
# falls on both alike: medians over the rounds.
in_turn_with_ceiling <- function(fs, what, path, reps, cpus, rounds = 3L) {
  got <- replicate(rounds, c(vapply(fs, function(f) measure(f, runs = 1L), 0),
                             ceiling_of(what, path, reps, cpus)))
  got <- matrix(got, ncol = rounds)
  list(times = apply(got[seq_along(fs), , drop = FALSE], 1, median),
       ceiling = median(got[length(fs) + 1L, ]))
}

# Files of the data sets a child process reads, in `dir`.
saver <- function(dir) {
  function(name, x) {
    path <- file.path(dir, paste0(gsub("[^A-Za-z0-9]", "_", name), ".rds"))
    saveRDS(x, path, compress = FALSE)
    path
  }
}

# parallel_analysis() on `threads` threads against one, and against the
# machine's ceiling: as many single-threaded copies on the same processors
# (the last `threads` of the machine).  Each is a child process that runs the
# analysis over and over for a few seconds and counts what it finishes a
# second, so that the pool and the copies are measured alike, in steady
# state; each round measures the copies together, the pool, the copies
# together again and one copy alone, one after the other, and the medians
# over the rounds are shown: ratio = pool / alone, ceiling = copies together
# / alone, and the share of the ceiling, pool / copies together, within each
# round, against the mean of the copies before and after the pool (the
# processors' speed drifts within minutes, and so falls on both alike).
pool_rounds <- as.integer(Sys.getenv("VARNIK_BENCH_POOL_ROUNDS", "3"))
pool_seconds <- 8
rates <- function(path, nrep, runs, lead = 3) {
  start <- as.numeric(Sys.time()) + lead
  outs <- lapply(runs, function(run) tempfile())
  for (k in seq_along(runs))
    system2("taskset", c("-c", runs[[k]]$cpus, rscript, shQuote(script_path()), "--rate",
                         shQuote(path), nrep, runs[[k]]$cores, sprintf("%.3f", start),
                         pool_seconds),
            stdout = outs[[k]], stderr = FALSE, wait = FALSE)
  deadline <- Sys.time() + 600
  while (!all(vapply(outs, function(f) file.exists(f) && length(readLines(f, warn = FALSE)) > 0, NA)) &&
         Sys.time() < deadline) Sys.sleep(0.2)
  vapply(outs, function(f) as.numeric(readLines(f, warn = FALSE)[1]), 0)
}
pool_rows <- function(cases, threads, saved) {
  last <- parallel::detectCores() - 1L
  cpus <- seq.int(last - threads + 1L, last)
  span <- sprintf("%d-%d", cpus[1], last)
  for (case in cases) {
    say("the pool against the ceiling, %s, %d threads", case$name, threads)
    path <- saved(case$name, case$x)
    copies <- function() {
      sum(rates(path, case$nrep, lapply(cpus, function(c) list(cpus = c, cores = 1L))))
    }
    got <- replicate(pool_rounds, {
      before <- copies()
      pool <- rates(path, case$nrep, list(list(cpus = span, cores = threads)))
      after <- copies()
      alone <- rates(path, case$nrep, list(list(cpus = last, cores = 1L)))
      together <- (before + after) / 2
      c(pool = pool, alone = alone, together = together, share = pool / together)
    })
    m <- apply(got, 1, median)
    cat(sprintf("  %-46s %9s %9s %7.2f %8.2f %6.2f %6s %5s\n",
                sprintf("pa(nrep = %d), %s, %d / 1", case$nrep, case$name, threads),
                formatC(1 / m[["alone"]], format = "g", digits = 3),
                formatC(1 / m[["pool"]], format = "g", digits = 3),
                m[["pool"]] / m[["alone"]], m[["together"]] / m[["alone"]], m[["share"]],
                ">= 0.95 share", goal_mark(m[["share"]] >= 0.95)))
    cat(sprintf("  %-46s %s; ratio / ceiling of the medians %.2f\n", "  share in each round",
                paste(sprintf("%.2f", got["share", ]), collapse = ", "),
                (m[["pool"]] / m[["alone"]]) / (m[["together"]] / m[["alone"]])))
  }
}

# --pool: the largest set's analysis on 4, 8 and 14 threads (at most the
# machine's processors).
pool_only <- function() {
  dir <- tempfile("bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  cat("The pool of parallel_analysis() against the machine's ceiling\n")
  cat(sprintf("  %-46s %9s %9s %7s %8s %6s %6s %5s\n", "", "1 thread", "threads", "ratio",
              "ceiling", "share", "goal", "met"))
  counts <- as.integer(strsplit(Sys.getenv("VARNIK_BENCH_POOL_THREADS", "4,8,14"), ",")[[1]])
  for (threads in unique(pmin(counts, parallel::detectCores())))
    pool_rows(list(list(name = largest, x = sets[[largest]], nrep = 100L, reps = 1)), threads,
              saver(dir))
  cat(sprintf("  ceiling: as many single-threaded copies together on the same processors (the\n"))
  cat(sprintf("  machine's last), against one alone; share: the pool's analyses a second against\n"))
  cat(sprintf("  the mean of the copies' before and after it; seconds are per analysis (%d rounds of\n",
              pool_rounds))
  cat(sprintf("  %d s each); load average %.1f at the end\n\n", pool_seconds, load_average()))
  pin(bench_cpu)
}

round_four <- function() {
  secs <- function(t) formatC(t, format = "g", digits = 3)
  top <- min(14L, parallel::detectCores())
  last <- parallel::detectCores() - 1L
  cpus <- seq.int(last - top + 1L, last)
  span <- sprintf("%d-%d", cpus[1], last)
  cat(sprintf(paste0("One matrix on %d threads, replicates without a copy per thread, the lean ",
                     "path: goals%s\n"), top, if (has_before) ", before and after in this run" else ""))
  dir <- tempfile("bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saved <- saver(dir)

  # polychoric_matrix() on `top` threads against one, both pinned to the
  # same processors, in turn; the ceiling of as many single-threaded copies.
  cases <- list(
    list(name = "sim5 2000x200", x = simulate_items(2000, 200, 5, seed = 21), goal = 10, reps = 2),
    list(name = reference, x = sets[[reference]], goal = 4, reps = 60),
    list(name = "sim5 10^6x40", x = simulate_items(1e6, 40, 5, seed = 14, recode = FALSE) + 1L,
         goal = 4, reps = 3),
    list(name = "bin 500x12 complete", x = simulate_items(500, 12, 2, seed = 12), goal = 1,
         reps = 2000, noise = 0.05))
  cat(sprintf("  %-46s %9s %9s %7s %8s %6s %6s %5s\n", "polychoric_matrix()", "1 thread",
              sprintf("%d", top), "ratio", "ceiling", "share", "goal", "met"))
  pin(span)
  for (case in cases) {
    x <- case$x
    say("round four: polychoric_matrix() on %d threads, %s", top, case$name)
    path <- saved(case$name, x)
    r <- in_turn_with_ceiling(list(function() polychoric_matrix(x, cores = 1),
                                   function() polychoric_matrix(x, cores = top)),
                              "polychoric", path, case$reps, cpus)
    t <- r$times
    ceiling <- r$ceiling
    ratio <- t[1] / t[2]
    noise <- if (is.null(case$noise)) 0 else case$noise
    cat(sprintf("  %-46s %9s %9s %7.2f %8.2f %6.2f %6s %5s\n",
                sprintf("%s, %d / 1 threads", case$name, top), secs(t[1]), secs(t[2]), ratio,
                ceiling, ratio / ceiling, paste0(">= ", case$goal, if (noise > 0) "*"),
                goal_mark(ratio >= case$goal * (1 - noise))))
  }
  cat(sprintf("  ceiling: %d single-threaded copies together on processors %s, sum of alone / together\n",
              top, span))
  cat("  * below the minimum of work the pass stays on one thread: the same path either way,\n")
  cat("    met within 5 % of timing noise\n")

  # The pool of a whole analysis against the machine's ceiling.
  pool_rows(list(list(name = reference, x = sets[[reference]], nrep = 1000L, reps = 1),
                 list(name = largest, x = sets[[largest]], nrep = 100L, reps = 1)),
            top, saved)

  # Peak memory of a whole analysis of 10^6 x 40 beyond the data, each in a
  # fresh process: cores = 1 and cores = top, before and after.
  say("round four: peak memory of parallel_analysis(), 10^6 x 40")
  million <- saved("million", cases[[3]]$x)
  peak <- function(cores, lib = NULL) {
    out <- system2(rscript, c(shQuote(script_path()), "--analysis-memory", shQuote(million), cores),
                   stdout = TRUE, env = c("MALLOC_MMAP_THRESHOLD_=65536", with_lib(lib)))
    v <- scan(text = out[length(out)], what = "", quiet = TRUE)
    as.numeric(v[2]) - as.numeric(v[1])
  }
  after <- c(peak(1L), peak(top))
  before <- if (has_before) c(peak(1L, before_lib), peak(top, before_lib)) else c(NA, NA)
  cat(sprintf("  %-46s %9s %9s %7s %8s %6s %6s %5s\n", "peak MB beyond the data, pa(nrep = 14)",
              "before", "after", "", "", "", "goal", "met"))
  for (k in 1:2)
    cat(sprintf("  %-46s %9s %9.0f %7s %8s %6s %6s %5s\n",
                sprintf("sim5 10^6x40, cores = %d", c(1L, top)[k]),
                if (is.na(before[k])) "-" else sprintf("%.0f", before[k]), after[k], "", "", "",
                if (k == 2) "<= 400" else "", if (k == 2) goal_mark(after[k] <= 400) else ""))

  # The lean path: polychoric_matrix() on one thread, before and after, in
  # turn on one processor.
  if (has_before) {
    say("round four: small calls before and after")
    cat(sprintf("  %-46s %9s %9s %7s\n", "polychoric_matrix(), one thread", "before", "after",
                "b / a"))
    lean <- list(list(name = "bin 500x12 complete", x = cases[[4]]$x, reps = 2000),
                 list(name = "sim5 200x10", x = simulate_items(200, 10, 5, seed = 22), reps = 500),
                 list(name = reference, x = sets[[reference]], reps = 60))
    for (case in lean) {
      path <- saved(case$name, case$x)
      t <- rowMeans(replicate(3, c(copies("polychoric", path, case$reps, bench_cpu, before_lib, 2),
                                   copies("polychoric", path, case$reps, bench_cpu, NULL, 2))))
      cat(sprintf("  %-46s %9s %9s %7.2f\n", case$name, secs(t[1]), secs(t[2]), t[1] / t[2]))
    }
  }
  cat(sprintf("  (load average %.1f at the end, %d cores)\n\n", load_average(),
              parallel::detectCores()))
  pin(bench_cpu)
}

if (only_pool) pool_only() else round_four()

