// internal.h: the interfaces the native library's source files share among
// themselves, none of them exported (hidden visibility): the minimiser, the
// levels, tables, likelihood and estimate of the polychoric correlations,
// the exact estimate, the draws of replicates and the reduced matrices.
// The exported API is in varnik.h, the R boundary in boundary.h.
#ifndef VARNIK_INTERNAL_H
#define VARNIK_INTERNAL_H

#include "varnik.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnik {

// An error of our own, raised as an R error by the entry point.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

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

// The exact two-step maximum-likelihood estimate of the correlation of an
// r x c table (exact.cpp): thresholds rowcut[0..r] and colcut[0..c] fixed
// as given (CUT_MINUS_INF and CUT_PLUS_INF at the ends), the likelihood's
// cell probabilities from bivariateNormalAccurate, its maximum found from
// the start rho (the fast estimate).  rho itself when the table has fewer
// than two rows or columns, or when the likelihood rises all the way to
// |rho| = 1.  poll, when given, is called before every step after the
// first; what it throws leaves the search.
double refineExact(const int* table, int r, int c, const double* rowcut, const double* colcut,
                   double rho, const std::function<void()>* poll = nullptr);

// The items' codes as the routines that take prepared items read them,
// without a matrix of their own: column j's codes are column[j][t] -
// offset[j] (NA_INTEGER missing), so that the columns of a data frame, or
// of a matrix coded 1..k, are read where they are.  count[j] is the
// column's number of categories when every code 0..count[j] - 1 is known
// to occur (found by the scan that prepared the items), or -1 when it is
// to be found from the codes, which then need no offset (columns.cpp).
struct ColumnView {
  int nrow = 0, ncol = 0;
  std::vector<const int*> column;
  std::vector<int> offset;
  std::vector<int> count;
};
// The view of a dense nrow x ncol code matrix, column after column.
ColumnView denseView(const int* data, int nrow, int ncol);

// The distinct non-missing codes of every column of a code matrix, found
// once (levels.cpp).  The polychoric matrix and the replicates take each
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
  // The same for rows begin..end - 1 alone, into out[0..end - begin - 1].
  template <class Code>
  void ranks(int j, int begin, int end, Code* out, Code missing) const;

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

// The most categories an item may have for tables whose columns are
// written in (PairTables' layout constructor): a byte per code.
constexpr int kWrittenCategories = 255;

// The rows where each column of a code matrix is observed, a bit each, as
// the tables of its replicates (which keep its missing cells) take them; a
// view's columns shared out among up to `threads` threads.
struct ObservedRows {
  size_t words = 0;                 // per column
  std::vector<std::uint64_t> bits;  // column after column
};
ObservedRows observedRows(const int* data, int nrow, int ncol);
ObservedRows observedRows(const ColumnView& view, int threads = 1);

// The joint frequency tables of the pairs of columns of a code matrix, as
// the polychoric matrix counts them (tables.cpp): each column's codes are taken by their
// rank among its distinct non-missing codes, and a pair's table counts its
// complete rows.  col1 and col2 are nrow ints of scratch that a matrix with
// more than 255 categories in some column needs; the tables of other
// matrices are counted from one byte per code.
//
// The planes or bytes are built on up to `threads` threads (a column each
// at a time) when the codes are many enough to be worth it; they are the
// same bits whatever the number.
class PairTables {
 public:
  PairTables(const int* data, int nrow, int ncol, int* col1, int* col2);
  PairTables(const ColumnView& view, int* col1, int* col2, int threads = 1);
  ~PairTables();
  PairTables(const PairTables&) = delete;
  PairTables& operator=(const PairTables&) = delete;

  // The number of distinct non-missing codes of column j.
  int categories(int j) const;
  // The table of columns b < i, r x c cells column after column (r and c
  // the categories of b and i), written over table.  Fastest when the pairs
  // come in order, with b changing least often.
  void count(int b, int i, std::vector<int>& table);
  // Whether every pair is counted from planes or bytes: then several
  // threads may count at once, each with its own table and scratch, through
  // the const count below.
  bool shareable() const;
  void count(int b, int i, std::vector<int>& table, std::vector<int>& scratch) const;

