// Kernel sums in SIMD lanes; see kernel.h.
//
// Mapping a point costs one logarithm per control point, so the logarithm is
// the whole price of the spline. Highway compiles this file once per x86
// instruction set (SSSE3, SSE4, AVX2, AVX-512 and a portable baseline) and
// picks the best one the processor has on the first call; its inlined
// logarithm runs in the lanes, where a call into a shared vector-math library
// per vector would cost more than the arithmetic around it.
//
// Two vectors of partial sums, combined once at the end: the rounding error
// grows with n / (2 lanes) instead of n, even on the one-lane fallback, so
// the result stays closer to the exact sum than the loop in index order; the
// two independent chains also keep the adds from waiting on each other.
//
// Windows: GCC for MinGW cannot realign the stack for 32- and 64-byte locals,
// so nothing here is over-aligned; the tail buffers are plain arrays read with
// unaligned loads, and no vector is passed by value across a call.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "deform/kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <cfloat>
#include <cstddef>

#include "deform/deformEval.h"
#include "deform/kernel.h"
#include "framework/lanes.h"

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

// The widest vector of this target, in doubles: the size of the tail buffers.
constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

static_assert(sizeof(jmath_vect) == 2 * sizeof(double) && offsetof(jmath_vect, y) == sizeof(double),
              "centres are read as interleaved x, y doubles");

// The last r < lanes terms: copied into zero-padded buffers on the stack (a
// partial load would read past the arrays on targets without masked loads).
// The padded lanes get du = dv = 0, so both guards drop them even for an
// infinite or NaN query point.
struct Tail {
    double xy[2 * kMaxLanes];
    double wx[kMaxLanes];
    double wy[kMaxLanes];

    Tail(const double *xy0, const double *wx0, const double *wy0, size_t r) : xy{}, wx{}, wy{} {
        for (size_t j = 0; j < r; ++j) {
            xy[2 * j] = xy0[2 * j];
            xy[2 * j + 1] = xy0[2 * j + 1];
            wx[j] = wx0[j];
            wy[j] = wy0[j];
        }
    }
};

// The x and y offsets from the centres to (u, v), one centre per lane.
HWY_INLINE void offsets(Df df, const double *xy, Vd u, Vd v, Vd &du, Vd &dv) {
    Vd cx, cy;
    hn::LoadInterleaved2(df, xy, cx, cy);
    du = hn::Sub(u, cx);
    dv = hn::Sub(v, cy);
}

// Adds wx d ln d and wy d ln d to the lane sums.
HWY_INLINE void addKernelTerms(Df df, Vd du, Vd dv, Vd wx, Vd wy, Vd &ax, Vd &ay) {
    // No fused multiply-add in d: it then equals the scalar du * du + dv * dv
    // bit for bit, and so does the guard's decision.
    const Vd d = hn::Add(hn::Mul(du, du), hn::Mul(dv, dv));
    // Lt is false for NaN, so NaN reaches the product and stays NaN.
    const auto small = hn::Lt(d, hn::Set(df, kKernelGuard));
    // The logarithm of a safe value: log(0) = -inf would make 0 * -inf = NaN.
    const Vd lg = hn::Log(df, hn::IfThenElse(small, hn::Set(df, 1.0), d));
    const Vd k = hn::IfThenZeroElse(small, hn::Mul(d, lg));
    ax = hn::MulAdd(wx, k, ax);
    ay = hn::MulAdd(wy, k, ay);
}

