// Evaluation of a coefficient array, straight-line per order, inline so that
// the object's mapping compiles it into its own body. The evaluation is one
// formula over a lane type (see framework/lanes.h): evaluatePoly runs it on
// one point for the object's mapping and the array functions, the batch on
// one vector of points; the second part of this header is included once per
// SIMD target for that.
//
// Each output is the sum of three nested parts: the mixed terms as x*y times
// a polynomial of order n-2 nested the same way, the pure y-terms as one
// Horner chain in y without constant, and the pure x-terms as one Horner
// chain in x ending in the constant. X reads the odd entries, Y the even ones.
// Cost: about 2M multiplications and 2M additions for M monomials; no loops,
// no table of powers. Non-finite coefficients or coordinates propagate.
#ifndef ORBNLXF_POLY_POLYEVAL_ONCE_H_
#define ORBNLXF_POLY_POLYEVAL_ONCE_H_

#include <orbmath/orbmath.h>
#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformPoly.h>

#include <cstdint>

// The evaluation is the whole of a mapping call; left to its own judgement
// the compiler calls it out of line, which costs as much as order 2's
// arithmetic. ORB_POLY_NOINLINE keeps the polynomial path out of the order-1
// path, which then needs no stack frame.
#if defined(_MSC_VER)
#define ORB_POLY_INLINE __forceinline
#define ORB_POLY_NOINLINE __declspec(noinline)
#else
#define ORB_POLY_INLINE inline __attribute__((always_inline))
#define ORB_POLY_NOINLINE __attribute__((noinline))
#endif

namespace orbnlxf {

// Order n has (n+1)(n+2)/2 monomials and arrays of (n+1)(n+2)+1 entries.
constexpr int32_t polyMonomials(int32_t order) { return (order + 1) * (order + 2) / 2; }
constexpr int32_t polyArraySize(int32_t order) { return (order + 1) * (order + 2) + 1; }

constexpr int32_t kMinPolyOrder = 1;
constexpr int32_t kMaxPolyOrder = 5;

// The order rule of every entry that takes an order: below 1 it is a bad
// order, above 5 one the library does not support.
constexpr int32_t checkPolyOrder(int32_t order) {
    if (order < kMinPolyOrder) return JMATH_ERR_BAD_ORDER;
    if (order > kMaxPolyOrder) return JMATH_ERR_UNSUPPORTED;
    return JMATH_OK;
}

// Monomial j (1-based) is x^x * y^y, in the library's order within each degree.
struct PolyExponents {
    int32_t x;
    int32_t y;
};

constexpr PolyExponents kPolyMonomial[22] = {
    {0, 0},                                          // unused: the arrays are 1-based
    {0, 0},                                          // 1
    {1, 0}, {0, 1},                                  // x, y
    {2, 0}, {0, 2}, {1, 1},                          // x^2, y^2, xy
    {3, 0}, {0, 3}, {2, 1}, {1, 2},                  // x^3, y^3, x^2y, xy^2
    {4, 0}, {0, 4}, {2, 2}, {3, 1}, {1, 3},          // x^4, y^4, x^2y^2, x^3y, xy^3
    {5, 0}, {0, 5}, {3, 2}, {2, 3}, {4, 1}, {1, 4},  // x^5, y^5, x^3y^2, x^2y^3, x^4y, xy^4
};

// The number j of the monomial x^a * y^b, a + b <= 5.
constexpr int32_t polyMonomialIndex(int32_t a, int32_t b) {
    for (int32_t j = 1; j < 22; ++j) {
        if (kPolyMonomial[j].x == a && kPolyMonomial[j].y == b) return j;
    }
    return 0;
}

// A fit also needs at least one pair per monomial of the order.
constexpr int32_t checkPolyFit(int32_t order, int32_t count) {
    const int32_t result = checkPolyOrder(order);
    if (result < 0) return result;
    return count < polyMonomials(order) ? JMATH_ERR_FEW_POINTS_FOR_ORDER : JMATH_OK;
}

}  // namespace orbnlxf

