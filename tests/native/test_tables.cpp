// Category counts, cell codes, joint frequency tables and the thresholds
// taken from their margins: unique, bin, tabulate, rowcuts, colcuts.
//
// Expected thresholds are R's qnorm() of the same double proportion, printed
// with 17 significant digits; rowcuts and colcuts call the same quantile
// function, so they must agree to the last bit.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_constants.h"
#include "varnik.h"

namespace {

// Stands in for "not written": no routine here can produce it.
constexpr double kUnwritten = -12345.678;
// Cells are prefilled with this so a skipped write shows up. It differs from NA_INTEGER and from
// the cell codes expected below, which start at 1.
constexpr int kUntouched = -777;

// Case tables spell a missing value as NA; the routines are given R's NA_INTEGER instead. The
// vector is taken by value, so the case itself keeps its NA marks.
std::vector<int> withNA(std::vector<int> v) {
  for (int& x : v)
    if (x == NA) x = NA_INTEGER;
  return v;
}

// ---------------------------------------------------------------- unique

struct UniqueCase {
  const char* what;
  std::vector<int> codes;
  // Value of the counter before the call. The expected value is start plus the number of distinct
  // non-missing codes minus one, or just start when there are none: {0, 1, 2} from 3 gives 3 + 2 =
  // 5.
  int start;
  int expected;
};

TEST(Unique, CountsDistinctNonMissingCodes) {
  const UniqueCase cases[] = {
      {"2,0,2,NA,1 from 1", {2, 0, 2, NA, 1}, 1, 3},
      {"values, not the largest value", {5, 7}, 1, 2},
      {"all missing", {NA, NA, NA}, 1, 1},
      {"one code", {4}, 1, 1},
      {"one code repeated", {3, 3, 3, 3}, 1, 1},
      {"no code (n = 0)", {}, 1, 1},
      {"NA between equal codes", {1, NA, 1, NA, 0}, 1, 2},
      {"any distinct int counts", {-5, 100000, -5, 0}, 1, 3},
      {"counter is added to, not reset", {0, 1, 2}, 3, 5},
      {"descending codes", {6, 5, 4, 3, 2, 1, 0}, 1, 7},
  };
  for (const UniqueCase& tc : cases) {
    std::vector<int> codes = withNA(tc.codes);
    // The order matters beyond this test: jointTable runs unique on x and y separately and then
    // pairs them by position in bin, so a reordering of either one would silently change the
    // table.
    const std::vector<int> before = codes;
    int counter = tc.start;
    unique(codes.data(), static_cast<int>(codes.size()), &counter);
    EXPECT_EQ(counter, tc.expected) << tc.what;
    EXPECT_EQ(codes, before) << tc.what << ": the caller's codes were reordered";
  }
}

// Each call adds distinct minus one, so the counter goes 1, 3, 5. A caller who wants a category
// count has to set the counter to 1 before every call.
TEST(Unique, TwoCallsAddUp) {
  int codes[] = {0, 1, 2};
  int counter = 1;
  unique(codes, 3, &counter);
  unique(codes, 3, &counter);
  EXPECT_EQ(counter, 5);
}

// The null pointer makes any read of the codes fail loudly, for a negative length as well as for
// zero.
TEST(Unique, NonPositiveLengthReadsNothing) {
  int counter = 1;
  unique(nullptr, 0, &counter);
  unique(nullptr, -3, &counter);
  EXPECT_EQ(counter, 1);
}

// ------------------------------------------------------------------- bin

struct BinCase {
  const char* what;
  std::vector<int> x, y;
  int r;
  // For a complete pair the code is x + y * r + 1, so cells are numbered from 1 down the rows of
  // each column: x = 1, y = 2, r = 3 gives 1 + 6 + 1 = 8. A missing value on either side makes the
  // code missing.
  std::vector<int> expected;
};

TEST(Bin, CellCodes) {
  const BinCase cases[] = {
      {"r = 3, x = 1, y = 2 is cell (1, 2), code 8", {1}, {2}, 3, {8}},
      {"missing x", {NA}, {2}, 3, {NA}},
      {"missing y", {1}, {NA}, 3, {NA}},
      {"both missing", {NA}, {NA}, 3, {NA}},
      {"worked example", {0, 1, 1, NA}, {1, 0, 1, 0}, 2, {3, 2, 4, NA}},
      {"first and last cell of 4 x 3", {0, 3}, {0, 2}, 4, {1, 12}},
      {"row code r, column 0: code of cell (0, 1)", {2}, {0}, 2, {3}},
  };
  for (const BinCase& tc : cases) {
    std::vector<int> x = withNA(tc.x), y = withNA(tc.y);
    std::vector<int> codes(x.size(), kUntouched);
    // The row count is passed by address, so a local copy is used and compared with the case
    // afterwards to show that bin leaves it alone.
    int r = tc.r;
    bin(x.data(), y.data(), static_cast<int>(x.size()), &r, codes.data());
    EXPECT_EQ(codes, withNA(tc.expected)) << tc.what;
    EXPECT_EQ(r, tc.r) << tc.what;
  }
}

TEST(Bin, NonPositiveLengthWritesNothing) {
  int x[] = {1}, y[] = {1}, codes[] = {kUntouched};
  int r = 2;
  bin(x, y, 0, &r, codes);
  bin(x, y, -1, &r, codes);
  EXPECT_EQ(codes[0], kUntouched);
}

// -------------------------------------------------------------- tabulate

TEST(Tabulate, CountsOnlyCodesOneToMax) {
  // Code k is counted in table[k - 1]. Only the two 3s fall in 1 to 4, so table[2] becomes 2; 0,
  // -2, the missing code and 5 are dropped, and 5 would otherwise have landed in the guard cell.
  std::vector<int> codes = withNA({3, 0, -2, NA, 5, 3});
  int n = static_cast<int>(codes.size()), max = 4;
  // one guard cell past max: a code above max must not reach it
  std::vector<int> table(5, 0);
  tabulate(codes.data(), &n, &max, table.data());
  EXPECT_EQ(table, (std::vector<int>{0, 0, 2, 0, 0}));
  EXPECT_EQ(n, 6);
  EXPECT_EQ(max, 4);
}

// The table is never cleared by the routine, so a caller must zero it first. A second pass doubles
// the counts, and a length of zero leaves them as they were.
TEST(Tabulate, AddsToWhatTheTableHolds) {
  int codes[] = {1, 2, 2, 4};
  int n = 4, max = 4;
  int table[] = {0, 0, 0, 0};
  tabulate(codes, &n, &max, table);
  const std::vector<int> once(table, table + 4);
  EXPECT_EQ(once, (std::vector<int>{1, 2, 0, 1}));
  tabulate(codes, &n, &max, table);
  EXPECT_EQ(std::vector<int>(table, table + 4), (std::vector<int>{2, 4, 0, 2}));
  int zero = 0;
  tabulate(codes, &zero, &max, table);
  EXPECT_EQ(std::vector<int>(table, table + 4), (std::vector<int>{2, 4, 0, 2}));
}

// The whole sequence: counts, cell codes, largest cell code, table.
std::vector<int> jointTable(std::vector<int> x, std::vector<int> y, int* r, int* c) {
  const int n = static_cast<int>(x.size());
  *r = 1;
  *c = 1;
  // Both counters start at 1, so each ends as the number of distinct codes. This has to come
  // before bin, which uses r as the stride between columns.
  unique(x.data(), n, r);
  unique(y.data(), n, c);
  std::vector<int> codes(x.size(), 0);
  bin(x.data(), y.data(), n, r, codes.data());
  // Stays 0 when every pair is incomplete, and tabulate then counts nothing.
  int top = 0;
  for (int v : codes)
    if (v != NA_INTEGER && v > top) top = v;
  // The cast makes the product a size_t calculation, so it cannot overflow int. Cells are stored
  // column by column, with the guard at index r * c.
  std::vector<int> table(static_cast<size_t>(*r) * *c + 1, 0);  // + one guard cell
  int length = n;
  tabulate(codes.data(), &length, &top, table.data());
  return table;
}

TEST(Tabulate, WorkedExampleTable) {
  int r = 0, c = 0;
  const std::vector<int> table =
      jointTable(withNA({0, 1, 1, NA}), withNA({1, 0, 1, 0}), &r, &c);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(c, 2);
  // cells (0,0), (1,0), (0,1), (1,1), then the guard; 3 complete pairs of 4
  EXPECT_EQ(table, (std::vector<int>{0, 1, 1, 1, 0}));
}

TEST(Tabulate, RowCodeRIsCountedInNextColumn) {
  // Row codes 0 and 2 (no 1) give r = 2; row code 2 with column code 0 has
  // cell code 3, which is cell (0, 1) of the 2 x 2 table.
  int r = 0, c = 0;
  const std::vector<int> table = jointTable({0, 2, 0}, {0, 0, 1}, &r, &c);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(table, (std::vector<int>{1, 0, 2, 0, 0}));
}

TEST(Tabulate, IdenticalColumnsFillTheDiagonal) {
  // With x equal to y and r = 4 the cell code is 5x + 1, so values 0 to 3 go to indexes 0, 5, 10
  // and 15, with counts 2, 3, 2 and 1.
  const std::vector<int> x = {2, 0, 1, 1, 3, 0, 2, 1};
  int r = 0, c = 0;
  const std::vector<int> table = jointTable(x, x, &r, &c);
  ASSERT_EQ(r, 4);
  ASSERT_EQ(c, 4);
  EXPECT_EQ(table, (std::vector<int>{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0}));
}

// ------------------------------------------------------ rowcuts, colcuts

struct CutsCase {
  const char* what;
  // Column by column, r cells per column. In the 2 x 3 case row 0 holds 10 + 30 + 50 = 90 of 210,
  // while the first column holds 10 + 20 = 30.
  std::vector<int> table;
  int r, c;
  std::vector<double> rows, cols;  // expected r + 1 and c + 1 values
};

// NaN never equals itself, so it needs its own branch; all other values, infinities included, must
// match exactly. A size mismatch leaves only this helper, and the calling test goes on.
void expectSameDoubles(const std::vector<double>& got, const std::vector<double>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t t = 0; t < got.size(); ++t) {
    if (std::isnan(want[t]))
      EXPECT_TRUE(std::isnan(got[t])) << what << " element " << t;
    else
      EXPECT_EQ(got[t], want[t]) << what << " element " << t;
  }
}

