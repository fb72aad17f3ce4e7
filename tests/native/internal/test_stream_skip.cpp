// A stream of R's L'Ecuyer-CMRG generator moved on by many draws at once
// lands where R's own unif_rand() steps it, and where the parallel
// package's substream jump (2^76 draws) takes it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "stream_skip.h"

namespace {

using varnik_test::evalR;

// The state after the kind, from R code that leaves .Random.seed set.
std::vector<int> stateAfter(const std::string& code) {
  SEXP v = evalR("{" + code + "; .Random.seed[-1]}");
  EXPECT_NE(v, nullptr) << code;
  if (v == nullptr) return {};
  return std::vector<int>(INTEGER(v), INTEGER(v) + 6);
}

const std::string kStart = "RNGkind(\"L'Ecuyer-CMRG\"); set.seed(20261231)";

TEST(StreamSkip, LandsWhereUnifRandStepsTheStream) {
  const std::vector<int> seed = stateAfter(kStart);
  ASSERT_EQ(seed.size(), 6u);
  for (std::uint64_t draws : {0ull, 1ull, 2ull, 3ull, 4ull, 1000ull, 65537ull, 524288ull}) {
    const std::vector<int> want =
        stateAfter(kStart + "; invisible(runif(" + std::to_string(draws) + "))");
    std::vector<int> got(6);
    varnik::skipStream(seed.data(), draws, got.data());
    EXPECT_EQ(got, want) << draws << " draws";
  }
}

TEST(StreamSkip, MakesTheSubstreamJumpOfTheParallelPackage) {
  // 2^76 draws as 2^13 skips of 2^63: parallel::nextRNGSubStream() jumps
  // by its own precomputed matrices.
  const std::vector<int> seed = stateAfter(kStart);
  ASSERT_EQ(seed.size(), 6u);
  const std::vector<int> want =
      stateAfter(kStart + "; .Random.seed <- parallel::nextRNGSubStream(.Random.seed)");
  std::vector<int> got = seed;
  for (int i = 0; i < 8192; ++i) varnik::skipStream(got.data(), std::uint64_t{1} << 63, got.data());
  EXPECT_EQ(got, want);
}

}  // namespace
