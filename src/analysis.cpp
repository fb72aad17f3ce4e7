// analysis.cpp: the registered routines of a whole parallel analysis.
//
//   varnik_correlation    the polychoric matrix of prepared items, with the
//                         pairs that have no correlation listed
//   varnik_analysis       the observed pass and any number of replicates,
//                         each drawn from its own L'Ecuyer-CMRG stream (or
//                         the native generator seeded from it), every method
//                         asked for applied to every matrix, on a pool of
//                         threads
//   varnik_draw           the replicate codes of some streams
//   varnik_eigenvalues    the eigenvalues of a matrix, as the analysis takes them
//   varnik_communalities  the one-factor minimum-residual communalities of a
//                         correlation matrix (for tests)
//
// Threads.  R's API is used by the main thread alone: it reads the
// arguments, allocates the results, checks for an interrupt every few tens
// of milliseconds and reports progress, while it and the workers take
// replicates from an atomic counter, one or a few at a time.  A worker owns its scratch (codes,
// pair tables, matrices, LAPACK workspace) and writes only its own
// replicate's rows of the results, whose memory the main thread allocated
// before the workers started and reads after they are joined.  What the
// workers share is read only: the codes, the streams and the plan of the
// draws.  The functions they call are reentrant: R's pnorm and qnorm (pure
// functions of their arguments, which warn only on arguments the estimator
// never passes), GSL's eigensolver (a workspace per call) and reference
// LAPACK and BLAS (no saved state).  GSL's error handler is the one the entry
// point installed for the whole call and records the first error under a
// lock; a worker's own failure is kept and raised by the main thread once
// every worker has stopped.  An interrupt, or an error, stops the workers
// within their pair's search (the poll every few thousand likelihood cells);
// the pool joins them before the call returns, whichever
// way it returns.
#include "boundary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gsl/gsl_rng.h>

namespace {

using varnik::Boundary;
using varnik::Error;
using varnik::ItemCodes;
using varnik::MatrixShape;

enum Method { kPc = 1, kFa = 2, kEfa = 3 };
// How replicates are drawn: from R's streams as sample.int draws, or by the
// native generator (binary or polytomous draws) seeded from each stream.
enum Draws { kStreams = 0, kNativeBinary = 1, kNativeMulti = 2 };

// A worker told to stop leaves its replicate by this.
struct Stopped {};

int readInt(Boundary& b, SEXP x, const char* name) {
  if (!(TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP || TYPEOF(x) == LGLSXP) || XLENGTH(x) != 1)
    throw Error(std::string(name) + " must be one number");
  const int v = b.read([&] { return Rf_asInteger(x); });
  if (v == NA_INTEGER) throw Error(std::string(name) + " must not be NA");
  return v;
}

bool readFlag(Boundary& b, SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1) throw Error(std::string(name) + " must be TRUE or FALSE");
  const int v = b.read([&] { return LOGICAL_ELT(x, 0); });
  if (v == NA_LOGICAL) throw Error(std::string(name) + " must be TRUE or FALSE");
  return v != 0;
}

// Per-thread scratch of the passes.
struct Scratch {
  explicit Scratch(const ItemCodes& items)
      : col1(static_cast<size_t>(items.nrow)),
        col2(static_cast<size_t>(items.nrow)),
        cor(static_cast<size_t>(items.ncol) * items.ncol),
        reduced(cor.size()),
        evals(static_cast<size_t>(items.ncol)) {}
  std::vector<int> sim, col1, col2;
  std::vector<double> cor, reduced, evals;
  std::vector<varnik::ColumnView> views;  // of the replicates in sim
  varnik::ReducedMatrices matrices;
  std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng{nullptr, gsl_rng_free};
};

