// Readable result codes: every code a public header of the library or of its
// sibling libraries defines gets its own name back, unknown codes generic
// texts with their number, the formatter cuts like snprintf, the sign macros
// follow the sign, and the C++ Error carries all of it.

#include "cppSupport.h"

#include <orbnlxf/orbnlxf.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the result-code texts against the headers themselves: definedCodes scans the sources for
// code definitions, and each one found must give back its name, a description and a formatted line
// made of both. The remaining tests cover codes outside that list, cutting to a buffer, the sign
// macros and the C++ Error. Most expected texts pass through formatted, which also checks that the
// library's stated maximum length is enough. The scan reads the source tree at run time, so
// ORB_SOURCE_DIR must point to it.
struct DefinedCode {
    std::string name;
    int32_t value;
    std::string header;
};

// Every `#define J..._OK` / `J..._ERR_...` of the public headers, read from
// the sources, so that a code added later without a name fails here.
std::vector<DefinedCode> definedCodes() {
    namespace fs = std::filesystem;
    // Group 1 is the name, group 2 the value. Only values written as ((int32_t)0x...u) or
    // ((int32_t)0) match, so a code defined in another form would not be seen by the scan.
    const std::regex define(R"(#define\s+(J[A-Z]+_(?:OK|ERR_[A-Z0-9_]+))\s+\(\(int32_t\)(0x[0-9A-Fa-f]+u|0)\))");
    std::vector<fs::path> headers;
    const fs::path root(ORB_SOURCE_DIR);
    for (const auto &entry : fs::directory_iterator(root / "include" / "orbnlxf")) headers.push_back(entry.path());
    for (const auto &entry : fs::recursive_directory_iterator(root / "platform"))
        // platform/<library>/include/<library>/<header>.h
        if (entry.path().extension() == ".h" && entry.path().parent_path().parent_path().filename() == "include")
            headers.push_back(entry.path());
    std::vector<DefinedCode> codes;
    for (const fs::path &header : headers) {
        std::ifstream in(header);
        std::stringstream text;
        text << in.rdbuf();
        // Kept in a named string because the regex iterators and their matches point into it.
        const std::string s = text.str();
        for (std::sregex_iterator it(s.begin(), s.end(), define), end; it != end; ++it) {
            const std::string value = (*it)[2];
            // Base 0 lets stoul take hex from the 0x prefix and stop at the u suffix. It is read
            // as unsigned since failure codes exceed INT32_MAX: 0x800001FFu reads as 2147484159
            // and the cast makes it -2147483137.
            codes.push_back({(*it)[1], static_cast<int32_t>(std::stoul(value, nullptr, 0)),
                             header.filename().string()});
        }
    }
    return codes;
}

std::string formatted(int32_t code) {
    char text[JMATH_RESULT_TEXT_MAX];
    const int32_t length = jmath_xformResult_format(code, text, JMATH_RESULT_TEXT_MAX);
    EXPECT_GE(length, 0);
    // The returned length leaves out the final NUL, so a length equal to the size already means
    // the text was cut.
    EXPECT_LT(length, JMATH_RESULT_TEXT_MAX) << "JMATH_RESULT_TEXT_MAX is too small for " << text;
    return text;
}

TEST(ResultCodes, EveryDefinedCodeHasItsNameAndALine) {
    const std::vector<DefinedCode> codes = definedCodes();
    bool sawSingular = false, sawOrbsys = false, sawOrbmthc = false;
    for (const DefinedCode &c : codes) {
        sawSingular = sawSingular || c.name == "JMATH_ERR_SINGULAR";
        sawOrbsys = sawOrbsys || c.name == "JSYS_ERR_OUT_OF_MEMORY";
        sawOrbmthc = sawOrbmthc || c.name == "JMATH_ERR_NOT_CONVERGED";
        // 0 is JSYS_OK as much as JMATH_OK; the table names it after the math family.
        const std::string expected = c.value == 0 ? "JMATH_OK" : c.name;
        EXPECT_EQ(jmath_xformResult_getName(c.value), expected) << c.name << " of " << c.header;

        const std::string description = jmath_xformResult_getDescription(c.value);
        EXPECT_FALSE(description.empty()) << c.name;
        EXPECT_EQ(description.find('\n'), std::string::npos) << c.name;
        // The description follows a colon in the formatted line, so it stays a single line without
        // a closing full stop.
        EXPECT_NE(description.back(), '.') << c.name;
        // The generic texts tested below all contain this phrase, so a code that has a name but no
        // description of its own is caught.
        EXPECT_EQ(description.find("no library of the family"), std::string::npos)
            << c.name << " got the unknown-code text";

        // Needs 11 characters: 0x, eight digits and the NUL.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(c.value));
        EXPECT_EQ(formatted(c.value), expected + " (" + hex + "): " + description);
    }
    // The scan itself must have reached every family header.
    EXPECT_TRUE(sawSingular && sawOrbsys && sawOrbmthc) << codes.size() << " codes found";
}

