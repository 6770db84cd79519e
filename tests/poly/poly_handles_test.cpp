// The polynomial class inside the framework: its tables, type name and
// query, clones and inverses in shared handles (an affine object's inverse
// being an orbmath linear transform), the class identity test, deletion by
// the last reference, and the allocation-failure loop over every entry point
// that acquires something.

#include "faults.h"
#include "polySupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using polytest::lensPairs;
using polytest::mapObject;
using polytest::Pairs;
using polytest::Poly;

// The inverse polynomial is a separate fit: forward then back lands within
// the two fits' errors of the lens.
constexpr double kRoundTrip = 0.05;
// An affine map and its inverse compose to the identity within rounding.
constexpr double kAffineRoundTrip = 1e-11;

// Puts source's state back into x without allocating, so that a fault loop's
// scenario can undo a successful call without adding a fault site; x's block
// must be at least as large as source's.
void restore(jmath_xformPoly *x, const jmath_xformPoly *source) {
    double *block = x->coefs;
    const jmath_xform base = x->base;
    *x = *source;
    x->base = base;
    x->coefs = block;
    std::copy(source->coefs, source->coefs + source->coefCount, block);
}

bool equalTo(const jmath_xformPoly *x, const jmath_xformPoly *snapshot) {
    int32_t isEqual = 0;
    jmath_xformPoly_compareEqual(x, snapshot, &isEqual);
    return isEqual == 1;
}

bool heldIsPoly(jmath_xformPtrh *handle) {
    jmath_xformPtrhConst constHandle;
    jstd_ptrhConst_construct(&constHandle, nullptr);
    jstd_ptrhConst_assignConst(&constHandle, handle);
    int32_t isPoly = -1;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPoly(&constHandle, &isPoly), JMATH_OK);
    jstd_ptrhConst_destruct(&constHandle);
    return isPoly == 1;
}

class PolyFramework : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(jmath_xformPoly_constructPoints(cubic.get(), pairs.dst.data(), pairs.src.data(), pairs.count(), 3), 0);
        ASSERT_GE(jmath_xformPoly_constructPoints(affine.get(), pairs.dst.data(), pairs.src.data(), pairs.count(), 1),
                  0);
    }
    void TearDown() override {
        jmath_xformPoly_destruct(cubic.get());
        jmath_xformPoly_destruct(affine.get());
    }
    // Storage constructed by the fits of SetUp.
    struct Storage {
        jmath_xformPoly object;
        jmath_xformPoly *get() { return &object; }
        jmath_xformPoly *operator->() { return &object; }
        const jmath_xform *base() const { return &object.base; }
    };
    const Pairs pairs = lensPairs(6, 5);
    Storage cubic, affine;
};

// ---- Tables -----------------------------------------------------------------------

TEST_F(PolyFramework, SlotsForwardToTheExports) {
    for (Storage *x : {&cubic, &affine}) {
        const jmath_vect at = pairs.src[4];
        jmath_vect direct, generic;
        ASSERT_EQ(jmath_xformPoly_mapPoint(x->get(), &at, &direct), JMATH_OK);
        ASSERT_EQ(jmath_xform_mapPoint(x->base(), &at, &generic), JMATH_OK);
        EXPECT_EQ(generic.x, direct.x);
        EXPECT_EQ(generic.y, direct.y);
        jmath_xformLinear a, b;
        ASSERT_EQ(jmath_xformPoly_getLinearXform(x->get(), &at, &a), JMATH_OK);
        ASSERT_EQ(jmath_xform_getLinearXform(x->base(), &at, &b), JMATH_OK);
        int32_t isEqual = 0;
        jmath_xformLinear_compareEqual(&a, &b, &isEqual);
        EXPECT_EQ(isEqual, 1);
        int32_t isLinear = -1;
        ASSERT_EQ(jmath_xform_getIsLinear(x->base(), &isLinear), JMATH_OK);
        EXPECT_EQ(isLinear, x == &affine ? 1 : 0);
    }
    jmath_xformLinear l;
    EXPECT_EQ(jmath_xform_getLinearXform(cubic.base(), nullptr, &l), JMATH_ERR_NEEDS_POINT);
}