// Where the eigenvalues of the passes go: per method a matrix of `rows` rows
// (one per pass) and p columns, each row largest first; `heywood` one count
// per row (efa communalities at the cap).
struct Outputs {
  std::vector<double*> values;
  int* heywood = nullptr;
  size_t rows = 0;
};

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
    varnik::symmetricEigenvalues(matrix, p, s.evals.data());
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite(s.evals[i]))
        throw Error("the eigenvalues of a correlation matrix could not be computed");
    double* values = out.values[m];
    for (size_t k = 0; k < n; ++k) values[row + k * out.rows] = s.evals[n - 1 - k];
  }
  if (out.heywood) out.heywood[row] = capped;
}

// Everything a replicate needs, shared read-only by the workers.
struct Plan {
  ItemCodes items;
  int draws = kStreams;
  const int* streams = nullptr;  // 7 x count, the kind first in each column
  int count = 0;
  std::optional<varnik::StreamColumns> fromStreams;
  std::optional<varnik::ReplicateColumns> native;
  std::vector<int> methods;
  bool exact = false;
};

// Replicate r's codes into sim: from its stream, or from the native
// generator (mt19937) seeded with the first integer of its stream.
// drawn, when given, receives the view counts of the drawn columns (-1
// where they are to be found).
void drawReplicate(const Plan& plan, int r, Scratch& s, int* sim, int* drawn = nullptr) {
  const int* seed = plan.streams + static_cast<size_t>(r) * 7 + 1;
  if (plan.draws == kStreams) {
    plan.fromStreams->draw(seed, plan.items, sim, drawn);
    return;
  }
  if (drawn) std::fill(drawn, drawn + plan.items.ncol, -1);
  if (!s.rng) {
    s.rng.reset(gsl_rng_alloc(gsl_rng_mt19937));
    if (!s.rng) throw std::bad_alloc();
  }
  gsl_rng_set(s.rng.get(), static_cast<unsigned long>(static_cast<std::uint32_t>(seed[0])));
  plan.native->draw(plan.draws == kNativeBinary, s.rng.get(), sim);
}

// Replicates first .. first + count - 1 (count at most kDrawLanes), drawn
// together when they come from streams, then one matrix after another.
void replicates(const Plan& plan, int first, int count, Scratch& s, const Outputs& out,
                const std::function<void()>* poll) {
  const ItemCodes& items = plan.items;
  const size_t cells = static_cast<size_t>(items.nrow) * items.ncol;
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  if (s.sim.size() < cells * count) s.sim.resize(cells * count);
  // The codes as views whose counts the draw tells, so that the pair tables
  // need not search the replicates for their distinct codes.
  s.views.resize(static_cast<size_t>(lanes));
  const int* seeds[lanes];
  int* sims[lanes];
  int* drawn[lanes];
  for (int l = 0; l < count; ++l) {
    int* sim = s.sim.data() + cells * l;
    varnik::ColumnView& view = s.views[l];
    if (view.ncol != items.ncol || view.nrow != items.nrow || view.column.empty() ||
        view.column[0] != sim)
      view = varnik::denseView(sim, items.nrow, items.ncol);
    seeds[l] = plan.streams + static_cast<size_t>(first + l) * 7 + 1;
    sims[l] = sim;
    drawn[l] = view.count.data();
  }
  if (plan.draws == kStreams)
    plan.fromStreams->drawSeveral(count, seeds, items, sims, drawn);
  else
    for (int l = 0; l < count; ++l) drawReplicate(plan, first + l, s, sims[l], drawn[l]);
  varnik::PassOptions options;
  options.exact = plan.exact;
  options.poll = poll;
  for (int l = 0; l < count; ++l) {
    varnik::polychoricMatrix(s.views[l], s.col1.data(), s.col2.data(), s.cor.data(), options);
    applyMethods(plan.methods, items.ncol, s, out, static_cast<size_t>(first + l));
  }
}

