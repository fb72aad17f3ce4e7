// The R boundary of Cpolychoric when an R call on fn's value raises: the
// error reaches R as an R error, the call's memory is released, and GSL's
// error handler is the one in force before the call.  fn's element 0 is an
// ALTREP vector whose data cannot be materialised: REAL() on it raises.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <malloc.h>

#include "embedded_r.h"
#include "boundary.h"

#include <R_ext/Altrep.h>

namespace {

R_altrep_class_t unmaterialisable;

R_xlen_t lengthOf(SEXP) { return 1000; }
void* dataOf(SEXP, Rboolean) {
  Rf_error("this vector cannot be materialised");
  return nullptr;
}
const void* noData(SEXP) { return nullptr; }

void registerClass() {
  static bool done = false;
  if (done) return;
  unmaterialisable = R_make_altreal_class("unmaterialisable", "varnikTests", nullptr);
  R_set_altrep_Length_method(unmaterialisable, lengthOf);
  R_set_altvec_Dataptr_method(unmaterialisable, dataOf);
  R_set_altvec_Dataptr_or_null_method(unmaterialisable, noData);
  done = true;
}

// One Cpolychoric call on a 40 x 2 matrix with nrep replicates, whose fn
// returns the unmaterialisable vector on its call number `failing`.
struct Call {
  int nrep, failing;
};

void runCall(void* data) {
  const Call* c = static_cast<const Call*>(data);
  SEXP env = Rf_protect(R_NewEnv(R_GlobalEnv, TRUE, 29));
  Rf_defineVar(Rf_install("bad"), R_new_altrep(unmaterialisable, R_NilValue, R_NilValue), env);
  Rf_defineVar(Rf_install("failing"), Rf_ScalarInteger(c->failing), env);
  // Should either expression fail, the call returns without an R error and
  // the test fails.
  SEXP fn = varnik_test::evalR(
      "local({ calls <- 0L; function(m) { calls <<- calls + 1L;"
      " if (calls == failing) list(bad) else list(m) } })",
      env);
  if (fn != nullptr) {
    Rf_protect(fn);
    SEXP x = varnik_test::evalR("matrix(as.integer(c(0:3, 3:0) %% 4), 40, 2)", env);
    if (x != nullptr) {
      Rf_protect(x);
      Cpolychoric(x, Rf_ScalarInteger(2), Rf_ScalarInteger(c->nrep), fn, env);
      Rf_unprotect(1);
    }
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
}

void canaryHandler(const char*, const char*, int, int) {}

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(Boundary, UnmaterialisableElementIsAnRError) {
  registerClass();
  // Observed pass, then a replicate (after the replicate store is taken).
  const Call cases[] = {{0, 1}, {3, 1}, {200000, 2}};
  for (const Call& c : cases) {
    gsl_error_handler_t* before = gsl_set_error_handler(&canaryHandler);
    const Rboolean ok = R_ToplevelExec(runCall, const_cast<Call*>(&c));
    EXPECT_FALSE(ok) << "nrep " << c.nrep << ": no R error";
    EXPECT_EQ(gsl_set_error_handler(before), &canaryHandler)
        << "nrep " << c.nrep << ": GSL's error handler was left replaced";
  }
}

TEST(Boundary, RepeatedFailuresLeaveNoMemoryBehind) {
  registerClass();
  // Each call takes a replicate store of 200000 x 2 doubles (3.2 MB) before
  // fn fails; lost, twenty calls would leave 64 MB behind.
  const Call c = {200000, 2};
  R_ToplevelExec(runCall, const_cast<Call*>(&c));
  R_gc();
  const size_t start = heapInUse();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(R_ToplevelExec(runCall, const_cast<Call*>(&c)));
  R_gc();
  const size_t end = heapInUse();
  EXPECT_LT(end, start + (8u << 20)) << "heap grew from " << start << " to " << end << " bytes";
  EXPECT_EQ(gsl_set_error_handler(nullptr), nullptr) << "GSL's own handler is not back";
}

}  // namespace
