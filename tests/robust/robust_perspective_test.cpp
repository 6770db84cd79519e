// Robust homography fits: against the nonlinear fit on the known inliers
// (the gold standard) and on the fit's own inliers, masks against the
// planted outliers, determinism, degenerate sets, quality-ordered input,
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

// A strong homography of the 1000 x 1000 square (w from 1 to 2.1 over it).
const jmath_matrix3 kTrue{1.2, 0.3, 50.0, -0.2, 0.9, 80.0, 6e-4, 5e-4, 1.0};

jmath_vect apply(const jmath_matrix3 &m, const jmath_vect &p) {
    const double w = m.m20 * p.x + m.m21 * p.y + m.m22;
    return jmath_vect{(m.m00 * p.x + m.m01 * p.y + m.m02) / w, (m.m10 * p.x + m.m11 * p.y + m.m12) / w};
}

orbtest::PointMap through(const jmath_matrix3 &m) {
    return [m](const jmath_vect &p) { return apply(m, p); };
}

constexpr double kNoise = 1.0;
// Noise whose inliers all lie far inside the threshold (a tenth of it),
// and how far apart two converged fits to the same pairs may map them.
constexpr double kSettledNoise = 0.3;
constexpr double kSameMinimum = 1e-6;  // px, mean over the inliers
constexpr double kThreshold = 3.0;
// One seed's robust fit may be worse than the gold standard by sampling
// luck in which inliers fall past the threshold; a fault (no refit, a wrong
// frame, a lost inlier set) costs far more than this.
constexpr double kGoldFactor = 1.5;
constexpr double kGoldSlack = 0.05;  // px
// Masks on clean synthetic sets: a 2-D Gaussian of sigma 1 leaves 1.1 % of
// the inliers beyond 3 px, and a uniform outlier lands within 3 px of its
// true image with a probability of about 3e-5.
constexpr double kMinRecall = 0.96;
constexpr double kMinPrecision = 0.995;
// Two seeds' fits to the same data differ by sampling only.
constexpr double kSeedAgreement = 0.25;  // px, mean over the inliers

struct Fit {
    int32_t result = 0;
    jmath_xformPerspective object{};
    std::vector<uint8_t> mask;
    jmath_xformRobustStats stats{};

    Fit(const Planted &p, const jmath_xformRobustOptions &options) : mask(p.src.size(), 0xAB) {
        result = jmath_xformPerspective_constructRobust(&object, p.dst.data(), p.src.data(), p.count(), &options,
                                                        mask.data(), &stats);
    }
    ~Fit() {
        if (result >= 0) jmath_xformPerspective_destruct(&object);
    }
    Fit(const Fit &) = delete;
    Fit &operator=(const Fit &) = delete;
};

struct GoldCase {
    const char *name;
    int32_t count;
    double outlierFraction;
};

class RobustHomographyGold : public ::testing::TestWithParam<GoldCase> {};

