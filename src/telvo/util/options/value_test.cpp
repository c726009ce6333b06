#include "telvo/util/options/value.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/option_description.h"

namespace telvo::optionenvironment {
namespace {

TEST(OptionValueTest, TypedReadsConvertOnlyWhereAllowed) {
    std::int32_t i = 0;
    Long32 l;
    std::uint64_t ull = 0;
    std::uint32_t u = 0;
    double d = 0;

    EXPECT_TRUE(Value(std::int32_t(7)).get(&l).isOK());
    EXPECT_EQ(7, l.value);
    EXPECT_TRUE(Value(std::uint32_t(9)).get(&ull).isOK());
    EXPECT_EQ(9u, ull);

    Status longAsInt = Value(Long32(5)).get(&i);
    EXPECT_EQ(ErrorCode::TypeMismatch, longAsInt.code());
    EXPECT_EQ("Attempting to get Value as type: Int, but Value is of type: Long",
              longAsInt.reason());
    EXPECT_EQ("Value of type: Double is not convertible to type: Long",
              Value(2.5).get(&l).reason());
    EXPECT_EQ("Value of type: Int is not convertible to type: UnsignedLongLong",
              Value(std::int32_t(1)).get(&ull).reason());
    EXPECT_FALSE(Value(2.0).get(&i).isOK());
    EXPECT_FALSE(Value(std::uint64_t(1)).get(&u).isOK());
    EXPECT_FALSE(Value(true).get(&i).isOK());
    EXPECT_FALSE(Value(std::int32_t(1)).get(&d).isOK());
    EXPECT_EQ("Attempting to get Value as type: string, but Value is of type: Int",
              Value(std::int32_t(1)).get(static_cast<std::string*>(nullptr)).reason());
    // A refused read leaves the destination alone.
    i = 42;
    EXPECT_FALSE(Value("x").get(&i).isOK());
    EXPECT_EQ(42, i);
}

TEST(OptionValueTest, AsThrowsWithTheStatusText) {
    try {
        Value().as<double>();
        FAIL();
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(17114, e.getCode());
        EXPECT_STREQ("failed to extract typed value from Value container: TypeMismatch "
                     "Attempting to get Value as type: Double, but Value is of type: None",
                     e.what());
    }
    EXPECT_EQ("abc", Value("abc").as<std::string>());
}

// A Value's tag is the type an option is declared with, so each Value serves
// as the default of an option declared with its own tag.
TEST(OptionValueTest, TagsAreTheDeclaredOptionTypes) {
    static_assert(std::is_same_v<Value::Type, OptionType>);
    const struct {
        Value value;
        OptionType type;
        const char* name;
    } cases[] = {
        {Value(StringVector{"a"}), OptionType::StringVector, "StringVector"},
        {Value(true), OptionType::Bool, "Bool"},
        {Value(2.5), OptionType::Double, "Double"},
        {Value(std::int32_t(1)), OptionType::Int, "Int"},
        {Value(Long32(1)), OptionType::Long, "Long"},
        {Value("s"), OptionType::String, "String"},
        {Value(std::uint64_t(1)), OptionType::UnsignedLongLong, "UnsignedLongLong"},
        {Value(std::uint32_t(1)), OptionType::Unsigned, "Unsigned"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type, c.value.valueType()) << c.name;
        EXPECT_EQ(c.name, c.value.typeToString());
        EXPECT_TRUE(checkValueType(c.type, c.value).isOK()) << c.name;
    }
    EXPECT_EQ(OptionType::StringMap, Value(StringMap{}).valueType());
    EXPECT_EQ(OptionType::None, Value().valueType());
    EXPECT_EQ("None", Value().typeToString());
}

TEST(OptionValueTest, TextForms) {
    const struct {
        Value value;
        const char* text;
    } cases[] = {
        {Value(StringVector{"a", "b"}), "a,b"},
        {Value(StringVector{}), ""},
        {Value(StringMap{{"l", "w"}, {"k", "v"}}), "k:v,l:w"},
        {Value(true), "1"},
        {Value(false), "0"},
        {Value(2.5), "2.5"},
        {Value(std::int32_t(-3)), "-3"},
        {Value(Long32(-2147483647 - 1)), "-2147483648"},
        {Value("s"), "s"},
        {Value(std::uint64_t(18446744073709551615ULL)), "18446744073709551615"},
        {Value(std::uint32_t(4000000000u)), "4000000000"},
        {Value(), "(not set)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.value.toString()) << c.value.typeToString();
}

TEST(OptionValueTest, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Value(nan).equal(Value(nan)));
    EXPECT_TRUE(Value(0.0).equal(Value(-0.0)));
    EXPECT_TRUE(Value().equal(Value()));
    EXPECT_FALSE(Value(std::int32_t(1)).equal(Value(Long32(1))));
    EXPECT_TRUE(Value(StringMap{{"a", "1"}}).equal(Value(StringMap{{"a", "1"}})));
    EXPECT_FALSE(Value(StringVector{"a"}).equal(Value(StringVector{"a", "b"})));
    EXPECT_FALSE(Value("").isEmpty());
    EXPECT_EQ(typeid(void), Value().type());
}

}  // namespace
}  // namespace telvo::optionenvironment
