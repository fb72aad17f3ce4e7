// The samplers of replicates drawn from R's streams, set up a column a
// thread at large sizes: the same codes as when one thread sets them up,
// against R's own sample.int() on the same stream, and the same error (the
// first column's that cannot be drawn) whatever the number of threads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "internal.h"

namespace {

using varnik_test::evalR;

// 7000 rows of 40 items (past the size from which the set-up is threaded),
// 2 to 9 categories, one item with a gap in its codes, some cells missing.
const char* kItems =
    "local({ set.seed(5, kind = \"Mersenne-Twister\"); n <- 7000; p <- 40;"
    " x <- sapply(seq_len(p), function(j) sample(0:(1 + j %% 8), n, TRUE));"
    " x[, 3] <- x[, 3] * 2L; x[sample(n * p, 900)] <- NA;"
    " storage.mode(x) <- 'integer'; x })";

// The stream's state (after the kind) from R.
std::vector<int> streamSeed() {
  SEXP v = evalR("{ RNGkind(\"L'Ecuyer-CMRG\"); set.seed(77); .Random.seed[-1] }");
  EXPECT_NE(v, nullptr);
  if (v == nullptr) return {};
  return std::vector<int>(INTEGER(v), INTEGER(v) + 6);
}

TEST(StreamColumns, SetUpOnThreadsDrawsWhatRDraws) {
  SEXP x = evalR(kItems);
  ASSERT_NE(x, nullptr);
  Rf_protect(x);
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const varnik::ColumnView items = varnik::denseView(INTEGER(x), n, p);
  const std::vector<int> seed = streamSeed();
  ASSERT_EQ(seed.size(), 6u);
  // R: each column's codes by sample.int over its proportions, missing
  // cells kept where the item has them, the columns in turn from one stream.
  SEXP want = evalR(
      "local({ x <- " + std::string(kItems) + "; RNGkind(\"L'Ecuyer-CMRG\"); set.seed(77);"
      " for (j in seq_len(ncol(x))) { v <- x[, j]; ok <- !is.na(v);"
      "   w <- tabulate(v[ok] + 1L); x[ok, j] <- sample.int(length(w), sum(ok), TRUE, w / sum(ok)) - 1L };"
      " x })");
  ASSERT_NE(want, nullptr);
  Rf_protect(want);
  for (int threads : {1, 3, 8}) {
    const varnik::StreamColumns columns(items, threads);
    std::vector<int> sim(static_cast<size_t>(n) * p, -7);
    columns.draw(seed.data(), sim.data());
    int differ = 0;
    for (size_t t = 0; t < sim.size(); ++t) differ += sim[t] != INTEGER(want)[t];
    EXPECT_EQ(differ, 0) << threads << " threads";
  }
  Rf_unprotect(2);
}

TEST(StreamColumns, FirstColumnThatCannotBeDrawnIsNamedOnAnyNumberOfThreads) {
  SEXP x = evalR(kItems);
  ASSERT_NE(x, nullptr);
  Rf_protect(x);
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  int* codes = INTEGER(x);
  // Items 29 and 12 without answers, item 35 with a negative code.
  for (int t = 0; t < n; ++t) codes[28 * n + t] = codes[11 * n + t] = NA_INTEGER;
  codes[34 * n + 100] = -1;
  const varnik::ColumnView items = varnik::denseView(codes, n, p);
  for (int threads : {1, 4, 14}) {
    try {
      const varnik::StreamColumns columns(items, threads);
      ADD_FAILURE() << "no error on " << threads << " threads";
    } catch (const varnik::Error& e) {
      EXPECT_STREQ(e.what(), "item 12 has no answers") << threads << " threads";
    }
  }
  Rf_unprotect(1);
}

}  // namespace
