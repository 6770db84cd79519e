// jmath_nmmatrix_eigenSymmetric: Householder reduction to tridiagonal form
// (Eigen's), then the implicit QR iteration with Wilkinson shifts written
// out here, so that its rotations can be applied to a few given vectors
// instead of being accumulated into the n x n eigenvector matrix: a caller
// that needs only the coordinates of some vectors in the eigenbasis pays
// O(n^2) for them after the reduction, not another O(n^3).
//
// jmath_nmmatrix_tridiagonalSymmetric stops after the reduction (optionally
// of the matrix restricted to the complement of a few border columns): a
// caller that needs only functions of the matrix such as (T + lambda I)^-1
// applied to the reduced vectors, and its trace, gets them for O(n) each from
// the tridiagonal and does not pay for the QR iteration, which costs about a
// third as much as the reduction.

#include "internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <vector>

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace {

using ColMatrix = Eigen::MatrixXd;

// Sweeps allowed per eigenvalue before the iteration gives up; the implicit
// QR step converges cubically, a few sweeps per eigenvalue in practice.
constexpr Eigen::Index kSweepsPerValue = 30;

// The rotation in the plane (k, k + 1) that the iteration applies to the
// basis: column k becomes c q_k + s q_{k+1}, column k + 1 becomes
// -s q_k + c q_{k+1}. Applied to the rows of coordinates alike.
void rotateColumns(ColMatrix &rowsOfCoordinates, Eigen::Index k, double c, double s) {
    for (Eigen::Index r = 0; r < rowsOfCoordinates.rows(); ++r) {
        const double x = rowsOfCoordinates(r, k), y = rowsOfCoordinates(r, k + 1);
        rowsOfCoordinates(r, k) = c * x + s * y;
        rowsOfCoordinates(r, k + 1) = -s * x + c * y;
    }
}

// One implicit QR step with the Wilkinson shift on the unreduced block
// start..end of the tridiagonal (d, e): T becomes R^T T R for a product R of
// rotations, each chosen to chase the bulge one row down.
void qrStep(double *d, double *e, Eigen::Index start, Eigen::Index end, ColMatrix &coordinates) {
    const double delta = 0.5 * (d[end - 1] - d[end]);
    const double last = e[end - 1];
    const double root = std::hypot(delta, last);
    const double shift = d[end] - last * last / (delta + (delta >= 0.0 ? root : -root));
    double x = d[start] - shift;
    double z = e[start];
    for (Eigen::Index k = start; k < end; ++k) {
        // The matrix is scaled to entries of at most 1: the squares cannot
        // overflow, and an underflowing pair leaves the rotation the identity.
        const double r = std::sqrt(x * x + z * z);
        // One division on the iteration's critical path, not two.
        const double inverse = r == 0.0 ? 0.0 : 1.0 / r;
        const double c = r == 0.0 ? 1.0 : x * inverse;
        const double s = z * inverse;
        if (k > start) e[k - 1] = r;
        const double a = d[k], b = e[k], f = d[k + 1];
        d[k] = c * c * a + 2.0 * c * s * b + s * s * f;
        d[k + 1] = s * s * a - 2.0 * c * s * b + c * c * f;
        e[k] = (c * c - s * s) * b + c * s * (f - a);
        if (k + 1 < end) {
            z = s * e[k + 1];
            e[k + 1] *= c;
        }
        x = e[k];
        rotateColumns(coordinates, k, c, s);
    }
}

// The tridiagonal (d, e) of order n diagonalised in place; d ends holding
// the eigenvalues (unsorted), coordinates rotated alike. False when the
// sweeps run out.
bool diagonalise(Eigen::VectorXd &d, Eigen::VectorXd &e, ColMatrix &coordinates) {
    const Eigen::Index n = d.size();
    Eigen::Index end = n - 1;
    Eigen::Index sweeps = 0;
    const auto negligible = [&](Eigen::Index i) {
        return std::abs(e(i)) <= DBL_EPSILON * 0.5 * (std::abs(d(i)) + std::abs(d(i + 1))) ||
               std::abs(e(i)) <= DBL_MIN;
    };
    while (end > 0) {
        // Only the block that ends at `end` is scanned: below its start the
        // iteration has not touched anything since the last scan.
        if (negligible(end - 1)) {
            e(end - 1) = 0.0;
            --end;
            continue;
        }
        if (++sweeps > kSweepsPerValue * n) return false;
        Eigen::Index start = end - 1;
        while (start > 0 && !negligible(start - 1)) --start;
        if (start > 0) e(start - 1) = 0.0;
        qrStep(d.data(), e.data(), start, end, coordinates);
    }
    return true;
}

// y = A x for the symmetric r x r block A at a (column-major, column stride
// lda, lower triangle read). Four columns at a time, in this level's SIMD
// packets: each entry below their diagonal block is loaded once and used
// for both of its products (y_i += a_ij x_j, y_j += a_ij x_i), and the four
// columns share each load and store of y. The triangle is read from far
// beyond the core's own cache for most of the reduction, so the load and
// multiply-add streams per entry, not the arithmetic, set the speed; four
// columns beat Eigen's two by about a tenth at n = 900.
void symmetricTimes(const double *a, Eigen::Index lda, Eigen::Index r, const double *x, double *y) {
    using Packet = Eigen::internal::packet_traits<double>::type;
    constexpr Eigen::Index kLanes = Eigen::internal::packet_traits<double>::size;
    using Eigen::internal::pmadd;
    using Eigen::internal::ploadu;
    using Eigen::internal::pset1;
    using Eigen::internal::pstoreu;
    using Eigen::internal::predux;
    std::fill_n(y, r, 0.0);
    Eigen::Index j = 0;
    for (; j + 4 <= r; j += 4) {
        const double *c0 = a + j * lda, *c1 = c0 + lda, *c2 = c1 + lda, *c3 = c2 + lda;
        const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
        // The 4 x 4 diagonal block.
        double t0 = c0[j + 1] * x1 + c0[j + 2] * x2 + c0[j + 3] * x3;
        double t1 = c1[j + 2] * x2 + c1[j + 3] * x3;
        double t2 = c2[j + 3] * x3;
        double t3 = 0.0;
        y[j] += c0[j] * x0;
        y[j + 1] += c0[j + 1] * x0 + c1[j + 1] * x1;
        y[j + 2] += c0[j + 2] * x0 + c1[j + 2] * x1 + c2[j + 2] * x2;
        y[j + 3] += c0[j + 3] * x0 + c1[j + 3] * x1 + c2[j + 3] * x2 + c3[j + 3] * x3;
        const Packet b0 = pset1<Packet>(x0), b1 = pset1<Packet>(x1), b2 = pset1<Packet>(x2), b3 = pset1<Packet>(x3);
        Packet s0 = pset1<Packet>(0.0), s1 = s0, s2 = s0, s3 = s0;
        Eigen::Index i = j + 4;
        for (; i + kLanes <= r; i += kLanes) {
            const Packet xi = ploadu<Packet>(x + i);
            const Packet a0 = ploadu<Packet>(c0 + i), a1 = ploadu<Packet>(c1 + i), a2 = ploadu<Packet>(c2 + i),
                         a3 = ploadu<Packet>(c3 + i);
            Packet yi = ploadu<Packet>(y + i);
            yi = pmadd(a0, b0, yi);
            yi = pmadd(a1, b1, yi);
            yi = pmadd(a2, b2, yi);
            yi = pmadd(a3, b3, yi);
            pstoreu(y + i, yi);
            s0 = pmadd(a0, xi, s0);
            s1 = pmadd(a1, xi, s1);
            s2 = pmadd(a2, xi, s2);
            s3 = pmadd(a3, xi, s3);
        }
        t0 += predux(s0);
        t1 += predux(s1);
        t2 += predux(s2);
        t3 += predux(s3);
        for (; i < r; ++i) {
            const double xi = x[i];
            y[i] += c0[i] * x0 + c1[i] * x1 + c2[i] * x2 + c3[i] * x3;
            t0 += c0[i] * xi;
            t1 += c1[i] * xi;
            t2 += c2[i] * xi;
            t3 += c3[i] * xi;
        }
        y[j] += t0;
        y[j + 1] += t1;
        y[j + 2] += t2;
        y[j + 3] += t3;
    }
    for (; j < r; ++j) {
        const double *c = a + j * lda;
        double t = 0.0;
        y[j] += c[j] * x[j];
        for (Eigen::Index i = j + 1; i < r; ++i) {
            y[i] += c[i] * x[j];
            t += c[i] * x[i];
        }
        y[j] += t;
    }
}

// Below this order the blocked reduction's bookkeeping costs more than the
// memory traffic it saves.
constexpr Eigen::Index kBlockedFrom = 128;
// Columns reduced per panel: the trailing update is a product of inner
// dimension twice this. The panel's own work (each column brought up to date
// with the panel's earlier reflectors, and its product corrected for them)
// grows with the width while the update's speed hardly does beyond 16:
// 16 was 3 % faster than 32 at n = 1000 and 17 % at 2000, 8 no better.
constexpr Eigen::Index kPanel = 16;

// The reduction of the symmetric a (lower triangle read) to tridiagonal
// form, with the layout of Eigen's tridiagonalization_inplace: diagonal and
// subdiagonal in place, reflector i (H = I - h_i v v^T, v_0 = 1 implicit) in
// column i below the subdiagonal, h_i in householder. The unblocked form
// reads and writes the whole trailing triangle for every column; here a
// panel of columns is reduced against the untouched trailing block (its
// earlier reflectors' effect carried by V and W), and the block is then
// updated once, A -= V W^T + W V^T, as a matrix product: half the traffic.
void tridiagonalise(Eigen::Ref<ColMatrix> a, Eigen::VectorXd &householder) {
    const Eigen::Index n = a.rows();
    if (n < kBlockedFrom) {
        Eigen::internal::tridiagonalization_inplace(a, householder);
        return;
    }
    ColMatrix vw(n, 2 * kPanel), wv(n, 2 * kPanel);
    Eigen::VectorXd y(n), t1(kPanel), t2(kPanel);
    for (Eigen::Index j = 0; j + 1 < n; j += kPanel) {
        const Eigen::Index m = n - j;
        const Eigen::Index b = std::min(kPanel, m - 1);
        auto v = vw.topLeftCorner(m, b);
        auto w = wv.topLeftCorner(m, b);
        v.setZero();
        w.setZero();
        for (Eigen::Index i = 0; i < b; ++i) {
            const Eigen::Index c = j + i;
            // Column c brought up to date with the panel's earlier reflectors.
            if (i > 0) {
                a.col(c).tail(m - i).noalias() -= v.block(i, 0, m - i, i) * w.row(i).head(i).transpose();
                a.col(c).tail(m - i).noalias() -= w.block(i, 0, m - i, i) * v.row(i).head(i).transpose();
            }
            const Eigen::Index r = m - i - 1;
            double h = 0.0, beta = 0.0;
            a.col(c).tail(r).makeHouseholderInPlace(h, beta);
            v.col(i).tail(r)(0) = 1.0;
            v.col(i).tail(r).tail(r - 1) = a.col(c).tail(r - 1);
            a(c + 1, c) = beta;
            householder(c) = h;
            // w = h (A - V W^T - W V^T) v over the rows below c, A being the
            // trailing block as the panel found it.
            const auto vi = v.col(i).tail(r);
            const Eigen::Index first = c + 1;
            symmetricTimes(&a(first, first), a.outerStride(), r, vi.data(), y.data());
            if (i > 0) {
                t1.head(i).noalias() = w.bottomLeftCorner(r, i).transpose() * vi;
                t2.head(i).noalias() = v.bottomLeftCorner(r, i).transpose() * vi;
                y.head(r).noalias() -= v.bottomLeftCorner(r, i) * t1.head(i);
                y.head(r).noalias() -= w.bottomLeftCorner(r, i) * t2.head(i);
            }
            y.head(r) *= h;
            const double correction = -0.5 * h * y.head(r).dot(vi);
            w.col(i).tail(r) = y.head(r) + correction * vi;
        }
        const Eigen::Index rest = m - b;
        if (rest > 0) {
            // [V W] [W V]^T on the lower triangle of the trailing block: v and
            // w are the first b columns of vw and wv, the others take copies.
            vw.block(b, b, rest, b) = w.bottomRows(rest);
            wv.block(b, b, rest, b) = v.bottomRows(rest);
            const auto left = vw.block(b, 0, rest, 2 * b);
            const auto right = wv.block(b, 0, rest, 2 * b);
            a.bottomRightCorner(rest, rest).triangularView<Eigen::Lower>() -= left * right.transpose();
        }
    }
}

// The reduction of the symmetric a (scaled to entries of at most 1, lower
// triangle used, destroyed) to the tridiagonal (d, e) = Q^T a Q, with the
// columns of along (n x k) replaced by Q^T along. e has n entries, the last
// 0. The reflectors are applied to the few vectors alone (the blocked form
// would cost more for them), each as two contiguous sweeps of a column.
void reduceWithVectors(Eigen::Ref<ColMatrix> work, ColMatrix &along, Eigen::VectorXd &d, Eigen::VectorXd &e) {
    const Eigen::Index n = work.rows();
    const Eigen::Index k = along.cols();
    Eigen::VectorXd householder(n > 1 ? n - 1 : 1);
    if (n > 1) tridiagonalise(work, householder);
    d = work.diagonal();
    e = Eigen::VectorXd::Zero(n);
    if (n > 1) e.head(n - 1) = work.diagonal(-1);
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const Eigen::Index length = n - i - 2;
        const double h = householder(i);
        const auto tail = work.col(i).segment(i + 2, length);
        for (Eigen::Index r = 0; r < k; ++r) {
            auto x = along.col(r);
            const double f = h * (x(i + 1) + tail.dot(x.segment(i + 2, length)));
            x(i + 1) -= f;
            x.segment(i + 2, length) -= f * tail;
        }
    }
}

