// The spline's solve and mapping: agreement with a spline solved directly on
// Eigen, interpolation, the affine cases, inactive points, invariance under
// similarity transforms, the large-smoothness limit, degenerate control
// points, retargeting and the allocation-free mapping.

#include "deformSupport.h"

#include <orbnlxf/xformBatch.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using deformtest::affineFit;
using deformtest::coordinateScale;
using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::kNaN;
using deformtest::lensPairs;
using deformtest::mapAll;
using deformtest::mapObject;
using deformtest::maxDifference;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::ReferenceSpline;
using deformtest::Spline;
using deformtest::through;

// Two solutions of the same well-conditioned system, one through the stored
// inverse and one by LU, mapped at the same points: they differ by rounding
// amplified by the system's condition, well inside this share of the scale.
constexpr double kReference = 1e-10;
// Rounding level of a mapped point beside the coordinate scale, for
// identities that hold exactly in exact arithmetic (interpolation, affine
// reproduction, invariances).
constexpr double kRounding = 1e-10;
// Collinear control points leave the system one rank short; the
// pseudo-inverse drops that direction, which the right-hand side never
// meets, so the fit still interpolates, to the accuracy of the decomposition.
constexpr double kPseudoInverseFit = 1e-6;
// With smoothness lambda the radial weights are O(1 / lambda): each factor of
// 100 in lambda must bring the mapping at least ten times closer to the
// least-squares affine map, and at lambda = 1e7 (pixel coordinates) it is
// within this distance of it.
constexpr double kAffineLimit = 1e-3;

// ---- Against the reference -------------------------------------------------------------

struct ReferenceCase {
    // The name becomes the suffix of the generated test's name, so GoogleTest needs it to be
    // unique in the table and made of letters and digits only.
    const char *name;
    int n;
    // Zero asks for interpolation. A positive value lets the spline miss its targets in exchange
    // for a smoother map.
    double smoothness;
    int inactiveEvery;  // 0: all active
};

class DeformReference : public ::testing::TestWithParam<ReferenceCase> {};

// The seed depends on n alone, so cases with the same n share their points: Three and ThreeSmooth
// both use seed 103 and differ in smoothness only.
TEST_P(DeformReference, MapsAsTheSplineSolvedDirectly) {
    const ReferenceCase c = GetParam();
    Pairs p = lensPairs(c.n, 100u + static_cast<unsigned>(c.n));
    // Zero stands for no deactivation here and must not reach deactivateEvery as a step.
    if (c.inactiveEvery > 0) deactivateEvery(p, c.inactiveEvery);
    Spline s(p, c.smoothness);
    ASSERT_GE(s.result(), 0);
    const ReferenceSpline reference(p, c.smoothness);
    std::vector<jmath_vect> queries = probePoints(60);
    // The control points join the probe points, inactive ones included, because there a query
    // meets a centre at distance zero and the kernel takes its limit value.
    queries.insert(queries.end(), p.src.begin(), p.src.end());
    std::vector<jmath_vect> expected;
    for (const jmath_vect &q : queries) expected.push_back(reference.map(q));
    EXPECT_LE(maxDifference(mapAll(s.get(), queries), expected), kReference * coordinateScale(p.dst));
}

