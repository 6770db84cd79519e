// The linear least-squares homography: the direct linear transformation with
// m22 fixed at one, solved through its 8x8 normal equations in normalised
// coordinates. The library's one cancellable computation.

#include "perspective/normalize.h"
#include "perspective/perspectiveClass.h"
#include "perspective/fitSupport.h"
#include "framework/thresholds.h"

#include <cmath>

namespace {

using orbnlxf::CleanupList;

// Singular values of A^T A below s_max / this are dropped by the fallback
// (relative).
constexpr double kPseudoSolveLimit = orbnlxf::kConditionLimit;
// Reject ill-conditioned normal equations too, so that they take the
// minimum-norm fallback instead of a poor direct solution.
constexpr int32_t kLUConditioned = 1;
// A common destination point with both coordinates at most this is the
// origin, onto which no constant map is accepted. Absolute, in the caller's
// units.
constexpr double kOriginTolerance = orbnlxf::kRoundingLevel;

int32_t fitLinear(jmath_xformPerspective *self, const jmath_vect *callerDst, jmath_vect *dst, jmath_vect *src,
                  int32_t count) {
    CleanupList<7> cleanup;
    jmath_nmmatrix a, b, ata, atb, lu, x;
    const orbnlxf::WorkMatrix work[6] = {{&a}, {&b}, {&ata}, {&atb}, {&lu}, {&x}};
    int32_t result = orbnlxf::takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    if (count > INT32_MAX / 2) return cleanup.finish(JMATH_ERR_BAD_SHAPE);
    result = jmath_nmmatrix_resize(&a, 2 * count, orbnlxf::kFixedM22Unknowns);
    if (result < 0) return cleanup.finish(result);
    result = jmath_nmmatrix_resize(&b, 2 * count, 1);
    if (result < 0) return cleanup.finish(result);

    jmath_matrix3 ts, td;
    const int32_t srcFrame = orbnlxf::xformPersp_normalizePoints(src, count, &ts);
    const int32_t dstFrame = orbnlxf::xformPersp_normalizePoints(dst, count, &td);
    jmath_matrix3 &m = self->matrix;
    if (dstFrame == JMATH_ERR_DEGENERATE) {
        // Every destination is one point: the constant map onto it, refused
        // when that point is the origin.
        m = orbnlxf::constantMapOntoCentroid(td);
        const bool offOrigin =
            std::fabs(callerDst[0].x) > kOriginTolerance || std::fabs(callerDst[0].y) > kOriginTolerance;
        return cleanup.finish(offOrigin ? JMATH_OK : JMATH_ERR_SINGULAR);
    }
    // A non-finite destination is no common point: the fit refuses it as it
    // refuses a non-finite source, before any arithmetic runs on it; finite
    // points without a frame cannot be fitted.
    if (dstFrame == JMATH_ERR_NOT_FINITE || srcFrame == JMATH_ERR_NOT_FINITE)
        return cleanup.finish(JMATH_ERR_NOT_FINITE);
    if (dstFrame < 0) return cleanup.finish(dstFrame);
    if (srcFrame == JMATH_ERR_SINGULAR) return cleanup.finish(srcFrame);
    const bool srcCoincide = srcFrame == JMATH_ERR_DEGENERATE;

    for (int32_t i = 0; i < count; ++i) {
        orbnlxf::homographyRows<orbnlxf::kFixedM22Unknowns>(src[i], dst[i], a.rows[2 * i], a.rows[2 * i + 1]);
        b.rows[2 * i][0] = dst[i].x;
        b.rows[2 * i + 1][0] = dst[i].y;
    }
    result = jmath_nmmatrix_Tmultiply(&a, &a, &ata);
    if (result >= 0) result = jmath_nmmatrix_Tmultiply(&a, &b, &atb);
    if (result >= 0) result = jmath_nmmatrix_assign(&lu, &ata);
    if (result < 0) return cleanup.finish(result);

    result = jsys_attention_check();
    if (result < 0) return cleanup.finish(result);
    int32_t *pivots = nullptr;
    result = jmath_nmmatrix_LU(&lu, &pivots, kLUConditioned);
    cleanup.add(6, JSYS_CLEANUP_FREE_ALWAYS, &pivots, jsys_memory_free_internal);
    const bool usedPseudoInverse = result == JMATH_ERR_SINGULAR;
    if (usedPseudoInverse) {
        result = jsys_attention_check();
        if (result < 0) return cleanup.finish(result);
        result = jmath_nmmatrix_pseudoSolve(&ata, &atb, &x, kPseudoSolveLimit);
        if (result < 0) return cleanup.finish(result);
        result = jsys_attention_check();
        if (result < 0) return cleanup.finish(result);
    } else {
        if (result < 0) return cleanup.finish(result);
        result = jsys_attention_check();
        if (result < 0) return cleanup.finish(result);
        result = jmath_nmmatrix_transpose(&atb, &x);
        if (result >= 0) result = jmath_nmmatrix_LUbksubOW(&lu, &x, pivots);
        if (result < 0) return cleanup.finish(result);
    }

    m = orbnlxf::fixedM22Matrix(x.rows[0]);
    result = jmath_matrix3_initMultiply(&m, &td, &m);
    if (result < 0) return cleanup.finish(result);
    if (!srcCoincide) {
        jmath_matrix3 tsInverse;
        result = jmath_matrix3_getInverse(&ts, &tsInverse);
        if (result >= 0) result = jmath_matrix3_initMultiply(&m, &m, &tsInverse);
        if (result < 0) return cleanup.finish(result);
    }
    // Singular normal equations leave the fit undetermined: the minimum-norm
    // matrix stays in the object for inspection, but the fit has failed.
    if (usedPseudoInverse) result = JMATH_ERR_SINGULAR;
    return cleanup.finish(orbnlxf::representableFit(result, m, true));
}

}  // namespace

extern "C" int32_t jmath_xformPerspective_constructPointsAllowNonUnique(jmath_xformPerspective *self,
                                                                       const jmath_vect *dstPoints,
                                                                       const jmath_vect *srcPoints, int32_t count) {
    return orbnlxf::constructFromPairs(
        self, dstPoints, srcPoints, count, [=](jmath_xformPerspective *x, jmath_vect *dst, jmath_vect *src, int32_t n) {
            return fitLinear(x, dstPoints, dst, src, n);
        });
}
