// normal.cpp: normal-distribution numerics.
//
//   nc(x)      standard normal distribution function
//   ndf(x)     standard normal density
//   sgn(x)     +1 for x >= 0 (signed zeros included), -1 otherwise and for NaN
//   f, N       bivariate normal lower-orthant probability P(X <= h, Y <= k)
//   Ngen       probability of a threshold rectangle, open sides included
//   normalQuantile  the standard normal quantile, as R's qnorm() computes it
//
// nc: Abramowitz and Stegun (1964), Handbook of Mathematical Functions,
// formula 26.2.17, a rational polynomial in t = 1/(1 + p|x|), absolute error
// below 7.5e-8 on [-7, 7].  Beyond |x| = 7 the density divided by sqrt(x^2+1)
// stands in for the tail (about 0.7 % high at x = -8).  The two formulas do
// not meet at +-7, and nc(0) lies 5.25e-10 below 1/2: every estimate of the
// library rests on these exact constants and operation orders, so they are
// kept as published, not replaced by a more accurate Phi.
//
// N: Drezner, Z. (1978), Computation of the bivariate normal integral,
// Mathematics of Computation 32, 277-279.  A 4 x 4 Gauss-type product rule
// for h, k, rho <= 0, and reflections that bring every other case back to it.
// Absolute error below 1e-5 for |rho| <= 0.95.  The single in-band error
// value -99.9 comes back when no case applies (a NaN argument, or a positive
// product h*k*rho that underflows to zero).
//
// All functions are pure: no state, no allocation, no error channel.  NaN
// passes through every ordered comparison as "false".
//
// normalQuantile: Wichura, M. J. (1988), Algorithm AS 241: the percentage
// points of the normal distribution, Applied Statistics 37, 477-484, in the
// form R's qnorm() evaluates it for a lower-tail probability that is not
// logged: its coefficients, its Horner nesting, q times the numerator then
// divided by the denominator in the central region, 1 - p taken as
// 0.5 - p + 0.5 in the upper tail.  The normals of R's inversion (the
// replicates of the factor models and of comparison data) go through it
// millions of times a call, where Rf_qnorm5's argument checks and
// reductions cost as much as the formula; a test holds it against
// Rf_qnorm5, bit for bit.
//
// The accurate bivariate normal the library re-estimates hard pairs with is
// in bivariate_accurate.cpp.
#include "normal.h"

#include <math.h>

#include <atomic>
#include <cmath>

#if defined(__GLIBC__) && defined(__x86_64__)
#include <dlfcn.h>
#define VARNIK_LOOK_UP_EXP 1
#else
#define VARNIK_LOOK_UP_EXP 0
#endif

