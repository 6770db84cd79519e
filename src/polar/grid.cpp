// The polar grid maps: the formula of polarEval.h over vectors of grid
// points, compiled once per x86 instruction set and chosen at run time.
//
// Inverse (unwrapped to image): the angle x / R + start depends on the
// column only, so the sine and cosine are formed once per column, for a
// block of columns at a time on the stack, and every row of the block then
// costs a subtraction and two products and sums a point. A vector of angles
// with one beyond the vector sine's range (or not finite) takes the C
// library's functions, lane by lane, as the batch does. Forward: nothing is
// constant along a row or column but y, so each point is the batch's.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "polar/grid.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/gridLanes.h"
#include "framework/lanes.h"
#include "polar/polarEval.h"

#include "framework/grid.h"

#include <orbnlxf/xformGrid.h>
#include <orbnlxf/xformPolar.h>

#include <cmath>
#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

// Columns whose sines and cosines are held at once: 2 x 32 KiB of stack.
// Rows of up to this width are written whole, one after the other (blocks
// of 1024 columns ran 1.3 times as long on 2048-wide planes beyond the
// caches).
constexpr size_t kPolarBlock = 4096;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

// Rows j .. j + R - 1 of columns [c0, c1) into planes, in the batch's
// operations: each vector of sines and cosines is read once for R rows, so
// that the tables (beyond the first cache at 2 x 32 KiB) are read once per
// R rows rather than once per row. Two vectors' floats go to one store.
template <size_t R>
void polarInverseRows(const PolarFields<Vd> &f, const double *table, size_t c0, size_t c1,
                      const jmath_xformGrid &g, const GridTarget &t, size_t j) {
    const Df d;
    const hn::Rebind<float, Df> dh;
    const size_t lanes = hn::Lanes(d);
    Vd rho[R];
    float *rx[R], *ry[R];
    for (size_t r = 0; r < R; ++r) {
        rho[r] = f.radius - hn::Set(d, gridY(g, j + r));
        rx[r] = t.mapX + (j + r) * t.stride;
        ry[r] = t.mapY + (j + r) * t.stride;
    }
    size_t i = c0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Twice<decltype(dh)> df;
    for (; i + 2 * lanes <= c1; i += 2 * lanes) {
        const Vd ca = hn::LoadU(d, table + 2 * (i - c0)), cb = hn::LoadU(d, table + 2 * (i - c0) + 2 * lanes);
        const Vd sa = hn::LoadU(d, table + 2 * (i - c0) + lanes), sb = hn::LoadU(d, table + 2 * (i - c0) + 3 * lanes);
        for (size_t r = 0; r < R; ++r) {
            const Vd xa = f.centerX + rho[r] * ca, xb = f.centerX + rho[r] * cb;
            const Vd ya = f.centerY + rho[r] * sa, yb = f.centerY + rho[r] * sb;
            hn::StoreU(hn::Combine(df, hn::DemoteTo(dh, xb), hn::DemoteTo(dh, xa)), df, rx[r] + i);
            hn::StoreU(hn::Combine(df, hn::DemoteTo(dh, yb), hn::DemoteTo(dh, ya)), df, ry[r] + i);
        }
    }
#endif
    for (; i < c1; i += lanes) {
        const Vd c = hn::LoadU(d, table + 2 * (i - c0)), sn = hn::LoadU(d, table + 2 * (i - c0) + lanes);
        for (size_t r = 0; r < R; ++r) {
            const auto fx = hn::DemoteTo(dh, f.centerX + rho[r] * c), fy = hn::DemoteTo(dh, f.centerY + rho[r] * sn);
            if (i + lanes <= c1) {
                hn::StoreU(fx, dh, rx[r] + i);
                hn::StoreU(fy, dh, ry[r] + i);
            } else {
                float bx[kMaxLanes], by[kMaxLanes];
                hn::StoreU(fx, dh, bx);
                hn::StoreU(fy, dh, by);
                for (size_t k = 0; i + k < c1; ++k) {
                    rx[r][i + k] = bx[k];
                    ry[r][i + k] = by[k];
                }
            }
        }
    }
}

// Rows per pass over the tables.
constexpr size_t kPolarRows = 1;

