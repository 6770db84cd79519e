/*
 * orbmthc: dense matrices of doubles, their products and factorisations,
 * 3x3 matrices, and a Levenberg-Marquardt least-squares solver.
 *
 * Every function returns an int32 result code: zero or positive is success,
 * negative is failure. Codes of orbsys (memory: JSYS_ERR_OUT_OF_MEMORY, null
 * pointers: JSYS_ERR_NULL_ARGUMENT) are passed on unchanged; their low 16 bits
 * are below 0x200. The numerical codes below have low 16 bits of 0x200 or
 * more, so a caller can tell "the numbers do not allow it" from "the system
 * failed".
 *
 * Storage. The elements of a jmath_nmmatrix, its row pointers, the pivot
 * record of jmath_nmmatrix_LU and the solver's work matrices all come from the
 * orbsys allocator, so the test allocator can fail any of them. Temporaries
 * inside a computation (factor copies, SVD factors, the solver's small normal
 * matrix) come from the C++ heap; an exhausted C++ heap is caught inside the
 * library and reported as JSYS_ERR_OUT_OF_MEMORY. No exception leaves it.
 *
 * Aliasing. Unless a function says otherwise, an output matrix may be the
 * same object as any input: results are computed before an output is
 * reshaped.
 *
 * Failure. A function that fails leaves its outputs as they were, except
 * where it says otherwise; inputs are never changed (jmath_nmmatrix_LU and
 * jmath_nmmatrix_LUbksubOW work in place by design).
 *
 * Non-finite input. Products, assignment and transposition carry NaN and
 * infinities through like any arithmetic. Every operation that decides
 * something from the values (factorisations, inverses, solves, SVD, the 3x3
 * inverse, the solver) first checks that its input is finite and fails with
 * JMATH_ERR_NOT_FINITE otherwise, so no iteration ever runs on NaN.
 */
#ifndef ORBMTHC_ORBMTHC_H
#define ORBMTHC_ORBMTHC_H

#include <stdint.h>

#include <orbsys/orbsys.h>

#if defined(_WIN32)
#  if defined(ORBMTHC_BUILD)
#    define ORBMTHC_API __declspec(dllexport)
#  else
#    define ORBMTHC_API __declspec(dllimport)
#  endif
#else
#  define ORBMTHC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes -------------------------------------------------------- */

/* Shared by the whole math family. */
#ifndef JMATH_OK
#define JMATH_OK ((int32_t)0)
#endif
/* A matrix that cannot be factorised or inverted (see each function's rule). */
#ifndef JMATH_ERR_SINGULAR
#define JMATH_ERR_SINGULAR ((int32_t)0x80000582u)
#endif

/* This library's own. */
/* Operand shapes that do not fit together (inner dimensions of a product, a
 * non-square matrix to factorise, a right-hand side of the wrong length, a
 * sub-block outside its matrix), or a negative dimension. */
#define JMATH_ERR_BAD_SHAPE ((int32_t)0x800005A0u)
/* An input entry (or the solver's cost or Jacobian) is NaN or infinite where
 * the result would depend on its value. */
#define JMATH_ERR_NOT_FINITE ((int32_t)0x800005A1u)
/* A scalar argument outside its range: a limit that is not >= 1, a negative
 * or NaN tolerance, a flag other than 0 or 1, a solver without a system,
 * three SVD outputs that are not three different matrices. */
#define JMATH_ERR_BAD_ARGUMENT ((int32_t)0x800005A2u)
/* An iterative decomposition (SVD, symmetric eigensolver) reported that it
 * did not converge. With finite input this is not expected to happen. */
#define JMATH_ERR_NOT_CONVERGED ((int32_t)0x800005A3u)

/* ---- Dynamic matrices ---------------------------------------------------- */

/* A rows x columns matrix of doubles: element (i, j) is rows[i][j]. The
 * elements are row-major and contiguous, rows[i] == data + i * numColumns, in
 * one orbsys block that also holds the row pointers. Sizes are always given
 * rows first. Callers read every field and write elements; only the functions
 * below change the shape or the pointers. A caller may take a block over
 * instead of copying it out: it then owns data (released with
 * jsys_memory_free_internal, which frees the row pointers with it) and makes
 * the matrix empty with jmath_nmmatrix_construct, which frees nothing.
 *
 * A matrix is "empty" when numRows * numColumns == 0; rows and data are then
 * null unless numRows > 0 (row pointers exist, pointing at zero elements). */
