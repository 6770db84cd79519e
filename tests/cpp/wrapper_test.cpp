// The C++ face over every class: its fits against the C interface with the
// order of points turned, batch mapping, the generic operations, the error
// mapping of both failure styles, copies and moves (also through the
// allocation-failure loop), the shared handles, and every factory through the
// allocation-failure loop. Built as C++20 with -pedantic -Werror: Span is
// std::span here.

#include "cppSupport.h"
#include "faults.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(ORBNLXF_STD_SPAN == 1 && ORBNLXF_EXCEPTIONS == 1);
static_assert(std::is_same_v<orbnlxf::Span<const orbnlxf::Point>, std::span<const orbnlxf::Point>>);

namespace {

using cpptest::Built;
using cpptest::expectSameMapping;
using cpptest::gridPairs;
using cpptest::kNaN;
using cpptest::Pairs;
using orbnlxf::Deform;
using orbnlxf::Error;
using orbnlxf::Fit;
using orbnlxf::Perspective;
using orbnlxf::Point;
using orbnlxf::Polar;
using orbnlxf::Poly;
using orbnlxf::Result;
using orbnlxf::SharedConstTransform;
using orbnlxf::SharedTransform;

using CPoly = Built<jmath_xformPoly, jmath_xformPoly_destruct>;
using CDeform = Built<jmath_xformDeform, jmath_xformDeform_destruct>;
using CPerspective = Built<jmath_xformPerspective, jmath_xformPerspective_destruct>;

// The warp is fitted to well under a pixel by an order-3 polynomial and
// interpolated by the spline; a homography leaves its barrel part.
constexpr double kPolyFit = 0.05;
constexpr double kPerspectiveFit = 3.0;
// L(at) = T(at) for the tangent map, up to the rounding of terms of a few
// hundred.
constexpr double kValueAtPoint = 1e-9;
// Forward then inverse: exact maps to a few ulps of coordinates of a few
// hundred; the polynomial's inverse is a fit of its own, and the errors of
// the two fits add.
constexpr double kExactRoundTrip = 1e-9;
constexpr double kPolyRoundTrip = 2 * kPolyFit;
// Two exact four-point homographies, by unit squares and by the linear fit
// in normalised coordinates, agree to the conditioning of the fit.
constexpr double kTwoExactMethods = 1e-7;

constexpr double kHalfTurn = 3.14159265358979323846;
// The spline interpolates its pairs to the rounding of its solve.
constexpr double kSplineInterpolates = 1e-7;

const jmath_xformPolarAnnulus kRing{300.0, 200.0, 20.0, 250.0, 0.3, 2.8, 1, 1};
const jmath_xformPolarAnnulus kOtherRing{-10.0, 5.0, 1.0, 40.0, -1.0, 1.0, 0, 1};

// The shared part's owner is the record itself: what a byte copy of a record
// would break.
template <class T>
void expectOwnsItself(const T &x) {
    EXPECT_EQ(x.c().base.shared.owner, static_cast<const void *>(&x.c()));
}

// Both objects map every probe with the same result code, and to the same
// point when they succeed (NaN fails).
template <class A, class B>
void expectAlike(const A &a, const B &b, const std::vector<Point> &at = cpptest::probes()) {
    for (const Point &p : at) {
        Point qa{kNaN, kNaN}, qb{kNaN, kNaN};
        const int32_t ra = a.tryMap(p, qa), rb = b.tryMap(p, qb);
        EXPECT_EQ(ra, rb) << "at (" << p.x << ", " << p.y << ")";
        if (ra >= 0 && rb >= 0) {
            EXPECT_EQ(qa.x, qb.x) << "at (" << p.x << ", " << p.y << ")";
            EXPECT_EQ(qa.y, qb.y) << "at (" << p.x << ", " << p.y << ")";
        }
    }
}

double rmsOf(const std::vector<Point> &a, const std::vector<Point> &b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::pow(cpptest::distance(a[i], b[i]), 2);
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// Lines for the line fit: samples bent off vertical lines x = c (normal
// angle 0) and horizontal lines y = r (normal angle pi/2).
struct Lines {
    std::vector<Point> control, samples, points;
    std::vector<double> angles, weights;
};
Lines lineData() {
    Lines l;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) l.control.push_back({200.0 * i, 200.0 * j});
    for (int k = 0; k < 5; ++k)
        for (int m = 0; m < 6; ++m) {
            const double c = 150.0 * k, t = 80.0 * m;
            l.samples.push_back({c + 3.0 * std::sin(t / 50.0), t});
            l.points.push_back({c, t});
            l.angles.push_back(0.0);
            l.weights.push_back(1.0);
            const double r = 100.0 * k, u = 120.0 * m;
            l.samples.push_back({u, r + 2.0 * std::cos(u / 60.0)});
            l.points.push_back({u, r});
            l.angles.push_back(kHalfTurn / 2.0);
            l.weights.push_back(0.5);
        }
    return l;
}

// ---- Fits -------------------------------------------------------------------

TEST(WrapperFits, MatchTheCInterfaceWithTheOrderOfPointsTurned) {
    const Pairs p = gridPairs();
    const int32_t n = static_cast<int32_t>(p.src.size());
    const std::vector<Point> at = cpptest::probes();
    const double unfitted = rmsOf(p.src, p.dst);
    const Lines l = lineData();
    const int32_t lc = static_cast<int32_t>(l.control.size()), ls = static_cast<int32_t>(l.samples.size());

    // Each row builds one fit through the wrapper (sources first) and through
    // C (destinations first), and bounds the wrapper's residual on the pairs
    // (0: not a pair fit).
    const struct {
        const char *name;
        std::function<void(double)> run;
        double residual;
    } rows[] = {
        {"perspective, nonlinear",
         [&](double bound) {
             const Perspective w = Perspective::fromPoints(p.src, p.dst);
             const CPerspective c(
                 [&](auto *x) { return jmath_xformPerspective_constructPoints(x, p.dst.data(), p.src.data(), n); });
             ASSERT_GE(c.result(), 0);
             EXPECT_TRUE(w == Perspective::fromMatrix(c.get()->matrix));
             EXPECT_LE(w.residuals(p.src, p.dst).rms, bound);
         },
         kPerspectiveFit},
        {"perspective, linear",
         [&](double bound) {
             const Perspective w = Perspective::fromPoints(p.src, p.dst, Fit::Linear);
             const CPerspective c([&](auto *x) {
                 return jmath_xformPerspective_constructPointsAllowNonUnique(x, p.dst.data(), p.src.data(), n);
             });
             ASSERT_GE(c.result(), 0);
             EXPECT_TRUE(w == Perspective::fromMatrix(c.get()->matrix));
             EXPECT_LE(w.residuals(p.src, p.dst).rms, bound);
         },
         kPerspectiveFit},
        {"perspective, unit square",
         [&](double) {
             const Perspective w = Perspective::fromUnitSquare(p.dst[0], p.dst[7], p.dst[40], p.dst[47]);
             const CPerspective c([&](auto *x) {
                 return jmath_xformPerspective_construct4Points(x, &p.dst[0], &p.dst[7], &p.dst[40], &p.dst[47]);
             });
             ASSERT_GE(c.result(), 0);
             EXPECT_TRUE(w == Perspective::fromMatrix(c.get()->matrix));
         },
         0.0},
        {"polynomial, order 3",
         [&](double bound) {
             const Poly w = Poly::fit(p.src, p.dst, 3);
             const CPoly c(
                 [&](auto *x) { return jmath_xformPoly_constructPoints(x, p.dst.data(), p.src.data(), n, 3); });
             ASSERT_GE(c.result(), 0);
             int32_t equal = 0;
             EXPECT_GE(jmath_xformPoly_compareEqual(&w.c(), c.get(), &equal), 0);
             EXPECT_EQ(equal, 1);
             EXPECT_EQ(w.order(), 3);
             EXPECT_LE(w.residuals(p.src, p.dst).rms, bound);
         },
         kPolyFit},
        {"deformation, interpolating",
         [&](double bound) {
             const Deform w = Deform::fit(p.src, p.dst);
             const CDeform c(
                 [&](auto *x) { return jmath_xformDeform_constructPoints(x, p.dst.data(), p.src.data(), n, 0.0); });
             ASSERT_GE(c.result(), 0);
             expectSameMapping(w.base(), c.base(), at);
             EXPECT_LE(w.residuals(p.src, p.dst).rms, bound);
         },
         kSplineInterpolates},
        {"deformation, smoothed",
         [&](double) {
             const Deform w = Deform::fit(p.src, p.dst, 2.0);
             const CDeform c(
                 [&](auto *x) { return jmath_xformDeform_constructPoints(x, p.dst.data(), p.src.data(), n, 2.0); });
             ASSERT_GE(c.result(), 0);
             EXPECT_EQ(w.smoothness(), 2.0);
             expectSameMapping(w.base(), c.base(), at);
         },
         0.0},
        {"deformation, to pairs",
         [&](double bound) {
             const std::vector<Point> control(p.src.begin(), p.src.begin() + 12);
             double mean = kNaN, cMean = kNaN;
             const Deform w = Deform::fitToPairs(control, p.src, p.dst, &mean);
             std::vector<Point> targets(control.size());
             ASSERT_GE(jmath_xformDeform_lsFitPoints(control.data(), 12, p.src.data(), p.dst.data(), n, &cMean,
                                                     targets.data()),
                       0);
             const CDeform c([&](auto *x) {
                 return jmath_xformDeform_constructPoints(x, targets.data(), control.data(), 12, 0.0);
             });
             ASSERT_GE(c.result(), 0);
             EXPECT_EQ(mean, cMean);
             expectSameMapping(w.base(), c.base(), at);
             EXPECT_LE(w.residuals(p.src, p.dst).rms, bound);
         },
         unfitted / 5.0},
        {"deformation, to lines, weighted and unweighted",
         [&](double) {
             const Deform w = Deform::fitToLines(l.control, l.samples, l.points, l.angles, l.weights, 0.5);
             const CDeform c([&](auto *x) {
                 return jmath_xformDeform_constructLSPt2Line(x, l.control.data(), lc, l.points.data(), l.angles.data(),
                                                             l.samples.data(), l.weights.data(), ls, 0.5);
             });
             ASSERT_GE(c.result(), 0);
             expectSameMapping(w.base(), c.base(), at);
             // No weights: the wrapper passes all ones.
             const std::vector<double> ones(l.samples.size(), 1.0);
             const Deform unweighted = Deform::fitToLines(l.control, l.samples, l.points, l.angles);
             const CDeform cOnes([&](auto *x) {
                 return jmath_xformDeform_constructLSPt2Line(x, l.control.data(), lc, l.points.data(), l.angles.data(),
                                                             l.samples.data(), ones.data(), ls, 0.0);
             });
             ASSERT_GE(cOnes.result(), 0);
             expectSameMapping(unweighted.base(), cOnes.base(), at);
         },
         0.0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.run(row.residual);
    }
}

TEST(WrapperFits, ExactFourPairsMatchEachPairAndTheLinearFit) {
    const std::vector<Point> src{{10.0, 20.0}, {410.0, 35.0}, {30.0, 300.0}, {395.0, 280.0}};
    const std::vector<Point> dst{{-5.0, 0.0}, {500.0, 10.0}, {20.0, 420.0}, {610.0, 380.0}};
    const Perspective exact = Perspective::fromPoints(src, dst, Fit::Exact4);
    const Perspective linear = Perspective::fromPoints(src, dst, Fit::Linear);
    for (size_t i = 0; i < 4; ++i) EXPECT_LE(cpptest::distance(exact.map(src[i]), dst[i]), kExactRoundTrip) << i;
    for (const Point &q : cpptest::probes())
        EXPECT_LE(cpptest::distance(exact.map(q), linear.map(q)), kTwoExactMethods) << q.x << ", " << q.y;
}

// ---- Mapping and the generic operations --------------------------------------

struct Samples {
    Pairs pairs = gridPairs();
    Polar polar = Polar::fromAnnulus(kRing);
    Perspective perspective = Perspective::fromPoints(pairs.src, pairs.dst);
    Poly poly = Poly::fit(pairs.src, pairs.dst, 3);
    Deform deform = Deform::fit(pairs.src, pairs.dst);
};

// Batch and single mapping agree, in place too; the tangent map agrees with
// the mapping at its point (not the polar one: its translation is the mapped
// point, its matrix the local frame); forward then inverse comes back.
template <class T>
void checkOperations(const T &x, bool linear, const std::vector<Point> &at, double roundTrip,
                     bool tangentAgrees = true) {
    std::vector<Point> batch(at.size(), Point{kNaN, kNaN});
    size_t failed = 99;
    ASSERT_EQ(x.tryMap(at, batch, &failed), JMATH_OK);
    EXPECT_EQ(failed, 0u);
    std::vector<Point> inPlace = at;
    x.map(inPlace, inPlace);
    for (size_t i = 0; i < at.size(); ++i) {
        const Point single = x.map(at[i]);
        // The batch path may group the arithmetic differently.
        EXPECT_LE(cpptest::distance(batch[i], single), kValueAtPoint) << i;
        EXPECT_EQ(inPlace[i].x, batch[i].x) << i;
        EXPECT_EQ(inPlace[i].y, batch[i].y) << i;

        const orbnlxf::Affine tangent = x.linearize(at[i]);
        Point there{kNaN, kNaN};
        ASSERT_GE(jmath_xformLinear_mapPoint(&tangent, &at[i], &there), 0);
        if (tangentAgrees) {
            EXPECT_LE(cpptest::distance(there, single), kValueAtPoint) << i;
        }

        EXPECT_LE(cpptest::distance(x.inverse().map(single), at[i]), roundTrip) << i;
    }
    EXPECT_EQ(x.isLinear(), linear);
}

TEST(WrapperOperations, EveryClassDirectlyAndThroughAHandle) {
    const Samples s;
    const std::vector<Point> at = cpptest::probes();
    // The spline's inverse interpolates the reversed pairs: it comes back
    // exactly only at the fitted points.
    const std::vector<Point> controls(s.pairs.src.begin(), s.pairs.src.begin() + 6);
    {
        SCOPED_TRACE("polar");
        checkOperations(s.polar, false, at, kExactRoundTrip, false);
        checkOperations(SharedConstTransform::of(s.polar), false, at, kExactRoundTrip, false);
    }
    {
        SCOPED_TRACE("perspective");
        checkOperations(s.perspective, false, at, kExactRoundTrip);
        checkOperations(SharedTransform::of(s.perspective), false, at, kExactRoundTrip);
        checkOperations(Perspective(), true, at, kExactRoundTrip);
    }
    {
        SCOPED_TRACE("polynomial");
        checkOperations(s.poly, false, at, kPolyRoundTrip);
        checkOperations(SharedConstTransform::of(s.poly), false, at, kPolyRoundTrip);
        checkOperations(Poly(), true, at, kExactRoundTrip);
    }
    {
        SCOPED_TRACE("deformation");
        checkOperations(s.deform, false, controls, kSplineInterpolates);
        checkOperations(SharedTransform::of(s.deform), false, controls, kSplineInterpolates);
        checkOperations(Deform(), true, at, kExactRoundTrip);
    }
    // The wrapper maps one C call per point or per range: exactly the C results.
    expectAlike(SharedConstTransform::of(s.deform), s.deform);
    expectAlike(SharedTransform::of(s.polar), s.polar);
}

TEST(WrapperOperations, FailingPointsInABatch) {
    // x' = x / (1 - x/100): x = 100 is the vanishing line.
    const Perspective p = Perspective::fromMatrix(jmath_matrix3{1, 0, 0, 0, 1, 0, -0.01, 0, 1});
    const std::vector<Point> in{{0.0, 0.0}, {100.0, 3.0}, {50.0, 1.0}, {100.0, -7.0}};
    std::vector<Point> out(in.size());
    size_t failed = 0;
    EXPECT_EQ(p.tryMap(in, out, &failed), JMATH_ERR_DEGENERATE);
    EXPECT_EQ(failed, 2u);
    EXPECT_TRUE(std::isnan(out[1].x) && std::isnan(out[1].y) && std::isnan(out[3].x));
    EXPECT_EQ(out[2].x, 100.0);
    EXPECT_EQ(out[2].y, 2.0);

    // Through an empty handle nothing maps: every point fails, written as
    // (NaN, NaN); unequal ranges are refused.
    EXPECT_EQ(SharedTransform().tryMap(in, out, &failed), JMATH_ERR_NULL_ARGUMENT);
    EXPECT_EQ(failed, in.size());
    for (const Point &q : out) EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y));
    out.assign(in.size(), Point{1.0, 1.0});
    EXPECT_EQ(SharedConstTransform().tryMap(in, out, &failed), JMATH_ERR_NULL_ARGUMENT);
    for (const Point &q : out) EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y));
    EXPECT_EQ(p.tryMap(in, std::span<Point>(out).first(3), &failed), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(failed, 0u);
}

