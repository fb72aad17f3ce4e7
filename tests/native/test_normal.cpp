// Normal-distribution numerics: nc, ndf, sgn, the kernel f, the bivariate
// distribution function N and the rectangle probabilities Ngen.
//
// Reference values come from outside this library and say where from:
//   "R pnorm" / "R dnorm"  R 4.2.2, printed with 17 significant digits;
//   "mvtnorm"              mvtnorm::pmvnorm, algorithm TVPACK(abseps = 1e-14),
//                          each value confirmed within 1e-14 by R's integrate
//                          over the conditional normal;
//   "exact"                a closed form, for example
//                          P(X <= 0, Y <= 0) = 1/4 + asin(rho) / (2 pi).
// tests/native/reference/normal_reference.R prints every pasted value.  The
// grid of the univariate check compares with R's pnorm at run time (the
// embedded R is running; Rf_pnorm5 is its pnorm).
//
// The approximations are fixed and their errors are part of their contract,
// so the known deviations are checked to two significant digits: a stated
// deviation d holds when got - exact lies within [0.95, 1.05] * d.  Values
// stated to one digit ("about") get a band of [0.75, 1.25] * d.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_constants.h"
#include "internal.h"

extern "C" double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);

namespace {

constexpr double kEps = DBL_EPSILON;
constexpr double kPi = 3.141592653589793;
constexpr double kNoCase = -99.9;  // N's in-band "no case applies"
constexpr double kDensityFactor = 0.398942280401433;

double Phi(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

// got - exact against a stated deviation, within `band` of it (0.05: two
// significant digits).
::testing::AssertionResult deviates(double got, double exact, double stated, double band = 0.05) {
  const double d = got - exact;
  const double lo = stated > 0 ? stated * (1 - band) : stated * (1 + band);
  const double hi = stated > 0 ? stated * (1 + band) : stated * (1 - band);
  if (d >= lo && d <= hi) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "deviation " << d << " outside [" << lo << ", " << hi
                                       << "] (got " << got << ", exact " << exact << ")";
}
constexpr double kAbout = 0.25;  // band for deviations stated to one digit

// The same double, NaN included (any NaN matches any NaN).
::testing::AssertionResult sameDouble(double got, double expected) {
  if (std::isnan(got) && std::isnan(expected)) return ::testing::AssertionSuccess();
  if (got == expected && std::signbit(got) == std::signbit(expected))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", expected " << expected;
}

std::string show(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// ================================================================== nc

TEST(Nc, StatedDeviationsFromPhi) {
  struct {
    double x, exact, deviation, band;
    const char* source;
  } cases[] = {
      {0.0, 0.5, -5.25e-10, 0.05, "exact"},
      {-0.0, 0.5, -5.25e-10, 0.05, "exact"},
      {1e-300, 0.5, 5.25e-10, 0.05, "exact"},
      {std::numeric_limits<double>::denorm_min(), 0.5, 5.25e-10, 0.05, "exact"},
      {1.0, 0.84134474606854293, -5.63e-9, 0.05, "R pnorm(1)"},
      {-1.0, 0.15865525393145705, 5.63e-9, 0.05, "R pnorm(-1)"},
      {1.96, 0.97500210485177963, 7.0e-8, 0.05, "R pnorm(1.96)"},
      {-1.96, 0.024997895148220428, -7.0e-8, 0.05, "R pnorm(-1.96)"},
      // The tail formula: about 0.7 % above Phi(-8).
      {-8.0, 6.2209605742717849e-16, 0.007 * 6.2209605742717849e-16, kAbout, "R pnorm(-8)"},
  };
  for (const auto& tc : cases)
    EXPECT_TRUE(deviates(nc(tc.x), tc.exact, tc.deviation, tc.band))
        << "nc(" << show(tc.x) << "), " << tc.source;
}

TEST(Nc, JumpsAtZero) {
  // Both signed zeros take the x <= 0 branch; the smallest positive numbers
  // take the other one, about 1.05e-9 higher.
  EXPECT_EQ(nc(0.0), nc(-0.0));
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(deviates(nc(tiny), nc(0.0), 1.05e-9));
  EXPECT_TRUE(deviates(nc(1e-300), nc(-1e-300), 1.05e-9));
}

TEST(Nc, CentralErrorBelowTheBoundOnAGrid) {
  // Every 0.001 over [-7, 7] against R's pnorm: below 7.5e-8, largest near
  // |x| = 0.72.
  double worst = 0.0, worstAt = 0.0;
  for (int i = -7000; i <= 7000; ++i) {
    const double x = i / 1000.0;
    const double err = std::fabs(nc(x) - Phi(x));
    ASSERT_LT(err, 7.5e-8) << "x = " << x;
    if (err > worst) {
      worst = err;
      worstAt = x;
    }
  }
  EXPECT_NEAR(std::fabs(worstAt), 0.72, 0.05) << "largest error " << worst;
  EXPECT_GT(worst, 7.0e-8);
}

TEST(Nc, TwoSidesAddToOneExactly) {
  // 0 < |x| <= 7: nc(x) + nc(-x) == 1 to the last bit, on a grid and at the
  // ends of the range, both sides of zero and either order of the terms.
  std::vector<double> xs;
  for (int i = 1; i <= 7000; ++i) xs.push_back(i / 1000.0 + 1e-7 * (i % 7));  // up to 7 exactly
  for (double x : {std::numeric_limits<double>::denorm_min(), 1e-300, 1e-17, 0.1, 6.999999})
    xs.push_back(x);
  for (double x : xs) {
    ASSERT_EQ(nc(x) + nc(-x), 1.0) << "x = " << show(x);
    ASSERT_EQ(nc(-x) + nc(x), 1.0) << "x = " << show(x);
  }
}

TEST(Nc, TailsAndSpecialValues) {
  const double justBelow = -7.0 - 1e-7;
  struct {
    double x, expected, tolerance;
    const char* source;
  } cases[] = {
      // The tail formula by hand, dnorm(x) / sqrt(x^2 + 1); the density factor
      // has 15 digits, a relative 8e-16 off 1/sqrt(2 pi).
      {justBelow, 1.2918436266228631e-12, 8 * kEps * 1.2918436266228631e-12,
       "R dnorm(x)/sqrt(x^2+1)"},
      {-8.0, 6.2665710291923119e-16, 8 * kEps * 6.2665710291923119e-16, "R dnorm(x)/sqrt(x^2+1)"},
      {-20.0, 2.7570300447654344e-89, 8 * kEps * 2.7570300447654344e-89, "R dnorm(x)/sqrt(x^2+1)"},
      // The exponential underflows: plain zero and one.
      {-40.0, 0.0, 0.0, "exact (underflow)"},
      {40.0, 1.0, 0.0, "exact (underflow)"},
      {-kInf, 0.0, 0.0, "exact"},
      {kInf, 1.0, 0.0, "exact"},
  };
  for (const auto& tc : cases)
    EXPECT_NEAR(nc(tc.x), tc.expected, tc.tolerance) << "nc(" << show(tc.x) << "), " << tc.source;
  EXPECT_TRUE(std::isnan(nc(kNaN)));
  EXPECT_TRUE(std::isnan(nc(-kNaN)));

  // The upper tail is one minus the lower one.
  for (double x : {7.0 + 1e-7, 8.0, 12.5, 40.0, kInf}) EXPECT_EQ(nc(x), 1.0 - nc(-x)) << x;

  // +-7 belong to the polynomial; just beyond -7 the tail formula gives a
  // larger value, by about 4e-15: nc is not monotone there.
  EXPECT_EQ(nc(7.0) + nc(-7.0), 1.0);
  EXPECT_GT(nc(justBelow), nc(-7.0));
  EXPECT_TRUE(deviates(nc(justBelow), nc(-7.0), 4e-15, kAbout));
}

// ================================================================= ndf

TEST(Ndf, DensityValues) {
  struct {
    double x, expected, tolerance;
    const char* source;
  } cases[] = {
      {0.0, kDensityFactor, 0.0, "exact: the density factor"},
      {-0.0, kDensityFactor, 0.0, "exact: the density factor"},
      // 0.398942280401433 * e^-0.5, e^-0.5 from R exp(-0.5): one rounding.
      {1.0, kDensityFactor * 0.60653065971263342, 0.5 * kEps * 0.25, "exact, R exp(-0.5)"},
      {-1.0, kDensityFactor * 0.60653065971263342, 0.5 * kEps * 0.25, "exact, R exp(-0.5)"},
      // Against R's dnorm: the 15-digit factor is a relative 8e-16 low of
      // 1/sqrt(2 pi); 8 eps relative leaves room for exp.
      {1.0, 0.24197072451914337, 8 * kEps * 0.24197072451914337, "R dnorm(1)"},
      {2.5, 0.01752830049356854, 8 * kEps * 0.01752830049356854, "R dnorm(2.5)"},
      {-3.0, 0.0044318484119380075, 8 * kEps * 0.0044318484119380075, "R dnorm(-3)"},
      {kInf, 0.0, 0.0, "exact"},
      {-kInf, 0.0, 0.0, "exact"},
      {40.0, 0.0, 0.0, "exact (underflow)"},
  };
  for (const auto& tc : cases)
    EXPECT_NEAR(ndf(tc.x), tc.expected, tc.tolerance) << "ndf(" << show(tc.x) << "), " << tc.source;
  EXPECT_TRUE(std::isnan(ndf(kNaN)));
}

// ================================================================= sgn

TEST(Sgn, SignedZerosNaNAndExtremes) {
  struct {
    double x, expected;
  } cases[] = {
      {0.0, 1.0},
      {-0.0, 1.0},
      {1e-300, 1.0},
      {-1e-300, -1.0},
      {std::numeric_limits<double>::denorm_min(), 1.0},
      {-std::numeric_limits<double>::denorm_min(), -1.0},
      {2.5, 1.0},
      {-2.5, -1.0},
      {kInf, 1.0},
      {-kInf, -1.0},
      {kNaN, -1.0},
      {-kNaN, -1.0},
  };
  for (const auto& tc : cases) EXPECT_EQ(sgn(tc.x), tc.expected) << "sgn(" << show(tc.x) << ")";
}

// =================================================================== f

TEST(Kernel, HandComputedPoints) {
  struct {
    double x, y, hs, ks, rho, expected, tolerance;
    const char* source;
  } cases[] = {
      // Every exponent term vanishes.
      {0.0, 0.0, 0.0, 0.0, 0.7, 1.0, 0.0, "exact: exp(0)"},
      // hs = ks = 0 leave 2 rho x y = 2 * 0.25 * 1 * 0.5 = 1/4.
      {1.0, 0.5, 0.0, 0.0, 0.25, 1.2840254166877414, kEps * 1.3, "exact: exp(1/4), R exp"},
      // hs (2x - hs) = 0, ks (2y - ks) = -1.25, 2 rho (x - hs)(y - ks) = 0.75.
      {0.5, 1.0, 1.0, -0.5, -0.5, 0.60653065971263342, kEps * 0.61, "exact: exp(-1/2), R exp"},
      // A node pair of the rule with scaled limits; the exponent summed in the
      // natural order differs by a few roundings.
      {0.1337764, 0.6243247, -0.3, -0.7, -0.4, 0.13616484105326049, 8 * kEps * 0.14,
       "R exp(hs(2x-hs) + ks(2y-ks) + 2 rho (x-hs)(y-ks))"},
  };
  for (const auto& tc : cases)
    EXPECT_NEAR(f(tc.x, tc.y, tc.hs, tc.ks, tc.rho), tc.expected, tc.tolerance) << tc.source;
}

// =================================================================== N

TEST(BivariateN, StatedDeviations) {
  struct {
    double h, k, rho, exact, deviation;
    const char* source;
  } cases[] = {
      {0.0, 0.0, 0.0, 0.25, -1.4e-9, "exact: 1/4"},
      {0.0, 0.0, 0.5, 1.0 / 3.0, 1.8e-7, "exact: 1/4 + asin(1/2)/(2 pi) = 1/3"},
      {0.0, 0.0, -0.5, 1.0 / 6.0, -1.8e-7, "exact: 1/4 - asin(1/2)/(2 pi) = 1/6"},
      {1.0, 1.0, 0.5, 0.7452035868467497, -4.5e-6, "mvtnorm"},
      {1.0, -1.0, 0.5, 0.15487295185860278, 2.3e-6, "mvtnorm"},
      {-1.0, 1.0, 0.5, 0.15487295185860278, 2.3e-6, "mvtnorm (by symmetry)"},
      {-1.0, -1.0, -0.5, 0.0037823020728542586, -2.3e-6, "mvtnorm"},
      {0.5, -0.3, 0.9, 0.37943170069888299, 3.1e-6, "mvtnorm"},
  };
  for (const auto& tc : cases)
    EXPECT_TRUE(deviates(N(tc.h, tc.k, tc.rho), tc.exact, tc.deviation))
        << "N(" << tc.h << ", " << tc.k << ", " << tc.rho << "), " << tc.source;
}

TEST(BivariateN, EachCaseIsTaken) {
  // Every limit and rho <= 0 goes to the product rule; the other sign
  // patterns reflect into it or split at zero.  Each path is compared to the
  // double its identity gives from the exported N and nc.
  struct {
    double got, expected;
    const char* path;
  } cases[] = {
      {N(-0.4, 0.9, 0.3), nc(-0.4) - N(-0.4, -0.9, -0.3), "k >= 0, rho >= 0, h <= 0"},
      {N(0.0, 0.9, 0.3), nc(0.0) - N(0.0, -0.9, -0.3), "h = 0 reflects in k"},
      {N(0.6, -0.9, 0.3), nc(-0.9) - N(-0.6, -0.9, -0.3), "k <= 0, rho >= 0, h >= 0"},
      {N(0.6, 1.1, -0.4), ((nc(0.6) + nc(1.1)) - 1.0) + N(-0.6, -1.1, -0.4),
       "k >= 0, rho <= 0, h >= 0"},
      // h k rho = -0.5 <= 0: these two reflect, they do not split.
      {N(1.0, -1.0, 0.5), nc(-1.0) - N(-1.0, -1.0, -0.5), "k <= 0, rho >= 0, h >= 0"},
      {N(-1.0, 1.0, 0.5), nc(-1.0) - N(-1.0, -1.0, -0.5), "k >= 0, rho >= 0, h <= 0"},
      {N(1.0, 1.0, 0.5), N(1.0, 0.0, -0.5) + N(1.0, 0.0, -0.5),
       "split: D = 1, r1 = r2 = -0.5, no correction"},
      {N(1.0, -1.0, -0.5), (N(1.0, 0.0, 0.5) + N(-1.0, 0.0, 0.5)) - 0.5,
       "split: D = 1, r1 = r2 = 0.5, signs differ, correction 1/2"},
      {N(-1.0, -1.0, 0.5), N(-1.0, 0.0, -0.5) + N(-1.0, 0.0, -0.5), "split: both limits negative"},
  };
  for (const auto& tc : cases) EXPECT_TRUE(sameDouble(tc.got, tc.expected)) << tc.path;
}

TEST(BivariateN, ZeroLimitsAgainstClosedForm) {
  // P(X <= 0, Y <= 0) = 1/4 + asin(rho) / (2 pi).
  for (double rho : {-0.95, -0.9, -0.6, -0.3, -0.1, 0.1, 0.3, 0.6, 0.9, 0.95}) {
    const double exact = 0.25 + std::asin(rho) / (2 * kPi);
    EXPECT_NEAR(N(0.0, 0.0, rho), exact, 1e-5) << "rho = " << rho << ", exact";
  }
}

// mvtnorm on h, k in {-3, -2.2, -1, -0.4, 0, 0.4, 1, 2.2, 3}, h <= k (N is
// symmetric in h and k; both orders are checked), for each rho of kGridRho.
// -2.2 and 2.2 are where the error is largest.
constexpr double kGridRho[9] = {-0.95, -0.9, -0.6, -0.2, 0.0, 0.2, 0.6, 0.9, 0.95};
struct GridPoint {
  double h, k;
  double p[9];
};
// clang-format off
const GridPoint kGrid[] = {
    {-3, -3, {-4.9153616534493071e-78, 6.3527471044072525e-22, 5.5966222710312986e-13,
          1.3075044308691108e-07, 1.8222246957988037e-06, 1.1434588610931872e-05,
          0.0001396552744597047, 0.00061040438530377873, 0.00080916334643593572}},
    {-3, -2.2, {-5.1628880774143469e-59, 0, 1.7889339445562036e-10,
          2.427308543395903e-06, 1.8768236431344101e-05, 7.8130662139456653e-05,
          0.00052394795885925532, 0.0012703568852633945, 0.001342520007975592}},
    {-3, -1, {3.3802897009768119e-39, -1.3552527156068805e-19, 1.7020458750608217e-07,
          6.1648338596264338e-05, 0.0002141684149898467, 0.00049024805873146813,
          0.001191974050352125, 0.0013498801834962329, 0.0013498980313144911}},
    {-3, -0.4, {1.4284650394878681e-29, 1.3872366796952029e-16, 2.3789045169027669e-06,
          0.00019003431003068044, 0.0004651455127427495, 0.00081417955179264288,
          0.0013136987923924191, 0.0013498980116602795, 0.0013498980316300941}},
    {-3, 0, {4.9535204837633813e-24, 7.9061865561336209e-14, 1.0372940194027804e-05,
          0.00033976723674299293, 0.00067494901581504729, 0.0010101307948871016,
          0.0013395250914360669, 0.0013498980315510326, 0.0013498980316300946}},
    {-3, 0.4, {3.4395647490636245e-19, 1.9969815081080644e-11, 3.6199239237675457e-05,
          0.00053571847983745159, 0.00088475251888734503, 0.001159863721599414,
          0.0013475191271131916, 0.0013498980316299558, 0.0013498980316300946}},
    {-3, 1, {3.1560344074463267e-13, 1.7848133861695162e-08, 0.00015792398127796961,
          0.00085964997289862633, 0.0011357296166402478, 0.0012882496930338302,
          0.0013497278270425885, 0.0013498980316300946, 0.0013498980316300946}},
    {-3, 2.2, {7.378023654502498e-06, 7.954114636670004e-05, 0.00082595007277083926,
          0.001271767369490638, 0.0013311297951987505, 0.0013474707230866987,
          0.0013498978527367001, 0.0013498980316300946, 0.0013498980316300946}},
    {-3, 3, {0.00054073468519415886, 0.00073949364632631596, 0.00121024275717039,
          0.0013384634430191628, 0.0013480758069342959, 0.0013497672811870077,
          0.0013498980310704325, 0.0013498980316300946, 0.0013498980316300946}},
    {-2.2, -2.2, {2.365885851810048e-46, 1.8973538018496328e-19, 3.2504514551733726e-08,
          4.0093797558955589e-05, 0.00019330585276061056, 0.00059301091177417845,
          0.002885581690939153, 0.0077778182805491609, 0.0094998735509526332}},
    {-2.2, -1, {2.3366002165679465e-26, 8.5075176070592562e-15, 1.3540697835565194e-05,
          0.00086193934941666177, 0.0022058549957768062, 0.0042956781443212778,
          0.010290798281955978, 0.013849818681689243, 0.013902847834337168}},
    {-2.2, -0.4, {9.9869234467573324e-19, 5.9508142337405534e-11, 0.00012716389488009322,
          0.0024601310384065921, 0.0047908257298136187, 0.0075730944704232809,
          0.012733593688495241, 0.013902965596354826, 0.01390344745746361}},
    {-2.2, 0, {1.6516315215134668e-14, 7.9562010287317908e-09, 0.00042909321583368965,
          0.0041939968509596285, 0.0069517237567493029, 0.0097094506625389765,
          0.013474354297664916, 0.013903439557297576, 0.01390344751348209}},
    {-2.2, 0.4, {5.6034995619667577e-11, 4.819171437794173e-07, 0.0011698538250033662,
          0.0063303530430753249, 0.009112621783684988, 0.011443316475092015,
          0.013776283618618514, 0.013903447453990464, 0.013903447513498604}},
    {-2.2, 1, {5.9967916143679452e-07, 5.3628831809362718e-05, 0.0036126492315426278,
          0.009607769369177328, 0.011697592517721799, 0.013041508164081943,
          0.013889906815663041, 0.013903447513490097, 0.013903447513498606}},
    {-2.2, 2.2, {0.0044035739625459727, 0.0061256292329494458, 0.011017865822559453,
          0.013310436601724427, 0.013710141660737996, 0.013863353715939651,
          0.013903415008984055, 0.013903447513498606, 0.013903447513498606}},
    {-2.2, 3, {0.012560927505522956, 0.012633090628235212, 0.013379499554639351,
          0.013825316851359149, 0.013884679277067262, 0.013901020204955211,
          0.013903447334605211, 0.013903447513498606, 0.013903447513498606}},
    {-1, -1, {2.4491951384924008e-12, 1.4529843854124702e-07, 0.0017188799452888537,
          0.014647657979068539, 0.025171489600055115, 0.038068918755308608,
          0.07252587168988632, 0.11549033742835829, 0.12813002083211028}},
    {-1, -0.4, {1.2054840559883082e-07, 4.1636217691154442e-05, 0.0092437651315113306,
          0.037574685874556021, 0.054669151084073234, 0.073216898863686597,
          0.11553560444326602, 0.15278800819305938, 0.15755077540337528}},
    {-1, 0, {2.3903160865291971e-05, 0.00070480500047381822, 0.021962900184049373,
          0.060022761742472591, 0.079327626965728523, 0.098632492188984455,
          0.13669235374740768, 0.15795044893098323, 0.15863135077059176}},
    {-1, 0.4, {0.0011044785280817692, 0.0058672457383976695, 0.043119649488191018,
          0.08543835506777045, 0.10398610284738381, 0.12108056805690103,
          0.1494114887999457, 0.15861361771376589, 0.15865513338305146}},
    {-1, 1, {0.030525233099346762, 0.043164916503098755, 0.08612938224157074,
          0.12058633517614845, 0.13348376433140194, 0.14400759595238852,
          0.15693637398616819, 0.15865510863301852, 0.15865525392900784}},
    {-1, 2.2, {0.14475240609711992, 0.1448054352497678, 0.14836445564950107,
          0.15435957578713577, 0.15644939893568025, 0.15779331458204038,
          0.15864171323362147, 0.15865525393144855, 0.15865525393145705}},
    {-1, 3, {0.15730535590014261, 0.15730537374796083, 0.15746327988110492,
          0.15816500587272558, 0.15844108551646721, 0.15859360559286079,
          0.15865508372686954, 0.15865525393145705, 0.15865525393145705}},
    {-0.4, -0.4, {0.00023287446715388539, 0.0026707253219463156, 0.038686757613651923,
          0.091926456578190416, 0.11873417615486219, 0.14643393612937056,
          0.20919096932350184, 0.27840567920906217, 0.29795441359163499}},
    {-0.4, 0, {0.0061137311953624283, 0.018010812049496783, 0.078982747077221943,
          0.14273839998840454, 0.17228912919483791, 0.20183985840127128,
          0.26559551131245385, 0.32656744634017904, 0.33846452719431341}},
    {-0.4, 0.4, {0.046623844798040812, 0.066172579180613644, 0.13538728906617398,
          0.19814432226030523, 0.22584408223481361, 0.25265180181148539,
          0.30589150077602389, 0.34190753306772947, 0.34434538392252195}},
    {-0.4, 1, {0.18702748298630056, 0.19179025019661644, 0.2290426539464098,
          0.27136135952598922, 0.2899091073056026, 0.30700357251511984,
          0.3353344932581645, 0.34453662217198466, 0.34457813784127023}},
    {-0.4, 2.2, {0.33067481093221218, 0.33067529279332103, 0.33184466470118062,
          0.33700516391925256, 0.33978743265986222, 0.34211812735126923,
          0.34445109449479577, 0.3445782583301677, 0.34457825838967582}},
    {-0.4, 3, {0.34322836035804571, 0.34322836037801557, 0.34326455959728341,
          0.34376407883788318, 0.34411311287693308, 0.34438822407964514,
          0.34457587948515894, 0.34457825838967571, 0.34457825838967582}},
    {0, 0, {0.050541312052129958, 0.07178314656435314, 0.14758361765043329,
          0.21795289157551256, 0.25, 0.28204710842448744,
          0.35241638234956674, 0.42821685343564686, 0.44945868794787003}},
    {0, 0.4, {0.16153547280568659, 0.17343255365982096, 0.23440448868754613,
          0.29816014159872872, 0.32771087080516209, 0.35726160001159546,
          0.42101725292277803, 0.48198918795050322, 0.4938862688046376}},
    {0, 1, {0.34136864922940824, 0.34204955106901674, 0.36330764625259232,
          0.40136750781101554, 0.42067237303427146, 0.43997723825752738,
          0.47803709981595061, 0.49929519499952618, 0.49997609683913469}},
    {0, 2.2, {0.48609655248651795, 0.48609656044270244, 0.48652564570233509,
          0.49029054933746102, 0.4930482762432507, 0.49580600314904039,
          0.49957090678416632, 0.49999999204379897, 0.49999999999998346}},
    {0, 3, {0.4986501019683699, 0.49865010196844894, 0.49866047490856391,
          0.4989898692051129, 0.49932505098418495, 0.499660232763257,
          0.49998962705980599, 0.49999999999992095, 0.5}},
    {0.4, 0.4, {0.31107635768780229, 0.31351420854259471, 0.34953024083430029,
          0.40276993979883879, 0.42957765937551057, 0.45727741935001892,
          0.52003445254415026, 0.58924916242971048, 0.60879789681228336}},
    {0.4, 1, {0.4967666082272727, 0.49680812389655826, 0.50601025281037848,
          0.53434117355342314, 0.55143563876294033, 0.56998338654255365,
          0.61230209212213316, 0.64955449587192648, 0.65431726308224236}},
    {0.4, 2.2, {0.64151829409682559, 0.64151829415633377, 0.64164545799170569,
          0.64397842513523218, 0.64630911982663919, 0.64909138856724891,
          0.65425188778532084, 0.65542125969318044, 0.65542174155428923}},
    {0.4, 3, {0.65407184357869408, 0.6540718435786943, 0.65407422248321101,
          0.65426187788872481, 0.65453698909143687, 0.65488602313048672,
          0.65538554237108659, 0.65542174159035438, 0.65542174161032418}},
    {1, 1, {0.682689492139535, 0.68268963743552435, 0.68440837208237471,
          0.69733715011615438, 0.70786098173714096, 0.72075841089239445,
          0.75521536382697219, 0.79817982956544409, 0.81081951296919619}},
    {1, 2.2, {0.82744129855504434, 0.82744129855505288, 0.82745483925287999,
          0.82830323790446103, 0.82964715355082119, 0.83173697669936564,
          0.83773209683700034, 0.84129111723673367, 0.84134414638938149}},
    {1, 3, {0.83999484803691282, 0.83999484803691282, 0.83999501824150036,
          0.84005649637550917, 0.84020901645190271, 0.84048509609564437,
          0.84118682208726503, 0.84134472822040907, 0.84134474606822729}},
    {2.2, 2.2, {0.97219310497300282, 0.97219310497300282, 0.97219313747751734,
          0.97223319877056169, 0.97238641082576338, 0.97278611588477693,
          0.97507868666394193, 0.97997092325355195, 0.98169297852395543}},
    {2.2, 3, {0.98474665445487131, 0.98474665445487131, 0.98474665463376465,
          0.98474908176341469, 0.98476542269130263, 0.98482478511701077,
          0.98527060241373055, 0.98601701134013464, 0.98608917446284694}},
    {3, 3, {0.99730020393673979, 0.99730020393673979, 0.99730020393729946,
          0.99730033468718293, 0.9973020261614356, 0.99731163852535076,
          0.99743985921119949, 0.99791060832204359, 0.99810936728317579}},
};
// clang-format on

TEST(BivariateN, ErrorBelowBoundOverGridAgainstMvtnorm) {
  double worst = 0.0;
  for (const GridPoint& g : kGrid)
    for (int r = 0; r < 9; ++r) {
      const double rho = kGridRho[r];
      for (int swap = 0; swap < 2; ++swap) {
        const double h = swap ? g.k : g.h, k = swap ? g.h : g.k;
        const double err = std::fabs(N(h, k, rho) - g.p[r]);
        EXPECT_LT(err, 1e-5) << "N(" << h << ", " << k << ", " << rho << "), mvtnorm "
                             << show(g.p[r]);
        worst = std::max(worst, err);
      }
    }
  // At most about 8e-6, reached at h = k = -2.2, rho = 0.95.
  EXPECT_TRUE(deviates(worst, 0.0, 8e-6, 0.1)) << "largest error over the grid";
}

// The quadrature skips the exp of an exponent below kExpUnderflow, which
// must therefore be the exact boundary of exp's underflow to zero in this C
// library: exp there is the smallest subnormal, one double below it is 0.
TEST(BivariateN, ExpUnderflowBoundary) {
  const double below = std::nextafter(varnik::kExpUnderflow, -kInf);
  EXPECT_EQ(std::exp(varnik::kExpUnderflow), std::ldexp(1.0, -1074));
  EXPECT_EQ(std::exp(below), 0.0);
  EXPECT_FALSE(std::signbit(std::exp(below)));
  // The true boundary ln(2^-1075) lies between the two doubles.
  const long double boundary = -1075.0L * std::log(2.0L);
  EXPECT_LT(static_cast<long double>(below), boundary);
  EXPECT_GT(static_cast<long double>(varnik::kExpUnderflow), boundary);
}

// The product rule as defined: sixteen kernel values f(B[i], B[j], ...)
// weighted by A[j] A[i] and summed in order i outer, j inner.  N's case 1
// must give these bits, including where some or all of the sixteen terms
// underflow to zero (limits far out in the tail, sentinels, correlations
// near -1) and where a limit is infinite (NaN terms).
double literalProductRule(double h, double k, double rho) {
  constexpr double A[4] = {0.325303, 0.4211071, 0.1334425, 0.006374323};
  constexpr double B[4] = {0.1337764, 0.6243247, 1.3425378, 2.2626645};
  const double w = 1.0 - rho * rho;
  const double s = std::sqrt(w + w);
  const double hs = h / s, ks = k / s;
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) sum = sum + (A[j] * A[i]) * f(B[i], B[j], hs, ks, rho);
  return (std::sqrt(w) / kPi) * sum;
}

TEST(BivariateN, ProductRuleIsTheSumOfSixteenKernelValues) {
  std::mt19937 gen(20261222u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto limit = [&]() {
    const double u = unit(gen);
    if (u < 0.05) return L;
    if (u < 0.08) return -0.0;
    if (u < 0.09) return -kInf;
    return -std::exp(std::log(0.01) + unit(gen) * (std::log(60.0) - std::log(0.01)));
  };
  int someZero = 0, allZero = 0, mixed = 0;
  for (int t = 0; t < 200000; ++t) {
    const double h = limit(), k = limit();
    const double rho = unit(gen) < 0.05 ? -0.0 : -0.9999 * unit(gen);
    const double got = N(h, k, rho), want = literalProductRule(h, k, rho);
    ASSERT_TRUE(sameDouble(got, want)) << "N(" << show(h) << ", " << show(k) << ", " << show(rho)
                                       << ")";
    const double s = std::sqrt((1.0 - rho * rho) + (1.0 - rho * rho));
    int zeros = 0;
    for (double x : {0.1337764, 0.6243247, 1.3425378, 2.2626645})
      for (double y : {0.1337764, 0.6243247, 1.3425378, 2.2626645})
        zeros += (f(x, y, h / s, k / s, rho) == 0.0);
    someZero += (zeros > 0);
    allZero += (zeros == 16);
    mixed += (zeros > 0 && zeros < 16);
  }
  // Both kinds of skipped term are met: whole sums of zeros, and zeros
  // beside non-zero terms.
  EXPECT_GT(allZero, 1000);
  EXPECT_GT(mixed, 1000);
  RecordProperty("sums with a zero term", someZero);
}

TEST(BivariateN, SentinelLimits) {
  // N(1000, 1000, rho): 1 for rho <= 0; for rho > 0 the split gives two
  // halves of nc(0), each 5.25e-10 below 1/2.
  for (double rho : {-0.95, -0.5, -0.0, 0.0}) EXPECT_EQ(N(1000.0, 1000.0, rho), 1.0) << rho;
  for (double rho : {1e-3, 0.3, 0.8, 0.95})
    EXPECT_TRUE(deviates(N(1000.0, 1000.0, rho), 1.0, -1.05e-9)) << "rho = " << rho;
  // A sentinel with a very small other limit: the split gives a correlation
  // of exactly 1 and the inner rule divides by zero.
  EXPECT_TRUE(std::isnan(N(1000.0, 1e-5, 0.3)));
}

TEST(BivariateN, NoCaseValue) {
  struct {
    double h, k, rho;
    const char* why;
  } cases[] = {
      {kNaN, -1.0, -0.5, "NaN h"},
      {-1.0, kNaN, -0.5, "NaN k"},
      {-1.0, -1.0, kNaN, "NaN rho"},
      {0.5, kNaN, 0.3, "NaN k"},
      {kNaN, kNaN, kNaN, "all NaN"},
      {1e-300, 1e-300, 0.5, "positive h*k*rho underflows to zero"},
      {kInf, 0.0, 0.5, "infinite h times zero k"},
      {1e200, 1e200, 0.0, "h*k overflows, times zero rho"},
  };
  for (const auto& tc : cases) EXPECT_EQ(N(tc.h, tc.k, tc.rho), kNoCase) << tc.why;
}

// ================================================================ Ngen

// Ngen's eight cases, numbered in the order it tests them (1: both lower
// sides open; 2, 3: one variable open below, the other above; 4, 5: one open
// below; 6, 7: one open above; 8: all bounds finite), each written from the
// exported N and nc with its own order of operations.
double rowFormula(int row, double a1, double a2, double b1, double b2, double rho) {
  switch (row) {
    case 1:
      return N(a2, b2, rho);
    case 2:
      return nc(a2) - N(a2, b1, rho);
    case 3:
      return nc(b2) - N(a1, b2, rho);
    case 4:
      return N(a2, b2, rho) - N(a2, b1, rho);
    case 5:
      return N(a2, b2, rho) - N(a1, b2, rho);
    case 6:
      return ((nc(a2) - nc(a1)) - N(a2, b1, rho)) + N(a1, b1, rho);
    case 7:
      return ((nc(b2) - nc(b1)) - N(a1, b2, rho)) + N(a1, b1, rho);
    default:
      return ((N(a2, b2, rho) + N(a1, b1, rho)) - N(a1, b2, rho)) - N(a2, b1, rho);
  }
}

TEST(Ngen, EachRowIsChosen) {
  struct {
    int row;
    double a1, a2, b1, b2;
    const char* what;
  } cases[] = {
      {1, L, 0.4, L, -0.3, "both lower sides open"},
      {1, L, H, L, H, "open on all four sides"},
      {1, L, H, L, 0.2, "upper bound of X open too"},
      {2, L, 0.4, -0.3, H, "X open below, Y open above"},
      {2, L, H, -0.3, H, "X open on both sides"},
      {3, -0.3, H, L, 0.4, "Y open below, X open above"},
      {3, -0.3, H, L, H, "Y open on both sides"},
      {4, L, 0.4, -0.3, 0.9, "X open below"},
      {4, L, H, -0.3, 0.9, "X open below and above"},
      {4, L, 0.4, H, 0.9, "+1000 as a lower bound is finite"},
      {4, L, 0.4, -0.3, L, "-1000 as an upper bound is finite"},
      {5, -0.3, 0.9, L, 0.4, "Y open below"},
      {5, -0.3, 0.9, L, H, "Y open below and above"},
      {5, 0.2, L, L, 0.5, "-1000 as an upper bound is finite"},
      {5, kNaN, 0.3, L, 0.2, "a NaN bound is finite; N's -99.9 enters the difference"},
      {6, -0.3, 0.9, 0.1, H, "Y open above"},
      {6, -0.3, H, 0.1, H, "both upper sides open"},
      {6, H, 0.9, 0.1, H, "+1000 as a lower bound is finite"},
      {7, -0.3, H, 0.1, 0.8, "X open above"},
      {7, -0.3, H, H, 0.8, "+1000 as a lower bound is finite"},
      {8, -0.3, 0.9, 0.1, 0.8, "all bounds finite"},
      {8, -999.9, 0.0, -999.9, 0.0, "-999.9 is not the sentinel"},
      {8, -1e9, 0.3, -1e9, 0.2, "-1e9 is not the sentinel"},
      {8, -kInf, 0.3, -kInf, 0.2, "an infinity is not the sentinel"},
      {8, kNaN, 0.3, kNaN, 0.2, "NaN lower bounds equal nothing"},
  };
  for (double rho : {-0.6, 0.0, 0.3, 0.75})
    for (const auto& tc : cases)
      EXPECT_TRUE(sameDouble(Ngen(tc.a1, tc.a2, tc.b1, tc.b2, rho),
                             rowFormula(tc.row, tc.a1, tc.a2, tc.b1, tc.b2, rho)))
          << "row " << tc.row << ", " << tc.what << ", rho = " << rho;
}

TEST(Ngen, RowFiveTakesMinusNinetyNinePointNine) {
  // The NaN case above in numbers: N(0.3, 0.2) - (-99.9).
  EXPECT_EQ(Ngen(kNaN, 0.3, L, 0.2, 0.4), N(0.3, 0.2, 0.4) - kNoCase);
}

TEST(Ngen, StatedDeviations) {
  struct {
    double a1, a2, b1, b2, rho, exact, deviation, band;
    const char* source;
  } cases[] = {
      {L, 0.0, L, 0.0, 0.5, 1.0 / 3.0, 1.8e-7, 0.05, "exact: 1/3 (row 1)"},
      {0.0, H, 0.0, H, 0.5, 1.0 / 3.0, 1.8e-7 + 1.05e-9, 0.05, "exact: 1/3 (row 6)"},
      {L, 0.0, 0.0, H, 0.5, 1.0 / 6.0, -1.8e-7, 0.05, "exact: 1/6 (row 2)"},
      {0.0, H, L, 0.0, 0.5, 1.0 / 6.0, -1.8e-7, 0.05, "exact: 1/6 (row 3)"},
      {L, H, -0.2, 0.4, 0.7, 0.23468145104942723, -6.7e-8, 0.05,
       "R pnorm(0.4) - pnorm(-0.2) (row 4)"},
      {-0.2, 0.4, L, H, 0.7, 0.23468145104942723, -6.7e-8, 0.05,
       "R pnorm(0.4) - pnorm(-0.2) (row 5)"},
      {-0.5, 0.5, -0.5, 0.5, 0.0, 0.14663149630841177, 2e-8, kAbout,
       "R (pnorm(0.5) - pnorm(-0.5))^2 (row 8)"},
  };
  for (const auto& tc : cases)
    EXPECT_TRUE(deviates(Ngen(tc.a1, tc.a2, tc.b1, tc.b2, tc.rho), tc.exact, tc.deviation, tc.band))
        << tc.source;
  // The mirror rectangles of rows 1 and 6 differ by the 1.05e-9 of nc(0);
  // those of rows 2 and 3, and of rows 4 and 5, agree to the bit.
  EXPECT_TRUE(deviates(Ngen(0.0, H, 0.0, H, 0.5), Ngen(L, 0.0, L, 0.0, 0.5), 1.05e-9));
  EXPECT_EQ(Ngen(L, 0.0, 0.0, H, 0.5), Ngen(0.0, H, L, 0.0, 0.5));
  EXPECT_EQ(Ngen(L, H, -0.2, 0.4, 0.7), Ngen(-0.2, 0.4, L, H, 0.7));
}

TEST(Ngen, WholePlane) {
  // N(1000, 1000, rho): exactly 1 for rho <= 0, 1.05e-9 short of it above.
  for (double rho : {-0.9, -0.3, 0.0}) EXPECT_EQ(Ngen(L, H, L, H, rho), 1.0) << rho;
  for (double rho : {0.2, 0.9}) EXPECT_TRUE(deviates(Ngen(L, H, L, H, rho), 1.0, -1.05e-9)) << rho;
}

TEST(Ngen, ZeroWidthIntervals) {
  struct {
    int row;
    double a1, a2, b1, b2;
  } cases[] = {
      {4, L, 0.7, 0.25, 0.25},  {4, L, H, -1.5, -1.5},   {5, 0.3, 0.3, L, 0.5},
      {5, -2.0, -2.0, L, H},    {6, 0.3, 0.3, -0.4, H},  {6, 1.1, 1.1, 0.9, H},
      {7, -0.6, H, 0.45, 0.45}, {7, 2.0, H, -0.1, -0.1},
  };
  for (double rho : {-0.8, -0.2, 0.0, 0.2, 0.6, 0.95})
    for (const auto& tc : cases)
      EXPECT_TRUE(sameDouble(Ngen(tc.a1, tc.a2, tc.b1, tc.b2, rho), 0.0))
          << "row " << tc.row << ", rho = " << rho;
  // Row 8: zero up to the rounding of its four terms (each below 1).
  for (double rho : {-0.8, 0.0, 0.6}) {
    EXPECT_NEAR(Ngen(0.3, 0.3, -0.4, 0.9, rho), 0.0, 2 * kEps) << rho;
    EXPECT_NEAR(Ngen(-0.4, 0.9, 0.3, 0.3, rho), 0.0, 2 * kEps) << rho;
  }
}

TEST(Ngen, CellsOfATableAddUp) {
  const double rows[] = {L, -0.8, 0.1, 1.2, H}, cols[] = {L, -0.3, 0.6, H};
  auto total = [&](double rho) {
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) s += Ngen(rows[j], rows[j + 1], cols[i], cols[i + 1], rho);
    return s;
  };
  for (double rho : {-0.6, 0.0}) EXPECT_NEAR(total(rho), 1.0, 1e-15) << "rho = " << rho;
  for (double rho : {0.35, 0.8}) EXPECT_TRUE(deviates(total(rho), 1.0, 1.05e-9)) << "rho = " << rho;
}

TEST(Ngen, NearSentinelLowerBoundIsFinite) {
  // -999.9 takes row 8: four bivariate values, the three with a limit of
  // -999.9 vanishingly small, so the cell is N(0, 0, rho) up to their sum.
  for (double rho : {-0.5, 0.0, 0.4}) {
    const double v = Ngen(-999.9, 0.0, -999.9, 0.0, rho);
    EXPECT_TRUE(std::isfinite(v)) << rho;
    EXPECT_TRUE(sameDouble(v, rowFormula(8, -999.9, 0.0, -999.9, 0.0, rho))) << rho;
    EXPECT_NEAR(v, 0.25 + std::asin(rho) / (2 * kPi), 1e-5) << "rho = " << rho << ", exact";
  }
}

}  // namespace
