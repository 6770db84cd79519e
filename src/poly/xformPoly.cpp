// The polynomial transform object: construction and the fit from point
// pairs, installation of the coefficient block, mapping, linearisation,
// inverse, comparison, the raw coefficients, and the class's tables and
// handle entry points.
//
// A fitted object of order 2 and more keeps both polynomials in the frames
// of the two point sets (poly/polyFit.h): preLinear takes a point into the
// source frame, the forward polynomial maps it into the target frame, and
// postLinear takes it out again, both flags set. Raw coefficients of points
// far from the origin cannot hold the fit (order 5 over a set 1e3 wide at
// 1e6 rounds by thousands of pixels); in the frames it is exact to
// rounding, and the exact power-of-two scalings of the maps keep inversion
// and double inversion exact.

#include <hwy/highway.h>

#include "poly/polyEval.h"
#include "poly/polyFit.h"

#include "framework/batch.h"
#include "framework/cleanup.h"
#include "framework/xformClass.h"

#include <orbnlxf/xformPoly.h>

#include <atomic>
#include <cmath>

namespace {

using orbnlxf::CleanupList;
using orbnlxf::polyArraySize;

const jmath_char16 kPolyTypenameString[] = u"jmath_xformPoly";

struct PolyClass {
    using Object = jmath_xformPoly;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t construct(Object *self) { return jmath_xformPoly_construct(self); }
    static int32_t constructCopy(Object *self, const Object *source) {
        return jmath_xformPoly_constructCopy(self, source);
    }
    static int32_t destruct(Object *self) { return jmath_xformPoly_destruct(self); }
    static int32_t getInverse(const Object *self, Object *inverse) { return jmath_xformPoly_getInverse(self, inverse); }
};

// The fields that make an object affine (order 1): no arrays in the block
// and the affine maps out of use. The block pointer, the fit order and the
// maps themselves are the caller's.
void resetToAffine(jmath_xformPoly *x) {
    x->order = 1;
    x->coefCount = 0;
    x->invOffset = -1;
    x->dxOffset = -1;
    x->dyOffset = -1;
    x->usePreLinear = 0;
    x->usePostLinear = 0;
}

// The fields of an affine object (order 1) with both maps the identity.
int32_t setIdentity(jmath_xformPoly *x) {
    resetToAffine(x);
    x->fitOrder = 1;
    x->coefs = nullptr;
    const int32_t result = jmath_xformLinear_initIdentity(&x->preLinear);
    if (result < 0) return result;
    return jmath_xformLinear_initIdentity(&x->postLinear);
}

bool finiteArray(const double *coefs, int32_t order) {
    for (int32_t i = 1; i < polyArraySize(order); ++i) {
        if (!std::isfinite(coefs[i])) return false;
    }
    return true;
}

// Both polynomials affine: the object becomes the affine part of the forward
// one, with the affine maps in use folded in (each entry rounded once);
// JMATH_ERR_BAD_POINTS, x unchanged, when that map leaves the double range.
// forward may lie in x's own block, which is released only once it has been
// read.
int32_t installAffine(jmath_xformPoly *x, const double *forward) {
    double folded[polyArraySize(1)];
    orbnlxf::polyExpandRaw(forward, 1, x->usePreLinear != 0 ? &x->preLinear : nullptr,
                           x->usePostLinear != 0 ? &x->postLinear : nullptr, folded);
    if (!finiteArray(folded, 1)) return JMATH_ERR_BAD_POINTS;
    jmath_xformLinear linear, identity;
    int32_t result = jmath_xformPolyLinearXform_(folded, 1, nullptr, nullptr, nullptr, &linear);
    if (result < 0) return result;
    result = jmath_xformLinear_initIdentity(&identity);
    if (result < 0) return result;
    result = jsys_memory_free_internal(&x->coefs);
    if (result < 0) return result;
    resetToAffine(x);
    x->preLinear = linear;
    x->postLinear = identity;
    return result;
}

// Installs a forward and an inverse array sized for arrayOrder at the lowest
// order that holds both, with the derivative arrays of the forward one. The
// block is built new and the old one released afterwards, so the arrays may
// come from x's own block (an object inverted in place). On failure x is
// unchanged.
int32_t installCoefs(jmath_xformPoly *x, const double *forward, const double *inverse, int32_t arrayOrder) {
    int32_t forwardOrder = 1, inverseOrder = 1;
    int32_t result = jmath_xformPolyMinOrder_(forward, arrayOrder, &forwardOrder);
    if (result < 0) return result;
    result = jmath_xformPolyMinOrder_(inverse, arrayOrder, &inverseOrder);
    if (result < 0) return result;
    const int32_t order = forwardOrder > inverseOrder ? forwardOrder : inverseOrder;
    if (order == 1) return installAffine(x, forward);

    const int32_t s = polyArraySize(order), d = polyArraySize(order - 1);
    const int32_t count = 2 * s + 2 * d;
    CleanupList<1> cleanup;
    double *block = nullptr;
    result = jsys_memory_alloc_internal(static_cast<uint64_t>(count) * sizeof(double), &block);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ON_FAILURE, &block, jsys_memory_free_internal);
    // Entries above the lowest order are all zero and are dropped.
    for (int32_t i = 0; i < s; ++i) {
        block[i] = forward[i];
        block[s + i] = inverse[i];
    }
    double *dx = block + 2 * s, *dy = block + 2 * s + d;
    dx[0] = 0.0;
    dy[0] = 0.0;
    result = jmath_xformPolyDerivs_(block, order, dx, dy);
    if (result < 0) return cleanup.finish(result);
    result = jsys_memory_free_internal(&x->coefs);
    if (result < 0) return cleanup.finish(result);
    x->coefs = block;
    block = nullptr;
    x->order = order;
    x->coefCount = count;
    x->invOffset = s;
    x->dxOffset = 2 * s;
    x->dyOffset = 2 * s + d;
    return cleanup.finish(result);
}

