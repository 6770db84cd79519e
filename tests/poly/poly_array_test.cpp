// Coefficient arrays: sizes, the lowest order, the identity, evaluation
// against the plain sum, the derivative arrays against central differences,
// and the affine approximation at a point.

#include "polySupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using polytest::arraySize;
using polytest::kEps;
using polytest::kNaN;
using polytest::mapArray;
using polytest::monomials;

// Nested evaluation and the plain sum round differently; the difference is
// a few ulps of the sum of the terms' magnitudes, one per operation at most.
constexpr double kEvaluationUlps = 64.0;
// Central differences with step h on polynomials of coefficients and
// coordinates near 1: truncation h^2 |f'''| / 6 and rounding eps / h, both
// below 1e-8 with h = 1e-4.
constexpr double kDiffStep = 1e-4;
constexpr double kDiffTol = 1e-7;
// The affine approximation at a point differs from the polynomial by
// O(|d|^2) at a distance d; with |d| = 1e-3 and second derivatives below
// ~100 that is below 1e-4.
constexpr double kNearby = 1e-3;
constexpr double kSecondOrderTol = 1e-4;

// Coefficients come in pairs from entry 1: monomial j has its X value at 2j-1 and its Y value at
// 2j, so entry 0 belongs to neither output and is set to zero. Order 2, for example, gives 13
// entries, the unused one and six pairs. Each call advances the caller's generator, so successive
// trials get different polynomials.
std::vector<double> randomArray(int order, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> c(arraySize(order));
    c[0] = 0.0;
    for (size_t i = 1; i < c.size(); ++i) c[i] = u(rng);
    return c;
}

class PolyOrder : public ::testing::TestWithParam<int> {
  protected:
    // Seeded from the order alone. GoogleTest builds a new fixture for each test instance, so a
    // failing trial repeats with the same numbers whichever other tests ran before it.
    std::mt19937_64 rng{20240501u + static_cast<unsigned>(GetParam())};
};

// Range excludes its end, so this runs orders 1 to 5.
INSTANTIATE_TEST_SUITE_P(Orders, PolyOrder, ::testing::Range(1, 6),
                         [](const auto &p) { return "Order" + std::to_string(p.param); });

// Orders with a point-dependent linearisation.
class PolyHigherOrder : public PolyOrder {};

// Deriving from PolyOrder shares the generator but not its tests: the TEST_P bodies of PolyOrder
// run for that suite alone. Order 1 is left out here because its linearisation does not depend on
// the point; it has its own test below.
INSTANTIATE_TEST_SUITE_P(Orders, PolyHigherOrder, ::testing::Range(2, 6),
                         [](const auto &p) { return "Order" + std::to_string(p.param); });

// ---- Sizes and the identity -----------------------------------------------------

TEST(PolyArray, SizeIsTheArrayLengthOfEachOrder) {
    // Written out as literals rather than taken from arraySize, so the two do not share a mistake.
    // Order n has (n+1)(n+2)/2 monomials with two coefficients each, plus the unused entry 0:
    // order 5 gives 2 * 21 + 1 = 43.
    const int32_t expected[] = {3, 7, 13, 21, 31, 43};
    for (int32_t order = 0; order <= 5; ++order) {
        // Starts at a value no order has, so a call that reports success without writing the size
        // fails the next check.
        int32_t size = -1;
        EXPECT_EQ(jmath_xformPolySize(order, &size), JMATH_OK);
        EXPECT_EQ(size, expected[order]) << "order " << order;
    }
}

TEST(PolyArray, IdentityArrayMapsEveryPointToItselfAtEveryOrder) {
    // Filled with 7 beforehand, so a coefficient that the initialisation fails to clear would
    // disturb the mapped points.
    std::vector<double> c(43, 7.0);
    ASSERT_EQ(jmath_xformPolyInitIdentityArray_(c.data(), 43), JMATH_OK);
    // One array of the highest order serves all five, since the monomials of a lower order are a
    // prefix of those of a higher one. The comparison is exact because the extra terms are zero
    // times a finite power, even at 1e6 to the fifth.
    for (int order = 1; order <= 5; ++order) {
        for (const jmath_vect p : {jmath_vect{0.0, 0.0}, jmath_vect{-3.5, 2.25}, jmath_vect{1e6, -1e-6}}) {
            const jmath_vect q = mapArray(c.data(), order, p);
            EXPECT_EQ(q.x, p.x) << "order " << order;
            EXPECT_EQ(q.y, p.y) << "order " << order;
        }
    }
    // Read as order 5, the identity has nothing but zeros from entry 7 on, so the lowest
    // sufficient order is 1.
    int32_t minOrder = 0;
    EXPECT_EQ(jmath_xformPolyMinOrder_(c.data(), 5, &minOrder), JMATH_OK);
    EXPECT_EQ(minOrder, 1);
}

