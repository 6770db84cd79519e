// What every binding file of the Python module shares: the library's errors
// as Python exceptions, the checks and conversions of array arguments, and the
// owner that keeps one C object in Python's storage.
//
// One extension module is built from several files, so these are inline in a
// namespace of their own rather than file-local.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <orbnlxf/orbnlxf.h>
#include <orbnlxf/orbnlxf.hpp>
#include <orbnlxf/version.h>
#include <orbsys/orbsys.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbpy {

namespace py = pybind11;

// The C interface counts points in int32_t.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// ---- Errors -----------------------------------------------------------------

// A negative result code on its way to Python. failedCount is the number of
// failing points of a batch mapping, -1 elsewhere.
struct LibraryError {
    int32_t code;
    int64_t failedCount = -1;
};

inline void check(int32_t result) {
    if (result < 0) throw LibraryError{result};
}

// The exception class of every code that has one of its own; any other
// negative code raises the base class orbnlxf.Error.
struct ErrorClass {
    int32_t code;
    const char *pythonName;
    bool isMemoryError;
};
constexpr ErrorClass kErrorClasses[] = {
    {JMATH_ERR_SINGULAR, "SingularError", false},
    {JMATH_ERR_DEGENERATE, "DegenerateError", false},
    {JMATH_ERR_NEEDS_POINT, "NeedsPointError", false},
    {JMATH_ERR_UNSUPPORTED, "UnsupportedError", false},
    {JMATH_ERR_NEGATIVE_SMOOTHNESS, "NegativeSmoothnessError", false},
    {JMATH_ERR_FEW_ACTIVE_POINTS, "FewActivePointsError", false},
    {JMATH_ERR_FEW_POINTS, "FewPointsError", false},
    {JMATH_ERR_BAD_ORDER, "BadOrderError", false},
    {JMATH_ERR_FEW_POINTS_FOR_ORDER, "FewPointsForOrderError", false},
    {JMATH_ERR_BAD_POINTS, "BadPointsError", false},
    {JMATH_ERR_NONUNIFORM_SCALE, "NonuniformScaleError", false},
    {JMATH_ERR_NO_CONSENSUS, "NoConsensusError", false},
    {JMATH_ERR_BAD_FORMAT, "BadFormatError", false},
    {JMATH_ERR_NO_SMOOTHNESS, "NoSmoothnessError", false},
    // Codes of the numerical and system libraries that the fits pass on.
    {JMATH_ERR_BAD_SHAPE, "BadShapeError", false},
    {JMATH_ERR_NOT_FINITE, "NotFiniteError", false},
    {JMATH_ERR_BAD_ARGUMENT, "BadArgumentError", false},
    {JMATH_ERR_NOT_CONVERGED, "NotConvergedError", false},
    {JSYS_ERR_OUT_OF_MEMORY, "OutOfMemoryError", true},
};
constexpr std::size_t kErrorClassCount = sizeof kErrorClasses / sizeof kErrorClasses[0];

// The Python classes, made once when the module is imported and kept for the
// life of the interpreter (as CPython's own extension modules keep theirs).
inline PyObject *gErrorBase = nullptr;
inline PyObject *gErrorTypes[kErrorClassCount] = {};

// The base class is plain Python: its attributes and its text are easier to
// read there. The text is the library's own (jmath_xformResult_format).
inline constexpr const char *kErrorBaseSource = R"(
class Error(Exception):
    """A failure reported by the library.

    code is the library's int32 result code (negative), name the name of its
    constant ("JMATH_ERR_SINGULAR") and description the library's one-line
    description. A subclass exists for each of the library's own codes;
    OutOfMemoryError is also a MemoryError. A failed mapping also carries
    failed_count, the number of points that could not be mapped.
    """

    def __init__(self, code, name, description):
        super().__init__(code, name, description)
        self.code = code
        self.name = name
        self.description = description

    def __str__(self):
        return _format_result(self.code)
)";

