// The polynomial class inside the framework, beyond what the class contract
// suite (tests/framework) checks for every class: the slots against the
// exports, and the allocation-failure loop over the class's own constructors,
// assignment and inverse.

#include "faults.h"
#include "polySupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using polytest::lensPairs;
using polytest::Pairs;
using polytest::Poly;

// Puts source's state back into x without allocating, so that a fault loop's
// scenario can undo a successful call without adding a fault site; x's block
// must be at least as large as source's.
void restore(jmath_xformPoly *x, const jmath_xformPoly *source) {
    // The struct copy below overwrites every field, so x's own block pointer and base are set
    // aside first and put back afterwards. Without this x would share source's block and lose its
    // own. In the assignment loop, for example, target has just received an order 3 block of 68
    // entries and the order 2 snapshot copies 40 entries back into it.
    double *block = x->coefs;
    const jmath_xform base = x->base;
    *x = *source;
    x->base = base;
    x->coefs = block;
    std::copy(source->coefs, source->coefs + source->coefCount, block);
}

bool equalTo(const jmath_xformPoly *x, const jmath_xformPoly *snapshot) {
    // Starts at 0, so a comparison that fails without writing its result counts as unequal.
    int32_t isEqual = 0;
    jmath_xformPoly_compareEqual(x, snapshot, &isEqual);
    return isEqual == 1;
}

class PolyFramework : public ::testing::Test {
  protected:
    void SetUp() override {
        // A result of 0 or above counts as success. The two orders give each test one object with
        // a coefficient block and one that is purely affine.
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
        // Exact equality, with no tolerance: the call through base has to arrive at the same
        // computation as the direct one, down to the last bit.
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
    // A cubic is linearised differently at different places, so the generic call has to pass on
    // the refusal of a null point.
    EXPECT_EQ(jmath_xform_getLinearXform(cubic.base(), nullptr, &l), JMATH_ERR_NEEDS_POINT);
}

// ---- Allocation failures ------------------------------------------------------------------

using PolyObjectFaults = PolyFramework;

TEST_F(PolyObjectFaults, ConstructPointsIncludingTheFitsWorkStorage) {
    // Order 1 ends without a coefficient block, orders 3 and 5 with one, so the loop runs through
    // both kinds of construction.
    for (const int order : {1, 3, 5}) {
        const Pairs p = lensPairs(7, 6);
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformPoly fresh;
            const int32_t r = jmath_xformPoly_constructPoints(&fresh, p.dst.data(), p.src.data(), p.count(), order);
            // Only a successful constructor leaves an object to destruct; after a failure fresh is
            // still raw storage.
            if (r >= 0) jmath_xformPoly_destruct(&fresh);
            return r;
        });
    }
}

TEST_F(PolyObjectFaults, ConstructCopyAndAssign) {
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
    // target and snapshot own their blocks, so quadratic can be destructed before the loop starts.
    jmath_xformPoly_destruct(&quadratic);
    orbtest::expectAllocationFailuresHandled(
        [&] {
            const int32_t r = jmath_xformPoly_assign(target.get(), cubic.get());
            // A success is undone so that a later run starts from order 2 again and the check has
            // a known state to compare with.
            if (r >= 0) restore(target.get(), snapshot.get());
            return r;
        },
        [&] { EXPECT_TRUE(equalTo(target.get(), snapshot.get())) << "a failed assignment changed the target"; });
}

TEST_F(PolyObjectFaults, InverseIntoAnotherObjectAndInPlace) {
    orbtest::expectAllocationFailuresHandled([&] {
        jmath_xformPoly fresh;
        jmath_xformPoly_construct(&fresh);  // allocates nothing
        const int32_t r = jmath_xformPoly_getInverse(cubic.get(), &fresh);
        // fresh was constructed before the call, so it is destructed whether or not the inversion
        // succeeded.
        jmath_xformPoly_destruct(&fresh);
        return r;
    });
    Poly snapshot;
    ASSERT_GE(jmath_xformPoly_assign(snapshot.get(), cubic.get()), 0);
    orbtest::expectAllocationFailuresHandled(
        [&] {
            const int32_t r = jmath_xformPoly_getInverse(cubic.get(), cubic.get());
            // An in-place success leaves cubic inverted. Its block keeps the size for order 3, so
            // the snapshot fits back into it.
            if (r >= 0) restore(cubic.get(), snapshot.get());
            return r;
        },
        [&] { EXPECT_TRUE(equalTo(cubic.get(), snapshot.get())) << "a failed in-place inverse changed the object"; });
}

}  // namespace
