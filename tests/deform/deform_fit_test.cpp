// The deformation's least-squares fits, against the same problems built here
// from the spline's formulas and solved by Eigen's QR (never the normal
// equations): the pair fit and the line fit, their exact cases and
// invariances, singular configurations, bad input and allocation failures.

#include "faults.h"

#include <orbnlxf/xformDeform.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// A normal-equation fit agrees with a QR solution of the same well-
// conditioned problem to this relative (the condition numbers here are
// below 1e3, so squaring them costs at most six of the sixteen digits).
constexpr double kAgreement = 1e-9;
// Cases that hold exactly in real arithmetic (interpolation at the control
// points, affine maps, invariances): the rounding of the (n + 3)^2 inversion
// and of the normal equations, some hundreds of ulps of the coordinates'
// scale for the sixteen-point sets here (about 50 are seen).
constexpr double kRounding = 1e-12;
// The library builds the evaluation and system matrices and the frames from
// the same formulas as the test, in another order of operations: a few ulps.
constexpr double kFormulaUlps = 1e-14;
// Coordinates of the test scenes: a 640 x 480 image.
constexpr double kScale = 640.0;

// The argument is the squared distance, not the distance, so callers pass dx * dx + dy * dy
// without a root. At d = 4 the value is 4 * log2(4) = 8, at d = 1 it is 0, and between 0 and 1 it
// is negative. Below the threshold the function returns 0, the limit at zero distance, because 0 *
// log(0) would be NaN.
double kernel(double d) { return d >= 1e-15 ? d * std::log(d) / std::log(2.0) : 0.0; }

// Worst of a set of errors, with NaN sticking once it appears.
class Worst {
  public:
    // A NaN compares false with everything, so e > worst_ alone would drop it; the explicit test
    // stores it, and the early return keeps a later finite error from replacing it. A NaN result
    // then fails the EXPECT_LE that reads value().
    void add(double e) {
        if (std::isnan(worst_)) return;
        if (std::isnan(e) || e > worst_) worst_ = e;
    }
    double value() const { return worst_; }

  private:
    // Errors are taken as non-negative. An empty set reports 0 and would pass any bound, so a test
    // has to add at least one error for its check to mean something.
    double worst_ = 0.0;
};

double distance(jmath_vect a, jmath_vect b) { return std::hypot(a.x - b.x, a.y - b.y); }

// ---- An independent spline ------------------------------------------------------------

// p -> (p - c) s with the centroid at the origin and mean distance sqrt 2.
struct Frame {
    // For the points (0, 0) and (2, 0) the centroid is (1, 0), the mean distance is 1 and s is
    // sqrt 2, so the first point maps to (-sqrt 2, 0). The list must not be empty, since the sums
    // are divided by its size.
    double s = 1.0, cx = 0.0, cy = 0.0;
    explicit Frame(const std::vector<jmath_vect> &points) {
        for (const jmath_vect &p : points) cx += p.x, cy += p.y;
        cx /= static_cast<double>(points.size());
        cy /= static_cast<double>(points.size());
        double spread = 0.0;
        for (const jmath_vect &p : points) spread += std::hypot(p.x - cx, p.y - cy);
        spread /= static_cast<double>(points.size());
        // Coincident points have no spread to divide by. They get the scale they would have at a
        // mean distance of 1, which keeps to() and from() finite and inverse to each other.
        s = spread >= 1e-11 ? std::sqrt(2.0) / spread : std::sqrt(2.0);
    }
    jmath_vect to(jmath_vect p) const { return {(p.x - cx) * s, (p.y - cy) * s}; }
    jmath_vect from(jmath_vect p) const { return {p.x / s + cx, p.y / s + cy}; }
};

// The system of the points q (already in their frame) with lambda on the
// diagonal.
Eigen::MatrixXd systemMatrix(const std::vector<jmath_vect> &q, double lambda) {
    // The unknowns are n kernel weights followed by the coefficients of x, y and 1. The first n
    // rows ask for the target values; the last three make the weights sum to zero and be
    // orthogonal to x and y, and their 3 x 3 corner stays zero.
    const int n = static_cast<int>(q.size());
    Eigen::MatrixXd l = Eigen::MatrixXd::Zero(n + 3, n + 3);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double dx = q[i].x - q[j].x, dy = q[i].y - q[j].y;
            // The kernel is 0 at zero distance, so with lambda = 0 two coincident points give two
            // identical rows and the matrix is singular. A positive lambda appears on the diagonal
            // only and relaxes the interpolation at each control point.
            l(i, j) = i == j ? lambda : kernel(dx * dx + dy * dy);
        }
        l(i, n) = l(n, i) = q[i].x;
        l(i, n + 1) = l(n + 1, i) = q[i].y;
        l(i, n + 2) = l(n + 2, i) = 1.0;
    }
    return l;
}

// Row j times a coefficient vector solved from systemMatrix gives the spline's value at s[j]. The
// column order (n kernels, x, y, 1) has to match that system, and q and s must be in the same
// frame.
Eigen::MatrixXd evalMatrix(const std::vector<jmath_vect> &q, const std::vector<jmath_vect> &s) {
    const int n = static_cast<int>(q.size()), m = static_cast<int>(s.size());
    Eigen::MatrixXd e(m, n + 3);
    for (int j = 0; j < m; ++j) {
        for (int i = 0; i < n; ++i) {
            const double dx = s[j].x - q[i].x, dy = s[j].y - q[i].y;
            e(j, i) = kernel(dx * dx + dy * dy);
        }
        e(j, n) = s[j].x, e(j, n + 1) = s[j].y, e(j, n + 2) = 1.0;
    }
    return e;
}

// The order is kept, so index i of the result still belongs to point i of the input.
std::vector<jmath_vect> mapped(const Frame &f, const std::vector<jmath_vect> &points) {
    std::vector<jmath_vect> out;
    for (const jmath_vect &p : points) out.push_back(f.to(p));
    return out;
}

// A (m x n): row j carries the n targets of one coordinate to the spline's
// value at sample j. Built in the control points' frame (where lambda acts)
// by solving the system for the unit targets with a QR, not by inverting.
Eigen::MatrixXd fitMatrix(const std::vector<jmath_vect> &control, const std::vector<jmath_vect> &samples,
                          double lambda) {
    // The frame comes from the control points and is applied to the samples too. Lambda is weighed
    // against kernel values in this frame, so another frame would give another spline whenever
    // lambda is not zero.
    const Frame f(control);
    const std::vector<jmath_vect> q = mapped(f, control);
    const int n = static_cast<int>(control.size());
    // Column i of the right-hand side asks for the value 1 at control point i and 0 at the others,
    // with zeros for the three side conditions. The solution's column i therefore holds the
    // coefficients of that unit spline.
    Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(n + 3, n);
    unit.topRows(n).setIdentity();
    const Eigen::MatrixXd s = systemMatrix(q, lambda).colPivHouseholderQr().solve(unit);
    // The product is (m x (n + 3)) times ((n + 3) x n), hence m x n. Because the spline reproduces
    // constants and linear functions, each row sums to 1, so the targets multiplied by this matrix
    // may be in any coordinates without regard to the control points' frame.
    return evalMatrix(q, mapped(f, samples)) * s;
}

