// The small dense solves of the robust fits' estimators, on the stack:
// Gaussian elimination with partial pivoting for minimal samples, Cholesky
// for normal equations. Both refuse (return false) rather than divide by a
// pivot that is not clearly non-zero, and NaN input makes them refuse.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

namespace orbnlxf::robust {

// Solves A X = B in place for n <= N unknowns and R right-hand sides: A is
// n x n row-major with row stride N, B is n x R; X replaces B. false when a
// pivot is at most minPivot times the largest entry of A.
template <int32_t N, int32_t R>
bool solveGaussian(double (&a)[N][N], double (&b)[N][R], int32_t n, double minPivot) {
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(a[i][j]));
    const double tiny = minPivot * largest;
    for (int32_t k = 0; k < n; ++k) {
        int32_t p = k;
        for (int32_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
        if (!(std::fabs(a[p][k]) > tiny)) return false;
        if (p != k) {
            for (int32_t j = k; j < n; ++j) std::swap(a[k][j], a[p][j]);
            for (int32_t r = 0; r < R; ++r) std::swap(b[k][r], b[p][r]);
        }
        const double inv = 1.0 / a[k][k];
        for (int32_t i = k + 1; i < n; ++i) {
            const double f = a[i][k] * inv;
            if (f == 0.0) continue;
            for (int32_t j = k + 1; j < n; ++j) a[i][j] -= f * a[k][j];
            for (int32_t r = 0; r < R; ++r) b[i][r] -= f * b[k][r];
        }
    }
    for (int32_t k = n - 1; k >= 0; --k) {
        for (int32_t r = 0; r < R; ++r) {
            double s = b[k][r];
            for (int32_t j = k + 1; j < n; ++j) s -= a[k][j] * b[j][r];
            b[k][r] = s / a[k][k];
        }
    }
    return true;
}

// Solves the symmetric positive definite system A X = B in place (only the
// lower triangle of A is read); false when a pivot falls to minPivot times
// the largest diagonal entry or below.
template <int32_t N, int32_t R>
bool solveCholesky(double (&a)[N][N], double (&b)[N][R], int32_t n, double minPivot) {
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i) largest = std::fmax(largest, a[i][i]);
    const double tiny = minPivot * largest;
    for (int32_t j = 0; j < n; ++j) {
        double d = a[j][j];
        for (int32_t k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
        if (!(d > tiny)) return false;
        const double l = std::sqrt(d);
        a[j][j] = l;
        for (int32_t i = j + 1; i < n; ++i) {
            double s = a[i][j];
            for (int32_t k = 0; k < j; ++k) s -= a[i][k] * a[j][k];
            a[i][j] = s / l;
        }
    }
    for (int32_t r = 0; r < R; ++r) {
        for (int32_t i = 0; i < n; ++i) {
            double s = b[i][r];
            for (int32_t k = 0; k < i; ++k) s -= a[i][k] * b[k][r];
            b[i][r] = s / a[i][i];
        }
        for (int32_t i = n - 1; i >= 0; --i) {
            double s = b[i][r];
            for (int32_t k = i + 1; k < n; ++k) s -= a[k][i] * b[k][r];
            b[i][r] = s / a[i][i];
        }
    }
    return true;
}

}  // namespace orbnlxf::robust
