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
// Cost, in multiply-adds with m = n - r: m^3 / 6 for the Cholesky factor
// c = L L^T, m^3 / 6 for L^-1 (both in one recursion, which never forms L as
// a whole) and m^3 / 6 for c^-1 = L^-T L^-1 (of which only the lower triangle
// is formed), m^3 / 2 in all: half of what an LU and the inverse from it take
// (n^3 / 3 + 2 n^3 / 3). The reflectors act on both
// sides of h at once, as one symmetric rank-2k update (two passes over the
// lower triangle), both ways. Everything works on one n x n lower triangle
// in place: L^-1 and then c^-1 overwrite c. The result's
// top-left block is mirrored from one triangle, so it is symmetric to the
// last bit. The eigensolver (about 10 m^3) runs only when c is not positive
// definite to working accuracy.

#include "internal.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace {

using ColMatrix = Eigen::MatrixXd;

// The reciprocal condition below which a Cholesky factor's inverse is not
// used: the caller's limit, but never past the rounding of m eliminations.
double reciprocalBound(double limit, Eigen::Index m) { return std::max(1.0 / limit, roundingReciprocalCondition(m)); }

// c's pseudo-inverse through its eigenvalues, those below the bound times
// the largest magnitude dropped (an exact null direction comes out of the
// eigensolver at the rounding of m eliminations, not at zero): for a c that
// is not positive definite to working accuracy. Returns the number of
// dropped directions, or -1 when the eigensolver does not converge.
Eigen::Index invertReduced(const ColMatrix &c, double limit, ColMatrix *inverse) {
    const Eigen::Index m = c.rows();
    const double bound = reciprocalBound(limit, m);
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

// Panels of columns (and square tiles) of the passes over the triangle
// below: the transposed copies then read and write a cache line at a time,
// and a panel is still in cache for the next step on it.
constexpr Eigen::Index kTransposeTile = 32;

// Below this order the recursive steps below hand over to Eigen's own
// factorisation and triangular solves. Small: a block's triangular solve
// against the whole identity is the slowest kernel per multiply-add, so the
// triangular products above it should do as much of the work as they can.
constexpr Eigen::Index kRecursionBlock = 32;

// Leaves of the recursions below: at most kRecursionBlock square, on the
// stack.
using Leaf = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kRecursionBlock, kRecursionBlock>;

// Doubles of work space the recursions below need for an order-n matrix: the
// off-diagonal block of its top level, which every deeper level fits in and
// none needs while a shallower one's is in use. One block for the whole
// recursion: a temporary per level would mean fresh pages, page faults and
// all, for every large block.
Eigen::Index recursionWork(Eigen::Index n) { return n <= kRecursionBlock ? 0 : (n - n / 2) * (n / 2); }

// In place: the lower triangle of a, symmetric positive definite, becomes
// that of L^-1 for its Cholesky factor a = L L^T; the strict upper triangle
// is neither read nor written. With a = [a11 .; a21 a22]:
//   L11 = chol(a11), L21 = a21 L11^-T, L22 = chol(a22 - L21 L21^T),
//   L^-1 = [L11^-1 0; -L22^-1 L21 L11^-1, L22^-1],
// where L11^-1 is at hand before L21 is needed: every step above the blocks
// is a triangular product or a symmetric rank update (the fast kernels), no
// triangular solve. m^3 / 3, a factorisation and an inversion. work: the
// recursionWork(n) doubles. Returns false when a block is not positive
// definite to working accuracy.
bool invertCholesky(Eigen::Ref<ColMatrix> a, double *work) {
    const Eigen::Index n = a.rows();
    if (n == 0) return true;
    if (n <= kRecursionBlock) {
        const Eigen::LLT<Leaf, Eigen::Lower> llt{Leaf(a)};
        if (llt.info() != Eigen::Success) return false;
        Leaf inverse = Leaf::Identity(n, n);
        llt.matrixL().solveInPlace(inverse);
        a.triangularView<Eigen::Lower>() = inverse;
        return true;
    }
    const Eigen::Index h = n / 2;
    auto a11 = a.topLeftCorner(h, h);
    auto a21 = a.bottomLeftCorner(n - h, h);
    auto a22 = a.bottomRightCorner(n - h, n - h);
    if (!invertCholesky(a11, work)) return false;
    Eigen::Map<ColMatrix> factor(work, n - h, h);
    factor.noalias() = a21 * a11.triangularView<Eigen::Lower>().transpose();  // L21
    a22.selfadjointView<Eigen::Lower>().rankUpdate(factor, -1.0);
    a21.noalias() = factor * a11.triangularView<Eigen::Lower>();  // L21 L11^-1
    if (!invertCholesky(a22, work)) return false;
    factor.noalias() = a22.triangularView<Eigen::Lower>() * a21;
    a21 = -factor;
    return true;
}

// The 1-norm (largest column sum of magnitudes) of the symmetric matrix held
// in a's lower triangle, and whether every entry of that triangle is finite:
// the sum of all column sums is finite when they are (NaN and infinity
// reach it), and only when it is not are the entries looked at one by one
// (finite entries can still overflow the sums). One pass over the triangle
// in the common case, where a check of its own would be a second.
struct LowerNorm {
    double norm;
    bool finite;
};

LowerNorm lowerSymmetricNorm(const Eigen::Ref<const ColMatrix> &a) {
    const Eigen::Index n = a.rows();
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const auto below = a.col(j).tail(n - j - 1).cwiseAbs();
        sums(j) += std::abs(a(j, j)) + below.sum();
        sums.tail(n - j - 1) += below;
    }
    if (n == 0) return {0.0, true};
    bool finite = std::isfinite(sums.sum());
    for (Eigen::Index j = 0; !finite && j < n; ++j) {
        if (!a.col(j).tail(n - j).allFinite()) return {sums.maxCoeff(), false};
        finite = j + 1 == n;
    }
    return {sums.maxCoeff(), true};
}

