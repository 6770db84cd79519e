// Fuzzes the deformation transform: construction from pairs, init and
// update with flags, the least-squares fits and the matrices behind them,
// and on every object the mapping, linearisation, inversion (solved on first
// use), copies, identity, comparison, handles and queries. A trailing stage
// runs the data-driven constructions (chosen smoothness, outlier rejection)
// and the leave-one-out queries.

#include "harness.h"

#include <orbnlxf/xformDeform.h>
#include <orbnlxf/xformDeformAuto.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::finite;
using orbfuzz::Input;
using orbfuzz::require;

// An inclusive bound: in.count(12) gives 0 to 12 points, so empty sets and sets too small to fit
// are drawn along with solvable ones.
constexpr int32_t kMaxPoints = 12;
// isSolved of an object between init and its update (xformDeform.h).
constexpr int32_t kAwaitingTargets = 2;

// A set flag bit gives exactly 0; otherwise any number may come out, negative or NaN included,
// which is why the solve codes list JMATH_ERR_NEGATIVE_SMOOTHNESS. Past the end of the input both
// draws read 0, and the result is 0.0.
double smoothness(Input &in) { return in.flag() ? 0.0 : in.number(); }

// Holds without reading the coefficients when the object is unsolved or has no points, so callers
// may test it without first asking whether a solve took place.
bool finiteSolved(const jmath_xformDeform &x) {
    if (x.isSolved == 0 || x.numPoints == 0) return true;
    // Each coordinate has numPoints + 3 coefficients: 4 control points mean 7 values in xCoeffs
    // and 7 in yCoeffs, besides the six affine numbers.
    return finite(x.xCoeffs, x.numPoints + 3) && finite(x.yCoeffs, x.numPoints + 3) && finite(x.affine, 6);
}

// The codes a deformation passes on from solving: its own, the numerical
// library's and the allocator's.
#define DEFORM_SOLVE_CODES                                                                                    \
    JMATH_ERR_FEW_ACTIVE_POINTS, JMATH_ERR_NEGATIVE_SMOOTHNESS, JMATH_ERR_BAD_POINTS, JSYS_ERR_OUT_OF_MEMORY, \
        JMATH_ERR_SINGULAR

// An object whose update after init failed still awaits its targets: every
// use refuses it, and nothing is handed out.
void exerciseAwaiting(jmath_xformDeform *x, Input &in) {
    const jmath_vect p = in.point();
    jmath_vect q;
    expectCode(jmath_xformDeform_mapPoint(x, &p, &q), {JMATH_ERR_SINGULAR}, "mapPoint awaiting targets");
    expectCode(jmath_xform_mapPoint(&x->base, &p, &q), {JMATH_ERR_SINGULAR}, "generic mapPoint awaiting targets");
    jmath_xformLinear l;
    expectCode(jmath_xformDeform_getLinearXform(x, &p, &l), {JMATH_ERR_SINGULAR}, "getLinearXform awaiting");
    // Starts at -1, so the check for 0 below also shows that the query writes its output even when
    // it returns a failure.
    int32_t isLinear = -1;
    expectCode(jmath_xformDeform_getIsLinear(x, &isLinear), {JMATH_ERR_SINGULAR}, "getIsLinear awaiting");
    require(isLinear == 0, "an object awaiting its targets is not linear");
    // Constructed before use because getInverse and assign both write into a live object; the one
    // destruct below serves whatever state they leave it in.
    jmath_xformDeform other;
    expectCode(jmath_xformDeform_construct(&other), {}, "construct");
    expectCode(jmath_xformDeform_getInverse(x, &other), {JMATH_ERR_SINGULAR}, "getInverse awaiting");
    // Unlike the clone further down, a plain assign may not refuse with JMATH_ERR_SINGULAR:
    // copying the awaiting state is allowed, and only running out of memory is accepted as a
    // failure.
    expectCode(jmath_xformDeform_assign(&other, x), {JSYS_ERR_OUT_OF_MEMORY}, "assign awaiting");
    jmath_xformDeform_destruct(&other);
    jmath_xformPtrh handle;
    expectCode(jmath_xformPtrh_construct(&handle), {}, "jmath_xformPtrh_construct");
    expectCode(jmath_xform_cloneIntoHandle(&x->base, &handle), {JMATH_ERR_SINGULAR, JSYS_ERR_OUT_OF_MEMORY},
               "clone awaiting into handle");
    jmath_xform *held = nullptr;
    // The get itself must succeed and yield null: a refused clone has to leave the handle empty,
    // not holding a half-built object.
    require(jmath_xformPtrh_get(&handle, &held) >= 0 && held == nullptr, "nothing handed out");
    jmath_xformPtrh_destruct(&handle);
}

