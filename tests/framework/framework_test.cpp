// The shared class protocol on a small class of the test's own whose set-up,
// assign, getInverse, readying for sharing and destruct can be told to fail:
// the failure paths no real class reaches on demand.

#include "faults.h"
#include "framework/xformClass.h"
#include "keepers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The top bit is set, so the value is negative as an int32_t and counts as a failure. Tests
// compare with this exact code to show that the toy's own error reaches the caller unchanged, not
// replaced by some other negative result.
constexpr int32_t kToyFailure = static_cast<int32_t>(0x80000777u);

// What the next toy operation should do. Test-only switches.
struct ToyFaults {
    bool setUp = false;
    bool assign = false;
    bool inverse = false;
    bool destruct = false;
    bool ready = false;
};
// One shared instance that the toy's functions read at each call, so a switch takes effect from
// the moment a test sets it. Objects a test needs are therefore built before the switch goes on.
ToyFaults gFaults;
// The objects readied for sharing so far.
std::vector<const void *> gReadied;

struct ToyObject {
    // Kept as the first member, so the address of the toy and of its base are the same. The
    // sharing test relies on this when it compares a readied ToyObject with the jmath_xform
    // pointer held by a handle.
    jmath_xform base;
    double value;
};

struct ToyClass;
// Declared ahead because the inline members of ToyClass call these, while their definitions name
// ToyClass as a template argument.
int32_t toyConstruct(ToyObject *object);
int32_t toyConstructCopy(ToyObject *object, const ToyObject *source);
int32_t toyDestruct(ToyObject *object);
int32_t toyGetInverse(const ToyObject *object, ToyObject *inverse);

const jmath_char16 kToyName[] = u"toyXform";

// Passed as a template argument to the orbnlxf helpers, which reach the tables and functions
// through its static members; no instance is created.
struct ToyClass {
    using Object = ToyObject;
    static const jmath_char16 *const typeName;
    static const jmath_xformOps xformOps;
    static const jstd_sharedOps sharedOps;
    static const jmath_interfaceOps interfaceOps;
    static int32_t construct(Object *o) { return toyConstruct(o); }
    static int32_t constructCopy(Object *o, const Object *s) { return toyConstructCopy(o, s); }
    static int32_t destruct(Object *o) { return toyDestruct(o); }
    static int32_t getInverse(const Object *o, Object *i) { return toyGetInverse(o, i); }
    // The switch is tested before the push, so gReadied lists only objects whose readying
    // succeeded.
    static int32_t readyForSharing(Object *o) {
        if (gFaults.ready) return kToyFailure;
        gReadied.push_back(o);
        return JMATH_OK;
    }
};

int32_t toyMap(const ToyObject *self, const jmath_vect *in, jmath_vect *out) {
    out->x = in->x * self->value;
    out->y = in->y * self->value;
    return JMATH_OK;
}

int32_t toyIsLinear(const ToyObject *, int32_t *isLinear) {
    *isLinear = 1;
    return JMATH_OK;
}

// The matrix has value on its diagonal and there is no translation, matching toyMap. The point is
// ignored because a linear map has the same linearization everywhere.
int32_t toyLinearize(const ToyObject *self, const jmath_vect *, jmath_xformLinear *linear) {
    return jmath_xformLinear_initMatrixTransElements(linear, self->value, 0.0, 0.0, self->value, 0.0, 0.0);
}

const jmath_char16 *const ToyClass::typeName = kToyName;
const jstd_sharedOps ToyClass::sharedOps = {
    .deleteShared = orbnlxf::deleteSlot<ToyClass>,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};
const jmath_xformOps ToyClass::xformOps = {
    .mapPoint = orbnlxf::mapPointSlot<ToyClass, toyMap>,
    .isLinear = orbnlxf::isLinearSlot<ToyClass, toyIsLinear>,
    .linearize = orbnlxf::linearizeSlot<ToyClass, toyLinearize>,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = orbnlxf::inverseSlot<ToyClass>,
    .cloneIntoHandle = orbnlxf::cloneSlot<ToyClass>,
};
const jmath_interfaceOps ToyClass::interfaceOps = {
    .queryInterfaceByTypename = orbnlxf::queryByTypename<ToyClass>,
    .getTypename = orbnlxf::typenameSlot<ToyClass>,
};

