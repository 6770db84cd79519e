/* orbmthl: scalar helpers of the math family. */
#ifndef ORBMTHL_ORBMTHL_H
#define ORBMTHL_ORBMTHL_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ORBMTHL_BUILD)
#    define ORBMTHL_API __declspec(dllexport)
#  else
#    define ORBMTHL_API __declspec(dllimport)
#  endif
#else
#  define ORBMTHL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when |a - b| <= eps. A NaN anywhere gives 0; equal infinities give
 * nonzero. */
ORBMTHL_API int32_t jmath_double_epsilonEqual(double a, double b, double eps);

#ifdef __cplusplus
}
#endif

#endif /* ORBMTHL_ORBMTHL_H */