typedef struct jmath_nmmatrix {
    double **rows;
    int32_t numRows;
    int32_t numColumns;
    double *data; /* start of the block; null when the matrix holds nothing */
} jmath_nmmatrix;

/* Makes *m the empty 0 x 0 matrix. Allocates nothing; cannot fail except on a
 * null pointer. */
ORBMTHC_API int32_t jmath_nmmatrix_construct(jmath_nmmatrix *m);
/* Releases the block; *m becomes the empty 0 x 0 matrix (destructing twice is
 * harmless). */
ORBMTHC_API int32_t jmath_nmmatrix_destruct(jmath_nmmatrix *m);
/* *m becomes numRows x numColumns with every element 0. Every resize to a
 * shape with a row is one allocation of the block (a cleared one when *m has
 * none yet, else a reallocation), so an injected
 * allocation failure reaches it; a shape with no rows frees the block
 * instead. Negative sizes give JMATH_ERR_BAD_SHAPE. On failure *m is
 * unchanged (shape and contents). Cost O(numRows * numColumns). */
ORBMTHC_API int32_t jmath_nmmatrix_resize(jmath_nmmatrix *m, int32_t numRows, int32_t numColumns);

/* destination = a copy of source (shape and elements). */
ORBMTHC_API int32_t jmath_nmmatrix_assign(jmath_nmmatrix *destination, const jmath_nmmatrix *source);
/* destination = source transposed; note the order: source first.
 * destination may be source (in-place transpose of any shape). */
ORBMTHC_API int32_t jmath_nmmatrix_transpose(const jmath_nmmatrix *source, jmath_nmmatrix *destination);

/* c = a * b. a is m x k, b is k x n, c becomes m x n (k = 0 gives zeros).
 * Cost O(m k n). */
ORBMTHC_API int32_t jmath_nmmatrix_multiply(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c);
/* c = a * transpose(b). a is m x k, b is n x k, c becomes m x n. */
ORBMTHC_API int32_t jmath_nmmatrix_multiplyT(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c);
/* c = transpose(a) * b. a is k x m, b is k x n, c becomes m x n. */
ORBMTHC_API int32_t jmath_nmmatrix_Tmultiply(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *c);
/* c = transpose(a) * a. a is k x n, c becomes n x n and exactly symmetric
 * (one triangle is computed and mirrored), at half the cost of Tmultiply. */
ORBMTHC_API int32_t jmath_nmmatrix_square(const jmath_nmmatrix *a, jmath_nmmatrix *c);
/* c = transpose(a) * b for a product known to be symmetric, such as
 * transpose(x) D x for a diagonal D with a = x and b = D x. a and b are both
 * k x n, c becomes n x n; only the lower triangle of the product is computed
 * and then mirrored, at half the cost of Tmultiply, so c is symmetric to the
 * last bit (for a product that is not symmetric, c is the symmetric matrix of
 * its lower triangle). c may be a or b. */
ORBMTHC_API int32_t jmath_nmmatrix_TmultiplySymmetric(const jmath_nmmatrix *a, const jmath_nmmatrix *b,
                                                      jmath_nmmatrix *c);

/* A view of the rectangle rows firstRow .. firstRow + numRows - 1, columns
 * firstColumn .. firstColumn + numColumns - 1 of a matrix. It reads the
 * matrix's elements when it is used, so it sees later writes; it must not
 * outlive the matrix, and it is checked against the matrix's shape again at
 * every use. */
typedef struct jmath_nmmatrix_subBlock {
    const jmath_nmmatrix *matrix; /* null: no range set */
    int32_t firstRow;
    int32_t firstColumn;
    int32_t numRows;
    int32_t numColumns;
} jmath_nmmatrix_subBlock;

