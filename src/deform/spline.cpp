// The spline's numerical core: the two normalisations, the system matrix,
// init (one inversion per set of control points, with the affine border
// eliminated first), update (coefficients for targets and active flags, by
// matrix-vector products and one step of iterative refinement), the in-place
// solve of an unsolved object, the exact-fit constructor and point mapping.
//
// Every operation that changes an object prepares the new state in storage of
// its own (a local object, or local arrays) and commits it by exchanging
// pointers only once nothing can fail any more, so a failure leaves the
// object as it was and a mapping can never read a half-built state.

#include "deform/fields.h"
#include "deform/kernel.h"
#include "deform/solveLanes.h"
#include "deform/spline.h"

#include <hwy/highway.h>

#include "deform/deformEval.h"

#include "framework/cleanup.h"
#include "framework/thresholds.h"
#include "framework/work.h"
#include "framework/xformClass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace orbnlxf {

namespace {

// Mean spread below which a point set counts as one point: the points then
// all become the origin instead of being blown up by a huge scale.
constexpr double kMinSpread = 1e-11;
// Truncation limit of the pseudo-inverse taken when the system is singular:
// singular values of the border and eigenvalues of the reduced kernel block
// below 1e-15 of the largest (relative, the rounding level) are dropped.
// Written out: 1 / kRoundingLevel rounds to just below 1e15.
constexpr double kPseudoInverseLimit = 1e15;
// The spline system's border: the columns (u, v, 1) of the affine part.
constexpr int32_t kAffineTerms = 3;

template <class Active>
int32_t normalizeWhere(jmath_vect *points, int32_t k, Active active, DeformFrame *frame) {
    double sumX = 0.0, sumY = 0.0;
    int32_t used = 0;
    for (int32_t i = 0; i < k; ++i) {
        if (!active(i)) continue;
        sumX += points[i].x;
        sumY += points[i].y;
        ++used;
    }
    const double inverseCount = 1.0 / used;
    const double cx = inverseCount * sumX, cy = inverseCount * sumY;
    double spread = 0.0;
    int32_t result = JMATH_OK;
    for (int32_t i = 0; i < k; ++i) {
        if (!active(i)) continue;
        result = jmath_vect_init(&points[i], points[i].x - cx, points[i].y - cy);
        if (result < 0) return result;
        // hypot: coordinates near the top of the double range still give a
        // finite spread.
        spread += std::hypot(points[i].x, points[i].y);
    }
    spread *= inverseCount;
    if (!(spread >= kMinSpread)) spread = 1.0;
    const double scale = kSqrt2 / spread;
    for (int32_t i = 0; i < k; ++i) {
        if (!active(i)) continue;
        result = jmath_vect_init(&points[i], points[i].x * scale, points[i].y * scale);
        if (result < 0) return result;
    }
    *frame = DeformFrame{scale, cx, cy};
    return result;
}

// Exchanges everything init and update derive or store, not the base and
// not the smoothness (init leaves the smoothness to its caller).
void swapSolution(jmath_xformDeform *a, jmath_xformDeform *b) {
    std::swap(a->numPoints, b->numPoints);
    swapDeformArrays(a, b);
    std::swap(a->affine, b->affine);
    std::swap(a->inScale, b->inScale);
    std::swap(a->inCenterX, b->inCenterX);
    std::swap(a->inCenterY, b->inCenterY);
    std::swap(a->outScale, b->outScale);
    std::swap(a->outCenterX, b->outCenterX);
    std::swap(a->outCenterY, b->outCenterY);
    std::swap(a->isSolved, b->isSolved);
}

// A frame the mapping can use: finite, with a positive scale. Coordinates
// near the top of the double range can overflow the sums behind it.
bool isUsable(const DeformFrame &frame) {
    return std::isfinite(frame.scale) && frame.scale > 0.0 && std::isfinite(frame.centerX) &&
           std::isfinite(frame.centerY);
}

template <class T>
int32_t allocateArray(T **array, int64_t count) {
    return jsys_memory_allocClear_internal(static_cast<uint64_t>(count) * sizeof(T), array);
}

// The checks init makes before it touches anything.
int32_t checkInit(const jmath_vect *controlPoints, int32_t count, double smoothness) {
    if (count < 1) return JMATH_ERR_FEW_ACTIVE_POINTS;
    const int32_t result = checkSmoothness(smoothness);
    if (result < 0) return result;
    if (!allFinite(controlPoints, count)) return JMATH_ERR_BAD_POINTS;
    // The system is (count + 3) x (count + 3) with int32 dimensions.
    if (count > INT32_MAX - 3) return JSYS_ERR_OUT_OF_MEMORY;
    return JMATH_OK;
}

// init's work on a fresh identity object t, whose destruct releases whatever
// this leaves allocated when it fails. The target, flag and coefficient
// arrays come cleared, so that a copy made before the update copies no
// stale memory; until the update the object is marked as awaiting its
// targets, and every use that would map fails.
// With a kept system, *kept.system is the system matrix, used as
// xformDeform_initKeepingSystem says.
struct KeptSystem {
    jmath_nmmatrix *system;
    KeptSystemUse use;
};

int32_t initInto(jmath_xformDeform *t, const jmath_vect *controlPoints, int32_t n, double smoothness,
                 KeptSystem kept = KeptSystem{nullptr, KeptSystemUse::kBuild}) {
    CleanupList<2> cleanup;
    jmath_nmmatrix system;
    double **columnRows = nullptr;
    const WorkMatrix work[1] = {{&system}};
    int32_t result = takeWork(cleanup, 0, work);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &columnRows, jsys_memory_free_internal);

