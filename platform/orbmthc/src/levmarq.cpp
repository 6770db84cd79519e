// jmath_levmarqsolve: a short Levenberg-Marquardt loop on Eigen's LDL^T.
//
// Minimises F(p) = 1/2 |r(p)|^2. Each tried step solves the damped normal
// equations (J^T J + mu D) d = -g, g = J^T r, for the n parameters (O(n^3),
// n small); the damping follows Nielsen's rule (shrink by
// max(1/3, 1 - (2 rho - 1)^3) after a success, grow by a doubling factor
// after a failure). The stopping rules are in the header. NaN costs never
// count as lower, so a residual function that produces NaN only pushes the
// damping up; a non-finite start or Jacobian is refused outright.
//
// All orbsys storage is allocated by setSys; minimize uses Eigen
// temporaries of n x n for the normal equations only.

#include "internal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace orbmthc {

namespace {

using ColMatrix = Eigen::MatrixXd;

constexpr double kDefaultTolerance = 1e-8;
constexpr int32_t kDefaultMaxIterations = 100;

// Starting damping relative to D: small enough that a good start takes
// nearly a Gauss-Newton step, large enough to keep a poor one in check.
constexpr double kInitialDamping = 1e-3;

// Beyond this relative damping the step is a gradient step shorter than the
// rounding of the parameters: no further trial can lower the cost.
constexpr double kMaxDamping = 1e16;

// Marquardt's diagonal is floored at this fraction of its largest entry, so
// that a parameter the residuals do not (yet) depend on still gets a damped,
// finite step.
constexpr double kDiagonalFloor = 1e-12;

// Forward-difference step relative to max(1, |p|): sqrt(DBL_EPSILON)
// balances the truncation error (proportional to h) against the rounding
// error of the difference (proportional to DBL_EPSILON / h).
const double kJacobianStep = std::sqrt(DBL_EPSILON);

double cost(const jmath_nmmatrix *residuals) { return 0.5 * view(residuals).row(0).squaredNorm(); }

bool hasSystem(const jmath_levmarqsolve *solver) {
    return solver->residualFn != nullptr && solver->jacobianFn != nullptr && solver->residualCount >= 1 &&
           solver->parameterCount >= 1;
}

// The work state of one minimisation: the normal equations at the current
// parameters.
struct Normal {
    ColMatrix jtj;
    Eigen::VectorXd gradient;
    Eigen::VectorXd damping;  // D
};

void formNormal(const jmath_levmarqsolve *solver, Normal *normal) {
    const ConstRowMap jacobian = view(&solver->jacobian);
    const Eigen::Index n = solver->parameterCount;
    normal->jtj.noalias() = jacobian.transpose() * jacobian;
    normal->gradient = jacobian.transpose() * view(&solver->residuals).row(0).transpose();
    const Eigen::VectorXd diagonal = normal->jtj.diagonal();
    const double largest = diagonal.maxCoeff();
    if (solver->marquardtScaling == 1) {
        normal->damping = diagonal.cwiseMax(kDiagonalFloor * largest);
    } else {
        normal->damping = Eigen::VectorXd::Constant(n, largest);
    }
}

int32_t evaluateJacobian(jmath_levmarqsolve *solver, jmath_levmarqsolve_report *report) {
    const int32_t result = solver->jacobianFn(solver, &solver->parameters, &solver->residuals, &solver->jacobian);
    if (solver->jacobianFn == jmath_levmarqsolve_compnumericjacob) report->residualEvaluations += solver->parameterCount;
    if (result < 0) return result;
    const bool shaped =
        solver->jacobian.numRows == solver->residualCount && solver->jacobian.numColumns == solver->parameterCount;
    if (!shaped) return JMATH_ERR_BAD_SHAPE;
    if (!view(&solver->jacobian).allFinite()) return JMATH_ERR_NOT_FINITE;
    return result;
}

int32_t minimize(jmath_levmarqsolve *solver, jmath_levmarqsolve_report *report) {
    int32_t result = solver->residualFn(solver, &solver->parameters, &solver->residuals, solver->context);
    report->residualEvaluations += 1;
    if (result < 0) return result;
    double current = cost(&solver->residuals);
    report->initialCost = current;
    report->finalCost = current;
    if (!std::isfinite(current)) return JMATH_ERR_NOT_FINITE;

    result = evaluateJacobian(solver, report);
    if (result < 0) return result;
    Normal normal;
    formNormal(solver, &normal);

    double mu = kInitialDamping;
    double growth = 2.0;
    for (;;) {
        if (!(current > 0.0) || !(normal.gradient.cwiseAbs().maxCoeff() > 0.0)) {
            report->stopReason = JMATH_LEVMARQ_STOP_STATIONARY;
            return JMATH_OK;
        }
        if (!(report->iterations < solver->maxIterations)) {
            report->stopReason = JMATH_LEVMARQ_STOP_ITERATIONS;
            return JMATH_OK;
        }
        if (!(mu <= kMaxDamping)) {
            report->stopReason = JMATH_LEVMARQ_STOP_DAMPING;
            return JMATH_OK;
        }
        report->iterations += 1;

        ColMatrix damped = normal.jtj;
        damped.diagonal() += mu * normal.damping;
        const Eigen::LDLT<ColMatrix> ldlt(damped);
        const Eigen::VectorXd step = ldlt.solve(-normal.gradient);
        const bool solved = ldlt.info() == Eigen::Success && step.allFinite();

        if (solved) {
            const double size = step.norm();
            const RowMap parameters = view(&solver->parameters);
            const double bound = solver->stepTolerance * (parameters.row(0).norm() + solver->stepTolerance);
            RowMap trial = view(&solver->trialParameters);
            trial.row(0) = parameters.row(0) + step.transpose();
            if (!(size > bound)) {
                // Converged. The short step is still taken when it lowers the
                // cost: near a zero-residual minimum it carries the last
                // digits. A failing evaluation of it leaves the converged
                // point as it is.
                report->stopReason = JMATH_LEVMARQ_STOP_SMALL_STEP;
                result = solver->residualFn(solver, &solver->trialParameters, &solver->trialResiduals,
                                            solver->context);
                report->residualEvaluations += 1;
                const double last = result < 0 ? current : cost(&solver->trialResiduals);
                if (last < current) {
                    swapMatrices(&solver->parameters, &solver->trialParameters);
                    swapMatrices(&solver->residuals, &solver->trialResiduals);
                    report->acceptedSteps += 1;
                    report->finalCost = last;
                }
                return JMATH_OK;
            }
            result = solver->residualFn(solver, &solver->trialParameters, &solver->trialResiduals, solver->context);
            report->residualEvaluations += 1;
            if (result < 0) return result;
            const double next = cost(&solver->trialResiduals);

            if (next < current) {
                // Predicted reduction of the local quadratic model, positive
                // for a solved damped system.
                const double predicted = 0.5 * step.dot(mu * normal.damping.cwiseProduct(step) - normal.gradient);
                const double rho = (current - next) / predicted;
                const double reduction = current - next;
                const double before = current;

                swapMatrices(&solver->parameters, &solver->trialParameters);
                swapMatrices(&solver->residuals, &solver->trialResiduals);
                current = next;
                report->acceptedSteps += 1;
                report->finalCost = current;

                if (!(reduction > solver->reductionTolerance * before)) {
                    report->stopReason = JMATH_LEVMARQ_STOP_SMALL_REDUCTION;
                    return JMATH_OK;
                }
                result = evaluateJacobian(solver, report);
                if (result < 0) return result;
                formNormal(solver, &normal);

                const double shrink = rho > 0.0 && std::isfinite(rho) ? 1.0 - std::pow(2.0 * rho - 1.0, 3) : 0.0;
                mu *= std::max(1.0 / 3.0, shrink);
                growth = 2.0;
                continue;
            }
        }
        mu *= growth;
        growth *= 2.0;
    }
}

}  // namespace

}  // namespace orbmthc

