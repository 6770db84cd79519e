// jmath_xformGrid_mapApprox: a grid map within a tolerance by adaptive
// bilinear interpolation, for any transform (it maps through the batch
// dispatcher and knows no class).
//
// A lattice of corners every kApproxCell points is mapped exactly, in one
// batch call per lattice row. Each lattice cell is then judged on a stack of
// cells: its five check points (edge middles and centre) are mapped exactly
// and compared with the interpolation of its corners; a cell within the
// tolerance at all five is filled by interpolation, any other is cut at its
// middle lines, whose check points are the parts' new corners (no point is
// mapped twice within a cell). Cost: about 5 / s^2 exact points per point
// for cells of s x s steps accepted, plus six operations a point for the
// fill. A NaN at a check point (a failing point) fails every comparison, so
// the cells around it are cut down to single steps, which are all corners.

#include "framework/batch.h"
#include "framework/cleanup.h"
#include "framework/grid.h"

#include <orbnlxf/xformBatch.h>
#include <orbnlxf/xformGrid.h>
#include <orbsys/orbsys.h>

#include <cassert>
#include <cmath>
#include <cstddef>

namespace orbnlxf {
namespace {

// Steps between lattice corners: a power of two, so that halving reaches
// single steps through cells of equal halves.
constexpr size_t kApproxCell = 32;
// A cell is accepted when within this fraction of the tolerance at each
// check point. The checks sit where a quadratic's interpolation error is
// largest; a spline's curvature changes within a cell (its kernel's second
// derivative grows like log r near each control point), and on smooth warps
// the largest error between the checks was measured at up to 1.25 times the
// largest at them: the other half covers that.
constexpr double kApproxMargin = 0.5;
// Cells waiting on the stack: each cut replaces one by at most four, at most
// log2(kApproxCell) + 1 cuts deep.
constexpr size_t kApproxStack = 4 * 8;

struct Cell {
    size_t i0, i1, j0, j1;
    jmath_vect c00, c10, c01, c11;  // the images of (i0, j0), (i1, j0), (i0, j1), (i1, j1)
};

// The bilinear interpolation of the cell's corners at grid point (i, j).
jmath_vect interpolate(const Cell &c, size_t i, size_t j) {
    const double s = c.i1 == c.i0 ? 0.0 : static_cast<double>(i - c.i0) / static_cast<double>(c.i1 - c.i0);
    const double u = c.j1 == c.j0 ? 0.0 : static_cast<double>(j - c.j0) / static_cast<double>(c.j1 - c.j0);
    const double lx = c.c00.x + (c.c01.x - c.c00.x) * u, ly = c.c00.y + (c.c01.y - c.c00.y) * u;
    const double rx = c.c10.x + (c.c11.x - c.c10.x) * u, ry = c.c10.y + (c.c11.y - c.c10.y) * u;
    return jmath_vect{lx + (rx - lx) * s, ly + (ry - ly) * s};
}

// The exact images of n points, in place; keeps the first failure's code.
void mapExact(const jmath_xform *xform, jmath_vect *points, int32_t n, int32_t *first) {
    int32_t failed = 0;
    const int32_t result = jmath_xformBatch_mapPoints(xform, points, points, n, &failed);
    if (result < 0 && *first == JMATH_OK) *first = result;
}

class ApproxFill {
  public:
    ApproxFill(const jmath_xform *xform, const jmath_xformGrid &g, const GridTarget &t, double tolerance)
        : xform_(xform), g_(g), t_(t), accept_(kApproxMargin * tolerance) {}

