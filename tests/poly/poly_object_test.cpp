// The polynomial transform object: construction and its refusals, the
// coefficient block, order lowering, mapping with and without the affine
// maps, linearisation, inversion (also in place), comparison, assignment and
// concurrent mapping.

#include "polySupport.h"

#include <orbmath/orbmath_testing.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using polytest::arraySize;
using polytest::Fitted;
using polytest::kEps;
using polytest::kInf;
using polytest::kNaN;
using polytest::lensPairs;
using polytest::mapObject;
using polytest::monomials;
using polytest::Pairs;
using polytest::Poly;

// The lens is fitted to a few hundredths of a pixel at order 3 and better
// above; forward then inverse adds the two fits' errors.
constexpr double kRoundTrip = 0.05;
// Central differences of the mapping with step h on coordinates of a few
// hundred: truncation h^2 |f'''| / 6 is negligible, rounding eps |f| / h about
// 1e-10 with h = 1e-3.
constexpr double kDiffStep = 1e-3;
// With eps 2.2e-16 and values near 500 the rounding error is about 1.1e-10, so this tolerance
// leaves a factor of several hundred.
constexpr double kDiffTol = 1e-7;
// An affine map and its exact inverse, composed, are the identity to a few
// ulps of the coordinates (a few hundred here).
constexpr double kAffineRoundTrip = 1e-11;
// The affine approximation equals the mapping at its own point up to the
// rounding of a few hundred-sized terms.
constexpr double kValueAtThePoint = 1e-9;
// Sources scaled by a non-power of two round once more: a few ulps of the
// framed coordinates, times slopes near 1 and targets of a few hundred.
constexpr double kScaledSources = 1e-10;
// Raw coefficients and the object's mapping, each rounded, against the
// size of the raw terms.
constexpr double kRawUlps = 64.0;
// Two least-squares solvers on the framed lens pairs (condition number of a
// few hundred at order 5) agree to this, relative, in the framed basis.
constexpr double kFramedAgreement = 1e-11;

// Starting at -1 keeps an unwritten result from passing as either answer. A failed comparison is
// recorded as a test failure and returns false, so a caller that expects inequality still reports
// it.
bool equal(const jmath_xformPoly *a, const jmath_xformPoly *b) {
    int32_t isEqual = -1;
    EXPECT_EQ(jmath_xformPoly_compareEqual(a, b, &isEqual), JMATH_OK);
    return isEqual == 1;
}

// Arguments go row by row, then the translation: x' = a00 x + a01 y + tx and y' = a10 x + a11 y +
// ty. The coefficient arrays use another order, so take care when moving values between the two.
jmath_xformLinear affine(double a00, double a01, double a10, double a11, double tx, double ty) {
    jmath_xformLinear l;
    jmath_xformLinear_initMatrixTransElements(&l, a00, a01, a10, a11, tx, ty);
    return l;
}

jmath_vect through(const jmath_xformLinear &l, jmath_vect p) {
    jmath_vect q;
    jmath_xformLinear_mapPoint(&l, &p, &q);
    return q;
}

// ---- A fresh object ------------------------------------------------------------------

TEST(PolyObject, FreshObjectIsTheIdentityOfOrderOne) {
    Poly poly;
    EXPECT_EQ(poly->order, 1);
    EXPECT_EQ(poly->fitOrder, 1);
    // An object of order 1 has no coefficient block; its whole map is held in preLinear, even
    // though usePreLinear is 0. The offset of -1 marks the absence of an inverse array.
    EXPECT_EQ(poly->coefCount, 0);
    EXPECT_EQ(poly->coefs, nullptr);
    EXPECT_EQ(poly->invOffset, -1);
    EXPECT_EQ(poly->usePreLinear, 0);
    EXPECT_EQ(poly->usePostLinear, 0);
    const jmath_vect p{-3.5, 1e6};
    // The identity multiplies by 1 and adds zeros, which is exact in floating point, so the
    // results are compared without a tolerance.
    const jmath_vect q = mapObject(poly.get(), p);
    EXPECT_EQ(q.x, p.x);
    EXPECT_EQ(q.y, p.y);
    int32_t isLinear = -1;
    EXPECT_EQ(jmath_xformPoly_getIsLinear(poly.get(), &isLinear), JMATH_OK);
    EXPECT_EQ(isLinear, 1);
    jmath_xformLinear l;
    // At order 1 the linearisation is the same everywhere, so a null point is accepted here while
    // higher orders refuse it.
    ASSERT_EQ(jmath_xformPoly_getLinearXform(poly.get(), nullptr, &l), JMATH_OK);
    int32_t isIdentity = 0;
    jmath_xformLinear_getIsIdentity(&l, &isIdentity);
    EXPECT_EQ(isIdentity, 1);
}

// ---- Order 1 ---------------------------------------------------------------------------

TEST(PolyObject, OrderOneFromThreePairsIsTheAffineMapThroughThem) {
    // Three pairs are the fewest that fix an affine map, three coefficients for each coordinate.
    // Neither triple lies on a line, so the map passes through all three pairs up to rounding and
    // its inverse exists.
    const Pairs p{{{10.0, 10.0}, {400.0, 30.0}, {60.0, 300.0}}, {{105.0, -3.0}, {480.5, 61.0}, {120.0, 290.5}}};
    Fitted f(p, 1);
    ASSERT_GE(f.result(), 0);
    EXPECT_EQ(f->order, 1);
    EXPECT_EQ(f->coefs, nullptr);
    for (int i = 0; i < 3; ++i) {
        const jmath_vect q = mapObject(f.get(), p.src[i]);
        EXPECT_NEAR(q.x, p.dst[i].x, kAffineRoundTrip);
        EXPECT_NEAR(q.y, p.dst[i].y, kAffineRoundTrip);
    }
    jmath_xformLinear l;
    EXPECT_EQ(jmath_xformPoly_getLinearXform(f.get(), nullptr, &l), JMATH_OK);
    Poly inverse;
    ASSERT_EQ(jmath_xformPoly_getInverse(f.get(), inverse.get()), JMATH_OK);
    for (int i = 0; i < 3; ++i) {
        const jmath_vect back = mapObject(inverse.get(), p.dst[i]);
        EXPECT_NEAR(back.x, p.src[i].x, kAffineRoundTrip);
        EXPECT_NEAR(back.y, p.src[i].y, kAffineRoundTrip);
    }
}

