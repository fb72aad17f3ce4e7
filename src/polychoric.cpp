// polychoric.cpp: polychoric correlation estimation.
//
//   unique, bin, tabulate   category counts, cell codes and joint frequency tables
//   rowcuts, colcuts        thresholds from the margins of a table
//   function                negative log-likelihood of a table at a correlation
//   correlation             polychoric correlation matrix of a code matrix
//
// The estimator is the two-step one of Olsson (1979), Maximum likelihood
// estimation of the polychoric correlation coefficient, Psychometrika 44,
// 443-460: thresholds fixed at the normal quantiles of the cumulative
// marginal proportions, then the likelihood maximised over rho alone, by
// Brent's minimiser (brent.cpp) over [-1, 1].
//
// correlation departs from a literal pair-by-pair evaluation only where the
// literal one fails, and otherwise returns its bits:
//  - each column's codes are taken by their rank among the column's distinct
//    codes, so a column that skips a code (a rare category not drawn in a
//    replicate) can neither count an observation in another category's cell
//    nor reach past the table;
//  - empty rows and columns are dropped from a pair's table before the
//    thresholds are taken (otherwise the likelihood is NaN everywhere and the
//    minimiser returns its first trial point whatever the data say);
//  - a pair in which a variable then has fewer than two categories has no
//    defined polychoric correlation and gets 0.0.
//  - a pair whose likelihood is NaN at any trial point of its search is
//    estimated again with accurate numerics (AccurateLikelihood below): the
//    product rule's error of up to 1e-5 makes the probabilities of the small
//    cells of a strongly associated pair zero or negative, and the search
//    then stops at the edge of that region, far below the estimate.
// The likelihood inside correlation evaluates each distinct bivariate normal
// value of a table once per trial correlation and each univariate one once
// per pair, and composes every cell from them with exactly the operations of
// Ngen, so every cell probability, and the likelihood, keep their bits.
#include "varnik.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>
#include <algorithm>
#include <type_traits>

#include <R_ext/Utils.h>
#include <Rmath.h>

namespace {

using varnik::bivariateNormalKnown;
using varnik::brentMinimise;
using varnik::normalCdf;

// Absolute tolerance of every pair's minimisation: this decimal, not 2^-13.
constexpr double kBrentTol = 0.0001220703;
// Cumulative-margin thresholds of one variable of a table.  margin(m) is the
// count of category m; cuts receives k + 1 values.
template <class Margin>
void thresholds(int k, int total, Margin&& margin, double* cuts) {
  cuts[0] = CUT_MINUS_INF;
  int running = 0;
  for (int j = 1; j <= k - 1; ++j) {
    running += margin(j - 1);
    const double p = static_cast<double>(running) / static_cast<double>(total);
    cuts[j] = Rf_qnorm5(p, 0.0, 1.0, 1, 0);
  }
  cuts[k] = CUT_PLUS_INF;
}

// The bodies of rowcuts and colcuts.  The estimator calls these, never the
// exported names: a call through an exported name may be bound to another
// library's routine of that name, loaded before this one.
void rowThresholds(const int* table, int r, int c, int total, double* cuts) {
  thresholds(r, total,
             [&](int m) {
               int s = 0;
               for (int y = 0; y < c; ++y) s += table[m + y * r];
               return s;
             },
             cuts);
}

void colThresholds(const int* table, int r, int c, int total, double* cuts) {
  thresholds(c, total,
             [&](int m) {
               int s = 0;
               for (int x = 0; x < r; ++x) s += table[x + m * r];
               return s;
             },
             cuts);
}

// The negative log-likelihood of one table with r, c >= 2 and finite inner
// thresholds, as `function` computes it, without its repeated work.
//
// For such a table Ngen takes a fixed row of its case table for every cell,
// and the values it combines are: nc at each inner threshold and at the
// plain number CUT_PLUS_INF (independent of rho: computed once per pair);
// N at every pair (inner row threshold, inner column threshold); and
// N(CUT_PLUS_INF, last inner column threshold), which the last cell passes as
// a plain number.  That is (r-1)(c-1) + 1 values of N per evaluation instead
// of up to 4rc.  Each cell below is composed from those values with the
// operations of the row of Ngen it takes, in the same order, so it is the
// same double; the terms are then summed in index order as in `function`.
// N's own reflections need nc at its two limits and at 0: those are the
// per-pair values too, handed in rather than computed again.
class PairLikelihood {
 public:
  void reserve(int maxCategories) {
    const size_t m = static_cast<size_t>(maxCategories);
    if (m > capacity_) {
      grid_.assign(m * m, 0.0);
      rowNc_.assign(m + 1, 0.0);
      colNc_.assign(m + 1, 0.0);
      capacity_ = m;
    }
  }

