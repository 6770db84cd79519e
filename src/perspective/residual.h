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

// The transfer residual H(s) - d of one pair, H from p (m00 .. m21,
// m22 = 1); false, nothing written, when s is on the model's vanishing line
// (|w| below 1e-15, NaN included). One formula for the solver's residuals
// and the fit's own check of its result.
inline bool xformPersp_pairResidual(const double *p, const jmath_vect s, const jmath_vect d, double *rx,
                                    double *ry) {
    const double w = p[6] * s.x + p[7] * s.y + 1.0;
    if (!(std::fabs(w) >= kResidualMinimumW)) return false;
    const double rw = 1.0 / w;
    *rx = (p[0] * s.x + p[1] * s.y + p[2]) * rw - d.x;
    *ry = (p[3] * s.x + p[4] * s.y + p[5]) * rw - d.y;
    return true;
}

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
        if (!xformPersp_pairResidual(p, c.srcPoints[i], c.dstPoints[i], &r[2 * i], &r[2 * i + 1]))
            return JMATH_ERR_DEGENERATE;
    }
    return JMATH_OK;
}

}  // namespace orbnlxf
