// varnik.h: the one shared header of the varnik native library: its exported
// boundary, the shared constants, and the internal interfaces its source
// files share (the R boundary among them, below).
//
// The library exports exactly the 25 routines declared below with
// VARNIK_EXPORT, with C linkage, plus R_init_varnik (init.cpp), which
// registers the routines R calls with .Call.  Everything else it defines has
// internal linkage or hidden visibility: the build compiles with R's
// CXX_VISIBILITY flag (hidden by default), and VARNIK_EXPORT is R's
// attribute_visible, which is empty where the platform has no such notion.
// The library's own code never calls an exported name: each exported routine
// wraps an internal function, and callers inside use that, so a routine of
// the same name in a library loaded before this one cannot take its place.
// Every source file includes this header first.
//
// Floating-point contraction is switched off here rather than by a compiler
// flag, because R CMD check calls such flags in src/Makevars non-portable:
// no a*b+c is ever fused into one rounding, so every estimate is the bits of
// the documented formulas taken one operation at a time, whatever the
// compiler's target offers.  That fixes varnik's own arithmetic only: the
// mathematical library's exp and log, and R's pnorm and qnorm, are whatever
// the platform provides (glibc, for one, picks its exp and log per
// processor), so the same bits hold for the same such functions, as on one
// machine; another processor or another mathematical library may differ in
// the last bits.
#ifndef VARNIK_H
#define VARNIK_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <R_ext/Visibility.h>
#define VARNIK_EXPORT attribute_visible

#include <gsl/gsl_rng.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Threshold sentinels standing for minus and plus infinity at the two ends of
// every threshold vector.  Only the rectangle probability recognises them (by
// exact equality, each on its own side); elsewhere they are plain numbers.
constexpr double CUT_MINUS_INF = -1000.0;
constexpr double CUT_PLUS_INF = 1000.0;

// Signature of a likelihood objective handed to the minimiser.
typedef double (*varnik_objective)(double, double*, double*, int, int, int*);

extern "C" {

// Normal-distribution numerics (normal.cpp).
VARNIK_EXPORT double nc(double x);
VARNIK_EXPORT double ndf(double x);
VARNIK_EXPORT double sgn(double x);
VARNIK_EXPORT double f(double x, double y, double hs, double ks, double rho);
VARNIK_EXPORT double N(double h, double k, double rho);
VARNIK_EXPORT double Ngen(double a1, double a2, double b1, double b2, double rho);

// Polychoric estimation (polychoric.cpp).
// unique adds the number of distinct non-missing codes of x, less one, to
// *counter; no memory for its scratch (n ints at most) is an R error.
VARNIK_EXPORT void unique(int* x, int n, int* counter);
VARNIK_EXPORT void bin(int* x, int* y, int n, int* r, int* codes);
VARNIK_EXPORT void tabulate(int* codes, int* n, int* max, int* table);
VARNIK_EXPORT void colcuts(int* table, int r, int c, int total, double* cuts);
VARNIK_EXPORT void rowcuts(int* table, int r, int c, int total, double* cuts);
VARNIK_EXPORT double function(double rho, double* rowcut, double* colcut, int r, int c,
                              int* table);
VARNIK_EXPORT void correlation(int* data, int* col1, int* col2, int ncol, int nrow, int m,
                               double* cor);

// Brent's minimiser (brent.cpp).
VARNIK_EXPORT double Brent_fmin(double lower, double upper, varnik_objective func, double tol,
                                double* rowcut, double* colcut, int r, int c, int* table);

// Replicate simulation (simulation.cpp).
VARNIK_EXPORT void probabilities(int* codes, int n, int k, double* prob);
VARNIK_EXPORT void simulatedBin(int ncol, int nrow, int j, gsl_rng* rng, double* prob, int* data,
                                int* sim);
VARNIK_EXPORT void simulatedMulti(int ncol, int nrow, int j, int k, double* prob, gsl_rng* rng,
                                  int* data, int* sim);

// Eigenvalues of a symmetric matrix (eigenvalues.cpp).
VARNIK_EXPORT void eigenvalues(double* mat, int n, double* evals);

// Entry point and driver (driver.cpp).
VARNIK_EXPORT SEXP Cpolychoric(SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env);

// Array utilities (arrays.cpp).
VARNIK_EXPORT void sum(int* x, int n, int* total);
VARNIK_EXPORT void vecplus(int* x, int n);
VARNIK_EXPORT int copy(int* to, int* from, int n);
VARNIK_EXPORT int copydoub(double* to, double* from, int n);
VARNIK_EXPORT void getColumn(int* mat, int* out, int nrow, int col);
VARNIK_EXPORT void max_array(int* x, int* n, int* maxval);

}  // extern "C"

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

