// pool.cpp: worker threads that take the replicates of an analysis from a
// counter, a few at a time, beside the thread that called.
//
// The workers run no R code: R's API is used by the main thread alone.  A
// worker makes its own work (and so its own scratch) on its thread, takes
// the next replicates from an atomic counter until none is left (then its
// work is called once with none, to help the others finish theirs), and stops
// at its next pair once it is told to, or once another has failed; its own
// failure is kept, and rethrown on the main thread after every worker has
// been joined.  The destructor stops them and waits for them, so no way out
// of an entry point leaves one running.
//
// The workers run on threads of the process's team (team.cpp), which are
// kept between calls and block the asynchronous signals, so that a Ctrl-C
// is taken by R's main thread.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace varnik {

namespace {

// A worker told to stop leaves its replicates by this.
struct Stopped {};

}  // namespace

struct ReplicatePool::State {
  int count = 0, group = 1;
  std::function<Work()> makeWork;
  // The workers, on threads of the team (team.cpp).
  std::unique_ptr<TeamJob> workers;
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> stop{false}, failed{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::exception_ptr error;

  void finished(int taken) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done.fetch_add(taken);
    }
    wake.notify_all();
  }

  // Takes replicates with `work` until none is left or the pool stops;
  // then work(count, 0, poll), in which the thread may help the others.
  void take(const Work& work, const std::function<void()>* poll) {
    while (!stop.load()) {
      const int first = next.fetch_add(group);
      if (first >= count) {
        work(count, 0, poll);
        return;
      }
      const int taken = std::min(group, count - first);
      work(first, taken, poll);
      finished(taken);
    }
  }

  void run() {
    try {
      const Work work = makeWork();
      const std::function<void()> poll = [this] {
        if (stop.load(std::memory_order_relaxed)) throw Stopped{};
      };
      take(work, &poll);
    } catch (const Stopped&) {
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        failed.store(true);
      }
      stop.store(true);
      wake.notify_all();
    }
  }

  void stopAndJoin() {
    stop.store(true);
    if (workers) workers->wait();
  }
};

ReplicatePool::ReplicatePool(int count, int group, int threads, std::function<Work()> makeWork)
    : state_(new State) {
  state_->count = count;
  state_->group = group;
  state_->makeWork = std::move(makeWork);
  State* state = state_.get();
  state_->workers.reset(new TeamJob([state](int) { state->run(); }));
  if (state_->workers->start(threads) < threads) {
    state_->stopAndJoin();
    throw Error("could not start " + std::to_string(threads) + " threads");
  }
}

ReplicatePool::~ReplicatePool() { state_->stopAndJoin(); }

void ReplicatePool::takePart(const Work& work, const std::function<void()>* poll) {
  state_->take(work, poll);
}

int ReplicatePool::done() const { return state_->done.load(); }

bool ReplicatePool::failed() const { return state_->failed.load(); }

void ReplicatePool::stop() { state_->stop.store(true); }

void ReplicatePool::wait(double interval) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const int seen = s.done.load();
  s.wake.wait_for(lock, std::chrono::duration<double>(interval),
                  [&] { return s.done.load() != seen || s.failed.load(); });
}

void ReplicatePool::rethrow() {
  state_->stopAndJoin();
  if (state_->error) std::rethrow_exception(state_->error);
}

}  // namespace varnik
