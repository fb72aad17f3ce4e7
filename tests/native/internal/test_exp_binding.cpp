// The product rule's exp: glibc's implementation without its errno wrapper,
// looked up when first needed, and std::exp, which stands in for it where
// the C library lacks it, give the same doubles: argument by argument, and
// through N and whole polychoric matrices.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"

namespace {

std::uint64_t bitsOf(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

bool sameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

double standardExp(double x) { return std::exp(x); }

// Codes 0..k-1 of n rows and p items sharing one normal factor, cut at fixed
// thresholds: correlated items whose tables have empty and sparse cells.
std::vector<int> ordinalCodes(int n, int p, int k, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::vector<int> codes(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; ++i) {
    const double common = z(gen);
    for (int j = 0; j < p; ++j) {
      const double latent = 0.7 * common + 0.71 * z(gen) + 0.1 * j;
      int code = 0;
      for (int c = 1; c < k; ++c) code += latent > (2.0 * c / k - 1.0) * 1.2;
      codes[static_cast<size_t>(j) * n + i] = code;
    }
  }
  return codes;
}

std::vector<double> polychoricMatrixWith(varnik::ExpFunction exp, const std::vector<int>& codes,
                                         int n, int p) {
  varnik::useQuadratureExp(exp);
  std::vector<int> col1(n), col2(n);
  std::vector<double> cor(static_cast<size_t>(p) * p);
  varnik::polychoricMatrix(codes.data(), col1.data(), col2.data(), p, n, cor.data());
  return cor;
}

class ExpBinding : public ::testing::Test {
 protected:
  void SetUp() override { found_ = varnik::quadratureExp(); }
  void TearDown() override { varnik::useQuadratureExp(found_); }
  varnik::ExpFunction found_ = nullptr;
};

TEST_F(ExpBinding, GlibcOnX86_64OffersTheUnwrappedExp) {
#if defined(__GLIBC__) && defined(__x86_64__)
  EXPECT_FALSE(varnik::quadratureExpIsStandard());
#else
  EXPECT_TRUE(varnik::quadratureExpIsStandard());
#endif
  varnik::useQuadratureExp(nullptr);
  EXPECT_TRUE(varnik::quadratureExpIsStandard());
}

TEST_F(ExpBinding, SameDoublesAsStdExpArgumentByArgument) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> args = {0.0,   -0.0,    inf,   -inf,  std::nan(""), 1e-300, -1e-300,
                              0x1p-60, -0x1p-60, 709.78, 709.79, -708.39, -708.40,
                              -745.13, varnik::kExpUnderflow, std::log(2.0), -std::log(2.0)};
  std::mt19937_64 gen(20);
  // The exponents of the product rule: mostly between -50 and 0, with the
  // subnormal results below -708.4; and the whole range beside them.
  std::uniform_real_distribution<double> usual(-50.0, 0.0), wide(-746.0, 710.0),
      subnormal(-745.2, -708.3);
  for (int i = 0; i < 400000; ++i) {
    args.push_back(usual(gen));
    args.push_back(wide(gen));
    args.push_back(subnormal(gen));
  }
  const varnik::ExpFunction found = varnik::quadratureExp();
  long long differ = 0;
  for (double x : args) differ += !sameDouble(found(x), std::exp(x));
  EXPECT_EQ(differ, 0) << "of " << args.size() << " arguments";
}

TEST_F(ExpBinding, SameBivariateProbabilitiesAndPolychoricMatrices) {
  const varnik::ExpFunction found = varnik::quadratureExp();
  long long differ = 0, cases = 0;
  for (double h = -6.0; h <= 6.0; h += 0.37)
    for (double k = -6.0; k <= 6.0; k += 0.41)
      for (double rho = -0.99; rho <= 0.99; rho += 0.09) {
        varnik::useQuadratureExp(found);
        const double viaFound = N(h, k, rho);
        varnik::useQuadratureExp(standardExp);
        differ += !sameDouble(viaFound, N(h, k, rho));
        ++cases;
      }
  EXPECT_EQ(differ, 0) << "of " << cases << " values of N";

  struct Case {
    int n, p, k;
  };
  for (const Case c : {Case{400, 6, 2}, Case{300, 6, 5}, Case{60, 5, 7}}) {
    const std::vector<int> codes = ordinalCodes(c.n, c.p, c.k, 7u + c.k);
    const std::vector<double> a = polychoricMatrixWith(found, codes, c.n, c.p);
    const std::vector<double> b = polychoricMatrixWith(standardExp, codes, c.n, c.p);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_TRUE(sameDouble(a[i], b[i])) << c.n << " x " << c.p << ", " << c.k
                                          << " categories, cell " << i;
  }
}

}  // namespace
