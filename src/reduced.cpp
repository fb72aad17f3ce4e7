// reduced.cpp: the reduced correlation matrices of the factor methods.
//
//   smc      squared multiple correlations on the diagonal, the matrix first
//            made positive definite when it is not (eigenvalues raised to
//            1e-6, unit diagonal restored)
//   minres   the communalities of the one-factor minimum-residual solution
//            on the diagonal, each at most 0.995
//
// The package's R code computes the same matrices with eigen(), solve() and
// matrix products, which call LAPACK's dsyevr and dgesv and BLAS's dgemm.
// smc calls the same routines with the same arguments (workspace queries
// included) and repeats R's elementwise steps in R's order, so its matrix has
// the bits of the R one.  minres solves the same minimisation as the R code's
// L-BFGS-B to the precision of the arithmetic, by projected Newton steps: the
// two agree to the precision L-BFGS-B reaches.
//
// Everything is computed in the workspace the object owns; one object per
// thread.  Nothing here calls R but varnik_communalities, the entry point
// that gives the package's R code (its tests) the communalities, on R's
// main thread.
#define USE_FC_LEN_T
#include "boundary.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#ifndef FCONE
#define FCONE
#endif

namespace varnik {

namespace {

std::string formatG(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", x);
  return buffer;
}

}  // namespace

void symmetricEigen(const double* a, int n, SymmetricEigen& w) {
  const size_t cells = static_cast<size_t>(n) * n;
  w.copy.assign(a, a + cells);
  w.values.resize(static_cast<size_t>(n));
  w.vectors.resize(cells);
  w.isuppz.resize(2 * static_cast<size_t>(n));
  const char jobz = 'V', range = 'A', uplo = 'L';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int m = 0, info = 0, lwork = -1, liwork = -1, itmp = 0;
  double tmp = 0.0;
  F77_CALL(dsyevr)(&jobz, &range, &uplo, &n, w.copy.data(), &n, &vl, &vu, &il, &iu, &abstol, &m,
                   w.values.data(), w.vectors.data(), &n, w.isuppz.data(), &tmp, &lwork, &itmp,
                   &liwork, &info FCONE FCONE FCONE);
  if (info != 0) throw Error("error code " + std::to_string(info) + " from Lapack routine 'dsyevr'");
  lwork = static_cast<int>(tmp);
  liwork = itmp;
  w.work.resize(static_cast<size_t>(std::max(lwork, 1)));
  w.iwork.resize(static_cast<size_t>(std::max(liwork, 1)));
  F77_CALL(dsyevr)(&jobz, &range, &uplo, &n, w.copy.data(), &n, &vl, &vu, &il, &iu, &abstol, &m,
                   w.values.data(), w.vectors.data(), &n, w.isuppz.data(), w.work.data(), &lwork,
                   w.iwork.data(), &liwork, &info FCONE FCONE FCONE);
  if (info != 0) throw Error("error code " + std::to_string(info) + " from Lapack routine 'dsyevr'");
}


void ReducedMatrices::eigen(const double* a, int n) { symmetricEigen(a, n, eig_); }

void ReducedMatrices::smc(const double* r, int n, double* out) {
  const size_t p = static_cast<size_t>(n);
  const size_t cells = p * p;
  for (size_t t = 0; t < cells; ++t)
    if (!std::isfinite(r[t])) throw Error("infinite or missing values in the correlation matrix");
  eigen(r, n);
  // eig_.values ascending: the smallest first.
  if (eig_.values[0] >= kEigenFloor) {
    std::copy(r, r + cells, out);
  } else {
    // V diag(max(values, floor)) V', eigenvalues largest first as R orders
    // them, formed as V %*% (w * t(V)).
    scaled_.resize(cells);
    ordered_.resize(cells);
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
                    &zero, out, &n FCONE FCONE);
    diagonal_.resize(p);
    for (size_t i = 0; i < p; ++i) diagonal_[i] = 1 / std::sqrt(out[i + i * p]);
    for (size_t j = 0; j < p; ++j)
      for (size_t i = 0; i < p; ++i) out[i + j * p] = out[i + j * p] * (diagonal_[i] * diagonal_[j]);
    eig_.copy.assign(out, out + cells);
    for (size_t j = 0; j < p; ++j)
      for (size_t i = 0; i < p; ++i)
        out[i + j * p] = (eig_.copy[i + j * p] + eig_.copy[j + i * p]) / 2;
    for (size_t i = 0; i < p; ++i) out[i + i * p] = 1;
  }
  // diag(solve(out)): the inverse by dgesv against the identity, with the
  // reciprocal condition number checked against the machine epsilon.
  lu_.assign(out, out + cells);
  inverse_.assign(cells, 0.0);
  for (size_t i = 0; i < p; ++i) inverse_[i + i * p] = 1.0;
  pivots_.resize(p);
  int info = 0;
  F77_CALL(dgesv)(&n, &n, lu_.data(), &n, pivots_.data(), inverse_.data(), &n, &info);
  if (info > 0)
    throw Error("the correlation matrix is exactly singular (dgesv: U[" + std::to_string(info) +
                "," + std::to_string(info) + "] = 0)");
  if (info < 0) throw Error("argument " + std::to_string(-info) + " of dgesv had an illegal value");
  const char norm = '1';
  const double anorm = F77_CALL(dlange)(&norm, &n, &n, out, &n, nullptr FCONE);
  double rcond = 0.0;
  eig_.work.resize(4 * p);
  F77_CALL(dgecon)(&norm, &n, lu_.data(), &n, &anorm, &rcond, eig_.work.data(),
                   pivots_.data(), &info FCONE);
  if (rcond < DBL_EPSILON)
    throw Error("the correlation matrix is computationally singular: reciprocal condition number = " +
                formatG(rcond));
  for (size_t i = 0; i < p; ++i) out[i + i * p] = 1 - 1 / inverse_[i + i * p];
}

