// Fits far from the origin: point sets 1e3 wide around origins up to 1e7
// (map coordinates, survey data, stitched images), at every order. The
// reference is the least-squares fit computed here in long double, in
// coordinates shifted by the origin, where the problem is as well
// conditioned as near the origin; the same fit in double, also shifted,
// measures what a double computation can do at best. Against them: the
// object's mapping, its inverse and linearisation, and the array fit
// against the rounding floor of raw coefficients themselves (the exact
// polynomial's raw coefficients, each rounded once, evaluated in double).

#include "polySupport.h"

#include <orbnlxf/xformBatch.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using polytest::arraySize;
using polytest::Fitted;
using polytest::kEps;
using polytest::kExponents;
using polytest::mapObject;
using polytest::monomials;
using polytest::Pairs;

using LongMatrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

constexpr int kPairs = 200;
constexpr double kHalfWidth = 500.0;
// Local coordinates lie on this grid, so that origin + local is exact at
// every origin below 2^33 and the shifted problem is the raw one exactly.
constexpr double kGrid = 0x1p-20;
// The basis of the references: monomials of local / kUnit.
constexpr double kUnit = 512.0;
// The targets' origin lies this far from the sources' (a map shift).
constexpr double kTargetShift = 250.25;
// What is measured must come within this factor of the best a double
// computation does (the double fit in shifted coordinates, and for raw
// arrays the rounding of raw coefficients themselves).
constexpr double kFloorFactor = 10.0;
// The affine approximation at a point reproduces the mapping there up to
// the rounding of its own raw translation: a few ulps of the coordinates.
constexpr double kTangentUlps = 8.0;

// Local (shifted) coordinates onto local targets: smooth, not polynomial,
// with a pixel or more of every degree up to 5 over the set.
jmath_vect warp(jmath_vect l) {
    return jmath_vect{0.995 * l.x + 0.02 * l.y + 12.0 * std::sin(l.x / 300.0) + 4.0 * std::cos(l.y / 200.0),
                      -0.015 * l.x + 1.01 * l.y + 9.0 * std::sin((l.x + l.y) / 350.0) + 2e-5 * l.x * l.y};
}

struct FarSet {
    Pairs pairs;
    double srcOrigin, dstOrigin;
};

FarSet farSet(double origin) {
    std::mt19937_64 rng(1234);
    std::uniform_real_distribution<double> u(-kHalfWidth, kHalfWidth);
    FarSet s{{}, origin, origin + kTargetShift};
    for (int i = 0; i < kPairs; ++i) {
        const jmath_vect l{std::round(u(rng) / kGrid) * kGrid, std::round(u(rng) / kGrid) * kGrid};
        const jmath_vect w = warp(l);
        s.pairs.src.push_back({origin + l.x, origin + l.y});
        s.pairs.dst.push_back({s.dstOrigin + w.x, s.dstOrigin + w.y});
    }
    return s;
}

// The least-squares polynomial from `from` to `to` in the shifted basis of
// monomials of (p - fromOrigin) / kUnit, targets shifted by toOrigin; both
// shifts are exact. Real is long double for the reference, double for what
// a double computation achieves.
template <class Real>
struct Shifted {
    using Matrix = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
    int order = 0;
    double fromOrigin = 0.0, toOrigin = 0.0;
    Matrix a;

    static Real monomial(int j, Real u, Real v) {
        Real m = 1;
        for (int e = 0; e < kExponents[j][0]; ++e) m *= u;
        for (int e = 0; e < kExponents[j][1]; ++e) m *= v;
        return m;
    }

    Shifted(const std::vector<jmath_vect> &from, const std::vector<jmath_vect> &to, int n, double fo, double to0)
        : order(n), fromOrigin(fo), toOrigin(to0) {
        const int m = static_cast<int>(from.size()), k = monomials(n);
        Matrix design(m, k), b(m, 2);
        for (int i = 0; i < m; ++i) {
            const Real u = static_cast<Real>(from[i].x - fo) / kUnit, v = static_cast<Real>(from[i].y - fo) / kUnit;
            for (int j = 1; j <= k; ++j) design(i, j - 1) = monomial(j, u, v);
            b(i, 0) = static_cast<Real>(to[i].x - to0);
            b(i, 1) = static_cast<Real>(to[i].y - to0);
        }
        a = Eigen::ColPivHouseholderQR<Matrix>(design).solve(b);
    }

    // Output `output` at the raw point p, the shifted value plus the origin
    // added in Real.
    Real value(int output, jmath_vect p) const {
        const Real u = static_cast<Real>(p.x - fromOrigin) / kUnit, v = static_cast<Real>(p.y - fromOrigin) / kUnit;
        Real sum = 0;
        for (int j = 1; j <= a.rows(); ++j) sum += a(j - 1, output) * monomial(j, u, v);
        return static_cast<Real>(toOrigin) + sum;
    }

