// LU factorisation, back-substitution, inverse and the general solve.
//
// All of them use Eigen's partial-pivoting LU (and, for symmetric systems,
// its pivoted LDL^T) on maps of the orbsys blocks. The singularity rule
// (header: no zero pivot, reciprocal condition estimate >= n * DBL_EPSILON)
// is the same everywhere; the condition estimate costs O(n^2) beside the
// O(n^3) factorisation. Non-finite input is refused before anything runs.

#include "internal.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <vector>

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace {

using ColMatrix = Eigen::MatrixXd;

// Callers that ask for a conditioned matrix get one whose solution keeps
// about four correct digits even after the rounding of the factorisation.
constexpr double kConditionedMinReciprocal = 1e-12;

// The right-hand sides of b as the columns of an n x k column-major map: a
// row-major k x n block read column-major is its transpose, and an n x 1
// column is the same n values either way. Returns k, or -1 for a shape that
// is neither.
int64_t rightHandSideCount(const jmath_nmmatrix *b, int32_t n) {
    if (b->numColumns == n) return b->numRows;
    if (b->numColumns == 1 && b->numRows == n) return 1;
    return -1;
}

// The minimum-norm solution from a decomposition a = U diag(values) W^T:
// x = W diag(1 / v) U^T b over the values v with |v| >= keepFrom (and
// |v| > 0), the others dropped.
ColMatrix minimumNormSolution(const ColMatrix &u, const Eigen::VectorXd &values, const ColMatrix &w,
                              const ColMatrix &b, double keepFrom) {
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(values.size());
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        const double magnitude = std::abs(values(i));
        if (magnitude > 0.0 && magnitude >= keepFrom) inverse(i) = 1.0 / values(i);
    }
    return w * (inverse.asDiagonal() * (u.transpose() * b));
}

}  // namespace

namespace entry {

int32_t jmath_nmmatrix_LU(jmath_nmmatrix *a, int32_t **pivots, int32_t requireConditioned) {
    if (a == nullptr || pivots == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (requireConditioned != 0 && requireConditioned != 1) return JMATH_ERR_BAD_ARGUMENT;
    if (a->numRows != a->numColumns) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        const int32_t n = a->numRows;
        RowMap matrix = view(a);
        if (!matrix.allFinite()) return JMATH_ERR_NOT_FINITE;
        int32_t result = jsys_memory_realloc_internal(static_cast<uint64_t>(n) * sizeof(int32_t), pivots);
        if (result < 0) return result;
        if (n == 0) return result;

        // In place: the decomposition's storage is a itself.
        Eigen::PartialPivLU<Eigen::Ref<RowMatrix>> lu(matrix);
        std::copy_n(lu.permutationP().indices().data(), n, *pivots);

        double minReciprocal = roundingReciprocalCondition(n);
        if (requireConditioned == 1) minReciprocal = std::max(minReciprocal, kConditionedMinReciprocal);
        double estimate = 0.0;
        if (!luIsRegular(lu, minReciprocal, &estimate)) return JMATH_ERR_SINGULAR;
        return result;
    });
}

int32_t jmath_nmmatrix_LUbksubOW(const jmath_nmmatrix *lu, jmath_nmmatrix *b, const int32_t *pivots) {
    if (lu == nullptr || b == nullptr || pivots == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (lu->numRows != lu->numColumns) return JMATH_ERR_BAD_SHAPE;
    const int32_t n = lu->numRows;
    const int64_t count = rightHandSideCount(b, n);
    if (count < 0) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        // Eigen follows a permutation's cycles in place; a record that is not
        // a permutation would send it round forever.
        std::vector<unsigned char> seen(static_cast<size_t>(n), 0);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t p = pivots[i];
            if (p < 0 || p >= n || seen[static_cast<size_t>(p)] != 0) return JMATH_ERR_BAD_ARGUMENT;
            seen[static_cast<size_t>(p)] = 1;
        }
        if (n == 0 || count == 0) return JMATH_OK;
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation(n);
        std::copy_n(pivots, n, permutation.indices().data());
        Eigen::Map<ColMatrix> x(b->data, n, count);
        const ConstRowMap factors = view(lu);
        x = permutation * x;
        factors.triangularView<Eigen::UnitLower>().solveInPlace(x);
        factors.triangularView<Eigen::Upper>().solveInPlace(x);
        return JMATH_OK;
    });
}

