// The stored form through the C++ face: every value type writes itself and
// reads back to an object that maps alike bit for bit; a malformed buffer is
// the reader's code, thrown or returned.
#include "cppSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace orbnlxf;

// Loads what the original wrote, then compares the two by mapping the probes and by their bytes. T
// needs base() and both the throwing and the try form of serialization.
template <class T>
void expectRoundTrip(const T &original) {
    const std::vector<std::uint8_t> bytes = original.serialize();
    const T loaded = T::fromSerialized(bytes);
    cpptest::expectSameMapping(original.base(), loaded.base(), cpptest::probes());
    // Writing the loaded object again catches stored state that no probe mapping would show.
    EXPECT_EQ(loaded.serialize(), bytes);
    std::size_t size = 0;
    // A null buffer of capacity 0 is a size query: it succeeds and reports the full length.
    EXPECT_EQ(original.trySerialize(nullptr, 0, size), JMATH_OK);
    EXPECT_EQ(size, bytes.size());
}

TEST(CppSerial, EveryClassComesBackBitForBit) {
    const cpptest::Pairs p = cpptest::gridPairs();
    expectRoundTrip(Polar::fromAnnulus(Annulus{300.0, 200.0, 10.0, 150.0, 0.5, 2.5, 1, 1}));
    expectRoundTrip(Perspective::fromPoints(p.src, p.dst));
    expectRoundTrip(Poly::fit(p.src, p.dst, 3));
    // Inverses are stored too, since they are built by another route than a direct fit.
    expectRoundTrip(Poly::fit(p.src, p.dst, 3).inverse());
    expectRoundTrip(Deform::fit(p.src, p.dst, 0.01));
    expectRoundTrip(Deform::fit(p.src, p.dst).inverse());
}

TEST(CppSerial, MalformedBufferIsTheReadersCode) {
    std::vector<std::uint8_t> bytes = Poly::fit(cpptest::gridPairs().src, cpptest::gridPairs().dst, 2).serialize();
    // Flips one bit and keeps the length, so the reader must notice the damage from the contents.
    bytes.back() ^= 1;
    const Result<Poly> r = Poly::tryFromSerialized(bytes);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.code(), JMATH_ERR_BAD_FORMAT);
    // Another class's buffer.
    EXPECT_EQ(Deform::tryFromSerialized(Perspective().serialize()).code(), JMATH_ERR_BAD_FORMAT);
    try {
        (void)Polar::fromSerialized(bytes);
        // Reached only when nothing was thrown; without it a silent success would pass.
        ADD_FAILURE() << "no exception";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), JMATH_ERR_BAD_FORMAT);
    }
}

}  // namespace

namespace {

TEST(CppSerial, JsonTextRoundTripsExactly) {
    const cpptest::Pairs p = cpptest::gridPairs();
    const orbnlxf::Poly poly = orbnlxf::Poly::fit(p.src, p.dst, 4);
    const std::string text = poly.toJson();
    EXPECT_NE(text.find("\"class\":\"poly\""), std::string::npos) << text;
    // Comparing stored bytes shows any digit lost in the text, even one too small to move a probe
    // visibly.
    EXPECT_EQ(orbnlxf::Poly::fromJson(text).serialize(), poly.serialize());
    const orbnlxf::Deform deform = orbnlxf::Deform::fit(p.src, p.dst, 0.02);
    EXPECT_EQ(orbnlxf::Deform::fromJson(deform.toJson()).serialize(), deform.serialize());
    // Valid text of a Poly, refused because a Polar is asked for.
    EXPECT_EQ(orbnlxf::Polar::tryFromJson(text.data(), text.size()).code(), JMATH_ERR_BAD_FORMAT);
}

}  // namespace

namespace {

TEST(CppThreads, PartsAndThreadsMapBitForBitAsOneCall) {
    const cpptest::Pairs p = cpptest::gridPairs();
    const orbnlxf::Deform d = orbnlxf::Deform::fit(p.src, p.dst, 0.01);
    std::vector<orbnlxf::Point> in;
    // 30011 points leave remainder 3 over 4 threads and 2 over 7 parts, so equal shares cannot
    // cover the range. The points run from (0, 400) to about (600.2, 9.9).
    for (int i = 0; i < 30011; ++i) in.push_back(orbnlxf::Point{0.02 * i, 400.0 - 0.013 * i});
    std::vector<orbnlxf::Point> one(in.size()), threaded(in.size()), parts(in.size());
    // The single call is the reference for both comparisons, so a failure here ends the test.
    ASSERT_EQ(d.tryMap(in, one), JMATH_OK);
    std::size_t failed = 99;
    EXPECT_EQ(orbnlxf::tryMapOnThreads(d, in, threaded, 4, &failed), JMATH_OK);
    EXPECT_EQ(failed, 0u);
    std::size_t calls = 0;
    EXPECT_EQ(orbnlxf::tryMapInParts(d, in, parts, 7,
                                     [&](std::size_t count, auto &job) {
                                         // Runs the jobs from last to first, 6 down to 0 for seven
                                         // parts, so the result may not depend on their order. The
                                         // test comes before the decrement, so a count of 0 runs
                                         // nothing and the unsigned k never wraps inside the body.
                                         for (std::size_t k = count; k-- > 0;) {
                                             job(k);
                                             ++calls;
                                         }
                                     }),
              JMATH_OK);
    // Shows that the requested number of parts reached the runner unchanged.
    EXPECT_EQ(calls, 7u);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(cpptest::sameNumber(one[i].x, threaded[i].x) && cpptest::sameNumber(one[i].y, threaded[i].y)) << i;
        EXPECT_TRUE(cpptest::sameNumber(one[i].x, parts[i].x) && cpptest::sameNumber(one[i].y, parts[i].y)) << i;
    }
}

}  // namespace
