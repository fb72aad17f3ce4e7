// arrays.cpp: small exported routines over int and double arrays.
//
// Exported for other native code; none of the library's own routines calls
// them.
// Sizes of 0 or below make every routine do nothing.  sum and vecplus treat
// NA_INTEGER as a plain int and wrap on overflow as two's-complement ints do
// (computed in unsigned arithmetic, where wrapping is defined); max_array is
// the only one that skips NA_INTEGER.
#include "varnik.h"

extern "C" {

void sum(int* x, int n, int* total) {
  if (n <= 0) return;
  unsigned s = static_cast<unsigned>(*total);
  for (int k = 0; k < n; ++k) {
    s += static_cast<unsigned>(x[k]);
    *total = static_cast<int>(s);
  }
}

void vecplus(int* x, int n) {
  for (int k = 0; k < n; ++k) x[k] = static_cast<int>(static_cast<unsigned>(x[k]) + 1u);
}

int copy(int* to, int* from, int n) {
  if (n <= 0) return 0;
  for (int k = 0; k < n; ++k) to[k] = from[k];
  return n;
}

int copydoub(double* to, double* from, int n) {
  if (n <= 0) return 0;
  for (int k = 0; k < n; ++k) to[k] = from[k];
  return n;
}

void getColumn(int* mat, int* out, int nrow, int col) {
  const int offset = col * nrow;
  for (int i = 0; i < nrow; ++i) out[i] = mat[i + offset];
}

void max_array(int* x, int* n, int* maxval) {
  const int count = *n;
  for (int k = 0; k < count; ++k)
    if (x[k] != NA_INTEGER && x[k] > *maxval) *maxval = x[k];
}

}  // extern "C"
