// analysis.cpp: a whole parallel analysis in one call, varnik_analysis: the
// observed pass and any number of replicates, each drawn from its own
// L'Ecuyer-CMRG stream (or by the native generator seeded from it:
// draws.cpp), every method asked for applied to every matrix, on a pool of
// threads (pool.cpp).
//
// Threads.  R's API is used by the main thread alone: it reads the
// arguments, allocates the results, checks for an interrupt every few tens
// of milliseconds and reports progress.  The observed pass comes first, its
// pairs shared out among the threads (polychoric.cpp); then the main thread
// and the workers take replicates from the pool's counter, one or a few at
// a time.  A worker owns
// its scratch (codes, pair tables, matrices, LAPACK workspace) and writes
// only its own replicate's rows of the results, whose memory the main
// thread allocated before the workers started and reads after they are
// joined.  What the workers share is read only: the codes, the streams and
// the plan of the draws.  The functions they call are reentrant: R's pnorm
// and qnorm (pure functions of their arguments, which warn only on
// arguments the estimator never passes), GSL's eigensolver (a workspace per
// call) and reference LAPACK and BLAS (no saved state).  GSL's error handler
// is the one the entry point installed for the whole call and records the
// first error under a lock; a worker's own failure is kept and raised by
// the main thread once every worker has stopped.  An interrupt, or an
// error, stops the workers within their pair's search (the poll every few
// thousand likelihood cells); the pool joins them before the call returns,
// whichever way it returns.
#include "boundary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using varnik::Boundary;
using varnik::Error;
using varnik::ItemCodes;

enum Method { kPc = 1, kFa = 2, kEfa = 3 };

// Per-thread scratch of the passes; the int columns col1 and col2 are made
// only for the passes that need them.
struct Scratch {
  explicit Scratch(const ItemCodes& items)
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
  std::vector<varnik::ColumnView> views;  // of the replicates in sim
  varnik::ReducedMatrices matrices;
  varnik::DrawScratch draws;
  int nrow;
  // Large replicates are drawn a block of rows at a time into `block` and
  // written straight into `tables`: no codes of the replicate's size.
  std::unique_ptr<varnik::PairTables> tables;
  std::vector<int> block;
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
  const int* streams = nullptr;  // 7 x count, the kind first in each column
  int count = 0;
  std::unique_ptr<varnik::ReplicateDraws> draws;
  std::vector<int> methods;
  bool exact = false;
};

// Replicates first .. first + count - 1 (count at most kDrawLanes), drawn
// together, then one matrix after another.
void replicates(const Plan& plan, int first, int count, Scratch& s, const Outputs& out,
                const std::function<void()>* poll) {
  const ItemCodes& items = plan.items;
  varnik::PassOptions options;
  options.exact = plan.exact;
  options.poll = poll;
  if (plan.draws->direct()) {
    if (!s.tables) {
      s.tables = plan.draws->tables();
      s.block.resize(static_cast<size_t>(varnik::kDrawBlock));
    }
    for (int l = 0; l < count; ++l) {
      plan.draws->drawInto(first + l, *s.tables, s.block.data(), s.draws);
      varnik::polychoricMatrix(*s.tables, items.ncol, s.cor.data(), options);
      applyMethods(plan.methods, items.ncol, s, out, static_cast<size_t>(first + l));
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
    varnik::ColumnView& view = s.views[l];
    if (view.ncol != items.ncol || view.nrow != items.nrow || view.column.empty() ||
        view.column[0] != sim)
      view = varnik::denseView(sim, items.nrow, items.ncol);
    sims[l] = sim;
    drawn[l] = view.count.data();
  }
  plan.draws->draw(first, count, sims, drawn, s.draws);
  for (int l = 0; l < count; ++l) {
    varnik::polychoricMatrix(s.views[l], s.column1(), s.column2(), s.cor.data(), options);
    applyMethods(plan.methods, items.ncol, s, out, static_cast<size_t>(first + l));
  }
}

SEXP allocMatrix(Boundary& b, int rows, int cols) {
  return b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, rows, cols); }));
}

