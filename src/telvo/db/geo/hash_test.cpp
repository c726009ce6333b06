/*
 * Checks the bit layout of a geohash and the mapping between coordinates and cells. The first
 * group of tests builds hashes from text, scaled integers or raw words and compares text, bits and
 * stored bytes with values worked out by hand. The second group goes through a converter: index
 * spec to parameters, coordinates to a cell, and the cell back to its lower-left corner. Refusals
 * are caught by two helpers, one for verify failures matched by the text of the condition, one for
 * user errors matched by code and often by message. Tests share no mutable state, so their order
 * does not matter.
 */
#include "telvo/db/geo/hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::failsVerify;
using unittest::jsonArray;
using unittest::thrownException;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty spec leaves the defaults in force: 26 levels over [-180, 180]. Expected numbers in the
// tests that use this converter depend on those values.
GeoHashConverter defaultConverter() {
    return GeoHashConverter(GeoHashConverter::parseParameters(BSONObj()).getValue());
}

TEST(GeoHash, TextFormRoundTrips) {
    // Level 0 is "01" (x 0, y 1) and level 1 is "10" (x 1, y 0). So x reads 01 from the top,
    // 0x40000000, and y reads 10, 0x80000000, while the four characters themselves form the
    // leading hex digit 6 of the hash.
    const GeoHash h("0110");
    EXPECT_EQ(2u, h.getBits());
    EXPECT_EQ(0x6000000000000000LL, h.getHash());
    unsigned x, y;
    h.unhash(x, y);
    EXPECT_EQ(0x40000000u, x);
    EXPECT_EQ(0x80000000u, y);
    EXPECT_EQ("0110", h.toString());
    EXPECT_EQ("0110", GeoHash(std::string("0110")).toString());

    EXPECT_EQ(0u, GeoHash("").getBits());
    EXPECT_EQ("", GeoHash("").toString());
    const std::string full(64, '1');
    // With 64 ones the sign bit is set too, so the signed hash reads as -1.
    EXPECT_EQ(-1LL, GeoHash(full).getHash());
    EXPECT_EQ(32u, GeoHash(full).getBits());
    EXPECT_EQ(full, GeoHash(full).toString());

    struct Refusal {
        std::string text;
        int code;
        const char* message;
    };
    // 65 characters are also an odd length, so the first case pins down that the length limit is
    // tested before the parity.
    const Refusal refusals[] = {
        {std::string(65, '0'), 16457, "initFromString passed a too-long string"},
        {"101", 16458, "initFromString passed an odd length string "},
    };
    for (const Refusal& r : refusals) {
        auto e = thrownException([&] { GeoHash h(r.text); });
        ASSERT_TRUE(e) << r.text;
        EXPECT_EQ(r.code, e->code);
        EXPECT_EQ(r.message, e->message);
    }

    // The top three bits of x are 101 and of y 011; taken in turn, x first, they give 10 01 11.
    // The lower bits of both inputs are dropped.
    EXPECT_EQ("100111", GeoHash(0xA0000000u, 0x60000000u, 3).toString());
    EXPECT_TRUE(failsVerify([] { GeoHash(0u, 0u, 33); }, "bits <= 32"));
}

