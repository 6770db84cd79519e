// LU, back-substitution, inverse and the general solve, against closed forms
// (matrices with known singular values), residual norms and Eigen's
// orthogonal decompositions (independent of the LU under test).

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <algorithm>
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

// Partial-pivoting LU is normwise backward stable: |A x - b| stays within a
// small multiple of n DBL_EPSILON (|A| |x| + |b|) for matrices of modest
// growth, which random and structured test matrices have.
constexpr double kBackwardFactor = 16.0;
// Forward error allowance per unit of condition number and of n DBL_EPSILON.
constexpr double kForwardFactor = 16.0;

// The residual is divided by |A| |x| + |b|, so the result doesn't change when A and b are scaled
// together, and one tolerance serves entries near 1e-150 and 1e150 alike. Unknowns and right-hand
// sides stand in columns here, which is why callers transpose the row-stored ones first. With
// several columns the Frobenius norm covers them all at once.
double backwardError(const Dense &a, const Dense &x, const Dense &b) {
    return (a * x - b).norm() / (a.norm() * x.norm() + b.norm());
}

// The 2-norm condition number. Eigen returns singular values in decreasing order, so the first
// over the last is the ratio wanted, and no singular vectors are computed. An exactly singular
// matrix would divide by zero, so this is called for the regular cases only.
double conditionNumber(const Dense &a) {
    const Eigen::JacobiSVD<Dense> svd(a);
    const Eigen::VectorXd s = svd.singularValues();
    return s(0) / s(s.size() - 1);
}

// Values fall geometrically from largest to smallest, both ends included. With n = 10, largest 1
// and smallest 1e-8, entry i is 10^(-8 i / 9): 1, 0.129, 0.0167 and so on down to 1e-8.
Eigen::VectorXd logSpaced(Eigen::Index n, double largest, double smallest) {
    Eigen::VectorXd values(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // A single value would make t 0 / 0, so n == 1 takes t = 0 and yields largest.
        const double t = n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1);
        values(i) = largest * std::pow(smallest / largest, t);
    }
    return values;
}

// The deformation's spline system for the given (already normalised)
// control points and smoothness: kernel d log2 d of squared distances,
// smoothness on the diagonal, the affine border.
Dense splineSystem(const std::vector<Eigen::Vector2d> &q, double smoothness) {
    // Three extra rows and columns carry the affine border, so 40 points give a 43x43 system.
    // Starting from zero matters, because the 3x3 corner where the borders meet is not written
    // again.
    const Eigen::Index n = static_cast<Eigen::Index>(q.size());
    Dense l = Dense::Zero(n + 3, n + 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        l(i, i) = smoothness;
        for (Eigen::Index j = i + 1; j < n; ++j) {
            const double d = (q[static_cast<size_t>(i)] - q[static_cast<size_t>(j)]).squaredNorm();
            // The factor is 1 / ln 2, turning the natural logarithm into log2: d = 4 gives 4 * 2 =
            // 8. At d = 0 the product would be 0 * -infinity, a NaN, so tiny squared distances
            // take the limit value 0 instead.
            const double k = d >= 1e-15 ? d * std::log(d) * 1.4426950408889634 : 0.0;
            l(i, j) = l(j, i) = k;
        }
        // The border holds x, y and 1 for each point, mirrored into the last three rows so that
        // the whole matrix is symmetric.
        l(i, n) = l(n, i) = q[static_cast<size_t>(i)].x();
        l(i, n + 1) = l(n + 1, i) = q[static_cast<size_t>(i)].y();
        l(i, n + 2) = l(n + 2, i) = 1.0;
    }
    return l;
}

// Every point satisfies 0.7 x + 1.3 y = 0.27 up to rounding. The three border columns of
// splineSystem are then linearly dependent, and the vector that is zero except for (0.7, 1.3,
// -0.27) in its last three places is mapped to zero. That vector never meets the diagonal, so
// smoothness does not make such a system regular.
std::vector<Eigen::Vector2d> collinearPoints(int n, uint32_t seed) {
    const Dense t = randomMatrix(n, 1, seed);
    std::vector<Eigen::Vector2d> q;
    for (int i = 0; i < n; ++i) q.emplace_back(1.3 * t(i, 0) + 0.2, -0.7 * t(i, 0) + 0.1);
    return q;
}

// Both coordinates come from one random matrix, one column each, so x and y are drawn
// independently and the points don't line up as those of collinearPoints do.
std::vector<Eigen::Vector2d> scatteredPoints(int n, uint32_t seed) {
    const Dense t = randomMatrix(n, 2, seed);
    std::vector<Eigen::Vector2d> q;
    for (int i = 0; i < n; ++i) q.emplace_back(t(i, 0), t(i, 1));
    return q;
}

// The perspective fit's 8x8 normal matrix A^T A, rows per pair as the linear
// homography fit builds them.
Dense homographyNormalMatrix(const std::vector<Eigen::Vector2d> &src, const std::vector<Eigen::Vector2d> &dst) {
    // Each pair gives two equations in eight unknowns, the ninth homography entry being fixed at
    // 1. Four pairs are therefore the least that can reach rank 8; the cases here use ten, a 20x8
    // matrix.
    Dense a = Dense::Zero(2 * static_cast<Eigen::Index>(src.size()), 8);
    for (size_t i = 0; i < src.size(); ++i) {
        const double sx = src[i].x(), sy = src[i].y(), dx = dst[i].x(), dy = dst[i].y();
        const auto r = static_cast<Eigen::Index>(2 * i);
        a.row(r) << sx, sy, 1, 0, 0, 0, -sx * dx, -sy * dx;
        a.row(r + 1) << 0, 0, 0, sx, sy, 1, -sx * dy, -sy * dy;
    }
    // Forming A^T A squares the condition number of A, so this matrix is much harder to solve
    // accurately than A itself.
    return a.transpose() * a;
}

