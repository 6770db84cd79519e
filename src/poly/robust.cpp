// The polynomial's adapter to the robust engine: the minimal solver (as
// many pairs as the order has monomials, solved exactly), the residual and
// the least-squares refit, in the normalised frames of both point sets;
// then the object's own fit (forward and inverse) on the inliers.

#include "framework/cleanup.h"
#include "robust/engine.h"
#include "robust/frame.h"
#include "robust/linear.h"

#include <orbnlxf/xformPoly.h>
#include <orbnlxf/xformRobust.h>

#include <cmath>

namespace {

using orbnlxf::CleanupList;
namespace robust = orbnlxf::robust;

constexpr int32_t kMaxOrder = 5;
constexpr int32_t kMaxMonomials = (kMaxOrder + 1) * (kMaxOrder + 2) / 2;
// An exact solve refuses pivots below this fraction of the sample matrix's
// largest entry: the sample's monomials do not determine the polynomial
// (collinear sources for order 1, sources on a conic for order 2, ...), and
// a solution would only amplify their noise.
constexpr double kMinPivot = 1e-9;
// The refit's normal equations square the condition; relative to the
// largest diagonal entry.
constexpr double kMinNormalPivot = 1e-13;
// Order 1: a triangle of the sample is collinear when twice its area is at
// most this times its longest edge squared, on either side (a collinear
// destination triangle is an affine map without inverse).
constexpr double kMinTriangleShape = 1e-3;

int32_t monomialCount(int32_t order) { return (order + 1) * (order + 2) / 2; }

// The monomials of (x, y) up to the order, by degree, x^(d-j) y^j within
// degree d. The normalised coordinates are a few units at most: no power
// overflows.
void monomials(double x, double y, int32_t order, double *out) {
    int32_t k = 0;
    out[k++] = 1.0;
    for (int32_t d = 1; d <= order; ++d) {
        // Degree d from degree d-1: times x for all, then the last times y.
        const int32_t previous = k - d;
        for (int32_t j = 0; j < d; ++j) out[k++] = out[previous + j] * x;
        out[k++] = out[previous + d - 1] * y;
    }
}

struct Polynomial {
    double cx[kMaxMonomials];
    double cy[kMaxMonomials];
};

// The pairs as the engine sees them: the sources' monomials in columns (one
// per monomial) and the destinations in two, every column padded by a block.
struct Table {
    double *monomial;  // monomial j of position p at monomial[j * stride + p]
    double *dx, *dy;
    int64_t stride;
};

class PolynomialEstimator {
  public:
    using Model = Polynomial;
    static constexpr int32_t kMaxSampleSize = kMaxMonomials;

    PolynomialEstimator(const Table &t, int32_t order) : t_(t), order_(order), m_(monomialCount(order)) {}

    int32_t sampleSize() const { return m_; }
    // Solving costs about m^3 / 3 multiply-adds, a residual 2 m.
    double modelCost() const { return 4.0 + static_cast<double>(m_ * m_) / 6.0; }

    void usableSamples(const int32_t (*samples)[kMaxSampleSize], int32_t n, bool *usable) const {
        for (int32_t b = 0; b < n; ++b) usable[b] = usableSample(samples[b]);
    }

    bool usableSample(const int32_t *s) const {
        if (order_ != 1) return true;
        return wellShaped(src(s[0]), src(s[1]), src(s[2])) && wellShaped(dst(s[0]), dst(s[1]), dst(s[2]));
    }

    bool solve(const int32_t *s, Polynomial *model) const {
        double a[kMaxMonomials][kMaxMonomials], b[kMaxMonomials][2];
        for (int32_t r = 0; r < m_; ++r) {
            for (int32_t j = 0; j < m_; ++j) a[r][j] = t_.monomial[j * t_.stride + s[r]];
            b[r][0] = t_.dx[s[r]];
            b[r][1] = t_.dy[s[r]];
        }
        if (!robust::solveGaussian(a, b, m_, kMinPivot)) return false;
        return install(b, model);
    }

    void residuals(const Polynomial &model, int32_t begin, int32_t blocks, double *r2) const {
        for (int32_t b = 0; b < blocks; ++b) block(model, begin + b * robust::kBlock, r2 + b * robust::kBlock);
    }

    void consistent(const Polynomial &model, int32_t begin, int32_t blocks, int32_t pairs, double t2, double *within,
                    int32_t *counts) const {
        double r2[robust::kLongRun * robust::kBlock];
        residuals(model, begin, blocks, r2);
        robust::tallyBlocks(r2, blocks, pairs, t2, within, counts);
    }

