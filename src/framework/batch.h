// What every class's batch entry point shares: the rules for failing points
// (see include/orbnlxf/xformBatch.h) and the class identities the generic
// dispatcher recognises objects by.
#pragma once

#include <orbnlxf/xformHandles.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace orbnlxf {

// The result of a batch in which `failed` points failed, all with `code`.
inline int32_t finishBatch(size_t failed, int32_t code, int32_t *failedCount) {
    if (failedCount != nullptr) *failedCount = static_cast<int32_t>(failed);
    return failed == 0 ? JMATH_OK : code;
}

// An object that cannot map at all: every point fails with its code.
inline int32_t failWholeBatch(jmath_vect *out, int32_t count, int32_t code, int32_t *failedCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int32_t i = 0; i < count; ++i) out[i] = jmath_vect{nan, nan};
    return finishBatch(static_cast<size_t>(count), code, failedCount);
}

// The class of an object by the xform-ops table it carries, the identity the
// handle tests use: each function is defined beside its class's tables and
// answers null for an object of any other class.
const jmath_xformPolar *polarObjectOf(const jmath_xform *xform);
const jmath_xformPerspective *perspectiveObjectOf(const jmath_xform *xform);
const jmath_xformPoly *polyObjectOf(const jmath_xform *xform);
const jmath_xformDeform *deformObjectOf(const jmath_xform *xform);

// Prepares an object for mapping many points in several calls: an unsolved
// deformation is solved now, once, instead of by each call, and one that
// cannot be solved (or has no targets yet) answers with its code at once.
// 0 for every other object. Defined beside the dispatcher.
int32_t readyToMap(const jmath_xform *xform);

}  // namespace orbnlxf
