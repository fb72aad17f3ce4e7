// normal.h: the normal-distribution numerics (normal.cpp, and the accurate
// bivariate normal in bivariate_accurate.cpp): the exported routines and the
// library's own ways into them.  Pure arithmetic: nothing here needs R's API
// or GSL.
#ifndef VARNIK_NORMAL_H
#define VARNIK_NORMAL_H

#include "common.h"

extern "C" {

// Phi(x), the standard normal distribution function (Abramowitz and Stegun
// 26.2.17; a tail formula beyond |x| = 7).
VARNIK_EXPORT double nc(double x);
// The standard normal density.
VARNIK_EXPORT double ndf(double x);
// +1 for x >= 0 (both zeros), -1 otherwise and for NaN.
VARNIK_EXPORT double sgn(double x);
// The kernel of N's product rule at nodes x, y for scaled limits hs, ks.
VARNIK_EXPORT double f(double x, double y, double hs, double ks, double rho);
// P(X <= h, Y <= k) for a standard bivariate normal pair with correlation rho
// (Drezner 1978); -99.9 when no case applies (a NaN argument).
VARNIK_EXPORT double N(double h, double k, double rho);
// P(a1 < X <= a2, b1 < Y <= b2), the sentinels CUT_MINUS_INF and
// CUT_PLUS_INF read as open sides.
VARNIK_EXPORT double Ngen(double a1, double a2, double b1, double b2, double rho);

}  // extern "C"

namespace varnik {

// The smallest double x whose exp(x) is not zero: exp(x) == 0.0 for every
// x below it.  ln(2^-1075) = -745.13321910194120..., and an exact exp below
// half the smallest subnormal 2^-1074 rounds to zero to nearest; this is the
// double just above that point (-745.13321910194111).  A sum of w * exp(x)
// terms with w > 0 that starts at +0.0 gains exactly nothing from such a
// term, so the quadrature skips the call.
constexpr double kExpUnderflow = -0x1.74910d52d3051p+9;

// The exp the product rule of N calls for its sixteen terms: glibc's
// implementation without its errno wrapper where the C library offers it
// (found at load time), std::exp otherwise; both give the same doubles.
typedef double (*ExpFunction)(double);
ExpFunction quadratureExp();
// True when that is std::exp (no lookup, or the lookup found nothing).
bool quadratureExpIsStandard();
// Replaces it (tests compare the two); nullptr restores std::exp.  Not to
// be called while other threads compute.
void useQuadratureExp(ExpFunction exp);

// Ngen's body, which the likelihood calls rather than the exported name.
double rectangleProbability(double a1, double a2, double b1, double b2, double rho);

// N and nc without the exported symbols' interposable calls.
double bivariateNormal(double h, double k, double rho);
double normalCdf(double x);
// N(h, k, rho) for a caller that knows nc(h), nc(k) and nc(0) already.
double bivariateNormalKnown(double h, double k, double rho, double ncH, double ncK,
                            double ncZero);

// The standard normal quantile of p in (0, 1), the same double as R's
// qnorm(p): Wichura's algorithm AS 241 (PPND16) with R's operations in R's
// order.  Outside (0, 1), and for NaN, the value is not defined.
double normalQuantile(double p);

// P(X <= h, Y <= k) for a standard bivariate normal pair with correlation
// rho, accurate to 1e-14 for every |rho| <= 1; h and k may be infinite.
// NaN for a NaN argument or |rho| > 1.  Genz's algorithm (bivariate_accurate.cpp).
double bivariateNormalAccurate(double h, double k, double rho);

}  // namespace varnik

#endif  // VARNIK_NORMAL_H
