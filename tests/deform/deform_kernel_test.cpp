// The SIMD kernel sums against a long-double sum in index order with the
// library logarithm, once on every instruction set compiled in: random sets
// whose sizes leave every tail length of 2, 4 and 8 lanes, query points on a
// centre, just off one (below the kernel guard), either side of both guards,
// inside the set and far away; then non-finite query points against the plain
// double loop. The update's two products (the kernel block times the
// coefficients, the stored inverse times two vectors) against the same
// long-double sums, on every instruction set too.

#include "deform/kernel.h"
#include "deform/solveLanes.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using orbnlxf::kernelGradientSum;
using orbnlxf::kernelSum;
using orbnlxf::kGradientGuard;
using orbnlxf::kKernelGuard;

// The accuracy mapping promises, relative to the sum of the terms'
// magnitudes: each partial sum adds at most n / 2 terms, 500 for n = 1000 on
// the one-lane fallback, which bounds the rounding by about 5.6e-14; the
// vector logarithm adds 4 ulps per term.
constexpr double kSumTol = 1e-13;

const long double kLn2 = std::log(2.0L);

struct CentreSet {
    std::vector<jmath_vect> c;
    std::vector<double> wx, wy;
    int32_t n() const { return static_cast<int32_t>(c.size()); }
};

// Centres in [-1, 1]^2; weights of zero sum, as a solved spline's are, so that
// the sums far from the set cancel to a small fraction of their terms.
CentreSet randomSet(int n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    CentreSet s;
    for (int i = 0; i < n; ++i) {
        s.c.push_back({uni(rng), uni(rng)});
        s.wx.push_back(uni(rng));
        s.wy.push_back(uni(rng));
    }
    if (n > 1) {
        double mx = 0.0, my = 0.0;
        for (int i = 0; i < n; ++i) mx += s.wx[i], my += s.wy[i];
        for (int i = 0; i < n; ++i) s.wx[i] -= mx / n, s.wy[i] -= my / n;
    }
    return s;
}

// The offsets and squared distance exactly as the sums form them, so that
// both sides take the same guard decision.
struct Offset {
    double du, dv, d;
};
Offset offset(const jmath_vect &c, double u, double v) {
    const double du = u - c.x, dv = v - c.y;
    const double du2 = du * du, dv2 = dv * dv;
    return {du, dv, du2 + dv2};
}

// A value and the sum of its terms' magnitudes.
struct Ref {
    long double value = 0.0L;
    long double scale = 0.0L;
};

struct KernelRef {
    Ref x, y;
};
KernelRef referenceSum(const CentreSet &s, double u, double v) {
    KernelRef r;
    for (int32_t i = 0; i < s.n(); ++i) {
        const Offset o = offset(s.c[i], u, v);
        if (o.d < kKernelGuard) continue;
        const long double k = o.d * std::log(static_cast<long double>(o.d)) / kLn2;
        r.x.value += s.wx[i] * k;
        r.x.scale += std::fabs(s.wx[i] * k);
        r.y.value += s.wy[i] * k;
        r.y.scale += std::fabs(s.wy[i] * k);
    }
    return r;
}

struct GradientRef {
    Ref xu, xv, yu, yv;
};
GradientRef referenceGradient(const CentreSet &s, double u, double v) {
    GradientRef r;
    auto add = [](Ref &ref, double w, long double lg, double delta) {
        ref.value += w * (lg + 1.0L) * 2.0L / kLn2 * delta;
        // Bounds the logarithm's error also where ln d + 1 cancels.
        ref.scale += std::fabs(w) * (std::fabs(lg) + 1.0L) * 2.0L / kLn2 * std::fabs(delta);
    };
    for (int32_t i = 0; i < s.n(); ++i) {
        const Offset o = offset(s.c[i], u, v);
        if (o.d <= kGradientGuard) continue;
        const long double lg = std::log(static_cast<long double>(o.d));
        add(r.xu, s.wx[i], lg, o.du);
        add(r.xv, s.wx[i], lg, o.dv);
        add(r.yu, s.wy[i], lg, o.du);
        add(r.yv, s.wy[i], lg, o.dv);
    }
    return r;
}

