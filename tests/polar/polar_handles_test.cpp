// The polar class inside the framework: its tables, type name and query,
// clones and inverses in shared handles, the class identity test, deletion by
// the last reference, the allocation-failure loop over every entry point that
// acquires something, and concurrent mapping.

#include "faults.h"
#include "keepers.h"

#include <orbnlxf/xformPolar.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Polar = orbtest::Object<jmath_xformPolar, jmath_xformPolar_construct, jmath_xformPolar_destruct>;

constexpr double kPi = 3.141592653589793;
// A clone maps exactly like its original: same arithmetic on the same fields.
constexpr double kExact = 0.0;

const jmath_xformPolarAnnulus kAnnulus{100.0, 50.0, 20.0, 80.0, 0.25, 2.5, 1, 1};

class PolarFramework : public ::testing::Test {
  protected:
    void SetUp() override { jmath_xformPolar_assignAnnulus(polar.get(), &kAnnulus); }

    // Maps a fixed point through any transform.
    static jmath_vect through(const jmath_xform *xform) {
        const jmath_vect in{130.0, 90.0};
        jmath_vect out{0.0, 0.0};
        EXPECT_EQ(jmath_xform_mapPoint(xform, &in, &out), JMATH_OK);
        return out;
    }

    Polar polar;
};

// ---- Tables -----------------------------------------------------------------

TEST_F(PolarFramework, MapSlotForwardsToTheExport) {
    const jmath_vect in{130.0, 90.0};
    jmath_vect direct;
    ASSERT_EQ(jmath_xformPolar_mapPoint(polar.get(), &in, &direct), JMATH_OK);
    const jmath_vect generic = through(polar.base());
    EXPECT_EQ(generic.x, direct.x);
    EXPECT_EQ(generic.y, direct.y);
}

TEST_F(PolarFramework, ComposeSlotBuildsTheDefaultComposition) {
    // polar after a translation by (5, -3)
    orbtest::Handle linear, composed;
    jmath_xformLinear shift;
    jmath_xformLinear_initMatrixTransElements(&shift, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &shift), JMATH_OK);
    ASSERT_EQ(jmath_xform_compose(polar.base(), linear.held(), composed.get()), JMATH_OK);
    const jmath_vect in{125.0, 93.0};
    jmath_vect expected, actual;
    const jmath_vect shifted{130.0, 90.0};
    jmath_xformPolar_mapPoint(polar.get(), &shifted, &expected);
    ASSERT_EQ(jmath_xform_mapPoint(composed.held(), &in, &actual), JMATH_OK);
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
}

// ---- Type name and query ----------------------------------------------------

TEST_F(PolarFramework, TypeNameIsOneAddressForEveryObject) {
    Polar other;
    const jmath_char16 *a = nullptr, *b = nullptr;
    ASSERT_EQ(jmath_xform_getTypename(polar.base(), &a), JMATH_OK);
    ASSERT_EQ(jmath_xform_getTypename(other.base(), &b), JMATH_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::u16string(a), u"jmath_xformPolar");
}

struct QueryCase {
    const char *name;
    const char16_t *typeName;
    bool answersSelf;
};

