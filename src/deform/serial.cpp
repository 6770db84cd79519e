// The deformation's stored form: its defining data only (smoothness, control
// points, targets, active flags). The reader solves the spline with init and
// update, the very calls that built the object written, so the loaded object
// maps to the same bits; its cost is that of a fresh solve, O(n^3).
#include "deform/spline.h"
#include "framework/cleanup.h"
#include "serial/format.h"

#include <orbnlxf/xformDeform.h>

#include <cmath>

namespace {

namespace serial = orbnlxf::serial;
using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

constexpr uint64_t kFixedSize = 8 + 4;
constexpr uint64_t kPointSize = 4 * 8 + 4;

bool finite(const jmath_vect &p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

extern "C" {

int32_t jmath_xformDeform_serialize(const jmath_xformDeform *self, void *buffer, size_t capacity, size_t *size) {
    if (self->isSolved == orbnlxf::kDeformAwaitingTargets) return JMATH_ERR_SINGULAR;
    const int32_t n = self->numPoints;
    return serial::writeStored(
        JMATH_XFORM_CLASS_DEFORM, kFixedSize + kPointSize * static_cast<uint64_t>(n),
        [self, n](serial::Writer &w) {
            w.f64(self->smoothness);
            w.i32(n);
            for (int32_t i = 0; i < n; ++i) {
                w.f64(self->controlPoints[i].x);
                w.f64(self->controlPoints[i].y);
                w.f64(self->targetPoints[i].x);
                w.f64(self->targetPoints[i].y);
                w.i32(self->activeFlags[i] != 0 ? 1 : 0);
            }
        },
        buffer, capacity, size);
}

int32_t jmath_xformDeform_constructSerialized(jmath_xformDeform *self, const void *buffer, size_t length) {
    serial::Stored stored{};
    int32_t result = serial::openStoredOf(buffer, length, JMATH_XFORM_CLASS_DEFORM, &stored);
    if (result < 0) return result;
    serial::Reader r(stored.payload, stored.payloadLength);
    double smoothness = 0.0;
    int32_t n = 0;
    if (!r.f64(&smoothness) || !r.i32(&n)) return JMATH_ERR_BAD_FORMAT;
    if (n < 0) return JMATH_ERR_BAD_FORMAT;
    // The count is checked against the bytes before anything is allocated
    // for it: a short buffer cannot ask for a large block.
    if (!serial::payloadLengthFits(stored, kFixedSize + kPointSize * static_cast<uint64_t>(n)))
        return JMATH_ERR_BAD_FORMAT;
    if (!(smoothness >= 0.0)) return JMATH_ERR_NEGATIVE_SMOOTHNESS;

    CleanupList<4> cleanup;
    jmath_vect *controls = nullptr, *targets = nullptr;
    int32_t *flags = nullptr;
    if (n > 0) {
        const uint64_t count = static_cast<uint64_t>(n);
        result = jsys_memory_alloc_internal(count * sizeof(jmath_vect), &controls);
        if (result < 0) return cleanup.finish(result);
        cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &controls, jsys_memory_free_internal);
        result = jsys_memory_alloc_internal(count * sizeof(jmath_vect), &targets);
        if (result < 0) return cleanup.finish(result);
        cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &targets, jsys_memory_free_internal);
        result = jsys_memory_alloc_internal(count * sizeof(int32_t), &flags);
        if (result < 0) return cleanup.finish(result);
        cleanup.add(2, JSYS_CLEANUP_FREE_ALWAYS, &flags, jsys_memory_free_internal);
    }
    for (int32_t i = 0; i < n; ++i) {
        r.f64(&controls[i].x);
        r.f64(&controls[i].y);
        r.f64(&targets[i].x);
        r.f64(&targets[i].y);
        r.i32(&flags[i]);
        if (flags[i] != 0 && flags[i] != 1) return cleanup.finish(JMATH_ERR_BAD_FORMAT);
        // An inactive target is never read: it is kept as stored.
        if (!finite(controls[i]) || (flags[i] != 0 && !finite(targets[i])))
            return cleanup.finish(JMATH_ERR_BAD_FORMAT);
    }

    result = jmath_xformDeform_construct(self);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(3, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, self,
                releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    self->smoothness = smoothness;
    if (n == 0) return cleanup.finish(result);
    result = jmath_xformDeform_init(self, controls, n, smoothness);
    if (result < 0) return cleanup.finish(result);
    result = jmath_xformDeform_update(self, targets, flags);
    return cleanup.finish(result);
}

}  // extern "C"
