// Leave-one-out residuals, the smoothness chosen from the data, and outlier
// rejection through the active points: each checked against explicit refits
// of the spline (one point deactivated, or left out of a new construction).

#include "deformSupport.h"

#include <orbnlxf/xformDeformAuto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using deformtest::Deform;
using deformtest::kInf;
using deformtest::kNaN;
using deformtest::Pairs;

// Agreement of two computations of one residual, relative to the spread of
// the targets (the rounding of a refit's coefficients).
constexpr double kRefitTolerance = 1e-9;
// A minimum found by search, compared with its neighbours: the criterion
// there may not be lower by more than its rounding.
constexpr double kMinimumSlack = 1e-9;
// Applied both as 1.3 and as 1 / 1.3, so a reported smoothness of 0.01 is compared with 0.013 and
// about 0.0077. This tests for a local minimum only, not for the lowest point over the whole
// range.
constexpr double kNeighbourFactor = 1.3;

// One range over x and y together, so (0, 5) and (10, 2) give 10. The points must not be empty:
// the result would be minus infinity, and a tolerance scaled by it would fail every comparison.
double spread(const std::vector<jmath_vect> &points) {
    double lo = kInf, hi = -kInf;
    for (const jmath_vect &p : points) {
        lo = std::min({lo, p.x, p.y});
        hi = std::max({hi, p.x, p.y});
    }
    return hi - lo;
}

// A constructed spline, destructed when the keeper goes if construction
// succeeded.
struct Built {
    jmath_xformDeform object;
    // Negative until a construct call has returned success. A test that leaves early through a
    // failed ASSERT, or one whose construction was refused, therefore never destructs an object
    // that was not built. Assign the return value of the construct call here and nowhere else.
    int32_t result = -1;
    ~Built() {
        if (result >= 0) jmath_xformDeform_destruct(&object);
    }
};

// Target minus mapped source, in the units of the targets. The sign matters, because the tests
// subtract this vector from the library's leave-one-out residual. The check is an EXPECT since an
// ASSERT cannot be used in a function that returns a value; m starts at zero so that a failed call
// still returns something defined.
jmath_vect residualUnder(const jmath_xformDeform *d, jmath_vect src, jmath_vect dst) {
    jmath_vect m{};
    EXPECT_GE(jmath_xformDeform_mapPoint(d, &src, &m), 0);
    return jmath_vect{dst.x - m.x, dst.y - m.y};
}

// ---- Leave-one-out residuals ------------------------------------------------------------

struct LooCase {
    double smoothness;
    int inactiveEvery;  // 0: all active
};

// GoogleTest registers the parameterised tests under a prefixed suite name,
// Smoothness/DeformLeaveOneOut, so the plain TESTs below can use the same name without mixing two
// fixtures in one suite.
class DeformLeaveOneOut : public ::testing::TestWithParam<LooCase> {};

TEST_P(DeformLeaveOneOut, EqualsTheRefitWithThePointDeactivated) {
    const LooCase c = GetParam();
    Pairs p = deformtest::lensPairs(40, 5, 1.5);
    if (c.inactiveEvery > 0) deformtest::deactivateEvery(p, c.inactiveEvery, 2);
    Built d;
    // Construction takes no flags and fits all the pairs. The inactive ones take effect only with
    // the update that follows, so the residuals must be asked for after it.
    d.result = jmath_xformDeform_constructPoints(&d.object, p.dst.data(), p.src.data(), p.count(), c.smoothness);
    ASSERT_GE(d.result, 0);
    ASSERT_GE(jmath_xformDeform_update(&d.object, p.dst.data(), p.flagData()), 0);
    std::vector<jmath_vect> loo(p.src.size());
    ASSERT_GE(jmath_xformDeform_leaveOneOut(&d.object, loo.data()), 0);
    // Interpolation spends one parameter per active point.
    if (c.smoothness == 0.0) {
        double dof = kNaN;
        ASSERT_GE(jmath_xformDeform_getEffectiveDof(&d.object, &dof), 0);
        int active = 0;
        for (int i = 0; i < p.count(); ++i) active += p.active(i) ? 1 : 0;
        // The count is exact in theory, and the allowance grows with it because the value is a sum
        // over the active points.
        EXPECT_LE(std::fabs(dof - active), 1e-9 * active);
    }

    const double tolerance = kRefitTolerance * spread(p.dst);
    // Initialisation needs only the sources and the smoothness; targets and flags come with each
    // update. One object can therefore serve all 40 refits, and it keeps the input frame of the
    // full set, so the smoothness needs no rescaling here.
    Deform refit;
    ASSERT_GE(jmath_xformDeform_init(refit.get(), p.src.data(), p.count(), c.smoothness), 0);
    for (int i = 0; i < p.count(); ++i) {
        // Built afresh for each point, so that the point left out in the previous pass is active
        // again.
        std::vector<int32_t> flags(p.src.size(), 1);
        for (int k = 0; k < p.count(); ++k) flags[k] = p.active(k) ? 1 : 0;
        // For a point that is already inactive this changes nothing: its expected residual is
        // simply the one under the current spline, and the library has to fill in that entry too.
        flags[i] = 0;
        ASSERT_GE(jmath_xformDeform_update(refit.get(), p.dst.data(), flags.data()), 0);
        const jmath_vect expected = residualUnder(refit.get(), p.src[i], p.dst[i]);
        EXPECT_LE(std::hypot(loo[i].x - expected.x, loo[i].y - expected.y), tolerance) << "point " << i;
    }
}