class PolarQuery : public PolarFramework, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(PolarQuery, OwnNameAnswersSelfOthersGoToTheBase) {
    const void *out = &out;
    ASSERT_EQ(polar->base.interfaceOps->queryInterfaceByTypename(polar.base(), GetParam().typeName, &out), JMATH_OK);
    EXPECT_EQ(out, GetParam().answersSelf ? static_cast<const void *>(polar.get()) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, PolarQuery,
                         ::testing::Values(QueryCase{"OwnName", u"jmath_xformPolar", true},
                                           QueryCase{"OtherCase", u"jmath_xformpolar", false},
                                           QueryCase{"Longer", u"jmath_xformPolarX", false},
                                           QueryCase{"Shorter", u"jmath_xformPola", false},
                                           QueryCase{"Empty", u"", false},
                                           // reaches the base's final query, which knows its own name
                                           QueryCase{"BaseName", u"jmath_xform", true},
                                           QueryCase{"OtherClass", u"jmath_xformPoly", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PolarFramework, QueryOfNullSelfAnswersNullWithSuccess) {
    const void *out = &out;
    EXPECT_EQ(polar->base.interfaceOps->queryInterfaceByTypename(nullptr, u"jmath_xformPolar", &out), JMATH_OK);
    EXPECT_EQ(out, nullptr);
}

// ---- Handles ----------------------------------------------------------------

TEST_F(PolarFramework, HandleCopiesOutliveTheOriginal) {
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
    {
        Polar temporary;
        jmath_xformPolar_assign(temporary.get(), polar.get());
        ASSERT_EQ(jmath_xformPtrh_assignPolar(handle.get(), temporary.get()), JMATH_OK);
        ASSERT_EQ(jmath_xformPtrhConst_assignPolar(constHandle.get(), temporary.get()), JMATH_OK);
    }
    const jmath_vect expected = through(polar.base());
    for (const jmath_xform *held : {static_cast<const jmath_xform *>(handle.held()), constHandle.held()}) {
        ASSERT_NE(held, nullptr);
        EXPECT_NE(held, polar.base());
        const jmath_vect got = through(held);
        EXPECT_NEAR(got.x, expected.x, kExact);
        EXPECT_NEAR(got.y, expected.y, kExact);
    }
}

TEST_F(PolarFramework, ConstructEntryPointsFillFreshHandles) {
    jmath_xformPtrh handle;
    jmath_xformPtrhConst constHandle;
    ASSERT_EQ(jmath_xformPtrh_constructPolar(&handle, polar.get()), JMATH_OK);
    ASSERT_EQ(jmath_xformPtrhConst_constructPolar(&constHandle, polar.get()), JMATH_OK);
    int32_t isPolar = 0;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPolar(&constHandle, &isPolar), JMATH_OK);
    EXPECT_EQ(isPolar, 1);
    EXPECT_EQ(jstd_shared_getReferences(handle.shared), 1);
    jmath_xformPtrhConst_destruct(&constHandle);
    jmath_xformPtrh_destruct(&handle);
}

TEST_F(PolarFramework, LastReferenceDeletesTheClone) {
    const int64_t blocks = jsys_testing_liveBlocks();
    const int64_t objects = jmath_testing_liveObjects();
    {
        orbtest::Handle a;
        ASSERT_EQ(jmath_xformPtrh_assignPolar(a.get(), polar.get()), JMATH_OK);
        orbtest::ConstHandle b;
        ASSERT_EQ(jstd_ptrhConst_assignConst(b.get(), a.get()), JMATH_OK);
        EXPECT_EQ(jstd_shared_getReferences(a.shared()), 2);
        EXPECT_EQ(jmath_testing_liveObjects(), objects + 1);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

TEST_F(PolarFramework, InverseIntoHandleMapsBack) {
    orbtest::Handle inverse;
    ASSERT_EQ(jmath_xform_getInverseIntoHandle(polar.base(), inverse.get()), JMATH_OK);
    const jmath_vect unwrapped = through(polar.base());
    jmath_vect back;
    ASSERT_EQ(jmath_xform_mapPoint(inverse.held(), &unwrapped, &back), JMATH_OK);
    EXPECT_NEAR(back.x, 130.0, 1e-12);
    EXPECT_NEAR(back.y, 90.0, 1e-12);
    EXPECT_EQ(polar->isInverse, 0);
}

TEST_F(PolarFramework, FailedInverseLeavesTheHandleAsItWas) {
    orbtest::Handle handle;
    ASSERT_EQ(jmath_xformPtrh_assignPolar(handle.get(), polar.get()), JMATH_OK);
    const orbtest::HandleSnapshot before(handle.shared());
    Polar unset;
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(unset.base(), handle.get()), JMATH_ERR_SINGULAR);
    before.expectSame(handle.shared());
}

// ---- Class identity ---------------------------------------------------------

TEST_F(PolarFramework, IdentityTestKnowsPolarClonesOnly) {
    int32_t isPolar = 7;
    orbtest::ConstHandle empty;
    EXPECT_EQ(jmath_xformPtrhConst_getIsPolar(empty.get(), &isPolar), JMATH_OK);
    EXPECT_EQ(isPolar, 0);

    orbtest::ConstHandle clone;
    ASSERT_EQ(jmath_xformPtrhConst_assignPolar(clone.get(), polar.get()), JMATH_OK);
    EXPECT_EQ(jmath_xformPtrhConst_getIsPolar(clone.get(), &isPolar), JMATH_OK);
    EXPECT_EQ(isPolar, 1);

    orbtest::Handle linear;
    jmath_xformLinear identity;
    jmath_xformLinear_initIdentity(&identity);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &identity), JMATH_OK);
    orbtest::ConstHandle linearConst;
    jstd_ptrhConst_assignConst(linearConst.get(), linear.get());
    EXPECT_EQ(jmath_xformPtrhConst_getIsPolar(linearConst.get(), &isPolar), JMATH_OK);
    EXPECT_EQ(isPolar, 0);
}

TEST_F(PolarFramework, IdentityTestWritesNothingWhenTheQueryFails) {
    int32_t isPolar = 7;
    EXPECT_LT(jmath_xformPtrhConst_getIsPolar(nullptr, &isPolar), 0);
    EXPECT_EQ(isPolar, 7);
}

// ---- Allocation failures ----------------------------------------------------

// Each entry point that replaces a handle's object runs on a handle that
// already holds another polar object, which must still be held, with its
// count, after every failure.
class PolarHandleFaults : public PolarFramework {
  protected:
    void SetUp() override {
        PolarFramework::SetUp();
        ASSERT_EQ(jmath_xformPtrh_assignPolar(handle.get(), polar.get()), JMATH_OK);
        ASSERT_EQ(jstd_ptrhConst_assignConst(constHandle.get(), handle.get()), JMATH_OK);
    }
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
};

TEST_F(PolarHandleFaults, AssignEntryPoints) {
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xformPtrh_assignPolar(h, polar.get()); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*constHandle.get(), [&](jmath_xformPtrhConst *h) {
            return jmath_xformPtrhConst_assignPolar(h, polar.get());
        });
    });
}

