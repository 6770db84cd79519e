// The deformation class inside the framework: its slots, type name and
// query, clones and inverses in shared handles (of solved and unsolved
// objects), the class identity test, deletion by the last reference, and the
// allocation-failure loop over every entry point that fills a handle.

#include "deformSupport.h"

#include <orbmath/orbmath_testing.h>
#include <orbnlxf/xformPoly.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using deformtest::coordinateScale;
using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::lensPairs;
using deformtest::makeUnsolved;
using deformtest::mapAll;
using deformtest::mapObject;
using deformtest::Meaning;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::Spline;

// The inverse in a handle interpolates the reversed pairs: rounding level
// beside the coordinate scale.
constexpr double kRoundTrip = 1e-10;

int32_t isDeform(const jmath_xformPtrhConst *handle) {
    int32_t flag = -1;
    EXPECT_EQ(jmath_xformPtrhConst_getIsDeform(handle, &flag), JMATH_OK);
    return flag;
}

int32_t heldIsDeform(jmath_xformPtrh *handle) {
    orbtest::ConstHandle c;
    EXPECT_EQ(jstd_ptrhConst_assignConst(c.get(), handle), JMATH_OK);
    return isDeform(c.get());
}

std::vector<jmath_vect> mapThrough(const jmath_xform *x, const std::vector<jmath_vect> &points) {
    std::vector<jmath_vect> out;
    for (const jmath_vect &p : points) {
        jmath_vect q{deformtest::kNaN, deformtest::kNaN};
        EXPECT_EQ(jmath_xform_mapPoint(x, &p, &q) >= 0, true);
        out.push_back(q);
    }
    return out;
}

class DeformFramework : public ::testing::Test {
  protected:
    static Pairs makePairs() {
        Pairs p = lensPairs(30, 51);
        deactivateEvery(p, 5);
        return p;
    }
    void SetUp() override {
        ASSERT_GE(spline.result(), 0);
        ASSERT_GE(jmath_xformDeform_assign(unsolved.get(), spline.get()), 0);
        makeUnsolved(unsolved.get());
    }
    const Pairs pairs = makePairs();
    Spline spline{pairs, 0.05};
    Deform unsolved;
    const std::vector<jmath_vect> probes = probePoints(15);
};

// ---- Tables --------------------------------------------------------------------------------

TEST_F(DeformFramework, SlotsForwardToTheExports) {
    const jmath_vect at = pairs.src[7];
    jmath_vect direct, generic;
    ASSERT_GE(jmath_xformDeform_mapPoint(spline.get(), &at, &direct), 0);
    ASSERT_GE(jmath_xform_mapPoint(spline.base(), &at, &generic), 0);
    EXPECT_EQ(generic.x, direct.x);
    EXPECT_EQ(generic.y, direct.y);
    jmath_xformLinear a, b;
    ASSERT_GE(jmath_xformDeform_getLinearXform(spline.get(), &at, &a), 0);
    ASSERT_GE(jmath_xform_getLinearXform(spline.base(), &at, &b), 0);
    int32_t equal = 0;
    jmath_xformLinear_compareEqual(&a, &b, &equal);
    EXPECT_EQ(equal, 1);
    int32_t linear = -1;
    ASSERT_GE(jmath_xform_getIsLinear(spline.base(), &linear), 0);
    EXPECT_EQ(linear, 0);
    // Through the table an unsolved object is solved as by the exports.
    ASSERT_GE(jmath_xform_mapPoint(&unsolved->base, &at, &generic), 0);
    EXPECT_EQ(unsolved->isSolved, 1);
    EXPECT_EQ(generic.x, direct.x);
    EXPECT_EQ(generic.y, direct.y);
}

TEST_F(DeformFramework, TypeNameIsOneAddressForEveryObject) {
    const jmath_char16 *a = nullptr, *b = nullptr;
    ASSERT_EQ(jmath_xform_getTypename(spline.base(), &a), JMATH_OK);
    ASSERT_EQ(jmath_xform_getTypename(&unsolved->base, &b), JMATH_OK);
    EXPECT_EQ(a, b);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::u16string(a), u"jmath_xformDeform");
}

struct QueryCase {
    const char *name;
    const char16_t *typeName;
    bool answersSelf;
};

