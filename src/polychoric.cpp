// polychoric.cpp: the polychoric correlation of a pair of columns and the
// matrix of them.
//
//   correlation        polychoric correlation matrix of a code matrix
//   polychoricMatrix   the same pass for the library, over a column view
//   varnik_correlation the same for the package's R code, from prepared
//                      items, with the pairs that have no correlation
//
// The categories of the columns are found in levels.cpp, the pairs' tables
// counted in tables.cpp, and the thresholds and likelihoods are
// likelihood.cpp's.
//
// The estimator is the two-step one of Olsson (1979), Maximum likelihood
// estimation of the polychoric correlation coefficient, Psychometrika 44,
// 443-460: thresholds fixed at the normal quantiles of the cumulative
// marginal proportions, then the likelihood maximised over rho alone, by
// Brent's minimiser (brent.cpp) over [-1, 1].
//
// correlation departs from a literal pair-by-pair evaluation only where the
// literal one fails, and otherwise returns its bits:
//  - each column's codes are taken by their rank among the column's distinct
//    codes, so a column that skips a code (a rare category not drawn in a
//    replicate) can neither count an observation in another category's cell
//    nor reach past the table;
//  - empty rows and columns are dropped from a pair's table before the
//    thresholds are taken (otherwise the likelihood is NaN everywhere and the
//    minimiser returns its first trial point whatever the data say);
//  - a pair in which a variable then has fewer than two categories has no
//    defined polychoric correlation and gets 0.0.
//  - a pair whose likelihood is NaN at any trial point of its search is
//    estimated again with accurate numerics (AccurateLikelihood below): the
//    product rule's error of up to 1e-5 makes the probabilities of the small
//    cells of a strongly associated pair zero or negative, and the search
//    then stops at the edge of that region, far below the estimate.
// The likelihood inside correlation evaluates each distinct bivariate normal
// value of a table once per trial correlation and each univariate one once
// per pair, and composes every cell from them with exactly the operations of
// Ngen, so every cell probability, and the likelihood, keep their bits.
#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using varnik::AccurateLikelihood;
using varnik::brentMinimise;
using varnik::colThresholds;
using varnik::PairLikelihood;
using varnik::rowThresholds;

// Absolute tolerance of every pair's minimisation: this decimal, not 2^-13.
constexpr double kBrentTol = 0.0001220703;

// Inside one pair's search the pass's poll is called again once the
// likelihood has been evaluated over this many cells since the last call:
// a pair of 250 by 250 categories takes a second on a slow processor, and an
// interrupt must not wait for it.  A poll costs a read of the steady clock
// (some tens of nanoseconds), these cells some tens of microseconds.
constexpr long kPollCells = 4096;

using varnik::PairScratch;

