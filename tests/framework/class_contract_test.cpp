// What the framework promises for every class, checked once over each
// class's small case (classCases.h): one type-name address, the query table,
// handle copies that outlive their original, deletion by the last reference,
// the inverse in a handle, the class identity test, the default composition,
// and the allocation-failure loop over every entry point that fills a handle.
// What a class does beyond this is tested in the class's own folder.

#include "classCases.h"
#include "faults.h"
#include "keepers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using contract::Sample;

using AllCases = std::tuple<contract::PolarCase, contract::PerspectiveCase, contract::PolyAffineCase,
                            contract::PolyCubicCase, contract::DeformSolvedCase, contract::DeformUnsolvedCase>;

using UninvertibleCases =
    ::testing::Types<contract::PolarCase, contract::PerspectiveCase, contract::PolyAffineCase, contract::PolyCubicCase>;

template <class Tuple>
struct TypesOf;
template <class... Cases>
struct TypesOf<std::tuple<Cases...>> {
    using type = ::testing::Types<Cases...>;
};

// Test names say the class and, where a class has two cases, which.
struct CaseNames {
    template <class C>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<C, contract::PolarCase>) return "Polar";
        if constexpr (std::is_same_v<C, contract::PerspectiveCase>) return "Perspective";
        if constexpr (std::is_same_v<C, contract::PolyAffineCase>) return "PolyAffine";
        if constexpr (std::is_same_v<C, contract::PolyCubicCase>) return "PolyCubic";
        if constexpr (std::is_same_v<C, contract::DeformSolvedCase>) return "DeformSolved";
        if constexpr (std::is_same_v<C, contract::DeformUnsolvedCase>) return "DeformUnsolved";
        return "Unnamed";
    }
};

const char16_t *const kClassNames[] = {u"jmath_xformPolar", u"jmath_xformPerspective", u"jmath_xformPoly",
                                       u"jmath_xformDeform"};

// An object built by the case, destructed when the keeper goes if the build
// succeeded.
template <class C, int32_t (*Build)(typename C::Object *) = C::build>
class Built {
  public:
    Built() : result_(Build(&object_)) {}
    ~Built() {
        if (result_ >= 0) C::destruct(&object_);
    }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    int32_t result() const { return result_; }
    typename C::Object *get() { return &object_; }
    const typename C::Object *get() const { return &object_; }
    const jmath_xform *base() const { return &object_.base; }

  private:
    typename C::Object object_;
    int32_t result_;
};

// A handle whose constructor is what the test calls: once a constructor has
// succeeded on the storage, the keeper destructs it when it goes.
template <class H, int32_t (*Destruct)(H *)>
class Constructed {
  public:
    Constructed() = default;
    ~Constructed() {
        if (live_) Destruct(&handle_);
    }
    Constructed(const Constructed &) = delete;
    Constructed &operator=(const Constructed &) = delete;
    template <class Constructor>
    int32_t construct(Constructor constructor) {
        const int32_t result = constructor(&handle_);
        live_ = result >= 0;
        return result;
    }
    H *get() { return &handle_; }
    jstd_shared *shared() const { return handle_.shared; }

  private:
    H handle_;
    bool live_ = false;
};

using ConstructedHandle = Constructed<jmath_xformPtrh, jmath_xformPtrh_destruct>;
using ConstructedConstHandle = Constructed<jmath_xformPtrhConst, jmath_xformPtrhConst_destruct>;

const jmath_xform *heldBy(const jmath_xformPtrh *handle) {
    jmath_xform *x = nullptr;
    EXPECT_EQ(jmath_xformPtrh_get(handle, &x), JMATH_OK);
    return x;
}

const jmath_xform *heldBy(const jmath_xformPtrhConst *handle) {
    const jmath_xform *x = nullptr;
    EXPECT_EQ(jmath_xformPtrhConst_get(handle, &x), JMATH_OK);
    return x;
}

// The class's identity test on what a handle holds; -1 when it fails.
template <class C>
int32_t isClass(const jmath_xformPtrhConst *handle) {
    int32_t flag = -1;
    EXPECT_EQ(C::isClass(handle, &flag), JMATH_OK);
    return flag;
}

