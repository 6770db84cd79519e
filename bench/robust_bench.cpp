// Robust fits on synthetic correspondences with outliers: sources uniform in
// 1000 x 1000, destinations through a fixed strong homography (or a cubic
// polynomial) plus Gaussian noise of 1 px, a fraction of the pairs, at
// random positions, replaced by uniform outliers; threshold 3 px, confidence
// 0.999. Every case runs over 100 seeds' data sets, one fit per iteration.
//
// Besides the time, each case reports, measured once over its 100 seeds:
//   ratio    mean transfer error to the true map over the true inliers,
//            divided by that of the gold standard (the class's own
//            least-squares fit on the true inliers alone);
//   success  the fraction of seeds whose mean error is below 1 px;
//   samples  the mean number of samples drawn.
// The gold standard's own time is the reference row of each class. The
// comparison with other estimators lives outside this program
// (bench/compare_robust.py).

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPoly.h>
#include <orbnlxf/xformRobust.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int kSeeds = 100;
constexpr double kSide = 1000.0;
constexpr double kNoise = 1.0;
constexpr double kSuccessError = 1.0;  // px
const jmath_matrix3 kTrue{1.2, 0.3, 50.0, -0.2, 0.9, 80.0, 6e-4, 5e-4, 1.0};

jmath_vect homography(const jmath_vect &p) {
    const jmath_matrix3 &m = kTrue;
    const double w = m.m20 * p.x + m.m21 * p.y + m.m22;
    return jmath_vect{(m.m00 * p.x + m.m01 * p.y + m.m02) / w, (m.m10 * p.x + m.m11 * p.y + m.m12) / w};
}

jmath_vect cubic(const jmath_vect &p) {
    const double x = (p.x - 500.0) / 500.0, y = (p.y - 500.0) / 500.0;
    return jmath_vect{500.0 + 480.0 * x + 30.0 * y + 20.0 * x * x - 15.0 * x * y + 25.0 * x * x * x - 10.0 * x * y * y,
                      500.0 + 470.0 * y - 20.0 * x + 15.0 * y * y + 10.0 * x * y + 20.0 * y * y * y +
                          12.0 * x * x * y};
}

struct DataSet {
    std::vector<jmath_vect> src, dst, inlierSrc, inlierDst;
};

DataSet plant(jmath_vect (*map)(const jmath_vect &), int count, double outlierFraction, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, kSide);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<char> outlier(static_cast<size_t>(count), 0);
    std::fill_n(outlier.begin(), std::lround(outlierFraction * count), 1);
    std::shuffle(outlier.begin(), outlier.end(), rng);
    DataSet d;
    for (int i = 0; i < count; ++i) {
        const jmath_vect s{uniform(rng), uniform(rng)};
        jmath_vect t = map(s);
        t.x += kNoise * gauss(rng);
        t.y += kNoise * gauss(rng);
        if (outlier[static_cast<size_t>(i)]) {
            t = jmath_vect{uniform(rng), uniform(rng)};
        } else {
            d.inlierSrc.push_back(s);
            d.inlierDst.push_back(t);
        }
        d.src.push_back(s);
        d.dst.push_back(t);
    }
    return d;
}

// The two classes behind one face: fit robustly, fit the gold standard, map.
struct PerspectiveFits {
    using Object = jmath_xformPerspective;
    static constexpr auto truth = homography;
    static int32_t robust(Object *x, const DataSet &d, const jmath_xformRobustOptions &o, int32_t,
                          jmath_xformRobustStats *stats) {
        return jmath_xformPerspective_constructRobust(x, d.dst.data(), d.src.data(), static_cast<int32_t>(d.src.size()),
                                                      &o, nullptr, stats);
    }
    static int32_t gold(Object *x, const DataSet &d, int32_t) {
        return jmath_xformPerspective_constructPoints(x, d.inlierDst.data(), d.inlierSrc.data(),
                                                      static_cast<int32_t>(d.inlierSrc.size()));
    }
    static int32_t map(const Object *x, const jmath_vect *in, jmath_vect *out, int32_t n) {
        return jmath_xformPerspective_mapPoints(x, in, out, n, nullptr);
    }
    static void destruct(Object *x) { jmath_xformPerspective_destruct(x); }
};

struct PolyFits {
    using Object = jmath_xformPoly;
    static constexpr auto truth = cubic;
    static int32_t robust(Object *x, const DataSet &d, const jmath_xformRobustOptions &o, int32_t order,
                          jmath_xformRobustStats *stats) {
        return jmath_xformPoly_constructRobust(x, d.dst.data(), d.src.data(), static_cast<int32_t>(d.src.size()), order,
                                               &o, nullptr, stats);
    }
    static int32_t gold(Object *x, const DataSet &d, int32_t order) {
        return jmath_xformPoly_constructPoints(x, d.inlierDst.data(), d.inlierSrc.data(),
                                               static_cast<int32_t>(d.inlierSrc.size()), order);
    }
    static int32_t map(const Object *x, const jmath_vect *in, jmath_vect *out, int32_t n) {
        return jmath_xformPoly_mapPoints(x, in, out, n, nullptr);
    }
    static void destruct(Object *x) { jmath_xformPoly_destruct(x); }
};