// The estimate of one pair from its full r x c table (ranks as codes);
// defined is false, and the estimate 0, when a variable of the pair has fewer
// than two categories among the pair's complete rows.  exact asks for the
// exact two-step maximum, found from the fast estimate.  poll, when given,
// is called between likelihood evaluations now and then (kPollCells), and
// between the exact search's steps; what it throws leaves the search, and
// no estimate depends on it.
double estimatePair(int r, int c, PairScratch& s, bool exact, bool& defined,
                    const std::function<void()>* poll) {
  defined = false;
  int* full = s.table.data();
  s.rowMargin.assign(static_cast<size_t>(r), 0);
  s.colMargin.assign(static_cast<size_t>(c), 0);
  for (int y = 0; y < c; ++y)
    for (int x = 0; x < r; ++x) {
      const int n = full[x + static_cast<size_t>(y) * r];
      s.rowMargin[x] += n;
      s.colMargin[y] += n;
    }
  int r2 = 0, c2 = 0;
  for (int x = 0; x < r; ++x) r2 += (s.rowMargin[x] > 0);
  for (int y = 0; y < c; ++y) c2 += (s.colMargin[y] > 0);
  if (r2 < 2 || c2 < 2) return 0.0;  // no association can be estimated
  defined = true;

  int* table = full;
  if (r2 != r || c2 != c) {  // drop the empty rows and columns
    s.compact.assign(static_cast<size_t>(r2) * c2, 0);
    int yy = 0;
    for (int y = 0; y < c; ++y) {
      if (s.colMargin[y] == 0) continue;
      int xx = 0;
      for (int x = 0; x < r; ++x) {
        if (s.rowMargin[x] == 0) continue;
        s.compact[xx + static_cast<size_t>(yy) * r2] = full[x + static_cast<size_t>(y) * r];
        ++xx;
      }
      ++yy;
    }
    table = s.compact.data();
  }

  int total = 0;
  for (size_t t = 0; t < static_cast<size_t>(r2) * c2; ++t) total += table[t];
  s.rowcut.resize(static_cast<size_t>(r2) + 1);
  s.colcut.resize(static_cast<size_t>(c2) + 1);
  colThresholds(table, r2, c2, total, s.colcut.data());
  rowThresholds(table, r2, c2, total, s.rowcut.data());

  const long cells = static_cast<long>(r2) * c2;
  long sincePoll = 0;
  const auto polled = [&](auto& objective) {
    return [&](double rho) {
      const double value = objective(rho);
      sincePoll += cells;
      if (poll && sincePoll >= kPollCells) {
        sincePoll = 0;
        (*poll)();
      }
      return value;
    };
  };

  s.likelihood.reserve(std::max(r2, c2));
  s.likelihood.prepare(s.rowcut.data(), s.colcut.data(), r2, c2, table);
  // A search that meets NaN is given up there: its result is discarded for
  // the accurate search below, so every later trial is answered by NaN
  // without evaluating the likelihood, and the minimiser runs out its few
  // remaining steps on that alone.
  bool metNaN = false;
  auto fastLikelihood = [&](double rho) {
    if (metNaN) return std::numeric_limits<double>::quiet_NaN();
    const double value = s.likelihood(rho);
    metNaN = std::isnan(value);
    return value;
  };
  const double estimate = brentMinimise(-1.0, 1.0, polled(fastLikelihood), kBrentTol);
  double fast = estimate;
  if (metNaN) {
    // The same thresholds, interval and minimiser; accurate probabilities.
#ifdef VARNIK_COUNT_EVALUATIONS
    ++varnik::accuratePairs;
#endif
    s.accurate.prepare(s.rowcut.data(), s.colcut.data(), r2, c2, table);
    fast = brentMinimise(-1.0, 1.0, polled(s.accurate), kBrentTol);
  }
  if (exact)
    return varnik::refineExact(table, r2, c2, s.rowcut.data(), s.colcut.data(), fast, poll);
  return fast;
}

// The threads worth starting for the pairs of a matrix: one per kThreadWork
// nanoseconds of estimated work, so that a small matrix, whose pairs take
// less than starting a thread does, stays on one.  A pair's estimate costs
// about a microsecond and a half per evaluation of the bivariate normal,
// (r - 1)(c - 1) of them per trial correlation (measured on this library's
// estimator), beside counting its table.
constexpr double kThreadWork = 250000.0;

// A thread of a shared pass told to stop leaves its pair by this.
struct PassStopped {};

int pairThreads(const varnik::PairTables& tables, int ncol, int threads) {
  if (threads <= 1 || ncol < 3) return 1;
  const double wanted = kThreadWork * threads;
  double work = 0.0;
  for (int b = 0; b + 1 < ncol && work < wanted; ++b) {
    const int r = tables.categories(b);
    for (int i = b + 1; i < ncol; ++i) {
      const int c = tables.categories(i);
      work += 1000.0 + 1400.0 * (r - 1) * (c - 1) + tables.countCost(r, c);
    }
  }
  return varnik::threadsForWork(work, kThreadWork, threads);
}

// The pair numbers of a matrix's pairs in their order, (0, 1), (0, 2), ...,
// (1, 2), ...: first[b] is the number of the pair (b, b + 1); returns the
// number of pairs.
long long pairNumbers(int ncol, std::vector<long long>& first) {
  first.resize(static_cast<size_t>(ncol));
  long long pairs = 0;
  for (int b = 0; b < ncol; ++b) {
    first[b] = pairs;
    pairs += ncol - 1 - b;
  }
  return pairs;
}

