// jmath_matrix3: the 3x3 matrices of homographies.
//
// The inverse is the adjugate over the determinant (Eigen's closed form for
// 3x3), computed on a copy whose rows and columns are scaled by powers of two
// so that neither the singularity test nor the determinant depends on the
// scale of the matrix or of any row or column: the identity times 1e-60 has
// determinant 1e-180 unscaled, and times 1e-110 it would underflow to zero. Cost: a few dozen flops. A NaN or infinite entry is
// refused.

#include "internal.h"

#include <cmath>

namespace orbmthc {

namespace {

using Matrix3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// A scaled copy whose reciprocal condition number falls below this is within
// a small multiple of the rounding of a 3x3 determinant (each of its terms is
// a product of three entries) and cannot be told from a singular matrix.
constexpr double kMatrix3MinReciprocal = 1e-14;

Matrix3 load(const jmath_matrix3 *m) {
    Matrix3 a;
    a << m->m00, m->m01, m->m02, m->m10, m->m11, m->m12, m->m20, m->m21, m->m22;
    return a;
}

void save(const Matrix3 &a, jmath_matrix3 *m) {
    *m = jmath_matrix3{a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2), a(2, 0), a(2, 1), a(2, 2)};
}

double infinityNorm(const Matrix3 &a) { return a.cwiseAbs().rowwise().sum().maxCoeff(); }

}  // namespace

}  // namespace orbmthc

using namespace orbmthc;

extern "C" {

ORBMTHC_API int32_t jmath_matrix3_setToIdentity(jmath_matrix3 *m) {
    if (m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    save(Matrix3::Identity(), m);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_matrix3_scale(jmath_matrix3 *m, double factor) {
    if (m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    save(load(m) * factor, m);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_matrix3_getInverse(const jmath_matrix3 *source, jmath_matrix3 *destination) {
    if (source == nullptr || destination == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const Matrix3 a = load(source);
    if (!a.allFinite()) return JMATH_ERR_NOT_FINITE;

    // Equilibrate by powers of two (exact): B = R^-1 A C^-1 with every row and
    // then every column of B peaking in [0.5, 1). The condition of B does not
    // depend on how the rows and columns of A are scaled, so a similarity with
    // a huge translation is as regular as one without. A zero row or column
    // is singular at once.
    int rowExponent[3] = {0, 0, 0}, columnExponent[3] = {0, 0, 0};
    Matrix3 scaled = a;
    for (int i = 0; i < 3; ++i) {
        const double largest = scaled.row(i).cwiseAbs().maxCoeff();
        if (!(largest > 0.0)) return JMATH_ERR_SINGULAR;
        std::frexp(largest, &rowExponent[i]);
        scaled.row(i) = scaled.row(i).unaryExpr([e = rowExponent[i]](double x) { return std::ldexp(x, -e); });
    }
    for (int j = 0; j < 3; ++j) {
        const double largest = scaled.col(j).cwiseAbs().maxCoeff();
        if (!(largest > 0.0)) return JMATH_ERR_SINGULAR;
        std::frexp(largest, &columnExponent[j]);
        scaled.col(j) = scaled.col(j).unaryExpr([e = columnExponent[j]](double x) { return std::ldexp(x, -e); });
    }

    Matrix3 inverse;
    double determinant = 0.0;
    bool invertible = false;
    scaled.computeInverseAndDetWithCheck(inverse, determinant, invertible, 0.0);
    if (!(std::abs(determinant) > 0.0)) return JMATH_ERR_SINGULAR;
    const double reciprocal = 1.0 / (infinityNorm(scaled) * infinityNorm(inverse));
    if (!(reciprocal >= kMatrix3MinReciprocal)) return JMATH_ERR_SINGULAR;

    // A^-1 = C^-1 B^-1 R^-1: entry (i, j) of B^-1 scales by 2^-(c_i + r_j),
    // exact but for overflow.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inverse(i, j) = std::ldexp(inverse(i, j), -(columnExponent[i] + rowExponent[j]));
    }
    save(inverse, destination);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_matrix3_initMultiply(jmath_matrix3 *out, const jmath_matrix3 *a, const jmath_matrix3 *b) {
    if (out == nullptr || a == nullptr || b == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const Matrix3 product = load(a) * load(b);
    save(product, out);
    return JMATH_OK;
}

}  // extern "C"
