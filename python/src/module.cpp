// The Python module orbnlxf: the four transform classes on NumPy arrays.
//
// Each Python class owns one C object of its class in its own storage: the
// C record is constructed (or fitted) in place, copied with constructCopy and
// destructed when Python releases the object. Everything a method computes
// comes from the C library; this file only checks and converts arguments,
// releases the GIL around the library's work and turns negative result codes
// into exceptions.
//
// Arrays. A point array is an (N, 2) array of float64 (one (2,) point where a
// single point makes sense). An ndarray must already be float64, C-contiguous
// and aligned: it is handed to the library as it is, never copied, and
// anything else is refused with TypeError (dtype) or ValueError (layout,
// shape) before the library sees it. Other sequences (lists, tuples) of real
// numbers are converted.
//
// Objects are never changed after construction, so several Python threads
// may map through one object at once. A deformation solves itself lazily in
// C; the module solves every deformation it hands out (an inverse) before
// Python sees it, so no Python object is ever an unsolved, shared one.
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
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The C interface counts points in int32_t.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// ---- Errors -----------------------------------------------------------------

// A negative result code on its way to Python. failedCount is the number of
// failing points of a batch mapping, -1 elsewhere.
struct LibraryError {
    int32_t code;
    int64_t failedCount = -1;
};