#endif  // ORBNLXF_POLY_POLYEVAL_ONCE_H_

#if defined(ORBNLXF_POLY_POLYEVAL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_POLY_POLYEVAL_H_
#undef ORBNLXF_POLY_POLYEVAL_H_
#else
#define ORBNLXF_POLY_POLYEVAL_H_
#endif

#include "framework/lanes.h"

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// One output: c points at entry 0 for X, at entry 1 for Y, so that c[k]
// below is entry k of X's numbering. c is a pointer (one point) or a
// CoefLanes (a vector of points: each entry broadcast).
template <class C, class V>
ORB_POLY_INLINE V evaluate1(const C &c, V x, V y) { return c[1] + c[3] * x + c[5] * y; }

template <class C, class V>
ORB_POLY_INLINE V evaluate2(const C &c, V x, V y) {
    const V xy = x * y;
    return xy * c[11] + (c[9] * y + c[5]) * y + ((c[7] * x + c[3]) * x + c[1]);
}

template <class C, class V>
ORB_POLY_INLINE V evaluate3(const C &c, V x, V y) {
    const V xy = x * y;
    return xy * (c[11] + c[17] * x + c[19] * y) + ((c[15] * y + c[9]) * y + c[5]) * y +
           (((c[13] * x + c[7]) * x + c[3]) * x + c[1]);
}

