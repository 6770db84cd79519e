// The polar transform's stored form: the annulus as assigned and the working
// fields, as they are. The class validates nothing it stores (an invalid
// object is a legal state that its operations report), so neither does the
// reader beyond the two flags it interprets.
#include "serial/format.h"

#include <orbnlxf/xformPolar.h>

namespace {

namespace serial = orbnlxf::serial;

constexpr uint64_t kPayloadSize = 12 * 8 + 4 * 4;

bool isFlag(int32_t v) { return v == 0 || v == 1; }

}  // namespace

extern "C" {

int32_t jmath_xformPolar_serialize(const jmath_xformPolar *self, void *buffer, size_t capacity, size_t *size) {
    return serial::writeStored(
        JMATH_XFORM_CLASS_POLAR, kPayloadSize,
        [self](serial::Writer &w) {
            const jmath_xformPolarAnnulus &a = self->annulus;
            w.f64(a.centerX);
            w.f64(a.centerY);
            w.f64(a.innerRadius);
            w.f64(a.outerRadius);
            w.f64(a.startAngle);
            w.f64(a.endAngle);
            w.i32(a.isAngleIncreasing);
            w.i32(a.extraFlag);
            w.f64(self->startAngle);
            w.f64(self->endAngle);
            w.f64(self->innerRadius);
            w.f64(self->outerRadius);
            w.f64(self->centerX);
            w.f64(self->centerY);
            w.i32(self->isInitialized);
            w.i32(self->isInverse);
        },
        buffer, capacity, size);
}

int32_t jmath_xformPolar_constructSerialized(jmath_xformPolar *self, const void *buffer, size_t length) {
    serial::Stored stored{};
    int32_t result = serial::openStoredOf(buffer, length, JMATH_XFORM_CLASS_POLAR, &stored);
    if (result < 0) return result;
    if (!serial::payloadLengthFits(stored, kPayloadSize)) return JMATH_ERR_BAD_FORMAT;
    serial::Reader r(stored.payload, stored.payloadLength);
    jmath_xformPolarAnnulus a{};
    double working[6];
    int32_t isInitialized = 0, isInverse = 0;
    // The length was checked above: every read below finds its bytes.
    r.f64(&a.centerX);
    r.f64(&a.centerY);
    r.f64(&a.innerRadius);
    r.f64(&a.outerRadius);
    r.f64(&a.startAngle);
    r.f64(&a.endAngle);
    r.i32(&a.isAngleIncreasing);
    r.i32(&a.extraFlag);
    for (double &v : working) r.f64(&v);
    r.i32(&isInitialized);
    r.i32(&isInverse);
    if (!isFlag(isInitialized) || !isFlag(isInverse)) return JMATH_ERR_BAD_FORMAT;
    result = jmath_xformPolar_construct(self);
    if (result < 0) return result;
    self->annulus = a;
    self->startAngle = working[0];
    self->endAngle = working[1];
    self->innerRadius = working[2];
    self->outerRadius = working[3];
    self->centerX = working[4];
    self->centerY = working[5];
    self->isInitialized = isInitialized;
    self->isInverse = isInverse;
    return result;
}

}  // extern "C"
