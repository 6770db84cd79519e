// The stored form and mapping at scale, each beside what it should cost:
//   write/read   the stored form of each class (a 200-point spline, an
//                order-5 polynomial); the spline's read beside its own
//                fresh solve (init and update on the same data), which the
//                read must cost about as much as: it is that solve;
//   threads      1e7 points through a 200-point spline and through a
//                homography on 1 and on 4 threads (tryMapOnThreads); the
//                ratio that matters is the real-time speed-up, 1 thread over
//                4 (counters), and for the memory-bound homography the
//                figure beside a plain parallel copy-and-scale loop over the
//                same arrays on the same threads.
#include <orbnlxf/orbnlxf.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

using orbnlxf::Point;

std::vector<Point> scattered(std::size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0);
    std::vector<Point> p(count);
    for (Point &q : p) q = Point{ux(rng), uy(rng)};
    return p;
}

std::vector<Point> distorted(const std::vector<Point> &p) {
    std::vector<Point> out;
    for (const Point &q : p) {
        const double dx = q.x - 320.0, dy = q.y - 240.0, k = 1.0 + 8e-7 * (dx * dx + dy * dy);
        out.push_back(Point{320.0 + dx * k + 1e-4 * dx * dy, 240.0 + dy * k});
    }
    return out;
}

const std::vector<Point> &controls() {
    static const std::vector<Point> c = scattered(200, 11);
    return c;
}

const orbnlxf::Deform &spline() {
    static const orbnlxf::Deform d = orbnlxf::Deform::fit(controls(), distorted(controls()), 0.0);
    return d;
}

template <class T>
void writeStored(benchmark::State &state, const T &t) {
    std::vector<std::uint8_t> bytes = t.serialize();
    for (auto _ : state) {
        std::size_t size = 0;
        benchmark::DoNotOptimize(t.trySerialize(bytes.data(), bytes.size(), size));
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

template <class T>
void readStored(benchmark::State &state, const T &t) {
    const std::vector<std::uint8_t> bytes = t.serialize();
    for (auto _ : state) {
        auto r = T::tryFromSerialized(bytes);
        benchmark::DoNotOptimize(r.ok());
    }
}

void BM_WriteSpline200(benchmark::State &state) { writeStored(state, spline()); }
void BM_ReadSpline200(benchmark::State &state) { readStored(state, spline()); }
void BM_SolveSpline200Fresh(benchmark::State &state) {
    const std::vector<Point> targets = distorted(controls());
    for (auto _ : state) {
        auto r = orbnlxf::Deform::tryFit(controls(), targets, 0.0);
        benchmark::DoNotOptimize(r.ok());
    }
}
void BM_WritePoly5(benchmark::State &state) {
    const std::vector<Point> s = scattered(400, 3);
    writeStored(state, orbnlxf::Poly::fit(s, distorted(s), 5));
}
void BM_ReadPoly5(benchmark::State &state) {
    const std::vector<Point> s = scattered(400, 3);
    readStored(state, orbnlxf::Poly::fit(s, distorted(s), 5));
}
void BM_ReadPerspective(benchmark::State &state) {
    const std::vector<Point> s = scattered(40, 5);
    readStored(state, orbnlxf::Perspective::fromPoints(s, distorted(s)));
}

constexpr std::size_t kPoints = 10000000;

const std::vector<Point> &manyPoints() {
    static const std::vector<Point> p = scattered(kPoints, 21);
    return p;
}

template <class T>
void mapOnThreads(benchmark::State &state, const T &t) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    std::vector<Point> out(kPoints);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orbnlxf::tryMapOnThreads(t, manyPoints(), out, threads));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}

void BM_Spline200OnThreads(benchmark::State &state) { mapOnThreads(state, spline()); }
void BM_HomographyOnThreads(benchmark::State &state) {
    const std::vector<Point> s = scattered(40, 5);
    mapOnThreads(state, orbnlxf::Perspective::fromPoints(s, distorted(s)));
}

// The memory bound: read two doubles, write two, on the same threads.
void BM_CopyScaleOnThreads(benchmark::State &state) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    std::vector<Point> out(kPoints);
    const Point *in = manyPoints().data();
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (unsigned k = 0; k < threads; ++k)
            pool.emplace_back([&, k] {
                const std::size_t b = kPoints * k / threads, e = kPoints * (k + 1) / threads;
                for (std::size_t i = b; i < e; ++i) out[i] = Point{1.5 * in[i].x, 0.5 * in[i].y};
            });
        for (std::thread &t : pool) t.join();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}

}  // namespace

BENCHMARK(BM_WriteSpline200);
BENCHMARK(BM_ReadSpline200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolveSpline200Fresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WritePoly5);
BENCHMARK(BM_ReadPoly5);
BENCHMARK(BM_ReadPerspective);
BENCHMARK(BM_Spline200OnThreads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HomographyOnThreads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyScaleOnThreads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
