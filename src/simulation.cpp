// simulation.cpp: marginal proportions and simulated replicate columns.
//
//   probabilities     marginal proportions of one column's 1-based codes
//   simulatedBin      a binary column: one Bernoulli draw per non-missing cell
//   simulatedMulti    a polytomous column: one single-trial multinomial draw
//                     per non-missing cell
//   ReplicateColumns  what native replicates draw from, found once per
//                     analysis, and the draw of a whole replicate: the same
//                     draws as the exported routines, with their set-up done
//                     once per column
//
// Every column is drawn by itself from its own proportions, so a replicate
// keeps the observed missing cells and carries no association between
// columns.  Cells are drawn in row order, one GSL call per non-missing cell
// and none for a missing one: the caller fixes the order over columns and
// replicates, so the same generator state gives the same replicate.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gsl/gsl_pow_int.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

namespace {

// The inverse-cdf limit of GSL's binomial sampler: past it, a new uniform.
constexpr int kBinomialCutoff = 110;

// One Bernoulli draw of probability p per non-missing cell of a column, in
// row order; NA where the column is NA.
void drawBinary(const int* codes, int nrow, double p, gsl_rng* rng, int* out) {
  for (int i = 0; i < nrow; ++i) {
    if (codes[i] == NA_INTEGER)
      out[i] = NA_INTEGER;
    else
      out[i] = static_cast<int>(gsl_ran_binomial(rng, p, 1));
  }
}

// The marginal proportions of 1-based codes over all n cells: codes 1..k
// counted, anything else (NA, 0, negative, above k) not.
void proportions(const int* codes, int n, int k, double* prob) {
  for (int c = 0; c < k; ++c) prob[c] = 0.0;
  // Largest code present; codes above k have no proportion and are skipped.
  int top = 0;
  for (int i = 0; i < n; ++i)
    if (codes[i] != NA_INTEGER && codes[i] > top) top = codes[i];
  if (top > k) top = k;
  // Counts are kept as doubles: whole numbers far below 2^53, so count/n is
  // the same quotient as with an int count.
  for (int i = 0; i < n; ++i) {
    const int v = codes[i];
    if (v != NA_INTEGER && v >= 1 && v <= top) prob[v - 1] += 1.0;
  }
  for (int c = 0; c < k; ++c) prob[c] = prob[c] / static_cast<double>(n);
}

}  // namespace

