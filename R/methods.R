#' Print, summarise and convert a parallel analysis
#'
#' `print()` shows a compact table of the leading positions (observed
#' eigenvalue, replicate mean, threshold, whether the position is retained)
#' and the suggestion; `summary()` gives the table of every position;
#' `as.data.frame()` returns that table as a data frame.
#'
#' @param x,object a `varnik_pa` object from [parallel_analysis()].
#' @param positions the number of leading positions to print; by default
#'   two more than the suggestion, at least five.
#' @param digits the number of decimal places printed.
#' @param row.names,optional not used; for compatibility with the generic.
#' @param ... not used.
#' @return `print()` returns `x` invisibly.
#'
#'   `summary()` returns an object of class `summary.varnik_pa`, a list with
#'   * `table`: the data frame of `as.data.frame()`, every position;
#'   * `retained`: the suggested number of components or factors;
#'   * `label`: `"component"`, `"components"`, `"factor"` or `"factors"`,
#'     as the suggestion reads;
#'   * `n`, `p`: the numbers of respondents and items;
#'   * `nrep`: the number of simulated data sets;
#'   * `method`: `"pc"`, `"fa"`, `"efa"` or `"fn"`;
#'   * `quantile`: the quantile used for the threshold;
#'   * `heading`: the lines printed above the table;
#'   * `suggestion`: the line printed below it, such as
#'     `"Suggested: 3 components"`.
#'
#'   `as.data.frame()` returns a data frame with one row per position and
#'   columns `position`, `observed`, `mean`, `threshold` and `retained`
#'   (logical).
#' @examples
#' pa <- parallel_analysis(survey, nrep = 20, progress = FALSE)
#' print(pa, positions = 4)
#' summary(pa)
#' head(as.data.frame(pa))
#' @name varnik_pa-methods
NULL

#' @rdname varnik_pa-methods
#' @export
print.varnik_pa <- function(x, positions = NULL, digits = 3, ...) {
  table <- as.data.frame(x)
  if (is.null(positions)) positions <- max(5L, x$retained + 2L)
  positions <- min(nrow(table), check_count(positions, "positions", min = 1))
  cat(heading(x), "\n\n", sep = "")
  print_table(table[seq_len(positions), , drop = FALSE], digits)
  if (positions < nrow(table))
    cat("... ", nrow(table) - positions, " more positions (summary() shows all)\n", sep = "")
  cat("\n", suggestion(x), "\n", sep = "")
  invisible(x)
}

#' @rdname varnik_pa-methods
#' @export
summary.varnik_pa <- function(object, ...) {
  structure(list(table = as.data.frame(object), retained = object$retained,
                 label = kind_label(object$method, object$retained), n = object$n,
                 p = object$p, nrep = object$nrep, method = object$method,
                 quantile = object$quantile, heading = heading(object),
                 suggestion = suggestion(object)),
            class = "summary.varnik_pa")
}

#' @rdname varnik_pa-methods
#' @export
print.summary.varnik_pa <- function(x, digits = 3, ...) {
  cat(x$heading, "\n\n", sep = "")
  print_table(x$table, digits)
  cat("\n", x$suggestion, "\n", sep = "")
  invisible(x)
}

#' @rdname varnik_pa-methods
#' @export
as.data.frame.varnik_pa <- function(x, row.names = NULL, optional = FALSE, ...) {
  position <- seq_along(x$observed)
  data.frame(position = position, observed = x$observed, mean = x$mean,
             threshold = x$threshold, retained = position <= x$retained)
}

