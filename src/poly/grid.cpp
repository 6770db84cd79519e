// The polynomial grid maps: the evaluation of polyEval.h over vectors of grid
// points, compiled once per x86 instruction set and chosen at run time, with
// the order fixed outside the loop and the array copied to the stack (as the
// batch does, so that the stores cannot be taken to change it). Points: every
// point is evaluated whole, in the batch's order, so they are the batch's bits.
//
// Planes: along a grid row the object is one polynomial of its order in the
// column. The whole map post(P(pre(x, y))) is expanded once, in double-double
// (poly/polyFit.h), into raw coefficients in the column and row offsets
// t = i - ic, s = j - jc from the grid's centre (small integers, so that the
// powers stay near the image's own size); a row then forms its coefficients
// in t by Horner in s, and each point costs one fused step per order and output
// (Horner's, or Estrin's for orders 4 and 5). The doubles differ from the batch's by rounding in both
// evaluations (a few ulps of the terms summed); narrowed to float they are
// the batch's floats or the next ones.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "poly/grid.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/gridLanes.h"
#include "framework/lanes.h"
#include "poly/polyEval.h"
#include "poly/polyFit.h"

#include "framework/grid.h"

#include <orbnlxf/xformGrid.h>
#include <orbnlxf/xformPoly.h>

#include <cmath>
#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

template <int32_t Order>
void gridThroughOrder(const jmath_xformPoly *self, const jmath_xformGrid &g, const GridTarget &t) {
    const Df d;
    const ObjectLanes<Order, Df> object(d, *self);
    const auto all = hn::FirstN(d, hn::Lanes(d));
    mapGridColumns<false>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
        object.map(x, y, mx, my);
        return all;
    });
}

// The grid's polynomial into planes: raw holds the coefficients in the
// offsets t = i - ic, s = j - jc (monomial numbering of the arrays).
template <int32_t Order>
void planesThroughOrder(const double *raw, const jmath_xformGrid &g, const GridTarget &t, size_t ic, size_t jc) {
    const Df d;
    int32_t index[Order + 1][Order + 1] = {};
    for (int32_t a = 0; a <= Order; ++a)
        for (int32_t b = 0; a + b <= Order; ++b) index[a][b] = polyMonomialIndex(a, b);
    for (size_t j = 0; j < static_cast<size_t>(g.height); ++j) {
        const double s = static_cast<double>(j) - static_cast<double>(jc);
        Vd qx[Order + 1], qy[Order + 1];
        for (int32_t a = 0; a <= Order; ++a) {
            double sx = 0.0, sy = 0.0;
            for (int32_t b = Order - a; b >= 0; --b) {
                const int32_t m = index[a][b];
                sx = std::fma(sx, s, raw[2 * m - 1]);
                sy = std::fma(sy, s, raw[2 * m]);
            }
            qx[a] = hn::Set(d, sx);
            qy[a] = hn::Set(d, sy);
        }
        storePlaneRow(d, static_cast<size_t>(g.width), -static_cast<double>(ic), t.mapX + j * t.stride,
                      t.mapY + j * t.stride, [&](Vd tv, Vd &mx, Vd &my) {
                          // Orders 4 and 5 in Estrin's form: the Horner chain
                          // of 5 dependent steps ran 1.2 times as long.
                          if constexpr (Order == 4) {
                              const Vd t2 = hn::Mul(tv, tv);
                              mx = hn::MulAdd(t2, hn::MulAdd(t2, qx[4], hn::MulAdd(qx[3], tv, qx[2])),
                                              hn::MulAdd(qx[1], tv, qx[0]));
                              my = hn::MulAdd(t2, hn::MulAdd(t2, qy[4], hn::MulAdd(qy[3], tv, qy[2])),
                                              hn::MulAdd(qy[1], tv, qy[0]));
                              return;
                          }
                          if constexpr (Order == 5) {
                              const Vd t2 = hn::Mul(tv, tv), t4 = hn::Mul(t2, t2);
                              mx = hn::MulAdd(t4, hn::MulAdd(qx[5], tv, qx[4]),
                                              hn::MulAdd(t2, hn::MulAdd(qx[3], tv, qx[2]), hn::MulAdd(qx[1], tv, qx[0])));
                              my = hn::MulAdd(t4, hn::MulAdd(qy[5], tv, qy[4]),
                                              hn::MulAdd(t2, hn::MulAdd(qy[3], tv, qy[2]), hn::MulAdd(qy[1], tv, qy[0])));
                              return;
                          }
                          mx = qx[Order];
                          my = qy[Order];
                          for (int32_t a = Order - 1; a >= 0; --a) {
                              mx = hn::MulAdd(mx, tv, qx[a]);
                              my = hn::MulAdd(my, tv, qy[a]);
                          }
                      });
    }
}

}  // namespace

