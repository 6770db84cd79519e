// What every class's grid entry points share: the checks of a grid request,
// where its points go, the whole-grid failure and the path of transforms
// that have no grid form of their own (row pieces through a batch function).
#pragma once

#include "framework/batch.h"

#include <orbmthc/orbmthc.h>
#include <orbnlxf/xformGrid.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace orbnlxf {

// Where the images of a grid go: interleaved points (points non-null) or two
// float planes of `stride` elements a row.
struct GridTarget {
    jmath_vect *points;
    float *mapX;
    float *mapY;
    size_t stride;
    size_t width;

    void put(size_t i, size_t j, double x, double y) const {
        if (points != nullptr) {
            points[j * width + i] = jmath_vect{x, y};
        } else {
            mapX[j * stride + i] = static_cast<float>(x);
            mapY[j * stride + i] = static_cast<float>(y);
        }
    }
};

// The grid's own checks (the caller checks the object).
inline int32_t checkGrid(const jmath_xformGrid *grid) {
    if (grid == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    if (grid->width <= 0 || grid->height <= 0) return JMATH_ERR_BAD_ARGUMENT;
    // failedCount is an int32_t: it must be able to count every point.
    if (static_cast<int64_t>(grid->width) * grid->height > std::numeric_limits<int32_t>::max())
        return JMATH_ERR_BAD_ARGUMENT;
    if (!std::isfinite(grid->x0) || !std::isfinite(grid->y0) || !std::isfinite(grid->dx) || !std::isfinite(grid->dy))
        return JMATH_ERR_BAD_ARGUMENT;
    return JMATH_OK;
}

// Checks a request for points; on success *target says where they go.
inline int32_t checkGridPoints(const void *xform, const jmath_xformGrid *grid, jmath_vect *out, GridTarget *target) {
    if (xform == nullptr || out == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    const int32_t result = checkGrid(grid);
    if (result < 0) return result;
    *target = GridTarget{out, nullptr, nullptr, 0, static_cast<size_t>(grid->width)};
    return JMATH_OK;
}

// Checks a request for planes; on success *target says where they go.
inline int32_t checkGridPlanes(const void *xform, const jmath_xformGrid *grid, float *mapX, float *mapY,
                               int32_t stride, GridTarget *target) {
    if (xform == nullptr || mapX == nullptr || mapY == nullptr) return JMATH_ERR_NULL_ARGUMENT;
    const int32_t result = checkGrid(grid);
    if (result < 0) return result;
    if (stride < grid->width) return JMATH_ERR_BAD_ARGUMENT;
    *target = GridTarget{nullptr, mapX, mapY, static_cast<size_t>(stride), static_cast<size_t>(grid->width)};
    return JMATH_OK;
}

// The coordinates of column i and row j: the definition the batch is held to.
inline double gridX(const jmath_xformGrid &g, size_t i) { return g.x0 + static_cast<double>(i) * g.dx; }
inline double gridY(const jmath_xformGrid &g, size_t j) { return g.y0 + static_cast<double>(j) * g.dy; }

inline size_t gridPoints(const jmath_xformGrid &g) {
    return static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
}

// An object that cannot map at all: every point fails with its code.
inline int32_t failWholeGrid(const jmath_xformGrid &g, const GridTarget &t, int32_t code, int32_t *failedCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t j = 0; j < static_cast<size_t>(g.height); ++j)
        for (size_t i = 0; i < static_cast<size_t>(g.width); ++i) t.put(i, j, nan, nan);
    return finishBatch(gridPoints(g), code, failedCount);
}

// Maps the grid through batch(xform, in, out, count, &failed) in row pieces
// of up to kGridPiece points on the stack, mapped in place; the first
// failing piece's code is the first failing point's.
constexpr size_t kGridPiece = 256;

template <class X, class Batch>
int32_t mapGridByPieces(const X *xform, const jmath_xformGrid &g, const GridTarget &t, int32_t *failedCount,
                        Batch batch) {
    jmath_vect piece[kGridPiece];
    int32_t first = JMATH_OK;
    size_t failed = 0;
    const size_t width = static_cast<size_t>(g.width);
    for (size_t j = 0; j < static_cast<size_t>(g.height); ++j) {
        const double y = gridY(g, j);
        for (size_t i0 = 0; i0 < width; i0 += kGridPiece) {
            const size_t n = width - i0 < kGridPiece ? width - i0 : kGridPiece;
            for (size_t k = 0; k < n; ++k) piece[k] = jmath_vect{gridX(g, i0 + k), y};
            int32_t pieceFailed = 0;
            const int32_t result = batch(xform, piece, piece, static_cast<int32_t>(n), &pieceFailed);
            if (result < 0 && first == JMATH_OK) first = result;
            failed += static_cast<size_t>(pieceFailed);
            if (t.points != nullptr) {
                for (size_t k = 0; k < n; ++k) t.points[j * width + i0 + k] = piece[k];
            } else {
                for (size_t k = 0; k < n; ++k) t.put(i0 + k, j, piece[k].x, piece[k].y);
            }
        }
    }
    return finishBatch(failed, first, failedCount);
}

}  // namespace orbnlxf
