// Pseudo-inverse, minimum-norm solve and SVD: the Penrose conditions,
// closed forms of matrices with known singular values, and Eigen's complete
// orthogonal decomposition as an independent reference.

#include "matrices.h"

#include <faults.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;
using orbtest::fill;
using orbtest::randomMatrix;
using orbtest::randomOfRank;
using orbtest::relativeError;
using orbtest::sameContents;
using orbtest::withSingularValues;

// Orthogonal transformations keep the rounding of an SVD-based result near a
// small multiple of max(m, n) DBL_EPSILON relative to the matrix's norm,
// amplified by the condition of what is kept.
constexpr double kSvdFactor = 64.0;

// The bound grows with the larger dimension and linearly with keptCondition. A 14x5 matrix with
// condition 20 gets 64 * 14 * DBL_EPSILON * 20, about 4e-12. Pass 1.0 where nothing is inverted,
// and the squared condition where the error grows with its square.
double svdTolerance(const Dense &a, double keptCondition) {
    return kSvdFactor * static_cast<double>(std::max(a.rows(), a.cols())) * DBL_EPSILON * keptCondition;
}

// Values run geometrically from largest down to smallest, both of which must be positive. With n =
// 12, largest 3 and smallest 3e-12, each value is 10^(-12/11), about 0.081, times the one before.
// Callers rely on the descending order: values(0) is taken as the largest.
Eigen::VectorXd logSpaced(Eigen::Index n, double largest, double smallest) {
    Eigen::VectorXd values(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // For n = 1 the quotient would be 0/0, a NaN; t = 0 yields just the largest value.
        const double t = n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1);
        values(i) = largest * std::pow(smallest / largest, t);
    }
    return values;
}

// One input for the parameterized suites. The matrix is held as a function, so it is built in the
// test body rather than when the suite is registered.
struct MatrixCase {
    const char *name;
    std::function<Dense()> make;
    double keptCondition;  // largest over smallest kept singular value, for the tolerance
};

// The names become test name suffixes, so they must be unique and free of spaces and punctuation.
// Column and OneByOne have a single singular value, hence condition exactly 1. Scaling leaves the
// condition alone but puts squared entries near 1e-300 or 1e300, close to the ends of double's
// range, where an implementation that forms a^T a has little room left.
std::vector<MatrixCase> pseudoCases() {
    return {
        {"Tall", [] { return randomMatrix(14, 5, 700); }, 20.0},
        {"Wide", [] { return randomMatrix(4, 11, 701); }, 20.0},
        {"SquareRankDeficient", [] { return randomOfRank(9, 9, 5, 702); }, 1e3},
        {"TallRankDeficient", [] { return randomOfRank(20, 8, 3, 703); }, 1e3},
        {"OneByOne", [] { return Dense::Constant(1, 1, -0.25); }, 1.0},
        {"ScaledDown1e150", [] { return Dense(randomMatrix(10, 6, 704) * 1e-150); }, 20.0},
        {"ScaledUp1e150", [] { return Dense(randomMatrix(6, 10, 705) * 1e150); }, 20.0},
        {"Column", [] { return randomMatrix(7, 1, 706); }, 1.0},
    };
}

class NmMatrixPseudoInverse : public ::testing::TestWithParam<MatrixCase> {};

// The four Penrose conditions together determine the pseudo-inverse uniquely, so they test it
// without a reference. The two symmetry checks tell it apart from other generalized inverses,
// which can satisfy the first two alone.
TEST_P(NmMatrixPseudoInverse, SatisfiesPenroseConditionsAndMatchesOrthogonalDecomposition) {
    const MatrixCase c = GetParam();
    const Dense a = c.make();
    Matrix ma(a), out;
    ASSERT_GE(jmath_nmmatrix_pseudoInverse(ma.get(), 1e15, out.get()), 0);
    const Dense x = out.dense();
    ASSERT_EQ(x.rows(), a.cols());
    ASSERT_EQ(x.cols(), a.rows());
    const double tolerance = svdTolerance(a, c.keptCondition);
    EXPECT_LE(relativeError(a * x * a, a), tolerance);
    EXPECT_LE(relativeError(x * a * x, x), tolerance);
    EXPECT_LE(relativeError((a * x).transpose(), a * x), tolerance);
    EXPECT_LE(relativeError((x * a).transpose(), x * a), tolerance);
    // Eigen picks the rank by its own threshold, so for the rank-deficient cases agreement also
    // shows that both dropped the same rounding-level directions.
    EXPECT_LE(relativeError(x, a.completeOrthogonalDecomposition().pseudoInverse()), tolerance);
    EXPECT_TRUE(sameContents(*ma.get(), a));
}

