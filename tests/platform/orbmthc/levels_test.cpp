// Every instruction-set level this build compiled, held against the
// baseline: each dispatched kernel on the same inputs must give the same
// result code, the same shapes, and values that differ by rounding only
// (the wider levels sum in other orders and fuse multiply-adds). Levels the
// processor cannot run are skipped; the baseline against itself checks the
// table's wiring (every slot reaches the kernel of its name).

#include "matrices.h"

#include <orbmthc/orbmthc_testing.h>
#include <orbsys/orbsys.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;
using orbtest::randomMatrix;
using orbtest::relativeError;

// Relative (Frobenius) difference allowed between two levels, per unit of
// the output's order times DBL_EPSILON times the condition of the problem
// (below 1e3 for every case here): both are backward stable, only their
// rounding differs.
constexpr double kLevelFactor = 16.0;
constexpr double kCaseCondition = 1e3;

// What one kernel call gives: its code and every output matrix.
struct Outcome {
    // Outputs are pushed in a fixed order by the case's lambda, so index i means the same matrix
    // on both levels. The code is kept next to the matrices because a failing kernel must fail
    // alike everywhere.
    int32_t code = 0;
    std::vector<Dense> outputs;
};

// The lambda in run is called twice, on the baseline's table and on the tested level's. It builds
// its kernel inputs anew inside the call, because kernels such as LU overwrite their arguments and
// a shared input would reach the second call already changed.
struct KernelCase {
    std::string name;
    Eigen::Index order;  // scales the tolerance
    std::function<Outcome(const orbmthc_levelKernels &)> run;
};

// A symmetric positive definite matrix with condition about 100.
Dense spd(Eigen::Index n, uint32_t seed) {
    // a * a^T / n has no negative eigenvalue and the added identity lifts each one by 1, so the
    // smallest is at least 1 and the matrix is positive definite for whatever seed.
    const Dense a = randomMatrix(n, n, seed);
    return a * a.transpose() / static_cast<double>(n) + Dense::Identity(n, n);
}

// The thin-plate system [K + lambda I, P; P^T, 0] of n random points in the
// unit square: the saddle point matrix the spline inverts.
Dense splineSystem(Eigen::Index n, double lambda, uint32_t seed) {
    // Shifts and halves the random entries, so that -1 becomes 0 and 1 becomes 1.
    const Dense p = (randomMatrix(n, 2, seed).array() + 1.0) * 0.5;
    Dense l = Dense::Zero(n + 3, n + 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) {
            const double d = (p.row(i) - p.row(j)).squaredNorm();
            // d is already the squared distance, so no root is taken: d = 0.25 gives 0.25 * -2 =
            // -0.5. The test d > 0 keeps two coincident points from giving 0 * log2(0), which is
            // NaN and would spread through the inverse. The diagonal holds lambda alone.
            l(i, j) = i == j ? lambda : (d > 0.0 ? d * std::log2(d) : 0.0);
        }
        // The border is written to the column and to the row at once, which keeps the matrix
        // symmetric. Its three columns are x, y and 1, and the 3 x 3 corner stays zero from the
        // initial fill.
        l(i, n) = l(n, i) = p(i, 0);
        l(i, n + 1) = l(n + 1, i) = p(i, 1);
        l(i, n + 2) = l(n + 2, i) = 1.0;
    }
    return l;
}

// Runs a kernel of two inputs and one output. The output is pushed even when the kernel fails, so
// a refused call is also compared by the shape and contents it leaves in an output that started
// empty.
Outcome binary(int32_t (*op)(const jmath_nmmatrix *, const jmath_nmmatrix *, jmath_nmmatrix *), const Dense &a,
               const Dense &b) {
    Matrix ma(a), mb(b), out;
    Outcome o;
    o.code = op(ma.get(), mb.get(), out.get());
    o.outputs.push_back(out.dense());
    return o;
}

