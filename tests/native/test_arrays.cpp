// The exported array utilities: sum, vecplus, copy, copydoub, getColumn and
// max_array.  Every expected value is an exact hand computation in 32-bit
// two's-complement int arithmetic (or a plain copy of doubles).
#include "varnik.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kGuard = 0x5A5A5A5A;  // fills cells that must not be written

// --- sum -------------------------------------------------------------------

struct SumCase {
  std::vector<int> x;
  int n;
  int total;     // on entry
  int expected;  // on exit
  const char* source;
};

TEST(Sum, AddsToTheCallersTotal) {
  const SumCase cases[] = {
      {{1, 2, 3}, 3, 5, 11, "5 + 1 + 2 + 3"},
      {{1, 2, 3}, 0, 5, 5, "n = 0 leaves the total"},
      {{1, 2, 3}, -2, 5, 5, "n < 0 leaves the total"},
      {{1, 2, 3}, 2, 0, 3, "only the first n elements"},
      {{-4, 4, -9}, 3, 0, -9, "negative elements"},
      {{1}, 1, INT_MAX, INT_MIN, "INT_MAX + 1 wraps to INT_MIN"},
      {{INT_MAX, INT_MAX}, 2, 0, -2, "2 * INT_MAX wraps to -2"},
      {{-1}, 1, INT_MIN, INT_MAX, "INT_MIN - 1 wraps to INT_MAX"},
      {{NA_INTEGER, 5}, 2, 0, INT_MIN + 5, "NA_INTEGER is the plain int INT_MIN"},
  };
  for (const SumCase& c : cases) {
    std::vector<int> x = c.x;
    int total = c.total;
    sum(x.data(), c.n, &total);
    EXPECT_EQ(total, c.expected) << c.source;
    EXPECT_EQ(x, c.x) << c.source << ": the elements are only read";
  }
}

// --- vecplus ---------------------------------------------------------------

TEST(Vecplus, AddsOneToEveryElementAsAPlainInt) {
  std::vector<int> x = {0, -1, 41, INT_MAX, NA_INTEGER, NA_INTEGER + 1, kGuard};
  vecplus(x.data(), 6);
  const std::vector<int> expected = {1, 0, 42, INT_MIN, NA_INTEGER + 1, NA_INTEGER + 2, kGuard};
  EXPECT_EQ(x, expected);
  // NA_INTEGER + 1 = -2147483647 no longer reads as missing.
  EXPECT_NE(x[4], NA_INTEGER);
  EXPECT_EQ(x[4], -2147483647);
}

TEST(Vecplus, CountOfZeroOrLessWritesNothing) {
  for (int n : {0, -1, INT_MIN}) {
    int x[2] = {7, 8};
    vecplus(x, n);
    EXPECT_EQ(x[0], 7) << "n = " << n;
    EXPECT_EQ(x[1], 8) << "n = " << n;
  }
}

// --- copy and copydoub -----------------------------------------------------

TEST(Copy, ReturnsTheNumberCopiedAndWritesNoMore) {
  struct Case {
    int n, expectedReturn, copied;
  };
  const Case cases[] = {{3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {-2, 0, 0}, {INT_MIN, 0, 0}};
  for (const Case& c : cases) {
    int from[4] = {10, NA_INTEGER, -3, 99};
    int to[5] = {kGuard, kGuard, kGuard, kGuard, kGuard};
    EXPECT_EQ(copy(to, from, c.n), c.expectedReturn) << "n = " << c.n;
    for (int k = 0; k < 5; ++k)
      EXPECT_EQ(to[k], k < c.copied ? from[k] : kGuard) << "n = " << c.n << ", k = " << k;
    EXPECT_EQ(from[1], NA_INTEGER);  // the source is only read
  }
}

// Elements are copied in ascending order: with the destination one cell
// ahead of the source, the first element runs through the whole range.
TEST(Copy, CopiesInAscendingOrder) {
  int buf[5] = {7, 1, 2, 3, 4};
  EXPECT_EQ(copy(buf + 1, buf, 4), 4);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(buf[k], 7) << "k = " << k;

  double d[4] = {0.5, 1.0, 2.0, 3.0};
  EXPECT_EQ(copydoub(d + 1, d, 3), 3);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d[k], 0.5) << "k = " << k;
}