    t->isSolved = kDeformAwaitingTargets;
    t->numPoints = n;
    result = allocateArray(&t->activeFlags, n);
    if (result < 0) return cleanup.finish(result);
    result = allocateArray(&t->normControlPoints, n);
    if (result < 0) return cleanup.finish(result);
    result = allocateArray(&t->controlPoints, n);
    if (result < 0) return cleanup.finish(result);
    std::copy_n(controlPoints, n, t->controlPoints);
    std::copy_n(controlPoints, n, t->normControlPoints);

    DeformFrame frame;
    result = xformDeform_normalizePoints(t->normControlPoints, n, &frame);
    if (result < 0) return cleanup.finish(result);
    if (!isUsable(frame)) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    t->inScale = frame.scale;
    t->inCenterX = frame.centerX;
    t->inCenterY = frame.centerY;

    if (kept.system == nullptr) {
        result = xformDeform_buildSystemMat(t->normControlPoints, n, &system, smoothness);
    } else {
        // The inversion consumes its matrix, so a kept system is copied,
        // which costs less than its n^2 / 2 logarithms, unless this is its
        // last use: then no second block of its size is touched at all.
        if (kept.use == KeptSystemUse::kBuild) {
            result = xformDeform_buildSystemMat(t->normControlPoints, n, kept.system, smoothness);
        } else {
            for (int32_t i = 0; i < n; ++i) kept.system->rows[i][i] = smoothness;
        }
        if (kept.use == KeptSystemUse::kConsume) {
            std::swap(system, *kept.system);
        } else {
            if (result >= 0) result = jmath_nmmatrix_resize(&system, n + 3, n + 3);
            if (result >= 0) {
                for (int32_t i = 0; i < n + 3; ++i) std::copy_n(kept.system->rows[i], n + 3, system.rows[i]);
            }
        }
    }
    if (result < 0) return cleanup.finish(result);
    const int32_t rows = system.numRows, columns = n;
    result = allocateArray(&columnRows, rows);
    if (result < 0) return cleanup.finish(result);
    // The affine border is eliminated first, so only the kernel block on the
    // border's null space is factorised: its condition stays bounded as the
    // smoothness grows, where the whole system's grows like its square and
    // an LU of it loses the affine part from about 1e8 on. Coincident or
    // collinear control points leave directions that the minimum-norm
    // solution drops; it still gives a usable spline. In place, and the
    // object takes the block over as its solved columns (rows of n + 3
    // entries, of which it reads the first n): at a few thousand points a
    // second or third block of the system's size costs more in first-touch
    // page faults than the copy into it.
    result = jmath_nmmatrix_inverseSaddlePoint(&system, kAffineTerms, kPseudoInverseLimit, &system, nullptr);
    if (result < 0) return cleanup.finish(unrepresentable(result));
    // Finite input can still overflow the inverse; such a spline is unusable.
    for (int32_t i = 0; i < rows; ++i) {
        if (!allFiniteValues(system.rows[i], columns)) return cleanup.finish(JMATH_ERR_BAD_POINTS);
    }
    std::copy_n(system.rows, rows, columnRows);
    t->solvedColumns = columnRows;
    columnRows = nullptr;
    // The block starts at the first row: freeing solvedColumns[0] frees it.
    static_cast<void>(jmath_nmmatrix_construct(&system));

