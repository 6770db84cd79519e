// The exact homography of four arbitrary pairs: accuracy against a centred
// 8x8 solve on sets far from the origin and nearly collinear, refusal of
// collinear sets, and homographies whose line at infinity runs through the
// source centroid or the caller's origin.

#include "faults.h"

#include <orbnlxf/xformPerspective.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

namespace {

using Long = long double;

// How far the exact solve may fall behind the reference on the same data.
constexpr double kVsReference = 10.0;
// Below this times the points' magnitude every solve is at rounding.
constexpr double kRoundingFloor = 1e-15;
// A well-conditioned homography comes back to this relative to its entries.
constexpr double kExactMatrix = 1e-13;

// Constructs from four pairs and keeps the object for the test's lifetime.
class FourPairs {
  public:
    FourPairs(const jmath_vect (&dst)[4], const jmath_vect (&src)[4]) {
        result_ = jmath_xformPerspective_construct4Pairs(&object_, dst, src);
    }
    ~FourPairs() {
        if (result_ >= 0) jmath_xformPerspective_destruct(&object_);
    }
    int32_t result() const { return result_; }
    const jmath_matrix3 &m() const { return object_.matrix; }

  private:
    jmath_xformPerspective object_;
    int32_t result_;
};

// The largest distance of H(src[i]) from dst[i], in long double, so that
// only the error of the matrix itself shows.
double reproduction(const jmath_matrix3 &m, const jmath_vect *src, const jmath_vect *dst) {
    Long worst = 0.0L;
    for (int k = 0; k < 4; ++k) {
        const Long x = src[k].x, y = src[k].y;
        const Long w = m.m20 * x + m.m21 * y + m.m22;
        const Long dx = (m.m00 * x + m.m01 * y + m.m02) / w - dst[k].x;
        const Long dy = (m.m10 * x + m.m11 * y + m.m12) / w - dst[k].y;
        const Long d = std::sqrt(dx * dx + dy * dy);
        if (!(d <= worst)) worst = d;  // a NaN sticks
    }
    return static_cast<double>(worst);
}

// The reference: the eight equations with m22 = 1 in coordinates centred on
// each set's centroid (not scaled), solved by LU with partial pivoting in
// the precision T, taken back to the caller's frame and rounded to doubles.
template <class T>
jmath_matrix3 centredSolve(const jmath_vect *src, const jmath_vect *dst) {
    T sx = 0, sy = 0, dx = 0, dy = 0;
    for (int k = 0; k < 4; ++k) {
        sx += T(src[k].x) / 4;
        sy += T(src[k].y) / 4;
        dx += T(dst[k].x) / 4;
        dy += T(dst[k].y) / 4;
    }
    Eigen::Matrix<T, 8, 8> a = Eigen::Matrix<T, 8, 8>::Zero();
    Eigen::Matrix<T, 8, 1> b;
    for (int k = 0; k < 4; ++k) {
        const T x = src[k].x - sx, y = src[k].y - sy, u = dst[k].x - dx, v = dst[k].y - dy;
        a.row(2 * k) << x, y, 1, 0, 0, 0, -x * u, -y * u;
        a.row(2 * k + 1) << 0, 0, 0, x, y, 1, -x * v, -y * v;
        b(2 * k) = u;
        b(2 * k + 1) = v;
    }
    const Eigen::Matrix<T, 8, 1> h = a.partialPivLu().solve(b);
    Eigen::Matrix<T, 3, 3> centred, toDst, fromSrc;
    centred << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), 1;
    toDst << 1, 0, dx, 0, 1, dy, 0, 0, 1;
    fromSrc << 1, 0, -sx, 0, 1, -sy, 0, 0, 1;
    const Eigen::Matrix<T, 3, 3> m = toDst * centred * fromSrc;
    return jmath_matrix3{double(m(0, 0)), double(m(0, 1)), double(m(0, 2)), double(m(1, 0)), double(m(1, 1)),
                         double(m(1, 2)), double(m(2, 0)), double(m(2, 1)), double(m(2, 2))};
}

jmath_vect apply(const jmath_matrix3 &m, double x, double y) {
    const double w = m.m20 * x + m.m21 * y + m.m22;
    return jmath_vect{(m.m00 * x + m.m01 * y + m.m02) / w, (m.m10 * x + m.m11 * y + m.m12) / w};
}

// ---- Accuracy -----------------------------------------------------------------

// One set O + S q with three of its points within d S of a line (the
// points q = (0,0), (1,0), (2,d), (0,1) in the given order), the other set
// O + S H(q) for a fixed, well-conditioned H: the exact homography is
// moderate, only the nearly collinear triple makes it hard to find.
struct AccuracyCase {
    const char *name;
    double offset, spread, d;
    int order[4];
    bool collinearDestinations;
};

void PrintTo(const AccuracyCase &c, std::ostream *os) { *os << c.name; }

class FourPairsAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(FourPairsAccuracy, ReproducesItsPairsAsWellAsACentredSolve) {
    const AccuracyCase c = GetParam();
    const jmath_matrix3 local{1.1, 0.2, 0.4, -0.15, 0.95, 0.25, 0.2, -0.1, 1.0};
    const double q[4][2] = {{0, 0}, {1, 0}, {2, c.d}, {0, 1}};
    jmath_vect near[4], image[4];
    for (int k = 0; k < 4; ++k) {
        const double *p = q[c.order[k]];
        const jmath_vect h = apply(local, p[0], p[1]);
        near[k] = jmath_vect{c.offset + c.spread * p[0], c.offset + c.spread * p[1]};
        image[k] = jmath_vect{c.offset + c.spread * h.x, c.offset + c.spread * h.y};
    }
    jmath_vect src[4], dst[4];
    std::memcpy(src, c.collinearDestinations ? image : near, sizeof src);
    std::memcpy(dst, c.collinearDestinations ? near : image, sizeof dst);

    const FourPairs h(dst, src);
    ASSERT_EQ(h.result(), JMATH_OK);
    EXPECT_EQ(h.m().m22, 1.0);
    // Neither the double solve nor the exact solution rounded to doubles
    // beats the rounding of the matrix's own entries at this offset.
    const double reference = std::max({reproduction(centredSolve<double>(src, dst), src, dst),
                                       reproduction(centredSolve<Long>(src, dst), src, dst),
                                       kRoundingFloor * (c.offset + c.spread)});
    EXPECT_LE(reproduction(h.m(), src, dst), kVsReference * reference) << "reference " << reference;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FourPairsAccuracy,
    ::testing::Values(AccuracyCase{"FarSpread1", 1e6, 1.0, 1e-6, {0, 1, 2, 3}, false},
                      AccuracyCase{"FarSpread1e3", 1e6, 1e3, 1e-9, {0, 1, 2, 3}, false},
                      AccuracyCase{"FarSpread1ToCollinear", 1e6, 1.0, 1e-6, {0, 1, 2, 3}, true},
                      AccuracyCase{"FarSpread1e3ToCollinear", 1e6, 1e3, 1e-9, {0, 1, 2, 3}, true},
                      AccuracyCase{"FarSpread1AtP11", 1e6, 1.0, 1e-6, {0, 1, 3, 2}, false},
                      AccuracyCase{"FarSpread1e3WithoutP00", 1e6, 1e3, 1e-9, {3, 0, 1, 2}, false},
                      AccuracyCase{"FartherSpread1", 1e8, 1.0, 1e-4, {0, 1, 2, 3}, false},
                      AccuracyCase{"NearlyCollinearAtTheOrigin", 0.0, 1.0, 1e-6, {0, 1, 2, 3}, false},
                      AccuracyCase{"GeneralAtTheOrigin", 0.0, 1.0, 0.3, {0, 1, 2, 3}, false},
                      AccuracyCase{"GeneralInTheThousands", 2000.0, 500.0, 0.4, {3, 0, 1, 2}, true}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Where the line at infinity runs -------------------------------------------

// Compared after dividing both by their entry `at` (non-zero in expected),
// relative to the largest entry of expected so divided.
double matrixDifference(const jmath_matrix3 &got, const jmath_matrix3 &expected, int at) {
    const double *g = &got.m00, *e = &expected.m00;
    double largest = 0.0, diff = 0.0;
    for (int i = 0; i < 9; ++i) {
        largest = std::fmax(largest, std::fabs(e[i] / e[at]));
        diff = std::fmax(diff, std::fabs(g[i] / g[at] - e[i] / e[at]));
    }
    return diff / largest;
}

// A solve that fixes m22 at one in the normalised frame cannot hold a line
// at infinity through the source centroid; in the caller's frame m22 = 0
// when the line runs through the origin, and the largest entry is one then.
struct InfinityCase {
    const char *name;
    jmath_matrix3 truth;
    jmath_vect src[4];
    bool originOnTheLine;
};

void PrintTo(const InfinityCase &c, std::ostream *os) { *os << c.name; }

class FourPairsLineAtInfinity : public ::testing::TestWithParam<InfinityCase> {};

TEST_P(FourPairsLineAtInfinity, GivesTheHomographyBack) {
    const InfinityCase c = GetParam();
    jmath_vect dst[4];
    for (int k = 0; k < 4; ++k) dst[k] = apply(c.truth, c.src[k].x, c.src[k].y);
    const FourPairs h(dst, c.src);
    ASSERT_EQ(h.result(), JMATH_OK);
    EXPECT_LE(matrixDifference(h.m(), c.truth, 2), kExactMatrix);
    const double *e = &h.m().m00;
    double largest = 0.0;
    for (int i = 0; i < 9; ++i) largest = std::fmax(largest, std::fabs(e[i]));
    EXPECT_EQ(c.originOnTheLine ? largest : h.m().m22, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FourPairsLineAtInfinity,
    ::testing::Values(InfinityCase{"ThroughTheSourceCentroid",
                                   {0, 0, 1, 0, 1, 0, 1, 0, -2},
                                   {{1, 0}, {3, 0.5}, {1.2, 2}, {2.8, -2.5}},
                                   false},
                      InfinityCase{"ThroughTheOrigin",
                                   {0, 0, 1, 0, 1, 0, 1, 0, 0},
                                   {{1, 1}, {2, -1}, {3, 2}, {1.5, 3}},
                                   true}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Sets no homography maps exactly ---------------------------------------------

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHuge = std::numeric_limits<double>::max();

struct RefusalCase {
    const char *name;
    jmath_vect src[4], dst[4];
    int32_t expected;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class FourPairsRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Three collinear points, of either set and of any triple, once gave
// success with entries up to 1e18 that missed the pairs by thousands of
// units. Nothing is constructed or allocated, the caller's points are read
// only.
TEST_P(FourPairsRefusal, CodeAndNothingLeft) {
    const RefusalCase c = GetParam();
    const orbtest::Baseline before;
    {
        const FourPairs h(c.dst, c.src);
        EXPECT_EQ(h.result(), c.expected);
        EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects + (h.result() >= 0 ? 1 : 0));
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
    EXPECT_EQ(std::memcmp(c.src, GetParam().src, sizeof c.src), 0);
    EXPECT_EQ(std::memcmp(c.dst, GetParam().dst, sizeof c.dst), 0);
}

const jmath_vect kDst[4] = {{10, 20}, {110, 25}, {15, 130}, {120, 140}};

INSTANTIATE_TEST_SUITE_P(
    Table, FourPairsRefusal,
    ::testing::Values(
        RefusalCase{"P00P10P11", {{0, 0}, {1, 0}, {0, 1}, {2, 0}}, {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"P00P10P01", {{0, 0}, {1, 0}, {2, 0}, {0, 1}}, {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"P00P01P11", {{0, 0}, {1, 0}, {0, 1}, {0, 3}}, {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"P10P01P11", {{0, 0}, {1, 0}, {0, 1}, {-1, 2}}, {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"DestinationsCollinear", {kDst[0], kDst[1], kDst[2], kDst[3]}, {{0, 0}, {1, 0}, {0, 1}, {2, 0}},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"TwoSourcesEqual", {{0, 0}, {1, 0}, {1, 0}, {0, 1}}, {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"FourDestinationsEqual", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{2, 3}, {2, 3}, {2, 3}, {2, 3}},
                    JMATH_ERR_DEGENERATE},
        RefusalCase{"CollinearFarFromTheOrigin",
                    {{1e6, 1e6}, {1e6 + 1, 1e6}, {1e6, 1e6 + 1}, {1e6 + 2, 1e6}},
                    {kDst[0], kDst[1], kDst[2], kDst[3]},
                    JMATH_ERR_DEGENERATE},
        // Off the line by 1e-12 of the points' scale: about 6e-13 of their
        // spread, inside the width of 1e-12; ten times as far is outside.
        RefusalCase{"WithinTheCollinearWidth", {{0, 0}, {1, 0}, {2, 1e-12}, {0, 1}},
                    {kDst[0], kDst[1], kDst[2], kDst[3]}, JMATH_ERR_DEGENERATE},
        RefusalCase{"OutsideTheCollinearWidth", {{0, 0}, {1, 0}, {2, 1e-11}, {0, 1}},
                    {kDst[0], kDst[1], kDst[2], kDst[3]}, JMATH_OK},
        RefusalCase{"NaNSource", {{0, 0}, {1, std::numeric_limits<double>::quiet_NaN()}, {0, 1}, {1, 1}},
                    {kDst[0], kDst[1], kDst[2], kDst[3]}, JMATH_ERR_NOT_FINITE},
        RefusalCase{"InfiniteDestination", {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                    {kDst[0], kDst[1], {-kInf, 0}, kDst[3]}, JMATH_ERR_NOT_FINITE},
        RefusalCase{"ApartBeyondTheDoubleRange", {{-kHuge, -kHuge}, {kHuge, -kHuge}, {-kHuge, kHuge}, {kHuge, kHuge}},
                    {kDst[0], kDst[1], kDst[2], kDst[3]}, JMATH_ERR_SINGULAR}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(FourPairsFaults, AllocatesNothing) {
    const jmath_vect src[4] = {{0, 0}, {2, 0.5}, {-0.5, 3}, {2.5, 2.5}};
    const int64_t sites = orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPerspective h;
        const int32_t r = jmath_xformPerspective_construct4Pairs(&h, kDst, src);
        if (r >= 0) jmath_xformPerspective_destruct(&h);
        return r;
    });
    EXPECT_EQ(sites, 0);
}

}  // namespace