// Order 1: the affine fit, whose inverse is exact (no reverse fit).
int32_t fitAffine(jmath_xformPoly *x, const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count) {
    CleanupList<1> cleanup;
    double *forward = nullptr;
    // Registered before the fit: a failing fit may still have resized the block.
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &forward, jsys_memory_free_internal);
    int32_t result = jmath_xformPolyFit_(dstPoints, srcPoints, count, 1, &forward, nullptr);
    if (result < 0) return cleanup.finish(result);
    result = jmath_xformPolyLinearXform_(forward, 1, nullptr, nullptr, nullptr, &x->preLinear);
    return cleanup.finish(result);
}

// The frame of one point set of the object's fit, refused as the array fit
// refuses its sources: a non-finite coordinate, every coordinate zero, or
// coordinates whose monomials leave the double range.
int32_t frameOfFitted(const jmath_vect *points, int32_t count, int32_t order, orbnlxf::PolyFrame *frame) {
    double largest = 0.0;
    const int32_t result = orbnlxf::polyFrameOf(points, count, false, frame, &largest);
    if (result < 0) return result;
    if (!(largest > 0.0)) return JMATH_ERR_BAD_POINTS;
    return orbnlxf::polyCheckRange(largest, order);
}

// Orders 2 to 5: the forward and the reverse fit in the frames of the two
// point sets, installed between the frames' maps; the fits' blocks are
// temporaries.
int32_t fitPoints(jmath_xformPoly *x, const jmath_vect *dstPoints, const jmath_vect *srcPoints, int32_t count,
                  int32_t order) {
    if (order == 1) return fitAffine(x, dstPoints, srcPoints, count);
    CleanupList<2> cleanup;
    orbnlxf::PolyFrame srcFrame, dstFrame;
    int32_t result = frameOfFitted(srcPoints, count, order, &srcFrame);
    if (result < 0) return cleanup.finish(result);
    result = frameOfFitted(dstPoints, count, order, &dstFrame);
    if (result < 0) return cleanup.finish(result);
    double *forward = nullptr, *inverse = nullptr;
    const uint64_t bytes = static_cast<uint64_t>(polyArraySize(order)) * sizeof(double);
    result = jsys_memory_alloc_internal(bytes, &forward);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &forward, jsys_memory_free_internal);
    result = jsys_memory_alloc_internal(bytes, &inverse);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &inverse, jsys_memory_free_internal);
    result = orbnlxf::polyFitInFrames(dstPoints, srcPoints, count, order, srcFrame, dstFrame, forward);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::polyFitInFrames(srcPoints, dstPoints, count, order, dstFrame, srcFrame, inverse);
    if (result < 0) return cleanup.finish(result);
    if (!finiteArray(forward, order) || !finiteArray(inverse, order)) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    x->usePreLinear = 1;
    x->preLinear = orbnlxf::polyFrameMap(srcFrame);
    x->usePostLinear = 1;
    x->postLinear = orbnlxf::polyFrameInverseMap(dstFrame);
    result = installCoefs(x, forward, inverse, order);
    return cleanup.finish(result);
}

