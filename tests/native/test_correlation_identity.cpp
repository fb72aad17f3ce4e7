// correlation computes each pair's likelihood without repeating work (each
// distinct bivariate normal value once per trial correlation) and counts
// every column's categories once.  On well-formed data (codes 0..k-1, every
// code present, no empty row or column in any pair's table) it must return
// exactly the bits of the plain algorithm, which is kept below step by step:
// the exported counting, table and threshold routines, and the exported
// minimiser with the exported likelihood, which evaluates every cell
// through Ngen.  A pair whose plain search meets a NaN likelihood is the one
// exception: correlation estimates it again with accurate numerics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <Rmath.h>

#include "test_constants.h"
#include "varnik.h"

namespace {

// Whether the likelihood was NaN at a trial point of the current search.
bool searchMetNaN = false;
double watchedLikelihood(double rho, double* rowcut, double* colcut, int r, int c, int* table) {
  const double v = function(rho, rowcut, colcut, r, c, table);
  searchMetNaN = searchMetNaN || std::isnan(v);
  return v;
}

// The plain correlation matrix: pairs (b, i), b < i, each estimated from
// scratch arrays taken zero-filled and released per pair.  metNaN[b + i*ncol]
// is set for each pair whose search met a NaN likelihood: such a pair is
// estimated again by correlation, with accurate numerics.
void referenceCorrelation(int* data, int* col1, int* col2, int ncol, int nrow, int m,
                          double* cor, std::vector<char>& metNaN) {
  metNaN.assign(static_cast<size_t>(ncol) * ncol, 0);
  for (int b = 0; b <= ncol - 2; ++b) {
    for (int t = 0; t < nrow; ++t) col1[t] = data[t + b * nrow];
    for (int i = b; i <= ncol - 1; ++i) {
      if (i == b) {
        cor[b + b * ncol] = 1.0;
        continue;
      }
      for (int t = 0; t < nrow; ++t) col2[t] = data[t + i * nrow];
      int c = 1;
      unique(col2, nrow, &c);
      int r = 1;
      unique(col1, nrow, &r);
      int* codes = static_cast<int*>(std::calloc(nrow, sizeof(int)));
      bin(col1, col2, nrow, &r, codes);
      int* table = static_cast<int*>(std::calloc(r * c, sizeof(int)));
      int largest = 0;
      for (int t = 0; t < nrow; ++t)
        if (codes[t] != NA_INTEGER) largest = std::max(largest, codes[t]);
      double* rowcut = static_cast<double*>(std::calloc(r + 1, sizeof(double)));
      double* colcut = static_cast<double*>(std::calloc(c + 1, sizeof(double)));
      int n = nrow;
      tabulate(codes, &n, &largest, table);
      std::free(codes);
      int total = 0;
      for (int t = 0; t < r * c; ++t) total += table[t];
      colcuts(table, r, c, total, colcut);
      rowcuts(table, r, c, total, rowcut);
      searchMetNaN = false;
      const double estimate =
          Brent_fmin(-1.0, 1.0, watchedLikelihood, kTol, rowcut, colcut, r, c, table);
      metNaN[b + i * ncol] = metNaN[i + b * ncol] = searchMetNaN;
      cor[b + i * ncol] = estimate;
      cor[i + b * ncol] = estimate;
      std::free(table);
      std::free(rowcut);
      std::free(colcut);
    }
  }
  cor[m - 1] = 1.0;
}

// The likelihood exactly as defined: one term per cell into a zero-filled
// scratch array, then the terms added in index order.
double referenceLikelihood(double rho, const double* rowcut, const double* colcut, int r, int c,
                           const int* table) {
  std::vector<double> terms(static_cast<size_t>(r) * c, 0.0);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < r; ++j)
      terms[j + i * r] = static_cast<double>(table[j + i * r]) *
                         std::log(Ngen(rowcut[j], rowcut[j + 1], colcut[i], colcut[i + 1], rho));
  double sum = 0.0;
  for (double t : terms) sum += t;
  return 0.0 - sum;
}

struct Matrix {
  int nrow, ncol;
  std::vector<int> codes;
};

// Every column uses all of 0..k-1, and no pair's table has an empty row or
// column.
bool wellFormed(const Matrix& d, const std::vector<int>& categories) {
  for (int j = 0; j < d.ncol; ++j) {
    std::vector<char> seen(categories[j], 0);
    for (int t = 0; t < d.nrow; ++t) {
      const int v = d.codes[t + j * d.nrow];
      if (v != NA_INTEGER) seen[v] = 1;
    }
    if (std::count(seen.begin(), seen.end(), 1) != categories[j]) return false;
  }
  for (int b = 0; b < d.ncol; ++b)
    for (int i = b + 1; i < d.ncol; ++i) {
      std::vector<int> rows(categories[b], 0), cols(categories[i], 0);
      for (int t = 0; t < d.nrow; ++t) {
        const int x = d.codes[t + b * d.nrow], y = d.codes[t + i * d.nrow];
        if (x == NA_INTEGER || y == NA_INTEGER) continue;
        ++rows[x];
        ++cols[y];
      }
      if (std::count(rows.begin(), rows.end(), 0) || std::count(cols.begin(), cols.end(), 0))
        return false;
    }
  return true;
}