TEST(GeoHash, BitsAndPrecision) {
    const GeoHash h("100111");
    EXPECT_TRUE(h.getBit(0));
    EXPECT_FALSE(h.getBit(1));
    EXPECT_TRUE(h.getBitX(0));
    EXPECT_FALSE(h.getBitY(0));
    EXPECT_TRUE(h.getBitY(1));
    // Levels run from 0 to 31. The limit is the width of the hash and not the precision of h,
    // which is only 3.
    EXPECT_TRUE(failsVerify([&] { h.getBitX(32); }, "pos < 32"));
    EXPECT_TRUE(h.isConstrained());
    EXPECT_TRUE(h.canRefine());
    EXPECT_FALSE(GeoHash().isConstrained());
    EXPECT_FALSE(GeoHash(std::string(64, '0')).canRefine());

    EXPECT_EQ("1001", h.parent().toString());
    EXPECT_EQ(GeoHash(-1LL, 2), GeoHash("1111"));
    // Compared as unsigned because the literal does not fit a signed 64-bit integer. Two levels
    // keep four bits, hence the single leading F.
    EXPECT_EQ(0xF000000000000000ULL, static_cast<unsigned long long>(GeoHash(-1LL, 2).getHash()));
    // Precision 0 must clear the whole word. This is an edge of its own because shifting a 64-bit
    // value by 64 is undefined in C++.
    EXPECT_EQ(0, GeoHash(-1LL, 0).getHash());

    GeoHash changed("0000");
    changed.setBit(3, true);
    EXPECT_EQ("0001", changed.toString());
    changed.setBit(3, false);
    EXPECT_EQ("0000", changed.toString());
    // Two levels have positions 0 to 3, so position 4 is the first one refused. Setting it would
    // leave a nonzero bit below the precision and break equality, which compares the whole word.
    EXPECT_TRUE(failsVerify([&] { changed.setBit(4, true); }, "pos < _bits * 2"));

    EXPECT_EQ("0110", (GeoHash("01") + "10").toString());
    EXPECT_EQ("0110", (GeoHash("01") + std::string("10")).toString());
    GeoHash grown("01");
    grown += "";
    EXPECT_EQ("01", grown.toString());
    // One character adds 1 / 2 = 0 levels, so the precision stays 1 while the character is due at
    // position 2. The check 2 < 1 * 2 fails, which is how an odd length is caught here, unlike the
    // user error of the text constructor.
    EXPECT_TRUE(failsVerify([] { GeoHash("01") + "1"; }, "pos < _bits * 2"));
    // 31 levels plus 2 make 33, one more than the 64-bit word can hold.
    EXPECT_TRUE(failsVerify([] { GeoHash(std::string(62, '0')) + "0000"; }, "_bits <= 32"));
}

TEST(GeoHash, MoveStepsOneCellAndWrapsAtTheEdges) {
    struct Case {
        const char* from;
        int dx;
        int dy;
        const char* to;
    };
    // Positions alternate x and y: "1010" is x = 11, y = 00.
    const Case cases[] = {
        {"1010", 1, 0, "0000"},   {"0000", -1, 0, "1010"}, {"0010", 1, 0, "1000"},
        {"1000", -1, 0, "0010"},  {"0000", 0, 1, "0001"},  {"0101", 0, -1, "0100"},
        {"0000", 1, 1, "0011"},   {"1111", 1, 1, "0000"},  {"0110", 0, 0, "0110"},
        {"10", 1, -1, "01"},      {"111110", -1, 1, "111101"},
    };
    for (const Case& c : cases) {
        GeoHash h(c.from);
        h.move(c.dx, c.dy);
        EXPECT_EQ(c.to, h.toString()) << c.from << " by " << c.dx << "," << c.dy;
    }
    // Precision 0 is one cell covering the square, so there is no neighbour to step to and no
    // lowest bit to change.
    EXPECT_TRUE(failsVerify([] { GeoHash().move(1, 0); }, "_bits"));
    EXPECT_TRUE(failsVerify([] { GeoHash("00").move(2, 0); }, "d <= 1 && d>= -1"));
}

