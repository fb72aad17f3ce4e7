// exact.cpp: the exact two-step maximum-likelihood estimate of one pair.
//
// The default estimator maximises a likelihood whose cell probabilities come
// from Drezner's product rule (absolute error up to 1e-5) with Brent's
// minimiser at an absolute tolerance of 1.2e-4.  On most tables that is
// within a few 1e-4 of the maximum of the exact likelihood, but a table with
// small cells can put a bump of the approximation's error on the search
// path, and the estimate then lands up to several 1e-3 away.  refineExact
// takes that estimate as its start and finds the maximum of the likelihood
// with the same fixed thresholds and exact cell probabilities (Genz's
// bivariate normal, accurate to 1e-14): a few safeguarded Newton steps on
// the score.
//
// With Phi2(h, k, rho) the bivariate normal distribution function and
// phi2(h, k, rho) its density, d Phi2 / d rho = phi2 (Plackett's identity),
// and d phi2 / d rho = phi2 * (rho / (1 - rho^2)
//                               + (h - rho k)(k - rho h) / (1 - rho^2)^2).
// A cell's probability and both its derivatives are the same four-corner
// sums of those values, and a corner with an infinite limit adds nothing to
// either derivative.  The log-likelihood l = sum n log p then has
//   l'  = sum n p' / p,     l'' = sum n (p'' / p - (p' / p)^2).
#include "internal.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInvTwoPi = 0.15915494309189533577;
// The search keeps |rho| at most this: the density is undefined at |rho| = 1.
constexpr double kEdge = 1.0 - 1e-10;
// Newton steps stop once a step is this small, and that last step is taken
// without evaluating the likelihood again: near the maximum the error after
// a step is of the order of the step's square (times the ratio of the
// likelihood's third and second derivatives), far below 1e-10.  From the
// fast estimate, within about 1e-3 of the maximum, that is two evaluations.
constexpr double kStepTol = 1e-7;
// The bracket is narrow enough to stop bisecting.
constexpr double kBracketTol = 1e-12;
constexpr int kMaxSteps = 100;

struct Score {
  bool finite;  // every occupied cell has a positive probability
  double value, slope, curvature;
};

class ExactLikelihood {
 public:
  ExactLikelihood(const int* table, int r, int c, const double* rowcut, const double* colcut)
      : table_(table), r_(r), c_(c), stride_(static_cast<size_t>(r) + 1) {
    const double inf = std::numeric_limits<double>::infinity();
    auto open = [inf](const double* cuts, int k, std::vector<double>& out) {
      out.assign(cuts, cuts + k + 1);
      for (int i = 0; i <= k; ++i) {
        if (out[i] == CUT_MINUS_INF) out[i] = -inf;
        if (out[i] == CUT_PLUS_INF) out[i] = inf;
      }
    };
    open(rowcut, r, rows_);
    open(colcut, c, cols_);
    const size_t cells = stride_ * (static_cast<size_t>(c) + 1);
    cdf_.assign(cells, 0.0);
    pdf_.assign(cells, 0.0);
    dpdf_.assign(cells, 0.0);
    // A corner with an infinite limit (the border of the grid) has a
    // distribution value that does not depend on rho and no density: it is
    // formed once.  Only the others are evaluated at every trial rho.
    for (int y = 0; y <= c; ++y)
      for (int x = 0; x <= r; ++x) {
        const size_t at = x + y * stride_;
        if (std::isfinite(rows_[x]) && std::isfinite(cols_[y]))
          varying_.push_back(at);
        else
          cdf_[at] = varnik::bivariateNormalAccurate(rows_[x], cols_[y], 0.0);
      }
  }

