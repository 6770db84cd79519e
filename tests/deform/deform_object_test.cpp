// The deformation object's life cycle: the fresh identity, assignment and
// copies across counts and states, setToIdentity, the coefficient
// comparison and its boundaries, refused input (exact codes, object left as
// it was), the matrix helpers, and the allocation-failure loop over every
// call that acquires storage, including the in-place solve of an unsolved
// object.

#include "deformSupport.h"

#include <orbmath/orbmath_testing.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using deformtest::deactivateEvery;
using deformtest::Deform;
using deformtest::expectFailuresLeaveTheObject;
using deformtest::kInf;
using deformtest::kNaN;
using deformtest::lensPairs;
using deformtest::makeUnsolved;
using deformtest::mapAll;
using deformtest::mapObject;
using deformtest::Meaning;
using deformtest::Pairs;
using deformtest::probePoints;
using deformtest::Spline;

// An object holding the spline of the pairs, solved or (defining data only)
// unsolved; n = 0 gives the identity with the given smoothness.
void fill(jmath_xformDeform *x, int n, bool solved, double smoothness, unsigned seed) {
    if (n == 0) {
        ASSERT_GE(jmath_xformDeform_setToIdentity(x), 0);
        x->smoothness = smoothness;
        return;
    }
    Pairs p = lensPairs(n, seed);
    deactivateEvery(p, 4);
    Spline s(p, smoothness);
    ASSERT_GE(s.result(), 0);
    ASSERT_GE(jmath_xformDeform_assign(x, s.get()), 0);
    if (!solved) makeUnsolved(x);
}

void expectIdentity(const jmath_xformDeform *x) {
    EXPECT_EQ(x->numPoints, 0);
    EXPECT_EQ(x->isSolved, 1);
    for (const void *array : {static_cast<const void *>(x->targetPoints), static_cast<const void *>(x->normTargetPoints),
                              static_cast<const void *>(x->controlPoints),
                              static_cast<const void *>(x->normControlPoints), static_cast<const void *>(x->activeFlags),
                              static_cast<const void *>(x->xCoeffs), static_cast<const void *>(x->yCoeffs),
                              static_cast<const void *>(x->solvedColumns)}) {
        EXPECT_EQ(array, nullptr);
    }
    for (const jmath_vect p : {jmath_vect{-3.5, 1e6}, jmath_vect{0.0, 0.0}, jmath_vect{412.0, -0.25}}) {
        const jmath_vect q = mapObject(x, p);
        EXPECT_EQ(q.x, p.x);
        EXPECT_EQ(q.y, p.y);
    }
}

// ---- A fresh object ------------------------------------------------------------------

TEST(DeformObject, FreshObjectIsTheIdentityInUnitFrames) {
    Deform d;
    expectIdentity(d.get());
    double smoothness = -1.0;
    EXPECT_EQ(jmath_xformDeform_getSmoothness(d.get(), &smoothness), 0);
    EXPECT_EQ(smoothness, 0.0);
    EXPECT_EQ(d->inScale, 1.0);
    EXPECT_EQ(d->outScale, 1.0);
    EXPECT_EQ(d->inCenterX, 0.0);
    EXPECT_EQ(d->outCenterY, 0.0);
    const double identity[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d->affine[i], identity[i]) << i;
}

TEST(DeformObject, SetToIdentityTwiceKeepsSmoothnessAndFrames) {
    const int64_t blocks = jsys_testing_liveBlocks();
    {
        Deform d;
        fill(d.get(), 20, true, 0.25, 3);
        const double inScale = d->inScale, outCenterX = d->outCenterX;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(jmath_xformDeform_setToIdentity(d.get()), 0);
            expectIdentity(d.get());
            EXPECT_EQ(d->smoothness, 0.25);
            EXPECT_EQ(d->inScale, inScale);
            EXPECT_EQ(d->outCenterX, outCenterX);
        }
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
}

// ---- Assignment and copies -------------------------------------------------------------

struct AssignCase {
    const char *name;
    int destinationCount;  // 0: the identity
    bool destinationSolved;
    int sourceCount;
    bool sourceSolved;
};

