// Splines without hand-tuning: leave-one-out residuals from the stored
// inverse, the smoothness chosen by generalised cross-validation or
// leave-one-out, and outlier rejection by deactivating points.
//
// The algebra all three rest on: with G the radial block of the inverse of
// the bordered system and w = G t the radial weights, the fitted values at
// the control points are t - lambda w, so the influence matrix is
// A = I - lambda G. Deactivating point k is a rank-one downdate of the
// inverse (L^-1 - g g^T / g_k, g its column k), after which the prediction at
// q_k has moved by w_k / G_kk: that is the leave-one-out residual, for any
// lambda. On the complement of the affine part (Z, orthonormal, Z^T P = 0),
// G = Z (Z^T K Z + lambda I)^-1 Z^T; one eigendecomposition
// Z^T K Z = V D V^T then gives I - A = Z V diag(lambda / (d + lambda)) V^T Z^T
// for every lambda at once. Generalised cross-validation needs less: only
// (I - A) t and tr(I - A), which the tridiagonal form Z^T K Z = Q T Q^T
// gives for O(n) per lambda from solves with T + lambda I, without the
// eigenvalue iteration.

#include "deform/fields.h"
#include "deform/solveLanes.h"
#include "deform/spline.h"

#include <orbnlxf/xformDeformAuto.h>
#include <orbnlxf/xformRobust.h>

#include "framework/cleanup.h"
#include "framework/work.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orbnlxf {

namespace {

constexpr int32_t kAffineTerms = 3;
// Leaving a point out must leave enough to fit the affine part, and choosing
// a smoothness needs a point beyond it.
constexpr int32_t kMinPoints = 4;
// The scan over the smoothness covers the eigenvalue range of the kernel
// block and well beyond on both sides: from kScanLow to kScanHigh times the
// largest eigenvalue (at the top the spline is affine to rounding, at the
// bottom it interpolates), kScanPerDecade candidates a decade.
constexpr double kScanLow = 1e-13;
constexpr double kScanHigh = 1e4;
constexpr int32_t kScanPerDecade = 5;
// Scan candidates scored together: their chains of divisions overlap.
constexpr int32_t kScanGroup = 4;
// Golden-section steps between the best candidate's neighbours: the
// bracket shrinks by 0.618 a step, 1e-10 of its width after 48.
constexpr int32_t kGoldenSteps = 48;
// A column of the affine part whose remainder, after the earlier columns
// are projected out, is below this fraction of sqrt(n) (the norm of the
// column of ones): the sources are coincident or collinear.
constexpr double kDegenerateBorder = 1e-9;
// A leave-one-out pivot below this fraction of the largest diagonal entry
// of G: the spline does not depend on that point's target.
constexpr double kNullPivot = 1e-13;
// The rounding allowed to a term lambda G_ii of the influence matrix's
// complement beyond its bound 1.
constexpr double kInfluenceSlack = 1e-6;
// The median absolute deviation of a normal sample, as a fraction of its
// standard deviation.
constexpr double kMadToSigma = 1.4826;
// The most by which a leave-one-out prediction's spread may widen the
// rejection limit: no prediction, however far it extrapolates, hides a
// residual beyond three limits.
constexpr double kMaxInflation = 3.0;
// Points known to go before the rounds are taken out this many at a time:
// the downdate's earlier columns are read once for all of them.
constexpr int32_t kRemovalBlock = 4;

template <class T>
int32_t allocate(CleanupList<16> &cleanup, int32_t label, int64_t count, T **array) {
    *array = nullptr;
    cleanup.add(label, JSYS_CLEANUP_FREE_ALWAYS, array, jsys_memory_free_internal);
    return jsys_memory_allocClear_internal(static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(T), array);
}

// One Householder reflector H = I - beta v v^T with v zero above `first`.
struct Reflector {
    const double *v;
    double beta;
    int32_t first;
};

void reflect(const Reflector &h, double *x, int32_t n) {
    double dot = 0.0;
    for (int32_t i = h.first; i < n; ++i) dot += h.v[i] * x[i];
    const double f = h.beta * dot;
    for (int32_t i = h.first; i < n; ++i) x[i] -= f * h.v[i];
}

// K = H K H for the symmetric n x n block of rows k (row stride given by the
// row pointers): K - v q^T - q v^T with p = beta K v, q = p - (beta/2)(v.p) v.
void reflectBoth(const Reflector &h, double *const *k, int32_t n, double *p) {
    for (int32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int32_t j = h.first; j < n; ++j) s += k[i][j] * h.v[j];
        p[i] = h.beta * s;
    }
    double vp = 0.0;
    for (int32_t i = h.first; i < n; ++i) vp += h.v[i] * p[i];
    const double half = 0.5 * h.beta * vp;
    for (int32_t i = h.first; i < n; ++i) p[i] -= half * h.v[i];
    for (int32_t i = 0; i < n; ++i) {
        double *row = k[i];
        const double vi = h.v[i], pi = p[i];
        for (int32_t j = 0; j < n; ++j) row[j] -= vi * p[j] + pi * h.v[j];
    }
}

// The spectral form of the smoother of n normalised points q and targets t,
// for the leave-one-out criterion: eigenvalues d of Z^T K Z (m = n - 3 of
// them, clamped at 0), the targets' coordinates bx, by in that eigenbasis,
// and W = Z V (n x m).
struct Spectrum {
    int32_t n = 0, m = 0;
    const double *d = nullptr;
    const double *bx = nullptr;
    const double *by = nullptr;
    const jmath_nmmatrix *w = nullptr;

    double freedom(double lambda) const {
        double trace = 0.0;
        for (int32_t k = 0; k < m; ++k) trace += lambda / (d[k] + lambda);
        return n - trace;
    }
    double largest() const {
        double top = 0.0;
        for (int32_t k = 0; k < m; ++k) top = std::max(top, d[k]);
        return top;
    }
    double leaveOneOut(double lambda, double *scale) const {
        for (int32_t k = 0; k < m; ++k) scale[k] = 1.0 / (d[k] + lambda);
        double sum = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double *row = w->rows[i];
            double g = 0.0, wx = 0.0, wy = 0.0;
            for (int32_t k = 0; k < m; ++k) {
                const double a = row[k] * scale[k];
                g += a * row[k];
                wx += a * bx[k];
                wy += a * by[k];
            }
            sum += (wx * wx + wy * wy) / (g * g);
        }
        return sum;
    }
};