// In place: the lower triangle of a, holding a lower triangular x, becomes
// the lower triangle of x^T x. With x = [x11 0; x21 x22]:
// x^T x = [x11^T x11 + x21^T x21, .; x22^T x21, x22^T x22]. m^3 / 6. work:
// the recursionWork(n) doubles.
void lowerGram(Eigen::Ref<ColMatrix> a, double *work) {
    const Eigen::Index n = a.rows();
    if (n == 0) return;
    if (n <= kRecursionBlock) {
        const Leaf x = a.triangularView<Eigen::Lower>();
        Leaf gram = Leaf::Zero(n, n);
        gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
        a.triangularView<Eigen::Lower>() = gram;
        return;
    }
    const Eigen::Index h = n / 2;
    auto a11 = a.topLeftCorner(h, h);
    auto a21 = a.bottomLeftCorner(n - h, h);
    auto a22 = a.bottomRightCorner(n - h, n - h);
    lowerGram(a11, work);
    a11.selfadjointView<Eigen::Lower>().rankUpdate(a21.transpose());
    Eigen::Map<ColMatrix> product(work, n - h, h);
    product.noalias() = a22.triangularView<Eigen::Lower>().transpose() * a21;
    a21 = product;
    lowerGram(a22, work);
}

// The block reflector Q = H_0 H_1 ... H_(p-1) = I - V T V^T of a Householder
// QR, with V unit lower trapezoidal and T upper triangular.
struct BlockReflector {
    ColMatrix v;  // n x p
    ColMatrix t;  // p x p

    BlockReflector() = default;
    BlockReflector(const Eigen::HouseholderQR<ColMatrix> &qr, Eigen::Index p) {
        v = qr.matrixQR().leftCols(p).triangularView<Eigen::UnitLower>();
        t = ColMatrix::Zero(p, p);
        const Eigen::VectorXd &tau = qr.hCoeffs();
        for (Eigen::Index i = 0; i < p; ++i) {
            t(i, i) = tau(i);
            if (i > 0) {
                const Eigen::VectorXd w = v.leftCols(i).transpose() * v.col(i);
                const Eigen::VectorXd tw = t.topLeftCorner(i, i).triangularView<Eigen::Upper>() * w;
                t.col(i).head(i) = -tau(i) * tw;
            }
        }
    }
};