TEST_P(RobustHomographyGold, MatchesTheFitOnTheKnownInliersAndFindsThem) {
    const GoldCase c = GetParam();
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        const Planted p = orbtest::plant(through(kTrue), c.count, c.outlierFraction, kNoise, seed);
        std::vector<jmath_vect> s, d;
        p.inliers(&s, &d);
        jmath_xformPerspective gold;
        ASSERT_GE(jmath_xformPerspective_constructPoints(&gold, d.data(), s.data(), static_cast<int32_t>(s.size())),
                  0);
        const double goldError = orbtest::meanDistance(through(gold.matrix), through(kTrue), s);
        jmath_xformPerspective_destruct(&gold);

        const Fit fit(p, orbtest::robustOptions(seed));
        ASSERT_GE(fit.result, 0) << jmath_xformResult_getName(fit.result) << " seed " << seed;
        const double error = orbtest::meanDistance(through(fit.object.matrix), through(kTrue), s);
        EXPECT_LE(error, kGoldFactor * goldError + kGoldSlack) << "seed " << seed;

        const orbtest::MaskQuality q = orbtest::judgeMask(fit.mask, p);
        EXPECT_GE(q.recall, kMinRecall) << "seed " << seed;
        EXPECT_GE(q.precision, kMinPrecision) << "seed " << seed;
        // The statistics describe the mask, recomputed independently.
        int32_t inliers = 0;
        double sumSq = 0.0;
        for (size_t i = 0; i < fit.mask.size(); ++i) {
            ASSERT_LE(fit.mask[i], 1u);
            if (!fit.mask[i]) continue;
            ++inliers;
            const jmath_vect m = apply(fit.object.matrix, p.src[i]);
            const double dx = m.x - p.dst[i].x, dy = m.y - p.dst[i].y;
            EXPECT_LT(dx * dx + dy * dy, kThreshold * kThreshold);
            sumSq += dx * dx + dy * dy;
        }
        EXPECT_EQ(fit.stats.inliers, inliers);
        EXPECT_NEAR(fit.stats.inlierRms, std::sqrt(sumSq / inliers), 1e-9);
        EXPECT_EQ(fit.stats.stopReason, JMATH_ROBUST_STOP_CONFIDENT);
        EXPECT_GE(fit.stats.samples, fit.stats.models);
        EXPECT_DOUBLE_EQ(fit.object.matrix.m22, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Outliers, RobustHomographyGold,
                         ::testing::Values(GoldCase{"None", 200, 0.0}, GoldCase{"Thirty", 500, 0.3},
                                           GoldCase{"Half", 1000, 0.5}, GoldCase{"Eighty", 1000, 0.8}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(RobustHomography, SameSeedSameBitsOtherSeedSameModel) {
    const Planted p = orbtest::plant(through(kTrue), 600, 0.6, kNoise, 7);
    const Fit a(p, orbtest::robustOptions(11)), b(p, orbtest::robustOptions(11)), c(p, orbtest::robustOptions(12));
    ASSERT_GE(a.result, 0);
    ASSERT_GE(b.result, 0);
    ASSERT_GE(c.result, 0);
    EXPECT_EQ(std::memcmp(&a.object.matrix, &b.object.matrix, sizeof(jmath_matrix3)), 0);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(std::memcmp(&a.stats, &b.stats, sizeof a.stats), 0);
    std::vector<jmath_vect> s, d;
    p.inliers(&s, &d);
    EXPECT_LE(orbtest::meanDistance(through(a.object.matrix), through(c.object.matrix), s), kSeedAgreement);
}

TEST(RobustHomography, WithoutRefitTheSampledModelAndItsInliers) {
    const Planted p = orbtest::plant(through(kTrue), 500, 0.4, kNoise, 3);
    const Fit fit(p, orbtest::robustOptions(5, JMATH_ROBUST_NO_REFINE));
    ASSERT_GE(fit.result, 0);
    std::vector<jmath_vect> s, d;
    p.inliers(&s, &d);
    EXPECT_LE(orbtest::meanDistance(through(fit.object.matrix), through(kTrue), s), 1.0);
    EXPECT_GE(orbtest::judgeMask(fit.mask, p).recall, kMinRecall);
}

// With the noise far inside the threshold the inlier set is settled, and
// the final refit must land where the class's nonlinear fit on that set
// does (a second method: Levenberg-Marquardt from the linear estimate).
TEST(RobustHomography, FinalRefitIsTheNonlinearFitOnItsInliers) {
    const Planted p = orbtest::plant(through(kTrue), 400, 0.5, kSettledNoise, 17);
    const Fit fit(p, orbtest::robustOptions(2));
    ASSERT_GE(fit.result, 0);
    std::vector<jmath_vect> s, d;
    for (size_t i = 0; i < fit.mask.size(); ++i)
        if (fit.mask[i] != 0) {
            s.push_back(p.src[i]);
            d.push_back(p.dst[i]);
        }
    jmath_xformPerspective nonlinear;
    ASSERT_GE(jmath_xformPerspective_constructPoints(&nonlinear, d.data(), s.data(), static_cast<int32_t>(s.size())), 0);
    EXPECT_LE(orbtest::meanDistance(through(fit.object.matrix), through(nonlinear.matrix), s), kSameMinimum);
    jmath_xformPerspective_destruct(&nonlinear);
}

// Sorted best first, the pairs hold their inliers at the front: ordered
// sampling finds the model within a cap that uniform sampling, at this
// inlier ratio (8 %: one clean sample in 2e4), almost never meets.
// Pairs so far out that squared distances overflow: the inliers found and a
// finite RMS of about the noise, scaled, with and without the refit. The map
// is affine: a projective row at this scale underflows beside the
// translation in the caller's matrix. So does the small one the noise puts
// into the fitted model, which costs a few inliers near the threshold.
constexpr double kFarMinRecall = 0.9;

class RobustHomographyFarOut : public ::testing::TestWithParam<int32_t> {};

TEST_P(RobustHomographyFarOut, StatisticsScaleWithTheCoordinates) {
    const jmath_matrix3 affine{1.2, 0.3, 50.0, -0.2, 0.9, 80.0, 0.0, 0.0, 1.0};
    const Planted far = orbtest::scaled(orbtest::plant(through(affine), 200, 0.2, kNoise, 6), orbtest::kFarExponent);
    jmath_xformRobustOptions o = orbtest::robustOptions(3, GetParam());
    o.threshold = std::ldexp(o.threshold, orbtest::kFarExponent);
    const Fit fit(far, o);
    ASSERT_GE(fit.result, 0);
    const orbtest::MaskQuality q = orbtest::judgeMask(fit.mask, far);
    EXPECT_GE(q.recall, kFarMinRecall);
    EXPECT_GE(q.precision, kMinPrecision);
    EXPECT_LE(fit.stats.inlierRms, o.threshold);
    const double rms = std::ldexp(fit.stats.inlierRms, -orbtest::kFarExponent);
    EXPECT_GT(rms, 0.5 * kNoise);
    EXPECT_LT(rms, 2.0 * kNoise);
}

INSTANTIATE_TEST_SUITE_P(Flags, RobustHomographyFarOut, ::testing::Values(0, JMATH_ROBUST_NO_REFINE));

TEST(RobustHomography, OrderedSamplingFindsTheModelWithinASmallCap) {
    const Planted q = orbtest::plant(through(kTrue), 1000, 0.92, kNoise, 21);
    Planted sorted;
    for (uint8_t outlierPass = 0; outlierPass < 2; ++outlierPass)
        for (size_t i = 0; i < q.src.size(); ++i)
            if (q.outlier[i] == outlierPass) {
                sorted.src.push_back(q.src[i]);
                sorted.dst.push_back(q.dst[i]);
                sorted.outlier.push_back(q.outlier[i]);
            }
    jmath_xformRobustOptions ordered = orbtest::robustOptions(1, JMATH_ROBUST_ORDERED);
    ordered.maxIterations = 2000;
    const Fit fit(sorted, ordered);
    ASSERT_GE(fit.result, 0) << jmath_xformResult_getName(fit.result);
    std::vector<jmath_vect> s, d;
    sorted.inliers(&s, &d);
    EXPECT_LE(orbtest::meanDistance(through(fit.object.matrix), through(kTrue), s), 1.0);
    EXPECT_GE(orbtest::judgeMask(fit.mask, sorted).recall, kMinRecall);
}

// With few pairs to spare, a consensus is what the pairs beyond the sample
// allow: four exact pairs are their own fit, and one wrong pair among six is
// found.
TEST(RobustHomography, FewPairsAreTheirOwnConsensus) {
    Planted four = orbtest::plant(through(kTrue), 4, 0.0, 0.0, 12);
    const Fit exact(four, orbtest::robustOptions());
    ASSERT_GE(exact.result, 0) << jmath_xformResult_getName(exact.result);
    EXPECT_LE(orbtest::meanDistance(through(exact.object.matrix), through(kTrue), four.src), 1e-9);
    EXPECT_EQ(exact.mask, std::vector<uint8_t>(4, 1));

    Planted six = orbtest::plant(through(kTrue), 6, 0.0, 0.0, 13);
    six.dst[2] = jmath_vect{six.dst[2].x + 40.0, six.dst[2].y - 25.0};
    const Fit one(six, orbtest::robustOptions());
    ASSERT_GE(one.result, 0) << jmath_xformResult_getName(one.result);
    EXPECT_EQ(one.mask, (std::vector<uint8_t>{1, 1, 0, 1, 1, 1}));
}

// Sets from which no homography can be told: the fit reports that, builds
// nothing and leaves the mask as it was.
struct NoConsensusCase {
    const char *name;
    Planted pairs;
};

Planted degenerate(const char *kind) {
    Planted p = orbtest::plant(through(kTrue), 300, 0.0, kNoise, 9);
    const std::string k(kind);
    for (size_t i = 0; i < p.src.size(); ++i) {
        if (k == "CollinearSources") p.src[i] = jmath_vect{p.src[i].x, 0.5 * p.src[i].x + 20.0};
        if (k == "CollinearBoth") {
            p.src[i] = jmath_vect{p.src[i].x, 0.5 * p.src[i].x + 20.0};
            p.dst[i] = jmath_vect{2.0 * p.src[i].x, -p.src[i].x};
        }
        if (k == "CoincidentSources") p.src[i] = jmath_vect{4.0, 5.0};
        if (k == "CoincidentDestinations") p.dst[i] = jmath_vect{4.0, 5.0};
    }
    if (k == "OnlyOutliers") p = orbtest::plant(through(kTrue), 300, 1.0, kNoise, 9);
    return p;
}

class RobustHomographyNoConsensus : public ::testing::TestWithParam<const char *> {};

TEST_P(RobustHomographyNoConsensus, ReportsItAndBuildsNothing) {
    const Planted p = degenerate(GetParam());
    const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
    jmath_xformRobustOptions o = orbtest::robustOptions(3);
    o.maxIterations = 5000;
    const Fit fit(p, o);
    EXPECT_EQ(fit.result, JMATH_ERR_NO_CONSENSUS) << jmath_xformResult_getName(fit.result);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    for (uint8_t m : fit.mask) ASSERT_EQ(m, 0xAB);
    EXPECT_LT(fit.stats.inliers, 4);
}

INSTANTIATE_TEST_SUITE_P(Sets, RobustHomographyNoConsensus,
                         ::testing::Values("CollinearSources", "CollinearBoth", "CoincidentSources",
                                           "CoincidentDestinations", "OnlyOutliers"),
                         [](const auto &row) { return std::string(row.param); });

// Bad input: each row the code, nothing built, mask and statistics untouched.
struct BadInputCase {
    const char *name;
    int32_t expected;
    std::function<void(jmath_xformRobustOptions *, std::vector<jmath_vect> *, int32_t *)> spoil;
    bool nullSelf = false, nullDst = false, nullSrc = false;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const BadInputCase kBadInput[] = {
    {"ZeroThreshold", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->threshold = 0.0; }},
    {"NegativeThreshold", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->threshold = -1.0; }},
    {"NaNThreshold", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->threshold = kNaN; }},
    {"InfiniteThreshold", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->threshold = kInf; }},
    {"ZeroConfidence", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->confidence = 0.0; }},
    {"UnitConfidence", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->confidence = 1.0; }},
    {"NaNConfidence", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->confidence = kNaN; }},
    {"ZeroCap", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->maxIterations = 0; }},
    {"NegativeCap", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->maxIterations = -3; }},
    {"UnknownFlag", JMATH_ERR_BAD_ARGUMENT, [](auto *o, auto *, auto *) { o->flags = 0x80; }},
    {"ThreePairs", JMATH_ERR_FEW_POINTS, [](auto *, auto *, int32_t *n) { *n = 3; }},
    {"NoPairs", JMATH_ERR_FEW_POINTS, [](auto *, auto *, int32_t *n) { *n = 0; }},
    {"NegativeCount", JMATH_ERR_FEW_POINTS, [](auto *, auto *, int32_t *n) { *n = -1; }},
    {"NaNSource", JMATH_ERR_BAD_POINTS, [](auto *, auto *pts, auto *) { (*pts)[17].x = kNaN; }},
    {"InfiniteSource", JMATH_ERR_BAD_POINTS, [](auto *, auto *pts, auto *) { (*pts)[3].y = -kInf; }},
    // Subnormal coordinates: the frame's scale would be infinite.
    {"SubnormalSources", JMATH_ERR_SINGULAR,
     [](auto *, auto *pts, auto *) {
         for (jmath_vect &v : *pts) v = jmath_vect{v.x * 1e-312, v.y * 1e-312};
     }},
    {"NullSelf", JMATH_ERR_NULL_ARGUMENT, [](auto *, auto *, auto *) {}, true},
    {"NullDestinations", JMATH_ERR_NULL_ARGUMENT, [](auto *, auto *, auto *) {}, false, true},
    {"NullSources", JMATH_ERR_NULL_ARGUMENT, [](auto *, auto *, auto *) {}, false, false, true},
    // Without pairs nothing is read: the count speaks first.
    {"NoPairsNullArrays", JMATH_ERR_FEW_POINTS, [](auto *, auto *, int32_t *n) { *n = 0; }, false, true, true},
};

