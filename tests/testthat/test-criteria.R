# retention_criteria(): each criterion against an independent computation
# (psych's VSS() for MAP, the published formula of the empirical Kaiser
# criterion by hand, plain R implementations of the simulations), the
# native draws against R's own draws from the same streams, and the
# reproducibility of the whole table.

ns <- asNamespace("varnik")

# The thresholds of an item, from its non-missing codes.
item_cuts <- function(x) {
  tau <- qnorm(cumsum(tabulate(x + 1L)) / sum(!is.na(x)))
  tau[-length(tau)]
}

test_that("MAP equals psych's VSS() map values, and both MAP curves the partial correlations by inversion", {
  skip_if_not_installed("psych")
  r <- polychoric_matrix(survey)
  mine <- ns$map_values(unname(r))
  vss <- psych::VSS(r, n = 8, n.obs = nrow(survey), plot = FALSE)
  expect_equal(mine$squared[2:9], vss$map[1:8], tolerance = 1e-10)
  # Independently: data whose correlation matrix is exactly r, the items'
  # residuals from a least-squares regression (lm) on the first m component
  # scores, and the correlations of those residuals.
  set.seed(1)
  n <- 300
  p <- ncol(r)
  z <- qr.Q(qr(scale(matrix(rnorm(n * p), n), scale = FALSE))) * sqrt(n - 1)
  x <- z %*% chol(r)
  e <- eigen(r, symmetric = TRUE)
  for (m in 1:4) {
    scores <- x %*% e$vectors[, 1:m, drop = FALSE]
    partial <- cor(stats::residuals(stats::lm(x ~ scores)))
    diag(partial) <- 0
    expect_equal(mine$squared[m + 1], sum(partial^2) / (p * (p - 1)), tolerance = 1e-10)
    expect_equal(mine$fourth[m + 1], sum(partial^4) / (p * (p - 1)), tolerance = 1e-10)
  }
  off <- r[upper.tri(r)]
  expect_equal(mine$squared[1], mean(off^2), tolerance = 1e-12)
  expect_equal(mine$fourth[1], mean(off^4), tolerance = 1e-12)
})

test_that("the empirical Kaiser criterion is the published formula, worked by hand", {
  # Braeken and van Assen (2017), eq. for the reference eigenvalues:
  # l_j = max(1, (1 + sqrt(p / n))^2 * (p - sum_{i < j} lambda_i) / (p - j + 1)).
  lambda <- c(3.2, 1.9, 1.05, 0.8, 0.55, 0.5)
  n <- 120
  p <- 6
  by_hand <- numeric(p)
  for (j in 1:p) {
    previous <- if (j == 1) 0 else sum(lambda[1:(j - 1)])
    by_hand[j] <- max(1, (1 + sqrt(p / n))^2 * (p - previous) / (p - j + 1))
  }
  expect_equal(ns$ekc_reference(lambda, n), by_hand, tolerance = 1e-15)
  # 1.05 is above its reference of 1, 0.8 is not.
  expect_identical(ns$leading_count(lambda, by_hand), 3L)
  rc <- retention_criteria(survey, criteria = "ekc")
  e <- rc$eigenvalues
  expect_equal(rc$ekc$reference[1], max(1, (1 + sqrt(15 / 600))^2))
  expect_identical(rc$retained[["ekc"]], as.integer(sum(cumprod(e > rc$ekc$reference))))
})

test_that("the factor-model replicates are R's rnorm() draws through the loadings, cut at the thresholds", {
  codes <- structured(60, 2, 3, k = 3, seed = 2)
  codes[c(4, 9), 2] <- NA
  L <- ns$paf_loadings(unname(polychoric_matrix(codes)), 2)
  streams <- ns$streams_after(ns$lecuyer_state(5), 3)
  native <- .Call(ns$varnik_factor_draw, codes, L, streams)
  n <- nrow(codes)
  p <- ncol(codes)
  restore <- keep_random_state()  # the caller's generator, its kind included
  on.exit(restore())
  for (r in 1:3) {
    assign(".Random.seed", streams[, r], envir = globalenv())
    scores <- matrix(rnorm(n * 2), n)
    unique <- matrix(rnorm(n * p), n)
    z <- scores %*% t(L) + unique %*% diag(sqrt(1 - rowSums(L^2)))
    by_r <- sapply(seq_len(p), function(j) {
      y <- cut(z[, j], c(-Inf, item_cuts(codes[, j]), Inf), labels = FALSE) - 1L
      y[is.na(codes[, j])] <- NA
      y
    })
    expect_identical(native[[r]], by_r)
  }
})

