# The decision rules, the Monte Carlo intervals of the thresholds and the
# counts drawn from them, on replicate matrices small enough to work by hand.

# Five replicates of three positions; by hand, the type-7 80% quantile of
# each column is x(4) + 0.2 (x(5) - x(4)) and the mean the middle value.
five <- rbind(c(3.0, 1.4, 0.9), c(2.6, 1.2, 1.0), c(2.2, 1.5, 0.7), c(2.8, 1.1, 0.8),
              c(2.4, 1.3, 0.6))
five_q80 <- c(2.84, 1.42, 0.92)
five_mean <- c(2.6, 1.3, 0.8)

test_that("each rule makes its thresholds and counts as worked out by hand", {
  cases <- list(
    # observed, rule, threshold, retained
    list(c(2.7, 1.35, 0.85), "quantile", five_q80, 0L),
    list(c(2.7, 1.35, 0.85), "mean", five_mean, 3L),
    list(c(2.7, 1.35, 0.85), "crawford", c(2.84, 1.3, 0.8), 0L),
    list(c(2.9, 1.35, 0.85), "quantile", five_q80, 1L),
    list(c(2.9, 1.35, 0.85), "crawford", c(2.84, 1.3, 0.8), 3L),
    list(c(2.9, 1.35, 0.75), "crawford", c(2.84, 1.3, 0.8), 2L),
    list(c(2.9, 1.35, 0.75), "mean", five_mean, 2L)
  )
  for (case in cases) {
    pa <- varnik:::new_varnik_pa(case[[1]], five, 0.8, diag(3), c(a = 2L), 10L, "pc",
                                 quote(f()), rule = case[[2]])
    info <- paste(case[[2]], format(case[[1]]))
    expect_equal(pa$threshold, case[[3]], tolerance = 1e-12, info = info)
    expect_identical(pa$retained, case[[4]], info = info)
    expect_identical(pa$rule, case[[2]])
    expect_equal(pa$mean, five_mean)
  }
})

test_that("thresholds and interval centres are stats::quantile's doubles", {
  set.seed(20)
  # nrep, quantile, values rounded to make ties (NULL: none)
  cases <- list(list(100, 0.95, NULL), list(1000, 0.95, NULL), list(7, 0.5, NULL),
                list(1, 0.95, NULL), list(60, 1, NULL), list(33, 0.99, 1), list(50, 0.8, 0),
                list(13, 1 / 3, NULL))
  for (case in cases) {
    sim <- matrix(rnorm(case[[1]] * 6, mean = rep(6:1, each = case[[1]])), case[[1]])
    if (!is.null(case[[3]])) sim <- round(sim, case[[3]])
    sim[, 6] <- -0.25  # a constant column
    info <- paste(case[[1]], case[[2]])
    want <- apply(sim, 2, stats::quantile, probs = case[[2]], names = FALSE)
    sorted <- varnik:::sorted_columns(sim)
    expect_identical(sorted, matrix(apply(sim, 2, sort), nrow(sim)), info = info)
    expect_identical(varnik:::column_quantiles(sorted, case[[2]]), want, info = info)
    expect_identical(varnik:::rule_threshold(sim, "quantile", case[[2]]), want, info = info)
    expect_identical(varnik:::rule_threshold(sim, "crawford", case[[2]]),
                     c(want[1], colMeans(sim)[-1]), info = info)
  }
  expect_error(varnik:::method_decision(1:2, cbind(c(1, NA), 2:3), "quantile", 0.95),
               "missing values")
})

test_that("rule is taken by parallel_analysis, recorded and shown", {
  items6 <- survey[, c(1, 2, 6, 7, 11, 12)]
  for (rule in c("quantile", "mean", "crawford")) {
    pa <- parallel_analysis(items6, nrep = 8, seed = 3, rule = rule, progress = FALSE)
    expect_identical(pa$rule, rule)
    q <- apply(pa$simulated, 2, quantile, 0.95, names = FALSE)
    m <- colMeans(pa$simulated)
    expect_equal(pa$threshold, switch(rule, quantile = q, mean = m, crawford = c(q[1], m[-1])))
    expect_match(capture.output(print(pa))[2],
                 switch(rule, quantile = "threshold at their 95% quantile$",
                        mean = "threshold at their mean$",
                        crawford = "95% quantile at position 1, their mean after it$"))
  }
  # the default rule is the quantile, as before
  expect_identical(parallel_analysis(items6, nrep = 3, seed = 3, progress = FALSE)$rule,
                   "quantile")
})

