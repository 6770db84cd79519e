// The radial-kernel sums of the spline, one home for mapping, linearisation
// and the batch path.
//
// For n centres q_i (the control points in the input frame) and a query point
// (u, v) of that frame, with d_i = (u - q_i.x)^2 + (v - q_i.y)^2:
//
//   kernelSum:          X = sum_i wx_i K(d_i),  Y = sum_i wy_i K(d_i),
//                       K(d) = d ln d / ln 2 for d >= kKernelGuard, else 0;
//   kernelGradientSum:  the partial derivatives of those sums in u and v,
//                       sum_i w_i g_i (u - q_i.x) and sum_i w_i g_i (v - q_i.y),
//                       g_i = (ln d_i + 1) 2 / ln 2, terms with
//                       d_i <= kGradientGuard left out.
//
// Cost: n logarithms and a few multiply-adds per term; nothing is allocated.
// The sums run in SIMD lanes where the processor has them (chosen at run
// time), with a vector logarithm of at most 4 ulps, so they differ from a sum
// in index order with std::log by rounding only: each partial sum adds at
// most n / 2 terms (n / 16 with AVX-512), so the error stays within
// (n / 2 + a few) ulps of the sum of the terms' magnitudes. NaN in a query point gives NaN in every sum (the
// derivative guard does not drop a NaN distance); infinite distances follow
// IEEE arithmetic as std::log would. n <= 0 gives zeros without reading the
// arrays.
#pragma once

#include "framework/thresholds.h"

#include <orbmath/orbmath.h>
#include <orbnlxf/xformDeform.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orbnlxf {

// Squared distance (absolute, in the unit-sized input frame) below which a
// kernel term is 0: the limit of d ln d at 0, reached well before d ln d
// would lose its digits.
constexpr double kKernelGuard = kRoundingLevel;
// Squared distance at or below which a derivative term is left out: the
// query point sits on the centre, where the derivative's limit is 0.
constexpr double kGradientGuard = 1e-30;
// 1 / ln 2 and 2 / ln 2: K is d log2 d and dK/dd = (ln d + 1) / ln 2.
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kTwoInvLn2 = 2.8853900817779268;

// One kernel value, in scalar arithmetic (system and evaluation matrices).
inline double tpsKernel(double d) { return d >= kKernelGuard ? d * std::log(d) * kInvLn2 : 0.0; }

struct KernelSums {
    double x;
    double y;
};

struct KernelGradient {
    double xu;  // dX/du
    double xv;  // dX/dv
    double yu;  // dY/du
    double yv;  // dY/dv
};

KernelSums kernelSum(const jmath_vect *centres, const double *wx, const double *wy, int32_t n, double u,
                     double v);
KernelGradient kernelGradientSum(const jmath_vect *centres, const double *wx, const double *wy, int32_t n,
                                 double u, double v);

// Maps in[0 .. count-1] into out (in place allowed) through a solved spline,
// one SIMD lane per query point: the frames of deformEval.h around kernel
// sums over the centres in index order, in two partial sums (even and odd
// centres) per lane, with the terms of kernelSum. The set-up per point and
// the loads of the centres are shared by the lanes, which is what makes it
// cheaper per term than kernelSum; the sums differ from kernelSum's by
// rounding only (their order of addition differs), within (n / 2 + a few)
// ulps of the sum of the terms' magnitudes. Allocates nothing.
void kernelMapPoints(const jmath_xformDeform *self, const jmath_vect *in, jmath_vect *out, size_t count);

// The instruction set the two sums run on in this process, by its Highway
// name ("AVX2", "AVX3", "EMU128", ...): for tests and benchmark notes.
const char *kernelTarget();

}  // namespace orbnlxf
