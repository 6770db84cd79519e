// orbnlxf.hpp: the C++ face of orbnlxf. Header-only, C++17 or later, over
// the C interface: every member below is one or a few calls of it, and no
// mathematics lives here.
//
//   Polar, Perspective, Poly, Deform   owning value types, one per class, each
//                                       holding its C record in its own storage
//   SharedTransform,                    shared, reference-counted handles to a
//   SharedConstTransform                heap copy of any transform
//   Error, Result<T>                    the two ways of reporting a failure
//   Span<T>                             std::span under C++20, a small
//                                       pointer-and-size range under C++17
//   RobustOptions, RobustFit<T>         the robust fits' options and result
//                                       (Perspective::fitRobust, Poly::fitRobust)
//   Smoothing, RejectOptions,           a spline's smoothness chosen from the data,
//   RejectFit<T>                        its outlier rejection (Deform::fit,
//                                       Deform::fitRobust, Deform::leaveOneOut)
//   Grid                                a regular grid of points for the grid
//                                       maps (map(grid, ...), mapApprox)
//
// Point order. Every fit and residual takes sources before destinations:
// Poly::fit(src, dst, 3) maps src[i] as nearly as possible onto dst[i]. (The
// C fitting constructors take destinations first and the homography matrix
// functions sources first; the wrapper hides both orders.)
//
// Failures, two ways. A function named try* never throws: it returns the
// library's int32_t code (negative: failure; outputs are then as the C
// function leaves them) or, when it makes an object, a Result<T> holding the
// object or the code. Every other operation that can fail throws
// orbnlxf::Error, which carries the code, its name and its description. The
// throwing functions exist only where exceptions do (__cpp_exceptions; define
// ORBNLXF_EXCEPTIONS to 0 or 1 to decide yourself), so the header also serves
// code built with -fno-exceptions, through the try* functions alone. Sizes
// the C interface cannot take fail with codes of the math family:
// JMATH_ERR_BAD_SHAPE for ranges of unequal length, JMATH_ERR_BAD_ARGUMENT for
// a count beyond int32_t (batch mapping instead maps in slices).
//
// Life cycle of the value types. Default construction is each class's
// construct (the identity; Polar: not set up) and cannot fail: it allocates
// nothing. T x;, T x{}, T x = {} and x = {} all give that object (handles:
// an empty one). Destruction is its destruct.
//   Copy: constructCopy and assign. For Poly and Deform these allocate and
//     can fail: the copy constructor and copy assignment then throw Error and
//     exist only with exceptions; everywhere, tryClone() and tryAssign() copy
//     without throwing. A failed assignment leaves the target as it was.
//     Polar and Perspective copy without allocating and stay copyable always.
//   Move: O(1), noexcept, allocation-free. A C record cannot be moved by
//     copying its bytes: the shared part of its base holds a pointer to the
//     record itself (its owner), and the base is registered with orbmath. So
//     the target is constructed afresh by the class (its own base, pointing at
//     itself), and only the class's fields after the base, plain values and
//     pointers to the record's heap arrays, change places with the source's.
//     The source is then the default object (after destructing what the
//     target held, for move assignment). Cost: one construct, for move
//     assignment one destruct and construct more, and three copies of the
//     record's fields (a few hundred bytes at most).
//
// Threads. One object may be read (mapped, linearised, measured) from several
// threads at once. The C library leaves some deformations unsolved (a fresh
// inverse, a copy of an unsolved one), to be solved in place by their first
// use; the wrapper solves every such object where it receives it, before
// handing it out (inverse(), copies and assignments, handles filled with a
// clone or an inverse, copyAs), so no object it hands out is written by a
// read. A solve that fails is that operation's failure. Only a record made
// unsolved through c() by the caller is solved by its first use, as in C.
//
// Linking. The API differs with the standard (Span) and with exceptions, so
// everything sits in an inline namespace named after both: translation units
// built differently get distinct types and a link error instead of a silent
// mismatch when they pass wrapper objects to each other.
#ifndef ORBNLXF_ORBNLXF_HPP
#define ORBNLXF_ORBNLXF_HPP

#include <orbnlxf/orbnlxf.h>
#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformErrors.h>
#include <orbnlxf/xformResiduals.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(_MSVC_LANG)
#define ORBNLXF_CPLUSPLUS _MSVC_LANG
#else
#define ORBNLXF_CPLUSPLUS __cplusplus
#endif
#if ORBNLXF_CPLUSPLUS < 201703L
#error "orbnlxf.hpp needs C++17 or later"
#endif

#if ORBNLXF_CPLUSPLUS >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif
#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
#define ORBNLXF_STD_SPAN 1
#else
#define ORBNLXF_STD_SPAN 0
#endif

#ifndef ORBNLXF_EXCEPTIONS
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define ORBNLXF_EXCEPTIONS 1
#else
#define ORBNLXF_EXCEPTIONS 0
#endif
#endif

// The robust fits' mask comes back in a vector where exceptions can report
// its allocation failing.
#if ORBNLXF_EXCEPTIONS
#include <string>
#include <thread>
#include <vector>
#endif

#if ORBNLXF_STD_SPAN && ORBNLXF_EXCEPTIONS
#define ORBNLXF_HPP_ABI span20_exceptions
#elif ORBNLXF_STD_SPAN
#define ORBNLXF_HPP_ABI span20_noexceptions
#elif ORBNLXF_EXCEPTIONS
#define ORBNLXF_HPP_ABI span17_exceptions
#else
#define ORBNLXF_HPP_ABI span17_noexceptions
#endif

