// The spline's mapping around its kernel sums, for one point or one vector
// of points: the formula of jmath_xformDeform_mapPoint and of the batch,
// written once over the value type (scalar doubles or Highway vectors; see
// framework/lanes.h, whose per-target scheme this header follows).
//
// With n control points: (u, v) = ((x, y) - input centre) * input scale,
// X' = a0 + a1 u + a2 v + (kernel sum of X), likewise Y' with a3 .. a5, and
// the result (X', Y') * output scale + output centre. Without control points
// the affine part maps the raw coordinates: x a1 + a0 + y a2, x a4 + a3 + y a5.

#if defined(ORBNLXF_DEFORM_DEFORMEVAL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_DEFORM_DEFORMEVAL_H_
#undef ORBNLXF_DEFORM_DEFORMEVAL_H_
#else
#define ORBNLXF_DEFORM_DEFORMEVAL_H_
#endif

#include "framework/lanes.h"

#include <hwy/highway.h>

#include <orbnlxf/xformDeform.h>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// A solved object's frames and affine part, as values of the lane type.
template <class V>
struct DeformFrameLanes {
    V a0, a1, a2, a3, a4, a5;
    V inScale, inCenterX, inCenterY;
    V outScale, outCenterX, outCenterY;
};

template <class L>
HWY_INLINE DeformFrameLanes<typename L::V> deformFrameLanes(const L &l, const jmath_xformDeform *self) {
    const double *a = self->affine;
    return {l.set(a[0]),           l.set(a[1]),          l.set(a[2]),           l.set(a[3]),
            l.set(a[4]),           l.set(a[5]),          l.set(self->inScale),  l.set(self->inCenterX),
            l.set(self->inCenterY), l.set(self->outScale), l.set(self->outCenterX), l.set(self->outCenterY)};
}

template <class V>
HWY_INLINE void deformToInputFrame(const DeformFrameLanes<V> &f, V x, V y, V &u, V &v) {
    u = (x - f.inCenterX) * f.inScale;
    v = (y - f.inCenterY) * f.inScale;
}

// sumX and sumY are the kernel sums at (u, v).
template <class V>
HWY_INLINE void deformFromSpline(const DeformFrameLanes<V> &f, V u, V v, V sumX, V sumY, V &outX, V &outY) {
    const V xPrime = f.a0 + f.a1 * u + f.a2 * v + sumX;
    const V yPrime = f.a3 + f.a4 * u + f.a5 * v + sumY;
    outX = xPrime * f.outScale + f.outCenterX;
    outY = yPrime * f.outScale + f.outCenterY;
}

template <class V>
HWY_INLINE void deformAffineOnly(const DeformFrameLanes<V> &f, V x, V y, V &outX, V &outY) {
    outX = x * f.a1 + f.a0 + y * f.a2;
    outY = x * f.a4 + f.a3 + y * f.a5;
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_DEFORM_DEFORMEVAL_H_ toggle
