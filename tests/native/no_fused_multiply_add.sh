#!/usr/bin/env bash
# The numerical sources must compile to no fused multiply-add even for a CPU
# that has one (-mfma), in the GNU dialect both builds compile with, where
# GCC contracts by default and clang within statements, and in ISO C++17:
# a fused a*b+c rounds once instead of twice and changes the last bits of
# the estimates.
# Usage: no_fused_multiply_add.sh SOURCE_DIR R_INCLUDE_DIR COMPILER...
set -euo pipefail
src=$1; rinc=$2; shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for cxx in "$@"; do
  command -v "$cxx" >/dev/null 2>&1 || continue
  for dialect in gnu++17 c++17; do
    for file in "$src"/*.cpp; do
      obj="$work/$(basename "$file" .cpp).o"
      "$cxx" -std=$dialect -O2 -mfma -fPIC -I"$rinc" -I"$src" -c "$file" -o "$obj"
      fused=$(objdump -d "$obj" | grep -c -E 'vfn?m(add|sub)[0-9]' || true)
      echo "$cxx -std=$dialect $(basename "$file"): $fused fused multiply-add instructions"
      [ "$fused" -eq 0 ] || status=1
    done
  done
done
exit $status
