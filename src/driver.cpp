// driver.cpp: the R entry point Cpolychoric and the parallel-analysis driver.
//
// One call of Cpolychoric(data, type, nrep, fn, env):
//   1. the polychoric correlation matrix of the observed codes;
//   2. fn(M) evaluated in env, M an R matrix holding that correlation matrix;
//      the eigenvalues of element 0 of the list fn returns, smallest first;
//   3. the same for nrep replicate data sets, each column drawn from its
//      observed marginal proportions, missing cells kept where they are;
//   4. list(observed eigenvalues, all replicate eigenvalues).
//
// The R boundary follows one rule: R API calls that can raise an R error run
// under R_UnwindProtect, which turns the error's longjmp into a C++ exception
// (so every destructor runs: scratch memory, the generator, the protection
// count, GSL's error handler); the longjmp is resumed, or the R error raised,
// only after the C++ body has returned.  GSL's error handler, which would
// abort() R, is replaced for the length of a call by one that records the
// message; the driver turns it into an R error.
#include "varnik.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gsl/gsl_errno.h>

#include <R_ext/Utils.h>

namespace {

// An R error (or interrupt) caught by R_UnwindProtect: resumed at the boundary.
struct RUnwind {
  SEXP token;
};

// An error of our own, raised as an R error at the boundary.
class DriverError : public std::exception {
 public:
  explicit DriverError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Runs code() under R_UnwindProtect with the call's continuation token.
template <class Code>
SEXP unwindProtect(SEXP token, Code&& code) {
  std::jmp_buf jump;
  // Only this frame lies between setjmp and the longjmp from the cleanup:
  // the longjmp skips no destructor.
  if (setjmp(jump)) throw RUnwind{token};
  using Body = std::remove_reference_t<Code>;
  return R_UnwindProtect(
      [](void* data) -> SEXP { return (*static_cast<Body*>(data))(); }, &code,
      [](void* data, Rboolean jumping) {
        if (jumping) std::longjmp(*static_cast<std::jmp_buf*>(data), 1);
      },
      &jump, token);
}

// The value of an R API call that may raise but returns no SEXP (REAL on an
// ALTREP vector allocates, XLENGTH dispatches to its class), read under the
// protection.
template <class Code>
auto unwindRead(SEXP token, Code&& code) -> decltype(code()) {
  decltype(code()) out{};
  unwindProtect(token, [&] {
    out = code();
    return R_NilValue;
  });
  return out;
}

// Protections taken during the call, released when the call ends however it ends.
class Protections {
 public:
  SEXP add(SEXP x) {
    Rf_protect(x);
    ++count_;
    return x;
  }
  void release(int n) {
    Rf_unprotect(n);
    count_ -= n;
  }
  ~Protections() {
    if (count_ > 0) Rf_unprotect(count_);
  }

 private:
  int count_ = 0;
};

// GSL errors during a call: recorded, never abort().  The handler in force
// before the call is back in place when the guard goes.
struct GslErrorState {
  bool failed = false;
  char message[512] = {0};
};
GslErrorState* gslState = nullptr;

void recordGslError(const char* reason, const char* file, int line, int gsl_errno) {
  (void)file;
  (void)line;
  if (gslState == nullptr || gslState->failed) return;
  gslState->failed = true;
  std::snprintf(gslState->message, sizeof gslState->message, "GSL error %d: %s", gsl_errno,
                reason ? reason : "unknown");
}

class GslHandlerGuard {
 public:
  GslHandlerGuard() : previousState_(gslState), previous_(gsl_set_error_handler(&recordGslError)) {
    gslState = &state_;
  }
  ~GslHandlerGuard() {
    gsl_set_error_handler(previous_);
    gslState = previousState_;
  }
  void check() const {
    if (state_.failed) throw DriverError(state_.message);
  }

