// arguments.cpp: the R values the registered routines take and give: their
// arguments read and checked, with messages that name them, and the lists
// they return.
//
// Every R call here that can raise an R error (an ALTREP vector's length or
// data, an element of a list, an allocation, an attribute set) goes through
// the boundary (boundary.cpp); type tests and the data of vectors the call
// allocated itself are read directly.
#include "boundary.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace varnik {

namespace {

// 2^31: every element count is a 32-bit int.
constexpr double kCountLimit = 2147483648.0;

// Looks a field up by exact name, so there is no partial matching, and with duplicate names the
// first match wins. A list without names and a name that is absent both give R_NilValue, so
// callers must test what they get.
SEXP listElement(Boundary& b, SEXP list, const char* name) {
  SEXP names = b.call([&] { return Rf_getAttrib(list, R_NamesSymbol); });
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = b.read([&] { return XLENGTH(names); });
  for (R_xlen_t i = 0; i < n; ++i) {
    const char* at = b.read([&] { return CHAR(STRING_ELT(names, i)); });
    if (std::strcmp(at, name) == 0) return b.call([&] { return VECTOR_ELT(list, i); });
  }
  return R_NilValue;
}

// The nrow and ncol of an integer or logical matrix (whose values are ints
// alike), or an Error.
std::array<int, 2> matrixDim(Boundary& b, SEXP m, const char* what) {
  // Anything that is not logical is tested as an integer matrix, so a double matrix is refused by
  // matrixShape.
  const int type = TYPEOF(m) == LGLSXP ? LGLSXP : INTSXP;
  const MatrixShape shape = matrixShape(b, m, type, what, "an integer matrix");
  return {shape.nrow, shape.ncol};
}

// The ints of an integer or logical vector, read where they are.
const int* intsOf(Boundary& b, SEXP x) {
  // x must already be known to be integer or logical. Getting the pointer can make an ALTREP
  // vector materialise its data, which may raise an R error, hence the read through the boundary.
  return b.read([&]() -> const int* {
    return TYPEOF(x) == LGLSXP ? LOGICAL_RO(x) : INTEGER_RO(x);
  });
}

void checkSize(int nrow, int ncol) {
  if (nrow < 1 || ncol < 1) throw Error("the items must have at least one row and one column");
  // The products are taken in double because they could overflow an int before being compared.
  // With ncol = 46341 the square is 2147488281 and is refused; 46340 gives 2147395600 and passes.
  if (static_cast<double>(ncol) * ncol >= kCountLimit ||
      static_cast<double>(nrow) * ncol >= kCountLimit)
    throw Error("the items are too many: nrow * ncol and ncol * ncol must stay below 2^31");
}

}  // namespace

// Checks type, then dim, then length, so a caller may index nrow * ncol elements of the data
// afterwards. Zero rows or columns are accepted here; callers that need more test for it
// themselves.
MatrixShape matrixShape(Boundary& b, SEXP m, int type, const char* what, const char* kind) {
  SEXP dim = b.call([&] { return Rf_getAttrib(m, R_DimSymbol); });
  if (TYPEOF(m) != type || TYPEOF(dim) != INTSXP || readLength(b, dim) != 2)
    throw Error(std::string(what) + " must be " + kind);
  const int nrow = b.read([&] { return INTEGER_ELT(dim, 0); });
  const int ncol = b.read([&] { return INTEGER_ELT(dim, 1); });
  if (nrow == NA_INTEGER || ncol == NA_INTEGER || nrow < 0 || ncol < 0)
    throw Error(std::string(what) + " must be " + kind + ": its dim is not two whole numbers");
  const R_xlen_t length = readLength(b, m);
  // Compared in double, since the product of two ints can exceed the int range.
  if (static_cast<double>(nrow) * ncol != static_cast<double>(length))
    throw Error(std::string(what) + " must be " + kind + ": its dim (" + std::to_string(nrow) +
                " x " + std::to_string(ncol) + ") does not match its length (" +
                std::to_string(static_cast<long long>(length)) + ")");
  return {nrow, ncol};
}

