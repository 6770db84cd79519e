// The transfer-error model the nonlinear homography fit minimises.
#pragma once

#include "framework/thresholds.h"

#include <orbmthc/orbmthc.h>
#include <orbnlxf/xformHandles.h>

#include <cmath>

namespace orbnlxf {

// What the residual function reads through the solver.
struct xformPersp_fitContext {
    const jmath_vect *srcPoints;
    const jmath_vect *dstPoints;
    int32_t srcCount;
    int32_t dstCount;
};

// A source point whose w falls below this is on the model's vanishing line:
// absolute, in the normalised frame, where w is 1 away from that line.
constexpr double kResidualMinimumW = kRoundingLevel;

// r[2i], r[2i+1] = H(src[i]) - dst[i], H from the first row of the parameters
// (m00 .. m21, m22 = 1), r the first row of the residuals. Linear in the
// count; allocates nothing. Stops with JMATH_ERR_DEGENERATE at the first point
// whose |w| is below 1e-15 (NaN included), the earlier residuals written.
inline int32_t xformPersp_residual(jmath_levmarqsolve *, const jmath_nmmatrix *parameters,
                                   jmath_nmmatrix *residuals, void *context) {
    const xformPersp_fitContext &c = *static_cast<const xformPersp_fitContext *>(context);
    const double *p = parameters->rows[0];
    double *r = residuals->rows[0];
    for (int32_t i = 0; i < c.srcCount; ++i) {
        const double x = c.srcPoints[i].x, y = c.srcPoints[i].y;
        const double w = p[6] * x + p[7] * y + 1.0;
        if (!(std::fabs(w) >= kResidualMinimumW)) return JMATH_ERR_DEGENERATE;
        const double rw = 1.0 / w;
        r[2 * i] = (p[0] * x + p[1] * y + p[2]) * rw - c.dstPoints[i].x;
        r[2 * i + 1] = (p[3] * x + p[4] * y + p[5]) * rw - c.dstPoints[i].y;
    }
    return JMATH_OK;
}

}  // namespace orbnlxf
