# The cells of the accuracy study and the ordinal data of one cell, shared
# by bench/accuracy.R (make accuracy) and the reduced study among the R
# tests (tests/testthat/test-accuracy.R).
#
# A cell: `factors` correlated factors (every correlation `phi`), `per`
# items per factor each loading `loading` on its own factor only (simple
# structure), latent normal responses cut into `categories` categories at
# symmetric or skewed thresholds, `n` respondents.  The thresholds are the
# normal quantiles of these cumulative proportions:
#   2 categories, symmetric  0.50           (50 / 50)
#   2 categories, skewed     0.80           (80 / 20)
#   5 categories, symmetric  0.10 0.30 0.70 0.90   (10 20 40 20 10 %)
#   5 categories, skewed     0.40 0.70 0.85 0.95   (40 30 15 10 5 %)

accuracy_design <- function() {
  grid <- expand.grid(n = c(200, 500, 1000), skew = c(FALSE, TRUE), categories = c(2, 5),
                      phi = c(0, 0.3, 0.5), per = c(4, 8), loading = c(0.4, 0.7),
                      factors = 1:4, KEEP.OUT.ATTRS = FALSE)
  grid <- grid[grid$factors > 1 | grid$phi == 0, ]  # one factor has no correlation
  grid <- grid[rev(seq_along(grid))]
  rownames(grid) <- NULL
  grid
}

accuracy_cuts <- function(categories, skew) {
  stats::qnorm(switch(paste(categories, skew),
                      "2 FALSE" = 0.5, "2 TRUE" = 0.8,
                      "5 FALSE" = c(0.1, 0.3, 0.7, 0.9), "5 TRUE" = c(0.4, 0.7, 0.85, 0.95)))
}

# One data set of a cell (a row of accuracy_design()), from the current
# state of R's generator: an n x p integer matrix of codes 0..k-1.  A
# category that happens to be empty in a small sample stays empty (the
# analysis takes the codes present).
accuracy_data <- function(cell) {
  m <- cell$factors
  p <- m * cell$per
  loadings <- matrix(0, p, m)
  for (f in seq_len(m)) loadings[(f - 1) * cell$per + seq_len(cell$per), f] <- cell$loading
  phi <- matrix(cell$phi, m, m)
  diag(phi) <- 1
  common <- matrix(stats::rnorm(cell$n * m), cell$n) %*% chol(phi)
  z <- common %*% t(loadings) +
    matrix(stats::rnorm(cell$n * p), cell$n) %*% diag(sqrt(1 - cell$loading^2), p)
  cuts <- accuracy_cuts(cell$categories, cell$skew)
  codes <- apply(z, 2, function(v) findInterval(v, cuts))
  storage.mode(codes) <- "integer"
  colnames(codes) <- paste0("i", seq_len(p))
  # An item that came out constant cannot be analysed: draw it again.
  for (j in which(apply(codes, 2, function(v) length(unique(v)) < 2))) {
    repeat {
      v <- findInterval(common %*% loadings[j, ] + stats::rnorm(cell$n) *
                          sqrt(1 - cell$loading^2), cuts)
      if (length(unique(v)) > 1) break
    }
    codes[, j] <- as.integer(v)
  }
  codes
}

# The counts of every criterion (and of psych's fa.parallel when asked) on
# one data set, as a named integer vector.
accuracy_counts <- function(codes, seed, nrep, samples, population, cores, psych = FALSE) {
  rc <- suppressWarnings(varnik::retention_criteria(
    codes, nrep = nrep, method = c("pc", "fa", "efa"), samples = samples,
    population = population, seed = seed, cores = cores, progress = FALSE))
  out <- rc$retained
  if (psych) {
    fp <- tryCatch(suppressWarnings(suppressMessages({
      utils::capture.output(f <- psych::fa.parallel(codes, cor = "poly", n.iter = nrep,
                                                    plot = FALSE))
      f
    })), error = function(e) NULL)
    out <- c(out, psych_fa = if (is.null(fp)) NA_integer_ else as.integer(fp$nfact),
             psych_pc = if (is.null(fp)) NA_integer_ else as.integer(fp$ncomp))
  }
  out
}
