# make accuracy: how often each retention criterion finds the number of
# factors of ordinal data simulated with a known structure (the cells of
# bench/accuracy-cells.R: 1 to 4 factors, loadings 0.4 and 0.7, 4 and 8
# items per factor, factor correlations 0, 0.3 and 0.5, 2 and 5 categories
# at symmetric and skewed thresholds, n = 200, 500 and 1000), and psych's
# fa.parallel(cor = "poly") on the same data sets where asked.
#
# Settings (environment variables):
#   ACCURACY_SETS        data sets per cell (100)
#   ACCURACY_NREP        replicates of (revised) parallel analysis (100)
#   ACCURACY_SAMPLES     comparison data's samples per population (500)
#   ACCURACY_POPULATION  comparison data's population (10000)
#   ACCURACY_CORES       data sets analysed at once, one core each (4)
#   ACCURACY_CELLS       an R expression selecting cells of the design, such
#                        as "n == 200 & factors <= 2" (all cells)
#   ACCURACY_PSYCH       psych's fa.parallel on the data sets of cells with
#                        n * p at most this (0: never; default 1600)
#   ACCURACY_OUT         the file of counts, one row per data set, appended
#                        to and resumed from (bench/accuracy-counts.csv)
# The full study is some 48,000 data sets, each analysed by every
# criterion: days of one core.  The counts file is written as it goes, so
# an interrupted run resumes where it stopped.  Then the proportions of
# correct counts are written to bench/accuracy-summary.csv and drawn in
# vignettes/accuracy.png.
suppressPackageStartupMessages(library(varnik))
here <- if (file.exists("bench/accuracy-cells.R")) "bench" else "."
source(file.path(here, "accuracy-cells.R"))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}
sets <- as.integer(setting("ACCURACY_SETS", "100"))
nrep <- as.integer(setting("ACCURACY_NREP", "100"))
samples <- as.integer(setting("ACCURACY_SAMPLES", "500"))
population <- as.integer(setting("ACCURACY_POPULATION", "10000"))
cores <- as.integer(setting("ACCURACY_CORES", "4"))
psych_limit <- as.numeric(setting("ACCURACY_PSYCH", "1600"))
out <- setting("ACCURACY_OUT", file.path(here, "accuracy-counts.csv"))

design <- accuracy_design()
design$cell <- seq_len(nrow(design))
chosen <- setting("ACCURACY_CELLS", "TRUE")
design <- design[eval(parse(text = chosen), design), ]
done <- if (file.exists(out)) utils::read.csv(out) else NULL
cat(sprintf("accuracy: %d cells, %d data sets each, nrep %d, comparison data %d x %d, %d at once\n",
            nrow(design), sets, nrep, samples, population, cores))

for (i in seq_len(nrow(design))) {
  cell <- design[i, ]
  p <- cell$factors * cell$per
  todo <- setdiff(seq_len(sets), done$set[done$cell == cell$cell])
  if (length(todo) == 0) next
  psych <- psych_limit > 0 && cell$n * p <= psych_limit && requireNamespace("psych", quietly = TRUE)
  started <- proc.time()[["elapsed"]]
  rows <- parallel::mclapply(todo, function(s) {
    seed <- cell$cell * 1000L + s
    set.seed(seed)
    codes <- accuracy_data(cell)
    counts <- accuracy_counts(codes, seed, nrep, samples, population, cores = 1L, psych = psych)
    data.frame(cell = cell$cell, set = s, t(counts), check.names = FALSE)
  }, mc.cores = cores)
  failed <- vapply(rows, inherits, NA, "try-error")
  if (any(failed)) stop("cell ", cell$cell, ": ", as.character(rows[[which(failed)[1]]]))
  rows <- do.call(rbind, lapply(rows, function(r) {
    for (name in c("psych_fa", "psych_pc")) if (is.null(r[[name]])) r[[name]] <- NA_integer_
    r
  }))
  utils::write.table(rows, out, sep = ",", row.names = FALSE, col.names = !file.exists(out),
                     append = file.exists(out))
  done <- utils::read.csv(out)
  cat(sprintf("cell %3d: %d factors, loading %.1f, %d per factor, phi %.1f, %d categories%s, n %4d: %5.1f s\n",
              cell$cell, cell$factors, cell$loading, cell$per, cell$phi, cell$categories,
              if (cell$skew) " skewed" else "", cell$n, proc.time()[["elapsed"]] - started))
}

# The proportions of correct counts, per cell and criterion.
all_cells <- accuracy_design()
all_cells$cell <- seq_len(nrow(all_cells))
counts <- merge(done, all_cells, by = "cell")
criteria <- setdiff(names(done), c("cell", "set"))
summary <- do.call(rbind, lapply(split(counts, counts$cell), function(d) {
  correct <- vapply(criteria, function(k) mean(d[[k]] == d$factors, na.rm = TRUE), 0)
  cbind(d[1, names(all_cells)], sets = nrow(d), t(correct))
}))
utils::write.csv(summary, file.path(here, "accuracy-summary.csv"), row.names = FALSE)
by_factors <- stats::aggregate(counts[criteria] == counts$factors, list(factors = counts$factors),
                               mean, na.rm = TRUE)
cat("\nProportion correct by the true number of factors (all cells run):\n")
print(format(by_factors, digits = 2), row.names = FALSE)
overall <- colMeans(counts[criteria] == counts$factors, na.rm = TRUE)
cat("\nOverall:\n")
print(round(overall, 3))

figure <- if (dir.exists("vignettes")) "vignettes/accuracy.png" else "accuracy.png"
grDevices::png(figure, width = 1600, height = 1000, res = 200)
shown <- intersect(c("pa_pc", "pa_fa", "pa_efa", "rpa", "cd", "map", "map4", "ekc", "psych_fa"),
                   criteria)
colours <- c(pa_pc = "black", pa_fa = "grey55", pa_efa = "grey30", rpa = "firebrick",
             cd = "royalblue3", map = "darkgreen", map4 = "olivedrab3", ekc = "darkorange",
             psych_fa = "purple")
by_cell <- stats::aggregate(counts[shown] == counts$factors,
                            list(factors = counts$factors, loading = counts$loading), mean,
                            na.rm = TRUE)
graphics::par(mfrow = c(1, 2), mar = c(4, 4, 2.5, 1))
for (l in sort(unique(by_cell$loading))) {
  d <- by_cell[by_cell$loading == l, ]
  graphics::matplot(d$factors, as.matrix(d[shown]), type = "b", pch = 19, lty = 1,
                    col = colours[shown], ylim = c(0, 1), xlab = "true number of factors",
                    ylab = "proportion correct", main = sprintf("loadings %.1f", l), xaxt = "n")
  graphics::axis(1, at = d$factors)
}
graphics::legend("bottomleft", bty = "n", legend = shown, col = colours[shown], lty = 1, pch = 19,
                 cex = 0.7)
invisible(grDevices::dev.off())
cat("\nwritten: ", out, ", ", file.path(here, "accuracy-summary.csv"), ", ", figure, "\n", sep = "")
