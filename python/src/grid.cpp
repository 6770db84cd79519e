// Grid maps of the Python module: t.grid(...) on every transform class and
// Polar.unwrap_grid, added to the classes that classes.cpp binds. The planes
// come back as two (height, width) arrays, the form remap functions and
// scipy.ndimage.map_coordinates take.
#include "common.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace orbpy {

namespace {

// The (height, width) of a grid: any sequence of two integers, checked here
// so that a wrong length or size is a ValueError.
struct ShapeTag {
    // The tag holds nothing but the text shown for the argument in help() and the stubs; it
    // converts and checks nothing, which is why gridOf passes the value through shapeArg.
    static constexpr auto name = py::detail::const_name("Tuple[int, int]");
};
// Anything numpy.dtype() takes: np.float32, "float64", np.dtype("f4").
struct DTypeTag {
    // Signature text as well; gridOf does the real reading of the dtype and refuses all but two
    // types.
    static constexpr auto name = py::detail::const_name("numpy.typing.DTypeLike");
};
struct PlaneTag {  // (height, width), float32 or float64 as asked
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.floating[height, width]]");
};
struct Float32PlaneTag {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float32[height, width]]");
};
struct PlanesOutTag {
    static constexpr auto name = py::detail::const_name("Optional[Tuple[numpy.ndarray, numpy.ndarray]]");
};
using Planes = std::pair<Typed<PlaneTag>, Typed<PlaneTag>>;
using Float32Planes = std::pair<Typed<Float32PlaneTag>, Typed<Float32PlaneTag>>;

// Turns the Python shape into (height, width) as 32-bit sizes, both positive, with a product that
// also fits the library's 32-bit counts.
std::pair<int32_t, int32_t> shapeArg(py::handle shape) {
    // The sequence test comes first because py::len on a plain integer would raise Python's own
    // TypeError instead of this ValueError.
    if (!py::isinstance<py::sequence>(shape) || py::len(shape) != 2)
        throw py::value_error("shape must be (height, width)");
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
    const int64_t s[2] = {py::cast<int64_t>(seq[0]), py::cast<int64_t>(seq[1])};
    // Each size is bounded before the product is formed, so the 64-bit multiplication cannot
    // overflow: two sizes below 2**31 give less than 2**62. The product test is still needed, as
    // 70000 x 70000 passes the single bounds but makes 4.9e9 points.
    if (s[0] <= 0 || s[1] <= 0 || s[0] > kMaxCount || s[1] > kMaxCount || s[0] * s[1] > kMaxCount)
        throw py::value_error("shape must be two positive sizes of at most 2**31 - 1 points in all");
    return {static_cast<int32_t>(s[0]), static_cast<int32_t>(s[1])};
}

// Refusals raise (the library writes nothing then: failed stays -1); failing
// points are NaN in the planes, as a remap treats points outside the image.
void checkGrid(int32_t result, int32_t failed) {
    // A negative result has two meanings, told apart by failed. Still -1 means the call was
    // refused and the planes hold nothing, so it raises; 0 or more means the grid was processed
    // and the code merely reports failing points, which stay NaN. Callers must therefore set
    // failed to -1 before the call.
    if (result < 0 && failed < 0) throw LibraryError{result};
}

