// Least-squares fits of the deformation's targets: to point pairs and to lines.
//
// Both fits rest on one observation: the interpolating (or smoothing) spline
// through fixed control points is linear in its targets. With S the first n
// columns of the inverse spline system and E the kernel-and-affine values at
// m sample points, A = E S (m x n) carries one coordinate of the n targets to
// the spline's values at the samples, so a fit of targets to observations at
// the samples is an ordinary linear least-squares problem in A.

#include "deform/kernel.h"
#include "deform/solveLanes.h"
#include "deform/spline.h"

#include "framework/cleanup.h"
#include "framework/work.h"

#include <orbnlxf/xformDeform.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::DeformFrame;
using orbnlxf::allFiniteValues;
using orbnlxf::checkSmoothness;
using orbnlxf::copyPoints;
using orbnlxf::reservePoints;
using orbnlxf::releaseAs;

// The pair fit interpolates: its spline has no smoothing.
constexpr double kInterpolating = 0.0;
// The line fit's normal matrix is symmetric positive semidefinite: the solve
// reads its lower triangle and takes the minimum-norm solution when it is
// (nearly) singular, so that directions the lines leave free get nothing.
constexpr int32_t kSymmetricSolve = 1;
// Condition limit of that solve: beyond anything double precision resolves,
// so the solve's own rounding bound decides when to fall back.
constexpr double kSolveConditionLimit = 1e20;
// Factorise the pair fit's normal matrix under the plain singularity rule.
constexpr int32_t kLUPlain = 0;
// Counts beyond this would overflow the int32 sizes n + 3 and 2 n of the
// working matrices; no allocation could hold them anyway.
constexpr int32_t kMaxControlPoints = (INT32_MAX - 3) / 2;

// The screening shared by the exported fits, before any work: counts that
// cannot give a fit, then a smoothness that is no weight.
int32_t checkCounts(int32_t count, int32_t sampleCount) {
    if (count < 3) return JMATH_ERR_FEW_ACTIVE_POINTS;
    if (sampleCount < 1) return JMATH_ERR_FEW_POINTS;
    if (count > kMaxControlPoints) return JMATH_ERR_BAD_SHAPE;
    return JMATH_OK;
}

// The map p -> (p - centre) * scale of a frame, as an affine record.
int32_t normalisingMap(const DeformFrame &frame, jmath_xformLinear *out) {
    const double s = frame.scale;
    return jmath_xformLinear_initMatrixTransElements(out, s, 0.0, 0.0, s, -s * frame.centerX, -s * frame.centerY);
}

// The map back from a frame. A frame's scale is sqrt 2 over the points'
// mean spread, so finite points spread near the top of the double range give
// a scale whose square (the determinant) underflows: such points are beyond
// what a double frame can hold, not a singular configuration.
int32_t frameInverse(const jmath_xformLinear *normalising, jmath_xformLinear *back) {
    const int32_t result = jmath_xformLinear_getInverse(normalising, back);
    return result == JMATH_ERR_SINGULAR ? JMATH_ERR_BAD_POINTS : result;
}

// Rows of E for the samples s[0 .. rows-1], into e (already rows x (n + 3)):
// E[j][i] = K(|s_j - q_i|^2), then s_j.x, s_j.y, 1, so that row j times a
// coefficient vector is the spline's value at s_j. The kernel values in SIMD
// lanes, as the system's. NaN coordinates give NaN entries, which every later
// factorisation refuses.
void fillEvalRows(const jmath_vect *q, int32_t n, const jmath_vect *s, int32_t rows, jmath_nmmatrix *e) {
    for (int32_t j = 0; j < rows; ++j) {
        double *row = e->rows[j];
        const double x = s[j].x, y = s[j].y;
        orbnlxf::kernelRow(q, n, x, y, row);
        row[n] = x;
        row[n + 1] = y;
        row[n + 2] = 1.0;
    }
}

