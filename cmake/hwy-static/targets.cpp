// What Highway's runtime library would answer when every unit is compiled
// for one instruction set (HWY_COMPILE_ONLY_STATIC): that set is the only
// target there is, so there is nothing to detect, choose or disable. A
// processor without it cannot run the program at all.

#include <hwy/base.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef HWY_COMPILE_ONLY_STATIC
#error "only for builds that compile Highway code for the static target alone"
#endif

namespace hwy {

int64_t SupportedTargets() { return HWY_STATIC_TARGET; }

void DisableTargets(int64_t /*disabled_targets*/) {}

void SetSupportedTargetsForTest(int64_t /*targets*/) {}

void Abort(const char *file, int line, const char *format, ...) {
    std::fprintf(stderr, "Abort at %s:%d: ", file, line);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace hwy
