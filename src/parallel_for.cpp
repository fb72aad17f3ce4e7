// parallel_for.cpp: a loop whose iterations are shared out among threads.
//
// The calling thread takes part: it and threads - 1 others take chunks of
// iterations from an atomic counter until none is left.  No thread runs R
// code except the caller, whose poll (an interrupt check, say) runs between
// its chunks; the others only check whether they are to stop.  The first
// exception of any thread, the caller's included, stops the others at
// their next chunk, and is rethrown by the caller once every thread has
// been joined (the caller's own when it has one): no way out of the loop
// leaves a thread running.  The threads are the team's (team.cpp), kept
// between calls.  Which
// thread does which iteration changes nothing the iterations write when
// each writes only its own results, so the loop's results do not depend on
// the number of threads.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

namespace varnik {

void parallelFor(int threads, long long count, long long chunk,
                 const std::function<void(long long begin, long long end, int worker)>& body,
                 const std::function<void()>* poll) {
  if (count <= 0) return;
  chunk = std::max<long long>(1, chunk);
  const long long chunks = (count + chunk - 1) / chunk;
  threads = static_cast<int>(std::max<long long>(1, std::min<long long>(threads, chunks)));
  std::atomic<long long> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // The caller's own exception (an interrupt, say) is the one rethrown
  // when it has one: the others may have stopped because of it.
  std::exception_ptr error, callerError;
  auto take = [&](int worker, bool caller) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        if (caller && poll) (*poll)();
        const long long begin = next.fetch_add(chunk);
        if (begin >= count) return;
        body(begin, std::min(count, begin + chunk), worker);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (caller)
        callerError = std::current_exception();
      else if (!error)
        error = std::current_exception();
      stop.store(true);
    }
  };
  {
    // The others on threads of the team (team.cpp); one that could not be
    // had leaves its share to those that run.
    TeamJob others([&take](int part) { take(part + 1, false); });
    others.start(threads - 1);
    take(0, true);
  }
  if (callerError) std::rethrow_exception(callerError);
  if (error) std::rethrow_exception(error);
}

}  // namespace varnik
