// jmath_nmmatrix storage, copies and products against Eigen computed
// directly on the same data.

#include "matrices.h"

#include <faults.h>

#include <orbsys/orbsys_testing.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using orbtest::Dense;
using orbtest::Matrix;
using orbtest::fill;
using orbtest::randomMatrix;
using orbtest::relativeError;
using orbtest::sameContents;

// A product summed in another order differs by a few ulps of the sum of the
// terms' magnitudes; random entries in [-1, 1] keep that near DBL_EPSILON.
constexpr double kProductTolerance = 64 * DBL_EPSILON;

// ---- Storage ---------------------------------------------------------------

TEST(NmMatrixStorage, ConstructGivesEmptyMatrixWithoutAllocating) {
    // The count is compared before destruct runs, so it isolates construct. Because it counts
    // calls rather than live blocks, an allocation that construct released again would still show.
    const int64_t before = jsys_testing_allocationCalls();
    jmath_nmmatrix m;
    ASSERT_EQ(jmath_nmmatrix_construct(&m), JMATH_OK);
    EXPECT_EQ(m.numRows, 0);
    EXPECT_EQ(m.numColumns, 0);
    EXPECT_EQ(m.rows, nullptr);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(jsys_testing_allocationCalls(), before);
    EXPECT_EQ(jmath_nmmatrix_destruct(&m), JMATH_OK);
}

// One row and column count, shared by the resize and transpose suites and by the loops over the
// symmetric products. Zero is a legal value for either field.
struct Shape {
    int32_t rows;
    int32_t columns;
};

class NmMatrixResize : public ::testing::TestWithParam<Shape> {};

TEST_P(NmMatrixResize, GivesZeroFilledRowsOverOneContiguousBlock) {
    const Shape shape = GetParam();
    Matrix m(randomMatrix(3, 4, 1));  // a previous shape with nonzero contents
    // Success is tested as a nonnegative return here and in the other calls that may allocate,
    // since failures come back as negative codes.
    ASSERT_GE(jmath_nmmatrix_resize(m.get(), shape.rows, shape.columns), 0);
    EXPECT_EQ(m.get()->numRows, shape.rows);
    EXPECT_EQ(m.get()->numColumns, shape.columns);
    for (int32_t i = 0; i < shape.rows; ++i) {
        // Rows must follow each other without padding: for 5x7, row 2 starts at data + 14. The
        // cast widens the row index before the multiplication, so the offset is formed in 64 bits.
        // With 3x0 the three row pointers must equal data, and with 0x4 the loop does not run and
        // only the shape is checked.
        EXPECT_EQ(m.get()->rows[i], m.get()->data + static_cast<int64_t>(i) * shape.columns) << "row " << i;
        // The comparison is exact because the elements must be set to zero, not merely be small. A
        // value left over from the earlier 3x4 contents would fail here.
        for (int32_t j = 0; j < shape.columns; ++j) EXPECT_EQ(m.get()->rows[i][j], 0.0);
    }
}

TEST_P(NmMatrixResize, ReleasesEverythingOnDestruct) {
    const Shape shape = GetParam();
    // Taken before the matrix exists and compared after the inner scope has destroyed it, so a
    // block still live at the end counts as a leak.
    const int64_t before = jsys_testing_liveBlocks();
    {
        Matrix m;
        ASSERT_GE(jmath_nmmatrix_resize(m.get(), shape.rows, shape.columns), 0);
        // Swapping the dimensions makes the second resize replace the storage of the first. For
        // 5x7 then 7x5 the element count stays at 35 while the number of row pointers changes, so
        // both the old rows and the old data have to be released.
        ASSERT_GE(jmath_nmmatrix_resize(m.get(), shape.columns, shape.rows), 0);
    }
    EXPECT_EQ(jsys_testing_liveBlocks(), before);
}