// Internal interfaces shared between the library's own source files; hidden.
namespace varnik {

// Brent's minimiser over [lower, upper] of objective(t, data), the body of
// Brent_fmin (brent.cpp); the estimator of correlation runs it with its own
// likelihood, so the two take the same steps on the same values.
typedef double (*BrentObjective)(double t, void* data);
double brentMinimise(double lower, double upper, BrentObjective objective, void* data,
                     double tol);
// The same for any callable objective(t).
template <class Objective>
double brentMinimise(double lower, double upper, Objective&& objective, double tol) {
  using Callable = std::remove_reference_t<Objective>;
  return brentMinimise(
      lower, upper, [](double t, void* data) { return (*static_cast<Callable*>(data))(t); },
      static_cast<void*>(&objective), tol);
}

// The smallest double x whose exp(x) is not zero: exp(x) == 0.0 for every
// x below it.  ln(2^-1075) = -745.13321910194120..., and an exact exp below
// half the smallest subnormal 2^-1074 rounds to zero to nearest; this is the
// double just above that point (-745.13321910194111).  A sum of w * exp(x)
// terms with w > 0 that starts at +0.0 gains exactly nothing from such a
// term, so the quadrature skips the call.
constexpr double kExpUnderflow = -0x1.74910d52d3051p+9;

// The exp the product rule of N calls for its sixteen terms: glibc's
// implementation without its errno wrapper where the C library offers it
// (found at load time), std::exp otherwise; both give the same doubles.
typedef double (*ExpFunction)(double);
ExpFunction quadratureExp();
// True when that is std::exp (no lookup, or the lookup found nothing).
bool quadratureExpIsStandard();
// Replaces it (tests compare the two); nullptr restores std::exp.  Not to
// be called while other threads compute.
void useQuadratureExp(ExpFunction exp);

// Ngen's body, which the likelihood calls rather than the exported name.
double rectangleProbability(double a1, double a2, double b1, double b2, double rho);

// N and nc without the exported symbols' interposable calls.
double bivariateNormal(double h, double k, double rho);
double normalCdf(double x);
// N(h, k, rho) for a caller that knows nc(h), nc(k) and nc(0) already.
double bivariateNormalKnown(double h, double k, double rho, double ncH, double ncK,
                            double ncZero);

// P(X <= h, Y <= k) for a standard bivariate normal pair with correlation
// rho, accurate to 1e-14 for every |rho| <= 1; h and k may be infinite.
// NaN for a NaN argument or |rho| > 1.  Genz's algorithm (normal.cpp).
double bivariateNormalAccurate(double h, double k, double rho);

// The exact two-step maximum-likelihood estimate of the correlation of an
// r x c table (exact.cpp): thresholds rowcut[0..r] and colcut[0..c] fixed
// as given (CUT_MINUS_INF and CUT_PLUS_INF at the ends), the likelihood's
// cell probabilities from bivariateNormalAccurate, its maximum found from
// the start rho (the fast estimate).  rho itself when the table has fewer
// than two rows or columns, or when the likelihood rises all the way to
// |rho| = 1.
double refineExact(const int* table, int r, int c, const double* rowcut, const double* colcut,
                   double rho);

// The items' codes as the routines that take prepared items read them,
// without a matrix of their own: column j's codes are column[j][t] -
// offset[j] (NA_INTEGER missing), so that the columns of a data frame, or
// of a matrix coded 1..k, are read where they are.  count[j] is the
// column's number of categories when every code 0..count[j] - 1 is known
// to occur (found by the scan that prepared the items), or -1 when it is
// to be found from the codes, which then need no offset (columns.cpp).
class Boundary;
struct ColumnView {
  int nrow = 0, ncol = 0;
  std::vector<const int*> column;
  std::vector<int> offset;
  std::vector<int> count;
};
// The view of a dense nrow x ncol code matrix, column after column.
ColumnView denseView(const int* data, int nrow, int ncol);
// The view of prepared items as R hands them over: an integer matrix of
// codes, or list(columns, matrix, offset, categories) as prepare_items
// makes it; the R object must stay protected while the view is used.
ColumnView readColumnView(Boundary& b, SEXP codes);

// The distinct non-missing codes of every column of a code matrix, found
// once (polychoric.cpp).  The polychoric matrix and the replicates take each
// column's codes by their rank among them, the smallest 0, so that a column
// that skips a code is read as one coded 0..k-1.
class ColumnLevels {
 public:
  // data, nrow x ncol column after column, must outlive the object.
  ColumnLevels(const int* data, int nrow, int ncol);
  // The view's columns must outlive the object.  A column whose count is
  // given is taken to hold codes 0..count - 1 after its offset; a code
  // outside them is an Error when its ranks are written.
  explicit ColumnLevels(const ColumnView& view);
  // The number of distinct non-missing codes of column j.
  int count(int j) const { return static_cast<int>(start_[j + 1] - start_[j]); }
  // Writes the ranks of column j's nrow codes, `missing` where a code is
  // missing.  Code is int or std::uint8_t.
  template <class Code>
  void ranks(int j, Code* out, Code missing) const;