  void prepare(const double* rowcut, const double* colcut, int r, int c, const int* table) {
    rowcut_ = rowcut;
    colcut_ = colcut;
    r_ = r;
    c_ = c;
    table_ = table;
    for (int x = 1; x < r; ++x) rowNc_[x] = VARNIK_COUNTED(evaluationsNc, normalCdf(rowcut[x]));
    for (int y = 1; y < c; ++y) colNc_[y] = VARNIK_COUNTED(evaluationsNc, normalCdf(colcut[y]));
    ncHigh_ = VARNIK_COUNTED(evaluationsNc, normalCdf(CUT_PLUS_INF));
    // nc(0) serves N's split at zero, not any cell directly: not counted.
    ncZero_ = normalCdf(0.0);
  }

  double operator()(double rho) {
    const int r = r_, c = c_;
    const double* R = rowcut_;
    const double* C = colcut_;
    const int stride = r - 1;
    // grid_[(x - 1) + (y - 1) * stride] = N(R[x], C[y], rho)
    for (int y = 1; y < c; ++y)
      for (int x = 1; x < r; ++x)
        grid_[(x - 1) + (y - 1) * stride] = VARNIK_COUNTED(
            evaluationsN, bivariateNormalKnown(R[x], C[y], rho, rowNc_[x], colNc_[y], ncZero_));
    const double nHigh = VARNIK_COUNTED(
        evaluationsN,
        bivariateNormalKnown(CUT_PLUS_INF, C[c - 1], rho, ncHigh_, colNc_[c - 1], ncZero_));
    auto G = [&](int x, int y) { return grid_[(x - 1) + (y - 1) * stride]; };

    double total = 0.0;
    for (int i = 0; i < c; ++i) {
      for (int j = 0; j < r; ++j) {
        double p;
        if (j == 0) {
          if (i == 0)
            p = G(1, 1);  // open below in both
          else if (i == c - 1)
            p = rowNc_[1] - G(1, c - 1);  // X open below, Y open above
          else
            p = G(1, i + 1) - G(1, i);  // X open below
        } else if (i == 0) {
          if (j == r - 1)
            p = colNc_[1] - G(r - 1, 1);  // Y open below, X open above
          else
            p = G(j + 1, 1) - G(j, 1);  // Y open below
        } else if (i == c - 1) {
          // Y open above; in the last row X's upper bound is the plain 1000.
          if (j == r - 1)
            p = ((ncHigh_ - rowNc_[r - 1]) - nHigh) + G(r - 1, c - 1);
          else
            p = ((rowNc_[j + 1] - rowNc_[j]) - G(j + 1, c - 1)) + G(j, c - 1);
        } else if (j == r - 1) {
          p = ((colNc_[i + 1] - colNc_[i]) - G(r - 1, i + 1)) + G(r - 1, i);  // X open above
        } else {
          p = ((G(j + 1, i + 1) + G(j, i)) - G(j, i + 1)) - G(j + 1, i);  // all sides finite
        }
        total = total + static_cast<double>(table_[j + i * r]) * std::log(p);
      }
    }
    return 0.0 - total;
  }

