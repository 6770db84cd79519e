// Batch mapping against the classes' own mapPoint, point by point, to the
// bounds xformBatch.h states: bit for bit for the perspective and polynomial
// classes (no multiply-add is fused on either side) and for the polar
// forward depth, within a few ulps of the operands' scale for the rest of the
// polar class and for the deformation class (vector transcendentals, another
// order of summation).
// Every comparison runs on every instruction set compiled in, the portable
// baseline included, and over three array layouts: separate arrays, in place,
// and both arrays misaligned by one double. Then the rules for failing
// points, empty counts, unsolved deformations (and their allocation
// failures) and the generic dispatcher.

#include "faults.h"
#include "keepers.h"

#include "deformSupport.h"

#include <orbnlxf/orbnlxf.h>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;
using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;
using Poly = orbtest::Object<jmath_xformPoly, jmath_xformPoly_construct, jmath_xformPoly_destruct>;
using deformtest::Deform;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// The vector arc tangent, sine and cosine are within 3 ulps, the C library's
// within 1: the batch's polar results stay within 4 ulps of the scale of the
// operands they are formed from (R (pi + |start|) for the arc length,
// |centre| + |rho| for image coordinates). The depth R - rho uses no
// transcendental (rho = b sqrt(1 + t^2), each step correctly rounded): it is
// the same bits. Measured: at most 0.91 ulps for the arc length and 1.63 for
// image coordinates, on every instruction set.
constexpr double kPolarUlps = 4.0;
// Each kernel sum adds its n terms in a different order in the batch (two
// chains per lane) than in mapPoint (two chains per vector lane, then across
// lanes), each within (n / 2 + a few) ulps of the sum of the terms'
// magnitudes; with the logarithm's 4 ulps per term the two differ by at most
// (n + 8) ulps of that scale. Measured: at most 0.98 ulps of it, for up to
// 1000 control points, on every instruction set; relative to the coordinate
// itself the difference is unbounded (3.5e-11 at coordinates of a few
// hundred whose kernel terms reach 1e5).
constexpr double kDeformFixedUlps = 8.0;

// ---- Layouts and the comparison ---------------------------------------------

enum class Layout { kSeparate, kInPlace, kMisaligned };
const Layout kLayouts[] = {Layout::kSeparate, Layout::kInPlace, Layout::kMisaligned};
const char *layoutName(Layout l) {
    return l == Layout::kSeparate ? "separate" : l == Layout::kInPlace ? "in place" : "misaligned";
}

// Arrays of points for one batch call, in one of the layouts; the misaligned
// ones start one double into a buffer, off every vector boundary.
class Arrays {
  public:
    Arrays(const std::vector<jmath_vect> &points, Layout layout) : count_(points.size()) {
        const size_t doubles = 2 * count_ + 1;
        inBuffer_.assign(doubles, -7.0);
        outBuffer_.assign(doubles, -7.0);
        const size_t offset = layout == Layout::kMisaligned ? 1 : 0;
        in_ = reinterpret_cast<jmath_vect *>(inBuffer_.data() + offset);
        out_ = layout == Layout::kInPlace ? in_ : reinterpret_cast<jmath_vect *>(outBuffer_.data() + offset);
        if (count_ > 0) std::memcpy(in_, points.data(), count_ * sizeof(jmath_vect));
    }
    const jmath_vect *in() const { return in_; }
    jmath_vect *out() { return out_; }
    std::vector<jmath_vect> result() const { return std::vector<jmath_vect>(out_, out_ + count_); }
    int32_t count() const { return static_cast<int32_t>(count_); }

  private:
    size_t count_;
    std::vector<double> inBuffer_, outBuffer_;
    jmath_vect *in_;
    jmath_vect *out_;
};