// ---- Scenes -----------------------------------------------------------------------------

// An nx x ny grid over the image, each node moved by up to `jitter`.
std::vector<jmath_vect> grid(int nx, int ny, double jitter, std::mt19937_64 &rng) {
    // Both nx and ny must be at least 2, as the spacing divides by nx - 1 and ny - 1. With nx = 4
    // and no jitter the columns stand at x = 40, 226.7, 413.3 and 600.
    std::uniform_real_distribution<double> u(-jitter, jitter);
    std::vector<jmath_vect> p;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // The x index runs fastest, so node (i, j) is element j * nx + i. Braced initialisers
            // are evaluated from left to right, which fixes the x draw before the y draw and makes
            // the scene depend on the seed alone for a given library.
            p.push_back({40.0 + 560.0 * i / (nx - 1) + u(rng), 30.0 + 420.0 * j / (ny - 1) + u(rng)});
        }
    return p;
}

// The points cover the whole image, so some fall outside the hull of the control grid and the fits
// are also tested where the spline extrapolates.
std::vector<jmath_vect> scatter(int count, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0);
    std::vector<jmath_vect> p(count);
    for (jmath_vect &v : p) v = {ux(rng), uy(rng)};
    return p;
}

// A lens-like distortion with a shear, far from affine.
jmath_vect distort(jmath_vect p) {
    // The centre (320, 240) goes to (330, 235). For (420, 240), dx = 100 and dy = 0, so r2 = 0.1
    // and k = 1.0081; the result is x = 330 + 100.81 = 430.81 and y = 235 - 0.2 = 234.8.
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double r2 = (dx * dx + dy * dy) * 1e-5;
    const double k = 1.0 + 0.08 * r2 + 0.01 * r2 * r2;
    return {330.0 + dx * k + 1e-4 * dx * dy, 235.0 + dy * k - 2e-5 * dx * dx};
}

// ---- The pair fit ---------------------------------------------------------------------

struct Pairs {
    // src[j] and dst[j] form a pair, so the two arrays must keep equal lengths; m() looks at src
    // alone. The control points are independent of the pairs and may differ from them in number.
    std::vector<jmath_vect> control, src, dst;
    int32_t n() const { return static_cast<int32_t>(control.size()); }
    int32_t m() const { return static_cast<int32_t>(src.size()); }
};

Pairs distortedPairs(int nx, int ny, double jitter, int count, double noise, uint64_t seed) {
    // One generator serves the grid, the sources and the noise in that order. Changing the grid
    // size or the pair count therefore also changes the values drawn after it for the same seed.
    std::mt19937_64 rng(seed);
    Pairs p;
    p.control = grid(nx, ny, jitter, rng);
    p.src = scatter(count, rng);
    std::uniform_real_distribution<double> u(-noise, noise);
    for (const jmath_vect &s : p.src) {
        const jmath_vect d = distort(s);
        p.dst.push_back({d.x + u(rng), d.y + u(rng)});
    }
    return p;
}

struct Fit {
    int32_t result;
    double meanResidual;
    std::vector<jmath_vect> targets;
};

// Sentinels that a failed fit must leave in place.
constexpr double kUntouchedResidual = -123.0;
constexpr jmath_vect kUntouchedTarget = {-7.0, 9.0};

// The counts are passed separately from the arrays so that a test can hand over a bad n or m while
// the storage behind the pointers stays valid.
Fit lsFit(const Pairs &p, int32_t n, int32_t m) {
    // There is one target more than there are control points, so after a failed fit
    // expectUntouched also sees a write just past the end.
    Fit f{0, kUntouchedResidual, std::vector<jmath_vect>(p.control.size() + 1, kUntouchedTarget)};
    f.result = jmath_xformDeform_lsFitPoints(p.control.data(), n, p.src.data(), p.dst.data(), m, &f.meanResidual,
                                             f.targets.data());
    return f;
}
Fit lsFit(const Pairs &p) { return lsFit(p, p.n(), p.m()); }

// The sentinels are compared exactly: a failed fit must not write at all, and even a rounded copy
// of the old value would count as a write.
void expectUntouched(const Fit &f) {
    EXPECT_EQ(f.meanResidual, kUntouchedResidual);
    for (const jmath_vect &t : f.targets) {
        EXPECT_EQ(t.x, kUntouchedTarget.x);
        EXPECT_EQ(t.y, kUntouchedTarget.y);
    }
}

// Eigen's QR least-squares solution of the same problem: the targets (n x 2)
// and the fitted images of the sources (m x 2).
struct PairReference {
    Eigen::MatrixXd targets, images;
    double meanResidual = 0.0;
    explicit PairReference(const Pairs &p) {
        // Lambda is 0, so the reference spline interpolates its targets. The matrix is built in
        // the control points' frame, yet the targets solved from it are in image coordinates,
        // because its rows reproduce affine functions.
        const Eigen::MatrixXd a = fitMatrix(p.control, p.src, 0.0);
        Eigen::MatrixXd b(p.m(), 2);
        for (int j = 0; j < p.m(); ++j) b(j, 0) = p.dst[j].x, b(j, 1) = p.dst[j].y;
        // The x and y columns are independent least-squares problems with the same matrix, so one
        // factorisation serves both. With full column rank, which needs at least as many pairs as
        // control points, the solution is unique and can be compared target by target.
        targets = a.colPivHouseholderQr().solve(b);
        images = a * targets;
        // This is the mean of the Euclidean distances, not a root mean square, although the
        // solution minimises the sum of their squares.
        for (int j = 0; j < p.m(); ++j) meanResidual += (images.row(j) - b.row(j)).norm();
        meanResidual /= p.m();
    }
};

struct PairCase {
    const char *name;
    int nx, ny;
    double jitter;
    int pairs;
    double noise;
};

class DeformLsFitPoints : public ::testing::TestWithParam<PairCase> {};