namespace orbnlxf {
inline namespace ORBNLXF_HPP_ABI {

using Point = jmath_vect;
using Affine = jmath_xformLinear;
using Matrix3 = jmath_matrix3;
using Annulus = jmath_xformPolarAnnulus;
using Rect = jmath_xformPolarRect;
using Grid = jmath_xformGrid;

// ---- Ranges -------------------------------------------------------------------

#if ORBNLXF_STD_SPAN
template <class T>
using Span = std::span<T>;
#else
namespace detail {
template <class C, class T, class = void>
struct IsRangeOf : std::false_type {};
// A contiguous container whose elements a T* may point at.
template <class C, class T>
struct IsRangeOf<C, T,
                 std::void_t<decltype(std::data(std::declval<C &>())), decltype(std::size(std::declval<C &>()))>>
    : std::is_convertible<std::remove_pointer_t<decltype(std::data(std::declval<C &>()))> (*)[], T (*)[]> {};
}  // namespace detail

// The part of std::span the wrapper needs: a pointer and a count, viewing
// contiguous storage it does not own. Built from a pointer and a size, a C
// array, or a contiguous container (std::vector, std::array, ...): an lvalue,
// or a temporary when the elements are const (read during the call only).
template <class T>
class Span {
  public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using pointer = T *;
    using reference = T &;
    using iterator = T *;

    constexpr Span() noexcept = default;
    constexpr Span(T *data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <std::size_t N>
    constexpr Span(T (&array)[N]) noexcept : data_(array), size_(N) {}
    template <class C,
              std::enable_if_t<!std::is_array_v<std::remove_reference_t<C>> &&
                                   !std::is_same_v<std::remove_cv_t<std::remove_reference_t<C>>, Span> &&
                                   detail::IsRangeOf<std::remove_reference_t<C>, T>::value &&
                                   (std::is_lvalue_reference_v<C> || std::is_const_v<T>),
                               int> = 0>
    constexpr Span(C &&container) noexcept : data_(std::data(container)), size_(std::size(container)) {}
    template <class U, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]> && !std::is_same_v<U, T>, int> = 0>
    constexpr Span(const Span<U> &other) noexcept : data_(other.data()), size_(other.size()) {}

    constexpr T *data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T *begin() const noexcept { return data_; }
    constexpr T *end() const noexcept { return data_ + size_; }
    constexpr T &operator[](std::size_t i) const noexcept { return data_[i]; }

  private:
    T *data_ = nullptr;
    std::size_t size_ = 0;
};
#endif

// ---- Errors -------------------------------------------------------------------

// A failed call of the library: its code, with the name and description of
// xformErrors.h. The message is formatted into the object itself, so making
// an Error allocates nothing (it may report an allocation failure).
class Error : public std::exception {
  public:
    explicit Error(int32_t code) noexcept : code_(code) {
        jmath_xformResult_format(code, text_, static_cast<int32_t>(sizeof text_));
    }
    int32_t code() const noexcept { return code_; }
    const char *name() const noexcept { return jmath_xformResult_getName(code_); }
    const char *description() const noexcept { return jmath_xformResult_getDescription(code_); }
    // "JMATH_ERR_SINGULAR (0x80000582): a transform or matrix that ..."
    const char *what() const noexcept override { return text_; }

  private:
    int32_t code_;
    char text_[JMATH_RESULT_TEXT_MAX];
};

// An object, or the code of the failure that prevented it. Test it like a
// pointer (if (r) use(*r)); value() throws the Error instead (exceptions
// only). code() is the C function's result: 0 or positive with a value.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T &&value) noexcept : code_(JMATH_OK), value_(std::move(value)) {}
    static Result failure(int32_t code) noexcept {
        assert(code < 0 && "a failure needs a negative code");
        return Result(code);
    }

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    int32_t code() const noexcept { return code_; }

    // Only with a value (ok()).
    T &operator*() & noexcept { return checked(); }
    const T &operator*() const & noexcept { return const_cast<Result *>(this)->checked(); }
    T &&operator*() && noexcept { return std::move(checked()); }
    T *operator->() noexcept { return &checked(); }
    const T *operator->() const noexcept { return &const_cast<Result *>(this)->checked(); }

#if ORBNLXF_EXCEPTIONS
    T &value() & {
        if (!ok()) throw Error(code_);
        return *value_;
    }
    T &&value() && {
        if (!ok()) throw Error(code_);
        return std::move(*value_);
    }
#endif

  private:
    explicit Result(int32_t code) noexcept : code_(code) {}
    T &checked() noexcept {
        assert(ok() && "no value: the call failed");
        return *value_;
    }

    int32_t code_;
    std::optional<T> value_;
};

// What jmath_xformResiduals measures: the root mean square and the largest of
// the transfer distances |T(src_i) - dst_i|.
struct Residuals {
    double rms = 0.0;
    double maximum = 0.0;
};

// How Perspective::fromPoints fits.
enum class Fit {
    Nonlinear,  // the linear estimate refined by Levenberg-Marquardt (the C default)
    Linear,     // linear least squares only, normalised; the cancellable fit
    Exact4,     // exactly four pairs, matched exactly (solved in normalised coordinates)
};

namespace detail {

#if ORBNLXF_EXCEPTIONS
inline void check(int32_t result) {
    if (result < 0) throw Error(result);
}
template <class T>
T unwrap(Result<T> &&result) {
    return std::move(result).value();
}
#endif

constexpr std::size_t kMaxCount = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

// The C interface counts in int32_t.
inline int32_t countOf(std::size_t size, int32_t *count) noexcept {
    if (size > kMaxCount) return JMATH_ERR_BAD_ARGUMENT;
    *count = static_cast<int32_t>(size);
    return JMATH_OK;
}
inline int32_t pairCount(std::size_t sources, std::size_t destinations, int32_t *count) noexcept {
    if (sources != destinations) return JMATH_ERR_BAD_SHAPE;
    return countOf(sources, count);
}

// The ranges a grid map writes: width x height points, or planes of `stride`
// elements a row (0: the width) of which the last row needs only the width.
// Sizes the C functions refuse themselves (width or height <= 0) pass.
inline int32_t gridPointsFit(const jmath_xformGrid &g, std::size_t size) noexcept {
    if (g.width <= 0 || g.height <= 0) return JMATH_OK;
    return size < static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height) ? JMATH_ERR_BAD_SHAPE
                                                                                       : JMATH_OK;
}
inline int32_t gridPlanesFit(const jmath_xformGrid &g, std::size_t sizeX, std::size_t sizeY, std::size_t &stride,
                             int32_t *cStride) noexcept {
    if (stride == 0 && g.width > 0) stride = static_cast<std::size_t>(g.width);
    if (stride > kMaxCount) return JMATH_ERR_BAD_ARGUMENT;
    *cStride = static_cast<int32_t>(stride);
    if (g.width <= 0 || g.height <= 0 || stride < static_cast<std::size_t>(g.width)) return JMATH_OK;
    const std::size_t need = (static_cast<std::size_t>(g.height) - 1) * stride + static_cast<std::size_t>(g.width);
    return sizeX < need || sizeY < need ? JMATH_ERR_BAD_SHAPE : JMATH_OK;
}

// An orbsys block of n T, freed when it goes: the wrapper's scratch comes
// from the library's allocator like everything else.
template <class T>
class Block {
  public:
    Block() = default;
    ~Block() { jsys_memory_free_internal(&data_); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    int32_t allocate(std::size_t n) noexcept {
        return jsys_memory_alloc_internal(static_cast<uint64_t>(n == 0 ? 1 : n) * sizeof(T), &data_);
    }
    T *data() const noexcept { return data_; }

  private:
    T *data_ = nullptr;
};

// The C functions of each class, one line each.
template <class C>
struct Class;

template <>
struct Class<jmath_xformPolar> {
    static constexpr bool kCopyAllocates = false;
    static constexpr auto construct = jmath_xformPolar_construct;
    static constexpr auto constructCopy = jmath_xformPolar_constructCopy;
    static constexpr auto assign = jmath_xformPolar_assign;
    static constexpr auto destruct = jmath_xformPolar_destruct;
    static constexpr auto mapPoint = jmath_xformPolar_mapPoint;
    static constexpr auto mapPoints = jmath_xformPolar_mapPoints;
    static constexpr auto isLinear = jmath_xformPolar_getIsLinear;
    static constexpr auto linearize = jmath_xformPolar_getLinearXform;
    static constexpr auto getInverse = jmath_xformPolar_getInverse;
    static constexpr auto intoHandle = jmath_xformPtrh_assignPolar;
    static constexpr auto holds = jmath_xformPtrhConst_getIsPolar;
    static constexpr auto constructSerialized = jmath_xformPolar_constructSerialized;
};

template <>
struct Class<jmath_xformPerspective> {
    static constexpr bool kCopyAllocates = false;
    static constexpr auto construct = jmath_xformPerspective_construct;
    static constexpr auto constructCopy = jmath_xformPerspective_constructCopy;
    static constexpr auto assign = jmath_xformPerspective_assign;
    static constexpr auto destruct = jmath_xformPerspective_destruct;
    static constexpr auto mapPoint = jmath_xformPerspective_mapPoint;
    static constexpr auto mapPoints = jmath_xformPerspective_mapPoints;
    static constexpr auto isLinear = jmath_xformPerspective_getIsLinear;
    static constexpr auto linearize = jmath_xformPerspective_getLinearXform;
    static constexpr auto getInverse = jmath_xformPerspective_getInverse;
    static constexpr auto intoHandle = jmath_xformPtrh_assignPerspective;
    static constexpr auto holds = jmath_xformPtrhConst_getIsPerspective;
    static constexpr auto constructSerialized = jmath_xformPerspective_constructSerialized;
};

template <>
struct Class<jmath_xformPoly> {
    static constexpr bool kCopyAllocates = true;
    static constexpr auto construct = jmath_xformPoly_construct;
    static constexpr auto constructCopy = jmath_xformPoly_constructCopy;
    static constexpr auto assign = jmath_xformPoly_assign;
    static constexpr auto destruct = jmath_xformPoly_destruct;
    static constexpr auto mapPoint = jmath_xformPoly_mapPoint;
    static constexpr auto mapPoints = jmath_xformPoly_mapPoints;
    static constexpr auto isLinear = jmath_xformPoly_getIsLinear;
    static constexpr auto linearize = jmath_xformPoly_getLinearXform;
    static constexpr auto getInverse = jmath_xformPoly_getInverse;
    static constexpr auto intoHandle = jmath_xformPtrh_assignPoly;
    static constexpr auto holds = jmath_xformPtrhConst_getIsPoly;
    static constexpr auto constructSerialized = jmath_xformPoly_constructSerialized;
};

template <>
struct Class<jmath_xformDeform> {
    static constexpr bool kCopyAllocates = true;
    static constexpr auto construct = jmath_xformDeform_construct;
    static constexpr auto constructCopy = jmath_xformDeform_constructCopy;
    static constexpr auto assign = jmath_xformDeform_assign;
    static constexpr auto destruct = jmath_xformDeform_destruct;
    static constexpr auto mapPoint = jmath_xformDeform_mapPoint;
    static constexpr auto mapPoints = jmath_xformDeform_mapPoints;
    static constexpr auto isLinear = jmath_xformDeform_getIsLinear;
    static constexpr auto linearize = jmath_xformDeform_getLinearXform;
    static constexpr auto getInverse = jmath_xformDeform_getInverse;
    static constexpr auto intoHandle = jmath_xformPtrh_assignDeform;
    static constexpr auto holds = jmath_xformPtrhConst_getIsDeform;
    static constexpr auto constructSerialized = jmath_xformDeform_constructSerialized;
};

// Exchanges everything of two records of one class but their bases: the
// class's own fields, which hold values and pointers to the records' heap
// arrays, never a pointer into a record. Each base stays where it is, owning
// its own record, so both records stay valid.
template <class C>
void swapFields(C &a, C &b) noexcept {
    static_assert(std::is_standard_layout_v<C> && std::is_trivially_copyable_v<C>, "C records are plain structs");
    static_assert(offsetof(C, base) == 0, "the base comes first");
    constexpr std::size_t kHead = sizeof(jmath_xform);
    constexpr std::size_t kTail = sizeof(C) - kHead;
    unsigned char held[kTail];
    unsigned char *fieldsA = reinterpret_cast<unsigned char *>(&a) + kHead;
    unsigned char *fieldsB = reinterpret_cast<unsigned char *>(&b) + kHead;
    std::memcpy(held, fieldsA, kTail);
    std::memcpy(fieldsA, fieldsB, kTail);
    std::memcpy(fieldsB, held, kTail);
}

// The one place where the wrapper solves a deformation. A record that the
// library leaves unsolved (a fresh inverse, or a copy of an unsolved record)
// is solved right where the wrapper receives it, before anyone else sees it,
// so that no object the wrapper hands out is written by a later read: every
// one may be mapped from several threads at once. It solves through
// jmath_xformDeform_update with the record's own targets and flags, which
// solves an unsolved record in place and leaves it as it was on failure; no
// const object is ever written. The other classes have nothing to solve.
template <class C>
constexpr bool needsSolve(const C &) noexcept {
    return false;
}
inline bool needsSolve(const jmath_xformDeform &x) noexcept { return x.isSolved == 0; }
template <class C>
int32_t solve(C &) noexcept {
    return JMATH_OK;
}
inline int32_t solve(jmath_xformDeform &x) noexcept {
    if (!needsSolve(x)) return JMATH_OK;
    return jmath_xformDeform_update(&x, x.targetPoints, x.activeFlags);
}

// The record in the wrapper's storage, constructed for the wrapper's whole
// life. Copies are added by Record below.
template <class C>
class RecordBase {
  protected:
    using K = Class<C>;