// Dense L U from the in-place factors.
Dense productOfFactors(const Dense &factors) {
    // Both factors share one matrix, which leaves no room for the ones on the diagonal of L. Only
    // the strictly lower part is copied over the identity, keeping those ones, while the stored
    // diagonal goes to U.
    const Eigen::Index n = factors.rows();
    Dense l = Dense::Identity(n, n);
    l.triangularView<Eigen::StrictlyLower>() = factors;
    const Dense u = factors.triangularView<Eigen::Upper>();
    return l * u;
}

// The name becomes part of the test's name, so it must be unique within its list and made of
// letters, digits or underscores. The matrix is built by make when a test runs, not when the cases
// are registered.
struct RegularCase {
    const char *name;
    std::function<Dense()> make;
};

// The LU and inverse suites share this list, so a new entry is run through both. It has to be
// regular enough to pass LU with flag 1 as well as flag 0, and well enough conditioned for the
// forward error bound to mean something.
std::vector<RegularCase> regularCases() {
    return {
        {"OneByOne", [] { return Dense::Constant(1, 1, -3.5); }},
        {"Random8", [] { return randomMatrix(8, 8, 100); }},
        {"Random60", [] { return randomMatrix(60, 60, 101); }},
        {"Random150", [] { return randomMatrix(150, 150, 102); }},
        {"NeedsPivoting", [] {
             // A scaled permutation with a zero diagonal: row i has its only entry, 1 + i, in
             // column (i + 2) % 5. Column 0 is nonzero only in row 3, where it holds 4, so
             // elimination can't even start without exchanging rows.
             Dense p = Dense::Zero(5, 5);
             for (int i = 0; i < 5; ++i) p(i, (i + 2) % 5) = 1.0 + i;
             return p;
         }},
        {"ConditionOneMillion", [] { return withSingularValues(logSpaced(30, 1.0, 1e-6), 103); }},
        {"ScaledDown1e150", [] { return Dense(randomMatrix(12, 12, 104) * 1e-150); }},
        {"ScaledUp1e150", [] { return Dense(randomMatrix(12, 12, 105) * 1e150); }},
        {"RowsAndColumnsScaled", [] {
             // Row and column factors lie between 0.01 and 100, so an entry can move by up to 1e4
             // either way. This spoils the scaling of the matrix without making it singular.
             const Dense a = randomMatrix(20, 20, 106);
             const Dense e = randomMatrix(20, 2, 107) * 2.0;  // exponents in [-2, 2]
             Eigen::VectorXd rowScale(20), columnScale(20);
             for (int i = 0; i < 20; ++i) {
                 rowScale(i) = std::pow(10.0, e(i, 0));
                 columnScale(i) = std::pow(10.0, e(i, 1));
             }
             return Dense(rowScale.asDiagonal() * a * columnScale.asDiagonal());
         }},
        {"SplineScatteredPoints", [] { return splineSystem(scatteredPoints(40, 108), 0.0); }},
        {"SplineSmoothed", [] { return splineSystem(scatteredPoints(40, 109), 0.5); }},
        {"HomographyNormalEquations", [] {
             const auto s = scatteredPoints(10, 110);
             const auto d = scatteredPoints(10, 111);
             return homographyNormalMatrix(s, d);
         }},
    };
}

std::string caseName(const char *name) { return std::string(name); }

// ---- LU ------------------------------------------------------------------------

class NmMatrixLURegular : public ::testing::TestWithParam<RegularCase> {};

// Checks the factorization in two steps: first that L U equals A with its rows permuted, then that
// the factors solve a system. The solution must leave a small residual and also agree with Eigen's
// fully pivoted QR. A fresh copy is factored for each flag because LU works in place.
TEST_P(NmMatrixLURegular, FactorsReproducePermutedMatrixAndBackSubstitutionSolves) {
    const Dense a = GetParam().make();
    const Eigen::Index n = a.rows();
    // A right-hand side is stored as a row of length n, the layout LUbksubOW takes; it is
    // transposed wherever Eigen needs a column.
    const Dense b = randomMatrix(1, n, 200);
    for (int32_t flag : {0, 1}) {
        Matrix lu(a);
        int32_t *pivots = nullptr;
        ASSERT_GE(jmath_nmmatrix_LU(lu.get(), &pivots, flag), 0) << "flag " << flag;
        ASSERT_NE(pivots, nullptr);

        // Row i of A is row pivots[i] of L U.
        const Dense product = productOfFactors(lu.dense());
        Dense permuted(n, n);
        // The pivots map source row to target row, not the reverse. With pivots {2, 0, 1}, row 0
        // of A lands in row 2 of the permuted matrix, row 1 in row 0 and row 2 in row 1.
        for (Eigen::Index i = 0; i < n; ++i) permuted.row(pivots[i]) = a.row(i);
        EXPECT_LE(relativeError(product, permuted), kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);

        Matrix x(b);
        ASSERT_GE(jmath_nmmatrix_LUbksubOW(lu.get(), x.get(), pivots), 0);
        const Dense solution = x.dense().transpose();
        EXPECT_LE(backwardError(a, solution, b.transpose()), kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);
        const Dense reference = a.fullPivHouseholderQr().solve(b.transpose());
        // The error of the solution itself grows with the condition number, unlike the residual.
        // For n = 30 and condition 1e6 this allows about 1.1e-7, where the residual check above
        // allows about 1.1e-13.
        EXPECT_LE(relativeError(solution, reference),
                  kForwardFactor * conditionNumber(a) * static_cast<double>(n) * DBL_EPSILON);
        // LU allocates the block when handed a null pointer and the caller owns it afterwards, so
        // it's released before the next flag starts from null again.
        jsys_memory_free_internal(&pivots);
    }
}

