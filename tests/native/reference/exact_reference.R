# Reference values for tests/native/internal/test_exact.cpp: the exact
# two-step maximum-likelihood correlation of small tables.
#
# Run with `Rscript tests/native/reference/exact_reference.R`; it prints one
# row per table, the estimate with 17 significant digits.
#
# Method, independent of the library's code:
#   thresholds   qnorm of the cumulative row and column proportions (the
#                two-step estimator's first step);
#   cell p       rectangles of the bivariate normal distribution function,
#                each corner computed two ways: mvtnorm::pmvnorm with
#                TVPACK(abseps = 1e-15), and R's adaptive integrate over the
#                conditional normal,
#                  int_{-Inf}^{h} dnorm(x) pnorm((k - rho x)/sqrt(1 - rho^2)) dx;
#                the script stops if the two differ by more than 1e-13;
#   maximum      optimize() of the log-likelihood over (-0.999, 0.999) at
#                tol = 1e-11, once with each corner method; the script stops
#                if the two maxima differ by more than 1e-7 (the noise of the
#                likelihood's values, about 1e-12, limits a maximum found
#                from values alone to some 1e-8);
#   score root   uniroot() at tol = 1e-14 of the score sum n p'/p, p' the
#                four-corner sum of the bivariate normal density
#                (mvtnorm::dmvnorm), with TVPACK's p; the script stops if it
#                is more than 1e-7 from the maxima.  This is the value tabled.
# polycor::polychor (two-step, its own optimiser at its default tolerance) is
# printed beside them as a third opinion.
library(mvtnorm)

g17 <- function(x) sprintf("%.17g", x)

corner_tvpack <- function(h, k, rho) {
  if (h == -Inf || k == -Inf) return(0)
  if (h == Inf) return(pnorm(k))
  if (k == Inf) return(pnorm(h))
  pmvnorm(upper = c(h, k), corr = matrix(c(1, rho, rho, 1), 2),
          algorithm = TVPACK(abseps = 1e-15))[1]
}
corner_integral <- function(h, k, rho) {
  if (h == -Inf || k == -Inf) return(0)
  if (h == Inf) return(pnorm(k))
  if (k == Inf) return(pnorm(h))
  integrate(function(x) dnorm(x) * pnorm((k - rho * x) / sqrt(1 - rho^2)),
            -Inf, h, rel.tol = 1e-13, abs.tol = 0)$value
}

cuts <- function(m) c(-Inf, qnorm(cumsum(m)[-length(m)] / sum(m)), Inf)

loglik <- function(rho, tab, corner) {
  a <- cuts(rowSums(tab)); b <- cuts(colSums(tab))
  g <- outer(seq_along(a), seq_along(b), Vectorize(function(i, j) corner(a[i], b[j], rho)))
  r <- nrow(tab); c <- ncol(tab)
  p <- g[-1, -1] - g[-(r + 1), -1] - g[-1, -(c + 1)] + g[-(r + 1), -(c + 1)]
  sum(tab[tab > 0] * log(p[tab > 0]))
}

score <- function(rho, tab) {
  a <- cuts(rowSums(tab)); b <- cuts(colSums(tab))
  dens <- function(h, k) if (!is.finite(h) || !is.finite(k)) 0 else
    dmvnorm(c(h, k), sigma = matrix(c(1, rho, rho, 1), 2))
  g <- outer(seq_along(a), seq_along(b), Vectorize(function(i, j) corner_tvpack(a[i], b[j], rho)))
  d <- outer(seq_along(a), seq_along(b), Vectorize(function(i, j) dens(a[i], b[j])))
  r <- nrow(tab); c <- ncol(tab)
  four <- function(g) g[-1, -1] - g[-(r + 1), -1] - g[-1, -(c + 1)] + g[-(r + 1), -(c + 1)]
  p <- four(g); dp <- four(d)
  sum(tab[tab > 0] * dp[tab > 0] / p[tab > 0])
}

fit <- function(tab, corner)
  optimize(loglik, c(-0.999, 0.999), tab = tab, corner = corner, maximum = TRUE,
           tol = 1e-11)$maximum

tables <- list(
  # 4 x 4, 133 counts, a row of one count
  skewed4x4 = matrix(c(56L, 0L, 12L, 5L, 23L, 0L, 6L, 16L, 7L, 1L, 3L, 0L, 3L, 0L, 1L, 0L), 4),
  # 6 x 9, 163 counts, most in the first cell
  sparse6x9 = matrix(c(89L, 5L, 6L, 2L, 5L, 5L, 2L, 0L, 1L, 0L, 0L, 0L, 14L, 0L, 2L,
                       1L, 3L, 1L, 4L, 0L, 1L, 0L, 0L, 1L, 4L, 1L, 3L, 1L, 1L, 2L, 1L,
                       1L, 0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L, 0L, 0L, 1L, 0L, 0L, 0L, 1L,
                       0L, 2L, 0L, 0L, 0L, 1L, 0L), 6),
  # 6 x 5, 46 counts
  small6x5 = matrix(c(10L, 1L, 10L, 0L, 0L, 0L, 1L, 0L, 1L, 0L, 0L, 0L, 4L, 0L, 1L,
                      0L, 2L, 0L, 5L, 0L, 6L, 1L, 0L, 1L, 1L, 0L, 2L, 0L, 0L, 0L), 6),
  # the 4 x 4 with its columns reversed: the estimate changes sign
  reversed4x4 = matrix(c(56L, 0L, 12L, 5L, 23L, 0L, 6L, 16L, 7L, 1L, 3L, 0L, 3L, 0L, 1L, 0L),
                       4)[, 4:1]
)

for (name in names(tables)) {
  tab <- tables[[name]]
  a <- cuts(rowSums(tab)); b <- cuts(colSums(tab))
  for (rho in c(-0.5, 0.2, 0.6))
    for (h in a) for (k in b) {
      d <- abs(corner_tvpack(h, k, rho) - corner_integral(h, k, rho))
      if (d > 1e-13) stop(name, ": corner methods disagree by ", d)
    }
  e1 <- fit(tab, corner_tvpack)
  e2 <- fit(tab, corner_integral)
  if (abs(e1 - e2) > 1e-7) stop(name, ": the two fits differ by ", abs(e1 - e2))
  e3 <- uniroot(score, c(e1 - 1e-3, e1 + 1e-3), tab = tab, tol = 1e-14)$root
  if (abs(e3 - e1) > 1e-7) stop(name, ": the score's root is ", abs(e3 - e1), " from the fit")
  pc <- if (requireNamespace("polycor", quietly = TRUE)) polycor::polychor(tab) else NA
  cat(sprintf("%-12s %s   (optimize: %s and %s, polycor: %.6f)\n", name, g17(e3), g17(e1),
              g17(e2), pc))
}