// Needs a live object and leaves it live, so the caller still destructs it. The object may come
// back changed, since the update below can replace its targets and active flags.
void exerciseObject(jmath_xformDeform *x, Input &in) {
    // An awaiting object needs its own path because the generic checks at the end accept only an
    // out-of-memory failure from cloning, while cloning this state reports JMATH_ERR_SINGULAR.
    if (x->isSolved == kAwaitingTargets) {
        exerciseAwaiting(x, in);
        return;
    }
    // The second round meets whatever state the first calls left behind, including that after an
    // injected allocation failure which strikes once and is then gone.
    for (int i = 0; i < 2; ++i) {
        const jmath_vect p = in.point();
        jmath_vect q;
        expectCode(jmath_xformDeform_mapPoint(x, &p, &q), {DEFORM_SOLVE_CODES}, "jmath_xformDeform_mapPoint");
        jmath_xformLinear l;
        expectCode(jmath_xformDeform_getLinearXform(x, &p, &l), {DEFORM_SOLVE_CODES}, "getLinearXform");
    }
    require(finiteSolved(*x), "a solved spline is finite");
    int32_t isLinear = -1;
    expectCode(jmath_xformDeform_getIsLinear(x, &isLinear), {DEFORM_SOLVE_CODES}, "getIsLinear");
    double lambda = 0.0;
    // An empty list accepts no failure at all, so reading the smoothness must work even when the
    // solve has just failed.
    expectCode(jmath_xformDeform_getSmoothness(x, &lambda), {}, "getSmoothness");

    // The point count is tested first, so an object without points consumes no flag byte here and
    // the following draws start one byte earlier.
    if (x->numPoints > 0 && in.flag()) {
        // New targets and flags for the same control points.
        std::vector<jmath_vect> targets = in.points(x->numPoints);
        std::vector<int32_t> flags(static_cast<size_t>(x->numPoints));
        // Byte values 0 to 199 make a point active and 200 to 255 inactive, so roughly one in five
        // is switched off. An exhausted input reads 0 and leaves the remaining points active.
        for (auto &f : flags) f = in.byte() < 200 ? 1 : 0;
        // The flags were drawn before this choice, so passing null instead of the mask does not
        // shift the bytes read afterwards.
        expectCode(jmath_xformDeform_update(x, targets.data(), in.flag() ? nullptr : flags.data()),
                   {DEFORM_SOLVE_CODES}, "update");
        require(finiteSolved(*x), "an updated spline is finite");
    }

    jmath_xformDeform other;
    expectCode(jmath_xformDeform_construct(&other), {}, "construct");
    // Only an allocation failure is accepted, since the inverse is not solved yet; the solve codes
    // become acceptable at the first mapping through it, just below.
    expectCode(jmath_xformDeform_getInverse(x, &other), {JSYS_ERR_OUT_OF_MEMORY}, "getInverse");
    {
        const jmath_vect p = in.point();
        jmath_vect q;
        expectCode(jmath_xformDeform_mapPoint(&other, &p, &q), {DEFORM_SOLVE_CODES}, "map through the inverse");
        require(finiteSolved(other), "a solved inverse is finite");
    }
    (void)realEq_xfTps(&other, x);
    expectCode(jmath_xformDeform_assign(&other, x), {JSYS_ERR_OUT_OF_MEMORY}, "assign");
    // Source and destination are the same object here, so assign must not release its own arrays
    // before it has copied them.
    expectCode(jmath_xformDeform_assign(&other, &other), {JSYS_ERR_OUT_OF_MEMORY}, "self-assign");
    jmath_xformDeform copy;
    // A failed constructCopy leaves nothing to release, so destruct is called on success only.
    if (jmath_xformDeform_constructCopy(&copy, x) >= 0) jmath_xformDeform_destruct(&copy);
    // Comes after the assigns, so the reset meets an object that may hold points and coefficients,
    // not just a freshly constructed one.
    if (in.flag()) expectCode(jmath_xformDeform_setToIdentity(&other), {}, "setToIdentity");
    jmath_xformDeform_destruct(&other);

    // The order must follow the fields of HandleEntries. Construct and assign share one signature,
    // so swapping them would compile and then assign to a handle that was never constructed.
    orbfuzz::exerciseHandleEntries(x, orbfuzz::HandleEntries<jmath_xformDeform>{
                                              jmath_xformPtrh_constructDeform, jmath_xformPtrh_assignDeform,
                                              jmath_xformPtrhConst_constructDeform,
                                              jmath_xformPtrhConst_assignDeform, jmath_xformPtrhConst_getIsDeform});
    // The three lists are taken by position as the accepted failures of mapping, linearising and
    // inverting. They are equal here because each of these may have to solve first.
    orbfuzz::exerciseGeneric(&x->base, in,
                             {{DEFORM_SOLVE_CODES}, {DEFORM_SOLVE_CODES}, {DEFORM_SOLVE_CODES}});
}