 private:
  std::vector<double> grid_, rowNc_, colNc_;
  size_t capacity_ = 0;
  double ncHigh_ = 0.0, ncZero_ = 0.0;
  const double* rowcut_ = nullptr;
  const double* colcut_ = nullptr;
  const int* table_ = nullptr;
  int r_ = 0, c_ = 0;
};

// The negative log-likelihood of one table from accurate probabilities, for
// the pairs whose likelihood the product rule cannot evaluate.  The cell
// probabilities are rectangles of varnik::bivariateNormalAccurate (Genz's
// algorithm, absolute error below 1e-14 for every |rho| <= 1) with the
// threshold sentinels taken as the infinities they stand for.  An empty cell
// contributes 0 (the limit of n log p as n -> 0), so no probability is asked
// of a cell that holds nothing; a cell that holds counts but whose
// probability is not positive makes the value +Inf, a point the minimiser
// never prefers.  The grid of distribution values at the threshold pairs is
// shared by the four corners of every cell; its border, where a limit is
// infinite, does not depend on the correlation and is formed once per pair,
// its interior once per trial correlation.
class AccurateLikelihood {
 public:
  void prepare(const double* rowcut, const double* colcut, int r, int c, const int* table) {
    const double inf = std::numeric_limits<double>::infinity();
    auto open = [inf](const double* cuts, int k, std::vector<double>& out) {
      out.assign(cuts, cuts + k + 1);
      out[0] = -inf;  // CUT_MINUS_INF
      out[k] = inf;   // CUT_PLUS_INF
    };
    open(rowcut, r, rows_);
    open(colcut, c, cols_);
    r_ = r;
    c_ = c;
    table_ = table;
    const size_t stride = static_cast<size_t>(r) + 1;
    grid_.assign(stride * (c + 1), 0.0);
    for (int y = 0; y <= c; ++y)
      for (int x = 0; x <= r; ++x)
        if (x == 0 || x == r || y == 0 || y == c)
          grid_[x + y * stride] = varnik::bivariateNormalAccurate(rows_[x], cols_[y], 0.0);
  }

  double operator()(double rho) {
    const size_t stride = static_cast<size_t>(r_) + 1;
    for (int y = 1; y < c_; ++y)
      for (int x = 1; x < r_; ++x)
        grid_[x + y * stride] = varnik::bivariateNormalAccurate(rows_[x], cols_[y], rho);
    auto G = [&](int x, int y) { return grid_[x + y * stride]; };
    double total = 0.0;
    for (int i = 0; i < c_; ++i)
      for (int j = 0; j < r_; ++j) {
        const int n = table_[j + i * r_];
        if (n == 0) continue;
        const double p = ((G(j + 1, i + 1) - G(j, i + 1)) - G(j + 1, i)) + G(j, i);
        if (!(p > 0.0)) return std::numeric_limits<double>::infinity();
        total += static_cast<double>(n) * std::log(p);
      }
    return 0.0 - total;
  }

