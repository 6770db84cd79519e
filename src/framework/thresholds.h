// The numerical thresholds that recur across the library. Each site keeps a
// name of its own that says why the value serves it there, derives it from
// one of these, and says whether it bounds a quantity absolutely or relative
// to another magnitude.
#pragma once

#include <numbers>

namespace orbnlxf {

// About five units in the last place of a double (DBL_EPSILON is 2.2e-16):
// the rounding a few operations leave behind. A relative difference below it
// is no difference, and in a unit-sized frame (normalised points, a unit
// vector) an absolute one below it is zero.
inline constexpr double kRoundingLevel = 1e-15;

// Zero whatever the scale of the data: about the square root of the smallest
// normal double (2.2e-308), so that squaring or dividing by such a magnitude
// would leave the double range.
inline constexpr double kNegligibleMagnitude = 1e-150;

// The largest condition a least-squares solve accepts: singular values below
// the largest over this are dropped (relative), trading an exact fit along
// poorly determined directions for a bounded amplification of rounding.
inline constexpr double kConditionLimit = 1e10;

// The normalisation's mean distance from the centroid.
inline constexpr double kSqrt2 = std::numbers::sqrt2;

}  // namespace orbnlxf
