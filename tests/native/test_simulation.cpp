// Marginal proportions and simulated replicate columns: probabilities,
// simulatedBin and simulatedMulti.
//
// Proportions are exact quotients of small integers (hand computation).
// Samplers are checked two ways: against a twin generator with the same seed
// that makes the documented GSL calls directly (so the number and order of
// draws is exact), and over many draws against their target distribution
// with a 6-sigma binomial standard-error tolerance.  Every generator has a
// fixed seed, so these tests are deterministic.
#include "varnik.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

namespace {

constexpr int kGuard = 0x5A5A5A5A;        // int cells that must not be written
constexpr double kGuardValue = -555.125;  // double cells that must not be written
constexpr double kSigmas = 6.0;

struct RngFree {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};
using Rng = std::unique_ptr<gsl_rng, RngFree>;

Rng seeded(unsigned long seed) {
  Rng r(gsl_rng_alloc(gsl_rng_mt19937));
  gsl_rng_set(r.get(), seed);
  return r;
}

// Two generators are in the same state when their next outputs agree.
void expectSameState(gsl_rng* a, gsl_rng* b, const char* what) {
  for (int t = 0; t < 4; ++t) EXPECT_EQ(gsl_rng_get(a), gsl_rng_get(b)) << what << ", output " << t;
}

// |observed share - p| within kSigmas binomial standard errors.
void expectShare(long count, long trials, double p, const char* what) {
  const double se = std::sqrt(p * (1.0 - p) / static_cast<double>(trials));
  EXPECT_NEAR(static_cast<double>(count) / static_cast<double>(trials), p, kSigmas * se) << what;
}

// --- probabilities ---------------------------------------------------------

struct ProbCase {
  const char* source;
  std::vector<int> codes;  // shifted, 1-based
  int k;
  std::vector<double> expected;
};

TEST(Probabilities, TableOfCases) {
  const int naShifted = NA_INTEGER + 1;  // a missing cell after the driver's shift
  const ProbCase cases[] = {
      {"1 2 2 1", {1, 2, 2, 1}, 2, {0.5, 0.5}},
      {"shifted missing: not counted, still divides", {1, 2, 2, naShifted}, 2, {0.25, 0.5}},
      {"unshifted NA_INTEGER likewise", {1, 2, 2, NA_INTEGER}, 2, {0.25, 0.5}},
      {"k above the largest code: a category keeps 0", {1, 1, 2}, 3, {2.0 / 3.0, 1.0 / 3.0, 0.0}},
      {"code 0 and negative codes: not counted, still divide", {0, 1, -5, 2}, 2, {0.25, 0.25}},
      {"all missing", {naShifted, naShifted}, 1, {0.0}},
      {"one row", {1}, 1, {1.0}},
      {"ten rows: four 1s, four 0s, two missing",
       {2, 1, 2, 1, naShifted, 2, 1, 1, naShifted, 2},
       2,
       {0.4, 0.4}},
  };
  for (const ProbCase& c : cases) {
    // Garbage on entry: all k proportions must be written.
    std::vector<double> prob(c.k + 3, kGuardValue);
    std::vector<int> codes = c.codes;
    probabilities(codes.data(), static_cast<int>(codes.size()), c.k, prob.data());
    for (int i = 0; i < c.k; ++i) EXPECT_EQ(prob[i], c.expected[i]) << c.source << ", category " << i;
    for (int i = c.k; i < c.k + 3; ++i) EXPECT_EQ(prob[i], kGuardValue) << c.source << ": wrote past k";
    EXPECT_EQ(codes, c.codes) << c.source << ": the codes are only read";
  }
}

TEST(Probabilities, NoRowsGivesNaN) {
  int codes[1] = {1};
  double prob[2] = {kGuardValue, kGuardValue};
  probabilities(codes, 0, 1, prob);
  EXPECT_TRUE(std::isnan(prob[0])) << "0 / 0 must be NaN, got " << prob[0];
  EXPECT_EQ(prob[1], kGuardValue);
}

// Codes above k have no proportion: they are not counted and nothing is
// written past the k proportions (guard cells after the array).
TEST(Probabilities, CodesAboveKAreNotCounted) {
  std::vector<int> codes = {1, 2, 3, 3, 7, 2, 1000000};
  std::vector<double> prob(2 + 8, kGuardValue);
  probabilities(codes.data(), 7, 2, prob.data());
  EXPECT_EQ(prob[0], 1.0 / 7.0);
  EXPECT_EQ(prob[1], 2.0 / 7.0);
  for (size_t i = 2; i < prob.size(); ++i) EXPECT_EQ(prob[i], kGuardValue) << "cell " << i;
}

// --- a data matrix with missing cells --------------------------------------

// 6 rows x 3 columns; column 1 (the one simulated) has missing cells at rows
// 1 and 4.  The other columns carry NA too, to show they are not consulted.
struct Fixture {
  static constexpr int nrow = 6, ncol = 3, j = 1;
  std::vector<int> data = {0, 1, NA_INTEGER, 1, 0, 1,  // column 0
                           1, NA_INTEGER, 0, 1, NA_INTEGER, 0,  // column 1
                           NA_INTEGER, 2, 1, 0, 2, 1};  // column 2
  std::vector<int> sim = std::vector<int>(nrow * ncol + 2, kGuard);  // 2 guard cells after
  bool missing(int i) const { return data[i + j * nrow] == NA_INTEGER; }
  int nonMissing() const {
    int m = 0;
    for (int i = 0; i < nrow; ++i) m += !missing(i);
    return m;
  }
  void expectOnlyColumnJWritten(const char* what) const {
    for (size_t t = 0; t < sim.size(); ++t)
      if (t < static_cast<size_t>(j * nrow) || t >= static_cast<size_t>((j + 1) * nrow))
        EXPECT_EQ(sim[t], kGuard) << what << ": cell " << t << " outside column j was written";
  }
};

// --- simulatedBin ----------------------------------------------------------

TEST(SimulatedBin, MissingExactlyWhereDataIsMissing) {
  Fixture fx;
  const std::vector<int> data0 = fx.data;
  Rng rng = seeded(11);
  double prob[2] = {0.5, 0.5};
  simulatedBin(Fixture::ncol, Fixture::nrow, Fixture::j, rng.get(), prob, fx.data.data(),
               fx.sim.data());
  for (int i = 0; i < Fixture::nrow; ++i) {
    const int v = fx.sim[i + Fixture::j * Fixture::nrow];
    if (fx.missing(i))
      EXPECT_EQ(v, NA_INTEGER) << "row " << i;
    else
      EXPECT_TRUE(v == 0 || v == 1) << "row " << i << " holds " << v;
  }
  fx.expectOnlyColumnJWritten("simulatedBin");
  EXPECT_EQ(fx.data, data0) << "the data matrix is only read";
}

// Only element 1 of the proportions is read: element 0 is a NaN here.
TEST(SimulatedBin, CertainProbabilitiesGiveConstantColumns) {
  struct Case {
    double p;
    int value;
  };
  for (const Case& c : {Case{0.0, 0}, Case{1.0, 1}}) {
    Fixture fx;
    Rng rng = seeded(12);
    double prob[2] = {NAN, c.p};
    simulatedBin(Fixture::ncol, Fixture::nrow, Fixture::j, rng.get(), prob, fx.data.data(),
                 fx.sim.data());
    for (int i = 0; i < Fixture::nrow; ++i)
      EXPECT_EQ(fx.sim[i + Fixture::j * Fixture::nrow], fx.missing(i) ? NA_INTEGER : c.value)
          << "p = " << c.p << ", row " << i;
  }
}

// One binomial draw of one trial per non-missing cell, in row order, none for
// a missing cell: a twin generator making those draws directly gives the same
// values and ends in the same state.
TEST(SimulatedBin, OneDrawPerNonMissingCellInRowOrder) {
  Fixture fx;
  Rng rng = seeded(13), twin = seeded(13);
  double prob[2] = {0.6, 0.4};
  simulatedBin(Fixture::ncol, Fixture::nrow, Fixture::j, rng.get(), prob, fx.data.data(),
               fx.sim.data());
  for (int i = 0; i < Fixture::nrow; ++i) {
    if (fx.missing(i)) continue;
    EXPECT_EQ(fx.sim[i + Fixture::j * Fixture::nrow],
              static_cast<int>(gsl_ran_binomial(twin.get(), prob[1], 1)))
        << "row " << i;
  }
  expectSameState(rng.get(), twin.get(), "after simulatedBin");
}

TEST(SimulatedBin, NoRowsNoDrawsNoWrites) {
  Rng rng = seeded(14), twin = seeded(14);
  int data[1] = {1}, sim[1] = {kGuard};
  double prob[2] = {0.5, 0.5};
  simulatedBin(1, 0, 0, rng.get(), prob, data, sim);
  EXPECT_EQ(sim[0], kGuard);
  expectSameState(rng.get(), twin.get(), "nrow = 0");
}

TEST(SimulatedBin, ManyDrawsFollowTheSuccessProbability) {
  const int nrow = 200000;
  std::vector<int> data(nrow, 1), sim(nrow, kGuard);
  for (int i = 0; i < nrow; i += 5) data[i] = NA_INTEGER;  // every fifth cell missing
  Rng rng = seeded(15);
  for (double p : {0.3, 0.02}) {
    double prob[2] = {1.0 - p, p};
    simulatedBin(1, nrow, 0, rng.get(), prob, data.data(), sim.data());
    long ones = 0, drawn = 0;
    for (int i = 0; i < nrow; ++i) {
      if (data[i] == NA_INTEGER) {
        ASSERT_EQ(sim[i], NA_INTEGER);
        continue;
      }
      ++drawn;
      ones += sim[i];
    }
    ASSERT_EQ(drawn, nrow - nrow / 5);
    expectShare(ones, drawn, p, p == 0.3 ? "p = 0.3" : "p = 0.02");
  }
}

// --- simulatedMulti --------------------------------------------------------

TEST(SimulatedMulti, MissingExactlyWhereDataIsMissing) {
  Fixture fx;
  const std::vector<int> data0 = fx.data;
  Rng rng = seeded(21);
  double prob[3] = {0.2, 0.3, 0.1};
  simulatedMulti(Fixture::ncol, Fixture::nrow, Fixture::j, 3, prob, rng.get(), fx.data.data(),
                 fx.sim.data());
  for (int i = 0; i < Fixture::nrow; ++i) {
    const int v = fx.sim[i + Fixture::j * Fixture::nrow];
    if (fx.missing(i))
      EXPECT_EQ(v, NA_INTEGER) << "row " << i;
    else
      EXPECT_TRUE(v >= 0 && v <= 2) << "row " << i << " holds " << v;
  }
  fx.expectOnlyColumnJWritten("simulatedMulti");
  EXPECT_EQ(fx.data, data0) << "the data matrix is only read";
  EXPECT_EQ(prob[0], 0.2);  // the proportions are only read
  EXPECT_EQ(prob[2], 0.1);
}

TEST(SimulatedMulti, OneCategoryGivesZero) {
  Fixture fx;
  Rng rng = seeded(22);
  double prob[1] = {0.7};
  simulatedMulti(Fixture::ncol, Fixture::nrow, Fixture::j, 1, prob, rng.get(), fx.data.data(),
                 fx.sim.data());
  for (int i = 0; i < Fixture::nrow; ++i)
    EXPECT_EQ(fx.sim[i + Fixture::j * Fixture::nrow], fx.missing(i) ? NA_INTEGER : 0) << "row " << i;
  fx.expectOnlyColumnJWritten("k = 1");
}

// One multinomial draw of one trial per non-missing cell, in row order.
TEST(SimulatedMulti, OneDrawPerNonMissingCellInRowOrder) {
  Fixture fx;
  Rng rng = seeded(23), twin = seeded(23);
  double prob[4] = {0.1, 0.3, 0.2, 0.25};
  simulatedMulti(Fixture::ncol, Fixture::nrow, Fixture::j, 4, prob, rng.get(), fx.data.data(),
                 fx.sim.data());
  int draws = 0;
  for (int i = 0; i < Fixture::nrow; ++i) {
    if (fx.missing(i)) continue;
    unsigned counts[4] = {0, 0, 0, 0};
    gsl_ran_multinomial(twin.get(), 4, 1, prob, counts);
    int c = 0;
    while (c < 4 && counts[c] != 1u) ++c;
    ASSERT_LT(c, 4);
    EXPECT_EQ(fx.sim[i + Fixture::j * Fixture::nrow], c) << "row " << i;
    ++draws;
  }
  EXPECT_EQ(draws, fx.nonMissing());
  expectSameState(rng.get(), twin.get(), "after simulatedMulti");
}

TEST(SimulatedMulti, NoRowsNoDrawsNoWrites) {
  Rng rng = seeded(24), twin = seeded(24);
  int data[1] = {1}, sim[1] = {kGuard};
  double prob[3] = {0.2, 0.3, 0.5};
  simulatedMulti(1, 0, 0, 3, prob, rng.get(), data, sim);
  EXPECT_EQ(sim[0], kGuard);
  expectSameState(rng.get(), twin.get(), "nrow = 0");
}

// Category c is drawn with prob[c] / sum(prob): the proportions add up to 0.8
// here, as they do for a column with 20% missing cells.
TEST(SimulatedMulti, ManyDrawsFollowTheNormalisedProportions) {
  const int nrow = 200000, k = 4;
  std::vector<int> data(nrow, 0), sim(nrow, kGuard);
  for (int i = 3; i < nrow; i += 10) data[i] = NA_INTEGER;
  double prob[k] = {0.1, 0.25, 0.05, 0.4};
  const double total = 0.8;
  Rng rng = seeded(25);
  simulatedMulti(1, nrow, 0, k, prob, rng.get(), data.data(), sim.data());
  long counts[k] = {0, 0, 0, 0}, drawn = 0;
  for (int i = 0; i < nrow; ++i) {
    if (data[i] == NA_INTEGER) {
      ASSERT_EQ(sim[i], NA_INTEGER) << "row " << i;
      continue;
    }
    ASSERT_TRUE(sim[i] >= 0 && sim[i] < k) << "row " << i << " holds " << sim[i];
    ++counts[sim[i]];
    ++drawn;
  }
  for (int c = 0; c < k; ++c) expectShare(counts[c], drawn, prob[c] / total, "category share");
}

// The ten-row column of four 1s, four 0s and two missing cells, repeated:
// its proportions over all rows are 0.4 and 0.4.  The polytomous draw keeps
// the observed margin among the non-missing cells (0.5); the binary routine
// draws with exactly the success probability it is handed, so the caller must
// hand it the share among the non-missing cells (0.5), not prob[1] (0.4).
TEST(Simulation, TenRowFixtureMarginsWithMissingCells) {
  const int pattern[10] = {1, 0, 1, 0, NA_INTEGER, 1, 0, 0, NA_INTEGER, 1};
  const int nrow = 100000;
  std::vector<int> data(nrow), shifted(nrow), sim(nrow, kGuard);
  for (int i = 0; i < nrow; ++i) data[i] = pattern[i % 10];
  shifted = data;
  vecplus(shifted.data(), nrow);
  double prob[2];
  probabilities(shifted.data(), nrow, 2, prob);
  EXPECT_NEAR(prob[0], 0.4, 1e-15);
  EXPECT_NEAR(prob[1], 0.4, 1e-15);

  auto shareOfOnes = [&](long& drawn) {
    long ones = 0;
    drawn = 0;
    for (int i = 0; i < nrow; ++i) {
      if (data[i] == NA_INTEGER) {
        EXPECT_EQ(sim[i], NA_INTEGER);
        continue;
      }
      ++drawn;
      ones += sim[i];
    }
    return ones;
  };
  Rng rng = seeded(31);
  long drawn = 0;
  simulatedMulti(1, nrow, 0, 2, prob, rng.get(), data.data(), sim.data());
  long ones = shareOfOnes(drawn);
  EXPECT_EQ(drawn, nrow / 10 * 8);
  expectShare(ones, drawn, 0.5, "polytomous draw with missing cells");

  double share[2] = {0.5, 0.5};  // four 1s among eight non-missing cells
  simulatedBin(1, nrow, 0, rng.get(), share, data.data(), sim.data());
  ones = shareOfOnes(drawn);
  expectShare(ones, drawn, 0.5, "binary draw handed the non-missing share");

  simulatedBin(1, nrow, 0, rng.get(), prob, data.data(), sim.data());
  ones = shareOfOnes(drawn);
  expectShare(ones, drawn, 0.4, "binary draw handed prob[1] over all rows");
}

}  // namespace
