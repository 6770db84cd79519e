// The stored form in Python: to_bytes()/from_bytes() on every class, pickling
// and copy.deepcopy through them, and the reader behind orbnlxf.load, which
// makes an object of whatever class the bytes hold.
#include "common.h"

#include <thread>

namespace orbpy {

namespace {

// Below this many points per thread, starting a thread costs more than it
// saves.
constexpr int64_t kMinPointsPerThread = 4096;

// Writes in two passes: the first, with a null buffer, yields the size, the second fills a buffer
// of that size. Going through the base record lets the same library function serve each class.
template <class C>
py::bytes toBytes(const Owner<C> &self) {
    std::size_t size = 0;
    check(jmath_xformSerial_write(&self.c.base, nullptr, 0, &size));
    std::string bytes(size, '\0');
    check(jmath_xformSerial_write(&self.c.base, bytes.data(), bytes.size(), &size));
    return py::bytes(bytes);
}

// The bytes of any bytes-like object, copied out while the GIL is held.
std::string bytesArg(py::handle data) {
    // The type is tested first because Python's bytes() accepts far more: bytes(5) would be five
    // zero bytes and a list of small integers would pass as data.
    if (PyBytes_Check(data.ptr()) == 0 && PyByteArray_Check(data.ptr()) == 0 && PyMemoryView_Check(data.ptr()) == 0)
        throw py::type_error("expected bytes, bytearray or memoryview, not " +
                             std::string(py::str(py::type::handle_of(data).attr("__name__"))));
    // bytes() also flattens a memoryview with gaps between its elements. The std::string is
    // independent of the Python object, so later changes to a bytearray cannot reach the reader.
    return std::string(py::bytes(py::module_::import("builtins").attr("bytes")(data)));
}

template <class C>
std::unique_ptr<Owner<C>> fromBytes(const std::string &bytes) {
    // Reads as class C, whatever the bytes claim to hold; the class's own reader has to accept
    // them. The string is borrowed for the duration of the construction.
    return Owner<C>::built(
        [&](C *x) { return Class<C>::constructSerialized(x, bytes.data(), bytes.size()); });
}

// Picks the class from the bytes themselves, then reads them with that class's fromBytes, so the
// result has the matching Python type.
py::object loadBytes(py::handle data) {
    const std::string bytes = bytesArg(data);
    int32_t classId = 0;
    // Raises for bytes without a readable class, so the switch never sees an unset id.
    check(jmath_xformSerial_getClass(bytes.data(), bytes.size(), &classId));
    switch (classId) {
    case JMATH_XFORM_CLASS_POLAR:
        return py::cast(fromBytes<jmath_xformPolar>(bytes));
    case JMATH_XFORM_CLASS_PERSPECTIVE:
        return py::cast(fromBytes<jmath_xformPerspective>(bytes));
    case JMATH_XFORM_CLASS_POLY:
        return py::cast(fromBytes<jmath_xformPoly>(bytes));
    // Deform has no case of its own. A further class would need one here, or its bytes would be
    // given to Deform's reader.
    default:
        return py::cast(fromBytes<jmath_xformDeform>(bytes));
    }
}

// The stored bytes of whatever object the JSON text describes, so that the
// text takes the very checks of the binary reader.
std::string bytesOfText(const std::string &text) {
    // A handle can hold an object of any class, which the text decides. Its binary form is then
    // returned, and the caller's fromBytes<C> turns down an object of another class.
    jmath_xformPtrh handle;
    // Checked at once: if this raises, there is no handle to destruct yet.
    check(jmath_xformPtrh_construct(&handle));
    // Error codes are collected here instead of thrown on the spot, so that the handle is
    // destructed on failure too and no Python exception is made without the GIL.
    int32_t result;
    std::string bytes;
    {
        py::gil_scoped_release release;
        result = jmath_xformPtrh_assignText(&handle, text.data(), text.size());
        jmath_xform *held = nullptr;
        // Each step runs if the previous one succeeded, so the first negative code is the one
        // reported.
        if (result >= 0) result = jmath_xformPtrh_get(&handle, &held);
        std::size_t size = 0;
        if (result >= 0) result = jmath_xformSerial_write(held, nullptr, 0, &size);
        if (result >= 0) {
            // size comes from the query with a null buffer, as in toBytes.
            bytes.resize(size);
            result = jmath_xformSerial_write(held, bytes.data(), size, &size);
        }
    }
    // Before check, which may throw and would skip it. The bytes are a full copy by now and no
    // longer need the held object.
    jmath_xformPtrh_destruct(&handle);
    check(result);
    return bytes;
}

template <class C>
std::string toJson(const Owner<C> &self) {
    // The same two passes as toBytes, but for text, whose length does not include the terminator.
    std::size_t length = 0;
    check(jmath_xformSerial_writeText(&self.c.base, nullptr, 0, &length));
    // One character more than the length leaves room for the terminating NUL; the resize below
    // drops it again so that it does not end up in the Python string.
    std::string text(length + 1, '\0');
    check(jmath_xformSerial_writeText(&self.c.base, text.data(), text.size(), &length));
    text.resize(length);
    return text;
}

// Maps disjoint slices of the points on `threads` threads, the GIL released
// for all of them; each slice is one batch call of the library, so the
// result is bit-identical to a call on one thread.
template <class C>
py::array mapThreaded(const Owner<C> &self, py::handle points, int threads, py::handle out,
                      const std::string &errors) {
    if (threads < 1) throw py::value_error("threads must be at least 1");
    // Read before any mapping, so a bad value of errors is reported while out is still unchanged.
    const bool raise = raisesOnFailure(errors);
    const Points in = pointsArg(points, "points", true);
    py::array result = outputArg(out, in);
    auto *target = static_cast<jmath_vect *>(result.mutable_data());
    const int64_t count = in.count;
    // Limits the threads to what the points are worth: 10000 points with threads=8 give 10000 /
    // 4096 = 2 parts. Fewer than 4096 points give 0, which the max raises to 1, and this also
    // covers an empty array.
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, count / kMinPointsPerThread));
    // One slot per part, so the threads never write to the same element and need no lock.
    std::vector<int32_t> first(static_cast<std::size_t>(parts), JMATH_OK);
    std::vector<int64_t> failed(static_cast<std::size_t>(parts), 0);
    auto work = [&](int64_t part) {
        const auto k = static_cast<std::size_t>(part);
        // A slice ends with the same expression the next one starts with, so there is neither gap
        // nor overlap: 12289 points in 3 parts are cut at 0, 4096, 8192 and 12289. Multiplying
        // before dividing spreads the remainder and makes the last end exactly count.
        mapRange(self.c, in.data, target, count * part / parts, count * (part + 1) / parts, first[k], failed[k]);
    };
    {
        // The workers use raw pointers and C records and no Python objects; in and result keep the
        // arrays alive meanwhile.
        py::gil_scoped_release release;
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread does part 0 itself; with a single part no thread
        // is started.
        for (int64_t part = 1; part < parts; ++part) pool.emplace_back(work, part);
        work(0);
        // All threads must finish before first and failed are read, and before the locals that
        // work captures by reference go away.
        for (std::thread &t : pool) t.join();
    }
    int32_t code = JMATH_OK;
    int64_t total = 0;
    for (std::size_t k = 0; k < first.size(); ++k) {
        // The code comes from the lowest failing slice, not from the thread that failed first in
        // time, so the same input reports the same error on each run.
        if (code >= 0 && first[k] < 0) code = first[k];
        total += failed[k];
    }
    // Raised after every slice has run, so out has been written to even then; the total covers the
    // failing points of all slices.
    if (code < 0 && raise) throw LibraryError{code, total};
    return result;
}

