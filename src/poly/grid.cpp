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
// powers stay near the image's own size). From orders 2 on a row then runs
// forward differences along t: the coefficients of the row's polynomial and
// of its differences are formed by Horner in s, the values advance by
// additions only, and the tables are formed afresh every kAnchorSteps steps
// (differencesRow). Order 1 (and the scalar target) evaluates each point by
// Horner. Both claim the lines of the row ahead as they write. The doubles differ from the batch's by rounding in both ways of
// evaluating, a few ulps of the largest terms summed along the row; narrowed
// to float they are the batch's floats or the next ones.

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

// Orders from this one advance along a row by forward differences (order 1
// is one fused step a point already).
constexpr int32_t kDifferencesFromOrder = 2;
// Steps of each of the row's two difference tables between fresh ones: 1024
// columns with 8 lanes, 512 with 4. Measured in double on rows of 2048
// columns (order 5, lens-like and with every term alike in size), the
// error after 64 steps stayed below 2^-48 of the largest sum of term
// magnitudes on the row (2^-50 after 16, 2^-45 after 128) and within 0.03 of
// a float ulp of the value wherever it does not cancel; the promise's 2^-40
// keeps a factor of 256 in hand.
constexpr size_t kAnchorSteps = 64;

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

// The weights of the forward difference of step h: weight[m][a] =
// C(m, a) h^(m - a) for a < m <= Order (exact for the small integer h).
template <int32_t Order>
struct DifferenceWeights {
    explicit DifferenceWeights(double h) {
        for (int32_t m = 0; m <= Order; ++m) {
            double w = 1.0;
            for (int32_t a = m - 1; a >= 0; --a) {
                w = w * h * static_cast<double>(a + 1) / static_cast<double>(m - a);
                weight[m][a] = w;
            }
        }
    }
    double weight[Order + 1][Order + 1] = {};
};

// The coefficients of a polynomial q in t (degree at most Order) and of its
// forward differences of step h: diff[k][a] multiplies t^a in
// D_k(t) = D_{k-1}(t + h) - D_{k-1}(t), D_0 = q, of degree at most
// Order - k. Formed from the binomial expansion, not by subtracting values,
// so that nothing cancels.
template <int32_t Order>
HWY_INLINE void rowDifferences(const double *q, const DifferenceWeights<Order> &w, double (*diff)[Order + 1]) {
    for (int32_t a = 0; a <= Order; ++a) diff[0][a] = q[a];
    for (int32_t k = 1; k <= Order; ++k) {
        const int32_t degree = Order - k + 1;  // of D_{k-1}
        for (int32_t a = 0; a <= Order; ++a) {
            double sum = 0.0;
            for (int32_t m = degree; m > a; --m) sum = std::fma(diff[k - 1][m], w.weight[m][a], sum);
            diff[k][a] = sum;
        }
    }
}

// A row's coefficients packed table by table: the one of t^a in D_k
// (a <= Order - k) at slotOf(k, a), so that a row forms them all by a few
// full vectors of Horner chains in s.
constexpr int32_t slotOf(int32_t order, int32_t k, int32_t a) { return k * (2 * order + 3 - k) / 2 + a; }

// D_0 .. D_Order of a row at the lanes tv, by Horner's rule.
template <int32_t Order, class D, class V>
HWY_INLINE void differenceTable(D d, const double *diff, V tv, V *table) {
    HWY_UNROLL(6)
    for (int32_t k = 0; k <= Order; ++k) {
        V sum = hn::Set(d, diff[slotOf(Order, k, Order - k)]);
        HWY_UNROLL(5)
        for (int32_t a = Order - k - 1; a >= 0; --a) sum = hn::MulAdd(sum, tv, hn::Set(d, diff[slotOf(Order, k, a)]));
        table[k] = sum;
    }
}

