/*
 * Mapping whole regular grids, for image warping: the point of column i and
 * row j is (x0 + i dx, y0 + j dy), 0 <= i < width, 0 <= j < height, and its
 * image goes to element j width + i of an array of points, or to element
 * j stride + i of two float planes (mapX, mapY: the form a remap wants).
 *
 * Values. Every grid point is mapped as the class's batch function maps the
 * point (x0 + (double)i * dx, y0 + (double)j * dy) (include/orbnlxf/xformBatch.h):
 * the same validity tests, codes and failing points, and the same bits but
 * for the polar inverse, where a vector of lanes holding an angle beyond the
 * vector sine's range may take the C library's functions on other lanes
 * than the batch's vector would (both within the batch's 4-ulp promise).
 * Points (mapGrid) are those bits for every class. Planes (mapGridPlanes)
 * hold them rounded to float (to nearest) for the polar and deformation
 * classes and any other transform. For the polynomial and perspective
 * classes the planes are formed in float precision's terms instead: each
 * value is within one float ulp of the batch's double rounded to float,
 * plus 2^-40 of the magnitude of the terms it sums (what matters only where
 * a coordinate cancels down towards zero); for the polynomial, that
 * magnitude is taken over the grid: the sum of the magnitudes of the
 * object's terms with its variables (after the pre-map) at the largest
 * magnitudes they reach on the grid, through the magnitudes of the
 * post-map. On well-scaled objects nearly every value is the batch's float.
 * The failing points, codes and counts are still exactly the batch's. What
 * the grid saves: the per-row constants are formed once a row, the polar
 * inverse's sine and cosine once a column (the angle is constant down a
 * column); the polynomial's planes run forward differences along each row
 * (a few additions a point) from tables formed once a row and afresh every
 * 512 or 1024 columns, from an expansion of the whole map about the grid's
 * centre (once a call); the perspective's planes advance the numerators and
 * denominator by constants along a row and divide by a refined reciprocal
 * (rows near the vanishing line are mapped by the batch's formula).
 * Nothing is read but the object.
 *
 * Failing points are written as NaN (both coordinates); the result is the
 * code of the first failing point in row order (0 when none failed) and
 * *failedCount (may be null) the number that failed, as for a batch.
 *
 * Bad input, refused before anything is written (*failedCount included):
 *   JMATH_ERR_NULL_ARGUMENT  null object, grid or output array;
 *   JMATH_ERR_BAD_ARGUMENT   width or height <= 0, more than 2^31 - 1
 *                            points, a non-finite x0, y0, dx or dy, a plane
 *                            stride smaller than the width, a tolerance
 *                            that is not finite and > 0.
 * Nothing is allocated but by jmath_xformGrid_mapApprox (and the solve of an
 * unsolved deformation, once, as the batch does). Threads as for a batch.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMGRID_H
#define ORBNLXF_XFORMGRID_H

#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jmath_xformGrid {
    double x0; /* the point of column 0, row 0 */
    double y0;
    double dx; /* the step from one column to the next */
    double dy; /* the step from one row to the next */
    int32_t width;
    int32_t height;
} jmath_xformGrid;