    result = allocateArray(&t->xCoeffs, static_cast<int64_t>(n) + 3);
    if (result < 0) return cleanup.finish(result);
    result = allocateArray(&t->yCoeffs, static_cast<int64_t>(n) + 3);
    if (result < 0) return cleanup.finish(result);
    result = allocateArray(&t->normTargetPoints, n);
    if (result < 0) return cleanup.finish(result);
    result = allocateArray(&t->targetPoints, n);
    return cleanup.finish(result);
}

// The active entries of r, one coordinate per array, zero at the inactive
// points: the products then need no flags (a zero entry adds exactly 0).
void splitActive(const jmath_vect *r, const int32_t *flags, int32_t n, double *rx, double *ry) {
    for (int32_t m = 0; m < n; ++m) {
        const bool active = flags[m] != 0;
        rx[m] = active ? r[m].x : 0.0;
        ry[m] = active ? r[m].y : 0.0;
    }
}

// The free targets z of the inactive points, one LU of their block M of S
// shared by every right-hand side: M z = -(the coefficients' entries at the
// inactive rows), then c += S z, so that the inactive radial weights vanish.
// The caller owns the storage (constructed matrices, pivots null or an
// orbsys block) and releases it.
struct InactiveSolve {
    jmath_nmmatrix block, bx, by;
    int32_t *pivots;
    int32_t *indices;  // the inactive points in ascending order
    int32_t count;

    int32_t factor(double *const *solved, const int32_t *flags, int32_t n, int32_t inactive) {
        count = inactive;
        int32_t result = jsys_memory_alloc_internal(static_cast<uint64_t>(inactive) * sizeof(int32_t), &indices);
        if (result >= 0) result = jmath_nmmatrix_resize(&block, inactive, inactive);
        if (result >= 0) result = jmath_nmmatrix_resize(&bx, 1, inactive);
        if (result >= 0) result = jmath_nmmatrix_resize(&by, 1, inactive);
        if (result < 0) return result;
        for (int32_t m = 0, r = 0; m < n; ++m) {
            if (flags[m] == 0) indices[r++] = m;
        }
        for (int32_t r = 0; r < count; ++r) {
            const double *row = solved[indices[r]];
            for (int32_t c = 0; c < count; ++c) block.rows[r][c] = row[indices[c]];
        }
        return jmath_nmmatrix_LU(&block, &pivots, 0);
    }

    int32_t apply(double *const *solved, int32_t n, double *cx, double *cy) {
        for (int32_t r = 0; r < count; ++r) {
            bx.rows[0][r] = -cx[indices[r]];
            by.rows[0][r] = -cy[indices[r]];
        }
        int32_t result = jmath_nmmatrix_LUbksubOW(&block, &bx, pivots);
        if (result >= 0) result = jmath_nmmatrix_LUbksubOW(&block, &by, pivots);
        if (result < 0) return result;
        const double *zx = bx.rows[0], *zy = by.rows[0];
        for (int32_t l = 0; l < n + 3; ++l) {
            const double *row = solved[l];
            double sx = cx[l], sy = cy[l];
            for (int32_t r = 0; r < count; ++r) {
                sx += zx[r] * row[indices[r]];
                sy += zy[r] * row[indices[r]];
            }
            cx[l] = sx;
            cy[l] = sy;
        }
        return result;
    }
};

