// The deformation object: life cycle, assignment, the matrix storage helpers,
// the coefficient comparison, and the class's tables and handle entry points.

#include "deform/spline.h"

#include "framework/batch.h"
#include "framework/cleanup.h"
#include "framework/thresholds.h"
#include "framework/xformClass.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

// Coefficients closer than this (absolute: they act in unit-sized frames)
// count as equal in the comparison; the smoothness alike, with the boundary
// on the other side.
constexpr double kEqualTolerance = orbnlxf::kRoundingLevel;

const jmath_char16 kDeformTypenameString[] = u"jmath_xformDeform";

struct DeformClass {
    using Object = jmath_xformDeform;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t construct(Object *self) { return jmath_xformDeform_construct(self); }
    static int32_t constructCopy(Object *self, const Object *source) {
        return jmath_xformDeform_constructCopy(self, source);
    }
    static int32_t destruct(Object *self) { return jmath_xformDeform_destruct(self); }
    static int32_t getInverse(const Object *self, Object *inverse) {
        return jmath_xformDeform_getInverse(self, inverse);
    }
};

void releaseArrays(jmath_xformDeform *x) {
    jsys_memory_free_internal(&x->activeFlags);
    jsys_memory_free_internal(&x->targetPoints);
    jsys_memory_free_internal(&x->controlPoints);
    jsys_memory_free_internal(&x->normTargetPoints);
    jsys_memory_free_internal(&x->normControlPoints);
    jsys_memory_free_internal(&x->xCoeffs);
    jsys_memory_free_internal(&x->yCoeffs);
    jmath_xformDeform_deallocateMatrix_(&x->solvedColumns);
}

int32_t setUpFresh(jmath_xformDeform *x) {
    x->smoothness = 0.0;
    x->numPoints = 0;
    x->targetPoints = nullptr;
    x->normTargetPoints = nullptr;
    x->controlPoints = nullptr;
    x->normControlPoints = nullptr;
    x->activeFlags = nullptr;
    x->xCoeffs = nullptr;
    x->yCoeffs = nullptr;
    x->inScale = 1.0;
    x->inCenterX = 0.0;
    x->inCenterY = 0.0;
    x->outScale = 1.0;
    x->outCenterX = 0.0;
    x->outCenterY = 0.0;
    x->solvedColumns = nullptr;
    x->isSolved = 1;
    return jmath_xformDeform_setToIdentity(x);
}

// The arrays an assignment installs: fresh ones, or null where self's own
// are reused or the source's state has none. Whatever the record holds when
// the assignment ends (fresh arrays after a failure, self's old ones after
// the exchange) is released.
struct AssignArrays {
    jmath_vect *targetPoints = nullptr;
    jmath_vect *controlPoints = nullptr;
    int32_t *activeFlags = nullptr;
    jmath_vect *normTargetPoints = nullptr;
    jmath_vect *normControlPoints = nullptr;
    double *xCoeffs = nullptr;
    double *yCoeffs = nullptr;
    double **solvedColumns = nullptr;
};

template <class T>
int32_t allocateUnless(bool reuse, T *own, T **fresh, int64_t count) {
    if (reuse && own != nullptr) return JMATH_OK;
    using Element = std::remove_pointer_t<T>;
    return jsys_memory_alloc_internal(static_cast<uint64_t>(count) * sizeof(Element), fresh);
}

template <class T>
void installUnlessNull(T **own, T **fresh) {
    if (*fresh != nullptr) std::swap(*own, *fresh);
}

}  // namespace

const jmath_char16 *const DeformClass::typeName = kDeformTypenameString;