namespace {

// 1/sqrt(2*pi) to the 15 digits the approximation was fitted with.
constexpr double kDensityFactor = 0.398942280401433;
// nc switches to its tail formula strictly beyond -kTailLimit and +kTailLimit.
constexpr double kTailLimit = 7.0;
// Abramowitz and Stegun 26.2.17: p and the coefficients b1..b5 of t..t^5.
constexpr double kAsP = 0.2316419;
constexpr double kAsB[5] = {0.31938153, -0.356563782, 1.781477937, -1.821255978, 1.330274429};

// Drezner (1978): weights A and nodes B of the product rule.
constexpr double kDrezA[4] = {0.325303, 0.4211071, 0.1334425, 0.006374323};
constexpr double kDrezB[4] = {0.1337764, 0.6243247, 1.3425378, 2.2626645};
constexpr double kPi = 3.141592653589793;
// Returned by N when none of its cases applies.
constexpr double kNoCase = -99.9;

// AS 241 (PPND16): the central region |p - 0.5| <= SPLIT1 in r = CONST1 -
// q^2 (CONST1 = SPLIT1^2), the tails in r = sqrt(-log(min(p, 1 - p))) less
// CONST2 up to SPLIT2 and less SPLIT2 beyond; the coefficients A0..A7,
// B1..B7, C0..C7, D1..D7, E0..E7, F1..F7 of the paper, each denominator
// with its constant 1 as element 0.
constexpr double kPpndSplit1 = 0.425;
constexpr double kPpndSplit2 = 5.;
constexpr double kPpndConst1 = 0.180625;
constexpr double kPpndConst2 = 1.6;
constexpr double kPpndA[8] = {3.387132872796366608,  133.14166789178437745, 1971.5909503065514427,
                            13731.693765509461125, 45921.953931549871457, 67265.770927008700853,
                            33430.575583588128105, 2509.0809287301226727};
constexpr double kPpndB[8] = {1.,
                            42.313330701600911252, 687.1870074920579083,  5394.1960214247511077,
                            21213.794301586595867, 39307.89580009271061,  28729.085735721942674,
                            5226.495278852854561};
constexpr double kPpndC[8] = {1.42343711074968357734, 4.6303378461565452959,  5.7694972214606914055,
                            3.64784832476320460504, 1.27045825245236838258, .24178072517745061177,
                            .0227238449892691845833, 7.7454501427834140764e-4};
constexpr double kPpndD[8] = {1.,
                            2.05319162663775882187,  1.6763848301838038494,  .68976733498510000455,
                            .14810397642748007459,   .0151986665636164571966, 5.475938084995344946e-4,
                            1.05075007164441684324e-9};
constexpr double kPpndE[8] = {6.6579046435011037772,   5.4637849111641143699,  1.7848265399172913358,
                            .29656057182850489123,   .026532189526576123093, .0012426609473880784386,
                            2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kPpndF[8] = {1.,
                            .59983220655588793769,   .13692988092273580531,  .0148753612908506148525,
                            7.868691311456132591e-4, 1.8463183175100546818e-5, 1.4215117583164458887e-7,
                            2.04426310338993978564e-15};

// c[7] r^7 + ... + c[0] by Horner's rule from the top: (c[7] r + c[6]) r + ...
inline double horner(const double (&c)[8], double r) {
  double v = r * c[7] + c[6];
  for (int i = 5; i >= 0; --i) v = v * r + c[i];
  return v;
}

// The products A[j]*A[i] of the weights, as the rule sums them.
struct WeightProducts {
  double value[4][4];
  constexpr WeightProducts() : value() {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) value[i][j] = kDrezA[j] * kDrezA[i];
  }
};
constexpr WeightProducts kWeights;

double cdf(double x) {
  if (x < -kTailLimit) {
    const double e = std::exp(((-x) * x) * 0.5);
    return (e * kDensityFactor) / std::sqrt(x * x + 1.0);
  }
  if (x > kTailLimit) return 1.0 - cdf(-x);
  const double t = 1.0 / (std::fabs(x) * kAsP + 1.0);
  const double d = std::exp(((-x) * x) * 0.5) * kDensityFactor;
  const double q = ((((kAsB[4] * t + kAsB[3]) * t + kAsB[2]) * t + kAsB[1]) * t + kAsB[0]) * t;
  const double v = 1.0 - d * q;  // approximates Phi(|x|)
  // For x <= 0 the value is 1 - v, not d*q: the two differ in the last bits.
  if (x <= 0.0) return 1.0 - v;
  return v;
}

double sign(double x) { return (0.0 <= x) ? 1.0 : -1.0; }

// std::exp itself, called through the same pointer (no wrapper of ours:
// the extra call costs a tenth of an estimate).
const varnik::ExpFunction standardExp = static_cast<double (*)(double)>(::exp);

// exp for the quadrature's sixteen terms, which are most of the library's
// work.  On x86-64, glibc's exp is a wrapper: it calls the implementation
// selected for the processor (__ieee754_exp, exported as __exp_finite) and
// then looks at the result only to set errno on overflow and underflow.
// Nothing here reads errno, and the wrapper is a fifth of the instructions
// of an estimate, so the quadrature calls the implementation directly: the
// same function on the same argument, hence the same double.  glibc keeps
// that name only for programs linked against it long ago, so it is looked up
// by name and version when the library first needs it, never linked to: a C
// library without it leaves std::exp, and the library loads and computes
// the same values either way.
varnik::ExpFunction lookUpExp() {
#if VARNIK_LOOK_UP_EXP
  if (void* libm = dlopen("libm.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
    if (void* found = dlvsym(libm, "__exp_finite", "GLIBC_2.15"))
      return reinterpret_cast<varnik::ExpFunction>(found);
  }
#endif
  return standardExp;
}

std::atomic<varnik::ExpFunction>& expSlot() {
  static std::atomic<varnik::ExpFunction> slot{lookUpExp()};
  return slot;
}

// The product rule for h, k, rho <= 0.  The kernel's exponent
//   ((2y - ks) ks + (2x - hs) hs) + ((x - hs)(2 rho))(y - ks)
// has parts that depend on the node of one variable only; they are formed
// once per node instead of once per kernel value.  Each part is the same
// operation on the same operands as in f, so every exponent, every kernel
// value and the sum are the same doubles as sixteen calls of f give.
//
// The sixteen exponents are formed before any exp is called, so the calls
// do not wait on each other's arithmetic.  An exponent below kExpUnderflow
// has exp 0.0, and its term w * 0.0 = +0.0 (every weight is positive):
// adding +0.0 changes no sum except -0.0, and this one starts at +0.0 and
// only ever adds terms >= +0.0 (or NaN), so it is never -0.0.  Such kernel
// values are set to 0.0 without calling exp (they are the ones glibc's exp
// takes its slow underflow path for).  A NaN exponent fails the comparison
// and is passed to exp as before.  The sixteen kernel values are all formed
// before the sum, so no partial sum is held across a call.
double quadrature(double h, double k, double rho) {
  const double w = 1.0 - rho * rho;
  const double s = std::sqrt(w + w);
  const double hs = h / s;
  const double ks = k / s;
  const double twoRho = rho + rho;
  double rowTerm[4], rowSlope[4], colTerm[4], colShift[4];
  for (int i = 0; i < 4; ++i) {
    const double x = kDrezB[i];
    rowTerm[i] = (x + x - hs) * hs;
    rowSlope[i] = (x - hs) * twoRho;
  }
  for (int j = 0; j < 4; ++j) {
    const double y = kDrezB[j];
    colTerm[j] = (y + y - ks) * ks;
    colShift[j] = y - ks;
  }
  double exponent[16];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
      exponent[4 * i + j] = (colTerm[j] + rowTerm[i]) + rowSlope[i] * colShift[j];
  const varnik::ExpFunction termExp = varnik::quadratureExp();
  double kernel[16];
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t)
    kernel[t] = (exponent[t] < varnik::kExpUnderflow) ? 0.0 : termExp(exponent[t]);
  double total = 0.0;
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) total = total + kWeights.value[t / 4][t % 4] * kernel[t];
  return (std::sqrt(w) / kPi) * total;
}

