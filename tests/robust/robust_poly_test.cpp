// Robust polynomial fits: against the object's own fit on the known inliers
// (the gold standard) for every order, its inverse fitted on the same
// pairs, masks against the planted outliers, determinism, degenerate sets,
// cancellation, bad input and the allocation-failure loop.

#include "faults.h"
#include "robustSupport.h"

#include <orbmath/orbmath_testing.h>
#include <orbnlxf/xformErrors.h>
#include <orbnlxf/xformRobust.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using orbtest::Planted;

// Maps of the 1000 x 1000 square that a polynomial of the order represents
// exactly: affine, quadratic, cubic (the cubic also for orders 4 and 5).
jmath_vect affine(const jmath_vect &p) {
    // The corner (1000, 1000) goes to (1140, 925), so the image has about the size of the source
    // square.
    return jmath_vect{0.9 * p.x + 0.2 * p.y + 40.0, -0.15 * p.x + 1.05 * p.y + 25.0};
}
jmath_vect quadratic(const jmath_vect &p) {
    // Maps 0..1000 to -1..1, so each coefficient below is the most pixels its term can add inside
    // the square. At (1000, 1000) both are 1 and the result is (1015, 975).
    const double x = (p.x - 500.0) / 500.0, y = (p.y - 500.0) / 500.0;
    return jmath_vect{500.0 + 480.0 * x + 30.0 * y + 20.0 * x * x - 15.0 * x * y,
                      500.0 + 470.0 * y - 20.0 * x + 15.0 * y * y + 10.0 * x * y};
}
jmath_vect cubic(const jmath_vect &p) {
    const double x = (p.x - 500.0) / 500.0, y = (p.y - 500.0) / 500.0;
    // Only third-degree terms are added to the quadratic: (1000, 1000) moves on from (1015, 975)
    // to (1030, 1007).
    const jmath_vect q = quadratic(p);
    return jmath_vect{q.x + 25.0 * x * x * x - 10.0 * x * y * y, q.y + 20.0 * y * y * y + 12.0 * x * x * y};
}

constexpr double kNoise = 1.0;
// Used for the checks in this file only; the fits take theirs from orbtest::robustOptions. The
// per-pair residual check holds only while this value is not below the one set there.
constexpr double kThreshold = 3.0;
// As for the homography: sampling luck against a fault's cost.
constexpr double kGoldFactor = 1.5;
// Added after the factor, so a tiny gold error doesn't make the bound unreachable: a gold error of
// 0.1 px allows 1.5 * 0.1 + 0.05 = 0.2 px.
constexpr double kGoldSlack = 0.05;  // px
constexpr double kMinRecall = 0.96;
constexpr double kMinPrecision = 0.995;

// Runs one robust fit on construction and owns the object if the fit succeeded. Tests read
// `result` before they use `object`, which has nothing built in it after a failure.
struct PolyFit {
    int32_t result = 0;
    jmath_xformPoly object{};
    std::vector<uint8_t> mask;
    jmath_xformRobustStats stats{};

    // The mask starts as 0xAB, neither 0 nor 1, so a test can tell whether the fit wrote to it.
    PolyFit(const Planted &p, int32_t order, const jmath_xformRobustOptions &options) : mask(p.src.size(), 0xAB) {
        // Destinations go before sources in the C call; swapping them would fit the map the other
        // way round.
        result = jmath_xformPoly_constructRobust(&object, p.dst.data(), p.src.data(), p.count(), order, &options,
                                                 mask.data(), &stats);
    }
    ~PolyFit() {
        // A negative result means nothing was constructed, so there is nothing to destruct.
        if (result >= 0) jmath_xformPoly_destruct(&object);
    }
    // A copy would destruct the same object a second time.
    PolyFit(const PolyFit &) = delete;
    PolyFit &operator=(const PolyFit &) = delete;
};

// Wraps an object as a point function for the error helpers. It keeps only the pointer, so the
// object must outlive the returned function.
orbtest::PointMap through(const jmath_xformPoly *x) {
    return [x](const jmath_vect &p) {
        // The result code is dropped here. If a failed mapping writes nothing, the NaN stays,
        // carries into the distances and fails the comparisons, since any ordered comparison with
        // NaN is false.
        jmath_vect q{std::numeric_limits<double>::quiet_NaN(), 0.0};
        jmath_xformPoly_mapPoint(x, &p, &q);
        return q;
    };
}

// One row: the order to fit and the true map, whose degree may be lower than the order.
struct PolyCase {
    const char *name;
    int32_t order;
    orbtest::PointMap::result_type (*map)(const jmath_vect &);
    int32_t count;
    double outlierFraction;
};

class RobustPolyGold : public ::testing::TestWithParam<PolyCase> {};