test_that("a quantile's interval is the pair of order statistics of the binomial", {
  # The textbook 95% interval of a median from 20 values is (x(6), x(15)),
  # coverage 1 - 2 pbinom(5, 20, 0.5) = 0.9586.
  values <- sample(c(3, 17, 8, 1, 12, 20, 5, 14, 9, 2, 18, 6, 11, 15, 4, 19, 7, 13, 10, 16))
  sim <- cbind(values, 2 * values)
  got <- varnik:::threshold_interval(sim, "quantile", 0.5)
  expect_identical(got$lower, c(6, 12))
  expect_identical(got$upper, c(15, 30))
  # A mean's: 1.96 standard errors on either side.
  got <- varnik:::threshold_interval(sim, "mean", 0.5)
  half <- qnorm(0.975) * sd(values) / sqrt(20)
  expect_equal(got$lower, c(10.5 - half, 21 - 2 * half))
  expect_equal(got$upper, c(10.5 + half, 21 + 2 * half))
  # crawford: the quantile's at position 1, the mean's after it.
  got <- varnik:::threshold_interval(sim, "crawford", 0.5)
  expect_equal(got$lower, c(6, 21 - 2 * half))
  # Too few replicates above the 95% quantile of 50: the upper side
  # mirrors the lower about the threshold.
  sim <- matrix(1:50 + 0, 50)
  got <- varnik:::threshold_interval(sim, "quantile", 0.95)
  lower_rank <- qbinom(0.025, 50, 0.95)
  centre <- quantile(1:50, 0.95, names = FALSE)
  expect_identical(got$lower, as.numeric(lower_rank))
  expect_equal(got$upper, centre + (centre - lower_rank))
  # A quantile of 1, the largest value, gets no interval.
  got <- varnik:::threshold_interval(sim, "quantile", 1)
  expect_identical(c(got$lower, got$upper), c(50, 50))
})

test_that("the intervals hold the true threshold as often as their level says", {
  # The exact coverage of the order statistics x(l), x(u) around a quantile
  # q of a continuous distribution: P(l <= B < u), B ~ Binomial(nrep, q).
  coverage <- function(nrep, q) {
    r <- varnik:::quantile_ranks(nrep, q)
    pbinom(r[2] - 1, nrep, q) - pbinom(r[1] - 1, nrep, q)
  }
  set.seed(11)
  trials <- 4000
  cases <- list(
    # replicates, rule, quantile, draw, the true threshold
    list(200, "quantile", 0.95, rnorm, qnorm(0.95)),
    list(100, "quantile", 0.5, rexp, log(2)),
    list(500, "quantile", 0.9, function(n) rgamma(n, 3), qgamma(0.9, 3)),
    list(100, "mean", 0.95, rnorm, 0),
    list(400, "mean", 0.95, function(n) rgamma(n, 3), 3)
  )
  for (case in cases) {
    nrep <- case[[1]]
    sim <- matrix(case[[4]](nrep * trials), nrep)  # one column per trial
    got <- varnik:::threshold_interval(sim, case[[2]], case[[3]])
    rate <- mean(got$lower <= case[[5]] & case[[5]] <= got$upper)
    nominal <- if (case[[2]] == "quantile") coverage(nrep, case[[3]]) else 0.95
    # the order statistics cover at least the level, and not by much more
    expect_gte(nominal, 0.95)
    expect_lt(nominal, 0.97)
    se <- sqrt(nominal * (1 - nominal) / trials)
    expect_lt(abs(rate - nominal), 3.5 * se,
              label = sprintf("%s %s of %d: rate %.4f, nominal %.4f", case[[2]], case[[3]], nrep,
                              rate, nominal))
  }
})