 private:
  const int* levels(int j) const { return pool_.data() + start_[j]; }

  void addLevels(const int* column, int j, std::vector<int>& scratch,
                 std::vector<unsigned char>& seen);

  int nrow_;
  std::vector<const int*> column_;
  std::vector<int> offset_;     // subtracted from a dense column's codes
  std::vector<int> pool_;       // the columns' sorted codes, one after another
  std::vector<size_t> start_;   // where each column's codes start in pool_
  // 1: codes exactly 0..k-1, the ranks are the codes; 2: so after the
  // column's offset, as the view's count says.
  std::vector<char> dense_;
};

// The joint frequency tables of the pairs of columns of a code matrix, as
// the polychoric matrix counts them: each column's codes are taken by their
// rank among its distinct non-missing codes, and a pair's table counts its
// complete rows.  col1 and col2 are nrow ints of scratch that a matrix with
// more than 255 categories in some column needs; the tables of other
// matrices are counted from one byte per code.
class PairTables {
 public:
  PairTables(const int* data, int nrow, int ncol, int* col1, int* col2);
  PairTables(const ColumnView& view, int* col1, int* col2);
  ~PairTables();
  PairTables(const PairTables&) = delete;
  PairTables& operator=(const PairTables&) = delete;

  // The number of distinct non-missing codes of column j.
  int categories(int j) const;
  // The table of columns b < i, r x c cells column after column (r and c
  // the categories of b and i), written over table.  Fastest when the pairs
  // come in order, with b changing least often.
  void count(int b, int i, std::vector<int>& table);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a pass over the pairs is run.
struct PassOptions {
  // Refine every estimate to the exact two-step maximum of the likelihood.
  bool exact = false;
  // Called before every pair; whatever it throws leaves the pass with its
  // scratch released.  It decides itself how often to do anything.
  const std::function<void()>* poll = nullptr;
  // When given, receives the pairs (b, i), b < i, 0-based, that have no
  // correlation (one item constant where both are observed), b then i.
  std::vector<int>* undefined = nullptr;
};

// The polychoric correlation matrix as the driver needs it: the same work as
// `correlation`, but a failed allocation throws std::bad_alloc instead of
// leaving NaN in the matrix, so the driver can report it.  checkInterrupt,
// when given, is called between pairs once some tens of milliseconds have
// passed since it last ran; whatever it throws leaves the routine with its
// scratch released.
void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const std::function<void()>& checkInterrupt = {});
void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const PassOptions& options);
// The same from a view of the codes; col1 and col2 are view.nrow ints.
void polychoricMatrix(const ColumnView& view, int* col1, int* col2, double* cor,
                      const PassOptions& options);

// A function that runs `action` when it is called and at least `interval`
// seconds have passed since it last ran (or since it was made): a check of
// elapsed time cheap enough to call before every pair.
std::function<void()> everyInterval(std::function<void()> action, double interval);
// The interval of the interrupt checks on R's main thread.
constexpr double kInterruptInterval = 0.025;

// The category of one single-trial multinomial draw over k proportions, as
// gsl_ran_multinomial draws it, with the per-column work done once.
class CategoryDraw {
 public:
  CategoryDraw(int k, const double* prob);
  int operator()(gsl_rng* rng) const;

 private:
  struct Step {
    bool draws = false;    // a positive proportion: the category draws
    bool flipped = false;  // drawn as the complement of a probability above 1/2
    double s = 0.0, f0 = 0.0;
  };
  std::vector<Step> steps_;
};

// ---------------------------------------------------------------------------
// The R boundary (boundary.cpp, which says why it is built so).  Every R call
// that can raise an R error goes through Boundary::call or Boundary::read,
// and GSL's error handler is replaced for the length of an entry point.
//
// The rule for the code handed to call() and read(): it owns no C++ object.
// It may use objects that live outside it, by reference, but creates none
// that needs a destructor, because an R error leaves it by a longjmp, which
// runs no destructor.

// An error of our own, raised as an R error by the entry point.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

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

// eigenvalues() on a matrix that is only read (eigenvalues.cpp).
void symmetricEigenvalues(const double* mat, int n, double* evals);

// ---------------------------------------------------------------------------
// Item codes and the replicates drawn from R's streams (streams.cpp).

