// Transfer distances and their RMS and maximum (jmath_xformResiduals):
// closed forms on exact offsets across several mapping chunks, agreement with
// mapping point by point for every class, failing pairs, NaN and infinite
// coordinates, the extremes of the double range, the refusals, and the solve
// of an unsolved deformation through the allocation-failure loop.

#include "cppSupport.h"
#include "faults.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using cpptest::kInf;
using cpptest::kNaN;
using orbnlxf::Point;

// hypot is within an ulp or so; the scaled sum of n squares adds about n
// roundings of relative eps.
constexpr double kDistanceTol = 4e-16;
constexpr double kRmsTol = 1e-13;
// The batch path of a class may group its arithmetic differently from the
// point-by-point one: a few ulps of coordinates of a few hundred.
constexpr double kBatchVsPointTol = 1e-10;

struct Measured {
    int32_t result = 1;
    std::vector<double> distances;
    double rms = -1.0;
    double maximum = -1.0;
};

Measured measure(const jmath_xform *x, const std::vector<Point> &dst, const std::vector<Point> &src) {
    Measured m;
    m.distances.assign(src.size(), -1.0);
    m.result = jmath_xformResiduals(x, dst.data(), src.data(), static_cast<int32_t>(src.size()), m.distances.data(),
                                    &m.rms, &m.maximum);
    return m;
}

TEST(Residuals, ExactOffsetsGiveTheirLengthsOverManyChunks) {
    // The identity maps exactly; offsets (3k, 4k) on small binary fractions
    // are exact too, so d_i = 5k_i. 150 pairs span three mapping chunks.
    const orbnlxf::Perspective identity;
    std::vector<Point> src, dst;
    long double sumSquares = 0.0L;
    double largest = 0.0;
    for (int i = 0; i < 150; ++i) {
        const double k = 0.25 * ((i * 37) % 101);
        src.push_back({static_cast<double>(i), 2.0 * i});
        dst.push_back({i + 3.0 * k, 2.0 * i + 4.0 * k});
        sumSquares += 25.0L * k * k;
        largest = std::fmax(largest, 5.0 * k);
    }
    const Measured m = measure(identity.base(), dst, src);
    ASSERT_EQ(m.result, JMATH_OK);
    for (int i = 0; i < 150; ++i) {
        const double d = 5.0 * 0.25 * ((i * 37) % 101);
        EXPECT_NEAR(m.distances[i], d, kDistanceTol * d) << i;
    }
    const double rms = static_cast<double>(std::sqrt(sumSquares / 150.0L));
    EXPECT_NEAR(m.rms, rms, kRmsTol * rms);
    EXPECT_EQ(m.maximum, largest);

    // Only the summaries, or only the distances.
    double rmsOnly = -1.0;
    EXPECT_EQ(jmath_xformResiduals(identity.base(), dst.data(), src.data(), 150, nullptr, &rmsOnly, nullptr), 0);
    EXPECT_EQ(rmsOnly, m.rms);
    std::vector<double> only(150, -1.0);
    EXPECT_EQ(jmath_xformResiduals(identity.base(), dst.data(), src.data(), 150, only.data(), nullptr, nullptr), 0);
    EXPECT_EQ(only, m.distances);
}

TEST(Residuals, AgreeWithMappingPointByPointForEveryClass) {
    const cpptest::Pairs pairs = cpptest::gridPairs(12, 9);  // 108 pairs: two chunks
    jmath_xformPolarAnnulus ring{300.0, 200.0, 20.0, 250.0, 0.3, 2.8, 1, 1};
    const orbnlxf::Polar polar = orbnlxf::Polar::fromAnnulus(ring);
    const orbnlxf::Perspective persp = orbnlxf::Perspective::fromPoints(pairs.src, pairs.dst);
    const orbnlxf::Poly poly = orbnlxf::Poly::fit(pairs.src, pairs.dst, 2);
    const orbnlxf::Deform deform = orbnlxf::Deform::fit(pairs.src, pairs.dst, 5.0);
    const struct {
        const char *name;
        const jmath_xform *x;
    } cases[] = {{"polar", polar.base()}, {"perspective", persp.base()}, {"poly", poly.base()},
                 {"deform", deform.base()}};
    for (const auto &c : cases) {
        const Measured m = measure(c.x, pairs.dst, pairs.src);
        ASSERT_GE(m.result, 0) << c.name;
        long double sumSquares = 0.0L;
        double largest = 0.0;
        for (size_t i = 0; i < pairs.src.size(); ++i) {
            Point q{kNaN, kNaN};
            ASSERT_GE(jmath_xform_mapPoint(c.x, &pairs.src[i], &q), 0);
            const double d = cpptest::distance(q, pairs.dst[i]);
            EXPECT_NEAR(m.distances[i], d, kBatchVsPointTol * 600.0) << c.name << " pair " << i;
            sumSquares += static_cast<long double>(d) * d;
            largest = std::fmax(largest, d);
        }
        const double rms = static_cast<double>(std::sqrt(sumSquares / pairs.src.size()));
        EXPECT_NEAR(m.rms, rms, kBatchVsPointTol * 600.0) << c.name;
        EXPECT_NEAR(m.maximum, largest, kBatchVsPointTol * 600.0) << c.name;
    }
}

