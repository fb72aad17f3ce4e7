#!/usr/bin/env bash
# The numerical sources must compile to no fused multiply-add even for a CPU
# that has one (-mfma), in the GNU dialect both builds compile with, where
# GCC contracts by default and clang within statements, and in ISO C++17:
# a fused a*b+c rounds once instead of twice and changes the last bits of
# the estimates.  Every compiler, dialect and source is compiled side by
# side, NO_FMA_JOBS at once (the number of processors by default).
# Usage: no_fused_multiply_add.sh SOURCE_DIR R_INCLUDE_DIR COMPILER...
set -euo pipefail
src=$1; rinc=$2; shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${NO_FMA_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}

# One compile: prints its line, and fails when the object has a fused
# instruction (or the compile fails).
check_one() {
  local cxx=$1 dialect=$2 file=$3 src=$4 rinc=$5 work=$6
  local obj fused
  obj="$work/$(basename "$cxx")-$dialect-$(basename "$file" .cpp).o"
  "$cxx" -std="$dialect" -O2 -mfma -fPIC -I"$rinc" -I"$src" -c "$file" -o "$obj" || return 1
  fused=$(objdump -d "$obj" | grep -c -E 'vfn?m(add|sub)[0-9]' || true)
  echo "$cxx -std=$dialect $(basename "$file"): $fused fused multiply-add instructions"
  [ "$fused" -eq 0 ]
}
export -f check_one

for cxx in "$@"; do
  command -v "$cxx" >/dev/null 2>&1 || continue
  for dialect in gnu++17 c++17; do
    for file in "$src"/*.cpp; do
      printf '%s\0%s\0%s\0' "$cxx" "$dialect" "$file"
    done
  done
done | xargs -0 -n 3 -P "$jobs" bash -c 'check_one "$4" "$5" "$6" "$1" "$2" "$3"' \
             _ "$src" "$rinc" "$work" > "$work/report" 2>&1 || status=1
sort "$work/report"
exit ${status:-0}