void polyPlanesLanes(const double *raw, int32_t order, const jmath_xformGrid &g, const GridTarget &t, size_t ic,
                     size_t jc) {
    switch (order) {
        case 1: return planesThroughOrder<1>(raw, g, t, ic, jc);
        case 2: return planesThroughOrder<2>(raw, g, t, ic, jc);
        case 3: return planesThroughOrder<3>(raw, g, t, ic, jc);
        case 4: return planesThroughOrder<4>(raw, g, t, ic, jc);
        default: return planesThroughOrder<5>(raw, g, t, ic, jc);
    }
}

void polyGridLanes(const jmath_xformPoly *self, const jmath_xformGrid &g, const GridTarget &t) {
    switch (self->order) {
        case 1: {
            const Df d;
            const AffineLanes<Vd> m = affineLanes(VectorLanes<Df>{d}, self->preLinear);
            const auto all = hn::FirstN(d, hn::Lanes(d));
            mapGridColumns<false>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
                mapAffine(m, x, y, mx, my);
                return all;
            });
            return;
        }
        case 2: return gridThroughOrder<2>(self, g, t);
        case 3: return gridThroughOrder<3>(self, g, t);
        case 4: return gridThroughOrder<4>(self, g, t);
        default: return gridThroughOrder<5>(self, g, t);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(polyGridLanes);
HWY_EXPORT(polyPlanesLanes);

// The affine map (t, s) -> m (xc + dx t, yc + dy s) + translation, with m the
// identity when m is null.
jmath_xformLinear throughGrid(const jmath_xformLinear *m, double xc, double yc, double dx, double dy) {
    const jmath_xformLinear id{0.0, 0.0, jmath_matrix{1.0, 0.0, 0.0, 1.0}};
    const jmath_xformLinear &a = m != nullptr ? *m : id;
    jmath_xformLinear r;
    r.matrix = jmath_matrix{a.matrix.a00 * dx, a.matrix.a01 * dy, a.matrix.a10 * dx, a.matrix.a11 * dy};
    r.tx = std::fma(a.matrix.a00, xc, std::fma(a.matrix.a01, yc, a.tx));
    r.ty = std::fma(a.matrix.a10, xc, std::fma(a.matrix.a11, yc, a.ty));
    return r;
}

// Planes through the expansion about the grid's centre; points, and planes
// whose expansion is not finite (non-finite coefficients, or terms beyond the
// double range), through the batch's evaluation.
int32_t polyGrid(const jmath_xformPoly *xform, const jmath_xformGrid &g, const GridTarget &t, int32_t *failedCount) {
    if (t.points == nullptr) {
        const size_t ic = static_cast<size_t>(g.width - 1) / 2, jc = static_cast<size_t>(g.height - 1) / 2;
        const double xc = gridX(g, ic), yc = gridY(g, jc);
        double raw[polyArraySize(kMaxPolyOrder)];
        const int32_t order = xform->order;
        jmath_xformLinear pre;
        if (order == 1) {
            // The order-1 object is its pre-map: expand the identity through it.
            const double identity[polyArraySize(1)] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
            pre = throughGrid(&xform->preLinear, xc, yc, g.dx, g.dy);
            polyExpandRaw(identity, 1, &pre, nullptr, raw);
        } else {
            pre = throughGrid(xform->usePreLinear != 0 ? &xform->preLinear : nullptr, xc, yc, g.dx, g.dy);
            polyExpandRaw(xform->coefs, order, &pre, xform->usePostLinear != 0 ? &xform->postLinear : nullptr, raw);
        }
        bool finite = std::isfinite(pre.tx) && std::isfinite(pre.ty);
        for (int32_t k = 1; k < polyArraySize(order); ++k) finite = finite && std::isfinite(raw[k]);
        if (finite) {
            HWY_DYNAMIC_DISPATCH(polyPlanesLanes)(raw, order, g, t, ic, jc);
            return finishBatch(0, JMATH_OK, failedCount);
        }
    }
    HWY_DYNAMIC_DISPATCH(polyGridLanes)(xform, g, t);
    return finishBatch(0, JMATH_OK, failedCount);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPoly_mapGrid(const jmath_xformPoly *xform, const jmath_xformGrid *grid, jmath_vect *out,
                                           int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return orbnlxf::polyGrid(xform, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformPoly_mapGridPlanes(const jmath_xformPoly *xform, const jmath_xformGrid *grid,
                                                 float *mapX, float *mapY, int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::polyGrid(xform, *grid, t, failedCount);
}
#endif  // HWY_ONCE
