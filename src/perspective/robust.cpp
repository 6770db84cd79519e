// The homography's adapter to the robust engine: the four-pair minimal
// solver, its degeneracy tests, the transfer residual, the Gauss-Newton
// refit and the final refinement, all in the normalised frames of both
// point sets; then the mask in the caller's units.

#include "perspective/perspectiveClass.h"
#include "perspective/robustKernel.h"
#include "framework/thresholds.h"
#include "robust/engine.h"
#include "robust/frame.h"
#include "robust/linear.h"

#include <orbnlxf/xformRobust.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using orbnlxf::CleanupList;
namespace robust = orbnlxf::robust;

constexpr int32_t kSampleSize = 4;
// A triangle of a sample is collinear when twice its area is at most this
// times its longest edge squared (its height below 1e-3 of that edge):
// relative, so the same on either side of the map. Such samples give
// homographies that amplify noise without bound and are skipped unsolved.
constexpr double kMinTriangleShape = 1e-3;
// Solving a sample (the two square-to-quad maps and a product) costs about
// as much as this many residuals; the early rejection's threshold uses it.
constexpr double kModelCost = 10.0;
// The final refinement's steps at most, and the relative gain in cost below
// which a step ends them: well below what the noise of the pairs makes of
// the model, far above the rounding of the cost's sum.
constexpr int32_t kRefineSteps = 10;
constexpr double kRefineProgress = 1e-10;
// Relative to the largest diagonal entry: the normal equations' pivots below
// this make the step undetermined, and the refit refuses it.
constexpr double kMinPivot = 1e-14;
// Damping added to the diagonal (relative), enough to keep the Cholesky
// factor defined when the inliers determine some direction only weakly.
constexpr double kDamping = 1e-10;
// m22 (the normalised map's w at the sources' centroid) must be at least this
// fraction of the matrix's largest entry to be fixed at one by the refit.
constexpr double kMinM22 = 1e-8;
// The caller's matrix is scaled to m22 = 1 unless m22 is below this fraction
// of its largest entry; then to a largest entry of one.
constexpr double kScaleM22 = orbnlxf::kRoundingLevel;

struct Homography {
    double h[9];
};

// The points are finite: no NaN to care for.
inline double longest(double a, double b, double c) {
    const double ab = a > b ? a : b;
    return ab > c ? ab : c;
}

// The map of the unit square's corners (0,0), (1,0), (1,1), (0,1) onto
// p0 .. p3, homogeneous (multiplied by the determinant the closed form
// would divide by, so that it needs no division); defined when p1, p2, p3
// are not collinear.
void squareToQuad(const jmath_vect &p0, const jmath_vect &p1, const jmath_vect &p2, const jmath_vect &p3,
                  double *m) {
    const double sx = p0.x - p1.x + p2.x - p3.x, sy = p0.y - p1.y + p2.y - p3.y;
    const double dx1 = p1.x - p2.x, dx2 = p3.x - p2.x, dy1 = p1.y - p2.y, dy2 = p3.y - p2.y;
    const double den = dx1 * dy2 - dx2 * dy1;
    const double g = sx * dy2 - dx2 * sy, h = dx1 * sy - sx * dy1;
    m[0] = (p1.x - p0.x) * den + g * p1.x;
    m[1] = (p3.x - p0.x) * den + h * p3.x;
    m[2] = p0.x * den;
    m[3] = (p1.y - p0.y) * den + g * p1.y;
    m[4] = (p3.y - p0.y) * den + h * p3.y;
    m[5] = p0.y * den;
    m[6] = g;
    m[7] = h;
    m[8] = den;
}

// The engine's view of the pairs, in the normalised frames: coordinates in
// four arrays (so that a block of residuals is vector code), each padded by
// a block.
struct Columns {
    double *sx, *sy, *dx, *dy;
};

class HomographyEstimator {
  public:
    using Model = Homography;
    static constexpr int32_t kMaxSampleSize = kSampleSize;

    explicit HomographyEstimator(const Columns &c) : c_(c) {}

    int32_t sampleSize() const { return kSampleSize; }
    double modelCost() const { return kModelCost; }

    // The orientation test for the whole batch, without a branch per sample,
    // then the shape test for the samples it lets through.
    void usableSamples(const int32_t (*samples)[kSampleSize], int32_t n, bool *usable) const {
        for (int32_t b = 0; b < n; ++b) usable[b] = orientationKept(samples[b]);
        for (int32_t b = 0; b < n; ++b) usable[b] = usable[b] && wellShaped(samples[b]);
    }