TEST_P(NmMatrixResize, FailedAllocationLeavesShapeAndContents) {
    const Shape shape = GetParam();
    const Dense original = randomMatrix(2, 5, 2);
    // The callback builds its matrix from scratch and returns the status code, so a run does not
    // depend on what an earlier one left behind.
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix m;
        int32_t result = fill(m.get(), original);
        // If the setup itself fails, there are no original contents to compare with, so the code
        // is returned before resize is tried.
        if (result < 0) return result;
        result = jmath_nmmatrix_resize(m.get(), shape.rows, shape.columns);
        if (result < 0) {
            // This is an EXPECT because a fatal ASSERT expands to a plain return, which does not
            // compile in a lambda that returns int32_t.
            EXPECT_TRUE(sameContents(*m.get(), original));
        }
        return result;
    });
}

// The list covers the smallest matrix, a pair with the same element count but swapped sides, zero
// rows, zero columns, both zero, and a single long row.
INSTANTIATE_TEST_SUITE_P(Shapes, NmMatrixResize,
                         ::testing::Values(Shape{1, 1}, Shape{5, 7}, Shape{7, 5}, Shape{3, 0}, Shape{0, 4},
                                           Shape{0, 0}, Shape{1, 200}),
                         [](const ::testing::TestParamInfo<Shape> &p) {
                             // GoogleTest accepts only alphanumeric characters and underscores in
                             // these names, and they must be unique within the suite. Shape{5, 7}
                             // becomes 5x7.
                             return std::to_string(p.param.rows) + "x" + std::to_string(p.param.columns);
                         });