// The run with a separate output must come first, since the second call overwrites ma. For the
// non-square cases the aliased matrix also changes shape, for example from 14x5 to 5x14, so the
// input has to be consumed before the output is resized.
TEST_P(NmMatrixPseudoInverse, OutputMayBeItsInput) {
    const Dense a = GetParam().make();
    Matrix ma(a), out;
    ASSERT_GE(jmath_nmmatrix_pseudoInverse(ma.get(), 1e15, out.get()), 0);
    ASSERT_GE(jmath_nmmatrix_pseudoInverse(ma.get(), 1e15, ma.get()), 0);
    EXPECT_TRUE(sameContents(*ma.get(), out.dense()));
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixPseudoInverse, ::testing::ValuesIn(pseudoCases()),
                         [](const ::testing::TestParamInfo<MatrixCase> &p) {
                             return std::string(p.param.name);
                         });

// The values are 3 * 10^(-12i/11), so the cut-off at largest / limit falls clearly between two of
// them: limit 1e2 keeps 2 values (3 and 0.243, but not 0.0197), 1e6 keeps 6, 1e10 keeps 10, and
// infinity keeps all 12.
TEST(NmMatrixPseudoInverseLimit, DropsSingularValuesBelowLargestOverLimit) {
    const Eigen::VectorXd values = logSpaced(12, 3.0, 3e-12);
    const Dense q1 = orbtest::randomOrthogonal(12, 710);
    const Dense q2 = orbtest::randomOrthogonal(12, 711);
    const Dense a = q1 * values.asDiagonal() * q2.transpose();
    for (double limit : {1e2, 1e6, 1e10, double(INFINITY)}) {
        Eigen::VectorXd kept = Eigen::VectorXd::Zero(12);
        double smallestKept = values(0);
        for (Eigen::Index i = 0; i < 12; ++i) {
            // A value equal to the cut-off counts as kept. An infinite limit makes the cut-off 0,
            // so nothing is dropped.
            if (values(i) >= values(0) / limit) {
                kept(i) = 1.0 / values(i);
                // The values descend, so the last one assigned is the smallest kept.
                smallestKept = values(i);
            }
        }
        // With a = q1 S q2^T the pseudo-inverse swaps the factors, q2 S+ q1^T, where S+ holds the
        // reciprocals of the kept values and zeros for the dropped ones.
        const Dense expected = q2 * kept.asDiagonal() * q1.transpose();
        Matrix ma(a), out;
        ASSERT_GE(jmath_nmmatrix_pseudoInverse(ma.get(), limit, out.get()), 0);
        EXPECT_LE(relativeError(out.dense(), expected), svdTolerance(a, values(0) / smallestKept))
            << "limit " << limit;
    }
}

// Here the largest singular value is 0 and so is the cut-off, so a plain "value >= cut-off" test
// would keep the zeros and divide by them. The result must be finite zeros in the transposed
// shape.
TEST(NmMatrixPseudoInverseLimit, ZeroMatrixGivesZeroTransposedShape) {
    Matrix ma(Dense::Zero(3, 5)), out;
    ASSERT_GE(jmath_nmmatrix_pseudoInverse(ma.get(), 1e15, out.get()), 0);
    EXPECT_TRUE(sameContents(*out.get(), Dense::Zero(5, 3)));
}

