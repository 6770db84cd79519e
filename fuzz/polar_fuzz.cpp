// Fuzzes the polar transform: annuli of any numbers, compositions with
// affine maps, inversion, mapping, linearisation, area and rectangle
// conversion, copies, handles and queries, on valid and invalid objects.

#include "harness.h"

#include <orbnlxf/xformPolar.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::finite;
using orbfuzz::Input;
using orbfuzz::moderate;
using orbfuzz::require;

// Fills the annulus with unfiltered input, so the radii may be negative or out of order.
// allModerate can only turn from true to false, so the caller sets it to true first.
jmath_xformPolarAnnulus annulus(Input &in, bool &allModerate) {
    jmath_xformPolarAnnulus a;
    // The order of this list decides which input number reaches which field; changing it changes
    // what saved inputs mean.
    double *fields[6] = {&a.centerX, &a.centerY, &a.innerRadius, &a.outerRadius, &a.startAngle, &a.endAngle};
    for (double *f : fields) {
        *f = in.number();
        allModerate = allModerate && moderate(*f);
    }
    a.isAngleIncreasing = in.flag() ? 1 : 0;
    a.extraFlag = in.byte();
    return a;
}

// The object's working fields feed every output; on moderate ones (and a
// moderate radius well away from 0) plain arithmetic stays finite.
bool moderateObject(const jmath_xformPolar &x) {
    // Radii are compared by magnitude, so negative ones pass, while a NaN fails the comparisons.
    // Only x.outerRadius has the lower bound of 1e-10; the radius kept in x.annulus is bounded
    // from above alone.
    return moderate(x.centerX) && moderate(x.centerY) && moderate(x.outerRadius) && moderate(x.startAngle) &&
           moderate(x.endAngle) && moderate(x.annulus.outerRadius) && moderate(x.annulus.startAngle) &&
           std::fabs(x.outerRadius) >= 1e-10 && std::fabs(x.annulus.outerRadius) <= 1e10 &&
           std::fabs(x.outerRadius) <= 1e10;
}