// A value that is not a vector, R_NilValue included, counts as length 0, so XLENGTH is not applied
// to it.
R_xlen_t readLength(Boundary& b, SEXP x) {
  return Rf_isVector(x) ? b.read([&] { return XLENGTH(x); }) : 0;
}

int readInt(Boundary& b, SEXP x, const char* name) {
  if (!(TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP || TYPEOF(x) == LGLSXP) || readLength(b, x) != 1)
    throw Error(std::string(name) + " must be one number");
  // Rf_asInteger truncates a double, so 2.9 reads as 2; a double outside the int range becomes NA
  // and is refused below.
  const int v = b.read([&] { return Rf_asInteger(x); });
  if (v == NA_INTEGER) throw Error(std::string(name) + " must not be NA");
  return v;
}

bool readFlag(Boundary& b, SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || readLength(b, x) != 1)
    throw Error(std::string(name) + " must be TRUE or FALSE");
  const int v = b.read([&] { return LOGICAL_ELT(x, 0); });
  // NA_LOGICAL is a nonzero int, so without this test NA would be returned as true.
  if (v == NA_LOGICAL) throw Error(std::string(name) + " must be TRUE or FALSE");
  return v != 0;
}

// Stricter than readInt: doubles and logicals are refused, and so is the R_NilValue that
// listElement gives for a missing field. Zero passes.
int readCount(Boundary& b, SEXP x, const char* name) {
  if (TYPEOF(x) != INTSXP || readLength(b, x) != 1)
    throw Error(std::string(name) + " must be one integer");
  const int v = b.read([&] { return INTEGER_ELT(x, 0); });
  if (v == NA_INTEGER || v < 0) throw Error(std::string(name) + " must not be NA or negative");
  return v;
}

// Returns the number of streams, one per column, and points *data into the R matrix itself, so
// streams must stay reachable while the pointer is used. *data is set once every column has
// passed, so a failure leaves it untouched.
int readStreams(Boundary& b, SEXP streams, const int** data) {
  const char* kind = "a 7-row integer matrix of L'Ecuyer-CMRG states";
  const MatrixShape shape = matrixShape(b, streams, INTSXP, "streams", kind);
  if (shape.nrow != 7) throw Error(std::string("streams must be ") + kind);
  const int count = shape.ncol;
  const int* v = b.read([&]() -> const int* { return INTEGER(streams); });
  // Column r starts at r * 7 and its check begins one row further down: for r = 2 that is element
  // 15. The message counts streams from 1.
  for (int r = 0; r < count; ++r)
    if (!LecuyerStream::valid(v + static_cast<size_t>(r) * 7 + 1))
      throw Error("stream " + std::to_string(r + 1) + " is not an L'Ecuyer-CMRG state");
  *data = v;
  return count;
}

int readDrawKind(Boundary& b, SEXP draws) {
  const int kind = readInt(b, draws, "draws");
  if (kind != kStreamDraws && kind != kNativeBinary && kind != kNativeMulti)
    throw Error("draws must be 0, 1 or 2");
  return kind;
}

int squareOrder(Boundary& b, SEXP m, const char* name) {
  const MatrixShape shape = matrixShape(b, m, REALSXP, name, "a square double matrix");
  if (shape.nrow != shape.ncol || shape.nrow < 1)
    throw Error(std::string(name) + " must be a square double matrix");
  return shape.nrow;
}

