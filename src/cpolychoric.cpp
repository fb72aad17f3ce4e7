// cpolychoric.cpp: the entry point Cpolychoric, an analysis with the
// user's function in one call of its own.
//
// One call of Cpolychoric(data, type, nrep, fn, env):
//   1. the polychoric correlation matrix of the observed codes;
//   2. fn(M) evaluated in env, M an R matrix holding that correlation matrix;
//      the eigenvalues of element 0 of the list fn returns, smallest first;
//   3. the same for nrep replicate data sets, each column drawn from its
//      observed marginal proportions, missing cells kept where they are;
//   4. list(observed eigenvalues, all replicate eigenvalues).
//
// It checks and coerces the arguments, owns the generator and the scratch
// of the call, and sequences the passes; the estimates come from
// polychoric.cpp, the replicate columns from simulation.cpp, the eigenvalues
// from eigenvalues.cpp.  Every R call it makes, and the GSL error handler,
// go through the R boundary (boundary.cpp), whose rule the code handed to
// Boundary::call and Boundary::read follows: it owns no C++ object.
#include "boundary.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gsl/gsl_rng.h>

namespace {

using varnik::Boundary;
using varnik::Error;

struct RngDeleter {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};

// The seed: calendar seconds times the process id, modulo 2^32.
unsigned long clockSeed() {
  const auto t = static_cast<std::uint32_t>(static_cast<unsigned long long>(std::time(nullptr)));
  const auto p = static_cast<std::uint32_t>(getpid());
  return static_cast<std::uint32_t>(t * p);
}

bool isNumberLike(Boundary& b, SEXP x) {
  const int t = TYPEOF(x);
  return (t == LGLSXP || t == INTSXP || t == REALSXP) && varnik::readLength(b, x) >= 1;
}

// What fn returned, in words, for an error message; length is that of a
// vector, read by the caller under the protection.
std::string describe(SEXP value, R_xlen_t length) {
  std::string s = std::string("an object of type '") + Rf_type2char(TYPEOF(value)) + "'";
  if (Rf_isVector(value)) s += " and length " + std::to_string(static_cast<long long>(length));
  return s;
}

// The arguments, checked before anything is taken, and coerced.
struct Arguments {
  const int* codes;  // the data matrix, nrow x ncol, column after column
  int nrow, ncol;
  int typeCode;      // 1: binary draws
  int replicates;
};

Arguments readArguments(Boundary& b, SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env) {
  SEXP dim = b.call([&] { return Rf_getAttrib(data, R_DimSymbol); });
  if (TYPEOF(dim) != INTSXP || varnik::readLength(b, dim) != 2)
    throw Error("data must be a matrix: it needs a dim attribute of two integers");
  const int dataType = TYPEOF(data);
  if (dataType != LGLSXP && dataType != INTSXP && dataType != REALSXP)
    throw Error(std::string("data must be an integer, double or logical matrix, not of type '") +
                Rf_type2char(dataType) + "'");
  const int nrow = b.read([&] { return INTEGER_ELT(dim, 0); });
  const int ncol = b.read([&] { return INTEGER_ELT(dim, 1); });
  if (nrow == NA_INTEGER || ncol == NA_INTEGER || nrow < 1 || ncol < 1)
    throw Error("data must have at least one row and one column");
  if (static_cast<R_xlen_t>(nrow) * ncol != varnik::readLength(b, data))
    throw Error("data has a dim attribute that does not match its length");
  if (!isNumberLike(b, type)) throw Error("type must be a number");
  if (!isNumberLike(b, nrep)) throw Error("nrep must be a number");
  if (!Rf_isFunction(fn)) throw Error("fn must be a function");
  if (!Rf_isEnvironment(env)) throw Error("env must be an environment");
  const double limit = 2147483648.0;  // 2^31: every element count is a 32-bit int
  if (static_cast<double>(ncol) * ncol >= limit || static_cast<double>(nrow) * ncol >= limit)
    throw Error("data is too large: nrow * ncol and ncol * ncol must stay below 2^31");

  SEXP codes = b.protect(b.call([&] { return Rf_coerceVector(data, INTSXP); }));
  SEXP typeInt = b.protect(b.call([&] { return Rf_coerceVector(type, INTSXP); }));
  SEXP nrepInt = b.protect(b.call([&] { return Rf_coerceVector(nrep, INTSXP); }));
  const int typeCode = b.read([&] { return Rf_asInteger(typeInt); });
  const int replicates = b.read([&] { return Rf_asInteger(nrepInt); });
  if (replicates == NA_INTEGER || replicates < 0)
    throw Error("nrep must be a non-negative whole number, not NA or negative");
  if (static_cast<double>(replicates) * ncol >= limit)
    throw Error("nrep is too large: nrep * ncol must stay below 2^31");
  const int* observed = b.read([&]() -> const int* { return INTEGER(codes); });
  return {observed, nrow, ncol, typeCode, replicates};
}

// fn(M) evaluated in env, and the eigenvalues of the matrix it returns.  M
// and the call fn(M) are made once for the whole analysis and stay
// protected; every pass refills M.  The value of each evaluation and its
// element 0 are protected while they are read and released before the
// eigenvalues are handed back.
class FnEigenvalues {
 public:
  FnEigenvalues(Boundary& b, SEXP fn, SEXP env, int ncol) : b_(b), env_(env), ncol_(ncol) {
    M_ = b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, ncol, ncol); }));
    SEXP M = M_;
    call_ = b.protect(b.call([&] { return Rf_lang2(fn, M); }));
  }

  void operator()(const double* cor, double* evals) {
    const int mark = b_.protections();
    const int ncol = ncol_;
    const size_t cells = static_cast<size_t>(ncol) * ncol;
    std::memcpy(REAL(M_), cor, sizeof(double) * cells);
    SEXP call = call_, env = env_;
    SEXP value = b_.protect(b_.call([&] { return Rf_eval(call, env); }));
    // Every R call on fn's value runs under the protection: its element 0
    // may be an ALTREP vector whose data must be materialised, and that can
    // fail with an R error.
    const R_xlen_t length = varnik::readLength(b_, value);
    if (TYPEOF(value) != VECSXP || length < 1)
      throw Error("fn must return a list whose first element is a double matrix of " +
                  std::to_string(ncol) + " x " + std::to_string(ncol) + " values; it returned " +
                  describe(value, length));
    SEXP element = b_.protect(b_.call([&] { return VECTOR_ELT(value, 0); }));
    const R_xlen_t elementLength = varnik::readLength(b_, element);
    if (TYPEOF(element) != REALSXP || static_cast<size_t>(elementLength) < cells)
      throw Error("the first element of the list fn returns must be a double vector of at least " +
                  std::to_string(cells) + " values; it is " + describe(element, elementLength));
    const double* values = b_.read([&]() -> const double* { return REAL(element); });
    for (size_t t = 0; t < cells; ++t)
      if (!std::isfinite(values[t]))
        throw Error("the matrix fn returns holds a non-finite value (NA, NaN or Inf) at position " +
                    std::to_string(t + 1) + "; its eigenvalues are undefined");
    varnik::symmetricEigenvalues(values, ncol, evals);
    b_.checkGsl();
    b_.releaseTo(mark);
    for (int i = 0; i < ncol; ++i)
      if (!std::isfinite(evals[i]))
        throw Error("the eigenvalues of the matrix fn returns are not finite: its values are "
                    "too large to decompose");
  }

 private:
  Boundary& b_;
  SEXP env_;
  int ncol_;
  SEXP M_ = R_NilValue, call_ = R_NilValue;
};

