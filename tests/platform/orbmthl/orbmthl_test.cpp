// Tests of the orbmthl stand-in.

#include <orbmthl/orbmthl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Stands in the table both as an operand and, in the NaN row, as the widest eps there is.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

struct EpsilonCase {
    const char *name;
    double a, b, eps;
    bool equal;
};

// Filled at run time from kNaN, so kNaN has to be defined above it. An infinity minus itself is
// NaN, so a plain |a - b| <= eps would reject the equal-infinity rows. 2.0 and 2.5 differ by
// exactly 0.5, which pins the bound as inclusive.
const EpsilonCase kCases[] = {
    {"identical", 1.25, 1.25, 0, true},
    {"zero and negative zero", 0.0, -0.0, 0, true},
    {"within eps", 1.0, 1.0 + 1e-10, 1e-9, true},
    {"within eps, other order", 1.0 + 1e-10, 1.0, 1e-9, true},
    {"exactly eps apart", 2.0, 2.5, 0.5, true},
    {"beyond eps", 1.0, 1.0 + 1e-8, 1e-9, false},
    {"beyond eps, other order and sign", -3.0, -3.5, 0.25, false},
    {"huge values one ulp apart beyond eps", 1e300, std::nextafter(1e300, kInf), 1.0, false},
    {"NaN and a number", kNaN, 1.0, 1e300, false},
    {"a number and NaN", 1.0, kNaN, 1e300, false},
    {"NaN and NaN", kNaN, kNaN, kInf, false},
    {"NaN eps", 1.0, 1.0 + 1e-12, kNaN, false},
    {"equal infinities", kInf, kInf, 0, true},
    {"equal negative infinities", -kInf, -kInf, 1e-9, true},
    {"opposite infinities", kInf, -kInf, 1e300, false},
    {"opposite infinities, other order", -kInf, kInf, 1e300, false},
    {"infinity and a huge number", kInf, 1e308, 1e308, false},
};

// Equal pairs may answer with any nonzero value, unequal ones must answer exactly 0.
TEST(DoubleEpsilonEqual, AnswersForEveryKindOfPair) {
    for (const EpsilonCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const int32_t r = jmath_double_epsilonEqual(c.a, c.b, c.eps);
        if (c.equal) {
            EXPECT_NE(r, 0);
        } else {
            EXPECT_EQ(r, 0);
        }
    }
}

}  // namespace
