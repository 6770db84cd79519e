// Tests of the orbmath stand-in: the affine and 2x2 helpers, the base object,
// handles to transforms and the composed transform.

#include <orbmath/orbmath.h>
#include <orbmath/orbmath_testing.h>
#include <orbsys/orbsys.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

namespace {

// Checks transforms along two paths, the plain jmath_xformLinear record and the jmath_xform object
// reached through a handle, and compares both on one shared set of probe points. Keeper structs
// tie the construct and destruct calls of handles to a scope, and the Quadratic class defined here
// plugs its own slot tables into the library's object model. Handle calls that allocate run
// through expectHandleCallHandlesFaults, which restores the target after a success and checks
// after a failure that it kept its content. The call counters and the delete log are globals that
// outlive a test, so tests compare with an earlier reading or reset them first.
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kPi = std::numbers::pi;

// A round trip through a transform and its inverse loses about cond(M)·ε
// relative to the point's size; the matrices below have cond(M) < 100.
constexpr double kRoundTripTol = 1e-12;
// sin and cos of a rounded multiple of π are off by a few ulps.
constexpr double kTrigTol = 4 * kEps;
// atan2 of rounded cos and sin: a few ulps of π.
constexpr double kAngleTol = 8 * kEps;
// hypot of two rounded products: a few ulps of the scale.
constexpr double kRelativeScaleTol = 4 * kEps;
// Central differences are exact for the quadratic maps of these tests; what
// remains is rounding of values below 1e4 over a step of 2h = 1, near 1e-12.
constexpr double kDerivativeTol = 1e-10;
// For a quadratic map the central difference has no truncation error at any step width, so the
// step can be large. With 0.5 the divisor 2h is exactly 1 and adds no rounding of its own.
constexpr double kStep = 0.5;

// Takes the matrix first and the translation last, while a braced jmath_xformLinear lists tx and
// ty before the matrix. Copying numbers from one form to the other without reordering them gives a
// different map.
jmath_xformLinear makeLinear(double a00, double a01, double a10, double a11, double tx, double ty) {
    jmath_xformLinear l;
    jmath_xformLinear_initMatrixTransElements(&l, a00, a01, a10, a11, tx, ty);
    return l;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A failing call is reported and the test goes on with whatever q holds, the
// origin if nothing was written.
jmath_vect mapLinear(const jmath_xformLinear &l, jmath_vect p) {
    jmath_vect q{};
    EXPECT_GE(jmath_xformLinear_mapPoint(&l, &p, &q), 0);
    return q;
}

// The output starts as NaN, which compares unequal to every number. A slot that reports success
// without writing its result therefore fails the caller's comparison instead of passing on
// leftover values.
jmath_vect mapThrough(const jmath_xform *x, jmath_vect p) {
    jmath_vect q{std::nan(""), std::nan("")};
    EXPECT_GE(jmath_xform_mapPoint(x, &p, &q), 0);
    return q;
}

double distance(jmath_vect a, jmath_vect b) { return std::hypot(a.x - b.x, a.y - b.y); }
double norm(jmath_vect a) { return std::hypot(a.x, a.y); }

// The origin shows the translation alone, and the two unit points add one matrix column each. The
// other points mix signs and sizes. The length of this table also fixes the length of Images.
const jmath_vect kProbes[] = {{0, 0}, {1, 0}, {0, 1}, {-2.5, 3.25}, {10, -7}, {0.125, -40}};

// ---- Keepers ---------------------------------------------------------------

struct Ptrh {
    // The raw handle is open to the tests because the library calls take its address; the keeper
    // only supplies construct and destruct around it.
    jmath_xformPtrh h;
    Ptrh() { jmath_xformPtrh_construct(&h); }
    // A member-wise copy would duplicate the raw handle without adding a reference, and both
    // destructors would then release the same one. Sharing has to go through jstd_ptrh_assign.
    Ptrh(const Ptrh &) = delete;
    Ptrh &operator=(const Ptrh &) = delete;
    ~Ptrh() { jmath_xformPtrh_destruct(&h); }
    // The returned pointer is borrowed and adds no reference, so it must not be used after the
    // handle is reassigned or destructed. It stays null when the call stores nothing.
    const jmath_xform *get() const {
        jmath_xform *x = nullptr;
        EXPECT_GE(jmath_xformPtrh_get(&h, &x), 0);
        return x;
    }
};

// Counterpart of Ptrh for the handle type that yields pointers to const. The two are separate
// library types with their own construct, destruct and get calls, so each needs its own keeper.
struct PtrhConst {
    jmath_xformPtrhConst h;
    PtrhConst() { jmath_xformPtrhConst_construct(&h); }
    PtrhConst(const PtrhConst &) = delete;
    PtrhConst &operator=(const PtrhConst &) = delete;
    ~PtrhConst() { jmath_xformPtrhConst_destruct(&h); }
    const jmath_xform *get() const {
        const jmath_xform *x = nullptr;
        EXPECT_GE(jmath_xformPtrhConst_get(&h, &x), 0);
        return x;
    }
};

// The two overloads give both raw handle types one name, so that expectHandleCallHandlesFaults can
// be a single template. The pointer is borrowed, as with the keepers' get.
const jmath_xform *heldBy(const jmath_xformPtrh &h) {
    jmath_xform *x = nullptr;
    EXPECT_GE(jmath_xformPtrh_get(&h, &x), 0);
    return x;
}
const jmath_xform *heldBy(const jmath_xformPtrhConst &h) {
    const jmath_xform *x = nullptr;
    EXPECT_GE(jmath_xformPtrhConst_get(&h, &x), 0);
    return x;
}
// Overload pair for the same template: the handle type selects the matching library assign, and
// the status is passed on for the caller to check.
int32_t assignHandle(jmath_xformPtrh *h, const jmath_xformPtrh *other) { return jstd_ptrh_assign(h, other); }
int32_t assignHandle(jmath_xformPtrhConst *h, const jmath_xformPtrhConst *other) {
    return jstd_ptrhConst_assign(h, other);
}

// ---- A nonlinear class of the test's own ---------------------------------
// (x, y) -> (x + k·(y − d)², y + c). Its inverse is of the same family, and
// its slots allocate and hand over as a library class does, so composition,
// cloning and inversion can be followed through a class orbmath does not know.

struct QuadraticParams {
    // k scales the square, d is the y at which the square vanishes, and c is the shift added to y.
    // With k = 0 the map is a pure translation in y.
    double k, d, c;
};

// base has to stay the first member. asQuadratic casts a jmath_xform pointer straight to
// Quadratic, which holds only while both share one address, and a test reads the operations table
// from the object's first word.
struct Quadratic {
    jmath_xform base;
    QuadraticParams params;
};

// Worked with kBend {0.25, 1.5, -2}: the point (0, 0) has dy = -1.5, so x becomes 0.25 * 2.25 =
// 0.5625 and y becomes -2.
jmath_vect quadraticMap(const QuadraticParams &p, jmath_vect in) {
    const double dy = in.y - p.d;
    return {in.x + p.k * dy * dy, in.y + p.c};
}

QuadraticParams quadraticInverse(const QuadraticParams &p) { return {-p.k, p.c + p.d, -p.c}; }

// Does no type check. It may be used only on objects whose slot table is the one defined here,
// which holds inside the slots because they are reached through that table.
const Quadratic *asQuadratic(const jmath_xform *x) { return reinterpret_cast<const Quadratic *>(x); }

const jmath_char16 kQuadraticTypename[] = u"orbtestQuadratic";

// Both counters only grow and are shared by all tests of the process, so a test has to compare
// with the value it read beforehand, not with an absolute number.
int gQuadraticCloneCalls = 0;
int gQuadraticQueryCalls = 0;

// Declared ahead because the inverse and clone slots call it, while its definition needs the
// tables that contain those slots.
int32_t quadraticIntoHandle(const QuadraticParams &params, jmath_xformPtrh *handle);

// quadraticMap takes the point by value and returns a finished result, so in and out may be the
// same point.
int32_t quadraticMapSlot(const jmath_xform *self, const jmath_vect *in, jmath_vect *out) {
    *out = quadraticMap(asQuadratic(self)->params, *in);
    return JMATH_OK;
}

// Answers 0 for every parameter set, k = 0 included, because the answer belongs to the class and
// self is not read.
int32_t quadraticIsLinear(const jmath_xform *, int32_t *isLinear) {
    *isLinear = 0;
    return JMATH_OK;
}

// The derivative of x + k(y - d)² with respect to y is 2k(y - d); the other matrix entries are
// constant. The translation is chosen so that the affine map meets the curve at the given point.
// For kBend at (0, 1): slope -0.25, image (0.0625, -1), translation (0.0625 + 0.25, -1 - 1) =
// (0.3125, -2), and mapping (0, 1) gives (0.0625, -1) again.
int32_t quadraticLinearize(const jmath_xform *self, const jmath_vect *at, jmath_xformLinear *linear) {
    const QuadraticParams &p = asQuadratic(self)->params;
    const double slope = 2 * p.k * (at->y - p.d);
    const jmath_vect f = quadraticMap(p, *at);
    *linear = makeLinear(1, slope, 0, 1, f.x - (at->x + slope * at->y), f.y - at->y);
    return JMATH_OK;
}

// The inverse is a new heap object of the same class with converted parameters. It keeps no link
// to self, so the source may end first.
int32_t quadraticInverseSlot(const jmath_xform *self, jmath_xformPtrh *handle) {
    return quadraticIntoHandle(quadraticInverse(asQuadratic(self)->params), handle);
}

// Counts before allocating, so a clone that fails for lack of memory is counted as well.
int32_t quadraticCloneSlot(const jmath_xform *self, jmath_xformPtrh *handle) {
    ++gQuadraticCloneCalls;
    return quadraticIntoHandle(asQuadratic(self)->params, handle);
}

// Clears the output before anything else, so every path that finds no match leaves null there, not
// the caller's old pointer. Names other than the class's own go on to the library's final query,
// which knows the base's name.
int32_t quadraticQuery(const jmath_xform *self, const jmath_char16 *typeName, const void **out) {
    ++gQuadraticQueryCalls;
    *out = nullptr;
    // A null object is a question without an answer, not an error: the status is OK and the output
    // stays null.
    if (self == nullptr) return JMATH_OK;
    if (std::u16string_view(typeName) == kQuadraticTypename) {
        *out = self;
        return JMATH_OK;
    }
    return jmath_xform_queryInterfaceByTypenameFinal(self, typeName, out);
}

int32_t quadraticTypename(const jmath_xform *, const jmath_char16 **typeName) {
    *typeName = kQuadraticTypename;
    return JMATH_OK;
}

// Called with the shared part when the last reference goes. The owner is copied to a local first,
// because it is read from the object that is about to be destructed and because the free call
// takes the address of a pointer. If the destruct fails, its status is returned and the memory is
// not freed.
int32_t quadraticDelete(jstd_shared *shared) {
    void *owner = shared->owner;
    const int32_t r = jmath_xform_destruct(&static_cast<Quadratic *>(owner)->base);
    return r < 0 ? r : jsys_memory_free_internal(&owner);
}

// Objects keep the address of this table, not a copy, so it has to live as long as they do, which
// a namespace-scope constant guarantees. The compose entry is the library's default, so composing
// goes through jmath_xfcomposed.
const jmath_xformOps kQuadraticXformOps = {
    .mapPoint = quadraticMapSlot,
    .isLinear = quadraticIsLinear,
    .linearize = quadraticLinearize,
    .compose = jmath_xfcomposed_defaultCompose,
    .inverseIntoHandle = quadraticInverseSlot,
    .cloneIntoHandle = quadraticCloneSlot,
};
// Counting is left to the library's default functions; only the delete is the class's own. It
// frees the owner, so the table's delete may be reached only for objects from
// jsys_memory_alloc_internal.
const jstd_sharedOps kQuadraticSharedOps = {
    .deleteShared = quadraticDelete,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};
const jmath_interfaceOps kQuadraticInterfaceOps = {
    .queryInterfaceByTypename = quadraticQuery,
    .getTypename = quadraticTypename,
};

// Passes the object itself as owner, which is what quadraticDelete later casts back to Quadratic.
// The parameters are stored only once the base has been constructed, so a failed call leaves them
// unset and the object must not be used or destructed.
int32_t quadraticConstruct(Quadratic *object, const QuadraticParams &params, const jstd_sharedOps *sharedOps) {
    const int32_t r =
        jmath_xform_constructStandard(&object->base, object, &kQuadraticXformOps, sharedOps, &kQuadraticInterfaceOps);
    if (r >= 0) object->params = params;
    return r;
}

// Adapts the destruct call to the void pointer signature that a cleanup record stores.
int32_t destructQuadratic(void *target) { return jmath_xform_destruct(&static_cast<Quadratic *>(target)->base); }

// Each step that succeeds adds the record that undoes it, so a failure unwinds exactly what was
// done. A failed allocation leaves count at 0, a failed construct leaves only the free, and a
// failed assign leaves both the free and the destruct. The handle is touched last, so the earlier
// failures cannot disturb what it held.
int32_t quadraticIntoHandle(const QuadraticParams &params, jmath_xformPtrh *handle) {
    Quadratic *object = nullptr;
    jsys_cleanupRecord cleanup[2];
    int32_t count = 0;
    int32_t result = jsys_memory_alloc_internal(sizeof(Quadratic), &object);
    if (result >= 0) {
        // Stores the address of the local pointer, not its value, because the free function takes
        // a pointer to the pointer. The local must therefore stay in scope until the cleanup has
        // run.
        cleanup[count++] = {0, JSYS_CLEANUP_FREE_ON_FAILURE, &object, jsys_memory_free_internal};
        result = quadraticConstruct(object, params, &kQuadraticSharedOps);
    }
    if (result >= 0) {
        // Added only after the construct succeeded; destructing a base that was never constructed
        // would be an error of its own.
        cleanup[count++] = {1, JSYS_CLEANUP_DESTRUCT_ON_FAILURE, object, destructQuadratic};
        result = jstd_ptrh_assignShared(handle, &object->base.shared);
    }
    if (result >= 0) object = nullptr;  // the handle owns it now
    // Runs on success too. The records are marked for failure only, and result tells which case
    // applies.
    jsys_cleanupExecute_(cleanup, &count, &result, -1);
    return result;
}

// A quadratic in the test's own storage; never handed to a handle, whose
// delete would free it.
struct LocalQuadratic {
    Quadratic q;
    // Remembers whether the base was constructed, so that the destructor does not destruct raw
    // storage after a failed construct.
    bool constructed;
    explicit LocalQuadratic(const QuadraticParams &p) {
        constructed = quadraticConstruct(&q, p, &kQuadraticSharedOps) >= 0;
        EXPECT_TRUE(constructed);
    }
    // The base records the address of its owner, so a copy would carry a pointer to the object it
    // was copied from.
    LocalQuadratic(const LocalQuadratic &) = delete;
    LocalQuadratic &operator=(const LocalQuadratic &) = delete;
    ~LocalQuadratic() {
        if (constructed) jmath_xform_destruct(&q.base);
    }
    const jmath_xform *xform() const { return &q.base; }
};

// Both bends use dyadic numbers and differ in every parameter, so composing them in the wrong
// order, or using one in place of the other, shows up in the images.
const QuadraticParams kBend = {0.25, 1.5, -2.0};
const QuadraticParams kOtherBend = {-0.125, -3.0, 0.75};

// ---- Mapping comparisons ----------------------------------------------------

using Images = std::array<jmath_vect, std::size(kProbes)>;

// Takes a snapshot by value. It can be compared later with another transform, even after the one
// it was taken from is gone. x must not be null; callers that may hold an empty handle check
// first.
Images imagesOf(const jmath_xform *x) {
    Images out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = mapThrough(x, kProbes[i]);
    return out;
}

// A copy maps with the same arithmetic, so exactly the same.
void expectMapsExactly(const jmath_xform *x, const Images &expected) {
    // ASSERT leaves only this helper, so the calling test goes on after a null transform; without
    // the check the next line would map through null.
    ASSERT_NE(x, nullptr);
    // The comparison below uses EXPECT_EQ on doubles, so a NaN left by a failed map never counts
    // as equal, not even to a NaN in the expected images.
    const Images got = imagesOf(x);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, expected[i].x) << "probe " << i;
        EXPECT_EQ(got[i].y, expected[i].y) << "probe " << i;
    }
}