    // H = (square -> dst) * (square -> src)^-1, the inverse as the adjugate;
    // then w must have one sign on the sample, made positive.
    bool solve(const int32_t *s, Homography *model) const {
        double ms[9], md[9];
        squareToQuad(src(s[0]), src(s[1]), src(s[2]), src(s[3]), ms);
        squareToQuad(dst(s[0]), dst(s[1]), dst(s[2]), dst(s[3]), md);
        const double adj[9] = {
            ms[4] * ms[8] - ms[5] * ms[7], ms[2] * ms[7] - ms[1] * ms[8], ms[1] * ms[5] - ms[2] * ms[4],
            ms[5] * ms[6] - ms[3] * ms[8], ms[0] * ms[8] - ms[2] * ms[6], ms[2] * ms[3] - ms[0] * ms[5],
            ms[3] * ms[7] - ms[4] * ms[6], ms[1] * ms[6] - ms[0] * ms[7], ms[0] * ms[4] - ms[1] * ms[3]};
        double *h = model->h;
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 3; ++c)
                h[3 * r + c] = md[3 * r] * adj[c] + md[3 * r + 1] * adj[3 + c] + md[3 * r + 2] * adj[6 + c];
        int32_t positive = 0, negative = 0;
        for (int32_t k = 0; k < kSampleSize; ++k) {
            const jmath_vect p = src(s[k]);
            const double w = h[6] * p.x + h[7] * p.y + h[8];
            positive += w > 0.0;
            negative += w < 0.0;
        }
        if (negative == kSampleSize)
            for (double &e : model->h) e = -e;
        return positive == kSampleSize || negative == kSampleSize;
    }

    // +inf for a source on or behind the vanishing line (w <= 0): no match.
    void residuals(const Homography &model, int32_t begin, int32_t blocks, double *r2) const {
        orbnlxf::homographyResiduals(model.h, c_.sx + begin, c_.sy + begin, c_.dx + begin, c_.dy + begin, blocks, r2);
    }

    void consistent(const Homography &model, int32_t begin, int32_t blocks, int32_t pairs, double t2, double *within,
                    int32_t *counts) const {
        orbnlxf::homographyConsistent(model.h, c_.sx + begin, c_.sy + begin, c_.dx + begin, c_.dy + begin, blocks,
                                      pairs, t2, within, counts);
    }

    // One Gauss-Newton step on the transfer error sum |H(s) - d|^2 over the
    // pairs, from the model scaled to m22 = 1: the minimal model starts
    // close, and the engine rescores after each round.
    bool refit(const int32_t *pairs, int32_t count, Homography *model) const {
        double h[9];
        if (!unitM22(*model, h)) return false;
        double cost = 0.0, step[8];
        if (!gaussNewton(h, pairs, count, &cost, step)) return false;
        for (int32_t k = 0; k < 8; ++k) model->h[k] = h[k] + step[k];
        model->h[8] = 1.0;
        return std::isfinite(model->h[0] + model->h[1] + model->h[2] + model->h[3] + model->h[4] + model->h[5] +
                             model->h[6] + model->h[7]);
    }

    // The final refinement: Gauss-Newton steps to the minimum of the same
    // transfer error on the pairs, each kept only when it lowers the cost,
    // until a step gains less than kRefineProgress of it. From a model that
    // local optimisation has brought close, the steps converge quadratically:
    // a few suffice. false when not even the first step could be taken.
    bool refine(const int32_t *pairs, int32_t count, Homography *model) const {
        double h[9];
        if (!unitM22(*model, h)) return false;
        double cost = 0.0, step[8];
        if (!gaussNewton(h, pairs, count, &cost, step)) return false;
        bool moved = false;
        for (int32_t round = 0; round < kRefineSteps; ++round) {
            double next[9];
            for (int32_t k = 0; k < 8; ++k) next[k] = h[k] + step[k];
            next[8] = 1.0;
            double nextCost = 0.0;
            const bool solved = gaussNewton(next, pairs, count, &nextCost, step);
            if (!(nextCost <= cost)) break;
            const bool settled = !(cost - nextCost > kRefineProgress * cost);
            for (int32_t k = 0; k < 9; ++k) h[k] = next[k];
            cost = nextCost;
            moved = true;
            if (settled || !solved) break;
        }
        if (!moved) return false;
        for (int32_t k = 0; k < 9; ++k) model->h[k] = h[k];
        return true;
    }

  private:
    // h = the model over its m22, when m22 is clearly positive.
    static bool unitM22(const Homography &model, double *h) {
        double largest = 0.0;
        for (int32_t k = 0; k < 9; ++k) largest = std::fmax(largest, std::fabs(model.h[k]));
        if (!(model.h[8] > kMinM22 * largest)) return false;
        for (int32_t k = 0; k < 9; ++k) h[k] = model.h[k] / model.h[8];
        return true;
    }

    // The cost sum |H(s) - d|^2 at h (m22 = 1) over the pairs, +inf when a
    // source lies on or behind the vanishing line, and the Gauss-Newton step
    // from h; false when the step is undetermined (the cost is still set).
    // The Jacobian rows are (a, 0, -u a01) and (0, a, -v a01), so the normal
    // matrix needs only sum a a^T, the two coupling blocks and the 2x2
    // corner (homographyNormal).
    bool gaussNewton(const double *h, const int32_t *pairs, int32_t count, double *cost, double *step) const {
        double t[orbnlxf::kNormalTerms];
        orbnlxf::homographyNormal(h, c_.sx, c_.sy, c_.dx, c_.dy, pairs, count, t);
        *cost = t[30] == 0.0 ? t[29] : std::numeric_limits<double>::infinity();
        double n[8][8] = {}, g[8][1] = {};
        int32_t q = 0;
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c <= r; ++c, ++q) n[r][c] = n[3 + r][3 + c] = t[q];
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 2; ++c, ++q) n[6 + c][r] = t[q];
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 2; ++c, ++q) n[6 + c][3 + r] = t[q];
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t c = 0; c <= r; ++c, ++q) n[6 + r][6 + c] = t[q];
        for (int32_t r = 0; r < 3; ++r, ++q) g[r][0] = t[q];
        for (int32_t r = 0; r < 3; ++r, ++q) g[3 + r][0] = t[q];
        for (int32_t r = 0; r < 2; ++r, ++q) g[6 + r][0] = t[q];
        for (int32_t r = 0; r < 8; ++r) n[r][r] *= 1.0 + kDamping;
        if (!robust::solveCholesky(n, g, 8, kMinPivot)) return false;
        for (int32_t k = 0; k < 8; ++k) step[k] = g[k][0];
        return std::isfinite(step[0] + step[1] + step[2] + step[3] + step[4] + step[5] + step[6] + step[7]);
    }

    // The edges from a to b, c, d.
    struct Corners {
        double bx, by, cx, cy, dx, dy;
    };

    static Corners corners(const jmath_vect &a, const jmath_vect &b, const jmath_vect &c, const jmath_vect &d) {
        return Corners{b.x - a.x, b.y - a.y, c.x - a.x, c.y - a.y, d.x - a.x, d.y - a.y};
    }

    // Twice the signed areas of the four triangles of a, b, c, d, from the
    // edges at a ([bcd] = [abc] - [abd] + [acd]).
    struct Areas {
        double abc, abd, acd, bcd;
    };

    static Areas areas(const Corners &e) {
        Areas t;
        t.abc = e.bx * e.cy - e.by * e.cx;
        t.abd = e.bx * e.dy - e.by * e.dx;
        t.acd = e.cx * e.dy - e.cy * e.dx;
        t.bcd = t.abc - t.abd + t.acd;
        return t;
    }

    // No triangle collinear, against the squared lengths of its edges; only
    // for the samples the orientations let through.
    static bool wellShaped(const Corners &e, const Areas &t) {
        const double ab = e.bx * e.bx + e.by * e.by, ac = e.cx * e.cx + e.cy * e.cy, ad = e.dx * e.dx + e.dy * e.dy;
        const double bc = (e.cx - e.bx) * (e.cx - e.bx) + (e.cy - e.by) * (e.cy - e.by);
        const double bd = (e.dx - e.bx) * (e.dx - e.bx) + (e.dy - e.by) * (e.dy - e.by);
        const double cd = (e.dx - e.cx) * (e.dx - e.cx) + (e.dy - e.cy) * (e.dy - e.cy);
        return std::fabs(t.abc) > kMinTriangleShape * longest(ab, ac, bc) &&
               std::fabs(t.abd) > kMinTriangleShape * longest(ab, ad, bd) &&
               std::fabs(t.acd) > kMinTriangleShape * longest(ac, ad, cd) &&
               std::fabs(t.bcd) > kMinTriangleShape * longest(bc, bd, cd);
    }

    // A homography keeps the orientation of every triangle of the sample
    // when w keeps its sign on the sample (reversing them all when it is a
    // reflection): the four orientation products must agree in sign, which
    // most samples holding an outlier fail.
    bool orientationKept(const int32_t *s) const {
        const Areas a = areas(corners(src(s[0]), src(s[1]), src(s[2]), src(s[3])));
        const Areas A = areas(corners(dst(s[0]), dst(s[1]), dst(s[2]), dst(s[3])));
        const double o0 = a.abc * A.abc, o1 = a.abd * A.abd, o2 = a.acd * A.acd, o3 = a.bcd * A.bcd;
        // Bitwise: no branch on what is a coin toss for samples with outliers.
        const bool kept = (o0 > 0.0) & (o1 > 0.0) & (o2 > 0.0) & (o3 > 0.0);
        const bool reversed = (o0 < 0.0) & (o1 < 0.0) & (o2 < 0.0) & (o3 < 0.0);
        return kept | reversed;
    }

    // Then no triangle of either side may be collinear.
    bool wellShaped(const int32_t *s) const {
        const Corners q = corners(src(s[0]), src(s[1]), src(s[2]), src(s[3]));
        const Corners Q = corners(dst(s[0]), dst(s[1]), dst(s[2]), dst(s[3]));
        return wellShaped(q, areas(q)) && wellShaped(Q, areas(Q));
    }

    jmath_vect src(int32_t i) const { return jmath_vect{c_.sx[i], c_.sy[i]}; }
    jmath_vect dst(int32_t i) const { return jmath_vect{c_.dx[i], c_.dy[i]}; }

    Columns c_;
};

