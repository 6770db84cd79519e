// Batch mapping of 1e6 points, one core: each class's batch call beside the
// loop of mapPoint calls it replaces and an inlined reference loop of the
// same formula over the same points, so that the ratios batch / reference
// and batch / per-point come from one run. The perspective and polynomial
// references are plain loops compiled for AVX2 with FMA (auto-vectorised
// where the compiler manages); the polar references are Highway loops of the
// same formula with the vector arc tangent, sine and cosine, without the
// special cases. The deformation reports nanoseconds per control point and
// point.

#undef HWY_TARGET_INCLUDE
// Highway compiles the code up to HWY_AFTER_NAMESPACE once for each SIMD target by including the
// file again under this name, while the benchmarks below HWY_ONCE are compiled a single time. Each
// benchmark builds a small owner struct around one library object, makes a grid of points, and
// hands run a lambda that maps the whole grid once. The per-point, reference and batch variants of
// a class build the same object from the same constants and seeds, so their times differ only by
// the mapping code. The references read their parameters from the fields of that object and do not
// call the library.
#define HWY_TARGET_INCLUDE "batch_bench.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <orbnlxf/orbnlxf.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace batchbench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Builds atan2 from one arc tangent of a ratio in [0, 1], then undoes the folding by octant,
// half-plane and sign. For dx = -3, dy = 4: b = 4, s = 3, t = 0.75, atan gives 0.6435; steep turns
// it into 0.9273, dx < 0 into 2.2143, and the sign of dy keeps it positive. The radius reuses t: 4
// * sqrt(1.5625) = 5.
void polarForwardReference(const jmath_xformPolar *p, const jmath_vect *in, jmath_vect *out, size_t count) {
    const hn::ScalableTag<double> d;
    const size_t lanes = hn::Lanes(d);
    const auto cx = hn::Set(d, p->centerX), cy = hn::Set(d, p->centerY), r = hn::Set(d, p->outerRadius);
    const auto start = hn::Set(d, p->startAngle), one = hn::Set(d, 1.0);
    const auto halfPi = hn::Set(d, std::numbers::pi / 2), pi = hn::Set(d, std::numbers::pi);
    // Only whole vectors are mapped and there is no scalar tail, so count must be a multiple of
    // the lane count or the last points stay unwritten. kPoints is 2^6 * 15625, which divides
    // evenly for up to 64 lanes.
    for (size_t i = 0; i + lanes <= count; i += lanes) {
        hn::Vec<decltype(d)> x, y;
        // The cast treats the point array as x, y, x, y, ... and so needs jmath_vect to be exactly
        // two adjacent doubles, x first.
        hn::LoadInterleaved2(d, reinterpret_cast<const double *>(in + i), x, y);
        const auto dx = hn::Sub(x, cx), dy = hn::Sub(y, cy);
        const auto ax = hn::Abs(dx), ay = hn::Abs(dy);
        const auto steep = hn::Gt(ay, ax);
        const auto b = hn::IfThenElse(steep, ay, ax), s = hn::IfThenElse(steep, ax, ay);
        // At the centre itself both s and b are 0 and the ratio is 0 / 0. The 640 x 480 grid does
        // contain that point: i = 500500 is column 500, row 500, which is (320, 240). It is one of
        // the special cases this loop leaves out.
        const auto t = hn::Div(s, b);
        auto a = hn::Atan(d, t);
        a = hn::IfThenElse(steep, hn::Sub(halfPi, a), a);
        a = hn::IfThenElse(hn::Lt(dx, hn::Zero(d)), hn::Sub(pi, a), a);
        // The sign comes last because the steps before work on absolute values and yield an angle
        // in [0, pi]. CopySign mirrors it for dy < 0, so theta spans -pi to pi and is not wrapped
        // relative to the start angle.
        const auto theta = hn::CopySign(a, dy);
        const auto rho = hn::Mul(b, hn::Sqrt(hn::MulAdd(t, t, one)));
        hn::StoreInterleaved2(hn::Mul(r, hn::Sub(theta, start)), hn::Sub(r, rho), d,
                              reinterpret_cast<double *>(out + i));
    }
}