/* An empty view of no matrix. */
ORBMTHC_API int32_t jmath_nmmatrix_subBlock_init(jmath_nmmatrix_subBlock *block);
/* The view of rows r0 .. r1 and columns c0 .. c1 of m, both ranges inclusive.
 * Requires 0 <= r0 <= r1 < m's rows and 0 <= c0 <= c1 < m's columns, else
 * JMATH_ERR_BAD_SHAPE and the view is unchanged. */
ORBMTHC_API int32_t jmath_nmmatrix_subBlock_setRange(jmath_nmmatrix_subBlock *block, const jmath_nmmatrix *m,
                                                     int32_t r0, int32_t r1, int32_t c0, int32_t c1);
/* c = a * (the viewed rectangle). a is p x (block's rows), c becomes
 * p x (block's columns). c may be a or the viewed matrix. A view with no
 * matrix, or one that no longer fits its matrix, gives JMATH_ERR_BAD_SHAPE. */
ORBMTHC_API int32_t jmath_nmmatrix_multiplyMBM(const jmath_nmmatrix *a, const jmath_nmmatrix_subBlock *block,
                                               jmath_nmmatrix *c);

/* ---- Factorisations and solves -------------------------------------------
 *
 * Singularity rule of the LU-based functions. With partial pivoting a pivot
 * alone is a poor witness of rank (a rank-deficient product can keep every
 * pivot near 1e-12 of its scale), so an n x n matrix counts as singular when
 * a pivot of its factorisation is zero or when the estimated reciprocal
 * condition number rcond = 1 / (|A|_1 |A^-1|_1), from the factors in O(n^2),
 * is below n * DBL_EPSILON: a matrix that close to a singular one cannot be
 * told from it after the rounding of n eliminations. The test is independent
 * of the matrix's scale.
 */

/* Factorises the square matrix a in place with partial pivoting: P a = L U,
 * L unit lower triangular below the diagonal of a, U upper triangular on and
 * above it. Cost (2/3) n^3.
 *
 * *pivots must be null or an orbsys block (for example from an earlier call);
 * it is resized to n int32 and receives the row permutation: row i of the
 * original a is row (*pivots)[i] of L U. The caller frees it with
 * jsys_memory_free_internal, also after a failure.
 *
 * requireConditioned: 0 applies the singularity rule above. 1 also rejects
 * ill-conditioned matrices, rcond below 1e-12 (fewer than about four correct
 * digits in a solution), for callers that have a minimum-norm fallback such as
 * jmath_nmmatrix_pseudoSolve and prefer it to a poor direct solution. Other
 * values give JMATH_ERR_BAD_ARGUMENT.
 *
 * Results: JMATH_ERR_SINGULAR under the rule, with a holding the factors and
 * *pivots the permutation (not fit for LUbksubOW). JMATH_ERR_BAD_SHAPE for a
 * non-square a, JMATH_ERR_NOT_FINITE for a NaN or infinite entry,
 * JMATH_ERR_BAD_ARGUMENT for the flag, and the allocator's code: in these
 * cases a and *pivots are untouched. A 0 x 0 matrix is regular. */
ORBMTHC_API int32_t jmath_nmmatrix_LU(jmath_nmmatrix *a, int32_t **pivots, int32_t requireConditioned);

/* Solves a x = b with the factors and pivots of a successful
 * jmath_nmmatrix_LU, overwriting b with x. Each row of b (b has n columns) is
 * one right-hand side, so the usual b is one row of n; an n x 1 column is
 * accepted as one right-hand side as well. Cost 2 n^2 per right-hand side;
 * allocates nothing from orbsys. JMATH_ERR_BAD_SHAPE for other shapes;
 * JMATH_ERR_BAD_ARGUMENT (b untouched) for a pivot record that is not a
 * permutation of 0 .. n-1. */
ORBMTHC_API int32_t jmath_nmmatrix_LUbksubOW(const jmath_nmmatrix *lu, jmath_nmmatrix *b, const int32_t *pivots);

