/*
 * The polynomial transform: a point (x, y) maps to (X, Y), each a polynomial
 * in x and y of total degree at most the order n, 1 to 5.
 *
 * Coefficient arrays. A pair of polynomials of order n is one array of
 * (n+1)(n+2)+1 doubles, owned by the caller. Entry 0 is not part of the
 * polynomial (the array is 1-based); monomial j = 1 .. (n+1)(n+2)/2 has its
 * X coefficient at entry 2j-1 and its Y coefficient at entry 2j. Monomials go
 * by total degree, and within one degree in this order:
 *
 *     1 | x, y | x^2, y^2, xy | x^3, y^3, x^2y, xy^2 |
 *     x^4, y^4, x^2y^2, x^3y, xy^3 | x^5, y^5, x^3y^2, x^2y^3, x^4y, xy^4
 *
 * so that the array of order n is a prefix of every higher order's array,
 * and the coefficients of degree exactly k are the entries k(k+1)+1 to
 * (k+1)(k+2). An array's coefficients apply to the coordinates it is
 * evaluated at: nothing else is stored with an array (the fit below returns
 * raw coefficients; the object applies its arrays between affine maps). The partial derivatives of an order-n pair are
 * arrays of order n-1 in the same layout: evaluating the x-derivative array
 * gives (dX/dx, dY/dx), the y-derivative array (dX/dy, dY/dy).
 *
 * Evaluation, derivatives and linearisation validate nothing but the order,
 * which selects their arithmetic: an order outside 1 to 5 gives
 * JMATH_ERR_BAD_ORDER (below 1) or JMATH_ERR_UNSUPPORTED (above 5) and
 * writes nothing. Array lengths are the caller's obligation. None of the
 * array functions but the fit allocates, keeps state or looks at the values:
 * NaN and infinities propagate.
 *
 * The transform object. For order 1 it is the affine map preLinear. For
 * order 2 and more it maps p to postLinear(P(preLinear(p))), each affine map
 * taking part only when its flag is 1. P is the forward polynomial; the
 * object also holds Q, a separate least-squares fit of the reverse mapping
 * (close to the inverse of P near the fitted points, not elsewhere), so
 * inversion is an exchange of the two arrays, never a new fit.
 *
 * Frames. A fit of order 2 and more keeps P and Q in the frames of the two
 * point sets, where they are exact to rounding however far the points lie
 * from the origin: preLinear takes a point into the source frame,
 * p -> (p - c) / s, and postLinear out of the target frame, q -> s' q + c',
 * both flags 1, with c the centre of the set's bounding box and s the
 * smallest power of two not below its larger half-extent (so both maps
 * invert exactly). The arrays in the block therefore apply to framed
 * coordinates; jmath_xformPoly_getRawCoefs gives the raw coefficients of the
 * whole transform. Raw coefficients of a point set 1e3 wide around 1e6
 * cannot hold an order-5 fit (evaluating them rounds by about 1e3 there),
 * the frames can. A caller may still set the flags and maps of its own.
 *
 * Operations that take self as const only read it: several threads may map
 * through one object at once.
 *
 * Result codes. Each function lists the failures it can return and what they
 * leave; one that lists none never fails on valid pointers (null pointers
 * are the caller's obligation). Allocation failures come back as orbsys gave
 * them (JSYS_ERR_OUT_OF_MEMORY). Mapping and linearisation are plain
 * arithmetic: coordinates large enough for a monomial to overflow give
 * infinities, as they would in the caller's own evaluation. Through the
 * generic operations the object inverts into a handle with getInverse's codes
 * (an affine object's inverse is an orbmath linear transform), the handle
 * unchanged on failure.
 */
#ifndef ORBNLXF_XFORMPOLY_H
#define ORBNLXF_XFORMPOLY_H

#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For order n >= 2, with S = (n+1)(n+2)+1 and D = n(n+1)+1, coefs holds four
 * arrays back to back: the forward array P at 0 (S entries), the inverse
 * array Q at invOffset = S, dP/dx at dxOffset = 2S and dP/dy at
 * dyOffset = 2S+D (D entries each), coefCount = 2S+2D doubles in all. For
 * order 1: coefs null, coefCount 0, the offsets -1, both flags 0, postLinear
 * the identity. */
struct jmath_xformPoly {
    jmath_xform base;
    int32_t order;     /* effective order 1 .. 5 */
    int32_t fitOrder;  /* the order asked for at construction; >= order */
    int32_t coefCount;
    double *coefs;     /* owned by the object, from orbsys */
    int32_t invOffset;
    int32_t dxOffset;
    int32_t dyOffset;
    int32_t usePreLinear;
    jmath_xformLinear preLinear; /* the whole transform when order is 1 */
    int32_t usePostLinear;
    jmath_xformLinear postLinear;
};

