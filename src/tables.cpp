// tables.cpp: the joint frequency tables of pairs of columns.
//
//   bin, tabulate  the cell codes of a pair's observations and their counts
//   PairTables     the table of every pair of columns of a code matrix,
//                  counted from bit planes, from one byte per code or from
//                  int ranks, whichever the columns allow
#include "internal.h"

#include <algorithm>
#include <cmath>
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
__attribute__((target("popcnt"))) void countPlanes(const std::uint64_t* const* rowPlanes,
                                                   const std::uint64_t* const* colPlanes,
                                                   size_t words, int r, int c, int* cells) {
  for (size_t start = 0; start < words; start += kBlockWords) {
    const size_t end = std::min(words, start + kBlockWords);
    for (int y = 0; y < c; ++y) {
      const std::uint64_t* b = colPlanes[y];
      for (int x = 0; x < r; ++x) {
        const std::uint64_t* a = rowPlanes[x];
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

// Rows begin..end - 1 (begin a multiple of 64) of a column's planes, each
// of `words` words, from their codes (0..k-1, or NA_INTEGER in no plane): a
// word of every plane at a time, each written whole, so that nothing need
// be cleared before; the planes from `kept` on are not stored.
void writePlaneWords(std::uint64_t* column, size_t words, int k, int kept, int begin, int end,
                     const int* codes) {
  std::uint64_t word[kPlaneCategories];
  for (int start = begin; start < end; start += 64) {
    std::fill(word, word + k, std::uint64_t{0});
    const int stop = std::min(end, start + 64);
    for (int t = start; t < stop; ++t) {
      const int v = codes[t - begin];
      if (v != NA_INTEGER) word[v] |= std::uint64_t{1} << (t - start);
    }
    const size_t w = static_cast<size_t>(start) / 64;
    for (int c = 0; c < kept; ++c) column[static_cast<size_t>(c) * words + w] = word[c];
  }
}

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
    build(1);
    shared = everyPairShared();
  }
  Impl(const ColumnView& view, int* col1, int* col2, int threads)
      : nrow(view.nrow), ncol(view.ncol), col1(col1), col2(col2), levels(view) {
    build(threads);
    shared = everyPairShared();
  }

  // The layout of tables whose columns are written in (setRows).
  Impl(const ColumnView& layout, const ObservedRows* rows)
      : nrow(layout.nrow), ncol(layout.ncol), col1(nullptr), col2(nullptr), levels(layout) {
    const size_t n = static_cast<size_t>(nrow);
    bool all = VARNIK_PLANES && hasPopcount() && nrow > 0;
    for (int j = 0; j < ncol; ++j) all = all && levels.count(j) <= kPlaneCategories;
    if (all) {
      words = (n + 63) / 64;
      if (rows && rows->words == words && rows->bits.size() == words * ncol)
        observed = rows->bits.data();
      planeStart.resize(static_cast<size_t>(ncol));
      size_t total = 0;
      for (int j = 0; j < ncol; ++j) {
        planeStart[j] = total;
        total += static_cast<size_t>(levels.count(j) - (observed ? 1 : 0)) * words;
      }
      planes.reset(new std::uint64_t[std::max<size_t>(total, 1)]());
    } else {
      for (int j = 0; j < ncol; ++j)
        if (levels.count(j) > kWrittenCategories)
          throw Error("an item has too many categories for the tables of its replicates");
      bytes.reset(new std::uint8_t[n * static_cast<size_t>(ncol)]);
    }
    shared = true;
  }

  void setRows(int j, int begin, int end, const int* codes) {
    const size_t n = static_cast<size_t>(nrow);
    if (bytes) {
      std::uint8_t* out = bytes.get() + static_cast<size_t>(j) * n + begin;
      const std::uint8_t missing = static_cast<std::uint8_t>(levels.count(j));
      for (int t = 0; t < end - begin; ++t)
        out[t] = codes[t] == NA_INTEGER ? missing : static_cast<std::uint8_t>(codes[t]);
    }
    if (!hasPlanes(j)) return;
    // A word of every plane at a time, each written whole: nothing to clear
    // from the replicate before.
    // Without a plane of the last category (observed), its bits go to a
    // word that is never stored.
    const int k = levels.count(j);
    writePlaneWords(planes.get() + planeStart[j], words, k, observed ? k - 1 : k, begin, end,
                    codes);
  }

  bool everyPairShared() const {
    if (bytes) return true;
    for (int j = 0; j < ncol; ++j)
      if (!hasPlanes(j)) return false;
    return true;
  }

  // The threads that build the planes or bytes: one per million codes or
  // so, a millisecond or more of work each against the few microseconds a
  // part costs to hand to a parked thread.
  int buildThreads(int threads) const {
    const double codes = static_cast<double>(nrow) * ncol;
    return threadsForWork(codes, 1048576.0, threads);
  }

  void build(int threads) {
    const size_t n = static_cast<size_t>(nrow);
    bool allPlanes = buildPlanes(threads);
    if (allPlanes) return;
    bool fits = true;
    for (int j = 0; j < ncol; ++j) fits = fits && levels.count(j) <= kByteCategories;
    if (!fits) return;
    bytes.reset(new (std::nothrow) std::uint8_t[n * static_cast<size_t>(ncol)]);
    if (!bytes) return;
    parallelFor(buildThreads(threads), ncol, 1, [&](long long begin, long long end, int) {
      for (long long j = begin; j < end; ++j)
        levels.ranks(static_cast<int>(j), bytes.get() + j * n,
                     static_cast<std::uint8_t>(levels.count(static_cast<int>(j))));
    });
  }

  // The planes of every column with at most kPlaneCategories categories,
  // when the processor can count them; true when every column has them.
  bool buildPlanes(int threads) {
    if (!VARNIK_PLANES || !hasPopcount() || nrow <= 0) return false;
    const size_t n = static_cast<size_t>(nrow);
    words = (n + 63) / 64;
    planeStart.assign(static_cast<size_t>(ncol), kNoPlanes);
    size_t total = 0;
    bool all = true;
    std::vector<int> withPlanes;
    for (int j = 0; j < ncol; ++j) {
      if (levels.count(j) <= kPlaneCategories) {
        planeStart[j] = total;
        total += static_cast<size_t>(levels.count(j)) * words;
        withPlanes.push_back(j);
      } else {
        all = false;
      }
    }
    planes.reset(new (std::nothrow) std::uint64_t[total]());
    if (!planes) {
      planeStart.assign(static_cast<size_t>(ncol), kNoPlanes);
      return false;
    }
    // A column's ranks a block of rows at a time, into scratch of each
    // thread's own, so that no thread needs a column of ints.
    constexpr int kBlock = 4096;
    const int workers = buildThreads(threads);
    std::vector<std::vector<int>> blocks(static_cast<size_t>(workers),
                                         std::vector<int>(static_cast<size_t>(kBlock)));
    parallelFor(workers, static_cast<long long>(withPlanes.size()), 1,
                [&](long long begin, long long end, int worker) {
                  int* ranks = blocks[static_cast<size_t>(worker)].data();
                  for (long long m = begin; m < end; ++m) {
                    const int j = withPlanes[static_cast<size_t>(m)];
                    std::uint64_t* column = planes.get() + planeStart[j];
                    for (int start = 0; start < nrow; start += kBlock) {
                      const int stop = std::min(nrow, start + kBlock);
                      levels.ranks(j, start, stop, ranks, NA_INTEGER);
                      const int k = levels.count(j);
                      writePlaneWords(column, words, k, k, start, stop, ranks);
                    }
                  }
                });
    return all;
  }

  bool hasPlanes(int j) const { return !planeStart.empty() && planeStart[j] != kNoPlanes; }

  // The planes of column j's categories, the last one the column's
  // observed rows when the tables keep no plane for it.
  void planesOf(int j, int k, const std::uint64_t** out) const {
    const std::uint64_t* column = planes.get() + planeStart[j];
    const int kept = observed ? k - 1 : k;
    for (int x = 0; x < kept; ++x) out[x] = column + static_cast<size_t>(x) * words;
    if (observed) out[k - 1] = observed + static_cast<size_t>(j) * words;
  }

  void countFromPlanes(int b, int i, int r, int c, std::vector<int>& table) const {
#if VARNIK_PLANES
    table.assign(static_cast<size_t>(r) * c, 0);
    const std::uint64_t* rowPlanes[kPlaneCategories];
    const std::uint64_t* colPlanes[kPlaneCategories];
    planesOf(b, r, rowPlanes);
    planesOf(i, c, colPlanes);
    int* cells = table.data();
    countPlanes(rowPlanes, colPlanes, words, r, c, cells);
    if (!observed) return;
    // The counts of the last row and column were taken over all the rows
    // that the other item observes: the other cells of that row or column
    // come off, and the corner, counted over the rows both observe, loses
    // every other cell.  Whole numbers: the table of the codes exactly.
    const auto at = [&](int x, int y) -> int& { return cells[x + static_cast<size_t>(y) * r]; };
    for (int x = 0; x + 1 < r; ++x)
      for (int y = 0; y + 1 < c; ++y) at(x, c - 1) -= at(x, y);
    for (int y = 0; y + 1 < c; ++y)
      for (int x = 0; x + 1 < r; ++x) at(r - 1, y) -= at(x, y);
    for (int x = 0; x + 1 < r; ++x) at(r - 1, c - 1) -= at(x, c - 1);
    for (int y = 0; y + 1 < c; ++y) at(r - 1, c - 1) -= at(r - 1, y);
    for (int x = 0; x + 1 < r; ++x)
      for (int y = 0; y + 1 < c; ++y) at(r - 1, c - 1) -= at(x, y);
#else
    (void)b, (void)i, (void)r, (void)c, (void)table;
#endif
  }

  void countBytes(int b, int i, int r, int c, std::vector<int>& table,
                  std::vector<int>& lanes) const {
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
  bool shared = false;  // every pair counted from planes or bytes
  // Written-in tables: the observed rows of every column, words each,
  // standing for the plane of its last category, which is not kept.
  const std::uint64_t* observed = nullptr;
};

PairTables::PairTables(const int* data, int nrow, int ncol, int* col1, int* col2)
    : impl_(new Impl(data, nrow, ncol, col1, col2)) {}

PairTables::PairTables(const ColumnView& view, int* col1, int* col2, int threads)
    : impl_(new Impl(view, col1, col2, threads)) {}

namespace {

// The view of columns that are written in: no codes to read, every
// category counted as present.
ColumnView layoutView(int nrow, const std::vector<int>& categories) {
  ColumnView view;
  view.nrow = nrow;
  view.ncol = static_cast<int>(categories.size());
  view.column.assign(categories.size(), nullptr);
  view.offset.assign(categories.size(), 0);
  view.count = categories;
  return view;
}

}  // namespace

PairTables::PairTables(int nrow, const std::vector<int>& categories, const ObservedRows* observed)
    : impl_(new Impl(layoutView(nrow, categories), observed)) {}

ObservedRows observedRows(const int* data, int nrow, int ncol) {
  return observedRows(denseView(data, nrow, ncol));
}

ObservedRows observedRows(const ColumnView& view, int threads) {
  ObservedRows rows;
  const size_t n = static_cast<size_t>(view.nrow);
  const int ncol = view.ncol;
  rows.words = (n + 63) / 64;
  rows.bits.assign(rows.words * static_cast<size_t>(ncol), 0);
  // A column a thread, each word made whole in a register.
  parallelFor(threads, ncol, 1, [&](long long begin, long long end, int) {
    for (long long j = begin; j < end; ++j) {
      const int* column = view.column[static_cast<size_t>(j)];
      std::uint64_t* bits = rows.bits.data() + static_cast<size_t>(j) * rows.words;
      for (size_t w = 0; w < rows.words; ++w) {
        const size_t first = w * 64, last = std::min(n, first + 64);
        std::uint64_t word = 0;
        for (size_t t = first; t < last; ++t)
          word |= std::uint64_t{column[t] != NA_INTEGER} << (t - first);
        bits[w] = word;
      }
    }
  });
  return rows;
}

void PairTables::setRows(int j, int begin, int end, const int* codes) {
  impl_->setRows(j, begin, end, codes);
}

PairTables::~PairTables() = default;

int PairTables::categories(int j) const { return impl_->levels.count(j); }

void PairTables::count(int b, int i, std::vector<int>& table) {
  if (shareable()) {
    count(b, i, table, impl_->lanes);
    return;
  }
  const int r = categories(b), c = categories(i);
  if (impl_->hasPlanes(b) && impl_->hasPlanes(i))
    impl_->countFromPlanes(b, i, r, c, table);
  else
    impl_->countInts(b, i, r, c, table);
}

bool PairTables::shareable() const { return impl_->shared; }

void PairTables::count(int b, int i, std::vector<int>& table, std::vector<int>& scratch) const {
  const int r = categories(b), c = categories(i);
  if (impl_->hasPlanes(b) && impl_->hasPlanes(i))
    impl_->countFromPlanes(b, i, r, c, table);
  else
    impl_->countBytes(b, i, r, c, table, scratch);
}

double PairTables::countCost(int r, int c) const {
  const double n = impl_->nrow;
  // Measured on this library's counts: a word operation per cell and 64
  // rows from planes, an increment per row from bytes or ints.
  if (!impl_->planeStart.empty() && impl_->words > 0 && r <= kPlaneCategories &&
      c <= kPlaneCategories)
    return 0.4 * r * c * (n / 64.0);
  return impl_->bytes ? 1.0 * n : 3.0 * n;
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