/* out = a^-1 for a square a, by LU with partial pivoting (cost 2 n^3).
 * A matrix that is singular under the rule above gives JMATH_ERR_SINGULAR and
 * out is untouched; so do JMATH_ERR_BAD_SHAPE (non-square) and
 * JMATH_ERR_NOT_FINITE. All three have low 16 bits of 0x200 or more; every
 * orbsys failure keeps its own code, with low 16 bits below 0x200. */
ORBMTHC_API int32_t jmath_nmmatrix_inverse(const jmath_nmmatrix *a, jmath_nmmatrix *out);

/* out = the pseudo-inverse of the m x n matrix a (n x m), through the SVD
 * a = U S V^T: out = V S+ U^T, where S+ inverts each singular value s that is
 * positive and at least s_max / limit and drops the others. So out b is the
 * minimum-norm least-squares solution of a x = b. limit must be >= 1
 * (+infinity keeps every positive value), else JMATH_ERR_BAD_ARGUMENT. The
 * zero matrix gives the zero matrix. Cost O(m n min(m, n)). */
ORBMTHC_API int32_t jmath_nmmatrix_pseudoInverse(const jmath_nmmatrix *a, double limit, jmath_nmmatrix *out);

/* The minimum-norm least-squares solution x of a x = b, with singular values
 * below s_max / limit dropped as in pseudoInverse (limit >= 1). a is m x n; b
 * holds the m right-hand-side values as one column (m x 1) or one row (1 x m).
 * The n values land in the first row of x: if x already has n columns and a
 * row, only its first row is written, otherwise x becomes 1 x n. x may be b. */
ORBMTHC_API int32_t jmath_nmmatrix_pseudoSolve(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x,
                                               double limit);

/* Solves a x = b for a square a. Each row of b (b has n columns) is one
 * right-hand side, or b is one n x 1 column; x takes b's shape and may be b.
 *
 * symmetric: 1 says that a is symmetric positive semidefinite, as normal
 * equations are; only its lower triangle is read and it is factorised by a
 * blocked Cholesky factorisation (n^3 / 6) when that exists and decides,
 * else by pivoted LDL^T (n^3 / 3). 0 says a is a general matrix, factorised by LU
 * with partial pivoting ((2/3) n^3). Other values: JMATH_ERR_BAD_ARGUMENT.
 *
 * limit (>= 1, else JMATH_ERR_BAD_ARGUMENT) is the largest condition number
 * for which the factorisation's solution is used. Double precision cannot
 * tell a matrix with a condition number beyond 1 / (n DBL_EPSILON) from a
 * singular one, so a larger limit (1e20 included) means exactly that bound;
 * call the resulting reciprocal bound t = max(1 / limit, n DBL_EPSILON).
 *
 * When the factorisation's estimated reciprocal condition number is at least
 * t, x is its solution. Otherwise (a singular or nearly singular a) x is the
 * minimum-norm least-squares solution, through the symmetric eigensolver
 * (symmetric 1) or the SVD (symmetric 0), with eigenvalues or singular values
 * below t times the largest in magnitude dropped: directions that the
 * equations leave free get no component instead of an arbitrary one. Both
 * cases return JMATH_OK; the fallback costs about 10 n^3.
 *
 * *reciprocalCondition (the pointer may be null) receives the estimate that
 * decided: 1 / (|a|_1 |a^-1|_1) from the factorisation, 0 when it met a zero
 * pivot; a value below t says the minimum-norm solution was returned. */
ORBMTHC_API int32_t jmath_nmmatrix_solve(const jmath_nmmatrix *a, const jmath_nmmatrix *b, jmath_nmmatrix *x,
                                         int32_t symmetric, double *reciprocalCondition, double limit);