TEST(NmMatrixStorage, NegativeSizeGivesBadShapeAndKeepsMatrix) {
    const Dense original = randomMatrix(2, 3, 3);
    Matrix m(original);
    // Each dimension is made negative on its own beside a valid one, so checking only one of them
    // is not enough. The contents are compared after both calls.
    EXPECT_EQ(jmath_nmmatrix_resize(m.get(), -1, 3), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(jmath_nmmatrix_resize(m.get(), 3, -1), JMATH_ERR_BAD_SHAPE);
    EXPECT_TRUE(sameContents(*m.get(), original));
}

TEST(NmMatrixStorage, SizeBeyondAddressableGivesOutOfMemory) {
    const Dense original = randomMatrix(2, 3, 4);
    Matrix m(original);
    // The element count, about 4.6e18, still fits in int64_t, but at 8 bytes per double the size
    // is about 3.7e19 bytes and does not. The size check therefore has to cover the multiplication
    // by the element size too.
    EXPECT_EQ(jmath_nmmatrix_resize(m.get(), INT32_MAX, INT32_MAX), JSYS_ERR_OUT_OF_MEMORY);
    // This asks for 2^40 doubles, or 2^43 bytes. That number fits in 64 bits, so the error cannot
    // come from an overflow of the byte count, as it can in the call above.
    EXPECT_EQ(jmath_nmmatrix_resize(m.get(), 1 << 20, 1 << 20), JSYS_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(sameContents(*m.get(), original));
}

// A plain struct is used instead of the Matrix wrapper so that the test itself decides when
// destruct runs. The second call relies on the first having left the struct in an empty state that
// can be destructed again.
TEST(NmMatrixStorage, DestructTwiceIsHarmless) {
    jmath_nmmatrix m;
    jmath_nmmatrix_construct(&m);
    ASSERT_GE(jmath_nmmatrix_resize(&m, 4, 4), 0);
    EXPECT_EQ(jmath_nmmatrix_destruct(&m), JMATH_OK);
    EXPECT_EQ(jmath_nmmatrix_destruct(&m), JMATH_OK);
    EXPECT_EQ(m.data, nullptr);
}

TEST(NmMatrixStorage, NullMatrixGivesNullArgument) {
    EXPECT_EQ(jmath_nmmatrix_construct(nullptr), JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_nmmatrix_resize(nullptr, 1, 1), JSYS_ERR_NULL_ARGUMENT);
    EXPECT_EQ(jmath_nmmatrix_destruct(nullptr), JSYS_ERR_NULL_ARGUMENT);
}

// ---- Copies ------------------------------------------------------------------

TEST(NmMatrixCopy, AssignCopiesShapeAndElementsIntoAnyPreviousShape) {
    const Dense source = randomMatrix(4, 6, 5);
    Matrix a(source);
    // The destination starts as 9x2: more rows than the 4x6 source but fewer elements, 18 against
    // 24. Neither the old row table nor the old data block fits as it is.
    Matrix b(randomMatrix(9, 2, 6));
    ASSERT_GE(jmath_nmmatrix_assign(b.get(), a.get()), 0);
    EXPECT_TRUE(sameContents(*b.get(), source));
    // Equal contents would also result from sharing the storage, so the data pointers must differ.
    EXPECT_NE(b.get()->data, a.get()->data);
}

TEST(NmMatrixCopy, AssignToItselfChangesNothing) {
    const Dense source = randomMatrix(3, 3, 7);
    Matrix a(source);
    // Self-assignment must be recognised before any storage is requested. A detour through a
    // temporary copy would give the right contents but change this count.
    const int64_t before = jsys_testing_allocationCalls();
    ASSERT_GE(jmath_nmmatrix_assign(a.get(), a.get()), 0);
    EXPECT_TRUE(sameContents(*a.get(), source));
    EXPECT_EQ(jsys_testing_allocationCalls(), before);
}

class NmMatrixTranspose : public ::testing::TestWithParam<Shape> {};

TEST_P(NmMatrixTranspose, MatchesEigenIntoOtherMatrixAndInPlace) {
    const Shape shape = GetParam();
    const Dense source = randomMatrix(shape.rows, shape.columns, 8);
    Matrix a(source);
    Matrix b;
    // The source comes first and the destination second, the reverse of jmath_nmmatrix_assign,
    // which takes the destination first.
    ASSERT_GE(jmath_nmmatrix_transpose(a.get(), b.get()), 0);
    EXPECT_TRUE(sameContents(*b.get(), source.transpose()));
    EXPECT_TRUE(sameContents(*a.get(), source));
    // The in-place call comes last because it overwrites a, which the checks above still need in
    // its original form. For 3x7 the shape changes to 7x3 as well, so swapping elements across the
    // diagonal would not be enough.
    ASSERT_GE(jmath_nmmatrix_transpose(a.get(), a.get()), 0);
    EXPECT_TRUE(sameContents(*a.get(), source.transpose()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NmMatrixTranspose,
                         ::testing::Values(Shape{1, 8}, Shape{8, 1}, Shape{5, 5}, Shape{3, 7}, Shape{0, 3}),
                         [](const ::testing::TestParamInfo<Shape> &p) {
                             return std::to_string(p.param.rows) + "x" + std::to_string(p.param.columns);
                         });

// ---- Products ------------------------------------------------------------------

using BinaryOp = int32_t (*)(const jmath_nmmatrix *, const jmath_nmmatrix *, jmath_nmmatrix *);

// One product with its operand sizes. The op and opKind must name the same product, since opKind
// alone selects the Eigen expression that the result is compared with.
struct ProductCase {
    const char *name;
    BinaryOp op;
    int opKind;  // 0: A B, 1: A B^T, 2: A^T B
    Eigen::Index aRows, aColumns, bRows, bColumns;
};

// Returning a Dense makes Eigen evaluate the product here; its expressions otherwise only refer to
// their operands.
Dense reference(const ProductCase &c, const Dense &a, const Dense &b) {
    switch (c.opKind) {
        case 0: return a * b;
        case 1: return a * b.transpose();
        default: return a.transpose() * b;
    }
}

class NmMatrixProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(NmMatrixProduct, MatchesEigenAndLeavesOperandsUntouched) {
    const ProductCase c = GetParam();
    const Dense a = randomMatrix(c.aRows, c.aColumns, 11);
    const Dense b = randomMatrix(c.bRows, c.bColumns, 12);
    // The output starts as a nonzero 2x2 matrix, so the product has to reshape it and must not add
    // to what it held.
    Matrix ma(a), mb(b), mc(randomMatrix(2, 2, 13));
    ASSERT_GE(c.op(ma.get(), mb.get(), mc.get()), 0);
    const Dense expected = reference(c, a, b);
    // The shape is asserted first because the error below is only meaningful between matrices of
    // equal size.
    ASSERT_EQ(mc.get()->numRows, expected.rows());
    ASSERT_EQ(mc.get()->numColumns, expected.cols());
    EXPECT_LE(relativeError(mc.dense(), expected), kProductTolerance);
    EXPECT_TRUE(sameContents(*ma.get(), a));
    EXPECT_TRUE(sameContents(*mb.get(), b));
}

// The output is one of the operands and its shape usually changes: 7x5 times 5x9 written over the
// first operand turns it into 7x9. Elements must not be overwritten while the product still reads
// them. Each block builds fresh operands because the call destroys one of them.
TEST_P(NmMatrixProduct, OutputMayBeEitherOperand) {
    const ProductCase c = GetParam();
    const Dense a = randomMatrix(c.aRows, c.aColumns, 14);
    const Dense b = randomMatrix(c.bRows, c.bColumns, 15);
    const Dense expected = reference(c, a, b);
    {
        Matrix ma(a), mb(b);
        ASSERT_GE(c.op(ma.get(), mb.get(), ma.get()), 0);
        EXPECT_LE(relativeError(ma.dense(), expected), kProductTolerance);
    }
    {
        Matrix ma(a), mb(b);
        ASSERT_GE(c.op(ma.get(), mb.get(), mb.get()), 0);
        EXPECT_LE(relativeError(mb.dense(), expected), kProductTolerance);
    }
}

TEST_P(NmMatrixProduct, FailedAllocationLeavesOutputAndOperands) {
    const ProductCase c = GetParam();
    const Dense a = randomMatrix(c.aRows, c.aColumns, 16);
    const Dense b = randomMatrix(c.bRows, c.bColumns, 17);
    // None of the listed products is 3x2, so an output that was reshaped before the failure would
    // be noticed even if its elements were not yet written.
    const Dense before = randomMatrix(3, 2, 18);
    // The operands live outside the callback and are shared by its runs, so damage done in one run
    // would carry over. The second callback compares them with their sources.
    Matrix ma(a), mb(b);
    orbtest::expectAllocationFailuresHandled(
        [&] {
            Matrix out;
            int32_t result = fill(out.get(), before);
            if (result < 0) return result;
            result = c.op(ma.get(), mb.get(), out.get());
            if (result < 0) {
                EXPECT_TRUE(sameContents(*out.get(), before));
            }
            return result;
        },
        [&] {
            EXPECT_TRUE(sameContents(*ma.get(), a));
            EXPECT_TRUE(sameContents(*mb.get(), b));
        });
}

// Sizes are a's rows and columns, then b's. The plain product needs aColumns == bRows, multiplyT
// needs equal column counts (6x4 and 9x4 give 6x9), and Tmultiply equal row counts (10x8 and 10x3
// give 8x3). With the empty inner dimension, 4x0 times 0x3 is a 4x3 matrix of zeros, not an empty
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, NmMatrixProduct,
    ::testing::Values(ProductCase{"multiply", jmath_nmmatrix_multiply, 0, 7, 5, 5, 9},
                      ProductCase{"multiplyRowByColumn", jmath_nmmatrix_multiply, 0, 1, 8, 8, 1},
                      ProductCase{"multiplyColumnByRow", jmath_nmmatrix_multiply, 0, 8, 1, 1, 8},
                      ProductCase{"multiplyEmptyInner", jmath_nmmatrix_multiply, 0, 4, 0, 0, 3},
                      ProductCase{"multiplyLarge", jmath_nmmatrix_multiply, 0, 70, 60, 60, 50},
                      ProductCase{"multiplyT", jmath_nmmatrix_multiplyT, 1, 6, 4, 9, 4},
                      ProductCase{"multiplyTOneRow", jmath_nmmatrix_multiplyT, 1, 1, 12, 1, 12},
                      ProductCase{"Tmultiply", jmath_nmmatrix_Tmultiply, 2, 10, 8, 10, 3},
                      ProductCase{"TmultiplyNormal", jmath_nmmatrix_Tmultiply, 2, 16, 8, 16, 1}),
    [](const ::testing::TestParamInfo<ProductCase> &p) { return std::string(p.param.name); });

// Like ProductCase but without opKind, because these sizes have no product to compare with.
struct MismatchCase {
    const char *name;
    BinaryOp op;
    Eigen::Index aRows, aColumns, bRows, bColumns;
};

class NmMatrixProductMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(NmMatrixProductMismatch, GivesBadShapeAndLeavesOutput) {
    const MismatchCase c = GetParam();
    const Dense before = randomMatrix(2, 2, 19);
    Matrix ma(randomMatrix(c.aRows, c.aColumns, 20)), mb(randomMatrix(c.bRows, c.bColumns, 21)), out(before);
    EXPECT_EQ(c.op(ma.get(), mb.get(), out.get()), JMATH_ERR_BAD_SHAPE);
    EXPECT_TRUE(sameContents(*out.get(), before));
}

// The sizes are picked so that testing the wrong pair of dimensions would let them through. For
// multiplyT the rows agree (3 and 3) but the columns do not; for Tmultiply 3x4 and 4x3 would be
// valid for the plain product. In TmultiplySymmetricColumns the rows agree, but the result would
// be 4x5, which cannot be symmetric.
INSTANTIATE_TEST_SUITE_P(Cases, NmMatrixProductMismatch,
                         ::testing::Values(MismatchCase{"multiply", jmath_nmmatrix_multiply, 3, 4, 5, 3},
                                           MismatchCase{"multiplyT", jmath_nmmatrix_multiplyT, 3, 4, 3, 5},
                                           MismatchCase{"Tmultiply", jmath_nmmatrix_Tmultiply, 3, 4, 4, 3},
                                           MismatchCase{"TmultiplySymmetricRows", jmath_nmmatrix_TmultiplySymmetric,
                                                        3, 4, 4, 4},
                                           MismatchCase{"TmultiplySymmetricColumns",
                                                        jmath_nmmatrix_TmultiplySymmetric, 3, 4, 3, 5}),
                         [](const ::testing::TestParamInfo<MismatchCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(NmMatrixSquare, IsExactlySymmetricAndMatchesTransposeTimesItself) {
    // The shapes include more rows than columns and the reverse. For 3x9 the result is 9x9 with a
    // rank of at most 3.
    for (const Shape shape : {Shape{20, 8}, Shape{3, 9}, Shape{1, 1}, Shape{50, 40}}) {
        const Dense a = randomMatrix(shape.rows, shape.columns, 22);
        Matrix ma(a), c;
        ASSERT_GE(jmath_nmmatrix_square(ma.get(), c.get()), 0);
        const Dense result = c.dense();
        // Compared without a tolerance: the two triangles must be equal, not just close.
        EXPECT_TRUE(result == result.transpose()) << shape.rows << "x" << shape.columns;
        EXPECT_LE(relativeError(result, a.transpose() * a), kProductTolerance);
        ASSERT_GE(jmath_nmmatrix_square(ma.get(), ma.get()), 0);  // in place
        // The in-place result is held against the one computed into a separate matrix, not against
        // Eigen, so aliasing must not change the outcome.
        EXPECT_TRUE(sameContents(*ma.get(), result));
    }
}

TEST(NmMatrixSquare, FailedAllocationLeavesOutput) {
    Matrix a(randomMatrix(12, 5, 23));
    const Dense before = randomMatrix(1, 3, 24);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix out;
        int32_t result = fill(out.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_square(a.get(), out.get());
        if (result < 0) {
            EXPECT_TRUE(sameContents(*out.get(), before));
        }
        return result;
    });
}

// x^T D x for a diagonal D, as a = x and b = D x: symmetric in exact
// arithmetic, and exactly so when only one triangle is computed.
TEST(NmMatrixTmultiplySymmetric, IsExactlySymmetricAndMatchesTheProduct) {
    for (const Shape shape : {Shape{20, 8}, Shape{3, 9}, Shape{1, 1}, Shape{50, 40}}) {
        const Dense x = randomMatrix(shape.rows, shape.columns, 26);
        // The diagonal is drawn like other random entries and can be negative, so the product is
        // symmetric but need not be positive definite.
        const Eigen::VectorXd d = randomMatrix(shape.rows, 1, 27).col(0);
        const Dense scaled = d.asDiagonal() * x;
        Matrix ma(x), mb(scaled), c;
        ASSERT_GE(jmath_nmmatrix_TmultiplySymmetric(ma.get(), mb.get(), c.get()), 0);
        const Dense result = c.dense();
        EXPECT_TRUE(result == result.transpose()) << shape.rows << "x" << shape.columns;
        EXPECT_LE(relativeError(result, x.transpose() * scaled), kProductTolerance);
        // This call is last because it overwrites mb. For 20x8 the operand shrinks to the 8x8
        // result.
        ASSERT_GE(jmath_nmmatrix_TmultiplySymmetric(ma.get(), mb.get(), mb.get()), 0);  // onto an operand
        EXPECT_TRUE(sameContents(*mb.get(), result));
    }
}

TEST(NmMatrixTmultiplySymmetric, FailedAllocationLeavesOutput) {
    const Dense x = randomMatrix(12, 5, 28);
    // With b = 2x the product is 2 x^T x, which meets the requirement that a^T b be symmetric.
    Matrix a(x), b(2.0 * x);
    const Dense before = randomMatrix(1, 3, 29);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix out;
        int32_t result = fill(out.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_TmultiplySymmetric(a.get(), b.get(), out.get());
        if (result < 0) {
            EXPECT_TRUE(sameContents(*out.get(), before));
        }
        return result;
    });
}

TEST(NmMatrixCopy, AssignAndTransposeHandleAllocationFailures) {
    const Dense source = randomMatrix(6, 4, 25);
    Matrix a(source);
    const Dense before = randomMatrix(2, 2, 26);
    // Pass 0 runs assign and pass 1 runs transpose. Both write to out and read a, although their
    // argument orders are opposite.
    for (int which = 0; which < 2; ++which) {
        orbtest::expectAllocationFailuresHandled(
            [&] {
                Matrix out;
                int32_t result = fill(out.get(), before);
                if (result < 0) return result;
                result = which == 0 ? jmath_nmmatrix_assign(out.get(), a.get())
                                    : jmath_nmmatrix_transpose(a.get(), out.get());
                if (result < 0) {
                    EXPECT_TRUE(sameContents(*out.get(), before));
                }
                return result;
            },
            [&] { EXPECT_TRUE(sameContents(*a.get(), source)); });
    }
}

// ---- Sub-blocks ------------------------------------------------------------------

TEST(NmMatrixSubBlock, ProductWithRectangleMatchesEigenBlock) {
    // The deformation's use: E times rows 0..n+2, columns 0..n-1 of L^-1.
    const Dense m = randomMatrix(13, 13, 27);
    const Dense a = randomMatrix(20, 13, 28);
    Matrix mm(m), ma(a), c;
    jmath_nmmatrix_subBlock block;
    ASSERT_EQ(jmath_nmmatrix_subBlock_init(&block), JMATH_OK);
    // The range is given as first and last index, both inclusive: rows 0 to 12 and columns 0 to 9
    // make a 13x10 view. Eigen's block takes a start and a size instead, hence block(0, 0, 13, 10)
    // below.
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, mm.get(), 0, 12, 0, 9), JMATH_OK);
    ASSERT_GE(jmath_nmmatrix_multiplyMBM(ma.get(), &block, c.get()), 0);
    EXPECT_LE(relativeError(c.dense(), a * m.block(0, 0, 13, 10)), kProductTolerance);

    const Dense b = randomMatrix(4, 3, 29);
    Matrix mb(b);
    // The same view and output are used again for a block away from the origin. Rows 5 to 7 and
    // columns 2 to 11 are 3 rows and 10 columns, and c goes from 20x10 to 4x10.
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, mm.get(), 5, 7, 2, 11), JMATH_OK);
    ASSERT_GE(jmath_nmmatrix_multiplyMBM(mb.get(), &block, c.get()), 0);
    EXPECT_LE(relativeError(c.dense(), b * m.block(5, 2, 3, 10)), kProductTolerance);
}

