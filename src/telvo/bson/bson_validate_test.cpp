#include "telvo/bson/bson_validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

using namespace bson_test;

Status validate(const std::string& bytes) {
    return validateBSON(bytes.data(), bytes.size());
}

const char kUnknownId[] = " in object with unknown _id";

TEST(ValidateBSONTest, Reasons) {
    const std::string emptyDoc("\x05\x00\x00\x00\x00", 5);
    const std::string intElement = rawElement(NumberInt, "a", le(1));
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;  // empty: valid
    } cases[] = {
        {"four bytes", std::string(4, '\0'), "bson data has to be at least 5 bytes"},
        {"empty document", emptyDoc, ""},
        {"trailing bytes ignored", emptyDoc + std::string(95, 'x'), ""},
        {"size word 6, end marker fifth", le(6) + std::string(1, '\0'),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"nested size word cut", le(9) + rawElement(Object, "o", "") + std::string(2, '\0'),
         std::string("bson size is larger than buffer size") + kUnknownId},
        {"int with end marker cut", le(12) + intElement, std::string("invalid bson") + kUnknownId},
        {"int", rawDocument(intElement), ""},
        {"string length 0", rawDocument(rawElement(String, "s", le(0) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"string length negative", rawDocument(rawElement(String, "s", le(-1) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"string not terminated", rawDocument(rawElement(String, "s", le(2) + "ab")),
         std::string("not null terminated string") + kUnknownId},
        {"bad type", rawDocument(rawElement('\x13', "a", "")), std::string("invalid bson type") + kUnknownId},
        {"name without end", le(8) + "\x10" "abc", std::string("no end of c-string") + kUnknownId},
        {"bindata negative", rawDocument(rawElement(BinData, "b", le(-1) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"dbref id cut", le(15) + rawElement(DBRef, "r", le(1) + '\0') + "ab",
         std::string("invalid bson") + kUnknownId},
        {"regex", rawDocument(rawElement(RegEx, "r", std::string("a\0i\0", 4))), ""},
    };
    for (const auto& c : cases) {
        const Status status = validate(c.bytes);
        if (c.reason.empty()) {
            EXPECT_TRUE(status.isOK()) << c.what << ": " << status.reason();
        } else {
            EXPECT_EQ(ErrorCode::InvalidBSON, status.code()) << c.what;
            EXPECT_EQ(c.reason, status.reason()) << c.what;
        }
    }
}

TEST(ValidateBSONTest, ReasonNamesTheTopLevelId) {
    const std::string withId = rawDocument(rawElement(NumberInt, "_id", le(1)) + rawElement('\x13', "x", ""));
    EXPECT_EQ("invalid bson type in object with _id: 1", validate(withId).reason());

    // A failure inside the _id itself, before it is known whole.
    const std::string insideId = rawDocument(rawElement(Object, "_id", rawDocument(rawElement('\x13', "x", ""))));
    EXPECT_EQ(std::string("invalid bson type") + kUnknownId, validate(insideId).reason());

    // Only a top-level _id counts.
    const std::string nested = rawDocument(rawElement(
        Object, "sub", rawDocument(rawElement(NumberInt, "_id", le(1)) + rawElement('\x13', "x", ""))));
    EXPECT_EQ(std::string("invalid bson type") + kUnknownId, validate(nested).reason());

    // A DBRef _id cut short inside its 12-byte id: the bytes after the end
    // are never read, and the id, never validated whole, is not shown.
    const std::string cutRef = le(20) + rawElement(DBRef, "_id", le(2) + std::string("a\0", 2) + "abc");
    const std::unique_ptr<char[]> exact(new char[cutRef.size()]);
    std::memcpy(exact.get(), cutRef.data(), cutRef.size());
    const Status cut = validateBSON(exact.get(), cutRef.size());
    EXPECT_EQ(std::string("invalid bson") + kUnknownId, cut.reason());

    // A whole DBRef _id is named.
    const std::string wholeRef = rawDocument(rawElement(DBRef, "_id", le(2) + std::string("a\0", 2) +
                                                        std::string(12, '\x01')) +
                                             rawElement('\x13', "x", ""));
    EXPECT_EQ(0u, validate(wholeRef).reason().find("invalid bson type in object with _id: DBRef("))
        << validate(wholeRef).reason();

    // A string _id shows in full.
    const std::string stringId = rawDocument(rawElement(String, "_id", le(3) + std::string("ab\0", 3)) +
                                             rawElement(String, "s", le(0) + '\0'));
    EXPECT_EQ("invalid bson in object with _id: \"ab\"", validate(stringId).reason());
}

TEST(ValidateBSONTest, CodeWScope) {
    BSONObjBuilder b;
    b.appendCodeWScope("c", "f()", BSONObj());
    const BSONObj good = b.obj();
    EXPECT_TRUE(validateBSON(good.bytes(), good.objsize()).isOK());

    // The outer length one more than its contents.
    std::string bad(good.bytes(), good.objsize());
    const std::size_t totalOffset = 4 + 1 + 2;
    bad[totalOffset] = static_cast<char>(bad[totalOffset] + 1);
    bad[0] = static_cast<char>(bad[0] + 1);
    bad.insert(bad.size() - 1, 1, '\0');
    EXPECT_EQ(std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId,
              validate(bad).reason());
}

TEST(ValidateBSONTest, DeepNestingCostsNoCallStack) {
    const int depth = 1000000;
    std::string doc = deeplyNested(depth);
    EXPECT_TRUE(validate(doc).isOK());
    doc[static_cast<std::size_t>(depth) * 7] = 6;  // the innermost document's size word
    EXPECT_EQ(std::string("bson length doesn't match what we found") + kUnknownId, validate(doc).reason());
}

TEST(ValidateBSONTest, AnIdTooDeepForTheFullTextIsStillReported) {
    const std::string deepId = deeplyNested(150);
    const std::string doc = rawDocument(rawElement(Object, "_id", deepId) + rawElement('\x13', "x", ""));
    const Status status = validate(doc);
    EXPECT_EQ(0u, status.reason().find("invalid bson type in object with _id: { a: { a: "));
    EXPECT_NE(std::string::npos, status.reason().find("..."));
}

}  // namespace
}  // namespace telvo
