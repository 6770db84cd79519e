#include "perspective/normalize.h"

#include "framework/thresholds.h"

#include <orbnlxf/xformHandles.h>

#include <cmath>

namespace orbnlxf {

namespace {
// A mean distance below this is no spread at all: the points coincide.
// Absolute, in the caller's units.
constexpr double kMinimumSpread = kRoundingLevel;
}  // namespace

int32_t xformPersp_normalizePoints(jmath_vect *points, int32_t count, jmath_matrix3 *denorm) {
    const double inverseCount = 1.0 / count;
    double sumX = 0.0, sumY = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sumX += points[i].x;
        sumY += points[i].y;
    }
    const double cx = sumX * inverseCount, cy = sumY * inverseCount;
    double sumDistance = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        points[i].x -= cx;
        points[i].y -= cy;
        sumDistance += std::sqrt(points[i].x * points[i].x + points[i].y * points[i].y);
    }
    const double mean = sumDistance * inverseCount;
    const bool spread = mean >= kMinimumSpread;
    const double s = spread ? kSqrt2 / mean : kSqrt2;
    for (int32_t i = 0; i < count; ++i) {
        points[i].x *= s;
        points[i].y *= s;
    }
    const double inverseScale = 1.0 / s;
    *denorm = jmath_matrix3{inverseScale, 0.0, cx, 0.0, inverseScale, cy, 0.0, 0.0, 1.0};
    return spread ? JMATH_OK : JMATH_ERR_DEGENERATE;
}

}  // namespace orbnlxf
