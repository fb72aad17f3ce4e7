// comparison_data.cpp: comparison data for ordinal items, natively.
//
//   varnik_cd_population  a population of comparison data with the items'
//                         margins and a given factor pattern, a column a
//                         thread
//   varnik_cd_search      the search for the population of k factors:
//                         the population of the best trial and its fit
//   varnik_cd_samples     the root mean squared residual between the
//                         eigenvalues of samples of the population and the
//                         observed ones, one sample per stream, on a few
//                         threads; beside them, on threads that have
//                         nothing else to do, the next count's search
//
// Comparison data (Ruscio and Roche 2012) ask, for k = 1, 2, ... factors,
// how well data generated with k factors reproduce the eigenvalues of the
// data.  The population of k factors is made as Ruscio and Kaczetow (2008)
// generate multivariate non-normal data: latent normal data from a k-factor
// pattern, z = S L' + E diag(u) with shared components S (N x k) and unique
// components E (N x p) drawn once, u_j = sqrt(1 - sum_f L[j, f]^2) (0 when
// that is not positive); each item's column is then replaced, in the order
// of its latent values, by the item's sorted distribution, so that the
// population keeps every item's margins and the order of its latent values.
// The pattern is iterated (PopulationSearch below) until the population's
// correlation matrix comes as close to the observed one as k factors allow;
// here the correlations are polychoric throughout, and the distributions are not
// drawn from the data but made to hold each category in the proportion the
// data hold it (N times the proportion, rounded by the largest remainders
// so that the counts add up to N): the margins are kept exactly, as far as
// N allows.
//
// The samples: n rows drawn with replacement from the population, as
// sample.int(N, n, replace = TRUE) draws them from the sample's stream
// (R's rejection sampling from 16 random bits per uniform); their polychoric
// matrix, its eigenvalues, and the root mean squared difference from the
// observed eigenvalues, sqrt(sum (e_s - e_o)^2 / p).
//
//   Ruscio, J. and Roche, B. (2012). Determining the number of factors to
//     retain in an exploratory factor analysis using comparison data of
//     known factorial structure. Psychological Assessment, 24, 282-292.
//   Ruscio, J. and Kaczetow, W. (2008). Simulating multivariate nonnormal
//     data using an iterative algorithm. Multivariate Behavioral Research,
//     43, 355-381.
//
// The normals are R's inversion normals from the population's stream,
// matrix(rnorm(N * k), N) and then matrix(rnorm(N * p), N), as for the
// factor-model replicates (factor_model.cpp).
#include "boundary.h"
#include "mrg32k3a.h"
#include "principal_axis.h"
#include "stream_skip.h"
#include "tasks.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace varnik {

namespace {

int readAtLeast(Boundary& b, SEXP x, const char* name, int least) {
  if (!(TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) || XLENGTH(x) != 1)
    throw Error(std::string(name) + " must be one number");
  const int v = b.read([&] { return Rf_asInteger(x); });
  if (v == NA_INTEGER || v < least)
    throw Error(std::string(name) + " must be at least " + std::to_string(least));
  return v;
}

// The counts of each item's categories in a population of `size` rows,
// proportional to the item's non-missing answers by the largest remainders
// (ties to the lower category).
std::vector<std::vector<int>> populationCounts(const ColumnView& items, int size) {
  std::vector<std::vector<int>> out(static_cast<size_t>(items.ncol));
  const size_t n = static_cast<size_t>(items.nrow);
  for (int j = 0; j < items.ncol; ++j) {
    const int* column = items.column[static_cast<size_t>(j)];
    const long long offset = items.offset[static_cast<size_t>(j)];
    std::vector<long long> counts;
    long long present = 0;
    for (size_t i = 0; i < n; ++i) {
      if (column[i] == NA_INTEGER) continue;
      const long long code = column[i] - offset;
      if (code < 0) throw Error("the codes of the items must be 0, 1, 2, ...");
      if (static_cast<size_t>(code) >= counts.size()) counts.resize(static_cast<size_t>(code) + 1, 0);
      ++counts[static_cast<size_t>(code)];
      ++present;
    }
    if (present == 0) throw Error("item " + std::to_string(j + 1) + " has no answer");
    const size_t k = counts.size();
    std::vector<int>& c = out[static_cast<size_t>(j)];
    c.resize(k);
    std::vector<long long> remainder(k);
    long long given = 0;
    for (size_t t = 0; t < k; ++t) {
      const long long whole = counts[t] * size;  // below 2^62: size and n below 2^31
      c[t] = static_cast<int>(whole / present);
      remainder[t] = whole % present;
      given += c[t];
    }
    std::vector<size_t> order(k);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return remainder[a] > remainder[b]; });
    for (size_t t = 0; given < size; ++t, ++given) ++c[order[t % k]];
  }
  return out;
}

