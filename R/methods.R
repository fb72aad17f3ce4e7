# The methods of a parallel analysis's result: print, summary, as.data.frame
# and plot, and the words they are written in.

#' Print, summarise and convert a parallel analysis
#'
#' `print()` shows a compact table of the leading positions (observed
#' eigenvalue, replicate mean, threshold, whether the position is retained)
#' and the suggestion; `summary()` gives the table of every position with
#' the Monte Carlo interval of each threshold; `as.data.frame()` returns the
#' table as a data frame. An analysis of several methods is shown side by
#' side, a group of columns per method.
#'
#' @section Monte Carlo error:
#' A threshold is itself an estimate from `nrep` replicates, and another
#' seed gives another. `summary()` shows, for every position, a 95%
#' interval for the threshold that infinitely many replicates would give:
#' for a quantile, the distribution-free interval between two order
#' statistics of the replicates' values (the number of replicates below the
#' quantile is binomial, so the interval holds it with probability at least
#' 0.95); for a mean, the mean plus and minus 1.96 standard errors. Too few
#' replicates leave no order statistic on one side (above the 95% quantile
#' of fewer than 72): that side then mirrors the other about the threshold,
#' an approximation (the sample quantile is close to normal); with none on
#' either side, the normal-theory standard error of a sample quantile sets
#' both. A quantile of 1, the largest replicate value, gets no interval. When an observed
#' eigenvalue that decides the count (a retained position, or the first
#' one not retained) lies inside its threshold's interval, `print()` and
#' `summary()` say the count is uncertain and roughly how many replicates
#' would settle it: the number with which the observed value would lie
#' outside the interval nine times in ten. The interval narrows as one over
#' the square root of the number of replicates; the threshold that
#' infinitely many replicates would give is known only to within today's
#' interval, so the number is worked out from both the interval's width and
#' the observed value's distance from the threshold, and it is larger the
#' closer the two are.
#'
#' @param x,object a `varnik_pa` object from [parallel_analysis()].
#' @param positions the number of leading positions to print; by default
#'   two more than the largest suggestion, at least five.
#' @param digits the number of decimal places printed.
#' @param row.names,optional not used; for compatibility with the generic.
#' @param ... not used.
#' @return `print()` returns `x` invisibly.
#'
#'   `summary()` returns an object of class `summary.varnik_pa`, a list with
#'   * `table`: the data frame of `as.data.frame()`, every position;
#'   * `retained`: the suggested number of components or factors (named by
#'     method when there are several);
#'   * `label`: `"component"`, `"components"`, `"factor"` or `"factors"`,
#'     as the suggestion reads, one per method;
#'   * `n`, `p`: the numbers of respondents and items;
#'   * `nrep`: the number of simulated data sets;
#'   * `method`: `"pc"`, `"fa"`, `"efa"` or `"fn"`, or several of the first
#'     three;
#'   * `quantile`, `rule`: the quantile and the rule of the threshold;
#'   * `level`: the confidence level of the intervals, 0.95;
#'   * `heywood`: with method `"efa"`, the number of replicates with a
#'     one-factor communality at its cap (see [parallel_analysis()]);
#'     `NULL` otherwise;
#'   * `heading`: the lines printed above the table;
#'   * `suggestion`: the line printed below it, such as
#'     `"Suggested: 3 components"`;
#'   * `notes`: the lines printed after the suggestion (what the interval
#'     is, the Heywood replicates, an uncertain count).
#'
#'   `as.data.frame()` returns a data frame with one row per position and
#'   columns `position`, `observed`, `mean`, `threshold`, `lower` and
#'   `upper` (the Monte Carlo interval of the threshold), `retained`
#'   (logical) and `uncertain` (logical: the observed eigenvalue decides the
#'   count and lies inside the interval); with several methods, one row per
#'   method and position, and a first column `method`. Its attributes
#'   `heywood` (as in `summary()`) and `notes` (the lines printed after the
#'   suggestion) keep what the printed result says beside the table.
#' @examples
#' pa <- parallel_analysis(survey, nrep = 20, progress = FALSE)
#' print(pa, positions = 4)
#' summary(pa)
#' head(as.data.frame(pa))
#' both <- parallel_analysis(survey, nrep = 20, method = c("pc", "efa"), progress = FALSE)
#' both
#' @name varnik_pa-methods
NULL

