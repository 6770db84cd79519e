// The polar transform: set-up, both mapping directions, inverse,
// linearisation, area and rectangle conversion, composition, bad input.

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformPolar.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;

// The nearest double to pi, not pi itself, so expectations built on it need a small tolerance.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// The gap between 1.0 and the next double, about 2.2e-16. Multiplied by a coordinate scale it
// gives roughly one ulp at that size.
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// atan2, sin, cos and one division each lose a few ulps; a round trip through
// both directions stays well within this many ulps of the coordinates' scale.
constexpr double kRoundTripUlps = 64.0;
// Closed-form cases are exact but for the rounding of pi and one division.
constexpr double kClosedFormTol = 1e-12;

// The two flags default to an increasing annulus with extraFlag 1, so a seventh argument of 0 is
// what marks a decreasing one in the tables below.
jmath_xformPolarAnnulus annulus(double cx, double cy, double inner, double outer, double start, double end,
                                int32_t increasing = 1, int32_t extra = 1) {
    return jmath_xformPolarAnnulus{cx, cy, inner, outer, start, end, increasing, extra};
}

// The quarter annulus the rectangle examples are phrased on.
const jmath_xformPolarAnnulus kQuarter = annulus(0.0, 0.0, 50.0, 100.0, 0.0, kPi / 2);

void expectPointNear(const jmath_vect &actual, double x, double y, double tol) {
    EXPECT_NEAR(actual.x, x, tol);
    EXPECT_NEAR(actual.y, y, tol);
}

bool sameBytes(const jmath_xformPolar &a, const jmath_xformPolar &b) {
    return std::memcmp(&a.annulus, &b.annulus, sizeof(jmath_xformPolar) - offsetof(jmath_xformPolar, annulus)) == 0;
}

// ---- Construction and set-up ------------------------------------------------

TEST(PolarConstruct, FreshObjectHasDocumentedDefaults) {
    Polar p;
    EXPECT_EQ(p->annulus.centerX, 0.0);
    EXPECT_EQ(p->annulus.outerRadius, 0.0);
    EXPECT_EQ(p->annulus.isAngleIncreasing, 1);
    EXPECT_EQ(p->annulus.extraFlag, 1);
    // The radii and angles exist twice: annulus keeps the record as the caller gave it, while the
    // fields beside it are the working values. Set-up may swap or shift the working angles and
    // composition scales the working radii, so the two sets can differ.
    EXPECT_EQ(p->outerRadius, 0.0);
    EXPECT_EQ(p->startAngle, 0.0);
    EXPECT_EQ(p->isInitialized, 0);
    EXPECT_EQ(p->isInverse, 0);
}

TEST(PolarConstruct, FreshObjectRefusesToMapButTableSaysNotLinear) {
    Polar p;
    // The outputs start from values no mapping would leave by chance, so a write on the failure
    // path shows up in the checks below.
    jmath_vect out{7.0, 8.0};
    const jmath_vect in{1.0, 2.0};
    EXPECT_EQ(jmath_xformPolar_mapPoint(p.get(), &in, &out), JMATH_ERR_SINGULAR);
    EXPECT_EQ(out.x, 7.0);
    EXPECT_EQ(out.y, 8.0);

    int32_t isLinear = 5;
    EXPECT_EQ(jmath_xformPolar_getIsLinear(p.get(), &isLinear), JMATH_ERR_SINGULAR);
    EXPECT_EQ(isLinear, 5);
    // The generic call answers even for an object that was never set up, whereas the direct export
    // above refuses it. Code that holds only the base therefore cannot use this answer as a
    // validity test.
    EXPECT_EQ(jmath_xform_getIsLinear(p.base(), &isLinear), JMATH_OK);
    EXPECT_EQ(isLinear, 0);
}

TEST(PolarConstruct, CopyAndAssignCarryEveryField) {
    Polar a;
    jmath_xformPolar_assignAnnulus(a.get(), &kQuarter);
    // Inverting in place first sets isInverse to 1, a value a fresh object does not have, so a
    // copy that missed the flag would be noticed.
    jmath_xformPolar_getInverse(a.get(), a.get());
    jmath_xformPolar copy;
    ASSERT_EQ(jmath_xformPolar_constructCopy(&copy, a.get()), JMATH_OK);
    EXPECT_TRUE(sameBytes(copy, *a.get()));
    Polar b;
    EXPECT_EQ(jmath_xformPolar_assign(b.get(), &copy), JMATH_OK);
    EXPECT_TRUE(sameBytes(*b.get(), *a.get()));
    // Self-assignment must succeed and leave the contents as they were.
    EXPECT_EQ(jmath_xformPolar_assign(b.get(), b.get()), JMATH_OK);
    EXPECT_TRUE(sameBytes(*b.get(), *a.get()));
    // copy is a bare struct and not a Polar, so nothing destroys it unless this call does.
    jmath_xformPolar_destruct(&copy);
}

// The first three members are what the record says; workStart and workEnd are the working angles
// expected after set-up.
struct AngleCase {
    double start, end;
    int32_t increasing;
    double workStart, workEnd;
};

class PolarAssignAnnulusAngles : public ::testing::TestWithParam<AngleCase> {};

TEST_P(PolarAssignAnnulusAngles, EndAngleLandsInTheTurnAfterTheStart) {
    const AngleCase c = GetParam();
    Polar p;
    const jmath_xformPolarAnnulus a = annulus(1.0, 2.0, 3.0, 4.0, c.start, c.end, c.increasing, 9);
    EXPECT_EQ(jmath_xformPolar_assignAnnulus(p.get(), &a), JMATH_OK);
    // The start is taken over unchanged, so it compares exactly. The end may have had a turn added
    // or taken away, which rounds, hence the tolerance on the next line.
    EXPECT_EQ(p->startAngle, c.workStart);
    EXPECT_NEAR(p->endAngle, c.workEnd, 1e-15);
    EXPECT_EQ(std::memcmp(&p->annulus, &a, sizeof a), 0) << "the record is kept as given";
    EXPECT_EQ(p->isInitialized, 1);
    EXPECT_EQ(p->isInverse, 0);
}

