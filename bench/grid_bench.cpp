// Grid maps, one core. The memory limit: a 2048 x 2048 grid of two float
// planes (32 MiB, far beyond the caches) written by a plain vectorised store
// loop that computes next to nothing; each class's grid into the same
// planes is reported beside it, so that grid / store is the figure. Then the
// spline of 200 control points on a 1024 x 1024 grid, exact and within
// 0.05 destination units, with the approximation's largest error at its
// check points and its true largest error against the exact grid (both as
// counters, measured once on the same planes).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "grid_bench.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <orbnlxf/orbnlxf.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

// The store loop, compiled once per instruction set and chosen at run time
// as the library's grid loops are, so that both write at the widest stores.
HWY_BEFORE_NAMESPACE();
namespace gridbench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The two planes of a grid's coordinates, with plain stores or,
// with Stream, streaming ones (rows must then be vector-aligned): stores that
// skip the caches and the reads for ownership. Beside the plain loop the
// streaming one shows whether the plain loop is the lower limit here.
template <bool Stream>
void writePlanes(float *mapX, float *mapY, size_t width, size_t height) {
    const hn::ScalableTag<float> df;
    const size_t lanes = hn::Lanes(df);
    const auto iota = hn::Iota(df, 0.0f);
    for (size_t j = 0; j < height; ++j) {
        const auto fj = hn::Set(df, static_cast<float>(j));
        float *rx = mapX + j * width, *ry = mapY + j * width;
        for (size_t i = 0; i + lanes <= width; i += lanes) {
            const auto fi = hn::Add(iota, hn::Set(df, static_cast<float>(i)));
            if constexpr (Stream) {
                hn::Stream(hn::Add(fi, fj), df, rx + i);
                hn::Stream(hn::Sub(fi, fj), df, ry + i);
            } else {
                hn::StoreU(hn::Add(fi, fj), df, rx + i);
                hn::StoreU(hn::Sub(fi, fj), df, ry + i);
            }
        }
    }
}

void storePlanes(float *mapX, float *mapY, size_t width, size_t height) {
    writePlanes<false>(mapX, mapY, width, height);
}

void streamPlanes(float *mapX, float *mapY, size_t width, size_t height) {
    writePlanes<true>(mapX, mapY, width, height);
}

}  // namespace HWY_NAMESPACE
}  // namespace gridbench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace gridbench {
HWY_EXPORT(storePlanes);
HWY_EXPORT(streamPlanes);
}  // namespace gridbench