// The smoother in tridiagonal form, for generalised cross-validation: T
// (diagonal a, subdiagonal e, m entries each, e[m - 1] unused) with
// Z^T K Z = Q T Q^T, and the targets' coordinates cx, cy = Q^T Z^T t. Then
// (I - A) t = lambda Z Q (T + lambda I)^-1 (cx, cy) and
// tr(I - A) = lambda tr (T + lambda I)^-1, so that the score
// n |(I - A) t|^2 / tr(I - A)^2 is n |(T + lambda I)^-1 c|^2 /
// tr((T + lambda I)^-1)^2. T + lambda I is positive definite for every
// candidate (Z^T K Z is, and lambda is at least 1e-13 of its largest
// eigenvalue), so its LDL^T needs no pivoting; a pivot that rounding leaves
// non-positive makes that candidate's score NaN, which never wins. The
// diagonal of the inverse comes from the forward pivots p and the backward
// ones r: [(T + lambda I)^-1]_ii = 1 / (p_i - e_i^2 / r_{i+1}). Cost per
// candidate: 5 m divisions. work: scratch for 5 m entries per candidate solved at once.
struct Tridiagonal {
    int32_t n = 0, m = 0;
    const double *a = nullptr;
    const double *e = nullptr;
    const double *cx = nullptr;
    const double *cy = nullptr;
    double *work = nullptr;

    // |(T + lambda I)^-1 c|^2 over both coordinates and tr (T + lambda I)^-1
    // at G candidates; positive[g] false when a pivot of candidate g is not
    // positive. The forward and the backward pivots are two independent
    // chains of divisions, and the candidates' chains are independent too:
    // all run in one loop so that they overlap. Lane g does the same
    // operations whatever G is, so a candidate scores to the bit the same
    // alone or in a group. work: 5 m G entries, lane-interleaved.
    template <int32_t G>
    void solve(const double *lambda, double *residual, double *trace, bool *positive) const {
        const int64_t size = static_cast<int64_t>(m) * G;
        double *forward = work, *backward = work + size, *inverse = work + 2 * size, *zx = work + 3 * size,
               *zy = work + 4 * size;
        double p[G], r[G];
        for (int32_t g = 0; g < G; ++g) {
            p[g] = a[0] + lambda[g];
            r[g] = a[m - 1] + lambda[g];
            positive[g] = p[g] > 0.0 && r[g] > 0.0;
            forward[g] = p[g];
            inverse[g] = 1.0 / p[g];
            backward[static_cast<int64_t>(m - 1) * G + g] = r[g];
            zx[g] = cx[0];
            zy[g] = cy[0];
        }
        for (int32_t i = 1, j = m - 2; i < m; ++i, --j) {
            const int64_t at = static_cast<int64_t>(i) * G, back = static_cast<int64_t>(j) * G;
            for (int32_t g = 0; g < G; ++g) {
                const double l = e[i - 1] / p[g];
                p[g] = a[i] + lambda[g] - l * e[i - 1];
                r[g] = a[j] + lambda[g] - e[j] * e[j] / r[g];
                positive[g] = positive[g] && p[g] > 0.0 && r[g] > 0.0;
                forward[at + g] = p[g];
                inverse[at + g] = 1.0 / p[g];
                backward[back + g] = r[g];
                zx[at + g] = cx[i] - l * zx[at - G + g];
                zy[at + g] = cy[i] - l * zy[at - G + g];
            }
        }
        double xx[G], xy[G];
        const int64_t last = static_cast<int64_t>(m - 1) * G;
        for (int32_t g = 0; g < G; ++g) {
            xx[g] = zx[last + g] * inverse[last + g];
            xy[g] = zy[last + g] * inverse[last + g];
            residual[g] = xx[g] * xx[g] + xy[g] * xy[g];
            trace[g] = inverse[last + g];
        }
        for (int32_t i = m - 2; i >= 0; --i) {
            const int64_t at = static_cast<int64_t>(i) * G;
            for (int32_t g = 0; g < G; ++g) {
                xx[g] = (zx[at + g] - e[i] * xx[g]) * inverse[at + g];
                xy[g] = (zy[at + g] - e[i] * xy[g]) * inverse[at + g];
                residual[g] += xx[g] * xx[g] + xy[g] * xy[g];
                const double twisted = forward[at + g] - e[i] * e[i] / backward[at + G + g];
                positive[g] = positive[g] && twisted > 0.0;
                trace[g] += 1.0 / twisted;
            }
        }
    }
    // The score at G candidates at once (kScanGroup for the scan).
    template <int32_t G = kScanGroup>
    void gcvGroup(const double *lambda, double *values) const {
        double residual[G], trace[G];
        bool positive[G];
        solve<G>(lambda, residual, trace, positive);
        for (int32_t g = 0; g < G; ++g) {
            values[g] = positive[g] ? n * residual[g] / (trace[g] * trace[g])
                                    : std::numeric_limits<double>::quiet_NaN();
        }
    }
    double gcv(double lambda) const {
        double value;
        gcvGroup<1>(&lambda, &value);
        return value;
    }
    double freedom(double lambda) const {
        double residual, trace;
        bool positive;
        solve<1>(&lambda, &residual, &trace, &positive);
        return positive ? n - lambda * trace : std::numeric_limits<double>::quiet_NaN();
    }
    // The number of eigenvalues of T below x: the negative pivots of
    // T - x I (Sylvester's law of inertia), a vanishing pivot nudged to a
    // tiny negative one as bisection codes do.
    int32_t below(double x, double tiny) const {
        int32_t count = 0;
        double pivot = 1.0;
        for (int32_t i = 0; i < m; ++i) {
            pivot = a[i] - x - (i > 0 ? e[i - 1] * e[i - 1] / pivot : 0.0);
            if (std::abs(pivot) < tiny) pivot = -tiny;
            count += pivot < 0.0 ? 1 : 0;
        }
        return count;
    }
    // The largest eigenvalue by bisection from Gershgorin's bounds, to a few
    // units in the last place: the scan's range is set by it.
    double largest() const {
        double low = std::numeric_limits<double>::infinity(), high = -low, coupling = 1.0;
        for (int32_t i = 0; i < m; ++i) {
            const double radius = (i + 1 < m ? std::abs(e[i]) : 0.0) + (i > 0 ? std::abs(e[i - 1]) : 0.0);
            low = std::min(low, a[i] - radius);
            high = std::max(high, a[i] + radius);
            if (i + 1 < m) coupling = std::max(coupling, e[i] * e[i]);
        }
        if (!std::isfinite(low) || !std::isfinite(high)) return std::numeric_limits<double>::quiet_NaN();
        const double tiny = std::numeric_limits<double>::min() * coupling;
        const double margin = std::numeric_limits<double>::epsilon() * std::max(std::abs(low), std::abs(high));
        low -= margin;
        high += margin + tiny;
        const double resolution = 2.0 * std::numeric_limits<double>::epsilon();
        while (high - low > resolution * std::max(std::abs(low), std::abs(high))) {
            const double middle = 0.5 * (low + high);
            if (!(middle > low && middle < high)) break;
            if (below(middle, tiny) < m) {
                low = middle;
            } else {
                high = middle;
            }
        }
        return high;
    }
};

struct Choice {
    double smoothness;
    double effectiveDof;
    double score;
};

