// The joint frequency tables of the polychoric matrix against a plain count.
//
// PairTables counts a pair's table in one of three ways, chosen per pair by
// the categories of its two columns: population counts of per-category bit
// planes (both columns with at most 7 categories, on a processor with the
// population count instruction), increments over byte codes with several
// sub-tables (every column with at most 255 categories), or increments over
// int ranks.  Whichever it takes, every table must be the plain one: each
// column's codes replaced by their rank among its distinct non-missing
// codes, and the complete rows of the pair counted cell by cell.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

struct Matrix {
  int nrow, ncol;
  std::vector<int> codes;
};

// The plain table of columns b and i.
std::vector<int> plainTable(const Matrix& d, int b, int i, int* r, int* c) {
  auto ranksOf = [&](int j) {
    std::map<int, int> rank;
    for (int t = 0; t < d.nrow; ++t) {
      const int v = d.codes[t + static_cast<size_t>(j) * d.nrow];
      if (v != NA_INTEGER) rank[v] = 0;
    }
    int next = 0;
    for (auto& entry : rank) entry.second = next++;
    return rank;
  };
  const std::map<int, int> rowRank = ranksOf(b), colRank = ranksOf(i);
  *r = static_cast<int>(rowRank.size());
  *c = static_cast<int>(colRank.size());
  std::vector<int> table(static_cast<size_t>(*r) * *c, 0);
  for (int t = 0; t < d.nrow; ++t) {
    const int x = d.codes[t + static_cast<size_t>(b) * d.nrow];
    const int y = d.codes[t + static_cast<size_t>(i) * d.nrow];
    if (x == NA_INTEGER || y == NA_INTEGER) continue;
    ++table[rowRank.at(x) + static_cast<size_t>(colRank.at(y)) * *r];
  }
  return table;
}

// Columns of the given numbers of categories: codes 0..k-1, or, for a
// negative k, -k values spread over a wide range with gaps (ranks differ
// from codes), with a share of missing cells.
Matrix randomMatrix(std::mt19937& gen, int nrow, const std::vector<int>& kinds, double missing) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix d{nrow, static_cast<int>(kinds.size()), {}};
  d.codes.resize(static_cast<size_t>(nrow) * d.ncol);
  for (int j = 0; j < d.ncol; ++j) {
    const int k = std::abs(kinds[j]);
    std::uniform_int_distribution<int> category(0, k - 1);
    for (int t = 0; t < nrow; ++t) {
      int v = category(gen);
      if (kinds[j] < 0) v = v * 37 - 1000;
      d.codes[t + static_cast<size_t>(j) * nrow] = unit(gen) < missing ? NA_INTEGER : v;
    }
  }
  return d;
}

void expectPlainTables(const Matrix& d, const std::string& what) {
  std::vector<int> col1(static_cast<size_t>(d.nrow)), col2(col1.size()), table;
  varnik::PairTables tables(d.codes.data(), d.nrow, d.ncol, col1.data(), col2.data());
  int mismatches = 0;
  // In the polychoric matrix's order, then once more in reverse.
  for (int pass = 0; pass < 2; ++pass)
    for (int bb = 0; bb < d.ncol; ++bb)
      for (int ii = bb + 1; ii < d.ncol; ++ii) {
        const int b = pass == 0 ? bb : d.ncol - 1 - ii;
        const int i = pass == 0 ? ii : d.ncol - 1 - bb;
        int r = 0, c = 0;
        const std::vector<int> plain = plainTable(d, b, i, &r, &c);
        ASSERT_EQ(tables.categories(b), r) << what << ", column " << b;
        ASSERT_EQ(tables.categories(i), c) << what << ", column " << i;
        tables.count(b, i, table);
        if (table != plain) {
          ++mismatches;
          ADD_FAILURE() << what << ": table of columns " << b << " and " << i << " (" << r
                        << " x " << c << ") differs";
        }
      }
  EXPECT_EQ(mismatches, 0) << what;
}

TEST(PairTables, SameAsThePlainCount) {
  struct Case {
    const char* what;
    std::vector<int> kinds;  // categories per column; negative: codes with gaps
  };
  const Case cases[] = {
      {"binary columns (planes)", {2, 2, 2, 2}},
      {"up to 7 categories (planes)", {2, 3, 5, 7, 6, 4}},
      {"gapped codes, up to 7 categories (planes)", {-3, 5, -7, 2}},
      {"8 to 255 categories (bytes)", {8, 12, 255, 40, -9}},
      {"planes beside bytes", {2, 5, 8, 7, 20, 3}},
      {"256 and 300 categories (ints)", {256, 5, -300, 2}},
      {"one category, and a single code", {1, 4, 1, 2}},
  };
  std::mt19937 gen(424242u);
  for (const Case& tc : cases)
    for (int nrow : {1, 3, 63, 64, 65, 4095, 4097, 9001})
      for (double missing : {0.0, 0.1, 0.6}) {
        const Matrix d = randomMatrix(gen, nrow, tc.kinds, missing);
        expectPlainTables(d, std::string(tc.what) + ", " + std::to_string(nrow) + " rows, " +
                                 std::to_string(missing) + " missing");
      }
}

TEST(PairTables, ColumnsWithoutObservations) {
  // All missing, or a matrix without rows: no category, and empty tables.
  std::mt19937 gen(7u);
  Matrix d = randomMatrix(gen, 200, {3, 2, 9}, 0.0);
  for (int t = 0; t < d.nrow; ++t) d.codes[t + static_cast<size_t>(1) * d.nrow] = NA_INTEGER;
  expectPlainTables(d, "an all-missing column");
  expectPlainTables(Matrix{0, 3, {}}, "no rows");
}

