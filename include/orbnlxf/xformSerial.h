/*
 * The stored form of a transform: every class of the library as bytes, and
 * back, the same on every platform.
 *
 * Layout. All numbers little-endian; doubles are their IEEE 754 bits, so a
 * round trip gives back the object bit for bit. A buffer is a 16-byte header
 * and a payload:
 *
 *     offset  size  field
 *          0     4  magic 0x8A 'O' 'X' 'F'
 *          4     1  format version of the writer (this library writes 1)
 *          5     1  oldest format version that can read the buffer
 *          6     2  class: JMATH_XFORM_CLASS_POLAR .. JMATH_XFORM_CLASS_DEFORM
 *          8     4  payload length in bytes
 *         12     4  CRC-32 (the zlib one) of header bytes 0 .. 11 and the payload
 *
 * Payloads (int32 and double fields, packed, in this order):
 *   polar        the annulus (centre x, y, inner and outer radius, start and
 *                end angle, isAngleIncreasing, extraFlag), the working start
 *                and end angle, inner and outer radius, centre x and y,
 *                isInitialized, isInverse: 112 bytes.
 *   perspective  the nine matrix elements in row order: 72 bytes.
 *   polynomial   order, fitOrder, usePreLinear, usePostLinear, preLinear and
 *                postLinear (tx, ty, m00, m01, m10, m11 each), then for order
 *                2 and more the forward and the inverse array,
 *                (order+1)(order+2)+1 doubles each. The derivative arrays are
 *                computed on load, as a fit computes them.
 *   deformation  smoothness, n, then per point control x, y, target x, y and
 *                the active flag: 12 + 36 n bytes. Only the defining data are
 *                stored; the reader solves the spline (one (n+3)-square
 *                inversion, O(n^3), and one update, O(n^2)), exactly as a
 *                fresh init and update on the same data, so the object maps
 *                to the same bits as the one written.
 *
 * Versions. A reader accepts a buffer whose oldest reading version is at most
 * its own. A later writer that only appends fields to a payload keeps the
 * oldest reading version at 1: this reader then reads the fields it knows,
 * checks that the payload holds at least those, and ignores the rest (still
 * covered by the checksum). A version-1 buffer's payload must have exactly
 * the length its fields give.
 *
 * Untrusted input. The readers check every length against what remains before
 * they read, and never read past `length`. A malformed buffer builds nothing
 * (the storage stays unconstructed, the handle unchanged) and gives:
 *   JMATH_ERR_BAD_FORMAT       fewer than 16 bytes, a wrong magic, a version
 *                              this reader does not know, an unknown class (or
 *                              another class than the constructor's), a payload
 *                              length that disagrees with the buffer or with
 *                              the fields, a wrong checksum, a flag other than
 *                              0 or 1, a non-finite number where the class
 *                              allows none (below), a negative point count;
 *   JMATH_ERR_BAD_ORDER        a polynomial order below 1;
 *   JMATH_ERR_UNSUPPORTED      a polynomial order or fit order above 5, or a
 *                              fit order below the order;
 *   JMATH_ERR_SINGULAR         a polynomial of order 2 and more whose affine
 *                              map in use is singular;
 *   JMATH_ERR_NEGATIVE_SMOOTHNESS  a negative or NaN smoothness;
 *   the deformation's solve codes (JMATH_ERR_FEW_ACTIVE_POINTS for fewer than
 *   3 active points, JMATH_ERR_BAD_POINTS for an infinite smoothness or a
 *   spline beyond the double range, the factorisation's code for a singular
 *   inactive block) and JSYS_ERR_OUT_OF_MEMORY.
 * Non-finite numbers: none in a perspective matrix, in a polynomial's maps
 * and arrays (entry 0 of each array, which is no coefficient, excepted), in a
 * deformation's control points or active targets (an inactive target is
 * never read and is kept as stored). A polar transform stores whatever its
 * assignAnnulus accepted: an invalid one reads back invalid.
 *
 * Writing. Each writer follows snprintf: *size always receives the size the
 * whole stored form needs, and the bytes are written only when capacity is at
 * least that (buffer may be null when capacity is 0); the result is JMATH_OK
 * either way. A deformation awaiting its targets cannot be written
 * (JMATH_ERR_SINGULAR); an unsolved one writes its defining data. Writers
 * allocate nothing and only read the object.
 *
 * Text. A JSON object per transform: "class" (the names below), "version",
 * and the payload's fields by name: polar "annulus" (its six numbers),
 * "angleIncreasing", "extraFlag", "working" (six), "initialized", "inverse";
 * perspective "matrix" (nine); poly "order", "fitOrder", "usePreLinear",
 * "usePostLinear", "preLinear", "postLinear" (tx, ty, m00, m01, m10, m11),
 * "forward" and "inverse" (the arrays, order 2 and more); deform
 * "smoothness" and "points", each [control x, y, target x, y, active]. Every
 * double is written in the shortest decimal form that reads back to the same
 * bits (at most 17 significant digits), so a text round trip is exact as
 * well; non-finite numbers are the strings "nan", "inf" and "-inf" (a NaN's
 * payload bits are not kept). The text reader makes the binary form of what
 * it reads and takes the binary reader's checks and codes, plus
 * JMATH_ERR_BAD_FORMAT for text that is not JSON, not an object, names no
 * known class, has no version of 1 or more, or lacks a field or has one of
 * the wrong kind or length. Text names its fields, so fields it does not
 * know (a later version's) are ignored.
 */