// The criterion's minimum over log lambda: the scan, then golden-section
// search between the best candidate's neighbours. Scores that are not
// finite never win.
// The scan's candidates are scored kScanGroup at a time by scoreGroup
// (lambdas, values), each as score would.
template <class Smoother, class Score, class ScoreGroup>
int32_t minimise(const Smoother &spectrum, Score score, ScoreGroup scoreGroup, Choice *choice) {
    const double top = spectrum.largest();
    if (!(top > 0.0) || !std::isfinite(top)) return JMATH_ERR_NO_SMOOTHNESS;
    const double low = std::log(top * kScanLow), high = std::log(top * kScanHigh);
    const int32_t steps = static_cast<int32_t>(std::lround(std::log10(kScanHigh / kScanLow) * kScanPerDecade));
    const double step = (high - low) / steps;
    double bestScore = std::numeric_limits<double>::infinity(), bestLog = 0.0;
    int32_t best = -1;
    for (int32_t s0 = 0; s0 <= steps; s0 += kScanGroup) {
        double lambdas[kScanGroup], values[kScanGroup];
        // A short last group repeats its last candidate.
        for (int32_t g = 0; g < kScanGroup; ++g) lambdas[g] = std::exp(low + std::min(s0 + g, steps) * step);
        scoreGroup(lambdas, values);
        for (int32_t g = 0; g < kScanGroup && s0 + g <= steps; ++g) {
            const int32_t s = s0 + g;
            const double at = low + s * step;
            const double value = values[g];
            if (std::isfinite(value) && value < bestScore) {
                bestScore = value;
                bestLog = at;
                best = s;
            }
        }
    }
    if (best < 0) return JMATH_ERR_NO_SMOOTHNESS;
    constexpr double kGolden = 0.6180339887498949;
    double a = low + std::max(best - 1, 0) * step, b = low + std::min(best + 1, steps) * step;
    double x1 = b - kGolden * (b - a), x2 = a + kGolden * (b - a);
    double f1 = score(std::exp(x1)), f2 = score(std::exp(x2));
    for (int32_t i = 0; i < kGoldenSteps; ++i) {
        // A non-finite value counts as worse than any finite one.
        const bool leftBetter = std::isfinite(f1) && (!std::isfinite(f2) || f1 < f2);
        if (leftBetter) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - kGolden * (b - a);
            f1 = score(std::exp(x1));
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + kGolden * (b - a);
            f2 = score(std::exp(x2));
        }
    }
    if (std::isfinite(f1) && f1 < bestScore) {
        bestScore = f1;
        bestLog = x1;
    }
    if (std::isfinite(f2) && f2 < bestScore) {
        bestScore = f2;
        bestLog = x2;
    }
    const double lambda = std::exp(bestLog);
    *choice = Choice{lambda, spectrum.freedom(lambda), bestScore};
    return JMATH_OK;
}

// A minimisation's outcome: scores back to destination units, the
// smoothness into the asked frame (frameScale; 0: the points' own, of scale
// inputScale).
int32_t finishChoice(int32_t result, double outputScale, double inputScale, double frameScale, Choice *choice) {
    if (result < 0) return result;
    const double unit = 1.0 / outputScale;
    choice->score *= unit * unit;
    if (frameScale > 0.0) {
        const double ratio = frameScale / inputScale;
        choice->smoothness *= ratio * ratio;
    }
    if (!std::isfinite(choice->smoothness) || !std::isfinite(choice->score)) return JMATH_ERR_NO_SMOOTHNESS;
    return result;
}