// The working end belongs in (start, start + 2*pi], and at most one turn is added or removed to
// get it there. An end of 7.0 becomes about 0.717, but -7.0 becomes about -0.717 and stays below
// the start. A decreasing record is swapped first: 0.5 to 1.0 turns into start 1.0 and end 0.5,
// which then gains a turn and ends near 6.783.
INSTANTIATE_TEST_SUITE_P(
    Table, PolarAssignAnnulusAngles,
    ::testing::Values(AngleCase{0.0, 0.0, 1, 0.0, kTwoPi},           // empty span is a full turn
                      AngleCase{0.0, 7.0, 1, 0.0, 7.0 - kTwoPi},     // beyond a turn loses one
                      AngleCase{0.0, -7.0, 1, 0.0, -7.0 + kTwoPi},   // one correction only
                      AngleCase{0.0, kTwoPi, 1, 0.0, kTwoPi},        // exactly a turn stays
                      AngleCase{1.0, 0.5, 0, 0.5, 1.0},              // decreasing: swapped
                      AngleCase{0.5, 1.0, 0, 1.0, 0.5 + kTwoPi},     // decreasing the long way
                      AngleCase{-3.0, -1.0, 1, -3.0, -1.0}));        // already in the turn

// Set-up does not judge the numbers it stores. An unusable one is reported later by the
// operations, as the NaNEndAngle row of the PolarInvalid table shows.
TEST(PolarAssignAnnulus, NaNEndAngleIsStoredWithoutFailing) {
    Polar p;
    const jmath_xformPolarAnnulus a = annulus(0.0, 0.0, 1.0, 2.0, 0.0, kNaN);
    EXPECT_EQ(jmath_xformPolar_assignAnnulus(p.get(), &a), JMATH_OK);
    EXPECT_TRUE(std::isnan(p->endAngle));
}

// Set-up always yields a forward transform, whatever direction the object had. A caller who wants
// the inverse has to ask for it again after each new record.
TEST(PolarAssignAnnulus, ResetsAnInverseObjectToForward) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    jmath_xformPolar_getInverse(p.get(), p.get());
    ASSERT_EQ(p->isInverse, 1);
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    EXPECT_EQ(p->isInverse, 0);
}

// ---- Invalid objects: every operation refuses and writes nothing ------------

// An object never set up, or set up through assignAnnulus (which stores
// whatever it is given) from a record with one unusable number.
struct InvalidCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and made of
    // letters and digits.
    const char *name;
    // When false, the fixture leaves the object as constructed and the record is not used.
    bool setUp;
    jmath_xformPolarAnnulus record;
};

class PolarInvalid : public ::testing::TestWithParam<InvalidCase> {
  protected:
    void SetUp() override {
        if (GetParam().setUp) {
            // A fatal failure here makes GoogleTest skip the test body, so the refusals below are
            // checked only on objects whose set-up reported success.
            ASSERT_EQ(jmath_xformPolar_assignAnnulus(p.get(), &GetParam().record), JMATH_OK);
        }
    }
    Polar p;
};

TEST_P(PolarInvalid, EveryMappingOperationFailsSingularAndWritesNothing) {
    const jmath_vect at{3.0, 4.0};
    jmath_vect out{-1.0, -2.0};
    // The flag is written directly because getInverse would refuse these objects. The forward
    // direction comes last on purpose: the object keeps it for the rest of the test, and
    // mapRectToAnnulus answers an inverse object with JMATH_ERR_UNSUPPORTED, not the singular
    // error expected further down.
    for (const int32_t isInverse : {1, 0}) {
        p->isInverse = isInverse;
        EXPECT_EQ(jmath_xformPolar_mapPoint(p.get(), &at, &out), JMATH_ERR_SINGULAR) << "inverse " << isInverse;
        EXPECT_EQ(out.x, -1.0);
        EXPECT_EQ(out.y, -2.0);
    }

    int32_t flag = 5;
    EXPECT_EQ(jmath_xformPolar_getIsLinear(p.get(), &flag), JMATH_ERR_SINGULAR);
    EXPECT_EQ(flag, 5);

    jmath_xformLinear linear{9.0, 9.0, {9.0, 9.0, 9.0, 9.0}};
    EXPECT_EQ(jmath_xformPolar_getLinearXform(p.get(), &at, &linear), JMATH_ERR_SINGULAR);
    EXPECT_EQ(linear.tx, 9.0);
    EXPECT_EQ(linear.matrix.a00, 9.0);

    double area = -3.0;
    EXPECT_EQ(jmath_xformPolar_mapArea(p.get(), &at, 1.0, &area), JMATH_ERR_SINGULAR);
    EXPECT_EQ(area, -3.0);

    const jmath_xformPolarRect rect{0, 0, 10, 10};
    jmath_xformPolarAnnulus result = annulus(-5, -5, -5, -5, -5, -5, -5, -5);
    EXPECT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &rect, &result), JMATH_ERR_SINGULAR);
    EXPECT_EQ(result.centerX, -5.0);

    Polar inverse;
    // A snapshot of the destination, used only for its bytes, to show that a refused inversion
    // leaves the other object alone.
    jmath_xformPolar before = *inverse.get();
    EXPECT_EQ(jmath_xformPolar_getInverse(p.get(), inverse.get()), JMATH_ERR_SINGULAR);
    EXPECT_TRUE(sameBytes(*inverse.get(), before));

    orbtest::Handle handle;
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(p.base(), handle.get()), JMATH_ERR_SINGULAR);
    // A refused inversion must leave the handle empty, with no half-made object for the caller to
    // release.
    EXPECT_EQ(handle.shared(), nullptr);
}