TEST(Residuals, FailingPairsAndNonFiniteCoordinates) {
    // x' = x / (1 - x/100): the vanishing line is x = 100.
    jmath_matrix3 m{1, 0, 0, 0, 1, 0, -0.01, 0, 1};
    const orbnlxf::Perspective persp = orbnlxf::Perspective::fromMatrix(m);
    const orbnlxf::Polar notSetUp;
    const orbnlxf::Perspective identity;
    const std::vector<Point> src{{0.0, 0.0}, {100.0, 5.0}, {50.0, 0.0}};
    const std::vector<Point> dst{{0.0, 1.0}, {0.0, 0.0}, {100.0, 0.0}};
    const struct {
        const char *name;
        const jmath_xform *x;
        std::vector<Point> dst;
        int32_t result;
        std::vector<double> distances;  // NaN: must be NaN
        double rms;                     // NaN: must be NaN
    } cases[] = {
        {"on the vanishing line", persp.base(), dst, JMATH_ERR_DEGENERATE, {1.0, kNaN, 0.0}, kNaN},
        {"a polar transform not set up", notSetUp.base(), dst, JMATH_ERR_SINGULAR, {kNaN, kNaN, kNaN}, kNaN},
        {"a NaN destination", identity.base(), {{0.0, 0.0}, {100.0, kNaN}, {50.0, 0.0}}, JMATH_OK,
         {0.0, kNaN, 0.0}, kNaN},
        {"NaN beside an infinity", identity.base(), {{0.0, 0.0}, {kInf, kNaN}, {50.0, 0.0}}, JMATH_OK,
         {0.0, kNaN, 0.0}, kNaN},
        {"an infinite destination", identity.base(), {{0.0, 0.0}, {100.0, 5.0}, {50.0, -kInf}},
         JMATH_OK, {0.0, 0.0, kInf}, kInf},
    };
    for (const auto &c : cases) {
        const Measured r = measure(c.x, c.dst, src);
        EXPECT_EQ(r.result, c.result) << c.name;
        for (size_t i = 0; i < src.size(); ++i) {
            if (std::isnan(c.distances[i]))
                EXPECT_TRUE(std::isnan(r.distances[i])) << c.name << " pair " << i << ": " << r.distances[i];
            else if (std::isinf(c.distances[i]))
                EXPECT_EQ(r.distances[i], c.distances[i]) << c.name << " pair " << i;
            else
                EXPECT_NEAR(r.distances[i], c.distances[i], kDistanceTol) << c.name << " pair " << i;
        }
        if (std::isnan(c.rms)) {
            EXPECT_TRUE(std::isnan(r.rms) && std::isnan(r.maximum)) << c.name << ": " << r.rms << ", " << r.maximum;
        } else {
            EXPECT_EQ(r.rms, c.rms) << c.name;
            EXPECT_EQ(r.maximum, c.rms) << c.name;
        }
    }
}

TEST(Residuals, StayFiniteAtTheEndsOfTheDoubleRange) {
    // Squares of 1e200 overflow and of 1e-200 underflow; the scaled sum keeps
    // both: rms = s * sqrt((1 + 4) / 2) for distances s and 2s.
    const orbnlxf::Perspective identity;
    for (const double s : {1e200, 1e-200}) {
        const std::vector<Point> src{{0.0, 0.0}, {0.0, 0.0}};
        const std::vector<Point> dst{{s, 0.0}, {0.0, 2.0 * s}};
        const Measured m = measure(identity.base(), dst, src);
        ASSERT_EQ(m.result, JMATH_OK);
        EXPECT_NEAR(m.rms, s * std::sqrt(2.5), kRmsTol * s) << s;
        EXPECT_EQ(m.maximum, 2.0 * s);
    }
}

TEST(Residuals, RefusalsAndEmptySets) {
    const orbnlxf::Perspective identity;
    const Point p{1.0, 2.0};
    const struct {
        const char *name;
        const jmath_xform *x;
        const Point *dst;
        const Point *src;
        int32_t count;
        int32_t result;
        bool writes;
    } cases[] = {
        {"null transform", nullptr, &p, &p, 1, JMATH_ERR_NULL_ARGUMENT, false},
        {"null destinations", identity.base(), nullptr, &p, 1, JMATH_ERR_NULL_ARGUMENT, false},
        {"null sources", identity.base(), &p, nullptr, 1, JMATH_ERR_NULL_ARGUMENT, false},
        {"no pairs", identity.base(), nullptr, nullptr, 0, JMATH_OK, true},
        {"a negative count", identity.base(), &p, &p, -3, JMATH_OK, true},
    };
    for (const auto &c : cases) {
        double distance = -1.0, rms = -1.0, maximum = -1.0;
        EXPECT_EQ(jmath_xformResiduals(c.x, c.dst, c.src, c.count, &distance, &rms, &maximum), c.result) << c.name;
        EXPECT_EQ(distance, -1.0) << c.name;
        EXPECT_EQ(rms, c.writes ? 0.0 : -1.0) << c.name;
        EXPECT_EQ(maximum, c.writes ? 0.0 : -1.0) << c.name;
    }
}

TEST(Residuals, SolveAnUnsolvedDeformationUnderAllocationFailures) {
    const cpptest::Pairs pairs = cpptest::gridPairs(5, 4);
    const orbnlxf::Deform fitted = orbnlxf::Deform::fit(pairs.src, pairs.dst);
    double cleanRms = kNaN;
    orbtest::expectAllocationFailuresHandled([&] {
        // The C inverse is unsolved (the wrapper's would be solved already):
        // measuring it solves it in place.
        orbnlxf::Deform inverse;
        const int32_t made = jmath_xformDeform_getInverse(&fitted.c(), &inverse.c());
        if (made < 0) return made;
        double rms = kNaN;
        const int32_t result = jmath_xformResiduals(inverse.base(), pairs.src.data(), pairs.dst.data(),
                                                    static_cast<int32_t>(pairs.src.size()), nullptr, &rms, nullptr);
        if (result >= 0) cleanRms = rms;
        return result;
    });
    // With smoothness 0 the inverse carries every target back onto its control point.
    constexpr double kInterpolates = 1e-9;
    EXPECT_LE(cleanRms, kInterpolates);
}

}  // namespace