// Accepts either a plain matrix of codes or a named list describing the columns one by one. In
// both cases the codes are used in place, so the R object must outlive the view.
ColumnView readColumnView(Boundary& b, SEXP codes) {
  if (TYPEOF(codes) != VECSXP) {
    const auto dim = matrixDim(b, codes, "the codes of the items");
    checkSize(dim[0], dim[1]);
    return denseView(intsOf(b, codes), dim[0], dim[1]);
  }
  SEXP columns = listElement(b, codes, "columns");
  SEXP whole = listElement(b, codes, "matrix");
  SEXP offset = listElement(b, codes, "offset");
  SEXP categories = listElement(b, codes, "categories");
  const int nrow = readCount(b, listElement(b, codes, "nrow"), "the view's nrow");
  if (TYPEOF(columns) != VECSXP) throw Error("the view's columns must be a list");
  const int ncol = static_cast<int>(readLength(b, columns));
  checkSize(nrow, ncol);
  if (TYPEOF(offset) != INTSXP || readLength(b, offset) != ncol ||
      TYPEOF(categories) != INTSXP || readLength(b, categories) != ncol)
    throw Error("the view's offset and categories must be integer vectors, one per column");
  const int* base = nullptr;
  // The matrix is optional; without it base stays null and every column must be given in the list.
  if (whole != R_NilValue) {
    const auto dim = matrixDim(b, whole, "the view's matrix");
    if (dim[0] != nrow || dim[1] != ncol)
      throw Error("the view's matrix must have nrow rows and a column per item");
    base = intsOf(b, whole);
  }
  ColumnView view;
  view.nrow = nrow;
  view.ncol = ncol;
  view.column.resize(static_cast<size_t>(ncol));
  const int* offsets = b.read([&]() -> const int* { return INTEGER_RO(offset); });
  const int* counts = b.read([&]() -> const int* { return INTEGER_RO(categories); });
  // Offsets and counts are copied into the view, unlike the codes, which it only points to.
  view.offset.assign(offsets, offsets + ncol);
  view.count.assign(counts, counts + ncol);
  for (int j = 0; j < ncol; ++j) {
    SEXP column = b.call([&] { return VECTOR_ELT(columns, j); });
    // A NULL entry means the column is taken from the shared matrix, which is stored by column:
    // with nrow = 100, column 3 starts at element 300.
    if (column == R_NilValue) {
      if (!base) throw Error("a column of the view is in no matrix");
      view.column[j] = base + static_cast<size_t>(j) * static_cast<size_t>(nrow);
    } else {
      if ((TYPEOF(column) != INTSXP && TYPEOF(column) != LGLSXP) || readLength(b, column) != nrow)
        throw Error("the view's columns must be integer vectors of nrow codes");
      view.column[j] = intsOf(b, column);
    }
    if (view.offset[j] == NA_INTEGER || view.count[j] == NA_INTEGER || view.count[j] < 0)
      throw Error("the view's offsets and categories must not be NA or negative");
  }
  return view;
}

// Turns a flat run of 0-based index pairs into a k x 2 matrix of 1-based ones. {0, 1, 0, 2} gives
// rows (1, 2) and (1, 3), stored by column as 1, 1, 2, 3. No pairs give a 0 x 2 matrix.
SEXP pairMatrix(Boundary& b, const std::vector<int>& pairs) {
  const int k = static_cast<int>(pairs.size() / 2);
  SEXP m = b.protect(b.call([&] { return Rf_allocMatrix(INTSXP, k, 2); }));
  int* v = INTEGER(m);
  for (int t = 0; t < k; ++t) {
    v[t] = pairs[2 * t] + 1;
    v[t + k] = pairs[2 * t + 1] + 1;
  }
  return m;
}

// The field values must already be protected by the caller, because the two allocations here can
// trigger a garbage collection before the values are stored.
SEXP namedList(Boundary& b, std::initializer_list<std::pair<const char*, SEXP>> fields) {
  const int n = static_cast<int>(fields.size());
  SEXP list = b.protect(b.call([&] { return Rf_allocVector(VECSXP, n); }));
  SEXP names = b.protect(b.call([&] { return Rf_allocVector(STRSXP, n); }));
  int i = 0;
  for (const auto& field : fields) {
    // Rf_mkChar allocates, so this step runs through the boundary, with list and names both
    // protected beforehand.
    b.run([&] {
      SET_VECTOR_ELT(list, i, field.second);
      SET_STRING_ELT(names, i, Rf_mkChar(field.first));
    });
    ++i;
  }
  b.run([&] { Rf_setAttrib(list, R_NamesSymbol, names); });
  return list;
}

}  // namespace varnik
