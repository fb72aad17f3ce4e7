// factor_model.cpp: ordinal data drawn from a common factor model, the
// replicates of revised parallel analysis.
//
//   varnik_factor_draw        the codes of the replicates of some streams
//   varnik_factor_replicates  the eigenvalues of the reduced polychoric
//                             matrix (squared multiple correlations on the
//                             diagonal) of each replicate, on a few threads,
//                             and beside them the next step's factor fit
//
// The model.  Item j's latent response is z_j = sum_f L[j, f] x_f + u_j e_j
// with independent standard normal factors x_f and unique parts e_j, and
// u_j = sqrt(1 - sum_f L[j, f]^2) (0 when the loadings' squares reach 1), so
// that z is multivariate normal with correlation L L' + diag(u^2).  It is
// cut at the item's observed thresholds: tau_c = qnorm(c_c / m), c_c the
// count of the item's answers in categories 0..c and m its non-missing
// answers, and the code is the number of thresholds below z_j.  A replicate
// has the data's rows and keeps its missing answers where they are (the
// latent value is drawn for every cell and dropped where the data are
// missing).  This is the generator of revised parallel analysis:
//
//   Green, S. B., Levy, R., Thompson, M. S., Lu, M. and Lo, W.-J. (2012).
//     A proposed solution to the problem with using completely random data
//     to assess the number of factors with parallel analysis. Educational
//     and Psychological Measurement, 72, 357-374.
//   Green, S. B., Redell, N., Thompson, M. S. and Levy, R. (2016).
//     Accuracy of revised and traditional parallel analyses for assessing
//     dimensionality with binary data. Educational and Psychological
//     Measurement, 76, 5-21.
//
// where the replicates for the k-th eigenvalue come from the (k - 1)-factor
// model fitted to the observed matrix; here the matrices are polychoric
// throughout and the latent data are cut at the observed thresholds, as
// their ordinal version does.
//
// The draws.  Every replicate has its own L'Ecuyer-CMRG stream and draws
// from it what R draws after .Random.seed is set to the stream:
// matrix(rnorm(n * m), n) for the factors and then matrix(rnorm(n * p), n)
// for the unique parts, each normal by R's inversion (two uniforms u1, u2:
// qnorm((floor(2^27 u1) + u2) / 2^27); mrg32k3a.h).  A test draws the same
// replicates in R with rnorm(), %*% and cut(), code for code.  The number a replicate
// gives depends on its stream alone, not on the thread that draws it.
#include "boundary.h"
#include "mrg32k3a.h"
#include "principal_axis.h"
#include "tasks.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace varnik {

