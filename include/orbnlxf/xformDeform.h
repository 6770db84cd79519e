/*
 * The deformation transform: a thin-plate spline with smoothing through n
 * control points. A point p maps to
 *
 *     X' = a0 + a1 u + a2 v + sum_i wx_i K(|(u, v) - q_i|^2)    (Y' alike)
 *
 * where (u, v) is p in the input frame, q_i the control points in that
 * frame, K(d) = d log2 d (0 below d = 1e-15; d is the squared distance, no
 * root is taken), and (X', Y') is taken back from the output frame to the
 * caller's coordinates. Both frames are isotropic normalisations (centroid at
 * the origin, mean distance from it sqrt 2): the input frame of the control
 * points, the output frame of the active targets. The smoothness lambda sits
 * on the diagonal of the spline system in the input frame; 0 interpolates,
 * larger values pull towards the least-squares affine map of the pairs.
 *
 * Solving. The system depends only on the control points and lambda, so
 * jmath_xformDeform_init inverts it once and keeps the n columns that meet a
 * right-hand side; jmath_xformDeform_update then costs matrix-vector products
 * for new targets, plus one small factorisation when some points are
 * inactive (inactive points keep zero weight and influence nothing).
 *
 * States. Identity (no control points: every point maps to itself), solved,
 * unsolved, or awaiting targets. An unsolved object (an inverse from
 * jmath_xformDeform_getInverse, or a copy or assignment of one) holds only
 * its defining data (control points, targets, flags, smoothness) and is
 * solved in place by its first mapping, linearity test, linearisation or
 * update. An object between jmath_xformDeform_init and the update that must
 * follow it awaits its targets: it cannot be used, and every mapping,
 * linearity test, linearisation, inverse or hand-over to a handle fails with
 * JMATH_ERR_SINGULAR, writing nothing, until that update.
 *
 * Failures. Every failing init, update, assignment or in-place solve leaves
 * the object exactly as it was before the call; every failing constructor
 * leaves the storage unconstructed. Non-finite control points, active targets
 * or fit inputs give JMATH_ERR_BAD_POINTS before anything changes, and so do
 * finite inputs so far apart that the spline's numbers leave the double
 * range. Any function that allocates can return the allocator's
 * JSYS_ERR_OUT_OF_MEMORY. Mapping, the linearity test and linearisation
 * allocate only to solve an unsolved object; they then return that solve's
 * code (the codes of init and update below, JMATH_ERR_SINGULAR among them
 * when the inactive points' block is singular). The numerical stand-in's own
 * codes (JMATH_ERR_SINGULAR, JMATH_ERR_BAD_SHAPE) reach callers only where a
 * function says so.
 *
 * Threads. jmath_xformDeform_getInverse (of its self), assign and
 * constructCopy (of their source), getSmoothness, realEq_xfTps and the handle
 * slots (of the object they copy or invert) only read an object, in any
 * state. jmath_xformDeform_mapPoint, jmath_xformDeform_mapPoints,
 * jmath_xformDeform_getIsLinear and jmath_xformDeform_getLinearXform only
 * read a solved object (every constructor's result, and any object after its
 * first use), so several threads may use one solved object at once for all
 * of these; but they take the object as const and still solve an unsolved
 * one in place, a write (sound, as an unsolved object is only ever made by a
 * call that writes it). So before an unsolved object is shared between
 * threads, use it once from one thread: one mapping solves it. Everything the
 * library hands out of its own accord is solved already: the inverse and the
 * copy that the handle slots (jmath_xform_getInverseIntoHandle,
 * jmath_xform_cloneIntoHandle, jmath_xformPtrh_assignDeform, ...) put in a
 * handle, whose own solve's failure is then the slot's result, with the
 * handle untouched.
 */
#ifndef ORBNLXF_XFORMDEFORM_H
#define ORBNLXF_XFORMDEFORM_H

#include <orbnlxf/xformHandles.h>
#include <orbmthc/orbmthc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every array is owned by the object, from orbsys; an absent array is null.
 * In the identity state every array is null and numPoints is 0. */
