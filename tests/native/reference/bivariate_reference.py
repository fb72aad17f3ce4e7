# Reference values for tests/native/internal/test_bivariate_accurate.cpp.
#
# Run with `python3 tests/native/reference/bivariate_reference.py` (needs
# mpmath); it prints the rows pasted into the test's table.
#
# P(X <= h, Y <= k) for a standard bivariate normal pair with correlation rho
# is computed at 40 significant digits by mpmath's tanh-sinh quadrature of
#   int_{-inf}^{h} phi(x) Phi((k - rho x) / sqrt(1 - rho^2)) dx,
# split where the inner Phi changes fastest (x = k / rho), and, at
# |rho| = 1, by the closed forms Phi(min(h, k)) and max(0, Phi(h) - Phi(-k)).
# This is independent of the algorithm under test (Genz's, in double
# precision) and of R.
from mpmath import mp, mpf, quad, ncdf, npdf, sqrt, inf

mp.dps = 40


def bvn(h, k, rho):
    h, k, rho = mpf(h), mpf(k), mpf(rho)
    if rho == 1:
        return ncdf(min(h, k))
    if rho == -1:
        return max(mpf(0), ncdf(h) - ncdf(-k))
    if h == -inf or k == -inf:
        return mpf(0)
    if h == inf:
        return ncdf(k)
    if k == inf:
        return ncdf(h)
    s = sqrt(1 - rho * rho)
    f = lambda x: npdf(x) * ncdf((k - rho * x) / s)
    points = [-inf]
    if rho != 0 and k / rho < h:
        points.append(k / rho)
    points.append(h)
    return quad(f, points, maxdegree=12)


limits = ["-8", "-2.5", "-0.7", "0", "1.3", "8"]
rhos = ["-1", "-0.9999", "-0.99", "-0.9", "-0.3", "0", "0.5", "0.9", "0.99", "0.9999", "1"]
cases = []
# Every rho with a spread of limit pairs; the pairs rotate with rho so the
# table covers all 36 limit pairs several times without listing 400 rows.
pairs = [(h, k) for h in limits for k in limits]
for i, rho in enumerate(rhos):
    for j in range(12):
        h, k = pairs[(i * 7 + j * 3) % len(pairs)]
        cases.append((h, k, rho))
# Open sides.
for h, k, rho in [("inf", "0.4", "0.99"), ("-1.1", "inf", "-0.9999"), ("inf", "inf", "1"),
                  ("-inf", "2", "0.5"), ("3", "-inf", "-1")]:
    cases.append((h, k, rho))
for h, k, rho in cases:
    v = bvn(mpf(h), mpf(k), mpf(rho))
    cname = lambda s: {"inf": "kInf", "-inf": "-kInf"}.get(s, s)
    print("    {%s, %s, %s, %.17g}," % (cname(h), cname(k), rho, float(v)))
