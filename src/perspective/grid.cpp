// The perspective grid maps: the formula of perspectiveEval.h over vectors of
// grid points, compiled once per x86 instruction set and chosen at run time.
// Along a row y is constant, so the row's terms m_01 y, m_11 y and m_21 y are
// formed once a row by the compiler; each point still forms its own
// m_00 x + m_01 y + m_02 in the batch's order, so that the points are the
// batch's bits, which a running sum along the row would not give.
//
// Planes need only float precision: along a row the numerators and the
// denominator are a + b i, formed by one fused step at the start of each run
// of kRunLength columns and advanced within the run by adding the vector's
// step (additions keep the multiplier free for the division, which is what
// bounds the loop). The division is an approximate reciprocal r refined
// once: r (1 + e), e = 1 - w r, where the instruction set has a 14-bit
// double reciprocal (2^-28 after the step), r (1 + e + e^2) from the 12-bit
// float one (2^-33); either is well inside a float ulp. A row goes that way
// only when every point of it passes the batch's denominator tests with
// room to spare for the difference from the batch's values, and its
// denominator is known to better than 2^-30 of itself; any other row (near
// the vanishing line, or beyond the float range) is mapped point by point
// by the batch's formula, so that the failing points are exactly the
// batch's.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "perspective/grid.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/gridLanes.h"
#include "framework/lanes.h"
#include "perspective/perspectiveEval.h"

#include "framework/grid.h"

#include <orbnlxf/xformGrid.h>
#include <orbnlxf/xformPerspective.h>

#include <cmath>
#include <cstddef>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// Returns the number of points that failed.
size_t perspectiveGridLanes(const jmath_xformPerspective *self, const jmath_xformGrid &g, const GridTarget &t) {
    namespace hn = hwy::HWY_NAMESPACE;
    using Df = hn::ScalableTag<double>;
    using Vd = hn::Vec<Df>;
    const Df d;
    const VectorLanes<Df> l{d};
    const PerspectiveRows<Vd> m = perspectiveRows(l, self->matrix);
    return mapGridColumns<true>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
        Vd xn, yn, w;
        const auto ok = perspectiveProject(l, m, x, y, xn, yn, w);
        perspectiveDivide(l, xn, yn, w, mx, my);
        return ok;
    });
}

// Columns between two fused re-anchorings of a row's sums: at most this
// many additions (one lane a vector) drift from a + b i, each by half an
// ulp of a value no larger than the terms.
constexpr size_t kRunLength = 512;

// The fast row's bounds: the largest difference between a row's sums and
// the batch's sum, in units of the terms' magnitude (a generous multiple of
// the roundings of both, and the run's additions), the denominator's own
// relative accuracy, and the magnitudes a float reciprocal takes without
// overflow or subnormals.
constexpr double kRowSlack = (16.0 + static_cast<double>(kRunLength)) * std::numeric_limits<double>::epsilon();
constexpr double kRowAccuracy = 0x1p-30;
constexpr double kReciprocalLow = 0x1p-100, kReciprocalHigh = 0x1p100;

#if HWY_TARGET <= HWY_AVX3 && HWY_ARCH_X86
constexpr bool kDoubleReciprocal = true;
#else
constexpr bool kDoubleReciprocal = false;
#endif

// 1 / w to 2^-12 or better (the float reciprocal's accuracy), or to 2^-14
// where the instruction set has a double one.
template <class D, class Dh, class V>
HWY_INLINE V approximateReciprocal(D d, Dh dh, V w) {
    namespace hn = hwy::HWY_NAMESPACE;
#if HWY_TARGET <= HWY_AVX3 && HWY_ARCH_X86
    if constexpr (sizeof(w.raw) == 64) return V{_mm512_rcp14_pd(w.raw)};
    else if constexpr (sizeof(w.raw) == 32) return V{_mm256_rcp14_pd(w.raw)};
    else if constexpr (sizeof(w.raw) == 16) return V{_mm_rcp14_pd(w.raw)};
#endif
    return hn::PromoteTo(d, hn::ApproximateReciprocal(hn::DemoteTo(dh, w)));
}

// 1 / w to better than 2^-27 from the approximation above.
template <class D, class Dh, class V>
HWY_INLINE V refinedReciprocal(D d, Dh dh, V w) {
    namespace hn = hwy::HWY_NAMESPACE;
    const V r = approximateReciprocal(d, dh, w);
    const V e = hn::NegMulAdd(w, r, hn::Set(d, 1.0));
    if constexpr (kDoubleReciprocal) return hn::MulAdd(r, e, r);
    else return hn::MulAdd(r, hn::MulAdd(e, e, e), r);
}