inline void raiseLibraryError(const LibraryError &error) {
    PyObject *type = gErrorBase;
    for (std::size_t i = 0; i < kErrorClassCount; ++i)
        if (kErrorClasses[i].code == error.code) type = gErrorTypes[i];
    py::object instance = py::reinterpret_borrow<py::object>(type)(
        error.code, jmath_xformResult_getName(error.code), jmath_xformResult_getDescription(error.code));
    if (error.failedCount >= 0) instance.attr("failed_count") = error.failedCount;
    PyErr_SetObject(type, instance.ptr());
}

inline std::string formatResult(int32_t code) {
    char text[JMATH_RESULT_TEXT_MAX];
    jmath_xformResult_format(code, text, static_cast<int32_t>(sizeof text));
    return text;
}

inline void defineErrors(py::module_ &m) {
    m.def("_format_result", &formatResult, py::arg("code"),
          "The library's text for a result code: name, number and description.");
    py::dict scope = m.attr("__dict__");
    py::exec(kErrorBaseSource, scope);
    py::object base = m.attr("Error");
    base.attr("__module__") = "orbnlxf";
    gErrorBase = base.inc_ref().ptr();
    py::object type = py::module_::import("builtins").attr("type");
    py::object memoryError = py::reinterpret_borrow<py::object>(PyExc_MemoryError);
    for (std::size_t i = 0; i < kErrorClassCount; ++i) {
        const ErrorClass &row = kErrorClasses[i];
        py::dict body;
        body["__doc__"] = std::string(jmath_xformResult_getName(row.code)) + ": " +
                          jmath_xformResult_getDescription(row.code) + ".";
        body["__module__"] = "orbnlxf";
        body["code"] = row.code;
        py::tuple bases = row.isMemoryError ? py::make_tuple(base, memoryError) : py::make_tuple(base);
        py::object cls = type(row.pythonName, bases, body);
        m.attr(row.pythonName) = cls;
        gErrorTypes[i] = cls.inc_ref().ptr();
    }
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const LibraryError &error) {
            raiseLibraryError(error);
        }
    });
}

// ---- Arguments ----------------------------------------------------------------

// An argument or a result that help() and the stubs show as the NumPy array
// it is, rather than as `handle`: the object itself, checked and converted by
// the helpers below inside the function, so that every refusal names the
// argument and raises TypeError or ValueError with the reason.
template <class Tag>
struct Typed {
    py::object obj;
    Typed() = default;
    Typed(py::object o) : obj(std::move(o)) {}  // NOLINT: results convert implicitly
    operator py::handle() const { return obj; }  // NOLINT: arguments pass on as handles
    bool is_none() const { return obj.is_none(); }
};
struct PointsTag {  // (N, 2), or one (2,) point where the function maps
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[n, 2]]");
};
struct ValuesTag {  // (N,)
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[n]]");
};
struct PointTag {  // (2,)
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[2]]");
};
struct Matrix2Tag {  // (2, 2)
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[2, 2]]");
};
struct Matrix3Tag {  // (3, 3)
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[3, 3]]");
};
struct OptionalPointsTag {
    static constexpr auto name = py::detail::const_name("Optional[numpy.ndarray[numpy.float64[n, 2]]]");
};
struct OptionalValuesTag {
    static constexpr auto name = py::detail::const_name("Optional[numpy.ndarray[numpy.float64[n]]]");
};
struct OptionalPointTag {
    static constexpr auto name = py::detail::const_name("Optional[numpy.ndarray[numpy.float64[2]]]");
};
struct OptionalMatrix3Tag {
    static constexpr auto name = py::detail::const_name("Optional[numpy.ndarray[numpy.float64[3, 3]]]");
};
using PointsIn = Typed<PointsTag>;
using ValuesIn = Typed<ValuesTag>;
using PointIn = Typed<PointTag>;
using Matrix3In = Typed<Matrix3Tag>;
using MaybePoints = Typed<OptionalPointsTag>;
using MaybeValues = Typed<OptionalValuesTag>;
using MaybePoint = Typed<OptionalPointTag>;
using MaybeMatrix3 = Typed<OptionalMatrix3Tag>;
using PointsOut = Typed<PointsTag>;
using ValuesOut = Typed<ValuesTag>;
using PointOut = Typed<PointTag>;
using Matrix2Out = Typed<Matrix2Tag>;
using Matrix3Out = Typed<Matrix3Tag>;

}  // namespace orbpy

