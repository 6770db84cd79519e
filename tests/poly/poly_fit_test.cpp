// The decomposition on its own (against Eigen and by reconstruction), and
// the least-squares fit: Eigen's minimum-norm solution of the same problem,
// exact polynomial data, rank-deficient configurations, bad input and
// allocation failures.

#include "faults.h"
#include "polySupport.h"

#include "poly/svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using polytest::arraySize;
using polytest::kEps;
using polytest::kInf;
using polytest::kNaN;
using polytest::monomials;
using polytest::Pairs;

// Backward error of a Householder-and-Givens decomposition: a modest
// multiple of n eps times the norm of A.
constexpr double kSvdUlpsPerColumn = 20.0;
// Coefficients of a well-conditioned fit agree with another backward-stable
// solver's to this relative (norm-wise, in the scaled basis).
constexpr double kAgreement = 1e-9;
// Residuals of exact polynomial data: rounding of the evaluation and of the
// solve, a few hundred ulps of the target magnitude at order 5.
constexpr double kExactResidualUlps = 512.0;
// An affine fit through exact data: the solve's rounding, a few dozen ulps
// of the largest coefficient or target.
constexpr double kAffineUlps = 64.0;
// Outputs of the same fit at shifted coordinates: a few ulps of the offset.
constexpr double kShiftUlps = 16.0;
// Six pairs interpolated at order 2 from points within 2 of the origin: the
// 6 x 6 system has a condition number near 1e3.
constexpr double kInterpolation = 1e-10;

// ---- The decomposition ----------------------------------------------------------------

// A 1-based matrix from orbsys, released when the keeper goes.
class Matrix {
  public:
    Matrix(int rows, int columns) : rows_(rows), columns_(columns) {
        EXPECT_EQ(orbnlxf::xformPoly_allocMatrix(rows, columns, &m_), JMATH_OK);
    }
    ~Matrix() { jsys_memory_free_internal(&m_); }
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;
    double **get() { return m_; }
    double &operator()(int i, int j) { return m_[i][j]; }
    Eigen::MatrixXd toEigen() const {
        Eigen::MatrixXd e(rows_, columns_);
        for (int i = 1; i <= rows_; ++i)
            for (int j = 1; j <= columns_; ++j) e(i - 1, j - 1) = m_[i][j];
        return e;
    }

  private:
    int rows_, columns_;
    double **m_ = nullptr;
};

struct SvdCase {
    const char *name;
    int m, n;
    double scale;        // of the entries
    int rank;            // columns beyond it are combinations of the first ones
};

class PolySvd : public ::testing::TestWithParam<SvdCase> {};