// inverse(forward(p)) = p for every probe. Rounding is relative to the
// largest value on the way, so the image's size enters the bound.
void expectUndoes(const jmath_xform *inverse, const jmath_xform *forward) {
    ASSERT_NE(inverse, nullptr);
    for (const jmath_vect &p : kProbes) {
        const jmath_vect image = mapThrough(forward, p);
        const jmath_vect back = mapThrough(inverse, image);
        // The leading 1 keeps the bound above zero at the origin. For kBend and the probe (0.125,
        // -40) the image is (430.6875, -42), so the bound is about 1e-12 * (1 + 40 + 432.7), near
        // 4.7e-10.
        EXPECT_LE(distance(back, p), kRoundTripTol * (1 + norm(p) + norm(image))) << p.x << ", " << p.y;
    }
}

// ---- Affine helpers -------------------------------------------------------------

struct MapCase {
    // The name is put into the failure trace, so a failing row can be told from the others of its
    // table.
    const char *name;
    jmath_xformLinear linear;
    jmath_vect in, expected;  // small dyadic numbers: exact arithmetic
};

// Records are written translation first, then the matrix by rows. Row "general" worked out: x =
// 2*3 - 1*4 + 1 = 3 and y = 0.5*3 + 3*4 - 2 = 11.5.
const MapCase kMapCases[] = {
    {"identity", {0, 0, {1, 0, 0, 1}}, {3, -4}, {3, -4}},
    {"translation", {1, 2, {1, 0, 0, 1}}, {3, -4}, {4, -2}},
    {"quarter turn", {0, 0, {0, -1, 1, 0}}, {2, 3}, {-3, 2}},
    {"general", {1, -2, {2, -1, 0.5, 3}}, {3, 4}, {3, 11.5}},
};