namespace pybind11::detail {
template <class Tag>
struct type_caster<orbpy::Typed<Tag>> {
    PYBIND11_TYPE_CASTER(orbpy::Typed<Tag>, Tag::name);
    bool load(handle src, bool) {
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const orbpy::Typed<Tag> &v, return_value_policy, handle) { return v.obj.inc_ref(); }
};
}  // namespace pybind11::detail

namespace orbpy {

inline std::string shapeText(const py::array &a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// obj as an ndarray of real numbers, not yet converted: any ndarray of a real
// dtype as it is, any other object (a list, a tuple) through numpy.asarray.
// Complex, object, string and boolean data raise TypeError.
inline py::array realArray(py::handle obj, const char *what) {
    py::array a = py::isinstance<py::array>(obj) ? py::reinterpret_borrow<py::array>(obj) : py::array::ensure(obj);
    const char kind = a ? a.dtype().kind() : '?';
    if (!a) PyErr_Clear();
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(what) + " must be an array of real numbers" +
                             (a ? ", not " + std::string(py::str(a.dtype())) : std::string()));
    return a;
}

// Whether the library may read a in place: native float64, C-contiguous and
// aligned.
inline bool readableInPlace(const py::array &a) {
    return py::isinstance<py::array_t<double>>(a) && (a.flags() & py::array::c_style) != 0 &&
           (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// a as float64, C-contiguous and aligned: itself when it is one already (no
// copy), otherwise one converted copy (float32, integers, byte-swapped,
// strided, Fortran-ordered or unaligned data).
inline py::array inPlaceOrCopy(const py::array &a) {
    if (readableInPlace(a)) return a;
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
}

// obj as an array of float64 that the library may read in place, converted
// once when it is not one already.
inline py::array float64Array(py::handle obj, const char *what) {
    return inPlaceOrCopy(realArray(obj, what));
}

// A point array as the library sees it. single: given as one (2,) point.
struct Points {
    py::array array;  // holds the data for as long as the view is used
    const jmath_vect *data;
    int64_t count;
    bool single;
};

// The shape is checked (and, with maxCount >= 0, the count) before any
// conversion, so a refused argument costs no copy.
inline Points pointsArg(py::handle obj, const char *what, bool allowSingle, int64_t maxCount = -1) {
    const py::array given = realArray(obj, what);
    const bool single = allowSingle && given.ndim() == 1 && given.shape(0) == 2;
    if (!single && !(given.ndim() == 2 && given.shape(1) == 2))
        throw py::value_error(std::string(what) + " must have shape (N, 2)" + (allowSingle ? " or (2,)" : "") +
                              ", not " + shapeText(given));
    const int64_t count = single ? 1 : static_cast<int64_t>(given.shape(0));
    if (maxCount >= 0 && count > maxCount)
        throw py::value_error(std::string(what) + " holds more than " + std::to_string(maxCount) + " points");
    py::array a = inPlaceOrCopy(given);
    return Points{a, static_cast<const jmath_vect *>(a.data()), count, single};
}

// The count of a fit's or a measurement's array, which the C interface takes
// in one call.
inline int32_t countArg(const Points &p, const char *what) {
    if (p.count > kMaxCount)
        throw py::value_error(std::string(what) + " holds more than " + std::to_string(kMaxCount) + " points");
    return static_cast<int32_t>(p.count);
}

// The points of a fit: at most the C interface's count.
inline Points fitPointsArg(py::handle obj, const char *what) { return pointsArg(obj, what, false, kMaxCount); }

inline int32_t pairCount(const Points &src, const Points &dst) {
    if (src.count != dst.count)
        throw py::value_error("src and dst must hold as many points, not " + std::to_string(src.count) + " and " +
                              std::to_string(dst.count));
    return countArg(src, "src");
}

// A 1-D array of `count` float64 (angles, weights).
inline py::array valuesArg(py::handle obj, const char *what, int64_t count) {
    const py::array a = realArray(obj, what);
    if (a.ndim() != 1 || static_cast<int64_t>(a.shape(0)) != count)
        throw py::value_error(std::string(what) + " must have shape (" + std::to_string(count) + ",), not " +
                              shapeText(a));
    return inPlaceOrCopy(a);
}

// A small fixed-shape argument (a point, a matrix, a pair): copied, so any
// real array-like will do.
inline py::array_t<double> smallArg(py::handle obj, const char *what, std::vector<py::ssize_t> shape) {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(realArray(obj, what));
    const bool fits = a.ndim() == static_cast<py::ssize_t>(shape.size()) &&
                      std::equal(shape.begin(), shape.end(), a.shape());
    if (!fits) {
        std::string want = "(";
        for (std::size_t i = 0; i < shape.size(); ++i) want += (i > 0 ? ", " : "") + std::to_string(shape[i]);
        throw py::value_error(std::string(what) + " must have shape " + want + (shape.size() == 1 ? ",)" : ")") +
                              ", not " + shapeText(a));
    }
    return a;
}

inline jmath_vect pointArg(py::handle obj, const char *what) {
    auto a = smallArg(obj, what, {2});
    return jmath_vect{a.at(0), a.at(1)};
}

// What the batch functions do with points that fail: raise, or leave them NaN.
inline bool raisesOnFailure(const std::string &errors) {
    if (errors == "raise") return true;
    if (errors == "nan") return false;
    throw py::value_error("errors must be \"raise\" or \"nan\", not \"" + errors + "\"");
}

inline py::array_t<double> newPoints(int64_t count, bool single) {
    if (single) return py::array_t<double>(std::vector<py::ssize_t>{2});
    return py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count), 2});
}