TEST_F(PolarHandleFaults, ConstructEntryPoints) {
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPtrh fresh;
        const int32_t r = jmath_xformPtrh_constructPolar(&fresh, polar.get());
        if (r >= 0) jmath_xformPtrh_destruct(&fresh);
        return r;
    });
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPtrhConst fresh;
        const int32_t r = jmath_xformPtrhConst_constructPolar(&fresh, polar.get());
        if (r >= 0) jmath_xformPtrhConst_destruct(&fresh);
        return r;
    });
}

TEST_F(PolarHandleFaults, CloneAndInverseSlots) {
    const int64_t cloneSites = orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_cloneIntoHandle(polar.base(), h); });
    });
    EXPECT_EQ(cloneSites, 2) << "the block and the hand-over";
    const int64_t inverseSites = orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(
            *handle.get(), [&](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(polar.base(), h); });
    });
    EXPECT_EQ(inverseSites, 2);
}

TEST_F(PolarHandleFaults, DefaultComposition) {
    orbtest::Handle linear;
    jmath_xformLinear shift;
    jmath_xformLinear_initMatrixTransElements(&shift, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &shift), JMATH_OK);
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*handle.get(), [&](jmath_xformPtrh *h) {
            return jmath_xform_compose(polar.base(), linear.held(), h);
        });
    });
}

// ---- Concurrency -------------------------------------------------------------

TEST(PolarThreads, EightThreadsMapOneObjectAsOneThreadDoes) {
    Polar forward, inverse;
    jmath_xformPolar_assignAnnulus(forward.get(), &kAnnulus);
    jmath_xformPolar_getInverse(forward.get(), inverse.get());
    constexpr int kPoints = 4096;
    std::vector<jmath_vect> points(kPoints), expected(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        points[i] = jmath_vect{100.0 + 70.0 * std::cos(i * 0.01), 50.0 + 60.0 * std::sin(i * 0.013)};
        jmath_vect u;
        jmath_xformPolar_mapPoint(forward.get(), &points[i], &u);
        jmath_xformPolar_mapPoint(inverse.get(), &u, &expected[i]);
    }
    constexpr int kThreads = 8;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                for (int i = 0; i < kPoints; ++i) {
                    jmath_vect u, back;
                    jmath_xformLinear linear;
                    double area;
                    if (jmath_xform_mapPoint(&forward->base, &points[i], &u) < 0 ||
                        jmath_xformPolar_mapPoint(inverse.get(), &u, &back) < 0 ||
                        jmath_xformPolar_getLinearXform(forward.get(), &points[i], &linear) < 0 ||
                        jmath_xformPolar_mapArea(forward.get(), &u, 1.0, &area) < 0 || back.x != expected[i].x ||
                        back.y != expected[i].y)
                        ++mismatches[t];
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(PolarThreads, EightThreadsShareOneClone) {
    Polar polar;
    jmath_xformPolar_assignAnnulus(polar.get(), &kAnnulus);
    const int64_t objects = jmath_testing_liveObjects();
    {
        orbtest::ConstHandle shared;
        ASSERT_EQ(jmath_xformPtrhConst_assignPolar(shared.get(), polar.get()), JMATH_OK);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    jmath_xformPtrhConst copy;
                    jstd_ptrhConst_constructCopy(&copy, shared.get());
                    const jmath_xform *held = nullptr;
                    jmath_xformPtrhConst_get(&copy, &held);
                    const jmath_vect in{130.0, 90.0};
                    jmath_vect out;
                    jmath_xform_mapPoint(held, &in, &out);
                    jstd_ptrhConst_destruct(&copy);
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(jstd_shared_getReferences(shared.shared()), 1);
    }
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

}  // namespace