// The observed rows of each column, a bit per row and nothing beyond the
// last row, on one thread or a column a thread.
TEST(PairTables, ObservedRowsAreTheRowsWithACode) {
  std::mt19937 gen(4040u);
  for (int nrow : {1, 63, 64, 65, 9001}) {
    const int ncol = 6;
    const Matrix mask = randomMatrix(gen, nrow, std::vector<int>(ncol, 3), 0.3);
    const varnik::ColumnView view = varnik::denseView(mask.codes.data(), nrow, ncol);
    for (int threads : {1, 4}) {
      const varnik::ObservedRows rows = varnik::observedRows(view, threads);
      ASSERT_EQ(rows.words, static_cast<size_t>((nrow + 63) / 64));
      int wrong = 0;
      for (int j = 0; j < ncol; ++j)
        for (size_t t = 0; t < rows.words * 64; ++t) {
          const bool bit = (rows.bits[j * rows.words + t / 64] >> (t % 64)) & 1u;
          const bool observed = t < static_cast<size_t>(nrow) &&
                                mask.codes[j * static_cast<size_t>(nrow) + t] != NA_INTEGER;
          wrong += bit != observed;
        }
      EXPECT_EQ(wrong, 0) << nrow << " rows, " << threads << " threads";
    }
  }
}

// Tables whose columns are written in, a block of rows at a time, as large
// replicates are: each table must be the plain count of the codes, a
// category that no row takes an empty row or column of it, and a second
// replicate written over the first must leave nothing of it.  Replicates
// keep the missing cells of their items: with those rows given, the tables
// keep no plane of the last category.
TEST(PairTables, WrittenInColumnsCountTheirCodes) {
  struct Case {
    const char* what;
    std::vector<int> categories;
  };
  const Case cases[] = {
      {"planes", {2, 3, 5, 7, 4, 1}},
      {"bytes beside planes", {8, 3, 12, 2, 200}},
  };
  std::mt19937 gen(3030u);
  for (const Case& tc : cases)
    for (bool withObserved : {false, true})
      for (int nrow : {1, 63, 64, 65, 4095, 4096, 4097, 9001}) {
        const int ncol = static_cast<int>(tc.categories.size());
        // The missing cells of the items, the same in every replicate.
        const Matrix mask = randomMatrix(gen, nrow, std::vector<int>(ncol, 1), 0.2);
        const varnik::ObservedRows observed = varnik::observedRows(mask.codes.data(), nrow, ncol);
        varnik::PairTables tables(nrow, tc.categories, withObserved ? &observed : nullptr);
        for (int replicate = 0; replicate < 2; ++replicate) {
          std::vector<int> kinds = tc.categories;
          // The second replicate skips the last category of every column.
          if (replicate == 1)
            for (int& k : kinds) k = std::max(1, k - 1);
          Matrix d = randomMatrix(gen, nrow, kinds, 0.0);
          for (size_t t = 0; t < d.codes.size(); ++t)
            if (mask.codes[t] == NA_INTEGER) d.codes[t] = NA_INTEGER;
          for (int j = 0; j < ncol; ++j)
            for (int start = 0; start < nrow; start += varnik::kDrawBlock)
              tables.setRows(j, start, std::min(nrow, start + varnik::kDrawBlock),
                             d.codes.data() + static_cast<size_t>(j) * nrow + start);
          std::vector<int> table, scratch;
          for (int b = 0; b < ncol; ++b)
            for (int i = b + 1; i < ncol; ++i) {
              const int r = tc.categories[b], c = tc.categories[i];
              std::vector<int> plain(static_cast<size_t>(r) * c, 0);
              for (int t = 0; t < nrow; ++t) {
                const int x = d.codes[t + static_cast<size_t>(b) * nrow];
                const int y = d.codes[t + static_cast<size_t>(i) * nrow];
                if (x != NA_INTEGER && y != NA_INTEGER) ++plain[x + static_cast<size_t>(y) * r];
              }
              ASSERT_EQ(tables.categories(b), r);
              tables.count(b, i, table, scratch);
              EXPECT_EQ(table, plain) << tc.what << (withObserved ? ", observed rows" : "")
                                      << ", " << nrow << " rows, replicate " << replicate
                                      << ", columns " << b << " and " << i;
            }
        }
      }
}

// Planes and bytes built on several threads, a column each, are those built
// on one.
TEST(PairTables, BuiltOnThreadsAsOnOne) {
  std::mt19937 gen(31u);
  for (const std::vector<int>& kinds : {std::vector<int>{2, 3, 5, 7, 4, 6, 2, 3, 5, 7, 4, 6},
                                        std::vector<int>{2, 9, 5, 12, -7, 30, 3, 4, 8, 2, 5, 6}}) {
    const Matrix d = randomMatrix(gen, 100000, kinds, 0.05);
    const varnik::ColumnView view = varnik::denseView(d.codes.data(), d.nrow, d.ncol);
    std::vector<int> col1(static_cast<size_t>(d.nrow)), col2(col1.size());
    varnik::PairTables one(view, col1.data(), col2.data(), 1);
    varnik::PairTables four(view, col1.data(), col2.data(), 4);
    ASSERT_TRUE(four.shareable());
    std::vector<int> a, b, scratch;
    for (int x = 0; x < d.ncol; ++x)
      for (int y = x + 1; y < d.ncol; ++y) {
        one.count(x, y, a, scratch);
        four.count(x, y, b, scratch);
        EXPECT_EQ(a, b) << "columns " << x << " and " << y;
      }
    int r = 0, c = 0;
    one.count(0, 1, a, scratch);
    EXPECT_EQ(a, plainTable(d, 0, 1, &r, &c));
  }
}

}  // namespace