SEXP analyse(Boundary& b, SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env) {
  const Arguments a = readArguments(b, data, type, nrep, fn, env);
  const int nrow = a.nrow, ncol = a.ncol;

  const unsigned long seed = clockSeed();
  // GSL's environment (GSL_RNG_TYPE, GSL_RNG_SEED) is read, and GSL may
  // report or refuse what it holds, only by a call that draws: a call
  // without replicates sets nothing up.
  std::unique_ptr<gsl_rng, RngDeleter> rng;
  if (a.replicates > 0) {
    gsl_rng_env_setup();
    b.checkGsl();
    rng.reset(gsl_rng_alloc(gsl_rng_default));
    b.checkGsl();
    if (!rng) throw std::bad_alloc();
    gsl_rng_set(rng.get(), seed);
  }

  const size_t n = static_cast<size_t>(ncol);
  std::vector<int> pair1(static_cast<size_t>(nrow)), pair2(static_cast<size_t>(nrow));
  std::vector<double> cor(n * n), evals(n);
  // A user interrupt, taken between replicates and, every few tens of
  // milliseconds, between pairs and inside a pair's search, unwinds like an
  // R error.
  const std::function<void()> checkInterrupt = [&b] { b.checkInterrupt(); };

  // Observed pass.
  varnik::polychoricMatrix(a.codes, pair1.data(), pair2.data(), ncol, nrow, cor.data(),
                           checkInterrupt);
  FnEigenvalues fnEigenvalues(b, fn, env, ncol);
  fnEigenvalues(cor.data(), evals.data());
  SEXP observedValues = b.protect(b.call([&] { return Rf_allocVector(REALSXP, ncol); }));
  std::memcpy(REAL(observedValues), evals.data(), sizeof(double) * n);

  // Replicates.  What the columns are drawn from depends on the observed
  // data alone: found once.
  std::optional<varnik::ReplicateColumns> columns;
  if (a.replicates > 0) columns.emplace(a.codes, nrow, ncol);
  std::vector<double> store(static_cast<size_t>(a.replicates) * n);
  std::vector<int> sim(a.replicates > 0 ? static_cast<size_t>(nrow) * n : 0);
  for (int r = 0; r < a.replicates; ++r) {
    b.checkInterrupt();
    columns->draw(a.typeCode == 1, rng.get(), sim.data());
    varnik::polychoricMatrix(sim.data(), pair1.data(), pair2.data(), ncol, nrow, cor.data(),
                             checkInterrupt);
    fnEigenvalues(cor.data(), evals.data());
    std::memcpy(store.data() + static_cast<size_t>(r) * n, evals.data(), sizeof(double) * n);
  }

  // Result.
  const R_xlen_t storeLength = static_cast<R_xlen_t>(store.size());
  SEXP replicateValues = b.protect(b.call([&] { return Rf_allocVector(REALSXP, storeLength); }));
  if (storeLength > 0)
    std::memcpy(REAL(replicateValues), store.data(), sizeof(double) * store.size());
  SEXP result = b.protect(b.call([&] { return Rf_allocVector(VECSXP, 2); }));
  b.run([&] {
    SET_VECTOR_ELT(result, 0, observedValues);
    SET_VECTOR_ELT(result, 1, replicateValues);
  });
  return result;  // the boundary releases every protection
}

}  // namespace

extern "C" {

SEXP Cpolychoric(SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env) {
  return varnik::entryPoint("Cpolychoric", [&](Boundary& b) {
    return analyse(b, data, type, nrep, fn, env);
  });
}

}  // extern "C"
