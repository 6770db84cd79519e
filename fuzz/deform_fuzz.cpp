// Fuzzes the deformation transform: construction from pairs, init and
// update with flags, the least-squares fits and the matrices behind them,
// and on every object the mapping, linearisation, inversion (solved on first
// use), copies, identity, comparison, handles and queries.

#include "harness.h"

#include <orbnlxf/xformDeform.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::finite;
using orbfuzz::Input;
using orbfuzz::require;

constexpr int32_t kMaxPoints = 12;
// isSolved of an object between init and its update (xformDeform.h).
constexpr int32_t kAwaitingTargets = 2;

double smoothness(Input &in) { return in.flag() ? 0.0 : in.number(); }

bool finiteSolved(const jmath_xformDeform &x) {
    if (x.isSolved == 0 || x.numPoints == 0) return true;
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
    int32_t isLinear = -1;
    expectCode(jmath_xformDeform_getIsLinear(x, &isLinear), {JMATH_ERR_SINGULAR}, "getIsLinear awaiting");
    require(isLinear == 0, "an object awaiting its targets is not linear");
    jmath_xformDeform other;
    expectCode(jmath_xformDeform_construct(&other), {}, "construct");
    expectCode(jmath_xformDeform_getInverse(x, &other), {JMATH_ERR_SINGULAR}, "getInverse awaiting");
    expectCode(jmath_xformDeform_assign(&other, x), {JSYS_ERR_OUT_OF_MEMORY}, "assign awaiting");
    jmath_xformDeform_destruct(&other);
    jmath_xformPtrh handle;
    expectCode(jmath_xformPtrh_construct(&handle), {}, "jmath_xformPtrh_construct");
    expectCode(jmath_xform_cloneIntoHandle(&x->base, &handle), {JMATH_ERR_SINGULAR, JSYS_ERR_OUT_OF_MEMORY},
               "clone awaiting into handle");
    jmath_xform *held = nullptr;
    require(jmath_xformPtrh_get(&handle, &held) >= 0 && held == nullptr, "nothing handed out");
    jmath_xformPtrh_destruct(&handle);
}

void exerciseObject(jmath_xformDeform *x, Input &in) {
    if (x->isSolved == kAwaitingTargets) {
        exerciseAwaiting(x, in);
        return;
    }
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
    expectCode(jmath_xformDeform_getSmoothness(x, &lambda), {}, "getSmoothness");

    if (x->numPoints > 0 && in.flag()) {
        // New targets and flags for the same control points.
        std::vector<jmath_vect> targets = in.points(x->numPoints);
        std::vector<int32_t> flags(static_cast<size_t>(x->numPoints));
        for (auto &f : flags) f = in.byte() < 200 ? 1 : 0;
        expectCode(jmath_xformDeform_update(x, targets.data(), in.flag() ? nullptr : flags.data()),
                   {DEFORM_SOLVE_CODES}, "update");
        require(finiteSolved(*x), "an updated spline is finite");
    }

    jmath_xformDeform other;
    expectCode(jmath_xformDeform_construct(&other), {}, "construct");
    expectCode(jmath_xformDeform_getInverse(x, &other), {JSYS_ERR_OUT_OF_MEMORY}, "getInverse");
    {
        const jmath_vect p = in.point();
        jmath_vect q;
        expectCode(jmath_xformDeform_mapPoint(&other, &p, &q), {DEFORM_SOLVE_CODES}, "map through the inverse");
        require(finiteSolved(other), "a solved inverse is finite");
    }
    (void)realEq_xfTps(&other, x);
    expectCode(jmath_xformDeform_assign(&other, x), {JSYS_ERR_OUT_OF_MEMORY}, "assign");
    expectCode(jmath_xformDeform_assign(&other, &other), {JSYS_ERR_OUT_OF_MEMORY}, "self-assign");
    jmath_xformDeform copy;
    if (jmath_xformDeform_constructCopy(&copy, x) >= 0) jmath_xformDeform_destruct(&copy);
    if (in.flag()) expectCode(jmath_xformDeform_setToIdentity(&other), {}, "setToIdentity");
    jmath_xformDeform_destruct(&other);

    orbfuzz::exerciseHandleEntries(x, orbfuzz::HandleEntries<jmath_xformDeform>{
                                              jmath_xformPtrh_constructDeform, jmath_xformPtrh_assignDeform,
                                              jmath_xformPtrhConst_constructDeform,
                                              jmath_xformPtrhConst_assignDeform, jmath_xformPtrhConst_getIsDeform});
    orbfuzz::exerciseGeneric(&x->base, in,
                             {{DEFORM_SOLVE_CODES}, {DEFORM_SOLVE_CODES}, {DEFORM_SOLVE_CODES}});
}

void runFits(Input &in) {
    const int32_t n = in.count(kMaxPoints);
    const int32_t m = in.count(kMaxPoints);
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
            jmath_nmmatrix_destruct(&system);
            jmath_nmmatrix_destruct(&eval);
            break;
        }
        case 1: {
            double mean = 0.0;
            std::vector<jmath_vect> fitted(static_cast<size_t>(n));
            const int32_t r = jmath_xformDeform_lsFitPoints(control.data(), n, samples.data(), lines.data(), m,
                                                            &mean, fitted.data());
            expectCode(r, {DEFORM_SOLVE_CODES, JMATH_ERR_FEW_POINTS}, "lsFitPoints");
            if (r >= 0 && finite(control) && finite(samples) && finite(lines)) {
                require(finite(fitted) && finite(mean), "fitted targets from finite points are finite");
            }
            break;
        }
        default: {
            std::vector<double> angles(static_cast<size_t>(m)), weights(static_cast<size_t>(m));
            for (auto &a : angles) a = in.number();
            for (auto &w : weights) w = in.number();
            jmath_xformDeform x;
            const int32_t r = jmath_xformDeform_constructLSPt2Line(&x, control.data(), n, lines.data(),
                                                                   angles.data(), samples.data(), weights.data(), m,
                                                                   smoothness(in));
            expectCode(r, {DEFORM_SOLVE_CODES, JMATH_ERR_FEW_POINTS}, "constructLSPt2Line");
            if (r >= 0) {
                require(finiteSolved(x), "a point-to-line fit is finite");
                exerciseObject(&x, in);
                jmath_xformDeform_destruct(&x);
            }
            break;
        }
    }
    double **matrix = nullptr;
    const int32_t rows = in.count(8) - 2, cols = in.count(8) - 2;
    expectCode(jmath_xformDeform_allocateMatrix_(&matrix, rows, cols), {JMATH_ERR_BAD_SHAPE, JSYS_ERR_OUT_OF_MEMORY},
               "allocateMatrix_");
    expectCode(jmath_xformDeform_deallocateMatrix_(&matrix), {}, "deallocateMatrix_");
}

void run(Input &in) {
    orbfuzz::armFaults(in);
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
        expectCode(jmath_xformDeform_init(&x, control.data(), n, smoothness(in)), {DEFORM_SOLVE_CODES}, "init");
        if (x.numPoints > 0) {
            const std::vector<jmath_vect> targets = in.points(x.numPoints);
            expectCode(jmath_xformDeform_update(&x, targets.data(), nullptr), {DEFORM_SOLVE_CODES}, "update");
            require(finiteSolved(x), "an updated spline is finite");
        }
    }
    if (r < 0) return;
    exerciseObject(&x, in);
    expectCode(jmath_xformDeform_destruct(&x), {}, "destruct");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in);
    return 0;
}