 private:
  std::vector<double> rows_, cols_, grid_;
  const int* table_ = nullptr;
  int r_ = 0, c_ = 0;
};

// Appends the distinct non-missing values of column[0..n-1] to out, in
// increasing order.  Codes usually span a short range: then a pass that marks
// the values present replaces the sort.
void appendDistinct(const int* column, int n, std::vector<int>& out, std::vector<int>& scratch,
                    std::vector<unsigned char>& seen) {
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  int present = 0;
  for (int t = 0; t < n; ++t) {
    const int v = column[t];
    if (v == NA_INTEGER) continue;
    ++present;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (present == 0) return;
  const long long range = static_cast<long long>(hi) - lo;
  if (range < static_cast<long long>(n)) {
    seen.assign(static_cast<size_t>(range) + 1, 0);
    for (int t = 0; t < n; ++t)
      if (column[t] != NA_INTEGER) seen[static_cast<size_t>(column[t] - lo)] = 1;
    for (long long v = 0; v <= range; ++v)
      if (seen[static_cast<size_t>(v)]) out.push_back(static_cast<int>(lo + v));
    return;
  }
  scratch.clear();
  for (int t = 0; t < n; ++t)
    if (column[t] != NA_INTEGER) scratch.push_back(column[t]);
  R_isort(scratch.data(), present);
  out.push_back(scratch[0]);
  for (int t = 1; t < present; ++t)
    if (scratch[t] != scratch[t - 1]) out.push_back(scratch[t]);
}

// Per-call scratch of the pair estimates, grown only when a larger table
// comes along: nothing is allocated per likelihood evaluation and nothing of
// size nrow per pair.
struct PairScratch {
  std::vector<int> table, compact, rowMargin, colMargin;
  std::vector<double> rowcut, colcut;
  PairLikelihood likelihood;
  AccurateLikelihood accurate;
};

// The estimate of one pair from its full r x c table (ranks as codes);
// defined is false, and the estimate 0, when a variable of the pair has fewer
// than two categories among the pair's complete rows.  exact asks for the
// exact two-step maximum, found from the fast estimate.
double estimatePair(int r, int c, PairScratch& s, bool exact, bool& defined) {
  defined = false;
  int* full = s.table.data();
  s.rowMargin.assign(static_cast<size_t>(r), 0);
  s.colMargin.assign(static_cast<size_t>(c), 0);
  for (int y = 0; y < c; ++y)
    for (int x = 0; x < r; ++x) {
      const int n = full[x + static_cast<size_t>(y) * r];
      s.rowMargin[x] += n;
      s.colMargin[y] += n;
    }
  int r2 = 0, c2 = 0;
  for (int x = 0; x < r; ++x) r2 += (s.rowMargin[x] > 0);
  for (int y = 0; y < c; ++y) c2 += (s.colMargin[y] > 0);
  if (r2 < 2 || c2 < 2) return 0.0;  // no association can be estimated
  defined = true;

  int* table = full;
  if (r2 != r || c2 != c) {  // drop the empty rows and columns
    s.compact.assign(static_cast<size_t>(r2) * c2, 0);
    int yy = 0;
    for (int y = 0; y < c; ++y) {
      if (s.colMargin[y] == 0) continue;
      int xx = 0;
      for (int x = 0; x < r; ++x) {
        if (s.rowMargin[x] == 0) continue;
        s.compact[xx + static_cast<size_t>(yy) * r2] = full[x + static_cast<size_t>(y) * r];
        ++xx;
      }
      ++yy;
    }
    table = s.compact.data();
  }

  int total = 0;
  for (size_t t = 0; t < static_cast<size_t>(r2) * c2; ++t) total += table[t];
  s.rowcut.resize(static_cast<size_t>(r2) + 1);
  s.colcut.resize(static_cast<size_t>(c2) + 1);
  colThresholds(table, r2, c2, total, s.colcut.data());
  rowThresholds(table, r2, c2, total, s.rowcut.data());

  s.likelihood.reserve(std::max(r2, c2));
  s.likelihood.prepare(s.rowcut.data(), s.colcut.data(), r2, c2, table);
  // A search that meets NaN is given up there: its result is discarded for
  // the accurate search below, so every later trial is answered by NaN
  // without evaluating the likelihood, and the minimiser runs out its few
  // remaining steps on that alone.
  bool metNaN = false;
  const double estimate = brentMinimise(
      -1.0, 1.0,
      [&](double rho) {
        if (metNaN) return std::numeric_limits<double>::quiet_NaN();
        const double value = s.likelihood(rho);
        metNaN = std::isnan(value);
        return value;
      },
      kBrentTol);
  double fast = estimate;
  if (metNaN) {
    // The same thresholds, interval and minimiser; accurate probabilities.
#ifdef VARNIK_COUNT_EVALUATIONS
    ++varnik::accuratePairs;
#endif
    s.accurate.prepare(s.rowcut.data(), s.colcut.data(), r2, c2, table);
    fast = brentMinimise(-1.0, 1.0, s.accurate, kBrentTol);
  }
  if (exact) return varnik::refineExact(table, r2, c2, s.rowcut.data(), s.colcut.data(), fast);
  return fast;
}

// Codes stored as bytes need every column to have at most this many
// categories: the ranks 0..k-1 and k for a missing code fit in a byte.
constexpr int kByteCategories = 255;
// Sub-tables counted side by side: consecutive rows go to different copies
// of the table, so an increment never waits on the one just before it to
// the same cell.
constexpr int kLanes = 4;

// A column with at most this many categories also gets one bit plane per
// category (bit t set when row t has that category), and a pair of such
// columns is counted cell by cell as the population count of the AND of two
// planes: r * c word operations per 64 rows instead of one increment per
// row.  Beyond 7 x 7 cells the increments are the cheaper.
constexpr int kPlaneCategories = 7;
// The population count instruction is not part of the x86-64 baseline: the
// plane counts are compiled for it alone, and taken only when the processor
// running the code has it.  Elsewhere the tables are counted from bytes.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNIK_PLANES 1
// Rows per block of the plane counts: 4096 rows of every plane of a pair
// (at most 14 x 512 bytes) stay in the first-level cache while every cell
// of the table is counted over them.
constexpr size_t kBlockWords = 64;
__attribute__((target("popcnt"))) void countPlanes(const std::uint64_t* rowPlanes,
                                                   const std::uint64_t* colPlanes, size_t words,
                                                   int r, int c, int* cells) {
  for (size_t start = 0; start < words; start += kBlockWords) {
    const size_t end = std::min(words, start + kBlockWords);
    for (int y = 0; y < c; ++y) {
      const std::uint64_t* b = colPlanes + static_cast<size_t>(y) * words;
      for (int x = 0; x < r; ++x) {
        const std::uint64_t* a = rowPlanes + static_cast<size_t>(x) * words;
        // Four sums side by side, so the additions do not wait on each other.
        long long sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
        size_t w = start;
        for (; w + 4 <= end; w += 4) {
          sum0 += __builtin_popcountll(a[w] & b[w]);
          sum1 += __builtin_popcountll(a[w + 1] & b[w + 1]);
          sum2 += __builtin_popcountll(a[w + 2] & b[w + 2]);
          sum3 += __builtin_popcountll(a[w + 3] & b[w + 3]);
        }
        for (; w < end; ++w) sum0 += __builtin_popcountll(a[w] & b[w]);
        // A cell counts at most nrow rows: an int holds it.
        cells[x + static_cast<size_t>(y) * r] += static_cast<int>((sum0 + sum1) + (sum2 + sum3));
      }
    }
  }
}
bool hasPopcount() { return __builtin_cpu_supports("popcnt"); }
#else
#define VARNIK_PLANES 0
bool hasPopcount() { return false; }
#endif

}  // namespace

namespace varnik {

ColumnLevels::ColumnLevels(const int* data, int nrow, int ncol)
    : nrow_(nrow), column_(ncol), offset_(ncol, 0), start_(ncol + 1, 0), dense_(ncol, 0) {
  std::vector<int> scratch;
  std::vector<unsigned char> seen;
  for (int j = 0; j < ncol; ++j) {
    column_[j] = data + static_cast<size_t>(j) * nrow;
    addLevels(column_[j], j, scratch, seen);
  }
}

ColumnLevels::ColumnLevels(const ColumnView& view)
    : nrow_(view.nrow), column_(view.column), offset_(view.offset),
      start_(view.ncol + 1, 0), dense_(view.ncol, 0) {
  std::vector<int> scratch;
  std::vector<unsigned char> seen;
  for (int j = 0; j < view.ncol; ++j) {
    const int k = view.count[j];
    if (k < 0) {
      offset_[j] = 0;
      addLevels(column_[j], j, scratch, seen);
      continue;
    }
    // The scan that prepared the items found every code 0..k-1: no pass
    // over the column here.
    start_[j] = pool_.size();
    for (int v = 0; v < k; ++v) pool_.push_back(v);
    start_[j + 1] = pool_.size();
    dense_[j] = 2;
  }
}

void ColumnLevels::addLevels(const int* column, int j, std::vector<int>& scratch,
                             std::vector<unsigned char>& seen) {
  start_[j] = pool_.size();
  appendDistinct(column, nrow_, pool_, scratch, seen);
  start_[j + 1] = pool_.size();
  const int k = count(j);
  dense_[j] = (k == 0) || (levels(j)[0] == 0 && levels(j)[k - 1] == k - 1);
}

template <class Code>
void ColumnLevels::ranks(int j, Code* out, Code missing) const {
  const int nrow = nrow_;
  if (nrow <= 0) return;
  const int* column = column_[j];
  if (dense_[j] == 2) {
    // Codes taken on trust from the scan: one outside 0..k-1 would count
    // outside the tables, so it stops the routine.
    const int offset = offset_[j];
    const unsigned k = static_cast<unsigned>(count(j));
    bool outside = false;
    for (int t = 0; t < nrow; ++t) {
      const int v = column[t];
      const unsigned code = static_cast<unsigned>(v) - static_cast<unsigned>(offset);
      outside |= (v != NA_INTEGER) & (code >= k);
      out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(code);
    }
    if (outside) throw Error("a column's codes are not those its scan found");
    return;
  }
  if (dense_[j]) {
    if constexpr (std::is_same_v<Code, int>) {
      if (missing == NA_INTEGER) {
        std::memcpy(out, column, sizeof(int) * static_cast<size_t>(nrow));
        return;
      }
    }
    for (int t = 0; t < nrow; ++t) {
      const int v = column[t];
      out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(v);
    }
    return;
  }
  const int* lv = levels(j);
  const int* end = lv + count(j);
  for (int t = 0; t < nrow; ++t) {
    const int v = column[t];
    out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(std::lower_bound(lv, end, v) - lv);
  }
}

template void ColumnLevels::ranks<int>(int, int*, int) const;
template void ColumnLevels::ranks<std::uint8_t>(int, std::uint8_t*, std::uint8_t) const;

// Column after column, the codes of every column as their ranks, one byte
// each, with the column's category count k standing for a missing code: a
// pair's counts then form an (r + 1) x (c + 1) table whose last row and last
// column hold the incomplete rows and are left out.  Counting a pair reads
// two byte columns and writes nothing of their size.  Without room for the
// bytes, or with more than kByteCategories categories in some column, the
// ranks of each column are written as ints into the caller's scratch
// columns instead and the complete rows counted one by one.
struct PairTables::Impl {
  Impl(const int* data, int nrow, int ncol, int* col1, int* col2)
      : nrow(nrow), ncol(ncol), col1(col1), col2(col2), levels(data, nrow, ncol) {
    build();
  }
  Impl(const ColumnView& view, int* col1, int* col2)
      : nrow(view.nrow), ncol(view.ncol), col1(col1), col2(col2), levels(view) {
    build();
  }