/* ---- Coefficient arrays ----------------------------------------------------- */

/* size = (order+1)(order+2)+1 for any order. Never fails; neither do
 * MinOrder_ and InitIdentityArray_. MapPoint_, Derivs_ and LinearXform_
 * fail only with the order codes above. */
ORBNLXF_API int32_t jmath_xformPolySize(int32_t order, int32_t *size);

/* minOrder = the lowest order from 1 up that holds every non-zero coefficient
 * of coefs, an array of order `order` (-0.0 counts as zero, NaN as non-zero;
 * no tolerance). An order of 1 or less gives 1 without reading the array. */
ORBNLXF_API int32_t jmath_xformPolyMinOrder_(const double *coefs, int32_t order, int32_t *minOrder);

/* The identity pair X = x, Y = y: entries 0 .. count-1 cleared (none when
 * count <= 0), then entries 3 and 6 set to 1. The array has at least 7 and at
 * least count entries. Never fails. */
ORBNLXF_API int32_t jmath_xformPolyInitIdentityArray_(double *coefs, int32_t count);

/* out = (X, Y) at in, by nested multiplication. in is read whole before out
 * is written: the two may be one record. */
ORBNLXF_API int32_t jmath_xformPolyMapPoint_(const double *coefs, int32_t order, const jmath_vect *in,
                                             jmath_vect *out);

/* Writes entries 1 .. order(order+1) of the two derivative arrays (of order
 * order-1); entry 0 of each is left as it was. */
ORBNLXF_API int32_t jmath_xformPolyDerivs_(const double *coefs, int32_t order, double *dxCoefs, double *dyCoefs);

/* The affine map that agrees with the pair at `at` in value and first
 * derivatives: matrix the Jacobian, translation P(at) - J at. dxCoefs and
 * dyCoefs are the derivative arrays of coefs. For order 1 the pair itself;
 * then neither `at` nor the derivative arrays are read (they may be null). */
ORBNLXF_API int32_t jmath_xformPolyLinearXform_(const double *coefs, int32_t order, const jmath_vect *at,
                                                const double *dxCoefs, const double *dyCoefs,
                                                jmath_xformLinear *out);

/* The least-squares fit of the pair of order `order` that maps srcPoints[i]
 * onto dstPoints[i], i < count, each output separately, every pair weighted
 * alike. *coefs is the caller's block (null or any earlier block), resized
 * here with orbsys to (order+1)(order+2)+1 doubles; *coefSize (if coefSize
 * is not null) receives that count.
 *
 * The fit is solved in the frames of the two point sets (see the object
 * above), where it is exact to rounding, and expanded into raw
 * coefficients each of which is the exact one rounded once: what evaluating
 * them loses far from the origin is the raw format's own rounding and no
 * more. Rank-deficient configurations (collinear or repeated points) give
 * the minimum-norm solution in the frames, not an error; it does not depend
 * on where the points lie (shifting every source point shifts the fitted
 * polynomial alike). Singular values below 1e-11 of the largest count as 0.
 *
 * JMATH_ERR_FEW_POINTS_FOR_ORDER for count below (order+1)(order+2)/2,
 * nothing read; JMATH_ERR_BAD_POINTS, block untouched, for a non-finite
 * source coordinate or when every source coordinate is zero; JMATH_ERR_BAD_POINTS
 * with the block zeroed when the decomposition does not converge or the
 * largest source coordinate raised to the order leaves the double range,
 * and with the computed values left in it when a coefficient comes out
 * non-finite (as any non-finite target coordinate makes it, or sources so
 * close together that the raw coefficients leave the range). JMATH_ERR_BAD_ORDER and JMATH_ERR_UNSUPPORTED for an
 * order outside 1 to 5. Allocation failures are returned as the allocator
 * gave them, the block then resized and zeroed. */
ORBNLXF_API int32_t jmath_xformPolyFit_(const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count,
                                        int32_t order, double **coefs, int32_t *coefSize);

/* ---- The object --------------------------------------------------------------- */

/* The identity of order 1, in caller storage. Never fails. constructCopy
 * copies the source's block: JSYS_ERR_OUT_OF_MEMORY leaves self
 * unconstructed. */
ORBNLXF_API int32_t jmath_xformPoly_construct(jmath_xformPoly *self);
ORBNLXF_API int32_t jmath_xformPoly_constructCopy(jmath_xformPoly *self, const jmath_xformPoly *source);

