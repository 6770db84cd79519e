// Homographies fitted to many point pairs on bare matrices: the homogeneous
// linear estimate and its Levenberg-Marquardt refinement.

#include "perspective/normalize.h"
#include "perspective/residual.h"
#include "perspective/perspectiveClass.h"
#include "perspective/fitSupport.h"
#include "framework/thresholds.h"

#include <cmath>
#include <limits>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::kFixedM22Unknowns;
using orbnlxf::releaseAs;

// The initial estimate's m22 must be at least this to be divided by:
// absolute, and so relative to the estimate too, which is a unit vector.
constexpr double kMinimumM22 = orbnlxf::kRoundingLevel;
// What the refinement asks of the solver.
constexpr int32_t kMaxIterations = 100;
constexpr double kStepTolerance = 1e-8;
constexpr double kReductionTolerance = 1e-8;
// Scale the damping by the diagonal of the normal matrix.
constexpr int32_t kMarquardtScaling = 1;
// The rounding of one squared residual, relative to the squares it sums.
constexpr double kCostRounding = orbnlxf::kRoundingLevel;

using orbnlxf::xformPersp_fitContext;
using orbnlxf::xformPersp_residual;

// The solver keeps only steps that lower its cost, but in badly scaled
// coordinates a start far from every minimum can leave it where it began,
// at a matrix that explains nothing of the data. The refinement's result
// must be at least as good as two members of the model it knows: its start,
// and the constant map onto the destinations' centroid (all of m00 .. m21
// zero but m02, m12), whose cost is the destinations' spread about their
// centroid, taken about the first destination so that an offset far beyond
// the spread does not cancel it away. Worse than either is no minimiser.
// The costs are compared up to the rounding of their sums, relative to them
// and to the squared size of the destinations; a NaN fails. One pass.
bool improvesOnKnownMembers(const double *result, const double *start, const xformPersp_fitContext &c) {
    if (c.srcCount < 1) return false;  // the solver takes no empty system; nothing to compare either
    const jmath_vect first = c.dstPoints[0];
    double cost = 0.0, startCost = 0.0, sumX = 0.0, sumY = 0.0, spread = 0.0, size = 0.0;
    for (int32_t i = 0; i < c.srcCount; ++i) {
        const jmath_vect s = c.srcPoints[i], d = c.dstPoints[i];
        double rx, ry;
        if (!orbnlxf::xformPersp_pairResidual(result, s, d, &rx, &ry)) return false;
        cost += rx * rx + ry * ry;
        if (orbnlxf::xformPersp_pairResidual(start, s, d, &rx, &ry)) {
            startCost += rx * rx + ry * ry;
        } else {
            startCost = std::numeric_limits<double>::infinity();
        }
        const double ux = d.x - first.x, uy = d.y - first.y;
        sumX += ux;
        sumY += uy;
        spread += ux * ux + uy * uy;
        size += d.x * d.x + d.y * d.y;
    }
    const double constantCost = spread - (sumX * sumX + sumY * sumY) / c.srcCount;
    const double slack = 1.0 + c.srcCount * kCostRounding;
    const double roundingFloor = kCostRounding * kCostRounding * size;
    return cost <= startCost * slack + roundingFloor && cost <= constantCost * slack + roundingFloor;
}

// The common body of both refinements: the linear estimate scaled to
// m22 = 1, then minimised by the solver; h gets the minimiser with m22 = 1,
// or keeps the scaled start when the result is no minimiser
// (JMATH_ERR_NOT_CONVERGED). The points are only read.
int32_t xformPersp_fitNL(const jmath_vect *srcPoints, const jmath_vect *dstPoints, int32_t count,
                         jmath_matrix3 *h) {
    CleanupList<2> cleanup;
    jmath_nmmatrix parameters;
    int32_t result = jmath_nmmatrix_construct(&parameters);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &parameters, releaseAs<jmath_nmmatrix, jmath_nmmatrix_destruct>);
    jmath_levmarqsolve solver;
    result = jmath_levmarqsolve_construct(&solver);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ALWAYS, &solver, releaseAs<jmath_levmarqsolve, jmath_levmarqsolve_destruct>);

    result = jmath_xformPersp_findInitH(srcPoints, dstPoints, count, h);
    if (result < 0) return cleanup.finish(result);
    if (!(std::fabs(h->m22) >= kMinimumM22)) return cleanup.finish(JMATH_ERR_SINGULAR);
    result = jmath_matrix3_scale(h, 1.0 / h->m22);
    if (result < 0) return cleanup.finish(result);

    result = jmath_nmmatrix_resize(&parameters, 1, kFixedM22Unknowns);
    if (result < 0) return cleanup.finish(result);
    const double start[kFixedM22Unknowns] = {h->m00, h->m01, h->m02, h->m10, h->m11, h->m12, h->m20, h->m21};
    for (int32_t j = 0; j < kFixedM22Unknowns; ++j) parameters.rows[0][j] = start[j];

    xformPersp_fitContext context{srcPoints, dstPoints, count, count};
    result = jmath_levmarqsolve_setSys(&solver, xformPersp_residual, jmath_levmarqsolve_compnumericjacob, 2 * count,
                                       kFixedM22Unknowns, &parameters, kMarquardtScaling, &context);
    if (result < 0) return cleanup.finish(result);
    solver.maxIterations = kMaxIterations;
    solver.stepTolerance = kStepTolerance;
    solver.reductionTolerance = kReductionTolerance;
    jmath_levmarqsolve_report report;
    result = jmath_levmarqsolve_minimize(&solver, &report);
    if (result < 0) return cleanup.finish(result);
    const double *p = solver.parameters.rows[0];
    if (!improvesOnKnownMembers(p, start, context)) return cleanup.finish(JMATH_ERR_NOT_CONVERGED);
    *h = jmath_matrix3{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], h->m22};
    return cleanup.finish(result);
}

