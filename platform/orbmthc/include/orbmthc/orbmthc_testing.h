/*
 * orbmthc test controls: the dense kernels of every instruction-set level
 * this build compiled, for tests that hold each level against the baseline.
 * Never included by a library.
 *
 * The entry points of orbmthc.h that carry dense arithmetic (products,
 * factorisations, inverses, solves, the decompositions) are compiled once per
 * level and reached through one table of function pointers per level; the
 * library picks one table on its first call (see orbmthc_testing_activeLevel).
 * Each table's functions keep the contracts of orbmthc.h exactly; levels
 * differ in the rounding of their sums only.
 */
#ifndef ORBMTHC_ORBMTHC_TESTING_H
#define ORBMTHC_ORBMTHC_TESTING_H

#include <orbmthc/orbmthc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X(name, parameter list, argument list): the dispatched entry points,
 * jmath_nmmatrix_<name>. */
#define ORBMTHC_DISPATCHED_KERNELS(X)                                                                          \
    X(multiply, (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c), (a, b, c))             \
    X(multiplyT, (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c), (a, b, c))            \
    X(Tmultiply, (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c), (a, b, c))            \
    X(square, (const jmath_nmmatrix *a, jmath_nmmatrix *c), (a, c))                                          \
    X(TmultiplySymmetric, (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c), (a, b, c))   \
    X(multiplyMBM, (const jmath_nmmatrix *a, const jmath_nmmatrix_subBlock *block, jmath_nmmatrix *c),        \
      (a, block, c))                                                                                           \
    X(LU, (jmath_nmmatrix *a, int32_t **pivots, int32_t requireConditioned), (a, pivots, requireConditioned)) \
    X(LUbksubOW, (const jmath_nmmatrix *lu, jmath_nmmatrix *b, const int32_t *pivots), (lu, b, pivots))       \
    X(inverse, (const jmath_nmmatrix *a, jmath_nmmatrix *out), (a, out))                                     \
    X(solve,                                                                                                   \
      (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x, int32_t symmetric,                \
       double *reciprocalCondition, double limit),                                                             \
      (a, b, x, symmetric, reciprocalCondition, limit))                                                        \
    X(pseudoInverse, (const jmath_nmmatrix *a, double limit, jmath_nmmatrix *out), (a, limit, out))          \
    X(pseudoSolve, (const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x, double limit),      \
      (a, b, x, limit))                                                                                        \
    X(inverseSaddlePoint,                                                                                      \
      (const jmath_nmmatrix *a, int32_t constraintCount, double limit, jmath_nmmatrix *out,                   \
       int32_t *droppedCount),                                                                                 \
      (a, constraintCount, limit, out, droppedCount))                                                          \
    X(decompose, (const jmath_nmmatrix *n, jmath_nmmatrix *u, jmath_nmmatrix *s, jmath_nmmatrix *v), (n, u, s, v)) \
    X(eigenSymmetric,                                                                                          \
      (const jmath_nmmatrix *a, const jmath_nmmatrix *vectors, jmath_nmmatrix *values,                        \
       jmath_nmmatrix *coordinates, jmath_nmmatrix *eigenvectors),                                             \
      (a, vectors, values, coordinates, eigenvectors))                                                          \
    X(tridiagonalSymmetric,                                                                                    \
      (jmath_nmmatrix *a, const jmath_nmmatrix *border, const jmath_nmmatrix *vectors,                        \
       jmath_nmmatrix *tridiagonal, jmath_nmmatrix *coordinates),                                              \
      (a, border, vectors, tridiagonal, coordinates))

#define ORBMTHC_KERNEL_FIELD(name, params, args) int32_t(*name) params;
typedef struct orbmthc_levelKernels {
    ORBMTHC_DISPATCHED_KERNELS(ORBMTHC_KERNEL_FIELD)
} orbmthc_levelKernels;
#undef ORBMTHC_KERNEL_FIELD

/* The kernels of one level ("baseline", "avx2": AVX2 with FMA, "avx512":
 * AVX-512 F/DQ/BW/VL), or null when this build did not compile that level or
 * this processor cannot run it. */
ORBMTHC_API const orbmthc_levelKernels *orbmthc_testing_levelKernels(const char *level);

/* The name of the level the library's entry points run on in this process. */
ORBMTHC_API const char *orbmthc_testing_activeLevel(void);

#ifdef __cplusplus
}
#endif

#endif
