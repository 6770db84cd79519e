// jmath_xformPolar_mapPoints: the polar formula of polarEval.h over vectors
// of points, compiled once per x86 instruction set (Highway's foreach_target)
// and chosen at run time.
//
// The vector sine and cosine hold their accuracy only up to |theta| = 39000;
// a vector with an angle beyond that, or a non-finite one, is mapped lane by
// lane with the C library's functions, exactly as mapPoint maps it.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "polar/mapPoints.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "framework/lanes.h"
#include "polar/polarEval.h"

#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformPolar.h>

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace orbnlxf {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Df = hn::ScalableTag<double>;
using Vd = hn::Vec<Df>;

}  // namespace

// Maps the points of a valid object; never fails a point.
void polarMapLanes(const jmath_xformPolar *xform, const jmath_vect *in, jmath_vect *out, size_t count) {
    const Df d;
    const VectorLanes<Df> l{d};
    const PolarFields<Vd> f{hn::Set(d, xform->centerX), hn::Set(d, xform->centerY), hn::Set(d, xform->outerRadius),
                            hn::Set(d, xform->startAngle)};
    const auto all = hn::FirstN(d, hn::Lanes(d));
    if (xform->isInverse == 0) {
        mapInterleaved(d, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
            polarForward(l, f, x, y, mx, my);
            return all;
        });
        return;
    }
    const PolarFields<double> scalar{xform->centerX, xform->centerY, xform->outerRadius, xform->startAngle};
    const Vd range = hn::Set(d, kVectorTrigRange);
    mapInterleaved(d, in, out, count, [&](Vd x, Vd y, Vd &mx, Vd &my) {
        polarInverse(l, f, x, y, mx, my);
        if (HWY_UNLIKELY(!hn::AllTrue(d, hn::Le(hn::Abs(polarInverseAngle(f, x)), range)))) {
            constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
            double px[kMaxLanes], py[kMaxLanes], qx[kMaxLanes], qy[kMaxLanes];
            hn::StoreU(x, d, px);
            hn::StoreU(y, d, py);
            for (size_t j = 0; j < hn::Lanes(d); ++j) polarInverse(ScalarLanes{}, scalar, px[j], py[j], qx[j], qy[j]);
            mx = hn::LoadU(d, qx);
            my = hn::LoadU(d, qy);
        }
        return all;
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orbnlxf
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orbnlxf {
namespace {

HWY_EXPORT(polarMapLanes);

// The dispatch names the table in the namespace where HWY_EXPORT left it.
void polarMap(const jmath_xformPolar *xform, const jmath_vect *in, jmath_vect *out, size_t count) {
    HWY_DYNAMIC_DISPATCH(polarMapLanes)(xform, in, out, count);
}

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformPolar_mapPoints(const jmath_xformPolar *xform, const jmath_vect *in, jmath_vect *out,
                                              int32_t count, int32_t *failedCount) {
    if (count <= 0) return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
    if (!orbnlxf::polarIsValid(xform))
        return orbnlxf::failWholeBatch(out, count, JMATH_ERR_SINGULAR, failedCount);
    orbnlxf::polarMap(xform, in, out, static_cast<size_t>(count));
    return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
}
#endif  // HWY_ONCE