TEST(RobustHomography, BadInputGetsItsCodeAndTouchesNothing) {
    const Planted clean = orbtest::plant(through(kTrue), 100, 0.2, kNoise, 4);
    for (const BadInputCase &c : kBadInput) {
        jmath_xformRobustOptions o = orbtest::robustOptions();
        std::vector<jmath_vect> src = clean.src, dst = clean.dst;
        int32_t count = clean.count();
        c.spoil(&o, &src, &count);
        std::vector<uint8_t> mask(clean.src.size(), 0xAB);
        jmath_xformRobustStats stats;
        std::memset(&stats, 0x5C, sizeof stats);
        const jmath_xformRobustStats before = stats;
        const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
        jmath_xformPerspective object;
        const int32_t result = jmath_xformPerspective_constructRobust(
            c.nullSelf ? nullptr : &object, c.nullDst ? nullptr : dst.data(), c.nullSrc ? nullptr : src.data(),
            count, &o, mask.data(), &stats);
        EXPECT_EQ(result, c.expected) << c.name << ": " << jmath_xformResult_getName(result);
        if (result >= 0) jmath_xformPerspective_destruct(&object);
        EXPECT_EQ(jmath_testing_liveObjects(), objects) << c.name;
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << c.name;
        for (uint8_t m : mask) ASSERT_EQ(m, 0xAB) << c.name;
        EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << c.name;
    }
}

