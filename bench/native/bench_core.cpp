// Native benchmarks of the numerical core (Google Benchmark):
//   N            the bivariate normal distribution function
//   Ngen         rectangle probabilities, open and closed sides
//   function     the negative log-likelihood of a 6 x 6 table
//   Brent        one whole minimisation of that likelihood through the
//                exported Brent_fmin and function (the cell-by-cell path)
//   correlation  the polychoric matrix of n x p five-category items, and
//                one strongly associated pair that takes the accurate path
//
// R is embedded before anything runs, because NA_INTEGER only holds its
// value once R is initialised.  The data are drawn from a fixed seed.
#include "varnik.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <Rmath.h>

#include "embedded_r.h"

namespace {

// Threshold vector of k categories at equal-probability cuts, sentinels at
// both ends.
std::vector<double> equalCuts(int k) {
  std::vector<double> cuts{CUT_MINUS_INF};
  for (int j = 1; j < k; ++j)
    cuts.push_back(Rf_qnorm5(static_cast<double>(j) / k, 0.0, 1.0, 1, 0));
  cuts.push_back(CUT_PLUS_INF);
  return cuts;
}

// n x p items: a common factor with loading 0.6, cut at equal-probability
// thresholds into k categories; codes 0..k-1, column after column.
std::vector<int> items(int n, int p, int k, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z;
  const std::vector<double> cuts = equalCuts(k);
  std::vector<double> factor(static_cast<size_t>(n));
  for (double& f : factor) f = z(gen);
  std::vector<int> data(static_cast<size_t>(n) * p);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < n; ++i) {
      const double y = 0.6 * factor[i] + 0.8 * z(gen);
      int code = 0;
      while (code < k - 1 && y > cuts[code + 1]) ++code;
      data[i + static_cast<size_t>(j) * n] = code;
    }
  return data;
}

// A 6 x 6 table of 1000 observations of two of those items, with its cuts.
struct Table {
  int r = 6, c = 6;
  std::vector<int> counts;
  std::vector<double> rowcut, colcut;
  Table() {
    const std::vector<int> data = items(1000, 2, 6, 7u);
    counts.assign(static_cast<size_t>(r) * c, 0);
    for (int i = 0; i < 1000; ++i) ++counts[data[i] + data[1000 + i] * r];
    int total = 0;
    for (int n : counts) total += n;
    rowcut.assign(r + 1, 0.0);
    colcut.assign(c + 1, 0.0);
    colcuts(counts.data(), r, c, total, colcut.data());
    rowcuts(counts.data(), r, c, total, rowcut.data());
  }
};

void BM_N(benchmark::State& state) {
  // Arguments over the ranges the likelihood meets, both signs of rho and
  // the |rho| > 0.7 branch included.
  const double h[] = {-1.07, -0.18, 0.0, 0.57, 1.5};
  const double rho[] = {-0.9, -0.35, 0.0, 0.42, 0.75, 0.95};
  for (auto _ : state)
    for (double a : h)
      for (double b : h)
        for (double t : rho) benchmark::DoNotOptimize(N(a, b, t));
  state.SetItemsProcessed(state.iterations() * 5 * 5 * 6);
}
BENCHMARK(BM_N);

void BM_Ngen(benchmark::State& state) {
  // Every cell of a 6 x 6 table: corners, edges (open sides) and the inside.
  const std::vector<double> cuts = equalCuts(6);
  for (auto _ : state)
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        benchmark::DoNotOptimize(Ngen(cuts[j], cuts[j + 1], cuts[i], cuts[i + 1], 0.4));
  state.SetItemsProcessed(state.iterations() * 36);
}
BENCHMARK(BM_Ngen);

void BM_function_6x6(benchmark::State& state) {
  Table t;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        function(0.37, t.rowcut.data(), t.colcut.data(), t.r, t.c, t.counts.data()));
}
BENCHMARK(BM_function_6x6);

void BM_Brent_function_6x6(benchmark::State& state) {
  Table t;
  for (auto _ : state)
    benchmark::DoNotOptimize(Brent_fmin(-1.0, 1.0, function, 0.0001220703, t.rowcut.data(),
                                        t.colcut.data(), t.r, t.c, t.counts.data()));
}
BENCHMARK(BM_Brent_function_6x6);

// The same 6 x 6 pair through correlation (its own likelihood path).
void BM_correlation_pair_6x6(benchmark::State& state) {
  const std::vector<int> data = items(1000, 2, 6, 7u);
  std::vector<int> col1(1000), col2(1000);
  std::vector<double> cor(4);
  for (auto _ : state) {
    correlation(const_cast<int*>(data.data()), col1.data(), col2.data(), 2, 1000, 4, cor.data());
    benchmark::DoNotOptimize(cor.data());
  }
}
BENCHMARK(BM_correlation_pair_6x6);

// A pair of n rows and k categories each, cut at equal-probability
// thresholds from a bivariate normal pair with correlation 0.99: its
// product-rule likelihood is NaN at some trial points, so correlation
// estimates it again with accurate numerics.
void BM_correlation_strong_pair_10x10(benchmark::State& state) {
  const int n = 4000, k = 10;
  const double rho = 0.99;
  std::mt19937 gen(13u);
  std::normal_distribution<double> z;
  const std::vector<double> cuts = equalCuts(k);
  auto code = [&](double y) {
    int c = 0;
    while (c < k - 1 && y > cuts[c + 1]) ++c;
    return c;
  };
  std::vector<int> data(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double u = z(gen);
    data[i] = code(u);
    data[n + i] = code(rho * u + std::sqrt(1.0 - rho * rho) * z(gen));
  }
  std::vector<int> col1(n), col2(n);
  std::vector<double> cor(4);
  for (auto _ : state) {
    correlation(data.data(), col1.data(), col2.data(), 2, n, 4, cor.data());
    benchmark::DoNotOptimize(cor.data());
  }
}
BENCHMARK(BM_correlation_strong_pair_10x10)->Unit(benchmark::kMicrosecond);

// correlation over n x p five-category items; args: n, p.
void BM_correlation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), p = static_cast<int>(state.range(1));
  const std::vector<int> data = items(n, p, 5, 11u);
  std::vector<int> col1(static_cast<size_t>(n)), col2(static_cast<size_t>(n));
  std::vector<double> cor(static_cast<size_t>(p) * p);
  for (auto _ : state) {
    correlation(const_cast<int*>(data.data()), col1.data(), col2.data(), p, n, p * p,
                cor.data());
    benchmark::DoNotOptimize(cor.data());
  }
  state.counters["pairs"] = p * (p - 1) / 2;
}
BENCHMARK(BM_correlation)
    ->Args({1000, 20})
    ->Args({10000, 20})
    ->Args({20000, 40})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  varnik_test::startR();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  varnik_test::stopR();
  return 0;
}