// Worker threads taking replicates from a counter.  The destructor stops
// and joins them, so no way out of the entry point leaves one running.
class Pool {
 public:
  Pool(const Plan& plan, const Outputs& out, int threads, int group)
      : plan_(plan), out_(out), group_(group) {
    workers_.reserve(static_cast<size_t>(threads));
    try {
      for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stopAndJoin();
      throw;
    }
  }
  ~Pool() { stopAndJoin(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The calling thread takes replicates from the same counter until none is
  // left, its own check (interrupts, progress) run before every pair; it
  // stops early when a worker has failed.
  void takePart(Scratch& scratch, const std::function<void()>* poll) {
    while (!stop_.load()) {
      const int r = next_.fetch_add(group_);
      if (r >= plan_.count) return;
      const int count = std::min(group_, plan_.count - r);
      replicates(plan_, r, count, scratch, out_, poll);
      finished(count);
    }
  }

  int done() const { return done_.load(); }
  bool failed() const { return failed_.load(); }
  void stop() { stop_.store(true); }
  // Waits at most `interval` seconds for another replicate to finish.
  void wait(double interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int seen = done_.load();
    wake_.wait_for(lock, std::chrono::duration<double>(interval),
                   [&] { return done_.load() != seen || failed_.load(); });
  }
  // After the workers are joined: the first failure, rethrown.
  void rethrow() {
    stopAndJoin();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    try {
      Scratch scratch(plan_.items);
      const std::function<void()> poll = [this] {
        if (stop_.load(std::memory_order_relaxed)) throw Stopped{};
      };
      for (;;) {
        if (stop_.load()) return;
        const int r = next_.fetch_add(group_);
        if (r >= plan_.count) return;
        const int count = std::min(group_, plan_.count - r);
        replicates(plan_, r, count, scratch, out_, &poll);
        finished(count);
      }
    } catch (const Stopped&) {
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true);
      }
      stop_.store(true);
      wake_.notify_all();
    }
  }

  void finished(int count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.fetch_add(count);
    }
    wake_.notify_all();
  }

  void stopAndJoin() {
    stop_.store(true);
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
  }

  const Plan& plan_;
  const Outputs& out_;
  const int group_;  // replicates taken at a time
  std::vector<std::thread> workers_;
  std::atomic<int> next_{0}, done_{0};
  std::atomic<bool> stop_{false}, failed_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::exception_ptr error_;
};

SEXP allocMatrix(Boundary& b, int rows, int cols) {
  return b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, rows, cols); }));
}

// The undefined pairs as a k x 2 integer matrix of 1-based item numbers.
SEXP pairMatrix(Boundary& b, const std::vector<int>& pairs) {
  const int k = static_cast<int>(pairs.size() / 2);
  SEXP m = b.protect(b.call([&] { return Rf_allocMatrix(INTSXP, k, 2); }));
  int* v = INTEGER(m);
  for (int t = 0; t < k; ++t) {
    v[t] = pairs[2 * t] + 1;
    v[t + k] = pairs[2 * t + 1] + 1;
  }
  return m;
}