// The pair (b, i) of number k.
void pairOf(const std::vector<long long>& first, long long k, int& b, int& i) {
  b = static_cast<int>(std::upper_bound(first.begin(), first.end(), k) - first.begin()) - 1;
  i = b + 1 + static_cast<int>(k - first[b]);
}

}  // namespace

namespace varnik {

// A pass on the board: its tables and matrix, the counter its pairs are
// taken from, and what its helpers leave.
struct PassBoard::Pass {
  const PairTables* tables = nullptr;
  size_t n = 0;
  double* cor = nullptr;
  bool exact = false;
  std::vector<long long> first;
  long long pairs = 0;
  std::atomic<long long> next{0};
  // Under the board's lock: the threads helping, and the pairs they left
  // unfinished (their poll threw).
  int helpers = 0;
  std::vector<long long> unfinished;
  // The pairs without a correlation, whoever found them.
  std::mutex mutex;
  std::vector<std::pair<int, int>> undefined;

  // Estimates pair k with s, and writes it.
  void estimate(long long k, PairScratch& s, const std::function<void()>* poll) {
    int b = 0, i = 0;
    pairOf(first, k, b, i);
    const int r = tables->categories(b), c = tables->categories(i);
    double value = 0.0;
    bool defined = false;
    if (r >= 2 && c >= 2) {
      tables->count(b, i, s.table, s.lanes);
      value = estimatePair(r, c, s, exact, defined, poll);
    }
    if (!defined) {
      std::lock_guard<std::mutex> lock(mutex);
      undefined.emplace_back(b, i);
    }
    cor[b + i * n] = value;
    cor[i + b * n] = value;
  }
  long long left() const { return pairs - std::min(pairs, next.load(std::memory_order_relaxed)); }
};

struct PassBoard::State {
  std::mutex mutex;
  std::condition_variable changed, left;
  std::vector<Pass*> open;
  long long events = 0;  // passes opened and wake() calls, under the lock
};

PassBoard::PassBoard() : state_(new State) {}
PassBoard::~PassBoard() = default;

void PassBoard::open(Pass* pass) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open.push_back(pass);
    ++state_->events;
  }
  state_->changed.notify_all();
}

void PassBoard::close(Pass* pass) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  std::vector<Pass*>& open = state_->open;
  open.erase(std::remove(open.begin(), open.end(), pass), open.end());
  state_->left.wait(lock, [pass] { return pass->helpers == 0; });
}

bool PassBoard::help(PairScratch& scratch, const std::function<void()>* poll) {
  Pass* pass = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    long long most = 0;
    for (Pass* p : state_->open) {
      const long long left = p->left();
      if (left > most) {
        most = left;
        pass = p;
      }
    }
    if (!pass) return false;
    ++pass->helpers;
  }
  auto leave = [&](long long unfinished) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (unfinished >= 0) pass->unfinished.push_back(unfinished);
      --pass->helpers;
    }
    state_->left.notify_all();
  };
  long long k = -1;
  try {
    while ((k = pass->next.fetch_add(1)) < pass->pairs) {
      if (poll) (*poll)();
      pass->estimate(k, scratch, poll);
    }
  } catch (...) {
    leave(k < pass->pairs ? k : -1);
    throw;
  }
  leave(-1);
  return true;
}

void PassBoard::wait(double seconds) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const long long seen = state_->events;
  state_->changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    if (state_->events != seen) return true;
    for (Pass* p : state_->open)
      if (p->left() > 0) return true;
    return false;
  });
}

void PassBoard::wake() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->events;
  }
  state_->changed.notify_all();
}

#ifdef VARNIK_COUNT_EVALUATIONS
long long evaluationsN = 0;
long long evaluationsNc = 0;
long long accuratePairs = 0;
#endif

void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const PassOptions& options) {
  polychoricMatrix(denseView(data, nrow, ncol), col1, col2, cor, options);
}

void polychoricMatrix(const ColumnView& view, int* col1, int* col2, double* cor,
                      const PassOptions& options) {
  PairTables tables(view, col1, col2, options.threads);
  polychoricMatrix(tables, view.ncol, cor, options);
}