TEST_P(DeformLsFitPoints, MatchesQrOfTheSameFitAndItsSplineMapsSourcesOntoTheFittedImages) {
    const PairCase c = GetParam();
    const Pairs p = distortedPairs(c.nx, c.ny, c.jitter, c.pairs, c.noise, 7);
    const Fit f = lsFit(p);
    // A negative result is an error code; the comparison stops here, since the outputs would still
    // hold the sentinels.
    ASSERT_GE(f.result, 0);
    const PairReference ref(p);

    Worst targets;
    for (int i = 0; i < p.n(); ++i) {
        targets.add(distance(f.targets[i], {ref.targets(i, 0), ref.targets(i, 1)}) / kScale);
    }
    EXPECT_LE(targets.value(), kAgreement);
    // The bound is relative to the reference residual, so a scene must leave some residual. The
    // noise-free scene does, because the nine targets of a 3 x 3 grid cannot follow the distortion
    // at forty sources.
    EXPECT_LE(std::fabs(f.meanResidual - ref.meanResidual), kAgreement * ref.meanResidual);

    // The interpolating spline through the fitted targets, solved in its own
    // frames, carries each source onto the image the fit computed.
    jmath_xformDeform d;
    // The targets come first and the control points second. Smoothness 0 makes the spline pass
    // through the fitted targets, which is the assumption under which the fit chose them.
    ASSERT_GE(jmath_xformDeform_constructPoints(&d, f.targets.data(), p.control.data(), p.n(), 0.0), 0);
    Worst images;
    double residual = 0.0;
    for (int j = 0; j < p.m(); ++j) {
        jmath_vect out;
        EXPECT_GE(jmath_xformDeform_mapPoint(&d, &p.src[j], &out), 0);
        images.add(distance(out, {ref.images(j, 0), ref.images(j, 1)}) / kScale);
        residual += distance(out, p.dst[j]);
    }
    jmath_xformDeform_destruct(&d);
    EXPECT_LE(images.value(), kAgreement);
    // The mean residual is recomputed from the constructed spline alone, so the number returned by
    // the fit is checked against what a caller would measure after using its targets.
    EXPECT_LE(std::fabs(residual / p.m() - f.meanResidual), kAgreement * f.meanResidual);
}