 private:
  GslErrorState state_;
  GslErrorState* previousState_;
  gsl_error_handler_t* previous_;
};

struct RngDeleter {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};

// The seed: calendar seconds times the process id, modulo 2^32.
unsigned long clockSeed() {
  const auto t = static_cast<std::uint32_t>(static_cast<unsigned long long>(std::time(nullptr)));
  const auto p = static_cast<std::uint32_t>(getpid());
  return static_cast<std::uint32_t>(t * p);
}

bool isNumberLike(SEXP x) {
  const int t = TYPEOF(x);
  return (t == LGLSXP || t == INTSXP || t == REALSXP) && XLENGTH(x) >= 1;
}

// What fn returned, in words, for an error message; length is that of a
// vector, read by the caller under the protection.
std::string describe(SEXP value, R_xlen_t length) {
  std::string s = std::string("an object of type '") + Rf_type2char(TYPEOF(value)) + "'";
  if (Rf_isVector(value)) s += " and length " + std::to_string(static_cast<long long>(length));
  return s;
}

R_xlen_t vectorLength(SEXP token, SEXP x) {
  return Rf_isVector(x) ? unwindRead(token, [&] { return XLENGTH(x); }) : 0;
}

// Per column, what the replicates draw from: the category count k and the
// marginal proportions (over all rows, as the polytomous draw wants them),
// and for binary simulation the share of code 1 among the non-missing cells.
struct ColumnMargins {
  int k = 1;
  std::vector<double> prob;
  double binaryShare[2] = {0.0, 0.0};
  std::unique_ptr<varnik::CategoryDraw> draw;  // the polytomous draw, set up once
};

// Replaces each code of column by its rank among the column's distinct
// non-missing codes (the smallest is 0), as the observed pass takes them;
// NA stays NA.  A column coded 0..k-1 with every code present is its own
// ranks and is left as it is.
void rankCodes(std::vector<int>& column, std::vector<int>& levels) {
  levels.clear();
  for (int v : column)
    if (v != NA_INTEGER) levels.push_back(v);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  if (levels.empty() || (levels.front() == 0 && levels.back() == static_cast<int>(levels.size()) - 1))
    return;
  for (int& v : column)
    if (v != NA_INTEGER)
      v = static_cast<int>(std::lower_bound(levels.begin(), levels.end(), v) - levels.begin());
}

std::vector<ColumnMargins> columnMargins(const int* data, int nrow, int ncol) {
  std::vector<ColumnMargins> margins(static_cast<size_t>(ncol));
  std::vector<int> column(static_cast<size_t>(nrow)), levels;
  for (int j = 0; j < ncol; ++j) {
    ColumnMargins& m = margins[j];
    const int* observed = data + static_cast<size_t>(j) * nrow;
    copy(column.data(), const_cast<int*>(observed), nrow);
    rankCodes(column, levels);  // a column that skips a code keeps its proportions
    m.k = 1;
    unique(column.data(), nrow, &m.k);  // before the shift: NA is no category

    // Binary draws: P(1) is the share of category 1 among the non-missing
    // cells, which is prob[1] itself when no cell is missing.  A single
    // category draws 0 (its only category) with success probability 0.
    int present = 0, ones = 0;
    for (int i = 0; i < nrow; ++i) {
      if (column[i] == NA_INTEGER) continue;
      ++present;
      ones += (column[i] == 1);
    }

    vecplus(column.data(), nrow);
    m.prob.assign(static_cast<size_t>(m.k), 0.0);
    probabilities(column.data(), nrow, m.k, m.prob.data());
    m.draw = std::make_unique<varnik::CategoryDraw>(m.k, m.prob.data());
    if (m.k >= 2 && present > 0)
      m.binaryShare[1] =
          (present == nrow) ? m.prob[1] : static_cast<double>(ones) / static_cast<double>(present);
  }
  return margins;
}

// Eigenvalues of the matrix in element 0 of fn's value; the protections it
// takes (the call, the value and the element: kEvaluationProtections) are
// left for the caller to release.  Every R call on fn's value runs under the
// protection: its element 0 may be an ALTREP vector whose data must be
// materialised, and that can fail with an R error.
constexpr int kEvaluationProtections = 3;
void evaluateAndDecompose(SEXP token, SEXP fn, SEXP env, SEXP M, const double* cor, int ncol,
                          double* evals, Protections& protect, const GslHandlerGuard& gsl) {
  const size_t cells = static_cast<size_t>(ncol) * ncol;
  std::memcpy(REAL(M), cor, sizeof(double) * cells);
  SEXP call = protect.add(unwindProtect(token, [&] { return Rf_lang2(fn, M); }));
  SEXP value = protect.add(unwindProtect(token, [&] { return Rf_eval(call, env); }));
  const R_xlen_t length = vectorLength(token, value);
  if (TYPEOF(value) != VECSXP || length < 1)
    throw DriverError("fn must return a list whose first element is a double matrix of " +
                      std::to_string(ncol) + " x " + std::to_string(ncol) + " values; it returned " +
                      describe(value, length));
  SEXP element = protect.add(unwindProtect(token, [&] { return VECTOR_ELT(value, 0); }));
  const R_xlen_t elementLength = vectorLength(token, element);
  if (TYPEOF(element) != REALSXP || static_cast<size_t>(elementLength) < cells)
    throw DriverError("the first element of the list fn returns must be a double vector of at least " +
                      std::to_string(cells) + " values; it is " + describe(element, elementLength));
  const double* values = unwindRead(token, [&]() -> const double* { return REAL(element); });
  for (size_t t = 0; t < cells; ++t)
    if (!std::isfinite(values[t]))
      throw DriverError("the matrix fn returns holds a non-finite value (NA, NaN or Inf) at position " +
                        std::to_string(t + 1) + "; its eigenvalues are undefined");
  eigenvalues(const_cast<double*>(values), ncol, evals);
  gsl.check();
  for (int i = 0; i < ncol; ++i)
    if (!std::isfinite(evals[i]))
      throw DriverError("the eigenvalues of the matrix fn returns are not finite: its values are "
                        "too large to decompose");
}

SEXP analyse(SEXP token, SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env) {
  // Every argument is checked before anything is taken.
  SEXP dim = Rf_getAttrib(data, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    throw DriverError("data must be a matrix: it needs a dim attribute of two integers");
  const int dataType = TYPEOF(data);
  if (dataType != LGLSXP && dataType != INTSXP && dataType != REALSXP)
    throw DriverError(std::string("data must be an integer, double or logical matrix, not of type '") +
                      Rf_type2char(dataType) + "'");
  const int nrow = unwindRead(token, [&] { return INTEGER_ELT(dim, 0); });
  const int ncol = unwindRead(token, [&] { return INTEGER_ELT(dim, 1); });
  if (nrow == NA_INTEGER || ncol == NA_INTEGER || nrow < 1 || ncol < 1)
    throw DriverError("data must have at least one row and one column");
  if (static_cast<R_xlen_t>(nrow) * ncol != vectorLength(token, data))
    throw DriverError("data has a dim attribute that does not match its length");
  if (!isNumberLike(type)) throw DriverError("type must be a number");
  if (!isNumberLike(nrep)) throw DriverError("nrep must be a number");
  if (!Rf_isFunction(fn)) throw DriverError("fn must be a function");
  if (!Rf_isEnvironment(env)) throw DriverError("env must be an environment");
  const double limit = 2147483648.0;  // 2^31: every element count is a 32-bit int
  if (static_cast<double>(ncol) * ncol >= limit || static_cast<double>(nrow) * ncol >= limit)
    throw DriverError("data is too large: nrow * ncol and ncol * ncol must stay below 2^31");

  Protections protect;
  SEXP codes = protect.add(unwindProtect(token, [&] { return Rf_coerceVector(data, INTSXP); }));
  SEXP typeInt = protect.add(unwindProtect(token, [&] { return Rf_coerceVector(type, INTSXP); }));
  SEXP nrepInt = protect.add(unwindProtect(token, [&] { return Rf_coerceVector(nrep, INTSXP); }));
  const int typeCode = unwindRead(token, [&] { return Rf_asInteger(typeInt); });
  const int replicates = unwindRead(token, [&] { return Rf_asInteger(nrepInt); });
  if (replicates == NA_INTEGER || replicates < 0)
    throw DriverError("nrep must be a non-negative whole number, not NA or negative");
  if (static_cast<double>(replicates) * ncol >= limit)
    throw DriverError("nrep is too large: nrep * ncol must stay below 2^31");

  GslHandlerGuard gsl;
  const unsigned long seed = clockSeed();
  gsl_rng_env_setup();
  gsl.check();
  std::unique_ptr<gsl_rng, RngDeleter> rng(gsl_rng_alloc(gsl_rng_default));
  gsl.check();
  if (!rng) throw std::bad_alloc();
  gsl_rng_set(rng.get(), seed);

  int* observed = unwindRead(token, [&] { return INTEGER(codes); });
  const size_t n = static_cast<size_t>(ncol);
  std::vector<int> pair1(static_cast<size_t>(nrow)), pair2(static_cast<size_t>(nrow));
  std::vector<double> cor(n * n), evals(n);

  // A user interrupt, taken between replicates and every thousand pairs of a
  // pass, unwinds like an R error.
  const std::function<void()> checkInterrupt = [token] {
    unwindProtect(token, [] {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  };

  // Observed pass.
  varnik::polychoricMatrix(observed, pair1.data(), pair2.data(), ncol, nrow, cor.data(),
                           checkInterrupt);
  SEXP M = protect.add(unwindProtect(token, [&] { return Rf_allocMatrix(REALSXP, ncol, ncol); }));
  evaluateAndDecompose(token, fn, env, M, cor.data(), ncol, evals.data(), protect, gsl);
  SEXP observedValues =
      protect.add(unwindProtect(token, [&] { return Rf_allocVector(REALSXP, ncol); }));
  std::memcpy(REAL(observedValues), evals.data(), sizeof(double) * n);

  // Replicates.  The proportions depend on the observed data alone: found once.
  const std::vector<ColumnMargins> margins =
      replicates > 0 ? columnMargins(observed, nrow, ncol) : std::vector<ColumnMargins>();
  std::vector<double> store(static_cast<size_t>(replicates) * n);
  std::vector<int> sim(replicates > 0 ? static_cast<size_t>(nrow) * n : 0);
  for (int r = 0; r < replicates; ++r) {
    checkInterrupt();
    for (int j = 0; j < ncol; ++j) {
      const ColumnMargins& m = margins[j];
      if (typeCode == 1) {
        simulatedBin(ncol, nrow, j, rng.get(), const_cast<double*>(m.binaryShare), observed,
                     sim.data());
      } else {
        // What simulatedMulti writes, drawn without its per-draw set-up.
        const size_t offset = static_cast<size_t>(j) * nrow;
        const int* codes = observed + offset;
        int* out = sim.data() + offset;
        for (int i = 0; i < nrow; ++i)
          out[i] = (codes[i] == NA_INTEGER) ? NA_INTEGER : (*m.draw)(rng.get());
      }
    }
    varnik::polychoricMatrix(sim.data(), pair1.data(), pair2.data(), ncol, nrow, cor.data(),
                             checkInterrupt);
    evaluateAndDecompose(token, fn, env, M, cor.data(), ncol, evals.data(), protect, gsl);
    protect.release(kEvaluationProtections);
    std::memcpy(store.data() + static_cast<size_t>(r) * n, evals.data(), sizeof(double) * n);
  }

  // Result.
  const R_xlen_t storeLength = static_cast<R_xlen_t>(store.size());
  SEXP replicateValues =
      protect.add(unwindProtect(token, [&] { return Rf_allocVector(REALSXP, storeLength); }));
  if (storeLength > 0)
    std::memcpy(REAL(replicateValues), store.data(), sizeof(double) * store.size());
  SEXP result = protect.add(unwindProtect(token, [&] { return Rf_allocVector(VECSXP, 2); }));
  SET_VECTOR_ELT(result, 0, observedValues);
  SET_VECTOR_ELT(result, 1, replicateValues);
  return result;  // ~Protections releases every protection
}

}  // namespace

extern "C" {

SEXP Cpolychoric(SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env) {
  SEXP token = Rf_protect(R_MakeUnwindCont());
  SEXP result = R_NilValue;
  bool unwinding = false;
  char message[1024] = {0};
  try {
    result = analyse(token, data, type, nrep, fn, env);
  } catch (const RUnwind&) {
    unwinding = true;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, sizeof message, "Cpolychoric: cannot allocate the memory the analysis needs");
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "Cpolychoric: %s", e.what());
  } catch (...) {
    std::snprintf(message, sizeof message, "Cpolychoric: unexpected failure");
  }
  // Every C++ object of the call is gone by now.
  if (unwinding) R_ContinueUnwind(token);  // the token stays protected until the jump
  Rf_unprotect(1);
  if (message[0] != '\0') Rf_error("%s", message);
  return result;
}

}  // extern "C"