// E (m x (n + 3)) = the spline's basis at the m samples s for the n centres
// q, both in one frame. Cost m n kernel values (one logarithm each).
int32_t xformDeform_buildEvalMat(const jmath_vect *q, int32_t n, const jmath_vect *s, int32_t m,
                                 jmath_nmmatrix *e) {
    const int32_t result = jmath_nmmatrix_resize(e, m, n + 3);
    if (result < 0) return result;
    fillEvalRows(q, n, s, m, e);
    return result;
}

// The fits stream their samples through blocks of this many rows: E, A and
// the design rows of one block stay in cache between the products, and no
// matrix of the samples' size (fresh pages, each a page fault) is made.
constexpr int32_t kSampleBlock = 512;

// m shaped rows x columns. Reshaping clears, so an unchanged shape is left
// alone: every element of a block is written before it is read.
int32_t shapeBlock(jmath_nmmatrix *m, int32_t rows, int32_t columns) {
    if (m->numRows == rows && m->numColumns == columns) return JMATH_OK;
    return jmath_nmmatrix_resize(m, rows, columns);
}

// sum += part, element by element, both of sum's shape.
void accumulate(jmath_nmmatrix *sum, const jmath_nmmatrix *part) {
    for (int32_t i = 0; i < sum->numRows; ++i) {
        double *to = sum->rows[i];
        const double *from = part->rows[i];
        for (int32_t k = 0; k < sum->numColumns; ++k) to[k] += from[k];
    }
}

// samples = the sample points normalised in their own frame, controls = the
// control points mapped into it; *toSamples: the frame's normalising map.
int32_t intoSampleFrame(const jmath_vect *controlPoints, int32_t n, const jmath_vect *samplePoints, int32_t m,
                        jmath_vect *samples, jmath_vect *controls, jmath_xformLinear *toSamples) {
    std::copy_n(samplePoints, m, samples);
    DeformFrame sampleFrame;
    int32_t result = orbnlxf::xformDeform_normalizePoints(samples, m, &sampleFrame);
    if (result >= 0) result = normalisingMap(sampleFrame, toSamples);
    for (int32_t i = 0; i < n && result >= 0; ++i) {
        result = jmath_xformLinear_mapPoint(toSamples, &controlPoints[i], &controls[i]);
    }
    return result;
}

// The spline system L and evaluation matrix E of the n control points at the
// m samples, both in the frame of the samples, and the two frames' maps back
// to caller coordinates (targetDenorm: the targets' frame, or the identity
// without targets). The counts are valid and the points finite. Cost m n + n^2
// kernel values. On failure the frames are untouched; the matrices may hold
// a partial result.
int32_t buildAllMats(const jmath_vect *controlPoints, const jmath_vect *targetPoints, int32_t n,
                     const jmath_vect *samplePoints, int32_t m, jmath_nmmatrix *systemMat, jmath_nmmatrix *evalMat,
                     jmath_xformLinear *sampleDenorm, jmath_xformLinear *targetDenorm, double smoothness) {
    CleanupList<3> cleanup;
    jmath_vect *samples = nullptr, *controls = nullptr, *targets = nullptr;
    int32_t result = reservePoints(cleanup, 0, m, &samples);
    if (result < 0) return cleanup.finish(result);
    result = reservePoints(cleanup, 1, n, &controls);
    if (result < 0) return cleanup.finish(result);
    if (targetPoints != nullptr) {
        result = copyPoints(cleanup, 2, targetPoints, n, &targets);
        if (result < 0) return cleanup.finish(result);
    }

    jmath_xformLinear toSamples, fromSamples, fromTargets;
    result = intoSampleFrame(controlPoints, n, samplePoints, m, samples, controls, &toSamples);
    if (result < 0) return cleanup.finish(result);
    if (targets != nullptr) {
        DeformFrame targetFrame;
        result = orbnlxf::xformDeform_normalizePoints(targets, n, &targetFrame);
        if (result >= 0) result = normalisingMap(targetFrame, &fromTargets);
        if (result >= 0) result = frameInverse(&fromTargets, &fromTargets);
    } else {
        result = jmath_xformLinear_initIdentity(&fromTargets);
    }
    if (result >= 0) result = frameInverse(&toSamples, &fromSamples);
    if (result < 0) return cleanup.finish(result);

    result = xformDeform_buildEvalMat(controls, n, samples, m, evalMat);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::xformDeform_buildSystemMat(controls, n, systemMat, smoothness);
    if (result < 0) return cleanup.finish(result);

    *sampleDenorm = fromSamples;
    *targetDenorm = fromTargets;
    return cleanup.finish(result);
}

}  // namespace

