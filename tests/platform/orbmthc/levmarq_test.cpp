// jmath_levmarqsolve on problems with known minima, with failing and
// non-finite residual functions, and under allocation failures.

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;
using orbtest::fill;
using orbtest::randomMatrix;
using orbtest::sameContents;

// With both tolerances at 1e-8 a zero-residual problem converges
// quadratically well past 1e-6 of its minimiser.
constexpr double kMinimiserTolerance = 1e-6;

// A solver that is destructed however the test leaves the scope.
class Solver {
  public:
    Solver() { jmath_levmarqsolve_construct(&s_); }
    ~Solver() { jmath_levmarqsolve_destruct(&s_); }
    // A copy would hold the same matrix storage and destruct it a second time.
    Solver(const Solver &) = delete;
    Solver &operator=(const Solver &) = delete;
    jmath_levmarqsolve *get() { return &s_; }
    // Copies the first row, where the solver keeps its current point. Without a system numColumns
    // is 0, so the result is empty and rows is not touched.
    Eigen::VectorXd parameters() const {
        Eigen::VectorXd p(s_.parameters.numColumns);
        for (int32_t j = 0; j < s_.parameters.numColumns; ++j) p(j) = s_.parameters.rows[0][j];
        return p;
    }

  private:
    jmath_levmarqsolve s_;
};

// A problem: residuals of parameters, known minimiser, start.
struct Problem {
    const char *name;
    int32_t residualCount;
    // Writes residualCount values to r and returns a code; a negative one means failure and must
    // come back from the solver unchanged.
    std::function<int32_t(const double *p, double *r)> residuals;
    Eigen::VectorXd start;
    Eigen::VectorXd minimiser;
};

// The state handed to the solver as its opaque context pointer. It borrows the problem, so both
// must outlive the calls that evaluate residuals.
struct Context {
    const Problem *problem = nullptr;
    int64_t evaluations = 0;
    // Evaluations up to this number succeed and later ones fail: 3 lets three through and fails
    // the fourth, 0 fails the first.
    int64_t failAfter = -1;  // evaluation number that returns failCode (-1: never)
    int32_t failCode = 0;
};

// Adapts a Problem to the solver's callback type. The parameters and the residuals both arrive as
// matrices of one row, so the first row pointer is the whole vector.
int32_t residualOf(jmath_levmarqsolve *, const jmath_nmmatrix *parameters, jmath_nmmatrix *residuals,
                   void *context) {
    auto *c = static_cast<Context *>(context);
    // Counted before the failure test, so a failing call is included and the count ends at
    // failAfter + 1 when the solver stops at once.
    c->evaluations += 1;
    if (c->failAfter >= 0 && c->evaluations > c->failAfter) return c->failCode;
    return c->problem->residuals(parameters->rows[0], residuals->rows[0]);
}

// The solver takes its start as one row, while the problems hold theirs as a column, hence the
// transpose.
Matrix startMatrix(const Eigen::VectorXd &start) { return Matrix(Dense(start.transpose())); }

// y = a exp(b t) sampled exactly.
Problem exponentialFit() {
    return {"ExponentialFit", 20,
            [](const double *p, double *r) {
                for (int i = 0; i < 20; ++i) {
                    const double t = 0.1 * i;
                    // At the minimiser both terms are the same expression with the same numbers,
                    // so the residuals are exactly zero there. At the start (1, 0) the model is
                    // the constant 1 and the first residual is 1 - 2.5 = -1.5.
                    r[i] = p[0] * std::exp(p[1] * t) - 2.5 * std::exp(-1.3 * t);
                }
                return 0;
            },
            Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d(2.5, -1.3)};
}

Problem rosenbrock() {
    return {"Rosenbrock", 2,
            [](const double *p, double *r) {
                // Both residuals vanish at (1, 1). At the start they are 10 * (1 - 1.44) = -4.4
                // and 2.2, a cost of 0.5 * (19.36 + 4.84) = 12.1, and the way down follows the
                // curved valley p[1] = p[0]^2.
                r[0] = 10.0 * (p[1] - p[0] * p[0]);
                r[1] = 1.0 - p[0];
                return 0;
            },
            Eigen::Vector2d(-1.2, 1.0), Eigen::Vector2d(1.0, 1.0)};
}