    void block(const Polynomial &model, int32_t begin, double *__restrict r2) const {
        double px[robust::kBlock] = {}, py[robust::kBlock] = {};
        for (int32_t j = 0; j < m_; ++j) {
            const double *__restrict column = t_.monomial + j * t_.stride + begin;
            const double cx = model.cx[j], cy = model.cy[j];
            for (int32_t k = 0; k < robust::kBlock; ++k) {
                px[k] += cx * column[k];
                py[k] += cy * column[k];
            }
        }
        const double *__restrict dx = t_.dx + begin;
        const double *__restrict dy = t_.dy + begin;
        for (int32_t k = 0; k < robust::kBlock; ++k) {
            const double ex = px[k] - dx[k], ey = py[k] - dy[k];
            r2[k] = ex * ex + ey * ey;
        }
    }

    jmath_vect residualAt(const Polynomial &model, int32_t p) const {
        double px = 0.0, py = 0.0;
        for (int32_t j = 0; j < m_; ++j) {
            px += model.cx[j] * t_.monomial[j * t_.stride + p];
            py += model.cy[j] * t_.monomial[j * t_.stride + p];
        }
        return jmath_vect{px - t_.dx[p], py - t_.dy[p]};
    }

    // Linear least squares on the pairs through the normal equations.
    bool refit(const int32_t *pairs, int32_t count, Polynomial *model) const {
        double n[kMaxMonomials][kMaxMonomials] = {}, b[kMaxMonomials][2] = {};
        double phi[kMaxMonomials];
        for (int32_t k = 0; k < count; ++k) {
            const int32_t p = pairs[k];
            for (int32_t j = 0; j < m_; ++j) phi[j] = t_.monomial[j * t_.stride + p];
            for (int32_t r = 0; r < m_; ++r) {
                for (int32_t c = 0; c <= r; ++c) n[r][c] += phi[r] * phi[c];
                b[r][0] += phi[r] * t_.dx[p];
                b[r][1] += phi[r] * t_.dy[p];
            }
        }
        if (!robust::solveCholesky(n, b, m_, kMinNormalPivot)) return false;
        return install(b, model);
    }

  private:
    bool install(const double (&b)[kMaxMonomials][2], Polynomial *model) const {
        double sum = 0.0;
        for (int32_t j = 0; j < m_; ++j) {
            model->cx[j] = b[j][0];
            model->cy[j] = b[j][1];
            sum += b[j][0] + b[j][1];
        }
        return std::isfinite(sum);
    }

    static bool wellShaped(const jmath_vect &a, const jmath_vect &b, const jmath_vect &c) {
        const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        const double ab = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
        const double ac = (c.x - a.x) * (c.x - a.x) + (c.y - a.y) * (c.y - a.y);
        const double bc = (c.x - b.x) * (c.x - b.x) + (c.y - b.y) * (c.y - b.y);
        const double longest = ab > ac ? (ab > bc ? ab : bc) : (ac > bc ? ac : bc);
        return std::fabs(area) > kMinTriangleShape * longest;
    }

    // Order 1: the monomials are 1, x, y.
    jmath_vect src(int32_t p) const { return jmath_vect{t_.monomial[t_.stride + p], t_.monomial[2 * t_.stride + p]}; }
    jmath_vect dst(int32_t p) const { return jmath_vect{t_.dx[p], t_.dy[p]}; }

    Table t_;
    int32_t order_;
    int32_t m_;
};

}  // namespace