    // Judges a lattice cell and its parts until every part is written.
    void fill(const Cell &cell) {
        Cell stack[kApproxStack];
        size_t top = 0;
        stack[top++] = cell;
        while (top > 0) {
            const Cell c = stack[--top];
            if (c.i1 - c.i0 <= 1 && c.j1 - c.j0 <= 1) {
                writeCorners(c);
                continue;
            }
            const size_t im = (c.i0 + c.i1) / 2, jm = (c.j0 + c.j1) / 2;
            jmath_vect check[5] = {{gridX(g_, im), gridY(g_, c.j0)},
                                   {gridX(g_, im), gridY(g_, c.j1)},
                                   {gridX(g_, c.i0), gridY(g_, jm)},
                                   {gridX(g_, c.i1), gridY(g_, jm)},
                                   {gridX(g_, im), gridY(g_, jm)}};
            mapExact(xform_, check, 5, &first_);
            const size_t at[5][2] = {{im, c.j0}, {im, c.j1}, {c.i0, jm}, {c.i1, jm}, {im, jm}};
            double worst = 0.0;
            bool within = true;
            for (size_t k = 0; k < 5; ++k) {
                const jmath_vect p = interpolate(c, at[k][0], at[k][1]);
                const double e = std::hypot(p.x - check[k].x, p.y - check[k].y);
                within = within && e <= accept_;  // false on NaN
                if (e > worst) worst = e;
            }
            if (within) {
                if (worst > maxError_) maxError_ = worst;
                writeInterpolated(c);
                continue;
            }
            const jmath_vect &top_ = check[0], &bottom = check[1], &left = check[2], &right = check[3],
                             &centre = check[4];
            const bool cutI = c.i1 - c.i0 >= 2, cutJ = c.j1 - c.j0 >= 2;
            assert(top + 4 <= kApproxStack && "approximation stack too small");
            if (cutI && cutJ) {
                stack[top++] = Cell{c.i0, im, c.j0, jm, c.c00, top_, left, centre};
                stack[top++] = Cell{im, c.i1, c.j0, jm, top_, c.c10, centre, right};
                stack[top++] = Cell{c.i0, im, jm, c.j1, left, centre, c.c01, bottom};
                stack[top++] = Cell{im, c.i1, jm, c.j1, centre, right, bottom, c.c11};
            } else if (cutI) {
                stack[top++] = Cell{c.i0, im, c.j0, c.j1, c.c00, top_, c.c01, bottom};
                stack[top++] = Cell{im, c.i1, c.j0, c.j1, top_, c.c10, bottom, c.c11};
            } else {
                stack[top++] = Cell{c.i0, c.i1, c.j0, jm, c.c00, c.c10, left, right};
                stack[top++] = Cell{c.i0, c.i1, jm, c.j1, left, right, c.c01, c.c11};
            }
        }
    }

    int32_t first() const { return first_; }
    size_t failed() const { return failed_; }
    double maxError() const { return maxError_; }

  private:
    // The last index a cell writes along one side: its far side belongs to
    // the next cell, but on the grid's last row or column.
    static size_t lastOf(size_t a0, size_t a1, size_t count) { return a1 == count - 1 || a1 == a0 ? a1 : a1 - 1; }

    void writeCorners(const Cell &c) {
        const size_t iEnd = lastOf(c.i0, c.i1, static_cast<size_t>(g_.width));
        const size_t jEnd = lastOf(c.j0, c.j1, static_cast<size_t>(g_.height));
        for (size_t j = c.j0; j <= jEnd; ++j) {
            for (size_t i = c.i0; i <= iEnd; ++i) {
                const jmath_vect &p = j == c.j0 ? (i == c.i0 ? c.c00 : c.c10) : (i == c.i0 ? c.c01 : c.c11);
                if (std::isnan(p.x) || std::isnan(p.y)) ++failed_;
                t_.put(i, j, p.x, p.y);
            }
        }
    }