/* out = the inverse of the symmetric saddle-point matrix
 *
 *     a = [ h    b ]    h: n x n, b: n x k, the k x k corner zero,
 *         [ b^T  0 ]    n + k = a's order, k = constraintCount,
 *
 * by eliminating the constraints instead of factorising a whole: with the
 * columns of W2 an orthonormal basis of the null space of b^T, only the
 * reduced matrix c = W2^T h W2 is factorised (Cholesky), so the accuracy
 * follows c's condition. A multiple of the identity on h's diagonal shifts c
 * away from zero and keeps it well conditioned, where a's own condition
 * grows with the square of the shift. Only the lower triangle of a is read
 * (h's, and the k rows of b^T); the corner is taken as zero.
 *
 * Singular a. Singular values of b below its largest / limit are dropped
 * (r: the rank kept). With t = max(1 / limit, (n - r) DBL_EPSILON), c is
 * inverted through its Cholesky factor when that exists and the reciprocal
 * condition 1 / (|c|_1 |c^-1|_1), from the inverse itself, is at least t;
 * otherwise through its eigenvalues,
 * those below t times the largest magnitude dropped: out is then a's
 * pseudo-inverse where the dropped directions are exact null directions of
 * a (collinear constraint columns, repeated rows of h on the null space).
 * *droppedCount (the pointer may be null) receives the number of dropped
 * directions, 0 when out is the inverse. limit must be >= 1, else
 * JMATH_ERR_BAD_ARGUMENT; constraintCount outside 0 .. a's order and a
 * non-square a give JMATH_ERR_BAD_SHAPE; NaN or infinity in the part read,
 * or finite entries whose elimination overflows, JMATH_ERR_NOT_FINITE; an
 * eigensolver that does not converge, JMATH_ERR_NOT_CONVERGED. out is
 * written only on success. out may be a: the inversion then works in a's own
 * storage, with no second block of a's size, and a failure leaves a's lower
 * triangle as it was and h's strict upper triangle its mirror, so that a
 * symmetric a comes back unchanged.
 *
 * out is symmetric to the last bit (one triangle is computed and mirrored).
 *
 * Cost O(n^2 k) for the elimination and (n - r)^3 / 2 multiply-adds for the
 * inverse of c (its Cholesky factor, the factor's inverse and their product,
 * one triangle each: half of an LU and the inverse from it), about
 * 10 (n - r)^3 on the eigenvalue path; O(n^2) memory beside out (beside a
 * and out when they differ). */
ORBMTHC_API int32_t jmath_nmmatrix_inverseSaddlePoint(const jmath_nmmatrix *a, int32_t constraintCount,
                                                      double limit, jmath_nmmatrix *out, int32_t *droppedCount);

/* The full singular value decomposition n = U S V^T of the m x k matrix n:
 * U becomes m x m and V k x k, both orthogonal; S becomes m x k, zero but for
 * the singular values S[j][j], non-negative and in decreasing order. Singular
 * vectors are unit length; their signs are whatever the decomposition gives.
 * U, S and V must be three different matrices (JMATH_ERR_BAD_ARGUMENT
 * otherwise); any of them may be n. All three outputs are written only when
 * everything has succeeded. Cost O(m k min(m, k)) plus O(m^2 + k^2) per
 * vector. */
ORBMTHC_API int32_t jmath_nmmatrix_decompose(const jmath_nmmatrix *n, jmath_nmmatrix *u, jmath_nmmatrix *s,
                                             jmath_nmmatrix *v);

/* The eigenvalues of the symmetric n x n matrix a (only its lower triangle is
 * read), in increasing order, into values (1 x n); and the coordinates of the
 * k rows of vectors (k x n, or null for none) in the eigenbasis, into
 * coordinates (k x n): coordinates[r][j] = vectors[r] . e_j, e_j the unit
 * eigenvector of values[j]. eigenvectors, when not null, becomes n x n with
 * e_j in column j. Without eigenvectors the cost is the reduction to
 * tridiagonal form (4/3 n^3) plus O(n^2) per row of vectors: the QR
 * iteration's rotations are applied to those rows alone. Outputs must be
 * distinct from each other and from the inputs; they are written only on
 * success. JMATH_ERR_BAD_SHAPE: a not square, or vectors of another width;
 * JMATH_ERR_NOT_FINITE: a non-finite entry; JMATH_ERR_NOT_CONVERGED: the
 * iteration did not converge in 30 n sweeps. */
ORBMTHC_API int32_t jmath_nmmatrix_eigenSymmetric(const jmath_nmmatrix *a, const jmath_nmmatrix *vectors,
                                                  jmath_nmmatrix *values, jmath_nmmatrix *coordinates,
                                                  jmath_nmmatrix *eigenvectors);