// The indices 0..n-1 in the order of their values, ties (-0 and +0 among
// them) in the order of the indices: what std::stable_sort of the indices
// by v[a] < v[c] gives, for values none of which is NaN.  A least
// significant digit radix sort of the values' bits, mapped so that their
// order as unsigned integers is the order of the values, 11 bits a pass,
// each pass stable; a pass whose digit is the same for all is skipped.
struct Keyed {
  std::uint64_t key;
  int index;
};

void sortedOrder(const double* v, size_t n, int* order, std::vector<Keyed>& a,
                 std::vector<Keyed>& b, std::vector<size_t>& count) {
  constexpr int kBits = 11, kPasses = 6;  // 6 x 11 >= 64
  constexpr size_t kRadix = size_t{1} << kBits;
  constexpr std::uint64_t kMask = kRadix - 1;
  a.resize(n);
  b.resize(n);
  count.assign(kPasses * kRadix, 0);
  for (size_t i = 0; i < n; ++i) {
    double x = v[i];
    if (x == 0.0) x = 0.0;  // -0 sorts as +0
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t key = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    a[i] = {key, static_cast<int>(i)};
    for (int p = 0; p < kPasses; ++p) ++count[p * kRadix + ((key >> (p * kBits)) & kMask)];
  }
  for (int p = 0; p < kPasses && n > 0; ++p) {
    size_t* c = count.data() + p * kRadix;
    const int shift = p * kBits;
    if (c[(a[0].key >> shift) & kMask] == n) continue;
    size_t start = 0;
    for (size_t d = 0; d < kRadix; ++d) {
      const size_t here = c[d];
      c[d] = start;
      start += here;
    }
    for (size_t i = 0; i < n; ++i) b[c[(a[i].key >> shift) & kMask]++] = a[i];
    a.swap(b);
  }
  for (size_t i = 0; i < n; ++i) order[i] = a[i].index;
}

// The uniquenesses of a factor pattern (p x factors, column after column):
// sqrt(1 - the row's sum of squares), 0 when that is not positive.
std::vector<double> uniquenesses(const double* l, size_t np, size_t nf) {
  std::vector<double> unique(np);
  for (size_t j = 0; j < np; ++j) {
    double h = 0.0;
    for (size_t f = 0; f < nf; ++f) {
      const double v = l[j + f * np];
      if (!std::isfinite(v)) throw Error("loadings must be finite");
      h += v * v;
    }
    unique[j] = h < 1.0 ? std::sqrt(1.0 - h) : 0.0;
  }
  return unique;
}

