// The C++ face built with -fno-exceptions: only the try* functions exist,
// the classes whose copies allocate are not copyable (they copy through
// tryClone and tryAssign), and failures arrive as codes and Results.

#include "cppSupport.h"
#include "faults.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

// Compile-time checks pin the build mode and which classes copy or move; the tests then take fits
// through mapping, residuals and a shared handle. A Result is tested before its value is used,
// while refused fits are asked only for their code. The last test repeats clone and assignment
// under injected allocation failures and judges each outcome by how the target maps.
static_assert(ORBNLXF_EXCEPTIONS == 0);

namespace {

using orbnlxf::Deform;
using orbnlxf::Perspective;
using orbnlxf::Point;
using orbnlxf::Polar;
using orbnlxf::Poly;
using orbnlxf::Result;

static_assert(!std::is_copy_constructible_v<Poly> && !std::is_copy_assignable_v<Poly>);
static_assert(!std::is_copy_constructible_v<Deform> && !std::is_copy_assignable_v<Deform>);
static_assert(std::is_copy_constructible_v<Polar> && std::is_copy_assignable_v<Perspective>,
              "copies that allocate nothing stay");
// Without exceptions a throwing move could report nothing, and moving is how a Poly leaves its
// Result below.
static_assert(std::is_nothrow_move_constructible_v<Poly> && std::is_nothrow_move_assignable_v<Deform>);

TEST(NoExceptions, FitsAndFailuresThroughCodes) {
    const cpptest::Pairs p = cpptest::gridPairs();
    Result<Poly> poly = Poly::tryFit(p.src, p.dst, 3);
    ASSERT_TRUE(poly) << jmath_xformResult_getName(poly.code());
    std::vector<Point> mapped(p.src.size());
    // Starts at 99 so that the 0 expected below proves the call wrote the count.
    size_t failed = 99;
    EXPECT_EQ(poly->tryMap(p.src, mapped, &failed), JMATH_OK);
    EXPECT_EQ(failed, 0u);
    orbnlxf::Residuals r;
    EXPECT_EQ(poly->tryResiduals(p.src, p.dst, r), JMATH_OK);
    constexpr double kPolyFit = 0.05;  // the order-3 fit of the warp
    EXPECT_LE(r.rms, kPolyFit);

    // Same pairs as the order-3 fit above, so the order alone causes the refusal.
    const Result<Poly> bad = Poly::tryFit(p.src, p.dst, 9);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.code(), JMATH_ERR_UNSUPPORTED);
    EXPECT_EQ(Deform::tryFit(p.src, p.dst, -2.0).code(), JMATH_ERR_NEGATIVE_SMOOTHNESS);
    EXPECT_STREQ(orbnlxf::Error(bad.code()).name(), "JMATH_ERR_UNSUPPORTED");

    const Result<orbnlxf::SharedConstTransform> shared = orbnlxf::SharedConstTransform::tryOf(*poly);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->holds<Poly>());
    Result<Poly> back = shared->tryCopyAs<Poly>();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *poly);
    Poly moved(std::move(*back));
    EXPECT_TRUE(moved == *poly);
}

TEST(NoExceptions, EmptyBracesGiveTheDefaultObject) { cpptest::expectEmptyBracesGiveTheDefaultForEveryType(); }

TEST(NoExceptions, CopiesUnderAllocationFailures) {
    const cpptest::Pairs p = cpptest::gridPairs();
    const Result<Deform> original = Deform::tryFit(p.src, p.dst);
    // Another grid and smoothness give a mapping that tells a kept target from an assigned one.
    const Result<Deform> other = Deform::tryFit(cpptest::gridPairs(3, 3).src, cpptest::gridPairs(3, 3).dst, 1.0);
    ASSERT_TRUE(original && other);
    const std::vector<Point> at = cpptest::probes();
    orbtest::expectAllocationFailuresHandled([&] {
        Result<Deform> target = other->tryClone();
        if (!target) return target.code();
        // The code is held back, not returned at once, because the target is checked after failure
        // too.
        const int32_t result = target->tryAssign(*original);
        // A failed assignment leaves the target as it was.
        cpptest::expectSameMapping(target->base(), result < 0 ? other->base() : original->base(), at);
        // Runs on both outcomes: a target whose assignment failed must still move and destruct.
        Deform moved(std::move(*target));
        return result;
    });
}

}  // namespace