/* Fits the transform of the given order that maps srcPoints[i] onto
 * dstPoints[i], and the reverse polynomial for the inverse. Order 1 is the
 * affine map of jmath_xformPolyFit_ (flags 0). Orders 2 and more are fitted
 * in the frames of the two point sets, both flags set (see the object
 * above); the object maps within a few ulps of the output of the exact
 * least-squares polynomial, at any distance from the origin. When the top
 * degrees of both fits are exactly zero the order is lowered; when both are
 * affine the object is the affine map (order 1, no block, the frames folded
 * in), fitOrder keeping the order asked for. JMATH_ERR_BAD_ORDER for
 * order < 1, JMATH_ERR_UNSUPPORTED above 5, JMATH_ERR_FEW_POINTS_FOR_ORDER
 * below (order+1)(order+2)/2 pairs (checked in this order, before anything
 * is built), then JMATH_ERR_BAD_POINTS for what the array fit refuses in
 * its sources, found in either point set for orders 2 and more (a
 * non-finite coordinate, every coordinate zero, monomials beyond the double
 * range) and for a non-finite coefficient, and JSYS_ERR_OUT_OF_MEMORY. On
 * failure self is unconstructed and nothing is allocated. */
ORBNLXF_API int32_t jmath_xformPoly_constructPoints(jmath_xformPoly *self, const jmath_vect *dstPoints,
                                                    const jmath_vect *srcPoints, int32_t count, int32_t order);

/* self and source may be the same object. JSYS_ERR_OUT_OF_MEMORY when the
 * block cannot be resized: self then keeps its coefficient block and counts
 * and can be destructed or assigned again. destruct never fails. */
ORBNLXF_API int32_t jmath_xformPoly_assign(jmath_xformPoly *self, const jmath_xformPoly *source);
ORBNLXF_API int32_t jmath_xformPoly_destruct(jmath_xformPoly *self);

/* isEqual = 1 when the orders, counts, offsets and flags agree, the affine
 * maps in use are equal and the coefficient blocks are equal entry by entry
 * (exactly; +0 equals -0). The bases are not compared. Never fails. */
ORBNLXF_API int32_t jmath_xformPoly_compareEqual(const jmath_xformPoly *a, const jmath_xformPoly *b,
                                                 int32_t *isEqual);

/* in and out may be the same point. Allocates nothing. Never fails. */
ORBNLXF_API int32_t jmath_xformPoly_mapPoint(const jmath_xformPoly *self, const jmath_vect *in, jmath_vect *out);

/* isLinear = 1 exactly when the order is 1. Never fails. */
ORBNLXF_API int32_t jmath_xformPoly_getIsLinear(const jmath_xformPoly *self, int32_t *isLinear);

/* The affine approximation at `at`. For order 1 the transform itself, and
 * `at` may be null; for order 2 and more a null `at` gives
 * JMATH_ERR_NEEDS_POINT with out not written. */
ORBNLXF_API int32_t jmath_xformPoly_getLinearXform(const jmath_xformPoly *self, const jmath_vect *at,
                                                   jmath_xformLinear *out);

/* inverse (a constructed object, which may be self) becomes the inverse of
 * self: for order 1 the exact inverse of the affine map (JMATH_ERR_SINGULAR
 * when it has none), otherwise the exchange of the two polynomials and of
 * the two affine maps, each inverted. Inverting twice gives back an object
 * that compares equal at order 2 and more when the affine maps in use are
 * the frames of a fit (their inversion is exact) or none; inverting other
 * affine maps twice rounds, so then, and for order 1, the result only maps
 * alike to within rounding.
 * JMATH_ERR_SINGULAR when an affine map that must be inverted has no
 * inverse; JMATH_ERR_BAD_POINTS when the order falls to 1 and the one affine
 * map that the maps in use fold into leaves the double range;
 * JSYS_ERR_OUT_OF_MEMORY from the assignment or the new block. A
 * failure leaves inverse a copy of self (self unchanged when the two are
 * one), or as a failed assignment leaves it. */
ORBNLXF_API int32_t jmath_xformPoly_getInverse(const jmath_xformPoly *self, jmath_xformPoly *inverse);

/* coefs (an array of self's order, (order+1)(order+2)+1 doubles) receives
 * the raw coefficients of the whole transform, the affine maps in use
 * expanded into them: X = sum of coefs[2j-1] times monomial j of the raw
 * point, Y alike. Each coefficient is the exact one rounded once, so for an
 * object fitted from pairs the array is the one jmath_xformPolyFit_ returns
 * for them; far from the origin the array rounds where the object does not
 * (see Frames above). For order 1 the affine map itself. JMATH_ERR_BAD_POINTS
 * when a coefficient comes out non-finite (raw coefficients beyond the
 * double range, or a non-finite object), the computed values left in coefs.
 * Allocates nothing. */
ORBNLXF_API int32_t jmath_xformPoly_getRawCoefs(const jmath_xformPoly *self, double *coefs);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMPOLY_H */
