// Robust fits of the Python module: Perspective.fit_robust and Poly.fit_robust,
// added to the classes that classes.cpp binds.
#include "common.h"

namespace orbpy {

namespace {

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

// Signature text for the return type; the class itself is made by the Python source above, so
// pybind11 has no name of its own for it.
struct RobustFitTag {
    static constexpr auto name = py::detail::const_name("orbnlxf.RobustFit");
};

// The arguments both classes share, bundled so that fitRobust has one signature; Poly's order is
// not among them and travels in its fit function.
struct RobustArgs {
    double threshold;
    double confidence;
    int32_t maxIterations;
    uint64_t seed;
    // None, or one score per pair, converted in fitRobust once the number of pairs is known.
    py::object quality;
    bool refine;
};

// Fits with fit(record, dst, src, count, options, mask, stats), on the pairs
// sorted best first when quality is given (higher is better; NaN last), the
// mask then put back in the caller's order. The GIL is released for the fit.
template <class C, class Fit>
Typed<RobustFitTag> fitRobust(py::module_ m, py::handle src, py::handle dst, const RobustArgs &a, Fit fit) {
    const Points s = fitPointsArg(src, "src"), d = fitPointsArg(dst, "dst");
    const int32_t count = pairCount(s, d);
    jmath_xformRobustOptions o;
    // Filled with the library's defaults first, so an option that is not set below keeps a valid
    // value.
    jmath_xformRobustOptions_init(&o);
    o.threshold = a.threshold;
    o.confidence = a.confidence;
    o.maxIterations = a.maxIterations;
    o.seed = a.seed;
    // The sense is inverted: the library refines by default and the flag turns it off.
    o.flags = a.refine ? 0 : JMATH_ROBUST_NO_REFINE;
    // These point at the caller's order and are redirected to the sorted copies when quality is
    // given, so the fit call below is the same in both cases.
    const jmath_vect *srcData = s.data, *dstData = d.data;
    std::vector<int32_t> order;
    // Declared outside the if, because srcData and dstData point into these vectors until the fit
    // is done.
    std::vector<jmath_vect> sortedSrc, sortedDst;
    if (!a.quality.is_none()) {
        const py::array q = valuesArg(a.quality, "quality", count);
        const double *score = static_cast<const double *>(q.data());
        order.resize(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
        // A NaN compares false with everything and would break the strict ordering
        // std::stable_sort requires. Mapped to minus infinity it sorts last, level with a real
        // score of minus infinity.
        const auto key = [score](int32_t i) { return std::isnan(score[i]) ? -HUGE_VAL : score[i]; };
        // Sorts indices, not points, so that the mask can be put back later. Scores [0.2, NaN,
        // 0.9] give the order [2, 0, 1]. Being stable, the sort leaves equal scores in the
        // caller's order, which keeps the fit repeatable for a given seed.
        std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return key(x) > key(y); });
        // Both sides are gathered with the same index, so each pair stays together.
        for (int32_t i : order) {
            sortedSrc.push_back(s.data[i]);
            sortedDst.push_back(d.data[i]);
        }
        // Taken after the loop, since push_back may move the storage while the vectors grow.
        srcData = sortedSrc.data();
        dstData = sortedDst.data();
        // Tells the sampler that the pairs come best first; added with |= to keep the refine flag.
        o.flags |= JMATH_ROBUST_ORDERED;
    }
    // Bytes instead of std::vector<bool>, whose packed bits offer no pointer to hand to the
    // library.
    std::vector<uint8_t> mask(static_cast<std::size_t>(count));
    jmath_xformRobustStats stats{};
    // The destinations go before the sources, the reverse of the Python arguments. The function
    // touches C data alone, as it runs without the GIL.
    auto owner = Owner<C>::built([&](C *x) { return fit(x, dstData, srcData, count, &o, mask.data(), &stats); });
    py::array_t<bool> inliers(static_cast<py::ssize_t>(count));
    bool *flags = inliers.mutable_data();
    // Undoes the sort: mask entry k belongs to the caller's pair order[k]. With the order [2, 0,
    // 1], a mask of 1, 1, 0 sets flags 2 and 0 and clears flag 1. An empty order means nothing was
    // sorted, and k is used directly.
    for (int32_t k = 0; k < count; ++k)
        flags[order.empty() ? k : order[static_cast<std::size_t>(k)]] = mask[static_cast<std::size_t>(k)] != 0;
    // Every stop reason other than confident is reported as "cap".
    const char *reason = stats.stopReason == JMATH_ROBUST_STOP_CONFIDENT ? "confident" : "cap";
    // Positional arguments, so their order must match the field list of the namedtuple in
    // kRobustSource.
    py::object robustStats =
        m.attr("RobustStats")(stats.samples, stats.models, stats.inliers, reason, stats.inlierRms);
    // The record moves into the Python object rather than being copied.
    return m.attr("RobustFit")(py::cast(std::move(owner)), inliers, robustStats);
}

}  // namespace

