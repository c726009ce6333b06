/*
 * Checks the extraction functions against small documents, parsed from shell text or built with
 * withDouble. The cases cover missing, mistyped and inexact fields, the wording of the reasons,
 * and whether the caller's variable is changed. Where many inputs share one check they sit in a
 * table of rows with the expected code and value, and a failing row prints its document.
 */
#include "telvo/bson/bson_extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

BSONObj withDouble(double value) {
    BSONObjBuilder b;
    b.append("a", value);
    return b.obj();
}

TEST(BSONExtractTest, MissingFieldsAndOnlyTopLevelNames) {
    // Only a top-level field named a may match: neither the nested a in the second document nor
    // the dotted name in the third counts.
    for (const char* document : {"{ }", "{ x: { a: 1 } }", "{ 'x.a': 1 }"}) {
        const BSONObj object = shellDoc(document);
        BSONElement e;
        const Status status = bsonExtractField(object, "a", &e);
        EXPECT_EQ(ErrorCode::NoSuchKey, status.code()) << document;
        EXPECT_EQ("Missing expected field \"a\"", status.reason());
        EXPECT_TRUE(e.eoo());
    }
    // A dotted name is no path: x.a does not lead into x, but it does find a field whose own name
    // is x.a.
    BSONElement e;
    EXPECT_EQ(ErrorCode::NoSuchKey, bsonExtractField(shellDoc("{ x: { a: 1 } }"), "x.a", &e).code());
    EXPECT_TRUE(bsonExtractField(shellDoc("{ 'x.a': 1 }"), "x.a", &e).isOK());
}

TEST(BSONExtractTest, TypedFieldKeepsTheElementOnMismatch) {
    const BSONObj document = shellDoc("{ a: 5 }");
    BSONElement e;
    const Status status = bsonExtractTypedField(document, "a", String, &e);
    EXPECT_EQ(ErrorCode::TypeMismatch, status.code());
    EXPECT_EQ("\"a\" had the wrong type. Expected String, found NumberInt32", status.reason());
    EXPECT_EQ(NumberInt, e.type());

    bool flag = false;
    EXPECT_TRUE(bsonExtractBooleanField(shellDoc("{ a: true }"), "a", &flag).isOK());
    EXPECT_TRUE(flag);
    // Without a default the boolean reader is strict, so the number 1 is refused here although the
    // defaulting form takes numbers.
    EXPECT_EQ(ErrorCode::TypeMismatch, bsonExtractBooleanField(shellDoc("{ a: 1 }"), "a", &flag).code());
    std::string text;
    EXPECT_TRUE(bsonExtractStringField(shellDoc("{ a: 'hi' }"), "a", &text).isOK());
    EXPECT_EQ("hi", text);
}

TEST(BSONExtractTest, BooleanWithDefault) {
    const struct {
        BSONObj document;
        ErrorCode::Error code;
        bool value;
    } rows[] = {
        {shellDoc("{ a: 0 }"), ErrorCode::OK, false},
        {shellDoc("{ a: 2.5 }"), ErrorCode::OK, true},
        {shellDoc("{ a: NumberLong(0) }"), ErrorCode::OK, false},
        {shellDoc("{ a: false }"), ErrorCode::OK, false},
        {withDouble(std::nan("")), ErrorCode::OK, true},
        {shellDoc("{ }"), ErrorCode::OK, true},
        {shellDoc("{ a: null }"), ErrorCode::TypeMismatch, false},
    };
    for (const auto& row : rows) {
        // Starts as the opposite of what the row expects, so a call that returns OK without
        // writing the value fails the check.
        bool value = !row.value;
        const Status status = bsonExtractBooleanFieldWithDefault(row.document, "a", true, &value);
        EXPECT_EQ(row.code, status.code()) << row.document.toString();
        if (status.isOK()) {
            EXPECT_EQ(row.value, value) << row.document.toString();
        } else {
            // The only row that fails is the null one, so the type in the reason can be fixed.
            EXPECT_EQ("Expected boolean or number type for field \"a\", found NULL", status.reason());
        }
    }
}

TEST(BSONExtractTest, StringWithDefaultOnlyWhenAbsent) {
    std::string text = "unchanged";
    EXPECT_EQ(ErrorCode::TypeMismatch,
              bsonExtractStringFieldWithDefault(shellDoc("{ a: 5 }"), "a", "dflt", &text).code());
    EXPECT_TRUE(bsonExtractStringFieldWithDefault(shellDoc("{ }"), "a", "dflt", &text).isOK());
    EXPECT_EQ("dflt", text);
}

TEST(BSONExtractTest, IntegerField) {
    // Exactly 2^63, a power of two and so exact as a double. Its negative is the smallest 64-bit
    // integer and must pass, while the positive value is one past the largest and must fail.
    const double twoTo63 = 9223372036854775808.0;
    const struct {
        BSONObj document;
        ErrorCode::Error code;
        long long value;
    } rows[] = {
        {withDouble(3.0), ErrorCode::OK, 3},
        {withDouble(-3.0), ErrorCode::OK, -3},
        {withDouble(-twoTo63), ErrorCode::OK, std::numeric_limits<long long>::min()},
        {shellDoc("{ a: NumberLong(9223372036854775807) }"), ErrorCode::OK,
         std::numeric_limits<long long>::max()},
        {shellDoc("{ a: -7 }"), ErrorCode::OK, -7},
        {withDouble(1.5), ErrorCode::BadValue, 0},
        {withDouble(std::nan("")), ErrorCode::BadValue, 0},
        {withDouble(1e19), ErrorCode::BadValue, 0},
        {withDouble(twoTo63), ErrorCode::BadValue, 0},
        {withDouble(-1e19), ErrorCode::BadValue, 0},
        {withDouble(std::numeric_limits<double>::infinity()), ErrorCode::BadValue, 0},
        {shellDoc("{ a: 'x' }"), ErrorCode::TypeMismatch, 0},
        {shellDoc("{ }"), ErrorCode::NoSuchKey, 0},
    };
    for (const auto& row : rows) {
        // 42 is no row's expected value, so finding it afterwards shows that a failed call left
        // the variable alone.
        long long value = 42;
        const Status status = bsonExtractIntegerField(row.document, "a", &value);
        EXPECT_EQ(row.code, status.code()) << row.document.toString();
        EXPECT_EQ(status.isOK() ? row.value : 42, value) << row.document.toString();
    }
    long long value;
    const Status fraction = bsonExtractIntegerField(withDouble(1.5), "a", &value);
    EXPECT_EQ("Expected field \"a\" to have a value exactly representable as a 64-bit integer, but found a: 1.5",
              fraction.reason());
    EXPECT_EQ("Expected field \"a\" to have numeric type, but found String",
              bsonExtractIntegerField(shellDoc("{ a: 'x' }"), "a", &value).reason());
}

TEST(BSONExtractTest, IntegerWithDefaultOnlyWhenAbsent) {
    long long value = 0;
    EXPECT_TRUE(bsonExtractIntegerFieldWithDefault(shellDoc("{ }"), "a", 9, &value).isOK());
    EXPECT_EQ(9, value);
    // 0.5 and true are present fields, so their errors must come through instead of the default 9.
    EXPECT_EQ(ErrorCode::BadValue, bsonExtractIntegerFieldWithDefault(withDouble(0.5), "a", 9, &value).code());
    EXPECT_EQ(ErrorCode::TypeMismatch,
              bsonExtractIntegerFieldWithDefault(shellDoc("{ a: true }"), "a", 9, &value).code());
}

}  // namespace
}  // namespace telvo
