// analysis.cpp: a whole parallel analysis in one call, varnik_analysis: the
// observed pass and any number of replicates, each drawn from its own
// L'Ecuyer-CMRG stream (or by the native generator seeded from it:
// draws.cpp), every method asked for applied to every matrix, or the
// user's function, on a pool of threads (pool.cpp).
//
// The methods are named as the R code names them ("pc", "fa", "efa", or
// "fn" for the user's function); this file's table is the one place that
// maps them to the matrices.
//
// Threads.  R's API is used by the main thread alone: it reads the
// arguments, allocates the results, checks for an interrupt every few tens
// of milliseconds and reports progress.  The workers take replicates from
// the pool's counter, one or a few at a time, while the main thread makes
// the observed pass (before they start, its pairs shared out among the
// threads, when the replicates are few), then joins them; a thread that
// finds none left takes pairs of the passes still under way on the others
// (PassBoard, polychoric.cpp), writing only those pairs' cells of their
// matrices.  A worker owns its scratch (codes, pair tables, matrices, LAPACK workspace)
// and writes only its own replicate's rows of the results, whose memory the
// main thread allocated before the workers started and reads after they
// are joined.  What the workers share is read only: the items' columns, the
// streams and the plan of the draws.  The functions they call are
// reentrant: R's pnorm and qnorm (pure functions of their arguments, which
// warn only on arguments the estimator never passes), GSL's eigensolver (a
// workspace per call) and reference LAPACK and BLAS (no saved state).  GSL's
// error handler is the one the entry point installed for the whole call and
// records the first error under a lock; a worker's own failure is kept and
// raised by the main thread once every worker has stopped.  An interrupt,
// or an error, stops the workers within their pair's search (the poll every
// few thousand likelihood cells); the pool joins them before the call
// returns, whichever way it returns.
//
// The user's function is R code: the main thread calls it, on the observed
// matrix and then on every replicate's in replicate order, as the workers
// hand the matrices over, so that a function that keeps a state sees the
// matrices in the order a single thread would give them.  The workers run
// at most a few matrices ahead of it.
#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using varnik::Boundary;
using varnik::ColumnView;
using varnik::Error;

enum Method { kPc, kFa, kEfa, kFn };
// The names the R code gives the methods, in the order of Method.
constexpr const char* kMethodNames[] = {"pc", "fa", "efa", "fn"};

// Per-thread scratch of the passes; the int columns col1 and col2 are made
// only for the passes that need them.
struct Scratch {
  explicit Scratch(const ColumnView& items)
      : cor(static_cast<size_t>(items.ncol) * items.ncol),
        reduced(cor.size()),
        evals(static_cast<size_t>(items.ncol)),
        nrow(items.nrow) {}
  int* column1() {
    col1.resize(static_cast<size_t>(nrow));
    return col1.data();
  }
  int* column2() {
    col2.resize(static_cast<size_t>(nrow));
    return col2.data();
  }
  std::vector<int> sim, col1, col2;
  std::vector<double> cor, reduced, evals;
  std::vector<ColumnView> views;  // of the replicates in sim
  varnik::ReducedMatrices matrices;
  varnik::DrawScratch draws;
  int nrow;
  // Large replicates are drawn a block of rows at a time into `block` and
  // written straight into `tables` (one per replicate drawn together): no
  // codes of the replicate's size.
  std::vector<std::unique_ptr<varnik::PairTables>> tables;
  std::vector<int> block;
  // For the pairs taken of other threads' passes.
  varnik::PairScratch helping;
};

// Where the eigenvalues of the passes go: per method a matrix of `rows` rows
// (one per pass) and p columns, each row largest first; `heywood` one count
// per row (efa communalities at the cap).
struct Outputs {
  std::vector<double*> values;
  int* heywood = nullptr;
  size_t rows = 0;
};

// The eigenvalues of matrix, largest first, into row `row` of values.
void storeEigenvalues(const double* matrix, int p, std::vector<double>& evals, double* values,
                      size_t rows, size_t row) {
  const size_t n = static_cast<size_t>(p);
  varnik::symmetricEigenvalues(matrix, p, evals.data());
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(evals[i]))
      throw Error("the eigenvalues of a correlation matrix could not be computed");
  for (size_t k = 0; k < n; ++k) values[row + k * rows] = evals[n - 1 - k];
}