namespace {

// The model of the replicates, found once per call.
struct FactorModel {
  const ColumnView* view = nullptr;  // the observed codes
  int nrow = 0, ncol = 0, factors = 0;
  std::vector<double> loadings;  // ncol x factors, column after column
  std::vector<double> unique;    // u_j
  std::vector<std::vector<double>> cuts;  // per item, its inner thresholds
  // Per item, whether its thresholds never decrease (they are quantiles of
  // increasing proportions): then the code, the number of thresholds below
  // z up to the first that is not, is the count of all thresholds below z,
  // taken without a branch per threshold.
  std::vector<char> ordered;
};

// Scratch of one replicate's draw.
struct DrawScratch {
  std::vector<double> scores, unique, loading;
};

// One replicate from the stream seed[0..5] into sim (nrow x ncol).  Each
// latent value is 0 + x_1 L[j, 1] + ... + x_m L[j, m] + e_j u_j, summed in
// that order.
void drawReplicate(const FactorModel& model, const int* seed, DrawScratch& s, int* sim) {
  const size_t n = static_cast<size_t>(model.nrow);
  const size_t m = static_cast<size_t>(model.factors);
  const size_t p = static_cast<size_t>(model.ncol);
  InversionNormals normals(seed);
  s.scores.resize(n * m);
  normals.fill(s.scores.data(), n * m);
  s.unique.resize(n);
  const double* scores = s.scores.data();
  const double* unique = s.unique.data();
  s.loading.resize(m);
  double* loading = s.loading.data();
  const int na = NA_INTEGER;  // a local: the codes' stores cannot change it
  for (size_t j = 0; j < p; ++j) {
    for (size_t f = 0; f < m; ++f) loading[f] = model.loadings[j + f * p];
    const std::vector<double>& cuts = model.cuts[j];
    const double* cut = cuts.data();
    const int inner = static_cast<int>(cuts.size());
    const bool ordered = model.ordered[j] != 0;
    const int* observed = model.view->column[j];
    int* out = sim + j * n;
    const double u = model.unique[j];
    normals.fill(s.unique.data(), n);
    for (size_t i = 0; i < n; ++i) {
      double z = 0.0;
      for (size_t f = 0; f < m; ++f) z += scores[f * n + i] * loading[f];
      z += unique[i] * u;
      int code = 0;
      if (ordered)
        for (int c = 0; c < inner; ++c) code += z > cut[c];
      else
        while (code < inner && z > cut[code]) ++code;
      out[i] = observed[i] == na ? na : code;
    }
  }
}

FactorModel readModel(Boundary& b, const ColumnView& items, SEXP loadings) {
  FactorModel model;
  model.view = &items;
  model.nrow = items.nrow;
  model.ncol = items.ncol;
  SEXP dim = Rf_getAttrib(loadings, R_DimSymbol);
  if (TYPEOF(loadings) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
      INTEGER(dim)[0] != items.ncol || INTEGER(dim)[1] < 0 ||
      XLENGTH(loadings) != static_cast<R_xlen_t>(INTEGER(dim)[0]) * INTEGER(dim)[1])
    throw Error("loadings must be a double matrix with a row per item");
  model.factors = INTEGER(dim)[1];
  const double* l = b.read([&]() -> const double* { return REAL(loadings); });
  const size_t p = static_cast<size_t>(items.ncol), m = static_cast<size_t>(model.factors);
  model.loadings.assign(l, l + p * m);
  model.unique.resize(p);
  for (size_t j = 0; j < p; ++j) {
    double h = 0.0;
    for (size_t f = 0; f < m; ++f) {
      const double v = model.loadings[j + f * p];
      if (!std::isfinite(v)) throw Error("loadings must be finite");
      h += v * v;
    }
    model.unique[j] = h < 1.0 ? std::sqrt(1.0 - h) : 0.0;
  }
  model.cuts.resize(p);
  model.ordered.resize(p);
  const size_t n = static_cast<size_t>(items.nrow);
  for (size_t j = 0; j < p; ++j) {
    const int* column = items.column[j];
    std::vector<long long> counts;
    long long present = 0;
    for (size_t i = 0; i < n; ++i) {
      if (column[i] == NA_INTEGER) continue;
      const long long code = static_cast<long long>(column[i]) - items.offset[j];
      if (code < 0) throw Error("the codes of the items must be 0, 1, 2, ...");
      if (static_cast<size_t>(code) >= counts.size()) counts.resize(static_cast<size_t>(code) + 1, 0);
      ++counts[static_cast<size_t>(code)];
      ++present;
    }
    if (present == 0) throw Error("item " + std::to_string(j + 1) + " has no answer");
    long long below = 0;
    for (size_t c = 0; c + 1 < counts.size(); ++c) {
      below += counts[c];
      model.cuts[j].push_back(
          Rf_qnorm5(static_cast<double>(below) / static_cast<double>(present), 0.0, 1.0, 1, 0));
    }
    model.ordered[j] = std::is_sorted(model.cuts[j].begin(), model.cuts[j].end());
  }
  return model;
}

SEXP drawEntry(Boundary& b, SEXP codes, SEXP loadings, SEXP streams) {
  const ColumnView items = readColumnView(b, codes);
  const FactorModel model = readModel(b, items, loadings);
  const int* seeds = nullptr;
  const int count = readStreams(b, streams, &seeds);
  SEXP out = b.protect(b.call([&] { return Rf_allocVector(VECSXP, count); }));
  DrawScratch s;
  for (int r = 0; r < count; ++r) {
    SEXP m = b.call([&] { return Rf_allocMatrix(INTSXP, items.nrow, items.ncol); });
    SET_VECTOR_ELT(out, r, m);
    drawReplicate(model, seeds + static_cast<size_t>(r) * 7 + 1, s, INTEGER(m));
  }
  return out;
}

// The replicates, and beside them (when nextTarget is not NULL) the
// principal axis fit of nextFactors factors to nextTarget, the next step's
// model: task 0 of the same pool.  Returns list(values, next), next NULL or
// the fit's loadings (NULL too when the fit failed: it was made ahead of
// need).
SEXP replicatesEntry(Boundary& b, SEXP codes, SEXP loadings, SEXP streams, SEXP threadCount,
                     SEXP exact, SEXP nextTarget, SEXP nextFactors) {
  const ColumnView items = readColumnView(b, codes);
  const FactorModel model = readModel(b, items, loadings);
  const int* seeds = nullptr;
  const int count = readStreams(b, streams, &seeds);
  const int threads = readInt(b, threadCount, "threads");
  if (threads < 1) throw Error("threads must be at least 1");
  const bool refine = readFlag(b, exact, "exact");
  const int p = items.ncol;
  if (static_cast<double>(count) * p >= 2147483648.0)
    throw Error("too many replicates: nrep * ncol must stay below 2^31");
  const bool fitting = nextTarget != R_NilValue;
  const double* target = nullptr;
  int factors = 0;
  if (fitting) {
    if (squareOrder(b, nextTarget, "the correlation matrix") != p)
      throw Error("the correlation matrix must have a row and a column per item");
    target = b.read([&]() -> const double* { return REAL(nextTarget); });
    factors = readInt(b, nextFactors, "the number of factors");
    if (factors < 1 || factors > p)
      throw Error("the number of factors must be between 1 and the number of items");
  }
  SEXP values = b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, count, p); }));
  SEXP next = fitting ? b.protect(b.call([&] { return Rf_allocMatrix(REALSXP, p, factors); }))
                      : R_NilValue;
  double* nextLoadings = fitting ? REAL(next) : nullptr;
  double* out = REAL(values);
  const size_t rows = static_cast<size_t>(count);
  const int first = fitting ? 1 : 0;  // the replicates' first task
  bool fitted = false;  // written by the fit's thread, read once all are joined
  runTasks(b, count + first, threads, [&] {
    struct Worker {
      const FactorModel& model;
      const int* seeds;
      bool exact;
      double* out;
      size_t rows;
      int first;
      const double* target;
      int factors;
      double* nextLoadings;
      bool* fitted;
      DrawScratch draw;
      std::vector<int> sim, col1, col2;
      std::vector<double> cor, reduced, evals;
      ReducedMatrices matrices;
      void operator()(int task, const std::function<void()>& poll) {
        if (task < first) {
          // Made ahead: should it fail, the step that needs it fits again
          // by itself and reports the failure there.
          try {
            PrincipalAxis fit;
            fit.fit(target, model.ncol, factors, nextLoadings);
            *fitted = true;
          } catch (const Error&) {
          } catch (const std::bad_alloc&) {
          }
          return;
        }
        const int r = task - first;
        const size_t n = static_cast<size_t>(model.nrow), p = static_cast<size_t>(model.ncol);
        sim.resize(n * p);
        col1.resize(n);
        col2.resize(n);
        cor.resize(p * p);
        reduced.resize(p * p);
        evals.resize(p);
        drawReplicate(model, seeds + static_cast<size_t>(r) * 7 + 1, draw, sim.data());
        PassOptions options;
        options.exact = exact;
        options.poll = &poll;
        polychoricMatrix(denseView(sim.data(), model.nrow, model.ncol), col1.data(),
                         col2.data(), cor.data(), options);
        matrices.smc(cor.data(), model.ncol, reduced.data());
        symmetricEigenvalues(reduced.data(), model.ncol, evals.data());
        for (size_t k = 0; k < p; ++k) out[static_cast<size_t>(r) + k * rows] = evals[p - 1 - k];
      }
    };
    return Worker{model, seeds, refine, out, rows, first, target, factors, nextLoadings,
                  &fitted, {},  {},     {},  {},   {},    {},     {},      {}};
  });
  return namedList(b, {{"values", values}, {"next", fitted ? next : R_NilValue}});
}

}  // namespace

}  // namespace varnik

extern "C" {

SEXP varnik_factor_draw(SEXP codes, SEXP loadings, SEXP streams) {
  return varnik::entryPoint("varnik_factor_draw", [&](varnik::Boundary& b) {
    return varnik::drawEntry(b, codes, loadings, streams);
  });
}

SEXP varnik_factor_replicates(SEXP codes, SEXP loadings, SEXP streams, SEXP threads,
                              SEXP exact, SEXP nextTarget, SEXP nextFactors) {
  return varnik::entryPoint("revised parallel analysis", [&](varnik::Boundary& b) {
    return varnik::replicatesEntry(b, codes, loadings, streams, threads, exact, nextTarget,
                                   nextFactors);
  });
}

}  // extern "C"
