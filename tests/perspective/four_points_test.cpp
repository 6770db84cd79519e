// The four-point construction and the point normalisation.

#include "faults.h"
#include "keepers.h"
#include "perspective/normalize.h"

#include <orbnlxf/xformPerspective.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Corners come back to within this relative error of the points' magnitude:
// a few eliminations in normalised coordinates and one similarity back.
constexpr double kCornerTol = 1e-12;
constexpr double kSqrt2 = std::numbers::sqrt2;

const jmath_vect kCorners[4] = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};

// Constructs from four points and keeps the object for the test's lifetime.
class FourPoints {
  public:
    FourPoints(const jmath_vect (&p)[4]) {
        result_ = jmath_xformPerspective_construct4Points(&object_, &p[0], &p[1], &p[2], &p[3]);
    }
    ~FourPoints() {
        if (result_ >= 0) jmath_xformPerspective_destruct(&object_);
    }
    int32_t result() const { return result_; }
    const jmath_xformPerspective *get() const { return &object_; }
    const jmath_matrix3 &m() const { return object_.matrix; }

  private:
    jmath_xformPerspective object_;
    int32_t result_;
};

void expectCornersMapOnto(const FourPoints &h, const jmath_vect (&p)[4]) {
    double scale = 1.0;
    for (const auto &q : p) scale = std::fmax(scale, std::fmax(std::fabs(q.x), std::fabs(q.y)));
    for (int k = 0; k < 4; ++k) {
        jmath_vect out;
        ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &kCorners[k], &out), JMATH_OK) << "corner " << k;
        EXPECT_LE(std::fabs(out.x - p[k].x), kCornerTol * scale) << "corner " << k;
        EXPECT_LE(std::fabs(out.y - p[k].y), kCornerTol * scale) << "corner " << k;
    }
}

TEST(FourPoints, UnitSquareGivesTheIdentity) {
    const FourPoints h(kCorners);
    ASSERT_EQ(h.result(), JMATH_OK);
    const double expected[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double *actual = &h.m().m00;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-15) << "element " << i;
}

TEST(FourPoints, AxisParallelRectangleIsAffine) {
    const jmath_vect p[4] = {{10, 10}, {20, 10}, {10, 30}, {20, 30}};
    const FourPoints h(p);
    ASSERT_EQ(h.result(), JMATH_OK);
    const double expected[9] = {10, 0, 10, 0, 20, 10, 0, 0, 1};
    const double *actual = &h.m().m00;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-13) << "element " << i;
    EXPECT_EQ(h.m().m22, 1.0);
}

TEST(FourPoints, FourEqualPointsGiveTheConstantMap) {
    const jmath_vect p[4] = {{2, 3}, {2, 3}, {2, 3}, {2, 3}};
    const FourPoints h(p);
    ASSERT_EQ(h.result(), JMATH_OK);
    const double expected[9] = {0, 0, 2, 0, 0, 3, 0, 0, 1};
    const double *actual = &h.m().m00;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(actual[i], expected[i]) << "element " << i;
    int32_t singular = 0;
    jmath_xformPerspective_getIsSingular(h.get(), &singular);
    EXPECT_EQ(singular, 1);
    const jmath_vect anywhere{-40.0, 17.0};
    jmath_vect out;
    ASSERT_EQ(jmath_xformPerspective_mapPoint(h.get(), &anywhere, &out), JMATH_OK);
    EXPECT_EQ(out.x, 2.0);
    EXPECT_EQ(out.y, 3.0);
}