    RecordBase() noexcept { construct(); }
    ~RecordBase() { K::destruct(&c_); }
    RecordBase(RecordBase &&other) noexcept {
        construct();
        swapFields(c_, other.c_);
    }
    RecordBase &operator=(RecordBase &&other) noexcept {
        if (this != &other) {
            swapFields(c_, other.c_);
            other.reset();
        }
        return *this;
    }
    RecordBase(const RecordBase &) = delete;
    RecordBase &operator=(const RecordBase &) = delete;

    struct CopyOf {};
    RecordBase(CopyOf, const RecordBase &other) {
        int32_t result = K::constructCopy(&c_, &other.c_);
        if (result >= 0) {
            result = solve(c_);
            if (result < 0) K::destruct(&c_);
        }
#if ORBNLXF_EXCEPTIONS
        if (result < 0) throw Error(result);
#else
        // Only classes whose copy allocates nothing get here; it cannot fail.
        assert(result >= 0);
        if (result < 0) construct();
#endif
    }
    void copyAssign(const RecordBase &other) {
        const int32_t result = tryCopyFrom(other);
#if ORBNLXF_EXCEPTIONS
        if (result < 0) throw Error(result);
#else
        assert(result >= 0);
        (void)result;
#endif
    }
    // c_ = a solved copy of other.c_, or unchanged on failure. A source that
    // needs solving is copied and solved aside, then exchanged in.
    int32_t tryCopyFrom(const RecordBase &other) noexcept {
        if (!needsSolve(other.c_)) return K::assign(&c_, &other.c_);
        RecordBase copy;
        int32_t result = K::assign(&copy.c_, &other.c_);
        if (result >= 0) result = solve(copy.c_);
        if (result >= 0) swapFields(c_, copy.c_);
        return result;
    }

    // Runs a C function that constructs the record itself: the default record
    // is destructed first, and built again if the function fails (leaving the
    // storage unconstructed), so the wrapper always holds a valid record.
    template <class Build>
    int32_t rebuild(Build build) noexcept {
        K::destruct(&c_);
        const int32_t result = build(&c_);
        if (result < 0) construct();
        return result;
    }

    void reset() noexcept {
        K::destruct(&c_);
        construct();
    }

    C c_;

  private:
    // The classes' construct allocates nothing and fails only on a null
    // pointer: it cannot fail here.
    void construct() noexcept {
        const int32_t result = K::construct(&c_);
        assert(result >= 0);
        (void)result;
    }
};

template <class C, bool kCopyable = !Class<C>::kCopyAllocates || ORBNLXF_EXCEPTIONS>
class Record;

template <class C>
class Record<C, true> : public RecordBase<C> {
  protected:
    Record() noexcept = default;
    ~Record() = default;
    Record(Record &&) noexcept = default;
    Record &operator=(Record &&) noexcept = default;
    Record(const Record &other) : RecordBase<C>(typename RecordBase<C>::CopyOf{}, other) {}
    Record &operator=(const Record &other) {
        this->copyAssign(other);
        return *this;
    }
};

template <class C>
class Record<C, false> : public RecordBase<C> {
  protected:
    Record() noexcept = default;
    ~Record() = default;
    Record(Record &&) noexcept = default;
    Record &operator=(Record &&) noexcept = default;
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

// The generic operations, written once for the value types and the handles.
// Backend reaches the C function for one object: B::mapPoint(self, in, out),
// B::mapPoints, B::isLinear, B::linearize, B::inverse(self, out).
template <class Derived, class B>
class Operations {
  public:
    int32_t tryMap(const Point &in, Point &out) const noexcept { return B::mapPoint(self(), &in, &out); }

    // out[i] = the mapping of in[i]; in and out may be one range (in place),
    // other overlaps are not allowed. Every point is mapped: a failing one is
    // written (NaN, NaN), the result is the code of the first, and
    // failedCount (may be null) receives how many failed.
    int32_t tryMap(Span<const Point> in, Span<Point> out, std::size_t *failedCount = nullptr) const noexcept {
        if (failedCount != nullptr) *failedCount = 0;
        if (in.size() != out.size()) return JMATH_ERR_BAD_SHAPE;
        int32_t first = JMATH_OK;
        std::size_t failed = 0;
        for (std::size_t start = 0; start < in.size();) {
            const std::size_t n = in.size() - start < kMaxCount ? in.size() - start : kMaxCount;
            int32_t failedHere = 0;
            const int32_t result = B::mapPoints(self(), in.data() + start, out.data() + start,
                                                static_cast<int32_t>(n), &failedHere);
            if (result < 0 && first >= 0) first = result;
            failed += static_cast<std::size_t>(failedHere);
            start += n;
        }
        if (failedCount != nullptr) *failedCount = failed;
        return first;
    }

    // The grid (orbnlxf/xformGrid.h) into out, row by row (at least
    // width x height points), or into two planes of `stride` floats a row
    // (0: the width); JMATH_ERR_BAD_SHAPE, nothing written, for ranges too
    // short. Failing points as for a range of points.
    int32_t tryMap(const Grid &grid, Span<Point> out, std::size_t *failedCount = nullptr) const noexcept {
        const int32_t fits = gridPointsFit(grid, out.size());
        if (fits < 0) return fits;
        int32_t failed = 0;
        const int32_t result = jmath_xformGrid_map(self().base(), &grid, out.data(), &failed);
        if (failedCount != nullptr) *failedCount = static_cast<std::size_t>(failed);
        return result;
    }
    int32_t tryMap(const Grid &grid, Span<float> mapX, Span<float> mapY, std::size_t stride = 0,
                   std::size_t *failedCount = nullptr) const noexcept {
        int32_t cStride = 0;
        const int32_t fits = gridPlanesFit(grid, mapX.size(), mapY.size(), stride, &cStride);
        if (fits < 0) return fits;
        int32_t failed = 0;
        const int32_t result =
            jmath_xformGrid_mapPlanes(self().base(), &grid, mapX.data(), mapY.data(), cStride, &failed);
        if (failedCount != nullptr) *failedCount = static_cast<std::size_t>(failed);
        return result;
    }
    // The approximate planes within tolerance (jmath_xformGrid_mapApprox);
    // maxError (may be null) receives the largest error at the checks.
    int32_t tryMapApprox(const Grid &grid, double tolerance, Span<float> mapX, Span<float> mapY,
                         std::size_t stride = 0, double *maxError = nullptr,
                         std::size_t *failedCount = nullptr) const noexcept {
        int32_t cStride = 0;
        const int32_t fits = gridPlanesFit(grid, mapX.size(), mapY.size(), stride, &cStride);
        if (fits < 0) return fits;
        int32_t failed = 0;
        const int32_t result = jmath_xformGrid_mapApprox(self().base(), &grid, tolerance, mapX.data(), mapY.data(),
                                                         cStride, maxError, &failed);
        if (failedCount != nullptr) *failedCount = static_cast<std::size_t>(failed);
        return result;
    }

    int32_t tryIsLinear(bool &isLinear) const noexcept {
        int32_t flag = 0;
        const int32_t result = B::isLinear(self(), &flag);
        if (result >= 0) isLinear = flag != 0;
        return result;
    }

    // The affine map that agrees with the transform at `at` in value and
    // first derivatives.
    int32_t tryLinearize(const Point &at, Affine &out) const noexcept { return B::linearize(self(), &at, &out); }

    // Sources first; distances (may be empty) receives |T(src_i) - dst_i|.
    int32_t tryResiduals(Span<const Point> src, Span<const Point> dst, Residuals &out,
                         Span<double> distances = {}) const noexcept {
        int32_t count = 0;
        int32_t result = pairCount(src.size(), dst.size(), &count);
        if (result < 0) return result;
        if (!distances.empty() && distances.size() != src.size()) return JMATH_ERR_BAD_SHAPE;
        return jmath_xformResiduals(self().base(), dst.data(), src.data(), count,
                                    distances.empty() ? nullptr : distances.data(), &out.rms, &out.maximum);
    }

