/*
 * The perspective transform: a homography held as a 3x3 matrix acting on
 * column vectors (x, y, 1). A point (x, y) maps to
 *
 *     w  = m20*x + m21*y + m22
 *     x' = (m00*x + m01*y + m02) / w
 *     y' = (m10*x + m11*y + m12) / w
 *
 * The matrix is homogeneous (every nonzero multiple maps alike) and is never
 * normalised; callers may read and write it directly. Nothing validates a
 * matrix a caller writes: a singular or zero matrix is a legal state that the
 * operations report through their results.
 *
 * Operations that take self as const only read it, so several threads may map
 * through one object at once.
 *
 * Result codes. Each function below lists every failure it can return,
 * including the codes of the numerical library (orbmthc: JMATH_ERR_NOT_FINITE,
 * JMATH_ERR_BAD_SHAPE, JMATH_ERR_NOT_CONVERGED) and of orbsys
 * (JSYS_ERR_OUT_OF_MEMORY, JSYS_ERR_STOP_REQUESTED) that it passes on, and
 * what a failure leaves behind; a function that lists none never fails on
 * valid pointers. Null pointers are the caller's obligation. No function
 * returns success with a NaN or infinite number in what it produces from
 * finite input; a fit whose result cannot be represented in doubles fails with
 * JMATH_ERR_SINGULAR like any other unusable fit.
 *
 * Through the generic operations the object maps with mapPoint, linearises
 * with getLinearXform and inverts into a handle with getInverse's codes
 * (JMATH_ERR_SINGULAR, JMATH_ERR_NOT_FINITE) plus JSYS_ERR_OUT_OF_MEMORY; a
 * failed inversion leaves the handle as it was.
 */
#ifndef ORBNLXF_XFORMPERSPECTIVE_H
#define ORBNLXF_XFORMPERSPECTIVE_H

#include <orbnlxf/xformHandles.h>
#include <orbmthc/orbmthc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `matrix` is a jmath_matrix3: the nine doubles m00, m01, m02, m10, m11, m12,
 * m20, m21, m22, in this (row) order. */
struct jmath_xformPerspective {
    jmath_xform base;
    jmath_matrix3 matrix;
};

/* Shared handles typed to the class: the generic orbsys handles. */
typedef jstd_ptrh jmath_xformPerspectivePtrh;
typedef jstd_ptrhConst jmath_xformPerspectivePtrhConst;

/* ---- The object ---------------------------------------------------------- */

/* Constructs the identity in caller storage. construct, constructCopy,
 * assign and destruct never fail on valid objects. */
ORBNLXF_API int32_t jmath_xformPerspective_construct(jmath_xformPerspective *self);
ORBNLXF_API int32_t jmath_xformPerspective_constructCopy(jmath_xformPerspective *self,
                                                         const jmath_xformPerspective *source);
/* self and source may be the same object. */
ORBNLXF_API int32_t jmath_xformPerspective_assign(jmath_xformPerspective *self, const jmath_xformPerspective *source);
ORBNLXF_API int32_t jmath_xformPerspective_destruct(jmath_xformPerspective *self);

/* isEqual = 1 when the nine elements are equal (exactly; +0 equals -0). The
 * bases are not compared. Never fails. */
ORBNLXF_API int32_t jmath_xformPerspective_compareEqual(const jmath_xformPerspective *a,
                                                        const jmath_xformPerspective *b, int32_t *isEqual);

/* JMATH_ERR_DEGENERATE, nothing written, for a point on or within a relative
 * 1e-15 of the line the matrix sends to infinity (and for NaN). in and out may
 * be the same point. */
ORBNLXF_API int32_t jmath_xformPerspective_mapPoint(const jmath_xformPerspective *self, const jmath_vect *in,
                                                    jmath_vect *out);

/* isLinear = 1 when |m20| and |m21| are below m22 * 1e-15 (m22 with its
 * sign: a matrix with m22 <= 0 is never reported linear). Never fails. */
ORBNLXF_API int32_t jmath_xformPerspective_getIsLinear(const jmath_xformPerspective *self, int32_t *isLinear);

