// jmath_xformDeform_mapPoints: an unsolved object is solved first, once, as
// mapPoint solves it; the points then go through the kernel's batch mapping,
// one SIMD lane per point (deform/kernel.cpp).

#include "deform/kernel.h"
#include "deform/spline.h"

#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformDeform.h>

#include <cstddef>

extern "C" int32_t jmath_xformDeform_mapPoints(const jmath_xformDeform *xform, const jmath_vect *in,
                                               jmath_vect *out, int32_t count, int32_t *failedCount) {
    if (count <= 0) return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
    const int32_t result = orbnlxf::xformDeform_ensureSolved(xform);
    if (result < 0) return orbnlxf::failWholeBatch(out, count, result, failedCount);
    orbnlxf::kernelMapPoints(xform, in, out, static_cast<size_t>(count));
    return orbnlxf::finishBatch(0, JMATH_OK, failedCount);
}
