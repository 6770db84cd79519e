// Polynomial mapping at orders 1 to 5 against an inlined reference of the
// same arithmetic on the same points (for orders 2 and more the fit's frames
// around the polynomial), and the least-squares fit against Eigen's
// solutions (BDCSVD, CompleteOrthogonalDecomposition) of the same scaled
// design matrix with both right-hand sides: near the origin, and at order 5
// for a set far from it (map coordinates), where the fit works in the
// points' frames and expands its result into raw coefficients; and the
// object's construction (both fits, no expansion).

#include <orbnlxf/xformPoly.h>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kPoints = 1024;
// The fit's own rank limit, so that Eigen drops the same directions.
constexpr double kRankLimit = 1e-11;

std::vector<jmath_vect> grid() {
    std::vector<jmath_vect> p(kPoints);
    for (int i = 0; i < kPoints; ++i) p[i] = jmath_vect{(i % 32) * 20.0 + 3.0, (i / 32) * 15.0 + 2.0};
    return p;
}

// A lens-like distortion of a 640 x 480 frame.
jmath_vect distort(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double r2 = (dx * dx + dy * dy) * 1e-5;
    const double k = 1.0 + 0.08 * r2 + 0.01 * r2 * r2;
    return jmath_vect{320.0 + dx * k + 1e-4 * dx * dy, 240.0 + dy * k - 2e-5 * dx * dx};
}

// The far sets lie this far from the origin, in both coordinates.
constexpr double kFarOrigin = 1e6;

struct Pairs {
    std::vector<jmath_vect> src, dst;
    explicit Pairs(int count, double origin = 0.0) : src(count), dst(count) {
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0), noise(-0.05, 0.05);
        for (int i = 0; i < count; ++i) {
            const jmath_vect local{ux(rng), uy(rng)};
            const jmath_vect d = distort(local);
            src[i] = jmath_vect{origin + local.x, origin + local.y};
            dst[i] = jmath_vect{origin + d.x + noise(rng), origin + d.y + noise(rng)};
        }
    }
};

struct Fitted {
    jmath_xformPoly object;
    explicit Fitted(int order) {
        const Pairs pairs(400);
        jmath_xformPoly_constructPoints(&object, pairs.dst.data(), pairs.src.data(), 400, order);
    }
    ~Fitted() { jmath_xformPoly_destruct(&object); }
};