// With p10, p01, p11 on one line no homography maps the square onto the
// points; the fallback must return the least-squares solution of the eight
// corner equations in normalised coordinates. Checked by its optimality
// condition: the gradient A^T (A h - b) vanishes.
TEST(FourPoints, CollinearLastThreeGiveTheLeastSquaresSolution) {
    const jmath_vect p[4] = {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.5}};
    const FourPoints h(p);
    ASSERT_EQ(h.result(), JMATH_OK);
    EXPECT_EQ(h.m().m22, 1.0);

    jmath_vect n[4] = {p[0], p[1], p[2], p[3]};
    jmath_matrix3 d;
    ASSERT_EQ(orbnlxf::xformPersp_normalizePoints(n, 4, &d), JMATH_OK);
    // Back into normalised coordinates: N = D^-1 M, D a similarity.
    const double s = 1.0 / d.m00;
    const jmath_matrix3 &m = h.m();
    const double hv[8] = {s * (m.m00 - d.m02 * m.m20), s * (m.m01 - d.m02 * m.m21), s * (m.m02 - d.m02 * m.m22),
                          s * (m.m10 - d.m12 * m.m20), s * (m.m11 - d.m12 * m.m21), s * (m.m12 - d.m12 * m.m22),
                          m.m20,                       m.m21};
    double a[8][8] = {}, b[8];
    for (int k = 0; k < 4; ++k) {
        const double u = kCorners[k].x, v = kCorners[k].y, image[2] = {n[k].x, n[k].y};
        for (int c = 0; c < 2; ++c) {
            double *row = a[2 * k + c];
            row[3 * c] = u;
            row[3 * c + 1] = v;
            row[3 * c + 2] = 1.0;
            row[6] = -u * image[c];
            row[7] = -v * image[c];
            b[2 * k + c] = image[c];
        }
    }
    double residual[8];
    for (int i = 0; i < 8; ++i) {
        residual[i] = -b[i];
        for (int j = 0; j < 8; ++j) residual[i] += a[i][j] * hv[j];
    }
    double worst = 0.0, residualNorm = 0.0;
    for (int j = 0; j < 8; ++j) {
        double g = 0.0;
        for (int i = 0; i < 8; ++i) g += a[i][j] * residual[i];
        worst = std::fmax(worst, std::fabs(g));
    }
    for (double r : residual) residualNorm += r * r;
    EXPECT_LE(worst, 1e-12) << "not a stationary point of the squared residual";
    EXPECT_GT(residualNorm, 1e-6) << "an exact fit should not exist for these points";
}

TEST(FourPoints, NearlyCollinearLastThreeStillMapTheCorners) {
    const jmath_vect p[4] = {{3, -2}, {10, 1}, {4, 7}, {7, 4 + 1e-14}};
    const FourPoints h(p);
    ASSERT_EQ(h.result(), JMATH_OK);
    expectCornersMapOnto(h, p);
}

struct QuadCase {
    const char *name;
    double scale, offset;
    bool convex;
};

class FourPointsRandom : public ::testing::TestWithParam<QuadCase> {};

