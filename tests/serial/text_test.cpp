// The JSON text form: exact round trips of every class and state, what a
// person can read in it, refusals of malformed text, allocation failures.
#include "faults.h"
#include "keepers.h"
#include "serialSupport.h"

#include <orbnlxf/orbnlxf.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace serialtest;

// Calls the writer twice: a null buffer of size 0 asks only for the length, then a buffer of that
// length plus one receives the text. The reported length leaves out the terminating zero, so the
// extra byte is for it. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::string textOf(const jmath_xform *xform) {
    size_t length = 0;
    EXPECT_EQ(jmath_xformSerial_writeText(xform, nullptr, 0, &length), JMATH_OK);
    // Filled with a non-zero byte so that the check of text[length] shows the writer put the
    // terminator there itself.
    std::string text(length + 1, '\x7f');
    size_t again = 0;
    EXPECT_EQ(jmath_xformSerial_writeText(xform, text.data(), text.size(), &again), JMATH_OK);
    EXPECT_EQ(again, length);
    EXPECT_EQ(text[length], '\0');
    text.resize(length);
    return text;
}

class SerialText : public ::testing::TestWithParam<Case> {};

TEST_P(SerialText, RoundTripGivesTheSameStoredBytes) {
    const Case &c = GetParam();
    orbtest::Handle original, loaded;
    ASSERT_EQ(c.build(original.get()), JMATH_OK);
    const std::string text = textOf(original.held());
    ASSERT_EQ(jmath_xformPtrh_assignText(loaded.get(), text.data(), text.size()), JMATH_OK) << text;
    // Compares stored forms rather than texts, so a number that changed on its way through decimal
    // fails here.
    EXPECT_EQ(stored(loaded.held()), stored(original.held())) << text;
    expectSameMapping(original.held(), loaded.held());
}

TEST_P(SerialText, WritingAndReadingHandleEveryAllocationFailure) {
    const Case &c = GetParam();
    orbtest::Handle original;
    ASSERT_EQ(c.build(original.get()), JMATH_OK);
    const std::string text = textOf(original.held());
    // The scenario runs once clean, twice per fault site and once more at the end: 3 sites give 8
    // runs. The original is built outside it, so its allocations are neither failed nor counted as
    // leaks.
    orbtest::expectAllocationFailuresHandled([&] {
        size_t length = 0;
        std::string out(text.size() + 1, ' ');
        return jmath_xformSerial_writeText(original.held(), out.data(), out.size(), &length);
    });
    orbtest::expectAllocationFailuresHandled([&] {
        // Must be local to the scenario: the handle starts empty in each run and lets its object
        // go before the live counts are compared.
        orbtest::Handle fresh;
        return jmath_xformPtrh_assignText(fresh.get(), text.data(), text.size());
    });
}

