// jmath_xformResiduals on an unsolved deformation: the points are mapped in
// chunks, but the object is solved (or found unusable) once, before the
// first chunk, however many chunks follow.

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformResiduals.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Deform = orbtest::Object<jmath_xformDeform, jmath_xformDeform_construct, jmath_xformDeform_destruct>;

// A bent 5 x 4 grid and the unsolved inverse of the spline through it.
struct Scene {
    std::vector<jmath_vect> src, dst;
    jmath_xformDeform fitted;
    Deform inverse;
    Scene() {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 5; ++c) {
                const double x = 40.0 * c, y = 30.0 * r;
                src.push_back({x, y});
                dst.push_back({x + 1e-3 * x * y, y - 2e-3 * x * x});
            }
        }
        EXPECT_GE(jmath_xformDeform_constructPoints(&fitted, dst.data(), src.data(), 20, 0.0), 0);
        EXPECT_GE(jmath_xformDeform_getInverse(&fitted, inverse.get()), 0);
    }
    ~Scene() { jmath_xformDeform_destruct(&fitted); }
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;
};

// Allocation calls of one mapping of a copy of x, the copy's own excluded.
int64_t callsOfOneMapping(const jmath_xformDeform *x, int32_t *result) {
    Deform copy;
    EXPECT_GE(jmath_xformDeform_assign(copy.get(), x), 0);
    const int64_t before = jsys_testing_allocationCalls();
    const jmath_vect at{10.0, 10.0};
    jmath_vect out;
    *result = jmath_xformDeform_mapPoint(copy.get(), &at, &out);
    return jsys_testing_allocationCalls() - before;
}

// An active target turned NaN is found by the update that follows the
// (allocating, O(n^3)) system inversion: an expensive failure.
TEST(ResidualsDeform, AFailingSolveIsTriedOnceForEveryChunk) {
    Scene s;
    ASSERT_EQ(s.inverse->isSolved, 0);
    s.inverse->targetPoints[2].x = std::nan("");
    int32_t code = 0;
    const int64_t oneSolve = callsOfOneMapping(s.inverse.get(), &code);
    ASSERT_EQ(code, JMATH_ERR_BAD_POINTS);
    ASSERT_GT(oneSolve, 0);

    constexpr int32_t kCount = 300;  // several chunks
    std::vector<jmath_vect> src(kCount, jmath_vect{12.0, 34.0}), dst(kCount, jmath_vect{0.0, 0.0});
    std::vector<double> distances(kCount, -1.0);
    double rms = -1.0, maximum = -1.0;
    const int64_t before = jsys_testing_allocationCalls();
    EXPECT_EQ(jmath_xformResiduals(&s.inverse->base, dst.data(), src.data(), kCount, distances.data(), &rms, &maximum),
              code);
    EXPECT_EQ(jsys_testing_allocationCalls() - before, oneSolve);
    for (const double d : distances) EXPECT_TRUE(std::isnan(d));
    EXPECT_TRUE(std::isnan(rms) && std::isnan(maximum));
    EXPECT_EQ(s.inverse->isSolved, 0) << "a failed solve leaves the object as it was";
}

// The solve that succeeds is made once too, and measures as mapping does.
TEST(ResidualsDeform, AnUnsolvedObjectIsSolvedOnceAndMeasured) {
    Scene s;
    int32_t code = -1;
    const int64_t oneSolve = callsOfOneMapping(s.inverse.get(), &code);
    ASSERT_GE(code, 0);
    constexpr int32_t kCount = 200;
    std::vector<jmath_vect> src, dst;
    for (int32_t i = 0; i < kCount; ++i) {
        src.push_back(s.dst[static_cast<size_t>(i % 20)]);
        dst.push_back(s.src[static_cast<size_t>(i % 20)]);
    }
    double rms = -1.0;
    const int64_t before = jsys_testing_allocationCalls();
    EXPECT_GE(jmath_xformResiduals(&s.inverse->base, dst.data(), src.data(), kCount, nullptr, &rms, nullptr), 0);
    EXPECT_EQ(jsys_testing_allocationCalls() - before, oneSolve);
    // Without smoothing the inverse carries every target back onto its control point.
    constexpr double kInterpolates = 1e-9;
    EXPECT_LE(rms, kInterpolates);
    EXPECT_EQ(s.inverse->isSolved, 1);
}

// The up-front solve is the only acquisition: every allocation failure in
// it is the result, with nothing leaked, and the clean run measures.
TEST(ResidualsDeform, AllocationFailuresOfTheSolve) {
    Scene s;
    std::vector<double> distances(s.src.size());
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformDeform copy;
        int32_t r = jmath_xformDeform_constructCopy(&copy, s.inverse.get());
        if (r < 0) return r;
        double rms = -1.0;
        r = jmath_xformResiduals(&copy.base, s.src.data(), s.dst.data(), static_cast<int32_t>(s.src.size()),
                                 distances.data(), &rms, nullptr);
        if (r < 0) {
            for (const double d : distances) EXPECT_TRUE(std::isnan(d));
            EXPECT_EQ(copy.isSolved, 0);
        }
        jmath_xformDeform_destruct(&copy);
        return r;
    });
}

}  // namespace