TEST_P(PolySvd, ReconstructsTheMatrixWithOrthonormalFactorsAndEigensValues) {
    const SvdCase c = GetParam();
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix a(c.m, c.n), v(c.n, c.n);
    std::vector<double> w(c.n + 1);
    for (int i = 1; i <= c.m; ++i) {
        for (int j = 1; j <= c.rank; ++j) a(i, j) = c.scale * u(rng);
        for (int j = c.rank + 1; j <= c.n; ++j) a(i, j) = 0.5 * a(i, j - c.rank) - 0.25 * a(i, 1 + (j % c.rank));
    }
    const Eigen::MatrixXd original = a.toEigen();
    ASSERT_EQ(orbnlxf::xformPoly_svdDecompose(a.get(), c.m, c.n, w.data(), v.get()), JMATH_OK);

    const Eigen::MatrixXd uu = a.toEigen(), vv = v.toEigen();
    Eigen::VectorXd ww(c.n);
    for (int j = 0; j < c.n; ++j) ww(j) = w[j + 1];
    const double norm = original.norm();
    const double tol = kSvdUlpsPerColumn * c.n * kEps;
    EXPECT_LE((uu * ww.asDiagonal() * vv.transpose() - original).norm(), tol * norm);
    EXPECT_LE((uu.transpose() * uu - Eigen::MatrixXd::Identity(c.n, c.n)).norm(), tol);
    EXPECT_LE((vv.transpose() * vv - Eigen::MatrixXd::Identity(c.n, c.n)).norm(), tol);
    EXPECT_GE(ww.minCoeff(), 0.0);

    std::vector<double> ours(ww.data(), ww.data() + c.n);
    std::sort(ours.rbegin(), ours.rend());
    const Eigen::VectorXd reference = Eigen::JacobiSVD<Eigen::MatrixXd>(original).singularValues();
    for (int j = 0; j < c.n; ++j) EXPECT_NEAR(ours[j], reference(j), tol * reference(0)) << "value " << j;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PolySvd,
                         ::testing::Values(SvdCase{"Square3", 3, 3, 1.0, 3}, SvdCase{"Tall10x3", 10, 3, 1.0, 3},
                                           SvdCase{"Tall200x21", 200, 21, 1.0, 21},
                                           SvdCase{"Tiny50x10", 50, 10, 1e-150, 10},
                                           SvdCase{"Huge50x10", 50, 10, 1e150, 10},
                                           SvdCase{"RankFourOfTen", 40, 10, 1.0, 4},
                                           SvdCase{"RankOneOfSix", 30, 6, 1.0, 1}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PolySvdEdges, ZeroColumnsGiveZeroValuesAndUnitVectors) {
    Matrix a(5, 3), v(3, 3);
    std::vector<double> w(4);
    for (int i = 1; i <= 5; ++i) {
        a(i, 1) = i;
        a(i, 2) = 0.0;
        a(i, 3) = 0.0;
    }
    ASSERT_EQ(orbnlxf::xformPoly_svdDecompose(a.get(), 5, 3, w.data(), v.get()), JMATH_OK);
    std::vector<double> values(w.begin() + 1, w.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values[0], 0.0);
    EXPECT_EQ(values[1], 0.0);
    EXPECT_NEAR(values[2], std::sqrt(55.0), kSvdUlpsPerColumn * 3 * kEps * std::sqrt(55.0));
}

TEST(PolySvdEdges, NonFiniteEntriesAreRefused) {
    for (const double bad : {kNaN, kInf, -kInf}) {
        Matrix a(6, 3), v(3, 3);
        std::vector<double> w(4);
        for (int i = 1; i <= 6; ++i)
            for (int j = 1; j <= 3; ++j) a(i, j) = i * j;
        a(4, 2) = bad;
        EXPECT_EQ(orbnlxf::xformPoly_svdDecompose(a.get(), 6, 3, w.data(), v.get()), JMATH_ERR_BAD_POINTS) << bad;
    }
}

TEST(PolySvdEdges, WorkStorageFailuresAreReportedAndGivenBack) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> entries(30 * 6);
    for (double &e : entries) e = u(rng);
    Matrix a(30, 6), v(6, 6);
    std::vector<double> w(7), b(31, 1.0), x(7);
    orbtest::expectAllocationFailuresHandled([&] {
        for (int i = 1; i <= 30; ++i)
            for (int j = 1; j <= 6; ++j) a(i, j) = entries[(i - 1) * 6 + j - 1];
        int32_t r = orbnlxf::xformPoly_svdDecompose(a.get(), 30, 6, w.data(), v.get());
        if (r >= 0) r = orbnlxf::xformPoly_svdBackSubstitute(a.get(), w.data(), v.get(), 30, 6, b.data(), x.data());
        return r;
    });
}

// ---- The fit against Eigen and against exact data -----------------------------------------

// Owns the caller's block of a fit.
class Block {
  public:
    Block() = default;
    ~Block() { jsys_memory_free_internal(&p_); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    double **address() { return &p_; }
    double *get() const { return p_; }
    double operator[](int i) const { return p_[i]; }

  private:
    double *p_ = nullptr;
};

int32_t fit(const Pairs &p, int order, Block *block, int32_t *size = nullptr) {
    return jmath_xformPolyFit_(p.dst.data(), p.src.data(), p.count(), order, block->address(), size);
}

Pairs uniformPairs(int count, double lo, double hi, unsigned seed, jmath_vect (*f)(jmath_vect)) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    Pairs p;
    for (int i = 0; i < count; ++i) {
        const jmath_vect s{u(rng), u(rng)};
        p.src.push_back(s);
        p.dst.push_back(f(s));
    }
    return p;
}

