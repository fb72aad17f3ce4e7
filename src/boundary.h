// boundary.h: where the native library meets R: the boundary every entry
// point runs in (boundary.cpp says why it is built so), the readers of the
// arguments R hands over and the makers of the values returned
// (arguments.cpp), and the routines registered for the package's own R
// code.
#ifndef VARNIK_BOUNDARY_H
#define VARNIK_BOUNDARY_H

#include "internal.h"

#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

// Routines that only the package's own R code calls with .Call, each named
// varnik_<what>, beside what it serves: registered in init.cpp's table, and
// hidden like everything not marked VARNIK_EXPORT, so they are reached
// through the registration alone.
extern "C" {
// SIGTERM and SIGHUP made into R's interrupt while the command-line program
// runs (signals.cpp).
SEXP varnik_signals(SEXP on);
// The threads kept between calls stopped and joined, before the package's
// shared object is unloaded (init.cpp, team.cpp).
SEXP varnik_release_threads();
// Per column of an integer or logical matrix, or of a list of columns (others
// than integer and logical ones left out): the smallest and largest value,
// the missing count and the count of each value (columns.cpp).
SEXP varnik_scan_columns(SEXP x, SEXP nrow, SEXP threads);
// The first row (1-based) of prepared items' codes in which none is
// missing, 0 when there is none (columns.cpp).
SEXP varnik_complete_row(SEXP codes);
// What kind of file a path names, and the whole of a stream read with
// interrupts served (files.cpp).
SEXP varnik_file_type(SEXP path);
SEXP varnik_read_stream(SEXP path);
// The polychoric matrix of prepared items, with the pairs that have no
// correlation listed, on up to `threads` threads (polychoric.cpp).
SEXP varnik_correlation(SEXP codes, SEXP exact, SEXP threads);
// The observed pass and any number of replicates, every method asked for
// (or the user's function fn) applied to every matrix, on a pool of threads
// (analysis.cpp).
SEXP varnik_analysis(SEXP codes, SEXP streams, SEXP methods, SEXP threads, SEXP exact,
                     SEXP observe, SEXP tick, SEXP draws, SEXP fn);
// The replicate codes of some streams (draws.cpp).
SEXP varnik_draw(SEXP codes, SEXP streams, SEXP draws);
// The eigenvalues of a matrix, as the analysis takes them (eigenvalues.cpp).
SEXP varnik_eigenvalues(SEXP m);
// The one-factor minimum-residual communalities of a correlation matrix
// (reduced.cpp).
SEXP varnik_communalities(SEXP r);
}  // extern "C"

// Registered internal routines of the retention criteria's simulations
// (factor_model.cpp, comparison_data.cpp).
extern "C" {
SEXP varnik_factor_draw(SEXP codes, SEXP loadings, SEXP streams);
SEXP varnik_factor_replicates(SEXP codes, SEXP loadings, SEXP streams, SEXP threads, SEXP exact,
                              SEXP nextTarget, SEXP nextFactors);
SEXP varnik_cd_population(SEXP codes, SEXP loadings, SEXP stream, SEXP size, SEXP threads);
SEXP varnik_cd_samples(SEXP population, SEXP observed, SEXP rows, SEXP streams, SEXP threads,
                       SEXP exact, SEXP nextCodes, SEXP nextTarget, SEXP nextFactors,
                       SEXP nextStream, SEXP nextSize);
SEXP varnik_cd_search(SEXP codes, SEXP target, SEXP factors, SEXP stream, SEXP size, SEXP exact,
                      SEXP threads);
// The loadings of the iterated principal axis solution (principal_axis.cpp).
SEXP varnik_paf(SEXP r, SEXP factors);
}

namespace varnik {

// The R boundary (boundary.cpp, which says why it is built so).  Every R call
// that can raise an R error goes through Boundary::call or Boundary::read,
// and GSL's error handler is replaced for the length of an entry point.
//
// The rule for the code handed to call() and read(): it owns no C++ object.
// It may use objects that live outside it, by reference, but creates none
// that needs a destructor, because an R error leaves it by a longjmp, which
// runs no destructor.

class Boundary;
typedef SEXP (*EntryBody)(Boundary& boundary, void* data);
// Runs body(boundary, data) as the entry point called `name` (runEntry) and
// returns its value; an R error or interrupt inside is resumed, and an
// exception becomes an R error "name: message", once every C++ object of
// the body is destroyed.
SEXP runEntry(const char* name, EntryBody body, void* data);
template <class Body>
SEXP entryPoint(const char* name, Body&& body) {
  using Callable = std::remove_reference_t<Body>;
  return runEntry(
      name, [](Boundary& b, void* data) -> SEXP { return (*static_cast<Callable*>(data))(b); },
      static_cast<void*>(&body));
}

// The R side of one entry-point call: the continuation token of R's unwind
// protection, the protections taken (all released when the call ends, however
// it ends), and GSL's errors, recorded instead of ending the process.
class Boundary {
 public:
  Boundary(const Boundary&) = delete;
  Boundary& operator=(const Boundary&) = delete;