// Transfer error of a homography with m22 = 1 over exact correspondences,
// the residual model of the nonlinear homography fit.
Problem homography() {
    // Static, so the lambda below can use it without a capture and it still exists when the
    // returned problem is evaluated. The same holds for src.
    static const Eigen::Matrix<double, 8, 1> truth =
        (Eigen::Matrix<double, 8, 1>() << 1.05, 0.1, 0.3, -0.08, 0.95, -0.2, 0.06, -0.04).finished();
    static const Dense src = randomMatrix(12, 2, 800);
    Eigen::VectorXd start = truth;
    // Moves each of the eight entries by 0.05 times a random number, near enough for the fit to
    // come back to truth.
    start += 0.05 * Eigen::VectorXd(randomMatrix(8, 1, 801));
    return {"Homography", 24,
            [](const double *p, double *r) {
                for (int i = 0; i < 12; ++i) {
                    const double x = src(i, 0), y = src(i, 1);
                    const double wt = truth(6) * x + truth(7) * y + 1.0;
                    const double tx = (truth(0) * x + truth(1) * y + truth(2)) / wt;
                    const double ty = (truth(3) * x + truth(4) * y + truth(5)) / wt;
                    const double w = p[6] * x + p[7] * y + 1.0;
                    // Written as a negated >= so that a NaN denominator is refused as well:
                    // comparisons with NaN are false, and a plain < would let it through. The code
                    // has its top bit set, so it is negative as int32_t and counts as a failure.
                    if (!(std::abs(w) >= 1e-15)) return static_cast<int32_t>(0x80000583u);
                    // Each point fills two neighbouring residuals, x at 2i and y at 2i + 1, so 12
                    // points give the 24 declared above.
                    r[2 * i] = (p[0] * x + p[1] * y + p[2]) / w - tx;
                    r[2 * i + 1] = (p[3] * x + p[4] * y + p[5]) / w - ty;
                }
                return 0;
            },
            start, truth};
}

// An inconsistent linear least-squares problem: the minimum has a nonzero
// cost, and its minimiser is the QR solution.
Problem linearLeastSquares() {
    static const Dense a = randomMatrix(15, 4, 810);
    static const Dense b = randomMatrix(15, 1, 811);
    return {"LinearLeastSquares", 15,
            [](const double *p, double *r) {
                const Eigen::Map<const Eigen::Vector4d> x(p);
                // The map writes into the solver's residual row directly, without a temporary
                // vector to copy back. Four unknowns cannot meet 15 random equations, so some
                // residual is left at the minimum.
                Eigen::Map<Eigen::VectorXd>(r, 15) = a * x - b.col(0);
                return 0;
            },
            Eigen::Vector4d::Zero(), a.householderQr().solve(b).col(0)};
}

// One problem with one setting of the scaling flag: 1 is named Marquardt and 0 Levenberg in the
// test names.
struct Case {
    Problem problem;
    int32_t scaling;
};

class LevMarqMinimize : public ::testing::TestWithParam<Case> {};

TEST_P(LevMarqMinimize, FindsTheKnownMinimiserWithinTheIterationLimit) {
    const Case c = GetParam();
    // Points into the local copy c, which lives to the end of the test. It is declared before the
    // solver and so outlives it.
    Context context{&c.problem};
    Matrix start = startMatrix(c.problem.start);
    Solver solver;
    ASSERT_GE(jmath_levmarqsolve_setSys(solver.get(), residualOf, jmath_levmarqsolve_compnumericjacob,
                                        c.problem.residualCount, static_cast<int32_t>(c.problem.start.size()),
                                        start.get(), c.scaling, &context),
              0);
    solver.get()->maxIterations = 100;
    solver.get()->stepTolerance = 1e-8;
    solver.get()->reductionTolerance = 1e-8;
    jmath_levmarqsolve_report report;
    ASSERT_GE(jmath_levmarqsolve_minimize(solver.get(), &report), 0);
    const Eigen::VectorXd found = solver.parameters();
    // The distance is relative to the minimiser's length: for (1, 1), of length 1.41, the solver
    // may be off by about 1.4e-6.
    EXPECT_LE((found - c.problem.minimiser).norm() / c.problem.minimiser.norm(), kMinimiserTolerance);
    EXPECT_LE(report.iterations, 100);
    EXPECT_LE(report.finalCost, report.initialCost);
    EXPECT_NE(report.stopReason, JMATH_LEVMARQ_STOP_NONE);
    // The context counts each call of the callback, including those the numeric Jacobian makes, so
    // the report has to include them too.
    EXPECT_EQ(report.residualEvaluations, context.evaluations);
    // The caller's start matrix is an input; the solver moves its own parameters and must leave
    // this one as it was.
    EXPECT_TRUE(sameContents(*start.get(), Dense(c.problem.start.transpose())));
}

