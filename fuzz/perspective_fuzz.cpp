// Fuzzes the perspective transform: every fit, the bare homography
// functions, and on every object the mapping, linearisation, inverses,
// copies, handles and queries.

#include "harness.h"

#include <orbnlxf/xformPerspective.h>
#include <orbnlxf/xformRobust.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::finite;
using orbfuzz::Input;
using orbfuzz::require;

constexpr int32_t kMaxPairs = 14;

// Adds a matrix overload beside the imported ones. It reads nine doubles in a row from m00, so it
// holds only while jmath_matrix3 stores its elements contiguously with m00 first.
bool finite(const jmath_matrix3 &m) { return orbfuzz::finite(&m.m00, 9); }
// Mapping overflows like any arithmetic: only moderate matrices and points
// promise a finite image.
bool moderate(const jmath_matrix3 &m) {
    const double *v = &m.m00;
    for (int i = 0; i < 9; ++i)
        if (!orbfuzz::moderate(v[i])) return false;
    return true;
}

// Counts the bare functions take as given: any valid one, or one that no
// array matches (negative, the most negative) and that must be refused
// before anything is read.
int32_t bareCount(Input &in, int32_t pairs) {
    // INT32_MIN / 2 - 1 is -1073741825, and twice that is -2147483650, which no int32_t can hold:
    // a size doubled in 32 bits before the sign test would wrap to 2147483646. The last entry, 0,
    // is not negative, so it passes the sign test in case 7 of run.
    static const int32_t kBad[] = {-1, INT32_MIN, INT32_MIN / 2 - 1, 0};
    return in.flag() ? kBad[in.count(3)] : pairs;
}

