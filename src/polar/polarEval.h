// The polar mapping of one point, or of one vector of points: the formula of
// jmath_xformPolar_mapPoint and of the batch, written once over a lane type
// (see framework/lanes.h; this header is included once per SIMD target in the
// same way).
//
// Forward: theta = atan2(dy, dx) in [-pi, pi] with (dx, dy) the offset from
// the centre, rho = its length; x = R (theta - start), y = R - rho. The angle
// is the arc tangent of s / b in [0, 1] (s and b the smaller and larger of
// |dx|, |dy|), reflected into its octant: pi/2 - a when |dy| > |dx|, pi - a
// when dx is negative (by its sign bit, so -0.0 gives pi as atan2 does), and
// the sign of dy (so the cut along the negative x axis gives +pi above and
// -pi for dy = -0.0 and below). rho = b sqrt(1 + (s/b)^2): never overflows
// before the result does, and needs no sine or cosine. Both infinite gives
// s/b = 1, the origin s/b = 0 (atan2's values there); NaN gives NaN.
// Inverse: theta = x / R + start, rho = R - y, image = centre + rho (cos, sin).
// Cost: one arc tangent, one square root and one division forward; a sine and
// a cosine inverse. The input is read whole before anything is written.

#ifndef ORBNLXF_POLAR_POLAREVAL_ONCE_H_
#define ORBNLXF_POLAR_POLAREVAL_ONCE_H_

#include <orbnlxf/xformPolar.h>

#include <cmath>

namespace orbnlxf {

// Whether an object can map at all: initialised, with a finite nonzero
// working outer radius and a finite working centre and angles. A non-finite
// one would map every point to NaN or infinity while reporting success; the
// inner radius is read by no operation and is not looked at.
inline bool polarIsValid(const jmath_xformPolar *xform) {
    const double r = xform->outerRadius;
    return xform->isInitialized != 0 && std::isfinite(r) && r != 0.0 && std::isfinite(xform->centerX) &&
           std::isfinite(xform->centerY) && std::isfinite(xform->startAngle) && std::isfinite(xform->endAngle);
}

}  // namespace orbnlxf

#endif  // ORBNLXF_POLAR_POLAREVAL_ONCE_H_

#if defined(ORBNLXF_POLAR_POLAREVAL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_POLAR_POLAREVAL_H_
#undef ORBNLXF_POLAR_POLAREVAL_H_
#else
#define ORBNLXF_POLAR_POLAREVAL_H_
#endif

#include "framework/lanes.h"

#include <hwy/highway.h>

#include <limits>
#include <numbers>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// The object's working fields, as values of the lane type.
template <class V>
struct PolarFields {
    V centerX;
    V centerY;
    V radius;
    V startAngle;
};

template <class L, class V = typename L::V>
HWY_INLINE void polarForward(const L &l, const PolarFields<V> &f, V px, V py, V &outX, V &outY) {
    const V dx = px - f.centerX, dy = py - f.centerY;
    const V ax = l.abs(dx), ay = l.abs(dy);
    const auto steep = l.gt(ay, ax);  // false on NaN: then b = |dx|, s = |dy|
    const V b = l.select(steep, ay, ax);
    const V s = l.select(steep, ax, ay);
    // Each special case needs both values, so that a NaN beside a 0 or an
    // infinity still reaches the angle.
    const V zero = l.set(0.0), one = l.set(1.0), inf = l.set(std::numeric_limits<double>::infinity());
    V t = l.select(l.both(l.eq(b, zero), l.eq(s, zero)), zero, s / b);
    t = l.select(l.both(l.eq(b, inf), l.eq(s, inf)), one, t);
    V a = l.atan(t);
    a = l.select(steep, l.set(std::numbers::pi / 2) - a, a);
    a = l.select(l.negative(dx), l.set(std::numbers::pi) - a, a);
    const V theta = l.copySign(a, dy);
    const V rho = b * l.sqrt(one + t * t);
    outX = f.radius * (theta - f.startAngle);
    outY = f.radius - rho;
}

template <class V>
HWY_INLINE V polarInverseAngle(const PolarFields<V> &f, V px) {
    return px / f.radius + f.startAngle;
}

template <class L, class V = typename L::V>
HWY_INLINE void polarInverse(const L &l, const PolarFields<V> &f, V px, V py, V &outX, V &outY) {
    const V theta = polarInverseAngle(f, px);
    const V rho = f.radius - py;
    const V c = l.cos(theta);
    const V s = l.sin(theta);
    outX = f.centerX + rho * c;
    outY = f.centerY + rho * s;
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_POLAR_POLAREVAL_H_ toggle