using MapPoint = std::function<int32_t(const jmath_vect *, jmath_vect *)>;
using MapPoints = std::function<int32_t(const jmath_vect *, jmath_vect *, int32_t, int32_t *)>;
// Whether the batch's value for point i is close enough to mapPoint's; it
// sees only pairs where both are numbers.
using Agree = std::function<bool(size_t i, const jmath_vect &batch, const jmath_vect &single)>;

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// One batch over the points in every layout, against mapPoint per point: the
// points mapPoint fails are NaN in the batch, counted, and give the first
// failure's code; the others agree (NaN and infinities exactly as mapPoint's).
void expectBatchMatches(const std::vector<jmath_vect> &points, const MapPoint &single, const MapPoints &batch,
                        const Agree &agree) {
    std::vector<jmath_vect> expected(points.size());
    std::vector<int32_t> codes(points.size());
    int32_t firstCode = 0, failures = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        codes[i] = single(&points[i], &expected[i]);
        if (codes[i] < 0 && failures++ == 0) firstCode = codes[i];
    }
    for (const Layout layout : kLayouts) {
        SCOPED_TRACE(layoutName(layout));
        Arrays a(points, layout);
        int32_t failed = -1;
        EXPECT_EQ(batch(a.in(), a.out(), a.count(), &failed), firstCode);
        EXPECT_EQ(failed, failures);
        const std::vector<jmath_vect> got = a.result();
        int reported = 0;
        for (size_t i = 0; i < points.size() && reported < 5; ++i) {
            const jmath_vect &b = got[i], &s = expected[i];
            bool ok;
            if (codes[i] < 0) {
                ok = std::isnan(b.x) && std::isnan(b.y);
            } else if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) {
                ok = sameNumber(b.x, s.x) && sameNumber(b.y, s.y);
            } else {
                ok = agree(i, b, s);
            }
            if (!ok) {
                ++reported;
                ADD_FAILURE() << "point " << i << " of " << points.size() << " (" << points[i].x << ", "
                              << points[i].y << "): batch (" << b.x << ", " << b.y << "), mapPoint ("
                              << s.x << ", " << s.y << "), code " << codes[i];
            }
        }
    }
}

bool identical(size_t, const jmath_vect &b, const jmath_vect &s) { return b.x == s.x && b.y == s.y; }

// Every count that leaves each remainder of 2, 4 and 8 lanes, and a large one.
const size_t kCounts[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 1000};

std::vector<jmath_vect> randomPoints(size_t count, double lo, double hi, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> uni(lo, hi);
    std::vector<jmath_vect> p(count);
    for (jmath_vect &q : p) q = {uni(rng), uni(rng)};
    return p;
}

// Random points, then the edge cases appended.
std::vector<jmath_vect> withEdges(std::vector<jmath_vect> p, const std::vector<jmath_vect> &edges) {
    p.insert(p.end(), edges.begin(), edges.end());
    return p;
}

// ---- Every comparison on every instruction set ------------------------------

class BatchOnTarget : public ::testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

INSTANTIATE_TEST_SUITE_P(Targets, BatchOnTarget, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto &p) { return std::string(hwy::TargetName(p.param)); });

TEST_P(BatchOnTarget, PerspectiveGivesTheBitsOfMapPoint) {
    Perspective h;
    // w = 1e-3 x - 2e-3 y + 1 vanishes on a line through (0, 500) and (-1000, 0).
    h->matrix = jmath_matrix3{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-3, -2e-3, 1.0};
    const std::vector<jmath_vect> edges = {
        {0.0, 500.0},         {-1000.0, 0.0},  {1000.0, 1000.0},  // on the vanishing line: fail
        {0.0, 500.0000001},   {1e300, 1e300},  {kNaN, 1.0},      {1.0, kInf},
        {-0.0, -0.0},         {1e-300, -1e-300}};
    std::mt19937_64 rng(11);
    for (const size_t count : kCounts) {
        SCOPED_TRACE(count);
        const auto points = count < 1000 ? randomPoints(count, -800.0, 800.0, rng)
                                         : withEdges(randomPoints(count, -800.0, 800.0, rng), edges);
        expectBatchMatches(
            points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xformPerspective_mapPoint(h.get(), i, o); },
            [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
                return jmath_xformPerspective_mapPoints(h.get(), i, o, n, f);
            },
            identical);
    }
}

