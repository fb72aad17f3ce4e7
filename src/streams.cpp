// streams.cpp: replicates drawn from R's L'Ecuyer-CMRG streams, natively.
//
// A replicate of the R generator is drawn in R by setting .Random.seed to the
// replicate's stream and calling sample.int(k, n, replace = TRUE, prob) for
// each item in turn.  The same draws are made here without R:
//
//  - the uniforms are MRG32k3a (L'Ecuyer 1999) with the state of the six
//    integers that follow the kind in .Random.seed, stepped and scaled with
//    exactly the integer arithmetic and the constant of R's unif_rand(), so
//    they are the same doubles;
//  - the proportions are normalised by the sum of the positive ones, as R's
//    FixupProb does, and R's choice of sampler is made alike: Walker's alias
//    method (walker_ProbSampleReplace) when more than 200 categories have
//    k * p > 0.1 (k the number of categories), inversion
//    (ProbSampleReplace) otherwise;
//  - inversion: the proportions sorted into decreasing order by R's heapsort
//    (revsort, whose order of ties is part of the result), cumulated, and
//    each uniform mapped to the first category whose cumulative proportion
//    it does not exceed;
//  - Walker's alias method (Walker 1977, An efficient method for generating
//    discrete random variables with general distributions, ACM Transactions
//    on Mathematical Software 3, 253-256) with R's table: q = k p, the
//    categories below 1 and those at or above it paired off in R's order; a
//    cell i drawn as R_unif_index(k) draws it with sample.kind "Rejection"
//    (the kind of the streams: bits of floor(65536 u), 16 at a time, the
//    lowest ceil(log2 k) kept, drawn again while they reach k), then a
//    uniform u, and the category i when u < q[i], its alias otherwise.
//    Inversion takes one uniform per cell, Walker's method two or more.
//
// A test compares these draws with sample.int's, draw for draw, on either
// side of 200 categories.
#include "internal.h"
#include "mrg32k3a.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace varnik {

namespace {

constexpr std::int_least64_t kM1 = static_cast<std::int_least64_t>(kMrgM1);
constexpr std::int_least64_t kM2 = static_cast<std::int_least64_t>(kMrgM2);
constexpr double kNorm = kMrgNorm;
// The numerators d of the uniforms, 1..m1 < 2^32, fall in 2^12 buckets by
// their leading bits; an entry holds the number of thresholds below its
// bucket, and a flag when more than one lies within it.
constexpr int kBucketShift = 20;
constexpr size_t kBuckets = (std::uint64_t{kM1} >> kBucketShift) + 1;
constexpr unsigned kBucketBelow = 0x7fff;
// The replicates' size from which the columns' samplers are set up on
// several threads (below it, starting the threads costs more than it saves).
constexpr double kThreadedSetUp = 262144.0;
constexpr unsigned kBucketCrowded = 0x8000;

// R's revsort: a[] into decreasing order by heapsort, ib[] alongside.
void revsort(double* a, int* ib, int n) {
  if (n <= 1) return;
  --a;
  --ib;
  int l = (n >> 1) + 1;
  int ir = n;
  for (;;) {
    double ra;
    int ii;
    if (l > 1) {
      l = l - 1;
      ra = a[l];
      ii = ib[l];
    } else {
      ra = a[ir];
      ii = ib[ir];
      a[ir] = a[1];
      ib[ir] = ib[1];
      if (--ir == 1) {
        a[1] = ra;
        ib[1] = ii;
        return;
      }
    }
    int i = l;
    int j = l << 1;
    while (j <= ir) {
      if (j < ir && a[j] > a[j + 1]) ++j;
      if (ra > a[j]) {
        a[i] = a[j];
        ib[i] = ib[j];
        j += (i = j);
      } else {
        j = ir + 1;
      }
    }
    a[i] = ra;
    ib[i] = ii;
  }
}

// The smallest numerator d whose uniform d * kNorm exceeds c, for c in
// [0, 1]: the products of the numerators 1..m1 with kNorm, each rounded,
// never decrease, so u = d * kNorm > c exactly when d reaches it.
std::int_least64_t firstAbove(double c) {
  auto above = [c](std::int_least64_t d) { return static_cast<double>(d) * kNorm > c; };
  std::int_least64_t d = static_cast<std::int_least64_t>(c / kNorm);
  d = std::min<std::int_least64_t>(std::max<std::int_least64_t>(d, 1), kM1 + 1);
  while (d > 1 && above(d - 1)) --d;
  while (d <= kM1 && !above(d)) ++d;
  return d;  // m1 + 1 when no uniform exceeds c
}

// f(0), ..., f(L - 1) written out, each with its lane as a constant, so
// that the lanes' states become registers rather than an array in memory.
template <class F, int... I>
inline void eachLane(F&& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>{}), ...);
}
template <int L, class F>
inline void eachLane(F&& f) {
  eachLane(f, std::make_integer_sequence<int, L>{});
}

}  // namespace