int32_t jmath_nmmatrix_inverse(const jmath_nmmatrix *a, jmath_nmmatrix *out) {
    if (a == nullptr || out == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (a->numRows != a->numColumns) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        const int32_t n = a->numRows;
        if (!view(a).allFinite()) return JMATH_ERR_NOT_FINITE;
        // The decomposition keeps a copy of a, so out may be a.
        const Eigen::PartialPivLU<RowMatrix> lu(view(a));
        double estimate = 0.0;
        if (!luIsRegular(lu, roundingReciprocalCondition(n), &estimate)) return JMATH_ERR_SINGULAR;
        const int32_t result = reshape(out, n, n);
        if (result < 0) return result;
        if (n > 0) view(out) = lu.inverse();
        return result;
    });
}

int32_t jmath_nmmatrix_solve(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x,
                                         int32_t symmetric, double *reciprocalCondition, double limit) {
    if (a == nullptr || b == nullptr || x == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (symmetric != 0 && symmetric != 1) return JMATH_ERR_BAD_ARGUMENT;
    if (!(limit >= 1.0)) return JMATH_ERR_BAD_ARGUMENT;
    if (a->numRows != a->numColumns) return JMATH_ERR_BAD_SHAPE;
    const int32_t n = a->numRows;
    const int64_t count = rightHandSideCount(b, n);
    if (count < 0) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        if (!view(a).allFinite() || !view(b).allFinite()) return JMATH_ERR_NOT_FINITE;
        const double bound = std::max(1.0 / limit, roundingReciprocalCondition(n));
        const ColMatrix matrix = view(a);
        const ColMatrix rhs = Eigen::Map<const ColMatrix>(b->data, n, count);
        ColMatrix solution(n, count);
        double estimate = 1.0;

        // Normal equations are positive definite unless singular: the
        // Cholesky factorisation, blocked (its updates are matrix products,
        // where LDL^T's are matrix-vector products), settles them at twice
        // the speed per multiply-add and half the count. LDL^T decides the
        // rest, as it would have alone.
        bool settled = false;
        if (symmetric == 1 && n > 0 && count > 0) {
            const Eigen::LLT<ColMatrix, Eigen::Lower> llt(matrix);
            const double cholesky = llt.info() == Eigen::Success ? llt.rcond() : 0.0;
            if (cholesky >= bound) {
                estimate = cholesky;
                solution = llt.solve(rhs);
                settled = true;
            }
        }
        if (n == 0 || count == 0) {
            solution.setZero();
        } else if (settled) {
            // The Cholesky solution above.
        } else if (symmetric == 1) {
            const Eigen::LDLT<ColMatrix, Eigen::Lower> ldlt(matrix);
            // LDL^T's own solve skips zero pivots silently, so they are
            // refused here before its condition estimate is read.
            const bool factored =
                ldlt.info() == Eigen::Success && ldlt.vectorD().cwiseAbs().minCoeff() > 0.0;
            const double rcond = factored ? ldlt.rcond() : 0.0;
            estimate = rcond >= 0.0 ? rcond : 0.0;
            if (rcond >= bound) {
                solution = ldlt.solve(rhs);
            } else {
                const Eigen::SelfAdjointEigenSolver<ColMatrix> eigen(matrix, Eigen::ComputeEigenvectors);
                if (eigen.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
                const Eigen::VectorXd &values = eigen.eigenvalues();
                const double largest = values.cwiseAbs().maxCoeff();
                solution = minimumNormSolution(eigen.eigenvectors(), values, eigen.eigenvectors(), rhs,
                                               bound * largest);
            }
        } else {
            const Eigen::PartialPivLU<ColMatrix> lu(matrix);
            if (luIsRegular(lu, bound, &estimate)) {
                solution = lu.solve(rhs);
            } else {
                const Eigen::BDCSVD<ColMatrix> svd(matrix, Eigen::ComputeThinU | Eigen::ComputeThinV);
                if (svd.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
                const Eigen::VectorXd values = svd.singularValues();
                solution = minimumNormSolution(svd.matrixU(), values, svd.matrixV(), rhs, bound * values(0));
            }
        }

        // x takes b's shape, which holds the n x count solution in the same
        // element order.
        const int32_t result = reshape(x, b->numRows, b->numColumns);
        if (result < 0) return result;
        if (n > 0 && count > 0) Eigen::Map<ColMatrix>(x->data, n, count) = solution;
        if (reciprocalCondition != nullptr) *reciprocalCondition = estimate;
        return result;
    });
}

}  // namespace entry
}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