// Coefficients for every order, from a seeded generator, with and without
// the affine pre- and post-maps the object may carry.
TEST_P(BatchOnTarget, PolynomialGivesTheBitsOfMapPointForEveryOrder) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const std::vector<jmath_vect> edges = {{0.0, 0.0}, {-0.0, 1e-300}, {1e100, -1e100}, {kNaN, 0.0}, {kInf, 1.0}};
    for (int32_t order = 1; order <= 5; ++order) {
        std::vector<jmath_vect> src = randomPoints(60, -100.0, 100.0, rng), dst(src.size());
        for (size_t i = 0; i < src.size(); ++i)
            dst[i] = {src[i].x + 0.01 * src[i].x * src[i].y + uni(rng), src[i].y - 0.02 * src[i].x + uni(rng)};
        Poly p;
        jmath_xformPoly fitted;
        ASSERT_GE(jmath_xformPoly_constructPoints(&fitted, dst.data(), src.data(), 60, order), 0);
        ASSERT_GE(jmath_xformPoly_assign(p.get(), &fitted), 0);
        jmath_xformPoly_destruct(&fitted);
        for (const int32_t maps : {0, 1, 2, 3}) {
            if (order == 1 && maps != 0) continue;  // an affine object is its pre-map alone
            SCOPED_TRACE(testing::Message() << "order " << order << ", maps " << maps);
            p->usePreLinear = maps & 1;
            p->usePostLinear = (maps >> 1) & 1;
            if (order > 1) {
                jmath_xformLinear_initMatrixTransElements(&p->preLinear, 1.1, 0.2, -0.1, 0.9, 3.0, -4.0);
                jmath_xformLinear_initMatrixTransElements(&p->postLinear, 0.5, -0.3, 0.25, 1.5, -1.0, 2.0);
            }
            for (const size_t count : {size_t{3}, size_t{9}, size_t{17}, size_t{1000}}) {
                const auto points = withEdges(randomPoints(count, -150.0, 150.0, rng), edges);
                expectBatchMatches(
                    points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xformPoly_mapPoint(p.get(), i, o); },
                    [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
                        return jmath_xformPoly_mapPoints(p.get(), i, o, n, f);
                    },
                    identical);
            }
        }
    }
}

struct PolarSetUp {
    const char *name;
    jmath_xformPolarAnnulus annulus;
};
const PolarSetUp kPolarSetUps[] = {
    {"UpperHalf", {320.0, 240.0, 60.0, 100.0, 0.3, 2.8, 1, 0}},
    {"AcrossTheCut", {0.0, 0.0, 1.0, 2.0, 3.0, -3.0, 1, 0}},
    {"Decreasing", {-50.0, 1e3, 10.0, 400.0, -1.0, -2.5, 0, 0}},
};

// Forward: points all around the centre at radii from 1e-8 to 1e6, the cut
// along the negative x axis approached from both sides and met with +0.0 and
// -0.0, the centre itself with every sign of zero, the axes, the diagonals,
// huge and non-finite offsets.
TEST_P(BatchOnTarget, PolarForwardWithinUlpsOfMapPoint) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> angle(-kPi, kPi), logRadius(-8.0, 6.0);
    for (const PolarSetUp &s : kPolarSetUps) {
        SCOPED_TRACE(s.name);
        Polar polar;
        jmath_xformPolar_assignAnnulus(polar.get(), &s.annulus);
        const double cx = polar->centerX, cy = polar->centerY, r = polar->outerRadius;
        auto at = [&](double dx, double dy) { return jmath_vect{cx + dx, cy + dy}; };
        std::vector<jmath_vect> edges = {
            at(-1.0, 0.0),     at(-1.0, -0.0),    at(-1.0, 1e-300),  at(-1.0, -1e-300), at(-5.0, 1e-17),
            at(-5.0, -1e-17),  at(1.0, 0.0),      at(0.0, 1.0),      at(0.0, -1.0),     at(1.0, 1.0),
            at(-1.0, -1.0),    at(1e300, -1e300), at(-1e300, 1e-300), at(1e-310, 1e-310),
            {cx, cy},          {kInf, 0.0},       {-kInf, 0.0},      {kInf, kInf},      {-kInf, -kInf},
            {kNaN, cy},        {cx, kNaN},        {kNaN, kInf},      {kInf, kNaN}};
        if (cx == 0.0 && cy == 0.0) {
            for (const jmath_vect z : {jmath_vect{0.0, 0.0}, jmath_vect{-0.0, 0.0}, jmath_vect{0.0, -0.0},
                                       jmath_vect{-0.0, -0.0}, jmath_vect{-1.0, -0.0}})
                edges.push_back(z);
        }
        for (const size_t count : kCounts) {
            std::vector<jmath_vect> points(count);
            for (jmath_vect &q : points) {
                const double a = angle(rng), rho = std::pow(10.0, logRadius(rng));
                q = at(rho * std::cos(a), rho * std::sin(a));
            }
            if (count == 1000) points = withEdges(points, edges);
            SCOPED_TRACE(count);
            expectBatchMatches(
                points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xformPolar_mapPoint(polar.get(), i, o); },
                [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
                    return jmath_xformPolar_mapPoints(polar.get(), i, o, n, f);
                },
                [&](size_t, const jmath_vect &b, const jmath_vect &m) {
                    const double ex = std::fabs(b.x - m.x);
                    return ex <= kPolarUlps * kEps * std::fabs(r) * (kPi + std::fabs(polar->startAngle)) && b.y == m.y;
                });
        }
    }
}