  void build() {
    const size_t n = static_cast<size_t>(nrow);
    bool allPlanes = buildPlanes();
    if (allPlanes) return;
    bool fits = true;
    for (int j = 0; j < ncol; ++j) fits = fits && levels.count(j) <= kByteCategories;
    if (!fits) return;
    bytes.reset(new (std::nothrow) std::uint8_t[n * static_cast<size_t>(ncol)]);
    if (!bytes) return;
    for (int j = 0; j < ncol; ++j)
      levels.ranks(j, bytes.get() + j * n, static_cast<std::uint8_t>(levels.count(j)));
  }

  // The planes of every column with at most kPlaneCategories categories,
  // when the processor can count them; true when every column has them.
  bool buildPlanes() {
    if (!VARNIK_PLANES || !hasPopcount() || nrow <= 0) return false;
    const size_t n = static_cast<size_t>(nrow);
    words = (n + 63) / 64;
    planeStart.assign(static_cast<size_t>(ncol), kNoPlanes);
    size_t total = 0;
    bool all = true;
    for (int j = 0; j < ncol; ++j) {
      if (levels.count(j) <= kPlaneCategories) {
        planeStart[j] = total;
        total += static_cast<size_t>(levels.count(j)) * words;
      } else {
        all = false;
      }
    }
    planes.reset(new (std::nothrow) std::uint64_t[total]());
    if (!planes) {
      planeStart.assign(static_cast<size_t>(ncol), kNoPlanes);
      return false;
    }
    for (int j = 0; j < ncol; ++j) {
      if (planeStart[j] == kNoPlanes) continue;
      levels.ranks(j, col1, NA_INTEGER);
      std::uint64_t* column = planes.get() + planeStart[j];
      for (size_t t = 0; t < n; ++t)
        if (col1[t] != NA_INTEGER)
          column[static_cast<size_t>(col1[t]) * words + t / 64] |= std::uint64_t{1} << (t % 64);
    }
    return all;
  }