// What the spline of coefficients (cx, cy) leaves of the active targets t:
// r_i = t_i - f(q_i) - lambda w_i, the residual of the system's first n
// rows, split by coordinate, 0 at the inactive points. kx, ky: 2 n entries
// of scratch each. Cost n (n - 1) / 2 kernel terms.
void systemResidual(const jmath_vect *centres, double smoothness, const jmath_vect *targets, const int32_t *flags,
                    int32_t n, const double *cx, const double *cy, double *kx, double *ky, double *rx, double *ry) {
    kernelMatrixProduct(centres, cx, cy, n, kx, ky, kx + n, ky + n);
    for (int32_t i = 0; i < n; ++i) {
        if (flags[i] == 0) {
            rx[i] = 0.0;
            ry[i] = 0.0;
            continue;
        }
        const double u = centres[i].x, v = centres[i].y;
        const double fx = cx[n + 2] + cx[n] * u + cx[n + 1] * v + kx[i];
        const double fy = cy[n + 2] + cy[n] * u + cy[n + 1] * v + ky[i];
        rx[i] = targets[i].x - fx - smoothness * cx[i];
        ry[i] = targets[i].y - fy - smoothness * cy[i];
    }
}

// Coefficients c = S t for the active targets t (output frame), with the
// free targets z of the inactive points chosen so that their radial weights
// vanish, then one step of iterative refinement: the system's residual r of
// c (for the smoothness S was inverted with), c += S r (with its own z).
// The stored inverse alone leaves a residual of about cond(L) eps |t|, which
// grows with n; the step brings it down to the rounding of the residual's
// own sums, as a direct solve would. Cost: two passes of (n + 3) n
// multiply-adds per coordinate, each reading one triangle of S's kernel block
// (exactly symmetric, as the inverse is stored), and n^2 kernel terms, plus
// j^3 for j inactive points. xCoeffs and yCoeffs are outputs of n + 3 entries.
int32_t xformDeform_solveCoefficients(double *const *solved, const jmath_vect *centres, double smoothness,
                                      const jmath_vect *targets, const int32_t *flags, int32_t n, double *xCoeffs,
                                      double *yCoeffs) {
    int32_t inactive = 0;
    for (int32_t m = 0; m < n; ++m) inactive += flags[m] == 0 ? 1 : 0;
    if (n - inactive < 3) return JMATH_ERR_FEW_ACTIVE_POINTS;

    CleanupList<6> cleanup;
    double *scratch = nullptr;
    InactiveSolve inactiveSolve{};
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &scratch, jsys_memory_free_internal);
    // Registered before the factorisation: a failing LU may still have
    // resized the record.
    cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &inactiveSolve.pivots, jsys_memory_free_internal);
    cleanup.add(2, JSYS_CLEANUP_FREE_ALWAYS, &inactiveSolve.indices, jsys_memory_free_internal);
    const WorkMatrix work[3] = {{&inactiveSolve.block}, {&inactiveSolve.bx}, {&inactiveSolve.by}};
    int32_t result = takeWork(cleanup, 3, work);
    if (result < 0) return cleanup.finish(result);
    const int64_t rows = static_cast<int64_t>(n) + 3;
    // Right-hand sides (x, y), kernel sums and their scratch (x, y), then
    // the correction (x, y).
    result = allocateArray(&scratch, 6 * static_cast<int64_t>(n) + 2 * rows);
    if (result < 0) return cleanup.finish(result);
    double *rx = scratch, *ry = rx + n, *kx = ry + n, *ky = kx + 2 * n, *dx = ky + 2 * n, *dy = dx + rows;

    const bool allActive = inactive == 0;
    splitActive(targets, flags, n, rx, ry);
    multiplySymmetricTwice(solved, n, rx, ry, xCoeffs, yCoeffs, kx, ky);
    if (!allActive) {
        result = inactiveSolve.factor(solved, flags, n, inactive);
        if (result >= 0) result = inactiveSolve.apply(solved, n, xCoeffs, yCoeffs);
        if (result < 0) return cleanup.finish(result);
    }

    systemResidual(centres, smoothness, targets, flags, n, xCoeffs, yCoeffs, kx, ky, rx, ry);
    multiplySymmetricTwice(solved, n, rx, ry, dx, dy, kx, ky);
    if (!allActive) {
        result = inactiveSolve.apply(solved, n, dx, dy);
        if (result < 0) return cleanup.finish(result);
    }
    for (int64_t l = 0; l < rows; ++l) {
        xCoeffs[l] += dx[l];
        yCoeffs[l] += dy[l];
    }
    return cleanup.finish(result);
}