// One factorization serves both calls, so back-substitution has to leave the factors and pivots as
// they were. A k x n matrix is read as k right-hand sides in rows, an n x 1 matrix as a single
// column, and the answer comes back in the same layout.
TEST_P(NmMatrixLURegular, BackSubstitutionTakesRowsAsRightHandSidesOrOneColumn) {
    const Dense a = GetParam().make();
    const Eigen::Index n = a.rows();
    Matrix lu(a);
    int32_t *pivots = nullptr;
    ASSERT_GE(jmath_nmmatrix_LU(lu.get(), &pivots, 0), 0);
    const double tolerance = kBackwardFactor * static_cast<double>(n) * DBL_EPSILON;

    const Dense rows = randomMatrix(3, n, 201);
    Matrix x(rows);
    ASSERT_GE(jmath_nmmatrix_LUbksubOW(lu.get(), x.get(), pivots), 0);
    EXPECT_LE(backwardError(a, x.dense().transpose(), rows.transpose()), tolerance);

    const Dense column = randomMatrix(n, 1, 202);
    Matrix y(column);
    ASSERT_GE(jmath_nmmatrix_LUbksubOW(lu.get(), y.get(), pivots), 0);
    EXPECT_LE(backwardError(a, y.dense(), column), tolerance);
    jsys_memory_free_internal(&pivots);
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixLURegular, ::testing::ValuesIn(regularCases()),
                         [](const ::testing::TestParamInfo<RegularCase> &p) { return caseName(p.param.name); });

// Same shape as RegularCase, kept as its own type so that the two parameter lists can't be mixed
// up.
struct SingularCase {
    const char *name;
    std::function<Dense()> make;
};

// Each matrix must count as singular at every scale and with either flag, although rounding leaves
// many of them with small nonzero pivots in place of exact zeros.
std::vector<SingularCase> singularCases() {
    return {
        {"Zero", [] { return Dense::Zero(6, 6); }},
        {"ZeroRow", [] {
             Dense a = randomMatrix(6, 6, 300);
             a.row(3).setZero();
             return a;
         }},
        {"RepeatedRow", [] {
             Dense a = randomMatrix(7, 7, 301);
             a.row(5) = a.row(1);
             return a;
         }},
        {"RankSevenOfEight", [] { return randomOfRank(8, 8, 7, 302); }},
        {"RankFortyNineOfFifty", [] { return randomOfRank(50, 50, 49, 303); }},
        {"RankHalfOfOneHundredTwenty", [] { return randomOfRank(120, 120, 60, 304); }},
        {"RankDeficientWithGrowth", [] { return randomOfRank(200, 200, 199, 305); }},
        {"NormalMatrixOfFewerObservations", [] {
             // Thirty observations of forty unknowns: the 40x40 product has rank 30 at most.
             const Dense a = randomMatrix(30, 40, 306);
             return Dense(a.transpose() * a);
         }},
        {"HomographyCoincidentSources", [] {
             // With all sources at the origin, every column holding sx or sy is zero. Only columns
             // 2 and 5 remain, so the rank is at most 2 of 8.
             const std::vector<Eigen::Vector2d> s(10, Eigen::Vector2d(0.0, 0.0));
             return homographyNormalMatrix(s, scatteredPoints(10, 307));
         }},
        {"HomographyNearlyCoincidentSources", [] {
             std::vector<Eigen::Vector2d> s = scatteredPoints(10, 308);
             // The coordinate columns shrink to about 1e-15, and their products in the normal
             // matrix to about 1e-30, next to a diagonal entry of 10 from the ten ones. The matrix
             // is not exactly singular, but must be judged so.
             for (auto &p : s) p *= 1e-15;  // rounding-level spread, as a centred constant set leaves
             return homographyNormalMatrix(s, scatteredPoints(10, 309));
         }},
        {"SplineCollinearPoints", [] { return splineSystem(collinearPoints(30, 310), 0.0); }},
        {"SplineCollinearPointsSmoothed", [] { return splineSystem(collinearPoints(30, 311), 0.25); }},
        {"SplineCoincidentPoints", [] {
             auto q = scatteredPoints(20, 312);
             // Rows 2 and 7 of the system become identical, since their mutual kernel value is 0,
             // like the diagonal. That holds only for smoothness 0; a positive one would make the
             // two rows differ on the diagonal.
             q[7] = q[2];
             return splineSystem(q, 0.0);
         }},
    };
}

class NmMatrixLUSingular : public ::testing::TestWithParam<SingularCase> {};