// The smoothness the criterion picks for the pairs whose flag is set (all
// when flags is null), expressed in the input frame of scale frameScale
// (that of all the sources, which a spline over all of them uses; 0: the
// chosen points' own). The score is in squared destination units.
int32_t chooseSmoothing(const jmath_vect *dst, const jmath_vect *src, const int32_t *flags, int32_t count,
                        int32_t criterion, double frameScale, Choice *choice) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) n += (flags == nullptr || flags[i] != 0) ? 1 : 0;
    if (n < kMinPoints) return JMATH_ERR_FEW_ACTIVE_POINTS;
    const int32_t m = n - kAffineTerms;

    CleanupList<16> cleanup;
    jmath_nmmatrix system, block, vectors, values, coords, basis;
    const WorkMatrix work[6] = {{&system}, {&block}, {&vectors}, {&values}, {&coords}, {&basis}};
    int32_t result = takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    jmath_vect *q = nullptr, *t = nullptr;
    double *scratch = nullptr;
    result = allocate(cleanup, 6, n, &q);
    if (result >= 0) result = allocate(cleanup, 7, n, &t);
    // Reflectors (3 n), the border P (3 n), the product p (n), the
    // criterion's scratch (5 m for each of kScanGroup candidates).
    if (result >= 0)
        result = allocate(cleanup, 8, 7 * static_cast<int64_t>(n) + 5 * static_cast<int64_t>(m) * kScanGroup, &scratch);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0, r = 0; i < count; ++i) {
        if (flags != nullptr && flags[i] == 0) continue;
        q[r] = src[i];
        t[r] = dst[i];
        ++r;
    }
    DeformFrame input, output;
    result = xformDeform_normalizePoints(q, n, &input);
    if (result >= 0) result = xformDeform_normalizePoints(t, n, &output);
    if (result < 0) return cleanup.finish(result);
    if (!(output.scale > 0.0) || !std::isfinite(output.scale) || !(input.scale > 0.0) || !std::isfinite(input.scale))
        return cleanup.finish(JMATH_ERR_BAD_POINTS);

    // Householder QR of the border P = (u, v, 1).
    double *v = scratch, *p = scratch + 3 * static_cast<int64_t>(n), *product = p + 3 * static_cast<int64_t>(n);
    double *scale = product + n;
    for (int32_t i = 0; i < n; ++i) {
        p[i] = q[i].x;
        p[n + i] = q[i].y;
        p[2 * n + i] = 1.0;
    }
    Reflector reflectors[kAffineTerms];
    for (int32_t c = 0; c < kAffineTerms; ++c) {
        double *column = p + static_cast<int64_t>(c) * n;
        double *vc = v + static_cast<int64_t>(c) * n;
        double norm = 0.0;
        for (int32_t i = c; i < n; ++i) norm = std::hypot(norm, column[i]);
        if (!(norm > kDegenerateBorder * std::sqrt(static_cast<double>(n)))) return cleanup.finish(JMATH_ERR_DEGENERATE);
        const double alpha = column[c] >= 0.0 ? -norm : norm;
        for (int32_t i = 0; i < n; ++i) vc[i] = i < c ? 0.0 : column[i];
        vc[c] -= alpha;
        reflectors[c] = Reflector{vc, 1.0 / (norm * (norm + std::abs(column[c]))), c};
        for (int32_t later = c; later < kAffineTerms; ++later) reflect(reflectors[c], p + static_cast<int64_t>(later) * n, n);
    }
    result = jmath_nmmatrix_resize(&vectors, 2, n);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < n; ++i) {
        vectors.rows[0][i] = t[i].x;
        vectors.rows[1][i] = t[i].y;
    }
    if (criterion == JMATH_DEFORM_SMOOTHING_GCV) {
        // The kernel block alone, upper triangle (all the reduction reads; the
        // diagonal stays as the resize cleared it), and the border beside it:
        // the reduction projects the border out itself.
        result = jmath_nmmatrix_resize(&block, n, n);
        if (result >= 0) result = jmath_nmmatrix_resize(&basis, n, kAffineTerms);
        if (result < 0) return cleanup.finish(result);
        for (int32_t i = 0; i < n; ++i) kernelRowRight(q, n, i, block.rows[i]);
        for (int32_t i = 0; i < n; ++i) {
            basis.rows[i][0] = q[i].x;
            basis.rows[i][1] = q[i].y;
            basis.rows[i][2] = 1.0;
        }
        result = jmath_nmmatrix_tridiagonalSymmetric(&block, &basis, &vectors, &values, &coords);
        if (result < 0) return cleanup.finish(result == JMATH_ERR_NOT_FINITE ? JMATH_ERR_BAD_POINTS : result);
        Tridiagonal form;
        form.n = n;
        form.m = m;
        form.a = values.rows[0];
        form.e = values.rows[1];
        form.cx = coords.rows[0];
        form.cy = coords.rows[1];
        form.work = scale;
        result = minimise(
            form, [&](double lambda) { return form.gcv(lambda); },
            [&](const double *lambdas, double *scores) { form.gcvGroup(lambdas, scores); }, choice);
        return cleanup.finish(finishChoice(result, output.scale, input.scale, frameScale, choice));
    }

    // The kernel block, in the system's own layout (the border is unused).
    result = xformDeform_buildSystemMat(q, n, &system, 0.0);
    if (result < 0) return cleanup.finish(unrepresentable(result));
    for (const Reflector &h : reflectors) {
        reflectBoth(h, system.rows, n, product);
        reflect(h, vectors.rows[0], n);
        reflect(h, vectors.rows[1], n);
    }
    result = jmath_nmmatrix_resize(&block, m, m);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < m; ++i) std::copy_n(system.rows[i + kAffineTerms] + kAffineTerms, m, block.rows[i]);
    // The projected targets, in place at the front of their rows.
    for (int32_t r = 0; r < 2; ++r) std::copy_n(vectors.rows[r] + kAffineTerms, m, vectors.rows[r]);
    result = jmath_nmmatrix_resize(&system, 2, m);  // the projected targets, 2 x m
    if (result < 0) return cleanup.finish(result);
    for (int32_t r = 0; r < 2; ++r) std::copy_n(vectors.rows[r], m, system.rows[r]);
    // Leave-one-out needs the eigenvectors themselves.
    result = jmath_nmmatrix_eigenSymmetric(&block, &system, &values, &coords, &basis);
    if (result < 0) return cleanup.finish(result == JMATH_ERR_NOT_FINITE ? JMATH_ERR_BAD_POINTS : result);
    // Rounding can leave the smallest eigenvalues of the (positive definite)
    // block slightly negative.
    for (int32_t k = 0; k < m; ++k) values.rows[0][k] = std::max(values.rows[0][k], 0.0);

    Spectrum spectrum;
    spectrum.n = n;
    spectrum.m = m;
    spectrum.d = values.rows[0];
    spectrum.bx = coords.rows[0];
    spectrum.by = coords.rows[1];
    // W = Q (0; V): the eigenvectors taken back to all n points.
    result = jmath_nmmatrix_resize(&block, n, m);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < m; ++k) block.rows[i][k] = i < kAffineTerms ? 0.0 : basis.rows[i - kAffineTerms][k];
    }
    for (int32_t c = kAffineTerms - 1; c >= 0; --c) {
        const Reflector &h = reflectors[c];
        for (int32_t k = 0; k < m; ++k) {
            double dot = 0.0;
            for (int32_t i = h.first; i < n; ++i) dot += h.v[i] * block.rows[i][k];
            const double f = h.beta * dot;
            for (int32_t i = h.first; i < n; ++i) block.rows[i][k] -= f * h.v[i];
        }
    }
    spectrum.w = &block;
    const auto looScore = [&](double lambda) { return spectrum.leaveOneOut(lambda, scale); };
    result = minimise(
        spectrum, looScore,
        [&](const double *lambdas, double *scores) {
            for (int32_t g = 0; g < kScanGroup; ++g) scores[g] = looScore(lambdas[g]);
        },
        choice);
    return cleanup.finish(finishChoice(result, output.scale, input.scale, frameScale, choice));
}

// Whether the symmetric positive semi-definite block eliminates (in place,
// without pivoting) with every pivot above floor. The inactive points' block
// of G is singular exactly when the active points alone leave the spline
// free (their sources collinear or coincident, though all of them span the
// plane). Its entries carry the rounding of G's largest ones, which a small
// smoothness over coincident sources drives towards 1 / lambda: the
// inverse's condition test, relative to the block's own scale, passes such a
// block, so its pivots are judged against G's largest diagonal entry, as the
// active points' pivots are.
bool nullPivotFree(jmath_nmmatrix *block, double floor) {
    const int32_t k = block->numRows;
    double *const *b = block->rows;
    for (int32_t p = 0; p < k; ++p) {
        const double pivot = b[p][p];
        if (!(pivot > floor)) return false;
        for (int32_t r = p + 1; r < k; ++r) {
            const double f = b[r][p] / pivot;
            for (int32_t c = p + 1; c < k; ++c) b[r][c] -= f * b[p][c];
        }
    }
    return true;
}