// The NeverSetUp row carries a usable record, so its refusal can only come from the missing
// set-up. Each other row spoils one number of an otherwise usable record. The inner radius is not
// among them, because validity does not depend on it.
INSTANTIATE_TEST_SUITE_P(
    Table, PolarInvalid,
    ::testing::Values(InvalidCase{"NeverSetUp", false, kQuarter},
                      InvalidCase{"ZeroRadius", true, annulus(0.0, 0.0, 50.0, 0.0, 0.0, 1.0)},
                      InvalidCase{"NegativeZeroRadius", true, annulus(0.0, 0.0, 50.0, -0.0, 0.0, 1.0)},
                      InvalidCase{"NaNRadius", true, annulus(0.0, 0.0, 50.0, kNaN, 0.0, 1.0)},
                      InvalidCase{"InfiniteRadius", true, annulus(0.0, 0.0, 50.0, kInf, 0.0, 1.0)},
                      InvalidCase{"NegativeInfiniteRadius", true, annulus(0.0, 0.0, 50.0, -kInf, 0.0, 1.0)},
                      InvalidCase{"NaNCentreX", true, annulus(kNaN, 0.0, 50.0, 100.0, 0.0, 1.0)},
                      InvalidCase{"InfiniteCentreY", true, annulus(0.0, -kInf, 50.0, 100.0, 0.0, 1.0)},
                      InvalidCase{"NaNStartAngle", true, annulus(0.0, 0.0, 50.0, 100.0, kNaN, 1.0)},
                      InvalidCase{"InfiniteStartAngle", true, annulus(0.0, 0.0, 50.0, 100.0, kInf, 1.0)},
                      InvalidCase{"NaNEndAngle", true, annulus(0.0, 0.0, 50.0, 100.0, 0.0, kNaN)},
                      // Decreasing: the record's end becomes the working start.
                      InvalidCase{"DecreasingWithNaNEnd", true, annulus(0.0, 0.0, 50.0, 100.0, 1.0, kNaN, 0)},
                      InvalidCase{"DecreasingWithInfiniteStart", true,
                                  annulus(0.0, 0.0, 50.0, 100.0, -kInf, 1.0, 0)}),
    [](const auto &p) { return std::string(p.param.name); });

// The other side of the table: any positive outer radius, the least
// denormal included, makes the object valid in either direction, and a valid
// polar transform is never linear.
TEST(PolarValid, AnyPositiveRadiusIsValidAndNeverLinear) {
    for (const double radius : {100.0, std::numeric_limits<double>::denorm_min()}) {
        for (const int32_t isInverse : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "radius " << radius << ", inverse " << isInverse);
            Polar p;
            ASSERT_EQ(jmath_xformPolar_assignAnnulus(p.get(), &kQuarter), JMATH_OK);
            // Only the working radius is changed; the record still says 100. The answer therefore
            // has to come from the working field, and a validity test that rounded the smallest
            // denormal to zero would fail here.
            p->outerRadius = radius;
            p->isInverse = isInverse;
            int32_t isLinear = 5;
            EXPECT_EQ(jmath_xformPolar_getIsLinear(p.get(), &isLinear), JMATH_OK);
            EXPECT_EQ(isLinear, 0);
        }
    }
}

// Finite numbers however extreme keep an object valid, and the inner radius,
// which nothing maps with, may be anything.
TEST(PolarValid, ExtremeFiniteSetUpsMapAndAnyInnerRadiusIsIgnored) {
    constexpr double kMax = std::numeric_limits<double>::max();
    // A negative outer radius is accepted as long as it is finite, unlike the infinite ones in the
    // table above. For the angles 1e300 and -1e300, adding one turn changes nothing at that
    // magnitude, so the end stays far below the start, yet both are finite and the object is
    // valid.
    const jmath_xformPolarAnnulus records[] = {
        annulus(kMax, -kMax, 1.0, 100.0, 0.0, 1.0),  annulus(0.0, 0.0, 1.0, -kMax, 0.0, 1.0),
        annulus(0.0, 0.0, 1.0, 100.0, 1e300, -1e300), annulus(0.0, 0.0, kNaN, 100.0, 0.0, 1.0),
        annulus(0.0, 0.0, kInf, 100.0, 0.0, 1.0),
    };
    for (const jmath_xformPolarAnnulus &r : records) {
        SCOPED_TRACE(::testing::Message() << "centre (" << r.centerX << ", " << r.centerY << "), radii ("
                                          << r.innerRadius << ", " << r.outerRadius << "), angles ("
                                          << r.startAngle << ", " << r.endAngle << ")");
        Polar p;
        ASSERT_EQ(jmath_xformPolar_assignAnnulus(p.get(), &r), JMATH_OK);
        const jmath_vect at{1.0, 2.0};
        jmath_vect out{};
        // Only the status is checked. With numbers this large the mapped coordinates may overflow,
        // and that is not a failure of the call.
        EXPECT_GE(jmath_xformPolar_mapPoint(p.get(), &at, &out), 0);
        Polar inverse;
        EXPECT_GE(jmath_xformPolar_getInverse(p.get(), inverse.get()), 0);
        EXPECT_GE(jmath_xformPolar_mapPoint(inverse.get(), &at, &out), 0);
    }
}

TEST(PolarInvalid, RectangleOfInverseObjectIsUnsupportedBeforeValidity) {
    Polar p;  // never set up: invalid, yet the direction test comes first
    // Set by hand, since getInverse refuses an object that was never set up.
    p->isInverse = 1;
    const jmath_xformPolarRect rect{0, 0, 1, 1};
    jmath_xformPolarAnnulus result = annulus(-5, -5, -5, -5, -5, -5);
    EXPECT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &rect, &result), JMATH_ERR_UNSUPPORTED);
    EXPECT_EQ(result.outerRadius, -5.0);
}

// ---- Forward mapping --------------------------------------------------------

struct ForwardCase {
    const char *name;
    double startAngle;
    jmath_vect in;
    jmath_vect expected;
};

