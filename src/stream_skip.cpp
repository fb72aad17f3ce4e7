// stream_skip.cpp: R's L'Ecuyer-CMRG streams moved on by many draws at once.
//
// MRG32k3a (L'Ecuyer 1999, Good parameters and implementations for
// combined multiple recursive random number generators, Operations
// Research 47, 159-164) combines two recursions of order three,
//   x(n) = (a12 x(n-2) - a13 x(n-3)) mod m1,
//   y(n) = (a21 y(n-1) - a23 y(n-3)) mod m2,
// each a linear map of its last three values: n steps are the n-th power
// of a 3 x 3 matrix mod m, found by squaring in about log2(n) products
// (L'Ecuyer, Simard, Chen and Kelton 2002, An object-oriented
// random-number package with many long streams and substreams, Operations
// Research 50, 1073-1075, jump ahead this way by 2^76 and 2^127 draws; here
// the number of draws is any).  The state is R's: .Random.seed holds
// x(n-3), x(n-2), x(n-1), y(n-3), y(n-2), y(n-1) as integers, read as
// unsigned (a value of 2^31 or more is stored negative).  Every entry is
// below its modulus, under 2^32, so a product of two fits in 64 bits and
// is reduced before the next is added.
#include "stream_skip.h"

#include <cstdint>

namespace varnik {

namespace {

using Matrix = std::uint64_t[3][3];

constexpr std::uint64_t kM1 = 4294967087u;
constexpr std::uint64_t kM2 = 4294944443u;
constexpr std::uint64_t kA12 = 1403580u, kA13n = 810728u;
constexpr std::uint64_t kA21 = 527612u, kA23n = 1370589u;

void product(const Matrix a, const Matrix b, std::uint64_t m, Matrix out) {
  Matrix r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      std::uint64_t s = 0;
      for (int k = 0; k < 3; ++k) s = (s + (a[i][k] * b[k][j]) % m) % m;
      r[i][j] = s;
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
}

// The three values of one recursion, `steps` on.
void advance(const Matrix step, std::uint64_t m, std::uint64_t steps, std::uint64_t* v) {
  Matrix power = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, base;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) base[i][j] = step[i][j];
  for (; steps > 0; steps >>= 1) {
    if (steps & 1) product(power, base, m, power);
    product(base, base, m, base);
  }
  std::uint64_t r[3];
  for (int i = 0; i < 3; ++i) {
    std::uint64_t s = 0;
    for (int k = 0; k < 3; ++k) s = (s + (power[i][k] * v[k]) % m) % m;
    r[i] = s;
  }
  for (int i = 0; i < 3; ++i) v[i] = r[i];
}

}  // namespace

void skipStream(const int* seed, std::uint64_t draws, int* out) {
  // (x(n-3), x(n-2), x(n-1)) -> (x(n-2), x(n-1), x(n)), and the same for y.
  static const Matrix kStep1 = {{0, 1, 0}, {0, 0, 1}, {kM1 - kA13n, kA12, 0}};
  static const Matrix kStep2 = {{0, 1, 0}, {0, 0, 1}, {kM2 - kA23n, 0, kA21}};
  std::uint64_t x[3], y[3];
  for (int i = 0; i < 3; ++i) {
    x[i] = static_cast<std::uint32_t>(seed[i]);
    y[i] = static_cast<std::uint32_t>(seed[3 + i]);
  }
  advance(kStep1, kM1, draws, x);
  advance(kStep2, kM2, draws, y);
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<int>(static_cast<std::uint32_t>(x[i]));
    out[3 + i] = static_cast<int>(static_cast<std::uint32_t>(y[i]));
  }
}

}  // namespace varnik