// Inverse: the strip and far beyond it, where the angle leaves the vector
// sine's range (|theta| > 39000) and the batch falls back to the C library.
TEST_P(BatchOnTarget, PolarInverseWithinUlpsOfMapPoint) {
    std::mt19937_64 rng(14);
    for (const PolarSetUp &s : kPolarSetUps) {
        SCOPED_TRACE(s.name);
        Polar polar;
        jmath_xformPolar_assignAnnulus(polar.get(), &s.annulus);
        ASSERT_GE(jmath_xformPolar_getInverse(polar.get(), polar.get()), 0);
        const double r = polar->outerRadius;
        const std::vector<jmath_vect> edges = {{0.0, 0.0},       {-0.0, r},        {r * 39000.0, 1.0},
                                               {r * 4e4, 1.0},   {-r * 1e9, 2.0},  {1e300, 0.0},
                                               {kInf, 1.0},      {kNaN, 1.0},      {1.0, kNaN},
                                               {1.0, kInf},      {1.0, -1e300}};
        for (const size_t count : kCounts) {
            auto points = randomPoints(count, -8.0 * r, 8.0 * r, rng);
            if (count == 1000) points = withEdges(points, edges);
            SCOPED_TRACE(count);
            expectBatchMatches(
                points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xformPolar_mapPoint(polar.get(), i, o); },
                [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
                    return jmath_xformPolar_mapPoints(polar.get(), i, o, n, f);
                },
                [&](size_t i, const jmath_vect &b, const jmath_vect &m) {
                    const double rho = std::fabs(r - points[i].y);
                    return std::fabs(b.x - m.x) <= kPolarUlps * kEps * (std::fabs(polar->centerX) + rho) &&
                           std::fabs(b.y - m.y) <= kPolarUlps * kEps * (std::fabs(polar->centerY) + rho);
                });
        }
    }
}

// The magnitude scale of a mapped coordinate: the affine part and every
// kernel term in absolute value, in the output frame.
jmath_vect deformScale(const jmath_xformDeform *x, const jmath_vect &p) {
    const double u = (p.x - x->inCenterX) * x->inScale, v = (p.y - x->inCenterY) * x->inScale;
    const double *a = x->affine;
    double sx = std::fabs(a[0]) + std::fabs(a[1] * u) + std::fabs(a[2] * v);
    double sy = std::fabs(a[3]) + std::fabs(a[4] * u) + std::fabs(a[5] * v);
    for (int32_t i = 0; i < x->numPoints; ++i) {
        const double du = u - x->normControlPoints[i].x, dv = v - x->normControlPoints[i].y;
        const double d = du * du + dv * dv;
        const double k = d > 0.0 ? std::fabs(d * std::log2(d)) : 0.0;
        sx += std::fabs(x->xCoeffs[i]) * k;
        sy += std::fabs(x->yCoeffs[i]) * k;
    }
    return {std::fabs(x->outScale) * sx + std::fabs(x->outCenterX), std::fabs(x->outScale) * sy + std::fabs(x->outCenterY)};
}

