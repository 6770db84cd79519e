// jmath_matrix3: the scale-independent inverse and the aliasing product.

#include "matrices.h"

#include <string>
#include <vector>

namespace {

using orbtest::randomMatrix;

using Matrix3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// The braces fill the struct by position, so this relies on its fields being declared row by row
// from m00 to m22. toEigen reads them by name, so any other order would show up as moved entries.
jmath_matrix3 fromEigen(const Matrix3 &a) {
    return jmath_matrix3{a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), a(2, 0), a(2, 1), a(2, 2)};
}

Matrix3 toEigen(const jmath_matrix3 &m) {
    Matrix3 a;
    // Eigen's comma initialiser takes values row by row whatever the storage order.
    a << m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22;
    return a;
}

bool identical(const jmath_matrix3 &a, const jmath_matrix3 &b) { return toEigen(a) == toEigen(b); }

// Entries lie in [-1, 1), and the same seed gives the same matrix again, so a case may call this
// twice and mean one matrix.
Matrix3 random3(uint32_t seed) { return randomMatrix(3, 3, seed); }

// The inverse's rounding relative to |A| |A^-1|: a few ulps per term of the
// adjugate, times the condition number the case has.
constexpr double kInverseFactor = 32 * DBL_EPSILON;

// The name becomes the suffix of the test's name, where googletest accepts only letters, digits
// and underscores and wants no duplicates; hence 1em60 for 1e-60.
struct RegularCase {
    const char *name;
    Matrix3 a;
};

class Matrix3Inverse : public ::testing::TestWithParam<RegularCase> {};

TEST_P(Matrix3Inverse, IsRegularAndTimesMatrixGivesIdentity) {
    const Matrix3 a = GetParam().a;
    const jmath_matrix3 source = fromEigen(a);
    jmath_matrix3 inverse;
    // ASSERT rather than EXPECT, because inverse is uninitialised and must not be read after a
    // failure.
    ASSERT_EQ(jmath_matrix3_getInverse(&source, &inverse), JMATH_OK);
    const Matrix3 x = toEigen(inverse);
    // Stable norms, since 1e-300 squared underflows (on dynamic copies:
    // Eigen's stable norm of a fixed row-major 3x3 trips its own assertion).
    const double condition = orbtest::Dense(a).stableNorm() * orbtest::Dense(x).stableNorm();
    // The bound grows with the condition number. For the identity times 1e-60 the norms multiply
    // to 3, allowing about 2e-14; for LargeTranslation they multiply to about 2e10, allowing about
    // 1.4e-4.
    EXPECT_LE((a * x - Matrix3::Identity()).norm(), kInverseFactor * condition);
}

// An inverse that wrote an entry before its last read of the source would pass with separate
// matrices and differ here.
TEST_P(Matrix3Inverse, DestinationMayBeSource) {
    const jmath_matrix3 source = fromEigen(GetParam().a);
    jmath_matrix3 expected;
    ASSERT_EQ(jmath_matrix3_getInverse(&source, &expected), JMATH_OK);
    jmath_matrix3 inPlace = source;
    ASSERT_EQ(jmath_matrix3_getInverse(&inPlace, &inPlace), JMATH_OK);
    EXPECT_TRUE(identical(inPlace, expected));
}

// Values are given row by row. The length is not checked, so the list must hold at least nine.
Matrix3 make(std::initializer_list<double> values) {
    Matrix3 a;
    auto it = values.begin();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) a(i, j) = *it++;
    }
    return a;
}