// The sizes start at three, the fewest points that determine an affine map, and go up to 300. Zero
// and positive smoothness both occur with and without inactive points, so a failing name already
// tells which combination broke.
INSTANTIATE_TEST_SUITE_P(Table, DeformReference,
                         ::testing::Values(ReferenceCase{"Three", 3, 0.0, 0}, ReferenceCase{"ThreeSmooth", 3, 2.0, 0},
                                           ReferenceCase{"Four", 4, 0.0, 0}, ReferenceCase{"SevenSmooth", 7, 0.3, 0},
                                           ReferenceCase{"TwentyInactive", 20, 0.0, 4},
                                           ReferenceCase{"TwentySmoothInactive", 20, 0.05, 3},
                                           ReferenceCase{"SixtyFour", 64, 0.0, 0},
                                           ReferenceCase{"SixtyFourSmooth", 64, 1e-3, 0},
                                           ReferenceCase{"TwoHundredInactive", 200, 0.0, 10},
                                           ReferenceCase{"ThreeHundred", 300, 0.0, 0},
                                           ReferenceCase{"ThreeHundredSmoothInactive", 300, 0.01, 7}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Exact cases -----------------------------------------------------------------------

TEST(DeformSpline, InterpolatesItsActivePointsWithoutSmoothing) {
    // A step of 0 keeps every point active. The second pass shows that the points left active are
    // still met when others are switched off.
    for (const int inactiveEvery : {0, 5}) {
        Pairs p = lensPairs(80, 3);
        if (inactiveEvery > 0) deactivateEvery(p, inactiveEvery);
        Spline s(p, 0.0);
        ASSERT_GE(s.result(), 0);
        const double tol = kRounding * coordinateScale(p.dst);
        for (int i = 0; i < p.count(); ++i) {
            // An inactive point puts no condition on the map, so its stored target says nothing
            // about where the point should land.
            if (!p.active(i)) continue;
            const jmath_vect q = mapObject(s.get(), p.src[i]);
            EXPECT_NEAR(q.x, p.dst[i].x, tol) << "point " << i;
            EXPECT_NEAR(q.y, p.dst[i].y, tol) << "point " << i;
        }
    }
}

// The radial weights must sum to zero and have zero first moments in x and y. With three centres
// not on one line, these three conditions force all three weights to zero, so the affine part
// remains alone and smoothness has nothing to act on.
TEST(DeformSpline, ThreeActivePointsGiveTheAffineMapWhateverTheSmoothness) {
    // The flags are left empty, so all three points take part.
    Pairs three{{{12.0, 40.0}, {610.0, 95.0}, {230.0, 455.0}}, {{-4.0, 61.0}, {700.5, 20.0}, {180.0, 515.0}}, {}};
    Pairs seven = lensPairs(7, 21, 5.0);
    // Exactly three flags are set, at indices 1, 4 and 5. Setting a fourth would let the radial
    // part in, and the affine map would no longer be the exact answer.
    seven.flags = {0, 1, 0, 0, 1, 1, 0};
    for (const Pairs *p : {&three, &seven}) {
        const jmath_xformLinear affine = affineFit(*p);
        for (const double smoothness : {0.0, 0.5, 1e4}) {
            Spline s(*p, smoothness);
            ASSERT_GE(s.result(), 0);
            std::vector<jmath_vect> expected;
            const std::vector<jmath_vect> queries = probePoints(30);
            for (const jmath_vect &q : queries) expected.push_back(through(affine, q));
            // The tolerance follows the expected mapped points, not the targets, as the queries
            // are probe points and not the control points.
            EXPECT_LE(maxDifference(mapAll(s.get(), queries), expected), kRounding * coordinateScale(expected))
                << p->count() << " points, smoothness " << smoothness;
        }
    }
}

// With all targets equal, their spread about the centroid is zero, so a scale formed by dividing
// by that spread is not finite. The map must still come out as the constant point, here with
// smoothing on.
TEST(DeformSpline, CoincidentActiveTargetsMapEverythingOntoThem) {
    Pairs p = lensPairs(12, 4);
    for (jmath_vect &d : p.dst) d = {123.25, -7.5};
    Spline s(p, 0.2);
    ASSERT_GE(s.result(), 0);
    for (const jmath_vect &q : mapAll(s.get(), probePoints(10))) {
        EXPECT_NEAR(q.x, 123.25, kRounding * 123.25);
        // The bound uses the larger coordinate, 123.25, for y as well, giving about 1.2e-8 for
        // both, since rounding follows the size of the coordinates as a whole.
        EXPECT_NEAR(q.y, -7.5, kRounding * 123.25);
    }
}

// ---- Inactive points ---------------------------------------------------------------------

TEST(DeformSpline, AnInactivePointsTargetChangesNothing) {
    // The same object is solved, mapped, updated with other targets for inactive points only, and
    // mapped again, so any difference comes from a target that should not count.
    Pairs p = lensPairs(30, 8);
    deactivateEvery(p, 4);
    for (const double smoothness : {0.0, 0.1}) {
        Spline s(p, smoothness);
        ASSERT_GE(s.result(), 0);
        const std::vector<jmath_vect> queries = probePoints(40);
        const std::vector<jmath_vect> before = mapAll(s.get(), queries);
        Pairs moved = p;
        // Points 1 and 5 have to be among those that a step of 4 deactivates. Changing the step
        // above means choosing these indices again.
        moved.dst[1] = {-900.0, 4000.0};
        // Zero times NaN is still NaN, so merely weighting an inactive target by zero would spoil
        // the sums. The target has to be left out or replaced before any arithmetic.
        moved.dst[5] = {kNaN, kNaN};
        ASSERT_GE(jmath_xformDeform_update(s.get(), moved.dst.data(), moved.flags.data()), 0);
        const std::vector<jmath_vect> after = mapAll(s.get(), queries);
        for (size_t i = 0; i < queries.size(); ++i) {
            // Exact equality is asked for because the active data, flags and smoothness are
            // unchanged, so the second update should repeat the same arithmetic. A NaN result
            // would fail here too, as it equals nothing.
            EXPECT_EQ(after[i].x, before[i].x) << "query " << i;
            EXPECT_EQ(after[i].y, before[i].y) << "query " << i;
        }
    }
}

// This holds for zero smoothness only. The input frame is taken over all control points, so
// dropping the inactive ones changes the scale of the kernel, and a positive smoothness would then
// weigh differently against it. Without smoothing that scale cancels out, leaving a difference of
// rounding.
TEST(DeformSpline, WithoutSmoothingInactivePointsAreAsIfAbsent) {
    Pairs p = lensPairs(40, 9);
    deactivateEvery(p, 3);
    // The flags of kept stay empty, which makes each copied point active.
    Pairs kept;
    for (int i = 0; i < p.count(); ++i) {
        if (!p.active(i)) continue;
        kept.src.push_back(p.src[i]);
        kept.dst.push_back(p.dst[i]);
    }
    Spline withInactive(p, 0.0), alone(kept, 0.0);
    ASSERT_GE(withInactive.result(), 0);
    ASSERT_GE(alone.result(), 0);
    const std::vector<jmath_vect> queries = probePoints(40);
    const std::vector<jmath_vect> expected = mapAll(alone.get(), queries);
    EXPECT_LE(maxDifference(mapAll(withInactive.get(), queries), expected), kRounding * coordinateScale(expected));
}

// ---- Invariances ---------------------------------------------------------------------------

struct Similarity {
    double scale, angle, tx, ty;
    // Rotates by the angle in radians and scales about the origin, then translates. With scale
    // 37.5, angle 0.7 and offset (-10000, 2500), the point (1, 0) goes to about (-9971.3, 2524.2).
    jmath_vect operator()(jmath_vect p) const {
        const double c = scale * std::cos(angle), s = scale * std::sin(angle);
        return {c * p.x - s * p.y + tx, s * p.x + c * p.y + ty};
    }
};

// Control points and queries move together while the targets stay. For smoothness 0.4 this works
// only if smoothness applies in a frame normalised to the control points; in raw coordinates a
// scale of 37.5 would change its effect.
TEST(DeformSpline, SimilarityOfTheInputsChangesNoMappedPoint) {
    const Similarity t{37.5, 0.7, -1.0e4, 2.5e3};
    Pairs p = lensPairs(50, 12);
    deactivateEvery(p, 6);
    // The copy is taken after the deactivation so that both sets carry the same flags.
    Pairs moved = p;
    for (jmath_vect &s : moved.src) s = t(s);
    for (const double smoothness : {0.0, 0.4}) {
        Spline a(p, smoothness), b(moved, smoothness);
        ASSERT_GE(a.result(), 0);
        ASSERT_GE(b.result(), 0);
        const std::vector<jmath_vect> queries = probePoints(40);
        std::vector<jmath_vect> movedQueries;
        for (const jmath_vect &q : queries) movedQueries.push_back(t(q));
        const std::vector<jmath_vect> expected = mapAll(a.get(), queries);
        EXPECT_LE(maxDifference(mapAll(b.get(), movedQueries), expected), kRounding * coordinateScale(expected))
            << "smoothness " << smoothness;
    }
}

// The spline depends linearly on its targets, and x and y are solved with the same matrix, so
// rotating, scaling and shifting the targets does the same to every mapped point. Here the queries
// stay where they are and the expected results are transformed instead.
TEST(DeformSpline, SimilarityOfTheTargetsCarriesEveryMappedPoint) {
    const Similarity t{1e-2, -2.1, 75.0, -310.0};
    Pairs p = lensPairs(50, 13);
    deactivateEvery(p, 5);
    Pairs moved = p;
    for (jmath_vect &d : moved.dst) d = t(d);
    for (const double smoothness : {0.0, 0.4}) {
        Spline a(p, smoothness), b(moved, smoothness);
        ASSERT_GE(a.result(), 0);
        ASSERT_GE(b.result(), 0);
        const std::vector<jmath_vect> queries = probePoints(40);
        std::vector<jmath_vect> expected;
        for (const jmath_vect &q : mapAll(a.get(), queries)) expected.push_back(t(q));
        EXPECT_LE(maxDifference(mapAll(b.get(), queries), expected), kRounding * coordinateScale(expected))
            << "smoothness " << smoothness;
    }
}

TEST(DeformSpline, LargeSmoothnessTendsToTheLeastSquaresAffineFit) {
    Pairs p = lensPairs(40, 14, 6.0);
    deactivateEvery(p, 7);
    const jmath_xformLinear affine = affineFit(p);
    const std::vector<jmath_vect> queries = probePoints(40);
    std::vector<jmath_vect> expected;
    for (const jmath_vect &q : queries) expected.push_back(through(affine, q));
    // NaN marks that no distance has been measured yet. Any comparison with it is false, so the
    // first pass has to skip the ratio check below.
    double previous = kNaN;
    // Successive values must stay a factor of 100 apart, since the ratio check relies on that
    // step: the distance should fall about a hundredfold, and a tenfold fall is required.
    for (const double smoothness : {1e1, 1e3, 1e5, 1e7}) {
        Spline s(p, smoothness);
        ASSERT_GE(s.result(), 0);
        const double d = maxDifference(mapAll(s.get(), queries), expected);
        if (smoothness > 1e1) {
            EXPECT_LT(d, 0.1 * previous) << "smoothness " << smoothness;
        }
        previous = d;
    }
    // After the loop this holds the distance at the last smoothness, 1e7, which is the one
    // kAffineLimit is set for.
    EXPECT_LE(previous, kAffineLimit);
}

// ---- Degenerate control points ------------------------------------------------------------

TEST(DeformSpline, CollinearControlPointsTakeThePseudoInverseAndStillInterpolate) {
    Pairs p;
    for (int i = 0; i < 12; ++i) {
        // The i % 3 term makes the spacing uneven: t runs 10, 67, 124, 160, with gaps of 57, 57
        // and 36. Each control point still satisfies y = 0.5 x + 30, so the x, y and constant
        // columns of the affine border are linearly dependent.
        const double t = 10.0 + 50.0 * i + (i % 3) * 7.0;
        p.src.push_back({t, 0.5 * t + 30.0});
        p.dst.push_back({t + 3.0 * std::sin(0.01 * t), 0.5 * t + 40.0 + 2.0 * std::cos(0.02 * t)});
    }
    for (const double smoothness : {0.0, 0.3}) {
        Spline s(p, smoothness);
        ASSERT_GE(s.result(), 0) << "smoothness " << smoothness;
        // Away from the line the data do not determine the map, so no position can be expected
        // there, only finite coordinates.
        for (const jmath_vect &q : mapAll(s.get(), probePoints(20))) {
            EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
        }
        // A positive smoothness leaves a residual at the control points, so meeting the targets is
        // asked for only at zero.
        if (smoothness == 0.0) {
            for (int i = 0; i < p.count(); ++i) {
                const jmath_vect q = mapObject(s.get(), p.src[i]);
                EXPECT_NEAR(q.x, p.dst[i].x, kPseudoInverseFit * coordinateScale(p.dst)) << "point " << i;
                EXPECT_NEAR(q.y, p.dst[i].y, kPseudoInverseFit * coordinateScale(p.dst)) << "point " << i;
            }
        }
    }
}

// One control point is given eight different targets, from (100, 50) to (170, -97), so no map can
// meet them all. Success and finite output are all that can be checked, and the zero spread of the
// control points must not turn into a division by zero.
TEST(DeformSpline, CoincidentControlPointsTakeThePseudoInverseAndMapFinitely) {
    Pairs p;
    for (int i = 0; i < 8; ++i) {
        p.src.push_back({250.0, -40.0});
        p.dst.push_back({100.0 + 10.0 * i, 50.0 - 3.0 * i * i});
    }
    for (const double smoothness : {0.0, 1.0}) {
        Spline s(p, smoothness);
        ASSERT_GE(s.result(), 0) << "smoothness " << smoothness;
        for (const jmath_vect &q : mapAll(s.get(), probePoints(20))) {
            EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y)) << "smoothness " << smoothness;
        }
    }
}

