/*
 * Checks the stop words at three levels: the compiled-in lists as loadAll writes them into a fresh
 * table, the shared sets that getStopWords hands out, and a StopWords object built by hand. The
 * expected sizes and golden words act as a contract, because a changed list changes which words
 * become index terms. Tests that compare pointers verify that sets are shared and stay in place. A
 * separate test fixes the hash values used to place languages in the registry.
 */
#include "telvo/db/fts/stop_words.h"

#include <string>

#include <gtest/gtest.h>

#include "telvo/db/fts/fts_test_support.h"
#include "telvo/foundation/initializer.h"

namespace telvo::fts {
namespace {

class StopWordsTest : public fts_test::TextSearchTest {
protected:
    // Goes through FTSLanguage::make, so a test names a language the way version 2 of the text
    // index does. The result is the shared set, which makes comparing pointers meaningful.
    static const StopWords* of(StringData name) {
        return StopWords::getStopWords(FTSLanguage::make(name, TEXT_INDEX_VERSION_2).getValue());
    }
};

TEST_F(StopWordsTest, TheCompiledInListsHaveTheirSizes) {
    const struct {
        const char* language;
        std::size_t words;
    } cases[] = {
        {"danish", 94},     {"dutch", 101},      {"english", 174},  {"finnish", 229},
        {"french", 247},    {"german", 231},     {"hungarian", 198}, {"italian", 308},
        {"norwegian", 172}, {"portuguese", 203}, {"romanian", 258}, {"russian", 155},
        {"spanish", 308},   {"swedish", 114},    {"turkish", 114},
    };
    // A local table leaves the shared sets out of this test, so the counts depend on loadAll
    // alone.
    StopWords::WordListTable lists;
    StopWords::loadAll(&lists);
    ASSERT_EQ(15u, lists.size());
    std::size_t total = 0;
    std::size_t longest = 0;
    // The starting values 0 and 100 lie outside the range of real sizes, so the first word
    // replaces both.
    std::size_t shortest = 100;
    for (const auto& c : cases) {
        const auto found = lists.find(c.language);
        ASSERT_NE(lists.end(), found) << c.language;
        EXPECT_EQ(c.words, found->second.size()) << c.language;
        total += found->second.size();
        for (const std::string& word : found->second) {
            longest = std::max(longest, word.size());
            shortest = std::min(shortest, word.size());
        }
    }
    // The arrays hold 2917 entries; 11 are repeats (Finnish 6, Russian 4, Hungarian 1), which
    // leaves 2906.
    EXPECT_EQ(2906u, total);
    // Sizes are in bytes: Russian "никогда" reaches 14 with seven letters, more than the 13 of
    // Spanish "estuviéramos" with twelve.
    EXPECT_EQ(14u, longest);
    EXPECT_EQ(1u, shortest);

    // An entry written twice is one word of the set.
    EXPECT_EQ(1u, lists.find("finnish")->second.count("minä"));
}

// The words that stored text-index keys depend on, written as the lists write
// them, and words of the same languages that are terms.
TEST_F(StopWordsTest, GoldenStopWords) {
    // Rows with false matter as much as the others: they show that case, accents and near
    // spellings are not folded by the lookup.
    const struct {
        const char* language;
        const char* word;
        bool stopWord;
    } cases[] = {
        {"english", "the", true},         {"english", "don't", true},
        {"english", "why's", true},       {"english", "yourselves", true},
        {"english", "cannot", true},      {"english", "having", true},  // tested before stemming
        {"english", "The", false},        {"english", "have", true},
        {"english", "database", false},   {"english", "dont", false},
        {"french", "être", true},         {"french", "e\xcc\x82tre", false},  // decomposed
        {"french", "qu", true},           {"french", "l", true},
        {"french", "valeur", true},       {"french", "étaient", true},
        {"french", "maison", false},      {"german", "über", true},
        {"german", "daß", true},          {"german", "dass", true},
        {"german", "würden", true},       {"german", "haus", false},
        {"russian", "еловек", true},      {"russian", "человек", false},
        {"russian", "тобы", true},        {"hungarian", "ill.", true},
        {"hungarian", "elõször", true},   {"hungarian", "először", false},
        {"turkish", "INSERmi", true},     {"turkish", "insermi", false},
        {"turkish", "nasýl", true},       {"turkish", "nasıl", false},
        {"romanian", "sa-mi", true},      {"romanian", "inapoi", true},
        {"finnish", "sillä", true},       {"norwegian", "ikkje", true},
        {"spanish", "estuviéramos", true}, {"portuguese", "tivéssemos", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.stopWord, of(c.language)->isStopWord(c.word)) << c.language << " " << c.word;
}

TEST_F(StopWordsTest, ALanguageWithoutAListGetsTheSharedEmptySet) {
    const StopWords* none = of("none");
    ASSERT_NE(nullptr, none);
    // Equal pointers, not just equal contents, show that languages without a list share one
    // object.
    EXPECT_EQ(none, StopWords::getStopWords(&languageEnV1));
    EXPECT_EQ(none, StopWords::getStopWords(&languagePorterV1));
    for (const char* word : {"the", "", "og", "none"})
        EXPECT_FALSE(none->isStopWord(word)) << word;
    // Version 1's full names share version 2's sets.
    EXPECT_EQ(of("english"), StopWords::getStopWords(&languageEnglishV1));
    // Without this check the comparisons above would also pass if all languages got the same set.
    EXPECT_NE(none, of("english"));
}

// Callers may hold a pointer from getStopWords for as long as they like, so a repeated load must
// not replace or free the sets.
TEST_F(StopWordsTest, ASecondRunOfTheInitializerKeepsTheSets) {
    const StopWords* english = of("english");
    InitializerFunction load =
        getGlobalInitializer().getInitializerDependencyGraph().getInitializerFunction("StopWords");
    ASSERT_TRUE(load);
    EXPECT_TRUE(load(nullptr).isOK());
    EXPECT_EQ(english, of("english"));
}

// The registry places languages by this hash: MurmurHash3 x64-128, seed 0,
// its first 64 bits (the published vectors of the algorithm).
TEST(StopWordsRegistryHashTest, IsMurmurHash3FirstSixtyFourBits) {
    StringData::Hasher hash;
    EXPECT_EQ(0xcbd8a7b341bd9b02ull, hash("hello"));
    // MurmurHash3 x64-128 reads blocks of 16 bytes. This text has 43, two blocks and a tail of 11,
    // while "hello" exercises the tail alone.
    EXPECT_EQ(0xe34bbc7bbc071b6cull, hash("The quick brown fox jumps over the lazy dog"));
}

TEST(StopWordsSetTest, HoldsExactlyItsWords) {
    const StopWords empty;
    EXPECT_FALSE(empty.isStopWord(""));
    // The empty string is a word like any other: found here because it was given, and not found in
    // the default set above.
    const StopWords words(std::set<std::string>{"a", "b c", ""});
    EXPECT_TRUE(words.isStopWord("b c"));
    EXPECT_TRUE(words.isStopWord(""));
    // "b c" is one key, so its part "b" does not match.
    EXPECT_FALSE(words.isStopWord("b"));
    EXPECT_FALSE(words.isStopWord("A"));
}

}  // namespace
}  // namespace telvo::fts