// Scaling doesn't change rank, so the verdict has to come from pivots judged relative to the
// matrix. A fixed threshold would accept rounding noise at 1e150 or reject everything at 1e-150.
TEST_P(NmMatrixLUSingular, GivesSingularCodeAtAnyScaleWithEitherFlag) {
    const Dense a = GetParam().make();
    for (double scale : {1.0, 1e-150, 1e150}) {
        for (int32_t flag : {0, 1}) {
            Matrix lu(Dense(a * scale));
            int32_t *pivots = nullptr;
            EXPECT_EQ(jmath_nmmatrix_LU(lu.get(), &pivots, flag), JMATH_ERR_SINGULAR)
                << "scale " << scale << " flag " << flag;
            // Singularity shows only during elimination, when the block already exists. This
            // differs from rejected input, where pivots stays null.
            EXPECT_NE(pivots, nullptr) << "the pivot block is the caller's to free";
            jsys_memory_free_internal(&pivots);
        }
    }
}

TEST_P(NmMatrixLUSingular, InverseGivesSingularCodeAndLeavesOutput) {
    const Dense a = GetParam().make();
    // The 2x3 shape fits no inverse of these square matrices, so a premature resize of the output
    // shows up as well as a premature write.
    const Dense before = randomMatrix(2, 3, 313);
    Matrix ma(a), out(before);
    const int32_t result = jmath_nmmatrix_inverse(ma.get(), out.get());
    EXPECT_EQ(result, JMATH_ERR_SINGULAR);
    EXPECT_GE(static_cast<uint32_t>(result) & 0xFFFFu, 0x200u);  // read as numerical, not system
    EXPECT_TRUE(sameContents(*out.get(), before));
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixLUSingular, ::testing::ValuesIn(singularCases()),
                         [](const ::testing::TestParamInfo<SingularCase> &p) { return caseName(p.param.name); });

// Pins the flag's cut-off between condition 1e8, accepted with flag 1, and 1e13, rejected. Plain
// LU accepts both: a smallest singular value of 1e-13 is still some 56 times 8 DBL_EPSILON, about
// 1.8e-15.
TEST(NmMatrixLU, ConditionFlagRejectsIllConditionedMatricesThatPlainLUAccepts) {
    const Dense illConditioned = withSingularValues(logSpaced(8, 1.0, 1e-13), 400);
    const Dense moderate = withSingularValues(logSpaced(8, 1.0, 1e-8), 401);
    for (const auto &[a, flag, expected] :
         {std::tuple{illConditioned, 0, JMATH_OK}, std::tuple{illConditioned, 1, JMATH_ERR_SINGULAR},
          std::tuple{moderate, 0, JMATH_OK}, std::tuple{moderate, 1, JMATH_OK}}) {
        Matrix lu(a);
        int32_t *pivots = nullptr;
        EXPECT_EQ(jmath_nmmatrix_LU(lu.get(), &pivots, flag), expected) << "flag " << flag;
        jsys_memory_free_internal(&pivots);
    }
}

TEST(NmMatrixLU, ReusesThePivotBlockItIsGiven) {
    const int64_t before = jsys_testing_liveBlocks();
    int32_t *pivots = nullptr;
    // The order grows from 4 to 9 and then shrinks to 2, while the same pointer is passed each
    // time. Each matrix is gone by the end of its pass, so the single extra live block counted
    // afterwards is the pivots; a new block per call would be counted as a leak.
    for (int n : {4, 9, 2}) {
        Matrix lu(randomMatrix(n, n, 402));
        ASSERT_GE(jmath_nmmatrix_LU(lu.get(), &pivots, 0), 0);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before + 1);
    jsys_memory_free_internal(&pivots);
    EXPECT_EQ(jsys_testing_liveBlocks(), before);
}

// A 0x0 matrix is accepted even with the condition check on. The right-hand side is 1x0, one row
// whose length matches order 0. Whether a pivot block gets allocated is deliberately not asserted.
TEST(NmMatrixLU, EmptyMatrixIsRegular) {
    Matrix lu;
    int32_t *pivots = nullptr;
    EXPECT_EQ(jmath_nmmatrix_LU(lu.get(), &pivots, 1), JMATH_OK);
    Matrix b;
    ASSERT_GE(jmath_nmmatrix_resize(b.get(), 1, 0), 0);
    EXPECT_EQ(jmath_nmmatrix_LUbksubOW(lu.get(), b.get(), pivots), JMATH_OK);
    jsys_memory_free_internal(&pivots);
}

// Unlike the other case types this holds the matrix itself, so it is built when the cases are
// listed, and the same field serves as the expected contents after the call.
struct BadInputCase {
    const char *name;
    Dense a;
    int32_t flag;
    int32_t expected;
};

class NmMatrixLUBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Rejection has to come before elimination and before the pivot block is allocated, since both the
// matrix and the null pointer must survive.
TEST_P(NmMatrixLUBadInput, GivesItsCodeAndTouchesNothing) {
    const BadInputCase c = GetParam();
    Matrix lu(c.a);
    int32_t *pivots = nullptr;
    EXPECT_EQ(jmath_nmmatrix_LU(lu.get(), &pivots, c.flag), c.expected);
    EXPECT_TRUE(sameContents(*lu.get(), c.a));
    EXPECT_EQ(pivots, nullptr);
}

