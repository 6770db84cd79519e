// What the perspective fits share: copies of the caller's points (the fits
// normalise in place) and work matrices released on every path.
#pragma once

#include "framework/cleanup.h"

#include <orbmath/orbmath.h>
#include <orbmthc/orbmthc.h>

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

// Constructs each matrix and registers its destruct, labels firstLabel on.
template <int32_t Capacity, int32_t Count>
int32_t constructWorkMatrices(CleanupList<Capacity> &cleanup, int32_t firstLabel, jmath_nmmatrix *(&matrices)[Count]) {
    for (int32_t k = 0; k < Count; ++k) {
        const int32_t result = jmath_nmmatrix_construct(matrices[k]);
        if (result < 0) return result;
        cleanup.add(firstLabel + k, JSYS_CLEANUP_DESTRUCT_ALWAYS, matrices[k],
                    releaseAs<jmath_nmmatrix, jmath_nmmatrix_destruct>);
    }
    return JMATH_OK;
}

}  // namespace orbnlxf
