// The perspective object: mapping and its rejection tests, linearity,
// singularity, inverse, linearisation, comparison, type-name queries.

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformPerspective.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Mapping rounds each of the three sums and the division: a few ulps of the
// larger of the result and the terms that went into it.
constexpr double kMapUlps = 16.0;
// Central differences with step h have error O(h^2 f''') + O(eps f / h);
// h = 1e-5 on coordinates of order 1 keeps both near 1e-9.
constexpr double kDiffStep = 1e-5;
// A hundred times the estimated error, which leaves room for the third derivative and for the
// division by w.
constexpr double kDiffTol = 1e-7;

// Takes the entries row by row: the first two rows give the numerators of x and y, the third gives
// the denominator w.
jmath_matrix3 matrix(double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
                     double m22) {
    return jmath_matrix3{m00, m01, m02, m10, m11, m12, m20, m21, m22};
}

const jmath_matrix3 kIdentity = matrix(1, 0, 0, 0, 1, 0, 0, 0, 1);

// A random homography with a modest perspective part, so points of the unit
// box stay well away from the vanishing line.
jmath_matrix3 randomHomography(std::mt19937_64 &rng) {
    // For |x| and |y| up to 1 the denominator is at least 0.9 - 0.1 - 0.1 = 0.7, so mapping a
    // point of the box cannot come near w = 0.
    std::uniform_real_distribution<double> u(-2.0, 2.0), p(-0.1, 0.1);
    return matrix(u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), p(rng), p(rng), 1.0 + p(rng));
}

class PerspectiveObject : public ::testing::Test {
  protected:
    // Writes the field directly with no check, which is how the tests get singular and NaN
    // matrices into an object.
    void set(const jmath_matrix3 &m) { h->matrix = m; }
    Perspective h;
    // The fixture is built anew for each test, so every test starts at the same point of the
    // random sequence whatever ran before it.
    std::mt19937_64 rng{4242};
};

// ---- A fresh object ----------------------------------------------------------

TEST_F(PerspectiveObject, FreshObjectIsTheIdentity) {
    // Starts at -1, which is neither answer, so a query that returned without writing would be
    // noticed.
    int32_t flag = -1;
    EXPECT_EQ(jmath_xformPerspective_getIsLinear(h.get(), &flag), JMATH_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(jmath_xformPerspective_getIsSingular(h.get(), &flag), JMATH_OK);
    EXPECT_EQ(flag, 0);
    // Exact comparison is justified here: the products are with 0 and 1 and the division is by w =
    // 1, so nothing is rounded even with 1e6 beside -3.5.
    const jmath_vect p{-3.5, 1e6};
    jmath_vect q;
    ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &p, &q), JMATH_OK);
    EXPECT_EQ(q.x, p.x);
    EXPECT_EQ(q.y, p.y);
    jmath_xformLinear l;
    ASSERT_EQ(jmath_xformPerspective_getLinearXform(h.get(), &p, &l), JMATH_OK);
    EXPECT_EQ(l.matrix.a00, 1.0);
    EXPECT_EQ(l.matrix.a01, 0.0);
    EXPECT_EQ(l.matrix.a10, 0.0);
    EXPECT_EQ(l.matrix.a11, 1.0);
    EXPECT_EQ(l.tx, 0.0);
    EXPECT_EQ(l.ty, 0.0);
}

// ---- Mapping -------------------------------------------------------------------

TEST_F(PerspectiveObject, MapsAsTheFormulaInExtendedPrecision) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const jmath_matrix3 m = randomHomography(rng);
        set(m);
        const jmath_vect p{u(rng), u(rng)};
        jmath_vect q;
        ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &p, &q), JMATH_OK);
        // Making x and y long double carries the whole reference formula out in that type, so
        // where it is wider than double the rounding of the reference is negligible.
        const long double x = p.x, y = p.y;
        const long double w = m.m20 * x + m.m21 * y + m.m22;
        const long double ex = (m.m00 * x + m.m01 * y + m.m02) / w;
        const long double ey = (m.m10 * x + m.m11 * y + m.m12) / w;
        // With |x| and |y| at most 1, the absolute coefficients bound the terms of both
        // numerators. Scaling by them rather than by the result matters when terms cancel: an
        // image near 0 still carries the rounding of the larger terms.
        const double scale = (std::fabs(m.m00) + std::fabs(m.m01) + std::fabs(m.m02) + std::fabs(m.m10) +
                              std::fabs(m.m11) + std::fabs(m.m12)) /
                             std::fabs(static_cast<double>(w));
        // The bound comes to about 3.6e-15 times scale.
        ASSERT_LE(std::fabs(q.x - static_cast<double>(ex)), kMapUlps * kEps * scale);
        ASSERT_LE(std::fabs(q.y - static_cast<double>(ey)), kMapUlps * kEps * scale);
    }
}