template <class C>
int32_t isClass(jmath_xformPtrh *handle) {
    orbtest::ConstHandle c;
    EXPECT_EQ(jstd_ptrhConst_assignConst(c.get(), handle), JMATH_OK);
    return isClass<C>(c.get());
}

// The fault sites one call passes.
int64_t sitesOf(const std::function<void()> &call) {
    const int64_t before = jsys_testing_faultSites();
    call();
    return jsys_testing_faultSites() - before;
}

// One mapping, which readies an object that its first use must solve (an
// unsolved deformation) as the handle slots ready what they hand out.
void readyToMap(const jmath_xform *x) {
    const jmath_vect at{1.0, 2.0};
    jmath_vect ignored;
    EXPECT_GE(jmath_xform_mapPoint(x, &at, &ignored), 0);
}

std::vector<jmath_vect> mapThrough(const jmath_xform *x, const std::vector<jmath_vect> &points) {
    std::vector<jmath_vect> out;
    for (const jmath_vect &p : points) {
        jmath_vect q{contract::kNaN, contract::kNaN};
        EXPECT_GE(jmath_xform_mapPoint(x, &p, &q), 0);
        out.push_back(q);
    }
    return out;
}

// Exact agreement: a copy runs the same arithmetic on the same fields.
void expectSamePoints(const std::vector<jmath_vect> &got, const std::vector<jmath_vect> &expected, const char *what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, expected[i].x) << what << ", point " << i;
        EXPECT_EQ(got[i].y, expected[i].y) << what << ", point " << i;
    }
}

// A translation by (5, -3): what the compositions put inside.
jmath_xformLinear shift() {
    jmath_xformLinear l;
    jmath_xformLinear_initMatrixTransElements(&l, 1.0, 0.0, 0.0, 1.0, 5.0, -3.0);
    return l;
}

// ---- The contract -------------------------------------------------------------------

// `source` is the object under test; `twin` is built the same way and is the
// reference for what the source maps to, so that looking never solves the
// source itself.
template <class C>
class ClassContract : public ::testing::Test {
  protected:
    using Object = typename C::Object;

    void SetUp() override {
        ASSERT_GE(source.result(), 0);
        ASSERT_GE(twin.result(), 0);
        ASSERT_EQ(C::state(source.get()), C::kBuiltState);
        expected = mapThrough(twin.base(), probes);
    }

    void expectMapsLikeTheSource(const jmath_xform *x, const char *what) const {
        expectSamePoints(mapThrough(x, probes), expected, what);
    }

    // Neither the state nor the mapping of the source has changed. Looking at
    // the mapping may solve the source, so this comes last in a test.
    void expectSourceUnchanged() {
        EXPECT_EQ(C::state(source.get()), C::kBuiltState) << "the source's state changed";
        expectMapsLikeTheSource(source.base(), "the source");
    }

    // A copy in a handle: another object, of the class, ready to map (so
    // that threads may share it from its first use) whatever the source's
    // state, mapping as the source does.
    void expectCopyOfTheSource(const jmath_xform *held, int32_t identity, const char *what) {
        ASSERT_NE(held, nullptr) << what;
        EXPECT_NE(held, source.base()) << what;
        EXPECT_EQ(identity, 1) << what;
        EXPECT_EQ(C::state(reinterpret_cast<const Object *>(held)), 1) << what;
        expectMapsLikeTheSource(held, what);
    }

    void expectQuery(const std::u16string &name, bool answersSelf) {
        const void *out = &out;
        ASSERT_EQ(source.base()->interfaceOps->queryInterfaceByTypename(source.base(), name.c_str(), &out), JMATH_OK);
        EXPECT_EQ(out, answersSelf ? static_cast<const void *>(source.get()) : nullptr);
    }

    Built<C> source, twin;
    const std::vector<jmath_vect> probes = C::probes();
    std::vector<jmath_vect> expected;
};

TYPED_TEST_SUITE(ClassContract, TypesOf<AllCases>::type, CaseNames);

// ---- Type name and query

