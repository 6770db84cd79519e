// jmath_xformPoly_mapPoints: the evaluation of polyEval.h over vectors of
// points, compiled once per x86 instruction set (Highway's foreach_target)
// and chosen at run time, with the order fixed outside the loop. The forward
// array is copied to the stack first: the compiler then knows that writing
// the output cannot change it and keeps its broadcasts out of the loop.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "poly/mapPoints.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/lanes.h"
#include "poly/polyEval.h"

#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformPoly.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

// p -> postLinear(P(preLinear(p))), each map only when its flag is set, as
// the object's mapping composes them.
template <int32_t Order>
void mapThroughOrder(const jmath_xformPoly *self, const jmath_vect *in, jmath_vect *out, size_t count) {
    const Df d;
    const ObjectLanes<Order, Df> object(d, *self);
    const auto all = hn::FirstN(d, hn::Lanes(d));
    mapInterleaved(d, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
        object.map(x, y, mx, my);
        return all;
    });
}

}  // namespace

void polyMapLanes(const jmath_xformPoly *self, const jmath_vect *in, jmath_vect *out, size_t count) {
    switch (self->order) {
        case 1: {
            const Df d;
            const AffineLanes<Vd> m = affineLanes(VectorLanes<Df>{d}, self->preLinear);
            const auto all = hn::FirstN(d, hn::Lanes(d));
            mapInterleaved(d, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
                mapAffine(m, x, y, mx, my);
                return all;
            });
            return;
        }
        case 2: return mapThroughOrder<2>(self, in, out, count);
        case 3: return mapThroughOrder<3>(self, in, out, count);
        case 4: return mapThroughOrder<4>(self, in, out, count);
        default: return mapThroughOrder<5>(self, in, out, count);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(polyMapLanes);

// The dispatch names the table in the namespace where HWY_EXPORT left it.
void polyMap(const jmath_xformPoly *xform, const jmath_vect *in, jmath_vect *out, size_t count) {
    HWY_DYNAMIC_DISPATCH(polyMapLanes)(xform, in, out, count);
}

}  // namespace
}  // namespace orbnlxf

// No point of a polynomial object fails: the order is valid by construction
// and the affine maps cannot fail.
extern "C" int32_t jmath_xformPoly_mapPoints(const jmath_xformPoly *xform, const jmath_vect *in, jmath_vect *out,
                                             int32_t count, int32_t *failedCount) {
    if (count > 0) orbnlxf::polyMap(xform, in, out, static_cast<size_t>(count));
    return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
}
#endif  // HWY_ONCE
