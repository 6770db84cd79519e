// Homographies fixed by four point pairs: the one that maps the unit
// square's corners onto four points, and the one that maps four arbitrary
// points onto four others.

#include "perspective/fitSupport.h"
#include "perspective/normalize.h"
#include "perspective/perspectiveClass.h"
#include "framework/thresholds.h"

#include <cmath>
#include <utility>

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

// ---- Four arbitrary pairs ----------------------------------------------------

// Three points of a set whose triangle is thinner than this times the set's
// spread (its mean distance from the centroid) lie on one line as far as the
// exact solve can tell: the homography through them would amplify the
// rounding of the points by more than the inverse of this. Relative.
constexpr double kCollinearWidth = 1e-12;
// An m22 this small next to the largest entry is zero to rounding: a matrix
// divided by it would carry nothing but that rounding (relative).
constexpr double kUnitM22Level = orbnlxf::kRoundingLevel;

// Whether no three of four normalised points (spread sqrt(2)) lie within
// kCollinearWidth of the spread of one line. The narrowest strip holding a
// triangle is its smallest height, twice its area over its longest side.
// A NaN fails.
bool noThreeCollinear(const jmath_vect *n) {
    static const int32_t kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto &t : kTriples) {
        const jmath_vect a = n[t[0]], b = n[t[1]], c = n[t[2]];
        const double abx = b.x - a.x, aby = b.y - a.y, acx = c.x - a.x, acy = c.y - a.y;
        const double bcx = c.x - b.x, bcy = c.y - b.y;
        const double longest =
            std::sqrt(std::fmax(abx * abx + aby * aby, std::fmax(acx * acx + acy * acy, bcx * bcx + bcy * bcy)));
        const double twiceArea = std::fabs(abx * acy - aby * acx);
        if (!(twiceArea >= kCollinearWidth * orbnlxf::kSqrt2 * longest)) return false;
    }
    return true;
}

// The null vector of the 8 x 9 homogeneous system of four pairs, h with
// a h = 0, by Gaussian elimination with complete pivoting: the column left
// without a pivot is set to one. Unlike fixing m22 at one this needs no
// assumption on where the line sent to infinity runs (m22 = 0 when it passes
// through the source centroid). a is overwritten. Fails with
// JMATH_ERR_SINGULAR on a zero pivot (rank below eight), which the
// collinearity test leaves to rounding alone.
int32_t homogeneousNullVector(double (&a)[8][9], double (&h)[9]) {
    constexpr int32_t kRows = 8, kColumns = 9;
    // Columns are swapped in place, so that every loop runs over contiguous
    // entries; column[j] remembers which unknown column j holds.
    int32_t column[kColumns];
    for (int32_t j = 0; j < kColumns; ++j) column[j] = j;
    // The largest entry of the remaining block, found while it is formed.
    int32_t pivotRow = 0, pivotColumn = 0;
    double largest = 0.0;
    for (int32_t i = 0; i < kRows; ++i) {
        for (int32_t j = 0; j < kColumns; ++j) {
            const double v = std::fabs(a[i][j]);
            if (v > largest) {
                largest = v;
                pivotRow = i;
                pivotColumn = j;
            }
        }
    }
    for (int32_t k = 0; k < kRows; ++k) {
        if (!(largest > 0.0)) return JMATH_ERR_SINGULAR;
        if (pivotRow != k) {
            for (int32_t j = 0; j < kColumns; ++j) std::swap(a[k][j], a[pivotRow][j]);
        }
        if (pivotColumn != k) {
            for (int32_t i = 0; i < kRows; ++i) std::swap(a[i][k], a[i][pivotColumn]);
            std::swap(column[k], column[pivotColumn]);
        }
        const double inversePivot = 1.0 / a[k][k];
        largest = 0.0;
        for (int32_t i = k + 1; i < kRows; ++i) {
            const double f = a[i][k] * inversePivot;
            for (int32_t j = k + 1; j < kColumns; ++j) {
                a[i][j] -= f * a[k][j];
                const double v = std::fabs(a[i][j]);
                if (v > largest) {
                    largest = v;
                    pivotRow = i;
                    pivotColumn = j;
                }
            }
        }
    }
    double x[kColumns];
    x[kRows] = 1.0;
    for (int32_t k = kRows - 1; k >= 0; --k) {
        double v = 0.0;
        for (int32_t j = k + 1; j < kColumns; ++j) v -= a[k][j] * x[j];
        x[k] = v / a[k][k];
    }
    for (int32_t j = 0; j < kColumns; ++j) h[column[j]] = x[j];
    return JMATH_OK;
}