// The population of `size` rows (codes 0, 1, ... by column into pop) of the
// factor pattern l (p x factors) with the category counts `counts`, drawn
// from the stream seed[0..5], its columns shared out among up to `threads`
// threads.
void drawPopulation(const std::vector<std::vector<int>>& counts, const double* l, int p,
                    int factors, const int* seed, int size, int threads, int* pop) {
  const size_t np = static_cast<size_t>(p), nf = static_cast<size_t>(factors);
  const size_t N = static_cast<size_t>(size);
  const std::vector<double> unique = uniquenesses(l, np, nf);
  // Column c of the normals (the factors' columns, then the items') starts
  // 2 N c uniforms into the stream (two a normal): each column is drawn
  // on its own thread from the stream moved on to it, the numbers of one
  // thread drawing them all in turn.
  auto drawColumn = [&](size_t c, double* into) {
    int at[6];
    skipStream(seed, 2 * static_cast<std::uint64_t>(N) * c, at);
    InversionNormals normals(at);
    normals.fill(into, N);
  };
  // Below a few columns of work a thread, the threads cost more than they save.
  const int workers = static_cast<int>(std::max<size_t>(
      1, std::min<size_t>(static_cast<size_t>(threads), N * (np + nf) / 16384)));
  std::vector<double> shared(N * nf);
  parallelFor(workers, static_cast<long long>(nf), 1, [&](long long begin, long long end, int) {
    for (long long f = begin; f < end; ++f)
      drawColumn(static_cast<size_t>(f), shared.data() + static_cast<size_t>(f) * N);
  });
  struct Scratch {
    std::vector<double> latent, own;
    std::vector<int> order;
    std::vector<Keyed> keyed, spare;
    std::vector<size_t> count;
  };
  std::vector<Scratch> scratch(static_cast<size_t>(workers));
  parallelFor(workers, static_cast<long long>(np), 1, [&](long long begin, long long end,
                                                          int worker) {
    Scratch& w = scratch[static_cast<size_t>(worker)];
    w.latent.resize(N);
    w.own.resize(N);
    w.order.resize(N);
    std::vector<double>& latent = w.latent;
    std::vector<int>& order = w.order;
    for (size_t j = static_cast<size_t>(begin); j < static_cast<size_t>(end); ++j) {
      std::fill(latent.begin(), latent.end(), 0.0);
      for (size_t f = 0; f < nf; ++f) {
        const double v = l[j + f * np];
        const double* x = shared.data() + f * N;
        for (size_t i = 0; i < N; ++i) latent[i] += x[i] * v;
      }
      drawColumn(nf + j, w.own.data());
      bool anyNan = false;
      for (size_t i = 0; i < N; ++i) {
        latent[i] += w.own[i] * unique[j];
        anyNan = anyNan || std::isnan(latent[i]);
      }
      if (!anyNan) {
        sortedOrder(latent.data(), N, order.data(), w.keyed, w.spare, w.count);
      } else {
        // Not a strict weak order: the comparisons of the stable sort decide.
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
          return latent[static_cast<size_t>(a)] < latent[static_cast<size_t>(c)];
        });
      }
      int* column = pop + j * N;
      size_t rank = 0;
      const std::vector<int>& c = counts[j];
      for (size_t code = 0; code < c.size(); ++code)
        for (int t = 0; t < c[code]; ++t) column[order[rank++]] = static_cast<int>(code);
    }
  });
}

// The search for the k-factor population of comparison data (Ruscio and
// Kaczetow 2008).  Starting from the observed matrix as the intermediate
// one: the population of the intermediate matrix's k-factor principal axis
// pattern, and its polychoric matrix (0 for a pair without a correlation);
// while that comes closer to the observed matrix (the root mean square of
// the residuals below the diagonal), the residual is added to the
// intermediate matrix; otherwise the intermediate matrix is the best one
// plus the best one's residual times 1/2, 1/4, ..., until five trials in a
// row have not come closer.  The population of the best trial is kept.
// The arithmetic is the package's R version's (in the tests), operation for
// operation: the mean of the squared residuals is R's mean() (a sum in long
// double, divided, then corrected by the mean of the deviations).
struct PopulationSearch {
  // What is searched for.
  const std::vector<std::vector<int>>* counts = nullptr;
  const double* target = nullptr;  // p x p
  int p = 0, factors = 0, size = 0, threads = 1;
  const int* seed = nullptr;
  bool exact = false;
  // When given and set, the trials from then on take `wide` threads rather
  // than `threads` (the threads it ran beside have finished their work).
  const std::atomic<bool>* widen = nullptr;
  int wide = 1;
  // What it found.
  std::vector<int> codes;
  double rmsr = 0.0;

  void run(const std::function<void()>* poll, PassBoard* board) {
    constexpr int kTrials = 5;  // trials without improvement that end the search
    const size_t n = static_cast<size_t>(p), cells = n * n;
    const size_t N = static_cast<size_t>(size);
    std::vector<double> intermediate(target, target + cells), bestMatrix(target, target + cells);
    std::vector<double> residual(cells), bestResidual, reproduced(cells);
    std::vector<double> loadings(n * static_cast<size_t>(factors));
    std::vector<int> pop(N * n), col1(N), col2(N);
    std::vector<double> squares;
    squares.reserve(n * (n - 1) / 2);
    PrincipalAxis fit;
    double best = INFINITY;
    bool found = false;
    int trials = 0;
    while (trials < kTrials) {
      if (poll) (*poll)();
      const int now = widen && widen->load() ? wide : threads;
      fit.fit(intermediate.data(), p, factors, loadings.data());
      drawPopulation(*counts, loadings.data(), p, factors, seed, size, now, pop.data());
      PassOptions options;
      options.exact = exact;
      options.poll = poll;
      options.threads = now;
      options.board = now <= 1 ? board : nullptr;
      polychoricMatrix(denseView(pop.data(), size, p), col1.data(), col2.data(),
                       reproduced.data(), options);
      for (size_t t = 0; t < cells; ++t) {
        const double v = std::isnan(reproduced[t]) ? 0.0 : reproduced[t];
        residual[t] = target[t] - v;
      }
      squares.clear();
      for (size_t j = 0; j < n; ++j)
        for (size_t i = j + 1; i < n; ++i) {
          const double e = residual[i + j * n];
          squares.push_back(e * e);
        }
      const double rmsr = std::sqrt(meanOf(squares));
      if (rmsr < best) {
        best = rmsr;
        bestMatrix = intermediate;
        bestResidual = residual;
        codes.swap(pop);
        pop.resize(N * n);
        found = true;
        for (size_t t = 0; t < cells; ++t) intermediate[t] = intermediate[t] + residual[t];
        trials = 0;
      } else {
        ++trials;
        const double shrink = std::ldexp(1.0, -trials);  // 0.5^trials, exactly
        for (size_t t = 0; t < cells; ++t)
          intermediate[t] = bestMatrix[t] + shrink * bestResidual[t];
      }
    }
    if (!found) throw Error("no population of " + std::to_string(factors) +
                            " factor(s) reproduced the correlation matrix");
    rmsr = best;
  }