TEST_F(PolyFramework, ComposeSlotBuildsTheDefaultComposition) {
    orbtest::Handle linear, composed;
    jmath_xformLinear shift;
    jmath_xformLinear_initMatrixTransElements(&shift, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &shift), JMATH_OK);
    ASSERT_EQ(jmath_xform_compose(cubic.base(), linear.held(), composed.get()), JMATH_OK);
    const jmath_vect in{125.0, 93.0};
    const jmath_vect expected = mapObject(cubic.get(), {130.0, 90.0});
    jmath_vect actual;
    ASSERT_EQ(jmath_xform_mapPoint(composed.held(), &in, &actual), JMATH_OK);
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
}

// ---- Type name and query -------------------------------------------------------------

TEST_F(PolyFramework, TypeNameIsOneAddressForEveryObject) {
    const jmath_char16 *a = nullptr, *b = nullptr;
    ASSERT_EQ(jmath_xform_getTypename(cubic.base(), &a), JMATH_OK);
    ASSERT_EQ(jmath_xform_getTypename(affine.base(), &b), JMATH_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::u16string(a), u"jmath_xformPoly");
}

struct QueryCase {
    const char *name;
    const char16_t *typeName;
    bool answersSelf;
};

class PolyQuery : public PolyFramework, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(PolyQuery, OwnNameAnswersSelfOthersGoToTheBase) {
    const void *out = &out;
    ASSERT_EQ(cubic->base.interfaceOps->queryInterfaceByTypename(cubic.base(), GetParam().typeName, &out), JMATH_OK);
    EXPECT_EQ(out, GetParam().answersSelf ? static_cast<const void *>(cubic.get()) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, PolyQuery,
                         ::testing::Values(QueryCase{"OwnName", u"jmath_xformPoly", true},
                                           QueryCase{"OtherCase", u"jmath_xformpoly", false},
                                           QueryCase{"Longer", u"jmath_xformPolyX", false},
                                           QueryCase{"Shorter", u"jmath_xformPol", false},
                                           QueryCase{"BaseName", u"jmath_xform", true},
                                           QueryCase{"OtherClass", u"jmath_xformPolar", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolyFramework, QueryOfNullSelfAnswersNullWithSuccess) {
    const void *out = &out;
    EXPECT_EQ(cubic->base.interfaceOps->queryInterfaceByTypename(nullptr, u"jmath_xformPoly", &out), JMATH_OK);
    EXPECT_EQ(out, nullptr);
}

// ---- Handles ---------------------------------------------------------------------------

TEST_F(PolyFramework, HandleCopiesOutliveTheOriginalAndAreOfTheClass) {
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
    {
        Poly temporary;
        ASSERT_GE(jmath_xformPoly_assign(temporary.get(), cubic.get()), 0);
        ASSERT_EQ(jmath_xformPtrh_assignPoly(handle.get(), temporary.get()), JMATH_OK);
        ASSERT_EQ(jmath_xformPtrhConst_assignPoly(constHandle.get(), temporary.get()), JMATH_OK);
    }
    int32_t isPoly = 0;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPoly(constHandle.get(), &isPoly), JMATH_OK);
    EXPECT_EQ(isPoly, 1);
    EXPECT_TRUE(heldIsPoly(handle.get()));
    const jmath_vect expected = mapObject(cubic.get(), pairs.src[3]);
    for (const jmath_xform *held : {static_cast<const jmath_xform *>(handle.held()), constHandle.held()}) {
        jmath_vect got;
        ASSERT_EQ(jmath_xform_mapPoint(held, &pairs.src[3], &got), JMATH_OK);
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
    }
}

TEST_F(PolyFramework, ConstructEntryPointsFillFreshHandles) {
    jmath_xformPtrh handle;
    jmath_xformPtrhConst constHandle;
    ASSERT_EQ(jmath_xformPtrh_constructPoly(&handle, cubic.get()), JMATH_OK);
    ASSERT_EQ(jmath_xformPtrhConst_constructPoly(&constHandle, affine.get()), JMATH_OK);
    EXPECT_TRUE(heldIsPoly(&handle));
    int32_t isPoly = 0;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPoly(&constHandle, &isPoly), JMATH_OK);
    EXPECT_EQ(isPoly, 1);
    jmath_xformPtrhConst_destruct(&constHandle);
    jmath_xformPtrh_destruct(&handle);
}

TEST_F(PolyFramework, LastReferenceDeletesTheCloneAndItsBlock) {
    const int64_t blocks = jsys_testing_liveBlocks(), objects = jmath_testing_liveObjects();
    {
        orbtest::Handle a;
        ASSERT_EQ(jmath_xformPtrh_assignPoly(a.get(), cubic.get()), JMATH_OK);
        orbtest::ConstHandle b;
        ASSERT_EQ(jstd_ptrhConst_assignConst(b.get(), a.get()), JMATH_OK);
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks + 2) << "the object and its coefficient block";
        EXPECT_EQ(jmath_testing_liveObjects(), objects + 1);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

TEST_F(PolyFramework, InverseOfAnAffineObjectIsAnOrbmathLinearTransform) {
    orbtest::Handle inverse;
    ASSERT_EQ(jmath_xform_getInverseIntoHandle(affine.base(), inverse.get()), JMATH_OK);
    EXPECT_FALSE(heldIsPoly(inverse.get()));
    EXPECT_NE(inverse.held()->xformOps, affine->base.xformOps);
    for (const jmath_vect &s : pairs.src) {
        const jmath_vect mapped = mapObject(affine.get(), s);
        jmath_vect back;
        ASSERT_EQ(jmath_xform_mapPoint(inverse.held(), &mapped, &back), JMATH_OK);
        EXPECT_NEAR(back.x, s.x, kAffineRoundTrip);
        EXPECT_NEAR(back.y, s.y, kAffineRoundTrip);
    }
}

TEST_F(PolyFramework, InverseOfACubicIsAPolynomialObject) {
    orbtest::Handle inverse;
    ASSERT_EQ(jmath_xform_getInverseIntoHandle(cubic.base(), inverse.get()), JMATH_OK);
    ASSERT_TRUE(heldIsPoly(inverse.get()));
    Poly direct;
    ASSERT_GE(jmath_xformPoly_getInverse(cubic.get(), direct.get()), 0);
    int32_t isEqual = 0;
    ASSERT_EQ(jmath_xformPoly_compareEqual(reinterpret_cast<const jmath_xformPoly *>(inverse.held()), direct.get(),
                                           &isEqual),
              JMATH_OK);
    EXPECT_EQ(isEqual, 1);
    for (const jmath_vect &s : pairs.src) {
        const jmath_vect mapped = mapObject(cubic.get(), s);
        jmath_vect back;
        ASSERT_EQ(jmath_xform_mapPoint(inverse.held(), &mapped, &back), JMATH_OK);
        EXPECT_NEAR(back.x, s.x, kRoundTrip);
        EXPECT_NEAR(back.y, s.y, kRoundTrip);
    }
}

TEST_F(PolyFramework, FailedInverseLeavesTheHandleAsItWas) {
    orbtest::Handle handle;
    ASSERT_EQ(jmath_xformPtrh_assignPoly(handle.get(), cubic.get()), JMATH_OK);
    const orbtest::HandleSnapshot before(handle.shared());
    Poly singular;
    jmath_xformLinear_initMatrixTransElements(&singular->preLinear, 1.0, 2.0, 2.0, 4.0, 0.0, 0.0);
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(singular.base(), handle.get()), JMATH_ERR_SINGULAR);
    before.expectSame(handle.shared());
}

TEST_F(PolyFramework, IdentityTestKnowsOnlyItsOwnClass) {
    int32_t isPoly = 7;
    orbtest::ConstHandle empty;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPoly(empty.get(), &isPoly), JMATH_OK);
    EXPECT_EQ(isPoly, 0);
    EXPECT_LT(jmath_xformPtrhConst_getIsPoly(nullptr, &isPoly), 0);
    EXPECT_EQ(isPoly, 0) << "a failed query writes nothing";
}