extern "C" {

// Screens the input, then builds as described at buildAllMats above: the
// counts (count >= 3, sampleCount >= 1), the smoothness (>= 0 and finite)
// and every point finite, in that order, before anything is written.
int32_t jmath_xformDeform_buildAllMats(const jmath_vect *controlPoints, const jmath_vect *targetPoints, int32_t count,
                                       const jmath_vect *samplePoints, int32_t sampleCount, jmath_nmmatrix *systemMat,
                                       jmath_nmmatrix *evalMat, jmath_xformLinear *sampleDenorm,
                                       jmath_xformLinear *targetDenorm, double smoothness) {
    int32_t result = checkCounts(count, sampleCount);
    if (result < 0) return result;
    result = checkSmoothness(smoothness);
    if (result < 0) return result;
    const bool finite = orbnlxf::allFinite(controlPoints, count) && orbnlxf::allFinite(samplePoints, sampleCount) &&
                        (targetPoints == nullptr || orbnlxf::allFinite(targetPoints, count));
    if (!finite) return JMATH_ERR_BAD_POINTS;
    return buildAllMats(controlPoints, targetPoints, count, samplePoints, sampleCount, systemMat, evalMat,
                        sampleDenorm, targetDenorm, smoothness);
}

// The targets t (n per coordinate) minimising sum_j |f_t(src_j) - dst_j|^2
// for the interpolating spline f_t through the control points, by the normal
// equations of A = E S: N = A^T A, N X = A^T dst.x, N Y = A^T dst.y, one LU
// shared by both coordinates. Only the sources are normalised; the targets
// come out in the destinations' units. Squaring A squares its condition
// number: about cond(A)^2 eps relative error in the targets. N and the
// right-hand sides are summed over blocks of samples, so A is never held
// whole; the fitted images are the fitted spline's values, E (S X).
//
// Cost: the (n + 3)^2 system's inversion (2 n^3), the m x n product
// (m n^2), the normal matrix (m n^2 / 2), one LU ((2/3) n^3) and 2 m n
// kernel values; working matrices of n^2 and of kSampleBlock (n + 3)
// doubles.
//
// Non-finite points are refused before any work (JMATH_ERR_BAD_POINTS), and
// so are targets that overflow from finite but enormous destinations. The
// outputs are written only once every solve has succeeded.
static int32_t fitPairs(const jmath_vect *controlPoints, int32_t count, const jmath_vect *srcPoints,
                        const jmath_vect *dstPoints, int32_t pairCount, double *meanResidual,
                        jmath_vect *fittedTargets) {
    int32_t result = checkCounts(count, pairCount);
    if (result < 0) return result;
    const bool finite = orbnlxf::allFinite(controlPoints, count) && orbnlxf::allFinite(srcPoints, pairCount) &&
                        orbnlxf::allFinite(dstPoints, pairCount);
    if (!finite) return JMATH_ERR_BAD_POINTS;
    const int32_t n = count, m = pairCount;

    CleanupList<14> cleanup;
    jmath_nmmatrix l, lInverse, e, a, t, rhs, normal, product, x, y;
    const orbnlxf::WorkMatrix work[10] = {{&l},      {&lInverse}, {&e},       {&a}, {&t},
                                          {&rhs},    {&normal},   {&product}, {&x}, {&y}};
    result = orbnlxf::takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    jmath_vect *samples = nullptr, *controls = nullptr;
    double *coefficients = nullptr;
    result = reservePoints(cleanup, 10, m, &samples);
    if (result >= 0) result = reservePoints(cleanup, 11, n, &controls);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(12, JSYS_CLEANUP_FREE_ALWAYS, &coefficients, jsys_memory_free_internal);

    jmath_xformLinear toSamples, fromSamples;
    result = intoSampleFrame(controlPoints, n, srcPoints, m, samples, controls, &toSamples);
    if (result >= 0) result = frameInverse(&toSamples, &fromSamples);
    if (result >= 0) result = orbnlxf::xformDeform_buildSystemMat(controls, n, &l, kInterpolating);
    if (result < 0) return cleanup.finish(result);
    // Singular control points are the caller's mistake here: no fallback.
    result = jmath_nmmatrix_inverse(&l, &lInverse);
    if (result < 0) return cleanup.finish(result);
    jmath_nmmatrix_subBlock s;
    result = jmath_nmmatrix_subBlock_init(&s);
    if (result >= 0) result = jmath_nmmatrix_subBlock_setRange(&s, &lInverse, 0, n + 2, 0, n - 1);
    if (result >= 0) result = jmath_nmmatrix_resize(&normal, n, n);
    if (result >= 0) result = jmath_nmmatrix_resize(&x, 1, n);
    if (result >= 0) result = jmath_nmmatrix_resize(&y, 1, n);
    if (result < 0) return cleanup.finish(result);
    for (int32_t j0 = 0; j0 < m; j0 += kSampleBlock) {
        const int32_t rows = std::min(kSampleBlock, m - j0);
        result = shapeBlock(&e, rows, n + 3);
        if (result >= 0) result = shapeBlock(&t, 2, rows);
        if (result < 0) return cleanup.finish(result);
        fillEvalRows(controls, n, samples + j0, rows, &e);
        for (int32_t j = 0; j < rows; ++j) {
            t.rows[0][j] = dstPoints[j0 + j].x;
            t.rows[1][j] = dstPoints[j0 + j].y;
        }
        result = jmath_nmmatrix_multiplyMBM(&e, &s, &a);
        if (result >= 0) result = jmath_nmmatrix_square(&a, &product);
        if (result >= 0) result = jmath_nmmatrix_multiply(&t, &a, &rhs);
        if (result < 0) return cleanup.finish(result);
        accumulate(&normal, &product);
        for (int32_t i = 0; i < n; ++i) {
            x.rows[0][i] += rhs.rows[0][i];
            y.rows[0][i] += rhs.rows[1][i];
        }
    }

    int32_t *pivots = nullptr;
    result = jmath_nmmatrix_LU(&normal, &pivots, kLUPlain);
    cleanup.add(13, JSYS_CLEANUP_FREE_ALWAYS, &pivots, jsys_memory_free_internal);
    if (result >= 0) result = jmath_nmmatrix_LUbksubOW(&normal, &x, pivots);
    if (result >= 0) result = jmath_nmmatrix_LUbksubOW(&normal, &y, pivots);
    if (result < 0) return cleanup.finish(result);
    const double *fitX = x.rows[0], *fitY = y.rows[0];
    if (!allFiniteValues(fitX, n) || !allFiniteValues(fitY, n)) return cleanup.finish(JMATH_ERR_BAD_POINTS);

    // The fitted spline's coefficients S X and S Y (sample frame), then its
    // values at the sources.
    const int32_t rowCount = n + 3;
    result = jsys_memory_alloc_internal(2 * static_cast<uint64_t>(rowCount) * sizeof(double), &coefficients);
    if (result < 0) return cleanup.finish(result);
    double *cx = coefficients, *cy = coefficients + rowCount;
    for (int32_t r = 0; r < rowCount; ++r) {
        const double *row = lInverse.rows[r];
        double sx = 0.0, sy = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            sx += row[i] * fitX[i];
            sy += row[i] * fitY[i];
        }
        cx[r] = sx;
        cy[r] = sy;
    }
    // hypot: residuals of enormous destinations stay finite where they can.
    double sum = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        const double u = samples[j].x, v = samples[j].y;
        const orbnlxf::KernelSums k = orbnlxf::kernelSum(controls, cx, cy, n, u, v);
        const double fx = cx[n + 2] + cx[n] * u + cx[n + 1] * v + k.x;
        const double fy = cy[n + 2] + cy[n] * u + cy[n + 1] * v + k.y;
        sum += std::hypot(fx - dstPoints[j].x, fy - dstPoints[j].y);
    }
    const double mean = sum / m;
    if (!std::isfinite(mean)) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    for (int32_t i = 0; i < n; ++i) {
        result = jmath_vect_init(&fittedTargets[i], fitX[i], fitY[i]);
        if (result < 0) return cleanup.finish(result);
    }
    *meanResidual = mean;
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_lsFitPoints(const jmath_vect *controlPoints, int32_t count, const jmath_vect *srcPoints,
                                      const jmath_vect *dstPoints, int32_t pairCount, double *meanResidual,
                                      jmath_vect *fittedTargets) {
    return orbnlxf::unrepresentable(
        fitPairs(controlPoints, count, srcPoints, dstPoints, pairCount, meanResidual, fittedTargets));
}