void check(int32_t result) {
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
PyObject *gErrorBase = nullptr;
PyObject *gErrorTypes[kErrorClassCount] = {};

// The base class is plain Python: its attributes and its text are easier to
// read there. The text is the library's own (jmath_xformResult_format).
constexpr const char *kErrorBaseSource = R"(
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

void raiseLibraryError(const LibraryError &error) {
    PyObject *type = gErrorBase;
    for (std::size_t i = 0; i < kErrorClassCount; ++i)
        if (kErrorClasses[i].code == error.code) type = gErrorTypes[i];
    py::object instance = py::reinterpret_borrow<py::object>(type)(
        error.code, jmath_xformResult_getName(error.code), jmath_xformResult_getDescription(error.code));
    if (error.failedCount >= 0) instance.attr("failed_count") = error.failedCount;
    PyErr_SetObject(type, instance.ptr());
}

std::string formatResult(int32_t code) {
    char text[JMATH_RESULT_TEXT_MAX];
    jmath_xformResult_format(code, text, static_cast<int32_t>(sizeof text));
    return text;
}

void defineErrors(py::module_ &m) {
    m.def("_format_result", &formatResult, py::arg("code"),
          "The library's text for a result code: name, number and description.");
    py::dict scope = m.attr("__dict__");
    py::exec(kErrorBaseSource, scope);
    py::object base = m.attr("Error");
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

std::string shapeText(const py::array &a) {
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
py::array float64Array(py::handle obj, const char *what) {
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

Points pointsArg(py::handle obj, const char *what, bool allowSingle) {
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
int32_t countArg(const Points &p, const char *what) {
    if (p.count > kMaxCount)
        throw py::value_error(std::string(what) + " holds more than " + std::to_string(kMaxCount) + " points");
    return static_cast<int32_t>(p.count);
}

int32_t pairCount(const Points &src, const Points &dst) {
    if (src.count != dst.count)
        throw py::value_error("src and dst must hold as many points, not " + std::to_string(src.count) + " and " +
                              std::to_string(dst.count));
    return countArg(src, "src");
}

// A 1-D array of `count` float64 (angles, weights).
py::array valuesArg(py::handle obj, const char *what, int64_t count) {
    py::array a = float64Array(obj, what);
    if (a.ndim() != 1 || static_cast<int64_t>(a.shape(0)) != count)
        throw py::value_error(std::string(what) + " must have shape (" + std::to_string(count) + ",), not " +
                              shapeText(a));
    return a;
}

// A small fixed-shape argument (a point, a matrix, a pair): copied, so any
// real array-like will do.
py::array_t<double> smallArg(py::handle obj, const char *what, std::vector<py::ssize_t> shape) {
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

jmath_vect pointArg(py::handle obj, const char *what) {
    auto a = smallArg(obj, what, {2});
    return jmath_vect{a.at(0), a.at(1)};
}

// What the batch functions do with points that fail: raise, or leave them NaN.
bool raisesOnFailure(const std::string &errors) {
    if (errors == "raise") return true;
    if (errors == "nan") return false;
    throw py::value_error("errors must be \"raise\" or \"nan\", not \"" + errors + "\"");
}

py::array_t<double> newPoints(int64_t count, bool single) {
    if (single) return py::array_t<double>(std::vector<py::ssize_t>{2});
    return py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count), 2});
}

// The array a mapping writes: a new one, or the caller's `out`, which may be
// the input itself (mapping in place) but may not overlap it otherwise.
py::array outputArg(py::handle out, const Points &in) {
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

py::array_t<double> matrixOf(const jmath_matrix &m) {
    py::array_t<double> out(std::vector<py::ssize_t>{2, 2});
    double *d = out.mutable_data();
    d[0] = m.a00;
    d[1] = m.a01;
    d[2] = m.a10;
    d[3] = m.a11;
    return out;
}

py::array_t<double> pointsOf(const jmath_vect *points, int32_t count) {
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

// ---- The classes ------------------------------------------------------------------

void bindPolar(py::module_ &m) {
    using O = Owner<jmath_xformPolar>;
    auto cls = bindClass<jmath_xformPolar>(
        m, "Polar",
        "Unwraps an annulus (a ring sector) into a rectangle: x is the arc length along the\n"
        "outer radius from the start angle, y the distance inward from the outer circle.\n"
        "inverse() maps back. Angles in radians, as of atan2(y - cy, x - cx).");
    cls.def(py::init([](py::handle center, py::handle radii, py::handle angles, bool increasing) {
                const auto c = smallArg(center, "center", {2});
                const auto r = smallArg(radii, "radii", {2});
                const auto a = smallArg(angles, "angles", {2});
                // The library would store a non-finite number and refuse every
                // operation afterwards: refuse it here, where it was given.
                for (const auto &[values, what] : {std::pair{&c, "center"}, {&r, "radii"}, {&a, "angles"}})
                    if (!std::isfinite(values->at(0)) || !std::isfinite(values->at(1)))
                        throw py::value_error(std::string(what) + " must be finite");
                auto out = std::make_unique<O>();
                jmath_xformPolarAnnulus annulus = out->c.annulus;
                annulus.centerX = c.at(0);
                annulus.centerY = c.at(1);
                annulus.innerRadius = r.at(0);
                annulus.outerRadius = r.at(1);
                annulus.startAngle = a.at(0);
                annulus.endAngle = a.at(1);
                annulus.isAngleIncreasing = increasing ? 1 : 0;
                jmath_xformPolar_assignAnnulus(&out->c, &annulus);
                return out;
            }),
            py::arg("center"), py::arg("radii"), py::arg("angles"), py::arg("increasing") = true,
            "center (cx, cy), radii (inner, outer), angles (start, end), all finite (ValueError\n"
            "otherwise). An outer radius of 0 is accepted, and every operation then raises\n"
            "SingularError.");
    cls.def_property_readonly("center", [](const O &self) {
        return py::make_tuple(self.c.annulus.centerX, self.c.annulus.centerY);
    });
    cls.def_property_readonly("radii", [](const O &self) {
        return py::make_tuple(self.c.annulus.innerRadius, self.c.annulus.outerRadius);
    });
    cls.def_property_readonly("angles", [](const O &self) {
        return py::make_tuple(self.c.annulus.startAngle, self.c.annulus.endAngle);
    });
    cls.def_property_readonly("increasing", [](const O &self) { return self.c.annulus.isAngleIncreasing != 0; });
    cls.def_property_readonly("is_inverse", [](const O &self) { return self.c.isInverse != 0; },
                              "True for the unwrapped-to-image direction.");
    cls.def("__repr__", [](const O &self) {
        const jmath_xformPolarAnnulus &a = self.c.annulus;
        return py::str("Polar(center=({}, {}), radii=({}, {}), angles=({}, {}), increasing={}){}")
            .format(a.centerX, a.centerY, a.innerRadius, a.outerRadius, a.startAngle, a.endAngle,
                    a.isAngleIncreasing != 0, self.c.isInverse != 0 ? ".inverse()" : "");
    });
}

void bindPerspective(py::module_ &m) {
    using O = Owner<jmath_xformPerspective>;
    auto cls = bindClass<jmath_xformPerspective>(
        m, "Perspective",
        "A homography: a 3x3 matrix acting on (x, y, 1), (x, y) -> (X/W, Y/W).");
    cls.def(py::init([](py::handle matrix) {
                auto out = std::make_unique<O>();
                if (!matrix.is_none()) {
                    const auto h = smallArg(matrix, "matrix", {3, 3});
                    std::memcpy(&out->c.matrix, h.data(), sizeof out->c.matrix);
                }
                return out;
            }),
            py::arg("matrix") = py::none(), "From a 3x3 matrix (any nonzero multiple maps alike); the identity without.");
    cls.def_static(
        "from_points",
        [](py::handle src, py::handle dst, const std::string &method) {
            const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
            const int32_t count = pairCount(s, d);
            if (method == "nonlinear")
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_constructPointsAllowUnique(x, d.data, s.data, count);
                });
            if (method == "linear")
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_constructPointsAllowNonUnique(x, d.data, s.data, count);
                });
            if (method == "exact4") {
                if (count != 4) throw py::value_error("method \"exact4\" takes exactly 4 pairs, not " + std::to_string(count));
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_construct4Pairs(x, d.data, s.data);
                });
            }
            throw py::value_error("method must be \"nonlinear\", \"linear\" or \"exact4\", not \"" + method + "\"");
        },
        py::arg("src"), py::arg("dst"), py::arg("method") = "nonlinear",
        "The homography carrying src[i] as nearly as possible onto dst[i] (at least 4 pairs).\n\n"
        "nonlinear: the linear estimate refined by Levenberg-Marquardt on the transfer error;\n"
        "linear: linear least squares in normalised coordinates;\n"
        "exact4: exactly 4 pairs, matched exactly.");
    const auto matrix = [](const O &self) {
        py::array_t<double> out(std::vector<py::ssize_t>{3, 3});
        std::memcpy(out.mutable_data(), &self.c.matrix, sizeof self.c.matrix);
        return out;
    };
    cls.def_property_readonly("matrix", matrix, "A copy of the 3x3 matrix.");
    cls.def("__repr__", [matrix](const O &self) {
        return py::str("Perspective({})").format(
            py::module_::import("numpy").attr("array2string")(matrix(self), py::arg("separator") = ", "));
    });
}

