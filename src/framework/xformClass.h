// What every transform class of the library shares, written once over a
// small traits struct that each class file defines:
//
//   struct PolarClass {
//       using Object = jmath_xformPolar;                 // begins with `jmath_xform base`
//       static const jmath_char16 *const typeName;        // the class's one type-name pointer
//       static const jmath_xformOps xformOps;             // the three tables, defined in the class file
//       static const jstd_sharedOps sharedOps;
//       static const jmath_interfaceOps interfaceOps;
//       static int32_t construct(Object *);               // the class's exported life cycle
//       static int32_t constructCopy(Object *, const Object *);
//       static int32_t destruct(Object *);
//       static int32_t getInverse(const Object *, Object *);  // only if inverseIntoHandle is used
//       static int32_t readyForSharing(Object *);         // optional, see below
//   };
//
// What the two handle slots hand out may be used from many threads at once.
// A class whose objects can be in a state that their first use writes (a
// deformation left unsolved by getInverse or a copy) gives readyForSharing,
// which the slots run on the new object before the hand-over; a failure
// there fails the slot.
//
// The slot functions below have the exact types of the table slots and reach
// the class functions through casts of object pointers (the base is the first
// member of a standard-layout record), never through casts of function
// pointers.
#pragma once

#include "cleanup.h"

#include <orbnlxf/xformHandles.h>

#include <cstddef>
#include <type_traits>

namespace orbnlxf {

template <class C>
using ObjectOf = typename C::Object;

template <class C>
const ObjectOf<C> *asObject(const jmath_xform *xform) {
    static_assert(std::is_standard_layout_v<ObjectOf<C>>, "objects must be standard layout");
    static_assert(offsetof(ObjectOf<C>, base) == 0, "the base object must come first");
    return reinterpret_cast<const ObjectOf<C> *>(xform);
}

template <class C>
const jmath_xform *baseOf(const ObjectOf<C> *object) {
    return object == nullptr ? nullptr : &object->base;
}

// ---- Life cycle ------------------------------------------------------------

// Builds the base with the class tables, then runs the class's own set-up;
// a failing set-up destructs the base again, leaving the storage unconstructed.
template <class C, class SetUp>
int32_t constructObject(ObjectOf<C> *object, SetUp setUp) {
    CleanupList<1> cleanup;
    int32_t result =
        jmath_xform_constructStandard(&object->base, object, &C::xformOps, &C::sharedOps, &C::interfaceOps);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &object->base, releaseAs<jmath_xform, jmath_xform_destruct>);
    result = setUp(object);
    return cleanup.finish(result);
}

// Construct, then assign; a failed assign leaves the storage unconstructed.
template <class C, int32_t (*Assign)(ObjectOf<C> *, const ObjectOf<C> *)>
int32_t constructCopyObject(ObjectOf<C> *object, const ObjectOf<C> *source) {
    CleanupList<1> cleanup;
    int32_t result = C::construct(object);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, object, releaseAs<ObjectOf<C>, C::destruct>);
    result = Assign(object, source);
    return cleanup.finish(result);
}

// Self-assignment does nothing; otherwise the base first, and the class fields
// only once the base has been copied. The result is the last step's.
template <class C, class CopyFields>
int32_t assignObject(ObjectOf<C> *object, const ObjectOf<C> *source, CopyFields copyFields) {
    if (object == source) return JMATH_OK;
    int32_t result = jmath_xform_assign(&object->base, &source->base);
    if (result < 0) return result;
    return copyFields(object, source, result);
}

// ---- Shared-ops slot 0 -----------------------------------------------------

// Called by orbsys with the shared part when the last reference goes: destruct
// the owner as the class's destruct does, then free its block unless the
// destruct failed.
template <class C>
int32_t deleteSlot(jstd_shared *shared) {
    ObjectOf<C> *owner = static_cast<ObjectOf<C> *>(shared->owner);
    int32_t result = C::destruct(owner);
    if (result >= 0) result = jsys_memory_free_internal(&owner);
    return result;
}

// ---- Xform-ops slots ------------------------------------------------------

template <class C, int32_t (*Map)(const ObjectOf<C> *, const jmath_vect *, jmath_vect *)>
int32_t mapPointSlot(const jmath_xform *self, const jmath_vect *in, jmath_vect *out) {
    return Map(asObject<C>(self), in, out);
}

template <class C, int32_t (*IsLinear)(const ObjectOf<C> *, int32_t *)>
int32_t isLinearSlot(const jmath_xform *self, int32_t *isLinear) {
    return IsLinear(asObject<C>(self), isLinear);
}

template <class C, int32_t (*Linearize)(const ObjectOf<C> *, const jmath_vect *, jmath_xformLinear *)>
int32_t linearizeSlot(const jmath_xform *self, const jmath_vect *at, jmath_xformLinear *linear) {
    return Linearize(asObject<C>(self), at, linear);
}

