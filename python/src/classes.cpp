// The four transform classes of the Python module and what they all share.
#include "common.h"

#include <numbers>

namespace orbpy {

namespace {

// Tag for the result of Poly.coefficients. Typed hands its name to the pybind11 caster, which
// prints it in signatures and help(). It is text only: nothing compares an array with it, so the
// getter itself has to build the shape it announces.
struct CoefficientsTag {
    static constexpr auto name = py::detail::const_name("numpy.ndarray[numpy.float64[m, 2]]");
};

// Adds to the shared methods of bindClass what only this class has: a constructor from an annulus,
// read-only views of the stored fields and a repr. No setter is bound here, so a different annulus
// means a new object.
void bindPolar(py::module_ &m) {
    using O = Owner<jmath_xformPolar>;
    // The last argument is pasted into the shared docstring examples, which map (1, 2) and (3, 4)
    // and take the inverse, so it must be an invertible instance that handles those points. Here
    // (1, 2) lies at radius 2.236, between 1 and 4, and at angle 1.107, between 0 and 3.
    auto cls = bindClass<jmath_xformPolar>(m, "Polar", R"(Unwraps an annulus (a ring sector) into a rectangle.

x is the arc length along the outer radius from the start angle, y the
distance inward from the outer circle; inverse() maps back. Angles are in
radians, as of atan2(y - cy, x - cx).

Parameters
----------
center : array_like, shape (2,)
    (cx, cy). Default (0, 0).
radii : array_like, shape (2,)
    (inner, outer). Default (0, 1): the whole unit disc.
angles : array_like, shape (2,)
    (start, end). Default (0, 2 pi): the whole turn.
increasing : bool
    Whether the unwrapping runs with increasing angle.

Raises
------
ValueError
    For a non-finite number or another shape. An outer radius of 0 is
    accepted, and every operation then raises SingularError.

Examples
--------
>>> import math
>>> ring = orbnlxf.Polar(center=(10.0, 10.0), radii=(2.0, 5.0), angles=(0.0, math.pi))
>>> ring([15.0, 10.0]).tolist()
[0.0, 0.0]
)", "orbnlxf.Polar((0.0, 0.0), (1.0, 4.0), (0.0, 3.0))");
    cls.def(py::init([](PointIn center, PointIn radii, PointIn angles, bool increasing) {
                // smallArg converts any real array-like to contiguous float64 and raises
                // ValueError for a shape other than (2,), naming the argument. The at(0) and at(1)
                // reads below therefore stay in range, and integers such as (10, 10) are accepted.
                const auto c = smallArg(center, "center", {2});
                const auto r = smallArg(radii, "radii", {2});
                const auto a = smallArg(angles, "angles", {2});
                // The library would store a non-finite number and refuse every
                // operation afterwards: refuse it here, where it was given.
                for (const auto &[values, what] : {std::pair{&c, "center"}, {&r, "radii"}, {&a, "angles"}})
                    if (!std::isfinite(values->at(0)) || !std::isfinite(values->at(1)))
                        throw py::value_error(std::string(what) + " must be finite");
                // The default constructor already leaves a live record, so the destructor may run
                // on it whatever happens between here and the return.
                auto out = std::make_unique<O>();
                // Works on a copy of the default annulus and hands it back through the library's
                // assign function, instead of writing into the record. A field not set below keeps
                // its default value.
                jmath_xformPolarAnnulus annulus = out->c.annulus;
                annulus.centerX = c.at(0);
                annulus.centerY = c.at(1);
                annulus.innerRadius = r.at(0);
                annulus.outerRadius = r.at(1);
                annulus.startAngle = a.at(0);
                annulus.endAngle = a.at(1);
                annulus.isAngleIncreasing = increasing ? 1 : 0;
                jmath_xformPolar_assignAnnulus(&out->c, &annulus);
                // The returned unique_ptr becomes the holder of the Python object, so the record
                // stays at its heap address, as Owner requires.
                return out;
            }),
            py::arg("center") = py::make_tuple(0.0, 0.0), py::arg("radii") = py::make_tuple(0.0, 1.0),
            py::arg("angles") = py::make_tuple(0.0, 2.0 * std::numbers::pi), py::arg("increasing") = true,
            "An annulus unwrapped into a rectangle; see the class's description.");
    // The pair becomes a new Python tuple at each access. Like the getters after it, this reads
    // the record directly and cannot raise a library error.
    cls.def_property_readonly(
        "center",
        [](const O &self) { return std::make_pair(self.c.annulus.centerX, self.c.annulus.centerY); },
        "tuple[float, float]: (cx, cy).");
    cls.def_property_readonly(
        "radii",
        [](const O &self) { return std::make_pair(self.c.annulus.innerRadius, self.c.annulus.outerRadius); },
        "tuple[float, float]: (inner, outer).");
    cls.def_property_readonly(
        "angles", [](const O &self) { return std::make_pair(self.c.annulus.startAngle, self.c.annulus.endAngle); },
        "tuple[float, float]: (start, end), radians.");
    cls.def_property_readonly(
        "increasing", [](const O &self) { return self.c.annulus.isAngleIncreasing != 0; },
        "bool: whether the unwrapping runs with increasing angle.");
    cls.def_property_readonly("is_inverse", [](const O &self) { return self.c.isInverse != 0; },
                              "bool: True for the unwrapped-to-image direction.");
    // Prints a constructor call with the floats in Python's own repr, and adds the inverse() call
    // when the flag is set, since the constructor has no argument for the direction. A default
    // object gives Polar(center=(0.0, 0.0), radii=(0.0, 1.0), angles=(0.0, 6.283185307179586),
    // increasing=True).
    cls.def("__repr__", [](const O &self) {
        const jmath_xformPolarAnnulus &a = self.c.annulus;
        return py::str("Polar(center=({!r}, {!r}), radii=({!r}, {!r}), angles=({!r}, {!r}), increasing={}){}")
            .format(a.centerX, a.centerY, a.innerRadius, a.outerRadius, a.startAngle, a.endAngle,
                    a.isAngleIncreasing != 0, self.c.isInverse != 0 ? ".inverse()" : "");
    });
}

// Adds the matrix constructor, the point fits, exact comparison and the matrix getters to what
// bindClass binds. The constructor starts from a live default record and overwrites its matrix,
// while from_points lets a library function construct the record itself through Owner::built.
void bindPerspective(py::module_ &m) {
    using O = Owner<jmath_xformPerspective>;
    // The example matrix has a nonzero bottom row, so the shared docstring examples exercise the
    // division by W. At (1, 2), W = 0.001 * 1 + 0.002 * 2 + 1 = 1.005 and X = 2 + 0.2 + 1 = 3.2,
    // giving x = 3.184.
    auto cls = bindClass<jmath_xformPerspective>(m, "Perspective", R"(A homography: a 3x3 matrix H acting on (x, y, 1), (x, y) -> (X/W, Y/W).

Parameters
----------
matrix : array_like, shape (3, 3), optional
    H; any nonzero multiple maps alike. The identity when left out.

Raises
------
ValueError
    For another shape.

Examples
--------
>>> shift = orbnlxf.Perspective([[1.0, 0.0, 5.0], [0.0, 1.0, -2.0], [0.0, 0.0, 1.0]])
>>> shift([1.0, 1.0]).tolist()
[6.0, -1.0]
)", "orbnlxf.Perspective([[2.0, 0.1, 1.0], [0.0, 1.5, -1.0], [0.001, 0.002, 1.0]])");
    cls.def(py::init([](MaybeMatrix3 matrix) {
                auto out = std::make_unique<O>();
                // With None the record stays as the default constructor made it, the identity.
                if (!matrix.is_none()) {
                    // The shape check makes the raw copy below valid: smallArg returns nine
                    // contiguous doubles, row after row, even for a Fortran-ordered or integer
                    // input. The elements are stored as given, without rescaling, so H and 2 * H
                    // map alike yet compare unequal.
                    const auto h = smallArg(matrix, "matrix", {3, 3});
                    std::memcpy(&out->c.matrix, h.data(), sizeof out->c.matrix);
                }
                return out;
            }),
            py::arg("matrix") = py::none(), "From a 3x3 matrix (any nonzero multiple maps alike); the identity without.");
    // With is_operator, pybind11 answers NotImplemented for an operand of another type, so
    // comparing with a list or None gives False and not a TypeError. The comparison returns a
    // result code and writes its answer to equal, hence the check before the flag is read.
    cls.def(
        "__eq__",
        [](const O &self, const O &other) {
            int32_t equal = 0;
            check(jmath_xformPerspective_compareEqual(&self.c, &other.c, &equal));
            return equal != 0;
        },
        py::is_operator(), "Whether the nine elements are equal (exactly; +0 equals -0).");
    cls.def_static(
        "from_points",
        [](PointsIn src, PointsIn dst, const std::string &method) {
            // Shapes and lengths are checked and the data converted here, while the GIL is held. s
            // and d own references to their arrays for the whole call, which keeps the raw
            // pointers valid while built runs the fit with the GIL released. The lambdas must not
            // touch Python objects for the same reason.
            const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
            const int32_t count = pairCount(s, d);
            // The library's constructors take the destination points before the source points, the
            // reverse of the Python signature. Swapping d and s in a branch would still compile
            // and would fit the opposite mapping.
            if (method == "nonlinear")
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_constructPointsAllowUnique(x, d.data, s.data, count);
                });
            if (method == "linear")
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_constructPointsAllowNonUnique(x, d.data, s.data, count);
                });
            if (method == "exact4") {
                // construct4Pairs takes no count, so this test alone ties the arrays to the four
                // pairs it works on. Five pairs raise ValueError here; the fifth is not dropped
                // silently.
                if (count != 4) throw py::value_error("method \"exact4\" takes exactly 4 pairs, not " + std::to_string(count));
                return O::built([&](jmath_xformPerspective *x) {
                    return jmath_xformPerspective_construct4Pairs(x, d.data, s.data);
                });
            }
            // Reached only after the arrays have passed their checks, so a call with both a bad
            // shape and an unknown method reports the shape.
            throw py::value_error("method must be \"nonlinear\", \"linear\" or \"exact4\", not \"" + method + "\"");
        },
        py::arg("src"), py::arg("dst"), py::arg("method") = "nonlinear",
        R"(The homography carrying src[i] as nearly as possible onto dst[i].

