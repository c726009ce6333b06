/*
 * Checks what the option setters accept and refuse at registration. Each case adds an option to an
 * OptionSection, calls a setter on the returned description and passes that call through refusal,
 * which turns a thrown DBException into its message. An empty message therefore means that the
 * setter took its argument. The description's fields are then read directly to see what an
 * accepted or refused call left behind.
 */
#include "telvo/util/options/option_description.h"

#include <functional>

#include <gtest/gtest.h>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/option_section.h"

namespace telvo::optionenvironment {
namespace {

// The message of the DBException a registration throws, empty when none.
std::string refusal(const std::function<void()>& registration) {
    try {
        registration();
    } catch (const DBException& e) {
        // A failed check here counts against the running test, so each refusal also confirms error
        // code 1.
        EXPECT_EQ(1, e.getCode());
        return e.what();
    }
    return "";
}

TEST(OptionDescriptionTest, DefaultAndImplicitValueTypes) {
    OptionSection section;
    OptionDescription& port = section.addOptionChaining("port", "port", OptionType::Int, "");
    EXPECT_EQ("Could not register option \"port\": mismatch between declared type and type of "
              "default value: TypeMismatch Attempting to get Value as type: Int, but Value is of "
              "type: String",
              refusal([&] { port.setDefault(Value("27017")); }));
    // The refused string has not been stored; the option still has no default.
    EXPECT_TRUE(port._defaultValue.isEmpty());

    OptionDescription& number = section.addOptionChaining("n", "n", OptionType::Long, "");
    EXPECT_EQ("", refusal([&] { number.setDefault(Value(std::int32_t(3))); }));
    // Stored as given: an Int stays an Int.
    EXPECT_EQ(OptionType::Int, number._defaultValue.valueType());
    // find also gives npos for an empty message, so this fails when the Double is accepted as well
    // as when the wording differs.
    EXPECT_NE(std::string::npos,
              refusal([&] { number.setImplicit(Value(1.5)); })
                  .find("Value of type: Double is not convertible to type: Long"));

    OptionDescription& flag = section.addOptionChaining("f", "f", OptionType::Switch, "");
    EXPECT_EQ("", refusal([&] { flag.setDefault(Value(false)); }));
    EXPECT_NE("", refusal([&] { flag.setDefault(Value(std::int32_t(0))); }));

    OptionDescription& map = section.addOptionChaining("m", "m", OptionType::StringMap, "");
    // The value has the declared type and is refused all the same: a StringMap option takes no
    // implicit value.
    EXPECT_EQ("Could not register option \"m\": mismatch between declared type and type of "
              "implicit value: InternalError Unrecognized option type: 1",
              refusal([&] { map.setImplicit(Value(StringMap{})); }));
    EXPECT_NE("", refusal([&] { flag.setDefault(Value()); }));
}

// A default and composing exclude each other in whichever order they are set. An option is already
// in the section when its setter throws, so the cases need different names; a repeated one would
// be refused as a duplicate instead.
TEST(OptionDescriptionTest, Composing) {
    OptionSection section;
    EXPECT_EQ("Could not register option \"b\": only options registered as StringVector or "
              "StringMap can be composing",
              refusal([&] { section.addOptionChaining("b", "b", OptionType::Bool, "").composing(); }));
    EXPECT_EQ("Could not register option \"l\": Cannot make an option with an default value "
              "composing",
              refusal([&] {
                  section.addOptionChaining("l", "l", OptionType::StringVector, "")
                      .setDefault(Value(StringVector{"x"}))
                      .composing();
              }));
    EXPECT_EQ("Could not register option \"c\": Cannot register a default value for a composing "
              "option",
              refusal([&] {
                  section.addOptionChaining("c", "c", OptionType::StringVector, "")
                      .composing()
                      .setDefault(Value(StringVector{"x"}));
              }));
}

TEST(OptionDescriptionTest, PositionalRanges) {
    // Positions count from 1 and an end of -1 means no upper limit, so 0 to 1, 2 to 1 and 1 to -2
    // are malformed. The single position 3 to 3 suits an Int, while 1 to 2 spans two values and
    // needs a StringVector. The open range 1 to -1 is accepted even for a Bool.
    const struct {
        OptionType type;
        int start;
        int end;
        const char* failure;
    } cases[] = {
        {OptionType::String, 0, 1,
         "Invalid positional specification:  \"start\": 0, \"end\": 1"},
        {OptionType::String, 2, 1,
         "Invalid positional specification:  \"start\": 2, \"end\": 1"},
        {OptionType::StringVector, 1, -2,
         "Invalid positional specification:  \"start\": 1, \"end\": -2"},
        {OptionType::Int, 3, 3, ""},
        {OptionType::String, 1, 2,
         "Positional range implies that multiple values are allowed, but option is not "
         "registered as type StringVector"},
        {OptionType::StringVector, 1, 2, ""},
        {OptionType::Bool, 1, -1, ""},
    };
    for (const auto& c : cases) {
        // A new section for each case, since a second "p" in the same one would be refused as a
        // duplicate.
        OptionSection section;
        OptionDescription& option = section.addOptionChaining("p", "p", c.type, "");
        std::string message = refusal([&] { option.positional(c.start, c.end); });
        EXPECT_EQ(*c.failure ? "Could not register option \"p\": " + std::string(c.failure) : "",
                  message);
        // OptionSection reads -1 as "not positional", so a refused range leaves the option an
        // ordinary one.
        EXPECT_EQ(*c.failure ? -1 : c.start, option._positionalFrom);
    }
}

TEST(OptionDescriptionTest, RangesAndFormatsNeedTheirTypes) {
    OptionSection section;
    EXPECT_EQ("Could not register option \"s\": only options registered as a numeric type can "
              "have a valid range, but option has type: 6",
              refusal([&] {
                  section.addOptionChaining("s", "s", OptionType::String, "").validRange(0, 1);
              }));
    EXPECT_EQ("Could not register option \"i\": only options registered as a string type can "
              "have a required format, but option has type: 4",
              refusal([&] {
                  section.addOptionChaining("i", "i", OptionType::Int, "").format("x", "x");
              }));

    OptionDescription& port = section.addOptionChaining("port", "port", OptionType::Int, "");
    // The second range joins the first instead of replacing it.
    port.validRange(0, 100).validRange(10, 20);
    ASSERT_EQ(2u, port._constraintList.size());
    OptionDescription copy = port;
    EXPECT_EQ(port._constraintList[0].get(), copy._constraintList[0].get());
    // One handle is held by port and one by copy; copying a description copies the handle, not the
    // constraint.
    EXPECT_EQ(2, port._constraintList[0].use_count());
}

}  // namespace
}  // namespace telvo::optionenvironment