SEXP named(Boundary& b, std::vector<std::pair<const char*, SEXP>> fields) {
  const int n = static_cast<int>(fields.size());
  SEXP list = b.protect(b.call([&] { return Rf_allocVector(VECSXP, n); }));
  SEXP names = b.protect(b.call([&] { return Rf_allocVector(STRSXP, n); }));
  for (int i = 0; i < n; ++i) {
    SET_VECTOR_ELT(list, i, fields[i].second);
    SEXP name = b.call([&] { return Rf_mkChar(fields[i].first); });
    SET_STRING_ELT(names, i, name);
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  return list;
}

SEXP correlationEntry(Boundary& b, SEXP codes, SEXP exact) {
  // A code matrix, or the columns where R holds them (columns.cpp).
  const varnik::ColumnView items = varnik::readColumnView(b, codes);
  const bool refine = readFlag(b, exact, "exact");
  const int p = items.ncol;
  SEXP cor = allocMatrix(b, p, p);
  std::vector<int> col1(static_cast<size_t>(items.nrow)), col2(col1.size()), undefined;
  const std::function<void()> poll = varnik::everyInterval([&b] { b.checkInterrupt(); },
                                                           varnik::kInterruptInterval);
  varnik::PassOptions options;
  options.exact = refine;
  options.poll = &poll;
  options.undefined = &undefined;
  varnik::polychoricMatrix(items, col1.data(), col2.data(), REAL(cor), options);
  double* v = REAL(cor);
  const size_t n = static_cast<size_t>(p);
  for (size_t t = 0; t + 1 < undefined.size(); t += 2) {
    const size_t i = static_cast<size_t>(undefined[t]), j = static_cast<size_t>(undefined[t + 1]);
    v[i + j * n] = NA_REAL;
    v[j + i * n] = NA_REAL;
  }
  return named(b, {{"correlation", cor}, {"undefined", pairMatrix(b, undefined)}});
}

std::vector<int> readMethods(Boundary& b, SEXP methods) {
  if (TYPEOF(methods) != INTSXP || XLENGTH(methods) < 1)
    throw Error("methods must be an integer vector of method codes");
  const R_xlen_t n = XLENGTH(methods);
  std::vector<int> out(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = b.read([&] { return INTEGER_ELT(methods, i); });
    if (out[i] != kPc && out[i] != kFa && out[i] != kEfa)
      throw Error("methods must be codes 1 (pc), 2 (fa) or 3 (efa)");
  }
  return out;
}

// The 7 x count matrix of L'Ecuyer-CMRG states, each checked.
int readStreams(Boundary& b, SEXP streams, const int** data) {
  const char* kind = "a 7-row integer matrix of L'Ecuyer-CMRG states";
  const MatrixShape shape = varnik::matrixShape(b, streams, INTSXP, "streams", kind);
  if (shape.nrow != 7) throw Error(std::string("streams must be ") + kind);
  const int count = shape.ncol;
  const int* v = b.read([&]() -> const int* { return INTEGER(streams); });
  for (int r = 0; r < count; ++r)
    if (!varnik::LecuyerStream::valid(v + static_cast<size_t>(r) * 7 + 1))
      throw Error("stream " + std::to_string(r + 1) + " is not an L'Ecuyer-CMRG state");
  *data = v;
  return count;
}

SEXP analysisEntry(Boundary& b, SEXP codes, SEXP streams, SEXP methodCodes, SEXP threadCount,
                   SEXP exact, SEXP observe, SEXP tick, SEXP draws) {
  Plan plan;
  plan.items = varnik::readItemCodes(b, codes);
  const ItemCodes& items = plan.items;
  const int p = items.ncol;
  plan.count = readStreams(b, streams, &plan.streams);
  plan.methods = readMethods(b, methodCodes);
  const int threads = readInt(b, threadCount, "threads");
  if (threads < 1) throw Error("threads must be at least 1");
  plan.exact = readFlag(b, exact, "exact");
  const bool observed = readFlag(b, observe, "observe");
  if (tick != R_NilValue && !Rf_isFunction(tick)) throw Error("tick must be NULL or a function");
  plan.draws = readInt(b, draws, "draws");
  if (plan.draws != kStreams && plan.draws != kNativeBinary && plan.draws != kNativeMulti)
    throw Error("draws must be 0, 1 or 2");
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
    SET_VECTOR_ELT(values, m, v);
    out.values.push_back(REAL(v));
  }
  SEXP heywood = b.protect(b.call([&] { return Rf_allocVector(INTSXP, plan.count); }));
  out.heywood = INTEGER(heywood);
  if (plan.count > 0) std::memset(out.heywood, 0, sizeof(int) * static_cast<size_t>(plan.count));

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
  if (plan.count > 0) {
    if (plan.draws == kStreams)
      plan.fromStreams.emplace(items);
    else
      plan.native.emplace(items.data, items.nrow, p);
  }

  // The workers start at once; this thread joins them once the observed
  // pass is done, so `threads` threads compute in all.
  // Replicates drawn from streams go to a thread a few at a time, drawn
  // together, as long as there are enough of them to keep every thread busy
  // to the end and their codes stay a modest amount of memory (a few tens
  // of megabytes a thread).  Which replicates go together changes no number.
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  const double cells = static_cast<double>(items.nrow) * p;
  const int group = plan.draws == kStreams && cells * lanes <= 16777216.0 &&
                            (threads == 1 || plan.count >= 16 * lanes * threads)
                        ? lanes
                        : 1;
  std::unique_ptr<Pool> pool;
  if (threads > 1 && plan.count > 0) {
    pool.reset(new Pool(plan, out, std::min(threads - 1, plan.count), group));
    passesDone = [&pool] { return pool->done(); };
  }

  // The observed pass, on this thread (beside the workers, if any).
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
    varnik::polychoricMatrix(items.data, s.col1.data(), s.col2.data(), p, items.nrow,
                             s.cor.data(), options);
    correlation = allocMatrix(b, p, p);
    std::memcpy(REAL(correlation), s.cor.data(), sizeof(double) * s.cor.size());
    undefinedPairs = pairMatrix(b, undefined);
    observedHeywood = b.protect(b.call([&] { return Rf_allocVector(INTSXP, 1); }));
    INTEGER(observedHeywood)[0] = 0;
    observedValues = b.protect(b.call([&] { return Rf_allocVector(VECSXP, nm); }));
    if (undefined.empty()) {
      Outputs one;
      one.rows = 1;
      one.heywood = INTEGER(observedHeywood);
      for (int m = 0; m < nm; ++m) {
        SEXP v = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
        SET_VECTOR_ELT(observedValues, m, v);
        one.values.push_back(REAL(v));
      }
      applyMethods(plan.methods, p, s, one, 0);
      observedPasses = 1;
    } else {
      // No analysis of a matrix with undefined pairs: the replicates are
      // not wanted either.
      undefinedFound = true;
      if (pool) pool->stop();
    }
  }

  if (!undefinedFound) {
    if (pool) {
      Scratch s(items);
      pool->takePart(s, &mainPoll);
      while (pool->done() < plan.count && !pool->failed()) {
        pool->wait(varnik::kInterruptInterval);
        b.checkInterrupt();
        report(observedPasses + pool->done());
      }
      pool->rethrow();
    } else if (plan.count > 0) {
      Scratch s(items);
      for (int r = 0; r < plan.count; r += group) {
        passesDone = [r] { return r; };
        replicates(plan, r, std::min(group, plan.count - r), s, out, &mainPoll);
      }
    }
    b.checkGsl();
    report(observedPasses + plan.count);
  } else {
    pool.reset();
  }

  return named(b, {{"correlation", correlation},
                   {"undefined", undefinedPairs},
                   {"observed", observedValues},
                   {"observed_heywood", observedHeywood},
                   {"values", undefinedFound ? R_NilValue : values},
                   {"heywood", undefinedFound ? R_NilValue : heywood}});
}

