// The negative log-likelihood of a joint frequency table (function) and the
// one-dimensional minimiser that the estimate comes from (Brent_fmin).
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "varnik.h"

namespace {

constexpr double L = CUT_MINUS_INF;
constexpr double H = CUT_PLUS_INF;
constexpr double kInf = std::numeric_limits<double>::infinity();
// The tolerance that correlation passes: this decimal, not 2^-13.
constexpr double kTol = 0.0001220703;
constexpr double kGolden = 0.3819660112501051;
constexpr double kSqrtEps = 1.4901161193847656e-08;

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

TEST(Function, IsTheSumOverCellsInIndexOrder) {
  // One term per cell, count times the log of Ngen of that cell's bounds,
  // added column after column: the same double as this explicit sum.
  double rows[] = {L, -1.1, 0.0, 0.8, H}, cols[] = {L, 0.35, H};
  int table[8] = {3, 0, 11, 4, 6, 9, 0, 2};
  double sum = 0.0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      sum = sum + table[j + i * 4] * std::log(Ngen(rows[j], rows[j + 1], cols[i], cols[i + 1], 0.6));
  EXPECT_EQ(function(0.6, rows, cols, 4, 2, table), 0.0 - sum);
}

// ----------------------------------------------------------- Brent_fmin

// Counting objectives: every call is recorded with what it received.
struct Call {
  double t;
  double* rowcut;
  double* colcut;
  int r, c;
  int* table;
};
std::vector<Call> calls;
double firstPoint = std::nan("");

void record(double t, double* rowcut, double* colcut, int r, int c, int* table) {
  calls.push_back({t, rowcut, colcut, r, c, table});
}

double parabola(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return (t - 0.3) * (t - 0.3);
}
double nanEverywhere(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return std::nan("");
}
double nanAtFirst(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return t == firstPoint ? std::nan("") : (t - 0.3) * (t - 0.3);
}
double decreasing(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return -t;
}
double increasing(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return t;
}
double constant(double t, double* rc, double* cc, int r, int c, int* tab) {
  record(t, rc, cc, r, c, tab);
  return 2.5;
}

struct Search {
  double x;
  std::vector<Call> calls;
};

double passRows[] = {L, 0.1, H};
double passCols[] = {L, -0.4, 0.6, H};
int passTable[6] = {1, 2, 3, 4, 5, 6};

Search minimise(varnik_objective objective) {
  calls.clear();
  const double x = Brent_fmin(-1.0, 1.0, objective, kTol, passRows, passCols, 2, 3, passTable);
  return {x, calls};
}

class BrentTest : public ::testing::Test {
 protected:
  void SetUp() override { firstPoint = -1.0 + 2.0 * kGolden; }
};

TEST_F(BrentTest, FirstEvaluationAndPassThrough) {
  for (varnik_objective objective :
       {parabola, nanEverywhere, nanAtFirst, decreasing, increasing, constant}) {
    const Search run = minimise(objective);
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls[0].t, -1.0 + 2.0 * kGolden);
    for (const Call& call : run.calls) {
      EXPECT_EQ(call.rowcut, passRows);
      EXPECT_EQ(call.colcut, passCols);
      EXPECT_EQ(call.r, 2);
      EXPECT_EQ(call.c, 3);
      EXPECT_EQ(call.table, passTable);
    }
  }
  EXPECT_EQ(passRows[1], 0.1);
  EXPECT_EQ(passCols[2], 0.6);
  EXPECT_EQ(passTable[5], 6);
}

TEST_F(BrentTest, ParabolaFindsItsVertexExactly) {
  const Search run = minimise(parabola);
  EXPECT_EQ(run.x, 0.3);
  EXPECT_EQ(run.calls.size(), 6u);
}

TEST_F(BrentTest, NanObjectiveNeverMovesTheFirstPoint) {
  const Search everywhere = minimise(nanEverywhere);
  EXPECT_EQ(everywhere.x, -1.0 + 2.0 * kGolden);
  EXPECT_EQ(everywhere.calls.size(), 32u);

  const Search atFirst = minimise(nanAtFirst);
  EXPECT_EQ(atFirst.x, -1.0 + 2.0 * kGolden);
}

TEST_F(BrentTest, MonotoneObjectivesStopJustInsideTheInterval) {
  const Search down = minimise(decreasing);
  EXPECT_EQ(down.calls.size(), 22u);
  const double tol1 = kSqrtEps * std::fabs(down.x) + kTol / 3.0;
  EXPECT_LE(1.0 - down.x, 2.0 * tol1);
  EXPECT_NEAR(1.0 - down.x, 4.1e-5, 0.05e-5);
  for (const Call& call : down.calls) {
    EXPECT_LT(call.t, 1.0) << "upper was evaluated";
    EXPECT_GT(call.t, -1.0);
  }

  const Search up = minimise(increasing);
  EXPECT_EQ(up.calls.size(), 22u);
  EXPECT_NEAR(up.x + 1.0, 1.0 - down.x, 1e-15);
  for (const Call& call : up.calls) {
    EXPECT_GT(call.t, -1.0) << "lower was evaluated";
    EXPECT_LT(call.t, 1.0);
  }
}

TEST_F(BrentTest, ConstantObjectiveFollowsEveryTie) {
  const Search flat = minimise(constant);
  const Search down = minimise(decreasing);
  EXPECT_EQ(flat.calls.size(), 22u);
  EXPECT_EQ(flat.x, down.x);
}

TEST_F(BrentTest, WithTheLikelihoodFindsItsMinimum) {
  // The minimiser with `function` on a table: its answer lies within the
  // tolerance of the likelihood's minimum found on a fine grid.
  double rows[] = {L, -0.5, 0.7, H}, cols[] = {L, -0.2, 0.9, H};
  int table[9] = {12, 7, 3, 8, 15, 9, 2, 6, 14};
  const double x = Brent_fmin(-1.0, 1.0, function, kTol, rows, cols, 3, 3, table);
  double best = -1.0, bestValue = kInf;
  for (int s = -9999; s <= 9999; ++s) {
    const double t = s * 1e-4;
    const double v = function(t, rows, cols, 3, 3, table);
    if (v < bestValue) {
      bestValue = v;
      best = t;
    }
  }
  EXPECT_NEAR(x, best, 3e-4);
  EXPECT_GT(x, 0.3);  // the counts lie along the diagonal
}

}  // namespace