// The array a mapping writes: a new one, or the caller's `out`, which may be
// the input itself (mapping in place) but may not overlap it otherwise. The
// library writes `out` where it lies, so it is never converted: it must be
// float64, C-contiguous, aligned and writeable.
inline py::array outputArg(py::handle out, const Points &in) {
    if (out.is_none()) return newPoints(in.count, in.single);
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy array");
    py::array a = py::reinterpret_borrow<py::array>(out);
    if (!py::isinstance<py::array_t<double>>(a))
        throw py::type_error("out must be a float64 array, not " + std::string(py::str(a.dtype())));
    if ((a.flags() & py::array::c_style) == 0) throw py::value_error("out must be C-contiguous");
    if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) throw py::value_error("out must be aligned");
    if (!a.writeable()) throw py::value_error("out must be writeable");
    if (a.ndim() != in.array.ndim() || !std::equal(a.shape(), a.shape() + a.ndim(), in.array.shape()))
        throw py::value_error("out must have the shape of points, " + shapeText(in.array) + ", not " +
                              shapeText(a));
    const auto *inBegin = reinterpret_cast<const char *>(in.data);
    const auto *outBegin = static_cast<const char *>(a.data());
    const auto bytes = static_cast<std::ptrdiff_t>(in.count * static_cast<int64_t>(sizeof(jmath_vect)));
    const bool overlaps = outBegin < inBegin + bytes && inBegin < outBegin + bytes;
    if (outBegin != inBegin && overlaps) throw py::value_error("out overlaps points without being the same array");
    return a;
}

