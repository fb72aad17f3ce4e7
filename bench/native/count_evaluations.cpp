// Counts the bivariate normal (N) and normal distribution function (nc)
// values that the likelihood asks for, per likelihood evaluation, for one
// pair of items estimated by `correlation`.
//
// Built with the library's sources compiled with VARNIK_COUNT_EVALUATIONS,
// which makes varnik::evaluationsN and varnik::evaluationsNc count the
// top-level N and nc calls of the likelihood code.  The number of likelihood
// evaluations of the pair is found by running the exported Brent_fmin on the
// same table and thresholds with a counting wrapper around `function`: both
// take the same steps on the same values, which the program checks by
// comparing the two estimates bit for bit.  The same run gives the counts of
// the cell-by-cell evaluation (function and Ngen) for comparison.
//
// For an r x c table with r, c >= 2 the distinct values are
// (r-1)(c-1) + 1 of N and r + c - 1 of nc.  A pair whose likelihood is NaN
// at some trial point is counted up to that trial (reportNaNPair).
#include "internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <Rmath.h>

#include "embedded_r.h"

namespace {

long long objectiveCalls = 0;
// The number of the first call whose value was NaN, 0 while none was.
long long firstNaNCall = 0;

double countingObjective(double rho, double* rowcut, double* colcut, int r, int c, int* table) {
  ++objectiveCalls;
  const double value = function(rho, rowcut, colcut, r, c, table);
  if (std::isnan(value) && firstNaNCall == 0) firstNaNCall = objectiveCalls;
  return value;
}

// Two columns of n codes, 0..r-1 and 0..c-1, cut at equal-probability
// thresholds from a bivariate normal pair with correlation rho.
std::vector<int> pairData(int n, int r, int c, unsigned seed, double rho = 0.5) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z;
  std::vector<int> data(2 * static_cast<size_t>(n));
  auto cut = [](double y, int k) {
    int code = 0;
    while (code < k - 1 && y > Rf_qnorm5(static_cast<double>(code + 1) / k, 0.0, 1.0, 1, 0))
      ++code;
    return code;
  };
  for (int i = 0; i < n; ++i) {
    const double u = z(gen), v = rho * u + std::sqrt(1.0 - rho * rho) * z(gen);
    data[i] = cut(u, r);
    data[n + i] = cut(v, c);
  }
  return data;
}

struct Counts {
  long long n = 0, nc = 0;
};

Counts counters() { return {varnik::evaluationsN, varnik::evaluationsNc}; }

// The r x c table of a pair of n-row columns; empty when some category does
// not occur (correlation would then drop it and estimate a smaller table
// than the one counted here), with a line saying so.
std::vector<int> fullTable(const std::vector<int>& data, int n, int r, int c) {
  std::vector<int> table(static_cast<size_t>(r) * c, 0);
  for (int i = 0; i < n; ++i) ++table[data[i] + data[n + i] * r];
  std::vector<int> rowSum(r, 0), colSum(c, 0);
  for (int y = 0; y < c; ++y)
    for (int x = 0; x < r; ++x) {
      rowSum[x] += table[x + y * r];
      colSum[y] += table[x + y * r];
    }
  for (int x = 0; x < r; ++x)
    if (rowSum[x] == 0) return std::printf("%dx%d: empty row %d\n", r, c, x), std::vector<int>();
  for (int y = 0; y < c; ++y)
    if (colSum[y] == 0)
      return std::printf("%dx%d: empty column %d\n", r, c, y), std::vector<int>();
  return table;
}

