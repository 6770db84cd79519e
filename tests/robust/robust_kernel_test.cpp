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

}  // namespace
