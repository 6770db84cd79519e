// The C++ face built as C++17 with -pedantic -Werror: the header's own Span
// takes what std::span takes and refuses what it refuses (a temporary for
// writing, a const container for writing), and the classes work through it.

#include "cppSupport.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <array>
#include <type_traits>
#include <vector>

// Checks the header's own Span, first at compile time by which arguments may construct it, then at
// run time by the addresses and sizes it reports. The last tests pass vectors straight to the
// wrapper classes, so that fitting, mapping and sharing go through the same conversions. This
// assertion comes first because with std::span in use the rest would test the wrong type, and
// because the fit used below reports failure by throwing.
static_assert(ORBNLXF_STD_SPAN == 0 && ORBNLXF_EXCEPTIONS == 1);

namespace {

using orbnlxf::Point;
using orbnlxf::Span;

static_assert(std::is_constructible_v<Span<Point>, std::vector<Point> &>);
static_assert(std::is_constructible_v<Span<const Point>, std::vector<Point> &>);
static_assert(std::is_constructible_v<Span<const Point>, const std::vector<Point> &>);
// A temporary may be read through a view, as in a call's argument, but it dies with the full
// expression, so a named view of it would dangle.
static_assert(std::is_constructible_v<Span<const Point>, std::vector<Point> &&>);
static_assert(std::is_constructible_v<Span<Point>, std::array<Point, 3> &>);
static_assert(std::is_constructible_v<Span<const Point>, Span<Point>>);
static_assert(!std::is_constructible_v<Span<Point>, std::vector<Point> &&>, "a temporary would be written");
static_assert(!std::is_constructible_v<Span<Point>, const std::vector<Point> &>);
// Converting back would drop const; only the direction from writable to read-only is open.
static_assert(!std::is_constructible_v<Span<Point>, Span<const Point>>);
static_assert(!std::is_constructible_v<Span<const Point>, std::vector<double> &>);
static_assert(!std::is_constructible_v<Span<const Point>, Point &>);

TEST(Cxx17Span, ViewsWhatItIsGiven) {
    std::vector<Point> v{{1, 2}, {3, 4}, {5, 6}};
    Point a[2] = {{7, 8}, {9, 10}};
    // fromPointer starts at v[1] with 2 elements, so its element 1 is v[2].
    const Span<Point> fromVector(v), fromArray(a), fromPointer(v.data() + 1, 2);
    const Span<const Point> readOnly = fromVector;
    EXPECT_EQ(fromVector.data(), v.data());
    EXPECT_EQ(fromVector.size(), 3u);
    EXPECT_EQ(fromArray.size(), 2u);
    EXPECT_EQ(&fromPointer[1], &v[2]);
    EXPECT_EQ(readOnly.end() - readOnly.begin(), 3);
    EXPECT_TRUE(Span<const Point>().empty());
}

// Each type is also assigned {} over an object that is not the default, so that the assignment has
// something to reset.
TEST(Cxx17Wrapper, EmptyBracesGiveTheDefaultObject) { cpptest::expectEmptyBracesGiveTheDefaultForEveryType(); }

TEST(Cxx17Wrapper, FitsMapsAndInvertsThroughTheOwnSpan) {
    const cpptest::Pairs p = cpptest::gridPairs();
    const orbnlxf::Poly poly = orbnlxf::Poly::fit(p.src, p.dst, 3);
    // Sized beforehand, because a span cannot grow the vector it writes to.
    std::vector<Point> mapped(p.src.size());
    poly.map(p.src, mapped);
    // The order-3 fit of the warp is within a few hundredths of a pixel.
    constexpr double kPolyFit = 0.05;
    for (size_t i = 0; i < p.src.size(); ++i) EXPECT_LE(cpptest::distance(mapped[i], p.dst[i]), kPolyFit) << i;
    EXPECT_LE(poly.residuals(p.src, p.dst).rms, kPolyFit);
    const orbnlxf::Poly back = poly.inverse();
    // The bound is doubled to 0.1 because the forward fit and the inverse can each add an error.
    EXPECT_LE(cpptest::distance(back.map(mapped[5]), p.src[5]), 2 * kPolyFit);

    const orbnlxf::SharedConstTransform shared = orbnlxf::SharedConstTransform::of(poly);
    EXPECT_TRUE(shared.holds<orbnlxf::Poly>());
    std::vector<Point> again(p.src.size());
    shared.map(p.src, again);
    // Exact equality is meant: the shared handle must give the very numbers poly gave.
    EXPECT_EQ(again[7].x, mapped[7].x);
    EXPECT_EQ(again[7].y, mapped[7].y);
}

}  // namespace