// product += the terms of a v that a's columns j0 .. j1 - 1 give, for a
// symmetric a held in its lower triangle and a v of few columns: each
// column, while in cache, gives both its own entries' terms and its
// mirror's. Over all columns in order, one pass over the triangle; a
// general symmetric product packs all of a first, which costs more than
// the product itself at this width.
void addLowerSymmetricTimes(const Eigen::Ref<const ColMatrix> &a, const ColMatrix &v, Eigen::Index j0,
                            Eigen::Index j1, ColMatrix &product) {
    const Eigen::Index n = a.rows();
    // With no columns v holds no storage, and a block of it would offset a
    // null pointer.
    if (v.cols() == 0) return;
    for (Eigen::Index j = j0; j < j1; ++j) {
        const Eigen::Index below = n - j - 1;
        product.row(j).noalias() += a.col(j).tail(below + 1).transpose() * v.bottomRows(below + 1);
        product.bottomRows(below).noalias() += a.col(j).tail(below) * v.row(j);
    }
}

ColMatrix lowerSymmetricTimes(const Eigen::Ref<const ColMatrix> &a, const ColMatrix &v) {
    ColMatrix product = ColMatrix::Zero(a.rows(), v.cols());
    addLowerSymmetricTimes(a, v, 0, a.rows(), product);
    return product;
}

// Ignores a panel of columns.
const auto kNoPanelWork = [](Eigen::Index, Eigen::Index) {};

// a <- G^T a G for G = I - V F V^T (F = T gives Q^T a Q, F = T^T gives
// Q a Q^T), a symmetric and held in its lower triangle, with av = a V (from
// lowerSymmetricTimes, or gathered while a was written):
//   G^T a G = a - Z V^T - V Z^T,  Z = X - V S / 2,  X = a V F,  S = F^T V^T X,
// one rank-2p update, a pass over the lower triangle column by column (a
// product of that inner width would spend more on packing than on
// arithmetic). panelDone(j0, j1) runs as soon as columns j0 .. j1 - 1 are
// final, while they are still in cache; everything is allocated before the
// first call.
template <typename Panel>
void reflectBothSides(Eigen::Ref<ColMatrix> a, const ColMatrix &v, const ColMatrix &f, const ColMatrix &av,
                      Panel panelDone) {
    const Eigen::Index n = a.rows(), p = v.cols();
    ColMatrix left, right;
    if (p > 0) {
        const ColMatrix x = av * f;
        const ColMatrix sym = f.transpose() * (v.transpose() * x);
        left.resize(n, 2 * p);
        right.resize(n, 2 * p);
        left << x - 0.5 * v * sym, v;
        right << v, left.leftCols(p);
    }
    for (Eigen::Index j0 = 0; j0 < n; j0 += kTransposeTile) {
        const Eigen::Index j1 = std::min(n, j0 + kTransposeTile);
        if (p > 0) {
            for (Eigen::Index j = j0; j < j1; ++j)
                a.col(j).tail(n - j).noalias() -= left.bottomRows(n - j) * right.row(j).transpose();
        }
        panelDone(j0, j1);
    }
}

// a <- D^T a D for D = diag(u, I) (u p x p), a held in its lower triangle:
// only the first p rows and columns change.
void rotateLeading(Eigen::Ref<ColMatrix> a, const ColMatrix &u) {
    const Eigen::Index p = u.rows();
    if (p == 0) return;
    const ColMatrix leading = a.topLeftCorner(p, p).selfadjointView<Eigen::Lower>();
    a.topLeftCorner(p, p).triangularView<Eigen::Lower>() = u.transpose() * leading * u;
    a.bottomLeftCorner(a.rows() - p, p) = a.bottomLeftCorner(a.rows() - p, p) * u;
}

}  // namespace

