// eigenvalues: the eigenvalues of a symmetric matrix, smallest first.
//
// Expected values are exact hand computations (diagonal matrices, 2 x 2 and
// tridiagonal matrices with closed-form eigenvalues) or were computed in R
// 4.2.2 with eigen(symmetric = TRUE), which runs LAPACK's dsyevr, a solver
// independent of the one under test.
#include "varnik.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kGuard = -777.25;  // fills cells that must not be written

struct EigenCase {
  const char* source;
  int n;
  std::vector<double> mat;  // column after column
  std::vector<double> expected;
  double tol;
};

TEST(Eigenvalues, TableOfCases) {
  const double r3 = std::sqrt(3.0);
  const EigenCase cases[] = {
      {"n = 1: the single value", 1, {2.5}, {2.5}, 0.0},
      {"n = 1, negative", 1, {-0.75}, {-0.75}, 0.0},
      {"diagonal 3, 1, 2", 3, {3, 0, 0, 0, 1, 0, 0, 0, 2}, {1, 2, 3}, 4 * DBL_EPSILON},
      {"unit diagonal, off-diagonal 0.5: 1 -+ 0.5", 2, {1, 0.5, 0.5, 1}, {0.5, 1.5},
       4 * DBL_EPSILON},
      {"unit diagonal, off-diagonal -0.8: 1 -+ 0.8", 2, {1, -0.8, -0.8, 1}, {0.2, 1.8},
       8 * DBL_EPSILON},
      {"3 x 3 identity: repeated eigenvalues", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}, 0.0},
      {"zero matrix", 2, {0, 0, 0, 0}, {0, 0}, 0.0},
      {"tridiagonal (2 1 0; 1 3 1; 0 1 4): 3 - sqrt 3, 3, 3 + sqrt 3", 3,
       {2, 1, 0, 1, 3, 1, 0, 1, 4}, {3 - r3, 3, 3 + r3}, 16 * DBL_EPSILON},
  };
  for (const EigenCase& c : cases) {
    std::vector<double> evals(c.n + 1, kGuard);
    std::vector<double> mat = c.mat;
    eigenvalues(mat.data(), c.n, evals.data());
    for (int i = 0; i < c.n; ++i) EXPECT_NEAR(evals[i], c.expected[i], c.tol) << c.source << ", i = " << i;
    EXPECT_EQ(evals[c.n], kGuard) << c.source << ": wrote past n";
  }
}

// The matrix is read column after column and only its diagonal and upper
// triangle are used: the 9 below the diagonal of (1 0.5; 9 1) is never read.
TEST(Eigenvalues, LowerTriangleIsNotRead) {
  double mat[4] = {1, 9, 0.5, 1};
  double evals[2];
  eigenvalues(mat, 2, evals);
  EXPECT_NEAR(evals[0], 0.5, 4 * DBL_EPSILON);
  EXPECT_NEAR(evals[1], 1.5, 4 * DBL_EPSILON);

  // A NaN anywhere below the diagonal would poison every eigenvalue if read.
  double tri[9] = {2, NAN, NAN, 1, 3, NAN, 0, 1, 4};
  double e3[3];
  eigenvalues(tri, 3, e3);
  const double r3 = std::sqrt(3.0);
  EXPECT_NEAR(e3[0], 3 - r3, 16 * DBL_EPSILON);
  EXPECT_NEAR(e3[1], 3, 16 * DBL_EPSILON);
  EXPECT_NEAR(e3[2], 3 + r3, 16 * DBL_EPSILON);
}

TEST(Eigenvalues, InputIsLeftUnchanged) {
  const double original[9] = {2, -5, NAN, 1, 3, 7, 0, 1, 4};
  double mat[9];
  std::memcpy(mat, original, sizeof mat);
  double evals[3];
  eigenvalues(mat, 3, evals);
  EXPECT_EQ(std::memcmp(mat, original, sizeof mat), 0) << "the input matrix was written";
}

// A 5 x 5 symmetric matrix: (A + t(A)) / 2 for A drawn in R with
// set.seed(20240611); round(runif(25, -1, 1), 3); values printed with %.17g.
// Its eigenvalues are from R's eigen(symmetric = TRUE), reversed to ascending.
TEST(Eigenvalues, RandomSymmetricMatrixAgreesWithLapack) {
  double mat[25] = {-0.90500000000000003, 0.622, 0.33300000000000002, 0.45200000000000001,
                    -0.19750000000000001, 0.622, 0.012999999999999999, 0.872,
                    -0.52400000000000002, -0.17500000000000002, 0.33300000000000002, 0.872,
                    -0.626, 0.20000000000000001, 0.4335, 0.45200000000000001,
                    -0.52400000000000002, 0.20000000000000001, -0.84299999999999997, 0.747,
                    -0.19750000000000001, -0.17500000000000002, 0.4335, 0.747,
                    -0.66400000000000003};
  const double fromR[5] = {-1.9525903016317776, -1.4917397216229966, -0.77522731503627129,
                           0.28466332267735428, 0.9098940156136911};
  double evals[5];
  eigenvalues(mat, 5, evals);
  double trace = 0.0, total = 0.0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(evals[i], fromR[i], 1e-12) << "i = " << i;
    if (i > 0) EXPECT_LE(evals[i - 1], evals[i]) << "not ascending at " << i;
    trace += mat[i + 5 * i];
    total += evals[i];
  }
  EXPECT_NEAR(total, trace, 1e-12) << "the eigenvalues must add up to the trace";
}

// Order 0 has no matrix: nothing is written and the process goes on.
TEST(Eigenvalues, OrderZeroWritesNothing) {
  double mat[1] = {1.0};
  double evals[1] = {kGuard};
  eigenvalues(mat, 0, evals);
  EXPECT_EQ(evals[0], kGuard);
}

}  // namespace