    // d output / d x (dx = 1) or d y (dx = 0) at p.
    Real derivative(int output, bool dx, jmath_vect p) const {
        const Real u = static_cast<Real>(p.x - fromOrigin) / kUnit, v = static_cast<Real>(p.y - fromOrigin) / kUnit;
        Real sum = 0;
        for (int j = 1; j <= a.rows(); ++j) {
            const int ex = kExponents[j][0], ey = kExponents[j][1];
            const int e = dx ? ex : ey;
            if (e == 0) continue;
            Real m = static_cast<Real>(e) / kUnit;
            for (int t = 0; t < ex - (dx ? 1 : 0); ++t) m *= u;
            for (int t = 0; t < ey - (dx ? 0 : 1); ++t) m *= v;
            sum += a(j - 1, output) * m;
        }
        return sum;
    }

    // The raw coefficient array of the polynomial, expanded in Real and
    // rounded once per coefficient: ((x - o) / kUnit)^p by the binomial
    // theorem, for x and y alike.
    std::vector<double> raw() const {
        const int k = monomials(order);
        std::vector<Real> sum(arraySize(order), Real(0));
        const Real shift = -static_cast<Real>(fromOrigin);
        auto choose = [](int n, int r) {
            long c = 1;
            for (int t = 1; t <= r; ++t) c = c * (n - r + t) / t;
            return static_cast<Real>(c);
        };
        for (int j = 1; j <= k; ++j) {
            const int p = kExponents[j][0], q = kExponents[j][1];
            Real unit = 1;
            for (int t = 0; t < p + q; ++t) unit /= kUnit;
            for (int i = 0; i <= p; ++i) {
                for (int l = 0; l <= q; ++l) {
                    Real f = unit * choose(p, i) * choose(q, l);
                    for (int t = 0; t < p - i; ++t) f *= shift;
                    for (int t = 0; t < q - l; ++t) f *= shift;
                    const int target = polytest::monomialIndex(i, l);
                    sum[2 * target - 1] += f * a(j - 1, 0);
                    sum[2 * target] += f * a(j - 1, 1);
                }
            }
        }
        sum[1] += static_cast<Real>(toOrigin);
        sum[2] += static_cast<Real>(toOrigin);
        std::vector<double> out(sum.size());
        for (size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<double>(sum[i]);
        return out;
    }
};

using Reference = Shifted<long double>;
using DoubleFit = Shifted<double>;

// The largest distance over the points between `mapped` and the reference,
// per coordinate. NaN sticks.
template <class Map>
double worst(const std::vector<jmath_vect> &points, const Reference &reference, Map mapped) {
    double e = 0.0;
    for (const jmath_vect &p : points) {
        const jmath_vect q = mapped(p);
        for (int output = 0; output < 2; ++output) {
            const long double d = (output == 0 ? q.x : q.y) - reference.value(output, p);
            const double ad = static_cast<double>(std::fabs(d));
            if (!(ad <= e)) e = ad;
        }
    }
    return e;
}

// What the double fit in shifted coordinates achieves against the reference.
double doubleFloor(const std::vector<jmath_vect> &points, const Reference &reference, const DoubleFit &fit) {
    return worst(points, reference, [&](jmath_vect p) {
        return jmath_vect{fit.value(0, p), fit.value(1, p)};
    });
}

struct FarCase {
    int order;
    double origin;
};

class PolyFar : public ::testing::TestWithParam<FarCase> {
  protected:
    const FarSet set = farSet(GetParam().origin);
    const Pairs &pairs = set.pairs;
    const Reference forward{pairs.src, pairs.dst, GetParam().order, set.srcOrigin, set.dstOrigin};
    const DoubleFit forwardDouble{pairs.src, pairs.dst, GetParam().order, set.srcOrigin, set.dstOrigin};
};

TEST_P(PolyFar, ArrayFitLosesNoMoreThanRawCoefficientsMust) {
    const int order = GetParam().order;
    double *coefs = nullptr;
    ASSERT_GE(jmath_xformPolyFit_(pairs.dst.data(), pairs.src.data(), pairs.count(), order, &coefs, nullptr), 0);
    const std::vector<double> rounded = forward.raw();
    const double fitted = worst(pairs.src, forward, [&](jmath_vect p) { return polytest::mapArray(coefs, order, p); });
    const double rawFloor =
        worst(pairs.src, forward, [&](jmath_vect p) { return polytest::mapArray(rounded.data(), order, p); });
    const double floor = std::max(rawFloor, doubleFloor(pairs.src, forward, forwardDouble));
    jsys_memory_free_internal(&coefs);
    EXPECT_LE(fitted, kFloorFactor * floor) << "raw floor " << rawFloor;
}

TEST_P(PolyFar, ObjectAndItsInverseMapAsTheExactFitsDo) {
    const int order = GetParam().order;
    Fitted f(pairs, order);
    ASSERT_GE(f.result(), 0);
    EXPECT_LE(worst(pairs.src, forward, [&](jmath_vect p) { return mapObject(f.get(), p); }),
              kFloorFactor * doubleFloor(pairs.src, forward, forwardDouble));
    if (order == 1) return;  // the exact inverse of the affine map, no reverse fit
    const Reference reverse{pairs.dst, pairs.src, order, set.dstOrigin, set.srcOrigin};
    const DoubleFit reverseDouble{pairs.dst, pairs.src, order, set.dstOrigin, set.srcOrigin};
    polytest::Poly inverse;
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    EXPECT_LE(worst(pairs.dst, reverse, [&](jmath_vect p) { return mapObject(inverse.get(), p); }),
              kFloorFactor * doubleFloor(pairs.dst, reverse, reverseDouble));
}

TEST_P(PolyFar, LinearisationIsTheExactFitsTangent) {
    const int order = GetParam().order;
    Fitted f(pairs, order);
    ASSERT_GE(f.result(), 0);
    double fitted = 0.0, best = 0.0, size = 0.0;
    for (const jmath_vect &at : pairs.src) {
        jmath_xformLinear l;
        ASSERT_EQ(jmath_xformPoly_getLinearXform(f.get(), &at, &l), JMATH_OK);
        const double jacobian[2][2] = {{l.matrix.a00, l.matrix.a01}, {l.matrix.a10, l.matrix.a11}};
        for (int output = 0; output < 2; ++output) {
            for (int column = 0; column < 2; ++column) {
                const long double exact = forward.derivative(output, column == 0, at);
                const double d = static_cast<double>(std::fabs(jacobian[output][column] - exact));
                if (!(d <= fitted)) fitted = d;  // NaN sticks
                best = std::max(best, static_cast<double>(std::fabs(forwardDouble.derivative(output, column == 0, at) -
                                                                    exact)));
                size = std::max(size, static_cast<double>(std::fabs(exact)));
            }
        }
        // The tangent map reproduces the mapping at its point.
        jmath_vect tangent;
        jmath_xformLinear_mapPoint(&l, &at, &tangent);
        const jmath_vect value = mapObject(f.get(), at);
        const double scale = std::fabs(at.x) + std::fabs(at.y) + std::fabs(value.x) + std::fabs(value.y);
        EXPECT_LE(std::fabs(tangent.x - value.x), kTangentUlps * kEps * scale) << "at " << at.x << ", " << at.y;
        EXPECT_LE(std::fabs(tangent.y - value.y), kTangentUlps * kEps * scale) << "at " << at.x << ", " << at.y;
    }
    EXPECT_LE(fitted, kFloorFactor * std::max(best, kEps * size));
}

std::vector<FarCase> farCases() {
    std::vector<FarCase> cases;
    for (const double origin : {0.0, 1e3, 1e6, 1e7})
        for (int order = 1; order <= 5; ++order) cases.push_back({order, origin});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OrdersAndOrigins, PolyFar, ::testing::ValuesIn(farCases()), [](const auto &p) {
    return "Order" + std::to_string(p.param.order) + "At" + std::to_string(static_cast<long>(p.param.origin));
});

// An object fitted far out keeps its frames through every operation: its
// copies, clones and inverses map exactly as it and its inverse do, one
// point at a time and in a batch, and inverting it twice gives it back.
TEST(PolyFarObject, CopiesHandlesBatchesAndInversesKeepTheFrames) {
    const FarSet set = farSet(1e7);
    Fitted f(set.pairs, 5);
    ASSERT_GE(f.result(), 0);
    polytest::Poly copy, inverse, twice;
    ASSERT_GE(jmath_xformPoly_assign(copy.get(), f.get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(f.get(), inverse.get()), 0);
    ASSERT_GE(jmath_xformPoly_getInverse(inverse.get(), twice.get()), 0);
    int32_t isEqual = 0;
    EXPECT_EQ(jmath_xformPoly_compareEqual(twice.get(), f.get(), &isEqual), JMATH_OK);
    EXPECT_EQ(isEqual, 1);

    orbtest::Handle clone, inverted;
    ASSERT_GE(jmath_xformPtrh_constructPoly(clone.get(), f.get()), 0);
    ASSERT_GE(jmath_xform_getInverseIntoHandle(&f->base, inverted.get()), 0);
    std::vector<jmath_vect> batch(set.pairs.src.size());
    ASSERT_GE(jmath_xformPoly_mapPoints(f.get(), set.pairs.src.data(), batch.data(), set.pairs.count(), nullptr), 0);
    for (int i = 0; i < set.pairs.count(); ++i) {
        const jmath_vect p = set.pairs.src[i], q = set.pairs.dst[i];
        const jmath_vect mapped = mapObject(f.get(), p), back = mapObject(inverse.get(), q);
        jmath_vect viaClone, viaInverted;
        ASSERT_GE(jmath_xform_mapPoint(clone.held(), &p, &viaClone), 0);
        ASSERT_GE(jmath_xform_mapPoint(inverted.held(), &q, &viaInverted), 0);
        for (const jmath_vect &same : {mapObject(copy.get(), p), viaClone, batch[i]}) {
            EXPECT_EQ(same.x, mapped.x) << "pair " << i;
            EXPECT_EQ(same.y, mapped.y) << "pair " << i;
        }
        EXPECT_EQ(viaInverted.x, back.x) << "pair " << i;
        EXPECT_EQ(viaInverted.y, back.y) << "pair " << i;
    }
}

}  // namespace
