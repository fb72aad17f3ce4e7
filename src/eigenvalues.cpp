// eigenvalues.cpp: the eigenvalues of a real symmetric matrix, smallest first.
//
// GSL's symmetric eigensolver, gsl_eigen_symm (Householder reduction to
// tridiagonal form, then implicit symmetric QR steps: Golub and Van Loan,
// Matrix Computations, section 8.3), on a copy of the matrix; eigenvalues
// only, no vectors, sorted ascending with gsl_sort_vector.  The input is an
// n x n matrix column after column, as R stores it, and is only read.  GSL
// reads the copy row by row, that is the transpose, the same matrix when it
// is symmetric: of the input only the diagonal and the upper triangle are
// read.
//
// Every piece of scratch (the copy, the GSL vector, the workspace) is owned
// by an object that releases it, so the routine has one way out.  Should one
// of them not be had, the n eigenvalues are NaN; GSL's own report of that
// goes to its error handler (the R boundary replaces it for a call).
#include "boundary.h"

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_sort_vector.h>
#include <gsl/gsl_vector.h>

namespace {

struct VectorFree {
  void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};
struct WorkspaceFree {
  void operator()(gsl_eigen_symm_workspace* w) const { gsl_eigen_symm_free(w); }
};

// False when the scratch could not be had.
bool decompose(const double* mat, int n, double* evals) {
  const size_t order = static_cast<size_t>(n);
  std::vector<double> work(mat, mat + order * order);  // GSL overwrites what it is given
  gsl_matrix_view view = gsl_matrix_view_array(work.data(), order, order);
  std::unique_ptr<gsl_vector, VectorFree> values(gsl_vector_alloc(order));
  std::unique_ptr<gsl_eigen_symm_workspace, WorkspaceFree> space(gsl_eigen_symm_alloc(order));
  if (!values || !space) return false;
  gsl_eigen_symm(&view.matrix, values.get(), space.get());
  gsl_sort_vector(values.get());
  for (size_t i = 0; i < order; ++i) evals[i] = gsl_vector_get(values.get(), i);
  return true;
}

}  // namespace

namespace varnik {

void symmetricEigenvalues(const double* mat, int n, double* evals) {
  if (n <= 0) return;  // no matrix, no eigenvalues
  bool done = false;
  try {
    done = decompose(mat, n, evals);
  } catch (const std::bad_alloc&) {
    done = false;
  }
  if (!done)
    for (int i = 0; i < n; ++i) evals[i] = NAN;
}

}  // namespace varnik

namespace {

// The ascending eigenvalues of a finite symmetric double matrix, as the
// analysis computes them.
SEXP eigenvaluesEntry(varnik::Boundary& b, SEXP m) {
  const int p = varnik::squareOrder(b, m, "the matrix");
  const double* v = b.read([&]() -> const double* { return REAL(m); });
  const size_t cells = static_cast<size_t>(p) * p;
  for (size_t t = 0; t < cells; ++t)
    if (!std::isfinite(v[t]))
      throw varnik::Error("the matrix holds a non-finite value (NA, NaN or Inf) at position " +
                          std::to_string(t + 1) + "; its eigenvalues are undefined");
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(REALSXP, p); }));
  varnik::symmetricEigenvalues(v, p, REAL(out));
  b.checkGsl();
  for (int i = 0; i < p; ++i)
    if (!std::isfinite(REAL(out)[i]))
      throw varnik::Error("the eigenvalues of the matrix fn returns are not finite: its values "
                          "are too large to decompose");
  return out;
}

}  // namespace

extern "C" {

void eigenvalues(double* mat, int n, double* evals) { varnik::symmetricEigenvalues(mat, n, evals); }

SEXP varnik_eigenvalues(SEXP m) {
  return varnik::entryPoint("varnik_eigenvalues",
                            [&](varnik::Boundary& b) { return eigenvaluesEntry(b, m); });
}

}  // extern "C"
