// The stored form's header and the bounded field reader and writer every
// class's encoder uses (the layout is in include/orbnlxf/xformSerial.h).
//
// The writer is handed a buffer already known to be large enough; the reader
// checks each field's length against what remains before it reads it and
// reports a short buffer instead of reading on.
#pragma once

#include <orbnlxf/xformSerial.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orbnlxf::serial {

constexpr size_t kHeaderSize = JMATH_XFORM_SERIAL_HEADER_SIZE;
constexpr uint8_t kMagic[4] = {0x8A, 'O', 'X', 'F'};
constexpr uint8_t kVersion = JMATH_XFORM_SERIAL_VERSION;
// The payload length field is 32 bits; nothing larger is written or read.
constexpr uint64_t kMaxPayload = 0xFFFFFFFFu;

// CRC-32 with the reflected polynomial 0xEDB88320, continued from `crc`
// (0 to start).
uint32_t crc32(uint32_t crc, const uint8_t *bytes, size_t count);

class Writer {
  public:
    explicit Writer(uint8_t *out) : out_(out) {}
    void u8(uint8_t v) { *out_++ = v; }
    void u16(uint16_t v) {
        for (int i = 0; i < 2; ++i) *out_++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) *out_++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) *out_++ = static_cast<uint8_t>(v >> (8 * i));
    }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    uint8_t *position() const { return out_; }

  private:
    uint8_t *out_;
};

class Reader {
  public:
    Reader(const uint8_t *in, size_t length) : in_(in), left_(length) {}
    size_t remaining() const { return left_; }
    bool u8(uint8_t *v) {
        if (left_ < 1) return false;
        *v = *in_++;
        --left_;
        return true;
    }
    bool u16(uint16_t *v) {
        uint64_t w;
        if (!bytes(2, &w)) return false;
        *v = static_cast<uint16_t>(w);
        return true;
    }
    bool u32(uint32_t *v) {
        uint64_t w;
        if (!bytes(4, &w)) return false;
        *v = static_cast<uint32_t>(w);
        return true;
    }
    bool i32(int32_t *v) {
        uint32_t w;
        if (!u32(&w)) return false;
        *v = static_cast<int32_t>(w);
        return true;
    }
    bool f64(double *v) {
        uint64_t w;
        if (!bytes(8, &w)) return false;
        std::memcpy(v, &w, sizeof w);
        return true;
    }

  private:
    bool bytes(int count, uint64_t *v) {
        if (left_ < static_cast<size_t>(count)) return false;
        uint64_t w = 0;
        for (int i = 0; i < count; ++i) w |= static_cast<uint64_t>(in_[i]) << (8 * i);
        in_ += count;
        left_ -= static_cast<size_t>(count);
        *v = w;
        return true;
    }
    const uint8_t *in_;
    size_t left_;
};

// What a checked header says about its payload.
struct Stored {
    uint8_t version;   // the writer's
    uint16_t classId;
    const uint8_t *payload;
    size_t payloadLength;
};

// Checks magic, versions, the class's range, the payload length against the
// buffer's and the checksum. JMATH_ERR_BAD_FORMAT when any is wrong.
int32_t openStored(const void *buffer, size_t length, Stored *stored);

// openStored, then the class must be `classId`.
int32_t openStoredOf(const void *buffer, size_t length, uint16_t classId, Stored *stored);

// The payload's length rule: exactly `known` bytes in a version-1 buffer, at
// least that many in a later one (fields appended).
inline bool payloadLengthFits(const Stored &stored, uint64_t known) {
    if (stored.version == 1) return stored.payloadLength == known;
    return stored.payloadLength >= known;
}

// The snprintf rule of every writer: the size always, the bytes when they
// fit. encode(Writer &) writes exactly payloadSize bytes.
template <class Encode>
int32_t writeStored(uint16_t classId, uint64_t payloadSize, Encode encode, void *buffer, size_t capacity,
                    size_t *size) {
    if (payloadSize > kMaxPayload || payloadSize > SIZE_MAX - kHeaderSize) return JSYS_ERR_OUT_OF_MEMORY;
    const size_t total = kHeaderSize + static_cast<size_t>(payloadSize);
    *size = total;
    if (buffer == nullptr || capacity < total) return JMATH_OK;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    Writer header(bytes);
    for (uint8_t m : kMagic) header.u8(m);
    header.u8(kVersion);
    header.u8(1);  // every field of version 1 is needed to read it
    header.u16(classId);
    header.u32(static_cast<uint32_t>(payloadSize));
    Writer payload(bytes + kHeaderSize);
    encode(payload);
    uint32_t crc = crc32(0, bytes, 12);
    crc = crc32(crc, bytes + kHeaderSize, static_cast<size_t>(payloadSize));
    header.u32(crc);
    return JMATH_OK;
}

}  // namespace orbnlxf::serial
