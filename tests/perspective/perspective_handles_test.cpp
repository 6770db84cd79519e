// Perspective objects in the class's own handles and clone exports, each
// through the allocation-failure loop where it acquires something. What
// every class promises the framework (generic entry points, slots, identity
// test) is checked by the class contract suite in tests/framework.

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformPerspective.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

using Perspective =
    orbtest::Object<jmath_xformPerspective, jmath_xformPerspective_construct, jmath_xformPerspective_destruct>;

// These entries differ from the identity a fresh object starts with, so a clone that did not take
// over the matrix fails holdsH().
const jmath_matrix3 kH{2.0, 0.5, 1.0, -0.25, 1.5, 3.0, 0.01, -0.02, 1.0};

// A handle whose constructor is what the test calls: the keeper holds the
// storage and, once a constructor has succeeded on it, destructs it when it
// goes (or when release() lets it go earlier), so that a failing assertion
// cannot leak a reference.
template <class H, int32_t (*Destruct)(H *)>
class Constructed {
  public:
    // The handle storage stays uninitialised here; live_ alone tells the destructor whether there
    // is anything to destruct.
    Constructed() = default;
    ~Constructed() { release(); }
    // A copy would carry both the raw handle and live_, and two destructors would then give back
    // one reference.
    Constructed(const Constructed &) = delete;
    Constructed &operator=(const Constructed &) = delete;
    template <class Constructor>
    int32_t construct(Constructor constructor) {
        // The result decides ownership: a negative code means the storage holds nothing, while
        // zero or more means it must be destructed once. Call release() before constructing a
        // second time, since live_ records only the latest attempt.
        const int32_t result = constructor(&handle_);
        live_ = result >= 0;
        return result;
    }
    // Clearing live_ makes this idempotent, so the destructor does nothing after an explicit
    // release.
    void release() {
        if (live_) Destruct(&handle_);
        live_ = false;
    }
    H *get() { return &handle_; }
    const H *get() const { return &handle_; }

  private:
    H handle_;
    bool live_ = false;
};

using TypedHandle = Constructed<jmath_xformPerspectivePtrh, jmath_xformPerspectivePtrh_destruct>;
using TypedConstHandle = Constructed<jmath_xformPerspectivePtrhConst, jmath_xformPerspectivePtrhConst_destruct>;

class PerspectiveHandles : public ::testing::Test {
  protected:
    void SetUp() override { h->matrix = kH; }
    // Compares by value against a reference of its own, which is gone again on return and so does
    // not disturb later object counts. A null pointer or a failed comparison reads as false.
    static bool holdsH(const jmath_xformPerspective *p) {
        int32_t equal = 0;
        Perspective reference;
        reference->matrix = kH;
        return p != nullptr && jmath_xformPerspective_compareEqual(p, reference.get(), &equal) >= 0 && equal == 1;
    }
    // The pointer is borrowed: the reference count is still 1 after the test below has called this
    // twice. A failed getter is reported without ending the test, because ASSERT macros need a
    // function returning void.
    static const jmath_xformPerspective *heldBy(const jmath_xformPerspectivePtrhConst *handle) {
        const jmath_xformPerspective *p = nullptr;
        EXPECT_EQ(jmath_xformPerspectivePtrhConst_getXformPerspective(handle, &p), JMATH_OK);
        return p;
    }
    Perspective h;
};

// The reference count of the clone in a goes 1 after construction, 2 once b copies the handle, 1
// while b is null, 2 when b is assigned again, and back to 1 when b takes a clone of another
// object.
TEST_F(PerspectiveHandles, TypedConstHandlesShareAssignCloneAndEmpty) {
    TypedConstHandle a, b;
    ASSERT_EQ(a.construct([&](jmath_xformPerspectivePtrhConst *x) {
        return jmath_xformPerspectivePtrhConst_constructClone(x, h.get());
    }),
              JMATH_OK);
    // A different address with equal contents shows a clone; the copy further down has to give the
    // same address instead.
    EXPECT_NE(heldBy(a.get()), h.get());
    EXPECT_TRUE(holdsH(heldBy(a.get())));
    EXPECT_EQ(jstd_shared_getReferences(a.get()->shared), 1) << "the const handle alone holds the clone";

    ASSERT_EQ(b.construct([&](jmath_xformPerspectivePtrhConst *x) {
        return jmath_xformPerspectivePtrhConst_constructCopy(x, a.get());
    }),
              JMATH_OK);
    EXPECT_EQ(heldBy(b.get()), heldBy(a.get()));
    EXPECT_EQ(jstd_shared_getReferences(a.get()->shared), 2);

    // A null handle is still a constructed one, so it can be assigned to again and still needs its
    // destructor.
    ASSERT_EQ(jmath_xformPerspectivePtrhConst_assignNull(b.get()), JMATH_OK);
    EXPECT_EQ(heldBy(b.get()), nullptr);
    ASSERT_EQ(jmath_xformPerspectivePtrhConst_assign(b.get(), a.get()), JMATH_OK);
    EXPECT_EQ(heldBy(b.get()), heldBy(a.get()));

    Perspective other;
    ASSERT_EQ(jmath_xformPerspectivePtrhConst_assignClone(b.get(), other.get()), JMATH_OK);
    EXPECT_NE(heldBy(b.get()), heldBy(a.get()));
    EXPECT_EQ(jstd_shared_getReferences(a.get()->shared), 1);

    // Taken while both clones, h and other are alive, so releasing the two handles must lower the
    // count by exactly two. The keepers destruct nothing more when they go out of scope.
    const int64_t objects = jmath_testing_liveObjects();
    b.release();
    a.release();
    EXPECT_EQ(jmath_testing_liveObjects(), objects - 2) << "the last references delete both clones";
}