    Result<Derived> tryInverse() const noexcept {
        Derived inverse;
        const int32_t result = B::inverse(self(), inverse);
        if (result < 0) return Result<Derived>::failure(result);
        return Result<Derived>(std::move(inverse));
    }

#if ORBNLXF_EXCEPTIONS
    Point map(const Point &in) const {
        Point out{};
        check(tryMap(in, out));
        return out;
    }
    // Throws the first failing point's code; out then holds every point,
    // (NaN, NaN) for the failing ones.
    void map(Span<const Point> in, Span<Point> out) const { check(tryMap(in, out)); }
    void map(const Grid &grid, Span<Point> out) const { check(tryMap(grid, out)); }
    void map(const Grid &grid, Span<float> mapX, Span<float> mapY, std::size_t stride = 0) const {
        check(tryMap(grid, mapX, mapY, stride));
    }
    // Returns the largest error seen at the check points.
    double mapApprox(const Grid &grid, double tolerance, Span<float> mapX, Span<float> mapY,
                     std::size_t stride = 0) const {
        double maxError = 0.0;
        check(tryMapApprox(grid, tolerance, mapX, mapY, stride, &maxError));
        return maxError;
    }
    bool isLinear() const {
        bool linear = false;
        check(tryIsLinear(linear));
        return linear;
    }
    Affine linearize(const Point &at) const {
        Affine out{};
        check(tryLinearize(at, out));
        return out;
    }
    Residuals residuals(Span<const Point> src, Span<const Point> dst, Span<double> distances = {}) const {
        Residuals out;
        check(tryResiduals(src, dst, out, distances));
        return out;
    }
    Derived inverse() const { return unwrap(tryInverse()); }
#endif

  private:
    const Derived &self() const noexcept { return static_cast<const Derived &>(*this); }
};

// The class's own functions, for the value types.
template <class C>
struct ValueOps {
    using K = Class<C>;
    template <class D>
    static int32_t mapPoint(const D &d, const jmath_vect *in, jmath_vect *out) noexcept {
        return K::mapPoint(&d.c(), in, out);
    }
    template <class D>
    static int32_t mapPoints(const D &d, const jmath_vect *in, jmath_vect *out, int32_t n, int32_t *failed) noexcept {
        return K::mapPoints(&d.c(), in, out, n, failed);
    }
    template <class D>
    static int32_t isLinear(const D &d, int32_t *flag) noexcept {
        return K::isLinear(&d.c(), flag);
    }
    template <class D>
    static int32_t linearize(const D &d, const jmath_vect *at, jmath_xformLinear *out) noexcept {
        return K::linearize(&d.c(), at, out);
    }
    template <class D>
    static int32_t inverse(const D &d, D &out) noexcept {
        const int32_t result = K::getInverse(&d.c(), &out.c());
        if (result < 0) return result;
        const int32_t solved = solve(out.c());
        return solved < 0 ? solved : result;
    }
};

// What every value type shares: the record, its copies, the operations.
template <class Derived, class C>
class Value : public Record<C>, public Operations<Derived, ValueOps<C>> {
  public:
    using CRecord = C;

    // The C record, for the parts of the C interface the wrapper does not
    // cover. Keep it a valid object of its class.
    C &c() noexcept { return this->c_; }
    const C &c() const noexcept { return this->c_; }
    const jmath_xform *base() const noexcept { return &this->c_.base; }

    // A copy that reports its failure instead of throwing.
    Result<Derived> tryClone() const noexcept {
        Derived copy;
        int32_t result = Class<C>::assign(&copy.c(), &this->c_);
        if (result >= 0) result = solve(copy.c());
        if (result < 0) return Result<Derived>::failure(result);
        return Result<Derived>(std::move(copy));
    }
    // *this = source; unchanged on failure.
    int32_t tryAssign(const Derived &source) noexcept { return this->tryCopyFrom(source); }

    // The stored form (include/orbnlxf/xformSerial.h), as snprintf: size
    // always receives the size needed, the bytes are written when it fits.
    int32_t trySerialize(void *buffer, std::size_t capacity, std::size_t &size) const noexcept {
        return jmath_xformSerial_write(base(), buffer, capacity, &size);
    }
    // The object a stored form of this class describes (a deformation comes
    // solved); JMATH_ERR_BAD_FORMAT and the other reader codes on failure.
    static Result<Derived> tryFromSerialized(Span<const std::uint8_t> bytes) noexcept {
        return build([&](C *record) { return Class<C>::constructSerialized(record, bytes.data(), bytes.size()); });
    }
#if ORBNLXF_EXCEPTIONS
    std::vector<std::uint8_t> serialize() const {
        std::size_t size = 0;
        check(trySerialize(nullptr, 0, size));
        std::vector<std::uint8_t> bytes(size);
        check(trySerialize(bytes.data(), bytes.size(), size));
        return bytes;
    }
    static Derived fromSerialized(Span<const std::uint8_t> bytes) { return unwrap(tryFromSerialized(bytes)); }
#endif
    // The JSON text form, as snprintf: length receives the text's length,
    // the text and its terminating zero are written when capacity exceeds it.
    int32_t tryToJson(char *text, std::size_t capacity, std::size_t &length) const noexcept {
        return jmath_xformSerial_writeText(base(), text, capacity, &length);
    }
    // The object that length bytes of JSON text describe; JMATH_ERR_BAD_FORMAT
    // also for text of another class.
    static Result<Derived> tryFromJson(const char *text, std::size_t length) noexcept {
        jmath_xformPtrh handle;
        int32_t result = jmath_xformPtrh_construct(&handle);
        if (result < 0) return Result<Derived>::failure(result);
        result = jmath_xformPtrh_assignText(&handle, text, length);
        jmath_xform *held = nullptr;
        if (result >= 0) result = jmath_xformPtrh_get(&handle, &held);
        std::size_t size = 0;
        if (result >= 0) result = jmath_xformSerial_write(held, nullptr, 0, &size);
        Block<std::uint8_t> bytes;
        if (result >= 0) result = bytes.allocate(size);
        if (result >= 0) result = jmath_xformSerial_write(held, bytes.data(), size, &size);
        jmath_xformPtrh_destruct(&handle);
        if (result < 0) return Result<Derived>::failure(result);
        return tryFromSerialized(Span<const std::uint8_t>(bytes.data(), size));
    }
#if ORBNLXF_EXCEPTIONS
    std::string toJson() const {
        std::size_t length = 0;
        check(tryToJson(nullptr, 0, length));
        std::string text(length, '\0');
        check(tryToJson(text.data(), length + 1, length));
        return text;
    }
    static Derived fromJson(const std::string &text) { return unwrap(tryFromJson(text.data(), text.size())); }
#endif