  // Tables whose columns are written in, a block of rows at a time, rather
  // than read from codes: column j has categories[j] categories, and its
  // planes or bytes are those of the codes setRows() gives.  Made once,
  // they take replicate after replicate, without codes of the replicate's
  // size: their planes take nrow * sum(categories) bits, nrow *
  // sum(categories - 1) with `observed` (the rows where each column is
  // observed, shared by the tables of every thread: the last category's
  // plane is then that less the others), or their bytes (when some column
  // has more than 7 categories, or the processor cannot count planes)
  // nrow * ncol bytes.
  // Every category count at most kWrittenCategories.
  PairTables(int nrow, const std::vector<int>& categories,
             const ObservedRows* observed = nullptr);
  // Rows begin..end - 1 of column j, codes[0..end - begin - 1] in
  // 0..categories[j] - 1 or NA_INTEGER, written over what they held; begin
  // a multiple of 64.  Columns that skip a category are counted with an
  // empty row or column in their tables, which the estimates leave out as
  // they do any empty row or column.
  void setRows(int j, int begin, int end, const int* codes);
  // Roughly the nanoseconds that counting a pair of columns with r and c
  // categories takes.
  double countCost(int r, int c) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pass over the pairs of a code matrix (polychoric.cpp).

struct PairScratch;
class PassBoard;

// How a pass over the pairs is run.
struct PassOptions {
  // Refine every estimate to the exact two-step maximum of the likelihood.
  bool exact = false;
  // Called before every pair, and within a pair's search after every few
  // thousand cells of likelihood evaluated (so within tens of microseconds
  // of work, however large the pair's table); whatever it throws leaves the
  // pass with its scratch released.  It decides itself how often to do
  // anything.
  const std::function<void()>* poll = nullptr;
  // When given, receives the pairs (b, i), b < i, 0-based, that have no
  // correlation (one item constant where both are observed), b then i.
  std::vector<int>* undefined = nullptr;
  // The most threads the pass may run on: the pairs are shared out among
  // them (poll runs on the calling thread alone), as long as each thread
  // gets enough work to pay for starting it.  The same numbers whatever it
  // is.
  int threads = 1;
  // When given (and the pass is on one thread), its pairs may be taken by
  // threads helping through the board.
  PassBoard* board = nullptr;
};

// The polychoric correlation matrix as the entry points need it: the same work as
// `correlation`, but a failed allocation throws std::bad_alloc instead of
// leaving NaN in the matrix, so the caller can report it.  checkInterrupt,
// when given, is called between pairs, and within a long pair's search, once
// some tens of milliseconds have passed since it last ran; whatever it
// throws leaves the routine with its
// scratch released.
void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const std::function<void()>& checkInterrupt = {});
void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const PassOptions& options);
// The same from a view of the codes; col1 and col2 are view.nrow ints.
void polychoricMatrix(const ColumnView& view, int* col1, int* col2, double* cor,
                      const PassOptions& options);

// The pass over the pairs of columns whose tables are given.
void polychoricMatrix(PairTables& tables, int ncol, double* cor, const PassOptions& options);

// body(begin, end, worker) over the iterations 0..count - 1, taken `chunk`
// at a time from a counter by up to `threads` threads, the calling thread
// (worker 0) among them (parallel_for.cpp).  poll, when given, runs on the
// calling thread between its chunks.  The first exception of any thread
// stops the others at their next chunk and is rethrown once all are joined.
void parallelFor(int threads, long long count, long long chunk,
                 const std::function<void(long long begin, long long end, int worker)>& body,
                 const std::function<void()>* poll = nullptr);

// The threads worth starting for `work` when each should have at least
// `perThread` of it: from 1 to `threads`.
inline int threadsForWork(double work, double perThread, int threads) {
  return static_cast<int>(std::max(1.0, std::min<double>(threads, std::floor(work / perThread))));
}