// ---- The error mapping, both ways ----------------------------------------------

TEST(WrapperErrors, EachFailureGivesItsCodeAndThrowsIt) {
    const Samples s;
    const Pairs &p = s.pairs;
    const std::vector<Point> nine(p.src.begin(), p.src.begin() + 9), three(p.src.begin(), p.src.begin() + 3),
        two(p.src.begin(), p.src.begin() + 2), five(p.src.begin(), p.src.begin() + 5);
    std::vector<Point> withNaN = p.src;
    withNaN[4].y = kNaN;
    const std::vector<Point> collinear{{0, 0}, {1, 1}, {2, 2}, {5, 1}};
    const std::vector<Point> square{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Collinear sources that a composition of unit-square maps once took
    // for a homography, with entries near 1e18 missing the pairs by 2.5e3.
    const std::vector<Point> collinearLast{{0, 0}, {1, 0}, {0, 1}, {2, 0}};
    const std::vector<Point> quad{{10, 20}, {110, 25}, {15, 130}, {120, 140}};
    const orbnlxf::Affine stretch{0.0, 0.0, {2.0, 0.0, 0.0, 1.0}};
    const Perspective zero = Perspective::fromMatrix(jmath_matrix3{});
    Deform deform = s.deform;
    orbnlxf::Affine affine{};
    Point out{};
    orbnlxf::Residuals residuals;
    std::vector<Point> mapped(5);
    bool linear = false;

    // try: the code from the non-throwing form; raise: the throwing form.
    const struct {
        const char *name;
        int32_t code;
        std::function<int32_t()> tryIt;
        std::function<void()> raise;
    } rows[] = {
        {"polynomial order 0", JMATH_ERR_BAD_ORDER, [&] { return Poly::tryFit(p.src, p.dst, 0).code(); },
         [&] { (void)Poly::fit(p.src, p.dst, 0); }},
        {"polynomial order 6", JMATH_ERR_UNSUPPORTED, [&] { return Poly::tryFit(p.src, p.dst, 6).code(); },
         [&] { (void)Poly::fit(p.src, p.dst, 6); }},
        {"9 pairs for order 3", JMATH_ERR_FEW_POINTS_FOR_ORDER, [&] { return Poly::tryFit(nine, nine, 3).code(); },
         [&] { (void)Poly::fit(nine, nine, 3); }},
        {"ranges of unequal length", JMATH_ERR_BAD_SHAPE, [&] { return Poly::tryFit(p.src, nine, 1).code(); },
         [&] { (void)Poly::fit(p.src, nine, 1); }},
        {"a homography from 3 pairs", JMATH_ERR_FEW_POINTS,
         [&] { return Perspective::tryFromPoints(three, three).code(); },
         [&] { (void)Perspective::fromPoints(three, three); }},
        {"exactly four from three", JMATH_ERR_FEW_POINTS,
         [&] { return Perspective::tryFromPoints(three, three, Fit::Exact4).code(); },
         [&] { (void)Perspective::fromPoints(three, three, Fit::Exact4); }},
        {"exactly four from five", JMATH_ERR_BAD_SHAPE,
         [&] { return Perspective::tryFromPoints(five, five, Fit::Exact4).code(); },
         [&] { (void)Perspective::fromPoints(five, five, Fit::Exact4); }},
        {"exactly four, three sources collinear", JMATH_ERR_DEGENERATE,
         [&] { return Perspective::tryFromPoints(collinear, square, Fit::Exact4).code(); },
         [&] { (void)Perspective::fromPoints(collinear, square, Fit::Exact4); }},
        {"exactly four, p00 p10 p11 of the sources collinear", JMATH_ERR_DEGENERATE,
         [&] { return Perspective::tryFromPoints(collinearLast, quad, Fit::Exact4).code(); },
         [&] { (void)Perspective::fromPoints(collinearLast, quad, Fit::Exact4); }},
        {"exactly four, three destinations collinear", JMATH_ERR_DEGENERATE,
         [&] { return Perspective::tryFromPoints(quad, collinearLast, Fit::Exact4).code(); },
         [&] { (void)Perspective::fromPoints(quad, collinearLast, Fit::Exact4); }},
        {"negative smoothness", JMATH_ERR_NEGATIVE_SMOOTHNESS,
         [&] { return Deform::tryFit(p.src, p.dst, -1.0).code(); }, [&] { (void)Deform::fit(p.src, p.dst, -1.0); }},
        {"a spline from 2 pairs", JMATH_ERR_FEW_ACTIVE_POINTS, [&] { return Deform::tryFit(two, two).code(); },
         [&] { (void)Deform::fit(two, two); }},
        {"a NaN source", JMATH_ERR_BAD_POINTS, [&] { return Deform::tryFit(withNaN, p.dst).code(); },
         [&] { (void)Deform::fit(withNaN, p.dst); }},
        {"targets of the wrong count", JMATH_ERR_BAD_SHAPE, [&] { return deform.tryUpdate(nine); },
         [&] { deform.update(nine); }},
        {"a polar transform not set up", JMATH_ERR_SINGULAR, [&] { return Polar().tryMap(out, out); },
         [&] { (void)Polar().map(out); }},
        {"polar with unequal scales", JMATH_ERR_NONUNIFORM_SCALE,
         [&] { return Polar::tryComposed(s.polar, stretch).code(); },
         [&] { (void)Polar::composed(s.polar, stretch); }},
        {"order 3 linearised without a point", JMATH_ERR_NEEDS_POINT, [&] { return s.poly.tryLinearize(affine); },
         [&] { (void)s.poly.linearize(); }},
        {"inverse of the zero matrix", JMATH_ERR_SINGULAR, [&] { return zero.tryInverse().code(); },
         [&] { (void)zero.inverse(); }},
        {"residual ranges of unequal length", JMATH_ERR_BAD_SHAPE,
         [&] { return s.poly.tryResiduals(p.src, nine, residuals); }, [&] { (void)s.poly.residuals(p.src, nine); }},
        {"mapping ranges of unequal length", JMATH_ERR_BAD_SHAPE, [&] { return s.poly.tryMap(nine, mapped); },
         [&] { s.poly.map(nine, mapped); }},
        {"an empty handle", JMATH_ERR_NULL_ARGUMENT, [&] { return SharedTransform().tryIsLinear(linear); },
         [&] { (void)SharedConstTransform().isLinear(); }},
        {"a copy as another class", JMATH_ERR_NOT_SUPPORTED,
         [&] { return SharedTransform::of(s.poly).tryCopyAs<Deform>().code(); },
         [&] { (void)SharedTransform::of(s.poly).copyAs<Deform>(); }},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.tryIt(), row.code) << row.name;
        try {
            row.raise();
            ADD_FAILURE() << row.name << ": nothing thrown";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), row.code) << row.name;
            EXPECT_STREQ(e.name(), jmath_xformResult_getName(row.code)) << row.name;
        }
    }
    // The failed update left the spline as it was.
    expectAlike(deform, s.deform);
}

