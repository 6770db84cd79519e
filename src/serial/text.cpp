// The stored form as JSON text, for people: one object per transform,
// {"class": ..., "version": 1, <the payload's fields by name>}. The text is
// a second spelling of the binary payload: the writer reads the fields out of
// the binary form, and the reader writes them into one and hands it to the
// binary reader, so that every check lives in one place (the classes'
// readers) and text and bytes cannot disagree about what is valid.
//
// Numbers: doubles in the shortest decimal form that reads back to the same
// bits (at most 17 significant digits), so a text round trip is exact;
// non-finite ones as the strings "nan", "inf" and "-inf" (a NaN's payload
// bits are not kept).
//
// Memory: every JSON value, array, object and string lives in blocks from
// orbsys (an allocator over jsys_memory_*). The JSON library reports a
// failed allocation by throwing std::bad_alloc and nothing else here throws
// (parsing runs with exceptions off): both entry points catch everything
// and turn it into a code.
#include "framework/batch.h"
#include "serial/format.h"

#include <orbnlxf/xformSerial.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

namespace serial = orbnlxf::serial;

template <class T>
struct OrbAllocator {
    using value_type = T;
    OrbAllocator() noexcept = default;
    template <class U>
    OrbAllocator(const OrbAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        T *p = nullptr;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
            jsys_memory_alloc_internal(static_cast<uint64_t>(n * sizeof(T)), &p) < 0)
            throw std::bad_alloc();
        return p;
    }
    void deallocate(T *p, std::size_t) noexcept { jsys_memory_free_internal(&p); }
    friend bool operator==(const OrbAllocator &, const OrbAllocator &) noexcept { return true; }
    friend bool operator!=(const OrbAllocator &, const OrbAllocator &) noexcept { return false; }
};

using String = std::basic_string<char, std::char_traits<char>, OrbAllocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double,
                                  OrbAllocator>;
using Bytes = std::vector<uint8_t, OrbAllocator<uint8_t>>;

const char *const kClassNames[] = {"", "polar", "perspective", "poly", "deform"};

Json number(double v) {
    if (std::isnan(v)) return Json("nan");
    if (std::isinf(v)) return Json(v > 0 ? "inf" : "-inf");
    return Json(v);
}

bool numberOf(const Json &j, double *v) {
    if (j.is_number()) {
        *v = j.get<double>();
        return true;
    }
    if (!j.is_string()) return false;
    const String &s = j.get_ref<const String &>();
    if (s == "nan") *v = std::numeric_limits<double>::quiet_NaN();
    else if (s == "inf") *v = std::numeric_limits<double>::infinity();
    else if (s == "-inf") *v = -std::numeric_limits<double>::infinity();
    else return false;
    return true;
}

bool intOf(const Json &j, int32_t *v) {
    if (!j.is_number_integer()) return false;
    const int64_t w = j.get<int64_t>();
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) return false;
    *v = static_cast<int32_t>(w);
    return true;
}

// ---- Payload to text -----------------------------------------------------------

Json doubles(serial::Reader &r, int count) {
    Json a = Json::array();
    for (int i = 0; i < count; ++i) {
        double v = 0.0;
        r.f64(&v);
        a.push_back(number(v));
    }
    return a;
}

int32_t readInt(serial::Reader &r) {
    int32_t v = 0;
    r.i32(&v);
    return v;
}

// The payload was written by this library's writer: its lengths are right.
void fieldsToJson(uint16_t classId, serial::Reader &r, Json &j) {
    switch (classId) {
    case JMATH_XFORM_CLASS_POLAR:
        j["annulus"] = doubles(r, 6);
        j["angleIncreasing"] = readInt(r);
        j["extraFlag"] = readInt(r);
        j["working"] = doubles(r, 6);
        j["initialized"] = readInt(r);
        j["inverse"] = readInt(r);
        break;
    case JMATH_XFORM_CLASS_PERSPECTIVE:
        j["matrix"] = doubles(r, 9);
        break;
    case JMATH_XFORM_CLASS_POLY: {
        const int32_t order = readInt(r);
        j["order"] = order;
        j["fitOrder"] = readInt(r);
        j["usePreLinear"] = readInt(r);
        j["usePostLinear"] = readInt(r);
        j["preLinear"] = doubles(r, 6);
        j["postLinear"] = doubles(r, 6);
        if (order >= 2) {
            const int s = (order + 1) * (order + 2) + 1;
            j["forward"] = doubles(r, s);
            j["inverse"] = doubles(r, s);
        }
        break;
    }
    default: {
        double smoothness = 0.0;
        r.f64(&smoothness);
        j["smoothness"] = number(smoothness);
        const int32_t n = readInt(r);
        Json points = Json::array();
        for (int32_t i = 0; i < n; ++i) {
            Json p = doubles(r, 4);
            p.push_back(readInt(r));
            points.push_back(std::move(p));
        }
        j["points"] = std::move(points);
    }
    }
}

// ---- Text to payload ------------------------------------------------------------

// Appends the fields' bytes; false for a missing field or one of the wrong
// kind or length.
class PayloadBuilder {
  public:
    explicit PayloadBuilder(Bytes &out) : out_(out) {}
    bool f64(double v) {
        uint8_t b[8];
        serial::Writer(b).f64(v);
        out_.insert(out_.end(), b, b + 8);
        return true;
    }
    bool i32(int32_t v) {
        uint8_t b[4];
        serial::Writer(b).i32(v);
        out_.insert(out_.end(), b, b + 4);
        return true;
    }
    bool doubles(const Json &j, const char *name, std::size_t count) {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_array() || it->size() != count) return false;
        for (const Json &e : *it) {
            double v = 0.0;
            if (!numberOf(e, &v)) return false;
            f64(v);
        }
        return true;
    }
    bool integer(const Json &j, const char *name, int32_t *value = nullptr) {
        const auto it = j.find(name);
        int32_t v = 0;
        if (it == j.end() || !intOf(*it, &v)) return false;
        if (value != nullptr) *value = v;
        return i32(v);
    }
    bool real(const Json &j, const char *name) {
        const auto it = j.find(name);
        double v = 0.0;
        if (it == j.end() || !numberOf(*it, &v)) return false;
        return f64(v);
    }

  private:
    Bytes &out_;
};