Parameters
----------
src, dst : array_like, shape (N, 2)
    At least 4 pairs (exactly 4 for "exact4"), converted as by the call.
method : {"nonlinear", "linear", "exact4"}
    nonlinear: the linear estimate refined by Levenberg-Marquardt on the
    transfer error; linear: linear least squares in normalised coordinates;
    exact4: exactly 4 pairs, matched exactly.

Returns
-------
Perspective

Raises
------
ValueError
    For an unknown method, unequal lengths or another shape.
orbnlxf.Error
    FewPointsError, DegenerateError, SingularError, NotFiniteError, ...

Examples
--------
>>> import numpy as np
>>> src = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
>>> h = orbnlxf.Perspective.from_points(src, 2.0 * src + 1.0, method="exact4")
>>> bool(np.allclose(h([0.5, 0.5]), [2.0, 2.0]))
True
)");
    // Shared by both getters and the repr. It captures nothing, so the lambdas below can hold it
    // by value after this function has returned. Each call fills a new array, so writing to the
    // result leaves the transform unchanged.
    const auto matrix = [](const O &self) {
        py::array_t<double> out(std::vector<py::ssize_t>{3, 3});
        std::memcpy(out.mutable_data(), &self.c.matrix, sizeof self.c.matrix);
        return out;
    };
    cls.def_property_readonly(
        "matrix", [matrix](const O &self) { return Matrix3Out(matrix(self)); },
        "numpy.ndarray of float64, shape (3, 3): a copy of H.");
    cls.def_property_readonly(
        "params", [matrix](const O &self) { return Matrix3Out(matrix(self)); },
        "numpy.ndarray of float64, shape (3, 3): a copy of H (the same as matrix).");
    cls.def("__repr__", [matrix](const O &self) {
        // Python's own float reprs: the shortest that read back exactly.
        return py::str("Perspective({!r})").format(matrix(self).attr("tolist")());
    });
}

