// jmath_nmmatrix: storage, copies and sub-blocks (the products are in
// products.cpp).
//
// A matrix is one orbsys block: the row-major elements first, then the row
// pointers into them, so that a shape change is a single reallocation that
// the test allocator can fail.

#include "internal.h"

#include <algorithm>

namespace orbmthc {

namespace {

// The allocator refuses blocks beyond JSYS_MEMORY_MAX_BLOCK itself; this only
// keeps the byte count from overflowing before it gets there.
constexpr uint64_t kMaxElements = JSYS_MEMORY_MAX_BLOCK;

void setEmpty(jmath_nmmatrix *m, int32_t rows, int32_t columns) {
    m->rows = nullptr;
    m->data = nullptr;
    m->numRows = rows;
    m->numColumns = columns;
}

}  // namespace

int32_t reshape(jmath_nmmatrix *m, int32_t rows, int32_t columns, bool zeroFresh) {
    if (rows < 0 || columns < 0) return JMATH_ERR_BAD_SHAPE;
    const uint64_t elements = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
    if (elements > kMaxElements) return JSYS_ERR_OUT_OF_MEMORY;
    if (rows == 0) {
        jsys_memory_free_internal(&m->data);
        setEmpty(m, rows, columns);
        return JMATH_OK;
    }
    const uint64_t elementBytes = elements * sizeof(double);
    const uint64_t bytes = elementBytes + static_cast<uint64_t>(rows) * sizeof(double *);
    double *block = m->data;
    const int32_t result = zeroFresh && block == nullptr ? jsys_memory_allocClear_internal(bytes, &block)
                                                         : jsys_memory_realloc_internal(bytes, &block);
    if (result < 0) return result;
    // The element bytes are a multiple of sizeof(double), which is at least
    // the alignment of a pointer on every target.
    auto **rowPointers = reinterpret_cast<double **>(reinterpret_cast<unsigned char *>(block) + elementBytes);
    for (int32_t i = 0; i < rows; ++i) rowPointers[i] = block + static_cast<int64_t>(i) * columns;
    m->data = block;
    m->rows = rowPointers;
    m->numRows = rows;
    m->numColumns = columns;
    return result;
}

}  // namespace orbmthc

using namespace orbmthc;

extern "C" {

ORBMTHC_API int32_t jmath_nmmatrix_construct(jmath_nmmatrix *m) {
    if (m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    setEmpty(m, 0, 0);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_nmmatrix_destruct(jmath_nmmatrix *m) {
    if (m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    jsys_memory_free_internal(&m->data);
    setEmpty(m, 0, 0);
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_nmmatrix_resize(jmath_nmmatrix *m, int32_t numRows, int32_t numColumns) {
    if (m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    // A first block comes cleared from the allocator: a large one is then
    // the system's zero pages, first touched by whoever writes them next,
    // where clearing it here would be a pass of its own over all of it.
    const bool fresh = m->data == nullptr;
    const int32_t result = reshape(m, numRows, numColumns, true);
    if (result < 0) return result;
    if (!fresh) view(m).setZero();
    return result;
}

ORBMTHC_API int32_t jmath_nmmatrix_assign(jmath_nmmatrix *destination, const jmath_nmmatrix *source) {
    if (destination == nullptr || source == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    if (destination == source) return JMATH_OK;
    return guarded([&] { return store(destination, view(source)); });
}

ORBMTHC_API int32_t jmath_nmmatrix_transpose(const jmath_nmmatrix *source, jmath_nmmatrix *destination) {
    if (destination == nullptr || source == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    return guarded([&] { return storeResult(destination, view(source).transpose(), destination == source); });
}

ORBMTHC_API int32_t jmath_nmmatrix_subBlock_init(jmath_nmmatrix_subBlock *block) {
    if (block == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    *block = jmath_nmmatrix_subBlock{nullptr, 0, 0, 0, 0};
    return JMATH_OK;
}

ORBMTHC_API int32_t jmath_nmmatrix_subBlock_setRange(jmath_nmmatrix_subBlock *block, const jmath_nmmatrix *m,
                                                     int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
    if (block == nullptr || m == nullptr) return JSYS_ERR_NULL_ARGUMENT;
    const bool rowsFit = 0 <= r0 && r0 <= r1 && r1 < m->numRows;
    const bool columnsFit = 0 <= c0 && c0 <= c1 && c1 < m->numColumns;
    if (!rowsFit || !columnsFit) return JMATH_ERR_BAD_SHAPE;
    *block = jmath_nmmatrix_subBlock{m, r0, c0, r1 - r0 + 1, c1 - c0 + 1};
    return JMATH_OK;
}

}  // extern "C"
