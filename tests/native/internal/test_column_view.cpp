// The polychoric matrix read through a column view (a pointer, an offset and
// a known category count per column) against the same codes as a plain
// matrix: the view only spares the copy and the search for the distinct
// codes, so every estimate must keep its bits.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

struct Items {
  int nrow, ncol;
  std::vector<int> codes;       // 0..k-1 codes, column after column
  std::vector<int> categories;  // every code 0..k-1 present
};

Items randomItems(std::mt19937& gen, int nrow, const std::vector<int>& categories,
                  double missing) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Items d{nrow, static_cast<int>(categories.size()), {}, categories};
  d.codes.resize(static_cast<size_t>(nrow) * d.ncol);
  for (int j = 0; j < d.ncol; ++j) {
    std::uniform_int_distribution<int> category(0, categories[j] - 1);
    for (int t = 0; t < nrow; ++t) {
      // the first rows hold every category, so that each is present
      const int v = t < categories[j] ? t : category(gen);
      d.codes[t + static_cast<size_t>(j) * nrow] =
          (t >= categories[j] && unit(gen) < missing) ? NA_INTEGER : v;
    }
  }
  return d;
}

std::vector<double> denseMatrix(const Items& d) {
  std::vector<int> col1(static_cast<size_t>(d.nrow)), col2(col1.size());
  std::vector<double> cor(static_cast<size_t>(d.ncol) * d.ncol);
  varnik::polychoricMatrix(d.codes.data(), col1.data(), col2.data(), d.ncol, d.nrow, cor.data());
  return cor;
}

// Column j held apart, its codes shifted by offsets[j], as the columns of a
// data frame coded 1..k or -2..k-3 are.
struct Shifted {
  std::vector<std::vector<int>> columns;
  varnik::ColumnView view;
};

Shifted shiftedView(const Items& d, const std::vector<int>& offsets) {
  Shifted s;
  s.columns.resize(static_cast<size_t>(d.ncol));
  s.view.nrow = d.nrow;
  s.view.ncol = d.ncol;
  for (int j = 0; j < d.ncol; ++j) {
    std::vector<int>& column = s.columns[j];
    column.assign(d.codes.begin() + static_cast<size_t>(j) * d.nrow,
                  d.codes.begin() + static_cast<size_t>(j + 1) * d.nrow);
    for (int& v : column)
      if (v != NA_INTEGER) v += offsets[j];
    s.view.column.push_back(column.data());
  }
  s.view.offset = offsets;
  s.view.count = d.categories;
  return s;
}

TEST(ColumnView, SameBitsAsTheCodeMatrix) {
  std::mt19937 gen(20);
  struct Case {
    int nrow;
    std::vector<int> categories;
    double missing;
  };
  // bit planes (up to 7 categories), bytes (up to 255) and int ranks
  // (beyond), with and without missing cells
  const std::vector<Case> cases = {
      {500, {2, 3, 5, 5, 7}, 0.0},
      {701, {5, 4, 6, 2}, 0.05},
      {300, {12, 9, 3}, 0.02},
      {2000, {300, 4, 260}, 0.01},
  };
  for (const Case& c : cases) {
    const Items d = randomItems(gen, c.nrow, c.categories, c.missing);
    const std::vector<double> expected = denseMatrix(d);
    std::vector<int> offsets;
    for (int j = 0; j < d.ncol; ++j) offsets.push_back(j % 3 == 0 ? 1 : (j % 3 == 1 ? -2 : 0));
    Shifted s = shiftedView(d, offsets);
    std::vector<int> col1(static_cast<size_t>(d.nrow)), col2(col1.size());
    std::vector<double> cor(expected.size());
    varnik::polychoricMatrix(s.view, col1.data(), col2.data(), cor.data(), varnik::PassOptions{});
    for (size_t e = 0; e < cor.size(); ++e)
      EXPECT_EQ(cor[e], expected[e]) << "rows " << c.nrow << ", element " << e;
    // The same columns with their counts left to be found, unshifted.
    Shifted plain = shiftedView(d, std::vector<int>(d.ncol, 0));
    plain.view.count.assign(static_cast<size_t>(d.ncol), -1);
    varnik::polychoricMatrix(plain.view, col1.data(), col2.data(), cor.data(), varnik::PassOptions{});
    for (size_t e = 0; e < cor.size(); ++e) EXPECT_EQ(cor[e], expected[e]);
  }
}

TEST(ColumnView, CodesOutsideTheCountAreAnError) {
  std::mt19937 gen(3);
  const Items d = randomItems(gen, 50, {3, 3}, 0.0);
  for (int bad : {3, -1}) {
    Shifted s = shiftedView(d, {1, 1});
    s.columns[1][17] = bad + 1;  // code `bad` after the offset
    std::vector<int> col1(50), col2(50);
    std::vector<double> cor(4);
    EXPECT_THROW(varnik::polychoricMatrix(s.view, col1.data(), col2.data(), cor.data(),
                                          varnik::PassOptions{}),
                 varnik::Error)
        << bad;
  }
}

}  // namespace