// Orders 2 to 5. The affine maps are written out in orbmath's order of
// operations, as the batch writes them: a call across libraries for each
// would cost more than the arithmetic.
ORB_POLY_NOINLINE int32_t mapThroughPolynomial(const jmath_xformPoly *self, const jmath_vect *in, jmath_vect *out) {
    namespace lanes = orbnlxf::HWY_NAMESPACE;
    double x = in->x, y = in->y;
    if (self->usePreLinear != 0)
        lanes::mapAffine(lanes::affineLanes(lanes::ScalarLanes{}, self->preLinear), x, y, x, y);
    // Stored to out as a pair before anything reads it back: the compiler
    // then evaluates X and Y side by side in one vector register (their
    // coefficients lie side by side), which it does not when the two values
    // flow on into the post-map. The fence stops nothing at run time.
    *out = orbnlxf::evaluatePoly(self->coefs, self->order, x, y);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (self->usePostLinear != 0)
        lanes::mapAffine(lanes::affineLanes(lanes::ScalarLanes{}, self->postLinear), out->x, out->y, out->x, out->y);
    return JMATH_OK;
}

// Slot 4. An affine object's inverse is an orbmath linear transform; any
// other goes through a new polynomial object.
int32_t inverseSlot(const jmath_xform *base, jmath_xformPtrh *handle) {
    const jmath_xformPoly *self = orbnlxf::asObject<PolyClass>(base);
    if (self->order != 1) return orbnlxf::inverseIntoHandle<PolyClass>(self, handle);
    jmath_xformLinear inverse;
    const int32_t result = jmath_xformLinear_getInverse(&self->preLinear, &inverse);
    if (result < 0) return result;
    return jmath_xformPtrh_assignLinear(handle, &inverse);
}

}  // namespace

const jmath_char16 *const PolyClass::typeName = kPolyTypenameString;

