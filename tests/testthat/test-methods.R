# A fixed analysis, so the printed numbers are known.
fixed_pa <- function(method = "pc") {
  simulated <- rbind(c(1.3, 1.1, 0.9, 0.7), c(1.5, 1.2, 1.0, 0.6))
  varnik:::new_varnik_pa(c(2.5, 1.25, 0.2, 0.05), simulated, 0.5, diag(4),
                         c(a = 5L, b = 5L, c = 5L, d = 5L), 100L, method, quote(f()))
}

test_that("print shows the leading positions and the suggestion", {
  pa <- fixed_pa()
  out <- capture.output(res <- print(pa))
  expect_identical(res, pa)
  expect_match(out[1], "4 ordinal items, 100 respondents: principal components")
  expect_match(out[2], "2 simulated data sets, threshold at their 50% quantile")
  expect_true(any(grepl("^ +1 +2\\.500 +1\\.400 +1\\.400 +yes$", out)))
  expect_true(any(grepl("^ +2 +1\\.250 +1\\.150 +1\\.150 +yes$", out)))
  expect_true(any(grepl("^ +3 +0\\.200 +0\\.950 +0\\.950 +no$", out)))
  expect_true("Suggested: 2 components" %in% out)
  short <- capture.output(print(pa, positions = 2))
  expect_false(any(grepl("^ +3 ", short)))
  expect_true(any(grepl("2 more positions", short)))
  expect_true("Suggested: 2 factors" %in% capture.output(print(fixed_pa("fa"))))
})

test_that("print says where the replicates came from and how to draw them again", {
  pa <- fixed_pa()
  pa$generator <- "R"
  pa$seed <- 42L
  out <- capture.output(print(pa))
  expect_identical(out[3], "Replicates from R's generator, L'Ecuyer-CMRG streams of seed 42 (seed = 42 repeats them)")
  pa$generator <- "native"
  expect_identical(capture.output(print(pa))[3],
                   "Replicates from the native generator, seeded from the L'Ecuyer-CMRG streams of seed 42 (seed = 42 repeats them)")
  expect_match(capture.output(print(summary(pa)))[3], "native generator")
})

test_that("summary and as.data.frame give every position", {
  pa <- fixed_pa()
  df <- as.data.frame(pa)
  expect_identical(names(df), c("position", "observed", "mean", "threshold", "lower", "upper",
                                "retained", "uncertain"))
  expect_identical(df$lower, pa$lower)
  expect_identical(df$upper, pa$upper)
  expect_identical(attr(df, "notes"), summary(pa)$notes)
  expect_identical(df$position, 1:4)
  expect_identical(df$retained, c(TRUE, TRUE, FALSE, FALSE))
  expect_equal(df$mean, c(1.4, 1.15, 0.95, 0.65))
  s <- summary(pa)
  expect_s3_class(s, "summary.varnik_pa")
  expect_identical(s$table, structure(df, heywood = NULL, notes = NULL))
  expect_identical(s$table$lower, pa$lower)
  expect_identical(s$table$upper, pa$upper)
  expect_identical(s$retained, 2L)
  out <- capture.output(print(s))
  expect_true(any(grepl("^ +4 +0\\.050 ", out)))
  expect_true("Suggested: 2 components" %in% out)
  expect_true(any(grepl("^lower, upper: the 95% Monte Carlo interval of each threshold", out)))
})

test_that("plot draws a scree plot and returns the analysis", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  pa <- fixed_pa()
  expect_identical(withVisible(plot(pa))$visible, FALSE)
  expect_identical(plot(pa, positions = 2, main = "two"), pa)
  expect_error(plot(pa, positions = 0), "positions")
})