TEST(LinearXform, MapPointGivesMatrixTimesPointPlusTranslationAlsoInPlace) {
    for (const MapCase &c : kMapCases) {
        SCOPED_TRACE(c.name);
        const jmath_vect out = mapLinear(c.linear, c.in);
        EXPECT_EQ(out.x, c.expected.x);
        EXPECT_EQ(out.y, c.expected.y);
        // Uses one point as input and output. A map that stored x before computing y would read
        // the new x: the quarter turn of (2, 3) would give (-3, -3) instead of (-3, 2).
        jmath_vect p = c.in;
        ASSERT_GE(jmath_xformLinear_mapPoint(&c.linear, &p, &p), 0);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
    }
}

TEST(LinearXform, InitIdentityAndElementsFillTheFields) {
    jmath_xformLinear l;
    // Six different numbers, so that two exchanged arguments or fields cannot cancel out.
    ASSERT_GE(jmath_xformLinear_initMatrixTransElements(&l, 1, 2, 3, 4, 5, 6), 0);
    EXPECT_EQ(l.matrix.a00, 1);
    EXPECT_EQ(l.matrix.a01, 2);
    EXPECT_EQ(l.matrix.a10, 3);
    EXPECT_EQ(l.matrix.a11, 4);
    EXPECT_EQ(l.tx, 5);
    EXPECT_EQ(l.ty, 6);
    // Written over the record just filled with 1 to 6, so a field that initIdentity left alone
    // would move the point mapped next.
    ASSERT_GE(jmath_xformLinear_initIdentity(&l), 0);
    const jmath_vect p = mapLinear(l, {-7.5, 2.25});
    EXPECT_EQ(p.x, -7.5);
    EXPECT_EQ(p.y, 2.25);
}

struct RegularCase {
    const char *name;
    jmath_xformLinear linear;
};

const double kC30 = std::sqrt(3.0) / 2, kS30 = 0.5;

// The two extreme rows have determinants of 1e-120 and 7e120 although their matrices are well
// conditioned. A fixed threshold on the determinant would turn the tiny one away.
const RegularCase kRegular[] = {
    {"rotation with shift", {3, -4, {kC30, -kS30, kS30, kC30}}},
    {"shear", {-1, 0.5, {1, 2.5, 0, 1}}},
    {"reflection with unequal scales", {0.25, 8, {-2, 0, 0, 0.5}}},
    {"general", {1, -2, {2, -1, 0.5, 3}}},
    {"tiny but regular", {1e-60, -2e-60, {1e-60, 0, 0, 1e-60}}},
    {"huge", {1e60, 0, {3e60, 1e60, -1e60, 2e60}}},
};

// Checks the product in both orders: the inverse after the transform on the probes, and the
// transform after the inverse on points taken from the image, since those have the size the
// inverse expects.
TEST(LinearXform, GetInverseUndoesTheTransformBothWays) {
    for (const RegularCase &c : kRegular) {
        SCOPED_TRACE(c.name);
        jmath_xformLinear inverse;
        // ASSERT, because inverse is uninitialised until the call succeeds and the loop below
        // reads it.
        ASSERT_GE(jmath_xformLinear_getInverse(&c.linear, &inverse), 0);
        for (const jmath_vect &p : kProbes) {
            EXPECT_LE(distance(mapLinear(inverse, mapLinear(c.linear, p)), p), kRoundTripTol * (1 + norm(p)));
            // The other order: a point of the image scale goes back and forth.
            const jmath_vect q = mapLinear(c.linear, p);
            EXPECT_LE(distance(mapLinear(c.linear, mapLinear(inverse, q)), q), kRoundTripTol * (1 + norm(q)));
        }
    }
}

// Regularity does not depend on the unit: each of these is a well-conditioned
// matrix times a scale whose square over- or underflows a double, while the
// inverse's entries are still ordinary numbers.
const RegularCase kRegularAtExtremeScales[] = {
    {"identity times 1e155", {0, 0, {1e155, 0, 0, 1e155}}},
    {"general times 1e200", {1e200, -2e200, {2e200, -1e200, 0.5e200, 3e200}}},
    {"identity times 1e-160", {0, 0, {1e-160, 0, 0, 1e-160}}},
    {"quarter turn times 1e-170", {0, 0, {0, -1e-170, 1e-170, 0}}},
};

// A plain determinant fails on these rows: 1e155 squared is 1e310, beyond the largest double near
// 1.8e308, and 1e-170 squared is 1e-340, which rounds to zero. The inverse itself needs only
// entries such as 1e-155 or 1e170.
TEST(LinearXform, GetInverseOfRegularMatricesAtExtremeScalesSucceeds) {
    for (const RegularCase &c : kRegularAtExtremeScales) {
        SCOPED_TRACE(c.name);
        jmath_xformLinear inverse = makeLinear(7, 7, 7, 7, 7, 7);
        const int32_t r = jmath_xformLinear_getInverse(&c.linear, &inverse);
        EXPECT_GE(r, 0);
        // Skips only this row, so one run reports every scale that fails; ASSERT would end the
        // test at the first.
        if (r < 0) continue;
        for (const jmath_vect &p : kProbes) {
            EXPECT_LE(distance(mapLinear(inverse, mapLinear(c.linear, p)), p), kRoundTripTol * (1 + norm(p)));
        }
    }
}

TEST(LinearXform, GetInverseOfAQuarterTurnIsTheOppositeTurn) {
    const jmath_xformLinear turn = makeLinear(0, -1, 1, 0, 1, 2);
    jmath_xformLinear inverse;
    ASSERT_GE(jmath_xformLinear_getInverse(&turn, &inverse), 0);
    // The inverse translation is the negated shift after the opposite turn: (1, 2) turns to (2,
    // -1), so (-2, 1) is left. As a check, the origin goes to (1, 2) and from there back to (2 -
    // 2, -1 + 1) = (0, 0).
    const jmath_xformLinear expected = makeLinear(0, 1, -1, 0, -2, 1);
    // Starts at -1, which is neither answer, so a call that reports success without writing the
    // flag cannot pass. Other flags in these tests start the same way.
    int32_t equal = -1;
    ASSERT_GE(jmath_xformLinear_compareEqual(&inverse, &expected, &equal), 0);
    EXPECT_EQ(equal, 1);
}

// With one record as source and destination, an inverse that wrote an entry before it had read
// them all would differ from the result computed into separate storage.
TEST(LinearXform, GetInverseInPlaceMatchesOutOfPlace) {
    for (const RegularCase &c : kRegular) {
        SCOPED_TRACE(c.name);
        jmath_xformLinear separate, inPlace = c.linear;
        ASSERT_GE(jmath_xformLinear_getInverse(&c.linear, &separate), 0);
        ASSERT_GE(jmath_xformLinear_getInverse(&inPlace, &inPlace), 0);
        int32_t equal = -1;
        ASSERT_GE(jmath_xformLinear_compareEqual(&inPlace, &separate, &equal), 0);
        EXPECT_EQ(equal, 1);
    }
}

// The inverse of the identity has translation −0.0; it is still the identity.
TEST(LinearXform, TheInverseOfTheIdentityIsTheIdentity) {
    jmath_xformLinear l;
    jmath_xformLinear_initIdentity(&l);
    ASSERT_GE(jmath_xformLinear_getInverse(&l, &l), 0);
    int32_t identity = -1;
    ASSERT_GE(jmath_xformLinear_getIsIdentity(&l, &identity), 0);
    EXPECT_EQ(identity, 1);
}