// Query points over the frame, on every control point, a hair off one, far
// away and non-finite; sizes that leave every remainder of the centre loop.
TEST_P(BatchOnTarget, DeformWithinTheSumBoundOfMapPoint) {
    std::mt19937_64 rng(15);
    for (const int n : {0, 3, 4, 7, 100, 1000}) {
        SCOPED_TRACE(testing::Message() << n << " control points");
        Deform d;
        if (n > 0) {
            deformtest::Spline s(deformtest::lensPairs(n, 30 + n), 0.1);
            ASSERT_GE(s.result(), 0);
            ASSERT_GE(jmath_xformDeform_assign(d.get(), s.get()), 0);
        } else {
            const double a[6] = {2.0, 1.1, -0.2, -3.0, 0.3, 0.9};
            std::memcpy(d->affine, a, sizeof a);
        }
        std::vector<jmath_vect> edges = {{1e6, -1e6}, {-1e12, 3.0}, {kNaN, 1.0}, {1.0, kInf}};
        for (int i = 0; i < n; i += 1 + n / 20) {
            edges.push_back(d->controlPoints[i]);
            edges.push_back({d->controlPoints[i].x + 1e-9, d->controlPoints[i].y});
        }
        for (const size_t count : {size_t{1}, size_t{7}, size_t{17}, n >= 1000 ? size_t{200} : size_t{1000}}) {
            const auto points = withEdges(randomPoints(count, -100.0, 740.0, rng), edges);
            expectBatchMatches(
                points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xformDeform_mapPoint(d.get(), i, o); },
                [&](const jmath_vect *i, jmath_vect *o, int32_t c, int32_t *f) {
                    return jmath_xformDeform_mapPoints(d.get(), i, o, c, f);
                },
                [&](size_t i, const jmath_vect &b, const jmath_vect &m) {
                    const jmath_vect scale = deformScale(d.get(), points[i]);
                    const double ulps = (n + kDeformFixedUlps) * kEps;
                    return std::fabs(b.x - m.x) <= ulps * scale.x && std::fabs(b.y - m.y) <= ulps * scale.y;
                });
        }
    }
}

// ---- Failing points, empty counts, invalid objects ---------------------------

TEST(BatchFailures, PerspectivePointsOnTheVanishingLineAloneFail) {
    Perspective h;
    h->matrix = jmath_matrix3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0};  // w = x
    const std::vector<jmath_vect> points = {{1.0, 2.0}, {0.0, 5.0}, {-0.0, 1.0}, {kNaN, 1.0}, {2.0, 4.0},
                                            {1e-300, 1.0}, {4.0, 8.0}};
    std::vector<jmath_vect> out(points.size());
    int32_t failed = -1;
    EXPECT_EQ(jmath_xformPerspective_mapPoints(h.get(), points.data(), out.data(), 7, &failed),
              JMATH_ERR_DEGENERATE);
    EXPECT_EQ(failed, 4);
    const bool fails[] = {false, true, true, true, false, true, false};
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(std::isnan(out[i].x) && std::isnan(out[i].y), fails[i]) << i;
    }
    EXPECT_EQ(out[0].x, 1.0);
    EXPECT_EQ(out[4].y, 2.0);
    EXPECT_EQ(out[6].y, 2.0);
    // Without the count the result is the same.
    EXPECT_EQ(jmath_xformPerspective_mapPoints(h.get(), points.data(), out.data(), 7, nullptr),
              JMATH_ERR_DEGENERATE);
}

// NaN coordinates map to NaN without failing, as in mapPoint.
TEST(BatchFailures, NaNInputIsNotAFailure) {
    Polar polar;
    const jmath_xformPolarAnnulus ring{0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 1, 0};
    jmath_xformPolar_assignAnnulus(polar.get(), &ring);
    const jmath_vect in[3] = {{kNaN, 1.0}, {1.0, 1.0}, {1.0, kNaN}};
    jmath_vect out[3];
    int32_t failed = -1;
    EXPECT_EQ(jmath_xformPolar_mapPoints(polar.get(), in, out, 3, &failed), JMATH_OK);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(std::isnan(out[0].x) && std::isnan(out[2].y));
    EXPECT_NEAR(out[1].x, 2.0 * kPi / 4, 1e-15);
}