TYPED_TEST(ClassContract, TypeNameIsOneAddressForEveryObject) {
    const jmath_char16 *a = nullptr, *b = nullptr;
    ASSERT_EQ(jmath_xform_getTypename(this->source.base(), &a), JMATH_OK);
    ASSERT_EQ(jmath_xform_getTypename(this->twin.base(), &b), JMATH_OK);
    EXPECT_EQ(a, b);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::u16string(a), TypeParam::kTypeName);
}

TYPED_TEST(ClassContract, QueryOfTheOwnNameAnswersSelf) { this->expectQuery(TypeParam::kTypeName, true); }

TYPED_TEST(ClassContract, QueryOfTheNameInAnotherCaseGoesToTheBase) {
    std::u16string name = TypeParam::kTypeName;
    for (char16_t &c : name) {
        if (c < 128 && std::isupper(static_cast<int>(c))) {
            c = static_cast<char16_t>(std::tolower(static_cast<int>(c)));
            break;
        }
    }
    ASSERT_NE(name, TypeParam::kTypeName);
    this->expectQuery(name, false);
}

TYPED_TEST(ClassContract, QueryOfALongerNameGoesToTheBase) {
    this->expectQuery(std::u16string(TypeParam::kTypeName) + u"X", false);
}

TYPED_TEST(ClassContract, QueryOfAShorterNameGoesToTheBase) {
    const std::u16string name = TypeParam::kTypeName;
    this->expectQuery(name.substr(0, name.size() - 1), false);
}

TYPED_TEST(ClassContract, QueryOfTheEmptyNameGoesToTheBase) { this->expectQuery(u"", false); }

// The base's final query knows its own name.
TYPED_TEST(ClassContract, QueryOfTheBaseNameAnswersSelf) { this->expectQuery(u"jmath_xform", true); }

TYPED_TEST(ClassContract, QueryOfOtherClassNamesGoesToTheBase) {
    for (const char16_t *name : kClassNames) {
        if (std::u16string(name) == TypeParam::kTypeName) continue;
        SCOPED_TRACE(std::string(name, name + std::u16string(name).size()));
        this->expectQuery(name, false);
    }
}

TYPED_TEST(ClassContract, QueryOfNullSelfAnswersNullWithSuccess) {
    const void *out = &out;
    EXPECT_EQ(this->source.base()->interfaceOps->queryInterfaceByTypename(nullptr, TypeParam::kTypeName, &out),
              JMATH_OK);
    EXPECT_EQ(out, nullptr);
}

// ---- Handles

TYPED_TEST(ClassContract, AssignedHandleCopiesOutliveTheOriginal) {
    using C = TypeParam;
    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
    {
        Built<C> temporary;
        ASSERT_GE(temporary.result(), 0);
        ASSERT_GE(C::handleAssign(handle.get(), temporary.get()), 0);
        ASSERT_GE(C::constHandleAssign(constHandle.get(), temporary.get()), 0);
    }
    this->expectCopyOfTheSource(handle.held(), isClass<C>(handle.get()), "the mutable handle");
    this->expectCopyOfTheSource(constHandle.held(), isClass<C>(constHandle.get()), "the const handle");
}

TYPED_TEST(ClassContract, ConstructedHandlesHoldOneReferenceToACopyThatOutlivesTheOriginal) {
    using C = TypeParam;
    ConstructedHandle handle;
    ConstructedConstHandle constHandle;
    {
        Built<C> temporary;
        ASSERT_GE(temporary.result(), 0);
        ASSERT_GE(handle.construct([&](jmath_xformPtrh *h) { return C::handleConstruct(h, temporary.get()); }), 0);
        ASSERT_GE(
            constHandle.construct([&](jmath_xformPtrhConst *h) { return C::constHandleConstruct(h, temporary.get()); }),
            0);
    }
    EXPECT_EQ(jstd_shared_getReferences(handle.shared()), 1);
    EXPECT_EQ(jstd_shared_getReferences(constHandle.shared()), 1);
    this->expectCopyOfTheSource(heldBy(handle.get()), isClass<C>(handle.get()), "the mutable handle");
    this->expectCopyOfTheSource(heldBy(constHandle.get()), isClass<C>(constHandle.get()), "the const handle");
}

