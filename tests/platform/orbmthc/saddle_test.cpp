// The saddle-point inverse: the block identities that define an inverse,
// a Schur-complement solve in long double as the reference for the blocks
// (independent of the elimination under test), the pseudo-inverse of
// singular matrices from Eigen's complete orthogonal decomposition, and the
// usual bad input and allocation failures.

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;
using orbtest::fill;
using orbtest::randomMatrix;
using orbtest::relativeError;
using orbtest::sameContents;

using LongDense = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

// The pseudo-inverse limit the deformation's solve uses.
constexpr double kLimit = 1e15;
// Backward error of the block identities, per unit of n DBL_EPSILON: the
// reflectors and the Cholesky factor are backward stable.
constexpr double kBackwardFactor = 64.0;
// Forward error of the blocks against the long double reference, per unit of
// the reduced matrix's condition and of n DBL_EPSILON.
constexpr double kForwardFactor = 64.0;
// Singular matrices of modest size against Eigen's pseudo-inverse: both are
// accurate to rounding times the condition of what is kept (below 1e4 here).
constexpr double kPseudoInverse = 1e-9;
// The same for many collinear points, whose reduced matrix (the kernel along
// a line) keeps a condition of about 1e8.
constexpr double kPseudoInverseOnALine = 1e-6;

struct Saddle {
    Dense h, b;  // n x n symmetric, n x k
    Dense full() const {
        const Eigen::Index n = h.rows(), k = b.cols();
        Dense a = Dense::Zero(n + k, n + k);
        a.topLeftCorner(n, n) = h;
        a.topRightCorner(n, k) = b;
        a.bottomLeftCorner(k, n) = b.transpose();
        return a;
    }
};

std::vector<Eigen::Vector2d> scattered(int n, uint32_t seed) {
    const Dense t = randomMatrix(n, 2, seed);
    std::vector<Eigen::Vector2d> q;
    for (int i = 0; i < n; ++i) q.emplace_back(1.4 * t(i, 0), 1.4 * t(i, 1));
    return q;
}

// The deformation's spline system: kernel d log2 d, the shift on the
// diagonal, the border (x, y, 1).
Saddle spline(const std::vector<Eigen::Vector2d> &q, double shift) {
    const Eigen::Index n = static_cast<Eigen::Index>(q.size());
    Saddle s{Dense::Zero(n, n), Dense::Ones(n, 3)};
    for (Eigen::Index i = 0; i < n; ++i) {
        s.h(i, i) = shift;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (j == i) continue;
            const double d = (q[static_cast<size_t>(i)] - q[static_cast<size_t>(j)]).squaredNorm();
            s.h(i, j) = d >= 1e-15 ? d * std::log(d) * 1.4426950408889634 : 0.0;
        }
        s.b(i, 0) = q[static_cast<size_t>(i)].x();
        s.b(i, 1) = q[static_cast<size_t>(i)].y();
    }
    return s;
}

Dense randomSymmetricPositive(Eigen::Index n, uint32_t seed) {
    const Dense g = randomMatrix(n, n, seed);
    return g * g.transpose() + Dense::Identity(n, n);
}

struct RegularCase {
    const char *name;
    std::function<Saddle()> make;
};

std::vector<RegularCase> regularCases() {
    std::vector<RegularCase> cases = {
        {"NoConstraints", [] { return Saddle{randomSymmetricPositive(12, 1), Dense(12, 0)}; }},
        {"OneConstraint", [] { return Saddle{randomSymmetricPositive(10, 2), randomMatrix(10, 1, 3)}; }},
        {"ThreeConstraints", [] { return Saddle{randomSymmetricPositive(25, 4), randomMatrix(25, 3, 5)}; }},
        // Indefinite, yet positive definite on the null space of b^T.
        {"IndefiniteOffTheNullSpace", [] {
             const Dense b = randomMatrix(15, 2, 6);
             Dense h = randomSymmetricPositive(15, 7);
             h -= 40.0 * b * b.transpose();
             return Saddle{h, b};
         }},
        {"SquareConstraintBlock", [] { return Saddle{Dense::Zero(3, 3), randomMatrix(3, 3, 8)}; }},
    };
    for (const double shift : {0.0, 1e-3, 1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e15}) {
        cases.push_back({nullptr, [shift] { return spline(scattered(40, 9), shift); }});
    }
    // Orders past the blocked inversion's recursion threshold, split evenly
    // and unevenly.
    for (const int n : {300, 257}) {
        for (const double shift : {0.0, 1e4}) {
            cases.push_back({nullptr, [n, shift] { return spline(scattered(n, 10), shift); }});
        }
    }
    return cases;
}