// Each row gives a start angle, an image point and the unwrapped point expected for it; centre (0,
// 0) and outer radius 100 are fixed in the test body.
class PolarForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(PolarForward, KnownPointsOfTheRadius100Annulus) {
    const ForwardCase c = GetParam();
    Polar p;
    // The end lies one radian past the start, so set-up leaves both angles as they are and the
    // expected values can use the row's start directly.
    const jmath_xformPolarAnnulus a = annulus(0.0, 0.0, 10.0, 100.0, c.startAngle, c.startAngle + 1.0);
    jmath_xformPolar_assignAnnulus(p.get(), &a);
    jmath_vect out;
    ASSERT_EQ(jmath_xformPolar_mapPoint(p.get(), &c.in, &out), JMATH_OK);
    expectPointNear(out, c.expected.x, c.expected.y, kClosedFormTol * 100.0);
}

// Unwrapped x is (angle - start) * 100 and y is 100 - distance. For (0, 50) with start 0 that
// gives 50*pi and 50. At the centre atan2(0, 0) is 0, so a start of 0.3 gives x = -30 and y = 100.
// For (0, -10) with start pi/2 the angle is -pi/2, so x is -100*pi: no turn is added to bring it
// back into range.
INSTANTIATE_TEST_SUITE_P(
    Table, PolarForward,
    ::testing::Values(ForwardCase{"OnOuterCircleAtStart", 0.0, {100.0, 0.0}, {0.0, 0.0}},
                      ForwardCase{"QuarterTurnHalfway", 0.0, {0.0, 50.0}, {50.0 * kPi, 50.0}},
                      ForwardCase{"CentreIsMinusRTimesStart", 0.3, {0.0, 0.0}, {-30.0, 100.0}},
                      ForwardCase{"StraightAbove", 0.0, {0.0, 30.0}, {50.0 * kPi, 70.0}},
                      ForwardCase{"StraightBelow", 0.0, {0.0, -30.0}, {-50.0 * kPi, 70.0}},
                      ForwardCase{"OutsideTheOuterCircle", 0.0, {-250.0, 0.0}, {100.0 * kPi, -150.0}},
                      // Rounding leaves dx tiny but not zero: the radius must
                      // still come out as the distance.
                      ForwardCase{"AlmostStraightAbove", 0.0, {1e-14, 500.0}, {50.0 * kPi, -400.0}},
                      ForwardCase{"AlmostStraightBelow", 0.0, {-1e-14, -500.0}, {-50.0 * kPi, -400.0}},
                      // Beyond pi from the start side there is no wrapping: x
                      // falls outside the unwrapped width.
                      ForwardCase{"NoWrapBelowTheStart", kPi / 2, {0.0, -10.0}, {-100.0 * kPi, 90.0}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PolarForward, RadiusIsTheDistanceAtEveryAngle) {
    Polar p;
    const jmath_xformPolarAnnulus a = annulus(12.5, -7.25, 10.0, 300.0, 0.4, 2.0);
    jmath_xformPolar_assignAnnulus(p.get(), &a);
    for (int i = 0; i < 3600; ++i) {
        // Steps of a tenth of a degree from -pi over one full turn, while the distance grows from
        // 1 to about 361. The points thus cross every quadrant and pass beyond the outer radius of
        // 300.
        const double angle = -kPi + i * (kTwoPi / 3600.0);
        const double d = 1.0 + i * 0.1;
        const jmath_vect in{12.5 + d * std::cos(angle), -7.25 + d * std::sin(angle)};
        jmath_vect out;
        ASSERT_EQ(jmath_xformPolar_mapPoint(p.get(), &in, &out), JMATH_OK);
        // Measured again from the rounded input and not taken from d, so rounding in building the
        // point is not charged to the mapping.
        const double distance = std::hypot(in.x - 12.5, in.y + 7.25);
        // y is the outer radius minus the distance, so 300 - y gives the distance back. The bound
        // works out at about 4.3e-12.
        ASSERT_LE(std::fabs((300.0 - out.y) - distance), kRoundTripUlps * kEps * 300.0) << "angle " << angle;
    }
}

TEST(PolarForward, InputAndOutputMayBeOnePoint) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    jmath_vect point{0.0, 50.0};
    // Both input coordinates must be read before either output is written: x and y of the result
    // each depend on both of them.
    ASSERT_EQ(jmath_xformPolar_mapPoint(p.get(), &point, &point), JMATH_OK);
    expectPointNear(point, 50.0 * kPi, 50.0, kClosedFormTol * 100.0);
    jmath_xformPolar_getInverse(p.get(), p.get());
    ASSERT_EQ(jmath_xformPolar_mapPoint(p.get(), &point, &point), JMATH_OK);
    expectPointNear(point, 0.0, 50.0, kClosedFormTol * 100.0);
}

TEST(PolarForward, NaNPointGivesNaNResultNotFailure) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    // Validity concerns the object, not the point. One NaN coordinate is enough to spoil both
    // results, because the angle and the distance each use dx and dy.
    const jmath_vect in{kNaN, 1.0};
    jmath_vect out;
    EXPECT_EQ(jmath_xformPolar_mapPoint(p.get(), &in, &out), JMATH_OK);
    EXPECT_TRUE(std::isnan(out.x));
    EXPECT_TRUE(std::isnan(out.y));
}

// ---- Round trips ------------------------------------------------------------

struct RoundTripCase {
    jmath_xformPolarAnnulus annulus;
};

class PolarRoundTrip : public ::testing::TestWithParam<jmath_xformPolarAnnulus> {
  protected:
    void SetUp() override {
        jmath_xformPolar_assignAnnulus(forward.get(), &GetParam());
        ASSERT_EQ(jmath_xformPolar_getInverse(forward.get(), inverse.get()), JMATH_OK);
    }
    // The magnitude that rounding errors are measured against: radius, centre offsets, and 1000
    // for the range of the random points. For the first annulus it is 1100, which makes the
    // forward tolerance about 1.6e-11.
    double scale() const {
        const auto &a = GetParam();
        return std::fabs(a.outerRadius) + std::fabs(a.centerX) + std::fabs(a.centerY) + 1000.0;
    }
    Polar forward, inverse;
    // A fixed seed, and GoogleTest builds a new fixture for each test, so every run starts from
    // the same state and a failure can be repeated.
    std::mt19937_64 rng{20261222};
};

