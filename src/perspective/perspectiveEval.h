// The perspective mapping of one point, or of one vector of points: the
// formula of jmath_xformPerspective_mapPoint and of the batch, written once
// over a lane type (see framework/lanes.h; the second part of this header is
// included once per SIMD target in the same way).
//
// (xn, yn, w) = H (x, y, 1), row by row as (m_0 x + m_1 y) + m_2; the point
// maps when |w| > kTinyDenominator and |w| >= kRelativeDenominator |xn| and
// |yn| (every test fails on NaN), to (xn / w, yn / w) formed as r xn, r yn with
// r = 1 / w. Six products, six sums, one division, three comparisons. The
// batch keeps every product and sum unfused (the library is compiled without
// floating-point contraction), so both callers give the same bits.

#ifndef ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_ONCE_H_
#define ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_ONCE_H_

#include "framework/thresholds.h"

namespace orbnlxf {

// A denominator at or below this magnitude is treated as zero (absolute).
constexpr double kTinyDenominator = kNegligibleMagnitude;
// A denominator below this fraction of its numerator would put the result
// beyond 1e15 times its inputs: the point is on or next to the vanishing line
// (relative).
constexpr double kRelativeDenominator = kRoundingLevel;

}  // namespace orbnlxf

#endif  // ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_ONCE_H_

#if defined(ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_H_
#undef ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_H_
#else
#define ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_H_
#endif

#include "framework/lanes.h"

#include <hwy/highway.h>

#include <orbmthc/orbmthc.h>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// The matrix as values of the lane type.
template <class V>
struct PerspectiveRows {
    V m00, m01, m02, m10, m11, m12, m20, m21, m22;
};

template <class L>
HWY_INLINE PerspectiveRows<typename L::V> perspectiveRows(const L &l, const jmath_matrix3 &m) {
    return {l.set(m.m00), l.set(m.m01), l.set(m.m02), l.set(m.m10), l.set(m.m11),
            l.set(m.m12), l.set(m.m20), l.set(m.m21), l.set(m.m22)};
}

// The homogeneous image of (x, y) and whether it may be divided out.
template <class L, class V = typename L::V>
HWY_INLINE auto perspectiveProject(const L &l, const PerspectiveRows<V> &m, V x, V y, V &xn, V &yn, V &w) {
    xn = m.m00 * x + m.m01 * y + m.m02;
    yn = m.m10 * x + m.m11 * y + m.m12;
    w = m.m20 * x + m.m21 * y + m.m22;
    const V aw = l.abs(w), bound = l.set(kRelativeDenominator);
    return l.both(l.both(l.gt(aw, l.set(kTinyDenominator)), l.ge(aw, bound * l.abs(xn))),
                  l.ge(aw, bound * l.abs(yn)));
}

template <class L, class V = typename L::V>
HWY_INLINE void perspectiveDivide(const L &l, V xn, V yn, V w, V &outX, V &outY) {
    const V r = l.set(1.0) / w;
    outX = r * xn;
    outY = r * yn;
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_PERSPECTIVE_PERSPECTIVEEVAL_H_ toggle