#ifndef ORBNLXF_XFORMSERIAL_H
#define ORBNLXF_XFORMSERIAL_H

#include <stddef.h>

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformPolar.h>
#include <orbnlxf/xformPoly.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The format version this library writes and the newest it reads. */
#define JMATH_XFORM_SERIAL_VERSION 1
/* The header's size in bytes. */
#define JMATH_XFORM_SERIAL_HEADER_SIZE 16

/* The class field ("class" in text: "polar", "perspective", "poly", "deform"). */
#define JMATH_XFORM_CLASS_POLAR 1
#define JMATH_XFORM_CLASS_PERSPECTIVE 2
#define JMATH_XFORM_CLASS_POLY 3
#define JMATH_XFORM_CLASS_DEFORM 4

/* ---- Binary ------------------------------------------------------------------ */

ORBNLXF_API int32_t jmath_xformPolar_serialize(const jmath_xformPolar *self, void *buffer, size_t capacity,
                                               size_t *size);
ORBNLXF_API int32_t jmath_xformPerspective_serialize(const jmath_xformPerspective *self, void *buffer,
                                                     size_t capacity, size_t *size);
ORBNLXF_API int32_t jmath_xformPoly_serialize(const jmath_xformPoly *self, void *buffer, size_t capacity,
                                              size_t *size);
ORBNLXF_API int32_t jmath_xformDeform_serialize(const jmath_xformDeform *self, void *buffer, size_t capacity,
                                                size_t *size);

/* Construct in caller storage from a stored form of the class; on failure
 * the storage is unconstructed. A deformation comes solved. */
ORBNLXF_API int32_t jmath_xformPolar_constructSerialized(jmath_xformPolar *self, const void *buffer, size_t length);
ORBNLXF_API int32_t jmath_xformPerspective_constructSerialized(jmath_xformPerspective *self, const void *buffer,
                                                               size_t length);
ORBNLXF_API int32_t jmath_xformPoly_constructSerialized(jmath_xformPoly *self, const void *buffer, size_t length);
ORBNLXF_API int32_t jmath_xformDeform_constructSerialized(jmath_xformDeform *self, const void *buffer,
                                                          size_t length);

/* Any transform of the library's four classes; JMATH_ERR_NOT_SUPPORTED for
 * an object of another class (a linear or composed one of orbmath). */
ORBNLXF_API int32_t jmath_xformSerial_write(const jmath_xform *xform, void *buffer, size_t capacity, size_t *size);
/* classId = the class of a well-formed buffer (header, lengths and checksum
 * checked; the payload's fields are not). */
ORBNLXF_API int32_t jmath_xformSerial_getClass(const void *buffer, size_t length, int32_t *classId);
/* A new object of the buffer's class, built from it, into a constructed
 * handle (replaced only on success). */
ORBNLXF_API int32_t jmath_xformPtrh_assignSerialized(jmath_xformPtrh *handle, const void *buffer, size_t length);

/* ---- Text -------------------------------------------------------------------- */

/* As snprintf: *length = the text's length without its terminating zero;
 * text and the zero written when capacity > *length. JSYS_ERR_OUT_OF_MEMORY
 * from the working storage. */
ORBNLXF_API int32_t jmath_xformSerial_writeText(const jmath_xform *xform, char *text, size_t capacity,
                                                size_t *length);
/* A new object from length bytes of JSON text (no terminating zero needed)
 * into a constructed handle (replaced only on success). */
ORBNLXF_API int32_t jmath_xformPtrh_assignText(jmath_xformPtrh *handle, const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMSERIAL_H */
