// The robust fits' options: their defaults and the checks every fit makes.

#include "robust/engine.h"

#include <cmath>

namespace {

constexpr double kDefaultThreshold = 3.0;
constexpr double kDefaultConfidence = 0.999;
constexpr int32_t kDefaultMaxIterations = 100000;
// Bits outside this mask make readOptions refuse the options, so a new flag must be added here
// before callers can set it.
constexpr int32_t kKnownFlags = JMATH_ROBUST_ORDERED | JMATH_ROBUST_NO_REFINE;

}  // namespace

extern "C" int32_t jmath_xformRobustOptions_init(jmath_xformRobustOptions *options) {
    if (options == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *options = jmath_xformRobustOptions{kDefaultThreshold, kDefaultConfidence, 0u, kDefaultMaxIterations, 0};
    return JMATH_OK;
}

namespace orbnlxf::robust {

int32_t readOptions(const jmath_xformRobustOptions *options, jmath_xformRobustOptions *out) {
    jmath_xformRobustOptions o;
    jmath_xformRobustOptions_init(&o);
    // The caller's struct replaces the defaults whole, not field by field: a zeroed struct is
    // refused for its zero threshold.
    if (options != nullptr) o = *options;
    // Written so that NaN fails each test.
    const bool thresholdOk = std::isfinite(o.threshold) && o.threshold > 0.0;
    const bool confidenceOk = o.confidence > 0.0 && o.confidence < 1.0;
    // Clearing the known bits leaves only unknown ones. *out is written after every check, so a
    // refusal leaves it untouched.
    if (!thresholdOk || !confidenceOk || o.maxIterations < 1 || (o.flags & ~kKnownFlags) != 0)
        return JMATH_ERR_BAD_ARGUMENT;
    *out = o;
    return JMATH_OK;
}

}  // namespace orbnlxf::robust
