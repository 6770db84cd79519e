// jmath_nmmatrix_eigenSymmetric against Eigen's own symmetric solver: the
// eigenvalues, and the coordinates of given vectors in the eigenbasis, which
// do not depend on the eigenvectors' signs once squared and summed per
// eigenvalue (the values here are distinct, so each eigenspace is a line).
// jmath_nmmatrix_tridiagonalSymmetric against the full decomposition of the
// projected matrix: its tridiagonal's eigenvalues and the coordinates'
// squares summed over each eigenspace, which do not depend on the basis the
// reduction picks (nor on one picked inside a repeated eigenvalue's space).

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;

// Agreement with the reference, relative to the largest eigenvalue.
constexpr double kTolerance = 1e-12;

Dense symmetricWithValues(const Eigen::VectorXd &values, uint32_t seed) {
    const Dense q = orbtest::randomOrthogonal(values.size(), seed);
    return q * values.asDiagonal() * q.transpose();
}

class EigenSymmetric : public ::testing::TestWithParam<int> {};

TEST_P(EigenSymmetric, MatchesTheReferenceDecomposition) {
    const int n = GetParam();
    Eigen::VectorXd values(n);
    for (int i = 0; i < n; ++i) values(i) = (i % 2 == 0 ? 1.0 : -1.0) * std::pow(1.7, i % 13) + 0.01 * i;
    const Dense a = symmetricWithValues(values, static_cast<uint32_t>(n));
    const Dense rows = orbtest::randomMatrix(2, n, 99);
    const Eigen::SelfAdjointEigenSolver<Dense> reference(a);
    const Dense expectedCoordinates = rows * reference.eigenvectors();
    const double scale = reference.eigenvalues().cwiseAbs().maxCoeff();

    for (bool withVectors : {false, true}) {
        SCOPED_TRACE(withVectors ? "eigenvectors" : "coordinates only");
        Matrix input(a), vectors(rows), outValues, coordinates, basis;
        ASSERT_GE(jmath_nmmatrix_eigenSymmetric(input.get(), vectors.get(), outValues.get(), coordinates.get(),
                                                withVectors ? basis.get() : nullptr),
                  0);
        const Dense got = orbtest::toDense(*outValues.get());
        ASSERT_EQ(got.rows(), 1);
        ASSERT_EQ(got.cols(), n);
        EXPECT_LE((got.transpose() - reference.eigenvalues()).cwiseAbs().maxCoeff(), kTolerance * scale);
        const Dense c = orbtest::toDense(*coordinates.get());
        ASSERT_EQ(c.rows(), 2);
        // Signs are free; the magnitudes, and the products of the two rows,
        // are not.
        EXPECT_LE((c.cwiseAbs() - expectedCoordinates.cwiseAbs()).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_LE((c.row(0).cwiseProduct(c.row(1)) - expectedCoordinates.row(0).cwiseProduct(expectedCoordinates.row(1)))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-10);
        if (withVectors) {
            const Dense v = orbtest::toDense(*basis.get());
            EXPECT_LE((a * v - v * got.row(0).asDiagonal()).cwiseAbs().maxCoeff(), kTolerance * scale * n);
            EXPECT_LE((v.transpose() * v - Dense::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12 * n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EigenSymmetric, ::testing::Values(1, 2, 3, 7, 40, 150));

TEST(EigenSymmetric, RefusesBadShapesAndValuesWithOutputsUntouched) {
    Matrix square(orbtest::randomMatrix(3, 3, 1)), wide(orbtest::randomMatrix(2, 3, 2)),
        narrow(orbtest::randomMatrix(2, 4, 3)), bad(Dense::Constant(3, 3, std::nan(""))), values, coordinates;
    EXPECT_EQ(jmath_nmmatrix_eigenSymmetric(wide.get(), nullptr, values.get(), nullptr, nullptr), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(jmath_nmmatrix_eigenSymmetric(square.get(), narrow.get(), values.get(), coordinates.get(), nullptr),
              JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(jmath_nmmatrix_eigenSymmetric(bad.get(), nullptr, values.get(), nullptr, nullptr), JMATH_ERR_NOT_FINITE);
    EXPECT_EQ(jmath_nmmatrix_eigenSymmetric(square.get(), wide.get(), values.get(), nullptr, nullptr),
              JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(values.get()->numRows, 0);
    EXPECT_EQ(coordinates.get()->numRows, 0);
}

TEST(EigenSymmetric, AllocationFailuresLeaveTheOutputsAlone) {
    const Dense a = symmetricWithValues(Eigen::VectorXd::LinSpaced(6, 1.0, 6.0), 4);
    Matrix input(a), vectors(orbtest::randomMatrix(1, 6, 5));
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix values, coordinates;
        const int32_t result =
            jmath_nmmatrix_eigenSymmetric(input.get(), vectors.get(), values.get(), coordinates.get(), nullptr);
        if (result < 0) {
            EXPECT_EQ(values.get()->numRows, 0);
            EXPECT_EQ(coordinates.get()->numRows, 0);
        }
        return result;
    });
}

// The eigenvalues that a tridiagonal form (diagonal row 0, subdiagonal row 1)
// has, with the coordinates of rows in its eigenbasis.
struct TridiagonalSpectrum {
    Eigen::VectorXd values;
    Dense coordinates;
};

TridiagonalSpectrum spectrumOf(const Dense &form, const Dense &rows) {
    const Eigen::Index m = form.cols();
    Eigen::VectorXd diagonal = form.row(0).transpose();
    Eigen::VectorXd subdiagonal = m > 1 ? Eigen::VectorXd(form.row(1).head(m - 1).transpose()) : Eigen::VectorXd();
    Eigen::SelfAdjointEigenSolver<Dense> solver;
    solver.computeFromTridiagonal(diagonal, subdiagonal, Eigen::ComputeEigenvectors);
    return TridiagonalSpectrum{solver.eigenvalues(), rows * solver.eigenvectors()};
}

// Per group of equal eigenvalues (within `gap` of their neighbour), the sums
// of c_0^2, c_1^2 and c_0 c_1 over the group: what any orthonormal basis of
// each eigenspace gives alike.
Dense groupedSquares(const Eigen::VectorXd &values, const Dense &c, double gap) {
    std::vector<Eigen::Vector3d> groups;
    for (Eigen::Index j = 0; j < values.size(); ++j) {
        if (j == 0 || values(j) - values(j - 1) > gap) groups.emplace_back(Eigen::Vector3d::Zero());
        groups.back() += Eigen::Vector3d(c(0, j) * c(0, j), c(1, j) * c(1, j), c(0, j) * c(1, j));
    }
    Dense out(3, static_cast<Eigen::Index>(groups.size()));
    for (size_t g = 0; g < groups.size(); ++g) out.col(static_cast<Eigen::Index>(g)) = groups[g];
    return out;
}

struct ProjectedCase {
    int n;
    int border;    // columns of the border projected out
    int distinct;  // distinct eigenvalues of the projected matrix (0: all)
};

class TridiagonalSymmetric : public ::testing::TestWithParam<ProjectedCase> {};

TEST_P(TridiagonalSymmetric, HasTheSpectrumAndCoordinatesOfTheProjectedMatrix) {
    const ProjectedCase p = GetParam();
    const Eigen::Index n = p.n, c = p.border, m = n - c;
    // a = Q diag-block (E, B) Q^T with Q the full orthogonal factor of the
    // border's QR: its projection Z^T a Z is B, of chosen eigenvalues.
    const Dense border = orbtest::randomMatrix(n, c, 21);
    const Dense q = c > 0 ? Dense(Eigen::HouseholderQR<Dense>(border).householderQ()) : Dense::Identity(n, n);
    Eigen::VectorXd values(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const Eigen::Index level = p.distinct > 0 ? i % p.distinct : i;
        values(i) = (level % 2 == 0 ? 1.0 : -1.0) * std::pow(1.6, static_cast<double>(level % 11)) + 0.02 * static_cast<double>(level);
    }
    Dense inner = Dense::Zero(n, n);
    inner.bottomRightCorner(m, m) = symmetricWithValues(values, static_cast<uint32_t>(n));
    if (c > 0) {
        const Dense e = orbtest::randomMatrix(c, c, 22), coupling = orbtest::randomMatrix(m, c, 23);
        inner.topLeftCorner(c, c) = e + e.transpose();
        inner.bottomLeftCorner(m, c) = coupling;
        inner.topRightCorner(c, m) = coupling.transpose();
    }
    Dense a = q * inner * q.transpose();
    a = 0.5 * (a + a.transpose()).eval();
    const Dense z = q.rightCols(m);
    const Dense rows = orbtest::randomMatrix(2, n, 24);

    // The reference: the full decomposition of the projected matrix.
    Matrix projected(Dense(z.transpose() * a * z)), projectedRows(Dense(rows * z)), refValues, refCoordinates, basis;
    ASSERT_GE(jmath_nmmatrix_eigenSymmetric(projected.get(), projectedRows.get(), refValues.get(),
                                            refCoordinates.get(), basis.get()),
              0);
    const Eigen::VectorXd expectedValues = refValues.dense().row(0).transpose();
    const double scale = expectedValues.cwiseAbs().maxCoeff();

    // Only the upper triangle may be read.
    Dense upper = a;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < i; ++j) upper(i, j) = std::numeric_limits<double>::quiet_NaN();
    }
    Matrix input(upper), borderMatrix(border), vectors(rows), form, coordinates;
    ASSERT_GE(jmath_nmmatrix_tridiagonalSymmetric(input.get(), c > 0 ? borderMatrix.get() : nullptr, vectors.get(),
                                                  form.get(), coordinates.get()),
              0);
    const Dense t = form.dense(), got = coordinates.dense();
    ASSERT_EQ(t.rows(), 2);
    ASSERT_EQ(t.cols(), m);
    ASSERT_EQ(got.rows(), 2);
    ASSERT_EQ(got.cols(), m);
    EXPECT_EQ(t(1, m - 1), 0.0);
    const TridiagonalSpectrum s = spectrumOf(t, got);
    EXPECT_LE((s.values - expectedValues).cwiseAbs().maxCoeff(), kTolerance * scale);
    // Equal eigenvalues lie within rounding of each other; distinct ones
    // here at least 0.02 apart.
    const double gap = 1e-3;
    const Dense expectedSquares = groupedSquares(expectedValues, refCoordinates.dense(), gap);
    const Dense gotSquares = groupedSquares(s.values, s.coordinates, gap);
    ASSERT_EQ(gotSquares.cols(), expectedSquares.cols());
    EXPECT_LE((gotSquares - expectedSquares).cwiseAbs().maxCoeff(), kTolerance * rows.squaredNorm());
}

INSTANTIATE_TEST_SUITE_P(Cases, TridiagonalSymmetric,
                         ::testing::Values(ProjectedCase{1, 0, 0}, ProjectedCase{2, 0, 0}, ProjectedCase{2, 1, 0},
                                           ProjectedCase{4, 3, 0}, ProjectedCase{5, 3, 0}, ProjectedCase{9, 3, 2},
                                           ProjectedCase{40, 3, 0}, ProjectedCase{40, 0, 1},
                                           ProjectedCase{60, 3, 5}, ProjectedCase{150, 0, 0},
                                           ProjectedCase{203, 3, 4}),
                         [](const ::testing::TestParamInfo<ProjectedCase> &param) {
                             // Appended piece by piece: the cross gcc's -Wrestrict misreads
                             // a literal + temporary string chain here.
                             std::string name = "n";
                             name += std::to_string(param.param.n);
                             name += "border";
                             name += std::to_string(param.param.border);
                             name += "distinct";
                             name += std::to_string(param.param.distinct);
                             return name;
                         });

TEST(TridiagonalSymmetric, RefusesBadInputWithOutputsUntouched) {
    const Dense good = symmetricWithValues(Eigen::VectorXd::LinSpaced(5, 1.0, 5.0), 7);
    Dense dependent = orbtest::randomMatrix(5, 3, 8);
    dependent.col(2) = 2.0 * dependent.col(0) - dependent.col(1);
    Dense badBorder = orbtest::randomMatrix(5, 3, 9);
    badBorder(4, 1) = std::numeric_limits<double>::infinity();
    Dense badUpper = good;
    badUpper(1, 3) = std::nan("");
    struct Row {
        const char *what;
        Dense a, border, vectors;
        bool withBorder;
        int32_t expected;
    };
    const Dense rows = orbtest::randomMatrix(2, 5, 10);
    const std::vector<Row> table = {
        {"not square", orbtest::randomMatrix(5, 4, 11), Dense(), rows, false, JMATH_ERR_BAD_SHAPE},
        {"vectors of another width", good, Dense(), orbtest::randomMatrix(2, 4, 12), false, JMATH_ERR_BAD_SHAPE},
        {"border of other rows", good, orbtest::randomMatrix(4, 2, 13), rows, true, JMATH_ERR_BAD_SHAPE},
        {"border as wide as a", good, orbtest::randomMatrix(5, 5, 14), rows, true, JMATH_ERR_BAD_SHAPE},
        {"NaN in the upper triangle", badUpper, Dense(), rows, false, JMATH_ERR_NOT_FINITE},
        {"infinite border", good, badBorder, rows, true, JMATH_ERR_NOT_FINITE},
        {"dependent border", good, dependent, rows, true, JMATH_ERR_SINGULAR},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.what);
        Matrix a(row.a), border(row.border), vectors(row.vectors), form, coordinates;
        EXPECT_EQ(jmath_nmmatrix_tridiagonalSymmetric(a.get(), row.withBorder ? border.get() : nullptr, vectors.get(),
                                                      form.get(), coordinates.get()),
                  row.expected);
        EXPECT_EQ(form.get()->numRows, 0);
        EXPECT_EQ(coordinates.get()->numRows, 0);
    }
    Matrix a(good), form;
    EXPECT_EQ(jmath_nmmatrix_tridiagonalSymmetric(a.get(), nullptr, a.get(), form.get(), nullptr),
              JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_nmmatrix_tridiagonalSymmetric(a.get(), nullptr, nullptr, nullptr, nullptr), JSYS_ERR_NULL_ARGUMENT);
}

TEST(TridiagonalSymmetric, AllocationFailuresLeaveTheOutputsAlone) {
    const Dense a = symmetricWithValues(Eigen::VectorXd::LinSpaced(7, 1.0, 7.0), 15);
    Matrix border(orbtest::randomMatrix(7, 3, 16)), vectors(orbtest::randomMatrix(2, 7, 17));
    orbtest::expectAllocationFailuresHandled([&] {
        // The input is the work space: a fresh copy each run.
        Matrix input, form, coordinates;
        int32_t result = orbtest::fill(input.get(), a);
        if (result < 0) return result;
        result =
            jmath_nmmatrix_tridiagonalSymmetric(input.get(), border.get(), vectors.get(), form.get(), coordinates.get());
        if (result < 0) {
            EXPECT_EQ(form.get()->numRows, 0);
            EXPECT_EQ(coordinates.get()->numRows, 0);
        }
        return result;
    });
}

}  // namespace