void expectClose(double got, const Ref &ref, const char *what) {
    // A zero scale (every term guarded out) asks for an exact 0.
    EXPECT_LE(std::fabs(static_cast<long double>(got) - ref.value), kSumTol * ref.scale)
        << what << ": got " << got << ", reference " << static_cast<double>(ref.value) << ", scale "
        << static_cast<double>(ref.scale);
}

// Runs the sums on the instruction set of the parameter, then gives the
// processor's choice back.
class KernelTarget : public ::testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

INSTANTIATE_TEST_SUITE_P(Targets, KernelTarget, ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const auto &p) { return std::string(hwy::TargetName(p.param)); });

TEST_P(KernelTarget, SumsRunOnTheTargetUnderTest) {
    EXPECT_STREQ(orbnlxf::kernelTarget(), hwy::TargetName(GetParam()));
}

// Calls check(set, u, v) for every size and query point of the table.
void forEachCase(const std::function<void(const CentreSet &, double, double)> &check) {
    // Every tail length of 2, 4 and 8 lanes, and the sizes of the targets.
    const int sizes[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 100, 1000};
    std::mt19937_64 rng(20240917u);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int n : sizes) {
        CentreSet s = randomSet(n, rng);
        // On y = 0 the offsets near the gradient guard, 1e-15, are exact.
        if (n > 0) s.c[n / 2].y = 0.0;
        const jmath_vect on = n > 0 ? s.c[n / 2] : jmath_vect{0.25, 0.0};
        const double rk = std::sqrt(kKernelGuard), rg = std::sqrt(kGradientGuard);
        const struct {
            const char *name;
            double u, v;
        } queries[] = {
            {"on a centre", on.x, on.y},
            {"1e-8 off a centre", on.x + 0.6e-8, on.y - 0.8e-8},
            {"just inside the kernel guard", on.x + rk * (1.0 - 1e-6), on.y},
            {"just outside the kernel guard", on.x + rk * (1.0 + 1e-6), on.y},
            {"just inside the gradient guard", on.x, on.y + rg * (1.0 - 1e-6)},
            {"just outside the gradient guard", on.x, on.y + rg * (1.0 + 1e-6)},
            {"inside the set", uni(rng), uni(rng)},
            {"far away", 40.0, -30.0},
            {"very far away", 1e6, 2e6},
        };
        for (const auto &q : queries) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", query " + q.name);
            check(s, q.u, q.v);
        }
    }
}

TEST_P(KernelTarget, SumsMatchTheIndexOrderSum) {
    forEachCase([](const CentreSet &s, double u, double v) {
        const orbnlxf::KernelSums got = kernelSum(s.c.data(), s.wx.data(), s.wy.data(), s.n(), u, v);
        const KernelRef ref = referenceSum(s, u, v);
        expectClose(got.x, ref.x, "X");
        expectClose(got.y, ref.y, "Y");
    });
}

TEST_P(KernelTarget, GradientSumsMatchTheIndexOrderSum) {
    forEachCase([](const CentreSet &s, double u, double v) {
        const orbnlxf::KernelGradient got = kernelGradientSum(s.c.data(), s.wx.data(), s.wy.data(), s.n(), u, v);
        const GradientRef ref = referenceGradient(s, u, v);
        expectClose(got.xu, ref.xu, "dX/du");
        expectClose(got.xv, ref.xv, "dX/dv");
        expectClose(got.yu, ref.yu, "dY/du");
        expectClose(got.yv, ref.yv, "dY/dv");
    });
}

