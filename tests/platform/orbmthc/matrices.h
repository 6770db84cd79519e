// Test helpers for orbmthc: an RAII keeper for jmath_nmmatrix, conversions
// from and to Eigen, reproducible random matrices and error measures.
#pragma once

#include <orbmthc/orbmthc.h>

#include <Eigen/Dense>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>

namespace orbtest {

using Dense = Eigen::MatrixXd;

// Fills m with value; returns the resize code (a fault site under the loop).
inline int32_t fill(jmath_nmmatrix *m, const Dense &value) {
    const int32_t result =
        jmath_nmmatrix_resize(m, static_cast<int32_t>(value.rows()), static_cast<int32_t>(value.cols()));
    if (result < 0) return result;
    for (Eigen::Index i = 0; i < value.rows(); ++i) {
        for (Eigen::Index j = 0; j < value.cols(); ++j) m->rows[i][j] = value(i, j);
    }
    return result;
}

inline Dense toDense(const jmath_nmmatrix &m) {
    Dense value(m.numRows, m.numColumns);
    for (int32_t i = 0; i < m.numRows; ++i) {
        for (int32_t j = 0; j < m.numColumns; ++j) value(i, j) = m.rows[i][j];
    }
    return value;
}

// A jmath_nmmatrix that is destructed however the test leaves the scope.
class Matrix {
  public:
    Matrix() { jmath_nmmatrix_construct(&m_); }
    explicit Matrix(const Dense &value) : Matrix() { EXPECT_GE(fill(&m_, value), 0); }
    ~Matrix() { jmath_nmmatrix_destruct(&m_); }
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;

    jmath_nmmatrix *get() { return &m_; }
    const jmath_nmmatrix *get() const { return &m_; }
    Dense dense() const { return toDense(m_); }

  private:
    jmath_nmmatrix m_;
};

// Exact equality of shape and every element (NaN equals NaN here, so a
// matrix that must stay untouched may hold NaN).
inline bool sameContents(const jmath_nmmatrix &m, const Dense &value) {
    if (m.numRows != value.rows() || m.numColumns != value.cols()) return false;
    for (int32_t i = 0; i < m.numRows; ++i) {
        for (int32_t j = 0; j < m.numColumns; ++j) {
            const double a = m.rows[i][j];
            const double b = value(i, j);
            if (!(a == b || (std::isnan(a) && std::isnan(b)))) return false;
        }
    }
    return true;
}

// Frobenius distance relative to the reference's norm (absolute when the
// reference is zero). NaN anywhere gives NaN, which fails every EXPECT_LE.
inline double relativeError(const Dense &actual, const Dense &expected) {
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) return NAN;
    const double scale = expected.norm();
    const double distance = (actual - expected).norm();
    return scale > 0.0 ? distance / scale : distance;
}

inline Dense randomMatrix(Eigen::Index rows, Eigen::Index columns, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    return Dense::NullaryExpr(rows, columns, [&] { return uniform(engine); });
}

// A random orthogonal matrix (the Q of a random matrix's QR).
inline Dense randomOrthogonal(Eigen::Index n, uint32_t seed) {
    return Eigen::HouseholderQR<Dense>(randomMatrix(n, n, seed)).householderQ() * Dense::Identity(n, n);
}

// Q1 diag(values) Q2^T: a matrix with exactly known singular values.
inline Dense withSingularValues(const Eigen::VectorXd &values, uint32_t seed) {
    const Eigen::Index n = values.size();
    return randomOrthogonal(n, seed) * values.asDiagonal() * randomOrthogonal(n, seed + 1000).transpose();
}

// A random rows x columns matrix of the given rank (product of two thin
// random factors).
inline Dense randomOfRank(Eigen::Index rows, Eigen::Index columns, Eigen::Index rank, uint32_t seed) {
    return randomMatrix(rows, rank, seed) * randomMatrix(rank, columns, seed + 7);
}

}  // namespace orbtest