TEST(PolyObject, OrderOneInverseOfASingularMapFails) {
    Poly poly, inverse;
    // The determinant is 1 * 4 - 2 * 2 = 0. Writing preLinear directly is enough, since an order 1
    // object takes its map from there whatever the flag says.
    poly->preLinear = affine(1.0, 2.0, 2.0, 4.0, 3.0, 0.0);
    EXPECT_EQ(jmath_xformPoly_getInverse(poly.get(), inverse.get()), JMATH_ERR_SINGULAR);
}

// ---- Refusals ------------------------------------------------------------------------

struct RefuseCase {
    const char *name;
    int32_t order;
    int32_t count;
    int32_t expected;
};

class PolyConstructRefuses : public ::testing::TestWithParam<RefuseCase> {};

// The point arrays are null, so the refusal has to come before any point is read. The storage is
// filled with a pattern, which makes a write of any other byte visible, and the two counters show
// that neither an object nor a block was left behind.
TEST_P(PolyConstructRefuses, BeforeReadingThePointsOrTouchingTheStorage) {
    const RefuseCase c = GetParam();
    alignas(jmath_xformPoly) unsigned char storage[sizeof(jmath_xformPoly)];
    std::memset(storage, 0xA5, sizeof storage);
    const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
    auto *self = reinterpret_cast<jmath_xformPoly *>(storage);
    EXPECT_EQ(jmath_xformPoly_constructPoints(self, nullptr, nullptr, c.count, c.order), c.expected);
    for (unsigned char byte : storage) ASSERT_EQ(byte, 0xA5);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
}

// A polynomial of order n has (n + 1)(n + 2) / 2 coefficients for each coordinate and needs at
// least that many pairs: 21 at order 5, so 20 are one too few, and 3 at order 1. Orders below 1
// and above 5 get different errors. Order 6 with no pairs shows that the order is checked before
// the count.
INSTANTIATE_TEST_SUITE_P(Table, PolyConstructRefuses,
                         ::testing::Values(RefuseCase{"OrderZero", 0, 100, JMATH_ERR_BAD_ORDER},
                                           RefuseCase{"OrderMinusOne", -1, 100, JMATH_ERR_BAD_ORDER},
                                           RefuseCase{"OrderSix", 6, 100, JMATH_ERR_UNSUPPORTED},
                                           RefuseCase{"OrderSixBeforeTheCount", 6, 0, JMATH_ERR_UNSUPPORTED},
                                           RefuseCase{"Order5With20Pairs", 5, 20, JMATH_ERR_FEW_POINTS_FOR_ORDER},
                                           RefuseCase{"Order1With2Pairs", 1, 2, JMATH_ERR_FEW_POINTS_FOR_ORDER},
                                           RefuseCase{"NoPairs", 3, 0, JMATH_ERR_FEW_POINTS_FOR_ORDER}),
                         [](const auto &p) { return std::string(p.param.name); });

struct BadPointsCase {
    const char *name;
    int order;
    // Damages a good set of pairs in place, so that each case differs from a fit that works in one
    // respect only.
    void (*spoil)(Pairs &);
};

void srcNaN(Pairs &p) { p.src[7].x = kNaN; }
void srcMinusInf(Pairs &p) { p.src[2].y = -kInf; }
void dstNaN(Pairs &p) { p.dst[5].y = kNaN; }
void dstMinusInf(Pairs &p) { p.dst[9].x = -kInf; }
void dstPlusInf(Pairs &p) { p.dst[3].y = kInf; }
// Coinciding points have no spread, so there is no scale by which a frame could divide them.
void sourcesAtOrigin(Pairs &p) {
    for (jmath_vect &s : p.src) s = {0.0, 0.0};
}
void targetsAtOrigin(Pairs &p) {
    for (jmath_vect &d : p.dst) d = {0.0, 0.0};
}
// The scaled values are still finite, about 1e152 for a coordinate of a few hundred, so this case
// is refused for something other than a NaN or an infinity in the input.
void hugeSources(Pairs &p) {
    for (jmath_vect &s : p.src) s = {s.x * 1e150, s.y * 1e150};
}

class PolyConstructBadPoints : public ::testing::TestWithParam<BadPointsCase> {};

TEST_P(PolyConstructBadPoints, FailAndLeaveTheStorageUnconstructed) {
    const BadPointsCase c = GetParam();
    Pairs p = lensPairs(6, 5);
    c.spoil(p);
    // Counted after the pairs are built and before the fit, so any difference later comes from the
    // constructor that failed.
    const int64_t objects = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
    Fitted f(p, c.order);
    EXPECT_EQ(f.result(), JMATH_ERR_BAD_POINTS);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
}