// Runs `work` on a fresh local object and, when it succeeds, exchanges the
// solution into self; the local object then releases self's old arrays.
template <class Work>
int32_t solveIntoFresh(jmath_xformDeform *self, Work work) {
    CleanupList<1> cleanup;
    jmath_xformDeform fresh;
    int32_t result = jmath_xformDeform_construct(&fresh);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ALWAYS, &fresh, releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    fresh.smoothness = self->smoothness;
    result = work(&fresh);
    if (result >= 0) swapSolution(self, &fresh);
    return cleanup.finish(result);
}

}  // namespace

bool allFinite(const jmath_vect *points, int32_t k) {
    for (int32_t i = 0; i < k; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return false;
    }
    return true;
}

bool allFiniteValues(const double *values, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

int32_t unrepresentable(int32_t result) { return result == JMATH_ERR_NOT_FINITE ? JMATH_ERR_BAD_POINTS : result; }

int32_t checkSmoothness(double smoothness) {
    if (!(smoothness >= 0.0)) return JMATH_ERR_NEGATIVE_SMOOTHNESS;
    if (std::isinf(smoothness)) return JMATH_ERR_BAD_POINTS;
    return JMATH_OK;
}

int32_t xformDeform_normalizePoints(jmath_vect *points, int32_t k, DeformFrame *frame) {
    return normalizeWhere(points, k, [](int32_t) { return true; }, frame);
}

int32_t xformDeform_normalizeActivePoints(jmath_vect *points, const int32_t *flags, int32_t k, DeformFrame *frame) {
    return normalizeWhere(points, k, [flags](int32_t i) { return flags[i] != 0; }, frame);
}

// Cost: n (n - 1) / 2 kernel values (one logarithm each, in SIMD lanes),
// mirrored.
int32_t xformDeform_buildSystemMat(const jmath_vect *q, int32_t n, jmath_nmmatrix *L, double smoothness) {
    const int32_t result = jmath_nmmatrix_resize(L, n + 3, n + 3);
    if (result < 0) return result;
    double *const *rows = L->rows;
    for (int32_t i = 0; i < n; ++i) kernelRowRight(q, n, i, rows[i]);
    // The mirror in square tiles, so that the column written is not a cache
    // miss per entry.
    constexpr int32_t kTile = 32;
    for (int32_t j0 = 0; j0 < n; j0 += kTile) {
        const int32_t j1 = std::min(n, j0 + kTile);
        for (int32_t i0 = 0; i0 <= j0; i0 += kTile) {
            const int32_t i1 = std::min(n, i0 + kTile);
            for (int32_t j = j0; j < j1; ++j) {
                for (int32_t i = i0; i < std::min(i1, j); ++i) rows[j][i] = rows[i][j];
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        rows[i][i] = smoothness;
        rows[i][n] = q[i].x;
        rows[i][n + 1] = q[i].y;
        rows[i][n + 2] = 1.0;
        rows[n][i] = q[i].x;
        rows[n + 1][i] = q[i].y;
        rows[n + 2][i] = 1.0;
    }
    // The 3 x 3 corner stays as the resize cleared it.
    return result;
}

int32_t xformDeform_solve(jmath_xformDeform *self) {
    if (self->isSolved == kDeformSolved) return JMATH_OK;
    if (self->isSolved != kDeformUnsolved) return JMATH_ERR_SINGULAR;
    int32_t result = checkInit(self->controlPoints, self->numPoints, self->smoothness);
    if (result < 0) return result;
    return solveIntoFresh(self, [self](jmath_xformDeform *fresh) {
        int32_t r = initInto(fresh, self->controlPoints, self->numPoints, self->smoothness);
        if (r < 0) return r;
        return jmath_xformDeform_update(fresh, self->targetPoints, self->activeFlags);
    });
}

int32_t xformDeform_initKeepingSystem(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                                      double smoothness, jmath_nmmatrix *system, KeptSystemUse use) {
    int32_t result = checkInit(controlPoints, count, smoothness);
    if (result < 0) return result;
    if (use != KeptSystemUse::kBuild && (system->numRows != count + 3 || system->numColumns != count + 3))
        return JMATH_ERR_BAD_SHAPE;
    result = solveIntoFresh(self, [&](jmath_xformDeform *fresh) {
        return initInto(fresh, controlPoints, count, smoothness, KeptSystem{system, use});
    });
    if (result >= 0) self->smoothness = smoothness;
    return result;
}

int32_t xformDeform_ensureSolved(const jmath_xformDeform *self) {
    if (self->isSolved == kDeformSolved) return JMATH_OK;
    // An unsolved object is still logically the same transform: solving it
    // changes how it is stored, not what it maps to. See spline.h for why
    // the write is sound.
    return xformDeform_solve(const_cast<jmath_xformDeform *>(self));
}

}  // namespace orbnlxf

using orbnlxf::CleanupList;
using orbnlxf::releaseAs;

extern "C" {

int32_t jmath_xformDeform_init(jmath_xformDeform *self, const jmath_vect *controlPoints, int32_t count,
                               double smoothness) {
    int32_t result = orbnlxf::checkInit(controlPoints, count, smoothness);
    if (result < 0) return result;
    result = orbnlxf::solveIntoFresh(self, [&](jmath_xformDeform *fresh) {
        return orbnlxf::initInto(fresh, controlPoints, count, smoothness);
    });
    // The object keeps the smoothness its system was inverted for: update
    // refines against that system, and a rebuild or inverse must solve the
    // same one.
    if (result >= 0) self->smoothness = smoothness;
    return result;
}

int32_t jmath_xformDeform_update(jmath_xformDeform *self, const jmath_vect *targetPoints,
                                 const int32_t *activeFlags) {
    const int32_t n = self->numPoints;
    if (n < 1) return JMATH_ERR_FEW_ACTIVE_POINTS;
    int32_t active = 0;
    for (int32_t i = 0; i < n; ++i) {
        const bool isActive = activeFlags == nullptr || activeFlags[i] != 0;
        if (!isActive) continue;
        ++active;
        if (!std::isfinite(targetPoints[i].x) || !std::isfinite(targetPoints[i].y)) return JMATH_ERR_BAD_POINTS;
    }
    if (active < 3) return JMATH_ERR_FEW_ACTIVE_POINTS;
    int32_t result = JMATH_OK;
    if (self->isSolved == orbnlxf::kDeformUnsolved) {
        // Solve and retarget in one go on a fresh object, so a failure of
        // either half leaves self unsolved as it was.
        result = orbnlxf::checkInit(self->controlPoints, n, self->smoothness);
        if (result < 0) return result;
        return orbnlxf::solveIntoFresh(self, [&](jmath_xformDeform *fresh) {
            const int32_t r = orbnlxf::initInto(fresh, self->controlPoints, n, self->smoothness);
            if (r < 0) return r;
            return jmath_xformDeform_update(fresh, targetPoints, activeFlags);
        });
    }

    // The new arrays are built beside the old ones (the inputs may be self's
    // own arrays) and exchanged at the end; the records then free the old.
    CleanupList<5> cleanup;
    int32_t *flags = nullptr;
    jmath_vect *targets = nullptr, *normTargets = nullptr;
    double *xCoeffs = nullptr, *yCoeffs = nullptr;
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &flags, jsys_memory_free_internal);
    cleanup.add(1, JSYS_CLEANUP_FREE_ALWAYS, &targets, jsys_memory_free_internal);
    cleanup.add(2, JSYS_CLEANUP_FREE_ALWAYS, &normTargets, jsys_memory_free_internal);
    cleanup.add(3, JSYS_CLEANUP_FREE_ALWAYS, &xCoeffs, jsys_memory_free_internal);
    cleanup.add(4, JSYS_CLEANUP_FREE_ALWAYS, &yCoeffs, jsys_memory_free_internal);
    result = orbnlxf::allocateArray(&flags, n);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::allocateArray(&targets, n);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::allocateArray(&normTargets, n);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::allocateArray(&xCoeffs, static_cast<int64_t>(n) + 3);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::allocateArray(&yCoeffs, static_cast<int64_t>(n) + 3);
    if (result < 0) return cleanup.finish(result);

    for (int32_t i = 0; i < n; ++i) flags[i] = activeFlags == nullptr ? 1 : activeFlags[i];
    std::copy_n(targetPoints, n, targets);
    std::copy_n(targetPoints, n, normTargets);
    orbnlxf::DeformFrame frame;
    result = orbnlxf::xformDeform_normalizeActivePoints(normTargets, flags, n, &frame);
    if (result < 0) return cleanup.finish(result);
    result = orbnlxf::xformDeform_solveCoefficients(self->solvedColumns, self->normControlPoints, self->smoothness,
                                                    normTargets, flags, n, xCoeffs, yCoeffs);
    if (result < 0) return cleanup.finish(result);
    const int64_t coefficientCount = static_cast<int64_t>(n) + 3;
    if (!orbnlxf::isUsable(frame) || !orbnlxf::allFiniteValues(xCoeffs, coefficientCount) ||
        !orbnlxf::allFiniteValues(yCoeffs, coefficientCount))
        return cleanup.finish(JMATH_ERR_BAD_POINTS);

    std::swap(self->activeFlags, flags);
    std::swap(self->targetPoints, targets);
    std::swap(self->normTargetPoints, normTargets);
    std::swap(self->xCoeffs, xCoeffs);
    std::swap(self->yCoeffs, yCoeffs);
    self->outScale = 1.0 / frame.scale;
    self->outCenterX = frame.centerX;
    self->outCenterY = frame.centerY;
    self->isSolved = orbnlxf::kDeformSolved;
    const double *cx = self->xCoeffs, *cy = self->yCoeffs;
    self->affine[0] = cx[n + 2];
    self->affine[1] = cx[n];
    self->affine[2] = cx[n + 1];
    self->affine[3] = cy[n + 2];
    self->affine[4] = cy[n];
    self->affine[5] = cy[n + 1];
    return cleanup.finish(result);
}

int32_t jmath_xformDeform_constructPoints(jmath_xformDeform *self, const jmath_vect *dstPoints,
                                          const jmath_vect *srcPoints, int32_t count, double smoothness) {
    // The smoothness first, then the count, then the values: a negative
    // smoothness is reported as such whatever else is wrong.
    if (!(smoothness >= 0.0)) return JMATH_ERR_NEGATIVE_SMOOTHNESS;
    if (count < 3) return JMATH_ERR_FEW_ACTIVE_POINTS;
    int32_t result = orbnlxf::checkSmoothness(smoothness);
    if (result < 0) return result;
    if (!orbnlxf::allFinite(srcPoints, count) || !orbnlxf::allFinite(dstPoints, count)) return JMATH_ERR_BAD_POINTS;
    CleanupList<1> cleanup;
    result = jmath_xformDeform_construct(self);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, self, releaseAs<jmath_xformDeform, jmath_xformDeform_destruct>);
    self->smoothness = smoothness;
    result = jmath_xformDeform_init(self, srcPoints, count, smoothness);
    if (result < 0) return cleanup.finish(result);
    result = jmath_xformDeform_update(self, dstPoints, nullptr);
    return cleanup.finish(result);
}

// The point stays in registers; the kernel sum is the only call on the path
// of a solved object.
// The frames of deformEval.h, shared with the batch, around the kernel sum
// in SIMD lanes over the centres.
int32_t jmath_xformDeform_mapPoint(const jmath_xformDeform *self, const jmath_vect *in, jmath_vect *out) {
    namespace lanes = orbnlxf::HWY_NAMESPACE;
    const int32_t result = orbnlxf::xformDeform_ensureSolved(self);
    if (result < 0) return result;
    const lanes::DeformFrameLanes<double> f = lanes::deformFrameLanes(lanes::ScalarLanes{}, self);
    const int32_t n = self->numPoints;
    double x, y;
    if (n == 0) {
        lanes::deformAffineOnly(f, in->x, in->y, x, y);
    } else {
        double u, v;
        lanes::deformToInputFrame(f, in->x, in->y, u, v);
        const orbnlxf::KernelSums sums =
            orbnlxf::kernelSum(self->normControlPoints, self->xCoeffs, self->yCoeffs, n, u, v);
        lanes::deformFromSpline(f, u, v, sums.x, sums.y, x, y);
    }
    out->x = x;
    out->y = y;
    return result;
}

}  // extern "C"
