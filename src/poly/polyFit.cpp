// The least-squares fit of a coefficient array to point pairs.
//
// For each output separately it minimises sum_i (P(src_i) - dst_i)^2 over the
// M monomials of the order. The fit runs in the frames of the two point sets
// (poly/polyFit.h: centred on the bounding box, scaled by a power of two into
// [-1, 1]): the design matrix A[i][j] = monomial j at the framed src_i is
// decomposed once, A = U diag(w) V^T; singular values below
// kRelativeRankLimit of the largest are dropped, and both framed targets go
// through the same decomposition. The result, the minimum-norm solution in
// the frames, is exact to rounding however far the points lie from the
// origin; the array fit then expands it into raw coefficients in
// double-double arithmetic (poly/polyExpand.cpp), so that each comes out
// the exact one rounded once. Cost about 10 count M^2 operations and
// count (M + 4) + M^2 doubles of work storage, obtained and released per
// call, plus the expansion.
//
// Non-finite source coordinates are refused before anything is written;
// non-finite targets make the coefficients non-finite, which the result
// test refuses. Raw coefficients of points whose largest coordinate, raised
// to the order, leaves the double range could not be evaluated at those
// points: such sets are refused too.

#include "poly/polyEval.h"
#include "poly/polyFit.h"
#include "poly/svd.h"

#include "framework/cleanup.h"
#include "framework/work.h"

#include <orbnlxf/xformPoly.h>

#include <cfloat>
#include <cmath>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::PolyWork;
using orbnlxf::polyArraySize;
using orbnlxf::polyMonomials;
using orbnlxf::takeWork;

// Singular values below this fraction of the largest are noise of the
// framed problem (whose entries are at most 1): keeping them would amplify
// rounding by more than 1e11 along directions the points do not determine.
constexpr double kRelativeRankLimit = 1e-11;

// Row i of the design matrix: the monomials at (x, y) in the library's order.
void fillRow(double *row, int32_t order, double x, double y) {
    row[1] = 1.0;
    row[2] = x;
    row[3] = y;
    if (order < 2) return;
    const double x2 = x * x, y2 = y * y, xy = x * y;
    row[4] = x2;
    row[5] = y2;
    row[6] = xy;
    if (order < 3) return;
    const double x3 = x2 * x, y3 = y2 * y, x2y = x2 * y, xy2 = x * y2;
    row[7] = x3;
    row[8] = y3;
    row[9] = x2y;
    row[10] = xy2;
    if (order < 4) return;
    const double x4 = x3 * x, y4 = y3 * y, x2y2 = x2 * y2, x3y = x3 * y, xy3 = x * y3;
    row[11] = x4;
    row[12] = y4;
    row[13] = x2y2;
    row[14] = x3y;
    row[15] = xy3;
    if (order < 5) return;
    row[16] = x4 * x;
    row[17] = y4 * y;
    row[18] = x3 * y2;
    row[19] = x2 * y3;
    row[20] = x4 * y;
    row[21] = x * y4;
}

// The smallest power of two not below h > 0 (finite), within the normal
// range.
double powerOfTwoAbove(double h) {
    int e = 0;
    const double f = std::frexp(h, &e);  // h = f 2^e, f in [0.5, 1)
    if (f == 0.5) --e;                   // h is 2^(e-1) itself
    constexpr int kLowest = -1022, kHighest = 1023;
    return std::ldexp(1.0, e < kLowest ? kLowest : e > kHighest ? kHighest : e);
}

}  // namespace

