/*
 * Robust fitting: a transform fitted to point pairs of which an unknown part
 * are gross outliers (wrong matches), with the pairs it counts as inliers.
 *
 * The fit draws minimal samples of pairs (4 for a homography, the number of
 * monomials for a polynomial: 3, 6, 10, 15, 21 for orders 1 to 5), solves
 * each exactly, and scores the model by the truncated quadratic
 * sum_i min(d_i^2, t^2) over all pairs (d_i the transfer distance
 * |T(src_i) - dst_i|, t the threshold). A sequential probability ratio test
 * stops scoring a model as soon as it is very likely worse than a good one;
 * every new best model is improved by iterated least squares on its inliers;
 * sampling stops once a better model than the best is unlikely, at the
 * requested confidence, given the best model's inlier ratio. The best model
 * is then refitted on its inliers by least squares on the class's own
 * measure of fit and the inliers are counted again under the refitted
 * transform.
 *
 * A pair is an inlier when its transfer distance is below the threshold, and
 * for a homography also when its source lies on the same side of the
 * homography's vanishing line as the inliers' sources (a point behind the
 * camera is no match).
 *
 * Determinism: the same input, options and seed give the same bits on one
 * build; the work is sequential, on the calling thread.
 *
 * Memory: the fit takes its work storage from orbsys once per call (about
 * 40 bytes per pair, and for polynomials 8 bytes per pair and monomial) and
 * nothing per sample; a polynomial's final fit allocates as its class's fit
 * does.
 *
 * Cancellation: jsys_attention_check is asked before the first sample and
 * then every 256 samples; a stop request ends the call with its code
 * (JSYS_ERR_STOP_REQUESTED), nothing built.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMROBUST_H
#define ORBNLXF_XFORMROBUST_H

#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPoly.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option flags. */
/* The pairs come sorted by match quality, best first: samples are drawn
 * from a growing prefix of them first (progressive sampling). */
#define JMATH_ROBUST_ORDERED 0x1
/* No final refit: the transform is the one the sampling found (improved on
 * its inliers), and the mask and statistics are its inliers'. A polynomial
 * is still fitted by its least-squares fit on those inliers, which also
 * gives its inverse, but the mask and statistics stay the sampled model's. */
#define JMATH_ROBUST_NO_REFINE 0x2

/* Why the sampling stopped (jmath_xformRobustStats.stopReason). */
/* The samples drawn reached the number the confidence asks for. */
#define JMATH_ROBUST_STOP_CONFIDENT 1
/* The iteration cap came first. */
#define JMATH_ROBUST_STOP_CAP 2

typedef struct jmath_xformRobustOptions {
    /* Inlier distance, in destination units; finite and > 0. Default 3. */
    double threshold;
    /* The probability, in (0, 1), that sampling stops only after it has drawn
     * a sample of inliers alone. Default 0.999. */
    double confidence;
    /* The seed of the sampling's pseudo-random sequence. Default 0. */
    uint64_t seed;
    /* The most samples drawn, >= 1. Default 100000. */
    int32_t maxIterations;
    /* JMATH_ROBUST_ORDERED, JMATH_ROBUST_NO_REFINE, or 0 (the default). */
    int32_t flags;
} jmath_xformRobustOptions;

typedef struct jmath_xformRobustStats {
    /* Minimal samples drawn, degenerate ones included. */
    int32_t samples;
    /* Models solved from the samples that passed the degeneracy checks and
     * were scored (completely or until the early rejection). */
    int32_t models;
    /* Pairs counted as inliers of the returned transform. */
    int32_t inliers;
    /* JMATH_ROBUST_STOP_CONFIDENT or JMATH_ROBUST_STOP_CAP. */
    int32_t stopReason;
    /* Root mean square of the inliers' transfer distances, in destination
     * units, under the transform whose inliers the mask holds (the returned
     * one, but see JMATH_ROBUST_NO_REFINE). */
    double inlierRms;
} jmath_xformRobustStats;

