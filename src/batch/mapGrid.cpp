// jmath_xformGrid_map and _mapPlanes: beside the batch dispatcher, the other
// place that knows every class. An object of one of the library's classes
// goes to its class's grid entry point; any other transform goes through the
// batch dispatcher in row pieces.

#include "framework/batch.h"
#include "framework/grid.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformGrid.h>

// Only xform is tested here before the class lookups; grid, out and failedCount reach a class's
// entry point as given, and its result is returned unchanged.
extern "C" int32_t jmath_xformGrid_map(const jmath_xform *xform, const jmath_xformGrid *grid, jmath_vect *out,
                                       int32_t *failedCount) {
    if (xform == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (const jmath_xformPerspective *p = orbnlxf::perspectiveObjectOf(xform))
        return jmath_xformPerspective_mapGrid(p, grid, out, failedCount);
    if (const jmath_xformPoly *p = orbnlxf::polyObjectOf(xform)) return jmath_xformPoly_mapGrid(p, grid, out, failedCount);
    if (const jmath_xformPolar *p = orbnlxf::polarObjectOf(xform))
        return jmath_xformPolar_mapGrid(p, grid, out, failedCount);
    if (const jmath_xformDeform *p = orbnlxf::deformObjectOf(xform))
        return jmath_xformDeform_mapGrid(p, grid, out, failedCount);
    orbnlxf::GridTarget t;
    // Fills t, which holds where the mapped points go. A negative result must return before t is
    // used.
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    // The batch dispatcher repeats the class lookups for a piece, finds no match and maps point by
    // point. A failing point becomes NaN in both coordinates and the loop goes on: if points 1 and
    // 3 of a piece of 5 fail, finishBatch gets a count of 2 and point 1's error.
    return orbnlxf::mapGridByPieces(xform, *grid, t, failedCount, jmath_xformBatch_mapPoints);
}

extern "C" int32_t jmath_xformGrid_mapPlanes(const jmath_xform *xform, const jmath_xformGrid *grid, float *mapX,
                                             float *mapY, int32_t stride, int32_t *failedCount) {
    if (xform == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (const jmath_xformPerspective *p = orbnlxf::perspectiveObjectOf(xform))
        return jmath_xformPerspective_mapGridPlanes(p, grid, mapX, mapY, stride, failedCount);
    if (const jmath_xformPoly *p = orbnlxf::polyObjectOf(xform))
        return jmath_xformPoly_mapGridPlanes(p, grid, mapX, mapY, stride, failedCount);
    if (const jmath_xformPolar *p = orbnlxf::polarObjectOf(xform))
        return jmath_xformPolar_mapGridPlanes(p, grid, mapX, mapY, stride, failedCount);
    if (const jmath_xformDeform *p = orbnlxf::deformObjectOf(xform))
        return jmath_xformDeform_mapGridPlanes(p, grid, mapX, mapY, stride, failedCount);
    orbnlxf::GridTarget t;
    // The planes and their stride matter only to this check: t carries them on, so the mapping
    // call below is the same as for an array of points.
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::mapGridByPieces(xform, *grid, t, failedCount, jmath_xformBatch_mapPoints);
}
