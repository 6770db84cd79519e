// The deformation's solve and mapping, each beside the step it should cost
// about as much as, in the same run:
//   init      beside one stand-in inversion of the same (n + 3)^2 system;
//   update    beside two plain (n + 3) x n matrix-vector products, and with
//             a tenth of the points inactive (the extra small factorisation);
//             it reads one triangle of the inverse's symmetric kernel block
//             per pass and refines its coefficients once (a second pass and
//             the kernel block's product with the coefficients,
//             n (n - 1) / 2 kernel terms), all points active within the
//             time of the two plain products;
//   residual  the worst distance of a control point's image from its target
//             (smoothness 0, points scattered over 1000 x 1000 px), as the
//             counter residual_per_spread: at most 1e-9 at n = 4000;
//   mapPoint  beside a plain scalar loop over the same kernel terms with
//             std::log. Items are kernel terms (queries x n), so items/s is
//             terms per second and the per_term counter (seconds) its inverse.

#include <orbnlxf/xformDeform.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kQueries = 256;
// The kernel's guard: below this squared distance a term is 0.
constexpr double kKernelGuard = 1e-15;
constexpr double kInvLn2 = 1.4426950408889634;
// The reference must agree with the library's mapping before it is timed;
// the sums differ by rounding only.
constexpr double kAgreement = 1e-9;

// A lens-like distortion of a 640 x 480 frame.
jmath_vect distort(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double k = 1.0 + 0.08 * (dx * dx + dy * dy) * 1e-5;
    return jmath_vect{320.0 + dx * k + 1e-4 * dx * dy, 240.0 + dy * k};
}

std::vector<jmath_vect> scattered(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0);
    std::vector<jmath_vect> p(count);
    for (jmath_vect &q : p) q = jmath_vect{ux(rng), uy(rng)};
    return p;
}

std::vector<jmath_vect> distorted(const std::vector<jmath_vect> &p, double wobble) {
    std::vector<jmath_vect> d(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        d[i] = distort(p[i]);
        d[i].x += wobble * std::sin(0.37 * static_cast<double>(i));
    }
    return d;
}

struct Control {
    std::vector<jmath_vect> points, targets, otherTargets;
    explicit Control(int n)
        : points(scattered(n, 5)), targets(distorted(points, 0.0)), otherTargets(distorted(points, 0.5)) {}
};

// The spline system of the n points, built as the library builds it: the
// points normalised (centroid 0, mean distance sqrt 2), kernel values
// d log2 d, zero diagonal, then the affine columns and their transpose.
void buildSystem(const std::vector<jmath_vect> &p, jmath_nmmatrix *L) {
    const int n = static_cast<int>(p.size());
    double cx = 0.0, cy = 0.0, mean = 0.0;
    for (const jmath_vect &q : p) cx += q.x, cy += q.y;
    cx /= n, cy /= n;
    for (const jmath_vect &q : p) mean += std::hypot(q.x - cx, q.y - cy);
    const double s = std::sqrt(2.0) * n / mean;
    std::vector<jmath_vect> u(p.size());
    for (int i = 0; i < n; ++i) u[i] = jmath_vect{(p[i].x - cx) * s, (p[i].y - cy) * s};
    if (jmath_nmmatrix_resize(L, n + 3, n + 3) < 0) std::abort();
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double dx = u[i].x - u[j].x, dy = u[i].y - u[j].y, d = dx * dx + dy * dy;
            L->rows[i][j] = d >= kKernelGuard ? d * std::log(d) * kInvLn2 : 0.0;
        }
        L->rows[i][n] = L->rows[n][i] = u[i].x;
        L->rows[i][n + 1] = L->rows[n + 1][i] = u[i].y;
        L->rows[i][n + 2] = L->rows[n + 2][i] = 1.0;
    }
}

void BM_Init(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Control c(n);
    jmath_xformDeform t;
    jmath_xformDeform_construct(&t);
    for (auto _ : state) {
        if (jmath_xformDeform_init(&t, c.points.data(), n, 0.0) < 0) state.SkipWithError("init failed");
        benchmark::ClobberMemory();
    }
    jmath_xformDeform_destruct(&t);
}

void BM_InitReference(benchmark::State &state) {
    const Control c(static_cast<int>(state.range(0)));
    jmath_nmmatrix L, out;
    jmath_nmmatrix_construct(&L);
    jmath_nmmatrix_construct(&out);
    buildSystem(c.points, &L);
    for (auto _ : state) {
        if (jmath_nmmatrix_inverse(&L, &out) < 0) state.SkipWithError("inverse failed");
        benchmark::DoNotOptimize(out.rows);
        benchmark::ClobberMemory();
    }
    jmath_nmmatrix_destruct(&out);
    jmath_nmmatrix_destruct(&L);
}

void updateWith(benchmark::State &state, int inactiveEvery) {
    const int n = static_cast<int>(state.range(0));
    const Control c(n);
    std::vector<int32_t> flags(n, 1);
    if (inactiveEvery > 0)
        for (int i = 0; i < n; i += inactiveEvery) flags[i] = 0;
    jmath_xformDeform t;
    jmath_xformDeform_construct(&t);
    if (jmath_xformDeform_init(&t, c.points.data(), n, 0.0) < 0) state.SkipWithError("init failed");
    bool other = false;
    for (auto _ : state) {
        const jmath_vect *targets = other ? c.otherTargets.data() : c.targets.data();
        if (jmath_xformDeform_update(&t, targets, flags.data()) < 0) state.SkipWithError("update failed");
        other = !other;
        benchmark::ClobberMemory();
    }
    jmath_xformDeform_destruct(&t);
}