TEST_P(LevMarqMinimize, AllocatesNothingFromTheSystemAllocator) {
    const Case c = GetParam();
    Context context{&c.problem};
    Matrix start = startMatrix(c.problem.start);
    Solver solver;
    ASSERT_GE(jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, c.problem.residualCount,
                                        static_cast<int32_t>(c.problem.start.size()), start.get(), c.scaling,
                                        &context),
              0);
    const int64_t sites = orbtest::expectAllocationFailuresHandled([&] {
        // A run leaves its result in the parameters, so the start is put back first. Otherwise a
        // repeated run would begin at the minimum and do hardly any work.
        for (int32_t j = 0; j < start.get()->numColumns; ++j) solver.get()->parameters.rows[0][j] = c.problem.start(j);
        return jmath_levmarqsolve_minimize(solver.get(), nullptr);
    });
    // No allocation was met during the minimisation, so the workspace must come from setSys, which
    // stays outside the lambda.
    EXPECT_EQ(sites, 0);
}

// Four problems, each with the flag at 1 and at 0, give eight cases such as RosenbrockLevenberg.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Problem &p : {exponentialFit(), rosenbrock(), homography(), linearLeastSquares()}) {
        all.push_back({p, 1});
        all.push_back({p, 0});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Problems, LevMarqMinimize, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.problem.name) +
                                    (p.param.scaling == 1 ? "Marquardt" : "Levenberg");
                         });

// A fixture with the exponential fit set up, for the rules and failures.
class LevMarqSolver : public ::testing::Test {
  protected:
    // The context takes the address of problem_, so the problem is filled first. A failed
    // assertion here keeps the test body from running on a solver without a system.
    void SetUp() override {
        problem_ = exponentialFit();
        context_.problem = &problem_;
        start_ = std::make_unique<Matrix>(Dense(problem_.start.transpose()));
        ASSERT_GE(jmath_levmarqsolve_setSys(solver_.get(), residualOf, nullptr, problem_.residualCount, 2,
                                            start_->get(), 1, &context_),
                  0);
    }
    // Half the sum of squared residuals. It calls the problem directly and not through residualOf,
    // so it neither counts as an evaluation nor triggers the failure set in the context.
    double costAt(const Eigen::VectorXd &p) {
        std::vector<double> r(static_cast<size_t>(problem_.residualCount));
        problem_.residuals(p.data(), r.data());
        return 0.5 * Eigen::Map<Eigen::VectorXd>(r.data(), problem_.residualCount).squaredNorm();
    }

    // Members are destroyed in reverse order, so the solver goes first, while the problem, the
    // context and the start it was set up with still exist.
    Problem problem_;
    Context context_;
    std::unique_ptr<Matrix> start_;
    Solver solver_;
};

