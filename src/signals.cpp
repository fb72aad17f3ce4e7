// signals.cpp: termination signals for the command-line program.
//
// SIGTERM and SIGHUP (timeout(1), a closed terminal, a batch system ending a
// job) would end R at once, leaving forked workers running and the native
// analysis's threads unjoined.  While the program runs, they are made into
// the interrupt that R raises for SIGINT: the handler notes which signal came
// and sends the process SIGINT, so that R's own handler sets its pending
// interrupt and everything an interrupt ends (workers, the native analysis,
// on.exit code) ends in the usual way; the program then exits with a status
// that names the signal.
//
// The handlers are installed without SA_RESTART: a system call the program
// is blocked in (opening a FIFO that has no writer, reading a pipe) returns
// with EINTR instead of waiting on, so that the interrupt is taken at once.
//
// A forked worker inherits the handler but is not the program: there the
// signal keeps its default action, so that a worker told to stop stops.
// A signal that comes again while the first is being handled ends the
// program at once, as the user insists, but only from kRepeatSeconds on:
// timeout(1) sends its signal twice in a row, to the program and to its
// process group.  A signal that was ignored when the program started
// (nohup) stays ignored.
//
// The handler does only what is async-signal-safe: it reads and writes
// sig_atomic_t values, and calls getpid, clock_gettime, signal, raise and
// kill.
//
// Windows has neither SIGHUP nor sigaction nor kill, and no fork: there the
// C runtime's signal() takes SIGTERM (which only raise() sends there), and
// the handler notes it and raises SIGINT, which R's own handler turns into
// its interrupt; Ctrl-C is R's SIGINT as everywhere.  The runtime resets a
// signal to its default action before it calls the handler, so a second
// SIGTERM ends the program at once.  This part is compiled here by MinGW-w64
// (make builds) but has not run on Windows.
#include "boundary.h"

#include <csignal>

#include <signal.h>

#ifdef _WIN32

namespace {

constexpr int kHandled[] = {SIGTERM};
constexpr int kCount = sizeof kHandled / sizeof kHandled[0];

volatile std::sig_atomic_t caught = 0;
void (*saved[kCount])(int);
bool installed = false;

extern "C" void onTermination(int sig) {
  if (caught == 0) caught = sig;
  std::raise(SIGINT);
}

}  // namespace

extern "C" SEXP varnik_signals(SEXP on) {
  int what = Rf_asLogical(on);
  if (what == TRUE && !installed) {
    caught = 0;
    for (int i = 0; i < kCount; ++i) {
      saved[i] = std::signal(kHandled[i], onTermination);
      // A signal ignored from the start stays ignored.
      if (saved[i] == SIG_IGN) std::signal(kHandled[i], SIG_IGN);
    }
    installed = true;
  } else if (what == FALSE && installed) {
    for (int i = 0; i < kCount; ++i)
      if (saved[i] != SIG_ERR) std::signal(kHandled[i], saved[i]);
    installed = false;
  }
  return Rf_ScalarInteger(caught);
}

#else  // POSIX

#include <time.h>
#include <unistd.h>

namespace {

constexpr int kHandled[] = {SIGTERM, SIGHUP};
constexpr int kCount = sizeof kHandled / sizeof kHandled[0];

// A repeat of the signal sooner than this is the same request.
constexpr long kRepeatSeconds = 2;

volatile std::sig_atomic_t caught = 0;
volatile std::sig_atomic_t caughtAt = 0;  // CLOCK_MONOTONIC seconds
volatile pid_t owner = 0;
struct sigaction saved[kCount];
bool installed = false;

long monotonicSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

extern "C" void onTermination(int sig) {
  if (getpid() != owner ||
      (caught != 0 && monotonicSeconds() - caughtAt >= kRepeatSeconds)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  if (caught != 0) return;
  caught = sig;
  caughtAt = static_cast<std::sig_atomic_t>(monotonicSeconds());
  kill(getpid(), SIGINT);
}

}  // namespace

// varnik_signals(on): TRUE installs the handlers (and forgets a signal caught
// before), FALSE restores the actions that were in force, NA only asks.
// Returns the number of the signal caught since the handlers were
// installed, 0 for none.
extern "C" SEXP varnik_signals(SEXP on) {
  int what = Rf_asLogical(on);
  if (what == TRUE && !installed) {
    caught = 0;
    owner = getpid();
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: see above
    for (int i = 0; i < kCount; ++i) {
      sigaction(kHandled[i], nullptr, &saved[i]);
      // A signal ignored from the start (nohup) stays ignored.
      if (saved[i].sa_handler != SIG_IGN) sigaction(kHandled[i], &action, nullptr);
    }
    installed = true;
  } else if (what == FALSE && installed) {
    for (int i = 0; i < kCount; ++i) sigaction(kHandled[i], &saved[i], nullptr);
    installed = false;
  }
  return Rf_ScalarInteger(caught);
}

#endif  // POSIX