// The matrix is taken by value, so the caller's own copy keeps its original entry.
Dense withEntry(Dense a, Eigen::Index i, Eigen::Index j, double value) {
    a(i, j) = value;
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NmMatrixLUBadInput,
    ::testing::Values(BadInputCase{"NaN", withEntry(randomMatrix(4, 4, 403), 2, 1, NAN), 0, JMATH_ERR_NOT_FINITE},
                      BadInputCase{"PlusInfinity", withEntry(randomMatrix(4, 4, 404), 0, 0, INFINITY), 1,
                                   JMATH_ERR_NOT_FINITE},
                      BadInputCase{"MinusInfinity", withEntry(randomMatrix(4, 4, 405), 3, 3, -INFINITY), 0,
                                   JMATH_ERR_NOT_FINITE},
                      BadInputCase{"NotSquare", randomMatrix(3, 4, 406), 0, JMATH_ERR_BAD_SHAPE},
                      BadInputCase{"FlagTwo", randomMatrix(3, 3, 407), 2, JMATH_ERR_BAD_ARGUMENT}),
    [](const ::testing::TestParamInfo<BadInputCase> &p) { return caseName(p.param.name); });

TEST(NmMatrixLUbksubOW, WrongShapeOrBrokenPivotsLeaveRightHandSide) {
    Matrix lu(randomMatrix(4, 4, 408));
    int32_t *pivots = nullptr;
    ASSERT_GE(jmath_nmmatrix_LU(lu.get(), &pivots, 0), 0);
    // A 1x3 matrix is neither a row of length 4 nor a 4x1 column, so it fits neither accepted
    // layout.
    const Dense wrong = randomMatrix(1, 3, 409);
    Matrix b(wrong);
    EXPECT_EQ(jmath_nmmatrix_LUbksubOW(lu.get(), b.get(), pivots), JMATH_ERR_BAD_SHAPE);
    EXPECT_TRUE(sameContents(*b.get(), wrong));

    const Dense rhs = randomMatrix(1, 4, 410);
    Matrix c(rhs);
    // The three lists are not permutations of 0 to 3: one has index 4, past the end, one repeats 1
    // and lacks 2, and one has a negative index. They must be refused before the right-hand side
    // is touched, as the same matrix c is used for all three.
    for (const std::vector<int32_t> &broken :
         {std::vector<int32_t>{0, 1, 2, 4}, std::vector<int32_t>{0, 1, 1, 3}, std::vector<int32_t>{-1, 0, 1, 2}}) {
        EXPECT_EQ(jmath_nmmatrix_LUbksubOW(lu.get(), c.get(), broken.data()), JMATH_ERR_BAD_ARGUMENT);
        EXPECT_TRUE(sameContents(*c.get(), rhs));
    }
    jsys_memory_free_internal(&pivots);
}

TEST(NmMatrixLU, FailedAllocationLeavesMatrixUntouched) {
    const Dense a = randomMatrix(9, 9, 411);
    // Everything is built inside the lambda so that each run starts afresh, and the first failing
    // code is returned to the helper. A failure in fill ends the run early, because the matrix
    // then has no known contents to compare.
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix lu;
        int32_t result = fill(lu.get(), a);
        if (result < 0) return result;
        int32_t *pivots = nullptr;
        result = jmath_nmmatrix_LU(lu.get(), &pivots, 1);
        if (result < 0) {
            // For this to hold, whatever LU allocates must be obtained before the first in-place
            // elimination step.
            EXPECT_TRUE(sameContents(*lu.get(), a));
            EXPECT_EQ(pivots, nullptr);
        }
        jsys_memory_free_internal(&pivots);
        return result;
    });
}

// ---- Inverse ---------------------------------------------------------------------

class NmMatrixInverseRegular : public ::testing::TestWithParam<RegularCase> {};

// The inverse is first written to a separate, initially empty output, then over its own input. The
// two results are compared exactly, not within a tolerance, so both calls must perform the same
// arithmetic. The check that the input survived has to come before the second call.
TEST_P(NmMatrixInverseRegular, TimesMatrixGivesIdentityAndMayOverwriteItsInput) {
    const Dense a = GetParam().make();
    const Eigen::Index n = a.rows();
    Matrix ma(a), out;
    ASSERT_GE(jmath_nmmatrix_inverse(ma.get(), out.get()), 0);
    EXPECT_TRUE(sameContents(*ma.get(), a));
    const Dense inverse = out.dense();
    // Each column of the inverse is a solve, so its residual is backward-small
    // relative to |A| |A^-1|.
    const double residual = (a * inverse - Dense::Identity(n, n)).norm() / (a.norm() * inverse.norm());
    EXPECT_LE(residual, kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);

    ASSERT_GE(jmath_nmmatrix_inverse(ma.get(), ma.get()), 0);
    EXPECT_TRUE(sameContents(*ma.get(), inverse));
}

INSTANTIATE_TEST_SUITE_P(Matrices, NmMatrixInverseRegular, ::testing::ValuesIn(regularCases()),
                         [](const ::testing::TestParamInfo<RegularCase> &p) { return caseName(p.param.name); });