  bool hasPlanes(int j) const { return !planeStart.empty() && planeStart[j] != kNoPlanes; }

  void countFromPlanes(int b, int i, int r, int c, std::vector<int>& table) {
#if VARNIK_PLANES
    table.assign(static_cast<size_t>(r) * c, 0);
    countPlanes(planes.get() + planeStart[b], planes.get() + planeStart[i], words, r, c,
                table.data());
#else
    (void)b, (void)i, (void)r, (void)c, (void)table;
#endif
  }

  void countBytes(int b, int i, int r, int c, std::vector<int>& table) {
    const size_t n = static_cast<size_t>(nrow);
    const std::uint8_t* x = bytes.get() + static_cast<size_t>(b) * n;
    const std::uint8_t* y = bytes.get() + static_cast<size_t>(i) * n;
    const size_t stride = static_cast<size_t>(r) + 1;
    const size_t cells = stride * (static_cast<size_t>(c) + 1);
    lanes.assign(cells * kLanes, 0);
    int* lane = lanes.data();
    size_t t = 0;
    for (; t + kLanes <= n; t += kLanes)
#pragma GCC unroll 8
      for (int l = 0; l < kLanes; ++l) ++lane[l * cells + x[t + l] + y[t + l] * stride];
    for (; t < n; ++t) ++lane[x[t] + y[t] * stride];
    table.resize(static_cast<size_t>(r) * c);
    for (int yy = 0; yy < c; ++yy)
      for (int xx = 0; xx < r; ++xx) {
        const size_t cell = xx + yy * stride;
        int sum = 0;
        for (int l = 0; l < kLanes; ++l) sum += lane[l * cells + cell];
        table[xx + static_cast<size_t>(yy) * r] = sum;
      }
  }

