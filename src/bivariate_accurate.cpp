// bivariate_accurate.cpp: the library's accurate bivariate normal,
// varnik::bivariateNormalAccurate, used only to re-estimate a pair whose
// likelihood the product rule of N (normal.cpp) cannot evaluate (see
// polychoric.cpp).  It is Genz's algorithm: Genz, A.
// (2004), Numerical computation of rectangular bivariate and trivariate
// normal and t probabilities, Statistics and Computing 14, 251-260, section
// 2.1, which refines Drezner, Z. and Wesolowsky, G. O. (1990), On the
// computation of the bivariate normal integral, Journal of Statistical
// Computation and Simulation 35, 101-107.  The code is a translation of
// Genz's own routine BVNU (his names, branch points and cut-offs), so it
// carries his licence notice: see inst/COPYRIGHTS.  For |rho| < 0.925 it
// integrates Plackett's formula in asin(rho) by 6-, 12- or 20-point
// Gauss-Legendre; for |rho| >= 0.925 it integrates the remainder after the
// first terms of a series expansion in sqrt(1 - rho^2), which keeps the
// integrand smooth as |rho| -> 1, and at |rho| = 1 only the limit terms
// remain.  The paper reports double-precision accuracy (about 1e-15
// absolute) for every rho in [-1, 1]; tests/native and tests/testthat check
// it against mvtnorm's TVPACK, pbivnorm and a high-precision integral to
// 1e-14.  The univariate
// Phi is R's pnorm (Rf_pnorm5), accurate to the last bits.  This was chosen
// over Owen's T from Boost.Math because it is one short self-contained
// routine that is accurate by construction near |rho| = 1, where the Owen's T
// form needs T(h, a) at arguments a that grow without bound and subtracts
// terms that nearly cancel; and it needs no new dependency.  Limits beyond
// +-kOpenBeyond are taken as infinite: Phi there is below the smallest double.
#include "normal.h"

#include <algorithm>
#include <cmath>
#include <limits>

// R's pnorm, declared here rather than through Rmath.h, whose short macro
// names (sign among them) would rename this file's own functions.
extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);

