// The deformation class inside the framework, beyond what the class
// contract suite (tests/framework) checks for every class, for solved and
// unsolved objects alike: the slots against the exports, and the solve an
// unsolved object gets when it is used through its table.

#include "deformSupport.h"

#include <gtest/gtest.h>

namespace {

using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::lensPairs;
using deformtest::makeUnsolved;
using deformtest::Pairs;
using deformtest::Spline;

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

}  // namespace
