/*
 * Mapping many points in one call. Each function maps in[0 .. count-1] into
 * out[0 .. count-1] as the class's mapPoint maps every point (the same
 * validity tests, the same codes, the same points failing, NaN and infinite
 * results where mapPoint gives them), without the cost of one call and one
 * reload of the object per point.
 *
 * Values. The batch runs the class's formula in SIMD lanes, so some results
 * differ from mapPoint's at rounding level; per finite result coordinate:
 *   perspective, polynomial: the same bits (the same operations in the same
 *     order, no multiply-add fused);
 *   polar, forward: y (the depth R - rho) the same bits; x within 4 ulps of
 *     |R| (pi + |startAngle|), from the vector arc tangent;
 *   polar, inverse: each coordinate within 4 ulps of |centre coordinate| +
 *     |R - in.y|, from the vector sine and cosine (angles beyond 39000 in
 *     magnitude take the C library's functions, as mapPoint does: the same
 *     bits);
 *   deformation: within (n + 8) ulps of S, n the number of control points
 *     and S the magnitude of what the coordinate is summed from,
 *     S_X = |outScale| (|a0| + |a1 u| + |a2 v| + sum_i |wx_i K(d_i)|) +
 *     |outCenterX| (Y alike; (u, v), q_i and K as in xformDeform.h, d_i =
 *     |(u, v) - q_i|^2, a and w the affine part and the weights): the kernel
 *     sums add their terms in another order, with a vector logarithm. Not
 *     bounded relative to the coordinate itself: with many points its kernel
 *     terms can exceed it by orders of magnitude.
 * (R, startAngle, centre: the object's working fields.) Measured on every
 * instruction set the tests run: at most 0.91 ulps (polar forward x), 1.63
 * (polar inverse) and 0.98 ulps of S (deformations of up to 1000 control
 * points, where differences reach 3.5e-11 at coordinates of a few hundred).
 *
 * Failing points. Every point is mapped; a point whose mapping fails is
 * written as (NaN, NaN) and the others are mapped as usual. The result is
 * the code of the first failing point (in index order), or 0 when none
 * failed. failedCount, which may be null, receives the number of points that
 * failed. An object that cannot map at all (a polar transform not set up, an
 * unsolved deformation whose solve fails, a deformation between init and
 * update, JMATH_ERR_SINGULAR) fails every point with that code.
 *
 * Arrays. in and out may be the same array (mapping in place); other
 * overlaps are not allowed. count <= 0 maps nothing and returns 0 with
 * *failedCount = 0. Nothing is allocated, but for the solve of an unsolved
 * deformation, which happens once, before the first point, as mapPoint does.
 *
 * Threads. As for mapPoint: several threads may map disjoint ranges through
 * one object at once, but for an unsolved deformation, which the first call
 * solves in place.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMBATCH_H
#define ORBNLXF_XFORMBATCH_H

#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

ORBNLXF_API int32_t jmath_xformPolar_mapPoints(const jmath_xformPolar *xform, const jmath_vect *in, jmath_vect *out,
                                               int32_t count, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPerspective_mapPoints(const jmath_xformPerspective *xform, const jmath_vect *in,
                                                     jmath_vect *out, int32_t count, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPoly_mapPoints(const jmath_xformPoly *xform, const jmath_vect *in, jmath_vect *out,
                                              int32_t count, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformDeform_mapPoints(const jmath_xformDeform *xform, const jmath_vect *in,
                                                jmath_vect *out, int32_t count, int32_t *failedCount);

/* Any transform: an object of one of this library's classes (recognised by
 * its operation table) goes to its class's batch function above; any other
 * (orbmath's linear and composed transforms, other libraries' classes) is
 * mapped one generic call per point (jmath_xform_mapPoint), with the same
 * rules for failing points. */
ORBNLXF_API int32_t jmath_xformBatch_mapPoints(const jmath_xform *xform, const jmath_vect *in, jmath_vect *out,
                                               int32_t count, int32_t *failedCount);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMBATCH_H */
