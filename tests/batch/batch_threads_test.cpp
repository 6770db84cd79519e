// Eight threads map disjoint ranges of one array through one solved object
// of each class at once (run under ThreadSanitizer in CI): the result must be
// that of one call over the whole array.

#include "keepers.h"

#include "deformSupport.h"

#include <orbnlxf/orbnlxf.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;
using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;

// The thread count sizes the result arrays and sets the split: 9901 points / 8 gives a step of
// 1237, so the first seven ranges hold 1237 points each and the last, from 8659, holds the
// remaining 1242.
constexpr int kThreads = 8;
// Not a multiple of the thread count or of any vector width, so that the
// ranges begin off vector boundaries.
constexpr int32_t kPoints = 8 * 1237 + 5;

// The single call made first is the reference. The threads then fill parts from the same input,
// and codes, failure counts and bytes are compared.
void expectThreadsAgreeWithOneCall(const jmath_xform *xform) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> uni(0.0, 640.0);
    std::vector<jmath_vect> in(kPoints), whole(kPoints), parts(kPoints);
    for (jmath_vect &p : in) p = {uni(rng), uni(rng)};
    // Starts at -1, which a sum of counts that start at 0 does not match, so a count left
    // unwritten shows up below.
    int32_t wholeFailed = -1;
    const int32_t wholeResult = jmath_xformBatch_mapPoints(xform, in.data(), whole.data(), kPoints, &wholeFailed);

    int32_t failed[kThreads] = {};
    int32_t results[kThreads] = {};
    std::vector<std::thread> threads;
    const int32_t step = kPoints / kThreads;
    for (int t = 0; t < kThreads; ++t) {
        const int32_t begin = t * step, end = t == kThreads - 1 ? kPoints : begin + step;
        // t, begin and end are captured by value because they change with each turn of the loop.
        // Each thread writes its own slots of results and failed and its own slice of parts, so no
        // two write the same element.
        threads.emplace_back([&, t, begin, end] {
            results[t] = jmath_xformBatch_mapPoints(xform, in.data() + begin, parts.data() + begin, end - begin,
                                                    &failed[t]);
        });
    }
    for (std::thread &t : threads) t.join();
    int32_t totalFailed = 0;
    for (int t = 0; t < kThreads; ++t) {
        totalFailed += failed[t];
        // If some points failed, the codes are not compared, since one range may hold failures and
        // another none; the counts must still add up.
        if (wholeFailed == 0) {
            EXPECT_EQ(results[t], wholeResult);
        }
    }
    EXPECT_EQ(totalFailed, wholeFailed);
    // Comparing bytes tells 0.0 from -0.0 and accepts NaNs of the same bits, unlike ==.
    EXPECT_EQ(std::memcmp(whole.data(), parts.data(), whole.size() * sizeof(jmath_vect)), 0);
}

TEST(BatchThreads, DisjointRangesThroughOneObjectOfEachClass) {
    Polar polar;
    const jmath_xformPolarAnnulus ring{320.0, 240.0, 60.0, 100.0, 0.3, 2.8, 1, 0};
    jmath_xformPolar_assignAnnulus(polar.get(), &ring);
    Perspective h;
    h->matrix = jmath_matrix3{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-3, -2e-3, 1.0};
    jmath_xformPoly poly;
    {
        const deformtest::Pairs p = deformtest::lensPairs(40, 22);
        ASSERT_GE(jmath_xformPoly_constructPoints(&poly, p.dst.data(), p.src.data(), p.count(), 3), 0);
    }
    deformtest::Spline spline(deformtest::lensPairs(150, 23), 0.1);
    ASSERT_GE(spline.result(), 0);
    ASSERT_EQ(spline->isSolved, 1);
    for (const jmath_xform *x : {polar.base(), h.base(), static_cast<const jmath_xform *>(&poly.base),
                                 static_cast<const jmath_xform *>(&spline.get()->base)}) {
        expectThreadsAgreeWithOneCall(x);
    }
    // poly is a bare C object, so it is destructed by hand, after the last threads using it have
    // joined.
    jmath_xformPoly_destruct(&poly);
}

}  // namespace
