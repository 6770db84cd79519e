// Singular value decomposition by Householder bidiagonalisation and
// implicitly shifted QR, and the back-substitution of the polynomial fit.
//
// Notation: the bidiagonal form has the diagonal w[1 .. n] and the
// superdiagonal e[2 .. n], e[i] coupling w[i-1] and w[i]; e[1] is 0. A
// reflection P = I + u u^T / h with h = u_1 g maps x onto (g, 0, ..., 0),
// g = -sign(x_1) |x|; u is x with u_1 = x_1 - g, left in the place of x so
// that the accumulation can rebuild P.
//
// NaN or infinite entries make the scale of the negligibility tests
// non-finite; the decomposition then stops after the reduction with
// JMATH_ERR_BAD_POINTS instead of sweeping on values that can never split.

#include "poly/svd.h"

#include "framework/cleanup.h"
#include "framework/work.h"

#include <orbnlxf/xformHandles.h>

#include <cfloat>
#include <cmath>

namespace {

using orbnlxf::CleanupList;

// QR sweeps allowed per singular value before the decomposition gives up;
// convergence is cubic, so a handful is the rule and a hundred means the
// input is pathological.
constexpr int32_t kMaxSvdSweeps = 100;

// sqrt(a^2 + b^2) without overflow or destructive underflow: the larger
// magnitude is factored out.
double hypotenuse(double a, double b) {
    const double p = std::fabs(a), q = std::fabs(b);
    if (p > q) {
        const double r = q / p;
        return p * std::sqrt(1.0 + r * r);
    }
    if (q == 0.0) return 0.0;
    const double r = p / q;
    return q * std::sqrt(1.0 + r * r);
}

// -sign(f) |root|: the sign that keeps f - g free of cancellation.
double awayFrom(double f, double root) { return f >= 0.0 ? -root : root; }

// The largest magnitude of the bidiagonal form is the scale of every
// negligibility test: t is negligible when adding it to the scale changes
// nothing in floating point.
class Negligible {
  public:
    explicit Negligible(double scale) : scale_(scale) {}
    bool operator()(double t) const { return std::fabs(t) + scale_ == scale_; }

