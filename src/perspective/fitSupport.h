// What the perspective fits share: the equations a point pair gives, the
// constant map of coincident points, and the entry of the fits to many
// pairs (copies of the caller's points, which the fits normalise in place).
#pragma once

#include "framework/cleanup.h"
#include "framework/work.h"
#include "perspective/perspectiveClass.h"

#include <orbmath/orbmath.h>
#include <orbmthc/orbmthc.h>

#include <cmath>

namespace orbnlxf {

// The unknowns of a homography: m00 .. m21 with m22 fixed at one, or all
// nine in the homogeneous form.
constexpr int32_t kFixedM22Unknowns = 8;
constexpr int32_t kHomogeneousUnknowns = 9;

// The two rows a pair s -> d gives to the design matrix of H. From
//   m00 sx + m01 sy + m02 = dx (m20 sx + m21 sy + m22)
//   m10 sx + m11 sy + m12 = dy (m20 sx + m21 sy + m22)
// in the unknowns' order m00 .. m22; with m22 fixed at one (Unknowns = 8)
// its terms move to the right-hand side, which is then (dx, dy), and the
// homogeneous rows (Unknowns = 9) equal zero. Only the non-zero entries are
// written: the rows must come zeroed, as a resize leaves them. The points
// come by value: the rows could alias them, and references would reload
// them after every store.
template <int32_t Unknowns>
void homographyRows(const jmath_vect s, const jmath_vect d, double *rx, double *ry) {
    static_assert(Unknowns == kFixedM22Unknowns || Unknowns == kHomogeneousUnknowns);
    rx[0] = s.x;
    rx[1] = s.y;
    rx[2] = 1.0;
    rx[6] = -s.x * d.x;
    rx[7] = -s.y * d.x;
    ry[3] = s.x;
    ry[4] = s.y;
    ry[5] = 1.0;
    ry[6] = -s.x * d.y;
    ry[7] = -s.y * d.y;
    if constexpr (Unknowns == kHomogeneousUnknowns) {
        rx[8] = -d.x;
        ry[8] = -d.y;
    }
}

// The homography of a fixed-m22 solution h[0 .. 7].
inline jmath_matrix3 fixedM22Matrix(const double *h) {
    return jmath_matrix3{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
}

// When every point of a set is one point, normalisation has no frame to
// offer; its denormalising similarity [1/s 0 cx; 0 1/s cy; 0 0 1] still
// holds the centroid, and without its scale it is the constant map onto it.
inline jmath_matrix3 constantMapOntoCentroid(const jmath_matrix3 &denorm) {
    jmath_matrix3 m = denorm;
    m.m00 = 0.0;
    m.m11 = 0.0;
    return m;
}

// Whether every coordinate of points[0 .. count-1] is finite.
inline bool pointsAreFinite(const jmath_vect *points, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return false;
    }
    return true;
}

inline bool matrixIsFinite(const jmath_matrix3 &m) {
    const double *e = &m.m00;
    for (int32_t i = 0; i < 9; ++i) {
        if (!std::isfinite(e[i])) return false;
    }
    return true;
}

// The last word of every fit on its matrix m: a success that left a
// non-finite entry (a product overflowed on the way back to the caller's
// units), or a non-finite report of the numerical library on finite points
// (an intermediate overflowed), is a result the fit cannot represent.
inline int32_t representableFit(int32_t result, const jmath_matrix3 &m, bool finitePoints) {
    if (result >= 0) return matrixIsFinite(m) ? result : JMATH_ERR_SINGULAR;
    return result == JMATH_ERR_NOT_FINITE && finitePoints ? JMATH_ERR_SINGULAR : result;
}

// The entry of the fits to count pairs: at least four, and the fit runs as
// the object's set-up step, fit(object, dst, src, count), on copies of the
// caller's points that it may normalise in place.
template <class Fit>
int32_t constructFromPairs(jmath_xformPerspective *self, const jmath_vect *dstPoints, const jmath_vect *srcPoints,
                           int32_t count, Fit fit) {
    if (count < 4) return JMATH_ERR_FEW_POINTS;
    CleanupList<2> cleanup;
    jmath_vect *dst = nullptr, *src = nullptr;
    int32_t result = copyPoints(cleanup, 0, dstPoints, count, &dst);
    if (result < 0) return cleanup.finish(result);
    result = copyPoints(cleanup, 1, srcPoints, count, &src);
    if (result < 0) return cleanup.finish(result);
    result = constructObject<PerspectiveClass>(self,
                                               [&](jmath_xformPerspective *x) { return fit(x, dst, src, count); });
    return cleanup.finish(result);
}

}  // namespace orbnlxf