  void countInts(int b, int i, int r, int c, std::vector<int>& table) {
    const size_t n = static_cast<size_t>(nrow);
    if (rowColumn != b) {
      levels.ranks(b, col1, NA_INTEGER);
      rowColumn = b;
    }
    levels.ranks(i, col2, NA_INTEGER);
    table.assign(static_cast<size_t>(r) * c, 0);
    int* cells = table.data();
    for (size_t t = 0; t < n; ++t) {
      const int x = col1[t], y = col2[t];
      if (x != NA_INTEGER && y != NA_INTEGER) ++cells[x + static_cast<size_t>(y) * r];
    }
  }

  int nrow, ncol;
  int* col1;
  int* col2;
  ColumnLevels levels;
  static constexpr size_t kNoPlanes = static_cast<size_t>(-1);
  std::unique_ptr<std::uint64_t[]> planes;
  std::vector<size_t> planeStart;  // per column, kNoPlanes without planes
  size_t words = 0;                // per plane
  std::unique_ptr<std::uint8_t[]> bytes;  // null: counted from int ranks
  std::vector<int> lanes;
  int rowColumn = -1;  // the column whose ranks col1 holds
};

PairTables::PairTables(const int* data, int nrow, int ncol, int* col1, int* col2)
    : impl_(new Impl(data, nrow, ncol, col1, col2)) {}

PairTables::PairTables(const ColumnView& view, int* col1, int* col2)
    : impl_(new Impl(view, col1, col2)) {}

PairTables::~PairTables() = default;

int PairTables::categories(int j) const { return impl_->levels.count(j); }

void PairTables::count(int b, int i, std::vector<int>& table) {
  const int r = categories(b), c = categories(i);
  if (impl_->hasPlanes(b) && impl_->hasPlanes(i))
    impl_->countFromPlanes(b, i, r, c, table);
  else if (impl_->bytes)
    impl_->countBytes(b, i, r, c, table);
  else
    impl_->countInts(b, i, r, c, table);
}

#ifdef VARNIK_COUNT_EVALUATIONS
long long evaluationsN = 0;
long long evaluationsNc = 0;
long long accuratePairs = 0;
#endif

void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const PassOptions& options) {
  polychoricMatrix(denseView(data, nrow, ncol), col1, col2, cor, options);
}

void polychoricMatrix(const ColumnView& view, int* col1, int* col2, double* cor,
                      const PassOptions& options) {
  const int ncol = view.ncol;
  PairTables tables(view, col1, col2);
  PairScratch scratch;
  const size_t n = static_cast<size_t>(ncol);
  for (int b = 0; b + 1 < ncol; ++b) {
    cor[b + b * n] = 1.0;
    const int r = tables.categories(b);
    for (int i = b + 1; i < ncol; ++i) {
      if (options.poll) (*options.poll)();
      const int c = tables.categories(i);
      double estimate = 0.0;
      bool defined = false;
      if (r >= 2 && c >= 2) {
        tables.count(b, i, scratch.table);
        estimate = estimatePair(r, c, scratch, options.exact, defined);
      }
      if (!defined && options.undefined) {
        options.undefined->push_back(b);
        options.undefined->push_back(i);
      }
      cor[b + i * n] = estimate;
      cor[i + b * n] = estimate;
    }
  }
  cor[(n - 1) + (n - 1) * n] = 1.0;
}

void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const std::function<void()>& checkInterrupt) {
  PassOptions options;
  std::function<void()> poll;
  if (checkInterrupt) {
    poll = everyInterval(checkInterrupt, kInterruptInterval);
    options.poll = &poll;
  }
  polychoricMatrix(data, col1, col2, ncol, nrow, cor, options);
}