TEST(Cuts, ThresholdsFromMargins) {
  // Expected for the empty table, where each inner proportion is 0 / 0. An empty first or last row
  // instead gives a proportion of 0 or 1, whose quantile is infinite.
  const double nan = std::nan("");
  const CutsCase cases[] = {
      {"2 x 2, 25 in every cell", {25, 25, 25, 25}, 2, 2, {L, 0.0, H}, {L, 0.0, H}},
      // R qnorm(90/210), qnorm(30/210), qnorm(100/210)
      {"2 x 3, 10 to 60",
       {10, 20, 30, 40, 50, 60},
       2,
       3,
       {L, -0.1800123697927051, H},
       {L, -1.0675705238781417, -0.059717099785322886, H}},
      // R qnorm(1/3), qnorm(2/3): 3 x 1, one column variable category
      {"3 x 1, 10 per row", {10, 10, 10}, 3, 1, {L, -0.43072729929545744, 0.43072729929545733, H}, {L, H}},
      {"first row empty", {0, 5, 0, 5}, 2, 2, {L, -kInf, H}, {L, 0.0, H}},
      {"last row empty", {5, 0, 5, 0}, 2, 2, {L, kInf, H}, {L, 0.0, H}},
      // R qnorm(1/3) twice: an empty middle category gives equal thresholds
      {"middle row empty", {5, 0, 10, 5, 0, 10}, 3, 2, {L, -0.43072729929545744, -0.43072729929545744, H}, {L, 0.0, H}},
      {"empty table", {0, 0, 0, 0, 0, 0}, 3, 2, {L, nan, nan, H}, {L, nan, H}},
  };
  for (const CutsCase& tc : cases) {
    std::vector<int> table = tc.table;
    int total = 0;
    for (int n : table) total += n;
    std::vector<double> rows(static_cast<size_t>(tc.r) + 1, kUnwritten);
    std::vector<double> cols(static_cast<size_t>(tc.c) + 1, kUnwritten);
    rowcuts(table.data(), tc.r, tc.c, total, rows.data());
    colcuts(table.data(), tc.r, tc.c, total, cols.data());
    expectSameDoubles(rows, tc.rows, std::string(tc.what) + ", rowcuts");
    expectSameDoubles(cols, tc.cols, std::string(tc.what) + ", colcuts");
    EXPECT_EQ(table, tc.table) << tc.what << ": the table was written";
  }
}