#if HWY_TARGET != HWY_SCALAR
// One row of the planes by running forward differences. Two tables, for
// the even and the odd vectors of lanes (columns t, t + 1, ...), each
// advance by steps of h = 2 lanes columns, Order additions per output and
// table; every kAnchorSteps steps both are formed afresh from the row's
// polynomials, so that the additions' rounding grows over that many steps
// only. The x table adds on the adders and the y table by fused steps of
// weight one on the multipliers (the same sums, rounded once each), so that
// the two kinds of unit share the work; two tables halve the chain of
// dependent additions from one vector to the next. Each table's vector is
// stored as it is narrowed, at half width (no shuffle joins two), and the
// lines `ahead` floats on are claimed for writing, so that the memory is kept
// as busy as by a bare store loop (without, order 5 beyond the caches ran
// 1.3 times as long). The last columns (fewer than two vectors) are
// evaluated directly.
template <int32_t Order, class D>
HWY_INLINE void differencesRow(D d, const double *diffX, const double *diffY, size_t width, double t0, float *rowX,
                               float *rowY, size_t ahead) {
    using V = hn::Vec<D>;
    const hn::Rebind<float, D> dh;
    const size_t lanes = hn::Lanes(d);
    const V one = hn::Set(d, 1.0), next = hn::Set(d, static_cast<double>(lanes));
    V ax[Order + 1], ay[Order + 1], bx[Order + 1], by[Order + 1];
    size_t i = 0, left = 0;
    for (; i + 2 * lanes <= width; i += 2 * lanes) {
        if (left == 0) {
            const V tv = hn::Iota(d, t0 + static_cast<double>(i));
            differenceTable<Order>(d, diffX, tv, ax);
            differenceTable<Order>(d, diffY, tv, ay);
            differenceTable<Order>(d, diffX, hn::Add(tv, next), bx);
            differenceTable<Order>(d, diffY, hn::Add(tv, next), by);
            left = kAnchorSteps;
        } else {
            HWY_UNROLL(5)
            for (int32_t k = 0; k < Order; ++k) {
                ax[k] = hn::Add(ax[k], ax[k + 1]);
                bx[k] = hn::Add(bx[k], bx[k + 1]);
                ay[k] = hn::MulAdd(one, ay[k], ay[k + 1]);
                by[k] = hn::MulAdd(one, by[k], by[k + 1]);
            }
        }
        --left;
        claimLine(rowX + ahead + i);
        claimLine(rowY + ahead + i);
        hn::StoreU(hn::DemoteTo(dh, ax[0]), dh, rowX + i);
        hn::StoreU(hn::DemoteTo(dh, bx[0]), dh, rowX + i + lanes);
        hn::StoreU(hn::DemoteTo(dh, ay[0]), dh, rowY + i);
        hn::StoreU(hn::DemoteTo(dh, by[0]), dh, rowY + i + lanes);
    }
    for (; i < width; i += lanes) {
        const V tv = hn::Iota(d, t0 + static_cast<double>(i));
        V px = hn::Set(d, diffX[Order]), py = hn::Set(d, diffY[Order]);
        for (int32_t a = Order - 1; a >= 0; --a) {
            px = hn::MulAdd(px, tv, hn::Set(d, diffX[a]));
            py = hn::MulAdd(py, tv, hn::Set(d, diffY[a]));
        }
        float fx[HWY_MAX_BYTES / sizeof(double)], fy[HWY_MAX_BYTES / sizeof(double)];
        hn::StoreU(hn::DemoteTo(dh, px), dh, fx);
        hn::StoreU(hn::DemoteTo(dh, py), dh, fy);
        for (size_t k = 0; k < lanes && i + k < width; ++k) {
            rowX[i + k] = fx[k];
            rowY[i + k] = fy[k];
        }
    }
}
#endif