// Never set up, or set up from a record with one unusable number.
struct InvalidPolar {
    const char *name;
    bool setUp;
    jmath_xformPolarAnnulus ring;
};

class BatchInvalidPolar : public ::testing::TestWithParam<InvalidPolar> {};

TEST_P(BatchInvalidPolar, EveryPointFailsSingular) {
    Polar polar;
    if (GetParam().setUp) jmath_xformPolar_assignAnnulus(polar.get(), &GetParam().ring);
    std::vector<jmath_vect> points(13, jmath_vect{1.0, 1.0});
    int32_t failed = -1;
    for (const bool inverse : {false, true}) {
        polar->isInverse = inverse ? 1 : 0;
        EXPECT_EQ(jmath_xformPolar_mapPoints(polar.get(), points.data(), points.data(), 13, &failed),
                  JMATH_ERR_SINGULAR);
        EXPECT_EQ(failed, 13);
        for (const jmath_vect &p : points) EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BatchInvalidPolar,
                         ::testing::Values(InvalidPolar{"NeverSetUp", false, {0.0, 0.0, 1.0, 2.0, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"ZeroRadius", true, {0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"NaNRadius", true, {0.0, 0.0, 1.0, kNaN, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"InfiniteRadius", true, {0.0, 0.0, 1.0, kInf, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"NaNCentre", true, {kNaN, 0.0, 1.0, 2.0, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"InfiniteCentre", true, {0.0, -kInf, 1.0, 2.0, 0.0, 1.0, 1, 0}},
                                           InvalidPolar{"NaNStartAngle", true, {0.0, 0.0, 1.0, 2.0, kNaN, 1.0, 1, 0}},
                                           InvalidPolar{"InfiniteEndAngle", true, {0.0, 0.0, 1.0, 2.0, 0.0, kInf, 1, 0}}),
                         [](const auto &p) { return std::string(p.param.name); });

// count <= 0 maps nothing, reads nothing, and does not solve.
TEST(BatchFailures, EmptyAndNegativeCountsTouchNothing) {
    Polar polar;  // invalid: still no failure for an empty batch
    Perspective h;
    Poly p;
    Deform unsolved;
    deformtest::Spline s(deformtest::lensPairs(12, 3), 0.0);
    ASSERT_GE(s.result(), 0);
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), unsolved.get()), 0);
    ASSERT_EQ(unsolved->isSolved, 0);
    const std::function<int32_t(jmath_vect *, int32_t, int32_t *)> calls[] = {
        [&](jmath_vect *o, int32_t n, int32_t *f) { return jmath_xformPolar_mapPoints(polar.get(), nullptr, o, n, f); },
        [&](jmath_vect *o, int32_t n, int32_t *f) { return jmath_xformPerspective_mapPoints(h.get(), nullptr, o, n, f); },
        [&](jmath_vect *o, int32_t n, int32_t *f) { return jmath_xformPoly_mapPoints(p.get(), nullptr, o, n, f); },
        [&](jmath_vect *o, int32_t n, int32_t *f) { return jmath_xformDeform_mapPoints(unsolved.get(), nullptr, o, n, f); },
        [&](jmath_vect *o, int32_t n, int32_t *f) { return jmath_xformBatch_mapPoints(polar.base(), nullptr, o, n, f); },
    };
    for (const auto &call : calls) {
        for (const int32_t count : {0, -1, std::numeric_limits<int32_t>::min()}) {
            jmath_vect out{3.0, 4.0};
            int32_t failed = -1;
            EXPECT_EQ(call(&out, count, &failed), JMATH_OK);
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(call(&out, count, nullptr), JMATH_OK);
            EXPECT_TRUE(out.x == 3.0 && out.y == 4.0);
        }
    }
    EXPECT_EQ(unsolved->isSolved, 0);
}

// ---- Unsolved deformations ----------------------------------------------------

TEST(BatchDeform, AnUnsolvedObjectIsSolvedOnceFirst) {
    deformtest::Spline s(deformtest::lensPairs(40, 4), 0.05);
    ASSERT_GE(s.result(), 0);
    Deform unsolved, reference;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), unsolved.get()), 0);
    ASSERT_GE(jmath_xformDeform_assign(reference.get(), unsolved.get()), 0);
    ASSERT_EQ(unsolved->isSolved, 0);
    std::mt19937_64 rng(5);
    const auto points = randomPoints(37, 0.0, 640.0, rng);
    std::vector<jmath_vect> out(points.size());
    int32_t failed = -1;
    EXPECT_EQ(jmath_xformDeform_mapPoints(unsolved.get(), points.data(), out.data(), 37, &failed), JMATH_OK);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(unsolved->isSolved, 1);
    // mapPoint solves its own copy the same way.
    for (size_t i = 0; i < points.size(); ++i) {
        jmath_vect m;
        ASSERT_GE(jmath_xformDeform_mapPoint(reference.get(), &points[i], &m), 0);
        const jmath_vect scale = deformScale(reference.get(), points[i]);
        EXPECT_LE(std::fabs(out[i].x - m.x), (40 + kDeformFixedUlps) * kEps * scale.x) << i;
        EXPECT_LE(std::fabs(out[i].y - m.y), (40 + kDeformFixedUlps) * kEps * scale.y) << i;
    }
}