SEXP drawEntry(Boundary& b, SEXP codes, SEXP streams, SEXP draws) {
  Plan plan;
  plan.items = varnik::readItemCodes(b, codes);
  const ItemCodes& items = plan.items;
  plan.count = readStreams(b, streams, &plan.streams);
  plan.draws = readInt(b, draws, "draws");
  if (plan.draws != kStreams && plan.draws != kNativeBinary && plan.draws != kNativeMulti)
    throw Error("draws must be 0, 1 or 2");
  if (plan.draws == kStreams)
    plan.fromStreams.emplace(items);
  else
    plan.native.emplace(items.data, items.nrow, items.ncol);
  Scratch s(items);
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(VECSXP, plan.count); }));
  std::vector<const int*> seeds;
  std::vector<int*> sims;
  for (int r = 0; r < plan.count; ++r) {
    SEXP m = b.call([&] { return Rf_allocMatrix(INTSXP, items.nrow, items.ncol); });
    SET_VECTOR_ELT(out, r, m);
    seeds.push_back(plan.streams + static_cast<size_t>(r) * 7 + 1);
    sims.push_back(INTEGER(m));
  }
  // From streams, the replicates are drawn several at a time, as the
  // analysis draws them.
  if (plan.draws == kStreams)
    plan.fromStreams->drawSeveral(plan.count, seeds.data(), items, sims.data());
  else
    for (int r = 0; r < plan.count; ++r) drawReplicate(plan, r, s, sims[r]);
  return out;
}

