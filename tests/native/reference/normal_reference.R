# Reference values for tests/native/test_normal.cpp.
#
# Run with `Rscript tests/native/reference/normal_reference.R`; it prints the
# values pasted into the test's tables, each with 17 significant digits.
#
# Sources:
#   Phi          R's pnorm (Cody's algorithm, accurate to a few ulps).
#   density      R's dnorm.
#   P(X<=h,Y<=k) mvtnorm::pmvnorm with algorithm TVPACK(abseps = 1e-14)
#                (Genz's bivariate method in double precision); every value
#                is checked below against a second, independent method: R's
#                adaptive integrate over the conditional normal,
#                  int_{-Inf}^{h} dnorm(x) pnorm((k - rho x)/sqrt(1 - rho^2)) dx,
#                and the script stops if the two differ by more than 1e-14.
#                Both are absolute: a probability below about 1e-16 can come
#                out as 0 or with either sign.
library(mvtnorm)

g17 <- function(x) sprintf("%.17g", x)

bvn <- function(h, k, rho) {
  p <- pmvnorm(upper = c(h, k), corr = matrix(c(1, rho, rho, 1), 2),
               algorithm = TVPACK(abseps = 1e-14))[1]
  q <- if (abs(rho) < 1e-15) pnorm(h) * pnorm(k) else
    integrate(function(x) dnorm(x) * pnorm((k - rho * x) / sqrt(1 - rho^2)),
              -Inf, h, rel.tol = 1e-13, abs.tol = 0)$value
  if (abs(p - q) > 1e-14) stop("pmvnorm and integrate disagree at ", h, " ", k, " ", rho)
  p
}

cat("## Phi (R pnorm)\n")
for (x in c(1, -1, 1.96, -1.96, -8))
  cat(sprintf("pnorm(%g) = %s\n", x, g17(pnorm(x))))

cat("\n## Tail formula by hand: dnorm(x) / sqrt(x^2 + 1)\n")
for (x in c(-7 - 1e-7, -8, -20))
  cat(sprintf("x = %s: %s\n", g17(x), g17(dnorm(x) / sqrt(x^2 + 1))))

cat("\n## Density (R dnorm) and exp\n")
for (x in c(0, 1, -1, 2.5, -3))
  cat(sprintf("dnorm(%g) = %s\n", x, g17(dnorm(x))))
for (x in c(0.25, -0.5))
  cat(sprintf("exp(%g) = %s\n", x, g17(exp(x))))

cat("\n## Kernel exponent of f at a non-trivial point (natural order)\n")
fx <- 0.1337764; fy <- 0.6243247; fhs <- -0.3; fks <- -0.7; frho <- -0.4
cat("f =", g17(exp(fhs * (2 * fx - fhs) + fks * (2 * fy - fks) +
                   2 * frho * (fx - fhs) * (fy - fks))), "\n")

cat("\n## Single bivariate points (mvtnorm TVPACK)\n")
for (p in list(c(1, 1, 0.5), c(1, -1, 0.5), c(-1, -1, -0.5), c(0.5, -0.3, 0.9)))
  cat(sprintf("N(%g, %g, %g) = %s\n", p[1], p[2], p[3], g17(bvn(p[1], p[2], p[3]))))

cat("\n## Rectangles (R pnorm)\n")
cat("Phi(0.4) - Phi(-0.2) =", g17(pnorm(0.4) - pnorm(-0.2)), "\n")
cat("(Phi(0.5) - Phi(-0.5))^2 =", g17((pnorm(0.5) - pnorm(-0.5))^2), "\n")

cat("\n## Grid: limits h <= k from the list, one value per rho (mvtnorm TVPACK)\n")
limits <- c(-3, -2.2, -1, -0.4, 0, 0.4, 1, 2.2, 3)
rhos <- c(-0.95, -0.9, -0.6, -0.2, 0, 0.2, 0.6, 0.9, 0.95)
for (a in seq_along(limits)) for (b in a:length(limits)) {
  h <- limits[a]; k <- limits[b]
  v <- vapply(rhos, function(r) bvn(h, k, r), 0)
  rows <- vapply(split(g17(v), rep(1:3, each = 3)), paste, "", collapse = ", ")
  cat(sprintf("    {%g, %g, {%s}},\n", h, k, paste(rows, collapse = ",\n          ")))
}
