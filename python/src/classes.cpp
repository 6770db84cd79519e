// The four transform classes of the Python module and what they all share.
#include "common.h"

namespace orbpy {

namespace {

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

}  // namespace

void bindClasses(py::module_ &m) {
    bindPolar(m);
    bindPerspective(m);
    bindPoly(m);
    bindDeform(m);
}

}  // namespace orbpy
