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
  expect_identical(out[length(out)], "Suggested: 2 components")
  short <- capture.output(print(pa, positions = 2))
  expect_false(any(grepl("^ +3 ", short)))
  expect_true(any(grepl("2 more positions", short)))
  expect_identical(tail(capture.output(print(fixed_pa("fa"))), 1), "Suggested: 2 factors")
})

test_that("print says where the replicates came from and how to draw them again", {
  pa <- fixed_pa()
  pa$generator <- "R"
  pa$seed <- 42L
  out <- capture.output(print(pa))
  expect_identical(out[3], "Replicates from R's generator, L'Ecuyer-CMRG streams of seed 42 (seed = 42 repeats them)")
  pa$generator <- "native"
  pa$seed <- NULL
  expect_match(capture.output(print(pa))[3], "native generator, seeded from the clock and the process id")
  expect_match(capture.output(print(summary(pa)))[3], "native generator")
})

test_that("summary and as.data.frame give every position", {
  pa <- fixed_pa()
  df <- as.data.frame(pa)
  expect_identical(names(df), c("position", "observed", "mean", "threshold", "retained"))
  expect_identical(df$position, 1:4)
  expect_identical(df$retained, c(TRUE, TRUE, FALSE, FALSE))
  expect_equal(df$mean, c(1.4, 1.15, 0.95, 0.65))
  s <- summary(pa)
  expect_s3_class(s, "summary.varnik_pa")
  expect_identical(s$table, df)
  expect_identical(s$retained, 2L)
  out <- capture.output(print(s))
  expect_true(any(grepl("^ +4 +0\\.050 ", out)))
  expect_identical(out[length(out)], "Suggested: 2 components")
})

test_that("plot draws a scree plot and returns the analysis", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  pa <- fixed_pa()
  expect_identical(withVisible(plot(pa))$visible, FALSE)
  expect_identical(plot(pa, positions = 2, main = "two"), pa)
  expect_error(plot(pa, positions = 0), "positions")
})

test_that("plot takes the usual graphical parameters in place of its defaults", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  pa <- fixed_pa()
  seen <- new.env()
  # The first call's arguments (legend() calls points() too), or those among the ...
  keep <- function(what, names, dots = FALSE) {
    got <- if (dots) quote(list(...)[NAMES]) else quote(mget(NAMES))
    substitute(if (!exists(WHAT, envir = SEEN, inherits = FALSE)) assign(WHAT, GOT, envir = SEEN),
               list(WHAT = what, GOT = do.call(substitute, list(got, list(NAMES = names))),
                    SEEN = seen))
  }
  suppressMessages({
    trace("matplot", keep("matplot", c("type", "col", "lty", "lwd", "xlab", "ylab")),
          where = asNamespace("graphics"), print = FALSE)
    trace("points", keep("points", c("pch", "col"), dots = TRUE), where = asNamespace("graphics"), print = FALSE)
    trace("legend", keep("legend", c("col", "lty", "lwd", "pch")), where = asNamespace("graphics"),
          print = FALSE)
  })
  on.exit(suppressMessages(for (f in c("matplot", "points", "legend"))
    untrace(f, where = asNamespace("graphics"))), add = TRUE)
  cases <- list(
    # the parameters given, what matplot, points and legend are handed
    list(list(), list(type = "l", col = c("black", "grey40", "firebrick"), lty = c(1, 2, 1),
                      lwd = c(2, 1.5, 1.5), xlab = "position", ylab = "eigenvalue"),
         list(pch = c(19, 19, 1, 1), col = "black"),
         list(col = c("black", "grey40", "firebrick"), lty = c(1, 2, 1), lwd = c(2, 1.5, 1.5),
              pch = c(19, NA, NA))),
    list(list(col = 1:3, lty = 3, lwd = 4, type = "b", xlab = "k", ylab = "value", pch = 2),
         list(type = "b", col = 1:3, lty = 3, lwd = 4, xlab = "k", ylab = "value"),
         list(pch = 2, col = 1L),
         list(col = 1:3, lty = c(3, 3, 3), lwd = c(4, 4, 4), pch = c(2, NA, NA)))
  )
  for (case in cases) {
    rm(list = ls(seen), envir = seen)
    expect_identical(do.call(plot, c(list(pa), case[[1]])), pa)
    expect_identical(seen$matplot, case[[2]], info = deparse(case[[1]]))
    expect_identical(seen$points, case[[3]], info = deparse(case[[1]]))
    expect_identical(seen$legend, case[[4]], info = deparse(case[[1]]))
  }
})
