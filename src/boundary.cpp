// boundary.cpp: the one place where C++ exceptions and R's longjmps meet.
//
// Every call the library makes into R that can raise an R error (allocation,
// coercion, evaluation of the caller's function, reading an ALTREP vector,
// an interrupt check) goes through Boundary::call or Boundary::read, and
// every GSL call of an entry point is made while Boundary has GSL's error
// handler replaced.  What cannot raise is called directly: type tests,
// attributes, the data of vectors the call allocated itself, and R's
// numerical functions (qnorm, pnorm, isort), used as a maths library.
// The pattern is cpp11's (protect.hpp):
//
//  - the code runs under R_UnwindProtect; should R jump out of it (an error,
//    an interrupt), the cleanup ends R's jump in the frame of call() with a
//    longjmp, and call() throws RUnwind: from there on C++ unwinds the stack
//    and every destructor runs (scratch memory, the generator, the
//    protections, GSL's handler);
//  - the entry point (runEntry) catches it, and every exception of ours,
//    after the body and all its objects are gone, and only then resumes R's
//    jump (R_ContinueUnwind) or raises the R error, in the call the user
//    made of the package's R functions (userCall);
//  - GSL's default handler calls abort(), which would end R: for the length
//    of a call a handler that records GSL's message is in force, and
//    checkGsl() turns a recorded message into an R error.
//
// The rule that makes this sound: the code handed to call() and read() owns
// no C++ object.  It may use objects that live outside it (by reference),
// but it creates none that needs a destructor (no std::string, vector or
// smart pointer), because R leaves it by a longjmp, and a longjmp runs no
// destructor.  Between the setjmp in call() and that longjmp lies only R's
// own C code, and call() itself holds nothing that needs destroying.
#include "boundary.h"

#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <new>

#include <gsl/gsl_errno.h>

#include <R_ext/Utils.h>

namespace varnik {

namespace {

// An R error or interrupt caught by R_UnwindProtect, resumed at the entry point.
struct RUnwind {};

// The boundary of the call in progress, whose record GSL's errors go to.
Boundary* current = nullptr;
// Guards the record of GSL's errors, which worker threads may write.
std::mutex gslMutex;

void recordGslError(const char* reason, const char* file, int line, int gsl_errno) {
  (void)file;
  (void)line;
  if (current != nullptr) current->gslFailed(reason, gsl_errno);
}

// The call of the package's R function the user made (polychoric_matrix(x),
// parallel_analysis(x, ...)), as the package's user_call() finds it on R's
// stack; R_NilValue when the package's namespace is not loaded (a program
// embedding R calls the routines itself) or no such call is running.  R
// would name the internal function that made the .Call instead.
SEXP userCall() {
  SEXP name = Rf_protect(Rf_mkString("varnik"));
  SEXP loaded = Rf_protect(Rf_lang2(Rf_install("isNamespaceLoaded"), name));
  if (!Rf_asLogical(Rf_eval(loaded, R_BaseEnv))) {
    Rf_unprotect(2);
    return R_NilValue;
  }
  SEXP ns = Rf_protect(R_FindNamespace(name));
  SEXP find = Rf_protect(Rf_lang1(Rf_install("user_call")));
  SEXP call = Rf_eval(find, ns);
  Rf_unprotect(4);
  return call;
}

}  // namespace

Boundary::Boundary(SEXP token)
    : token_(token),
      outer_(current),
      previousHandler_(gsl_set_error_handler(&recordGslError)) {
  current = this;
}

Boundary::~Boundary() {
  gsl_set_error_handler(previousHandler_);
  current = outer_;
  if (protections_ > 0) Rf_unprotect(protections_);
}

SEXP Boundary::unwindProtect(SEXP (*code)(void*), void* data) {
  std::jmp_buf jump;
  if (setjmp(jump)) throw RUnwind{};
  return R_UnwindProtect(
      code, data,
      [](void* jumpTo, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf*>(jumpTo), 1);
      },
      &jump, token_);
}

SEXP Boundary::protect(SEXP x) {
  Rf_protect(x);
  ++protections_;
  return x;
}

void Boundary::releaseTo(int count) {
  if (protections_ > count) {
    Rf_unprotect(protections_ - count);
    protections_ = count;
  }
}

void Boundary::checkInterrupt() {
  call([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

void Boundary::gslFailed(const char* reason, int gsl_errno) {
  // Worker threads of an entry point report here too.
  std::lock_guard<std::mutex> lock(gslMutex);
  if (gslFailed_) return;  // the first error is the one reported
  gslFailed_ = true;
  std::snprintf(gslMessage_, sizeof gslMessage_, "GSL error %d: %s", gsl_errno,
                reason ? reason : "unknown");
}

void Boundary::checkGsl() const {
  std::lock_guard<std::mutex> lock(gslMutex);
  if (gslFailed_) throw Error(gslMessage_);
}

SEXP runEntry(const char* name, EntryBody body, void* data) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  SEXP result = R_NilValue;
  bool unwinding = false;
  char message[1024] = {0};
  try {
    Boundary boundary(token);
    result = body(boundary, data);
  } catch (const RUnwind&) {
    unwinding = true;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "%s: cannot allocate the memory the analysis needs",
                  name);
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s: %s", name, e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "%s: unexpected failure", name);
  }
  // Every C++ object of the call is gone by now; the result, no longer
  // protected, is returned before R allocates again.
  if (unwinding) R_ContinueUnwind(token);  // the token stays protected until the jump
  Rf_unprotect(1);
  if (message[0] != '\0') {
    SEXP call = userCall();
    if (call != R_NilValue) Rf_errorcall(call, "%s", message);
    Rf_error("%s", message);
  }
  return result;
}

}  // namespace varnik