TEST_F(PerspectiveObject, InputAndOutputMayBeOnePoint) {
    set(matrix(2, 0, 1, 0, 3, -1, 0.5, 0, 1));
    // Here w = 0.5 * 2 + 1 = 2, so x = (4 + 1) / 2 = 2.5 and y = (12 - 1) / 2 = 5.5. If x were
    // stored first and w then worked out from it again, w would be 2.25 and y about 4.89.
    jmath_vect p{2.0, 4.0};
    ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &p, &p), JMATH_OK);
    EXPECT_DOUBLE_EQ(p.x, 2.5);
    EXPECT_DOUBLE_EQ(p.y, 5.5);
}

// One row of the rejection table: a matrix, the point to map and the code mapPoint must return,
// where a negative code also means that the output stays untouched.
struct RejectCase {
    const char *name;
    jmath_matrix3 m;
    jmath_vect at;
    int32_t expected;
};

class PerspectiveReject : public ::testing::TestWithParam<RejectCase> {};

// The table brackets the limits from both sides. WZero has w = 1 * 1 - 1 = 0. A numerator of 1e3
// over w = 1e-13 would give 1e16 and is refused, while over 2e-12 it gives 5e14 and is accepted.
// WBelowAbsoluteFloor has zero numerators, so there the size of w alone causes the refusal.
TEST_P(PerspectiveReject, MapPointAtTheVanishingLineBoundaries) {
    const RejectCase c = GetParam();
    Perspective h;
    h->matrix = c.m;
    // -7 is not the image of any refused row, so finding it afterwards shows that the output was
    // left alone.
    jmath_vect out{-7.0, -7.0};
    EXPECT_EQ(jmath_xformPerspective_mapPoint(h.get(), &c.at, &out), c.expected);
    if (c.expected < 0) {
        EXPECT_EQ(out.x, -7.0) << "nothing is written on failure";
        EXPECT_EQ(out.y, -7.0);
    }
    // Every field starts at 5 to make a write visible. Only the translation is checked afterwards;
    // the test promises nothing about the 2x2 block after a failure.
    jmath_xformLinear l{5, 5, {5, 5, 5, 5}};
    const int32_t lr = jmath_xformPerspective_getLinearXform(h.get(), &c.at, &l);
    if (c.expected < 0) {
        EXPECT_EQ(lr, JMATH_ERR_DEGENERATE);
        EXPECT_EQ(l.tx, 5.0) << "the translation is not written on failure";
    }
}

// w = m20*x + m21*y + m22; the points below are chosen so w and xn take the
// named values exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, PerspectiveReject,
    ::testing::Values(
        RejectCase{"WZero", matrix(1, 0, 0, 0, 1, 0, 1, 0, -1), {1.0, 0.0}, JMATH_ERR_DEGENERATE},
        RejectCase{"WBelowAbsoluteFloor", matrix(0, 0, 0, 0, 0, 0, 0, 0, 1e-151), {0.0, 0.0},
                   JMATH_ERR_DEGENERATE},
        RejectCase{"WTinyBesideXn", matrix(0, 0, 1e3, 0, 0, 0, 0, 0, 1e-13), {0.0, 0.0}, JMATH_ERR_DEGENERATE},
        RejectCase{"WTinyBesideYn", matrix(0, 0, 0, 0, 0, -1e3, 0, 0, -1e-13), {0.0, 0.0},
                   JMATH_ERR_DEGENERATE},
        RejectCase{"WJustLargeEnough", matrix(0, 0, 1e3, 0, 0, 0, 0, 0, 2e-12), {0.0, 0.0}, JMATH_OK},
        RejectCase{"NaNInMatrix", matrix(1, 0, 0, 0, 1, 0, 0, 0, kNaN), {1.0, 1.0}, JMATH_ERR_DEGENERATE},
        RejectCase{"NaNInPoint", kIdentity, {kNaN, 0.0}, JMATH_ERR_DEGENERATE},
        RejectCase{"InfiniteNumerator", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1), {HUGE_VAL, 0.0},
                   JMATH_ERR_DEGENERATE}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Linearisation ---------------------------------------------------------------