test_that("a count within simulation noise of its threshold is marked, with replicates to settle it", {
  # Position 2's observed value, 1.40, lies inside its threshold's interval
  # (the median's (x(6), x(15)) of 20 values, 1.182 to 1.418, about the
  # threshold 1.30); position 1 is far above its own and position 3 far
  # below.
  second <- seq(1.05, 1.55, length.out = 20)
  sim <- cbind(second + 2, second, second - 1)
  pa <- varnik:::new_varnik_pa(c(5, 1.40, 0), sim, 0.5, diag(3), c(a = 3L), 50L, "pc",
                               quote(f()))
  expect_identical(pa$retained, 2L)
  expect_equal(c(pa$lower[2], pa$upper[2]), sort(second)[c(6, 15)])
  out <- capture.output(print(pa))
  note <- grep("uncertain", out, value = TRUE)
  expect_length(note, 1)
  expect_match(note, "position 2 \\(1\\.400, interval 1\\.182 to 1\\.418\\) lies inside the 95%")
  # The figure: the number of replicates at which the observed value is
  # clear of the interval nine times in ten, the threshold of infinitely
  # many replicates taken as normal about today's with the standard error
  # of the interval's upper side.  Checked by integrating over it.
  threshold <- median(second)
  z <- qnorm(0.975)
  s <- (sort(second)[15] - threshold) / z
  need <- varnik:::replicates_to_settle(pa, "pc", 2)
  u <- s * sqrt(20 / need)
  clear <- integrate(function(t) dnorm(t, threshold, s) *
                       (pnorm((1.40 - t - z * u) / u) + pnorm((t - 1.40 - z * u) / u)),
                     threshold - 10 * s, threshold + 10 * s, rel.tol = 1e-10)$value
  expect_equal(clear, 0.9, tolerance = 1e-6)
  expect_match(note, sprintf("about %s replicates would settle it \\(nrep = 20\\)",
                             format(signif(ceiling(need), 2), big.mark = ",")))
  expect_true(any(grepl("uncertain", capture.output(print(summary(pa))))))
  # Clear of every interval: no note.
  clear <- varnik:::new_varnik_pa(c(5, 3, 0), sim, 0.5, diag(3), c(a = 3L), 50L, "pc",
                                  quote(f()))
  expect_false(any(grepl("uncertain", capture.output(print(clear)))))
  expect_length(varnik:::uncertainty_note(clear), 0)
})

test_that("the replicates the uncertain note asks for settle the count when tried", {
  # Replicates of a normal eigenvalue, its 95% threshold 1.645; the observed
  # value half, or one, of the threshold's standard errors at 100 replicates
  # above it.  Every run whose count is uncertain at 100 replicates is run
  # again with the number the note gives: most must then be clear of the
  # interval, as the figure that the interval's width alone gives (the
  # interval's side scaled by the distance) is not.
  z <- qnorm(0.975)
  q <- qnorm(0.95)
  se <- sqrt(0.95 * 0.05 / 100) / dnorm(q)
  interval <- function(v) varnik:::threshold_interval(matrix(v), "quantile", 0.95)
  set.seed(11)
  for (distance in c(0.5, 1)) {
    observed <- q + distance * se
    settled <- old <- logical(0)
    while (length(settled) < 60) {
      v <- rnorm(100)
      at <- interval(v)
      if (observed < at$lower || observed > at$upper) next
      threshold <- quantile(v, 0.95, names = FALSE)
      gap <- observed - threshold
      side <- if (gap > 0) at$upper - threshold else threshold - at$lower
      tried <- function(n) {
        again <- interval(rnorm(min(ceiling(n), 2e6)))
        observed < again$lower || observed > again$upper
      }
      settled <- c(settled, tried(varnik:::settle_replicates(abs(gap), side / z, 100, z)))
      old <- c(old, tried(100 * (side / gap)^2))
    }
    expect_gte(mean(settled), 0.85, label = sprintf("settled at %.1f standard errors", distance))
    expect_lt(mean(old), mean(settled))
  }
})

test_that("summary says when too few replicates leave a side of the interval mirrored", {
  few <- parallel_analysis(survey[, 1:6], nrep = 50, seed = 1, progress = FALSE)
  enough <- parallel_analysis(survey[, 1:6], nrep = 80, seed = 1, progress = FALSE)
  expect_match(summary(few)$notes[1], "too few replicates for one side: it mirrors the other")
  expect_false(grepl("mirrors", summary(enough)$notes[1]))
  expect_false(grepl("mirrors", summary(
    parallel_analysis(survey[, 1:6], nrep = 50, seed = 1, rule = "mean", progress = FALSE))$notes[1]))
})