  // code(), which returns a SEXP, run under R's unwind protection.
  template <class Code>
  SEXP call(Code&& code) {
    using Callable = std::remove_reference_t<Code>;
    return unwindProtect([](void* data) -> SEXP { return (*static_cast<Callable*>(data))(); },
                         static_cast<void*>(&code));
  }
  // The value of an R call that returns no SEXP (a length, a data pointer),
  // under the same protection.
  template <class Code>
  auto read(Code&& code) -> decltype(code()) {
    decltype(code()) out{};
    call([&] {
      out = code();
      return R_NilValue;
    });
    return out;
  }
  // code(), which returns nothing, under the same protection.
  template <class Code>
  void run(Code&& code) {
    call([&] {
      code();
      return R_NilValue;
    });
  }

  // x protected until releaseTo() or the end of the call.
  SEXP protect(SEXP x);
  int protections() const { return protections_; }
  // Releases the protections taken after the first `count`.
  void releaseTo(int count);

  // R_CheckUserInterrupt: a pending interrupt unwinds like an R error.
  void checkInterrupt();
  // An Error if GSL has reported one during the call.
  void checkGsl() const;
  // Records a GSL error (called by the handler in force during the call).
  void gslFailed(const char* reason, int gsl_errno);

 private:
  friend SEXP runEntry(const char* name, EntryBody body, void* data);
  explicit Boundary(SEXP token);
  ~Boundary();
  SEXP unwindProtect(SEXP (*code)(void*), void* data);

  SEXP token_;
  int protections_ = 0;
  Boundary* outer_;  // the boundary of an enclosing call, if any
  void (*previousHandler_)(const char*, const char*, int, int);
  bool gslFailed_ = false;
  char gslMessage_[512] = {0};
};

// The arguments of the registered routines and the values they return
// (arguments.cpp).  A reader throws an Error that names the argument; the R
// object read must stay protected while what was read from it is used.

// The rows and columns of a matrix of R type `type` as R hands it over: its
// dim two whole numbers, not negative, whose product is the vector's length,
// or an Error "<what> must be <kind>" (a dim that overstates the length would
// have the reading run past the vector's end).
struct MatrixShape {
  int nrow, ncol;
};
MatrixShape matrixShape(Boundary& b, SEXP m, int type, const char* what, const char* kind);

// XLENGTH of a vector (0 for anything else), which an ALTREP vector's class
// computes and may fail in.
R_xlen_t readLength(Boundary& b, SEXP x);
// One number (integer, double or logical), not NA, as an int.
int readInt(Boundary& b, SEXP x, const char* name);
// TRUE or FALSE.
bool readFlag(Boundary& b, SEXP x, const char* name);
// One integer, not NA and not negative.
int readCount(Boundary& b, SEXP x, const char* name);
// The 7 x count integer matrix of L'Ecuyer-CMRG states, each checked: the
// count, and the data in *data.
int readStreams(Boundary& b, SEXP streams, const int** data);
// How replicates are drawn: a ReplicateDraws kind.
int readDrawKind(Boundary& b, SEXP draws);
// The order of a square double matrix.
int squareOrder(Boundary& b, SEXP m, const char* name);
// The view of prepared items as R hands them over: an integer (or logical)
// matrix of codes, or list(columns, matrix, offset, categories, nrow) as
// prepare_items makes it.
ColumnView readColumnView(Boundary& b, SEXP codes);

// The pairs (b, i) of `pairs`, 0-based, as a k x 2 integer matrix of 1-based
// item numbers, protected.
SEXP pairMatrix(Boundary& b, const std::vector<int>& pairs);
// A named list of the fields, protected.
SEXP namedList(Boundary& b, std::initializer_list<std::pair<const char*, SEXP>> fields);

}  // namespace varnik

#endif  // VARNIK_BOUNDARY_H
