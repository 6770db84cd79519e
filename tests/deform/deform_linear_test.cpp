// Linearisation, the linearity test and the inverse of the deformation:
// the tangent map against central differences of the mapping (also on a
// control point and on an unsolved object), the weight boundary of the
// linearity test, and the lazy inverse with its round trips, in place and
// of the identity, through the allocation-failure loop.

#include "deformSupport.h"

#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using deformtest::coordinateScale;
using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::expectFailuresLeaveTheObject;
using deformtest::lensPairs;
using deformtest::makeUnsolved;
using deformtest::mapAll;
using deformtest::mapObject;
using deformtest::maxDifference;
using deformtest::Meaning;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::Spline;
using deformtest::through;

// Central differences with step h on pixel coordinates: the truncation
// h^2 |f'''| / 6 stays near 1e-9 even beside a control point, where f''' of
// a kernel term grows like 1 / r, and the rounding eps |f| / h is near 1e-11
// for coordinates of a few hundred with h = 1e-2.
constexpr double kDiffStep = 1e-2;
constexpr double kDiffTol = 1e-7;
// The tangent map at `at` reproduces mapPoint(at) up to the rounding of its
// few hundred-sized terms.
constexpr double kValueAtThePoint = 1e-9;
// Smoothness 0 interpolates: the inverse carries each active target back to
// its control point up to the rounding of the solve, beside the scale.
constexpr double kRoundTrip = 1e-10;

jmath_xformLinear linearAt(const jmath_xformDeform *x, jmath_vect at) {
    jmath_xformLinear l;
    jmath_xformLinear_initMatrixTransElements(&l, deformtest::kNaN, deformtest::kNaN, deformtest::kNaN,
                                              deformtest::kNaN, deformtest::kNaN, deformtest::kNaN);
    EXPECT_GE(jmath_xformDeform_getLinearXform(x, &at, &l), 0);
    return l;
}

int32_t isLinear(const jmath_xformDeform *x) {
    int32_t flag = -1;
    EXPECT_GE(jmath_xformDeform_getIsLinear(x, &flag), 0);
    return flag;
}

// Largest difference between the tangent matrix and central differences of
// the mapping; NaN anywhere gives NaN.
double derivativeError(const jmath_xformDeform *x, jmath_vect at, const jmath_xformLinear &l) {
    const double h = kDiffStep;
    const jmath_vect xp = mapObject(x, {at.x + h, at.y}), xm = mapObject(x, {at.x - h, at.y});
    const jmath_vect yp = mapObject(x, {at.x, at.y + h}), ym = mapObject(x, {at.x, at.y - h});
    const double numeric[4] = {(xp.x - xm.x) / (2 * h), (yp.x - ym.x) / (2 * h), (xp.y - xm.y) / (2 * h),
                               (yp.y - ym.y) / (2 * h)};
    const double analytic[4] = {l.matrix.a00, l.matrix.a01, l.matrix.a10, l.matrix.a11};
    double e = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double d = std::fabs(numeric[i] - analytic[i]);
        if (!(d <= e)) e = d;
    }
    return e;
}

// ---- Linearisation -----------------------------------------------------------------------

TEST(DeformLinearize, MatchesCentralDifferencesAndMapsTheLinearisationPoint) {
    Pairs p = lensPairs(40, 31, 6.0);
    deactivateEvery(p, 6);
    for (const double smoothness : {0.0, 0.2}) {
        Spline s(p, smoothness);
        ASSERT_GE(s.result(), 0);
        std::vector<jmath_vect> points = probePoints(25);
        points.push_back(p.src[0]);  // active control point: its own term is left out
        points.push_back(p.src[1]);  // inactive control point
        for (const jmath_vect &at : points) {
            const jmath_xformLinear l = linearAt(s.get(), at);
            EXPECT_LE(derivativeError(s.get(), at, l), kDiffTol) << at.x << ", " << at.y;
            const jmath_vect q = mapObject(s.get(), at), r = through(l, at);
            EXPECT_NEAR(r.x, q.x, kValueAtThePoint * coordinateScale(p.dst));
            EXPECT_NEAR(r.y, q.y, kValueAtThePoint * coordinateScale(p.dst));
        }
    }
}

