// Names and descriptions of the result codes of the whole family, from one
// constant table, and their formatting into a caller's buffer.
#include <orbnlxf/xformErrors.h>

#include <orbmthc/orbmthc.h>

#include <cstddef>
#include <cstdint>

namespace {

// The strings are literals, so the pointers the lookups hand out stay valid for the whole run and
// must not be freed by a caller.
struct CodeText {
    int32_t code;
    const char *name;
    const char *description;
};

// One row per code; a value defined by two headers (JMATH_ERR_SINGULAR) has
// one row. JSYS_OK and JMATH_OK are both 0: the row carries the math name,
// the one callers of this library compare with.
constexpr CodeText kCodes[] = {
    {JMATH_OK, "JMATH_OK", "success"},
    // orbsys: system failures.
    {JSYS_ERR_OUT_OF_MEMORY, "JSYS_ERR_OUT_OF_MEMORY",
     "an allocation failed, or its size overflowed or exceeded the largest block the allocator hands out"},
    {JSYS_ERR_NULL_ARGUMENT, "JSYS_ERR_NULL_ARGUMENT", "a required pointer argument of a system call was null"},
    {JSYS_ERR_STOP_REQUESTED, "JSYS_ERR_STOP_REQUESTED", "the host asked the running operation to stop"},
    {JSYS_ERR_BAD_REFERENCE, "JSYS_ERR_BAD_REFERENCE",
     "a shared object's reference count would overflow or drop below zero"},
    // orbmath.
    {JMATH_ERR_NULL_ARGUMENT, "JMATH_ERR_NULL_ARGUMENT", "a required pointer argument was null, or a handle was empty"},
    {JMATH_ERR_NOT_SUPPORTED, "JMATH_ERR_NOT_SUPPORTED",
     "an operation the transform cannot perform, or an assignment between different classes"},
    // Shared by the math family, then this library's own.
    {JMATH_ERR_SINGULAR, "JMATH_ERR_SINGULAR",
     "a transform or matrix that cannot be inverted or used: singular, collapsed, or a polar transform not set up"},
    {JMATH_ERR_DEGENERATE, "JMATH_ERR_DEGENERATE",
     "a point on or next to the line a homography sends to infinity, or a point set with no spread"},
    {JMATH_ERR_NEEDS_POINT, "JMATH_ERR_NEEDS_POINT",
     "a polynomial transform of order 2 or more was linearised without a point"},
    {JMATH_ERR_UNSUPPORTED, "JMATH_ERR_UNSUPPORTED",
     "a polynomial order above 5, or a rectangle asked of an inverse polar transform"},
    {JMATH_ERR_NEGATIVE_SMOOTHNESS, "JMATH_ERR_NEGATIVE_SMOOTHNESS",
     "a deformation smoothness that is negative or NaN"},
    {JMATH_ERR_FEW_ACTIVE_POINTS, "JMATH_ERR_FEW_ACTIVE_POINTS",
     "a deformation with fewer than 3 pairs or active points, or without control points"},
    {JMATH_ERR_FEW_POINTS, "JMATH_ERR_FEW_POINTS",
     "too few points: fewer than 4 pairs for a perspective fit, or no samples for a deformation fit"},
    {JMATH_ERR_BAD_ORDER, "JMATH_ERR_BAD_ORDER", "a polynomial order below 1"},
    {JMATH_ERR_FEW_POINTS_FOR_ORDER, "JMATH_ERR_FEW_POINTS_FOR_ORDER",
     "fewer point pairs than the polynomial order has monomials"},
    {JMATH_ERR_BAD_POINTS, "JMATH_ERR_BAD_POINTS",
     "non-finite or unusable points, or a fit whose result is not finite"},
    {JMATH_ERR_NONUNIFORM_SCALE, "JMATH_ERR_NONUNIFORM_SCALE",
     "a polar transform composed with a linear map whose x and y scales differ"},
    {JMATH_ERR_NO_CONSENSUS, "JMATH_ERR_NO_CONSENSUS",
     "a robust fit found no model with at least a minimal sample of inliers"},
    {JMATH_ERR_BAD_FORMAT, "JMATH_ERR_BAD_FORMAT",
     "a stored transform that is malformed, truncated, or of a version or class this library does not read"},
    {JMATH_ERR_NO_SMOOTHNESS, "JMATH_ERR_NO_SMOOTHNESS",
     "no candidate smoothness of a data-driven spline gave a finite score"},
    // orbmthc.
    {JMATH_ERR_BAD_SHAPE, "JMATH_ERR_BAD_SHAPE",
     "matrix or array sizes that do not fit together, or a negative dimension"},
    {JMATH_ERR_NOT_FINITE, "JMATH_ERR_NOT_FINITE", "a NaN or infinite input where the result depends on its value"},
    {JMATH_ERR_BAD_ARGUMENT, "JMATH_ERR_BAD_ARGUMENT",
     "a scalar argument outside its range, such as a negative size or a count beyond 32 bits"},
    {JMATH_ERR_NOT_CONVERGED, "JMATH_ERR_NOT_CONVERGED", "an iterative decomposition did not converge"},
};

// Stands in for a missing row both in jmath_xformResult_getName and at the start of the formatted
// text, so a change here shows in both.
constexpr const char *kUnknownName = "unknown code";
constexpr const char *kUnknownSuccess = "success, with a code no library of the family defines";
constexpr const char *kUnknownSystemFailure = "a system failure that no library of the family defines";
constexpr const char *kUnknownFailure = "a failure that no library of the family defines";

// orbsys marks its own failures by low 16 bits below 0x200.
constexpr uint32_t kSystemRangeEnd = 0x200u;

// A linear scan in table order: with two rows of equal code the first would win and the second
// would never be seen. Null means no row, and each caller supplies its own fallback text.
const CodeText *find(int32_t code) {
    for (const CodeText &row : kCodes)
        if (row.code == code) return &row;
    return nullptr;
}

// Appends text at *length, writing only what fits before buffer[size - 1];
// *length counts every char, written or not.
void append(char *buffer, int32_t size, int64_t *length, const char *text) {
    // With size 5 the indices 0 to 3 are written and index 4 stays free for the terminator. With
    // size 0 the limit is -1, so nothing is written and a null buffer is never touched, while the
    // count still advances.
    for (; *text != '\0'; ++text, ++*length)
        if (*length < static_cast<int64_t>(size) - 1) buffer[*length] = *text;
}

}  // namespace