// ---- Copies and moves -------------------------------------------------------------

template <class T>
struct Make;
template <>
struct Make<Polar> {
    static Polar first() { return Polar::fromAnnulus(kRing); }
    static Polar second() { return Polar::fromAnnulus(kOtherRing).inverse(); }
};
template <>
struct Make<Perspective> {
    static Perspective first() { return Perspective::fromPoints(gridPairs().src, gridPairs().dst); }
    static Perspective second() { return Perspective::fromMatrix(jmath_matrix3{2, 0, 1, 0, 3, -4, 0.001, 0, 1}); }
};
template <>
struct Make<Poly> {
    static Poly first() { return Poly::fit(gridPairs().src, gridPairs().dst, 3); }
    static Poly second() { return Poly::fit(gridPairs(4, 4).src, gridPairs(4, 4).dst, 2); }
};
template <>
struct Make<Deform> {
    static Deform first() { return Deform::fit(gridPairs().src, gridPairs().dst); }
    static Deform second() { return Deform::fit(gridPairs(3, 3).src, gridPairs(3, 3).dst, 1.0); }
};

template <class T>
class WrapperLifeCycle : public ::testing::Test {};
using Classes = ::testing::Types<Polar, Perspective, Poly, Deform>;
TYPED_TEST_SUITE(WrapperLifeCycle, Classes);