template <class C>
int32_t readyForSharing(ObjectOf<C> *fresh) {
    if constexpr (requires { C::readyForSharing(fresh); }) {
        return C::readyForSharing(fresh);
    } else {
        return JMATH_OK;
    }
}

// Allocates one object, builds it with `build` (which leaves the storage
// unconstructed when it fails), runs `fill` on it, readies it for sharing,
// and hands it to the handle. On any failure the new object is destructed
// before its block is freed, and the handle is untouched.
template <class C, class Build, class Fill>
int32_t handOverNewObject(jmath_xformPtrh *handle, Build build, Fill fill) {
    CleanupList<2> cleanup;
    ObjectOf<C> *fresh = nullptr;
    int32_t result = jsys_memory_alloc_internal(sizeof(ObjectOf<C>), &fresh);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ON_FAILURE, &fresh, jsys_memory_free_internal);
    result = build(fresh);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(1, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, fresh, releaseAs<ObjectOf<C>, C::destruct>);
    result = fill(fresh);
    if (result < 0) return cleanup.finish(result);
    result = readyForSharing<C>(fresh);
    if (result < 0) return cleanup.finish(result);
    result = jstd_ptrh_assignShared(handle, &fresh->base.shared);
    if (result >= 0) fresh = nullptr;  // the handle owns it now
    return cleanup.finish(result);
}

// Slot 5, and the typed clone of classes that export one.
template <class C>
int32_t cloneIntoHandle(const ObjectOf<C> *self, jmath_xformPtrh *handle) {
    return handOverNewObject<C>(
        handle, [self](ObjectOf<C> *fresh) { return C::constructCopy(fresh, self); },
        [](ObjectOf<C> *) { return JMATH_OK; });
}

template <class C>
int32_t cloneSlot(const jmath_xform *self, jmath_xformPtrh *handle) {
    return cloneIntoHandle<C>(asObject<C>(self), handle);
}

// Slot 4 for classes whose inverse is an object of the same class: a new
// object, constructed, then filled by the class's getInverse.
template <class C>
int32_t inverseIntoHandle(const ObjectOf<C> *self, jmath_xformPtrh *handle) {
    return handOverNewObject<C>(
        handle, [](ObjectOf<C> *fresh) { return C::construct(fresh); },
        [self](ObjectOf<C> *fresh) { return C::getInverse(self, fresh); });
}

template <class C>
int32_t inverseSlot(const jmath_xform *self, jmath_xformPtrh *handle) {
    return inverseIntoHandle<C>(asObject<C>(self), handle);
}

// ---- Interface-ops slots ---------------------------------------------------

// Own name (compared unit by unit, terminator included): self. Any other
// name goes to the delegate. A null self answers null without delegating.
template <class C, int32_t (*Delegate)(const jmath_xform *, const jmath_char16 *, const void **) =
                       jmath_xform_queryInterfaceByTypenameFinal>
int32_t queryByTypename(const jmath_xform *self, const jmath_char16 *typeName, const void **out) {
    *out = nullptr;
    if (self == nullptr) return JMATH_OK;
    const jmath_char16 *own = C::typeName;
    const jmath_char16 *asked = typeName;
    while (*own == *asked && *own != 0) {
        ++own;
        ++asked;
    }
    if (*own == *asked) {
        *out = self;
        return JMATH_OK;
    }
    return Delegate(self, typeName, out);
}

template <class C>
int32_t typenameSlot(const jmath_xform *, const jmath_char16 **typeName) {
    *typeName = C::typeName;
    return JMATH_OK;
}

// ---- Generic handle entry points -------------------------------------------

template <class C>
int32_t handleConstruct(jmath_xformPtrh *handle, const ObjectOf<C> *xform) {
    return jmath_xformPtrh_constructClone(handle, baseOf<C>(xform));
}

template <class C>
int32_t handleAssign(jmath_xformPtrh *handle, const ObjectOf<C> *xform) {
    return jmath_xformPtrh_assignClone(handle, baseOf<C>(xform));
}

template <class C>
int32_t constHandleConstruct(jmath_xformPtrhConst *handle, const ObjectOf<C> *xform) {
    return jmath_xformPtrhConst_constructClone(handle, baseOf<C>(xform));
}

template <class C>
int32_t constHandleAssign(jmath_xformPtrhConst *handle, const ObjectOf<C> *xform) {
    return jmath_xformPtrhConst_assignClone(handle, baseOf<C>(xform));
}

// The class identity test: by the xform-ops table the held object carries,
// not by its name. An empty handle answers 0; a failed query writes nothing.
template <class C>
int32_t holdsClass(const jmath_xformPtrhConst *handle, int32_t *isClass) {
    const void *whole = nullptr;
    const int32_t result = jstd_ptrhConst_getWholeShared(handle, &whole);
    if (result < 0) return result;
    const jmath_xform *held = static_cast<const jmath_xform *>(whole);
    *isClass = (held != nullptr && held->xformOps == &C::xformOps) ? 1 : 0;
    return result;
}

}  // namespace orbnlxf
