// The inverse of a symmetric saddle-point matrix by eliminating its
// constraints (the null-space method).
//
// For a = [h b; b^T 0] (h n x n symmetric, b n x k) write b = W [s V^T; 0]
// with W orthogonal (the Householder reflectors of b's QR, then the left
// singular vectors of its small triangle) and split W = [W1 W2] at the rank
// r of b. With M = W^T h W, m12 = W1^T h W2 and the reduced matrix
// c = W2^T h W2 (n - r square):
//
//   top-left     W2 c^-1 W2^T
//   bottom-left  V s^-1 [I, -m12 c^-1] W^T                 (top-right: its transpose)
//   corner       -V s^-1 (m11 - m12 c^-1 m12^T) s^-1 V^T
//
// Only c is factorised, so the condition that matters is c's, not a's: a
// large multiple of the identity on h (c's spectrum shifted far from zero)
// leaves c well conditioned where a's condition grows with the square of
// the shift, and no entry of the result subtracts two terms of that size
// (W1^T W2 = 0 holds by construction, not by cancellation).
//
// Cost: O(n^2 k) for the reflectors on both sides of h, (1/3) (n - r)^3 for
// the Cholesky factor of c and 2 (n - r)^3 for its inverse; the eigensolver
// (about 10 (n - r)^3) only when c is not positive definite to working
// accuracy.

#include "internal.h"

#include <Eigen/Eigenvalues>

#include <algorithm>

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace {

using ColMatrix = Eigen::MatrixXd;

// The reciprocal condition below which a Cholesky factor's inverse is not
// used: the caller's limit, but never past the rounding of m eliminations.
double reciprocalBound(double limit, Eigen::Index m) { return std::max(1.0 / limit, roundingReciprocalCondition(m)); }

// c^-1 when c is positive definite and conditioned within the bound, else
// c's pseudo-inverse through its eigenvalues, those below the bound times
// the largest magnitude dropped (an exact null direction comes out of the
// eigensolver at the rounding of m eliminations, not at zero). Returns the number of dropped directions, or -1 when the
// eigensolver does not converge.
Eigen::Index invertReduced(const ColMatrix &c, double limit, ColMatrix *inverse) {
    const Eigen::Index m = c.rows();
    if (m == 0) {
        inverse->resize(0, 0);
        return 0;
    }
    const double bound = reciprocalBound(limit, m);
    const Eigen::LLT<ColMatrix, Eigen::Lower> llt(c);
    if (llt.info() == Eigen::Success && llt.rcond() >= bound) {
        *inverse = llt.solve(ColMatrix::Identity(m, m));
        return 0;
    }
    const Eigen::SelfAdjointEigenSolver<ColMatrix> eigen(c, Eigen::ComputeEigenvectors);
    if (eigen.info() != Eigen::Success) return -1;
    const Eigen::VectorXd &values = eigen.eigenvalues();
    const double keepFrom = values.cwiseAbs().maxCoeff() * bound;
    Eigen::VectorXd reciprocal = Eigen::VectorXd::Zero(m);
    Eigen::Index dropped = 0;
    for (Eigen::Index i = 0; i < m; ++i) {
        const double magnitude = std::abs(values(i));
        if (magnitude > 0.0 && magnitude >= keepFrom) {
            reciprocal(i) = 1.0 / values(i);
        } else {
            ++dropped;
        }
    }
    *inverse = eigen.eigenvectors() * reciprocal.asDiagonal() * eigen.eigenvectors().transpose();
    return dropped;
}

}  // namespace

