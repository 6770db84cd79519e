// The robust homography fit's residuals of whole blocks of pairs, in the SIMD
// lanes of the processor (chosen at run time).
//
//   w = h6 x + h7 y + h8,  e = (h0 x + h1 y + h2 - X w, h3 x + h4 y + h5 - Y w),
//   r2 = |e|^2 / max(w, 0)^2
//
// for the blocks * robust::kBlock pairs (sx, sy) -> (dx, dy) from the
// pointers on: the squared transfer distance where w > 0, +inf (or NaN, for
// e = 0) where w <= 0 or NaN. Only adds, multiplies and one division per pair, in one
// order and unfused, so every target gives the bits of the same scalar
// arithmetic: the fit does not depend on the processor it runs on.
#pragma once

#include "robust/engine.h"

namespace orbnlxf {

void homographyResiduals(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                         int32_t blocks, double *r2);

// The same residuals tallied against t2 instead of stored, for the first
// `pairs` of the blocks (the rest do not count): consistent[b] the number
// of block b's pairs with r2 < t2, and within[k] += the r2 of those at
// place k of their block, block after block. Each place sums on its own,
// so these too are the bits of the scalar arithmetic on every target.
void homographyConsistent(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                          int32_t blocks, int32_t pairs, double t2, double *within, int32_t *consistent);

}  // namespace orbnlxf