// Interpolation and smoothing are each run with and without inactive points, because deactivated
// points bring an extra block of the solved system into the calculation.
INSTANTIATE_TEST_SUITE_P(Smoothness, DeformLeaveOneOut,
                         ::testing::Values(LooCase{0.0, 0}, LooCase{1e-3, 0}, LooCase{0.3, 0}, LooCase{0.0, 5},
                                           LooCase{0.05, 4}));

// A construction from the other points alone has its own input frame; the
// smoothness, acting in the frame, carries over as lambda (s' / s)^2 for
// frame scales s and s'. The residual is then that of an independent spline.
TEST(DeformLeaveOneOut, EqualsAConstructionWithoutThePoint) {
    const Pairs p = deformtest::lensPairs(30, 9, 1.0);
    for (double smoothness : {0.0, 0.02}) {
        SCOPED_TRACE(smoothness);
        Built d;
        d.result = jmath_xformDeform_constructPoints(&d.object, p.dst.data(), p.src.data(), p.count(), smoothness);
        ASSERT_GE(d.result, 0);
        std::vector<jmath_vect> loo(p.src.size());
        ASSERT_GE(jmath_xformDeform_leaveOneOut(&d.object, loo.data()), 0);
        // Takes points 0, 7, 14, 21 and 28. Each costs two complete constructions, so a sample
        // stands in for the full set.
        for (int i = 0; i < p.count(); i += 7) {
            std::vector<jmath_vect> src = p.src, dst = p.dst;
            // The same index has to go from both lists, or every later source would be paired with
            // the wrong target.
            src.erase(src.begin() + i);
            dst.erase(dst.begin() + i);
            const int32_t m = static_cast<int32_t>(src.size());
            // Built only to read its frame scale. The scale is needed to convert the smoothness
            // before the spline under test can be constructed, and the smoothness given here does
            // not matter for that.
            Built probe;
            probe.result = jmath_xformDeform_constructPoints(&probe.object, dst.data(), src.data(), m, 0.0);
            ASSERT_GE(probe.result, 0);
            // If the smaller set had a scale 1.1 times as large, 0.02 would become 0.02 * 1.21 =
            // 0.0242. At smoothness 0 the factor has no effect, so that pass checks the residuals
            // without relying on the conversion.
            const double ratio = probe.object.inScale / d.object.inScale;
            Built without;
            without.result =
                jmath_xformDeform_constructPoints(&without.object, dst.data(), src.data(), m, smoothness * ratio * ratio);
            ASSERT_GE(without.result, 0);
            const jmath_vect expected = residualUnder(&without.object, p.src[i], p.dst[i]);
            EXPECT_LE(std::hypot(loo[i].x - expected.x, loo[i].y - expected.y), kRefitTolerance * spread(p.dst))
                << "point " << i;
        }
    }
}

TEST(DeformLeaveOneOut, RefusesWhatCannotLeaveAPointOut) {
    const Pairs p = deformtest::lensPairs(6, 3, 1.0);
    // The sevens are a marker: the loop at the end finds them unchanged only if none of the
    // refused calls wrote to the buffer.
    std::vector<jmath_vect> out(p.src.size(), jmath_vect{7.0, 7.0});
    Deform identity;
    EXPECT_EQ(jmath_xformDeform_leaveOneOut(identity.get(), out.data()), JMATH_ERR_FEW_ACTIVE_POINTS);
    Built d;
    d.result = jmath_xformDeform_constructPoints(&d.object, p.dst.data(), p.src.data(), p.count(), 0.0);
    ASSERT_GE(d.result, 0);
    // Three active points can still be fitted, so the update succeeds, but leaving one out would
    // leave two, too few to fix the affine part. Four active points are the least that can be
    // queried.
    const int32_t threeActive[6] = {1, 0, 1, 0, 1, 0};
    ASSERT_GE(jmath_xformDeform_update(&d.object, p.dst.data(), threeActive), 0);
    EXPECT_EQ(jmath_xformDeform_leaveOneOut(&d.object, out.data()), JMATH_ERR_FEW_ACTIVE_POINTS);
    EXPECT_EQ(jmath_xformDeform_leaveOneOut(nullptr, out.data()), JMATH_ERR_NULL_ARGUMENT);
    // The object still has only three active points here, so this also fixes the order of the
    // checks: a null output is reported ahead of the shortage of points.
    EXPECT_EQ(jmath_xformDeform_leaveOneOut(&d.object, nullptr), JMATH_ERR_NULL_ARGUMENT);
    for (const jmath_vect &r : out) EXPECT_TRUE(r.x == 7.0 && r.y == 7.0);
}