size_t perspectivePlanesLanes(const jmath_xformPerspective *self, const jmath_xformGrid &g, const GridTarget &t) {
    namespace hn = hwy::HWY_NAMESPACE;
    using Df = hn::ScalableTag<double>;
    using Vd = hn::Vec<Df>;
    const Df d;
    const hn::Rebind<float, Df> dh;
    const VectorLanes<Df> l{d};
    const PerspectiveRows<Vd> rows = perspectiveRows(l, self->matrix);
    const jmath_matrix3 &m = self->matrix;
    const size_t width = static_cast<size_t>(g.width);
    const double last = static_cast<double>(width - 1);
    const double xEnd = gridX(g, width - 1), xSize = std::fabs(g.x0) + std::fabs(xEnd);
    const Vd iota = hn::Iota(d, 0.0), lanesStep = hn::Set(d, static_cast<double>(hn::Lanes(d)));
    const size_t rowsAhead = claimRows(width);
    size_t failed = 0;
    for (size_t j = 0; j < static_cast<size_t>(g.height); ++j) {
        const double y = gridY(g, j);
        const double ax = std::fma(m.m00, g.x0, std::fma(m.m01, y, m.m02)), bx = m.m00 * g.dx;
        const double ay = std::fma(m.m10, g.x0, std::fma(m.m11, y, m.m12)), by = m.m10 * g.dx;
        const double aw = std::fma(m.m20, g.x0, std::fma(m.m21, y, m.m22)), bw = m.m20 * g.dx;
        const double wEnd = std::fma(bw, last, aw);
        const double ex = kRowSlack * (std::fabs(m.m00) * xSize + std::fabs(m.m01 * y) + std::fabs(m.m02));
        const double ey = kRowSlack * (std::fabs(m.m10) * xSize + std::fabs(m.m11 * y) + std::fabs(m.m12));
        const double ew = kRowSlack * (std::fabs(m.m20) * xSize + std::fabs(m.m21 * y) + std::fabs(m.m22));
        // w is monotone along the row: its least magnitude is at an end
        // unless it changes sign; the numerators' largest are at the ends.
        const double wMin = (aw > 0.0) == (wEnd > 0.0) ? std::fmin(std::fabs(aw), std::fabs(wEnd)) - ew : 0.0;
        const double wMax = std::fmax(std::fabs(aw), std::fabs(wEnd)) + ew;
        const double xMax = std::fmax(std::fabs(ax), std::fabs(std::fma(bx, last, ax))) + ex;
        const double yMax = std::fmax(std::fabs(ay), std::fabs(std::fma(by, last, ay))) + ey;
        const bool fast = wMin > kTinyDenominator && wMin >= kRelativeDenominator * xMax &&
                          wMin >= kRelativeDenominator * yMax && ew <= kRowAccuracy * wMin &&
                          wMin >= kReciprocalLow && wMax <= kReciprocalHigh;
        if (!fast) {
            const jmath_xformGrid row{g.x0, y, g.dx, -0.0, g.width, 1};
            const GridTarget rowTarget{nullptr, t.mapX + j * t.stride, t.mapY + j * t.stride, t.stride, t.width};
            failed += mapGridColumns<true>(d, row, rowTarget, 0, width, [&](size_t, Vd x, Vd yv, Vd &mx, Vd &my) {
                Vd xn, yn, w;
                const auto ok = perspectiveProject(l, rows, x, yv, xn, yn, w);
                perspectiveDivide(l, xn, yn, w, mx, my);
                return ok;
            });
            continue;
        }
        const Vd vax = hn::Set(d, ax), vbx = hn::Set(d, bx), vay = hn::Set(d, ay), vby = hn::Set(d, by);
        const Vd vaw = hn::Set(d, aw), vbw = hn::Set(d, bw);
        const Vd sx = hn::Mul(vbx, lanesStep), sy = hn::Mul(vby, lanesStep), sw = hn::Mul(vbw, lanesStep);
        float *rowX = t.mapX + j * t.stride, *rowY = t.mapY + j * t.stride;
        const size_t ahead = j + rowsAhead < static_cast<size_t>(g.height) ? rowsAhead * t.stride : 0;
        for (size_t c0 = 0; c0 < width; c0 += kRunLength) {
            const size_t n = width - c0 < kRunLength ? width - c0 : kRunLength;
            const Vd i0 = hn::Add(iota, hn::Set(d, static_cast<double>(c0)));
            Vd xn = hn::MulAdd(vbx, i0, vax), yn = hn::MulAdd(vby, i0, vay), w = hn::MulAdd(vbw, i0, vaw);
            storePlaneRun(d, n, rowX + c0, rowY + c0, rowX + ahead + c0, rowY + ahead + c0, [&](Vd &mx, Vd &my) {
                const Vd r = refinedReciprocal(d, dh, w);
                mx = hn::Mul(xn, r);
                my = hn::Mul(yn, r);
                xn = hn::Add(xn, sx);
                yn = hn::Add(yn, sy);
                w = hn::Add(w, sw);
            });
        }
    }
    return failed;
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(perspectiveGridLanes);
HWY_EXPORT(perspectivePlanesLanes);

int32_t perspectiveGrid(const jmath_xformPerspective *xform, const jmath_xformGrid &g, const GridTarget &t,
                        int32_t *failedCount) {
    const size_t failed = t.points != nullptr ? HWY_DYNAMIC_DISPATCH(perspectiveGridLanes)(xform, g, t)
                                              : HWY_DYNAMIC_DISPATCH(perspectivePlanesLanes)(xform, g, t);
    return finishBatch(failed, JMATH_ERR_DEGENERATE, failedCount);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPerspective_mapGrid(const jmath_xformPerspective *xform, const jmath_xformGrid *grid,
                                                  jmath_vect *out, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return orbnlxf::perspectiveGrid(xform, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformPerspective_mapGridPlanes(const jmath_xformPerspective *xform,
                                                        const jmath_xformGrid *grid, float *mapX, float *mapY,
                                                        int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::perspectiveGrid(xform, *grid, t, failedCount);
}
#endif  // HWY_ONCE