// ---- Retargeting and mapping --------------------------------------------------------------

TEST(DeformSpline, UpdateRetargetsAsAFreshFitWould) {
    const Pairs first = lensPairs(45, 15);
    Pairs second = lensPairs(45, 15, 9.0);  // same control points, other targets
    // Checks on the last point that equal seeds gave equal control points. update receives only
    // targets and flags, so the comparison with the fresh fit is meaningless unless both objects
    // were built on the same points.
    ASSERT_EQ(second.src[44].x, first.src[44].x);
    deactivateEvery(second, 8);
    Spline retargeted(first, 0.2), fresh(second, 0.2);
    ASSERT_GE(retargeted.result(), 0);
    ASSERT_GE(fresh.result(), 0);
    ASSERT_GE(jmath_xformDeform_update(retargeted.get(), second.dst.data(), second.flags.data()), 0);
    const std::vector<jmath_vect> queries = probePoints(40);
    const std::vector<jmath_vect> expected = mapAll(fresh.get(), queries);
    EXPECT_LE(maxDifference(mapAll(retargeted.get(), queries), expected), kRounding * coordinateScale(expected));
    // A null flag array makes every point active again.
    ASSERT_GE(jmath_xformDeform_update(retargeted.get(), first.dst.data(), nullptr), 0);
    Spline allActive(first, 0.2);
    const std::vector<jmath_vect> back = mapAll(allActive.get(), queries);
    EXPECT_LE(maxDifference(mapAll(retargeted.get(), queries), back), kRounding * coordinateScale(back));
    // The flags stored in the object must be reset as well, not only ignored for this solve,
    // because callers can read them and pass them back.
    for (int i = 0; i < first.count(); ++i) EXPECT_NE(retargeted->activeFlags[i], 0);
}