    void writeInterpolated(const Cell &c) {
        const size_t iEnd = lastOf(c.i0, c.i1, static_cast<size_t>(g_.width));
        const size_t jEnd = lastOf(c.j0, c.j1, static_cast<size_t>(g_.height));
        const double si = c.i1 == c.i0 ? 0.0 : 1.0 / static_cast<double>(c.i1 - c.i0);
        for (size_t j = c.j0; j <= jEnd; ++j) {
            const double u = c.j1 == c.j0 ? 0.0 : static_cast<double>(j - c.j0) / static_cast<double>(c.j1 - c.j0);
            const double lx = c.c00.x + (c.c01.x - c.c00.x) * u, ly = c.c00.y + (c.c01.y - c.c00.y) * u;
            const double ex = c.c10.x + (c.c11.x - c.c10.x) * u - lx, ey = c.c10.y + (c.c11.y - c.c10.y) * u - ly;
            float *rowX = t_.mapX + j * t_.stride, *rowY = t_.mapY + j * t_.stride;
            for (size_t i = c.i0; i <= iEnd; ++i) {
                const double s = static_cast<double>(i - c.i0) * si;
                rowX[i] = static_cast<float>(lx + ex * s);
                rowY[i] = static_cast<float>(ly + ey * s);
            }
        }
    }

    const jmath_xform *xform_;
    const jmath_xformGrid &g_;
    const GridTarget &t_;
    double accept_;
    int32_t first_ = JMATH_OK;
    size_t failed_ = 0;
    double maxError_ = 0.0;
};

// The index of lattice corner k along a side of `count` points.
size_t latticeIndex(size_t k, size_t count) { return k * kApproxCell < count - 1 ? k * kApproxCell : count - 1; }

}  // namespace
}  // namespace orbnlxf

extern "C" int32_t jmath_xformGrid_mapApprox(const jmath_xform *xform, const jmath_xformGrid *grid, double tolerance,
                                             float *mapX, float *mapY, int32_t stride, double *maxError,
                                             int32_t *failedCount) {
    using namespace orbnlxf;
    GridTarget t;
    int32_t result = checkGridPlanes(xform, grid, mapX, mapY, stride, &t);
    if (result < 0) return result;
    if (!(std::isfinite(tolerance) && tolerance > 0.0)) return JMATH_ERR_BAD_ARGUMENT;
    const jmath_xformGrid &g = *grid;
    const size_t width = static_cast<size_t>(g.width), height = static_cast<size_t>(g.height);
    const size_t nx = (width - 1 + kApproxCell - 1) / kApproxCell + 1;
    const size_t ny = (height - 1 + kApproxCell - 1) / kApproxCell + 1;

    CleanupList<1> cleanup;
    jmath_vect *lattice = nullptr;
    result = jsys_memory_alloc_internal(static_cast<uint64_t>(nx) * ny * sizeof(jmath_vect), &lattice);
    if (result < 0) return cleanup.finish(result);
    cleanup.add(0, JSYS_CLEANUP_FREE_ALWAYS, &lattice, jsys_memory_free_internal);

    result = readyToMap(xform);
    if (result < 0) {
        if (maxError != nullptr) *maxError = 0.0;
        return cleanup.finish(failWholeGrid(g, t, result, failedCount));
    }
    ApproxFill fill(xform, g, t, tolerance);
    int32_t first = JMATH_OK;
    for (size_t b = 0; b < ny; ++b) {
        jmath_vect *row = lattice + b * nx;
        const double y = gridY(g, latticeIndex(b, height));
        for (size_t a = 0; a < nx; ++a) row[a] = jmath_vect{gridX(g, latticeIndex(a, width)), y};
        mapExact(xform, row, static_cast<int32_t>(nx), &first);
    }
    const size_t cellsX = nx > 1 ? nx - 1 : 1, cellsY = ny > 1 ? ny - 1 : 1;
    for (size_t b = 0; b < cellsY; ++b) {
        const size_t b1 = b + 1 < ny ? b + 1 : b;
        for (size_t a = 0; a < cellsX; ++a) {
            const size_t a1 = a + 1 < nx ? a + 1 : a;
            fill.fill(Cell{latticeIndex(a, width), latticeIndex(a1, width), latticeIndex(b, height),
                           latticeIndex(b1, height), lattice[b * nx + a], lattice[b * nx + a1], lattice[b1 * nx + a],
                           lattice[b1 * nx + a1]});
        }
    }
    if (first == JMATH_OK) first = fill.first();
    if (maxError != nullptr) *maxError = fill.maxError();
    return cleanup.finish(finishBatch(fill.failed(), first, failedCount));
}
