// Small RAII keepers for the C objects and handles the tests use, so that a
// failing assertion cannot leak an object or a reference.
#pragma once

#include <orbmath/orbmath.h>
#include <orbsys/orbsys.h>

#include <gtest/gtest.h>

namespace orbtest {

// A transform object of class T in local storage, constructed by Construct and
// destructed by Destruct when the keeper goes.
template <class T, int32_t (*Construct)(T *), int32_t (*Destruct)(T *)>
class Object {
  public:
    Object() { EXPECT_GE(Construct(&object_), 0); }
    ~Object() { Destruct(&object_); }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    T *get() { return &object_; }
    const T *get() const { return &object_; }
    T *operator->() { return &object_; }
    const T *operator->() const { return &object_; }
    const jmath_xform *base() const { return &object_.base; }

  private:
    T object_;
};

// An empty mutable handle, released when the keeper goes.
class Handle {
  public:
    Handle() { jmath_xformPtrh_construct(&handle_); }
    ~Handle() { jmath_xformPtrh_destruct(&handle_); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    jmath_xformPtrh *get() { return &handle_; }
    jstd_shared *shared() const { return handle_.shared; }
    jmath_xform *held() const {
        jmath_xform *x = nullptr;
        jmath_xformPtrh_get(&handle_, &x);
        return x;
    }

  private:
    jmath_xformPtrh handle_;
};

class ConstHandle {
  public:
    ConstHandle() { jmath_xformPtrhConst_construct(&handle_); }
    ~ConstHandle() { jmath_xformPtrhConst_destruct(&handle_); }
    ConstHandle(const ConstHandle &) = delete;
    ConstHandle &operator=(const ConstHandle &) = delete;
    jmath_xformPtrhConst *get() { return &handle_; }
    const jmath_xformPtrhConst *get() const { return &handle_; }
    jstd_shared *shared() const { return handle_.shared; }
    const jmath_xform *held() const {
        const jmath_xform *x = nullptr;
        jmath_xformPtrhConst_get(&handle_, &x);
        return x;
    }

  private:
    jmath_xformPtrhConst handle_;
};

// What a handle held before a call, to check that a failed call left it so.
struct HandleSnapshot {
    jstd_shared *shared;
    int64_t references;
    explicit HandleSnapshot(jstd_shared *s) : shared(s), references(jstd_shared_getReferences(s)) {}
    void expectSame(jstd_shared *now) const {
        EXPECT_EQ(now, shared) << "the handle changed object";
        EXPECT_EQ(jstd_shared_getReferences(now), references) << "the held object's count changed";
    }
};

inline void copyHandle(jstd_ptrh *copy, const jstd_ptrh *original) { jstd_ptrh_constructCopy(copy, original); }
inline void copyHandle(jstd_ptrhConst *copy, const jstd_ptrhConst *original) {
    jstd_ptrhConst_constructCopy(copy, original);
}
inline void releaseHandle(jstd_ptrh *handle) { jstd_ptrh_destruct(handle); }
inline void releaseHandle(jstd_ptrhConst *handle) { jstd_ptrhConst_destruct(handle); }

// For fault loops over calls that replace what a handle holds: runs `call` on
// a new handle sharing `original`'s object, checks that a failed call left it
// holding that object with its count, and lets the new handle go.
template <class H, class Call>
int32_t callOnSharingHandle(const H &original, Call call) {
    H handle;
    copyHandle(&handle, &original);
    const int64_t references = jstd_shared_getReferences(original.shared);
    const int32_t result = call(&handle);
    if (result < 0) {
        EXPECT_EQ(handle.shared, original.shared) << "a failed call changed the handle";
        EXPECT_EQ(jstd_shared_getReferences(original.shared), references) << "a failed call changed the count";
    }
    releaseHandle(&handle);
    return result;
}

}  // namespace orbtest