#' Scree plot of a parallel analysis
#'
#' Draws the observed eigenvalues by position with the mean and the
#' threshold of the simulated ones, a legend, and the suggestion in the
#' title. The retained positions are drawn filled.
#'
#' @param x a `varnik_pa` object from [parallel_analysis()].
#' @param positions the number of leading positions to draw (all by default).
#' @param main the title; by default the suggestion.
#' @param ... graphical parameters passed to [graphics::matplot()], which
#'   replace the defaults: `col`, `lty` and `lwd` take up to three values
#'   (observed, simulated mean, threshold), and the legend follows them;
#'   `pch` marks the observed points (by default filled where retained).
#' @return `x`, invisibly.
#' @examples
#' pa <- parallel_analysis(survey, nrep = 20, progress = FALSE)
#' plot(pa)
#' @export
plot.varnik_pa <- function(x, positions = x$p, main = NULL, ...) {
  positions <- min(x$p, check_count(positions, "positions", min = 1))
  k <- seq_len(positions)
  if (is.null(main)) main <- suggestion(x)
  ylab <- switch(x$method, fa = , efa = "eigenvalue of the reduced matrix", "eigenvalue")
  values <- cbind(x$observed[k], x$mean[k], x$threshold[k])
  # The caller's graphical parameters take the place of these defaults; the
  # lines' col, lty and lwd (one each for observed, mean and threshold), and
  # pch for the observed points, serve the legend too.
  dots <- list(...)
  args <- utils::modifyList(list(type = "l", lty = c(1, 2, 1), lwd = c(2, 1.5, 1.5),
                                 col = c("black", "grey40", "firebrick"), xlab = "position",
                                 ylab = ylab, main = main, xaxt = "n"), dots)
  pch <- if (!is.null(dots$pch)) dots$pch else ifelse(k <= x$retained, 19, 1)
  args$pch <- NULL
  line <- function(name, default) {
    value <- if (is.null(args[[name]])) default else args[[name]]
    rep_len(value, 3)
  }
  grDevices::dev.hold()
  on.exit(grDevices::dev.flush())
  do.call(graphics::matplot, c(list(k, values), args))
  graphics::axis(1, at = k)
  graphics::points(k, x$observed[k], pch = pch, col = line("col", "black")[1])
  graphics::legend("topright", bty = "n",
                   legend = c("observed", "simulated mean",
                              sprintf("simulated %s%% quantile", format(100 * x$quantile))),
                   lty = line("lty", 1), lwd = line("lwd", 1), pch = c(pch[1], NA, NA),
                   col = line("col", "black"))
  invisible(x)
}

kind_label <- function(method, count) {
  word <- if (method %in% c("fa", "efa")) "factor" else "component"
  if (count == 1) word else paste0(word, "s")
}

heading <- function(x) {
  what <- switch(x$method, pc = "principal components", fa = "common factors (reduced matrix)",
                 efa = "common factors (reduced matrix, one-factor communalities)",
                 fn = "eigenvalues of fn's matrix")
  text <- sprintf(paste0("Parallel analysis of %d ordinal items, %d respondents: %s of the ",
                         "polychoric correlations\n%d simulated data sets, threshold at their ",
                         "%s%% quantile"),
                  x$p, x$n, what, x$nrep, format(100 * x$quantile))
  generator <- generator_line(x)
  if (is.null(generator)) text else paste0(text, "\n", generator)
}

# Where the replicates came from, and how to draw them again.
generator_line <- function(x) {
  if (identical(x$generator, "R"))
    sprintf("Replicates from R's generator, L'Ecuyer-CMRG streams of seed %d (seed = %d repeats them)",
            x$seed, x$seed)
  else if (identical(x$generator, "native"))
    "Replicates from the native generator, seeded from the clock and the process id (not repeatable)"
}

suggestion <- function(x) {
  sprintf("Suggested: %d %s", x$retained, kind_label(x$method, x$retained))
}

print_table <- function(table, digits) {
  shown <- table
  for (column in c("observed", "mean", "threshold"))
    shown[[column]] <- formatC(table[[column]], format = "f", digits = digits)
  shown$retained <- ifelse(table$retained, "yes", "no")
  print(shown, row.names = FALSE, right = TRUE)
}