// A smooth non-polynomial map for least-squares residuals that are not 0.
jmath_vect wavy(jmath_vect p) { return jmath_vect{p.x + 0.1 * std::sin(p.y), p.y - 0.2 * std::cos(0.5 * p.x)}; }
jmath_vect wavyThousands(jmath_vect p) {
    return jmath_vect{p.x + 3.0 * std::sin(p.y * 1e-3), 0.9 * p.y - 5.0 * std::cos(p.x * 2e-3)};
}

struct EigenCase {
    const char *name;
    int order;
    int count;
    double lo, hi;
    jmath_vect (*map)(jmath_vect);
};

class PolyFitEigen : public ::testing::TestWithParam<EigenCase> {};

TEST_P(PolyFitEigen, CoefficientsAgreeWithEigensMinimumNormSolution) {
    const EigenCase c = GetParam();
    const Pairs p = uniformPairs(c.count, c.lo, c.hi, 11u + c.order, c.map);
    Block block;
    int32_t size = 0;
    ASSERT_GE(fit(p, c.order, &block, &size), 0);
    EXPECT_EQ(size, arraySize(c.order));
    EXPECT_EQ(block[0], 0.0);
    double s = 0.0;
    const Eigen::MatrixXd reference = polytest::eigenScaledSolution(p, c.order, &s);
    EXPECT_LE(polytest::relativeScaledDifference(block.get(), reference, c.order, s), kAgreement);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PolyFitEigen,
    ::testing::Values(EigenCase{"Order1NearOne", 1, 50, -1.0, 1.0, wavy}, EigenCase{"Order2NearOne", 2, 50, -1.0, 1.0, wavy},
                      EigenCase{"Order3NearOne", 3, 100, -1.0, 1.0, wavy},
                      EigenCase{"Order4NearOne", 4, 200, -1.0, 1.0, wavy},
                      EigenCase{"Order5NearOne", 5, 300, -1.0, 1.0, wavy},
                      EigenCase{"Order1Thousands", 1, 50, -3000.0, 3000.0, wavyThousands},
                      EigenCase{"Order3Thousands", 3, 200, -3000.0, 3000.0, wavyThousands},
                      EigenCase{"Order5Thousands", 5, 300, -3000.0, 3000.0, wavyThousands}),
    [](const auto &p) { return std::string(p.param.name); });

// Rank-deficient configurations: the minimum-norm solution in the frames of
// the two point sets, which Eigen's SVD solve with the same rank limit in
// those frames also gives.
struct DeficientCase {
    const char *name;
    int order;
    Pairs pairs;
};

Pairs onALine(int count) {
    Pairs p;
    for (int i = 0; i < count; ++i) {
        const double t = -1.0 + 2.0 * i / (count - 1);
        const jmath_vect s{t, 2.0 * t + 0.5};
        p.src.push_back(s);
        p.dst.push_back(wavy(s));
    }
    return p;
}

// Fewer distinct points than monomials, each repeated with different targets.
Pairs repeated(int distinct, int copies) {
    Pairs p;
    for (int k = 0; k < copies; ++k) {
        for (int i = 0; i < distinct; ++i) {
            const jmath_vect s{std::cos(1.3 * i) * (1.0 + 0.1 * i), std::sin(0.7 * i) - 0.2 * i};
            p.src.push_back(s);
            p.dst.push_back(jmath_vect{wavy(s).x + 0.01 * k, wavy(s).y - 0.02 * k});
        }
    }
    return p;
}

class PolyFitDeficient : public ::testing::TestWithParam<DeficientCase> {};

TEST_P(PolyFitDeficient, GivesTheMinimumNormSolution) {
    const DeficientCase &c = GetParam();
    Block block;
    ASSERT_GE(fit(c.pairs, c.order, &block), 0);
    const polytest::FramedSolution reference = polytest::eigenFramedSolution(c.pairs, c.order);
    EXPECT_LE(polytest::relativeFramedDifference(block.get(), c.order, reference), kAgreement);
}