void polychoricMatrix(PairTables& tables, int ncol, double* cor, const PassOptions& options) {
  const size_t n = static_cast<size_t>(ncol);
  const int threads = tables.shareable() ? pairThreads(tables, ncol, options.threads) : 1;
  if (threads <= 1 && options.board && tables.shareable() && ncol >= 2) {
    // On this thread, its pairs open to the board's helpers.
    PassBoard::Pass pass;
    pass.tables = &tables;
    pass.n = n;
    pass.cor = cor;
    pass.exact = options.exact;
    pass.pairs = pairNumbers(ncol, pass.first);
    for (size_t j = 0; j < n; ++j) cor[j + j * n] = 1.0;
    PassBoard& board = *options.board;
    // Closed however the pass ends, so no helper outlives the tables.
    struct Closing {
      PassBoard& board;
      PassBoard::Pass& pass;
      bool closed = false;
      ~Closing() {
        if (!closed) board.close(&pass);
      }
    } closing{board, pass};
    board.open(&pass);
    PairScratch scratch;
    for (long long k; (k = pass.next.fetch_add(1)) < pass.pairs;) {
      if (options.poll) (*options.poll)();
      pass.estimate(k, scratch, options.poll);
    }
    closing.closed = true;
    board.close(&pass);
    // The pairs a helper was told to leave.
    for (long long k : pass.unfinished) {
      if (options.poll) (*options.poll)();
      pass.estimate(k, scratch, options.poll);
    }
    if (options.undefined) {
      std::sort(pass.undefined.begin(), pass.undefined.end());
      for (const auto& pair : pass.undefined) {
        options.undefined->push_back(pair.first);
        options.undefined->push_back(pair.second);
      }
    }
    return;
  }
  if (threads <= 1) {
    PairScratch scratch;
    for (int b = 0; b + 1 < ncol; ++b) {
      cor[b + b * n] = 1.0;
      const int r = tables.categories(b);
      for (int i = b + 1; i < ncol; ++i) {
        if (options.poll) (*options.poll)();
        const int c = tables.categories(i);
        double estimate = 0.0;
        bool defined = false;
        if (r >= 2 && c >= 2) {
          tables.count(b, i, scratch.table);
          estimate = estimatePair(r, c, scratch, options.exact, defined, options.poll);
        }
        if (!defined && options.undefined) {
          options.undefined->push_back(b);
          options.undefined->push_back(i);
        }
        cor[b + i * n] = estimate;
        cor[i + b * n] = estimate;
      }
    }
    cor[(n - 1) + (n - 1) * n] = 1.0;
    return;
  }

  // The pairs in their order, (0, 1), (0, 2), ..., (1, 2), ..., taken one
  // at a time by the threads; first[b] is the number of the pair (b, b + 1).
  std::vector<long long> first;
  const long long pairs = pairNumbers(ncol, first);
  for (size_t j = 0; j < n; ++j) cor[j + j * n] = 1.0;
  const PairTables& shared = tables;
  std::vector<PairScratch> scratch(static_cast<size_t>(threads));
  std::vector<std::vector<int>> undefined(static_cast<size_t>(threads));
  // Inside a long pair the calling thread serves its poll as on one thread;
  // once that has thrown (an interrupt), the others leave their pairs too.
  std::atomic<bool> stopping{false};
  const std::function<void()> callerPoll = [&] {
    try {
      (*options.poll)();
    } catch (...) {
      stopping.store(true);
      throw;
    }
  };
  const std::function<void()> otherPoll = [&] {
    if (stopping.load(std::memory_order_relaxed)) throw PassStopped{};
  };
  const std::function<void()>* caller = options.poll ? &callerPoll : nullptr;
  parallelFor(
      threads, pairs, 1,
      [&](long long begin, long long end, int worker) {
        PairScratch& s = scratch[static_cast<size_t>(worker)];
        const std::function<void()>* poll = worker == 0 ? caller : &otherPoll;
        int b = 0, i = 0;
        pairOf(first, begin, b, i);
        for (long long k = begin; k < end; ++k) {
          const int r = shared.categories(b), c = shared.categories(i);
          double estimate = 0.0;
          bool defined = false;
          if (r >= 2 && c >= 2) {
            shared.count(b, i, s.table, s.lanes);
            estimate = estimatePair(r, c, s, options.exact, defined, poll);
          }
          if (!defined) {
            undefined[static_cast<size_t>(worker)].push_back(b);
            undefined[static_cast<size_t>(worker)].push_back(i);
          }
          cor[b + i * n] = estimate;
          cor[i + b * n] = estimate;
          if (++i == ncol) {
            ++b;
            i = b + 1;
          }
        }
      },
      caller);
  if (!options.undefined) return;
  std::vector<std::pair<int, int>> all;
  for (const std::vector<int>& some : undefined)
    for (size_t t = 0; t + 1 < some.size(); t += 2) all.emplace_back(some[t], some[t + 1]);
  std::sort(all.begin(), all.end());
  for (const auto& pair : all) {
    options.undefined->push_back(pair.first);
    options.undefined->push_back(pair.second);
  }
}

