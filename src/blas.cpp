// blas.cpp: a threaded BLAS held at one thread while the analysis's own
// threads call LAPACK.
//
// The reduced matrices of the factor methods (reduced.cpp) call R's LAPACK,
// which calls R's BLAS.  A threaded BLAS as R's BLAS (OpenBLAS, as Debian's
// libopenblas0-pthread makes it through update-alternatives) starts threads
// of its own inside every call, from every thread of the pool at once: the
// pool's threads times the BLAS's, on the same cores.  Measured on 8 cores
// (a shared machine, medians of three), an analysis of 40 five-category
// items with method "efa" took 0.75 s so, 0.18 s with the BLAS at one
// thread, 0.26 s with the reference BLAS (bench/blas-threads.R).
//
// The BLAS is held at one thread on one thread of ours too: its threads may
// sum in another order than one thread does, and the numbers of an analysis
// must not depend on how many threads it runs on (under OpenBLAS they did,
// until it was held so).  OpenBLAS's setter and getter of its thread count
// are looked up at run time, never linked to (R may run with any BLAS), and
// the count is put back when the object goes, however the call ends.  Other
// BLAS libraries, and systems without dlsym (Windows), are left as they
// are.
#include "internal.h"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define VARNIK_LOOK_UP_BLAS 1
#else
#define VARNIK_LOOK_UP_BLAS 0
#endif

namespace varnik {

namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)();

struct OpenBlas {
  SetThreads set = nullptr;
  GetThreads get = nullptr;
};

OpenBlas lookUpOpenBlas() {
  OpenBlas found;
#if VARNIK_LOOK_UP_BLAS
  void* set = dlsym(RTLD_DEFAULT, "openblas_set_num_threads");
  void* get = dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
  if (set && get) {
    found.set = reinterpret_cast<SetThreads>(set);
    found.get = reinterpret_cast<GetThreads>(get);
  }
#endif
  return found;
}

const OpenBlas& openBlas() {
  static const OpenBlas blas = lookUpOpenBlas();
  return blas;
}

}  // namespace

BlasThreadsHeld::BlasThreadsHeld() {
  const OpenBlas& blas = openBlas();
  if (!blas.set) return;
  const int threads = blas.get();
  if (threads <= 1) return;
  blas.set(1);
  previous_ = threads;
}

BlasThreadsHeld::~BlasThreadsHeld() {
  if (previous_ > 1) openBlas().set(previous_);
}

}  // namespace varnik
