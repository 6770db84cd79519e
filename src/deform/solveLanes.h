// The two O(n^2) steps of the spline's update, in SIMD lanes (chosen at run
// time, as the kernel sums are): the products with the stored inverse and the
// kernel block's product with the coefficients for the refinement's residual.
#pragma once

#include <orbmath/orbmath.h>

#include <cstdint>

namespace orbnlxf {

// cx[l] = sum_m rows[l][m] tx[m] and cy[l] = sum_m rows[l][m] ty[m] for
// l < rowCount, m < n: both coordinates in one pass over the matrix, each
// row's sums in several interleaved partial sums (so the result differs from
// the sum in index order by rounding only, within n / 2 ulps of the sum of
// the terms' magnitudes). Cost rowCount n multiply-adds per coordinate, one
// read of the matrix.
void multiplyRowsTwice(const double *const *rows, int32_t rowCount, int32_t n, const double *tx, const double *ty,
                       double *cx, double *cy);

// The same product with rowCount = n + 3 for a matrix whose first n rows hold
// a symmetric n x n block (rows[l][m] = rows[m][l] for l, m < n): of those
// rows only the entries on and right of the diagonal are read, each used for
// its own row and its mirror's, so the matrix is read about half. The sums
// differ from the index-order sums by rounding only: lane partial sums along
// a row, and each mirrored entry adds at most about n / 64 + 64 terms in one
// chain. mx, my: n entries of scratch. Allocates nothing.
void multiplySymmetricTwice(const double *const *rows, int32_t n, const double *tx, const double *ty, double *cx,
                            double *cy, double *mx, double *my);

// kx[i] = sum_j K(d_ij) wx[j] and ky[i] likewise for i, j < n, with d_ij the
// squared distance between centres i and j and K the kernel of kernel.h
// (0 below its guard, so the diagonal adds nothing): the first n rows of the
// spline system times the coefficients, without the smoothness and the affine
// columns. Each pair's kernel value is computed once and used for both of its
// rows, so the cost is n (n - 1) / 2 logarithms; the sums differ from
// kernelSum's at the centres by rounding only (their order of addition and
// the vector logarithm's few ulps): each entry adds at most about
// n / 64 + 64 terms in one chain. mx, my: n entries of scratch. Allocates
// nothing.
void kernelMatrixProduct(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double *kx,
                         double *ky, double *mx, double *my);

// row[j] = K(d_ij) for i < j < n: the kernel values of one row of the spline
// system right of its diagonal, the logarithm in SIMD lanes (within its few
// ulps of kernel.h's scalar tpsKernel, as the mapping's sums are).
void kernelRowRight(const jmath_vect *centres, int32_t n, int32_t i, double *row);

// For each of the `columns` outputs g_j = g + j length:
// g_j[l] -= f[j count + r] u[r stride + l] for r = 0 .. count - 1 in turn and
// l < length, each step a rounded product then a rounded difference (no
// fused multiply-add), so that every entry is bit for bit the one the plain
// loop over r gives: a rank-`count` downdate of several columns at once,
// the downdate's vectors u read once for all of them. Allocates nothing.
void subtractProducts(const double *u, int64_t stride, int32_t count, const double *f, int32_t columns,
                      int64_t length, double *g);

// row[j] = K(|(u, v) - q_j|^2) for j < n: the kernel values of one sample
// against every centre, as kernelRowRight computes them.
void kernelRow(const jmath_vect *centres, int32_t n, double u, double v, double *row);

}  // namespace orbnlxf
