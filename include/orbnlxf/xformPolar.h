/*
 * The polar transform: unwraps an annulus (a ring sector around a centre) of
 * the image plane into a rectangle, and maps back.
 *
 * In the unwrapped plane x is arc length along the outer radius R, measured
 * from the start angle, and y is the distance inward from the outer circle
 * (y = 0 on it, y = R at the centre). One object holds one direction: forward
 * (image to unwrapped) after jmath_xformPolar_assignAnnulus, flipped by
 * jmath_xformPolar_getInverse.
 *
 * An object is valid once an annulus is assigned and while its working outer
 * radius is finite and nonzero and its working centre and both working
 * angles are finite (the inner radius is not looked at); mapping (one point
 * or a batch), inversion, linearisation, the linearity test, area and
 * rectangle conversion fail with JMATH_ERR_SINGULAR on an invalid object and
 * then write nothing (a batch writes NaN for every point).
 *
 * Mapping, area mapping, rectangle conversion, the linearity test and
 * linearisation only read the object: several threads may use one object at
 * once for these.
 *
 * Result codes. Each function lists the failures it can return (null
 * pointers are the caller's obligation); one that lists none never fails.
 * Nothing here allocates but the generic operations: the inversion into a
 * handle fails with JMATH_ERR_SINGULAR on an invalid object and with
 * JSYS_ERR_OUT_OF_MEMORY, the handle unchanged either way. The generic
 * linearity slot answers 0 for any object, valid or not. Mapping is plain
 * arithmetic: coordinates or radii near the top of the double range give
 * infinities, and NaN coordinates NaN results.
 */
#ifndef ORBNLXF_XFORMPOLAR_H
#define ORBNLXF_XFORMPOLAR_H

#include <orbnlxf/xformHandles.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A ring sector. Angles are those of atan2(y - centerY, x - centerX), in
 * radians. */
typedef struct jmath_xformPolarAnnulus {
    double centerX;
    double centerY;
    double innerRadius;
    double outerRadius;
    double startAngle;
    double endAngle;
    int32_t isAngleIncreasing; /* nonzero: from startAngle towards larger angles */
    int32_t extraFlag;         /* carried along, never interpreted */
} jmath_xformPolarAnnulus;

/* A rectangle of the unwrapped plane. */
typedef struct jmath_xformPolarRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} jmath_xformPolarRect;

struct jmath_xformPolar {
    jmath_xform base;
    jmath_xformPolarAnnulus annulus; /* as last assigned; composition keeps it */
    /* Working fields, what the mapping uses. */
    double startAngle;  /* unwrapped x is 0 here */
    double endAngle;    /* within the turn after startAngle */
    double innerRadius;
    double outerRadius; /* R */
    double centerX;
    double centerY;
    int32_t isInitialized;
    int32_t isInverse; /* 0 forward, 1 unwrapped to image */
};

/* Constructs in caller storage: uninitialised (invalid), forward, all zero but
 * annulus.isAngleIncreasing = annulus.extraFlag = 1. construct,
 * constructCopy, destruct and assign never fail. */
ORBNLXF_API int32_t jmath_xformPolar_construct(jmath_xformPolar *xform);
ORBNLXF_API int32_t jmath_xformPolar_constructCopy(jmath_xformPolar *xform, const jmath_xformPolar *source);
ORBNLXF_API int32_t jmath_xformPolar_destruct(jmath_xformPolar *xform);
/* xform and source may be the same object. */
ORBNLXF_API int32_t jmath_xformPolar_assign(jmath_xformPolar *xform, const jmath_xformPolar *source);

/* Sets the forward transform of the annulus. Never fails and validates
 * nothing: a zero or non-finite outer radius, or a non-finite centre or
 * angle, is stored and makes later operations fail. */
ORBNLXF_API int32_t jmath_xformPolar_assignAnnulus(jmath_xformPolar *xform, const jmath_xformPolarAnnulus *annulus);

/* xform = source adjusted by linear: the centre moves by the translation
 * mapped through source, both angles turn by the rotation, both radii scale
 * by the (uniform) scale. JMATH_ERR_SINGULAR for an uninitialised source,
 * JMATH_ERR_NONUNIFORM_SCALE when the x and y scales differ by more than
 * 1e-15 (NaN scales included), and JMATH_ERR_SINGULAR too when a translation
 * must be mapped through an invalid source or when the result would be
 * invalid (a non-finite translation, or a translation or scale that carries
 * the centre or a radius beyond the double range); xform is unchanged on
 * failure. */
ORBNLXF_API int32_t jmath_xformPolar_assignCompose(jmath_xformPolar *xform, const jmath_xformPolar *source,
                                                   const jmath_xformLinear *linear);

/* inverse = xform with the direction flipped; the two may be one object.
 * JMATH_ERR_SINGULAR, inverse untouched, for an invalid xform. */
ORBNLXF_API int32_t jmath_xformPolar_getInverse(const jmath_xformPolar *xform, jmath_xformPolar *inverse);

/* isLinear = 0 for a valid object; JMATH_ERR_SINGULAR, nothing written, for
 * an invalid one. */
ORBNLXF_API int32_t jmath_xformPolar_getIsLinear(const jmath_xformPolar *xform, int32_t *isLinear);

/* The linear transform at `at`: translation = the mapped point itself;
 * matrix = the rotation by the image angle of `at` (forward) or the identity
 * (inverse). JMATH_ERR_SINGULAR, nothing written, for an invalid object. */
ORBNLXF_API int32_t jmath_xformPolar_getLinearXform(const jmath_xformPolar *xform, const jmath_vect *at,
                                                    jmath_xformLinear *linear);

/* mappedArea = the image area of an unwrapped area at the unwrapped point
 * `at` (only at.y is read), in the frame of the assigned annulus.
 * JMATH_ERR_SINGULAR, nothing written, for an invalid object. */
ORBNLXF_API int32_t jmath_xformPolar_mapArea(const jmath_xformPolar *xform, const jmath_vect *at, double area,
                                             double *mappedArea);

/* Maps in the object's direction; in and out may be the same point.
 * JMATH_ERR_SINGULAR, nothing written, for an invalid object. */
ORBNLXF_API int32_t jmath_xformPolar_mapPoint(const jmath_xformPolar *xform, const jmath_vect *in,
                                              jmath_vect *out);

/* The annulus covered by a rectangle of the unwrapped plane, expressed in
 * the frame of the assigned annulus. JMATH_ERR_UNSUPPORTED for an inverse
 * object (tested before validity), JMATH_ERR_SINGULAR for an invalid one;
 * annulus untouched on either. */
ORBNLXF_API int32_t jmath_xformPolar_mapRectToAnnulus(const jmath_xformPolar *xform,
                                                      const jmath_xformPolarRect *rect,
                                                      jmath_xformPolarAnnulus *annulus);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMPOLAR_H */