// The gold standard is an ordinary fit that is told which pairs are inliers. The robust fit has to
// find them itself and may be only slightly worse, forwards and inverted.
TEST_P(RobustPolyGold, MatchesTheFitOnTheKnownInliersBothWays) {
    const PolyCase c = GetParam();
    for (uint64_t seed = 1; seed <= 2; ++seed) {
        const Planted p = orbtest::plant(c.map, c.count, c.outlierFraction, kNoise, seed);
        std::vector<jmath_vect> s, d;
        p.inliers(&s, &d);
        jmath_xformPoly gold, goldInverse, inverse;
        ASSERT_GE(jmath_xformPoly_constructPoints(&gold, d.data(), s.data(), static_cast<int32_t>(s.size()), c.order),
                  0);
        const PolyFit fit(p, c.order, orbtest::robustOptions(seed));
        ASSERT_GE(fit.result, 0) << jmath_xformResult_getName(fit.result) << " seed " << seed;
        // Both errors are taken against the exact map, not the noisy destinations, so they measure
        // how well the truth was recovered.
        const double goldError = orbtest::meanDistance(through(&gold), c.map, s);
        EXPECT_LE(orbtest::meanDistance(through(&fit.object), c.map, s), kGoldFactor * goldError + kGoldSlack)
            << "seed " << seed;

        // The inverse comes from the same inliers: it takes the inliers'
        // destinations back about as well as the gold standard's does.
        ASSERT_GE(jmath_xformPoly_construct(&goldInverse), 0);
        // getInverse writes into an existing object, so both targets are constructed first.
        ASSERT_GE(jmath_xformPoly_construct(&inverse), 0);
        ASSERT_GE(jmath_xformPoly_getInverse(&gold, &goldInverse), 0);
        ASSERT_GE(jmath_xformPoly_getInverse(&fit.object, &inverse), 0);
        std::vector<jmath_vect> truth;
        // Exact images of the inlier sources, without the planted noise: both inverses start from
        // the same points.
        for (const jmath_vect &q : s) truth.push_back(c.map(q));
        // Mean distance between each source and where the inverse takes its exact image.
        const auto back = [&](const jmath_xformPoly *x) {
            double sum = 0.0;
            for (size_t i = 0; i < s.size(); ++i) {
                const jmath_vect r = through(x)(truth[i]);
                sum += std::hypot(r.x - s[i].x, r.y - s[i].y);
            }
            return sum / static_cast<double>(s.size());
        };
        EXPECT_LE(back(&inverse), kGoldFactor * back(&goldInverse) + kGoldSlack) << "seed " << seed;
        jmath_xformPoly_destruct(&inverse);
        jmath_xformPoly_destruct(&goldInverse);
        jmath_xformPoly_destruct(&gold);

        const orbtest::MaskQuality q = orbtest::judgeMask(fit.mask, p);
        EXPECT_GE(q.recall, kMinRecall) << "seed " << seed;
        EXPECT_GE(q.precision, kMinPrecision) << "seed " << seed;
        int32_t inliers = 0;
        for (size_t i = 0; i < fit.mask.size(); ++i) {
            // Asserted before the byte is used as a flag: a leftover 0xAB would otherwise count as
            // an inlier.
            ASSERT_LE(fit.mask[i], 1u);
            if (!fit.mask[i]) continue;
            ++inliers;
            // The residual is taken with the returned object against the noisy destination, so the
            // mask has to agree with the final fit and not just with an earlier sampled model.
            const jmath_vect m = through(&fit.object)(p.src[i]);
            EXPECT_LT(std::hypot(m.x - p.dst[i].x, m.y - p.dst[i].y), kThreshold);
        }
        EXPECT_EQ(fit.stats.inliers, inliers);
        EXPECT_EQ(fit.stats.stopReason, JMATH_ROBUST_STOP_CONFIDENT);
    }
}