// The generator uses each case's name as part of the test name, and GoogleTest accepts only
// letters, digits and underscores there and requires the names to be unique.
INSTANTIATE_TEST_SUITE_P(Scenes, DeformLsFitPoints,
                         ::testing::Values(PairCase{"Grid4x4From300NoisyPairs", 4, 4, 0.0, 300, 1.0},
                                           PairCase{"JitteredGrid5x4From120Pairs", 5, 4, 15.0, 120, 0.5},
                                           PairCase{"Grid3x3FromExactlyDistortedPairs", 3, 3, 0.0, 40, 0.0}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(DeformLsFitPointsExact, SourcesAtTheControlPointsGiveTheDestinationsBack) {
    // Only the control grid of this scene is used; the single pair is replaced by one pair per
    // control point. The fit matrix is then the n x n identity, so the targets must equal the
    // destinations, whatever map produced them.
    Pairs p = distortedPairs(4, 3, 10.0, 1, 0.0, 3);
    p.src = p.control;
    p.dst.clear();
    for (const jmath_vect &q : p.control) p.dst.push_back(distort(q));
    const Fit f = lsFit(p);
    ASSERT_GE(f.result, 0);
    Worst err;
    for (int i = 0; i < p.n(); ++i) err.add(distance(f.targets[i], p.dst[i]) / kScale);
    EXPECT_LE(err.value(), kRounding);
    // The exact residual is zero, so a relative bound would be useless; the limit is absolute,
    // 1e-12 * 640 = 6.4e-10 pixels.
    EXPECT_LE(f.meanResidual, kRounding * kScale);
}

TEST(DeformLsFitPointsExact, AffineMapsAreReproduced) {
    struct Affine {
        const char *name;
        double a00, a01, a10, a11, tx, ty;
    };
    const Affine maps[] = {
        {"translation", 1.0, 0.0, 0.0, 1.0, 31.5, -12.25},
        {"rotation and scale", 0.9 * std::cos(0.3), -0.9 * std::sin(0.3), 0.9 * std::sin(0.3), 0.9 * std::cos(0.3),
         5.0, 80.0},
        {"general affine", 1.2, 0.35, -0.2, 0.7, -100.0, 44.0},
    };
    for (const Affine &a : maps) {
        SCOPED_TRACE(a.name);
        Pairs p = distortedPairs(4, 4, 20.0, 150, 0.0, 11);
        auto apply = [&](jmath_vect v) {
            return jmath_vect{a.a00 * v.x + a.a01 * v.y + a.tx, a.a10 * v.x + a.a11 * v.y + a.ty};
        };
        // The destinations are overwritten with an affine image of the sources. An affine map
        // belongs to the spline family, so it reaches a residual of zero, and its targets are the
        // mapped control points.
        for (int j = 0; j < p.m(); ++j) p.dst[j] = apply(p.src[j]);
        const Fit f = lsFit(p);
        ASSERT_GE(f.result, 0);
        Worst err;
        for (int i = 0; i < p.n(); ++i) err.add(distance(f.targets[i], apply(p.control[i])) / kScale);
        EXPECT_LE(err.value(), kRounding);
        EXPECT_LE(f.meanResidual, kRounding * kScale);
    }
}

// Configurations the fit cannot solve, with the numerical step's code and
// both outputs left as they were.
TEST(DeformLsFitPointsDegenerate, SingularConfigurationsFailWithTheirCodeAndWriteNothing) {
    struct Case {
        const char *name;
        std::function<void(Pairs &)> make;
        int32_t code;
    };
    // Coincident points repeat a row of the system. Points on a line make the columns x, y and 1
    // dependent: on the horizontal line the centred y column is zero, and on the diagonal the x
    // and y columns are equal. Ten pairs give a normal matrix of rank at most 10 for 16 unknowns.
    const Case cases[] = {
        {"coincident control points", [](Pairs &p) { p.control[5] = p.control[2]; }, JMATH_ERR_SINGULAR},
        {"control points on a horizontal line",
         [](Pairs &p) {
             for (size_t i = 0; i < p.control.size(); ++i) p.control[i] = {20.0 + 37.0 * static_cast<double>(i), 200.0};
         },
         JMATH_ERR_SINGULAR},
        {"control points on the diagonal",
         [](Pairs &p) {
             for (size_t i = 0; i < p.control.size(); ++i) {
                 const double t = 10.0 + 31.0 * static_cast<double>(i);
                 p.control[i] = {t, t};
             }
         },
         JMATH_ERR_SINGULAR},
        {"fewer pairs than control points",
         [](Pairs &p) {
             // Both arrays are cut together to keep source and destination paired; the count
             // passed to the fit follows from src.
             p.src.resize(10);
             p.dst.resize(10);
         },
         JMATH_ERR_SINGULAR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pairs p = distortedPairs(4, 4, 5.0, 100, 0.5, 5);
        c.make(p);
        const Fit f = lsFit(p);
        EXPECT_EQ(f.result, c.code);
        expectUntouched(f);
    }
}

TEST(DeformLsFitPointsBadInput, IsRefusedBeforeAnyWorkAndWritesNothing) {
    struct Case {
        const char *name;
        std::function<void(Pairs &, int32_t &, int32_t &)> make;
        int32_t code;
    };
    // Where both counts are bad, the code for too few control points is expected, which fixes the
    // order of the two checks. The cases near the end use only finite values, so a scan for NaN
    // and infinity lets them through and their code has to come from the arithmetic itself.
    const Case cases[] = {
        {"two control points", [](Pairs &, int32_t &n, int32_t &) { n = 2; }, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"no control points", [](Pairs &, int32_t &n, int32_t &) { n = 0; }, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"negative count", [](Pairs &, int32_t &n, int32_t &) { n = -4; }, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"few control points before no pairs", [](Pairs &, int32_t &n, int32_t &m) { n = 1, m = 0; },
         JMATH_ERR_FEW_ACTIVE_POINTS},
        {"no pairs", [](Pairs &, int32_t &, int32_t &m) { m = 0; }, JMATH_ERR_FEW_POINTS},
        {"negative pair count", [](Pairs &, int32_t &, int32_t &m) { m = -1; }, JMATH_ERR_FEW_POINTS},
        {"NaN control point", [](Pairs &p, int32_t &, int32_t &) { p.control[3].y = kNaN; }, JMATH_ERR_BAD_POINTS},
        {"infinite source", [](Pairs &p, int32_t &, int32_t &) { p.src[17].x = -kInf; }, JMATH_ERR_BAD_POINTS},
        {"NaN destination", [](Pairs &p, int32_t &, int32_t &) { p.dst.back().x = kNaN; }, JMATH_ERR_BAD_POINTS},
        {"infinite destination", [](Pairs &p, int32_t &, int32_t &) { p.dst[0].y = kInf; }, JMATH_ERR_BAD_POINTS},
        {"destinations so large that the fit overflows",
         [](Pairs &p, int32_t &, int32_t &) {
             // Each coordinate is finite, but adding two of them gives 3e308, above the largest
             // double of about 1.8e308.
             for (jmath_vect &d : p.dst) d = {1.5e308, -1.5e308};
         },
         JMATH_ERR_BAD_POINTS},
        // The sample frame holds the sources; control points this far out
        // give kernel values beyond the double range.
        {"control points too far from the sources for one frame",
         [](Pairs &p, int32_t &, int32_t &) { p.control[0] = {1e300, -1e300}; }, JMATH_ERR_BAD_POINTS},
        {"residuals that overflow",
         [](Pairs &p, int32_t &, int32_t &) {
             // Neighbouring destinations lie 3.4e308 apart, more than a double can hold, while
             // each one on its own is finite.
             for (size_t j = 0; j < p.dst.size(); ++j) p.dst[j] = {j % 2 ? 1.7e308 : -1.7e308, 0.0};
         },
         JMATH_ERR_BAD_POINTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pairs p = distortedPairs(3, 3, 5.0, 30, 0.5, 9);
        int32_t n = p.n(), m = p.m();
        c.make(p, n, m);
        const orbtest::Baseline before;
        const Fit f = lsFit(p, n, m);
        EXPECT_EQ(f.result, c.code);
        expectUntouched(f);
        orbtest::expectBackTo(before, c.name, 0);
    }
}

TEST(DeformLsFitPointsFaults, EveryAllocationFailureIsReportedWithNothingLeakedOrWritten) {
    const Pairs p = distortedPairs(3, 3, 5.0, 25, 0.5, 13);
    // The result lives outside the first callback so that the second one can inspect the outputs
    // of the call that has just failed. Each call starts from fresh sentinels, because lsFit
    // builds a new Fit.
    Fit last;
    orbtest::expectAllocationFailuresHandled([&] {
        last = lsFit(p);
        return last.result;
    },
                                             [&] { expectUntouched(last); });
}

// ---- The matrices -----------------------------------------------------------------------

struct Mats {
    jmath_nmmatrix system, eval;
    jmath_xformLinear sampleDenorm, targetDenorm;
    Mats() {
        // The matrices have to be constructed before the build call and destructed after it
        // whether or not it succeeds; the constructor and destructor pair these steps.
        jmath_nmmatrix_construct(&system);
        jmath_nmmatrix_construct(&eval);
        // Six distinct marker values fill both maps. The failure tests read the first, tx == 3,
        // and the last, matrix.a11 == 8, to see that nothing was written.
        sampleDenorm = targetDenorm = jmath_xformLinear{3.0, 4.0, {5.0, 6.0, 7.0, 8.0}};
    }
    ~Mats() {
        jmath_nmmatrix_destruct(&system);
        jmath_nmmatrix_destruct(&eval);
    }
    // A copy would hold the same row storage, and both destructors would then release it.
    Mats(const Mats &) = delete;
    Mats &operator=(const Mats &) = delete;
    // The targets may be null; the matrices do not depend on them, and targetDenorm is then
    // expected to be the identity.
    int32_t build(const Pairs &p, const jmath_vect *targets, int32_t n, int32_t m, double lambda) {
        return jmath_xformDeform_buildAllMats(p.control.data(), targets, n, p.src.data(), m, &system, &eval,
                                              &sampleDenorm, &targetDenorm, lambda);
    }
    Eigen::MatrixXd toEigen(const jmath_nmmatrix &a) const {
        Eigen::MatrixXd e(a.numRows, a.numColumns);
        for (int i = 0; i < a.numRows; ++i)
            for (int j = 0; j < a.numColumns; ++j) e(i, j) = a.rows[i][j];
        return e;
    }
};

double relativeDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    // A shape mismatch becomes an infinite difference, which fails the caller's bound instead of
    // tripping Eigen's size assertion. The second argument is the reference that sets the scale
    // and must have a non-zero entry.
    if (a.rows() != b.rows() || a.cols() != b.cols()) return kInf;
    return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

TEST(DeformBuildAllMats, BuildsBothMatricesInTheSampleFrameAndTheMapsBackFromBothFrames) {
    const Pairs p = distortedPairs(4, 3, 12.0, 50, 0.0, 21);
    const double lambda = 0.25;
    // Here the frame is that of the samples, unlike fitMatrix, which uses the control points'
    // frame. The control points are therefore mapped with sampleFrame before the expected matrices
    // are built.
    const Frame sampleFrame(p.src);
    const std::vector<jmath_vect> q = mapped(sampleFrame, p.control);
    auto expectMapsBack = [](const jmath_xformLinear &denorm, const Frame &frame, const std::vector<jmath_vect> &pts) {
        Worst err;
        for (const jmath_vect &v : pts) {
            jmath_vect back;
            // The point goes into the frame with the test's formula and comes back with the
            // library's map, so the two agree only if the library chose the same centre and scale.
            const jmath_vect normalised = frame.to(v);
            EXPECT_GE(jmath_xformLinear_mapPoint(&denorm, &normalised, &back), 0);
            err.add(distance(back, v) / kScale);
        }
        EXPECT_LE(err.value(), kFormulaUlps);
    };

    {
        SCOPED_TRACE("without targets");
        Mats mats;
        ASSERT_GE(mats.build(p, nullptr, p.n(), p.m(), lambda), 0);
        EXPECT_LE(relativeDifference(mats.toEigen(mats.system), systemMatrix(q, lambda)), kFormulaUlps);
        EXPECT_LE(relativeDifference(mats.toEigen(mats.eval), evalMatrix(q, mapped(sampleFrame, p.src))),
                  kFormulaUlps);
        expectMapsBack(mats.sampleDenorm, sampleFrame, p.src);
        // Starting at 0 means that a getter which writes nothing fails the check below.
        int32_t identity = 0;
        jmath_xformLinear_getIsIdentity(&mats.targetDenorm, &identity);
        EXPECT_EQ(identity, 1);
    }
    {
        SCOPED_TRACE("with targets");
        Mats mats;
        // Targets, one per control point: the first destinations.
        const std::vector<jmath_vect> targets(p.dst.begin(), p.dst.begin() + p.n());
        ASSERT_GE(mats.build(p, targets.data(), p.n(), p.m(), lambda), 0);
        expectMapsBack(mats.targetDenorm, Frame(targets), targets);
        expectMapsBack(mats.sampleDenorm, sampleFrame, p.src);
    }
}

TEST(DeformBuildAllMats, BadInputIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        int32_t n, m;
        double lambda;
        bool nanControl;
        int32_t code;
    };
    // Negative and NaN smoothness share one code, while infinite smoothness is reported as a bad
    // value. The counts in the valid columns match the scene: nine control points from the 3 x 3
    // grid and twenty samples.
    const Case cases[] = {
        {"two control points", 2, 20, 0.0, false, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"no samples", 9, 0, 0.0, false, JMATH_ERR_FEW_POINTS},
        {"negative smoothness", 9, 20, -1.0, false, JMATH_ERR_NEGATIVE_SMOOTHNESS},
        {"NaN smoothness", 9, 20, kNaN, false, JMATH_ERR_NEGATIVE_SMOOTHNESS},
        {"infinite smoothness", 9, 20, kInf, false, JMATH_ERR_BAD_POINTS},
        {"NaN control point", 9, 20, 0.0, true, JMATH_ERR_BAD_POINTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pairs p = distortedPairs(3, 3, 0.0, 20, 0.0, 2);
        if (c.nanControl) p.control[4].x = kNaN;
        Mats mats;
        EXPECT_EQ(mats.build(p, nullptr, c.n, c.m, c.lambda), c.code);
        // Zero rows is the state in which Mats constructs the matrices, so a refused call must not
        // have resized them.
        EXPECT_EQ(mats.system.numRows, 0);
        EXPECT_EQ(mats.eval.numRows, 0);
        EXPECT_EQ(mats.sampleDenorm.tx, 3.0);
        EXPECT_EQ(mats.targetDenorm.matrix.a11, 8.0);
    }
}

// Finite points so far apart that a frame's map cannot be taken back within
// the double range: the code of points beyond the double range, whether the
// samples or the targets are so spread, and the frames untouched.
TEST(DeformBuildAllMats, FinitePointsBeyondTheFrameRangeAreBadPoints) {
    // Each corner is sqrt 2 / 5, or 0.28 of the largest double, away from the centre. Every single
    // distance is finite, but a sum of four reaches 1.13 times the largest double and overflows.
    const double huge = std::numeric_limits<double>::max() / 5.0;
    const std::vector<jmath_vect> far = {{-huge, -huge}, {huge, -huge}, {huge, huge}, {-huge, huge}};
    for (const bool samplesFar : {true, false}) {
        SCOPED_TRACE(samplesFar ? "samples" : "targets");
        // The 2 x 2 grid and four pairs match the four far points, so these can replace either the
        // samples or the targets without changing a count.
        Pairs p = distortedPairs(2, 2, 0.0, 4, 0.0, 3);
        if (samplesFar) p.src = far;
        const std::vector<jmath_vect> targets = samplesFar ? p.dst : far;
        Mats mats;
        EXPECT_EQ(mats.build(p, targets.data(), p.n(), p.m(), 0.0), JMATH_ERR_BAD_POINTS);
        EXPECT_EQ(mats.sampleDenorm.tx, 3.0);
        EXPECT_EQ(mats.targetDenorm.matrix.a11, 8.0);
    }
}

TEST(DeformBuildAllMats, EveryAllocationFailureIsReportedWithNothingLeaked) {
    const Pairs p = distortedPairs(3, 3, 5.0, 20, 0.5, 4);
    const std::vector<jmath_vect> targets(p.dst.begin(), p.dst.begin() + p.n());
    for (const jmath_vect *t : {static_cast<const jmath_vect *>(nullptr), targets.data()}) {
        orbtest::expectAllocationFailuresHandled([&] {
            // The matrices are created inside the callback, so every attempt starts from empty
            // ones and its destructor runs before the callback returns.
            Mats mats;
            return mats.build(p, t, p.n(), p.m(), 0.1);
        });
    }
}

// ---- The line fit -----------------------------------------------------------------------

// Observations: each sample's image under the distortion must lie on a line
// through a point slid along it, at a random angle.
struct Lines {
    // The angle is that of the line's normal: an observation's residual is weight * (cos(angle) *
    // (x - line.x) + sin(angle) * (y - line.y)) at the mapped sample (x, y). Angle 0 thus
    // describes a vertical line. The four observation arrays run in parallel.
    std::vector<jmath_vect> control, line, sample;
    std::vector<double> angle, weight;
    double smoothness = 0.0;
    // The counts are kept apart from the arrays so that a test can pass a bad one. add() and
    // remove() bring m back in step with the observations, whereas n is set by whoever fills the
    // control points.
    int32_t n = 0, m = 0;
    bool nullWeights = false;  // pass no weight array: every weight 1

    void add(jmath_vect s, jmath_vect l, double theta, double w) {
        sample.push_back(s), line.push_back(l), angle.push_back(theta), weight.push_back(w);
        m = static_cast<int32_t>(sample.size());
    }
    void remove(int j) {
        sample.erase(sample.begin() + j), line.erase(line.begin() + j);
        angle.erase(angle.begin() + j), weight.erase(weight.begin() + j);
        m = static_cast<int32_t>(sample.size());
    }
    int32_t construct(jmath_xformDeform *self) const {
        return jmath_xformDeform_constructLSPt2Line(self, control.data(), n, line.data(), angle.data(), sample.data(),
                                                    nullWeights ? nullptr : weight.data(), m, smoothness);
    }
};

Lines distortedLines(int nx, int ny, int count, double smoothness, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, kPi), slide(-60.0, 60.0), weight(0.5, 2.0);
    Lines l;
    l.control = grid(nx, ny, 8.0, rng);
    l.n = static_cast<int32_t>(l.control.size());
    l.smoothness = smoothness;
    // The samples are all drawn before the first angle, since the range is evaluated once ahead of
    // the loop.
    for (const jmath_vect &s : scatter(count, rng)) {
        const double theta = angle(rng), t = slide(rng);
        const jmath_vect d = distort(s);
        // The line point moves along (-sin theta, cos theta), which is perpendicular to the
        // normal, so the distorted sample stays on the line. With theta = 0 and t = 10 the point
        // is (d.x, d.y + 10) on the vertical line through d.x.
        l.add(s, {d.x - t * std::sin(theta), d.y + t * std::cos(theta)}, theta, weight(rng));
    }
    return l;
}

// Unconstructed storage that destructs the object if a call constructed it.
class Storage {
  public:
    // A fixed byte pattern fills the whole object, padding included, which lets untouched()
    // compare raw memory afterwards.
    Storage() { std::memset(&object_, 0xA5, sizeof object_); }
    ~Storage() {
        // Without a successful construction the object still holds pattern bytes or the remains of
        // a failed call, and destructing it would treat them as live pointers.
        if (constructed_) jmath_xformDeform_destruct(&object_);
    }
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    int32_t construct(const Lines &l) {
        const int32_t r = l.construct(&object_);
        // Call this once per Storage: a second successful call would overwrite the first object
        // without destructing it.
        constructed_ = r >= 0;
        return r;
    }
    bool untouched() const {
        unsigned char pattern[sizeof(jmath_xformDeform)];
        std::memset(pattern, 0xA5, sizeof pattern);
        return std::memcmp(pattern, &object_, sizeof pattern) == 0;
    }
    const jmath_xformDeform *get() const { return &object_; }
    // Valid only after a successful construction, because numPoints and the pointer are read from
    // the object. The copy lets the targets be compared without touching the library's storage.
    std::vector<jmath_vect> targets() const {
        return std::vector<jmath_vect>(object_.targetPoints, object_.targetPoints + object_.numPoints);
    }

  private:
    jmath_xformDeform object_;
    bool constructed_ = false;
};

// The minimiser of the same objective by a QR of the design matrix (not of
// its normal equations), with the unknowns in the line points' frame and
// the minimum-norm answer where the lines leave directions free.
struct LineReference {
    Eigen::MatrixXd d;
    Eigen::VectorXd b;
    std::vector<jmath_vect> targets;
    double objective = 0.0;

    explicit LineReference(const Lines &l) {
        const Eigen::MatrixXd a = fitMatrix(l.control, l.sample, l.smoothness);
        const Frame f(l.line);
        // The unknown vector holds the n x coordinates of the targets first and the n y
        // coordinates after them. A line couples x and y, so they cannot be solved separately as
        // in the pair fit.
        d.resize(l.m, 2 * l.n);
        b.resize(l.m);
        for (int j = 0; j < l.m; ++j) {
            const double c = l.weight[j] * std::cos(l.angle[j]), s = l.weight[j] * std::sin(l.angle[j]);
            // Row j times the unknowns is c * fx + s * fy for the mapped sample, and b(j) is the
            // same expression at the line point. Their difference is the weighted signed distance
            // to the line, in the frame's units.
            d.row(j) << c * a.row(j), s * a.row(j);
            const jmath_vect p = f.to(l.line[j]);
            b(j) = c * p.x + s * p.y;
        }
        // The complete orthogonal decomposition returns the minimum-norm solution when columns are
        // dependent; a plain pivoted QR would set some unknowns to zero and give another answer.
        // The norm is measured in the line points' frame, so free directions settle at their
        // centroid.
        const Eigen::VectorXd x = d.completeOrthogonalDecomposition().solve(b);
        for (int k = 0; k < l.n; ++k) targets.push_back(f.from({x(k), x(l.n + k)}));
        // Distances in the frame are s times those in the image, so their squares are divided by s
        // * s to give an objective in image units.
        objective = (d * x - b).squaredNorm() / (f.s * f.s);
        frame = f;
    }
    // The objective of targets in caller coordinates.
    double objectiveOf(const std::vector<jmath_vect> &t) const {
        // The targets are taken into the frame used for the design matrix, so the value is
        // directly comparable with objective. The list must hold as many targets as there are
        // control points, or the product below has mismatched sizes.
        Eigen::VectorXd x(d.cols());
        const int n = static_cast<int>(t.size());
        for (int k = 0; k < n; ++k) {
            const jmath_vect p = frame.to(t[k]);
            x(k) = p.x, x(n + k) = p.y;
        }
        return (d * x - b).squaredNorm() / (frame.s * frame.s);
    }
    // Frame has no default constructor, so the member starts from a single point at the origin and
    // the constructor's last statement assigns the real frame.
    Frame frame{std::vector<jmath_vect>{{0.0, 0.0}}};
};

double worstTargetDifference(const std::vector<jmath_vect> &a, const std::vector<jmath_vect> &b) {
    if (a.size() != b.size()) return kInf;
    Worst err;
    for (size_t i = 0; i < a.size(); ++i) err.add(distance(a[i], b[i]) / kScale);
    return err.value();
}

TEST(DeformLsPt2Line, MatchesQrOfTheSameObjectiveWithAndWithoutSmoothing) {
    for (const double lambda : {0.0, 0.05, 2.0}) {
        SCOPED_TRACE(lambda);
        const Lines l = distortedLines(4, 4, 300, lambda, 31);
        Storage s;
        ASSERT_GE(s.construct(l), 0);
        const LineReference ref(l);
        EXPECT_LE(worstTargetDifference(s.targets(), ref.targets), kAgreement);
        // Nearly equal targets could still cost noticeably more, so the objective is checked as
        // well. As the reference is the minimum, an error in the targets raises it only to second
        // order.
        EXPECT_LE(std::fabs(ref.objectiveOf(s.targets()) - ref.objective), kAgreement * ref.objective);

        // The NaN makes the comparison fail if the getter writes nothing.
        double smoothness = kNaN;
        jmath_xformDeform_getSmoothness(s.get(), &smoothness);
        EXPECT_EQ(smoothness, lambda);
        for (int i = 0; i < l.n; ++i) EXPECT_NE(s.get()->activeFlags[i], 0) << i;
    }
}

// The objective of a fitted object itself: its mapped samples against their
// lines, in caller coordinates, independent of the smoothness it was solved
// with.
double lineObjective(const jmath_xformDeform *x, const Lines &l) {
    double sum = 0.0;
    for (int j = 0; j < l.m; ++j) {
        // If the map call writes no output, the NaN passes into the sum and the bounds on the
        // objective fail.
        jmath_vect f{kNaN, kNaN};
        EXPECT_GE(jmath_xformDeform_mapPoint(x, &l.sample[j], &f), 0);
        // The weight is inside the square, so an observation of weight 2 counts as much as four of
        // weight 1.
        const double r = l.weight[j] * (std::cos(l.angle[j]) * (f.x - l.line[j].x) +
                                        std::sin(l.angle[j]) * (f.y - l.line[j].y));
        sum += r * r;
    }
    return sum;
}

// The affine map minimising the same objective, by QR of its 6-column design
// matrix (centred coordinates), and its objective.
struct AffineLineFit {
    Eigen::Matrix<double, 2, 3> map;
    double objective = 0.0;
    explicit AffineLineFit(const Lines &l) {
        Eigen::MatrixXd d(l.m, 6);
        Eigen::VectorXd b(l.m);
        for (int j = 0; j < l.m; ++j) {
            const double c = l.weight[j] * std::cos(l.angle[j]), s = l.weight[j] * std::sin(l.angle[j]);
            const double x = l.sample[j].x - kCentreX, y = l.sample[j].y - kCentreY;
            // The unknowns are the rows of the map in order: two coefficients and a shift for x,
            // then the same for y. Centring keeps the coordinate columns nearly free of the
            // constant one, which improves the conditioning of the QR.
            d.row(j) << c * x, c * y, c, s * x, s * y, s;
            b(j) = c * (l.line[j].x - kCentreX) + s * (l.line[j].y - kCentreY);
        }
        const Eigen::VectorXd a = d.colPivHouseholderQr().solve(b);
        map << a(0), a(1), a(2), a(3), a(4), a(5);
        objective = (d * a - b).squaredNorm();
    }
    jmath_vect apply(jmath_vect p) const {
        const double x = p.x - kCentreX, y = p.y - kCentreY;
        return {map(0, 0) * x + map(0, 1) * y + map(0, 2) + kCentreX, map(1, 0) * x + map(1, 1) * y + map(1, 2) + kCentreY};
    }
    static constexpr double kCentreX = 320.0, kCentreY = 240.0;
};

// Every spline of the family is reachable at every smoothness, so no fit can
// beat the interpolating one's objective, and the affine maps are reachable
// too, so none may do worse than the best affine map: the broken solve of
// strong smoothing sent every sample to one point. Where the smoothing makes
// the radial part unresolvable (1e15) the fit is that affine map.
TEST(DeformLsPt2Line, StrongSmoothingStaysBetweenTheSplineAndTheAffineOptimum) {
    Lines l = distortedLines(4, 4, 300, 0.0, 33);
    // The reference must be computed while l.smoothness is still 0, because the loop below
    // overwrites it. It gives the lowest objective that any choice of targets can reach with these
    // control points.
    const LineReference optimum(l);
    const AffineLineFit affine(l);
    // The scene must not be affine itself; otherwise the two bounds would coincide and the checks
    // between them would prove nothing.
    ASSERT_LT(optimum.objective, affine.objective);
    for (const double lambda : {0.0, 1e-3, 1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e15}) {
        SCOPED_TRACE(lambda);
        l.smoothness = lambda;
        Storage s;
        ASSERT_GE(s.construct(l), 0);
        const double objective = lineObjective(s.get(), l);
        EXPECT_GE(objective, optimum.objective * (1.0 - kAgreement));
        EXPECT_LE(objective, affine.objective * (1.0 + kAgreement));
        if (lambda == 1e15) {
            std::mt19937_64 rng(6);
            Worst err;
            // The comparison uses new points rather than the fitted samples, so the whole map has
            // to be affine and not just its values at the observations.
            for (const jmath_vect &p : scatter(40, rng)) {
                jmath_vect out{kNaN, kNaN};
                EXPECT_GE(jmath_xformDeform_mapPoint(s.get(), &p, &out), 0);
                err.add(distance(out, affine.apply(p)) / kScale);
            }
            EXPECT_LE(err.value(), kAgreement);
        }
    }
}

TEST(DeformLsPt2Line, LinePointsAtTheSamplesGiveTheIdentity) {
    Lines l = distortedLines(4, 3, 200, 0.0, 41);
    // Each sample now lies on its own line, so the identity has an objective of zero. With 200
    // observations for 24 unknowns the targets are expected to be the control points themselves.
    l.line = l.sample;
    Storage s;
    ASSERT_GE(s.construct(l), 0);
    EXPECT_LE(worstTargetDifference(s.targets(), l.control), kRounding);
    std::mt19937_64 rng(5);
    Worst err;
    for (const jmath_vect &p : scatter(50, rng)) {
        jmath_vect out;
        EXPECT_GE(jmath_xformDeform_mapPoint(s.get(), &p, &out), 0);
        err.add(distance(out, p) / kScale);
    }
    EXPECT_LE(err.value(), kRounding);
}

// Pairs of observation sets that describe the same least-squares problem.
TEST(DeformLsPt2Line, EquivalentObservationsGiveTheSameFit) {
    struct Case {
        const char *name;
        std::function<void(Lines &)> first, second;
    };
    const auto none = [](Lines &) {};
    // Weights enter the objective squared, so two copies of weight w add 2 * w * w, the same as
    // one observation of weight sqrt 2 * w. Each case changes two copies of one scene, and the two
    // fits need to agree only to rounding.
    const Case cases[] = {
        {"an observation of weight 0 is no observation",
         [](Lines &l) { l.add({100.0, 100.0}, {900.0, -50.0}, 0.7, 0.0); }, none},
        {"the weight of an observation given twice is sqrt 2 of the weight",
         [](Lines &l) { l.add(l.sample[3], l.line[3], l.angle[3], l.weight[3]); },
         [](Lines &l) { l.weight[3] *= std::sqrt(2.0); }},
        {"theta + pi is the same line",
         [](Lines &l) {
             // Adding pi negates both the cosine and the sine, so the residual changes sign and
             // its square stays the same.
             for (double &a : l.angle) a += kPi;
         },
         none},
        {"line points slide along their lines",
         [](Lines &l) {
             for (int j = 0; j < l.m; ++j) {
                 // The shift runs along the direction perpendicular to the normal, by up to 25
                 // pixels either way and different from line to line. It changes the centroid and
                 // scale of the line points, and thus their frame, but not the problem.
                 const double t = 25.0 * std::sin(3.0 * j);
                 l.line[j].x -= t * std::sin(l.angle[j]);
                 l.line[j].y += t * std::cos(l.angle[j]);
             }
         },
         none},
        {"no weight array is weight 1 everywhere",
         [](Lines &l) {
             for (double &w : l.weight) w = 1.0;
         },
         [](Lines &l) {
             // With NaN in the unused weights, a fit that read them despite the null pointer would
             // show it in its result.
             for (double &w : l.weight) w = std::numeric_limits<double>::quiet_NaN();  // not to be read
             l.nullWeights = true;
         }},
        {"the order of the observations",
         [](Lines &l) {
             // The reversed arrays are read from l and written to a copy, since assigning a vector
             // from its own range is not allowed.
             Lines r = l;
             r.sample.assign(l.sample.rbegin(), l.sample.rend());
             r.line.assign(l.line.rbegin(), l.line.rend());
             r.angle.assign(l.angle.rbegin(), l.angle.rend());
             r.weight.assign(l.weight.rbegin(), l.weight.rend());
             l = r;
         },
         none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lines a = distortedLines(4, 4, 250, 0.1, 51), b = a;
        c.first(a);
        c.second(b);
        Storage sa, sb;
        ASSERT_GE(sa.construct(a), 0);
        ASSERT_GE(sb.construct(b), 0);
        EXPECT_LE(worstTargetDifference(sa.targets(), sb.targets()), kRounding);
    }
}

// The normal matrix is singular; the fit still succeeds with the minimum-
// norm solution of the lines' frame and the least objective there is.
TEST(DeformLsPt2Line, UndeterminedDirectionsGetTheMinimumNormAnswerWithoutNaN) {
    struct Case {
        const char *name;
        std::function<void(Lines &)> make;
    };
    // Parallel lines constrain only one combination of x and y for each target, so half of the
    // unknowns stay free. Twenty observations leave at least 12 of the 32 unknowns of a 4 x 4 grid
    // undetermined.
    const Case cases[] = {
        {"all lines parallel",
         [](Lines &l) {
             for (double &a : l.angle) a = 0.4;
         }},
        {"all lines vertical",
         [](Lines &l) {
             // At angle 0 the sine is zero, so the columns of the y unknowns vanish. The
             // minimum-norm answer sets them to 0 in the frame, which places every target at the
             // mean y of the line points.
             for (double &a : l.angle) a = 0.0;
         }},
        {"fewer observations than unknowns",
         [](Lines &l) {
             while (l.m > 20) l.remove(l.m - 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lines l = distortedLines(4, 4, 200, 0.0, 61);
        c.make(l);
        Storage s;
        ASSERT_GE(s.construct(l), 0);
        const LineReference ref(l);
        EXPECT_LE(worstTargetDifference(s.targets(), ref.targets), kAgreement);
        // Twenty observations can be met exactly by 32 unknowns, so the reference objective may be
        // practically zero. The added 1.0 supplies an absolute tolerance for that case.
        EXPECT_LE(std::fabs(ref.objectiveOf(s.targets()) - ref.objective), kAgreement * (1.0 + ref.objective));
    }
}

TEST(DeformLsPt2Line, SingularControlPointsTakeInitsPseudoInverse) {
    Lines l = distortedLines(4, 4, 200, 0.0, 71);
    // Two equal control points make the pair fit fail with JMATH_ERR_SINGULAR, whereas this
    // constructor is expected to succeed. Only finiteness is checked, as the targets of the
    // coincident points are not determined separately.
    l.control[6] = l.control[5];
    Storage s;
    EXPECT_GE(s.construct(l), 0);
    for (const jmath_vect &t : s.targets()) EXPECT_TRUE(std::isfinite(t.x) && std::isfinite(t.y));
}

TEST(DeformLsPt2Line, BadInputIsRefusedBeforeTheStorageIsTouched) {
    struct Case {
        const char *name;
        std::function<void(Lines &)> make;
        int32_t code;
    };
    // Negative and NaN smoothness have their own code, and infinite smoothness falls under bad
    // points, as in buildAllMats. The counts are changed without resizing the arrays.
    const Case cases[] = {
        {"two control points", [](Lines &l) { l.n = 2; }, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"negative count", [](Lines &l) { l.n = -1; }, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"no observations", [](Lines &l) { l.m = 0; }, JMATH_ERR_FEW_POINTS},
        {"negative observation count", [](Lines &l) { l.m = -3; }, JMATH_ERR_FEW_POINTS},
        {"negative smoothness", [](Lines &l) { l.smoothness = -0.5; }, JMATH_ERR_NEGATIVE_SMOOTHNESS},
        {"NaN smoothness", [](Lines &l) { l.smoothness = kNaN; }, JMATH_ERR_NEGATIVE_SMOOTHNESS},
        {"infinite smoothness", [](Lines &l) { l.smoothness = kInf; }, JMATH_ERR_BAD_POINTS},
        {"NaN control point", [](Lines &l) { l.control[2].x = kNaN; }, JMATH_ERR_BAD_POINTS},
        {"infinite line point", [](Lines &l) { l.line[7].y = kInf; }, JMATH_ERR_BAD_POINTS},
        {"NaN angle", [](Lines &l) { l.angle[0] = kNaN; }, JMATH_ERR_BAD_POINTS},
        {"infinite angle", [](Lines &l) { l.angle[9] = -kInf; }, JMATH_ERR_BAD_POINTS},
        {"NaN sample", [](Lines &l) { l.sample.back().y = kNaN; }, JMATH_ERR_BAD_POINTS},
        {"infinite weight", [](Lines &l) { l.weight[4] = kInf; }, JMATH_ERR_BAD_POINTS},
        {"NaN weight", [](Lines &l) { l.weight[5] = kNaN; }, JMATH_ERR_BAD_POINTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lines l = distortedLines(3, 3, 40, 0.0, 81);
        c.make(l);
        const orbtest::Baseline before;
        Storage s;
        EXPECT_EQ(s.construct(l), c.code);
        // The whole object is compared byte by byte, so the checks on the input have to come
        // before the first write to it.
        EXPECT_TRUE(s.untouched());
        orbtest::expectBackTo(before, c.name, 0);
    }
}

// Finite input whose normal matrix leaves the double range is found only by
// the numerical steps: the same code, and the object destroyed again.
TEST(DeformLsPt2Line, FiniteInputBeyondTheDoubleRangeIsBadPoints) {
    Lines l = distortedLines(3, 3, 40, 0.0, 81);
    // The weight is finite and passes a check for infinity, but its square overflows. The storage
    // is not required to be untouched here, because the failure comes after construction has
    // begun.
    l.weight[4] = std::numeric_limits<double>::max();
    const orbtest::Baseline before;
    Storage s;
    EXPECT_EQ(s.construct(l), JMATH_ERR_BAD_POINTS);
    orbtest::expectBackTo(before, "overflowing weight", 0);
}

TEST(DeformLsPt2Line, EveryAllocationFailureLeavesTheStorageUnconstructed) {
    for (const bool nullWeights : {false, true}) {
        SCOPED_TRACE(nullWeights ? "no weights" : "weights");
        Lines l = distortedLines(3, 3, 30, 0.1, 91);
        l.nullWeights = nullWeights;
        orbtest::expectAllocationFailuresHandled([&] {
            // Each attempt gets fresh storage, whose destructor releases the object only if that
            // attempt succeeded. A failed call must have freed everything itself.
            Storage s;
            return s.construct(l);
        });
    }
}

TEST(DeformConstructLSPts, IsTheIdentity) {
    const orbtest::Baseline before;
    {
        jmath_xformDeform d;
        ASSERT_GE(jmath_xformDeform_constructLSPts(&d), 0);
        EXPECT_EQ(d.numPoints, 0);
        const jmath_vect in = {12.5, -3.0};
        // The output starts at values different from the input, so a call that writes nothing
        // fails. The comparison is exact because an identity without control points has no
        // arithmetic to round.
        jmath_vect out = {0.0, 0.0};
        EXPECT_GE(jmath_xformDeform_mapPoint(&d, &in, &out), 0);
        EXPECT_EQ(out.x, in.x);
        EXPECT_EQ(out.y, in.y);
        jmath_xformDeform_destruct(&d);
    }
    orbtest::expectBackTo(before, "construct and destruct", 0);
}

}  // namespace