// Input and storage are the same memory here, so update must not clear or overwrite its arrays
// before it has finished reading them.
TEST(DeformSpline, UpdateMayReadTheObjectsOwnArrays) {
    Pairs p = lensPairs(25, 16);
    deactivateEvery(p, 5);
    Spline s(p, 0.1);
    ASSERT_GE(s.result(), 0);
    const std::vector<jmath_vect> queries = probePoints(20);
    const std::vector<jmath_vect> before = mapAll(s.get(), queries);
    // The stored flags are passed and not null, since null would make the inactive points active
    // again and change the map.
    ASSERT_GE(jmath_xformDeform_update(s.get(), s->targetPoints, s->activeFlags), 0);
    EXPECT_LE(maxDifference(mapAll(s.get(), queries), before), kRounding * coordinateScale(before));
}

TEST(DeformSpline, MappingASolvedObjectAllocatesNothingAndMayWorkInPlace) {
    Pairs p = lensPairs(100, 17);
    deactivateEvery(p, 9);
    Spline s(p, 0.05);
    ASSERT_GE(s.result(), 0);
    const std::vector<jmath_vect> queries = probePoints(50);
    // Read after the queries are built and just before mapping, so that setup is not counted.
    // mapAll returns a std::vector, so equal counts also rely on this counter leaving that
    // vector's own allocation out.
    const int64_t calls = jsys_testing_allocationCalls();
    std::vector<jmath_vect> mapped = mapAll(s.get(), queries);
    EXPECT_EQ(jsys_testing_allocationCalls(), calls);
    for (size_t i = 0; i < queries.size(); ++i) {
        jmath_vect q = queries[i];
        // Source and destination are the same point. Both coordinates must be read before either
        // is written, or y would be computed from the already mapped x.
        ASSERT_GE(jmath_xformDeform_mapPoint(s.get(), &q, &q), 0);
        EXPECT_EQ(q.x, mapped[i].x);
        EXPECT_EQ(q.y, mapped[i].y);
    }
}