// N(h, k, rho) by the quadrature, its reflections and its split at zero.
// The univariate values the reflections need are nc at h, at k and at 0 (the
// split passes 0 as the second limit and keeps h and k as the first), and
// ncAt(x) supplies them: computed on demand, or looked up by a caller that
// knows them already.  nc is pure, so either way they are the same doubles.
template <class NcAt>
double bivariate(double h, double k, double rho, const NcAt& ncAt) {
  if (h <= 0.0 && k <= 0.0 && rho <= 0.0) return quadrature(h, k, rho);
  const double P = (h * k) * rho;
  if (P <= 0.0) {
    if (k >= 0.0 && rho >= 0.0 && h <= 0.0) return ncAt(h) - quadrature(h, -k, -rho);
    if (k <= 0.0 && rho >= 0.0 && h >= 0.0) return ncAt(k) - quadrature(-h, k, -rho);
    if (k >= 0.0 && rho <= 0.0 && h >= 0.0)
      return ((ncAt(h) + ncAt(k)) - 1.0) + quadrature(-h, -k, rho);
    return kNoCase;  // a positive product that underflowed to zero
  }
  if (P > 0.0) {
    const double D = std::sqrt((h * h - ((rho + rho) * h) * k) + k * k);
    const double sh = sign(h);
    const double sk = sign(k);
    const double r1 = ((rho * h - k) * sh) / D;
    const double r2 = ((rho * k - h) * sk) / D;
    const double delta = (1.0 - sh * sk) * 0.25;
    return (bivariate(h, 0.0, r1, ncAt) + bivariate(k, 0.0, r2, ncAt)) - delta;
  }
  return kNoCase;  // P is NaN
}

}  // namespace