// The diagonal of G of the active system at each active point (0 at the
// inactive ones): the stored diagonal when every point is active, else its
// Schur complement G_AA - G_AI M^-1 G_IA with M = G_II. Solves an unsolved
// self first. JMATH_ERR_SINGULAR when an entry is no usable pivot (the
// spline does not depend on that target).
int32_t activePivots(const jmath_xformDeform *self, double *pivots) {
    const int32_t n = self->numPoints;
    if (n < 1) return JMATH_ERR_FEW_ACTIVE_POINTS;
    int32_t result = xformDeform_ensureSolved(self);
    if (result < 0) return result;
    int32_t inactive = 0;
    for (int32_t i = 0; i < n; ++i) inactive += self->activeFlags[i] == 0 ? 1 : 0;
    if (n - inactive < kMinPoints) return JMATH_ERR_FEW_ACTIVE_POINTS;

    CleanupList<16> cleanup;
    jmath_nmmatrix block, blockInverse;
    const WorkMatrix work[2] = {{&block}, {&blockInverse}};
    result = takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    double *column = nullptr;
    int32_t *indices = nullptr;
    result = allocate(cleanup, 2, inactive, &indices);
    if (result >= 0) result = allocate(cleanup, 3, inactive, &column);
    if (result < 0) return cleanup.finish(result);

    double *const *s = self->solvedColumns;
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        pivots[i] = self->activeFlags[i] == 0 ? 0.0 : s[i][i];
        largest = std::max(largest, std::abs(s[i][i]));
    }
    if (inactive > 0) {
        for (int32_t i = 0, r = 0; i < n; ++i) {
            if (self->activeFlags[i] == 0) indices[r++] = i;
        }
        result = jmath_nmmatrix_resize(&block, inactive, inactive);
        if (result < 0) return cleanup.finish(result);
        for (int32_t r = 0; r < inactive; ++r) {
            for (int32_t c = 0; c < inactive; ++c) block.rows[r][c] = s[indices[r]][indices[c]];
        }
        result = jmath_nmmatrix_inverse(&block, &blockInverse);
        if (result < 0) return cleanup.finish(result);
        if (!nullPivotFree(&block, kNullPivot * largest)) return cleanup.finish(JMATH_ERR_SINGULAR);
        for (int32_t i = 0; i < n; ++i) {
            if (self->activeFlags[i] == 0) continue;
            for (int32_t r = 0; r < inactive; ++r) column[r] = s[indices[r]][i];
            double correction = 0.0;
            for (int32_t r = 0; r < inactive; ++r) {
                const double *row = blockInverse.rows[r];
                double sum = 0.0;
                for (int32_t c = 0; c < inactive; ++c) sum += row[c] * column[c];
                correction += column[r] * sum;
            }
            pivots[i] -= correction;
        }
    }
    // lambda G_ii is 1 less the point's own influence on its fitted value,
    // so at most 1: a pivot beyond 1 / lambda is no entry of G but its
    // rounding, as where a smoothness at the kernel's rounding level meets
    // coincident sources, whose directions G then holds only to about 1 /
    // lambda.
    for (int32_t i = 0; i < n; ++i) {
        if (self->activeFlags[i] == 0) continue;
        if (!(pivots[i] > kNullPivot * largest) || self->smoothness * pivots[i] > 1.0 + kInfluenceSlack)
            return cleanup.finish(JMATH_ERR_SINGULAR);
    }
    return cleanup.finish(result);
}

bool isCriterion(int32_t criterion) {
    return criterion == JMATH_DEFORM_SMOOTHING_GCV || criterion == JMATH_DEFORM_SMOOTHING_LOO;
}

// The scale of the input frame of all count sources.
int32_t sourceFrameScale(const jmath_vect *src, int32_t count, double *scale) {
    CleanupList<1> cleanup;
    jmath_vect *copy = nullptr;
    int32_t result = copyPoints(cleanup, 0, src, count, &copy);
    if (result < 0) return cleanup.finish(result);
    DeformFrame frame;
    result = xformDeform_normalizePoints(copy, count, &frame);
    *scale = frame.scale;
    return cleanup.finish(result);
}

// The rejection loop on a solved spline over all points with flags as its
// active set: the inverse of the active system kept as the stored one minus
// U U^T (one column of U per deactivated point), the coefficients and the
// diagonal of G downdated alike, in the object's output frame.
//
// A residual is judged against the spread of its own leave-one-out
// prediction. The prediction at q_k weighs the other targets by
// h_j = -G_kj / G_kk, so target noise of spread sigma reaches the residual
// as sigma sqrt(1 + sum h_j^2) = sigma |G_k.| / G_kk (G over the active
// points): about sigma inside the points, more where the prediction
// extrapolates (at the border, in sparse areas). A residual counts as an
// outlier's when it exceeds the limit times that factor. The factor costs a
// column of G, O(n k) after k removals, so it is taken only for a residual
// between the limit and kMaxInflation times it.
struct Rejection {
    const jmath_xformDeform *spline;
    // The output frame of the active targets, as update sets it; the
    // spline's own only once it has been updated for them.
    double outScale, outCenterX, outCenterY;
    const jmath_vect *dst;
    int32_t *flags;
    int32_t n;
    int32_t capacity;  // columns of u
    int32_t used;
    double *u;  // (n + 3) x capacity, column after column
    double *f;  // kRemovalBlock x capacity: the downdate's factors at the columns being built
    double *cx, *cy, *diag, *sorted;
    double *g;         // kRemovalBlock x (n + 3): columns of the downdated inverse
    double *spread;    // n: each point's spread factor once taken, else 0

    // Column k of the stored inverse into out (its radial block is
    // symmetric to the last bit, so row k gives it in one pass).
    void storedColumn(int32_t k, double *out) const {
        double *const *s = spline->solvedColumns;
        std::copy_n(s[k], n, out);
        for (int32_t l = n; l < n + kAffineTerms; ++l) out[l] = s[l][k];
    }

    // out -= the downdate's columns first .. used - 1, each times its entry
    // at k, in order.
    void subtractFrom(int32_t k, int32_t first, double *out) {
        const int32_t rows = n + kAffineTerms;
        const int32_t count = used - first;
        for (int32_t r = 0; r < count; ++r) f[r] = u[static_cast<int64_t>(first + r) * rows + k];
        subtractProducts(u + static_cast<int64_t>(first) * rows, rows, count, f, 1, rows, out);
    }

    // Column k of the downdated inverse into g.
    void column(int32_t k) {
        storedColumn(k, g);
        subtractFrom(k, 0, g);
    }