TEST(ResultCodes, UnknownCodesGetGenericTextsAndTheirNumber) {
    // The sign alone does not pick the text: 0x800001FF and 0x80000000 must read as system
    // failures, 0x8000ABCD and 0xFFFFFFFF as plain ones. The number keeps its leading zeros, so 7
    // is printed as 0x00000007.
    const struct {
        int32_t code;
        const char *description;
        const char *text;
    } cases[] = {
        {7, "success, with a code no library of the family defines",
         "unknown code 0x00000007: success, with a code no library of the family defines"},
        {static_cast<int32_t>(0x800001FFu), "a system failure that no library of the family defines",
         "unknown code 0x800001FF: a system failure that no library of the family defines"},
        {static_cast<int32_t>(0x8000ABCDu), "a failure that no library of the family defines",
         "unknown code 0x8000ABCD: a failure that no library of the family defines"},
        {-1, "a failure that no library of the family defines",
         "unknown code 0xFFFFFFFF: a failure that no library of the family defines"},
        {INT32_MIN, "a system failure that no library of the family defines",
         "unknown code 0x80000000: a system failure that no library of the family defines"},
    };
    for (const auto &c : cases) {
        // The name carries no number; only the formatted text adds it, here without the brackets
        // that known codes get.
        EXPECT_STREQ(jmath_xformResult_getName(c.code), "unknown code") << c.text;
        EXPECT_STREQ(jmath_xformResult_getDescription(c.code), c.description) << c.text;
        EXPECT_EQ(formatted(c.code), c.text);
    }
}

TEST(ResultFormat, CutsToTheBufferAndReportsTheWholeLength) {
    const std::string whole = formatted(JMATH_ERR_DEGENERATE);
    const int32_t length = static_cast<int32_t>(whole.size());
    // A null buffer is accepted with size 0, as a way to ask for the length alone.
    EXPECT_EQ(jmath_xformResult_format(JMATH_ERR_DEGENERATE, nullptr, 0), length);

    // Size 1 has room for the NUL only, 21 for exactly the 20 letters of the name and the NUL,
    // length loses the last character, and length + 1 is the first to hold the whole text.
    for (const int32_t size : {1, 2, 21, length, length + 1, length + 40}) {
        // One character more than the formatter is told about, as a marker that must stay '#'.
        std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
        EXPECT_EQ(jmath_xformResult_format(JMATH_ERR_DEGENERATE, buffer.data(), size), length) << "size " << size;
        // The smaller of size - 1 and length: size 2 keeps 1 character, length + 40 keeps them
        // all.
        const size_t kept = static_cast<size_t>(size - 1 < length ? size - 1 : length);
        EXPECT_EQ(std::string(buffer.data()), whole.substr(0, kept)) << "size " << size;
        EXPECT_EQ(buffer[static_cast<size_t>(size)], '#') << "wrote past the buffer, size " << size;
    }

    char untouched[8] = "keep";
    // A negative size must be refused before anything is written, and a null buffer with a size
    // above 0 has its own code.
    EXPECT_EQ(jmath_xformResult_format(JMATH_ERR_DEGENERATE, untouched, -1), JMATH_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(jmath_xformResult_format(JMATH_ERR_DEGENERATE, nullptr, 5), JMATH_ERR_NULL_ARGUMENT);
}

TEST(ResultMacros, TheSignDecides) {
    // The cases sit on both sides of the border, 0 and 1 against -1, and at both ends of the
    // int32_t range.
    const struct {
        int32_t code;
        bool failed;
    } cases[] = {{JMATH_OK, false}, {1, false},        {INT32_MAX, false},          {-1, true},
                 {INT32_MIN, true}, {JMATH_ERR_SINGULAR, true}, {JSYS_ERR_OUT_OF_MEMORY, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(JMATH_FAILED(c.code), c.failed) << c.code;
        EXPECT_EQ(JMATH_SUCCEEDED(c.code), !c.failed) << c.code;
    }
    int32_t calls = 0;
    // Counts its own calls, so a macro that used its argument twice would push the total above 2.
    const auto next = [&calls] { return ++calls, JMATH_ERR_SINGULAR; };
    EXPECT_TRUE(JMATH_FAILED(next()));
    EXPECT_FALSE(JMATH_SUCCEEDED(next()));
    EXPECT_EQ(calls, 2) << "a macro evaluated its argument more than once";
}

TEST(CppError, CarriesTheCodeItsNameAndItsDescription) {
    // A math code, a system code and one that no library defines, for which name() is the generic
    // text.
    for (const int32_t code : {JMATH_ERR_BAD_ORDER, JSYS_ERR_OUT_OF_MEMORY, static_cast<int32_t>(0x8000ABCDu)}) {
        const orbnlxf::Error error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.name(), jmath_xformResult_getName(code));
        EXPECT_STREQ(error.description(), jmath_xformResult_getDescription(code));
        EXPECT_EQ(error.what(), formatted(code));
    }

    // Thrown by a factory with the library's code.
    const cpptest::Pairs pairs = cpptest::gridPairs();
    try {
        (void)orbnlxf::Poly::fit(pairs.src, pairs.dst, 0);
        // Reached only if the fit returns. An exception of another type is not caught here and
        // fails the test through the framework.
        ADD_FAILURE() << "an order-0 fit did not throw";
    } catch (const orbnlxf::Error &e) {
        EXPECT_EQ(e.code(), JMATH_ERR_BAD_ORDER);
        EXPECT_STREQ(e.name(), "JMATH_ERR_BAD_ORDER");
    }
}

}  // namespace
