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

// Columns whose sines and cosines are held at once, a vector of cosines
// beside its vector of sines (one stream to read): 2 x 32 KiB of stack.
// Rows of up to this width are written whole, one after the other (blocks
// of 1024 columns ran 1.3 times as long on 2048-wide planes beyond the
// caches).
constexpr size_t kPolarBlock = 4096;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

void polarInverseGrid(const PolarFields<double> &scalar, const jmath_xformGrid &g, const GridTarget &t) {
    const Df d;
    const VectorLanes<Df> l{d};
    const PolarFields<Vd> f{hn::Set(d, scalar.centerX), hn::Set(d, scalar.centerY), hn::Set(d, scalar.radius),
                            hn::Set(d, scalar.startAngle)};
    const size_t lanes = hn::Lanes(d), width = static_cast<size_t>(g.width);
    const Vd iota = hn::Iota(d, 0.0), x0 = hn::Set(d, g.x0), dx = hn::Set(d, g.dx);
    const Vd range = hn::Set(d, kVectorTrigRange);
    alignas(HWY_MAX_BYTES) double table[2 * (kPolarBlock + kMaxLanes)];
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
            // The row loop takes the vectors in column order: the table is
            // read straight through, in the batch's operations.
            for (size_t j = 0; j < static_cast<size_t>(g.height); ++j) {
                const Vd rho = f.radius - hn::Set(d, gridY(g, j));
                const double *next = table;
                storePlaneRow(d, c1 - c0, 0.0, t.mapX + j * t.stride + c0, t.mapY + j * t.stride + c0,
                              [&](Vd, Vd &mx, Vd &my) {
                                  mx = f.centerX + rho * hn::LoadU(d, next);
                                  my = f.centerY + rho * hn::LoadU(d, next + lanes);
                                  next += 2 * lanes;
                              });
            }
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
