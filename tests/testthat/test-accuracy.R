# A reduced accuracy study (make accuracy runs the whole one): a few cells
# of clear structure, a few data sets each, and loose limits on how often
# each criterion finds the true number of factors.  A criterion that draws
# its references wrongly (the wrong model, margins or eigenvalues) misses
# these by far.
cells_file <- file.path("..", "..", "bench", "accuracy-cells.R")

test_that("every criterion mostly finds the factors of clearly structured ordinal data", {
  skip_on_cran()
  skip_if_not(file.exists(cells_file), "bench/accuracy-cells.R is not in this tree")
  source(cells_file, local = TRUE)
  design <- accuracy_design()
  pick <- function(...) {
    keep <- Reduce(`&`, Map(function(name, value) design[[name]] == value, names(list(...)),
                            list(...)))
    design[which(keep)[1], ]
  }
  cells <- list(pick(factors = 1, loading = 0.7, per = 8, categories = 2, skew = TRUE, n = 500),
                pick(factors = 2, loading = 0.7, per = 4, phi = 0, categories = 5, skew = FALSE,
                     n = 500),
                pick(factors = 3, loading = 0.7, per = 4, phi = 0.3, categories = 5, skew = TRUE,
                     n = 1000))
  restore <- keep_random_state()
  on.exit(restore())
  counts <- do.call(rbind, lapply(seq_along(cells), function(i) {
    do.call(rbind, lapply(1:4, function(s) {
      set.seed(100 * i + s)
      codes <- accuracy_data(cells[[i]])
      c(truth = cells[[i]]$factors,
        accuracy_counts(codes, seed = s, nrep = 40, samples = 60, population = 4000,
                        cores = 2L))
    }))
  }))
  correct <- colMeans(counts[, -1] == counts[, "truth"])
  # 12 data sets: at least 8 right for every criterion.
  for (criterion in names(correct))
    expect_gte(correct[[criterion]], 8 / 12, label = criterion)
})