TYPED_TEST(WrapperLifeCycle, CopiesAndMovesKeepEachObjectWhole) {
    using T = TypeParam;
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
    const orbtest::Baseline before;
    {
        const T original = Make<T>::first();
        const T reference = Make<T>::first();
        const T fresh;

        T copy(original);
        expectAlike(copy, original);
        T moved(std::move(copy));
        expectAlike(moved, reference);
        expectAlike(copy, fresh);  // a moved-from object is the default one

        T target = Make<T>::second();
        target = std::move(moved);
        expectAlike(target, reference);
        expectAlike(moved, fresh);

        T &alias = target;
        target = alias;
        target = std::move(alias);
        expectAlike(target, reference);

        T other = Make<T>::second();
        other = original;
        expectAlike(other, reference);
        std::swap(other, target);
        expectAlike(other, reference);
        for (const T *x : std::initializer_list<const T *>{&original, &copy, &moved, &target, &other})
            expectOwnsItself(*x);

        // A growing vector moves its elements.
        std::vector<T> many;
        for (int i = 0; i < 9; ++i) many.push_back(i % 2 == 0 ? original : Make<T>::second());
        expectAlike(many[8], reference);
        expectAlike(many[0], reference);
        for (const T &x : many) expectOwnsItself(x);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
    EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects);
}