// Float64 planes through the batch function, a bounded piece of a row at a
// time on the stack (the grid's points are the batch's, so nothing is
// lost): the result and count of a grid call.
int32_t mapPlanes64(const jmath_xform *x, const jmath_xformGrid &g, double *mapX, double *mapY, std::size_t stride,
                    int32_t *failed) {
    // 256 points of two doubles take 4 KiB, small enough for the stack, so a grid of any size
    // needs no heap buffer here.
    constexpr std::size_t kPiece = 256;
    jmath_vect points[kPiece];
    // first keeps the earliest code that came with failing points, count the failing points of all
    // pieces.
    int32_t first = 0, count = 0;
    const auto width = static_cast<std::size_t>(g.width);
    for (std::size_t j = 0; j < static_cast<std::size_t>(g.height); ++j) {
        // The coordinate is computed from the index rather than by adding dy repeatedly, so
        // rounding errors do not build up from row to row.
        const double y = g.y0 + static_cast<double>(j) * g.dy;
        for (std::size_t i0 = 0; i0 < width; i0 += kPiece) {
            // The last piece of a row may be short: a width of 600 is mapped as 256, 256 and 88
            // points.
            const std::size_t n = std::min(kPiece, width - i0);
            // i0 + k is the column in the whole row, so where the pieces are cut has no influence
            // on a point's coordinates.
            for (std::size_t k = 0; k < n; ++k) points[k] = {g.x0 + static_cast<double>(i0 + k) * g.dx, y};
            // Reset for every piece, because a value left from the previous one would hide a
            // refusal from the test below.
            int32_t f = -1;
            // Mapped in place: the same buffer is source and destination, and the next piece
            // refills it.
            const int32_t result = jmath_xformBatch_mapPoints(x, points, points, static_cast<int32_t>(n), &f);
            // Leaving here keeps *failed at the caller's -1, which is what makes checkGrid raise.
            if (result < 0 && f < 0) return result;  // the object refuses at once, before anything is written
            // A code is recorded just for a piece with failing points, and a later piece does not
            // replace it.
            if (f > 0 && first == 0) first = result;
            count += f > 0 ? f : 0;
            // Splits the interleaved points into the two planes. The stride counts elements, not
            // bytes, and may exceed the width when the caller's arrays are rows of a wider one;
            // the elements between rows are left untouched.
            for (std::size_t k = 0; k < n; ++k) {
                mapX[j * stride + i0 + k] = points[k].x;
                mapY[j * stride + i0 + k] = points[k].y;
            }
        }
    }
    *failed = count;
    // By now *failed is 0 or more, so checkGrid does not raise even when this code is negative.
    return first;
}

// Runs one grid call: the arguments are checked and converted under the GIL, the planes are
// allocated or taken from out, and one of three routes fills them without the GIL: the exact
// float32 map, the approximate float32 map when a tolerance is given, or mapPlanes64 for float64.
// checkGrid then decides between raising and returning planes with NaN in them.
template <class C>
Planes gridOf(const Owner<C> &self, py::handle shape, py::handle origin, py::handle step, py::handle dtype,
              std::optional<double> tolerance, py::handle out) {
    const auto [height, width] = shapeArg(shape);
    const auto o = smallArg(origin, "origin", {2});
    const auto s = smallArg(step, "step", {2});
    // The struct takes origin and step as x before y and then width before height, the reverse of
    // the shape tuple's order.
    const jmath_xformGrid g{o.at(0), o.at(1), s.at(0), s.at(1), width, height};
    const py::dtype type = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
    // The identity test is a shortcut for the usual case. Equality also compares byte order, so a
    // byte-swapped type such as ">f4" on a little-endian machine matches neither type and is
    // refused below.
    const bool single = type.is(py::dtype::of<float>()) || type.equal(py::dtype::of<float>());
    if (!single && !type.equal(py::dtype::of<double>())) throw py::type_error("dtype must be float32 or float64");
    // The float64 route has no approximation, so a tolerance is refused there rather than silently
    // ignored.
    if (!single && tolerance) throw py::value_error("tolerance needs dtype float32");
    // Elements from one row to the next. New arrays are dense, so it starts as the width;
    // planesOutArg can replace it with the stride of the caller's arrays.
    std::size_t stride = static_cast<std::size_t>(width);
    std::pair<py::array, py::array> planes;
    // New arrays start uninitialised; the mapping below fills them, or checkGrid raises and they
    // are dropped.
    if (out.is_none()) {
        if (single)
            planes = {py::array_t<float>({height, width}), py::array_t<float>({height, width})};
        else
            planes = {py::array_t<double>({height, width}), py::array_t<double>({height, width})};
    } else {
        // The arrays are handed back to the caller at the end, so out keeps its identity:
        // t.grid(shape, out=planes)[0] is planes[0].
        planes = planesOutArg(out, single ? py::dtype::of<float>() : py::dtype::of<double>(), height, width, &stride);
    }
    const jmath_xform *x = &self.c.base;
    // -1 marks "nothing processed yet" for checkGrid.
    int32_t result = 0, failed = -1;
    // The raw pointers are taken while the GIL is held; planes keeps a reference to both arrays,
    // so the memory stays alive while other Python threads run. The name py_ avoids hiding the
    // namespace py, which is used further down.
    void *px = planes.first.mutable_data(), *py_ = planes.second.mutable_data();
    if (single) {
        auto *fx = static_cast<float *>(px), *fy = static_cast<float *>(py_);
        const auto rowStride = static_cast<int32_t>(stride);
        // Both calls share the grid, the planes and the stride; they differ in the tolerance,
        // which selects interpolation between exact points.
        if (!tolerance) {
            py::gil_scoped_release release;
            result = jmath_xformGrid_mapPlanes(x, &g, fx, fy, rowStride, &failed);
        } else {
            const double t = *tolerance;
            py::gil_scoped_release release;
            result = jmath_xformGrid_mapApprox(x, &g, t, fx, fy, rowStride, nullptr, &failed);
        }
    } else {
        // The grid's own checks, before anything is written.
        if (!std::isfinite(g.x0) || !std::isfinite(g.y0) || !std::isfinite(g.dx) || !std::isfinite(g.dy))
            throw LibraryError{JMATH_ERR_BAD_ARGUMENT};
        // mapPlanes64 hands the library bare points and not the grid struct, hence the test of the
        // struct's numbers before it. The GIL is given up once nothing but C data is left to work
        // on.
        py::gil_scoped_release release;
        result = mapPlanes64(x, g, static_cast<double *>(px), static_cast<double *>(py_), stride, &failed);
    }
    // The release object of each branch has ended with its block, so the GIL is held again when an
    // exception or the result tuple is made.
    checkGrid(result, failed);
    return Planes(planes.first, planes.second);
}