// Parts of a job, each on a thread of the process's team: threads kept
// between calls, parked when their part is done, taken again by the next
// job (team.cpp).  body(k) runs part k, 0 for the first part started; it
// must catch whatever it throws.  The destructor waits for every part.
class TeamJob {
 public:
  explicit TeamJob(std::function<void(int part)> body);
  ~TeamJob();
  TeamJob(const TeamJob&) = delete;
  TeamJob& operator=(const TeamJob&) = delete;
  // Starts `count` more parts; returns how many started (fewer only when
  // the system gives no more threads).
  int start(int count);
  // Waits until every part started has returned.
  void wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// A parked thread leaves after this many seconds without a part.
constexpr double kTeamIdleSeconds = 60;
// Stops and joins the parked threads (when the package is unloaded).
void releaseTeam();
// The team's threads alive now, and the idle time after which they leave
// (for the tests).
int teamSize();
void setTeamIdleSeconds(double seconds);

// A function that runs `action` when it is called and at least `interval`
// seconds have passed since it last ran (or since it was made): a check of
// elapsed time cheap enough to call before every pair.
std::function<void()> everyInterval(std::function<void()> action, double interval);
// The interval of the interrupt checks on R's main thread.
constexpr double kInterruptInterval = 0.025;

// Thresholds and the likelihood of a pair's table (likelihood.cpp).

// The bodies of rowcuts and colcuts.  The estimator calls these, never the
// exported names: a call through an exported name may be bound to another
// library's routine of that name, loaded before this one.
void rowThresholds(const int* table, int r, int c, int total, double* cuts);
void colThresholds(const int* table, int r, int c, int total, double* cuts);

// The negative log-likelihood of one table with r, c >= 2 and finite inner
// thresholds, as `function` computes it, without its repeated work.
//
// For such a table Ngen takes a fixed row of its case table for every cell,
// and the values it combines are: nc at each inner threshold and at the
// plain number CUT_PLUS_INF (independent of rho: computed once per pair);
// N at every pair (inner row threshold, inner column threshold); and
// N(CUT_PLUS_INF, last inner column threshold), which the last cell passes as
// a plain number.  That is (r-1)(c-1) + 1 values of N per evaluation instead
// of up to 4rc.  Each cell below is composed from those values with the
// operations of the row of Ngen it takes, in the same order, so it is the
// same double; the terms are then summed in index order as in `function`.
// N's own reflections need nc at its two limits and at 0: those are the
// per-pair values too, handed in rather than computed again.
class PairLikelihood {
 public:
  void reserve(int maxCategories);
  void prepare(const double* rowcut, const double* colcut, int r, int c, const int* table);
  double operator()(double rho);

 private:
  std::vector<double> grid_, rowNc_, colNc_;
  size_t capacity_ = 0;
  double ncHigh_ = 0.0, ncZero_ = 0.0;
  const double* rowcut_ = nullptr;
  const double* colcut_ = nullptr;
  const int* table_ = nullptr;
  int r_ = 0, c_ = 0;
};

// The negative log-likelihood of one table from accurate probabilities, for
// the pairs whose likelihood the product rule cannot evaluate.  The cell
// probabilities are rectangles of varnik::bivariateNormalAccurate (Genz's
// algorithm, absolute error below 1e-14 for every |rho| <= 1) with the
// threshold sentinels taken as the infinities they stand for.  An empty cell
// contributes 0 (the limit of n log p as n -> 0), so no probability is asked
// of a cell that holds nothing; a cell that holds counts but whose
// probability is not positive makes the value +Inf, a point the minimiser
// never prefers.  The grid of distribution values at the threshold pairs is
// shared by the four corners of every cell; its border, where a limit is
// infinite, does not depend on the correlation and is formed once per pair,
// its interior once per trial correlation.
class AccurateLikelihood {
 public:
  void prepare(const double* rowcut, const double* colcut, int r, int c, const int* table);
  double operator()(double rho);