TEST(Copydoub, CopiesEveryBitAndReturnsTheCount) {
  const double from[5] = {-0.0, NAN, INFINITY, 4.9e-324, 1.0 / 3.0};
  struct Case {
    int n, expectedReturn, copied;
  };
  const Case cases[] = {{5, 5, 5}, {2, 2, 2}, {0, 0, 0}, {-2, 0, 0}};
  const double guard = -12345.678;
  for (const Case& c : cases) {
    double to[6];
    for (double& t : to) t = guard;
    EXPECT_EQ(copydoub(to, const_cast<double*>(from), c.n), c.expectedReturn) << "n = " << c.n;
    for (int k = 0; k < 6; ++k) {
      if (k < c.copied)
        EXPECT_EQ(std::memcmp(&to[k], &from[k], sizeof(double)), 0)
            << "n = " << c.n << ", k = " << k << ": bits differ";
      else
        EXPECT_EQ(to[k], guard) << "n = " << c.n << ", k = " << k;
    }
  }
}

// --- getColumn -------------------------------------------------------------

TEST(GetColumn, CopiesOneColumnOfAColumnMajorMatrix) {
  // 3 x 3 matrix, column after column: cell (i, j) holds 10 * j + i.
  int mat[9] = {0, 1, 2, 10, 11, 12, 20, NA_INTEGER, 22};
  struct Case {
    int col;
    int expected[3];
  };
  const Case cases[] = {{0, {0, 1, 2}}, {1, {10, 11, 12}}, {2, {20, NA_INTEGER, 22}}};
  for (const Case& c : cases) {
    int out[4] = {kGuard, kGuard, kGuard, kGuard};
    getColumn(mat, out, 3, c.col);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.expected[i]) << "col " << c.col << ", i " << i;
    EXPECT_EQ(out[3], kGuard) << "col " << c.col << ": wrote past nrow";
  }
}

TEST(GetColumn, ZeroRowsWritesNothing) {
  int mat[2] = {1, 2};
  int out[1] = {kGuard};
  getColumn(mat, out, 0, 1);
  EXPECT_EQ(out[0], kGuard);
}

// --- max_array -------------------------------------------------------------

struct MaxCase {
  std::vector<int> x;
  int n;
  int start;     // *maxval on entry
  int expected;  // *maxval on exit
  const char* source;
};

TEST(MaxArray, KeepsTheLargerOfTheCallersValueAndTheElements) {
  const MaxCase cases[] = {
      {{3, 7, 5}, 3, 0, 7, "largest element"},
      {{3, 7, 5}, 3, 9, 9, "all below the start: unchanged"},
      {{3, 7, 5}, 3, 7, 7, "a tie is not larger"},
      {{3, 7, 5}, 1, 0, 3, "only the first *n elements"},
      {{3, 7, 5}, 0, -1, -1, "n = 0: unchanged"},
      {{3, 7, 5}, -3, -1, -1, "n < 0: unchanged"},
      {{NA_INTEGER, NA_INTEGER}, 2, -5, -5, "all NA: unchanged"},
      {{NA_INTEGER, 2, NA_INTEGER}, 3, 0, 2, "NA skipped"},
      {{-8, -3, -6}, 3, INT_MIN + 1, -3, "negative elements"},
      {{INT_MAX, 1}, 2, 0, INT_MAX, "INT_MAX"},
      // NA_INTEGER is INT_MIN, the smallest int: as a start every element beats it.
      {{-7, NA_INTEGER}, 2, NA_INTEGER, -7, "start at NA_INTEGER"},
  };
  for (const MaxCase& c : cases) {
    std::vector<int> x = c.x;
    int n = c.n, maxval = c.start;
    max_array(x.data(), &n, &maxval);
    EXPECT_EQ(maxval, c.expected) << c.source;
    EXPECT_EQ(n, c.n) << c.source << ": *n is only read";
    EXPECT_EQ(x, c.x) << c.source << ": the elements are only read";
  }
}

}  // namespace
