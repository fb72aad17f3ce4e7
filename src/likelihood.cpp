// likelihood.cpp: thresholds from the margins of a table, and the negative
// log-likelihood of the table at a correlation with the thresholds fixed.
//
//   rowcuts, colcuts    thresholds: the normal quantiles of the cumulative
//                       margins, between the two sentinels
//   function            the negative log-likelihood from Ngen, cell by cell
//   PairLikelihood      the same value with the bits of function, each
//                       bivariate normal value of the table taken once per
//                       trial correlation (the estimator's likelihood)
//   AccurateLikelihood  the likelihood from accurate probabilities, for the
//                       pairs the product rule cannot evaluate
#include "internal.h"

#include <cmath>
#include <limits>
#include <vector>

#include <Rmath.h>

namespace {

// Cumulative-margin thresholds of one variable of a table.  margin(m) is the
// count of category m; cuts receives k + 1 values.
template <class Margin>
void thresholds(int k, int total, Margin&& margin, double* cuts) {
  cuts[0] = CUT_MINUS_INF;
  int running = 0;
  for (int j = 1; j <= k - 1; ++j) {
    running += margin(j - 1);
    const double p = static_cast<double>(running) / static_cast<double>(total);
    cuts[j] = Rf_qnorm5(p, 0.0, 1.0, 1, 0);
  }
  cuts[k] = CUT_PLUS_INF;
}

}  // namespace

