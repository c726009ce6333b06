/*
 * Checks how an environment looks up, refuses, rolls back and renders its values. The rendering
 * tests pass the document through describe, which flattens it to text with type names, so an int,
 * a long and a double of equal value are told apart. The other tests read back through get, count
 * and the index operator to see what a call left behind.
 */
#include "telvo/util/options/environment.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/constraints.h"

namespace telvo::optionenvironment {
namespace {

// "name:type" for each element, sub-documents in braces, so that a test
// sees element types as well as values.
std::string describe(const BSONObj& obj) {
    std::string text;
    BSONObjIterator it(obj);
    while (it.hasMore()) {
        BSONElement e = it.next();
        // The separator is added before every element except the first, so an empty document gives
        // an empty string.
        if (!text.empty())
            text += ",";
        text += std::string(e.fieldName()) + ":";
        switch (e.type()) {
            case telvo::Object:
                text += "{" + describe(e.embeddedObject()) + "}";
                break;
            case telvo::Array:
                // Array elements carry their index as field name, so the list p, q is described as
                // [0:'p',1:'q'].
                text += "[" + describe(e.embeddedObject()) + "]";
                break;
            case telvo::String:
                text += "'" + e.str() + "'";
                break;
            case telvo::NumberInt:
                text += "int " + std::to_string(e.numberInt());
                break;
            case telvo::NumberLong:
                text += "long " + std::to_string(e.numberLong());
                break;
            case telvo::NumberDouble:
                text += "double " + std::to_string(e.numberDouble());
                break;
            case telvo::Bool:
                text += e.boolean() ? "true" : "false";
                break;
            default:
                // A type without a case above shows up as its number, so an unexpected element
                // makes the comparison fail visibly.
                text += "type " + std::to_string(e.type());
        }
    }
    return text;
}

TEST(EnvironmentTest, ExplicitValuesHideDefaults) {
    Environment env;
    // A default alone is enough for count and for reading; the explicit 5 set below then takes
    // precedence.
    ASSERT_TRUE(env.setDefault("port", Value(std::int32_t(27017))).isOK());
    EXPECT_TRUE(env.count("port"));
    EXPECT_EQ(27017, env["port"].as<std::int32_t>());
    ASSERT_TRUE(env.set("port", Value(std::int32_t(5))).isOK());
    EXPECT_EQ(5, env["port"].as<std::int32_t>());

    EXPECT_FALSE(env.count("nope"));
    EXPECT_TRUE(env["nope"].isEmpty());
    Value missing;
    Status status = env.get("nope", &missing);
    EXPECT_EQ(ErrorCode::NoSuchKey, status.code());
    EXPECT_EQ("Value not found for key: nope", status.reason());
}

TEST(EnvironmentTest, TypedGetReportsMismatchAsNoSuchKey) {
    Environment env;
    ASSERT_TRUE(env.set("a", Value("text")).isOK());
    StringVector list;
    // The key exists but holds a string, so the plain get succeeds and the typed read fails. The
    // expected text quotes the read's own TypeMismatch inside the NoSuchKey failure.
    Status status = env.get("a", &list);
    EXPECT_EQ(ErrorCode::NoSuchKey, status.code());
    EXPECT_EQ("Error getting value for key: \"a\": TypeMismatch Attempting to get Value as type: "
              "StringVector, but Value is of type: String",
              status.reason());
}

TEST(EnvironmentTest, SettingRefusals) {
    Environment env;
    EXPECT_EQ("Attempted to add an empty value", env.set("a", Value()).reason());
    EXPECT_EQ("Attempted to set an empty default value", env.setDefault("a", Value()).reason());
    // A Value holding an empty string is not an empty Value, so it is accepted as a default.
    EXPECT_TRUE(env.setDefault("a", Value("")).isOK());
    // Validation passes with no constraints registered, and that alone is enough to close the door
    // on new defaults.
    ASSERT_TRUE(env.validate().isOK());
    Status late = env.setDefault("b", Value("x"));
    EXPECT_EQ(ErrorCode::InternalError, late.code());
    EXPECT_EQ("Attempted to set a default value after calling validate", late.reason());
}

TEST(EnvironmentTest, ChangesAfterValidationAreCheckedAndUndone) {
    NumericKeyConstraint range("port", 0, 65535);
    Environment env;
    env.addKeyConstraint(&range);
    // Passes although port is unset, because the range ignores a missing key. From here on each
    // set is checked.
    ASSERT_TRUE(env.validate().isOK());

    // Before: no value at all; a refused set must leave it absent.
    EXPECT_EQ(ErrorCode::BadValue, env.set("port", Value(std::int32_t(70000))).code());
    EXPECT_FALSE(env.count("port"));

    ASSERT_TRUE(env.set("port", Value(std::int32_t(10))).isOK());
    Environment other;
    // The other environment has not been validated, so it accepts -1 without complaint.
    ASSERT_TRUE(other.set("port", Value(std::int32_t(-1))).isOK());
    ASSERT_TRUE(other.set("extra", Value("x")).isOK());
    // The value of extra breaks no rule by itself, but it arrives in the same batch as the bad
    // port and is rolled back with it.
    EXPECT_EQ(ErrorCode::BadValue, env.setAll(other).code());
    EXPECT_EQ(10, env["port"].as<std::int32_t>());
    EXPECT_FALSE(env.count("extra"));
}

// Dots become nesting: "a.x" and "a.y.z" share the sub-document a, and z sits one level deeper in
// y. The empty string is rendered as true, and 5000000000, too large for an int, is expected as a
// double.
TEST(EnvironmentTest, RendersNestedDocument) {
    Environment env;
    env.set("a.x", Value(std::int32_t(1)));
    env.set("a.y.z", Value("s"));
    env.set("b", Value(""));
    env.set("c", Value(std::uint64_t(5000000000ULL)));
    env.setDefault("d", Value("defaults are not rendered"));
    EXPECT_EQ("a:{x:int 1,y:{z:'s'}},b:true,c:double 5000000000.000000", describe(env.toBSON()));
}

TEST(EnvironmentTest, RendersEveryType) {
    // The table fixes the element type chosen for each number: the Long -7 shrinks to an int,
    // 3000000000 becomes a double and 2^41 a long. The string map comes out in key order, l before
    // m, although it was given the other way round.
    const struct {
        Value value;
        const char* expected;
    } cases[] = {
        {Value(Long32(-7)), "k:int -7"},
        {Value(std::uint32_t(3000000000u)), "k:double 3000000000.000000"},
        {Value(std::uint64_t(1ULL << 41)), "k:long 2199023255552"},
        // Beyond the signed range: no wrap into a negative number.
        {Value(std::uint64_t(18446744073709551615ULL)), "k:double 18446744073709551616.000000"},
        {Value(2.5), "k:double 2.500000"},
        {Value(false), "k:false"},
        {Value(StringVector{"p", "q"}), "k:[0:'p',1:'q']"},
        {Value(StringMap{{"m", "1"}, {"l", "2"}}), "k:{l:'2',m:'1'}"},
    };
    for (const auto& c : cases) {
        Environment env;
        env.set("k", c.value);
        EXPECT_EQ(c.expected, describe(env.toBSON()));
    }
}

// The character '-' sorts just before '.', so "a-" stands between "a" and "a.b" in the map and
// must not disturb the handling of the keys under a. A trailing dot as in "x." leaves an empty
// field name inside x, and a leading dot as in ".y" gives a section with an empty name, which
// sorts first.
TEST(EnvironmentTest, RendersEdgeKeysWithUniqueNames) {
    Environment env;
    env.set("a", Value(std::int32_t(1)));
    env.set("a-", Value(std::int32_t(2)));
    env.set("a.b", Value(std::int32_t(3)));
    env.set("a.c.d", Value(std::int32_t(4)));
    env.set("x.", Value(std::int32_t(5)));
    env.set(".y", Value(std::int32_t(6)));
    // "a" keeps its own value; the dotted keys under it keep their names.
    EXPECT_EQ(":{y:int 6},a:int 1,a-:int 2,a.b:int 3,a.c.d:int 4,x:{:int 5}",
              describe(env.toBSON()));
}

}  // namespace
}  // namespace telvo::optionenvironment
