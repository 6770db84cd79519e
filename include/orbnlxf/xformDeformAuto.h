/*
 * Splines that need no hand-tuning: the smoothness chosen from the data,
 * leave-one-out residuals from the stored inverse, and outlier rejection
 * through the active points.
 *
 * Every quantity here comes from the inverse of the spline system that init
 * stores. For the bordered system L = [K + lambda I, P; P^T, 0] with inverse
 * block G (the radial rows and columns of L^-1, stored in solvedColumns),
 * the coefficients are w = G t and the fitted values at the control points
 * are t - lambda w. Leaving point i out (deactivating it, which keeps the
 * input frame) moves the prediction at q_i by exactly w_i / G_ii: the
 * leave-one-out residual target - prediction of point i is w_i / G_ii, for
 * every smoothness (0 included). With inactive points, G is that of the
 * system of the active points, obtained from the stored one by the Schur
 * complement of the inactive block.
 *
 * The smoothness of these functions is the one the object stores: it acts in
 * the input frame of all the object's control points (see xformDeform.h), so
 * the same value means the same spline as jmath_xformDeform_constructPoints
 * with that smoothness on the same points.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMDEFORMAUTO_H
#define ORBNLXF_XFORMDEFORMAUTO_H

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How the smoothness is chosen. */
/* Generalised cross-validation: the smoothness that minimises
 * n |(I - A) t|^2 / tr(I - A)^2 over both coordinates (A the influence
 * matrix, t the targets). After one reduction of the kernel block on the
 * complement of the affine part to tridiagonal form (4/3 n^3, no eigenvalue
 * iteration), each candidate costs O(n). */
#define JMATH_DEFORM_SMOOTHING_GCV 1
/* Leave-one-out: the smoothness that minimises the sum of the squared
 * leave-one-out residuals. Needs the eigenvectors as well (O(n^3) with a
 * larger constant) and O(n^2) per candidate. */
#define JMATH_DEFORM_SMOOTHING_LOO 2

typedef struct jmath_xformDeformSmoothing {
    /* The chosen smoothness, as jmath_xformDeform_getSmoothness reports it. */
    double smoothness;
    /* The effective number of parameters tr A per coordinate: 3 for the
     * affine limit, the number of points for interpolation. */
    double effectiveDof;
    /* The criterion's value at the chosen smoothness, in squared destination
     * units (GCV: n |(I - A) t|^2 / tr(I - A)^2; leave-one-out: the sum of the
     * squared residual lengths). */
    double score;
} jmath_xformDeformSmoothing;

/* The leave-one-out residual of every control point of self: for an active
 * point, its target minus the value at it of the spline refitted with that
 * point deactivated (same input frame, same smoothness); for an inactive
 * point, its stored target minus its value under self, which already leaves
 * it out. residuals holds numPoints records, in destination units. Cost O(n)
 * after the solve when every point is active; with j inactive points
 * O(j^3 + n j^2) for the active ones and O(n j) for the inactive ones.
 * Solves an unsolved self first (as mapping does). Failures, residuals
 * untouched: JMATH_ERR_NULL_ARGUMENT for null arguments,
 * JMATH_ERR_FEW_ACTIVE_POINTS for an identity self or fewer than 4 active
 * points (none may be left out), JMATH_ERR_SINGULAR when the spline does not
 * depend on some active point's target (coincident or collinear control
 * points whose directions the pseudo-inverse dropped) or when the active
 * points alone do not determine it (their sources collinear, with inactive
 * ones off the line) or when the solve holds G's diagonal only to its
 * rounding (a smoothness at the kernel's rounding level over coincident
 * sources), the codes of the solve and JSYS_ERR_OUT_OF_MEMORY. */
ORBNLXF_API int32_t jmath_xformDeform_leaveOneOut(const jmath_xformDeform *self, jmath_vect *residuals);

/* The effective number of parameters of self per coordinate, tr A over the
 * active points (A the influence matrix of their targets on the fitted
 * values there): the active count with smoothness 0, down towards 3 as the
 * smoothness grows. Costs as jmath_xformDeform_leaveOneOut; the same
 * failures. */
ORBNLXF_API int32_t jmath_xformDeform_getEffectiveDof(const jmath_xformDeform *self, double *effectiveDof);

/* Constructs the solved spline carrying srcPoints[i] towards dstPoints[i],
 * all points active, with the smoothness that the criterion
 * (JMATH_DEFORM_SMOOTHING_GCV or _LOO) picks: a scan over 17 decades of the
 * kernel block's eigenvalue range, refined by golden-section search in
 * log smoothness. report may be null. Failures, self unconstructed and report
 * untouched: JMATH_ERR_NULL_ARGUMENT (self, points), JMATH_ERR_BAD_ARGUMENT
 * (unknown criterion), JMATH_ERR_FEW_ACTIVE_POINTS (count < 4: with 3 the
 * spline is affine and no smoothness can be told from another),
 * JMATH_ERR_BAD_POINTS (non-finite points), JMATH_ERR_DEGENERATE (sources
 * coincident or on one line: no affine part to smooth towards),
 * JMATH_ERR_NO_SMOOTHNESS (no candidate gave a finite score),
 * JMATH_ERR_NOT_CONVERGED (the eigendecomposition of leave-one-out), the codes of
 * jmath_xformDeform_constructPoints and JSYS_ERR_OUT_OF_MEMORY. */
