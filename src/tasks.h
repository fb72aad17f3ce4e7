// tasks.h: independent tasks 0..count-1 run on the analysis's pool of
// threads (pool.cpp), for the simulations of the retention criteria
// (factor_model.cpp, comparison_data.cpp).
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
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace varnik {

// A worker may also have idle(const std::function<void()>& poll), called
// once when no task is left to take: there it may help with what other
// threads still run (calling poll as often as before a pair).
template <class W, class = void>
struct HasIdle : std::false_type {};
template <class W>
struct HasIdle<W, std::void_t<decltype(std::declval<W&>().idle(
                      std::declval<const std::function<void()>&>()))>> : std::true_type {};

// make() returns a worker: an object with operator()(int task, const
// std::function<void()>& poll), which calls poll before every pair of a
// polychoric matrix and lets whatever it throws pass.
template <class Make>
void runTasks(Boundary& b, int count, int threads, Make&& make) {
  using Worker = decltype(make());
  auto work = [&make] {
    auto worker = std::make_shared<Worker>(make());
    return ReplicatePool::Work(
        [worker](int first, int taken, const std::function<void()>* poll) {
          for (int t = 0; t < taken; ++t) (*worker)(first + t, *poll);
          if constexpr (HasIdle<Worker>::value)
            if (taken == 0) worker->idle(*poll);
        });
  };
  const std::function<void()> poll = everyInterval([&b] { b.checkInterrupt(); },
                                                   kInterruptInterval);
  const ReplicatePool::Work mine = work();
  if (threads > 1 && count > 1) {
    ReplicatePool pool(count, 1, std::min(threads - 1, count - 1), work);
    pool.takePart(mine, &poll);
    while (pool.done() < count && !pool.failed()) {
      pool.wait(kInterruptInterval);
      b.checkInterrupt();
    }
    pool.rethrow();
  } else {
    for (int task = 0; task < count; ++task) mine(task, 1, &poll);
    mine(count, 0, &poll);
  }
  b.checkGsl();
}

}  // namespace varnik

#endif  // VARNIK_TASKS_H