// Equal as IEEE results: the same infinity, or both NaN.
bool sameIeee(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST_P(KernelTarget, NonFiniteQueryPointsFollowTheScalarLoop) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        double u, v;
    } queries[] = {
        {"NaN u", nan, 0.2},         {"NaN v", -0.3, nan},   {"+inf u", inf, 0.3},
        {"-inf v", 0.3, -inf},       {"both inf", inf, inf}, {"distance overflows", 1e200, 0.0},
    };
    // Positive weights, so that infinite terms add up to an infinity, not NaN.
    std::mt19937_64 rng(7u);
    std::uniform_real_distribution<double> uni(-1.0, 1.0), pos(0.1, 1.0);
    for (int n : {1, 5, 100}) {
        CentreSet s;
        for (int i = 0; i < n; ++i) {
            s.c.push_back({uni(rng), uni(rng)});
            s.wx.push_back(pos(rng));
            s.wy.push_back(pos(rng));
        }
        for (const auto &q : queries) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", " + q.name);
            // The plain loop in double with std::log and both guards.
            double x = 0, y = 0, xu = 0, xv = 0, yu = 0, yv = 0;
            for (int32_t i = 0; i < n; ++i) {
                const Offset o = offset(s.c[i], q.u, q.v);
                const double k = o.d < kKernelGuard ? 0.0 : o.d * std::log(o.d) * orbnlxf::kInvLn2;
                x += s.wx[i] * k;
                y += s.wy[i] * k;
                if (o.d <= kGradientGuard) continue;
                const double f = (std::log(o.d) + 1.0) * orbnlxf::kTwoInvLn2;
                xu += s.wx[i] * f * o.du;
                xv += s.wx[i] * f * o.dv;
                yu += s.wy[i] * f * o.du;
                yv += s.wy[i] * f * o.dv;
            }
            const orbnlxf::KernelSums k = kernelSum(s.c.data(), s.wx.data(), s.wy.data(), n, q.u, q.v);
            const orbnlxf::KernelGradient g = kernelGradientSum(s.c.data(), s.wx.data(), s.wy.data(), n, q.u, q.v);
            const double got[] = {k.x, k.y, g.xu, g.xv, g.yu, g.yv};
            const double want[] = {x, y, xu, xv, yu, yv};
            for (int j = 0; j < 6; ++j) {
                EXPECT_TRUE(sameIeee(got[j], want[j])) << "sum " << j << ": got " << got[j] << ", want " << want[j];
                if (std::isnan(q.u) || std::isnan(q.v)) {
                    EXPECT_TRUE(std::isnan(got[j])) << "sum " << j;
                }
            }
        }
    }
}

// Every pair once, mirrored: each row's value must still be the kernel sum at
// its centre, including centres that coincide (the guard drops the pair) or
// sit just off each other, and every tail length of the mirrored rows.
TEST_P(KernelTarget, KernelMatrixProductIsTheSumAtEachCentre) {
    std::mt19937_64 rng(77u);
    for (int n : {1, 2, 3, 5, 8, 9, 16, 17, 31, 300}) {
        CentreSet s = randomSet(n, rng);
        if (n > 3) {
            s.c[2] = s.c[1];                                     // coincident
            s.c[3] = jmath_vect{s.c[1].x + 3e-8, s.c[1].y};  // just outside the guard
        }
        std::vector<double> kx(n, NAN), ky(n, NAN), mx(n, NAN), my(n, NAN);
        orbnlxf::kernelMatrixProduct(s.c.data(), s.wx.data(), s.wy.data(), n, kx.data(), ky.data(), mx.data(),
                                     my.data());
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", row " + std::to_string(i));
            const KernelRef ref = referenceSum(s, s.c[i].x, s.c[i].y);
            expectClose(kx[i], ref.x, "X");
            expectClose(ky[i], ref.y, "Y");
        }
    }
}

TEST_P(KernelTarget, TwoVectorProductMatchesTheIndexOrderSum) {
    std::mt19937_64 rng(78u);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 300}) {
        const int rowCount = n + 3;
        std::vector<double> block(static_cast<size_t>(rowCount) * n), tx(n), ty(n);
        for (double &v : block) v = uni(rng);
        for (int m = 0; m < n; ++m) tx[m] = uni(rng), ty[m] = 1e6 * uni(rng);
        std::vector<const double *> rows(rowCount);
        for (int l = 0; l < rowCount; ++l) rows[l] = &block[static_cast<size_t>(l) * n];
        std::vector<double> cx(rowCount, NAN), cy(rowCount, NAN);
        orbnlxf::multiplyRowsTwice(rows.data(), rowCount, n, tx.data(), ty.data(), cx.data(), cy.data());
        for (int l = 0; l < rowCount; ++l) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", row " + std::to_string(l));
            Ref x, y;
            for (int m = 0; m < n; ++m) {
                x.value += static_cast<long double>(rows[l][m]) * tx[m];
                x.scale += std::fabs(rows[l][m] * tx[m]);
                y.value += static_cast<long double>(rows[l][m]) * ty[m];
                y.scale += std::fabs(rows[l][m] * ty[m]);
            }
            expectClose(cx[l], x, "X");
            expectClose(cy[l], y, "Y");
        }
    }
}