// The reference: each order's Horner scheme written out, X from the odd
// entries and Y from the even ones (c + 1).
template <int Order>
inline double horner(const double *c, double x, double y) {
    const double xy = x * y;
    if constexpr (Order == 1) {
        return c[1] + c[3] * x + c[5] * y;
    } else if constexpr (Order == 2) {
        return xy * c[11] + (c[9] * y + c[5]) * y + ((c[7] * x + c[3]) * x + c[1]);
    } else if constexpr (Order == 3) {
        return xy * (c[11] + c[17] * x + c[19] * y) + ((c[15] * y + c[9]) * y + c[5]) * y +
               (((c[13] * x + c[7]) * x + c[3]) * x + c[1]);
    } else if constexpr (Order == 4) {
        return xy * ((c[29] * y + c[19]) * y + xy * c[25] + ((c[27] * x + c[17]) * x + c[11])) +
               (((c[23] * y + c[15]) * y + c[9]) * y + c[5]) * y +
               ((((c[21] * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
    } else {
        return xy * (((c[41] * y + c[29]) * y + c[19]) * y + xy * (c[25] + c[35] * x + c[37] * y) +
                     (((c[39] * x + c[27]) * x + c[17]) * x + c[11])) +
               ((((c[33] * y + c[23]) * y + c[15]) * y + c[9]) * y + c[5]) * y +
               (((((c[31] * x + c[21]) * x + c[13]) * x + c[7]) * x + c[3]) * x + c[1]);
    }
}

void BM_MapPoint(benchmark::State &state) {
    const Fitted f(static_cast<int>(state.range(0)));
    const auto in = grid();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPoly_mapPoint(&f.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// The affine map a p + t as orbmath writes it.
inline jmath_vect affine(const jmath_xformLinear &l, double x, double y) {
    return jmath_vect{l.matrix.a00 * x + l.matrix.a01 * y + l.tx, l.matrix.a10 * x + l.matrix.a11 * y + l.ty};
}

template <int Order>
void referenceLoop(benchmark::State &state) {
    const Fitted f(Order);
    const auto in = grid();
    std::vector<jmath_vect> out(kPoints);
    double c[43];
    if constexpr (Order == 1) {
        const jmath_xformLinear &l = f.object.preLinear;
        c[1] = l.tx, c[2] = l.ty, c[3] = l.matrix.a00, c[4] = l.matrix.a10, c[5] = l.matrix.a01, c[6] = l.matrix.a11;
    } else {
        std::copy(f.object.coefs, f.object.coefs + (Order + 1) * (Order + 2) + 1, c);
    }
    // A fit of order 2 and more maps between its frames.
    const jmath_xformLinear pre = f.object.preLinear, post = f.object.postLinear;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            if constexpr (Order == 1) {
                const double x = in[i].x, y = in[i].y;
                out[i] = jmath_vect{horner<Order>(c, x, y), horner<Order>(c + 1, x, y)};
            } else {
                const jmath_vect q = affine(pre, in[i].x, in[i].y);
                out[i] = affine(post, horner<Order>(c, q.x, q.y), horner<Order>(c + 1, q.x, q.y));
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_MapPointReference(benchmark::State &state) {
    switch (state.range(0)) {
        case 1: return referenceLoop<1>(state);
        case 2: return referenceLoop<2>(state);
        case 3: return referenceLoop<3>(state);
        case 4: return referenceLoop<4>(state);
        default: return referenceLoop<5>(state);
    }
}

// The cost of one call into the library that does next to nothing: the
// floor under every per-point mapping call, which the inlined reference
// does not pay.
void BM_CallFloor(benchmark::State &state) {
    const Fitted f(1);
    std::vector<int32_t> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPoly_getIsLinear(&f.object, &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void fitLoop(benchmark::State &state, double origin) {
    const int order = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
    const Pairs pairs(count, origin);
    double *coefs = nullptr;
    for (auto _ : state) {
        jmath_xformPolyFit_(pairs.dst.data(), pairs.src.data(), count, order, &coefs, nullptr);
        benchmark::DoNotOptimize(coefs);
    }
    jsys_memory_free_internal(&coefs);
}

void BM_Fit(benchmark::State &state) { fitLoop(state, 0.0); }
void BM_FitFar(benchmark::State &state) { fitLoop(state, kFarOrigin); }

// The object: the forward and the reverse fit, in the frames, installed.
void BM_ConstructPoints(benchmark::State &state) {
    const int order = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
    const Pairs pairs(count);
    for (auto _ : state) {
        jmath_xformPoly x;
        if (jmath_xformPoly_constructPoints(&x, pairs.dst.data(), pairs.src.data(), count, order) >= 0)
            jmath_xformPoly_destruct(&x);
        benchmark::DoNotOptimize(&x);
    }
}

// The same scaled design matrix, built inside the timed loop as the fit
// builds its own (for the far sets centred on the origin of the set, as
// the fit centres them), and both outputs solved through one decomposition.
Eigen::MatrixXd designMatrix(const Pairs &pairs, int order, double origin = 0.0) {
    const int count = static_cast<int>(pairs.src.size());
    const int monomials = (order + 1) * (order + 2) / 2;
    double s = 0.0;
    for (const jmath_vect &p : pairs.src) s = std::max({s, std::fabs(p.x - origin), std::fabs(p.y - origin)});
    const double c = 1.0 / s;
    // Exponents in the library's monomial order.
    static const int kExp[21][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}, {3, 0},
                                    {0, 3}, {2, 1}, {1, 2}, {4, 0}, {0, 4}, {2, 2}, {3, 1},
                                    {1, 3}, {5, 0}, {0, 5}, {3, 2}, {2, 3}, {4, 1}, {1, 4}};
    Eigen::MatrixXd a(count, monomials);
    for (int i = 0; i < count; ++i) {
        const double x = (pairs.src[i].x - origin) * c, y = (pairs.src[i].y - origin) * c;
        double px[6] = {1, x, 0, 0, 0, 0}, py[6] = {1, y, 0, 0, 0, 0};
        for (int d = 2; d <= order; ++d) px[d] = px[d - 1] * x, py[d] = py[d - 1] * y;
        for (int j = 0; j < monomials; ++j) a(i, j) = px[kExp[j][0]] * py[kExp[j][1]];
    }
    return a;
}

Eigen::MatrixXd targets(const Pairs &pairs) {
    Eigen::MatrixXd b(pairs.dst.size(), 2);
    for (size_t i = 0; i < pairs.dst.size(); ++i) b(i, 0) = pairs.dst[i].x, b(i, 1) = pairs.dst[i].y;
    return b;
}

void bdcsvdLoop(benchmark::State &state, double origin) {
    const int order = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
    const Pairs pairs(count, origin);
    for (auto _ : state) {
        const Eigen::MatrixXd a = designMatrix(pairs, order, origin);
        Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
        svd.setThreshold(kRankLimit);
        const Eigen::MatrixXd x = svd.solve(targets(pairs));
        benchmark::DoNotOptimize(x.data());
    }
}

void BM_EigenBdcsvd(benchmark::State &state) { bdcsvdLoop(state, 0.0); }
void BM_EigenBdcsvdFar(benchmark::State &state) { bdcsvdLoop(state, kFarOrigin); }

void BM_EigenCod(benchmark::State &state) {
    const int order = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
    const Pairs pairs(count);
    for (auto _ : state) {
        const Eigen::MatrixXd a = designMatrix(pairs, order);
        Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(a);
        cod.setThreshold(kRankLimit);
        const Eigen::MatrixXd x = cod.solve(targets(pairs));
        benchmark::DoNotOptimize(x.data());
    }
}

void fitSizes(benchmark::internal::Benchmark *b) {
    for (int order : {3, 5})
        for (int count : {100, 1000, 10000}) b->Args({order, count});
    b->Unit(benchmark::kMicrosecond);
}

void farFitSizes(benchmark::internal::Benchmark *b) {
    for (int count : {100, 1000, 10000}) b->Args({5, count});
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_MapPointReference)->DenseRange(1, 5);
BENCHMARK(BM_MapPoint)->DenseRange(1, 5);
BENCHMARK(BM_CallFloor);
BENCHMARK(BM_EigenBdcsvd)->Apply(fitSizes);
BENCHMARK(BM_EigenCod)->Apply(fitSizes);
BENCHMARK(BM_Fit)->Apply(fitSizes);
BENCHMARK(BM_EigenBdcsvdFar)->Apply(farFitSizes);
BENCHMARK(BM_FitFar)->Apply(farFitSizes);
BENCHMARK(BM_ConstructPoints)->Apply(farFitSizes);