/* isSingular = 1 when the matrix, scaled to unit norm, cannot be inverted,
 * or when its squared norm is zero within 1e-150. Independent of the scale,
 * over the whole double range. A matrix with a NaN or infinite entry answers
 * 0: getInverse then fails with JMATH_ERR_NOT_FINITE. Never fails. */
ORBNLXF_API int32_t jmath_xformPerspective_getIsSingular(const jmath_xformPerspective *self, int32_t *isSingular);

/* Writes the inverse of the stored matrix into inverse's matrix (its base is
 * not touched). JMATH_ERR_SINGULAR for a singular matrix (getIsSingular 1)
 * and for a regular one whose inverse overflows the double range (entries
 * near the smallest doubles); JMATH_ERR_NOT_FINITE for a NaN or infinite
 * entry. Nothing is written on failure. */
ORBNLXF_API int32_t jmath_xformPerspective_getInverse(const jmath_xformPerspective *self,
                                                      jmath_xformPerspective *inverse);

/* The affine map L with L(at) = H(at) whose matrix is the Jacobian of H at
 * `at`. JMATH_ERR_DEGENERATE near the vanishing line; the entries computed
 * before the failing test stay in out, the translation is not written. Like
 * mapping, the arithmetic follows IEEE rules: points or entries near the top
 * of the double range can give infinities or NaN. */
ORBNLXF_API int32_t jmath_xformPerspective_getLinearXform(const jmath_xformPerspective *self, const jmath_vect *at,
                                                          jmath_xformLinear *out);

/* The handle takes a new heap copy of self. JSYS_ERR_OUT_OF_MEMORY leaves
 * the handle as it was. */
ORBNLXF_API int32_t jmath_xformPerspective_clone(const jmath_xformPerspective *self,
                                                 jmath_xformPerspectivePtrh *handle);
ORBNLXF_API int32_t jmath_xformPerspective_cloneConst(const jmath_xformPerspective *self,
                                                      jmath_xformPerspectivePtrhConst *handle);

/* name = the class's one type-name string, "jmath_xformPerspective". Never
 * fails; neither do the two queries. */
ORBNLXF_API int32_t jmath_xformPerspective_getTypename(const jmath_xformPerspective *self,
                                                       const jmath_char16 **name);
/* out = self for "jmath_xformPerspective" (compared exactly); any other name
 * is passed to orbmath's query (the non-final one dispatches through the
 * object again). A null self answers null with success. */
ORBNLXF_API int32_t jmath_xformPerspective_queryInterfaceByTypename(const jmath_xformPerspective *self,
                                                                    const jmath_char16 *name, const void **out);
ORBNLXF_API int32_t jmath_xformPerspective_queryInterfaceByTypenameFinal(const jmath_xformPerspective *self,
                                                                         const jmath_char16 *name,
                                                                         const void **out);

/* ---- Fitting constructors: each constructs self itself ------------------- */

/* The homography that maps the corners (0,0), (1,0), (0,1), (1,1) of the unit
 * square exactly onto p00, p10, p01, p11. Four equal points give the constant
 * map onto that point. Failures: JMATH_ERR_NOT_FINITE for a NaN or infinite
 * coordinate; JMATH_ERR_SINGULAR for finite points whose homography, or whose
 * distances from their centroid, overflow the double range; when p10, p01
 * and p11 are collinear the least-squares fallback allocates and can give
 * JSYS_ERR_OUT_OF_MEMORY or JMATH_ERR_NOT_CONVERGED. On failure self is left
 * unconstructed and nothing is allocated. */
ORBNLXF_API int32_t jmath_xformPerspective_construct4Points(jmath_xformPerspective *self, const jmath_vect *p00,
                                                            const jmath_vect *p10, const jmath_vect *p01,
                                                            const jmath_vect *p11);

