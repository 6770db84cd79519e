// Fuzzes the polynomial transform: the coefficient-array functions on
// arrays of any numbers and orders, the fit, and on every fitted object the
// mapping, linearisation, raw coefficients, inversion (with the fit's own
// affine maps and with the fuzzer's), copies, comparison, handles and
// queries.

#include "harness.h"

#include <orbnlxf/xformPoly.h>
#include <orbnlxf/xformRobust.h>

namespace {

using orbfuzz::expectCode;
using orbfuzz::finite;
using orbfuzz::Input;
using orbfuzz::require;

// A full polynomial of order 5 in two variables has 6 * 7 / 2 = 21 terms, so 30 pairs can still
// overdetermine the highest order.
constexpr int32_t kMaxPairs = 30;
// The largest array: order 5.
constexpr int32_t kMaxArray = 43;

void exerciseArrays(Input &in) {
    // Orders outside 1 .. 5 included: they must be refused before any read.
    const int32_t order = in.count(7) - 1;
    double coefs[kMaxArray], dx[kMaxArray], dy[kMaxArray];
    // The whole array is filled whatever the order, so each order up to 5 finds its coefficients
    // set.
    for (double &c : coefs) c = in.number();
    // Derivs_ may refuse the order and leave both arrays unwritten. LinearXform_ is called anyway,
    // and zeroing them first keeps it from being handed values that were never set.
    for (int i = 0; i < kMaxArray; ++i) dx[i] = dy[i] = 0.0;
    int32_t size = 0, minOrder = 0;
    expectCode(jmath_xformPolySize(order, &size), {}, "PolySize");
    // No error code is allowed here, so an order outside 1 to 5 is replaced by 1: 6 becomes 1,
    // while 3 stays 3.
    expectCode(jmath_xformPolyMinOrder_(coefs, order >= 1 && order <= 5 ? order : 1, &minOrder), {}, "MinOrder_");
    const std::initializer_list<int32_t> orderCodes = {JMATH_ERR_BAD_ORDER, JMATH_ERR_UNSUPPORTED};
    const jmath_vect p = in.point();
    jmath_vect q;
    expectCode(jmath_xformPolyMapPoint_(coefs, order, &p, &q), orderCodes, "MapPoint_");
    expectCode(jmath_xformPolyDerivs_(coefs, order, dx, dy), orderCodes, "Derivs_");
    jmath_xformLinear l;
    expectCode(jmath_xformPolyLinearXform_(coefs, order, &p, dx, dy, &l), orderCodes, "LinearXform_");
    // Overwrites coefs, so it comes after the calls that read them.
    expectCode(jmath_xformPolyInitIdentityArray_(coefs, in.count(kMaxArray)), {}, "InitIdentityArray_");

    const int32_t n = in.count(kMaxPairs);
    const std::vector<jmath_vect> dst = in.points(n), src = in.points(n);
    double *block = nullptr;
    int32_t blockSize = -1;
    // The size output is optional, so the fit is tried both with and without it.
    const int32_t r = jmath_xformPolyFit_(dst.data(), src.data(), n, order, &block, in.flag() ? &blockSize : nullptr);
    expectCode(r, {JMATH_ERR_FEW_POINTS_FOR_ORDER, JMATH_ERR_BAD_POINTS, JMATH_ERR_BAD_ORDER, JMATH_ERR_UNSUPPORTED,
                   JSYS_ERR_OUT_OF_MEMORY},
               "PolyFit_");
    if (r >= 0) {
        int32_t expected = 0;
        // The order just fitted gives the number of values to examine in block.
        jmath_xformPolySize(order, &expected);
        require(finite(block, expected), "fitted coefficients are finite");
    }
    // Runs after a refused fit too; block is then still null unless the fit stored something in
    // it.
    jsys_memory_free_internal(&block);
}

// preLinear is examined whatever its flag says, postLinear only when it is in use, and coefs only
// when the count is not 0.
bool finiteObject(const jmath_xformPoly &x) {
    return finite(x.preLinear) && (x.usePostLinear == 0 || finite(x.postLinear)) &&
           (x.coefCount == 0 || finite(x.coefs, x.coefCount));
}

void exerciseObject(jmath_xformPoly *x, Input &in) {
    // A fit of order 2 and more sets both flags (its frames); a caller may
    // set them and the maps as it likes.
    bool ownMaps = true;
    if (in.flag()) {
        ownMaps = false;
        // At order 1 or below the flag is cleared, yet preLinear itself is still replaced.
        x->usePreLinear = x->order > 1 ? 1 : 0;
        jmath_xformLinear_initMatrixTransElements(&x->preLinear, in.number(), in.number(), in.number(), in.number(),
                                                  in.number(), in.number());
    }
    // The flag is drawn before the order is tested, so objects of any order consume it from the
    // input.
    if (in.flag() && x->order > 1) {
        ownMaps = false;
        x->usePostLinear = 1;
        jmath_xformLinear_initMatrixTransElements(&x->postLinear, in.number(), in.number(), in.number(),
                                                  in.number(), in.number(), in.number());
    }
    // Taken after the maps are replaced, because the later checks concern the object as it now
    // stands.
    const bool finiteInput = finiteObject(*x);
    for (int i = 0; i < 2; ++i) {
        const jmath_vect p = in.point();
        jmath_vect q;
        expectCode(jmath_xformPoly_mapPoint(x, &p, &q), {}, "jmath_xformPoly_mapPoint");
        jmath_xformLinear l;
        expectCode(jmath_xformPoly_getLinearXform(x, in.flag() ? nullptr : &p, &l), {JMATH_ERR_NEEDS_POINT},
                   "getLinearXform");
    }
    int32_t isLinear = -1;
    expectCode(jmath_xformPoly_getIsLinear(x, &isLinear), {}, "getIsLinear");
    // getRawCoefs is given no length, so the buffer must hold the largest order.
    double raw[kMaxArray];
    expectCode(jmath_xformPoly_getRawCoefs(x, raw), {JMATH_ERR_BAD_POINTS}, "getRawCoefs");

    jmath_xformPoly inverse;
    expectCode(jmath_xformPoly_construct(&inverse), {}, "construct");
    const int32_t ri = jmath_xformPoly_getInverse(x, &inverse);
    expectCode(ri, {JMATH_ERR_SINGULAR, JMATH_ERR_BAD_POINTS, JSYS_ERR_OUT_OF_MEMORY}, "getInverse");
    if (ri >= 0 && finiteInput && x->order > 1) require(finiteObject(inverse), "an inverse is finite");
    // The frames of a fit invert exactly; maps of the fuzzer's own do not.
    if (ri >= 0 && x->order > 1 && (ownMaps || (x->usePreLinear == 0 && x->usePostLinear == 0))) {
        jmath_xformPoly twice;
        // Under armed faults the copy or the second inversion may fail, and the round trip is then
        // passed over, not reported. Non-finite objects are excused from the comparison, since NaN
        // does not equal itself.
        if (jmath_xformPoly_constructCopy(&twice, &inverse) >= 0) {
            if (jmath_xformPoly_getInverse(&twice, &twice) >= 0) {
                int32_t equal = -1;
                expectCode(jmath_xformPoly_compareEqual(&twice, x, &equal), {}, "compareEqual");
                require(equal == 1 || !finiteInput, "inverting twice gives the object back");
            }
            jmath_xformPoly_destruct(&twice);
        }
    }
    expectCode(jmath_xformPoly_assign(&inverse, x), {JSYS_ERR_OUT_OF_MEMORY}, "assign");
    // Source and target share their coefficients here, so releasing the old array before copying
    // would lose them. The destruct that follows then meets the result.
    expectCode(jmath_xformPoly_assign(&inverse, &inverse), {JSYS_ERR_OUT_OF_MEMORY}, "self-assign");
    jmath_xformPoly_destruct(&inverse);

    orbfuzz::exerciseHandleEntries(x, orbfuzz::HandleEntries<jmath_xformPoly>{
                                              jmath_xformPtrh_constructPoly, jmath_xformPtrh_assignPoly,
                                              jmath_xformPtrhConst_constructPoly,
                                              jmath_xformPtrhConst_assignPoly, jmath_xformPtrhConst_getIsPoly});
    // The first list is empty: mapping a point may not fail for this class.
    orbfuzz::exerciseGeneric(&x->base, in,
                             {{}, {JMATH_ERR_NEEDS_POINT}, {JMATH_ERR_SINGULAR, JMATH_ERR_BAD_POINTS, JSYS_ERR_OUT_OF_MEMORY}});
}

// The robust fit on the same pairs, with options from the input.
void exerciseRobust(Input &in, const std::vector<jmath_vect> &dst, const std::vector<jmath_vect> &src, int32_t n,
                    int32_t order) {
    const jmath_xformRobustOptions o = orbfuzz::robustOptions(in);
    // Each entry starts at a marker value, so a write made before a refusal is noticed.
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0xAB);
    jmath_xformRobustStats stats{};
    jmath_xformPoly x;
    const int32_t r =
        jmath_xformPoly_constructRobust(&x, dst.data(), src.data(), n, order, &o, mask.data(), &stats);
    expectCode(r,
               {JMATH_ERR_BAD_ORDER, JMATH_ERR_UNSUPPORTED, JMATH_ERR_BAD_ARGUMENT, JMATH_ERR_FEW_POINTS_FOR_ORDER,
                JMATH_ERR_BAD_POINTS, JMATH_ERR_SINGULAR, JMATH_ERR_NO_CONSENSUS, JSYS_ERR_OUT_OF_MEMORY,
                JSYS_ERR_STOP_REQUESTED},
               "constructRobust");
    if (r < 0) {
        for (uint8_t m : mask) require(m == 0xAB, "a failed robust fit leaves the mask alone");
        return;
    }
    require(finiteObject(x), "a robust fit is finite");
    orbfuzz::checkRobust(mask, stats, o.threshold);
    expectCode(jmath_xformPoly_destruct(&x), {}, "destruct");
}