// The deformation falls back to the pseudo-inverse (limit 1e15) for a spline
// system of collinear control points; the rounding-level singular value must
// be dropped, not inverted into a 1e16-sized entry.
TEST(NmMatrixPseudoInverseLimit, SingularSplineSystemGivesBoundedPseudoInverse) {
    // All points lie on the line y = -(5/12) x + 0.3, so the border column of y is a combination
    // of the columns of x and of ones. That single dependency leaves rank 27 in a matrix of size
    // 28.
    const int n = 25;
    const Dense t = randomMatrix(n, 1, 712);
    Dense l = Dense::Zero(n + 3, n + 3);
    for (int i = 0; i < n; ++i) {
        const double xi = 1.2 * t(i, 0), yi = -0.5 * t(i, 0) + 0.3;
        for (int j = i + 1; j < n; ++j) {
            const double xj = 1.2 * t(j, 0), yj = -0.5 * t(j, 0) + 0.3;
            const double d = (xi - xj) * (xi - xj) + (yi - yj) * (yi - yj);
            // Coinciding points would give 0 * log(0), a NaN, so tiny squared distances are set to
            // 0. The diagonal stays 0 from the initialization.
            l(i, j) = l(j, i) = d >= 1e-15 ? d * std::log(d) * 1.4426950408889634 : 0.0;
        }
        l(i, n) = l(n, i) = xi;
        l(i, n + 1) = l(n + 1, i) = yi;
        l(i, n + 2) = l(n + 2, i) = 1.0;
    }
    Matrix ml(l), out;
    ASSERT_GE(jmath_nmmatrix_pseudoInverse(ml.get(), 1e15, out.get()), 0);
    const Dense x = out.dense();
    const Eigen::JacobiSVD<Dense> svd(l);
    const Eigen::VectorXd s = svd.singularValues();
    // Everything above the rounding level is kept: the largest kept over the
    // smallest kept is the condition of the regular part.
    Eigen::Index rank = 0;
    while (rank < s.size() && s(rank) >= s(0) * 1e-12) ++rank;
    // Exactly one direction may be lost. The assertion also makes s(rank - 1) below the smallest
    // singular value of the regular part.
    ASSERT_EQ(rank, n + 2);
    // The Frobenius norm of the right pseudo-inverse is at least 1 / s(rank - 1), so the product
    // is at least about 1. Had the rounding-level value been inverted, the product would be larger
    // by many orders of magnitude.
    EXPECT_LE(x.norm() * s(rank - 1), 2.0);
    EXPECT_LE(relativeError(l * x * l, l), svdTolerance(l, s(0) / s(rank - 1)));
}

// ---- Pseudo-solve ----------------------------------------------------------------

class NmMatrixPseudoSolve : public ::testing::TestWithParam<MatrixCase> {};

