// principal_axis.cpp: iterated principal axis factoring, natively.
//
//   varnik_paf  the loadings of the m-factor solution of a correlation
//               matrix, for the package's R code
//
// The solution: squared multiple correlations as the first communalities
// (the matrix first made positive definite when an eigenvalue is below
// 1e-6: V diag(max(values, 1e-6)) V', each entry divided by the square root
// of the product of the two diagonal entries), each at most 0.995; then,
// again and again, the loadings of the m leading eigenvectors of the
// reduced matrix (communalities on the diagonal), V_m diag(sqrt(max(values,
// 0))), and as new communalities their rows' sums of squares, each at most
// 0.995, until none changes by 1e-6 or more, or 1000 steps are taken.  The
// loadings of the last step are the solution.
//
// It is written to give the bits the package's R version of it gives
// (eigen(symmetric = TRUE), solve(), %*%, rowSums(), in the tests): the
// same LAPACK and BLAS routines with the same arguments, workspace queries
// included (dsyevr, dgesv with the identity, dlange and dgecon for solve()'s
// check of the condition, dgemm, and dgemv where R multiplies by a single
// column), R's elementwise steps in R's order, and the rows' sums accumulated
// in long double as rowSums() accumulates them.  So it may run on any thread
// (it never calls R) and still give the numbers the R code gives.
#define USE_FC_LEN_T
#include "principal_axis.h"

#include "boundary.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#ifndef FCONE
#define FCONE
#endif

namespace varnik {

namespace {

constexpr double kTolerance = 1e-6;
constexpr int kMaxSteps = 1000;

}  // namespace

void PrincipalAxis::eigen(const double* a, int n) {
  const size_t cells = static_cast<size_t>(n) * n;
  for (size_t t = 0; t < cells; ++t)
    if (!std::isfinite(a[t])) throw Error("infinite or missing values in the matrix of the factor fit");
  symmetricEigen(a, n, eig_);
}

void PrincipalAxis::smc(const double* r, int n) {
  const size_t p = static_cast<size_t>(n);
  const size_t cells = p * p;
  eigen(r, n);
  const double* a = r;
  if (eig_.values[0] < kEigenFloor) {
    // V %*% (pmax(values, floor) * t(V)), the eigenvalues largest first.
    scaled_.resize(cells);
    ordered_.resize(cells);
    product_.resize(cells);
    for (size_t k = 0; k < p; ++k) {
      const size_t from = p - 1 - k;
      std::copy(eig_.vectors.begin() + from * p, eig_.vectors.begin() + (from + 1) * p,
                ordered_.begin() + k * p);
    }
    for (size_t j = 0; j < p; ++j)
      for (size_t i = 0; i < p; ++i) {
        const double value = eig_.values[p - 1 - i];
        const double w = (value < kEigenFloor) ? kEigenFloor : value;
        scaled_[i + j * p] = w * ordered_[j + i * p];
      }
    const char trans = 'N';
    const double one = 1.0, zero = 0.0;
    F77_CALL(dgemm)(&trans, &trans, &n, &n, &n, &one, ordered_.data(), &n, scaled_.data(), &n,
                    &zero, product_.data(), &n FCONE FCONE);
    // r / sqrt(outer(diag(r), diag(r))).
    diagonal_.resize(p);
    for (size_t i = 0; i < p; ++i) diagonal_[i] = product_[i + i * p];
    for (size_t j = 0; j < p; ++j)
      for (size_t i = 0; i < p; ++i)
        product_[i + j * p] = product_[i + j * p] / std::sqrt(diagonal_[i] * diagonal_[j]);
    a = product_.data();
  }
  // 1 - 1 / diag(solve(a)): dgesv against the identity, with solve()'s
  // check of the reciprocal condition number against the machine epsilon.
  lu_.assign(a, a + cells);
  inverse_.assign(cells, 0.0);
  for (size_t i = 0; i < p; ++i) inverse_[i + i * p] = 1.0;
  pivots_.resize(p);
  int info = 0;
  F77_CALL(dgesv)(&n, &n, lu_.data(), &n, pivots_.data(), inverse_.data(), &n, &info);
  if (info > 0)
    throw Error("the matrix of the factor fit is exactly singular (dgesv: U[" +
                std::to_string(info) + "," + std::to_string(info) + "] = 0)");
  if (info < 0) throw Error("argument " + std::to_string(-info) + " of dgesv had an illegal value");
  const char norm = '1';
  const double anorm = F77_CALL(dlange)(&norm, &n, &n, a, &n, nullptr FCONE);
  double rcond = 0.0;
  eig_.work.resize(std::max(eig_.work.size(), 4 * p));
  eig_.iwork.resize(std::max(eig_.iwork.size(), p));
  F77_CALL(dgecon)(&norm, &n, lu_.data(), &n, &anorm, &rcond, eig_.work.data(), eig_.iwork.data(),
                   &info FCONE);
  if (rcond < DBL_EPSILON) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", rcond);
    throw Error(std::string("the matrix of the factor fit is computationally singular: "
                            "reciprocal condition number = ") + buffer);
  }
  h_.resize(p);
  for (size_t i = 0; i < p; ++i) h_[i] = 1 - 1 / inverse_[i + i * p];
}