// The caller's planes for a grid's `out`: a pair (map_x, map_y) of arrays of
// the given dtype and shape (height, width), each row contiguous and both
// with the same positive row stride (a multiple of the item, at least the
// width), aligned, writeable and apart. The library writes them where they
// lie, so they are never converted; *stride receives the row stride in
// elements.
inline std::pair<py::array, py::array> planesOutArg(py::handle out, const py::dtype &type, int32_t height,
                                                    int32_t width, std::size_t *stride) {
    const char *pairText = "out must be a pair of numpy arrays (map_x, map_y)";
    if (!py::isinstance<py::sequence>(out) || py::isinstance<py::str>(out) || py::len(out) != 2)
        throw py::type_error(pairText);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(out);
    py::array planes[2];
    const auto item = static_cast<py::ssize_t>(type.itemsize());
    const py::ssize_t rowBytes = item * width;
    py::ssize_t strides[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
        if (!py::isinstance<py::array>(seq[static_cast<std::size_t>(c)])) throw py::type_error(pairText);
        py::array a = py::reinterpret_borrow<py::array>(seq[static_cast<std::size_t>(c)]);
        if (!a.dtype().equal(type))
            throw py::type_error("out must be " + std::string(py::str(py::handle(type))) + " arrays, as dtype, not " +
                                 std::string(py::str(a.dtype())));
        if (a.ndim() != 2 || a.shape(0) != height || a.shape(1) != width)
            throw py::value_error("out must hold two arrays of shape (" + std::to_string(height) + ", " +
                                  std::to_string(width) + "), not " + shapeText(a));
        // A dimension of one element has no stride that matters.
        const py::ssize_t row = height == 1 ? rowBytes : a.strides(0);
        if ((width > 1 && a.strides(1) != item) || row < rowBytes || row % item != 0 ||
            row / item > kMaxCount)
            throw py::value_error("out arrays must have contiguous rows and a positive row stride of whole "
                                  "elements, at least the width");
        if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) throw py::value_error("out must be aligned");
        if (!a.writeable()) throw py::value_error("out must be writeable");
        strides[c] = row;
        planes[c] = a;
    }
    if (strides[0] != strides[1]) throw py::value_error("out arrays must have the same row stride");
    const auto *x = static_cast<const char *>(planes[0].data()), *y = static_cast<const char *>(planes[1].data());
    const py::ssize_t span = strides[0] * (height - 1) + rowBytes;
    if (x < y + span && y < x + span) throw py::value_error("out arrays must not overlap");
    *stride = static_cast<std::size_t>(strides[0] / item);
    return {planes[0], planes[1]};
}

inline py::array_t<double> matrixOf(const jmath_matrix &m) {
    py::array_t<double> out(std::vector<py::ssize_t>{2, 2});
    double *d = out.mutable_data();
    d[0] = m.a00;
    d[1] = m.a01;
    d[2] = m.a10;
    d[3] = m.a11;
    return out;
}

inline py::array_t<double> pointsOf(const jmath_vect *points, int32_t count) {
    py::array_t<double> out = newPoints(count, false);
    if (count > 0) std::memcpy(out.mutable_data(), points, static_cast<std::size_t>(count) * sizeof(jmath_vect));
    return out;
}

// ---- The owners -----------------------------------------------------------------

// The C functions of each class: the C++ face's table, so that the two
// layers over the C interface cannot drift apart.
template <class C>
using Class = orbnlxf::detail::Class<C>;

// One C object in the owner's storage, which pybind11 keeps on the heap: the
// record never moves (its base points at the record itself). Every
// constructor either leaves a valid object or throws, and a throwing
// constructor leaves the storage as the C function promises: unconstructed.
template <class C>
class Owner {
  public:
    using K = Class<C>;

    Owner() noexcept : live_(true) { K::construct(&c); }  // never fails: allocates nothing

