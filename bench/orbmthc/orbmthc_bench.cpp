// LU solve and inverse of the sizes the deformation's spline system reaches
// (a thousand control points and more), through the stand-in and through
// Eigen directly. The figure that matters is stand-in / Eigen for the same n
// in one run; each pair runs back to back.
//
// The stand-in's LU solve includes copying the matrix into the matrix it
// factorises in place, since Eigen's decomposition copies its input too.

#include <orbmthc/orbmthc.h>

#include <Eigen/Dense>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace {

using Dense = Eigen::MatrixXd;

Dense randomMatrix(Eigen::Index rows, Eigen::Index columns, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // NullaryExpr is lazy and its lambda refers to the local engine. Returning a Dense evaluates
    // the expression before the engine goes out of scope, which an auto return type would not do.
    return Dense::NullaryExpr(rows, columns, [&] { return uniform(engine); });
}

// Owns one jmath_nmmatrix from construct to destruct. Copying is deleted because a copied struct
// would share the same row storage and both owners would destruct it.
class StandInMatrix {
  public:
    explicit StandInMatrix(const Dense &value) {
        jmath_nmmatrix_construct(&m_);
        if (jmath_nmmatrix_resize(&m_, static_cast<int32_t>(value.rows()), static_cast<int32_t>(value.cols())) < 0) {
            std::abort();
        }
        // Copied element by element because the target is reached through row pointers while
        // MatrixXd stores its values by columns.
        for (Eigen::Index i = 0; i < value.rows(); ++i) {
            for (Eigen::Index j = 0; j < value.cols(); ++j) m_.rows[i][j] = value(i, j);
        }
    }
    // Leaves the matrix unsized, for use as an output that the timed calls fill.
    StandInMatrix() { jmath_nmmatrix_construct(&m_); }
    ~StandInMatrix() { jmath_nmmatrix_destruct(&m_); }
    StandInMatrix(const StandInMatrix &) = delete;
    StandInMatrix &operator=(const StandInMatrix &) = delete;
    jmath_nmmatrix *get() { return &m_; }

  private:
    jmath_nmmatrix m_;
};

void StandInLuSolve(benchmark::State &state) {
    const Eigen::Index n = state.range(0);
    // The right-hand side is a 1 x n row here and an n x 1 column in EigenLuSolve. Both take n
    // draws from seed 2, so the values agree in order.
    StandInMatrix a(randomMatrix(n, n, 1)), b(randomMatrix(1, n, 2)), lu, x;
    for (auto _ : state) {
        int32_t *pivots = nullptr;
        // The order matters: lu and x are refilled first because the factorisation and the
        // substitution overwrite them, and the substitution needs the pivots from the
        // factorisation. The chain stops at the first negative result.
        if (jmath_nmmatrix_assign(lu.get(), a.get()) < 0 || jmath_nmmatrix_assign(x.get(), b.get()) < 0 ||
            jmath_nmmatrix_LU(lu.get(), &pivots, 0) < 0 || jmath_nmmatrix_LUbksubOW(lu.get(), x.get(), pivots) < 0) {
            state.SkipWithError("stand-in solve failed");
        }
        // The pivot array is released in each iteration, so its cost is part of the timed solve
        // and nothing accumulates over the run.
        jsys_memory_free_internal(&pivots);
        benchmark::DoNotOptimize(x.get()->data);
        benchmark::ClobberMemory();
    }
}

void EigenLuSolve(benchmark::State &state) {
    const Eigen::Index n = state.range(0);
    const Dense a = randomMatrix(n, n, 1);
    const Eigen::VectorXd b = randomMatrix(n, 1, 2);
    Eigen::VectorXd x(n);
    for (auto _ : state) {
        // The decomposition is constructed inside the loop so that each iteration pays for the
        // factorisation, not just for the substitution.
        const Eigen::PartialPivLU<Dense> lu(a);
        x = lu.solve(b);
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
}

void StandInInverse(benchmark::State &state) {
    const Eigen::Index n = state.range(0);
    StandInMatrix a(randomMatrix(n, n, 3)), out;
    for (auto _ : state) {
        if (jmath_nmmatrix_inverse(a.get(), out.get()) < 0) state.SkipWithError("stand-in inverse failed");
        benchmark::DoNotOptimize(out.get()->data);
        benchmark::ClobberMemory();
    }
}

void EigenInverse(benchmark::State &state) {
    const Eigen::Index n = state.range(0);
    const Dense a = randomMatrix(n, n, 3);
    Dense out(n, n);
    for (auto _ : state) {
        // Goes through the partial-pivoting LU explicitly, so the factorisation and the inversion
        // are both timed. The result lands in a matrix allocated before the loop.
        out = a.partialPivLu().inverse();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    // Each size runs three times and only the aggregates, such as mean and median, are printed.
    b->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(StandInLuSolve)->Arg(1000)->Apply(sizes);
BENCHMARK(EigenLuSolve)->Arg(1000)->Apply(sizes);
BENCHMARK(StandInLuSolve)->Arg(2000)->Apply(sizes);
BENCHMARK(EigenLuSolve)->Arg(2000)->Apply(sizes);
BENCHMARK(StandInInverse)->Arg(1000)->Apply(sizes);
BENCHMARK(EigenInverse)->Arg(1000)->Apply(sizes);
BENCHMARK(StandInInverse)->Arg(2000)->Apply(sizes);
BENCHMARK(EigenInverse)->Arg(2000)->Apply(sizes);