const jstd_sharedOps PolyClass::sharedOps = {
    .deleteShared = orbnlxf::deleteSlot<PolyClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

const jmath_xformOps PolyClass::xformOps = {
    .mapPoint = orbnlxf::mapPointSlot<PolyClass, jmath_xformPoly_mapPoint>,
    .isLinear = orbnlxf::isLinearSlot<PolyClass, jmath_xformPoly_getIsLinear>,
    .linearize = orbnlxf::linearizeSlot<PolyClass, jmath_xformPoly_getLinearXform>,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = inverseSlot,
    .cloneIntoHandle = orbnlxf::cloneSlot<PolyClass>,
};

const jmath_interfaceOps PolyClass::interfaceOps = {
    .queryInterfaceByTypename = orbnlxf::queryByTypename<PolyClass>,
    .getTypename = orbnlxf::typenameSlot<PolyClass>,
};

extern "C" {

int32_t jmath_xformPoly_construct(jmath_xformPoly *self) {
    return orbnlxf::constructObject<PolyClass>(self, setIdentity);
}

int32_t jmath_xformPoly_constructCopy(jmath_xformPoly *self, const jmath_xformPoly *source) {
    return orbnlxf::constructCopyObject<PolyClass, jmath_xformPoly_assign>(self, source);
}

int32_t jmath_xformPoly_constructPoints(jmath_xformPoly *self, const jmath_vect *dstPoints,
                                        const jmath_vect *srcPoints, int32_t count, int32_t order) {
    const int32_t checked = orbnlxf::checkPolyFit(order, count);
    if (checked < 0) return checked;
    return orbnlxf::constructObject<PolyClass>(self, [&](jmath_xformPoly *x) {
        int32_t result = setIdentity(x);
        if (result < 0) return result;
        x->order = order;
        x->fitOrder = order;
        return fitPoints(x, dstPoints, srcPoints, count, order);
    });
}

// The block is resized before any field is copied, so a failed resize leaves
// self consistent (its own block and counts).
int32_t jmath_xformPoly_assign(jmath_xformPoly *self, const jmath_xformPoly *source) {
    return orbnlxf::assignObject<PolyClass>(
        self, source, [](jmath_xformPoly *x, const jmath_xformPoly *s, int32_t result) {
            const uint64_t bytes = static_cast<uint64_t>(s->coefCount) * sizeof(double);
            // An affine source has no block, and neither has its copy.
            result = s->coefCount > 0 ? jsys_memory_realloc_internal(bytes, &x->coefs)
                                      : jsys_memory_free_internal(&x->coefs);
            if (result < 0) return result;
            x->order = s->order;
            x->fitOrder = s->fitOrder;
            x->coefCount = s->coefCount;
            x->invOffset = s->invOffset;
            x->dxOffset = s->dxOffset;
            x->dyOffset = s->dyOffset;
            x->usePreLinear = s->usePreLinear;
            x->preLinear = s->preLinear;
            x->usePostLinear = s->usePostLinear;
            x->postLinear = s->postLinear;
            if (s->coefCount > 0) result = jsys_memory_copy(bytes, s->coefs, x->coefs);
            return result;
        });
}

int32_t jmath_xformPoly_destruct(jmath_xformPoly *self) {
    const int32_t result = jsys_memory_free_internal(&self->coefs);
    if (result < 0) return result;
    return jmath_xform_destruct(&self->base);
}

int32_t jmath_xformPoly_compareEqual(const jmath_xformPoly *a, const jmath_xformPoly *b, int32_t *isEqual) {
    if (a->order != b->order || a->fitOrder != b->fitOrder || a->coefCount != b->coefCount ||
        a->invOffset != b->invOffset || a->dxOffset != b->dxOffset || a->dyOffset != b->dyOffset ||
        a->usePreLinear != b->usePreLinear || a->usePostLinear != b->usePostLinear) {
        *isEqual = 0;
        return JMATH_OK;
    }
    *isEqual = 1;
    int32_t result = JMATH_OK;
    // An affine map behind a 0 flag is stale and does not count.
    if (a->order == 1 || a->usePreLinear != 0) {
        result = jmath_xformLinear_compareEqual(&a->preLinear, &b->preLinear, isEqual);
        if (result < 0 || *isEqual == 0) return result;
    }
    if (a->order == 1) return result;
    if (a->usePostLinear != 0) {
        result = jmath_xformLinear_compareEqual(&a->postLinear, &b->postLinear, isEqual);
        if (result < 0 || *isEqual == 0) return result;
    }
    for (int32_t i = 0; i < a->coefCount; ++i) {
        if (a->coefs[i] != b->coefs[i]) {
            *isEqual = 0;
            break;
        }
    }
    return result;
}

// Order 1 writes the affine map's arithmetic out rather than calling orbmath
// for it: a second call across libraries would cost more than the mapping.
int32_t jmath_xformPoly_mapPoint(const jmath_xformPoly *self, const jmath_vect *in, jmath_vect *out) {
    if (self->order == 1) {
        namespace lanes = orbnlxf::HWY_NAMESPACE;
        double x, y;
        lanes::mapAffine(lanes::affineLanes(lanes::ScalarLanes{}, self->preLinear), in->x, in->y, x, y);
        out->x = x;
        out->y = y;
        return JMATH_OK;
    }
    return mapThroughPolynomial(self, in, out);
}

int32_t jmath_xformPoly_getIsLinear(const jmath_xformPoly *self, int32_t *isLinear) {
    *isLinear = self->order == 1 ? 1 : 0;
    return JMATH_OK;
}

// With a pre-map L0 the approximation is that of P at L0(at), composed
// after L0; a post-map composes last.
int32_t jmath_xformPoly_getLinearXform(const jmath_xformPoly *self, const jmath_vect *at, jmath_xformLinear *out) {
    if (at == nullptr && self->order > 1) return JMATH_ERR_NEEDS_POINT;
    if (self->order == 1) {
        *out = self->preLinear;
        return JMATH_OK;
    }
    const double *coefs = self->coefs;
    const double *dx = coefs + self->dxOffset, *dy = coefs + self->dyOffset;
    int32_t result;
    if (self->usePreLinear != 0) {
        jmath_vect q;
        result = jmath_xformLinear_mapPoint(&self->preLinear, at, &q);
        if (result < 0) return result;
        jmath_xformLinear local;
        result = jmath_xformPolyLinearXform_(coefs, self->order, &q, dx, dy, &local);
        if (result < 0) return result;
        result = jmath_xformLinear_initCompose(out, &local, &self->preLinear);
    } else {
        result = jmath_xformPolyLinearXform_(coefs, self->order, at, dx, dy, out);
    }
    if (result < 0) return result;
    if (self->usePostLinear != 0) result = jmath_xformLinear_initCompose(out, &self->postLinear, out);
    return result;
}

// Everything inverse receives is computed from self before inverse is
// written, since the two may be one object; the installation reads the
// arrays before it releases the block they lie in. A failure after the
// assignment leaves inverse a copy of self (self unchanged when they are one).
int32_t jmath_xformPoly_getInverse(const jmath_xformPoly *self, jmath_xformPoly *inverse) {
    int32_t result = jmath_xformPoly_assign(inverse, self);
    if (result < 0) return result;
    if (self->order == 1) return jmath_xformLinear_getInverse(&self->preLinear, &inverse->preLinear);

    // The affine maps exchange places, each inverted where it is in use.
    const int32_t selfUsesPre = self->usePreLinear, selfUsesPost = self->usePostLinear;
    const jmath_xformLinear selfPre = self->preLinear, selfPost = self->postLinear;
    jmath_xformLinear newPre = selfPre, newPost = selfPost;
    if (selfUsesPost != 0) {
        result = jmath_xformLinear_getInverse(&selfPost, &newPre);
        if (result < 0) return result;
    }
    if (selfUsesPre != 0) {
        result = jmath_xformLinear_getInverse(&selfPre, &newPost);
        if (result < 0) return result;
    }
    const double *forward = self->coefs, *reverse = self->coefs + self->invOffset;
    inverse->usePreLinear = selfUsesPost;
    inverse->preLinear = newPre;
    inverse->usePostLinear = selfUsesPre;
    inverse->postLinear = newPost;
    result = installCoefs(inverse, reverse, forward, self->order);
    if (result < 0) {
        inverse->usePreLinear = selfUsesPre;
        inverse->preLinear = selfPre;
        inverse->usePostLinear = selfUsesPost;
        inverse->postLinear = selfPost;
    }
    return result;
}

int32_t jmath_xformPoly_getRawCoefs(const jmath_xformPoly *self, double *coefs) {
    if (self->order == 1) {
        const jmath_xformLinear &l = self->preLinear;
        const double affine[polyArraySize(1)] = {0.0, l.tx, l.ty, l.matrix.a00, l.matrix.a10, l.matrix.a01,
                                                 l.matrix.a11};
        for (int32_t i = 0; i < polyArraySize(1); ++i) coefs[i] = affine[i];
    } else {
        orbnlxf::polyExpandRaw(self->coefs, self->order, self->usePreLinear != 0 ? &self->preLinear : nullptr,
                               self->usePostLinear != 0 ? &self->postLinear : nullptr, coefs);
    }
    return finiteArray(coefs, self->order) ? JMATH_OK : JMATH_ERR_BAD_POINTS;
}

// ---- Generic handle entry points -----------------------------------------------

int32_t jmath_xformPtrh_constructPoly(jmath_xformPtrh *handle, const jmath_xformPoly *xform) {
    return orbnlxf::handleConstruct<PolyClass>(handle, xform);
}

int32_t jmath_xformPtrh_assignPoly(jmath_xformPtrh *handle, const jmath_xformPoly *xform) {
    return orbnlxf::handleAssign<PolyClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_constructPoly(jmath_xformPtrhConst *handle, const jmath_xformPoly *xform) {
    return orbnlxf::constHandleConstruct<PolyClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_assignPoly(jmath_xformPtrhConst *handle, const jmath_xformPoly *xform) {
    return orbnlxf::constHandleAssign<PolyClass>(handle, xform);
}

int32_t jmath_xformPtrhConst_getIsPoly(const jmath_xformPtrhConst *handle, int32_t *isPoly) {
    return orbnlxf::holdsClass<PolyClass>(handle, isPoly);
}

}  // extern "C"

const jmath_xformPoly *orbnlxf::polyObjectOf(const jmath_xform *xform) {
    return xform->xformOps == &PolyClass::xformOps ? orbnlxf::asObject<PolyClass>(xform) : nullptr;
}