// Column x is an arc length on the outer circle and row y a depth inward from it, so the angle is
// x / r + start and the radius r - y. With r = 100 and start 0.3, the point (250, 40) has angle
// 2.8 and radius 60. As in the forward loop, points beyond the last whole vector are not written.
void polarInverseReference(const jmath_xformPolar *p, const jmath_vect *in, jmath_vect *out, size_t count) {
    const hn::ScalableTag<double> d;
    const size_t lanes = hn::Lanes(d);
    const auto cx = hn::Set(d, p->centerX), cy = hn::Set(d, p->centerY), r = hn::Set(d, p->outerRadius);
    const auto start = hn::Set(d, p->startAngle);
    for (size_t i = 0; i + lanes <= count; i += lanes) {
        hn::Vec<decltype(d)> x, y;
        hn::LoadInterleaved2(d, reinterpret_cast<const double *>(in + i), x, y);
        const auto theta = hn::Add(hn::Div(x, r), start), rho = hn::Sub(r, y);
        hn::StoreInterleaved2(hn::MulAdd(rho, hn::Cos(d, theta), cx), hn::MulAdd(rho, hn::Sin(d, theta), cy), d,
                              reinterpret_cast<double *>(out + i));
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace batchbench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <benchmark/benchmark.h>

namespace batchbench {
// The tables made here hold one pointer per compiled target, and HWY_DYNAMIC_DISPATCH picks the
// entry for the running CPU. They must sit inside HWY_ONCE, or they would be defined again on each
// pass over the file.
HWY_EXPORT(polarForwardReference);
HWY_EXPORT(polarInverseReference);
}  // namespace batchbench

namespace {

constexpr int32_t kPoints = 1000000;

// Lays out 1000 columns by 1000 rows, row by row, over [0, width) x [0, height). The integer i /
// columns is the row number; the scaling after it is done in double. For 640 x 480, i = 2500 is
// column 500 of row 2, which gives (320, 0.96).
std::vector<jmath_vect> gridPoints(double width, double height) {
    std::vector<jmath_vect> p(kPoints);
    const int columns = 1000;
    for (int32_t i = 0; i < kPoints; ++i)
        p[i] = jmath_vect{(i % columns) * width / columns, (i / columns) * height / (kPoints / columns)};
    return p;
}

// Runs one pass of `pass` per iteration over the points and reports points
// per second (the time per 1e6 points is the iteration time).
template <class Pass>
void run(benchmark::State &state, const std::vector<jmath_vect> &in, Pass pass) {
    // Allocated and zeroed before the timed loop, so neither the allocation nor the first touch of
    // its pages is counted.
    std::vector<jmath_vect> out(in.size());
    for (auto _ : state) {
        pass(in.data(), out.data());
        // Nothing reads the results, so an inlined pass could lose its stores to the optimiser.
        // Letting the pointer escape and then clobbering memory makes the compiler treat them as
        // used.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// ---- Perspective ----------------------------------------------------------------

const jmath_matrix3 kH{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-4, -2e-4, 1.0};

// Holds the object for the length of a benchmark. The matrix is written straight into the field
// and must follow construct, which sets up the object first.
struct Homography {
    jmath_xformPerspective object;
    Homography() {
        jmath_xformPerspective_construct(&object);
        object.matrix = kH;
    }
    ~Homography() { jmath_xformPerspective_destruct(&object); }
};

// The attribute gives this one function AVX2 and FMA whatever flags the rest is built with, and
// noinline keeps it a separate function. There is no run-time check, so the CPU must have both.
__attribute__((target("avx2,fma"), noinline)) void perspectiveReference(const jmath_matrix3 &m, const jmath_vect *in,
                                                                        jmath_vect *out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const double x = in[i].x, y = in[i].y;
        const double xn = m.m00 * x + m.m01 * y + m.m02, yn = m.m10 * x + m.m11 * y + m.m12;
        const double w = m.m20 * x + m.m21 * y + m.m22;
        // The tests are joined with & rather than && so that all three are evaluated and the loop
        // body stays free of branches, which vectorising needs. They reject a w near zero and
        // quotients beyond 1e15; a NaN fails them too. On this grid w stays between about 0.904
        // and 1.064, so the points all pass.
        const bool ok = (std::fabs(w) > 1e-150) & (std::fabs(w) >= 1e-15 * std::fabs(xn)) &
                        (std::fabs(w) >= 1e-15 * std::fabs(yn));
        // Computed before ok is consulted. For w = 0 it is infinite, and the selects below replace
        // the result by NAN.
        const double r = 1.0 / w;
        out[i].x = ok ? r * xn : NAN;
        out[i].y = ok ? r * yn : NAN;
    }
}

void BM_PerspectivePerPoint(benchmark::State &state) {
    const Homography h;
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        for (int32_t i = 0; i < kPoints; ++i) jmath_xformPerspective_mapPoint(&h.object, &in[i], &out[i]);
    });
}
void BM_PerspectiveReference(benchmark::State &state) {
    const Homography h;
    run(state, gridPoints(640.0, 480.0),
        [&](const jmath_vect *in, jmath_vect *out) { perspectiveReference(h.object.matrix, in, out, kPoints); });
}
void BM_PerspectiveBatch(benchmark::State &state) {
    const Homography h;
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        jmath_xformPerspective_mapPoints(&h.object, in, out, kPoints, nullptr);
    });
}