TEST_F(PerspectiveObject, LinearisationIsTheJacobianAndPassesThroughTheMappedPoint) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 100; ++trial) {
        set(randomHomography(rng));
        const jmath_vect at{u(rng), u(rng)};
        jmath_xformLinear l;
        ASSERT_EQ(jmath_xformPerspective_getLinearXform(h.get(), &at, &l), JMATH_OK);
        // Ignores the return code on purpose of the preset: if mapping fails, q stays NaN, and
        // EXPECT_NEAR fails for a NaN operand.
        auto map = [&](double x, double y) {
            const jmath_vect p{x, y};
            jmath_vect q{kNaN, kNaN};
            jmath_xformPerspective_mapPoint(h.get(), &p, &q);
            return q;
        };
        // The steps may leave the unit box by 1e-5, which moves w by about 1e-6 at most, so the
        // denominator stays near or above 0.7.
        const jmath_vect xp = map(at.x + kDiffStep, at.y), xm = map(at.x - kDiffStep, at.y);
        const jmath_vect yp = map(at.x, at.y + kDiffStep), ym = map(at.x, at.y - kDiffStep);
        // The step in x gives the first column of the Jacobian, a00 and a10; the step in y gives
        // the second, a01 and a11.
        EXPECT_NEAR(l.matrix.a00, (xp.x - xm.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a10, (xp.y - xm.y) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a01, (yp.x - ym.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a11, (yp.y - ym.y) / (2 * kDiffStep), kDiffTol);
        // Matching slopes say nothing about the translation, so the linear map is also evaluated
        // at the point of contact, where it has to agree with the perspective one.
        jmath_vect viaLinear;
        jmath_xformLinear_mapPoint(&l, &at, &viaLinear);
        const jmath_vect direct = map(at.x, at.y);
        EXPECT_NEAR(viaLinear.x, direct.x, 1e-12);
        EXPECT_NEAR(viaLinear.y, direct.y, 1e-12);
    }
}

TEST_F(PerspectiveObject, AffineMatrixLinearisesToItsOwnBlockAnywhere) {
    set(matrix(2, -1, 7, 0.5, 3, -4, 0, 0, 1));
    // At (1e3, -2e3) the image is (4007, -5504) and the block alone gives (4000, -5500), which
    // leaves the translation (7, -4). That difference of large numbers is why the translation is
    // compared with a tolerance of 1e-8 and the block more tightly.
    for (const jmath_vect at : {jmath_vect{0, 0}, jmath_vect{1e3, -2e3}, jmath_vect{-0.5, 0.25}}) {
        jmath_xformLinear l;
        ASSERT_EQ(jmath_xformPerspective_getLinearXform(h.get(), &at, &l), JMATH_OK);
        EXPECT_DOUBLE_EQ(l.matrix.a00, 2.0);
        EXPECT_DOUBLE_EQ(l.matrix.a01, -1.0);
        EXPECT_DOUBLE_EQ(l.matrix.a10, 0.5);
        EXPECT_DOUBLE_EQ(l.matrix.a11, 3.0);
        EXPECT_NEAR(l.tx, 7.0, 1e-12 * 1e4);
        EXPECT_NEAR(l.ty, -4.0, 1e-12 * 1e4);
    }
}

// ---- Linearity and singularity -----------------------------------------------------

struct MatrixCase {
    // The name becomes part of the test name, so after the replacement of '-' it must still be
    // unique in the table.
    const char *name;
    jmath_matrix3 m;
    // The flags are independent: the four equal points give a matrix that is both linear and
    // singular, and the plain perspective is neither.
    int32_t isLinear;
    int32_t isSingular;
};

class PerspectiveClassify : public ::testing::TestWithParam<MatrixCase> {};

// The direct call and the call through the base must agree for every matrix, and both queries
// return JMATH_OK even for the zero matrix and for a NaN entry.
TEST_P(PerspectiveClassify, LinearityAndSingularity) {
    const MatrixCase c = GetParam();
    Perspective h;
    h->matrix = c.m;
    int32_t flag = -1;
    EXPECT_EQ(jmath_xformPerspective_getIsLinear(h.get(), &flag), JMATH_OK);
    EXPECT_EQ(flag, c.isLinear);
    EXPECT_EQ(jmath_xform_getIsLinear(h.base(), &flag), JMATH_OK);
    EXPECT_EQ(flag, c.isLinear) << "the table slot runs the same test";
    EXPECT_EQ(jmath_xformPerspective_getIsSingular(h.get(), &flag), JMATH_OK);
    EXPECT_EQ(flag, c.isSingular);
}

// Common positive factors from 1e-60 to 1e200 must not change either answer. The zero matrix is
// not linear because its w is 0 everywhere. In RankTwo the third row is the sum of the first two
// (1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9). A last row of 1e-16 beside 1 still counts as linear, one of
// 1e-3 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, PerspectiveClassify,
    ::testing::Values(MatrixCase{"Identity", kIdentity, 1, 0},
                      MatrixCase{"Zero", matrix(0, 0, 0, 0, 0, 0, 0, 0, 0), 0, 1},
                      MatrixCase{"FourEqualPoints", matrix(0, 0, 2, 0, 0, 3, 0, 0, 1), 1, 1},
                      MatrixCase{"IdentityTimes1e-60", matrix(1e-60, 0, 0, 0, 1e-60, 0, 0, 0, 1e-60), 1, 0},
                      MatrixCase{"IdentityTimes1e60", matrix(1e60, 0, 0, 0, 1e60, 0, 0, 0, 1e60), 1, 0},
                      // Its squared norm overflows: once taken for the zero matrix.
                      MatrixCase{"IdentityTimes1e200", matrix(1e200, 0, 0, 0, 1e200, 0, 0, 0, 1e200), 1, 0},
                      // No statement about rank: the inverse reports the entry.
                      MatrixCase{"NaNEntry", matrix(1, 0, 0, 0, 1, 0, kNaN, 0, 1), 0, 0},
                      MatrixCase{"MinusIdentity", matrix(-1, 0, 0, 0, -1, 0, 0, 0, -1), 0, 0},
                      MatrixCase{"TinyPerspectivePart", matrix(1, 0, 0, 0, 1, 0, 1e-16, -1e-16, 1), 1, 0},
                      MatrixCase{"Perspective", matrix(1, 0, 0, 0, 1, 0, 1e-3, 0, 1), 0, 0},
                      MatrixCase{"RankTwo", matrix(1, 2, 3, 4, 5, 6, 5, 7, 9), 0, 1}),
    [](const auto &p) {
        // Test names may hold only letters, digits and underscores, so "IdentityTimes1e-60"
        // becomes "IdentityTimes1em60". Dropping the '-' instead would make it collide with the
        // case for 1e60.
        std::string n = p.param.name;
        for (char &ch : n)
            if (ch == '-') ch = 'm';
        return n;
    });

