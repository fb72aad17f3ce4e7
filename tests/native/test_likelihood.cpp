// The negative log-likelihood of a joint frequency table (function).  That
// it is the defined sum of cell terms, bit for bit, is checked on random
// tables beside the plain correlation algorithm (test_correlation_identity).
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_constants.h"
#include "varnik.h"

namespace {


// ------------------------------------------------------------- function

TEST(Function, EmptyDimensionGivesZero) {
  // Nothing is read when r or c is 0: null arrays are safe.
  double cuts[] = {L, 0.0, H};
  for (int r : {0, 2})
    for (int c : {0, 2}) {
      if (r != 0 && c != 0) continue;
      const double v = function(0.3, r ? cuts : nullptr, c ? cuts : nullptr, r, c, nullptr);
      EXPECT_EQ(v, 0.0) << "r = " << r << ", c = " << c;
      EXPECT_FALSE(std::signbit(v)) << "r = " << r << ", c = " << c;
    }
}

TEST(Function, ZeroCountsWithPositiveProbabilityGivePlusZero) {
  double rows[] = {L, -0.5, 0.7, H}, cols[] = {L, 0.2, H};
  int table[6] = {0, 0, 0, 0, 0, 0};
  for (double rho : {-0.9, 0.0, 0.5}) {
    const double v = function(rho, rows, cols, 3, 2, table);
    EXPECT_EQ(v, 0.0) << rho;
    EXPECT_FALSE(std::signbit(v)) << rho;
  }
}

// Row thresholds {L, 0.3, 0.3, H}: the middle row has zero width, so both of
// its cells have probability exactly 0 (rows 5 and 6 of Ngen's case table).
struct ZeroProbabilityCase {
  const char* what;
  int middleLow, middleHigh;  // counts of cells (1, 0) and (1, 1)
  double expected;            // NaN: expect NaN
};

TEST(Function, ZeroProbabilityCells) {
  double rows[] = {L, 0.3, 0.3, H}, cols[] = {L, 0.5, H};
  ASSERT_EQ(Ngen(0.3, 0.3, L, 0.5, 0.2), 0.0);
  ASSERT_EQ(Ngen(0.3, 0.3, 0.5, H, 0.2), 0.0);
  const ZeroProbabilityCase cases[] = {
      {"count 0 at probability 0: 0 * log 0", 0, 0, std::nan("")},
      {"positive counts at probability 0", 4, 1, kInf},
      {"NaN term outweighs an infinite one", 4, 0, std::nan("")},
  };
  for (const ZeroProbabilityCase& tc : cases) {
    int table[6] = {10, tc.middleLow, 7, 5, tc.middleHigh, 9};
    const double v = function(0.2, rows, cols, 3, 2, table);
    if (std::isnan(tc.expected))
      EXPECT_TRUE(std::isnan(v)) << tc.what << ": got " << v;
    else
      EXPECT_EQ(v, tc.expected) << tc.what;
  }
}

TEST(Function, MatchesBivariateNormalProbabilities) {
  // Cell probabilities of a 3 x 3 table from mvtnorm::pmvnorm (GenzBretz,
  // abseps 1e-14; Miwa with 4096 steps agrees within 2e-11 on the sums),
  // in index order (row fastest).
  double rows[] = {L, -0.5, 0.7, H}, cols[] = {L, -0.2, 0.9, H};
  int table[9] = {12, 7, 3, 8, 15, 9, 2, 6, 14};
  struct {
    double rho;
    double p[9];
  } cases[] = {
      {0.4, {0.18723144689411819, 0.17967120770492245, 0.053837635961856242, 0.098445954094374677,
             0.19100233773919112, 0.10575129225877775, 0.022860137737494075, 0.078825263606826443,
             0.08237472400243899}},
      {-0.3, {0.088714036140714797, 0.19250531356635509, 0.13952094085382702, 0.13288702741418182,
              0.18190096137314171, 0.080411595305019887, 0.086936475171090308,
              0.075092534111443149, 0.022031116064226051}},
      {0.0, {0.12981417369251574, 0.18912225952686962, 0.10180385734151154, 0.12193390698138534,
             0.17764174238693525, 0.095623934724022877, 0.056789458052085823,
             0.082734807137135144, 0.044535860157538534}},
  };
  // The bivariate normal approximation is within 8e-6 of the exact value for
  // limits in [-3, 3]; a cell takes at most four of them.
  const double cellError = 4 * 8e-6;
  for (const auto& tc : cases) {
    double exact = 0.0, bound = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int t = j + 3 * i;
        EXPECT_NEAR(Ngen(rows[j], rows[j + 1], cols[i], cols[i + 1], tc.rho), tc.p[t], cellError)
            << "rho = " << tc.rho << ", cell " << t;
        exact -= table[t] * std::log(tc.p[t]);
        bound += table[t] * cellError / tc.p[t];  // first order in the error of p
      }
    EXPECT_NEAR(function(tc.rho, rows, cols, 3, 3, table), exact, bound) << "rho = " << tc.rho;
  }
}

}  // namespace
