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

}  // namespace orbnlxf
