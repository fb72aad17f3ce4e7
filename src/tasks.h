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
#include <utility>

namespace varnik {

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
  }
  b.checkGsl();
}

}  // namespace varnik

#endif  // VARNIK_TASKS_H
