// Fuzzes the stored-form readers with arbitrary bytes: the generic reader
// into a handle and each class's own, under allocation failures. What is
// accepted must write back to a buffer that reads again to the same bytes;
// what is refused must build nothing and leave the handle as it was.
//
// Input: one mode byte, then the buffer. Mode bit 0 makes the header's
// length and checksum right before reading (most mutations would otherwise
// stop at the checksum, never reaching the fields); bit 1 arms the
// allocation-failure control from the two bytes after the mode; bit 2 reads
// the buffer as JSON text instead.

#include "harness.h"

#include <orbnlxf/xformSerial.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::Input;
using orbfuzz::require;

constexpr size_t kHeader = JMATH_XFORM_SERIAL_HEADER_SIZE;

uint32_t crc32(uint32_t crc, const uint8_t *bytes, size_t count) {
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void reseal(std::vector<uint8_t> &b) {
    if (b.size() < kHeader) return;
    put32(b, 8, static_cast<uint32_t>(b.size() - kHeader));
    uint32_t crc = crc32(0, b.data(), 12);
    crc = crc32(crc, b.data() + kHeader, b.size() - kHeader);
    put32(b, 12, crc);
}

const std::initializer_list<int32_t> kReadCodes = {
    JMATH_ERR_BAD_FORMAT,         JMATH_ERR_BAD_ORDER,         JMATH_ERR_UNSUPPORTED, JMATH_ERR_SINGULAR,
    JMATH_ERR_NEGATIVE_SMOOTHNESS, JMATH_ERR_FEW_ACTIVE_POINTS, JMATH_ERR_BAD_POINTS,  JSYS_ERR_OUT_OF_MEMORY};

std::vector<uint8_t> written(const jmath_xform *xform) {
    size_t size = 0;
    int32_t r = jmath_xformSerial_write(xform, nullptr, 0, &size);
    require(r >= 0, "an object read from a buffer can be written");
    std::vector<uint8_t> out(size);
    r = jmath_xformSerial_write(xform, out.data(), out.size(), &size);
    require(r >= 0 && size == out.size(), "the size query gives the size written");
    return out;
}

template <class T>
void classReader(int32_t (*construct)(T *, const void *, size_t), int32_t (*destruct)(T *),
                 const std::vector<uint8_t> &bytes, int32_t generic, bool sameClass) {
    T object;
    const int32_t r = construct(&object, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    expectCode(r, kReadCodes, "constructSerialized");
    // Without injected faults the class's reader agrees with the generic one
    // on buffers of its class.
    if (sameClass && generic != JSYS_ERR_OUT_OF_MEMORY && r != JSYS_ERR_OUT_OF_MEMORY)
        require((r >= 0) == (generic >= 0), "the class's reader agrees with the generic one");
    if (r >= 0) destruct(&object);
}

// Text: a refusal leaves the handle; an accepted text writes text that
// reads back to the same stored bytes.
void runText(const std::vector<uint8_t> &bytes) {
    jmath_xformPtrh handle;
    jmath_xformPtrh_construct(&handle);
    const jstd_shared *before = handle.shared;
    const char *text = bytes.empty() ? nullptr : reinterpret_cast<const char *>(bytes.data());
    const int32_t r = jmath_xformPtrh_assignText(&handle, text, bytes.size());
    expectCode(r, kReadCodes, "jmath_xformPtrh_assignText");
    require(r >= 0 || handle.shared == before, "a refused text leaves the handle as it was");
    jsys_testing_clearFaults();
    if (r >= 0) {
        jmath_xform *held = nullptr;
        jmath_xformPtrh_get(&handle, &held);
        size_t length = 0;
        require(jmath_xformSerial_writeText(held, nullptr, 0, &length) >= 0, "a read object writes text");
        std::vector<char> again(length + 1);
        require(jmath_xformSerial_writeText(held, again.data(), again.size(), &length) >= 0, "text is written");
        jmath_xformPtrh second;
        jmath_xformPtrh_construct(&second);
        require(jmath_xformPtrh_assignText(&second, again.data(), length) >= 0, "written text reads");
        jmath_xform *reread = nullptr;
        jmath_xformPtrh_get(&second, &reread);
        require(written(reread) == written(held), "text round trips are exact");
        jmath_xformPtrh_destruct(&second);
    }
    jmath_xformPtrh_destruct(&handle);
}

void run(Input &in, const uint8_t *data, size_t size) {
    const uint8_t mode = in.byte();
    size_t skip = 1;
    if ((mode & 2) != 0) {
        orbfuzz::armFaults(in);
        skip = 3;
    }
    if (size < skip) return;
    // The buffer in a block of its own size, so that a read past it is seen.
    std::vector<uint8_t> bytes(data + skip, data + size);
    if ((mode & 4) != 0) {
        runText(bytes);
        return;
    }
    if ((mode & 1) != 0) reseal(bytes);
    const void *buffer = bytes.empty() ? nullptr : bytes.data();

    jmath_xformPtrh handle;
    jmath_xformPtrh_construct(&handle);
    const jstd_shared *before = handle.shared;
    const int32_t generic = jmath_xformPtrh_assignSerialized(&handle, buffer, bytes.size());
    expectCode(generic, kReadCodes, "jmath_xformPtrh_assignSerialized");
    require(generic >= 0 || handle.shared == before, "a refused buffer leaves the handle as it was");
    int32_t classId = 0;
    const bool wellFormed = jmath_xformSerial_getClass(buffer, bytes.size(), &classId) >= 0;
    require(generic >= 0 ? wellFormed : true, "an accepted buffer has a well-formed header");
    jsys_testing_clearFaults();

    if (generic >= 0) {
        jmath_xform *held = nullptr;
        jmath_xformPtrh_get(&handle, &held);
        const jmath_vect p{1.5, -2.25};
        jmath_vect q{0.0, 0.0};
        (void)jmath_xform_mapPoint(held, &p, &q);
        const std::vector<uint8_t> again = written(held);
        // A first-version buffer holds nothing the reader ignores.
        if (bytes[4] == 1) require(again == bytes, "a read object writes the bytes it was read from");
        jmath_xformPtrh second;
        jmath_xformPtrh_construct(&second);
        require(jmath_xformPtrh_assignSerialized(&second, again.data(), again.size()) >= 0, "a written buffer reads");
        jmath_xform *reread = nullptr;
        jmath_xformPtrh_get(&second, &reread);
        require(written(reread) == again, "writing is stable over a round trip");
        jmath_xformPtrh_destruct(&second);
    }
    jmath_xformPtrh_destruct(&handle);

    classReader(jmath_xformPolar_constructSerialized, jmath_xformPolar_destruct, bytes, generic,
                wellFormed && classId == JMATH_XFORM_CLASS_POLAR);
    classReader(jmath_xformPerspective_constructSerialized, jmath_xformPerspective_destruct, bytes, generic,
                wellFormed && classId == JMATH_XFORM_CLASS_PERSPECTIVE);
    classReader(jmath_xformPoly_constructSerialized, jmath_xformPoly_destruct, bytes, generic,
                wellFormed && classId == JMATH_XFORM_CLASS_POLY);
    classReader(jmath_xformDeform_constructSerialized, jmath_xformDeform_destruct, bytes, generic,
                wellFormed && classId == JMATH_XFORM_CLASS_DEFORM);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in, data, size);
    return 0;
}