TEST(NmMatrixSubBlock, OutputMayBeTheViewedMatrixOrTheLeftOperand) {
    const Dense m = randomMatrix(6, 6, 30);
    const Dense a = randomMatrix(6, 6, 31);
    const Dense expected = a * m.block(0, 1, 6, 4);
    {
        Matrix mm(m), ma(a);
        jmath_nmmatrix_subBlock block;
        ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, mm.get(), 0, 5, 1, 4), JMATH_OK);
        // The output is the matrix that the view points to. The 6x4 product replaces the 6x6
        // contents, so the viewed elements must be read before that storage is given up.
        ASSERT_GE(jmath_nmmatrix_multiplyMBM(ma.get(), &block, mm.get()), 0);
        EXPECT_LE(relativeError(mm.dense(), expected), kProductTolerance);
    }
    {
        Matrix mm(m), ma(a);
        jmath_nmmatrix_subBlock block;
        ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, mm.get(), 0, 5, 1, 4), JMATH_OK);
        // Here the left operand is replaced, going from 6x6 to 6x4, while the viewed matrix stays
        // as it is.
        ASSERT_GE(jmath_nmmatrix_multiplyMBM(ma.get(), &block, ma.get()), 0);
        EXPECT_LE(relativeError(ma.dense(), expected), kProductTolerance);
    }
}

