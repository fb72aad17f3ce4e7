// team.cpp: the threads every parallel part of the package runs on, kept
// between calls.
//
// Starting a thread and letting it end is not free: its stack is mapped
// and protected on creation and released on exit, and on a machine where
// the process's other threads run meanwhile every such change of the
// address space interrupts them all to flush their address translations.
// A call that starts a dozen threads for a fraction of a second paid that
// in every call.  So a thread that has done its part parks here, and the
// next call that asks for threads takes parked ones first; only when none
// is parked is one started.  A thread parked for kTeamIdleSeconds without work
// leaves (it is joined by the next caller, or by releaseTeam()).
//
// Each part runs on a thread of its own for its whole length, and a
// TeamJob waits for all its parts before it is gone, so a team thread is
// exactly what a thread started for the part used to be: the number of
// threads a call uses is the number it asks for, and nothing runs after
// the call returns.  Parts may ask for threads themselves (a loop inside a
// worker of the pool): they are served in the same way.
//
// The team's threads block the asynchronous signals (they are started under
// a mask that blocks them): a Ctrl-C, or the SIGINT that stops a cluster
// node, is then taken by R's main thread, where it ends a wait at once.
//
// A forked child (parallel::mclapply, a fork cluster) has none of its
// parent's threads: the first call in it finds the process id changed and
// leaves the parent's team alone (its memory, a mutex perhaps held at the
// fork, is never touched again) for a new one.  releaseTeam(), run when the
// package is unloaded, stops and joins the parked threads before their code
// goes.
#include "internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace varnik {

namespace {

// The asynchronous signals blocked in this thread for the object's life
// (threads started meanwhile keep them blocked); the signals that faults
// raise in the thread itself stay open.
class SignalsBlocked {
 public:
#ifndef _WIN32
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
    blocked_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
  }
  ~SignalsBlocked() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool blocked_ = false;
#endif
};

std::atomic<double> idleSeconds{kTeamIdleSeconds};

long processId() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<long>(getpid());
#endif
}

class Team {
 public:
  Team() : pid_(processId()) {}

  long pid() const { return pid_; }

  // Runs `part` on a parked thread, or on a new one; false when no thread
  // could be had.
  bool run(std::function<void()> part) {
    std::unique_lock<std::mutex> lock(mutex_);
    reapLocked();
    if (!parked_.empty()) {
      Member* m = parked_.back();
      parked_.pop_back();
      m->part = std::move(part);
      m->wake.notify_one();
      return true;
    }
    members_.reserve(members_.size() + 1);
    std::unique_ptr<Member> m(new Member);
    Member* raw = m.get();
    raw->part = std::move(part);
    try {
      [[maybe_unused]] const SignalsBlocked blocked;
      raw->thread = std::thread([this, raw] { serve(raw); });
    } catch (...) {
      return false;
    }
    members_.push_back(std::move(m));
    return true;
  }

  // Stops and joins every thread of the team; one still finishing a part
  // (its job has seen the part end) is joined once it has.
  void release() {
    std::vector<std::unique_ptr<Member>> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& m : members_) {
        m->quit = true;
        m->wake.notify_one();
      }
      gone.swap(members_);
      parked_.clear();
    }
    for (auto& m : gone)
      if (m->thread.joinable()) m->thread.join();
  }

  int size() {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked();
    return static_cast<int>(members_.size());
  }

 private:
  struct Member {
    std::thread thread;
    std::function<void()> part;
    std::condition_variable wake;
    bool quit = false, left = false;
  };

  void serve(Member* m) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!m->part && !m->quit) {
        const auto limit = std::chrono::duration<double>(idleSeconds.load());
        if (m->wake.wait_for(lock, limit) == std::cv_status::timeout && !m->part && !m->quit) {
          // Idle too long: out of the parked threads, to be joined.
          for (size_t i = 0; i < parked_.size(); ++i)
            if (parked_[i] == m) {
              parked_.erase(parked_.begin() + static_cast<long>(i));
              break;
            }
          m->left = true;
          return;
        }
      }
      if (!m->part) return;  // quit
      std::function<void()> part = std::move(m->part);
      m->part = nullptr;
      lock.unlock();
      part();
      part = nullptr;
      lock.lock();
      // Released while it finished its part: it is no longer the team's.
      if (m->quit) return;
      parked_.push_back(m);
    }
  }

  // Joins the threads that left on their own.
  void reapLocked() {
    for (size_t i = 0; i < members_.size();) {
      if (members_[i]->left) {
        members_[i]->thread.join();
        members_.erase(members_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  const long pid_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Member*> parked_;  // the last parked last: it is taken first
};

// The process's team, made on first use and never destroyed: at exit its
// parked threads end with the process.
Team* currentTeam = nullptr;
std::mutex teamMutex;

Team& team() {
  std::lock_guard<std::mutex> lock(teamMutex);
  // In a forked child the parent's team is left as it is.
  if (!currentTeam || currentTeam->pid() != processId()) currentTeam = new Team;
  return *currentTeam;
}

}  // namespace

struct TeamJob::State {
  std::function<void(int)> body;
  std::mutex mutex;
  std::condition_variable finished;
  int started = 0, running = 0;
};

TeamJob::TeamJob(std::function<void(int part)> body) : state_(new State) {
  state_->body = std::move(body);
}

TeamJob::~TeamJob() { wait(); }

int TeamJob::start(int count) {
  State* s = state_.get();
  int started = 0;
  for (int k = 0; k < count; ++k) {
    int part;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      part = s->started++;
      ++s->running;
    }
    const bool ran = team().run([s, part] {
      s->body(part);
      // The last thing done with the job: once `running` reaches 0 under
      // the lock, the waiter may return and the state go.
      std::lock_guard<std::mutex> lock(s->mutex);
      if (--s->running == 0) s->finished.notify_all();
    });
    if (!ran) {
      std::lock_guard<std::mutex> lock(s->mutex);
      --s->started;
      --s->running;
      break;
    }
    ++started;
  }
  return started;
}

void TeamJob::wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->finished.wait(lock, [this] { return state_->running == 0; });
}

void releaseTeam() {
  Team* t;
  {
    std::lock_guard<std::mutex> lock(teamMutex);
    t = currentTeam;
  }
  if (t && t->pid() == processId()) t->release();
}

int teamSize() {
  std::lock_guard<std::mutex> lock(teamMutex);
  Team* t = currentTeam;
  return t && t->pid() == processId() ? t->size() : 0;
}

void setTeamIdleSeconds(double seconds) { idleSeconds = seconds; }

}  // namespace varnik
