// The exact two-step maximum-likelihood estimate of a pair, refined from the
// fast estimate, against fits computed independently in R.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

struct Table {
  const char* name;
  int r, c;
  std::vector<int> cells;  // column after column
  double exact;            // the independent exact fit
};

// tests/native/reference/exact_reference.R prints these estimates: the root
// of the score of the exact likelihood, with cell probabilities from
// mvtnorm's TVPACK checked against R's integrate, itself checked against
// optimize() of the likelihood (agreement within 1e-7 on every table;
// polycor::polychor within 1e-5).
const Table kTables[] = {
    {"skewed4x4", 4, 4, {56, 0, 12, 5, 23, 0, 6, 16, 7, 1, 3, 0, 3, 0, 1, 0},
     0.2358906096881446},
    {"sparse6x9", 6, 9,
     {89, 5, 6, 2, 5, 5, 2, 0, 1, 0, 0, 0, 14, 0, 2, 1, 3, 1, 4, 0, 1, 0, 0, 1, 4, 1, 3,
      1, 1, 2, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 0},
     0.33868705558902701},
    {"small6x5", 6, 5,
     {10, 1, 10, 0, 0, 0, 1, 0, 1, 0, 0, 0, 4, 0, 1, 0, 2, 0, 5, 0, 6, 1, 0, 1, 1, 0, 2, 0,
      0, 0},
     0.19217691451584193},
    {"reversed4x4", 4, 4, {3, 0, 1, 0, 7, 1, 3, 0, 23, 0, 6, 16, 56, 0, 12, 5},
     -0.23589060968814379},
};

struct Cuts {
  std::vector<double> row, col;
};

// The thresholds as the estimator fixes them, from the table's margins.
Cuts cutsOf(const Table& t) {
  std::vector<int> cells = t.cells;
  int total = 0;
  for (int n : cells) total += n;
  Cuts cuts{std::vector<double>(t.r + 1), std::vector<double>(t.c + 1)};
  rowcuts(cells.data(), t.r, t.c, total, cuts.row.data());
  colcuts(cells.data(), t.r, t.c, total, cuts.col.data());
  return cuts;
}

// The default estimate of the table, from its rows through `correlation`.
double fastEstimate(const Table& t) {
  std::vector<int> data;
  for (int pass = 0; pass < 2; ++pass)
    for (int y = 0; y < t.c; ++y)
      for (int x = 0; x < t.r; ++x)
        for (int n = 0; n < t.cells[x + y * t.r]; ++n) data.push_back(pass == 0 ? x : y);
  const int nrow = static_cast<int>(data.size() / 2);
  std::vector<int> col1(nrow), col2(nrow);
  std::vector<double> cor(4);
  correlation(data.data(), col1.data(), col2.data(), 2, nrow, 4, cor.data());
  return cor[2];
}

double refine(const Table& t, double start) {
  const Cuts cuts = cutsOf(t);
  return varnik::refineExact(t.cells.data(), t.r, t.c, cuts.row.data(), cuts.col.data(), start);
}

TEST(RefineExact, ReachesTheExactFitFromTheFastEstimate) {
  for (const Table& t : kTables) {
    const double fast = fastEstimate(t);
    // The fixtures are ones on which the default estimate is off.
    EXPECT_GT(std::fabs(fast - t.exact), 1e-3) << t.name;
    EXPECT_NEAR(refine(t, fast), t.exact, 1e-9) << t.name;
  }
}

TEST(RefineExact, ReachesTheSameFitFromFarStarts) {
  for (const Table& t : kTables)
    for (double start : {-0.9, -0.3, 0.0, 0.5, 0.95})
      EXPECT_NEAR(refine(t, start), t.exact, 1e-9) << t.name << " from " << start;
}

TEST(RefineExact, LeavesTheStartWhereThereIsNothingToRefine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All counts on the diagonal of a 2 x 2 table: the likelihood rises all
  // the way to rho = 1, and the start is kept.
  const Table concordant{"concordant", 2, 2, {5, 0, 0, 7}, 1.0};
  EXPECT_EQ(refine(concordant, 0.9998), 0.9998);
  const Table discordant{"discordant", 2, 2, {0, 5, 7, 0}, -1.0};
  EXPECT_EQ(refine(discordant, -0.9998), -0.9998);
  // A single row or column has no correlation to estimate.
  const std::vector<int> row{3, 4, 5};
  const double cuts1[] = {CUT_MINUS_INF, CUT_PLUS_INF};
  const double cuts3[] = {CUT_MINUS_INF, -0.5, 0.5, CUT_PLUS_INF};
  EXPECT_EQ(varnik::refineExact(row.data(), 1, 3, cuts1, cuts3, 0.25), 0.25);
  EXPECT_EQ(varnik::refineExact(row.data(), 3, 1, cuts3, cuts1, 0.25), 0.25);
  EXPECT_TRUE(std::isnan(refine(kTables[0], nan)));
}

}  // namespace
