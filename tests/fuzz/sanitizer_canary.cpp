// A deliberate fault per run, so the sanitizer build proves that it catches
// each kind it is there for, in the same setting as the native tests (an
// embedded R started first, R's allocations alive and the leak report on).
//
//   sanitizer_canary none       exits 0 with no report: R's own allocations
//                               are not taken for a leak
//   sanitizer_canary overflow   heap-buffer-overflow (AddressSanitizer)
//   sanitizer_canary leak       a definitely lost block (LeakSanitizer)
//   sanitizer_canary overflow-int  signed overflow (UndefinedBehaviorSanitizer)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "embedded_r.h"
#include "varnik.h"

namespace {

// Opaque to the optimiser, so each fault survives -O2.
volatile int sink;
int* volatile lost;

int run(const char* what) {
  if (std::strcmp(what, "none") == 0) return 0;
  if (std::strcmp(what, "overflow") == 0) {
    int* a = static_cast<int*>(std::malloc(4 * sizeof(int)));
    int n = 5;  // one past the end
    int top = 0;
    max_array(a, &n, &top);  // a varnik routine reads past the block
    sink = top;
    std::free(a);
    return 0;
  }
  if (std::strcmp(what, "leak") == 0) {
    lost = static_cast<int*>(std::malloc(1000 * sizeof(int)));
    lost[0] = 1;
    sink = lost[0];
    lost = nullptr;
    return 0;
  }
  if (std::strcmp(what, "overflow-int") == 0) {
    volatile int big = 2147483647;
    sink = big + 1;
    return 0;
  }
  std::fprintf(stderr, "sanitizer_canary: unknown fault '%s'\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sanitizer_canary none|overflow|leak|overflow-int\n");
    return 2;
  }
  varnik_test::startR();
  const int status = run(argv[1]);
  varnik_test::stopR();
  return status;
}