struct BytesLikeTag {
    static constexpr auto name = py::detail::const_name("Union[bytes, bytearray, memoryview]");
};
struct PathTag {
    static constexpr auto name = py::detail::const_name("Union[str, os.PathLike[str]]");
};
struct DictTag {
    static constexpr auto name = py::detail::const_name("Dict[str, Any]");
};
// The union shown for _load_bytes, whose result type depends on the bytes.
struct AnyTransformTag {
    static constexpr auto name = py::detail::const_name("Union[Polar, Perspective, Poly, Deform]");
};
using BytesLike = Typed<BytesLikeTag>;
using Dict = Typed<DictTag>;

// The texts below take {0}, the class's name, and {1}, a small instance of it.
constexpr const char *kToBytesDoc = R"(The stored form: versioned, little-endian, with a checksum.

Doubles are stored bit for bit, so from_bytes (or orbnlxf.load) gives back
an object that maps to the same bits on any platform; pickles and
copy.deepcopy go through it.

Returns
-------
bytes

Examples
--------
>>> t = {1}
>>> orbnlxf.{0}.from_bytes(t.to_bytes()).to_bytes() == t.to_bytes()
True
)";

constexpr const char *kFromBytesDoc = R"(The {0} a stored form describes.

Parameters
----------
data : bytes, bytearray or memoryview
    As to_bytes() gives them.

