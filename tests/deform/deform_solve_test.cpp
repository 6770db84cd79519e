// The spline's solve at the edges of its range: smoothness from 0 to 1e15
// against a spline solved in long double by eliminating the affine border
// (independent of the library's double-precision solve), the large-smoothness
// limit against the least-squares affine map, and the residual at the
// control points as the number of points grows.

#include "deformSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using deformtest::affineFit;
using deformtest::coordinateScale;
using deformtest::deactivateEvery;
using deformtest::lensPairs;
using deformtest::mapAll;
using deformtest::mapObject;
using deformtest::maxDifference;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::Spline;
using deformtest::through;

using Real = long double;
using RealMatrix = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;

// The library's double solve beside the long double one, mapped at the same
// points: rounding of a well-conditioned reduced system, far inside this
// share of the coordinate scale.
constexpr double kReference = 1e-10;
// At smoothness 1e15 the radial part is about 1e-15 of the affine part: the
// spline and the least-squares affine map differ by rounding only.
constexpr double kAffineLimit = 1e-10;
// Residual at the active control points (smoothness 0) beside the spread of
// the points, up to 1000 of them: what a direct solve of the system keeps
// (the stored inverse alone left 3e-10 of the spread at n = 1000).
constexpr double kInterpolation = 1e-11;

// The smoothing spline of the active pairs in long double: the frames of
// the library (input: all control points; output: active targets), the
// kernel block reduced to the null space of the affine border by a full
// Householder basis, solved by LDL^T, the affine part by least squares of
// what remains.
class EliminatedReference {
  public:
    EliminatedReference(const Pairs &p, double smoothness) {
        in_ = frameOf(p.src, p, false);
        out_ = frameOf(p.dst, p, true);
        for (int i = 0; i < p.count(); ++i) {
            if (!p.active(i)) continue;
            centres_.push_back(toFrame(in_, p.src[i]));
            targets_.push_back(toFrame(out_, p.dst[i]));
        }
        const Eigen::Index m = static_cast<Eigen::Index>(centres_.size());
        RealMatrix k(m, m), q(m, 3), t(m, 2);
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = 0; j < m; ++j) k(i, j) = i == j ? Real(smoothness) : kernel(centres_, i, j);
            q(i, 0) = centres_[i][0];
            q(i, 1) = centres_[i][1];
            q(i, 2) = 1;
            t(i, 0) = targets_[i][0];
            t(i, 1) = targets_[i][1];
        }
        const Eigen::HouseholderQR<RealMatrix> qr(q);
        const RealMatrix basis = qr.householderQ() * RealMatrix::Identity(m, m);
        const RealMatrix w1 = basis.leftCols(3), w2 = basis.rightCols(m - 3);
        const RealMatrix gamma = (w2.transpose() * k * w2).ldlt().solve(w2.transpose() * t);
        weights_ = w2 * gamma;
        affine_ = q.colPivHouseholderQr().solve(RealMatrix(t - k * weights_));
    }

    jmath_vect map(jmath_vect p) const {
        const Point u = toFrame(in_, p);
        Real x = affine_(2, 0) + affine_(0, 0) * u[0] + affine_(1, 0) * u[1];
        Real y = affine_(2, 1) + affine_(0, 1) * u[0] + affine_(1, 1) * u[1];
        for (size_t i = 0; i < centres_.size(); ++i) {
            const Real k = kernelAt(u, centres_[i]);
            x += weights_(static_cast<Eigen::Index>(i), 0) * k;
            y += weights_(static_cast<Eigen::Index>(i), 1) * k;
        }
        return {static_cast<double>(x / out_.scale + out_.cx), static_cast<double>(y / out_.scale + out_.cy)};
    }

  private:
    using Point = std::array<Real, 2>;
    struct Frame {
        Real scale, cx, cy;
    };
    static Real kernelAt(const Point &a, const Point &b) {
        const Real dx = a[0] - b[0], dy = a[1] - b[1], d = dx * dx + dy * dy;
        return d >= Real(1e-15) ? d * std::log(d) / std::log(Real(2)) : Real(0);
    }
    static Real kernel(const std::vector<Point> &c, Eigen::Index i, Eigen::Index j) {
        return kernelAt(c[static_cast<size_t>(i)], c[static_cast<size_t>(j)]);
    }
    static Frame frameOf(const std::vector<jmath_vect> &points, const Pairs &p, bool activeOnly) {
        Real sx = 0, sy = 0, count = 0;
        for (int i = 0; i < p.count(); ++i) {
            if (activeOnly && !p.active(i)) continue;
            sx += points[i].x;
            sy += points[i].y;
            count += 1;
        }
        const Real cx = sx / count, cy = sy / count;
        Real spread = 0;
        for (int i = 0; i < p.count(); ++i) {
            if (activeOnly && !p.active(i)) continue;
            spread += std::hypot(points[i].x - cx, points[i].y - cy);
        }
        return {std::sqrt(Real(2)) * count / spread, cx, cy};
    }
    static Point toFrame(const Frame &f, jmath_vect p) { return {(p.x - f.cx) * f.scale, (p.y - f.cy) * f.scale}; }

    Frame in_{}, out_{};
    std::vector<Point> centres_, targets_;
    RealMatrix weights_, affine_;
};

struct SmoothnessCase {
    double smoothness;
    int inactiveEvery;  // 0: all active
};

class DeformSolveSmoothness : public ::testing::TestWithParam<SmoothnessCase> {};