class DeformAssign : public ::testing::TestWithParam<AssignCase> {};

TEST_P(DeformAssign, TheDestinationMeansWhatTheSourceMeans) {
    const AssignCase c = GetParam();
    const std::vector<jmath_vect> probes = probePoints(20);
    const int64_t blocks = jsys_testing_liveBlocks();
    {
        Deform destination, source;
        fill(destination.get(), c.destinationCount, c.destinationSolved, 0.5, 1);
        fill(source.get(), c.sourceCount, c.sourceSolved, 0.125, 2);
        const jmath_xformDeform before = *destination.get();
        ASSERT_GE(jmath_xformDeform_assign(destination.get(), source.get()), 0);
        if (c.sourceCount == 0) {
            expectIdentity(destination.get());
            EXPECT_EQ(destination->smoothness, 0.5) << "an identity source copies nothing else";
            EXPECT_EQ(destination->inScale, before.inScale);
        } else {
            Meaning::of(source.get(), probes).expectSame(Meaning::of(destination.get(), probes), c.name);
        }
        if (c.sourceCount > 0 && c.sourceCount == c.destinationCount) {
            EXPECT_EQ(destination->controlPoints, before.controlPoints) << "arrays are reused for equal counts";
            EXPECT_EQ(destination->targetPoints, before.targetPoints);
            EXPECT_EQ(destination->activeFlags, before.activeFlags);
            if (c.destinationSolved && c.sourceSolved) {
                EXPECT_EQ(destination->normControlPoints, before.normControlPoints);
                EXPECT_EQ(destination->normTargetPoints, before.normTargetPoints);
                EXPECT_EQ(destination->xCoeffs, before.xCoeffs);
                EXPECT_EQ(destination->yCoeffs, before.yCoeffs);
                EXPECT_EQ(destination->solvedColumns, before.solvedColumns);
            }
        }
        if (c.sourceSolved && c.sourceCount > 0) {
            EXPECT_EQ(realEq_xfTps(destination.get(), source.get()), 1);
        }
        // An unsolved copy solves itself on first use into what its source means.
        if (!c.sourceSolved) {
            const std::vector<jmath_vect> mapped = mapAll(destination.get(), probes);
            EXPECT_EQ(destination->isSolved, 1);
            EXPECT_TRUE(Meaning::samePoints(mapped, mapAll(source.get(), probes)));
        }
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks) << "destruct released what assignment allocated";
}

