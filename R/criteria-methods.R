# The methods of retention_criteria()'s result: print, summary,
# as.data.frame and plot.

#' Print, summarise, convert and plot retention criteria
#'
#' `print()` shows one line per criterion: its count and, for the
#' simulation-based criteria, whether the count is within simulation noise
#' of its decision. `summary()` adds each criterion's table: parallel
#' analysis's (see [summary.varnik_pa()]), revised parallel analysis's
#' steps (the observed reduced eigenvalue, its threshold and the threshold's
#' Monte Carlo interval), comparison data's steps (the mean RMSR of the
#' samples, the p value of each test and its approximate interval), the MAP
#' values and the empirical Kaiser references. `as.data.frame()` gives the
#' counts as a data frame, and `plot()` each criterion's curve against its
#' reference, one panel per criterion.
#'
#' A revised parallel analysis count is uncertain when an observed
#' eigenvalue that decides it lies inside its threshold's interval; a
#' comparison-data count when the level `alpha` lies inside the interval of
#' the p value of the test that decided it (or of a test it passed).
#' More replicates (`nrep`) settle an uncertain revised parallel analysis;
#' more samples (`samples`) settle an uncertain comparison-data count only
#' when the two factor counts truly differ, since the test's p value between
#' equal ones stays spread over (0, 1) whatever the number of samples.
#'
#' @param x,object a `varnik_criteria` object from [retention_criteria()].
#' @param digits the number of decimal places printed.
#' @param row.names,optional not used; for compatibility with the generic.
#' @param main the overall title; by default none.
#' @param ... not used by `print()`, `summary()` and `as.data.frame()`;
#'   graphical parameters for every panel of `plot()`.
#' @return `print()` and `plot()` return `x` invisibly. `summary()`
#'   returns an object of class `summary.varnik_criteria`: a list with
#'   `table` (as `as.data.frame()`), `pa` (the summary of parallel
#'   analysis, or `NULL`), `rpa`, `cd`, `map` and `ekc` (data frames, or
#'   `NULL`) and `notes`. `as.data.frame()` returns a data frame with a row
#'   per count and the columns `criterion` (the code, such as `"rpa"`),
#'   `name`, `retained` and `uncertain` (logical; `NA` for the criteria
#'   without simulation).
#' @examples
#' rc <- retention_criteria(survey, nrep = 20, samples = 40, population = 2000,
#'                          seed = 1, progress = FALSE)
#' summary(rc)
#' plot(rc)
#' @name varnik_criteria-methods
NULL

#' @rdname varnik_criteria-methods
#' @export
as.data.frame.varnik_criteria <- function(x, row.names = NULL, optional = FALSE, ...) {
  codes <- names(x$retained)
  base <- sub("^pa_.*", "pa", codes)
  name <- unname(.criteria[base])
  several <- base == "pa" & codes != "pa"
  name[several] <- paste0(name[several], " (", sub("^pa_", "", codes[several]), ")")
  uncertain <- vapply(codes, function(code) criterion_uncertain(x, code), NA)
  data.frame(criterion = codes, name = name, retained = unname(x$retained),
             uncertain = unname(uncertain), stringsAsFactors = FALSE)
}

# Whether the count of one criterion is within simulation noise of its
# decision; NA for the criteria without simulation.
criterion_uncertain <- function(x, code) {
  if (code == "pa" || startsWith(code, "pa_")) {
    method <- if (code == "pa") x$pa$method else sub("^pa_", "", code)
    part <- method_part(x$pa, method)
    return(length(uncertain_positions(part$observed, part$lower, part$upper,
                                      part$retained)) > 0)
  }
  if (code == "rpa") return(length(rpa_uncertain(x$rpa)) > 0)
  if (code == "cd") return(length(cd_uncertain(x$cd)) > 0)
  NA
}

# The steps of revised parallel analysis whose observed eigenvalue lies
# inside its threshold's interval.
rpa_uncertain <- function(rpa) {
  k <- seq_along(rpa$threshold)
  o <- rpa$observed[k]
  k[o > 0 & o >= rpa$lower & o <= rpa$upper]
}

# The tests of comparison data whose p value's interval holds alpha.
cd_uncertain <- function(cd) {
  k <- which(!is.na(cd$p_value))
  k[cd$p_lower[k] <= cd$alpha & cd$alpha <= cd$p_upper[k]]
}

criteria_heading <- function(x) {
  sprintf(paste0("Retention criteria for %d ordinal items, %d respondents, from their ",
                 "polychoric correlations%s\nSimulations from the L'Ecuyer-CMRG streams of ",
                 "seed %d (seed = %d repeats them)"),
          x$p, x$n, if (isTRUE(x$exact)) " (exact estimates)" else "", x$seed, x$seed)
}

