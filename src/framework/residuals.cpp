// Transfer distances of point pairs and their root mean square and maximum.
//
//     d_i = hypot(T(s_i).x - t_i.x, T(s_i).y - t_i.y)
//     rms = sqrt(sum d_i^2 / n),  maximum = max d_i
//
// The sum of squares is kept as scale^2 * ssq with scale the largest distance
// so far (the running form of a scaled 2-norm), so it neither overflows for
// distances near the top of the double range nor loses distances that would
// underflow when squared. Cost: one batch mapping and one hypot per pair.
// NaN and infinite distances are tracked apart: the scaled update would turn
// them into NaN or drop them.
#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformResiduals.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Points mapped per batch call: 1 KiB of stack, enough that the call's cost
// is spread over many points.
constexpr int32_t kChunk = 64;

class Accumulator {
  public:
    void add(double d) {
        if (std::isnan(d)) {
            sawNaN_ = true;
        } else if (std::isinf(d)) {
            sawInfinity_ = true;
        } else if (d > 0.0) {
            if (d > scale_) {
                const double ratio = scale_ / d;
                ssq_ = 1.0 + ssq_ * ratio * ratio;
                scale_ = d;
            } else {
                const double ratio = d / scale_;
                ssq_ += ratio * ratio;
            }
        }
    }
    double rms(int32_t count) const {
        if (sawNaN_) return std::numeric_limits<double>::quiet_NaN();
        if (sawInfinity_) return std::numeric_limits<double>::infinity();
        return scale_ * std::sqrt(ssq_ / static_cast<double>(count));
    }
    double maximum() const {
        if (sawNaN_) return std::numeric_limits<double>::quiet_NaN();
        if (sawInfinity_) return std::numeric_limits<double>::infinity();
        return scale_;
    }

  private:
    double scale_ = 0.0;
    double ssq_ = 0.0;
    bool sawNaN_ = false;
    bool sawInfinity_ = false;
};

}  // namespace

extern "C" int32_t jmath_xformResiduals(const jmath_xform *xform, const jmath_vect *dstPoints,
                                        const jmath_vect *srcPoints, int32_t count, double *distances, double *rms,
                                        double *maximum) {
    if (xform == nullptr || (count > 0 && (dstPoints == nullptr || srcPoints == nullptr)))
        return JMATH_ERR_NULL_ARGUMENT;
    if (count <= 0) {
        if (rms != nullptr) *rms = 0.0;
        if (maximum != nullptr) *maximum = 0.0;
        return JMATH_OK;
    }

    // An object that cannot map at all (a deformation whose solve fails) is
    // found once here, not once per chunk: every pair fails with its code.
    int32_t firstFailure = orbnlxf::readyToMap(xform);
    if (firstFailure < 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (distances != nullptr) {
            for (int32_t i = 0; i < count; ++i) distances[i] = nan;
        }
        if (rms != nullptr) *rms = nan;
        if (maximum != nullptr) *maximum = nan;
        return firstFailure;
    }
    Accumulator sum;
    jmath_vect mapped[kChunk];
    for (int32_t start = 0; start < count; start += kChunk) {
        const int32_t n = count - start < kChunk ? count - start : kChunk;
        // A failing point comes back as (NaN, NaN): its distance is NaN.
        const int32_t result = jmath_xformBatch_mapPoints(xform, srcPoints + start, mapped, n, nullptr);
        if (result < 0 && firstFailure >= 0) firstFailure = result;
        for (int32_t i = 0; i < n; ++i) {
            const jmath_vect &target = dstPoints[start + i];
            const double dx = mapped[i].x - target.x, dy = mapped[i].y - target.y;
            // hypot(inf, NaN) is inf; a NaN coordinate must give NaN.
            const double d = std::isnan(dx) || std::isnan(dy) ? std::numeric_limits<double>::quiet_NaN()
                                                               : std::hypot(dx, dy);
            if (distances != nullptr) distances[start + i] = d;
            sum.add(d);
        }
    }
    if (rms != nullptr) *rms = sum.rms(count);
    if (maximum != nullptr) *maximum = sum.maximum();
    return firstFailure;
}