// Bad values appear in sources and targets, at order 1 and above, because both point sets must be
// finite on either path. Bad targets matter twice, as the result of the forward fit and as the
// input of the reverse one.
INSTANTIATE_TEST_SUITE_P(Table, PolyConstructBadPoints,
                         ::testing::Values(BadPointsCase{"SourceNaN", 3, srcNaN},
                                           BadPointsCase{"SourceMinusInfOrder1", 1, srcMinusInf},
                                           BadPointsCase{"TargetNaN", 3, dstNaN},
                                           BadPointsCase{"TargetMinusInf", 2, dstMinusInf},
                                           BadPointsCase{"TargetPlusInfOrder1", 1, dstPlusInf},
                                           BadPointsCase{"SourcesAtTheOrigin", 2, sourcesAtOrigin},
                                           // the forward fit succeeds, the reverse one has no spread
                                           BadPointsCase{"TargetsAtTheOrigin", 2, targetsAtOrigin},
                                           BadPointsCase{"HugeSourcesOrder3", 3, hugeSources}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- The coefficient block --------------------------------------------------------------

struct LayoutCase {
    // An array of order n has (n + 1)(n + 2) + 1 entries: one unused leading entry, then two for
    // each monomial. The block holds the forward array, the inverse array and the x and y
    // derivatives of the forward array, which are one order lower. At order 3 that is 21 + 21 + 13
    // + 13, giving offsets 21, 42 and 55 and a count of 68.
    int32_t order, invOffset, dxOffset, dyOffset, coefCount;
};

class PolyLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PolyLayout, BlockHoldsBothFitsAndTheForwardDerivatives) {
    const LayoutCase c = GetParam();
    const Pairs p = lensPairs(7, 6);
    Fitted f(p, c.order);
    ASSERT_GE(f.result(), 0);
    EXPECT_EQ(f->order, c.order);
    EXPECT_EQ(f->fitOrder, c.order);
    EXPECT_EQ(f->invOffset, c.invOffset);
    EXPECT_EQ(f->dxOffset, c.dxOffset);
    EXPECT_EQ(f->dyOffset, c.dyOffset);
    EXPECT_EQ(f->coefCount, c.coefCount);
    const double *block = f->coefs;
    // Entry 0 of each of the four arrays is a zero; the coefficients start at entry 1.
    for (int32_t start : {0, c.invOffset, c.dxOffset, c.dyOffset}) EXPECT_EQ(block[start], 0.0);

    // The affine maps are the frames of the two point sets.
    const polytest::Frame src = polytest::frameOf(p.src), dst = polytest::frameOf(p.dst);
    EXPECT_EQ(f->usePreLinear, 1);
    EXPECT_EQ(f->usePostLinear, 1);
    int32_t isEqual = 0;
    // The frame maps x to (x - cx) / scale, written here as a matrix entry 1 / scale and a
    // translation -cx / scale. The post map goes the other way for the targets, scale * u + cx, so
    // the polynomial between them works on framed values at both ends.
    const jmath_xformLinear pre = affine(1.0 / src.scale, 0.0, 0.0, 1.0 / src.scale, -src.cx / src.scale,
                                         -src.cy / src.scale);
    const jmath_xformLinear post = affine(dst.scale, 0.0, 0.0, dst.scale, dst.cx, dst.cy);
    jmath_xformLinear_compareEqual(&f->preLinear, &pre, &isEqual);
    EXPECT_EQ(isEqual, 1);
    jmath_xformLinear_compareEqual(&f->postLinear, &post, &isEqual);
    EXPECT_EQ(isEqual, 1);

    // The forward array is the fit of the framed src onto the framed dst,
    // the inverse array that of framed dst onto framed src.
    Pairs framed;
    // The pairs are framed by hand, independently of the object, so that a second solver can check
    // the stored arrays in the basis in which they were fitted.
    for (int i = 0; i < p.count(); ++i) {
        framed.src.push_back({(p.src[i].x - src.cx) / src.scale, (p.src[i].y - src.cy) / src.scale});
        framed.dst.push_back({(p.dst[i].x - dst.cx) / dst.scale, (p.dst[i].y - dst.cy) / dst.scale});
    }
    double scale = 0.0;
    const Eigen::MatrixXd forward = polytest::eigenScaledSolution(framed, c.order, &scale);
    EXPECT_LE(polytest::relativeScaledDifference(block, forward, c.order, scale), kFramedAgreement);
    // Exchanging the two sides turns the same helper into the reverse fit. The scale is written
    // again by the second call and belongs to that solution only.
    std::swap(framed.src, framed.dst);
    const Eigen::MatrixXd reverse = polytest::eigenScaledSolution(framed, c.order, &scale);
    EXPECT_LE(polytest::relativeScaledDifference(block + c.invOffset, reverse, c.order, scale), kFramedAgreement);

    // The derivative arrays are those of the forward array.
    std::vector<double> dx(arraySize(c.order - 1), 0.0), dy(arraySize(c.order - 1), 0.0);
    // Derivatives have one order less than the polynomial, hence the array size for c.order - 1.
    jmath_xformPolyDerivs_(block, c.order, dx.data(), dy.data());
    // The slices run from one offset to the next, and the last one to coefCount, so comparing
    // whole vectors checks the lengths of the arrays as well as their values.
    EXPECT_EQ(std::vector<double>(block + c.dxOffset, block + c.dyOffset), dx);
    EXPECT_EQ(std::vector<double>(block + c.dyOffset, block + c.coefCount), dy);

    // Expanded, both are what the array fit returns for the same pairs.
    const int size = arraySize(c.order);
    double *rawForward = nullptr, *rawReverse = nullptr;
    // The target points come before the source points in the argument list, so the reverse fit on
    // the next line is the same call with the two arrays exchanged.
    ASSERT_GE(jmath_xformPolyFit_(p.dst.data(), p.src.data(), p.count(), c.order, &rawForward, nullptr), 0);
    ASSERT_GE(jmath_xformPolyFit_(p.src.data(), p.dst.data(), p.count(), c.order, &rawReverse, nullptr), 0);
    std::vector<double> expanded(size);
    // Expansion multiplies the frames into the polynomial, so the result applies to plain
    // coordinates. It has to equal the array fit bit for bit, as the vectors are compared exactly.
    ASSERT_EQ(jmath_xformPoly_getRawCoefs(f.get(), expanded.data()), JMATH_OK);
    EXPECT_EQ(expanded, std::vector<double>(rawForward, rawForward + size));
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    ASSERT_EQ(jmath_xformPoly_getRawCoefs(inverse.get(), expanded.data()), JMATH_OK);
    EXPECT_EQ(expanded, std::vector<double>(rawReverse, rawReverse + size));
    // The array fit hands its block to the caller, who frees it through the address of the
    // pointer.
    jsys_memory_free_internal(&rawForward);
    jsys_memory_free_internal(&rawReverse);
}

INSTANTIATE_TEST_SUITE_P(Orders, PolyLayout,
                         ::testing::Values(LayoutCase{2, 13, 26, 33, 40}, LayoutCase{3, 21, 42, 55, 68},
                                           LayoutCase{4, 31, 62, 83, 104}, LayoutCase{5, 43, 86, 117, 148}),
                         [](const auto &p) { return "Order" + std::to_string(p.param.order); });

// ---- Order lowering --------------------------------------------------------------------

// Zeroes the coefficients of the given degree and above in both stored
// polynomials of an object, as a caller may through the public layout.
void zeroFromDegree(jmath_xformPoly *x, int degree) {
    // Degree d begins at entry d(d + 1) + 1, which is 7 for degree 2 and 13 for degree 3. The
    // derivative arrays are not updated, so the tests use an object changed this way for mapping
    // and inversion, not for linearisation.
    for (int i = degree * (degree + 1) + 1; i < arraySize(x->order); ++i) {
        x->coefs[i] = 0.0;
        x->coefs[x->invOffset + i] = 0.0;
    }
}

// Lowering shows in the result of the inversion: order falls to 2 and the block takes the order 2
// layout, with 40 entries and the inverse at 13. fitOrder keeps the 3 that was asked for.
TEST(PolyLowering, TopDegreeZeroInBothArraysLowersTheOrder) {
    Fitted f(lensPairs(7, 6), 3);
    ASSERT_GE(f.result(), 0);
    zeroFromDegree(f.get(), 3);
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    EXPECT_EQ(inverse->order, 2);
    EXPECT_EQ(inverse->fitOrder, 3);
    EXPECT_EQ(inverse->coefCount, 40);
    EXPECT_EQ(inverse->invOffset, 13);
}

TEST(PolyLowering, TopDegreeZeroInOneArrayOnlyKeepsTheOrder) {
    Fitted f(lensPairs(7, 6), 3);
    ASSERT_GE(f.result(), 0);
    // Entries 13 to 20 are the degree 3 part of an order 3 array. The inverse array still has its
    // cubic terms, and both arrays share one order, so the object has to stay at 3.
    for (int i = 13; i <= 20; ++i) f->coefs[i] = 0.0;  // the forward array only
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    EXPECT_EQ(inverse->order, 3);
}

TEST(PolyLowering, BothAffineGiveTheAffineMapWithoutABlock) {
    Fitted f(lensPairs(7, 6), 4);
    ASSERT_GE(f.result(), 0);
    // Takes the frames out of use, so that the expected map can be read from the inverse array
    // alone, without composing it with pre and post maps.
    polytest::unframe(f.get());
    zeroFromDegree(f.get(), 2);
    // The inverse's forward polynomial is f's inverse array, now affine.
    const double *q = f->coefs + f->invOffset;
    // The array stores tx, ty, then the two effects of x, then the two effects of y, while
    // affine() takes matrix rows. That is why entries 5 and 4 change places here.
    const jmath_xformLinear expected = affine(q[3], q[5], q[4], q[6], q[1], q[2]);
    // Counted while f already owns its block, so an unchanged count after the inversion means that
    // the inverse holds none.
    const int64_t blocks = jsys_testing_liveBlocks();
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << "the copied block was released";
    EXPECT_EQ(inverse->order, 1);
    EXPECT_EQ(inverse->fitOrder, 4);
    EXPECT_EQ(inverse->coefs, nullptr);
    EXPECT_EQ(inverse->coefCount, 0);
    EXPECT_EQ(inverse->dyOffset, -1);
    int32_t isLinear = 0, isEqual = 0;
    jmath_xformPoly_getIsLinear(inverse.get(), &isLinear);
    EXPECT_EQ(isLinear, 1);
    jmath_xformLinear_compareEqual(&inverse->preLinear, &expected, &isEqual);
    EXPECT_EQ(isEqual, 1);
}

// Both arrays affine, each the exact inverse of the other, with affine maps
// in use around them: the inverse folds the exchanged, inverted maps into its
// one affine map, so it undoes the object (the round trip is the identity)
// whichever maps are in use.
TEST(PolyLowering, BothAffineFoldTheAffineMapsInUseIntoTheInverse) {
    // x' = 2x + y + 3, y' = x + y - 7 and its inverse, exact in binary;
    // entries in array order: tx, ty, then (x->x', x->y'), (y->x', y->y').
    const double forward[] = {3.0, -7.0, 2.0, 1.0, 1.0, 1.0};
    // Reads x = x' - y' - 10 and y = -x' + 2y' + 17. The origin, for example, goes forward to (3,
    // -7) and comes back as 3 + 7 - 10 = 0 and -3 - 14 + 17 = 0.
    const double reverse[] = {-10.0, 17.0, 1.0, -1.0, -1.0, 2.0};
    const struct {
        const char *name;
        int32_t usePre, usePost;
    } cases[] = {{"Neither", 0, 0}, {"Pre", 1, 0}, {"Post", 0, 1}, {"Both", 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fitted f(lensPairs(7, 6), 2);
        ASSERT_GE(f.result(), 0);
        ASSERT_EQ(f->order, 2);
        zeroFromDegree(f.get(), 2);
        for (int i = 0; i < 6; ++i) {
            // The offset of 1 skips the unused leading entry of each array.
            f->coefs[1 + i] = forward[i];
            f->coefs[f->invOffset + 1 + i] = reverse[i];
        }
        // These flags and maps replace the frames of the fit. Both maps are filled in even where a
        // flag is 0, so an inversion that used a map out of use would fail the round trip.
        f->usePreLinear = c.usePre;
        f->usePostLinear = c.usePost;
        f->preLinear = affine(1.01, 0.02, -0.015, 0.99, 2.0, -1.5);
        f->postLinear = affine(0.98, -0.03, 0.01, 1.02, -4.0, 3.0);
        Poly inverse;
        ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
        EXPECT_EQ(inverse->order, 1);
        EXPECT_EQ(inverse->coefs, nullptr);
        // The one affine map left already contains the inverted pre and post maps, so leaving a
        // flag set would apply one of them twice.
        EXPECT_EQ(inverse->usePreLinear, 0);
        EXPECT_EQ(inverse->usePostLinear, 0);
        for (const jmath_vect p : {jmath_vect{0.0, 0.0}, jmath_vect{320.0, 240.0}, jmath_vect{-75.5, 610.25}}) {
            const jmath_vect back = mapObject(inverse.get(), mapObject(f.get(), p));
            EXPECT_NEAR(back.x, p.x, kAffineRoundTrip);
            EXPECT_NEAR(back.y, p.y, kAffineRoundTrip);
        }
    }
}

TEST(PolyLowering, DifferentRequestedOrdersStayUnequalWhenLowered) {
    const Pairs p = lensPairs(7, 6);
    Fitted three(p, 3), four(p, 4), otherThree(p, 3);
    ASSERT_GE(three.result(), 0);
    ASSERT_GE(four.result(), 0);
    ASSERT_GE(otherThree.result(), 0);
    Poly a, b, c;
    // The pairs hold pointers, so the loop changes the objects declared above and leaves each
    // inverse in a, b or c for the comparisons after it.
    for (auto [fitted, lowered] : {std::pair{&three, &a}, std::pair{&four, &b}, std::pair{&otherThree, &c}}) {
        zeroFromDegree(fitted->get(), 2);
        // Affine parts alike, so that only the requested order differs.
        for (int i = 1; i <= 6; ++i) {
            fitted->get()->coefs[i] = i;
            // Forward entries are 1 to 6 and reverse entries 6 to 1. The two affine parts are not
            // inverses of each other, which does not matter because only the resulting objects are
            // compared.
            fitted->get()->coefs[fitted->get()->invOffset + i] = 7 - i;
        }
        ASSERT_GE(jmath_xformPoly_getInverse(fitted->get(), lowered->get()), 0);
        ASSERT_EQ(lowered->get()->order, 1);
    }
    // a and b come from the same points and have the same coefficients and order. What separates
    // them is fitOrder, 3 against 4, while c repeats the request of a.
    EXPECT_FALSE(equal(a.get(), b.get()));
    EXPECT_TRUE(equal(a.get(), c.get()));
}

// The lens pairs with the sources scaled by 1e-160: the object holds the fit
// in its frames and maps as it does for the lens itself, while raw
// coefficients of degree 2 (1e320 times those of the lens) would leave the
// double range; the raw array is refused, not returned as infinities.
TEST(PolyObject, HoldsAFitThatRawArraysCannot) {
    const Pairs lens = lensPairs(6, 5);
    Pairs p = lens;
    for (jmath_vect &s : p.src) s = {1e-160 * s.x, 1e-160 * s.y};
    Fitted f(p, 2), wide(lens, 2);
    ASSERT_GE(f.result(), 0);
    ASSERT_GE(wide.result(), 0);
    // Each scaled point goes through f and its unscaled partner through wide. The frames absorb
    // the factor, so both give the same target up to rounding.
    for (int i = 0; i < p.count(); ++i) {
        const jmath_vect a = mapObject(f.get(), p.src[i]), b = mapObject(wide.get(), lens.src[i]);
        EXPECT_NEAR(a.x, b.x, kScaledSources);
        EXPECT_NEAR(a.y, b.y, kScaledSources);
    }
    std::vector<double> raw(arraySize(2));
    EXPECT_EQ(jmath_xformPoly_getRawCoefs(f.get(), raw.data()), JMATH_ERR_BAD_POINTS);
    double *block = nullptr;
    EXPECT_EQ(jmath_xformPolyFit_(p.dst.data(), p.src.data(), p.count(), 2, &block, nullptr), JMATH_ERR_BAD_POINTS);
    jsys_memory_free_internal(&block);
}

TEST(PolyObject, NeverLinearAboveOrderOneHoweverSmallTheNonlinearPart) {
    Pairs p = lensPairs(6, 5);
    // The targets are an exact affine function of the sources, so any degree 2 coefficient comes
    // from rounding. Lowering asks for zeros and applies no threshold, so the order has to stay 2.
    for (size_t i = 0; i < p.src.size(); ++i) p.dst[i] = {2.0 * p.src[i].x + 1.0, 0.5 * p.src[i].y - 3.0};
    Fitted f(p, 2);
    ASSERT_GE(f.result(), 0);
    ASSERT_EQ(f->order, 2) << "rounding leaves the degree-2 coefficients tiny, not zero";
    int32_t isLinear = -1;
    EXPECT_EQ(jmath_xformPoly_getIsLinear(f.get(), &isLinear), JMATH_OK);
    EXPECT_EQ(isLinear, 0);
}

// ---- Mapping and linearisation -----------------------------------------------------------

struct WrapCase {
    const char *name;
    int order;
    int usePre, usePost;
};

class PolyWrapped : public ::testing::TestWithParam<WrapCase> {
  protected:
    void SetUp() override {
        fitted = std::make_unique<Fitted>(pairs, GetParam().order);
        ASSERT_GE(fitted->result(), 0);
        jmath_xformPoly *x = fitted->get();
        // Comes before the flags and maps are set: it takes the fitted frames out of use, so the
        // maps written below are the only affine ones left around the polynomial.
        polytest::unframe(x);
        x->usePreLinear = GetParam().usePre;
        x->usePostLinear = GetParam().usePost;
        // Near the identity, so that pre-mapped fitted points stay in the fitted region.
        x->preLinear = affine(1.01, 0.02, -0.015, 0.99, 2.0, -1.5);
        x->postLinear = affine(0.98, -0.03, 0.01, 1.02, -4.0, 3.0);
    }
    // A member initialised before SetUp runs, which fits these same pairs.
    const Pairs pairs = lensPairs(7, 6);
    std::unique_ptr<Fitted> fitted;
};

TEST_P(PolyWrapped, MapsThroughTheAffineMapsInUse) {
    const jmath_xformPoly *x = fitted->get();
    for (const jmath_vect &p : pairs.src) {
        // The order of application is pre map, polynomial, post map, each only if its flag is set.
        // The expected value is built from the same steps as the object's own mapping and
        // therefore compared exactly.
        jmath_vect expected = GetParam().usePre ? through(x->preLinear, p) : p;
        expected = polytest::mapArray(x->coefs, x->order, expected);
        if (GetParam().usePost) expected = through(x->postLinear, expected);
        const jmath_vect q = mapObject(x, p);
        EXPECT_EQ(q.x, expected.x);
        EXPECT_EQ(q.y, expected.y);
    }
}

TEST_P(PolyWrapped, LinearisationMatchesCentralDifferencesOfTheMapping) {
    const jmath_xformPoly *x = fitted->get();
    for (int i = 0; i < pairs.count(); i += 5) {
        const jmath_vect at = pairs.src[i];
        jmath_xformLinear l;
        ASSERT_EQ(jmath_xformPoly_getLinearXform(x, &at, &l), JMATH_OK);
        // The linearisation is a full affine map and not just a matrix: applied to the point
        // itself it has to return the mapped point, which checks its translation.
        const jmath_vect value = mapObject(x, at), affineValue = through(l, at);
        EXPECT_NEAR(affineValue.x, value.x, kValueAtThePoint);
        EXPECT_NEAR(affineValue.y, value.y, kValueAtThePoint);
        const jmath_vect xp = mapObject(x, {at.x + kDiffStep, at.y}), xm = mapObject(x, {at.x - kDiffStep, at.y});
        const jmath_vect yp = mapObject(x, {at.x, at.y + kDiffStep}), ym = mapObject(x, {at.x, at.y - kDiffStep});
        // Moving x gives the first matrix column, a00 and a10, and moving y gives the second, a01
        // and a11. Exchanging a01 and a10 would go unnoticed only where the two slopes are nearly
        // equal.
        EXPECT_NEAR(l.matrix.a00, (xp.x - xm.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a10, (xp.y - xm.y) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a01, (yp.x - ym.x) / (2 * kDiffStep), kDiffTol);
        EXPECT_NEAR(l.matrix.a11, (yp.y - ym.y) / (2 * kDiffStep), kDiffTol);
    }
}

// The raw coefficients expand the affine maps in use into the polynomial:
// evaluated exactly (in long double) they give what the object maps.
TEST_P(PolyWrapped, RawCoefficientsMapAsTheObjectDoes) {
    const jmath_xformPoly *x = fitted->get();
    std::vector<double> raw(arraySize(x->order));
    ASSERT_EQ(jmath_xformPoly_getRawCoefs(x, raw.data()), JMATH_OK);
    EXPECT_EQ(raw[0], 0.0);
    for (const jmath_vect &p : pairs.src) {
        const jmath_vect q = mapObject(x, p);
        long double size = 0.0L;
        // size collects the magnitude of the terms in the x sum and scales the rounding bound for
        // both coordinates. Cancelling terms can be much larger than their sum, so a bound
        // relative to the result would be too strict.
        const long double rx = polytest::plainSum(raw.data(), x->order, 0, p.x, p.y, &size);
        const long double ry = polytest::plainSum(raw.data(), x->order, 1, p.x, p.y);
        EXPECT_LE(static_cast<double>(std::fabs(rx - q.x)), kRawUlps * kEps * static_cast<double>(size));
        EXPECT_LE(static_cast<double>(std::fabs(ry - q.y)), kRawUlps * kEps * static_cast<double>(size));
    }
}

TEST_P(PolyWrapped, InverseUndoesTheMappingNearTheFittedPoints) {
    const jmath_xformPoly *x = fitted->get();
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(x, inverse.get()), 0);
    // Inversion reverses the order of the steps, so the inverted post map comes first and the
    // inverted pre map last, and the flags change places with them.
    EXPECT_EQ(inverse->usePreLinear, GetParam().usePost);
    EXPECT_EQ(inverse->usePostLinear, GetParam().usePre);
    jmath_xformLinear preInverse;
    ASSERT_EQ(jmath_xformLinear_getInverse(&x->preLinear, &preInverse), JMATH_OK);
    for (const jmath_vect &s : pairs.src) {
        // A point whose pre-mapped image is the fitted source point.
        const jmath_vect p = GetParam().usePre ? through(preInverse, s) : s;
        const jmath_vect back = mapObject(inverse.get(), mapObject(x, p));
        EXPECT_NEAR(back.x, p.x, kRoundTrip);
        EXPECT_NEAR(back.y, p.y, kRoundTrip);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PolyWrapped,
                         ::testing::Values(WrapCase{"Order2", 2, 0, 0}, WrapCase{"Order3", 3, 0, 0},
                                           WrapCase{"Order4", 4, 0, 0}, WrapCase{"Order5", 5, 0, 0},
                                           WrapCase{"Order3Pre", 3, 1, 0}, WrapCase{"Order3Post", 3, 0, 1},
                                           WrapCase{"Order5PreAndPost", 5, 1, 1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PolyObject, LinearisationWithoutAPointNeedsOneAboveOrderOne) {
    Fitted f(lensPairs(6, 5), 2);
    ASSERT_GE(f.result(), 0);
    // Filled with -7 so that the checks below can tell that a refused call leaves the output as it
    // was.
    jmath_xformLinear l{-7.0, -7.0, {-7.0, -7.0, -7.0, -7.0}};
    EXPECT_EQ(jmath_xformPoly_getLinearXform(f.get(), nullptr, &l), JMATH_ERR_NEEDS_POINT);
    EXPECT_EQ(l.tx, -7.0);
    EXPECT_EQ(l.matrix.a11, -7.0);
}

// ---- Inversion -------------------------------------------------------------------------

class PolyInverse : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fitted = std::make_unique<Fitted>(lensPairs(7, 6), GetParam());
        ASSERT_GE(fitted->result(), 0);
    }
    std::unique_ptr<Fitted> fitted;
};

TEST_P(PolyInverse, ExchangesTheTwoArraysExactly) {
    const jmath_xformPoly *x = fitted->get();
    Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(x, inverse.get()), 0);
    // Both fits are stored from the start, so inverting copies coefficients and fits nothing
    // again. That is why the arrays can be compared exactly.
    const int size = arraySize(GetParam());
    EXPECT_EQ(std::vector<double>(inverse->coefs, inverse->coefs + size),
              std::vector<double>(x->coefs + x->invOffset, x->coefs + x->invOffset + size));
    EXPECT_EQ(std::vector<double>(inverse->coefs + inverse->invOffset, inverse->coefs + inverse->invOffset + size),
              std::vector<double>(x->coefs, x->coefs + size));
}

TEST_P(PolyInverse, InvertingTwiceGivesAnEqualObject) {
    Poly once, twice;
    ASSERT_GE(jmath_xformPoly_getInverse(fitted->get(), once.get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(once.get(), twice.get()), 0);
    EXPECT_TRUE(equal(twice.get(), fitted->get()));
    // Guards the line above: an inversion that merely copied the object would also give an equal
    // one after two steps.
    EXPECT_FALSE(equal(once.get(), fitted->get()));
}

TEST_P(PolyInverse, InPlaceGivesWhatAnotherObjectGets) {
    Poly elsewhere, original;
    ASSERT_GE(jmath_xformPoly_getInverse(fitted->get(), elsewhere.get()), 0);
    // A copy of the starting state, since the next call overwrites the object it inverts. The
    // second in-place inversion has to lead back to it.
    ASSERT_GE(jmath_xformPoly_assign(original.get(), fitted->get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(fitted->get(), fitted->get()), 0);
    EXPECT_TRUE(equal(fitted->get(), elsewhere.get()));
    ASSERT_GE(jmath_xformPoly_getInverse(fitted->get(), fitted->get()), 0);
    EXPECT_TRUE(equal(fitted->get(), original.get()));
}

// The end of the range is excluded, so the orders are 2, 3, 4 and 5.
INSTANTIATE_TEST_SUITE_P(Orders, PolyInverse, ::testing::Range(2, 6),
                         [](const auto &p) { return "Order" + std::to_string(p.param); });

// Targets whose centre is subnormal beside their extent (y all within a few
// of the smallest subnormals): a frame translation that small would lose bits
// when inverted, so inverting twice would not give the object back.
TEST(PolyObject, InvertingTwiceGivesItBackWhenACentreIsSubnormal) {
    Pairs pairs = lensPairs(7, 6);
    // y alternates between 0 and four times the smallest positive double, while x keeps its
    // values, so the targets still have a spread from which a frame can be made.
    for (std::size_t i = 0; i < pairs.dst.size(); ++i) pairs.dst[i].y = (i % 2 == 0) ? 0.0 : 4 * 4.9406564584124654e-324;
    Fitted fitted(pairs, 3);
    ASSERT_GE(fitted.result(), 0);
    Poly once, twice;
    ASSERT_GE(jmath_xformPoly_getInverse(fitted.get(), once.get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(once.get(), twice.get()), 0);
    EXPECT_TRUE(equal(twice.get(), fitted.get()));
}

TEST(PolyObject, InPlaceInverseWithAffineMapsExchangesAndInvertsThem) {
    Fitted f(lensPairs(7, 6), 3);
    ASSERT_GE(f.result(), 0);
    polytest::unframe(f.get());
    f->usePreLinear = 1;
    f->preLinear = affine(2.0, 0.0, 0.0, 4.0, 1.0, -1.0);
    Poly elsewhere;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), elsewhere.get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), f.get()), 0);
    EXPECT_EQ(f->usePreLinear, 0);
    EXPECT_EQ(f->usePostLinear, 1);
    // The pre map is x' = 2x + 1, y' = 4y - 1. Solved for x and y it gives 0.5x' - 0.5 and 0.25y'
    // + 0.25, and it ends up as the post map. All the values are exact in binary.
    const jmath_xformLinear expected = affine(0.5, 0.0, 0.0, 0.25, -0.5, 0.25);
    int32_t isEqual = 0;
    jmath_xformLinear_compareEqual(&f->postLinear, &expected, &isEqual);
    EXPECT_EQ(isEqual, 1);
    EXPECT_TRUE(equal(f.get(), elsewhere.get()));
}

TEST(PolyObject, OrderOneInvertsInPlace) {
    const Pairs p{{{1.0, 1.0}, {4.0, 2.0}, {2.0, 5.0}}, {{10.0, -3.0}, {16.5, 1.0}, {8.0, 4.5}}};
    Fitted f(p, 1);
    ASSERT_GE(f.result(), 0);
    // Source and result are the same object, so its old affine map has to be read completely
    // before the new one replaces it.
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), f.get()), 0);
    for (int i = 0; i < 3; ++i) {
        const jmath_vect back = mapObject(f.get(), p.dst[i]);
        EXPECT_NEAR(back.x, p.src[i].x, kAffineRoundTrip);
        EXPECT_NEAR(back.y, p.src[i].y, kAffineRoundTrip);
    }
}

