// jmath_nmmatrix products, on Eigen maps of the blocks: m k n multiply-adds
// for an m x k by k x n product, half that for square. NaN and infinities
// pass through them like any arithmetic, with no code of their own. Compiled
// once per instruction-set level (internal.h).

#include "internal.h"

namespace orbmthc {
inline namespace ORBMTHC_LEVEL {

namespace entry {

int32_t jmath_nmmatrix_multiply(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (a->numColumns != b->numRows) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] { return storeResult(c, view(a) * view(b), c == a || c == b); });
}

int32_t jmath_nmmatrix_multiplyT(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (a->numColumns != b->numColumns) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] { return storeResult(c, view(a) * view(b).transpose(), c == a || c == b); });
}

int32_t jmath_nmmatrix_Tmultiply(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (a->numRows != b->numRows) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] { return storeResult(c, view(a).transpose() * view(b), c == a || c == b); });
}

// The lower triangle by a symmetric rank-k update, then mirrored, so the
// result is symmetric to the last bit (the symmetric solvers read one
// triangle and callers may compare both).
int32_t jmath_nmmatrix_square(const jmath_nmmatrix *a, jmath_nmmatrix *c) {
    if (a == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    return guarded([&] {
        const Eigen::Index n = a->numColumns;
        const auto mirror = [n](auto &&value) {
            for (Eigen::Index i = 0; i < n; ++i) {
                for (Eigen::Index j = 0; j < i; ++j) value(j, i) = value(i, j);
            }
        };
        if (c == a) {
            RowMatrix value = RowMatrix::Zero(n, n);
            value.selfadjointView<Eigen::Lower>().rankUpdate(view(a).transpose());
            mirror(value);
            return store(c, value);
        }
        // Straight into c's storage: no temporary of the result's size. A
        // failing reshape leaves c as it was.
        const int32_t result = reshape(c, static_cast<int32_t>(n), static_cast<int32_t>(n));
        if (result < 0) return result;
        RowMap value = view(c);
        value.setZero();
        value.selfadjointView<Eigen::Lower>().rankUpdate(view(a).transpose());
        mirror(value);
        return result;
    });
}

int32_t jmath_nmmatrix_TmultiplySymmetric(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c) {
    if (a == nullptr || b == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (a->numRows != b->numRows || a->numColumns != b->numColumns) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        const Eigen::Index n = a->numColumns;
        RowMatrix value = RowMatrix::Zero(n, n);
        value.triangularView<Eigen::Lower>() += view(a).transpose() * view(b);
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = 0; j < i; ++j) value(j, i) = value(i, j);
        }
        return store(c, value);
    });
}

int32_t jmath_nmmatrix_multiplyMBM(const jmath_nmmatrix *a, const jmath_nmmatrix_subBlock *block,
                                               jmath_nmmatrix *c) {
    if (a == nullptr || block == nullptr || c == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const jmath_nmmatrix *m = block->matrix;
    if (m == nullptr) return JMATH_ERR_BAD_SHAPE;
    const bool fits = block->firstRow >= 0 && block->firstColumn >= 0 && block->numRows >= 1 &&
                      block->numColumns >= 1 &&
                      static_cast<int64_t>(block->firstRow) + block->numRows <= m->numRows &&
                      static_cast<int64_t>(block->firstColumn) + block->numColumns <= m->numColumns;
    if (!fits || a->numColumns != block->numRows) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        const auto rectangle = view(m).block(block->firstRow, block->firstColumn, block->numRows, block->numColumns);
        return storeResult(c, view(a) * rectangle, c == a || c == m);
    });
}

}  // namespace entry
}  // namespace ORBMTHC_LEVEL
}  // namespace orbmthc