TEST_F(PerspectiveObject, NegatedMatrixMapsAlikeButIsNotLinear) {
    const jmath_matrix3 m = matrix(2, 0.5, 1, -1, 3, 2, 0, 0, 1);
    Perspective negated;
    set(m);
    // Changing every sign is exact in floating point: both numerators and w flip, and the
    // quotients come out bit for bit the same. That is why the images are compared with EXPECT_EQ
    // and not with a tolerance.
    negated->matrix = matrix(-2, -0.5, -1, 1, -3, -2, -0.0, -0.0, -1);
    const jmath_vect p{0.3, -0.7};
    jmath_vect a, b;
    ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &p, &a), JMATH_OK);
    ASSERT_EQ(jmath_xformPerspective_mapPoint(negated.get(), &p, &b), JMATH_OK);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    // The linearity test looks at the matrix and not at the mapping: with m22 = -1 the answer is
    // no, although the images are the same.
    int32_t flag = -1;
    jmath_xformPerspective_getIsLinear(negated.get(), &flag);
    EXPECT_EQ(flag, 0);
}

// ---- Inverse ---------------------------------------------------------------------

TEST_F(PerspectiveObject, InverseUndoesTheMapping) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // One object takes all the inverses, so each call must replace the result of the trial before
    // it completely.
    Perspective inverse;
    for (int trial = 0; trial < 100; ++trial) {
        set(randomHomography(rng));
        ASSERT_EQ(jmath_xformPerspective_getInverse(h.get(), inverse.get()), JMATH_OK);
        const jmath_vect p{u(rng), u(rng)};
        jmath_vect q, back;
        ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &p, &q), JMATH_OK);
        // The check goes through points and not entries, because a homography and its multiples
        // map alike. The image q may lie well outside the unit box.
        ASSERT_EQ(jmath_xformPerspective_mapPoint(inverse.get(), &q, &back), JMATH_OK);
        // Much wider than the mapping tolerance, since a random matrix can be close to singular
        // and the inverse then magnifies the rounding in q.
        EXPECT_NEAR(back.x, p.x, 1e-10);
        EXPECT_NEAR(back.y, p.y, 1e-10);
    }
}

