// mrg32k3a.h: the L'Ecuyer-CMRG recursion of R's streams and the normals R
// draws from it by inversion, inline, for the loops that draw millions of
// them (streams.cpp, factor_model.cpp, comparison_data.cpp).
//
// Mrg32k3a is MRG32k3a (L'Ecuyer 1999, Good parameters and implementations
// for combined multiple recursive random number generators, Operations
// Research 47, 159-164) on the six state integers that follow the kind in
// .Random.seed, giving the numerator d in [1, m1] of the uniform R's
// unif_rand() returns, d * kMrgNorm.  R reduces a12 s1 - a13n s0, which may
// be negative, to [0, m1) by a truncating division and a correction; adding
// a13n m1 first makes it a12 s1 + a13n (m1 - s0), never negative (s0 < m1)
// and below 2^54, whose remainder is the same number, found by an unsigned
// division by the constant (a multiplication) without corrections.  The
// same holds for the second component.  The last conditional addition is
// made by a mask: its condition is a coin flip, and a branch on it would be
// mispredicted half the time.  The state lives in the object: kept in
// locals by the caller's loop, it stays in registers.
//
// InversionNormals draws what R's norm_rand() draws with normal.kind
// "Inversion": two uniforms u1, u2 and qnorm((floor(2^27 u1) + u2) / 2^27),
// the quantile by normalQuantile (normal.cpp), which is R's qnorm() to the
// bit.  So rnorm(n) after .Random.seed is set to a stream repeats them.
#ifndef VARNIK_MRG32K3A_H
#define VARNIK_MRG32K3A_H

#include "normal.h"

#include <cstddef>
#include <cstdint>

namespace varnik {

constexpr std::uint64_t kMrgM1 = 4294967087;
constexpr std::uint64_t kMrgM2 = 4294944443;
// The constant R scales the numerators by: 1 / (m1 + 1).
constexpr double kMrgNorm = 2.328306549295727688e-10;

struct Mrg32k3a {
  std::uint64_t t0, t1, t2, t3, t4, t5;

  void start(const int* seed) {
    t0 = static_cast<std::uint32_t>(seed[0]);
    t1 = static_cast<std::uint32_t>(seed[1]);
    t2 = static_cast<std::uint32_t>(seed[2]);
    t3 = static_cast<std::uint32_t>(seed[3]);
    t4 = static_cast<std::uint32_t>(seed[4]);
    t5 = static_cast<std::uint32_t>(seed[5]);
  }

  // The next numerator, in [1, m1].
  std::int_least64_t next() {
    constexpr std::uint64_t a12 = 1403580, a13n = 810728, a21 = 527612, a23n = 1370589;
    const std::uint64_t p1 = (a12 * t1 + a13n * (kMrgM1 - t0)) % kMrgM1;
    t0 = t1;
    t1 = t2;
    t2 = p1;
    const std::uint64_t p2 = (a21 * t5 + a23n * (kMrgM2 - t3)) % kMrgM2;
    t3 = t4;
    t4 = t5;
    t5 = p2;
    std::int_least64_t d = static_cast<std::int_least64_t>(p1) - static_cast<std::int_least64_t>(p2);
    d += static_cast<std::int_least64_t>(kMrgM1) & -static_cast<std::int_least64_t>(d <= 0);
    return d;
  }

  // The next uniform, as unif_rand() returns it.
  double uniform() { return static_cast<double>(next()) * kMrgNorm; }
};

class InversionNormals {
 public:
  explicit InversionNormals(const int* seed) { state_.start(seed); }

  double next() {
    constexpr double kBig = 134217728.0;  // 2^27, as norm_rand() takes it
    double u = state_.uniform();
    u = static_cast<int>(kBig * u) + state_.uniform();
    return normalQuantile(u / kBig);
  }

  // The next count normals into out, in order.
  void fill(double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = next();
  }

 private:
  Mrg32k3a state_;
};

}  // namespace varnik

#endif  // VARNIK_MRG32K3A_H