TYPED_TEST(WrapperLifeCycle, CopiesUnderAllocationFailures) {
    using T = TypeParam;
    const T original = Make<T>::first();
    const T reference = Make<T>::first();
    const T second = Make<T>::second();
    const auto untouched = [&] { expectAlike(original, reference); };

    // Copy construction and assignment between objects of different sizes,
    // then moves: the throwing forms.
    orbtest::expectAllocationFailuresHandled(
        [&] {
            try {
                T target(second);
                T copy(original);
                target = copy;
                T moved(std::move(copy));
                target = std::move(moved);
                expectAlike(target, reference);
                return JMATH_OK;
            } catch (const Error &e) {
                return e.code();
            }
        },
        untouched);

    // The non-throwing forms; a failed assignment leaves its target alone.
    orbtest::expectAllocationFailuresHandled(
        [&] {
            Result<T> target = second.tryClone();
            if (!target) return target.code();
            const int32_t result = target->tryAssign(original);
            expectAlike(*target, result < 0 ? second : reference);
            return result;
        },
        untouched);
}

// Value types and handles alike, under C++20 with exceptions (the C++17 and
// exception-free builds run the same check in their own modes).
TEST(WrapperLifeCycleBraces, EmptyBracesGiveTheDefaultObject) { cpptest::expectEmptyBracesGiveTheDefaultForEveryType(); }

