// The polynomial fit's own linear algebra: 1-based matrices and vectors from
// orbsys, a singular value decomposition and the least-squares
// back-substitution through it.
//
// A matrix of m rows and n columns is a table of row pointers, rows[1 .. m],
// each into a row of n+1 doubles whose entry 0 is unused, all in one block
// (rows[0] is null), so that rows[i][j] is row i, column j, and freeing the
// table variable with jsys_memory_free_internal frees the whole matrix. A
// vector of n entries is a block of n+1 doubles indexed 1 .. n.
#pragma once

#include <orbsys/orbsys.h>

#include <cstdint>

namespace orbnlxf {

// *matrix = a new rows x columns matrix, contents undefined. On failure the
// allocator's code, *matrix untouched.
int32_t xformPoly_allocMatrix(int32_t rows, int32_t columns, double ***matrix);

// *vector = a new vector of n entries, contents undefined.
int32_t xformPoly_allocVector(int32_t n, double **vector);

// A matrix or vector as a piece of work storage for takeWork
// (framework/work.h), freed on every path.
struct PolyWork {
    double ***matrix;
    double **vector;
    int32_t rows;
    int32_t columns;

    static constexpr int32_t kKind = JSYS_CLEANUP_FREE_ALWAYS;
    static constexpr jsys_releaseFn release = jsys_memory_free_internal;
    static PolyWork ofMatrix(double ***m, int32_t rows, int32_t columns) { return {m, nullptr, rows, columns}; }
    static PolyWork ofVector(double **v, int32_t n) { return {nullptr, v, n, 0}; }
    int32_t acquire() const {
        return matrix != nullptr ? xformPoly_allocMatrix(rows, columns, matrix) : xformPoly_allocVector(rows, vector);
    }
    void *target() const { return matrix != nullptr ? static_cast<void *>(matrix) : static_cast<void *>(vector); }
};

// A = U diag(w) V^T for A of m x n, m >= n: A is overwritten by U (columns
// orthonormal), w[1 .. n] receives the singular values (non-negative, in no
// particular order) and V (n x n) the right singular vectors. Golub-Kahan-
// Reinsch: Householder bidiagonalisation, accumulation of both sides, then
// implicitly shifted QR sweeps with Givens rotations, at most 100 per
// singular value. Cost about 4mn^2 for the reduction, 4mn^2 for U and 2mn^2
// to apply the sweeps' rotations to it (collected in an n x n product first).
// JMATH_ERR_BAD_POINTS when A holds NaN or infinities or a singular value
// does not converge; the allocator's code when the work storage cannot be
// had. A, w and V are then unspecified.
int32_t xformPoly_svdDecompose(double **a, int32_t m, int32_t n, double *w, double **v);

// x = V diag(1/w) U^T b, a direction whose w is exactly 0 contributing
// nothing: with the small singular values set to 0 beforehand, the
// minimum-norm least-squares solution of A x = b. b has m entries, x n. Cost
// mn + n^2. The allocator's code when the work vector cannot be had.
int32_t xformPoly_svdBackSubstitute(double *const *u, const double *w, double *const *v, int32_t m, int32_t n,
                                    const double *b, double *x);

}  // namespace orbnlxf