# What a plot drew, read from the device's display list: the lines and
# points (with their type, symbols, line type, colour and width), the
# legend's segments and labels, and the titles.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  lty <- function(v) if (identical(v, "solid")) "1" else as.character(v)
  col <- function(v) unname(grDevices::col2rgb(v)[, 1])
  out <- list(xy = list(), segments = NULL, text = NULL, title = NULL)
  for (op in grDevices::recordPlot()[[1]]) {
    call <- op[[2]]
    args <- call[-1]
    switch(call[[1]]$name,
      # plot.xy(xy, type, pch, lty, col, bg, cex, lwd, ...)
      C_plotXY = out$xy[[length(out$xy) + 1]] <-
        list(y = args[[1]]$y, type = args[[2]], pch = args[[3]], lty = lty(args[[4]]),
             col = col(args[[5]]), lwd = args[[8]]),
      C_segments = out$segments <- list(col = lapply(args$col, col),
                                        lty = vapply(args$lty, lty, ""), lwd = args$lwd),
      C_text = out$text <- args[[2]],
      C_title = out$title <- list(main = args[[1]], xlab = args[[3]], ylab = args[[4]]))
  }
  out
}

test_that("plot draws the observed, mean and threshold lines with the caller's parameters", {
  pa <- fixed_pa()
  rgb <- function(v) unname(grDevices::col2rgb(v)[, 1])
  cases <- list(
    list(args = list(), type = "l", col = c("black", "grey40", "firebrick"),
         lty = c("1", "2", "1"), lwd = c(2, 1.5, 1.5), pch = c(19, 19, 1, 1),
         xlab = "component", ylab = "eigenvalue"),
    list(args = list(col = 1:3, lty = 3, lwd = 4, type = "b", xlab = "k", ylab = "value", pch = 2),
         type = "b", col = 1:3, lty = c("3", "3", "3"), lwd = c(4, 4, 4), pch = 2,
         xlab = "k", ylab = "value")
  )
  for (case in cases) {
    info <- deparse(case$args)
    d <- drawn(expect_identical(do.call(plot, c(list(pa), case$args)), pa))
    # the three lines, then the observed points, then the legend's point
    expect_length(d$xy, 5)
    lines <- d$xy[1:3]
    expect_identical(lapply(lines, `[[`, "y"), list(pa$observed, pa$mean, pa$threshold), info = info)
    expect_identical(vapply(lines, `[[`, "", "type"), rep(case$type, 3), info = info)
    expect_identical(lapply(lines, `[[`, "col"), lapply(case$col, rgb), info = info)
    expect_identical(vapply(lines, `[[`, "", "lty"), case$lty, info = info)
    expect_identical(vapply(lines, `[[`, 0, "lwd"), case$lwd, info = info)
    points <- d$xy[[4]]
    expect_identical(points$y, pa$observed, info = info)
    expect_identical(points$type, "p")
    expect_equal(points$pch, case$pch, info = info)
    expect_identical(points$col, rgb(case$col[1]), info = info)
    # the legend: a segment per line in its style, the observed symbol, the labels
    expect_identical(d$segments$col, lapply(case$col, rgb), info = info)
    expect_identical(d$segments$lty, case$lty, info = info)
    expect_identical(d$segments$lwd, case$lwd, info = info)
    expect_equal(d$xy[[5]]$pch, case$pch[1], info = info)
    expect_identical(d$text, c("observed", "simulated mean", "simulated 50% quantile"))
    expect_identical(d$title, list(main = "Suggested: 2 components", xlab = case$xlab,
                                   ylab = case$ylab), info = info)
  }
})

test_that("plot's default axis label names the reduced matrix for factors", {
  d <- drawn(plot(fixed_pa("fa"), main = "two"))
  expect_identical(d$title$main, "two")
  expect_identical(d$title$ylab, "eigenvalue of the reduced matrix")
  expect_identical(d$title$xlab, "factor")
  expect_identical(drawn(plot(fixed_pa(), positions = 2))$xy[[1]]$y, c(2.5, 1.25))
})

# The fixed analysis of two methods: pc as in fixed_pa(), and efa with the
# values below its thresholds after the first.
fixed_two <- function() {
  pc <- rbind(c(1.3, 1.1, 0.9, 0.7), c(1.5, 1.2, 1.0, 0.6))
  efa <- rbind(c(0.6, 0.3, 0.1, -0.1), c(0.8, 0.4, 0.2, -0.2))
  varnik:::new_varnik_pa(list(pc = c(2.5, 1.25, 0.2, 0.05), efa = c(1.9, 0.3, 0.05, -0.3)),
                         list(pc = pc, efa = efa), 0.5, diag(4),
                         c(a = 5L, b = 5L, c = 5L, d = 5L), 100L, c("pc", "efa"), quote(f()))
}