    // `build` constructs the record itself (a fitting constructor), with the
    // GIL released. The record counts as constructed only once build has
    // returned success: a failing build, or one that throws (it may only
    // throw before it constructs), leaves nothing for the destructor.
    template <class Build>
    static std::unique_ptr<Owner> built(Build build) {
        std::unique_ptr<Owner> out(new Owner(Unconstructed{}));
        int32_t result;
        {
            py::gil_scoped_release release;
            result = build(&out->c);
        }
        if (result < 0) throw LibraryError{result};
        out->live_ = true;
        return out;
    }

    std::unique_ptr<Owner> copy() const {
        return built([this](C *x) { return K::constructCopy(x, &c); });
    }

    ~Owner() {
        if (live_) K::destruct(&c);
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    C c;

  private:
    struct Unconstructed {};
    explicit Owner(Unconstructed) noexcept : live_(false) {}
    bool live_;
};

// Deformations are solved in place by their first use; the module does it
// before handing one out, so that threads may share every object it makes,
// through the C++ face's one solving helper.
template <class C>
void solve(Owner<C> &owner) {
    if (!orbnlxf::detail::needsSolve(owner.c)) return;
    int32_t result;
    {
        py::gil_scoped_release release;
        result = orbnlxf::detail::solve(owner.c);
    }
    check(result);
}

// Maps points [begin, end) of in into out by the class's batch function, in
// slices, since arrays may hold more than the C interface's count; first
// keeps the first failing code, failed adds up the failing points. Call it
// with the GIL released.
template <class C>
void mapRange(const C &c, const jmath_vect *in, jmath_vect *out, int64_t begin, int64_t end, int32_t &first,
              int64_t &failed) {
    for (int64_t start = begin; start < end;) {
        const int32_t n = static_cast<int32_t>(std::min(end - start, kMaxCount));
        int32_t failedHere = 0;
        const int32_t code = Class<C>::mapPoints(&c, in + start, out + start, n, &failedHere);
        if (code < 0 && first >= 0) first = code;
        failed += failedHere;
        start += n;
    }
}

template <class C>
PointsOut call(const Owner<C> &self, PointsIn points, MaybePoints out, const std::string &errors) {
    const bool raise = raisesOnFailure(errors);
    const Points in = pointsArg(points, "points", true);
    py::array result = outputArg(out, in);
    auto *target = static_cast<jmath_vect *>(result.mutable_data());
    int32_t first = JMATH_OK;
    int64_t failed = 0;
    {
        py::gil_scoped_release release;
        mapRange(self.c, in.data, target, 0, in.count, first, failed);
    }
    if (first < 0 && raise) throw LibraryError{first, failed};
    return result;
}

template <class C>
ValuesOut residuals(const Owner<C> &self, PointsIn src, PointsIn dst, const std::string &errors) {
    const bool raise = raisesOnFailure(errors);
    const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
    const int32_t count = pairCount(s, d);
    py::array_t<double> distances(std::vector<py::ssize_t>{count});
    double rms = 0.0;
    int32_t result;
    {
        py::gil_scoped_release release;
        result = jmath_xformResiduals(&self.c.base, d.data, s.data, count, distances.mutable_data(), &rms, nullptr);
    }
    if (raise) check(result);
    return distances;
}

template <class C>
double rms(const Owner<C> &self, PointsIn src, PointsIn dst) {
    const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
    const int32_t count = pairCount(s, d);
    double value = 0.0;
    int32_t result;
    {
        py::gil_scoped_release release;
        result = jmath_xformResiduals(&self.c.base, d.data, s.data, count, nullptr, &value, nullptr);
    }
    check(result);
    return value;
}

template <class C>
std::unique_ptr<Owner<C>> inverse(const Owner<C> &self) {
    auto out = std::make_unique<Owner<C>>();
    int32_t result;
    {
        py::gil_scoped_release release;
        result = Class<C>::getInverse(&self.c, &out->c);
    }
    check(result);
    solve(*out);
    return out;
}

// Only the polynomial linearises without a point (and only at order 1).
template <class C>
constexpr bool kLinearizesWithoutPoint = std::is_same_v<C, jmath_xformPoly>;

template <class C>
jmath_xformLinear linearAt(const Owner<C> &self, py::handle point) {
    jmath_xformLinear linear{};
    if (point.is_none()) {
        if (!kLinearizesWithoutPoint<C>) throw py::type_error("point is required");
        check(Class<C>::linearize(&self.c, nullptr, &linear));
    } else {
        const jmath_vect at = pointArg(point, "point");
        check(Class<C>::linearize(&self.c, &at, &linear));
    }
    return linear;
}

template <class C>
bool isLinear(const Owner<C> &self) {
    int32_t flag = 0;
    check(Class<C>::isLinear(&self.c, &flag));
    return flag != 0;
}

// The numpydoc text of what every class binds alike; {0} is the class name
// and {1} a small instance of it, used by the examples.
inline constexpr const char *kCallDoc = R"(Map points through the transform.

Parameters
----------
points : array_like, shape (N, 2) or (2,)
    Real coordinates. A float64, C-contiguous, aligned array is read where it
    lies; any other real array (float32, integers, a strided view, Fortran
    order) is converted once into a float64 copy first.
out : numpy.ndarray of float64, shape of points, optional
    Where to write the result (C-contiguous, aligned, writeable); may be
    points itself, to map in place, but may not overlap it otherwise.
errors : {{"raise", "nan"}}
    What a point that cannot be mapped does: raise the library's code of the
    first one (with ``failed_count``), or come out as NaN.

Returns
-------
numpy.ndarray of float64, shape of points
    The mapped points (out when given). Always float64, whatever the input.

Raises
------
TypeError
    For complex, object or other non-real data.
ValueError
    For another shape, or an unusable out.
orbnlxf.Error
    When a point fails and errors is "raise".

Examples
--------
>>> import numpy as np
>>> t = {1}
>>> t(np.array([[1.0, 2.0], [3.0, 4.0]])).shape
(2, 2)
)";