/* The symmetric n x n matrix a (only its upper triangle is read), restricted
 * to the orthogonal complement of the c columns of border (n x c with
 * c < n, or null or empty for none), in tridiagonal form: with Z (n x m,
 * m = n - c) an orthonormal basis of that complement and Q (m x m)
 * orthogonal, T = Q^T Z^T a Z Q is tridiagonal. tridiagonal becomes 2 x m:
 * T's diagonal in row 0, its subdiagonal in row 1 (T[j + 1][j] at [1][j],
 * the last entry 0). coordinates (k x m) becomes vectors Z Q for the k rows
 * of vectors (k x n, or null for none). Z and Q are the reduction's own, so
 * only what does not depend on their choice is promised: T has the
 * eigenvalues of Z^T a Z, and coordinates have in T's eigenbasis the
 * coordinates that vectors Z have in that of Z^T a Z. For callers that need
 * functions of Z^T a Z at a few vectors, such as (Z^T a Z + s I)^-1 and its
 * trace for many s, at O(m) each from T: cost 4/3 m^3 + O(n^2 (c + k)),
 * without the eigenvalue iteration of jmath_nmmatrix_eigenSymmetric.
 * a is the work space: the reduction runs in its storage (the upper
 * triangle of a row-major block is the lower one of its column-major
 * reading, which is what the reduction works on), so that a large block is
 * neither copied nor doubled, and its entries are unspecified afterwards,
 * on success and on failure alike, except when the call is refused for bad
 * shape or a non-finite entry (a is then untouched). The outputs must be
 * distinct from each other and from the inputs; they are written only on
 * success. JMATH_ERR_BAD_SHAPE: a not square, a border without n rows or
 * with c >= n columns, or vectors of another width; JMATH_ERR_NOT_FINITE: a
 * non-finite entry; JMATH_ERR_SINGULAR: a border column whose part outside
 * the span of the earlier ones is at most 1e-12 of its norm. */
ORBMTHC_API int32_t jmath_nmmatrix_tridiagonalSymmetric(jmath_nmmatrix *a, const jmath_nmmatrix *border,
                                                        const jmath_nmmatrix *vectors, jmath_nmmatrix *tridiagonal,
                                                        jmath_nmmatrix *coordinates);

/* ---- 3x3 matrices -------------------------------------------------------- */

/* Row-major, acting on column vectors (x, y, 1); a product a * b applies b
 * first. */
typedef struct jmath_matrix3 {
    double m00, m01, m02;
    double m10, m11, m12;
    double m20, m21, m22;
} jmath_matrix3;

ORBMTHC_API int32_t jmath_matrix3_setToIdentity(jmath_matrix3 *m);
/* m = m * factor, element by element. */
ORBMTHC_API int32_t jmath_matrix3_scale(jmath_matrix3 *m, double factor);
/* destination = source^-1; destination may be source. Singularity is judged
 * independently of the scale of the matrix and of each row and column: the
 * rows and then the columns are scaled by powers of two (exactly) so that
 * each peaks in [0.5, 1), and the matrix is singular when a row or column is
 * zero, that copy's determinant is zero, or its reciprocal condition number
 * 1 / (|B|_inf |B^-1|_inf) is below 1e-14 (within a small multiple of the
 * rounding of a 3x3 determinant). A similarity with a finite nonzero scale is
 * therefore regular whatever its translation. So the identity times 1e-60
 * is regular with inverse the identity times 1e60, and the zero matrix and
 * [0,0,2; 0,0,3; 0,0,1] are singular. JMATH_ERR_SINGULAR or
 * JMATH_ERR_NOT_FINITE (a NaN or infinite entry) leave destination
 * untouched. An inverse beyond the range of doubles overflows to infinity. */
ORBMTHC_API int32_t jmath_matrix3_getInverse(const jmath_matrix3 *source, jmath_matrix3 *destination);
/* out = a * b; out may be a or b (or both). */
ORBMTHC_API int32_t jmath_matrix3_initMultiply(jmath_matrix3 *out, const jmath_matrix3 *a, const jmath_matrix3 *b);