// The similarity that takes caller points into the normalised frame, the
// inverse of the normalisation's denorm [1/s 0 cx; 0 1/s cy; 0 0 1].
jmath_matrix3 normalizing(const jmath_matrix3 &denorm) {
    const double s = 1.0 / denorm.m00;
    return jmath_matrix3{s, 0.0, -s * denorm.m02, 0.0, s, -s * denorm.m12, 0.0, 0.0, 1.0};
}

// Both sets normalised, the exact homography solved between the two frames
// and taken back: offset data lose nothing to their offset, and nothing
// composes two nearly singular maps.
int32_t fitFourPairs(jmath_xformPerspective *self, const jmath_vect *dstPoints, const jmath_vect *srcPoints) {
    jmath_vect src[4] = {srcPoints[0], srcPoints[1], srcPoints[2], srcPoints[3]};
    jmath_vect dst[4] = {dstPoints[0], dstPoints[1], dstPoints[2], dstPoints[3]};
    jmath_matrix3 srcDenorm, dstDenorm;
    const int32_t srcFrame = orbnlxf::xformPersp_normalizePoints(src, 4, &srcDenorm);
    const int32_t dstFrame = orbnlxf::xformPersp_normalizePoints(dst, 4, &dstDenorm);
    // What the points are comes before how they lie: a non-finite
    // coordinate, then a set with no frame, then collinear points (four
    // coincident ones among them).
    if (srcFrame == JMATH_ERR_NOT_FINITE || dstFrame == JMATH_ERR_NOT_FINITE) return JMATH_ERR_NOT_FINITE;
    if (srcFrame == JMATH_ERR_SINGULAR || dstFrame == JMATH_ERR_SINGULAR) return JMATH_ERR_SINGULAR;
    if (srcFrame < 0 || dstFrame < 0) return JMATH_ERR_DEGENERATE;
    if (!noThreeCollinear(src) || !noThreeCollinear(dst)) return JMATH_ERR_DEGENERATE;

    double a[8][9] = {};
    for (int32_t k = 0; k < 4; ++k) {
        orbnlxf::homographyRows<orbnlxf::kHomogeneousUnknowns>(src[k], dst[k], a[2 * k], a[2 * k + 1]);
    }
    double h[9];
    int32_t result = homogeneousNullVector(a, h);
    if (result < 0) return result;
    jmath_matrix3 &m = self->matrix;
    m = jmath_matrix3{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]};
    result = jmath_matrix3_initMultiply(&m, &dstDenorm, &m);
    if (result < 0) return result;
    const jmath_matrix3 srcNormalize = normalizing(srcDenorm);
    result = jmath_matrix3_initMultiply(&m, &m, &srcNormalize);
    if (result < 0) return result;

    // m22 = 1 like every fit, unless the caller's origin lies on or next to
    // the line sent to infinity: then the largest entry becomes one.
    const double *e = &m.m00;
    int32_t largest = 0;
    for (int32_t i = 1; i < 9; ++i) {
        if (std::fabs(e[i]) > std::fabs(e[largest])) largest = i;
    }
    // Divided, not multiplied by a reciprocal: the chosen entry becomes one
    // exactly.
    const int32_t unit = std::fabs(m.m22) >= kUnitM22Level * std::fabs(e[largest]) ? 8 : largest;
    const double divisor = e[unit];
    double *scaled = &m.m00;
    for (int32_t i = 0; i < 9; ++i) scaled[i] /= divisor;
    scaled[unit] = 1.0;
    return orbnlxf::representableFit(result, m, true);
}

}  // namespace

extern "C" int32_t jmath_xformPerspective_construct4Points(jmath_xformPerspective *self, const jmath_vect *p00,
                                                           const jmath_vect *p10, const jmath_vect *p01,
                                                           const jmath_vect *p11) {
    return orbnlxf::constructObject<orbnlxf::PerspectiveClass>(
        self, [=](jmath_xformPerspective *x) { return fitFourPoints(x, p00, p10, p01, p11); });
}

extern "C" int32_t jmath_xformPerspective_construct4Pairs(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                                          const jmath_vect *srcPoints) {
    return orbnlxf::constructObject<orbnlxf::PerspectiveClass>(
        self, [=](jmath_xformPerspective *x) { return fitFourPairs(x, dstPoints, srcPoints); });
}