TEST_P(FourPointsRandom, CornersMapBackOntoThePoints) {
    const QuadCase c = GetParam();
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int tried = 0;
    while (tried < 300) {
        jmath_vect p[4];
        for (auto &q : p) q = jmath_vect{c.offset + c.scale * u(rng), c.offset + c.scale * u(rng)};
        // Sign of the turn at each corner going round p00, p10, p11, p01.
        const jmath_vect ring[4] = {p[0], p[1], p[3], p[2]};
        int positive = 0;
        for (int k = 0; k < 4; ++k) {
            const jmath_vect a = ring[k], b = ring[(k + 1) % 4], d = ring[(k + 2) % 4];
            if ((b.x - a.x) * (d.y - b.y) - (b.y - a.y) * (d.x - b.x) > 0) ++positive;
        }
        const bool convex = positive == 0 || positive == 4;
        if (convex != c.convex) continue;
        ++tried;
        const jmath_vect saved[4] = {p[0], p[1], p[2], p[3]};
        const FourPoints h(p);
        ASSERT_EQ(h.result(), JMATH_OK);
        EXPECT_EQ(std::memcmp(saved, p, sizeof p), 0) << "the caller's points are read only";
        EXPECT_EQ(h.m().m22, 1.0);
        expectCornersMapOnto(h, p);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FourPointsRandom,
                         ::testing::Values(QuadCase{"ConvexNearOne", 1.0, 0.0, true},
                                           QuadCase{"NonConvexNearOne", 1.0, 0.0, false},
                                           QuadCase{"ConvexInTheThousands", 500.0, 2000.0, true},
                                           QuadCase{"NonConvexInTheThousands", 500.0, 2000.0, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// A non-finite coordinate is no point at all: the construction refuses it
// (it once read the NaN spread as four coincident points and succeeded with
// the constant map onto a NaN centroid), and constructs nothing.
TEST(FourPoints, NonFinitePointIsRefused) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const double bad : {kNaN, kInf, -kInf}) {
        const jmath_vect p[4] = {{0, 0}, {1, bad}, {0, 1}, {1, 1}};
        const orbtest::Baseline before;
        {
            const FourPoints h(p);
            EXPECT_EQ(h.result(), JMATH_ERR_NOT_FINITE) << bad;
            EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << bad;
        }
        EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks) << bad;
    }
}

// The unit square's corners times a huge factor: the squares of the
// distances overflow there (the normalisation once divided by an infinite
// spread and succeeded with NaN in the matrix), the homography itself is the
// finite diag(f, f, 1). Tiny factors keep a spread above the absolute
// threshold of coincidence.
TEST(FourPoints, SquareScaledAcrossTheDoubleRangeMapsItsCorners) {
    for (const double f : {1e-12, 1e154, 1e200, 1e301, 1e307}) {
        const jmath_vect p[4] = {{0, 0}, {f, 0}, {0, f}, {f, f}};
        const FourPoints h(p);
        ASSERT_EQ(h.result(), JMATH_OK) << f;
        const double *e = &h.m().m00;
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(e[i])) << f << " element " << i;
        // By hand: mapPoint refuses images beyond 1e15 times their w.
        const jmath_matrix3 &m = h.m();
        for (int k = 0; k < 4; ++k) {
            const double u = kCorners[k].x, v = kCorners[k].y;
            const double w = m.m20 * u + m.m21 * v + m.m22;
            EXPECT_NEAR((m.m00 * u + m.m01 * v + m.m02) / w / f, p[k].x / f, kCornerTol) << f << " corner " << k;
            EXPECT_NEAR((m.m10 * u + m.m11 * v + m.m12) / w / f, p[k].y / f, kCornerTol) << f << " corner " << k;
        }
    }
}

// Corners whose distances from their centroid exceed the largest double have
// no frame to solve in: the fit cannot represent its work and fails.
TEST(FourPoints, PointsBeyondTheDoubleRangeApartAreSingular) {
    constexpr double kHuge = std::numeric_limits<double>::max();
    const jmath_vect p[4] = {{-kHuge, -kHuge}, {kHuge, -kHuge}, {-kHuge, kHuge}, {kHuge, kHuge}};
    const orbtest::Baseline before;
    {
        const FourPoints h(p);
        EXPECT_EQ(h.result(), JMATH_ERR_SINGULAR);
        EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

// Every allocation of the fallback's work matrices, failed in turn, leaves
// the storage unconstructed and nothing allocated.
TEST(FourPointsFaults, FallbackAllocationsLeaveTheStorageUnconstructed) {
    const jmath_vect p[4] = {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.5}};
    const int64_t sites = orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPerspective h;
        const int32_t r = jmath_xformPerspective_construct4Points(&h, &p[0], &p[1], &p[2], &p[3]);
        if (r >= 0) jmath_xformPerspective_destruct(&h);
        return r;
    });
    EXPECT_GE(sites, 3) << "the system, the right-hand side and its transpose";
}

TEST(FourPointsFaults, ClosedFormAllocatesNothing) {
    const jmath_vect p[4] = {{0, 0}, {2, 0.5}, {-0.5, 3}, {2.5, 2.5}};
    const int64_t sites = orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPerspective h;
        const int32_t r = jmath_xformPerspective_construct4Points(&h, &p[0], &p[1], &p[2], &p[3]);
        if (r >= 0) jmath_xformPerspective_destruct(&h);
        return r;
    });
    EXPECT_EQ(sites, 0);
}

// ---- Normalisation ---------------------------------------------------------------