namespace entry {

int32_t jmath_nmmatrix_inverseSaddlePoint(const jmath_nmmatrix *a, int32_t constraintCount, double limit,
                                                      jmath_nmmatrix *out, int32_t *droppedCount) {
    if (a == nullptr || out == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (!(limit >= 1.0)) return JMATH_ERR_BAD_ARGUMENT;
    if (a->numRows != a->numColumns) return JMATH_ERR_BAD_SHAPE;
    if (constraintCount < 0 || constraintCount > a->numRows) return JMATH_ERR_BAD_SHAPE;
    // With out == a the work is done in a's own storage: the inverse of a
    // large system then needs no second block of its size, whose first
    // touch alone costs a sixth of the inversion at a few thousand points.
    const bool inPlace = out == a;
    return guarded([&] {
        const Eigen::Index order = a->numRows, k = constraintCount, n = order - k;
        const ConstRowMap full = view(a);
        // The output's storage doubles as the work space: the top-left
        // block of a row-major matrix, read column-major, is its transpose,
        // so the lower triangle of the column-major h below is the upper
        // triangle of the output's block, where the result's top-left block
        // ends up. Only the lower triangle of a is read (h's, and the k rows
        // of b^T), and h's strict upper triangle (the output's strict lower)
        // is never written until the result is mirrored into it: in place,
        // it keeps a's lower triangle, all but the diagonal, until then.
        ScratchMatrix scratch;
        int32_t result = JMATH_OK;
        if (!inPlace) {
            result = reshape(scratch.get(), static_cast<int32_t>(order), static_cast<int32_t>(order));
            if (result < 0) return result;
        }
        jmath_nmmatrix *const target = inPlace ? out : scratch.get();
        RowMap value = view(target);
        Eigen::Map<ColMatrix, 0, Eigen::OuterStride<>> h(target->data, n, n, Eigen::OuterStride<>(order));
        const ColMatrix b = full.bottomLeftCorner(k, n).transpose();
        if (!b.allFinite()) return JMATH_ERR_NOT_FINITE;
        // In place the diagonal is the one entry of a's lower triangle that
        // h overwrites.
        const Eigen::VectorXd diagonal = inPlace ? Eigen::VectorXd(full.diagonal().head(n)) : Eigen::VectorXd();
        // h's lower triangle is the output's upper: a's lower, transposed.
        double *const work = target->data;
        const double *const source = a->data;
        // Also says whether every entry read is finite (x - x is 0 exactly
        // then, NaN otherwise), in the same pass. In panels of columns of
        // h, each handed to panelDone(j0, j1) while still in cache.
        const auto loadH = [&](auto panelDone) {
            bool finite = true;
            for (Eigen::Index j0 = 0; j0 < n; j0 += kTransposeTile) {
                const Eigen::Index j1 = std::min(n, j0 + kTransposeTile);
                // Local to the panel, so that it stays in a register: the
                // call below would otherwise keep it in memory.
                double probe = 0.0;
                for (Eigen::Index i = j0; i < n; ++i) {
                    const Eigen::Index jEnd = std::min(j1, i + 1);
                    for (Eigen::Index j = j0; j < jEnd; ++j) {
                        const double x = source[i * order + j];
                        work[j * order + i] = x;
                        probe += x - x;
                    }
                }
                finite = finite && probe == 0.0;
                if (inPlace) h.diagonal().segment(j0, j1 - j0) = diagonal.segment(j0, j1 - j0);
                panelDone(j0, j1);
            }
            return finite;
        };
        // Every way out before the result is complete gives a back as it
        // was: only h's lower triangle has changed by then.
        struct Restore {
            const decltype(loadH) &load;
            bool armed;
            ~Restore() {
                if (armed) load(kNoPanelWork);
            }
        } restore{loadH, inPlace};

        // b = Q [R; 0], then R = U s V^T: W = Q diag(U, I). Without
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
        const BlockReflector reflector = p > 0 ? BlockReflector(qr, p) : BlockReflector{};
        const ColMatrix u = p > 0 ? ColMatrix(svd.matrixU()) : ColMatrix(0, 0);
        const ColMatrix tTransposed = reflector.t.transpose();

        // M = W^T h W, in h's lower triangle, from h V (gathered while h is
        // loaded the first time).
        const auto reduce = [&](const ColMatrix &hv) {
            reflectBothSides(h, reflector.v, reflector.t, hv, kNoPanelWork);
            rotateLeading(h, u);
        };
        {
            ColMatrix hv = ColMatrix::Zero(n, reflector.v.cols());
            if (!loadH([&](Eigen::Index j0, Eigen::Index j1) { addLowerSymmetricTimes(h, reflector.v, j0, j1, hv); }))
                return JMATH_ERR_NOT_FINITE;
            reduce(hv);
        }
        // Finite entries can still overflow in the elimination: the leading
        // columns are checked here, c's triangle with its norm below.
        for (Eigen::Index j = 0; j < rank; ++j) {
            if (!h.col(j).tail(n - j).allFinite()) return JMATH_ERR_NOT_FINITE;
        }
        const Eigen::Index m = n - rank;
        const ColMatrix leading = h.topLeftCorner(rank, rank).selfadjointView<Eigen::Lower>();  // m11
        const ColMatrix couplingT = h.bottomLeftCorner(m, rank);                                // m12^T

        // c^-1 over c, in place (lower triangle), or the pseudo-inverse.
        auto c = h.bottomRightCorner(m, m);
        Eigen::Index dropped = 0;
        bool inverted = false;
        if (m > 0) {
            // The reciprocal condition from the two norms exactly, where a
            // factorisation alone could only estimate it.
            const double bound = reciprocalBound(limit, m);
            const LowerNorm reduced = lowerSymmetricNorm(c);
            if (!reduced.finite) return JMATH_ERR_NOT_FINITE;
            const double norm = reduced.norm;
            ColMatrix recursion(recursionWork(m), 1);
            if (invertCholesky(c, recursion.data())) {
                lowerGram(c, recursion.data());
                const double product = norm * lowerSymmetricNorm(c).norm;
                inverted = std::isfinite(product) && product * bound <= 1.0;
            }
        }
        if (m > 0 && !inverted) {
            // The factorisation overwrote c: reduce again from a.
            loadH(kNoPanelWork);
            reduce(lowerSymmetricTimes(h, reflector.v));
            ColMatrix pseudo;
            dropped = invertReduced(c.selfadjointView<Eigen::Lower>(), limit, &pseudo);
            if (dropped < 0) return JMATH_ERR_NOT_CONVERGED;
            c.triangularView<Eigen::Lower>() = pseudo;
        }
        // m12 c^-1, r x m.
        const ColMatrix couplingTimesInverse = lowerSymmetricTimes(c, couplingT).transpose();

        // x <- W x (x: n rows).
        const auto fromReduced = [&](ColMatrix &x) {
            if (p == 0) return;
            x.topRows(p) = u * x.topRows(p);
            x -= reflector.v * (reflector.t * (reflector.v.transpose() * x));
        };

        // Bottom-left: V s^-1 [I, -m12 c^-1] W^T, built as its transpose.
        const Eigen::VectorXd inverseSingular = singular.head(rank).cwiseInverse();
        const ColMatrix scaledV =
            p > 0 ? ColMatrix(svd.matrixV().leftCols(rank) * inverseSingular.asDiagonal()) : ColMatrix(k, 0);  // k x r
        ColMatrix transposed(n, rank);
        transposed.topRows(rank).setIdentity();
        transposed.bottomRows(m) = -couplingTimesInverse.transpose();
        fromReduced(transposed);
        const ColMatrix bottomLeft = scaledV * transposed.transpose();
        const ColMatrix corner =
            -scaledV * (leading - couplingTimesInverse * couplingT) * scaledV.transpose();

        // Top-left: W [0 0; 0 c^-1] W^T, in h's lower triangle (value's
        // upper), mirrored panel by panel as its columns become final: the
        // mirror overwrites a's lower triangle, so the first panel is where
        // a can no longer be given back, and nothing from there on
        // allocates or fails.
        h.leftCols(rank).triangularView<Eigen::Lower>().setZero();
        rotateLeading(h, u.transpose());
        reflectBothSides(h, reflector.v, tTransposed, lowerSymmetricTimes(h, reflector.v),
                         [&](Eigen::Index j0, Eigen::Index j1) {
                             restore.armed = false;
                             // value's lower triangle from its upper (the
                             // diagonal is rewritten with itself).
                             for (Eigen::Index i = j0; i < n; ++i) {
                                 const Eigen::Index jEnd = std::min(j1, i + 1);
                                 for (Eigen::Index j = j0; j < jEnd; ++j) work[i * order + j] = work[j * order + i];
                             }
                         });
        restore.armed = false;
        value.bottomLeftCorner(k, n) = bottomLeft;
        value.topRightCorner(n, k) = bottomLeft.transpose();
        // Symmetric to the last bit, like the top-left block.
        value.bottomRightCorner(k, k) = corner.triangularView<Eigen::Lower>();
        value.bottomRightCorner(k, k).triangularView<Eigen::StrictlyUpper>() = corner.transpose();

        if (!inPlace) swapMatrices(out, scratch.get());
        if (droppedCount != nullptr) *droppedCount = static_cast<int32_t>((k - rank) + dropped);
        return result;
    });
}

}  // namespace entry
}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
