// The homography's block residuals and their tallies on every instruction
// set the build generates: the bits of the scalar arithmetic they stand
// for, also where w <= 0 and for NaN.

#include "perspective/robustKernel.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr int32_t kBlock = orbnlxf::robust::kBlock;
// Several blocks in one call, so that a kernel that loses its place after
// the first is caught.
constexpr int32_t kBlocks = 3;
constexpr int32_t kPairs = kBlocks * kBlock;

// The formula of robustKernel.h, one operation at a time in its order.
double scalarResidual(const double *h, double x, double y, double u, double v) {
    const double w = h[6] * x + h[7] * y + h[8];
    const double ex = h[0] * x + h[1] * y + h[2] - u * w;
    const double ey = h[3] * x + h[4] * y + h[5] - v * w;
    const double front = 0.5 * w + 0.5 * std::fabs(w);
    return (ex * ex + ey * ey) / (front * front);
}

bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class RobustKernelTarget : public ::testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

INSTANTIATE_TEST_SUITE_P(Targets, RobustKernelTarget, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto &p) { return std::string(hwy::TargetName(p.param)); });

TEST_P(RobustKernelTarget, GivesTheBitsOfTheScalarArithmetic) {
    std::mt19937_64 rng(GetParam());
    std::uniform_real_distribution<double> coordinate(-2.0, 2.0), entry(-1.5, 1.5);
    double sx[kPairs], sy[kPairs], dx[kPairs], dy[kPairs], r2[kPairs];
    for (int trial = 0; trial < 200; ++trial) {
        double h[9];
        for (double &e : h) e = entry(rng);
        for (int32_t k = 0; k < kPairs; ++k) {
            sx[k] = coordinate(rng);
            sy[k] = coordinate(rng);
            dx[k] = coordinate(rng);
            dy[k] = coordinate(rng);
        }
        // A source on the vanishing line (w = 0), a mapped point exactly on
        // its destination there (0 / 0), and a NaN coordinate, in one of
        // the blocks.
        if (trial % 3 == 0) {
            const int32_t at = (trial / 3) % kBlocks * kBlock;
            sx[at + 1] = 0.0;
            sy[at + 1] = 0.0;
            h[8] = trial % 2 == 0 ? 0.0 : h[8];
            dx[at + 2] = std::nan("");
        }
        orbnlxf::homographyResiduals(h, sx, sy, dx, dy, kBlocks, r2);
        for (int32_t k = 0; k < kPairs; ++k) {
            const double expected = scalarResidual(h, sx[k], sy[k], dx[k], dy[k]);
            ASSERT_TRUE(sameBits(r2[k], expected)) << "trial " << trial << " pair " << k << ": " << r2[k]
                                                   << " against " << expected;
            const double w = h[6] * sx[k] + h[7] * sy[k] + h[8];
            if (!(w > 0.0)) {
                // +inf or NaN: below no threshold.
                EXPECT_FALSE(r2[k] < std::numeric_limits<double>::max()) << "a pair behind the vanishing line";
            }
        }

        // The tallies against a threshold, over a count of pairs that ends
        // inside a block: the counts and per-place sums of the scalar
        // residuals, added to what the sums held.
        const double t2 = 1.0 + trial % 4;
        const int32_t pairs = kPairs - 1 - trial % kBlock;
        double within[kBlock], expectedWithin[kBlock];
        for (int32_t k = 0; k < kBlock; ++k) within[k] = expectedWithin[k] = 0.25 * k;
        int32_t counts[kBlocks], expectedCounts[kBlocks] = {};
        for (int32_t k = 0; k < pairs; ++k) {
            const double r = scalarResidual(h, sx[k], sy[k], dx[k], dy[k]);
            if (r < t2) {
                ++expectedCounts[k / kBlock];
                expectedWithin[k % kBlock] += r;
            }
        }
        orbnlxf::homographyConsistent(h, sx, sy, dx, dy, kBlocks, pairs, t2, within, counts);
        for (int32_t b = 0; b < kBlocks; ++b) EXPECT_EQ(counts[b], expectedCounts[b]) << "trial " << trial;
        for (int32_t k = 0; k < kBlock; ++k)
            ASSERT_TRUE(sameBits(within[k], expectedWithin[k])) << "trial " << trial << " place " << k;
    }
}