TEST_F(PerspectiveHandles, ExportedCloneFillsAMutableHandle) {
    // The export assigns into an existing handle, so the handle has to be constructed, empty,
    // before the call.
    TypedHandle handle;
    ASSERT_EQ(handle.construct(jmath_xformPerspectivePtrh_construct), JMATH_OK);
    ASSERT_EQ(jmath_xformPerspective_clone(h.get(), handle.get()), JMATH_OK);
    // The whole object comes back untyped; the cast holds because the clone just stored is a
    // perspective.
    void *whole = nullptr;
    jstd_ptrh_getWholeShared(handle.get(), &whole);
    EXPECT_TRUE(holdsH(static_cast<const jmath_xformPerspective *>(whole)));
}

// ---- Allocation failures ---------------------------------------------------------

class PerspectiveHandleFaults : public PerspectiveHandles {
  protected:
    // The order matters: h needs its matrix before handle is filled from it, and constHandle is
    // filled from handle. Both therefore hold something when a clone into them is made to fail.
    void SetUp() override {
        PerspectiveHandles::SetUp();
        ASSERT_EQ(jmath_xformPtrh_assignPerspective(handle.get(), h.get()), JMATH_OK);
        ASSERT_EQ(jstd_ptrhConst_assignConst(constHandle.get(), handle.get()), JMATH_OK);
    }
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
};

TEST_F(PerspectiveHandleFaults, ExportedClones) {
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*handle.get(),
                                            [&](jstd_ptrh *x) { return jmath_xformPerspective_clone(h.get(), x); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *constHandle.get(), [&](jstd_ptrhConst *x) { return jmath_xformPerspective_cloneConst(h.get(), x); });
    });
}

// Each way the inversion fails comes through the generic entry point with
// its own code; the handle keeps what it held and the object made for the
// inverse is gone.
TEST_F(PerspectiveHandleFaults, FailedInverseIntoAHandleLeavesItAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // In the first case the second row is twice the first. In the second the reciprocal of 1e-310
    // would be 1e310, above the largest double of about 1.8e308.
    const struct {
        const char *name;
        jmath_matrix3 m;
        int32_t expected;
    } cases[] = {
        {"rank two", {1.0, 2.0, 3.0, 2.0, 4.0, 6.0, 0.0, 0.0, 1.0}, JMATH_ERR_SINGULAR},
        {"inverse beyond the double range", {1e-310, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, JMATH_ERR_SINGULAR},
        {"NaN entry", {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, nan, 0.0, 1.0}, JMATH_ERR_NOT_FINITE},
        {"infinite entry", {1.0, 0.0, inf, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}, JMATH_ERR_NOT_FINITE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Perspective bad;
        bad->matrix = c.m;
        // Both records are taken after bad exists, so it counts on both sides and only what the
        // failed call leaves behind would show.
        const orbtest::HandleSnapshot before(handle.shared());
        const orbtest::Baseline baseline;
        EXPECT_EQ(jmath_xform_getInverseIntoHandle(bad.base(), handle.get()), c.expected);
        before.expectSame(handle.shared());
        EXPECT_EQ(jmath_testing_liveObjects(), baseline.liveObjects);
        EXPECT_EQ(jsys_testing_liveBlocks(), baseline.liveBlocks);
    }
}

TEST_F(PerspectiveHandleFaults, TypedConstHandleClones) {
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*constHandle.get(), [&](jstd_ptrhConst *x) {
            return jmath_xformPerspectivePtrhConst_assignClone(x, h.get());
        });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        // Declared inside the lambda so that each attempt starts on unconstructed storage, and a
        // handle that did get constructed is destructed before the lambda returns.
        TypedConstHandle fresh;
        return fresh.construct([&](jmath_xformPerspectivePtrhConst *x) {
            return jmath_xformPerspectivePtrhConst_constructClone(x, h.get());
        });
    });
}

}  // namespace