// Adds the fit, the two orders, exact comparison, raw coefficients and a short repr to the shared
// methods. The coefficients are computed from the record at each request, so the getter and the
// repr can both raise a library error.
void bindPoly(py::module_ &m) {
    using O = Owner<jmath_xformPoly>;
    auto cls = bindClass<jmath_xformPoly>(m, "Poly", R"(A polynomial transform of order 1 to 5.

It is fitted by least squares (Poly.fit) together with a separate fit of the
reverse mapping, which inverse() hands out; Poly() is the identity, of
order 1.

Examples
--------
>>> import numpy as np
>>> src = np.array([[x, y] for x in range(4) for y in range(4)], dtype=float)
>>> shifted = orbnlxf.Poly.fit(src, src + [1.0, 2.0], 1)
>>> bool(np.allclose(shifted([0.5, 0.5]), [1.5, 2.5]))
True
)", "orbnlxf.Poly()");
    cls.def(py::init<>(), "The identity, of order 1.");
    cls.def_static(
        "fit",
        [](PointsIn src, PointsIn dst, int32_t order) {
            const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
            const int32_t count = pairCount(s, d);
            // The order goes to the library unchecked. A value it refuses comes back as a negative
            // code, which built turns into the matching Python exception; an int too large for
            // int32_t is already refused by pybind11 with a TypeError.
            return O::built([&](jmath_xformPoly *x) {
                return jmath_xformPoly_constructPoints(x, d.data, s.data, count, order);
            });
        },
        py::arg("src"), py::arg("dst"), py::arg("order"),
        R"(The least-squares polynomial of the given order carrying src[i] onto dst[i].

Parameters
----------
src, dst : array_like, shape (N, 2)
    Pairs of points, at least as many as the order has monomials,
    (order + 1)(order + 2) / 2; converted as by the call.
order : int
    1 to 5. The effective order is lowered when the top degrees of both
    fits come out exactly zero.

Returns
-------
Poly
    With the reverse fit, which inverse() hands out.

Raises
------
ValueError
    For unequal lengths or another shape.
orbnlxf.Error
    BadOrderError, UnsupportedError, FewPointsForOrderError,
    BadPointsError, SingularError, ...

Examples
--------
>>> import numpy as np
>>> src = np.array([[x, y] for x in range(5) for y in range(5)], dtype=float)
>>> poly = orbnlxf.Poly.fit(src, src + 0.01 * src**2, 2)
>>> poly.order, poly.coefficients.shape
(2, (6, 2))
)");
    cls.def_property_readonly("order", [](const O &self) { return self.c.order; }, "int: the effective order.");
    cls.def_property_readonly("fit_order", [](const O &self) { return self.c.fitOrder; },
                              "int: the order asked for at the fit.");
    // Since the frames take part in the comparison, two polynomials that map points alike but were
    // fitted in different frames compare unequal.
    cls.def(
        "__eq__",
        [](const O &self, const O &other) {
            int32_t equal = 0;
            check(jmath_xformPoly_compareEqual(&self.c, &other.c, &equal));
            return equal != 0;
        },
        py::is_operator(),
        "Whether orders, affine frames and coefficient blocks are equal (exactly; +0 equals -0).");
    cls.def_property_readonly(
        "coefficients",
        [](const O &self) {
            // The effective order sets the size, not the one asked for. Order 2 gives 3 * 4 / 2 =
            // 6 monomials, so raw holds 2 * 6 + 1 = 13 doubles.
            const int32_t n = self.c.order;
            const py::ssize_t monomials = (n + 1) * (n + 2) / 2;
            // The object keeps its polynomials between affine maps (the
            // frames of its fit); the library expands them into raw
            // coefficients, entry 0 of its array unused.
            std::vector<double> raw(static_cast<std::size_t>(2 * monomials + 1));
            check(jmath_xformPoly_getRawCoefs(&self.c, raw.data()));
            py::array_t<double> out(std::vector<py::ssize_t>{monomials, 2});
            // Copying starts at entry 1 because entry 0 is unused; starting at 0 would shift every
            // value by one place and mix up the X and Y columns. For order 2 this moves 12
            // doubles, 96 bytes, into the 6 by 2 array.
            std::memcpy(out.mutable_data(), raw.data() + 1, static_cast<std::size_t>(2 * monomials) * sizeof(double));
            return Typed<CoefficientsTag>(out);
        },
        "numpy.ndarray of float64, shape (m, 2), m = (order + 1)(order + 2) / 2.\n\n"
        "The forward coefficients in raw coordinates, one row (X, Y) per monomial in the order\n"
        "1 | x, y | x^2, y^2, xy | x^3, y^3, x^2y, xy^2 | x^4, y^4, x^2y^2, x^3y, xy^3 |\n"
        "x^5, y^5, x^3y^2, x^2y^3, x^4y, xy^4, up to the order. Each is the exact coefficient\n"
        "rounded once; far from the origin (a set 1e3 wide around 1e6, say) evaluating them\n"
        "rounds by far more than mapping through the object, which works in the fit's frames.");
    cls.def("__repr__", [](const O &self) {
        const int32_t n = self.c.order;
        const std::size_t monomials = static_cast<std::size_t>((n + 1) * (n + 2) / 2);
        std::vector<double> raw(2 * monomials + 1);
        check(jmath_xformPoly_getRawCoefs(&self.c, raw.data()));
        // The leading coefficients, short: a glance, not the stored form.
        py::list shown;
        // Counts from 1 to skip the unused entry and stops after six values, the X and Y of the
        // monomials 1, x and y. At order 1 these are all the coefficients and no ellipsis follows;
        // at order 2 there are 12, so the text ends in ", ...".
        for (std::size_t i = 1; i <= std::min<std::size_t>(2 * monomials, 6); ++i)
            shown.append(py::str("{:.6g}").format(raw[i]));
        return py::str("<orbnlxf.Poly order={} fit_order={} coefficients=[{}{}]>")
            .format(n, self.c.fitOrder, py::str(", ").attr("join")(shown), 2 * monomials > 6 ? ", ..." : "");
    });
}

