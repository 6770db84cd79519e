/*
 * orbmath: points, 2x2 matrices, affine transforms, the transform base object
 * with its generic operations, and shared handles to transforms.
 *
 * Every function returns an int32 result code (negative: failure).
 */
#ifndef ORBMATH_ORBMATH_H
#define ORBMATH_ORBMATH_H

#include <stdint.h>

#include <orbsys/orbsys.h>

#if defined(_WIN32)
#  if defined(ORBMATH_BUILD)
#    define ORBMATH_API __declspec(dllexport)
#  else
#    define ORBMATH_API __declspec(dllimport)
#  endif
#else
#  define ORBMATH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes shared by the whole math family. */
#ifndef JMATH_OK
#define JMATH_OK ((int32_t)0)
#endif
#ifndef JMATH_ERR_SINGULAR
#define JMATH_ERR_SINGULAR ((int32_t)0x80000582u)
#endif
/* orbmath's own: a required pointer was null. */
#define JMATH_ERR_NULL_ARGUMENT ((int32_t)0x80000480u)
/* orbmath's own: an operation the transform cannot perform. */
#define JMATH_ERR_NOT_SUPPORTED ((int32_t)0x80000481u)

/* UTF-16 code unit of type names. */
#ifdef __cplusplus
typedef char16_t jmath_char16;
#else
typedef uint_least16_t jmath_char16;
#endif

typedef struct jmath_vect {
    double x;
    double y;
} jmath_vect;

/* Row-major 2x2 matrix acting on column vectors: x' = a00*x + a01*y. */
typedef struct jmath_matrix {
    double a00;
    double a01;
    double a10;
    double a11;
} jmath_matrix;

/* Affine map p -> matrix*p + (tx, ty). */
typedef struct jmath_xformLinear {
    double tx;
    double ty;
    jmath_matrix matrix;
} jmath_xformLinear;

/* Shared handles to transforms of any class. */
typedef jstd_ptrh jmath_xformPtrh;
typedef jstd_ptrhConst jmath_xformPtrhConst;

typedef struct jmath_xform jmath_xform;

/* The generic operations of a transform class, in slot order. */
typedef struct jmath_xformOps {
    int32_t (*mapPoint)(const jmath_xform *self, const jmath_vect *in, jmath_vect *out);
    int32_t (*isLinear)(const jmath_xform *self, int32_t *isLinear);
    int32_t (*linearize)(const jmath_xform *self, const jmath_vect *at, jmath_xformLinear *linear);
    /* composed = self after inner (inner applied first). */
    int32_t (*compose)(const jmath_xform *self, const jmath_xform *inner, jmath_xformPtrh *composed);
    int32_t (*inverseIntoHandle)(const jmath_xform *self, jmath_xformPtrh *handle);
    int32_t (*cloneIntoHandle)(const jmath_xform *self, jmath_xformPtrh *handle);
} jmath_xformOps;

typedef struct jmath_interfaceOps {
    /* self may be null; out = the interface named typeName, or null. */
    int32_t (*queryInterfaceByTypename)(const jmath_xform *self, const jmath_char16 *typeName, const void **out);
    int32_t (*getTypename)(const jmath_xform *self, const jmath_char16 **typeName);
} jmath_interfaceOps;

/* The base object every transform begins with. */
struct jmath_xform {
    const jmath_xformOps *xformOps; /* first word: the class's xform-ops table */
    const jmath_interfaceOps *interfaceOps;
    jstd_shared shared; /* first word: the owner, i.e. the whole object */
};

/* ---- Base object ------------------------------------------------------- */

ORBMATH_API int32_t jmath_xform_constructStandard(jmath_xform *xform, void *owner, const jmath_xformOps *xformOps,
                                                  const jstd_sharedOps *sharedOps,
                                                  const jmath_interfaceOps *interfaceOps);
ORBMATH_API int32_t jmath_xform_destruct(jmath_xform *xform);
/* Base part of an assignment: the class (tables) and the shared part of the
 * destination stay; the source must be of the destination's class. */
ORBMATH_API int32_t jmath_xform_assign(jmath_xform *destination, const jmath_xform *source);
/* Dispatches to the object's own query (interface-ops slot 0). */
ORBMATH_API int32_t jmath_xform_queryInterfaceByTypename(const jmath_xform *self, const jmath_char16 *typeName,
                                                         const void **out);
/* The base's own answer: "jmath_xform" gives self, any other name null; both
 * succeed. A null self gives null. */
ORBMATH_API int32_t jmath_xform_queryInterfaceByTypenameFinal(const jmath_xform *self,
                                                              const jmath_char16 *typeName, const void **out);
ORBMATH_API int32_t jmath_xform_getTypename(const jmath_xform *self, const jmath_char16 **typeName);

/* ---- Generic operations through the tables ------------------------------ */

ORBMATH_API int32_t jmath_xform_mapPoint(const jmath_xform *self, const jmath_vect *in, jmath_vect *out);
ORBMATH_API int32_t jmath_xform_getIsLinear(const jmath_xform *self, int32_t *isLinear);
ORBMATH_API int32_t jmath_xform_getLinearXform(const jmath_xform *self, const jmath_vect *at,
                                               jmath_xformLinear *linear);