void bindPoly(py::module_ &m) {
    using O = Owner<jmath_xformPoly>;
    auto cls = bindClass<jmath_xformPoly>(
        m, "Poly",
        "A polynomial transform of order 1 to 5, fitted by least squares together with a\n"
        "separate fit of the reverse mapping, which inverse() hands out.");
    cls.def(py::init<>(), "The identity, of order 1.");
    cls.def_static(
        "fit",
        [](py::handle src, py::handle dst, int32_t order) {
            const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
            const int32_t count = pairCount(s, d);
            return O::built([&](jmath_xformPoly *x) {
                return jmath_xformPoly_constructPoints(x, d.data, s.data, count, order);
            });
        },
        py::arg("src"), py::arg("dst"), py::arg("order"),
        "The least-squares polynomial of the given order carrying src[i] onto dst[i].\n"
        "The order is lowered when the top degrees of both fits come out exactly zero.");
    cls.def_property_readonly("order", [](const O &self) { return self.c.order; }, "The effective order.");
    cls.def_property_readonly("fit_order", [](const O &self) { return self.c.fitOrder; },
                              "The order asked for at the fit.");
    cls.def_property_readonly(
        "coefficients",
        [](const O &self) {
            const int32_t n = self.c.order;
            const py::ssize_t monomials = (n + 1) * (n + 2) / 2;
            // The object keeps its polynomials between affine maps (the
            // frames of its fit); the library expands them into raw
            // coefficients, entry 0 of its array unused.
            std::vector<double> raw(static_cast<std::size_t>(2 * monomials + 1));
            check(jmath_xformPoly_getRawCoefs(&self.c, raw.data()));
            py::array_t<double> out(std::vector<py::ssize_t>{monomials, 2});
            std::memcpy(out.mutable_data(), raw.data() + 1, static_cast<std::size_t>(2 * monomials) * sizeof(double));
            return out;
        },
        "The forward coefficients in raw coordinates, one row (X, Y) per monomial in the order\n"
        "1 | x, y | x^2, y^2, xy | x^3, y^3, x^2y, xy^2 | x^4, y^4, x^2y^2, x^3y, xy^3 |\n"
        "x^5, y^5, x^3y^2, x^2y^3, x^4y, xy^4, up to the order. Each is the exact coefficient\n"
        "rounded once; far from the origin (a set 1e3 wide around 1e6, say) evaluating them\n"
        "rounds by far more than mapping through the object, which works in the fit's frames.");
    cls.def("__repr__", [](const O &self) { return py::str("Poly(order={})").format(self.c.order); });
}

