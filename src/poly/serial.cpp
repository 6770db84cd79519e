// The polynomial transform's stored form: the order and fit order, the two
// affine maps with their flags, and for order 2 and more the forward and the
// inverse array. The derivative arrays are computed on load by the same
// function a fit uses, so the loaded block equals the written one entry by
// entry. The arrays are kept at the stored order, never lowered: the object
// read is the object written.
#include "framework/cleanup.h"
#include "serial/format.h"

#include <orbnlxf/xformPoly.h>

#include <cmath>
#include <initializer_list>

namespace {

namespace serial = orbnlxf::serial;
using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

constexpr int32_t kMaxOrder = 5;
constexpr uint64_t kFixedSize = 4 * 4 + 12 * 8;

constexpr int32_t arraySize(int32_t order) { return (order + 1) * (order + 2) + 1; }

uint64_t payloadSize(int32_t order) {
    return kFixedSize + (order >= 2 ? 2u * static_cast<uint64_t>(arraySize(order)) * 8u : 0u);
}

void writeLinear(serial::Writer &w, const jmath_xformLinear &l) {
    for (double v : {l.tx, l.ty, l.matrix.a00, l.matrix.a01, l.matrix.a10, l.matrix.a11}) w.f64(v);
}

bool readLinear(serial::Reader &r, jmath_xformLinear *l) {
    bool finite = true;
    for (double *v : {&l->tx, &l->ty, &l->matrix.a00, &l->matrix.a01, &l->matrix.a10, &l->matrix.a11}) {
        r.f64(v);
        finite = finite && std::isfinite(*v);
    }
    return finite;
}

bool isFlag(int32_t v) { return v == 0 || v == 1; }

// JMATH_ERR_SINGULAR when the map has no inverse: the class inverts the
// maps it uses, and a fit's frames always have one.
int32_t checkRegular(const jmath_xformLinear &l) {
    jmath_xformLinear inverse;
    return jmath_xformLinear_getInverse(&l, &inverse);
}

// The order-2-and-more block, P and Q from the stored form and their
// derivatives, into an object still of order 1.
int32_t installBlock(jmath_xformPoly *self, serial::Reader &r, int32_t order) {
    const int32_t s = arraySize(order), d = arraySize(order - 1);
    const int32_t count = 2 * s + 2 * d;
    CleanupList<1> cleanup;
    double *block = nullptr;
    int32_t result = jsys_memory_alloc_internal(static_cast<uint64_t>(count) * sizeof(double), &block);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ON_FAILURE, &block, jsys_memory_free_internal);
    for (int32_t i = 0; i < 2 * s; ++i) {
        r.f64(&block[i]);
        // Entry 0 of each array is no coefficient.
        if (i != 0 && i != s && !std::isfinite(block[i])) return cleanup.finish(JMATH_ERR_BAD_FORMAT);
    }
    double *dx = block + 2 * s, *dy = block + 2 * s + d;
    dx[0] = 0.0;
    dy[0] = 0.0;
    result = jmath_xformPolyDerivs_(block, order, dx, dy);
    if (result < 0) return cleanup.finish(result);
    self->coefs = block;
    block = nullptr;
    self->order = order;
    self->coefCount = count;
    self->invOffset = s;
    self->dxOffset = 2 * s;
    self->dyOffset = 2 * s + d;
    return cleanup.finish(result);
}

}  // namespace

extern "C" {

int32_t jmath_xformPoly_serialize(const jmath_xformPoly *self, void *buffer, size_t capacity, size_t *size) {
    const int32_t order = self->order;
    return serial::writeStored(
        JMATH_XFORM_CLASS_POLY, payloadSize(order),
        [self, order](serial::Writer &w) {
            w.i32(order);
            w.i32(self->fitOrder);
            w.i32(self->usePreLinear);
            w.i32(self->usePostLinear);
            writeLinear(w, self->preLinear);
            writeLinear(w, self->postLinear);
            if (order >= 2) {
                const int32_t s = arraySize(order);
                for (int32_t i = 0; i < s; ++i) w.f64(self->coefs[i]);
                for (int32_t i = 0; i < s; ++i) w.f64(self->coefs[self->invOffset + i]);
            }
        },
        buffer, capacity, size);
}

int32_t jmath_xformPoly_constructSerialized(jmath_xformPoly *self, const void *buffer, size_t length) {
    serial::Stored stored{};
    int32_t result = serial::openStoredOf(buffer, length, JMATH_XFORM_CLASS_POLY, &stored);
    if (result < 0) return result;
    serial::Reader r(stored.payload, stored.payloadLength);
    int32_t order = 0, fitOrder = 0, usePre = 0, usePost = 0;
    if (!r.i32(&order) || !r.i32(&fitOrder) || !r.i32(&usePre) || !r.i32(&usePost)) return JMATH_ERR_BAD_FORMAT;
    if (order < 1) return JMATH_ERR_BAD_ORDER;
    if (order > kMaxOrder || fitOrder < order || fitOrder > kMaxOrder) return JMATH_ERR_UNSUPPORTED;
    if (!serial::payloadLengthFits(stored, payloadSize(order))) return JMATH_ERR_BAD_FORMAT;
    // An affine object uses neither map: preLinear is the whole transform.
    if (!isFlag(usePre) || !isFlag(usePost) || (order == 1 && (usePre != 0 || usePost != 0)))
        return JMATH_ERR_BAD_FORMAT;
    jmath_xformLinear pre, post;
    if (!readLinear(r, &pre) || !readLinear(r, &post)) return JMATH_ERR_BAD_FORMAT;
    if (usePre != 0) {
        result = checkRegular(pre);
        if (result < 0) return result;
    }
    if (usePost != 0) {
        result = checkRegular(post);
        if (result < 0) return result;
    }

    CleanupList<1> cleanup;
    result = jmath_xformPoly_construct(self);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, self, releaseAs<jmath_xformPoly, jmath_xformPoly_destruct>);
    self->fitOrder = fitOrder;
    self->usePreLinear = usePre;
    self->usePostLinear = usePost;
    self->preLinear = pre;
    self->postLinear = post;
    if (order >= 2) result = installBlock(self, r, order);
    return cleanup.finish(result);
}

}  // extern "C"