/* ---- Levenberg-Marquardt least squares ----------------------------------- */

typedef struct jmath_levmarqsolve jmath_levmarqsolve;

/* Fills the first row of residuals (1 x residualCount) from the first row of
 * parameters (1 x parameterCount) and returns 0 or positive, or a negative
 * code that stops the minimisation. solver is the calling solver (most
 * residual functions ignore it); context is the pointer given to setSys. */
typedef int32_t (*jmath_levmarqsolve_residualFn)(jmath_levmarqsolve *solver, const jmath_nmmatrix *parameters,
                                                 jmath_nmmatrix *residuals, void *context);
/* Fills jacobian (residualCount x parameterCount: d residual i / d parameter
 * j) at parameters, whose residuals are given. */
typedef int32_t (*jmath_levmarqsolve_jacobianFn)(jmath_levmarqsolve *solver, const jmath_nmmatrix *parameters,
                                                 const jmath_nmmatrix *residuals, jmath_nmmatrix *jacobian);

/* Minimises the cost F(p) = 1/2 |r(p)|^2 over the parameters p.
 *
 * Iteration: with J the Jacobian and g = J^T r at the current p, the step d
 * solves (J^T J + mu D) d = -g by LDL^T, D the damping diagonal (see setSys).
 * A trial p + d is accepted when its cost is lower (a NaN cost is not lower);
 * then mu shrinks by max(1/3, 1 - (2 rho - 1)^3), rho being the actual over
 * the predicted reduction, and J is recomputed; otherwise mu grows by a
 * factor that doubles with each rejection in a row.
 *
 * Stopping rules, each phrased as the condition to go on (a NaN stops):
 *  - stepTolerance: |d| <= stepTolerance * (|p| + stepTolerance)
 *    (Euclidean norms) means convergence; that last short step is taken
 *    when it lowers the cost (its evaluation failing keeps the point), then
 *    the minimisation stops.
 *  - reductionTolerance: after an accepted step, go on only while the cost
 *    fell by more than reductionTolerance times its previous value.
 *  - maxIterations: at most this many steps are tried (accepted or not);
 *    zero or less tries none.
 *  - the cost or the gradient becomes exactly zero; or mu passes 1e16, where
 *    a damped step is shorter than the rounding of the parameters.
 * Reaching any of them is success: parameters holds the lowest-cost point
 * found. Cost per tried step: one residual evaluation and an O(n^3) solve
 * (n = parameterCount); per accepted step also one Jacobian (n residual
 * evaluations with the numeric one) and O(m n^2) for J^T J.
 *
 * The first four fields are the caller's to read and set between setSys and
 * minimize; the rest belong to the solver. */
struct jmath_levmarqsolve {
    double stepTolerance;      /* >= 0; default 1e-8 */
    double reductionTolerance; /* >= 0; default 1e-8 */
    jmath_nmmatrix parameters; /* current parameters, 1 x parameterCount */
    int32_t maxIterations;     /* default 100 */

    int32_t residualCount;
    int32_t parameterCount;
    int32_t marquardtScaling;
    jmath_levmarqsolve_residualFn residualFn;
    jmath_levmarqsolve_jacobianFn jacobianFn;
    void *context;
    jmath_nmmatrix residuals;       /* 1 x residualCount, at parameters */
    jmath_nmmatrix jacobian;        /* residualCount x parameterCount */
    jmath_nmmatrix trialParameters; /* 1 x parameterCount */
    jmath_nmmatrix trialResiduals;  /* 1 x residualCount */
};

/* Why minimize stopped. */
#define JMATH_LEVMARQ_STOP_NONE ((int32_t)0)           /* it failed before or while iterating */
#define JMATH_LEVMARQ_STOP_SMALL_STEP ((int32_t)1)     /* stepTolerance */
#define JMATH_LEVMARQ_STOP_SMALL_REDUCTION ((int32_t)2) /* reductionTolerance */
#define JMATH_LEVMARQ_STOP_ITERATIONS ((int32_t)3)     /* maxIterations */
#define JMATH_LEVMARQ_STOP_STATIONARY ((int32_t)4)     /* zero cost or zero gradient */
#define JMATH_LEVMARQ_STOP_DAMPING ((int32_t)5)        /* mu beyond its bound */