TEST(PolyArray, IdentityClearsOnlyTheCountItIsGiven) {
    std::vector<double> c(13, 7.0);
    jmath_xformPolyInitIdentityArray_(c.data(), 8);
    // The count covers entries 0 to 7, so 8 to 12 keep their 7. The ones at entries 3 and 6 are
    // the x coefficient of X and the y coefficient of Y.
    const std::vector<double> expected{0, 0, 0, 1, 0, 0, 1, 0, 7, 7, 7, 7, 7};
    EXPECT_EQ(c, expected);
    std::vector<double> d(7, 7.0);
    // A count of zero clears nothing, yet the two ones are still written, so the array must hold
    // at least 7 entries whatever count is passed.
    jmath_xformPolyInitIdentityArray_(d.data(), 0);
    EXPECT_EQ(d, (std::vector<double>{7, 7, 7, 1, 7, 7, 1}));
}

// ---- Lowest order -----------------------------------------------------------------

struct MinOrderCase {
    const char *name;
    int32_t order;
    int entry;     // the one entry set beside the identity's, 0 for none
    double value;
    int32_t expected;
};

class PolyMinOrder : public ::testing::TestWithParam<MinOrderCase> {};

TEST_P(PolyMinOrder, IsTheHighestDegreeWithANonZeroEntry) {
    const MinOrderCase c = GetParam();
    std::vector<double> coefs(43);
    jmath_xformPolyInitIdentityArray_(coefs.data(), 43);
    // Entry e belongs to monomial (e + 1) / 2 in integer division, whose degree is the expected
    // order: entry 20 is monomial 10, x y^2, hence 3. Entry 0 stands for leaving the identity
    // unchanged.
    if (c.entry != 0) coefs[c.entry] = c.value;
    // Zero is not an expected result in the table, so an output left unwritten is noticed.
    int32_t minOrder = 0;
    EXPECT_EQ(jmath_xformPolyMinOrder_(coefs.data(), c.order, &minOrder), JMATH_OK);
    EXPECT_EQ(minOrder, c.expected);
}