// A single category has no inner threshold, so just the two outer values are written and the table
// and total play no part. The null table would expose a read.
TEST(Cuts, OneCategoryReadsNoTable) {
  double cuts[] = {kUnwritten, kUnwritten};
  rowcuts(nullptr, 1, 4, 10, cuts);
  EXPECT_EQ(cuts[0], CUT_MINUS_INF);
  EXPECT_EQ(cuts[1], CUT_PLUS_INF);
  cuts[0] = cuts[1] = kUnwritten;
  colcuts(nullptr, 4, 1, 10, cuts);
  EXPECT_EQ(cuts[0], CUT_MINUS_INF);
  EXPECT_EQ(cuts[1], CUT_PLUS_INF);
}

TEST(Cuts, InnerThresholdsNeverDecrease) {
  // 4 x 5 table with uneven counts and an empty column.
  int table[20] = {3, 9, 1, 4, 0, 0, 0, 0, 7, 2, 8, 1, 5, 5, 5, 5, 2, 0, 6, 3};
  int total = 0;
  for (int n : table) total += n;
  double rows[5], cols[6];
  rowcuts(table, 4, 5, total, rows);
  colcuts(table, 4, 5, total, cols);
  // The loops compare inner thresholds only, elements 1 to 3 for the rows and 1 to 4 for the
  // columns. Margins are cumulative, so the proportions can only stay level or rise.
  for (int j = 1; j + 1 < 4; ++j) EXPECT_LE(rows[j], rows[j + 1]);
  for (int j = 1; j + 1 < 5; ++j) EXPECT_LE(cols[j], cols[j + 1]);
  // Column 1 is table[4] to table[7], all zero, so the cumulative count stays at 17 of 66 and both
  // thresholds come from the same proportion.
  EXPECT_EQ(cols[1], cols[2]);  // the empty column 1
}

}  // namespace