typedef struct jmath_levmarqsolve_report {
    int32_t stopReason;          /* JMATH_LEVMARQ_STOP_* */
    int32_t iterations;          /* steps tried */
    int32_t acceptedSteps;
    int32_t residualEvaluations; /* including those of a numeric Jacobian */
    double initialCost;          /* F at the start; NaN if never evaluated */
    double finalCost;            /* F at the returned parameters */
} jmath_levmarqsolve_report;

/* No system, empty matrices, default settings. Allocates nothing. */
ORBMTHC_API int32_t jmath_levmarqsolve_construct(jmath_levmarqsolve *solver);
/* Releases every matrix, parameters included. */
ORBMTHC_API int32_t jmath_levmarqsolve_destruct(jmath_levmarqsolve *solver);

/* Sets the system: residualCount residuals of parameterCount parameters (both
 * >= 1), starting from the first row of start (which must have
 * parameterCount columns and may be the solver's own parameters).
 * jacobian null means jmath_levmarqsolve_compnumericjacob.
 *
 * marquardtScaling: 1 makes the damping diagonal D the diagonal of J^T J
 * (Marquardt), floored at 1e-12 of its largest entry, so that the damping
 * does not depend on the units of each parameter; 0 makes D the largest
 * diagonal entry of J^T J times the identity (Levenberg). Other values:
 * JMATH_ERR_BAD_ARGUMENT.
 *
 * Allocates all work matrices here (five orbsys blocks), so minimize
 * allocates nothing from orbsys. On failure the solver is unchanged. */
ORBMTHC_API int32_t jmath_levmarqsolve_setSys(jmath_levmarqsolve *solver, jmath_levmarqsolve_residualFn residual,
                                              jmath_levmarqsolve_jacobianFn jacobian, int32_t residualCount,
                                              int32_t parameterCount, const jmath_nmmatrix *start,
                                              int32_t marquardtScaling, void *context);

/* The forward-difference Jacobian of the solver's residual function at
 * parameters (first row, parameterCount values), whose residuals (first row)
 * are given: column j is (r(p + h_j e_j) - r(p)) / h_j with
 * h_j = sqrt(DBL_EPSILON) * max(1, |p_j|), rounded so that p_j + h_j is
 * exact. jacobian becomes residualCount x parameterCount. parameterCount
 * residual evaluations, which use the solver's trial matrices. A negative
 * code of the residual function is returned at once. Before evaluating
 * anything: JSYS_ERR_NULL_ARGUMENT for a null pointer, JMATH_ERR_BAD_ARGUMENT
 * for a solver without a system, JMATH_ERR_BAD_SHAPE for parameters or
 * residuals without a first row of the system's width; jacobian is then
 * untouched. */
ORBMTHC_API int32_t jmath_levmarqsolve_compnumericjacob(jmath_levmarqsolve *solver,
                                                        const jmath_nmmatrix *parameters,
                                                        const jmath_nmmatrix *residuals, jmath_nmmatrix *jacobian);

/* Runs the minimisation from the current parameters (set by setSys, or by
 * the caller since) and leaves the minimiser in solver->parameters.
 * report (may be null) is filled on every return after the checks.
 *
 * Failures: JMATH_ERR_BAD_ARGUMENT without a system or with a negative or NaN
 * tolerance; JMATH_ERR_BAD_SHAPE when parameters no longer has one row of
 * parameterCount; JMATH_ERR_NOT_FINITE when the starting cost or a Jacobian
 * is NaN or infinite. A residual or Jacobian function that returns a negative
 * code stops the minimisation at once and that code is returned; parameters
 * then holds the last accepted point (the start if none). */
ORBMTHC_API int32_t jmath_levmarqsolve_minimize(jmath_levmarqsolve *solver, jmath_levmarqsolve_report *report);

#ifdef __cplusplus
}
#endif

#endif /* ORBMTHC_ORBMTHC_H */