TEST_P(PolarRoundTrip, ForwardThenInverseReturnsTheImagePoint) {
    // No restriction to the annulus is needed in this direction. Points outside the outer circle
    // get a negative y, and the start angle subtracted on the way out is added again on the way
    // back.
    std::uniform_real_distribution<double> u(-1000.0, 1000.0);
    const double tol = kRoundTripUlps * kEps * scale();
    for (int i = 0; i < 2000; ++i) {
        const jmath_vect p{u(rng), u(rng)};
        jmath_vect unwrapped, back;
        ASSERT_EQ(jmath_xformPolar_mapPoint(forward.get(), &p, &unwrapped), JMATH_OK);
        ASSERT_EQ(jmath_xformPolar_mapPoint(inverse.get(), &unwrapped, &back), JMATH_OK);
        ASSERT_NEAR(back.x, p.x, tol);
        ASSERT_NEAR(back.y, p.y, tol);
    }
}

TEST_P(PolarRoundTrip, InverseThenForwardReturnsTheUnwrappedPointWithinHalfATurn) {
    const double r = GetParam().outerRadius;
    const double start = forward->startAngle;  // the working one: a decreasing record swaps
    // Unwrapped x whose angle x / R + start stays inside (-pi, pi], y at most R.
    std::uniform_real_distribution<double> angle(-kPi + 1e-6, kPi - 1e-6);
    // Staying below r keeps r - y positive. Past the centre the distance would turn negative, the
    // image would land on the opposite side, and the forward mapping would return another angle.
    std::uniform_real_distribution<double> depth(-2.0 * r, r * (1.0 - 1e-6));
    const double tol = kRoundTripUlps * kEps * scale() * 4.0;
    for (int i = 0; i < 2000; ++i) {
        // Solves x / r + start = angle for x, so the inverse mapping arrives at exactly the chosen
        // angle, up to rounding.
        const jmath_vect u{(angle(rng) - start) * r, depth(rng)};
        jmath_vect image, back;
        ASSERT_EQ(jmath_xformPolar_mapPoint(inverse.get(), &u, &image), JMATH_OK);
        ASSERT_EQ(jmath_xformPolar_mapPoint(forward.get(), &image, &back), JMATH_OK);
        // Near the centre the angle is ill-conditioned: compare arc lengths.
        const double rho = r - u.y;
        // An error in the image point changes the angle by about that error divided by rho, so x
        // is off by r / rho times as much. Multiplying by rho / r cancels this: with r = 100 and
        // rho = 1, an x error of 1e-10 counts as 1e-12.
        ASSERT_NEAR(back.x * rho / r, u.x * rho / r, tol);
        ASSERT_NEAR(back.y, u.y, tol);
    }
}

// The third record is decreasing, so its working start is 0.0 and its end 3.0. Its centre also
// lies far away compared with the radius of 7.5, so the centre offsets dominate the rounding
// there.
INSTANTIATE_TEST_SUITE_P(Annuli, PolarRoundTrip,
                         ::testing::Values(annulus(0.0, 0.0, 50.0, 100.0, 0.0, kPi / 2),
                                           annulus(320.0, 240.0, 20.0, 180.0, -2.5, 1.0),
                                           annulus(-1e3, 5e2, 1.0, 7.5, 3.0, 0.0, 0),
                                           annulus(1.0, 1.0, 0.0, 1e3, 1.2, 1.3)));

// ---- Inverse ---------------------------------------------------------------

TEST(PolarInverse, InPlaceFlipsAndTwiceRestores) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    const jmath_xformPolar original = *p.get();
    ASSERT_EQ(jmath_xformPolar_getInverse(p.get(), p.get()), JMATH_OK);
    EXPECT_EQ(p->isInverse, 1);
    ASSERT_EQ(jmath_xformPolar_getInverse(p.get(), p.get()), JMATH_OK);
    // The direction flag is all that inversion changes, so flipping it twice must give back
    // identical bytes.
    EXPECT_TRUE(sameBytes(*p.get(), original));
}

TEST(PolarInverse, IntoAnotherObjectKeepsTheSource) {
    Polar p, q;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    ASSERT_EQ(jmath_xformPolar_getInverse(p.get(), q.get()), JMATH_OK);
    // Writing to another object must not flip the source as well, which is what the in-place call
    // does.
    EXPECT_EQ(p->isInverse, 0);
    EXPECT_EQ(q->isInverse, 1);
    EXPECT_EQ(q->outerRadius, p->outerRadius);
}

// ---- Linearisation ---------------------------------------------------------

TEST(PolarLinearXform, ForwardIsMappedPointAndRotationByTheImageAngle) {
    Polar p;
    const jmath_xformPolarAnnulus a = annulus(10.0, 20.0, 5.0, 80.0, 0.25, 2.0);
    jmath_xformPolar_assignAnnulus(p.get(), &a);
    // The offset from the centre is (3, 4), so the cosine is 0.6 and the sine 0.8. The rotation
    // uses this image angle as it is, without subtracting the start of 0.25, which matters only
    // for the mapped x.
    const jmath_vect at{13.0, 24.0};  // angle atan2(4, 3), distance 5
    jmath_xformLinear linear;
    ASSERT_EQ(jmath_xformPolar_getLinearXform(p.get(), &at, &linear), JMATH_OK);
    jmath_vect mapped;
    jmath_xformPolar_mapPoint(p.get(), &at, &mapped);
    // Exact equality: the translation has to be the same result that mapPoint gives for this
    // point, not a separate approximation of it.
    EXPECT_EQ(linear.tx, mapped.x);
    EXPECT_EQ(linear.ty, mapped.y);
    EXPECT_NEAR(linear.matrix.a00, 0.6, kClosedFormTol);
    EXPECT_NEAR(linear.matrix.a01, -0.8, kClosedFormTol);
    EXPECT_NEAR(linear.matrix.a10, 0.8, kClosedFormTol);
    EXPECT_NEAR(linear.matrix.a11, 0.6, kClosedFormTol);
}