Returns
-------
{0}

Raises
------
TypeError
    For an object that is not bytes-like.
orbnlxf.Error
    BadFormatError for bytes that are truncated, corrupted, of an unknown
    version or of another class (orbnlxf.load reads any class).

Examples
--------
>>> data = {1}.to_bytes()
>>> type(orbnlxf.{0}.from_bytes(bytearray(data))).__name__
'{0}'
)";

constexpr const char *kSaveDoc = R"(Write to_bytes() to a file, replacing any file there.

Parameters
----------
path : str or os.PathLike
    Where to write; orbnlxf.load(path) reads it back.

Raises
------
OSError
    When the file cannot be written.

Examples
--------
>>> import os, tempfile
>>> t = {1}
>>> with tempfile.TemporaryDirectory() as folder:
...     t.save(os.path.join(folder, "t.bin"))
...     orbnlxf.load(os.path.join(folder, "t.bin")).to_bytes() == t.to_bytes()
True
)";

// The doubled braces turn into single ones when addStoredForm formats the text; a literal single
// brace would be read as a placeholder.
constexpr const char *kToJsonDoc = R"(The JSON text form.

An object {{"class": ..., "version": 1, ...}} with the defining numbers by
name, every double in the shortest form that reads back to the same bits.

Returns
-------
str

Examples
--------
>>> import json
>>> json.loads({1}.to_json())["version"]
1
)";

constexpr const char *kFromJsonDoc = R"(The {0} that JSON text of this class describes.

Parameters
----------
text : str
    As to_json() gives it.

Returns
-------
{0}

Raises
------
orbnlxf.Error
    BadFormatError for text that is not JSON, of another class or of an
    unknown version; the class's own codes for numbers it refuses.

Examples
--------
>>> t = {1}
>>> orbnlxf.{0}.from_json(t.to_json()).to_bytes() == t.to_bytes()
True
)";

// {2} is the class's name inside the stored form, lower case such as 'polar', which addStoredForm
// passes as its third value.
constexpr const char *kToDictDoc = R"(to_json() as a dict of plain Python values.

Returns
-------
dict

Examples
--------
>>> {1}.to_dict()["class"]
'{2}'
)";

constexpr const char *kFromDictDoc = R"(The {0} a dict such as to_dict() gives describes.

Parameters
----------
d : dict
    Plain Python values that json.dumps writes.

Returns
-------
{0}

Raises
------
TypeError
    For values that json.dumps cannot write.
orbnlxf.Error
    As from_json.

Examples
--------
>>> t = {1}
>>> orbnlxf.{0}.from_dict(t.to_dict()).to_bytes() == t.to_bytes()
True
)";

constexpr const char *kTransformDoc = R"(Map points as the call does, on several threads.

The points go in disjoint slices on `threads` threads with the GIL released
(the library itself starts none); each slice is one call of the library, so
the result is bit-identical to one thread's.

Parameters
----------
points : array_like, shape (N, 2) or (2,)
    Converted as by the call.
threads : int
    At least 1; fewer are used when there are few points per thread.
out : numpy.ndarray of float64, shape of points, optional
    As for the call.
errors : {{"raise", "nan"}}
    As for the call; a raised error's ``failed_count`` counts the failing
    points of every slice.

Returns
-------
numpy.ndarray of float64, shape of points
    The mapped points (out when given).

Raises
------
TypeError, ValueError
    As the call; ValueError for threads < 1.
orbnlxf.Error
    When a point fails and errors is "raise".

Examples
--------
>>> import numpy as np
>>> t = {1}
>>> points = np.random.default_rng(0).uniform(1.0, 2.0, size=(10000, 2))
>>> bool(np.array_equal(t.transform(points, threads=2), t(points)))
True
)";