  // R's mean() of doubles.
  static double meanOf(const std::vector<double>& x) {
    const long double count = static_cast<long double>(x.size());
    long double s = 0.0L;
    for (double v : x) s += v;
    s /= count;
    if (std::isfinite(static_cast<double>(s))) {
      long double t = 0.0L;
      for (double v : x) t += (v - s);
      s += t / count;
    }
    return static_cast<double>(s);
  }
};

// The search's settings from R: the observed matrix, the factor count, the
// stream and the population size.
void readSearch(Boundary& b, const ColumnView& items, SEXP target, SEXP factorCount,
                SEXP stream, SEXP sizeArg, PopulationSearch& search) {
  const int p = items.ncol;
  if (squareOrder(b, target, "the correlation matrix") != p)
    throw Error("the correlation matrix must have a row and a column per item");
  search.target = b.read([&]() -> const double* { return REAL(target); });
  search.p = p;
  search.factors = readAtLeast(b, factorCount, "the number of factors", 1);
  if (search.factors > p) throw Error("the number of factors must be at most the number of items");
  search.size = readAtLeast(b, sizeArg, "the population size", 2);
  if (TYPEOF(stream) != INTSXP || XLENGTH(stream) != 7 ||
      !LecuyerStream::valid(INTEGER(stream) + 1))
    throw Error("stream must be an L'Ecuyer-CMRG state");
  search.seed = INTEGER(stream) + 1;
  if (static_cast<double>(search.size) * (p + search.factors) >= 2147483648.0)
    throw Error("the population is too large: size * (items + factors) must stay below 2^31");
}

// The population search's result for R: list(codes, rmsr).
SEXP searchResult(Boundary& b, const PopulationSearch& search) {
  SEXP codes = b.protect(b.call([&] { return Rf_allocMatrix(INTSXP, search.size, search.p); }));
  std::copy(search.codes.begin(), search.codes.end(), INTEGER(codes));
  SEXP rmsr = b.protect(b.call([&] { return Rf_ScalarReal(search.rmsr); }));
  return namedList(b, {{"codes", codes}, {"rmsr", rmsr}});
}

SEXP searchEntry(Boundary& b, SEXP codes, SEXP target, SEXP factorCount, SEXP stream,
                 SEXP sizeArg, SEXP exact, SEXP threadCount) {
  const ColumnView items = readColumnView(b, codes);
  PopulationSearch search;
  readSearch(b, items, target, factorCount, stream, sizeArg, search);
  search.exact = readFlag(b, exact, "exact");
  search.threads = readAtLeast(b, threadCount, "threads", 1);
  const std::vector<std::vector<int>> counts = populationCounts(items, search.size);
  search.counts = &counts;
  const std::function<void()> poll = everyInterval([&b] { b.checkInterrupt(); },
                                                   kInterruptInterval);
  search.run(&poll, nullptr);
  return searchResult(b, search);
}