TEST_F(PerspectiveObject, InverseOfTinyScaleHasTheReciprocalScale) {
    set(matrix(1e-60, 0, 0, 0, 1e-60, 0, 0, 0, 1e-60));
    // The determinant is 1e-180, which a fixed absolute threshold could take for zero. The inverse
    // must be the true one with 1e60 on the diagonal, m22 included, and not one rescaled to m22 =
    // 1.
    Perspective inverse;
    ASSERT_EQ(jmath_xformPerspective_getInverse(h.get(), inverse.get()), JMATH_OK);
    EXPECT_NEAR(inverse->matrix.m00 / 1e60, 1.0, 1e-14);
    EXPECT_NEAR(inverse->matrix.m22 / 1e60, 1.0, 1e-14);
    EXPECT_EQ(inverse->matrix.m01, 0.0);
}

TEST_F(PerspectiveObject, InverseOfSingularMatrixWritesNothing) {
    Perspective inverse;
    // The nines match no entry of an inverse expected here, so they reveal a write made before the
    // singularity was noticed.
    inverse->matrix = matrix(9, 9, 9, 9, 9, 9, 9, 9, 9);
    // The second matrix is the constant map onto (2, 3): its first two columns are zero, so no
    // point can be traced back.
    for (const jmath_matrix3 &m : {matrix(0, 0, 0, 0, 0, 0, 0, 0, 0), matrix(0, 0, 2, 0, 0, 3, 0, 0, 1)}) {
        set(m);
        EXPECT_EQ(jmath_xformPerspective_getInverse(h.get(), inverse.get()), JMATH_ERR_SINGULAR);
        EXPECT_EQ(inverse->matrix.m00, 9.0);
        EXPECT_EQ(inverse->matrix.m22, 9.0);
    }
}

// A NaN entry is refused by the inversion itself, and a regular matrix whose
// inverse lies beyond the double range (here 1 / 1e-310) has no inverse an
// object can hold; neither writes anything.
TEST_F(PerspectiveObject, InverseThatCannotBeHeldWritesNothing) {
    Perspective inverse;
    inverse->matrix = matrix(9, 9, 9, 9, 9, 9, 9, 9, 9);
    // The two codes are kept apart: a bad entry is reported as not finite, whereas overflow of the
    // result counts as singular even though the determinant, 1e-310, is not zero.
    struct {
        jmath_matrix3 m;
        int32_t expected;
    } const cases[] = {{matrix(1, 0, 0, 0, 1, 0, kNaN, 0, 1), JMATH_ERR_NOT_FINITE},
                       {matrix(1e-310, 0, 0, 0, 1, 0, 0, 0, 1), JMATH_ERR_SINGULAR}};
    for (const auto &c : cases) {
        set(c.m);
        EXPECT_EQ(jmath_xformPerspective_getInverse(h.get(), inverse.get()), c.expected);
        EXPECT_EQ(inverse->matrix.m00, 9.0);
        EXPECT_EQ(inverse->matrix.m22, 9.0);
    }
}

// ---- Copy, assign, compare -------------------------------------------------------