  private:
    double scale_;
};

// Columns p and q of the rows 1 .. rows of a become (c col_p + s col_q,
// c col_q - s col_p).
void rotateColumns(double **a, int32_t rows, int32_t p, int32_t q, double c, double s) {
    for (int32_t k = 1; k <= rows; ++k) {
        double *row = a[k];
        const double y = row[p], z = row[q];
        row[p] = y * c + z * s;
        row[q] = z * c - y * s;
    }
}

// dots[j] = sum over the rows k = first .. m of a[k][i] a[k][j], for
// j = i+1 .. n: the products of column i with the columns to its right,
// running along the rows, two at a time to halve the traffic on dots.
void columnProducts(double *const *a, int32_t first, int32_t m, int32_t i, int32_t n, double *dots) {
    for (int32_t j = i + 1; j <= n; ++j) dots[j] = 0.0;
    int32_t k = first;
    for (; k < m; k += 2) {
        const double *r0 = a[k], *r1 = a[k + 1];
        const double u0 = r0[i], u1 = r1[i];
        for (int32_t j = i + 1; j <= n; ++j) dots[j] += u0 * r0[j] + u1 * r1[j];
    }
    if (k == m) {
        const double *r = a[m];
        const double u = r[i];
        for (int32_t j = i + 1; j <= n; ++j) dots[j] += u * r[j];
    }
}

// a[k][j] += f[j] a[k][i] for the rows k = first .. m and j = i+1 .. n.
void addColumnMultiples(double **a, int32_t first, int32_t m, int32_t i, int32_t n, const double *f) {
    for (int32_t k = first; k <= m; ++k) {
        double *row = a[k];
        const double u = row[i];
        for (int32_t j = i + 1; j <= n; ++j) row[j] += f[j] * u;
    }
}

// Row reflection i applied to the rows k = first .. m: d = the product of
// the row's entries right of column i with u (in top), then the row gains d
// times f = u / h. Two rows at a time, so that their two sums run side by
// side; an odd last row is paired with itself and updated once.
void reflectRows(double **a, int32_t first, int32_t m, int32_t i, int32_t n, const double *top, const double *f) {
    for (int32_t k = first; k <= m; k += 2) {
        double *r0 = a[k];
        double *r1 = k < m ? a[k + 1] : r0;
        double d0 = 0.0, d1 = 0.0;
        for (int32_t j = i + 1; j <= n; ++j) {
            d0 += r0[j] * top[j];
            d1 += r1[j] * top[j];
        }
        for (int32_t j = i + 1; j <= n; ++j) r0[j] += d0 * f[j];
        if (r1 != r0) {
            for (int32_t j = i + 1; j <= n; ++j) r1[j] += d1 * f[j];
        }
    }
}

// Phase 1. Column reflection i zeroes a[i+1 .. m][i], row reflection i zeroes
// a[i][i+2 .. n]; each works on its entries divided by their absolute sum, so
// that squaring cannot overflow, and is skipped when that sum is 0. The
// products with the other columns run along rows (dots[] collects one sum per
// column) so that the row-major matrix is read in order. Returns the largest
// |w[i]| + |e[i]|, NaN if any entry was NaN.
double bidiagonalize(double **a, int32_t m, int32_t n, double *w, double *e, double *dots) {
    double anorm = 0.0;
    e[1] = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
        double scale = 0.0;
        for (int32_t k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
        double diagonal = 0.0;
        if (scale != 0.0) {
            double s = 0.0;
            for (int32_t k = i; k <= m; ++k) {
                a[k][i] /= scale;
                s += a[k][i] * a[k][i];
            }
            const double f = a[i][i];
            const double g = awayFrom(f, std::sqrt(s));
            const double h = f * g - s;
            a[i][i] = f - g;
            if (i < n) {
                columnProducts(a, i, m, i, n, dots);
                for (int32_t j = i + 1; j <= n; ++j) dots[j] /= h;
                addColumnMultiples(a, i, m, i, n, dots);
            }
            for (int32_t k = i; k <= m; ++k) a[k][i] *= scale;
            diagonal = scale * g;
        }
        w[i] = diagonal;

        if (i < n) {
            double *top = a[i];
            scale = 0.0;
            for (int32_t k = i + 1; k <= n; ++k) scale += std::fabs(top[k]);
            double super = 0.0;
            if (scale != 0.0) {
                double s = 0.0;
                for (int32_t k = i + 1; k <= n; ++k) {
                    top[k] /= scale;
                    s += top[k] * top[k];
                }
                const double f = top[i + 1];
                const double g = awayFrom(f, std::sqrt(s));
                const double h = f * g - s;
                top[i + 1] = f - g;
                for (int32_t k = i + 1; k <= n; ++k) dots[k] = top[k] / h;
                reflectRows(a, i + 1, m, i, n, top, dots);
                for (int32_t k = i + 1; k <= n; ++k) top[k] *= scale;
                super = scale * g;
            }
            e[i + 1] = super;
        }
        const double size = std::fabs(w[i]) + std::fabs(e[i]);
        if (!(size <= anorm)) anorm = size;  // NaN sticks
    }
    return anorm;
}

// Phase 2a. V = P_1 P_2 ... P_{n-1}, built from the last reflection back;
// row i of a holds u of reflection i (scaled back), e[i+1] its g. The two
// divisions keep u_j / (u_{i+1} g) from underflowing.
void accumulateRight(double *const *a, int32_t n, const double *e, double **v) {
    for (int32_t i = n; i >= 1; --i) {
        if (i < n) {
            const double g = e[i + 1];
            const double *top = a[i];
            if (g != 0.0) {
                for (int32_t j = i + 1; j <= n; ++j) v[j][i] = (top[j] / top[i + 1]) / g;
                for (int32_t j = i + 1; j <= n; ++j) {
                    double s = 0.0;
                    for (int32_t k = i + 1; k <= n; ++k) s += top[k] * v[k][j];
                    for (int32_t k = i + 1; k <= n; ++k) v[k][j] += s * v[k][i];
                }
            }
            for (int32_t j = i + 1; j <= n; ++j) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
    }
}

// Phase 2b. U = Q_1 Q_2 ... Q_n applied to the first n unit columns, from the
// last reflection back, in place of the reflection vectors: column i of a
// holds u of reflection i, w[i] its g. A column whose w[i] is 0 had no
// reflection and becomes the unit column.
void accumulateLeft(double **a, int32_t m, int32_t n, const double *w, double *dots) {
    for (int32_t i = n; i >= 1; --i) {
        double *top = a[i];
        for (int32_t j = i + 1; j <= n; ++j) top[j] = 0.0;
        if (w[i] != 0.0) {
            const double r = 1.0 / w[i];
            if (i < n) {
                columnProducts(a, i + 1, m, i, n, dots);
                for (int32_t j = i + 1; j <= n; ++j) dots[j] = (dots[j] / top[i]) * r;
                addColumnMultiples(a, i, m, i, n, dots);
            }
            for (int32_t k = i; k <= m; ++k) a[k][i] *= r;
        } else {
            for (int32_t k = i; k <= m; ++k) a[k][i] = 0.0;
        }
        top[i] += 1.0;
    }
}

// Phase 3, a negligible w[l-1]: e[l] .. e[k] are chased out by rotations of
// rows l-1 and i of the bidiagonal form, which act on columns l-1 and i of U.
void cancelSuperdiagonal(double **u, int32_t m, int32_t l, int32_t k, double *w, double *e,
                         const Negligible &negligible) {
    double c = 0.0, s = 1.0;
    for (int32_t i = l; i <= k; ++i) {
        const double f = s * e[i];
        e[i] = c * e[i];
        if (negligible(f)) break;
        const double g = w[i];
        const double h = hypotenuse(f, g);
        w[i] = h;
        c = g / h;
        s = -f / h;
        rotateColumns(u, m, l - 1, i, c, s);
    }
}

// Phase 3, one implicitly shifted QR sweep over the unreduced block l .. k:
// the shift is the eigenvalue of the bottom 2 x 2 of B^T B nearer to its last
// entry, and the bulge it creates is chased down by alternating right
// (columns of V) and left (columns of U) rotations. A rotation whose length
// comes out 0 repeats the previous one.
void sweep(double **u, int32_t m, double **v, int32_t n, int32_t l, int32_t k, double *w, double *e) {
    double x = w[l];
    const double z0 = w[k];
    double y = w[k - 1];
    double g = e[k - 1];
    double h = e[k];
    double f = ((y - z0) * (y + z0) + (g - h) * (g + h)) / (2.0 * h * y);
    g = hypotenuse(f, 1.0);
    f = ((x - z0) * (x + z0) + h * ((y / (f + (f >= 0.0 ? g : -g))) - h)) / x;
    double c = 1.0, s = 1.0;
    for (int32_t j = l; j < k; ++j) {
        const int32_t i = j + 1;
        g = e[i];
        y = w[i];
        h = s * g;
        g = c * g;
        double z = hypotenuse(f, h);
        e[j] = z;
        if (z != 0.0) {
            c = f / z;
            s = h / z;
        }
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        rotateColumns(v, n, j, i, c, s);
        z = hypotenuse(f, h);
        w[j] = z;
        if (z != 0.0) {
            c = f / z;
            s = h / z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotateColumns(u, m, j, i, c, s);
    }
    e[l] = 0.0;
    e[k] = f;
    w[k] = x;
}

// Phase 3. Singular values split off from the bottom, k = n down to 1; the
// left rotations act on the columns of u (m rows), the right ones on those
// of v.
int32_t diagonalize(double **u, int32_t m, double **v, int32_t n, double *w, double *e, const Negligible &negligible) {
    for (int32_t k = n; k >= 1; --k) {
        for (int32_t sweeps = 0;; ++sweeps) {
            // e[1] is 0 by construction, so the search stops at 1 at the latest.
            int32_t l = k;
            bool cancel = false;
            for (; l > 1; --l) {
                if (negligible(e[l])) break;
                if (negligible(w[l - 1])) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) cancelSuperdiagonal(u, m, l, k, w, e, negligible);
            if (l == k) {
                if (w[k] < 0.0) {
                    w[k] = -w[k];
                    for (int32_t j = 1; j <= n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            if (sweeps == kMaxSvdSweeps) return JMATH_ERR_BAD_POINTS;
            sweep(u, m, v, n, l, k, w, e);
        }
    }
    return JMATH_OK;
}

// a = a q, two rows at a time, the two rows of the product collected in
// dots0 and dots1. q is transposed in place first, so that each entry of the
// product is a dot product of contiguous rows summed in a register; an odd
// last row is paired with itself.
void multiplyRows(double **a, int32_t m, int32_t n, double **q, double *dots0, double *dots1) {
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t j = i + 1; j <= n; ++j) {
            const double t = q[i][j];
            q[i][j] = q[j][i];
            q[j][i] = t;
        }
    }
    for (int32_t k = 1; k <= m; k += 2) {
        double *r0 = a[k];
        double *r1 = k < m ? a[k + 1] : r0;
        for (int32_t j = 1; j <= n; ++j) {
            const double *column = q[j];
            double s0 = 0.0, s1 = 0.0;
            for (int32_t i = 1; i <= n; ++i) {
                s0 += r0[i] * column[i];
                s1 += r1[i] * column[i];
            }
            dots0[j] = s0;
            dots1[j] = s1;
        }
        for (int32_t j = 1; j <= n; ++j) {
            r0[j] = dots0[j];
            r1[j] = dots1[j];
        }
    }
}

void makeIdentity(double **q, int32_t n) {
    for (int32_t i = 1; i <= n; ++i) {
        for (int32_t j = 1; j <= n; ++j) q[i][j] = i == j ? 1.0 : 0.0;
    }
}

}  // namespace

namespace orbnlxf {

int32_t xformPoly_allocMatrix(int32_t rows, int32_t columns, double ***matrix) {
    const uint64_t pointers = static_cast<uint64_t>(rows) + 1;
    const uint64_t stride = static_cast<uint64_t>(columns) + 1;
    const uint64_t bytes = pointers * sizeof(double *) + static_cast<uint64_t>(rows) * stride * sizeof(double);
    double **table = nullptr;
    const int32_t result = jsys_memory_alloc_internal(bytes, &table);
    if (result < 0) return result;
    double *data = reinterpret_cast<double *>(table + pointers);
    table[0] = nullptr;
    for (int32_t i = 1; i <= rows; ++i) table[i] = data + static_cast<uint64_t>(i - 1) * stride;
    *matrix = table;
    return result;
}

int32_t xformPoly_allocVector(int32_t n, double **vector) {
    return jsys_memory_alloc_internal((static_cast<uint64_t>(n) + 1) * sizeof(double), vector);
}

int32_t xformPoly_svdDecompose(double **a, int32_t m, int32_t n, double *w, double **v) {
    CleanupList<2> cleanup;
    // work: e[1 .. n], then two scratch rows dots[1 .. n] and more[1 .. n].
    // q: the product of the left rotations of the sweeps: applied to U's
    // tall columns one by one they would pass over the whole of U each time.
    double *work = nullptr;
    double **q = nullptr;
    const PolyWork pieces[2] = {PolyWork::ofVector(&work, 3 * n), PolyWork::ofMatrix(&q, n, n)};
    int32_t result = takeWork(cleanup, 0, pieces);
    if (result < 0) return cleanup.finish(result);
    double *e = work;
    double *dots = work + n;
    double *more = work + 2 * n;

    const double anorm = bidiagonalize(a, m, n, w, e, dots);
    if (!(anorm <= DBL_MAX)) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    accumulateRight(a, n, e, v);
    accumulateLeft(a, m, n, w, dots);
    makeIdentity(q, n);
    const int32_t converged = diagonalize(q, n, v, n, w, e, Negligible(anorm));
    if (converged < 0) return cleanup.finish(converged);
    multiplyRows(a, m, n, q, dots, more);
    return cleanup.finish(result);
}

int32_t xformPoly_svdBackSubstitute(double *const *u, const double *w, double *const *v, int32_t m, int32_t n,
                                    const double *b, double *x) {
    CleanupList<1> cleanup;
    double *t = nullptr;
    const PolyWork pieces[1] = {PolyWork::ofVector(&t, n)};
    const int32_t result = takeWork(cleanup, 0, pieces);
    if (result < 0) return cleanup.finish(result);

    // t = U^T b, summed over the rows in order, along the rows of U.
    for (int32_t j = 1; j <= n; ++j) t[j] = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
        const double *row = u[i];
        const double bi = b[i];
        for (int32_t j = 1; j <= n; ++j) t[j] += row[j] * bi;
    }
    for (int32_t j = 1; j <= n; ++j) t[j] = w[j] != 0.0 ? t[j] / w[j] : 0.0;
    for (int32_t j = 1; j <= n; ++j) {
        const double *row = v[j];
        double s = 0.0;
        for (int32_t k = 1; k <= n; ++k) s += row[k] * t[k];
        x[j] = s;
    }
    return cleanup.finish(result);
}

}  // namespace orbnlxf
