// The frame the robust fits work in: each point set centred on its centroid
// and scaled to a mean distance of sqrt(2) from it, so that solvers see
// unit-sized numbers and the threshold becomes threshold * scale.
#pragma once

#include <orbmath/orbmath.h>

#include <cstdint>

namespace orbnlxf::robust {

// normalised = (p - centre) * scale.
struct Frame {
    double cx, cy, scale;
};

// The frame of points[0 .. count-1], count >= 1, over the whole double
// range (the sums run on coordinates divided by the largest magnitude).
//   JMATH_ERR_BAD_POINTS  a NaN or infinite coordinate;
//   JMATH_ERR_DEGENERATE  all points coincide (spread below 1e-15 of their
//                         magnitude);
//   JMATH_ERR_SINGULAR    a spread too large or too small for its
//                         reciprocal to be a double.
int32_t findFrame(const jmath_vect *points, int32_t count, Frame *frame);

// The frames of both sets of a fit, screened as every robust fit screens
// them: JMATH_ERR_BAD_POINTS when either set has a non-finite coordinate,
// else JMATH_ERR_SINGULAR when either spread has no double reciprocal, else
// JMATH_ERR_NO_CONSENSUS when either set collapses to one point (no sample
// can then be solved).
int32_t findFrames(const jmath_vect *src, const jmath_vect *dst, int32_t count, Frame *srcFrame, Frame *dstFrame);

// out[i] = normalised points[i]; out may be points.
void applyFrame(const Frame &frame, const jmath_vect *points, int32_t count, jmath_vect *out);

}  // namespace orbnlxf::robust