// Row and column bounds in the order setRange takes them, with r1 and c1 being the last indices
// included.
struct RangeCase {
    const char *name;
    int32_t r0, r1, c0, c1;
};

class NmMatrixSubBlockRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(NmMatrixSubBlockRange, OutsideMatrixGivesBadShapeAndKeepsView) {
    const RangeCase c = GetParam();
    Matrix m(randomMatrix(4, 5, 32));
    jmath_nmmatrix_subBlock block;
    // A valid view is set first so that there is something to preserve. Rows 1 to 2 and columns 1
    // to 3 are stored as a start and a count, giving numRows 2 - 1 + 1 = 2 and numColumns 3.
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, m.get(), 1, 2, 1, 3), JMATH_OK);
    EXPECT_EQ(jmath_nmmatrix_subBlock_setRange(&block, m.get(), c.r0, c.r1, c.c0, c.c1), JMATH_ERR_BAD_SHAPE);
    EXPECT_EQ(block.matrix, m.get());
    EXPECT_EQ(block.firstRow, 1);
    EXPECT_EQ(block.numRows, 2);
    EXPECT_EQ(block.firstColumn, 1);
    EXPECT_EQ(block.numColumns, 3);
}

// For the 4x5 matrix the valid indices are rows 0 to 3 and columns 0 to 4. The first two cases
// pass the size itself as the last index, one past the end; the reversed ones stay inside the
// matrix but have the last index before the first.
INSTANTIATE_TEST_SUITE_P(Cases, NmMatrixSubBlockRange,
                         ::testing::Values(RangeCase{"lastRowPastEnd", 0, 4, 0, 4},
                                           RangeCase{"lastColumnPastEnd", 0, 3, 0, 5},
                                           RangeCase{"negativeFirstRow", -1, 2, 0, 1},
                                           RangeCase{"negativeFirstColumn", 0, 2, -1, 1},
                                           RangeCase{"rowsReversed", 2, 1, 0, 1},
                                           RangeCase{"columnsReversed", 0, 1, 3, 2}),
                         [](const ::testing::TestParamInfo<RangeCase> &p) { return std::string(p.param.name); });