// The outlier share falls as the order rises, because order n has (n + 1)(n + 2) / 2 coefficients
// per coordinate and needs that many pairs. A draw of just enough pairs is free of outliers with
// chance 0.5^3 = 0.125 for order 1, 0.6^10, about 0.006, for order 3 and 0.9^21, about 0.11, for
// order 5.
INSTANTIATE_TEST_SUITE_P(Orders, RobustPolyGold,
                         ::testing::Values(PolyCase{"Affine", 1, affine, 300, 0.5},
                                           PolyCase{"Quadratic", 2, quadratic, 400, 0.4},
                                           PolyCase{"Cubic", 3, cubic, 1000, 0.4},
                                           PolyCase{"QuarticOfCubic", 4, cubic, 600, 0.2},
                                           PolyCase{"QuinticOfCubic", 5, cubic, 600, 0.1}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(RobustPoly, SameSeedSameObjectAndMask) {
    const Planted p = orbtest::plant(quadratic, 400, 0.5, kNoise, 3);
    const PolyFit a(p, 2, orbtest::robustOptions(8)), b(p, 2, orbtest::robustOptions(8));
    ASSERT_GE(a.result, 0);
    ASSERT_GE(b.result, 0);
    int32_t equal = 0;
    // The return value only says that the comparison ran; the verdict is in `equal`.
    ASSERT_GE(jmath_xformPoly_compareEqual(&a.object, &b.object, &equal), 0);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(a.mask, b.mask);
}

TEST(RobustPoly, WithoutRecountTheMaskIsTheSampledModelsInliers) {
    const Planted p = orbtest::plant(affine, 300, 0.3, kNoise, 4);
    const PolyFit fit(p, 1, orbtest::robustOptions(2, JMATH_ROBUST_NO_REFINE));
    ASSERT_GE(fit.result, 0);
    EXPECT_GE(orbtest::judgeMask(fit.mask, p).recall, kMinRecall);
    // The statistics are the mask's: its count, and distances of the
    // sampled model, within the threshold (about the noise's sqrt(2)).
    int32_t inliers = 0;
    // Summing counts the inliers only if the bytes are 0 or 1; one untouched 0xAB would add 171
    // and break the equality below.
    for (uint8_t m : fit.mask) inliers += m;
    EXPECT_EQ(fit.stats.inliers, inliers);
    EXPECT_LT(fit.stats.inlierRms, kThreshold);
    // The lower bound catches an RMS left at zero, which the upper one would let through.
    EXPECT_GT(fit.stats.inlierRms, 0.5 * kNoise);
    int32_t linear = 0;
    EXPECT_GE(jmath_xformPoly_getIsLinear(&fit.object, &linear), 0);
    EXPECT_EQ(linear, 1);
}

// Pairs so far out that squared distances overflow: the same inliers and
// the same RMS, scaled, with and without the recount.
class RobustPolyFarOut : public ::testing::TestWithParam<int32_t> {};

TEST_P(RobustPolyFarOut, StatisticsScaleWithTheCoordinates) {
    const Planted p = orbtest::plant(affine, 200, 0.2, kNoise, 6);
    const Planted far = orbtest::scaled(p, orbtest::kFarExponent);
    jmath_xformRobustOptions o = orbtest::robustOptions(3, GetParam());
    // Fitted before the threshold is changed, since both fits share `o`.
    const PolyFit near(p, 1, o);
    // The threshold is a distance, so it grows by the same power of two as the coordinates;
    // otherwise the two masks could not match.
    o.threshold = std::ldexp(o.threshold, orbtest::kFarExponent);
    const PolyFit out(far, 1, o);
    ASSERT_GE(near.result, 0);
    ASSERT_GE(out.result, 0);
    EXPECT_EQ(out.mask, near.mask);
    EXPECT_EQ(out.stats.inliers, near.stats.inliers);
    EXPECT_LE(out.stats.inlierRms, o.threshold);
    // Scaled back before comparing, with a tolerance relative to the near RMS.
    EXPECT_NEAR(std::ldexp(out.stats.inlierRms, -orbtest::kFarExponent), near.stats.inlierRms,
                orbtest::kScaledAgreement * near.stats.inlierRms);
}

INSTANTIATE_TEST_SUITE_P(Flags, RobustPolyFarOut, ::testing::Values(0, JMATH_ROBUST_NO_REFINE));

TEST(RobustPoly, DegenerateSetsHaveNoConsensus) {
    Planted collinear = orbtest::plant(affine, 200, 0.0, kNoise, 5);
    // All sources lie on one line, which leaves an affine map undetermined away from it.
    for (jmath_vect &v : collinear.src) v.y = 2.0 * v.x - 7.0;
    Planted coincident = orbtest::plant(affine, 200, 0.0, kNoise, 5);
    // A constant map would fit these pairs exactly, yet the fit must refuse them.
    for (jmath_vect &v : coincident.dst) v = jmath_vect{1.0, 2.0};
    const Planted outliers = orbtest::plant(cubic, 300, 1.0, kNoise, 5);
    const struct {
        const char *name;
        const Planted *pairs;
        int32_t order;
    } cases[] = {{"CollinearSources", &collinear, 1},
                 {"CoincidentDestinations", &coincident, 2},
                 {"OnlyOutliers", &outliers, 3}};
    for (const auto &c : cases) {
        // Read before the fit and compared while `fit` is still in scope, so the failed call
        // itself must have released what it took.
        const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
        jmath_xformRobustOptions o = orbtest::robustOptions(1);
        // Bounds the search, as these sets offer no consensus that could end it early.
        o.maxIterations = 3000;
        const PolyFit fit(*c.pairs, c.order, o);
        EXPECT_EQ(fit.result, JMATH_ERR_NO_CONSENSUS) << c.name << ": " << jmath_xformResult_getName(fit.result);
        EXPECT_EQ(jmath_testing_liveObjects(), objects) << c.name;
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << c.name;
        for (uint8_t m : fit.mask) ASSERT_EQ(m, 0xAB) << c.name;
    }
}

TEST(RobustPoly, BadInputGetsItsCodeBeforeAnythingIsBuilt) {
    const Planted p = orbtest::plant(cubic, 30, 0.1, kNoise, 6);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<jmath_vect> nanDst = p.dst;
    nanDst[4].y = kNaN;
    jmath_xformRobustOptions badThreshold = orbtest::robustOptions();
    badThreshold.threshold = -2.0;
    const jmath_xformRobustOptions good = orbtest::robustOptions();
    // The two bad orders come with a bad threshold as well and still expect the order's code,
    // which fixes the sequence of the checks. Order 3 needs 4 * 5 / 2 = 10 pairs and gets 9; order
    // 1 needs 3 and gets 2.
    const struct {
        const char *name;
        int32_t expected;
        int32_t order, count;
        const jmath_vect *dst;
        const jmath_xformRobustOptions *options;
    } cases[] = {
        {"OrderZero", JMATH_ERR_BAD_ORDER, 0, 30, p.dst.data(), &badThreshold},
        {"OrderSix", JMATH_ERR_UNSUPPORTED, 6, 30, p.dst.data(), &badThreshold},
        {"BadThreshold", JMATH_ERR_BAD_ARGUMENT, 2, 30, p.dst.data(), &badThreshold},
        {"FewPairsForOrder", JMATH_ERR_FEW_POINTS_FOR_ORDER, 3, 9, p.dst.data(), &good},
        {"FewPairsOrderOne", JMATH_ERR_FEW_POINTS_FOR_ORDER, 1, 2, p.dst.data(), &good},
        {"NaNDestination", JMATH_ERR_BAD_POINTS, 2, 30, nanDst.data(), &good},
        {"NullDestinations", JMATH_ERR_NULL_ARGUMENT, 2, 30, nullptr, &good},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> mask(p.src.size(), 0xAB);
        const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
        jmath_xformPoly x;
        const int32_t r =
            jmath_xformPoly_constructRobust(&x, c.dst, p.src.data(), c.count, c.order, c.options, mask.data(), nullptr);
        EXPECT_EQ(r, c.expected) << c.name << ": " << jmath_xformResult_getName(r);
        // After an unexpected success the object is released, so the counts below report only real
        // leaks.
        if (r >= 0) jmath_xformPoly_destruct(&x);
        EXPECT_EQ(jmath_testing_liveObjects(), objects) << c.name;
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << c.name;
        for (uint8_t m : mask) ASSERT_EQ(m, 0xAB) << c.name;
    }
}

TEST(RobustPoly, CancelledFitReturnsTheStopAndBuildsNothing) {
    const Planted p = orbtest::plant(cubic, 300, 0.5, kNoise, 7);
    // The helper judges the returned code, so the lambda passes it on and destructs the object
    // only when the fit ran through.
    const int64_t checks = orbtest::expectAttentionStopsHandled([&] {
        jmath_xformPoly x;
        const jmath_xformRobustOptions o = orbtest::robustOptions(3);
        const int32_t r = jmath_xformPoly_constructRobust(&x, p.dst.data(), p.src.data(), p.count(), 3, &o, nullptr,
                                                          nullptr);
        if (r >= 0) jmath_xformPoly_destruct(&x);
        return r;
    });
    // More than one check shows that the fit also polls after its first one.
    EXPECT_GT(checks, 1);
}

class RobustPolyFaults : public ::testing::TestWithParam<int32_t> {};

TEST_P(RobustPolyFaults, EveryAllocationFailureIsReportedAndReleased) {
    // A small set, since the fit is repeated for the failing allocations.
    const Planted p = orbtest::plant(quadratic, 80, 0.3, kNoise, 8);
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPoly x;
        const jmath_xformRobustOptions o = orbtest::robustOptions(1, GetParam());
        const int32_t r = jmath_xformPoly_constructRobust(&x, p.dst.data(), p.src.data(), p.count(), 2, &o, nullptr,
                                                          nullptr);
        if (r >= 0) jmath_xformPoly_destruct(&x);
        return r;
    });
}

INSTANTIATE_TEST_SUITE_P(Flags, RobustPolyFaults, ::testing::Values(0, JMATH_ROBUST_NO_REFINE));

}  // namespace