TYPED_TEST(ClassContract, LastReferenceDeletesTheCloneAndWhatItOwns) {
    using C = TypeParam;
    const int64_t blocks = jsys_testing_liveBlocks(), objects = jmath_testing_liveObjects();
    int64_t copyBlocks = 0;
    {
        typename C::Object copy;
        ASSERT_GE(C::copy(&copy, this->source.get()), 0);
        readyToMap(&copy.base);
        copyBlocks = jsys_testing_liveBlocks() - blocks;
        C::destruct(&copy);
    }
    {
        orbtest::Handle a;
        ASSERT_GE(C::handleAssign(a.get(), this->source.get()), 0);
        orbtest::ConstHandle b;
        ASSERT_EQ(jstd_ptrhConst_assignConst(b.get(), a.get()), JMATH_OK);
        EXPECT_EQ(jstd_shared_getReferences(a.shared()), 2);
        EXPECT_EQ(jmath_testing_liveObjects(), objects + 1);
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks + 1 + copyBlocks) << "the clone's block and what a copy owns";
        this->expectMapsLikeTheSource(b.held(), "the clone");
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
    EXPECT_EQ(jmath_testing_liveObjects(), objects);
}

TYPED_TEST(ClassContract, InverseIntoHandleMapsBack) {
    using C = TypeParam;
    orbtest::Handle inverse;
    ASSERT_GE(jmath_xform_getInverseIntoHandle(this->source.base(), inverse.get()), 0);
    ASSERT_NE(inverse.held(), nullptr);
    EXPECT_EQ(isClass<C>(inverse.get()), C::kInverseIsSameClass ? 1 : 0);
    EXPECT_EQ(inverse.held()->xformOps == this->source.base()->xformOps, C::kInverseIsSameClass);
    const std::vector<Sample> samples = C::roundTrip(this->twin.get());
    ASSERT_FALSE(samples.empty());
    for (const Sample &s : samples) {
        jmath_vect back{contract::kNaN, contract::kNaN};
        ASSERT_GE(jmath_xform_mapPoint(inverse.held(), &s.image, &back), 0);
        EXPECT_NEAR(back.x, s.point.x, C::kRoundTrip);
        EXPECT_NEAR(back.y, s.point.y, C::kRoundTrip);
    }
    this->expectSourceUnchanged();
}

// The slot's inverse is the class's own: the same map as getInverse gives.
TYPED_TEST(ClassContract, InverseIntoHandleMapsAsTheClassInverse) {
    using C = TypeParam;
    orbtest::Handle inverse;
    ASSERT_GE(jmath_xform_getInverseIntoHandle(this->source.base(), inverse.get()), 0);
    orbtest::Object<typename C::Object, C::construct, C::destruct> direct;
    ASSERT_GE(C::getInverse(this->source.get(), direct.get()), 0);
    std::vector<jmath_vect> images;
    for (const Sample &s : C::roundTrip(this->twin.get())) images.push_back(s.image);
    ASSERT_FALSE(images.empty());
    const std::vector<jmath_vect> viaHandle = mapThrough(inverse.held(), images);
    const std::vector<jmath_vect> viaObject = mapThrough(direct.base(), images);
    if constexpr (C::kInverseIsSameClass) {
        expectSamePoints(viaHandle, viaObject, "the inverse in the handle");
    } else {
        ASSERT_EQ(viaHandle.size(), viaObject.size());
        for (size_t i = 0; i < viaHandle.size(); ++i) {
            EXPECT_NEAR(viaHandle[i].x, viaObject[i].x, C::kRoundTrip) << "point " << i;
            EXPECT_NEAR(viaHandle[i].y, viaObject[i].y, C::kRoundTrip) << "point " << i;
        }
    }
}

// Only classes with objects that have no inverse: a deformation's inverse
// just reverses its pairs.
template <class C>
class ClassContractUninvertible : public ClassContract<C> {};

TYPED_TEST_SUITE(ClassContractUninvertible, UninvertibleCases, CaseNames);