bool fieldsFromJson(uint16_t classId, const Json &j, Bytes &payload) {
    PayloadBuilder b(payload);
    switch (classId) {
    case JMATH_XFORM_CLASS_POLAR:
        return b.doubles(j, "annulus", 6) && b.integer(j, "angleIncreasing") && b.integer(j, "extraFlag") &&
               b.doubles(j, "working", 6) && b.integer(j, "initialized") && b.integer(j, "inverse");
    case JMATH_XFORM_CLASS_PERSPECTIVE:
        return b.doubles(j, "matrix", 9);
    case JMATH_XFORM_CLASS_POLY: {
        int32_t order = 0;
        if (!b.integer(j, "order", &order) || !b.integer(j, "fitOrder") || !b.integer(j, "usePreLinear") ||
            !b.integer(j, "usePostLinear") || !b.doubles(j, "preLinear", 6) || !b.doubles(j, "postLinear", 6))
            return false;
        // An order out of range is the binary reader's to report.
        if (order < 2 || order > 5) return true;
        const std::size_t s = static_cast<std::size_t>((order + 1) * (order + 2) + 1);
        return b.doubles(j, "forward", s) && b.doubles(j, "inverse", s);
    }
    default: {
        const auto points = j.find("points");
        if (!b.real(j, "smoothness") || points == j.end() || !points->is_array() ||
            points->size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            return false;
        b.i32(static_cast<int32_t>(points->size()));
        for (const Json &p : *points) {
            if (!p.is_array() || p.size() != 5) return false;
            for (std::size_t k = 0; k < 4; ++k) {
                double v = 0.0;
                if (!numberOf(p[k], &v)) return false;
                b.f64(v);
            }
            int32_t flag = 0;
            if (!intOf(p[4], &flag)) return false;
            b.i32(flag);
        }
        return true;
    }
    }
}

int32_t writeText(const jmath_xform *xform, char *text, std::size_t capacity, std::size_t *length) {
    std::size_t size = 0;
    int32_t result = jmath_xformSerial_write(xform, nullptr, 0, &size);
    if (result < 0) return result;
    Bytes bytes(size);
    result = jmath_xformSerial_write(xform, bytes.data(), bytes.size(), &size);
    if (result < 0) return result;
    serial::Stored stored{};
    result = serial::openStored(bytes.data(), bytes.size(), &stored);
    if (result < 0) return result;
    Json j = Json::object();
    j["class"] = kClassNames[stored.classId];
    j["version"] = static_cast<int>(stored.version);
    serial::Reader r(stored.payload, stored.payloadLength);
    fieldsToJson(stored.classId, r, j);
    const String dumped = j.dump();
    *length = dumped.size();
    if (text != nullptr && capacity > dumped.size()) {
        std::memcpy(text, dumped.data(), dumped.size());
        text[dumped.size()] = '\0';
    }
    return JMATH_OK;
}

int32_t readText(jmath_xformPtrh *handle, const char *text, std::size_t length) {
    if (text == nullptr && length != 0) return JMATH_ERR_BAD_FORMAT;
    const char *begin = text == nullptr ? "" : text;
    const Json j = Json::parse(begin, begin + length, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return JMATH_ERR_BAD_FORMAT;
    const auto cls = j.find("class");
    const auto version = j.find("version");
    if (cls == j.end() || !cls->is_string() || version == j.end() || !version->is_number_integer())
        return JMATH_ERR_BAD_FORMAT;
    uint16_t classId = 0;
    for (uint16_t k = JMATH_XFORM_CLASS_POLAR; k <= JMATH_XFORM_CLASS_DEFORM; ++k)
        if (cls->get_ref<const String &>() == kClassNames[k]) classId = k;
    // Text names its fields: a later version's additions are ignored, so any
    // version from 1 on is read as far as this one knows it.
    if (classId == 0 || version->get<int64_t>() < 1) return JMATH_ERR_BAD_FORMAT;
    Bytes payload;
    if (!fieldsFromJson(classId, j, payload) || payload.size() > serial::kMaxPayload) return JMATH_ERR_BAD_FORMAT;
    std::size_t size = 0;
    auto copyPayload = [&payload](serial::Writer &w) {
        for (uint8_t b : payload) w.u8(b);
    };
    int32_t result = serial::writeStored(classId, payload.size(), copyPayload, nullptr, 0, &size);
    if (result < 0) return result;
    Bytes bytes(size);
    result = serial::writeStored(classId, payload.size(), copyPayload, bytes.data(), bytes.size(), &size);
    if (result < 0) return result;
    return jmath_xformPtrh_assignSerialized(handle, bytes.data(), bytes.size());
}

}  // namespace

extern "C" {

int32_t jmath_xformSerial_writeText(const jmath_xform *xform, char *text, size_t capacity, size_t *length) {
    try {
        return writeText(xform, text, capacity, length);
    } catch (...) {
        // Only the allocator throws (std::bad_alloc).
        return JSYS_ERR_OUT_OF_MEMORY;
    }
}

int32_t jmath_xformPtrh_assignText(jmath_xformPtrh *handle, const char *text, size_t length) {
    try {
        return readText(handle, text, length);
    } catch (...) {
        return JSYS_ERR_OUT_OF_MEMORY;
    }
}

}  // extern "C"
