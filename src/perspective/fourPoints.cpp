// The homography that maps the unit square's corners onto four points.

#include "perspective/fitSupport.h"
#include "perspective/normalize.h"
#include "perspective/perspectiveClass.h"
#include "framework/thresholds.h"

#include <cmath>

namespace {

using orbnlxf::CleanupList;

// Below this the cross product of the normalised p11->p10 and p11->p01 says
// the three points are collinear and the closed form would divide by noise.
// Absolute, in the normalised frame (so relative to the points' spread).
constexpr double kCollinearCross = orbnlxf::kRoundingLevel;
// Singular values of the 8x8 fallback below s_max / this are dropped
// (relative).
constexpr double kFallbackSolveLimit = orbnlxf::kConditionLimit;

// The least-squares fallback for collinear p10, p01, p11: the eight
// equations of the four corners with m22 fixed at 1, solved for the minimum
// norm solution. Writes m00 .. m21 and m22 = 1 of the normalised matrix.
int32_t solveFallback(const jmath_vect *n, jmath_nmmatrix *system, jmath_nmmatrix *rhs, jmath_nmmatrix *column,
                      jmath_matrix3 *m) {
    constexpr int32_t kUnknowns = orbnlxf::kFixedM22Unknowns;
    int32_t result = jmath_nmmatrix_resize(system, kUnknowns, kUnknowns);
    if (result < 0) return result;
    result = jmath_nmmatrix_resize(rhs, 1, kUnknowns);
    if (result < 0) return result;
    // Corner k of the unit square onto point k: two equations each.
    static const jmath_vect kCorners[4] = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
    for (int k = 0; k < 4; ++k) {
        orbnlxf::homographyRows<kUnknowns>(kCorners[k], n[k], system->rows[2 * k], system->rows[2 * k + 1]);
        rhs->rows[0][2 * k] = n[k].x;
        rhs->rows[0][2 * k + 1] = n[k].y;
    }
    result = jmath_nmmatrix_transpose(rhs, column);
    if (result < 0) return result;
    result = jmath_nmmatrix_pseudoSolve(system, column, rhs, kFallbackSolveLimit);
    if (result < 0) return result;
    *m = orbnlxf::fixedM22Matrix(rhs->rows[0]);
    return result;
}

// Everything after the base: normalise, solve in normalised coordinates, and
// take the solution back with the denormalising similarity.
int32_t fitFourPoints(jmath_xformPerspective *self, const jmath_vect *p00, const jmath_vect *p10,
                      const jmath_vect *p01, const jmath_vect *p11) {
    CleanupList<3> cleanup;
    jmath_nmmatrix system, rhs, column;
    const orbnlxf::WorkMatrix work[3] = {{&system}, {&rhs}, {&column}};
    int32_t result = orbnlxf::takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);

    // The normalisation works in place: the caller's records stay as they are.
    jmath_vect n[4] = {*p00, *p10, *p01, *p11};
    jmath_matrix3 denorm;
    jmath_matrix3 &m = self->matrix;
    result = orbnlxf::xformPersp_normalizePoints(n, 4, &denorm);
    if (result == JMATH_ERR_DEGENERATE) {
        // All four coincide: the constant map onto their centroid.
        m = orbnlxf::constantMapOntoCentroid(denorm);
        return cleanup.finish(JMATH_OK);
    }
    // A non-finite point, or finite ones too far apart for any frame.
    if (result < 0) return cleanup.finish(result);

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
    return cleanup.finish(orbnlxf::representableFit(result, m, true));
}

}  // namespace

extern "C" int32_t jmath_xformPerspective_construct4Points(jmath_xformPerspective *self, const jmath_vect *p00,
                                                           const jmath_vect *p10, const jmath_vect *p01,
                                                           const jmath_vect *p11) {
    return orbnlxf::constructObject<orbnlxf::PerspectiveClass>(
        self, [=](jmath_xformPerspective *x) { return fitFourPoints(x, p00, p10, p01, p11); });
}