// The normalised model in the caller's units: Td^-1 H Ts, Ts and Td the two
// normalising similarities. w is unchanged (both are affine), so the
// model's positive side stays positive; side gets the sign of the scaling.
jmath_matrix3 toCaller(const Homography &model, const robust::Frame &fs, const robust::Frame &fd, double *side) {
    const double *h = model.h;
    const double s = fs.scale, is = 1.0 / fd.scale;
    // H Ts: columns 0, 1 times s, column 2 gets -s (cx h0 + cy h1) + h2.
    double m[9];
    for (int32_t r = 0; r < 3; ++r) {
        m[3 * r] = h[3 * r] * s;
        m[3 * r + 1] = h[3 * r + 1] * s;
        m[3 * r + 2] = h[3 * r + 2] - s * (fs.cx * h[3 * r] + fs.cy * h[3 * r + 1]);
    }
    // Td^-1 (...): rows 0, 1 become row / scale + centre * row 2.
    for (int32_t c = 0; c < 3; ++c) {
        m[c] = m[c] * is + fd.cx * m[6 + c];
        m[3 + c] = m[3 + c] * is + fd.cy * m[6 + c];
    }
    double largest = 0.0;
    for (double e : m) largest = std::fmax(largest, std::fabs(e));
    const double f = std::fabs(m[8]) >= kScaleM22 * largest ? 1.0 / m[8] : 1.0 / largest;
    *side = f > 0.0 ? 1.0 : -1.0;
    return jmath_matrix3{m[0] * f, m[1] * f, m[2] * f, m[3] * f, m[4] * f, m[5] * f, m[6] * f, m[7] * f, m[8] * f};
}