TEST(PolarLinearXform, InverseIsMappedPointAndIdentity) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    jmath_xformPolar_getInverse(p.get(), p.get());
    // x = 25*pi at radius 100 is an angle of pi/4, and y = 50 leaves a distance of 50, so the
    // image is about (35.36, 35.36).
    const jmath_vect at{25.0 * kPi, 50.0};
    jmath_xformLinear linear;
    ASSERT_EQ(jmath_xformPolar_getLinearXform(p.get(), &at, &linear), JMATH_OK);
    EXPECT_NEAR(linear.tx, 50.0 * std::cos(kPi / 4), kClosedFormTol * 100);
    EXPECT_NEAR(linear.ty, 50.0 * std::sin(kPi / 4), kClosedFormTol * 100);
    // In the inverse direction the matrix does not depend on the point, so it is compared exactly,
    // without a tolerance.
    EXPECT_EQ(linear.matrix.a00, 1.0);
    EXPECT_EQ(linear.matrix.a01, 0.0);
    EXPECT_EQ(linear.matrix.a10, 0.0);
    EXPECT_EQ(linear.matrix.a11, 1.0);
}

TEST(PolarLinearXform, TableSlotForwardsToTheExport) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    const jmath_vect at{30.0, 40.0};
    jmath_xformLinear direct, generic;
    ASSERT_EQ(jmath_xformPolar_getLinearXform(p.get(), &at, &direct), JMATH_OK);
    ASSERT_EQ(jmath_xform_getLinearXform(p.base(), &at, &generic), JMATH_OK);
    EXPECT_EQ(std::memcmp(&direct, &generic, sizeof direct), 0);
}

// ---- Area ------------------------------------------------------------------

struct AreaCase {
    // Factor of the uniform scale composed onto the radius 100 annulus, so the working radius
    // becomes 100 times this value while the record keeps 100.
    double composeScale;
    double atY;
    double area;
    double expected;
};

class PolarArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(PolarArea, ScalesWithDepthAndTheAssignedFrame) {
    const AreaCase c = GetParam();
    Polar source, p;
    jmath_xformPolar_assignAnnulus(source.get(), &kQuarter);
    jmath_xformLinear scale;
    jmath_xformLinear_initMatrixTransElements(&scale, c.composeScale, 0.0, 0.0, c.composeScale, 0.0, 0.0);
    // A scale of 1 makes the matrix the identity, so those rows behave like a plain assign; the
    // rows with 2 get a working radius of 200.
    ASSERT_GE(jmath_xformPolar_assignCompose(p.get(), source.get(), &scale), 0);
    jmath_xformPolar_getInverse(p.get(), p.get());  // the direction is not consulted
    const jmath_vect at{123.0, c.atY};
    // Starts as NaN because EXPECT_NEAR fails on it, so a call that reported success without
    // writing a result would be caught.
    double mapped = kNaN;
    ASSERT_EQ(jmath_xformPolar_mapArea(p.get(), &at, c.area, &mapped), JMATH_OK);
    EXPECT_NEAR(mapped, c.expected, kClosedFormTol * std::fabs(c.area));
}

// The result is area * (R - y) / R * s * s, with R the working radius and s the assigned radius
// divided by R. In the last row R is 200 and s is 1/2, so 8 * 100/200 * 1/4 = 1. The x of the
// point plays no part.
INSTANTIATE_TEST_SUITE_P(Table, PolarArea,
                         ::testing::Values(AreaCase{1.0, 0.0, 7.0, 7.0},      // on the outer circle
                                           AreaCase{1.0, 100.0, 7.0, 0.0},    // at the centre
                                           AreaCase{1.0, 50.0, 8.0, 4.0},     // half way in
                                           AreaCase{1.0, -100.0, 1.0, 2.0},   // outside
                                           AreaCase{2.0, 0.0, 8.0, 2.0},      // radius doubled: s = 1/2
                                           AreaCase{2.0, 100.0, 8.0, 1.0}));  // depth of half R

// ---- Rectangle to annulus --------------------------------------------------

TEST(PolarRect, QuarterAnnulusExamples) {
    Polar p;
    jmath_xformPolar_assignAnnulus(p.get(), &kQuarter);
    // Members are x, y, width and height. The y range 0 to 50 gives radii 100 and 50, and a width
    // of 157 along radius 100 gives an end angle of 1.57, slightly short of the quarter turn.
    const jmath_xformPolarRect whole{0, 0, 157, 50};
    jmath_xformPolarAnnulus out;
    ASSERT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &whole, &out), JMATH_OK);
    EXPECT_EQ(out.centerX, 0.0);
    EXPECT_EQ(out.centerY, 0.0);
    EXPECT_NEAR(out.innerRadius, 50.0, kClosedFormTol);
    EXPECT_NEAR(out.outerRadius, 100.0, kClosedFormTol);
    EXPECT_NEAR(out.startAngle, 0.0, kClosedFormTol);
    EXPECT_NEAR(out.endAngle, 1.57, kClosedFormTol);
    EXPECT_EQ(out.isAngleIncreasing, 1);

    // y = 10 sets the outer radius, 100 - 10 = 90, and y + height = 30 the inner one, 100 - 30 =
    // 70.
    const jmath_xformPolarRect band{0, 10, 157, 20};
    ASSERT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &band, &out), JMATH_OK);
    EXPECT_NEAR(out.innerRadius, 70.0, kClosedFormTol);
    EXPECT_NEAR(out.outerRadius, 90.0, kClosedFormTol);
}

