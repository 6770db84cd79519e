/* Test control of the orbmath stand-in. Never included by the library. */
#ifndef ORBMATH_ORBMATH_TESTING_H
#define ORBMATH_ORBMATH_TESTING_H

#include <orbmath/orbmath.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Base objects constructed by jmath_xform_constructStandard and not yet
 * destructed, over all classes and threads. */
ORBMATH_API int64_t jmath_testing_liveObjects(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBMATH_ORBMATH_TESTING_H */