// The switch is read after value is written, so the failure arrives late in construction, and the
// helper has to undo what it had already built.
int32_t toyConstruct(ToyObject *object) {
    return orbnlxf::constructObject<ToyClass>(object, [](ToyObject *o) {
        o->value = 1.0;
        return gFaults.setUp ? kToyFailure : JMATH_OK;
    });
}

// The fault returns before the write, leaving the target's value alone. On success r is handed
// back as received, not replaced by JMATH_OK, so a status passed in by the helper is kept.
int32_t toyAssign(ToyObject *object, const ToyObject *source) {
    return orbnlxf::assignObject<ToyClass>(object, source, [](ToyObject *o, const ToyObject *s, int32_t r) {
        if (gFaults.assign) return kToyFailure;
        o->value = s->value;
        return r;
    });
}

// Copies go through toyAssign, so gFaults.assign also makes copy construction fail, and with it
// the clone slot.
int32_t toyConstructCopy(ToyObject *object, const ToyObject *source) {
    return orbnlxf::constructCopyObject<ToyClass, toyAssign>(object, source);
}

// The fault returns before the base is touched, so the object stays constructed and can be
// destructed properly once the switch is off.
int32_t toyDestruct(ToyObject *object) {
    if (gFaults.destruct) return kToyFailure;
    return jmath_xform_destruct(&object->base);
}

// Writes only value, so inverse must already be a constructed toy.
int32_t toyGetInverse(const ToyObject *object, ToyObject *inverse) {
    if (gFaults.inverse) return kToyFailure;
    inverse->value = 1.0 / object->value;
    return JMATH_OK;
}

using Toy = orbtest::Object<ToyObject, toyConstruct, toyDestruct>;

class Framework : public ::testing::Test {
  protected:
    void SetUp() override {
        gFaults = ToyFaults{};
        gReadied.clear();
    }
    void TearDown() override { gFaults = ToyFaults{}; }
    // Initialised with the fixture, before SetUp and the test body, so its counts include none of
    // the test's own objects.
    orbtest::Baseline baseline;
};

TEST_F(Framework, FailingSetUpLeavesTheStorageUnconstructed) {
    gFaults.setUp = true;
    // Plain storage and not a Toy, because a Toy would destruct an object that never came to be
    // constructed.
    ToyObject storage;
    EXPECT_EQ(toyConstruct(&storage), kToyFailure);
    EXPECT_EQ(jmath_testing_liveObjects(), baseline.liveObjects);
}

