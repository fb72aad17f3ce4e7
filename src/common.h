// common.h: what every source file of the native library shares, included
// first (directly or through the header it includes): arithmetic taken one
// operation at a time, the attribute that exports a routine, and the
// threshold sentinels.
//
// Floating-point contraction is switched off here rather than by a compiler
// flag, because R CMD check calls such flags in src/Makevars non-portable:
// no a*b+c is ever fused into one rounding, so every estimate is the bits of
// the documented formulas taken one operation at a time, whatever the
// compiler's target offers.  That fixes varnik's own arithmetic only: the
// mathematical library's exp and log, and R's pnorm and qnorm, are whatever
// the platform provides (glibc, for one, picks its exp and log per
// processor), so the same bits hold for the same such functions, as on one
// machine; another processor or another mathematical library may differ in
// the last bits.
#ifndef VARNIK_COMMON_H
#define VARNIK_COMMON_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The exported routines are the only symbols the library shows: the build
// compiles with R's CXX_VISIBILITY flag (hidden by default), and this is R's
// attribute_visible, which is empty where the platform has no such notion.
#include <R_ext/Visibility.h>
#define VARNIK_EXPORT attribute_visible

// Threshold sentinels standing for minus and plus infinity at the two ends of
// every threshold vector.  Only the rectangle probability recognises them (by
// exact equality, each on its own side); elsewhere they are plain numbers.
constexpr double CUT_MINUS_INF = -1000.0;
constexpr double CUT_PLUS_INF = 1000.0;

#ifdef VARNIK_COUNT_EVALUATIONS
namespace varnik {
// Instrumented builds only (benchmarks): the number of N and nc values the
// likelihood code has asked for, top-level calls only.
extern long long evaluationsN;
extern long long evaluationsNc;
// The pairs estimated again with accurate numerics.
extern long long accuratePairs;
}  // namespace varnik
#define VARNIK_COUNTED(counter, value) (++varnik::counter, (value))
#else
#define VARNIK_COUNTED(counter, value) (value)
#endif

#endif  // VARNIK_COMMON_H