struct jmath_xformDeform {
    jmath_xform base;
    double smoothness;            /* lambda >= 0, in the units of the input frame */
    int32_t numPoints;            /* n; 0 is the identity */
    jmath_vect *targetPoints;     /* n, caller's output coordinates */
    jmath_vect *normTargetPoints; /* n, active entries in the output frame */
    jmath_vect *controlPoints;    /* n, caller's input coordinates */
    jmath_vect *normControlPoints; /* n, in the input frame */
    int32_t *activeFlags;         /* n, nonzero: the point takes part */
    double *xCoeffs;              /* n + 3: radial weights, then per u, per v, constant */
    double *yCoeffs;              /* n + 3, the same for Y */
    double affine[6];             /* X const, X per u, X per v, Y const, Y per u, Y per v */
    double inScale;
    double inCenterX;
    double inCenterY;
    double outScale;              /* de-normalising: X = X' outScale + outCenterX */
    double outCenterX;
    double outCenterY;
    double **solvedColumns;       /* (n + 3) x n: the first n columns of the inverse system,
                                     row i at solvedColumns[i]: rows of one block that starts
                                     at row 0, possibly further apart than n */
    int32_t isSolved;             /* 1: solved; 0: unsolved, only the defining data are valid;
                                     2: between init and update, awaiting targets */
};

/* ---- Life cycle ------------------------------------------------------------ */

/* The identity in caller storage: smoothness 0, both frames the identity. */
ORBNLXF_API int32_t jmath_xformDeform_construct(jmath_xformDeform *self);
/* Construct, then assign from source; on failure the storage is left
 * unconstructed. The copy is in source's state (an unsolved source gives an
 * unsolved copy, to be used once before it is shared between threads). The
 * copy of a source without control points is the identity with the source's
 * smoothness, so that it compares equal to it and stores the same bytes. */
ORBNLXF_API int32_t jmath_xformDeform_constructCopy(jmath_xformDeform *self, const jmath_xformDeform *source);
/* self becomes a copy of source, in source's state (an unsolved source gives
 * an unsolved self, to be used once before it is shared between threads). A
 * source without control points makes self the identity and copies nothing
 * else (self keeps its smoothness and frames). Arrays are reused when the
 * counts agree. self may be source. On failure (allocation) self is
 * unchanged. */
ORBNLXF_API int32_t jmath_xformDeform_assign(jmath_xformDeform *self, const jmath_xformDeform *source);
/* Releases every array: the identity, with smoothness and frames kept.
 * Always 0. */
ORBNLXF_API int32_t jmath_xformDeform_setToIdentity(jmath_xformDeform *self);
/* smoothness = self's smoothness. Always 0. */
ORBNLXF_API int32_t jmath_xformDeform_getSmoothness(const jmath_xformDeform *self, double *smoothness);
/* Releases every array and the base. Always 0. */
ORBNLXF_API int32_t jmath_xformDeform_destruct(jmath_xformDeform *self);

/* *out = a rows x cols matrix: a row-pointer array over one block of
 * rows * cols doubles (not cleared), row i at element i * cols, both from
 * orbsys. rows >= 1 and cols >= 0, else JMATH_ERR_BAD_SHAPE; a size beyond
 * what can be addressed gives the allocator's out-of-memory code. On failure
 * *out is unchanged and nothing stays allocated. */
ORBNLXF_API int32_t jmath_xformDeform_allocateMatrix_(double ***out, int32_t rows, int32_t cols);
/* Frees a matrix of allocateMatrix_, or any row-pointer array over one orbsys
 * block that starts at row 0 such as solvedColumns (block through row
 * pointer 0, then the row pointers), and sets *matrix null; a null *matrix
 * does nothing. */
ORBNLXF_API int32_t jmath_xformDeform_deallocateMatrix_(double ***matrix);

/* 1 when a and b have the same count, affine parts and radial weights within
 * 1e-15 (a difference of exactly 1e-15 is unequal) and smoothness within 1e-15
 * (exactly 1e-15 is equal); else 0. Points, flags and frames are not
 * compared. An object with control points that is not solved (unsolved, or
 * awaiting targets) answers 0 (not known to be equal): nothing is solved.
 * Not a result code. */
ORBNLXF_API int32_t realEq_xfTps(const jmath_xformDeform *a, const jmath_xformDeform *b);

/* ---- Solve and mapping ------------------------------------------------------ */