void PrincipalAxis::fit(const double* r, int p, int m, double* out) {
  const size_t n = static_cast<size_t>(p), f = static_cast<size_t>(m);
  const size_t cells = n * n;
  smc(r, p);
  for (size_t i = 0; i < n; ++i) h_[i] = h_[i] > kMaxCommunality ? kMaxCommunality : h_[i];
  updated_.resize(n);
  top_.resize(n * f);
  diagonal_.assign(f * f, 0.0);
  const char trans = 'N';
  const double one = 1.0, zero = 0.0;
  const int inc = 1;
  for (int step = 0; step < kMaxSteps; ++step) {
    reduced_.assign(r, r + cells);
    for (size_t i = 0; i < n; ++i) reduced_[i + i * n] = h_[i];
    eigen(reduced_.data(), p);
    // e$vectors[, 1:m] %*% diag(sqrt(pmax(e$values[1:m], 0)), m).
    for (size_t c = 0; c < f; ++c) {
      const size_t from = n - 1 - c;
      std::copy(eig_.vectors.begin() + from * n, eig_.vectors.begin() + (from + 1) * n,
                top_.begin() + c * n);
      const double value = eig_.values[from];
      diagonal_[c + c * f] = std::sqrt(value < 0 ? 0.0 : value);
    }
    if (m == 1)
      F77_CALL(dgemv)(&trans, &p, &m, &one, top_.data(), &p, diagonal_.data(), &inc, &zero, out,
                      &inc FCONE);
    else
      F77_CALL(dgemm)(&trans, &trans, &p, &m, &m, &one, top_.data(), &p, diagonal_.data(), &m,
                      &zero, out, &p FCONE FCONE);
    // pmin(rowSums(loadings^2), 0.995), and the largest change.
    double change = 0.0;
    for (size_t i = 0; i < n; ++i) {
      long double sum = 0.0L;
      for (size_t c = 0; c < f; ++c) {
        const double x = out[i + c * n];
        const double square = x * x;
        sum += square;
      }
      const double total = static_cast<double>(sum);
      updated_[i] = total > kMaxCommunality ? kMaxCommunality : total;
      const double d = std::fabs(updated_[i] - h_[i]);
      if (i == 0 || d > change || std::isnan(d)) change = d;
    }
    h_.swap(updated_);
    if (change < kTolerance) break;
  }
}

}  // namespace varnik

namespace {

SEXP pafEntry(varnik::Boundary& b, SEXP r, SEXP factors) {
  const int p = varnik::squareOrder(b, r, "the correlation matrix");
  const int m = varnik::readInt(b, factors, "the number of factors");
  if (m < 0 || m > p) throw varnik::Error("the number of factors must be between 0 and the number of items");
  SEXP out = b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, p, m); }));
  if (m == 0) return out;
  const double* v = b.read([&]() -> const double* { return REAL(r); });
  varnik::PrincipalAxis fit;
  fit.fit(v, p, m, REAL(out));
  return out;
}

}  // namespace

extern "C" {

SEXP varnik_paf(SEXP r, SEXP factors) {
  return varnik::entryPoint("principal axis factoring",
                            [&](varnik::Boundary& b) { return pafEntry(b, r, factors); });
}

}  // extern "C"