TEST_F(LevMarqSolver, ResidualFailingPartWayStopsWithItsCodeAndKeepsLastAcceptedPoint) {
    // 0 fails the very first evaluation, before there is a step to take; the larger numbers let
    // the solver get further before the failure. The point and the counter are reset for each,
    // since one solver serves them all.
    for (int64_t failAfter : {0, 1, 3, 8, 15}) {
        for (int32_t j = 0; j < 2; ++j) solver_.get()->parameters.rows[0][j] = problem_.start(j);
        context_.evaluations = 0;
        context_.failAfter = failAfter;
        context_.failCode = static_cast<int32_t>(0x80000583u);
        jmath_levmarqsolve_report report;
        EXPECT_EQ(jmath_levmarqsolve_minimize(solver_.get(), &report), context_.failCode) << "after " << failAfter;
        EXPECT_EQ(report.stopReason, JMATH_LEVMARQ_STOP_NONE);
        EXPECT_EQ(context_.evaluations, failAfter + 1) << "no evaluation after the failing one";
        // The parameters are a point the solver accepted: never worse than the start.
        EXPECT_LE(costAt(solver_.parameters()), costAt(problem_.start));
    }
}

TEST_F(LevMarqSolver, IterationLimitBoundsStepsAndZeroLeavesStart) {
    for (int32_t limit : {0, 1, 3}) {
        for (int32_t j = 0; j < 2; ++j) solver_.get()->parameters.rows[0][j] = problem_.start(j);
        solver_.get()->maxIterations = limit;
        jmath_levmarqsolve_report report;
        ASSERT_GE(jmath_levmarqsolve_minimize(solver_.get(), &report), 0);
        // The limit must be used up exactly: from this start the fit needs more than three
        // iterations, so no other stop may come first.
        EXPECT_EQ(report.iterations, limit);
        EXPECT_EQ(report.stopReason, JMATH_LEVMARQ_STOP_ITERATIONS);
        if (limit == 0) {
            // Compared for exact equality, since with no iteration nothing may have been added to
            // the start, not even a rounding error.
            EXPECT_EQ(solver_.parameters(), problem_.start);
        }
    }
}

TEST_F(LevMarqSolver, LooseStepToleranceStopsEarlierThanTightOne) {
    int32_t iterations[2] = {0, 0};
    const double tolerances[2] = {1e-2, 1e-12};
    for (int k = 0; k < 2; ++k) {
        for (int32_t j = 0; j < 2; ++j) solver_.get()->parameters.rows[0][j] = problem_.start(j);
        solver_.get()->stepTolerance = tolerances[k];
        // A zero tolerance switches the reduction test off, so the step tolerance, the value
        // varied here, decides how early the run ends.
        solver_.get()->reductionTolerance = 0.0;
        jmath_levmarqsolve_report report;
        ASSERT_GE(jmath_levmarqsolve_minimize(solver_.get(), &report), 0);
        iterations[k] = report.iterations;
        EXPECT_NE(report.stopReason, JMATH_LEVMARQ_STOP_SMALL_REDUCTION);
    }
    EXPECT_LT(iterations[0], iterations[1]);
}

TEST_F(LevMarqSolver, StartAtExactMinimumStopsAsStationary) {
    // The residuals are exactly zero at this point, and so is the gradient J^T r. The solver has
    // to notice this before its first iteration and not by trying a step.
    for (int32_t j = 0; j < 2; ++j) solver_.get()->parameters.rows[0][j] = problem_.minimiser(j);
    jmath_levmarqsolve_report report;
    ASSERT_GE(jmath_levmarqsolve_minimize(solver_.get(), &report), 0);
    EXPECT_EQ(report.iterations, 0);
    EXPECT_EQ(report.stopReason, JMATH_LEVMARQ_STOP_STATIONARY);
}

