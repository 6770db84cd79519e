// The perspective transform object: mapping, linearity, singularity,
// inverse, linearisation, clones and typed handles.

#include "framework/batch.h"
#include "framework/thresholds.h"
#include "perspective/perspectiveClass.h"

#include <hwy/highway.h>

#include "perspective/perspectiveEval.h"

#include <orbmthl/orbmthl.h>

#include <cmath>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::PerspectiveClass;
using orbnlxf::releaseAs;

using orbnlxf::kRelativeDenominator;
using orbnlxf::kTinyDenominator;
// |m20| and |m21| below this fraction of m22 count as zero for linearity
// (relative).
constexpr double kLinearTolerance = orbnlxf::kRoundingLevel;
// A squared norm this close to zero is the zero matrix, whatever its shape
// (absolute).
constexpr double kZeroSquaredNorm = orbnlxf::kNegligibleMagnitude;

const jmath_char16 kPerspectiveTypenameString[] = u"jmath_xformPerspective";

// Whether numerator / denominator may be formed: both tests fail on NaN.
bool dividable(double denominator, double numerator) {
    return std::fabs(denominator) >= kRelativeDenominator * std::fabs(numerator);
}

// Slot 4: the inverse goes through a local object so that orbmath's clone
// puts a heap copy in the handle; the local dies on every path.
int32_t invertIntoHandle(const jmath_xform *self, jmath_xformPtrh *handle) {
    const jmath_xformPerspective *xform = orbnlxf::asObject<PerspectiveClass>(self);
    jmath_xformPerspective local;
    int32_t result = jmath_xformPerspective_construct(&local);
    if (result < 0) return result;

    CleanupList<1> cleanup;
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &local,
                releaseAs<jmath_xformPerspective, jmath_xformPerspective_destruct>);
    result = jmath_xformPerspective_getInverse(xform, &local);
    if (result < 0) return cleanup.finish(result);
    result = jmath_xformPtrh_assignClone(handle, &local.base);
    return cleanup.finish(result);
}

}  // namespace

