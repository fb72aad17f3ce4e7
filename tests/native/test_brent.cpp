// Brent's minimiser, Brent_fmin: the steps it takes on objectives whose
// minimisation can be followed by hand (evaluation counts pinned), its
// pass-through of the table arguments, its NaN rule, and the same answer and
// number of evaluations as R's optimize() on a table of objectives.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_r.h"
#include "test_constants.h"
#include "varnik.h"

namespace {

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
  void SetUp() override { firstPoint = kFirstTrialPoint; }
};

TEST_F(BrentTest, FirstEvaluationAndPassThrough) {
  for (varnik_objective objective :
       {parabola, nanEverywhere, nanAtFirst, decreasing, increasing, constant}) {
    const Search run = minimise(objective);
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls[0].t, kFirstTrialPoint);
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
  EXPECT_EQ(everywhere.x, kFirstTrialPoint);
  EXPECT_EQ(everywhere.calls.size(), 32u);

  const Search atFirst = minimise(nanAtFirst);
  EXPECT_EQ(atFirst.x, kFirstTrialPoint);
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

// ------------------------------------------------- against R's optimize()

// R's optimize() runs the same algorithm (Brent_fmin of R's optimize.c) on an
// R function: over [-1, 1] with the same tolerance it must stop at the same
// double after the same number of evaluations, so long as the objective's
// values are finite (optimize() replaces a non-finite value by the largest
// double, where Brent_fmin compares it as it is).  optimize() evaluates the
// objective once more at the minimum it found, for the value it reports.
// Each objective is given twice, in R and in C++, with the same operations.
struct Optimum {
  double x;
  int evaluations;
};

Optimum rOptimize(const std::string& body) {
  const std::string code =
      "local({ n <- 0L; f <- function(t) { n <<- n + 1L; " + body +
      " }; x <- optimize(f, c(-1, 1), tol = 0.0001220703)$minimum; c(x, n) })";
  const SEXP value = varnik_test::evalR(code);
  if (value != nullptr && TYPEOF(value) == REALSXP && XLENGTH(value) == 2)
    return {REAL(value)[0], static_cast<int>(REAL(value)[1])};
  ADD_FAILURE() << "optimize() failed on " << body;
  return {std::nan(""), -1};
}

double (*cxxObjective)(double) = nullptr;
int cxxEvaluations = 0;

double throughPointer(double t, double*, double*, int, int, int*) {
  ++cxxEvaluations;
  return cxxObjective(t);
}

struct OptimizeCase {
  const char* r;        // the objective in R, of t
  double (*cxx)(double);  // the same in C++
};

TEST(BrentAgainstOptimize, SameMinimumAfterTheSameEvaluations) {
  const OptimizeCase cases[] = {
      {"(t - 0.3)^2", [](double t) { return (t - 0.3) * (t - 0.3); }},
      {"-t", [](double t) { return -t; }},
      {"t", [](double t) { return t; }},
      {"2.5", [](double) { return 2.5; }},
      {"abs(t - 0.2)", [](double t) { return std::fabs(t - 0.2); }},
      {"(t + 0.6)^4", [](double t) { return std::pow(t + 0.6, 4.0); }},
      {"cos(3 * t)", [](double t) { return std::cos(3.0 * t); }},
      {"exp(t) - 2 * t", [](double t) { return std::exp(t) - 2.0 * t; }},
      {"sin(5 * t) + t / 2", [](double t) { return std::sin(5.0 * t) + t / 2.0; }},
      {"t^3 - t", [](double t) { return std::pow(t, 3.0) - t; }},
      {"-exp(-(t - 0.97)^2 / 0.001)",
       [](double t) { return -std::exp(-((t - 0.97) * (t - 0.97)) / 0.001); }},
  };
  for (const OptimizeCase& tc : cases) {
    const Optimum r = rOptimize(tc.r);
    cxxObjective = tc.cxx;
    cxxEvaluations = 0;
    const double x = Brent_fmin(-1.0, 1.0, throughPointer, kTol, nullptr, nullptr, 0, 0, nullptr);
    EXPECT_EQ(x, r.x) << tc.r;
    EXPECT_EQ(cxxEvaluations, r.evaluations - 1) << tc.r;
  }
}

}  // namespace
