// The polar class inside the framework, beyond what the class contract
// suite (tests/framework) checks for every class: the mapping slot against
// the export, and concurrent mapping and sharing.

#include "keepers.h"

#include <orbmath/orbmath_testing.h>
#include <orbnlxf/xformPolar.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;

// The test point (130, 90) used below is (30, 40) from this centre, a distance of 50, so it
// unwraps to y = 80 - 50 = 30. With a start angle of 0.25, x is (0.9273 - 0.25) * 80, about 54.2.
const jmath_xformPolarAnnulus kAnnulus{100.0, 50.0, 20.0, 80.0, 0.25, 2.5, 1, 1};

class PolarFramework : public ::testing::Test {
  protected:
    void SetUp() override { jmath_xformPolar_assignAnnulus(polar.get(), &kAnnulus); }

    // Maps a fixed point through any transform.
    static jmath_vect through(const jmath_xform *xform) {
        const jmath_vect in{130.0, 90.0};
        jmath_vect out{0.0, 0.0};
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_EQ(jmath_xform_mapPoint(xform, &in, &out), JMATH_OK);
        return out;
    }

    Polar polar;
};

// ---- Tables -----------------------------------------------------------------

TEST_F(PolarFramework, MapSlotForwardsToTheExport) {
    const jmath_vect in{130.0, 90.0};
    jmath_vect direct;
    ASSERT_EQ(jmath_xformPolar_mapPoint(polar.get(), &in, &direct), JMATH_OK);
    const jmath_vect generic = through(polar.base());
    // Compared without a tolerance: both routes should run the same arithmetic on the same input,
    // so a single differing bit is a failure.
    EXPECT_EQ(generic.x, direct.x);
    EXPECT_EQ(generic.y, direct.y);
}

// ---- Concurrency -------------------------------------------------------------

TEST(PolarThreads, EightThreadsMapOneObjectAsOneThreadDoes) {
    Polar forward, inverse;
    jmath_xformPolar_assignAnnulus(forward.get(), &kAnnulus);
    jmath_xformPolar_getInverse(forward.get(), inverse.get());
    constexpr int kPoints = 4096;
    std::vector<jmath_vect> points(kPoints), expected(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        points[i] = jmath_vect{100.0 + 70.0 * std::cos(i * 0.01), 50.0 + 60.0 * std::sin(i * 0.013)};
        jmath_vect u;
        jmath_xformPolar_mapPoint(forward.get(), &points[i], &u);
        // What gets stored is the round-trip result, not the starting point, since the two may
        // differ by rounding. It is computed before any thread starts, which lets the threads
        // compare for exact equality.
        jmath_xformPolar_mapPoint(inverse.get(), &u, &expected[i]);
    }
    constexpr int kThreads = 8;
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // plain ints are enough.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                for (int i = 0; i < kPoints; ++i) {
                    jmath_vect u, back;
                    jmath_xformLinear linear;
                    double area;
                    // The order matters: || stops at the first failure, so u is filled before the
                    // later calls read it, and a point adds at most one mismatch per round. The
                    // linear and area results are checked for status only.
                    if (jmath_xform_mapPoint(&forward->base, &points[i], &u) < 0 ||
                        jmath_xformPolar_mapPoint(inverse.get(), &u, &back) < 0 ||
                        jmath_xformPolar_getLinearXform(forward.get(), &points[i], &linear) < 0 ||
                        jmath_xformPolar_mapArea(forward.get(), &u, 1.0, &area) < 0 || back.x != expected[i].x ||
                        back.y != expected[i].y)
                        ++mismatches[t];
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(PolarThreads, EightThreadsShareOneClone) {
    Polar polar;
    jmath_xformPolar_assignAnnulus(polar.get(), &kAnnulus);
    // Taken once polar exists, so polar is part of the baseline. The inner block then ends the
    // handle's life before the count is read again.
    const int64_t objects = jmath_testing_liveObjects();
    {
        orbtest::ConstHandle shared;
        ASSERT_EQ(jmath_xformPtrhConst_assignPolar(shared.get(), polar.get()), JMATH_OK);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    jmath_xformPtrhConst copy;
                    // A raw struct with no destructor of its own, so the destruct call below must
                    // pair with this one. The held pointer is used only between the two.
                    jstd_ptrhConst_constructCopy(&copy, shared.get());
                    const jmath_xform *held = nullptr;
                    jmath_xformPtrhConst_get(&copy, &held);
                    const jmath_vect in{130.0, 90.0};
                    jmath_vect out;
                    jmath_xform_mapPoint(held, &in, &out);
                    jstd_ptrhConst_destruct(&copy);
                }
            });
        }
        for (auto &th : threads) th.join();
        // All thread copies are gone after the joins, which leaves the reference of the handle
        // itself.
        EXPECT_EQ(jstd_shared_getReferences(shared.shared()), 1);
    }
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

}  // namespace
