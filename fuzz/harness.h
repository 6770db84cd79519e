// What the fuzz targets share: the reading of an input as counts, numbers
// and flags, the allocation-failure and stop controls armed from it, and
// the contract checks that end a run with a report and an abort.
#pragma once

#include <orbmath/orbmath_testing.h>
#include <orbmthc/orbmthc.h>
#include <orbnlxf/xformHandles.h>
#include <orbnlxf/xformRobust.h>
#include <orbsys/orbsys_testing.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace orbfuzz {

// Reads the input front to back; past its end every byte is 0, so any
// prefix of an input is an input too.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    bool flag() { return (byte() & 1) != 0; }
    // 0 .. max.
    int32_t count(int32_t max) { return static_cast<int32_t>(byte() % (max + 1)); }
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        int32_t r;
        std::memcpy(&r, &v, sizeof r);
        return r;
    }

    // One selector byte: a special value (zeros, NaN, infinities, the ends
    // of the double range, denormals, magnitudes whose squares overflow or
    // underflow), a repeat of one of the last eight numbers (duplicate
    // points), a small lattice value (collinear and coincident sets), or
    // eight raw bytes (any double, NaN payloads included).
    double number() {
        const uint8_t s = byte();
        double v;
        if (s < 24) {
            v = kSpecial[s];
        } else if (s < 48) {
            v = recentCount_ == 0 ? 0.0 : recent_[(s - 24) % recentCount_];
        } else if (s < 200) {
            v = (static_cast<int>(s) - 124) / 8.0;
        } else {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
            std::memcpy(&v, &bits, sizeof v);
        }
        recent_[next_] = v;
        next_ = (next_ + 1) % 8;
        if (recentCount_ < 8) ++recentCount_;
        return v;
    }
    jmath_vect point() {
        const double x = number();
        return jmath_vect{x, number()};
    }
    std::vector<jmath_vect> points(int32_t n) {
        std::vector<jmath_vect> p(static_cast<size_t>(n > 0 ? n : 0));
        for (auto &q : p) q = point();
        return p;
    }

  private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr double kSpecial[24] = {
        0.0,     -0.0,    1.0,     -1.0,    std::numeric_limits<double>::quiet_NaN(), kInf, -kInf,
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(), 1e-300, 1e300,
        1e154,   -1e155,  1e-160,  1e77,    1e13,    1e-16, 0.5, 2.0, 640.0, 1e15};
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
    double recent_[8] = {};
    int recentCount_ = 0;
    int next_ = 0;
};

[[noreturn]] inline void fail(const char *what, const char *detail) {
    std::fprintf(stderr, "contract broken: %s: %s\n", what, detail);
    std::abort();
}

inline void require(bool holds, const char *what) {
    if (!holds) fail(what, "does not hold");
}

// A failure must be one of the codes the function's comment lists.
inline void expectCode(int32_t result, std::initializer_list<int32_t> documented, const char *function) {
    if (result >= 0) return;
    for (const int32_t c : documented)
        if (result == c) return;
    char detail[64];
    std::snprintf(detail, sizeof detail, "undocumented code 0x%08x", static_cast<unsigned>(result));
    fail(function, detail);
}

inline bool finite(double v) { return std::isfinite(v); }
inline bool finite(const jmath_vect &p) { return finite(p.x) && finite(p.y); }
inline bool finite(const std::vector<jmath_vect> &p) {
    for (const auto &q : p)
        if (!finite(q)) return false;
    return true;
}
inline bool finite(const jmath_xformLinear &l) {
    return finite(l.tx) && finite(l.ty) && finite(l.matrix.a00) && finite(l.matrix.a01) && finite(l.matrix.a10) &&
           finite(l.matrix.a11);
}
inline bool finite(const double *values, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!finite(values[i])) return false;
    return true;
}

// Magnitudes in whose products plain arithmetic cannot overflow: a map
// evaluated on such input has no excuse for a non-finite result.
inline bool moderate(double v) { return v == 0.0 || (std::fabs(v) >= 1e-30 && std::fabs(v) <= 1e30); }
inline bool moderate(const jmath_vect &p) { return moderate(p.x) && moderate(p.y); }

// Arms the allocation-failure control (and the stop control of the one
// cancellable operation) from the input: mostly off, else the k-th site,
// once or from there on.
inline void armFaults(Input &in) {
    const uint8_t a = in.byte();
    if (a >= 160) jsys_testing_failFaultSite(1 + (a & 31), (a & 32) != 0 ? 1 : 0);
    const uint8_t s = in.byte();
    if (s >= 224) jsys_testing_stopAtAttentionCheck(1 + (s & 3), (s & 4) != 0 ? 1 : 0);
}