/* Sets the control points (count >= 1), the input frame and the inverted
 * system for `smoothness`, and stores that smoothness in self (update refines
 * its coefficients against this system; a rebuild or an inverse solves the
 * same one). The system is inverted with its affine border eliminated first,
 * so the result stays accurate for every smoothness, up to the largest
 * finite one: strong smoothing tends to the least-squares affine map of the
 * pairs instead of breaking down. The targets, flags and coefficients are
 * left to jmath_xformDeform_update: until it has succeeded the object awaits
 * its targets (isSolved 2) and every use of it but update, assignment,
 * setToIdentity and destruct fails with JMATH_ERR_SINGULAR (see States).
 * Singular systems (coincident or collinear
 * control points) take the pseudo-inverse. JMATH_ERR_FEW_ACTIVE_POINTS for
 * count < 1, JMATH_ERR_NEGATIVE_SMOOTHNESS for a negative or NaN smoothness,
 * JMATH_ERR_BAD_POINTS for a non-finite point or an infinite smoothness, and
 * for finite points whose frame or inverted system overflows the double range.
 * Allocation failures give the allocator's code, and (count + 3)^2 beyond what
 * can be addressed gives JSYS_ERR_OUT_OF_MEMORY. On failure self is
 * unchanged. */
ORBNLXF_API int32_t jmath_xformDeform_init(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                                           double smoothness);
/* Stores numPoints targets and flags (null: all active), sets the output
 * frame and solves the coefficients, without a new inversion: the stored
 * inverse times the targets, then one step of iterative refinement against
 * the system's residual at the control points, so that the spline meets its
 * targets as closely as a direct solve would, at any n. Cost O(n^2): two
 * passes over the stored inverse and n kernel sums of n terms. Self is then
 * solved; an unsolved self is solved first. JMATH_ERR_FEW_ACTIVE_POINTS for an identity object
 * or fewer than 3 active points, JMATH_ERR_BAD_POINTS for a non-finite active
 * target (inactive targets are never read) or coefficients that overflow the
 * double range, the factorisation's code when the inactive block is singular,
 * and the code of the in-place solve of an unsolved self. targetPoints and activeFlags may be self's own
 * arrays. On failure self is unchanged. */
ORBNLXF_API int32_t jmath_xformDeform_update(jmath_xformDeform *self, const jmath_vect *targetPoints,
                                             const int32_t *activeFlags);
/* Constructs the solved spline carrying srcPoints[i] to (with smoothing:
 * towards) dstPoints[i], all points active. JMATH_ERR_NEGATIVE_SMOOTHNESS
 * (tested first), JMATH_ERR_FEW_ACTIVE_POINTS for count < 3,
 * JMATH_ERR_BAD_POINTS for non-finite points or an infinite smoothness. On
 * failure the storage is unconstructed. */
ORBNLXF_API int32_t jmath_xformDeform_constructPoints(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                                      const jmath_vect *srcPoints, int32_t count,
                                                      double smoothness);
/* out = the transform of in; in and out may be the same record. Allocates
 * nothing on a solved object. An unsolved object is solved first, in place
 * (its failure code is returned and out is untouched); an object awaiting
 * its targets gives JMATH_ERR_SINGULAR with out untouched. */
ORBNLXF_API int32_t jmath_xformDeform_mapPoint(const jmath_xformDeform *self, const jmath_vect *in,
                                               jmath_vect *out);

/* ---- Linearisation and inverse ---------------------------------------------- */

/* isLinear = 1 when every radial weight has magnitude below 1e-10 (the affine
 * entries are not looked at); an identity object is linear. An unsolved
 * object is solved first, in place; when that fails, or the object awaits its
 * targets (JMATH_ERR_SINGULAR), the code is returned with isLinear 0. */
ORBNLXF_API int32_t jmath_xformDeform_getIsLinear(const jmath_xformDeform *self, int32_t *isLinear);
/* out = the tangent affine map at `at`: its matrix holds the derivatives
 * (first row: of X), and it maps `at` onto the transform's image of `at`.
 * A kernel term whose centre lies within squared distance 1e-30 of `at` adds
 * nothing. An unsolved object is solved first, in place; an object awaiting
 * its targets gives JMATH_ERR_SINGULAR. On failure out is untouched. */
ORBNLXF_API int32_t jmath_xformDeform_getLinearXform(const jmath_xformDeform *self, const jmath_vect *at,
                                                     jmath_xformLinear *out);
/* inverse = the unsolved spline through self's active pairs reversed (their
 * targets become its control points, in their order, all active), with
 * self's smoothness; solved on first use, so use it once from one thread
 * before sharing it (a handle's inverse from jmath_xform_getInverseIntoHandle
 * comes solved). Inactive points take no part: their targets are not read.
 * With smoothness 0 it carries each active target back onto its control
 * point; between them it approximates the true inverse. The inverse of an
 * identity is the identity. JMATH_ERR_SINGULAR for an object awaiting its
 * targets, JMATH_ERR_FEW_ACTIVE_POINTS for one with control points but fewer
 * than 3 active; a failure of the spline's own solve (a singular inactive
 * block cannot arise: all its points are active) shows at its first use.
 * inverse must be constructed and may be self. On failure inverse is
 * unchanged. */