ORBNLXF_API int32_t jmath_xformDeform_constructSmoothed(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                                        const jmath_vect *srcPoints, int32_t count,
                                                        int32_t criterion, jmath_xformDeformSmoothing *report);

/* The first rejection of jmath_xformDeform_constructRejecting, before any
 * spline: none, or the inliers of a robust affine (order-1 polynomial) or
 * homography fit (include/orbnlxf/xformRobust.h) at prefitThreshold. */
#define JMATH_DEFORM_PREFIT_NONE 0
#define JMATH_DEFORM_PREFIT_AFFINE 1
#define JMATH_DEFORM_PREFIT_HOMOGRAPHY 2

typedef struct jmath_xformDeformRejectOptions {
    /* A point whose leave-one-out residual is longer than this (destination
     * units, finite and > 0) is an outlier. In the last pass the limit
     * widens by the factor by which that point's leave-one-out prediction
     * spreads the targets' noise, sqrt(1 + sum h_j^2) with h_j the
     * prediction's weights on the other targets: about 1 among the points,
     * more where the prediction extrapolates (border, sparse areas); the
     * factor is taken at most 3, when the point is first the worst within 3
     * limits, and kept for the pass. Default 3. */
    double threshold;
    /* When > 0, a point is also an outlier when its residual's length
     * exceeds madMultiple times 1.4826 times the median absolute deviation
     * of the active points' residual lengths from their median, above that
     * median. 0 (the default) turns this off; finite and >= 0. */
    double madMultiple;
    /* The most points the rejection loop leaves removed, as a fraction of
     * count, the prefit's included: in [0, 1). Default 0.3. */
    double maxRemovedFraction;
    /* JMATH_DEFORM_SMOOTHING_GCV or _LOO: the smoothness chosen from the
     * points kept by a first pass; 0: the fixed smoothness below throughout.
     * Default JMATH_DEFORM_SMOOTHING_GCV. */
    int32_t criterion;
    /* JMATH_DEFORM_PREFIT_*. Default JMATH_DEFORM_PREFIT_NONE. */
    int32_t prefit;
    /* The smoothness when criterion is 0, else that of the first pass
     * (finite, >= 0). Default 0. */
    double smoothness;
    /* The prefit's inlier distance (destination units, finite and > 0,
     * read only with a prefit). Default 30. */
    double prefitThreshold;
    /* The prefit's sampling seed. Default 0. */
    uint64_t seed;
} jmath_xformDeformRejectOptions;

typedef struct jmath_xformDeformRejectStats {
    /* Points removed in all, the prefit's included. */
    int32_t removed;
    /* Of them, by the prefit. */
    int32_t prefitRemoved;
    /* Rounds of the rejection loop: each takes the leave-one-out residuals
     * and removes at most the worst point. */
    int32_t rounds;
    int32_t reserved;
    /* The smoothness of the returned spline and, when chosen from the data,
     * the criterion's report of that choice (on the points kept by the first
     * pass); else effectiveDof and score are 0. */
    jmath_xformDeformSmoothing smoothing;
} jmath_xformDeformRejectStats;

/* Sets every field to its default. JMATH_ERR_NULL_ARGUMENT for null. */
ORBNLXF_API int32_t jmath_xformDeformRejectOptions_init(jmath_xformDeformRejectOptions *options);

/* Constructs the solved spline over all count control points with the
 * outliers deactivated: after the optional prefit, the system is inverted
 * once; then, round by round, the leave-one-out residuals of the active
 * points are taken and the worst point is deactivated if it is an outlier
 * (rank-one downdates of the stored inverse, O(n k) for the k-th removal:
 * no new inversion), until none is or the cap is reached, or 4 points would
 * be left. With a criterion a first pass runs at options->smoothness (by
 * default 0, interpolation, where an outlier stands out by its whole
 * displacement) with the bare threshold, then the smoothness is chosen on
 * the points it kept and the rejection runs again at that smoothness (a
 * second inversion), beginning with only those removed points out that the
 * new spline, fitted without them, misses by more than 3 thresholds. At the
 * end, a removed point (not the prefit's) that the spline fitted without it
 * carries within threshold is put back, until none is. The spline is the update
 * of the stored inverse with the final flags, so self's active flags are the
 * kept mask (self->activeFlags). keptMask (count bytes: 1 kept, 0 removed)
 * and stats may be null; both are written only on success.
 * Failures, self unconstructed and the outputs untouched:
 * JMATH_ERR_NULL_ARGUMENT (self, points), JMATH_ERR_BAD_ARGUMENT (options
 * out of range, NaN included: threshold <= 0, ...), the codes of
 * jmath_xformDeform_constructSmoothed for the points, the prefit's codes
 * (JMATH_ERR_NO_CONSENSUS ...), and JSYS_ERR_OUT_OF_MEMORY. options may be
 * null (the defaults). */
ORBNLXF_API int32_t jmath_xformDeform_constructRejecting(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                                         const jmath_vect *srcPoints, int32_t count,
                                                         const jmath_xformDeformRejectOptions *options,
                                                         uint8_t *keptMask, jmath_xformDeformRejectStats *stats);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMDEFORMAUTO_H */
