// What the orbmthc sources share: Eigen views of jmath_nmmatrix blocks, the
// storage routine behind every reshape, and the guard that keeps C++
// exceptions inside the library.
//
// Instruction-set levels. The units with the dense kernels are compiled once
// per level (ORBMTHC_LEVEL: baseline, avx2, avx512), so everything they
// define must have a name of its own per level: otherwise the linker would
// keep one copy of each inline function or template instance for all levels,
// possibly one with instructions the processor lacks. So everything below
// sits in an inline namespace named after the level, the entry points in its
// namespace `entry`, and the levels above the baseline rename Eigen's own
// namespace (ORBMTHC_RENAME_EIGEN, set by the build) before its headers are
// read. What is left shared is the standard library's inline code, which
// these units use for trivial helpers only; the baseline objects come first
// on the link line, so where a copy is shared it is the baseline's.
#pragma once

#include <orbmthc/orbmthc.h>

#ifndef ORBMTHC_LEVEL
#define ORBMTHC_LEVEL baseline
#endif
#ifdef ORBMTHC_RENAME_EIGEN
#define Eigen ORBMTHC_RENAME_EIGEN
#endif

#include <Eigen/Dense>

#include <cfloat>
#include <cstdint>
#include <new>

namespace orbmthc {

// Gives m storage for rows x columns and fixes its row pointers; the elements
// are left as the reallocation leaves them (callers overwrite them all), or
// zero when zeroFresh and m has no block yet (then cleared by the allocator,
// which for a large block hands out the system's zeroed pages, with no pass
// of its own over them). One allocation per call whenever the shape has a
// row, so the test allocator reaches every reshape; on failure m is
// unchanged. Compiled once, for every level.
int32_t reshape(jmath_nmmatrix *m, int32_t rows, int32_t columns, bool zeroFresh = false);

inline namespace ORBMTHC_LEVEL {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMap = Eigen::Map<RowMatrix>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

// Eigen's permutation indices are int; the pivot record promises int32.
static_assert(sizeof(int) == sizeof(int32_t), "pivot records hold Eigen's int indices as int32");

inline RowMap view(jmath_nmmatrix *m) { return RowMap(m->data, m->numRows, m->numColumns); }
inline ConstRowMap view(const jmath_nmmatrix *m) { return ConstRowMap(m->data, m->numRows, m->numColumns); }

inline bool isEmpty(const jmath_nmmatrix *m) {
    return static_cast<int64_t>(m->numRows) * m->numColumns == 0;
}

// reshape, then copy value in. value must not read m's storage.
template <typename Derived>
int32_t store(jmath_nmmatrix *m, const Eigen::MatrixBase<Derived> &value) {
    const int32_t result = reshape(m, static_cast<int32_t>(value.rows()), static_cast<int32_t>(value.cols()));
    if (result < 0) return result;
    view(m) = value;
    return result;
}

// c = expression. When c is one of the operands the expression is evaluated
// aside first; otherwise straight into c's storage.
template <typename Expression>
int32_t storeResult(jmath_nmmatrix *c, const Expression &expression, bool aliased) {
    if (aliased) {
        const RowMatrix value = expression;
        return store(c, value);
    }
    const int32_t result = reshape(c, static_cast<int32_t>(expression.rows()), static_cast<int32_t>(expression.cols()));
    if (result < 0) return result;
    view(c).noalias() = expression;
    return result;
}

// Exchanges two matrices' storage and shapes: outputs are built aside and
// swapped in only when everything has succeeded.
inline void swapMatrices(jmath_nmmatrix *a, jmath_nmmatrix *b) {
    const jmath_nmmatrix t = *a;
    *a = *b;
    *b = t;
}

// A work matrix of orbsys storage that is released on every way out.
class ScratchMatrix {
  public:
    ScratchMatrix() { jmath_nmmatrix_construct(&m_); }
    ~ScratchMatrix() { jmath_nmmatrix_destruct(&m_); }
    ScratchMatrix(const ScratchMatrix &) = delete;
    ScratchMatrix &operator=(const ScratchMatrix &) = delete;
    jmath_nmmatrix *get() { return &m_; }

  private:
    jmath_nmmatrix m_;
};

// Runs body and turns an exception from Eigen's temporaries into a result
// code: nothing may unwind through the C ABI. Eigen throws only
// std::bad_alloc; anything else is reported alike rather than let through.
template <typename Body>
int32_t guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return JSYS_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return JSYS_ERR_OUT_OF_MEMORY;
    }
}

// Below n * DBL_EPSILON a reciprocal condition number is within the rounding
// that n eliminations leave behind: such a matrix cannot be told from a
// singular one.
inline double roundingReciprocalCondition(Eigen::Index n) { return static_cast<double>(n) * DBL_EPSILON; }

// The LU singularity rule: no zero pivot, and an estimated reciprocal
// condition number of at least minReciprocalCondition. Returns the estimate
// through *estimate (0 for a zero pivot).
template <typename Lu>
bool luIsRegular(const Lu &lu, double minReciprocalCondition, double *estimate) {
    const Eigen::Index n = lu.matrixLU().rows();
    if (n == 0) {
        *estimate = 1.0;
        return true;
    }
    if (!(lu.matrixLU().diagonal().cwiseAbs().minCoeff() > 0.0)) {
        *estimate = 0.0;
        return false;
    }
    const double rcond = lu.rcond();
    *estimate = rcond >= 0.0 ? rcond : 0.0;
    return rcond >= minReciprocalCondition;
}

}  // namespace ORBMTHC_LEVEL

}  // namespace orbmthc