TYPED_TEST(ClassContractUninvertible, FailedInverseLeavesTheHandleAsItWas) {
    using C = TypeParam;
    orbtest::Handle handle;
    ASSERT_GE(C::handleAssign(handle.get(), this->source.get()), 0);
    const orbtest::HandleSnapshot before(handle.shared());
    Built<C, C::buildUninvertible> singular;
    ASSERT_GE(singular.result(), 0);
    const orbtest::Baseline baseline;
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(singular.base(), handle.get()), JMATH_ERR_SINGULAR);
    before.expectSame(handle.shared());
    EXPECT_EQ(jmath_testing_liveObjects(), baseline.liveObjects) << "whatever was made for the inverse is gone";
    EXPECT_EQ(jsys_testing_liveBlocks(), baseline.liveBlocks);
}

// ---- Class identity

// Against a copy of every case's object: 1 exactly for the objects of the
// class, 0 for the others, an empty handle, a linear and a composed transform.
TYPED_TEST(ClassContract, IdentityTestKnowsOnlyItsOwnClass) {
    using C = TypeParam;
    orbtest::ConstHandle empty;
    EXPECT_EQ(isClass<C>(empty.get()), 0) << "an empty handle";

    std::apply(
        [&](auto... cases) {
            (
                [&](auto other) {
                    using Other = decltype(other);
                    SCOPED_TRACE(CaseNames::GetName<Other>(0));
                    Built<Other> object;
                    ASSERT_GE(object.result(), 0);
                    orbtest::ConstHandle handle;
                    ASSERT_GE(Other::constHandleAssign(handle.get(), object.get()), 0);
                    const bool sameClass = std::is_same_v<typename Other::Object, typename C::Object>;
                    EXPECT_EQ(isClass<C>(handle.get()), sameClass ? 1 : 0);
                }(cases),
                ...);
        },
        AllCases{});

    const jmath_xformLinear translation = shift();
    orbtest::Handle linear, composed;
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &translation), JMATH_OK);
    EXPECT_EQ(isClass<C>(linear.get()), 0) << "a linear transform";
    ASSERT_GE(jmath_xform_compose(this->source.base(), linear.held(), composed.get()), 0);
    EXPECT_EQ(isClass<C>(composed.get()), 0) << "a composition over an object of the class";
}

TYPED_TEST(ClassContract, IdentityTestWritesNothingWhenTheQueryFails) {
    int32_t flag = 7;
    EXPECT_LT(TypeParam::isClass(nullptr, &flag), 0);
    EXPECT_EQ(flag, 7);
}

// ---- Composition

TYPED_TEST(ClassContract, ComposeSlotBuildsTheDefaultComposition) {
    const jmath_xformLinear translation = shift();
    orbtest::Handle linear, composed;
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &translation), JMATH_OK);
    ASSERT_GE(jmath_xform_compose(this->source.base(), linear.held(), composed.get()), 0);
    std::vector<jmath_vect> shifted;
    for (const jmath_vect &p : this->probes) {
        jmath_vect q;
        jmath_xformLinear_mapPoint(&translation, &p, &q);
        shifted.push_back(q);
    }
    expectSamePoints(mapThrough(composed.held(), this->probes), mapThrough(this->twin.base(), shifted),
                     "the source after the translation");
    this->expectSourceUnchanged();
}

// ---- Allocation failures --------------------------------------------------------------

// Entry points that replace a handle's object run on a handle that already
// holds a copy of the twin, which must still be held, with its count, after
// every failure.
template <class C>
class ClassContractFaults : public ClassContract<C> {
  protected:
    void SetUp() override {
        ClassContract<C>::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_GE(C::handleAssign(handle.get(), this->twin.get()), 0);
        ASSERT_EQ(jstd_ptrhConst_assignConst(constHandle.get(), handle.get()), JMATH_OK);
    }

    // Slot 5 or slot 4 on a handle sharing the held copy.
    int32_t slotOnSharingHandle(bool inverse) {
        return orbtest::callOnSharingHandle(*handle.get(), [&](jmath_xformPtrh *h) {
            return inverse ? jmath_xform_getInverseIntoHandle(this->source.base(), h)
                           : jmath_xform_cloneIntoHandle(this->source.base(), h);
        });
    }

    orbtest::Handle handle;
    orbtest::ConstHandle constHandle;
};

TYPED_TEST_SUITE(ClassContractFaults, TypesOf<AllCases>::type, CaseNames);

