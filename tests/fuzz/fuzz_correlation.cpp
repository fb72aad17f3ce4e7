// libFuzzer target: the polychoric correlation matrix and the table
// routines on arbitrary code matrices, under AddressSanitizer and
// UndefinedBehaviorSanitizer.
//
// An input is read as
//   byte 0   nrow - 1 (mod 48)        byte 1   ncol - 1 (mod 8)
//   byte 2   the usual category count k - 2 (low 3 bits)
//   then one byte per cell, column after column (cells past the input's
//   end are 0): below 200 a well-formed code (byte mod k), otherwise one of
//   the codes that break the 0..k-1 precondition or NA_INTEGER (table below).
// Every routine gets exactly the buffers its contract asks for, each its own
// heap block, so any read or write past them is reported.  The results are
// checked for what holds whatever the codes: a symmetric matrix with a unit
// diagonal and every estimate in [-1, 1]; counts that add up to at most the
// number of codes.  A broken property traps, and libFuzzer keeps the input.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gsl/gsl_rng.h>

#include "embedded_r.h"
#include "varnik.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// The odd codes, chosen by cell bytes 200 and above.
int oddCode(uint8_t b, int k) {
  switch (b % 12) {
    case 0:
    case 1:
    case 2: return NA_INTEGER;
    case 3: return INT_MAX;
    case 4: return INT_MIN + 1;  // the smallest int that is not NA
    case 5: return -1;
    case 6: return k;  // one past the last category
    case 7: return k + 1;
    case 8: return 1000000000;
    case 9: return -1000000000;
    case 10: return 2 * k + 3;  // a column that skips codes
    default: return INT_MAX - 1;
  }
}

// A heap block of exactly n values, so ASan sees its two ends.
template <class T>
struct Block {
  explicit Block(size_t n, T fill = T()) : size(n), data(static_cast<T*>(std::malloc((n ? n : 1) * sizeof(T)))) {
    for (size_t i = 0; i < n; ++i) data[i] = fill;
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  size_t size;
  T* data;
};

// unique, bin and tabulate over one pair, as the table of a pair is built;
// the table has exactly as many cells as the largest cell code.
void tablesOfPair(const int* x, const int* y, int n) {
  Block<int> rowCodes(n), colCodes(n);
  std::memcpy(rowCodes.data, x, sizeof(int) * n);
  std::memcpy(colCodes.data, y, sizeof(int) * n);
  int r = 1, c = 1;
  unique(rowCodes.data, n, &r);
  unique(colCodes.data, n, &c);
  REQUIRE(r >= 1 && r <= (n > 0 ? n : 1) && c >= 1 && c <= (n > 0 ? n : 1));
  REQUIRE(std::memcmp(rowCodes.data, x, sizeof(int) * n) == 0);  // unique leaves them in order

  Block<int> cells(n);
  bin(rowCodes.data, colCodes.data, n, &r, cells.data);
  int top = 0;
  for (int i = 0; i < n; ++i)
    if (cells.data[i] != NA_INTEGER && cells.data[i] > top) top = cells.data[i];
  // A table only as large as the codes that can land in it: r * c cells at most.
  const int cellsInTable = (top < r * c) ? top : r * c;
  Block<int> table(static_cast<size_t>(cellsInTable), 0);
  int n2 = n, max = cellsInTable;
  tabulate(cells.data, &n2, &max, table.data);
  long long counted = 0;
  for (int t = 0; t < cellsInTable; ++t) {
    REQUIRE(table.data[t] >= 0);
    counted += table.data[t];
  }
  REQUIRE(counted <= n);

  // Thresholds and the likelihood of the full r x c table of the counted cells.
  Block<int> full(static_cast<size_t>(r) * c, 0);
  std::memcpy(full.data, table.data, sizeof(int) * cellsInTable);
  int total = 0;
  sum(full.data, r * c, &total);
  Block<double> rowcut(static_cast<size_t>(r) + 1), colcut(static_cast<size_t>(c) + 1);
  rowcuts(full.data, r, c, total, rowcut.data);
  colcuts(full.data, r, c, total, colcut.data);
  REQUIRE(rowcut.data[0] == CUT_MINUS_INF && rowcut.data[r] == CUT_PLUS_INF);
  REQUIRE(colcut.data[0] == CUT_MINUS_INF && colcut.data[c] == CUT_PLUS_INF);
  const double value = function(0.25, rowcut.data, colcut.data, r, c, full.data);
  (void)value;
}

// probabilities and the two simulated columns from one observed column.
void simulationOfColumn(const int* data, int nrow, int ncol, int j, gsl_rng* rng) {
  const int n = nrow;
  Block<int> column(n);
  getColumn(const_cast<int*>(data), column.data, nrow, j);
  int k = 1;
  unique(column.data, n, &k);
  vecplus(column.data, n);
  Block<double> prob(static_cast<size_t>(k), -1.0);
  probabilities(column.data, n, k, prob.data);
  double share = 0.0;
  for (int c = 0; c < k; ++c) {
    REQUIRE(prob.data[c] >= 0.0 && prob.data[c] <= 1.0);
    share += prob.data[c];
  }
  REQUIRE(share <= 1.0 + 1e-12);

  const size_t cells = static_cast<size_t>(nrow) * ncol;
  Block<int> sim(cells, -5);
  simulatedMulti(ncol, nrow, j, k, prob.data, rng, const_cast<int*>(data), sim.data);
  for (int i = 0; i < nrow; ++i) {
    const int v = sim.data[static_cast<size_t>(j) * nrow + i];
    const int d = data[static_cast<size_t>(j) * nrow + i];
    REQUIRE(d == NA_INTEGER ? v == NA_INTEGER : (v >= 0 && v < k));
  }
  if (k >= 2) {
    Block<double> binary(2);
    binary.data[0] = prob.data[0];
    binary.data[1] = prob.data[1];
    simulatedBin(ncol, nrow, j, rng, binary.data, const_cast<int*>(data), sim.data);
    for (int i = 0; i < nrow; ++i) {
      const int v = sim.data[static_cast<size_t>(j) * nrow + i];
      const int d = data[static_cast<size_t>(j) * nrow + i];
      REQUIRE(d == NA_INTEGER ? v == NA_INTEGER : (v == 0 || v == 1));
    }
  }
}

gsl_rng* generator = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  // NA_INTEGER is INT_MIN only once R is initialised.
  varnik_test::startR();
  generator = gsl_rng_alloc(gsl_rng_mt19937);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const int nrow = 1 + bytes[0] % 48;
  const int ncol = 1 + bytes[1] % 8;
  const int k = 2 + (bytes[2] & 7);
  const size_t cells = static_cast<size_t>(nrow) * ncol;
  Block<int> data(cells, 0);
  for (size_t t = 0; t < cells && 3 + t < size; ++t) {
    const uint8_t b = bytes[3 + t];
    data.data[t] = (b < 200) ? b % k : oddCode(b, k);
  }
  Block<int> before(cells);
  copy(before.data, data.data, static_cast<int>(cells));

