// columns.cpp: the items' columns where R holds them.
//
// A matrix of codes 0..k-1 made for the native code would be a copy of the
// data (x - 1 for answers coded 1..5, a whole new matrix for a data frame),
// and the native code would pass over every column again to find its
// distinct codes.  Instead one pass per column finds what both sides need
// (the smallest and largest value, the missing count and the count of each
// value), and the routines that take prepared items read the columns where
// they are, through a ColumnView: a pointer and an offset per column, and
// the number of categories the pass found (read from R's list by
// readColumnView, arguments.cpp).  Columns are read through
// INTEGER_RO: a writable pointer into a vector whose attributes R changed
// without copying it (the wrapper that unname() and dimnames<- leave on a
// large vector) would make R copy it first.
#include "boundary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using varnik::Boundary;
using varnik::Error;

namespace {

// Values in [kWindowLo, kWindowLo + kWindow) are counted in the pass that
// finds the range: answers on a scale always are.  A column with a value
// outside is counted again once its range is known, if that range is at
// most kMaxSpan values wide; a wider one is left to R.
constexpr int kWindowLo = -512;
constexpr int kWindow = 1024;
constexpr long long kMaxSpan = 65536;
// Consecutive equal answers would make each count wait for the one before:
// four sets of counts, one per row modulo 4, let them run side by side.
constexpr int kLanes = 4;

struct Scan {
  int lo = NA_INTEGER, hi = NA_INTEGER;  // NA_INTEGER: no value observed
  int missing = 0;
  std::vector<int> counts;  // of lo..hi; empty when the span is too wide
  bool counted = false;
};

// The range lo..hi recorded, and its counts made ready (zero) when it is
// at most kMaxSpan values wide; false when it is wider.
bool openCounts(Scan& s, int lo, int hi) {
  s.lo = lo;
  s.hi = hi;
  const long long span = static_cast<long long>(hi) - lo + 1;
  if (span > kMaxSpan) return false;
  s.counts.assign(static_cast<size_t>(span), 0);
  s.counted = true;
  return true;
}

// Each value of the column counted in the range openCounts() made ready.
void countInRange(const int* v, int n, Scan& s) {
  int* counts = s.counts.data();
  for (int t = 0; t < n; ++t)
    if (v[t] != NA_INTEGER) ++counts[static_cast<long long>(v[t]) - s.lo];
}

// A short column in two passes, its range first: the window's clearing
// and summing would cost more than the column.
Scan scanShort(const int* v, int n) {
  Scan s;
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  int missing = 0;
  for (int t = 0; t < n; ++t) {
    const int value = v[t];
    if (value == NA_INTEGER) {
      ++missing;
      continue;
    }
    if (value < lo) lo = value;
    if (value > hi) hi = value;
  }
  s.missing = missing;
  if (missing == n) return s;  // every value missing
  if (openCounts(s, lo, hi)) countInRange(v, n, s);
  return s;
}

constexpr int kShortColumn = 4096;

// A thread of the scan for every this many cells.  A cell costs about a
// nanosecond; a job on parked threads of the team costs about 9 us a thread
// (124 us on 14, measured on a 15-processor virtual machine), so 64 Ki
// cells a thread keep the hand-out under a sixth of the scan.  At 20000 x 40
// the scan went from 0.8 ms on one thread to 0.2 ms.
constexpr double kScanCellsPerThread = 65536.0;

Scan scanColumn(const int* v, int n, std::vector<int>& window) {
  if (n < kShortColumn) return scanShort(v, n);
  Scan s;
  window.assign(static_cast<size_t>(kWindow) * kLanes, 0);
  int* lane = window.data();
  int missing = 0;
  int outLo = std::numeric_limits<int>::max(), outHi = std::numeric_limits<int>::min();
  bool outside = false;
  int t = 0;
  // NA_INTEGER, the smallest int, falls outside the window too: the one
  // test in the loop sends it and the values beyond the window aside.
  auto aside = [&](int value) {
    if (value == NA_INTEGER) {
      ++missing;
      return;
    }
    outside = true;
    if (value < outLo) outLo = value;
    if (value > outHi) outHi = value;
  };
  auto one = [&](int value, int* counts) {
    const unsigned index = static_cast<unsigned>(value) - static_cast<unsigned>(kWindowLo);
    if (index < static_cast<unsigned>(kWindow))
      ++counts[index];
    else
      aside(value);
  };
  for (; t + kLanes <= n; t += kLanes)
    for (int l = 0; l < kLanes; ++l) one(v[t + l], lane + l * kWindow);
  for (; t < n; ++t) one(v[t], lane);
  s.missing = missing;

  std::vector<int> inWindow(kWindow, 0);
  int first = -1, last = -1;
  for (int m = 0; m < kWindow; ++m) {
    int sum = 0;
    for (int l = 0; l < kLanes; ++l) sum += lane[l * kWindow + m];
    inWindow[m] = sum;
    if (sum > 0) {
      if (first < 0) first = m;
      last = m;
    }
  }
  if (first < 0 && !outside) return s;  // every value missing
  int lo = first >= 0 ? kWindowLo + first : outLo;
  int hi = first >= 0 ? kWindowLo + last : outHi;
  if (outside) {
    if (outLo < lo) lo = outLo;
    if (outHi > hi) hi = outHi;
  }
  if (!openCounts(s, lo, hi)) return s;
  if (!outside) {
    std::memcpy(s.counts.data(), inWindow.data() + first, sizeof(int) * s.counts.size());
    return s;
  }
  countInRange(v, n, s);  // a second pass, over the range now known
  return s;
}

SEXP scanColumns(Boundary& b, SEXP x, SEXP rows, SEXP threadCount) {
  const int n = varnik::readCount(b, rows, "nrow");
  const int threads = std::max(1, varnik::readCount(b, threadCount, "threads"));
  const bool matrix = TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
  int p = 0;
  if (matrix) {
    const auto shape = varnik::matrixShape(b, x, TYPEOF(x), "x",
                                           "a matrix of nrow rows or a list of columns");
    if (shape.nrow != n) throw Error("x must be a matrix of nrow rows or a list of columns");
    p = shape.ncol;
  } else if (TYPEOF(x) == VECSXP) {
    p = static_cast<int>(varnik::readLength(b, x));
  } else {
    throw Error("x must be an integer or logical matrix or a list of columns");
  }
  SEXP lo = b.protect(b.call([&] { return Rf_allocVector(INTSXP, p); }));
  SEXP hi = b.protect(b.call([&] { return Rf_allocVector(INTSXP, p); }));
  SEXP missing = b.protect(b.call([&] { return Rf_allocVector(INTSXP, p); }));
  SEXP counts = b.protect(b.call([&] { return Rf_allocVector(VECSXP, p); }));
  SEXP full = b.protect(b.call([&] { return Rf_allocVector(LGLSXP, p); }));
  // The columns' memory found here, on R's thread; the scans then run on
  // threads of their own at large sizes, a column each at a time.
  std::vector<const int*> source(static_cast<size_t>(p), nullptr);
  const int* base = matrix ? b.read([&]() -> const int* { return INTEGER_RO(x); }) : nullptr;
  for (int j = 0; j < p; ++j) {
    if (matrix) {
      source[j] = base + static_cast<size_t>(j) * static_cast<size_t>(n);
      continue;
    }
    SEXP column = b.call([&] { return VECTOR_ELT(x, j); });
    // Other columns (doubles, text) are R's to read: NA marks them.
    if ((TYPEOF(column) != INTSXP && TYPEOF(column) != LGLSXP) ||
        varnik::readLength(b, column) != n)
      continue;
    source[j] = b.read([&]() -> const int* { return INTEGER_RO(column); });
  }
  const double cells = static_cast<double>(n) * p;
  const int workers = varnik::threadsForWork(cells, kScanCellsPerThread, threads);
  std::vector<Scan> scans(static_cast<size_t>(p));
  std::vector<std::vector<int>> windows(static_cast<size_t>(workers));
  varnik::parallelFor(workers, p, 1, [&](long long begin, long long end, int worker) {
    for (long long j = begin; j < end; ++j)
      if (source[j]) scans[j] = scanColumn(source[j], n, windows[static_cast<size_t>(worker)]);
  });
  for (int j = 0; j < p; ++j) {
    const Scan& s = scans[j];
    LOGICAL(full)[j] = FALSE;
    if (!source[j]) {
      INTEGER(lo)[j] = INTEGER(hi)[j] = INTEGER(missing)[j] = NA_INTEGER;
      continue;
    }
    INTEGER(lo)[j] = s.lo;
    INTEGER(hi)[j] = s.hi;
    INTEGER(missing)[j] = s.missing;
    if (s.counted) {
      const R_xlen_t size = static_cast<R_xlen_t>(s.counts.size());
      b.run([&] { SET_VECTOR_ELT(counts, j, Rf_allocVector(INTSXP, size)); });
      std::memcpy(INTEGER(VECTOR_ELT(counts, j)), s.counts.data(), sizeof(int) * s.counts.size());
      LOGICAL(full)[j] = std::find(s.counts.begin(), s.counts.end(), 0) == s.counts.end();
    }
  }
  return varnik::namedList(
      b, {{"lo", lo}, {"hi", hi}, {"missing", missing}, {"counts", counts}, {"full", full}});
}

// The first row (1-based) of the items' codes in which no code is missing,
// 0 when there is none: blocks of rows, each column marking its missing
// cells in the block, until a block holds a row that none marked.
SEXP completeRow(Boundary& b, SEXP codes) {
  const varnik::ColumnView view = varnik::readColumnView(b, codes);
  constexpr int kRows = 256;
  unsigned char marked[kRows];
  for (int start = 0; start < view.nrow; start += kRows) {
    const int rows = std::min(kRows, view.nrow - start);
    std::fill(marked, marked + rows, 0);
    for (int j = 0; j < view.ncol; ++j) {
      const int* v = view.column[j] + start;
      for (int t = 0; t < rows; ++t) marked[t] |= v[t] == NA_INTEGER;
    }
    for (int t = 0; t < rows; ++t)
      if (!marked[t]) return b.call([&] { return Rf_ScalarInteger(start + t + 1); });
  }
  return b.call([&] { return Rf_ScalarInteger(0); });
}

}  // namespace

namespace varnik {

ColumnView denseView(const int* data, int nrow, int ncol) {
  ColumnView view;
  view.nrow = nrow;
  view.ncol = ncol;
  view.column.resize(static_cast<size_t>(ncol));
  for (int j = 0; j < ncol; ++j) view.column[j] = data + static_cast<size_t>(j) * nrow;
  view.offset.assign(static_cast<size_t>(ncol), 0);
  view.count.assign(static_cast<size_t>(ncol), -1);
  return view;
}

}  // namespace varnik

extern "C" {

SEXP varnik_scan_columns(SEXP x, SEXP nrow, SEXP threads) {
  return varnik::entryPoint("varnik_scan_columns",
                            [&](Boundary& b) { return scanColumns(b, x, nrow, threads); });
}

SEXP varnik_complete_row(SEXP codes) {
  return varnik::entryPoint("varnik_complete_row",
                            [&](Boundary& b) { return completeRow(b, codes); });
}

}  // extern "C"
