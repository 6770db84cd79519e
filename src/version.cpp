// The version of the built library, from the header it was compiled with.

#include <orbnlxf/version.h>

int32_t jmath_xformLibrary_getVersion(int32_t *major, int32_t *minor, int32_t *patch) {
    if (major) *major = ORBNLXF_VERSION_MAJOR;
    if (minor) *minor = ORBNLXF_VERSION_MINOR;
    if (patch) *patch = ORBNLXF_VERSION_PATCH;
    return JMATH_OK;
}
