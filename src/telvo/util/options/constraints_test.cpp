/*
 * Exercises the constraints on small environments and compares failure texts in full, so rewording
 * a message in a constraint breaks these tests. Most tests call check directly on an environment
 * they have just filled. The last one goes through Environment::validate and set instead, because
 * immutability depends on a value remembered from an earlier check.
 */
#include "telvo/util/options/constraints.h"

#include <gtest/gtest.h>

#include "telvo/util/options/environment.h"

namespace telvo::optionenvironment {
namespace {

// Since validate is not called here, set stores the value without running a constraint, so a test
// can prepare values that a validated environment would refuse.
Environment withValue(const Key& key, const Value& value) {
    Environment env;
    env.set(key, value);
    return env;
}

// Both bounds belong to the range: 0 and 65535 pass, 65536 and -1 fail. A string or a double is
// refused for its type even when its number would fit, as with "80" and 2.0.
TEST(ConstraintsTest, NumericRange) {
    const struct {
        Value value;
        const char* failure;  // empty when the value passes
    } cases[] = {
        {Value(std::int32_t(0)), ""},
        {Value(std::int32_t(65535)), ""},
        {Value(Long32(100)), ""},
        {Value(std::int32_t(65536)),
         "Error: Attempting to set port to value: 65536 which is out of range: (0,65535)"},
        {Value(std::int32_t(-1)),
         "Error: Attempting to set port to value: -1 which is out of range: (0,65535)"},
        {Value("80"), "Error: port is of type: String but must be of a numeric type."},
        {Value(2.0), "Error: port is of type: Double but must be of a numeric type."},
    };
    for (const auto& c : cases) {
        NumericKeyConstraint range("port", 0, 65535);
        Status status = range.check(withValue("port", c.value));
        EXPECT_EQ(c.failure, status.reason()) << c.value.toString();
        // An empty expected text begins with its terminating zero, so dereferencing it gives false
        // and OK is expected; the other texts call for BadValue.
        EXPECT_EQ(*c.failure ? ErrorCode::BadValue : ErrorCode::OK, status.code());
    }
    // An unset key satisfies the range, so the constraint can sit on an option that may be left
    // out.
    NumericKeyConstraint range("port", 0, 65535);
    EXPECT_TRUE(range.check(Environment()).isOK());
}

TEST(ConstraintsTest, ExclusionAndRequirementCountDefaults) {
    MutuallyExclusiveKeyConstraint exclusive("a", "b");
    RequiresOtherKeyConstraint required("a", "b");

    Environment onlyA = withValue("a", Value(true));
    EXPECT_TRUE(exclusive.check(onlyA).isOK());
    EXPECT_EQ("b is required when a is specified", required.check(onlyA).reason());

    // Giving b merely a default reverses both outcomes: the exclusion now fails and the
    // requirement is met.
    Environment bDefault = withValue("a", Value(true));
    bDefault.setDefault("b", Value("x"));
    EXPECT_EQ("b is not allowed when a is specified", exclusive.check(bDefault).reason());
    EXPECT_TRUE(required.check(bDefault).isOK());

    // With a unset the requirement is dormant, so b may stand alone.
    EXPECT_TRUE(required.check(withValue("b", Value(true))).isOK());
}

TEST(ConstraintsTest, FormatMatchesTheWholeString) {
    const struct {
        const char* pattern;
        Value value;
        bool passes;
    } cases[] = {
        {"[0-9]+", Value("123"), true},
        {"[0-9]+", Value("12a"), false},
        {"[0-9]+", Value(""), false},
        // Alternations are anchored as a whole, not only at their ends.
        {"(:?syslog)|(:?file)", Value("file"), true},
        {"(:?syslog)|(:?file)", Value("syslog"), true},
        {"(:?syslog)|(:?file)", Value("syslogx"), false},
        {"(:?syslog)|(:?file)", Value("xfile"), false},
        {"(unclosed", Value("(unclosed"), false},
    };
    // The pattern "(unclosed" does not compile; the check then reports the ordinary format
    // failure, even though the value is the same text as the pattern.
    for (const auto& c : cases) {
        StringFormatKeyConstraint format("dest", c.pattern, "(syslog/file)");
        Status status = format.check(withValue("dest", c.value));
        EXPECT_EQ(c.passes, status.isOK()) << c.pattern << " " << c.value.toString();
        if (!c.passes) {
            EXPECT_EQ("dest must be a string of the format: (syslog/file)", status.reason());
        }
    }
    StringFormatKeyConstraint format("dest", "[0-9]+", "digits");
    // A value of another type fails with the getter's text attached instead of the display format,
    // so a wrong type can be told from a wrong format.
    Status notString = format.check(withValue("dest", Value(std::int32_t(5))));
    EXPECT_EQ(ErrorCode::BadValue, notString.code());
    EXPECT_EQ("dest could not be read as a string: Attempting to get Value as type: string, but "
              "Value is of type: Int",
              notString.reason());
    EXPECT_TRUE(format.check(Environment()).isOK());
}

TEST(ConstraintsTest, ImmutableKeyThroughValidation) {
    ImmutableKeyConstraint immutable("k");
    Environment env;
    env.addKeyConstraint(&immutable);
    env.set("k", Value(std::int32_t(5)));
    // This validation makes the constraint remember 5 and switches on re-checking. Setting 5 again
    // therefore passes, while 6 is refused and rolled back.
    ASSERT_TRUE(env.validate().isOK());
    EXPECT_TRUE(env.set("k", Value(std::int32_t(5))).isOK());
    Status changed = env.set("k", Value(std::int32_t(6)));
    EXPECT_EQ("Error: k is immutable once set", changed.reason());
    EXPECT_EQ(5, env["k"].as<std::int32_t>());

    // An unset key passes the range and format checks but fails this one.
    ImmutableKeyConstraint unset("k");
    Environment empty;
    empty.addKeyConstraint(&unset);
    Status status = empty.validate();
    EXPECT_EQ(ErrorCode::NoSuchKey, status.code());
    EXPECT_EQ("Value not found for key: k", status.reason());
}

}  // namespace
}  // namespace telvo::optionenvironment
