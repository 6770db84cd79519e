// The header's checks and the checksum.
#include "serial/format.h"

#include <array>

namespace orbnlxf::serial {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Each step shifts out the lowest bit and folds in the polynomial if that bit was set. For
        // i = 128, seven plain shifts give 1 and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32(uint32_t crc, const uint8_t *bytes, size_t count) {
    // This inversion undoes the one on return, so a checksum can be continued over separate ranges
    // as if they were contiguous.
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

// On success the payload points into the caller's buffer, which must outlive *stored.
int32_t openStored(const void *buffer, size_t length, Stored *stored) {
    // Refusing short buffers here keeps length - kHeaderSize below from wrapping.
    if (buffer == nullptr || length < kHeaderSize) return JMATH_ERR_BAD_FORMAT;
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    Reader header(bytes, kHeaderSize);
    for (uint8_t m : kMagic) {
        uint8_t b = 0;
        header.u8(&b);
        if (b != m) return JMATH_ERR_BAD_FORMAT;
    }
    uint8_t version = 0, readVersion = 0;
    uint16_t classId = 0;
    uint32_t payloadLength = 0, crc = 0;
    header.u8(&version);
    header.u8(&readVersion);
    header.u16(&classId);
    header.u32(&payloadLength);
    header.u32(&crc);
    // A writer is never older than what it asks of its readers.
    if (version == 0 || readVersion == 0 || readVersion > version || readVersion > kVersion)
        return JMATH_ERR_BAD_FORMAT;
    if (classId < JMATH_XFORM_CLASS_POLAR || classId > JMATH_XFORM_CLASS_DEFORM) return JMATH_ERR_BAD_FORMAT;
    // Trailing bytes are refused as well as missing ones, and the checksum below stays inside the
    // buffer.
    if (payloadLength != length - kHeaderSize) return JMATH_ERR_BAD_FORMAT;
    // The 12 bytes are magic (4), versions (2), class (2) and payload length (4); they stop before
    // the stored checksum, which cannot cover itself.
    uint32_t computed = crc32(0, bytes, 12);
    computed = crc32(computed, bytes + kHeaderSize, payloadLength);
    if (computed != crc) return JMATH_ERR_BAD_FORMAT;
    *stored = Stored{version, classId, bytes + kHeaderSize, payloadLength};
    return JMATH_OK;
}

int32_t openStoredOf(const void *buffer, size_t length, uint16_t classId, Stored *stored) {
    Stored s{};
    const int32_t result = openStored(buffer, length, &s);
    if (result < 0) return result;
    if (s.classId != classId) return JMATH_ERR_BAD_FORMAT;
    *stored = s;
    return result;
}

}  // namespace orbnlxf::serial