// Coincident sources leave only the affine part's constant; at the smallest
// normal smoothness the diagonal of G is about 1 / lambda, whose sum
// overflows although every term lambda G_ii is below 1. tr A is then
// n - (n - 1) = 1.
TEST(DeformEffectiveDof, StaysFiniteAtTheSmallestSmoothness) {
    constexpr int32_t kCount = 5;
    constexpr double kDofTolerance = 1e-9;
    const std::vector<jmath_vect> same(kCount, jmath_vect{-0.25, -0.25});
    Built d;
    // The smallest normal double is 2^-1022. With five points each G_ii is about (4 / 5) * 2^1022,
    // and their plain sum is 2^1024, just past the largest double. Multiplying each term by lambda
    // first gives five times 0.8, which is 4, and 5 - 4 = 1.
    d.result = jmath_xformDeform_constructPoints(&d.object, same.data(), same.data(), kCount,
                                                 std::numeric_limits<double>::min());
    ASSERT_GE(d.result, 0);
    double dof = -1.0;
    ASSERT_GE(jmath_xformDeform_getEffectiveDof(&d.object, &dof), 0);
    EXPECT_LE(std::abs(dof - 1.0), kDofTolerance) << dof;
}

// Active sources on a line, the inactive ones off it: the whole set solves,
// but the active points alone leave the affine part's slope across the line
// free, so none can be left out of them (the inactive block of G is singular,
// to the rounding of G's largest entries rather than of its own).
TEST(DeformLeaveOneOut, RefusesActiveSourcesOnALine) {
    // The first five sources lie on y = 0. Only the last two, at y = 1 and y = -2, fix the slope
    // across that line, which is why the construction with all seven succeeds and the flags below
    // take exactly those two away.
    const std::vector<jmath_vect> src = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {2, 1}, {1, -2}};
    const std::vector<jmath_vect> dst = {{0, 0.1}, {1.2, 0}, {2, -0.3}, {3.1, 0}, {4, 0.2}, {2, 1}, {1, -2}};
    const int32_t flags[7] = {1, 1, 1, 1, 1, 0, 0};
    for (double smoothness : {1e-3, 0.03, 0.1, 1.0}) {
        SCOPED_TRACE(smoothness);
        Built d;
        d.result = jmath_xformDeform_constructPoints(&d.object, dst.data(), src.data(), 7, smoothness);
        ASSERT_GE(d.result, 0);
        // The update's factorisation may see the singular block first,
        // depending on the rounding.
        const int32_t updated = jmath_xformDeform_update(&d.object, dst.data(), flags);
        // A refusal at this earlier stage is just as correct, and it leaves no fitted state to
        // query, so the rest of the pass is skipped.
        if (updated == JMATH_ERR_SINGULAR) continue;
        ASSERT_GE(updated, 0);
        std::vector<jmath_vect> out(src.size(), jmath_vect{7.0, 7.0});
        double dof = -1.0;
        // Both queries must refuse with the same code, and the markers checked below show that
        // neither stored a partial result before finding the block singular.
        EXPECT_EQ(jmath_xformDeform_getEffectiveDof(&d.object, &dof), JMATH_ERR_SINGULAR) << dof;
        EXPECT_EQ(jmath_xformDeform_leaveOneOut(&d.object, out.data()), JMATH_ERR_SINGULAR);
        EXPECT_EQ(dof, -1.0);
        for (const jmath_vect &v : out) EXPECT_TRUE(v.x == 7.0 && v.y == 7.0);
    }
}

// Five coincident sources far from seven close together, at smoothnesses
// at the rounding of the kernel: G's diagonal at the cluster is then that
// rounding, and may leave what an influence matrix allows (each lambda G_ii
// in [0, 1], so tr A in [0, n]). The queries refuse what they cannot tell.
TEST(DeformEffectiveDof, RefusesADiagonalLostToRounding) {
    constexpr int32_t kCount = 12;
    constexpr double kRounding = 1e-6;
    // Used five times as a source, with five different targets, so no spline can interpolate these
    // pairs; the smoothness has to be positive. It also appears as the target of the last two
    // pairs, which puts large values into the cluster's own targets.
    const jmath_vect far{640.0, 640.0};
    const std::vector<jmath_vect> src = {far,          far,        far,         far,       far,         {1.75, -0.25},
                                         {-0.75, -8.5}, {2.0, -2.0}, {-0.75, 2.0}, {2.0, 1.0}, {1.0, 1.25}, {2.0, 0.0}};
    const std::vector<jmath_vect> dst = {{-1.0, 0.0},  {-0.75, 0.375}, {-0.75, 2.0}, {-0.75, 0.0},
                                         {-4.75, -0.75}, {-0.25, -0.75}, {1.25, 1.625}, {-4.0, -4.0},
                                         {-4.0, 0.0},  {-4.0, 3.0},    far,          far};
    // Whether a given value is answered or refused depends on rounding, so the test accepts either
    // outcome and checks what must hold in each.
    for (double smoothness : {1.58e-14, 3.98e-14, 1.26e-13, 1e-9}) {
        SCOPED_TRACE(smoothness);
        Built d;
        d.result = jmath_xformDeform_constructPoints(&d.object, dst.data(), src.data(), kCount, smoothness);
        ASSERT_GE(d.result, 0);
        double dof = -1.0;
        const int32_t r = jmath_xformDeform_getEffectiveDof(&d.object, &dof);
        std::vector<jmath_vect> loo(src.size());
        // Compared with the code of the other query rather than with a fixed one: the two must
        // agree on whether the diagonal can be used.
        EXPECT_EQ(jmath_xformDeform_leaveOneOut(&d.object, loo.data()), r);
        if (r == JMATH_ERR_SINGULAR) continue;
        ASSERT_GE(r, 0);
        EXPECT_GE(dof, 0.0);
        EXPECT_LE(dof, kCount);
        // Checked term by term because a sum within [0, n] could hide one entry that is too large
        // behind another that is too small. The small excess allows for rounding in a legitimate
        // answer.
        for (int32_t i = 0; i < kCount; ++i) EXPECT_LE(smoothness * d.object.solvedColumns[i][i], 1.0 + kRounding);
    }
}