namespace orbnlxf {

const jmath_char16 *const PerspectiveClass::typeName = kPerspectiveTypenameString;

const jstd_sharedOps PerspectiveClass::sharedOps = {
    .deleteShared = deleteSlot<PerspectiveClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

const jmath_xformOps PerspectiveClass::xformOps = {
    .mapPoint = mapPointSlot<PerspectiveClass, jmath_xformPerspective_mapPoint>,
    .isLinear = isLinearSlot<PerspectiveClass, jmath_xformPerspective_getIsLinear>,
    .linearize = linearizeSlot<PerspectiveClass, jmath_xformPerspective_getLinearXform>,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = invertIntoHandle,
    .cloneIntoHandle = cloneSlot<PerspectiveClass>,
};

const jmath_interfaceOps PerspectiveClass::interfaceOps = {
    .queryInterfaceByTypename = queryByTypename<PerspectiveClass>,
    .getTypename = typenameSlot<PerspectiveClass>,
};

}  // namespace orbnlxf

extern "C" {

int32_t jmath_xformPerspective_construct(jmath_xformPerspective *self) {
    return orbnlxf::constructObject<PerspectiveClass>(
        self, [](jmath_xformPerspective *x) { return jmath_matrix3_setToIdentity(&x->matrix); });
}

int32_t jmath_xformPerspective_constructCopy(jmath_xformPerspective *self, const jmath_xformPerspective *source) {
    return orbnlxf::constructCopyObject<PerspectiveClass, jmath_xformPerspective_assign>(self, source);
}

int32_t jmath_xformPerspective_assign(jmath_xformPerspective *self, const jmath_xformPerspective *source) {
    return orbnlxf::assignObject<PerspectiveClass>(
        self, source, [](jmath_xformPerspective *x, const jmath_xformPerspective *s, int32_t baseResult) {
            x->matrix = s->matrix;
            return baseResult;
        });
}

int32_t jmath_xformPerspective_destruct(jmath_xformPerspective *self) { return jmath_xform_destruct(&self->base); }

int32_t jmath_xformPerspective_compareEqual(const jmath_xformPerspective *a, const jmath_xformPerspective *b,
                                            int32_t *isEqual) {
    const jmath_matrix3 &p = a->matrix, &q = b->matrix;
    *isEqual = 1;
    if (p.m00 != q.m00 || p.m01 != q.m01 || p.m02 != q.m02 || p.m10 != q.m10 || p.m11 != q.m11 || p.m12 != q.m12 ||
        p.m20 != q.m20 || p.m21 != q.m21 || p.m22 != q.m22)
        *isEqual = 0;
    return JMATH_OK;
}

// The formula of perspectiveEval.h, shared with the batch, on one point: six
// products and sums, one reciprocal, three comparisons; no calls.
int32_t jmath_xformPerspective_mapPoint(const jmath_xformPerspective *self, const jmath_vect *in, jmath_vect *out) {
    namespace lanes = orbnlxf::HWY_NAMESPACE;
    const lanes::ScalarLanes l;
    const lanes::PerspectiveRows<double> m = lanes::perspectiveRows(l, self->matrix);
    double xn, yn, w;
    // The three tests in one branch: each fails on NaN, all give one code.
    if (!lanes::perspectiveProject(l, m, in->x, in->y, xn, yn, w)) return JMATH_ERR_DEGENERATE;
    double x, y;
    lanes::perspectiveDivide(l, xn, yn, w, x, y);
    out->x = x;
    out->y = y;
    return JMATH_OK;
}

int32_t jmath_xformPerspective_getIsLinear(const jmath_xformPerspective *self, int32_t *isLinear) {
    const jmath_matrix3 &m = self->matrix;
    const double t = m.m22 * kLinearTolerance;
    *isLinear = (std::fabs(m.m20) < t && std::fabs(m.m21) < t) ? 1 : 0;
    return JMATH_OK;
}

// The matrix is scaled to unit Frobenius norm before the inversion is tried,
// so the answer does not depend on the homogeneous scale. The norm is taken
// of the matrix over its largest magnitude: squares of entries beyond 1e154
// would overflow and turn a regular matrix into the zero matrix.
int32_t jmath_xformPerspective_getIsSingular(const jmath_xformPerspective *self, int32_t *isSingular) {
    *isSingular = 1;
    const jmath_matrix3 &m = self->matrix;
    const double *e = &m.m00;
    double largest = 0.0;
    bool finite = true;
    for (int32_t i = 0; i < 9; ++i) {
        largest = std::fmax(largest, std::fabs(e[i]));
        finite = finite && std::isfinite(e[i]);
    }
    // A NaN or infinite entry is no statement about rank: the answer is 0,
    // and the inversion reports the entry.
    if (!finite) {
        *isSingular = 0;
        return JMATH_OK;
    }
    double u = 0.0;
    if (largest > 0.0) {
        for (int32_t i = 0; i < 9; ++i) u += (e[i] / largest) * (e[i] / largest);
    }
    const double s = largest * largest * u;
    if (jmath_double_epsilonEqual(s, 0.0, kZeroSquaredNorm) != 0) return JMATH_OK;
    jmath_matrix3 unit = m;
    const int32_t result = jmath_matrix3_scale(&unit, 1.0 / (largest * std::sqrt(u)));
    if (result < 0) return result;
    jmath_matrix3 scratch;
    *isSingular = jmath_matrix3_getInverse(&unit, &scratch) == JMATH_ERR_SINGULAR ? 1 : 0;
    return JMATH_OK;
}

int32_t jmath_xformPerspective_getInverse(const jmath_xformPerspective *self, jmath_xformPerspective *inverse) {
    int32_t isSingular = 1;
    const int32_t result = jmath_xformPerspective_getIsSingular(self, &isSingular);
    if (result < 0) return result;
    if (isSingular != 0) return JMATH_ERR_SINGULAR;
    // A regular matrix of tiny entries can have an inverse beyond the range
    // of doubles: a result no object can hold.
    jmath_matrix3 inverted;
    const int32_t inverseResult = jmath_matrix3_getInverse(&self->matrix, &inverted);
    if (inverseResult < 0) return inverseResult;
    const double *e = &inverted.m00;
    for (int32_t i = 0; i < 9; ++i) {
        if (!std::isfinite(e[i])) return JMATH_ERR_SINGULAR;
    }
    inverse->matrix = inverted;
    return inverseResult;
}

// J = d(x', y') / d(x, y) = (w * row_i - numerator_i * (m20, m21)) / w^2, each
// entry written as soon as its bound |w^2| >= 1e-15 |numerator| holds, so the
// entries are bounded by 1e15; then t = H(at) - J * at. Allocates nothing
// and calls nothing.
int32_t jmath_xformPerspective_getLinearXform(const jmath_xformPerspective *self, const jmath_vect *at,
                                              jmath_xformLinear *out) {
    // Copied: out may share memory with nothing the compiler can prove, and
    // each write to it would otherwise force the matrix to be read again.
    const jmath_matrix3 m = self->matrix;
    const double x = at->x, y = at->y;
    const double xn = m.m00 * x + m.m01 * y + m.m02;
    const double yn = m.m10 * x + m.m11 * y + m.m12;
    const double w = m.m20 * x + m.m21 * y + m.m22;
    const double q = w * w;
    if (!(std::fabs(q) > kTinyDenominator)) return JMATH_ERR_DEGENERATE;
    const double rq = 1.0 / q;

    double e = w * m.m00 - xn * m.m20;
    if (!dividable(q, e)) return JMATH_ERR_DEGENERATE;
    out->matrix.a00 = e * rq;
    e = w * m.m10 - yn * m.m20;
    if (!dividable(q, e)) return JMATH_ERR_DEGENERATE;
    out->matrix.a10 = e * rq;
    e = w * m.m01 - xn * m.m21;
    if (!dividable(q, e)) return JMATH_ERR_DEGENERATE;
    out->matrix.a01 = e * rq;
    e = w * m.m11 - yn * m.m21;
    if (!dividable(q, e)) return JMATH_ERR_DEGENERATE;
    out->matrix.a11 = e * rq;

    if (!(std::fabs(w) > kTinyDenominator) || !dividable(w, xn) || !dividable(w, yn)) return JMATH_ERR_DEGENERATE;
    const double rw = 1.0 / w;
    const double mappedX = xn * rw, mappedY = yn * rw;
    // J * at, the same arithmetic as jmath_matrix_mapPoint, written here: a
    // call into orbmath per linearisation costs more than the Jacobian.
    const jmath_matrix &jm = out->matrix;
    out->tx = mappedX - (jm.a00 * x + jm.a01 * y);
    out->ty = mappedY - (jm.a10 * x + jm.a11 * y);
    return JMATH_OK;
}

int32_t jmath_xformPerspective_clone(const jmath_xformPerspective *self, jmath_xformPerspectivePtrh *handle) {
    return orbnlxf::cloneIntoHandle<PerspectiveClass>(self, handle);
}

// Through a temporary mutable handle, released on every path, so that on
// success the const handle alone holds the copy.
int32_t jmath_xformPerspective_cloneConst(const jmath_xformPerspective *self,
                                          jmath_xformPerspectivePtrhConst *handle) {
    jmath_xformPerspectivePtrh temporary;
    int32_t result = jmath_xformPerspectivePtrh_construct(&temporary);
    if (result < 0) return result;
    CleanupList<1> cleanup;
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &temporary, releaseAs<jstd_ptrh, jstd_ptrh_destruct>);
    result = jmath_xformPerspective_clone(self, &temporary);
    if (result < 0) return cleanup.finish(result);
    result = jstd_ptrhConst_assignConst(handle, &temporary);
    return cleanup.finish(result);
}

int32_t jmath_xformPerspective_getTypename(const jmath_xformPerspective *self, const jmath_char16 **name) {
    return orbnlxf::typenameSlot<PerspectiveClass>(orbnlxf::baseOf<PerspectiveClass>(self), name);
}

int32_t jmath_xformPerspective_queryInterfaceByTypename(const jmath_xformPerspective *self, const jmath_char16 *name,
                                                        const void **out) {
    return orbnlxf::queryByTypename<PerspectiveClass, jmath_xform_queryInterfaceByTypename>(
        orbnlxf::baseOf<PerspectiveClass>(self), name, out);
}

int32_t jmath_xformPerspective_queryInterfaceByTypenameFinal(const jmath_xformPerspective *self,
                                                             const jmath_char16 *name, const void **out) {
    return orbnlxf::queryByTypename<PerspectiveClass>(orbnlxf::baseOf<PerspectiveClass>(self), name, out);
}

// ---- Typed handles ------------------------------------------------------------

int32_t jmath_xformPerspectivePtrh_construct(jmath_xformPerspectivePtrh *handle) {
    return jstd_ptrh_construct(handle, nullptr);
}

int32_t jmath_xformPerspectivePtrh_destruct(jmath_xformPerspectivePtrh *handle) { return jstd_ptrh_destruct(handle); }

int32_t jmath_xformPerspectivePtrhConst_construct(jmath_xformPerspectivePtrhConst *handle) {
    return jstd_ptrhConst_construct(handle, nullptr);
}

int32_t jmath_xformPerspectivePtrhConst_destruct(jmath_xformPerspectivePtrhConst *handle) {
    return jstd_ptrhConst_destruct(handle);
}

int32_t jmath_xformPerspectivePtrhConst_constructCopy(jmath_xformPerspectivePtrhConst *handle,
                                                      const jmath_xformPerspectivePtrhConst *other) {
    return jstd_ptrhConst_constructCopy(handle, other);
}

int32_t jmath_xformPerspectivePtrhConst_constructClone(jmath_xformPerspectivePtrhConst *handle,
                                                       const jmath_xformPerspective *source) {
    int32_t result = jmath_xformPerspectivePtrhConst_construct(handle);
    if (result < 0) return result;
    CleanupList<1> cleanup;
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, handle, releaseAs<jstd_ptrhConst, jstd_ptrhConst_destruct>);
    result = jmath_xformPerspective_cloneConst(source, handle);
    return cleanup.finish(result);
}