// {0} is a small instance of the class, for the example.
constexpr const char *kGridDoc = R"(The images of a regular grid of points, as two planes (map_x, map_y).

Point (i, j) of the grid is origin + (i * step[0], j * step[1]), i along
the width: the planes hold where the transform carries each point, ready
for cv2.remap(image, map_x, map_y, ...) or
scipy.ndimage.map_coordinates(image, [map_y, map_x]) when the transform
maps output pixels to source pixels. The float64 planes hold the values
the call gives for the same points; the float32 ones those values rounded
to float32 (for Poly and Perspective within one float32 ulp of them).

Parameters
----------
shape : tuple of int, (height, width)
    Both positive, at most 2**31 - 1 points in all.
origin : array_like, shape (2,)
    The first point of the grid (finite).
step : array_like, shape (2,)
    The spacing along the width and along the height (finite).
dtype : {{numpy.float32, numpy.float64}}
    The planes' type; anything numpy.dtype() reads as one of them.
tolerance : float, optional
    float32 only: approximate the map by bilinear interpolation between
    exact points, within tolerance / 2 of the exact map at every point it
    checks; much faster for a Deform of many control points.
out : tuple of two numpy.ndarray, optional
    (map_x, map_y) to write instead of new arrays, and return: each of
    dtype and shape (height, width), with contiguous rows and the same row
    stride (C-contiguous, or rows of a wider array), aligned, writeable and
    apart. Repeated calls with the same pair allocate nothing.

Returns
-------
map_x, map_y : numpy.ndarray, shape (height, width)
    Of dtype (out's arrays when given); NaN where a point fails.

Raises
------
ValueError
    For a bad shape, a tolerance with float64, or out arrays of another
    shape or layout, not writeable or overlapping.
TypeError
    For another dtype, or an out that is not two arrays of dtype.
orbnlxf.Error
    BadArgumentError for a non-finite origin or step or a tolerance that
    is not > 0.

Examples
--------
>>> import numpy as np
>>> t = {0}
>>> map_x, map_y = t.grid((2, 3), origin=(1.0, 1.0), dtype=np.float64)
>>> map_x.shape, map_x.dtype.name
((2, 3), 'float64')
>>> bool(map_x[1, 2] == t([3.0, 2.0])[0] and map_y[1, 2] == t([3.0, 2.0])[1])
True
>>> t.grid((2, 3))[0].dtype.name
'float32'
>>> planes = (np.empty((2, 3), np.float32), np.empty((2, 3), np.float32))
>>> t.grid((2, 3), out=planes)[0] is planes[0]
True
)";

// Adds grid to a class that is already bound. C and name must denote the same class, since self is
// converted to Owner<C> when the method is called.
template <class C>
void addGrid(py::module_ &m, const char *name, const char *example) {
    py::object cls = m.attr(name);
    // The method is set as an attribute because the class object comes from the module, not from a
    // py::class_ at hand; is_method makes it bind self. The default dtype carries its own text so
    // that the signature shows numpy.float32 instead of the type's repr. pybind11 copies the
    // docstring, so the formatted temporary need not outlive this statement.
    cls.attr("grid") = py::cpp_function(
        [](const Owner<C> &self, Typed<ShapeTag> shape, PointIn origin, PointIn step, Typed<DTypeTag> dtype,
           std::optional<double> tolerance, Typed<PlanesOutTag> out) {
            return gridOf<C>(self, shape, origin, step, dtype, tolerance, out);
        },
        py::is_method(cls), py::name("grid"), py::arg("shape"), py::arg("origin") = py::make_tuple(0.0, 0.0),
        py::arg("step") = py::make_tuple(1.0, 1.0),
        py::arg_v("dtype", py::module_::import("numpy").attr("float32"), "numpy.float32"),
        py::arg("tolerance") = py::none(), py::kw_only(), py::arg("out") = py::none(), std::string(py::str(kGridDoc).format(example)).c_str());
}

}  // namespace