// Applies every method to the correlation matrix in s.cor and stores row
// `row` of the outputs.
void applyMethods(const std::vector<int>& methods, int p, Scratch& s, const Outputs& out,
                  size_t row) {
  const size_t n = static_cast<size_t>(p);
  int capped = 0;
  for (size_t m = 0; m < methods.size(); ++m) {
    const double* matrix = s.cor.data();
    if (methods[m] == kFa) {
      s.matrices.smc(s.cor.data(), p, s.reduced.data());
      matrix = s.reduced.data();
    } else if (methods[m] == kEfa) {
      capped = s.matrices.minres(s.cor.data(), p, s.reduced.data());
      matrix = s.reduced.data();
    }
    for (size_t t = 0; t < n * n; ++t)
      if (!std::isfinite(matrix[t]))
        throw Error("a reduced correlation matrix holds a non-finite value; its eigenvalues are "
                    "undefined");
    storeEigenvalues(matrix, p, s.evals, out.values[m], out.rows, row);
  }
  if (out.heywood) out.heywood[row] = capped;
}

// The user's function on one correlation matrix, on the main thread: fn(M),
// M a new R matrix of its own holding the matrix, returns the symmetric
// double matrix whose eigenvalues are stored.  Everything fn leaves is
// released once its value is read.
class UserFunction {
 public:
  UserFunction(Boundary& b, SEXP fn, int p) : b_(b), fn_(fn), p_(p) {}

  void operator()(const double* cor, std::vector<double>& evals, const Outputs& out,
                  size_t row) {
    const int mark = b_.protections();
    const int p = p_;
    const size_t cells = static_cast<size_t>(p) * p;
    SEXP M = b_.protect(b_.call([&] { return Rf_allocMatrix(REALSXP, p, p); }));
    std::memcpy(REAL(M), cor, sizeof(double) * cells);
    SEXP call = b_.protect(b_.call([&] { return Rf_lang2(fn_, M); }));
    SEXP value = b_.protect(b_.call([&] { return Rf_eval(call, R_GlobalEnv); }));
    const std::string kind = "a " + std::to_string(p) + " x " + std::to_string(p) +
                             " double matrix";
    const varnik::MatrixShape shape =
        varnik::matrixShape(b_, value, REALSXP, "the value of fn", kind.c_str());
    if (shape.nrow != p || shape.ncol != p)
      throw Error("the value of fn must be " + kind);
    const double* values = b_.read([&]() -> const double* { return REAL(value); });
    for (size_t t = 0; t < cells; ++t)
      if (!std::isfinite(values[t]))
        throw Error("the matrix fn returns holds a non-finite value (NA, NaN or Inf) at position " +
                    std::to_string(t + 1) + "; its eigenvalues are undefined");
    storeEigenvalues(values, p, evals, out.values[0], out.rows, row);
    b_.checkGsl();
    b_.releaseTo(mark);
  }

 private:
  Boundary& b_;
  SEXP fn_;
  int p_;
};

// Everything a replicate needs, shared read-only by the workers.
struct Plan {
  ColumnView items;
  const int* streams = nullptr;  // 7 x count, the kind first in each column
  int count = 0;
  std::unique_ptr<varnik::ReplicateDraws> draws;
  std::vector<int> methods;
  bool exact = false;
  // Where the passes are opened to the threads that have run out of
  // replicates (none with the user's function).
  varnik::PassBoard* board = nullptr;
};

// What is done with replicate r's correlation matrix, in s.cor.
using MatrixDone = std::function<void(int r, Scratch& s)>;

