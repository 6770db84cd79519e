// Perspective mapping and linearisation against inlined references of the
// same arithmetic, and the four-point construction against an Eigen solve of
// the 8x8 system it replaces.

#include <orbnlxf/xformPerspective.h>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kPoints = 1024;
// Over the grid of points() the denominator 1e-4 x - 2e-4 y + 1 stays between 0.907 at (0, 465)
// and 1.062 at (620, 0), so the mapping stays well away from its horizon.
const jmath_matrix3 kH{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-4, -2e-4, 1.0};

std::vector<jmath_vect> points() {
    std::vector<jmath_vect> p(kPoints);
    // Fills a 32 x 32 grid row by row: i = 33 gives (20, 15) and the last point, i = 1023, gives
    // (620, 465).
    for (int i = 0; i < kPoints; ++i) p[i] = jmath_vect{(i % 32) * 20.0, (i / 32) * 15.0};
    return p;
}

// Holds a library object for the length of a benchmark. The matrix is written after construct, so
// that kH replaces whatever construct put there.
struct Homography {
    jmath_xformPerspective object;
    Homography() {
        jmath_xformPerspective_construct(&object);
        object.matrix = kH;
    }
    ~Homography() { jmath_xformPerspective_destruct(&object); }
};

void BM_MapPoint(benchmark::State &state) {
    const Homography h;
    const auto in = points();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPerspective_mapPoint(&h.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_MapPointReference(benchmark::State &state) {
    const Homography h;
    const jmath_matrix3 &m = h.object.matrix;
    const auto in = points();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const double x = in[i].x, y = in[i].y;
            const double xn = m.m00 * x + m.m01 * y + m.m02, yn = m.m10 * x + m.m11 * y + m.m12;
            const double w = m.m20 * x + m.m21 * y + m.m22;
            // Written as negated comparisons so that a NaN also fails and the point is skipped,
            // leaving out[i] as it was. The relative tests bound each quotient to about 1e15. With
            // kH and this grid each point passes, so the loop pays for the tests but not for the
            // skip.
            if (!(std::fabs(w) > 1e-150) || !(std::fabs(w) >= 1e-15 * std::fabs(xn)) ||
                !(std::fabs(w) >= 1e-15 * std::fabs(yn)))
                continue;
            // One division and two multiplications in place of two divisions.
            const double r = 1.0 / w;
            out[i].x = r * xn;
            out[i].y = r * yn;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_LinearXform(benchmark::State &state) {
    const Homography h;
    const auto in = points();
    std::vector<jmath_xformLinear> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPerspective_getLinearXform(&h.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_LinearXformReference(benchmark::State &state) {
    const Homography h;
    const jmath_matrix3 &m = h.object.matrix;
    const auto in = points();
    std::vector<jmath_xformLinear> out(kPoints);
    // True if n / d stays within about 1e15 in magnitude. It also holds for 0 and 0, which is why
    // the absolute tests on q and w stand beside it.
    auto ok = [](double d, double n) { return std::fabs(d) >= 1e-15 * std::fabs(n); };
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const double x = in[i].x, y = in[i].y;
            const double xn = m.m00 * x + m.m01 * y + m.m02, yn = m.m10 * x + m.m11 * y + m.m12;
            // The derivatives below share the denominator w squared, from the quotient rule. The
            // test on q therefore rejects |w| up to about 1e-75, well before the 1e-150 limit on w
            // itself.
            const double w = m.m20 * x + m.m21 * y + m.m22, q = w * w;
            if (!(std::fabs(q) > 1e-150)) continue;
            const double rq = 1.0 / q;
            jmath_xformLinear &l = out[i];
            // Numerator of the derivative of xn / w by x. At the origin w = 1 and xn = 30, so e =
            // 1.2 - 30 * 1e-4 = 1.197, which is a00 there. The other three entries follow the same
            // pattern, each tested before it is stored, so a failure part way leaves the earlier
            // entries written.
            double e = w * m.m00 - xn * m.m20;
            if (!ok(q, e)) continue;
            l.matrix.a00 = e * rq;
            e = w * m.m10 - yn * m.m20;
            if (!ok(q, e)) continue;
            l.matrix.a10 = e * rq;
            e = w * m.m01 - xn * m.m21;
            if (!ok(q, e)) continue;
            l.matrix.a01 = e * rq;
            e = w * m.m11 - yn * m.m21;
            if (!ok(q, e)) continue;
            l.matrix.a11 = e * rq;
            if (!(std::fabs(w) > 1e-150) || !ok(w, xn) || !ok(w, yn)) continue;
            const double rw = 1.0 / w;
            // The translation makes the linear map agree with the perspective map at (x, y)
            // itself. At the origin the subtracted part vanishes and the translation is (30, 12).
            l.tx = xn * rw - (l.matrix.a00 * x + l.matrix.a01 * y);
            l.ty = yn * rw - (l.matrix.a10 * x + l.matrix.a11 * y);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// Ordered as the corners (0,0), (1,0), (0,1), (1,1) of the unit square, by rows and not around the
// outline. Swapping the last two would give a different, crossed quad.
const jmath_vect kQuad[4] = {{102.0, 80.0}, {410.0, 95.0}, {85.0, 390.0}, {440.0, 420.0}};

void BM_Construct4Points(benchmark::State &state) {
    for (auto _ : state) {
        // No separate construct call comes first: construct4Points sets up the object itself.
        // Destruct is inside the loop too, so both are timed.
        jmath_xformPerspective h;
        jmath_xformPerspective_construct4Points(&h, &kQuad[0], &kQuad[1], &kQuad[2], &kQuad[3]);
        benchmark::DoNotOptimize(h.matrix);
        jmath_xformPerspective_destruct(&h);
    }
}

// The same eight equations (m22 = 1) solved directly, unnormalised.
void BM_Eigen8x8Solve(benchmark::State &state) {
    static const double corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (auto _ : state) {
        // The system is set up inside the loop because the library call it is compared with also
        // starts from the bare points.
        Eigen::Matrix<double, 8, 8> a = Eigen::Matrix<double, 8, 8>::Zero();
        Eigen::Matrix<double, 8, 1> b;
        for (int k = 0; k < 4; ++k) {
            const double u = corners[k][0], v = corners[k][1], image[2] = {kQuad[k].x, kQuad[k].y};
            for (int c = 0; c < 2; ++c) {
                // Each corner gives two rows, 2k for x and 2k + 1 for y. Multiplying X = (m00 u +
                // m01 v + m02) / (m20 u + m21 v + 1) out gives a row linear in the unknowns. For k
                // = 1, with u = 1, v = 0 and X = 410, row 2 is 1 0 1 0 0 0 -410 0 with right-hand
                // side 410.
                const int r = 2 * k + c;
                a(r, 3 * c) = u;
                a(r, 3 * c + 1) = v;
                a(r, 3 * c + 2) = 1.0;
                a(r, 6) = -u * image[c];
                a(r, 7) = -v * image[c];
                b(r) = image[c];
            }
        }
        // The solution lists the matrix entries by rows, m00 to m21, with m22 left out as the
        // fixed 1.
        Eigen::Matrix<double, 8, 1> h = a.partialPivLu().solve(b);
        benchmark::DoNotOptimize(h.data());
    }
}

// Four arbitrary pairs: the quad onto itself moved and tilted, solved exactly
// in normalised coordinates; beside the Eigen solve above.
const jmath_vect kQuadImage[4] = {{12.0, 30.0}, {395.0, 70.0}, {40.0, 420.0}, {470.0, 380.0}};

void BM_Construct4Pairs(benchmark::State &state) {
    for (auto _ : state) {
        jmath_xformPerspective h;
        // The destination points come first and the source points second, as in the fits below.
        jmath_xformPerspective_construct4Pairs(&h, kQuadImage, kQuad);
        benchmark::DoNotOptimize(h.matrix);
        jmath_xformPerspective_destruct(&h);
    }
}

// The same eight equations of four arbitrary pairs, centred on each set's
// centroid, by Eigen's LU with partial pivoting.
void BM_Eigen8x8CentredPairs(benchmark::State &state) {
    for (auto _ : state) {
        double sx = 0, sy = 0, dx = 0, dy = 0;
        for (int k = 0; k < 4; ++k) {
            // Four weights of 0.25 give the means directly: the source centroid is (259.25,
            // 246.25) and the image centroid (229.25, 225).
            sx += 0.25 * kQuad[k].x;
            sy += 0.25 * kQuad[k].y;
            dx += 0.25 * kQuadImage[k].x;
            dy += 0.25 * kQuadImage[k].y;
        }
        Eigen::Matrix<double, 8, 8> a = Eigen::Matrix<double, 8, 8>::Zero();
        Eigen::Matrix<double, 8, 1> b;
        for (int k = 0; k < 4; ++k) {
            // Centring shrinks the coordinates and with them the product columns 6 and 7, which
            // improves the conditioning. The solution then maps centred points to centred points;
            // the shifts are not folded back in.
            const double x = kQuad[k].x - sx, y = kQuad[k].y - sy;
            const double image[2] = {kQuadImage[k].x - dx, kQuadImage[k].y - dy};
            for (int c = 0; c < 2; ++c) {
                const int r = 2 * k + c;
                a(r, 3 * c) = x;
                a(r, 3 * c + 1) = y;
                a(r, 3 * c + 2) = 1.0;
                a(r, 6) = -x * image[c];
                a(r, 7) = -y * image[c];
                b(r) = image[c];
            }
        }
        Eigen::Matrix<double, 8, 1> h = a.partialPivLu().solve(b);
        benchmark::DoNotOptimize(h.data());
    }
}

// ---- Fits to many pairs ---------------------------------------------------------

struct FitData {
    // Parallel arrays: src[i] and dst[i] form one pair.
    std::vector<jmath_vect> src, dst;
};

// A known homography over a 640 x 480 image, destinations with noise of
// half a pixel (a fixed pseudo-random sequence, so every run fits the same).
FitData fitData(int count) {
    FitData d;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto uniform = [&] {
        // The unsigned product wraps modulo 2^64 by definition, which the generator relies on. The
        // top 53 bits, scaled by 2^-53, give a double in [0, 1).
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (int i = 0; i < count; ++i) {
        // Braces evaluate left to right, so x is drawn before y, and the two noise values follow.
        // Each pair takes exactly four draws, which makes a smaller set the beginning of a larger
        // one.
        const jmath_vect s{640.0 * uniform(), 480.0 * uniform()};
        const double w = kH.m20 * s.x + kH.m21 * s.y + kH.m22;
        const double noiseX = uniform() - 0.5, noiseY = uniform() - 0.5;
        d.src.push_back(s);
        d.dst.push_back(jmath_vect{(kH.m00 * s.x + kH.m01 * s.y + kH.m02) / w + noiseX,
                                   (kH.m10 * s.x + kH.m11 * s.y + kH.m12) / w + noiseY});
    }
    return d;
}

// Root mean square of the distance between mapped and given destination points: both squared
// coordinates are summed but the divisor is the number of pairs. Uniform noise of half a pixel has
// variance 1/12 per coordinate, so the true homography itself scores about sqrt(1/6) = 0.41. Needs
// at least one pair.
double rms(const jmath_matrix3 &m, const FitData &d) {
    double sum = 0.0;
    for (size_t i = 0; i < d.src.size(); ++i) {
        const jmath_vect s = d.src[i];
        const double w = m.m20 * s.x + m.m21 * s.y + m.m22;
        const double dx = (m.m00 * s.x + m.m01 * s.y + m.m02) / w - d.dst[i].x;
        const double dy = (m.m10 * s.x + m.m11 * s.y + m.m12) / w - d.dst[i].y;
        sum += dx * dx + dy * dy;
    }
    return std::sqrt(sum / static_cast<double>(d.src.size()));
}

// The fit function is a template argument, so both variants share this loop and each is registered
// as its own benchmark.
template <int32_t (*Construct)(jmath_xformPerspective *, const jmath_vect *, const jmath_vect *, int32_t)>
void BM_Fit(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const FitData d = fitData(count);
    jmath_matrix3 last{};
    for (auto _ : state) {
        jmath_xformPerspective h;
        if (Construct(&h, d.dst.data(), d.src.data(), count) < 0) {
            state.SkipWithError("fit failed");
            // SkipWithError does not leave the loop by itself. Breaking here also skips the copy
            // and the destruct, which are meant for a successfully constructed object.
            break;
        }
        // The matrix is copied out because the object ends with the iteration, while the error is
        // computed after the loop, outside the timing.
        last = h.matrix;
        jmath_xformPerspective_destruct(&h);
    }
    state.counters["rms_px"] = rms(last, d);
    // The rate flag multiplies the count by the iterations and divides by the time; the invert
    // flag turns that into time per pair. The value is in seconds: 1000 pairs in 50 microseconds
    // give 5e-8.
    state.counters["ns_per_pair"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Fit, jmath_xformPerspective_constructPointsAllowNonUnique)
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Fit, jmath_xformPerspective_constructPointsAllowUnique)
    ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_MapPointReference);
BENCHMARK(BM_MapPoint);
BENCHMARK(BM_LinearXformReference);
BENCHMARK(BM_LinearXform);
BENCHMARK(BM_Eigen8x8Solve);
BENCHMARK(BM_Construct4Points);
BENCHMARK(BM_Eigen8x8CentredPairs);
BENCHMARK(BM_Construct4Pairs);
