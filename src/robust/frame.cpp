// Normalising frames of the robust fits.

#include "robust/frame.h"

#include "framework/thresholds.h"

#include <orbnlxf/xformHandles.h>

#include <cmath>

namespace orbnlxf::robust {

namespace {
// Points whose mean distance from their centroid is below this, relative to
// their largest coordinate, are one point.
constexpr double kCoincident = kRoundingLevel;
}  // namespace

int32_t findFrame(const jmath_vect *points, int32_t count, Frame *frame) {
    double largest = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return JMATH_ERR_BAD_POINTS;
        const double ax = std::fabs(points[i].x), ay = std::fabs(points[i].y);
        if (ax > largest) largest = ax;
        if (ay > largest) largest = ay;
    }
    if (largest == 0.0) return JMATH_ERR_DEGENERATE;
    const double unit = 1.0 / largest;
    if (!std::isfinite(unit)) return JMATH_ERR_SINGULAR;
    const double n = static_cast<double>(count);
    double sx = 0.0, sy = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sx += points[i].x * unit;
        sy += points[i].y * unit;
    }
    const double cx = sx / n, cy = sy / n;
    double spread = 0.0;
    // The scaled coordinates are at most 1 in magnitude: their squares cannot
    // overflow, and a square that underflows is negligible in the mean.
    for (int32_t i = 0; i < count; ++i) {
        const double ex = points[i].x * unit - cx, ey = points[i].y * unit - cy;
        spread += std::sqrt(ex * ex + ey * ey);
    }
    spread /= n;
    if (!(spread >= kCoincident)) return JMATH_ERR_DEGENERATE;
    const double scale = kSqrt2 / spread * unit;
    if (!(std::isfinite(scale) && scale > 0.0)) return JMATH_ERR_SINGULAR;
    *frame = Frame{cx * largest, cy * largest, scale};
    return JMATH_OK;
}

int32_t findFrames(const jmath_vect *src, const jmath_vect *dst, int32_t count, Frame *srcFrame, Frame *dstFrame) {
    const int32_t fromSrc = findFrame(src, count, srcFrame);
    const int32_t fromDst = findFrame(dst, count, dstFrame);
    if (fromSrc == JMATH_ERR_BAD_POINTS || fromDst == JMATH_ERR_BAD_POINTS) return JMATH_ERR_BAD_POINTS;
    if (fromSrc == JMATH_ERR_SINGULAR || fromDst == JMATH_ERR_SINGULAR) return JMATH_ERR_SINGULAR;
    if (fromSrc < 0 || fromDst < 0) return JMATH_ERR_NO_CONSENSUS;
    return JMATH_OK;
}

void applyFrame(const Frame &frame, const jmath_vect *points, int32_t count, jmath_vect *out) {
    for (int32_t i = 0; i < count; ++i)
        out[i] = jmath_vect{(points[i].x - frame.cx) * frame.scale, (points[i].y - frame.cy) * frame.scale};
}

}  // namespace orbnlxf::robust