TEST(NmMatrixSubBlock, ViewThatNoLongerFitsItsMatrixGivesBadShape) {
    Matrix m(randomMatrix(6, 6, 33)), a(randomMatrix(2, 6, 34)), c;
    jmath_nmmatrix_subBlock block;
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, m.get(), 0, 5, 0, 5), JMATH_OK);
    // The view refers to the matrix and keeps its own range, so after the shrink to 3x3 it still
    // describes rows and columns 0 to 5. The product must compare the range with the current
    // shape. The inner dimensions agree at 6, so they are not what causes the error.
    ASSERT_GE(jmath_nmmatrix_resize(m.get(), 3, 3), 0);
    EXPECT_EQ(jmath_nmmatrix_multiplyMBM(a.get(), &block, c.get()), JMATH_ERR_BAD_SHAPE);
    // A view that has only been initialised, with no range set, must be refused with the same
    // code.
    jmath_nmmatrix_subBlock_init(&block);
    EXPECT_EQ(jmath_nmmatrix_multiplyMBM(a.get(), &block, c.get()), JMATH_ERR_BAD_SHAPE);
}

TEST(NmMatrixSubBlock, InnerDimensionMismatchGivesBadShape) {
    Matrix m(randomMatrix(6, 6, 35)), a(randomMatrix(2, 6, 36)), c;
    jmath_nmmatrix_subBlock block;
    // The view fits its matrix but has 5 rows against the 6 columns of a, so only the inner
    // dimension is wrong.
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, m.get(), 0, 4, 0, 5), JMATH_OK);
    EXPECT_EQ(jmath_nmmatrix_multiplyMBM(a.get(), &block, c.get()), JMATH_ERR_BAD_SHAPE);
}