 private:
  std::vector<double> rows_, cols_, grid_;
  const int* table_ = nullptr;
  int r_ = 0, c_ = 0;
};

// A thread's scratch for the pairs it estimates, grown only when a larger
// table comes along: nothing is allocated per likelihood evaluation and
// nothing of size nrow per pair.
struct PairScratch {
  std::vector<int> table, compact, rowMargin, colMargin, lanes;
  std::vector<double> rowcut, colcut;
  PairLikelihood likelihood;
  AccurateLikelihood accurate;
};

// Passes under way on the threads of an analysis whose pairs other threads
// may take: a thread left with nothing of its own (the last replicates are
// running elsewhere) estimates pairs of the passes still open, rather than
// wait for them.  A pass opened here (PassOptions::board) takes its pairs
// from a counter its helpers share; each pair is estimated by whoever took
// it, from the same tables, so the numbers are those of one thread.  A
// pass is closed before it returns, once its helpers have left: none holds
// its tables or its matrix after.
class PassBoard {
 public:
  PassBoard();
  ~PassBoard();
  PassBoard(const PassBoard&) = delete;
  PassBoard& operator=(const PassBoard&) = delete;
  // Estimates pairs of the open pass with the most left to take, with this
  // thread's scratch, until that pass has none left; false when no open
  // pass had any.  poll is called before every pair and within its search;
  // what it throws leaves the pair to its pass's own thread, which
  // estimates it once the helpers are gone.
  bool help(PairScratch& scratch, const std::function<void()>* poll);
  // Waits at most `seconds` for a pass to open, or for wake().
  void wait(double seconds);
  void wake();

  // The pass's own side (polychoric.cpp): open puts it up; close takes it
  // down and waits until its helpers have left (the pairs they left
  // unfinished are then in the pass).
  struct Pass;
  void open(Pass* pass);
  void close(Pass* pass);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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


// eigenvalues() on a matrix that is only read (eigenvalues.cpp).
void symmetricEigenvalues(const double* mat, int n, double* evals);


// ---------------------------------------------------------------------------
// Replicates drawn from R's streams (streams.cpp).

// Replicates drawn a block of rows at a time (drawColumns) hand on each
// block of a column by done(j, begin, end); blocks are kDrawBlock rows,
// a multiple of 64, the last of a column shorter.
using BlockDone = std::function<void(int j, int begin, int end)>;
constexpr int kDrawBlock = 4096;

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

// What a replicate draws from, found once: per item its categories as
// sample.int(k, n, replace = TRUE, prob) takes them, by inversion, or by
// Walker's alias method where R takes that (more than 200 categories of
// more than a tenth of their mean proportion).  A replicate keeps the
// missing cells and draws the others in row order, item after item, from
// one stream: the draws of R's sample.int, item after item.  The categories
// of item j are 0..top, top its largest code (column[j][t] - offset[j]), a
// code that does not occur being a category of proportion 0.
class StreamColumns {
 public:
  // The view's columns must outlive the object.  At large sizes the
  // columns are set up on up to `threads` threads.
  explicit StreamColumns(const ColumnView& items, int threads = 1);
  // One replicate from the stream seed[0..5] into sim (nrow x ncol).  When
  // drawn is given, drawn[j] is column j's number of categories k when every
  // code 0..k-1 was drawn, else -1 (the counts of a column view).
  void draw(const int* seed, int* sim, int* drawn = nullptr) const;
  // Replicate r < count from seeds[r] into sims[r] (drawn[r] as above, when
  // drawn and drawn[r] are given): the codes of draw() for each, faster
  // when several streams are drawn together, up to kDrawLanes at a time.
  static constexpr int kDrawLanes = 4;
  void drawSeveral(int count, const int* const* seeds, int* const* sims,
                   int* const* drawn = nullptr) const;
  // The codes of draw(), a block of rows at a time: rows begin..end - 1 of
  // column j into block[0..end - begin - 1], then done(j, begin, end), the
  // columns in turn, each in blocks of kDrawBlock rows (the last shorter):
  // no replicate matrix, nor even a column of it.
  void drawColumns(const int* seed, int* block, const BlockDone& done) const;
  // The same for `count` replicates from seeds[0..count - 1], drawn
  // together as drawSeveral() draws them, replicate r's blocks into
  // blocks[r]: done(first, lanes, j, begin, end) once the blocks of
  // replicates first..first + lanes - 1 hold rows begin..end - 1 of column j.
  void drawSeveralColumns(
      int count, const int* const* seeds, int* const* blocks,
      const std::function<void(int first, int lanes, int j, int begin, int end)>& done) const;
  // Item j's categories 0..k-1 as drawn (k the largest code plus one).
  int categories(int j) const { return columns_[j].k; }

