// Coefficient arrays: size, lowest order, identity, evaluation, the arrays
// of the partial derivatives and the affine approximation at a point.

#include "poly/polyEval.h"

#include <orbnlxf/xformPoly.h>

namespace {

using orbnlxf::checkPolyOrder;
using orbnlxf::polyArraySize;
using orbnlxf::polyMonomials;

using orbnlxf::kPolyMonomial;
using orbnlxf::polyMonomialIndex;

}  // namespace

extern "C" {

int32_t jmath_xformPolySize(int32_t order, int32_t *size) {
    *size = polyArraySize(order);
    return JMATH_OK;
}

// Degree k holds entries k(k+1)+1 .. (k+1)(k+2); the first degree from the
// top with a non-zero entry is the answer.
int32_t jmath_xformPolyMinOrder_(const double *coefs, int32_t order, int32_t *minOrder) {
    for (int32_t k = order; k >= 2; --k) {
        for (int32_t i = k * (k + 1) + 1; i <= (k + 1) * (k + 2); ++i) {
            if (coefs[i] != 0.0) {
                *minOrder = k;
                return JMATH_OK;
            }
        }
    }
    *minOrder = 1;
    return JMATH_OK;
}

int32_t jmath_xformPolyInitIdentityArray_(double *coefs, int32_t count) {
    for (int32_t i = 0; i < count; ++i) coefs[i] = 0.0;
    coefs[3] = 1.0;
    coefs[6] = 1.0;
    return JMATH_OK;
}

int32_t jmath_xformPolyMapPoint_(const double *coefs, int32_t order, const jmath_vect *in, jmath_vect *out) {
    const int32_t checked = checkPolyOrder(order);
    if (checked < 0) return checked;
    *out = orbnlxf::evaluatePoly(coefs, order, in->x, in->y);
    return JMATH_OK;
}

// d/dx of x^a y^b is a x^(a-1) y^b, and every monomial of degree below n is
// reached once from each direction, so every entry 1 .. n(n+1) is written.
int32_t jmath_xformPolyDerivs_(const double *coefs, int32_t order, double *dxCoefs, double *dyCoefs) {
    const int32_t checked = checkPolyOrder(order);
    if (checked < 0) return checked;
    const int32_t monomials = polyMonomials(order);
    for (int32_t j = 2; j <= monomials; ++j) {
        const orbnlxf::PolyExponents e = kPolyMonomial[j];
        const double cx = coefs[2 * j - 1], cy = coefs[2 * j];
        if (e.x >= 1) {
            const int32_t k = polyMonomialIndex(e.x - 1, e.y);
            dxCoefs[2 * k - 1] = e.x * cx;
            dxCoefs[2 * k] = e.x * cy;
        }
        if (e.y >= 1) {
            const int32_t k = polyMonomialIndex(e.x, e.y - 1);
            dyCoefs[2 * k - 1] = e.y * cx;
            dyCoefs[2 * k] = e.y * cy;
        }
    }
    return JMATH_OK;
}

// Order 1 is its own approximation. Otherwise the Jacobian columns come from
// the derivative arrays and the translation makes the map agree at `at`.
int32_t jmath_xformPolyLinearXform_(const double *coefs, int32_t order, const jmath_vect *at, const double *dxCoefs,
                                    const double *dyCoefs, jmath_xformLinear *out) {
    const int32_t checked = checkPolyOrder(order);
    if (checked < 0) return checked;
    if (order == 1) {
        return jmath_xformLinear_initMatrixTransElements(out, coefs[3], coefs[5], coefs[4], coefs[6], coefs[1],
                                                         coefs[2]);
    }
    const double ax = at->x, ay = at->y;
    const jmath_vect f = orbnlxf::evaluatePoly(coefs, order, ax, ay);
    const jmath_vect g = orbnlxf::evaluatePoly(dxCoefs, order - 1, ax, ay);
    const jmath_vect h = orbnlxf::evaluatePoly(dyCoefs, order - 1, ax, ay);
    const double tx = f.x - ax * g.x - ay * h.x;
    const double ty = f.y - ax * g.y - ay * h.y;
    return jmath_xformLinear_initMatrixTransElements(out, g.x, h.x, g.y, h.y, tx, ty);
}

}  // extern "C"