namespace varnik {

void rowThresholds(const int* table, int r, int c, int total, double* cuts) {
  thresholds(r, total,
             [&](int m) {
               int s = 0;
               for (int y = 0; y < c; ++y) s += table[m + y * r];
               return s;
             },
             cuts);
}

void colThresholds(const int* table, int r, int c, int total, double* cuts) {
  thresholds(c, total,
             [&](int m) {
               int s = 0;
               for (int x = 0; x < r; ++x) s += table[x + m * r];
               return s;
             },
             cuts);
}

void PairLikelihood::reserve(int maxCategories) {
  const size_t m = static_cast<size_t>(maxCategories);
  if (m > capacity_) {
    grid_.assign(m * m, 0.0);
    rowNc_.assign(m + 1, 0.0);
    colNc_.assign(m + 1, 0.0);
    capacity_ = m;
  }
}

void PairLikelihood::prepare(const double* rowcut, const double* colcut, int r, int c,
                             const int* table) {
  rowcut_ = rowcut;
  colcut_ = colcut;
  r_ = r;
  c_ = c;
  table_ = table;
  for (int x = 1; x < r; ++x) rowNc_[x] = VARNIK_COUNTED(evaluationsNc, normalCdf(rowcut[x]));
  for (int y = 1; y < c; ++y) colNc_[y] = VARNIK_COUNTED(evaluationsNc, normalCdf(colcut[y]));
  ncHigh_ = VARNIK_COUNTED(evaluationsNc, normalCdf(CUT_PLUS_INF));
  // nc(0) serves N's split at zero, not any cell directly: not counted.
  ncZero_ = normalCdf(0.0);
}

double PairLikelihood::operator()(double rho) {
  const int r = r_, c = c_;
  const double* R = rowcut_;
  const double* C = colcut_;
  const int stride = r - 1;
  // grid_[(x - 1) + (y - 1) * stride] = N(R[x], C[y], rho)
  for (int y = 1; y < c; ++y)
    for (int x = 1; x < r; ++x)
      grid_[(x - 1) + (y - 1) * stride] = VARNIK_COUNTED(
          evaluationsN, bivariateNormalKnown(R[x], C[y], rho, rowNc_[x], colNc_[y], ncZero_));
  const double nHigh = VARNIK_COUNTED(
      evaluationsN,
      bivariateNormalKnown(CUT_PLUS_INF, C[c - 1], rho, ncHigh_, colNc_[c - 1], ncZero_));
  auto G = [&](int x, int y) { return grid_[(x - 1) + (y - 1) * stride]; };

  double total = 0.0;
  for (int i = 0; i < c; ++i) {
    for (int j = 0; j < r; ++j) {
      double p;
      if (j == 0) {
        if (i == 0)
          p = G(1, 1);  // open below in both
        else if (i == c - 1)
          p = rowNc_[1] - G(1, c - 1);  // X open below, Y open above
        else
          p = G(1, i + 1) - G(1, i);  // X open below
      } else if (i == 0) {
        if (j == r - 1)
          p = colNc_[1] - G(r - 1, 1);  // Y open below, X open above
        else
          p = G(j + 1, 1) - G(j, 1);  // Y open below
      } else if (i == c - 1) {
        // Y open above; in the last row X's upper bound is the plain 1000.
        if (j == r - 1)
          p = ((ncHigh_ - rowNc_[r - 1]) - nHigh) + G(r - 1, c - 1);
        else
          p = ((rowNc_[j + 1] - rowNc_[j]) - G(j + 1, c - 1)) + G(j, c - 1);
      } else if (j == r - 1) {
        p = ((colNc_[i + 1] - colNc_[i]) - G(r - 1, i + 1)) + G(r - 1, i);  // X open above
      } else {
        p = ((G(j + 1, i + 1) + G(j, i)) - G(j, i + 1)) - G(j + 1, i);  // all sides finite
      }
      total = total + static_cast<double>(table_[j + i * r]) * std::log(p);
    }
  }
  return 0.0 - total;
}

void AccurateLikelihood::prepare(const double* rowcut, const double* colcut, int r, int c,
                                 const int* table) {
  const double inf = std::numeric_limits<double>::infinity();
  auto open = [inf](const double* cuts, int k, std::vector<double>& out) {
    out.assign(cuts, cuts + k + 1);
    out[0] = -inf;  // CUT_MINUS_INF
    out[k] = inf;   // CUT_PLUS_INF
  };
  open(rowcut, r, rows_);
  open(colcut, c, cols_);
  r_ = r;
  c_ = c;
  table_ = table;
  const size_t stride = static_cast<size_t>(r) + 1;
  grid_.assign(stride * (c + 1), 0.0);
  for (int y = 0; y <= c; ++y)
    for (int x = 0; x <= r; ++x)
      if (x == 0 || x == r || y == 0 || y == c)
        grid_[x + y * stride] = varnik::bivariateNormalAccurate(rows_[x], cols_[y], 0.0);
}

double AccurateLikelihood::operator()(double rho) {
  const size_t stride = static_cast<size_t>(r_) + 1;
  for (int y = 1; y < c_; ++y)
    for (int x = 1; x < r_; ++x)
      grid_[x + y * stride] = varnik::bivariateNormalAccurate(rows_[x], cols_[y], rho);
  auto G = [&](int x, int y) { return grid_[x + y * stride]; };
  double total = 0.0;
  for (int i = 0; i < c_; ++i)
    for (int j = 0; j < r_; ++j) {
      const int n = table_[j + i * r_];
      if (n == 0) continue;
      const double p = ((G(j + 1, i + 1) - G(j, i + 1)) - G(j + 1, i)) + G(j, i);
      if (!(p > 0.0)) return std::numeric_limits<double>::infinity();
      total += static_cast<double>(n) * std::log(p);
    }
  return 0.0 - total;
}

}  // namespace varnik

extern "C" {

void rowcuts(int* table, int r, int c, int total, double* cuts) {
  varnik::rowThresholds(table, r, c, total, cuts);
}

void colcuts(int* table, int r, int c, int total, double* cuts) {
  varnik::colThresholds(table, r, c, total, cuts);
}

double function(double rho, double* rowcut, double* colcut, int r, int c, int* table) {
  // The terms are added in index order as they are formed: the same sum as
  // storing them first and adding them afterwards, without the scratch array.
  double total = 0.0;
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < r; ++j)
      total = total + static_cast<double>(table[j + i * r]) *
                          std::log(varnik::rectangleProbability(rowcut[j], rowcut[j + 1], colcut[i],
                                                               colcut[i + 1], rho));
  return 0.0 - total;
}

}  // extern "C"