template <class C, class V>
ORB_POLY_INLINE V evaluate4(const C &c, V x, V y) {
    const V xy = x * y;
    const V mixed = (c[29] * y + c[19]) * y + xy * c[25] + ((c[27] * x + c[17]) * x + c[11]);
    return xy * mixed + (((c[23] * y + c[15]) * y + c[9]) * y + c[5]) * y +
           ((((c[21] * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
}

template <class C, class V>
ORB_POLY_INLINE V evaluate5(const C &c, V x, V y) {
    const V xy = x * y;
    const V mixed = ((c[41] * y + c[29]) * y + c[19]) * y + xy * (c[25] + c[35] * x + c[37] * y) +
                         (((c[39] * x + c[27]) * x + c[17]) * x + c[11]);
    return xy * mixed + ((((c[33] * y + c[23]) * y + c[15]) * y + c[9]) * y + c[5]) * y +
           (((((c[31] * x + c[21]) * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
}

// Both outputs of order Order at (x, y); cx and cy address the array at
// entries 0 and 1.
template <int32_t Order, class C, class V>
ORB_POLY_INLINE void evaluateOrder(const C &cx, const C &cy, V x, V y, V &outX, V &outY) {
    static_assert(Order >= kMinPolyOrder && Order <= kMaxPolyOrder, "orders 1 to 5");
    if constexpr (Order == 1) {
        outX = evaluate1(cx, x, y);
        outY = evaluate1(cy, x, y);
    } else if constexpr (Order == 2) {
        outX = evaluate2(cx, x, y);
        outY = evaluate2(cy, x, y);
    } else if constexpr (Order == 3) {
        outX = evaluate3(cx, x, y);
        outY = evaluate3(cy, x, y);
    } else if constexpr (Order == 4) {
        outX = evaluate4(cx, x, y);
        outY = evaluate4(cy, x, y);
    } else {
        outX = evaluate5(cx, x, y);
        outY = evaluate5(cy, x, y);
    }
}

// The affine map a (x, y) + t of orbmath's linear transform, in its order of
// operations: the order-1 object and the batch's pre- and post-maps.
template <class V>
struct AffineLanes {
    V a00, a01, a10, a11, tx, ty;
};

template <class L>
ORB_POLY_INLINE AffineLanes<typename L::V> affineLanes(const L &l, const jmath_xformLinear &m) {
    return {l.set(m.matrix.a00), l.set(m.matrix.a01), l.set(m.matrix.a10),
            l.set(m.matrix.a11), l.set(m.tx),         l.set(m.ty)};
}

template <class V>
ORB_POLY_INLINE void mapAffine(const AffineLanes<V> &m, V x, V y, V &outX, V &outY) {
    outX = m.a00 * x + m.a01 * y + m.tx;
    outY = m.a10 * x + m.a11 * y + m.ty;
}

// The entries of an array as vectors, each broadcast where it is read.
template <class D>
struct CoefLanes {
    D d;
    const double *c;
    ORB_POLY_INLINE hwy::HWY_NAMESPACE::Vec<D> operator[](int k) const { return hwy::HWY_NAMESPACE::Set(d, c[k]); }
};

// An object's whole map p -> post(P(pre(p))) over vectors, each affine map
// only where its flag is set, the array copied to the stack so that the
// caller's stores cannot be taken to change it: the batch's points and the
// grid's, one formula. Not copyable: cx and cy address its own array.
template <int32_t Order, class D>
struct ObjectLanes {
    using V = hwy::HWY_NAMESPACE::Vec<D>;
    ORB_POLY_INLINE ObjectLanes(D d, const jmath_xformPoly &self)
        : cx{d, coefs},
          cy{d, coefs + 1},
          pre(self.usePreLinear != 0),
          post(self.usePostLinear != 0),
          preMap(affineOf(d, self.preLinear)),
          postMap(affineOf(d, self.postLinear)) {
        for (int32_t k = 0; k < polyArraySize(Order); ++k) coefs[k] = self.coefs[k];
    }
    ObjectLanes(const ObjectLanes &) = delete;
    ObjectLanes &operator=(const ObjectLanes &) = delete;

    ORB_POLY_INLINE void map(V x, V y, V &outX, V &outY) const {
        if (pre) mapAffine(preMap, x, y, x, y);
        evaluateOrder<Order>(cx, cy, x, y, outX, outY);
        if (post) mapAffine(postMap, outX, outY, outX, outY);
    }

    static ORB_POLY_INLINE AffineLanes<V> affineOf(D d, const jmath_xformLinear &m) {
        namespace hn = hwy::HWY_NAMESPACE;
        return {hn::Set(d, m.matrix.a00), hn::Set(d, m.matrix.a01), hn::Set(d, m.matrix.a10),
                hn::Set(d, m.matrix.a11), hn::Set(d, m.tx),         hn::Set(d, m.ty)};
    }

    double coefs[polyArraySize(kMaxPolyOrder)];
    CoefLanes<D> cx, cy;
    bool pre, post;
    AffineLanes<V> preMap, postMap;
};

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_POLY_POLYEVAL_H_ toggle

// The one-point face, for the files that map one point at a time (they
// include this header once, for Highway's static target).
#if !defined(HWY_TARGET_INCLUDE) && !defined(ORBNLXF_POLY_POLYEVAL_SCALAR_H_)
#define ORBNLXF_POLY_POLYEVAL_SCALAR_H_

namespace orbnlxf {

// Both outputs at (x, y) for an order already known to be 1 .. 5; the
// caller has read the point, so the output may alias the input.
ORB_POLY_INLINE jmath_vect evaluatePoly(const double *c, int32_t order, double x, double y) {
    namespace lanes = HWY_NAMESPACE;
    jmath_vect r;
    switch (order) {
        case 1: lanes::evaluateOrder<1>(c, c + 1, x, y, r.x, r.y); break;
        case 2: lanes::evaluateOrder<2>(c, c + 1, x, y, r.x, r.y); break;
        case 3: lanes::evaluateOrder<3>(c, c + 1, x, y, r.x, r.y); break;
        case 4: lanes::evaluateOrder<4>(c, c + 1, x, y, r.x, r.y); break;
        default: lanes::evaluateOrder<5>(c, c + 1, x, y, r.x, r.y); break;
    }
    return r;
}

}  // namespace orbnlxf

#endif  // ORBNLXF_POLY_POLYEVAL_SCALAR_H_
