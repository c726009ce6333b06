/*
 * Checks how ChunkVersion is built, read from BSON, written back, compared and bumped. Most tests
 * walk a table of cases and compare the version's toString text, major|minor||epoch, so that one
 * string covers both counters and the epoch. The fromBSON tables also check the success flag
 * through expectReading; their input is single elements, arrays and prefixed objects made by
 * builders or, for deep nesting, written as raw bytes. The tests share constants and helpers but
 * no mutable state, so their order does not matter.
 */
#include "telvo/client/chunk_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using bson_test::le;
using bson_test::rawDocument;
using bson_test::rawElement;

// Two set epochs that differ from each other and from the zero one, so the text shows which epoch
// a reading picked.
const OID kEpochA("0123456789abcdef01234567");
const OID kEpochB("fedcba9876543210fedcba98");
// An ObjectId has 12 bytes and prints as 24 hex digits. The parentheses matter: braces would make
// a two-character string.
const std::string kZeroEpoch(24, '0');

// Packs the counters the way ChunkVersion holds them, major in the high half: combinedOf(1, 0) is
// 4294967296 and combinedOf(3, 5) is 3 * 4294967296 + 5 = 12884901893.
std::uint64_t combinedOf(std::uint32_t major, std::uint32_t minor) {
    // The cast comes first because shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(major) << 32) | minor;
}

// The array form with no epoch element; a reading of it is expected to show the zero epoch.
BSONObj timestampArray(std::uint32_t major, std::uint32_t minor) {
    BSONArrayBuilder array;
    array.appendTimestamp(combinedOf(major, minor));
    return array.arr();
}

// A reading's version and flag against the expected text and flag.
void expectReading(const char* what, const ChunkVersion& version, bool canParse, const std::string& text,
                   bool expectedCanParse) {
    // EXPECT and not ASSERT, so a wrong text does not hide a wrong flag; what names the failing
    // row.
    EXPECT_EQ(version.toString(), text) << what;
    EXPECT_EQ(canParse, expectedCanParse) << what;
}