TEST(BatchDeform, AFailedSolveFailsEveryPointWithItsCode) {
    deformtest::Spline s(deformtest::lensPairs(20, 6), 0.0);
    ASSERT_GE(s.result(), 0);
    Deform unsolved, probe;
    ASSERT_GE(jmath_xformDeform_getInverse(s.get(), unsolved.get()), 0);
    unsolved->controlPoints[3].x = kNaN;
    ASSERT_GE(jmath_xformDeform_assign(probe.get(), unsolved.get()), 0);
    const jmath_vect at{100.0, 100.0};
    jmath_vect ignored;
    const int32_t code = jmath_xformDeform_mapPoint(probe.get(), &at, &ignored);
    ASSERT_LT(code, 0);
    std::vector<jmath_vect> points(9, at);
    int32_t failed = -1;
    EXPECT_EQ(jmath_xformDeform_mapPoints(unsolved.get(), points.data(), points.data(), 9, &failed), code);
    EXPECT_EQ(failed, 9);
    for (const jmath_vect &p : points) EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
    EXPECT_EQ(unsolved->isSolved, 0);
}

// The solve is the batch's only acquisition: a failed one leaves the object
// as it was, every point NaN and counted.
TEST(BatchDeform, AllocationFailuresOfTheSolve) {
    Deform unsolved;
    {
        deformtest::Spline s(deformtest::lensPairs(26, 19), 0.15);
        ASSERT_GE(s.result(), 0);
        ASSERT_GE(jmath_xformDeform_getInverse(s.get(), unsolved.get()), 0);
    }
    std::mt19937_64 rng(7);
    const auto points = randomPoints(11, 0.0, 640.0, rng);
    EXPECT_GT(deformtest::expectFailuresLeaveTheObject(unsolved.get(),
                                                       [&](jmath_xformDeform *x) {
                                                           std::vector<jmath_vect> out(points.size());
                                                           int32_t failed = -1;
                                                           const int32_t r = jmath_xformDeform_mapPoints(
                                                               x, points.data(), out.data(), 11, &failed);
                                                           if (r < 0) {
                                                               EXPECT_EQ(failed, 11);
                                                               for (const jmath_vect &p : out)
                                                                   EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
                                                           }
                                                           return r;
                                                       }),
              0);
}

// ---- The generic entry point ---------------------------------------------------