TEST(DeformSpline, QueriesOnAControlPointAndFarAwayAreFinite) {
    const Pairs p = lensPairs(30, 18);
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    // On a control point the squared distance d is 0 and d log d would evaluate to 0 times minus
    // infinity, which is NaN, unless handled apart. The third query lies 1e-9 beside a control
    // point, where d is tiny but not zero; the second tests very large distances.
    for (const jmath_vect q : {p.src[0], jmath_vect{1e7, -1e7}, jmath_vect{p.src[3].x + 1e-9, p.src[3].y}}) {
        const jmath_vect r = mapObject(s.get(), q);
        EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y)) << q.x << ", " << q.y;
    }
}

// ---- Between init and update ----------------------------------------------------------

// init leaves the object without targets: every use that needs them fails
// with the code of a transform that cannot be used, writes nothing, and
// leaves the object ready for its update; copies carry that state.
TEST(DeformAwaitingTargets, EveryUseFailsUntilTheUpdate) {
    const Pairs p = lensPairs(12, 19);
    const jmath_vect at{5.0, 5.0};
    struct Case {
        const char *name;
        // Runs one operation on an object that has no targets yet, checks its outputs itself and
        // returns its code, which the loop below compares with the expected error.
        std::function<int32_t(jmath_xformDeform *)> use;
    };
    const Case cases[] = {
        {"mapPoint",
         [&](jmath_xformDeform *x) {
             // The output starts with recognisable values so that a write on the failing path
             // shows up.
             jmath_vect out{3.0, 4.0};
             const int32_t r = jmath_xformDeform_mapPoint(x, &at, &out);
             EXPECT_TRUE(out.x == 3.0 && out.y == 4.0) << "out written";
             return r;
         }},
        {"mapPoint through the table",
         [&](jmath_xformDeform *x) {
             jmath_vect out{3.0, 4.0};
             const int32_t r = jmath_xform_mapPoint(&x->base, &at, &out);
             EXPECT_TRUE(out.x == 3.0 && out.y == 4.0) << "out written";
             return r;
         }},
        {"getIsLinear",
         [&](jmath_xformDeform *x) {
             // Unlike the mapped points, this output is written even though the call fails: it
             // must go from -1 to 0, so a caller that ignores the code does not take the object
             // for linear.
             int32_t linear = -1;
             const int32_t r = jmath_xformDeform_getIsLinear(x, &linear);
             EXPECT_EQ(linear, 0);
             return r;
         }},
        {"getLinearXform",
         [&](jmath_xformDeform *x) {
             jmath_xformLinear out{1.0, 2.0, {3.0, 4.0, 5.0, 6.0}};
             const int32_t r = jmath_xformDeform_getLinearXform(x, &at, &out);
             EXPECT_TRUE(out.tx == 1.0 && out.matrix.a11 == 6.0) << "out written";
             return r;
         }},
        {"mapPoints",
         [&](jmath_xformDeform *x) {
             std::vector<jmath_vect> points(5, at);
             // The batch call reports failure per point: all five count as failed and each output
             // becomes NaN. As it works in place, the inputs are overwritten as well.
             int32_t failed = -1;
             const int32_t r = jmath_xformDeform_mapPoints(x, points.data(), points.data(), 5, &failed);
             EXPECT_EQ(failed, 5);
             for (const jmath_vect &q : points) EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.y));
             return r;
         }},
        {"getInverse",
         [&](jmath_xformDeform *x) {
             Deform receiver;
             const int32_t r = jmath_xformDeform_getInverse(x, receiver.get());
             EXPECT_EQ(receiver->numPoints, 0) << "the receiver changed";
             return r;
         }},
        {"a copy",
         [&](jmath_xformDeform *x) {
             Deform copy;
             // Assigning an object without targets succeeds, and it is the mapping through the
             // copy that has to fail. The clone into a handle below differs: there the call itself
             // fails and the handle stays empty.
             EXPECT_GE(jmath_xformDeform_assign(copy.get(), x), 0);
             jmath_vect out{3.0, 4.0};
             return jmath_xformDeform_mapPoint(copy.get(), &at, &out);
         }},
        {"a clone into a handle",
         [&](jmath_xformDeform *x) {
             orbtest::Handle handle;
             const int32_t r = jmath_xformPtrh_assignDeform(handle.get(), x);
             EXPECT_EQ(handle.held(), nullptr) << "the handle received an object";
             return r;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Deform x;
        // Each case gets a new object, so what one use does to its object cannot hide or cause a
        // failure in the next.
        ASSERT_GE(jmath_xformDeform_init(x.get(), p.src.data(), p.count(), 0.1), 0);
        EXPECT_EQ(c.use(x.get()), JMATH_ERR_SINGULAR);
        ASSERT_GE(jmath_xformDeform_update(x.get(), p.dst.data(), nullptr), 0);
        Spline fitted(p, 0.1);
        ASSERT_GE(fitted.result(), 0);
        // The comparison is exact: a failed use must leave nothing behind that changes even the
        // last bit of the later solve.
        EXPECT_EQ(mapObject(x.get(), at).x, mapObject(fitted.get(), at).x) << "the update that follows";
    }
}

}  // namespace
