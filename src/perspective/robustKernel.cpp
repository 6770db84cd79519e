// The robust homography fit's block residuals in SIMD lanes; see
// robustKernel.h. Highway compiles this file once per instruction set.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "perspective/robustKernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstddef>

#include "perspective/robustKernel.h"

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void homographyResidualsLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                              int32_t blocks, double *r2) {
    // At most a block per vector, so that a block is whole vectors.
    const hn::CappedTag<double, robust::kBlock> d;
    const auto h0 = hn::Set(d, h[0]), h1 = hn::Set(d, h[1]), h2 = hn::Set(d, h[2]);
    const auto h3 = hn::Set(d, h[3]), h4 = hn::Set(d, h[4]), h5 = hn::Set(d, h[5]);
    const auto h6 = hn::Set(d, h[6]), h7 = hn::Set(d, h[7]), h8 = hn::Set(d, h[8]);
    const auto half = hn::Set(d, 0.5);
    const size_t end = static_cast<size_t>(blocks) * static_cast<size_t>(robust::kBlock);
    for (size_t k = 0; k < end; k += hn::Lanes(d)) {
        const auto x = hn::LoadU(d, sx + k), y = hn::LoadU(d, sy + k);
        const auto w = hn::Add(hn::Add(hn::Mul(h6, x), hn::Mul(h7, y)), h8);
        const auto ex = hn::Sub(hn::Add(hn::Add(hn::Mul(h0, x), hn::Mul(h1, y)), h2), hn::Mul(hn::LoadU(d, dx + k), w));
        const auto ey = hn::Sub(hn::Add(hn::Add(hn::Mul(h3, x), hn::Mul(h4, y)), h5), hn::Mul(hn::LoadU(d, dy + k), w));
        // max(w, 0) exactly and without a select: w <= 0 divides by zero.
        const auto front = hn::Add(hn::Mul(half, w), hn::Mul(half, hn::Abs(w)));
        hn::StoreU(hn::Div(hn::Add(hn::Mul(ex, ex), hn::Mul(ey, ey)), hn::Mul(front, front)), d, r2 + k);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {

HWY_EXPORT(homographyResidualsLanes);

void homographyResiduals(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                         int32_t blocks, double *r2) {
    HWY_DYNAMIC_DISPATCH(homographyResidualsLanes)(h, sx, sy, dx, dy, blocks, r2);
}

}  // namespace orbnlxf
#endif