  // The correlation matrix, with m = ncol * ncol as the driver passes it.
  Block<int> col1(nrow), col2(nrow);
  Block<double> cor(static_cast<size_t>(ncol) * ncol, -7.0);
  correlation(data.data, col1.data, col2.data, ncol, nrow, ncol * ncol, cor.data);
  REQUIRE(std::memcmp(before.data, data.data, sizeof(int) * cells) == 0);
  for (int i = 0; i < ncol; ++i) {
    REQUIRE(cor.data[i + static_cast<size_t>(i) * ncol] == 1.0);
    for (int j = 0; j < ncol; ++j) {
      const double a = cor.data[i + static_cast<size_t>(j) * ncol];
      const double b = cor.data[j + static_cast<size_t>(i) * ncol];
      REQUIRE(a >= -1.0 && a <= 1.0);  // fails on NaN too
      REQUIRE(a == b);
    }
  }
  Block<double> evals(static_cast<size_t>(ncol));
  eigenvalues(cor.data, ncol, evals.data);
  for (int i = 0; i + 1 < ncol; ++i) REQUIRE(!(evals.data[i] > evals.data[i + 1]));

  // The table routines on every pair, and the simulation of every column.
  for (int b = 0; b < ncol; ++b)
    for (int i = b + 1; i < ncol; ++i)
      tablesOfPair(data.data + static_cast<size_t>(b) * nrow, data.data + static_cast<size_t>(i) * nrow,
                   nrow);
  gsl_rng_set(generator, bytes[2]);
  for (int j = 0; j < ncol; ++j) simulationOfColumn(data.data, nrow, ncol, j, generator);

  int n = static_cast<int>(cells), top = INT_MIN + 1;
  max_array(data.data, &n, &top);
  return 0;
}