std::function<void()> everyInterval(std::function<void()> action, double interval) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(interval));
  auto next = std::make_shared<Clock::time_point>(Clock::now() + step);
  return [action = std::move(action), step, next] {
    const auto now = Clock::now();
    if (now < *next) return;
    *next = now + step;
    action();
  };
}

}  // namespace varnik

extern "C" {

void unique(int* x, int n, int* counter) {
  if (n <= 0) return;
  bool noRoom = false;
  try {
    std::vector<int> values, scratch;
    std::vector<unsigned char> seen;
    appendDistinct(x, n, values, scratch, seen);
    if (!values.empty()) *counter += static_cast<int>(values.size()) - 1;
  } catch (const std::bad_alloc&) {
    noRoom = true;
  }
  // Raised here, with the scratch released and the exception handled: an R
  // error leaves by a longjmp, which would skip both.  (A scan in place needs
  // no scratch, but its time grows with the square of the rows: hours at the
  // sizes where memory runs out.)
  if (noRoom)
    Rf_error("unique: not enough memory to count the distinct codes of a column of %d rows", n);
}

void bin(int* x, int* y, int n, int* r, int* codes) {
  const unsigned rows = static_cast<unsigned>(*r);
  for (int i = 0; i < n; ++i) {
    if (x[i] == NA_INTEGER || y[i] == NA_INTEGER) {
      codes[i] = NA_INTEGER;
    } else {
      // x + y*r + 1 in two's-complement int arithmetic (wrapping, never UB)
      codes[i] = static_cast<int>(static_cast<unsigned>(x[i]) + static_cast<unsigned>(y[i]) * rows +
                                  1u);
    }
  }
}

void tabulate(int* codes, int* n, int* max, int* table) {
  const int count = *n, top = *max;
  for (int i = 0; i < count; ++i) {
    const int v = codes[i];
    if (v != NA_INTEGER && v >= 1 && v <= top) ++table[v - 1];
  }
}

void rowcuts(int* table, int r, int c, int total, double* cuts) {
  rowThresholds(table, r, c, total, cuts);
}

void colcuts(int* table, int r, int c, int total, double* cuts) {
  colThresholds(table, r, c, total, cuts);
}

double function(double rho, double* rowcut, double* colcut, int r, int c, int* table) {
  // The terms are added in index order as they are formed: the same sum as
  // storing them first and adding them afterwards, without the scratch array.
  double total = 0.0;
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < r; ++j)
      total = total + static_cast<double>(table[j + i * r]) *
                          std::log(varnik::rectangleProbability(rowcut[j], rowcut[j + 1], colcut[i],
                                                               colcut[i + 1], rho));
  return 0.0 - total;
}

void correlation(int* data, int* col1, int* col2, int ncol, int nrow, int m, double* cor) {
  if (ncol < 1) return;  // an empty matrix: nothing to write
  try {
    varnik::polychoricMatrix(data, col1, col2, ncol, nrow, cor);
  } catch (...) {
    // No error channel here: a failed allocation leaves NaN, never a number.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t t = 0; t < static_cast<size_t>(ncol) * ncol; ++t) cor[t] = nan;
  }
  if (m >= 1) cor[m - 1] = 1.0;
}

}  // extern "C"