// ---- The smoothness chosen from the data ------------------------------------------------

// The criteria straight from a solved, all-active spline: with w the radial
// weights and G the stored radial block, I - A = lambda G, so
// GCV = n |lambda w|^2 / (lambda tr G)^2 and tr A = n - lambda tr G; the
// leave-one-out score is the sum of the squared residuals.
struct Scores {
    double gcv, dof, loo;
};

// Constructs the spline again from the pairs, so the values do not depend on what a search
// reported. The smoothness must be positive, since at zero the GCV expression is 0 / 0, and all
// the pairs are active, as the sums run over every index.
Scores scoresOf(const Pairs &p, double smoothness) {
    Built d;
    d.result = jmath_xformDeform_constructPoints(&d.object, p.dst.data(), p.src.data(), p.count(), smoothness);
    EXPECT_GE(d.result, 0);
    // NaN makes the callers' comparisons fail too, so a construction that was refused cannot pass
    // as a good score.
    if (d.result < 0) return Scores{kNaN, kNaN, kNaN};
    const int n = p.count();
    double trace = 0.0, residual = 0.0;
    for (int i = 0; i < n; ++i) {
        trace += d.object.solvedColumns[i][i];
        // The stored weights belong to the scaled frame; the output scale brings the residual back
        // to the units of the targets, which the score reported by the library must match. Only
        // squares are summed, so the sign of the residual is of no importance.
        const double rx = smoothness * d.object.xCoeffs[i] * d.object.outScale;
        const double ry = smoothness * d.object.yCoeffs[i] * d.object.outScale;
        residual += rx * rx + ry * ry;
    }
    std::vector<jmath_vect> loo(p.src.size());
    EXPECT_GE(jmath_xformDeform_leaveOneOut(&d.object, loo.data()), 0);
    double looSum = 0.0;
    for (const jmath_vect &r : loo) looSum += r.x * r.x + r.y * r.y;
    // With n = 4, a squared residual of 1 and lambda tr G = 2, the GCV is 4 * 1 / (2 * 2) = 1 and
    // the effective degrees of freedom are 4 - 2 = 2.
    return Scores{n * residual / (smoothness * trace * smoothness * trace), n - smoothness * trace, looSum};
}

class DeformSmoothed : public ::testing::TestWithParam<int32_t> {};

TEST_P(DeformSmoothed, ReportsTheMinimumOfTheCriterionOfTheSplineItBuilt) {
    const int32_t criterion = GetParam();
    const Pairs p = deformtest::lensPairs(60, 21, 2.0);
    Built d;
    jmath_xformDeformSmoothing report{};
    d.result = jmath_xformDeform_constructSmoothed(&d.object, p.dst.data(), p.src.data(), p.count(), criterion, &report);
    ASSERT_GE(d.result, 0);
    double stored = kNaN;
    jmath_xformDeform_getSmoothness(&d.object, &stored);
    // Compared exactly: the spline has to carry the very number that was reported, as the checks
    // below rebuild it from that number.
    EXPECT_EQ(stored, report.smoothness);
    EXPECT_GT(report.smoothness, 0.0);

    // Scores a spline from the plain constructor at the reported smoothness. The report must
    // therefore describe a spline that anyone can rebuild from that value alone, not just an
    // estimate made during the search.
    const Scores at = scoresOf(p, report.smoothness);
    const double score = criterion == JMATH_DEFORM_SMOOTHING_GCV ? at.gcv : at.loo;
    EXPECT_LE(std::fabs(report.score - score), 1e-6 * score);
    EXPECT_LE(std::fabs(report.effectiveDof - at.dof), 1e-6 * p.count());
    // The limits are the affine part alone, with three parameters per coordinate, and
    // interpolation, with one per point. A value strictly between them shows that the search did
    // not run off to either end.
    EXPECT_GT(report.effectiveDof, 3.0);
    EXPECT_LT(report.effectiveDof, p.count());
    double dof = kNaN;
    ASSERT_GE(jmath_xformDeform_getEffectiveDof(&d.object, &dof), 0);
    EXPECT_LE(std::fabs(dof - report.effectiveDof), 1e-6 * p.count());
    for (double factor : {kNeighbourFactor, 1.0 / kNeighbourFactor}) {
        const Scores near = scoresOf(p, report.smoothness * factor);
        const double nearScore = criterion == JMATH_DEFORM_SMOOTHING_GCV ? near.gcv : near.loo;
        // A neighbour may score lower only by the rounding slack of one part in 10^9. Each
        // neighbour is a full refit, so the comparison does not use the search's own evaluation of
        // the criterion.
        EXPECT_GE(nearScore, score * (1.0 - kMinimumSlack)) << "factor " << factor;
    }
}

