// The threads kept between calls: a second job runs on the threads of the
// first, parts may start jobs of their own, parked threads leave after
// their idle time or when released, a forked child gets a team of its own,
// and the asynchronous signals stay blocked on every team thread.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The ids of the threads that ran `parts` parts at once (each waits until
// all have started, so that no thread can run two).
std::set<std::thread::id> runTogether(int parts) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> arrived{0};
  varnik::TeamJob job([&](int) {
    arrived.fetch_add(1);
    for (int t = 0; t < 20000 && arrived.load() < parts; ++t)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(job.start(parts), parts);
  job.wait();
  return ids;
}

TEST(Team, ASecondJobRunsOnTheThreadsOfTheFirst) {
  varnik::releaseTeam();
  const std::set<std::thread::id> first = runTogether(5);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(varnik::teamSize(), 5);
  const std::set<std::thread::id> second = runTogether(3);
  for (const std::thread::id& id : second) EXPECT_EQ(first.count(id), 1u);
  EXPECT_EQ(varnik::teamSize(), 5);
  // More than are parked: the parked ones and new ones.
  EXPECT_EQ(runTogether(7).size(), 7u);
  EXPECT_EQ(varnik::teamSize(), 7);
}

TEST(Team, PartsMayStartJobsOfTheirOwn) {
  std::atomic<int> inner{0};
  varnik::parallelFor(3, 3, 1, [&](long long, long long, int) {
    varnik::parallelFor(4, 40, 1, [&](long long begin, long long end, int) {
      inner.fetch_add(static_cast<int>(end - begin));
    });
  });
  EXPECT_EQ(inner.load(), 120);
}

TEST(Team, ParkedThreadsLeaveWhenIdleOrReleased) {
  runTogether(4);
  EXPECT_GE(varnik::teamSize(), 4);
  varnik::releaseTeam();
  EXPECT_EQ(varnik::teamSize(), 0);
  // A job after the release starts threads anew.
  EXPECT_EQ(runTogether(2).size(), 2u);
  varnik::setTeamIdleSeconds(0.05);
  runTogether(3);
  int alive = varnik::teamSize();
  for (int t = 0; t < 200 && alive > 0; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    alive = varnik::teamSize();
  }
  EXPECT_EQ(alive, 0);
  varnik::setTeamIdleSeconds(varnik::kTeamIdleSeconds);
}

// A release as soon as a job has seen its parts end, while their threads
// may still be on their way back to park: none of them is left behind.
TEST(Team, AReleaseRightAfterAJobLeavesNoThreadBehind) {
  std::atomic<int> ran{0};
  for (int round = 0; round < 300; ++round) {
    varnik::TeamJob job([&](int) { ran.fetch_add(1); });
    ASSERT_EQ(job.start(3), 3);
    job.wait();
    varnik::releaseTeam();
  }
  EXPECT_EQ(ran.load(), 900);
  EXPECT_EQ(varnik::teamSize(), 0);
  EXPECT_EQ(runTogether(3).size(), 3u);
}

#ifndef _WIN32
TEST(Team, TheAsynchronousSignalsAreBlockedOnItsThreads) {
  std::atomic<int> blocked{0};
  varnik::TeamJob job([&](int) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
        sigismember(&mask, SIGSEGV) == 0)
      blocked.fetch_add(1);
  });
  ASSERT_EQ(job.start(3), 3);
  job.wait();
  EXPECT_EQ(blocked.load(), 3);
}

// The parent's parked threads are not in the child; a job there must run
// on threads of the child's own, not wait for the parent's.
TEST(Team, AForkedChildRunsJobsOnThreadsOfItsOwn) {
  runTogether(4);
  ASSERT_GE(varnik::teamSize(), 4);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> done{0};
    varnik::parallelFor(4, 400, 1, [&](long long begin, long long end, int) {
      done.fetch_add(static_cast<int>(end - begin));
    });
    _exit(done.load() == 400 && varnik::teamSize() == 3 ? 0 : 1);
  }
  int status = -1;
  pid_t got = 0;
  for (int t = 0; t < 1000 && (got = waitpid(child, &status, WNOHANG)) == 0; ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (got == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child's job did not finish within 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(varnik::teamSize(), 4);  // the parent's are still there
}
#endif

}  // namespace