void exercise(jmath_xformPolar *x, Input &in) {
    const bool mod = moderateObject(*x);
    for (int i = 0; i < 2; ++i) {
        const jmath_vect p = in.point();
        // Adds a limit on the point to those on the object: at 1e10 a squared coordinate is 1e20,
        // far from overflow.
        const bool check = mod && moderate(p) && std::fabs(p.x) <= 1e10 && std::fabs(p.y) <= 1e10;
        jmath_vect q;
        const int32_t r = jmath_xformPolar_mapPoint(x, &p, &q);
        expectCode(r, {JMATH_ERR_SINGULAR}, "jmath_xformPolar_mapPoint");
        if (r >= 0 && check) require(finite(q), "a moderate point maps to a finite one");
        jmath_xformLinear l;
        const int32_t rl = jmath_xformPolar_getLinearXform(x, &p, &l);
        expectCode(rl, {JMATH_ERR_SINGULAR}, "jmath_xformPolar_getLinearXform");
        if (rl >= 0 && check) require(finite(l), "a moderate linearisation is finite");
        double area = 0.0;
        const double a = in.number();
        const int32_t ra = jmath_xformPolar_mapArea(x, &p, a, &area);
        expectCode(ra, {JMATH_ERR_SINGULAR}, "jmath_xformPolar_mapArea");
        // The area is an input of its own, so it needs the same limit beside those on the object
        // and the point.
        if (ra >= 0 && check && moderate(a) && std::fabs(a) <= 1e10) require(finite(area), "a moderate area is finite");
    }
    int32_t isLinear = -1;
    expectCode(jmath_xformPolar_getIsLinear(x, &isLinear), {JMATH_ERR_SINGULAR}, "getIsLinear");
    jmath_xformPolarRect rect{in.int32(), in.int32(), in.int32(), in.int32()};
    // Arbitrary 32-bit values mostly give extreme rectangles. With the flag set, the first two
    // values start at -100 and the last two at 0, all of them small, so ordinary rectangles are
    // tried too.
    if (in.flag()) rect = jmath_xformPolarRect{in.count(200) - 100, in.count(200) - 100, in.count(100), in.count(100)};
    jmath_xformPolarAnnulus covered;
    expectCode(jmath_xformPolar_mapRectToAnnulus(x, &rect, &covered), {JMATH_ERR_UNSUPPORTED, JMATH_ERR_SINGULAR},
               "mapRectToAnnulus");

    jmath_xformPolar other;
    expectCode(jmath_xformPolar_constructCopy(&other, x), {}, "constructCopy");
    expectCode(jmath_xformPolar_getInverse(x, &other), {JMATH_ERR_SINGULAR}, "getInverse");
    // Source and target are one object, so the call must read what it needs before overwriting it.
    // It runs even when the inversion above was refused, on whatever other then holds.
    expectCode(jmath_xformPolar_getInverse(&other, &other), {JMATH_ERR_SINGULAR}, "getInverse in place");
    jmath_xformLinear linear;
    jmath_xformLinear_initMatrixTransElements(&linear, in.number(), in.number(), in.number(), in.number(), in.number(),
                                              in.number());
    if (in.flag()) {
        const double angle = in.number(), scale = in.number();
        // One angle and one scale for both axes make a uniform map, to get past the refusal with
        // JMATH_ERR_NONUNIFORM_SCALE. The translation set above stays, as only the matrix is
        // passed.
        jmath_matrix_initRotationScale(&linear.matrix, &angle, &angle, scale, scale);
    }
    expectCode(jmath_xformPolar_assignCompose(&other, x, &linear), {JMATH_ERR_SINGULAR, JMATH_ERR_NONUNIFORM_SCALE},
               "assignCompose");
    expectCode(jmath_xformPolar_assign(&other, x), {}, "assign");
    jmath_xformPolar_destruct(&other);

    orbfuzz::exerciseHandleEntries(x, orbfuzz::HandleEntries<jmath_xformPolar>{
                                              jmath_xformPtrh_constructPolar, jmath_xformPtrh_assignPolar,
                                              jmath_xformPtrhConst_constructPolar,
                                              jmath_xformPtrhConst_assignPolar, jmath_xformPtrhConst_getIsPolar});
    orbfuzz::exerciseGeneric(&x->base, in,
                             {{JMATH_ERR_SINGULAR}, {JMATH_ERR_SINGULAR}, {JMATH_ERR_SINGULAR, JSYS_ERR_OUT_OF_MEMORY}});
}

// Applies a few steps to a single object, each on the result of the last, so exercise can meet
// states that no single call produces. A refused step does not end the loop, so the object must
// stay usable after it.
void run(Input &in) {
    orbfuzz::armFaults(in);
    jmath_xformPolar x;
    expectCode(jmath_xformPolar_construct(&x), {}, "construct");
    const int32_t steps = in.count(3);
    for (int32_t i = 0; i < steps; ++i) {
        bool allModerate = true;
        const jmath_xformPolarAnnulus a = annulus(in, allModerate);
        switch (in.count(2)) {
            case 0:
                expectCode(jmath_xformPolar_assignAnnulus(&x, &a), {}, "assignAnnulus");
                break;
            case 1:
                expectCode(jmath_xformPolar_getInverse(&x, &x), {JMATH_ERR_SINGULAR}, "getInverse");
                break;
            default: {
                jmath_xformLinear linear;
                const double angle = in.number(), scale = in.number();
                // Starts from the identity with a translation, then has its matrix replaced by a
                // rotation with one scale.
                jmath_xformLinear_initMatrixTransElements(&linear, 1, 0, 0, 1, in.number(), in.number());
                jmath_matrix_initRotationScale(&linear.matrix, &angle, &angle, scale, scale);
                expectCode(jmath_xformPolar_assignCompose(&x, &x, &linear),
                           {JMATH_ERR_SINGULAR, JMATH_ERR_NONUNIFORM_SCALE}, "assignCompose in place");
                break;
            }
        }
    }
    exercise(&x, in);
    expectCode(jmath_xformPolar_destruct(&x), {}, "destruct");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in);
    return 0;
}
