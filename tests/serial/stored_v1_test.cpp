// Buffers of the first format version, kept as files: every later reader
// must still read them into objects that map the probes as they did.
// tests/serial/stored-v1/README says how they were made.
#include "keepers.h"
#include "serialSupport.h"

#include <orbnlxf/orbnlxf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace serialtest;

// Later versions may map through other (equally exact) arithmetic: the
// probes are held to a few ulps of their coordinates' size.
constexpr double kRelativeTolerance = 1e-13;

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SerialStoredV1 : public ::testing::TestWithParam<Case> {};

TEST_P(SerialStoredV1, FileStillReadsAndMapsAsTheObjectItCameFrom) {
    const Case &c = GetParam();
    const Bytes bytes = readFile(std::string(ORB_STORED_V1_DIR) + "/" + c.name + ".oxf");
    ASSERT_GE(bytes.size(), size_t{JMATH_XFORM_SERIAL_HEADER_SIZE});
    EXPECT_EQ(bytes[4], 1) << "not a first-version buffer";
    orbtest::Handle loaded, rebuilt;
    ASSERT_EQ(jmath_xformPtrh_assignSerialized(loaded.get(), bytes.data(), bytes.size()), JMATH_OK);
    ASSERT_EQ(c.build(rebuilt.get()), JMATH_OK);
    for (const jmath_vect &p : probes()) {
        jmath_vect a{0.0, 0.0}, b{0.0, 0.0};
        const int32_t ra = jmath_xform_mapPoint(loaded.held(), &p, &a);
        EXPECT_EQ(ra, jmath_xform_mapPoint(rebuilt.held(), &p, &b));
        if (ra < 0) continue;
        const double scale = 1.0 + std::fabs(b.x) + std::fabs(b.y);
        EXPECT_LE(std::fabs(a.x - b.x), kRelativeTolerance * scale);
        EXPECT_LE(std::fabs(a.y - b.y), kRelativeTolerance * scale);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClassAndState, SerialStoredV1, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