test_that("comparison data's samples are sample.int()'s rows, and the population keeps the margins", {
  codes <- structured(150, 1, 4, k = 3, seed = 3)
  codes[5, 1] <- NA
  L <- ns$paf_loadings(unname(polychoric_matrix(codes)), 1)
  state <- ns$lecuyer_state(9)
  pop <- .Call(ns$varnik_cd_population, codes, L, state, 1000L, 1L)
  # the same population on any number of threads (a column a thread)
  L2 <- ns$paf_loadings(unname(polychoric_matrix(codes)), 2)
  for (threads in c(2L, 3L, 8L))
    expect_identical(.Call(ns$varnik_cd_population, codes, L2, state, 70000L, threads),
                     .Call(ns$varnik_cd_population, codes, L2, state, 70000L, 1L))
  # N times each proportion, rounded by the largest remainders.
  for (j in 1:4) {
    counts <- tabulate(codes[, j] + 1L)
    share <- 1000 * counts / sum(counts)
    expected <- floor(share)
    extra <- 1000 - sum(expected)
    top <- order(-(share - floor(share)))[seq_len(extra)]
    expected[top] <- expected[top] + 1
    expect_identical(tabulate(pop[, j] + 1L), as.integer(expected))
  }
  # The population's latent order is that of the normals drawn from its stream.
  restore <- keep_random_state()  # the caller's generator, its kind included
  on.exit(restore())
  assign(".Random.seed", state, envir = globalenv())
  z <- matrix(rnorm(1000), 1000) %*% t(L) +
    matrix(rnorm(1000 * 4), 1000) %*% diag(sqrt(1 - rowSums(L^2)))
  for (j in 1:4) expect_true(all(diff(pop[order(z[, j]), j]) >= 0))
  streams <- ns$streams_after(state, 2)
  observed <- rev(.Call(ns$varnik_eigenvalues, unname(polychoric_matrix(codes))))
  native <- .Call(ns$varnik_cd_samples, pop, observed, 150L, streams, 1L, FALSE, NULL, NULL, NULL,
                  NULL, NULL)$rmsr
  for (s in 1:2) {
    assign(".Random.seed", streams[, s], envir = globalenv())
    rows <- sample.int(1000, 150, replace = TRUE)
    e <- rev(.Call(ns$varnik_eigenvalues, unname(polychoric_matrix(pop[rows, ]))))
    expect_equal(native[s], sqrt(mean((e - observed)^2)), tolerance = 1e-14)
  }
})

test_that("revised parallel analysis's replicates agree in distribution with a plain R implementation", {
  skip_on_cran()
  skip_if_not_installed("psych")
  skip_if_not_installed("mvtnorm")
  # Green et al. (2012) written out plainly: the (k - 1)-factor model's
  # correlation matrix, multivariate normal data (mvtnorm::rmvnorm), cut()
  # at the observed thresholds, psych's polychoric() (no continuity
  # correction), squared multiple correlations on the diagonal.  For step
  # k = 2 (one factor fitted) the second eigenvalues of 150 replicates each
  # way are compared by a two-sample Kolmogorov-Smirnov test at level
  # 0.001: an implementation that agrees fails it once in a thousand seeds
  # (the seeds are fixed, so the test is deterministic).
  codes <- structured(250, 2, 3, loading = 0.6, k = 4, seed = 4)
  r <- unname(polychoric_matrix(codes))
  L <- ns$paf_loadings(r, 1)
  sigma <- tcrossprod(L)
  diag(sigma) <- 1
  cuts <- lapply(1:6, function(j) item_cuts(codes[, j]))
  set.seed(10)
  plain <- replicate(150, {
    z <- mvtnorm::rmvnorm(250, sigma = sigma)
    y <- sapply(1:6, function(j) cut(z[, j], c(-Inf, cuts[[j]], Inf), labels = FALSE))
    rho <- suppressWarnings(psych::polychoric(y, correct = 0)$rho)
    reduced <- rho
    diag(reduced) <- 1 - 1 / diag(solve(rho))
    eigen(reduced, symmetric = TRUE, only.values = TRUE)$values[2]
  })
  native <- .Call(ns$varnik_factor_replicates, codes, L,
                  ns$streams_after(ns$lecuyer_state(11), 150), 2L, FALSE, NULL, NULL)$values[, 2]
  expect_gt(suppressWarnings(stats::ks.test(native, plain))$p.value, 0.001)
})

