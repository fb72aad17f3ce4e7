# The numbers by which two builds of the package are compared (tools/builds,
# tools/i386): what one build gives is saved, then set against another's.
#
#   Rscript tools/results.R save FILE
#       the installed package's results (R_LIBS picks the build) into FILE;
#   Rscript tools/results.R compare DEFAULT OTHER TOLERANCE NAME
#       OTHER against DEFAULT: counts and draws must be identical, every
#       double within TOLERANCE (0: identical, bit for bit); the largest
#       difference of each part is printed.
args <- commandArgs(TRUE)

save_results <- function(file) {
  suppressMessages(library(varnik))
  set.seed(3)
  wide <- matrix(sample(1:40, 12 * 1500, TRUE), 1500, 12)
  items <- varnik:::prepare_items(survey)
  streams <- varnik:::replicate_streams(5, 4)
  analysis <- function(...) {
    unclass(parallel_analysis(survey, nrep = 20, seed = 1, progress = FALSE, ...))[
      c("observed", "simulated", "threshold", "retained")]
  }
  r <- list(
    polychoric = polychoric(survey),
    exact = polychoric(survey[, 1:6], exact = TRUE),
    wide = polychoric(wide, max_categories = 40),
    draws = .Call(varnik:::varnik_draw, items$codes, streams, 0L),
    pc = analysis(),
    fa = analysis(method = "fa"),
    efa = analysis(method = "efa"),
    native = analysis(generator = "native"),
    path = getLoadedDLLs()[["varnik"]][["path"]],
    platform = R.version$platform)
  saveRDS(r, file)
}

compare_results <- function(a, b, tol, name) {
  a <- readRDS(a)
  b <- readRDS(b)
  stopifnot(a$path != b$path)
  ok <- TRUE
  for (k in setdiff(names(a), c("path", "platform"))) {
    u <- unlist(a[[k]])
    v <- unlist(b[[k]])
    exact_part <- is.integer(u) || tol == 0
    diff <- if (length(u) == length(v) && is.numeric(u) && is.numeric(v) &&
                identical(is.na(u), is.na(v))) max(abs(u - v), na.rm = TRUE) else NA
    same <- if (exact_part) identical(a[[k]], b[[k]]) else
      identical(lengths(a[[k]]), lengths(b[[k]])) && isTRUE(diff <= tol) &&
        (!is.list(a[[k]]) || identical(a[[k]]$retained, b[[k]]$retained))
    cat(sprintf("%s build (%s), %s: %s (largest difference %.3g)\n", name, b$platform, k,
                if (same) "agrees" else "DIFFERS", diff))
    ok <- ok && same
  }
  if (!ok) quit(status = 1)
}

switch(args[1],
       save = save_results(args[2]),
       compare = compare_results(args[2], args[3], as.numeric(args[4]), args[5]),
       stop("tools/results.R: save FILE, or compare DEFAULT OTHER TOLERANCE NAME"))