INSTANTIATE_TEST_SUITE_P(Criteria, DeformSmoothed,
                         ::testing::Values(JMATH_DEFORM_SMOOTHING_GCV, JMATH_DEFORM_SMOOTHING_LOO));

// Noisy samples of a smooth warp: the chosen spline is closer to the warp
// away from the samples than the interpolating one.
TEST(DeformSmoothed, FollowsTheWarpRatherThanTheNoise) {
    const Pairs p = deformtest::lensPairs(80, 33, 1.5);
    Built smoothed, interpolating;
    smoothed.result = jmath_xformDeform_constructSmoothed(&smoothed.object, p.dst.data(), p.src.data(), p.count(),
                                                          JMATH_DEFORM_SMOOTHING_GCV, nullptr);
    interpolating.result =
        jmath_xformDeform_constructPoints(&interpolating.object, p.dst.data(), p.src.data(), p.count(), 0.0);
    ASSERT_GE(smoothed.result, 0);
    ASSERT_GE(interpolating.result, 0);
    double errorSmoothed = 0.0, errorInterpolating = 0.0;
    // A grid of 21 by 21 positions. The steps are whole numbers, so the loop variables are exact
    // and both end values, 580 and 430, are included.
    for (double x = 60.0; x <= 580.0; x += 26.0) {
        for (double y = 50.0; y <= 430.0; y += 19.0) {
            // The exact warp without noise. Passed as the target, it turns the residual into the
            // true error of the spline at that position.
            const jmath_vect truth = deformtest::lens(jmath_vect{x, y});
            const jmath_vect a = residualUnder(&smoothed.object, jmath_vect{x, y}, truth);
            const jmath_vect b = residualUnder(&interpolating.object, jmath_vect{x, y}, truth);
            errorSmoothed += a.x * a.x + a.y * a.y;
            errorInterpolating += b.x * b.x + b.y * b.y;
        }
    }
    // The sums are of squares, so a factor of 0.7 asks for a root-mean-square error at least about
    // 16 percent smaller, not merely a smaller one.
    EXPECT_LT(errorSmoothed, 0.7 * errorInterpolating);
}

TEST(DeformSmoothed, RefusesBadInputAndLeavesTheReportAlone) {
    const Pairs p = deformtest::lensPairs(20, 2, 1.0);
    std::vector<jmath_vect> nan = p.dst, line(p.src.size()), same(p.src.size(), jmath_vect{3.0, 4.0});
    nan[5].y = kNaN;
    for (size_t i = 0; i < line.size(); ++i) line[i] = jmath_vect{static_cast<double>(i), 2.0 * static_cast<double>(i)};
    // Holds bare pointers into the vectors above, which must stay alive and must not be resized
    // while the rows are in use.
    struct Row {
        const char *what;
        const jmath_vect *dst, *src;
        int32_t count, criterion, expected;
    };
    // Criterion 0 is refused here, although the rejecting constructor accepts it together with a
    // fixed smoothness. Each row spoils one thing and keeps the rest valid, so the expected code
    // can come only from that fault.
    const Row rows[] = {
        {"unknown criterion", p.dst.data(), p.src.data(), p.count(), 0, JMATH_ERR_BAD_ARGUMENT},
        {"unknown criterion", p.dst.data(), p.src.data(), p.count(), 3, JMATH_ERR_BAD_ARGUMENT},
        {"three pairs", p.dst.data(), p.src.data(), 3, JMATH_DEFORM_SMOOTHING_GCV, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"negative count", p.dst.data(), p.src.data(), -4, JMATH_DEFORM_SMOOTHING_GCV, JMATH_ERR_FEW_ACTIVE_POINTS},
        {"null sources", p.dst.data(), nullptr, p.count(), JMATH_DEFORM_SMOOTHING_GCV, JMATH_ERR_NULL_ARGUMENT},
        {"NaN target", nan.data(), p.src.data(), p.count(), JMATH_DEFORM_SMOOTHING_GCV, JMATH_ERR_BAD_POINTS},
        {"NaN source", p.dst.data(), nan.data(), p.count(), JMATH_DEFORM_SMOOTHING_LOO, JMATH_ERR_BAD_POINTS},
        {"collinear sources", p.dst.data(), line.data(), p.count(), JMATH_DEFORM_SMOOTHING_GCV, JMATH_ERR_DEGENERATE},
        {"coincident sources", p.dst.data(), same.data(), p.count(), JMATH_DEFORM_SMOOTHING_LOO,
         JMATH_ERR_DEGENERATE},
    };
    // Taken after the inputs and the table exist and before the first call, so every row is
    // compared with the same starting point.
    const orbtest::Baseline before;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Left uninitialised and never destructed, as each of these calls must fail. If a row were
        // changed to one that succeeds, it would need a destruct here.
        jmath_xformDeform d;
        jmath_xformDeformSmoothing report{7.0, 7.0, 7.0};
        EXPECT_EQ(jmath_xformDeform_constructSmoothed(&d, r.dst, r.src, r.count, r.criterion, &report), r.expected);
        EXPECT_TRUE(report.smoothness == 7.0 && report.effectiveDof == 7.0 && report.score == 7.0);
        orbtest::expectBackTo(before, r.what, 0);
    }
    EXPECT_EQ(jmath_xformDeform_constructSmoothed(nullptr, p.dst.data(), p.src.data(), p.count(),
                                                  JMATH_DEFORM_SMOOTHING_GCV, nullptr),
              JMATH_ERR_NULL_ARGUMENT);
}