// ---- Shared handles ------------------------------------------------------------------

template <class H>
std::array<bool, 4> heldClasses(const H &h) {
    return {h.template holds<Polar>(), h.template holds<Perspective>(), h.template holds<Poly>(),
            h.template holds<Deform>()};
}

TEST(WrapperShared, HandlesKnowTheClassTheyHold) {
    const Samples s;
    const Poly affine = Poly::fit(s.pairs.src, s.pairs.dst, 1);
    const struct {
        const char *name;
        SharedTransform handle;
        std::array<bool, 4> holds;
    } rows[] = {
        {"polar", SharedTransform::of(s.polar), {true, false, false, false}},
        {"perspective", SharedTransform::of(s.perspective), {false, true, false, false}},
        {"polynomial", SharedTransform::of(s.poly), {false, false, true, false}},
        {"deformation", SharedTransform::of(s.deform), {false, false, false, true}},
        {"the inverse of an order-1 polynomial (an orbmath linear map)", SharedTransform::of(affine).inverse(),
         {false, false, false, false}},
        {"an orbmath linear map", SharedTransform::ofLinear(orbnlxf::Affine{1, 2, {1, 0, 0, 1}}),
         {false, false, false, false}},
        {"empty", SharedTransform(), {false, false, false, false}},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(heldClasses(row.handle), row.holds) << row.name;
        EXPECT_EQ(heldClasses(SharedConstTransform(row.handle)), row.holds) << row.name;
    }
}

TEST(WrapperShared, CopiesShareMovesPassOnAndOperationsReachTheObject) {
    const Samples s;
    const orbtest::Baseline before;
    {
        SharedTransform a = SharedTransform::of(s.poly);
        SharedTransform b = a;
        const SharedConstTransform view = a;
        EXPECT_EQ(b.base(), a.base());
        EXPECT_EQ(view.base(), a.base());
        a.reset();
        EXPECT_TRUE(a.empty());
        expectAlike(b, s.poly);

        SharedTransform c(std::move(b));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(c.base(), view.base());
        b = std::move(c);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(b.base(), view.base());

        // A clone is a copy of its own; a copy back out compares equal.
        const SharedTransform clone = b.clone();
        EXPECT_NE(clone.base(), b.base());
        expectAlike(clone, s.poly);
        EXPECT_TRUE(view.copyAs<Poly>() == s.poly);

        // outer after inner: the deformation first, then the homography.
        const SharedTransform composed = SharedTransform::of(s.perspective).compose(s.deform);
        for (const Point &q : cpptest::probes())
            EXPECT_LE(cpptest::distance(composed.map(q), s.perspective.map(s.deform.map(q))), kValueAtPoint);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
    EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects);
}

// ---- No deformation is handed out unsolved --------------------------------------

bool heldSolved(const jmath_xform *x) {
    // A deformation record begins with its base.
    return x != nullptr && reinterpret_cast<const jmath_xformDeform *>(x)->isSolved == 1;
}

// Every path that receives an object the library may leave unsolved (an
// inverse, a copy of an unsolved record) hands out a solved one, mapping
// exactly as the object solved by its first use; a const source is never
// written (it stays unsolved).
TEST(WrapperSolves, EveryDeformationHandedOutIsSolvedAndNoSourceIsWritten) {
    const Samples s;
    Deform record;  // unsolved by C, which the wrapper never hands out
    ASSERT_GE(jmath_xformDeform_getInverse(&s.deform.c(), &record.c()), 0);
    ASSERT_FALSE(record.isSolved());
    // The C entry point solves the copy it puts into a handle.
    SharedTransform filledByC;
    ASSERT_GE(jmath_xformPtrh_assignDeform(filledByC.handle(), &record.c()), 0);
    ASSERT_TRUE(heldSolved(filledByC.base()));
    const Deform &source = record;
    // The reference: a copy of the record, solved in place by its first mapping.
    Deform reference;
    ASSERT_GE(jmath_xformDeform_getInverse(&s.deform.c(), &reference.c()), 0);
    Point first{};
    ASSERT_GE(reference.tryMap(Point{1.0, 2.0}, first), 0);

    Deform copyAssigned = Make<Deform>::second();
    copyAssigned = source;
    Deform tryAssigned = Make<Deform>::second();
    ASSERT_GE(tryAssigned.tryAssign(source), 0);
    struct Row {
        const char *name;
        Deform object;
    };
    const Row values[] = {
        {"inverse()", s.deform.inverse()},
        {"copy of an unsolved record", Deform(source)},
        {"tryClone of an unsolved record", *source.tryClone()},
        {"copy assignment from an unsolved record", std::move(copyAssigned)},
        {"tryAssign from an unsolved record", std::move(tryAssigned)},
        {"copyAs from a handle the C entry point filled", filledByC.copyAs<Deform>()},
        {"copyAs of a handle's inverse", SharedTransform::of(s.deform).inverse().copyAs<Deform>()},
    };
    for (const Row &row : values) {
        EXPECT_TRUE(row.object.isSolved()) << row.name;
        expectAlike(row.object, reference);
    }
    const struct {
        const char *name;
        SharedConstTransform handle;
    } handles[] = {
        {"handle of an unsolved record", SharedTransform::of(source)},
        {"const handle of an unsolved record", SharedConstTransform::of(source)},
        {"a handle's inverse", SharedTransform::of(s.deform).inverse()},
        {"a const handle's inverse", SharedConstTransform::of(s.deform).inverse()},
        {"clone of a handle the C entry point filled", filledByC.clone()},
    };
    for (const auto &row : handles) {
        EXPECT_TRUE(row.handle.holds<Deform>()) << row.name;
        EXPECT_TRUE(heldSolved(row.handle.base())) << row.name;
        expectAlike(row.handle, reference);
    }
    EXPECT_FALSE(record.isSolved());
}

