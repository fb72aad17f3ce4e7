// tasks.h: independent tasks 0..count-1 run on a few threads, for the
// simulations of the retention criteria (factor_model.cpp,
// comparison_data.cpp).
//
// Each task depends only on its index (its own L'Ecuyer-CMRG stream, its
// own row of the results), so which thread runs it changes no number.  R's
// API is used by the calling thread alone: it takes tasks beside the
// workers, checks for an interrupt every few tens of milliseconds between
// pairs of a matrix and while it waits, and raises a worker's failure once
// every worker has stopped.  A worker owns its scratch (made by `make` on
// its own thread) and writes only its task's results, whose memory the
// caller allocated before the call.
#ifndef VARNIK_TASKS_H
#define VARNIK_TASKS_H

#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnik {

// make() returns a worker: an object with operator()(int task, const
// std::function<void()>& poll), which calls poll now and then (before every
// pair of a polychoric matrix) and lets whatever it throws pass.
template <class Make>
void runTasks(Boundary& b, int count, int threads, Make&& make) {
  struct Stopped {};
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> stop{false}, failed{false};
  std::mutex mutex;
  std::exception_ptr error;
  auto take = [&](const std::function<void()>& poll) {
    auto worker = make();
    for (;;) {
      if (stop.load()) return;
      const int task = next.fetch_add(1);
      if (task >= count) return;
      worker(task, poll);
      done.fetch_add(1);
    }
  };
  auto keep = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::current_exception();
    failed.store(true);
    stop.store(true);
  };
  std::vector<std::thread> workers;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& workers;
    ~Joiner() {
      stop.store(true);
      for (std::thread& t : workers)
        if (t.joinable()) t.join();
    }
  } joiner{stop, workers};
  const int extra = std::max(0, std::min(threads, count) - 1);
  workers.reserve(static_cast<size_t>(extra));
  for (int t = 0; t < extra; ++t)
    workers.emplace_back([&] {
      try {
        const std::function<void()> poll = [&] {
          if (stop.load(std::memory_order_relaxed)) throw Stopped{};
        };
        take(poll);
      } catch (const Stopped&) {
      } catch (...) {
        keep();
      }
    });
  const std::function<void()> poll = everyInterval(
      [&] {
        if (failed.load()) throw Stopped{};
        b.checkInterrupt();
      },
      kInterruptInterval);
  try {
    take(poll);
  } catch (const Stopped&) {
  }
  while (done.load() < count && !failed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.checkInterrupt();
  }
  stop.store(true);
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  if (error) std::rethrow_exception(error);
  b.checkGsl();
}

}  // namespace varnik

#endif  // VARNIK_TASKS_H