TEST_F(Framework, FailingAssignInACopyLeavesTheStorageUnconstructed) {
    Toy source;
    // Counted after source exists, so the failed copy must bring the total back to this number,
    // not to the baseline.
    const int64_t objects = jmath_testing_liveObjects();
    gFaults.assign = true;
    ToyObject storage;
    EXPECT_EQ(toyConstructCopy(&storage, source.get()), kToyFailure);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

TEST_F(Framework, SelfAssignDoesNothingEvenWhenCopyingWouldFail) {
    Toy t;
    t->value = 3.0;
    gFaults.assign = true;
    // Had the copying step run, it would have returned kToyFailure; JMATH_OK shows it was skipped.
    EXPECT_EQ(toyAssign(t.get(), t.get()), JMATH_OK);
    EXPECT_EQ(t->value, 3.0);
}

TEST_F(Framework, BaseAssignOfAnotherClassKeepsTheClassFields) {
    Toy t;
    t->value = 3.0;
    // A plain struct copy, never constructed through the framework, so it must not be destructed
    // either.
    ToyObject impostor = *t.get();
    impostor.base.xformOps = nullptr;  // not a toy: the base refuses
    impostor.value = 9.0;
    EXPECT_LT(toyAssign(t.get(), &impostor), 0);
    EXPECT_EQ(t->value, 3.0);
}

TEST_F(Framework, CloneIsDestructedBeforeItsBlockIsFreedWhenTheHandOverFails) {
    Toy t;
    orbtest::Handle handle;
    const int64_t objects = jmath_testing_liveObjects();
    const int64_t blocks = jsys_testing_liveBlocks();
    orbtest::FaultGuard guard;
    jsys_testing_failFaultSite(2, 0);  // the block succeeds, the hand-over fails
    EXPECT_EQ(jmath_xform_cloneIntoHandle(t.base(), handle.get()), JSYS_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    EXPECT_EQ(handle.shared(), nullptr);
}

TEST_F(Framework, FailingCopyInTheCloneSlotFreesTheBlock) {
    Toy t;
    orbtest::Handle handle;
    gFaults.assign = true;
    EXPECT_EQ(jmath_xform_cloneIntoHandle(t.base(), handle.get()), kToyFailure);
    EXPECT_EQ(jsys_testing_liveBlocks(), baseline.liveBlocks);
    EXPECT_EQ(handle.shared(), nullptr);
}

TEST_F(Framework, FailingInverseDestructsTheNewObjectAndKeepsTheHandle) {
    Toy t, other;
    orbtest::Handle handle;
    // The handle first receives a clone of other, so the failing call has something to lose:
    // letting go of the old object too early would show in the snapshot.
    ASSERT_EQ(jmath_xform_cloneIntoHandle(other.base(), handle.get()), JMATH_OK);
    const orbtest::HandleSnapshot before(handle.shared());
    const int64_t objects = jmath_testing_liveObjects();
    const int64_t blocks = jsys_testing_liveBlocks();
    gFaults.inverse = true;
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(t.base(), handle.get()), kToyFailure);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    before.expectSame(handle.shared());
}

// Both slots ready what they hand out, after filling it and before the
// hand-over: the object the handle receives is the one readied, and a
// failure there destructs it, frees its block and keeps the handle.
TEST_F(Framework, SlotsReadyTheNewObjectForSharingOrFail) {
    Toy t, other;
    for (const bool inverse : {false, true}) {
        SCOPED_TRACE(inverse ? "inverse slot" : "clone slot");
        orbtest::Handle handle;
        gReadied.clear();
        ASSERT_EQ(inverse ? jmath_xform_getInverseIntoHandle(t.base(), handle.get())
                          : jmath_xform_cloneIntoHandle(t.base(), handle.get()),
                  JMATH_OK);
        ASSERT_EQ(gReadied.size(), 1u);
        EXPECT_EQ(gReadied[0], static_cast<const void *>(handle.held()));

        // This clone is readied too and adds to gReadied, which is why the list is checked before
        // this point.
        ASSERT_EQ(jmath_xform_cloneIntoHandle(other.base(), handle.get()), JMATH_OK);
        const orbtest::HandleSnapshot before(handle.shared());
        const int64_t objects = jmath_testing_liveObjects();
        const int64_t blocks = jsys_testing_liveBlocks();
        gFaults.ready = true;
        EXPECT_EQ(inverse ? jmath_xform_getInverseIntoHandle(t.base(), handle.get())
                          : jmath_xform_cloneIntoHandle(t.base(), handle.get()),
                  kToyFailure);
        // Switched off inside the loop, since the next pass begins with calls that must succeed.
        gFaults.ready = false;
        EXPECT_EQ(jmath_testing_liveObjects(), objects);
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
        before.expectSame(handle.shared());
    }
}

TEST_F(Framework, InverseSlotFillsANewObjectByGetInverse) {
    Toy t;
    // The inverse's value is 1 / 4 = 0.25, so (8, 2) maps to (2, 0.5). These numbers are exact in
    // binary, which allows EXPECT_EQ.
    t->value = 4.0;
    orbtest::Handle handle;
    ASSERT_EQ(jmath_xform_getInverseIntoHandle(t.base(), handle.get()), JMATH_OK);
    const jmath_vect in{8.0, 2.0};
    jmath_vect out;
    ASSERT_EQ(jmath_xform_mapPoint(handle.held(), &in, &out), JMATH_OK);
    EXPECT_EQ(out.x, 2.0);
    EXPECT_EQ(out.y, 0.5);
}

TEST_F(Framework, DeleteKeepsTheBlockWhenTheDestructFails) {
    Toy t;
    jmath_xformPtrh handle;
    jmath_xformPtrh_construct(&handle);
    ASSERT_EQ(jmath_xform_cloneIntoHandle(t.base(), &handle), JMATH_OK);
    jmath_xform *held = nullptr;
    // Fetched before the destruct, because the handle forgets its object and this pointer is then
    // the only way to the block.
    jmath_xformPtrh_get(&handle, &held);
    const int64_t blocks = jsys_testing_liveBlocks();
    gFaults.destruct = true;
    EXPECT_EQ(jmath_xformPtrh_destruct(&handle), kToyFailure);
    EXPECT_EQ(handle.shared, nullptr) << "the handle lets go whatever delete says";
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << "a failed destruct must not free";
    // Must happen here and not wait for TearDown: the destruct below needs it, and t is destructed
    // when the body ends, before TearDown runs.
    gFaults.destruct = false;
    // Give the block back by hand so the test leaks nothing.
    jmath_xform_destruct(held);
    jsys_memory_free_internal(&held);
}

TEST_F(Framework, ClassIdentityIsByTableNotByName) {
    Toy t;
    orbtest::ConstHandle handle;
    ASSERT_EQ(jmath_xformPtrhConst_assignClone(handle.get(), t.base()), JMATH_OK);
    int32_t isToy = 0;
    EXPECT_EQ(orbnlxf::holdsClass<ToyClass>(handle.get(), &isToy), JMATH_OK);
    EXPECT_EQ(isToy, 1);
}

TEST_F(Framework, CleanupListRunsFailureRecordsOnlyOnFailureNewestFirst) {
    // Static so that the lambda can use it without a capture. It outlives the test, hence the
    // clear before use.
    static std::vector<int> order;
    order.clear();
    int a = 1, b = 2, c = 3;
    auto note = [](void *p) -> int32_t {
        order.push_back(*static_cast<int *>(p));
        return JMATH_OK;
    };
    {
        orbnlxf::CleanupList<3> list;
        list.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &a, note);
        list.add(1, JSYS_CLEANUP_DESTRUCT_ALWAYS, &b, note);
        list.add(2, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &c, note);
        EXPECT_EQ(list.finish(JMATH_OK), JMATH_OK);
    }
    // Success runs only the ALWAYS record, b. Checking after the scope closes would also reveal a
    // record run again when the list is destroyed.
    EXPECT_EQ(order, std::vector<int>({2}));
    order.clear();
    {
        orbnlxf::CleanupList<3> list;
        list.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &a, note);
        list.add(1, JSYS_CLEANUP_DESTRUCT_ALWAYS, &b, note);
        list.add(2, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, &c, note);
        EXPECT_EQ(list.finish(kToyFailure), kToyFailure);
    }
    // On failure all three records run, from the last added to the first: c, b, a.
    EXPECT_EQ(order, std::vector<int>({3, 2, 1}));
}

TEST_F(Framework, EverySlotSurvivesTheAllocationFailureLoop) {
    Toy t;
    orbtest::Handle handle;
    ASSERT_EQ(jmath_xform_cloneIntoHandle(t.base(), handle.get()), JMATH_OK);
    // The callable may run many times, so it works on the h it is given and leaves handle itself
    // to callOnSharingHandle.
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_cloneIntoHandle(t.base(), h); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(t.base(), h); });
    });
}

}  // namespace