// The fit is jmath_xformDeform_lsFitPoints; the object it pairs with starts
// as the identity.
int32_t jmath_xformDeform_constructLSPts(jmath_xformDeform *self) { return jmath_xformDeform_construct(self); }

// The screening of the line fit: counts, smoothness, then every value finite.
static int32_t screenLines(const jmath_vect *controlPoints, int32_t count, const jmath_vect *linePoints,
                           const double *lineAngles, const jmath_vect *samplePoints, const double *weights,
                           int32_t sampleCount, double smoothness) {
    int32_t result = checkCounts(count, sampleCount);
    if (result < 0) return result;
    result = checkSmoothness(smoothness);
    if (result < 0) return result;
    const bool finite = orbnlxf::allFinite(controlPoints, count) && orbnlxf::allFinite(linePoints, sampleCount) &&
                        orbnlxf::allFinite(samplePoints, sampleCount) && allFiniteValues(lineAngles, sampleCount) &&
                        (weights == nullptr || allFiniteValues(weights, sampleCount));
    return finite ? JMATH_OK : JMATH_ERR_BAD_POINTS;
}

// The 2n targets of self's initialised spline (all x, then all y, in the
// line points' frame) that solve the normal equations D^T D x = D^T b of the
// m observations, samples already in self's input frame and line points in
// their own: x lands in the one row of h.
// The block of sum at (r0, c0) of part's shape += part.
void accumulateBlock(jmath_nmmatrix *sum, int32_t r0, int32_t c0, const jmath_nmmatrix *part) {
    for (int32_t i = 0; i < part->numRows; ++i) {
        double *to = sum->rows[r0 + i] + c0;
        const double *from = part->rows[i];
        for (int32_t k = 0; k < part->numColumns; ++k) to[k] += from[k];
    }
}

