// The accurate bivariate normal distribution function (Genz's algorithm),
// which re-estimates the pairs the product rule cannot: 1e-14 absolute for
// every |rho| <= 1, infinite limits included.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "../test_constants.h"
#include "internal.h"

#include <Rmath.h>

namespace {

using varnik::bivariateNormalAccurate;

// Absolute, not relative, and shared by the reference table, the identities and both package
// comparisons. For a tiny expected value such as 1.9e-116 it therefore only asks that the result
// lie within 1e-14 of zero, not that its digits agree.
constexpr double kAbsTol = 1e-14;

// One row of the reference table. The rows are brace-initialised by position and all four members
// are doubles, so reordering the members would still compile while feeding the limits and the
// correlation to the wrong arguments.
struct Case {
  double h, k, rho, expected;
};

// P(X <= h, Y <= k) at 40 digits from a high-precision quadrature of the
// conditional-normal integral (mpmath), or its closed form at |rho| = 1,
// rounded to double; tests/native/reference/bivariate_reference.py prints
// these rows.
const Case kReference[] = {
    {-8, -8, -1, 0},
    {-8, 0, -1, 0},
    {-2.5, -8, -1, 0},
    {-2.5, 0, -1, 0},
    {-0.7, -8, -1, 0},
    {-0.7, 0, -1, 0},
    {0, -8, -1, 0},
    {0, 0, -1, 0},
    {1.3, -8, -1, 0},
    {1.3, 0, -1, 0.40319951541438964},
    {8, -8, -1, 0},
    {8, 0, -1, 0.49999999999999939},
    {-2.5, -2.5, -0.9999, 0},
    {-2.5, 1.3, -0.9999, 0},
    {-0.7, -2.5, -0.9999, 0},
    {-0.7, 1.3, -0.9999, 0.14516316763746268},
    {0, -2.5, -0.9999, 0},
    {0, 1.3, -0.9999, 0.40319951541438964},
    {1.3, -2.5, -0.9999, 0},
    {1.3, 1.3, -0.9999, 0.80639903082877928},
    {8, -2.5, -0.9999, 0.006209665325775513},
    {8, 1.3, -0.9999, 0.90319951541438903},
    {-8, -2.5, -0.9999, 0},
    {-8, 1.3, -0.9999, 0},
    {-0.7, -0.7, -0.99, 1.1719200806424857e-25},
    {-0.7, 8, -0.99, 0.2419636522230724},
    {0, -0.7, -0.99, 3.7176025588346567e-09},
    {0, 8, -0.99, 0.49999999999999939},
    {1.3, -0.7, -0.99, 0.1451632488190546},
    {1.3, 8, -0.99, 0.90319951541438903},
    {8, -0.7, -0.99, 0.2419636522230724},
    {8, 8, -0.99, 0.99999999999999878},
    {-8, -0.7, -0.99, 0},
    {-8, 8, -0.99, 2.7071983737506526e-16},
    {-2.5, -0.7, -0.99, 1.92652952977867e-116},
    {-2.5, 8, -0.99, 0.006209665325775513},
    {0, 0, -0.9, 0.07178314656435314},
    {1.3, -8, -0.9, 6.7262454839441177e-58},
    {1.3, 0, -0.9, 0.40327687751247221},
    {8, -8, -0.9, 5.8319333246802955e-16},
    {8, 0, -0.9, 0.49999999999999939},
    {-8, -8, -0.9, 6.4141598216455677e-283},
    {-8, 0, -0.9, 1.6254608949634758e-77},
    {-2.5, -8, -0.9, 4.8854115302018314e-126},
    {-2.5, 0, -0.9, 1.5424727148273751e-10},
    {-0.7, -8, -0.9, 1.1433105041652681e-89},
    {-0.7, 0, -0.9, 0.0043011034783720257},
    {0, -8, -0.9, 1.6257534116069863e-77},
    {1.3, 1.3, -0.3, 0.80914686744842668},
    {8, -2.5, -0.3, 0.0062096653257758408},
    {8, 1.3, -0.3, 0.90319951541438903},
    {-8, -2.5, -0.3, 7.2235435881497288e-23},
    {-8, 1.3, -0.3, 7.2745065570669732e-17},
    {-2.5, -2.5, -0.3, 1.4705744635671631e-06},
    {-2.5, 1.3, -0.3, 0.004234695734023488},
    {-0.7, -2.5, -0.3, 0.00033022432609051885},
    {-0.7, 1.3, -0.3, 0.20032852410506288},
    {0, -2.5, -0.3, 0.0011699062684859052},
    {0, 1.3, -0.3, 0.43132105228585094},
    {1.3, -2.5, -0.3, 0.004234695734023488},
    {8, 8, 0, 0.99999999999999878},
    {-8, -0.7, 0, 1.5052463408865467e-16},
    {-8, 8, 0, 6.2209605742717799e-16},
    {-2.5, -0.7, 0, 0.0015025133013077722},
    {-2.5, 8, 0, 0.0062096653257761314},
    {-0.7, -0.7, 0, 0.058546408997128228},
    {-0.7, 8, 0, 0.24196365222307287},
    {0, -0.7, 0, 0.1209818261115365},
    {0, 8, 0, 0.49999999999999967},
    {1.3, -0.7, 0, 0.21854145343577547},
    {1.3, 8, 0, 0.90319951541438914},
    {8, -0.7, 0, 0.24196365222307287},
    {-2.5, -8, 0.5, 5.9964880423949688e-16},
    {-2.5, 0, 0.5, 0.0058749829520129797},
    {-0.7, -8, 0.5, 6.2206256576498793e-16},
    {-0.7, 0, 0.5, 0.18460485653366077},
    {0, -8, 0.5, 6.220951630969041e-16},
    {0, 0, 0.5, 0.33333333333333331},
    {1.3, -8, 0.5, 6.2209605722563527e-16},
    {1.3, 0, 0.5, 0.48452896426611086},
    {8, -8, 0.5, 6.2209605742717839e-16},
    {8, 0, 0.5, 0.5},
    {-8, -8, 0.5, 1.7886605485901852e-21},
    {-8, 0, 0.5, 6.220951630969041e-16},
    {-0.7, -2.5, 0.9, 0.0062093598061314509},
    {-0.7, 1.3, 0.9, 0.24196351362070204},
    {0, -2.5, 0.9, 0.0062096651715288637},
    {0, 1.3, 0.9, 0.49992263790191743},
    {1.3, -2.5, 0.9, 0.0062096653257761349},
    {1.3, 1.3, 0.9, 0.87280948931537228},
    {8, -2.5, 0.9, 0.0062096653257761349},
    {8, 1.3, 0.9, 0.9031995154143897},
    {-8, -2.5, 0.9, 6.2209605742717839e-16},
    {-8, 1.3, 0.9, 6.2209605742717839e-16},
    {-2.5, -2.5, 0.9, 0.0032182351128478364},
    {-2.5, 1.3, 0.9, 0.0062096653257761349},
    {0, -0.7, 0.99, 0.24196364850547045},
    {0, 8, 0.99, 0.5},
    {1.3, -0.7, 0.99, 0.24196365222307301},
    {1.3, 8, 0.99, 0.9031995154143897},
    {8, -0.7, 0.99, 0.24196365222307301},
    {8, 8, 0.99, 0.99999999999999911},
    {-8, -0.7, 0.99, 6.2209605742717839e-16},
    {-8, 8, 0.99, 6.2209605742717839e-16},
    {-2.5, -0.7, 0.99, 0.0062096653257761349},
    {-2.5, 8, 0.99, 0.0062096653257761349},
    {-0.7, -0.7, 0.99, 0.22433912003687989},
    {-0.7, 8, 0.99, 0.24196365222307301},
    {1.3, 0, 0.9999, 0.5},
    {8, -8, 0.9999, 6.2209605742717839e-16},
    {8, 0, 0.9999, 0.5},
    {-8, -8, 0.9999, 5.9360662842833626e-16},
    {-8, 0, 0.9999, 6.2209605742717839e-16},
    {-2.5, -8, 0.9999, 6.2209605742717839e-16},
    {-2.5, 0, 0.9999, 0.0062096653257761349},
    {-0.7, -8, 0.9999, 6.2209605742717839e-16},
    {-0.7, 0, 0.9999, 0.24196365222307301},
    {0, -8, 0.9999, 6.2209605742717839e-16},
    {0, 0, 0.9999, 0.4977491904525953},
    {1.3, -8, 0.9999, 6.2209605742717839e-16},
    {8, 1.3, 1, 0.9031995154143897},
    {-8, -2.5, 1, 6.2209605742717839e-16},
    {-8, 1.3, 1, 6.2209605742717839e-16},
    {-2.5, -2.5, 1, 0.0062096653257761349},
    {-2.5, 1.3, 1, 0.0062096653257761349},
    {-0.7, -2.5, 1, 0.0062096653257761349},
    {-0.7, 1.3, 1, 0.24196365222307301},
    {0, -2.5, 1, 0.0062096653257761349},
    {0, 1.3, 1, 0.5},
    {1.3, -2.5, 1, 0.0062096653257761349},
    {1.3, 1.3, 1, 0.9031995154143897},
    {8, -2.5, 1, 0.0062096653257761349},
    {kInf, 0.4, 0.99, 0.65542174161032418},
    {-1.1, kInf, -0.9999, 0.13566606094638267},
    {kInf, kInf, 1, 1},
    {-kInf, 2, 0.5, 0},
    {3, -kInf, -1, 0},
};

// The expectations are non-fatal, so one bad row does not hide the others, and the message gives
// the arguments needed to reproduce it. A row that can be checked by hand is h = k = 0 at rho =
// 0.5: 1/4 + asin(0.5) / (2 pi) = 1/4 + 1/12 = 1/3.
TEST(BivariateAccurate, HighPrecisionReference) {
  for (const Case& c : kReference)
    EXPECT_NEAR(bivariateNormalAccurate(c.h, c.k, c.rho), c.expected, kAbsTol)
        << "h = " << c.h << ", k = " << c.k << ", rho = " << c.rho;
}

// Used for both h and k. Apart from 0 and the two 8s, no value has its mirror image here, so
// negating k in the identities test reaches further limits, such as 5.5 from -5.5. Keep the values
// finite, because Grid::vec prints them as R source.
const double kLimits[] = {-8.0, -5.5, -3.1, -1.7, -0.9, -0.35, 0.0, 0.2, 0.75, 1.4, 2.6, 4.2, 8.0};
// Symmetric about 0. The values crowd towards 1 in size, where the density collapses onto a line,
// and 0.92 and 0.93 lie on either side of 0.925, where Genz's published method changes its
// approach.
const double kRhos[] = {-1.0, -0.9999, -0.999, -0.99, -0.95, -0.93, -0.92, -0.9, -0.75, -0.5, -0.3,
                        -0.1, 0.0, 0.1, 0.3, 0.5, 0.75, 0.9, 0.92, 0.93, 0.95, 0.99, 0.999,
                        0.9999, 1.0};

// Needs no reference values: each result is checked against other calls of the same function and
// R's univariate normal, over 25 correlations times 13 x 13 limits, 4225 points in all.
TEST(BivariateAccurate, Identities) {
  // Exchange of the variables; Phi2(h, k, rho) + Phi2(h, -k, -rho) = Phi(h);
  // the value is a probability.  Across every branch of the algorithm.
  for (double rho : kRhos)
    for (double h : kLimits)
      for (double k : kLimits) {
        const double v = bivariateNormalAccurate(h, k, rho);
        // No tolerance here or on the upper bound: a rounding error that left the result just
        // below 0 or just above 1 would fail. A NaN fails as well, since comparisons with it are
        // false.
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
        EXPECT_NEAR(v, bivariateNormalAccurate(k, h, rho), kAbsTol) << h << " " << k << " " << rho;
        // Negating Y turns P(X <= h, Y > k) into a lower-left probability with limit -k and
        // correlation -rho, so the two terms split P(X <= h) at k. With h = k = 0 and rho = 0.5
        // they are 1/3 and 1/6, which add up to Phi(0) = 1/2.
        EXPECT_NEAR(v + bivariateNormalAccurate(h, -k, -rho), Rf_pnorm5(h, 0.0, 1.0, 1, 0), kAbsTol)
            << h << " " << k << " " << rho;
      }
}

// The comparisons are exact, not within kAbsTol: with an infinite limit the answer is a constant
// or a univariate probability. The correlations include both ends, -1 and 1, so an infinite limit
// has to give the same answer there too.
TEST(BivariateAccurate, OpenSidesAndNaN) {
  for (double rho : {-1.0, -0.5, 0.0, 0.97, 1.0})
    for (double x : {-2.0, 0.0, 0.6}) {
      EXPECT_EQ(bivariateNormalAccurate(-kInf, x, rho), 0.0);
      EXPECT_EQ(bivariateNormalAccurate(x, -kInf, rho), 0.0);
      // An infinite upper limit puts no condition on its variable, leaving the other's marginal,
      // whatever rho is. The result must equal R's own lower-tail value to the last bit.
      EXPECT_EQ(bivariateNormalAccurate(kInf, x, rho), Rf_pnorm5(x, 0.0, 1.0, 1, 0));
      EXPECT_EQ(bivariateNormalAccurate(x, kInf, rho), Rf_pnorm5(x, 0.0, 1.0, 1, 0));
    }
  EXPECT_EQ(bivariateNormalAccurate(kInf, kInf, 0.3), 1.0);
  // NaN compares unequal even to itself, so these need isnan rather than EXPECT_EQ. Each argument
  // is tried in turn.
  EXPECT_TRUE(std::isnan(bivariateNormalAccurate(kNaN, 0.0, 0.5)));
  EXPECT_TRUE(std::isnan(bivariateNormalAccurate(0.0, kNaN, 0.5)));
  EXPECT_TRUE(std::isnan(bivariateNormalAccurate(0.0, 0.0, kNaN)));
  // No correlation exceeds 1 in size, so the function must answer NaN instead of a plausible
  // number.
  EXPECT_TRUE(std::isnan(bivariateNormalAccurate(0.0, 0.0, 1.5)));
}

// The values of an R expression, or an empty vector if it fails or gives
// no doubles.
std::vector<double> doublesOf(const std::string& code) {
  // The value comes back unprotected. That is enough here because nothing allocates on R's heap
  // before the doubles are copied into the vector.
  const SEXP value = varnik_test::evalR(code);
  if (value == nullptr || TYPEOF(value) != REALSXP) return {};
  return std::vector<double>(REAL(value), REAL(value) + XLENGTH(value));
}

// True when R can load the package's namespace. The name is pasted between single quotes in R
// code, so it must not contain one.
bool hasPackage(const char* name) {
  // requireNamespace gives a logical, which doublesOf would turn into an empty vector; as.double
  // makes it 1 or 0.
  const std::vector<double> v =
      doublesOf(std::string("as.double(requireNamespace('") + name + "', quietly = TRUE))");
  return v.size() == 1 && v[0] == 1.0;
}

// The grid of limits and correlations, as R vectors, h varying fastest.
struct Grid {
  // Parallel vectors: the same index in all three describes one point.
  std::vector<double> h, k, rho;
  // The entry for correlation r, limit kk and limit hh, counted from 0 in their arrays, is at 169
  // r + 13 kk + hh. Index 14 is thus h = k = -5.5 at rho = -1.
  Grid() {
    for (double r : kRhos)
      for (double kk : kLimits)
        for (double hh : kLimits) {
          h.push_back(hh);
          k.push_back(kk);
          rho.push_back(r);
        }
  }
  // Writes the values as an R c(...) call. They must be finite, since printf's spelling of
  // infinity is not R's.
  static std::string vec(const std::vector<double>& v) {
    std::string s = "c(";
    char buf[40];
    for (size_t i = 0; i < v.size(); ++i) {
      // 17 significant digits identify a double uniquely, so 0.1 is written as
      // 0.10000000000000001. The longest such number, with its comma and terminator, fits in the
      // 40 characters.
      std::snprintf(buf, sizeof buf, "%s%.17g", i ? "," : "", v[i]);
      s += buf;
    }
    return s + ")";
  }
};

TEST(BivariateAccurate, AgreesWithPbivnorm) {
  // GTEST_SKIP returns from the test, so nothing below runs without the package.
  if (!hasPackage("pbivnorm")) GTEST_SKIP() << "pbivnorm is not installed";
  const Grid g;
  const std::vector<double> ref = doublesOf("pbivnorm::pbivnorm(" + Grid::vec(g.h) + ", " +
                                        Grid::vec(g.k) + ", " + Grid::vec(g.rho) + ")");
  // Fatal on purpose: a failed R call yields an empty vector, and the loop below would then run
  // zero times and pass.
  ASSERT_EQ(ref.size(), g.h.size());
  double worst = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double d = std::fabs(bivariateNormalAccurate(g.h[i], g.k[i], g.rho[i]) - ref[i]);
    // A NaN difference leaves worst unchanged, because the comparison inside max is false, but the
    // expectation after it still fails.
    worst = std::max(worst, d);
    EXPECT_LE(d, kAbsTol) << g.h[i] << " " << g.k[i] << " " << g.rho[i];
  }
  RecordProperty("max_abs_difference", std::to_string(worst));
}

TEST(BivariateAccurate, AgreesWithMvtnormTvpack) {
  if (!hasPackage("mvtnorm")) GTEST_SKIP() << "mvtnorm is not installed";
  const Grid g;
  // pmvnorm takes one correlation matrix per call, so mapply walks the three vectors in step and
  // builds a 2 x 2 matrix for each point. The [1] drops the attributes that come with the
  // probability.
  const std::vector<double> ref = doublesOf(
      "mapply(function(h, k, r) mvtnorm::pmvnorm(upper = c(h, k), corr = matrix(c(1, r, r, 1), 2), "
      "algorithm = mvtnorm::TVPACK(abseps = 1e-14))[1], " +
      Grid::vec(g.h) + ", " + Grid::vec(g.k) + ", " + Grid::vec(g.rho) + ")");
  ASSERT_EQ(ref.size(), g.h.size());
  for (size_t i = 0; i < ref.size(); ++i)
    EXPECT_NEAR(bivariateNormalAccurate(g.h[i], g.k[i], g.rho[i]), ref[i], kAbsTol)
        << g.h[i] << " " << g.k[i] << " " << g.rho[i];
}

}  // namespace
