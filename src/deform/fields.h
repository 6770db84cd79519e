// The arrays a deformation owns, listed once. Every operation that creates,
// releases, copies or exchanges them (construct, setToIdentity, destruct,
// assign, the solve's exchange) walks this table, so an array added to the
// record is one line here and no operation can miss it.
#pragma once

#include <orbnlxf/xformDeform.h>

#include <orbsys/orbsys.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orbnlxf {

// How many elements an array holds for n control points.
enum class DeformExtent {
    kPoints,        // n
    kCoefficients,  // n + 3
    kColumns,       // (n + 3) x n rows, each a row of one block (its rows may be longer)
};

// One owned array: the member, its extent, and whether it defines the
// transform (an unsolved object holds only the defining arrays; the others
// are derived by the solve).
template <class T>
struct DeformArray {
    T jmath_xformDeform::*member;
    DeformExtent extent;
    bool defining;
};

inline constexpr auto kDeformArrays = std::make_tuple(
    DeformArray<jmath_vect *>{&jmath_xformDeform::targetPoints, DeformExtent::kPoints, true},
    DeformArray<jmath_vect *>{&jmath_xformDeform::normTargetPoints, DeformExtent::kPoints, false},
    DeformArray<jmath_vect *>{&jmath_xformDeform::controlPoints, DeformExtent::kPoints, true},
    DeformArray<jmath_vect *>{&jmath_xformDeform::normControlPoints, DeformExtent::kPoints, false},
    DeformArray<int32_t *>{&jmath_xformDeform::activeFlags, DeformExtent::kPoints, true},
    DeformArray<double *>{&jmath_xformDeform::xCoeffs, DeformExtent::kCoefficients, false},
    DeformArray<double *>{&jmath_xformDeform::yCoeffs, DeformExtent::kCoefficients, false},
    DeformArray<double **>{&jmath_xformDeform::solvedColumns, DeformExtent::kColumns, false});

// Calls visit(array) for every entry of the table, in its order.
template <class Visit>
void forEachDeformArray(Visit &&visit) {
    std::apply([&](const auto &...array) { (visit(array), ...); }, kDeformArrays);
}

// Elements of one array (for the matrix: of its block) for n points.
inline int64_t deformElements(DeformExtent extent, int32_t n) {
    const int64_t columns = static_cast<int64_t>(n) + 3;
    switch (extent) {
        case DeformExtent::kPoints: return n;
        case DeformExtent::kCoefficients: return columns;
        case DeformExtent::kColumns: return columns * n;
    }
    return 0;
}

// Frees *array (a null one is accepted), leaving it null.
template <class T>
void releaseDeformArray(T *array) {
    if constexpr (std::is_same_v<T, double **>) {
        jmath_xformDeform_deallocateMatrix_(array);
    } else {
        jsys_memory_free_internal(array);
    }
}

// *array = a new array of the extent for n points, contents unset.
template <class T>
int32_t allocateDeformArray(T *array, DeformExtent extent, int32_t n) {
    if constexpr (std::is_same_v<T, double **>) {
        return jmath_xformDeform_allocateMatrix_(array, n + 3, n);
    } else {
        using Element = std::remove_pointer_t<T>;
        return jsys_memory_alloc_internal(static_cast<uint64_t>(deformElements(extent, n)) * sizeof(Element), array);
    }
}

// Copies the contents of one array for n points (a matrix through its block).
template <class T>
void copyDeformArray(const T &from, const T &to, DeformExtent extent, int32_t n) {
    if constexpr (std::is_same_v<T, double **>) {
        // Row by row: init's matrix keeps the longer rows of the system it
        // was inverted in.
        for (int32_t i = 0; i < n + 3; ++i) std::copy_n(from[i], n, to[i]);
    } else {
        std::copy_n(from, deformElements(extent, n), to);
    }
}

// Releases every array of x, leaving each member null. Always 0.
inline int32_t releaseDeformArrays(jmath_xformDeform *x) {
    forEachDeformArray([x](const auto &array) { releaseDeformArray(&(x->*array.member)); });
    return JMATH_OK;
}

// Exchanges every array of a and b.
inline void swapDeformArrays(jmath_xformDeform *a, jmath_xformDeform *b) {
    forEachDeformArray([a, b](const auto &array) { std::swap(a->*array.member, b->*array.member); });
}

}  // namespace orbnlxf