test_that("comparison data's RMSR agree in distribution with a plain R implementation", {
  skip_on_cran()
  skip_if_not_installed("psych")
  # Ruscio and Roche (2012) written out plainly for one factor: the
  # population of Ruscio and Kaczetow (2008) iterated with psych's
  # polychoric() and psych's principal axis fa(), each item's sorted
  # distribution put in the order of its latent column, samples by
  # sample(), and the RMSR of their eigenvalues.  Their distribution and
  # the native one (120 samples each) are compared by a two-sample
  # Kolmogorov-Smirnov test at level 0.001, as above.
  codes <- structured(200, 1, 4, loading = 0.6, k = 3, seed = 5)
  target <- suppressWarnings(psych::polychoric(codes, correct = 0)$rho)
  observed <- eigen(target, symmetric = TRUE, only.values = TRUE)$values
  N <- 2000
  set.seed(12)
  dist <- sapply(1:4, function(j) {
    share <- N * tabulate(codes[, j] + 1) / 200
    counts <- floor(share)
    top <- order(-(share - counts))[seq_len(N - sum(counts))]
    counts[top] <- counts[top] + 1
    rep(0:2, counts)
  })
  shared <- matrix(rnorm(N), N)
  unique <- matrix(rnorm(N * 4), N)
  population <- function(r) {
    l <- suppressWarnings(psych::fa(r, 1, fm = "pa", rotate = "none",
                                    max.iter = 1000))$loadings[, 1]
    l <- pmin(pmax(l, -1), 1)
    z <- shared %*% t(l) + unique %*% diag(sqrt(pmax(1 - l^2, 0)))
    sapply(1:4, function(j) dist[order(order(z[, j])), j])
  }
  inter <- target
  best <- Inf
  trials <- 0
  while (trials < 5) {
    pop <- population(inter)
    res <- target - suppressWarnings(psych::polychoric(pop, correct = 0)$rho)
    fit <- sqrt(mean(res[lower.tri(res)]^2))
    if (fit < best) {
      best <- fit; best_r <- inter; best_res <- res; inter <- inter + res; trials <- 0
    } else {
      trials <- trials + 1; inter <- best_r + 0.5^trials * best_res
    }
  }
  pop <- population(best_r)
  plain <- replicate(120, {
    s <- pop[sample(N, 200, replace = TRUE), ]
    e <- eigen(suppressWarnings(psych::polychoric(s, correct = 0)$rho), symmetric = TRUE,
               only.values = TRUE)$values
    sqrt(mean((e - observed)^2))
  })
  rc <- retention_criteria(codes, criteria = "cd", population = N, samples = 120,
                           max_factors = 1, seed = 13, cores = 2, progress = FALSE)
  expect_gt(suppressWarnings(stats::ks.test(rc$cd$rmsr[, 1], plain))$p.value, 0.001)
})

test_that("the table is repeated by its seed and does not depend on the cores", {
  codes <- structured(200, 2, 4, seed = 101)
  run <- function(cores) {
    retention_criteria(codes, nrep = 20, samples = 30, population = 1000, seed = 7,
                       cores = cores, progress = FALSE)
  }
  one <- run(1L)
  three <- run(3L)
  expect_identical(one$retained, three$retained)
  expect_identical(one$rpa$simulated, three$rpa$simulated)
  expect_identical(one$cd$rmsr, three$cd$rmsr)
  expect_identical(names(one$retained), c("pa", "rpa", "cd", "map", "map4", "ekc"))
  pa <- parallel_analysis(codes, nrep = 20, seed = 7, progress = FALSE)
  expect_identical(one$pa$simulated, pa$simulated)
  expect_identical(one$retained[["pa"]], pa$retained)
  # Two clear factors: every criterion finds them.
  expect_true(all(one$retained == 2L))
  # Another seed, other replicates.
  other <- retention_criteria(codes, criteria = "rpa", nrep = 20, seed = 8, progress = FALSE)
  expect_false(identical(other$rpa$simulated, one$rpa$simulated))
})

test_that("the methods show every criterion", {
  codes <- structured(200, 2, 4, seed = 6)
  rc <- retention_criteria(codes, nrep = 20, samples = 30, population = 1000, seed = 7,
                           method = c("pc", "efa"), progress = FALSE)
  df <- as.data.frame(rc)
  expect_identical(df$criterion, c("pa_pc", "pa_efa", "rpa", "cd", "map", "map4", "ekc"))
  expect_identical(df$retained, unname(rc$retained))
  expect_identical(is.na(df$uncertain), df$criterion %in% c("map", "map4", "ekc"))
  out <- capture.output(print(rc))
  expect_true(any(grepl("revised parallel analysis", out)))
  expect_true(any(grepl("seed 7", out)))
  s <- summary(rc)
  expect_s3_class(s, "summary.varnik_criteria")
  expect_identical(nrow(s$rpa), length(rc$rpa$threshold))
  expect_true(any(grepl("Comparison data", capture.output(print(s)))))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_identical(plot(rc), rc)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})

test_that("bad arguments are refused with the argument named", {
  cases <- list(
    list(list(criteria = "kaiser"), "criteria must be one or several of"),
    list(list(alpha = 1.5), "alpha must be one number in \\(0, 1\\)"),
    list(list(samples = 1), "samples must be a whole number"),
    list(list(population = 5), "population must be a whole number"),
    list(list(max_factors = 0), "max_factors must be a whole number"),
    list(list(nrep = 0), "nrep must be a whole number"))
  for (case in cases)
    expect_error(do.call(retention_criteria, c(list(survey), case[[1]])), case[[2]])
})

test_that("on a cluster the simulations give what they give here", {
  skip_on_cran()
  skip_on_os("windows")
  codes <- structured(150, 2, 3, seed = 14)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  run <- function(...) retention_criteria(codes, criteria = c("pa", "rpa", "cd"), nrep = 12,
                                          samples = 15, population = 800, seed = 15,
                                          progress = FALSE, ...)
  there <- run(cl = cl)
  here <- run(cores = 1)
  expect_identical(there$pa$simulated, here$pa$simulated)
  expect_identical(there$rpa$simulated, here$rpa$simulated)
  expect_identical(there$cd$rmsr, here$cd$rmsr)
  expect_identical(there$retained, here$retained)
})
