// One solved deformation read by eight threads at once: mapping (directly
// and through the table), linearisation and the linearity test only read a
// solved object, so every thread sees exactly what one thread sees. And what
// the handle slots hand out (an inverse, a clone of an unsolved object) is
// such an object already: threads may map it at once from its first use.

#include "deformSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::lensPairs;
using deformtest::mapAll;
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

// Each round puts a fresh object in a handle through a slot and lets the
// threads make its first use at the same moment. The expected images come
// from a local object filled by the class's own call and solved by one
// thread.
TEST(DeformThreads, ThreadsMapWhatAHandleSlotHandsOutAtFirstUse) {
    Pairs p = lensPairs(40, 62);
    deactivateEvery(p, 7);
    Spline s(p, 0.05);
    ASSERT_GE(s.result(), 0);
    Deform unsolved;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), unsolved.get()), 0);
    ASSERT_EQ(unsolved->isSolved, 0);
    const std::vector<jmath_vect> points = probePoints(6, 63);

    struct Case {
        const char *name;
        const jmath_xform *from;
        bool inverse;
    };
    const Case cases[] = {
        {"inverse of a solved object", s.base(), true},
        {"clone of an unsolved object", &unsolved->base, false},
        {"inverse of an unsolved object", &unsolved->base, true},
    };
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Deform local;
        const jmath_xformDeform *from = reinterpret_cast<const jmath_xformDeform *>(c.from);
        ASSERT_GE(c.inverse ? jmath_xformDeform_getInverse(from, local.get()) : jmath_xformDeform_assign(local.get(), from),
                  0);
        const std::vector<jmath_vect> expected = mapAll(local.get(), points);
        for (int round = 0; round < kRounds; ++round) {
            orbtest::Handle handle;
            ASSERT_GE(c.inverse ? jmath_xform_getInverseIntoHandle(c.from, handle.get())
                                : jmath_xform_cloneIntoHandle(c.from, handle.get()),
                      0);
            const jmath_xform *held = handle.held();
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(reinterpret_cast<const jmath_xformDeform *>(held)->isSolved, 1) << "handed out unsolved";
            std::atomic<int> ready{0};
            std::vector<int> mismatches(kThreads, 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) std::this_thread::yield();
                    for (size_t i = 0; i < points.size(); ++i) {
                        jmath_vect q{0.0, 0.0};
                        if (jmath_xform_mapPoint(held, &points[i], &q) < 0 || q.x != expected[i].x ||
                            q.y != expected[i].y)
                            ++mismatches[static_cast<size_t>(t)];
                    }
                });
            }
            for (std::thread &th : threads) th.join();
            for (int t = 0; t < kThreads; ++t)
                EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "round " << round << ", thread " << t;
        }
    }
    EXPECT_EQ(unsolved->isSolved, 0) << "the clone's source is left alone";
}

}  // namespace