// The scaled identities have condition number 1 but extreme determinants: at 1e-300 the
// determinant would be 1e-900, which underflows to zero, so a raw determinant cannot decide
// regularity.
INSTANTIATE_TEST_SUITE_P(
    Matrices, Matrix3Inverse,
    ::testing::Values(RegularCase{"Identity", Matrix3::Identity()},
                      RegularCase{"IdentityTimes1em60", Matrix3::Identity() * 1e-60},
                      RegularCase{"IdentityTimes1e60", Matrix3::Identity() * 1e60},
                      RegularCase{"IdentityTimes1em300", Matrix3::Identity() * 1e-300},
                      RegularCase{"Homography", make({1.02, 0.11, 480.0, -0.03, 0.97, 310.0, 2e-5, -1e-5, 1.0})},
                      RegularCase{"LargeTranslation", make({1, 0, 1e5, 0, 1, -1e5, 0, 0, 1})},
                      RegularCase{"AffineScaled", make({1e3, 0, 5, 0, 2e3, 7, 0, 0, 1})},
                      // De-normalising similarities of point sets far from the origin.
                      RegularCase{"SimilarityTranslation1e13", make({1, 0, 1e13, 0, 1, -3e13, 0, 0, 1})},
                      RegularCase{"SimilarityScale1em13", make({1e-13, 0, 0.7, 0, 1e-13, -0.2, 0, 0, 1})},
                      RegularCase{"RowsScaledApart", make({1e150, 2e150, 0, 0, 1, 1, 1e-150, 0, 1e-150})},
                      RegularCase{"NegativeDeterminant", make({0, 1, 0, 1, 0, 0, 0, 0, -2})},
                      RegularCase{"Random", random3(1)}, RegularCase{"RandomScaled", random3(2) * 1e-200},
                      RegularCase{"FrobeniusNormalised", random3(3) / random3(3).norm()}),
    [](const ::testing::TestParamInfo<RegularCase> &p) { return std::string(p.param.name); });

TEST(Matrix3InverseValues, TinyIdentityInvertsToHugeIdentity) {
    const jmath_matrix3 source = fromEigen(Matrix3::Identity() * 1e-60);
    jmath_matrix3 inverse;
    ASSERT_EQ(jmath_matrix3_getInverse(&source, &inverse), JMATH_OK);
    // The error is relative to the expected size: 4 epsilon times 1e60 is about 9e44 in absolute
    // terms.
    EXPECT_LE((toEigen(inverse) - Matrix3::Identity() * 1e60).norm(), 4 * DBL_EPSILON * 1e60);
}

struct SingularCase {
    const char *name;
    Matrix3 a;
};

class Matrix3Singular : public ::testing::TestWithParam<SingularCase> {};

TEST_P(Matrix3Singular, GivesSingularCodeAtAnyScaleAndLeavesDestination) {
    for (double scale : {1.0, 1e-150, 1e150}) {
        // At 1e150 a product of three entries can overflow and at 1e-150 it can underflow to zero,
        // yet the code returned must stay the same.
        const jmath_matrix3 source = fromEigen(GetParam().a * scale);
        // The destination starts with known values, so a partial write before the error return is
        // noticed.
        const jmath_matrix3 before = fromEigen(random3(9));
        jmath_matrix3 destination = before;
        EXPECT_EQ(jmath_matrix3_getInverse(&source, &destination), JMATH_ERR_SINGULAR) << "scale " << scale;
        EXPECT_TRUE(identical(destination, before));
    }
}

// The inner dimension of 2 limits the rank to two, but rounding the product leaves a determinant
// that need not be exactly zero. Such cases need singularity to be judged with a tolerance.
Matrix3 rankTwo(uint32_t seed) { return Matrix3(randomMatrix(3, 2, seed) * randomMatrix(2, 3, seed + 1)); }

// IntegerRankTwo is singular because its first and third rows add up to twice the second. The two
// scaled cases multiply its rows or columns by 1e100, 1 and 1e-100.
INSTANTIATE_TEST_SUITE_P(
    Matrices, Matrix3Singular,
    ::testing::Values(SingularCase{"Zero", Matrix3::Zero()},
                      SingularCase{"ConstantMap", make({0, 0, 2, 0, 0, 3, 0, 0, 1})},
                      SingularCase{"RankOne", make({1, 2, 3, 2, 4, 6, -1, -2, -3})},
                      SingularCase{"IntegerRankTwo", make({1, 2, 3, 4, 5, 6, 7, 8, 9})},
                      SingularCase{"RandomRankTwoA", rankTwo(10)}, SingularCase{"RandomRankTwoB", rankTwo(20)},
                      SingularCase{"RandomRankTwoC", rankTwo(30)}, SingularCase{"RandomRankTwoD", rankTwo(40)},
                      SingularCase{"OneTinyEntry", make({1e-300, 0, 0, 0, 0, 0, 0, 0, 0})},
                      // Row and column scaling cannot make a rank-two matrix regular.
                      SingularCase{"RankTwoRowScaled", make({1e100, 2e100, 3e100, 4, 5, 6, 7e-100, 8e-100, 9e-100})},
                      SingularCase{"RankTwoColumnScaled", make({1e100, 2, 3e-100, 4e100, 5, 6e-100, 7e100, 8, 9e-100})}),
    [](const ::testing::TestParamInfo<SingularCase> &p) { return std::string(p.param.name); });

