// The whole-analysis routine on a pool of threads against one thread: the
// same numbers whatever the number of threads, and the pool joined however
// the call ends (finished, or stopped early by an undefined pair).  Run under ThreadSanitizer by `make tsan`, where a data race
// among the workers, or between them and the main thread, fails the test.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "boundary.h"

namespace {

using varnik_test::evalR;

// Protected R values for the length of a test.
class Protected {
 public:
  SEXP operator()(SEXP x) {
    Rf_protect(x);
    ++count_;
    return x;
  }
  ~Protected() { Rf_unprotect(count_); }

 private:
  int count_ = 0;
};

// Codes 0..k-1 of `p` items over `n` rows, some missing, and `nrep` streams
// as parallel::nextRNGStream makes them.
const char* kSetUp =
    "local({ set.seed(3); n <- 300; p <- 7;"
    " x <- matrix(sample(0:4, n * p, TRUE, prob = c(.1, .2, .3, .25, .15)), n, p);"
    " x[sample(n * p, 60)] <- NA; storage.mode(x) <- 'integer'; x })";
const char* kStreams =
    "local({ old <- RNGkind(); set.seed(9, kind = \"L'Ecuyer-CMRG\");"
    " s <- .Random.seed; out <- matrix(0L, 7, 24);"
    " for (r in 1:24) { s <- parallel::nextRNGStream(s); out[, r] <- s };"
    " RNGkind(old[1]); out })";

SEXP analysis(SEXP codes, SEXP streams, int threads, SEXP methods, Protected& keep,
              SEXP fn = R_NilValue) {
  return keep(varnik_analysis(codes, streams, methods, keep(Rf_ScalarInteger(threads)),
                              keep(Rf_ScalarLogical(0)), keep(Rf_ScalarLogical(1)), R_NilValue,
                              keep(Rf_ScalarInteger(0)), fn));
}

TEST(Pool, SameNumbersOnAnyNumberOfThreads) {
  Protected keep;
  SEXP codes = keep(evalR(kSetUp));
  SEXP streams = keep(evalR(kStreams));
  ASSERT_NE(codes, nullptr);
  ASSERT_NE(streams, nullptr);
  SEXP methods = keep(evalR("c('pc', 'fa', 'efa')"));
  SEXP one = analysis(codes, streams, 1, methods, keep);
  for (int threads : {2, 4, 8, 30}) {
    SEXP many = analysis(codes, streams, threads, methods, keep);
    EXPECT_TRUE(R_compute_identical(one, many, 16)) << threads << " threads";
  }
}

TEST(Pool, AnUndefinedObservedPairStopsTheWorkers) {
  Protected keep;
  // Item 1 is constant where item 2 is observed.
  SEXP codes = keep(evalR(
      "local({ x <- matrix(c(rep(0:1, 150), rep(0:2, 100), rep(0:3, 75)), 300, 3);"
      " x[seq(1, 300, 2), 2] <- NA; storage.mode(x) <- 'integer'; x })"));
  SEXP streams = keep(evalR(kStreams));
  ASSERT_NE(codes, nullptr);
  SEXP res = analysis(codes, streams, 4, keep(evalR("'pc'")), keep);
  SEXP undefined = VECTOR_ELT(res, 1);
  ASSERT_EQ(Rf_nrows(undefined), 1);
  EXPECT_EQ(INTEGER(undefined)[0], 1);
  EXPECT_EQ(INTEGER(undefined)[1], 2);
  EXPECT_EQ(VECTOR_ELT(res, 4), R_NilValue);  // no replicates
}

// The pairs of one matrix shared out among threads (enough of them that the
// pass takes several), and replicates of a million codes drawn straight
// into each thread's tables: the numbers of one thread.
TEST(Pool, SharedPairsAndLargeReplicatesAsOnOneThread) {
  Protected keep;
  for (const char* setUp :
       {"local({ set.seed(4); x <- matrix(sample(0:4, 400 * 24, TRUE), 400, 24);"
        " x[sample(length(x), 200)] <- NA; storage.mode(x) <- 'integer'; x })",
        "local({ set.seed(5); n <- 44000;"
        " x <- matrix(sample(0:2, n * 24, TRUE, prob = c(.2, .5, .3)), n, 24);"
        " x[, 3] <- sample(0:8, n, TRUE); x[sample(length(x), 999)] <- NA;"
        " storage.mode(x) <- 'integer'; x })"}) {
    SEXP codes = keep(evalR(setUp));
    SEXP streams = keep(evalR(
        "local({ old <- RNGkind(); set.seed(2, kind = \"L'Ecuyer-CMRG\");"
        " s <- .Random.seed; out <- matrix(0L, 7, 3);"
        " for (r in 1:3) { s <- parallel::nextRNGStream(s); out[, r] <- s };"
        " RNGkind(old[1]); out })"));
    ASSERT_NE(codes, nullptr);
    ASSERT_NE(streams, nullptr);
    SEXP methods = keep(evalR("'pc'"));
    SEXP one = analysis(codes, streams, 1, methods, keep);
    SEXP four = analysis(codes, streams, 4, methods, keep);
    EXPECT_TRUE(R_compute_identical(one, four, 16)) << setUp;
  }
}

// A pass opened on the board to helpers: one helper told to leave its first
// pair (its poll throws), another taking every pair left while the pass's
// own thread holds its second; the pass estimates the pair left behind
// itself, and the matrix has the bits of one thread.
TEST(Pool, HelpersOnTheBoardLeaveTheNumbersOfOneThread) {
  const int n = 500, p = 12;
  std::vector<int> codes(static_cast<size_t>(n) * p);
  unsigned state = 7;
  for (int& c : codes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<int>((state >> 16) % 4);
  }
  std::vector<int> col1(n), col2(n);
  varnik::PairTables tables(codes.data(), n, p, col1.data(), col2.data());
  ASSERT_TRUE(tables.shareable());
  std::vector<double> one(static_cast<size_t>(p) * p), shared(one.size(), -2.0);
  varnik::polychoricMatrix(tables, p, one.data(), varnik::PassOptions());

  varnik::PassBoard board;
  std::atomic<bool> left{false}, helped{false};
  std::atomic<int> ownerPolls{0}, helperPolls{0};
  // Waits at most 20 s for `flag`.
  auto waitFor = [](const std::atomic<bool>& flag) {
    for (int t = 0; t < 20000 && !flag.load(); ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::function<void()> ownerPoll = [&] {
    if (ownerPolls.fetch_add(1) == 1) {
      waitFor(left);
      waitFor(helped);
    }
  };
  std::thread owner([&] {
    varnik::PassOptions options;
    options.poll = &ownerPoll;
    options.board = &board;
    varnik::polychoricMatrix(tables, p, shared.data(), options);
  });
  std::thread leaving([&] {
    varnik::PairScratch scratch;
    const std::function<void()> poll = [] { throw std::runtime_error("leave"); };
    try {
      while (!board.help(scratch, &poll)) board.wait(0.001);
    } catch (const std::runtime_error&) {
      left.store(true);
    }
  });
  std::thread helping([&] {
    waitFor(left);
    varnik::PairScratch scratch;
    const std::function<void()> poll = [&helperPolls] { helperPolls.fetch_add(1); };
    for (int t = 0; t < 20000 && !board.help(scratch, &poll); ++t) board.wait(0.001);
    helped.store(true);
  });
  leaving.join();
  helping.join();
  owner.join();
  EXPECT_TRUE(left.load());
  EXPECT_GT(helperPolls.load(), 0);
  EXPECT_EQ(std::memcmp(one.data(), shared.data(), sizeof(double) * one.size()), 0);
}

// A loop shared out among threads: every iteration once, the caller's poll
// run between its chunks, and an exception of any thread rethrown once all
// are joined.
TEST(Pool, ParallelForTakesEveryIterationOnce) {
  std::vector<std::atomic<int>> seen(10007);
  for (auto& v : seen) v.store(0);
  int polls = 0;
  const std::function<void()> poll = [&polls] { ++polls; };
  varnik::parallelFor(
      6, static_cast<long long>(seen.size()), 3,
      [&](long long begin, long long end, int worker) {
        EXPECT_GE(worker, 0);
        EXPECT_LT(worker, 6);
        for (long long t = begin; t < end; ++t) seen[static_cast<size_t>(t)].fetch_add(1);
      },
      &poll);
  int wrong = 0;
  for (auto& v : seen) wrong += v.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(polls, 0);
  EXPECT_THROW(varnik::parallelFor(4, 1000, 1,
                                   [](long long begin, long long, int) {
                                     if (begin == 500) throw varnik::Error("iteration 500");
                                   }),
               varnik::Error);
}

// The user's function is called on this thread, on the observed matrix and
// then on the replicates' in their order, however many threads compute
// them: a function that counts its calls sees 1, 2, 3, ...
TEST(Pool, TheUserFunctionSeesTheMatricesInReplicateOrder) {
  Protected keep;
  SEXP codes = keep(evalR(kSetUp));
  SEXP streams = keep(evalR(kStreams));
  ASSERT_NE(codes, nullptr);
  SEXP methods = keep(evalR("'fn'"));
  for (int threads : {1, 2, 4, 9}) {
    SEXP fn = keep(evalR(
        "local({ calls <- 0; function(m) { calls <<- calls + 1; diag(calls, nrow(m)) } })"));
    SEXP res = analysis(codes, streams, threads, methods, keep, fn);
    EXPECT_EQ(REAL(VECTOR_ELT(VECTOR_ELT(res, 2), 0))[0], 1.0) << threads << " threads";
    SEXP values = VECTOR_ELT(VECTOR_ELT(res, 4), 0);
    for (int r = 0; r < 24; ++r)
      EXPECT_EQ(REAL(values)[r], r + 2.0) << "replicate " << r << ", " << threads << " threads";
  }
  // Its matrices are the replicates' polychoric matrices: with the identity
  // the eigenvalues are those of method pc.
  SEXP identity = keep(evalR("function(m) m"));
  SEXP pc = analysis(codes, streams, 1, keep(evalR("'pc'")), keep);
  for (int threads : {1, 3}) {
    SEXP res = analysis(codes, streams, threads, methods, keep, identity);
    EXPECT_TRUE(R_compute_identical(VECTOR_ELT(res, 4), VECTOR_ELT(pc, 4), 16)) << threads;
  }
}

}  // namespace