// ---- Allocation failures ------------------------------------------------------------------

// Entry points that replace a handle's object run on a handle already holding
// another polynomial object, which must still be held, with its count, after
// every failure.
class PolyHandleFaults : public PolyFramework {
  protected:
    void SetUp() override {
        PolyFramework::SetUp();
        ASSERT_EQ(jmath_xformPtrh_assignPoly(handle.get(), affine.get()), JMATH_OK);
        ASSERT_EQ(jstd_ptrhConst_assignConst(constHandle.get(), handle.get()), JMATH_OK);
    }
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
};

TEST_F(PolyHandleFaults, ConstructPointsIncludingTheFitsWorkStorage) {
    for (const int order : {1, 3, 5}) {
        const Pairs p = lensPairs(7, 6);
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformPoly fresh;
            const int32_t r = jmath_xformPoly_constructPoints(&fresh, p.dst.data(), p.src.data(), p.count(), order);
            if (r >= 0) jmath_xformPoly_destruct(&fresh);
            return r;
        });
    }
}

TEST_F(PolyHandleFaults, ConstructCopyAndAssign) {
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPoly fresh;
        const int32_t r = jmath_xformPoly_constructCopy(&fresh, cubic.get());
        if (r >= 0) jmath_xformPoly_destruct(&fresh);
        return r;
    });
    // Into a target of order 2, which a failed assignment leaves as it was.
    jmath_xformPoly quadratic;
    const Pairs p = lensPairs(5, 4);
    ASSERT_GE(jmath_xformPoly_constructPoints(&quadratic, p.dst.data(), p.src.data(), p.count(), 2), 0);
    Poly target, snapshot;
    ASSERT_GE(jmath_xformPoly_assign(target.get(), &quadratic), 0);
    ASSERT_GE(jmath_xformPoly_assign(snapshot.get(), &quadratic), 0);
    jmath_xformPoly_destruct(&quadratic);
    orbtest::expectAllocationFailuresHandled(
        [&] {
            const int32_t r = jmath_xformPoly_assign(target.get(), cubic.get());
            if (r >= 0) restore(target.get(), snapshot.get());
            return r;
        },
        [&] { EXPECT_TRUE(equalTo(target.get(), snapshot.get())) << "a failed assignment changed the target"; });
}