// The last row has determinant 4ε, not zero, so comparing with zero would accept it. Yet a regular
// row above has determinant 1e-120, far below 4ε. The two tables together demand a decision
// relative to the size of the entries.
const jmath_matrix kSingular[] = {
    {0, 0, 0, 0},
    {1, 2, 2, 4},
    {0, 1, 0, 2},
    {2e60, 4e60, 1e60, 2e60},
    {3e-60, 6e-60, 1e-60, 2e-60},
    {1, 1, 1, 1 + 4 * kEps},  // determinant at the level of rounding noise
};

TEST(LinearXform, GetInverseOfASingularMatrixFailsAndWritesNothing) {
    for (const jmath_matrix &m : kSingular) {
        SCOPED_TRACE(::testing::Message() << m.a00 << " " << m.a01 << " " << m.a10 << " " << m.a11);
        const jmath_xformLinear source{1.5, -2.5, m};
        // The sevens are a pattern no computed inverse of these rows would produce, so any write
        // to the destination is noticed.
        const jmath_xformLinear sentinel = makeLinear(7, 7, 7, 7, 7, 7);
        jmath_xformLinear destination = sentinel;
        EXPECT_EQ(jmath_xformLinear_getInverse(&source, &destination), JMATH_ERR_SINGULAR);
        // Compares bytes, not values, because value comparison would miss a zero whose sign
        // changed. The record consists of doubles only, so there is no padding to disturb the
        // comparison.
        EXPECT_EQ(std::memcmp(&destination, &sentinel, sizeof destination), 0);

        // In place, the source is the destination, so a partial write would destroy the caller's
        // only copy of the record.
        jmath_xformLinear inPlace = source;
        EXPECT_EQ(jmath_xformLinear_getInverse(&inPlace, &inPlace), JMATH_ERR_SINGULAR);
        EXPECT_EQ(std::memcmp(&inPlace, &source, sizeof inPlace), 0);
    }
}

// Regular records whose inverse no double can hold: entries near the
// smallest subnormal (the inverse's matrix overflows), a finite translation
// that the inverse matrix scales beyond the range, and a translation that is
// not finite. Each once succeeded with infinities or NaN in the inverse.
TEST(LinearXform, GetInverseBeyondTheDoubleRangeFailsAndWritesNothing) {
    // In numbers: 1 / 1e-310 is 1e310 and 1e308 / 0.125 is 8e308, both above the largest double of
    // about 1.8e308. In the third row the matrix is the identity and only the translation rules
    // out an inverse.
    const jmath_xformLinear cases[] = {
        {0, 0, {1e-310, 0, 0, 1e-310}},
        {1e308, -1e308, {0.125, 0, 0, 0.125}},
        {std::numeric_limits<double>::infinity(), 0, {1, 0, 0, 1}},
    };
    for (const jmath_xformLinear &source : cases) {
        SCOPED_TRACE(::testing::Message() << source.tx << " " << source.matrix.a00);
        const jmath_xformLinear sentinel = makeLinear(7, 7, 7, 7, 7, 7);
        jmath_xformLinear destination = sentinel;
        // Results out of range are reported with the same code as singular matrices, so a caller
        // has one error to handle for "no usable inverse".
        EXPECT_EQ(jmath_xformLinear_getInverse(&source, &destination), JMATH_ERR_SINGULAR);
        EXPECT_EQ(std::memcmp(&destination, &sentinel, sizeof destination), 0);
    }
}

// Dyadic entries keep every product exact, and the two orders differ.
const jmath_xformLinear kA = {1, -2, {2, -1, 0.5, 3}};
// The pair does not commute. The origin goes through kB to (3, 4) and through kA to (3, 11.5), but
// through kA first to (1, -2) and then through kB to (5, 5).
const jmath_xformLinear kB = {3, 4, {0, -1, 1, 0}};

TEST(LinearXform, InitComposeAppliesBFirstThenA) {
    jmath_xformLinear composed, reversed;
    ASSERT_GE(jmath_xformLinear_initCompose(&composed, &kA, &kB), 0);
    ASSERT_GE(jmath_xformLinear_initCompose(&reversed, &kB, &kA), 0);
    // Guards the test data, not the library: if kA and kB commuted, swapped operands would go
    // unnoticed and the equalities below would prove nothing about the order.
    bool ordersDiffer = false;
    for (const jmath_vect &p : kProbes) {
        const jmath_vect expected = mapLinear(kA, mapLinear(kB, p));
        const jmath_vect got = mapLinear(composed, p);
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
        ordersDiffer = ordersDiffer || distance(mapLinear(reversed, p), expected) > 0;
    }
    EXPECT_TRUE(ordersDiffer) << "the pair cannot tell the order apart";
}

TEST(LinearXform, InitComposeMayWriteOverEitherOperand) {
    jmath_xformLinear expected;
    ASSERT_GE(jmath_xformLinear_initCompose(&expected, &kA, &kB), 0);
    // Each copy serves as one operand and as the destination, so a compose that wrote early would
    // mix new entries into the products that still need the old ones.
    jmath_xformLinear overB = kB, overA = kA;
    ASSERT_GE(jmath_xformLinear_initCompose(&overB, &kA, &overB), 0);
    ASSERT_GE(jmath_xformLinear_initCompose(&overA, &overA, &kB), 0);
    int32_t equalB = -1, equalA = -1;
    ASSERT_GE(jmath_xformLinear_compareEqual(&overB, &expected, &equalB), 0);
    ASSERT_GE(jmath_xformLinear_compareEqual(&overA, &expected, &equalA), 0);
    EXPECT_EQ(equalB, 1);
    EXPECT_EQ(equalA, 1);
}

// Each of the six numbers, reached by name.
double jmath_xformLinear::*const kFields[] = {&jmath_xformLinear::tx, &jmath_xformLinear::ty};
// Pointers to members let one loop alter each entry in turn. The matrix needs its own list because
// its entries belong to the nested type.
double jmath_matrix::*const kMatrixFields[] = {&jmath_matrix::a00, &jmath_matrix::a01, &jmath_matrix::a10,
                                               &jmath_matrix::a11};

// Returns six variants, each differing from l in one field by one step. The order is tx, ty, a00,
// a01, a10, a11, so "field 3" in a failure trace means a01.
std::vector<jmath_xformLinear> oneUlpApart(const jmath_xformLinear &l) {
    std::vector<jmath_xformLinear> out;
    for (auto field : kFields) {
        jmath_xformLinear m = l;
        // Steps toward 1e300, which is upward for the small values used here. A zero becomes the
        // smallest subnormal, so a comparison with any tolerance at all would call the variant
        // equal and fail the test.
        m.*field = std::nextafter(m.*field, 1e300);
        out.push_back(m);
    }
    for (auto field : kMatrixFields) {
        jmath_xformLinear m = l;
        m.matrix.*field = std::nextafter(m.matrix.*field, 1e300);
        out.push_back(m);
    }
    return out;
}