  protected:
    template <class Build>
    static Result<Derived> build(Build construct) noexcept {
        Derived out;
        const int32_t result = out.rebuild(construct);
        if (result < 0) return Result<Derived>::failure(result);
        return Result<Derived>(std::move(out));
    }
};

}  // namespace detail

// ---- The value types ------------------------------------------------------------
//
// Each declares its default constructor: without one a value type would be an
// aggregate of its bases, and T{} would initialise those bases directly,
// whose constructors are not public.

// The polar transform: unwraps an annulus into a rectangle (forward) or maps
// back (its inverse). A default object is not set up: its operations fail
// with JMATH_ERR_SINGULAR.
class Polar : public detail::Value<Polar, jmath_xformPolar> {
  public:
    Polar() noexcept {}
    static Polar fromAnnulus(const Annulus &annulus) noexcept {
        Polar out;
        jmath_xformPolar_assignAnnulus(&out.c(), &annulus);
        return out;
    }
    // source adjusted by the similarity `linear` (centre moved, angles turned,
    // radii scaled); JMATH_ERR_NONUNIFORM_SCALE for unequal scales.
    static Result<Polar> tryComposed(const Polar &source, const Affine &linear) noexcept {
        Polar out;
        const int32_t result = jmath_xformPolar_assignCompose(&out.c(), &source.c(), &linear);
        if (result < 0) return Result<Polar>::failure(result);
        return Result<Polar>(std::move(out));
    }
    int32_t tryMapArea(const Point &at, double area, double &mappedArea) const noexcept {
        return jmath_xformPolar_mapArea(&c(), &at, area, &mappedArea);
    }
    int32_t tryMapRectToAnnulus(const Rect &rect, Annulus &annulus) const noexcept {
        return jmath_xformPolar_mapRectToAnnulus(&c(), &rect, &annulus);
    }
    // The unwrapped plane's grid of width x height pixels covering the
    // sector, and its remap planes (image points, whichever direction this
    // object holds), as jmath_xformPolar_getUnwrapGrid and _mapUnwrapGrid.
    int32_t tryUnwrapGrid(int32_t width, int32_t height, Grid &grid) const noexcept {
        return jmath_xformPolar_getUnwrapGrid(&c(), width, height, &grid);
    }
    int32_t tryMapUnwrap(int32_t width, int32_t height, Span<float> mapX, Span<float> mapY,
                         std::size_t stride = 0) const noexcept {
        Grid grid{};
        int32_t result = tryUnwrapGrid(width, height, grid);
        if (result < 0) return result;
        int32_t cStride = 0;
        result = detail::gridPlanesFit(grid, mapX.size(), mapY.size(), stride, &cStride);
        if (result < 0) return result;
        return jmath_xformPolar_mapUnwrapGrid(&c(), width, height, mapX.data(), mapY.data(), cStride, nullptr);
    }
    const Annulus &annulus() const noexcept { return c().annulus; }
    bool isInverse() const noexcept { return c().isInverse != 0; }

#if ORBNLXF_EXCEPTIONS
    static Polar composed(const Polar &source, const Affine &linear) {
        return detail::unwrap(tryComposed(source, linear));
    }
    double mapArea(const Point &at, double area) const {
        double mapped = 0.0;
        detail::check(tryMapArea(at, area, mapped));
        return mapped;
    }
    Annulus mapRectToAnnulus(const Rect &rect) const {
        Annulus out{};
        detail::check(tryMapRectToAnnulus(rect, out));
        return out;
    }
    Grid unwrapGrid(int32_t width, int32_t height) const {
        Grid out{};
        detail::check(tryUnwrapGrid(width, height, out));
        return out;
    }
    void mapUnwrap(int32_t width, int32_t height, Span<float> mapX, Span<float> mapY, std::size_t stride = 0) const {
        detail::check(tryMapUnwrap(width, height, mapX, mapY, stride));
    }
#endif
};

// ---- Robust fitting (xformRobust.h) ----------------------------------------------

// What the robust fits take; the defaults are the C interface's.
struct RobustOptions {
    double threshold = 3.0;         // inlier distance, destination units, > 0
    double confidence = 0.999;      // in (0, 1)
    int32_t maxIterations = 100000;  // the most samples drawn, >= 1
    uint64_t seed = 0;              // the same seed gives the same fit
    bool ordered = false;           // pairs sorted by match quality, best first
    bool refine = true;             // the final refit on the inliers
};

// Samples drawn, models scored, inliers, why sampling stopped
// (JMATH_ROBUST_STOP_CONFIDENT or JMATH_ROBUST_STOP_CAP), the inliers' RMS.
using RobustStats = jmath_xformRobustStats;

namespace detail {
inline jmath_xformRobustOptions robustOptions(const RobustOptions &o) noexcept {
    jmath_xformRobustOptions c;
    jmath_xformRobustOptions_init(&c);
    c.threshold = o.threshold;
    c.confidence = o.confidence;
    c.maxIterations = o.maxIterations;
    c.seed = o.seed;
    c.flags = (o.ordered ? JMATH_ROBUST_ORDERED : 0) | (o.refine ? 0 : JMATH_ROBUST_NO_REFINE);
    return c;
}
// The pairs' count, and the mask's: empty, or one byte per pair.
inline int32_t robustCounts(std::size_t sources, std::size_t destinations, std::size_t mask,
                            int32_t *count) noexcept {
    const int32_t result = pairCount(sources, destinations, count);
    if (result < 0) return result;
    return mask != 0 && mask != sources ? JMATH_ERR_BAD_SHAPE : JMATH_OK;
}
}  // namespace detail

#if ORBNLXF_EXCEPTIONS
// A robust fit's transform with its inlier mask (1 inlier, 0 outlier, one
// per pair) and statistics.
template <class T>
struct RobustFit {
    T transform;
    std::vector<uint8_t> inliers;
    RobustStats stats;
};
#endif

// The perspective transform (homography). A default object is the identity.
class Perspective : public detail::Value<Perspective, jmath_xformPerspective> {
  public:
    Perspective() noexcept {}
    static Perspective fromMatrix(const Matrix3 &matrix) noexcept {
        Perspective out;
        out.c().matrix = matrix;
        return out;
    }
    // The homography carrying the unit square's corners (0,0), (1,0), (0,1),
    // (1,1) onto p00, p10, p01, p11.
    static Result<Perspective> tryFromUnitSquare(const Point &p00, const Point &p10, const Point &p01,
                                                 const Point &p11) noexcept {
        return build([&](jmath_xformPerspective *x) {
            return jmath_xformPerspective_construct4Points(x, &p00, &p10, &p01, &p11);
        });
    }
    // The homography mapping src[i] as nearly as possible onto dst[i]: at
    // least 4 pairs, or exactly 4 for Fit::Exact4 (JMATH_ERR_FEW_POINTS
    // below, JMATH_ERR_BAD_SHAPE above). Exact4 is
    // jmath_xformPerspective_construct4Pairs: JMATH_ERR_DEGENERATE when three
    // points of either set are collinear.
    static Result<Perspective> tryFromPoints(Span<const Point> src, Span<const Point> dst,
                                             Fit fit = Fit::Nonlinear) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::pairCount(src.size(), dst.size(), &count);
        if (checked < 0) return Result<Perspective>::failure(checked);
        switch (fit) {
        case Fit::Nonlinear:
            return build([&](jmath_xformPerspective *x) {
                return jmath_xformPerspective_constructPointsAllowUnique(x, dst.data(), src.data(), count);
            });
        case Fit::Linear:
            return build([&](jmath_xformPerspective *x) {
                return jmath_xformPerspective_constructPointsAllowNonUnique(x, dst.data(), src.data(), count);
            });
        case Fit::Exact4:
            return exact4(src, dst, count);
        }
        return Result<Perspective>::failure(JMATH_ERR_BAD_ARGUMENT);
    }

    const Matrix3 &matrix() const noexcept { return c().matrix; }
    bool isSingular() const noexcept {
        int32_t singular = 1;
        jmath_xformPerspective_getIsSingular(&c(), &singular);
        return singular != 0;
    }
    // Exact comparison of the nine elements (a homography and its multiples
    // map alike but compare unequal).
    friend bool operator==(const Perspective &a, const Perspective &b) noexcept {
        int32_t equal = 0;
        jmath_xformPerspective_compareEqual(&a.c(), &b.c(), &equal);
        return equal != 0;
    }
    friend bool operator!=(const Perspective &a, const Perspective &b) noexcept { return !(a == b); }

#if ORBNLXF_EXCEPTIONS
    static Perspective fromUnitSquare(const Point &p00, const Point &p10, const Point &p01, const Point &p11) {
        return detail::unwrap(tryFromUnitSquare(p00, p10, p01, p11));
    }
    static Perspective fromPoints(Span<const Point> src, Span<const Point> dst, Fit fit = Fit::Nonlinear) {
        return detail::unwrap(tryFromPoints(src, dst, fit));
    }
#endif

  private:
    static Result<Perspective> exact4(Span<const Point> src, Span<const Point> dst, int32_t count) noexcept {
        if (count < 4) return Result<Perspective>::failure(JMATH_ERR_FEW_POINTS);
        if (count > 4) return Result<Perspective>::failure(JMATH_ERR_BAD_SHAPE);
        return build([&](jmath_xformPerspective *x) {
            return jmath_xformPerspective_construct4Pairs(x, dst.data(), src.data());
        });
    }

  public:
    // The homography of the pairs among src, dst that agree with it, the
    // others (outliers) left out: at least 4 pairs. inliers, when not empty,
    // gets one byte per pair (1 inlier, 0 outlier; JMATH_ERR_BAD_SHAPE for
    // another size); stats, when not null, the statistics. Codes as
    // jmath_xformPerspective_constructRobust, JMATH_ERR_NO_CONSENSUS among
    // them.
    static Result<Perspective> tryFitRobust(Span<const Point> src, Span<const Point> dst,
                                            const RobustOptions &options = {}, Span<uint8_t> inliers = {},
                                            RobustStats *stats = nullptr) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::robustCounts(src.size(), dst.size(), inliers.size(), &count);
        if (checked < 0) return Result<Perspective>::failure(checked);
        const jmath_xformRobustOptions o = detail::robustOptions(options);
        return build([&](jmath_xformPerspective *x) {
            return jmath_xformPerspective_constructRobust(x, dst.data(), src.data(), count, &o,
                                                          inliers.empty() ? nullptr : inliers.data(), stats);
        });
    }
#if ORBNLXF_EXCEPTIONS
    static RobustFit<Perspective> fitRobust(Span<const Point> src, Span<const Point> dst,
                                            const RobustOptions &options = {}) {
        std::vector<uint8_t> mask(src.size());
        RobustStats stats{};
        Perspective fitted = detail::unwrap(tryFitRobust(src, dst, options, Span<uint8_t>(mask.data(), mask.size()),
                                                         &stats));
        return RobustFit<Perspective>{std::move(fitted), std::move(mask), stats};
    }
#endif
};

// The polynomial transform of order 1 to 5. A default object is the
// identity of order 1.
class Poly : public detail::Value<Poly, jmath_xformPoly> {
  public:
    Poly() noexcept {}
    // The least-squares fit of the given order mapping src[i] onto dst[i],
    // with the reverse fit for the inverse.
    static Result<Poly> tryFit(Span<const Point> src, Span<const Point> dst, int32_t order) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::pairCount(src.size(), dst.size(), &count);
        if (checked < 0) return Result<Poly>::failure(checked);
        return build([&](jmath_xformPoly *x) {
            return jmath_xformPoly_constructPoints(x, dst.data(), src.data(), count, order);
        });
    }

    int32_t order() const noexcept { return c().order; }
    int32_t fitOrder() const noexcept { return c().fitOrder; }

    using Operations::tryLinearize;
    // Order 1 only: the transform itself; JMATH_ERR_NEEDS_POINT above.
    int32_t tryLinearize(Affine &out) const noexcept { return jmath_xformPoly_getLinearXform(&c(), nullptr, &out); }

    friend bool operator==(const Poly &a, const Poly &b) noexcept {
        int32_t equal = 0;
        jmath_xformPoly_compareEqual(&a.c(), &b.c(), &equal);
        return equal != 0;
    }
    friend bool operator!=(const Poly &a, const Poly &b) noexcept { return !(a == b); }