// The last step of both refinements; no test guards this division.
int32_t scaleToUnitM22(jmath_matrix3 *h) { return jmath_matrix3_scale(h, 1.0 / h->m22); }

// The nonlinear fit as the object's set-up step, on the entry's copies of
// the caller's points; the denormalising matrices are not kept.
int32_t fitPoints(jmath_xformPerspective *self, jmath_vect *dst, jmath_vect *src, int32_t count) {
    jmath_matrix3 srcDenorm, dstDenorm;
    return jmath_xformPersp_findHomogNLNorm(src, dst, count, &self->matrix, &srcDenorm, &dstDenorm);
}

}  // namespace

extern "C" {

// The design matrix has 2 count rows; everything after it (A^T A, its
// decomposition) is 9x9, so the cost beyond building A does not grow with
// count. NaN in the points reaches the decomposition, which refuses it.
int32_t jmath_xformPersp_findInitH(const jmath_vect *srcPoints, const jmath_vect *dstPoints, int32_t count,
                                   jmath_matrix3 *h) {
    constexpr int32_t kUnknowns = orbnlxf::kHomogeneousUnknowns;
    CleanupList<5> cleanup;
    jmath_nmmatrix a, n, u, s, v;
    const orbnlxf::WorkMatrix work[5] = {{&a}, {&n}, {&u}, {&s}, {&v}};
    int32_t result = orbnlxf::takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    // Checked before 2 count is formed: it must not overflow either way.
    if (count < 0 || count > INT32_MAX / 2) return cleanup.finish(JMATH_ERR_BAD_SHAPE);
    result = jmath_nmmatrix_resize(&a, 2 * count, kUnknowns);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < count; ++i) {
        orbnlxf::homographyRows<kUnknowns>(srcPoints[i], dstPoints[i], a.rows[2 * i], a.rows[2 * i + 1]);
    }
    result = jmath_nmmatrix_square(&a, &n);
    if (result < 0) return cleanup.finish(result);
    result = jmath_nmmatrix_decompose(&n, &u, &s, &v);
    // A^T A holds fourth powers of the coordinates: finite points beyond
    // about 1e77 overflow it, and the estimate cannot be formed.
    if (result == JMATH_ERR_NOT_FINITE && orbnlxf::pointsAreFinite(srcPoints, count) &&
        orbnlxf::pointsAreFinite(dstPoints, count))
        result = JMATH_ERR_SINGULAR;
    if (result < 0) return cleanup.finish(result);
    // The smallest singular value, the first among equals.
    int32_t chosen = 0;
    for (int32_t j = 1; j < n.numRows; ++j)
        if (s.rows[j][j] < s.rows[chosen][chosen]) chosen = j;
    *h = jmath_matrix3{v.rows[0][chosen], v.rows[1][chosen], v.rows[2][chosen], v.rows[3][chosen], v.rows[4][chosen],
                       v.rows[5][chosen], v.rows[6][chosen], v.rows[7][chosen], v.rows[8][chosen]};
    return cleanup.finish(result);
}

int32_t jmath_xformPersp_findHomogNL(const jmath_vect *srcPoints, const jmath_vect *dstPoints, int32_t count,
                                     jmath_matrix3 *h) {
    int32_t result = xformPersp_fitNL(srcPoints, dstPoints, count, h);
    if (result >= 0) result = scaleToUnitM22(h);
    // A non-finite report comes only after the estimate has checked count.
    const bool finite = result != JMATH_ERR_NOT_FINITE ||
                        (orbnlxf::pointsAreFinite(srcPoints, count) && orbnlxf::pointsAreFinite(dstPoints, count));
    return orbnlxf::representableFit(result, *h, finite);
}

// The same fit in normalised coordinates, taken back by
// H = dstDenorm * H * srcDenorm^-1. A set whose points all coincide has no
// frame to normalise in: JMATH_ERR_SINGULAR, the other set untouched when it
// is the source.
int32_t jmath_xformPersp_findHomogNLNorm(jmath_vect *srcPoints, jmath_vect *dstPoints, int32_t count,
                                         jmath_matrix3 *h, jmath_matrix3 *srcDenorm, jmath_matrix3 *dstDenorm) {
    if (orbnlxf::xformPersp_normalizePoints(srcPoints, count, srcDenorm) < 0) return JMATH_ERR_SINGULAR;
    if (orbnlxf::xformPersp_normalizePoints(dstPoints, count, dstDenorm) < 0) return JMATH_ERR_SINGULAR;
    // From here on both sets are finite and normalised.
    int32_t result = xformPersp_fitNL(srcPoints, dstPoints, count, h);
    if (result < 0) return orbnlxf::representableFit(result, *h, true);
    jmath_matrix3 t, srcNormalize;
    result = jmath_matrix3_initMultiply(&t, dstDenorm, h);
    if (result < 0) return result;
    result = jmath_matrix3_getInverse(srcDenorm, &srcNormalize);
    if (result < 0) return orbnlxf::representableFit(result, *h, true);
    result = jmath_matrix3_initMultiply(h, &t, &srcNormalize);
    if (result < 0) return result;
    return orbnlxf::representableFit(scaleToUnitM22(h), *h, true);
}

int32_t jmath_xformPerspective_constructPointsAllowUnique(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                                          const jmath_vect *srcPoints, int32_t count) {
    return orbnlxf::constructFromPairs(self, dstPoints, srcPoints, count, fitPoints);
}

int32_t jmath_xformPerspective_constructPoints(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                               const jmath_vect *srcPoints, int32_t count) {
    return jmath_xformPerspective_constructPointsAllowUnique(self, dstPoints, srcPoints, count);
}

}  // extern "C"
