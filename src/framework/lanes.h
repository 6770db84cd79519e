// Two faces of one arithmetic: the formulas of the classes' eval headers are
// templates over a lane type L and run either on one double (ScalarLanes, the
// per-point mapPoint) or on one SIMD vector of points (VectorLanes, the batch
// entry points). + - * / are the operators of the value type; everything else
// goes through L, so that one formula compiles to both and the two callers
// cannot drift apart.
//
// This header is included once per SIMD target (Highway's foreach_target
// scheme: the include guard flips with HWY_TARGET_TOGGLE), because a template
// instantiated with vectors must be defined inside the target's attribute
// region; a file that maps one point at a time includes it once, for the
// static target, and uses ScalarLanes only.
//
// Comparisons are false on NaN in both faces. negative() reads the sign bit,
// so -0.0 and NaNs with the sign set count as negative, as std::signbit says.
// The vector transcendentals are Highway's (at most 3 ulps; sin and cos only
// within |x| <= kVectorTrigRange); the scalar ones are the C library's.

#if defined(ORBNLXF_FRAMEWORK_LANES_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORBNLXF_FRAMEWORK_LANES_H_
#undef ORBNLXF_FRAMEWORK_LANES_H_
#else
#define ORBNLXF_FRAMEWORK_LANES_H_
#endif

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include <orbmath/orbmath.h>

#include <cmath>
#include <cstddef>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// Largest |x| for which the vector sine and cosine keep their stated
// accuracy: the range their argument reduction is documented for.
constexpr double kVectorTrigRange = 39000.0;

struct ScalarLanes {
    using V = double;
    using M = bool;
    static V set(double c) { return c; }
    static V abs(V a) { return std::fabs(a); }
    static M gt(V a, V b) { return a > b; }
    static M ge(V a, V b) { return a >= b; }
    static M eq(V a, V b) { return a == b; }
    static M both(M a, M b) { return a & b; }
    static M negative(V a) { return std::signbit(a); }
    static V select(M m, V a, V b) { return m ? a : b; }
    static V copySign(V magnitude, V sign) { return std::copysign(magnitude, sign); }
    static V sqrt(V a) { return std::sqrt(a); }
    static V atan(V a) { return std::atan(a); }
    static V sin(V a) { return std::sin(a); }
    static V cos(V a) { return std::cos(a); }
};

template <class D>
struct VectorLanes {
    using V = hwy::HWY_NAMESPACE::Vec<D>;
    using M = hwy::HWY_NAMESPACE::Mask<D>;
    D d;
    HWY_INLINE V set(double c) const { return hwy::HWY_NAMESPACE::Set(d, c); }
    HWY_INLINE V abs(V a) const { return hwy::HWY_NAMESPACE::Abs(a); }
    HWY_INLINE M gt(V a, V b) const { return hwy::HWY_NAMESPACE::Gt(a, b); }
    HWY_INLINE M ge(V a, V b) const { return hwy::HWY_NAMESPACE::Ge(a, b); }
    HWY_INLINE M eq(V a, V b) const { return hwy::HWY_NAMESPACE::Eq(a, b); }
    HWY_INLINE M both(M a, M b) const { return hwy::HWY_NAMESPACE::And(a, b); }
    // CopySign(1, a) carries a's sign bit, NaN included.
    HWY_INLINE M negative(V a) const {
        return hwy::HWY_NAMESPACE::Lt(hwy::HWY_NAMESPACE::CopySign(set(1.0), a), hwy::HWY_NAMESPACE::Zero(d));
    }
    HWY_INLINE V select(M m, V a, V b) const { return hwy::HWY_NAMESPACE::IfThenElse(m, a, b); }
    HWY_INLINE V copySign(V magnitude, V sign) const { return hwy::HWY_NAMESPACE::CopySign(magnitude, sign); }
    HWY_INLINE V sqrt(V a) const { return hwy::HWY_NAMESPACE::Sqrt(a); }
    HWY_INLINE V atan(V a) const { return hwy::HWY_NAMESPACE::Atan(d, a); }
#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR
    // The emulated targets' range reduction casts each lane's quadrant to
    // int32 with no NaN check, which is undefined behaviour (clang's
    // sanitizer reports it); a NaN lane goes in as 0 and comes out as the
    // NaN it was, as the hardware targets give.
    HWY_INLINE V sin(V a) const { return keepNaN(a, hwy::HWY_NAMESPACE::Sin(d, zeroNaN(a))); }
    HWY_INLINE V cos(V a) const { return keepNaN(a, hwy::HWY_NAMESPACE::Cos(d, zeroNaN(a))); }
    HWY_INLINE V zeroNaN(V a) const { return hwy::HWY_NAMESPACE::IfThenZeroElse(hwy::HWY_NAMESPACE::IsNaN(a), a); }
    HWY_INLINE V keepNaN(V a, V r) const { return hwy::HWY_NAMESPACE::IfThenElse(hwy::HWY_NAMESPACE::IsNaN(a), a, r); }
#else
    HWY_INLINE V sin(V a) const { return hwy::HWY_NAMESPACE::Sin(d, a); }
    HWY_INLINE V cos(V a) const { return hwy::HWY_NAMESPACE::Cos(d, a); }
#endif
};

// Maps in[0 .. count-1] into out[0 .. count-1], one vector of points per call
// of map(x, y, outX, outY), which returns the lanes that mapped; the others
// are written as (NaN, NaN). Returns how many points failed. Each vector is
// read whole before it is written, so in and out may be one array; arrays
// need only the alignment of a double. The last count % lanes points go
// through a zero-padded buffer on the stack (not over-aligned: GCC for
// MinGW cannot realign the stack), whose padding lanes are neither written
// back nor counted.
template <class D, class Map>
HWY_INLINE size_t mapInterleaved(D d, const jmath_vect *in, jmath_vect *out, size_t count, const Map &map) {
    namespace hn = hwy::HWY_NAMESPACE;
    static_assert(sizeof(jmath_vect) == 2 * sizeof(double) && offsetof(jmath_vect, y) == sizeof(double),
                  "points are read as interleaved x, y doubles");
    using V = hn::Vec<D>;
    const size_t lanes = hn::Lanes(d);
    const V nan = hn::Set(d, std::numeric_limits<double>::quiet_NaN());
    const double *source = reinterpret_cast<const double *>(in);
    double *target = reinterpret_cast<double *>(out);
    size_t failed = 0;
    size_t i = 0;
    V x, y, mx, my;
    for (; i + lanes <= count; i += lanes) {
        hn::LoadInterleaved2(d, source + 2 * i, x, y);
        const auto ok = map(x, y, mx, my);
        failed += hn::CountTrue(d, hn::Not(ok));
        hn::StoreInterleaved2(hn::IfThenElse(ok, mx, nan), hn::IfThenElse(ok, my, nan), d, target + 2 * i);
    }
    if (i < count) {
        const size_t r = count - i;
        double buffer[2 * HWY_MAX_BYTES / sizeof(double)] = {};
        for (size_t j = 0; j < 2 * r; ++j) buffer[j] = source[2 * i + j];
        hn::LoadInterleaved2(d, buffer, x, y);
        const auto ok = map(x, y, mx, my);
        failed += hn::CountTrue(d, hn::AndNot(ok, hn::FirstN(d, r)));
        hn::StoreInterleaved2(hn::IfThenElse(ok, mx, nan), hn::IfThenElse(ok, my, nan), d, buffer);
        for (size_t j = 0; j < 2 * r; ++j) target[2 * i + j] = buffer[j];
    }
    return failed;
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#endif  // ORBNLXF_FRAMEWORK_LANES_H_ toggle