TEST_F(PolyHandleFaults, InverseIntoAnotherObjectAndInPlace) {
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPoly fresh;
        jmath_xformPoly_construct(&fresh);  // allocates nothing
        const int32_t r = jmath_xformPoly_getInverse(cubic.get(), &fresh);
        jmath_xformPoly_destruct(&fresh);
        return r;
    });
    Poly snapshot;
    ASSERT_GE(jmath_xformPoly_assign(snapshot.get(), cubic.get()), 0);
    orbtest::expectAllocationFailuresHandled(
        [&] {
            const int32_t r = jmath_xformPoly_getInverse(cubic.get(), cubic.get());
            if (r >= 0) restore(cubic.get(), snapshot.get());
            return r;
        },
        [&] { EXPECT_TRUE(equalTo(cubic.get(), snapshot.get())) << "a failed in-place inverse changed the object"; });
}

TEST_F(PolyHandleFaults, CloneAndInverseSlots) {
    for (Storage *x : {&cubic, &affine}) {
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(
                *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_cloneIntoHandle(x->base(), h); });
        });
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(
                *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(x->base(), h); });
        });
    }
}

TEST_F(PolyHandleFaults, HandleEntryPoints) {
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xformPtrh_assignPoly(h, cubic.get()); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*constHandle.get(), [&](jmath_xformPtrhConst *h) {
            return jmath_xformPtrhConst_assignPoly(h, cubic.get());
        });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPtrh fresh;
        const int32_t r = jmath_xformPtrh_constructPoly(&fresh, cubic.get());
        if (r >= 0) jmath_xformPtrh_destruct(&fresh);
        return r;
    });
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPtrhConst fresh;
        const int32_t r = jmath_xformPtrhConst_constructPoly(&fresh, cubic.get());
        if (r >= 0) jmath_xformPtrhConst_destruct(&fresh);
        return r;
    });
}

TEST_F(PolyHandleFaults, DefaultComposition) {
    orbtest::Handle linear;
    jmath_xformLinear shift;
    jmath_xformLinear_initMatrixTransElements(&shift, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &shift), JMATH_OK);
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_compose(cubic.base(), linear.held(), h); });
    });
}

}  // namespace