// Ordinal data from a one-factor latent normal model: random loadings (some
// close to +-1), random category proportions (now and then a rare one),
// random missing cells.  A matrix that is not well formed is drawn again
// with new parameters.
Matrix randomMatrix(std::mt19937& gen, int* redraws) {
  std::uniform_int_distribution<int> rows(50, 500), cols(2, 6), cats(2, 7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  for (;;) {
    Matrix d;
    d.nrow = rows(gen);
    d.ncol = cols(gen);
    const bool binary = unit(gen) < 0.15;
    const double missing = unit(gen) < 0.3 ? 0.0 : 0.06 * unit(gen);
    std::vector<int> categories(d.ncol);
    std::vector<double> loadings(d.ncol);
    std::vector<std::vector<double>> cuts(d.ncol);
    for (int j = 0; j < d.ncol; ++j) {
      const int k = categories[j] = binary ? 2 : cats(gen);
      loadings[j] = (unit(gen) < 0.1 ? 0.97 : 0.9 * unit(gen)) * (unit(gen) < 0.3 ? -1 : 1);
      std::vector<double> weight(k);
      for (double& w : weight) w = 0.2 + unit(gen);
      if (unit(gen) < 0.2) weight[std::uniform_int_distribution<int>(0, k - 1)(gen)] = 0.04;
      double all = 0.0, below = 0.0;
      for (double w : weight) all += w;
      for (int m = 0; m + 1 < k; ++m) {
        below += weight[m];
        cuts[j].push_back(Rf_qnorm5(below / all, 0.0, 1.0, 1, 0));
      }
    }
    d.codes.assign(static_cast<size_t>(d.nrow) * d.ncol, 0);
    for (int t = 0; t < d.nrow; ++t) {
      const double factor = z(gen);
      for (int j = 0; j < d.ncol; ++j) {
        const double l = loadings[j];
        const double latent = l * factor + std::sqrt(1.0 - l * l) * z(gen);
        const int code = static_cast<int>(
            std::upper_bound(cuts[j].begin(), cuts[j].end(), latent) - cuts[j].begin());
        d.codes[t + j * d.nrow] = unit(gen) < missing ? NA_INTEGER : code;
      }
    }
    if (wellFormed(d, categories)) return d;
    ++*redraws;
  }
}

TEST(CorrelationIdentity, SameBitsAsThePlainAlgorithm) {
  std::mt19937 gen(5489u);
  const int kMatrices = 1000;
  int redraws = 0, pairs = 0, degenerate = 0, mismatches = 0, reestimated = 0;
  for (int s = 0; s < kMatrices; ++s) {
    Matrix d = randomMatrix(gen, &redraws);
    const int n = d.nrow, k = d.ncol;
    std::vector<int> a1(n), a2(n), b1(n), b2(n);
    std::vector<double> fast(static_cast<size_t>(k) * k, -7.0), plain(fast.size(), -9.0);
    std::vector<int> codes = d.codes;
    correlation(codes.data(), a1.data(), a2.data(), k, n, k * k, fast.data());
    ASSERT_EQ(codes, d.codes);
    std::vector<char> metNaN;
    referenceCorrelation(codes.data(), b1.data(), b2.data(), k, n, k * k, plain.data(), metNaN);
    bool same = true;
    for (size_t t = 0; t < fast.size(); ++t) {
      if (metNaN[t]) continue;  // estimated again: compared in test_correlation
      if (std::memcmp(&fast[t], &plain[t], sizeof(double)) != 0) same = false;
      EXPECT_EQ(fast[t], plain[t]) << "matrix " << s << " (" << n << " x " << k
                                   << "), element " << t;
    }
    mismatches += !same;
    for (int b = 0; b < k; ++b)
      for (int i = b + 1; i < k; ++i) {
        ++pairs;
        reestimated += metNaN[b + i * k];
        degenerate += (plain[b + i * k] == kFirstTrialPoint);
      }
  }
  EXPECT_EQ(mismatches, 0);
  // Nearly every pair is compared bit for bit.
  EXPECT_LT(reestimated, pairs / 50) << reestimated << " of " << pairs << " pairs";
  // The comparison is of real estimates, not of a stalled minimiser.
  EXPECT_LT(degenerate, pairs / 100) << degenerate << " of " << pairs << " pairs";
  RecordProperty("pairs", pairs);
  RecordProperty("redraws", redraws);
  RecordProperty("reestimated", reestimated);
  std::printf("%d pairs, %d estimated again with accurate numerics\n", pairs, reestimated);
}

TEST(CorrelationIdentity, LikelihoodIsThePlainSumOfCellTerms) {
  // The exported likelihood, which the plain algorithm above relies on, is
  // itself the defined sum on random tables and correlations.
  std::mt19937 gen(271828u);
  std::uniform_int_distribution<int> cats(1, 7), count(0, 40);
  std::uniform_real_distribution<double> rho(-0.999, 0.999);
  for (int s = 0; s < 500; ++s) {
    const int r = cats(gen), c = cats(gen);
    std::vector<int> table(static_cast<size_t>(r) * c);
    int total = 0;
    for (int& n : table) total += (n = count(gen));
    if (total == 0) continue;
    std::vector<double> rowcut(r + 1), colcut(c + 1);
    rowcuts(table.data(), r, c, total, rowcut.data());
    colcuts(table.data(), r, c, total, colcut.data());
    const double t = rho(gen);
    const double got = function(t, rowcut.data(), colcut.data(), r, c, table.data());
    const double want = referenceLikelihood(t, rowcut.data(), colcut.data(), r, c, table.data());
    const bool same = std::memcmp(&got, &want, sizeof got) == 0 ||
                      (std::isnan(got) && std::isnan(want));  // empty rows give NaN
    EXPECT_TRUE(same) << r << " x " << c << " at rho = " << t << ": " << got << " vs " << want;
  }
}

}  // namespace