#if ORBNLXF_EXCEPTIONS
    static Poly fit(Span<const Point> src, Span<const Point> dst, int32_t order) {
        return detail::unwrap(tryFit(src, dst, order));
    }
    using Operations::linearize;
    Affine linearize() const {
        Affine out{};
        detail::check(tryLinearize(out));
        return out;
    }
#endif

    // The polynomial of the given order (and its reverse fit) on the pairs
    // that agree with it, the outliers left out; inliers and stats as for
    // Perspective::tryFitRobust. Codes as jmath_xformPoly_constructRobust.
    static Result<Poly> tryFitRobust(Span<const Point> src, Span<const Point> dst, int32_t order,
                                     const RobustOptions &options = {}, Span<uint8_t> inliers = {},
                                     RobustStats *stats = nullptr) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::robustCounts(src.size(), dst.size(), inliers.size(), &count);
        if (checked < 0) return Result<Poly>::failure(checked);
        const jmath_xformRobustOptions o = detail::robustOptions(options);
        return build([&](jmath_xformPoly *x) {
            return jmath_xformPoly_constructRobust(x, dst.data(), src.data(), count, order, &o,
                                                   inliers.empty() ? nullptr : inliers.data(), stats);
        });
    }
#if ORBNLXF_EXCEPTIONS
    static RobustFit<Poly> fitRobust(Span<const Point> src, Span<const Point> dst, int32_t order,
                                     const RobustOptions &options = {}) {
        std::vector<uint8_t> mask(src.size());
        RobustStats stats{};
        Poly fitted = detail::unwrap(
            tryFitRobust(src, dst, order, options, Span<uint8_t>(mask.data(), mask.size()), &stats));
        return RobustFit<Poly>{std::move(fitted), std::move(mask), stats};
    }
#endif
};

// ---- Data-driven splines (xformDeformAuto.h) --------------------------------------

// How a spline's smoothness is set: a fixed value, or chosen from the data by
// generalised cross-validation or by leave-one-out.
struct Smoothing {
    int32_t criterion = 0;  // 0: fixed; JMATH_DEFORM_SMOOTHING_GCV or _LOO
    double value = 0.0;     // the fixed smoothness
    static Smoothing fixed(double smoothness) noexcept { return Smoothing{0, smoothness}; }
    static Smoothing gcv() noexcept { return Smoothing{JMATH_DEFORM_SMOOTHING_GCV, 0.0}; }
    static Smoothing leaveOneOut() noexcept { return Smoothing{JMATH_DEFORM_SMOOTHING_LOO, 0.0}; }
};

// The chosen smoothness, the effective degrees of freedom and the criterion's score.
using SmoothingReport = jmath_xformDeformSmoothing;

// What the outlier rejection takes; the defaults are the C interface's.
struct RejectOptions {
    double threshold = 3.0;           // leave-one-out distance, destination units, > 0
    double madMultiple = 0.0;         // 0: off; else also beyond median + k 1.4826 MAD
    double maxRemovedFraction = 0.3;  // in [0, 1)
    Smoothing smoothing = Smoothing::gcv();
    int32_t prefit = JMATH_DEFORM_PREFIT_NONE;  // or _AFFINE, _HOMOGRAPHY
    double prefitThreshold = 30.0;
    uint64_t seed = 0;
};

// Points removed (prefit's among them), rounds, the smoothing report.
using RejectStats = jmath_xformDeformRejectStats;

namespace detail {
inline jmath_xformDeformRejectOptions rejectOptions(const RejectOptions &o) noexcept {
    jmath_xformDeformRejectOptions c;
    jmath_xformDeformRejectOptions_init(&c);
    c.threshold = o.threshold;
    c.madMultiple = o.madMultiple;
    c.maxRemovedFraction = o.maxRemovedFraction;
    c.criterion = o.smoothing.criterion;
    c.smoothness = o.smoothing.value;
    c.prefit = o.prefit;
    c.prefitThreshold = o.prefitThreshold;
    c.seed = o.seed;
    return c;
}
}  // namespace detail

#if ORBNLXF_EXCEPTIONS
// A spline fitted with outlier rejection, with its kept mask (1 kept, 0
// removed, one per pair) and statistics.
template <class T>
struct RejectFit {
    T transform;
    std::vector<uint8_t> kept;
    RejectStats stats;
};
#endif

// The deformation (thin-plate spline). A default object is the identity.
class Deform : public detail::Value<Deform, jmath_xformDeform> {
  public:
    Deform() noexcept {}
    // The spline carrying src[i] onto dst[i] (with smoothing > 0: towards).
    static Result<Deform> tryFit(Span<const Point> src, Span<const Point> dst, double smoothness = 0.0) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::pairCount(src.size(), dst.size(), &count);
        if (checked < 0) return Result<Deform>::failure(checked);
        return build([&](jmath_xformDeform *x) {
            return jmath_xformDeform_constructPoints(x, dst.data(), src.data(), count, smoothness);
        });
    }

    // The spline carrying src[i] towards dst[i] with the smoothness set as
    // `smoothing` says; report (may be null) receives the choice. Codes as
    // jmath_xformDeform_constructSmoothed (or constructPoints when fixed).
    static Result<Deform> tryFit(Span<const Point> src, Span<const Point> dst, Smoothing smoothing,
                                 SmoothingReport *report = nullptr) noexcept {
        if (smoothing.criterion == 0) {
            Result<Deform> out = tryFit(src, dst, smoothing.value);
            if (out && report != nullptr) *report = SmoothingReport{smoothing.value, 0.0, 0.0};
            return out;
        }
        int32_t count = 0;
        const int32_t checked = detail::pairCount(src.size(), dst.size(), &count);
        if (checked < 0) return Result<Deform>::failure(checked);
        return build([&](jmath_xformDeform *x) {
            return jmath_xformDeform_constructSmoothed(x, dst.data(), src.data(), count, smoothing.criterion, report);
        });
    }

    // The spline over all pairs with the outliers deactivated (leave-one-out
    // residuals beyond the threshold, widened where the prediction
    // extrapolates, worst first). kept, when not empty,
    // gets one byte per pair (JMATH_ERR_BAD_SHAPE for another size); stats,
    // when not null, the statistics. Codes as jmath_xformDeform_constructRejecting.
    static Result<Deform> tryFitRobust(Span<const Point> src, Span<const Point> dst,
                                       const RejectOptions &options = {}, Span<uint8_t> kept = {},
                                       RejectStats *stats = nullptr) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::robustCounts(src.size(), dst.size(), kept.size(), &count);
        if (checked < 0) return Result<Deform>::failure(checked);
        const jmath_xformDeformRejectOptions o = detail::rejectOptions(options);
        return build([&](jmath_xformDeform *x) {
            return jmath_xformDeform_constructRejecting(x, dst.data(), src.data(), count, &o,
                                                        kept.empty() ? nullptr : kept.data(), stats);
        });
    }

    // The leave-one-out residual of each control point (target minus the
    // value of the spline refitted without it), numPoints() of them.
    int32_t tryLeaveOneOut(Span<Point> residuals) const noexcept {
        if (residuals.size() != static_cast<std::size_t>(c().numPoints)) return JMATH_ERR_BAD_SHAPE;
        return jmath_xformDeform_leaveOneOut(&c(), residuals.data());
    }
    // The effective number of parameters per coordinate (tr of the influence matrix).
    int32_t tryEffectiveDof(double *dof) const noexcept { return jmath_xformDeform_getEffectiveDof(&c(), dof); }

    // The interpolating spline through `control` whose targets carry src[i]
    // as near as possible (least squares) to dst[i]. meanResidual (may be
    // null) receives the mean distance that remains. The fitted targets are
    // scratch from orbsys, given back before the call returns.
    static Result<Deform> tryFitToPairs(Span<const Point> control, Span<const Point> src, Span<const Point> dst,
                                        double *meanResidual = nullptr) noexcept {
        int32_t pairs = 0, count = 0;
        int32_t result = detail::pairCount(src.size(), dst.size(), &pairs);
        if (result >= 0) result = detail::countOf(control.size(), &count);
        if (result < 0) return Result<Deform>::failure(result);
        detail::Block<Point> targets;
        result = targets.allocate(control.size());
        if (result < 0) return Result<Deform>::failure(result);
        double mean = 0.0;
        result = jmath_xformDeform_lsFitPoints(control.data(), count, src.data(), dst.data(), pairs, &mean,
                                               targets.data());
        if (result < 0) return Result<Deform>::failure(result);
        Result<Deform> out = build([&](jmath_xformDeform *x) {
            return jmath_xformDeform_constructPoints(x, targets.data(), control.data(), count, 0.0);
        });
        if (out && meanResidual != nullptr) *meanResidual = mean;
        return out;
    }

    // The spline through `control` that draws each samples[j] onto the line
    // through linePoints[j] with normal angle lineAngles[j] (radians), free to
    // slide along it, weighted by weights[j] (empty: all 1).
    static Result<Deform> tryFitToLines(Span<const Point> control, Span<const Point> samples,
                                        Span<const Point> linePoints, Span<const double> lineAngles,
                                        Span<const double> weights = {}, double smoothness = 0.0) noexcept {
        int32_t count = 0, sampleCount = 0;
        int32_t result = detail::countOf(control.size(), &count);
        if (result >= 0) result = detail::pairCount(samples.size(), linePoints.size(), &sampleCount);
        const bool weightsFit = weights.empty() || weights.size() == samples.size();
        if (result >= 0 && (lineAngles.size() != samples.size() || !weightsFit)) result = JMATH_ERR_BAD_SHAPE;
        if (result < 0) return Result<Deform>::failure(result);
        detail::Block<double> ones;
        const double *w = weights.data();
        if (weights.empty()) {
            result = ones.allocate(samples.size());
            if (result < 0) return Result<Deform>::failure(result);
            for (std::size_t j = 0; j < samples.size(); ++j) ones.data()[j] = 1.0;
            w = ones.data();
        }
        return build([&](jmath_xformDeform *x) {
            return jmath_xformDeform_constructLSPt2Line(x, control.data(), count, linePoints.data(), lineAngles.data(),
                                                        samples.data(), w, sampleCount, smoothness);
        });
    }

    // Two-step set-up: tryInit sets the control points and inverts the system
    // once; each tryUpdate then sets new targets (and flags: empty, all
    // active) cheaply. Both leave the object as it was on failure.
    int32_t tryInit(Span<const Point> control, double smoothness) noexcept {
        int32_t count = 0;
        const int32_t checked = detail::countOf(control.size(), &count);
        if (checked < 0) return checked;
        return jmath_xformDeform_init(&c(), control.data(), count, smoothness);
    }
    int32_t tryUpdate(Span<const Point> targets, Span<const int32_t> activeFlags = {}) noexcept {
        const std::size_t n = static_cast<std::size_t>(c().numPoints);
        if (targets.size() != n || (!activeFlags.empty() && activeFlags.size() != n)) return JMATH_ERR_BAD_SHAPE;
        return jmath_xformDeform_update(&c(), targets.data(), activeFlags.empty() ? nullptr : activeFlags.data());
    }
    void setToIdentity() noexcept { jmath_xformDeform_setToIdentity(&c()); }

    double smoothness() const noexcept { return c().smoothness; }
    int32_t numPoints() const noexcept { return c().numPoints; }
    // False also between tryInit and tryUpdate, while the object awaits its targets.
    bool isSolved() const noexcept { return c().isSolved == 1; }

