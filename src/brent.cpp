// brent.cpp: Brent's one-dimensional minimiser.
//
//   Brent_fmin     the exported minimiser of a likelihood-shaped objective
//   brentMinimise  the same body for any objective, which the estimator of
//                  correlation (polychoric.cpp) uses with its own likelihood
//
// Brent, R. P. (1973), Algorithms for Minimization without Derivatives,
// Prentice-Hall, chapter 5 (the procedure localmin): golden-section steps
// combined with successive parabolic interpolation through the three best
// points, no derivatives.  The code takes the form of R's optimize()
// (Brent_fmin in R's src/library/stats/src/optimize.c, a C version of
// Brent's procedure): the same constants (written out here as the doubles R
// computes at run time), the same tests in the same order, the same updates.
// It stops when
// |x - xm| <= 2 tol1 - (b - a) / 2, tol1 = sqrt(DBL_EPSILON) |x| + tol / 3,
// that is when the bracket reaches no further than 2 tol1 from x on either
// side, and returns x, not the value there; while the objective returns
// numbers every trial point lies strictly inside the bracket, so the ends of
// the interval are never evaluated.
//
// It departs from R's code in one respect only: a NaN or infinite value is
// compared as it is (every test is an ordered comparison, false for NaN, so a
// NaN takes the otherwise-branch and never becomes x), where optimize()
// replaces a non-finite value by the largest double.
//
// Evaluation counts.  The objective is evaluated once before the loop and
// once per iteration, nothing cached, so the count is part of what the
// routine does and is pinned by tests (tests/native/test_brent.cpp): on
// [-1, 1] at the estimator's tolerance, (t - 0.3)^2 takes 6 evaluations and
// stops at 0.3 exactly; -t, t and a constant take 22; a NaN everywhere, 32
// (it stays at the first trial point, -1 + 2g); and on a table of finite
// objectives it stops at the same double as R's optimize() after as many
// evaluations.
#include "internal.h"

#include <cmath>

namespace {

// (3 - sqrt(5)) / 2, the golden-section fraction.
constexpr double kGolden = 0.3819660112501051;
// 2^-26, the square root of the double-precision machine epsilon.
constexpr double kSqrtEps = 1.4901161193847656e-08;

}  // namespace

namespace varnik {

// Every test is an ordered comparison: a NaN takes the otherwise-branch.
double brentMinimise(double lower, double upper, BrentObjective objective, void* data,
                     double tol) {
  double a = lower, b = upper;
  double x = a + kGolden * (b - a);
  double w = x, v = x;
  double d = 0.0, e = 0.0;
  double fx = objective(x, data);
  double fw = fx, fv = fx;
  const double tol3 = tol / 3.0;

  for (;;) {
    const double xm = (a + b) * 0.5;
    const double tol1 = kSqrtEps * std::fabs(x) + tol3;
    const double t2 = tol1 + tol1;
    if (std::fabs(x - xm) <= t2 - (b - a) * 0.5) break;

    bool golden = true;
    if (std::fabs(e) > tol1) {
      const double s1 = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * s1;
      q = (q - s1) * 2.0;
      if (q > 0.0)
        p = -p;
      else
        q = -q;
      const double eOld = e;
      const bool rejected =
          std::fabs(p) >= std::fabs(q * 0.5 * eOld) || p <= q * (a - x) || p >= q * (b - x);
      if (!rejected) {
        e = d;
        d = p / q;
        const double u = x + d;
        if (u - a < t2 || b - u < t2) d = (x >= xm) ? -tol1 : tol1;
        golden = false;
      }
    }
    if (golden) {
      e = (x < xm) ? b - x : a - x;
      d = kGolden * e;
    }

    double u;
    if (std::fabs(d) >= tol1)
      u = x + d;
    else
      u = (d > 0.0) ? x + tol1 : x - tol1;
    const double fu = objective(u, data);

    if (fu <= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return x;
}

}  // namespace varnik

extern "C" {

double Brent_fmin(double lower, double upper, varnik_objective func, double tol, double* rowcut,
                  double* colcut, int r, int c, int* table) {
  return varnik::brentMinimise(
      lower, upper, [&](double t) { return func(t, rowcut, colcut, r, c, table); }, tol);
}

}  // extern "C"