TEST(ChunkVersionTest, TextFormShowsSignedCountersAndTheEpoch) {
    struct Case {
        ChunkVersion version;
        std::string text;
    };
    // The counters print as signed numbers, so a half holding 0xffffffff shows as -1. The ignored
    // version has zero counters like the default one and differs from it by its epoch alone.
    const std::vector<Case> cases = {
        {ChunkVersion(), "0|0||" + kZeroEpoch},
        {ChunkVersion(3, 7, kEpochA), "3|7||0123456789abcdef01234567"},
        {ChunkVersion(combinedOf(1, 0), OID()), "1|0||" + kZeroEpoch},
        {ChunkVersion(-1, -2, OID()), "-1|-2||" + kZeroEpoch},
        {ChunkVersion::ignored(), "0|0||00000000ffffffffffffffff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.version.toString(), c.text);
}

TEST(ChunkVersionTest, CountersAreTheHalvesOfTheCombinedNumber) {
    const ChunkVersion version(5, 9, kEpochA);
    EXPECT_EQ(version.majorNumber(), 5);
    EXPECT_EQ(version.minorNumber(), 9);
    EXPECT_EQ(version.combined(), combinedOf(5, 9));
    // Building from the combined number must agree with building from two counters.
    EXPECT_EQ(ChunkVersion(combinedOf(5, 9), kEpochA).toString(), version.toString());
}

TEST(ChunkVersionTest, ReadsOneElementByItsType) {
    struct Case {
        const char* what;
        BSONObj holder;  // the element is its field "v"
        std::string text;
        bool canParse;
    };
    BSONObjBuilder timestamp;
    timestamp.appendTimestamp("v", combinedOf(3, 5));
    BSONObjBuilder date;
    // The date's 64-bit millisecond count is taken whole as the combined number: 2 * 4294967296 +
    // 4 reads as 2|4.
    date.appendDate("v", Date_t(combinedOf(2, 4)));
    BSONObjBuilder oid;
    oid.append("v", kEpochA);
    BSONObjBuilder array;
    array.appendArray("v", timestampArray(6, 1));
    // A plain number is the combined value, so 5 lands in the minor counter, while 4294967296 is
    // 2^32 and gives major 1, minor 0. An ObjectId sets the epoch, leaves the counters at zero and
    // still counts as parsed. A string or an absent field gives the empty version and a false
    // flag.
    const std::vector<Case> cases = {
        {"int32", DOC("v" << 5), "0|5||" + kZeroEpoch, true},
        {"int64 over 32 bits", DOC("v" << 4294967296LL), "1|0||" + kZeroEpoch, true},
        {"double truncated", DOC("v" << 3.9), "0|3||" + kZeroEpoch, true},
        {"timestamp", timestamp.obj(), "3|5||" + kZeroEpoch, true},
        {"date", date.obj(), "2|4||" + kZeroEpoch, true},
        {"object id", oid.obj(), "0|0||0123456789abcdef01234567", true},
        {"array", array.obj(), "6|1||" + kZeroEpoch, true},
        {"string", DOC("v" << "x"), "0|0||" + kZeroEpoch, false},
        {"missing", DOC("w" << 1), "0|0||" + kZeroEpoch, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a reading that never wrote the flag
        // would fail its row whichever answer is due.
        bool canParse = !c.canParse;
        const ChunkVersion version = ChunkVersion::fromBSON(c.holder.getField("v"), "", &canParse);
        expectReading(c.what, version, canParse, c.text, c.canParse);
    }
}

TEST(ChunkVersionTest, ReadsTheArrayForm) {
    struct Case {
        const char* what;
        BSONObj array;
        std::string text;
        bool canParse;
    };
    BSONArrayBuilder withEpoch;
    withEpoch.appendTimestamp(combinedOf(3, 5)).append(kEpochA);
    BSONArrayBuilder onlyEpoch;
    onlyEpoch.append(kEpochA);
    BSONArrayBuilder stringFirst;
    stringFirst.append("x").append(kEpochA);
    BSONArrayBuilder stringSecond;
    stringSecond.appendTimestamp(combinedOf(2, 1)).append("x");
    BSONArrayBuilder epochTwice;
    epochTwice.append(kEpochA).append(kEpochB);
    // The first element decides success: when it is a string, the epoch behind it is dropped and
    // the flag is false. The second element can only add an epoch: an ObjectId there replaces one
    // taken from the first, and a string there is ignored without failing the reading.
    const std::vector<Case> cases = {
        {"timestamp and epoch", withEpoch.arr(), "3|5||0123456789abcdef01234567", true},
        {"timestamp alone", timestampArray(2, 1), "2|1||" + kZeroEpoch, true},
        {"epoch alone", onlyEpoch.arr(), "0|0||0123456789abcdef01234567", true},
        {"second epoch wins", epochTwice.arr(), "0|0||fedcba9876543210fedcba98", true},
        {"second not an epoch", stringSecond.arr(), "2|1||" + kZeroEpoch, true},
        {"first unreadable", stringFirst.arr(), "0|0||" + kZeroEpoch, false},
        {"empty", BSONObj(), "0|0||" + kZeroEpoch, false},
    };
    for (const Case& c : cases) {
        bool canParse = !c.canParse;
        const ChunkVersion version = ChunkVersion::fromBSON(c.array, &canParse);
        expectReading(c.what, version, canParse, c.text, c.canParse);
    }
}

// Arrays nested depth levels deep, each level's only element "0" the next
// one; the innermost holds the Timestamp of combined. Written directly, so
// that deep nesting costs linear time.
std::string nestedTimestampArrays(int depth, std::uint64_t combined) {
    // The innermost document takes 16 bytes: 4 for its size, 1 for the type, 2 for the name "0"
    // with its NUL, 8 for the Timestamp and 1 for the terminator. Each level around it adds 8:
    // size 4, type 1, name 2, terminator 1. With depth 1 the outer size is therefore 16 + 8 = 24.
    std::string doc;
    // Headers go outermost first, so level counts down and the sizes shrink by 8. The literal is
    // split so that the hex escape does not swallow the "0", and the explicit length 3 keeps the
    // NUL that ends the name.
    for (int level = depth; level > 0; --level)
        doc += le(static_cast<std::int32_t>(16 + 8 * level)) + std::string("\x04" "0\0", 3);
    doc += rawDocument(rawElement('\x11', "0", le(combined)));
    // One terminator for each wrapping level; they can be added together because nothing follows
    // the nested element inside its parent.
    doc.append(static_cast<std::size_t>(depth), '\0');
    return doc;
}

TEST(ChunkVersionTest, NestedArraysReadDownToTheFirstElement) {
    BSONArrayBuilder innerBuilder;
    innerBuilder.appendTimestamp(combinedOf(4, 2)).append(kEpochB);
    const BSONObj inner = innerBuilder.arr();
    // Arrays are documents whose field names are "0", "1", ...
    BSONObjBuilder outerWithEpoch;
    // The inner array carries epoch B and the outer one epoch A, so the text tells which level
    // supplied the epoch.
    outerWithEpoch.appendArray("0", inner).append("1", kEpochA);
    BSONObjBuilder outerWithoutEpoch;
    outerWithoutEpoch.appendArray("0", inner);
    BSONObjBuilder emptyInner;
    emptyInner.appendArray("0", BSONObj()).append("1", kEpochA);

    struct Case {
        const char* what;
        BSONObj array;
        std::string text;
        bool canParse;
    };
    // The counters come from the innermost first element, and an epoch on an outer level overrides
    // one found deeper. When the innermost array is empty the whole reading fails, and the outer
    // epoch A is not kept.
    const std::vector<Case> cases = {
        {"outer epoch wins", outerWithEpoch.obj(), "4|2||0123456789abcdef01234567", true},
        {"inner epoch", outerWithoutEpoch.obj(), "4|2||fedcba9876543210fedcba98", true},
        {"empty inner array", emptyInner.obj(), "0|0||" + kZeroEpoch, false},
    };
    for (const Case& c : cases) {
        bool canParse = !c.canParse;
        const ChunkVersion version = ChunkVersion::fromBSON(c.array, &canParse);
        expectReading(c.what, version, canParse, c.text, c.canParse);
    }
}

TEST(ChunkVersionTest, DeepNestingCostsNoCallStack) {
    // The document is 16 + 8 * 1000000 = 8000016 bytes. A reader that called itself once for each
    // level would need a million stack frames, so fromBSON has to descend in a loop to pass.
    const std::string doc = nestedTimestampArrays(1000000, combinedOf(3, 1));
    bool canParse = false;
    // doc is a named string so that the bytes behind the pointer stay alive during the reading.
    const ChunkVersion version = ChunkVersion::fromBSON(BSONObj(doc.data()), &canParse);
    expectReading("a million levels", version, canParse, "3|1||" + kZeroEpoch, true);
}

TEST(ChunkVersionTest, ReadsTheObjectFormUnderAPrefix) {
    struct Case {
        const char* what;
        BSONObj document;
        std::string prefix;
        std::string text;
        bool canParse;
    };
    // Writes the two fields lastmod and lastmodEpoch; it is a case by itself and also the second
    // half of the document holding both names.
    const BSONObj lastmod = ChunkVersion(5, 3, kEpochA).toBSON("lastmod");
    BSONObjBuilder both;
    both.appendElements(ChunkVersion(1, 0, kEpochA).toBSON("version"));
    both.appendElements(lastmod);
    BSONObjBuilder onlyEpoch;
    onlyEpoch.append("lastmodEpoch", kEpochB);
    BSONObjBuilder unreadableWithEpoch;
    unreadableWithEpoch.append("vWanted", "x").append("vWantedEpoch", kEpochA);
    BSONObjBuilder epochNotAnId;
    epochNotAnId.append("version", 7).append("versionEpoch", "x");
    // An empty prefix looks for "version" first and then "lastmod". Here a readable epoch is
    // enough for success: with vWanted a string and vWantedEpoch an ObjectId the result is 0|0
    // with that epoch and a true flag, unlike the array form, where an unreadable first element
    // fails. An epoch field that is not an ObjectId leaves the epoch zero and does not spoil the
    // counters.
    const std::vector<Case> cases = {
        {"lastmod picked", lastmod, "", "5|3||0123456789abcdef01234567", true},
        {"version before lastmod", both.obj(), "", "1|0||0123456789abcdef01234567", true},
        {"number", DOC("version" << 7), "", "0|7||" + kZeroEpoch, true},
        {"double", DOC("version" << 3.9), "", "0|3||" + kZeroEpoch, true},
        {"epoch alone", onlyEpoch.obj(), "lastmod", "0|0||fedcba9876543210fedcba98", true},
        {"unreadable with epoch", unreadableWithEpoch.obj(), "vWanted", "0|0||0123456789abcdef01234567", true},
        {"epoch not an id", epochNotAnId.obj(), "", "0|7||" + kZeroEpoch, true},
        {"neither field", DOC("a" << 1), "lastmod", "0|0||" + kZeroEpoch, false},
        {"empty prefix, no field", DOC("a" << 1), "", "0|0||" + kZeroEpoch, false},
    };
    for (const Case& c : cases) {
        bool canParse = !c.canParse;
        const ChunkVersion version = ChunkVersion::fromBSON(c.document, c.prefix, &canParse);
        expectReading(c.what, version, canParse, c.text, c.canParse);
        // The overload without a flag must give the same version, including the empty one for
        // documents with neither field.
        EXPECT_EQ(ChunkVersion::fromBSON(c.document, c.prefix).toString(), c.text) << c.what;
    }
}

TEST(ChunkVersionTest, WritesTheObjectFormUnderAPrefix) {
    const ChunkVersion version(3, 2, kEpochA);
    for (const std::string prefix : {"vWanted", ""}) {
        // With an empty prefix the fields are named "version" and "versionEpoch".
        const std::string name = prefix.empty() ? "version" : prefix;
        const BSONObj written = version.toBSON(prefix);
        // ASSERT stops the test here on a wrong count, since the two next() calls below rely on
        // two fields being present.
        ASSERT_EQ(written.nFields(), 2) << prefix;
        BSONObjIterator it(written);
        const BSONElement timestamp = it.next();
        const BSONElement epoch = it.next();
        EXPECT_EQ(timestamp.fieldNameSlice(), name);
        EXPECT_EQ(timestamp.type(), Timestamp);
        // The minor counter is the Timestamp's increment and the major its seconds, so 3|2 shows
        // increment 2 and 3 * 1000 = 3000 milliseconds.
        EXPECT_EQ(timestamp.timestampIncrement(), 2u);
        EXPECT_EQ(timestamp.timestampMillis(), 3000u);
        EXPECT_EQ(epoch.fieldNameSlice(), name + "Epoch");
        EXPECT_EQ(epoch.type(), ObjectId);
        EXPECT_EQ(epoch.oid(), kEpochA);
    }

    BSONObjBuilder epochOnly;
    // Adds the epoch field without the counters, under the same prefix plus "Epoch" naming.
    version.appendEpochTo(epochOnly, "lastmod");
    const BSONObj epochDoc = epochOnly.obj();
    EXPECT_EQ(epochDoc.nFields(), 1);
    EXPECT_EQ(epochDoc.getField("lastmodEpoch").oid(), kEpochA);
}

TEST(ChunkVersionTest, ArrayFormRoundTripsThroughParseBSON) {
    const ChunkVersion version(7, 11, kEpochB);
    const BSONObj array = version.toBSON();
    ASSERT_EQ(array.nFields(), 2);
    EXPECT_EQ(array.getField("0").type(), Timestamp);
    EXPECT_EQ(array.getField("1").type(), ObjectId);

    ChunkVersion parsed;
    std::string errMsg;
    // ASSERT, because the checks below mean nothing if parsing failed. The empty errMsg at the end
    // shows that neither parseBSON nor isValid writes a message on success.
    ASSERT_TRUE(parsed.parseBSON(array, &errMsg));
    EXPECT_EQ(parsed.toString(), version.toString());
    EXPECT_TRUE(parsed.isValid(&errMsg));
    EXPECT_TRUE(errMsg.empty());
}

TEST(ChunkVersionTest, ParseFailureKeepsTheVersionAndSaysWhy) {
    BSONArrayBuilder notAVersion;
    notAVersion.append("x");
    for (const BSONObj& source : {BSONObj(), notAVersion.arr()}) {
        // Starts from a set version, so a parse that cleared or half filled it before failing
        // would show in the text.
        ChunkVersion version(4, 9, kEpochA);
        std::string errMsg;
        EXPECT_FALSE(version.parseBSON(source, &errMsg));
        EXPECT_EQ(errMsg, "Could not parse version structure");
        EXPECT_EQ(version.toString(), "4|9||0123456789abcdef01234567");
    }
}

TEST(ChunkVersionTest, ClearGivesTheEmptyVersion) {
    ChunkVersion version(4, 9, kEpochA);
    version.clear();
    EXPECT_EQ(version.toString(), "0|0||" + kZeroEpoch);
    EXPECT_FALSE(version.isSet());
}

TEST(ChunkVersionTest, ComparisonRules) {
    struct Case {
        const char* what;
        ChunkVersion a;
        ChunkVersion b;
        bool less;
        bool epochCompatible;
        bool writeCompatible;
        bool sameVersion;
    };
    // The order compares the combined numbers as unsigned and disregards epochs: 0|100000 is below
    // 1|0, which is 4294967296, and major -1 is 0xffffffff, so it ranks above major 1. An unset
    // epoch is compatible with a set one, while two different set epochs are not. Write
    // compatibility needs compatible epochs and equal majors; sameVersion needs the minors equal
    // as well.
    const std::vector<Case> cases = {
        {"ordering ignores epochs", ChunkVersion(2, 5, kEpochA), ChunkVersion(2, 9, kEpochB), true, false, false, false},
        {"same major, one unset epoch", ChunkVersion(3, 0, kEpochA), ChunkVersion(3, 7, OID()), true, true, true, false},
        {"same counters, one unset epoch", ChunkVersion(3, 7, kEpochA), ChunkVersion(3, 7, OID()), false, true, true, true},
        {"same counters and epoch", ChunkVersion(3, 7, kEpochA), ChunkVersion(3, 7, kEpochA), false, true, true, true},
        {"major decides before minor", ChunkVersion(0, 100000, kEpochA), ChunkVersion(1, 0, kEpochA), true, true, false, false},
        {"no epochs", ChunkVersion(), ChunkVersion(), false, true, true, true},
        {"unsigned halves", ChunkVersion(1, 0, kEpochA), ChunkVersion(-1, 0, kEpochA), true, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less) << c.what;
        // Greater-than must mirror less-than with the operands swapped, and the two may not both
        // hold for one pair.
        EXPECT_EQ(c.b > c.a, c.less) << c.what;
        EXPECT_FALSE(c.a > c.b && c.a < c.b) << c.what;
        // The compatibility checks are symmetric, so each pair is tried in both orders, for
        // versions and for a bare epoch.
        for (const auto& [x, y] : {std::pair(c.a, c.b), std::pair(c.b, c.a)}) {
            EXPECT_EQ(x.epochCompatible(y), c.epochCompatible) << c.what;
            EXPECT_EQ(x.epochCompatible(y.epoch()), c.epochCompatible) << c.what;
            EXPECT_EQ(x.writeCompatible(y), c.writeCompatible) << c.what;
            EXPECT_EQ(x.sameVersion(y), c.sameVersion) << c.what;
        }
    }
}

TEST(ChunkVersionTest, SetAndIgnoredVersions) {
    EXPECT_FALSE(ChunkVersion().isSet());
    // Being set depends on the counters: an epoch with 0|0 is not enough, and 0|1 without an epoch
    // is.
    EXPECT_FALSE(ChunkVersion(0, 0, kEpochA).isSet());
    EXPECT_TRUE(ChunkVersion(0, 1, OID()).isSet());
    EXPECT_EQ(ChunkVersion::unsharded().toString(), ChunkVersion().toString());

    EXPECT_TRUE(ChunkVersion::isIgnored(ChunkVersion::ignored()));
    EXPECT_FALSE(ChunkVersion::isIgnored(ChunkVersion::unsharded()));
    // Carries the ignored epoch but counter 0|1, so the epoch alone does not make a version
    // ignored.
    EXPECT_FALSE(ChunkVersion::isIgnored(ChunkVersion(1, ChunkVersion::ignored().epoch())));
}

TEST(ChunkVersionTest, BumpsAndANewEpoch) {
    struct Case {
        const char* what;
        void (ChunkVersion::*change)();
        ChunkVersion before;
        std::string after;
    };
    // The minor is bumped inside its own 32 bits. From 4|-1, which stores 0xffffffff, it wraps to
    // 4|0; adding 1 to the combined number would carry into the major and give 5|0. The major
    // wraps from -1 to 0 in the same way, and its bump also resets the minor.
    const std::vector<Case> cases = {
        {"bumpMajor resets the minor", &ChunkVersion::bumpMajor, ChunkVersion(4, 9, kEpochA),
         "5|0||0123456789abcdef01234567"},
        {"bumpMinor keeps the major", &ChunkVersion::bumpMinor, ChunkVersion(4, 9, kEpochA),
         "4|10||0123456789abcdef01234567"},
        {"minor wraps within its half", &ChunkVersion::bumpMinor, ChunkVersion(4, -1, OID()),
         "4|0||" + kZeroEpoch},
        {"major wraps", &ChunkVersion::bumpMajor, ChunkVersion(-1, 3, OID()), "0|0||" + kZeroEpoch},
    };
    for (const Case& c : cases) {
        ChunkVersion version = c.before;
        (version.*c.change)();
        EXPECT_EQ(version.toString(), c.after) << c.what;
    }

    ChunkVersion renewed(4, 9, kEpochA);
    // Renewing zeroes both counters and draws a fresh epoch, neither the unset one nor the old
    // one.
    renewed.renewEpoch();
    EXPECT_EQ(renewed.combined(), 0u);
    EXPECT_NE(renewed.epoch(), OID());
    EXPECT_NE(renewed.epoch(), kEpochA);
    // A bump after renewal gives 1|0 and keeps the new epoch.
    ChunkVersion first = renewed;
    first.bumpMajor();
    EXPECT_EQ(first.toString(), "1|0||" + renewed.epoch().toString());
}

}  // namespace
}  // namespace telvo
