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

// The Gauss-Newton sums of the transfer error over the listed pairs, for h
// with h8 = 1 and the Jacobian in h0 .. h7: with iw = 1 / w, a = (x iw,
// y iw, iw), (u, v) the mapped point, r = (u - X, v - Y), bu = -u (a0, a1),
// bv = -v (a0, a1), the terms in this order:
//   a_r a_c (r = 0..2, c <= r), a_r bu_c, a_r bv_c (r = 0..2, c = 0, 1),
//   bu_r bu_c + bv_r bv_c (r = 0, 1, c <= r), -a_r ru, -a_r rv (r = 0..2),
//   -(bu_r ru + bv_r rv) (r = 0, 1), ru^2 + rv^2, and the count of pairs
//   on or behind the vanishing line (w <= 0 or NaN), which add nothing to
//   the others.
// Each term is summed at the eight places of a block of the list (pair k at
// place k mod 8, a pair at a time and in one order of operations), then
// over the places in their order: the same bits on every target.
inline constexpr int32_t kNormalTerms = 31;
void homographyNormal(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                      const int32_t *pairs, int32_t count, double *sums);

}  // namespace orbnlxf
