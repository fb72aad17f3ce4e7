// tables.cpp: the joint frequency tables of pairs of columns.
//
//   bin, tabulate  the cell codes of a pair's observations and their counts
//   PairTables     the table of every pair of columns of a code matrix,
//                  counted from bit planes, from one byte per code or from
//                  int ranks, whichever the columns allow
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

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

}  // namespace varnik

extern "C" {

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

}  // extern "C"