 private:
  struct Column {
    const int* codes = nullptr;      // the item's column, read for its missing cells
    int count = 0;                   // non-missing cells
    bool missing = false;            // some cell missing
    int k = 0;                       // categories
    // Inversion: per cumulative proportion of the categories in decreasing
    // order, the least numerator of a uniform above it (k - 1 of them, then
    // one out of reach), the buckets of numerators that find one quickly
    // (none when k is too large for them: a binary search then), and the
    // category of each position.
    std::vector<std::int_least64_t> first;
    std::vector<std::uint16_t> bucket;
    std::vector<int> code;
    // Walker's alias method: q[i] and the alias of each category.
    bool walker = false;
    std::vector<double> q;
    std::vector<int> alias;
  };
  void setUp(const ColumnView& items, int j);
  template <int L>
  void drawLanes(const int* const* seeds, int* const* sims, int* const* drawn,
                 const BlockDone* done) const;
  int nrow_;
  std::vector<Column> columns_;
};

// ---------------------------------------------------------------------------
// Reduced correlation matrices (reduced.cpp), with per-object workspace.
// The squared multiple correlations and the factor fits share two
// constants: below kEigenFloor the smallest eigenvalue of a matrix is
// raised before the matrix is inverted, and no communality exceeds
// kMaxCommunality (a uniqueness of at least 0.005).
constexpr double kEigenFloor = 1e-6;
constexpr double kMaxCommunality = 0.995;
// The eigen decomposition of a symmetric matrix as R's eigen(symmetric =
// TRUE) makes it (LAPACK's dsyevr with R's arguments and workspace query,
// reduced.cpp), in scratch an object keeps: values ascending, the vectors
// beside them; copy and work are free for other use between calls.
struct SymmetricEigen {
  std::vector<double> copy, values, vectors, work;
  std::vector<int> isuppz, iwork;
};
void symmetricEigen(const double* a, int n, SymmetricEigen& w);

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

  SymmetricEigen eig_;  // values ascending, vectors beside
  std::vector<double> scaled_, ordered_, diagonal_, lu_, inverse_, start_, loadings_, gradient_,
      trial_, step_, hessian_, factor_;
  std::vector<int> pivots_;
  std::vector<size_t> free_;
};

// ---------------------------------------------------------------------------
// Replicate columns (simulation.cpp).

// What the replicates of one data set are drawn from, found once per
// analysis: per column, its codes taken by rank, its marginal proportions
// over all rows, the share of its second category among its non-missing
// cells (binary draws) and its polytomous draw.  The data must outlive it.
class ReplicateColumns {
 public:
  ReplicateColumns(const int* data, int nrow, int ncol);
  explicit ReplicateColumns(const ColumnView& view);
  // One replicate into sim (nrow x ncol, column after column): row by row,
  // one draw per non-missing cell and NA where the data are NA; binary: a
  // Bernoulli draw as simulatedBin makes it, otherwise a category as
  // simulatedMulti draws it.
  void draw(bool binary, gsl_rng* rng, int* sim) const;
  // The same codes a block of rows at a time, as StreamColumns::drawColumns
  // hands them on.
  void drawColumns(bool binary, gsl_rng* rng, int* block, const BlockDone& done) const;

 private:
  struct Column {
    double binaryShare;
    CategoryDraw category;
  };
  std::vector<const int*> data_;
  int nrow_;
  std::vector<Column> columns_;
};

// ---------------------------------------------------------------------------
// The replicates' codes (draws.cpp).

// A thread's own generator for the native draws, made when first needed.
struct DrawScratch {
  std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng{nullptr, gsl_rng_free};
};

// How the replicates of one analysis are drawn, found once from the items:
// replicate r from the stream in column r of `streams` (7 x count
// L'Ecuyer-CMRG states, the kind first), as R's sample.int draws from it
// (kStreamDraws), or by GSL's mt19937 seeded with the stream's first
// integer, in Bernoulli (kNativeBinary) or single-trial multinomial
// (kNativeMulti) draws.  The items' view and columns and the streams must
// outlive the object.
constexpr int kStreamDraws = 0;
constexpr int kNativeBinary = 1;
constexpr int kNativeMulti = 2;
class ReplicateDraws {
 public:
  // Its samplers set up on up to `threads` threads.
  ReplicateDraws(const ColumnView& items, const int* streams, int kind, int threads = 1);
  int kind() const { return kind_; }
  // Replicates first..first + taken - 1, taken at most
  // StreamColumns::kDrawLanes, into sims[0..taken-1]; drawn, when given,
  // receives in drawn[l] the view counts of replicate l's columns (-1 where
  // they are to be found).
  void draw(int first, int taken, int* const* sims, int* const* drawn, DrawScratch& s) const;