# What each simulation-based criterion was run with.
criteria_settings <- function(x) {
  c(if (!is.null(x$pa)) sprintf("parallel analysis: %s", sub("\n.*", "", rule_line(x$pa))),
    if (!is.null(x$rpa)) sprintf(paste0("revised parallel analysis: %d replicates per step, ",
                                        "threshold at their %s%% quantile"),
                                 x$nrep, format(100 * x$quantile)),
    if (!is.null(x$cd)) sprintf(paste0("comparison data: populations of %s, %d samples each, ",
                                       "Mann-Whitney tests at alpha = %s"),
                                format(x$population, big.mark = ","), x$samples,
                                format(x$alpha)))
}

rule_line <- function(pa) sprintf("%d replicates, %s", pa$nrep, rule_words(pa))

# The notes on uncertain counts.
criteria_notes <- function(x, digits = 3) {
  f <- function(v) trimws(formatC(v, format = "f", digits = digits))
  out <- character(0)
  if (!is.null(x$pa)) out <- c(out, uncertainty_note(x$pa, digits))
  if (!is.null(x$rpa)) {
    at <- rpa_uncertain(x$rpa)
    if (length(at) > 0)
      out <- c(out, sprintf(paste0("The revised parallel analysis count is uncertain: the ",
                                   "observed reduced eigenvalue at step %s lies inside the ",
                                   "95%% Monte Carlo interval of its threshold; more ",
                                   "replicates (nrep) would settle it"),
                            paste(sprintf("%d (%s, interval %s to %s)", at,
                                          f(x$rpa$observed[at]), f(x$rpa$lower[at]),
                                          f(x$rpa$upper[at])), collapse = ", ")))
  }
  if (!is.null(x$cd)) {
    at <- cd_uncertain(x$cd)
    if (length(at) > 0)
      out <- c(out, sprintf(paste0("The comparison data count is uncertain: alpha = %s lies ",
                                   "inside the approximate 95%% Monte Carlo interval of the p ",
                                   "value of %s; more samples settle it when the two counts ",
                                   "differ, while a p value near alpha from equal ones stays ",
                                   "as uncertain with any number"),
                            format(x$cd$alpha),
                            paste(sprintf("%d against %d factors (p = %s, interval %s to %s)",
                                          at, at - 1L, f(x$cd$p_value[at]),
                                          f(x$cd$p_lower[at]), f(x$cd$p_upper[at])),
                                  collapse = ", ")))
  }
  out
}

#' @rdname varnik_criteria-methods
#' @export
print.varnik_criteria <- function(x, digits = 3, ...) {
  table <- as.data.frame(x)
  cat(criteria_heading(x), "\n\n", sep = "")
  shown <- data.frame(criterion = table$name, retained = table$retained,
                      note = ifelse(is.na(table$uncertain), "",
                                    ifelse(table$uncertain, "uncertain", "")))
  names(shown) <- c("criterion", "factors", "")
  print(shown, row.names = FALSE, right = FALSE)
  settings <- criteria_settings(x)
  if (length(settings) > 0) cat("\n", paste(settings, collapse = "\n"), "\n", sep = "")
  notes <- criteria_notes(x, digits)
  if (length(notes) > 0) cat("\n", paste(notes, collapse = "\n"), "\n", sep = "")
  invisible(x)
}

#' @rdname varnik_criteria-methods
#' @export
summary.varnik_criteria <- function(object, ...) {
  x <- object
  rpa <- if (!is.null(x$rpa)) {
    k <- seq_along(x$rpa$threshold)
    data.frame(step = k, factors_fitted = k - 1L, observed = x$rpa$observed[k],
               threshold = x$rpa$threshold, lower = x$rpa$lower, upper = x$rpa$upper,
               retained = k <= x$rpa$retained)
  }
  cd <- if (!is.null(x$cd)) {
    k <- seq_len(ncol(x$cd$rmsr))
    data.frame(factors = k, population_fit = x$cd$fit, mean_rmsr = colMeans(x$cd$rmsr),
               p_value = x$cd$p_value, p_lower = x$cd$p_lower, p_upper = x$cd$p_upper)
  }
  map <- if (!is.null(x$map))
    data.frame(components = seq_along(x$map$squared) - 1L, squared = x$map$squared,
               fourth = x$map$fourth)
  ekc <- if (!is.null(x$ekc))
    data.frame(position = seq_along(x$ekc$observed), observed = x$ekc$observed,
               reference = x$ekc$reference,
               retained = seq_along(x$ekc$observed) <= x$retained[["ekc"]])
  structure(list(table = as.data.frame(x), heading = criteria_heading(x),
                 settings = criteria_settings(x),
                 pa = if (!is.null(x$pa)) summary(x$pa), rpa = rpa, cd = cd, map = map,
                 ekc = ekc, notes = criteria_notes(x)),
            class = "summary.varnik_criteria")
}