// A fresh inverse, as a value and in a handle, mapped from several threads at
// once from its first use on: each thread maps as one thread does, and no
// thread writes it (the thread sanitizer's stage runs the suites named
// *Threads*).
TEST(WrapperThreads, AFreshInverseIsMappedFromEightThreadsAtOnce) {
    constexpr int kThreads = 8;
    const Samples s;
    std::vector<Point> at = cpptest::probes();
    at.insert(at.end(), s.pairs.dst.begin(), s.pairs.dst.end());
    std::vector<Point> expected(at.size());
    s.deform.inverse().map(at, expected);

    const auto mapAtOnce = [&](const auto &transform) {
        std::atomic<int> ready{0};
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                // Half the threads map one point at a time, half the range.
                std::vector<Point> got(at.size(), Point{kNaN, kNaN});
                if (t % 2 == 0) {
                    for (size_t i = 0; i < at.size(); ++i)
                        if (transform.tryMap(at[i], got[i]) < 0) ++mismatches[t];
                } else if (transform.tryMap(at, got) < 0) {
                    ++mismatches[t];
                }
                for (size_t i = 0; i < at.size(); ++i)
                    if (!(cpptest::distance(got[i], expected[i]) <= kValueAtPoint)) ++mismatches[t];
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    };
    {
        SCOPED_TRACE("value");
        const Deform inverse = s.deform.inverse();
        mapAtOnce(inverse);
    }
    {
        SCOPED_TRACE("handle");
        const SharedConstTransform inverse = SharedConstTransform::of(s.deform).inverse();
        mapAtOnce(inverse);
    }
}

// ---- Everything that allocates, through the allocation-failure loop -----------------

