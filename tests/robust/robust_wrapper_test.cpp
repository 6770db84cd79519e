// The C++ face of the robust fits: the same fit as the C function (sources
// first, options carried over), the mask and statistics returned with it,
// and failures as codes or as Error.

#include "robustSupport.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using orbtest::Planted;

jmath_vect tilt(const jmath_vect &p) {
    // The divisor is at least 1 for nonnegative coordinates, so it cannot reach zero there. At
    // (1000, 1000) it is 1.7 and the point goes to about (717.6, 517.6).
    const double w = 1.0 + 4e-4 * p.x + 3e-4 * p.y;
    return jmath_vect{(1.1 * p.x + 0.1 * p.y + 20.0) / w, (-0.1 * p.x + 0.95 * p.y + 30.0) / w};
}

jmath_vect bend(const jmath_vect &p) {
    // The second-degree terms put this outside what a homography can represent: at (1000, 1000)
    // they add 200 to x and take 100 from y.
    return jmath_vect{p.x + 2e-4 * p.x * p.y + 10.0, p.y - 1e-4 * p.x * p.x + 5.0};
}

TEST(RobustWrapper, FitsAsTheCFunctionWithSourcesFirst) {
    const Planted p = orbtest::plant(tilt, 400, 0.5, 1.0, 2);
    orbnlxf::RobustOptions options;
    options.seed = 9;
    options.threshold = 2.5;
    const auto fit = orbnlxf::Perspective::fitRobust(p.src, p.dst, options);

    // Seed and threshold must repeat the wrapper's options exactly, or the bitwise comparisons
    // below would compare different fits.
    jmath_xformRobustOptions o = orbtest::robustOptions(9);
    o.threshold = 2.5;
    jmath_xformPerspective c;
    std::vector<uint8_t> mask(p.src.size());
    jmath_xformRobustStats stats;
    ASSERT_GE(jmath_xformPerspective_constructRobust(&c, p.dst.data(), p.src.data(), p.count(), &o, mask.data(),
                                                     &stats),
              0);
    // Compared bit by bit, without tolerance: the same pairs, seed and options have to give the
    // same matrix.
    EXPECT_EQ(std::memcmp(&fit.transform.matrix(), &c.matrix, sizeof c.matrix), 0);
    EXPECT_EQ(fit.inliers, mask);
    EXPECT_EQ(std::memcmp(&fit.stats, &stats, sizeof stats), 0);
    jmath_xformPerspective_destruct(&c);

    // An order 2 polynomial cannot match `tilt` exactly; what counts is agreement with the C
    // function, not quality. The second C call overwrites `mask`, so the first fit's mask is
    // compared before it.
    const auto poly = orbnlxf::Poly::fitRobust(p.src, p.dst, 2, options);
    jmath_xformPoly cp;
    ASSERT_GE(jmath_xformPoly_constructRobust(&cp, p.dst.data(), p.src.data(), p.count(), 2, &o, mask.data(),
                                              &stats),
              0);
    int32_t equal = 0;
    ASSERT_GE(jmath_xformPoly_compareEqual(&poly.transform.c(), &cp, &equal), 0);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(poly.inliers, mask);
    jmath_xformPoly_destruct(&cp);
}

TEST(RobustWrapper, FlagsReachTheFit) {
    const Planted p = orbtest::plant(bend, 300, 0.3, 1.0, 3);
    orbnlxf::RobustOptions noRefine;
    noRefine.refine = false;
    std::vector<uint8_t> mask(p.src.size());
    orbnlxf::RobustStats stats{};
    const auto fit = orbnlxf::Perspective::tryFitRobust(p.src, p.dst, noRefine, mask, &stats);
    ASSERT_TRUE(fit);
    jmath_xformPerspective c;
    // The wrapper's options keep their default seed and threshold, so this also relies on those
    // defaults agreeing with robustOptions(0).
    const jmath_xformRobustOptions o = orbtest::robustOptions(0, JMATH_ROBUST_NO_REFINE);
    ASSERT_GE(jmath_xformPerspective_constructRobust(&c, p.dst.data(), p.src.data(), p.count(), &o, nullptr,
                                                     nullptr),
              0);
    // Only the matrix is compared. The C call asks for neither mask nor statistics, so asking for
    // them must not change the fit.
    EXPECT_EQ(std::memcmp(&fit->matrix(), &c.matrix, sizeof c.matrix), 0);
    jmath_xformPerspective_destruct(&c);
}

TEST(RobustWrapper, FailuresAreCodesOrErrors) {
    const Planted p = orbtest::plant(tilt, 100, 0.2, 1.0, 4);
    // One destination too few, and below one mask byte too many: either mismatch gives a bad
    // shape.
    std::vector<jmath_vect> shorter(p.dst.begin(), p.dst.end() - 1);
    std::vector<uint8_t> wrongMask(p.src.size() + 1);
    EXPECT_EQ(orbnlxf::Perspective::tryFitRobust(p.src, shorter).code(), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(orbnlxf::Perspective::tryFitRobust(p.src, p.dst, {}, wrongMask).code(), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(orbnlxf::Poly::tryFitRobust(p.src, p.dst, 0).code(), JMATH_ERR_BAD_ORDER);
    orbnlxf::RobustOptions bad;
    // A confidence of exactly 1 is outside the accepted range.
    bad.confidence = 1.0;
    EXPECT_EQ(orbnlxf::Poly::tryFitRobust(p.src, p.dst, 2, bad).code(), JMATH_ERR_BAD_ARGUMENT);

    const Planted noise = orbtest::plant(tilt, 100, 1.0, 1.0, 4);
    orbnlxf::RobustOptions quick;
    quick.maxIterations = 2000;
    try {
        (void)orbnlxf::Perspective::fitRobust(noise.src, noise.dst, quick);
        // Without this, a fit that returned normally would skip the catch block and the test would
        // pass.
        ADD_FAILURE() << "a fit to outliers alone succeeded";
    } catch (const orbnlxf::Error &e) {
        EXPECT_EQ(e.code(), JMATH_ERR_NO_CONSENSUS);
        EXPECT_STREQ(e.name(), "JMATH_ERR_NO_CONSENSUS");
    }
}

}  // namespace