// The objective sum over i != j of (r[i, j] - l[i] l[j])^2.
double ReducedMatrices::residualSum(const double* r, const double* l, int n) const {
  const size_t p = static_cast<size_t>(n);
  double total = 0.0;
  for (size_t j = 0; j < p; ++j)
    for (size_t i = 0; i < p; ++i) {
      if (i == j) continue;
      const double e = r[i + j * p] - l[i] * l[j];
      total += e * e;
    }
  return total;
}

int ReducedMatrices::minres(const double* r, int n, double* out) {
  const size_t p = static_cast<size_t>(n);
  const size_t cells = p * p;
  const double bound = std::sqrt(kMaxCommunality);
  // The start of the R code: the first principal axis of the matrix with
  // squared multiple correlations on its diagonal.
  start_.resize(cells);
  smc(r, n, start_.data());
  eigen(start_.data(), n);
  loadings_.resize(p);
  const double first = std::sqrt(std::max(eig_.values[p - 1], 0.0));
  for (size_t i = 0; i < p; ++i)
    loadings_[i] = std::min(std::max(eig_.vectors[(p - 1) * p + i] * first, -bound), bound);

  std::vector<double>& l = loadings_;
  gradient_.resize(p);
  trial_.resize(p);
  step_.resize(p);
  free_.resize(p);
  double value = residualSum(r, l.data(), n);
  for (int iteration = 0; iteration < 200; ++iteration) {
    // Gradient -4 E l, E the off-diagonal residuals.
    double squares = 0.0;
    for (size_t j = 0; j < p; ++j) squares += l[j] * l[j];
    for (size_t i = 0; i < p; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < p; ++j)
        if (j != i) sum += (r[i + j * p] - l[i] * l[j]) * l[j];
      gradient_[i] = -4 * sum;
    }
    // Loadings held at a bound that the gradient pushes further out stay.
    size_t m = 0;
    for (size_t i = 0; i < p; ++i) {
      const bool held = (l[i] >= bound && gradient_[i] < 0) || (l[i] <= -bound && gradient_[i] > 0);
      if (!held) free_[m++] = i;
    }
    if (m == 0) break;
    // The Newton system of the free loadings: H[i, i] = 4 sum_{j != i} l[j]^2,
    // H[i, j] = 8 l[i] l[j] - 4 r[i, j].
    hessian_.assign(m * m, 0.0);
    for (size_t b = 0; b < m; ++b)
      for (size_t a = 0; a < m; ++a) {
        const size_t i = free_[a], j = free_[b];
        hessian_[a + b * m] =
            (i == j) ? 4 * (squares - l[i] * l[i]) : 8 * l[i] * l[j] - 4 * r[i + j * p];
      }
    double shift = 0.0, largest = 0.0;
    for (size_t a = 0; a < m; ++a) largest = std::max(largest, std::fabs(hessian_[a + a * m]));
    if (largest == 0.0) largest = 1.0;
    bool solved = false;
    for (int attempt = 0; attempt < 60 && !solved; ++attempt) {
      factor_ = hessian_;
      for (size_t a = 0; a < m; ++a) factor_[a + a * m] += shift;
      solved = cholesky(factor_.data(), m);
      if (!solved) shift = (shift == 0.0) ? largest * 1e-10 : shift * 10;
    }
    if (!solved) break;
    for (size_t a = 0; a < m; ++a) step_[a] = -gradient_[free_[a]];
    choleskySolve(factor_.data(), m, step_.data());
    // A step along the Newton direction, halved until the objective falls,
    // each trial projected into the box.
    bool improved = false;
    double change = 0.0;
    for (double alpha = 1.0; alpha > 1e-12 && !improved; alpha /= 2) {
      trial_ = l;
      for (size_t a = 0; a < m; ++a) {
        const size_t i = free_[a];
        trial_[i] = std::min(std::max(l[i] + alpha * step_[a], -bound), bound);
      }
      const double next = residualSum(r, trial_.data(), n);
      if (next < value) {
        improved = true;
        change = 0.0;
        for (size_t i = 0; i < p; ++i) change = std::max(change, std::fabs(trial_[i] - l[i]));
        value = next;
        l.swap(trial_);
      }
    }
    // No step lowers the objective any further: it is at its minimum to the
    // precision of its evaluation.
    if (!improved || change < 1e-15) break;
  }

  std::copy(r, r + cells, out);
  int capped = 0;
  for (size_t i = 0; i < p; ++i) {
    out[i + i * p] = l[i] * l[i];
    capped += (std::fabs(l[i]) >= bound);
  }
  return capped;
}

