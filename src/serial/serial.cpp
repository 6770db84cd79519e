// The generic entry points of the stored form: write any object of the
// library's classes, name the class of a buffer, and read a buffer of any
// class into a handle. With the batch dispatcher, the one room that knows
// every class.
#include "framework/batch.h"
#include "framework/cleanup.h"
#include "serial/format.h"

#include <orbnlxf/xformSerial.h>

namespace {

namespace serial = orbnlxf::serial;
using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

// Builds an object of the class in local storage from the buffer and hands
// a copy to the handle (whose clone slot readies it for sharing); the local
// object is released on every path.
template <class Object, int32_t (*ConstructSerialized)(Object *, const void *, size_t),
          int32_t (*Destruct)(Object *)>
int32_t readIntoHandle(jmath_xformPtrh *handle, const void *buffer, size_t length) {
    CleanupList<1> cleanup;
    Object object;
    int32_t result = ConstructSerialized(&object, buffer, length);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &object, releaseAs<Object, Destruct>);
    result = jmath_xformPtrh_assignClone(handle, &object.base);
    return cleanup.finish(result);
}

}  // namespace

extern "C" {

int32_t jmath_xformSerial_write(const jmath_xform *xform, void *buffer, size_t capacity, size_t *size) {
    if (const jmath_xformPolar *p = orbnlxf::polarObjectOf(xform))
        return jmath_xformPolar_serialize(p, buffer, capacity, size);
    if (const jmath_xformPerspective *p = orbnlxf::perspectiveObjectOf(xform))
        return jmath_xformPerspective_serialize(p, buffer, capacity, size);
    if (const jmath_xformPoly *p = orbnlxf::polyObjectOf(xform))
        return jmath_xformPoly_serialize(p, buffer, capacity, size);
    if (const jmath_xformDeform *p = orbnlxf::deformObjectOf(xform))
        return jmath_xformDeform_serialize(p, buffer, capacity, size);
    return JMATH_ERR_NOT_SUPPORTED;
}

int32_t jmath_xformSerial_getClass(const void *buffer, size_t length, int32_t *classId) {
    serial::Stored stored{};
    const int32_t result = serial::openStored(buffer, length, &stored);
    if (result < 0) return result;
    *classId = stored.classId;
    return result;
}

int32_t jmath_xformPtrh_assignSerialized(jmath_xformPtrh *handle, const void *buffer, size_t length) {
    serial::Stored stored{};
    const int32_t result = serial::openStored(buffer, length, &stored);
    if (result < 0) return result;
    switch (stored.classId) {
    case JMATH_XFORM_CLASS_POLAR:
        return readIntoHandle<jmath_xformPolar, jmath_xformPolar_constructSerialized, jmath_xformPolar_destruct>(
            handle, buffer, length);
    case JMATH_XFORM_CLASS_PERSPECTIVE:
        return readIntoHandle<jmath_xformPerspective, jmath_xformPerspective_constructSerialized,
                              jmath_xformPerspective_destruct>(handle, buffer, length);
    case JMATH_XFORM_CLASS_POLY:
        return readIntoHandle<jmath_xformPoly, jmath_xformPoly_constructSerialized, jmath_xformPoly_destruct>(
            handle, buffer, length);
    default:
        return readIntoHandle<jmath_xformDeform, jmath_xformDeform_constructSerialized, jmath_xformDeform_destruct>(
            handle, buffer, length);
    }
}

}  // extern "C"