/* Sets every field to its default. JMATH_ERR_NULL_ARGUMENT for null. */
ORBNLXF_API int32_t jmath_xformRobustOptions_init(jmath_xformRobustOptions *options);

/* Constructs self as the homography that maps srcPoints[i] onto dstPoints[i]
 * for the inlier pairs (destinations first, as the other fitting
 * constructors). The final refit minimises the same transfer error on the
 * inliers as the nonlinear fit of constructPoints, by Gauss-Newton steps
 * from the sampled model until a step gains less than 1e-10 of the cost; it
 * is kept only when it scores at least as well as the sampled model, which
 * is returned otherwise (also when the steps cannot be taken).
 *
 * options may be null (the defaults); inlierMask (count bytes, 1 inlier,
 * 0 outlier) and stats may be null. On success both are written; on
 * JMATH_ERR_NO_CONSENSUS stats is written (inliers = those of the best model
 * found, inlierRms 0) and the mask is not; on any other failure neither.
 * Degenerate samples (three collinear points on either side, or an
 * orientation the homography would have to reverse) are skipped unsolved.
 *
 * Failures, each leaving self unconstructed:
 * The checks run in this order:
 *   JMATH_ERR_NULL_ARGUMENT   null self;
 *   JMATH_ERR_BAD_ARGUMENT    a threshold that is not finite and > 0, a
 *                             confidence outside (0, 1), maxIterations < 1,
 *                             an unknown flag;
 *   JMATH_ERR_FEW_POINTS      count < 4;
 *   JMATH_ERR_NULL_ARGUMENT   null point arrays;
 *   JMATH_ERR_BAD_POINTS      a NaN or infinite coordinate;
 *   JMATH_ERR_SINGULAR        finite points whose normalising frame is no
 *                             double (coordinates near the smallest
 *                             subnormals);
 *   JMATH_ERR_NO_CONSENSUS    no model within the cap that pairs beyond its
 *                             own sample agree with: as many again as the
 *                             sample (half the pairs beyond a sample, when
 *                             fewer) and more than chance agreement of a
 *                             wrong model would give (all sources or
 *                             destinations coincident or collinear, only
 *                             outliers, ...);
 *   JSYS_ERR_STOP_REQUESTED   cancelled;
 *   JSYS_ERR_OUT_OF_MEMORY    from the work storage or the object. */
ORBNLXF_API int32_t jmath_xformPerspective_constructRobust(jmath_xformPerspective *self,
                                                           const jmath_vect *dstPoints,
                                                           const jmath_vect *srcPoints, int32_t count,
                                                           const jmath_xformRobustOptions *options,
                                                           uint8_t *inlierMask, jmath_xformRobustStats *stats);

/* The same for a polynomial transform of the given order (1 to 5): the
 * object is built by jmath_xformPoly_constructPoints on the inliers, which
 * fits the inverse polynomial on the same pairs. Degenerate samples (whose
 * monomials do not determine the polynomial, e.g. three collinear sources
 * for order 1) are skipped.
 *
 * Failures as above, but JMATH_ERR_BAD_ORDER for order < 1,
 * JMATH_ERR_UNSUPPORTED for order > 5 (both right after a null self),
 * JMATH_ERR_FEW_POINTS_FOR_ORDER for count below the number of monomials,
 * JMATH_ERR_NO_CONSENSUS as above with that sample size, and the codes of
 * the final fit (jmath_xformPoly_constructPoints: JSYS_ERR_OUT_OF_MEMORY,
 * JMATH_ERR_BAD_POINTS for a coefficient that is not finite). */
ORBNLXF_API int32_t jmath_xformPoly_constructRobust(jmath_xformPoly *self, const jmath_vect *dstPoints,
                                                    const jmath_vect *srcPoints, int32_t count, int32_t order,
                                                    const jmath_xformRobustOptions *options, uint8_t *inlierMask,
                                                    jmath_xformRobustStats *stats);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMROBUST_H */