TEST(PolarRect, DecreasingAnnulusMeasuresFromTheRecordStartTowardsSmallerAngles) {
    Polar p;
    const jmath_xformPolarAnnulus a = annulus(5.0, 6.0, 20.0, 100.0, 1.0, 0.5, 0, 42);
    jmath_xformPolar_assignAnnulus(p.get(), &a);
    // Angles run down from the record's start of 1.0: x = 10 gives 1.0 - 10/100 = 0.9, and x +
    // width = 50 gives 0.5. The output keeps the record's direction and extra flag.
    const jmath_xformPolarRect rect{10, 0, 40, 80};
    jmath_xformPolarAnnulus out;
    ASSERT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &rect, &out), JMATH_OK);
    EXPECT_NEAR(out.startAngle, 0.9, kClosedFormTol);
    EXPECT_NEAR(out.endAngle, 0.5, kClosedFormTol);
    EXPECT_NEAR(out.innerRadius, 20.0, kClosedFormTol);
    EXPECT_EQ(out.extraFlag, 42);
    EXPECT_EQ(out.isAngleIncreasing, 0);
}

TEST(PolarRect, AfterCompositionTheResultIsInTheAssignedFrame) {
    Polar source, p;
    jmath_xformPolar_assignAnnulus(source.get(), &kQuarter);
    jmath_xformLinear doubled;
    jmath_xformLinear_initMatrixTransElements(&doubled, 2.0, 0.0, 0.0, 2.0, 0.0, 0.0);
    ASSERT_GE(jmath_xformPolar_assignCompose(p.get(), source.get(), &doubled), 0);
    // Unwrapped depth 20 at the working radius 200 is radius 90 of the assigned
    // annulus; an arc of 100*pi along radius 200 is a quarter turn.
    const jmath_xformPolarRect rect{0, 20, 314, 100};
    jmath_xformPolarAnnulus out;
    ASSERT_EQ(jmath_xformPolar_mapRectToAnnulus(p.get(), &rect, &out), JMATH_OK);
    EXPECT_NEAR(out.outerRadius, 90.0, kClosedFormTol);
    // The lower edge is at y = 20 + 100 = 120, so 80 at the working radius, halved to 40 in the
    // assigned frame.
    EXPECT_NEAR(out.innerRadius, 40.0, kClosedFormTol);
    EXPECT_NEAR(out.endAngle, 1.57, kClosedFormTol);
}

// ---- Composition with a linear transform -----------------------------------

class PolarCompose : public ::testing::Test {
  protected:
    void SetUp() override {
        const jmath_xformPolarAnnulus a = annulus(10.0, -5.0, 40.0, 100.0, 0.5, 2.0);
        jmath_xformPolar_assignAnnulus(source.get(), &a);
        // The target starts with valid but different numbers, so a field that composition forgot
        // to write would still hold an old value.
        const jmath_xformPolarAnnulus other = annulus(1.0, 2.0, 3.0, 4.0, 0.0, 1.0);
        jmath_xformPolar_assignAnnulus(target.get(), &other);
    }
    Polar source, target;
};

TEST_F(PolarCompose, IdentityIsAPlainAssign) {
    jmath_xformLinear identity;
    jmath_xformLinear_initIdentity(&identity);
    // Exactly JMATH_OK and identical bytes: the identity must not send the fields through
    // arithmetic that could round them.
    ASSERT_EQ(jmath_xformPolar_assignCompose(target.get(), source.get(), &identity), JMATH_OK);
    EXPECT_TRUE(sameBytes(*target.get(), *source.get()));
}

TEST_F(PolarCompose, RotationAndUniformScaleTurnAnglesAndScaleRadii) {
    const double phi = 0.3;
    jmath_xformLinear rs;
    jmath_xformLinear_initIdentity(&rs);
    // Equal angles and equal factors for both axes give a rotation with uniform scale, the kind of
    // matrix composition accepts; unequal factors are refused in the failure table below.
    jmath_matrix_initRotationScale(&rs.matrix, &phi, &phi, 2.0, 2.0);
    rs.tx = 3.0;
    rs.ty = 4.0;
    ASSERT_GE(jmath_xformPolar_assignCompose(target.get(), source.get(), &rs), 0);
    EXPECT_NEAR(target->startAngle, source->startAngle + phi, kClosedFormTol);
    EXPECT_NEAR(target->endAngle, source->endAngle + phi, kClosedFormTol);
    EXPECT_NEAR(target->outerRadius, 200.0, kClosedFormTol * 200.0);
    EXPECT_NEAR(target->innerRadius, 80.0, kClosedFormTol * 200.0);
    // The translation moves the centre by its image under the source.
    jmath_vect moved;
    // Offset (-7, 9) from the source's centre unwraps to about (173.2, 88.6), so the new centre is
    // near (183.2, 83.6).
    const jmath_vect t{3.0, 4.0};
    jmath_xformPolar_mapPoint(source.get(), &t, &moved);
    EXPECT_EQ(target->centerX, source->centerX + moved.x);
    EXPECT_EQ(target->centerY, source->centerY + moved.y);
    // What the record says and the direction are the source's.
    EXPECT_EQ(std::memcmp(&target->annulus, &source->annulus, sizeof target->annulus), 0);
    // Composition changes the working values but neither the record nor the direction. Area and
    // rectangle conversion rely on that, since they compare the working radius with the assigned
    // one.
    EXPECT_EQ(target->isInverse, source->isInverse);
}

TEST_F(PolarCompose, SourceMayBeTheTarget) {
    const double phi = -0.2;
    jmath_xformLinear r;
    jmath_xformLinear_initIdentity(&r);
    jmath_matrix_initRotationScale(&r.matrix, &phi, &phi, 1.0, 1.0);
    // Saved first, because the call overwrites the object that it reads from.
    const double start = source->startAngle;
    ASSERT_GE(jmath_xformPolar_assignCompose(source.get(), source.get(), &r), 0);
    EXPECT_NEAR(source->startAngle, start + phi, kClosedFormTol);
}

