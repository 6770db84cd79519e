// The perspective transform's stored form: the nine matrix elements. A
// singular matrix is a legal state of the class and reads back as such; a
// non-finite one is refused, since nothing the class computes yields one.
#include "serial/format.h"

#include <orbnlxf/xformPerspective.h>

#include <cmath>
#include <initializer_list>

namespace {

namespace serial = orbnlxf::serial;

constexpr uint64_t kPayloadSize = 9 * 8;

}  // namespace

extern "C" {

int32_t jmath_xformPerspective_serialize(const jmath_xformPerspective *self, void *buffer, size_t capacity,
                                         size_t *size) {
    return serial::writeStored(
        JMATH_XFORM_CLASS_PERSPECTIVE, kPayloadSize,
        [self](serial::Writer &w) {
            const jmath_matrix3 &m = self->matrix;
            for (double v : {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22}) w.f64(v);
        },
        buffer, capacity, size);
}

int32_t jmath_xformPerspective_constructSerialized(jmath_xformPerspective *self, const void *buffer,
                                                   size_t length) {
    serial::Stored stored{};
    int32_t result = serial::openStoredOf(buffer, length, JMATH_XFORM_CLASS_PERSPECTIVE, &stored);
    if (result < 0) return result;
    if (!serial::payloadLengthFits(stored, kPayloadSize)) return JMATH_ERR_BAD_FORMAT;
    serial::Reader r(stored.payload, stored.payloadLength);
    jmath_matrix3 m{};
    for (double *v : {&m.m00, &m.m01, &m.m02, &m.m10, &m.m11, &m.m12, &m.m20, &m.m21, &m.m22}) {
        r.f64(v);
        if (!std::isfinite(*v)) return JMATH_ERR_BAD_FORMAT;
    }
    result = jmath_xformPerspective_construct(self);
    if (result < 0) return result;
    self->matrix = m;
    return result;
}

}  // extern "C"