const jstd_sharedOps DeformClass::sharedOps = {
    .deleteShared = orbnlxf::deleteSlot<DeformClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

const jmath_xformOps DeformClass::xformOps = {
    .mapPoint = orbnlxf::mapPointSlot<DeformClass, jmath_xformDeform_mapPoint>,
    .isLinear = orbnlxf::isLinearSlot<DeformClass, jmath_xformDeform_getIsLinear>,
    .linearize = orbnlxf::linearizeSlot<DeformClass, jmath_xformDeform_getLinearXform>,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = orbnlxf::inverseSlot<DeformClass>,
    .cloneIntoHandle = orbnlxf::cloneSlot<DeformClass>,
};

const jmath_interfaceOps DeformClass::interfaceOps = {
    .queryInterfaceByTypename = orbnlxf::queryByTypename<DeformClass>,
    .getTypename = orbnlxf::typenameSlot<DeformClass>,
};

extern "C" {

int32_t jmath_xformDeform_construct(jmath_xformDeform *self) {
    return orbnlxf::constructObject<DeformClass>(self, setUpFresh);
}

int32_t jmath_xformDeform_constructCopy(jmath_xformDeform *self, const jmath_xformDeform *source) {
    return orbnlxf::constructCopyObject<DeformClass, jmath_xformDeform_assign>(self, source);
}

// Every array self will need is allocated before anything of self changes,
// so a failed allocation leaves self as it was; after that nothing can fail.
int32_t jmath_xformDeform_assign(jmath_xformDeform *self, const jmath_xformDeform *source) {
    if (self == source) return JMATH_OK;
    const int32_t n = source->numPoints;
    if (n == 0) return jmath_xformDeform_setToIdentity(self);
    const bool solved = source->isSolved != 0;
    const bool reuse = self->numPoints == n;
    const int64_t columns = static_cast<int64_t>(n) + 3;

    CleanupList<8> cleanup;
    AssignArrays fresh;
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &fresh.targetPoints, jsys_memory_free_internal);
    cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &fresh.controlPoints, jsys_memory_free_internal);
    cleanup.add(2, JSYS_CLEANUP_FREE_ALWAYS, &fresh.activeFlags, jsys_memory_free_internal);
    cleanup.add(3, JSYS_CLEANUP_FREE_ALWAYS, &fresh.normTargetPoints, jsys_memory_free_internal);
    cleanup.add(4, JSYS_CLEANUP_FREE_ALWAYS, &fresh.normControlPoints, jsys_memory_free_internal);
    cleanup.add(5, JSYS_CLEANUP_FREE_ALWAYS, &fresh.xCoeffs, jsys_memory_free_internal);
    cleanup.add(6, JSYS_CLEANUP_FREE_ALWAYS, &fresh.yCoeffs, jsys_memory_free_internal);
    cleanup.add(7, JSYS_CLEANUP_FREE_ALWAYS, &fresh.solvedColumns,
                releaseAs<double **, jmath_xformDeform_deallocateMatrix_>);

    int32_t result = allocateUnless(reuse, self->targetPoints, &fresh.targetPoints, n);
    if (result < 0) return cleanup.finish(result);
    result = allocateUnless(reuse, self->controlPoints, &fresh.controlPoints, n);
    if (result < 0) return cleanup.finish(result);
    result = allocateUnless(reuse, self->activeFlags, &fresh.activeFlags, n);
    if (result < 0) return cleanup.finish(result);
    if (solved) {
        result = allocateUnless(reuse, self->normTargetPoints, &fresh.normTargetPoints, n);
        if (result < 0) return cleanup.finish(result);
        result = allocateUnless(reuse, self->normControlPoints, &fresh.normControlPoints, n);
        if (result < 0) return cleanup.finish(result);
        result = allocateUnless(reuse, self->xCoeffs, &fresh.xCoeffs, columns);
        if (result < 0) return cleanup.finish(result);
        result = allocateUnless(reuse, self->yCoeffs, &fresh.yCoeffs, columns);
        if (result < 0) return cleanup.finish(result);
        if (!reuse || self->solvedColumns == nullptr) {
            result = jmath_xformDeform_allocateMatrix_(&fresh.solvedColumns, n + 3, n);
            if (result < 0) return cleanup.finish(result);
        }
    }
    result = jmath_xform_assign(&self->base, &source->base);
    if (result < 0) return cleanup.finish(result);

    if (!reuse) {
        // Every old array goes, including derived ones an unsolved source
        // has no use for.
        std::swap(self->targetPoints, fresh.targetPoints);
        std::swap(self->controlPoints, fresh.controlPoints);
        std::swap(self->activeFlags, fresh.activeFlags);
        std::swap(self->normTargetPoints, fresh.normTargetPoints);
        std::swap(self->normControlPoints, fresh.normControlPoints);
        std::swap(self->xCoeffs, fresh.xCoeffs);
        std::swap(self->yCoeffs, fresh.yCoeffs);
        std::swap(self->solvedColumns, fresh.solvedColumns);
    } else {
        installUnlessNull(&self->targetPoints, &fresh.targetPoints);
        installUnlessNull(&self->controlPoints, &fresh.controlPoints);
        installUnlessNull(&self->activeFlags, &fresh.activeFlags);
        installUnlessNull(&self->normTargetPoints, &fresh.normTargetPoints);
        installUnlessNull(&self->normControlPoints, &fresh.normControlPoints);
        installUnlessNull(&self->xCoeffs, &fresh.xCoeffs);
        installUnlessNull(&self->yCoeffs, &fresh.yCoeffs);
        installUnlessNull(&self->solvedColumns, &fresh.solvedColumns);
    }

    self->numPoints = n;
    self->smoothness = source->smoothness;
    self->isSolved = source->isSolved;
    std::copy_n(source->controlPoints, n, self->controlPoints);
    std::copy_n(source->targetPoints, n, self->targetPoints);
    std::copy_n(source->activeFlags, n, self->activeFlags);
    if (solved) {
        std::copy_n(source->solvedColumns[0], columns * n, self->solvedColumns[0]);
        std::copy_n(source->xCoeffs, columns, self->xCoeffs);
        std::copy_n(source->yCoeffs, columns, self->yCoeffs);
        std::copy_n(source->normTargetPoints, n, self->normTargetPoints);
        std::copy_n(source->normControlPoints, n, self->normControlPoints);
    }
    std::copy_n(source->affine, 6, self->affine);
    self->inScale = source->inScale;
    self->inCenterX = source->inCenterX;
    self->inCenterY = source->inCenterY;
    self->outScale = source->outScale;
    self->outCenterX = source->outCenterX;
    self->outCenterY = source->outCenterY;
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_setToIdentity(jmath_xformDeform *self) {
    releaseArrays(self);
    self->isSolved = 1;
    self->numPoints = 0;
    const double identity[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::copy_n(identity, 6, self->affine);
    return JMATH_OK;
}

int32_t jmath_xformDeform_getSmoothness(const jmath_xformDeform *self, double *smoothness) {
    *smoothness = self->smoothness;
    return JMATH_OK;
}

int32_t jmath_xformDeform_destruct(jmath_xformDeform *self) {
    releaseArrays(self);
    jmath_xform_destruct(&self->base);
    return JMATH_OK;
}

// rows * cols is formed in 64 bits (it cannot wrap there) and bounded before
// it is turned into bytes, so an unaddressable size fails instead of wrapping.
int32_t jmath_xformDeform_allocateMatrix_(double ***out, int32_t rows, int32_t cols) {
    if (rows < 1 || cols < 0) return JMATH_ERR_BAD_SHAPE;
    const uint64_t elements = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    if (elements > JSYS_MEMORY_MAX_BLOCK / sizeof(double)) return JSYS_ERR_OUT_OF_MEMORY;
    CleanupList<1> cleanup;
    double *block = nullptr;
    int32_t result = jsys_memory_alloc_internal(elements * sizeof(double), &block);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ON_FAILURE, &block, jsys_memory_free_internal);
    double **rowPointers = nullptr;
    result = jsys_memory_allocClear_internal(static_cast<uint64_t>(rows) * sizeof(double *), &rowPointers);
    if (result < 0) return cleanup.finish(result);
    for (int32_t i = 0; i < rows; ++i) rowPointers[i] = block + static_cast<int64_t>(i) * cols;
    *out = rowPointers;
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_deallocateMatrix_(double ***matrix) {
    if (*matrix == nullptr) return JMATH_OK;
    double *block = (*matrix)[0];
    int32_t result = jsys_memory_free_internal(&block);
    result = jsys_memory_free_internal(matrix);
    return result;
}

// Each test is phrased as the condition to go on, so a NaN anywhere makes
// the objects unequal.
int32_t realEq_xfTps(const jmath_xformDeform *a, const jmath_xformDeform *b) {
    const int32_t n = a->numPoints;
    if (n != b->numPoints) return 0;
    if (n > 0 && (a->isSolved == 0 || b->isSolved == 0)) return 0;
    for (int32_t i = 0; i < 6; ++i) {
        if (!(std::fabs(a->affine[i] - b->affine[i]) < kEqualTolerance)) return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!(std::fabs(a->xCoeffs[i] - b->xCoeffs[i]) < kEqualTolerance)) return 0;
        if (!(std::fabs(a->yCoeffs[i] - b->yCoeffs[i]) < kEqualTolerance)) return 0;
    }
    if (!(std::fabs(a->smoothness - b->smoothness) <= kEqualTolerance)) return 0;
    return 1;
}

// ---- Generic handle entry points -----------------------------------------------

int32_t jmath_xformPtrh_constructDeform(jmath_xformPtrh *handle, const jmath_xformDeform *xform) {
    return orbnlxf::handleConstruct<DeformClass>(handle, xform);
}

int32_t jmath_xformPtrh_assignDeform(jmath_xformPtrh *handle, const jmath_xformDeform *xform) {
    return orbnlxf::handleAssign<DeformClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_constructDeform(jmath_xformPtrhConst *handle, const jmath_xformDeform *xform) {
    return orbnlxf::constHandleConstruct<DeformClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_assignDeform(jmath_xformPtrhConst *handle, const jmath_xformDeform *xform) {
    return orbnlxf::constHandleAssign<DeformClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_getIsDeform(const jmath_xformPtrhConst *handle, int32_t *isDeform) {
    return orbnlxf::holdsClass<DeformClass>(handle, isDeform);
}

}  // extern "C"

const jmath_xformDeform *orbnlxf::deformObjectOf(const jmath_xform *xform) {
    return xform->xformOps == &DeformClass::xformOps ? orbnlxf::asObject<DeformClass>(xform) : nullptr;
}
