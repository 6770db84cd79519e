// Homographies fitted to many point pairs: exact recovery, the nonlinear
// fit against an independent Gauss-Newton minimisation, degenerate sets,
// cancellation, and the allocation-failure loop over every path.

#include "faults.h"
#include "keepers.h"
#include "perspective/residual.h"

#include <orbnlxf/xformPerspective.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Recovery of a noiseless homography: the normal equations square the
// condition number of normalised data (about 1e2), so 1e-10 relative.
constexpr double kExactTol = 1e-10;
// The nonlinear fit stops at relative steps of 1e-8; the cost is quadratic
// near its minimum, so the RMS agrees far more closely than the parameters.
constexpr double kRmsRelTol = 1e-9;
constexpr double kMatrixRelTol = 1e-6;
// How much worse than the minimum the algebraic fit may be on good data.
constexpr double kLinearNearOptimal = 1.1;
// A relative difference that is rounding alone.
constexpr double kRoundingLevel = 1e-15;
// The normalised fit of noise-free pairs far from the origin may be this
// many times worse than the true homography rounded to doubles, in RMS
// transfer error, or than kFarFloor in the caller's units of a set of spread 1.
constexpr double kFarFit = 10.0;
constexpr double kFarFloor = 1e-14;

const jmath_matrix3 kTrue{1.1, 0.2, 40.0, -0.15, 0.95, 25.0, 2e-4, -1e-4, 1.0};

struct Pairs {
    std::vector<jmath_vect> src, dst;
};

jmath_vect apply(const jmath_matrix3 &m, const jmath_vect &p) {
    const double w = m.m20 * p.x + m.m21 * p.y + m.m22;
    return jmath_vect{(m.m00 * p.x + m.m01 * p.y + m.m02) / w, (m.m10 * p.x + m.m11 * p.y + m.m12) / w};
}

// Source points over a 640 x 480 image, destinations through kTrue plus noise.
Pairs makePairs(int count, double noise, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0);
    std::normal_distribution<double> n(0.0, 1.0);
    Pairs p;
    for (int i = 0; i < count; ++i) {
        const jmath_vect s{ux(rng), uy(rng)};
        jmath_vect d = apply(kTrue, s);
        d.x += noise * n(rng);
        d.y += noise * n(rng);
        p.src.push_back(s);
        p.dst.push_back(d);
    }
    return p;
}

double rmsTransferError(const jmath_matrix3 &m, const Pairs &p) {
    double sum = 0.0;
    for (size_t i = 0; i < p.src.size(); ++i) {
        const jmath_vect q = apply(m, p.src[i]);
        sum += (q.x - p.dst[i].x) * (q.x - p.dst[i].x) + (q.y - p.dst[i].y) * (q.y - p.dst[i].y);
    }
    return std::sqrt(sum / static_cast<double>(p.src.size()));
}

// Compared after scaling both to m22 = 1, relative to the largest entry.
double matrixDifference(const jmath_matrix3 &a, const jmath_matrix3 &b) {
    const double *x = &a.m00, *y = &b.m00;
    double largest = 0.0, diff = 0.0;
    for (int i = 0; i < 9; ++i) {
        largest = std::fmax(largest, std::fabs(y[i] / b.m22));
        diff = std::fmax(diff, std::fabs(x[i] / a.m22 - y[i] / b.m22));
    }
    return diff / largest;
}