// Adds the stored-form methods to one bound class. C, name and storedName must belong together: C
// selects the library's reader, name finds the Python class and storedName is the "class" entry
// the documentation example expects.
template <class C>
void addStoredForm(py::module_ &m, const char *name, const char *example, const char *storedName) {
    using O = Owner<C>;
    // Wraps the existing Python type again instead of registering a new one, so that def and
    // def_static can be used on it.
    py::class_<O> cls = m.attr(name);
    // Returns a temporary string; that is enough for the c_str() calls below, as pybind11 copies
    // the text.
    const auto doc = [&](const char *text) {
        return std::string(py::str(text).format(name, example, storedName));
    };
    cls.def("to_bytes", &toBytes<C>, doc(kToBytesDoc).c_str());
    cls.def_static(
        "from_bytes", [](BytesLike data) { return fromBytes<C>(bytesArg(data)); }, py::arg("data"),
        doc(kFromBytesDoc).c_str());
    cls.def(
        "save",
        [](const O &self, Typed<PathTag> path) {
            py::object bytes = toBytes<C>(self);
            // The file is written by the package's Python code. orbnlxf is imported when save is
            // called and not at binding time, since the package itself loads this extension and
            // would be half initialised then.
            py::module_::import("orbnlxf").attr("_save")(path.obj, bytes);
        },
        py::arg("path"), doc(kSaveDoc).c_str());
    cls.def("to_json", &toJson<C>, doc(kToJsonDoc).c_str());
    // Goes from text to the binary form to an object, so the binary reader's checks and the class
    // test apply to JSON as well.
    cls.def_static(
        "from_json", [](const std::string &text) { return fromBytes<C>(bytesOfText(text)); }, py::arg("text"),
        doc(kFromJsonDoc).c_str());
    // Parses the JSON text with Python's json module, so the dict has the same keys and numbers as
    // to_json.
    cls.def(
        "to_dict", [](const O &self) { return Dict(py::module_::import("json").attr("loads")(toJson<C>(self))); },
        doc(kToDictDoc).c_str());
    cls.def_static(
        "from_dict",
        [](Dict d) {
            // json.dumps raises TypeError for values it cannot write, before the library is
            // involved.
            const std::string text = py::str(py::module_::import("json").attr("dumps")(d.obj));
            return fromBytes<C>(bytesOfText(text));
        },
        py::arg("d"), doc(kFromDictDoc).c_str());
    // The arguments after points are keyword-only, so a thread count cannot be mistaken for out.
    cls.def(
        "transform",
        [](const O &self, PointsIn points, int threads, MaybePoints out, const std::string &errors) {
            return PointsOut(mapThreaded<C>(self, points, threads, out, errors));
        },
        py::arg("points"), py::kw_only(), py::arg("threads") = 1, py::arg("out") = py::none(),
        py::arg("errors") = "raise", doc(kTransformDoc).c_str());
    // Pickles name the package's own load, so that they read in any process
    // that can import orbnlxf, whatever the class.
    cls.def("__reduce__", [](const O &self) {
        // The pair (callable, arguments) that pickle and copy.deepcopy expect: rebuilding calls
        // orbnlxf.load with the stored bytes. Pickle records load by its module and name, so that
        // name has to stay importable for old pickles to be read.
        return py::make_tuple(py::module_::import("orbnlxf").attr("load"), py::make_tuple(toBytes<C>(self)));
    });
}

}  // namespace

// Needs the four classes in the module already, as addStoredForm looks each one up by name.
void bindSerial(py::module_ &m) {
    // Takes bytes, unlike the per-class from_bytes without fixing the class beforehand; the
    // underscore marks it as internal to the package.
    m.def(
        "_load_bytes", [](BytesLike data) { return Typed<AnyTransformTag>(loadBytes(data)); }, py::arg("data"),
        "The object of any class that a stored form describes.");
    addStoredForm<jmath_xformPolar>(m, "Polar", "orbnlxf.Polar((0.0, 0.0), (1.0, 4.0), (0.0, 3.0))", "polar");
    addStoredForm<jmath_xformPerspective>(
        m, "Perspective", "orbnlxf.Perspective([[2.0, 0.1, 1.0], [0.0, 1.5, -1.0], [0.001, 0.002, 1.0]])",
        "perspective");
    addStoredForm<jmath_xformPoly>(m, "Poly", "orbnlxf.Poly()", "poly");
    // The example is a fitted deformation, so the round trips in the documentation carry real
    // control points and not just an empty object.
    addStoredForm<jmath_xformDeform>(
        m, "Deform",
        "orbnlxf.Deform.fit([[0.0, 0.0], [4.0, 0.0], [0.0, 4.0], [4.0, 4.0], [2.0, 2.0]], "
        "[[1.0, 0.0], [9.0, 0.0], [1.0, 8.0], [9.0, 8.0], [5.0, 4.0]])",
        "deform");
}

}  // namespace orbpy
