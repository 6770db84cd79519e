// jmath_xformPerspective_mapPoints: the formula of perspectiveEval.h over
// vectors of points, compiled once per x86 instruction set (Highway's
// foreach_target) and chosen at run time. Points on or next to the vanishing
// line fail one by one, as mapPoint fails them.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "perspective/mapPoints.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/lanes.h"
#include "perspective/perspectiveEval.h"

#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformPerspective.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {

// Returns the number of points that failed.
size_t perspectiveMapLanes(const jmath_xformPerspective *self, const jmath_vect *in, jmath_vect *out,
                           size_t count) {
    namespace hn = hwy::HWY_NAMESPACE;
    using Df = hn::ScalableTag<double>;
    using Vd = hn::Vec<Df>;
    const Df d;
    const VectorLanes<Df> l{d};
    const PerspectiveRows<Vd> m = perspectiveRows(l, self->matrix);
    return mapInterleaved(d, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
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

HWY_EXPORT(perspectiveMapLanes);

// The dispatch names the table in the namespace where HWY_EXPORT left it.
// Returns the number of points that failed.
size_t perspectiveMap(const jmath_xformPerspective *xform, const jmath_vect *in, jmath_vect *out, size_t count) {
    return HWY_DYNAMIC_DISPATCH(perspectiveMapLanes)(xform, in, out, count);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPerspective_mapPoints(const jmath_xformPerspective *xform, const jmath_vect *in,
                                                    jmath_vect *out, int32_t count, int32_t *failedCount) {
    if (count <= 0) return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
    const size_t failed = orbnlxf::perspectiveMap(xform, in, out, static_cast<size_t>(count));
    return orbnlxf::finishBatch(failed, JMATH_ERR_DEGENERATE, failedCount);
}
#endif  // HWY_ONCE