// Replicates first .. first + count - 1 (count at most kDrawLanes), drawn
// together (as codes, or straight into their tables), then one matrix after
// another, each handed to done.
void replicates(const Plan& plan, int first, int count, Scratch& s, const MatrixDone& done,
                const std::function<void()>* poll) {
  const ColumnView& items = plan.items;
  varnik::PassOptions options;
  options.exact = plan.exact;
  options.poll = poll;
  options.board = plan.board;
  if (plan.draws->direct()) {
    const size_t block = static_cast<size_t>(varnik::kDrawBlock);
    while (s.tables.size() < static_cast<size_t>(count)) s.tables.push_back(plan.draws->tables());
    if (s.block.size() < block * count) s.block.resize(block * count);
    if (count == 1) {
      plan.draws->drawInto(first, *s.tables[0], s.block.data(), s.draws);
    } else {
      varnik::PairTables* tables[varnik::StreamColumns::kDrawLanes];
      int* blocks[varnik::StreamColumns::kDrawLanes];
      for (int l = 0; l < count; ++l) {
        tables[l] = s.tables[l].get();
        blocks[l] = s.block.data() + block * l;
      }
      plan.draws->drawIntoSeveral(first, count, tables, blocks, s.draws);
    }
    for (int l = 0; l < count; ++l) {
      varnik::polychoricMatrix(*s.tables[l], items.ncol, s.cor.data(), options);
      done(first + l, s);
    }
    return;
  }
  const size_t cells = static_cast<size_t>(items.nrow) * items.ncol;
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  if (s.sim.size() < cells * count) s.sim.resize(cells * count);
  // The codes as views whose counts the draw tells, so that the pair tables
  // need not search the replicates for their distinct codes.
  s.views.resize(static_cast<size_t>(lanes));
  int* sims[lanes];
  int* drawn[lanes];
  for (int l = 0; l < count; ++l) {
    int* sim = s.sim.data() + cells * l;
    ColumnView& view = s.views[l];
    if (view.ncol != items.ncol || view.nrow != items.nrow || view.column.empty() ||
        view.column[0] != sim)
      view = varnik::denseView(sim, items.nrow, items.ncol);
    sims[l] = sim;
    drawn[l] = view.count.data();
  }
  plan.draws->draw(first, count, sims, drawn, s.draws);
  for (int l = 0; l < count; ++l) {
    varnik::polychoricMatrix(s.views[l], s.column1(), s.column2(), s.cor.data(), options);
    done(first + l, s);
  }
}

// The replicates' matrices on their way from the workers to the user's
// function: slot r % size holds replicate r's, and a worker waits to
// compute replicate r until the function has taken replicate r - size.
class MatrixQueue {
 public:
  MatrixQueue(int size, size_t cells)
      : size_(size), held_(static_cast<size_t>(size), -1),
        matrices_(static_cast<size_t>(size) * cells), cells_(cells) {}

  // A worker: waits for room for replicate r, poll run every few
  // milliseconds meanwhile (it throws when the worker is to stop).
  void waitForRoom(int r, const std::function<void()>* poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (r >= taken_ + size_) {
      room_.wait_for(lock, std::chrono::milliseconds(5));
      if (poll) {
        lock.unlock();
        (*poll)();
        lock.lock();
      }
    }
  }
  void put(int r, const double* cor) {
    const size_t slot = static_cast<size_t>(r % size_);
    std::memcpy(matrices_.data() + slot * cells_, cor, sizeof(double) * cells_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_[slot] = r;
    }
    filled_.notify_all();
  }
  // The main thread: replicate r's matrix once it is there (nullptr after
  // `interval` seconds without it).
  const double* get(int r, double interval) {
    const size_t slot = static_cast<size_t>(r % size_);
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait_for(lock, std::chrono::duration<double>(interval),
                     [&] { return held_[slot] == r; });
    return held_[slot] == r ? matrices_.data() + slot * cells_ : nullptr;
  }
  // Replicate r's matrix is used: its slot may take replicate r + size.
  void taken(int r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = r + 1;
    }
    room_.notify_all();
  }

 private:
  const int size_;
  std::vector<int> held_;  // the replicate in each slot, -1 for none
  std::vector<double> matrices_;
  const size_t cells_;
  int taken_ = 0;  // the replicates used so far
  std::mutex mutex_;
  std::condition_variable room_, filled_;
};

SEXP allocMatrix(Boundary& b, int rows, int cols) {
  return b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, rows, cols); }));
}