extern "C" {

// Never returns null, so the result can be printed without a check.
const char *jmath_xformResult_getName(int32_t code) {
    const CodeText *row = find(code);
    return row != nullptr ? row->name : kUnknownName;
}

// A code without a row still gets a text chosen by its sign first, then by its low 16 bits.
const char *jmath_xformResult_getDescription(int32_t code) {
    const CodeText *row = find(code);
    if (row != nullptr) return row->description;
    if (code >= 0) return kUnknownSuccess;
    // Only negative codes arrive here. Low bits 0x01FF select the system text and 0x0200 the
    // general one; the high 16 bits play no part.
    return (static_cast<uint32_t>(code) & 0xFFFFu) < kSystemRangeEnd ? kUnknownSystemFailure : kUnknownFailure;
}

int32_t jmath_xformResult_format(int32_t code, char *buffer, int32_t size) {
    // Tested before the pointer, so a negative size with a null buffer reports the bad argument.
    if (size < 0) return JMATH_ERR_BAD_ARGUMENT;
    // A null buffer is accepted with size 0, which lets a caller ask for the length alone.
    if (size > 0 && buffer == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // Hex by hand: no locale, no allocation, the same text on every platform.
    char hex[11] = {'0', 'x'};
    // Unsigned, so that the shifts below bring in zeros for a negative code too.
    const uint32_t bits = static_cast<uint32_t>(code);
    // The highest four bits come first: digit 0 shifts by 28 into hex[2], digit 7 by 0 into
    // hex[9]. Leading zeros are kept, so the number is always ten chars with its prefix.
    for (int digit = 0; digit < 8; ++digit) hex[2 + digit] = "0123456789ABCDEF"[(bits >> (28 - 4 * digit)) & 0xFu];
    hex[10] = '\0';

    int64_t length = 0;
    const CodeText *row = find(code);
    if (row != nullptr) {
        // Code 0 gives "JMATH_OK (0x00000000): success", 30 chars.
        append(buffer, size, &length, row->name);
        append(buffer, size, &length, " (");
        append(buffer, size, &length, hex);
        append(buffer, size, &length, "): ");
    } else {
        append(buffer, size, &length, kUnknownName);
        append(buffer, size, &length, " ");
        append(buffer, size, &length, hex);
        append(buffer, size, &length, ": ");
    }
    // Looks the code up again, which also supplies the fallback description when there is no row.
    append(buffer, size, &length, jmath_xformResult_getDescription(code));
    // For a text of 30 chars, size 31 puts the terminator at index 30 and keeps everything; size
    // 10 puts it at index 9 after nine chars.
    if (size > 0) buffer[length < size ? length : size - 1] = '\0';
    // The full length without the terminator, even when the text was cut: a result at or above
    // size means truncation, and result + 1 chars would hold it all.
    return static_cast<int32_t>(length);
}

}  // extern "C"