// Largest magnitude of the lower triangle of a; false on a non-finite entry.
bool lowerScale(const ConstRowMap &input, double *scale) {
    *scale = 0.0;
    for (Eigen::Index i = 0; i < input.rows(); ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) {
            const double x = input(i, j);
            if (!std::isfinite(x)) return false;
            *scale = std::max(*scale, std::abs(x));
        }
    }
    return true;
}

// A border column whose part outside the span of the earlier columns is at
// most this fraction of its norm: the columns are taken as dependent.
constexpr double kDependentBorder = 1e-12;

}  // namespace

namespace entry {

int32_t jmath_nmmatrix_eigenSymmetric(const jmath_nmmatrix *a, const jmath_nmmatrix *vectors, jmath_nmmatrix *values,
                                      jmath_nmmatrix *coordinates, jmath_nmmatrix *eigenvectors) {
    if (a == nullptr || values == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (vectors != nullptr && coordinates == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const int32_t n = a->numRows;
    if (a->numColumns != n) return JMATH_ERR_BAD_SHAPE;
    if (vectors != nullptr && vectors->numRows > 0 && vectors->numColumns != n) return JMATH_ERR_BAD_SHAPE;
    return guarded([&]() -> int32_t {
        // Only the lower triangle is read, and checked here in the input's
        // own row-major order.
        const ConstRowMap input = view(a);
        double scale = 0.0;
        if (!lowerScale(input, &scale)) return JMATH_ERR_NOT_FINITE;
        const Eigen::Index k = vectors == nullptr ? 0 : vectors->numRows;
        if (k > 0 && !view(vectors).allFinite()) return JMATH_ERR_NOT_FINITE;
        Eigen::VectorXd eigenvalues(n);
        ColMatrix coords(k, n);
        ColMatrix basis;
        if (n == 0) {
            // nothing to decompose
        } else if (eigenvectors != nullptr) {
            const ColMatrix work = input;
            const Eigen::SelfAdjointEigenSolver<ColMatrix> solver(work);
            if (solver.info() != Eigen::Success) return JMATH_ERR_NOT_CONVERGED;
            eigenvalues = solver.eigenvalues();
            basis = solver.eigenvectors();
            if (k > 0) coords.noalias() = ColMatrix(view(vectors)) * basis;
        } else {
            // Copied, scaled (to a largest entry of 1, so that the squares in
            // the shift neither overflow nor underflow) and made column-major
            // in one pass; only the lower triangle is used.
            const double unit = scale > 0.0 ? scale : 1.0;
            ColMatrix work = input / unit;
            ColMatrix along(n, k);
            if (k > 0) along = view(vectors).transpose();
            Eigen::VectorXd d, e;
            reduceWithVectors(work, along, d, e);
            coords = along.transpose();
            if (!diagonalise(d, e, coords)) return JMATH_ERR_NOT_CONVERGED;
            std::vector<Eigen::Index> order(static_cast<size_t>(n));
            std::iota(order.begin(), order.end(), Eigen::Index{0});
            std::stable_sort(order.begin(), order.end(), [&](Eigen::Index i, Eigen::Index j) { return d(i) < d(j); });
            ColMatrix sorted(k, n);
            for (Eigen::Index j = 0; j < n; ++j) {
                eigenvalues(j) = d(order[static_cast<size_t>(j)]) * unit;
                sorted.col(j) = coords.col(order[static_cast<size_t>(j)]);
            }
            coords = sorted;
        }
        // Written only once everything has succeeded, each output aside first.
        ScratchMatrix valueStore, coordStore, basisStore;
        int32_t result = store(valueStore.get(), eigenvalues.transpose());
        if (result >= 0 && vectors != nullptr) result = store(coordStore.get(), coords);
        if (result >= 0 && eigenvectors != nullptr) result = store(basisStore.get(), basis);
        if (result < 0) return result;
        swapMatrices(values, valueStore.get());
        if (vectors != nullptr) swapMatrices(coordinates, coordStore.get());
        if (eigenvectors != nullptr) swapMatrices(eigenvectors, basisStore.get());
        return result;
    });
}

int32_t jmath_nmmatrix_tridiagonalSymmetric(jmath_nmmatrix *a, const jmath_nmmatrix *border,
                                            const jmath_nmmatrix *vectors, jmath_nmmatrix *tridiagonal,
                                            jmath_nmmatrix *coordinates) {
    if (a == nullptr || tridiagonal == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (vectors != nullptr && coordinates == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const int32_t n = a->numRows;
    if (a->numColumns != n) return JMATH_ERR_BAD_SHAPE;
    const int32_t c = border == nullptr || border->numRows == 0 ? 0 : border->numColumns;
    if (c > 0 && (border->numRows != n || c >= n)) return JMATH_ERR_BAD_SHAPE;
    if (vectors != nullptr && vectors->numRows > 0 && vectors->numColumns != n) return JMATH_ERR_BAD_SHAPE;
    return guarded([&]() -> int32_t {
        // The upper triangle of the row-major a is, element for element, the
        // lower triangle of its column-major reading, which is what the
        // reduction works on, in a's own storage: no copy of the n x n block
        // (for large n mostly the cost of touching fresh pages).
        Eigen::Map<ColMatrix> work(a->data, n, n);
        double scale = 0.0;
        for (Eigen::Index j = 0; j < n; ++j) {
            const auto column = work.col(j).tail(n - j);
            if (!column.allFinite()) return JMATH_ERR_NOT_FINITE;
            scale = std::max(scale, column.cwiseAbs().maxCoeff());
        }
        if (c > 0 && !view(border).allFinite()) return JMATH_ERR_NOT_FINITE;
        const Eigen::Index k = vectors == nullptr ? 0 : vectors->numRows;
        if (k > 0 && !view(vectors).allFinite()) return JMATH_ERR_NOT_FINITE;
        const Eigen::Index m = n - c;
        // Everything allocated before a is written.
        ColMatrix along(n, k);
        if (k > 0) along = view(vectors).transpose();
        ColMatrix p;
        if (c > 0) p = view(border);
        Eigen::VectorXd v(n), y(n);
        ColMatrix reduced(m, k), form(2, m);
        // Scaled by a power of two near the largest entry, which is exact:
        // the reduction's squared norms then stay far from overflow and
        // underflow.
        const double unit = scale > 0.0 ? std::ldexp(1.0, std::ilogb(scale)) : 1.0;
        work.triangularView<Eigen::Lower>() *= 1.0 / unit;
        if (c > 0) {
            // Householder QR of the border, B = H_0 .. H_{c-1} (R; 0): Z is
            // the last m columns of that product. Each reflector is applied
            // to the block it still touches from both sides (one symmetric
            // product and one rank-2 update of the lower triangle: the
            // border is narrow, so this beats blocking them), and to the
            // vectors.
            const Eigen::VectorXd norms = p.colwise().norm().transpose();
            for (Eigen::Index j = 0; j < c; ++j) {
                const Eigen::Index r = n - j;
                double tau = 0.0, beta = 0.0;
                p.col(j).tail(r).makeHouseholderInPlace(tau, beta);
                if (!(std::abs(beta) > kDependentBorder * norms(j))) return JMATH_ERR_SINGULAR;
                auto h = v.head(r);
                h(0) = 1.0;
                h.tail(r - 1) = p.col(j).tail(r - 1);
                for (Eigen::Index later = j + 1; later < c; ++later) {
                    auto x = p.col(later).tail(r);
                    x -= (tau * h.dot(x)) * h;
                }
                auto block = work.bottomRightCorner(r, r);
                auto q = y.head(r);
                symmetricTimes(&work(j, j), work.outerStride(), r, h.data(), q.data());
                q *= tau;
                q -= (0.5 * tau * q.dot(h)) * h;
                block.selfadjointView<Eigen::Lower>().rankUpdate(h, q, -1.0);
                for (Eigen::Index column = 0; column < k; ++column) {
                    auto x = along.col(column).tail(r);
                    x -= (tau * h.dot(x)) * h;
                }
            }
        }
        reduced = along.bottomRows(m);
        Eigen::VectorXd d, e;
        reduceWithVectors(work.bottomRightCorner(m, m), reduced, d, e);
        form.row(0) = d.transpose() * unit;
        form.row(1) = e.transpose() * unit;
        // Written only once everything has succeeded, each output aside first.
        ScratchMatrix formStore, coordStore;
        int32_t result = store(formStore.get(), form);
        if (result >= 0 && vectors != nullptr) result = store(coordStore.get(), reduced.transpose());
        if (result < 0) return result;
        swapMatrices(tridiagonal, formStore.get());
        if (vectors != nullptr) swapMatrices(coordinates, coordStore.get());
        return result;
    });
}

}  // namespace entry

}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
