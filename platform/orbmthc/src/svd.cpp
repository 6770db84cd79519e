// Everything that goes through the singular value decomposition: the
// pseudo-inverse, the minimum-norm least-squares solve and the decomposition
// itself.
//
// Eigen's divide-and-conquer SVD (which hands small matrices to its Jacobi
// SVD) does the work in O(m n min(m, n)). It has no iteration cap of its own;
// its sweeps converge for every finite matrix, and non-finite input is
// refused before it runs.

#include "internal.h"

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace {

using ColMatrix = Eigen::MatrixXd;

// 1 / s for every singular value s that is positive and at least
// s_max / limit, 0 for the rest. The test is phrased so that a NaN drops.
Eigen::VectorXd keptReciprocals(const Eigen::VectorXd &singular, double limit) {
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(singular.size());
    if (singular.size() == 0) return inverse;
    const double keepFrom = singular(0) / limit;
    for (Eigen::Index i = 0; i < singular.size(); ++i) {
        const double s = singular(i);
        if (s > 0.0 && s >= keepFrom) inverse(i) = 1.0 / s;
    }
    return inverse;
}

}  // namespace

namespace entry {

int32_t jmath_nmmatrix_pseudoInverse(const jmath_nmmatrix *a, double limit, jmath_nmmatrix *out) {
    if (a == nullptr || out == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (!(limit >= 1.0)) return JMATH_ERR_BAD_ARGUMENT;
    return guarded([&] {
        if (!view(a).allFinite()) return JMATH_ERR_NOT_FINITE;
        const Eigen::Index m = a->numRows;
        const Eigen::Index n = a->numColumns;
        RowMatrix value = RowMatrix::Zero(n, m);
        if (m > 0 && n > 0) {
            const Eigen::BDCSVD<ColMatrix> svd(ColMatrix(view(a)), Eigen::ComputeThinU | Eigen::ComputeThinV);
            if (svd.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
            const Eigen::VectorXd inverse = keptReciprocals(svd.singularValues(), limit);
            value.noalias() = svd.matrixV() * inverse.asDiagonal() * svd.matrixU().transpose();
        }
        return store(out, value);
    });
}

int32_t jmath_nmmatrix_pseudoSolve(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x,
                                               double limit) {
    if (a == nullptr || b == nullptr || x == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (!(limit >= 1.0)) return JMATH_ERR_BAD_ARGUMENT;
    const int32_t m = a->numRows;
    const int32_t n = a->numColumns;
    const bool column = b->numColumns == 1 && b->numRows == m;
    const bool row = b->numRows == 1 && b->numColumns == m;
    if (!column && !row) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        if (!view(a).allFinite() || !view(b).allFinite()) return JMATH_ERR_NOT_FINITE;
        Eigen::VectorXd solution = Eigen::VectorXd::Zero(n);
        if (m > 0 && n > 0) {
            const Eigen::BDCSVD<ColMatrix> svd(ColMatrix(view(a)), Eigen::ComputeThinU | Eigen::ComputeThinV);
            if (svd.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
            const Eigen::VectorXd inverse = keptReciprocals(svd.singularValues(), limit);
            const Eigen::Map<const Eigen::VectorXd> rhs(b->data, m);
            solution.noalias() = svd.matrixV() * inverse.asDiagonal() * (svd.matrixU().transpose() * rhs);
        }
        int32_t result = JMATH_OK;
        if (!(x->numColumns == n && x->numRows >= 1)) {
            result = reshape(x, 1, n);
            if (result < 0) return result;
        }
        if (n > 0) view(x).row(0) = solution.transpose();
        return result;
    });
}

int32_t jmath_nmmatrix_decompose(const jmath_nmmatrix *n, jmath_nmmatrix *u, jmath_nmmatrix *s,
                                             jmath_nmmatrix *v) {
    if (n == nullptr || u == nullptr || s == nullptr || v == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (u == s || u == v || s == v) return JMATH_ERR_BAD_ARGUMENT;
    return guarded([&] {
        if (!view(n).allFinite()) return JMATH_ERR_NOT_FINITE;
        const Eigen::Index rows = n->numRows;
        const Eigen::Index columns = n->numColumns;
        ColMatrix left = ColMatrix::Identity(rows, rows);
        ColMatrix right = ColMatrix::Identity(columns, columns);
        RowMatrix diagonal = RowMatrix::Zero(rows, columns);
        if (rows > 0 && columns > 0) {
            const Eigen::BDCSVD<ColMatrix> svd(ColMatrix(view(n)), Eigen::ComputeFullU | Eigen::ComputeFullV);
            if (svd.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
            left = svd.matrixU();
            right = svd.matrixV();
            diagonal.diagonal() = svd.singularValues();
        }

        // All three are built aside and swapped in together, so a failed
        // allocation leaves every output as it was.
        ScratchMatrix newU, newS, newV;
        int32_t result = store(newU.get(), left);
        if (result >= 0) result = store(newS.get(), diagonal);
        if (result >= 0) result = store(newV.get(), right);
        if (result < 0) return result;
        swapMatrices(u, newU.get());
        swapMatrices(s, newS.get());
        swapMatrices(v, newV.get());
        return result;
    });
}

}  // namespace entry
}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
