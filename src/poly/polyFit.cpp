// The least-squares fit of a coefficient array to point pairs.
//
// For each output separately it minimises sum_i (P(src_i) - dst_i)^2 over the
// M monomials of the order: the design matrix A[i][j] = monomial j at src_i,
// with the coordinates scaled by c = 1/s (s the largest source magnitude) so
// that every entry lies in [-1, 1], is decomposed once, A = U diag(w) V^T;
// singular values below kRelativeRankLimit of the largest are dropped, and
// both right-hand sides go through the same decomposition. The result is the
// minimum-norm solution in the scaled coordinates, scaled back by c^degree.
// Cost about 10 count M^2 operations and count (M + 4) + M^2 doubles of work
// storage, obtained and released per call.
//
// Non-finite source coordinates are refused before anything is written;
// non-finite targets make the coefficients non-finite, which the result test
// refuses. The monomials are formed from the raw coordinates, so at order 3
// and up coordinates near the square root of the largest double overflow and
// the decomposition reports JMATH_ERR_BAD_POINTS.

#include "poly/polyEval.h"
#include "poly/svd.h"

#include "framework/cleanup.h"
#include "framework/work.h"

#include <orbnlxf/xformPoly.h>

#include <cmath>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::polyArraySize;
using orbnlxf::polyMonomials;

// Singular values below this fraction of the largest are noise of the
// scaled problem (whose entries are at most 1): keeping them would amplify
// rounding by more than 1e11 along directions the points do not determine.
constexpr double kRelativeRankLimit = 1e-11;

// Row i of the design matrix: the monomials at (x, y) in the library's
// order, each multiplied by c^degree.
void fillRow(double *row, int32_t order, double x, double y, const double *power) {
    row[1] = 1.0;
    row[2] = x * power[1];
    row[3] = y * power[1];
    if (order < 2) return;
    const double x2 = x * x, y2 = y * y, xy = x * y;
    row[4] = x2 * power[2];
    row[5] = y2 * power[2];
    row[6] = xy * power[2];
    if (order < 3) return;
    const double x3 = x2 * x, y3 = y2 * y, x2y = x2 * y, xy2 = x * y2;
    row[7] = x3 * power[3];
    row[8] = y3 * power[3];
    row[9] = x2y * power[3];
    row[10] = xy2 * power[3];
    if (order < 4) return;
    const double x4 = x3 * x, y4 = y3 * y, x2y2 = x2 * y2, x3y = x3 * y, xy3 = x * y3;
    row[11] = x4 * power[4];
    row[12] = y4 * power[4];
    row[13] = x2y2 * power[4];
    row[14] = x3y * power[4];
    row[15] = xy3 * power[4];
    if (order < 5) return;
    row[16] = x4 * x * power[5];
    row[17] = y4 * y * power[5];
    row[18] = x3 * y2 * power[5];
    row[19] = x2 * y3 * power[5];
    row[20] = x4 * y * power[5];
    row[21] = x * y4 * power[5];
}

// The degree of monomial j.
int32_t degreeOf(int32_t j) {
    int32_t d = 0;
    while (polyMonomials(d) < j) ++d;
    return d;
}

}  // namespace

extern "C" {

int32_t jmath_xformPolyFit_(const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count, int32_t order,
                            double **coefs, int32_t *coefSize) {
    const int32_t checked = orbnlxf::checkPolyFit(order, count);
    if (checked < 0) return checked;
    const int32_t monomials = polyMonomials(order);

    double s = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double x = srcPoints[i].x, y = srcPoints[i].y;
        if (!std::isfinite(x) || !std::isfinite(y)) return JMATH_ERR_BAD_POINTS;
        s = std::fmax(s, std::fabs(x));
        s = std::fmax(s, std::fabs(y));
    }
    if (!(s > 0.0)) return JMATH_ERR_BAD_POINTS;

    const int32_t size = polyArraySize(order);
    const int32_t resized = jsys_memory_realloc_internal(static_cast<uint64_t>(size) * sizeof(double), coefs);
    if (resized < 0) return resized;
    if (coefSize != nullptr) *coefSize = size;
    double *out = *coefs;
    for (int32_t i = 0; i < size; ++i) out[i] = 0.0;

    CleanupList<7> cleanup;
    double **a = nullptr, **v = nullptr;
    double *w = nullptr, *bx = nullptr, *by = nullptr, *ax = nullptr, *ay = nullptr;
    const orbnlxf::PolyWork work[7] = {
        orbnlxf::PolyWork::ofMatrix(&a, count, monomials), orbnlxf::PolyWork::ofMatrix(&v, monomials, monomials),
        orbnlxf::PolyWork::ofVector(&w, monomials),        orbnlxf::PolyWork::ofVector(&bx, count),
        orbnlxf::PolyWork::ofVector(&by, count),           orbnlxf::PolyWork::ofVector(&ax, monomials),
        orbnlxf::PolyWork::ofVector(&ay, monomials)};
    int32_t result = orbnlxf::takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);

    // power[d] = c^d as successive products.
    double power[orbnlxf::kMaxPolyOrder + 1];
    power[0] = 1.0;
    power[1] = 1.0 / s;
    for (int32_t d = 2; d <= order; ++d) power[d] = power[d - 1] * power[1];

    for (int32_t i = 0; i < count; ++i) {
        fillRow(a[i + 1], order, srcPoints[i].x, srcPoints[i].y, power);
        bx[i + 1] = dstPoints[i].x;
        by[i + 1] = dstPoints[i].y;
    }

    result = orbnlxf::xformPoly_svdDecompose(a, count, monomials, w, v);
    if (result < 0) return cleanup.finish(result);

    double wmax = 0.0;
    for (int32_t j = 1; j <= monomials; ++j) wmax = std::fmax(wmax, w[j]);
    for (int32_t j = 1; j <= monomials; ++j) {
        if (!(w[j] >= kRelativeRankLimit * wmax)) w[j] = 0.0;
    }

    result = orbnlxf::xformPoly_svdBackSubstitute(a, w, v, count, monomials, bx, ax);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::xformPoly_svdBackSubstitute(a, w, v, count, monomials, by, ay);
    if (result < 0) return cleanup.finish(result);

    bool finite = true;
    for (int32_t j = 1; j <= monomials; ++j) {
        const double p = power[degreeOf(j)];  // 1 for the constant: exact
        out[2 * j - 1] = ax[j] * p;
        out[2 * j] = ay[j] * p;
        finite = finite && std::isfinite(out[2 * j - 1]) && std::isfinite(out[2 * j]);
    }
    if (!finite) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    return cleanup.finish(resized);
}

}  // extern "C"
