/*
 * Mapping many points in one call. Each function maps in[0 .. count-1] into
 * out[0 .. count-1] with exactly the semantics of the class's mapPoint for
 * every point (the same validity tests and codes), without the cost of one
 * call and one reload of the object per point.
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