std::vector<KernelCase> kernelCases() {
    std::vector<KernelCase> cases;
    // The sizes meet the vector widths of 4 and 8 doubles differently: 7 is below one 8-wide
    // vector, 64 divides evenly by both, and 203 leaves 3 elements over for both (50 * 4 + 3 and
    // 25 * 8 + 3), so the remainder paths run too.
    for (const Eigen::Index n : {Eigen::Index{7}, Eigen::Index{64}, Eigen::Index{203}}) {
        const std::string size = std::to_string(n);
        // a and c are n x (n + 5) and b has the transposed shape, so a * b sums over n + 5 terms.
        // The lambdas below capture these by value, since they run long after this loop iteration
        // has ended.
        const Dense a = randomMatrix(n, n + 5, 1), b = randomMatrix(n + 5, n, 2), c = randomMatrix(n, n + 5, 3);
        // s is symmetric, while the random part added to general breaks the symmetry, so a kernel
        // that read one triangle of it would give another answer.
        const Dense s = spd(n, 4), general = spd(n, 5) + randomMatrix(n, n, 6) * 0.5;
        // Three right-hand sides of length n, stored as rows and not as columns: the solve and LU
        // cases pass this 3 x n matrix together with an n x n system.
        const Dense rhs = randomMatrix(3, n, 7);
        cases.push_back({"multiply" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             return binary(k.multiply, a, b);
                         }});
        cases.push_back({"multiplyT" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             return binary(k.multiplyT, a, c);
                         }});
        cases.push_back({"Tmultiply" + size, n, [=](const orbmthc_levelKernels &k) {
                             return binary(k.Tmultiply, a, c);
                         }});
        cases.push_back({"square" + size, n, [=](const orbmthc_levelKernels &k) {
                             Matrix ma(a), out;
                             Outcome o;
                             o.code = k.square(ma.get(), out.get());
                             o.outputs.push_back(out.dense());
                             return o;
                         }});
        cases.push_back({"TmultiplySymmetric" + size, n, [=](const orbmthc_levelKernels &k) {
                             return binary(k.TmultiplySymmetric, a, c);
                         }});
        cases.push_back({"multiplyMBM" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             Matrix ma(a), mb(randomMatrix(n + 9, n + 2, 8)), out;
                             jmath_nmmatrix_subBlock block;
                             jmath_nmmatrix_subBlock_init(&block);
                             Outcome o;
                             // Read as inclusive bounds, the block is rows 2 to n + 6 and columns
                             // 1 to n. For n = 7 that is rows 2 to 13, 12 rows to match the 12
                             // columns of a, cut from a 16 x 9 matrix with unused rows and columns
                             // on all sides. A kernel that ignored the block's offset or row
                             // stride would give wrong values.
                             o.code = jmath_nmmatrix_subBlock_setRange(&block, mb.get(), 2, static_cast<int32_t>(n) + 6, 1,
                                                                      static_cast<int32_t>(n));
                             // A refused range skips the kernel and leaves its own code in the
                             // outcome, with the output still empty.
                             if (o.code >= 0) o.code = k.multiplyMBM(ma.get(), &block, out.get());
                             o.outputs.push_back(out.dense());
                             return o;
                         }});
        cases.push_back({"LU" + size, n, [=](const orbmthc_levelKernels &k) {
                             Matrix m(general), x(rhs);
                             int32_t *pivots = nullptr;
                             Outcome o;
                             // LU replaces m by its factors and hands back a pivot array that this
                             // case must free. The substitution needs both, so it runs second, and
                             // only if the factorisation succeeded.
                             o.code = k.LU(m.get(), &pivots, 1);
                             if (o.code >= 0) o.code = k.LUbksubOW(m.get(), x.get(), pivots);
                             // Freed after the substitution has read the pivots, and on the
                             // failure path as well.
                             jsys_memory_free_internal(&pivots);
                             // The solution is what gets compared; the factors and the pivots stay
                             // out of the outcome.
                             o.outputs.push_back(x.dense());
                             return o;
                         }});
        cases.push_back({"inverse" + size, n, [=](const orbmthc_levelKernels &k) {
                             Matrix m(general), out;
                             Outcome o;
                             o.code = k.inverse(m.get(), out.get());
                             o.outputs.push_back(out.dense());
                             return o;
                         }});
        for (const int32_t symmetric : {0, 1}) {
            cases.push_back({"solve" + std::string(symmetric ? "Symmetric" : "General") + size, n,
                             [=](const orbmthc_levelKernels &k) {
                                 // The flag and the matrix must agree: symmetric = 1 gets the
                                 // positive definite s, 0 gets the unsymmetric one.
                                 Matrix m(symmetric ? s : general), x;
                                 Matrix b3(rhs);
                                 // Receives the kernel's condition estimate. It is not pushed to
                                 // the outputs, so levels are not held to agree on it.
                                 double rcond = -1.0;
                                 Outcome o;
                                 o.code = k.solve(m.get(), b3.get(), x.get(), symmetric, &rcond, 1e12);
                                 o.outputs.push_back(x.dense());
                                 return o;
                             }});
        }
        cases.push_back({"pseudoInverse" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             Matrix m(a), out;
                             Outcome o;
                             o.code = k.pseudoInverse(m.get(), 1e12, out.get());
                             o.outputs.push_back(out.dense());
                             return o;
                         }});
        cases.push_back({"pseudoSolve" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             // b is (n + 5) x n, so there are more equations than unknowns. The
                             // two right-hand sides are columns of y here, unlike the rows used by
                             // the solve case.
                             Matrix m(b), y(randomMatrix(n + 5, 2, 9)), x;
                             Outcome o;
                             o.code = k.pseudoSolve(m.get(), y.get(), x.get(), 1e12);
                             o.outputs.push_back(x.dense());
                             return o;
                         }});
        cases.push_back({"decompose" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             // The singular vectors' signs are free: compare
                             // the values and the product U S V^T.
                             Matrix m(a), u, sv, v;
                             Outcome o;
                             o.code = k.decompose(m.get(), u.get(), sv.get(), v.get());
                             o.outputs.push_back(sv.dense());
                             // Negating a column of u together with the same column of v leaves
                             // this product as it was, which makes it comparable across levels. It
                             // also shows that sv comes back as a diagonal matrix and not as a
                             // vector of values.
                             o.outputs.push_back(u.dense() * sv.dense() * v.dense().transpose());
                             return o;
                         }});
        cases.push_back({"eigenSymmetric" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             // The eigenvectors' signs are free: compare the
                             // values and the coordinates' magnitudes.
                             const Dense g = randomMatrix(n + 5, n + 5, 5);
                             // g + g^T is symmetric for whatever g. It is in general indefinite,
                             // so the eigenvalues have both signs. The two rows of y are the
                             // vectors to be expressed in the eigenvectors.
                             Matrix m(Dense(g + g.transpose())), y(randomMatrix(2, n + 5, 4)), values, coords;
                             Outcome o;
                             o.code = k.eigenSymmetric(m.get(), y.get(), values.get(), coords.get(), nullptr);
                             o.outputs.push_back(values.dense());
                             o.outputs.push_back(coords.dense().cwiseAbs());
                             return o;
                         }});
        cases.push_back({"tridiagonalSymmetric" + size, n + 5, [=](const orbmthc_levelKernels &k) {
                             // The reduction's reflectors are the same up to
                             // rounding on every level, but a sign may still
                             // turn on a tiny entry: compare magnitudes.
                             const Dense g = randomMatrix(n + 5, n + 5, 6);
                             Matrix m(Dense(g + g.transpose())), border(randomMatrix(n + 5, 3, 7)),
                                 y(randomMatrix(2, n + 5, 8)), form, coords;
                             Outcome o;
                             o.code = k.tridiagonalSymmetric(m.get(), border.get(), y.get(), form.get(), coords.get());
                             o.outputs.push_back(form.dense().cwiseAbs());
                             o.outputs.push_back(coords.dense().cwiseAbs());
                             return o;
                         }});
        for (const double lambda : {0.0, 0.5}) {
            cases.push_back({"saddle" + size + (lambda > 0.0 ? "Smooth" : "Exact"), n,
                             [=](const orbmthc_levelKernels &k) {
                                 // The 3 passed to the kernel below is the border's width, the x,
                                 // y and 1 columns that splineSystem adds. With lambda = 0 the
                                 // diagonal of the upper block is zero too, so elimination cannot
                                 // start from the diagonal without pivoting.
                                 Matrix m(splineSystem(n, lambda, 10)), out;
                                 int32_t dropped = -1;
                                 Outcome o;
                                 o.code = k.inverseSaddlePoint(m.get(), 3, 1e15, out.get(), &dropped);
                                 o.outputs.push_back(out.dense());
                                 // The count is wrapped in a 1 x 1 matrix so that it takes the
                                 // same comparison as the other outputs. The tolerance is far
                                 // below 1, so 2 against an expected 1 fails.
                                 o.outputs.push_back(Dense::Constant(1, 1, dropped));
                                 return o;
                             }});
        }
    }
    // The same codes for the same failures.
    cases.push_back({"inverseSingular", 3, [](const orbmthc_levelKernels &k) {
                         Dense m(3, 3);
                         // The second row is twice the first, so the rank is 2 and there is no
                         // inverse.
                         m << 1, 2, 3, 2, 4, 6, 1, 0, 1;
                         Matrix in(m), out;
                         // The elements of a braced list are evaluated from left to right, so the
                         // kernel has filled out before out.dense() reads it. An ordinary function
                         // call with these two arguments would not promise that order.
                         return Outcome{k.inverse(in.get(), out.get()), {out.dense()}};
                     }});
    cases.push_back({"saddleCollinear", 8, [](const orbmthc_levelKernels &k) {
                         // Points on one line: the border loses a rank.
                         Dense l = splineSystem(5, 0.0, 11);
                         // Column 5 holds x and column 6 holds y, so this sets y = 2x in the
                         // border, whose rank falls from 3 to 2. The upper 5 x 5 block keeps the
                         // distances of the scattered points.
                         for (Eigen::Index i = 0; i < 5; ++i) l(i, 6) = l(6, i) = 2.0 * l(i, 5);
                         Matrix in(l), out;
                         int32_t dropped = -1;
                         Outcome o;
                         o.code = k.inverseSaddlePoint(in.get(), 3, 1e15, out.get(), &dropped);
                         o.outputs.push_back(Dense::Constant(1, 1, dropped));
                         return o;
                     }});
    cases.push_back({"multiplyBadShape", 3, [](const orbmthc_levelKernels &k) {
                         // The first matrix has 4 columns and the second 3 rows, so the product
                         // does not exist and the kernel must refuse it.
                         return binary(k.multiply, randomMatrix(3, 4, 1), randomMatrix(3, 4, 2));
                     }});
    return cases;
}