TEST(NormalizePoints, CentroidToOriginMeanDistanceRootTwoAndDenormTakesThemBack) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-300.0, 900.0);
    jmath_vect points[37], original[37];
    for (int i = 0; i < 37; ++i) original[i] = points[i] = jmath_vect{u(rng), 0.25 * u(rng)};
    jmath_matrix3 d;
    ASSERT_EQ(orbnlxf::xformPersp_normalizePoints(points, 37, &d), JMATH_OK);
    double sx = 0, sy = 0, sd = 0;
    for (const auto &p : points) {
        sx += p.x;
        sy += p.y;
        sd += std::hypot(p.x, p.y);
    }
    EXPECT_NEAR(sx / 37, 0.0, 1e-13);
    EXPECT_NEAR(sy / 37, 0.0, 1e-13);
    EXPECT_NEAR(sd / 37, kSqrt2, 1e-13);
    EXPECT_EQ(d.m01, 0.0);
    EXPECT_EQ(d.m10, 0.0);
    EXPECT_EQ(d.m20, 0.0);
    EXPECT_EQ(d.m21, 0.0);
    EXPECT_EQ(d.m22, 1.0);
    EXPECT_EQ(d.m00, d.m11);
    for (int i = 0; i < 37; ++i) {
        EXPECT_NEAR(d.m00 * points[i].x + d.m02, original[i].x, 1e-12 * 900);
        EXPECT_NEAR(d.m11 * points[i].y + d.m12, original[i].y, 1e-12 * 900);
    }
}

TEST(NormalizePoints, CoincidentPointsAreDegenerateButStillCentredAndScaled) {
    jmath_vect points[3] = {{5, 7}, {5, 7}, {5, 7}};
    jmath_matrix3 d;
    EXPECT_EQ(orbnlxf::xformPersp_normalizePoints(points, 3, &d), JMATH_ERR_DEGENERATE);
    for (const auto &p : points) {
        EXPECT_EQ(p.x, 0.0);
        EXPECT_EQ(p.y, 0.0);
    }
    EXPECT_EQ(d.m02, 5.0);
    EXPECT_EQ(d.m12, 7.0);
    EXPECT_DOUBLE_EQ(d.m00, 1.0 / kSqrt2);
}

TEST(NormalizePoints, NonFiniteCoordinatesAreRefused) {
    for (const double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        jmath_vect points[2] = {{bad, 0}, {1, 1}};
        jmath_matrix3 d;
        EXPECT_EQ(orbnlxf::xformPersp_normalizePoints(points, 2, &d), JMATH_ERR_NOT_FINITE) << bad;
    }
}

// Near the top of the double range the sums and squares overflow where the
// centroid and the distances do not: the frame is still the exact one.
TEST(NormalizePoints, HugeCoordinatesGiveAFiniteFrame) {
    constexpr double kHuge = std::numeric_limits<double>::max();
    jmath_vect points[3] = {{0.9 * kHuge, 0.9 * kHuge}, {0.7 * kHuge, 0.9 * kHuge}, {0.9 * kHuge, 0.7 * kHuge}};
    const jmath_vect original[3] = {points[0], points[1], points[2]};
    jmath_matrix3 d;
    ASSERT_EQ(orbnlxf::xformPersp_normalizePoints(points, 3, &d), JMATH_OK);
    double sd = 0;
    for (const auto &p : points) sd += std::hypot(p.x, p.y);
    EXPECT_NEAR(sd / 3, kSqrt2, 1e-13);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR((d.m00 * points[i].x + d.m02) / kHuge, original[i].x / kHuge, 1e-13);
        EXPECT_NEAR((d.m11 * points[i].y + d.m12) / kHuge, original[i].y / kHuge, 1e-13);
    }
    jmath_vect apart[2] = {{-kHuge, 0}, {kHuge, 0}};
    EXPECT_EQ(orbnlxf::xformPersp_normalizePoints(apart, 2, &d), JMATH_OK) << "distances of the largest double";
    jmath_vect beyond[2] = {{-kHuge, -kHuge}, {kHuge, kHuge}};
    EXPECT_EQ(orbnlxf::xformPersp_normalizePoints(beyond, 2, &d), JMATH_ERR_SINGULAR);
}

}  // namespace
