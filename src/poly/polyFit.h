// The pieces of the least-squares fit that the object shares with the array
// fit: the frame of a point set, the fit in the frames of both point sets,
// and the expansion of a polynomial between affine maps into raw
// coefficients.
//
// Why frames. Point sets far from the origin (1e3 wide around 1e6, say) make
// the raw monomials nearly collinear: x^3 over such a set is, to within
// 1e-9, a combination of 1, x and x^2, so the singular values of the high
// degrees fall under any sane rank limit and those degrees are lost. In the
// frame of the set (centred on its bounding box, scaled to [-1, 1]) the
// design matrix is as well conditioned as for a set around the origin.
#pragma once

#include <orbmath/orbmath.h>

#include <cstdint>

namespace orbnlxf {

// p -> (p - centre) / scale. The centre is that of the bounding box; the
// scale is the smallest power of two not below the larger half-extent (1
// when all points coincide; clamped to 2^-1022 .. 2^1023 so that it and its
// reciprocal are normal, and to at least 2^-1000 times the centre so that
// centre / scale is finite), so that both the map and its inverse are exact
// scalings and inverting the map twice gives it back bit for bit.
struct PolyFrame {
    double cx;
    double cy;
    double scale;
};

// The frame of points[0 .. count-1]. With finiteOnly false, a NaN or
// infinite coordinate gives JMATH_ERR_BAD_POINTS; with finiteOnly true such
// points are passed over (the targets of the array fit, which the result
// test refuses later). A set with no finite point has the frame of the
// origin. *largest receives the largest coordinate magnitude seen.
int32_t polyFrameOf(const jmath_vect *points, int32_t count, bool finiteOnly, PolyFrame *frame, double *largest);

// The frame's map p -> (p - c) / s and its inverse q -> s q + c, as affine
// maps of orbmath.
jmath_xformLinear polyFrameMap(const PolyFrame &frame);
jmath_xformLinear polyFrameInverseMap(const PolyFrame &frame);

// JMATH_ERR_BAD_POINTS when a monomial of degree `order` of coordinates of
// magnitude `largest` leaves the double range: raw coefficients of such
// points could not be evaluated at them.
int32_t polyCheckRange(double largest, int32_t order);

// The least-squares polynomial from srcFrame(srcPoints[i]) to
// dstFrame(dstPoints[i]): coefs (an array of the order, entries 0 .. S-1
// written, entry 0 zero) holds it in the two frames. Singular values below
// 1e-11 of the largest are dropped, so a rank-deficient set gives the
// minimum-norm solution in the frames. No test of the result: non-finite
// targets give non-finite coefficients. JMATH_ERR_BAD_POINTS when the
// decomposition fails; the allocator's code for the work storage.
int32_t polyFitInFrames(const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count, int32_t order,
                        const PolyFrame &srcFrame, const PolyFrame &dstFrame, double *coefs);

// raw = the coefficient array of order `order` of p -> post(P(pre(p))), P
// the array coefs of that order, pre and post affine maps or null (left
// out). Every raw coefficient is the exact one rounded once (the expansion
// runs in double-double arithmetic, about 106 bits): what evaluating the
// raw array loses far from the origin is the raw format's own rounding, no
// more. Entry 0 is set to 0. Non-finite input, or raw coefficients beyond
// the double range, give non-finite entries. Cost a few thousand
// double-double operations at order 5; no allocation.
void polyExpandRaw(const double *coefs, int32_t order, const jmath_xformLinear *pre, const jmath_xformLinear *post,
                   double *raw);

}  // namespace orbnlxf