/* The homography that maps each of the four srcPoints[i] exactly onto
 * dstPoints[i] (note: destinations first; both arrays hold four points and
 * are only read). Solved in normalised coordinates (each set centred on its
 * centroid and scaled to a mean distance of sqrt(2) from it) and taken back,
 * so an offset far beyond the points' spread costs no accuracy: the four
 * pairs are reproduced to the rounding of the points amplified by how nearly
 * collinear their triples are. m22 = 1, unless the caller's origin lies
 * within a relative 1e-15 of the line the homography sends to infinity; then
 * the entry of largest magnitude is 1 instead.
 * Failures: JMATH_ERR_NOT_FINITE for a NaN or infinite coordinate;
 * JMATH_ERR_DEGENERATE when three points of either set (any three, two equal
 * points or four coincident ones included) lie within 1e-12 of that set's
 * spread (its mean distance from its centroid) of one line, since no
 * homography then maps the pairs exactly; JMATH_ERR_SINGULAR for finite
 * points whose distances from their centroid, or whose homography, overflow
 * the double range. Allocates nothing. On failure self is left
 * unconstructed. */
ORBNLXF_API int32_t jmath_xformPerspective_construct4Pairs(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                                           const jmath_vect *srcPoints);

/* Fits to count >= 4 point pairs, so that the result maps srcPoints[i] as
 * nearly as possible onto dstPoints[i] (note: destinations first). The
 * caller's arrays are only read. JMATH_ERR_FEW_POINTS for count < 4; every
 * fit copies both arrays and its work matrices from orbsys, so
 * JSYS_ERR_OUT_OF_MEMORY can come from any of them (and, with
 * JMATH_ERR_BAD_SHAPE, from a count beyond INT32_MAX / 2); a decomposition
 * that does not converge gives JMATH_ERR_NOT_CONVERGED. JMATH_ERR_SINGULAR
 * also when finite points give a fit that overflows the double range. On any
 * failure self is left unconstructed and nothing is allocated.
 *
 * AllowNonUnique: the linear least-squares fit (m22 fixed at 1, normal
 * equations) in normalised coordinates. All destinations equal give the
 * constant map onto them (JMATH_ERR_SINGULAR when that point is the origin);
 * all sources equal, or singular normal equations, give JMATH_ERR_SINGULAR. A
 * NaN or infinite coordinate gives JMATH_ERR_NOT_FINITE (unless every
 * destination is one finite point: the constant map). The one cancellable
 * operation of the library: a stop request of jsys_attention_check ends it
 * with JSYS_ERR_STOP_REQUESTED.
 *
 * AllowUnique (and constructPoints, the same function): the linear estimate
 * refined by Levenberg-Marquardt minimisation of the transfer error, measured
 * in the normalised destination frame. JMATH_ERR_SINGULAR when either set has
 * all its points equal or a NaN or infinite coordinate, or when the fit
 * sends the sources' centroid to infinity; JMATH_ERR_DEGENERATE when a source
 * point reaches the vanishing line during the minimisation. */
ORBNLXF_API int32_t jmath_xformPerspective_constructPoints(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                                           const jmath_vect *srcPoints, int32_t count);
ORBNLXF_API int32_t jmath_xformPerspective_constructPointsAllowUnique(jmath_xformPerspective *self,
                                                                      const jmath_vect *dstPoints,
                                                                      const jmath_vect *srcPoints, int32_t count);
ORBNLXF_API int32_t jmath_xformPerspective_constructPointsAllowNonUnique(jmath_xformPerspective *self,
                                                                         const jmath_vect *dstPoints,
                                                                         const jmath_vect *srcPoints, int32_t count);

/* ---- Homography fitting on bare matrices ---------------------------------
 * None of these checks that count is at least 4: pass at least 4 pairs
 * (fewer give an estimate of no meaning). Source first here. Each allocates
 * its work storage from orbsys (JSYS_ERR_OUT_OF_MEMORY) and releases it on
 * every path.
 *
 * findInitH and findHomogNL work in the caller's coordinates, whose fourth
 * powers fill the estimate's normal matrix: they are for well-scaled
 * coordinates (an offset from the origin of at most a few times the points'
 * spread, magnitudes near 1 to 1e3). Points far from the origin next to
 * their spread (pixel sets of a large mosaic, coordinates in metres of a
 * map projection) lose the estimate to rounding: use findHomogNLNorm, or
 * the fitting constructors above, which normalise first. */

/* The homogeneous direct linear estimate: the right singular vector of the
 * smallest singular value of A^T A (A the 2 count x 9 design matrix), in its
 * decomposition's scale and sign. JMATH_ERR_BAD_SHAPE for a negative count or
 * one above INT32_MAX / 2; JMATH_ERR_NOT_FINITE for a NaN or infinite
 * coordinate; JMATH_ERR_SINGULAR for finite coordinates whose products
 * overflow A^T A (fourth powers: coordinates beyond about 1e77);
 * JMATH_ERR_NOT_CONVERGED from the decomposition. h is written only on
 * success. */