void polychoricMatrix(const int* data, int* col1, int* col2, int ncol, int nrow, double* cor,
                      const std::function<void()>& checkInterrupt) {
  PassOptions options;
  std::function<void()> poll;
  if (checkInterrupt) {
    poll = everyInterval(checkInterrupt, kInterruptInterval);
    options.poll = &poll;
  }
  polychoricMatrix(data, col1, col2, ncol, nrow, cor, options);
}

std::function<void()> everyInterval(std::function<void()> action, double interval) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(interval));
  auto next = std::make_shared<Clock::time_point>(Clock::now() + step);
  return [action = std::move(action), step, next] {
    const auto now = Clock::now();
    if (now < *next) return;
    *next = now + step;
    action();
  };
}

}  // namespace varnik

namespace {

// The polychoric matrix of prepared items, NA where a pair has no
// correlation, and those pairs, on up to `threads` threads.
SEXP correlationEntry(varnik::Boundary& b, SEXP codes, SEXP exact, SEXP threadCount) {
  // A code matrix, or the columns where R holds them (columns.cpp).
  const varnik::ColumnView items = varnik::readColumnView(b, codes);
  const bool refine = varnik::readFlag(b, exact, "exact");
  const int threads = varnik::readInt(b, threadCount, "threads");
  if (threads < 1) throw varnik::Error("threads must be at least 1");
  const int p = items.ncol;
  SEXP cor = b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, p, p); }));
  std::vector<int> col1(static_cast<size_t>(items.nrow)), col2(col1.size()), undefined;
  const std::function<void()> poll = varnik::everyInterval([&b] { b.checkInterrupt(); },
                                                           varnik::kInterruptInterval);
  varnik::PassOptions options;
  options.exact = refine;
  options.poll = &poll;
  options.undefined = &undefined;
  options.threads = threads;
  varnik::polychoricMatrix(items, col1.data(), col2.data(), REAL(cor), options);
  double* v = REAL(cor);
  const size_t n = static_cast<size_t>(p);
  for (size_t t = 0; t + 1 < undefined.size(); t += 2) {
    const size_t i = static_cast<size_t>(undefined[t]), j = static_cast<size_t>(undefined[t + 1]);
    v[i + j * n] = NA_REAL;
    v[j + i * n] = NA_REAL;
  }
  return varnik::namedList(b, {{"correlation", cor}, {"undefined", varnik::pairMatrix(b, undefined)}});
}

}  // namespace

extern "C" {

void correlation(int* data, int* col1, int* col2, int ncol, int nrow, int m, double* cor) {
  if (ncol < 1) return;  // an empty matrix: nothing to write
  try {
    varnik::polychoricMatrix(data, col1, col2, ncol, nrow, cor);
  } catch (...) {
    // No error channel here: a failed allocation leaves NaN, never a number.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t t = 0; t < static_cast<size_t>(ncol) * ncol; ++t) cor[t] = nan;
  }
  if (m >= 1) cor[m - 1] = 1.0;
}

SEXP varnik_correlation(SEXP codes, SEXP exact, SEXP threads) {
  return varnik::entryPoint("polychoric", [&](varnik::Boundary& b) {
    return correlationEntry(b, codes, exact, threads);
  });
}

}  // extern "C"