// ---- Polynomial, order 3 -----------------------------------------------------------

struct Cubic {
    jmath_xformPoly object;
    Cubic() {
        // The fixed seed gives the three cubic benchmarks the same noise and therefore the same
        // fitted coefficients.
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        std::vector<jmath_vect> src(200), dst(200);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = {640.0 * static_cast<double>(i % 20) / 20.0, 480.0 * static_cast<double>(i / 20) / 10.0};
            const double dx = src[i].x - 320.0, dy = src[i].y - 240.0;
            // Radial stretch growing with the squared distance from (320, 240). At the corner (0,
            // 0) that is 160000, so k = 1.016 and the corner moves to (-5.12, -3.84) before the
            // noise.
            const double k = 1.0 + 1e-7 * (dx * dx + dy * dy);
            dst[i] = {320.0 + dx * k + noise(rng), 240.0 + dy * k + noise(rng)};
        }
        jmath_xformPoly_constructPoints(&object, dst.data(), src.data(), 200, 3);
    }
    ~Cubic() { jmath_xformPoly_destruct(&object); }
};

// The fitted cubic between the frames of its fit, as the object maps it.
__attribute__((target("avx2,fma"), noinline)) void cubicReference(const jmath_xformPoly &p, const jmath_vect *in,
                                                                  jmath_vect *out, size_t count) {
    // Local copies of the coefficients and of both affine maps: a store through out could alias
    // the fields of p, which would force a reload for each point. Entry 0 is not used; odd entries
    // belong to px and even ones to py.
    double k[21];
    for (int i = 0; i < 21; ++i) k[i] = p.coefs[i];
    const jmath_xformLinear a = p.preLinear, b = p.postLinear;
    for (size_t i = 0; i < count; ++i) {
        const double x = a.matrix.a00 * in[i].x + a.matrix.a01 * in[i].y + a.tx;
        const double y = a.matrix.a10 * in[i].x + a.matrix.a11 * in[i].y + a.ty, xy = x * y;
        // Horner form in x and in y, with the mixed terms gathered under xy. For px the entries
        // are 1: constant, 3: x, 5: y, 7: x^2, 9: y^2, 11: xy, 13: x^3, 15: y^3, 17: x^2 y, 19: x
        // y^2; py uses the next higher index of each.
        const double px = xy * (k[11] + k[17] * x + k[19] * y) + ((k[15] * y + k[9]) * y + k[5]) * y +
                          (((k[13] * x + k[7]) * x + k[3]) * x + k[1]);
        const double py = xy * (k[12] + k[18] * x + k[20] * y) + ((k[16] * y + k[10]) * y + k[6]) * y +
                          (((k[14] * x + k[8]) * x + k[4]) * x + k[2]);
        out[i].x = b.matrix.a00 * px + b.matrix.a01 * py + b.tx;
        out[i].y = b.matrix.a10 * px + b.matrix.a11 * py + b.ty;
    }
}

void BM_PolyOrder3PerPoint(benchmark::State &state) {
    const Cubic p;
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        for (int32_t i = 0; i < kPoints; ++i) jmath_xformPoly_mapPoint(&p.object, &in[i], &out[i]);
    });
}
void BM_PolyOrder3Reference(benchmark::State &state) {
    const Cubic p;
    run(state, gridPoints(640.0, 480.0),
        [&](const jmath_vect *in, jmath_vect *out) { cubicReference(p.object, in, out, kPoints); });
}
void BM_PolyOrder3Batch(benchmark::State &state) {
    const Cubic p;
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        jmath_xformPoly_mapPoints(&p.object, in, out, kPoints, nullptr);
    });
}

// ---- Polar ------------------------------------------------------------------------

const jmath_xformPolarAnnulus kRing{320.0, 240.0, 60.0, 100.0, 0.3, 2.8, 1, 0};

// The ring is assigned before the inversion, which is done in place with the object as both source
// and target. The references take centre, radius and start angle from the same fields in either
// direction, so they rely on the inversion leaving those as they are.
struct Polar {
    jmath_xformPolar object;
    explicit Polar(bool inverse) {
        jmath_xformPolar_construct(&object);
        jmath_xformPolar_assignAnnulus(&object, &kRing);
        if (inverse) jmath_xformPolar_getInverse(&object, &object);
    }
    ~Polar() { jmath_xformPolar_destruct(&object); }
};