TYPED_TEST(ClassContractFaults, AssignEntryPoints) {
    using C = TypeParam;
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*this->handle.get(),
                                            [&](jmath_xformPtrh *h) { return C::handleAssign(h, this->source.get()); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*this->constHandle.get(), [&](jmath_xformPtrhConst *h) {
            return C::constHandleAssign(h, this->source.get());
        });
    });
    this->expectSourceUnchanged();
}

TYPED_TEST(ClassContractFaults, ConstructEntryPoints) {
    using C = TypeParam;
    orbtest::expectAllocationFailuresHandled([&] {
        ConstructedHandle fresh;
        return fresh.construct([&](jmath_xformPtrh *h) { return C::handleConstruct(h, this->source.get()); });
    });
    orbtest::expectAllocationFailuresHandled([&] {
        ConstructedConstHandle fresh;
        return fresh.construct([&](jmath_xformPtrhConst *h) { return C::constHandleConstruct(h, this->source.get()); });
    });
    this->expectSourceUnchanged();
}

// The slots' fault sites are the new object's block, what building it and
// readying it to map pass, and the hand-over; an order-1 polynomial's
// inverse is a linear transform, whose block and hand-over are all it has.
TYPED_TEST(ClassContractFaults, CloneAndInverseSlots) {
    using C = TypeParam;
    const int64_t copySites = sitesOf([&] {
        typename C::Object copy;
        if (C::copy(&copy, this->source.get()) < 0) return;
        readyToMap(&copy.base);
        C::destruct(&copy);
    });
    const int64_t inverseBuildSites = sitesOf([&] {
        typename C::Object inverse;
        if (C::construct(&inverse) < 0) return;
        if (C::getInverse(this->source.get(), &inverse) >= 0) readyToMap(&inverse.base);
        C::destruct(&inverse);
    });
    const int64_t cloneSites =
        orbtest::expectAllocationFailuresHandled([&] { return this->slotOnSharingHandle(false); });
    EXPECT_EQ(cloneSites, copySites + 2) << "the block, the copy and the hand-over";
    const int64_t inverseSites =
        orbtest::expectAllocationFailuresHandled([&] { return this->slotOnSharingHandle(true); });
    EXPECT_EQ(inverseSites, C::kInverseIsSameClass ? inverseBuildSites + 2 : 2);
    this->expectSourceUnchanged();
}

// The hand-over is the last site and the only one that is not an
// allocation; when it fails, the new object must be destructed before its
// block is freed (or it would stay counted, and what it owns would leak).
TYPED_TEST(ClassContractFaults, FailedHandOverDestructsTheCopyBeforeFreeingItsBlock) {
    for (const bool inverse : {false, true}) {
        SCOPED_TRACE(inverse ? "inverse slot" : "clone slot");
        const int64_t sites = sitesOf([&] { EXPECT_GE(this->slotOnSharingHandle(inverse), 0); });
        ASSERT_GE(sites, 2);
        const orbtest::HandleSnapshot before(this->handle.shared());
        const orbtest::Baseline baseline;
        const int64_t allocations = jsys_testing_allocationCalls();
        int32_t result = 0;
        {
            orbtest::FaultGuard guard;
            jsys_testing_failFaultSite(sites, 0);
            result = inverse ? jmath_xform_getInverseIntoHandle(this->source.base(), this->handle.get())
                             : jmath_xform_cloneIntoHandle(this->source.base(), this->handle.get());
        }
        EXPECT_EQ(jsys_testing_allocationCalls() - allocations, sites - 1) << "the last site is the hand-over";
        EXPECT_EQ(result, JSYS_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(jmath_testing_liveObjects(), baseline.liveObjects);
        EXPECT_EQ(jsys_testing_liveBlocks(), baseline.liveBlocks);
        before.expectSame(this->handle.shared());
    }
    this->expectSourceUnchanged();
}

TYPED_TEST(ClassContractFaults, DefaultComposition) {
    const jmath_xformLinear translation = shift();
    orbtest::Handle linear;
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &translation), JMATH_OK);
    orbtest::expectAllocationFailuresHandled([&] {
        return orbtest::callOnSharingHandle(*this->handle.get(), [&](jmath_xformPtrh *h) {
            return jmath_xform_compose(this->source.base(), linear.held(), h);
        });
    });
    this->expectSourceUnchanged();
}

}  // namespace