// The minimum-norm choice does not depend on where the points lie: the same
// configuration shifted by an exactly representable offset (sources and
// targets alike) gives the shifted polynomial. Compared through the object,
// which holds the fit in the frames: raw arrays far out round by more than
// the difference looked for.
TEST_P(PolyFitDeficient, IsTheSameWhereverThePointsLie) {
    const DeficientCase &c = GetParam();
    const polytest::FramedSolution reference = polytest::eigenFramedSolution(c.pairs, c.order);
    const polytest::Fitted here(c.pairs, c.order);
    ASSERT_GE(here.result(), 0);
    for (const double offset : {1024.0, -65536.0}) {
        Pairs shifted = c.pairs;
        for (jmath_vect &q : shifted.src) q = {q.x + offset, q.y + offset};
        for (jmath_vect &q : shifted.dst) q = {q.x + offset, q.y + offset};
        const polytest::Fitted there(shifted, c.order);
        ASSERT_GE(there.result(), 0);
        double difference = 0.0, size = 0.0;
        for (int i = 0; i <= 8; ++i) {
            // Across the frame's square, off the data.
            const jmath_vect p{reference.src.cx + reference.src.scale * (i / 4.0 - 1.0),
                               reference.src.cy - reference.src.scale * (i / 4.0 - 1.0)};
            const jmath_vect a = polytest::mapObject(here.get(), p);
            const jmath_vect b = polytest::mapObject(there.get(), {p.x + offset, p.y + offset});
            for (const double d : {std::fabs(a.x - (b.x - offset)), std::fabs(a.y - (b.y - offset))}) {
                if (!(d <= difference)) difference = d;
            }
            size = std::max({size, std::fabs(a.x), std::fabs(a.y)});
        }
        // The shifted sources round by an ulp of the offset, and the output
        // carries the rounding of the shifted coordinates.
        EXPECT_LE(difference, kAgreement * size + kShiftUlps * kEps * std::fabs(offset)) << "offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PolyFitDeficient,
                         ::testing::Values(DeficientCase{"Order2OnALine", 2, onALine(20)},
                                           DeficientCase{"Order5OnALine", 5, onALine(40)},
                                           DeficientCase{"Order3SixDistinctPointsTwice", 3, repeated(6, 2)},
                                           DeficientCase{"Order5TenDistinctPointsThrice", 5, repeated(10, 3)}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PolyFit, SourcesOnTheXAxisGiveExactlyZeroYCoefficients) {
    Pairs p;
    for (int i = 0; i < 7; ++i) {
        p.src.push_back({i - 3.0, 0.0});
        p.dst.push_back({2.0 * i + 1.0, 0.5 * i - 4.0});
    }
    Block block;
    ASSERT_GE(fit(p, 1, &block), 0);
    EXPECT_EQ(block[5], 0.0);
    EXPECT_EQ(block[6], 0.0);
    EXPECT_NEAR(block[3], 2.0, kAffineUlps * kEps * 2.0);
    EXPECT_NEAR(block[4], 0.5, kAffineUlps * kEps * 2.0);
}

TEST(PolyFit, ThreePairsGiveTheAffineMapThroughThem) {
    const Pairs p{{{1.0, 1.0}, {4.0, 2.0}, {2.0, 5.0}}, {{10.0, -3.0}, {16.5, 1.0}, {8.0, 4.5}}};
    Block block;
    ASSERT_GE(fit(p, 1, &block), 0);
    for (int i = 0; i < 3; ++i) {
        const jmath_vect q = polytest::mapArray(block.get(), 1, p.src[i]);
        EXPECT_NEAR(q.x, p.dst[i].x, kAffineUlps * kEps * 20.0);
        EXPECT_NEAR(q.y, p.dst[i].y, kAffineUlps * kEps * 20.0);
    }
}

TEST(PolyFit, SixPairsInGeneralPositionAreInterpolatedAtOrderTwo) {
    const Pairs p = uniformPairs(6, -2.0, 2.0, 8, wavy);
    Block block;
    ASSERT_GE(fit(p, 2, &block), 0);
    for (int i = 0; i < 6; ++i) {
        const jmath_vect q = polytest::mapArray(block.get(), 2, p.src[i]);
        EXPECT_NEAR(q.x, p.dst[i].x, kInterpolation);
        EXPECT_NEAR(q.y, p.dst[i].y, kInterpolation);
    }
}

// Exact data of a known polynomial, at every order and in two coordinate
// ranges: the coefficients come back and the residuals are at rounding level.
struct ExactCase {
    int order;
    double centre, halfWidth;
};

class PolyFitExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(PolyFitExact, KnownPolynomialComesBack) {
    const ExactCase c = GetParam();
    std::mt19937_64 rng(77u + c.order);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double s = std::fabs(c.centre) + c.halfWidth;
    // Coefficients of order 1 in the scaled basis, taken to raw coordinates.
    std::vector<double> truth(arraySize(c.order), 0.0);
    for (int j = 1; j <= monomials(c.order); ++j) {
        const double unscale = static_cast<double>(polytest::power(1.0 / s, polytest::degreeOf(j)));
        truth[2 * j - 1] = s * u(rng) * unscale;
        truth[2 * j] = s * u(rng) * unscale;
    }
    Pairs p;
    for (int i = 0; i < 3 * monomials(c.order); ++i) {
        const jmath_vect q{c.centre + c.halfWidth * u(rng), c.centre + c.halfWidth * u(rng)};
        p.src.push_back(q);
        p.dst.push_back({static_cast<double>(polytest::plainSum(truth.data(), c.order, 0, q.x, q.y)),
                         static_cast<double>(polytest::plainSum(truth.data(), c.order, 1, q.x, q.y))});
    }
    Block block;
    ASSERT_GE(fit(p, c.order, &block), 0);
    double target = 0.0, scale = 0.0;
    for (const jmath_vect &d : p.dst) target = std::max({target, std::fabs(d.x), std::fabs(d.y)});
    for (const jmath_vect &q : p.src) scale = std::max({scale, std::fabs(q.x), std::fabs(q.y)});
    for (int i = 0; i < p.count(); ++i) {
        const jmath_vect q = polytest::mapArray(block.get(), c.order, p.src[i]);
        ASSERT_LE(std::fabs(q.x - p.dst[i].x), kExactResidualUlps * kEps * target) << "pair " << i;
        ASSERT_LE(std::fabs(q.y - p.dst[i].y), kExactResidualUlps * kEps * target) << "pair " << i;
    }
    // The coefficients, compared where the problem is well conditioned: in
    // the basis scaled by the largest source coordinate.
    Eigen::MatrixXd scaledTruth(monomials(c.order), 2);
    for (int j = 1; j <= monomials(c.order); ++j) {
        const double sd = static_cast<double>(polytest::power(scale, polytest::degreeOf(j)));
        scaledTruth(j - 1, 0) = truth[2 * j - 1] * sd;
        scaledTruth(j - 1, 1) = truth[2 * j] * sd;
    }
    EXPECT_LE(polytest::relativeScaledDifference(block.get(), scaledTruth, c.order, scale), kAgreement);
}

INSTANTIATE_TEST_SUITE_P(Orders, PolyFitExact,
                         ::testing::Values(ExactCase{1, 0.0, 1.0}, ExactCase{2, 0.0, 1.0}, ExactCase{3, 0.0, 1.0},
                                           ExactCase{4, 0.0, 1.0}, ExactCase{5, 0.0, 1.0},
                                           ExactCase{1, 0.0, 4000.0}, ExactCase{3, 0.0, 4000.0},
                                           ExactCase{5, 0.0, 4000.0}, ExactCase{3, 2000.0, 1000.0}),
                         [](const auto &p) {
                             return "Order" + std::to_string(p.param.order) + "Around" +
                                    std::to_string(static_cast<int>(p.param.centre)) + "Width" +
                                    std::to_string(static_cast<int>(p.param.halfWidth));
                         });

// ---- Bad input ------------------------------------------------------------------------------

// What the caller's block holds after a failed fit.
enum class BlockAfter { Untouched, Zeroed, Computed };

struct BadFitCase {
    const char *name;
    int order;
    int count;
    void (*spoil)(Pairs &);
    int32_t expected;
    BlockAfter block;
};

void none(Pairs &) {}
void srcXNaN(Pairs &p) { p.src[3].x = kNaN; }
void srcYPlusInf(Pairs &p) { p.src[5].y = kInf; }
void srcXMinusInf(Pairs &p) { p.src[2].x = -kInf; }
void allSourcesAtOrigin(Pairs &p) {
    for (jmath_vect &s : p.src) s = {0.0, 0.0};
}
void dstXNaN(Pairs &p) { p.dst[4].x = kNaN; }
void dstYPlusInf(Pairs &p) { p.dst[1].y = kInf; }
void dstXMinusInf(Pairs &p) { p.dst[0].x = -kInf; }
// Sources within 1e-3 of the origin and targets of magnitude 1e306: the
// scaled solution is finite, the slope in raw coordinates is 1000 times it
// and overflows, to -inf for X and +inf for Y.
void slopeOverflows(Pairs &p) {
    for (int i = 0; i < p.count(); ++i) {
        p.src[i] = {1e-3 * (-1.0 + 2.0 * i / (p.count() - 1.0)), 0.6e-3 * std::sin(i)};
        p.dst[i] = {-1e306 * (p.src[i].x / 1e-3), 1e306 * (p.src[i].x / 1e-3)};
    }
}
void minusInfOnly(Pairs &p) {
    slopeOverflows(p);
    for (jmath_vect &d : p.dst) d.y = 0.0;
}
void huge(Pairs &p) {
    for (jmath_vect &s : p.src) s = {s.x * 1e150, s.y * 1e150};
}
void sourceAtOriginAmongOthers(Pairs &p) { p.src[0] = {0.0, 0.0}; }

class PolyFitBadInput : public ::testing::TestWithParam<BadFitCase> {};

TEST_P(PolyFitBadInput, GivesItsCodeAndLeavesTheBlockAsDocumented) {
    const BadFitCase c = GetParam();
    Pairs p = uniformPairs(std::max(c.count, 1), -1.0, 1.0, 21, wavy);
    c.spoil(p);
    // The caller's block: 5 entries of 42.0, replaced only when the fit writes.
    Block block;
    ASSERT_EQ(jsys_memory_alloc_internal(5 * sizeof(double), block.address()), JSYS_OK);
    for (int i = 0; i < 5; ++i) (*block.address())[i] = 42.0;
    const double *before = block.get();
    int32_t size = -1;
    // Counts below the minimum are refused before the arrays are read.
    const bool arrays = c.count >= monomials(std::clamp(c.order, 1, 5));
    const int32_t r = jmath_xformPolyFit_(arrays ? p.dst.data() : nullptr, arrays ? p.src.data() : nullptr, c.count,
                                          c.order, block.address(), &size);
    EXPECT_EQ(r, c.expected);
    switch (c.block) {
        case BlockAfter::Untouched:
            EXPECT_EQ(block.get(), before);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], 42.0);
            EXPECT_EQ(size, -1);
            break;
        case BlockAfter::Zeroed:
            ASSERT_EQ(size, arraySize(c.order));
            for (int i = 0; i < size; ++i) EXPECT_EQ(block[i], 0.0) << "entry " << i;
            break;
        case BlockAfter::Computed: {
            ASSERT_EQ(size, arraySize(c.order));
            bool nonFinite = false;
            for (int i = 1; i < size; ++i) nonFinite = nonFinite || !std::isfinite(block[i]);
            EXPECT_TRUE(nonFinite) << "the computed values stay in the block";
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PolyFitBadInput,
    ::testing::Values(
        BadFitCase{"OrderZero", 0, 20, none, JMATH_ERR_BAD_ORDER, BlockAfter::Untouched},
        BadFitCase{"OrderMinusOne", -1, 20, none, JMATH_ERR_BAD_ORDER, BlockAfter::Untouched},
        BadFitCase{"OrderSix", 6, 40, none, JMATH_ERR_UNSUPPORTED, BlockAfter::Untouched},
        BadFitCase{"CountZero", 3, 0, none, JMATH_ERR_FEW_POINTS_FOR_ORDER, BlockAfter::Untouched},
        BadFitCase{"CountNegative", 3, -4, none, JMATH_ERR_FEW_POINTS_FOR_ORDER, BlockAfter::Untouched},
        BadFitCase{"CountOneBelowOrder5", 5, 20, none, JMATH_ERR_FEW_POINTS_FOR_ORDER, BlockAfter::Untouched},
        BadFitCase{"SourceXNaN", 3, 30, srcXNaN, JMATH_ERR_BAD_POINTS, BlockAfter::Untouched},
        BadFitCase{"SourceYPlusInf", 3, 30, srcYPlusInf, JMATH_ERR_BAD_POINTS, BlockAfter::Untouched},
        BadFitCase{"SourceXMinusInf", 3, 30, srcXMinusInf, JMATH_ERR_BAD_POINTS, BlockAfter::Untouched},
        BadFitCase{"AllSourcesAtTheOrigin", 2, 30, allSourcesAtOrigin, JMATH_ERR_BAD_POINTS, BlockAfter::Untouched},
        BadFitCase{"TargetXNaN", 3, 30, dstXNaN, JMATH_ERR_BAD_POINTS, BlockAfter::Computed},
        BadFitCase{"TargetYPlusInf", 3, 30, dstYPlusInf, JMATH_ERR_BAD_POINTS, BlockAfter::Computed},
        BadFitCase{"TargetXMinusInf", 3, 30, dstXMinusInf, JMATH_ERR_BAD_POINTS, BlockAfter::Computed},
        BadFitCase{"SlopeOverflowsToPlusAndMinusInf", 1, 30, slopeOverflows, JMATH_ERR_BAD_POINTS,
                   BlockAfter::Computed},
        BadFitCase{"SlopeOverflowsToMinusInfOnly", 1, 30, minusInfOnly, JMATH_ERR_BAD_POINTS, BlockAfter::Computed},
        BadFitCase{"HugeCoordinatesOverflowTheCubes", 3, 30, huge, JMATH_ERR_BAD_POINTS, BlockAfter::Zeroed}),
    [](const auto &p) { return std::string(p.param.name); });

struct GoodEdgeCase {
    const char *name;
    int order;
    int count;
    void (*spoil)(Pairs &);
};

class PolyFitAccepts : public ::testing::TestWithParam<GoodEdgeCase> {};

TEST_P(PolyFitAccepts, AndReproducesTheDataAsEigenDoes) {
    const GoodEdgeCase c = GetParam();
    Pairs p = uniformPairs(c.count, -1.0, 1.0, 31, wavy);
    c.spoil(p);
    Block block;
    ASSERT_GE(fit(p, c.order, &block), 0);
    double s = 0.0;
    const Eigen::MatrixXd reference = polytest::eigenScaledSolution(p, c.order, &s);
    EXPECT_LE(polytest::relativeScaledDifference(block.get(), reference, c.order, s), kAgreement);
}

INSTANTIATE_TEST_SUITE_P(Table, PolyFitAccepts,
                         ::testing::Values(GoodEdgeCase{"ExactlyTheMonomialCount", 5, 21, none},
                                           GoodEdgeCase{"ASourceAtTheOrigin", 3, 30, sourceAtOriginAmongOthers},
                                           GoodEdgeCase{"HugeCoordinatesAtOrderTwo", 2, 30, huge}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PolyFit, ReusesAndResizesAnEarlierBlock) {
    const Pairs p = uniformPairs(40, -1.0, 1.0, 41, wavy);
    Block block;
    int32_t size = 0;
    ASSERT_GE(fit(p, 5, &block, &size), 0);
    EXPECT_EQ(size, 43);
    ASSERT_GE(fit(p, 2, &block, &size), 0);
    EXPECT_EQ(size, 13);
    Block fresh;
    ASSERT_GE(fit(p, 2, &fresh), 0);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(block[i], fresh[i]) << "entry " << i;
}

// ---- Allocation failures --------------------------------------------------------------------

TEST(PolyFitFaults, EveryAllocationFailureIsReportedAndGivenBack) {
    const Pairs p = uniformPairs(40, -1.0, 1.0, 51, wavy);
    orbtest::expectAllocationFailuresHandled([&] {
        double *block = nullptr;
        const int32_t r = jmath_xformPolyFit_(p.dst.data(), p.src.data(), p.count(), 4, &block, nullptr);
        jsys_memory_free_internal(&block);
        return r;
    });
    // Into an earlier block of the caller's, which stays the caller's on
    // failure whatever size it was left at.
    Block earlier;
    ASSERT_EQ(jsys_memory_alloc_internal(3 * sizeof(double), earlier.address()), JSYS_OK);
    orbtest::expectAllocationFailuresHandled(
        [&] { return jmath_xformPolyFit_(p.dst.data(), p.src.data(), p.count(), 4, earlier.address(), nullptr); });
}

}  // namespace