    // The spread factor |G_k.| / G_kk of active point k's residual (>= 1).
    double inflation(int32_t k) {
        column(k);
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            if (flags[j] != 0) sum += g[j] * g[j];
        }
        return std::sqrt(sum) / g[k];
    }

    // Deactivates k, whose column of the downdated inverse gk holds; false
    // when its pivot shows the spline does not depend on it (it then stays
    // active).
    bool eliminate(int32_t k, const double *gk) {
        const int32_t rows = n + kAffineTerms;
        const double pivot = gk[k];
        if (!(pivot > kNullPivot * std::abs(spline->solvedColumns[k][k])) || used >= capacity) return false;
        const double root = std::sqrt(pivot);
        double *c = u + static_cast<int64_t>(used) * rows;
        const double fx = cx[k] / pivot, fy = cy[k] / pivot;
        for (int32_t l = 0; l < rows; ++l) {
            c[l] = gk[l] / root;
            cx[l] -= fx * gk[l];
            cy[l] -= fy * gk[l];
        }
        for (int32_t i = 0; i < n; ++i) diag[i] -= gk[i] * gk[i] / pivot;
        ++used;
        flags[k] = 0;
        return true;
    }

    bool deactivate(int32_t k) {
        column(k);
        return eliminate(k, g);
    }

    // Deactivates the count (<= kRemovalBlock) points ks in turn, as
    // deactivate would one after the other: their columns take the
    // downdate's earlier columns in one pass, then, each in turn, those
    // that the block's earlier points added.
    void deactivateBlock(const int32_t *ks, int32_t count) {
        const int32_t rows = n + kAffineTerms;
        const int32_t before = used;
        for (int32_t j = 0; j < count; ++j) {
            storedColumn(ks[j], g + static_cast<int64_t>(j) * rows);
            for (int32_t r = 0; r < before; ++r)
                f[static_cast<int64_t>(j) * before + r] = u[static_cast<int64_t>(r) * rows + ks[j]];
        }
        subtractProducts(u, rows, before, f, count, rows, g);
        for (int32_t j = 0; j < count; ++j) {
            double *gj = g + static_cast<int64_t>(j) * rows;
            subtractFrom(ks[j], before, gj);
            (void)eliminate(ks[j], gj);
        }
    }

    // Starts from the all-active coefficients S t and takes out the points
    // already inactive.
    void start(const int32_t *initial) {
        const int32_t rows = n + kAffineTerms;
        double *const *s = spline->solvedColumns;
        const double inverseScale = 1.0 / outScale;
        // The radial rows' sums in index order, as the lanes of one pass
        // over S by rows (its radial block is symmetric): adding t_i s_il is
        // subtracting (-t_i) s_il, to the bit. The negated targets borrow
        // sorted and spread, the sums g, until the rounds need them.
        double *negX = sorted, *negY = sorted + n;
        for (int32_t i = 0; i < n; ++i) {
            negX[i] = -((dst[i].x - outCenterX) * inverseScale);
            negY[i] = -((dst[i].y - outCenterY) * inverseScale);
        }
        std::fill_n(g, 2 * n, 0.0);
        // S's rows lie in one block at one stride, which is n only for a
        // copy: init's keep the longer rows of the system inverted in place.
        const int64_t stride = n > 1 ? s[1] - s[0] : n;
        subtractProducts(s[0], stride, n, negX, 2, n, g);
        std::copy_n(g, n, cx);
        std::copy_n(g + n, n, cy);
        for (int32_t l = n; l < rows; ++l) {
            double sx = 0.0, sy = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                sx += s[l][i] * ((dst[i].x - outCenterX) * inverseScale);
                sy += s[l][i] * ((dst[i].y - outCenterY) * inverseScale);
            }
            cx[l] = sx;
            cy[l] = sy;
        }
        for (int32_t i = 0; i < n; ++i) {
            diag[i] = s[i][i];
            flags[i] = 1;
            spread[i] = 0.0;
        }
        used = 0;
        int32_t block[kRemovalBlock];
        int32_t pending = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (initial[i] != 0) continue;
            block[pending++] = i;
            if (pending == kRemovalBlock) {
                deactivateBlock(block, pending);
                pending = 0;
            }
        }
        if (pending > 0) deactivateBlock(block, pending);
    }

    // Rounds until no active point is an outlier or `allowed` more have
    // gone; returns the number removed. With widen, a residual is judged
    // over its spread factor once that is known; the factor is taken when
    // the point first comes up as the worst within kMaxInflation limits, and
    // kept for the pass (it is a property of where the points lie, which
    // the removal of a few others barely changes).
    int32_t run(const jmath_xformDeformRejectOptions &options, bool widen, int32_t allowed, int32_t *rounds) {
        int32_t removed = 0;
        for (;;) {
            ++*rounds;
            int32_t active = 0, worst = -1;
            double worstValue = -1.0;
            for (int32_t i = 0; i < n; ++i) {
                if (flags[i] == 0) continue;
                // A pivot that the downdates' rounding left at or below 0
                // (a point the spline barely depends on) cannot be judged.
                const double length = diag[i] > 0.0 ? std::hypot(cx[i], cy[i]) / diag[i] * outScale : 0.0;
                sorted[active] = length;
                ++active;
                const double value = spread[i] > 0.0 ? length / spread[i] : length;
                if (value > worstValue) {
                    worstValue = value;
                    worst = i;
                }
            }
            if (removed >= allowed || active <= kMinPoints) return removed;
            double limit = options.threshold;
            if (options.madMultiple > 0.0) {
                const int32_t half = active / 2;
                std::nth_element(sorted, sorted + half, sorted + active);
                const double median = sorted[half];
                for (int32_t a = 0; a < active; ++a) sorted[a] = std::abs(sorted[a] - median);
                std::nth_element(sorted, sorted + half, sorted + active);
                limit = std::min(limit, median + options.madMultiple * kMadToSigma * sorted[half]);
            }
            if (worst < 0 || !(worstValue > limit)) return removed;
            if (widen && !(spread[worst] > 0.0) && !(worstValue > kMaxInflation * limit)) {
                // A factor that rounding left below 1 (or NaN) widens nothing.
                const double factor = inflation(worst);
                spread[worst] = factor > 1.0 ? std::min(factor, kMaxInflation) : 1.0;
                continue;
            }
            if (!deactivate(worst)) return removed;
            ++removed;
        }
    }
};

int32_t checkRejectOptions(const jmath_xformDeformRejectOptions &o) {
    const bool thresholdOk = std::isfinite(o.threshold) && o.threshold > 0.0;
    const bool madOk = std::isfinite(o.madMultiple) && o.madMultiple >= 0.0;
    const bool fractionOk = o.maxRemovedFraction >= 0.0 && o.maxRemovedFraction < 1.0;
    const bool criterionOk = o.criterion == 0 || isCriterion(o.criterion);
    const bool prefitOk = o.prefit == JMATH_DEFORM_PREFIT_NONE ||
                          ((o.prefit == JMATH_DEFORM_PREFIT_AFFINE || o.prefit == JMATH_DEFORM_PREFIT_HOMOGRAPHY) &&
                           std::isfinite(o.prefitThreshold) && o.prefitThreshold > 0.0);
    const bool smoothnessOk = o.smoothness >= 0.0 && std::isfinite(o.smoothness);
    if (!thresholdOk || !madOk || !fractionOk || !criterionOk || !prefitOk || !smoothnessOk)
        return JMATH_ERR_BAD_ARGUMENT;
    return JMATH_OK;
}

// The prefit's inliers into flags (1 inlier).
int32_t prefitFlags(const jmath_vect *dst, const jmath_vect *src, int32_t count,
                    const jmath_xformDeformRejectOptions &options, uint8_t *mask, int32_t *flags) {
    jmath_xformRobustOptions robust;
    int32_t result = jmath_xformRobustOptions_init(&robust);
    if (result < 0) return result;
    robust.threshold = options.prefitThreshold;
    robust.seed = options.seed;
    if (options.prefit == JMATH_DEFORM_PREFIT_AFFINE) {
        jmath_xformPoly poly;
        result = jmath_xformPoly_constructRobust(&poly, dst, src, count, 1, &robust, mask, nullptr);
        if (result >= 0) result = jmath_xformPoly_destruct(&poly);
    } else {
        jmath_xformPerspective homography;
        result = jmath_xformPerspective_constructRobust(&homography, dst, src, count, &robust, mask, nullptr);
        if (result >= 0) result = jmath_xformPerspective_destruct(&homography);
    }
    if (result < 0) return result;
    for (int32_t i = 0; i < count; ++i) flags[i] = mask[i] != 0 ? 1 : 0;
    return result;
}

}  // namespace

}  // namespace orbnlxf