  Score operator()(double rho) {
    const double s = 1.0 - rho * rho;
    const double root = std::sqrt(s);
    for (size_t at : varying_) {
      const double h = rows_[at % stride_], k = cols_[at / stride_];
      cdf_[at] = varnik::bivariateNormalAccurate(h, k, rho);
      const double q = (h * h - 2.0 * rho * h * k + k * k) / s;
      const double density = kInvTwoPi / root * std::exp(-0.5 * q);
      pdf_[at] = density;
      dpdf_[at] = density * (rho / s + (h - rho * k) * (k - rho * h) / (s * s));
    }
    Score out{true, 0.0, 0.0, 0.0};
    for (int i = 0; i < c_; ++i)
      for (int j = 0; j < r_; ++j) {
        const int n = table_[j + static_cast<size_t>(i) * r_];
        if (n == 0) continue;
        const double p = corners(cdf_, j, i);
        if (!(p > 0.0)) {
          out.finite = false;
          return out;
        }
        const double d1 = corners(pdf_, j, i) / p;
        const double d2 = corners(dpdf_, j, i) / p;
        out.value += n * std::log(p);
        out.slope += n * d1;
        out.curvature += n * (d2 - d1 * d1);
      }
    return out;
  }

 private:
  double corners(const std::vector<double>& g, int j, int i) const {
    auto G = [&](int x, int y) { return g[x + y * stride_]; };
    return ((G(j + 1, i + 1) - G(j, i + 1)) - G(j + 1, i)) + G(j, i);
  }

  const int* table_;
  int r_, c_;
  size_t stride_;
  std::vector<double> rows_, cols_, cdf_, pdf_, dpdf_;
  std::vector<size_t> varying_;  // the corners whose values depend on rho
};

}  // namespace

namespace varnik {

// The maximum of the exact likelihood is found as the root of its score,
// kept in a bracket (lo, hi): a point with a positive score moves lo up, one
// with a negative score moves hi down.  A Newton step that would leave the
// bracket (or a point where the likelihood is not concave) is replaced by a
// step towards the score's sign, doubling in length until the root is
// bracketed, and then by bisection.  The likelihood of a two-step fit is
// unimodal in practice; the root found is in any case the one the start
// climbs to.
double refineExact(const int* table, int r, int c, const double* rowcut, const double* colcut,
                   double rho, const std::function<void()>* poll) {
  if (!(r >= 2 && c >= 2) || !std::isfinite(rho)) return rho;
  ExactLikelihood likelihood(table, r, c, rowcut, colcut);
  double x = std::fmin(std::fmax(rho, -kEdge), kEdge);
  Score at = likelihood(x);
  // A start at which an occupied cell has no probability: nothing to climb.
  if (!at.finite) return rho;
  double lo = -kEdge, hi = kEdge;
  bool bracketed = false;  // lo and hi both set by a score of the right sign
  bool loSet = false, hiSet = false;
  double reach = 1e-4;  // the first step when Newton cannot be trusted
  for (int step = 0; step < kMaxSteps; ++step) {
    if (poll && step > 0) (*poll)();
    if (at.slope == 0.0) return x;
    if (at.slope > 0.0) {
      lo = x;
      loSet = true;
    } else {
      hi = x;
      hiSet = true;
    }
    bracketed = loSet && hiSet;
    double next;
    const double newton = at.curvature < 0.0 ? x - at.slope / at.curvature : NAN;
    if (std::isfinite(newton) && newton > lo && newton < hi) {
      if (std::fabs(newton - x) < kStepTol) return newton;
      next = newton;
    } else if (bracketed) {
      next = 0.5 * (lo + hi);
    } else {
      // Towards the root, no further than half-way to the edge.
      const double edge = at.slope > 0.0 ? hi : lo;
      next = x + (at.slope > 0.0 ? reach : -reach);
      if ((at.slope > 0.0) ? next >= edge : next <= edge) next = 0.5 * (x + edge);
      reach *= 2.0;
    }
    if (hi - lo < kBracketTol) return 0.5 * (lo + hi);
    // The score still of one sign at the edge of the search: the likelihood
    // rises to |rho| = 1, where the fast estimate already stands within its
    // tolerance.
    if (!bracketed && std::fabs(next - x) < kBracketTol) return rho;
    Score trial = likelihood(next);
    if (!trial.finite) {
      // Too far: an occupied cell lost its probability.  Shrink towards x.
      if (next > x) {
        hi = next;
        hiSet = true;
      } else {
        lo = next;
        loSet = true;
      }
      reach = std::fabs(next - x) / 4.0;
      continue;
    }
    x = next;
    at = trial;
  }
  return x;
}

}  // namespace varnik
