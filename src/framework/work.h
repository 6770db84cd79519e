// A call's work storage, taken in one step and given back on every path.
//
//   const WorkMatrix work[3] = {{&a}, {&b}, {&c}};
//   int32_t result = takeWork(cleanup, 0, work);
//   if (result < 0) return cleanup.finish(result);
//
// Each piece is acquired in turn and, the moment it is held, registered to be
// released on every path (labels firstLabel on), so that a failure part-way
// leaves what was taken to the caller's finish. A piece type says how:
// acquire() and target() for the record, its kind and release as static
// members.
#pragma once

#include "cleanup.h"

#include <orbmath/orbmath.h>
#include <orbmthc/orbmthc.h>
#include <orbsys/orbsys.h>

#include <cstdint>

namespace orbnlxf {

template <int32_t Capacity, class Piece, int32_t Count>
int32_t takeWork(CleanupList<Capacity> &cleanup, int32_t firstLabel, const Piece (&pieces)[Count]) {
    for (int32_t k = 0; k < Count; ++k) {
        const int32_t result = pieces[k].acquire();
        if (result < 0) return result;
        cleanup.add(firstLabel + k, Piece::kKind, pieces[k].target(), Piece::release);
    }
    return JSYS_OK;
}

// An orbmthc matrix: constructed empty, destructed on every path.
struct WorkMatrix {
    jmath_nmmatrix *matrix;
    static constexpr int32_t kKind = JSYS_CLEANUP_DESTRUCT_ALWAYS;
    static constexpr jsys_releaseFn release = releaseAs<jmath_nmmatrix, jmath_nmmatrix_destruct>;
    int32_t acquire() const { return jmath_nmmatrix_construct(matrix); }
    void *target() const { return matrix; }
};

// *block = a new orbsys block of count points, registered to be freed on
// every path (labelled label); its contents are the caller's to write.
template <int32_t Capacity>
int32_t reservePoints(CleanupList<Capacity> &cleanup, int32_t label, int32_t count, jmath_vect **block) {
    const int32_t result = jsys_memory_alloc_internal(static_cast<uint64_t>(count) * sizeof(jmath_vect), block);
    if (result < 0) return result;
    cleanup.add(label, JSYS_CLEANUP_FREE_ALWAYS, block, jsys_memory_free_internal);
    return result;
}

// *copy = a new orbsys block holding points[0 .. count-1], registered as
// reservePoints registers it. count >= 1.
template <int32_t Capacity>
int32_t copyPoints(CleanupList<Capacity> &cleanup, int32_t label, const jmath_vect *points, int32_t count,
                   jmath_vect **copy) {
    const int32_t result = reservePoints(cleanup, label, count, copy);
    if (result < 0) return result;
    return jsys_memory_copy(static_cast<uint64_t>(count) * sizeof(jmath_vect), points, *copy);
}

}  // namespace orbnlxf