// The Gauss-Newton sums of robustKernel.h, one pair at a time at its place
// of the list's blocks, each place in the order of the pairs.
void scalarNormal(const double *h, const double *sx, const double *sy, const double *dx, const double *dy,
                  const int32_t *pairs, int32_t count, double *sums) {
    double place[orbnlxf::kNormalTerms][kBlock] = {};
    for (int32_t k = 0; k < count; ++k) {
        const int32_t i = pairs[k];
        const double x = sx[i], y = sy[i];
        const double w = h[6] * x + h[7] * y + h[8];
        double *t[orbnlxf::kNormalTerms];
        for (int32_t q = 0; q < orbnlxf::kNormalTerms; ++q) t[q] = &place[q][k % kBlock];
        if (!(w > 0.0)) {
            *t[30] += 1.0;
            continue;
        }
        const double iw = 1.0 / w;
        const double a[3] = {x * iw, y * iw, iw};
        const double u = (h[0] * x + h[1] * y + h[2]) * iw, v = (h[3] * x + h[4] * y + h[5]) * iw;
        const double ru = u - dx[i], rv = v - dy[i];
        const double bu[2] = {-(u * a[0]), -(u * a[1])}, bv[2] = {-(v * a[0]), -(v * a[1])};
        int32_t q = 0;
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c <= r; ++c) *t[q++] += a[r] * a[c];
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 2; ++c) *t[q++] += a[r] * bu[c];
        for (int32_t r = 0; r < 3; ++r)
            for (int32_t c = 0; c < 2; ++c) *t[q++] += a[r] * bv[c];
        for (int32_t r = 0; r < 2; ++r)
            for (int32_t c = 0; c <= r; ++c) *t[q++] += bu[r] * bu[c] + bv[r] * bv[c];
        for (int32_t r = 0; r < 3; ++r) *t[q++] -= a[r] * ru;
        for (int32_t r = 0; r < 3; ++r) *t[q++] -= a[r] * rv;
        for (int32_t r = 0; r < 2; ++r) *t[q++] -= bu[r] * ru + bv[r] * rv;
        *t[q] += ru * ru + rv * rv;
    }
    for (int32_t q = 0; q < orbnlxf::kNormalTerms; ++q) {
        double sum = 0.0;
        for (int32_t k = 0; k < kBlock; ++k) sum += place[q][k];
        sums[q] = sum;
    }
}

// Over a list of pairs out of order, with repeats, ending inside a block,
// and with sources behind the vanishing line.
TEST_P(RobustKernelTarget, NormalSumsGiveTheBitsOfTheScalarArithmetic) {
    std::mt19937_64 rng(GetParam() + 1);
    std::uniform_real_distribution<double> coordinate(-2.0, 2.0), entry(-0.4, 0.4);
    std::uniform_int_distribution<int32_t> pick(0, kPairs - 1);
    double sx[kPairs], sy[kPairs], dx[kPairs], dy[kPairs];
    for (int trial = 0; trial < 100; ++trial) {
        double h[9];
        for (double &e : h) e = 1.0 + entry(rng);
        h[8] = 1.0;
        for (int32_t k = 0; k < kPairs; ++k) {
            sx[k] = coordinate(rng);
            sy[k] = coordinate(rng);
            dx[k] = coordinate(rng);
            dy[k] = coordinate(rng);
        }
        if (trial % 2 == 0) h[6] = 2.0;  // the sources with x < -1/2 or so lie behind
        const int32_t count = 1 + trial % (2 * kBlock + 3);
        int32_t pairs[2 * kBlock + 3];
        for (int32_t k = 0; k < count; ++k) pairs[k] = pick(rng);
        double sums[orbnlxf::kNormalTerms], expected[orbnlxf::kNormalTerms];
        orbnlxf::homographyNormal(h, sx, sy, dx, dy, pairs, count, sums);
        scalarNormal(h, sx, sy, dx, dy, pairs, count, expected);
        for (int32_t q = 0; q < orbnlxf::kNormalTerms; ++q)
            ASSERT_TRUE(sameBits(sums[q], expected[q])) << "trial " << trial << " term " << q << ": " << sums[q]
                                                        << " against " << expected[q];
    }
}

}  // namespace