ORBNLXF_API int32_t jmath_xformPersp_findInitH(const jmath_vect *srcPoints, const jmath_vect *dstPoints,
                                               int32_t count, jmath_matrix3 *h);
/* The initial estimate refined by Levenberg-Marquardt minimisation of the
 * transfer error in the caller's coordinates; m22 = 1. The arrays are only
 * read. findInitH's codes; JMATH_ERR_SINGULAR also when the estimate's m22 is
 * below 1e-15 and when the minimisation or the result overflows on finite
 * points; JMATH_ERR_NOT_FINITE only for non-finite coordinates;
 * JMATH_ERR_DEGENERATE (through the solver) when a source point reaches the
 * vanishing line during the minimisation. JMATH_ERR_NOT_CONVERGED when the
 * minimisation ends with a larger transfer error (the sum of squared
 * distances, up to its rounding) than its start or than the constant map
 * onto the destinations' centroid: no minimiser, as coordinates far from
 * the origin next to their spread give; h then holds the start scaled to
 * m22 = 1. After any other failure h holds whatever the steps before it
 * left. */
ORBNLXF_API int32_t jmath_xformPersp_findHomogNL(const jmath_vect *srcPoints, const jmath_vect *dstPoints,
                                                 int32_t count, jmath_matrix3 *h);
/* As findHomogNL after normalising both arrays IN PLACE (they stay
 * normalised, and the denormalising similarities stay written, even when a
 * later step fails); h is taken back to the caller's coordinates, m22 = 1.
 * JMATH_ERR_SINGULAR when all points of either set coincide, when either set
 * has a NaN or infinite coordinate (the source's failure leaves the
 * destinations untouched), for count < 1, when the fit sends the sources'
 * centroid to infinity, and when finite points give a fit that overflows;
 * JMATH_ERR_DEGENERATE and JMATH_ERR_NOT_CONVERGED as for findHomogNL, in
 * the normalised frame (h then holds the normalised start). */
ORBNLXF_API int32_t jmath_xformPersp_findHomogNLNorm(jmath_vect *srcPoints, jmath_vect *dstPoints, int32_t count,
                                                     jmath_matrix3 *h, jmath_matrix3 *srcDenorm,
                                                     jmath_matrix3 *dstDenorm);

/* ---- Typed handles --------------------------------------------------------- */

ORBNLXF_API int32_t jmath_xformPerspectivePtrh_construct(jmath_xformPerspectivePtrh *handle);
ORBNLXF_API int32_t jmath_xformPerspectivePtrh_destruct(jmath_xformPerspectivePtrh *handle);

ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_construct(jmath_xformPerspectivePtrhConst *handle);
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_destruct(jmath_xformPerspectivePtrhConst *handle);
/* Shares other's object. */
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_constructCopy(jmath_xformPerspectivePtrhConst *handle,
                                                                  const jmath_xformPerspectivePtrhConst *other);
/* A new handle holding a heap copy of source; destructed again on failure
 * (JSYS_ERR_OUT_OF_MEMORY). The other handle functions here never fail on
 * valid handles but for assignClone. */
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_constructClone(jmath_xformPerspectivePtrhConst *handle,
                                                                   const jmath_xformPerspective *source);
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_assign(jmath_xformPerspectivePtrhConst *handle,
                                                           const jmath_xformPerspectivePtrhConst *other);
/* The handle holds a heap copy of source; unchanged on failure
 * (JSYS_ERR_OUT_OF_MEMORY). */
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_assignClone(jmath_xformPerspectivePtrhConst *handle,
                                                                const jmath_xformPerspective *source);
/* The handle becomes empty. */
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_assignNull(jmath_xformPerspectivePtrhConst *handle);
/* out = the held object, or null. */
ORBNLXF_API int32_t jmath_xformPerspectivePtrhConst_getXformPerspective(
    const jmath_xformPerspectivePtrhConst *handle, const jmath_xformPerspective **out);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMPERSPECTIVE_H */