// The methods by name: one or several of pc, fa and efa, or fn alone.
std::vector<int> readMethods(Boundary& b, SEXP methods) {
  const R_xlen_t n = varnik::readLength(b, methods);
  if (TYPEOF(methods) != STRSXP || n < 1)
    throw Error("methods must be a character vector of method names");
  std::vector<int> out(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = b.call([&] { return STRING_ELT(methods, i); });
    const char* text = name == NA_STRING ? "" : b.read([&] { return CHAR(name); });
    int m = 0;
    while (m <= kFn && std::strcmp(text, kMethodNames[m]) != 0) ++m;
    if (m > kFn) throw Error("methods must be \"pc\", \"fa\", \"efa\" or \"fn\"");
    out[i] = m;
  }
  if (std::count(out.begin(), out.end(), static_cast<int>(kFn)) > 0 && n > 1)
    throw Error("the method \"fn\" stands alone");
  return out;
}

SEXP analysisEntry(Boundary& b, SEXP codes, SEXP streams, SEXP methodNames, SEXP threadCount,
                   SEXP exact, SEXP observe, SEXP tick, SEXP draws, SEXP fn) {
  Plan plan;
  // A code matrix, or the columns where R holds them (columns.cpp): read
  // where they are, never copied.
  plan.items = varnik::readColumnView(b, codes);
  const ColumnView& items = plan.items;
  const int p = items.ncol;
  plan.count = varnik::readStreams(b, streams, &plan.streams);
  plan.methods = readMethods(b, methodNames);
  const bool user = plan.methods[0] == kFn;
  if (user != (fn != R_NilValue)) throw Error("fn is given with the method \"fn\" alone");
  if (user && !Rf_isFunction(fn)) throw Error("fn must be a function");
  const int threads = varnik::readInt(b, threadCount, "threads");
  if (threads < 1) throw Error("threads must be at least 1");
  plan.exact = varnik::readFlag(b, exact, "exact");
  const bool observed = varnik::readFlag(b, observe, "observe");
  if (tick != R_NilValue && !Rf_isFunction(tick)) throw Error("tick must be NULL or a function");
  const int drawKind = varnik::readDrawKind(b, draws);
  const double limit = 2147483648.0;
  if (static_cast<double>(plan.count) * p >= limit)
    throw Error("too many replicates: nrep * ncol must stay below 2^31");

  // Results, allocated here so the workers only fill them.
  const int nm = static_cast<int>(plan.methods.size());
  SEXP values = b.protect(b.call([&] { return Rf_allocVector(VECSXP, nm); }));
  Outputs out;
  out.rows = static_cast<size_t>(plan.count);
  for (int m = 0; m < nm; ++m) {
    SEXP v = allocMatrix(b, plan.count, p);
    b.run([&] { SET_VECTOR_ELT(values, m, v); });
    out.values.push_back(REAL(v));
  }
  SEXP heywood = b.protect(b.call([&] { return Rf_allocVector(INTSXP, plan.count); }));
  out.heywood = INTEGER(heywood);
  if (plan.count > 0) std::memset(out.heywood, 0, sizeof(int) * static_cast<size_t>(plan.count));
  UserFunction userFunction(b, fn, p);

  // Progress: tick(passes done), now and then, from this thread.
  int reported = -1;
  std::function<int()> passesDone = [] { return 0; };
  auto report = [&](int passes) {
    if (tick == R_NilValue || passes == reported) return;
    reported = passes;
    SEXP call = b.protect(b.call([&] { return Rf_lang2(tick, Rf_ScalarInteger(passes)); }));
    b.call([&] { return Rf_eval(call, R_GlobalEnv); });
    b.releaseTo(b.protections() - 1);
  };
  int observedPasses = 0;
  const std::function<void()> mainPoll = varnik::everyInterval(
      [&] {
        b.checkInterrupt();
        report(observedPasses + passesDone());
      },
      varnik::kInterruptInterval);

  // The plan of the draws, found once.
  if (plan.count > 0)
    plan.draws.reset(new varnik::ReplicateDraws(items, plan.streams, drawKind, threads));

  // With the user's function, the observed pass first, its pairs shared out
  // among the threads; then `threads` workers compute the replicates'
  // matrices and this thread calls the function on each.  Otherwise
  // `threads` threads compute in all, this one among them, and a thread that
  // finds no replicate left takes pairs of the passes still running on the
  // others (the board), so that none waits idle for the last ones.  With
  // replicates enough for two rounds of the threads, the workers start
  // first and this thread makes the observed pass beside them (one
  // replicate's work among theirs) before it joins them; with fewer, the
  // observed pass comes first, shared out among the threads, so that the
  // replicates' rounds do not wait for it.
  // Replicates drawn from streams as codes go to a thread a few at a time,
  // drawn together (each stream's recursion is a chain of latencies that
  // the others' fill); with the user's function, only when there are enough
  // of them to keep every thread busy to the end.  Replicates drawn
  // straight into their tables go together below a million codes, one at a
  // time from it.  Which replicates go
  // together, and which thread estimates which pair, changes no number.
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  const bool pooled = threads > 1 && plan.count > 0;
  const bool helped = pooled && !user;
  const bool alongside = helped && observed && plan.count >= 2 * threads;
  const int group = drawKind == varnik::kStreamDraws && plan.count > 0 &&
                            (!plan.draws->direct() || plan.draws->directTogether()) &&
                            (!pooled || !user || plan.count >= 16 * lanes * threads)
                        ? lanes
                        : 1;
  std::unique_ptr<MatrixQueue> queue;
  if (user && pooled) queue.reset(new MatrixQueue(4 * threads, static_cast<size_t>(p) * p));
  // The passes not yet finished, the observed one among them when it runs
  // beside the replicates; the threads that help wait for the board while
  // there are any.  Both outlive the pool.
  varnik::PassBoard board;
  std::atomic<int> unfinished{plan.count + (alongside ? 1 : 0)};
  if (helped) plan.board = &board;
  const std::function<void()> passFinished = [&board, &unfinished] {
    if (unfinished.fetch_sub(1) == 1) board.wake();
  };
  // A thread with no replicate left: pairs of the others' passes until
  // every pass has finished, or `stopped` says the pool has failed (a
  // worker's poll throws instead).
  auto helpOthers = [&board, &unfinished](varnik::PairScratch& s,
                                          const std::function<void()>* poll,
                                          const std::function<bool()>& stopped) {
    while (unfinished.load() > 0 && !stopped()) {
      if (!board.help(s, poll)) board.wait(0.002);
      if (poll) (*poll)();
    }
  };
  // What a worker does with a replicate's matrix: its eigenvalues, or, for
  // the user's function, the matrix handed to this thread.
  const MatrixDone workerDone = [&plan, &out, &queue, &passFinished](int r, Scratch& s) {
    if (queue) {
      queue->put(r, s.cor.data());
      return;
    }
    applyMethods(plan.methods, plan.items.ncol, s, out, static_cast<size_t>(r));
    passFinished();
  };
  // A threaded BLAS at one thread while the analysis's threads call LAPACK
  // (it outlives the pool), on one thread of ours as on many: a BLAS's
  // threads may sum in another order, and the numbers must not depend on
  // the number of threads.
  const varnik::BlasThreadsHeld blas;
  std::unique_ptr<varnik::ReplicatePool> pool;
  auto startPool = [&] {
    if (!pooled) return;
    const int workers = user ? std::min(threads, plan.count) : std::min(threads - 1, plan.count);
    pool.reset(new varnik::ReplicatePool(
        plan.count, group, workers, [&plan, &queue, &workerDone, &helpOthers] {
          auto scratch = std::make_shared<Scratch>(plan.items);
          return varnik::ReplicatePool::Work([&plan, &queue, &workerDone, &helpOthers, scratch](
                                                 int first, int taken,
                                                 const std::function<void()>* poll) {
            if (taken == 0) {
              if (plan.board) helpOthers(scratch->helping, poll, [] { return false; });
              return;
            }
            if (queue) queue->waitForRoom(first + taken - 1, poll);
            replicates(plan, first, taken, *scratch, workerDone, poll);
          });
        }));
    passesDone = [&pool] { return pool->done(); };
  };
  if (alongside) startPool();

  SEXP correlation = R_NilValue, undefinedPairs = R_NilValue, observedValues = R_NilValue;
  SEXP observedHeywood = R_NilValue;
  bool undefinedFound = false;
  if (observed) {
    Scratch s(items);
    std::vector<int> undefined;
    varnik::PassOptions options;
    options.exact = plan.exact;
    options.poll = &mainPoll;
    options.undefined = &undefined;
    options.threads = alongside ? 1 : threads;
    if (alongside) options.board = &board;
    varnik::polychoricMatrix(items, s.column1(), s.column2(), s.cor.data(), options);
    correlation = allocMatrix(b, p, p);
    std::memcpy(REAL(correlation), s.cor.data(), sizeof(double) * s.cor.size());
    undefinedPairs = varnik::pairMatrix(b, undefined);
    observedHeywood = b.protect(b.call([&] { return Rf_allocVector(INTSXP, 1); }));
    INTEGER(observedHeywood)[0] = 0;
    observedValues = b.protect(b.call([&] { return Rf_allocVector(VECSXP, nm); }));
    if (undefined.empty()) {
      Outputs one;
      one.rows = 1;
      one.heywood = INTEGER(observedHeywood);
      for (int m = 0; m < nm; ++m) {
        SEXP v = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
        b.run([&] { SET_VECTOR_ELT(observedValues, m, v); });
        one.values.push_back(REAL(v));
      }
      if (user)
        userFunction(s.cor.data(), s.evals, one, 0);
      else
        applyMethods(plan.methods, p, s, one, 0);
      observedPasses = 1;
      if (alongside) passFinished();
    } else {
      // No analysis of a matrix with undefined pairs: the replicates are
      // not wanted either (those under way are stopped below).
      undefinedFound = true;
    }
  }

  if (!undefinedFound) {
    if (!alongside) startPool();
    std::vector<double> evals(static_cast<size_t>(p));
    if (pool && queue) {
      // The user's function on each replicate's matrix, in order, as the
      // workers hand them over.
      for (int r = 0; r < plan.count; ++r) {
        const double* cor = nullptr;
        while (!(cor = queue->get(r, varnik::kInterruptInterval))) {
          if (pool->failed()) pool->rethrow();
          b.checkInterrupt();
          report(observedPasses + r);
        }
        userFunction(cor, evals, out, static_cast<size_t>(r));
        queue->taken(r);
        b.checkInterrupt();
        report(observedPasses + r + 1);
      }
      pool->rethrow();
    } else if (pool) {
      std::unique_ptr<Scratch> mainScratch(new Scratch(items));
      const MatrixDone done = [&plan, &out, &passFinished](int r, Scratch& s) {
        applyMethods(plan.methods, plan.items.ncol, s, out, static_cast<size_t>(r));
        passFinished();
      };
      pool->takePart(
          [&](int first, int taken, const std::function<void()>* poll) {
            if (taken == 0)
              helpOthers(mainScratch->helping, poll, [&pool] { return pool->failed(); });
            else
              replicates(plan, first, taken, *mainScratch, done, poll);
          },
          &mainPoll);
      while (pool->done() < plan.count && !pool->failed()) {
        pool->wait(varnik::kInterruptInterval);
        b.checkInterrupt();
        report(observedPasses + pool->done());
      }
      pool->rethrow();
    } else if (plan.count > 0) {
      Scratch s(items);
      const MatrixDone done = [&](int r, Scratch& t) {
        if (user)
          userFunction(t.cor.data(), t.evals, out, static_cast<size_t>(r));
        else
          applyMethods(plan.methods, p, t, out, static_cast<size_t>(r));
      };
      for (int r = 0; r < plan.count; r += group) {
        passesDone = [r] { return r; };
        replicates(plan, r, std::min(group, plan.count - r), s, done, &mainPoll);
      }
    }
    b.checkGsl();
    report(observedPasses + plan.count);
  } else {
    pool.reset();
  }

  return varnik::namedList(b, {{"correlation", correlation},
                               {"undefined", undefinedPairs},
                               {"observed", observedValues},
                               {"observed_heywood", observedHeywood},
                               {"values", undefinedFound ? R_NilValue : values},
                               {"heywood", undefinedFound ? R_NilValue : heywood}});
}

}  // namespace

extern "C" {

SEXP varnik_analysis(SEXP codes, SEXP streams, SEXP methods, SEXP threads, SEXP exact,
                     SEXP observe, SEXP tick, SEXP draws, SEXP fn) {
  return varnik::entryPoint("parallel_analysis", [&](Boundary& b) {
    return analysisEntry(b, codes, streams, methods, threads, exact, observe, tick, draws, fn);
  });
}

}  // extern "C"