// ---- Comparison and assignment ------------------------------------------------------------

struct CompareCase {
    const char *name;
    void (*change)(jmath_xformPoly *);
    bool equal;
};

class PolyCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PolyCompare, SeesEveryPartOfTheStateThatCounts) {
    Fitted f(lensPairs(6, 5), 3);
    ASSERT_GE(f.result(), 0);
    // Leaves both flags at 0, which the cases with a stale map behind a flag depend on.
    polytest::unframe(f.get());
    Poly copy;
    ASSERT_GE(jmath_xformPoly_assign(copy.get(), f.get()), 0);
    GetParam().change(copy.get());
    EXPECT_EQ(equal(f.get(), copy.get()), GetParam().equal);
    // Compared in both directions, so that the answer cannot depend on which object comes first.
    EXPECT_EQ(equal(copy.get(), f.get()), GetParam().equal);
}

// A coefficient change of 1e-12 already counts, and so does a derivative entry, although it could
// be worked out from the forward array. An affine map counts only while its flag is set, so the
// two stale maps leave the objects equal.
INSTANTIATE_TEST_SUITE_P(
    Table, PolyCompare,
    ::testing::Values(
        CompareCase{"Unchanged", [](jmath_xformPoly *) {}, true},
        CompareCase{"ForwardCoefficient", [](jmath_xformPoly *x) { x->coefs[9] += 1e-12; }, false},
        CompareCase{"DerivativeEntry", [](jmath_xformPoly *x) { x->coefs[x->dyOffset + 3] *= 2.0; }, false},
        CompareCase{"FitOrder", [](jmath_xformPoly *x) { x->fitOrder = 4; }, false},
        CompareCase{"PreFlag", [](jmath_xformPoly *x) { x->usePreLinear = 1; }, false},
        CompareCase{"StalePostMapBehindAZeroFlag", [](jmath_xformPoly *x) { x->postLinear.tx = 99.0; }, true},
        CompareCase{"StalePreMapBehindAZeroFlag", [](jmath_xformPoly *x) { x->preLinear.matrix.a01 = 5.0; }, true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(PolyCompareEdges, SignOfZeroDoesNotCount) {
    Fitted f(lensPairs(6, 5), 2);
    ASSERT_GE(f.result(), 0);
    Poly copy;
    ASSERT_GE(jmath_xformPoly_assign(copy.get(), f.get()), 0);
    f->coefs[0] = 0.0;
    // 0.0 and -0.0 differ in their bits but are equal as numbers, so a comparison of raw memory
    // would fail here.
    copy->coefs[0] = -0.0;
    EXPECT_TRUE(equal(f.get(), copy.get()));
}

TEST(PolyCompareEdges, AffineMapsInUseAreCompared) {
    Fitted f(lensPairs(6, 5), 2);
    ASSERT_GE(f.result(), 0);
    Poly copy;
    ASSERT_GE(jmath_xformPoly_assign(copy.get(), f.get()), 0);
    f->usePostLinear = copy->usePostLinear = 1;
    copy->postLinear.ty = 0.5;
    EXPECT_FALSE(equal(f.get(), copy.get()));
}

TEST(PolyAssign, SelfAssignmentChangesNothing) {
    Fitted f(lensPairs(6, 5), 3);
    ASSERT_GE(f.result(), 0);
    Poly copy;
    ASSERT_GE(jmath_xformPoly_assign(copy.get(), f.get()), 0);
    // The same pointer afterwards shows that self-assignment neither released nor replaced the
    // block it would have had to copy from.
    const double *block = f->coefs;
    EXPECT_EQ(jmath_xformPoly_assign(f.get(), f.get()), JMATH_OK);
    EXPECT_EQ(f->coefs, block);
    EXPECT_TRUE(equal(f.get(), copy.get()));
}

TEST(PolyAssign, AnAffineSourceLeavesNoBlock) {
    Fitted f(lensPairs(6, 5), 3);
    ASSERT_GE(f.result(), 0);
    const int64_t blocks = jsys_testing_liveBlocks();
    Poly affineSource;
    ASSERT_GE(jmath_xformPoly_assign(f.get(), affineSource.get()), 0);
    EXPECT_EQ(f->coefs, nullptr);
    EXPECT_EQ(f->coefCount, 0);
    // One block fewer than before: f gave up its own, and the affine source holds none to copy.
    // The equality below also covers fitOrder, so that was taken over too.
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks - 1);
    EXPECT_TRUE(equal(f.get(), affineSource.get()));
}

TEST(PolyAssign, CopyMapsAsTheOriginalAndOwnsItsBlock) {
    Pairs p = lensPairs(6, 5);
    // Plain storage outside the inner scope, so the copy outlives the object it was made from. If
    // it shared the block of f, the mapping below would read released memory.
    jmath_xformPoly copy;
    {
        Fitted f(p, 4);
        ASSERT_GE(f.result(), 0);
        ASSERT_GE(jmath_xformPoly_constructCopy(&copy, f.get()), 0);
        EXPECT_NE(copy.coefs, f->coefs);
        EXPECT_TRUE(equal(&copy, f.get()));
    }
    // f is gone, so the same pairs are fitted again for reference. The fit gives the same bits for
    // the same input, which allows the exact comparison.
    Fitted again(p, 4);
    for (const jmath_vect &s : p.src) {
        const jmath_vect a = mapObject(&copy, s), b = mapObject(again.get(), s);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
    }
    EXPECT_GE(jmath_xformPoly_destruct(&copy), 0);
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST(PolyThreads, EightThreadsMapOneObjectAsOneThreadDoes) {
    const Pairs p = lensPairs(8, 6);
    Fitted f(p, 5);
    ASSERT_GE(f.result(), 0);
    std::vector<jmath_vect> expected(p.src.size());
    std::vector<jmath_xformLinear> linear(p.src.size());
    for (size_t i = 0; i < p.src.size(); ++i) {
        // Reference values are computed on this thread before any other starts, so the threads
        // only read them.
        expected[i] = mapObject(f.get(), p.src[i]);
        jmath_xformPoly_getLinearXform(f.get(), &p.src[i], &linear[i]);
    }
    constexpr int kThreads = 8;
    // One counter for each thread, so the increments need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < p.src.size(); ++i) {
                    jmath_vect q;
                    jmath_xformLinear l;
                    // Mapping goes through the generic base call and linearisation through the
                    // direct one. An error code counts as a mismatch and is tested first, so
                    // outputs of a failed call are not compared.
                    if (jmath_xform_mapPoint(&f->base, &p.src[i], &q) < 0 ||
                        jmath_xformPoly_getLinearXform(f.get(), &p.src[i], &l) < 0 || q.x != expected[i].x ||
                        q.y != expected[i].y || l.tx != linear[i].tx || l.matrix.a01 != linear[i].matrix.a01)
                        ++mismatches[t];
                }
            }
        });
    }
    // The counters may be read only after every thread has finished.
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
