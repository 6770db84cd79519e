/*
 * orbnlxf: the version of the headers and a query for the version of the
 * library actually loaded. A program built against one release and run with
 * another can compare the two; the build reads the project's version from
 * the three numbers below, so they are the one place it is stated.
 */
#ifndef ORBNLXF_VERSION_H
#define ORBNLXF_VERSION_H

#include <orbnlxf/xformHandles.h>

#define ORBNLXF_VERSION_MAJOR 0
#define ORBNLXF_VERSION_MINOR 1
#define ORBNLXF_VERSION_PATCH 0

/* One comparable number, 10000 * major + 100 * minor + patch. */
#define ORBNLXF_VERSION \
    (ORBNLXF_VERSION_MAJOR * 10000 + ORBNLXF_VERSION_MINOR * 100 + ORBNLXF_VERSION_PATCH)

#define ORBNLXF_VERSION_STR_(x) #x
#define ORBNLXF_VERSION_STR(x) ORBNLXF_VERSION_STR_(x)
/* "major.minor.patch" */
#define ORBNLXF_VERSION_STRING                                                                    \
    ORBNLXF_VERSION_STR(ORBNLXF_VERSION_MAJOR) "." ORBNLXF_VERSION_STR(ORBNLXF_VERSION_MINOR) "." \
    ORBNLXF_VERSION_STR(ORBNLXF_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program is running with, as the macros
 * above would say for its headers. Any of the three pointers may be null
 * (that number is not written); always JMATH_OK. */
ORBNLXF_API int32_t jmath_xformLibrary_getVersion(int32_t *major, int32_t *minor, int32_t *patch);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_VERSION_H */
