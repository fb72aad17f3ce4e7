// boundary.h: where the native library meets R: the boundary every entry
// point runs in (boundary.cpp says why it is built so), the reading of the
// prepared items R hands over, and the routines registered for the
// package's own R code.
#ifndef VARNIK_BOUNDARY_H
#define VARNIK_BOUNDARY_H

#include "internal.h"

#include <type_traits>

// Routines that only the package's own R code calls with .Call, each named
// varnik_<what>: registered in init.cpp's table, and hidden like everything
// not marked VARNIK_EXPORT, so they are reached through the registration
// alone.
extern "C" {
// SIGTERM and SIGHUP made into R's interrupt while the command-line program
// runs (signals.cpp).
SEXP varnik_signals(SEXP on);
// Per column of an integer or logical matrix, or of a list of columns (others
// than integer and logical ones left out): the smallest and largest value,
// the missing count and the count of each value (columns.cpp).
SEXP varnik_scan_columns(SEXP x, SEXP nrow);
// What kind of file a path names, and the whole of a stream read with
// interrupts served (files.cpp).
SEXP varnik_file_type(SEXP path);
SEXP varnik_read_stream(SEXP path);
}  // extern "C"

// Registered internal routines of the whole analysis (analysis.cpp), reached
// through the registration table only.
extern "C" {
SEXP varnik_correlation(SEXP codes, SEXP exact);
SEXP varnik_analysis(SEXP codes, SEXP streams, SEXP methods, SEXP threads, SEXP exact,
                     SEXP observe, SEXP tick, SEXP draws);
SEXP varnik_draw(SEXP codes, SEXP streams, SEXP draws);
SEXP varnik_eigenvalues(SEXP m);
SEXP varnik_communalities(SEXP r);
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

// The rows and columns of a matrix of R type `type` as R hands it over: its
// dim two whole numbers, not negative, whose product is the vector's length,
// or an Error "<what> must be <kind>" (a dim that overstates the length would
// have the reading run past the vector's end).
struct MatrixShape {
  int nrow, ncol;
};
MatrixShape matrixShape(Boundary& b, SEXP m, int type, const char* what, const char* kind);

// The view of prepared items as R hands them over: an integer matrix of
// codes, or list(columns, matrix, offset, categories) as prepare_items
// makes it; the R object must stay protected while the view is used.
ColumnView readColumnView(Boundary& b, SEXP codes);

// The view of the codes of prepared items as R hands them over (driver.cpp);
// the object must stay protected while the view is used.
ItemCodes readItemCodes(Boundary& b, SEXP codes);

}  // namespace varnik

#endif  // VARNIK_BOUNDARY_H
