// Point normalisation shared by the perspective fits.
#pragma once

#include <orbmthc/orbmthc.h>
#include <orbmath/orbmath.h>

#include <cstdint>

namespace orbnlxf {

// Moves the centroid of points[0 .. count-1] to the origin and scales the
// mean distance from it to sqrt(2), in place; denorm becomes the similarity
// [1/s 0 cx; 0 1/s cy; 0 0 1] that takes normalised points back. Works over
// the whole double range: no square or sum of finite points overflows on the
// way. Returns
//   JMATH_ERR_DEGENERATE  finite points whose mean distance is below 1e-15
//                         (all coincide): centred and scaled by sqrt(2),
//                         denorm finite and holding their centroid;
//   JMATH_ERR_NOT_FINITE  a NaN or infinite coordinate;
//   JMATH_ERR_SINGULAR    finite points too far apart for their frame to be
//                         a double (a distance from the centroid overflows).
// After the last two the points and denorm hold whatever the arithmetic gave.
// count must be at least 1. Cost: two passes over the points, a third and
// fourth only when a sum overflows.
int32_t xformPersp_normalizePoints(jmath_vect *points, int32_t count, jmath_matrix3 *denorm);

}  // namespace orbnlxf