inline constexpr const char *kInverseDoc = R"(The inverse transform, a new object.

Returns
-------
{0}

Raises
------
orbnlxf.Error
    SingularError when the transform has no inverse.

Examples
--------
>>> import numpy as np
>>> t = {1}
>>> p = np.array([[1.0, 2.0]])
>>> bool(np.allclose(t.inverse()(t(p)), p))
True
)";

inline constexpr const char *kLinearizeDoc = R"(The library's affine map of the transform at point.

For Perspective, Poly and Deform it is the tangent map, matrix the Jacobian;
for Polar it is the rotation by the image angle of point, carrying point to
its image.

Parameters
----------
point : array_like, shape (2,), optional
    Where to linearise; only a Poly of order 1 may leave it out.

Returns
-------
matrix : numpy.ndarray of float64, shape (2, 2)
translation : numpy.ndarray of float64, shape (2,)
    Near point, q -> matrix @ q + translation.

Raises
------
TypeError
    When point is missing.
orbnlxf.Error
    NeedsPointError, or the code of a point that cannot be mapped.

Examples
--------
>>> t = {1}
>>> matrix, translation = t.linearize([1.0, 2.0])
>>> matrix.shape, translation.shape
((2, 2), (2,))
)";

inline constexpr const char *kJacobianDoc = R"(The matrix of linearize(point): the Jacobian, but for Polar (see linearize).

Parameters
----------
point : array_like, shape (2,), optional
    Where to differentiate; only a Poly of order 1 may leave it out.

Returns
-------
numpy.ndarray of float64, shape (2, 2)
    Row i, column j: d(output i) / d(input j).

Raises
------
TypeError, orbnlxf.Error
    As linearize.

Examples
--------
>>> {1}.jacobian([1.0, 2.0]).shape
(2, 2)
)";

inline constexpr const char *kResidualsDoc = R"(The transfer distances |T(src[i]) - dst[i]|.