TEST(LinearXform, CompareEqualAndGetIsIdentityTellEveryFieldApart) {
    int32_t flag = -1;
    const jmath_xformLinear copy = kA;
    ASSERT_GE(jmath_xformLinear_compareEqual(&kA, &copy, &flag), 0);
    EXPECT_EQ(flag, 1);
    jmath_xformLinear identity;
    jmath_xformLinear_initIdentity(&identity);
    ASSERT_GE(jmath_xformLinear_getIsIdentity(&identity, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_GE(jmath_xformLinear_getIsIdentity(&kA, &flag), 0);
    EXPECT_EQ(flag, 0);

    // Both lists are built by the same function and have the same length and order, so a single
    // index names the same field in each.
    const std::vector<jmath_xformLinear> nearA = oneUlpApart(kA), nearIdentity = oneUlpApart(identity);
    for (size_t i = 0; i < nearA.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "field " << i);
        flag = -1;
        ASSERT_GE(jmath_xformLinear_compareEqual(&kA, &nearA[i], &flag), 0);
        EXPECT_EQ(flag, 0);
        // Reset before every call; otherwise the 0 of the previous comparison could hide a call
        // that wrote nothing.
        flag = -1;
        ASSERT_GE(jmath_xformLinear_getIsIdentity(&nearIdentity[i], &flag), 0);
        EXPECT_EQ(flag, 0);
    }
}

// ---- 2x2 helpers ------------------------------------------------------------------

struct TurnCase {
    // The expected cosine and sine are given by closed forms instead of std::cos and std::sin, so
    // the check does not depend on the functions that the code under test may use itself.
    double theta, cosine, sine;  // closed forms
};

// Covers both signs, the axes and angles between them. Since π/2 is rounded, its computed cosine
// is about 6e-17 and not 0, which is why the comparison allows kTrigTol.
const TurnCase kTurns[] = {
    {0, 1, 0},
    {kPi / 2, 0, 1},
    {kPi, -1, 0},
    {-kPi / 2, 0, -1},
    {kPi / 6, std::sqrt(3.0) / 2, 0.5},
    {kPi / 4, std::sqrt(0.5), std::sqrt(0.5)},
    {-2 * kPi / 3, -0.5, -std::sqrt(3.0) / 2},
};

TEST(Matrix, RotationScaleWithEqualAnglesAndUnitScalesIsTheRotation) {
    for (const TurnCase &c : kTurns) {
        SCOPED_TRACE(c.theta);
        jmath_matrix m;
        // The two angles are passed by address and the two scales by value. Equal angles keep the
        // columns perpendicular, and unit scales leave a pure rotation.
        ASSERT_GE(jmath_matrix_initRotationScale(&m, &c.theta, &c.theta, 1.0, 1.0), 0);
        // The images of the unit vectors are the matrix columns: (cos, sin) for the first and
        // (-sin, cos) for the second, which fixes the direction of the turn as well as its size.
        const jmath_vect e1{1, 0}, e2{0, 1};
        jmath_vect r1{}, r2{};
        ASSERT_GE(jmath_matrix_mapPoint(&m, &e1, &r1), 0);
        ASSERT_GE(jmath_matrix_mapPoint(&m, &e2, &r2), 0);
        EXPECT_NEAR(r1.x, c.cosine, kTrigTol);
        EXPECT_NEAR(r1.y, c.sine, kTrigTol);
        EXPECT_NEAR(r2.x, -c.sine, kTrigTol);
        EXPECT_NEAR(r2.y, c.cosine, kTrigTol);
    }
}

struct ScaledTurn {
    double scale, phi;
};

// The last rows lie at or next to ±π, where the sign of a tiny sine decides between the two ends
// of the angle range. The scales 1e-8 and 1e8 check that the size does not leak into the angle.
const ScaledTurn kScaledTurns[] = {
    {1, 0},
    {2.5, 0.3},
    {0.25, -1.2},
    {3, 2.0},
    {1e-8, -kPi / 2},
    {1e8, -3.1},
    {3, kPi - 1e-9},
    {3, -kPi + 1e-9},
    {0.5, -kPi + 1e-15},
    {7, kPi},
};

TEST(Matrix, GetRotationAndScalesOfAScaledRotationGivePhiAndS) {
    for (const ScaledTurn &c : kScaledTurns) {
        SCOPED_TRACE(::testing::Message() << "s " << c.scale << ", phi " << c.phi);
        const double co = std::cos(c.phi), si = std::sin(c.phi);
        // Builds s times the rotation by hand, so the getters are tested without relying on
        // initRotationScale.
        const jmath_matrix m{c.scale * co, -c.scale * si, c.scale * si, c.scale * co};
        // NaN fails the bounds below, so a getter that succeeds without writing is caught.
        double phi = std::nan(""), xs = std::nan(""), ys = std::nan("");
        ASSERT_GE(jmath_matrix_getRotation(&m, &phi), 0);
        ASSERT_GE(jmath_matrix_getXScale(&m, &xs), 0);
        ASSERT_GE(jmath_matrix_getYScale(&m, &ys), 0);
        // Angles that differ by a full turn name the same rotation.
        EXPECT_LE(std::fabs(std::remainder(phi - c.phi, 2 * kPi)), kAngleTol);
        // The remainder above accepts an angle that is off by full turns, so the range from -π to
        // π needs a check of its own.
        EXPECT_LE(std::fabs(phi), kPi);
        // The tolerance grows with the scale: about 8.9e-8 at 1e8 and 8.9e-24 at 1e-8. One
        // absolute bound would be too strict for the first or meaningless for the second.
        EXPECT_NEAR(xs, c.scale, kRelativeScaleTol * c.scale);
        EXPECT_NEAR(ys, c.scale, kRelativeScaleTol * c.scale);
    }
}

TEST(Matrix, UnequalScalesAreReadFromTheirOwnColumns) {
    // The diagonal entries differ, so exchanged scale getters would show. The values are small
    // integers on the axes, so the results can be compared exactly.
    const jmath_matrix m{2, 0, 0, 3};
    double phi = std::nan(""), xs = std::nan(""), ys = std::nan("");
    ASSERT_GE(jmath_matrix_getRotation(&m, &phi), 0);
    ASSERT_GE(jmath_matrix_getXScale(&m, &xs), 0);
    ASSERT_GE(jmath_matrix_getYScale(&m, &ys), 0);
    EXPECT_EQ(phi, 0.0);
    EXPECT_EQ(xs, 2.0);
    EXPECT_EQ(ys, 3.0);
}

TEST(Vect, InitSetsBothCoordinates) {
    jmath_vect v{std::nan(""), std::nan("")};
    ASSERT_GE(jmath_vect_init(&v, 1.5, -2.25), 0);
    EXPECT_EQ(v.x, 1.5);
    EXPECT_EQ(v.y, -2.25);
    // Init must store its arguments unchanged, special values included. Since -0.0 == 0.0 holds,
    // the sign of the zero is tested separately with signbit.
    ASSERT_GE(jmath_vect_init(&v, -0.0, std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_TRUE(std::signbit(v.x));
    EXPECT_EQ(v.y, std::numeric_limits<double>::infinity());
}

// ---- The base object -------------------------------------------------------------

// A shared-ops table whose delete only records, for objects in the test's
// own storage that are handed to a handle.
struct DeleteLog {
    // The count shows that the delete ran once, and the pointer shows what it was given. A test
    // must reset the log before use because it lives as long as the process.
    int calls = 0;
    const jstd_shared *with = nullptr;
};
DeleteLog gDeleteLog;

// Destructs the base but frees nothing, since the object's storage belongs to the test. The owner
// must be a Quadratic, because it is cast back without a check.
int32_t recordingDelete(jstd_shared *shared) {
    ++gDeleteLog.calls;
    gDeleteLog.with = shared;
    return jmath_xform_destruct(&static_cast<Quadratic *>(shared->owner)->base);
}

const jstd_sharedOps kRecordingSharedOps = {
    .deleteShared = recordingDelete,
    .addReference = jstd_shared_increment_default,
    .releaseReference = jstd_shared_decrement_default,
};

// Copies the bytes out instead of casting the pointer, which would read the object through an
// unrelated type.
void *firstWord(const void *p) {
    void *word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

TEST(XformBase, ConstructStandardInstallsTablesAndOwnerAndLeavesClassFields) {
    // Counts are compared with this starting value, so objects that are alive for other reasons do
    // not matter.
    const int64_t live = jmath_testing_liveObjects();
    Quadratic object;
    // Set before the construct call on purpose: the base must not clear or overwrite the fields
    // that follow it in the derived class.
    object.params = kBend;
    ASSERT_GE(jmath_xform_constructStandard(&object.base, &object, &kQuadraticXformOps, &kRecordingSharedOps,
                                            &kQuadraticInterfaceOps),
              0);
    EXPECT_EQ(jmath_testing_liveObjects(), live + 1);
    EXPECT_EQ(firstWord(&object), &kQuadraticXformOps);
    EXPECT_EQ(firstWord(&object.base.shared), &object);
    EXPECT_EQ(object.params.k, kBend.k);
    EXPECT_EQ(object.params.d, kBend.d);
    EXPECT_EQ(object.params.c, kBend.c);

    // The shared part counts with the given table: the last handle's release
    // reaches its delete, once, with the shared part.
    gDeleteLog = {};
    {
        // Two handles share one object, so releasing the first must not delete it. Only the
        // release of the last reference may reach recordingDelete.
        Ptrh first, second;
        ASSERT_GE(jstd_ptrh_assignShared(&first.h, &object.base.shared), 0);
        ASSERT_GE(jstd_ptrh_assign(&second.h, &first.h), 0);
        EXPECT_EQ(heldBy(second.h), &object.base);
        // The keeper's destructor destructs this handle again at the closing brace. The single
        // delete expected below therefore also requires that a repeated destruct releases nothing.
        ASSERT_GE(jmath_xformPtrh_destruct(&first.h), 0);
        EXPECT_EQ(gDeleteLog.calls, 0);
    }
    EXPECT_EQ(gDeleteLog.calls, 1);
    EXPECT_EQ(gDeleteLog.with, &object.base.shared);
    // The count returns to its start because recordingDelete destructs the base, although the
    // storage itself is still there.
    EXPECT_EQ(jmath_testing_liveObjects(), live);
}

TEST(XformBase, DestructEndsTheLiveObject) {
    const int64_t live = jmath_testing_liveObjects();
    {
        LocalQuadratic a(kBend), b(kOtherBend);
        EXPECT_EQ(jmath_testing_liveObjects(), live + 2);
    }
    EXPECT_EQ(jmath_testing_liveObjects(), live);
}

struct NameCase {
    const char *name;
    const jmath_char16 *typeName;
    bool answersSelf;
};

// The near misses rule out shortcuts: a longer and a shorter name catch a comparison of prefixes,
// and the upper case one catches a comparison that ignores case.
const NameCase kFinalNames[] = {
    {"the base's name", u"jmath_xform", true},
    {"longer", u"jmath_xformX", false},
    {"shorter", u"jmath_xfor", false},
    {"other letter case", u"JMATH_XFORM", false},
    {"a class's name", u"jmath_xformPolar", false},
    {"empty", u"", false},
};

TEST(XformBase, QueryFinalAnswersSelfOnlyForTheBaseName) {
    LocalQuadratic object(kBend);
    for (const NameCase &c : kFinalNames) {
        SCOPED_TRACE(c.name);
        // Starts with some non-null address, so a query without a match has to store null itself
        // for the check to hold.
        const void *out = &c;
        ASSERT_GE(jmath_xform_queryInterfaceByTypenameFinal(object.xform(), c.typeName, &out), 0);
        EXPECT_EQ(out, c.answersSelf ? static_cast<const void *>(object.xform()) : nullptr);
    }
    // The variable's own address serves as the non-null start value here.
    const void *out = &out;
    ASSERT_GE(jmath_xform_queryInterfaceByTypenameFinal(nullptr, u"jmath_xform", &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(XformBase, QueryDispatchesToTheObjectsOwnSlot) {
    LocalQuadratic object(kBend);
    // The first name is known only to the test's class, so it is answered only if the call goes
    // through the object's slot. The second shows that the slot still passes the base's name on to
    // the final query.
    const NameCase kCases[] = {
        {"the class's own name", kQuadraticTypename, true},  // only the class knows it
        {"the base's name, through the class's fallback", u"jmath_xform", true},
        {"a name nobody owns", u"orbtestQuadraticX", false},
    };
    for (const NameCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const int callsBefore = gQuadraticQueryCalls;
        const void *out = &c;
        ASSERT_GE(jmath_xform_queryInterfaceByTypename(object.xform(), c.typeName, &out), 0);
        EXPECT_EQ(out, c.answersSelf ? static_cast<const void *>(object.xform()) : nullptr);
        // Exactly one slot call is expected for each query, whether the class answers or falls
        // back. The fallback goes to the final query directly and not through the slot a second
        // time.
        EXPECT_EQ(gQuadraticQueryCalls, callsBefore + 1);
    }
    const void *out = &out;
    // Without an object there is no slot to dispatch to, so the library has to answer null by
    // itself.
    ASSERT_GE(jmath_xform_queryInterfaceByTypename(nullptr, kQuadraticTypename, &out), 0);
    EXPECT_EQ(out, nullptr);
}

// ---- Handles: the fault loop over every allocating entry point -------------------

// Runs `call` on `target` through the allocation-failure loop. Before the
// loop the target is set to hold what `prior` holds (possibly nothing); a
// successful run is checked by `check` and then undone; after every failing
// run the target must still hold the same object, mapping as it did.
template <class Handle>
void expectHandleCallHandlesFaults(Handle &target, const Handle &prior, const std::function<int32_t(Handle *)> &call,
                                   const std::function<void(const jmath_xform *)> &check,
                                   orbtest::FaultLoopOptions options = {}) {
    ASSERT_GE(assignHandle(&target, &prior), 0);
    // Keeps the address of the shared part. After a failure it must be the same, which also rules
    // out a swap to an equal copy.
    const jstd_shared *const held = target.shared;
    const jmath_xform *const heldObject = heldBy(target);
    // An empty prior has nothing to map, so its images stay zero and are not used later.
    const Images heldImages = heldObject != nullptr ? imagesOf(heldObject) : Images{};

    // Returns the status of the call unchanged, so the loop can tell an injected failure from a
    // success. On success the result is checked first and then replaced by the prior, so that each
    // run starts from the same state.
    const auto scenario = [&]() -> int32_t {
        const int32_t r = call(&target);
        if (r >= 0) {
            check(heldBy(target));
            assignHandle(&target, &prior);
        }
        return r;
    };
    // The pointer check alone would miss a call that altered the held object in place, so the
    // object's images are compared as well.
    const auto untouched = [&] {
        EXPECT_EQ(target.shared, held);
        if (held != nullptr) expectMapsExactly(heldBy(target), heldImages);
    };
    const int64_t sites = orbtest::expectAllocationFailuresHandled(scenario, untouched, options);
    // With no allocation there is nothing to fail, and the loop would pass without having tested
    // anything.
    EXPECT_GT(sites, 0) << "the call allocated nothing: the loop tested no failure";
}

// Differs from kA and kB, so a handle that still holds its prior cannot be mistaken for one that
// received the new transform.
const jmath_xformLinear kPriorRecord = {-5, 6, {0.5, 0, 0, 4}};

// Handles that hold something else before the call: assigns must keep it.
struct Priors {
    // Gives tests both starting states for both handle types. The members are constructed as empty
    // handles before the constructor body fills two of them.
    Ptrh empty, holding;
    PtrhConst emptyConst, holdingConst;
    Priors() {
        EXPECT_GE(jmath_xformPtrh_assignLinear(&holding.h, &kPriorRecord), 0);
        // Must follow the previous line, since it takes its object from holding. Both handles then
        // refer to the same transform.
        EXPECT_GE(jstd_ptrhConst_assignConst(&holdingConst.h, &holding.h), 0);
    }
};

TEST(HandleAssignLinear, PlacesATransformThatMapsLikeTheRecord) {
    Ptrh h;
    ASSERT_GE(jmath_xformPtrh_assignLinear(&h.h, &kA), 0);
    const jmath_xform *x = h.get();
    ASSERT_NE(x, nullptr);
    for (const jmath_vect &p : kProbes) {
        const jmath_vect expected = mapLinear(kA, p);
        const jmath_vect got = mapThrough(x, p);
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
    }
    int32_t linear = -1;
    ASSERT_GE(jmath_xform_getIsLinear(x, &linear), 0);
    EXPECT_EQ(linear, 1);
    // An affine map is its own tangent everywhere, so each probe must give back the original
    // record exactly, translation included.
    for (const jmath_vect &p : kProbes) {
        jmath_xformLinear l;
        ASSERT_GE(jmath_xform_getLinearXform(x, &p, &l), 0);
        int32_t equal = -1;
        ASSERT_GE(jmath_xformLinear_compareEqual(&l, &kA, &equal), 0);
        EXPECT_EQ(equal, 1);
    }
}

TEST(HandleAssignLinear, ReplacingTheHeldTransformReleasesTheOldOne) {
    // Two counters catch two kinds of leak: an object that was never destructed keeps the first
    // one up, and memory that was never freed keeps the second one up.
    const int64_t live = jmath_testing_liveObjects(), blocks = jsys_testing_liveBlocks();
    {
        Ptrh h;
        ASSERT_GE(jmath_xformPtrh_assignLinear(&h.h, &kA), 0);
        ASSERT_GE(jmath_xformPtrh_assignLinear(&h.h, &kB), 0);
        // One more than at the start, not two: the second assign must already have released the
        // transform made by the first.
        EXPECT_EQ(jmath_testing_liveObjects(), live + 1);
        expectMapsExactly(h.get(), [] {
            Images out{};
            for (size_t i = 0; i < out.size(); ++i) out[i] = mapLinear(kB, kProbes[i]);
            return out;
        }());
    }
    EXPECT_EQ(jmath_testing_liveObjects(), live);
    EXPECT_EQ(jsys_testing_liveBlocks(), blocks);
}

TEST(HandleAssignLinear, AllocationFailuresLeaveTheHandleAsItWas) {
    Priors priors;
    Images expected{};
    // The expected images come from the plain record, and the comparison is exact, so the object
    // behind the handle has to use the same arithmetic as the record's own map.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = mapLinear(kA, kProbes[i]);
    const auto call = [](jmath_xformPtrh *h) { return jmath_xformPtrh_assignLinear(h, &kA); };
    const auto check = [&](const jmath_xform *x) { expectMapsExactly(x, expected); };
    for (const Ptrh *prior : {&priors.empty, &priors.holding}) {
        SCOPED_TRACE(prior == &priors.empty ? "empty handle" : "handle holding another transform");
        Ptrh target;
        expectHandleCallHandlesFaults<jmath_xformPtrh>(target.h, prior->h, call, check);
    }
}

TEST(HandleAssignLinear, TheInverseOfASingularRecordFailsAndLeavesTheHandle) {
    Priors priors;
    Ptrh singular;
    // The determinant is 1*4 - 2*2 = 0. Such a record is still a valid map and may be placed in a
    // handle; only asking for its inverse fails.
    const jmath_xformLinear record = {1, 1, {1, 2, 2, 4}};
    ASSERT_GE(jmath_xformPtrh_assignLinear(&singular.h, &record), 0);
    Ptrh target;
    ASSERT_GE(jstd_ptrh_assign(&target.h, &priors.holding.h), 0);
    EXPECT_EQ(jmath_xform_getInverseIntoHandle(singular.get(), &target.h), JMATH_ERR_SINGULAR);
    // The same shared part is still held, so the failed inverse neither emptied the handle nor
    // replaced its content.
    EXPECT_EQ(target.h.shared, priors.holding.h.shared);
}

// Sources of every kind the clone and inverse entry points meet: orbmath's
// linear class, the test's own class, and a composition of the two.
class HandleSources : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must precede the compose call, which reads linear_. The work is done here and not in a
        // constructor because ASSERT cannot be used there.
        ASSERT_GE(jmath_xformPtrh_assignLinear(&linear_.h, &kA), 0);
        ASSERT_GE(jmath_xfcomposed_defaultCompose(quadratic_.xform(), linear_.get(), &composed_.h), 0);
        ASSERT_NE(composed_.get(), nullptr);
    }

    struct Source {
        const char *name;
        const jmath_xform *xform;
    };
    // The pointers are borrowed from the fixture's members and must not be kept beyond the test.
    std::vector<Source> sources() const {
        return {{"linear", linear_.get()}, {"test class", quadratic_.xform()}, {"composed", composed_.get()}};
    }

    // Declared first, so it is constructed before and destroyed after the members that allocate.
    orbtest::FaultGuard guard_;
    Priors priors_;
    Ptrh linear_;
    LocalQuadratic quadratic_{kBend};
    Ptrh composed_;
};

// A clone is made by the source's own slot, so it is of the source's class,
// and maps exactly as the source does.
std::function<void(const jmath_xform *)> expectCloneOf(const jmath_xform *source) {
    // The images are taken when this function is called, not when the check runs, so the source
    // need only be usable at that moment. Its pointer is kept for the comparisons that follow.
    return [source, images = imagesOf(source)](const jmath_xform *x) {
        ASSERT_NE(x, nullptr);
        EXPECT_NE(x, source);
        // Equal table addresses mean the same class. Equal images alone would also accept a
        // wrapper that forwards to the source.
        EXPECT_EQ(x->xformOps, source->xformOps);
        expectMapsExactly(x, images);
    };
}

TEST_F(HandleSources, ClonesIntoHandlesMapLikeTheSourceAndSurviveFaults) {
    for (const Source &s : sources()) {
        SCOPED_TRACE(s.name);
        const auto clone = expectCloneOf(s.xform);
        {
            SCOPED_TRACE("jmath_xformPtrh_constructClone");
            Ptrh target;
            // The construct forms are tried on an empty handle and the assign forms on one that
            // already holds a transform, because only an assign has earlier content to replace or,
            // on failure, to keep.
            expectHandleCallHandlesFaults<jmath_xformPtrh>(
                target.h, priors_.empty.h,
                [&](jmath_xformPtrh *h) { return jmath_xformPtrh_constructClone(h, s.xform); }, clone);
        }
        {
            SCOPED_TRACE("jmath_xformPtrh_assignClone");
            Ptrh target;
            expectHandleCallHandlesFaults<jmath_xformPtrh>(
                target.h, priors_.holding.h,
                [&](jmath_xformPtrh *h) { return jmath_xformPtrh_assignClone(h, s.xform); }, clone);
        }
        {
            SCOPED_TRACE("jmath_xformPtrhConst_constructClone");
            PtrhConst target;
            expectHandleCallHandlesFaults<jmath_xformPtrhConst>(
                target.h, priors_.emptyConst.h,
                [&](jmath_xformPtrhConst *h) { return jmath_xformPtrhConst_constructClone(h, s.xform); }, clone);
        }
        {
            SCOPED_TRACE("jmath_xformPtrhConst_assignClone");
            PtrhConst target;
            expectHandleCallHandlesFaults<jmath_xformPtrhConst>(
                target.h, priors_.holdingConst.h,
                [&](jmath_xformPtrhConst *h) { return jmath_xformPtrhConst_assignClone(h, s.xform); }, clone);
        }
        // An ASSERT in the helper leaves only the helper. Stopping here keeps one broken source
        // from repeating its messages for the remaining ones.
        if (HasFailure()) return;
    }
}

// Starts from a handle that holds something, so a failed inverse must keep it. The result is
// checked with a tolerance, unlike a clone, because an inverse uses different arithmetic and
// rounds.
TEST_F(HandleSources, InversesIntoHandlesUndoTheSourceAndSurviveFaults) {
    for (const Source &s : sources()) {
        SCOPED_TRACE(s.name);
        Ptrh target;
        expectHandleCallHandlesFaults<jmath_xformPtrh>(
            target.h, priors_.holding.h,
            [&](jmath_xformPtrh *h) { return jmath_xform_getInverseIntoHandle(s.xform, h); },
            [&](const jmath_xform *x) { expectUndoes(x, s.xform); });
        if (HasFailure()) return;
    }
}

TEST_F(HandleSources, CloningGoesThroughTheSourcesSlot) {
    const int before = gQuadraticCloneCalls;
    Ptrh a, b;
    PtrhConst c, d;
    ASSERT_GE(jmath_xformPtrh_constructClone(&a.h, quadratic_.xform()), 0);
    ASSERT_GE(jmath_xformPtrh_assignClone(&b.h, quadratic_.xform()), 0);
    ASSERT_GE(jmath_xformPtrhConst_constructClone(&c.h, quadratic_.xform()), 0);
    ASSERT_GE(jmath_xformPtrhConst_assignClone(&d.h, quadratic_.xform()), 0);
    // One count for each of the four calls: every clone entry point has to reach the class's slot,
    // and none may call it twice.
    EXPECT_EQ(gQuadraticCloneCalls, before + 4);
}

// orbmath's own classes name themselves, answer a query for that name or the
// base's with themselves and any other name with null, and refuse a missing
// out or name.
TEST_F(HandleSources, OrbmathClassesAnswerTheirTypenameAndQuery) {
    const struct {
        const char *name;
        const jmath_xform *xform;
        const jmath_char16 *own, *other;
    } cases[] = {{"linear", linear_.get(), u"jmath_xformLinear", u"jmath_xfcomposed"},
                 {"composed", composed_.get(), u"jmath_xfcomposed", u"jmath_xformLinear"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const jmath_char16 *typeName = nullptr;
        ASSERT_EQ(jmath_xform_getTypename(c.xform, &typeName), JMATH_OK);
        ASSERT_NE(typeName, nullptr);
        // Compares the characters, since the library may return any pointer to an equal name.
        EXPECT_EQ(std::u16string_view(typeName), std::u16string_view(c.own));
        EXPECT_EQ(jmath_xform_getTypename(c.xform, nullptr), JMATH_ERR_NULL_ARGUMENT);
        const struct {
            const char *what;
            const jmath_char16 *name;
            bool answersSelf;
        } queries[] = {{"own name", c.own, true},
                       {"the base's name", u"jmath_xform", true},
                       {"the other class's name", c.other, false},
                       {"empty", u"", false}};
        for (const auto &q : queries) {
            const void *out = &c;
            ASSERT_EQ(jmath_xform_queryInterfaceByTypename(c.xform, q.name, &out), JMATH_OK) << q.what;
            EXPECT_EQ(out, q.answersSelf ? static_cast<const void *>(c.xform) : nullptr) << q.what;
        }
        const void *out = &c;
        // A null name or a null output is an error, unlike a null object, which the base object
        // tests expect to succeed with a null answer.
        EXPECT_EQ(jmath_xform_queryInterfaceByTypename(c.xform, nullptr, &out), JMATH_ERR_NULL_ARGUMENT);
        EXPECT_EQ(jmath_xform_queryInterfaceByTypename(c.xform, c.own, nullptr), JMATH_ERR_NULL_ARGUMENT);
    }
}

TEST(HandleClone, TheCloneOutlivesItsSource) {
    Ptrh clone;
    Images images{};
    {
        LocalQuadratic source(kOtherBend);
        // Taken while the source is alive. The source ends at the closing brace, so the comparison
        // after it passes only if the clone has its own parameters.
        images = imagesOf(source.xform());
        ASSERT_GE(jmath_xformPtrh_constructClone(&clone.h, source.xform()), 0);
    }
    expectMapsExactly(clone.get(), images);
}

// ---- Composition ---------------------------------------------------------------

class Composition : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(jmath_xformPtrh_assignLinear(&a_.h, &kA), 0);
        ASSERT_GE(jmath_xformPtrh_assignLinear(&b_.h, &kB), 0);
    }

    struct Pair {
        const char *name;
        // inner is applied first and outer to its result. This is also the argument order of
        // jmath_xfcomposed_defaultCompose.
        const jmath_xform *outer, *inner;
        bool linear;
    };
    // Covers the four combinations of linear and nonlinear parts. Only the first is linear as a
    // whole, which the last member states for the linearity test.
    std::vector<Pair> pairs() const {
        return {
            {"linear after linear", a_.get(), b_.get(), true},
            {"test class after linear", bend_.xform(), a_.get(), false},
            {"linear after test class", b_.get(), bend_.xform(), false},
            {"test class after test class", otherBend_.xform(), bend_.xform(), false},
        };
    }

    orbtest::FaultGuard guard_;
    Priors priors_;
    Ptrh a_, b_;
    // Two different bends are needed, since a bend composed with itself would give the same map in
    // either order.
    LocalQuadratic bend_{kBend}, otherBend_{kOtherBend};
};

TEST_F(Composition, MapsThroughInnerThenOuter) {
    for (const Pair &c : pairs()) {
        SCOPED_TRACE(c.name);
        Ptrh composed;
        ASSERT_GE(jmath_xfcomposed_defaultCompose(c.outer, c.inner, &composed.h), 0);
        bool ordersDiffer = false;
        for (const jmath_vect &p : kProbes) {
            // Compared exactly below: the composition is expected to run the same two maps in the
            // same order, so there is no room for a rounding difference.
            const jmath_vect expected = mapThrough(c.outer, mapThrough(c.inner, p));
            const jmath_vect got = mapThrough(composed.get(), p);
            EXPECT_EQ(got.x, expected.x);
            EXPECT_EQ(got.y, expected.y);
            ordersDiffer = ordersDiffer || distance(mapThrough(c.inner, mapThrough(c.outer, p)), expected) > 0;
        }
        EXPECT_TRUE(ordersDiffer) << "the pair cannot tell the order apart";
    }
}

TEST_F(Composition, OutlivesItsParts) {
    Ptrh composed;
    Images images{};
    {
        LocalQuadratic outer(kOtherBend);
        Ptrh inner;
        ASSERT_GE(jmath_xformPtrh_assignLinear(&inner.h, &kB), 0);
        // Computed while both parts exist. At the closing brace the outer object is destructed and
        // the inner handle releases its transform, so the composition must not depend on either of
        // them.
        for (size_t i = 0; i < images.size(); ++i)
            images[i] = mapThrough(outer.xform(), mapThrough(inner.get(), kProbes[i]));
        ASSERT_GE(jmath_xfcomposed_defaultCompose(outer.xform(), inner.get(), &composed.h), 0);
    }
    expectMapsExactly(composed.get(), images);
}

TEST_F(Composition, IsLinearOnlyWhenBothPartsAre) {
    for (const Pair &c : pairs()) {
        SCOPED_TRACE(c.name);
        Ptrh composed;
        ASSERT_GE(jmath_xfcomposed_defaultCompose(c.outer, c.inner, &composed.h), 0);
        int32_t linear = -1;
        ASSERT_GE(jmath_xform_getIsLinear(composed.get(), &linear), 0);
        EXPECT_EQ(linear, c.linear ? 1 : 0);
    }
}

TEST_F(Composition, OfTwoLinearTransformsLinearisesToTheComposedRecord) {
    Ptrh composed;
    ASSERT_GE(jmath_xfcomposed_defaultCompose(a_.get(), b_.get(), &composed.h), 0);
    jmath_xformLinear expected;
    // The record composed directly is the reference. Linearising the composed object has to give
    // the same numbers at every probe, since neither part bends.
    ASSERT_GE(jmath_xformLinear_initCompose(&expected, &kA, &kB), 0);
    for (const jmath_vect &p : kProbes) {
        jmath_xformLinear l;
        ASSERT_GE(jmath_xform_getLinearXform(composed.get(), &p, &l), 0);
        int32_t equal = -1;
        ASSERT_GE(jmath_xformLinear_compareEqual(&l, &expected, &equal), 0);
        EXPECT_EQ(equal, 1);
    }
}

// The linearisation at p matches the map's central differences and passes
// through f(p).
TEST_F(Composition, LinearisationIsTheTangentOfTheComposedMap) {
    for (const Pair &c : pairs()) {
        SCOPED_TRACE(c.name);
        Ptrh composed;
        ASSERT_GE(jmath_xfcomposed_defaultCompose(c.outer, c.inner, &composed.h), 0);
        const jmath_xform *f = composed.get();
        for (const jmath_vect &p : kProbes) {
            SCOPED_TRACE(::testing::Message() << "at " << p.x << ", " << p.y);
            jmath_xformLinear l;
            ASSERT_GE(jmath_xform_getLinearXform(f, &p, &l), 0);
            // Example with kBend at y = 0: the x images at y = 0.5 and y = -0.5 contain 0.25 * 1
            // and 0.25 * 4, whose difference over a width of 1 is -0.75, equal to the slope 2 *
            // 0.25 * (0 - 1.5).
            const jmath_vect fx0 = mapThrough(f, {p.x - kStep, p.y}), fx1 = mapThrough(f, {p.x + kStep, p.y});
            const jmath_vect fy0 = mapThrough(f, {p.x, p.y - kStep}), fy1 = mapThrough(f, {p.x, p.y + kStep});
            // Moving along x gives the first matrix column, a00 and a10; moving along y gives the
            // second, a01 and a11.
            EXPECT_NEAR(l.matrix.a00, (fx1.x - fx0.x) / (2 * kStep), kDerivativeTol);
            EXPECT_NEAR(l.matrix.a10, (fx1.y - fx0.y) / (2 * kStep), kDerivativeTol);
            EXPECT_NEAR(l.matrix.a01, (fy1.x - fy0.x) / (2 * kStep), kDerivativeTol);
            EXPECT_NEAR(l.matrix.a11, (fy1.y - fy0.y) / (2 * kStep), kDerivativeTol);
            const jmath_vect fp = mapThrough(f, p);
            // The matrix alone does not fix the translation, so the tangent is also required to
            // meet the map at p itself.
            EXPECT_LE(distance(mapLinear(l, p), fp), kRoundTripTol * (1 + norm(fp)));
        }
    }
}

// Undoing a composition means undoing the outer part first and the inner part second. With a pair
// whose order matters, an inverse that kept the original order would miss the probes.
TEST_F(Composition, InverseMapsBack) {
    for (const Pair &c : pairs()) {
        SCOPED_TRACE(c.name);
        Ptrh composed, inverse;
        ASSERT_GE(jmath_xfcomposed_defaultCompose(c.outer, c.inner, &composed.h), 0);
        ASSERT_GE(jmath_xform_getInverseIntoHandle(composed.get(), &inverse.h), 0);
        expectUndoes(inverse.get(), composed.get());
    }
}

TEST_F(Composition, DefaultComposeSurvivesFaults) {
    for (const Pair &c : pairs()) {
        SCOPED_TRACE(c.name);
        // Computed from the two parts before any failure is injected, so the reference does not
        // rest on a composition.
        Images expected{};
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = mapThrough(c.outer, mapThrough(c.inner, kProbes[i]));
        // Both starting states are run for every pair, so a failed compose has to leave an empty
        // handle empty and a filled one holding the same object.
        for (const Ptrh *prior : {&priors_.empty, &priors_.holding}) {
            SCOPED_TRACE(prior == &priors_.empty ? "empty handle" : "handle holding another transform");
            Ptrh target;
            expectHandleCallHandlesFaults<jmath_xformPtrh>(
                target.h, prior->h,
                [&](jmath_xformPtrh *h) { return jmath_xfcomposed_defaultCompose(c.outer, c.inner, h); },
                [&](const jmath_xform *x) { expectMapsExactly(x, expected); });
        }
        if (HasFailure()) return;
    }
}

}  // namespace
