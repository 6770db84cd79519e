// The deformation's linearity test and tangent affine map.

#include "deform/kernel.h"
#include "deform/spline.h"

#include <cmath>

namespace {

// Radial weights of at least this magnitude make the object nonlinear: the
// double just below 1e-10, so that a weight of exactly 1e-10 already counts.
constexpr double kLinearWeightBound = 9.999999999999999e-11;

}  // namespace

extern "C" {

int32_t jmath_xformDeform_getIsLinear(const jmath_xformDeform *self, int32_t *isLinear) {
    *isLinear = 0;
    const int32_t result = orbnlxf::xformDeform_ensureSolved(self);
    if (result < 0) return result;
    const int32_t n = self->numPoints;
    // Phrased as the condition to go on: a NaN weight is not negligible.
    for (int32_t i = 0; i < n; ++i) {
        if (!(std::fabs(self->xCoeffs[i]) <= kLinearWeightBound)) return result;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!(std::fabs(self->yCoeffs[i]) <= kLinearWeightBound)) return result;
    }
    *isLinear = 1;
    return result;
}

// The Jacobian in the frames is the affine part plus the kernel terms'
// derivatives; the two frames scale it by outScale * inScale. The
// translation is taken from the mapped point itself, so the affine map
// passes through the transform's image of `at` exactly.
int32_t jmath_xformDeform_getLinearXform(const jmath_xformDeform *self, const jmath_vect *at,
                                         jmath_xformLinear *out) {
    int32_t result = orbnlxf::xformDeform_ensureSolved(self);
    if (result < 0) return result;
    const double *affine = self->affine;
    double a = affine[1], b = affine[2], c = affine[4], e = affine[5];
    const int32_t n = self->numPoints;
    double k = 1.0;
    if (n > 0) {
        jmath_vect q;
        result = jmath_vect_init(&q, (at->x - self->inCenterX) * self->inScale,
                                 (at->y - self->inCenterY) * self->inScale);
        if (result < 0) return result;
        const orbnlxf::KernelGradient g =
            orbnlxf::kernelGradientSum(self->normControlPoints, self->xCoeffs, self->yCoeffs, n, q.x, q.y);
        a += g.xu;
        b += g.xv;
        c += g.yu;
        e += g.yv;
        k = self->outScale * self->inScale;
    }
    jmath_xformLinear linear;
    linear.matrix.a00 = k * a;
    linear.matrix.a01 = k * b;
    linear.matrix.a10 = k * c;
    linear.matrix.a11 = k * e;
    jmath_vect image, through;
    result = jmath_xformDeform_mapPoint(self, at, &image);
    if (result < 0) return result;
    result = jmath_matrix_mapPoint(&linear.matrix, at, &through);
    if (result < 0) return result;
    linear.tx = image.x - through.x;
    linear.ty = image.y - through.y;
    *out = linear;
    return result;
}

}  // extern "C"