// The rejection's downdates must choose the same points on every target: the
// lanes' differences are those of the plain loop over the vectors in order,
// bit for bit. Vector counts cover the groups of four and their leftovers,
// lengths every tail, the stride a gap after each vector.
TEST_P(KernelTarget, SubtractedProductsAreThoseOfThePlainLoop) {
    std::mt19937_64 rng(80u);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int length : {1, 3, 7, 8, 9, 17, 300}) {
        for (int count : {0, 1, 3, 4, 5, 9}) {
            for (int columns : {1, 2, 4}) {
                SCOPED_TRACE("length " + std::to_string(length) + ", count " + std::to_string(count) + ", columns " +
                             std::to_string(columns));
                const int64_t stride = length + 3;
                std::vector<double> u(static_cast<size_t>(stride) * std::max(count, 1)), f(columns * count),
                    g(static_cast<size_t>(columns) * length);
                for (double &v : u) v = uni(rng);
                for (double &v : f) v = uni(rng);
                for (double &v : g) v = uni(rng);
                std::vector<double> want = g;
                for (int j = 0; j < columns; ++j) {
                    for (int r = 0; r < count; ++r) {
                        for (int l = 0; l < length; ++l) {
                            // Rounded on its own, as the lanes round it.
                            volatile double product = f[j * count + r] * u[r * stride + l];
                            want[j * length + l] -= product;
                        }
                    }
                }
                orbnlxf::subtractProducts(u.data(), stride, count, f.data(), columns, length, g.data());
                for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], want[i]) << "entry " << i;
            }
        }
    }
}

// The symmetric form reads one triangle of the kernel block: the other holds
// NaN here, so that a read of it shows. Sizes cover the row blocks of four
// and their leftovers, and the moves of the mirrored sums (every 64 rows).
TEST_P(KernelTarget, SymmetricProductReadsOneTriangle) {
    std::mt19937_64 rng(79u);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 17, 63, 64, 65, 131, 300}) {
        const int rowCount = n + 3;
        std::vector<double> full(static_cast<size_t>(rowCount) * n), tx(n), ty(n);
        for (int l = 0; l < rowCount; ++l) {
            for (int m = 0; m < n; ++m) {
                full[static_cast<size_t>(l) * n + m] =
                    l < n && m < l ? full[static_cast<size_t>(m) * n + l] : uni(rng);
            }
        }
        std::vector<double> stored = full;
        for (int l = 0; l < n; ++l) {
            for (int m = 0; m < l; ++m) stored[static_cast<size_t>(l) * n + m] = NAN;
        }
        for (int m = 0; m < n; ++m) tx[m] = uni(rng), ty[m] = 1e6 * uni(rng);
        std::vector<const double *> rows(rowCount);
        for (int l = 0; l < rowCount; ++l) rows[l] = &stored[static_cast<size_t>(l) * n];
        std::vector<double> cx(rowCount, NAN), cy(rowCount, NAN), mx(n, NAN), my(n, NAN);
        orbnlxf::multiplySymmetricTwice(rows.data(), n, tx.data(), ty.data(), cx.data(), cy.data(), mx.data(),
                                        my.data());
        for (int l = 0; l < rowCount; ++l) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", row " + std::to_string(l));
            Ref x, y;
            for (int m = 0; m < n; ++m) {
                const double e = full[static_cast<size_t>(l) * n + m];
                x.value += static_cast<long double>(e) * tx[m];
                x.scale += std::fabs(e * tx[m]);
                y.value += static_cast<long double>(e) * ty[m];
                y.scale += std::fabs(e * ty[m]);
            }
            expectClose(cx[l], x, "X");
            expectClose(cy[l], y, "Y");
        }
    }
}

}  // namespace