// Must run after bindClasses: the classes are looked up by name in the module, and a missing one
// raises on import.
void bindGrid(py::module_ &m) {
    addGrid<jmath_xformPolar>(m, "Polar", "orbnlxf.Polar((0.0, 0.0), (1.0, 4.0), (0.0, 3.0))");
    addGrid<jmath_xformPerspective>(m, "Perspective",
                                    "orbnlxf.Perspective([[2.0, 0.1, 1.0], [0.0, 1.5, -1.0], [0.001, 0.002, 1.0]])");
    addGrid<jmath_xformPoly>(m, "Poly", "orbnlxf.Poly()");
    addGrid<jmath_xformDeform>(m, "Deform", "orbnlxf.Deform()");
    py::object polar = m.attr("Polar");
    // Takes width before height, unlike grid with its (height, width) shape, while the arrays
    // still have height rows.
    polar.attr("unwrap_grid") = py::cpp_function(
        [](const Owner<jmath_xformPolar> &self, int32_t width, int32_t height, Typed<PlanesOutTag> out) {
            // Widened before multiplying: 65536 x 65536 is 2**32, which does not fit 32 bits but
            // compares correctly in 64.
            if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxCount)
                throw py::value_error("width and height must be positive, at most 2**31 - 1 pixels in all");
            std::size_t stride = static_cast<std::size_t>(width);
            std::pair<py::array, py::array> planes;
            if (out.is_none())
                planes = {py::array_t<float>({height, width}), py::array_t<float>({height, width})};
            else
                planes = planesOutArg(out, py::dtype::of<float>(), height, width, &stride);
            auto *px = static_cast<float *>(planes.first.mutable_data());
            auto *py_ = static_cast<float *>(planes.second.mutable_data());
            // failed starts at -1 so that checkGrid can recognise a refusal; result is set inside
            // the block below.
            int32_t result, failed = -1;
            {
                // The inner block ends the release before checkGrid and the result tuple, both of
                // which may need the GIL.
                py::gil_scoped_release release;
                result = jmath_xformPolar_mapUnwrapGrid(&self.c, width, height, px, py_, static_cast<int32_t>(stride),
                                                        &failed);
            }
            checkGrid(result, failed);
            return Float32Planes(planes.first, planes.second);
        },
        py::is_method(polar), py::name("unwrap_grid"), py::arg("width"), py::arg("height"), py::kw_only(),
        py::arg("out") = py::none(),
        R"(The remap planes of the unwrapped image of the annulus sector.

The unwrapped image of width x height pixels covers the sector exactly: x
along the angle from the start angle in the transform's direction, y
inward from the outer circle, pixel centres at half steps. Each entry is
the image point the pixel comes from, whichever direction this object
holds.

Parameters
----------
width, height : int
    The unwrapped image's size in pixels; both positive, at most
    2**31 - 1 pixels in all.
out : tuple of two numpy.ndarray, optional
    (map_x, map_y) to write instead of new arrays, and return: float32, of
    shape (height, width), with contiguous rows and the same row stride,
    aligned, writeable and apart. Repeated calls allocate nothing.

Returns
-------
map_x, map_y : numpy.ndarray of float32, shape (height, width)
    For cv2.remap(image, map_x, map_y, ...) (out's arrays when given); NaN
    where a pixel fails.

Raises
------
ValueError
    For a size that is not positive or too large, or out arrays of
    another shape or layout, not writeable or overlapping.
TypeError
    For an out that is not two float32 arrays.
orbnlxf.Error
    SingularError for an annulus that cannot be unwrapped.

Examples
--------
>>> import numpy as np
>>> ring = orbnlxf.Polar(center=(10.0, 10.0), radii=(2.0, 6.0), angles=(0.0, np.pi))
>>> map_x, map_y = ring.unwrap_grid(8, 4)
>>> map_x.shape, map_x.dtype.name
((4, 8), 'float32')
>>> radius = np.hypot(map_x - 10.0, map_y - 10.0)
>>> bool(np.allclose(radius[:, 0], [5.5, 4.5, 3.5, 2.5], atol=1e-5))
True
)");
}

}  // namespace orbpy