// A Jacobian of the wrong sign sends every step uphill: each is rejected and,
// with the step and reduction tests off, the damping grows past its bound
// within the iteration limit; the solver stops there with the start, never a
// worse point.
TEST_F(LevMarqSolver, UphillJacobianStopsAtTheDampingBoundWithTheStart) {
    // The lambda captures nothing, so it converts to the plain function pointer the solver stores.
    // Negating J leaves J^T J as it was and flips the sign of J^T r, so the computed step keeps
    // its length and points the opposite way.
    const jmath_levmarqsolve_jacobianFn uphill = [](jmath_levmarqsolve *solver, const jmath_nmmatrix *parameters,
                                                    const jmath_nmmatrix *residuals, jmath_nmmatrix *jacobian) {
        const int32_t result = jmath_levmarqsolve_compnumericjacob(solver, parameters, residuals, jacobian);
        // The result is part of the loop condition, so after a failed Jacobian the matrix is left
        // alone and the code is passed on.
        for (int32_t i = 0; result >= 0 && i < jacobian->numRows; ++i) {
            for (int32_t j = 0; j < jacobian->numColumns; ++j) jacobian->rows[i][j] = -jacobian->rows[i][j];
        }
        return result;
    };
    ASSERT_GE(jmath_levmarqsolve_setSys(solver_.get(), residualOf, uphill, problem_.residualCount, 2, start_->get(),
                                        1, &context_),
              0);
    // With either test active, the steps shrinking under the growing damping could end the run for
    // another reason than the damping bound.
    solver_.get()->stepTolerance = 0.0;
    solver_.get()->reductionTolerance = 0.0;
    jmath_levmarqsolve_report report;
    ASSERT_GE(jmath_levmarqsolve_minimize(solver_.get(), &report), 0);
    EXPECT_EQ(report.stopReason, JMATH_LEVMARQ_STOP_DAMPING);
    EXPECT_EQ(report.acceptedSteps, 0);
    // Strictly below the limit, so the run ended at the damping bound and did not just run out of
    // iterations.
    EXPECT_LT(report.iterations, solver_.get()->maxIterations);
    EXPECT_EQ(solver_.parameters(), problem_.start);
}

TEST(LevMarqNonFinite, NaNResidualsBeyondABoundaryOnlyRaiseTheDamping) {
    // r = p - 1 from p = 3, but NaN below p = 2: the full step lands in the
    // NaN region, so the solver must shorten its steps and never accept NaN.
    Problem problem{"Bounded", 1,
                    [](const double *p, double *r) {
                        // The callback returns 0 even with NaN, so the solver must find the bad
                        // value itself. From p = 3 the residual is 2 and the full step leads to p
                        // = 1, inside the NaN region.
                        r[0] = p[0] >= 2.0 ? p[0] - 1.0 : NAN;
                        return 0;
                    },
                    Eigen::VectorXd::Constant(1, 3.0), Eigen::VectorXd::Constant(1, 2.0)};
    Context context{&problem};
    Matrix start = startMatrix(problem.start);
    Solver solver;
    ASSERT_GE(jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 1, 1, start.get(), 1, &context), 0);
    jmath_levmarqsolve_report report;
    ASSERT_GE(jmath_levmarqsolve_minimize(solver.get(), &report), 0);
    EXPECT_LE(report.iterations, solver.get()->maxIterations);
    const double p = solver.parameters()(0);
    // The lowest reachable cost is at the boundary, 0.5 at p = 2 against 2 at the start. The
    // solver need not arrive there, so the test asks for a point in [2, 3).
    EXPECT_GE(p, 2.0);
    EXPECT_LT(p, 3.0);
    EXPECT_LE(report.finalCost, report.initialCost);
    EXPECT_GT(report.acceptedSteps, 0);
    // Iterations include rejected steps, so a strict difference shows that at least one step was
    // turned down, as the full first step must be.
    EXPECT_GT(report.iterations, report.acceptedSteps);
}

TEST_F(LevMarqSolver, NonFiniteStartGivesNotFinite) {
    // With the start's second parameter at 0 the model is infinity times 1, so the first
    // evaluation already gives infinite residuals and there is no finite cost to improve on.
    solver_.get()->parameters.rows[0][0] = INFINITY;
    jmath_levmarqsolve_report report;
    EXPECT_EQ(jmath_levmarqsolve_minimize(solver_.get(), &report), JMATH_ERR_NOT_FINITE);
    EXPECT_EQ(report.stopReason, JMATH_LEVMARQ_STOP_NONE);
}

TEST_F(LevMarqSolver, BadSettingsGiveBadArgumentWithoutEvaluating) {
    // NaN is tried next to the negative values because NaN < 0 is false: a check written as "less
    // than zero" would let it pass.
    for (const auto &[step, reduction] :
         {std::pair{-1.0, 1e-8}, std::pair{1e-8, -1e-3}, std::pair{double(NAN), 1e-8}, std::pair{1e-8, double(NAN)}}) {
        solver_.get()->stepTolerance = step;
        solver_.get()->reductionTolerance = reduction;
        context_.evaluations = 0;
        EXPECT_EQ(jmath_levmarqsolve_minimize(solver_.get(), nullptr), JMATH_ERR_BAD_ARGUMENT);
        // The settings are checked before the first residual call, so a refused run costs no
        // evaluation.
        EXPECT_EQ(context_.evaluations, 0);
    }
}