void polarInverseGrid(const PolarFields<double> &scalar, const jmath_xformGrid &g, const GridTarget &t) {
    const Df d;
    const VectorLanes<Df> l{d};
    const PolarFields<Vd> f{hn::Set(d, scalar.centerX), hn::Set(d, scalar.centerY), hn::Set(d, scalar.radius),
                            hn::Set(d, scalar.startAngle)};
    const size_t lanes = hn::Lanes(d), width = static_cast<size_t>(g.width);
    const Vd iota = hn::Iota(d, 0.0), x0 = hn::Set(d, g.x0), dx = hn::Set(d, g.dx);
    const Vd range = hn::Set(d, kVectorTrigRange);
    double table[2 * (kPolarBlock + kMaxLanes)];
    for (size_t c0 = 0; c0 < width; c0 += kPolarBlock) {
        const size_t c1 = width - c0 < kPolarBlock ? width : c0 + kPolarBlock;
        // Whole vectors, past c1 into the padding: the row loop's last vector
        // reads them.
        for (size_t i = c0; i < c1; i += lanes) {
            const Vd x = x0 + (hn::Set(d, static_cast<double>(i)) + iota) * dx;
            const Vd theta = polarInverseAngle(f, x);
            if (HWY_LIKELY(hn::AllTrue(d, hn::Le(hn::Abs(theta), range)))) {
                hn::StoreU(l.cos(theta), d, table + 2 * (i - c0));
                hn::StoreU(l.sin(theta), d, table + 2 * (i - c0) + lanes);
            } else {
                double angles[kMaxLanes];
                hn::StoreU(theta, d, angles);
                for (size_t k = 0; k < lanes; ++k) {
                    table[2 * (i - c0) + k] = ScalarLanes::cos(angles[k]);
                    table[2 * (i - c0) + lanes + k] = ScalarLanes::sin(angles[k]);
                }
            }
        }
        if (t.points == nullptr) {
            const size_t height = static_cast<size_t>(g.height);
            size_t j = 0;
            for (; j + kPolarRows <= height; j += kPolarRows)
                polarInverseRows<kPolarRows>(f, table, c0, c1, g, t, j);
            for (; j < height; ++j) polarInverseRows<1>(f, table, c0, c1, g, t, j);
            continue;
        }
        const auto all = hn::FirstN(d, lanes);
        mapGridColumns<false>(d, g, t, c0, c1, [&](size_t i, Vd, Vd y, Vd &mx, Vd &my) {
            const Vd rho = f.radius - y;
            mx = f.centerX + rho * hn::LoadU(d, table + 2 * (i - c0));
            my = f.centerY + rho * hn::LoadU(d, table + 2 * (i - c0) + lanes);
            return all;
        });
    }
}

}  // namespace

// Maps the grid of a valid object; never fails a point.
void polarGridLanes(const jmath_xformPolar *xform, int32_t inverse, const jmath_xformGrid &g, const GridTarget &t) {
    const PolarFields<double> scalar{xform->centerX, xform->centerY, xform->outerRadius, xform->startAngle};
    if (inverse != 0) return polarInverseGrid(scalar, g, t);
    const Df d;
    const VectorLanes<Df> l{d};
    const PolarFields<Vd> f{hn::Set(d, scalar.centerX), hn::Set(d, scalar.centerY), hn::Set(d, scalar.radius),
                            hn::Set(d, scalar.startAngle)};
    const auto all = hn::FirstN(d, hn::Lanes(d));
    mapGridColumns<false>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
        polarForward(l, f, x, y, mx, my);
        return all;
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(polarGridLanes);

int32_t polarGrid(const jmath_xformPolar *xform, int32_t inverse, const jmath_xformGrid &g, const GridTarget &t,
                  int32_t *failedCount) {
    if (!polarIsValid(xform)) return failWholeGrid(g, t, JMATH_ERR_SINGULAR, failedCount);
    HWY_DYNAMIC_DISPATCH(polarGridLanes)(xform, inverse, g, t);
    return finishBatch(0, JMATH_OK, failedCount);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPolar_mapGrid(const jmath_xformPolar *xform, const jmath_xformGrid *grid,
                                            jmath_vect *out, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return orbnlxf::polarGrid(xform, xform->isInverse, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformPolar_mapGridPlanes(const jmath_xformPolar *xform, const jmath_xformGrid *grid,
                                                  float *mapX, float *mapY, int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::polarGrid(xform, xform->isInverse, *grid, t, failedCount);
}

// Pixel centres at half steps, so that the pixels' edges, not their centres,
// meet the sector's ends: a remap then samples the sector and nothing beyond.
extern "C" int32_t jmath_xformPolar_getUnwrapGrid(const jmath_xformPolar *xform, int32_t width, int32_t height,
                                                  jmath_xformGrid *grid) {
    if (xform == nullptr || grid == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (!orbnlxf::polarIsValid(xform) || !std::isfinite(xform->innerRadius)) return JMATH_ERR_SINGULAR;
    if (width <= 0 || height <= 0) return JMATH_ERR_BAD_ARGUMENT;
    const double r = xform->outerRadius;
    const double dx = r * (xform->endAngle - xform->startAngle) / width;
    const double dy = (r - xform->innerRadius) / height;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return JMATH_ERR_SINGULAR;
    *grid = jmath_xformGrid{0.5 * dx, 0.5 * dy, dx, dy, width, height};
    return JMATH_OK;
}

extern "C" int32_t jmath_xformPolar_mapUnwrapGrid(const jmath_xformPolar *xform, int32_t width, int32_t height,
                                                  float *mapX, float *mapY, int32_t stride, int32_t *failedCount) {
    jmath_xformGrid grid;
    int32_t result = jmath_xformPolar_getUnwrapGrid(xform, width, height, &grid);
    if (result < 0) return result;
    orbnlxf::GridTarget t;
    result = orbnlxf::checkGridPlanes(xform, &grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::polarGrid(xform, 1, grid, t, failedCount);
}
#endif  // HWY_ONCE