namespace varnik {

// A single-trial multinomial draw is a chain of single-trial binomial draws:
// category k takes the trial with probability p[k] / (norm - sum of the
// earlier p), each drawn by inversion from one uniform, and the categories
// after the one that took it draw nothing.  Everything but the uniforms is
// fixed by the proportions, so it is worked out once per column here, with
// the very operations gsl_ran_multinomial and gsl_ran_binomial apply to them
// at every draw; operator() then consumes the same uniforms and makes the
// same comparisons, so it draws exactly what gsl_ran_multinomial(rng, k, 1,
// prob, counts) would, at a fraction of the work.  A test holds the two
// against each other, draw for draw.
CategoryDraw::CategoryDraw(int k, const double* prob) : steps_(k > 0 ? static_cast<size_t>(k) : 0) {
  double norm = 0.0;
  for (int c = 0; c < k; ++c) norm += prob[c];
  double sumP = 0.0;
  for (int c = 0; c < k; ++c) {
    Step& step = steps_[c];
    step.draws = prob[c] > 0.0;
    if (step.draws) {
      double p = prob[c] / (norm - sumP);
      step.flipped = p > 0.5;
      if (step.flipped) p = 1.0 - p;
      const double q = 1 - p;
      step.s = p / q;
      step.f0 = gsl_pow_uint(q, 1u);
    }
    sumP += prob[c];
  }
}

int CategoryDraw::operator()(gsl_rng* rng) const {
  const unsigned int n = 1;
  for (size_t c = 0; c < steps_.size(); ++c) {
    const Step& step = steps_[c];
    if (!step.draws) continue;
    int ix = 0;
    for (bool found = false; !found;) {
      double f = step.f0;
      double u = gsl_rng_uniform(rng);
      for (ix = 0; ix <= kBinomialCutoff; ++ix) {
        if (u < f) {
          found = true;
          break;
        }
        u -= f;
        f *= step.s * (n - ix) / (ix + 1);
      }
    }
    const unsigned int taken = step.flipped ? n - ix : static_cast<unsigned int>(ix);
    if (taken == 1u) return static_cast<int>(c);
  }
  return 0;  // no proportion positive: the first category stands in
}

ReplicateColumns::ReplicateColumns(const int* data, int nrow, int ncol)
    : ReplicateColumns(denseView(data, nrow, ncol)) {}

ReplicateColumns::ReplicateColumns(const ColumnView& view)
    : data_(view.column), nrow_(view.nrow) {
  const int nrow = view.nrow;
  columns_.reserve(static_cast<size_t>(view.ncol));
  // The codes by rank, as the observed pass takes them: a column that skips
  // a code keeps its proportions.
  const ColumnLevels levels(view);
  std::vector<int> column(static_cast<size_t>(nrow));
  std::vector<double> prob;
  for (int j = 0; j < view.ncol; ++j) {
    levels.ranks(j, column.data(), NA_INTEGER);
    const int k = std::max(1, levels.count(j));

    // Binary draws: P(1) is the share of category 1 among the non-missing
    // cells, which is prob[1] itself when no cell is missing.  A single
    // category draws 0 (its only category) with success probability 0.
    int present = 0, ones = 0;
    for (int i = 0; i < nrow; ++i) {
      if (column[i] == NA_INTEGER) continue;
      ++present;
      ones += (column[i] == 1);
    }

    // The proportions over all rows, of the categories 1..k.
    for (int& v : column)
      if (v != NA_INTEGER) ++v;
    prob.assign(static_cast<size_t>(k), 0.0);
    proportions(column.data(), nrow, k, prob.data());
    double binaryShare = 0.0;
    if (k >= 2 && present > 0)
      binaryShare =
          (present == nrow) ? prob[1] : static_cast<double>(ones) / static_cast<double>(present);
    columns_.push_back({binaryShare, CategoryDraw(k, prob.data())});
  }
}

void ReplicateColumns::draw(bool binary, gsl_rng* rng, int* sim) const {
  for (size_t j = 0; j < columns_.size(); ++j) {
    const int* codes = data_[j];
    int* out = sim + j * static_cast<size_t>(nrow_);
    const Column& column = columns_[j];
    if (binary) {
      drawBinary(codes, nrow_, column.binaryShare, rng, out);
    } else {
      // What simulatedMulti writes, drawn without its per-draw set-up.
      for (int i = 0; i < nrow_; ++i)
        out[i] = (codes[i] == NA_INTEGER) ? NA_INTEGER : column.category(rng);
    }
  }
}

void ReplicateColumns::drawColumns(bool binary, gsl_rng* rng, int* block,
                                   const BlockDone& done) const {
  for (size_t j = 0; j < columns_.size(); ++j) {
    const Column& column = columns_[j];
    for (int start = 0; start < nrow_; start += kDrawBlock) {
      const int stop = std::min(nrow_, start + kDrawBlock);
      const int* codes = data_[j] + start;
      if (binary) {
        drawBinary(codes, stop - start, column.binaryShare, rng, block);
      } else {
        for (int i = 0; i < stop - start; ++i)
          block[i] = (codes[i] == NA_INTEGER) ? NA_INTEGER : column.category(rng);
      }
      done(static_cast<int>(j), start, stop);
    }
  }
}

}  // namespace varnik

extern "C" {

void probabilities(int* codes, int n, int k, double* prob) {
  if (k <= 0) return;
  proportions(codes, n, k, prob);
}

void simulatedBin(int ncol, int nrow, int j, gsl_rng* rng, double* prob, int* data, int* sim) {
  (void)ncol;
  const int offset = nrow * j;
  drawBinary(data + offset, nrow, prob[1], rng, sim + offset);
}

void simulatedMulti(int ncol, int nrow, int j, int k, double* prob, gsl_rng* rng, int* data,
                    int* sim) {
  (void)ncol;
  if (k <= 0) return;
  unsigned* counts = static_cast<unsigned*>(std::calloc(static_cast<size_t>(k), sizeof(unsigned)));
  if (counts == nullptr) return;
  const int offset = nrow * j;
  for (int i = 0; i < nrow; ++i) {
    if (data[offset + i] == NA_INTEGER) {
      sim[offset + i] = NA_INTEGER;
      continue;
    }
    gsl_ran_multinomial(rng, static_cast<size_t>(k), 1u, prob, counts);
    // Exactly one category receives the trial while some proportion is
    // positive; with none positive the first category stands in.
    int drawn = 0;
    for (int c = 0; c < k; ++c)
      if (counts[c] == 1u) {
        drawn = c;
        break;
      }
    sim[offset + i] = drawn;
  }
  std::free(counts);
}

}  // extern "C"
