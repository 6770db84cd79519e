// The C entry points of the dense kernels, each a call through the table of
// one instruction-set level, chosen once per process.
//
// The choice is a function-local constant: C++ initialises it exactly once,
// on the first call, and makes every other thread that arrives meanwhile wait
// for it (the initialisation of a block-scope static is thread-safe), so
// there is no state that a caller can see change, and no lock after that.
// The processor's features are read with the compiler's CPU query, which
// also checks that the operating system saves the wide registers.
//
// Levels: ORBMTHC_HAVE_AVX2 / ORBMTHC_HAVE_AVX512 say which the build
// compiled; ORBMTHC_FORCED_LEVEL (a name) caps the choice, for tests.

#include "levels.h"

#include <cstring>

namespace orbmthc {
namespace {

struct Level {
    const char *name;
    const orbmthc_levelKernels *kernels;
    bool (*supported)();
};

bool always() { return true; }

#if defined(ORBMTHC_HAVE_AVX2) || defined(ORBMTHC_HAVE_AVX512)
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif
#if defined(ORBMTHC_HAVE_AVX512)
bool hasAvx512() {
    return hasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif

// From the lowest level up.
const Level kLevels[] = {
    {"baseline", &baseline::kKernels, always},
#if defined(ORBMTHC_HAVE_AVX2)
    {"avx2", &avx2::kKernels, hasAvx2},
#endif
#if defined(ORBMTHC_HAVE_AVX512)
    {"avx512", &avx512::kKernels, hasAvx512},
#endif
};

// The highest level the processor runs, not above the forced one.
const Level *choose() {
    const Level *best = &kLevels[0];
    for (const Level &level : kLevels) {
        if (!level.supported()) break;
        best = &level;
#if defined(ORBMTHC_FORCED_LEVEL)
        if (std::strcmp(level.name, ORBMTHC_FORCED_LEVEL) == 0) break;
#endif
    }
    return best;
}

const Level &active() {
    static const Level *const chosen = choose();
    return *chosen;
}

}  // namespace
}  // namespace orbmthc

extern "C" {

#define ORBMTHC_DISPATCH_ENTRY(name, params, args) \
    ORBMTHC_API int32_t jmath_nmmatrix_##name params { return orbmthc::active().kernels->name args; }
ORBMTHC_DISPATCHED_KERNELS(ORBMTHC_DISPATCH_ENTRY)
#undef ORBMTHC_DISPATCH_ENTRY

ORBMTHC_API const orbmthc_levelKernels *orbmthc_testing_levelKernels(const char *level) {
    if (level == nullptr) return nullptr;
    for (const orbmthc::Level &l : orbmthc::kLevels) {
        if (std::strcmp(l.name, level) == 0) return l.supported() ? l.kernels : nullptr;
    }
    return nullptr;
}

ORBMTHC_API const char *orbmthc_testing_activeLevel(void) { return orbmthc::active().name; }

}  // extern "C"