// In-place Cholesky factor (lower) of an m x m matrix; false when it is not
// positive definite.
bool ReducedMatrices::cholesky(double* a, size_t m) {
  for (size_t j = 0; j < m; ++j) {
    double d = a[j + j * m];
    for (size_t k = 0; k < j; ++k) d -= a[j + k * m] * a[j + k * m];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a[j + j * m] = d;
    for (size_t i = j + 1; i < m; ++i) {
      double s = a[i + j * m];
      for (size_t k = 0; k < j; ++k) s -= a[i + k * m] * a[j + k * m];
      a[i + j * m] = s / d;
    }
  }
  return true;
}

void ReducedMatrices::choleskySolve(const double* a, size_t m, double* x) {
  for (size_t i = 0; i < m; ++i) {
    double s = x[i];
    for (size_t k = 0; k < i; ++k) s -= a[i + k * m] * x[k];
    x[i] = s / a[i + i * m];
  }
  for (size_t i = m; i-- > 0;) {
    double s = x[i];
    for (size_t k = i + 1; k < m; ++k) s -= a[k + i * m] * x[k];
    x[i] = s / a[i + i * m];
  }
}

}  // namespace varnik

namespace {

SEXP communalitiesEntry(varnik::Boundary& b, SEXP r) {
  const int p = varnik::squareOrder(b, r, "r");
  const double* v = b.read([&]() -> const double* { return REAL(r); });
  varnik::ReducedMatrices matrices;
  std::vector<double> out(static_cast<size_t>(p) * p);
  const int capped = matrices.minres(v, p, out.data());
  SEXP h2 = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
  for (int i = 0; i < p; ++i) REAL(h2)[i] = out[static_cast<size_t>(i) * (p + 1)];
  SEXP count = b.protect(b.call([&] { return Rf_ScalarInteger(capped); }));
  return varnik::namedList(b, {{"communalities", h2}, {"capped", count}});
}

}  // namespace

extern "C" {

SEXP varnik_communalities(SEXP r) {
  return varnik::entryPoint("varnik_communalities",
                            [&](varnik::Boundary& b) { return communalitiesEntry(b, r); });
}

}  // extern "C"