// Unwrapping an image: every pixel of the 250 x 40 strip (repeated to 1e6
// points) goes back into the image.
std::vector<jmath_vect> stripPoints() { return gridPoints(250.0, 40.0); }

void BM_PolarUnwrapPerPoint(benchmark::State &state) {
    const Polar polar(true);
    // The strip size follows from kRing: 250 = (2.8 - 0.3) * 100 and 40 = 100 - 60. Changing the
    // ring means changing stripPoints with it.
    run(state, stripPoints(), [&](const jmath_vect *in, jmath_vect *out) {
        for (int32_t i = 0; i < kPoints; ++i) jmath_xformPolar_mapPoint(&polar.object, &in[i], &out[i]);
    });
}
void BM_PolarUnwrapReference(benchmark::State &state) {
    const Polar polar(true);
    run(state, stripPoints(), [&](const jmath_vect *in, jmath_vect *out) {
        HWY_DYNAMIC_DISPATCH(batchbench::polarInverseReference)(&polar.object, in, out, kPoints);
    });
}
void BM_PolarUnwrapBatch(benchmark::State &state) {
    const Polar polar(true);
    run(state, stripPoints(), [&](const jmath_vect *in, jmath_vect *out) {
        jmath_xformPolar_mapPoints(&polar.object, in, out, kPoints, nullptr);
    });
}

void BM_PolarForwardPerPoint(benchmark::State &state) {
    const Polar polar(false);
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        for (int32_t i = 0; i < kPoints; ++i) jmath_xformPolar_mapPoint(&polar.object, &in[i], &out[i]);
    });
}
void BM_PolarForwardReference(benchmark::State &state) {
    const Polar polar(false);
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        HWY_DYNAMIC_DISPATCH(batchbench::polarForwardReference)(&polar.object, in, out, kPoints);
    });
}
void BM_PolarForwardBatch(benchmark::State &state) {
    const Polar polar(false);
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        jmath_xformPolar_mapPoints(&polar.object, in, out, kPoints, nullptr);
    });
}

// ---- Deformation --------------------------------------------------------------------

// n control points over the frame, carried by a lens-like distortion.
struct Spline {
    jmath_xformDeform object;
    explicit Spline(int n) {
        // Seeding with n gives the per-point and the batch benchmark the same control points at
        // equal n.
        std::mt19937_64 rng(static_cast<uint64_t>(n));
        std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0), noise(-1.0, 1.0);
        std::vector<jmath_vect> src(n), dst(n);
        for (int i = 0; i < n; ++i) {
            src[i] = {ux(rng), uy(rng)};
            const double dx = src[i].x - 320.0, dy = src[i].y - 240.0, k = 1.0 + 5e-8 * (dx * dx + dy * dy);
            dst[i] = {320.0 + dx * k + noise(rng), 240.0 + dy * k + noise(rng)};
        }
        jmath_xformDeform_constructPoints(&object, dst.data(), src.data(), n, 0.1);
    }
    ~Spline() { jmath_xformDeform_destruct(&object); }
};

// The counter comes out as elapsed time / (iterations * kPoints * n), in seconds; the console
// shows it with an n suffix. With n = 100, an iteration of 100 ms is 0.1 / 1e8 = 1e-9, printed as
// 1n.
void perTerm(benchmark::State &state, int n) {
    state.counters["ns_per_term"] = benchmark::Counter(
        static_cast<double>(kPoints) * n,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DeformPerPoint(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Spline s(n);
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        for (int32_t i = 0; i < kPoints; ++i) jmath_xformDeform_mapPoint(&s.object, &in[i], &out[i]);
    });
    perTerm(state, n);
}
void BM_DeformBatch(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Spline s(n);
    run(state, gridPoints(640.0, 480.0), [&](const jmath_vect *in, jmath_vect *out) {
        jmath_xformDeform_mapPoints(&s.object, in, out, kPoints, nullptr);
    });
    perTerm(state, n);
}

}  // namespace

// One iteration maps 1e6 points, so the milliseconds shown are also nanoseconds per point: 5 ms is
// 5 ns each.
BENCHMARK(BM_PerspectivePerPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerspectiveReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerspectiveBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyOrder3PerPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyOrder3Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolyOrder3Batch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarUnwrapPerPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarUnwrapReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarUnwrapBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarForwardPerPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarForwardReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolarForwardBatch)->Unit(benchmark::kMillisecond);
// Arg is the number of control points, read back through range(0).
BENCHMARK(BM_DeformPerPoint)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeformBatch)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
#endif  // HWY_ONCE
