// unique when its scratch cannot be allocated: an R error that names the
// routine and the column, with the caller's codes and counter untouched.
// This binary replaces the global operator new, so that allocations of a
// chosen size fail on request; everything else allocates as usual.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "internal.h"

namespace {

// Allocations of at least this many bytes throw std::bad_alloc (0: none do).
std::size_t failFrom = 0;

struct FailingAllocations {
  explicit FailingAllocations(std::size_t bytes) { failFrom = bytes; }
  ~FailingAllocations() { failFrom = 0; }
};

}  // namespace

void* operator new(std::size_t size) {
  if (failFrom != 0 && size >= failFrom) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct UniqueCall {
  std::vector<int>* codes;
  int* counter;
};

void callUnique(void* data) {
  auto* call = static_cast<UniqueCall*>(data);
  unique(call->codes->data(), static_cast<int>(call->codes->size()), call->counter);
}

TEST(UniqueMemory, NoRoomForTheScratchIsAnRError) {
  // Codes spread wider than the rows take the sorted path (n ints of scratch);
  // codes in a short range the marking path (range + 1 bytes).
  const int n = 4096;
  std::vector<int> wide(n), narrow(n);
  for (int i = 0; i < n; ++i) {
    wide[i] = (i % 3 == 0) ? NA_INTEGER : 1000 * (i % 7);
    narrow[i] = (i % 5 == 0) ? NA_INTEGER : i % 4;
  }
  struct Case {
    std::vector<int>* codes;
    int distinct;
    const char* what;
  };
  const Case cases[] = {{&wide, 7, "sorted"}, {&narrow, 4, "marked"}};
  for (const Case& c : cases) {
    const std::vector<int> before = *c.codes;
    int counter = 1;
    UniqueCall call{c.codes, &counter};
    {
      FailingAllocations failing(4);  // any scratch at all
      EXPECT_FALSE(R_ToplevelExec(callUnique, &call)) << c.what;
    }
    EXPECT_NE(std::strstr(R_curErrorBuf(),
                          "unique: not enough memory to count the distinct codes of a "
                          "column of 4096 rows"),
              nullptr)
        << c.what << ": " << R_curErrorBuf();
    EXPECT_EQ(counter, 1) << c.what;
    EXPECT_EQ(*c.codes, before) << c.what;

    // With memory the same column counts as usual, so the failure left no
    // state behind.
    EXPECT_TRUE(R_ToplevelExec(callUnique, &call)) << c.what;
    EXPECT_EQ(counter, c.distinct) << c.what;
  }
}

}  // namespace
