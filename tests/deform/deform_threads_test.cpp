// One solved deformation read by eight threads at once: mapping (directly
// and through the table), linearisation and the linearity test only read a
// solved object, so every thread sees exactly what one thread sees.

#include "deformSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using deformtest::deactivateEvery;
using deformtest::lensPairs;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::Spline;

bool sameLinear(const jmath_xformLinear &a, const jmath_xformLinear &b) {
    return a.tx == b.tx && a.ty == b.ty && a.matrix.a00 == b.matrix.a00 && a.matrix.a01 == b.matrix.a01 &&
           a.matrix.a10 == b.matrix.a10 && a.matrix.a11 == b.matrix.a11;
}

TEST(DeformThreads, EightThreadsMapOneSolvedObject) {
    Pairs p = lensPairs(80, 61);
    deactivateEvery(p, 9);
    Spline s(p, 0.05);
    ASSERT_GE(s.result(), 0);
    std::vector<jmath_vect> points = probePoints(40);
    points.insert(points.end(), p.src.begin(), p.src.begin() + 5);  // on control points too
    std::vector<jmath_vect> expected(points.size());
    std::vector<jmath_xformLinear> linear(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        ASSERT_GE(jmath_xformDeform_mapPoint(s.get(), &points[i], &expected[i]), 0);
        ASSERT_GE(jmath_xformDeform_getLinearXform(s.get(), &points[i], &linear[i]), 0);
    }
    int32_t isLinear = -1;
    ASSERT_GE(jmath_xformDeform_getIsLinear(s.get(), &isLinear), 0);
    ASSERT_EQ(isLinear, 0);

    constexpr int kThreads = 8;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < points.size(); ++i) {
                    jmath_vect q{0.0, 0.0}, g{0.0, 0.0};
                    jmath_xformLinear l{};
                    int32_t flag = -1;
                    const bool ok = jmath_xformDeform_mapPoint(s.get(), &points[i], &q) >= 0 &&
                                    jmath_xform_mapPoint(s.base(), &points[i], &g) >= 0 &&
                                    jmath_xformDeform_getLinearXform(s.get(), &points[i], &l) >= 0 &&
                                    jmath_xformDeform_getIsLinear(s.get(), &flag) >= 0;
                    if (!ok || q.x != expected[i].x || q.y != expected[i].y || g.x != q.x || g.y != q.y ||
                        !sameLinear(l, linear[i]) || flag != isLinear)
                        ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