TEST(NmMatrixInverse, MatchesClosedFormOfKnownSingularValues) {
    const Eigen::VectorXd values = logSpaced(25, 4.0, 1e-3);
    const Dense q1 = orbtest::randomOrthogonal(25, 500);
    const Dense q2 = orbtest::randomOrthogonal(25, 501);
    // With A = Q1 S Q2^T and orthogonal Q1 and Q2, the inverse is Q2 S^-1 Q1^T, known without any
    // elimination.
    const Dense a = q1 * values.asDiagonal() * q2.transpose();
    const Dense expected = q2 * values.cwiseInverse().asDiagonal() * q1.transpose();
    Matrix ma(a), out;
    ASSERT_GE(jmath_nmmatrix_inverse(ma.get(), out.get()), 0);
    // The 4e3 is the condition number, 4 / 1e-3, and 25 the order, giving a bound of about
    // 3.6e-10.
    EXPECT_LE(relativeError(out.dense(), expected), kForwardFactor * 4e3 * 25 * DBL_EPSILON);
}

// The condition number is 1, yet the determinant, 1e-750, underflows to zero. A test for
// singularity by determinant or by absolute pivot size would reject this matrix.
TEST(NmMatrixInverse, TinyIdentityIsRegularWithHugeInverse) {
    Matrix ma(Dense(Dense::Identity(5, 5) * 1e-150)), out;
    ASSERT_GE(jmath_nmmatrix_inverse(ma.get(), out.get()), 0);
    EXPECT_LE(relativeError(out.dense(), Dense::Identity(5, 5) * 1e150), 4 * DBL_EPSILON);
}

TEST(NmMatrixInverse, BadInputGivesItsCodeAndLeavesOutput) {
    // The output starts as 2x2, unlike the 3x3 inputs, so a change of shape on a failed call is
    // noticed too.
    const Dense before = randomMatrix(2, 2, 502);
    for (const auto &[a, expected] : {std::pair{withEntry(randomMatrix(3, 3, 503), 1, 2, NAN), JMATH_ERR_NOT_FINITE},
                                      std::pair{withEntry(randomMatrix(3, 3, 504), 0, 2, INFINITY), JMATH_ERR_NOT_FINITE},
                                      std::pair{randomMatrix(3, 2, 505), JMATH_ERR_BAD_SHAPE}}) {
        Matrix ma(a), out(before);
        EXPECT_EQ(jmath_nmmatrix_inverse(ma.get(), out.get()), expected);
        EXPECT_TRUE(sameContents(*out.get(), before));
    }
}

TEST(NmMatrixInverse, FailedAllocationKeepsItsOwnCodeAndLeavesOutput) {
    // Only read by the inverse, so one copy outside the lambda serves all runs, while the output
    // is built anew each time.
    Matrix a(randomMatrix(10, 10, 506));
    const Dense before = randomMatrix(1, 2, 507);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix out;
        int32_t result = fill(out.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_inverse(a.get(), out.get());
        if (result < 0) {
            // The low 16 bits tell the two kinds of failure apart: numerical codes, such as the
            // singular one, are 0x200 or above. An allocation failure must not be passed on as a
            // singular matrix.
            EXPECT_LT(static_cast<uint32_t>(result) & 0xFFFFu, 0x200u);  // read as a system failure
            EXPECT_TRUE(sameContents(*out.get(), before));
        }
        return result;
    });
}

// ---- Solve -------------------------------------------------------------------------

// The minimum-norm least-squares solution by complete orthogonal
// decomposition: an algorithm independent of the solve's LU, LDL^T, SVD and
// eigensolver.
Dense minimumNorm(const Dense &a, const Dense &b) { return a.completeOrthogonalDecomposition().solve(b); }

// The deformation's normal equations D^T D, with D of full column rank, or,
// with every line parallel, a D whose x and y halves are proportional.
Dense normalEquations(Eigen::Index observations, Eigen::Index unknownsPerAxis, bool parallel, uint32_t seed) {
    // Each row of D is a row of a, weighted by the cosine of its angle in the x half and by the
    // sine in the y half. A shared angle of 0.4 makes the y half tan(0.4) times the x half, so D^T
    // D has at most half its full rank: 12 of 24 for twelve unknowns per axis.
    const Dense a = randomMatrix(observations, unknownsPerAxis, seed);
    const Dense angles = randomMatrix(observations, 1, seed + 1) * 3.0;
    Dense d(observations, 2 * unknownsPerAxis);
    for (Eigen::Index j = 0; j < observations; ++j) {
        const double theta = parallel ? 0.4 : angles(j, 0);
        d.row(j) << std::cos(theta) * a.row(j), std::sin(theta) * a.row(j);
    }
    return d.transpose() * d;
}

// Here symmetric is handed straight to the solve, so a case that sets it to 1 must also build a
// symmetric matrix.
struct SolveCase {
    const char *name;
    int32_t symmetric;
    std::function<Dense()> make;
};

class NmMatrixSolveRegular : public ::testing::TestWithParam<SolveCase> {};