using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

extern "C" {

int32_t jmath_xformDeform_leaveOneOut(const jmath_xformDeform *self, jmath_vect *residuals) {
    if (self == nullptr || residuals == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    CleanupList<16> cleanup;
    const int32_t n = self->numPoints;
    double *pivots = nullptr;
    jmath_vect *out = nullptr;
    int32_t result = orbnlxf::allocate(cleanup, 0, n, &pivots);
    if (result >= 0) result = orbnlxf::allocate(cleanup, 1, n, &out);
    if (result >= 0) result = orbnlxf::activePivots(self, pivots);
    if (result < 0) return cleanup.finish(result);
    const double scale = self->outScale;
    for (int32_t i = 0; i < n; ++i) {
        if (self->activeFlags[i] == 0) {
            jmath_vect mapped;
            result = jmath_xformDeform_mapPoint(self, &self->controlPoints[i], &mapped);
            if (result < 0) return cleanup.finish(result);
            out[i] = jmath_vect{self->targetPoints[i].x - mapped.x, self->targetPoints[i].y - mapped.y};
            continue;
        }
        out[i] = jmath_vect{self->xCoeffs[i] / pivots[i] * scale, self->yCoeffs[i] / pivots[i] * scale};
    }
    std::copy_n(out, n, residuals);
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_getEffectiveDof(const jmath_xformDeform *self, double *effectiveDof) {
    if (self == nullptr || effectiveDof == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    CleanupList<16> cleanup;
    double *pivots = nullptr;
    int32_t result = orbnlxf::allocate(cleanup, 0, self->numPoints, &pivots);
    if (result >= 0) result = orbnlxf::activePivots(self, pivots);
    if (result < 0) return cleanup.finish(result);
    // tr A = tr(I - lambda G) over the active points, summed as the terms
    // lambda G_ii, each at most about 1: at a tiny smoothness the diagonal of
    // G alone grows like 1 / lambda and its sum can overflow.
    double influence = 0.0;
    int32_t active = 0;
    for (int32_t i = 0; i < self->numPoints; ++i) {
        if (self->activeFlags[i] == 0) continue;
        influence += self->smoothness * pivots[i];
        ++active;
    }
    *effectiveDof = active - influence;
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_constructSmoothed(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                            const jmath_vect *srcPoints, int32_t count, int32_t criterion,
                                            jmath_xformDeformSmoothing *report) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (!orbnlxf::isCriterion(criterion)) return JMATH_ERR_BAD_ARGUMENT;
    if (count < orbnlxf::kMinPoints) return JMATH_ERR_FEW_ACTIVE_POINTS;
    if (dstPoints == nullptr || srcPoints == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (!orbnlxf::allFinite(srcPoints, count) || !orbnlxf::allFinite(dstPoints, count)) return JMATH_ERR_BAD_POINTS;
    orbnlxf::Choice choice{};
    int32_t result = orbnlxf::chooseSmoothing(dstPoints, srcPoints, nullptr, count, criterion, 0.0, &choice);
    if (result < 0) return result;
    result = jmath_xformDeform_constructPoints(self, dstPoints, srcPoints, count, choice.smoothness);
    if (result < 0) return result;
    if (report != nullptr) *report = jmath_xformDeformSmoothing{choice.smoothness, choice.effectiveDof, choice.score};
    return result;
}

int32_t jmath_xformDeformRejectOptions_init(jmath_xformDeformRejectOptions *options) {
    if (options == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *options = jmath_xformDeformRejectOptions{};
    options->threshold = 3.0;
    options->madMultiple = 0.0;
    options->maxRemovedFraction = 0.3;
    options->criterion = JMATH_DEFORM_SMOOTHING_GCV;
    options->prefit = JMATH_DEFORM_PREFIT_NONE;
    options->smoothness = 0.0;
    options->prefitThreshold = 30.0;
    options->seed = 0;
    return JMATH_OK;
}

int32_t jmath_xformDeform_constructRejecting(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                             const jmath_vect *srcPoints, int32_t count,
                                             const jmath_xformDeformRejectOptions *options, uint8_t *keptMask,
                                             jmath_xformDeformRejectStats *stats) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    jmath_xformDeformRejectOptions o;
    int32_t result = jmath_xformDeformRejectOptions_init(&o);
    if (result < 0) return result;
    if (options != nullptr) o = *options;
    result = orbnlxf::checkRejectOptions(o);
    if (result < 0) return result;
    if (count < orbnlxf::kMinPoints) return JMATH_ERR_FEW_ACTIVE_POINTS;
    if (dstPoints == nullptr || srcPoints == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (!orbnlxf::allFinite(srcPoints, count) || !orbnlxf::allFinite(dstPoints, count)) return JMATH_ERR_BAD_POINTS;

    const int32_t n = count;
    const int32_t cap = static_cast<int32_t>(std::floor(o.maxRemovedFraction * n));
    CleanupList<16> cleanup;
    int32_t *flags = nullptr, *initial = nullptr;
    uint8_t *mask = nullptr;
    jmath_vect *normTargets = nullptr;
    double *scratch = nullptr, *u = nullptr;
    result = orbnlxf::allocate(cleanup, 0, n, &flags);
    if (result >= 0) result = orbnlxf::allocate(cleanup, 1, n, &initial);
    if (result >= 0) result = orbnlxf::allocate(cleanup, 2, n, &mask);
    if (result >= 0) result = orbnlxf::allocate(cleanup, 3, n, &normTargets);
    const int64_t rows = static_cast<int64_t>(n) + orbnlxf::kAffineTerms;
    // cx, cy (n + 3 each), g (kRemovalBlock x (n + 3)), diag, sorted,
    // spread (n each).
    if (result >= 0)
        result = orbnlxf::allocate(cleanup, 4, (2 + orbnlxf::kRemovalBlock) * rows + 3 * static_cast<int64_t>(n),
                                   &scratch);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < n; ++i) flags[i] = 1;
    int32_t prefitRemoved = 0;
    if (o.prefit != JMATH_DEFORM_PREFIT_NONE) {
        result = orbnlxf::prefitFlags(dstPoints, srcPoints, n, o, mask, flags);
        if (result < 0) return cleanup.finish(result);
        for (int32_t i = 0; i < n; ++i) prefitRemoved += flags[i] == 0 ? 1 : 0;
        if (n - prefitRemoved < orbnlxf::kMinPoints) return cleanup.finish(JMATH_ERR_FEW_ACTIVE_POINTS);
    }
    // Every deactivated point, the prefit's too, takes a column of U; the
    // factors of the columns being built follow it.
    const int32_t capacity = std::max(prefitRemoved, 0) + std::max(cap - prefitRemoved, 0);
    const int64_t columns = std::max(capacity, 1);
    result = orbnlxf::allocate(cleanup, 5, (rows + orbnlxf::kRemovalBlock) * columns, &u);
    if (result < 0) return cleanup.finish(result);

    double frameScale = 0.0;
    result = orbnlxf::sourceFrameScale(srcPoints, n, &frameScale);
    if (result < 0) return cleanup.finish(result);
    orbnlxf::Choice choice{o.smoothness, 0.0, 0.0};

    result = jmath_xformDeform_construct(self);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(6, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, self, releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    // The passes' inits share the points, so the second reuses the first's
    // system (its kernel values) with only the smoothness changed.
    jmath_nmmatrix system;
    const orbnlxf::WorkMatrix work[1] = {{&system}};
    result = orbnlxf::takeWork(cleanup, 7, work);
    if (result < 0) return cleanup.finish(result);
    orbnlxf::Rejection rejection{};
    rejection.dst = dstPoints;
    rejection.flags = flags;
    rejection.n = n;
    rejection.capacity = capacity;
    rejection.u = u;
    rejection.f = u + rows * columns;
    rejection.cx = scratch;
    rejection.cy = scratch + rows;
    rejection.g = scratch + 2 * rows;
    rejection.diag = scratch + (2 + orbnlxf::kRemovalBlock) * rows;
    rejection.sorted = rejection.diag + n;
    rejection.spread = rejection.sorted + n;
    int32_t rounds = 0;
    // Two passes with a chosen smoothness: the first at the given one (by
    // default 0: interpolation, where an outlier's leave-one-out residual is
    // its whole displacement and an inlier's only the noise), the second with
    // the smoothness chosen without the outliers the first found. A choice
    // made with the outliers present would smooth away the warp's own bends
    // and take the inliers on them for outliers. The second pass begins with
    // only the first's clear outliers out, those the new spline fitted
    // without them misses by more than kMaxInflation thresholds (the rounds
    // would take them anyway, one round each). The others are judged
    // again, so the inliers whose residual only the interpolation made long
    // stay.
    const int32_t passes = o.criterion != 0 ? 2 : 1;
    for (int32_t pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            orbnlxf::Choice again{};
            result = orbnlxf::chooseSmoothing(dstPoints, srcPoints, flags, n, o.criterion, frameScale, &again);
            if (result < 0) return cleanup.finish(result);
            choice = again;
        }
        const bool last = pass == passes - 1;
        // A single pass keeps nothing; the last of two inverts the kept
        // system in its own storage.
        const orbnlxf::KeptSystemUse use =
            pass == 0 ? orbnlxf::KeptSystemUse::kBuild : orbnlxf::KeptSystemUse::kConsume;
        result = orbnlxf::xformDeform_initKeepingSystem(self, srcPoints, n, choice.smoothness,
                                                        passes > 1 ? &system : nullptr, use);
        if (result < 0) return cleanup.finish(result);
        if (pass == 0) {
            // The rounds need only the inverse and the targets' frame; the
            // coefficients come from the last pass's update.
            std::copy_n(dstPoints, n, normTargets);
            orbnlxf::DeformFrame frame;
            result = orbnlxf::xformDeform_normalizeActivePoints(normTargets, flags, n, &frame);
            if (result < 0) return cleanup.finish(result);
            rejection.outScale = 1.0 / frame.scale;
            rejection.outCenterX = frame.centerX;
            rejection.outCenterY = frame.centerY;
        } else {
            result = jmath_xformDeform_update(self, dstPoints, flags);
            if (result < 0) return cleanup.finish(result);
            rejection.outScale = self->outScale;
            rejection.outCenterX = self->outCenterX;
            rejection.outCenterY = self->outCenterY;
        }
        if (pass > 0) {
            for (int32_t i = 0; i < n; ++i) {
                if (flags[i] != 0 || (o.prefit != JMATH_DEFORM_PREFIT_NONE && mask[i] == 0)) continue;
                jmath_vect mapped;
                result = jmath_xformDeform_mapPoint(self, &srcPoints[i], &mapped);
                if (result < 0) return cleanup.finish(result);
                const double miss = std::hypot(dstPoints[i].x - mapped.x, dstPoints[i].y - mapped.y);
                if (!(miss > orbnlxf::kMaxInflation * o.threshold)) flags[i] = 1;
            }
        }
        std::copy_n(flags, n, initial);
        rejection.spline = self;
        rejection.start(initial);
        // The first of two passes only informs the choice of the smoothness,
        // which an outlier kept spoils more than an inlier lost: it judges
        // the bare residual.
        int32_t inactive = 0;
        for (int32_t i = 0; i < n; ++i) inactive += flags[i] == 0 ? 1 : 0;
        (void)rejection.run(o, last, cap - inactive, &rounds);
        if (last) {
            result = jmath_xformDeform_update(self, dstPoints, flags);
            if (result < 0) return cleanup.finish(result);
        }
    }
    // An inlier next to an outlier can show the longer residual while the
    // outlier is still active, and go first. Once the outliers are out, a
    // point that the spline fitted without it carries within the threshold
    // comes back, until none does.
    for (bool back = true; back;) {
        back = false;
        for (int32_t i = 0; i < n; ++i) {
            if (flags[i] != 0 || (o.prefit != JMATH_DEFORM_PREFIT_NONE && mask[i] == 0)) continue;
            jmath_vect mapped;
            result = jmath_xformDeform_mapPoint(self, &srcPoints[i], &mapped);
            if (result < 0) return cleanup.finish(result);
            if (std::hypot(dstPoints[i].x - mapped.x, dstPoints[i].y - mapped.y) <= o.threshold) {
                flags[i] = 1;
                back = true;
            }
        }
        if (back) {
            result = jmath_xformDeform_update(self, dstPoints, flags);
            if (result < 0) return cleanup.finish(result);
        }
    }
    // A point the spline does not depend on cannot be deactivated and stays,
    // the prefit's outliers too: the prefit's count is of those still out.
    int32_t removed = 0;
    prefitRemoved = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (flags[i] != 0) continue;
        ++removed;
        if (o.prefit != JMATH_DEFORM_PREFIT_NONE && mask[i] == 0) ++prefitRemoved;
    }
    if (keptMask != nullptr) {
        for (int32_t i = 0; i < n; ++i) keptMask[i] = flags[i] != 0 ? 1 : 0;
    }
    if (stats != nullptr) {
        stats->removed = removed;
        stats->prefitRemoved = prefitRemoved;
        stats->rounds = rounds;
        stats->reserved = 0;
        stats->smoothing = jmath_xformDeformSmoothing{self->smoothness, choice.effectiveDof, choice.score};
    }
    return cleanup.finish(result);
}

}  // extern "C"