int32_t jmath_xformPerspectivePtrhConst_assign(jmath_xformPerspectivePtrhConst *handle,
                                               const jmath_xformPerspectivePtrhConst *other) {
    return jstd_ptrhConst_assign(handle, other);
}

int32_t jmath_xformPerspectivePtrhConst_assignClone(jmath_xformPerspectivePtrhConst *handle,
                                                    const jmath_xformPerspective *source) {
    jmath_xformPerspectivePtrhConst temporary;
    int32_t result = jmath_xformPerspectivePtrhConst_constructClone(&temporary, source);
    if (result < 0) return result;
    CleanupList<1> cleanup;
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &temporary, releaseAs<jstd_ptrhConst, jstd_ptrhConst_destruct>);
    result = jstd_ptrhConst_assign(handle, &temporary);
    return cleanup.finish(result);
}

int32_t jmath_xformPerspectivePtrhConst_assignNull(jmath_xformPerspectivePtrhConst *handle) {
    return jstd_ptrhConst_assignShared(handle, nullptr);
}

int32_t jmath_xformPerspectivePtrhConst_getXformPerspective(const jmath_xformPerspectivePtrhConst *handle,
                                                            const jmath_xformPerspective **out) {
    const void *whole = nullptr;
    const int32_t result = jstd_ptrhConst_getWholeShared(handle, &whole);
    if (result >= 0) *out = static_cast<const jmath_xformPerspective *>(whole);
    return result;
}

// ---- Generic handle entry points -----------------------------------------------

int32_t jmath_xformPtrh_constructPerspective(jmath_xformPtrh *handle, const jmath_xformPerspective *xform) {
    return orbnlxf::handleConstruct<PerspectiveClass>(handle, xform);
}

int32_t jmath_xformPtrh_assignPerspective(jmath_xformPtrh *handle, const jmath_xformPerspective *xform) {
    return orbnlxf::handleAssign<PerspectiveClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_constructPerspective(jmath_xformPtrhConst *handle, const jmath_xformPerspective *xform) {
    return orbnlxf::constHandleConstruct<PerspectiveClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_assignPerspective(jmath_xformPtrhConst *handle, const jmath_xformPerspective *xform) {
    return orbnlxf::constHandleAssign<PerspectiveClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_getIsPerspective(const jmath_xformPtrhConst *handle, int32_t *isPerspective) {
    return orbnlxf::holdsClass<PerspectiveClass>(handle, isPerspective);
}

}  // extern "C"

const jmath_xformPerspective *orbnlxf::perspectiveObjectOf(const jmath_xform *xform) {
    return xform->xformOps == &PerspectiveClass::xformOps ? asObject<PerspectiveClass>(xform) : nullptr;
}