static int32_t solveLineTargets(const jmath_xformDeform *self, const jmath_vect *samples, const jmath_vect *lines,
                                const double *lineAngles, const double *weights, int32_t m, jmath_nmmatrix *h) {
    const int32_t n = self->numPoints;
    CleanupList<9> cleanup;
    jmath_nmmatrix e, s, a, dx, dy, b, normal, product, part;
    const orbnlxf::WorkMatrix work[9] = {{&e}, {&s}, {&a}, {&dx}, {&dy}, {&b}, {&normal}, {&product}, {&part}};
    int32_t result = orbnlxf::takeWork(cleanup, 0, work);
    if (result >= 0) result = jmath_nmmatrix_resize(&s, n + 3, n);
    if (result >= 0) result = jmath_nmmatrix_resize(&normal, 2 * n, 2 * n);
    if (result >= 0) result = jmath_nmmatrix_resize(h, 1, 2 * n);
    if (result < 0) return cleanup.finish(result);
    for (int32_t r = 0; r < n + 3; ++r) std::copy_n(self->solvedColumns[r], n, s.rows[r]);
    // N and h summed over blocks of observations. The design rows are
    // (Dx, Dy) = (C A, S A) for the diagonal C and S of the weighted normals,
    // so N's four blocks are Dx^T Dx, Dy^T Dy and twice A^T C S A, which is
    // symmetric: its lower triangle is all there is to compute.
    for (int32_t j0 = 0; j0 < m; j0 += kSampleBlock) {
        const int32_t rows = std::min(kSampleBlock, m - j0);
        result = shapeBlock(&e, rows, n + 3);
        if (result >= 0) result = shapeBlock(&dx, rows, n);
        if (result >= 0) result = shapeBlock(&dy, rows, n);
        if (result >= 0) result = shapeBlock(&b, 1, rows);
        if (result < 0) return cleanup.finish(result);
        fillEvalRows(self->normControlPoints, n, samples + j0, rows, &e);
        result = jmath_nmmatrix_multiply(&e, &s, &a);
        if (result < 0) return cleanup.finish(result);
        for (int32_t j = 0; j < rows; ++j) {
            const int32_t o = j0 + j;
            const double w = weights == nullptr ? 1.0 : weights[o];  // no array: every weight 1
            const double c = w * std::cos(lineAngles[o]);
            const double sn = w * std::sin(lineAngles[o]);
            const double *aj = a.rows[j];
            double *xj = dx.rows[j], *yj = dy.rows[j];
            for (int32_t k = 0; k < n; ++k) {
                xj[k] = c * aj[k];
                yj[k] = sn * aj[k];
            }
            b.rows[0][j] = c * lines[o].x + sn * lines[o].y;
        }
        result = jmath_nmmatrix_square(&dx, &product);
        if (result < 0) return cleanup.finish(result);
        accumulateBlock(&normal, 0, 0, &product);
        result = jmath_nmmatrix_square(&dy, &product);
        if (result < 0) return cleanup.finish(result);
        accumulateBlock(&normal, n, n, &product);
        result = jmath_nmmatrix_TmultiplySymmetric(&dx, &dy, &product);
        if (result < 0) return cleanup.finish(result);
        accumulateBlock(&normal, n, 0, &product);
        accumulateBlock(&normal, 0, n, &product);
        result = jmath_nmmatrix_multiply(&b, &dx, &part);
        if (result < 0) return cleanup.finish(result);
        accumulateBlock(h, 0, 0, &part);
        result = jmath_nmmatrix_multiply(&b, &dy, &part);
        if (result < 0) return cleanup.finish(result);
        accumulateBlock(h, 0, n, &part);
    }
    double reciprocalCondition = 0.0;
    result = jmath_nmmatrix_solve(&normal, h, h, kSymmetricSolve, &reciprocalCondition, kSolveConditionLimit);
    return cleanup.finish(result);
}

