// The orbmath stand-in: the transform base object and its generic operations,
// handles to transforms, a linear and a composed transform class, and the
// small affine and 2x2 helpers.

#include <orbmath/orbmath.h>
#include <orbmath/orbmath_testing.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <new>

namespace {

// Instrumentation for tests only.
std::atomic<int64_t> gLiveObjects{0};

// A determinant below this fraction of the product of the entries' magnitudes
// is rounding noise: the matrix is treated as singular.
constexpr double kRelativeSingularDeterminant = 1e-15;

// Both names must be non-null and zero-terminated. A name that is a prefix of the other does not
// match: "jmath_xform" and "jmath_xformLinear" agree for eleven units, then differ at index 11,
// where one has the terminator and the other has L.
bool sameName(const jmath_char16 *a, const jmath_char16 *b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

const jmath_char16 kBaseTypename[] = u"jmath_xform";
const jmath_char16 kLinearTypename[] = u"jmath_xformLinear";
const jmath_char16 kComposedTypename[] = u"jmath_xfcomposed";

// Looks up a name on a class with one type name, falling back on the base.
int32_t queryNamed(const jmath_xform *self, const jmath_char16 *typeName, const void **out,
                   const jmath_char16 *own) {
    // The output is cleared before the other checks, so a caller that gets an error for a null
    // name still reads null. The null self test comes before the name test, so a null self with a
    // null name succeeds.
    if (out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *out = nullptr;
    if (self == nullptr) return JMATH_OK;
    if (typeName == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (sameName(typeName, own)) {
        *out = self;
        return JMATH_OK;
    }
    // This must be the Final function and not jmath_xform_queryInterfaceByTypename: the latter
    // dispatches through the object's table back to this lookup and would recurse without end.
    // Asking a linear object for "jmath_xform" misses its own name here and is answered with self
    // by the base.
    return jmath_xform_queryInterfaceByTypenameFinal(self, typeName, out);
}

// ---- What the two classes share -----------------------------------------
// Each class is a small traits struct, as the library's classes are:
//
//   struct LinearClass {
//       using Object = LinearObject;                  // begins with `jmath_xform base`
//       static const jmath_char16 *const typeName;
//       static const jmath_xformOps xformOps;         // the three tables
//       static const jstd_sharedOps sharedOps;
//       static const jmath_interfaceOps interfaceOps;
//       static int32_t destruct(Object *);
//   };
//
// and the slots they have in common are written once over it.

// The per-call list of things to give back, run by orbsys: always-records
// every time, failure-only records when the result is negative, newest
// first. A function that adds records leaves through
// `return cleanup.finish(result);` on every path.
template <int32_t Capacity>
class CleanupList {
  public:
    CleanupList() = default;
    // A copied list would hold the same records, and finishing both would release the same targets
    // twice.
    CleanupList(const CleanupList &) = delete;
    CleanupList &operator=(const CleanupList &) = delete;

    // There is no bounds check, so Capacity must cover the largest number of add calls on one path
    // through the function. The record keeps only the target's address, which therefore has to
    // stay valid until finish. Nothing runs from a destructor: a return that bypasses finish
    // releases nothing.
    void add(int32_t label, int32_t kind, void *target, jsys_releaseFn release) {
        records_[count_] = jsys_cleanupRecord{label, kind, target, release};
        ++count_;
    }

    // The executor's own result is ignored: the caller's result is the answer.
    int32_t finish(int32_t result) {
        jsys_cleanupExecute_(records_, &count_, &result, -1);
        return result;
    }

  private:
    jsys_cleanupRecord records_[Capacity] = {};
    int32_t count_ = 0;
};

// A typed release turned into the record's `int32_t (void *)` without
// casting a function pointer.
template <class T, int32_t (*Release)(T *)>
int32_t releaseAs(void *target) {
    return Release(static_cast<T *>(target));
}

// The owner passed is the whole object, not the base. deleteSlot casts the owner back to the
// class's Object, and the handle getters read the same pointer as a jmath_xform, so both views
// must start at one address.
template <class C>
int32_t constructBase(typename C::Object *object) {
    return jmath_xform_constructStandard(&object->base, object, &C::xformOps, &C::sharedOps, &C::interfaceOps);
}

template <class C>
int32_t querySlot(const jmath_xform *self, const jmath_char16 *typeName, const void **out) {
    return queryNamed(self, typeName, out, C::typeName);
}

// The caller gets a pointer to a static array that it must not free and that outlives the object.
// The object itself is not consulted, because the class is fixed by the template argument.
template <class C>
int32_t typenameSlot(const jmath_xform *, const jmath_char16 **typeName) {
    if (typeName == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *typeName = C::typeName;
    return JMATH_OK;
}

// Called when the last reference goes: destruct the owner, then free its
// block unless the destruct failed.
template <class C>
int32_t deleteSlot(jstd_shared *shared) {
    typename C::Object *owner = static_cast<typename C::Object *>(shared->owner);
    const int32_t r = C::destruct(owner);
    return r < 0 ? r : jsys_memory_free_internal(&owner);
}

// Allocates one object, builds it with `build` (which leaves the storage
// unconstructed when it fails) and hands it to the handle. On any failure
// the new object is destructed before its block is freed, and the handle is
// untouched.
template <class C, class Build>
int32_t handOverNew(jmath_xformPtrh *handle, Build build) {
    using Object = typename C::Object;
    CleanupList<2> cleanup;
    Object *fresh = nullptr;
    // This yields raw storage, so nothing in the object may be read or destructed until build has
    // succeeded.
    int32_t r = jsys_memory_alloc_internal(sizeof(Object), &fresh);
    if (r < 0) return cleanup.finish(r);
    // The target is the address of the local pointer, not the block, because the free function
    // takes a pointer to the pointer. From here on a failing build still gives the block back.
    cleanup.add(0, JSYS_CLEANUP_FREE_ON_FAILURE, &fresh, jsys_memory_free_internal);
    r = build(fresh);
    if (r < 0) return cleanup.finish(r);
    // Added only after build succeeded, as build cleans up its own partial work when it fails.
    // Being newer than the free record it runs first, so the object is destructed while its memory
    // still exists.
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, fresh, releaseAs<Object, C::destruct>);
    // The handle is touched here for the first time, when the new object is complete. That is why
    // the clone and inverse slots may be given the very handle that holds their source: the source
    // has been read by then.
    r = jstd_ptrh_assignShared(handle, &fresh->base.shared);
    return cleanup.finish(r);
}

// ---- The linear transform class: what assignLinear puts in a handle ------

struct LinearObject {
    // Must stay the first member. asLinear and the handle getters convert between the base's
    // address and the whole object's without adjusting it.
    jmath_xform base;
    jmath_xformLinear linear;
};

// Its parts are plain numbers, so destructing the base is all the teardown there is.
struct LinearClass {
    using Object = LinearObject;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t destruct(Object *object) { return jmath_xform_destruct(&object->base); }
};

// Correct only for an object built with LinearClass's tables. The slots below meet this because
// they are reached through that table.
const LinearObject *asLinear(const jmath_xform *x) { return reinterpret_cast<const LinearObject *>(x); }

// The record is copied after the base is constructed, so the caller's record may be a temporary or
// belong to the object about to be replaced. On failure no part is constructed, as handOverNew
// requires.
int32_t linearBuild(LinearObject *object, const jmath_xformLinear *linear) {
    const int32_t r = constructBase<LinearClass>(object);
    if (r >= 0) object->linear = *linear;
    return r;
}

int32_t linearMap(const jmath_xform *self, const jmath_vect *in, jmath_vect *out) {
    return jmath_xformLinear_mapPoint(&asLinear(self)->linear, in, out);
}

int32_t linearIsLinear(const jmath_xform *, int32_t *isLinear) {
    if (isLinear == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *isLinear = 1;
    return JMATH_OK;
}

// An affine map is its own linearization at any point, so the point is ignored and may be null
// here.
int32_t linearLinearize(const jmath_xform *self, const jmath_vect *, jmath_xformLinear *linear) {
    if (linear == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *linear = asLinear(self)->linear;
    return JMATH_OK;
}

// The inverse is computed in a local first, so a singular matrix returns its error before the
// handle is touched. assignLinear copies the record, so the local need not outlive the call.
int32_t linearInverse(const jmath_xform *self, jmath_xformPtrh *handle) {
    jmath_xformLinear inverse;
    const int32_t r = jmath_xformLinear_getInverse(&asLinear(self)->linear, &inverse);
    return r < 0 ? r : jmath_xformPtrh_assignLinear(handle, &inverse);
}

// The new object gets its own copy of the six numbers and shares nothing with self.
int32_t linearClone(const jmath_xform *self, jmath_xformPtrh *handle) {
    return jmath_xformPtrh_assignLinear(handle, &asLinear(self)->linear);
}

const jmath_char16 *const LinearClass::typeName = kLinearTypename;
// Besides dispatching, the address of this table identifies the class: jmath_xform_assign compares
// table pointers, so objects of one class must share one table.
const jmath_xformOps LinearClass::xformOps = {
    .mapPoint = linearMap,
    .isLinear = linearIsLinear,
    .linearize = linearLinearize,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = linearInverse,
    .cloneIntoHandle = linearClone,
};
const jstd_sharedOps LinearClass::sharedOps = {
    .deleteShared = deleteSlot<LinearClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};
const jmath_interfaceOps LinearClass::interfaceOps = {
    .queryInterfaceByTypename = querySlot<LinearClass>,
    .getTypename = typenameSlot<LinearClass>,
};

// ---- The composed transform class ----------------------------------------
// Holds const handles to its two parts; copies share them.

struct ComposedObject {
    // Must stay first, for the same reason as in LinearObject: asComposed relies on equal
    // addresses.
    jmath_xform base;
    // Outer is applied second and inner first, so a point p maps to outer(inner(p)).
    jmath_xformPtrhConst outer;
    jmath_xformPtrhConst inner;
};

// The parts are let go whatever their deletes report, as a handle lets go of
// its object: a failing part must not keep the composition's block alive.
int32_t composedDestruct(ComposedObject *object) {
    // Released in the reverse of the order composedBuild constructs them. Only the base's result
    // decides whether deleteSlot goes on to free the block.
    jmath_xformPtrhConst_destruct(&object->inner);
    jmath_xformPtrhConst_destruct(&object->outer);
    return jmath_xform_destruct(&object->base);
}

struct ComposedClass {
    using Object = ComposedObject;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t destruct(Object *object) { return composedDestruct(object); }
};

const ComposedObject *asComposed(const jmath_xform *x) { return reinterpret_cast<const ComposedObject *>(x); }

// A failed get leaves x null. The null is passed on to the generic jmath_xform functions, which
// answer it with JMATH_ERR_NULL_ARGUMENT, so the get's own code is not reported.
const jmath_xform *held(const jmath_xformPtrhConst *h) {
    const jmath_xform *x = nullptr;
    jmath_xformPtrhConst_get(h, &x);
    return x;
}

// Builds a composed object in fresh storage sharing the given parts; on
// failure the storage is left unconstructed.
int32_t composedBuild(ComposedObject *object, const jmath_xformPtrhConst *outer, const jmath_xformPtrhConst *inner) {
    CleanupList<2> cleanup;
    // Construction goes base, outer, inner, and each finished step that can be followed by a
    // failure leaves a record. If copying inner fails, outer is destructed and then the base.
    // composedDestruct could not be used for this, since it would also destruct the inner handle
    // that was never constructed.
    int32_t r = constructBase<ComposedClass>(object);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &object->base, releaseAs<jmath_xform, jmath_xform_destruct>);
    r = jstd_ptrhConst_constructCopy(&object->outer, outer);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &object->outer,
                releaseAs<jmath_xformPtrhConst, jmath_xformPtrhConst_destruct>);
    // The last step needs no record: if it fails, only the two earlier parts are undone, and if it
    // succeeds, nothing after it can fail.
    r = jstd_ptrhConst_constructCopy(&object->inner, inner);
    return cleanup.finish(r);
}

// Puts a new composed object over the two parts into the handle.
int32_t composedHandOver(const jmath_xformPtrhConst *outer, const jmath_xformPtrhConst *inner,
                         jmath_xformPtrh *handle) {
    return handOverNew<ComposedClass>(handle,
                                      [&](ComposedObject *object) { return composedBuild(object, outer, inner); });
}

// The intermediate point goes into a local, so when inner fails, out is not written by this
// function. In and out may be one point as far as this step goes, because inner has finished with
// in before outer writes out.
int32_t composedMap(const jmath_xform *self, const jmath_vect *in, jmath_vect *out) {
    jmath_vect mid;
    const int32_t r = jmath_xform_mapPoint(held(&asComposed(self)->inner), in, &mid);
    return r < 0 ? r : jmath_xform_mapPoint(held(&asComposed(self)->outer), &mid, out);
}

// Reports 1 only if both parts report linear; flags 1 and 0 give 0. Parts whose nonlinearities
// happen to cancel are still reported as not linear. The output is written only when both
// questions succeeded.
int32_t composedIsLinear(const jmath_xform *self, int32_t *isLinear) {
    int32_t a = 0, b = 0;
    int32_t r = jmath_xform_getIsLinear(held(&asComposed(self)->outer), &a);
    if (r >= 0) r = jmath_xform_getIsLinear(held(&asComposed(self)->inner), &b);
    if (r >= 0) *isLinear = (a != 0 && b != 0) ? 1 : 0;
    return r;
}

// This is the chain rule: the outer part has to be linearized where inner sends the point, not at
// the point itself. If inner shifts by (5, 0), a request at (1, 2) linearizes outer at (6, 2). The
// result is then outer's linearization applied after inner's.
int32_t composedLinearize(const jmath_xform *self, const jmath_vect *at, jmath_xformLinear *linear) {
    const jmath_xform *inner = held(&asComposed(self)->inner);
    jmath_xformLinear li, lo;
    jmath_vect mid;
    int32_t r = jmath_xform_getLinearXform(inner, at, &li);
    if (r >= 0) r = jmath_xform_mapPoint(inner, at, &mid);
    if (r >= 0) r = jmath_xform_getLinearXform(held(&asComposed(self)->outer), &mid, &lo);
    if (r >= 0) r = jmath_xformLinear_initCompose(linear, &lo, &li);
    return r;
}

// The inverse of a composition reverses the order: undo outer first, then inner. With inner adding
// 3 and outer doubling, 2 maps to 10; the inverse halves 10 to 5 and subtracts 3 to get back 2. If
// either part cannot be inverted, its error is returned and the handle stays as it was.
int32_t composedInverse(const jmath_xform *self, jmath_xformPtrh *handle) {
    CleanupList<2> cleanup;
    jmath_xformPtrh outerInverse, innerInverse;
    int32_t r = jmath_xformPtrh_construct(&outerInverse);
    if (r < 0) return cleanup.finish(r);
    // Both temporaries are destructed on success too, because defaultCompose clones what they
    // hold.
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &outerInverse, releaseAs<jmath_xformPtrh, jmath_xformPtrh_destruct>);
    r = jmath_xformPtrh_construct(&innerInverse);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ALWAYS, &innerInverse, releaseAs<jmath_xformPtrh, jmath_xformPtrh_destruct>);
    r = jmath_xform_getInverseIntoHandle(held(&asComposed(self)->outer), &outerInverse);
    if (r < 0) return cleanup.finish(r);
    r = jmath_xform_getInverseIntoHandle(held(&asComposed(self)->inner), &innerInverse);
    if (r < 0) return cleanup.finish(r);
    jmath_xform *a = nullptr, *b = nullptr;
    r = jmath_xformPtrh_get(&innerInverse, &a);
    if (r < 0) return cleanup.finish(r);
    r = jmath_xformPtrh_get(&outerInverse, &b);
    if (r < 0) return cleanup.finish(r);
    // The arguments are crossed on purpose: a, the inverse of inner, takes the outer place and so
    // is applied last.
    r = jmath_xfcomposed_defaultCompose(a, b, handle);
    return cleanup.finish(r);
}

// Only a new composed object is created; the parts are not cloned. Sharing them works because they
// are held through const handles.
int32_t composedClone(const jmath_xform *self, jmath_xformPtrh *handle) {
    return composedHandOver(&asComposed(self)->outer, &asComposed(self)->inner, handle);
}

const jmath_char16 *const ComposedClass::typeName = kComposedTypename;
const jmath_xformOps ComposedClass::xformOps = {
    .mapPoint = composedMap,
    .isLinear = composedIsLinear,
    .linearize = composedLinearize,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = composedInverse,
    .cloneIntoHandle = composedClone,
};
const jstd_sharedOps ComposedClass::sharedOps = {
    .deleteShared = deleteSlot<ComposedClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};
const jmath_interfaceOps ComposedClass::interfaceOps = {
    .queryInterfaceByTypename = querySlot<ComposedClass>,
    .getTypename = typenameSlot<ComposedClass>,
};

}  // namespace

extern "C" {

// ---- Base object --------------------------------------------------------

int32_t jmath_xform_constructStandard(jmath_xform *xform, void *owner, const jmath_xformOps *xformOps,
                                      const jstd_sharedOps *sharedOps, const jmath_interfaceOps *interfaceOps) {
    // A null argument is refused before anything is written. The class tables are kept by pointer,
    // so they must outlive the object.
    if (xform == nullptr || owner == nullptr || xformOps == nullptr || sharedOps == nullptr ||
        interfaceOps == nullptr)
        return JMATH_ERR_NULL_ARGUMENT;
    xform->xformOps = xformOps;
    xform->interfaceOps = interfaceOps;
    const int32_t r = jstd_shared_construct(&xform->shared, owner, sharedOps);
    if (r < 0) return r;
    // Counted only after the shared part is constructed, so a failed construct must not be
    // followed by a destruct or the count would drop too far. Relaxed order is enough because the
    // number guards no other data.
    gLiveObjects.fetch_add(1, std::memory_order_relaxed);
    return JMATH_OK;
}

int32_t jmath_xform_destruct(jmath_xform *xform) {
    if (xform == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
    // With the tables null, a destructed object can no longer be dispatched on: the generic
    // functions test self but not its tables.
    xform->xformOps = nullptr;
    xform->interfaceOps = nullptr;
    return JMATH_OK;
}

// The base carries no values of its own to copy, so this only checks that both objects use the
// same operations table. A class's own data remains for its own assignment to copy.
int32_t jmath_xform_assign(jmath_xform *destination, const jmath_xform *source) {
    if (destination == nullptr || source == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (destination->xformOps != source->xformOps) return JMATH_ERR_NOT_SUPPORTED;
    return JMATH_OK;
}

int32_t jmath_xform_queryInterfaceByTypename(const jmath_xform *self, const jmath_char16 *typeName,
                                             const void **out) {
    if (out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // A null object has no table to dispatch through, so the null answer is given here.
    if (self == nullptr) {
        *out = nullptr;
        return JMATH_OK;
    }
    return self->interfaceOps->queryInterfaceByTypename(self, typeName, out);
}

int32_t jmath_xform_queryInterfaceByTypenameFinal(const jmath_xform *self, const jmath_char16 *typeName,
                                                  const void **out) {
    if (out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *out = nullptr;
    if (self == nullptr) return JMATH_OK;
    if (typeName == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // An unknown name is a successful query with a null result, so callers must test the pointer
    // as well as the code.
    if (sameName(typeName, kBaseTypename)) *out = self;
    return JMATH_OK;
}

int32_t jmath_xform_getTypename(const jmath_xform *self, const jmath_char16 **typeName) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->interfaceOps->getTypename(self, typeName);
}

// ---- Generic operations -------------------------------------------------

int32_t jmath_xform_mapPoint(const jmath_xform *self, const jmath_vect *in, jmath_vect *out) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->xformOps->mapPoint(self, in, out);
}

int32_t jmath_xform_getIsLinear(const jmath_xform *self, int32_t *isLinear) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->xformOps->isLinear(self, isLinear);
}

int32_t jmath_xform_getLinearXform(const jmath_xform *self, const jmath_vect *at, jmath_xformLinear *linear) {
    if (self == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->xformOps->linearize(self, at, linear);
}

// The outer transform's class chooses how to compose. Only outer is checked here because it
// supplies the table; the other arguments are left to the slot.
int32_t jmath_xform_compose(const jmath_xform *outer, const jmath_xform *inner, jmath_xformPtrh *composed) {
    if (outer == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return outer->xformOps->compose(outer, inner, composed);
}

int32_t jmath_xform_getInverseIntoHandle(const jmath_xform *self, jmath_xformPtrh *handle) {
    if (self == nullptr || handle == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->xformOps->inverseIntoHandle(self, handle);
}

int32_t jmath_xform_cloneIntoHandle(const jmath_xform *self, jmath_xformPtrh *handle) {
    if (self == nullptr || handle == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    return self->xformOps->cloneIntoHandle(self, handle);
}

// Both operands are cloned before the target handle is assigned, so that handle may be the one
// holding outer or inner, and the caller's transforms may be destroyed afterwards. Composing never
// multiplies matrices: two linear operands still give a composed object over two linear clones.
int32_t jmath_xfcomposed_defaultCompose(const jmath_xform *outer, const jmath_xform *inner,
                                        jmath_xformPtrh *composed) {
    if (outer == nullptr || inner == nullptr || composed == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    CleanupList<2> cleanup;
    jmath_xformPtrhConst a, b;
    int32_t r = jmath_xformPtrhConst_constructClone(&a, outer);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &a, releaseAs<jmath_xformPtrhConst, jmath_xformPtrhConst_destruct>);
    r = jmath_xformPtrhConst_constructClone(&b, inner);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ALWAYS, &b, releaseAs<jmath_xformPtrhConst, jmath_xformPtrhConst_destruct>);
    // The new object has its own handle copies by the time this returns, so a and b are let go in
    // success and failure alike.
    r = composedHandOver(&a, &b, composed);
    return cleanup.finish(r);
}

// ---- Handles ------------------------------------------------------------

int32_t jmath_xformPtrh_construct(jmath_xformPtrh *handle) { return jstd_ptrh_construct(handle, nullptr); }

int32_t jmath_xformPtrh_destruct(jmath_xformPtrh *handle) { return jstd_ptrh_destruct(handle); }

// The handle is treated as raw storage and constructed empty first; one that already holds an
// object belongs in assignClone. A null transform fails in the clone call, and the record then
// destructs the empty handle.
int32_t jmath_xformPtrh_constructClone(jmath_xformPtrh *handle, const jmath_xform *xform) {
    CleanupList<1> cleanup;
    int32_t r = jstd_ptrh_construct(handle, nullptr);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, handle, releaseAs<jstd_ptrh, jstd_ptrh_destruct>);
    r = jmath_xform_cloneIntoHandle(xform, handle);
    return cleanup.finish(r);
}

int32_t jmath_xformPtrh_assignClone(jmath_xformPtrh *handle, const jmath_xform *xform) {
    // The clone slot replaces the handle's object only once the copy exists,
    // so a failure leaves the handle as it was.
    return jmath_xform_cloneIntoHandle(xform, handle);
}

int32_t jmath_xformPtrh_assignLinear(jmath_xformPtrh *handle, const jmath_xformLinear *linear) {
    if (handle == nullptr || linear == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // The lambda captures only the pointer, which suffices because handOverNew runs build before
    // it returns.
    return handOverNew<LinearClass>(handle, [linear](LinearObject *object) { return linearBuild(object, linear); });
}

int32_t jmath_xformPtrh_get(const jmath_xformPtrh *handle, jmath_xform **xform) {
    void *whole = nullptr;
    const int32_t r = jstd_ptrh_getWholeShared(handle, &whole);
    // Handles store the whole object's address, and a transform begins with its base, so the cast
    // needs no adjustment. The output is left alone when the lookup fails.
    if (r >= 0) *xform = static_cast<jmath_xform *>(whole);
    return r;
}

int32_t jmath_xformPtrhConst_construct(jmath_xformPtrhConst *handle) {
    return jstd_ptrhConst_construct(handle, nullptr);
}

int32_t jmath_xformPtrhConst_destruct(jmath_xformPtrhConst *handle) { return jstd_ptrhConst_destruct(handle); }

int32_t jmath_xformPtrhConst_constructClone(jmath_xformPtrhConst *handle, const jmath_xform *xform) {
    CleanupList<1> cleanup;
    int32_t r = jstd_ptrhConst_construct(handle, nullptr);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, handle, releaseAs<jstd_ptrhConst, jstd_ptrhConst_destruct>);
    r = jmath_xformPtrhConst_assignClone(handle, xform);
    return cleanup.finish(r);
}

// Clone slots can only fill a non-const handle, so the copy is made in a temporary and then
// assigned across. The destination changes in the last step only, which keeps its old object
// through a failed clone.
int32_t jmath_xformPtrhConst_assignClone(jmath_xformPtrhConst *handle, const jmath_xform *xform) {
    if (handle == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    CleanupList<1> cleanup;
    jmath_xformPtrh temporary;
    int32_t r = jstd_ptrh_construct(&temporary, nullptr);
    if (r < 0) return cleanup.finish(r);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &temporary, releaseAs<jstd_ptrh, jstd_ptrh_destruct>);
    r = jmath_xform_cloneIntoHandle(xform, &temporary);
    if (r < 0) return cleanup.finish(r);
    r = jstd_ptrhConst_assignConst(handle, &temporary);
    return cleanup.finish(r);
}

int32_t jmath_xformPtrhConst_get(const jmath_xformPtrhConst *handle, const jmath_xform **xform) {
    const void *whole = nullptr;
    const int32_t r = jstd_ptrhConst_getWholeShared(handle, &whole);
    if (r >= 0) *xform = static_cast<const jmath_xform *>(whole);
    return r;
}

// ---- Affine transforms --------------------------------------------------

int32_t jmath_xformLinear_initIdentity(jmath_xformLinear *linear) {
    return jmath_xformLinear_initMatrixTransElements(linear, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0);
}

// The arguments come matrix first, row by row, while the record stores the translation first. A
// brace initializer for the record therefore needs a different order from this call.
int32_t jmath_xformLinear_initMatrixTransElements(jmath_xformLinear *linear, double a00, double a01, double a10,
                                                  double a11, double tx, double ty) {
    if (linear == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    linear->tx = tx;
    linear->ty = ty;
    linear->matrix = jmath_matrix{a00, a01, a10, a11};
    return JMATH_OK;
}

int32_t jmath_xformLinear_mapPoint(const jmath_xformLinear *linear, const jmath_vect *in, jmath_vect *out) {
    if (linear == nullptr || in == nullptr || out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    const jmath_matrix &m = linear->matrix;
    // Both coordinates are read before out is written; otherwise, with in and out the same point,
    // the second row would use the already mapped x.
    const double x = in->x, y = in->y;
    out->x = m.a00 * x + m.a01 * y + linear->tx;
    out->y = m.a10 * x + m.a11 * y + linear->ty;
    return JMATH_OK;
}

int32_t jmath_xformLinear_getInverse(const jmath_xformLinear *source, jmath_xformLinear *destination) {
    if (source == nullptr || destination == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // For matrix (2, 0, 0, 4) and translation (6, 8), largest is 4 and e is 2, so b is (0.5, 0, 0,
    // 1) with determinant 0.5. Then r is 2 scaled by 2^-2, again 0.5, giving the inverse diagonal
    // 0.5 and 0.25 and the translation (-3, -2).
    const jmath_matrix m = source->matrix;
    // Scaled exactly by a power of two so the largest entry is near 1: the
    // determinant then neither overflows nor underflows, and the singularity
    // test does not depend on the matrix's scale.
    const double largest = std::fmax(std::fmax(std::fabs(m.a00), std::fabs(m.a01)),
                                     std::fmax(std::fabs(m.a10), std::fabs(m.a11)));
    // The negated comparison also rejects a matrix of nothing but NaN. A single NaN is skipped by
    // fmax, but it makes the determinant NaN and is caught by the next negated comparison.
    if (!(largest > 0.0) || !std::isfinite(largest)) return JMATH_ERR_SINGULAR;
    const int e = std::ilogb(largest);
    const jmath_matrix b{std::scalbn(m.a00, -e), std::scalbn(m.a01, -e), std::scalbn(m.a10, -e),
                         std::scalbn(m.a11, -e)};
    const double det = b.a00 * b.a11 - b.a01 * b.a10;
    // The sum of magnitudes is what the determinant is measured against, since subtracting two
    // nearly equal products leaves mostly rounding error. For (1, 2, 2, 4) the scaled products are
    // both 0.25, so det is 0 against a scale of 0.5 and the matrix is singular.
    const double scale = std::fabs(b.a00 * b.a11) + std::fabs(b.a01 * b.a10);
    if (!(std::fabs(det) > kRelativeSingularDeterminant * scale)) return JMATH_ERR_SINGULAR;
    // The factor 2^-e appears once, not twice: the true determinant is det times 2^(2e), and the
    // swapped entries taken from b are each short by 2^e.
    const double r = std::scalbn(1.0 / det, -e);
    const jmath_matrix inv{b.a11 * r, -b.a01 * r, -b.a10 * r, b.a00 * r};
    const double tx = source->tx, ty = source->ty;
    // The inverse of p -> M*p + t is p -> inv*p - inv*t, hence the negated product.
    const double itx = -(inv.a00 * tx + inv.a01 * ty), ity = -(inv.a10 * tx + inv.a11 * ty);
    // An inverse beyond the double range (a regular matrix of tiny entries,
    // a huge translation) is no map a caller can use: nothing is written.
    if (!std::isfinite(inv.a00) || !std::isfinite(inv.a01) || !std::isfinite(inv.a10) || !std::isfinite(inv.a11) ||
        !std::isfinite(itx) || !std::isfinite(ity))
        return JMATH_ERR_SINGULAR;
    // Source was read in full before this point, which is what lets destination be the same
    // record.
    destination->matrix = inv;
    destination->tx = itx;
    destination->ty = ity;
    return JMATH_OK;
}

int32_t jmath_xformLinear_initCompose(jmath_xformLinear *out, const jmath_xformLinear *a, const jmath_xformLinear *b) {
    if (out == nullptr || a == nullptr || b == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // Everything is copied out first because out may be a or b, and writing the matrix would
    // otherwise change the terms of the translation below.
    const jmath_matrix p = a->matrix, q = b->matrix;
    const double btx = b->tx, bty = b->ty, atx = a->tx, aty = a->ty;
    out->matrix = jmath_matrix{p.a00 * q.a00 + p.a01 * q.a10, p.a00 * q.a01 + p.a01 * q.a11,
                               p.a10 * q.a00 + p.a11 * q.a10, p.a10 * q.a01 + p.a11 * q.a11};
    // The inner translation passes through a's matrix before a's own is added. If a doubles and
    // shifts by (1, 0) and b shifts by (3, 4), the result shifts by (7, 8), which is where the
    // origin goes.
    out->tx = p.a00 * btx + p.a01 * bty + atx;
    out->ty = p.a10 * btx + p.a11 * bty + aty;
    return JMATH_OK;
}

// The usual floating-point rules apply: -0.0 equals 0.0, and a record containing a NaN is unequal
// even to itself.
int32_t jmath_xformLinear_compareEqual(const jmath_xformLinear *a, const jmath_xformLinear *b, int32_t *isEqual) {
    if (a == nullptr || b == nullptr || isEqual == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *isEqual = (a->tx == b->tx && a->ty == b->ty && a->matrix.a00 == b->matrix.a00 &&
                a->matrix.a01 == b->matrix.a01 && a->matrix.a10 == b->matrix.a10 && a->matrix.a11 == b->matrix.a11)
                   ? 1
                   : 0;
    return JMATH_OK;
}

// There is no tolerance, so a product of rotations that is the identity only up to rounding gives
// 0. Negative zeros, as getInverse produces when inverting the identity, still count as identity.
int32_t jmath_xformLinear_getIsIdentity(const jmath_xformLinear *linear, int32_t *isIdentity) {
    if (linear == nullptr || isIdentity == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    jmath_xformLinear identity;
    jmath_xformLinear_initIdentity(&identity);
    return jmath_xformLinear_compareEqual(linear, &identity, isIdentity);
}

// ---- 2x2 matrices -------------------------------------------------------

int32_t jmath_matrix_mapPoint(const jmath_matrix *matrix, const jmath_vect *in, jmath_vect *out) {
    if (matrix == nullptr || in == nullptr || out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    // Read before writing so that in and out may be the same point, as in the affine version; no
    // translation is added here.
    const double x = in->x, y = in->y;
    out->x = matrix->a00 * x + matrix->a01 * y;
    out->y = matrix->a10 * x + matrix->a11 * y;
    return JMATH_OK;
}

// The two angles turn the two columns independently, so unequal angles give a skewed matrix.
// Angles are in radians. With both at a quarter turn and scales 2 and 3, the columns are (0, 2)
// and (-3, 0), up to rounding.
int32_t jmath_matrix_initRotationScale(jmath_matrix *matrix, const double *xRotation, const double *yRotation,
                                       double xScale, double yScale) {
    if (matrix == nullptr || xRotation == nullptr || yRotation == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    const double cx = std::cos(*xRotation), sx = std::sin(*xRotation);
    const double cy = std::cos(*yRotation), sy = std::sin(*yRotation);
    *matrix = jmath_matrix{xScale * cx, -yScale * sy, xScale * sx, yScale * cy};
    return JMATH_OK;
}

// The result lies between -pi and pi, so a matrix built with three quarters of a turn reports
// minus a quarter. A negative x scale shows up as an extra half turn, and a zero first column
// gives an angle but no error.
int32_t jmath_matrix_getRotation(const jmath_matrix *matrix, double *rotation) {
    if (matrix == nullptr || rotation == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *rotation = std::atan2(matrix->a10, matrix->a00);
    return JMATH_OK;
}

// A length has no sign, so a matrix built with xScale -2 reports 2. Using hypot avoids overflow or
// underflow when the entries are squared.
int32_t jmath_matrix_getXScale(const jmath_matrix *matrix, double *xScale) {
    if (matrix == nullptr || xScale == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *xScale = std::hypot(matrix->a00, matrix->a10);
    return JMATH_OK;
}

// Reads the second column only, so a mirrored y axis is not visible in the result.
int32_t jmath_matrix_getYScale(const jmath_matrix *matrix, double *yScale) {
    if (matrix == nullptr || yScale == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    *yScale = std::hypot(matrix->a01, matrix->a11);
    return JMATH_OK;
}

int32_t jmath_vect_init(jmath_vect *out, double x, double y) {
    if (out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    out->x = x;
    out->y = y;
    return JMATH_OK;
}

// Composing two linear transforms adds three to the count: the composed object and a clone of each
// part. Cloning that composition adds only one more, as the parts are shared.
int64_t jmath_testing_liveObjects(void) { return gLiveObjects.load(); }

}  // extern "C"
