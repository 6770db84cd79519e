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

inline std::string shapeText(const py::array &a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(a.shape(i));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// obj as an array of float64 that the library may read in place. An ndarray
// must be one already; any other object is converted when it holds real
// numbers.
inline py::array float64Array(py::handle obj, const char *what) {
    if (py::isinstance<py::array>(obj)) {
        py::array a = py::reinterpret_borrow<py::array>(obj);
        if (!py::isinstance<py::array_t<double>>(obj))
            throw py::type_error(std::string(what) + " must be a float64 array, not " +
                                 std::string(py::str(a.dtype())) + " (convert it with .astype(numpy.float64))");
        if ((a.flags() & py::array::c_style) == 0)
            throw py::value_error(std::string(what) +
                                  " must be C-contiguous (copy it with numpy.ascontiguousarray)");
        if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0)
            throw py::value_error(std::string(what) + " must be aligned (copy it with numpy.array)");
        return a;
    }
    py::array any = py::array::ensure(obj);
    const char kind = any ? any.dtype().kind() : '?';
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(what) + " must be an array of real numbers");
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
}

// A point array as the library sees it. single: given as one (2,) point.
struct Points {
    py::array array;  // holds the data for as long as the view is used
    const jmath_vect *data;
    int64_t count;
    bool single;
};

inline Points pointsArg(py::handle obj, const char *what, bool allowSingle) {
    py::array a = float64Array(obj, what);
    const bool single = allowSingle && a.ndim() == 1 && a.shape(0) == 2;
    if (!single && !(a.ndim() == 2 && a.shape(1) == 2))
        throw py::value_error(std::string(what) + " must have shape (N, 2)" + (allowSingle ? " or (2,)" : "") +
                              ", not " + shapeText(a));
    const int64_t count = single ? 1 : static_cast<int64_t>(a.shape(0));
    return Points{a, static_cast<const jmath_vect *>(a.data()), count, single};
}

// The count of a fit's or a measurement's array, which the C interface takes
// in one call.
inline int32_t countArg(const Points &p, const char *what) {
    if (p.count > kMaxCount)
        throw py::value_error(std::string(what) + " holds more than " + std::to_string(kMaxCount) + " points");
    return static_cast<int32_t>(p.count);
}

inline int32_t pairCount(const Points &src, const Points &dst) {
    if (src.count != dst.count)
        throw py::value_error("src and dst must hold as many points, not " + std::to_string(src.count) + " and " +
                              std::to_string(dst.count));
    return countArg(src, "src");
}

// A 1-D array of `count` float64 (angles, weights).
inline py::array valuesArg(py::handle obj, const char *what, int64_t count) {
    py::array a = float64Array(obj, what);
    if (a.ndim() != 1 || static_cast<int64_t>(a.shape(0)) != count)
        throw py::value_error(std::string(what) + " must have shape (" + std::to_string(count) + ",), not " +
                              shapeText(a));
    return a;
}

// A small fixed-shape argument (a point, a matrix, a pair): copied, so any
// real array-like will do.
inline py::array_t<double> smallArg(py::handle obj, const char *what, std::vector<py::ssize_t> shape) {
    py::array any = py::array::ensure(obj);
    const char kind = any ? any.dtype().kind() : '?';
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(what) + " must hold real numbers");
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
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
// the input itself (mapping in place) but may not overlap it otherwise.
inline py::array outputArg(py::handle out, const Points &in) {
    if (out.is_none()) return newPoints(in.count, in.single);
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy array");
    py::array a = float64Array(out, "out");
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

template <class C>
py::array call(const Owner<C> &self, py::handle points, py::handle out, const std::string &errors) {
    const bool raise = raisesOnFailure(errors);
    const Points in = pointsArg(points, "points", true);
    py::array result = outputArg(out, in);
    auto *target = static_cast<jmath_vect *>(result.mutable_data());
    int32_t first = JMATH_OK;
    int64_t failed = 0;
    {
        py::gil_scoped_release release;
        // Arrays beyond the C interface's count go through in slices.
        for (int64_t start = 0; start < in.count;) {
            const int32_t n = static_cast<int32_t>(std::min(in.count - start, kMaxCount));
            int32_t failedHere = 0;
            const int32_t code = Class<C>::mapPoints(&self.c, in.data + start, target + start, n, &failedHere);
            if (code < 0 && first >= 0) first = code;
            failed += failedHere;
            start += n;
        }
    }
    if (first < 0 && raise) throw LibraryError{first, failed};
    return result;
}

template <class C>
py::array_t<double> residuals(const Owner<C> &self, py::handle src, py::handle dst, const std::string &errors) {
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
double rms(const Owner<C> &self, py::handle src, py::handle dst) {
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

// What every class binds alike.
template <class C>
py::class_<Owner<C>> bindClass(py::module_ &m, const char *name, const char *doc) {
    using O = Owner<C>;
    py::class_<O> cls(m, name, doc);
    // Named as the package shows it, so that reprs, pickles and help() name
    // orbnlxf.Poly rather than the extension module inside it.
    cls.attr("__module__") = "orbnlxf";
    cls.def("__call__", &call<C>, py::arg("points"), py::kw_only(), py::arg("out") = py::none(),
            py::arg("errors") = "raise",
            "Maps an (N, 2) float64 array (or one (2,) point) in one call of the library.\n\n"
            "out: an array of the same shape to write into, possibly points itself (in place).\n"
            "errors: \"raise\" (a failing point raises the code of the first one, with\n"
            "failed_count) or \"nan\" (failing points are written as NaN).");
    cls.def("inverse", &inverse<C>, "The inverse transform, a new object.");
    cls.def(
        "linearize",
        [](const O &self, py::handle point) {
            const jmath_xformLinear l = linearAt(self, point);
            py::array_t<double> translation(std::vector<py::ssize_t>{2});
            translation.mutable_at(0) = l.tx;
            translation.mutable_at(1) = l.ty;
            return py::make_tuple(matrixOf(l.matrix), translation);
        },
        py::arg("point") = py::none(),
        "The library's affine map at point, as (matrix 2x2, translation): p -> matrix @ p + translation.");
    cls.def(
        "jacobian", [](const O &self, py::handle point) { return matrixOf(linearAt(self, point).matrix); },
        py::arg("point") = py::none(), "The 2x2 matrix of linearize(point).");
    cls.def_property_readonly("is_linear", &isLinear<C>, "Whether the library reports the transform as affine.");
    cls.def("residuals", &residuals<C>, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("errors") = "raise",
            "The distances |T(src[i]) - dst[i]|, an (N,) array.");
    cls.def("rms", &rms<C>, py::arg("src"), py::arg("dst"),
            "The root mean square of residuals(src, dst).");
    cls.def("__copy__", [](const O &self) { return self.copy(); });
    cls.def(
        "__deepcopy__", [](const O &self, py::handle) { return self.copy(); }, py::arg("memo"));
    return cls;
}

// The binding files, one per topic; module.cpp calls them in this order.
void bindClasses(py::module_ &m);
void bindRobust(py::module_ &m);
void bindSerial(py::module_ &m);
void bindDeformAuto(py::module_ &m);
void bindGrid(py::module_ &m);

}  // namespace orbpy
