// The perspective grid maps: the formula of perspectiveEval.h over vectors of
// grid points, compiled once per x86 instruction set and chosen at run time.
// Along a row y is constant, so the row's terms m_01 y, m_11 y and m_21 y are
// formed once a row by the compiler; each point still forms its own
// m_00 x + m_01 y + m_02 in the batch's order, so that the images are the
// batch's bits, which a running sum along the row would not give.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "perspective/grid.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/gridLanes.h"
#include "framework/lanes.h"
#include "perspective/perspectiveEval.h"

#include "framework/grid.h"

#include <orbnlxf/xformGrid.h>
#include <orbnlxf/xformPerspective.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// Returns the number of points that failed.
size_t perspectiveGridLanes(const jmath_xformPerspective *self, const jmath_xformGrid &g, const GridTarget &t) {
    namespace hn = hwy::HWY_NAMESPACE;
    using Df = hn::ScalableTag<double>;
    using Vd = hn::Vec<Df>;
    const Df d;
    const VectorLanes<Df> l{d};
    const PerspectiveRows<Vd> m = perspectiveRows(l, self->matrix);
    return mapGridColumns<true>(d, g, t, 0, static_cast<size_t>(g.width), [&](size_t, Vd x, Vd y, Vd &mx, Vd &my) {
        Vd xn, yn, w;
        const auto ok = perspectiveProject(l, m, x, y, xn, yn, w);
        perspectiveDivide(l, xn, yn, w, mx, my);
        return ok;
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(perspectiveGridLanes);

int32_t perspectiveGrid(const jmath_xformPerspective *xform, const jmath_xformGrid &g, const GridTarget &t,
                        int32_t *failedCount) {
    const size_t failed = HWY_DYNAMIC_DISPATCH(perspectiveGridLanes)(xform, g, t);
    return finishBatch(failed, JMATH_ERR_DEGENERATE, failedCount);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPerspective_mapGrid(const jmath_xformPerspective *xform, const jmath_xformGrid *grid,
                                                  jmath_vect *out, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPoints(xform, grid, out, &t);
    if (result < 0) return result;
    return orbnlxf::perspectiveGrid(xform, *grid, t, failedCount);
}

extern "C" int32_t jmath_xformPerspective_mapGridPlanes(const jmath_xformPerspective *xform,
                                                        const jmath_xformGrid *grid, float *mapX, float *mapY,
                                                        int32_t stride, int32_t *failedCount) {
    orbnlxf::GridTarget t;
    const int32_t result = orbnlxf::checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    return orbnlxf::perspectiveGrid(xform, *grid, t, failedCount);
}
#endif  // HWY_ONCE