void bindDeform(py::module_ &m) {
    using O = Owner<jmath_xformDeform>;
    auto cls = bindClass<jmath_xformDeform>(
        m, "Deform",
        "A thin-plate spline with smoothing through control points. inverse() is the spline\n"
        "through the reversed pairs: exact at the targets when smoothness is 0, an\n"
        "approximation of the true inverse between them.");
    cls.def(py::init<>(), "The identity.");
    cls.def_static(
        "fit",
        [](py::handle src, py::handle dst, double smoothness) {
            const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
            const int32_t count = pairCount(s, d);
            return O::built([&](jmath_xformDeform *x) {
                return jmath_xformDeform_constructPoints(x, d.data, s.data, count, smoothness);
            });
        },
        py::arg("src"), py::arg("dst"), py::arg("smoothness") = 0.0,
        "The spline through the control points src carrying them onto dst (with smoothness > 0:\n"
        "towards dst, pulled towards the least-squares affine map).");
    cls.def_static(
        "fit_lsq",
        [](py::handle control, py::handle src, py::handle dst) {
            const Points c = pointsArg(control, "control", false);
            const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
            const int32_t pairs = pairCount(s, d);
            const int32_t count = countArg(c, "control");
            return O::built([&](jmath_xformDeform *x) {
                // Scratch from the library's allocator, as the C++ face takes
                // it: a failure is a code, and the allocation-failure loop
                // reaches it.
                orbnlxf::detail::Block<jmath_vect> targets;
                int32_t result = targets.allocate(static_cast<std::size_t>(count));
                double mean = 0.0;
                if (result >= 0)
                    result = jmath_xformDeform_lsFitPoints(c.data, count, s.data, d.data, pairs, &mean, targets.data());
                if (result >= 0) result = jmath_xformDeform_constructPoints(x, targets.data(), c.data, count, 0.0);
                return result;
            });
        },
        py::arg("control"), py::arg("src"), py::arg("dst"),
        "The interpolating spline through the control points whose targets carry src[i] as\n"
        "near as possible (least squares) to dst[i].");
    cls.def_static(
        "fit_lines",
        [](py::handle control, py::handle samples, py::handle linePoints, py::handle angles, py::handle weights,
           double smoothness) {
            const Points c = pointsArg(control, "control", false);
            const Points s = pointsArg(samples, "samples", false);
            const Points l = pointsArg(linePoints, "line_points", false);
            if (l.count != s.count)
                throw py::value_error("samples and line_points must hold as many points, not " +
                                      std::to_string(s.count) + " and " + std::to_string(l.count));
            const int32_t count = countArg(c, "control");
            const int32_t sampleCount = countArg(s, "samples");
            const py::array a = valuesArg(angles, "angles", sampleCount);
            py::array w;
            if (weights.is_none()) {
                py::array_t<double> ones(std::vector<py::ssize_t>{sampleCount});
                std::fill(ones.mutable_data(), ones.mutable_data() + sampleCount, 1.0);
                w = ones;
            } else {
                w = valuesArg(weights, "weights", sampleCount);
            }
            const auto *angleData = static_cast<const double *>(a.data());
            const auto *weightData = static_cast<const double *>(w.data());
            return O::built([&](jmath_xformDeform *x) {
                return jmath_xformDeform_constructLSPt2Line(x, c.data, count, l.data, angleData, s.data,
                                                            weightData, sampleCount, smoothness);
            });
        },
        py::arg("control"), py::arg("samples"), py::arg("line_points"), py::arg("angles"),
        py::arg("weights") = py::none(), py::arg("smoothness") = 0.0,
        "The spline through the control points that draws each samples[j] onto the line\n"
        "through line_points[j] whose normal has angle angles[j] (radians), free to slide\n"
        "along it, weighted by weights[j] (None: all 1).");
    cls.def_property_readonly("smoothness", [](const O &self) { return self.c.smoothness; });
    cls.def_property_readonly(
        "control_points", [](const O &self) { return pointsOf(self.c.controlPoints, self.c.numPoints); },
        "A copy of the control points, (n, 2).");
    cls.def_property_readonly(
        "target_points", [](const O &self) { return pointsOf(self.c.targetPoints, self.c.numPoints); },
        "A copy of the points the control points are carried to, (n, 2).");
    cls.def("__repr__", [](const O &self) {
        return py::str("Deform(points={}, smoothness={})").format(self.c.numPoints, self.c.smoothness);
    });
}