namespace {

// Gauss-Legendre nodes (the negative half; the rule is symmetric) and
// weights on [-1, 1] for 6, 12 and 20 points, as Genz (2004) tabulates them.
constexpr double kGl6X[3] = {-0.9324695142031522, -0.6612093864662647, -0.2386191860831970};
constexpr double kGl6W[3] = {0.1713244923791705, 0.3607615730481384, 0.4679139345726904};
constexpr double kGl12X[6] = {-0.9815606342467191, -0.9041172563704750, -0.7699026741943050,
                              -0.5873179542866171, -0.3678314989981802, -0.1252334085114692};
constexpr double kGl12W[6] = {0.04717533638651177, 0.1069393259953183, 0.1600783285433464,
                              0.2031674267230659,  0.2334925365383547, 0.2491470458134029};
constexpr double kGl20X[10] = {-0.9931285991850949, -0.9639719272779138, -0.9122344282513259,
                               -0.8391169718222188, -0.7463319064601508, -0.6360536807265150,
                               -0.5108670019508271, -0.3737060887154196, -0.2277858511416451,
                               -0.07652652113349733};
constexpr double kGl20W[10] = {0.01761400713915212, 0.04060142980038694, 0.06267204833410906,
                               0.08327674157670475, 0.1019301198172404,  0.1181945319615184,
                               0.1316886384491766,  0.1420961093183821,  0.1491729864726037,
                               0.1527533871307259};
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwoPi = 2.506628274631001;
// Below |rho| = 0.3 six points suffice, below 0.75 twelve, else twenty.
constexpr double kRhoSixPoints = 0.3;
constexpr double kRhoTwelvePoints = 0.75;
// From |rho| = 0.925 on, the expansion about |rho| = 1 replaces Plackett's formula.
constexpr double kRhoExpansion = 0.925;
// exp(-hk/2) overflows no sooner than hk = -1418; the term it scales is
// below 1e-70 once hk <= -160, so it is left out there.
constexpr double kHkNegligible = -160.0;
// Phi(-kOpenBeyond) is below the smallest subnormal double.
constexpr double kOpenBeyond = 40.0;

double Phi(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

// P(X > h, Y > k) for finite h, k and |r| <= 1 (Genz's BVNU).
double upperOrthant(double h, double k, double r) {
  const double ar = std::fabs(r);
  const double* X = kGl20X;
  const double* W = kGl20W;
  int lg = 10;
  if (ar < kRhoSixPoints) {
    X = kGl6X;
    W = kGl6W;
    lg = 3;
  } else if (ar < kRhoTwelvePoints) {
    X = kGl12X;
    W = kGl12W;
    lg = 6;
  }
  double hk = h * k;
  double bvn = 0.0;
  if (ar < kRhoExpansion) {
    const double hs = (h * h + k * k) / 2.0;
    const double asr = std::asin(r);
    for (int i = 0; i < lg; ++i) {
      double sn = std::sin(asr * (X[i] + 1.0) / 2.0);
      bvn += W[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
      sn = std::sin(asr * (1.0 - X[i]) / 2.0);
      bvn += W[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
    }
    return bvn * asr / (2.0 * kTwoPi) + Phi(-h) * Phi(-k);
  }
  if (r < 0.0) {
    k = -k;
    hk = -hk;
  }
  if (ar < 1.0) {
    const double as = (1.0 - r) * (1.0 + r);
    double a = std::sqrt(as);
    const double bs = (h - k) * (h - k);
    const double c = (4.0 - hk) / 8.0;
    const double d = (12.0 - hk) / 16.0;
    bvn = a * std::exp(-(bs / as + hk) / 2.0) *
          (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
    if (hk > kHkNegligible) {
      const double b = std::sqrt(bs);
      bvn -= std::exp(-hk / 2.0) * kSqrtTwoPi * Phi(-b / a) * b *
             (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
    }
    a /= 2.0;
    for (int i = 0; i < lg; ++i) {
      double xs = a * (X[i] + 1.0);
      xs *= xs;
      double rs = std::sqrt(1.0 - xs);
      bvn += a * W[i] *
             (std::exp(-bs / (2.0 * xs) - hk / (1.0 + rs)) / rs -
              std::exp(-(bs / xs + hk) / 2.0) * (1.0 + c * xs * (1.0 + d * xs)));
      // The mirror node, in the form that loses no digits as xs -> 0.
      xs = as * (1.0 - X[i]) * (1.0 - X[i]) / 4.0;
      rs = std::sqrt(1.0 - xs);
      bvn += a * W[i] * std::exp(-(bs / xs + hk) / 2.0) *
             (std::exp(-hk * xs / (2.0 * (1.0 + rs) * (1.0 + rs))) / rs -
              (1.0 + c * xs * (1.0 + d * xs)));
    }
    bvn = -bvn / kTwoPi;
  }
  if (r > 0.0) return bvn + Phi(-std::max(h, k));
  bvn = -bvn;
  if (k > h) bvn += (h < 0.0) ? Phi(k) - Phi(h) : Phi(-h) - Phi(-k);
  return bvn;
}

}  // namespace

namespace varnik {

double bivariateNormalAccurate(double h, double k, double rho) {
  if (std::isnan(h) || std::isnan(k) || !(std::fabs(rho) <= 1.0))
    return std::numeric_limits<double>::quiet_NaN();
  if (h <= -kOpenBeyond || k <= -kOpenBeyond) return 0.0;
  if (h >= kOpenBeyond) return (k >= kOpenBeyond) ? 1.0 : Phi(k);
  if (k >= kOpenBeyond) return Phi(h);
  // Rounding can leave a value that is 0 or 1 to within 1e-16 just outside.
  return std::min(1.0, std::max(0.0, upperOrthant(-h, -k, rho)));
}

}  // namespace varnik