TEST(DeformLinearize, AnUnsolvedObjectIsSolvedFirstAndLinearisesAsIfSolvedBefore) {
    const Pairs p = lensPairs(30, 32);
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    Deform fresh, solvedFirst;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), fresh.get()), 0);
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), solvedFirst.get()), 0);
    ASSERT_EQ(fresh->isSolved, 0);
    mapObject(solvedFirst.get(), p.dst[0]);
    ASSERT_EQ(solvedFirst->isSolved, 1);
    for (const jmath_vect at : {p.dst[4], jmath_vect{300.0, 200.0}}) {
        const jmath_xformLinear a = linearAt(fresh.get(), at), b = linearAt(solvedFirst.get(), at);
        EXPECT_EQ(fresh->isSolved, 1);
        EXPECT_EQ(a.matrix.a00, b.matrix.a00);
        EXPECT_EQ(a.matrix.a01, b.matrix.a01);
        EXPECT_EQ(a.matrix.a10, b.matrix.a10);
        EXPECT_EQ(a.matrix.a11, b.matrix.a11);
        EXPECT_EQ(a.tx, b.tx);
        EXPECT_EQ(a.ty, b.ty);
        EXPECT_LE(derivativeError(fresh.get(), at, a), kDiffTol);
    }
}

TEST(DeformLinearize, TheIdentityLinearisesToTheIdentityAlsoAfterSetToIdentity) {
    const Pairs p = lensPairs(12, 33);
    Spline s(p, 0.5);
    ASSERT_GE(s.result(), 0);
    Deform fresh;
    ASSERT_EQ(jmath_xformDeform_setToIdentity(s.get()), 0);  // frames stay, unused
    for (const jmath_xformDeform *x : {static_cast<const jmath_xformDeform *>(fresh.get()),
                                       static_cast<const jmath_xformDeform *>(s.get())}) {
        const jmath_xformLinear l = linearAt(x, {123.0, -45.0});
        int32_t identity = 0;
        jmath_xformLinear_getIsIdentity(&l, &identity);
        EXPECT_EQ(identity, 1);
        EXPECT_EQ(isLinear(x), 1);
    }
}

// ---- Linearity test ----------------------------------------------------------------------

TEST(DeformIsLinear, AffineDataIsLinearBentDataIsNot) {
    Pairs affine = lensPairs(20, 34);
    for (size_t i = 0; i < affine.src.size(); ++i) {
        const jmath_vect s = affine.src[i];
        affine.dst[i] = {1.5 * s.x - 0.2 * s.y + 40.0, 0.3 * s.x + 0.9 * s.y - 7.0};
    }
    const Pairs three{{{10.0, 10.0}, {400.0, 30.0}, {60.0, 300.0}}, {{105.0, -3.0}, {480.5, 61.0}, {120.0, 290.5}}, {}};
    for (const double smoothness : {0.0, 3.0}) {
        Spline a(affine, smoothness), t(three, smoothness), bent(lensPairs(20, 34), smoothness);
        ASSERT_GE(a.result(), 0);
        ASSERT_GE(t.result(), 0);
        ASSERT_GE(bent.result(), 0);
        EXPECT_EQ(isLinear(a.get()), 1) << smoothness;
        EXPECT_EQ(isLinear(t.get()), 1) << smoothness;
        EXPECT_EQ(isLinear(bent.get()), 0) << smoothness;
    }
}

struct WeightCase {
    const char *name;
    bool y;          // set a Y weight instead of an X one
    int index;       // n + k sets the k-th affine entry of the coefficients
    double value;
    int32_t expected;
};

class DeformIsLinearBoundary : public ::testing::TestWithParam<WeightCase> {};