// Every run ends with the controls off and nothing left alive.
class RunScope {
  public:
    RunScope() : blocks_(jsys_testing_liveBlocks()), objects_(jmath_testing_liveObjects()) {}
    ~RunScope() {
        jsys_testing_clearFaults();
        require(jsys_testing_liveBlocks() == blocks_, "no orbsys block outlives the run");
        require(jmath_testing_liveObjects() == objects_, "no transform object outlives the run");
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

  private:
    int64_t blocks_;
    int64_t objects_;
};

// The generic operations every class offers through its tables, on a live
// object: map, linearity, linearisation, clone and inverse into a handle,
// the type name and the queries. Codes are checked against the class's
// lists; the held results are released again.
struct GenericCodes {
    std::initializer_list<int32_t> map, linearize, inverse;
};

inline void exerciseGeneric(const jmath_xform *base, Input &in, const GenericCodes &codes) {
    jmath_vect p = in.point(), q;
    expectCode(jmath_xform_mapPoint(base, &p, &q), codes.map, "generic mapPoint");
    int32_t isLinear = -1;
    expectCode(jmath_xform_getIsLinear(base, &isLinear), {}, "generic getIsLinear");
    jmath_xformLinear linear;
    expectCode(jmath_xform_getLinearXform(base, &p, &linear), codes.linearize, "generic linearize");

    jmath_xformPtrh handle;
    expectCode(jmath_xformPtrh_construct(&handle), {}, "jmath_xformPtrh_construct");
    expectCode(jmath_xform_cloneIntoHandle(base, &handle), {JSYS_ERR_OUT_OF_MEMORY}, "clone into handle");
    expectCode(jmath_xform_getInverseIntoHandle(base, &handle), codes.inverse, "inverse into handle");
    jmath_xform *held = nullptr;
    if (jmath_xformPtrh_get(&handle, &held) >= 0 && held != nullptr) {
        jmath_vect r;
        (void)jmath_xform_mapPoint(held, &q, &r);
    }
    jmath_xformPtrh_destruct(&handle);

    const jmath_char16 *name = nullptr;
    expectCode(jmath_xform_getTypename(base, &name), {}, "getTypename");
    const void *found = nullptr;
    expectCode(jmath_xform_queryInterfaceByTypename(base, name, &found), {}, "query own name");
    require(found == base, "the own type name finds the object");
    expectCode(jmath_xform_queryInterfaceByTypename(base, u"jmath_xform", &found), {}, "query base name");
    expectCode(jmath_xform_queryInterfaceByTypename(base, u"none", &found), {}, "query other name");
    require(found == nullptr, "an unknown name finds nothing");
}

// The class's four generic handle entry points and its identity test, on a
// live object: a failed construct leaves nothing to release; a held copy
// must answer to its class.
template <class T>
struct HandleEntries {
    int32_t (*construct)(jmath_xformPtrh *, const T *);
    int32_t (*assign)(jmath_xformPtrh *, const T *);
    int32_t (*constructConst)(jmath_xformPtrhConst *, const T *);
    int32_t (*assignConst)(jmath_xformPtrhConst *, const T *);
    int32_t (*holds)(const jmath_xformPtrhConst *, int32_t *);
};

template <class T>
void exerciseHandleEntries(const T *x, const HandleEntries<T> &e) {
    jmath_xformPtrh generic;
    if (e.construct(&generic, x) >= 0) {
        expectCode(e.assign(&generic, x), {JSYS_ERR_OUT_OF_MEMORY}, "handle assign");
        jmath_xformPtrh_destruct(&generic);
    }
    jmath_xformPtrhConst genericConst;
    const int32_t rc = e.constructConst(&genericConst, x);
    expectCode(rc, {JSYS_ERR_OUT_OF_MEMORY}, "const handle construct");
    if (rc >= 0) {
        expectCode(e.assignConst(&genericConst, x), {JSYS_ERR_OUT_OF_MEMORY}, "const handle assign");
        int32_t is = -1;
        expectCode(e.holds(&genericConst, &is), {}, "class identity test");
        require(is == 1, "the handle holds an object of the class");
        jmath_xformPtrhConst_destruct(&genericConst);
    }
}

// ---- Robust fits ----------------------------------------------------------------

// Options of a robust fit from the input: any threshold and confidence
// (NaN, zero and negative ones included), a cap kept small for the
// fuzzer's time (0 and negative included), any seed and flags.
inline jmath_xformRobustOptions robustOptions(Input &in) {
    jmath_xformRobustOptions o;
    jmath_xformRobustOptions_init(&o);
    if (in.flag()) o.threshold = in.number();
    if (in.flag()) o.confidence = in.number();
    o.maxIterations = in.count(255) - 1;
    o.seed = static_cast<uint64_t>(static_cast<uint32_t>(in.int32()));
    o.flags = in.count(4);
    return o;
}

// What a successful robust fit promises: a mask of 0 and 1 whose ones the
// statistics count, a finite RMS within the threshold (each inlier is below
// it, but their mean may round up to it), at least one model scored.
inline void checkRobust(const std::vector<uint8_t> &mask, const jmath_xformRobustStats &stats, double threshold) {
    int32_t ones = 0;
    for (uint8_t m : mask) {
        require(m <= 1, "a mask holds 0 and 1");
        ones += m;
    }
    require(ones == stats.inliers, "the statistics count the mask's inliers");
    require(std::isfinite(stats.inlierRms) && stats.inlierRms <= threshold, "the inliers' RMS is within the threshold");
    require(stats.samples >= stats.models && stats.models >= 1, "models come from samples");
    require(stats.stopReason == JMATH_ROBUST_STOP_CONFIDENT || stats.stopReason == JMATH_ROBUST_STOP_CAP,
            "sampling stopped for a reason");
}

}  // namespace orbfuzz