extern "C" int32_t jmath_xformPoly_constructRobust(jmath_xformPoly *self, const jmath_vect *dstPoints,
                                                   const jmath_vect *srcPoints, int32_t count, int32_t order,
                                                   const jmath_xformRobustOptions *options, uint8_t *inlierMask,
                                                   jmath_xformRobustStats *stats) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (order < 1) return JMATH_ERR_BAD_ORDER;
    if (order > kMaxOrder) return JMATH_ERR_UNSUPPORTED;
    jmath_xformRobustOptions o;
    int32_t result = robust::readOptions(options, &o);
    if (result < 0) return result;
    const int32_t m = monomialCount(order);
    if (count < m) return JMATH_ERR_FEW_POINTS_FOR_ORDER;
    if (dstPoints == nullptr || srcPoints == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    robust::Frame fs, fd;
    result = robust::findFrames(srcPoints, dstPoints, count, &fs, &fd);
    if (result == JMATH_ERR_NO_CONSENSUS) robust::writeStats(stats, robust::Outcome{}, 0, 0.0);
    if (result < 0) return result;

    // One block: m + 2 padded columns, then the engine's scratch and the
    // permutation. After the sampling the columns' storage holds the
    // inliers' copies for the final fit (2 count points fit in m >= 3
    // columns).
    CleanupList<1> cleanup;
    void *block = nullptr;
    const uint64_t n = static_cast<uint64_t>(count), padded = n + robust::kBlock;
    const uint64_t columns = static_cast<uint64_t>(m) + 2;
    result = jsys_memory_allocClear_internal(padded * columns * sizeof(double) + 3 * n * sizeof(int32_t), &block);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &block, jsys_memory_free_internal);
    double *storage = static_cast<double *>(block);
    const Table table{storage, storage + static_cast<uint64_t>(m) * padded,
                      storage + static_cast<uint64_t>(m + 1) * padded, static_cast<int64_t>(padded)};
    int32_t *scratch = reinterpret_cast<int32_t *>(storage + columns * padded);
    int32_t *original = scratch + count, *position = original + count;
    robust::shufflePairs(o.seed, count, original, position);
    for (int32_t p = 0; p < count; ++p) {
        const jmath_vect s = srcPoints[original[p]], d = dstPoints[original[p]];
        double phi[kMaxMonomials];
        monomials((s.x - fs.cx) * fs.scale, (s.y - fs.cy) * fs.scale, order, phi);
        for (int32_t j = 0; j < m; ++j) table.monomial[j * table.stride + p] = phi[j];
        table.dx[p] = (d.x - fd.cx) * fd.scale;
        table.dy[p] = (d.y - fd.cy) * fd.scale;
    }

    const PolynomialEstimator estimator(table, order);
    const double threshold = o.threshold * fd.scale;
    const robust::Settings settings{threshold, o.confidence, o.maxIterations, o.seed,
                                    (o.flags & JMATH_ROBUST_ORDERED) != 0};
    robust::Engine<PolynomialEstimator> engine(estimator, count, settings, position, scratch);
    Polynomial best{};
    robust::Outcome outcome;
    result = engine.run(&best, &outcome);
    if (result == JMATH_ERR_NO_CONSENSUS) robust::writeStats(stats, outcome, outcome.inliers, 0.0);
    if (result < 0) return cleanup.finish(result);

    // The sampled model's inliers in the caller's order, then their copies.
    robust::InlierTally sampled(threshold);
    for (int32_t i = 0; i < count; ++i) {
        const jmath_vect e = estimator.residualAt(best, position[i]);
        if (sampled.add(e.x, e.y)) scratch[sampled.count() - 1] = i;
    }
    const int32_t inliers = sampled.count();
    if (inliers < m) {
        robust::writeStats(stats, outcome, inliers, 0.0);
        return cleanup.finish(JMATH_ERR_NO_CONSENSUS);
    }
    jmath_vect *src = reinterpret_cast<jmath_vect *>(storage);
    jmath_vect *dst = src + inliers;
    for (int32_t k = 0; k < inliers; ++k) {
        src[k] = srcPoints[scratch[k]];
        dst[k] = dstPoints[scratch[k]];
    }
    result = jmath_xformPoly_constructPoints(self, dst, src, inliers, order);
    if (result < 0) return cleanup.finish(result);

    // The mask and its statistics: those of the fitted object, in the
    // caller's units; without the recount, the sampled model's inliers and
    // distances (as fractions of the threshold, the same in both frames).
    const bool recount = (o.flags & JMATH_ROBUST_NO_REFINE) == 0;
    robust::InlierTally fitted(o.threshold);
    int32_t next = 0;
    for (int32_t i = 0; i < count; ++i) {
        bool inlier;
        if (recount) {
            jmath_vect mapped;
            inlier = jmath_xformPoly_mapPoint(self, &srcPoints[i], &mapped) >= 0 &&
                     fitted.add(mapped.x - dstPoints[i].x, mapped.y - dstPoints[i].y);
        } else {
            inlier = next < inliers && scratch[next] == i;
            next += inlier;
        }
        if (inlierMask != nullptr) inlierMask[i] = inlier ? 1u : 0u;
    }
    const robust::InlierTally &final = recount ? fitted : sampled;
    robust::writeStats(stats, outcome, final.count(), final.rms(o.threshold));
    return cleanup.finish(result);
}