#' @rdname varnik_pa-methods
#' @export
print.varnik_pa <- function(x, positions = NULL, digits = 3, ...) {
  table <- as.data.frame(x)
  if (is.null(positions)) positions <- max(5L, max(x$retained) + 2L)
  positions <- min(x$p, check_count(positions, "positions", min = 1))
  cat(heading(x), "\n\n", sep = "")
  if (length(x$method) == 1) {
    print_table(table[seq_len(positions), .printed_columns, drop = FALSE], digits)
  } else {
    print_side_by_side(x, positions, digits)
  }
  if (positions < x$p)
    cat("... ", x$p - positions, " more positions (summary() shows all)\n", sep = "")
  cat("\n", suggestion(x), "\n", sep = "")
  note <- uncertainty_note(x, digits)
  if (length(note) > 0) cat(note, sep = "\n")
  invisible(x)
}

#' @rdname varnik_pa-methods
#' @export
summary.varnik_pa <- function(object, ...) summarise_pa(object, r_argument)

# The summary, the arguments its heading and notes name written by `arg`
# (as r_argument does).
summarise_pa <- function(object, arg) {
  table <- as.data.frame(object)
  attr(table, "heywood") <- attr(table, "notes") <- NULL
  retained <- object$retained
  structure(list(table = table, retained = retained,
                 label = vapply(seq_along(object$method), function(i)
                   kind_label(object$method[i], retained[[i]]), ""),
                 n = object$n, p = object$p, nrep = object$nrep, method = object$method,
                 quantile = object$quantile, rule = object$rule, level = object$level,
                 heywood = object$heywood, heading = heading(object, arg),
                 suggestion = suggestion(object),
                 notes = result_notes(object, 3, arg)),
            class = "summary.varnik_pa")
}

#' @rdname varnik_pa-methods
#' @export
print.summary.varnik_pa <- function(x, digits = 3, ...) {
  cat(x$heading, "\n\n", sep = "")
  if (length(x$method) == 1) {
    print_table(x$table, digits)
  } else {
    for (m in x$method) {
      cat(m, ":\n", sep = "")
      rows <- x$table$method == m
      print_table(x$table[rows, names(x$table) != "method", drop = FALSE], digits)
      cat("\n")
    }
  }
  cat("\n", x$suggestion, "\n", sep = "")
  if (length(x$notes) > 0) cat(x$notes, sep = "\n")
  invisible(x)
}

#' @rdname varnik_pa-methods
#' @export
as.data.frame.varnik_pa <- function(x, row.names = NULL, optional = FALSE, ...) {
  one <- function(m) {
    part <- method_part(x, m)
    position <- seq_along(part$observed)
    uncertain <- position %in% uncertain_positions(part$observed, part$lower, part$upper,
                                                   part$retained)
    data.frame(position = position, observed = part$observed, mean = part$mean,
               threshold = part$threshold, lower = part$lower, upper = part$upper,
               retained = position <= part$retained, uncertain = uncertain)
  }
  table <- if (length(x$method) == 1) one(x$method)
           else do.call(rbind, lapply(x$method, function(m) cbind(method = m, one(m))))
  # What the printed notes say beside the table: the replicates with a
  # Heywood case (method "efa") and the notes' lines.
  attr(table, "heywood") <- x$heywood
  attr(table, "notes") <- result_notes(x, 3, r_argument)
  table
}

# The lines printed after the suggestion: what the interval is, the Heywood
# replicates, an uncertain count.
result_notes <- function(x, digits = 3, arg = r_argument) {
  c(interval_line(x), heywood_line(x), uncertainty_note(x, digits, arg))
}

# The columns print() shows of the table.
.printed_columns <- c("position", "observed", "mean", "threshold", "retained")