class DeformQuery : public DeformFramework, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(DeformQuery, OwnNameAnswersSelfOthersGoToTheBase) {
    const void *out = &out;
    ASSERT_EQ(spline->base.interfaceOps->queryInterfaceByTypename(spline.base(), GetParam().typeName, &out),
              JMATH_OK);
    EXPECT_EQ(out, GetParam().answersSelf ? static_cast<const void *>(spline.get()) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, DeformQuery,
                         ::testing::Values(QueryCase{"OwnName", u"jmath_xformDeform", true},
                                           QueryCase{"OtherCase", u"jmath_xformdeform", false},
                                           QueryCase{"Longer", u"jmath_xformDeformX", false},
                                           QueryCase{"Shorter", u"jmath_xformDefor", false},
                                           QueryCase{"BaseName", u"jmath_xform", true},
                                           QueryCase{"OtherClass", u"jmath_xformPoly", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeformFramework, QueryOfNullSelfAnswersNullWithSuccess) {
    const void *out = &out;
    EXPECT_EQ(spline->base.interfaceOps->queryInterfaceByTypename(nullptr, u"jmath_xformDeform", &out), JMATH_OK);
    EXPECT_EQ(out, nullptr);
}

// ---- Handles ---------------------------------------------------------------------------------

TEST_F(DeformFramework, IdentityTestKnowsOnlyItsOwnClass) {
    orbtest::ConstHandle empty;
    EXPECT_EQ(isDeform(empty.get()), 0);
    orbtest::Handle linear, poly, clone;
    jmath_xformLinear shift;
    jmath_xformLinear_initMatrixTransElements(&shift, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &shift), JMATH_OK);
    EXPECT_EQ(heldIsDeform(linear.get()), 0);
    jmath_xformPoly identity;
    ASSERT_GE(jmath_xformPoly_construct(&identity), 0);
    ASSERT_GE(jmath_xformPtrh_assignPoly(poly.get(), &identity), 0);
    jmath_xformPoly_destruct(&identity);
    EXPECT_EQ(heldIsDeform(poly.get()), 0);
    ASSERT_GE(jmath_xform_cloneIntoHandle(spline.base(), clone.get()), 0);
    EXPECT_EQ(heldIsDeform(clone.get()), 1);
    int32_t flag = 7;
    EXPECT_LT(jmath_xformPtrhConst_getIsDeform(nullptr, &flag), 0);
    EXPECT_EQ(flag, 7) << "a failed query writes nothing";
}

TEST_F(DeformFramework, HandleCopiesOutliveTheOriginalAndMapAsItDid) {
    for (Deform *source : {static_cast<Deform *>(nullptr), &unsolved}) {
        const jmath_xformDeform *x = source == nullptr ? spline.get() : source->get();
        const std::vector<jmath_vect> expected = Meaning::of(x, probes).mapped;
        orbtest::Handle handle;
        orbtest::ConstHandle constHandle;
        jmath_xformPtrh constructed;
        jmath_xformPtrhConst constConstructed;
        {
            jmath_xformDeform temporary;
            ASSERT_GE(jmath_xformDeform_constructCopy(&temporary, x), 0);
            ASSERT_GE(jmath_xformPtrh_assignDeform(handle.get(), &temporary), 0);
            ASSERT_GE(jmath_xformPtrhConst_assignDeform(constHandle.get(), &temporary), 0);
            ASSERT_GE(jmath_xformPtrh_constructDeform(&constructed, &temporary), 0);
            ASSERT_GE(jmath_xformPtrhConst_constructDeform(&constConstructed, &temporary), 0);
            jmath_xformDeform_destruct(&temporary);
        }
        EXPECT_EQ(heldIsDeform(handle.get()), 1);
        EXPECT_EQ(isDeform(constHandle.get()), 1);
        EXPECT_EQ(isDeform(&constConstructed), 1);
        EXPECT_TRUE(Meaning::samePoints(mapThrough(handle.held(), probes), expected));
        EXPECT_TRUE(Meaning::samePoints(mapThrough(constHandle.held(), probes), expected));
        jmath_xform *held = nullptr;
        jmath_xformPtrh_get(&constructed, &held);
        EXPECT_TRUE(Meaning::samePoints(mapThrough(held, probes), expected));
        jmath_xformPtrhConst_destruct(&constConstructed);
        jmath_xformPtrh_destruct(&constructed);
    }
}

TEST_F(DeformFramework, InverseIntoAHandleCarriesTargetsBack) {
    Pairs p = lensPairs(25, 52);
    deactivateEvery(p, 6);
    Spline s(p, 0.0);
    ASSERT_GE(s.result(), 0);
    for (const bool solved : {true, false}) {
        if (!solved) makeUnsolved(s.get());
        orbtest::Handle inverse;
        ASSERT_GE(jmath_xform_getInverseIntoHandle(s.base(), inverse.get()), 0);
        ASSERT_EQ(heldIsDeform(inverse.get()), 1);
        for (int i = 0; i < p.count(); ++i) {
            if (!p.active(i)) continue;
            jmath_vect back;
            ASSERT_GE(jmath_xform_mapPoint(inverse.held(), &p.dst[i], &back), 0);
            EXPECT_NEAR(back.x, p.src[i].x, kRoundTrip * coordinateScale(p.src));
            EXPECT_NEAR(back.y, p.src[i].y, kRoundTrip * coordinateScale(p.src));
        }
    }
}

TEST_F(DeformFramework, LastReferenceDeletesTheCloneAndItsArrays) {
    const int64_t blocks = jsys_testing_liveBlocks(), objects = jmath_testing_liveObjects();
    for (const jmath_xform *x : {spline.base(), static_cast<const jmath_xform *>(&unsolved->base)}) {
        {
            orbtest::Handle a;
            ASSERT_GE(jmath_xform_cloneIntoHandle(x, a.get()), 0);
            orbtest::ConstHandle b;
            ASSERT_EQ(jstd_ptrhConst_assignConst(b.get(), a.get()), JMATH_OK);
            EXPECT_GT(jsys_testing_liveBlocks(), blocks);
            EXPECT_EQ(jmath_testing_liveObjects(), objects + 1);
            mapObject(reinterpret_cast<const jmath_xformDeform *>(b.held()), probes[0]);  // solves an unsolved clone
        }
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
        EXPECT_EQ(jmath_testing_liveObjects(), objects);
    }
}

// ---- Allocation failures ----------------------------------------------------------------------

// Entry points that replace a handle's object run on a handle that already
// holds a deformation, which must still be held, with its count, after
// every failure.
class DeformHandleFaults : public DeformFramework {
  protected:
    void SetUp() override {
        DeformFramework::SetUp();
        ASSERT_GE(jmath_xformPtrh_assignDeform(handle.get(), unsolved.get()), 0);
        ASSERT_EQ(jstd_ptrhConst_assignConst(constHandle.get(), handle.get()), JMATH_OK);
    }
    std::vector<const jmath_xformDeform *> sources() const { return {spline.get(), unsolved.get()}; }
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
};

TEST_F(DeformHandleFaults, CloneAndInverseSlots) {
    for (const jmath_xformDeform *x : sources()) {
        const Meaning before = Meaning::of(x, probes);
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(
                *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_cloneIntoHandle(&x->base, h); });
        });
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(
                *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(&x->base, h); });
        });
        before.expectSame(Meaning::of(x, probes), "the source");
    }
}

TEST_F(DeformHandleFaults, HandleEntryPoints) {
    for (const jmath_xformDeform *x : sources()) {
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(*handle.get(),
                                                [&](jmath_xformPtrh *h) { return jmath_xformPtrh_assignDeform(h, x); });
        });
        orbtest::expectAllocationFailuresHandled([&] {
            return orbtest::callOnSharingHandle(*constHandle.get(), [&](jmath_xformPtrhConst *h) {
                return jmath_xformPtrhConst_assignDeform(h, x);
            });
        });
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformPtrh fresh;
            const int32_t r = jmath_xformPtrh_constructDeform(&fresh, x);
            if (r >= 0) jmath_xformPtrh_destruct(&fresh);
            return r;
        });
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformPtrhConst fresh;
            const int32_t r = jmath_xformPtrhConst_constructDeform(&fresh, x);
            if (r >= 0) jmath_xformPtrhConst_destruct(&fresh);
            return r;
        });
    }
}

}  // namespace