namespace orbnlxf {

int32_t polyFrameOf(const jmath_vect *points, int32_t count, bool finiteOnly, PolyFrame *frame, double *largest) {
    constexpr double kInf = HUGE_VAL;
    double xmin = kInf, xmax = -kInf, ymin = kInf, ymax = -kInf, m = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double x = points[i].x, y = points[i].y;
        if (!std::isfinite(x) || !std::isfinite(y)) {
            if (!finiteOnly) return JMATH_ERR_BAD_POINTS;
            continue;
        }
        xmin = std::fmin(xmin, x);
        xmax = std::fmax(xmax, x);
        ymin = std::fmin(ymin, y);
        ymax = std::fmax(ymax, y);
        m = std::fmax(m, std::fmax(std::fabs(x), std::fabs(y)));
    }
    *largest = m;
    if (!(xmin <= xmax)) {  // no finite point
        *frame = PolyFrame{0.0, 0.0, 1.0};
        return JMATH_OK;
    }
    // Halved first: the sum of two huge coordinates would overflow.
    const double cx = 0.5 * xmin + 0.5 * xmax, cy = 0.5 * ymin + 0.5 * ymax;
    const double h = std::fmax(std::fmax(xmax - cx, cx - xmin), std::fmax(ymax - cy, cy - ymin));
    // No smaller than the centre over 2^kCentreRange, so that the map's
    // translation c / s stays finite (a set constant in x near 1e150 and
    // 1e-300 wide in y would make it overflow).
    constexpr int kCentreRange = 1000;
    const double bound = std::ldexp(std::fmax(std::fabs(cx), std::fabs(cy)), -kCentreRange);
    const double least = bound > 0.0 ? powerOfTwoAbove(bound) : 0.0;
    const double scale = std::fmax(h > 0.0 ? powerOfTwoAbove(h) : 1.0, least);
    // A centre whose framed translation c / s would be subnormal is dropped:
    // beside the extent it is nothing, and a subnormal translation would lose
    // bits when the frame is inverted, so inverting twice would not give the
    // object back.
    const auto kept = [scale](double c) { return std::fabs(c) / scale >= DBL_MIN ? c : 0.0; };
    *frame = PolyFrame{kept(cx), kept(cy), scale};
    return JMATH_OK;
}

jmath_xformLinear polyFrameMap(const PolyFrame &frame) {
    const double inverse = 1.0 / frame.scale;  // exact: a power of two
    return jmath_xformLinear{-frame.cx * inverse, -frame.cy * inverse, {inverse, 0.0, 0.0, inverse}};
}

jmath_xformLinear polyFrameInverseMap(const PolyFrame &frame) {
    return jmath_xformLinear{frame.cx, frame.cy, {frame.scale, 0.0, 0.0, frame.scale}};
}

int32_t polyCheckRange(double largest, int32_t order) {
    double p = largest;
    for (int32_t d = 2; d <= order; ++d) p *= largest;
    return std::isfinite(p) ? JMATH_OK : JMATH_ERR_BAD_POINTS;
}

