// jmath_nmmatrix_eigenSymmetric against Eigen's own symmetric solver: the
// eigenvalues, and the coordinates of given vectors in the eigenbasis, which
// do not depend on the eigenvectors' signs once squared and summed per
// eigenvalue (the values here are distinct, so each eigenspace is a line).

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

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

}  // namespace
