// principal_axis.h: the iterated principal axis solution of a correlation
// matrix, the factor pattern the simulations of the retention criteria draw
// from (principal_axis.cpp).
#ifndef VARNIK_PRINCIPAL_AXIS_H
#define VARNIK_PRINCIPAL_AXIS_H

#include "internal.h"

#include <vector>

namespace varnik {

// One object per thread: everything is computed in the workspace it owns.
// It calls LAPACK and the BLAS alone, never R, so any thread may use it.
class PrincipalAxis {
 public:
  // The p x m loadings (column after column) of the m-factor solution of
  // the p x p matrix r into out, m >= 1.  Throws Error when r holds a value
  // that is not finite or cannot be inverted.
  void fit(const double* r, int p, int m, double* out);

 private:
  void eigen(const double* a, int n);  // values_ ascending, vectors_ beside
  void smc(const double* r, int n);    // the squared multiple correlations into h_

  SymmetricEigen eig_;  // values ascending, vectors beside
  std::vector<double> scaled_, ordered_, product_, lu_, inverse_, h_, updated_, reduced_, top_,
      diagonal_;
  std::vector<int> pivots_;
};

}  // namespace varnik

#endif  // VARNIK_PRINCIPAL_AXIS_H