void runFits(Input &in) {
    const int32_t n = in.count(kMaxPoints);
    const int32_t m = in.count(kMaxPoints);
    // Declarators are initialised from left to right, so the input is always read as control,
    // targets, samples, lines. Control and targets have n entries, samples and lines m, and n and
    // m are independent.
    const std::vector<jmath_vect> control = in.points(n), targets = in.points(n), samples = in.points(m),
                                  lines = in.points(m);
    switch (in.count(2)) {
        case 0: {
            jmath_nmmatrix system, eval;
            jmath_nmmatrix_construct(&system);
            jmath_nmmatrix_construct(&eval);
            jmath_xformLinear sampleDenorm, targetDenorm;
            expectCode(jmath_xformDeform_buildAllMats(control.data(), in.flag() ? nullptr : targets.data(), n,
                                                      samples.data(), m, &system, &eval, &sampleDenorm,
                                                      &targetDenorm, smoothness(in)),
                       {DEFORM_SOLVE_CODES, JMATH_ERR_FEW_POINTS}, "buildAllMats");
            // Both matrices were constructed before the call, so they are destructed whether or
            // not buildAllMats succeeded.
            jmath_nmmatrix_destruct(&system);
            jmath_nmmatrix_destruct(&eval);
            break;
        }
        case 1: {
            double mean = 0.0;
            // One fitted target per control point, hence n entries and not m.
            std::vector<jmath_vect> fitted(static_cast<size_t>(n));
            const int32_t r = jmath_xformDeform_lsFitPoints(control.data(), n, samples.data(), lines.data(), m,
                                                            &mean, fitted.data());
            expectCode(r, {DEFORM_SOLVE_CODES, JMATH_ERR_FEW_POINTS}, "lsFitPoints");
            // NaN or infinity in the input may carry through to the result, so finiteness is
            // demanded only when the three sets passed in are finite. The targets drawn above play
            // no part in this case.
            if (r >= 0 && finite(control) && finite(samples) && finite(lines)) {
                require(finite(fitted) && finite(mean), "fitted targets from finite points are finite");
            }
            break;
        }
        default: {
            // One angle and one weight per sample. Both take any number, so negative, infinite and
            // NaN weights reach the fit.
            std::vector<double> angles(static_cast<size_t>(m)), weights(static_cast<size_t>(m));
            for (auto &a : angles) a = in.number();
            for (auto &w : weights) w = in.number();
            jmath_xformDeform x;
            const int32_t r = jmath_xformDeform_constructLSPt2Line(&x, control.data(), n, lines.data(),
                                                                   angles.data(), samples.data(), weights.data(), m,
                                                                   smoothness(in));
            expectCode(r, {DEFORM_SOLVE_CODES, JMATH_ERR_FEW_POINTS}, "constructLSPt2Line");
            // The fit constructs x itself, so only after success is there an object to examine and
            // destruct.
            if (r >= 0) {
                require(finiteSolved(x), "a point-to-line fit is finite");
                exerciseObject(&x, in);
                jmath_xformDeform_destruct(&x);
            }
            break;
        }
    }
    // Starts null so that the unconditional deallocation below has a defined pointer to work on
    // even when the allocation fails.
    double **matrix = nullptr;
    // Each size runs from -2 to 6 (byte 0 gives -2, byte 8 gives 6), so negative and zero shapes
    // are tried as well as usable ones.
    const int32_t rows = in.count(8) - 2, cols = in.count(8) - 2;
    expectCode(jmath_xformDeform_allocateMatrix_(&matrix, rows, cols), {JMATH_ERR_BAD_SHAPE, JSYS_ERR_OUT_OF_MEMORY},
               "allocateMatrix_");
    expectCode(jmath_xformDeform_deallocateMatrix_(&matrix), {}, "deallocateMatrix_");
}