#' @rdname varnik_criteria-methods
#' @export
print.summary.varnik_criteria <- function(x, digits = 3, ...) {
  cat(x$heading, "\n\n", sep = "")
  shown <- x$table[c("name", "retained", "uncertain")]
  names(shown) <- c("criterion", "factors", "uncertain")
  print(shown, row.names = FALSE, right = FALSE)
  section <- function(title, table) {
    if (is.null(table)) return()
    cat("\n", title, ":\n", sep = "")
    for (column in names(table))
      if (is.double(table[[column]]))
        table[[column]] <- formatC(table[[column]], format = "f", digits = digits)
    if (!is.null(table$retained)) table$retained <- ifelse(table$retained, "yes", "no")
    print(table, row.names = FALSE, right = TRUE)
  }
  if (!is.null(x$pa)) {
    cat("\n")
    print(x$pa, digits = digits)
  }
  section("Revised parallel analysis (reduced matrix, step k with k - 1 factors fitted)", x$rpa)
  section("Comparison data (RMSR of the samples' eigenvalues)", x$cd)
  section("Minimum average partial (after 0, 1, ... components)", x$map)
  section("Empirical Kaiser criterion", x$ekc)
  if (length(x$settings) > 0) cat("\n", paste(x$settings, collapse = "\n"), "\n", sep = "")
  if (length(x$notes) > 0) cat("\n", paste(x$notes, collapse = "\n"), "\n", sep = "")
  invisible(x)
}

#' @rdname varnik_criteria-methods
#' @export
plot.varnik_criteria <- function(x, main = NULL, ...) {
  panels <- setdiff(x$criteria, if (all(c("map", "map4") %in% x$criteria)) "map4")
  rows <- ceiling(length(panels) / 2)
  old <- graphics::par(mfrow = c(rows, min(2L, length(panels))),
                       mar = c(4, 4, 2.5, 1), oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
  on.exit(graphics::par(old))
  count <- function(code) x$retained[[code]]
  title <- function(name, k) sprintf("%s: %d", name, k)
  pair <- function(position, observed, reference, name, k, ylab, legend) {
    graphics::matplot(position, cbind(observed, reference), type = "l", lty = c(1, 2),
                      lwd = c(2, 1.5), col = c("black", "firebrick"), xlab = "position",
                      ylab = ylab, main = title(name, k), ...)
    graphics::points(position, observed, pch = ifelse(position <= k, 19, 1))
    graphics::legend("topright", bty = "n", legend = legend, lty = c(1, 2),
                     col = c("black", "firebrick"), cex = 0.8)
  }
  for (panel in panels) {
    switch(panel,
           pa = {
             part <- method_part(x$pa, x$pa$method[1])
             k <- seq_along(part$observed)
             pair(k, part$observed, part$threshold,
                  paste0("parallel analysis (", x$pa$method[1], ")"), part$retained,
                  "eigenvalue", c("observed", "threshold"))
           },
           rpa = {
             k <- seq_along(x$rpa$threshold)
             pair(k, x$rpa$observed[k], x$rpa$threshold, "revised parallel analysis",
                  x$rpa$retained, "eigenvalue of the reduced matrix",
                  c("observed", "threshold (k - 1 factors)"))
           },
           cd = {
             k <- seq_len(ncol(x$cd$rmsr))
             q <- apply(x$cd$rmsr, 2, stats::quantile, c(0.25, 0.5, 0.75))
             graphics::plot(k, q[2, ], type = "b", pch = ifelse(k <= x$cd$retained, 19, 1),
                            ylim = range(q), xlab = "factors", ylab = "RMSR of eigenvalues",
                            main = title("comparison data", x$cd$retained), xaxt = "n", ...)
             graphics::axis(1, at = k)
             graphics::arrows(k, q[1, ], k, q[3, ], angle = 90, code = 3, length = 0.03)
           },
           map = {
             m <- seq_along(x$map$squared) - 1L
             both <- all(c("map", "map4") %in% x$criteria)
             values <- if (both) cbind(x$map$squared / max(x$map$squared, na.rm = TRUE),
                                       x$map$fourth / max(x$map$fourth, na.rm = TRUE))
                       else x$map$squared
             graphics::matplot(m, values, type = "l", lty = c(1, 2), col = c("black", "royalblue3"),
                               lwd = 2, xlab = "components partialled out",
                               ylab = if (both) "average partial (scaled)" else "average squared partial",
                               main = if (both) sprintf("MAP: %d, fourth powers: %d", count("map"),
                                                        count("map4"))
                                      else title("MAP", count("map")), ...)
             if (both) graphics::legend("topright", bty = "n", legend = c("squared", "fourth powers"),
                                        lty = c(1, 2), col = c("black", "royalblue3"), cex = 0.8)
           },
           map4 = {
             m <- seq_along(x$map$fourth) - 1L
             graphics::plot(m, x$map$fourth, type = "l", lwd = 2, xlab = "components partialled out",
                            ylab = "average fourth-power partial",
                            main = title("MAP, fourth powers", count("map4")), ...)
           },
           ekc = {
             k <- seq_along(x$ekc$observed)
             pair(k, x$ekc$observed, x$ekc$reference, "empirical Kaiser criterion", count("ekc"),
                  "eigenvalue", c("observed", "reference"))
           })
  }
  if (!is.null(main)) graphics::mtext(main, outer = TRUE, cex = 1.2)
  invisible(x)
}