TEST(NmMatrixSubBlock, FailedAllocationLeavesOutput) {
    Matrix m(randomMatrix(7, 7, 37)), a(randomMatrix(3, 4, 38));
    jmath_nmmatrix_subBlock block;
    // Rows 2 to 5 give the 4 rows that match a's 4 columns, and columns 1 to 6 make the product
    // 3x6, unlike the 1x1 output it starts from.
    ASSERT_EQ(jmath_nmmatrix_subBlock_setRange(&block, m.get(), 2, 5, 1, 6), JMATH_OK);
    const Dense before = randomMatrix(1, 1, 39);
    orbtest::expectAllocationFailuresHandled([&] {
        Matrix out;
        int32_t result = fill(out.get(), before);
        if (result < 0) return result;
        result = jmath_nmmatrix_multiplyMBM(a.get(), &block, out.get());
        if (result < 0) {
            EXPECT_TRUE(sameContents(*out.get(), before));
        }
        return result;
    });
}

// ---- Non-finite entries pass through products ----------------------------------

TEST(NmMatrixProductNonFinite, NaNAndInfinityPropagateWithoutFailing) {
    Dense a = randomMatrix(3, 3, 40);
    a(1, 1) = NAN;
    a(2, 0) = INFINITY;
    Matrix ma(a), mb(Dense::Identity(3, 3)), c;
    // Non-finite input is not an error for the product, so the call must still report success.
    ASSERT_GE(jmath_nmmatrix_multiply(ma.get(), mb.get(), c.get()), 0);
    EXPECT_TRUE(std::isnan(c.get()->rows[1][1]));
    // Only column 0 of this row stays infinite: there the infinity meets the 1 of the identity. In
    // columns 1 and 2 it is multiplied by 0, which gives NaN under IEEE arithmetic, so those
    // entries are not checked for infinity.
    EXPECT_TRUE(std::isinf(c.get()->rows[2][0]));
}

}  // namespace