// Adds two fits, a tolerant comparison and copies of the point sets to the shared methods. Both
// fits validate their arguments under the GIL and then let built run the library code without it.
void bindDeform(py::module_ &m) {
    using O = Owner<jmath_xformDeform>;
    auto cls = bindClass<jmath_xformDeform>(m, "Deform", R"(A thin-plate spline with smoothing through control points.

inverse() is the spline through the reversed pairs: exact at the targets
when smoothness is 0, an approximation of the true inverse between them.
Deform() is the identity.

Examples
--------
>>> import numpy as np
>>> src = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.5, 0.5]])
>>> warp = orbnlxf.Deform.fit(src, src + [[0, 0], [0, 0], [0, 0], [0, 0], [0.1, 0]])
>>> bool(np.allclose(warp([0.5, 0.5]), [0.6, 0.5]))
True
)", "orbnlxf.Deform.fit([[0.0, 0.0], [4.0, 0.0], [0.0, 4.0], [4.0, 4.0], [2.0, 2.0]], "
    "[[1.0, 0.0], [9.0, 0.0], [1.0, 8.0], [9.0, 8.0], [5.0, 4.0]])");
    cls.def(py::init<>(), "The identity.");
    // Deform.fit, with a fixed or a chosen smoothness, is bound in deformAuto.cpp.
    cls.def_static(
        "fit_lsq",
        [](PointsIn control, PointsIn src, PointsIn dst) {
            const Points c = fitPointsArg(control, "control");
            const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
            // The pairs and the control points are counted separately, because the number of pairs
            // need not match the number of control points.
            const int32_t pairs = pairCount(s, d);
            const int32_t count = countArg(c, "control");
            return O::built([&](jmath_xformDeform *x) {
                // Scratch from the library's allocator, as the C++ face takes
                // it: a failure is a code, and the allocation-failure loop
                // reaches it.
                orbnlxf::detail::Block<jmath_vect> targets;
                // Each step below runs only while result is not negative, so the first failing
                // code is the one that built throws. Only the last step touches x, which keeps
                // built's rule that a failed build leaves nothing constructed.
                int32_t result = targets.allocate(static_cast<std::size_t>(count));
                double mean = 0.0;
                if (result >= 0)
                    result = jmath_xformDeform_lsFitPoints(c.data, count, s.data, d.data, pairs, &mean, targets.data());
                // The fitted targets take the destination place and the control points the source
                // place. Smoothness 0 makes the spline pass through the targets, and the scratch
                // block lives until the lambda returns, after this call.
                if (result >= 0) result = jmath_xformDeform_constructPoints(x, targets.data(), c.data, count, 0.0);
                return result;
            });
        },
        py::arg("control"), py::arg("src"), py::arg("dst"),
        R"(The interpolating spline through control whose targets carry src[i] nearest dst[i].

Parameters
----------
control : array_like, shape (M, 2)
    The spline's control points.
src, dst : array_like, shape (N, 2)
    The pairs the targets are fitted to, by least squares.

Returns
-------
Deform

Raises
------
ValueError, orbnlxf.Error
    As fit; FewPointsError without pairs.
)");
    cls.def_static(
        "fit_lines",
        [](PointsIn control, PointsIn samples, PointsIn linePoints, ValuesIn angles, MaybeValues weights,
           double smoothness) {
            const Points c = fitPointsArg(control, "control");
            const Points s = fitPointsArg(samples, "samples");
            const Points l = fitPointsArg(linePoints, "line_points");
            // The library gets one count for samples, lines, angles and weights, so all four
            // lengths must agree before the call. This covers the two point arrays; valuesArg
            // holds angles and weights to the same number, so 3 samples with 2 angles raise
            // ValueError.
            if (l.count != s.count)
                throw py::value_error("samples and line_points must hold as many points, not " +
                                      std::to_string(s.count) + " and " + std::to_string(l.count));
            const int32_t count = countArg(c, "control");
            const int32_t sampleCount = countArg(s, "samples");
            const py::array a = valuesArg(angles, "angles", sampleCount);
            // Declared outside the branches so that it keeps the weights alive, whether made here
            // or given by the caller, until the fit has finished reading through weightData.
            py::array w;
            if (weights.is_none()) {
                py::array_t<double> ones(std::vector<py::ssize_t>{sampleCount});
                std::fill(ones.mutable_data(), ones.mutable_data() + sampleCount, 1.0);
                w = ones;
            } else {
                w = valuesArg(weights, "weights", sampleCount);
            }
            // Both pointers are taken before built releases the GIL, so the lambda uses plain
            // memory only. valuesArg has already made the data contiguous float64, which the casts
            // rely on.
            const auto *angleData = static_cast<const double *>(a.data());
            const auto *weightData = static_cast<const double *>(w.data());
            return O::built([&](jmath_xformDeform *x) {
                // The line points stand where other fits take the destination, ahead of the
                // samples, which are the source points.
                return jmath_xformDeform_constructLSPt2Line(x, c.data, count, l.data, angleData, s.data,
                                                            weightData, sampleCount, smoothness);
            });
        },
        py::arg("control"), py::arg("samples"), py::arg("line_points"), py::arg("angles"),
        py::arg("weights") = py::none(), py::arg("smoothness") = 0.0,
        R"(The spline through control that draws each sample onto its line.

Parameters
----------
control : array_like, shape (M, 2)
    The spline's control points.
samples : array_like, shape (N, 2)
    Points to be drawn onto the lines, free to slide along them.
line_points : array_like, shape (N, 2)
    A point of each line.
angles : array_like, shape (N,)
    The angle of each line's normal, radians.
weights : array_like, shape (N,), optional
    One weight per sample; None: all 1.
smoothness : float
    As for fit.

Returns
-------
Deform

Raises
------
ValueError, orbnlxf.Error
    As fit; BadPointsError for a non-finite angle or weight.
)");
    // This comparison returns its answer directly and not a result code, so there is nothing to
    // check. Being a tolerance, it is not transitive: smoothness 0 matches 8e-16 and 8e-16 matches
    // 1.6e-15, but 0 does not match 1.6e-15.
    cls.def(
        "__eq__", [](const O &self, const O &other) { return realEq_xfTps(&self.c, &other.c) != 0; },
        py::is_operator(),
        "Whether counts, affine parts and radial weights agree within 1e-15, and smoothness within\n"
        "1e-15 (the library's comparison; the points themselves are not compared).");
    cls.def_property_readonly("smoothness", [](const O &self) { return self.c.smoothness; },
                              "float: the smoothness of the fit.");
    // pointsOf copies numPoints points into a new array, so the result outlives the transform and
    // may be changed freely. With a count of 0 it returns shape (0, 2) without reading the
    // pointer.
    cls.def_property_readonly(
        "control_points", [](const O &self) { return PointsOut(pointsOf(self.c.controlPoints, self.c.numPoints)); },
        "numpy.ndarray of float64, shape (n, 2): a copy of the control points.");
    cls.def_property_readonly(
        "target_points", [](const O &self) { return PointsOut(pointsOf(self.c.targetPoints, self.c.numPoints)); },
        "numpy.ndarray of float64, shape (n, 2): a copy of the points the control points are carried to.");
    cls.def("__repr__", [](const O &self) {
        return py::str("<orbnlxf.Deform points={} smoothness={!r}>").format(self.c.numPoints, self.c.smoothness);
    });
}

}  // namespace

// The only function here visible to other files. The four calls do not depend on one another, but
// Deform.fit is added elsewhere to the class made here, so this has to run before bindDeformAuto.
void bindClasses(py::module_ &m) {
    bindPolar(m);
    bindPerspective(m);
    bindPoly(m);
    bindDeform(m);
}

}  // namespace orbpy