LecuyerStream::LecuyerStream(const int* seed) {
  for (int i = 0; i < 6; ++i) s_[i] = static_cast<std::uint32_t>(seed[i]);
}

bool LecuyerStream::valid(const int* seed) {
  bool first = false, second = false;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(seed[i]);
    if (v >= kM1) return false;
    first = first || v != 0;
  }
  for (int i = 3; i < 6; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(seed[i]);
    if (v >= kM2) return false;
    second = second || v != 0;
  }
  return first && second;
}

double LecuyerStream::uniform() {
  // The integers of R's unif_rand(), by the recursion's arithmetic.
  Mrg32k3a state{s_[0], s_[1], s_[2], s_[3], s_[4], s_[5]};
  const double u = state.uniform();
  s_[0] = static_cast<std::uint32_t>(state.t0);
  s_[1] = static_cast<std::uint32_t>(state.t1);
  s_[2] = static_cast<std::uint32_t>(state.t2);
  s_[3] = static_cast<std::uint32_t>(state.t3);
  s_[4] = static_cast<std::uint32_t>(state.t4);
  s_[5] = static_cast<std::uint32_t>(state.t5);
  return u;
}

namespace {

// R's walker_ProbSampleReplace builds its table so: HL holds the categories
// with q < 1 from its start and those with q >= 1 from its end; each small one in turn takes the first large one as
// its alias, which gives up 1 - q of its own, and joins the small ones when
// it falls below 1.  A category whose alias is never set keeps itself (R
// leaves it unset: only rounding can make a draw read it).
void walkerTable(const std::vector<double>& p, std::vector<double>& q, std::vector<int>& a) {
  const int n = static_cast<int>(p.size());
  q.assign(static_cast<size_t>(n), 0.0);
  a.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) a[i] = i;
  // hl[0..h] the small ones, hl[l..n-1] the large ones (R's H and L as
  // indices).
  std::vector<int> hl(static_cast<size_t>(n));
  int h = -1, l = n;
  for (int i = 0; i < n; ++i) {
    q[i] = p[i] * n;
    if (q[i] < 1.)
      hl[++h] = i;
    else
      hl[--l] = i;
  }
  if (h >= 0 && l < n) {
    for (int k = 0; k < n - 1; ++k) {
      const int i = hl[k];
      const int j = hl[l];
      a[i] = j;
      q[j] += q[i] - 1;
      if (q[j] < 1.) l++;
      if (l >= n) break;
    }
  }
}

}  // namespace