// ---- Robust fits ----------------------------------------------------------------

// The result types, plain Python: a fit unpacks as (transform, inliers) and
// carries its statistics.
constexpr const char *kRobustSource = R"(
import collections as _collections

RobustStats = _collections.namedtuple("RobustStats", "samples models inliers stop_reason inlier_rms")
RobustStats.__doc__ = (
    "What a robust fit did: minimal samples drawn, models scored, inliers of the result, why\n"
    "sampling stopped ('confident': the samples the confidence asks for were drawn; 'cap':\n"
    "max_iterations came first) and the root mean square of the inliers' transfer distances.")


class RobustFit(tuple):
    """A robust fit: unpacks as (transform, inliers), inliers a bool array with one entry
    per pair; stats is its RobustStats."""

    def __new__(cls, transform, inliers, stats):
        self = super().__new__(cls, (transform, inliers))
        self.stats = stats
        return self

    transform = property(lambda self: self[0], doc="The fitted transform.")
    inliers = property(lambda self: self[1], doc="True for the pairs the transform agrees with.")
)";

struct RobustArgs {
    double threshold;
    double confidence;
    int32_t maxIterations;
    uint64_t seed;
    py::object quality;
    bool refine;
};

// Fits with fit(record, dst, src, count, options, mask, stats), on the pairs
// sorted best first when quality is given (higher is better; NaN last), the
// mask then put back in the caller's order. The GIL is released for the fit.
template <class C, class Fit>
py::object fitRobust(py::module_ m, py::handle src, py::handle dst, const RobustArgs &a, Fit fit) {
    const Points s = pointsArg(src, "src", false), d = pointsArg(dst, "dst", false);
    const int32_t count = pairCount(s, d);
    jmath_xformRobustOptions o;
    jmath_xformRobustOptions_init(&o);
    o.threshold = a.threshold;
    o.confidence = a.confidence;
    o.maxIterations = a.maxIterations;
    o.seed = a.seed;
    o.flags = a.refine ? 0 : JMATH_ROBUST_NO_REFINE;
    const jmath_vect *srcData = s.data, *dstData = d.data;
    std::vector<int32_t> order;
    std::vector<jmath_vect> sortedSrc, sortedDst;
    if (!a.quality.is_none()) {
        const py::array q = valuesArg(a.quality, "quality", count);
        const double *score = static_cast<const double *>(q.data());
        order.resize(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
        const auto key = [score](int32_t i) { return std::isnan(score[i]) ? -HUGE_VAL : score[i]; };
        std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return key(x) > key(y); });
        for (int32_t i : order) {
            sortedSrc.push_back(s.data[i]);
            sortedDst.push_back(d.data[i]);
        }
        srcData = sortedSrc.data();
        dstData = sortedDst.data();
        o.flags |= JMATH_ROBUST_ORDERED;
    }
    std::vector<uint8_t> mask(static_cast<std::size_t>(count));
    jmath_xformRobustStats stats{};
    auto owner = Owner<C>::built([&](C *x) { return fit(x, dstData, srcData, count, &o, mask.data(), &stats); });
    py::array_t<bool> inliers(static_cast<py::ssize_t>(count));
    bool *flags = inliers.mutable_data();
    for (int32_t k = 0; k < count; ++k)
        flags[order.empty() ? k : order[static_cast<std::size_t>(k)]] = mask[static_cast<std::size_t>(k)] != 0;
    const char *reason = stats.stopReason == JMATH_ROBUST_STOP_CONFIDENT ? "confident" : "cap";
    py::object robustStats =
        m.attr("RobustStats")(stats.samples, stats.models, stats.inliers, reason, stats.inlierRms);
    return m.attr("RobustFit")(py::cast(std::move(owner)), inliers, robustStats);
}