// ---- Outlier rejection ------------------------------------------------------------------

struct Planted {
    Pairs pairs;
    // One byte per pair, 1 for an inlier and 0 for a displaced one. This is the form the library
    // uses for its kept output, so the two vectors can be compared directly.
    std::vector<uint8_t> inlier;
};

// Lens pairs with a little noise, a fraction of them displaced by 10 to 100
// in a random direction.
Planted planted(int n, double fraction, unsigned seed) {
    Planted out{deformtest::lensPairs(n, seed, 0.3), std::vector<uint8_t>(static_cast<size_t>(n), 1)};
    std::mt19937_64 rng(seed + 1000);
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = i;
    // Taking the first entries of a shuffled order picks distinct pairs, so none is displaced
    // twice and the number of outliers is exact. The standard does not fix how shuffle and the
    // distributions use the generator, so another standard library may plant a different set from
    // the same seed.
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_real_distribution<double> length(10.0, 100.0), angle(0.0, 6.283185307179586);
    // The count is rounded to the nearest whole number: 0.1 of 60 gives 6, and 0.1 of 24 gives 2.
    for (int k = 0; k < static_cast<int>(std::lround(fraction * n)); ++k) {
        const int i = order[k];
        const double l = length(rng), a = angle(rng);
        out.pairs.dst[i].x += l * std::cos(a);
        out.pairs.dst[i].y += l * std::sin(a);
        out.inlier[i] = 0;
    }
    return out;
}

struct RejectCase {
    double fraction;
    int32_t prefit;
    int32_t criterion;
};

class DeformRejecting : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DeformRejecting, KeepsExactlyThePlantedInliers) {
    const RejectCase c = GetParam();
    const Planted t = planted(100, c.fraction, 41);
    jmath_xformDeformRejectOptions o;
    ASSERT_GE(jmath_xformDeformRejectOptions_init(&o), 0);
    // Lies between the noise of 0.3 and the smallest planted displacement of 10, which is what
    // makes an exact recovery of the planted set a fair demand.
    o.threshold = 4.0;
    o.prefit = c.prefit;
    o.criterion = c.criterion;
    // Needed by the case whose criterion is 0, where the smoothness is given instead of searched
    // for.
    o.smoothness = 0.01;
    // Filled with 9, which is neither of the two valid values, so the comparison with the planted
    // set fails if any entry is left unwritten.
    std::vector<uint8_t> kept(t.inlier.size(), 9);
    jmath_xformDeformRejectStats stats{};
    Built d;
    d.result = jmath_xformDeform_constructRejecting(&d.object, t.pairs.dst.data(), t.pairs.src.data(),
                                                    t.pairs.count(), &o, kept.data(), &stats);
    ASSERT_GE(d.result, 0);
    EXPECT_EQ(kept, t.inlier);
    const int outliers = static_cast<int>(std::count(t.inlier.begin(), t.inlier.end(), 0));
    EXPECT_EQ(stats.removed, outliers);
    // Outside the prefit a round removes at most one pair, and a last round is needed to find
    // nothing more to remove. With 20 removed, 5 of them by the prefit, there must be at least 16
    // rounds.
    EXPECT_GE(stats.rounds, stats.removed - stats.prefitRemoved + 1);
    for (int i = 0; i < t.pairs.count(); ++i) EXPECT_EQ(d.object.activeFlags[i] != 0, kept[i] != 0);
    double stored = kNaN;
    jmath_xformDeform_getSmoothness(&d.object, &stored);
    EXPECT_EQ(stored, stats.smoothing.smoothness);

    // The spline is the one the stored inverse gives with the kept flags.
    Deform again;
    // Initialised with all the sources, including the rejected ones, which are then only switched
    // off by the flags. Leaving them out would change the input frame and with it the meaning of
    // the stored smoothness.
    ASSERT_GE(jmath_xformDeform_init(again.get(), t.pairs.src.data(), t.pairs.count(), stored), 0);
    ASSERT_GE(jmath_xformDeform_update(again.get(), t.pairs.dst.data(), d.object.activeFlags), 0);
    for (int i = 0; i < t.pairs.count(); ++i) {
        const jmath_vect a = residualUnder(&d.object, t.pairs.src[i], t.pairs.dst[i]);
        const jmath_vect b = residualUnder(again.get(), t.pairs.src[i], t.pairs.dst[i]);
        EXPECT_LE(std::hypot(a.x - b.x, a.y - b.y), kRefitTolerance * spread(t.pairs.dst));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, DeformRejecting,
    ::testing::Values(RejectCase{0.1, JMATH_DEFORM_PREFIT_NONE, JMATH_DEFORM_SMOOTHING_GCV},
                      RejectCase{0.2, JMATH_DEFORM_PREFIT_NONE, JMATH_DEFORM_SMOOTHING_GCV},
                      RejectCase{0.2, JMATH_DEFORM_PREFIT_AFFINE, JMATH_DEFORM_SMOOTHING_GCV},
                      RejectCase{0.1, JMATH_DEFORM_PREFIT_HOMOGRAPHY, JMATH_DEFORM_SMOOTHING_LOO},
                      RejectCase{0.1, JMATH_DEFORM_PREFIT_NONE, 0}));

// A pair beyond the corner of the others, among planted outliers: the spline
// fitted without it extrapolates there, so its leave-one-out residual is
// long (beyond the threshold) even when the pair follows the warp. It stays
// when it does and goes when it is displaced.
struct BeyondCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits only.
    const char *name;
    double displacement;
    uint8_t kept;
};

