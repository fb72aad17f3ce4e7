// The pass's poll inside one pair's search: a pair of many categories is
// polled during its search, not only before it, so an interrupt or a stop
// is taken within a pair (the exact search too, between its steps); a poll
// that throws leaves the pass; and polling changes no estimate.
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

// Two columns of k categories, every category present, the rest uniform.
std::vector<int> twoColumns(int nrow, int k, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> category(0, k - 1);
  std::vector<int> codes(static_cast<size_t>(nrow) * 2);
  for (int j = 0; j < 2; ++j)
    for (int t = 0; t < nrow; ++t)
      codes[t + static_cast<size_t>(j) * nrow] = t < k ? t : category(gen);
  return codes;
}

struct Pass {
  std::vector<double> cor;
  int polls = 0;
};

Pass run(const std::vector<int>& codes, int nrow, bool polled, int throwAt = -1,
         bool exact = false) {
  Pass out;
  out.cor.assign(4, -7.0);
  std::vector<int> col1(static_cast<size_t>(nrow)), col2(col1.size());
  const std::function<void()> poll = [&] {
    if (++out.polls == throwAt) throw std::runtime_error("stop");
  };
  varnik::PassOptions options;
  options.exact = exact;
  if (polled) options.poll = &poll;
  varnik::polychoricMatrix(codes.data(), col1.data(), col2.data(), 2, nrow, out.cor.data(),
                           options);
  return out;
}

TEST(PassPoll, ALargePairIsPolledWithinItsSearch) {
  const int nrow = 5000;
  const std::vector<int> codes = twoColumns(nrow, 200, 11);
  const Pass plain = run(codes, nrow, false);
  const Pass polled = run(codes, nrow, true);
  // One poll before the only pair; the search of a 200 x 200 table (some
  // twenty evaluations of 40000 cells) polls after every evaluation too.
  EXPECT_GE(polled.polls, 10);
  for (size_t e = 0; e < 4; ++e) EXPECT_EQ(polled.cor[e], plain.cor[e]) << e;
}

TEST(PassPoll, TheExactSearchIsPolledBetweenItsSteps) {
  const int nrow = 3000;
  const std::vector<int> codes = twoColumns(nrow, 60, 14);
  const Pass plain = run(codes, nrow, false, -1, true);
  const Pass fast = run(codes, nrow, true);
  const Pass polled = run(codes, nrow, true, -1, true);
  EXPECT_GT(polled.polls, fast.polls);
  for (size_t e = 0; e < 4; ++e) EXPECT_EQ(polled.cor[e], plain.cor[e]) << e;
  EXPECT_THROW(run(codes, nrow, true, fast.polls + 1, true), std::runtime_error);
}

TEST(PassPoll, ASmallPairIsPolledOnlyBeforeIt) {
  const int nrow = 300;
  const std::vector<int> codes = twoColumns(nrow, 4, 12);
  EXPECT_EQ(run(codes, nrow, true).polls, 1);
}

TEST(PassPoll, WhatThePollThrowsWithinASearchLeavesThePass) {
  const int nrow = 5000;
  const std::vector<int> codes = twoColumns(nrow, 200, 13);
  // The first poll is the one before the pair; the third is inside its search.
  EXPECT_THROW(run(codes, nrow, true, 3), std::runtime_error);
}

}  // namespace
