// The deformation's inverse: the spline through its active pairs with the
// roles of control points and targets exchanged, left unsolved (its first
// use, or a handle slot, solves it).
//
// Only active pairs take part: an inactive point's target is never read
// (the promise of update), so it may hold anything, NaN included, and it
// must not shape the inverse's frames or system either. The inverse holds
// the m active pairs in their order, all active, with self's smoothness.

#include "deform/spline.h"

#include "framework/cleanup.h"

#include <cstdint>

extern "C" {

// Assembled in a local object and then assigned, so inverse may be self and
// a failure leaves it as it was. Nothing is solved here.
int32_t jmath_xformDeform_getInverse(const jmath_xformDeform *self, jmath_xformDeform *inverse) {
    const int32_t n = self->numPoints;
    if (n > 0 && self->isSolved == orbnlxf::kDeformAwaitingTargets) return JMATH_ERR_SINGULAR;
    int32_t active = 0;
    for (int32_t i = 0; i < n; ++i) active += self->activeFlags[i] != 0 ? 1 : 0;
    // No spline through fewer pairs; without control points the inverse is
    // the identity, which the assignment below makes it.
    if (n > 0 && active < 3) return JMATH_ERR_FEW_ACTIVE_POINTS;

    orbnlxf::CleanupList<1> cleanup;
    jmath_xformDeform swapped;
    int32_t result = jmath_xformDeform_construct(&swapped);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &swapped,
                orbnlxf::releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    if (n > 0) {
        const uint64_t pointBytes = static_cast<uint64_t>(active) * sizeof(jmath_vect);
        result = jsys_memory_alloc_internal(pointBytes, &swapped.controlPoints);
        if (result < 0) return cleanup.finish(result);
        result = jsys_memory_alloc_internal(pointBytes, &swapped.targetPoints);
        if (result < 0) return cleanup.finish(result);
        result = jsys_memory_alloc_internal(static_cast<uint64_t>(active) * sizeof(int32_t), &swapped.activeFlags);
        if (result < 0) return cleanup.finish(result);
        for (int32_t i = 0, k = 0; i < n; ++i) {
            if (self->activeFlags[i] == 0) continue;
            swapped.controlPoints[k] = self->targetPoints[i];
            swapped.targetPoints[k] = self->controlPoints[i];
            swapped.activeFlags[k] = 1;
            ++k;
        }
        swapped.numPoints = active;
        swapped.isSolved = orbnlxf::kDeformUnsolved;
        swapped.smoothness = self->smoothness;
    }
    result = jmath_xformDeform_assign(inverse, &swapped);
    return cleanup.finish(result);
}

}  // extern "C"
