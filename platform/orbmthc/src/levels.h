// The dense kernels of each instruction-set level, as tables of the entry
// points of one level's units (table.cpp, compiled per level), and the
// choice between them (dispatch.cpp, compiled once).
#pragma once

#include <orbmthc/orbmthc_testing.h>

namespace orbmthc {

#define ORBMTHC_DECLARE_ENTRY(name, params, args) int32_t jmath_nmmatrix_##name params;
#define ORBMTHC_DECLARE_LEVEL(level)                                       \
    namespace level {                                                      \
    namespace entry {                                                      \
    ORBMTHC_DISPATCHED_KERNELS(ORBMTHC_DECLARE_ENTRY)                      \
    }                                                                      \
    extern const orbmthc_levelKernels kKernels;                            \
    }

// Each level's namespace is inline in that level's own units (internal.h);
// elsewhere it is named explicitly.
ORBMTHC_DECLARE_LEVEL(baseline)
ORBMTHC_DECLARE_LEVEL(avx2)
ORBMTHC_DECLARE_LEVEL(avx512)

#undef ORBMTHC_DECLARE_LEVEL
#undef ORBMTHC_DECLARE_ENTRY

}  // namespace orbmthc
