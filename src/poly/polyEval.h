// Evaluation of a coefficient array, straight-line per order, inline so that
// the object's mapping compiles it into its own body.
//
// Each output is the sum of three nested parts: the mixed terms as x*y times
// a polynomial of order n-2 nested the same way, the pure y-terms as one
// Horner chain in y without constant, and the pure x-terms as one Horner
// chain in x ending in the constant. X reads the odd entries, Y the even ones.
// Cost: about 2M multiplications and 2M additions for M monomials; no loops,
// no table of powers. Non-finite coefficients or coordinates propagate.
#pragma once

#include <orbmath/orbmath.h>
#include <orbnlxf/xformHandles.h>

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

// A fit also needs at least one pair per monomial of the order.
constexpr int32_t checkPolyFit(int32_t order, int32_t count) {
    const int32_t result = checkPolyOrder(order);
    if (result < 0) return result;
    return count < polyMonomials(order) ? JMATH_ERR_FEW_POINTS_FOR_ORDER : JMATH_OK;
}

// One output: c points at entry 0 for X, at entry 1 for Y, so that c[k]
// below is entry k of X's numbering.
ORB_POLY_INLINE double evaluate1(const double *c, double x, double y) { return c[1] + c[3] * x + c[5] * y; }

ORB_POLY_INLINE double evaluate2(const double *c, double x, double y) {
    const double xy = x * y;
    return xy * c[11] + (c[9] * y + c[5]) * y + ((c[7] * x + c[3]) * x + c[1]);
}

ORB_POLY_INLINE double evaluate3(const double *c, double x, double y) {
    const double xy = x * y;
    return xy * (c[11] + c[17] * x + c[19] * y) + ((c[15] * y + c[9]) * y + c[5]) * y +
           (((c[13] * x + c[7]) * x + c[3]) * x + c[1]);
}

ORB_POLY_INLINE double evaluate4(const double *c, double x, double y) {
    const double xy = x * y;
    const double mixed = (c[29] * y + c[19]) * y + xy * c[25] + ((c[27] * x + c[17]) * x + c[11]);
    return xy * mixed + (((c[23] * y + c[15]) * y + c[9]) * y + c[5]) * y +
           ((((c[21] * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
}

ORB_POLY_INLINE double evaluate5(const double *c, double x, double y) {
    const double xy = x * y;
    const double mixed = ((c[41] * y + c[29]) * y + c[19]) * y + xy * (c[25] + c[35] * x + c[37] * y) +
                         (((c[39] * x + c[27]) * x + c[17]) * x + c[11]);
    return xy * mixed + ((((c[33] * y + c[23]) * y + c[15]) * y + c[9]) * y + c[5]) * y +
           (((((c[31] * x + c[21]) * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
}

// Both outputs at (x, y) for an order already known to be 1 .. 5; the
// caller has read the point, so the output may alias the input.
ORB_POLY_INLINE jmath_vect evaluatePoly(const double *c, int32_t order, double x, double y) {
    switch (order) {
        case 1: return jmath_vect{evaluate1(c, x, y), evaluate1(c + 1, x, y)};
        case 2: return jmath_vect{evaluate2(c, x, y), evaluate2(c + 1, x, y)};
        case 3: return jmath_vect{evaluate3(c, x, y), evaluate3(c + 1, x, y)};
        case 4: return jmath_vect{evaluate4(c, x, y), evaluate4(c + 1, x, y)};
        default: return jmath_vect{evaluate5(c, x, y), evaluate5(c + 1, x, y)};
    }
}

}  // namespace orbnlxf