Parameters
----------
src, dst : array_like, shape (N, 2)
    Pairs of points, converted as by the call.
errors : {{"raise", "nan"}}
    What a source point that cannot be mapped does: raise, or give NaN.

Returns
-------
numpy.ndarray of float64, shape (N,)

Raises
------
ValueError
    When src and dst differ in length or shape.
orbnlxf.Error
    When a point fails and errors is "raise".

Examples
--------
>>> import numpy as np
>>> t = {1}
>>> src = np.array([[1.0, 2.0], [3.0, 4.0]])
>>> t.residuals(src, t(src)).tolist()
[0.0, 0.0]
)";

inline constexpr const char *kRmsDoc = R"(The root mean square of residuals(src, dst).

Parameters
----------
src, dst : array_like, shape (N, 2)

Returns
-------
float

Raises
------
ValueError, orbnlxf.Error
    As residuals.

Examples
--------
>>> import numpy as np
>>> t = {1}
>>> src = np.array([[1.0, 2.0], [3.0, 4.0]])
>>> t.rms(src, t(src))
0.0
)";

inline std::string formatDoc(const char *text, const char *name, const char *example) {
    return py::str(text).format(name, example);
}

// What every class binds alike. example: an expression making a small
// invertible instance, for the docstrings' examples.
template <class C>
py::class_<Owner<C>> bindClass(py::module_ &m, const char *name, const char *doc, const char *example) {
    using O = Owner<C>;
    py::class_<O> cls(m, name, doc);
    // Named as the package shows it, so that reprs, pickles and help() name
    // orbnlxf.Poly rather than the extension module inside it; set before
    // the methods, which take the module of their class.
    cls.attr("__module__") = "orbnlxf";
    cls.def("__call__", &call<C>, py::arg("points"), py::kw_only(), py::arg("out") = py::none(),
            py::arg("errors") = "raise", formatDoc(kCallDoc, name, example).c_str());
    cls.def("inverse", &inverse<C>, formatDoc(kInverseDoc, name, example).c_str());
    cls.def(
        "linearize",
        [](const O &self, MaybePoint point) {
            const jmath_xformLinear l = linearAt(self, point);
            py::array_t<double> translation(std::vector<py::ssize_t>{2});
            translation.mutable_at(0) = l.tx;
            translation.mutable_at(1) = l.ty;
            return std::make_pair(Matrix2Out(matrixOf(l.matrix)), PointOut(translation));
        },
        py::arg("point") = py::none(), formatDoc(kLinearizeDoc, name, example).c_str());
    cls.def(
        "jacobian", [](const O &self, MaybePoint point) { return Matrix2Out(matrixOf(linearAt(self, point).matrix)); },
        py::arg("point") = py::none(), formatDoc(kJacobianDoc, name, example).c_str());
    cls.def_property_readonly("is_linear", &isLinear<C>,
                              "bool: whether the library reports the transform as affine.");
    cls.def("residuals", &residuals<C>, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("errors") = "raise",
            formatDoc(kResidualsDoc, name, example).c_str());
    cls.def("rms", &rms<C>, py::arg("src"), py::arg("dst"), formatDoc(kRmsDoc, name, example).c_str());
    cls.def("__copy__", [](const O &self) { return self.copy(); });
    cls.def(
        "__deepcopy__", [](const O &self, py::handle) { return self.copy(); }, py::arg("memo"));
    return cls;
}

// The pre-example form, for binding files that add a class of their own.
template <class C>
py::class_<Owner<C>> bindClass(py::module_ &m, const char *name, const char *doc) {
    return bindClass<C>(m, name, doc, (std::string("orbnlxf.") + name + "()").c_str());
}

// The binding files, one per topic; module.cpp calls them in this order.
void bindClasses(py::module_ &m);
void bindRobust(py::module_ &m);
void bindSerial(py::module_ &m);
void bindDeformAuto(py::module_ &m);
void bindGrid(py::module_ &m);

}  // namespace orbpy
