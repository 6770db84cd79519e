// Grid maps of the Python module: t.grid(...) on every transform class and
// Polar.unwrap_grid, added to the classes that classes.cpp binds. The planes
// come back as two (height, width) arrays, the form remap functions and
// scipy.ndimage.map_coordinates take.
#include "common.h"

namespace orbpy {

namespace {

std::pair<int32_t, int32_t> shapeArg(py::handle shape) {
    if (!py::isinstance<py::sequence>(shape) || py::len(shape) != 2)
        throw py::value_error("shape must be (height, width)");
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
    const int64_t s[2] = {py::cast<int64_t>(seq[0]), py::cast<int64_t>(seq[1])};
    if (s[0] <= 0 || s[1] <= 0 || s[0] > kMaxCount || s[1] > kMaxCount || s[0] * s[1] > kMaxCount)
        throw py::value_error("shape must be two positive sizes of at most 2**31 - 1 points in all");
    return {static_cast<int32_t>(s[0]), static_cast<int32_t>(s[1])};
}

// Refusals raise (the library writes nothing then: failed stays -1); failing
// points are NaN in the planes, as a remap treats points outside the image.
void checkGrid(int32_t result, int32_t failed) {
    if (result < 0 && failed < 0) throw LibraryError{result};
}

template <class C>
py::tuple gridOf(const Owner<C> &self, py::handle shape, py::handle origin, py::handle step, py::handle dtype,
                 py::object tolerance) {
    const auto [height, width] = shapeArg(shape);
    const auto o = smallArg(origin, "origin", {2});
    const auto s = smallArg(step, "step", {2});
    const jmath_xformGrid g{o.at(0), o.at(1), s.at(0), s.at(1), width, height};
    const py::dtype type = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    const jmath_xform *x = &self.c.base;
    int32_t result = 0, failed = -1;
    if (type.is(py::dtype::of<float>()) || type.equal(py::dtype::of<float>())) {
        py::array_t<float> mapX({height, width}), mapY({height, width});
        float *px = mapX.mutable_data(), *py_ = mapY.mutable_data();
        if (tolerance.is_none()) {
            py::gil_scoped_release release;
            result = jmath_xformGrid_mapPlanes(x, &g, px, py_, width, &failed);
        } else {
            const double t = py::cast<double>(tolerance);
            py::gil_scoped_release release;
            result = jmath_xformGrid_mapApprox(x, &g, t, px, py_, width, nullptr, &failed);
        }
        checkGrid(result, failed);
        return py::make_tuple(mapX, mapY);
    }
    if (!type.equal(py::dtype::of<double>())) throw py::type_error("dtype must be float32 or float64");
    if (!tolerance.is_none()) throw py::value_error("tolerance needs dtype float32");
    std::vector<jmath_vect> points(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    {
        py::gil_scoped_release release;
        result = jmath_xformGrid_map(x, &g, points.data(), &failed);
    }
    checkGrid(result, failed);
    py::array_t<double> mapX({height, width}), mapY({height, width});
    double *px = mapX.mutable_data(), *py_ = mapY.mutable_data();
    for (std::size_t k = 0; k < points.size(); ++k) {
        px[k] = points[k].x;
        py_[k] = points[k].y;
    }
    return py::make_tuple(mapX, mapY);
}

constexpr const char *kGridDoc =
    "The images of a regular grid of points, as two (height, width) planes (map_x, map_y).\n\n"
    "Point (i, j) of the grid is origin + (i * step[0], j * step[1]), i along the width: the\n"
    "planes hold where the transform carries each point, ready for cv2.remap(image, map_x,\n"
    "map_y, ...) or scipy.ndimage.map_coordinates(image, [map_y, map_x]) when the transform\n"
    "maps output pixels to source pixels. dtype float32 or float64 (the same values as\n"
    "map_points of the same points, rounded to float32 for float32; for Poly and Perspective\n"
    "float32 planes are within one float32 ulp of those, see xformGrid.h). Points that fail are\n"
    "NaN. tolerance (float32 only): an approximation by bilinear interpolation between exact\n"
    "points, within tolerance / 2 of the exact map at every point it checks; much faster for\n"
    "a Deform of many control points. BadArgumentError for a non-finite origin or step or a\n"
    "tolerance that is not > 0; ValueError for a bad shape.";

template <class C>
void addGrid(py::module_ &m, const char *name) {
    py::object cls = m.attr(name);
    cls.attr("grid") = py::cpp_function(
        [](const Owner<C> &self, py::handle shape, py::handle origin, py::handle step, py::handle dtype,
           py::object tolerance) { return gridOf<C>(self, shape, origin, step, dtype, std::move(tolerance)); },
        py::is_method(cls), py::name("grid"), py::arg("shape"), py::arg("origin") = py::make_tuple(0.0, 0.0),
        py::arg("step") = py::make_tuple(1.0, 1.0), py::arg("dtype") = py::module_::import("numpy").attr("float32"),
        py::arg("tolerance") = py::none(), kGridDoc);
}

}  // namespace

void bindGrid(py::module_ &m) {
    addGrid<jmath_xformPolar>(m, "Polar");
    addGrid<jmath_xformPerspective>(m, "Perspective");
    addGrid<jmath_xformPoly>(m, "Poly");
    addGrid<jmath_xformDeform>(m, "Deform");
    py::object polar = m.attr("Polar");
    polar.attr("unwrap_grid") = py::cpp_function(
        [](const Owner<jmath_xformPolar> &self, int32_t width, int32_t height) {
            if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxCount)
                throw py::value_error("width and height must be positive, at most 2**31 - 1 pixels in all");
            py::array_t<float> mapX({height, width}), mapY({height, width});
            float *px = mapX.mutable_data(), *py_ = mapY.mutable_data();
            int32_t result, failed = -1;
            {
                py::gil_scoped_release release;
                result = jmath_xformPolar_mapUnwrapGrid(&self.c, width, height, px, py_, width, &failed);
            }
            checkGrid(result, failed);
            return py::make_tuple(mapX, mapY);
        },
        py::is_method(polar), py::name("unwrap_grid"), py::arg("width"), py::arg("height"),
        "The remap planes (map_x, map_y), each (height, width) float32, of the unwrapped image of\n"
        "width x height pixels that covers the annulus sector exactly: x along the angle from the\n"
        "start angle in the transform's direction, y inward from the outer circle, pixel centres\n"
        "at half steps. Each entry is the image point the pixel comes from, whichever direction\n"
        "this object holds. SingularError for an annulus that cannot be unwrapped.");
}

}  // namespace orbpy