// The ascending eigenvalues of a finite symmetric double matrix, as the
// analysis computes them.
// The order of a square double matrix, or an error naming it.
int squareOrder(Boundary& b, SEXP m, const char* name) {
  const MatrixShape shape = varnik::matrixShape(b, m, REALSXP, name, "a square double matrix");
  if (shape.nrow != shape.ncol || shape.nrow < 1)
    throw Error(std::string(name) + " must be a square double matrix");
  return shape.nrow;
}

SEXP eigenvaluesEntry(Boundary& b, SEXP m) {
  const int p = squareOrder(b, m, "the matrix");
  const double* v = b.read([&]() -> const double* { return REAL(m); });
  const size_t cells = static_cast<size_t>(p) * p;
  for (size_t t = 0; t < cells; ++t)
    if (!std::isfinite(v[t]))
      throw Error("the matrix holds a non-finite value (NA, NaN or Inf) at position " +
                  std::to_string(t + 1) + "; its eigenvalues are undefined");
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
  varnik::symmetricEigenvalues(v, p, REAL(out));
  b.checkGsl();
  for (int i = 0; i < p; ++i)
    if (!std::isfinite(REAL(out)[i]))
      throw Error("the eigenvalues of the matrix fn returns are not finite: its values are "
                  "too large to decompose");
  return out;
}

SEXP communalitiesEntry(Boundary& b, SEXP r) {
  const int p = squareOrder(b, r, "r");
  varnik::ReducedMatrices matrices;
  std::vector<double> out(static_cast<size_t>(p) * p);
  const int capped = matrices.minres(REAL(r), p, out.data());
  SEXP h2 = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
  for (int i = 0; i < p; ++i) REAL(h2)[i] = out[static_cast<size_t>(i) * (p + 1)];
  SEXP count = b.protect(b.call([&] { return Rf_ScalarInteger(capped); }));
  return named(b, {{"communalities", h2}, {"capped", count}});
}

}  // namespace

extern "C" {

SEXP varnik_correlation(SEXP codes, SEXP exact) {
  return varnik::entryPoint("polychoric", [&](Boundary& b) { return correlationEntry(b, codes, exact); });
}

SEXP varnik_analysis(SEXP codes, SEXP streams, SEXP methods, SEXP threads, SEXP exact,
                     SEXP observe, SEXP tick, SEXP draws) {
  return varnik::entryPoint("parallel_analysis", [&](Boundary& b) {
    return analysisEntry(b, codes, streams, methods, threads, exact, observe, tick, draws);
  });
}

SEXP varnik_draw(SEXP codes, SEXP streams, SEXP draws) {
  return varnik::entryPoint("varnik_draw",
                            [&](Boundary& b) { return drawEntry(b, codes, streams, draws); });
}

SEXP varnik_eigenvalues(SEXP m) {
  return varnik::entryPoint("varnik_eigenvalues", [&](Boundary& b) { return eigenvaluesEntry(b, m); });
}

SEXP varnik_communalities(SEXP r) {
  return varnik::entryPoint("varnik_communalities",
                            [&](Boundary& b) { return communalitiesEntry(b, r); });
}

}  // extern "C"