TEST(GeoHash, PrefixesAndEdges) {
    const GeoHash h("0110");
    EXPECT_TRUE(h.hasPrefix(GeoHash()));
    EXPECT_TRUE(GeoHash().hasPrefix(GeoHash()));
    EXPECT_TRUE(h.hasPrefix(GeoHash("01")));
    EXPECT_TRUE(h.hasPrefix(h));
    EXPECT_FALSE(h.hasPrefix(GeoHash("10")));
    // The question is only allowed from the finer hash to the coarser or equal one; the reverse is
    // a verify failure and not a false answer.
    EXPECT_TRUE(failsVerify([&] { GeoHash("01").hasPrefix(h); }, "other._bits <= _bits"));

    struct Case {
        const char* a;
        const char* b;
        const char* common;
    };
    // "0110" and "0111" agree in x at level 1 but differ in y, so that level is dropped whole and
    // "01" remains. Against "011011" the smaller precision, 2, ends the comparison.
    const Case cases[] = {
        {"0110", "1110", ""}, {"0110", "0111", "01"}, {"0110", "011011", "0110"}, {"0110", "0110", "0110"},
    };
    for (const Case& c : cases) {
        const GeoHash common = GeoHash(c.a).commonPrefix(GeoHash(c.b));
        EXPECT_EQ(c.common, common.toString()) << c.a << " " << c.b;
        // Equality covers the raw word as well as the precision, so this also requires the cut
        // hash to have its lower bits cleared.
        EXPECT_EQ(GeoHash(c.common), common);
    }

    const GeoHash lowX(0u, 0xFFFFFFFFu, 32);
    EXPECT_TRUE(lowX.atMinX());
    EXPECT_FALSE(lowX.atMaxX());
    EXPECT_TRUE(lowX.atMaxY());
    EXPECT_FALSE(lowX.atMinY());
    // At full precision every one of the 32 x bits counts.
    EXPECT_FALSE(GeoHash(0xFFFFFFFEu, 0u, 32).atMaxX());
    // The only 0 bit of 0xFFFFFFFE is the lowest, level 31. At precision 31 that level is gone and
    // the remaining 31 bits are all 1.
    EXPECT_TRUE(GeoHash(0xFFFFFFFEu, 0u, 31).atMaxX());
    EXPECT_FALSE(GeoHash(1u, 0u, 32).atMinX());
    // With no levels there is no bit to contradict either claim, so the whole square touches both
    // its minimum and its maximum edge.
    EXPECT_TRUE(GeoHash().atMinX());
    EXPECT_TRUE(GeoHash().atMaxX());
}

TEST(GeoHash, UnhashByteWiseMatchesTheLevelWalk) {
    // A fixed start value makes the 200 pairs the same on every run. The arithmetic is unsigned,
    // so its overflow wraps and is well defined.
    unsigned long long state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 200; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const unsigned x = static_cast<unsigned>(state >> 32);
        const unsigned y = static_cast<unsigned>(state);
        // 0 and 32 are the ends of the range. At 1, 13, 26 and 31 levels the hash ends after 2,
        // 26, 52 and 62 bits, inside a byte, where decoding by bytes must still agree with
        // decoding by levels.
        for (unsigned bits : {0u, 1u, 13u, 26u, 31u, 32u}) {
            const GeoHash h(x, y, bits);
            unsigned fastX, fastY, slowX, slowY;
            h.unhash(fastX, fastY);
            h.unhashByLevel(slowX, slowY);
            EXPECT_EQ(slowX, fastX);
            EXPECT_EQ(slowY, fastY);
            // Mask of the levels that survive: 13 levels give ~0u << 19, or 0xFFF80000. Precision
            // 0 is handled apart because shifting a 32-bit value by 32 is undefined.
            const unsigned kept = bits == 0 ? 0 : ~0u << (32 - bits);
            EXPECT_EQ(x & kept, fastX) << bits;
            EXPECT_EQ(y & kept, fastY) << bits;
            EXPECT_EQ(h, GeoHash(h.toString()));
        }
    }
}

TEST(GeoHash, OrderTextAndHexForms) {
    // "10" sets the top bit, which makes the signed hash negative and so smaller than the 0 of the
    // default hash.
    EXPECT_TRUE(GeoHash("10") < GeoHash());
    EXPECT_FALSE(GeoHash() < GeoHash("10"));
    // Both words are 0, so precision alone decides the order and keeps the two unequal.
    EXPECT_TRUE(GeoHash(0LL, 1) < GeoHash(0LL, 2));
    EXPECT_NE(GeoHash(0LL, 1), GeoHash(0LL, 2));

    EXPECT_EQ("123456789abcdef", GeoHash(0x0123456789ABCDEFLL, 32).toHexString());
    EXPECT_EQ("0", GeoHash().toHexString());
    EXPECT_EQ("ffffffffffffffff", GeoHash(-1LL, 32).toHexString());
}