// The codes of the data-driven constructions: the solve's, their own, and
// those of the robust prefit that may come first.
#define DEFORM_AUTO_CODES                                                                                   \
    DEFORM_SOLVE_CODES, JMATH_ERR_DEGENERATE, JMATH_ERR_NO_SMOOTHNESS, JMATH_ERR_NOT_CONVERGED,              \
        JMATH_ERR_BAD_ARGUMENT, JMATH_ERR_NO_CONSENSUS, JMATH_ERR_FEW_POINTS, JMATH_ERR_FEW_POINTS_FOR_ORDER, \
        JSYS_ERR_STOP_REQUESTED

// The leave-one-out queries on a solved object; from moderate input every
// answer they give is finite (the residuals are in destination units, which
// may overflow from huge input), and the effective degrees of freedom, the
// trace of an influence matrix whose eigenvalues lie in [0, 1], lie between
// 0 and the active count (3 from the affine part when the sources span the
// plane, fewer when they do not).
void exerciseLeaveOneOut(const jmath_xformDeform *x, bool moderateInput) {
    // At least one element, so that data() can be relied on to point at real storage when the
    // object has no points.
    std::vector<jmath_vect> residuals(static_cast<size_t>(x->numPoints > 0 ? x->numPoints : 1));
    const int32_t r = jmath_xformDeform_leaveOneOut(x, residuals.data());
    expectCode(r, {DEFORM_SOLVE_CODES}, "leaveOneOut");
    double dof = -1.0;
    const int32_t rd = jmath_xformDeform_getEffectiveDof(x, &dof);
    expectCode(rd, {DEFORM_SOLVE_CODES}, "getEffectiveDof");
    // The two queries must agree on success or failure, except when memory runs out: an injected
    // failure can hit one call and spare the other.
    require(r == JSYS_ERR_OUT_OF_MEMORY || rd == JSYS_ERR_OUT_OF_MEMORY || (r >= 0) == (rd >= 0),
            "leaveOneOut and getEffectiveDof refuse the same objects");
    // The checks on codes above hold for any input; those below judge values and would misfire on
    // input so large or small that plain arithmetic overflows.
    if (!moderateInput) return;
    if (r >= 0) require(finite(residuals), "leave-one-out residuals are finite");
    if (rd < 0) return;
    int32_t active = 0;
    for (int32_t i = 0; i < x->numPoints; ++i) active += x->activeFlags[i] != 0 ? 1 : 0;
    // Rounding of tr(lambda G) on the ends of the range.
    constexpr double kDofSlack = 1e-6;
    // The slack scales with the count: 10 active points allow -0.00001 to 10.00001, while no
    // active points allow exactly 0.
    require(finite(dof) && dof >= -kDofSlack * active && dof <= active * (1.0 + kDofSlack),
            "the effective degrees of freedom lie between 0 and the active count");
}

// Options of a rejection from the input: mostly the defaults, else any
// value (out of range and NaN included) in any field.
jmath_xformDeformRejectOptions rejectOptions(Input &in) {
    jmath_xformDeformRejectOptions o;
    expectCode(jmath_xformDeformRejectOptions_init(&o), {}, "jmath_xformDeformRejectOptions_init");
    // Each optional field costs one flag byte, plus its value if the flag is set. Once the input
    // has run out the flags read as clear, and the fields keep what init gave them.
    if (in.flag()) o.threshold = in.number();
    if (in.flag()) o.madMultiple = in.number();
    if (in.flag()) o.maxRemovedFraction = in.number();
    if (in.flag()) o.criterion = in.count(3);
    if (in.flag()) o.prefit = in.count(3);
    if (in.flag()) o.smoothness = in.number();
    if (in.flag()) o.prefitThreshold = in.number();
    // Set without a flag and limited to 0 to 255, so the seed replaces the default on each call.
    o.seed = in.byte();
    return o;
}