// The right-hand side is random, so for tall or rank-deficient matrices it generally has a part
// outside the range of a, and the solution is a least-squares one. The reference is transposed
// because the solution is written along a row.
TEST_P(NmMatrixPseudoSolve, GivesMinimumNormLeastSquaresInFirstRowForColumnOrRowRightHandSide) {
    const MatrixCase c = GetParam();
    const Dense a = c.make();
    const Eigen::Index m = a.rows(), n = a.cols();
    const Dense b = randomMatrix(m, 1, 720);
    const Dense expected = a.completeOrthogonalDecomposition().solve(b).transpose();
    // With a nonzero residual, the error of a least-squares solution can grow with the square of
    // the condition: 1e3 becomes 1e6, which allows about 1.3e-7 for the 9x9 case.
    const double tolerance = svdTolerance(a, c.keptCondition * c.keptCondition);
    {
        Matrix ma(a), mb(b), x;  // x starts empty, as the normal-equation fallback has it
        ASSERT_GE(jmath_nmmatrix_pseudoSolve(ma.get(), mb.get(), x.get(), 1e10), 0);
        ASSERT_EQ(x.get()->numRows, 1);
        EXPECT_LE(relativeError(x.dense(), expected), tolerance);
        EXPECT_TRUE(sameContents(*mb.get(), b));
    }
    {
        // The same right-hand side as a row, with an output that already has n columns and three
        // rows: only row 0 may change, and the matrix must not be resized.
        const Dense row = b.transpose();
        Matrix ma(a), mb(row), x(randomMatrix(3, n, 721));
        // Copied before the call, so the comparison below is against the old contents; it is
        // exact, since these rows must not be touched at all.
        const Dense untouchedRows = x.dense().bottomRows(2);
        ASSERT_GE(jmath_nmmatrix_pseudoSolve(ma.get(), mb.get(), x.get(), 1e10), 0);
        ASSERT_EQ(x.get()->numRows, 3);
        EXPECT_LE(relativeError(x.dense().topRows(1), expected), tolerance);
        EXPECT_TRUE(x.dense().bottomRows(2) == untouchedRows);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixPseudoSolve, ::testing::ValuesIn(pseudoCases()),
                         [](const ::testing::TestParamInfo<MatrixCase> &p) {
                             return std::string(p.param.name);
                         });

// The four-point fallback: an 8x8 system, the right-hand side as its 8x1
// transpose, the solution into the 1x8 matrix that held the right-hand side.
TEST(NmMatrixPseudoSolveUse, FourPointSystemWithCollinearCornersSolvesIntoOneRow) {
    const double x[4] = {-1.0, 1.0, -0.2, 0.4}, y[4] = {-1.0, -0.6, 0.8, 0.8};  // last three collinear
    Dense system = Dense::Zero(8, 8);
    Dense rhs(1, 8);
    const double u[4] = {0, 1, 0, 1}, v[4] = {0, 0, 1, 1};
    // Each point gives two equations, from x = (s0 u + s1 v + s2) / (s6 u + s7 v + 1) and the same
    // for y with s3 to s5, multiplied out by the denominator. For k = 3, (u, v) = (1, 1) and x =
    // 0.4 give s0 + s1 + s2 - 0.4 s6 - 0.4 s7 = 0.4.
    for (int k = 0; k < 4; ++k) {
        system.row(2 * k) << u[k], v[k], 1, 0, 0, 0, -u[k] * x[k], -v[k] * x[k];
        system.row(2 * k + 1) << 0, 0, 0, u[k], v[k], 1, -u[k] * y[k], -v[k] * y[k];
        rhs(0, 2 * k) = x[k];
        rhs(0, 2 * k + 1) = y[k];
    }
    Matrix ms(system), solution(rhs), column;
    // The transpose must be taken before the solve, which overwrites the matrix holding the
    // right-hand side.
    ASSERT_GE(jmath_nmmatrix_transpose(solution.get(), column.get()), 0);
    ASSERT_GE(jmath_nmmatrix_pseudoSolve(ms.get(), column.get(), solution.get(), 1e10), 0);
    ASSERT_EQ(solution.get()->numRows, 1);
    ASSERT_EQ(solution.get()->numColumns, 8);
    const Dense expected = system.completeOrthogonalDecomposition().solve(rhs.transpose()).transpose();
    EXPECT_LE(relativeError(solution.dense(), expected), 1e-10);
}

// The one-row matrix is both right-hand side and output, so its values must be read before row 0
// is written. The expected solution is computed from b, which the call cannot change.
TEST(NmMatrixPseudoSolveUse, OutputMayBeTheRightHandSideRow) {
    const Dense a = randomMatrix(6, 6, 722);
    const Dense b = randomMatrix(1, 6, 723);
    Matrix ma(a), mb(b);
    ASSERT_GE(jmath_nmmatrix_pseudoSolve(ma.get(), mb.get(), mb.get(), 1e10), 0);
    EXPECT_LE(relativeError(mb.dense().transpose(), a.fullPivHouseholderQr().solve(b.transpose())), 1e-11);
}

// One refused call of the pseudo-solve. Each row of the table spoils a single argument, so the
// code returned can be traced to that argument.
struct BadCase {
    const char *name;
    Dense a, b;
    double limit;
    int32_t expected;
};

TEST(NmMatrixPseudoBadInput, GivesItsCodeAndLeavesOutput) {
    const Dense good = randomMatrix(5, 3, 730);
    const Dense column = randomMatrix(5, 1, 731);
    Dense nanMatrix = good;
    nanMatrix(2, 2) = NAN;
    Dense infiniteColumn = column;
    infiniteColumn(4, 0) = -INFINITY;
    const std::vector<BadCase> cases = {
        {"NaNMatrix", nanMatrix, column, 1e10, JMATH_ERR_NOT_FINITE},
        {"InfiniteRightHandSide", good, infiniteColumn, 1e10, JMATH_ERR_NOT_FINITE},
        {"RightHandSideTooLong", good, randomMatrix(6, 1, 732), 1e10, JMATH_ERR_BAD_SHAPE},
        {"RightHandSideNotAVector", good, randomMatrix(5, 2, 733), 1e10, JMATH_ERR_BAD_SHAPE},
        {"LimitBelowOne", good, column, 0.0, JMATH_ERR_BAD_ARGUMENT},
        {"LimitNaN", good, column, NAN, JMATH_ERR_BAD_ARGUMENT},
    };
    // The 2x2 shape matches no valid result here (3 columns for the solve, 3x5 for the inverse),
    // so even a resize without a write would show.
    const Dense before = randomMatrix(2, 2, 734);
    for (const BadCase &c : cases) {
        Matrix ma(c.a), mb(c.b), x(before);
        EXPECT_EQ(jmath_nmmatrix_pseudoSolve(ma.get(), mb.get(), x.get(), c.limit), c.expected) << c.name;
        EXPECT_TRUE(sameContents(*x.get(), before)) << c.name;
    }
    for (const auto &[a, limit, expected] : {std::tuple{nanMatrix, 1e15, JMATH_ERR_NOT_FINITE},
                                             std::tuple{good, 0.5, JMATH_ERR_BAD_ARGUMENT},
                                             std::tuple{good, double(NAN), JMATH_ERR_BAD_ARGUMENT}}) {
        Matrix ma(a), out(before);
        EXPECT_EQ(jmath_nmmatrix_pseudoInverse(ma.get(), limit, out.get()), expected);
        EXPECT_TRUE(sameContents(*out.get(), before));
    }
}

// The inputs are built outside the lambda, while the output is built and filled inside it, so each
// run starts from the same contents. Both functions go through the same check, chosen by `which`.
TEST(NmMatrixPseudoFaults, FailedAllocationLeavesOutput) {
    Matrix a(randomOfRank(9, 6, 4, 740)), b(randomMatrix(9, 1, 741));
    const Dense before = randomMatrix(2, 3, 742);
    for (int which = 0; which < 2; ++which) {
        orbtest::expectAllocationFailuresHandled([&] {
            Matrix out;
            int32_t result = fill(out.get(), before);
            // When the fill itself fails, out need not hold the old contents, so the run ends
            // before they are compared.
            if (result < 0) return result;
            result = which == 0 ? jmath_nmmatrix_pseudoInverse(a.get(), 1e15, out.get())
                                : jmath_nmmatrix_pseudoSolve(a.get(), b.get(), out.get(), 1e10);
            if (result < 0) {
                EXPECT_TRUE(sameContents(*out.get(), before));
            }
            return result;
        });
    }
}

// ---- Decomposition -----------------------------------------------------------------

class NmMatrixDecompose : public ::testing::TestWithParam<MatrixCase> {};

// The factors are the full ones, not the thin ones: a 14x5 matrix gives u 14x14, s 14x5 and v 5x5.
// Note that v is returned untransposed, so the product needs dv.transpose().
TEST_P(NmMatrixDecompose, FactorsAreOrthogonalDiagonalAndReproduceTheMatrix) {
    const MatrixCase c = GetParam();
    const Dense a = c.make();
    const Eigen::Index m = a.rows(), n = a.cols();
    Matrix ma(a), u, s, v;
    ASSERT_GE(jmath_nmmatrix_decompose(ma.get(), u.get(), s.get(), v.get()), 0);
    const Dense du = u.dense(), ds = s.dense(), dv = v.dense();
    ASSERT_EQ(du.rows(), m);
    ASSERT_EQ(du.cols(), m);
    ASSERT_EQ(ds.rows(), m);
    ASSERT_EQ(ds.cols(), n);
    ASSERT_EQ(dv.rows(), n);
    ASSERT_EQ(dv.cols(), n);
    // Nothing is inverted or dropped, so the condition does not enter, even for the rank-deficient
    // cases.
    const double tolerance = svdTolerance(a, 1.0);
    EXPECT_LE(relativeError(du * ds * dv.transpose(), a), tolerance);
    EXPECT_LE(relativeError(du.transpose() * du, Dense::Identity(m, m)), tolerance);
    EXPECT_LE(relativeError(dv.transpose() * dv, Dense::Identity(n, n)), tolerance);
    Dense offDiagonal = ds;
    offDiagonal.diagonal().setZero();
    // A tolerance of 0.0 demands exact zeros off the diagonal, not merely small values.
    EXPECT_TRUE(offDiagonal.isZero(0.0));
    // There are min(m, n) singular values, which must be non-negative and in descending order;
    // callers can then find the smallest one's vector in the last column of v.
    for (Eigen::Index j = 0; j < std::min(m, n); ++j) {
        EXPECT_GE(ds(j, j), 0.0);
        if (j > 0) {
            EXPECT_LE(ds(j, j), ds(j - 1, j - 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixDecompose, ::testing::ValuesIn(pseudoCases()),
                         [](const ::testing::TestParamInfo<MatrixCase> &p) {
                             return std::string(p.param.name);
                         });

// The two lists can be compared position by position because both descend. The error is measured
// against the largest value, 5, since an SVD resolves small values only to that absolute level:
// about 6e-13 here, or 6e-4 of the smallest value, 1e-9.
TEST(NmMatrixDecomposeValues, SingularValuesMatchClosedForm) {
    const Eigen::VectorXd values = logSpaced(9, 5.0, 1e-9);
    Matrix ma(withSingularValues(values, 750)), u, s, v;
    ASSERT_GE(jmath_nmmatrix_decompose(ma.get(), u.get(), s.get(), v.get()), 0);
    const Eigen::VectorXd found = s.dense().diagonal();
    EXPECT_LE((found - values).cwiseAbs().maxCoeff() / values(0), svdTolerance(ma.dense(), 1.0));
}

// The homography's initial estimate: the right singular vector of the
// smallest singular value of the 9x9 normal matrix is the homography itself.
TEST(NmMatrixDecomposeValues, SmallestRightSingularVectorOfExactCorrespondencesIsTheHomography) {
    Eigen::Matrix3d h;
    h << 1.1, 0.2, 0.3, -0.1, 0.9, -0.2, 0.05, -0.08, 1.0;
    const Dense src = randomMatrix(8, 2, 751);
    Dense a(16, 9);
    // Each correspondence gives two rows that are orthogonal to the entries of h read row by row:
    // the first evaluates to q.x() - dx * q.z(), which is 0. Eight points give 16 equations for
    // nine entries known up to scale.
    for (int i = 0; i < 8; ++i) {
        const Eigen::Vector3d p(src(i, 0), src(i, 1), 1.0);
        const Eigen::Vector3d q = h * p;
        const double dx = q.x() / q.z(), dy = q.y() / q.z();
        a.row(2 * i) << p.x(), p.y(), 1, 0, 0, 0, -dx * p.x(), -dx * p.y(), -dx;
        a.row(2 * i + 1) << 0, 0, 0, p.x(), p.y(), 1, -dy * p.x(), -dy * p.y(), -dy;
    }
    Matrix n(Dense(a.transpose() * a)), u, s, v;
    ASSERT_GE(jmath_nmmatrix_decompose(n.get(), u.get(), s.get(), v.get()), 0);
    // The singular values descend, so the last of the nine columns belongs to the smallest.
    const Dense column = v.dense().col(8);
    // Eigen stores matrices by column unless told otherwise. The row-major copy puts the entries
    // in the order of the equations, 1.1, 0.2, 0.3, -0.1 and so on, and must outlive the map that
    // points into it.
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> rowMajor = h;
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> expected(rowMajor.data());
    // A singular vector has unit length and a free sign; matching the last entry to h's, which is
    // 1, removes both.
    const double scale = column(8) / expected(8);
    EXPECT_LE(relativeError(column / scale, expected), 1e-8);
}

// The input doubles as u, which turns the 5x4 matrix into a 5x5 one, so the product is compared
// with the separate copy a.
TEST(NmMatrixDecomposeValues, OutputsMayIncludeTheInputButMustDiffer) {
    const Dense a = randomMatrix(5, 4, 752);
    {
        Matrix ma(a), s, v;
        ASSERT_GE(jmath_nmmatrix_decompose(ma.get(), ma.get(), s.get(), v.get()), 0);
        EXPECT_LE(relativeError(ma.dense() * s.dense() * v.dense().transpose(), a), svdTolerance(a, 1.0));
    }
    Matrix ma(a), u;
    // Passing ma as v is allowed by itself; the refusal comes from u standing for two outputs.
    EXPECT_EQ(jmath_nmmatrix_decompose(ma.get(), u.get(), u.get(), ma.get()), JMATH_ERR_BAD_ARGUMENT);
    Dense nanMatrix = a;
    nanMatrix(0, 3) = NAN;
    Matrix mn(nanMatrix), u2, s2, v2;
    EXPECT_EQ(jmath_nmmatrix_decompose(mn.get(), u2.get(), s2.get(), v2.get()), JMATH_ERR_NOT_FINITE);
    EXPECT_EQ(u2.get()->numRows, 0);
}

// All three outputs are compared after every failure, so a decomposition that replaced u and then
// failed on s or v would be caught. The 2x2 contents differ in shape from the 9x9 results.
TEST(NmMatrixDecomposeValues, FailedAllocationLeavesAllThreeOutputs) {
    Matrix a(randomMatrix(9, 9, 753));
    const Dense before = randomMatrix(2, 2, 754);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix u, s, v;
        int32_t result = fill(u.get(), before);
        // Later fills are skipped once one has failed, which preserves its error code for the
        // return below.
        if (result >= 0) result = fill(s.get(), before);
        if (result >= 0) result = fill(v.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_decompose(a.get(), u.get(), s.get(), v.get());
        if (result < 0) {
            EXPECT_TRUE(sameContents(*u.get(), before));
            EXPECT_TRUE(sameContents(*s.get(), before));
            EXPECT_TRUE(sameContents(*v.get(), before));
        }
        return result;
    });
}

}  // namespace