struct LevelCase {
    std::string level;
    KernelCase kernel;
};

// Pairs each level with all kernel cases: 17 per size at three sizes plus 3 failure cases make 54,
// and 162 over the three levels. The fixed seeds make the inputs equal from one level to the next.
std::vector<LevelCase> levelCases() {
    std::vector<LevelCase> all;
    for (const char *level : {"baseline", "avx2", "avx512"}) {
        for (const KernelCase &k : kernelCases()) all.push_back({level, k});
    }
    return all;
}

class KernelLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(KernelLevels, MatchBaselineToRounding) {
    const LevelCase &c = GetParam();
    const orbmthc_levelKernels *level = orbmthc_testing_levelKernels(c.level.c_str());
    // A null table means the level is absent from the build or beyond this processor, and must be
    // tested before the table is used. The baseline is asserted below instead, since nothing can
    // be judged without it.
    if (level == nullptr) GTEST_SKIP() << c.level << " not compiled or not supported here";
    const orbmthc_levelKernels *baseline = orbmthc_testing_levelKernels("baseline");
    ASSERT_NE(baseline, nullptr);
    const Outcome expected = c.kernel.run(*baseline);
    const Outcome actual = c.kernel.run(*level);
    EXPECT_EQ(actual.code, expected.code);
    // The counts must agree before the loop below indexes both vectors, hence an assertion that
    // ends the test. A wrong code above is reported without hiding the output differences.
    ASSERT_EQ(actual.outputs.size(), expected.outputs.size());
    // For order 7 this is 16 * 7 * 2.2e-16 * 1000, about 2.5e-11, and for order 208 about 7.4e-10.
    const double tolerance =
        kLevelFactor * static_cast<double>(c.kernel.order) * DBL_EPSILON * kCaseCondition;
    for (size_t i = 0; i < expected.outputs.size(); ++i) {
        // The shapes are settled first because the relative error subtracts the two matrices,
        // which needs equal sizes.
        ASSERT_EQ(actual.outputs[i].rows(), expected.outputs[i].rows()) << "output " << i;
        ASSERT_EQ(actual.outputs[i].cols(), expected.outputs[i].cols()) << "output " << i;
        EXPECT_LE(relativeError(actual.outputs[i], expected.outputs[i]), tolerance) << "output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelLevels, ::testing::ValuesIn(levelCases()),
                         [](const ::testing::TestParamInfo<LevelCase> &param) {
                             // Gives names such as avx2_multiply64. They must be unique and hold
                             // only letters, digits and underscores, which is why the size is part
                             // of the case's name.
                             return param.param.level + "_" + param.param.kernel.name;
                         });

// The public entry points run on the best compiled level this processor
// runs, or on the level the build forced (ORBMTHC_FORCED_LEVEL, when it can
// run here).
TEST(KernelLevels, EntryPointsRunOnTheBestLevelNotAboveTheForcedOne) {
    const char *active = orbmthc_testing_activeLevel();
    ASSERT_NE(active, nullptr);
    std::string expected;
    // Climbs from the narrowest level up and stops at the first one without a table, so expected
    // ends as the last level reached. With avx2 available and avx512 not, it is "avx2".
    for (const char *level : {"baseline", "avx2", "avx512"}) {
        if (orbmthc_testing_levelKernels(level) == nullptr) break;
        expected = level;
#ifdef ORBMTHC_FORCED_LEVEL
        // Tested after the assignment, so the forced level itself is still accepted. When that
        // level cannot run, the loop has already ended at the missing table and the highest usable
        // level below it stays expected.
        if (expected == ORBMTHC_FORCED_LEVEL) break;
#endif
    }
    EXPECT_EQ(std::string(active), expected);
    // Unknown and null names must give null, because the tests above take null to mean that a
    // level cannot be run.
    EXPECT_EQ(orbmthc_testing_levelKernels("sse9"), nullptr);
    EXPECT_EQ(orbmthc_testing_levelKernels(nullptr), nullptr);
}

}  // namespace
