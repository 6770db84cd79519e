// The fits normalise points in place, so they work on copies of the caller's
// arrays in blocks of their own.
#pragma once

#include "framework/cleanup.h"

#include <orbmath/orbmath.h>

namespace orbnlxf {

// *copy = a new orbsys block holding points[0 .. count-1], registered to be
// freed in every case. count >= 1.
template <int32_t Capacity>
int32_t copyPoints(CleanupList<Capacity> &cleanup, int32_t label, const jmath_vect *points, int32_t count,
                   jmath_vect **copy) {
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(jmath_vect);
    int32_t result = jsys_memory_alloc_internal(bytes, copy);
    if (result < 0) return result;
    cleanup.add(label, JSYS_CLEANUP_FREE_ALWAYS, copy, jsys_memory_free_internal);
    return jsys_memory_copy(bytes, points, *copy);
}

}  // namespace orbnlxf
