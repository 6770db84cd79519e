// What the C++-face tests share: point pairs under a known smooth warp, probe
// points, a keeper for C objects that construct themselves, and the check that
// two transforms map alike bit for bit (the wrapper calls the same C
// functions on the same data, so anything less is a fault).
#pragma once

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace cpptest {

using orbnlxf::Point;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A mild barrel distortion with a slight shear and shift, about the middle
// of a 600 x 400 field.
inline Point warp(Point p) {
    const double dx = p.x - 300.0, dy = p.y - 200.0;
    const double k = 1.0 - 0.04 * (dx * dx + dy * dy) / (400.0 * 400.0);
    return Point{300.0 + 1.02 * dx * k + 0.01 * dy + 5.0, 200.0 + 0.98 * dy * k - 0.02 * dx - 3.0};
}

struct Pairs {
    std::vector<Point> src;
    std::vector<Point> dst;
};

// Sources on a columns x rows grid over the field, destinations their warps.
inline Pairs gridPairs(int columns = 8, int rows = 6) {
    Pairs p;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) {
            const Point s{600.0 * i / (columns - 1), 400.0 * j / (rows - 1)};
            p.src.push_back(s);
            p.dst.push_back(warp(s));
        }
    return p;
}

// Points inside the field but off the grid.
inline std::vector<Point> probes() {
    return {{37.5, 12.25}, {300.0, 200.0}, {512.0, 77.0}, {123.4, 356.7}, {588.0, 391.0}, {250.5, 149.5}};
}

// A C object built by a function that constructs it, destructed when the
// keeper goes if the build succeeded.
template <class T, int32_t (*Destruct)(T *)>
class Built {
  public:
    template <class Build>
    explicit Built(Build build) : result_(build(&object_)) {}
    ~Built() {
        if (result_ >= 0) Destruct(&object_);
    }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    int32_t result() const { return result_; }
    T *get() { return &object_; }
    const T *get() const { return &object_; }
    const jmath_xform *base() const { return &object_.base; }

  private:
    T object_;
    int32_t result_;
};

// Both map every probe to exactly the same point (NaN fails).
inline void expectSameMapping(const jmath_xform *a, const jmath_xform *b, const std::vector<Point> &at) {
    for (const Point &p : at) {
        Point qa{kNaN, kNaN}, qb{kNaN, kNaN};
        ASSERT_GE(jmath_xform_mapPoint(a, &p, &qa), 0);
        ASSERT_GE(jmath_xform_mapPoint(b, &p, &qb), 0);
        EXPECT_EQ(qa.x, qb.x) << "at (" << p.x << ", " << p.y << ")";
        EXPECT_EQ(qa.y, qb.y) << "at (" << p.x << ", " << p.y << ")";
    }
}

inline double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

inline bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// x maps a point exactly as a default-constructed T does: the same code and
// the same result (NaN alike).
template <class T>
void expectLikeTheDefault(const T &x, const char *how) {
    const T plain;
    const Point at{3.0, 4.0};
    Point a{-1.0, -1.0}, b{-1.0, -1.0};
    EXPECT_EQ(x.tryMap(at, a), plain.tryMap(at, b)) << how;
    EXPECT_TRUE(sameNumber(a.x, b.x) && sameNumber(a.y, b.y)) << how << ": (" << a.x << ", " << a.y << ")";
}

// Empty braces are value initialisation for every value type and handle, in
// each form, whatever the standard and the exception mode; a template, so
// that each test build compiles it in its own mode.
template <class T>
void expectEmptyBracesGiveTheDefault(T fitted) {
    const T braced{};
    const T copyListed = {};
    expectLikeTheDefault(braced, "T x{}");
    expectLikeTheDefault(copyListed, "T x = {}");
    fitted = {};
    expectLikeTheDefault(fitted, "x = {}");
}

// One object of each kind that is not the default, built without exceptions.
struct NotDefault {
    static orbnlxf::Polar polar() {
        return orbnlxf::Polar::fromAnnulus(jmath_xformPolarAnnulus{300.0, 200.0, 20.0, 150.0, 0.2, 2.9, 1, 0});
    }
    static orbnlxf::Perspective perspective() {
        return orbnlxf::Perspective::fromMatrix(jmath_matrix3{1.1, 0.1, 4.0, -0.1, 0.9, 2.0, 1e-4, 2e-4, 1.0});
    }
    static orbnlxf::Poly poly() { return *orbnlxf::Poly::tryFit(gridPairs().src, gridPairs().dst, 3); }
    static orbnlxf::Deform deform() { return *orbnlxf::Deform::tryFit(gridPairs().src, gridPairs().dst); }
};

inline void expectEmptyBracesGiveTheDefaultForEveryType() {
    expectEmptyBracesGiveTheDefault(NotDefault::polar());
    expectEmptyBracesGiveTheDefault(NotDefault::perspective());
    expectEmptyBracesGiveTheDefault(NotDefault::poly());
    expectEmptyBracesGiveTheDefault(NotDefault::deform());
    expectEmptyBracesGiveTheDefault(*orbnlxf::SharedTransform::tryOf(NotDefault::poly()));
    expectEmptyBracesGiveTheDefault(*orbnlxf::SharedConstTransform::tryOf(NotDefault::deform()));
}

}  // namespace cpptest
