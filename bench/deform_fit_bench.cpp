// The deformation's two least-squares fits at n = 25, 100 and 400 control
// points (a square grid) with 10 n observations, each beside the same steps
// written directly on Eigen (kernel matrices, the system's inversion, the
// m x n product, the normal matrix and one LU or one symmetric LDL^T solve),
// so that fit/reference is read from one run. Each library benchmark also
// reports, as counters, the worst relative error of its targets against an
// independent solution of the same problem (the spline matrix by a QR solve
// instead of an inverse, the least squares by a QR of the design matrix
// instead of its normal equations) and the decimal digits that leaves.

#include <orbnlxf/xformDeform.h>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Observations per control point.
constexpr int kSamplesPerControlPoint = 10;
// The line fit's smoothing: a little, as a caller fitting edge points uses.
constexpr double kLineSmoothness = 0.01;
// Coordinates of the scenes: a 640 x 480 image.
constexpr double kScale = 640.0;

inline double kernel(double d) { return d >= 1e-15 ? d * std::log(d) * 1.4426950408889634 : 0.0; }

jmath_vect distort(jmath_vect p) {
    const double dx = p.x - 320.0, dy = p.y - 240.0;
    const double r2 = (dx * dx + dy * dy) * 1e-5;
    const double k = 1.0 + 0.08 * r2 + 0.01 * r2 * r2;
    return {330.0 + dx * k + 1e-4 * dx * dy, 235.0 + dy * k - 2e-5 * dx * dx};
}

struct Scene {
    int n = 0, m = 0;
    std::vector<jmath_vect> control, src, dst, line;
    std::vector<double> angle, weight;
    explicit Scene(int count) {
        const int side = static_cast<int>(std::lround(std::sqrt(count)));
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                control.push_back({20.0 + 600.0 * i / (side - 1), 15.0 + 450.0 * j / (side - 1)});
            }
        n = static_cast<int>(control.size());
        m = kSamplesPerControlPoint * n;
        std::mt19937_64 rng(23);
        std::uniform_real_distribution<double> ux(0.0, 640.0), uy(0.0, 480.0), noise(-0.3, 0.3), theta(0.0, kPi),
            slide(-40.0, 40.0), w(0.5, 2.0);
        for (int j = 0; j < m; ++j) {
            const jmath_vect s = {ux(rng), uy(rng)}, d = distort(s);
            src.push_back(s);
            dst.push_back({d.x + noise(rng), d.y + noise(rng)});
            const double a = theta(rng), t = slide(rng);
            angle.push_back(a);
            weight.push_back(w(rng));
            line.push_back({d.x - t * std::sin(a), d.y + t * std::cos(a)});
        }
    }
};

// p -> (p - c) s: centroid at the origin, mean distance sqrt 2.
struct Frame {
    double s = 1.0, cx = 0.0, cy = 0.0;
    explicit Frame(const std::vector<jmath_vect> &p) {
        for (const jmath_vect &v : p) cx += v.x, cy += v.y;
        cx /= static_cast<double>(p.size()), cy /= static_cast<double>(p.size());
        double spread = 0.0;
        for (const jmath_vect &v : p) spread += std::hypot(v.x - cx, v.y - cy);
        s = std::sqrt(2.0) * static_cast<double>(p.size()) / spread;
    }
    std::vector<jmath_vect> to(const std::vector<jmath_vect> &p) const {
        std::vector<jmath_vect> out;
        for (const jmath_vect &v : p) out.push_back({(v.x - cx) * s, (v.y - cy) * s});
        return out;
    }
};

Eigen::MatrixXd systemMatrix(const std::vector<jmath_vect> &q, double lambda) {
    const int n = static_cast<int>(q.size());
    Eigen::MatrixXd l = Eigen::MatrixXd::Zero(n + 3, n + 3);
    for (int i = 0; i < n; ++i) {
        l(i, i) = lambda;
        for (int j = i + 1; j < n; ++j) {
            const double dx = q[i].x - q[j].x, dy = q[i].y - q[j].y;
            l(i, j) = l(j, i) = kernel(dx * dx + dy * dy);
        }
        l(i, n) = l(n, i) = q[i].x;
        l(i, n + 1) = l(n + 1, i) = q[i].y;
        l(i, n + 2) = l(n + 2, i) = 1.0;
    }
    return l;
}

