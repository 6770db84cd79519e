// The data-driven spline, on synthetic smooth warps of a 1000 x 1000 image
// (an affine part plus a few Gaussian bumps of 5 to 20 px, widths 120 to
// 300 px), control points scattered uniformly, destinations with noise of
// sigma 0.3 px. Held-out error: the RMS distance from the true warp over a
// grid of 1600 points inside the image.
//
// Timings, each beside one init of the same n in the same run:
//   Init                 init with a fixed smoothness (the unit);
//   Constructed          the construction at a fixed smoothness on fresh
//                        storage, as the smoothed one ends;
//   SmoothedGcv / Loo    the whole construction with the chosen smoothness
//                        (the choice plus one construction: the choice's
//                        cost is SmoothedGcv - Constructed);
//   LeaveOneOut          the residuals of a solved spline;
//   Rejecting/n/percent  the whole outlier rejection (two choices, two inits,
//                        the downdates), percent of the pairs displaced.
// Quality, one iteration each, as counters:
//   GcvQuality/n         over 20 seeds, the held-out error of the chosen
//                        smoothness over that of the best smoothness a scan
//                        with the true warp finds (ratio_max, ratio_median);
//   LooEquality/n        the largest difference between the leave-one-out
//                        residuals and n explicit refits (one point
//                        deactivated), over the coordinate spread;
//   RejectQuality/n/pct  over 20 seeds, the worst precision and recall of the
//                        kept mask and the held-out error over that of the
//                        same construction on the true inliers alone.

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformDeformAuto.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Measures the automatic spline fits against synthetic data whose true warp is known. A seed fixes
// a Warp, a Scene samples it into noisy point pairs and may displace some of them, and heldOut
// compares a fitted spline with that Warp away from the control points. The timing benchmarks use
// the scene of seed 1, so their figures can be set side by side at equal n. GcvQuality and
// RejectQuality go through seeds 1 to kSeeds and report ratios and rates as counters. Spline
// objects are plain structs here, so each successful construction is paired by hand with a
// destruct.
constexpr double kImage = 1000.0;
constexpr double kNoise = 0.3;
constexpr int kSeeds = 20;

// Affine part plus Gaussian bumps. a[0..2] are the shift, x and y factors of the x result, a[3..5]
// those of the y result.
struct Warp {
    double a[6];
    struct Bump {
        double cx, cy, width, ax, ay;
    };
    std::vector<Bump> bumps;

    explicit Warp(unsigned seed) {
        std::mt19937_64 rng(seed);
        // The linear factors stay within 0.03 of the identity, which is at most 30 px per factor
        // across the 1000 px image. Bump centres keep 100 px from the border.
        std::uniform_real_distribution<double> small(-0.03, 0.03), shift(-20.0, 20.0), where(100.0, 900.0),
            width(120.0, 300.0), amplitude(5.0, 20.0), angle(0.0, 6.283185307179586);
        a[0] = shift(rng);
        a[1] = 1.0 + small(rng);
        a[2] = small(rng);
        a[3] = shift(rng);
        a[4] = small(rng);
        a[5] = 1.0 + small(rng);
        // Gives 3, 4 or 5 bumps.
        const int count = 3 + static_cast<int>(rng() % 3);
        for (int k = 0; k < count; ++k) {
            const double l = amplitude(rng), t = angle(rng);
            // Braces fix the order of the draws from left to right: cx, cy, width. A call with
            // parentheses would leave that order open, and a seed would no longer name one warp on
            // all compilers.
            bumps.push_back(Bump{where(rng), where(rng), width(rng), l * std::cos(t), l * std::sin(t)});
        }
    }
    // The bumps are evaluated at the original p, not at the running x and y, so they add up
    // independently of their order. At its centre a bump shifts by its full length; one width away
    // the factor is exp(-0.5), so a 10 px bump still moves the point by 6.07 px.
    jmath_vect operator()(jmath_vect p) const {
        double x = a[0] + a[1] * p.x + a[2] * p.y, y = a[3] + a[4] * p.x + a[5] * p.y;
        for (const Bump &b : bumps) {
            const double dx = p.x - b.cx, dy = p.y - b.cy;
            const double g = std::exp(-(dx * dx + dy * dy) / (2.0 * b.width * b.width));
            x += b.ax * g;
            y += b.ay * g;
        }
        return jmath_vect{x, y};
    }
};

