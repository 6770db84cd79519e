/*
 * orbnlxf: result codes, the export macro, and the generic handle entry
 * points that put a copy of a transform into an orbmath handle or test the
 * class of the transform a handle holds.
 *
 * Every function returns an int32 result code: zero or positive is success
 * (codes of the sibling libraries are passed on unchanged, so test the sign),
 * negative is failure.
 */
#ifndef ORBNLXF_XFORMHANDLES_H
#define ORBNLXF_XFORMHANDLES_H

#include <stdint.h>

#include <orbmath/orbmath.h>

#if defined(_WIN32)
#  if defined(ORBNLXF_BUILD)
#    define ORBNLXF_API __declspec(dllexport)
#  else
#    define ORBNLXF_API __declspec(dllimport)
#  endif
#else
#  define ORBNLXF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* JMATH_OK (0) and JMATH_ERR_SINGULAR come from the math family's header. */

/* The sign test every caller needs: positive codes passed on from the sibling
 * libraries are successes too. The argument is evaluated once. */
#ifndef JMATH_FAILED
#define JMATH_FAILED(r) ((int32_t)(r) < 0)
#endif
#ifndef JMATH_SUCCEEDED
#define JMATH_SUCCEEDED(r) ((int32_t)(r) >= 0)
#endif

/* A transform or matrix that cannot be inverted or used: a polar transform
 * not set up or of radius 0, a singular homography, a collapsed point set. */
#ifndef JMATH_ERR_SINGULAR
#define JMATH_ERR_SINGULAR ((int32_t)0x80000582u)
#endif
/* A point on, or within a relative 1e-15 of, the line a homography sends to
 * infinity; a point set with no spread. */
#define JMATH_ERR_DEGENERATE ((int32_t)0x80000583u)
/* A polynomial transform of order 2 or more linearised without a point. */
#define JMATH_ERR_NEEDS_POINT ((int32_t)0x80000585u)
/* A polynomial order above 5; a rectangle asked of an inverse polar transform. */
#define JMATH_ERR_UNSUPPORTED ((int32_t)0x80000586u)
/* A deformation smoothness that is not >= 0. */
#define JMATH_ERR_NEGATIVE_SMOOTHNESS ((int32_t)0x80000587u)
/* A deformation with fewer than 3 pairs or active points, or no control points. */
#define JMATH_ERR_FEW_ACTIVE_POINTS ((int32_t)0x80000588u)
/* A perspective fit from fewer than 4 point pairs. */
#define JMATH_ERR_FEW_POINTS ((int32_t)0x80000589u)
/* A polynomial order below 1. */
#define JMATH_ERR_BAD_ORDER ((int32_t)0x80000591u)
/* Fewer point pairs than monomials of the polynomial order. */
#define JMATH_ERR_FEW_POINTS_FOR_ORDER ((int32_t)0x80000592u)
/* Non-finite or all-zero source points, a non-converging decomposition or a
 * non-finite coefficient in the polynomial fit. */
#define JMATH_ERR_BAD_POINTS ((int32_t)0x80000593u)
/* A polar transform composed with a linear transform of unequal x and y scales. */
#define JMATH_ERR_NONUNIFORM_SCALE ((int32_t)0x80000596u)
/* A robust fit found no model with at least a minimal sample of inliers
 * (include/orbnlxf/xformRobust.h). */
#define JMATH_ERR_NO_CONSENSUS ((int32_t)0x80000597u)
/* A stored form (include/orbnlxf/xformSerial.h) that is malformed, truncated,
 * or of a version or class this reader does not know. */
#define JMATH_ERR_BAD_FORMAT ((int32_t)0x80000598u)
/* No candidate smoothness of a data-driven spline gave a finite score
 * (include/orbnlxf/xformDeformAuto.h). */
#define JMATH_ERR_NO_SMOOTHNESS ((int32_t)0x80000599u)

typedef struct jmath_xformDeform jmath_xformDeform;
typedef struct jmath_xformPerspective jmath_xformPerspective;
typedef struct jmath_xformPolar jmath_xformPolar;
typedef struct jmath_xformPoly jmath_xformPoly;

/* Put a heap copy of the transform into the handle (construct: the handle is
 * storage; assign: it is replaced only on success), through orbmath. */
ORBNLXF_API int32_t jmath_xformPtrh_constructDeform(jmath_xformPtrh *handle, const jmath_xformDeform *xform);
ORBNLXF_API int32_t jmath_xformPtrh_assignDeform(jmath_xformPtrh *handle, const jmath_xformDeform *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_constructDeform(jmath_xformPtrhConst *handle, const jmath_xformDeform *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_assignDeform(jmath_xformPtrhConst *handle, const jmath_xformDeform *xform);
ORBNLXF_API int32_t jmath_xformPtrh_constructPerspective(jmath_xformPtrh *handle,
                                                         const jmath_xformPerspective *xform);
ORBNLXF_API int32_t jmath_xformPtrh_assignPerspective(jmath_xformPtrh *handle, const jmath_xformPerspective *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_constructPerspective(jmath_xformPtrhConst *handle,
                                                              const jmath_xformPerspective *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_assignPerspective(jmath_xformPtrhConst *handle,
                                                           const jmath_xformPerspective *xform);
ORBNLXF_API int32_t jmath_xformPtrh_constructPolar(jmath_xformPtrh *handle, const jmath_xformPolar *xform);
ORBNLXF_API int32_t jmath_xformPtrh_assignPolar(jmath_xformPtrh *handle, const jmath_xformPolar *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_constructPolar(jmath_xformPtrhConst *handle, const jmath_xformPolar *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_assignPolar(jmath_xformPtrhConst *handle, const jmath_xformPolar *xform);
ORBNLXF_API int32_t jmath_xformPtrh_constructPoly(jmath_xformPtrh *handle, const jmath_xformPoly *xform);
ORBNLXF_API int32_t jmath_xformPtrh_assignPoly(jmath_xformPtrh *handle, const jmath_xformPoly *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_constructPoly(jmath_xformPtrhConst *handle, const jmath_xformPoly *xform);
ORBNLXF_API int32_t jmath_xformPtrhConst_assignPoly(jmath_xformPtrhConst *handle, const jmath_xformPoly *xform);
/* The class identity tests: 1 when the handle holds an object of the class
 * (judged by its operation table, not its name), 0 for an empty handle or any
 * other class. The out argument is not written when the handle query fails. */
ORBNLXF_API int32_t jmath_xformPtrhConst_getIsDeform(const jmath_xformPtrhConst *handle, int32_t *isDeform);
ORBNLXF_API int32_t jmath_xformPtrhConst_getIsPerspective(const jmath_xformPtrhConst *handle,
                                                          int32_t *isPerspective);
ORBNLXF_API int32_t jmath_xformPtrhConst_getIsPolar(const jmath_xformPtrhConst *handle, int32_t *isPolar);
/* 0 also for the affine transform an order-1 polynomial's inverse puts in a
 * handle: that is an orbmath linear transform. */
ORBNLXF_API int32_t jmath_xformPtrhConst_getIsPoly(const jmath_xformPtrhConst *handle, int32_t *isPoly);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMHANDLES_H */
