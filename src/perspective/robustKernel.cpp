// The robust homography fit's block residuals and their tallies in SIMD
// lanes; see
// robustKernel.h. Highway compiles this file once per instruction set.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the file named here again for each further instruction set,
// so the path must keep pointing at this very source; it is undefined first because another header
// may have set it.
#define HWY_TARGET_INCLUDE "perspective/robustKernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstddef>

#include "perspective/robustKernel.h"

// Everything from here to HWY_AFTER_NAMESPACE is compiled with the current target's instructions
// enabled, and HWY_NAMESPACE differs per target, so the copies do not collide at link time.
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
    // Separate Mul and Add are deliberate: hn::MulAdd would round once on targets with fused
    // instructions and twice on the others.
    const auto w = hn::Add(hn::Add(hn::Mul(h[6], x), hn::Mul(h[7], y)), h[8]);
    // The error is kept multiplied by w, which leaves a single division at the end. Scaling h
    // cancels out: the identity takes (3, 4) -> (0, 0) to 25 / 1, and twice the identity to (36 +
    // 64) / 4 = 25.
    const auto ex = hn::Sub(hn::Add(hn::Add(hn::Mul(h[0], x), hn::Mul(h[1], y)), h[2]), hn::Mul(hn::LoadU(d, dx + k), w));
    const auto ey = hn::Sub(hn::Add(hn::Add(hn::Mul(h[3], x), hn::Mul(h[4], y)), h[5]), hn::Mul(hn::LoadU(d, dy + k), w));
    // max(w, 0) exactly and without a select: w <= 0 divides by zero.
    const auto front = hn::Add(hn::Mul(half, w), hn::Mul(half, hn::Abs(w)));
    // For w = -2, front is -1 + 1 = 0 and the quotient is +inf, or NaN when the error is zero too;
    // neither passes a later r2 < t2 test.
    return hn::Div(hn::Add(hn::Mul(ex, ex), hn::Mul(ey, ey)), hn::Mul(front, front));
}

// At most a block per vector, so that a block is whole vectors.
using BlockTag = hn::CappedTag<double, robust::kBlock>;

template <class V>
HWY_INLINE void broadcast(BlockTag d, const double *h, V (&out)[9]) {
    for (int32_t k = 0; k < 9; ++k) out[k] = hn::Set(d, h[k]);
}

// Needs blocks * kBlock readable elements in each input and as many writable ones in r2, with no
// alignment demanded. The lane count divides kBlock, so the last vector ends exactly at the end
// and no tail loop is needed.
void homographyResidualsLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                              int32_t blocks, double *r2) {
    const BlockTag d;
    hn::Vec<BlockTag> hv[9];
    broadcast(d, h, hv);
    // Widened before multiplying, so the product cannot overflow int32_t.
    const size_t end = static_cast<size_t>(blocks) * static_cast<size_t>(robust::kBlock);
    for (size_t k = 0; k < end; k += hn::Lanes(d)) hn::StoreU(residualAt(d, hv, sx, sy, dx, dy, k), d, r2 + k);
}

// within is read as well as written: the caller sets its kBlock places beforehand, and totals
// carry on from one call to the next. consistent is simply overwritten, one count per block.
void homographyConsistentLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                               int32_t blocks, int32_t pairs, double t2, double *within, int32_t *consistent) {
    const BlockTag d;
    constexpr size_t kPlaces = static_cast<size_t>(robust::kBlock);
    const size_t lanes = hn::Lanes(d), vectors = kPlaces / lanes;
    // Sized for the narrowest case of one lane per vector; with four lanes only sums[0] and
    // sums[1] are used.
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
            // Pairs still to count from k on. With pairs = 11 and four lanes, k = 8 leaves 3 and k
            // = 12 leaves 0; without the comparison the unsigned difference would wrap and admit
            // every lane.
            const size_t left = static_cast<size_t>(pairs) > k ? static_cast<size_t>(pairs) - k : 0;
            const auto in = hn::And(hn::Lt(r2, threshold), hn::FirstN(d, left));
            // Rejected lanes may hold +inf or NaN, so they are replaced by zero before the
            // addition; one of them would otherwise spoil its place's total for good.
            sums[j] = hn::Add(sums[j], hn::IfThenElseZero(in, r2));
            count += hn::CountTrue(d, in);
        }
        consistent[b] = static_cast<int32_t>(count);
    }
    for (size_t j = 0; j < vectors; ++j) hn::StoreU(sums[j], d, within + j * lanes);
}

