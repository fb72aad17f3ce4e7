// varnik.h: the exported C API of the varnik native library, by family, each
// routine with its contract in a line or two; the full contracts are in the
// opening comments of the files that define them.
//
// The library exports exactly these 25 routines (marked VARNIK_EXPORT, with
// C linkage; the six of the normal numerics are declared in normal.h,
// included here) and R_init_varnik (init.cpp), which registers the routines
// R calls with .Call.  Everything else it defines has internal linkage or
// hidden visibility.  The library's own code never calls an exported name:
// each exported routine wraps an internal function, and callers inside use
// that, so a routine of the same name in a library loaded before this one
// cannot take its place.  Codes are category codes 0..k-1, NA_INTEGER
// missing; matrices are stored column after column.
//
// The library's own interfaces are in internal.h; the R boundary, and the
// routines registered for the package's R code, in boundary.h.
#ifndef VARNIK_H
#define VARNIK_H

#include "common.h"
#include "normal.h"

#include <gsl/gsl_rng.h>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Signature of a likelihood objective handed to the minimiser.
typedef double (*varnik_objective)(double, double*, double*, int, int, int*);

extern "C" {

// Category counts and joint frequency tables (levels.cpp, tables.cpp).
// unique adds the number of distinct non-missing codes of x[0..n-1], less
// one, to *counter (nothing when none is non-missing; callers start it at 1);
// no memory for its scratch (n ints at most) is an R error.
VARNIK_EXPORT void unique(int* x, int n, int* counter);
// codes[i] = x[i] + y[i] * (*r) + 1, the 1-based cell of observation i in the
// r-row table of the pair, NA_INTEGER when x[i] or y[i] is missing.
VARNIK_EXPORT void bin(int* x, int* y, int n, int* r, int* codes);
// Adds 1 to table[v - 1] for each of the *n codes v with 1 <= v <= *max; the
// table is not cleared first.
VARNIK_EXPORT void tabulate(int* codes, int* n, int* max, int* table);

// Thresholds and the likelihood (likelihood.cpp).
// The c + 1 column thresholds of an r x c table with total counts:
// CUT_MINUS_INF, the normal quantiles of the cumulative column margins,
// CUT_PLUS_INF.
VARNIK_EXPORT void colcuts(int* table, int r, int c, int total, double* cuts);
// The r + 1 row thresholds of the table, likewise from its row margins.
VARNIK_EXPORT void rowcuts(int* table, int r, int c, int total, double* cuts);
// The negative log-likelihood of the r x c table at correlation rho, the
// thresholds held fixed: -sum of count * log(Ngen) over every cell.
VARNIK_EXPORT double function(double rho, double* rowcut, double* colcut, int r, int c,
                              int* table);

// The polychoric correlation matrix (polychoric.cpp).
// The ncol x ncol matrix of the pairwise polychoric correlations of the
// nrow x ncol codes in data (col1, col2: nrow ints of scratch); m is the
// number of elements of cor, whose element m - 1 (the last diagonal one,
// for m = ncol * ncol) is set to 1 at the end.
VARNIK_EXPORT void correlation(int* data, int* col1, int* col2, int ncol, int nrow, int m,
                               double* cor);

// Brent's minimiser (brent.cpp).
// The point of [lower, upper] where func (given rowcut, colcut, r, c and table
// unchanged) is least, to within tol, by golden sections and parabolas.
VARNIK_EXPORT double Brent_fmin(double lower, double upper, varnik_objective func, double tol,
                                double* rowcut, double* colcut, int r, int c, int* table);

// Replicate simulation (simulation.cpp).
// prob[m] = the count of code m + 1 among the n shifted codes (1..k), over n:
// missing cells are not counted but divide.
VARNIK_EXPORT void probabilities(int* codes, int n, int k, double* prob);
// Column j of sim: a Bernoulli(prob[1]) draw for every cell that is not
// missing in data, NA_INTEGER where data is missing.
VARNIK_EXPORT void simulatedBin(int ncol, int nrow, int j, gsl_rng* rng, double* prob, int* data,
                                int* sim);
// Column j of sim: a draw of one of the k categories with proportions prob
// for every cell that is not missing in data, NA_INTEGER where it is.
VARNIK_EXPORT void simulatedMulti(int ncol, int nrow, int j, int k, double* prob, gsl_rng* rng,
                                  int* data, int* sim);

// Eigenvalues of a symmetric matrix (eigenvalues.cpp).
// The n eigenvalues of the symmetric n x n mat, ascending, into evals (GSL).
VARNIK_EXPORT void eigenvalues(double* mat, int n, double* evals);

// The entry point (cpolychoric.cpp).
// The eigenvalues of fn's matrix for the observed codes in data and for nrep
// replicates (type 1 binary, 2 polytomous draws), fn evaluated in env:
// list(observed, replicates).
VARNIK_EXPORT SEXP Cpolychoric(SEXP data, SEXP type, SEXP nrep, SEXP fn, SEXP env);

// Array utilities (arrays.cpp); none skips NA_INTEGER but max_array.
// Adds x[0..n-1] to *total, storing the running total after each element.
VARNIK_EXPORT void sum(int* x, int n, int* total);
// Adds 1 to each of x[0..n-1].
VARNIK_EXPORT void vecplus(int* x, int n);
// Copies from[0..n-1] to to[0..n-1]; returns n, or 0 when n <= 0.
VARNIK_EXPORT int copy(int* to, int* from, int n);
// The same for doubles.
VARNIK_EXPORT int copydoub(double* to, double* from, int n);
// out[0..nrow-1] = column col of the nrow-row matrix mat.
VARNIK_EXPORT void getColumn(int* mat, int* out, int nrow, int col);
// Raises *maxval to the largest non-missing x[0..*n-1] above it.
VARNIK_EXPORT void max_array(int* x, int* n, int* maxval);

}  // extern "C"

#endif  // VARNIK_H