ORBNLXF_API int32_t jmath_xformPolar_mapGrid(const jmath_xformPolar *xform, const jmath_xformGrid *grid,
                                             jmath_vect *out, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPolar_mapGridPlanes(const jmath_xformPolar *xform, const jmath_xformGrid *grid,
                                                   float *mapX, float *mapY, int32_t stride, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPerspective_mapGrid(const jmath_xformPerspective *xform, const jmath_xformGrid *grid,
                                                   jmath_vect *out, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPerspective_mapGridPlanes(const jmath_xformPerspective *xform,
                                                         const jmath_xformGrid *grid, float *mapX, float *mapY,
                                                         int32_t stride, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPoly_mapGrid(const jmath_xformPoly *xform, const jmath_xformGrid *grid,
                                            jmath_vect *out, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformPoly_mapGridPlanes(const jmath_xformPoly *xform, const jmath_xformGrid *grid,
                                                  float *mapX, float *mapY, int32_t stride, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformDeform_mapGrid(const jmath_xformDeform *xform, const jmath_xformGrid *grid,
                                              jmath_vect *out, int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformDeform_mapGridPlanes(const jmath_xformDeform *xform, const jmath_xformGrid *grid,
                                                    float *mapX, float *mapY, int32_t stride, int32_t *failedCount);

/* Any transform: this library's classes go to the functions above, any
 * other is mapped through jmath_xformBatch_mapPoints one row piece at a
 * time, with the same rules. */
ORBNLXF_API int32_t jmath_xformGrid_map(const jmath_xform *xform, const jmath_xformGrid *grid, jmath_vect *out,
                                        int32_t *failedCount);
ORBNLXF_API int32_t jmath_xformGrid_mapPlanes(const jmath_xform *xform, const jmath_xformGrid *grid, float *mapX,
                                              float *mapY, int32_t stride, int32_t *failedCount);

/* The grid of the unwrapped plane whose width x height pixels cover the
 * object's annulus sector exactly: pixel (i, j) is the square
 * [i, i + 1) x [j, j + 1) and its centre maps to
 *   x = (i + 1/2) R (endAngle - startAngle) / width,
 *   y = (j + 1/2) (R - innerRadius) / height,
 * so column 0 starts at the working start angle and runs in the transform's
 * angle direction, row 0 starts on the outer circle and runs inward (R, the
 * angles and the inner radius: the object's working fields). The same for
 * either direction of the object. JMATH_ERR_SINGULAR for an invalid object
 * or a non-finite inner radius, JMATH_ERR_NULL_ARGUMENT, and
 * JMATH_ERR_BAD_ARGUMENT for width or height <= 0; *grid is then untouched. */
ORBNLXF_API int32_t jmath_xformPolar_getUnwrapGrid(const jmath_xformPolar *xform, int32_t width, int32_t height,
                                                   jmath_xformGrid *grid);
/* The remap planes of that unwrapping: for each pixel of the unwrapped
 * image, the image point it comes from (the unwrapped-to-image mapping,
 * whichever direction the object holds). The codes of getUnwrapGrid and of
 * mapGridPlanes. */
ORBNLXF_API int32_t jmath_xformPolar_mapUnwrapGrid(const jmath_xformPolar *xform, int32_t width, int32_t height,
                                                   float *mapX, float *mapY, int32_t stride, int32_t *failedCount);

/* An approximate grid for transforms that are costly per point (a spline
 * of many control points), within a tolerance in destination units.
 *
 * The grid is cut into cells of 32 x 32 points whose corners are mapped
 * exactly. A cell is accepted when the bilinear interpolation of its four
 * corners' images lies within half the tolerance (Euclidean distance) of
 * the exact image at each of its five check points (the middle points of its four
 * edges and its centre, in grid indices rounded down); otherwise it is cut
 * in two along each side longer than one step and each part is judged
 * alike. An accepted cell's points are written by that interpolation; a
 * cell of one step is all corners and exact. Each point is written by one
 * cell (the cell holding it at its top-left, the grid's last row and column
 * by the cells along them).
 *
 * Guaranteed: every cell corner is exact, and at every check point of every
 * accepted cell the interpolation is within tolerance / 2. *maxError (may
 * be null) receives the largest error seen at those check points (0 when
 * every cell is one step). Not guaranteed: the points between check points;
 * the other half of the tolerance is for them (on smooth warps the true
 * largest error was measured at up to 1.25 times the largest seen at the
 * checks), but a transform with detail finer than a cell may stray further.
 * The float planes' own rounding comes on top.
 * A failing corner or check point cuts its cells down to single steps, so
 * it is written as NaN; *failedCount counts the points written as NaN and
 * the result is then the code of a failing point (a point that fails but is
 * neither, between check points that map, is interpolated over). Cost: the exact corners and check points plus a few
 * operations per point. JSYS_ERR_OUT_OF_MEMORY for the lattice of corners
 * (nothing written then). */
ORBNLXF_API int32_t jmath_xformGrid_mapApprox(const jmath_xform *xform, const jmath_xformGrid *grid,
                                              double tolerance, float *mapX, float *mapY, int32_t stride,
                                              double *maxError, int32_t *failedCount);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMGRID_H */
