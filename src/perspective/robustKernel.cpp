// The robust homography fit's block residuals and their tallies in SIMD
// lanes; see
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

// r2 of the pairs at k .. k + lanes - 1, in the one order of the scalar
// arithmetic.
template <class D, class V>
HWY_INLINE V residualAt(D d, const V (&h)[9], const double *sx, const double *sy, const double *dx, const double *dy,
                        size_t k) {
    const auto half = hn::Set(d, 0.5);
    const auto x = hn::LoadU(d, sx + k), y = hn::LoadU(d, sy + k);
    const auto w = hn::Add(hn::Add(hn::Mul(h[6], x), hn::Mul(h[7], y)), h[8]);
    const auto ex = hn::Sub(hn::Add(hn::Add(hn::Mul(h[0], x), hn::Mul(h[1], y)), h[2]), hn::Mul(hn::LoadU(d, dx + k), w));
    const auto ey = hn::Sub(hn::Add(hn::Add(hn::Mul(h[3], x), hn::Mul(h[4], y)), h[5]), hn::Mul(hn::LoadU(d, dy + k), w));
    // max(w, 0) exactly and without a select: w <= 0 divides by zero.
    const auto front = hn::Add(hn::Mul(half, w), hn::Mul(half, hn::Abs(w)));
    return hn::Div(hn::Add(hn::Mul(ex, ex), hn::Mul(ey, ey)), hn::Mul(front, front));
}

// At most a block per vector, so that a block is whole vectors.
using BlockTag = hn::CappedTag<double, robust::kBlock>;

template <class V>
HWY_INLINE void broadcast(BlockTag d, const double *h, V (&out)[9]) {
    for (int32_t k = 0; k < 9; ++k) out[k] = hn::Set(d, h[k]);
}

void homographyResidualsLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                              int32_t blocks, double *r2) {
    const BlockTag d;
    hn::Vec<BlockTag> hv[9];
    broadcast(d, h, hv);
    const size_t end = static_cast<size_t>(blocks) * static_cast<size_t>(robust::kBlock);
    for (size_t k = 0; k < end; k += hn::Lanes(d)) hn::StoreU(residualAt(d, hv, sx, sy, dx, dy, k), d, r2 + k);
}

void homographyConsistentLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                               int32_t blocks, int32_t pairs, double t2, double *within, int32_t *consistent) {
    const BlockTag d;
    constexpr size_t kPlaces = static_cast<size_t>(robust::kBlock);
    const size_t lanes = hn::Lanes(d), vectors = kPlaces / lanes;
    hn::Vec<BlockTag> hv[9], sums[kPlaces];
    broadcast(d, h, hv);
    for (size_t j = 0; j < vectors; ++j) sums[j] = hn::LoadU(d, within + j * lanes);
    const auto threshold = hn::Set(d, t2);
    for (int32_t b = 0; b < blocks; ++b) {
        const size_t base = static_cast<size_t>(b) * kPlaces;
        size_t count = 0;
        for (size_t j = 0; j < vectors; ++j) {
            const size_t k = base + j * lanes;
            const auto r2 = residualAt(d, hv, sx, sy, dx, dy, k);
            const size_t left = static_cast<size_t>(pairs) > k ? static_cast<size_t>(pairs) - k : 0;
            const auto in = hn::And(hn::Lt(r2, threshold), hn::FirstN(d, left));
            sums[j] = hn::Add(sums[j], hn::IfThenElseZero(in, r2));
            count += hn::CountTrue(d, in);
        }
        consistent[b] = static_cast<int32_t>(count);
    }
    for (size_t j = 0; j < vectors; ++j) hn::StoreU(sums[j], d, within + j * lanes);
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {

HWY_EXPORT(homographyResidualsLanes);
HWY_EXPORT(homographyConsistentLanes);

void homographyResiduals(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                         int32_t blocks, double *r2) {
    HWY_DYNAMIC_DISPATCH(homographyResidualsLanes)(h, sx, sy, dx, dy, blocks, r2);
}

void homographyConsistent(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                          int32_t blocks, int32_t pairs, double t2, double *within, int32_t *consistent) {
    HWY_DYNAMIC_DISPATCH(homographyConsistentLanes)(h, sx, sy, dx, dy, blocks, pairs, t2, within, consistent);
}

}  // namespace orbnlxf
#endif