// Row-major, as the library's matrices are.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

RowMatrix evalMatrix(const std::vector<jmath_vect> &q, const std::vector<jmath_vect> &s) {
    const int n = static_cast<int>(q.size()), m = static_cast<int>(s.size());
    RowMatrix e(m, n + 3);
    for (int j = 0; j < m; ++j) {
        for (int i = 0; i < n; ++i) {
            const double dx = s[j].x - q[i].x, dy = s[j].y - q[i].y;
            e(j, i) = kernel(dx * dx + dy * dy);
        }
        e(j, n) = s[j].x, e(j, n + 1) = s[j].y, e(j, n + 2) = 1.0;
    }
    return e;
}

// ---- Independent solutions ---------------------------------------------------------------

Eigen::MatrixXd accurateFitMatrix(const std::vector<jmath_vect> &control, const std::vector<jmath_vect> &samples,
                                  double lambda) {
    const Frame f(control);
    const std::vector<jmath_vect> q = f.to(control);
    const int n = static_cast<int>(control.size());
    Eigen::MatrixXd unit = Eigen::MatrixXd::Zero(n + 3, n);
    unit.topRows(n).setIdentity();
    const Eigen::MatrixXd s = systemMatrix(q, lambda).colPivHouseholderQr().solve(unit);
    return evalMatrix(q, f.to(samples)) * s;
}

std::vector<jmath_vect> pairTargets(const Scene &c) {
    const Eigen::MatrixXd a = accurateFitMatrix(c.control, c.src, 0.0);
    Eigen::MatrixXd b(c.m, 2);
    for (int j = 0; j < c.m; ++j) b(j, 0) = c.dst[j].x, b(j, 1) = c.dst[j].y;
    const Eigen::MatrixXd t = a.colPivHouseholderQr().solve(b);
    std::vector<jmath_vect> out;
    for (int i = 0; i < c.n; ++i) out.push_back({t(i, 0), t(i, 1)});
    return out;
}

std::vector<jmath_vect> lineTargets(const Scene &c, double lambda) {
    const Eigen::MatrixXd a = accurateFitMatrix(c.control, c.src, lambda);
    Eigen::MatrixXd d(c.m, 2 * c.n);
    Eigen::VectorXd b(c.m);
    for (int j = 0; j < c.m; ++j) {
        const double cs = c.weight[j] * std::cos(c.angle[j]), sn = c.weight[j] * std::sin(c.angle[j]);
        d.row(j) << cs * a.row(j), sn * a.row(j);
        b(j) = cs * c.line[j].x + sn * c.line[j].y;
    }
    const Eigen::VectorXd x = d.colPivHouseholderQr().solve(b);
    std::vector<jmath_vect> out;
    for (int k = 0; k < c.n; ++k) out.push_back({x(k), x(c.n + k)});
    return out;
}

void reportAccuracy(benchmark::State &state, const std::vector<jmath_vect> &got,
                    const std::vector<jmath_vect> &reference) {
    double worst = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double e = std::hypot(got[i].x - reference[i].x, got[i].y - reference[i].y) / kScale;
        if (!(e <= worst)) worst = e;  // NaN sticks
        if (std::isnan(worst)) break;
    }
    state.counters["relErr"] = worst;
    state.counters["digits"] = -std::log10(worst);
}

// ---- The pair fit --------------------------------------------------------------------------

void BM_LsFitPoints(benchmark::State &state) {
    const Scene c(static_cast<int>(state.range(0)));
    std::vector<jmath_vect> targets(c.n);
    double residual = 0.0;
    int32_t result = 0;
    for (auto _ : state) {
        result = jmath_xformDeform_lsFitPoints(c.control.data(), c.n, c.src.data(), c.dst.data(), c.m, &residual,
                                               targets.data());
        benchmark::DoNotOptimize(targets.data());
    }
    if (result < 0) state.SkipWithError("the fit failed");
    reportAccuracy(state, targets, pairTargets(c));
    state.counters["meanResidual"] = residual;
}

