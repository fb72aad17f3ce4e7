// The driver's polytomous draw against gsl_ran_multinomial itself: two
// generators from the same seed, one drawing through each, must give the
// same category at every draw and end in the same state.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "internal.h"

namespace {

// Draws `draws` categories both ways; returns the number of disagreements.
int compareDraws(const std::vector<double>& prob, const gsl_rng_type* type, unsigned long seed,
                 int draws) {
  gsl_rng* viaGsl = gsl_rng_alloc(type);
  gsl_rng* viaDraw = gsl_rng_alloc(type);
  gsl_rng_set(viaGsl, seed);
  gsl_rng_set(viaDraw, seed);
  const int k = static_cast<int>(prob.size());
  const varnik::CategoryDraw draw(k, prob.data());
  std::vector<unsigned> counts(prob.size());
  int mismatches = 0;
  for (int t = 0; t < draws; ++t) {
    gsl_ran_multinomial(viaGsl, prob.size(), 1u, prob.data(), counts.data());
    int expected = 0;
    for (int c = 0; c < k; ++c)
      if (counts[c] == 1u) {
        expected = c;
        break;
      }
    mismatches += (draw(viaDraw) != expected);
  }
  // Same state: the next raw outputs agree.
  for (int t = 0; t < 4; ++t) mismatches += (gsl_rng_get(viaGsl) != gsl_rng_get(viaDraw));
  gsl_rng_free(viaGsl);
  gsl_rng_free(viaDraw);
  return mismatches;
}

TEST(CategoryDraw, SameDrawsAsGslMultinomialOnHandPickedProportions) {
  const std::vector<std::vector<double>> cases = {
      {1.0},                                  // one category
      {0.5, 0.5},                             // binary, even
      {0.9, 0.1},                             // first category above 1/2: drawn as its complement
      {0.1, 0.9},                             // last one above 1/2
      {0.25, 0.0, 0.75},                      // an empty category in the middle
      {0.0, 0.0, 1.0},                        // only the last
      {0.3, 0.2, 0.1},                        // weights summing below 1 (missing cells)
      {1e-12, 0.5, 0.5 - 1e-12},              // a tiny category
      {0.1, 0.2, 0.3, 0.4},                   // the last conditional probability rounds near 1
      {1.0 / 3, 1.0 / 3, 1.0 / 3},            // thirds
      {0.0, 0.0},                             // nothing positive: no uniform drawn
      {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,
       0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05}};  // twenty
  for (const gsl_rng_type* type : {gsl_rng_mt19937, gsl_rng_ranlxd1, gsl_rng_taus2})
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(compareDraws(cases[i], type, 1234u + i, 20000), 0)
          << "case " << i << ", generator " << type->name;
}

TEST(CategoryDraw, SameDrawsAsGslMultinomialOnRandomMargins) {
  // Margins as the driver makes them: counts over n rows, some rows missing.
  std::mt19937 random(20261222u);
  int tried = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int k = 1 + static_cast<int>(random() % 9);
    const int n = 5 + static_cast<int>(random() % 400);
    std::vector<int> counts(static_cast<size_t>(k), 0);
    int present = 0;
    for (int row = 0; row < n; ++row) {
      if (random() % 10 == 0) continue;  // a missing cell
      // skewed categories, now and then one left empty
      const int c = static_cast<int>(std::min<unsigned>(random() % (k * k), k * k - 1) / k);
      ++counts[c];
      ++present;
    }
    if (present == 0) continue;
    std::vector<double> prob(counts.size());
    for (int c = 0; c < k; ++c) prob[c] = static_cast<double>(counts[c]) / static_cast<double>(n);
    ASSERT_EQ(compareDraws(prob, gsl_rng_mt19937, 99u + trial, 2000), 0) << "trial " << trial;
    ++tried;
  }
  EXPECT_GT(tried, 350);
}

}  // namespace