TEST(RobustHomography, NullOptionsMaskAndStatsAreTheDefaults) {
    const Planted p = orbtest::plant(through(kTrue), 300, 0.3, kNoise, 8);
    jmath_xformPerspective a;
    ASSERT_GE(jmath_xformPerspective_constructRobust(&a, p.dst.data(), p.src.data(), p.count(), nullptr, nullptr,
                                                     nullptr),
              0);
    const Fit b(p, orbtest::robustOptions(0));
    ASSERT_GE(b.result, 0);
    EXPECT_EQ(std::memcmp(&a.matrix, &b.object.matrix, sizeof(jmath_matrix3)), 0);
    jmath_xformPerspective_destruct(&a);

    EXPECT_EQ(jmath_xformRobustOptions_init(nullptr), JMATH_ERR_NULL_ARGUMENT);
    const jmath_xformRobustOptions d = orbtest::robustOptions();
    EXPECT_EQ(d.threshold, 3.0);
    EXPECT_EQ(d.confidence, 0.999);
    EXPECT_EQ(d.seed, 0u);
    EXPECT_GE(d.maxIterations, 1);
    EXPECT_EQ(d.flags, 0);
}

TEST(RobustHomography, CancelledFitReturnsTheStopAndBuildsNothing) {
    const Planted p = orbtest::plant(through(kTrue), 400, 0.8, kNoise, 6);
    const int64_t checks = orbtest::expectAttentionStopsHandled([&] {
        jmath_xformPerspective x;
        std::vector<uint8_t> mask(p.src.size(), 0xAB);
        const jmath_xformRobustOptions o = orbtest::robustOptions(2);
        const int32_t r =
            jmath_xformPerspective_constructRobust(&x, p.dst.data(), p.src.data(), p.count(), &o, mask.data(), nullptr);
        if (r >= 0) {
            jmath_xformPerspective_destruct(&x);
        } else {
            for (uint8_t m : mask) EXPECT_EQ(m, 0xAB);
        }
        return r;
    });
    // 80 % outliers take thousands of samples: several checks.
    EXPECT_GT(checks, 1);
}

class RobustHomographyFaults : public ::testing::TestWithParam<int32_t> {};

TEST_P(RobustHomographyFaults, EveryAllocationFailureIsReportedAndReleased) {
    const Planted p = orbtest::plant(through(kTrue), 120, 0.4, kNoise, 5);
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPerspective x;
        const jmath_xformRobustOptions o = orbtest::robustOptions(4, GetParam());
        std::vector<uint8_t> mask(p.src.size(), 0xAB);
        const int32_t r =
            jmath_xformPerspective_constructRobust(&x, p.dst.data(), p.src.data(), p.count(), &o, mask.data(), nullptr);
        if (r >= 0) jmath_xformPerspective_destruct(&x);
        return r;
    });
}

INSTANTIATE_TEST_SUITE_P(Flags, RobustHomographyFaults, ::testing::Values(0, JMATH_ROBUST_NO_REFINE));

}  // namespace
