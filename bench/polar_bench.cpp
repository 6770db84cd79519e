// Polar mapping against inlined loops of the same arithmetic on the same
// points: the figure that matters is map / reference within one run.

#include <orbnlxf/xformPolar.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kPoints = 1024;
const jmath_xformPolarAnnulus kRing{320.0, 240.0, 60.0, 100.0, 0.3, 2.8, 1, 0};

std::vector<jmath_vect> imagePoints() {
    std::vector<jmath_vect> p(kPoints);
    // Walks round the ring's centre in steps of 0.37 radians, about 17 points a turn, on an
    // ellipse with half axes 90 and 80 that drifts right by up to 1.023. The points reach all four
    // quadrants of atan2 and stay roughly 80 to 91 from the centre.
    for (int i = 0; i < kPoints; ++i)
        p[i] = jmath_vect{320.0 + 90.0 * std::cos(i * 0.37) + i * 1e-3, 240.0 + 80.0 * std::sin(i * 0.37)};
    return p;
}

std::vector<jmath_vect> unwrappedPoints() {
    std::vector<jmath_vect> p(kPoints);
    // The two remainders run at different periods, so x covers 0 to 299 and y covers 0 to 39 in
    // changing combinations: i = 341 gives (41, 21).
    for (int i = 0; i < kPoints; ++i) p[i] = jmath_vect{(i % 300) * 1.0, (i % 40) * 1.0};
    return p;
}

// Owns a polar transform set up from kRing. The annulus is assigned after construct, and the
// inverse is taken last, in place, with the object as both source and destination.
struct Polar {
    jmath_xformPolar object;
    explicit Polar(bool inverse) {
        jmath_xformPolar_construct(&object);
        jmath_xformPolar_assignAnnulus(&object, &kRing);
        if (inverse) jmath_xformPolar_getInverse(&object, &object);
    }
    ~Polar() { jmath_xformPolar_destruct(&object); }
};

void BM_ForwardMapPoint(benchmark::State &state) {
    const Polar polar(false);
    const auto in = imagePoints();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPolar_mapPoint(&polar.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_ForwardGenericSlot(benchmark::State &state) {
    const Polar polar(false);
    const auto in = imagePoints();
    std::vector<jmath_vect> out(kPoints);
    // Maps through the embedded base instead of the polar type, so the difference from
    // BM_ForwardMapPoint is the cost of the generic call.
    const jmath_xform *xform = &polar.object.base;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xform_mapPoint(xform, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_ForwardReference(benchmark::State &state) {
    const Polar polar(false);
    // The parameters are read from the constructed object, not from kRing, so the reference
    // computes with the values the library stored.
    const jmath_xformPolar &p = polar.object;
    const auto in = imagePoints();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const double dx = in[i].x - p.centerX, dy = in[i].y - p.centerY;
            const double theta = std::atan2(dy, dx);
            // Gets the radius without a square root, dividing the larger offset by its own cosine
            // or sine, so the divisor stays at about 0.707 or more. For dx = 60 and dy = 80, theta
            // is 0.9273 and rho = 80 / 0.8 = 100. At the centre the first branch gives 0 / 1 = 0.
            const double rho = std::fabs(dx) >= std::fabs(dy) ? dx / std::cos(theta) : dy / std::sin(theta);
            // x is the arc length along the outer circle from the start angle, and y the depth
            // inwards from that circle. Theta is not wrapped, so an angle below the start angle
            // gives a negative x.
            out[i].x = p.outerRadius * (theta - p.startAngle);
            out[i].y = p.outerRadius - rho;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_InverseMapPoint(benchmark::State &state) {
    const Polar polar(true);
    const auto in = unwrappedPoints();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xformPolar_mapPoint(&polar.object, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_InverseGenericSlot(benchmark::State &state) {
    const Polar polar(true);
    const auto in = unwrappedPoints();
    std::vector<jmath_vect> out(kPoints);
    const jmath_xform *xform = &polar.object.base;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) jmath_xform_mapPoint(xform, &in[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_InverseReference(benchmark::State &state) {
    const Polar polar(true);
    // The object is already inverted, yet the loop reads its centre, outer radius and start angle
    // with their forward meaning. It relies on the inversion leaving those fields unchanged.
    const jmath_xformPolar &p = polar.object;
    const auto in = unwrappedPoints();
    std::vector<jmath_vect> out(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            // Undoes the forward formulas. With an outer radius of 100 and a start angle of 0.3,
            // the point (62.73, 0) gives theta = 0.9273 and rho = 100, which lands 60 right of the
            // centre and 80 along y.
            const double theta = in[i].x / p.outerRadius + p.startAngle;
            const double rho = p.outerRadius - in[i].y;
            const double c = std::cos(theta), s = std::sin(theta);
            out[i].x = p.centerX + rho * c;
            out[i].y = p.centerY + rho * s;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

}  // namespace

BENCHMARK(BM_ForwardReference);
BENCHMARK(BM_ForwardMapPoint);
BENCHMARK(BM_ForwardGenericSlot);
BENCHMARK(BM_InverseReference);
BENCHMARK(BM_InverseMapPoint);
BENCHMARK(BM_InverseGenericSlot);
