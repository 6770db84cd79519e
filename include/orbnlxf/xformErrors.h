/*
 * Readable result codes: the constant's name and a one-line description of
 * every code that this library and its sibling libraries (orbsys, orbmath,
 * orbmthc) return, for logs and messages.
 *
 * The three functions read constant tables only: they allocate nothing, keep
 * no state, may be called from any thread at any time (also right after an
 * allocation failure), and never fail on a code, whatever its value.
 *
 * Unknown codes. A code that no library of the family defines has no name
 * of its own: jmath_xformResult_getName and jmath_xformResult_getDescription return generic
 * static texts for it (by its sign, and for failures by whether it lies in
 * the system range of orbsys, low 16 bits below 0x200). Only
 * jmath_xformResult_format shows the number, written into the caller's buffer, so
 * that no function needs storage of its own.
 *
 * These functions go beyond the library's original interface; they are
 * exported beside it.
 */
#ifndef ORBNLXF_XFORMERRORS_H
#define ORBNLXF_XFORMERRORS_H

/* Every constant the functions name, for callers that compare codes. */
#include <orbnlxf/xformHandles.h>
#include <orbmthc/orbmthc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer of this many chars holds every text jmath_xformResult_format writes,
 * with its terminating null. */
#define JMATH_RESULT_TEXT_MAX 192

/* The name of the code's constant, "JMATH_OK" for 0, "JMATH_ERR_SINGULAR"
 * for 0x80000582, ...; "unknown code" for a code no library defines. Never
 * null; the string is static. */
ORBNLXF_API const char *jmath_xformResult_getName(int32_t code);

/* One line, lower case, no final full stop, saying what the code reports
 * ("a transform or matrix that cannot be inverted or used ..."). For an
 * unknown code a generic text that says whether the code reports success, a
 * system failure or another failure. Never null; the string is static. */
ORBNLXF_API const char *jmath_xformResult_getDescription(int32_t code);

/* Writes "NAME (0xXXXXXXXX): description" for a known code and
 * "unknown code 0xXXXXXXXX: description" otherwise, cut to size - 1 chars
 * and null-terminated when size >= 1 (JMATH_RESULT_TEXT_MAX always fits).
 * Returns the length of the whole text without its null, as snprintf does,
 * so a result >= size means it was cut; buffer may be null when size is 0,
 * to learn the length. JMATH_ERR_NULL_ARGUMENT for a null buffer with
 * size >= 1, JMATH_ERR_BAD_ARGUMENT for size < 0; nothing is written then. */
ORBNLXF_API int32_t jmath_xformResult_format(int32_t code, char *buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* ORBNLXF_XFORMERRORS_H */
