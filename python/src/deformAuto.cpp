// The data-driven spline in the Python module: Deform.fit with
// smoothness="gcv" or "loo", Deform.fit_robust, leave_one_out and
// effective_dof, added to the class that classes.cpp binds.
#include "common.h"

#include <orbnlxf/xformDeformAuto.h>

namespace orbpy {

namespace {

// Python source that bindDeformAuto runs once in the module's namespace; fit_robust later looks
// both classes up there by name. RejectFit is a tuple of exactly two items, so "spline, kept =
// ..." unpacks, while stats is an instance attribute outside the tuple and plays no part in its
// length, indexing or comparison. The pair is built in __new__ because a tuple cannot be filled
// after creation.
constexpr const char *kDeformAutoSource = R"(
import collections as _collections

RejectStats = _collections.namedtuple("RejectStats", "removed prefit_removed rounds smoothness effective_dof score")
RejectStats.__doc__ = (
    "What Deform.fit_robust did: points removed (the prefit's among them), rounds of the\n"
    "rejection loop, and the returned spline's smoothness with the effective degrees of\n"
    "freedom and criterion score of its choice (0 for a fixed smoothness).")


class RejectFit(tuple):
    """A spline fitted with outlier rejection: unpacks as (deform, kept), kept a bool array
    with one entry per pair; stats is its RejectStats."""

    def __new__(cls, deform, kept, stats):
        self = super().__new__(cls, (deform, kept))
        self.stats = stats
        return self

    deform = property(lambda self: self[0], doc="The fitted spline.")
    kept = property(lambda self: self[1], doc="True for the pairs the spline was fitted to.")
)";

using O = Owner<jmath_xformDeform>;

// A smoothness argument: a number (fixed), or "gcv" / "loo" (chosen).
struct SmoothnessArg {
    // 0 means a fixed smoothness; otherwise one of the JMATH_DEFORM_SMOOTHING_ codes. Deform.fit
    // branches on that 0.
    int32_t criterion;
    // Carries the caller's number only when criterion is 0; with a named criterion it is a 0.0
    // placeholder.
    double value;
};

SmoothnessArg smoothnessArg(py::handle smoothness) {
    if (py::isinstance<py::str>(smoothness)) {
        const std::string name = py::cast<std::string>(smoothness);
        if (name == "gcv") return SmoothnessArg{JMATH_DEFORM_SMOOTHING_GCV, 0.0};
        if (name == "loo") return SmoothnessArg{JMATH_DEFORM_SMOOTHING_LOO, 0.0};
        throw py::value_error("smoothness must be a number, \"gcv\" or \"loo\", not \"" + name + "\"");
    }
    // No range check here: a negative number goes on to the library as it is.
    return SmoothnessArg{0, py::cast<double>(smoothness)};
}

// None is the one way to ask for no prefit; the string "none" raises the ValueError below. Names
// are matched exactly, case included.
int32_t prefitArg(py::handle prefit) {
    if (prefit.is_none()) return JMATH_DEFORM_PREFIT_NONE;
    const std::string name = py::cast<std::string>(prefit);
    if (name == "affine") return JMATH_DEFORM_PREFIT_AFFINE;
    if (name == "homography") return JMATH_DEFORM_PREFIT_HOMOGRAPHY;
    throw py::value_error("prefit must be None, \"affine\" or \"homography\", not \"" + name + "\"");
}

// A number, or the name of the criterion that chooses one.
struct SmoothnessTag {
    // Signature text only. The accepted names are decided in smoothnessArg, so a new criterion has
    // to be added in both places.
    static constexpr auto name = py::detail::const_name("Union[float, Literal['gcv', 'loo']]");
};
// The same pairing as above, with prefitArg deciding which names are accepted.
struct PrefitTag {
    static constexpr auto name = py::detail::const_name("Optional[Literal['affine', 'homography']]");
};
// RejectFit is defined in Python source, so there is no bound C++ type to take a name from; the
// text matches the __module__ set in bindDeformAuto.
struct RejectFitTag {
    static constexpr auto name = py::detail::const_name("orbnlxf.RejectFit");
};
using Smoothness = Typed<SmoothnessTag>;

}  // namespace