class DeformRejectingBeyondTheOthers : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(DeformRejectingBeyondTheOthers, KeepsThePairOnlyWhenItFollowsTheWarp) {
    const BeyondCase c = GetParam();
    Planted t = planted(60, 0.1, 41);
    const jmath_vect beyond{700.0, 540.0};
    const jmath_vect target = deformtest::lens(beyond);
    t.pairs.src.push_back(beyond);
    // Carries no noise, so the displacement is the whole difference between the two cases. At 12
    // it is close to the low end of the planted range, which makes the displaced case a demanding
    // one.
    t.pairs.dst.push_back(jmath_vect{target.x + c.displacement, target.y});
    t.inlier.push_back(c.kept);
    std::vector<uint8_t> kept(t.inlier.size(), 9);
    Built d;
    // Null options ask for the defaults, so this also checks that the default settings can tell
    // the two cases apart. The statistics are optional as well.
    d.result = jmath_xformDeform_constructRejecting(&d.object, t.pairs.dst.data(), t.pairs.src.data(),
                                                    t.pairs.count(), nullptr, kept.data(), nullptr);
    ASSERT_GE(d.result, 0);
    EXPECT_EQ(kept, t.inlier);
}

INSTANTIATE_TEST_SUITE_P(Corner, DeformRejectingBeyondTheOthers,
                         ::testing::Values(BeyondCase{"OnTheWarp", 0.0, 1}, BeyondCase{"Displaced", 12.0, 0}),
                         [](const ::testing::TestParamInfo<BeyondCase> &p) { return p.param.name; });

TEST(DeformRejecting, StopsAtTheCap) {
    const Planted t = planted(60, 0.2, 8);
    jmath_xformDeformRejectOptions o;
    ASSERT_GE(jmath_xformDeformRejectOptions_init(&o), 0);
    // Allows 6 of the 60 pairs to go while 12 are planted, so the cap ends the rejection with
    // outliers still active. The construction must nevertheless succeed.
    o.maxRemovedFraction = 0.1;
    jmath_xformDeformRejectStats stats{};
    std::vector<uint8_t> kept(t.inlier.size());
    Built d;
    d.result = jmath_xformDeform_constructRejecting(&d.object, t.pairs.dst.data(), t.pairs.src.data(),
                                                    t.pairs.count(), &o, kept.data(), &stats);
    ASSERT_GE(d.result, 0);
    EXPECT_EQ(stats.removed, 6);
    // The worst go first: every removed point is a planted outlier.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i] != 0 || t.inlier[i] == 0) << i;
}

TEST(DeformRejecting, RefusesBadOptionsAndLeavesTheOutputsAlone) {
    const Planted t = planted(30, 0.1, 3);
    using Edit = void (*)(jmath_xformDeformRejectOptions &);
    // The edit is a plain function pointer. The lambdas below convert to it because they capture
    // nothing; the constants they use are at namespace scope.
    struct Row {
        const char *what;
        Edit edit;
    };
    const Row rows[] = {
        {"zero threshold", [](jmath_xformDeformRejectOptions &o) { o.threshold = 0.0; }},
        {"negative threshold", [](jmath_xformDeformRejectOptions &o) { o.threshold = -1.0; }},
        {"NaN threshold", [](jmath_xformDeformRejectOptions &o) { o.threshold = kNaN; }},
        {"infinite threshold", [](jmath_xformDeformRejectOptions &o) { o.threshold = kInf; }},
        {"negative MAD multiple", [](jmath_xformDeformRejectOptions &o) { o.madMultiple = -1.0; }},
        {"NaN MAD multiple", [](jmath_xformDeformRejectOptions &o) { o.madMultiple = kNaN; }},
        {"fraction 1", [](jmath_xformDeformRejectOptions &o) { o.maxRemovedFraction = 1.0; }},
        {"NaN fraction", [](jmath_xformDeformRejectOptions &o) { o.maxRemovedFraction = kNaN; }},
        {"unknown criterion", [](jmath_xformDeformRejectOptions &o) { o.criterion = 5; }},
        {"negative fixed smoothness",
         [](jmath_xformDeformRejectOptions &o) {
             // The criterion is changed as well, because the given smoothness is used only when
             // none is to be searched for.
             o.criterion = 0;
             o.smoothness = -1.0;
         }},
        {"unknown prefit", [](jmath_xformDeformRejectOptions &o) { o.prefit = 3; }},
        {"prefit without threshold",
         [](jmath_xformDeformRejectOptions &o) {
             // A prefit has to be selected for its threshold to matter, so the two fields are set
             // together.
             o.prefit = JMATH_DEFORM_PREFIT_AFFINE;
             o.prefitThreshold = kNaN;
         }},
    };
    const orbtest::Baseline before;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        jmath_xformDeformRejectOptions o;
        ASSERT_GE(jmath_xformDeformRejectOptions_init(&o), 0);
        r.edit(o);
        std::vector<uint8_t> kept(t.inlier.size(), 9);
        jmath_xformDeformRejectStats stats{};
        // A marker like the nines in the kept flags: both must survive, which means that the
        // options are checked before any output is written.
        stats.removed = 77;
        jmath_xformDeform d;
        EXPECT_EQ(jmath_xformDeform_constructRejecting(&d, t.pairs.dst.data(), t.pairs.src.data(), t.pairs.count(),
                                                       &o, kept.data(), &stats),
                  JMATH_ERR_BAD_ARGUMENT);
        EXPECT_EQ(stats.removed, 77);
        EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](uint8_t k) { return k == 9; }));
        orbtest::expectBackTo(before, r.what, 0);
    }
    jmath_xformDeform d;
    // The same object can be passed again because the refused calls left nothing in it to release.
    // Null options, flags and statistics are acceptable, so the error reported is the shortage of
    // pairs.
    EXPECT_EQ(jmath_xformDeform_constructRejecting(&d, t.pairs.dst.data(), t.pairs.src.data(), 3, nullptr, nullptr,
                                                   nullptr),
              JMATH_ERR_FEW_ACTIVE_POINTS);
    EXPECT_EQ(jmath_xformDeformRejectOptions_init(nullptr), JMATH_ERR_NULL_ARGUMENT);
}

