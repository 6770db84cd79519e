// The homography that maps the unit square's corners onto four points.

#include "perspective/fitSupport.h"
#include "perspective/normalize.h"
#include "perspective/perspectiveClass.h"

#include <cmath>

namespace {

using orbnlxf::CleanupList;

// Below this the cross product of the normalised p11->p10 and p11->p01 says
// the three points are collinear and the closed form would divide by noise.
constexpr double kCollinearCross = 1e-15;
// Singular values of the 8x8 fallback below s_max / this are dropped.
constexpr double kFallbackSolveLimit = 1e10;

// The least-squares fallback for collinear p10, p01, p11: the eight
// equations of the four corners with m22 fixed at 1, solved for the minimum
// norm solution. Writes m00 .. m21 and m22 = 1 of the normalised matrix.
int32_t solveFallback(const jmath_vect *n, jmath_nmmatrix *system, jmath_nmmatrix *rhs, jmath_nmmatrix *column,
                      jmath_matrix3 *m) {
    int32_t result = jmath_nmmatrix_resize(system, 8, 8);
    if (result < 0) return result;
    result = jmath_nmmatrix_resize(rhs, 1, 8);
    if (result < 0) return result;
    // Corner (u, v) -> (X, Y): u m00 + v m01 + m02 - u X m20 - v X m21 = X, and
    // the same for Y with m10, m11, m12.
    static const double kCorners[4][2] = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
    for (int k = 0; k < 4; ++k) {
        const double u = kCorners[k][0], v = kCorners[k][1];
        const double image[2] = {n[k].x, n[k].y};
        for (int c = 0; c < 2; ++c) {
            double *row = system->rows[2 * k + c];
            row[3 * c + 0] = u;
            row[3 * c + 1] = v;
            row[3 * c + 2] = 1.0;
            row[6] = -u * image[c];
            row[7] = -v * image[c];
            rhs->rows[0][2 * k + c] = image[c];
        }
    }
    result = jmath_nmmatrix_transpose(rhs, column);
    if (result < 0) return result;
    result = jmath_nmmatrix_pseudoSolve(system, column, rhs, kFallbackSolveLimit);
    if (result < 0) return result;
    const double *h = rhs->rows[0];
    *m = jmath_matrix3{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
    return result;
}

// Everything after the base: normalise, solve in normalised coordinates, and
// take the solution back with the denormalising similarity.
int32_t fitFourPoints(jmath_xformPerspective *self, const jmath_vect *p00, const jmath_vect *p10,
                      const jmath_vect *p01, const jmath_vect *p11) {
    CleanupList<3> cleanup;
    jmath_nmmatrix system, rhs, column;
    jmath_nmmatrix *work[3] = {&system, &rhs, &column};
    int32_t result = orbnlxf::constructWorkMatrices(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);

    // The normalisation works in place: the caller's records stay as they are.
    jmath_vect n[4] = {*p00, *p10, *p01, *p11};
    jmath_matrix3 denorm;
    jmath_matrix3 &m = self->matrix;
    if (orbnlxf::xformPersp_normalizePoints(n, 4, &denorm) < 0) {
        // All four coincide: the constant map onto their centroid.
        m = denorm;
        m.m00 = 0.0;
        m.m11 = 0.0;
        return cleanup.finish(JMATH_OK);
    }

    const double x0 = n[0].x, y0 = n[0].y, x1 = n[1].x, y1 = n[1].y;
    const double x2 = n[2].x, y2 = n[2].y, x3 = n[3].x, y3 = n[3].y;
    const double w = (x1 - x3) * (y2 - y3) - (x2 - x3) * (y1 - y3);
    if (std::fabs(w) >= kCollinearCross) {
        const double r = 1.0 / w;
        const double sx = ((x3 + x0) - x1) - x2;
        const double sy = ((y3 + y0) - y1) - y2;
        const double m20 = (sx * (y2 - y3) - sy * (x2 - x3)) * r;
        const double m21 = (sy * (x1 - x3) - sx * (y1 - y3)) * r;
        m = jmath_matrix3{(m20 + 1.0) * x1 - x0, (m21 + 1.0) * x2 - x0, x0, (m20 + 1.0) * y1 - y0,
                          (m21 + 1.0) * y2 - y0, y0, m20, m21, 1.0};
    } else {
        result = solveFallback(n, &system, &rhs, &column, &m);
        if (result < 0) return cleanup.finish(result);
    }
    result = jmath_matrix3_initMultiply(&m, &denorm, &m);
    return cleanup.finish(result);
}

}  // namespace

extern "C" int32_t jmath_xformPerspective_construct4Points(jmath_xformPerspective *self, const jmath_vect *p00,
                                                           const jmath_vect *p10, const jmath_vect *p01,
                                                           const jmath_vect *p11) {
    return orbnlxf::constructObject<orbnlxf::PerspectiveClass>(
        self, [=](jmath_xformPerspective *x) { return fitFourPoints(x, p00, p10, p01, p11); });
}