#' Scree plot of a parallel analysis
#'
#' Draws the observed eigenvalues by position with the mean and the
#' threshold of the simulated ones, a legend, and the suggestion in the
#' title; the x axis counts components (method `"pc"`) or factors. The
#' retained positions are drawn filled. An analysis of several methods is
#' drawn in one panel, a colour and a symbol per method: its observed
#' eigenvalues as a solid line and its threshold as a line of its own dash,
#' the legend naming each method and the rule of its threshold.
#'
#' @param x a `varnik_pa` object from [parallel_analysis()].
#' @param positions the number of leading positions to draw (all by default).
#' @param main the title; by default the suggestion.
#' @param ... graphical parameters passed to [graphics::matplot()], which
#'   replace the defaults: `col`, `lty` and `lwd` take up to three values
#'   (observed, simulated mean, threshold), and the legend follows them;
#'   `pch` marks the observed points (by default filled where retained).
#'   With several methods, `col` takes one colour per method, and `lty` and
#'   `lwd` up to two values (observed, threshold).
#' @return `x`, invisibly.
#' @examples
#' pa <- parallel_analysis(survey, nrep = 20, progress = FALSE)
#' plot(pa)
#' both <- parallel_analysis(survey, nrep = 20, method = c("pc", "efa"), progress = FALSE)
#' plot(both)
#' @export
plot.varnik_pa <- function(x, positions = x$p, main = NULL, ...) {
  positions <- min(x$p, check_count(positions, "positions", min = 1))
  if (length(x$method) > 1) return(plot_methods(x, positions, main, ...))
  k <- seq_len(positions)
  if (is.null(main)) main <- suggestion(x)
  ylab <- switch(x$method, fa = , efa = "eigenvalue of the reduced matrix", "eigenvalue")
  values <- cbind(x$observed[k], x$mean[k], x$threshold[k])
  # The caller's graphical parameters take the place of these defaults; the
  # lines' col, lty and lwd (one each for observed, mean and threshold), and
  # pch for the observed points, serve the legend too.
  dots <- list(...)
  args <- utils::modifyList(list(type = "l", lty = c(1, 2, 1), lwd = c(2, 1.5, 1.5),
                                 col = c("black", "grey40", "firebrick"), xlab = axis_label(x),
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
                   legend = c("observed", "simulated mean", threshold_label(x)),
                   lty = line("lty", 1), lwd = line("lwd", 1), pch = c(pch[1], NA, NA),
                   col = line("col", "black"))
  invisible(x)
}

# Several methods in one panel: per method, its observed eigenvalues (solid,
# a symbol of its own, filled where retained) and its threshold (a dash of
# its own), in a colour of its own; the legend names each method and the
# rule of the thresholds.
.method_symbols <- list(filled = c(19, 17, 15, 18), open = c(1, 2, 0, 5))
.threshold_dashes <- c(2, 4, 3, 5)

plot_methods <- function(x, positions, main, ...) {
  k <- seq_len(positions)
  methods <- x$method
  several <- seq_along(methods)
  if (is.null(main)) main <- suggestion(x)
  dots <- list(...)
  col <- rep_len(if (!is.null(dots$col)) dots$col
                 else c("black", "royalblue3", "firebrick", "darkgreen")[several],
                 length(methods))
  # Observed lines solid and threshold lines dashed, each method's dash its
  # own; the caller's lty gives the two styles for every method.
  lty <- if (!is.null(dots$lty)) {
    given <- rep_len(dots$lty, 2)
    list(observed = rep(given[1], length(methods)), threshold = rep(given[2], length(methods)))
  } else {
    list(observed = rep(1, length(methods)), threshold = .threshold_dashes[several])
  }
  lwd <- rep_len(if (!is.null(dots$lwd)) dots$lwd else c(2, 1.5), 2)
  values <- cbind(x$observed[k, , drop = FALSE], x$threshold[k, , drop = FALSE])
  args <- utils::modifyList(list(type = "l", xlab = axis_label(x), ylab = "eigenvalue",
                                 main = main, xaxt = "n"), dots)
  args$col <- rep(col, 2)
  args$lty <- c(lty$observed, lty$threshold)
  args$lwd <- rep(lwd, each = length(methods))
  args$pch <- NULL
  grDevices::dev.hold()
  on.exit(grDevices::dev.flush())
  do.call(graphics::matplot, c(list(k, values), args))
  graphics::axis(1, at = k)
  symbol <- if (!is.null(dots$pch)) list(filled = rep_len(dots$pch, length(methods)),
                                         open = rep_len(dots$pch, length(methods)))
            else .method_symbols
  for (i in several) {
    pch <- ifelse(k <= x$retained[[i]], symbol$filled[i], symbol$open[i])
    graphics::points(k, x$observed[k, i], pch = pch, col = col[i])
  }
  graphics::legend("topright", bty = "n",
                   legend = c(paste(methods, "observed"),
                              paste(methods, "threshold:", rule_short(x))),
                   col = rep(col, 2), lty = c(lty$observed, lty$threshold),
                   lwd = rep(lwd, each = length(methods)),
                   pch = c(symbol$filled[several], rep(NA, length(methods))))
  invisible(x)
}

# The x axis of a scree plot: what a position counts, as a paper names it.
axis_label <- function(x) {
  factors <- x$method %in% c("fa", "efa")
  if (all(x$method == "pc")) "component" else if (all(factors)) "factor"
  else if (any(x$method == "fn")) "position" else "component or factor"
}

# The rule of the thresholds in a few words, for a legend.
rule_short <- function(x) {
  q <- format(100 * x$quantile)
  switch(if (is.null(x$rule)) "quantile" else x$rule,
         quantile = sprintf("%s%% quantile", q), mean = "mean",
         crawford = sprintf("%s%% quantile, then mean", q))
}

kind_label <- function(method, count) {
  word <- if (method %in% c("fa", "efa")) "factor" else "component"
  if (count == 1) word else paste0(word, "s")
}

method_words <- function(method) {
  switch(method, pc = "principal components", fa = "common factors (reduced matrix)",
         efa = "common factors (reduced matrix, one-factor communalities)",
         fn = "eigenvalues of fn's matrix")
}

# How the threshold is made from the replicates, as the heading says it.
rule_words <- function(x) {
  q <- format(100 * x$quantile)
  switch(if (is.null(x$rule)) "quantile" else x$rule,
         quantile = sprintf("threshold at their %s%% quantile", q),
         mean = "threshold at their mean",
         crawford = sprintf("threshold at their %s%% quantile at position 1, their mean after it",
                            q))
}

threshold_label <- function(x) {
  switch(if (is.null(x$rule)) "quantile" else x$rule,
         quantile = sprintf("simulated %s%% quantile", format(100 * x$quantile)),
         mean = "threshold (simulated mean)",
         crawford = sprintf("threshold (%s%% quantile, then mean)", format(100 * x$quantile)))
}

heading <- function(x, arg = r_argument) {
  what <- if (length(x$method) == 1) method_words(x$method)
          else paste0("several methods (",
                      paste(vapply(x$method, function(m) paste0(m, ": ", method_words(m)), ""),
                            collapse = "; "), ")")
  text <- sprintf(paste0("Parallel analysis of %d ordinal items, %d respondents: %s of the ",
                         "polychoric correlations%s\n%d simulated data sets, %s"),
                  x$p, x$n, what, if (isTRUE(x$exact)) " (exact estimates)" else "",
                  x$nrep, rule_words(x))
  generator <- generator_line(x, arg)
  if (is.null(generator)) text else paste0(text, "\n", generator)
}

# Where the replicates came from, and how to draw them again.
generator_line <- function(x, arg = r_argument) {
  if (identical(x$generator, "R"))
    sprintf("Replicates from R's generator, L'Ecuyer-CMRG streams of seed %d (%s repeats them)",
            x$seed, arg("seed", I(sprintf("%d", x$seed))))
  else if (identical(x$generator, "native"))
    sprintf("Replicates from the native generator, seeded from the L'Ecuyer-CMRG streams of seed %d (%s repeats them)",
            x$seed, arg("seed", I(sprintf("%d", x$seed))))
}

suggestion <- function(x) {
  if (length(x$method) == 1)
    return(sprintf("Suggested: %d %s", x$retained, kind_label(x$method, x$retained)))
  counts <- vapply(seq_along(x$method), function(i)
    sprintf("%d %s (%s)", x$retained[[i]], kind_label(x$method[i], x$retained[[i]]),
            x$method[i]), "")
  paste0("Suggested: ", paste(counts, collapse = ", "))
}

# What the interval columns of the summary are.
interval_line <- function(x) {
  level <- format(100 * x$level)
  by <- switch(x$rule, quantile = "the order statistics of the replicates",
               mean = "the standard error of the mean",
               crawford = "the order statistics at position 1, the standard error of the mean after it")
  text <- sprintf("lower, upper: the %s%% Monte Carlo interval of each threshold, from %s",
                  level, by)
  ranks <- quantile_ranks(x$nrep, x$quantile, x$level)
  if (x$rule != "mean" && x$quantile < 1 && (ranks[1] < 1 || ranks[2] > x$nrep))
    text <- paste0(text, " (too few replicates for one side: it mirrors the other)")
  text
}

# How many replicates put an efa communality at its cap.
heywood_line <- function(x) {
  if (is.null(x$heywood)) return(NULL)
  share <- 100 * x$heywood / x$nrep
  sprintf(paste0("efa: %d of %d replicates (%s%%) have a one-factor communality at the cap ",
                 "of 0.995 (a Heywood case), which raises their first eigenvalue%s"),
          x$heywood, x$nrep, format(round(share, 1)),
          if (isTRUE(x$heywood_observed > 0))
            sprintf("; so does the observed matrix (%d %s)", x$heywood_observed,
                    if (x$heywood_observed == 1) "item" else "items")
          else "")
}

# The lines saying which suggested counts are within simulation noise of
# their thresholds, and roughly how many replicates would settle them;
# nothing when every count is clear.
uncertainty_note <- function(x, digits = 3, arg = r_argument) {
  out <- character(0)
  level <- format(100 * x$level)
  for (m in x$method) {
    part <- method_part(x, m)
    at <- uncertain_positions(part$observed, part$lower, part$upper, part$retained)
    if (length(at) == 0) next
    need <- max(replicates_to_settle(x, m, at))
    f <- function(v) trimws(formatC(v, format = "f", digits = digits))
    where <- paste(sprintf("%d (%s, interval %s to %s)", at, f(part$observed[at]),
                           f(part$lower[at]), f(part$upper[at])), collapse = ", ")
    count <- if (length(x$method) > 1) sprintf("The count of %s", m) else "The count"
    several <- length(at) > 1
    out <- c(out, sprintf(paste0("%s is uncertain: the observed %s at %s %s %s inside the %s%% ",
                                 "Monte Carlo %s of %s %s; %s"),
                          count, if (several) "eigenvalues" else "eigenvalue",
                          if (several) "positions" else "position", where,
                          if (several) "lie" else "lies", level,
                          if (several) "intervals" else "interval",
                          if (several) "their" else "its",
                          if (several) "thresholds" else "threshold", settle_words(need, x, arg)))
  }
  out
}

settle_words <- function(need, x, arg = r_argument) {
  if (!is.finite(need)) return("far more replicates would be needed to settle it")
  if (need > 1e7) return("more than 10 million replicates would be needed to settle it")
  rounded <- signif(ceiling(need), 2)
  if (rounded <= x$nrep) rounded <- signif(2 * x$nrep, 2)
  sprintf("about %s replicates would settle it (%s)",
          format(rounded, big.mark = ",", scientific = FALSE),
          arg("nrep", I(format(x$nrep, big.mark = ","))))
}

print_table <- function(table, digits) {
  shown <- table
  for (column in intersect(c("observed", "mean", "threshold", "lower", "upper"), names(table)))
    shown[[column]] <- formatC(table[[column]], format = "f", digits = digits)
  shown$retained <- ifelse(table$retained, "yes", "no")
  if (!is.null(table$uncertain)) {
    # marked only where the count is uncertain
    if (any(table$uncertain)) shown$uncertain <- ifelse(table$uncertain, "yes", "")
    else shown$uncertain <- NULL
  }
  print(shown, row.names = FALSE, right = TRUE)
}

# The leading positions of several methods side by side: per method, its
# observed eigenvalue, threshold and whether it is retained, under the
# method's name.
print_side_by_side <- function(x, positions, digits) {
  k <- seq_len(positions)
  f <- function(v) formatC(v, format = "f", digits = digits)
  columns <- list(c("", "position", as.character(k)))
  for (i in seq_along(x$method)) {
    m <- x$method[i]
    columns <- c(columns, list(
      c(m, "observed", f(x$observed[k, i])),
      c("", "threshold", f(x$threshold[k, i])),
      c("", "retained", ifelse(k <= x$retained[[i]], "yes", "no"))))
  }
  widths <- vapply(columns, function(col) max(nchar(col[-1])), 1)
  # The method's name stands over its first column, left-aligned.
  lines <- character(length(k) + 2L)
  for (j in seq_along(columns)) {
    col <- columns[[j]]
    body <- formatC(col[-1], width = widths[j])
    top <- formatC(col[1], width = widths[j], flag = "-")
    lines <- paste(lines, c(top, body), sep = if (j == 1) "" else " ")
  }
  cat(sub(" +$", "", lines), sep = "\n")
}
