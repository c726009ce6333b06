/*
 * Checks the two language registries: the built-in names, each version's treatment of letter case
 * and unknown names, the assertions that guard registration, and the order of the initializers.
 * resolve wraps make for names that should be found, and expectAssertionFailure recognises an
 * assertion by its logged expression. The registries belong to the process and have no operation
 * that removes a name, so what one test registers is there for the tests that follow.
 */
#include "telvo/db/fts/fts_language.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/db/fts/fts_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/initializer.h"
#include "telvo/unittest/log_capture.h"

namespace telvo::fts {
namespace {

using FTSLanguageTest = fts_test::TextSearchTest;

// The call fails the internal assertion with the given expression.
void expectAssertionFailure(const std::function<void()>& call, const std::string& expression) {
    // In place before the call, so that it sees what the assertion logs.
    unittest::LogCapture log;
    EXPECT_THROW(call(), AssertionException);
    // The space after the expression ends the match, so a longer expression that starts the same
    // does not count.
    EXPECT_EQ(1, log.count("Assertion failure " + expression + " ")) << expression;
}

// A name that is not found records a failure and gives null, so a caller that goes on to read the
// canonical name needs a name sure to resolve.
const FTSLanguage* resolve(StringData name, TextIndexVersion version) {
    StatusWith<const FTSLanguage*> language = FTSLanguage::make(name, version);
    EXPECT_TRUE(language.isOK()) << name << ": " << language.getStatus().toString();
    return language.isOK() ? language.getValue() : nullptr;
}

TEST_F(FTSLanguageTest, EveryBuiltinLanguageResolvesToItsOwnObject) {
    // Collects the address of each object. 16 of version 2 and 52 of version 1 make 68; a smaller
    // set would mean that two entries share an object.
    std::set<const FTSLanguage*> objects;
#define TELVO_CHECK_LANGUAGE(Infix, name, Version, VERSION_ENUM)             \
    EXPECT_EQ(&language##Infix##Version, resolve(name, VERSION_ENUM)) << name; \
    EXPECT_EQ(name, language##Infix##Version.canonicalName());                \
    objects.insert(&language##Infix##Version);
#define TELVO_CHECK_V2(Infix, name) TELVO_CHECK_LANGUAGE(Infix, name, V2, TEXT_INDEX_VERSION_2)
#define TELVO_CHECK_V1(Infix, name) TELVO_CHECK_LANGUAGE(Infix, name, V1, TEXT_INDEX_VERSION_1)
    TELVO_FTS_LANGUAGES_V2(TELVO_CHECK_V2)
    TELVO_FTS_LANGUAGES_V1(TELVO_CHECK_V1)
#undef TELVO_CHECK_V2
#undef TELVO_CHECK_V1
#undef TELVO_CHECK_LANGUAGE
    EXPECT_EQ(68u, objects.size());
}

TEST_F(FTSLanguageTest, VersionTwoIgnoresAsciiCaseAndKnowsAliases) {
    const struct {
        const char* name;
        const FTSLanguage* expected;
    } cases[] = {
        {"english", &languageEnglishV2}, {"English", &languageEnglishV2},
        {"ENGLISH", &languageEnglishV2}, {"en", &languageEnglishV2},
        {"EN", &languageEnglishV2},      {"nb", &languageNorwegianV2},
        {"NONE", &languageNoneV2},       {"Da", &languageDanishV2},
        {"tr", &languageTurkishV2},      {"fr", &languageFrenchV2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, resolve(c.name, TEXT_INDEX_VERSION_2)) << c.name;
    EXPECT_EQ("english", resolve("EN", TEXT_INDEX_VERSION_2)->canonicalName());
    EXPECT_EQ("norwegian", resolve("nb", TEXT_INDEX_VERSION_2)->canonicalName());
}

TEST_F(FTSLanguageTest, VersionTwoRefusesUnknownNamesWithTheNameAsGiven) {
    // Two- and three-letter codes, "porter" and "no" are version 1's alone.
    for (const char* name : {"nor", "eng", "dan", "porter", "no", "", "Klingon", "englishx"}) {
        // "englishx" shows that a known name at the start is not enough: the first seven bytes
        // agree, and the lengths then decide.
        StatusWith<const FTSLanguage*> language = FTSLanguage::make(name, TEXT_INDEX_VERSION_2);
        ASSERT_FALSE(language.isOK()) << name;
        EXPECT_EQ(ErrorCode::BadValue, language.getStatus().code());
        EXPECT_EQ(std::string("unsupported language: \"") + name + "\"",
                  language.getStatus().reason());
    }
}

TEST_F(FTSLanguageTest, VersionOneMatchesExactlyAndFallsBackToNone) {
    EXPECT_EQ(&languageEnV1, resolve("en", TEXT_INDEX_VERSION_1));
    EXPECT_EQ("en", languageEnV1.canonicalName());
    // "en" is a language of its own in version 1, not an alias, so the two names give two objects.
    EXPECT_NE(resolve("en", TEXT_INDEX_VERSION_1), resolve("english", TEXT_INDEX_VERSION_1));
    EXPECT_EQ(&languagePorterV1, resolve("porter", TEXT_INDEX_VERSION_1));
    // "nb" is an alias in version 2 alone, and the capitals in "English" and "EN" count here.
    for (const char* name : {"English", "EN", "nb", "klingon", ""})
        EXPECT_EQ(&languageNoneV1, resolve(name, TEXT_INDEX_VERSION_1)) << name;
}

TEST_F(FTSLanguageTest, TheVersionsHoldDistinctObjectsOfOneName) {
    const FTSLanguage* v1 = resolve("danish", TEXT_INDEX_VERSION_1);
    const FTSLanguage* v2 = resolve("danish", TEXT_INDEX_VERSION_2);
    EXPECT_NE(v1, v2);
    EXPECT_EQ(v1->canonicalName(), v2->canonicalName());
}

TEST_F(FTSLanguageTest, AnotherVersionFailsEveryOperationThatTakesOne) {
    // The enumerators 1 and 2 give the enum the range 0 to 3, so the cast of 3 is defined although
    // it names no version.
    const auto bad = static_cast<TextIndexVersion>(3);
    static FTSLanguage unregistered;
    expectAssertionFailure([&] { FTSLanguage::make("english", bad); }, "false");
    expectAssertionFailure([&] { FTSLanguage::registerLanguage("x-bad", bad, &unregistered); },
                           "false");
    expectAssertionFailure(
        [&] { FTSLanguage::registerLanguageAlias(&languageEnglishV2, "x-bad", bad); }, "false");
}

TEST_F(FTSLanguageTest, RegistrationRefusesDuplicatesByEachVersionsEquality) {
    // Static because a registry keeps the pointer it is given: upperCaseV1 is entered below and
    // must outlive the test.
    static FTSLanguage upperCaseV2;
    static FTSLanguage upperCaseV1;
    expectAssertionFailure(
        [&] { FTSLanguage::registerLanguage("FRENCH", TEXT_INDEX_VERSION_2, &upperCaseV2); },
        "languageMapV2.find( languageName ) == languageMapV2.end()");
    expectAssertionFailure(
        [&] { FTSLanguage::registerLanguage("french", TEXT_INDEX_VERSION_1, &upperCaseV1); },
        "languageMapV1.find( languageName ) == languageMapV1.end()");
    // Clashes with the alias "fr", not with a canonical name.
    expectAssertionFailure(
        [&] { FTSLanguage::registerLanguageAlias(&languageFrenchV2, "FR", TEXT_INDEX_VERSION_2); },
        "languageMapV2.find( alias ) == languageMapV2.end()");

    // Version 1 tells letter case apart.
    FTSLanguage::registerLanguage("FRENCH", TEXT_INDEX_VERSION_1, &upperCaseV1);
    // The entry stays, so a later test cannot expect version 1 to answer "FRENCH" with "none".
    EXPECT_EQ(&upperCaseV1, resolve("FRENCH", TEXT_INDEX_VERSION_1));
    EXPECT_EQ(&languageFrenchV1, resolve("french", TEXT_INDEX_VERSION_1));
}

TEST_F(FTSLanguageTest, UnnamedLanguagesAndNamesFailTheirAssertions) {
    static FTSLanguage unregistered;
    expectAssertionFailure([&] { unregistered.canonicalName(); }, "!_canonicalName.empty()");
    // The empty name is refused before anything is stored, so the object stays unnamed.
    expectAssertionFailure(
        [&] { FTSLanguage::registerLanguage("", TEXT_INDEX_VERSION_2, &unregistered); },
        "!languageName.empty()");
}

TEST_F(FTSLanguageTest, TheRegistrationsRunBeforeTheAliasesAndMayRunAgain) {
    const InitializerDependencyGraph& graph = getGlobalInitializer().getInitializerDependencyGraph();
    std::vector<std::string> order;
    ASSERT_TRUE(graph.topSort(&order).isOK());
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    const auto barrier = position("FTSAllLanguagesRegistered");
    // A name missing from the order gets the end position. If the barrier were missing, the
    // comparisons of the languages with it could pass without proving anything.
    ASSERT_LT(barrier, static_cast<long>(order.size()));
    EXPECT_LT(position("languageEnglishV2"), barrier);
    EXPECT_LT(position("languagePorterV1"), barrier);
    EXPECT_LT(barrier, position("FTSRegisterLanguageAliases"));
// Builds the initializer's name from the infix: English gives "languageEnglishV2".
#define TELVO_FTS_EXPECT_BEFORE_BARRIER_V2(Infix, name) \
    EXPECT_LT(position("language" #Infix "V2"), barrier) << name;
#define TELVO_FTS_EXPECT_BEFORE_BARRIER_V1(Infix, name) \
    EXPECT_LT(position("language" #Infix "V1"), barrier) << name;
    TELVO_FTS_LANGUAGES_V2(TELVO_FTS_EXPECT_BEFORE_BARRIER_V2)
    TELVO_FTS_LANGUAGES_V1(TELVO_FTS_EXPECT_BEFORE_BARRIER_V1)
#undef TELVO_FTS_EXPECT_BEFORE_BARRIER_V2
#undef TELVO_FTS_EXPECT_BEFORE_BARRIER_V1

    // A second run of the graph in one process finds everything in place.
    for (const char* name : {"languageEnglishV2", "languagePorterV1", "FTSRegisterLanguageAliases"}) {
        // Calls the functions directly, outside the graph. These initializers ignore their context
        // argument, so null will do.
        InitializerFunction function = graph.getInitializerFunction(name);
        ASSERT_TRUE(function) << name;
        EXPECT_TRUE(function(nullptr).isOK()) << name;
    }
    EXPECT_EQ(&languageEnglishV2, resolve("en", TEXT_INDEX_VERSION_2));
}

}  // namespace
}  // namespace telvo::fts