TEST_F(LevMarqSolver, ResizedParametersGiveBadShape) {
    // The parameters are an open field that a caller can resize after setSys. Three columns no
    // longer fit the two-parameter system, and the solver must compare the shape again before it
    // uses its workspace.
    ASSERT_GE(jmath_nmmatrix_resize(&solver_.get()->parameters, 1, 3), 0);
    EXPECT_EQ(jmath_levmarqsolve_minimize(solver_.get(), nullptr), JMATH_ERR_BAD_SHAPE);
}

TEST_F(LevMarqSolver, NumericJacobianMatchesAnalyticDerivatives) {
    const Eigen::Vector2d p(1.7, -0.6);
    Matrix parameters(Dense(p.transpose())), residuals, jacobian;
    ASSERT_GE(jmath_nmmatrix_resize(residuals.get(), 1, 20), 0);
    // The Jacobian function is given the residuals at the base point and differences against them,
    // so they must be computed at the same p first.
    ASSERT_GE(problem_.residuals(p.data(), residuals.get()->rows[0]), 0);
    ASSERT_GE(jmath_levmarqsolve_compnumericjacob(solver_.get(), parameters.get(), residuals.get(), jacobian.get()),
              0);
    ASSERT_EQ(jacobian.get()->numRows, 20);
    ASSERT_EQ(jacobian.get()->numColumns, 2);
    Dense analytic(20, 2);
    for (int i = 0; i < 20; ++i) {
        const double t = 0.1 * i;
        // The derivatives of p[0] * exp(p[1] * t) by p[0] and by p[1]; the sampled data is
        // constant and drops out. At t = 0 the row is (1, 0).
        analytic(i, 0) = std::exp(p(1) * t);
        analytic(i, 1) = p(0) * t * std::exp(p(1) * t);
    }
    // Forward differences with h ~ sqrt(eps) are accurate to about sqrt(eps)
    // times the second derivative's scale.
    EXPECT_LE(orbtest::relativeError(jacobian.dense(), analytic), 1e-6);
    // Differencing needs shifted parameters, but the caller's matrix must come back bit for bit
    // and not merely shifted there and back with a rounding error.
    EXPECT_TRUE(sameContents(*parameters.get(), Dense(p.transpose())));
}

TEST_F(LevMarqSolver, NumericJacobianReshapesItsOutputAndHandlesAllocationFailure) {
    Matrix parameters(Dense(problem_.start.transpose())), residuals;
    ASSERT_GE(jmath_nmmatrix_resize(residuals.get(), 1, 20), 0);
    ASSERT_GE(problem_.residuals(problem_.start.data(), residuals.get()->rows[0]), 0);
    // 3 x 3 differs from the 20 x 2 result in both dimensions, so the output has to be reshaped,
    // which is where an allocation can fail.
    const Dense before = randomMatrix(3, 3, 820);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix jacobian;
        int32_t result = fill(jacobian.get(), before);
        // The preparation allocates as well, so the injected failure can hit it; its code is then
        // the outcome of this run.
        if (result < 0) return result;
        result = jmath_levmarqsolve_compnumericjacob(solver_.get(), parameters.get(), residuals.get(), jacobian.get());
        if (result < 0) {
            // A failed call must leave the old contents and shape, so the new storage has to be
            // obtained before the old is given up.
            EXPECT_TRUE(sameContents(*jacobian.get(), before));
        }
        return result;
    });
}