// Each class's object through the generic entry point gives its class
// batch's bits, failures included.
TEST(BatchDispatch, EachClassGoesToItsOwnBatch) {
    std::mt19937_64 rng(8);
    const auto points = withEdges(randomPoints(29, -50.0, 700.0, rng), {{0.0, 500.0}, {kNaN, 1.0}});
    Perspective h;
    h->matrix = jmath_matrix3{1.2, 0.1, 30.0, -0.05, 0.9, 12.0, 1e-3, -2e-3, 1.0};
    Polar polar;
    const jmath_xformPolarAnnulus ring{320.0, 240.0, 60.0, 100.0, 0.3, 2.8, 1, 0};
    jmath_xformPolar_assignAnnulus(polar.get(), &ring);
    Polar invalid;
    Poly poly;
    {
        const auto dst = randomPoints(30, 0.0, 640.0, rng), src = randomPoints(30, 0.0, 640.0, rng);
        jmath_xformPoly fitted;
        ASSERT_GE(jmath_xformPoly_constructPoints(&fitted, dst.data(), src.data(), 30, 3), 0);
        ASSERT_GE(jmath_xformPoly_assign(poly.get(), &fitted), 0);
        jmath_xformPoly_destruct(&fitted);
    }
    deformtest::Spline spline(deformtest::lensPairs(30, 9), 0.1);
    ASSERT_GE(spline.result(), 0);
    struct Case {
        const char *name;
        const jmath_xform *base;
        MapPoints own;
    };
    const Case cases[] = {
        {"Perspective", h.base(),
         [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
             return jmath_xformPerspective_mapPoints(h.get(), i, o, n, f);
         }},
        {"Polar", polar.base(),
         [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
             return jmath_xformPolar_mapPoints(polar.get(), i, o, n, f);
         }},
        {"InvalidPolar", invalid.base(),
         [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
             return jmath_xformPolar_mapPoints(invalid.get(), i, o, n, f);
         }},
        {"Poly", &poly.get()->base,
         [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
             return jmath_xformPoly_mapPoints(poly.get(), i, o, n, f);
         }},
        {"Deform", &spline.get()->base,
         [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
             return jmath_xformDeform_mapPoints(spline.get(), i, o, n, f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<jmath_vect> own(points.size()), generic(points.size());
        int32_t ownFailed = -1, genericFailed = -2;
        EXPECT_EQ(jmath_xformBatch_mapPoints(c.base, points.data(), generic.data(), 31, &genericFailed),
                  c.own(points.data(), own.data(), 31, &ownFailed));
        EXPECT_EQ(genericFailed, ownFailed);
        EXPECT_EQ(std::memcmp(own.data(), generic.data(), own.size() * sizeof(jmath_vect)), 0);
    }
}

// Transforms of other classes go one generic call per point: orbmath's
// linear transform, and a composition whose inner perspective fails on its
// vanishing line.
TEST(BatchDispatch, OtherClassesMapOneGenericCallPerPoint) {
    jmath_xformLinear linear;
    jmath_xformLinear_initMatrixTransElements(&linear, 2.0, 0.5, -0.25, 1.5, 10.0, -3.0);
    orbtest::Handle linearHandle;
    ASSERT_GE(jmath_xformPtrh_assignLinear(linearHandle.get(), &linear), 0);
    jmath_xform *linearObject = nullptr;
    ASSERT_GE(jmath_xformPtrh_get(linearHandle.get(), &linearObject), 0);
    ASSERT_NE(linearObject, nullptr);

    Perspective h;
    h->matrix = jmath_matrix3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0};  // w = x
    orbtest::Handle composedHandle;
    ASSERT_GE(jmath_xfcomposed_defaultCompose(linearObject, h.base(), composedHandle.get()), 0);
    jmath_xform *composed = nullptr;
    ASSERT_GE(jmath_xformPtrh_get(composedHandle.get(), &composed), 0);
    ASSERT_NE(composed, nullptr);

    std::mt19937_64 rng(10);
    const auto points = withEdges(randomPoints(20, -5.0, 5.0, rng), {{0.0, 1.0}, {kNaN, 2.0}, {-0.0, 3.0}});
    for (const jmath_xform *x : {static_cast<const jmath_xform *>(linearObject), static_cast<const jmath_xform *>(composed)}) {
        expectBatchMatches(
            points, [&](const jmath_vect *i, jmath_vect *o) { return jmath_xform_mapPoint(x, i, o); },
            [&](const jmath_vect *i, jmath_vect *o, int32_t n, int32_t *f) {
                return jmath_xformBatch_mapPoints(x, i, o, n, f);
            },
            identical);
    }
}

}  // namespace