ORBNLXF_API int32_t jmath_xformDeform_getInverse(const jmath_xformDeform *self, jmath_xformDeform *inverse);

/* ---- Least-squares fits ------------------------------------------------------ */

/* The matrices of a spline through controlPoints evaluated at samplePoints,
 * both in the frame of the samples: systemMat becomes the (count + 3)^2
 * spline system for `smoothness`, evalMat the sampleCount x (count + 3)
 * matrix whose row j times a coefficient vector is the spline's value at
 * sample j. sampleDenorm receives the map from the sample frame back to
 * caller coordinates; targetDenorm the same for the frame of targetPoints
 * (null: the identity). Both matrices must be constructed.
 * JMATH_ERR_FEW_ACTIVE_POINTS for count < 3, JMATH_ERR_FEW_POINTS for
 * sampleCount < 1, JMATH_ERR_NEGATIVE_SMOOTHNESS for a negative or NaN
 * smoothness, JMATH_ERR_BAD_POINTS for a non-finite point or an infinite
 * smoothness, checked in that order before anything is written; and
 * JMATH_ERR_BAD_POINTS again for finite samples or targets spread so far
 * (near the top of the double range) that their frame cannot be taken back.
 * On a later failure the two frames are untouched; the matrices may hold a
 * partial result. */
ORBNLXF_API int32_t jmath_xformDeform_buildAllMats(const jmath_vect *controlPoints, const jmath_vect *targetPoints,
                                                   int32_t count, const jmath_vect *samplePoints,
                                                   int32_t sampleCount, jmath_nmmatrix *systemMat,
                                                   jmath_nmmatrix *evalMat, jmath_xformLinear *sampleDenorm,
                                                   jmath_xformLinear *targetDenorm, double smoothness);
/* The targets of the count control points for which the interpolating spline
 * carries srcPoints as close as possible (least squares) to dstPoints, and
 * the mean distance that remains. Build the transform with
 * jmath_xformDeform_constructPoints(fittedTargets, controlPoints, count, 0).
 * JMATH_ERR_FEW_ACTIVE_POINTS for count < 3, JMATH_ERR_FEW_POINTS for
 * pairCount < 1, JMATH_ERR_BAD_POINTS for a non-finite point or for
 * destinations so large that the fitted targets overflow; the codes of
 * the inversion (singular control points) and of the factorisation (too few
 * independent pairs). The outputs are written only on success. */
ORBNLXF_API int32_t jmath_xformDeform_lsFitPoints(const jmath_vect *controlPoints, int32_t count,
                                                  const jmath_vect *srcPoints, const jmath_vect *dstPoints,
                                                  int32_t pairCount, double *meanResidual,
                                                  jmath_vect *fittedTargets);
/* The identity, exactly as jmath_xformDeform_construct: the partner of
 * jmath_xformDeform_lsFitPoints, which does the fitting. */
ORBNLXF_API int32_t jmath_xformDeform_constructLSPts(jmath_xformDeform *self);
/* Constructs the solved spline through controlPoints (all active) whose
 * targets minimise sum_j (w_j n_j . (f(samplePoints[j]) - linePoints[j]))^2,
 * n_j = (cos lineAngles[j], sin lineAngles[j]) the normal of line j: each
 * sample is drawn onto its line, free to slide along it. Directions the
 * observations leave free get no component. weights may be null: every
 * weight is then 1 (and nothing is read through it).
 * JMATH_ERR_FEW_ACTIVE_POINTS for count < 3, JMATH_ERR_FEW_POINTS for
 * sampleCount < 1, JMATH_ERR_NEGATIVE_SMOOTHNESS, JMATH_ERR_BAD_POINTS for a
 * non-finite point, angle, weight or smoothness. On failure the storage is
 * unconstructed. */
ORBNLXF_API int32_t jmath_xformDeform_constructLSPt2Line(jmath_xformDeform *self, const jmath_vect *controlPoints,
                                                         int32_t count, const jmath_vect *linePoints,
                                                         const double *lineAngles, const jmath_vect *samplePoints,
                                                         const double *weights, int32_t sampleCount,
                                                         double smoothness);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMDEFORM_H */