// pairs holds indices into the coordinate arrays, and an index listed twice counts twice. sums is
// overwritten, not added to, and a count of 0 gives all zeros.
void homographyNormalLanes(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                           const int32_t *pairs, int32_t count, double *sums) {
    const BlockTag d;
    constexpr size_t kPlaces = static_cast<size_t>(robust::kBlock);
    const size_t lanes = hn::Lanes(d), vectors = kPlaces / lanes;
    hn::Vec<BlockTag> hv[9];
    broadcast(d, h, hv);
    // acc[q * vectors + j]: term q at the places j * lanes ...
    hn::Vec<BlockTag> acc[kNormalTerms * kPlaces];
    for (size_t i = 0; i < kNormalTerms * vectors; ++i) acc[i] = hn::Zero(d);
    const auto one = hn::Set(d, 1.0);
    // The alignment is what permits the aligned hn::Load below, up to 64-byte vectors.
    alignas(64) double x[kPlaces], y[kPlaces], u[kPlaces], v[kPlaces];
    for (int32_t begin = 0; begin < count; begin += robust::kBlock) {
        const int32_t len = count - begin < robust::kBlock ? count - begin : robust::kBlock;
        // The block's pairs side by side; the places past the last repeat
        // the first and count for nothing.
        for (int32_t k = 0; k < robust::kBlock; ++k) {
            // len is at least 1 here, so pairs[begin] exists, and padding with it never reads
            // beyond the list. With count = 19 the last block has len = 3 and places 3 to 7 repeat
            // pair 16 of the list.
            const int32_t i = pairs[begin + (k < len ? k : 0)];
            x[k] = sx[i];
            y[k] = sy[i];
            u[k] = dx[i];
            v[k] = dy[i];
        }
        for (size_t j = 0; j < vectors; ++j) {
            const size_t k = j * lanes;
            const auto px = hn::Load(d, x + k), py = hn::Load(d, y + k);
            const auto w = hn::Add(hn::Add(hn::Mul(hv[6], px), hn::Mul(hv[7], py)), hv[8]);
            const auto valid = hn::FirstN(d, static_cast<size_t>(len) > k ? static_cast<size_t>(len) - k : 0);
            const auto front = hn::And(hn::Gt(w, hn::Zero(d)), valid);
            // A zero iw makes a, mu and mv zero for finite input, which removes the lane from the
            // products below without masking each one.
            const auto iw = hn::IfThenElseZero(front, hn::Div(one, w));
            const auto a0 = hn::Mul(px, iw), a1 = hn::Mul(py, iw);
            const auto mu = hn::Mul(hn::Add(hn::Add(hn::Mul(hv[0], px), hn::Mul(hv[1], py)), hv[2]), iw);
            const auto mv = hn::Mul(hn::Add(hn::Add(hn::Mul(hv[3], px), hn::Mul(hv[4], py)), hv[5]), iw);
            const auto ru = hn::Sub(mu, hn::Load(d, u + k)), rv = hn::Sub(mv, hn::Load(d, v + k));
            const auto bu0 = hn::Neg(hn::Mul(mu, a0)), bu1 = hn::Neg(hn::Mul(mu, a1));
            const auto bv0 = hn::Neg(hn::Mul(mv, a0)), bv1 = hn::Neg(hn::Mul(mv, a1));
            const hn::Vec<BlockTag> a[3] = {a0, a1, iw}, bu[2] = {bu0, bu1}, bv[2] = {bv0, bv1};
            auto *t = acc + j;
            size_t q = 0;
            // q advances with each call, so the order of the loops below is the layout of sums: 6
            // + 6 + 6 + 3 + 3 + 3 + 2 + 1 + 1 = 31 terms, which must match kNormalTerms and the
            // order the header promises.
            const auto add = [&](hn::Vec<BlockTag> term) {
                t[q * vectors] = hn::Add(t[q * vectors], term);
                ++q;
            };
            const auto sub = [&](hn::Vec<BlockTag> term) {
                t[q * vectors] = hn::Sub(t[q * vectors], term);
                ++q;
            };
            // One triangle serves both h0 .. h2 and h3 .. h5, because u depends on the first three
            // and v on the next three through the same factors a.
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t c = 0; c <= r; ++c) add(hn::Mul(a[r], a[c]));
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t c = 0; c < 2; ++c) add(hn::Mul(a[r], bu[c]));
            for (int32_t r = 0; r < 3; ++r)
                for (int32_t c = 0; c < 2; ++c) add(hn::Mul(a[r], bv[c]));
            // h6 and h7 move both u and v, hence the two products in each term.
            for (int32_t r = 0; r < 2; ++r)
                for (int32_t c = 0; c <= r; ++c) add(hn::Add(hn::Mul(bu[r], bu[c]), hn::Mul(bv[r], bv[c])));
            // Subtracting accumulates the negated gradient, the right-hand side of the normal
            // equations.
            for (int32_t r = 0; r < 3; ++r) sub(hn::Mul(a[r], ru));
            for (int32_t r = 0; r < 3; ++r) sub(hn::Mul(a[r], rv));
            for (int32_t r = 0; r < 2; ++r) sub(hn::Add(hn::Mul(bu[r], ru), hn::Mul(bv[r], rv)));
            // Needs its own mask: with iw = 0 the residual is -X, not zero.
            add(hn::IfThenElseZero(front, hn::Add(hn::Mul(ru, ru), hn::Mul(rv, rv))));
            // Restricted to valid lanes, so padding that repeats a pair behind the line is not
            // counted again.
            add(hn::IfThenElseZero(hn::AndNot(front, valid), one));
        }
    }
    // The places in their order, the same on every target.
    alignas(64) double place[kPlaces];
    for (size_t q = 0; q < kNormalTerms; ++q) {
        // Stored and added one by one, since a horizontal vector sum would add in an order that
        // depends on the lane count.
        for (size_t j = 0; j < vectors; ++j) hn::Store(acc[q * vectors + j], d, place + j * lanes);
        double sum = 0.0;
        for (size_t k = 0; k < kPlaces; ++k) sum += place[k];
        sums[q] = sum;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {

// Builds the table of per-target function pointers that HWY_DYNAMIC_DISPATCH looks up; a new Lanes
// function needs its own entry.
HWY_EXPORT(homographyResidualsLanes);
HWY_EXPORT(homographyConsistentLanes);
HWY_EXPORT(homographyNormalLanes);

void homographyResiduals(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                         int32_t blocks, double *r2) {
    HWY_DYNAMIC_DISPATCH(homographyResidualsLanes)(h, sx, sy, dx, dy, blocks, r2);
}

void homographyConsistent(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                          int32_t blocks, int32_t pairs, double t2, double *within, int32_t *consistent) {
    HWY_DYNAMIC_DISPATCH(homographyConsistentLanes)(h, sx, sy, dx, dy, blocks, pairs, t2, within, consistent);
}

void homographyNormal(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                      const int32_t *pairs, int32_t count, double *sums) {
    HWY_DYNAMIC_DISPATCH(homographyNormalLanes)(h, sx, sy, dx, dy, pairs, count, sums);
}

}  // namespace orbnlxf
#endif
