// The polynomial grid maps: the evaluation of polyEval.h over vectors of grid
// points, compiled once per x86 instruction set and chosen at run time, with
// the order fixed outside the loop and the array copied to the stack (as the
// batch does, so that the stores cannot be taken to change it). Every point
// is evaluated whole, in the batch's order: the images are the batch's bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "poly/grid.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/gridLanes.h"
#include "framework/lanes.h"
#include "poly/polyEval.h"

#include "framework/grid.h"

#include <orbnlxf/xformGrid.h>
#include <orbnlxf/xformPoly.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

template <int32_t Order>
void gridThroughOrder(const jmath_xformPoly *self, const jmath_xformGrid &g, const GridTarget &t) {
    const Df d;
    const VectorLanes<Df> l{d};
    double coefs[polyArraySize(kMaxPolyOrder)];
    for (int32_t k = 0; k < polyArraySize(Order); ++k) coefs[k] = self->coefs[k];
    const CoefLanes<Df> cx{d, coefs}, cy{d, coefs + 1};
    const bool pre = self->usePreLinear != 0, post = self->usePostLinear != 0;
    const AffineLanes<Vd> preMap = affineLanes(l, self->preLinear), postMap = affineLanes(l, self->postLinear);
    const auto all = hn::FirstN(d, hn::Lanes(d));
    mapGridColumns<false>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
        if (pre) mapAffine(preMap, x, y, x, y);
        evaluateOrder<Order>(cx, cy, x, y, mx, my);
        if (post) mapAffine(postMap, mx, my, mx, my);
        return all;
    });
}

}  // namespace

void polyGridLanes(const jmath_xformPoly *self, const jmath_xformGrid &g, const GridTarget &t) {
    switch (self->order) {
        case 1: {
            const Df d;
            const AffineLanes<Vd> m = affineLanes(VectorLanes<Df>{d}, self->preLinear);
            const auto all = hn::FirstN(d, hn::Lanes(d));
            mapGridColumns<false>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
                mapAffine(m, x, y, mx, my);
                return all;
            });
            return;
        }
        case 2: return gridThroughOrder<2>(self, g, t);
        case 3: return gridThroughOrder<3>(self, g, t);
        case 4: return gridThroughOrder<4>(self, g, t);
        default: return gridThroughOrder<5>(self, g, t);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(polyGridLanes);

// No point of a polynomial object fails.
int32_t polyGrid(const jmath_xformPoly *xform, const jmath_xformGrid &g, const GridTarget &t, int32_t *failedCount) {
    HWY_DYNAMIC_DISPATCH(polyGridLanes)(xform, g, t);
    return finishBatch(0, JMATH_OK, failedCount);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPoly_mapGrid(const jmath_xformPoly *xform, const jmath_xformGrid *grid, jmath_vect *out,
                                           int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return orbnlxf::polyGrid(xform, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformPoly_mapGridPlanes(const jmath_xformPoly *xform, const jmath_xformGrid *grid,
                                                 float *mapX, float *mapY, int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::polyGrid(xform, *grid, t, failedCount);
}
#endif  // HWY_ONCE
