// Constants the native tests share.  The estimator's numbers are written out
// here as the library defines them, not taken from its sources, so that a
// change to them in the library fails the tests that depend on them.
#ifndef VARNIK_TEST_CONSTANTS_H
#define VARNIK_TEST_CONSTANTS_H

#include <limits>

#include "varnik.h"

// The threshold sentinels, short for the tables of cases.
constexpr double L = CUT_MINUS_INF;
constexpr double H = CUT_PLUS_INF;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tolerance correlation passes to Brent_fmin: this decimal, not 2^-13.
constexpr double kTol = 0.0001220703;
// (3 - sqrt(5)) / 2, the golden-section fraction, and 2^-26, the square root
// of the double-precision machine epsilon: the minimiser's two constants.
constexpr double kGolden = 0.3819660112501051;
constexpr double kSqrtEps = 1.4901161193847656e-08;
// The minimiser's first trial point on [-1, 1], where it stays when every
// value is NaN.
constexpr double kFirstTrialPoint = -1.0 + 2.0 * kGolden;

// A placeholder for NA in tables of cases: NA_INTEGER only has its value
// once R has started, so tables are translated when a test runs.
constexpr int NA = std::numeric_limits<int>::min() + 1;

#endif  // VARNIK_TEST_CONSTANTS_H