// An independent minimisation of the same objective: Gauss-Newton with the
// analytic Jacobian in the caller's coordinates, m22 = 1.
jmath_matrix3 gaussNewton(const Pairs &p, jmath_matrix3 start) {
    Eigen::Matrix<double, 8, 1> h;
    h << start.m00 / start.m22, start.m01 / start.m22, start.m02 / start.m22, start.m10 / start.m22,
        start.m11 / start.m22, start.m12 / start.m22, start.m20 / start.m22, start.m21 / start.m22;
    const int n = static_cast<int>(p.src.size());
    for (int iteration = 0; iteration < 50; ++iteration) {
        Eigen::MatrixXd j(2 * n, 8);
        Eigen::VectorXd r(2 * n);
        for (int i = 0; i < n; ++i) {
            const double x = p.src[i].x, y = p.src[i].y;
            const double w = h[6] * x + h[7] * y + 1.0;
            const double u = h[0] * x + h[1] * y + h[2], v = h[3] * x + h[4] * y + h[5];
            r[2 * i] = u / w - p.dst[i].x;
            r[2 * i + 1] = v / w - p.dst[i].y;
            j.row(2 * i) << x / w, y / w, 1 / w, 0, 0, 0, -u * x / (w * w), -u * y / (w * w);
            j.row(2 * i + 1) << 0, 0, 0, x / w, y / w, 1 / w, -v * x / (w * w), -v * y / (w * w);
        }
        const Eigen::Matrix<double, 8, 1> step = j.colPivHouseholderQr().solve(-r);
        h += step;
        if (step.norm() <= 1e-15 * (1.0 + h.norm())) break;
    }
    return jmath_matrix3{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
}

// A constructor result kept alive for the test.
class Fitted {
  public:
    using Constructor = int32_t (*)(jmath_xformPerspective *, const jmath_vect *, const jmath_vect *, int32_t);
    Fitted(Constructor construct, const Pairs &p, int32_t count = -1) {
        result_ = construct(&object_, p.dst.data(), p.src.data(),
                            count < 0 ? static_cast<int32_t>(p.src.size()) : count);
    }
    ~Fitted() {
        if (result_ >= 0) jmath_xformPerspective_destruct(&object_);
    }
    int32_t result() const { return result_; }
    const jmath_matrix3 &m() const { return object_.matrix; }

  private:
    jmath_xformPerspective object_;
    int32_t result_;
};

// linear says which fit a row is: comparing function addresses would not
// tell, since a DLL's functions have more than one address.
struct ConstructorCase {
    const char *name;
    Fitted::Constructor construct;
    bool linear;
};

const ConstructorCase kConstructors[] = {
    {"Linear", jmath_xformPerspective_constructPointsAllowNonUnique, true},
    {"Nonlinear", jmath_xformPerspective_constructPointsAllowUnique, false},
    {"Default", jmath_xformPerspective_constructPoints, false},
};

class FitConstructors : public ::testing::TestWithParam<ConstructorCase> {};

TEST_P(FitConstructors, RecoverANoiselessHomographyFromFourAndFromMany) {
    for (int count : {4, 5, 50}) {
        const Pairs p = makePairs(count, 0.0, 11);
        const Pairs before = p;
        const Fitted h(GetParam().construct, p);
        ASSERT_EQ(h.result(), JMATH_OK) << count << " pairs";
        EXPECT_LE(matrixDifference(h.m(), kTrue), kExactTol) << count << " pairs";
        EXPECT_EQ(std::memcmp(p.src.data(), before.src.data(), count * sizeof(jmath_vect)), 0);
        EXPECT_EQ(std::memcmp(p.dst.data(), before.dst.data(), count * sizeof(jmath_vect)), 0);
    }
}

TEST_P(FitConstructors, ThreePairsAreTooFewAndConstructNothing) {
    const Pairs p = makePairs(3, 0.0, 1);
    const orbtest::Baseline before;
    const Fitted h(GetParam().construct, p);
    EXPECT_EQ(h.result(), JMATH_ERR_FEW_POINTS);
    EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects);
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

TEST_P(FitConstructors, EveryAllocationFailureLeavesNothing) {
    const Pairs p = makePairs(12, 0.5, 3);
    orbtest::expectAllocationFailuresHandled([&] {
        const Fitted h(GetParam().construct, p);
        return h.result();
    });
}

INSTANTIATE_TEST_SUITE_P(All, FitConstructors, ::testing::ValuesIn(kConstructors),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(FitNonlinear, DefaultConstructorIsTheNonlinearFit) {
    const Pairs p = makePairs(30, 1.0, 5);
    const Fitted a(jmath_xformPerspective_constructPoints, p);
    const Fitted b(jmath_xformPerspective_constructPointsAllowUnique, p);
    ASSERT_EQ(a.result(), JMATH_OK);
    EXPECT_EQ(std::memcmp(&a.m(), &b.m(), sizeof(jmath_matrix3)), 0);
}

struct NoiseCase {
    int count;
    double noise;
};

class FitWithNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(FitWithNoise, NonlinearFitIsTheTransferErrorMinimum) {
    const Pairs p = makePairs(GetParam().count, GetParam().noise, 17);
    const Fitted linear(jmath_xformPerspective_constructPointsAllowNonUnique, p);
    const Fitted nonlinear(jmath_xformPerspective_constructPointsAllowUnique, p);
    ASSERT_EQ(linear.result(), JMATH_OK);
    ASSERT_EQ(nonlinear.result(), JMATH_OK);
    const double rmsLinear = rmsTransferError(linear.m(), p);
    const double rmsNonlinear = rmsTransferError(nonlinear.m(), p);
    EXPECT_LE(rmsNonlinear, rmsLinear * (1.0 + kRmsRelTol));
    // On well-spread data with small noise the algebraic fit in normalised
    // coordinates is nearly optimal too: a bad linear solve shows here.
    EXPECT_LE(rmsLinear, kLinearNearOptimal * rmsNonlinear);

    const jmath_matrix3 reference = gaussNewton(p, linear.m());
    const double rmsReference = rmsTransferError(reference, p);
    EXPECT_LE(std::fabs(rmsNonlinear - rmsReference), kRmsRelTol * rmsReference);
    EXPECT_LE(matrixDifference(nonlinear.m(), reference), kMatrixRelTol);
}

INSTANTIATE_TEST_SUITE_P(Table, FitWithNoise,
                         ::testing::Values(NoiseCase{8, 0.5}, NoiseCase{40, 1.0}, NoiseCase{200, 2.0},
                                           NoiseCase{1000, 0.3}));

// ---- Bare-matrix functions -----------------------------------------------------

TEST(FindHomog, BothRefinementsRecoverFourExactPairs) {
    const Pairs p = makePairs(4, 0.0, 23);
    jmath_matrix3 h;
    ASSERT_EQ(jmath_xformPersp_findHomogNL(p.src.data(), p.dst.data(), 4, &h), JMATH_OK);
    EXPECT_EQ(h.m22, 1.0);
    EXPECT_LE(matrixDifference(h, kTrue), kExactTol);

    Pairs copy = p;
    jmath_matrix3 sd, dd;
    ASSERT_EQ(jmath_xformPersp_findHomogNLNorm(copy.src.data(), copy.dst.data(), 4, &h, &sd, &dd), JMATH_OK);
    EXPECT_NEAR(h.m22, 1.0, 1e-15);
    EXPECT_LE(matrixDifference(h, kTrue), kExactTol);
}

TEST(FindHomog, RefinementInTheCallersFrameLeavesTheArrays) {
    const Pairs p = makePairs(20, 1.0, 29);
    const Pairs before = p;
    jmath_matrix3 h;
    ASSERT_EQ(jmath_xformPersp_findHomogNL(p.src.data(), p.dst.data(), 20, &h), JMATH_OK);
    EXPECT_EQ(std::memcmp(p.src.data(), before.src.data(), 20 * sizeof(jmath_vect)), 0);
    EXPECT_EQ(std::memcmp(p.dst.data(), before.dst.data(), 20 * sizeof(jmath_vect)), 0);
    EXPECT_LE(matrixDifference(h, gaussNewton(p, h)), kMatrixRelTol);
}

TEST(FindHomog, InitialEstimateOfTheIdentityIsAMultipleOfIt) {
    const std::vector<jmath_vect> pts = {{0, 0}, {3, 0.5}, {0.2, 2}, {4, 5}};
    jmath_matrix3 h;
    ASSERT_EQ(jmath_xformPersp_findInitH(pts.data(), pts.data(), 4, &h), JMATH_OK);
    ASSERT_GT(std::fabs(h.m00), 0.1);
    const double *e = &h.m00;
    const double expected[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(e[i] / h.m00, expected[i], 1e-12) << "element " << i;
}

TEST(FindHomog, CoincidentDestinationsAreSingularAndTheSourceStaysNormalised) {
    Pairs p = makePairs(6, 0.0, 31);
    for (auto &d : p.dst) d = jmath_vect{5.0, 7.0};
    jmath_matrix3 h, sd{}, dd{};
    EXPECT_EQ(jmath_xformPersp_findHomogNLNorm(p.src.data(), p.dst.data(), 6, &h, &sd, &dd), JMATH_ERR_SINGULAR);
    double cx = 0, cy = 0;
    for (const auto &s : p.src) cx += s.x, cy += s.y;
    EXPECT_NEAR(cx, 0.0, 1e-12);
    EXPECT_NEAR(cy, 0.0, 1e-12);
    EXPECT_EQ(sd.m22, 1.0) << "srcDenorm is written";
}

// The model stops at a source point on its vanishing line (w = 1 - x = 0
// for x = 1), keeping the residuals of the pairs before it.
TEST(FitResidual, PointOnTheVanishingLineStopsTheModel) {
    const std::vector<jmath_vect> src = {{0.0, 0.0}, {0.5, 2.0}, {1.0, 3.0}, {2.0, 1.0}};
    const std::vector<jmath_vect> dst = {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}};
    orbnlxf::xformPersp_fitContext context{src.data(), dst.data(), 4, 4};
    jmath_nmmatrix p, r;
    jmath_nmmatrix_construct(&p);
    jmath_nmmatrix_construct(&r);
    ASSERT_EQ(jmath_nmmatrix_resize(&p, 1, 8), JMATH_OK);
    ASSERT_EQ(jmath_nmmatrix_resize(&r, 1, 8), JMATH_OK);
    const double params[8] = {1, 0, 0, 0, 1, 0, -1, 0};  // identity over w = 1 - x
    for (int j = 0; j < 8; ++j) p.rows[0][j] = params[j];
    for (int j = 0; j < 8; ++j) r.rows[0][j] = 99.0;
    EXPECT_EQ(orbnlxf::xformPersp_residual(nullptr, &p, &r, &context), JMATH_ERR_DEGENERATE);
    EXPECT_EQ(r.rows[0][0], -1.0);         // (0, 0) -> (0, 0), minus (1, 1)
    EXPECT_EQ(r.rows[0][3], 2.0 / 0.5 - 1.0);  // (0.5, 2) -> (1, 4)
    EXPECT_EQ(r.rows[0][4], 99.0) << "nothing written from the failing pair on";
    p.rows[0][6] = std::nan("");
    EXPECT_EQ(orbnlxf::xformPersp_residual(nullptr, &p, &r, &context), JMATH_ERR_DEGENERATE);
    jmath_nmmatrix_destruct(&r);
    jmath_nmmatrix_destruct(&p);
}

// Destinations far out towards infinity pull the vanishing line onto the
// sources; whatever the fit does, it may not report a point on the line as
// a success.
TEST(FindHomog, DataPullingTheVanishingLineOntoTheSourcesNeverSucceedsOnIt) {
    std::vector<jmath_vect> src, dst;
    for (int i = 0; i < 9; ++i) {
        const double x = (i % 3) - 1.0, y = (i / 3) - 1.0;
        src.push_back(jmath_vect{x, y});
        const double s = (i % 2 == 0 ? 1.0 : -1.0) * 1e9;
        dst.push_back(jmath_vect{x == 0.0 ? s : x, y});
    }
    jmath_matrix3 h;
    const int32_t r = jmath_xformPersp_findHomogNL(src.data(), dst.data(), 9, &h);
    if (r >= 0) {
        for (const auto &s : src) EXPECT_GE(std::fabs(h.m20 * s.x + h.m21 * s.y + h.m22), 1e-15);
    } else {
        EXPECT_TRUE(r == JMATH_ERR_DEGENERATE || r == JMATH_ERR_SINGULAR) << std::hex << r;
    }
}

// ---- Degenerate sets ------------------------------------------------------------

struct DegenerateCase {
    const char *name;
    Fitted::Constructor construct;
    int which;  // 0: destinations at (5, 7); 1: destinations at (0, 0); 2: sources coincide
    int32_t expected;
};

class FitDegenerate : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(FitDegenerate, CodeAndStorage) {
    const DegenerateCase c = GetParam();
    Pairs p = makePairs(10, 0.0, 37);
    if (c.which == 0) {
        for (auto &d : p.dst) d = jmath_vect{5.0, 7.0};
    } else if (c.which == 1) {
        for (auto &d : p.dst) d = jmath_vect{0.0, 0.0};
    } else {
        for (auto &s : p.src) s = jmath_vect{100.0, 200.0};
    }
    const orbtest::Baseline before;
    {
        const Fitted h(c.construct, p);
        EXPECT_EQ(h.result(), c.expected);
        if (h.result() >= 0) {
            const jmath_matrix3 constant{0, 0, 5, 0, 0, 7, 0, 0, 1};
            EXPECT_EQ(std::memcmp(&h.m(), &constant, sizeof constant), 0);
        } else {
            EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << "left unconstructed";
        }
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitDegenerate,
    ::testing::Values(
        DegenerateCase{"LinearCommonDestination", jmath_xformPerspective_constructPointsAllowNonUnique, 0, JMATH_OK},
        DegenerateCase{"LinearDestinationsAtOrigin", jmath_xformPerspective_constructPointsAllowNonUnique, 1,
                       JMATH_ERR_SINGULAR},
        DegenerateCase{"LinearCommonSource", jmath_xformPerspective_constructPointsAllowNonUnique, 2,
                       JMATH_ERR_SINGULAR},
        DegenerateCase{"NonlinearCommonDestination", jmath_xformPerspective_constructPointsAllowUnique, 0,
                       JMATH_ERR_SINGULAR},
        DegenerateCase{"NonlinearDestinationsAtOrigin", jmath_xformPerspective_constructPointsAllowUnique, 1,
                       JMATH_ERR_SINGULAR},
        DegenerateCase{"NonlinearCommonSource", jmath_xformPerspective_constructPointsAllowUnique, 2,
                       JMATH_ERR_SINGULAR}),
    [](const auto &p) { return std::string(p.param.name); });

// Three sources on the x-axis taken to 2x, and (0, 1) to (0, 3): every
// homography [2 0 0; 0 3(1+t) 0; 0 t 1] fits exactly, so the normal
// equations of the linear fit are singular, while the refinement reaches one
// member of the family (which t depends on its start).
TEST(FitDegenerate, ThreeOfFourCollinearSingularLinearlyAndExactAfterRefinement) {
    const Pairs p{{{0, 0}, {1, 0}, {2, 0}, {0, 1}}, {{0, 0}, {2, 0}, {4, 0}, {0, 3}}};
    const orbtest::Baseline before;
    for (const auto &c : kConstructors) {
        const bool linear = c.linear;
        {
            const Fitted h(c.construct, p);
            if (linear) {
                EXPECT_EQ(h.result(), JMATH_ERR_SINGULAR) << c.name;
            } else {
                ASSERT_EQ(h.result(), JMATH_OK) << c.name;
                const jmath_matrix3 &m = h.m();
                const double t = m.m21;
                const double got[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
                const double family[9] = {2, 0, 0, 0, 3 * (1 + t), 0, 0, t, 1};
                // Relative to the matrix, whose size grows with |t|.
                const double tol = kExactTol * (3.0 + 4.0 * std::fabs(t));
                for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], family[i], tol) << c.name << " element " << i;
            }
        }
        EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << c.name;
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

// ---- The double range --------------------------------------------------------

// The pairs scaled by f are fitted by S H S^-1, S = diag(f, f, 1); taken back
// by S^-1 . S the fit must be kTrue again.
jmath_matrix3 unscaled(const jmath_matrix3 &m, double f) {
    return jmath_matrix3{m.m00,     m.m01,     m.m02 / f, m.m10, m.m11, m.m12 / f,
                         m.m20 * f, m.m21 * f, m.m22};
}

bool allFinite(const jmath_matrix3 &m) {
    const double *e = &m.m00;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(e[i])) return false;
    return true;
}

// A well-conditioned set stays one at any scale: the de-normalising
// similarity was once called singular from 1e13 on, the squared distances of
// the normalisation overflowed from 1e154 on (success with NaN, or a stray
// non-finite report), and the fit must come back finite and exact.
TEST(FitRange, ScaledSetsFitAcrossTheDoubleRange) {
    const Pairs base = makePairs(12, 0.0, 61);
    for (const double f : {1e13, 1e100, 1e160, 1e250, 1e300}) {
        Pairs p = base;
        for (auto &q : p.src) q = jmath_vect{q.x * f, q.y * f};
        for (auto &q : p.dst) q = jmath_vect{q.x * f, q.y * f};
        for (const auto &c : kConstructors) {
            const Fitted h(c.construct, p);
            ASSERT_EQ(h.result(), JMATH_OK) << c.name << " at " << f;
            EXPECT_TRUE(allFinite(h.m())) << c.name << " at " << f;
            EXPECT_LE(matrixDifference(unscaled(h.m(), f), kTrue), kExactTol) << c.name << " at " << f;
        }
        Pairs copy = p;
        jmath_matrix3 h, sd, dd;
        ASSERT_EQ(jmath_xformPersp_findHomogNLNorm(copy.src.data(), copy.dst.data(), 12, &h, &sd, &dd), JMATH_OK)
            << f;
        EXPECT_LE(matrixDifference(unscaled(h, f), kTrue), kExactTol) << f;
    }
}

// The small end is the absolute threshold of coincidence: a mean spread
// below 1e-15 is one point, and no homography is fitted to it.
TEST(FitRange, SetsBelowTheSpreadThresholdAreSingular) {
    Pairs p = makePairs(12, 0.0, 61);
    // The destinations lie within 1500 of the origin: times 1e-19 the first
    // is within the origin tolerance too.
    for (auto &q : p.src) q = jmath_vect{q.x * 1e-19, q.y * 1e-19};
    for (auto &q : p.dst) q = jmath_vect{q.x * 1e-19, q.y * 1e-19};
    const orbtest::Baseline before;
    for (const auto &c : kConstructors) {
        const Fitted h(c.construct, p);
        EXPECT_EQ(h.result(), JMATH_ERR_SINGULAR) << c.name;
        EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << c.name;
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

// Finite points whose fit cannot be represented: distances from the centroid
// beyond the largest double (no frame), and, for the fits in the caller's
// frame, coordinates whose fourth powers overflow A^T A. Each fails with the
// code for an unusable result, never with success or a non-finite report.
TEST(FitRange, UnrepresentableFitsAreSingular) {
    constexpr double kHuge = std::numeric_limits<double>::max();
    Pairs apart = makePairs(8, 0.0, 67);
    for (size_t i = 0; i < apart.src.size(); ++i) {
        const double sx = (i & 1) ? kHuge : -kHuge, sy = (i & 2) ? kHuge : -kHuge;
        apart.src[i] = jmath_vect{sx * (1.0 - 0.01 * static_cast<double>(i)), sy};
    }
    const orbtest::Baseline before;
    for (const auto &c : kConstructors) {
        const Fitted h(c.construct, apart);
        EXPECT_EQ(h.result(), JMATH_ERR_SINGULAR) << c.name;
        EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << c.name;
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
    Pairs copy = apart;
    jmath_matrix3 h, sd, dd;
    EXPECT_EQ(jmath_xformPersp_findHomogNLNorm(copy.src.data(), copy.dst.data(), 8, &h, &sd, &dd),
              JMATH_ERR_SINGULAR);

    Pairs huge = makePairs(8, 0.0, 71);
    for (auto &q : huge.src) q = jmath_vect{q.x * 1e100, q.y * 1e100};
    for (auto &q : huge.dst) q = jmath_vect{q.x * 1e100, q.y * 1e100};
    EXPECT_EQ(jmath_xformPersp_findInitH(huge.src.data(), huge.dst.data(), 8, &h), JMATH_ERR_SINGULAR);
    EXPECT_EQ(jmath_xformPersp_findHomogNL(huge.src.data(), huge.dst.data(), 8, &h), JMATH_ERR_SINGULAR);
}

// ---- Far from the origin -------------------------------------------------------

// The refinement in the caller's frame fills its estimate with fourth powers
// of the coordinates. At an offset of 1e7 and a spread of 1 the estimate maps
// every source near the origin, the solver cannot leave it, and that once
// came back as success. Whatever the offset, a success of the raw refinement
// is no worse than its start and than the constant map onto the
// destinations' centroid (costs in long double here), and its refusal leaves
// the start in h; the normalising refinement fits every row.
struct OffsetCase {
    const char *name;
    double offset;
    bool rawSucceeds;
};

void PrintTo(const OffsetCase &c, std::ostream *os) { *os << c.name; }

class FitFarFromTheOrigin : public ::testing::TestWithParam<OffsetCase> {};

long double transferCost(const jmath_matrix3 &m, const Pairs &p) {
    long double sum = 0.0L;
    for (size_t i = 0; i < p.src.size(); ++i) {
        const long double x = p.src[i].x, y = p.src[i].y;
        const long double w = m.m20 * x + m.m21 * y + m.m22;
        const long double dx = (m.m00 * x + m.m01 * y + m.m02) / w - p.dst[i].x;
        const long double dy = (m.m10 * x + m.m11 * y + m.m12) / w - p.dst[i].y;
        sum += dx * dx + dy * dy;
    }
    return sum;
}

TEST_P(FitFarFromTheOrigin, RawRefinementNeverSucceedsWorseAndTheNormalisedOneFits) {
    const OffsetCase c = GetParam();
    static const jmath_vect kLocal[8] = {{0, 0}, {1, 0}, {2, 1e-6}, {0, 1}, {1, 1}, {1.5, 0.7}, {0.3, 0.5}, {2, 1}};
    Pairs p;
    long double cx = 0.0L, cy = 0.0L;
    for (const jmath_vect &q : kLocal) {
        const jmath_vect d = apply(kTrue, q);
        p.src.push_back(jmath_vect{c.offset + q.x, c.offset + q.y});
        p.dst.push_back(jmath_vect{c.offset + d.x, c.offset + d.y});
        cx += p.dst.back().x / 8.0L;
        cy += p.dst.back().y / 8.0L;
    }
    const int32_t n = 8;
    jmath_matrix3 start, h;
    ASSERT_EQ(jmath_xformPersp_findInitH(p.src.data(), p.dst.data(), n, &start), JMATH_OK);
    const int32_t r = jmath_xformPersp_findHomogNL(p.src.data(), p.dst.data(), n, &h);
    EXPECT_EQ(r >= 0, c.rawSucceeds) << std::hex << r;
    if (r >= 0) {
        const jmath_matrix3 constant{0, 0, double(cx), 0, 0, double(cy), 0, 0, 1};
        const long double cost = transferCost(h, p);
        EXPECT_LE(cost, transferCost(start, p) * (1.0L + kRmsRelTol));
        EXPECT_LE(cost, transferCost(constant, p) * (1.0L + kRmsRelTol));
    } else if (r == JMATH_ERR_NOT_CONVERGED) {
        EXPECT_LE(matrixDifference(h, start), kRoundingLevel) << "h holds the start";
    } else {
        EXPECT_EQ(r, JMATH_ERR_SINGULAR) << std::hex << r;
    }

    // The normalised fit against the true homography, moved by the offset in
    // long double and rounded to doubles: at 1e7 the rounding of its entries
    // alone moves the images by about 1e-7.
    const long double o = c.offset;
    const long double w = 1.0L - kTrue.m20 * o - kTrue.m21 * o;
    const long double t[9] = {kTrue.m00 + o * kTrue.m20, kTrue.m01 + o * kTrue.m21,
                              kTrue.m02 + o - o * (kTrue.m00 + kTrue.m01 + o * (kTrue.m20 + kTrue.m21)),
                              kTrue.m10 + o * kTrue.m20, kTrue.m11 + o * kTrue.m21,
                              kTrue.m12 + o - o * (kTrue.m10 + kTrue.m11 + o * (kTrue.m20 + kTrue.m21)),
                              kTrue.m20, kTrue.m21, w};
    const jmath_matrix3 truth{double(t[0] / w), double(t[1] / w), double(t[2] / w), double(t[3] / w), double(t[4] / w),
                              double(t[5] / w), double(t[6] / w), double(t[7] / w), 1.0};
    Pairs copy = p;
    jmath_matrix3 sd, dd;
    ASSERT_EQ(jmath_xformPersp_findHomogNLNorm(copy.src.data(), copy.dst.data(), n, &h, &sd, &dd), JMATH_OK);
    const double truthRms = std::fmax(double(std::sqrt(transferCost(truth, p) / n)), kFarFloor);
    EXPECT_LE(std::sqrt(transferCost(h, p) / n), kFarFit * truthRms);
}

INSTANTIATE_TEST_SUITE_P(Table, FitFarFromTheOrigin,
                         ::testing::Values(OffsetCase{"AtTheOrigin", 0.0, true}, OffsetCase{"At10", 10.0, true},
                                           OffsetCase{"At100", 100.0, true}, OffsetCase{"At1e3", 1e3, false},
                                           OffsetCase{"At1e5", 1e5, false}, OffsetCase{"At1e7", 1e7, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Non-finite points ----------------------------------------------------------

struct NonFiniteCase {
    const char *name;
    Fitted::Constructor construct;
    bool inDestination;
    int32_t expected;
};

class FitNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

// One NaN or infinite coordinate among good pairs. The linear fit once read a
// non-finite destination spread as "all destinations coincide" and succeeded
// with the constant map onto a NaN centroid; it refuses it now as it refuses
// a non-finite source. The nonlinear fit keeps the code it always gave.
TEST_P(FitNonFinite, OnePointFailsAndConstructsNothing) {
    const NonFiniteCase c = GetParam();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf}) {
        Pairs p = makePairs(10, 0.5, 73);
        (c.inDestination ? p.dst : p.src)[4].y = bad;
        const orbtest::Baseline before;
        {
            const Fitted h(c.construct, p);
            EXPECT_EQ(h.result(), c.expected) << bad;
            EXPECT_EQ(jmath_testing_liveObjects(), before.liveObjects) << bad;
        }
        EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks) << bad;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitNonFinite,
    ::testing::Values(
        NonFiniteCase{"LinearDestination", jmath_xformPerspective_constructPointsAllowNonUnique, true,
                      JMATH_ERR_NOT_FINITE},
        NonFiniteCase{"LinearSource", jmath_xformPerspective_constructPointsAllowNonUnique, false,
                      JMATH_ERR_NOT_FINITE},
        NonFiniteCase{"NonlinearDestination", jmath_xformPerspective_constructPointsAllowUnique, true,
                      JMATH_ERR_SINGULAR},
        NonFiniteCase{"NonlinearSource", jmath_xformPerspective_constructPointsAllowUnique, false,
                      JMATH_ERR_SINGULAR}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Counts ------------------------------------------------------------------------

// The bare fits take count as given; a negative one is a bad shape, and the
// most negative once overflowed 2 count (undefined behaviour) before any
// check. The arrays are not read.
TEST(FindHomog, NegativeCountsAreABadShape) {
    const Pairs p = makePairs(4, 0.0, 79);
    const orbtest::Baseline before;
    for (const int32_t count : {-1, INT32_MIN / 2 - 1, INT32_MIN}) {
        jmath_matrix3 h;
        EXPECT_EQ(jmath_xformPersp_findInitH(p.src.data(), p.dst.data(), count, &h), JMATH_ERR_BAD_SHAPE) << count;
        EXPECT_EQ(jmath_xformPersp_findHomogNL(p.src.data(), p.dst.data(), count, &h), JMATH_ERR_BAD_SHAPE)
            << count;
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before.liveBlocks);
}

// ---- Cancellation ------------------------------------------------------------

TEST(FitCancellation, StopsAtEveryCheckOfTheRegularPath) {
    const Pairs p = makePairs(25, 0.5, 41);
    const int64_t checks = orbtest::expectAttentionStopsHandled([&] {
        const Fitted h(jmath_xformPerspective_constructPointsAllowNonUnique, p);
        return h.result();
    });
    EXPECT_EQ(checks, 2) << "before the factorisation and before the back-substitution";
}

TEST(FitCancellation, StopsAtEveryCheckOfTheSingularPath) {
    Pairs p = makePairs(25, 0.0, 43);
    for (auto &s : p.src) s = jmath_vect{3.0, 4.0};
    const int64_t checks = orbtest::expectAttentionStopsHandled([&] {
        const Fitted h(jmath_xformPerspective_constructPointsAllowNonUnique, p);
        return h.result();
    });
    EXPECT_EQ(checks, 3) << "before the factorisation, before and after the pseudo-solve";
}

TEST(FitCancellation, TheNonlinearFitIsNotCancellable) {
    const Pairs p = makePairs(25, 0.5, 47);
    const int64_t before = jsys_testing_attentionChecks();
    const Fitted h(jmath_xformPerspective_constructPointsAllowUnique, p);
    EXPECT_EQ(h.result(), JMATH_OK);
    EXPECT_EQ(jsys_testing_attentionChecks(), before);
}

TEST(FitFaults, SingularPathAndBareFunctions) {
    Pairs singular = makePairs(9, 0.0, 53);
    for (auto &s : singular.src) s = jmath_vect{3.0, 4.0};
    orbtest::expectAllocationFailuresHandled(
        [&] {
            const Fitted h(jmath_xformPerspective_constructPointsAllowNonUnique, singular);
            return h.result();
        },
        {}, orbtest::FaultLoopOptions{0});
    const Pairs p = makePairs(9, 0.5, 59);
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_matrix3 h;
        return jmath_xformPersp_findInitH(p.src.data(), p.dst.data(), 9, &h);
    });
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_matrix3 h;
        return jmath_xformPersp_findHomogNL(p.src.data(), p.dst.data(), 9, &h);
    });
    orbtest::expectAllocationFailuresHandled([&] {
        Pairs copy = p;
        jmath_matrix3 h, sd, dd;
        return jmath_xformPersp_findHomogNLNorm(copy.src.data(), copy.dst.data(), 9, &h, &sd, &dd);
    });
}

}  // namespace
