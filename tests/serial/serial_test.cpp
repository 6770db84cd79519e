// The stored form: round trips of every class and state, bit for bit; the
// snprintf rule of the writers; every malformed field refused with its code
// and nothing built; allocation failures in every reader.

#include "faults.h"
#include "keepers.h"
#include "serialSupport.h"

#include <orbnlxf/orbnlxf.h>
#include <orbmath/orbmath_testing.h>
#include <orbsys/orbsys_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace serialtest;

// The cast checks nothing: the caller must already know which class the handle holds. It relies on
// the base being the first member of each class, so that the held base pointer is also the
// object's address.
template <class T>
const T *heldAs(const orbtest::Handle &h) {
    return reinterpret_cast<const T *>(h.held());
}

// Compares bytes rather than values: a NaN equals itself when its bits match, and 0.0 differs from
// -0.0. A count of zero or less returns true before either pointer is read, so arrays that were
// never allocated may be passed.
bool sameDoubles(const double *a, const double *b, int64_t count) {
    return count <= 0 || std::memcmp(a, b, static_cast<size_t>(count) * sizeof(double)) == 0;
}

bool sameLinear(const jmath_xformLinear &a, const jmath_xformLinear &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every field past the base, bit for bit (a deformation's derived arrays
// included: the reader solves them anew).
void expectSameState(int32_t classId, const orbtest::Handle &a, const orbtest::Handle &b) {
    // The class comes from the caller, not from the objects. A class without a case of its own
    // falls to the default and is read as a deformation, so a new class needs a case here first.
    switch (classId) {
    case JMATH_XFORM_CLASS_POLAR: {
        const jmath_xformPolar *x = heldAs<jmath_xformPolar>(a), *y = heldAs<jmath_xformPolar>(b);
        // The range runs from annulus to the end of the struct, so a field added after annulus is
        // compared without a change here. The base lies in front of it and stays out.
        EXPECT_EQ(std::memcmp(&x->annulus, &y->annulus, sizeof(jmath_xformPolar) - offsetof(jmath_xformPolar, annulus)),
                  0);
        break;
    }
    case JMATH_XFORM_CLASS_PERSPECTIVE: {
        const jmath_xformPerspective *x = heldAs<jmath_xformPerspective>(a), *y = heldAs<jmath_xformPerspective>(b);
        EXPECT_EQ(std::memcmp(&x->matrix, &y->matrix, sizeof x->matrix), 0);
        break;
    }
    case JMATH_XFORM_CLASS_POLY: {
        const jmath_xformPoly *x = heldAs<jmath_xformPoly>(a), *y = heldAs<jmath_xformPoly>(b);
        EXPECT_EQ(x->order, y->order);
        EXPECT_EQ(x->fitOrder, y->fitOrder);
        EXPECT_EQ(x->coefCount, y->coefCount);
        EXPECT_EQ(x->invOffset, y->invOffset);
        EXPECT_EQ(x->dxOffset, y->dxOffset);
        EXPECT_EQ(x->dyOffset, y->dyOffset);
        EXPECT_EQ(x->usePreLinear, y->usePreLinear);
        EXPECT_EQ(x->usePostLinear, y->usePostLinear);
        // Both maps are compared even when their use flags are off: an unused map must survive
        // storage as well.
        EXPECT_TRUE(sameLinear(x->preLinear, y->preLinear));
        EXPECT_TRUE(sameLinear(x->postLinear, y->postLinear));
        EXPECT_TRUE(sameDoubles(x->coefs, y->coefs, x->coefCount));
        break;
    }
    default: {
        const jmath_xformDeform *x = heldAs<jmath_xformDeform>(a), *y = heldAs<jmath_xformDeform>(b);
        const int32_t n = x->numPoints;
        // An assertion rather than an expectation, because the loops below index both objects with
        // this one count. It leaves only this helper; the calling test goes on.
        ASSERT_EQ(n, y->numPoints);
        EXPECT_EQ(x->isSolved, y->isSolved);
        EXPECT_TRUE(sameBits(x->smoothness, y->smoothness));
        // An object without points has no per-point arrays to compare, so its smoothness and
        // solved flag are the whole check.
        if (n == 0) break;
        for (int32_t i = 0; i < n; ++i) {
            // Flags are compared as truth values, so any nonzero value counts as active and two
            // different nonzero values still agree.
            EXPECT_EQ(x->activeFlags[i] != 0, y->activeFlags[i] != 0) << i;
            EXPECT_TRUE(sameBits(x->controlPoints[i].x, y->controlPoints[i].x) &&
                        sameBits(x->controlPoints[i].y, y->controlPoints[i].y) &&
                        sameBits(x->targetPoints[i].x, y->targetPoints[i].x) &&
                        sameBits(x->targetPoints[i].y, y->targetPoints[i].y))
                << i;
        }
        // Each axis has n + 3 coefficients, and the solved columns below have n + 3 rows of n
        // values: for 16 points, 19 coefficients and 19 rows of 16.
        EXPECT_TRUE(sameDoubles(x->xCoeffs, y->xCoeffs, n + 3));
        EXPECT_TRUE(sameDoubles(x->yCoeffs, y->yCoeffs, n + 3));
        EXPECT_TRUE(sameDoubles(x->affine, y->affine, 6));
        // The scales and centres are gathered into arrays so that one bytewise comparison covers
        // all six, in the same order on both sides.
        const double framesX[6] = {x->inScale, x->inCenterX, x->inCenterY, x->outScale, x->outCenterX, x->outCenterY};
        const double framesY[6] = {y->inScale, y->inCenterX, y->inCenterY, y->outScale, y->outCenterX, y->outCenterY};
        EXPECT_TRUE(sameDoubles(framesX, framesY, 6));
        for (int32_t row = 0; row < n + 3; ++row)
            EXPECT_TRUE(sameDoubles(x->solvedColumns[row], y->solvedColumns[row], n)) << "row " << row;
    }
    }
}

class SerialRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(SerialRoundTrip, ComesBackBitForBitThroughBytesAndHandles) {
    const Case &c = GetParam();
    orbtest::Handle original, loaded;
    ASSERT_EQ(c.build(original.get()), JMATH_OK);
    const Bytes bytes = stored(original.held());
    ASSERT_GE(bytes.size(), size_t{JMATH_XFORM_SERIAL_HEADER_SIZE});
    int32_t classId = 0;
    EXPECT_EQ(jmath_xformSerial_getClass(bytes.data(), bytes.size(), &classId), JMATH_OK);
    EXPECT_EQ(classId, c.classId);
    // The read goes through a handle, so the copying into the handle is tested together with the
    // reader.
    ASSERT_EQ(jmath_xformPtrh_assignSerialized(loaded.get(), bytes.data(), bytes.size()), JMATH_OK);
    expectSameState(c.classId, original, loaded);
    expectSameMapping(original.held(), loaded.held());
    // Second line of defence behind the field comparison: whatever the writer stores must come out
    // the same from the loaded object, even if expectSameState does not look at it.
    EXPECT_EQ(stored(loaded.held()), bytes) << "writing the loaded object gives other bytes";
}

TEST_P(SerialRoundTrip, WritesNothingIntoTooSmallABuffer) {
    const Case &c = GetParam();
    orbtest::Handle original;
    ASSERT_EQ(c.build(original.get()), JMATH_OK);
    const Bytes bytes = stored(original.held());
    // One byte short is the tightest case: a form of 300 bytes gets a buffer of 299. The 0xCD fill
    // makes a partial write visible.
    Bytes shorter(bytes.size() - 1, 0xCD);
    size_t size = 0;
    // A short buffer is not an error. The call returns JMATH_OK and reports the full size, so a
    // caller learns of the shortfall only by comparing that size with its capacity.
    EXPECT_EQ(jmath_xformSerial_write(original.held(), shorter.data(), shorter.size(), &size), JMATH_OK);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(shorter, Bytes(bytes.size() - 1, 0xCD));
}

TEST_P(SerialRoundTrip, ReadersHandleEveryAllocationFailure) {
    const Case &c = GetParam();
    orbtest::Handle original, target;
    ASSERT_EQ(c.build(original.get()), JMATH_OK);
    ASSERT_EQ(c.build(target.get()), JMATH_OK);
    const Bytes bytes = stored(original.held());
    // Taken before the faulty runs, so that the second lambda can show that the target's object
    // was left alone by a read into another handle sharing it.
    const orbtest::HandleSnapshot before(target.shared());
    orbtest::expectAllocationFailuresHandled(
        [&] {
            orbtest::Handle fresh;
            jstd_ptrh copy;
            orbtest::copyHandle(&copy, target.get());
            const int32_t r = jmath_xformPtrh_assignSerialized(&copy, bytes.data(), bytes.size());
            // Must be read before the handle is destructed, since it looks at the handle's shared
            // pointer. The copy starts out sharing the target's object, so a different pointer
            // means the read put a new object in.
            const bool replaced = copy.shared != target.shared();
            jstd_ptrh_destruct(&copy);
            // Replacement and success must go together: a failed read keeps the old object, and a
            // successful one never leaves it in place.
            EXPECT_EQ(replaced, r >= 0);
            return r;
        },
        [&] { before.expectSame(target.shared()); });
}

// The case names become test names, so they must be unique and made of characters googletest
// accepts. sourceBytes finds its cases by the same names, and the stored first-version files are
// named after them, so renaming a case reaches further than this suite.
INSTANTIATE_TEST_SUITE_P(EveryClassAndState, SerialRoundTrip, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// ---- The deformation's own states -------------------------------------------------

TEST(SerialDeform, UnsolvedObjectWritesItsDefiningDataAndReadsBackSolved) {
    const std::vector<jmath_vect> src = gridPoints(4, 4), dst = warped(src);
    Deform forward, inverse;
    ASSERT_EQ(jmath_xformDeform_constructPoints(forward.get(), dst.data(), src.data(), 16, 0.0), JMATH_OK);
    ASSERT_EQ(jmath_xformDeform_getInverse(forward.get(), inverse.get()), JMATH_OK);
    // The premise of the test: the inverse must still be unsolved here, or the writer would be
    // tested only on a solved object.
    ASSERT_EQ(inverse->isSolved, 0);
    size_t size = 0;
    // Two calls, as with snprintf: the first has no buffer and only asks for the size, the second
    // writes into a buffer of exactly that size.
    ASSERT_EQ(jmath_xformDeform_serialize(inverse.get(), nullptr, 0, &size), JMATH_OK);
    Bytes bytes(size);
    ASSERT_EQ(jmath_xformDeform_serialize(inverse.get(), bytes.data(), size, &size), JMATH_OK);
    // Checked straight after the write, before the mapping comparison uses the object, so that a
    // change of the flag can only come from the writer.
    EXPECT_EQ(inverse->isSolved, 0) << "writing solved the object";
    // Raw storage until the reader succeeds. If the assertion below fails, the test returns
    // without destructing it, which is right because nothing was constructed.
    jmath_xformDeform loaded;
    ASSERT_EQ(jmath_xformDeform_constructSerialized(&loaded, bytes.data(), bytes.size()), JMATH_OK);
    EXPECT_EQ(loaded.isSolved, 1);
    expectSameMapping(inverse.base(), &loaded.base);
    jmath_xformDeform_destruct(&loaded);
}

// An identity may hold a smoothness (it keeps it when a solved object is
// assigned an identity, and its stored form carries it); a handle takes a
// clone of what it reads, which must carry it too.
TEST(SerialDeform, IdentityKeepsItsSmoothnessThroughCopiesAndHandles) {
    Deform identity;
    // 0.375 is 3/8 and exact in binary, so the copies can be compared with plain equality.
    identity->smoothness = 0.375;
    const Bytes bytes = stored(identity.base());
    jmath_xformDeform copy;
    ASSERT_EQ(jmath_xformDeform_constructCopy(&copy, identity.get()), JMATH_OK);
    EXPECT_EQ(copy.smoothness, 0.375);
    EXPECT_EQ(realEq_xfTps(&copy, identity.get()), 1);
    jmath_xformDeform_destruct(&copy);
    orbtest::Handle loaded;
    ASSERT_EQ(jmath_xformPtrh_assignSerialized(loaded.get(), bytes.data(), bytes.size()), JMATH_OK);
    EXPECT_EQ(stored(loaded.held()), bytes) << "the handle's clone lost the smoothness";
}

TEST(SerialDeform, ObjectAwaitingTargetsCannotBeWritten) {
    const std::vector<jmath_vect> src = gridPoints(4, 4);
    Deform d;
    // Only the source points are given here, so there is no mapping yet to store.
    ASSERT_EQ(jmath_xformDeform_init(d.get(), src.data(), 16, 0.0), JMATH_OK);
    // The 77 is a marker: a refused write must leave the caller's size as it was, not set it to
    // zero.
    size_t size = 77;
    EXPECT_EQ(jmath_xformDeform_serialize(d.get(), nullptr, 0, &size), JMATH_ERR_SINGULAR);
    EXPECT_EQ(size, 77u);
}

// A handle can hold a linear map, but the stored form has no class for it. The writer must say so
// even when only asked for the size.
TEST(SerialGeneric, ObjectsOfOtherClassesAreNotWritten) {
    orbtest::Handle linear;
    jmath_xformLinear l;
    jmath_xformLinear_initIdentity(&l);
    ASSERT_EQ(jmath_xformPtrh_assignLinear(linear.get(), &l), JMATH_OK);
    size_t size = 0;
    EXPECT_EQ(jmath_xformSerial_write(linear.held(), nullptr, 0, &size), JMATH_ERR_NOT_SUPPORTED);
}

// ---- Malformed buffers --------------------------------------------------------------

constexpr size_t kPayload = JMATH_XFORM_SERIAL_HEADER_SIZE;
// Field offsets in the payloads (see include/orbnlxf/xformSerial.h).
constexpr size_t kPolarIsInverse = kPayload + 108;
// The order fields and flags fill the first 16 bytes of the payload, and the first map starts
// behind them.
constexpr size_t kPolyOrder = kPayload, kPolyFitOrder = kPayload + 4, kPolyUsePre = kPayload + 8;
constexpr size_t kPolyPreA00 = kPayload + 16 + 16, kPolyPreA01 = kPolyPreA00 + 8, kPolyPreA10 = kPolyPreA00 + 16,
                 kPolyPreA11 = kPolyPreA00 + 24;
// The coefficients start after 16 + 96 = 112 bytes, so this is the second one, at 120. The NaN row
// adds 8 * 7 and lands on 176.
constexpr size_t kPolyForward1 = kPayload + 16 + 96 + 8;
constexpr size_t kDeformSmoothness = kPayload, kDeformCount = kPayload + 8;
// A 12-byte head is followed by records of 36 bytes: control x and y at 0 and 8, target x and y at
// 16 and 24, the 32-bit active flag at 32. Point 3 starts at 12 + 108 = 120 in the payload.
constexpr size_t deformPoint(int i) { return kPayload + 12 + 36 * static_cast<size_t>(i); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lowest byte first whatever the host's byte order: 0x80000000 is stored as 00 00 00 80. The
// caller must make sure that four bytes exist at the offset.
void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The bits are copied out and stored lowest byte first, so NaN and infinity arrive in the buffer
// unchanged.
void putDouble(Bytes &b, size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}
// CRC-32 bit by bit, the reference the library's table-driven one is held
// against (its check value below is the one the CRC catalogues give).
uint32_t bitwiseCrc32(uint32_t crc, const uint8_t *bytes, size_t count) {
    // Inverting on entry undoes the inversion on return, so a result can be passed back in to
    // continue: the checksum of A, continued over B, equals that of A and B joined. reseal depends
    // on this.
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only when a 1 is shifted out. A crc of 1 becomes 0 ^ 0xEDB88320.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

TEST(SerialChecksum, ReferenceGivesTheCatalogueCheckValue) {
    const char *check = "123456789";
    EXPECT_EQ(bitwiseCrc32(0, reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
}

// The header's length and checksum made right again, so that the row tests
// the field it changed and not those.
void reseal(Bytes &b) {
    // The length must be set first, because the checksum covers it. The buffer must hold at least
    // a whole header, or the subtraction wraps around.
    put32(b, 8, static_cast<uint32_t>(b.size() - kPayload));
    // The checksum covers the first 12 header bytes and then the payload, skipping its own field
    // at 12 to 15.
    uint32_t crc = bitwiseCrc32(0, b.data(), 12);
    crc = bitwiseCrc32(crc, b.data() + kPayload, b.size() - kPayload);
    put32(b, 12, crc);
}

TEST(SerialChecksum, WrittenHeadersCarryTheReferenceChecksum) {
    for (const Case &c : allCases()) {
        orbtest::Handle h;
        ASSERT_EQ(c.build(h.get()), JMATH_OK) << c.name;
        const Bytes bytes = stored(h.held());
        Bytes resealed = bytes;
        reseal(resealed);
        // Resealing must change nothing, which proves both the length and the checksum the writer
        // put in.
        EXPECT_EQ(resealed, bytes) << c.name;
    }
}

// One way to spoil a good buffer. Rows about the length or the checksum itself leave resealed
// false, since resealing would repair the damage; the others set it, so that the reader gets past
// the checksum to the changed field.
struct Malformed {
    const char *name;
    int source;  // index into the sources below
    std::function<void(Bytes &)> change;
    bool resealed;
    int32_t expected;
};

enum { kFromPolar, kFromPerspective, kFromPoly, kFromDeform };

Bytes sourceBytes(int source) {
    orbtest::Handle h;
    const std::vector<Case> cases = allCases();
    // The cases are chosen for what the rows need: the polynomial has order 3 and maps to spoil,
    // the deformation has inactive points. Another case here could make rows pass for the wrong
    // reason.
    const char *name = source == kFromPolar         ? "PolarForward"
                       : source == kFromPerspective ? "PerspectiveHomography"
                       : source == kFromPoly        ? "PolyOrder3WithMaps"
                                                    : "DeformInactivePoints";
    for (const Case &c : cases)
        if (std::strcmp(c.name, name) == 0) {
            EXPECT_EQ(c.build(h.get()), JMATH_OK);
        }
    return stored(h.held());
}

const Malformed kMalformed[] = {
    {"Empty", kFromPolar, [](Bytes &b) { b.clear(); }, false, JMATH_ERR_BAD_FORMAT},
    {"ShorterThanTheHeader", kFromPolar, [](Bytes &b) { b.resize(kPayload - 1); }, false, JMATH_ERR_BAD_FORMAT},
    {"Truncated", kFromPoly, [](Bytes &b) { b.pop_back(); }, false, JMATH_ERR_BAD_FORMAT},
    {"TruncatedAndResealed", kFromPoly, [](Bytes &b) { b.pop_back(); }, true, JMATH_ERR_BAD_FORMAT},
    {"WrongMagic", kFromPerspective, [](Bytes &b) { b[1] = 'Q'; }, true, JMATH_ERR_BAD_FORMAT},
    {"VersionZero", kFromPerspective, [](Bytes &b) { b[4] = 0; }, true, JMATH_ERR_BAD_FORMAT},
    {"NewerReadVersion", kFromPerspective, [](Bytes &b) { b[4] = b[5] = JMATH_XFORM_SERIAL_VERSION + 1; }, true,
     JMATH_ERR_BAD_FORMAT},
    {"ReadVersionAboveWriter", kFromPerspective, [](Bytes &b) { b[5] = 2; }, true, JMATH_ERR_BAD_FORMAT},
    {"ClassZero", kFromPerspective, [](Bytes &b) { b[6] = 0; }, true, JMATH_ERR_BAD_FORMAT},
    {"UnknownClass", kFromPerspective, [](Bytes &b) { b[6] = 9; }, true, JMATH_ERR_BAD_FORMAT},
    {"AnotherClassesPayload", kFromPoly, [](Bytes &b) { b[6] = JMATH_XFORM_CLASS_PERSPECTIVE; }, true,
     JMATH_ERR_BAD_FORMAT},
    {"PayloadLengthLong", kFromPolar, [](Bytes &b) { put32(b, 8, static_cast<uint32_t>(b.size() - kPayload + 1)); },
     false, JMATH_ERR_BAD_FORMAT},
    {"PayloadLengthHuge", kFromPolar, [](Bytes &b) { put32(b, 8, 0xFFFFFFFFu); }, false, JMATH_ERR_BAD_FORMAT},
    {"ChecksumWrong", kFromDeform, [](Bytes &b) { b[12] ^= 1; }, false, JMATH_ERR_BAD_FORMAT},
    {"PayloadBitFlipped", kFromDeform, [](Bytes &b) { b[deformPoint(3) + 5] ^= 0x10; }, false,
     JMATH_ERR_BAD_FORMAT},
    {"FirstVersionWithExtraBytes", kFromPolar, [](Bytes &b) { b.push_back(0); }, true, JMATH_ERR_BAD_FORMAT},
    {"LaterVersionWithAppendedFields", kFromPoly,
     [](Bytes &b) {
         // Only the writer version goes up; the read version in byte 5 stays, so this reader must
         // accept the buffer and skip the 12 unknown bytes. NewerReadVersion raises both and is
         // refused, and extra bytes under the first version are refused too.
         b[4] = JMATH_XFORM_SERIAL_VERSION + 1;
         b.insert(b.end(), 12, 0xAB);
     },
     true, JMATH_OK},
    {"PolarFlagNotZeroOrOne", kFromPolar, [](Bytes &b) { put32(b, kPolarIsInverse, 2); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"PerspectiveNaN", kFromPerspective, [](Bytes &b) { putDouble(b, kPayload + 8 * 4, kNaN); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"PerspectiveInfinite", kFromPerspective, [](Bytes &b) { putDouble(b, kPayload + 8 * 8, -kInf); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"PolyOrderZero", kFromPoly, [](Bytes &b) { put32(b, kPolyOrder, 0); }, true, JMATH_ERR_BAD_ORDER},
    {"PolyOrderNegative", kFromPoly, [](Bytes &b) { put32(b, kPolyOrder, 0x80000000u); }, true, JMATH_ERR_BAD_ORDER},
    {"PolyOrderSix", kFromPoly,
     [](Bytes &b) {
         // The fit order is raised along with the order. Left at its old value it would lie below
         // the order, which gives the same code, and the row would no longer show the limit on the
         // order.
         put32(b, kPolyOrder, 6);
         put32(b, kPolyFitOrder, 6);
     },
     true, JMATH_ERR_UNSUPPORTED},
    {"PolyFitOrderBelowOrder", kFromPoly, [](Bytes &b) { put32(b, kPolyFitOrder, 2); }, true, JMATH_ERR_UNSUPPORTED},
    {"PolyOrderDisagreesWithLength", kFromPoly, [](Bytes &b) { put32(b, kPolyOrder, 2); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"PolyFlagNotZeroOrOne", kFromPoly, [](Bytes &b) { put32(b, kPolyUsePre, 3); }, true, JMATH_ERR_BAD_FORMAT},
    {"PolyMapNotFinite", kFromPoly, [](Bytes &b) { putDouble(b, kPolyPreA01, kInf); }, true, JMATH_ERR_BAD_FORMAT},
    {"PolyMapSingular", kFromPoly,
     [](Bytes &b) {
         // The determinant is 1 * 1 - 2 * 0.5 = 0, exact in doubles, so the map has no inverse
         // although every entry is finite.
         putDouble(b, kPolyPreA00, 1.0);
         putDouble(b, kPolyPreA01, 2.0);
         putDouble(b, kPolyPreA10, 0.5);
         putDouble(b, kPolyPreA11, 1.0);
     },
     true, JMATH_ERR_SINGULAR},
    {"PolyCoefficientNaN", kFromPoly, [](Bytes &b) { putDouble(b, kPolyForward1 + 8 * 7, kNaN); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformCountNegative", kFromDeform, [](Bytes &b) { put32(b, kDeformCount, 0xFFFFFFFFu); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformCountOneMore", kFromDeform,
     [](Bytes &b) {
         // Reads the count, lowest byte first, and raises it by one with the payload unchanged.
         // Twenty points take 12 + 36 * 20 = 732 bytes, and a count of 21 would need 768.
         uint32_t n = 0;
         for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(b[kDeformCount + i]) << (8 * i);
         put32(b, kDeformCount, n + 1);
     },
     true, JMATH_ERR_BAD_FORMAT},
    {"DeformCountOverflowing", kFromDeform, [](Bytes &b) { put32(b, kDeformCount, INT32_MAX); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformSmoothnessNegative", kFromDeform, [](Bytes &b) { putDouble(b, kDeformSmoothness, -0.5); }, true,
     JMATH_ERR_NEGATIVE_SMOOTHNESS},
    {"DeformSmoothnessNaN", kFromDeform, [](Bytes &b) { putDouble(b, kDeformSmoothness, kNaN); }, true,
     JMATH_ERR_NEGATIVE_SMOOTHNESS},
    {"DeformSmoothnessInfinite", kFromDeform, [](Bytes &b) { putDouble(b, kDeformSmoothness, kInf); }, true,
     JMATH_ERR_BAD_POINTS},
    {"DeformControlNaN", kFromDeform, [](Bytes &b) { putDouble(b, deformPoint(4) + 8, kNaN); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformActiveTargetInfinite", kFromDeform, [](Bytes &b) { putDouble(b, deformPoint(4) + 16, kInf); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformInactiveTargetInfinite", kFromDeform, [](Bytes &b) { putDouble(b, deformPoint(2) + 16, kInf); }, true,
     JMATH_OK},
    {"DeformFlagNotZeroOrOne", kFromDeform, [](Bytes &b) { put32(b, deformPoint(5) + 32, 7); }, true,
     JMATH_ERR_BAD_FORMAT},
    {"DeformFewerThanThreeActive", kFromDeform,
     [](Bytes &b) {
         // Clears the flags of points 2 to 19, so that at most points 0 and 1 stay active. The
         // loop assumes a source of 20 points; with a larger one, later points would stay active.
         for (int i = 2; i < 20; ++i) put32(b, deformPoint(i) + 32, 0);
     },
     true, JMATH_ERR_FEW_ACTIVE_POINTS},
};

class SerialMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(SerialMalformed, IsRefusedWithItsCodeAndBuildsNothing) {
    const Malformed &row = GetParam();
    Bytes bytes = sourceBytes(row.source);
    row.change(bytes);
    // The size check keeps reseal from writing into a buffer without a full header.
    if (row.resealed && bytes.size() >= kPayload) reseal(bytes);
    // The reader gets exactly the buffer's bytes, in a block of their own, so
    // that the address sanitizer sees any read past them.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // An empty vector may return any pointer, so null is passed explicitly and the reader sees
    // null with size zero.
    const void *data = exact.empty() ? nullptr : exact.data();

    orbtest::Handle target;
    Perspective held;
    // The target starts with an object of its own, so that a refused read can be shown to keep it.
    ASSERT_EQ(jmath_xformPtrh_assignPerspective(target.get(), held.get()), JMATH_OK);
    const orbtest::HandleSnapshot before(target.shared());
    // Taken after the test's own allocations, so that any difference later comes from the reader.
    const orbtest::Baseline baseline;
    const int32_t result = jmath_xformPtrh_assignSerialized(target.get(), data, exact.size());
    EXPECT_EQ(result, row.expected);
    // Only a refusal must leave everything as it was; the accepted rows rightly replace the object
    // and change what is allocated.
    if (result < 0) {
        before.expectSame(target.shared());
        orbtest::expectBackTo(baseline, row.name, 0);
    }
    // The class's own reader agrees, and leaves its storage unconstructed.
    int32_t r = JMATH_OK;
    // A new baseline, because an accepted row has just changed the target. From here on both
    // outcomes must return to it, since an object that was built is destructed again.
    const orbtest::Baseline classBaseline;
    // The reader follows the source, not the class byte in the buffer. In AnotherClassesPayload
    // the polynomial reader therefore gets a buffer marked as perspective and must refuse it.
    switch (row.source) {
    case kFromPolar: {
        jmath_xformPolar x;
        r = jmath_xformPolar_constructSerialized(&x, data, exact.size());
        // Destructed only after success: a failed constructor leaves nothing to release.
        if (r >= 0) jmath_xformPolar_destruct(&x);
        break;
    }
    case kFromPerspective: {
        jmath_xformPerspective x;
        r = jmath_xformPerspective_constructSerialized(&x, data, exact.size());
        if (r >= 0) jmath_xformPerspective_destruct(&x);
        break;
    }
    case kFromPoly: {
        jmath_xformPoly x;
        r = jmath_xformPoly_constructSerialized(&x, data, exact.size());
        if (r >= 0) jmath_xformPoly_destruct(&x);
        break;
    }
    default: {
        jmath_xformDeform x;
        r = jmath_xformDeform_constructSerialized(&x, data, exact.size());
        if (r >= 0) jmath_xformDeform_destruct(&x);
    }
    }
    EXPECT_EQ(r, row.expected);
    orbtest::expectBackTo(classBaseline, row.name, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryField, SerialMalformed, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed> &p) { return std::string(p.param.name); });

TEST(SerialMalformed, EveryPrefixOfEveryBufferIsRefused) {
    for (int source : {kFromPolar, kFromPerspective, kFromPoly, kFromDeform}) {
        const Bytes bytes = sourceBytes(source);
        // Stops one byte short of the whole buffer, which is valid. Nothing is resealed, so a
        // prefix either lacks a full header or has a payload shorter than its length field says.
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            orbtest::Handle h;
            EXPECT_EQ(jmath_xformPtrh_assignSerialized(h.get(), prefix.empty() ? nullptr : prefix.data(), n),
                      JMATH_ERR_BAD_FORMAT)
                << source << " prefix " << n;
        }
    }
}

// ---- The fuzz target's seeds --------------------------------------------------------

// Each seed read as the fuzz target reads it (a mode byte: bit 0 reseals
// the header, bit 1 is followed by two fault-control bytes, not armed here,
// bit 2 makes the rest JSON text):
// a documented code, and what is accepted writes back to the bytes read.
TEST(SerialFuzzSeeds, ReplayWithDocumentedCodesAndRoundTrips) {
    const int32_t documented[] = {JMATH_ERR_BAD_FORMAT,         JMATH_ERR_BAD_ORDER,         JMATH_ERR_UNSUPPORTED,
                                  JMATH_ERR_SINGULAR,           JMATH_ERR_NEGATIVE_SMOOTHNESS, JMATH_ERR_FEW_ACTIVE_POINTS,
                                  JMATH_ERR_BAD_POINTS};
    int seeds = 0;
    for (const auto &entry : std::filesystem::directory_iterator(ORB_FUZZ_SEEDS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(input.empty()) << entry.path();
        // A mode byte of 3 has bits 0 and 1 set: three bytes are skipped and the rest is resealed.
        // The clamp below covers a seed shorter than its control bytes, which leaves an empty
        // buffer.
        const size_t skip = (input[0] & 2) != 0 ? 3 : 1;
        Bytes bytes(input.begin() + static_cast<std::ptrdiff_t>(std::min(skip, input.size())), input.end());
        const bool text = (input[0] & 4) != 0;
        if (!text && (input[0] & 1) != 0 && bytes.size() >= kPayload) reseal(bytes);
        orbtest::Handle h;
        const int32_t r =
            text ? jmath_xformPtrh_assignText(h.get(), reinterpret_cast<const char *>(bytes.data()), bytes.size())
                 : jmath_xformPtrh_assignSerialized(h.get(), bytes.data(), bytes.size());
        if (r < 0) {
            EXPECT_NE(std::find(std::begin(documented), std::end(documented), r), std::end(documented))
                << entry.path() << " " << r;
        } else if (!text && bytes[4] == 1) {
            // Held only for binary seeds of writer version 1. A later version may carry appended
            // fields that the reader skips and the writer cannot give back. Byte 4 exists, because
            // an accepted buffer has a full header.
            EXPECT_EQ(stored(h.held()), bytes) << entry.path();
        }
        ++seeds;
    }
    // Without this an empty seed directory would pass with nothing tested.
    EXPECT_GT(seeds, 0);
}

}  // namespace