SEXP populationEntry(Boundary& b, SEXP codes, SEXP loadings, SEXP stream, SEXP sizeArg,
                     SEXP threadCount) {
  const ColumnView items = readColumnView(b, codes);
  const int size = readAtLeast(b, sizeArg, "the population size", 2);
  const int threads = readAtLeast(b, threadCount, "threads", 1);
  const int p = items.ncol;
  SEXP dim = Rf_getAttrib(loadings, R_DimSymbol);
  if (TYPEOF(loadings) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != p || INTEGER(dim)[1] < 0 ||
      XLENGTH(loadings) != static_cast<R_xlen_t>(INTEGER(dim)[0]) * INTEGER(dim)[1])
    throw Error("loadings must be a double matrix with a row per item");
  const int factors = INTEGER(dim)[1];
  if (TYPEOF(stream) != INTSXP || XLENGTH(stream) != 7 ||
      !LecuyerStream::valid(INTEGER(stream) + 1))
    throw Error("stream must be an L'Ecuyer-CMRG state");
  if (static_cast<double>(size) * (p + factors) >= 2147483648.0)
    throw Error("the population is too large: size * (items + factors) must stay below 2^31");
  uniquenesses(REAL(loadings), static_cast<size_t>(p), static_cast<size_t>(factors));
  const std::vector<std::vector<int>> counts = populationCounts(items, size);
  SEXP out = b.protect(b.call([&] { return Rf_allocMatrix(INTSXP, size, p); }));
  drawPopulation(counts, REAL(loadings), p, factors, INTEGER(stream) + 1, size, threads,
                 INTEGER(out));
  return out;
}

// R's R_unif_index(dn) under rejection sampling: the least number of bits
// that holds dn - 1, 16 bits per uniform, drawn again while not below dn.
int uniformIndex(Mrg32k3a& s, int dn, int bits) {
  for (;;) {
    std::int_least64_t v = 0;
    for (int t = 0; t <= bits; t += 16) {
      const int v1 = static_cast<int>(std::floor(s.uniform() * 65536));
      v = 65536 * v + v1;
    }
    v &= (std::int_least64_t{1} << bits) - 1;
    if (static_cast<double>(v) < static_cast<double>(dn)) return static_cast<int>(v);
  }
}

