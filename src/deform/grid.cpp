// The deformation grid maps: each point costs a kernel sum over every control
// point whatever its neighbours, so the grid gains nothing over the batch but
// the points it need not read; it goes through the batch in row pieces (an
// unsolved object is solved by the first piece, once). For a cheaper map
// within a tolerance see jmath_xformGrid_mapApprox.

#include "deform/spline.h"
#include "framework/grid.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformGrid.h>

namespace {

// An object that cannot be solved fails the whole grid at once, instead of
// trying the solve again for every piece.
int32_t deformGrid(const jmath_xformDeform *xform, const jmath_xformGrid &g, const orbnlxf::GridTarget &t,
                   int32_t *failedCount) {
    const int32_t result = orbnlxf::xformDeform_ensureSolved(xform);
    if (result < 0) return orbnlxf::failWholeGrid(g, t, result, failedCount);
    return orbnlxf::mapGridByPieces(xform, g, t, failedCount, jmath_xformDeform_mapPoints);
}

}  // namespace

extern "C" int32_t jmath_xformDeform_mapGrid(const jmath_xformDeform *xform, const jmath_xformGrid *grid,
                                             jmath_vect *out, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return deformGrid(xform, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformDeform_mapGridPlanes(const jmath_xformDeform *xform, const jmath_xformGrid *grid,
                                                   float *mapX, float *mapY, int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return deformGrid(xform, *grid, t, failedCount);
}