INSTANTIATE_TEST_SUITE_P(EveryClassAndState, SerialText, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST(SerialTextForm, NamesTheClassAndItsFields) {
    orbtest::Handle h;
    ASSERT_EQ(perspectiveInto(h.get(), jmath_matrix3{2.0, 0.0, 0.1, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}), JMATH_OK);
    // An exact match, so key order, the absence of spaces, and whole numbers written as 2.0 are
    // all pinned.
    EXPECT_EQ(textOf(h.held()), R"({"class":"perspective","matrix":[2.0,0.0,0.1,0.0,1.0,0.0,0.0,0.0,1.0],"version":1})");
}

struct BadText {
    const char *name;
    const char *text;
    int32_t expected;
};

// Syntax, missing fields and wrong shapes give the general format code, while well-formed text
// with unacceptable values can give a specific one, as OrderZero does. The order 4294967297 is
// 2^32 + 1: cut to 32 bits it would become 1 and pass as valid, so it must be refused before
// narrowing. The last row is the one accepted: a higher version with an unknown field still loads.
const BadText kBadTexts[] = {
    {"Empty", "", JMATH_ERR_BAD_FORMAT},
    {"NotJson", "{class: poly}", JMATH_ERR_BAD_FORMAT},
    {"NotAnObject", "[1, 2]", JMATH_ERR_BAD_FORMAT},
    {"NoClass", R"({"version":1,"matrix":[1,0,0,0,1,0,0,0,1]})", JMATH_ERR_BAD_FORMAT},
    {"UnknownClass", R"({"class":"spiral","version":1})", JMATH_ERR_BAD_FORMAT},
    {"NoVersion", R"({"class":"perspective","matrix":[1,0,0,0,1,0,0,0,1]})", JMATH_ERR_BAD_FORMAT},
    {"VersionZero", R"({"class":"perspective","version":0,"matrix":[1,0,0,0,1,0,0,0,1]})", JMATH_ERR_BAD_FORMAT},
    {"FieldMissing", R"({"class":"perspective","version":1})", JMATH_ERR_BAD_FORMAT},
    {"FieldTooShort", R"({"class":"perspective","version":1,"matrix":[1,0,0,0,1,0,0,0]})", JMATH_ERR_BAD_FORMAT},
    {"FieldOfAnotherKind", R"({"class":"perspective","version":1,"matrix":[1,0,0,0,1,0,0,0,"one"]})",
     JMATH_ERR_BAD_FORMAT},
    {"NonFiniteWhereRefused", R"({"class":"perspective","version":1,"matrix":[1,0,0,0,1,0,0,0,"inf"]})",
     JMATH_ERR_BAD_FORMAT},
    {"IntegerBeyond32Bits",
     R"({"class":"poly","version":1,"order":4294967297,"fitOrder":1,"usePreLinear":0,"usePostLinear":0,)"
     R"("preLinear":[0,0,1,0,0,1],"postLinear":[0,0,1,0,0,1]})",
     JMATH_ERR_BAD_FORMAT},
    {"OrderZero",
     R"({"class":"poly","version":1,"order":0,"fitOrder":1,"usePreLinear":0,"usePostLinear":0,)"
     R"("preLinear":[0,0,1,0,0,1],"postLinear":[0,0,1,0,0,1]})",
     JMATH_ERR_BAD_ORDER},
    {"DeformPointOfFourNumbers", R"({"class":"deform","version":1,"smoothness":0,"points":[[0,0,1,1]]})",
     JMATH_ERR_BAD_FORMAT},
    {"DeformTooFewActive", R"({"class":"deform","version":1,"smoothness":0,"points":[[0,0,1,1,1],[5,0,6,1,1]]})",
     JMATH_ERR_FEW_ACTIVE_POINTS},
    {"LaterVersionsFieldsIgnored",
     R"({"class":"perspective","version":3,"matrix":[1,0,0,0,1,0,0,0,1],"colour":"blue"})", JMATH_OK},
};

class SerialBadText : public ::testing::TestWithParam<BadText> {};

TEST_P(SerialBadText, IsRefusedWithItsCodeAndLeavesTheHandle) {
    const BadText &row = GetParam();
    orbtest::Handle target;
    // The handle starts out holding an object, so a refusal that emptied or replaced it would
    // show.
    Perspective held;
    ASSERT_EQ(jmath_xformPtrh_assignPerspective(target.get(), held.get()), JMATH_OK);
    const orbtest::HandleSnapshot before(target.shared());
    const std::string text = row.text;  // exactly its bytes: no terminating zero is read
    EXPECT_EQ(jmath_xformPtrh_assignText(target.get(), text.data(), text.size()), row.expected);
    // Only refusals must keep the same object and reference count; the accepted row may change
    // what the handle holds.
    if (row.expected < 0) before.expectSame(target.shared());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SerialBadText, ::testing::ValuesIn(kBadTexts),
                         [](const ::testing::TestParamInfo<BadText> &p) { return std::string(p.param.name); });

}  // namespace
