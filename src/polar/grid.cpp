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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

// Columns whose cosines and sines are held at once: 2 x 32 KiB of stack.
constexpr size_t kPolarBlock = 4096;
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
// The planes are written in tiles of kPolarTile columns by kPolarBand rows,
// so that the tile's 16 KiB of the table stays in the first-level cache
// beside the lines being written, while each row segment of a tile is still
// one contiguous run; the band keeps the pages and lines being written few.
// (Rows of whole 2048-wide tables ran 1.4 times as long as tiles on planes
// beyond the caches, and tiles of the whole height 2 times.)
// Planes of up to kCachedPlanes bytes in all are likely to stay in the
// last-level cache: there whole rows without claims ran faster (the
// 2048 x 512 unwrapping, 8 MiB, 1.15 times as long in tiles).
constexpr size_t kPolarTile = 1024;
constexpr size_t kPolarBand = 32;
constexpr size_t kCachedPlanes = size_t{16} << 20;

// Floats from p to the next multiple of the widest vector's bytes (p's own
// if it is not float-aligned): where a row's stores begin to be aligned.
inline size_t toAlignment(const float *p) {
    const size_t misalign = reinterpret_cast<uintptr_t>(p) % HWY_MAX_BYTES;
    return misalign % sizeof(float) != 0 ? 0 : (HWY_MAX_BYTES - misalign) % HWY_MAX_BYTES / sizeof(float);
}

// A run of n columns of one row from the tables cs and sn of its columns'
// cosines and sines, claiming the lines at claimX and claimY.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void polarRun(D d, const PolarFields<V> &f, V rho, size_t n, float *rowX, float *rowY,
                         const float *claimX, const float *claimY, const double *cs, const double *sn) {
    const size_t lanes = hn::Lanes(d);
    size_t next = 0;
    storePlaneRun(d, n, rowX, rowY, claimX, claimY, [&](V &mx, V &my) {
        mx = f.centerX + rho * hn::LoadU(d, cs + next);
        my = f.centerY + rho * hn::LoadU(d, sn + next);
        next += lanes;
    });
}

// The same run of two rows `stride` apart (radii rho and rhoNext), each pair
// of table vectors loaded once for both; the claims are of the two rows at
// claimX and claimY. The last columns (fewer than two vectors) go row by row.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void polarRunPair(D d, const PolarFields<V> &f, V rho, V rhoNext, size_t n, float *rowX, float *rowY,
                             size_t stride, const float *claimX, const float *claimY, const double *cs,
                             const double *sn) {
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const size_t lanes = hn::Lanes(d);
    const hn::Rebind<float, D> dh;
    const hn::Twice<decltype(dh)> df;
    const auto both = [&](V a, V b, V c) { return hn::Combine(df, hn::DemoteTo(dh, a + rho * c), hn::DemoteTo(dh, a + rho * b)); };
    const auto bothNext = [&](V a, V b, V c) {
        return hn::Combine(df, hn::DemoteTo(dh, a + rhoNext * c), hn::DemoteTo(dh, a + rhoNext * b));
    };
    for (; i + 2 * lanes <= n; i += 2 * lanes) {
        claimLine(claimX + i);
        claimLine(claimY + i);
        claimLine(claimX + stride + i);
        claimLine(claimY + stride + i);
        const V ca = hn::LoadU(d, cs + i), cb = hn::LoadU(d, cs + i + lanes);
        const V sa = hn::LoadU(d, sn + i), sb = hn::LoadU(d, sn + i + lanes);
        hn::StoreU(both(f.centerX, ca, cb), df, rowX + i);
        hn::StoreU(both(f.centerY, sa, sb), df, rowY + i);
        hn::StoreU(bothNext(f.centerX, ca, cb), df, rowX + stride + i);
        hn::StoreU(bothNext(f.centerY, sa, sb), df, rowY + stride + i);
    }
#else
    (void)claimX;
    (void)claimY;
#endif
    if (i == n) return;
    polarRun(d, f, rho, n - i, rowX + i, rowY + i, rowX + i, rowY + i, cs + i, sn + i);
    polarRun(d, f, rhoNext, n - i, rowX + stride + i, rowY + stride + i, rowX + stride + i, rowY + stride + i, cs + i,
             sn + i);
}

