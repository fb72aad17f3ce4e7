// The polychoric correlation matrix of a code matrix: layout, missing
// codes, degenerate variables, and the three cases in which a literal
// pair-by-pair estimate goes wrong (codes that skip a value, empty rows or
// columns in a pair's table, a single category left after dropping them).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_constants.h"
#include "varnik.h"

namespace {

constexpr int kGuard = 4;             // guard cells on each side of an array
constexpr int kCanary = 0x5eed5eed;   // int guard value
constexpr double kUnwritten = -4242.0;

int na(int v) { return v == NA ? NA_INTEGER : v; }

struct Data {
  int nrow = 0, ncol = 0;
  std::vector<int> codes;  // column after column
  int* column(int j) { return codes.data() + static_cast<size_t>(j) * nrow; }
};

Data fromColumns(const std::vector<std::vector<int>>& columns) {
  Data d;
  d.ncol = static_cast<int>(columns.size());
  d.nrow = d.ncol ? static_cast<int>(columns[0].size()) : 0;
  for (const auto& col : columns)
    for (int v : col) d.codes.push_back(na(v));
  return d;
}

// Runs correlation with guard cells around every caller-supplied array and
// checks that none of them was touched and every element was written.
std::vector<double> correlate(Data d) {
  const int n = d.nrow, k = d.ncol;
  std::vector<int> col1(n + 2 * kGuard, kCanary), col2(n + 2 * kGuard, kCanary);
  std::vector<double> cor(static_cast<size_t>(k) * k + 2 * kGuard, kUnwritten);
  const std::vector<int> before = d.codes;
  correlation(d.codes.data(), col1.data() + kGuard, col2.data() + kGuard, k, n, k * k,
              cor.data() + kGuard);
  for (int g = 0; g < kGuard; ++g) {
    EXPECT_EQ(col1[g], kCanary);
    EXPECT_EQ(col1[n + kGuard + g], kCanary);
    EXPECT_EQ(col2[g], kCanary);
    EXPECT_EQ(col2[n + kGuard + g], kCanary);
    EXPECT_EQ(cor[g], kUnwritten);
    EXPECT_EQ(cor[k * k + kGuard + g], kUnwritten);
  }
  EXPECT_EQ(d.codes, before) << "the data matrix was written";
  std::vector<double> out(cor.begin() + kGuard, cor.begin() + kGuard + k * k);
  for (size_t t = 0; t < out.size(); ++t) EXPECT_NE(out[t], kUnwritten) << "element " << t;
  return out;
}

double pairEstimate(const std::vector<int>& x, const std::vector<int>& y) {
  return correlate(fromColumns({x, y}))[2];
}

// The literal estimate of one pair through the exported routines, with no
// ranking and no reduction of the table.  Only here to show that a fixture
// really exhibits the fault; its table is sized to hold every cell code.
double literalPair(std::vector<int> x, std::vector<int> y) {
  for (int& v : x) v = na(v);
  for (int& v : y) v = na(v);
  const int n = static_cast<int>(x.size());
  int r = 1, c = 1;
  unique(y.data(), n, &c);
  unique(x.data(), n, &r);
  std::vector<int> codes(n, 0);
  bin(x.data(), y.data(), n, &r, codes.data());
  int top = 0;
  for (int v : codes)
    if (v != NA_INTEGER) top = std::max(top, v);
  std::vector<int> table(std::max(r * c, top), 0);
  int length = n;
  tabulate(codes.data(), &length, &top, table.data());
  int total = 0;
  for (int t = 0; t < r * c; ++t) total += table[t];
  std::vector<double> rowcut(r + 1, 0.0), colcut(c + 1, 0.0);
  colcuts(table.data(), r, c, total, colcut.data());
  rowcuts(table.data(), r, c, total, rowcut.data());
  return Brent_fmin(-1.0, 1.0, function, kTol, rowcut.data(), colcut.data(), r, c, table.data());
}

// Observations of a pair laid out from an r x c table of counts (column
// after column); x[t], y[t] are the codes of observation t.
struct Pair {
  std::vector<int> x, y;
  void add(int xc, int yc, int times = 1) {
    for (int t = 0; t < times; ++t) {
      x.push_back(xc);
      y.push_back(yc);
    }
  }
};

Pair fromTable(const std::vector<int>& counts, int r, int c) {
  Pair p;
  for (int yc = 0; yc < c; ++yc)
    for (int xc = 0; xc < r; ++xc) p.add(xc, yc, counts[xc + yc * r]);
  return p;
}

// A 3 x 3 table with a clear positive association.
const std::vector<int> kBase = {12, 5, 1, 6, 14, 5, 2, 6, 11};

std::vector<int> mapCodes(const std::vector<int>& codes, const std::vector<int>& to) {
  std::vector<int> out;
  for (int v : codes) out.push_back(v == NA ? NA : to[v]);
  return out;
}

// Ordinal data from a one-factor latent normal model.
Data latentData(std::mt19937& gen, int nrow, const std::vector<int>& categories,
                const std::vector<double>& loadings, double missing) {
  Data d;
  d.nrow = nrow;
  d.ncol = static_cast<int>(categories.size());
  d.codes.resize(static_cast<size_t>(nrow) * d.ncol);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> factor(nrow);
  for (double& f : factor) f = z(gen);
  for (int j = 0; j < d.ncol; ++j) {
    const double l = loadings[j];
    for (int i = 0; i < nrow; ++i) {
      const double latent = l * factor[i] + std::sqrt(1.0 - l * l) * z(gen);
      // equally spaced cuts over [-1.5, 1.5]
      int code = 0;
      for (int m = 1; m < categories[j]; ++m)
        code += latent > -1.5 + 3.0 * m / categories[j];
      d.codes[i + static_cast<size_t>(j) * nrow] = u(gen) < missing ? NA_INTEGER : code;
    }
  }
  return d;
}

std::vector<int> columnOf(Data& d, int j) {
  std::vector<int> out(d.column(j), d.column(j) + d.nrow);
  for (int& v : out)
    if (v == NA_INTEGER) v = NA;
  return out;
}

// ------------------------------------------------------------------ layout

TEST(Correlation, OneColumnIsTheUnitMatrix) {
  const std::vector<double> cor = correlate(fromColumns({{0, 1, 1, 2, NA}}));
  ASSERT_EQ(cor.size(), 1u);
  EXPECT_EQ(cor[0], 1.0);
}

TEST(Correlation, TwoColumnsLayout) {
  const Pair p = fromTable(kBase, 3, 3);
  const std::vector<double> cor = correlate(fromColumns({p.x, p.y}));
  EXPECT_EQ(cor[0], 1.0);
  EXPECT_EQ(cor[3], 1.0);
  EXPECT_EQ(std::memcmp(&cor[1], &cor[2], sizeof(double)), 0);
  EXPECT_EQ(cor[2], literalPair(p.x, p.y));  // well-formed: the literal bits
  EXPECT_GT(cor[2], 0.3);
  EXPECT_LT(cor[2], 0.9);
}

TEST(Correlation, SymmetricUnitDiagonalEveryPairByItself) {
  std::mt19937 gen(20240611);
  Data d = latentData(gen, 300, {2, 3, 4, 5, 7}, {0.8, -0.6, 0.7, 0.5, 0.3}, 0.03);
  const std::vector<double> cor = correlate(d);
  const int k = d.ncol;
  for (int b = 0; b < k; ++b) {
    EXPECT_EQ(cor[b + b * k], 1.0);
    for (int i = b + 1; i < k; ++i) {
      const double v = cor[b + i * k];
      EXPECT_EQ(std::memcmp(&v, &cor[i + b * k], sizeof v), 0) << b << "," << i;
      EXPECT_GT(v, -1.0);
      EXPECT_LT(v, 1.0);
      // each element is the estimate of its two columns alone
      EXPECT_EQ(v, pairEstimate(columnOf(d, b), columnOf(d, i))) << b << "," << i;
    }
  }
  EXPECT_LT(cor[0 + 1 * k], -0.2);  // negative loading on column 1
  EXPECT_GT(cor[0 + 2 * k], 0.3);
}

TEST(Correlation, MissingCodeLeavesItsRowOutOfThatPairOnly) {
  Pair p = fromTable(kBase, 3, 3);
  std::vector<int> z = mapCodes(p.y, {2, 1, 0});  // a third, reversed column
  const std::vector<int> gaps = {0, 7, 20, 33};  // rows missing in column z
  std::vector<int> zMissing = z;
  for (int t : gaps) zMissing[t] = NA;
  const std::vector<double> cor = correlate(fromColumns({p.x, p.y, zMissing}));

  auto without = [&](const std::vector<int>& v) {
    std::vector<int> out;
    for (size_t t = 0; t < v.size(); ++t)
      if (std::find(gaps.begin(), gaps.end(), static_cast<int>(t)) == gaps.end())
        out.push_back(v[t]);
    return out;
  };
  EXPECT_EQ(cor[0 + 1 * 3], pairEstimate(p.x, p.y)) << "pair (0, 1) lost rows";
  EXPECT_EQ(cor[0 + 2 * 3], pairEstimate(without(p.x), without(z)));
  EXPECT_EQ(cor[1 + 2 * 3], pairEstimate(without(p.y), without(z)));
  EXPECT_NE(cor[0 + 2 * 3], pairEstimate(p.x, z)) << "the missing rows made no difference";
}

TEST(Correlation, IdenticalColumnsEstimateNearOne) {
  // The table is diagonal, so the exact likelihood falls all the way to
  // rho = 1.  Close to |rho| = 1 the product rule's probabilities of the
  // empty off-diagonal cells stray below zero, 0 * log of a negative number
  // makes the likelihood NaN, and a literal search stops at the edge of that
  // region (about 0.99 here).  correlation estimates such a pair again with
  // accurate probabilities and reaches the end of the interval.
  const Pair p = fromTable(kBase, 3, 3);
  const std::vector<int> reversedCodes = mapCodes(p.x, {2, 1, 0});
  const double same = pairEstimate(p.x, p.x);
  const double reversed = pairEstimate(p.x, reversedCodes);
  EXPECT_GE(same, 0.999);
  EXPECT_LT(same, 1.0);
  EXPECT_LE(reversed, -0.999);
  EXPECT_GT(reversed, -1.0);
  EXPECT_LT(literalPair(p.x, p.x), 0.995);
  EXPECT_GT(literalPair(p.x, reversedCodes), -0.995);
}

struct StrongCase {
  const char* what;
  int r, c;
  std::vector<int> table;  // counts, column after column
  double exact;            // exact two-step maximum likelihood estimate
};

TEST(Correlation, StrongAssociationAgreesWithExactTwoStep) {
  // Pairs drawn from bivariate normals with uneven thresholds (the R test's
  // strong_pair()).  Their product-rule likelihoods are NaN near the
  // estimate, so they take the accurate path.  The exact estimates are
  // from an independent R computation: thresholds at qnorm of the
  // cumulative margins, cell probabilities from pbivnorm, optimize() over
  // rho with tol 1e-10 (two_step_pair() in tests/testthat/test-correlation.R).
  const StrongCase cases[] = {
      {"5 x 5, rho 0.995", 5, 5, {248, 293, 52, 2, 0, 0, 11, 86, 103, 0, 0, 0, 8, 307, 515, 0, 0,
                                  0, 0, 503, 0, 0, 0, 0, 309}, 0.9951132128},
      {"4 x 6, rho 0.960", 4, 6, {200, 454, 1, 0, 0, 449, 30, 0, 0, 293, 135, 0, 0, 146, 845, 9,
                                  0, 0, 378, 313, 0, 0, 1, 184}, 0.9595656643},
      {"8 x 5, rho -0.985", 8, 5, {0, 0, 0, 0, 0, 35, 69, 216, 0, 0, 0, 6, 235, 264, 30, 5, 0, 0,
                                   41, 235, 294, 6, 0, 0, 0, 0, 167, 103, 7, 0, 0, 0, 137, 678,
                                   396, 12, 0, 0, 0, 0}, -0.9862431548},
  };
  for (const StrongCase& tc : cases) {
    const Pair p = fromTable(tc.table, tc.r, tc.c);
    const double v = pairEstimate(p.x, p.y);
    // The minimiser's tolerance is 1.2e-4; well inside 1e-3.
    EXPECT_NEAR(v, tc.exact, 1e-3) << tc.what;
    EXPECT_GT(std::fabs(literalPair(p.x, p.y) - tc.exact), 0.01) << tc.what << ": no fault shown";
  }
}

// ------------------------------------------------- degenerate variables

struct DegenerateCase {
  const char* what;
  std::vector<int> x, y;
};

TEST(Correlation, SingleCategoryGivesZero) {
  const Pair p = fromTable(kBase, 3, 3);
  std::vector<int> constant(p.x.size(), 1), allMissing(p.x.size(), NA);
  // Category 1 of the row variable occurs only where y is missing, so the
  // complete pairs leave it a single category.
  std::vector<int> x1 = mapCodes(p.x, {0, 0, 0}), y1 = p.y;
  x1.insert(x1.end(), {1, 1, 1});
  y1.insert(y1.end(), {NA, NA, NA});
  // No complete pair at all.
  const std::vector<int> xHalf = {0, 1, 0, NA, NA, NA}, yHalf = {NA, NA, NA, 0, 1, 1};
  const DegenerateCase cases[] = {
      {"constant row variable", constant, p.y},
      {"constant column variable", p.x, constant},
      {"all-missing column variable", p.x, allMissing},
      {"second category only where the other is missing", x1, y1},
      {"the same, in the column variable", y1, x1},
      {"no complete pair", xHalf, yHalf},
  };
  for (const DegenerateCase& tc : cases) {
    const double v = pairEstimate(tc.x, tc.y);
    EXPECT_EQ(v, 0.0) << tc.what;
    EXPECT_FALSE(std::signbit(v)) << tc.what;
  }
}

TEST(Correlation, SingleCategoryLeavesOtherPairsAlone) {
  const Pair p = fromTable(kBase, 3, 3);
  const std::vector<int> constant(p.x.size(), 0);
  const std::vector<double> cor = correlate(fromColumns({p.x, constant, p.y}));
  EXPECT_EQ(cor[0 + 1 * 3], 0.0);
  EXPECT_EQ(cor[1 + 2 * 3], 0.0);
  EXPECT_EQ(cor[0 + 2 * 3], pairEstimate(p.x, p.y));
  EXPECT_EQ(cor[8], 1.0);
}

// --------------------------------------------- codes that skip a value

struct RecodeCase {
  const char* what;
  std::vector<int> codes;  // the codes that stand for categories 0, 1, 2
};

TEST(Correlation, CodesAreTakenByTheirRank) {
  const Pair p = fromTable(kBase, 3, 3);
  const double byRank = pairEstimate(p.x, p.y);
  const RecodeCase cases[] = {
      {"0, 1, 3: the last code skips 2", {0, 1, 3}},
      {"0, 2, 4: every other code", {0, 2, 4}},
      {"1, 2, 3: no 0", {1, 2, 3}},
      {"-1, 0, 5: any increasing ints", {-1, 0, 5}},
      {"0, 1000, 1000000: far beyond the table", {0, 1000, 1000000}},
  };
  for (const RecodeCase& tc : cases) {
    const std::vector<int> x = mapCodes(p.x, tc.codes), y = mapCodes(p.y, tc.codes);
    EXPECT_EQ(pairEstimate(x, p.y), byRank) << tc.what << ", row variable";
    EXPECT_EQ(pairEstimate(p.x, y), byRank) << tc.what << ", column variable";
    EXPECT_EQ(pairEstimate(x, y), byRank) << tc.what << ", both";
  }
  // With two categories the skip of a replicate's rare category: 0, 2.
  const Pair q = fromTable({15, 6, 4, 13}, 2, 2);
  EXPECT_EQ(pairEstimate(mapCodes(q.x, {0, 2}), q.y), pairEstimate(q.x, q.y));
}

TEST(Correlation, SkippedCodeMisplacesCountsInALiteralEstimate) {
  // The fixture of the case above does show the fault: taken literally, the
  // code 2 of a two-category variable lands in another category's cell.
  const Pair q = fromTable({15, 6, 4, 13}, 2, 2);
  EXPECT_NE(literalPair(mapCodes(q.x, {0, 2}), q.y), literalPair(q.x, q.y));
}

// ------------------------------------------ empty rows and columns

struct ReducedCase {
  const char* what;
  std::vector<int> x, y;              // the data, with the empty category
  std::vector<int> xReduced, yReduced;  // complete pairs only, by rank
};

TEST(Correlation, EmptyRowOrColumnIsDroppedFromTheTable) {
  const Pair p = fromTable(kBase, 3, 3);
  std::vector<ReducedCase> cases;
  {
    // Row category 3 seen only where y is missing: empty last row.
    ReducedCase tc{"empty last row", p.x, p.y, p.x, p.y};
    tc.x.insert(tc.x.end(), {3, 3, 3, 3});
    tc.y.insert(tc.y.end(), {NA, NA, NA, NA});
    cases.push_back(tc);
  }
  {
    // Row category 0 seen only where y is missing: empty first row.
    ReducedCase tc{"empty first row", mapCodes(p.x, {1, 2, 3}), p.y, p.x, p.y};
    tc.x.insert(tc.x.begin(), {0, 0});
    tc.y.insert(tc.y.begin(), {NA, NA});
    cases.push_back(tc);
  }
  {
    // Column category 1 seen only where x is missing: empty middle column.
    ReducedCase tc{"empty middle column", p.x, mapCodes(p.y, {0, 2, 3}), p.x, p.y};
    tc.x.insert(tc.x.end(), {NA, NA, NA});
    tc.y.insert(tc.y.end(), {1, 1, 1});
    cases.push_back(tc);
  }
  {
    // Both at once, and in the middle of the rows.
    ReducedCase tc{"empty middle row and last column", mapCodes(p.x, {0, 2, 3}), p.y, p.x, p.y};
    tc.x.insert(tc.x.begin() + 10, {1, NA, 1});
    tc.y.insert(tc.y.begin() + 10, {NA, 3, NA});
    cases.push_back(tc);
  }
  for (const ReducedCase& tc : cases) {
    const double reduced = pairEstimate(tc.xReduced, tc.yReduced);
    const double v = pairEstimate(tc.x, tc.y);
    EXPECT_EQ(v, reduced) << tc.what;
    EXPECT_NE(v, kFirstTrialPoint) << tc.what;
  }
  // Taken literally, the likelihood of the first fixture is NaN everywhere
  // and the estimate is the minimiser's first trial point.
  EXPECT_EQ(literalPair(cases[0].x, cases[0].y), kFirstTrialPoint);
}

}  // namespace