namespace varnik {

ExpFunction quadratureExp() { return expSlot().load(std::memory_order_relaxed); }

bool quadratureExpIsStandard() { return quadratureExp() == standardExp; }

void useQuadratureExp(ExpFunction exp) {
  expSlot().store(exp ? exp : standardExp, std::memory_order_relaxed);
}

double bivariateNormal(double h, double k, double rho) {
  return bivariate(h, k, rho, [](double x) { return cdf(x); });
}

double bivariateNormalKnown(double h, double k, double rho, double ncH, double ncK,
                            double ncZero) {
  // Only h, k and 0 are ever asked for; +0 and -0 give the same nc.
  return bivariate(h, k, rho, [=](double x) { return x == h ? ncH : x == k ? ncK : ncZero; });
}

double normalCdf(double x) { return cdf(x); }

double normalQuantile(double p) {
  const double q = p - 0.5;
  if (std::fabs(q) <= kPpndSplit1) {  // 0.075 <= p <= 0.925
    const double r = kPpndConst1 - q * q;
    return 0.0 + q * horner(kPpndA, r) / horner(kPpndB, r);
  }
  // r = sqrt(-log(min(p, 1 - p))), that minimum below 0.075.
  double r = q > 0 ? 0.5 - p + 0.5 : p;
  r = std::sqrt(-std::log(r));
  double val;
  if (r <= kPpndSplit2) {  // min(p, 1 - p) >= exp(-25)
    r += -kPpndConst2;
    val = horner(kPpndC, r) / horner(kPpndD, r);
  } else {
    r += -kPpndSplit2;
    val = horner(kPpndE, r) / horner(kPpndF, r);
  }
  if (q < 0.0) val = -val;
  return 0.0 + val;
}

}  // namespace varnik

extern "C" {

double nc(double x) { return cdf(x); }

double ndf(double x) { return std::exp((x * (-x)) * 0.5) * kDensityFactor; }

double sgn(double x) { return sign(x); }

double f(double x, double y, double hs, double ks, double rho) {
  return std::exp(((y + y - ks) * ks + (x + x - hs) * hs) + ((x - hs) * (rho + rho)) * (y - ks));
}

double N(double h, double k, double rho) { return varnik::bivariateNormal(h, k, rho); }

double Ngen(double a1, double a2, double b1, double b2, double rho) {
  return varnik::rectangleProbability(a1, a2, b1, b2, rho);
}

}  // extern "C"

namespace varnik {

double rectangleProbability(double a1, double a2, double b1, double b2, double rho) {
  auto Nc = [](double x) { return VARNIK_COUNTED(evaluationsNc, cdf(x)); };
  auto Nb = [rho](double h, double k) {
    return VARNIK_COUNTED(evaluationsN, bivariateNormal(h, k, rho));
  };
  const bool lowA = (a1 == CUT_MINUS_INF), lowB = (b1 == CUT_MINUS_INF);
  const bool highA = (a2 == CUT_PLUS_INF), highB = (b2 == CUT_PLUS_INF);
  if (lowA && lowB) return Nb(a2, b2);
  if (lowA && highB) return Nc(a2) - Nb(a2, b1);
  if (lowB && highA) return Nc(b2) - Nb(a1, b2);
  if (lowA) return Nb(a2, b2) - Nb(a2, b1);
  if (lowB) return Nb(a2, b2) - Nb(a1, b2);
  if (highB) return ((Nc(a2) - Nc(a1)) - Nb(a2, b1)) + Nb(a1, b1);
  if (highA) return ((Nc(b2) - Nc(b1)) - Nb(a1, b2)) + Nb(a1, b1);
  return ((Nb(a2, b2) + Nb(a1, b1)) - Nb(a1, b2)) - Nb(a2, b1);
}

}  // namespace varnik