// From about 1e8 on an LU of the whole system calls it singular, and its
// pseudo-inverse dropped the affine part: every point went to the targets'
// centroid, reported as success.
TEST_P(DeformSolveSmoothness, MapsAsTheSplineSolvedInLongDouble) {
    const SmoothnessCase c = GetParam();
    Pairs p = lensPairs(50, 150, 6.0);
    if (c.inactiveEvery > 0) deactivateEvery(p, c.inactiveEvery);
    Spline s(p, c.smoothness);
    ASSERT_GE(s.result(), 0);
    const EliminatedReference reference(p, c.smoothness);
    std::vector<jmath_vect> queries = probePoints(60);
    queries.insert(queries.end(), p.src.begin(), p.src.end());
    std::vector<jmath_vect> expected;
    for (const jmath_vect &q : queries) expected.push_back(reference.map(q));
    EXPECT_LE(maxDifference(mapAll(s.get(), queries), expected), kReference * coordinateScale(p.dst));
}

std::vector<SmoothnessCase> smoothnessCases() {
    std::vector<SmoothnessCase> cases;
    for (const int inactiveEvery : {0, 6}) {
        for (const double smoothness : {0.0, 1e-3, 1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e15}) {
            cases.push_back({smoothness, inactiveEvery});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DeformSolveSmoothness, ::testing::ValuesIn(smoothnessCases()), [](const auto &p) {
    const SmoothnessCase &c = p.param;
    std::string name = c.smoothness == 0.0 ? "Zero" : "1e" + std::to_string(static_cast<int>(std::log10(c.smoothness)));
    const size_t minus = name.find('-');
    if (minus != std::string::npos) name.replace(minus, 1, "Minus");
    return name + (c.inactiveEvery > 0 ? "Inactive" : "");
});

TEST(DeformSolveSmoothness, HugeSmoothnessGivesTheLeastSquaresAffineMapAndItsJacobian) {
    for (const int inactiveEvery : {0, 5}) {
        Pairs p = lensPairs(50, 151, 6.0);
        if (inactiveEvery > 0) deactivateEvery(p, inactiveEvery);
        Spline s(p, 1e15);
        ASSERT_GE(s.result(), 0);
        const jmath_xformLinear affine = affineFit(p);
        const double tol = kAffineLimit * coordinateScale(p.dst);
        for (const jmath_vect &q : probePoints(40)) {
            const jmath_vect expected = through(affine, q);
            EXPECT_LE(maxDifference({mapObject(s.get(), q)}, {expected}), tol) << inactiveEvery;
            jmath_xformLinear tangent;
            ASSERT_GE(jmath_xformDeform_getLinearXform(s.get(), &q, &tangent), 0);
            const double *m = &tangent.matrix.a00, *a = &affine.matrix.a00;
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(m[k], a[k], kAffineLimit) << "entry " << k;
        }
    }
}

// Retargeting an object keeps to the smoothness its init inverted for.
TEST(DeformSolveSmoothness, InitRecordsTheSmoothnessItsUpdateRefinesFor) {
    const Pairs p = lensPairs(30, 152, 4.0);
    deformtest::Deform x;
    ASSERT_GE(jmath_xformDeform_init(x.get(), p.src.data(), p.count(), 1e6), 0);
    ASSERT_GE(jmath_xformDeform_update(x.get(), p.dst.data(), nullptr), 0);
    double smoothness = 0.0;
    jmath_xformDeform_getSmoothness(x.get(), &smoothness);
    EXPECT_EQ(smoothness, 1e6);
    const EliminatedReference reference(p, 1e6);
    const std::vector<jmath_vect> queries = probePoints(30);
    std::vector<jmath_vect> expected;
    for (const jmath_vect &q : queries) expected.push_back(reference.map(q));
    EXPECT_LE(maxDifference(mapAll(x.get(), queries), expected), kReference * coordinateScale(p.dst));
}

// ---- Accuracy with the number of points ------------------------------------------------

// n points scattered uniformly over 1000 x 1000 pixels (so some lie close
// together and the system's condition grows quickly with n), carried by a
// smooth warp with noise, so that the radial weights are large.
Pairs widePairs(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> place(0.0, 1000.0), noise(-2.0, 2.0);
    Pairs p;
    for (int i = 0; i < n; ++i) {
        const jmath_vect s{place(rng), place(rng)};
        const double dx = s.x - 500.0, dy = s.y - 500.0, k = 1.0 + 2e-8 * (dx * dx + dy * dy);
        p.src.push_back(s);
        p.dst.push_back({500.0 + dx * k + noise(rng), 500.0 + dy * k + noise(rng)});
    }
    return p;
}

// The stored inverse alone leaves a residual of about cond(L) eps |t| at the
// control points, which grows with n; the refinement in update removes it.
TEST(DeformSolveAccuracy, ActiveControlPointsMeetTheirTargetsAsADirectSolveWould) {
    for (const int n : {50, 500, 1000}) {
        for (const int inactiveEvery : {0, 9}) {
            Pairs p = widePairs(n, 160u + static_cast<unsigned>(n));
            if (inactiveEvery > 0) deactivateEvery(p, inactiveEvery);
            Spline s(p, 0.0);
            ASSERT_GE(s.result(), 0);
            double worst = 0.0;
            for (int i = 0; i < p.count(); ++i) {
                if (!p.active(i)) continue;
                const double e = maxDifference({mapObject(s.get(), p.src[i])}, {p.dst[i]});
                if (!(e <= worst)) worst = e;
            }
            EXPECT_LE(worst, kInterpolation * 1000.0) << n << " points, every " << inactiveEvery << " inactive";
        }
    }
}

}  // namespace