// The grid's polynomial into planes: raw holds the coefficients in the
// offsets t = i - ic, s = j - jc (monomial numbering of the arrays).
template <int32_t Order>
void planesThroughOrder(const double *raw, const jmath_xformGrid &g, const GridTarget &t, size_t ic, size_t jc) {
    const Df d;
    constexpr bool kRunning = Order >= kDifferencesFromOrder && HWY_TARGET != HWY_SCALAR;
    constexpr int32_t kTables = kRunning ? Order : 0;
    int32_t index[Order + 1][Order + 1] = {};
    for (int32_t a = 0; a <= Order; ++a)
        for (int32_t b = 0; a + b <= Order; ++b) index[a][b] = polyMonomialIndex(a, b);
    // The coefficients of the difference tables' polynomials in t, packed
    // by slot, for each power of s (D_0: the expansion itself), once a call:
    // a row then forms all of them as a few vectors of Horner chains in s.
    // Slots beyond a coefficient's degree in s hold zeros.
    constexpr int32_t kSlots = slotOf(Order, Order + 1, 0);
    constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
    constexpr size_t kPadded = (kSlots + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
    const DifferenceWeights<Order> weights(2.0 * static_cast<double>(hn::Lanes(d)));
    alignas(HWY_MAX_BYTES) double ex[Order + 1][kPadded] = {}, ey[Order + 1][kPadded] = {};
    for (int32_t b = 0; b <= Order; ++b) {
        double px[Order + 1] = {}, py[Order + 1] = {}, dx[Order + 1][Order + 1], dy[Order + 1][Order + 1];
        for (int32_t a = 0; a + b <= Order; ++a) {
            px[a] = raw[2 * index[a][b] - 1];
            py[a] = raw[2 * index[a][b]];
        }
        rowDifferences<Order>(px, weights, dx);
        rowDifferences<Order>(py, weights, dy);
        for (int32_t k = 0; k <= kTables; ++k) {
            for (int32_t a = 0; a + b + k <= Order; ++a) {
                ex[b][slotOf(Order, k, a)] = dx[k][a];
                ey[b][slotOf(Order, k, a)] = dy[k][a];
            }
        }
    }
    const size_t lanes = hn::Lanes(d), height = static_cast<size_t>(g.height);
    const size_t rowsAhead = claimRows(static_cast<size_t>(g.width));
    for (size_t j = 0; j < height; ++j) {
        const Vd sv = hn::Set(d, static_cast<double>(j) - static_cast<double>(jc));
        alignas(HWY_MAX_BYTES) double diffX[kPadded], diffY[kPadded];
        for (size_t v = 0; v < kPadded; v += lanes) {
            Vd sx = hn::Load(d, ex[Order] + v), sy = hn::Load(d, ey[Order] + v);
            HWY_UNROLL(5)
            for (int32_t b = Order - 1; b >= 0; --b) {
                sx = hn::MulAdd(sx, sv, hn::Load(d, ex[b] + v));
                sy = hn::MulAdd(sy, sv, hn::Load(d, ey[b] + v));
            }
            hn::Store(sx, d, diffX + v);
            hn::Store(sy, d, diffY + v);
        }
        const double *rx = diffX, *ry = diffY;
        float *rowX = t.mapX + j * t.stride, *rowY = t.mapY + j * t.stride;
        const size_t width = static_cast<size_t>(g.width);
#if HWY_TARGET != HWY_SCALAR
        if constexpr (kRunning) {
            const size_t ahead = j + rowsAhead < height ? rowsAhead * t.stride : 0;
            differencesRow<Order>(d, diffX, diffY, width, -static_cast<double>(ic), rowX, rowY, ahead);
            continue;
        }
#endif
        Vd qx[Order + 1], qy[Order + 1];
        for (int32_t a = 0; a <= Order; ++a) {
            qx[a] = hn::Set(d, rx[a]);
            qy[a] = hn::Set(d, ry[a]);
        }
        const size_t ahead = j + rowsAhead < height ? rowsAhead * t.stride : 0;
        const Vd step = hn::Set(d, static_cast<double>(lanes));
        Vd tv = hn::Iota(d, -static_cast<double>(ic));
        storePlaneRun(d, width, rowX, rowY, rowX + ahead, rowY + ahead, [&](Vd &mx, Vd &my) {
            mx = qx[Order];
            my = qy[Order];
            for (int32_t a = Order - 1; a >= 0; --a) {
                mx = hn::MulAdd(mx, tv, qx[a]);
                my = hn::MulAdd(my, tv, qy[a]);
            }
            tv = hn::Add(tv, step);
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