TEST_P(DeformIsLinearBoundary, OnlyRadialWeightsOfMagnitude1e10OrMoreCount) {
    const WeightCase c = GetParam();
    Pairs p = lensPairs(10, 35);
    for (size_t i = 0; i < p.src.size(); ++i) p.dst[i] = {2.0 * p.src[i].x + 1.0, p.src[i].y - p.src[i].x};
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    ASSERT_EQ(isLinear(s.get()), 1);
    double *weights = c.y ? s->yCoeffs : s->xCoeffs;
    for (int i = 0; i < s->numPoints; ++i) weights[i] = 0.0;
    weights[c.index] = c.value;
    EXPECT_EQ(isLinear(s.get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DeformIsLinearBoundary,
                         ::testing::Values(WeightCase{"Exactly1e10", false, 3, 1e-10, 0},
                                           WeightCase{"JustBelow", false, 3, 9.999999999999999e-11, 1},
                                           WeightCase{"MinusExactly1e10", false, 0, -1e-10, 0},
                                           WeightCase{"LastWeightOfY", true, 9, 1e-10, 0},
                                           WeightCase{"YJustBelow", true, 9, -9.999999999999999e-11, 1},
                                           WeightCase{"AffineEntryIsNotLookedAt", false, 10, 1e3, 1},
                                           WeightCase{"ConstantIsNotLookedAt", true, 12, -1e3, 1}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Inverse ------------------------------------------------------------------------------

// The pairs whose points are active, all marked active.
Pairs activePairs(const Pairs &p) {
    Pairs a;
    for (int i = 0; i < p.count(); ++i) {
        if (!p.active(i)) continue;
        a.src.push_back(p.src[i]);
        a.dst.push_back(p.dst[i]);
    }
    return a;
}

TEST(DeformInverse, HoldsTheActivePairsReversedAndIsSolvedOnlyOnUse) {
    Pairs p = lensPairs(60, 36);
    deactivateEvery(p, 7);
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    Deform inverse;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), inverse.get()), 0);
    EXPECT_EQ(inverse->isSolved, 0);
    const Pairs active = activePairs(p);
    ASSERT_EQ(inverse->numPoints, active.count());
    EXPECT_EQ(inverse->smoothness, s->smoothness);
    for (int i = 0; i < active.count(); ++i) {
        EXPECT_EQ(inverse->controlPoints[i].x, active.dst[i].x);
        EXPECT_EQ(inverse->controlPoints[i].y, active.dst[i].y);
        EXPECT_EQ(inverse->targetPoints[i].x, active.src[i].x);
        EXPECT_EQ(inverse->targetPoints[i].y, active.src[i].y);
        EXPECT_EQ(inverse->activeFlags[i], 1);
    }
    const double tol = kRoundTrip * coordinateScale(p.src);
    for (int i = 0; i < p.count(); ++i) {
        if (!p.active(i)) continue;
        const jmath_vect back = mapObject(inverse.get(), p.dst[i]);
        EXPECT_NEAR(back.x, p.src[i].x, tol) << "point " << i;
        EXPECT_NEAR(back.y, p.src[i].y, tol) << "point " << i;
    }
    EXPECT_EQ(inverse->isSolved, 1);
}

// An inactive point's target is never read (update's promise): whatever it
// holds, the inverse is the spline of the reversed active pairs, the one
// constructed from them directly.
TEST(DeformInverse, DependsOnTheActivePairsOnly) {
    struct Case {
        const char *name;
        jmath_vect inactiveTarget;
    };
    const Case cases[] = {
        {"NaN", {deformtest::kNaN, deformtest::kNaN}},
        {"infinite", {deformtest::kInf, -deformtest::kInf}},
        {"moved far away", {5e3, -7e3}},
    };
    Pairs p = lensPairs(9, 43);
    deactivateEvery(p, 4);  // 1 and 5 inactive
    const std::vector<jmath_vect> probes = probePoints(12, 44);
    for (const double smoothness : {0.0, 0.5}) {
        Pairs reversed = activePairs(p);
        std::swap(reversed.src, reversed.dst);
        Spline expected(reversed, smoothness);
        ASSERT_GE(expected.result(), 0);
        const std::vector<jmath_vect> images = mapAll(expected.get(), probes);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (smoothness > 0.0 ? ", smoothing" : ", interpolating"));
            Spline s(p, smoothness);
            ASSERT_GE(s.result(), 0);
            Pairs spoiled = p;
            spoiled.dst[5] = c.inactiveTarget;
            ASSERT_GE(jmath_xformDeform_update(s.get(), spoiled.dst.data(), spoiled.flagData()), 0);
            Deform inverse;
            ASSERT_GE(jmath_xformDeform_getInverse(s.get(), inverse.get()), 0);
            std::vector<jmath_vect> got(probes.size());
            for (size_t i = 0; i < probes.size(); ++i) {
                ASSERT_GE(jmath_xformDeform_mapPoint(inverse.get(), &probes[i], &got[i]), 0) << "probe " << i;
            }
            EXPECT_TRUE(Meaning::samePoints(got, images));
        }
    }
}