// The codes of prepared items as the native routines read them: ncol
// columns of nrow codes 0..k-1, NA_INTEGER where an answer is missing.
struct ItemCodes {
  const int* data = nullptr;  // column after column
  int nrow = 0, ncol = 0;
  const int* column(int j) const { return data + static_cast<size_t>(j) * nrow; }
  // The codes made from a column view, when R holds no code matrix.
  std::shared_ptr<const std::vector<int>> owned;
};
// The view of the codes of prepared items as R hands them over (driver.cpp);
// the object must stay protected while the view is used.
ItemCodes readItemCodes(Boundary& b, SEXP codes);

// The most categories an item may have for the native draws: up to this
// many R's sample.int draws by inversion.
constexpr int kMaxStreamCategories = 200;

// MRG32k3a from the six state integers of an L'Ecuyer-CMRG .Random.seed
// (the elements after the kind), with the arithmetic of R's unif_rand().
class LecuyerStream {
 public:
  explicit LecuyerStream(const int* seed);
  // A state R accepts: each half below its modulus and not all zero.
  static bool valid(const int* seed);
  double uniform();

 private:
  std::uint32_t s_[6];
};

// What a replicate draws from, found once: per item its categories by
// inversion as sample.int(k, n, replace = TRUE, prob) takes them.  A
// replicate keeps the missing cells and draws the others in row order, item
// after item, from one stream: the draws of R's draw_replicate().
class StreamColumns {
 public:
  explicit StreamColumns(const ItemCodes& items);
  // One replicate from the stream seed[0..5] into sim (nrow x ncol).  When
  // drawn is given, drawn[j] is column j's number of categories k when every
  // code 0..k-1 was drawn, else -1 (the counts of a column view).
  void draw(const int* seed, const ItemCodes& items, int* sim, int* drawn = nullptr) const;

 private:
  struct Column {
    int count = 0;                   // non-missing cells
    bool missing = false;            // some cell missing
    std::vector<double> cumulative;  // k - 1 cumulative proportions, decreasing order
    std::vector<int> code;           // the category of each position
  };
  int nrow_;
  std::vector<Column> columns_;
};

// ---------------------------------------------------------------------------
// Reduced correlation matrices (reduced.cpp), with per-object workspace.
class ReducedMatrices {
 public:
  // r with squared multiple correlations on its diagonal (r made positive
  // definite first when an eigenvalue is below 1e-6), as out.  Throws Error
  // when r cannot be inverted.
  void smc(const double* r, int n, double* out);
  // r with the communalities of the one-factor minimum-residual solution on
  // its diagonal, as out; returns how many are at the cap of 0.995.
  int minres(const double* r, int n, double* out);

 private:
  void eigen(const double* a, int n);  // values_ ascending, vectors_ beside
  double residualSum(const double* r, const double* l, int n) const;
  static bool cholesky(double* a, size_t m);
  static void choleskySolve(const double* a, size_t m, double* x);

  std::vector<double> copy_, values_, vectors_, work_, scaled_, ordered_, diagonal_, lu_,
      inverse_, start_, loadings_, gradient_, trial_, step_, hessian_, factor_;
  std::vector<int> isuppz_, iwork_, pivots_;
  std::vector<size_t> free_;
};

// ---------------------------------------------------------------------------
// Replicate columns (simulation.cpp).

// What the replicates of one data matrix are drawn from, found once per
// analysis: per column, its codes taken by rank, its marginal proportions
// over all rows, the share of its second category among its non-missing
// cells (binary draws) and its polytomous draw.  The data matrix must
// outlive it.
class ReplicateColumns {
 public:
  ReplicateColumns(const int* data, int nrow, int ncol);
  // One replicate into sim (the data matrix's layout): column after column,
  // row by row, one draw per non-missing cell and NA where the data are NA;
  // binary: a Bernoulli draw as simulatedBin makes it, otherwise a category
  // as simulatedMulti draws it.
  void draw(bool binary, gsl_rng* rng, int* sim) const;

 private:
  struct Column {
    double binaryShare;
    CategoryDraw category;
  };
  const int* data_;
  int nrow_;
  std::vector<Column> columns_;
};

#ifdef VARNIK_COUNT_EVALUATIONS
// Instrumented builds only (benchmarks): the number of N and nc values the
// likelihood code has asked for, top-level calls only.
extern long long evaluationsN;
extern long long evaluationsNc;
// The pairs estimated again with accurate numerics.
extern long long accuratePairs;
#endif

}  // namespace varnik

#ifdef VARNIK_COUNT_EVALUATIONS
#define VARNIK_COUNTED(counter, value) (++varnik::counter, (value))
#else
#define VARNIK_COUNTED(counter, value) (value)
#endif

#endif  // VARNIK_H