// Creates the two result types, then sets fit_robust on classes that must already be bound, so it
// has to follow bindClasses.
void bindRobust(py::module_ &m) {
    // Run in the module's own namespace, so that fitRobust finds RobustStats and RobustFit as
    // attributes of m at each call.
    py::exec(kRobustSource, m.attr("__dict__"));
    // Otherwise the types would carry the extension's name; pickle looks a class up under
    // __module__, and reprs and help show it.
    for (const char *name : {"RobustStats", "RobustFit"}) m.attr(name).attr("__module__") = "orbnlxf";
    // The signatures take their default values from the library, so there is no second set of
    // numbers here to keep in step.
    jmath_xformRobustOptions defaults;
    jmath_xformRobustOptions_init(&defaults);
    // {0}: the parameters of a class's own between the points and the rest.
    const char *common = R"(
Pairs are inliers when the transform carries src[i] within threshold
(destination units) of dst[i]. Minimal samples are drawn (seeded: the same
seed gives the same fit) until a better model is unlikely at the given
confidence, or max_iterations samples; the best model is improved on its
inliers and refitted by the class's least-squares fit unless refine is False.

Parameters
----------
src, dst : array_like, shape (N, 2)
    Pairs of points, converted as by the call.
{0}threshold : float
    The largest transfer distance of an inlier, > 0.
confidence : float
    In (0, 1): how sure sampling must be that no better model was missed.
max_iterations : int
    The most minimal samples drawn.
seed : int
    The sampler's seed.
quality : array_like, shape (N,), optional
    One score per pair, higher is better (NaN last): the best pairs are
    sampled first.
refine : bool
    Whether the best model is refitted on its inliers.

Returns
-------
RobustFit
    Unpacks as (transform, inliers), inliers a bool array of shape (N,);
    .stats is a RobustStats.

Raises
------
ValueError
    For unequal lengths or another shape.
orbnlxf.Error
    NoConsensusError when no model gathers a consensus; BadArgumentError
    for a threshold that is not > 0 or a confidence outside (0, 1).
)";
    py::object perspective = m.attr("Perspective");
    // A static method, so that src is not taken for self. The function captures m by value, a
    // counted reference, because the parameter of bindRobust is gone by the time Python calls it.
    perspective.attr("fit_robust") = py::staticmethod(py::cpp_function(
        [m](PointsIn src, PointsIn dst, double threshold, double confidence, int32_t maxIterations, uint64_t seed,
            MaybeValues quality, bool refine) {
            // The constructor is passed as it is, since its parameters are the ones fitRobust
            // supplies; Poly needs a wrapper for its extra argument.
            return fitRobust<jmath_xformPerspective>(
                m, src, dst, RobustArgs{threshold, confidence, maxIterations, seed, std::move(quality.obj), refine},
                jmath_xformPerspective_constructRobust);
        },
        py::name("fit_robust"), py::arg("src"), py::arg("dst"),
        py::arg("threshold") = defaults.threshold, py::arg("confidence") = defaults.confidence,
        py::arg("max_iterations") = defaults.maxIterations, py::arg("seed") = defaults.seed,
        py::arg("quality") = py::none(), py::arg("refine") = true,
        (std::string("The homography of the pairs that agree with it, outliers left out (at least 4 pairs).\n") +
         std::string(py::str(common).format("")) + R"(
Examples
--------
>>> import numpy as np
>>> src = np.array([[x, y] for x in range(5) for y in range(5)], dtype=float)
>>> dst = src + [1.0, 2.0]
>>> dst[3] += 40.0
>>> shift, inliers = orbnlxf.Perspective.fit_robust(src, dst, threshold=0.5)
>>> int(inliers.sum()), bool(inliers[3])
(24, False)
)")
            .c_str()));
    py::object poly = m.attr("Poly");
    // Shares the text in common, with the order's description put in front of threshold, where
    // Perspective inserts an empty string. The order has no default, so the caller must state it.
    poly.attr("fit_robust") = py::staticmethod(py::cpp_function(
        [m](PointsIn src, PointsIn dst, int32_t order, double threshold, double confidence, int32_t maxIterations,
            uint64_t seed, MaybeValues quality, bool refine) {
            return fitRobust<jmath_xformPoly>(
                m, src, dst, RobustArgs{threshold, confidence, maxIterations, seed, std::move(quality.obj), refine},
                [order](jmath_xformPoly *x, const jmath_vect *d, const jmath_vect *s, int32_t n,
                        const jmath_xformRobustOptions *o, uint8_t *mask, jmath_xformRobustStats *stats) {
                    // Slips the captured order in between the count and the options, the one
                    // difference from the call fitRobust makes.
                    return jmath_xformPoly_constructRobust(x, d, s, n, order, o, mask, stats);
                });
        },
        py::name("fit_robust"), py::arg("src"), py::arg("dst"), py::arg("order"),
        py::arg("threshold") = defaults.threshold, py::arg("confidence") = defaults.confidence,
        py::arg("max_iterations") = defaults.maxIterations, py::arg("seed") = defaults.seed,
        py::arg("quality") = py::none(), py::arg("refine") = true,
        (std::string("The polynomial of the given order (and its reverse fit) on the pairs that agree with it,\n"
                     "outliers left out (at least as many pairs as the order has monomials).\n") +
         std::string(py::str(common).format("order : int\n    1 to 5: the order of the fit, as for Poly.fit.\n")) +
         R"(
Examples
--------
>>> import numpy as np
>>> src = np.array([[x, y] for x in range(5) for y in range(5)], dtype=float)
>>> dst = src + [1.0, 2.0]
>>> dst[3] += 40.0
>>> shift, inliers = orbnlxf.Poly.fit_robust(src, dst, 1, threshold=0.5)
>>> int(inliers.sum()), bool(inliers[3])
(24, False)
)")
            .c_str()));
}

}  // namespace orbpy