TEST_F(PerspectiveObject, CopyAssignAndCompare) {
    set(matrix(1, 2, 3, 4, 5, 6, 7, 8, 9));
    // Raw storage without a keeper: constructCopy must succeed before anything else touches it,
    // and the destruct call at the end of the test belongs to it.
    jmath_xformPerspective copy;
    ASSERT_EQ(jmath_xformPerspective_constructCopy(&copy, h.get()), JMATH_OK);
    int32_t equal = 0;
    EXPECT_EQ(jmath_xformPerspective_compareEqual(&copy, h.get(), &equal), JMATH_OK);
    EXPECT_EQ(equal, 1);
    // The two zeros differ in their sign bit, so a comparison of the raw bytes would call these
    // matrices unequal.
    copy.matrix.m12 = -0.0;
    set(matrix(1, 2, 3, 4, 5, 0.0, 7, 8, 9));
    jmath_xformPerspective_compareEqual(&copy, h.get(), &equal);
    EXPECT_EQ(equal, 1) << "+0 and -0 are equal";
    // The doubled matrix still maps every point to the same place, yet equality is about the
    // stored entries.
    jmath_matrix3_scale(&copy.matrix, 2.0);
    jmath_xformPerspective_compareEqual(&copy, h.get(), &equal);
    EXPECT_EQ(equal, 0) << "a common factor is a difference";
    copy.matrix = h->matrix;
    copy.matrix.m21 = kNaN;
    // Both arguments are the same object, so a shortcut on equal addresses would wrongly answer 1.
    jmath_xformPerspective_compareEqual(&copy, &copy, &equal);
    EXPECT_EQ(equal, 0) << "NaN equals nothing, not even itself";

    // Assignment has to replace the NaN left in the copy, otherwise the comparison after it would
    // give 0.
    EXPECT_EQ(jmath_xformPerspective_assign(&copy, h.get()), JMATH_OK);
    jmath_xformPerspective_compareEqual(&copy, h.get(), &equal);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(jmath_xformPerspective_assign(&copy, &copy), JMATH_OK);
    jmath_xformPerspective_destruct(&copy);
}

// Every entry takes part: a copy one ulp away in any one of the nine is
// unequal, both ways round.
TEST_F(PerspectiveObject, CompareSeesEachOfTheNineEntries) {
    set(matrix(1, 2, 3, 4, 5, 6, 7, 8, 9));
    // Pointers to members let one loop change each entry by name without relying on how the struct
    // is laid out.
    double jmath_matrix3::*const entries[] = {&jmath_matrix3::m00, &jmath_matrix3::m01, &jmath_matrix3::m02,
                                              &jmath_matrix3::m10, &jmath_matrix3::m11, &jmath_matrix3::m12,
                                              &jmath_matrix3::m20, &jmath_matrix3::m21, &jmath_matrix3::m22};
    for (size_t k = 0; k < std::size(entries); ++k) {
        SCOPED_TRACE(::testing::Message() << "entry " << k);
        Perspective other;
        other->matrix = h->matrix;
        // One step to the next double, for the first entry from 1 to 1 + 2^-52, is the smallest
        // possible difference; a comparison with any tolerance would miss it.
        other->matrix.*entries[k] = std::nextafter(other->matrix.*entries[k], INFINITY);
        int32_t forward = -1, backward = -1;
        EXPECT_EQ(jmath_xformPerspective_compareEqual(h.get(), other.get(), &forward), JMATH_OK);
        EXPECT_EQ(jmath_xformPerspective_compareEqual(other.get(), h.get(), &backward), JMATH_OK);
        EXPECT_EQ(forward, 0);
        EXPECT_EQ(backward, 0);
    }
}

// ---- Type names --------------------------------------------------------------------

