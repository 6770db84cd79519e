/*
 * How closely a transform carries source points onto their destinations:
 * the transfer distance d_i = |T(srcPoints[i]) - dstPoints[i]| of every pair,
 * their root mean square sqrt(sum d_i^2 / count) and their maximum. Meant for
 * judging a fit on the pairs it was fitted to, or on pairs held back.
 *
 * Any transform: pass the base of an object of any class (&poly.base) or the
 * transform a handle holds. The points are mapped through
 * jmath_xformBatch_mapPoints, in chunks on the stack: nothing is allocated
 * but for the solve of an unsolved deformation, which is made (or fails)
 * once, before the first chunk, in place as its mapping would make it.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMRESIDUALS_H
#define ORBNLXF_XFORMRESIDUALS_H

#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Destinations first, as the fitting constructors take them. distances
 * (count entries), rms and maximum may each be null.
 *
 * Every pair is measured. A pair whose source fails to map (a point on a
 * homography's vanishing line, an invalid polar transform) has distance NaN,
 * and the result is the code of the first such pair; rms and maximum are
 * then NaN. A deformation that cannot map at all (its solve fails, or it
 * awaits its targets) gives every pair distance NaN and that code. A NaN coordinate makes its distance, rms and maximum NaN too
 * (with success); an infinite distance makes both infinite. The sum is
 * scaled as it goes, so distances near the top of the double range give a
 * finite rms.
 *
 * count <= 0 measures nothing: rms = maximum = 0 and the result is 0.
 * JMATH_ERR_NULL_ARGUMENT, nothing written, for a null xform, or null point
 * arrays with count > 0. */
ORBNLXF_API int32_t jmath_xformResiduals(const jmath_xform *xform, const jmath_vect *dstPoints,
                                         const jmath_vect *srcPoints, int32_t count, double *distances, double *rms,
                                         double *maximum);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMRESIDUALS_H */