std::vector<int> readMethods(Boundary& b, SEXP methods) {
  if (TYPEOF(methods) != INTSXP || varnik::readLength(b, methods) < 1)
    throw Error("methods must be an integer vector of method codes");
  const R_xlen_t n = varnik::readLength(b, methods);
  std::vector<int> out(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = b.read([&] { return INTEGER_ELT(methods, i); });
    if (out[i] != kPc && out[i] != kFa && out[i] != kEfa)
      throw Error("methods must be codes 1 (pc), 2 (fa) or 3 (efa)");
  }
  return out;
}

SEXP analysisEntry(Boundary& b, SEXP codes, SEXP streams, SEXP methodCodes, SEXP threadCount,
                   SEXP exact, SEXP observe, SEXP tick, SEXP draws) {
  Plan plan;
  plan.items = varnik::readItemCodes(b, codes);
  const ItemCodes& items = plan.items;
  const int p = items.ncol;
  plan.count = varnik::readStreams(b, streams, &plan.streams);
  plan.methods = readMethods(b, methodCodes);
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
  if (plan.count > 0) plan.draws.reset(new varnik::ReplicateDraws(items, plan.streams, drawKind));

  // The observed pass first, its pairs shared out among the threads; then
  // the workers start, and this thread joins them, so `threads` threads
  // compute in all.
  // Replicates drawn from streams go to a thread a few at a time, drawn
  // together, as long as there are enough of them to keep every thread busy
  // to the end, and they are codes (replicates drawn straight into their
  // tables go one at a time).  Which replicates go together changes no
  // number.
  constexpr int lanes = varnik::StreamColumns::kDrawLanes;
  const int group = drawKind == varnik::kStreamDraws && plan.count > 0 && !plan.draws->direct() &&
                            (threads == 1 || plan.count >= 16 * lanes * threads)
                        ? lanes
                        : 1;
  std::unique_ptr<Scratch> mainScratch;
  const varnik::ReplicatePool::Work mainWork = [&](int first, int taken,
                                                   const std::function<void()>* poll) {
    if (!mainScratch) mainScratch.reset(new Scratch(items));
    replicates(plan, first, taken, *mainScratch, out, poll);
  };
  std::unique_ptr<varnik::ReplicatePool> pool;
  auto startPool = [&] {
    if (threads <= 1 || plan.count == 0) return;
    pool.reset(new varnik::ReplicatePool(
        plan.count, group, std::min(threads - 1, plan.count), [&plan, &out] {
          return varnik::ReplicatePool::Work(
              [&plan, &out, s = std::make_shared<Scratch>(plan.items)](
                  int first, int taken, const std::function<void()>* poll) {
                replicates(plan, first, taken, *s, out, poll);
              });
        }));
    passesDone = [&pool] { return pool->done(); };
  };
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
    options.threads = threads;
    varnik::polychoricMatrix(items.data, s.column1(), s.column2(), p, items.nrow,
                             s.cor.data(), options);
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
      applyMethods(plan.methods, p, s, one, 0);
      observedPasses = 1;
    } else {
      // No analysis of a matrix with undefined pairs: the replicates are
      // not wanted either.
      undefinedFound = true;
    }
  }

  if (!undefinedFound) {
    startPool();
    if (pool) {
      pool->takePart(mainWork, &mainPoll);
      while (pool->done() < plan.count && !pool->failed()) {
        pool->wait(varnik::kInterruptInterval);
        b.checkInterrupt();
        report(observedPasses + pool->done());
      }
      pool->rethrow();
    } else if (plan.count > 0) {
      for (int r = 0; r < plan.count; r += group) {
        passesDone = [r] { return r; };
        mainWork(r, std::min(group, plan.count - r), &mainPoll);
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
                     SEXP observe, SEXP tick, SEXP draws) {
  return varnik::entryPoint("parallel_analysis", [&](Boundary& b) {
    return analysisEntry(b, codes, streams, methods, threads, exact, observe, tick, draws);
  });
}

}  // extern "C"
