// The embedded R that every native test, the sanitizer canary, the fuzz
// target and the native benchmarks run in.  R comes first because
// NA_INTEGER only holds its value once R is initialised, and R_isort,
// Rf_qnorm5 and the interpreter the R-facing tests call are R's own.
//
// R_HOME is taken from the environment when set, otherwise from the build
// (VARNIK_R_HOME, defined by CMake for every target that includes this).
// R's own signal handlers are not installed: a crash or a sanitizer report
// is then the test's, not R's "caught segfault".
#ifndef VARNIK_TEST_EMBEDDED_R_H
#define VARNIK_TEST_EMBEDDED_R_H

#include <cstdlib>

#include <Rembedded.h>
#define R_INTERFACE_PTRS
#include <Rinterface.h>

namespace varnik_test {

inline void startR() {
  setenv("R_HOME", VARNIK_R_HOME, 0);
  R_SignalHandlers = 0;
  static char name[] = "R", vanilla[] = "--vanilla", silent[] = "--silent", noEcho[] = "--no-echo";
  static char* args[] = {name, vanilla, silent, noEcho};
  Rf_initEmbeddedR(4, args);
}

inline void stopR() { Rf_endEmbeddedR(0); }

}  // namespace varnik_test

#endif  // VARNIK_TEST_EMBEDDED_R_H