// The inverse's blocks from the Schur complement in long double:
// X21 = (b^T h^-1 b)^-1 b^T h^-1, X11 = h^-1 (I - b X21), X22 = -(b^T h^-1 b)^-1.
Dense schurInverse(const Saddle &s) {
    const Eigen::Index n = s.h.rows(), k = s.b.cols();
    const LongDense h = s.h.cast<long double>(), b = s.b.cast<long double>();
    const Eigen::FullPivLU<LongDense> hl(h);
    if (k == 0) return hl.inverse().cast<double>();
    const LongDense hb = hl.solve(b);
    const Eigen::FullPivLU<LongDense> schur(LongDense(b.transpose() * hb));
    const LongDense x21 = schur.solve(LongDense(hb.transpose()));
    const LongDense x11 = hl.solve(LongDense(LongDense::Identity(n, n) - b * x21));
    LongDense x(n + k, n + k);
    x.topLeftCorner(n, n) = x11;
    x.bottomLeftCorner(k, n) = x21;
    x.topRightCorner(n, k) = x21.transpose();
    x.bottomRightCorner(k, k) = -schur.inverse();
    return x.cast<double>();
}

double reducedCondition(const Saddle &s) {
    const Eigen::Index n = s.h.rows(), k = s.b.cols();
    const Dense w2 = k == 0 ? Dense(Dense::Identity(n, n))
                            : Dense(Dense(Eigen::FullPivHouseholderQR<Dense>(s.b).matrixQ()).rightCols(n - k));
    const Eigen::SelfAdjointEigenSolver<Dense> eigen(w2.transpose() * s.h * w2);
    const Eigen::VectorXd v = eigen.eigenvalues().cwiseAbs();
    return v.maxCoeff() / v.minCoeff();
}

class SaddleRegular : public ::testing::TestWithParam<RegularCase> {};

TEST_P(SaddleRegular, SatisfiesTheBlockIdentitiesAndMatchesTheSchurComplement) {
    const Saddle s = GetParam().make();
    const Eigen::Index n = s.h.rows(), k = s.b.cols();
    Matrix a(s.full()), out;
    int32_t dropped = -1;
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(a.get(), static_cast<int32_t>(k), kLimit, out.get(), &dropped), 0);
    EXPECT_EQ(dropped, 0);
    const Dense x = out.dense();
    ASSERT_EQ(x.rows(), n + k);
    // The inverse of a symmetric matrix, symmetric to the last bit.
    EXPECT_TRUE(x == x.transpose());
    const Dense x11 = x.topLeftCorner(n, n), x21 = x.bottomLeftCorner(k, n);
    const Dense x12 = x.topRightCorner(n, k), x22 = x.bottomRightCorner(k, k);
    const double rounding = kBackwardFactor * static_cast<double>(n + k) * DBL_EPSILON;
    // h X11 + b X21 = I and b^T X11 = 0, each beside the size of its terms.
    const double first = (s.h * x11 + s.b * x21 - Dense::Identity(n, n)).norm() /
                         (s.h.norm() * x11.norm() + s.b.norm() * x21.norm() + 1.0);
    EXPECT_LE(first, rounding);
    if (k > 0) {
        EXPECT_LE((s.b.transpose() * x11).norm() / (s.b.norm() * x.norm()), rounding);
        EXPECT_LE(relativeError(x12, x21.transpose()), rounding);
    }
    // Off the pure constraint case the blocks agree with the reference to
    // the reduced matrix's condition.
    if (n > k) {
        const Dense reference = schurInverse(s);
        const double forward = kForwardFactor * reducedCondition(s) * static_cast<double>(n) * DBL_EPSILON;
        EXPECT_LE(relativeError(x11, reference.topLeftCorner(n, n)), forward);
        if (k > 0) {
            EXPECT_LE(relativeError(x21, reference.bottomLeftCorner(k, n)), forward);
            EXPECT_LE(relativeError(x22, reference.bottomRightCorner(k, k)), forward);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, SaddleRegular, ::testing::ValuesIn(regularCases()), [](const auto &p) {
    return p.param.name != nullptr ? std::string(p.param.name) : "SplineCase" + std::to_string(p.index);
});

// A huge shift drives the bottom-left block to the least-squares operator
// (b^T b)^-1 b^T of the constraints, which is what keeps a strongly smoothed
// spline affine rather than collapsing it.
TEST(SaddleShift, HugeShiftLeavesTheLeastSquaresOperatorOfTheConstraints) {
    const Saddle s = spline(scattered(30, 11), 1e15);
    Matrix a(s.full()), out;
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(a.get(), 3, kLimit, out.get(), nullptr), 0);
    const Dense leastSquares = (s.b.transpose() * s.b).inverse() * s.b.transpose();
    // The kernel's share of the operator is of the order |h - shift| / shift.
    EXPECT_LE(relativeError(out.dense().bottomLeftCorner(3, 30), leastSquares), 1e-12);
}