// Point pairs drawn from one warp, with a ground-truth mask: 1 for an ordinary pair, 0 for a
// displaced one. The warp depends on the seed alone, so scenes of different n with the same seed
// share it.
struct Scene {
    Warp warp;
    std::vector<jmath_vect> src, dst;
    std::vector<uint8_t> inlier;
    Scene(int n, unsigned seed, double outlierFraction = 0.0) : warp(seed) {
        // A separate generator with a different seed, so that the points do not repeat the number
        // stream that shaped the warp. Unsigned arithmetic makes a large seed wrap harmlessly.
        std::mt19937_64 rng(seed * 7919u + 13u);
        std::uniform_real_distribution<double> where(0.0, kImage), length(10.0, 100.0), angle(0.0, 6.283185307179586);
        std::normal_distribution<double> noise(0.0, kNoise);
        for (int i = 0; i < n; ++i) {
            const jmath_vect s{where(rng), where(rng)};
            const jmath_vect d = warp(s);
            src.push_back(s);
            dst.push_back(jmath_vect{d.x + noise(rng), d.y + noise(rng)});
            inlier.push_back(1);
        }
        // Displaces the first pairs, for example 30 of 300 at a fraction of 0.1. As the sources
        // are scattered at random, the first indices are spread over the image too. These draws
        // come after all the ordinary ones, so the remaining pairs equal those of the scene
        // without outliers. The fraction must lie in [0, 1] to keep the index in range.
        const int outliers = static_cast<int>(std::lround(outlierFraction * n));
        for (int k = 0; k < outliers; ++k) {
            // The shortest displacement, 10 px, is about 33 times the noise sigma.
            const double l = length(rng), t = angle(rng);
            dst[static_cast<size_t>(k)].x += l * std::cos(t);
            dst[static_cast<size_t>(k)].y += l * std::sin(t);
            inlier[static_cast<size_t>(k)] = 0;
        }
    }
    int n() const { return static_cast<int>(src.size()); }
};