// The entries sit at the edges of the degree blocks: 12, 20 and 42 end degrees 2, 3 and 5, while
// 21 and 31 begin degrees 4 and 5. A scan that starts or stops one entry off gives a wrong order.
// The special values follow plain comparison with zero, without a tolerance: -0.0 equals it, while
// 1e-300 and NaN do not.
INSTANTIATE_TEST_SUITE_P(
    Table, PolyMinOrder,
    ::testing::Values(MinOrderCase{"YOfXY4KeepsOrder5", 5, 42, 1.0, 5},
                      MinOrderCase{"YOfXYGivesOrder2", 5, 12, 1.0, 2},
                      MinOrderCase{"XOfX5AloneGivesOrder5", 5, 31, 1.0, 5},
                      MinOrderCase{"TinyValueStillCounts", 5, 21, 1e-300, 4},
                      MinOrderCase{"NegativeZeroIsZero", 5, 42, -0.0, 1},
                      MinOrderCase{"NaNCountsAsNonZero", 5, 20, kNaN, 3},
                      MinOrderCase{"EntriesAboveTheOrderAreNotRead", 2, 13, 1.0, 1},
                      MinOrderCase{"ConstantTermIsOrder1", 3, 1, 5.0, 1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PolyArray, MinOrderOfOrderOneOrLessReadsNothing) {
    // The null array makes a read of the coefficients crash the test. Unlike mapping and
    // differentiation, which refuse orders 0 and -1, this function accepts them and answers 1.
    for (const int32_t order : {1, 0, -1}) {
        int32_t minOrder = 0;
        EXPECT_EQ(jmath_xformPolyMinOrder_(nullptr, order, &minOrder), JMATH_OK);
        EXPECT_EQ(minOrder, 1);
    }
}

// ---- Evaluation ---------------------------------------------------------------------

TEST_P(PolyOrder, EvaluationEqualsThePlainSumOfMonomials) {
    const int order = GetParam();
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 200; ++trial) {
        const std::vector<double> c = randomArray(order, rng);
        const jmath_vect p{u(rng), u(rng)};
        const jmath_vect q = mapArray(c.data(), order, p);
        // The error bound scales with the sum of the terms' magnitudes, not with the result: terms
        // of opposite sign can cancel to almost nothing while their rounding errors remain.
        long double sizeX = 0.0L, sizeY = 0.0L;
        const long double x = polytest::plainSum(c.data(), order, 0, p.x, p.y, &sizeX);
        const long double y = polytest::plainSum(c.data(), order, 1, p.x, p.y, &sizeY);
        ASSERT_LE(std::fabs(q.x - static_cast<double>(x)), kEvaluationUlps * kEps * static_cast<double>(sizeX));
        ASSERT_LE(std::fabs(q.y - static_cast<double>(y)), kEvaluationUlps * kEps * static_cast<double>(sizeY));
    }
}

TEST_P(PolyOrder, InputAndOutputMayBeOneRecord) {
    const std::vector<double> c = randomArray(GetParam(), rng);
    const jmath_vect p{0.75, -1.25};
    // Computed with separate records first, as the reference. If the function stored X before it
    // had finished reading the input for Y, the shared record below would give a different Y.
    // Equality is exact because the arithmetic is the same.
    const jmath_vect expected = mapArray(c.data(), GetParam(), p);
    jmath_vect both = p;
    ASSERT_EQ(jmath_xformPolyMapPoint_(c.data(), GetParam(), &both, &both), JMATH_OK);
    EXPECT_EQ(both.x, expected.x);
    EXPECT_EQ(both.y, expected.y);
}

TEST(PolyArray, EachMonomialLandsOnItsEntries) {
    // Monomial j alone, with X coefficient 1 and Y coefficient 2, at (3, 5).
    for (int j = 1; j <= 21; ++j) {
        std::vector<double> c(43, 0.0);
        c[2 * j - 1] = 1.0;
        c[2 * j] = 2.0;
        // Powers of 3 and 5 give each monomial its own value, so two swapped monomials show: x^2 y
        // is 45 and x y^2 is 75. The doubled Y coefficient likewise reveals swapped outputs. The
        // values are small integers, at most 3125 before doubling, and so exact in double.
        const double value = static_cast<double>(polytest::power(3.0, polytest::kExponents[j][0]) *
                                                 polytest::power(5.0, polytest::kExponents[j][1]));
        const jmath_vect q = mapArray(c.data(), 5, jmath_vect{3.0, 5.0});
        EXPECT_EQ(q.x, value) << "monomial " << j;
        EXPECT_EQ(q.y, 2.0 * value) << "monomial " << j;
    }
}

// ---- Derivative arrays -------------------------------------------------------------

// Evaluates a derivative array of order n-1; order 0 is the constant pair.
jmath_vect mapDerivative(const double *d, int order, jmath_vect p) {
    // The derivative of an order 1 polynomial has order 0, which the mapping function refuses, so
    // its constant pair is read directly.
    if (order == 1) return jmath_vect{d[1], d[2]};
    return mapArray(d, order - 1, p);
}

TEST_P(PolyOrder, DerivativeArraysAgreeWithCentralDifferences) {
    const int order = GetParam();
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<double> c = randomArray(order, rng);
        // Differentiation lowers the order by one, so the arrays are sized for order - 1: 31
        // entries for order 5 and 3 for order 1.
        std::vector<double> dx(arraySize(order - 1)), dy(arraySize(order - 1));
        ASSERT_EQ(jmath_xformPolyDerivs_(c.data(), order, dx.data(), dy.data()), JMATH_OK);
        const jmath_vect p{u(rng), u(rng)};
        const jmath_vect gx = mapDerivative(dx.data(), order, p), gy = mapDerivative(dy.data(), order, p);
        const jmath_vect xp = mapArray(c.data(), order, {p.x + kDiffStep, p.y});
        const jmath_vect xm = mapArray(c.data(), order, {p.x - kDiffStep, p.y});
        const jmath_vect yp = mapArray(c.data(), order, {p.x, p.y + kDiffStep});
        const jmath_vect ym = mapArray(c.data(), order, {p.x, p.y - kDiffStep});
        // Each derivative array holds both outputs: gx is the change of X and Y along x, gy their
        // change along y.
        EXPECT_NEAR(gx.x, (xp.x - xm.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(gx.y, (xp.y - xm.y) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(gy.x, (yp.x - ym.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(gy.y, (yp.y - ym.y) / (2 * kDiffStep), kDiffTol);
    }
}

TEST_P(PolyOrder, DerivativesWriteEntriesOneToNTimesNPlusOneOnly) {
    const int order = GetParam();
    const std::vector<double> c = randomArray(order, rng);
    constexpr double kSentinel = -12345.0;
    // A derivative of order n-1 has n(n+1)/2 monomials, hence n(n+1) coefficients in entries 1 to
    // n(n+1); for order 3 that is 1 to 12. The two extra elements are the guards at either end,
    // entry 0 and the one after the last.
    const int written = order * (order + 1);
    std::vector<double> dx(written + 2, kSentinel), dy(written + 2, kSentinel);
    ASSERT_EQ(jmath_xformPolyDerivs_(c.data(), order, dx.data(), dy.data()), JMATH_OK);
    EXPECT_EQ(dx[0], kSentinel);
    EXPECT_EQ(dy[0], kSentinel);
    EXPECT_EQ(dx[written + 1], kSentinel);
    EXPECT_EQ(dy[written + 1], kSentinel);
    // Coefficients lie within -1 to 1 and are multiplied by exponents of at most 5, so a written
    // entry cannot equal the sentinel by chance.
    for (int i = 1; i <= written; ++i) {
        EXPECT_NE(dx[i], kSentinel) << "dx entry " << i;
        EXPECT_NE(dy[i], kSentinel) << "dy entry " << i;
    }
}

TEST(PolyArray, DerivativesOfXSquaredYLandOnXYAndXSquared) {
    std::vector<double> c(21, 0.0);
    // Entry 17 is the X coefficient of monomial 9, x^2 y. Its x derivative 2xy falls on monomial
    // 6, entry 11, and its y derivative x^2 on monomial 4, entry 7. The arrays start at 9, so the
    // zeros must be written too.
    c[17] = 1.0;
    std::vector<double> dx(13, 9.0), dy(13, 9.0);
    ASSERT_EQ(jmath_xformPolyDerivs_(c.data(), 3, dx.data(), dy.data()), JMATH_OK);
    for (int i = 1; i <= 12; ++i) {
        EXPECT_EQ(dx[i], i == 11 ? 2.0 : 0.0) << "dx entry " << i;
        EXPECT_EQ(dy[i], i == 7 ? 1.0 : 0.0) << "dy entry " << i;
    }
}

// ---- Affine approximation -------------------------------------------------------------

void expectLinear(const jmath_xformLinear &l, double a00, double a01, double a10, double a11, double tx, double ty) {
    // Compared without tolerance, as the callers use small integers whose results are exact.
    EXPECT_EQ(l.matrix.a00, a00);
    EXPECT_EQ(l.matrix.a01, a01);
    EXPECT_EQ(l.matrix.a10, a10);
    EXPECT_EQ(l.matrix.a11, a11);
    EXPECT_EQ(l.tx, tx);
    EXPECT_EQ(l.ty, ty);
}

TEST(PolyArray, LinearisationOfXSquaredAtThreeZero) {
    std::vector<double> c(13, 0.0);
    c[7] = 1.0;  // X = x^2
    c[6] = 1.0;  // Y = y
    std::vector<double> dx(7), dy(7);
    jmath_xformPolyDerivs_(c.data(), 2, dx.data(), dy.data());
    const jmath_vect at{3.0, 0.0};
    jmath_xformLinear l;
    ASSERT_EQ(jmath_xformPolyLinearXform_(c.data(), 2, &at, dx.data(), dy.data(), &l), JMATH_OK);
    // The slope of x^2 at 3 is 6, and the offset must bring the line back to the value 9 there: 9
    // - 6 * 3 = -9.
    expectLinear(l, 6.0, 0.0, 0.0, 1.0, -9.0, 0.0);
}

TEST(PolyArray, OrderOneIsItsOwnLinearisationAndReadsNoPoint) {
    const std::vector<double> c{0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    jmath_xformLinear l;
    ASSERT_EQ(jmath_xformPolyLinearXform_(c.data(), 1, nullptr, nullptr, nullptr, &l), JMATH_OK);
    // The array stores X and Y alternately while the matrix goes by output: X = 1 + 3x + 5y and Y
    // = 2 + 4x + 6y, so 4 and 5 change places.
    expectLinear(l, 3.0, 5.0, 4.0, 6.0, 1.0, 2.0);
}

TEST_P(PolyHigherOrder, LinearisationAgreesToSecondOrderNearItsPoint) {
    const int order = GetParam();
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<double> c = randomArray(order, rng);
        std::vector<double> dx(arraySize(order - 1)), dy(arraySize(order - 1));
        jmath_xformPolyDerivs_(c.data(), order, dx.data(), dy.data());
        const jmath_vect at{u(rng), u(rng)};
        jmath_xformLinear l;
        ASSERT_EQ(jmath_xformPolyLinearXform_(c.data(), order, &at, dx.data(), dy.data(), &l), JMATH_OK);
        // The zero step checks that the affine map meets the polynomial at the point itself; the
        // others check its slopes along x, along y and along both.
        for (const jmath_vect d : {jmath_vect{0, 0}, jmath_vect{kNearby, 0}, jmath_vect{0, -kNearby},
                                   jmath_vect{kNearby, kNearby}}) {
            const jmath_vect p{at.x + d.x, at.y + d.y};
            jmath_vect lp;
            // The map takes the full coordinates p, not the step d, so its translation must
            // already account for the point of linearisation.
            jmath_xformLinear_mapPoint(&l, &p, &lp);
            const jmath_vect q = mapArray(c.data(), order, p);
            EXPECT_NEAR(lp.x, q.x, kSecondOrderTol);
            EXPECT_NEAR(lp.y, q.y, kSecondOrderTol);
        }
    }
}

// ---- Orders outside 1 .. 5 --------------------------------------------------------------

struct BadOrderCase {
    const char *name;
    int32_t order;
    int32_t expected;
};

class PolyBadOrder : public ::testing::TestWithParam<BadOrderCase> {};

TEST_P(PolyBadOrder, ArrayFunctionsRefuseItAndWriteNothing) {
    const BadOrderCase c = GetParam();
    // The sentinels differ from the coefficients, so a refused call that still wrote a result
    // would show. The arrays have the length of order 5.
    std::vector<double> coefs(43, 1.0), dx(43, 7.0), dy(43, 7.0);
    const jmath_vect in{1.0, 2.0};
    jmath_vect out{-7.0, -7.0};
    EXPECT_EQ(jmath_xformPolyMapPoint_(coefs.data(), c.order, &in, &out), c.expected);
    EXPECT_EQ(out.x, -7.0);
    EXPECT_EQ(jmath_xformPolyDerivs_(coefs.data(), c.order, dx.data(), dy.data()), c.expected);
    EXPECT_EQ(dx, std::vector<double>(43, 7.0));
    jmath_xformLinear l{-7.0, -7.0, {-7.0, -7.0, -7.0, -7.0}};
    EXPECT_EQ(jmath_xformPolyLinearXform_(coefs.data(), c.order, &in, dx.data(), dy.data(), &l), c.expected);
    EXPECT_EQ(l.tx, -7.0);
}

// Orders below 1 and orders above the highest supported one have different error codes, and 0 and
// 6 are the nearest values on either side of the valid range.
INSTANTIATE_TEST_SUITE_P(Table, PolyBadOrder,
                         ::testing::Values(BadOrderCase{"Zero", 0, JMATH_ERR_BAD_ORDER},
                                           BadOrderCase{"Negative", -1, JMATH_ERR_BAD_ORDER},
                                           BadOrderCase{"Six", 6, JMATH_ERR_UNSUPPORTED}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