#if ORBNLXF_EXCEPTIONS
    static Deform fit(Span<const Point> src, Span<const Point> dst, double smoothness = 0.0) {
        return detail::unwrap(tryFit(src, dst, smoothness));
    }
    static Deform fitToPairs(Span<const Point> control, Span<const Point> src, Span<const Point> dst,
                             double *meanResidual = nullptr) {
        return detail::unwrap(tryFitToPairs(control, src, dst, meanResidual));
    }
    static Deform fitToLines(Span<const Point> control, Span<const Point> samples, Span<const Point> linePoints,
                             Span<const double> lineAngles, Span<const double> weights = {},
                             double smoothness = 0.0) {
        return detail::unwrap(tryFitToLines(control, samples, linePoints, lineAngles, weights, smoothness));
    }
    static Deform fit(Span<const Point> src, Span<const Point> dst, Smoothing smoothing,
                      SmoothingReport *report = nullptr) {
        return detail::unwrap(tryFit(src, dst, smoothing, report));
    }
    static RejectFit<Deform> fitRobust(Span<const Point> src, Span<const Point> dst,
                                       const RejectOptions &options = {}) {
        std::vector<uint8_t> mask(src.size());
        RejectStats stats{};
        Deform fitted =
            detail::unwrap(tryFitRobust(src, dst, options, Span<uint8_t>(mask.data(), mask.size()), &stats));
        return RejectFit<Deform>{std::move(fitted), std::move(mask), stats};
    }
    double effectiveDof() const {
        double dof = 0.0;
        detail::check(tryEffectiveDof(&dof));
        return dof;
    }
    std::vector<Point> leaveOneOut() const {
        std::vector<Point> out(static_cast<std::size_t>(c().numPoints));
        detail::check(tryLeaveOneOut(Span<Point>(out.data(), out.size())));
        return out;
    }
    void init(Span<const Point> control, double smoothness) { detail::check(tryInit(control, smoothness)); }
    void update(Span<const Point> targets, Span<const int32_t> activeFlags = {}) {
        detail::check(tryUpdate(targets, activeFlags));
    }
#endif
};

// ---- Shared handles ----------------------------------------------------------------

namespace detail {

// The two handle kinds of orbmath, told apart by overloads.
inline void construct(jmath_xformPtrh *h) noexcept { jmath_xformPtrh_construct(h); }
inline void construct(jmath_xformPtrhConst *h) noexcept { jmath_xformPtrhConst_construct(h); }
inline void destruct(jmath_xformPtrh *h) noexcept { jmath_xformPtrh_destruct(h); }
inline void destruct(jmath_xformPtrhConst *h) noexcept { jmath_xformPtrhConst_destruct(h); }
// Sharing an object some handle holds takes a reference and is no hand-over:
// it fails only on a count beyond 2^63, which leaves the handle as it was.
inline void share(jmath_xformPtrh *h, const jmath_xformPtrh *from) noexcept { jstd_ptrh_assign(h, from); }
inline void share(jmath_xformPtrhConst *h, const jmath_xformPtrhConst *from) noexcept {
    jstd_ptrhConst_assign(h, from);
}
inline void share(jmath_xformPtrhConst *h, const jmath_xformPtrh *from) noexcept {
    jstd_ptrhConst_assignConst(h, from);
}
inline const jmath_xform *held(const jmath_xformPtrh *h) noexcept {
    jmath_xform *x = nullptr;
    jmath_xformPtrh_get(h, &x);
    return x;
}
inline const jmath_xform *held(const jmath_xformPtrhConst *h) noexcept {
    const jmath_xform *x = nullptr;
    jmath_xformPtrhConst_get(h, &x);
    return x;
}
// The class tests take a const handle; a mutable one lends its object to a
// temporary const handle (a reference more, no allocation).
template <class C>
bool holds(const jmath_xformPtrhConst *h) noexcept {
    int32_t is = 0;
    return Class<C>::holds(h, &is) >= 0 && is != 0;
}
template <class C>
bool holds(const jmath_xformPtrh *h) noexcept {
    jmath_xformPtrhConst view;
    jmath_xformPtrhConst_construct(&view);
    jstd_ptrhConst_assignConst(&view, h);
    const bool is = holds<C>(&view);
    jmath_xformPtrhConst_destruct(&view);
    return is;
}

// The object a fresh mutable handle holds, solved (see solve) while no one
// else can reach it.
inline int32_t solveHeld(jmath_xformPtrh *h) noexcept {
    jmath_xform *x = nullptr;
    if (jmath_xformPtrh_get(h, &x) < 0 || x == nullptr || !holds<jmath_xformDeform>(h)) return JMATH_OK;
    // The held object is a C record of the class, its base first.
    return solve(*reinterpret_cast<jmath_xformDeform *>(x));
}

// Operations that return a new object put it in a fresh mutable handle
// (orbmath's slots fill those), solve it there, and share it into the
// result's handle.
template <class H, class Fill>
int32_t fillNewHandle(H *target, Fill fill) noexcept {
    jmath_xformPtrh fresh;
    jmath_xformPtrh_construct(&fresh);
    int32_t result = fill(&fresh);
    if (result >= 0) {
        const int32_t solved = solveHeld(&fresh);
        if (solved < 0) result = solved;
    }
    if (result >= 0) share(target, &fresh);
    jmath_xformPtrh_destruct(&fresh);
    return result;
}
template <class Derived, class Fill>
Result<Derived> intoNewHandle(Fill fill) noexcept {
    Derived out;
    const int32_t result = fillNewHandle(out.handle(), fill);
    if (result < 0) return Result<Derived>::failure(result);
    return Result<Derived>(std::move(out));
}

// orbmath's generic operations, for the handles; an empty handle gives
// JMATH_ERR_NULL_ARGUMENT (and fails every point of a batch, each written
// (NaN, NaN) as any failing point is).
struct HandleOps {
    template <class D>
    static int32_t mapPoint(const D &d, const jmath_vect *in, jmath_vect *out) noexcept {
        return jmath_xform_mapPoint(d.base(), in, out);
    }
    template <class D>
    static int32_t mapPoints(const D &d, const jmath_vect *in, jmath_vect *out, int32_t n, int32_t *failed) noexcept {
        if (d.base() == nullptr) {
            // Every point fails, and a failing point is written (NaN, NaN).
            const double nan = std::numeric_limits<double>::quiet_NaN();
            for (int32_t i = 0; i < n; ++i) out[i] = jmath_vect{nan, nan};
            *failed = n;
            return JMATH_ERR_NULL_ARGUMENT;
        }
        return jmath_xformBatch_mapPoints(d.base(), in, out, n, failed);
    }
    template <class D>
    static int32_t isLinear(const D &d, int32_t *flag) noexcept {
        return jmath_xform_getIsLinear(d.base(), flag);
    }
    template <class D>
    static int32_t linearize(const D &d, const jmath_vect *at, jmath_xformLinear *out) noexcept {
        return jmath_xform_getLinearXform(d.base(), at, out);
    }
    template <class D>
    static int32_t inverse(const D &d, D &out) noexcept {
        const jmath_xform *x = d.base();
        return fillNewHandle(out.handle(), [x](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(x, h); });
    }
};

// A handle H (jmath_xformPtrh or jmath_xformPtrhConst) as a C++ value:
// copies share the held object (a reference more), moves pass it on.
template <class Derived, class H>
class Shared : public Operations<Derived, HandleOps> {
  public:
    Shared() noexcept { construct(&h_); }
    ~Shared() { destruct(&h_); }
    Shared(const Shared &other) noexcept {
        construct(&h_);
        share(&h_, &other.h_);
    }
    Shared &operator=(const Shared &other) noexcept {
        share(&h_, &other.h_);
        return *this;
    }
    // Through the handle functions, not by copying the handle's bytes: a
    // handle of the real platform may hold more than the pointer.
    Shared(Shared &&other) noexcept {
        construct(&h_);
        share(&h_, &other.h_);
        other.reset();
    }
    Shared &operator=(Shared &&other) noexcept {
        if (this != &other) {
            share(&h_, &other.h_);
            other.reset();
        }
        return *this;
    }