// What the numeric Jacobian refuses, before it evaluates anything or touches
// its output: missing arguments, a solver without a system, and parameter or
// residual rows that do not fit the system.
TEST_F(LevMarqSolver, NumericJacobianRefusesBadArgumentsWithoutEvaluating) {
    Matrix parameters(Dense(problem_.start.transpose())), residuals, jacobian;
    ASSERT_GE(jmath_nmmatrix_resize(residuals.get(), 1, 20), 0);
    ASSERT_GE(problem_.residuals(problem_.start.data(), residuals.get()->rows[0]), 0);
    // Each has one dimension wrong. The two without a row have the right number of columns, so
    // checking the columns alone would accept them and then read a first row that does not exist.
    Matrix wideParameters(Dense::Zero(1, 3)), noParameterRow(Dense::Zero(0, 2)), shortResiduals(Dense::Zero(1, 19)),
        noResidualRow(Dense::Zero(0, 20));
    // Constructed but not given a system, so there is no residual function to call.
    Solver noSystem;
    const Dense before = randomMatrix(3, 3, 821);
    const struct {
        const char *name;
        jmath_levmarqsolve *solver;
        const jmath_nmmatrix *parameters, *residuals;
        jmath_nmmatrix *jacobian;
        int32_t expected;
    } cases[] = {
        {"no solver", nullptr, parameters.get(), residuals.get(), jacobian.get(), JSYS_ERR_NULL_ARGUMENT},
        {"no parameters", solver_.get(), nullptr, residuals.get(), jacobian.get(), JSYS_ERR_NULL_ARGUMENT},
        {"no residuals", solver_.get(), parameters.get(), nullptr, jacobian.get(), JSYS_ERR_NULL_ARGUMENT},
        {"no output", solver_.get(), parameters.get(), residuals.get(), nullptr, JSYS_ERR_NULL_ARGUMENT},
        {"no system", noSystem.get(), parameters.get(), residuals.get(), jacobian.get(), JMATH_ERR_BAD_ARGUMENT},
        {"three parameters", solver_.get(), wideParameters.get(), residuals.get(), jacobian.get(),
         JMATH_ERR_BAD_SHAPE},
        {"no parameter row", solver_.get(), noParameterRow.get(), residuals.get(), jacobian.get(),
         JMATH_ERR_BAD_SHAPE},
        {"nineteen residuals", solver_.get(), parameters.get(), shortResiduals.get(), jacobian.get(),
         JMATH_ERR_BAD_SHAPE},
        {"no residual row", solver_.get(), parameters.get(), noResidualRow.get(), jacobian.get(),
         JMATH_ERR_BAD_SHAPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Refilled for each case, so that a case which did change the output cannot spoil the next
        // one's comparison.
        ASSERT_GE(fill(jacobian.get(), before), 0);
        context_.evaluations = 0;
        EXPECT_EQ(jmath_levmarqsolve_compnumericjacob(c.solver, c.parameters, c.residuals, c.jacobian), c.expected);
        EXPECT_EQ(context_.evaluations, 0);
        EXPECT_TRUE(sameContents(*jacobian.get(), before));
    }
}

// ---- setSys ---------------------------------------------------------------------------

TEST(LevMarqSetSys, BadArgumentsGiveTheirCodesAndLeaveTheSolver) {
    Problem problem = rosenbrock();
    Context context{&problem};
    Matrix start = startMatrix(problem.start);
    Matrix wrongStart(Dense::Zero(1, 3));
    Solver solver;
    struct BadCase {
        const char *name;
        jmath_levmarqsolve_residualFn residual;
        int32_t residualCount, parameterCount;
        jmath_nmmatrix *start;
        int32_t scaling;
        int32_t expected;
    };
    // Each entry has one fault and is otherwise a valid call, so the expected code can come from
    // that fault alone.
    const std::vector<BadCase> cases = {
        {"NoResidualFunction", nullptr, 2, 2, start.get(), 1, JSYS_ERR_NULL_ARGUMENT},
        {"NoStart", residualOf, 2, 2, nullptr, 1, JSYS_ERR_NULL_ARGUMENT},
        {"ZeroResiduals", residualOf, 0, 2, start.get(), 1, JMATH_ERR_BAD_SHAPE},
        {"ZeroParameters", residualOf, 2, 0, start.get(), 1, JMATH_ERR_BAD_SHAPE},
        {"StartOfWrongLength", residualOf, 2, 2, wrongStart.get(), 1, JMATH_ERR_BAD_SHAPE},
        {"ScalingFlagTwo", residualOf, 2, 2, start.get(), 2, JMATH_ERR_BAD_ARGUMENT},
    };
    for (const BadCase &c : cases) {
        EXPECT_EQ(jmath_levmarqsolve_setSys(solver.get(), c.residual, nullptr, c.residualCount, c.parameterCount,
                                            c.start, c.scaling, &context),
                  c.expected)
            << c.name;
        // A null residual function and zero parameter columns are the state after construction.
        // One solver serves all cases, so a refusal that stored anything would show here.
        EXPECT_EQ(solver.get()->residualFn, nullptr) << c.name;
        EXPECT_EQ(solver.get()->parameters.numColumns, 0) << c.name;
    }
    // After nothing but refused calls the solver still has no system, and minimising must say so
    // instead of calling a null function.
    EXPECT_EQ(jmath_levmarqsolve_minimize(solver.get(), nullptr), JMATH_ERR_BAD_ARGUMENT);
}

TEST(LevMarqSetSys, FailedAllocationLeavesThePreviousSystem) {
    Problem first = rosenbrock();
    Problem second = homography();
    Context firstContext{&first}, secondContext{&second};
    Matrix firstStart = startMatrix(first.start), secondStart = startMatrix(second.start);
    orbtest::expectAllocationFailuresHandled([&] {
        // A new solver for each run, so one failed attempt does not carry its state into the next.
        Solver solver;
        int32_t result =
            jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 2, 2, firstStart.get(), 1, &firstContext);
        if (result < 0) return result;
        // Goes from 2 residuals and 2 parameters to 24 and 8, and from scaling 1 to 0, so the
        // workspace must grow and each field checked below would differ if the new system had been
        // stored in part.
        result = jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 24, 8, secondStart.get(), 0,
                                           &secondContext);
        if (result < 0) {
            EXPECT_EQ(solver.get()->parameterCount, 2);
            EXPECT_EQ(solver.get()->residualCount, 2);
            EXPECT_EQ(solver.get()->marquardtScaling, 1);
            EXPECT_EQ(solver.get()->context, &firstContext);
            EXPECT_TRUE(sameContents(solver.get()->parameters, Dense(first.start.transpose())));
            // The workspace belongs to the system too: a Jacobian already resized to 24 rows would
            // no longer fit the two residuals still recorded.
            EXPECT_EQ(solver.get()->jacobian.numRows, 2);
        }
        return result;
    });
}