// Works on an object that is already constructed and stays the caller's to destruct. Its matrix
// can hold any numbers, since the default case of run writes them in directly, so the finiteness
// checks are conditional while the return codes are checked regardless.
void exerciseObject(jmath_xformPerspective *h, Input &in) {
    const bool finiteMatrix = finite(h->matrix);
    const bool moderateMatrix = moderate(h->matrix);
    for (int i = 0; i < 2; ++i) {
        const jmath_vect p = in.point();
        jmath_vect q;
        const int32_t r = jmath_xformPerspective_mapPoint(h, &p, &q);
        expectCode(r, {JMATH_ERR_DEGENERATE}, "jmath_xformPerspective_mapPoint");
        // Both the matrix and the point must be moderate, because products such as 1e300 * 1e300
        // overflow to infinity without any error code. q has no value before the call, so it is
        // read only on success.
        if (r >= 0 && moderateMatrix && orbfuzz::moderate(p)) require(finite(q), "a moderate point maps to a finite one");
        jmath_xformLinear l;
        const int32_t rl = jmath_xformPerspective_getLinearXform(h, &p, &l);
        expectCode(rl, {JMATH_ERR_DEGENERATE}, "jmath_xformPerspective_getLinearXform");
        if (rl >= 0 && moderateMatrix && orbfuzz::moderate(p))
            require(finite(l), "a linearisation from moderate input is finite");
    }
    int32_t flag = -1;
    expectCode(jmath_xformPerspective_getIsLinear(h, &flag), {}, "getIsLinear");
    // Starts at -1, so the rule on singular matrices below applies only once the query itself has
    // written 1.
    int32_t singular = -1;
    expectCode(jmath_xformPerspective_getIsSingular(h, &singular), {}, "getIsSingular");

    jmath_xformPerspective inverse;
    expectCode(jmath_xformPerspective_construct(&inverse), {}, "construct");
    // The target is constructed first and is used again by assign whatever this returns, so a
    // refused inversion must leave it a usable object.
    const int32_t ri = jmath_xformPerspective_getInverse(h, &inverse);
    expectCode(ri, {JMATH_ERR_SINGULAR, JMATH_ERR_NOT_FINITE}, "jmath_xformPerspective_getInverse");
    if (ri >= 0) require(finite(inverse.matrix), "an inverse is finite");
    // Required in one direction only: a matrix that was not reported singular may still be
    // refused, with either of the listed codes.
    if (singular == 1) require(ri == JMATH_ERR_SINGULAR, "a singular matrix has no inverse");
    int32_t equal = -1;
    expectCode(jmath_xformPerspective_assign(&inverse, h), {}, "assign");
    expectCode(jmath_xformPerspective_compareEqual(&inverse, h, &equal), {}, "compareEqual");
    // NaN is unequal to itself, so a matrix that holds one cannot be held to this rule.
    require(equal == 1 || !finiteMatrix, "an assigned copy compares equal");
    jmath_xformPerspective copy;
    expectCode(jmath_xformPerspective_constructCopy(&copy, h), {}, "constructCopy");
    jmath_xformPerspective_destruct(&copy);
    jmath_xformPerspective_destruct(&inverse);

    // Handles: the class's own, then the generic entry points.
    jmath_xformPerspectivePtrh mutableHandle;
    expectCode(jmath_xformPerspectivePtrh_construct(&mutableHandle), {}, "Ptrh_construct");
    // The clone may run out of memory, and the handle is destructed all the same, so a failed
    // clone must leave it fit for destruction.
    expectCode(jmath_xformPerspective_clone(h, &mutableHandle), {JSYS_ERR_OUT_OF_MEMORY}, "clone");
    expectCode(jmath_xformPerspectivePtrh_destruct(&mutableHandle), {}, "Ptrh_destruct");
    jmath_xformPerspectivePtrhConst a, b;
    expectCode(jmath_xformPerspectivePtrhConst_construct(&a), {}, "PtrhConst_construct");
    expectCode(jmath_xformPerspective_cloneConst(h, &a), {JSYS_ERR_OUT_OF_MEMORY}, "cloneConst");
    // When no clone fails, b first takes what a holds, then a clone of its own, which a takes over
    // in turn. Clearing b before a is destructed checks that a can stand without it.
    expectCode(jmath_xformPerspectivePtrhConst_constructCopy(&b, &a), {}, "PtrhConst_constructCopy");
    expectCode(jmath_xformPerspectivePtrhConst_assignClone(&b, h), {JSYS_ERR_OUT_OF_MEMORY}, "PtrhConst_assignClone");
    expectCode(jmath_xformPerspectivePtrhConst_assign(&a, &b), {}, "PtrhConst_assign");
    const jmath_xformPerspective *held = nullptr;
    expectCode(jmath_xformPerspectivePtrhConst_getXformPerspective(&a, &held), {}, "getXformPerspective");
    expectCode(jmath_xformPerspectivePtrhConst_assignNull(&b), {}, "PtrhConst_assignNull");
    jmath_xformPerspectivePtrhConst_destruct(&a);
    jmath_xformPerspectivePtrhConst_destruct(&b);
    jmath_xformPerspectivePtrhConst c;
    // constructClone builds the handle itself, so c may be destructed only on success, unlike
    // mutableHandle, which was constructed before its clone.
    if (jmath_xformPerspectivePtrhConst_constructClone(&c, h) >= 0) jmath_xformPerspectivePtrhConst_destruct(&c);

    orbfuzz::exerciseHandleEntries(h, orbfuzz::HandleEntries<jmath_xformPerspective>{
                                              jmath_xformPtrh_constructPerspective, jmath_xformPtrh_assignPerspective,
                                              jmath_xformPtrhConst_constructPerspective,
                                              jmath_xformPtrhConst_assignPerspective, jmath_xformPtrhConst_getIsPerspective});
    const jmath_char16 *name = nullptr;
    // Must come before the query, which looks the object up under the name stored here.
    expectCode(jmath_xformPerspective_getTypename(h, &name), {}, "getTypename");
    const void *out = nullptr;
    expectCode(jmath_xformPerspective_queryInterfaceByTypename(h, name, &out), {}, "query");
    expectCode(jmath_xformPerspective_queryInterfaceByTypenameFinal(h, u"jmath_xform", &out), {}, "queryFinal");

    // The three lists repeat the codes allowed above for mapping, linearisation and inversion, in
    // that order, with out-of-memory added to the last. Keep both places in step.
    orbfuzz::exerciseGeneric(&h->base, in,
                             {{JMATH_ERR_DEGENERATE},
                              {JMATH_ERR_DEGENERATE},
                              {JMATH_ERR_SINGULAR, JMATH_ERR_NOT_FINITE, JSYS_ERR_OUT_OF_MEMORY}});
}