void bindRobust(py::module_ &m) {
    py::exec(kRobustSource, m.attr("__dict__"));
    jmath_xformRobustOptions defaults;
    jmath_xformRobustOptions_init(&defaults);
    const char *common =
        "Pairs are inliers when the transform carries src[i] within threshold (destination units)\n"
        "of dst[i]. Minimal samples are drawn (seeded: the same seed gives the same fit) until a\n"
        "better model is unlikely at the given confidence, or max_iterations samples; the best\n"
        "model is improved on its inliers and refitted by the class's least-squares fit unless\n"
        "refine is False. quality: one score per pair, higher is better, to sample the best pairs\n"
        "first. Returns a RobustFit: (transform, inliers) with .stats. NoConsensusError when no\n"
        "model gathers a consensus; BadArgumentError for a threshold that is not > 0 or a\n"
        "confidence outside (0, 1).";
    py::object perspective = m.attr("Perspective");
    perspective.attr("fit_robust") = py::staticmethod(py::cpp_function(
        [m](py::handle src, py::handle dst, double threshold, double confidence, int32_t maxIterations,
            uint64_t seed, py::object quality, bool refine) {
            return fitRobust<jmath_xformPerspective>(
                m, src, dst, RobustArgs{threshold, confidence, maxIterations, seed, std::move(quality), refine},
                jmath_xformPerspective_constructRobust);
        },
        py::name("fit_robust"), py::arg("src"), py::arg("dst"),
        py::arg("threshold") = defaults.threshold, py::arg("confidence") = defaults.confidence,
        py::arg("max_iterations") = defaults.maxIterations, py::arg("seed") = defaults.seed,
        py::arg("quality") = py::none(), py::arg("refine") = true,
        (std::string("The homography of the pairs that agree with it, outliers left out (at least 4 pairs).\n\n") +
         common)
            .c_str()));
    py::object poly = m.attr("Poly");
    poly.attr("fit_robust") = py::staticmethod(py::cpp_function(
        [m](py::handle src, py::handle dst, int32_t order, double threshold, double confidence, int32_t maxIterations,
            uint64_t seed, py::object quality, bool refine) {
            return fitRobust<jmath_xformPoly>(
                m, src, dst, RobustArgs{threshold, confidence, maxIterations, seed, std::move(quality), refine},
                [order](jmath_xformPoly *x, const jmath_vect *d, const jmath_vect *s, int32_t n,
                        const jmath_xformRobustOptions *o, uint8_t *mask, jmath_xformRobustStats *stats) {
                    return jmath_xformPoly_constructRobust(x, d, s, n, order, o, mask, stats);
                });
        },
        py::name("fit_robust"), py::arg("src"), py::arg("dst"), py::arg("order"),
        py::arg("threshold") = defaults.threshold, py::arg("confidence") = defaults.confidence,
        py::arg("max_iterations") = defaults.maxIterations, py::arg("seed") = defaults.seed,
        py::arg("quality") = py::none(), py::arg("refine") = true,
        (std::string("The polynomial of the given order (and its reverse fit) on the pairs that agree with it,\n"
                     "outliers left out (at least as many pairs as the order has monomials).\n\n") +
         common)
            .c_str()));
}

}  // namespace

PYBIND11_MODULE(orbnlxf, m) {
    m.doc() =
        "Nonlinear 2-D transforms on NumPy arrays: Polar, Perspective, Poly and Deform.\n\n"
        "Every fit takes the sources first: Poly.fit(src, dst, 3) carries src[i] onto dst[i].\n"
        "Point arrays are (N, 2) float64, C-contiguous: they are read in place.";
    m.attr("__version__") = ORBNLXF_VERSION_STRING;
    defineErrors(m);
    bindPolar(m);
    bindPerspective(m);
    bindPoly(m);
    bindDeform(m);
    bindRobust(m);
}