// Inverting twice gives back the active pairs: the spline of the active
// pairs alone, which without smoothing maps like the original.
TEST(DeformInverse, InverseOfTheInverseIsTheSplineOfTheActivePairs) {
    Pairs p = lensPairs(35, 37);
    deactivateEvery(p, 5);
    for (const double smoothness : {0.0, 0.7}) {
        Spline s(p, smoothness), active(activePairs(p), smoothness);
        ASSERT_GE(s.result(), 0);
        ASSERT_GE(active.result(), 0);
        Deform inverse, back;
        ASSERT_GE(jmath_xformDeform_getInverse(s.get(), inverse.get()), 0);
        ASSERT_GE(jmath_xformDeform_getInverse(inverse.get(), back.get()), 0);  // of an unsolved object
        EXPECT_EQ(inverse->isSolved, 0) << "taking its inverse does not solve it";
        const std::vector<jmath_vect> probes = probePoints(30);
        const Meaning original = Meaning::of(s.get(), probes), twice = Meaning::of(back.get(), probes);
        const Meaning ofActive = Meaning::of(active.get(), probes);
        EXPECT_TRUE(Meaning::samePoints(twice.control, ofActive.control));
        EXPECT_TRUE(Meaning::samePoints(twice.target, ofActive.target));
        EXPECT_EQ(twice.flags, std::vector<int32_t>(static_cast<size_t>(ofActive.numPoints), 1));
        EXPECT_EQ(twice.smoothness, original.smoothness);
        EXPECT_TRUE(Meaning::samePoints(twice.mapped, ofActive.mapped));
        if (smoothness == 0.0) {
            EXPECT_LE(maxDifference(twice.mapped, original.mapped), kRoundTrip * coordinateScale(original.mapped));
        }
    }
}

TEST(DeformInverse, InPlaceAsIntoAnotherObject) {
    const Pairs p = lensPairs(25, 38);
    Spline s(p, 0.1);
    ASSERT_GE(s.result(), 0);
    Deform other;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), other.get()), 0);
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), s.get()), 0);
    EXPECT_EQ(s->isSolved, 0);
    const std::vector<jmath_vect> probes = probePoints(20);
    Meaning::of(other.get(), probes).expectSame(Meaning::of(s.get(), probes), "in place");
}

TEST(DeformInverse, OfTheIdentityIsTheIdentity) {
    Deform identity, inverse;
    const Pairs p = lensPairs(10, 39);
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    ASSERT_GE(jmath_xformDeform_assign(inverse.get(), s.get()), 0);
    ASSERT_GE(jmath_xformDeform_getInverse(identity.get(), inverse.get()), 0);
    ASSERT_GE(jmath_xformDeform_getInverse(identity.get(), identity.get()), 0);
    for (const jmath_xformDeform *x : {static_cast<const jmath_xformDeform *>(identity.get()),
                                       static_cast<const jmath_xformDeform *>(inverse.get())}) {
        EXPECT_EQ(x->numPoints, 0);
        EXPECT_EQ(x->controlPoints, nullptr);
        const jmath_vect q = mapObject(x, {17.0, -4.5});
        EXPECT_EQ(q.x, 17.0);
        EXPECT_EQ(q.y, -4.5);
    }
}

TEST(DeformInverse, FailuresLeaveTheReceiverAsItWas) {
    Pairs p = lensPairs(20, 40);
    deactivateEvery(p, 4);
    for (const bool solved : {true, false}) {
        Spline s(p, 0.3);
        ASSERT_GE(s.result(), 0);
        if (!solved) makeUnsolved(s.get());
        // Into an identity, into an object of another count, of the same
        // count, and in place.
        Deform identity, other, same;
        const Pairs q = lensPairs(33, 41);
        Spline forOther(q, 0.0), forSame(lensPairs(20, 42), 0.0);
        ASSERT_GE(jmath_xformDeform_assign(other.get(), forOther.get()), 0);
        ASSERT_GE(jmath_xformDeform_assign(same.get(), forSame.get()), 0);
        for (const jmath_xformDeform *receiver : {static_cast<const jmath_xformDeform *>(identity.get()),
                                                  static_cast<const jmath_xformDeform *>(other.get()),
                                                  static_cast<const jmath_xformDeform *>(same.get())}) {
            EXPECT_GT(expectFailuresLeaveTheObject(
                          receiver, [&](jmath_xformDeform *x) { return jmath_xformDeform_getInverse(s.get(), x); }),
                      0);
        }
        expectFailuresLeaveTheObject(s.get(), [](jmath_xformDeform *x) { return jmath_xformDeform_getInverse(x, x); });
    }
}

}  // namespace
