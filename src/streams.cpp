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
//  - the categories are drawn by inversion as R's ProbSampleReplace draws
//    them: the proportions normalised by their sum, sorted into decreasing
//    order by R's heapsort (revsort, whose order of ties is part of the
//    result), cumulated, and each uniform mapped to the first category whose
//    cumulative proportion it does not exceed.  R draws so for up to 200
//    categories (beyond, its alias method may take over), which is the most
//    the native draws take.
//
// A test compares these draws with sample.int's, draw for draw.
#include "boundary.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace varnik {

namespace {

constexpr std::int_least64_t kM1 = 4294967087;
constexpr std::int_least64_t kM2 = 4294944443;
constexpr std::int_least64_t kA12 = 1403580;
constexpr std::int_least64_t kA13n = 810728;
constexpr std::int_least64_t kA21 = 527612;
constexpr std::int_least64_t kA23n = 1370589;
constexpr double kNorm = 2.328306549295727688e-10;
// The cumulative proportions are compared in blocks of this many, the last
// block padded.
constexpr size_t kStepBlock = 8;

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
  std::int_least64_t p1 = kA12 * static_cast<std::int_least64_t>(s_[1]) -
                          kA13n * static_cast<std::int_least64_t>(s_[0]);
  std::int_least64_t k = p1 / kM1;
  p1 -= k * kM1;
  if (p1 < 0) p1 += kM1;
  s_[0] = s_[1];
  s_[1] = s_[2];
  s_[2] = static_cast<std::uint32_t>(p1);

  std::int_least64_t p2 = kA21 * static_cast<std::int_least64_t>(s_[5]) -
                          kA23n * static_cast<std::int_least64_t>(s_[3]);
  k = p2 / kM2;
  p2 -= k * kM2;
  if (p2 < 0) p2 += kM2;
  s_[3] = s_[4];
  s_[4] = s_[5];
  s_[5] = static_cast<std::uint32_t>(p2);

  return static_cast<double>((p1 > p2) ? (p1 - p2) : (p1 - p2 + kM1)) * kNorm;
}

StreamColumns::StreamColumns(const ItemCodes& items) : nrow_(items.nrow) {
  columns_.resize(static_cast<size_t>(items.ncol));
  for (int j = 0; j < items.ncol; ++j) {
    const int* codes = items.column(j);
    Column& column = columns_[j];
    // The categories are 0..top, top the largest code: tabulate(codes + 1)
    // in R, which leaves a gap as a category of proportion 0.
    int top = -1;
    for (int t = 0; t < nrow_; ++t) {
      const int v = codes[t];
      if (v == NA_INTEGER) {
        column.missing = true;
        continue;
      }
      if (v < 0) throw Error("item " + std::to_string(j + 1) + " has a negative code");
      ++column.count;
      if (v > top) top = v;
    }
    if (column.count == 0) throw Error("item " + std::to_string(j + 1) + " has no answers");
    const int k = top + 1;
    if (k > kMaxStreamCategories)
      throw Error("item " + std::to_string(j + 1) + " has more than " +
                  std::to_string(kMaxStreamCategories) + " categories to draw natively");
    std::vector<int> tally(static_cast<size_t>(k), 0);
    for (int t = 0; t < nrow_; ++t)
      if (codes[t] != NA_INTEGER) ++tally[codes[t]];
    // prob = tally / count in R, then normalised by the sum of its positive
    // elements before sorting.
    std::vector<double> p(static_cast<size_t>(k));
    for (int c = 0; c < k; ++c) p[c] = static_cast<double>(tally[c]) / column.count;
    double sum = 0.0;
    for (int c = 0; c < k; ++c)
      if (p[c] > 0.0) sum += p[c];
    for (int c = 0; c < k; ++c) p[c] /= sum;
    std::vector<int> perm(static_cast<size_t>(k));
    for (int c = 0; c < k; ++c) perm[c] = c + 1;
    revsort(p.data(), perm.data(), k);
    for (int c = 1; c < k; ++c) p[c] += p[c - 1];
    // The last cumulative proportion is never compared: a uniform past every
    // earlier one takes the last category.
    column.cumulative.assign(p.begin(), p.end() - 1);
    const size_t padded = (column.cumulative.size() + kStepBlock - 1) / kStepBlock * kStepBlock;
    column.cumulative.resize(std::max(padded, kStepBlock), 2.0);
    column.code.resize(static_cast<size_t>(k));
    for (int c = 0; c < k; ++c) column.code[c] = perm[c] - 1;
  }
}

