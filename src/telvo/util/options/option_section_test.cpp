/*
 * Checks OptionSection from registration through to the texts and lists built from it. The cases
 * cover duplicate names, the layout of positional options, the filters behind the help text, and
 * how options, defaults and constraints of subsections are gathered. Failures of the positional
 * and help methods are observed through the returned string, since those methods put the error
 * into the text instead of returning a Status.
 */
#include "telvo/util/options/option_section.h"

#include <gtest/gtest.h>

#include "telvo/foundation/assert_util.h"

namespace telvo::optionenvironment {
namespace {

TEST(OptionSectionTest, DuplicateNamesInOneSection) {
    OptionSection section;
    section.addOptionChaining("a", "a", OptionType::Int, "");
    try {
        section.addOptionChaining("a", "b", OptionType::Int, "");
        // Reached only when the duplicate was accepted; it ends the test.
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ("Attempted to register option with duplicate dottedName: a", e.what());
    }
    try {
        section.addOptionChaining("c", "a", OptionType::Int, "");
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ("Attempted to register option with duplicate singleName: a", e.what());
    }
    // Two empty single names may stand side by side in one section.
    section.addOptionChaining("y1", "", OptionType::Int, "").setSources(YamlFile);
    section.addOptionChaining("y2", "", OptionType::Int, "").setSources(YamlFile);
    section.addOptionChaining("port", "port", OptionType::Int, "");
    // Accepted next to "port", because the whole string including the alias is compared.
    section.addOptionChaining("port2", "port,p", OptionType::Int, "");

    OptionSection sub("sub");
    sub.addOptionChaining("a", "a", OptionType::Int, "");
    // Duplicates are looked for within one section only, so a subsection may repeat "a".
    EXPECT_TRUE(section.addSection(sub).isOK());
}

TEST(OptionSectionTest, PositionalLayouts) {
    // In order: a fixed option followed by an open one, registration in reverse, a gap at 2, an
    // overlap at 2, and an open range with another option behind it. The options are named p0 and
    // p1 after their place in the list, which is how "p1" gets into the overlap message.
    const struct {
        std::vector<std::pair<int, int>> ranges;  // registered in this order
        const char* failure;
    } cases[] = {
        {{{1, 1}, {2, -1}}, ""},
        {{{2, 2}, {1, 1}}, ""},
        {{{1, 1}, {3, 3}}, "Did not find option at position: 2"},
        {{{1, 2}, {2, 2}},
         "Found option with overlapping positional range:   Expected next option at position: "
         "3, but \"p1\" starts at position: 2"},
        {{{1, -1}, {2, 2}},
         "Found positional option with infinite count, but still have more positional options "
         "registered"},
    };
    for (const auto& c : cases) {
        OptionSection section;
        for (std::size_t i = 0; i < c.ranges.size(); ++i) {
            const std::string name = "p" + std::to_string(i);
            // The type is StringVector throughout because a range such as 1 to 2 is refused for
            // single-valued types before the layout is ever examined.
            section.addOptionChaining(name, name, OptionType::StringVector, "")
                .positional(c.ranges[i].first, c.ranges[i].second);
        }
        std::string usage = section.positionalUsage("tool");
        // "InternalError " is the code that the Status puts before its reason when turned into
        // text.
        if (*c.failure)
            EXPECT_EQ("Error constructing help string: InternalError " + std::string(c.failure),
                      usage);
        else
            EXPECT_EQ(0u, usage.find("tool [")) << usage;
    }
}

TEST(OptionSectionTest, PositionalUsageLine) {
    OptionSection section;
    section.addOptionChaining("from", "from", OptionType::String, "").positional(1, 1);
    section.addOptionChaining("to", "to", OptionType::StringVector, "").positional(2, -1);
    // The open range prints its name once with dots; the fixed one prints as a plain name.
    EXPECT_EQ("tool [from] [to ... ]", section.positionalUsage("tool"));
    // Without positional options only the program name is left.
    EXPECT_EQ("tool", OptionSection().positionalUsage("tool"));

    OptionSection sub;
    sub.addOptionChaining("x", "x", OptionType::String, "").positional(1, 1);
    Status refused = section.addSection(sub);
    EXPECT_EQ("Attempted to add subsection with positional option: x", refused.reason());
}

TEST(OptionSectionTest, HelpStringFiltersAndFails) {
    OptionSection section("General options");
    section.addOptionChaining("shown", "shown", OptionType::Int, "a visible option")
        .setDefault(Value(std::int32_t(42)));
    section.addOptionChaining("secret", "secret", OptionType::Int, "a hidden option").hidden();
    // Its empty single name does no harm to the help text, because the source filter drops the
    // option before the name is checked.
    section.addOptionChaining("yamlOnly", "", OptionType::Int, "yaml").setSources(YamlFile);
    const std::string help = section.helpString();
    EXPECT_NE(std::string::npos, help.find("General options"));
    EXPECT_NE(std::string::npos, help.find("--shown"));
    // The default is part of the help text, so the 42 set above must appear.
    EXPECT_NE(std::string::npos, help.find("42"));
    EXPECT_EQ(std::string::npos, help.find("secret"));
    // The description contains "yaml" as well, so this would notice the option even without a
    // name.
    EXPECT_EQ(std::string::npos, help.find("yaml"));

    std::vector<OptionDescription> all;
    ASSERT_TRUE(section.listAllOptions(&all).isOK());
    // The listing ignores visibility and sources, so the hidden and the YAML-only option count
    // too.
    EXPECT_EQ(3u, all.size());

    // Registration accepts a default for a list option; the failure appears only when the help
    // text asks for defaults.
    OptionSection broken;
    broken.addOptionChaining("list", "list", OptionType::StringVector, "")
        .setDefault(Value(StringVector{"x"}));
    EXPECT_EQ("Error constructing help string: InternalError Error getting boost type for option "
              "\"list\": InternalError Default value not supported for string vector",
              broken.helpString());

    OptionSection both;
    both.addOptionChaining("list", "list", OptionType::StringVector, "")
        .setImplicit(Value(StringVector{"x"}))
        .setDefault(Value(StringVector{"y"}));
    // With both values set, the implicit one is checked first and its message is the one reported.
    EXPECT_NE(std::string::npos,
              both.helpString().find("Implicit value not supported for string vector"));

    OptionSection emptyName;
    emptyName.addOptionChaining("cli", "", OptionType::Int, "");
    EXPECT_EQ("Found option allowed on the command line with an empty singleName: cli",
              emptyName.listAllOptions(&all).reason());
}

// Compares the copying and the pointer listing for a run that succeeds and one that fails. The
// section and its subsection supply b, a, c and yamlOnly, and the tail adds one more before the
// comparison, so both runs end with five entries.
TEST(OptionSectionTest, ListingInPlaceMatchesTheCopies) {
    OptionSection section;
    section.addOptionChaining("b", "b", OptionType::Int, "");
    section.addOptionChaining("a", "a,x", OptionType::String, "");
    OptionSection sub("sub");
    sub.addOptionChaining("c", "c", OptionType::Switch, "");
    sub.addOptionChaining("yamlOnly", "", OptionType::Int, "").setSources(YamlFile);
    section.addSection(sub);
    OptionSection late("late");
    late.addOptionChaining("d", "d", OptionType::Int, "");
    OptionSection failing("failing");
    failing.addOptionChaining("e", "e", OptionType::Int, "");
    // Allowed on the command line without a single name, so the listing stops here: e is kept and
    // f is never reached.
    failing.addOptionChaining("cli", "", OptionType::Int, "");
    failing.addOptionChaining("f", "f", OptionType::Int, "");

    // Own options first, then each subsection's; a failure keeps what came
    // before it in both listings.
    for (OptionSection* tail : {&late, &failing}) {
        // A copy for each round keeps the first tail out of the second. The pointers listed below
        // refer to this copy's descriptions, so it must stay alive and unchanged until they are
        // compared.
        OptionSection whole = section;
        whole.addSection(*tail);
        std::vector<OptionDescription> copies;
        std::vector<const OptionDescription*> inPlace;
        const Status copied = whole.listAllOptions(&copies);
        const Status listed = whole.listAllOptions(&inPlace);
        EXPECT_EQ(copied.toString(), listed.toString());
        ASSERT_EQ(copies.size(), inPlace.size());
        for (std::size_t i = 0; i < copies.size(); ++i) {
            EXPECT_EQ(copies[i]._dottedName, inPlace[i]->_dottedName);
            EXPECT_EQ(copies[i]._singleName, inPlace[i]->_singleName);
        }
        EXPECT_EQ(5u, inPlace.size());
        EXPECT_EQ(tail == &late ? "d" : "e", inPlace.back()->_dottedName);
        EXPECT_EQ(tail == &late, listed.isOK());
        // A second listing points at the same descriptions.
        const std::vector<const OptionDescription*> again = [&] {
            std::vector<const OptionDescription*> second;
            whole.listAllOptions(&second);
            return second;
        }();
        // Compares addresses, not contents.
        EXPECT_EQ(inPlace, again);
    }
}

TEST(OptionSectionTest, DefaultsAndConstraintsFromSubsections) {
    OptionSection section;
    section.addOptionChaining("a", "a", OptionType::Int, "").setDefault(Value(std::int32_t(1)));
    section.addOptionChaining("r", "r", OptionType::Int, "").validRange(0, 1);
    OptionSection sub;
    sub.addOptionChaining("a", "a", OptionType::Int, "").setDefault(Value(std::int32_t(2)));
    sub.addOptionChaining("s", "s", OptionType::Int, "").validRange(0, 1);
    section.addSection(sub);

    std::map<Key, Value> defaults;
    ASSERT_TRUE(section.collectDefaults(&defaults).isOK());
    // Both sections define "a"; the subsection is read after the section's own options, so its 2
    // replaces the 1.
    EXPECT_EQ(2, defaults["a"].as<std::int32_t>());

    std::vector<std::shared_ptr<Constraint>> constraints;
    ASSERT_TRUE(section.collectConstraints(&constraints).isOK());
    // One range from r and one from s in the subsection.
    EXPECT_EQ(2u, constraints.size());
}

}  // namespace
}  // namespace telvo::optionenvironment