// The same matrix is passed as right-hand side and output, so the solution replaces h. Accuracy is
// checked by residual and against Eigen's QR, and the reported rcond against a condition number
// computed separately.
TEST_P(NmMatrixSolveRegular, SolvesInPlaceAndReportsConditionEstimate) {
    const SolveCase c = GetParam();
    const Dense a = c.make();
    const Eigen::Index n = a.rows();
    const Dense h = randomMatrix(1, n, 600);
    Matrix ma(a), x(h);
    // Starting at -1 makes the lower bound below fail if the solve never writes the estimate.
    double rcond = -1.0;
    // The limit 1e20 lies far above 1 / DBL_EPSILON, about 4.5e15, so it plays no part in solving
    // these well-conditioned systems.
    ASSERT_GE(jmath_nmmatrix_solve(ma.get(), x.get(), x.get(), c.symmetric, &rcond, 1e20), 0);
    const Dense solution = x.dense().transpose();
    EXPECT_LE(backwardError(a, solution, h.transpose()), kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);
    // Together with n this gives rcond a floor of 1 / (n^2 condition): for n = 30 and condition
    // 100, about 1.1e-5.
    const double condition = conditionNumber(a);
    EXPECT_LE(relativeError(solution, a.fullPivHouseholderQr().solve(h.transpose())),
              kForwardFactor * condition * static_cast<double>(n) * DBL_EPSILON);
    // The 1-norm estimate is within a factor n of the 2-norm reciprocal.
    EXPECT_GE(rcond * condition * static_cast<double>(n), 1.0 / static_cast<double>(n));
    // A reciprocal condition number can't exceed 1, because |A| |A^-1| is at least |A A^-1| = 1.
    EXPECT_LE(rcond, 1.0);
}

TEST_P(NmMatrixSolveRegular, SeparateOutputTakesTheRightHandSidesShape) {
    const SolveCase c = GetParam();
    const Dense a = c.make();
    const Eigen::Index n = a.rows();
    const Dense rows = randomMatrix(2, n, 601);
    const Dense column = randomMatrix(n, 1, 602);
    // The output starts as 5x5, and is then reused for the second solve, so it has to change to
    // 2xn and afterwards to nx1. The matrix is reused as well, which relies on the solve leaving
    // it unaltered.
    Matrix ma(a), b(rows), bc(column), x(randomMatrix(5, 5, 603));
    ASSERT_GE(jmath_nmmatrix_solve(ma.get(), b.get(), x.get(), c.symmetric, nullptr, 1e20), 0);
    ASSERT_EQ(x.get()->numRows, 2);
    EXPECT_LE(backwardError(a, x.dense().transpose(), rows.transpose()),
              kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);
    EXPECT_TRUE(sameContents(*b.get(), rows));
    ASSERT_GE(jmath_nmmatrix_solve(ma.get(), bc.get(), x.get(), c.symmetric, nullptr, 1e20), 0);
    ASSERT_EQ(x.get()->numColumns, 1);
    EXPECT_LE(backwardError(a, x.dense(), column), kBackwardFactor * static_cast<double>(n) * DBL_EPSILON);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, NmMatrixSolveRegular,
    ::testing::Values(SolveCase{"NormalEquationsSymmetric", 1, [] { return normalEquations(80, 15, false, 610); }},
                      SolveCase{"NormalEquationsGeneral", 0, [] { return normalEquations(80, 15, false, 611); }},
                      SolveCase{"RandomGeneral", 0, [] { return randomMatrix(40, 40, 612); }},
                      SolveCase{"SplineGeneral", 0, [] { return splineSystem(scatteredPoints(25, 613), 0.1); }},
                      SolveCase{"OneByOne", 1, [] { return Dense::Constant(1, 1, 2.0); }}),
    [](const ::testing::TestParamInfo<SolveCase> &p) { return caseName(p.param.name); });

class NmMatrixSolveSingular : public ::testing::TestWithParam<SolveCase> {};

// A singular system has many least-squares solutions but only one of least norm, so solutions can
// be compared directly. The residual alone would not do: it can't vanish for the inconsistent
// right-hand side, and it can't tell the minimum-norm solution from the others.
TEST_P(NmMatrixSolveSingular, GivesMinimumNormSolution) {
    const SolveCase c = GetParam();
    const Dense a = c.make();
    const Eigen::Index n = a.rows();
    // A consistent right-hand side (in the range of a), as normal equations
    // always have, and an inconsistent one.
    for (const Dense &h : {Dense((a * randomMatrix(n, 1, 620)).transpose()), randomMatrix(1, n, 621)}) {
        Matrix ma(a), x(h);
        // Starting at 1 makes the check below fail if rcond is never written.
        double rcond = 1.0;
        ASSERT_GE(jmath_nmmatrix_solve(ma.get(), x.get(), x.get(), c.symmetric, &rcond, 1e20), 0);
        EXPECT_LT(rcond, static_cast<double>(n) * DBL_EPSILON);
        const Dense expected = minimumNorm(a, h.transpose());
        // A singular matrix has no finite condition number to scale the tolerance by, so a fixed
        // factor of 1e3 stands in its place; for n = 24 the bound is about 5.3e-12.
        EXPECT_LE(relativeError(x.dense().transpose(), expected), 1e3 * static_cast<double>(n) * DBL_EPSILON);
    }
}

// The ranks are 12 of 24 for parallel lines, at most 9 of 20 for too few observations, 20 of 30
// for the random matrix and 0 for the zero matrices, whose minimum-norm solution is zero.
INSTANTIATE_TEST_SUITE_P(
    Systems, NmMatrixSolveSingular,
    ::testing::Values(SolveCase{"ParallelLinesSymmetric", 1, [] { return normalEquations(60, 12, true, 630); }},
                      SolveCase{"ParallelLinesGeneral", 0, [] { return normalEquations(60, 12, true, 631); }},
                      SolveCase{"TooFewObservationsSymmetric", 1, [] { return normalEquations(9, 10, false, 632); }},
                      SolveCase{"RankDeficientGeneral", 0, [] { return randomOfRank(30, 30, 20, 633); }},
                      SolveCase{"ZeroSymmetric", 1, [] { return Dense::Zero(6, 6); }},
                      SolveCase{"ZeroGeneral", 0, [] { return Dense::Zero(6, 6); }}),
    [](const ::testing::TestParamInfo<SolveCase> &p) { return caseName(p.param.name); });