struct SingularCase {
    const char *name;
    std::function<Saddle()> make;
    int32_t dropped;
    double tolerance = kPseudoInverse;
};

std::vector<SingularCase> singularCases() {
    return {
        {"CollinearConstraintColumns", [] {
             std::vector<Eigen::Vector2d> q;
             const Dense t = randomMatrix(12, 1, 20);
             for (int i = 0; i < 12; ++i) q.emplace_back(1.3 * t(i, 0), -0.7 * t(i, 0));
             return spline(q, 0.0);
         }, 1},
        {"RepeatedPointWithoutShift", [] {
             std::vector<Eigen::Vector2d> q = scattered(10, 21);
             q[7] = q[2];
             return spline(q, 0.0);
         }, 1},
        {"AllPointsOneWithoutShift", [] { return spline(std::vector<Eigen::Vector2d>(6, {0.0, 0.0}), 0.0); }, 7},
        // Past the blocked inversion's recursion threshold: on the
        // eigenvalue path (a repeated point) and on the Cholesky path with a
        // border of rank 2.
        {"RepeatedPointOfMany", [] {
             std::vector<Eigen::Vector2d> q = scattered(150, 24);
             q[120] = q[30];
             return spline(q, 0.0);
         }, 1},
        {"CollinearConstraintColumnsOfMany", [] {
             std::vector<Eigen::Vector2d> q;
             const Dense t = randomMatrix(130, 1, 25);
             for (int i = 0; i < 130; ++i) q.emplace_back(1.3 * t(i, 0), -0.7 * t(i, 0));
             return spline(q, 0.0);
         }, 1, kPseudoInverseOnALine},
        // The Cholesky factor exists (every pivot positive) but the reduced
        // block's condition is past the rounding of its eliminations: the
        // eigenvalue path must still take over.
        {"PositiveButIllConditionedReducedBlock", [] {
             Eigen::VectorXd d(8);
             d << 1.0, 2.0, 3.0, 4.0, 5.0, 1e-18, 6.0, 7.0;
             Saddle s{d.asDiagonal(), Dense::Zero(8, 1)};
             s.b(0, 0) = 1.0;
             return s;
         }, 1},
        {"ZeroConstraintColumn", [] {
             Saddle s{randomSymmetricPositive(8, 22), randomMatrix(8, 2, 23)};
             s.b.col(1).setZero();
             return s;
         }, 1},
    };
}

class SaddleSingular : public ::testing::TestWithParam<SingularCase> {};