// Root mean square of the distance between spline and true warp. The 40 x 40 grid runs from 25 to
// 25 + 23.75 * 39 = 951.25 on both axes. The comparison is with the noise-free warp, so the noise
// counts only as far as the spline has followed it.
double heldOut(const jmath_xformDeform *d, const Warp &warp) {
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            const jmath_vect p{25.0 + 23.75 * i, 25.0 + 23.75 * j};
            jmath_vect m;
            jmath_xformDeform_mapPoint(d, &p, &m);
            const jmath_vect t = warp(p);
            sum += (m.x - t.x) * (m.x - t.x) + (m.y - t.y) * (m.y - t.y);
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

// Fits at one given smoothness and scores the result. A failed fit returns infinity, which loses
// each comparison in oracle, so the search passes over it; destruct is then not called, as nothing
// was constructed.
double errorAt(const std::vector<jmath_vect> &src, const std::vector<jmath_vect> &dst, const Warp &warp,
               double smoothness) {
    jmath_xformDeform d;
    if (jmath_xformDeform_constructPoints(&d, dst.data(), src.data(), static_cast<int32_t>(src.size()), smoothness) <
        0)
        return INFINITY;
    const double e = heldOut(&d, warp);
    jmath_xformDeform_destruct(&d);
    return e;
}

// The best held-out error over the smoothness, by a scan of 3 a decade and
// golden-section refinement around its best: the oracle.
double oracle(const Scene &s) {
    double best = INFINITY, bestLog = 0.0;
    // Steps the exponent, not the smoothness, since useful values spread over many decades. One
    // step is a factor of 10^(1/3), about 2.15.
    for (double l = -12.0; l <= 3.0; l += 1.0 / 3.0) {
        const double e = errorAt(s.src, s.dst, s.warp, std::pow(10.0, l));
        if (e < best) {
            best = e;
            bestLog = l;
        }
    }
    // One scan step to either side of the best sample, so the minimum that the scan saw lies
    // inside the bracket.
    double a = bestLog - 1.0 / 3.0, b = bestLog + 1.0 / 3.0;
    // With this ratio g * g = 1 - g, so one inner point of the old bracket is an inner point of
    // the new one and each round costs a single fit. From [0, 1] the points are 0.382 and 0.618;
    // dropping the right end leaves [0, 0.618] with points 0.236 and 0.382, the latter already
    // known.
    const double g = 0.6180339887498949;
    double x1 = b - g * (b - a), x2 = a + g * (b - a);
    double f1 = errorAt(s.src, s.dst, s.warp, std::pow(10.0, x1)), f2 = errorAt(s.src, s.dst, s.warp, std::pow(10.0, x2));
    // Fourteen rounds shrink the bracket from 2/3 of a decade to about 0.0008 of one.
    for (int i = 0; i < 14; ++i) {
        if (f1 < f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - g * (b - a);
            f1 = errorAt(s.src, s.dst, s.warp, std::pow(10.0, x1));
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + g * (b - a);
            f2 = errorAt(s.src, s.dst, s.warp, std::pow(10.0, x2));
        }
    }
    // The scan's own best stays a candidate, because with several local minima the refinement may
    // end on a worse value. The result is the best of the sampled fits, so a ratio against it can
    // fall slightly below 1.
    return std::min({best, f1, f2});
}

// Takes a copy, so the caller's order is kept. For an even count it returns the upper of the two
// middle values: of 20 ratios, the eleventh smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs init again and again on one object, whereas BM_Constructed makes a new one per iteration.
// init receives only the source points, the smoothness and the count, no destinations.
void BM_Init(benchmark::State &state) {
    const Scene s(static_cast<int>(state.range(0)), 1);
    jmath_xformDeform d;
    jmath_xformDeform_construct(&d);
    for (auto _ : state) {
        if (jmath_xformDeform_init(&d, s.src.data(), s.n(), 1e-3) < 0) state.SkipWithError("init failed");
        benchmark::ClobberMemory();
    }
    jmath_xformDeform_destruct(&d);
}

// Construction and destruct are both inside the timed loop, so the figure covers the whole life of
// the object. On failure the loop is left before destruct.
void BM_Constructed(benchmark::State &state) {
    const Scene s(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        jmath_xformDeform d;
        if (jmath_xformDeform_constructPoints(&d, s.dst.data(), s.src.data(), s.n(), 1e-3) < 0) {
            state.SkipWithError("construction failed");
            break;
        }
        jmath_xformDeform_destruct(&d);
        benchmark::ClobberMemory();
    }
}

// Shared body of the GCV and LOO timings, which differ only in the criterion passed on. The scene
// and the handling of the object match BM_Constructed, which makes the two times subtractable.
void smoothed(benchmark::State &state, int32_t criterion) {
    const Scene s(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        jmath_xformDeform d;
        jmath_xformDeformSmoothing report;
        if (jmath_xformDeform_constructSmoothed(&d, s.dst.data(), s.src.data(), s.n(), criterion, &report) < 0) {
            state.SkipWithError("construction failed");
            break;
        }
        jmath_xformDeform_destruct(&d);
        benchmark::ClobberMemory();
    }
}
void BM_SmoothedGcv(benchmark::State &state) { smoothed(state, JMATH_DEFORM_SMOOTHING_GCV); }
void BM_SmoothedLoo(benchmark::State &state) { smoothed(state, JMATH_DEFORM_SMOOTHING_LOO); }

// The spline is fitted once before the loop, so the time covers the residuals alone.
void BM_LeaveOneOut(benchmark::State &state) {
    const Scene s(static_cast<int>(state.range(0)), 1);
    jmath_xformDeform d;
    jmath_xformDeform_constructPoints(&d, s.dst.data(), s.src.data(), s.n(), 1e-3);
    std::vector<jmath_vect> out(s.src.size());
    for (auto _ : state) {
        if (jmath_xformDeform_leaveOneOut(&d, out.data()) < 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    jmath_xformDeform_destruct(&d);
}

void BM_Rejecting(benchmark::State &state) {
    // The second argument is a percentage: 10 of 1000 points becomes the fraction 0.1 and 100
    // displaced pairs.
    const Scene s(static_cast<int>(state.range(0)), 1, static_cast<double>(state.range(1)) / 100.0);
    jmath_xformDeformRejectOptions o;
    jmath_xformDeformRejectOptions_init(&o);
    std::vector<uint8_t> kept(s.src.size());
    for (auto _ : state) {
        jmath_xformDeform d;
        if (jmath_xformDeform_constructRejecting(&d, s.dst.data(), s.src.data(), s.n(), &o, kept.data(), nullptr) <
            0) {
            state.SkipWithError("construction failed");
            break;
        }
        jmath_xformDeform_destruct(&d);
        benchmark::ClobberMemory();
    }
}

// For each seed, scores both criteria and plain interpolation (smoothness 0) by their held-out
// error over the oracle's. The oracle needs about 60 fits per seed, so the time shown for this
// benchmark says little; the counters are the result. A ratio of 1.05 means an error 5 % above the
// best one found.
void BM_GcvQuality(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> gcv, loo, zero;
    for (auto _ : state) {
        for (int seed = 1; seed <= kSeeds; ++seed) {
            const Scene s(n, static_cast<unsigned>(seed));
            const double best = oracle(s);
            for (int32_t criterion : {JMATH_DEFORM_SMOOTHING_GCV, JMATH_DEFORM_SMOOTHING_LOO}) {
                jmath_xformDeform d;
                if (jmath_xformDeform_constructSmoothed(&d, s.dst.data(), s.src.data(), n, criterion, nullptr) < 0) {
                    state.SkipWithError("construction failed");
                    return;
                }
                (criterion == JMATH_DEFORM_SMOOTHING_GCV ? gcv : loo).push_back(heldOut(&d, s.warp) / best);
                jmath_xformDeform_destruct(&d);
            }
            zero.push_back(errorAt(s.src, s.dst, s.warp, 0.0) / best);
        }
    }
    state.counters["gcv_ratio_max"] = *std::max_element(gcv.begin(), gcv.end());
    state.counters["gcv_ratio_median"] = median(gcv);
    state.counters["loo_ratio_max"] = *std::max_element(loo.begin(), loo.end());
    state.counters["loo_ratio_median"] = median(loo);
    state.counters["interp_ratio_median"] = median(zero);
}

void BM_LooEquality(benchmark::State &state) {
    const Scene s(static_cast<int>(state.range(0)), 3);
    const int n = s.n();
    double worst = 0.0;
    for (auto _ : state) {
        for (double smoothness : {0.0, 1e-3}) {
            jmath_xformDeform d, refit;
            jmath_xformDeform_constructPoints(&d, s.dst.data(), s.src.data(), n, smoothness);
            std::vector<jmath_vect> loo(s.src.size());
            jmath_xformDeform_leaveOneOut(&d, loo.data());
            jmath_xformDeform_construct(&refit);
            // The refit object is initialised once with all n points. The loop then only updates
            // it, switching one point off at a time, instead of building n splines of n - 1
            // points.
            jmath_xformDeform_init(&refit, s.src.data(), n, smoothness);
            std::vector<int32_t> flags(s.src.size(), 1);
            for (int i = 0; i < n; ++i) {
                // The flag is cleared only for the update and set again at once, so exactly one
                // point is inactive in each refit.
                flags[static_cast<size_t>(i)] = 0;
                jmath_xformDeform_update(&refit, s.dst.data(), flags.data());
                flags[static_cast<size_t>(i)] = 1;
                jmath_vect m;
                jmath_xformDeform_mapPoint(&refit, &s.src[static_cast<size_t>(i)], &m);
                // Residual as destination minus prediction. The difference of vectors below
                // compares direction as well as length, so leaveOneOut must use the same sign.
                const double ex = s.dst[static_cast<size_t>(i)].x - m.x, ey = s.dst[static_cast<size_t>(i)].y - m.y;
                worst = std::max(worst, std::hypot(loo[static_cast<size_t>(i)].x - ex, loo[static_cast<size_t>(i)].y - ey));
            }
            jmath_xformDeform_destruct(&refit);
            jmath_xformDeform_destruct(&d);
        }
    }
    // Scaled by the image side, so a worst difference of 1e-9 px is reported as 1e-12.
    state.counters["diff_per_spread"] = worst / kImage;
}

// Compares the kept mask with the scene's ground truth and reports the worst seed. If 88 of 100
// points are kept, 87 of them among the 90 inliers, precision is 87 / 88 = 0.989 and recall 87 /
// 90 = 0.967.
void BM_RejectQuality(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const double fraction = static_cast<double>(state.range(1)) / 100.0;
    double precision = 1.0, recall = 1.0;
    std::vector<double> ratio;
    jmath_xformDeformRejectOptions o;
    jmath_xformDeformRejectOptions_init(&o);
    for (auto _ : state) {
        for (int seed = 1; seed <= kSeeds; ++seed) {
            const Scene s(n, static_cast<unsigned>(seed), fraction);
            std::vector<uint8_t> kept(s.src.size());
            jmath_xformDeform d;
            if (jmath_xformDeform_constructRejecting(&d, s.dst.data(), s.src.data(), n, &o, kept.data(), nullptr) <
                0) {
                state.SkipWithError("construction failed");
                return;
            }
            int truePositive = 0, keptCount = 0, inliers = 0;
            for (int i = 0; i < n; ++i) {
                keptCount += kept[static_cast<size_t>(i)];
                inliers += s.inlier[static_cast<size_t>(i)];
                // Both masks are added up and combined with a bitwise and, so this count relies on
                // their entries being 0 or 1.
                truePositive += kept[static_cast<size_t>(i)] & s.inlier[static_cast<size_t>(i)];
            }
            precision = std::min(precision, static_cast<double>(truePositive) / keptCount);
            recall = std::min(recall, static_cast<double>(truePositive) / inliers);
            std::vector<jmath_vect> src, dst;
            for (int i = 0; i < n; ++i) {
                if (s.inlier[static_cast<size_t>(i)] == 0) continue;
                src.push_back(s.src[static_cast<size_t>(i)]);
                dst.push_back(s.dst[static_cast<size_t>(i)]);
            }
            // The yardstick: the same smoothed construction, given the true inliers only. A
            // held-out ratio near 1 means that the rejection did about as well as knowing the
            // outliers beforehand.
            jmath_xformDeform clean;
            jmath_xformDeform_constructSmoothed(&clean, dst.data(), src.data(), static_cast<int32_t>(src.size()),
                                                JMATH_DEFORM_SMOOTHING_GCV, nullptr);
            ratio.push_back(heldOut(&d, s.warp) / heldOut(&clean, s.warp));
            jmath_xformDeform_destruct(&clean);
            jmath_xformDeform_destruct(&d);
        }
    }
    state.counters["precision_min"] = precision;
    state.counters["recall_min"] = recall;
    state.counters["heldout_ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["heldout_ratio_median"] = median(ratio);
}

}  // namespace

// The argument is n. The first four benchmarks share the sizes 100, 300 and 1000, so each time has
// a BM_Init at the same n to be divided by.
BENCHMARK(BM_Init)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Constructed)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothedGcv)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothedLoo)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeaveOneOut)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rejecting)->Args({1000, 10})->Args({1000, 20})->Unit(benchmark::kMillisecond);
// A single iteration is enough here and in the two below: the seeds make each pass identical, and
// a repeat would only append the same ratios at considerable cost.
BENCHMARK(BM_LooEquality)->Arg(100)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GcvQuality)->Arg(100)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
// Pairs of n and percent displaced, read as range(0) and range(1).
BENCHMARK(BM_RejectQuality)
    ->Args({100, 10})
    ->Args({100, 20})
    ->Args({300, 10})
    ->Args({300, 20})
    ->Args({1000, 10})
    ->Args({1000, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