// The chosen-smoothness and rejecting constructions, then the queries on
// what they built and on plain constructions with inactive points.
void runAuto(Input &in) {
    // The three cases build x in different ways and then share the queries at the end. A failed
    // construction returns early, since it leaves nothing to query or destruct.
    const int32_t n = in.count(kMaxPoints);
    const std::vector<jmath_vect> dst = in.points(n), src = in.points(n);
    // Covers both point sets, and stays true for n = 0.
    bool moderateInput = true;
    for (int32_t i = 0; i < n; ++i) {
        moderateInput = moderateInput && orbfuzz::moderate(dst[static_cast<size_t>(i)]) &&
                        orbfuzz::moderate(src[static_cast<size_t>(i)]);
    }
    jmath_xformDeform x;
    int32_t r;
    switch (in.count(2)) {
        case 0: {
            // 0 and 3 are no criterion.
            const int32_t criterion = in.count(3);
            // The -1 marks cannot be mistaken for results, as a smoothness or score reported on
            // success must not be negative. They reveal whether the call wrote to the report.
            jmath_xformDeformSmoothing report{-1.0, -1.0, -1.0};
            r = jmath_xformDeform_constructSmoothed(&x, dst.data(), src.data(), n, criterion,
                                                    in.flag() ? nullptr : &report);
            expectCode(r, {DEFORM_AUTO_CODES}, "constructSmoothed");
            if (r < 0) {
                require(report.smoothness == -1.0 && report.effectiveDof == -1.0 && report.score == -1.0,
                        "a failed choice leaves the report alone");
                return;
            }
            require(finiteSolved(x), "a spline with a chosen smoothness is finite");
            double lambda = -1.0;
            expectCode(jmath_xformDeform_getSmoothness(&x, &lambda), {}, "getSmoothness");
            require(lambda >= 0.0 && finite(lambda), "the chosen smoothness is finite and >= 0");
            // The first alternative covers the call that was given no report. Otherwise the
            // smoothness must equal the object's own exactly, with no tolerance.
            require(report.smoothness == -1.0 || (report.smoothness == lambda && finite(report.effectiveDof) &&
                                                  finite(report.score) && report.score >= 0.0),
                    "the report holds the object's smoothness and finite figures");
            break;
        }
        case 1: {
            const jmath_xformDeformRejectOptions o = rejectOptions(in);
            // Filled with 7, which a mask of 0 and 1 cannot contain, so a write is noticeable. The
            // minimum of one element keeps kept[0] readable when n is 0.
            std::vector<uint8_t> kept(static_cast<size_t>(n > 0 ? n : 1), 7);
            jmath_xformDeformRejectStats stats{};
            stats.removed = -1;
            // Drawn into variables because the checks after the call must know which outputs were
            // really passed.
            const bool wantMask = in.flag(), wantStats = in.flag();
            r = jmath_xformDeform_constructRejecting(&x, dst.data(), src.data(), n, in.flag() ? nullptr : &o,
                                                     wantMask ? kept.data() : nullptr,
                                                     wantStats ? &stats : nullptr);
            expectCode(r, {DEFORM_AUTO_CODES}, "constructRejecting");
            if (r < 0) {
                require(stats.removed == -1 && kept[0] == 7, "a failed rejection leaves its outputs alone");
                return;
            }
            require(finiteSolved(x), "a spline fitted with rejection is finite");
            int32_t removed = 0;
            for (int32_t i = 0; i < n; ++i) {
                // The removed count is rebuilt from the object's own flags, giving the mask and
                // the statistics an independent figure to match.
                const int32_t flag = x.activeFlags[i] != 0 ? 1 : 0;
                removed += 1 - flag;
                require(!wantMask || kept[static_cast<size_t>(i)] == flag, "the kept mask is the active flags");
            }
            // With 12 points at most 8 may be removed; it also means that a set of fewer than 4
            // points must not succeed.
            require(n - removed >= 4, "a rejection leaves at least 4 points");
            // Points dropped by the prefit are part of the total, so removed = 3 allows
            // prefitRemoved from 0 to 3.
            require(!wantStats || (stats.removed == removed && stats.prefitRemoved <= removed &&
                                   stats.prefitRemoved >= 0 && finite(stats.smoothing.smoothness) &&
                                   stats.smoothing.smoothness >= 0.0),
                    "the statistics count the removed points");
            break;
        }
        default: {
            r = jmath_xformDeform_constructPoints(&x, dst.data(), src.data(), n, smoothness(in));
            expectCode(r, {DEFORM_SOLVE_CODES}, "constructPoints");
            if (r < 0) return;
            if (in.flag()) {
                std::vector<int32_t> flags(static_cast<size_t>(n));
                for (auto &f : flags) f = in.byte() < 200 ? 1 : 0;
                // The targets stay the same and only the flags change, so the leave-one-out
                // queries also see objects with inactive points.
                const int32_t ru = jmath_xformDeform_update(&x, dst.data(), flags.data());
                expectCode(ru, {DEFORM_SOLVE_CODES}, "update with flags");
                if (ru < 0) {
                    // Fit only for destruct now.
                    expectCode(jmath_xformDeform_destruct(&x), {}, "destruct");
                    return;
                }
            }
            break;
        }
    }
    // Must precede exerciseObject, which may give x new targets; moderateInput describes only the
    // points drawn in this function.
    exerciseLeaveOneOut(&x, moderateInput);
    if (in.flag()) exerciseObject(&x, in);
    expectCode(jmath_xformDeform_destruct(&x), {}, "destruct");
}