    // A handle holding a new heap copy of object (any value type).
    template <class T>
    static Result<Derived> tryOf(const T &object) noexcept {
        using C = typename T::CRecord;
        const C *record = &object.c();
        return intoNewHandle<Derived>([record](jmath_xformPtrh *h) { return Class<C>::intoHandle(h, record); });
    }
    // A handle holding orbmath's linear transform equal to `linear`.
    static Result<Derived> tryOfLinear(const Affine &linear) noexcept {
        return intoNewHandle<Derived>([&](jmath_xformPtrh *h) { return jmath_xformPtrh_assignLinear(h, &linear); });
    }

    // A new heap copy of the held object, in a handle of its own.
    Result<Derived> tryClone() const noexcept {
        const jmath_xform *x = base();
        if (x == nullptr) return Result<Derived>::failure(JMATH_ERR_NULL_ARGUMENT);
        return intoNewHandle<Derived>([x](jmath_xformPtrh *h) { return jmath_xformPtrh_assignClone(h, x); });
    }
    // The held transform after inner (inner applied first); inner is any
    // value type or handle.
    template <class Inner>
    Result<Derived> tryCompose(const Inner &inner) const noexcept {
        const jmath_xform *outer = base();
        const jmath_xform *first = inner.base();
        if (outer == nullptr || first == nullptr) return Result<Derived>::failure(JMATH_ERR_NULL_ARGUMENT);
        return intoNewHandle<Derived>([&](jmath_xformPtrh *h) { return jmath_xform_compose(outer, first, h); });
    }

    // Whether the handle holds an object of T's class (judged by its table:
    // an order-1 polynomial's inverse is orbmath's linear transform, no Poly).
    template <class T>
    bool holds() const noexcept {
        return detail::holds<typename T::CRecord>(&h_);
    }
    // A T copied from the held object: JMATH_ERR_NULL_ARGUMENT for an empty
    // handle, JMATH_ERR_NOT_SUPPORTED when it holds another class.
    template <class T>
    Result<T> tryCopyAs() const noexcept {
        using C = typename T::CRecord;
        if (base() == nullptr) return Result<T>::failure(JMATH_ERR_NULL_ARGUMENT);
        if (!holds<T>()) return Result<T>::failure(JMATH_ERR_NOT_SUPPORTED);
        T out;
        // The held object is a C record of the class, its base first.
        int32_t result = Class<C>::assign(&out.c(), reinterpret_cast<const C *>(base()));
        if (result >= 0) result = solve(out.c());
        if (result < 0) return Result<T>::failure(result);
        return Result<T>(std::move(out));
    }

    bool empty() const noexcept { return base() == nullptr; }
    explicit operator bool() const noexcept { return !empty(); }
    // Lets go of the held object: the handle is empty.
    void reset() noexcept {
        destruct(&h_);
        construct(&h_);
    }
    // The held transform (null when empty) and the C handle.
    const jmath_xform *base() const noexcept { return held(&h_); }
    H *handle() noexcept { return &h_; }
    const H *handle() const noexcept { return &h_; }

#if ORBNLXF_EXCEPTIONS
    template <class T>
    static Derived of(const T &object) {
        return unwrap(tryOf(object));
    }
    static Derived ofLinear(const Affine &linear) { return unwrap(tryOfLinear(linear)); }
    Derived clone() const { return unwrap(tryClone()); }
    template <class Inner>
    Derived compose(const Inner &inner) const {
        return unwrap(tryCompose(inner));
    }
    template <class T>
    T copyAs() const {
        return unwrap(tryCopyAs<T>());
    }
#endif

  private:
    H h_;
};

}  // namespace detail

// A shared handle to a transform of any class (jmath_xformPtrh).
class SharedTransform : public detail::Shared<SharedTransform, jmath_xformPtrh> {};

// A shared handle through which the transform is only read
// (jmath_xformPtrhConst); a SharedTransform converts to it, sharing.
class SharedConstTransform : public detail::Shared<SharedConstTransform, jmath_xformPtrhConst> {
  public:
    SharedConstTransform() noexcept = default;
    SharedConstTransform(const SharedTransform &other) noexcept { detail::share(handle(), other.handle()); }
};

// ---- Mapping in parts, on the caller's threads ----------------------------------------
//
// The library starts no thread. These map one array in disjoint slices on
// threads the caller provides (an executor) or starts here (a count); each
// slice is one batch call, so the result is bit-identical to tryMap's on one
// thread. transform is anything with tryMap(Span<const Point>, Span<Point>,
// std::size_t *), a value type or a handle, and must be safe to read from
// several threads: every object the wrapper hands out is.

// run(parts, job) must call job(k) exactly once for every k < parts, from
// any threads, and return once all calls have returned. Returns the code of
// the first failing slice (JMATH_OK when none failed); failedCount (may be
// null) receives the number of failed points over all slices; the out of
// memory code when the per-slice results cannot be held.
template <class T, class Run>
int32_t tryMapInParts(const T &transform, Span<const Point> in, Span<Point> out, std::size_t parts, Run &&run,
                      std::size_t *failedCount = nullptr) {
    if (failedCount != nullptr) *failedCount = 0;
    if (in.size() != out.size()) return JMATH_ERR_BAD_SHAPE;
    if (parts == 0) parts = 1;
    detail::Block<int32_t> codes;
    detail::Block<std::size_t> failed;
    int32_t result = codes.allocate(parts);
    if (result >= 0) result = failed.allocate(parts);
    if (result < 0) return result;
    const std::size_t n = in.size();
    auto job = [&](std::size_t k) {
        const std::size_t begin = n / parts * k + (k < n % parts ? k : n % parts);
        const std::size_t size = n / parts + (k < n % parts ? 1 : 0);
        failed.data()[k] = 0;
        codes.data()[k] = transform.tryMap(Span<const Point>(in.data() + begin, size),
                                           Span<Point>(out.data() + begin, size), &failed.data()[k]);
    };
    run(parts, job);
    std::size_t total = 0;
    for (std::size_t k = 0; k < parts; ++k) {
        if (result >= 0 && codes.data()[k] < 0) result = codes.data()[k];
        total += failed.data()[k];
    }
    if (failedCount != nullptr) *failedCount = total;
    return result;
}

#if ORBNLXF_EXCEPTIONS
// The same on `threads` threads started here (this one among them); fewer
// when there are few points. std::system_error if a thread cannot start.
template <class T>
int32_t tryMapOnThreads(const T &transform, Span<const Point> in, Span<Point> out, unsigned threads,
                        std::size_t *failedCount = nullptr) {
    constexpr std::size_t kMinPointsPerThread = 4096;
    std::size_t parts = in.size() / kMinPointsPerThread;
    if (parts > threads) parts = threads;
    return tryMapInParts(
        transform, in, out, parts,
        [](std::size_t count, auto &job) {
            std::vector<std::thread> pool;
            pool.reserve(count - 1);
            struct Joiner {
                std::vector<std::thread> &pool;
                ~Joiner() {
                    for (std::thread &t : pool) t.join();
                }
            } joiner{pool};
            for (std::size_t k = 1; k < count; ++k) pool.emplace_back([&job, k] { job(k); });
            job(0);
        },
        failedCount);
}
#endif

}  // inline namespace ORBNLXF_HPP_ABI
}  // namespace orbnlxf

#endif  // ORBNLXF_ORBNLXF_HPP