TEST_P(SaddleSingular, GivesThePseudoInverseAndCountsTheDroppedDirections) {
    const SingularCase c = GetParam();
    const Saddle s = c.make();
    Matrix a(s.full()), out;
    int32_t dropped = -1;
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(a.get(), static_cast<int32_t>(s.b.cols()), kLimit, out.get(),
                                                &dropped),
              0);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_TRUE(out.dense() == out.dense().transpose());
    // In place the eigenvalue path starts again from what is left of a.
    Matrix inPlace(s.full());
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(inPlace.get(), static_cast<int32_t>(s.b.cols()), kLimit,
                                                inPlace.get(), nullptr),
              0);
    EXPECT_TRUE(sameContents(*inPlace.get(), out.dense()));
    const Dense full = s.full();
    Eigen::CompleteOrthogonalDecomposition<Dense> cod(full);
    cod.setThreshold(1e-12);
    EXPECT_LE(relativeError(out.dense(), cod.pseudoInverse()), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Matrices, SaddleSingular, ::testing::ValuesIn(singularCases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(SaddleUse, OutputMayBeTheInputAndOnlyTheLowerTriangleIsRead) {
    const Saddle s = spline(scattered(9, 30), 0.2);
    Dense scribbled = s.full();
    scribbled.triangularView<Eigen::StrictlyUpper>().setConstant(NAN);
    Matrix a(scribbled), reference(s.full()), expected;
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(reference.get(), 3, kLimit, expected.get(), nullptr), 0);
    ASSERT_GE(jmath_nmmatrix_inverseSaddlePoint(a.get(), 3, kLimit, a.get(), nullptr), 0);
    EXPECT_TRUE(sameContents(*a.get(), expected.dense()));
}

struct BadCase {
    const char *name;
    Dense a;
    int32_t constraints;
    double limit;
    int32_t code;
};

TEST(SaddleBadInput, GivesItsCodeAndLeavesOutput) {
    Dense withNaN = spline(scattered(6, 40), 0.0).full();
    withNaN(7, 2) = NAN;
    const Dense regular = spline(scattered(6, 41), 0.0).full();
    // Finite, but the elimination of the border sums entries past the double
    // range.
    Dense overflowing = Dense::Zero(4, 4);
    overflowing.topLeftCorner(3, 3).setConstant(1.5e308);
    overflowing.topLeftCorner(3, 3).diagonal().setConstant(-1.5e308);
    overflowing.row(3).head(3).setOnes();
    overflowing.col(3).head(3).setOnes();
    const std::vector<BadCase> cases = {
        {"LimitBelowOne", regular, 3, 0.5, JMATH_ERR_BAD_ARGUMENT},
        {"LimitNaN", regular, 3, NAN, JMATH_ERR_BAD_ARGUMENT},
        {"NegativeConstraints", regular, -1, kLimit, JMATH_ERR_BAD_SHAPE},
        {"MoreConstraintsThanOrder", regular, 10, kLimit, JMATH_ERR_BAD_SHAPE},
        {"NotSquare", randomMatrix(5, 4, 42), 1, kLimit, JMATH_ERR_BAD_SHAPE},
        {"NaNInTheLowerTriangle", withNaN, 3, kLimit, JMATH_ERR_NOT_FINITE},
        {"OverflowInTheElimination", overflowing, 1, kLimit, JMATH_ERR_NOT_FINITE},
    };
    const Dense before = randomMatrix(2, 3, 43);
    for (const BadCase &c : cases) {
        Matrix a(c.a), out(before);
        EXPECT_EQ(jmath_nmmatrix_inverseSaddlePoint(a.get(), c.constraints, c.limit, out.get(), nullptr), c.code)
            << c.name;
        EXPECT_TRUE(sameContents(*out.get(), before)) << c.name;
        // In place a failure leaves the lower triangle and mirrors it into
        // the kernel block's upper one.
        Dense mirrored = c.a;
        const Eigen::Index order = c.a.rows(), blockOrder = order - c.constraints;
        if (c.a.cols() == order && c.constraints >= 0 && blockOrder >= 0) {
            auto block = mirrored.topLeftCorner(blockOrder, blockOrder);
            block.triangularView<Eigen::StrictlyUpper>() = block.transpose();
        }
        Matrix self(c.a);
        EXPECT_EQ(jmath_nmmatrix_inverseSaddlePoint(self.get(), c.constraints, c.limit, self.get(), nullptr), c.code)
            << c.name;
        EXPECT_TRUE(sameContents(*self.get(), mirrored)) << c.name << ", in place";
    }
    Matrix a(regular);
    EXPECT_EQ(jmath_nmmatrix_inverseSaddlePoint(nullptr, 3, kLimit, a.get(), nullptr), JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_nmmatrix_inverseSaddlePoint(a.get(), 3, kLimit, nullptr, nullptr), JSYS_ERR_NULL_ARGUMENT);
}

TEST(SaddleFaults, FailedAllocationLeavesOutput) {
    Matrix a(spline(scattered(8, 50), 0.1).full());
    const Dense before = randomMatrix(2, 3, 51);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix out;
        int32_t result = fill(out.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_inverseSaddlePoint(a.get(), 3, kLimit, out.get(), nullptr);
        if (result < 0) {
            EXPECT_TRUE(sameContents(*out.get(), before));
        }
        return result;
    });
}

}  // namespace