// The samples, and beside them (when nextCodes is not NULL) the search for
// the next factor count's population: it is task 0 of the same pool, on
// one thread, its polychoric matrices open to the threads that have no
// sample left; it changes no sample and gives the population the search
// alone gives.  Returns list(rmsr, next), next NULL or list(codes, rmsr)
// (NULL too when the search failed: it was made ahead of need).
SEXP samplesEntry(Boundary& b, SEXP population, SEXP observed, SEXP rowsArg, SEXP streams,
                  SEXP threadCount, SEXP exact, SEXP nextCodes, SEXP nextTarget,
                  SEXP nextFactors, SEXP nextStream, SEXP nextSize) {
  const ColumnView pop = readColumnView(b, population);
  const int rows = readAtLeast(b, rowsArg, "the sample size", 2);
  const int threads = readAtLeast(b, threadCount, "threads", 1);
  const int p = pop.ncol;
  if (TYPEOF(observed) != REALSXP || XLENGTH(observed) != p)
    throw Error("the observed eigenvalues must be a double vector, one per item");
  const double* target = REAL(observed);
  const int* seeds = nullptr;
  const int count = readStreams(b, streams, &seeds);
  const bool refine = readFlag(b, exact, "exact");
  if (static_cast<double>(rows) * p >= 2147483648.0)
    throw Error("the samples are too large: rows * items must stay below 2^31");
  const bool searching = nextCodes != R_NilValue;
  ColumnView items;
  PopulationSearch search;
  std::vector<std::vector<int>> counts;
  if (searching) {
    items = readColumnView(b, nextCodes);
    if (items.ncol != p) throw Error("the items and the population must have the same columns");
    readSearch(b, items, nextTarget, nextFactors, nextStream, nextSize, search);
    search.exact = refine;
    search.threads = 1;
    counts = populationCounts(items, search.size);
    search.counts = &counts;
  }
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(REALSXP, count); }));
  double* rmsr = REAL(out);
  int bits = 0;
  while ((std::int_least64_t{1} << bits) < pop.nrow) ++bits;  // ceil(log2(N))
  // The search's state shared by the threads: whether it has ended (however
  // it ended), the board its matrices' pairs are offered on, and the samples
  // finished: once all are, the search's trials take all the threads (the
  // pool's sleep in idle() meanwhile, between the trials' passes).
  struct Beside {
    PopulationSearch* search = nullptr;
    PassBoard board;
    std::atomic<bool> ended{false}, samplesDone{false};
    std::atomic<int> finished{0};
    bool found = false;  // written by the search's thread before it ends
  } beside;
  beside.search = searching ? &search : nullptr;
  search.widen = &beside.samplesDone;
  search.wide = threads;
  const int first = searching ? 1 : 0;  // the samples' first task
  runTasks(b, count + first, threads, [&] {
    struct Worker {
      const ColumnView& pop;
      const double* target;
      const int* seeds;
      int rows, bits, first, count;
      bool exact;
      double* rmsr;
      Beside& beside;
      std::vector<int> pick, sim, col1, col2;
      std::vector<double> cor, evals;
      PairScratch helping;
      void operator()(int task, const std::function<void()>& poll) {
        if (task < first) {
          struct Ending {
            Beside& beside;
            ~Ending() {
              beside.ended.store(true);
              beside.board.wake();
            }
          } ending{beside};
          // Made ahead: should it fail, the count that needs it searches
          // again by itself and reports the failure there.
          try {
            beside.search->run(&poll, &beside.board);
            beside.found = true;
          } catch (const Error&) {
          } catch (const std::bad_alloc&) {
          }
          return;
        }
        const int r = task - first;
        const size_t n = static_cast<size_t>(rows), p = static_cast<size_t>(pop.ncol);
        pick.resize(n);
        sim.resize(n * p);
        col1.resize(n);
        col2.resize(n);
        cor.resize(p * p);
        evals.resize(p);
        Mrg32k3a s;
        s.start(seeds + static_cast<size_t>(r) * 7 + 1);
        for (size_t i = 0; i < n; ++i) pick[i] = uniformIndex(s, pop.nrow, bits);
        for (size_t j = 0; j < p; ++j) {
          const int* column = pop.column[j];
          const int offset = pop.offset[j];
          int* o = sim.data() + j * n;
          for (size_t i = 0; i < n; ++i) {
            const int x = column[static_cast<size_t>(pick[i])];
            o[i] = x == NA_INTEGER ? NA_INTEGER : x - offset;
          }
        }
        PassOptions options;
        options.exact = exact;
        options.poll = &poll;
        polychoricMatrix(denseView(sim.data(), rows, pop.ncol), col1.data(), col2.data(),
                         cor.data(), options);
        symmetricEigenvalues(cor.data(), pop.ncol, evals.data());
        double sum = 0.0;
        for (size_t k = 0; k < p; ++k) {
          const double d = evals[p - 1 - k] - target[k];
          sum += d * d;
        }
        rmsr[r] = std::sqrt(sum / static_cast<double>(p));
        if (beside.finished.fetch_add(1) + 1 == count) beside.samplesDone.store(true);
      }
      // With no sample left: the pairs of the search's matrices, until it ends.
      void idle(const std::function<void()>& poll) {
        if (!beside.search) return;
        while (!beside.ended.load()) {
          poll();
          if (!beside.board.help(helping, &poll)) beside.board.wait(kInterruptInterval);
        }
      }
    };
    return Worker{pop,    target, seeds, rows, bits, first, count, refine,
                  rmsr,   beside, {},    {},   {},   {},    {},    {},
                  {}};
  });
  SEXP next = beside.found ? b.protect(searchResult(b, search)) : R_NilValue;
  return namedList(b, {{"rmsr", out}, {"next", next}});
}

}  // namespace

}  // namespace varnik

extern "C" {

SEXP varnik_cd_population(SEXP codes, SEXP loadings, SEXP stream, SEXP size, SEXP threads) {
  return varnik::entryPoint("comparison data", [&](varnik::Boundary& b) {
    return varnik::populationEntry(b, codes, loadings, stream, size, threads);
  });
}

SEXP varnik_cd_samples(SEXP population, SEXP observed, SEXP rows, SEXP streams, SEXP threads,
                       SEXP exact, SEXP nextCodes, SEXP nextTarget, SEXP nextFactors,
                       SEXP nextStream, SEXP nextSize) {
  return varnik::entryPoint("comparison data", [&](varnik::Boundary& b) {
    return varnik::samplesEntry(b, population, observed, rows, streams, threads, exact, nextCodes,
                                nextTarget, nextFactors, nextStream, nextSize);
  });
}

SEXP varnik_cd_search(SEXP codes, SEXP target, SEXP factors, SEXP stream, SEXP size, SEXP exact,
                      SEXP threads) {
  return varnik::entryPoint("comparison data", [&](varnik::Boundary& b) {
    return varnik::searchEntry(b, codes, target, factors, stream, size, exact, threads);
  });
}

}  // extern "C"