ORBMATH_API int32_t jmath_xform_compose(const jmath_xform *outer, const jmath_xform *inner,
                                        jmath_xformPtrh *composed);
ORBMATH_API int32_t jmath_xform_getInverseIntoHandle(const jmath_xform *self, jmath_xformPtrh *handle);
ORBMATH_API int32_t jmath_xform_cloneIntoHandle(const jmath_xform *self, jmath_xformPtrh *handle);

/* The default composition: a composed transform holding clones of both,
 * mapping through inner, then outer. On failure the handle is unchanged. */
ORBMATH_API int32_t jmath_xfcomposed_defaultCompose(const jmath_xform *outer, const jmath_xform *inner,
                                                    jmath_xformPtrh *composed);

/* ---- Handles ------------------------------------------------------------
 * The clone functions place a heap copy made by the object's clone slot in
 * the handle; the object may die afterwards. On failure an assign leaves the
 * handle unchanged and a construct leaves it empty (destructed).
 */

ORBMATH_API int32_t jmath_xformPtrh_construct(jmath_xformPtrh *handle);
ORBMATH_API int32_t jmath_xformPtrh_destruct(jmath_xformPtrh *handle);
ORBMATH_API int32_t jmath_xformPtrh_constructClone(jmath_xformPtrh *handle, const jmath_xform *xform);
ORBMATH_API int32_t jmath_xformPtrh_assignClone(jmath_xformPtrh *handle, const jmath_xform *xform);
/* The handle holds a new orbmath linear transform equal to the record. */
ORBMATH_API int32_t jmath_xformPtrh_assignLinear(jmath_xformPtrh *handle, const jmath_xformLinear *linear);
/* *xform = the held transform, or null. */
ORBMATH_API int32_t jmath_xformPtrh_get(const jmath_xformPtrh *handle, jmath_xform **xform);

ORBMATH_API int32_t jmath_xformPtrhConst_construct(jmath_xformPtrhConst *handle);
ORBMATH_API int32_t jmath_xformPtrhConst_destruct(jmath_xformPtrhConst *handle);
ORBMATH_API int32_t jmath_xformPtrhConst_constructClone(jmath_xformPtrhConst *handle, const jmath_xform *xform);
ORBMATH_API int32_t jmath_xformPtrhConst_assignClone(jmath_xformPtrhConst *handle, const jmath_xform *xform);
ORBMATH_API int32_t jmath_xformPtrhConst_get(const jmath_xformPtrhConst *handle, const jmath_xform **xform);

/* ---- Affine transforms -------------------------------------------------- */

ORBMATH_API int32_t jmath_xformLinear_initIdentity(jmath_xformLinear *linear);
ORBMATH_API int32_t jmath_xformLinear_initMatrixTransElements(jmath_xformLinear *linear, double a00, double a01,
                                                              double a10, double a11, double tx, double ty);
/* in and out may be the same point. */
ORBMATH_API int32_t jmath_xformLinear_mapPoint(const jmath_xformLinear *linear, const jmath_vect *in,
                                               jmath_vect *out);
/* source and destination may be the same record. JMATH_ERR_SINGULAR, nothing
 * written, when the determinant is zero or negligible beside the entries, or
 * when the inverse lies beyond the double range (or the translation is not
 * finite). */
ORBMATH_API int32_t jmath_xformLinear_getInverse(const jmath_xformLinear *source, jmath_xformLinear *destination);
/* out = a after b; out may be a or b. */
ORBMATH_API int32_t jmath_xformLinear_initCompose(jmath_xformLinear *out, const jmath_xformLinear *a,
                                                  const jmath_xformLinear *b);
/* Exact comparison of the six numbers. */
ORBMATH_API int32_t jmath_xformLinear_compareEqual(const jmath_xformLinear *a, const jmath_xformLinear *b,
                                                   int32_t *isEqual);
ORBMATH_API int32_t jmath_xformLinear_getIsIdentity(const jmath_xformLinear *linear, int32_t *isIdentity);

/* ---- 2x2 matrices ------------------------------------------------------- */

ORBMATH_API int32_t jmath_matrix_mapPoint(const jmath_matrix *matrix, const jmath_vect *in, jmath_vect *out);
/* Columns xScale*(cos xRotation, sin xRotation) and
 * yScale*(-sin yRotation, cos yRotation): with equal angles and unit scales,
 * the rotation by that angle. */
ORBMATH_API int32_t jmath_matrix_initRotationScale(jmath_matrix *matrix, const double *xRotation,
                                                   const double *yRotation, double xScale, double yScale);
/* The angle of the first column, atan2(a10, a00): phi for s*R(phi), s > 0. */
ORBMATH_API int32_t jmath_matrix_getRotation(const jmath_matrix *matrix, double *rotation);
/* Length of the first column: s for s*R(phi). */
ORBMATH_API int32_t jmath_matrix_getXScale(const jmath_matrix *matrix, double *xScale);
/* Length of the second column: s for s*R(phi). */
ORBMATH_API int32_t jmath_matrix_getYScale(const jmath_matrix *matrix, double *yScale);

ORBMATH_API int32_t jmath_vect_init(jmath_vect *out, double x, double y);

#ifdef __cplusplus
}
#endif

#endif /* ORBMATH_ORBMATH_H */