INSTANTIATE_TEST_SUITE_P(Table, DeformAssign,
                         ::testing::Values(AssignCase{"EqualCountsSolved", 20, true, 20, true},
                                           AssignCase{"EqualCountsUnsolvedSource", 20, true, 20, false},
                                           AssignCase{"EqualCountsUnsolvedDestination", 20, false, 20, true},
                                           AssignCase{"OtherCountSolved", 12, true, 31, true},
                                           AssignCase{"OtherCountUnsolvedSource", 31, true, 12, false},
                                           AssignCase{"OntoTheIdentity", 0, true, 15, true},
                                           AssignCase{"UnsolvedOntoTheIdentity", 0, true, 15, false},
                                           AssignCase{"FromTheIdentity", 18, true, 0, true},
                                           AssignCase{"IdentityFromTheIdentity", 0, true, 0, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(DeformObject, SelfAssignmentChangesNothing) {
    for (const bool solved : {true, false}) {
        Deform d;
        fill(d.get(), 16, solved, 0.3, 4);
        const jmath_xformDeform before = *d.get();
        const Meaning meaning = Meaning::of(d.get(), probePoints(10));
        EXPECT_GE(jmath_xformDeform_assign(d.get(), d.get()), 0);
        meaning.expectSame(Meaning::of(d.get(), probePoints(10)), solved ? "solved" : "unsolved");
        EXPECT_EQ(d->controlPoints, before.controlPoints);
        EXPECT_EQ(d->xCoeffs, before.xCoeffs);
    }
}

TEST(DeformObject, CopyOfAnUnsolvedObjectSolvesAsItsSourceDoes) {
    Deform source;
    fill(source.get(), 25, false, 0.2, 5);
    jmath_xformDeform copy;
    ASSERT_GE(jmath_xformDeform_constructCopy(&copy, source.get()), 0);
    EXPECT_EQ(copy.isSolved, 0);
    EXPECT_EQ(realEq_xfTps(&copy, source.get()), 0) << "unsolved objects are not known to be equal";
    const std::vector<jmath_vect> probes = probePoints(30);
    const std::vector<jmath_vect> fromCopy = mapAll(&copy, probes);
    EXPECT_EQ(copy.isSolved, 1);
    EXPECT_EQ(source->isSolved, 0) << "solving the copy leaves the source alone";
    EXPECT_TRUE(Meaning::samePoints(fromCopy, mapAll(source.get(), probes)));
    EXPECT_EQ(realEq_xfTps(&copy, source.get()), 1);
    jmath_xformDeform_destruct(&copy);
}

// ---- Coefficient comparison -------------------------------------------------------------

struct EqualCase {
    const char *name;
    void (*change)(jmath_xformDeform *b);
    int32_t expected;
};

// The values are set on both sides so that each difference is exactly the
// stated one: 0 and 1e-15 differ by exactly 1e-15.
const EqualCase kEqualCases[] = {
    {"Copy", [](jmath_xformDeform *) {}, 1},
    {"WeightDiffersByExactly1e-15", [](jmath_xformDeform *b) { b->xCoeffs[3] = 1e-15; }, 0},
    {"YWeightDiffersByExactly1e-15", [](jmath_xformDeform *b) { b->yCoeffs[0] = 1e-15; }, 0},
    {"WeightDiffersByLess", [](jmath_xformDeform *b) { b->xCoeffs[3] = 9.9e-16; }, 1},
    {"AffineDiffersByExactly1e-15", [](jmath_xformDeform *b) { b->affine[4] = 1e-15; }, 0},
    {"AffineDiffersByLess", [](jmath_xformDeform *b) { b->affine[4] = 9.9e-16; }, 1},
    {"SmoothnessDiffersByExactly1e-15", [](jmath_xformDeform *b) { b->smoothness = 1e-15; }, 1},
    {"SmoothnessDiffersByMore",
     [](jmath_xformDeform *b) { b->smoothness = std::nextafter(1e-15, 1.0); }, 0},
    {"AffineTailOfTheCoefficientsIsNotCompared", [](jmath_xformDeform *b) { b->xCoeffs[b->numPoints] += 1.0; }, 1},
    {"PointsFlagsAndFramesAreNotCompared",
     [](jmath_xformDeform *b) {
         b->controlPoints[0].x += 5.0;
         b->activeFlags[2] = 0;
         b->inScale *= 2.0;
         b->outCenterY += 1.0;
     },
     1},
    {"Unsolved", [](jmath_xformDeform *b) { makeUnsolved(b); }, 0},
};

TEST(DeformEqual, BoundariesAndWhatIsCompared) {
    for (const EqualCase &c : kEqualCases) {
        SCOPED_TRACE(c.name);
        Deform a, b;
        fill(a.get(), 10, true, 0.0, 6);
        // Zero the compared values that the cases set, so that each case
        // differs from a by exactly its own amount.
        a->xCoeffs[3] = a->yCoeffs[0] = 0.0;
        a->affine[4] = 0.0;
        ASSERT_GE(jmath_xformDeform_assign(b.get(), a.get()), 0);
        c.change(b.get());
        EXPECT_EQ(realEq_xfTps(a.get(), b.get()), c.expected);
        EXPECT_EQ(realEq_xfTps(b.get(), a.get()), c.expected);
    }
}

TEST(DeformEqual, CountsAndIdentities) {
    Deform a, b, identity, otherIdentity;
    fill(a.get(), 10, true, 0.0, 6);
    fill(b.get(), 11, true, 0.0, 6);
    EXPECT_EQ(realEq_xfTps(a.get(), b.get()), 0);
    EXPECT_EQ(realEq_xfTps(a.get(), identity.get()), 0);
    EXPECT_EQ(realEq_xfTps(identity.get(), otherIdentity.get()), 1);
    // Both unsolved, even a copy of itself: not known to be equal, and nothing is solved.
    Deform u, v;
    fill(u.get(), 10, false, 0.0, 6);
    ASSERT_GE(jmath_xformDeform_assign(v.get(), u.get()), 0);
    EXPECT_EQ(realEq_xfTps(u.get(), v.get()), 0);
    EXPECT_EQ(realEq_xfTps(u.get(), u.get()), 0);
    EXPECT_EQ(u->isSolved, 0);
    EXPECT_EQ(v->isSolved, 0);
}

// ---- Refused input ----------------------------------------------------------------------

enum class Start { Storage, Solved, Identity, Unsolved };

struct RefuseCase {
    const char *name;
    Start start;
    std::function<int32_t(jmath_xformDeform *)> call;
    int32_t expected;
};

std::vector<RefuseCase> refuseCases() {
    Pairs base = lensPairs(20, 9);
    deactivateEvery(base, 4);  // 1, 5, 9, 13, 17 inactive
    const auto points = [base](void (*spoil)(Pairs &), int32_t count, double smoothness) {
        return [base, spoil, count, smoothness](jmath_xformDeform *x) {
            Pairs p = base;
            spoil(p);
            return jmath_xformDeform_constructPoints(x, p.dst.data(), p.src.data(), count, smoothness);
        };
    };
    const auto init = [base](void (*spoil)(Pairs &), int32_t count, double smoothness) {
        return [base, spoil, count, smoothness](jmath_xformDeform *x) {
            Pairs p = base;
            spoil(p);
            return jmath_xformDeform_init(x, p.src.data(), count, smoothness);
        };
    };
    const auto update = [base](void (*spoil)(Pairs &)) {
        return [base, spoil](jmath_xformDeform *x) {
            Pairs p = base;
            spoil(p);
            return jmath_xformDeform_update(x, p.dst.data(), p.flagData());
        };
    };
    using P = Pairs &;
    const auto none = [](P) {};
    const int32_t ok = 0, bad = JMATH_ERR_BAD_POINTS, few = JMATH_ERR_FEW_ACTIVE_POINTS,
                  negative = JMATH_ERR_NEGATIVE_SMOOTHNESS;
    return {
        {"PointsNaNSource", Start::Storage, points([](P p) { p.src[3].x = kNaN; }, 20, 0.1), bad},
        {"PointsInfiniteSource", Start::Storage, points([](P p) { p.src[0].y = -kInf; }, 20, 0.1), bad},
        {"PointsNaNTarget", Start::Storage, points([](P p) { p.dst[7].y = kNaN; }, 20, 0.1), bad},
        {"PointsInfiniteTarget", Start::Storage, points([](P p) { p.dst[2].x = kInf; }, 20, 0.1), bad},
        {"PointsMinusZeroSmoothness", Start::Storage, points(none, 20, -0.0), ok},
        {"PointsNaNSmoothness", Start::Storage, points(none, 20, kNaN), negative},
        {"PointsNegativeSmoothness", Start::Storage, points(none, 20, -1e-300), negative},
        {"PointsMinusInfiniteSmoothness", Start::Storage, points(none, 20, -kInf), negative},
        {"PointsInfiniteSmoothness", Start::Storage, points(none, 20, kInf), bad},
        {"PointsSmoothnessTestedBeforeTheCount", Start::Storage, points(none, 2, -1.0), negative},
        {"PointsThree", Start::Storage, points(none, 3, 0.0), ok},
        {"PointsTwo", Start::Storage, points(none, 2, 0.0), few},
        {"PointsZero", Start::Storage, points(none, 0, 0.0), few},
        {"PointsNegativeCount", Start::Storage, points(none, -4, 0.0), few},
        {"InitNaNPoint", Start::Solved, init([](P p) { p.src[11].y = kNaN; }, 20, 0.1), bad},
        {"InitInfinitePoint", Start::Solved, init([](P p) { p.src[19].x = kInf; }, 20, 0.1), bad},
        {"InitNaNSmoothness", Start::Solved, init(none, 20, kNaN), negative},
        {"InitNegativeSmoothness", Start::Solved, init(none, 20, -0.5), negative},
        {"InitInfiniteSmoothness", Start::Solved, init(none, 20, kInf), bad},
        {"InitMinusZeroSmoothness", Start::Solved, init(none, 20, -0.0), ok},
        {"InitZeroCount", Start::Solved, init(none, 0, 0.1), few},
        {"InitNegativeCount", Start::Solved, init(none, -1, 0.1), few},
        {"InitOnePoint", Start::Solved, init(none, 1, 0.1), ok},
        {"InitOnTheIdentity", Start::Identity, init(none, 20, 0.1), ok},
        {"UpdateNaNActiveTarget", Start::Solved, update([](P p) { p.dst[0].x = kNaN; }), bad},
        {"UpdateInfiniteActiveTarget", Start::Solved, update([](P p) { p.dst[2].y = kInf; }), bad},
        {"UpdateNaNInactiveTarget", Start::Solved, update([](P p) { p.dst[1] = {kNaN, kNaN}; }), ok},
        {"UpdateInfiniteInactiveTarget", Start::Solved, update([](P p) { p.dst[5].x = -kInf; }), ok},
        {"UpdateNaNTargetAllActive", Start::Solved,
         update([](P p) {
             p.dst[1].x = kNaN;
             p.flags.clear();
         }),
         bad},
        {"UpdateTwoActive", Start::Solved,
         update([](P p) {
             p.flags.assign(p.src.size(), 0);
             p.flags[4] = p.flags[7] = 1;
         }),
         few},
        {"UpdateNoneActive", Start::Solved, update([](P p) { p.flags.assign(p.src.size(), 0); }), few},
        {"UpdateThreeActive", Start::Solved,
         update([](P p) {
             p.flags.assign(p.src.size(), 0);
             p.flags[0] = p.flags[7] = p.flags[19] = 1;
         }),
         ok},
        {"UpdateOnTheIdentity", Start::Identity, update(none), few},
        {"UpdateUnsolvedTwoActive", Start::Unsolved,
         update([](P p) {
             p.flags.assign(p.src.size(), 0);
             p.flags[4] = p.flags[7] = 1;
         }),
         few},
        {"UpdateUnsolvedNaNActiveTarget", Start::Unsolved, update([](P p) { p.dst[3].y = kNaN; }), bad},
        {"UpdateUnsolved", Start::Unsolved, update(none), ok},
    };
}

TEST(DeformRefuse, ExactCodesAndNothingChanged) {
    const std::vector<jmath_vect> probes = probePoints(15);
    for (const RefuseCase &c : refuseCases()) {
        SCOPED_TRACE(c.name);
        const int64_t blocks = jsys_testing_liveBlocks(), objects = jmath_testing_liveObjects();
        if (c.start == Start::Storage) {
            jmath_xformDeform storage;
            const int32_t r = c.call(&storage);
            EXPECT_EQ(r, c.expected);
            if (r >= 0) {
                EXPECT_EQ(storage.isSolved, 1);
                for (const jmath_vect &q : mapAll(&storage, probes)) EXPECT_TRUE(std::isfinite(q.x + q.y));
                jmath_xformDeform_destruct(&storage);
            }
        } else {
            Deform x;
            if (c.start != Start::Identity) {
                Pairs p = lensPairs(20, 10);
                deactivateEvery(p, 4);
                Spline s(p, 0.1);
                ASSERT_GE(s.result(), 0);
                ASSERT_GE(jmath_xformDeform_assign(x.get(), s.get()), 0);
                if (c.start == Start::Unsolved) makeUnsolved(x.get());
            }
            const Meaning before = Meaning::of(x.get(), probes);
            const int64_t heldBlocks = jsys_testing_liveBlocks();
            const int32_t r = c.call(x.get());
            EXPECT_EQ(r, c.expected);
            if (r < 0) {
                before.expectSame(Meaning::of(x.get(), probes), c.name);
                EXPECT_EQ(jsys_testing_liveBlocks(), heldBlocks) << "a refused call kept storage";
            }
        }
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
        EXPECT_EQ(jmath_testing_liveObjects(), objects);
    }
}

// ---- Matrix helpers ---------------------------------------------------------------------

struct MatrixCase {
    const char *name;
    int32_t rows, cols, expected;
};

class DeformMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(DeformMatrix, ShapeSizeAndLayout) {
    const MatrixCase c = GetParam();
    const int64_t blocks = jsys_testing_liveBlocks();
    double **m = reinterpret_cast<double **>(&m);  // a sentinel a failure must leave
    double **const sentinel = m;
    const int32_t r = jmath_xformDeform_allocateMatrix_(&m, c.rows, c.cols);
    EXPECT_EQ(r, c.expected);
    if (r < 0) {
        EXPECT_EQ(m, sentinel);
        EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
        return;
    }
    ASSERT_NE(m, nullptr);
    for (int32_t i = 0; i < c.rows; ++i) {
        EXPECT_EQ(m[i], m[0] + static_cast<ptrdiff_t>(i) * c.cols) << "row " << i;
        for (int32_t j = 0; j < c.cols; ++j) m[i][j] = i * 100.0 + j;  // every element is writable
    }
    EXPECT_GE(jmath_xformDeform_deallocateMatrix_(&m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_GE(jmath_xformDeform_deallocateMatrix_(&m), 0) << "an absent matrix is accepted";
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
}

// 1048577^2 wraps to 2^21 + 1 in 32 bits; the true size is far beyond any block.
INSTANTIATE_TEST_SUITE_P(Table, DeformMatrix,
                         ::testing::Values(MatrixCase{"OneByZero", 1, 0, 0}, MatrixCase{"OneByOne", 1, 1, 0},
                                           MatrixCase{"SolvedColumnsShape", 13, 10, 0},
                                           MatrixCase{"ZeroRows", 0, 5, JMATH_ERR_BAD_SHAPE},
                                           MatrixCase{"NegativeRows", -2, 5, JMATH_ERR_BAD_SHAPE},
                                           MatrixCase{"NegativeColumns", 4, -1, JMATH_ERR_BAD_SHAPE},
                                           MatrixCase{"ProductWrapsIn32Bits", 1048577, 1048577,
                                                      JSYS_ERR_OUT_OF_MEMORY},
                                           MatrixCase{"Largest", std::numeric_limits<int32_t>::max(),
                                                      std::numeric_limits<int32_t>::max(), JSYS_ERR_OUT_OF_MEMORY}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(DeformMatrixFaults, EitherAllocationMayFail) {
    orbtest::expectAllocationFailuresHandled([] {
        double **m = nullptr;
        const int32_t r = jmath_xformDeform_allocateMatrix_(&m, 13, 10);
        if (r < 0) {
            EXPECT_EQ(m, nullptr);
        }
        jmath_xformDeform_deallocateMatrix_(&m);
        return r;
    });
}

// ---- Allocation failures ----------------------------------------------------------------

TEST(DeformFaults, ConstructPoints) {
    for (const double smoothness : {0.0, 0.3}) {
        const Pairs p = lensPairs(24, 12);
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformDeform x;
            const int32_t r = jmath_xformDeform_constructPoints(&x, p.dst.data(), p.src.data(), p.count(), smoothness);
            if (r >= 0) jmath_xformDeform_destruct(&x);
            return r;
        });
    }
}

TEST(DeformFaults, ConstructCopyOfSolvedAndUnsolved) {
    for (const bool solved : {true, false}) {
        Deform source;
        fill(source.get(), 18, solved, 0.1, 13);
        orbtest::expectAllocationFailuresHandled([&] {
            jmath_xformDeform x;
            const int32_t r = jmath_xformDeform_constructCopy(&x, source.get());
            if (r >= 0) jmath_xformDeform_destruct(&x);
            return r;
        });
    }
}

TEST(DeformFaults, InitLeavesTheObjectAsItWas) {
    Deform solved;
    fill(solved.get(), 18, true, 0.1, 14);
    for (const int count : {18, 30}) {
        const Pairs p = lensPairs(count, 15);
        EXPECT_GT(expectFailuresLeaveTheObject(
                      solved.get(),
                      [&](jmath_xformDeform *x) { return jmath_xformDeform_init(x, p.src.data(), count, 0.2); }),
                  0);
    }
}

// The update of an unsolved object solves it first; when the update then
// fails, the object is to be as before the call, unsolved included.
TEST(DeformFaults, UpdateLeavesTheObjectAsItWasSolvedOrNot) {
    for (const bool solved : {true, false}) {
        Deform x;
        fill(x.get(), 22, solved, 0.1, 16);
        for (const int inactiveEvery : {0, 3}) {
            Pairs p = lensPairs(22, 16, 8.0);
            if (inactiveEvery > 0) deactivateEvery(p, inactiveEvery);
            EXPECT_GT(expectFailuresLeaveTheObject(x.get(),
                                                   [&](jmath_xformDeform *y) {
                                                       return jmath_xformDeform_update(y, p.dst.data(),
                                                                                       p.flagData());
                                                   }),
                      0)
                << (solved ? "solved" : "unsolved") << ", inactive every " << inactiveEvery;
        }
    }
}

TEST(DeformFaults, AssignLeavesTheDestinationAsItWas) {
    for (const AssignCase &c : {AssignCase{"EqualCountsSolved", 20, true, 20, true},
                                AssignCase{"EqualCountsUnsolvedSource", 20, true, 20, false},
                                AssignCase{"EqualCountsUnsolvedDestination", 20, false, 20, true},
                                AssignCase{"OtherCountSolved", 12, true, 31, true},
                                AssignCase{"OtherCountUnsolvedSource", 31, true, 12, false},
                                AssignCase{"OntoTheIdentity", 0, true, 15, true}}) {
        SCOPED_TRACE(c.name);
        Deform destination, source;
        fill(destination.get(), c.destinationCount, c.destinationSolved, 0.5, 17);
        fill(source.get(), c.sourceCount, c.sourceSolved, 0.125, 18);
        const int64_t sites = expectFailuresLeaveTheObject(
            destination.get(), [&](jmath_xformDeform *x) { return jmath_xformDeform_assign(x, source.get()); });
        if (c.destinationCount == c.sourceCount && (c.destinationSolved || !c.sourceSolved)) {
            EXPECT_EQ(sites, 0) << "equal counts reuse every array the source's state needs";
        } else {
            EXPECT_GT(sites, 0);
        }
    }
}

// Mapping, linearising or testing an unsolved object solves it in place; a
// failed solve leaves it unsolved with its data, and the out-arguments as
// they were.
TEST(DeformFaults, InPlaceSolveOfAnUnsolvedObject) {
    Deform unsolved;
    fill(unsolved.get(), 26, false, 0.15, 19);
    const jmath_vect at{200.0, 310.0};
    int64_t sites = 0;
    sites += expectFailuresLeaveTheObject(unsolved.get(), [&](jmath_xformDeform *x) {
        jmath_vect out{-1.0, -2.0};
        const int32_t r = jmath_xformDeform_mapPoint(x, &at, &out);
        if (r < 0) {
            EXPECT_TRUE(out.x == -1.0 && out.y == -2.0) << "a failed mapping wrote its output";
        }
        return r;
    });
    sites += expectFailuresLeaveTheObject(unsolved.get(), [&](jmath_xformDeform *x) {
        jmath_xformLinear out;
        jmath_xformLinear_initMatrixTransElements(&out, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
        const int32_t r = jmath_xformDeform_getLinearXform(x, &at, &out);
        if (r < 0) {
            EXPECT_TRUE(out.matrix.a00 == 1.0 && out.matrix.a11 == 4.0 && out.tx == 5.0 && out.ty == 6.0);
        }
        return r;
    });
    sites += expectFailuresLeaveTheObject(unsolved.get(), [&](jmath_xformDeform *x) {
        int32_t isLinear = 7;
        const int32_t r = jmath_xformDeform_getIsLinear(x, &isLinear);
        if (r < 0) {
            EXPECT_EQ(isLinear, 0);
        }
        return r;
    });
    EXPECT_GT(sites, 0);
}

}  // namespace
