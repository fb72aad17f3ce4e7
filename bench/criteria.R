# The retention criteria on bfi (psych's 25 items, 2800 rows), timed: the
# whole table at its defaults on one core and on several, against the
# polychoric matrices it estimates, and its MAP and parallel-analysis
# columns against psych's VSS() and fa.parallel(cor = "poly").
#
#   Rscript bench/criteria.R           (run by make bench)
#   VARNIK_BENCH_SKIP_SLOW=1 ...       without psych's fa.parallel
#   VARNIK_BENCH_CORES=14 ...          the cores of the threaded run (14; 1
#                                      leaves it out, as for a run pinned to
#                                      one processor: taskset -c 0 Rscript ...)
#
# Elapsed seconds, medians of several runs; ratios peer / varnik.  Nothing
# here asserts a time.
suppressPackageStartupMessages(library(varnik))
options(warn = -1, mc.cores = 1)  # psych's polychoric() forks mc.cores workers
data("bfi", package = "psych")
x <- bfi[, 1:25]
cores <- as.integer(Sys.getenv("VARNIK_BENCH_CORES", "14"))
slow <- !nzchar(Sys.getenv("VARNIK_BENCH_SKIP_SLOW", ""))

median_time <- function(f, runs, calls = 1) {
  stats::median(vapply(seq_len(runs), function(i) {
    system.time(for (j in seq_len(calls)) f())[["elapsed"]] / calls
  }, 0))
}

# One polychoric_matrix() takes some 10 ms, near the clock's resolution:
# each of its runs times 20 calls.  On a shared machine the speed drifts
# from minute to minute, so its runs go between the table's, each table run
# with one before it and the last also after it, and the ratio below sets
# the medians of the same stretch of time against each other.
poly_run <- function() median_time(function() polychoric_matrix(x, cores = 1), 1, calls = 20)
table1 <- NULL
polys <- poly_run()
ones <- numeric(0)
for (i in 1:3) {
  ones[i] <- system.time(table1 <- retention_criteria(x, seed = 1, cores = 1,
                                                      progress = FALSE))[["elapsed"]]
  polys <- c(polys, poly_run())
}
poly <- stats::median(polys)
one <- stats::median(ones)
many <- if (cores > 1) median_time(function() retention_criteria(x, seed = 1, cores = cores,
                                                                 progress = FALSE), 3)
# The matrices the table estimated: the observed one, parallel analysis's
# replicates, revised parallel analysis's replicates of every step,
# comparison data's samples, and its populations' matrices (10000 rows each,
# counted by their rows relative to the data's: one iteration of the search
# per trial, at least six per factor count).
steps <- length(table1$rpa$threshold)
cd_steps <- ncol(table1$cd$rmsr)
matrices <- 1 + table1$nrep + steps * table1$nrep + cd_steps * table1$samples
cat(sprintf("bfi: one polychoric_matrix() %.4f s; the whole table (%s) on 1 core %.2f s%s\n",
            poly, paste(names(table1$retained), table1$retained, sep = " ", collapse = ", "),
            one, if (is.null(many)) "" else sprintf(", on %d cores %.2f s (%.1f times faster)",
                                                     cores, many, one / many)))
cat(sprintf("  %d matrices of the data's size (1 + %d + %d x %d + %d x %d) would cost %.2f s: the table takes %.2f times that, its populations' matrices and fits included\n",
            matrices, table1$nrep, steps, table1$nrep, cd_steps, table1$samples,
            matrices * poly, one / (matrices * poly)))

map <- median_time(function() retention_criteria(x, criteria = c("map", "map4")), 5)
vss <- median_time(function() psych::VSS(x, n = 8, cor = "poly", plot = FALSE), 1)
cat(sprintf("MAP (both): varnik %.3f s, psych VSS(cor = \"poly\", n = 8) %.2f s: %.0f times faster\n",
            map, vss, vss / map))
pa <- median_time(function() retention_criteria(x, criteria = "pa", nrep = 20, seed = 1,
                                                cores = 1, progress = FALSE), 3)
if (slow) {
  fp <- median_time(function() utils::capture.output(psych::fa.parallel(
    x, cor = "poly", n.iter = 20, plot = FALSE)), 1)
  cat(sprintf("parallel analysis, 20 replicates: varnik %.2f s, psych fa.parallel(cor = \"poly\") %.1f s: %.0f times faster\n",
              pa, fp, fp / pa))
} else {
  cat(sprintf("parallel analysis, 20 replicates: varnik %.2f s (fa.parallel skipped)\n", pa))
}