// Columns [c0, c1) of every row of the planes from the tables of those
// columns' cosines and sines, in the batch's operations. Each row segment is
// written as a run of its first `head` columns, up to where mapX's stores
// are aligned (stores that straddle lines cost the first-level cache twice),
// then the rest. It claims the lines of the segment written claimRows
// segments later: down the tile, then on into the next tile (or the next
// band's first), so that the claims run as far ahead of the stores as in a
// whole row, and never beyond the planes' last element; beyond the caches
// the rows go in pairs that share the table's loads (the tiles' planes ran
// 1.08 times as long one row at a time). Planes likely to stay in the cache
// are written in whole rows, one at a time, and claim nothing.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void polarInversePlanes(D d, const PolarFields<V> &f, const jmath_xformGrid &g, const GridTarget &t,
                                   const double *cosines, const double *sines, size_t c0, size_t c1, size_t head) {
    const size_t height = static_cast<size_t>(g.height);
    const size_t planeEnd = (height - 1) * t.stride + static_cast<size_t>(g.width);
    const bool cached = 2 * sizeof(float) * planeEnd <= kCachedPlanes;
    const size_t tile = cached ? kPolarBlock : kPolarTile;
    for (size_t j0 = 0; j0 < height; j0 += kPolarBand) {
        const size_t j1 = height - j0 < kPolarBand ? height : j0 + kPolarBand;
        for (size_t k0 = c0; k0 < c1; k0 += tile) {
            const size_t k1 = c1 - k0 < tile ? c1 : k0 + tile;
            const size_t ahead = cached ? height : claimRows(k1 - k0);
            for (size_t j = j0; j < j1;) {
                // Beyond the caches two rows at a time while the band has
                // two left: each table vector is then loaded once for both
                // (in the cache, where the stores are not waiting on the
                // memory, the four streams of a pair ran 1.2 times as long).
                const size_t rows = !cached && j + 1 < j1 ? 2 : 1;
                // The segments `ahead` segments on: rows j + ahead of this
                // tile, or past the band's end those of the next tile from
                // the band's top, or past the last tile the next band's.
                size_t jc = j + ahead, kc = k0;
                if (jc >= j1 && k1 < c1) jc -= j1 - j0, kc = k1;
                else if (jc >= j1) kc = c0;
                const size_t n = k1 - k0, lead = std::min(head, n), last = jc + rows - 1;
                const size_t claim = last < height && last * t.stride + kc + n <= planeEnd ? jc * t.stride + kc
                                                                                          : j * t.stride + k0;
                const float *claimX = t.mapX + claim, *claimY = t.mapY + claim;
                float *rowX = t.mapX + j * t.stride + k0, *rowY = t.mapY + j * t.stride + k0;
                const double *cs = cosines + (k0 - c0), *sn = sines + (k0 - c0);
                const V rho = f.radius - hn::Set(d, gridY(g, j));
                if (rows == 2) {
                    const V rhoNext = f.radius - hn::Set(d, gridY(g, j + 1));
                    if (lead != 0) polarRunPair(d, f, rho, rhoNext, lead, rowX, rowY, t.stride, claimX, claimY, cs, sn);
                    polarRunPair(d, f, rho, rhoNext, n - lead, rowX + lead, rowY + lead, t.stride, claimX + lead,
                                 claimY + lead, cs + lead, sn + lead);
                } else {
                    if (lead != 0) polarRun(d, f, rho, lead, rowX, rowY, claimX, claimY, cs, sn);
                    polarRun(d, f, rho, n - lead, rowX + lead, rowY + lead, claimX + lead, claimY + lead, cs + lead,
                             sn + lead);
                }
                j += rows;
            }
        }
    }
}

void polarInverseGrid(const PolarFields<double> &scalar, const jmath_xformGrid &g, const GridTarget &t) {
    const Df d;
    const VectorLanes<Df> l{d};
    const PolarFields<Vd> f{hn::Set(d, scalar.centerX), hn::Set(d, scalar.centerY), hn::Set(d, scalar.radius),
                            hn::Set(d, scalar.startAngle)};
    const size_t lanes = hn::Lanes(d), width = static_cast<size_t>(g.width);
    const Vd iota = hn::Iota(d, 0.0), x0 = hn::Set(d, g.x0), dx = hn::Set(d, g.dx);
    const Vd range = hn::Set(d, kVectorTrigRange);
    // Where every row's stores to mapX begin to be aligned, when that is the
    // same column for every row: the tables are then shifted so that the
    // loads for that column on are aligned too (0 for points).
    const size_t rowLine = HWY_MAX_BYTES / sizeof(float);
    const size_t head = t.points == nullptr && t.stride % rowLine == 0 ? std::min(toAlignment(t.mapX), width) : 0;
    const size_t shift = (lanes - head % lanes) % lanes;
    alignas(HWY_MAX_BYTES) double cosineStore[kPolarBlock + 2 * kMaxLanes], sineStore[kPolarBlock + 2 * kMaxLanes];
    double *cosines = cosineStore + shift, *sines = sineStore + shift;
    for (size_t c0 = 0; c0 < width; c0 += kPolarBlock) {
        const size_t c1 = width - c0 < kPolarBlock ? width : c0 + kPolarBlock;
        // Whole vectors, past c1 into the padding: the row loop's last vector
        // reads them.
        for (size_t i = c0; i < c1; i += lanes) {
            const Vd x = x0 + (hn::Set(d, static_cast<double>(i)) + iota) * dx;
            const Vd theta = polarInverseAngle(f, x);
            if (HWY_LIKELY(hn::AllTrue(d, hn::Le(hn::Abs(theta), range)))) {
                hn::StoreU(l.cos(theta), d, cosines + (i - c0));
                hn::StoreU(l.sin(theta), d, sines + (i - c0));
            } else {
                double angles[kMaxLanes];
                hn::StoreU(theta, d, angles);
                for (size_t k = 0; k < lanes; ++k) {
                    cosines[i - c0 + k] = ScalarLanes::cos(angles[k]);
                    sines[i - c0 + k] = ScalarLanes::sin(angles[k]);
                }
            }
        }
        if (t.points == nullptr) {
            polarInversePlanes(d, f, g, t, cosines, sines, c0, c1, head);
            continue;
        }
        const auto all = hn::FirstN(d, lanes);
        mapGridColumns<false>(d, g, t, c0, c1, [&](size_t i, Vd, Vd y, Vd &mx, Vd &my) {
            const Vd rho = f.radius - y;
            mx = f.centerX + rho * hn::LoadU(d, cosines + (i - c0));
            my = f.centerY + rho * hn::LoadU(d, sines + (i - c0));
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
