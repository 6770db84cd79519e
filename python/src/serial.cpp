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
    if (PyBytes_Check(data.ptr()) == 0 && PyByteArray_Check(data.ptr()) == 0 && PyMemoryView_Check(data.ptr()) == 0)
        throw py::type_error("expected bytes, bytearray or memoryview, not " +
                             std::string(py::str(py::type::handle_of(data).attr("__name__"))));
    return std::string(py::bytes(py::module_::import("builtins").attr("bytes")(data)));
}

template <class C>
std::unique_ptr<Owner<C>> fromBytes(const std::string &bytes) {
    return Owner<C>::built(
        [&](C *x) { return Class<C>::constructSerialized(x, bytes.data(), bytes.size()); });
}

py::object loadBytes(py::handle data) {
    const std::string bytes = bytesArg(data);
    int32_t classId = 0;
    check(jmath_xformSerial_getClass(bytes.data(), bytes.size(), &classId));
    switch (classId) {
    case JMATH_XFORM_CLASS_POLAR:
        return py::cast(fromBytes<jmath_xformPolar>(bytes));
    case JMATH_XFORM_CLASS_PERSPECTIVE:
        return py::cast(fromBytes<jmath_xformPerspective>(bytes));
    case JMATH_XFORM_CLASS_POLY:
        return py::cast(fromBytes<jmath_xformPoly>(bytes));
    default:
        return py::cast(fromBytes<jmath_xformDeform>(bytes));
    }
}

// The stored bytes of whatever object the JSON text describes, so that the
// text takes the very checks of the binary reader.
std::string bytesOfText(const std::string &text) {
    jmath_xformPtrh handle;
    check(jmath_xformPtrh_construct(&handle));
    int32_t result;
    std::string bytes;
    {
        py::gil_scoped_release release;
        result = jmath_xformPtrh_assignText(&handle, text.data(), text.size());
        jmath_xform *held = nullptr;
        if (result >= 0) result = jmath_xformPtrh_get(&handle, &held);
        std::size_t size = 0;
        if (result >= 0) result = jmath_xformSerial_write(held, nullptr, 0, &size);
        if (result >= 0) {
            bytes.resize(size);
            result = jmath_xformSerial_write(held, bytes.data(), size, &size);
        }
    }
    jmath_xformPtrh_destruct(&handle);
    check(result);
    return bytes;
}

template <class C>
std::string toJson(const Owner<C> &self) {
    std::size_t length = 0;
    check(jmath_xformSerial_writeText(&self.c.base, nullptr, 0, &length));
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
    const bool raise = raisesOnFailure(errors);
    const Points in = pointsArg(points, "points", true);
    py::array result = outputArg(out, in);
    auto *target = static_cast<jmath_vect *>(result.mutable_data());
    const int64_t count = in.count;
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, count / kMinPointsPerThread));
    std::vector<int32_t> first(static_cast<std::size_t>(parts), JMATH_OK);
    std::vector<int64_t> failed(static_cast<std::size_t>(parts), 0);
    auto work = [&](int64_t part) {
        const int64_t begin = count * part / parts, end = count * (part + 1) / parts;
        for (int64_t start = begin; start < end;) {
            const int32_t n = static_cast<int32_t>(std::min(end - start, kMaxCount));
            int32_t failedHere = 0;
            const int32_t code = Class<C>::mapPoints(&self.c, in.data + start, target + start, n, &failedHere);
            if (code < 0 && first[static_cast<std::size_t>(part)] >= 0) first[static_cast<std::size_t>(part)] = code;
            failed[static_cast<std::size_t>(part)] += failedHere;
            start += n;
        }
    };
    {
        py::gil_scoped_release release;
        std::vector<std::thread> pool;
        for (int64_t part = 1; part < parts; ++part) pool.emplace_back(work, part);
        work(0);
        for (std::thread &t : pool) t.join();
    }
    int32_t code = JMATH_OK;
    int64_t total = 0;
    for (std::size_t k = 0; k < first.size(); ++k) {
        if (code >= 0 && first[k] < 0) code = first[k];
        total += failed[k];
    }
    if (code < 0 && raise) throw LibraryError{code, total};
    return result;
}

template <class C>
void addStoredForm(py::module_ &m, const char *name) {
    using O = Owner<C>;
    py::class_<O> cls = m.attr(name);
    cls.def("to_bytes", &toBytes<C>,
            "The stored form: versioned, little-endian, with a checksum; doubles bit for bit, so\n"
            "from_bytes (or orbnlxf.load) gives back an object that maps to the same bits on any\n"
            "platform.");
    cls.def_static(
        "from_bytes", [](py::handle data) { return fromBytes<C>(bytesArg(data)); }, py::arg("data"),
        "The object a stored form of this class describes. BadFormatError for bytes that are\n"
        "truncated, corrupted, of an unknown version or of another class.");
    cls.def(
        "save",
        [](const O &self, py::object path) {
            py::object bytes = toBytes<C>(self);
            py::module_::import("orbnlxf").attr("_save")(path, bytes);
        },
        py::arg("path"), "Writes to_bytes() to the file at path (replaced if it exists).");
    cls.def("to_json", &toJson<C>,
            "The JSON text form: {\"class\": ..., \"version\": 1, and the defining numbers by name},\n"
            "every double in the shortest form that reads back to the same bits.");
    cls.def_static(
        "from_json", [](const std::string &text) { return fromBytes<C>(bytesOfText(text)); }, py::arg("text"),
        "The object JSON text of this class describes; BadFormatError otherwise.");
    cls.def(
        "to_dict",
        [](const O &self) { return py::module_::import("json").attr("loads")(toJson<C>(self)); },
        "to_json() as a dict of plain Python values.");
    cls.def_static(
        "from_dict",
        [](py::handle d) {
            const std::string text = py::str(py::module_::import("json").attr("dumps")(d));
            return fromBytes<C>(bytesOfText(text));
        },
        py::arg("d"), "The object a dict of to_dict() describes.");
    cls.def("transform", &mapThreaded<C>, py::arg("points"), py::kw_only(), py::arg("threads") = 1,
            py::arg("out") = py::none(), py::arg("errors") = "raise",
            "Maps points as calling the transform does, in disjoint slices on `threads` threads\n"
            "with the GIL released (the library itself starts none); the result is bit-identical\n"
            "to one thread's.");
    // Pickles name the package's own load, so that they read in any process
    // that can import orbnlxf, whatever the class.
    cls.def("__reduce__", [](const O &self) {
        return py::make_tuple(py::module_::import("orbnlxf").attr("load"), py::make_tuple(toBytes<C>(self)));
    });
}

}  // namespace

void bindSerial(py::module_ &m) {
    m.def("_load_bytes", &loadBytes, py::arg("data"),
          "The object of any class that a stored form describes.");
    addStoredForm<jmath_xformPolar>(m, "Polar");
    addStoredForm<jmath_xformPerspective>(m, "Perspective");
    addStoredForm<jmath_xformPoly>(m, "Poly");
    addStoredForm<jmath_xformDeform>(m, "Deform");
}

}  // namespace orbpy