// Op 3 works without a prepared object. The others build x empty, in one step from pairs, or by
// init and update, and then share one examination and one destruct.
void runOne(Input &in) {
    const int32_t op = in.count(3);
    if (op == 3) {
        runFits(in);
        return;
    }
    jmath_xformDeform x;
    int32_t r;
    if (op == 0) {
        r = in.flag() ? jmath_xformDeform_construct(&x) : jmath_xformDeform_constructLSPts(&x);
        expectCode(r, {}, "construct");
    } else if (op == 1) {
        const int32_t n = in.count(kMaxPoints);
        const std::vector<jmath_vect> dst = in.points(n), src = in.points(n);
        r = jmath_xformDeform_constructPoints(&x, dst.data(), src.data(), n, smoothness(in));
        expectCode(r, {DEFORM_SOLVE_CODES}, "constructPoints");
        if (r >= 0) require(finiteSolved(x), "a constructed spline is finite");
    } else {
        r = jmath_xformDeform_construct(&x);
        const int32_t n = in.count(kMaxPoints);
        const std::vector<jmath_vect> control = in.points(n);
        // The result is checked but not stored in r, which still tells that x was constructed.
        // After a failed init the object is therefore examined and destructed all the same.
        expectCode(jmath_xformDeform_init(&x, control.data(), n, smoothness(in)), {DEFORM_SOLVE_CODES}, "init");
        // The object's own count decides, not n, because a failed init need not have taken the
        // points over; update reads one target for each point the object holds.
        if (x.numPoints > 0) {
            const std::vector<jmath_vect> targets = in.points(x.numPoints);
            // If this fails, the object may be left awaiting its targets, and exerciseObject then
            // takes the path for that state.
            expectCode(jmath_xformDeform_update(&x, targets.data(), nullptr), {DEFORM_SOLVE_CODES}, "update");
            require(finiteSolved(x), "an updated spline is finite");
        }
    }
    if (r < 0) return;
    exerciseObject(&x, in);
    expectCode(jmath_xformDeform_destruct(&x), {}, "destruct");
}

void run(Input &in) {
    // Runs before any library object is built, so an injected failure can strike any later
    // allocation. It uses the first two bytes: a first byte of 193 arms site 2 with mode 0, one
    // below 160 arms nothing.
    orbfuzz::armFaults(in);
    runOne(in);
    // After the rest, so that every input that ends before it keeps its
    // meaning.
    if (in.flag()) runAuto(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Declared first so that it is destroyed last: its destructor turns the fault controls off and
    // compares the live counts after run has released its objects.
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in);
    // Broken contracts abort inside the harness, so reaching this point means the run passed; 0 is
    // the normal return value for a libFuzzer target.
    return 0;
}