test_that("several methods are printed, summarised and converted side by side", {
  pa <- fixed_two()
  expect_identical(pa$retained, c(pc = 2L, efa = 1L))
  expect_identical(colnames(pa$observed), c("pc", "efa"))
  expect_equal(pa$threshold[, "efa"], c(0.7, 0.35, 0.15, -0.15))
  out <- capture.output(print(pa))
  expect_match(out[1], "several methods \\(pc: principal components; efa: common factors")
  header <- grep("^position", out)
  expect_length(header, 1)
  expect_match(out[header - 1], "^ +pc +efa$")
  expect_match(out[header], "^position observed threshold retained observed threshold retained$")
  expect_true(any(grepl("^ +1 +2\\.500 +1\\.400 +yes +1\\.900 +0\\.700 +yes$", out)))
  expect_true(any(grepl("^ +2 +1\\.250 +1\\.150 +yes +0\\.300 +0\\.350 +no$", out)))
  expect_true("Suggested: 2 components (pc), 1 factor (efa)" %in% out)
  df <- as.data.frame(pa)
  expect_identical(names(df), c("method", "position", "observed", "mean", "threshold", "lower",
                                "upper", "retained", "uncertain"))
  expect_identical(df$method, rep(c("pc", "efa"), each = 4))
  expect_identical(df[df$method == "efa", "retained"], c(TRUE, FALSE, FALSE, FALSE))
  s <- summary(pa)
  expect_identical(s$retained, c(pc = 2L, efa = 1L))
  expect_identical(s$label, c("components", "factor"))
  so <- capture.output(print(s))
  expect_true(all(c("pc:", "efa:") %in% so))
  expect_true(any(grepl("^ +4 +-0\\.300 +-0\\.150 +-0\\.150 ", so)))
})

test_that("several methods are drawn in one panel, observed and threshold per method", {
  pa <- fixed_two()
  rgb <- function(v) unname(grDevices::col2rgb(v)[, 1])
  d <- drawn(plot(pa))
  # four lines (pc and efa observed, pc and efa threshold), then the points
  # of each method, then the legend's points
  lines <- d$xy[1:4]
  expect_identical(lapply(lines, `[[`, "y"),
                   list(pa$observed[, "pc"], pa$observed[, "efa"], pa$threshold[, "pc"],
                        pa$threshold[, "efa"]))
  expect_identical(vapply(lines, `[[`, "", "lty"), c("1", "1", "2", "4"))
  expect_identical(lapply(lines, `[[`, "col")[1:2], lapply(c("black", "royalblue3"), rgb))
  expect_identical(lapply(lines, `[[`, "col")[3:4], lapply(c("black", "royalblue3"), rgb))
  expect_equal(d$xy[[5]]$pch, c(19, 19, 1, 1))
  expect_equal(d$xy[[6]]$pch, c(17, 2, 2, 2))
  expect_equal(d$xy[[7]]$pch, c(19, 17))  # the legend's symbols, one per method
  expect_identical(d$text, c("pc observed", "efa observed", "pc threshold: 50% quantile",
                             "efa threshold: 50% quantile"))
  expect_identical(d$title$xlab, "component or factor")
  expect_identical(d$title$main, "Suggested: 2 components (pc), 1 factor (efa)")
  d <- drawn(plot(pa, col = c("red", "blue"), lty = c(3, 4), positions = 2))
  expect_identical(lapply(d$xy[1:4], `[[`, "col"), lapply(c("red", "blue", "red", "blue"), rgb))
  expect_identical(vapply(d$xy[1:4], `[[`, "", "lty"), c("3", "3", "4", "4"))
  expect_identical(d$xy[[1]]$y, c(2.5, 1.25))
})