// Deform must already be bound on m when this runs, because the functions are attached to the
// finished class as attributes.
void bindDeformAuto(py::module_ &m) {
    py::exec(kDeformAutoSource, m.attr("__dict__"));
    // Classes run through exec take __module__ from the globals they run in; this makes them show
    // and be looked up under the public package name instead.
    for (const char *name : {"RejectStats", "RejectFit"}) m.attr(name).attr("__module__") = "orbnlxf";
    py::object deform = m.attr("Deform");
    // Wrapped in staticmethod by hand, as the function is set as a plain attribute and takes no
    // self.
    deform.attr("fit") = py::staticmethod(py::cpp_function(
        [](PointsIn src, PointsIn dst, Smoothness smoothness) {
            // The smoothness is parsed before the points, so a wrong criterion name is reported
            // ahead of a wrong shape.
            const SmoothnessArg chosen = smoothnessArg(smoothness);
            const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
            // One count serves both arrays in the calls below, so the lengths have to be
            // reconciled here before any raw pointer is passed on.
            const int32_t count = pairCount(s, d);
            return O::built([&](jmath_xformDeform *x) {
                // The library takes destination before source, the reverse of the Python order.
                // Swapping d and s would still compile but fit the spline in the opposite
                // direction.
                if (chosen.criterion == 0)
                    return jmath_xformDeform_constructPoints(x, d.data, s.data, count, chosen.value);
                return jmath_xformDeform_constructSmoothed(x, d.data, s.data, count, chosen.criterion, nullptr);
            });
        },
        py::name("fit"), py::arg("src"), py::arg("dst"), py::arg("smoothness") = 0.0,
        R"(The spline through the control points src carrying them onto dst.

Parameters
----------
src, dst : array_like, shape (N, 2)
    Control points and their targets (at least 3 not on one line),
    converted as by the call.
smoothness : float or {"gcv", "loo"}
    0 interpolates; > 0 carries src towards dst, pulled towards the
    least-squares affine map. "gcv" chooses it from the data by
    generalised cross-validation, "loo" by the leave-one-out residuals
    (at least 4 pairs).

Returns
-------
Deform
    Its smoothness and effective_dof tell what was chosen.

Raises
------
ValueError
    For unequal lengths, another shape or another criterion name.
orbnlxf.Error
    FewActivePointsError, NegativeSmoothnessError, BadPointsError;
    DegenerateError for collinear sources with "gcv" or "loo"; ...

Examples
--------
>>> import numpy as np
>>> src = np.array([[0.0, 0.0], [2.0, 0.0], [0.0, 2.0], [2.0, 2.0]])
>>> float(orbnlxf.Deform.fit(src, src * 2.0).residuals(src, src * 2.0).max()) < 1e-12
True
>>> grid = np.array([[x, y] for x in range(6) for y in range(6)], dtype=float)
>>> noisy = grid + np.random.default_rng(1).normal(0.0, 0.05, grid.shape)
>>> orbnlxf.Deform.fit(grid, noisy, smoothness="gcv").smoothness > 0.0
True
)"));

    // The signature's defaults are read from the library's own initialiser, so the two cannot
    // drift apart. py::arg converts each value to a Python object at once, so this local need not
    // outlive the binding.
    jmath_xformDeformRejectOptions defaults;
    jmath_xformDeformRejectOptions_init(&defaults);
    // The lambda captures m by value, which holds a reference to the module: it runs long after
    // bindDeformAuto has returned and needs m to find RejectStats and RejectFit.
    deform.attr("fit_robust") = py::staticmethod(py::cpp_function(
        [m](PointsIn src, PointsIn dst, double threshold, Smoothness smoothness, double madMultiple,
            double maxRemovedFraction, Typed<PrefitTag> prefit, double prefitThreshold, uint64_t seed) {
            const SmoothnessArg chosen = smoothnessArg(smoothness);
            jmath_xformDeformRejectOptions o;
            // Initialise first, then overwrite: any option not exposed to Python keeps the
            // library's default instead of an indeterminate value.
            jmath_xformDeformRejectOptions_init(&o);
            o.threshold = threshold;
            o.criterion = chosen.criterion;
            // This is 0.0 when a criterion was named, and the criterion set above then makes the
            // choice.
            o.smoothness = chosen.value;
            o.madMultiple = madMultiple;
            o.maxRemovedFraction = maxRemovedFraction;
            o.prefit = prefitArg(prefit);
            o.prefitThreshold = prefitThreshold;
            o.seed = seed;
            const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
            const int32_t count = pairCount(s, d);
            // One byte per pair, written by the library through a raw pointer, so its size must
            // equal the count passed along. std::vector<bool> would not do, as it has no data() to
            // hand over.
            std::vector<uint8_t> mask(static_cast<std::size_t>(count));
            jmath_xformDeformRejectStats stats{};
            auto owner = O::built([&](jmath_xformDeform *x) {
                return jmath_xformDeform_constructRejecting(x, d.data, s.data, count, &o, mask.data(), &stats);
            });
            py::array_t<bool> kept(static_cast<py::ssize_t>(count));
            bool *flags = kept.mutable_data();
            // Reduces each byte to a proper bool. In the docstring's example of 36 pairs only
            // entry 7 is 0, so kept.sum() is 35.
            for (int32_t k = 0; k < count; ++k) flags[k] = mask[static_cast<std::size_t>(k)] != 0;
            // The arguments are positional, so their order must stay that of the RejectStats
            // fields in kDeformAutoSource.
            py::object rejectStats = m.attr("RejectStats")(stats.removed, stats.prefitRemoved, stats.rounds,
                                                           stats.smoothing.smoothness, stats.smoothing.effectiveDof,
                                                           stats.smoothing.score);
            // The spline is moved into its Python object, so owner must not be used after this.
            return Typed<RejectFitTag>(m.attr("RejectFit")(py::cast(std::move(owner)), kept, rejectStats));
        },
        py::name("fit_robust"), py::arg("src"), py::arg("dst"), py::arg("threshold") = defaults.threshold,
        py::arg("smoothness") = "gcv", py::arg("mad_multiple") = defaults.madMultiple,
        py::arg("max_removed_fraction") = defaults.maxRemovedFraction, py::arg("prefit") = py::none(),
        py::arg("prefit_threshold") = defaults.prefitThreshold, py::arg("seed") = defaults.seed,
        R"(The spline over all pairs with the outliers deactivated.

Round by round the pair whose leave-one-out residual is longest goes, while
that residual exceeds threshold or, with mad_multiple > 0, the median plus
mad_multiple robust deviations, and while at most max_removed_fraction of
the pairs have gone.

Parameters
----------
src, dst : array_like, shape (N, 2)
    Control points and their targets, converted as by the call.
threshold : float
    The longest leave-one-out residual a pair may keep, > 0 (destination
    units); widened, at most threefold, where the pair's leave-one-out
    prediction extrapolates and so spreads the noise more.
smoothness : float or {"gcv", "loo"}
    As for fit; a criterion chooses it on the kept pairs.
mad_multiple : float
    With > 0, pairs also go beyond the median plus this many robust
    deviations of the residuals.
max_removed_fraction : float
    The largest fraction of the pairs that may go.
prefit : {"affine", "homography"}, optional
    First drop the outliers of a robust fit of this kind.
prefit_threshold : float
    The prefit's inlier threshold.
seed : int
    The prefit's sampler seed (the same seed gives the same fit).

Returns
-------
RejectFit
    Unpacks as (deform, kept), kept a bool array of shape (N,); .stats is
    a RejectStats.

Raises
------
ValueError
    For unequal lengths, another shape or another criterion or prefit name.
orbnlxf.Error
    BadArgumentError for a threshold that is not > 0 or options out of
    range; the codes of fit.

Examples
--------
>>> import numpy as np
>>> src = np.array([[x, y] for x in range(6) for y in range(6)], dtype=float) * 10.0
>>> dst = src + [1.0, 2.0]
>>> dst[7] += [5.0, -4.0]
>>> spline, kept = orbnlxf.Deform.fit_robust(src, dst, threshold=1.0)
>>> int(kept.sum()), bool(kept[7])
(35, False)
)"));

    // py::is_method makes the attribute bind like a method, so that spline.leave_one_out() passes
    // the spline as self. In the docstring's example the four corners map to themselves, so the
    // spline without the fifth point predicts (2, 2) for it; its target is (2.5, 2), which leaves
    // (0.5, 0).
    deform.attr("leave_one_out") = py::cpp_function(
        [](const O &self) {
            const int32_t n = self.c.numPoints;
            // Allocated before the GIL is released, since creating a Python object needs it.
            py::array_t<double> out = newPoints(n, false);
            // Declared outside the block so that the code can be checked once the GIL is held
            // again.
            int32_t result;
            {
                py::gil_scoped_release release;
                // The cast treats each row of two doubles as one jmath_vect, so that type has to
                // stay two adjacent doubles without padding.
                result = jmath_xformDeform_leaveOneOut(&self.c, reinterpret_cast<jmath_vect *>(out.mutable_data()));
            }
            // Kept outside the release block, because turning a failure into a Python exception
            // needs the GIL. The array is returned only past this point.
            check(result);
            return PointsOut(out);
        },
        py::is_method(deform), py::name("leave_one_out"),
        R"(The leave-one-out residual of each control point.

Each is the point's target minus the value at it of the spline refitted
without it (same smoothness), computed from the stored inverse rather than
by refitting.

Returns
-------
numpy.ndarray of float64, shape (N, 2)

Raises
------
orbnlxf.Error
    For a spline without control points.

Examples
--------
>>> import numpy as np
>>> src = np.array([[0.0, 0.0], [4.0, 0.0], [0.0, 4.0], [4.0, 4.0], [2.0, 2.0]])
>>> dst = src + [[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [0.5, 0.0]]
>>> residuals = orbnlxf.Deform.fit(src, dst).leave_one_out()
>>> residuals.shape, bool(np.allclose(residuals[4], [0.5, 0.0]))
((5, 2), True)
)");
    // Builds the property by calling Python's own type. The getter needs no py::is_method, as
    // property passes the instance explicitly; the None for the setter makes assignment raise
    // AttributeError.
    deform.attr("effective_dof") = py::module_::import("builtins").attr("property")(
        py::cpp_function([](const O &self) {
            double dof = 0.0;
            int32_t result;
            {
                // Only the library call runs without the GIL; it touches no Python objects, and
                // the caller's reference keeps self alive meanwhile.
                py::gil_scoped_release release;
                result = jmath_xformDeform_getEffectiveDof(&self.c, &dof);
            }
            check(result);
            return dof;
        }),
        py::none(), py::none(),
        "float: the effective number of parameters per coordinate.\n\n"
        "The trace of the influence matrix of the active targets: their count when interpolating,\n"
        "towards 3 with heavy smoothing.");
}

}  // namespace orbpy
