// simulation.cpp: marginal proportions and simulated replicate columns.
//
//   probabilities    marginal proportions of one column's 1-based codes
//   simulatedBin     a binary column: one Bernoulli draw per non-missing cell
//   simulatedMulti   a polytomous column: one single-trial multinomial draw
//                    per non-missing cell
//
// Every column is drawn by itself from its own proportions, so a replicate
// keeps the observed missing cells and carries no association between
// columns.  Cells are drawn in row order, one GSL call per non-missing cell
// and none for a missing one: the caller fixes the order over columns and
// replicates, so the same generator state gives the same replicate.
#include "varnik.h"

#include <cstdlib>

#include <gsl/gsl_randist.h>

extern "C" {

void probabilities(int* codes, int n, int k, double* prob) {
  if (k <= 0) return;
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

void simulatedBin(int ncol, int nrow, int j, gsl_rng* rng, double* prob, int* data, int* sim) {
  (void)ncol;
  const int offset = nrow * j;
  const double p = prob[1];
  for (int i = 0; i < nrow; ++i) {
    if (data[offset + i] == NA_INTEGER)
      sim[offset + i] = NA_INTEGER;
    else
      sim[offset + i] = static_cast<int>(gsl_ran_binomial(rng, p, 1));
  }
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