TEST(GeoHash, StoredFormIsEightBytesMostSignificantFirst) {
    const GeoHash h(0x0123456789ABCDEFLL, 32);
    const BSONObj key = h.toBSONObj();
    // 4 bytes of document length, 1 of type, 1 ending the empty name, 4 of data length, 1 of
    // subtype, 8 of hash and 1 closing the document: 20.
    EXPECT_EQ(20, key.objsize());
    const BSONElement e = key.firstElement();
    ASSERT_EQ(BinData, e.type());
    EXPECT_EQ(kGeoHashBinDataType, e.binDataType());
    int len = 0;
    const char* bytes = e.binData(len);
    ASSERT_EQ(8, len);
    EXPECT_EQ(0, std::memcmp(bytes, "\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));

    EXPECT_EQ(h, GeoHash(e, 32));
    // Four levels are 8 bits, so only the first stored byte, 0x01, is kept.
    EXPECT_EQ(0x0100000000000000LL, GeoHash(e, 4).getHash());
    EXPECT_EQ(4u, GeoHash(e, 4).getBits());

    BSONObjBuilder named;
    h.appendToBuilder(&named, "loc");
    const BSONObj namedKey = named.obj();
    EXPECT_EQ(0, namedKey.woCompare(h.toBSONObj("loc")));
    EXPECT_EQ(h, GeoHash(namedKey.getField("loc"), 32));

    const BSONObj wrongType = fromjson("{'': 5}");
    auto refused = thrownException([&] { GeoHash(wrongType.firstElement(), 26); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(13047, refused->code);
    EXPECT_EQ("wrong type for geo index. if you're using a pre-release version, need to rebuild index",
              refused->message);

    for (int length : {0, 7, 9}) {
        BSONObjBuilder b;
        // Sized for the longest case, 9, so that appending never reads past the array.
        const char data[9] = {};
        b.appendBinData("", length, kGeoHashBinDataType, data);
        const BSONObj shortKey = b.obj();
        EXPECT_TRUE(failsVerify([&] { GeoHash(shortKey.firstElement(), 26); }, "len == 8")) << length;
    }
}

TEST(GeoHashConverter, ParametersFromTheIndexSpec) {
    struct Case {
        const char* spec;
        unsigned bits;
        double min;
        double max;
    };
    // 12.9 is truncated, not rounded. Values that are not numbers, such as '26' or null, fall back
    // to the defaults without an error.
    const Case accepted[] = {
        {"{}", 26, -180, 180},
        {"{bits: 32}", 32, -180, 180},
        {"{bits: 1}", 1, -180, 180},
        {"{bits: 12.9}", 12, -180, 180},
        {"{bits: '26', min: 'a', max: null}", 26, -180, 180},
        {"{bits: NumberLong(20), min: 0, max: 100}", 20, 0, 100},
        {"{min: -1, max: NumberInt(1)}", 26, -1, 1},
    };
    for (const Case& c : accepted) {
        auto params = GeoHashConverter::parseParameters(fromjson(c.spec));
        ASSERT_TRUE(params.isOK()) << c.spec << " " << params.getStatus().reason();
        EXPECT_EQ(c.bits, params.getValue().bits) << c.spec;
        EXPECT_EQ(c.min, params.getValue().min) << c.spec;
        EXPECT_EQ(c.max, params.getValue().max) << c.spec;
        // The comparison is exact, so a scaling computed with different rounding steps would fail
        // it.
        EXPECT_EQ(4294967296.0 / (c.max - c.min), params.getValue().scaling) << c.spec;
    }

    const std::string bitsText = "bits in geo index must be between 1 and 32";
    struct Refusal {
        const char* spec;
        int location;
        std::string reason;
    };
    // 0.5 is above 0 but truncates to 0 levels. {min: 200} clashes with the default max of 180.
    // The span of -1e308 to 1e308 overflows to infinity, while 2^32 / 1e-300 overflows the
    // scaling. NaN fails because no comparison with it is true.
    const Refusal refused[] = {
        {"{bits: 0}", 16803, bitsText},
        {"{bits: 33}", 16803, bitsText},
        {"{bits: -1}", 16803, bitsText},
        {"{bits: 0.5}", 16803, bitsText},
        {"{bits: NaN}", 16803, bitsText},
        {"{min: 5, max: 5}", 0,
         "max in geo index must be greater than min, over a finite range; min: 5, max: 5"},
        {"{min: 10, max: -10}", 0,
         "max in geo index must be greater than min, over a finite range; min: 10, max: -10"},
        {"{min: 200}", 0, "max in geo index must be greater than min, over a finite range; min: 200, max: 180"},
        {"{min: -1e308, max: 1e308}", 0,
         "max in geo index must be greater than min, over a finite range; min: -1e+308, max: 1e+308"},
        {"{min: 0, max: 1e-300}", 0,
         "max in geo index must be greater than min, over a finite range; min: 0, max: 1e-300"},
        {"{max: NaN}", 0, "max in geo index must be greater than min, over a finite range; min: -180, max: nan"},
    };
    for (const Refusal& r : refused) {
        auto params = GeoHashConverter::parseParameters(fromjson(r.spec));
        ASSERT_FALSE(params.isOK()) << r.spec;
        EXPECT_EQ(ErrorCode::BadValue, params.getStatus().code()) << r.spec;
        // The status code is BadValue in both kinds of refusal; the location tells them apart,
        // with 0 for the interval check.
        EXPECT_EQ(r.location, params.getStatus().location()) << r.spec;
        EXPECT_EQ(r.reason, params.getStatus().reason()) << r.spec;
    }

    // The 2d index raises the refusals as user errors: the bits check under
    // its own code, the interval check as BadValue.
    auto bits = thrownException(
        [] { uassertStatusOK(GeoHashConverter::parseParameters(fromjson("{bits: 0}")).getStatus()); });
    ASSERT_TRUE(bits);
    EXPECT_EQ(16803, bits->code);
    auto interval = thrownException(
        [] { uassertStatusOK(GeoHashConverter::parseParameters(fromjson("{min: 1, max: 1}")).getStatus()); });
    ASSERT_TRUE(interval);
    EXPECT_EQ(ErrorCode::BadValue, interval->code);
}

TEST(GeoHashConverter, ConstructionChecksThePrecisionAndComputesTheError) {
    const GeoHashConverter converter = defaultConverter();
    // The first term is the cell diagonal, 360 / 2^26 * sqrt(2); the second is 0.001 / scaling, or
    // 0.001 * 360 / 2^32.
    EXPECT_DOUBLE_EQ(7.586432731960926e-06 + 8.381903171539306e-11, converter.getError());
    EXPECT_DOUBLE_EQ(converter.getError() * std::numbers::pi / 180, converter.getErrorRadians());

    GeoHashConverter::Parameters params;
    params.bits = 0;
    // 0 satisfies "bits <= 32", so it is the separate check for a nonzero precision that stops it.
    EXPECT_TRUE(failsVerify([&] { GeoHashConverter c(params); }, "_bits"));
    params.bits = 33;
    EXPECT_TRUE(failsVerify([&] { GeoHashConverter c(params); }, "bits <= 32"));
}

TEST(GeoHashConverter, HashScaleAtTheEndsOfTheInterval) {
    const GeoHashConverter converter = defaultConverter();
    EXPECT_EQ(0u, converter.toHashScale(-180));
    EXPECT_EQ(2147483648u, converter.toHashScale(0));
    // 180 lies 2^32 units above the minimum, one more than 32 bits can hold, so it must come out
    // just below the top. At 26 levels the lowest 6 bits are dropped and a cell spans 64 units;
    // exceeding 0xFFFFFFFF - 64 means lying in the last cell.
    EXPECT_GT(converter.toHashScale(180), 0xFFFFFFFFu - 64);
    EXPECT_EQ(-180, converter.fromHashScale(0));
    EXPECT_EQ(0, converter.fromHashScale(2147483648u));
    EXPECT_TRUE(failsVerify([&] { converter.toHashScale(180.5); }, "in <= _params.max && in >= _params.min"));

    // The ends of the interval and the values just inside them keep to their
    // edge cells.
    const double justBelowMax = std::nextafter(180.0, 0.0);
    struct Case {
        double x;
        double y;
        bool atMinX, atMaxX, atMinY, atMaxY;
    };
    // The value just below 180 is a case of its own: adding 180 to it in double arithmetic rounds
    // to exactly 360, the same as for 180 itself. Handling only an input equal to max would
    // therefore not be enough to keep it in the last cell. (0, 0) has just the top bit set on both
    // axes, so it touches no edge.
    const Case cases[] = {
        {180, 180, false, true, false, true},
        {justBelowMax, justBelowMax, false, true, false, true},
        {-180, -180, true, false, true, false},
        {-180, 180, true, false, false, true},
        {0, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        const GeoHash h = converter.hash(c.x, c.y);
        EXPECT_EQ(c.atMinX, h.atMinX()) << c.x << "," << c.y;
        EXPECT_EQ(c.atMaxX, h.atMaxX()) << c.x << "," << c.y;
        EXPECT_EQ(c.atMinY, h.atMinY()) << c.x << "," << c.y;
        EXPECT_EQ(c.atMaxY, h.atMaxY()) << c.x << "," << c.y;
        EXPECT_EQ(26u, h.getBits());
    }

    GeoHashConverter::Parameters narrow = GeoHashConverter::parseParameters(fromjson("{min: 0, max: 100}")).getValue();
    const GeoHashConverter percent(narrow);
    const GeoHash corner = percent.hash(fromjson("{loc: [100, 100]}").getField("loc"));
    EXPECT_TRUE(corner.atMaxX());
    EXPECT_TRUE(corner.atMaxY());
    // -1 would be valid in the default interval, which shows that the bounds come from the
    // parameters. Through a location document the code is 13027; the overload taking two doubles
    // reports 16433.
    auto outside = thrownException([&] { percent.hash(jsonArray("[-1, 5]")); });
    ASSERT_TRUE(outside);
    EXPECT_EQ(13027, outside->code);
}

TEST(GeoHashConverter, RefusesCoordinatesOutsideTheInterval) {
    const GeoHashConverter converter = defaultConverter();
    struct Case {
        double x;
        double y;
    };
    // NaN is neither below min nor above max, so it is refused only if the check asks whether the
    // value is inside and not whether it is outside.
    const Case cases[] = {{180.0001, 0}, {0, -180.5}, {kNaN, 0}, {0, std::numeric_limits<double>::infinity()}};
    for (const Case& c : cases) {
        auto e = thrownException([&] { converter.hash(c.x, c.y); });
        ASSERT_TRUE(e) << c.x << "," << c.y;
        EXPECT_EQ(16433, e->code);
        EXPECT_EQ(0u, e->message.find("point not in interval of [ -180, 180 ] :: caused by :: ")) << e->message;
    }
    // The error text quotes the point as a document with the fields "0" and "1", both doubles, so
    // the expected text is built from the same shape.
    BSONObjBuilder pair;
    pair.append("0", 180.0001);
    pair.append("1", 0.0);
    EXPECT_EQ("point not in interval of [ -180, 180 ]" + causedBy(pair.obj().toString()),
              thrownException([&] { converter.hash(Point(180.0001, 0)); })->message);
}

TEST(GeoHashConverter, LocationDocuments) {
    const GeoHashConverter converter = defaultConverter();
    // The third element is ignored, and in the next line the field names are too: lng is x because
    // it comes first.
    EXPECT_EQ(converter.hash(1, 2), converter.hash(jsonArray("[1, 2, 3]")));
    EXPECT_EQ(converter.hash(1, 2), converter.hash(fromjson("{lng: 1, lat: NumberLong(2)}")));
    const BSONObj holder = fromjson("{loc: {x: 1, y: 2}}");
    EXPECT_EQ(converter.hash(1, 2), converter.hash(holder.getField("loc")));

    // The source only feeds the message. Its loc need not match the location being hashed, so one
    // document serves every case.
    const BSONObj source = fromjson("{_id: 1, loc: {}}");
    struct Case {
        const char* location;
        bool withSource;
        int code;
        std::string message;
    };
    // Without a source the message quotes the location itself: a lone field as the bare element x:
    // 1, a pair rebuilt under the names '0' and '1'. In the range error the pair is shown as
    // doubles, so the integer 200 appears as 200.0.
    const Case cases[] = {
        {"{}", false, 13067, "geo field is empty"},
        {"{}", true, 13067, "geo field is empty" + causedBy(source.toString())},
        {"{x: 1}", false, 13068, "geo field only has 1 element :: caused by :: x: 1"},
        {"{x: 1}", true, 13068, "geo field only has 1 element" + causedBy(source.toString())},
        {"{a: 'text', b: 2}", false, 13026,
         "geo values must be 'legacy coordinate pairs' for 2d indexes" +
             causedBy(fromjson("{'0': 'text', '1': 2}").toString())},
        {"[1, [2, 3]]", true, 13026,
         "geo values must be 'legacy coordinate pairs' for 2d indexes" + causedBy(source.toString())},
        {"[200, 0]", false, 13027,
         "point not in interval of [ -180, 180 ]" + causedBy(fromjson("{'0': 200.0, '1': 0.0}").toString())},
        {"[200, 0]", true, 13027, "point not in interval of [ -180, 180 ]" + causedBy(source.toString())},
    };
    for (const Case& c : cases) {
        const BSONObj location = c.location[0] == '[' ? jsonArray(c.location) : fromjson(c.location);
        auto e = thrownException([&] { converter.hash(location, c.withSource ? &source : nullptr); });
        ASSERT_TRUE(e) << c.location;
        EXPECT_EQ(c.code, e->code) << c.location;
        EXPECT_EQ(c.message, e->message) << c.location;
    }
}

TEST(GeoHashConverter, CornersAndCellsRoundTrip) {
    const GeoHashConverter converter = defaultConverter();
    const double cellWidth = 360.0 / (1 << 26);
    const Point points[] = {{0, 0}, {10, 20}, {-180, -90}, {180, 90}, {179.99999, -89.9999}, {-0.5, 45.25}};
    for (const Point& p : points) {
        const GeoHash h = converter.hash(p);
        const Point corner = converter.unhashToPoint(h);
        EXPECT_LE(corner.x, p.x) << p.toString();
        EXPECT_LE(corner.y, p.y) << p.toString();
        // Less or equal, since 180 is clamped into the last cell, whose corner is 180 - cellWidth:
        // the offset is then a full cell width. For points within a cell it is smaller.
        EXPECT_LE(p.x - corner.x, cellWidth) << p.toString();
        EXPECT_LE(p.y - corner.y, cellWidth) << p.toString();
        EXPECT_LE(flatDistance(corner, p), converter.getError()) << p.toString();
        // A corner must hash back to its own cell; if rounding moved it slightly down, it would
        // land in the neighbour below or to the left.
        EXPECT_EQ(h, converter.hash(converter.unhashToPoint(h)));
        EXPECT_EQ(corner.x, converter.unhashToPoint(h.toBSONObj().firstElement()).x);
        const BSONObj asDocument = converter.unhashToBSONObj(h);
        EXPECT_EQ(corner.x, asDocument.getField("x").numberDouble());
        EXPECT_EQ(corner.y, asDocument.getField("y").numberDouble());
    }

    EXPECT_EQ(360, converter.cellEdgeLength(GeoHash()));
    // The cell to the right of the last column wraps round to x = 0, so a side measured as the
    // plain distance to that neighbour would be nearly 360. The expected side is still one cell
    // width.
    const GeoHash lastColumn = converter.hash(180, 0);
    EXPECT_DOUBLE_EQ(cellWidth, converter.cellEdgeLength(lastColumn));
    EXPECT_DOUBLE_EQ(cellWidth, converter.cellEdgeLength(converter.hash(0, 0)));
    // Two levels divide the interval into 4 columns: 360 / 4 = 90.
    EXPECT_DOUBLE_EQ(90, converter.cellEdgeLength(GeoHash("0000")));
    EXPECT_DOUBLE_EQ(cellWidth * std::sqrt(2.0), converter.cellDiagonal(converter.hash(3, 4)));
    // The second point is one cell further in x and in y, so the distance between the corners
    // equals one diagonal.
    EXPECT_DOUBLE_EQ(cellWidth * std::sqrt(2.0),
                     converter.distanceBetweenHashes(converter.hash(0, 0), converter.hash(cellWidth, cellWidth)));
    // Unlike cellEdgeLength, which answers 360 for the whole square, the diagonal needs a
    // precision of at least 1.
    EXPECT_TRUE(failsVerify([&] { converter.cellDiagonal(GeoHash()); }, "_bits"));
}

}  // namespace
}  // namespace telvo