// Prints one line; returns false when a check fails.
bool report(int r, int c) {
  const int n = 4000;
  std::vector<int> data = pairData(n, r, c, 1000u * r + c);
  std::vector<int> table = fullTable(data, n, r, c);
  if (table.empty()) return false;

  // The pair through correlation.
  std::vector<int> col1(n), col2(n);
  double cor[4];
  const Counts before = counters();
  correlation(data.data(), col1.data(), col2.data(), 2, n, 4, cor);
  const Counts after = counters();
  const long long fastN = after.n - before.n, fastNc = after.nc - before.nc;

  // The same table and thresholds through Brent_fmin and function.
  std::vector<double> rowcut(r + 1), colcut(c + 1);
  colcuts(table.data(), r, c, n, colcut.data());
  rowcuts(table.data(), r, c, n, rowcut.data());
  objectiveCalls = 0;
  const Counts literalBefore = counters();
  const double literal = Brent_fmin(-1.0, 1.0, countingObjective, 0.0001220703, rowcut.data(),
                                    colcut.data(), r, c, table.data());
  const Counts literalAfter = counters();
  const long long evaluations = objectiveCalls;
  const bool same = std::memcmp(&literal, &cor[2], sizeof(double)) == 0;

  const double e = static_cast<double>(evaluations);
  std::printf("%3dx%-3d %11lld %9.2f %8d %9.2f %8d %9lld %9.2f %9.2f  %s\n", r, c, evaluations,
              fastN / e, (r - 1) * (c - 1) + 1, fastNc / e, r + c - 1, fastNc,
              (literalAfter.n - literalBefore.n) / e, (literalAfter.nc - literalBefore.nc) / e,
              same ? "same estimate" : "ESTIMATES DIFFER");
  const bool withinN = fastN <= evaluations * ((r - 1) * (c - 1) + 1);
  const bool withinNc = fastNc <= evaluations * (r + c - 1);
  return same && withinN && withinNc;
}

// A pair so strongly associated that the product rule's likelihood is NaN
// at some trial point: correlation gives up its search there and estimates
// the pair again with accurate numerics, which N and nc do not count.  The
// N values counted are then those of the trials up to the first NaN, as the
// cell-by-cell search meets it at the same trial.
bool reportNaNPair(int r, int c, double rho) {
  const int n = 4000;
  std::vector<int> data = pairData(n, r, c, 1000u * r + c, rho);
  std::vector<int> table = fullTable(data, n, r, c);
  if (table.empty()) return false;

  std::vector<int> col1(n), col2(n);
  double cor[4];
  const Counts before = counters();
  const long long accurateBefore = varnik::accuratePairs;
  correlation(data.data(), col1.data(), col2.data(), 2, n, 4, cor);
  const long long fastN = counters().n - before.n;
  const long long accurate = varnik::accuratePairs - accurateBefore;

  std::vector<double> rowcut(r + 1), colcut(c + 1);
  colcuts(table.data(), r, c, n, colcut.data());
  rowcuts(table.data(), r, c, n, rowcut.data());
  objectiveCalls = 0;
  firstNaNCall = 0;
  Brent_fmin(-1.0, 1.0, countingObjective, 0.0001220703, rowcut.data(), colcut.data(), r, c,
             table.data());
  const long long distinct = (r - 1) * (c - 1) + 1;

  std::printf("\nA %dx%d pair of %d rows drawn with rho %.2f, estimated %.10f:\n", r, c, n, rho,
              cor[2]);
  std::printf("  the literal search takes %lld evaluations, the first NaN at evaluation %lld\n",
              objectiveCalls, firstNaNCall);
  std::printf(
      "  correlation asked for %lld N values (%lld per evaluation up to the first NaN: %lld)\n",
      fastN, distinct, firstNaNCall * distinct);
  std::printf("  and estimated %lld pair again with accurate numerics\n", accurate);
  const bool ok = firstNaNCall > 0 && accurate == 1 && fastN == firstNaNCall * distinct;
  if (!ok) std::printf("  COUNTS DIFFER from a search given up at its first NaN\n");
  return ok;
}

}  // namespace

int main() {
  varnik_test::startR();

  std::printf("N and nc values per likelihood evaluation of one pair in correlation\n");
  std::printf("(fast: correlation; cell by cell: Brent_fmin with function and Ngen)\n\n");
  std::printf("%-7s %11s %9s %8s %9s %8s %9s %9s %9s\n", "table", "evaluations", "N", "distinct",
              "nc", "distinct", "nc total", "N cells", "nc cells");
  bool ok = true;
  const int shapes[][2] = {{2, 2}, {3, 4}, {6, 6}, {7, 5}};
  for (const auto& s : shapes) ok = report(s[0], s[1]) && ok;
  std::printf("\ndistinct: (r-1)(c-1)+1 values of N and r+c-1 of nc; nc total: per pair\n");
  ok = reportNaNPair(10, 10, 0.99) && ok;

  varnik_test::stopR();
  return ok ? 0 : 1;
}
