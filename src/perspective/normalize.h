// Point normalisation shared by the perspective fits.
#pragma once

#include <orbmthc/orbmthc.h>
#include <orbmath/orbmath.h>

#include <cstdint>

namespace orbnlxf {

// Moves the centroid of points[0 .. count-1] to the origin and scales the
// mean distance from it to sqrt(2), in place; denorm becomes the similarity
// [1/s 0 cx; 0 1/s cy; 0 0 1] that takes normalised points back. Returns
// JMATH_ERR_DEGENERATE when the mean distance is below 1e-15 or NaN (all
// points coincide); the points are centred and scaled by sqrt(2) then too.
// count must be at least 1. Cost: two passes over the points.
int32_t xformPersp_normalizePoints(jmath_vect *points, int32_t count, jmath_matrix3 *denorm);

}  // namespace orbnlxf