void run(Input &in) {
    orbfuzz::armFaults(in);
    if (in.flag()) {
        exerciseArrays(in);
        return;
    }
    // Starts at -1, so that orders outside 1 to 5 reach the constructors as well, which must
    // refuse them.
    const int32_t order = in.count(7) - 1;
    const int32_t n = in.count(kMaxPairs);
    const std::vector<jmath_vect> dst = in.points(n), src = in.points(n);
    jmath_xformPoly x;
    const int32_t r = in.flag() ? jmath_xformPoly_construct(&x)
                                : jmath_xformPoly_constructPoints(&x, dst.data(), src.data(), n, order);
    expectCode(r, {JMATH_ERR_BAD_ORDER, JMATH_ERR_UNSUPPORTED, JMATH_ERR_FEW_POINTS_FOR_ORDER, JMATH_ERR_BAD_POINTS,
                   JSYS_ERR_OUT_OF_MEMORY},
               "constructPoints");
    // Placed before the return on r < 0, so the robust fit also sees pairs and orders that the
    // plain fit refused.
    if (in.flag()) exerciseRobust(in, dst, src, n, order);
    if (r < 0) return;
    require(finiteObject(x), "a fitted object is finite");
    jmath_xformPoly copy;
    if (jmath_xformPoly_constructCopy(&copy, &x) >= 0) {
        int32_t equal = -1;
        expectCode(jmath_xformPoly_compareEqual(&copy, &x, &equal), {}, "compareEqual");
        // There is no exception for NaN as in exerciseObject, because the object has just been
        // required to be finite.
        require(equal == 1, "a copy compares equal");
        jmath_xformPoly_destruct(&copy);
    }
    // Must follow the copy test, since it may replace the maps of x with numbers that are not
    // finite.
    exerciseObject(&x, in);
    expectCode(jmath_xformPoly_destruct(&x), {}, "destruct");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orbfuzz::RunScope scope;
    Input in(data, size);
    run(in);
    return 0;
}