// The robust fit on the same pairs, with options from the input.
void exerciseRobust(Input &in, const std::vector<jmath_vect> &dst, const std::vector<jmath_vect> &src, int32_t n) {
    const jmath_xformRobustOptions o = orbfuzz::robustOptions(in);
    // The fill value marks entries that were not written: after a refusal each one must still be
    // 0xAB.
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0xAB);
    jmath_xformRobustStats stats{};
    jmath_xformPerspective h;
    const int32_t r = jmath_xformPerspective_constructRobust(&h, dst.data(), src.data(), n, &o, mask.data(), &stats);
    expectCode(r,
               {JMATH_ERR_BAD_ARGUMENT, JMATH_ERR_FEW_POINTS, JMATH_ERR_BAD_POINTS, JMATH_ERR_SINGULAR,
                JMATH_ERR_NO_CONSENSUS, JSYS_ERR_OUT_OF_MEMORY, JSYS_ERR_STOP_REQUESTED},
               "constructRobust");
    if (r < 0) {
        for (uint8_t m : mask) require(m == 0xAB, "a failed robust fit leaves the mask alone");
        return;
    }
    require(finite(h.matrix), "a robust fit is finite");
    orbfuzz::checkRobust(mask, stats, o.threshold);
    expectCode(jmath_xformPerspective_destruct(&h), {}, "destruct");
}

