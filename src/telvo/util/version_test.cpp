/*
 * Checks how version texts become int arrays, how versions are matched, and what the
 * build-information document and the log functions put out. numbersOf turns an array document into
 * a vector, which lets the tests compare whole arrays at once and verifies element types and names
 * on the way. Expectations about the program's own version are derived from releaseVersion and
 * versionArray, so they hold when the release number changes.
 */
#include "telvo/util/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// The numbers of an array document, checking that each is a 32-bit int under
// its index name.
std::vector<int> numbersOf(const BSONObj& array) {
    std::vector<int> numbers;
    BSONObjIterator it(array);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        EXPECT_EQ(NumberInt, e.type());
        // The number is pushed only afterwards, so the size is still the index of this element:
        // "0" for the first, "1" for the second.
        EXPECT_EQ(std::to_string(numbers.size()), e.fieldName());
        numbers.push_back(e.numberInt());
    }
    return numbers;
}

TEST(VersionTest, VersionArrayOfWellFormedTexts) {
    // The last number is the final one: "rc4" gives 4 - 10 = -6. "foo" is skipped but the 5 after
    // it is kept, which makes five numbers, while the empty text leaves the final 0 alone.
    const struct {
        const char* text;
        std::vector<int> numbers;
    } cases[] = {
        {"1.2.3", {1, 2, 3, 0}},
        {"1.2.3-rc4", {1, 2, 3, -6}},
        {"1.2.3-rc0", {1, 2, 3, -10}},
        {"1.2.3-pre", {1, 2, 3, -100}},
        {"1.2.3-pre-", {1, 2, 3, -100}},
        {"1.2.3-beta", {1, 2, 3, 0}},
        {"1.2.3-foo.5", {1, 2, 3, 5, 0}},
        {"010.0x10.3", {8, 16, 3, 0}},  // base 0: octal and hexadecimal parts
        {"", {0}},
        {"7", {7, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.numbers, numbersOf(toVersionArray(c.text)));
    }
}

TEST(VersionTest, MalformedVersionTextsFailVerify) {
    // The expressions repeat the verify conditions in toVersionArray character by character, inner
    // blanks included, so a change there has to be made here too. "rc" fails because nothing is
    // left after its two letters, "-1" because the part before the '-' is empty.
    const struct {
        const char* text;
        const char* expression;
    } cases[] = {
        {"1.2.3-rc", "parseNumberFromString( curPart.substr(2), &num ).isOK()"},
        {"1.2.3-rcx", "parseNumberFromString( curPart.substr(2), &num ).isOK()"},
        {"1..3", "*c == '\\0'"},
        {"-1", "*c == '\\0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(unittest::failsVerify([&] { toVersionArray(c.text); }, c.expression));
    }
}

TEST(VersionTest, ProcessVersionArrayIsTheReleaseVersions) {
    EXPECT_EQ(numbersOf(toVersionArray(releaseVersion)), numbersOf(versionArray));
    EXPECT_EQ(std::string("db version v") + releaseVersion, serverVersionLine());
}

TEST(VersionTest, MatchesMajorVersionComparesTheFirstTwoNumbers) {
    const std::vector<int> own = numbersOf(versionArray);
    // Fatal, because own[0] and own[1] are read next.
    ASSERT_GE(own.size(), 2u);
    const std::string major = std::to_string(own[0]);
    const std::string minor = std::to_string(own[1]);
    // With version 2.5.5 the texts "2.5.0" and "2.5.99-rc3" match, while "2.6.0" and "3.5.0" do
    // not: patch and final number play no part.
    const struct {
        std::string text;
        bool matches;
    } cases[] = {
        {major + "." + minor + ".0", true},
        {major + "." + minor + ".99-rc3", true},
        {major + "." + minor + ".1-pre-", true},
        {major + "." + std::to_string(own[1] + 1) + ".0", false},
        {std::to_string(own[0] + 1) + "." + minor + ".0", false},
        {"", false},
        // One number n gives [n, 0]: a match only for a program at n.0.
        {major, own[1] == 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.matches, matchesMajorVersion(c.text.c_str()));
    }
}

TEST(VersionTest, BuildInfoHasItsThirteenFieldsInOrder) {
    BSONObjBuilder b;
    appendBuildInfo(b);
    const BSONObj info = b.obj();

    const struct {
        const char* name;
        BSONType type;
    } expected[] = {
        {"version", String},        {"gitVersion", String},       {"targetMinOS", String},
        {"OpenSSLVersion", String}, {"sysInfo", String},          {"loaderFlags", String},
        {"compilerFlags", String},  {"allocator", String},        {"versionArray", Array},
        {"javascriptEngine", String}, {"bits", NumberInt},        {"debug", Bool},
        {"maxBsonObjectSize", NumberInt},
    };
    BSONObjIterator it(info);
    for (const auto& field : expected) {
        // Fatal, so that next() is not called past the end when fields are missing.
        ASSERT_TRUE(it.hasMore()) << field.name;
        const BSONElement e = it.next();
        EXPECT_STREQ(field.name, e.fieldName());
        EXPECT_EQ(field.type, e.type()) << field.name;
    }
    // Together with the loop this fixes the exact set of fields: one appended after the last
    // expected name fails here.
    EXPECT_FALSE(it.hasMore());

    EXPECT_EQ(releaseVersion, info.getField("version").String());
    EXPECT_EQ("", info.getField("OpenSSLVersion").String());
    EXPECT_EQ("system", info.getField("allocator").String());
    EXPECT_EQ("V8", info.getField("javascriptEngine").String());
    EXPECT_EQ(64, info.getField("bits").numberInt());
    EXPECT_FALSE(info.getField("debug").boolean());
    EXPECT_EQ(16 * 1024 * 1024, info.getField("maxBsonObjectSize").numberInt());
    // An array is itself a document with index names, so it can be read through embeddedObject()
    // and numbersOf.
    EXPECT_EQ(numbersOf(versionArray), numbersOf(info.getField("versionArray").embeddedObject()));
}

TEST(VersionTest, BuildValuesDescribeThisPlatform) {
    const std::string revision = gitVersion;
    // The fallback of forty zeros in version.cpp passes this check and the next one as well.
    EXPECT_EQ(40u, revision.size());
    EXPECT_EQ(std::string::npos, revision.find_first_not_of("0123456789abcdef")) << revision;
    EXPECT_EQ(0u, std::string(targetMinOS).rfind("Linux", 0)) << targetMinOS;
    // rfind with position 0 can match only at the start, so this is a prefix test. The host text
    // comes first in sysInfo, and the fallback "unknown build host" would fail here.
    EXPECT_EQ(0u, sysInfo.rfind("Linux", 0)) << sysInfo;
    EXPECT_NE(std::string::npos, sysInfo.find(" BOOST_LIB_VERSION=")) << sysInfo;
}

TEST(VersionTest, LogFunctionsWriteOneLineEach) {
    // Created before the calls, since it has to be in place when they log.
    unittest::LogCapture logs;
    logGitVersion();
    logSysInfo();
    logAllocator();
    logTargetMinOS();
    const std::vector<std::string> expected = {
        std::string("git version: ") + gitVersion,
        "build info: " + sysInfo,
        "allocator: system",
        "targetMinOS: " + targetMinOS,
    };
    // Comparing the whole vector also catches extra lines and a changed order.
    EXPECT_EQ(expected, logs.lines());
}

}  // namespace
}  // namespace telvo
