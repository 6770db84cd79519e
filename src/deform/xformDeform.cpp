// The deformation object: life cycle, assignment, the matrix storage helpers,
// the coefficient comparison, and the class's tables and handle entry points.

#include "deform/fields.h"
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
    // What a handle receives is solved, so that it may be mapped from many
    // threads at once from its first use.
    static int32_t readyForSharing(Object *fresh) { return orbnlxf::xformDeform_solve(fresh); }
};

int32_t setUpFresh(jmath_xformDeform *x) {
    x->smoothness = 0.0;
    x->numPoints = 0;
    orbnlxf::forEachDeformArray([x](const auto &array) { x->*array.member = nullptr; });
    x->inScale = 1.0;
    x->inCenterX = 0.0;
    x->inCenterY = 0.0;
    x->outScale = 1.0;
    x->outCenterX = 0.0;
    x->outCenterY = 0.0;
    x->isSolved = orbnlxf::kDeformSolved;
    return jmath_xformDeform_setToIdentity(x);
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
    const int32_t result = orbnlxf::constructCopyObject<DeformClass, jmath_xformDeform_assign>(self, source);
    // Assigning an identity keeps the destination's smoothness, which for a
    // fresh copy would be 0: a clone (as a handle makes of what it is given)
    // would then differ from its source.
    if (result >= 0 && source->numPoints == 0) self->smoothness = source->smoothness;
    return result;
}

// Every array self will need is allocated before anything of self changes,
// so a failed allocation leaves self as it was; after that nothing can fail.
// The fresh arrays are held in a record of the same type (only its arrays are
// used), whose release at the end frees whatever it still holds: fresh
// arrays after a failure, self's old ones after the exchange.
int32_t jmath_xformDeform_assign(jmath_xformDeform *self, const jmath_xformDeform *source) {
    if (self == source) return JMATH_OK;
    const int32_t n = source->numPoints;
    if (n == 0) return jmath_xformDeform_setToIdentity(self);
    // An unsolved source has only its defining arrays; every other state has
    // all of them (between init and update too).
    const bool derived = source->isSolved != orbnlxf::kDeformUnsolved;
    const bool reuse = self->numPoints == n;

    CleanupList<1> cleanup;
    jmath_xformDeform fresh{};
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &fresh,
                releaseAs<jmath_xformDeform, orbnlxf::releaseDeformArrays>);
    int32_t result = JMATH_OK;
    orbnlxf::forEachDeformArray([&](const auto &array) {
        if (result < 0 || !(array.defining || derived)) return;
        if (reuse && self->*array.member != nullptr) return;
        result = orbnlxf::allocateDeformArray(&(fresh.*array.member), array.extent, n);
    });
    if (result < 0) return cleanup.finish(result);
    result = jmath_xform_assign(&self->base, &source->base);
    if (result < 0) return cleanup.finish(result);

    if (!reuse) {
        // Every old array goes, including derived ones an unsolved source
        // has no use for.
        orbnlxf::swapDeformArrays(self, &fresh);
    } else {
        orbnlxf::forEachDeformArray([&](const auto &array) {
            if (fresh.*array.member != nullptr) std::swap(self->*array.member, fresh.*array.member);
        });
    }

    self->numPoints = n;
    self->smoothness = source->smoothness;
    self->isSolved = source->isSolved;
    orbnlxf::forEachDeformArray([&](const auto &array) {
        if (array.defining || derived)
            orbnlxf::copyDeformArray(source->*array.member, self->*array.member, array.extent, n);
    });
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
    orbnlxf::releaseDeformArrays(self);
    self->isSolved = orbnlxf::kDeformSolved;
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
    orbnlxf::releaseDeformArrays(self);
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
    if (n > 0 && (a->isSolved != orbnlxf::kDeformSolved || b->isSolved != orbnlxf::kDeformSolved)) return 0;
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