void BM_Update(benchmark::State &state) { updateWith(state, 0); }
void BM_UpdateTenthInactive(benchmark::State &state) { updateWith(state, 10); }

// Two products of an (n + 3) x n row-major matrix with a vector, in a plain
// loop: the coefficients of X and of Y from the targets.
void BM_UpdateReference(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> a(static_cast<size_t>(n + 3) * n), bx(n), by(n), cx(n + 3), cy(n + 3);
    for (double &v : a) v = uniform(rng);
    for (int j = 0; j < n; ++j) bx[j] = uniform(rng), by[j] = uniform(rng);
    for (auto _ : state) {
        for (int r = 0; r < n + 3; ++r) {
            const double *row = &a[static_cast<size_t>(r) * n];
            double sx = 0.0, sy = 0.0;
            for (int j = 0; j < n; ++j) sx += row[j] * bx[j];
            for (int j = 0; j < n; ++j) sy += row[j] * by[j];
            cx[r] = sx, cy[r] = sy;
        }
        benchmark::DoNotOptimize(cx.data());
        benchmark::DoNotOptimize(cy.data());
        benchmark::ClobberMemory();
    }
}

struct Solved {
    jmath_xformDeform object;
    explicit Solved(int n) {
        const Control c(n);
        if (jmath_xformDeform_constructPoints(&object, c.targets.data(), c.points.data(), n, 0.0) < 0) std::abort();
    }
    ~Solved() { jmath_xformDeform_destruct(&object); }
};

void countTerms(benchmark::State &state, int n) {
    const double terms = static_cast<double>(kQueries) * n;
    state.SetItemsProcessed(state.iterations() * kQueries * n);
    state.counters["per_term"] =
        benchmark::Counter(terms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Points scattered uniformly over 1000 x 1000 pixels (close pairs make the
// system's condition grow with n) under a smooth warp with noise.
void BM_ControlResidual(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> place(0.0, 1000.0), noise(-2.0, 2.0);
    std::vector<jmath_vect> src(n), dst(n);
    for (int i = 0; i < n; ++i) {
        src[i] = jmath_vect{place(rng), place(rng)};
        const double dx = src[i].x - 500.0, dy = src[i].y - 500.0, k = 1.0 + 2e-8 * (dx * dx + dy * dy);
        dst[i] = jmath_vect{500.0 + dx * k + noise(rng), 500.0 + dy * k + noise(rng)};
    }
    jmath_xformDeform t;
    if (jmath_xformDeform_constructPoints(&t, dst.data(), src.data(), n, 0.0) < 0) {
        state.SkipWithError("construct failed");
        return;
    }
    double worst = 0.0;
    for (auto _ : state) {
        worst = 0.0;
        for (int i = 0; i < n; ++i) {
            jmath_vect q;
            jmath_xformDeform_mapPoint(&t, &src[i], &q);
            const double e = std::fmax(std::fabs(q.x - dst[i].x), std::fabs(q.y - dst[i].y));
            if (!(e <= worst)) worst = e;
        }
        benchmark::DoNotOptimize(worst);
    }
    state.counters["residual_per_spread"] = worst / 1000.0;
    jmath_xformDeform_destruct(&t);
}

void BM_MapPoint(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Solved s(n);
    const auto in = scattered(kQueries, 11);
    std::vector<jmath_vect> out(kQueries);
    for (auto _ : state) {
        for (int i = 0; i < kQueries; ++i) jmath_xformDeform_mapPoint(&s.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countTerms(state, n);
}

// The same mapping written out: into the input frame, the kernel terms in
// index order with scalar std::log, the affine part, back from the output
// frame.
inline jmath_vect referenceMap(const jmath_xformDeform &t, jmath_vect p) {
    const int n = t.numPoints;
    const double u = (p.x - t.inCenterX) * t.inScale, v = (p.y - t.inCenterY) * t.inScale;
    const jmath_vect *q = t.normControlPoints;
    const double *wx = t.xCoeffs, *wy = t.yCoeffs;
    double x = 0.0, y = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = u - q[i].x, dy = v - q[i].y, d = dx * dx + dy * dy;
        const double k = d >= kKernelGuard ? d * std::log(d) * kInvLn2 : 0.0;
        x += wx[i] * k;
        y += wy[i] * k;
    }
    x += wx[n] * u + wx[n + 1] * v + wx[n + 2];
    y += wy[n] * u + wy[n + 1] * v + wy[n + 2];
    return jmath_vect{x * t.outScale + t.outCenterX, y * t.outScale + t.outCenterY};
}

void BM_MapPointReference(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const Solved s(n);
    const auto in = scattered(kQueries, 11);
    std::vector<jmath_vect> out(kQueries);
    for (int i = 0; i < kQueries; ++i) {
        jmath_vect lib;
        jmath_xformDeform_mapPoint(&s.object, &in[i], &lib);
        out[i] = referenceMap(s.object, in[i]);
        if (!(std::hypot(lib.x - out[i].x, lib.y - out[i].y) <= kAgreement * 640.0)) {
            state.SkipWithError("reference disagrees with the library's mapping");
            return;
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < kQueries; ++i) out[i] = referenceMap(s.object, in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    countTerms(state, n);
}

}  // namespace

BENCHMARK(BM_InitReference)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitReference)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateReference)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateTenthInactive)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlResidual)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapPointReference)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapPoint)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
