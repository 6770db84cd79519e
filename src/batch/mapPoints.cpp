// jmath_xformBatch_mapPoints: the one place that knows every class. An object
// of one of the library's classes goes to its class's batch entry point; any
// other transform is mapped one generic call per point.

#include "deform/spline.h"
#include "framework/batch.h"

#include <orbnlxf/xformBatch.h>

#include <limits>

int32_t orbnlxf::readyToMap(const jmath_xform *xform) {
    if (const jmath_xformDeform *d = orbnlxf::deformObjectOf(xform)) return orbnlxf::xformDeform_ensureSolved(d);
    return JMATH_OK;
}

extern "C" int32_t jmath_xformBatch_mapPoints(const jmath_xform *xform, const jmath_vect *in, jmath_vect *out,
                                              int32_t count, int32_t *failedCount) {
    if (const jmath_xformPerspective *p = orbnlxf::perspectiveObjectOf(xform))
        return jmath_xformPerspective_mapPoints(p, in, out, count, failedCount);
    if (const jmath_xformPoly *p = orbnlxf::polyObjectOf(xform))
        return jmath_xformPoly_mapPoints(p, in, out, count, failedCount);
    if (const jmath_xformPolar *p = orbnlxf::polarObjectOf(xform))
        return jmath_xformPolar_mapPoints(p, in, out, count, failedCount);
    if (const jmath_xformDeform *p = orbnlxf::deformObjectOf(xform))
        return jmath_xformDeform_mapPoints(p, in, out, count, failedCount);

    // A class of another library may not allow in and out to be one point:
    // each point is copied before it is mapped.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int32_t first = JMATH_OK;
    size_t failed = 0;
    for (int32_t i = 0; i < count; ++i) {
        const jmath_vect p = in[i];
        jmath_vect q;
        const int32_t result = jmath_xform_mapPoint(xform, &p, &q);
        if (result < 0) {
            if (failed++ == 0) first = result;
            q = jmath_vect{nan, nan};
        }
        out[i] = q;
    }
    return orbnlxf::finishBatch(failed, first, failedCount);
}