namespace entry {

int32_t jmath_nmmatrix_inverseSaddlePoint(const jmath_nmmatrix *a, int32_t constraintCount, double limit,
                                                      jmath_nmmatrix *out, int32_t *droppedCount) {
    if (a == nullptr || out == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (!(limit >= 1.0)) return JMATH_ERR_BAD_ARGUMENT;
    if (a->numRows != a->numColumns) return JMATH_ERR_BAD_SHAPE;
    if (constraintCount < 0 || constraintCount > a->numRows) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        const Eigen::Index order = a->numRows, k = constraintCount, n = order - k;
        const ConstRowMap full = view(a);
        // Only the lower triangle is read: h's, and the k rows of b^T.
        ColMatrix h = full.topLeftCorner(n, n).selfadjointView<Eigen::Lower>();
        const ColMatrix b = full.bottomLeftCorner(k, n).transpose();
        if (!h.allFinite() || !b.allFinite()) return JMATH_ERR_NOT_FINITE;

        // b = H [R; 0], then R = U s V^T: W = H diag(U, I). Without
        // constraints (or without h) W is the identity.
        const Eigen::Index p = std::min(n, k);
        Eigen::HouseholderQR<ColMatrix> qr(n, k);
        Eigen::JacobiSVD<ColMatrix> svd;
        if (p > 0) {
            qr.compute(b);
            const ColMatrix triangle = qr.matrixQR().topRows(p).triangularView<Eigen::Upper>();
            svd.compute(triangle, Eigen::ComputeFullU | Eigen::ComputeFullV);
        }
        const Eigen::VectorXd singular = p > 0 ? Eigen::VectorXd(svd.singularValues()) : Eigen::VectorXd();
        Eigen::Index rank = 0;
        const double keepFrom = p > 0 ? singular(0) / limit : 0.0;
        while (rank < p && singular(rank) > 0.0 && singular(rank) >= keepFrom) ++rank;
        // x <- W^T x and y <- W y.
        const auto toReduced = [&](ColMatrix &x) {
            if (p == 0) return;
            x.applyOnTheLeft(qr.householderQ().setLength(p).adjoint());
            x.topRows(p) = svd.matrixU().transpose() * x.topRows(p);
        };
        const auto fromReduced = [&](ColMatrix &y) {
            if (p == 0) return;
            y.topRows(p) = svd.matrixU() * y.topRows(p);
            y.applyOnTheLeft(qr.householderQ().setLength(p));
        };

        // M = W^T h W, by symmetry one side at a time.
        toReduced(h);
        h.transposeInPlace();
        toReduced(h);
        const Eigen::Index m = n - rank;
        const ColMatrix coupling = h.topRightCorner(rank, m);  // m12
        const ColMatrix leading = h.topLeftCorner(rank, rank);  // m11
        ColMatrix reducedInverse;
        const Eigen::Index dropped = invertReduced(h.bottomRightCorner(m, m), limit, &reducedInverse);
        if (dropped < 0) return JMATH_ERR_NOT_CONVERGED;

        ScratchMatrix scratch;
        int32_t result = reshape(scratch.get(), static_cast<int32_t>(order), static_cast<int32_t>(order));
        if (result < 0) return result;
        RowMap value = view(scratch.get());

        // Top-left: W [0 0; 0 c^-1] W^T, reusing h's storage.
        h.setZero();
        h.bottomRightCorner(m, m) = reducedInverse;
        fromReduced(h);
        h.transposeInPlace();
        fromReduced(h);
        value.topLeftCorner(n, n) = h;

        // Bottom-left: V s^-1 [I, -m12 c^-1] W^T, built as its transpose.
        const Eigen::VectorXd inverseSingular = singular.head(rank).cwiseInverse();
        const ColMatrix scaledV =
            p > 0 ? ColMatrix(svd.matrixV().leftCols(rank) * inverseSingular.asDiagonal()) : ColMatrix(k, 0);  // k x r
        const ColMatrix couplingTimesInverse = coupling * reducedInverse;                      // r x m
        ColMatrix transposed(n, rank);
        transposed.topRows(rank).setIdentity();
        transposed.bottomRows(m) = -couplingTimesInverse.transpose();
        fromReduced(transposed);
        const ColMatrix bottomLeft = scaledV * transposed.transpose();
        value.bottomLeftCorner(k, n) = bottomLeft;
        value.topRightCorner(n, k) = bottomLeft.transpose();
        value.bottomRightCorner(k, k) =
            -scaledV * (leading - couplingTimesInverse * coupling.transpose()) * scaledV.transpose();

        swapMatrices(out, scratch.get());
        if (droppedCount != nullptr) *droppedCount = static_cast<int32_t>((k - rank) + dropped);
        return result;
    });
}

}  // namespace entry
}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