// The solved spline through the control points (all active, smoothness
// lambda) whose targets t minimise
//
//     sum_j r_j^2,  r_j = w_j n_j . (f_t(s_j) - l_j),  n_j = (cos theta_j, sin theta_j),
//
// the weighted distances of the mapped samples from their lines. With
// A = E S in the control points' frame and the line points in a frame of
// their own, the 2n unknowns (all x, then all y) solve the normal equations
// D^T D x = D^T b of the design rows D_j = w_j (cos theta_j A_j, sin theta_j A_j),
// b_j = w_j n_j . l_j, by the symmetric solve: directions that the lines leave
// free (all lines parallel, too few observations) get the minimum-norm
// answer, no component, instead of a failure. As in the pair fit, squaring D
// costs about cond(D)^2 eps of relative accuracy.
//
// Cost: init's inversion (n^3 / 2), the m x n product (m n^2), the 2n x 2n
// normal matrix (3 m n^2 / 2), its factorisation ((4/3) n^3 by Cholesky, about
// 80 n^3 more when it falls back to the eigensolver), m n kernel values and
// the final update's O(n^2). N and h are summed over blocks of observations,
// so neither A nor the design matrix is held whole.
//
// The counts, the smoothness and every point, angle and weight are screened
// before the storage is touched (NaN or infinite: JMATH_ERR_BAD_POINTS). Any
// later failure destructs the object again.
static int32_t fitLines(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                        const jmath_vect *linePoints, const double *lineAngles, const jmath_vect *samplePoints,
                        const double *weights, int32_t sampleCount, double smoothness) {
    int32_t result = screenLines(controlPoints, count, linePoints, lineAngles, samplePoints, weights, sampleCount,
                                 smoothness);
    if (result < 0) return result;
    const int32_t n = count, m = sampleCount;

    CleanupList<5> cleanup;
    result = jmath_xformDeform_construct(self);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, self, releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    self->smoothness = smoothness;
    result = jmath_xformDeform_init(self, controlPoints, n, smoothness);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < n; ++i) self->activeFlags[i] = 1;

    jmath_vect *samples = nullptr, *lines = nullptr, *targets = nullptr;
    result = reservePoints(cleanup, 1, m, &samples);
    if (result < 0) return cleanup.finish(result);
    for (int32_t j = 0; j < m && result >= 0; ++j) {
        result = jmath_vect_init(&samples[j], (samplePoints[j].x - self->inCenterX) * self->inScale,
                                 (samplePoints[j].y - self->inCenterY) * self->inScale);
    }
    if (result < 0) return cleanup.finish(result);
    result = copyPoints(cleanup, 2, linePoints, m, &lines);
    if (result < 0) return cleanup.finish(result);
    DeformFrame lineFrame;
    result = orbnlxf::xformDeform_normalizePoints(lines, m, &lineFrame);
    if (result < 0) return cleanup.finish(result);
    self->outScale = 1.0 / lineFrame.scale;
    self->outCenterX = lineFrame.centerX;
    self->outCenterY = lineFrame.centerY;

    jmath_nmmatrix h;
    const orbnlxf::WorkMatrix work[1] = {{&h}};
    result = orbnlxf::takeWork(cleanup, 3, work);
    if (result >= 0) result = solveLineTargets(self, samples, lines, lineAngles, weights, m, &h);
    if (result < 0) return cleanup.finish(result);

    result = reservePoints(cleanup, 4, n, &targets);
    if (result < 0) return cleanup.finish(result);
    const double *solution = h.rows[0];
    for (int32_t k = 0; k < n && result >= 0; ++k) {
        result = jmath_vect_init(&targets[k], solution[k] * self->outScale + self->outCenterX,
                                 solution[n + k] * self->outScale + self->outCenterY);
    }
    if (result >= 0) result = jmath_xformDeform_update(self, targets, nullptr);
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_constructLSPt2Line(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                                             const jmath_vect *linePoints, const double *lineAngles,
                                             const jmath_vect *samplePoints, const double *weights,
                                             int32_t sampleCount, double smoothness) {
    return orbnlxf::unrepresentable(fitLines(self, controlPoints, count, linePoints, lineAngles, samplePoints,
                                             weights, sampleCount, smoothness));
}

}  // extern "C"
