// The embedded R that every native test, the sanitizer canary, the fuzz
// target and the native benchmarks run in, and evalR, the tests' one way of
// asking it for a value.  R comes first because NA_INTEGER only holds its
// value once R is initialised, and R_isort, Rf_qnorm5 and the interpreter
// the R-facing tests call are R's own.
//
// R_HOME is taken from the environment when set, otherwise from the build
// (VARNIK_R_HOME, defined by CMake for every target that includes this).
// R's own signal handlers are not installed: a crash or a sanitizer report
// is then the test's, not R's "caught segfault".
#ifndef VARNIK_TEST_EMBEDDED_R_H
#define VARNIK_TEST_EMBEDDED_R_H

#include <cstdlib>
#include <string>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>
#include <R_ext/Parse.h>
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

// The value of the R expression `code` evaluated in env, or nullptr when it
// does not parse as one expression or its evaluation fails (R prints the
// error).  The value is not protected: protect it before R allocates again.
inline SEXP evalR(const std::string& code, SEXP env = R_GlobalEnv) {
  ParseStatus status;
  SEXP text = Rf_protect(Rf_mkString(code.c_str()));
  SEXP parsed = Rf_protect(R_ParseVector(text, -1, &status, R_NilValue));
  SEXP value = nullptr;
  if (status == PARSE_OK && Rf_xlength(parsed) == 1) {
    int failed = 0;
    value = R_tryEval(VECTOR_ELT(parsed, 0), env, &failed);
    if (failed) value = nullptr;
  }
  Rf_unprotect(2);
  return value;
}

}  // namespace varnik_test

#endif  // VARNIK_TEST_EMBEDDED_R_H