// Adds w (ln d + 1) du and w (ln d + 1) dv to the lane sums.
HWY_INLINE void addGradientTerms(Df df, Vd du, Vd dv, Vd wx, Vd wy, Vd &axu, Vd &axv, Vd &ayu, Vd &ayv) {
    const Vd d = hn::Add(hn::Mul(du, du), hn::Mul(dv, dv));
    // Le is false for NaN: a NaN distance is not dropped.
    const auto onCentre = hn::Le(d, hn::Set(df, kGradientGuard));
    Vd lg = hn::Log(df, hn::IfThenElse(onCentre, hn::Set(df, 1.0), d));
    // The vector logarithm is finite for inf and NaN; take std::log's values
    // there, or an infinite distance along v would give a finite du term.
    lg = hn::IfThenElse(hn::Le(d, hn::Set(df, DBL_MAX)), lg, d);
    const Vd f = hn::IfThenZeroElse(onCentre, hn::Add(lg, hn::Set(df, 1.0)));
    const Vd fx = hn::Mul(wx, f), fy = hn::Mul(wy, f);
    axu = hn::MulAdd(fx, du, axu);
    axv = hn::MulAdd(fx, dv, axv);
    ayu = hn::MulAdd(fy, du, ayu);
    ayv = hn::MulAdd(fy, dv, ayv);
}

// The lane sums of kernelSum: X and Y.
struct KernelLanes {
    Vd x, y;
    HWY_INLINE explicit KernelLanes(Df df) : x(hn::Zero(df)), y(hn::Zero(df)) {}
    HWY_INLINE void add(Df df, Vd du, Vd dv, Vd wx, Vd wy) { addKernelTerms(df, du, dv, wx, wy, x, y); }
    HWY_INLINE void merge(const KernelLanes &o) {
        x = hn::Add(x, o.x);
        y = hn::Add(y, o.y);
    }
};

// The lane sums of kernelGradientSum: the four partial derivatives.
struct GradientLanes {
    Vd xu, xv, yu, yv;
    HWY_INLINE explicit GradientLanes(Df df)
        : xu(hn::Zero(df)), xv(hn::Zero(df)), yu(hn::Zero(df)), yv(hn::Zero(df)) {}
    HWY_INLINE void add(Df df, Vd du, Vd dv, Vd wx, Vd wy) {
        addGradientTerms(df, du, dv, wx, wy, xu, xv, yu, yv);
    }
    HWY_INLINE void merge(const GradientLanes &o) {
        xu = hn::Add(xu, o.xu);
        xv = hn::Add(xv, o.xv);
        yu = hn::Add(yu, o.yu);
        yv = hn::Add(yv, o.yv);
    }
};

// The one loop over the centres, for both sums: one vector of centres per
// step, alternating between two sets of lane sums (merged at the end), then
// the tail of r < lanes centres from the zero-padded copy with the dead lanes
// masked to du = dv = 0. Sums is KernelLanes or GradientLanes.
template <class Sums>
HWY_INLINE Sums sumOverCentres(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double u,
                               double v) {
    const Df df;
    const size_t lanes = hn::Lanes(df);
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    const double *xy = reinterpret_cast<const double *>(centres);
    const Vd vu = hn::Set(df, u), vv = hn::Set(df, v);
    Sums a(df), b(df);
    Vd du, dv;
    size_t i = 0;
    for (; i + 2 * lanes <= count; i += 2 * lanes) {
        offsets(df, xy + 2 * i, vu, vv, du, dv);
        a.add(df, du, dv, hn::LoadU(df, wx + i), hn::LoadU(df, wy + i));
        offsets(df, xy + 2 * (i + lanes), vu, vv, du, dv);
        b.add(df, du, dv, hn::LoadU(df, wx + i + lanes), hn::LoadU(df, wy + i + lanes));
    }
    if (i + lanes <= count) {
        offsets(df, xy + 2 * i, vu, vv, du, dv);
        a.add(df, du, dv, hn::LoadU(df, wx + i), hn::LoadU(df, wy + i));
        i += lanes;
    }
    if (i < count) {
        const size_t r = count - i;
        const Tail t(xy + 2 * i, wx + i, wy + i, r);
        const auto live = hn::FirstN(df, r);
        offsets(df, t.xy, vu, vv, du, dv);
        a.add(df, hn::IfThenElseZero(live, du), hn::IfThenElseZero(live, dv), hn::LoadU(df, t.wx),
              hn::LoadU(df, t.wy));
    }
    a.merge(b);
    return a;
}

HWY_INLINE double total(Vd sum, double scale) { return hn::GetLane(hn::SumOfLanes(Df(), sum)) * scale; }

}  // namespace

