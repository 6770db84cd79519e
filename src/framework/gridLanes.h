// The grid's vector loop, shared by the classes' grid files: rows top to
// bottom, one vector of consecutive columns at a time, each vector's points
// formed as x0 + i dx, y0 + j dy (the batch's definition, bit for bit) and
// its images stored straight into the target, interleaved doubles or float
// planes (rounded to nearest). Included once per SIMD target, like lanes.h.

#if defined(ORBNLXF_FRAMEWORK_GRIDLANES_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_FRAMEWORK_GRIDLANES_H_
#undef ORBNLXF_FRAMEWORK_GRIDLANES_H_
#else
#define ORBNLXF_FRAMEWORK_GRIDLANES_H_
#endif

#include "framework/grid.h"

#include <hwy/highway.h>

#include <cstddef>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// Maps columns [c0, c1) of every row through map(i, x, y, outX, outY), which
// returns the lanes that mapped (i: the vector's first column, so that a map
// may read per-column values it prepared); the others are written as NaN.
// Returns how many points failed. CanFail false: the map never fails a lane,
// and the loop skips the masks. The last (c1 - c0) % lanes columns of a row
// go through buffers on the stack; their padding lanes (columns at and
// beyond c1) are mapped but neither written nor counted.
template <bool CanFail, class D, class Map>
HWY_INLINE size_t mapGridColumns(D d, const jmath_xformGrid &g, const GridTarget &t, size_t c0, size_t c1,
                                 const Map &map) {
    namespace hn = hwy::HWY_NAMESPACE;
    using V = hn::Vec<D>;
    const hn::Rebind<float, D> df;
    const size_t lanes = hn::Lanes(d);
    const V nan = hn::Set(d, std::numeric_limits<double>::quiet_NaN());
    const V iota = hn::Iota(d, 0.0), x0 = hn::Set(d, g.x0), dx = hn::Set(d, g.dx);
    double *points = reinterpret_cast<double *>(t.points);
    size_t failed = 0;
    // One vector at column i of row j: mapped, failures masked and counted.
    const auto mapAt = [&](size_t i, V y, V &mx, V &my, size_t valid) {
        const V x = x0 + (hn::Set(d, static_cast<double>(i)) + iota) * dx;
        if constexpr (CanFail) {
            const auto ok = map(i, x, y, mx, my);
            failed += valid == lanes ? hn::CountTrue(d, hn::Not(ok)) : hn::CountTrue(d, hn::AndNot(ok, hn::FirstN(d, valid)));
            mx = hn::IfThenElse(ok, mx, nan);
            my = hn::IfThenElse(ok, my, nan);
        } else {
            map(i, x, y, mx, my);
        }
    };
    for (size_t j = 0; j < static_cast<size_t>(g.height); ++j) {
        const V y = hn::Set(d, gridY(g, j));
        size_t i = c0;
        V mx, my;
        if (points != nullptr) {
            for (; i + lanes <= c1; i += lanes) {
                mapAt(i, y, mx, my, lanes);
                hn::StoreInterleaved2(mx, my, d, points + 2 * (j * t.width + i));
            }
        } else {
            float *rowX = t.mapX + j * t.stride, *rowY = t.mapY + j * t.stride;
            for (; i + lanes <= c1; i += lanes) {
                mapAt(i, y, mx, my, lanes);
                hn::StoreU(hn::DemoteTo(df, mx), df, rowX + i);
                hn::StoreU(hn::DemoteTo(df, my), df, rowY + i);
            }
        }
        if (i < c1) {
            const size_t r = c1 - i;
            mapAt(i, y, mx, my, r);
            double bx[HWY_MAX_BYTES / sizeof(double)], by[HWY_MAX_BYTES / sizeof(double)];
            hn::StoreU(mx, d, bx);
            hn::StoreU(my, d, by);
            for (size_t k = 0; k < r; ++k) t.put(i + k, j, bx[k], by[k]);
        }
    }
    return failed;
}

// Bytes of writes ahead of a plane's stores at which its lines are claimed:
// about what the memory delivers in its latency, so that a loop that also
// computes keeps the memory as busy as a bare store loop does (the
// hardware's own prefetch runs too short a way ahead of a slower writer).
constexpr size_t kClaimAhead = 8192;

// Asks for the line holding p, for writing where the compiler can say so.
HWY_INLINE void claimLine(const float *p) {
#if HWY_COMPILER_GCC
    __builtin_prefetch(p, 1, 3);
#else
    hwy::Prefetch(p);
#endif
}

// How many rows on a row segment of `width` floats claims its lines: the
// segments of the rows between are at least kClaimAhead bytes of writes.
inline size_t claimRows(size_t width) {
    const size_t bytes = width * sizeof(float);
    return (kClaimAhead + bytes - 1) / bytes;
}

// A run of float plane columns from a map called once per vector in column
// order, map(outX, outY), the map keeping its own position. Each pair of
// vectors of doubles is narrowed into one full vector of floats, so that the
// stores are as wide as the instruction set's, and the lines of claimX and
// claimY at the same offsets are claimed (a later run's, or the run's own
// for none). The last width % lanes columns go through a buffer on the
// stack.
template <class D, class Map>
HWY_INLINE void storePlaneRun(D d, size_t width, float *rowX, float *rowY, const float *claimX, const float *claimY,
                              const Map &map) {
    namespace hn = hwy::HWY_NAMESPACE;
    using V = hn::Vec<D>;
    const hn::Rebind<float, D> dh;
    const size_t lanes = hn::Lanes(d);
    V ax, ay;
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Twice<decltype(dh)> df;
    for (; i + 2 * lanes <= width; i += 2 * lanes) {
        claimLine(claimX + i);
        claimLine(claimY + i);
        V bx, by;
        map(ax, ay);
        map(bx, by);
        hn::StoreU(hn::Combine(df, hn::DemoteTo(dh, bx), hn::DemoteTo(dh, ax)), df, rowX + i);
        hn::StoreU(hn::Combine(df, hn::DemoteTo(dh, by), hn::DemoteTo(dh, ay)), df, rowY + i);
    }
#else
    (void)claimX;
    (void)claimY;
#endif
    for (; i + lanes <= width; i += lanes) {
        map(ax, ay);
        hn::StoreU(hn::DemoteTo(dh, ax), dh, rowX + i);
        hn::StoreU(hn::DemoteTo(dh, ay), dh, rowY + i);
    }
    if (i < width) {
        map(ax, ay);
        float bx[HWY_MAX_BYTES / sizeof(double)], by[HWY_MAX_BYTES / sizeof(double)];
        hn::StoreU(hn::DemoteTo(dh, ax), dh, bx);
        hn::StoreU(hn::DemoteTo(dh, ay), dh, by);
        for (size_t k = 0; i + k < width; ++k) {
            rowX[i + k] = bx[k];
            rowY[i + k] = by[k];
        }
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_FRAMEWORK_GRIDLANES_H_ toggle
