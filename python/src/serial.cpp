// The stored form in Python: to_bytes()/from_bytes() on every class, pickling
// and copy.deepcopy through them, and the reader behind orbnlxf.load, which
// makes an object of whatever class the bytes hold.
#include "common.h"

namespace orbpy {

namespace {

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