// The pairs within the threshold under m on the side of its vanishing line
// where side * w > 0, in the caller's units, their indices into list.
robust::InlierTally tally(const jmath_matrix3 &m, double side, const jmath_vect *dst, const jmath_vect *src,
                          int32_t count, double threshold, int32_t *list) {
    robust::InlierTally t(threshold);
    for (int32_t i = 0; i < count; ++i) {
        const jmath_vect p = src[i];
        const double w = m.m20 * p.x + m.m21 * p.y + m.m22;
        if (!(side * w > 0.0)) continue;
        const double r = 1.0 / w;
        const double ex = (m.m00 * p.x + m.m01 * p.y + m.m02) * r - dst[i].x;
        const double ey = (m.m10 * p.x + m.m11 * p.y + m.m12) * r - dst[i].y;
        if (t.add(ex, ey)) list[t.count() - 1] = i;
    }
    return t;
}

}  // namespace

extern "C" int32_t jmath_xformPerspective_constructRobust(jmath_xformPerspective *self, const jmath_vect *dstPoints,
                                                          const jmath_vect *srcPoints, int32_t count,
                                                          const jmath_xformRobustOptions *options,
                                                          uint8_t *inlierMask, jmath_xformRobustStats *stats) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    jmath_xformRobustOptions o;
    int32_t result = robust::readOptions(options, &o);
    if (result < 0) return result;
    if (count < kSampleSize) return JMATH_ERR_FEW_POINTS;
    if (dstPoints == nullptr || srcPoints == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    robust::Frame fs, fd;
    result = robust::findFrames(srcPoints, dstPoints, count, &fs, &fd);
    if (result == JMATH_ERR_NO_CONSENSUS) robust::writeStats(stats, robust::Outcome{}, 0, 0.0);
    if (result < 0) return result;

    // One block: the four normalised coordinate columns, each padded by a
    // block of zeros, then the engine's scratch and the permutation.
    CleanupList<1> cleanup;
    void *block = nullptr;
    const uint64_t n = static_cast<uint64_t>(count), padded = n + robust::kBlock;
    result = jsys_memory_allocClear_internal(padded * (4 * sizeof(double)) + 3 * n * sizeof(int32_t), &block);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &block, jsys_memory_free_internal);
    double *columns = static_cast<double *>(block);
    const Columns c{columns, columns + padded, columns + 2 * padded, columns + 3 * padded};
    int32_t *scratch = reinterpret_cast<int32_t *>(columns + 4 * padded);
    int32_t *original = scratch + count, *position = original + count;
    robust::shufflePairs(o.seed, count, original, position);
    for (int32_t p = 0; p < count; ++p) {
        const jmath_vect s = srcPoints[original[p]], d = dstPoints[original[p]];
        c.sx[p] = (s.x - fs.cx) * fs.scale;
        c.sy[p] = (s.y - fs.cy) * fs.scale;
        c.dx[p] = (d.x - fd.cx) * fd.scale;
        c.dy[p] = (d.y - fd.cy) * fd.scale;
    }

    const HomographyEstimator estimator(c);
    const robust::Settings settings{o.threshold * fd.scale, o.confidence, o.maxIterations, o.seed,
                                    (o.flags & JMATH_ROBUST_ORDERED) != 0};
    robust::Engine<HomographyEstimator> engine(estimator, count, settings, position, scratch);
    Homography best{};
    robust::Outcome outcome;
    result = engine.run(&best, &outcome);
    if (result == JMATH_ERR_NO_CONSENSUS) robust::writeStats(stats, outcome, outcome.inliers, 0.0);
    if (result < 0) return cleanup.finish(result);

    // The final refinement in the normalised frame, on the sampled model's
    // inliers; kept only when it scores no worse than that model.
    if ((o.flags & JMATH_ROBUST_NO_REFINE) == 0) {
        double sampledScore = 0.0;
        const int32_t listed = engine.listInliers(best, &sampledScore);
        Homography refined = best;
        if (listed >= kSampleSize && estimator.refine(engine.listed(), listed, &refined)) {
            double refinedScore = 0.0;
            engine.listInliers(refined, &refinedScore);
            if (refinedScore <= sampledScore) best = refined;
        }
    }

    // The mask and statistics in the caller's units, under the matrix the
    // object gets; the inliers listed first, so that the mask stays
    // untouched when they are too few or the object cannot be built.
    double side = 1.0;
    const jmath_matrix3 matrix = toCaller(best, fs, fd, &side);
    const robust::InlierTally final = tally(matrix, side, dstPoints, srcPoints, count, o.threshold, scratch);
    if (final.count() < kSampleSize) {
        // The caller's units lost what the normalised frame saw (a model at
        // the edge of the double range).
        robust::writeStats(stats, outcome, final.count(), 0.0);
        return cleanup.finish(JMATH_ERR_NO_CONSENSUS);
    }
    result = orbnlxf::constructObject<orbnlxf::PerspectiveClass>(self, [&](jmath_xformPerspective *x) {
        x->matrix = matrix;
        return JMATH_OK;
    });
    if (result < 0) return cleanup.finish(result);
    if (inlierMask != nullptr) {
        std::memset(inlierMask, 0, static_cast<size_t>(count));
        for (int32_t k = 0; k < final.count(); ++k) inlierMask[scratch[k]] = 1u;
    }
    robust::writeStats(stats, outcome, final.count(), final.rms(o.threshold));
    return cleanup.finish(result);
}