TEST(Matrix3InverseValues, NonFiniteEntryGivesNotFiniteAndLeavesDestination) {
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        // Steps of 4 visit positions 0, 4 and 8, which the division and remainder by 3 turn into
        // the diagonal entries (0,0), (1,1) and (2,2).
        for (int position = 0; position < 9; position += 4) {
            Matrix3 a = random3(50);
            a(position / 3, position % 3) = bad;
            const jmath_matrix3 source = fromEigen(a);
            const jmath_matrix3 before = fromEigen(random3(51));
            jmath_matrix3 destination = before;
            EXPECT_EQ(jmath_matrix3_getInverse(&source, &destination), JMATH_ERR_NOT_FINITE);
            EXPECT_TRUE(identical(destination, before));
        }
    }
}

// The product into a separate output is checked against Eigen first, then serves as the exact
// reference for the runs that overwrite one operand.
TEST(Matrix3Multiply, MatchesEigenWithOutputAliasingEitherOperand) {
    const Matrix3 a = random3(60), b = random3(61);
    const Matrix3 expected = a * b;
    const double tolerance = 8 * DBL_EPSILON * a.norm() * b.norm();
    jmath_matrix3 ma = fromEigen(a), mb = fromEigen(b), out;
    ASSERT_EQ(jmath_matrix3_initMultiply(&out, &ma, &mb), JMATH_OK);
    EXPECT_LE((toEigen(out) - expected).norm(), tolerance);
    jmath_matrix3 left = ma;
    ASSERT_EQ(jmath_matrix3_initMultiply(&left, &left, &mb), JMATH_OK);
    EXPECT_TRUE(identical(left, out));
    jmath_matrix3 right = mb;
    ASSERT_EQ(jmath_matrix3_initMultiply(&right, &ma, &right), JMATH_OK);
    EXPECT_TRUE(identical(right, out));
    jmath_matrix3 both = ma;
    ASSERT_EQ(jmath_matrix3_initMultiply(&both, &both, &both), JMATH_OK);
    // No separate-output square was computed, so this one is compared with Eigen's and needs the
    // rounding tolerance.
    EXPECT_LE((toEigen(both) - a * a).norm(), 8 * DBL_EPSILON * a.norm() * a.norm());
}

TEST(Matrix3Multiply, ProductAppliesRightOperandFirst) {
    const Matrix3 translate = make({1, 0, 5, 0, 1, -2, 0, 0, 1});
    const Matrix3 scale = make({3, 0, 0, 0, 3, 0, 0, 0, 1});
    const jmath_matrix3 t = fromEigen(translate), s = fromEigen(scale);
    jmath_matrix3 out;
    ASSERT_EQ(jmath_matrix3_initMultiply(&out, &t, &s), JMATH_OK);
    const Eigen::Vector3d p = toEigen(out) * Eigen::Vector3d(1.0, 1.0, 1.0);
    // The opposite order would move first and give (18, -3). Small integers are exact in double,
    // so equality is fair.
    EXPECT_EQ(p, Eigen::Vector3d(8.0, 1.0, 1.0));  // scaled to (3, 3), then moved
}

TEST(Matrix3Elementary, IdentityAndScale) {
    // Starting from random entries makes any element that is left unset visible.
    jmath_matrix3 m = fromEigen(random3(70));
    ASSERT_EQ(jmath_matrix3_setToIdentity(&m), JMATH_OK);
    EXPECT_EQ(toEigen(m), Matrix3::Identity());
    const Matrix3 a = random3(71);
    m = fromEigen(a);
    ASSERT_EQ(jmath_matrix3_scale(&m, -2.5), JMATH_OK);
    // Each entry is a single multiplication, rounded the same way on both sides, so no tolerance
    // is needed.
    EXPECT_EQ(toEigen(m), Matrix3(a * -2.5));
}

TEST(Matrix3Elementary, NullPointersGiveNullArgument) {
    jmath_matrix3 m = fromEigen(Matrix3::Identity());
    EXPECT_EQ(jmath_matrix3_setToIdentity(nullptr), JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_matrix3_scale(nullptr, 1.0), JSYS_ERR_NULL_ARGUMENT);
    // The source is the identity, so a singular or non-finite code cannot arise in place of the
    // null one.
    EXPECT_EQ(jmath_matrix3_getInverse(&m, nullptr), JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_matrix3_initMultiply(&m, nullptr, &m), JSYS_ERR_NULL_ARGUMENT);
}

}  // namespace
