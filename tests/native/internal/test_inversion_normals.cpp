// The normals of the factor-model replicates and of comparison data's
// populations against R itself: the quantile against Rf_qnorm5 bit for bit
// over the whole unit interval, its regions' edges and both tails, and the
// stream's uniforms and normals against runif() and rnorm() (normal.kind
// "Inversion") after .Random.seed is set, draw for draw.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../embedded_r.h"
#include "internal.h"
#include "mrg32k3a.h"
#include "normal.h"

#include <Rmath.h>

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The number of p in `ps` (each in (0, 1)) whose quantile differs from
// R's in any bit; the first few are reported.
int quantileMismatches(const std::vector<double>& ps, const char* region) {
  int bad = 0;
  for (double p : ps) {
    const double mine = varnik::normalQuantile(p), r = Rf_qnorm5(p, 0.0, 1.0, 1, 0);
    if (sameBits(mine, r)) continue;
    if (++bad <= 3) ADD_FAILURE() << region << ": p = " << p << ", " << mine << " against " << r;
  }
  return bad;
}

TEST(NormalQuantile, EqualsRsQnormInEveryRegion) {
  std::mt19937_64 engine(20261231);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Region {
    const char* name;
    std::vector<double> ps;
  };
  std::vector<Region> regions;
  // Uniform over (0, 1): mostly the central rational function.
  {
    Region r{"uniform", {}};
    for (int i = 0; i < 2000000; ++i) r.ps.push_back(unit(engine));
    regions.push_back(r);
  }
  // The inversion's own arguments (floor(2^27 u1) + u2) / 2^27 at both
  // ends, where the tails and the far tail (min(p, 1 - p) < exp(-25)) are.
  {
    Region r{"inversion ends", {}};
    for (double k : {0.0, 1.0, 2.0, 134217725.0, 134217726.0, 134217727.0})
      for (int i = 0; i < 200000; ++i) r.ps.push_back((k + unit(engine)) / 134217728.0);
    regions.push_back(r);
  }
  // Every binary order of magnitude down to the subnormals, in both tails.
  {
    Region r{"tails", {}};
    for (int e = 1; e <= 1074; ++e)
      for (int i = 0; i < 100; ++i) {
        const double p = std::ldexp(1.0 + unit(engine), -e - 1);
        if (!(p > 0.0)) continue;
        r.ps.push_back(p);
        if (1.0 - p < 1.0) r.ps.push_back(1.0 - p);
      }
    regions.push_back(r);
  }
  // The doubles on either side of the regions' edges: |p - 0.5| = 0.425 and
  // min(p, 1 - p) = exp(-25).
  {
    Region r{"edges", {}};
    for (double edge : {0.075, 0.925, std::exp(-25.0), 1.0 - std::exp(-25.0)}) {
      double up = edge, down = edge;
      for (int i = 0; i < 20000; ++i) {
        r.ps.push_back(up);
        r.ps.push_back(down);
        up = std::nextafter(up, 1.0);
        down = std::nextafter(down, 0.0);
      }
    }
    regions.push_back(r);
  }
  for (const Region& r : regions) EXPECT_EQ(quantileMismatches(r.ps, r.name), 0) << r.name;
}

// The state R's generator holds after `code` has run, and the value of
// `draws`: the stream's state then is .Random.seed's integers after the
// kind.
struct Drawn {
  std::vector<int> seed;
  std::vector<double> values;
};

Drawn drawInR(const std::string& code, const std::string& draws) {
  SEXP env = R_GlobalEnv;
  SEXP state = varnik_test::evalR("{" + code + "; .Random.seed}", env);
  EXPECT_NE(state, nullptr);
  Drawn out;
  if (state == nullptr) return out;
  out.seed.assign(INTEGER(state), INTEGER(state) + Rf_xlength(state));
  SEXP values = varnik_test::evalR(draws, env);
  EXPECT_NE(values, nullptr);
  if (values != nullptr) out.values.assign(REAL(values), REAL(values) + Rf_xlength(values));
  return out;
}

TEST(InversionNormals, RepeatRnormDrawForDraw) {
  for (int seed : {1, 7, 20261231}) {
    const Drawn r = drawInR("RNGkind(\"L'Ecuyer-CMRG\", \"Inversion\"); set.seed(" +
                                std::to_string(seed) + ")",
                            "rnorm(300000)");
    ASSERT_EQ(r.seed.size(), 7u);
    varnik::InversionNormals normals(r.seed.data() + 1);
    std::vector<double> mine(r.values.size());
    normals.fill(mine.data(), mine.size());
    int bad = 0;
    for (size_t i = 0; i < mine.size(); ++i) bad += !sameBits(mine[i], r.values[i]);
    EXPECT_EQ(bad, 0) << "seed " << seed;
  }
}

TEST(Mrg32k3a, RepeatsRunifAndTheStreamObject) {
  const Drawn r = drawInR("RNGkind(\"L'Ecuyer-CMRG\"); set.seed(3)", "runif(300000)");
  ASSERT_EQ(r.seed.size(), 7u);
  varnik::Mrg32k3a state;
  state.start(r.seed.data() + 1);
  varnik::LecuyerStream stream(r.seed.data() + 1);
  int bad = 0;
  for (double u : r.values) {
    bad += !sameBits(state.uniform(), u);
    bad += !sameBits(stream.uniform(), u);
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