int32_t polyFitInFrames(const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count, int32_t order,
                        const PolyFrame &srcFrame, const PolyFrame &dstFrame, double *coefs) {
    const int32_t monomials = polyMonomials(order);
    CleanupList<10> cleanup;
    double **a = nullptr, **v = nullptr;
    double *w = nullptr, *bx = nullptr, *by = nullptr, *ax = nullptr, *ay = nullptr;
    double *row = nullptr, *dx = nullptr, *dy = nullptr;
    const PolyWork work[10] = {PolyWork::ofMatrix(&a, count, monomials), PolyWork::ofMatrix(&v, monomials, monomials),
                               PolyWork::ofVector(&w, monomials),        PolyWork::ofVector(&bx, count),
                               PolyWork::ofVector(&by, count),           PolyWork::ofVector(&ax, monomials),
                               PolyWork::ofVector(&ay, monomials),       PolyWork::ofVector(&row, monomials),
                               PolyWork::ofVector(&dx, monomials),       PolyWork::ofVector(&dy, monomials)};
    int32_t result = takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);

    // Scaling by the frames' powers of two is exact: each framed coordinate
    // is its difference from the centre, rounded once.
    const double srcInverse = 1.0 / srcFrame.scale, dstInverse = 1.0 / dstFrame.scale;
    const auto framedSource = [&](int32_t i, double *r) {
        fillRow(r, order, (srcPoints[i].x - srcFrame.cx) * srcInverse, (srcPoints[i].y - srcFrame.cy) * srcInverse);
    };
    for (int32_t i = 0; i < count; ++i) {
        framedSource(i, a[i + 1]);
        bx[i + 1] = (dstPoints[i].x - dstFrame.cx) * dstInverse;
        by[i + 1] = (dstPoints[i].y - dstFrame.cy) * dstInverse;
    }

    result = xformPoly_svdDecompose(a, count, monomials, w, v);
    if (result < 0) return cleanup.finish(result);

    double wmax = 0.0;
    for (int32_t j = 1; j <= monomials; ++j) wmax = std::fmax(wmax, w[j]);
    for (int32_t j = 1; j <= monomials; ++j) {
        if (!(w[j] >= kRelativeRankLimit * wmax)) w[j] = 0.0;
    }

    result = xformPoly_svdBackSubstitute(a, w, v, count, monomials, bx, ax);
    if (result < 0) return cleanup.finish(result);
    result = xformPoly_svdBackSubstitute(a, w, v, count, monomials, by, ay);
    if (result < 0) return cleanup.finish(result);

    // One step of refinement: the residual of the design matrix (formed
    // again, the decomposition having overwritten it) solved through the
    // same decomposition. It takes the solution from the decomposition's
    // own rounding (a dozen ulps of the targets) to that of the data, and
    // adds nothing along dropped directions, so a minimum-norm solution
    // stays one.
    for (int32_t i = 0; i < count; ++i) {
        framedSource(i, row);
        double fx = 0.0, fy = 0.0;
        for (int32_t j = 1; j <= monomials; ++j) {
            fx += row[j] * ax[j];
            fy += row[j] * ay[j];
        }
        bx[i + 1] -= fx;
        by[i + 1] -= fy;
    }
    result = xformPoly_svdBackSubstitute(a, w, v, count, monomials, bx, dx);
    if (result < 0) return cleanup.finish(result);
    result = xformPoly_svdBackSubstitute(a, w, v, count, monomials, by, dy);
    if (result < 0) return cleanup.finish(result);

    coefs[0] = 0.0;
    for (int32_t j = 1; j <= monomials; ++j) {
        coefs[2 * j - 1] = ax[j] + dx[j];
        coefs[2 * j] = ay[j] + dy[j];
    }
    return cleanup.finish(result);
}

}  // namespace orbnlxf

extern "C" {

int32_t jmath_xformPolyFit_(const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count, int32_t order,
                            double **coefs, int32_t *coefSize) {
    const int32_t checked = orbnlxf::checkPolyFit(order, count);
    if (checked < 0) return checked;

    orbnlxf::PolyFrame srcFrame, dstFrame;
    double largest = 0.0, ignored = 0.0;
    int32_t result = orbnlxf::polyFrameOf(srcPoints, count, false, &srcFrame, &largest);
    if (result < 0) return result;
    if (!(largest > 0.0)) return JMATH_ERR_BAD_POINTS;

    const int32_t size = polyArraySize(order);
    const int32_t resized = jsys_memory_realloc_internal(static_cast<uint64_t>(size) * sizeof(double), coefs);
    if (resized < 0) return resized;
    if (coefSize != nullptr) *coefSize = size;
    double *out = *coefs;
    for (int32_t i = 0; i < size; ++i) out[i] = 0.0;

    result = orbnlxf::polyCheckRange(largest, order);
    if (result < 0) return result;
    result = orbnlxf::polyFrameOf(dstPoints, count, true, &dstFrame, &ignored);
    if (result < 0) return result;
    result = orbnlxf::polyFitInFrames(dstPoints, srcPoints, count, order, srcFrame, dstFrame, out);
    if (result < 0) return result;

    const jmath_xformLinear pre = orbnlxf::polyFrameMap(srcFrame), post = orbnlxf::polyFrameInverseMap(dstFrame);
    orbnlxf::polyExpandRaw(out, order, &pre, &post, out);
    for (int32_t i = 1; i < size; ++i) {
        if (!std::isfinite(out[i])) return JMATH_ERR_BAD_POINTS;
    }
    return resized;
}

}  // extern "C"