StreamColumns::StreamColumns(const ColumnView& items, int threads) : nrow_(items.nrow) {
  columns_.resize(static_cast<size_t>(items.ncol));
  // Each column's set-up reads only its own column: at large sizes the
  // columns are shared out among threads.  A column that cannot be drawn
  // keeps its error, and the first such column's is thrown, as one thread
  // would throw it.
  const double cells = static_cast<double>(items.nrow) * items.ncol;
  const int workers = cells >= kThreadedSetUp ? std::min(threads, items.ncol) : 1;
  if (workers <= 1) {
    for (int j = 0; j < items.ncol; ++j) setUp(items, j);
    return;
  }
  std::vector<std::exception_ptr> failed(static_cast<size_t>(items.ncol));
  parallelFor(workers, items.ncol, 1, [&](long long begin, long long end, int) {
    for (long long j = begin; j < end; ++j) {
      try {
        setUp(items, static_cast<int>(j));
      } catch (...) {
        failed[static_cast<size_t>(j)] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

// Column j's categories and its sampler, as sample.int() makes them.
void StreamColumns::setUp(const ColumnView& items, int j) {
  const int* codes = items.column[j];
  const long long offset = items.offset[j];
  Column& column = columns_[j];
  column.codes = codes;
  // The categories are 0..top, top the largest code: tabulate(codes + 1)
  // in R, which leaves a gap as a category of proportion 0.
  long long top = -1;
  for (int t = 0; t < nrow_; ++t) {
    if (codes[t] == NA_INTEGER) {
      column.missing = true;
      continue;
    }
    const long long v = codes[t] - offset;
    if (v < 0) throw Error("item " + std::to_string(j + 1) + " has a negative code");
    ++column.count;
    if (v > top) top = v;
  }
  if (column.count == 0) throw Error("item " + std::to_string(j + 1) + " has no answers");
  if (top >= 2147483647LL)
    throw Error("item " + std::to_string(j + 1) + " has too many categories to draw");
  const int k = static_cast<int>(top + 1);
  column.k = k;
  std::vector<int> tally(static_cast<size_t>(k), 0);
  for (int t = 0; t < nrow_; ++t)
    if (codes[t] != NA_INTEGER) ++tally[static_cast<size_t>(codes[t] - offset)];
  // prob = tally / count in R, then normalised by the sum of its positive
  // elements (FixupProb).
  std::vector<double> p(static_cast<size_t>(k));
  for (int c = 0; c < k; ++c) p[c] = static_cast<double>(tally[c]) / column.count;
  double sum = 0.0;
  for (int c = 0; c < k; ++c)
    if (p[c] > 0.0) sum += p[c];
  for (int c = 0; c < k; ++c) p[c] /= sum;
  // R's choice of sampler.
  int large = 0;
  for (int c = 0; c < k; ++c)
    if (k * p[c] > 0.1) ++large;
  if (large > 200) {
    column.walker = true;
    walkerTable(p, column.q, column.alias);
    return;
  }
  std::vector<int> perm(static_cast<size_t>(k));
  for (int c = 0; c < k; ++c) perm[c] = c + 1;
  revsort(p.data(), perm.data(), k);
  for (int c = 1; c < k; ++c) p[c] += p[c - 1];
  // The last cumulative proportion is never compared: a uniform past every
  // earlier one takes the last category.
  // Each compared by the numerator of the uniforms above it.
  column.first.resize(static_cast<size_t>(k - 1));
  for (int c = 0; c + 1 < k; ++c) column.first[c] = firstAbove(p[c]);
  // Past the last one, a numerator no uniform reaches.
  column.first.push_back(kM1 + 1);
  // Buckets while their entries can count the thresholds below them.
  if (k - 1 <= static_cast<int>(kBucketBelow)) {
    column.bucket.resize(kBuckets);
    size_t below = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const std::int_least64_t low = static_cast<std::int_least64_t>(b) << kBucketShift;
      const std::int_least64_t high = low + (std::int_least64_t{1} << kBucketShift);
      while (below + 1 < column.first.size() && column.first[below] <= low) ++below;
      size_t within = below;
      while (within + 1 < column.first.size() && column.first[within] < high) ++within;
      column.bucket[b] =
          static_cast<std::uint16_t>(below | (within - below > 1 ? kBucketCrowded : 0));
    }
  }
  column.code.resize(static_cast<size_t>(k));
  for (int c = 0; c < k; ++c) column.code[c] = perm[c] - 1;
}

// L replicates drawn together, one stream each.  Every cell of a replicate
// waits for its stream's recursion, whose steps form a chain of multiplies
// and divisions by constants: one stream at a time leaves the processor
// idle in its latencies, while the steps of other streams fill them.  The
// replicates share their missing cells (those of the items), so the lanes
// walk the same cells in step.  With `done`, each lane's codes go a block
// of rows at a time to the same kDrawBlock codes of sims[l], the lanes'
// blocks handed on together once drawn.
template <int L>
void StreamColumns::drawLanes(const int* const* seeds, int* const* sims, int* const* drawn,
                              const BlockDone* done) const {
  // The states live in locals for the whole replicate: kept in an object
  // they would be stored and loaded again around every code written (an int
  // store may alias them), and each uniform would wait on that round trip.
  Mrg32k3a lane[L];
  for (int l = 0; l < L; ++l) lane[l].start(seeds[l]);
  const int na = NA_INTEGER;
  const size_t n = static_cast<size_t>(nrow_);
  const size_t block = done ? static_cast<size_t>(kDrawBlock) : n;
  std::vector<int> wideTally;
  for (size_t j = 0; j < columns_.size(); ++j) {
    const Column& column = columns_[j];
    const int* codes = column.codes;
    int* out[L];
    for (int l = 0; l < L; ++l) out[l] = sims[l] + (done ? 0 : j * n);
    const bool missing = column.missing;
    const int k = column.k;
    // Which categories each lane drew: a bit each while k fits a word, else
    // a tally (of sorted positions under inversion, of categories under
    // Walker's method: either way one per category).
    std::uint64_t seen[L] = {};
    const bool wide = k > 64;
    if (wide) wideTally.assign(static_cast<size_t>(L) * k, 0);
    int* tally = wideTally.data();
    auto note = [&](int l, int index) {
      if (wide)
        ++tally[static_cast<size_t>(l) * k + index];
      else
        seen[l] |= std::uint64_t{1} << index;
    };
    // The column's cells in blocks of rows, fill(start, stop, base) writing
    // rows start..stop - 1 to out[l][t - base].
    auto inBlocks = [&](auto&& fill) {
      for (size_t start = 0; start < n; start += block) {
        const size_t stop = std::min(n, start + block);
        fill(start, stop, done ? start : 0);
        if (done) (*done)(static_cast<int>(j), static_cast<int>(start), static_cast<int>(stop));
      }
    };
    // Inversion: each lane's sorted position found by `category` from its
    // numerator d, and written as its code.
    auto inverted = [&](auto&& category) {
      const int* code = column.code.data();
      inBlocks([&](size_t start, size_t stop, size_t base) {
        for (size_t t = start; t < stop; ++t) {
          if (missing && codes[t] == na) {
            for (int l = 0; l < L; ++l) out[l][t - base] = na;
            continue;
          }
          std::int_least64_t d[L];
          eachLane<L>([&](auto l) { d[l] = lane[l].next(); });
          int index[L];
          eachLane<L>([&](auto l) { index[l] = category(d[l]); });
          eachLane<L>([&](auto l) {
            out[l][t - base] = code[index[l]];
            note(l, index[l]);
          });
        }
      });
    };
    if (column.walker) {
      // R_unif_index(k), then the uniform that picks the cell's category or
      // its alias: each lane draws as many numbers as its cell takes.
      const double* q = column.q.data();
      const int* alias = column.alias.data();
      const int bits = static_cast<int>(std::ceil(std::log2(static_cast<double>(k))));
      const std::int_least64_t mask = (std::int_least64_t{1} << bits) - 1;
      const double dn = k;
      auto walker = [&](Mrg32k3a& rec) {
        double dv;
        do {
          std::int_least64_t v = 0;
          for (int m = 0; m <= bits; m += 16) {
            const int v1 = static_cast<int>(std::floor(static_cast<double>(rec.next()) * kNorm *
                                                       65536));
            v = 65536 * v + v1;
          }
          dv = static_cast<double>(v & mask);
        } while (dn <= dv);
        const int cell = static_cast<int>(dv);
        const double rU = static_cast<double>(rec.next()) * kNorm;
        return rU < q[cell] ? cell : alias[cell];
      };
      inBlocks([&](size_t start, size_t stop, size_t base) {
        for (size_t t = start; t < stop; ++t) {
          if (missing && codes[t] == na) {
            for (int l = 0; l < L; ++l) out[l][t - base] = na;
            continue;
          }
          eachLane<L>([&](auto l) {
            const int c = walker(lane[l]);
            out[l][t - base] = c;
            note(l, c);
          });
        }
      });
    } else if (!column.bucket.empty()) {
      // The category is the number of cumulative proportions below u, that
      // is of numerators first[] that d reaches (they never decrease).  The
      // bucket of d's leading bits tells how many lie below the bucket, and
      // whether more than one lies within it: when not, one comparison with
      // the next one finishes the count.
      const std::int_least64_t* first = column.first.data();
      const std::uint16_t* bucket = column.bucket.data();
      inverted([&](std::int_least64_t d) {
        const unsigned entry = bucket[static_cast<std::uint64_t>(d) >> kBucketShift];
        int i = static_cast<int>(entry & kBucketBelow);
        if (entry & kBucketCrowded)
          while (d >= first[i]) ++i;
        else
          i += (d >= first[i]);
        return i;
      });
    } else {
      const std::int_least64_t* first = column.first.data();
      const std::int_least64_t* end = first + column.first.size();
      inverted([&](std::int_least64_t d) {
        return static_cast<int>(std::upper_bound(first, end, d) - first);
      });
    }
    for (int l = 0; l < L; ++l) {
      if (!drawn || !drawn[l]) continue;
      bool all = true;
      if (wide)
        for (int c = 0; c < k; ++c) all = all && tally[static_cast<size_t>(l) * k + c] > 0;
      else
        all = seen[l] == (k == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1);
      drawn[l][j] = all ? k : -1;
    }
  }
}

void StreamColumns::drawColumns(const int* seed, int* block, const BlockDone& done) const {
  int* const sims[1] = {block};
  static const int* const none[1] = {};
  drawLanes<1>(&seed, sims, const_cast<int* const*>(none), &done);
}

void StreamColumns::drawSeveralColumns(
    int count, const int* const* seeds, int* const* blocks,
    const std::function<void(int first, int lanes, int j, int begin, int end)>& done) const {
  static const int* const none[kDrawLanes] = {};
  int* const* const noDrawn = const_cast<int* const*>(none);
  for (int r = 0; r < count;) {
    // As drawSeveral() goes: four lanes at a time, the rest one by one.
    const int lanes = count - r >= 4 ? 4 : 1;
    const BlockDone blockDone = [&, r, lanes](int j, int begin, int end) {
      done(r, lanes, j, begin, end);
    };
    if (lanes == 4)
      drawLanes<4>(seeds + r, blocks + r, noDrawn, &blockDone);
    else
      drawLanes<1>(seeds + r, blocks + r, noDrawn, &blockDone);
    r += lanes;
  }
}

void StreamColumns::draw(const int* seed, int* sim, int* drawn) const {
  drawSeveral(1, &seed, &sim, &drawn);
}

void StreamColumns::drawSeveral(int count, const int* const* seeds, int* const* sims,
                                int* const* drawn) const {
  static const int* const none[kDrawLanes] = {};
  int* const* const noDrawn = const_cast<int* const*>(none);
  for (int r = 0; r < count;) {
    const int left = count - r;
    int* const* d = drawn ? drawn + r : noDrawn;
    // Four lanes at a time, the rest one by one: two lanes ran slower than
    // one (their state does not fit the registers as well).
    if (left >= 4) {
      drawLanes<4>(seeds + r, sims + r, d, nullptr);
      r += 4;
    } else {
      drawLanes<1>(seeds + r, sims + r, d, nullptr);
      r += 1;
    }
  }
}

}  // namespace varnik