TEST(LevMarqSetSys, FreshSolverReleasesEverythingUnderAllocationFailure) {
    Problem problem = homography();
    Context context{&problem};
    Matrix start = startMatrix(problem.start);
    const int64_t sites = orbtest::expectAllocationFailuresHandled([&] {
        // Destructed at the end of each run, so what a half-finished setSys had already allocated
        // is released within that run.
        Solver solver;
        return jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 24, 8, start.get(), 1, &context);
    });
    // setSys allocates five times on a fresh solver. This number must be changed along with the
    // solver when a workspace matrix is added or removed.
    EXPECT_EQ(sites, 5);
}

TEST(LevMarqSetSys, StartMayBeTheSolversOwnParameters) {
    Problem problem = rosenbrock();
    Context context{&problem};
    Matrix start = startMatrix(problem.start);
    Solver solver;
    ASSERT_GE(jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 2, 2, start.get(), 0, &context), 0);
    // Moves the parameters away from the original start, so that a second setup which lost them or
    // put the old start back would be seen.
    ASSERT_GE(jmath_levmarqsolve_minimize(solver.get(), nullptr), 0);
    const Eigen::VectorXd found = solver.parameters();
    // Source and destination are the same matrix here, so setSys must read the start before it
    // releases or overwrites the parameters.
    ASSERT_GE(jmath_levmarqsolve_setSys(solver.get(), residualOf, nullptr, 2, 2, &solver.get()->parameters, 1,
                                        &context),
              0);
    // Exact equality, because the values are only carried over and not computed again.
    EXPECT_EQ(solver.parameters(), found);
}

}  // namespace