// ---- Allocation failures ----------------------------------------------------------------

TEST(DeformAutoFaults, EveryAllocationFailureIsReportedWithNothingLeakedOrWritten) {
    Planted t = planted(24, 0.1, 17);
    // A separate copy, so that the constructors tested further down still receive the pairs with
    // none deactivated.
    Pairs withInactive = t.pairs;
    deformtest::deactivateEvery(withInactive, 6, 1);
    Built solved;
    // Solved before any failure is provoked, so that only the allocations of the queries
    // themselves are put to the test. The inactive pairs make the queries deal with the inactive
    // block too.
    solved.result = jmath_xformDeform_constructPoints(&solved.object, withInactive.dst.data(), withInactive.src.data(),
                                                      withInactive.count(), 0.01);
    ASSERT_GE(solved.result, 0);
    ASSERT_GE(jmath_xformDeform_update(&solved.object, withInactive.dst.data(), withInactive.flagData()), 0);
    std::vector<jmath_vect> residuals(withInactive.src.size(), jmath_vect{5.0, 5.0});
    orbtest::expectAllocationFailuresHandled(
        [&] {
            // Reset inside the callback, because a run that succeeds leaves real residuals behind,
            // and a later failing run would then be judged against those. Filling an existing
            // vector allocates nothing, so it does not disturb the count of allocations.
            std::fill(residuals.begin(), residuals.end(), jmath_vect{5.0, 5.0});
            return jmath_xformDeform_leaveOneOut(&solved.object, residuals.data());
        },
        [&] { EXPECT_TRUE(residuals[0].x == 5.0 && residuals.back().y == 5.0); });

    double dof = 5.0;
    orbtest::expectAllocationFailuresHandled(
        [&] {
            dof = 5.0;
            return jmath_xformDeform_getEffectiveDof(&solved.object, &dof);
        },
        [&] { EXPECT_EQ(dof, 5.0); });

    for (int32_t criterion : {JMATH_DEFORM_SMOOTHING_GCV, JMATH_DEFORM_SMOOTHING_LOO}) {
        jmath_xformDeformSmoothing report{7.0, 7.0, 7.0};
        orbtest::expectAllocationFailuresHandled(
            [&] {
                report = jmath_xformDeformSmoothing{7.0, 7.0, 7.0};
                jmath_xformDeform d;
                const int32_t r = jmath_xformDeform_constructSmoothed(&d, t.pairs.dst.data(), t.pairs.src.data(),
                                                                      t.pairs.count(), criterion, &report);
                // Only a successful run owns anything. After a failure the library must have
                // released its own partial work, and a destruct here would act on an object that
                // was never built.
                if (r >= 0) jmath_xformDeform_destruct(&d);
                return r;
            },
            [&] { EXPECT_EQ(report.smoothness, 7.0); });
    }

    // Run with and without a prefit, since the prefit adds a stage before the spline with possible
    // failures of its own.
    for (int32_t prefit : {JMATH_DEFORM_PREFIT_NONE, JMATH_DEFORM_PREFIT_AFFINE}) {
        jmath_xformDeformRejectOptions o;
        ASSERT_GE(jmath_xformDeformRejectOptions_init(&o), 0);
        o.prefit = prefit;
        std::vector<uint8_t> kept(t.inlier.size(), 9);
        orbtest::expectAllocationFailuresHandled(
            [&] {
                std::fill(kept.begin(), kept.end(), 9);
                jmath_xformDeform d;
                const int32_t r = jmath_xformDeform_constructRejecting(&d, t.pairs.dst.data(), t.pairs.src.data(),
                                                                       t.pairs.count(), &o, kept.data(), nullptr);
                if (r >= 0) jmath_xformDeform_destruct(&d);
                return r;
            },
            [&] { EXPECT_EQ(kept[0], 9); });
    }
}

}  // namespace