TEST(WrapperFaults, FactoriesAndHandleOperations) {
    const Samples s;
    const Pairs &p = s.pairs;
    const Lines l = lineData();
    const std::vector<Point> control(p.src.begin(), p.src.begin() + 12);
    // What the wrapper never hands out itself: a record left unsolved by C.
    Deform unsolved;
    ASSERT_GE(jmath_xformDeform_getInverse(&s.deform.c(), &unsolved.c()), 0);
    SharedTransform holdsUnsolved;
    ASSERT_GE(jmath_xformPtrh_assignDeform(holdsUnsolved.handle(), &unsolved.c()), 0);

    // A scenario returns the code of its one call, releasing what it got.
    const struct {
        const char *name;
        std::function<int32_t()> scenario;
        int32_t expected;  // 0: any failure code (the call translates allocation failures)
    } rows[] = {
        {"polynomial fit", [&] { return Poly::tryFit(p.src, p.dst, 3).code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"polynomial inverse", [&] { return s.poly.tryInverse().code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"homography, nonlinear", [&] { return Perspective::tryFromPoints(p.src, p.dst).code(); }, 0},
        {"homography, linear", [&] { return Perspective::tryFromPoints(p.src, p.dst, Fit::Linear).code(); }, 0},
        {"spline fit", [&] { return Deform::tryFit(p.src, p.dst, 0.5).code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"spline fit to pairs", [&] { return Deform::tryFitToPairs(control, p.src, p.dst).code(); },
         JSYS_ERR_OUT_OF_MEMORY},
        {"spline fit to lines, no weights",
         [&] { return Deform::tryFitToLines(l.control, l.samples, l.points, l.angles).code(); },
         JSYS_ERR_OUT_OF_MEMORY},
        {"spline init and update",
         [&] {
             Deform d;
             int32_t result = d.tryInit(control, 0.0);
             if (result >= 0) result = d.tryUpdate(std::vector<Point>(p.dst.begin(), p.dst.begin() + 12));
             return result;
         },
         JSYS_ERR_OUT_OF_MEMORY},
        {"spline inverse, solved before it is handed out",
         [&] {
             Result<Deform> inverse = s.deform.tryInverse();
             Point q{};
             return inverse ? inverse->tryMap(p.dst[3], q) : inverse.code();
         },
         JSYS_ERR_OUT_OF_MEMORY},
        {"residuals of a copy of an unsolved record",
         [&] {
             Result<Deform> copy = unsolved.tryClone();
             orbnlxf::Residuals r;
             return copy ? copy->tryResiduals(p.dst, p.src, r) : copy.code();
         },
         JSYS_ERR_OUT_OF_MEMORY},
        {"assignment from an unsolved record",
         [&] {
             Result<Deform> target = Deform::tryFit(gridPairs(3, 3).src, gridPairs(3, 3).dst);
             return target ? target->tryAssign(unsolved) : target.code();
         },
         JSYS_ERR_OUT_OF_MEMORY},
        {"handle of an unsolved record", [&] { return SharedConstTransform::tryOf(unsolved).code(); },
         JSYS_ERR_OUT_OF_MEMORY},
        {"copy out of a handle holding an unsolved spline",
         [&] { return holdsUnsolved.tryCopyAs<Deform>().code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"handle of a spline", [&] { return SharedConstTransform::tryOf(s.deform).code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"handle of a linear map", [&] { return SharedTransform::tryOfLinear(orbnlxf::Affine{}).code(); },
         JSYS_ERR_OUT_OF_MEMORY},
        {"clone of a handle", [&] { return SharedTransform::of(s.poly).tryClone().code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"inverse through a handle", [&] { return SharedConstTransform::of(s.deform).tryInverse().code(); },
         JSYS_ERR_OUT_OF_MEMORY},
        {"composition through a handle",
         [&] { return SharedTransform::of(s.polar).tryCompose(s.poly).code(); }, JSYS_ERR_OUT_OF_MEMORY},
        {"copy out of a handle", [&] { return SharedTransform::of(s.deform).tryCopyAs<Deform>().code(); },
         JSYS_ERR_OUT_OF_MEMORY},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The handle factories inside the scenarios that build their input
        // with the throwing of() are fault sites too: catch what they throw.
        const int64_t sites = orbtest::expectAllocationFailuresHandled(
            [&] {
                try {
                    return row.scenario();
                } catch (const Error &e) {
                    return e.code();
                }
            },
            {}, orbtest::FaultLoopOptions{row.expected});
        EXPECT_GT(sites, 0) << "the scenario allocates nothing: it tests nothing here";
        if (::testing::Test::HasFailure()) return;
    }
}

// The data-driven spline through the C++ face: the same objects and
// figures as the C calls, the mask sized by the pairs, failures as codes.
TEST(WrapperDeformAuto, ChoosesRejectsAndLeavesOutAsTheCInterface) {
    Pairs p = gridPairs(9, 7);
    for (std::size_t i = 0; i < p.dst.size(); ++i) p.dst[i].x += 0.4 * std::sin(1.7 * static_cast<double>(i));
    orbnlxf::SmoothingReport report{};
    const Deform chosen = Deform::fit(p.src, p.dst, orbnlxf::Smoothing::gcv(), &report);
    jmath_xformDeform c;
    jmath_xformDeformSmoothing cReport{};
    ASSERT_GE(jmath_xformDeform_constructSmoothed(&c, p.dst.data(), p.src.data(), static_cast<int32_t>(p.src.size()),
                                                  JMATH_DEFORM_SMOOTHING_GCV, &cReport),
              0);
    EXPECT_EQ(report.smoothness, cReport.smoothness);
    EXPECT_EQ(chosen.smoothness(), cReport.smoothness);
    EXPECT_LE(std::fabs(chosen.effectiveDof() - cReport.effectiveDof), 1e-6 * static_cast<double>(p.src.size()));
    expectSameMapping(chosen.base(), &c.base, p.src);
    const std::vector<orbnlxf::Point> loo = chosen.leaveOneOut();
    std::vector<orbnlxf::Point> cLoo(p.src.size());
    ASSERT_GE(jmath_xformDeform_leaveOneOut(&c, cLoo.data()), 0);
    for (std::size_t i = 0; i < loo.size(); ++i) EXPECT_TRUE(loo[i].x == cLoo[i].x && loo[i].y == cLoo[i].y);
    jmath_xformDeform_destruct(&c);

    Pairs bad = p;
    bad.dst[10].x += 40.0;
    bad.dst[30].y -= 25.0;
    // The grid's corners extrapolate the warp's bend by a few pixels when
    // left out: the threshold sits above that.
    orbnlxf::RejectOptions options;
    options.threshold = 10.0;
    const orbnlxf::RejectFit<Deform> robust = Deform::fitRobust(bad.src, bad.dst, options);
    ASSERT_EQ(robust.kept.size(), bad.src.size());
    for (std::size_t i = 0; i < robust.kept.size(); ++i) EXPECT_EQ(robust.kept[i], i == 10 || i == 30 ? 0 : 1) << i;
    EXPECT_EQ(robust.stats.removed, 2);

    std::vector<orbnlxf::Point> wrong(3);
    EXPECT_EQ(chosen.tryLeaveOneOut(wrong), JMATH_ERR_BAD_SHAPE);
    orbnlxf::RejectOptions zero;
    zero.threshold = 0.0;
    EXPECT_EQ(Deform::tryFitRobust(bad.src, bad.dst, zero).code(), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Deform::tryFit(p.src, p.dst, orbnlxf::Smoothing{9, 0.0}).code(), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_THROW(Deform::fit(std::vector<orbnlxf::Point>(p.src.begin(), p.src.begin() + 3),
                             std::vector<orbnlxf::Point>(p.dst.begin(), p.dst.begin() + 3), orbnlxf::Smoothing::gcv()),
                 Error);
}

}  // namespace