// The fit's steps on Eigen: the matrices in the sources' frame, the
// inversion, A = E S, both right-hand sides, N = A^T A by a rank update,
// one LU for both coordinates, the fitted images and the mean residual.
void BM_LsFitPointsEigen(benchmark::State &state) {
    const Scene c(static_cast<int>(state.range(0)));
    const int n = c.n, m = c.m;
    Eigen::MatrixXd b(m, 2);
    for (int j = 0; j < m; ++j) b(j, 0) = c.dst[j].x, b(j, 1) = c.dst[j].y;
    for (auto _ : state) {
        const Frame f(c.src);
        const std::vector<jmath_vect> q = f.to(c.control);
        const RowMatrix e = evalMatrix(q, f.to(c.src));
        const RowMatrix inverse = systemMatrix(q, 0.0).partialPivLu().inverse();
        const RowMatrix a = e * inverse.leftCols(n);
        const Eigen::MatrixXd rhs = a.transpose() * b;
        Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(n, n);
        normal.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
        normal.triangularView<Eigen::StrictlyUpper>() = normal.transpose();
        const Eigen::MatrixXd t = normal.partialPivLu().solve(rhs);
        const Eigen::MatrixXd images = a * t;
        const double residual = (images - b).rowwise().norm().mean();
        benchmark::DoNotOptimize(residual);
        benchmark::DoNotOptimize(t.data());
    }
}

// ---- The line fit --------------------------------------------------------------------------

void BM_LsPt2Line(benchmark::State &state) {
    const Scene c(static_cast<int>(state.range(0)));
    std::vector<jmath_vect> targets(c.n);
    int32_t result = 0;
    for (auto _ : state) {
        jmath_xformDeform d;
        result = jmath_xformDeform_constructLSPt2Line(&d, c.control.data(), c.n, c.line.data(), c.angle.data(),
                                                      c.src.data(), c.weight.data(), c.m, kLineSmoothness);
        if (result >= 0) {
            std::copy(d.targetPoints, d.targetPoints + c.n, targets.begin());
            jmath_xformDeform_destruct(&d);
        }
        benchmark::DoNotOptimize(targets.data());
    }
    if (result < 0) state.SkipWithError("the fit failed");
    reportAccuracy(state, targets, lineTargets(c, kLineSmoothness));
}

// The constructor's steps on Eigen: the system in the control points' frame
// and its inversion, E and A = E S, the design matrix in the line points'
// frame, N = D^T D by a rank update, h = D^T b, one LDL^T solve, and the
// final coefficients S t of both coordinates.
void BM_LsPt2LineEigen(benchmark::State &state) {
    const Scene c(static_cast<int>(state.range(0)));
    const int n = c.n, m = c.m;
    for (auto _ : state) {
        const Frame in(c.control), out(c.line);
        const std::vector<jmath_vect> q = in.to(c.control), l = out.to(c.line);
        const RowMatrix inverse = systemMatrix(q, kLineSmoothness).partialPivLu().inverse();
        const RowMatrix s = inverse.leftCols(n);
        const RowMatrix a = evalMatrix(q, in.to(c.src)) * s;
        RowMatrix d(m, 2 * n);
        Eigen::VectorXd b(m);
        for (int j = 0; j < m; ++j) {
            const double cs = c.weight[j] * std::cos(c.angle[j]), sn = c.weight[j] * std::sin(c.angle[j]);
            d.row(j) << cs * a.row(j), sn * a.row(j);
            b(j) = cs * l[j].x + sn * l[j].y;
        }
        Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(2 * n, 2 * n);
        normal.selfadjointView<Eigen::Lower>().rankUpdate(d.transpose());
        const Eigen::VectorXd h = d.transpose() * b;
        const Eigen::VectorXd x = normal.ldlt().solve(h);
        const Eigen::VectorXd cx = s * x.head(n), cy = s * x.tail(n);
        benchmark::DoNotOptimize(cx.data());
        benchmark::DoNotOptimize(cy.data());
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int n : {25, 100, 400}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_LsFitPointsEigen)->Apply(sizes);
BENCHMARK(BM_LsFitPoints)->Apply(sizes);
BENCHMARK(BM_LsPt2LineEigen)->Apply(sizes);
BENCHMARK(BM_LsPt2Line)->Apply(sizes);