KernelSums kernelSumLanes(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double u,
                          double v) {
    const KernelLanes s = sumOverCentres<KernelLanes>(centres, wx, wy, n, u, v);
    return {total(s.x, kInvLn2), total(s.y, kInvLn2)};
}

KernelGradient kernelGradientLanes(const jmath_vect *centres, const double *wx, const double *wy, int32_t n,
                                   double u, double v) {
    const GradientLanes s = sumOverCentres<GradientLanes>(centres, wx, wy, n, u, v);
    return {total(s.xu, kTwoInvLn2), total(s.xv, kTwoInvLn2), total(s.yu, kTwoInvLn2), total(s.yv, kTwoInvLn2)};
}

void kernelMapPointsLanes(const jmath_xformDeform *self, const jmath_vect *in, jmath_vect *out, size_t count) {
    const Df df;
    const VectorLanes<Df> l{df};
    const DeformFrameLanes<Vd> f = deformFrameLanes(l, self);
    const auto all = hn::FirstN(df, hn::Lanes(df));
    const size_t n = self->numPoints > 0 ? static_cast<size_t>(self->numPoints) : 0;
    if (n == 0) {
        mapInterleaved(df, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
            deformAffineOnly(f, x, y, mx, my);
            return all;
        });
        return;
    }
    const double *xy = reinterpret_cast<const double *>(self->normControlPoints);
    const double *wx = self->xCoeffs, *wy = self->yCoeffs;
    mapInterleaved(df, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
        Vd u, v;
        deformToInputFrame(f, x, y, u, v);
        Vd ax = hn::Zero(df), ay = hn::Zero(df), bx = hn::Zero(df), by = hn::Zero(df);
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            addKernelTerms(df, hn::Sub(u, hn::Set(df, xy[2 * i])), hn::Sub(v, hn::Set(df, xy[2 * i + 1])),
                           hn::Set(df, wx[i]), hn::Set(df, wy[i]), ax, ay);
            addKernelTerms(df, hn::Sub(u, hn::Set(df, xy[2 * i + 2])), hn::Sub(v, hn::Set(df, xy[2 * i + 3])),
                           hn::Set(df, wx[i + 1]), hn::Set(df, wy[i + 1]), bx, by);
        }
        if (i < n)
            addKernelTerms(df, hn::Sub(u, hn::Set(df, xy[2 * i])), hn::Sub(v, hn::Set(df, xy[2 * i + 1])),
                           hn::Set(df, wx[i]), hn::Set(df, wy[i]), ax, ay);
        const Vd scale = hn::Set(df, kInvLn2);
        deformFromSpline(f, u, v, hn::Mul(hn::Add(ax, bx), scale), hn::Mul(hn::Add(ay, by), scale), mx, my);
        return all;
    });
}

const char *kernelTargetLanes() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {

HWY_EXPORT(kernelSumLanes);
HWY_EXPORT(kernelGradientLanes);
HWY_EXPORT(kernelTargetLanes);
HWY_EXPORT(kernelMapPointsLanes);

void kernelMapPoints(const jmath_xformDeform *self, const jmath_vect *in, jmath_vect *out, size_t count) {
    HWY_DYNAMIC_DISPATCH(kernelMapPointsLanes)(self, in, out, count);
}

const char *kernelTarget() { return HWY_DYNAMIC_DISPATCH(kernelTargetLanes)(); }

KernelSums kernelSum(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double u,
                     double v) {
    if (n <= 0) return {0.0, 0.0};
    return HWY_DYNAMIC_DISPATCH(kernelSumLanes)(centres, wx, wy, n, u, v);
}

KernelGradient kernelGradientSum(const jmath_vect *centres, const double *wx, const double *wy, int32_t n,
                                 double u, double v) {
    if (n <= 0) return {0.0, 0.0, 0.0, 0.0};
    return HWY_DYNAMIC_DISPATCH(kernelGradientLanes)(centres, wx, wy, n, u, v);
}

}  // namespace orbnlxf
#endif  // HWY_ONCE