// Cases 0 to 4 and the default build h and go on to the object tests at the end. Cases 5 to 7 try
// the bare functions on plain matrices and return, since h is not constructed there. Faults are
// armed before op is drawn, so the constructors run under them too.
void run(Input &in) {
    orbfuzz::armFaults(in);
    const int32_t op = in.count(8);
    jmath_xformPerspective h;
    int32_t r = -1;
    switch (op) {
        case 0:
            r = jmath_xformPerspective_construct(&h);
            expectCode(r, {}, "construct");
            break;
        case 1: {
            // The unit square onto four points, or four points onto four
            // others (the first four as destinations).
            const std::vector<jmath_vect> p = in.points(4);
            if (in.flag()) {
                const std::vector<jmath_vect> src = in.points(4);
                r = jmath_xformPerspective_construct4Pairs(&h, p.data(), src.data());
                expectCode(r, {JMATH_ERR_NOT_FINITE, JMATH_ERR_SINGULAR, JMATH_ERR_DEGENERATE}, "construct4Pairs");
                if (r >= 0) require(finite(h.matrix), "a four-pair fit is finite");
                break;
            }
            r = jmath_xformPerspective_construct4Points(&h, &p[0], &p[1], &p[2], &p[3]);
            expectCode(r, {JMATH_ERR_NOT_FINITE, JMATH_ERR_SINGULAR, JSYS_ERR_OUT_OF_MEMORY, JMATH_ERR_NOT_CONVERGED},
                       "construct4Points");
            if (r >= 0) require(finite(h.matrix), "a four-point fit is finite");
            break;
        }
        case 2:
        case 3:
        case 4: {
            const int32_t n = in.count(kMaxPairs);
            // These fits take destinations first and sources second, while the bare functions in
            // cases 5 to 7 take sources first. Swapping the two would fit the reverse mapping, and
            // no check here would notice.
            const std::vector<jmath_vect> dst = in.points(n), src = in.points(n);
            if (op == 2) {
                r = jmath_xformPerspective_constructPointsAllowNonUnique(&h, dst.data(), src.data(), n);
                expectCode(r,
                           {JMATH_ERR_FEW_POINTS, JSYS_ERR_OUT_OF_MEMORY, JMATH_ERR_BAD_SHAPE, JMATH_ERR_NOT_CONVERGED,
                            JMATH_ERR_SINGULAR, JMATH_ERR_NOT_FINITE, JSYS_ERR_STOP_REQUESTED},
                           "constructPointsAllowNonUnique");
            } else {
                r = (op == 3 ? jmath_xformPerspective_constructPointsAllowUnique
                             : jmath_xformPerspective_constructPoints)(&h, dst.data(), src.data(), n);
                expectCode(r,
                           {JMATH_ERR_FEW_POINTS, JSYS_ERR_OUT_OF_MEMORY, JMATH_ERR_BAD_SHAPE, JMATH_ERR_NOT_CONVERGED,
                            JMATH_ERR_SINGULAR, JMATH_ERR_DEGENERATE},
                           "constructPointsAllowUnique");
            }
            if (r >= 0) require(finite(h.matrix), "a fit is finite");
            // Runs even when the plain fit was refused. It builds an object of its own, so h and r
            // stay as they were for the end of run.
            if (in.flag()) exerciseRobust(in, dst, src, n);
            break;
        }
        case 5:
        case 6:
        case 7: {
            const int32_t pairs = in.count(kMaxPairs);
            std::vector<jmath_vect> src = in.points(pairs), dst = in.points(pairs);
            // Taken before a fit runs, because the vectors are handed over writable and
            // findHomogNLNorm normalises them in place.
            const bool finiteInput = finite(src) && finite(dst);
            const int32_t count = bareCount(in, pairs);
            jmath_matrix3 m{};
            int32_t rb;
            if (op == 5) {
                rb = jmath_xformPersp_findInitH(src.data(), dst.data(), count, &m);
                expectCode(rb, {JMATH_ERR_BAD_SHAPE, JMATH_ERR_NOT_FINITE, JMATH_ERR_SINGULAR, JMATH_ERR_NOT_CONVERGED,
                                JSYS_ERR_OUT_OF_MEMORY},
                           "findInitH");
            } else if (op == 6) {
                rb = jmath_xformPersp_findHomogNL(src.data(), dst.data(), count, &m);
                expectCode(rb, {JMATH_ERR_BAD_SHAPE, JMATH_ERR_NOT_FINITE, JMATH_ERR_SINGULAR, JMATH_ERR_NOT_CONVERGED,
                                JSYS_ERR_OUT_OF_MEMORY, JMATH_ERR_DEGENERATE},
                           "findHomogNL");
                if (rb == JMATH_ERR_NOT_FINITE) require(!finiteInput, "finite points are never 'not finite'");
            } else {
                jmath_matrix3 sd, dd;
                // Of the replacement counts only the negative ones stop here; 0 goes on, as it
                // cannot exceed the arrays.
                if (count < 0) return;  // normalises in place: the count must match the arrays
                rb = jmath_xformPersp_findHomogNLNorm(src.data(), dst.data(), count, &m, &sd, &dd);
                expectCode(rb, {JMATH_ERR_SINGULAR, JMATH_ERR_DEGENERATE, JMATH_ERR_NOT_CONVERGED, JSYS_ERR_OUT_OF_MEMORY},
                           "findHomogNLNorm");
                if (rb >= 0) require(finite(sd) && finite(dd), "the de-normalisers of a fit are finite");
            }
            if (rb >= 0) require(finite(m), "a bare fit is finite");
            return;
        }
        default:
            r = jmath_xformPerspective_construct(&h);
            // Writes the nine elements directly, m00 to m22, past any test a fit would make. This
            // is how singular and non-finite matrices can reach exerciseObject.
            for (double *e = &h.matrix.m00; e <= &h.matrix.m22; ++e) *e = in.number();
            break;
    }
    if (r < 0) return;
    exerciseObject(&h, in);
    expectCode(jmath_xformPerspective_destruct(&h), {}, "destruct");
}

}  // namespace

// The scope is declared first and so is destroyed last, after Input and the objects of run are
// gone. libFuzzer expects 0 for a normal run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in);
    return 0;
}