using namespace orbmthc;

extern "C" {

ORBMTHC_API int32_t jmath_levmarqsolve_construct(jmath_levmarqsolve *solver) {
    if (solver == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    solver->stepTolerance = kDefaultTolerance;
    solver->reductionTolerance = kDefaultTolerance;
    jmath_nmmatrix_construct(&solver->parameters);
    solver->maxIterations = kDefaultMaxIterations;
    solver->residualCount = 0;
    solver->parameterCount = 0;
    solver->marquardtScaling = 1;
    solver->residualFn = nullptr;
    solver->jacobianFn = nullptr;
    solver->context = nullptr;
    jmath_nmmatrix_construct(&solver->residuals);
    jmath_nmmatrix_construct(&solver->jacobian);
    jmath_nmmatrix_construct(&solver->trialParameters);
    jmath_nmmatrix_construct(&solver->trialResiduals);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_levmarqsolve_destruct(jmath_levmarqsolve *solver) {
    if (solver == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    jmath_nmmatrix_destruct(&solver->parameters);
    jmath_nmmatrix_destruct(&solver->residuals);
    jmath_nmmatrix_destruct(&solver->jacobian);
    jmath_nmmatrix_destruct(&solver->trialParameters);
    jmath_nmmatrix_destruct(&solver->trialResiduals);
    solver->residualFn = nullptr;
    solver->jacobianFn = nullptr;
    solver->residualCount = 0;
    solver->parameterCount = 0;
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_levmarqsolve_setSys(jmath_levmarqsolve *solver, jmath_levmarqsolve_residualFn residual,
                                              jmath_levmarqsolve_jacobianFn jacobian, int32_t residualCount,
                                              int32_t parameterCount, const jmath_nmmatrix *start,
                                              int32_t marquardtScaling, void *context) {
    if (solver == nullptr || residual == nullptr || start == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (marquardtScaling != 0 && marquardtScaling != 1) return JMATH_ERR_BAD_ARGUMENT;
    if (residualCount < 1 || parameterCount < 1) return JMATH_ERR_BAD_SHAPE;
    if (start->numColumns != parameterCount || start->numRows < 1) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        // Built aside and swapped in, so a failure leaves the solver as it
        // was and start may be the solver's own parameters.
        ScratchMatrix parameters, residuals, jacobianMatrix, trialParameters, trialResiduals;
        int32_t result = store(parameters.get(), view(start).topRows(1));
        if (result >= 0) result = reshape(residuals.get(), 1, residualCount);
        if (result >= 0) result = reshape(jacobianMatrix.get(), residualCount, parameterCount);
        if (result >= 0) result = reshape(trialParameters.get(), 1, parameterCount);
        if (result >= 0) result = reshape(trialResiduals.get(), 1, residualCount);
        if (result < 0) return result;
        swapMatrices(&solver->parameters, parameters.get());
        swapMatrices(&solver->residuals, residuals.get());
        swapMatrices(&solver->jacobian, jacobianMatrix.get());
        swapMatrices(&solver->trialParameters, trialParameters.get());
        swapMatrices(&solver->trialResiduals, trialResiduals.get());
        solver->residualFn = residual;
        solver->jacobianFn = jacobian != nullptr ? jacobian : jmath_levmarqsolve_compnumericjacob;
        solver->residualCount = residualCount;
        solver->parameterCount = parameterCount;
        solver->marquardtScaling = marquardtScaling;
        solver->context = context;
        return result;
    });
}

ORBMTHC_API int32_t jmath_levmarqsolve_compnumericjacob(jmath_levmarqsolve *solver,
                                                        const jmath_nmmatrix *parameters,
                                                        const jmath_nmmatrix *residuals, jmath_nmmatrix *jacobian) {
    if (solver == nullptr || parameters == nullptr || residuals == nullptr || jacobian == nullptr) {
        return JSYS_ERR_NULL_ARGUMENT;
    }
    if (!hasSystem(solver)) return JMATH_ERR_BAD_ARGUMENT;
    const int32_t m = solver->residualCount;
    const int32_t n = solver->parameterCount;
    if (parameters->numColumns != n || parameters->numRows < 1) return JMATH_ERR_BAD_SHAPE;
    if (residuals->numColumns != m || residuals->numRows < 1) return JMATH_ERR_BAD_SHAPE;
    return guarded([&] {
        int32_t result = JMATH_OK;
        if (jacobian->numRows != m || jacobian->numColumns != n) {
            result = reshape(jacobian, m, n);
            if (result < 0) return result;
        }
        RowMap trial = view(&solver->trialParameters);
        const ConstRowMap base = view(parameters);
        const ConstRowMap baseResiduals = view(residuals);
        trial.row(0) = base.row(0);
        RowMap derivatives = view(jacobian);
        for (int32_t j = 0; j < n; ++j) {
            const double p = base(0, j);
            const double moved = p + kJacobianStep * std::max(1.0, std::abs(p));
            const double h = moved - p;
            trial(0, j) = moved;
            const int32_t evaluated =
                solver->residualFn(solver, &solver->trialParameters, &solver->trialResiduals, solver->context);
            trial(0, j) = p;
            if (evaluated < 0) return evaluated;
            derivatives.col(j) = (view(&solver->trialResiduals).row(0) - baseResiduals.row(0)).transpose() / h;
        }
        return result;
    });
}

ORBMTHC_API int32_t jmath_levmarqsolve_minimize(jmath_levmarqsolve *solver, jmath_levmarqsolve_report *report) {
    if (solver == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (!hasSystem(solver)) return JMATH_ERR_BAD_ARGUMENT;
    if (!(solver->stepTolerance >= 0.0) || !(solver->reductionTolerance >= 0.0)) return JMATH_ERR_BAD_ARGUMENT;
    if (solver->parameters.numRows != 1 || solver->parameters.numColumns != solver->parameterCount) {
        return JMATH_ERR_BAD_SHAPE;
    }
    jmath_levmarqsolve_report local{JMATH_LEVMARQ_STOP_NONE, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::quiet_NaN()};
    const int32_t result = guarded([&] { return minimize(solver, &local); });
    if (result < 0) local.stopReason = JMATH_LEVMARQ_STOP_NONE;
    if (report != nullptr) *report = local;
    return result;
}

}  // extern "C"