void StreamColumns::draw(const int* seed, const ItemCodes& items, int* sim, int* drawn) const {
  // The state lives in locals for the whole replicate: kept in an object it
  // would be stored and loaded again around every code written (an int
  // store may alias it), and each uniform would wait on that round trip.
  // As locals, consecutive uniforms overlap: each new state value depends
  // on the two and three before it, not on the one just made.
  std::int_least64_t s0 = static_cast<std::uint32_t>(seed[0]);
  std::int_least64_t s1 = static_cast<std::uint32_t>(seed[1]);
  std::int_least64_t s2 = static_cast<std::uint32_t>(seed[2]);
  std::int_least64_t s3 = static_cast<std::uint32_t>(seed[3]);
  std::int_least64_t s4 = static_cast<std::uint32_t>(seed[4]);
  std::int_least64_t s5 = static_cast<std::uint32_t>(seed[5]);
  // The same integers as uniform() above.  uniform() reduces a12 s1 - a13n
  // s0, which may be negative, to [0, m1) by a truncating division and a
  // correction; adding a13n m1 first makes it a12 s1 + a13n (m1 - s0), never
  // negative (s0 < m1) and below 2^54, whose remainder is the same number,
  // found by an unsigned division by the constant without corrections.  The
  // last conditional addition is made by a mask: its condition is a coin
  // flip, and a branch on it would be mispredicted half the time.
  std::uint64_t t0 = static_cast<std::uint64_t>(s0), t1 = static_cast<std::uint64_t>(s1),
                t2 = static_cast<std::uint64_t>(s2), t3 = static_cast<std::uint64_t>(s3),
                t4 = static_cast<std::uint64_t>(s4), t5 = static_cast<std::uint64_t>(s5);
  constexpr std::uint64_t m1 = kM1, m2 = kM2;
  auto uniform = [&]() -> double {
    const std::uint64_t p1 = (kA12 * t1 + kA13n * (m1 - t0)) % m1;
    t0 = t1;
    t1 = t2;
    t2 = p1;
    const std::uint64_t p2 = (kA21 * t5 + kA23n * (m2 - t3)) % m2;
    t3 = t4;
    t4 = t5;
    t5 = p2;
    std::int_least64_t d = static_cast<std::int_least64_t>(p1) - static_cast<std::int_least64_t>(p2);
    d += kM1 & -static_cast<std::int_least64_t>(d <= 0);
    return static_cast<double>(d) * kNorm;
  };
  const size_t n = static_cast<size_t>(nrow_);
  for (size_t j = 0; j < columns_.size(); ++j) {
    const Column& column = columns_[j];
    const int* codes = items.column(static_cast<int>(j));
    int* out = sim + j * n;
    const double* cum = column.cumulative.data();
    const size_t steps = column.cumulative.size();  // a multiple of kStepBlock
    const int* code = column.code.data();
    const bool missing = column.missing;
    int tally[kMaxStreamCategories + 1] = {0};
    for (size_t t = 0; t < n; ++t) {
      if (missing && codes[t] == NA_INTEGER) {
        out[t] = NA_INTEGER;
        continue;
      }
      const double u = uniform();
      // The cumulative proportions never decrease, so the first one that u
      // does not exceed sits after every one below u: counting those finds
      // it without a branch per step.  The padding, 2, is never below u.
      int index = 0;
      for (size_t c = 0; c < steps; c += kStepBlock)
        for (size_t q = 0; q < kStepBlock; ++q) index += (cum[c + q] < u);
      ++tally[index];
      out[t] = code[index];
    }
    if (drawn) {
      const int k = static_cast<int>(column.code.size());
      bool all = true;
      for (int c = 0; c < k; ++c) all = all && tally[c] > 0;
      drawn[j] = all ? k : -1;
    }
  }
}

}  // namespace varnik