template <class Fits>
double meanError(const typename Fits::Object *x, const DataSet &d) {
    std::vector<jmath_vect> mapped(d.inlierSrc.size());
    if (Fits::map(x, d.inlierSrc.data(), mapped.data(), static_cast<int32_t>(mapped.size())) < 0) return HUGE_VAL;
    double sum = 0.0;
    for (size_t i = 0; i < mapped.size(); ++i) {
        const jmath_vect t = Fits::truth(d.inlierSrc[i]);
        sum += std::hypot(mapped[i].x - t.x, mapped[i].y - t.y);
    }
    return sum / static_cast<double>(mapped.size());
}

std::vector<DataSet> dataSets(jmath_vect (*map)(const jmath_vect &), int count, double outlierFraction) {
    std::vector<DataSet> sets;
    for (int seed = 0; seed < kSeeds; ++seed)
        sets.push_back(plant(map, count, outlierFraction, 1000u + static_cast<uint64_t>(seed)));
    return sets;
}

jmath_xformRobustOptions options(int32_t cap, uint64_t seed) {
    jmath_xformRobustOptions o;
    jmath_xformRobustOptions_init(&o);
    o.maxIterations = cap;
    o.seed = seed;
    return o;
}

// state.range: outliers in percent, pair count, sample cap, polynomial order.
template <class Fits>
void BM_Robust(benchmark::State &state) {
    const double fraction = static_cast<double>(state.range(0)) / 100.0;
    const int count = static_cast<int>(state.range(1));
    const int32_t cap = static_cast<int32_t>(state.range(2)), order = static_cast<int32_t>(state.range(3));
    const std::vector<DataSet> sets = dataSets(Fits::truth, count, fraction);

    double error = 0.0, goldError = 0.0, samples = 0.0, successes = 0.0;
    for (int k = 0; k < kSeeds; ++k) {
        typename Fits::Object x, g;
        jmath_xformRobustStats stats{};
        double e = HUGE_VAL;
        if (Fits::robust(&x, sets[k], options(cap, static_cast<uint64_t>(k)), order, &stats) >= 0) {
            e = meanError<Fits>(&x, sets[k]);
            Fits::destruct(&x);
        }
        if (Fits::gold(&g, sets[k], order) >= 0) {
            goldError += meanError<Fits>(&g, sets[k]);
            Fits::destruct(&g);
        }
        successes += e < kSuccessError;
        // A failed seed counts at the success threshold, so that one miss
        // cannot make the mean infinite and hide the others.
        error += std::fmin(e, kSuccessError);
        samples += stats.samples;
    }

    int k = 0;
    for (auto _ : state) {
        typename Fits::Object x;
        if (Fits::robust(&x, sets[static_cast<size_t>(k)], options(cap, static_cast<uint64_t>(k)), order, nullptr) >=
            0)
            Fits::destruct(&x);
        k = (k + 1) % kSeeds;
    }
    state.counters["ratio"] = error / goldError;
    state.counters["success"] = successes / kSeeds;
    state.counters["samples"] = samples / kSeeds;
}

template <class Fits>
void BM_GoldStandard(benchmark::State &state) {
    const std::vector<DataSet> sets =
        dataSets(Fits::truth, static_cast<int>(state.range(1)), static_cast<double>(state.range(0)) / 100.0);
    const int32_t order = static_cast<int32_t>(state.range(3));
    int k = 0;
    for (auto _ : state) {
        typename Fits::Object g;
        if (Fits::gold(&g, sets[static_cast<size_t>(k)], order) >= 0) Fits::destruct(&g);
        k = (k + 1) % kSeeds;
    }
}

void homographyCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"outliers%", "n", "cap", "order"});
    for (int64_t outliers : {30, 50, 80})
        for (int64_t n : {500, 1000}) b->Args({outliers, n, 100000, 0});
    b->Args({90, 2000, 100000, 0});
    b->Unit(benchmark::kMillisecond);
}

void polyCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"outliers%", "n", "cap", "order"});
    b->Args({40, 1000, 100000, 3});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Robust<PerspectiveFits>)->Apply(homographyCases);
BENCHMARK(BM_GoldStandard<PerspectiveFits>)->Apply(homographyCases);
BENCHMARK(BM_Robust<PolyFits>)->Apply(polyCases);
BENCHMARK(BM_GoldStandard<PolyFits>)->Apply(polyCases);

}  // namespace
