// levels.cpp: the categories of a column, that is its distinct non-missing
// codes, and each code's rank among them.
//
//   unique         the number of categories of one column, added to a counter
//   ColumnLevels   the distinct codes of every column of a code matrix, found
//                  once, and the columns' codes as ranks 0..k-1
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include <R_ext/Utils.h>

namespace {

// Appends the distinct non-missing values of column[0..n-1] to out, in
// increasing order.  Codes usually span a short range: then a pass that marks
// the values present replaces the sort.
void appendDistinct(const int* column, int n, std::vector<int>& out, std::vector<int>& scratch,
                    std::vector<unsigned char>& seen) {
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  int present = 0;
  for (int t = 0; t < n; ++t) {
    const int v = column[t];
    if (v == NA_INTEGER) continue;
    ++present;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (present == 0) return;
  const long long range = static_cast<long long>(hi) - lo;
  if (range < static_cast<long long>(n)) {
    seen.assign(static_cast<size_t>(range) + 1, 0);
    for (int t = 0; t < n; ++t)
      if (column[t] != NA_INTEGER) seen[static_cast<size_t>(column[t] - lo)] = 1;
    for (long long v = 0; v <= range; ++v)
      if (seen[static_cast<size_t>(v)]) out.push_back(static_cast<int>(lo + v));
    return;
  }
  scratch.clear();
  for (int t = 0; t < n; ++t)
    if (column[t] != NA_INTEGER) scratch.push_back(column[t]);
  R_isort(scratch.data(), present);
  out.push_back(scratch[0]);
  for (int t = 1; t < present; ++t)
    if (scratch[t] != scratch[t - 1]) out.push_back(scratch[t]);
}

}  // namespace

namespace varnik {

ColumnLevels::ColumnLevels(const int* data, int nrow, int ncol)
    : nrow_(nrow), column_(ncol), offset_(ncol, 0), start_(ncol + 1, 0), dense_(ncol, 0) {
  std::vector<int> scratch;
  std::vector<unsigned char> seen;
  for (int j = 0; j < ncol; ++j) {
    column_[j] = data + static_cast<size_t>(j) * nrow;
    addLevels(column_[j], j, scratch, seen);
  }
}

ColumnLevels::ColumnLevels(const ColumnView& view)
    : nrow_(view.nrow), column_(view.column), offset_(view.offset),
      start_(view.ncol + 1, 0), dense_(view.ncol, 0) {
  std::vector<int> scratch;
  std::vector<unsigned char> seen;
  for (int j = 0; j < view.ncol; ++j) {
    const int k = view.count[j];
    if (k < 0) {
      offset_[j] = 0;
      addLevels(column_[j], j, scratch, seen);
      continue;
    }
    // The scan that prepared the items found every code 0..k-1: no pass
    // over the column here.
    start_[j] = pool_.size();
    for (int v = 0; v < k; ++v) pool_.push_back(v);
    start_[j + 1] = pool_.size();
    dense_[j] = 2;
  }
}

void ColumnLevels::addLevels(const int* column, int j, std::vector<int>& scratch,
                             std::vector<unsigned char>& seen) {
  start_[j] = pool_.size();
  appendDistinct(column, nrow_, pool_, scratch, seen);
  start_[j + 1] = pool_.size();
  const int k = count(j);
  dense_[j] = (k == 0) || (levels(j)[0] == 0 && levels(j)[k - 1] == k - 1);
}

template <class Code>
void ColumnLevels::ranks(int j, Code* out, Code missing) const {
  ranks(j, 0, nrow_, out, missing);
}

template <class Code>
void ColumnLevels::ranks(int j, int begin, int end, Code* out, Code missing) const {
  const int nrow = end - begin;
  if (nrow <= 0) return;
  const int* column = column_[j] + begin;
  if (dense_[j] == 2) {
    // Codes taken on trust from the scan: one outside 0..k-1 would count
    // outside the tables, so it stops the routine.
    const int offset = offset_[j];
    const unsigned k = static_cast<unsigned>(count(j));
    bool outside = false;
    for (int t = 0; t < nrow; ++t) {
      const int v = column[t];
      const unsigned code = static_cast<unsigned>(v) - static_cast<unsigned>(offset);
      outside |= (v != NA_INTEGER) & (code >= k);
      out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(code);
    }
    if (outside) throw Error("a column's codes are not those its scan found");
    return;
  }
  if (dense_[j]) {
    if constexpr (std::is_same_v<Code, int>) {
      if (missing == NA_INTEGER) {
        std::memcpy(out, column, sizeof(int) * static_cast<size_t>(nrow));
        return;
      }
    }
    for (int t = 0; t < nrow; ++t) {
      const int v = column[t];
      out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(v);
    }
    return;
  }
  const int* lv = levels(j);
  const int* last = lv + count(j);
  for (int t = 0; t < nrow; ++t) {
    const int v = column[t];
    out[t] = (v == NA_INTEGER) ? missing : static_cast<Code>(std::lower_bound(lv, last, v) - lv);
  }
}

template void ColumnLevels::ranks<int>(int, int*, int) const;
template void ColumnLevels::ranks<std::uint8_t>(int, std::uint8_t*, std::uint8_t) const;
template void ColumnLevels::ranks<int>(int, int, int, int*, int) const;
template void ColumnLevels::ranks<std::uint8_t>(int, int, int, std::uint8_t*, std::uint8_t) const;

}  // namespace varnik

extern "C" {

void unique(int* x, int n, int* counter) {
  if (n <= 0) return;
  bool noRoom = false;
  try {
    std::vector<int> values, scratch;
    std::vector<unsigned char> seen;
    appendDistinct(x, n, values, scratch, seen);
    if (!values.empty()) *counter += static_cast<int>(values.size()) - 1;
  } catch (const std::bad_alloc&) {
    noRoom = true;
  }
  // Raised here, with the scratch released and the exception handled: an R
  // error leaves by a longjmp, which would skip both.  (A scan in place needs
  // no scratch, but its time grows with the square of the rows: hours at the
  // sizes where memory runs out.)
  if (noRoom)
    Rf_error("unique: not enough memory to count the distinct codes of a column of %d rows", n);
}

}  // extern "C"