  // Whether the replicates are many codes (a quarter of a million or more),
  // drawn a block of rows at a time straight into tables() rather than as
  // codes; and whether they are few enough (below a million codes) that a
  // thread holds the tables of several, drawn together by drawIntoSeveral().
  bool direct() const { return direct_; }
  bool directTogether() const { return together_; }
  // Tables for one replicate at a time of these items (a thread's own), to
  // be filled by drawInto(): no plane of an item's last category, the rows
  // each item observes, found once here, standing for it.
  std::unique_ptr<PairTables> tables() const;
  // Replicate r into tables(), a block of rows at a time through `block`
  // (kDrawBlock codes of scratch): the codes draw() would give.
  void drawInto(int r, PairTables& tables, int* block, DrawScratch& s) const;
  // Replicates first..first + taken - 1 (taken at most
  // StreamColumns::kDrawLanes) into tables[0..taken - 1], through blocks[l]
  // (kDrawBlock codes of scratch each): the tables drawInto() fills.
  void drawIntoSeveral(int first, int taken, PairTables* const* tables, int* const* blocks,
                       DrawScratch& s) const;

 private:
  const ColumnView& items_;
  const int* streams_;
  int kind_;
  std::optional<StreamColumns> fromStreams_;
  std::optional<ReplicateColumns> native_;
  bool direct_ = false;
  bool together_ = false;
  std::vector<int> categories_;  // per item 0..top, top its largest code
  ObservedRows observed_;
};

// ---------------------------------------------------------------------------
// A threaded BLAS held at one thread (blas.cpp).

// While it lives, OpenBLAS as R's BLAS runs each call on one thread (the
// pool's threads are the analysis's parallelism); its count is put back
// after.  Nothing happens with any other BLAS.
class BlasThreadsHeld {
 public:
  BlasThreadsHeld();
  ~BlasThreadsHeld();
  BlasThreadsHeld(const BlasThreadsHeld&) = delete;
  BlasThreadsHeld& operator=(const BlasThreadsHeld&) = delete;

 private:
  int previous_ = 0;
};

// ---------------------------------------------------------------------------
// The pool of threads of an analysis (pool.cpp).

// Worker threads that take replicates 0..count-1 from a counter, `group` at
// a time, while the calling thread takes part with takePart(); work(first,
// taken, poll) does replicates first..first + taken - 1 and calls poll
// before every pair (a worker's poll throws to stop it).  Once none is left
// to take, each thread calls work(count, 0, poll) once, in which it may help
// the others finish theirs, unless the pool has been stopped.  makeWork() runs
// on each worker's own thread and makes its work, with its own scratch.  A
// worker's failure stops the others; rethrow() joins them all and throws
// it.  The destructor stops and joins the workers.
class ReplicatePool {
 public:
  using Work = std::function<void(int first, int taken, const std::function<void()>* poll)>;
  ReplicatePool(int count, int group, int threads, std::function<Work()> makeWork);
  ~ReplicatePool();
  ReplicatePool(const ReplicatePool&) = delete;
  ReplicatePool& operator=(const ReplicatePool&) = delete;

  // The calling thread takes replicates from the same counter until none is
  // left or the pool stops, its own poll run before every pair.
  void takePart(const Work& work, const std::function<void()>* poll);
  // Replicates finished so far.
  int done() const;
  bool failed() const;
  // Tells the workers to stop at their next pair.
  void stop();
  // Waits at most `interval` seconds for another replicate to finish.
  void wait(double interval);
  // Stops and joins the workers, then rethrows the first failure, if any.
  void rethrow();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnik

#endif  // VARNIK_INTERNAL_H