TEST(NmMatrixSolve, LimitBelowConditionGivesTruncatedSolution) {
    // Singular values 1 .. 1e-8: a limit of 1e6 drops those below 1e-6.
    const Eigen::VectorXd values = logSpaced(10, 1.0, 1e-8);
    const Dense q = orbtest::randomOrthogonal(10, 640);
    // Using the same Q on both sides makes the matrix symmetric, so both settings of symmetric
    // must give the same truncated solution.
    const Dense a = q * values.asDiagonal() * q.transpose();
    const Dense h = randomMatrix(1, 10, 641);
    Eigen::VectorXd kept = values.cwiseInverse();
    for (Eigen::Index i = 0; i < 10; ++i) {
        // The largest value is 1, so the cut lies at 1 / 1e6. Entry 6, about 4.64e-6, is kept and
        // entry 7, about 6.0e-7, is dropped. Dropping means a zero in the inverse, not a division
        // by a tiny number.
        if (values(i) < 1e-6) kept(i) = 0.0;
    }
    const Dense expected = q * kept.asDiagonal() * q.transpose() * h.transpose();
    for (int32_t symmetric : {0, 1}) {
        Matrix ma(a), x(h);
        ASSERT_GE(jmath_nmmatrix_solve(ma.get(), x.get(), x.get(), symmetric, nullptr, 1e6), 0);
        const double keptCondition = 1.0 / 4.65e-6;  // the smallest kept value is 1e-8^(5/9)
        // The bound scales with the condition of the kept part, about 2.2e5, not the full 1e8, and
        // comes to about 7.6e-9.
        EXPECT_LE(relativeError(x.dense().transpose(), expected), kForwardFactor * keptCondition * 10 * DBL_EPSILON)
            << "symmetric " << symmetric;
    }
}

TEST(NmMatrixSolve, BadInputGivesItsCodeAndLeavesOutput) {
    const Dense good = randomMatrix(4, 4, 650);
    const Dense rhs = randomMatrix(1, 4, 651);
    struct Case {
        const char *name;
        Dense a, b;
        int32_t symmetric;
        double limit;
        int32_t expected;
    };
    // Each entry breaks one rule and keeps the rest valid, so the code can come from that rule
    // alone. A condition number is never below 1, hence neither may the limit be. NaN compares
    // false with everything, so a plain check for limit < 1 would let it through.
    const std::vector<Case> cases = {
        {"NaNMatrix", withEntry(good, 1, 1, NAN), rhs, 1, 1e20, JMATH_ERR_NOT_FINITE},
        {"InfiniteRightHandSide", good, withEntry(rhs, 0, 2, INFINITY), 0, 1e20, JMATH_ERR_NOT_FINITE},
        {"NotSquare", randomMatrix(4, 3, 652), rhs, 0, 1e20, JMATH_ERR_BAD_SHAPE},
        {"RightHandSideTooShort", good, randomMatrix(1, 3, 653), 1, 1e20, JMATH_ERR_BAD_SHAPE},
        {"FlagTwo", good, rhs, 2, 1e20, JMATH_ERR_BAD_ARGUMENT},
        {"LimitBelowOne", good, rhs, 1, 0.5, JMATH_ERR_BAD_ARGUMENT},
        {"LimitNaN", good, rhs, 1, NAN, JMATH_ERR_BAD_ARGUMENT},
    };
    const Dense before = randomMatrix(2, 2, 654);
    for (const Case &c : cases) {
        Matrix ma(c.a), mb(c.b), x(before);
        EXPECT_EQ(jmath_nmmatrix_solve(ma.get(), mb.get(), x.get(), c.symmetric, nullptr, c.limit), c.expected)
            << c.name;
        EXPECT_TRUE(sameContents(*x.get(), before)) << c.name;
        EXPECT_TRUE(sameContents(*mb.get(), c.b)) << c.name;
    }
}

// The regular matrix has full rank 12 and the singular one rank 6, so failures are tried both in
// the direct solve and in the minimum-norm route. As input and output are the same matrix, the
// solve may write to it only once no further allocation can fail.
TEST(NmMatrixSolve, FailedAllocationLeavesOutputOnBothPaths) {
    const Dense regular = normalEquations(30, 6, false, 660);
    const Dense singular = normalEquations(30, 6, true, 661);
    const Dense h = randomMatrix(1, 12, 662);
    for (const Dense *a : {&regular, &singular}) {
        Matrix ma(*a);
        orbtest::expectAllocationFailuresHandled([&] {
            Matrix x;
            int32_t result = fill(x.get(), h);
            if (result < 0) return result;
            result = jmath_nmmatrix_solve(ma.get(), x.get(), x.get(), 1, nullptr, 1e20);
            if (result < 0) {
                EXPECT_TRUE(sameContents(*x.get(), h));
            }
            return result;
        });
    }
}

}  // namespace