struct ComposeFailureCase {
    const char *name;
    // Laid out as tx, ty and then the matrix row by row, so {0, 0, {2, 0, 0, 3}} scales x by 2 and
    // y by 3 without moving anything.
    jmath_xformLinear linear;
    int32_t sourceInitialized;
    double sourceRadius;
    int32_t expected;
};

class PolarComposeFailure : public ::testing::TestWithParam<ComposeFailureCase> {};

TEST_P(PolarComposeFailure, LeavesTheTargetUnchanged) {
    const ComposeFailureCase c = GetParam();
    Polar source, target;
    jmath_xformPolar_assignAnnulus(source.get(), &kQuarter);
    // Patched after set-up because assignAnnulus always marks its object as initialized; this is
    // how a row gets a source that is invalid in just one respect.
    source->isInitialized = c.sourceInitialized;
    source->outerRadius = c.sourceRadius;
    const jmath_xformPolarAnnulus other = annulus(1.0, 2.0, 3.0, 4.0, 0.0, 1.0);
    jmath_xformPolar_assignAnnulus(target.get(), &other);
    const jmath_xformPolar before = *target.get();
    const int64_t objects = jmath_testing_liveObjects();
    EXPECT_EQ(jmath_xformPolar_assignCompose(target.get(), source.get(), &c.linear), c.expected);
    EXPECT_TRUE(sameBytes(*target.get(), before));
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

// A matrix with a NaN fails the uniform scale test, so it reports that error and not the singular
// one. The uninitialised source with an identity matrix shows that the plain-assign case still
// checks validity. In the last row 100 * 1e307 is 1e309, beyond the largest double of about
// 1.8e308, so the radius would become infinite.
INSTANTIATE_TEST_SUITE_P(
    Table, PolarComposeFailure,
    ::testing::Values(
        ComposeFailureCase{"NonUniformScale", {0, 0, {2, 0, 0, 3}}, 1, 100.0, JMATH_ERR_NONUNIFORM_SCALE},
        ComposeFailureCase{"ScalesApartByMoreThanTolerance", {0, 0, {1, 0, 0, 1 + 1e-14}}, 1, 100.0,
                           JMATH_ERR_NONUNIFORM_SCALE},
        ComposeFailureCase{"NaNMatrix", {0, 0, {kNaN, 0, 0, 1}}, 1, 100.0, JMATH_ERR_NONUNIFORM_SCALE},
        ComposeFailureCase{"UninitialisedSource", {0, 0, {2, 0, 0, 2}}, 0, 100.0, JMATH_ERR_SINGULAR},
        ComposeFailureCase{"UninitialisedSourceIdentity", {0, 0, {1, 0, 0, 1}}, 0, 100.0, JMATH_ERR_SINGULAR},
        ComposeFailureCase{"ZeroRadiusSource", {1, 1, {2, 0, 0, 2}}, 1, 0.0, JMATH_ERR_SINGULAR},
        ComposeFailureCase{"NaNRadiusSource", {1, 1, {2, 0, 0, 2}}, 1, kNaN, JMATH_ERR_SINGULAR},
        // Results that would be invalid are refused, not handed over.
        ComposeFailureCase{"NaNTranslation", {kNaN, 0, {1, 0, 0, 1}}, 1, 100.0, JMATH_ERR_SINGULAR},
        ComposeFailureCase{"InfiniteTranslation", {0, kInf, {2, 0, 0, 2}}, 1, 100.0, JMATH_ERR_SINGULAR},
        ComposeFailureCase{"ScaleCarriesTheRadiusBeyondTheRange", {0, 0, {1e307, 0, 0, 1e307}}, 1, 100.0,
                           JMATH_ERR_SINGULAR}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PolarComposeFaults, AllocatesNothingAndLeaksNothing) {
    Polar source, target;
    jmath_xformPolar_assignAnnulus(source.get(), &kQuarter);
    jmath_xformLinear rs;
    // A quarter turn with scale 2 and a translation, so the call cannot take the identity case and
    // has to do the full composition.
    jmath_xformLinear_initMatrixTransElements(&rs, 0.0, -2.0, 2.0, 0.0, 1.0, 1.0);
    const int64_t sites = orbtest::expectAllocationFailuresHandled(
        [&] { return jmath_xformPolar_assignCompose(target.get(), source.get(), &rs); });
    EXPECT_EQ(sites, 0);
}

// ---- Mapping allocates nothing ----------------------------------------------

TEST(PolarMapping, AllocatesNothingInEitherDirectionOrThroughTheTable) {
    Polar forward, inverse;
    jmath_xformPolar_assignAnnulus(forward.get(), &kQuarter);
    jmath_xformPolar_getInverse(forward.get(), inverse.get());
    // Read after both objects are set up, so only what the loop does can change the count.
    const int64_t calls = jsys_testing_allocationCalls();
    jmath_vect p{30.0, 40.0}, q;
    jmath_xformLinear linear;
    double area;
    for (int i = 0; i < 100; ++i) {
        jmath_xformPolar_mapPoint(forward.get(), &p, &q);
        // The output goes back into p, so each pass starts from the previous result. (30, 40)
        // unwraps to about (92.7, 50) and returns, drifting by rounding alone.
        jmath_xformPolar_mapPoint(inverse.get(), &q, &p);
        jmath_xform_mapPoint(forward.base(), &p, &q);
        jmath_xform_mapPoint(inverse.base(), &q, &p);
        jmath_xformPolar_getLinearXform(forward.get(), &p, &linear);
        jmath_xformPolar_mapArea(forward.get(), &q, 1.0, &area);
    }
    EXPECT_EQ(jsys_testing_allocationCalls(), calls);
}

}  // namespace
