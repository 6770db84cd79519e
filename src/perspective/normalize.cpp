#include "perspective/normalize.h"

#include "framework/thresholds.h"

#include <orbnlxf/xformHandles.h>

#include <cmath>

namespace orbnlxf {

namespace {
// A mean distance below this is no spread at all: the points coincide.
// Absolute, in the caller's units.
constexpr double kMinimumSpread = kRoundingLevel;

bool allFinite(const jmath_vect *points, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return false;
    }
    return true;
}
}  // namespace

int32_t xformPersp_normalizePoints(jmath_vect *points, int32_t count, jmath_matrix3 *denorm) {
    const double inverseCount = 1.0 / count;
    double sumX = 0.0, sumY = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sumX += points[i].x;
        sumY += points[i].y;
    }
    double cx = sumX * inverseCount, cy = sumY * inverseCount;
    if (!std::isfinite(sumX) || !std::isfinite(sumY)) {
        // A non-finite coordinate, or finite ones beyond half the double
        // range whose sum overflows: the sum of their shares does not.
        if (!allFinite(points, count)) return JMATH_ERR_NOT_FINITE;
        cx = 0.0;
        cy = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            cx += points[i].x * inverseCount;
            cy += points[i].y * inverseCount;
        }
    }
    double sumDistance = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        points[i].x -= cx;
        points[i].y -= cy;
        sumDistance += std::sqrt(points[i].x * points[i].x + points[i].y * points[i].y);
    }
    double mean = sumDistance * inverseCount;
    if (!std::isfinite(sumDistance)) {
        // The squares of distances beyond 1e154 overflow where the distances
        // do not; a distance that still overflows leaves no frame.
        mean = 0.0;
        for (int32_t i = 0; i < count; ++i) mean += std::hypot(points[i].x, points[i].y) * inverseCount;
        if (!std::isfinite(mean)) return JMATH_ERR_SINGULAR;
    }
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