namespace {

constexpr int32_t kSide = 2048;

// Two planes as a caller's image matrices or arrays normally come: each
// 64-byte aligned, and not at the same offset in a page (y starts 33 lines
// past a page boundary relative to x), so that neither the store loop nor a
// grid pays for split lines or for the two streams' addresses aliasing.
struct Planes {
    static constexpr size_t kYOffset = 33 * 64 / sizeof(float);
    static size_t rounded(size_t n) { return (n + 1023) / 1024 * 1024; }
    explicit Planes(int32_t w, int32_t h)
        : width(w), height(h), count(size_t(w) * h), store(hwy::AllocateAligned<float>(rounded(count) + kYOffset + count)),
          x(store.get()), y(store.get() + rounded(count) + kYOffset) {
        std::fill(x, x + count, 0.0f);
        std::fill(y, y + count, 0.0f);
    }
    int32_t width, height;
    size_t count;
    hwy::AlignedFreeUniquePtr<float[]> store;
    float *x, *y;
};

// A baseline store loop writing the two kSide x kSide planes.
template <class Store>
void runBaseline(benchmark::State &state, const Store &store) {
    Planes p(kSide, kSide);
    for (auto _ : state) {
        store(p.x, p.y);
        benchmark::DoNotOptimize(p.x);
        benchmark::DoNotOptimize(p.y);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// The memory limit: two planes of (i + j, i - j).
void BM_StorePlanes(benchmark::State &state) {
    runBaseline(state, [](float *x, float *y) { HWY_DYNAMIC_DISPATCH(gridbench::storePlanes)(x, y, kSide, kSide); });
}
BENCHMARK(BM_StorePlanes)->Unit(benchmark::kMillisecond);

void BM_StreamPlanes(benchmark::State &state) {
    runBaseline(state, [](float *x, float *y) { HWY_DYNAMIC_DISPATCH(gridbench::streamPlanes)(x, y, kSide, kSide); });
}
BENCHMARK(BM_StreamPlanes)->Unit(benchmark::kMillisecond);

void runGrid(benchmark::State &state, const jmath_xform *xform, const jmath_xformGrid &g) {
    Planes p(g.width, g.height);
    for (auto _ : state) {
        int32_t failed = 0;
        benchmark::DoNotOptimize(jmath_xformGrid_mapPlanes(xform, &g, p.x, p.y, g.width, &failed));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(g.width) * g.height);
}

void BM_PerspectiveGrid(benchmark::State &state) {
    jmath_xformPerspective h;
    jmath_xformPerspective_construct(&h);
    h.matrix = jmath_matrix3{1.02, 0.03, -12.0, -0.02, 0.98, 7.0, 2e-5, -1e-5, 1.0};
    runGrid(state, &h.base, jmath_xformGrid{0.0, 0.0, 1.0, 1.0, kSide, kSide});
    jmath_xformPerspective_destruct(&h);
}
BENCHMARK(BM_PerspectiveGrid)->Unit(benchmark::kMillisecond);

// The unwrapping direction, the one an image warp takes: the grid is the
// unwrapped plane, the images points of the annulus.
void BM_PolarInverseGrid(benchmark::State &state) {
    jmath_xformPolar polar;
    jmath_xformPolar_construct(&polar);
    const jmath_xformPolarAnnulus ring{1024.0, 1024.0, 100.0, 1000.0, 0.0, 6.0, 1, 0};
    jmath_xformPolar_assignAnnulus(&polar, &ring);
    jmath_xformPolar_getInverse(&polar, &polar);
    jmath_xformGrid g;
    jmath_xformPolar_getUnwrapGrid(&polar, kSide, kSide, &g);
    runGrid(state, &polar.base, g);
    jmath_xformPolar_destruct(&polar);
}
BENCHMARK(BM_PolarInverseGrid)->Unit(benchmark::kMillisecond);

// The unwrapped image of a 2048 x 2048 photograph's disc, 2048 x 512 pixels,
// through the convenience that picks the grid: the planes a remap takes. (A
// remap comparison with a dedicated polar warp needs OpenCV:
// bench/compare_grid_cv2.py, and in C++ bench/compare_grid_opencv.cpp.)
void BM_PolarUnwrap2048x512(benchmark::State &state) {
    jmath_xformPolar polar;
    jmath_xformPolar_construct(&polar);
    const jmath_xformPolarAnnulus ring{1024.0, 1024.0, 0.0, 1000.0, 0.0, 6.283185307179586, 1, 0};
    jmath_xformPolar_assignAnnulus(&polar, &ring);
    Planes p(2048, 512);
    for (auto _ : state) {
        benchmark::DoNotOptimize(jmath_xformPolar_mapUnwrapGrid(&polar, 2048, 512, p.x, p.y, 2048, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2048 * 512);
    jmath_xformPolar_destruct(&polar);
}
BENCHMARK(BM_PolarUnwrap2048x512)->Unit(benchmark::kMillisecond);

void BM_PolarForwardGrid(benchmark::State &state) {
    jmath_xformPolar polar;
    jmath_xformPolar_construct(&polar);
    const jmath_xformPolarAnnulus ring{1024.0, 1024.0, 100.0, 1000.0, 0.0, 6.0, 1, 0};
    jmath_xformPolar_assignAnnulus(&polar, &ring);
    runGrid(state, &polar.base, jmath_xformGrid{0.0, 0.0, 1.0, 1.0, kSide, kSide});
    jmath_xformPolar_destruct(&polar);
}
BENCHMARK(BM_PolarForwardGrid)->Unit(benchmark::kMillisecond);

// A lens-like distortion fitted at the given order.
void BM_PolyGrid(benchmark::State &state) {
    const int32_t order = static_cast<int32_t>(state.range(0));
    std::vector<jmath_vect> src, dst;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const double x = 20.0 + 200.0 * a, y = 30.0 + 200.0 * b, dx = x - 1024.0, dy = y - 1024.0;
            const double k = 1.0 + 3e-8 * (dx * dx + dy * dy);
            src.push_back({x, y});
            dst.push_back({1024.0 + dx * k, 1024.0 + dy * k + 1e-5 * dx * dx});
        }
    }
    jmath_xformPoly poly;
    jmath_xformPoly_constructPoints(&poly, dst.data(), src.data(), 100, order);
    runGrid(state, &poly.base, jmath_xformGrid{0.0, 0.0, 1.0, 1.0, kSide, kSide});
    jmath_xformPoly_destruct(&poly);
}
BENCHMARK(BM_PolyGrid)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

// The spline: n control points on a jittered lattice over a 1024 x 1024
// frame, carried by a barrel distortion plus noise of the given amplitude
// (0.5: smooth; 3: bumps between control points), smoothness 0.1.
constexpr int32_t kSplineSide = 1024;

struct SplineWarp {
    explicit SplineWarp(double noise, int n = 200) {
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> jitter(-0.3, 0.3), wobble(-noise, noise);
        const int columns = static_cast<int>(std::ceil(std::sqrt(double(n))));
        std::vector<jmath_vect> src, dst;
        for (int i = 0; i < n; ++i) {
            const double cell = 1000.0 / columns;
            const double x = 12.0 + cell * (i % columns + 0.5 + jitter(rng)), y = 12.0 + cell * (i / columns + 0.5 + jitter(rng));
            const double dx = x - 512.0, dy = y - 512.0, k = 1.0 + 8e-8 * (dx * dx + dy * dy);
            src.push_back({x, y});
            dst.push_back({512.0 + dx * k + wobble(rng), 512.0 + dy * k + 2e-5 * dx * dy + wobble(rng)});
        }
        jmath_xformDeform_constructPoints(&spline, dst.data(), src.data(), n, 0.1);
    }
    ~SplineWarp() { jmath_xformDeform_destruct(&spline); }
    jmath_xformDeform spline;
};

const jmath_xformGrid kSplineGrid{0.0, 0.0, 1.0, 1.0, kSplineSide, kSplineSide};

void BM_SplineExactGrid(benchmark::State &state) {
    SplineWarp warp(0.5);
    Planes p(kSplineSide, kSplineSide);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            jmath_xformDeform_mapGridPlanes(&warp.spline, &kSplineGrid, p.x, p.y, kSplineSide, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSplineSide) * kSplineSide);
}
BENCHMARK(BM_SplineExactGrid)->Unit(benchmark::kMillisecond);

// range(0): the noise in tenths; tolerance 0.05.
void BM_SplineApproxGrid(benchmark::State &state) {
    constexpr double kTolerance = 0.05;
    SplineWarp warp(static_cast<double>(state.range(0)) / 10.0);
    Planes exact(kSplineSide, kSplineSide), p(kSplineSide, kSplineSide);
    jmath_xformDeform_mapGridPlanes(&warp.spline, &kSplineGrid, exact.x, exact.y, kSplineSide, nullptr);
    double seen = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jmath_xformGrid_mapApprox(&warp.spline.base, &kSplineGrid, kTolerance, p.x,
                                                           p.y, kSplineSide, &seen, nullptr));
        benchmark::ClobberMemory();
    }
    double worst = 0.0;
    for (size_t k = 0; k < p.count; ++k)
        worst = std::fmax(worst, std::hypot(double(p.x[k]) - exact.x[k], double(p.y[k]) - exact.y[k]));
    state.counters["checkMaxError"] = seen;
    state.counters["trueMaxError"] = worst;
    state.counters["tolerance"] = kTolerance;
    state.SetItemsProcessed(state.iterations() * int64_t(kSplineSide) * kSplineSide);
}
BENCHMARK(BM_SplineApproxGrid)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace
#endif  // HWY_ONCE