TEST_F(PerspectiveObject, TypeNameQueries) {
    const jmath_char16 *name = nullptr;
    // The name belongs to the class, so no object is needed to ask for it.
    EXPECT_EQ(jmath_xformPerspective_getTypename(nullptr, &name), JMATH_OK);
    EXPECT_EQ(std::u16string(name), u"jmath_xformPerspective");
    const jmath_char16 *viaTable = nullptr;
    jmath_xform_getTypename(h.base(), &viaTable);
    // This compares the two pointers and not the characters, so an equal string stored elsewhere
    // would fail.
    EXPECT_EQ(viaTable, name) << "one string for the class";

    // Both exports share one signature and must give the same answers to these names.
    for (auto query : {jmath_xformPerspective_queryInterfaceByTypename,
                       jmath_xformPerspective_queryInterfaceByTypenameFinal}) {
        // The variable's own address is neither null nor the object, so each outcome checked below
        // has to be written by the query.
        const void *out = &out;
        EXPECT_EQ(query(h.get(), u"jmath_xformPerspective", &out), JMATH_OK);
        EXPECT_EQ(out, h.get());
        // Only the case of the last letter differs, so the name must be compared to its end. An
        // unknown name is not an error: the call succeeds and hands back null.
        EXPECT_EQ(query(h.get(), u"jmath_xformPerspectivE", &out), JMATH_OK);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(query(h.get(), u"jmath_xform", &out), JMATH_OK);
        EXPECT_EQ(out, h.get()) << "other names reach the base";
        // Set again so that the null expected next cannot be left over from an earlier query.
        out = &out;
        EXPECT_EQ(query(nullptr, u"jmath_xformPerspective", &out), JMATH_OK);
        EXPECT_EQ(out, nullptr);
    }
}

// ---- No allocation on the mapping path ---------------------------------------------

TEST_F(PerspectiveObject, MappingAndLinearisingAllocateNothing) {
    set(randomHomography(rng));
    // Counts calls and not live blocks, so memory allocated and freed again within one call would
    // show too. It is read after the fixture has been set up, whose own allocations are thereby
    // left out.
    const int64_t calls = jsys_testing_allocationCalls();
    jmath_vect p{0.25, 0.5}, q;
    jmath_xformLinear l;
    int32_t flag;
    for (int i = 0; i < 100; ++i) {
        jmath_xformPerspective_mapPoint(h.get(), &p, &q);
        // Goes through the base entry point, so the dispatch is covered by the count as well.
        jmath_xform_mapPoint(h.base(), &p, &q);
        jmath_xformPerspective_getLinearXform(h.get(), &p, &l);
        jmath_xformPerspective_getIsLinear(h.get(), &flag);
        jmath_xformPerspective_getIsSingular(h.get(), &flag);
    }
    EXPECT_EQ(jsys_testing_allocationCalls(), calls);
}

}  // namespace

namespace {

// Mapping, linearisation and the tests only read the object: eight threads
// on one object see what one thread sees.
TEST(PerspectiveThreads, EightThreadsMapOneObjectAsOneThreadDoes) {
    Perspective h;
    // Over the grid below, x runs to 630 and y to 465, so w stays between 1 - 0.093 = 0.907 and
    // 1.063 and no point is refused.
    h->matrix = jmath_matrix3{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-4, -2e-4, 1.0};
    constexpr int kPoints = 2048;
    std::vector<jmath_vect> in(kPoints), expected(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        // Lays the 2048 points out as 32 rows of 64; i / 64 is an integer division and gives the
        // row.
        in[i] = jmath_vect{(i % 64) * 10.0, (i / 64) * 15.0};
        // The expected images are complete before any thread starts and are only read from then
        // on.
        jmath_xformPerspective_mapPoint(h.get(), &in[i], &expected[i]);
    }
    // Each thread writes only to its own element, so the counters need no lock, and the assertions
    // stay on the main thread.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (int i = 0; i < kPoints; ++i) {
                    jmath_vect q;
                    jmath_xformLinear l;
                    int32_t flag;
                    // The images must match exactly, since the same arithmetic on the same input
                    // leaves no room for a tolerance. The conditions stop at the first failure, so
                    // a point adds at most one mismatch per round.
                    if (jmath_xform_mapPoint(h.base(), &in[i], &q) < 0 || q.x != expected[i].x ||
                        q.y != expected[i].y || jmath_xformPerspective_getLinearXform(h.get(), &in[i], &l) < 0 ||
                        jmath_xformPerspective_getIsSingular(h.get(), &flag) < 0 || flag != 0)
                        ++mismatches[t];
                }
            }
        });
    }
    // Joining first makes each thread's counter visible here and ends all use of the shared
    // vectors before they are destroyed.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
