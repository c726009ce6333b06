/*
 * Checks stems against fixed values, the errors for a missing algorithm and for a failed stem, and
 * that the cache gives the same answers as its stemmer. The fixture runs the start-up initializers
 * because the tests look languages up in the registry. Library failures are produced with the fail
 * point stemmerFailsToStem, which is shared by the whole process, so a test that switches it on
 * has to switch it off before anything else stems.
 */
#include "telvo/db/fts/stemmer.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/db/fts/fts_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point.h"

namespace telvo::fts {
namespace {

using StemmerTest = fts_test::TextSearchTest;

// The value is taken without a look at the status, so the name must be one registered for version
// 2.
const FTSLanguage* language(StringData name) {
    return FTSLanguage::make(name, TEXT_INDEX_VERSION_2).getValue();
}

// Runs stem with every stem failing, and expects the failure's code 40581
// and, when given, its message.
template <class Stem>
void expectStemFails(const Stem& stem, const char* message = nullptr) {
    stemmerFailsToStem.setMode(FailPoint::alwaysOn);
    try {
        stem();
        // Switched off before FAIL, which returns from the function at once; left on, the fail
        // point would make the stems of later tests fail too.
        stemmerFailsToStem.setMode(FailPoint::off);
        FAIL() << "a failed stem returned a result";
    } catch (const UserException& e) {
        stemmerFailsToStem.setMode(FailPoint::off);
        EXPECT_EQ(40581, e.getCode());
        if (message) {
            EXPECT_STREQ(message, e.what());
        }
    }
}

TEST_F(StemmerTest, GoldenStems) {
    // The expected stems need not be words, as "ponies" giving "poni" shows. A row that changes
    // means that terms already stored in an index no longer meet those of new queries.
    const struct {
        const char* language;
        const char* word;
        const char* stem;
    } cases[] = {
        {"english", "running", "run"},           {"english", "happiness", "happi"},
        {"english", "generously", "generous"},   {"english", "ponies", "poni"},
        {"english", "caresses", "caress"},       {"english", "Running", "Run"},  // case stays
        {"french", "chevaux", "cheval"},         {"french", "nationales", "national"},
        {"french", "parlaient", "parl"},         {"german", "häuser", "haus"},
        {"german", "kinder", "kind"},            {"german", "aufgestanden", "aufgestand"},
        {"russian", "книги", "книг"},
    };
    for (const auto& c : cases) {
        Stemmer stemmer(language(c.language));
        EXPECT_EQ(c.stem, stemmer.stem(c.word)) << c.language << " " << c.word;
    }
}

TEST_F(StemmerTest, NoneReturnsEveryWordUnchanged) {
    for (const FTSLanguage* none : {&languageNoneV1, &languageNoneV2}) {
        Stemmer stemmer(none);
        for (const char* word : {"", "running", "Häuser"})
            EXPECT_EQ(word, stemmer.stem(word));
        // A zero byte inside a word is one of its bytes.
        EXPECT_EQ(std::string("a\0b", 3), stemmer.stem(StringData("a\0b", 3)));
    }
}

TEST_F(StemmerTest, TheAlgorithmFollowsTheCanonicalNameAlone) {
    // The constructor passes on nothing of the language but its canonical name, so the version 1
    // language, the version 2 language and the alias must all stem alike.
    Stemmer danishV1(&languageDaV1);
    Stemmer danishV2(&languageDanishV2);
    Stemmer danishAlias(language("da"));
    for (const char* word : {"løbende", "huset", "kvinderne"}) {
        EXPECT_EQ(danishV2.stem(word), danishV1.stem(word)) << word;
        EXPECT_EQ(danishV2.stem(word), danishAlias.stem(word)) << word;
    }
    // "porter" is the earlier English algorithm.
    EXPECT_EQ("gener", Stemmer(&languagePorterV1).stem("generously"));
    EXPECT_EQ("generous", Stemmer(&languageEnglishV2).stem("generously"));
}

TEST_F(StemmerTest, EachStemIsAStringOfItsOwn) {
    Stemmer stemmer(&languageEnglishV2);
    const std::string first = stemmer.stem("consistently");
    Stemmer other(&languageEnglishV2);
    // This call reuses the library buffer that held the first result, so first keeps its value
    // only because stem returned a copy.
    const std::string second = stemmer.stem("cats");
    const std::string fromOther = other.stem("stemming");
    EXPECT_EQ("consist", first);
    EXPECT_EQ("cat", second);
    EXPECT_EQ("stem", fromOther);
}

// Each user owns its stemmer: two of one language run on two threads at once
// without sharing the library's result buffer.
TEST_F(StemmerTest, StemmersOfOneLanguageAreIndependentAcrossThreads) {
    const std::vector<std::pair<std::string, std::string>> words = {
        {"running", "run"}, {"happiness", "happi"}, {"consistently", "consist"}, {"ponies", "poni"}};
    // Each thread writes its own element and the test reads both after the joins, so the counts
    // need no lock.
    int mismatches[2] = {0, 0};
    auto stemAll = [&](int slot) {
        Stemmer stemmer(&languageEnglishV2);
        for (int round = 0; round < 2000; ++round) {
            // The slot shifts the start by one word: in round 0 the first thread takes "running"
            // and the second "happiness". Two threads on the same word could share a buffer
            // without a mismatch to show it.
            const auto& [word, stem] = words[(round + slot) % words.size()];
            mismatches[slot] += stemmer.stem(word) != stem;
        }
    };
    std::thread first(stemAll, 0);
    std::thread second(stemAll, 1);
    first.join();
    second.join();
    EXPECT_EQ(0, mismatches[0]);
    EXPECT_EQ(0, mismatches[1]);
}

TEST_F(StemmerTest, AnUnregisteredLanguageFailsItsAssertion) {
    static FTSLanguage unregistered;
    EXPECT_THROW(Stemmer{&unregistered}, AssertionException);
}

TEST_F(StemmerTest, ALibraryWithoutTheStemmerFailsWithItsName) {
    try {
        // This constructor takes the algorithm name directly and asks no language registry, so an
        // unknown name gets as far as the library, which returns no stemmer for it.
        Stemmer stemmer("klingon");
        FAIL() << "a stemmer without a library algorithm was made";
    } catch (const UserException& e) {
        EXPECT_EQ(40580, e.getCode());
        EXPECT_STREQ("text search cannot create the stemmer for language \"klingon\"", e.what());
    }
    // "none" is the one name that asks for no algorithm.
    EXPECT_EQ("Cats", Stemmer("none").stem("Cats"));
}

TEST_F(StemmerTest, AFailedStemFailsTheOperationInsteadOfEndingTheProcess) {
    Stemmer stemmer(&languageFrenchV2);
    expectStemFails([&] { stemmer.stem("chevaux"); },
                    "text search failed to stem a word of 7 bytes in language \"french\"");
    // The stemmer is whole afterwards, and "none" never reaches the library.
    EXPECT_EQ("cheval", stemmer.stem("chevaux"));
    stemmerFailsToStem.setMode(FailPoint::alwaysOn);
    EXPECT_EQ("chevaux", Stemmer(&languageNoneV2).stem("chevaux"));
    stemmerFailsToStem.setMode(FailPoint::off);
}

TEST_F(StemmerTest, StemCacheGivesTheStemmersStemsWhenWordsReturnAndCollide) {
    const Stemmer stemmer(language("english"));
    // Two slots: most words share a slot with another and push it out.
    StemCache cache(&stemmer, 2);
    // Words come back after others have passed, so a lookup may find its word still in the slot or
    // pushed out, and both ways must give the same stem. "Running" differs from "running" in case
    // alone and has a stem of its own, "Run".
    const char* const words[] = {"running", "ponies", "running", "happiness", "caresses", "ponies",
                                 "run",     "Running", "running", "",          "generously", "happiness"};
    for (int round = 0; round < 2; ++round) {
        for (const char* word : words)
            EXPECT_EQ(stemmer.stem(word), cache.stem(word)) << word;
    }
    // A word that is another's prefix is not served the other's stem.
    EXPECT_EQ("generous", cache.stem("generously"));
    EXPECT_EQ("generous", cache.stem(StringData("generously", 8)));
}

TEST_F(StemmerTest, StemCacheKeepsNoStemOfAFailedWord) {
    const Stemmer stemmer(language("french"));
    // With a single slot every word collides, so "nationales" sets out to replace "chevaux". The
    // failed call leaves the slot empty, and both words are then stemmed afresh.
    StemCache cache(&stemmer, 1);
    EXPECT_EQ("cheval", cache.stem("chevaux"));
    expectStemFails([&] { cache.stem("nationales"); });
    EXPECT_EQ("national", cache.stem("nationales"));
    EXPECT_EQ("cheval", cache.stem("chevaux"));
}

}  // namespace
}  // namespace telvo::fts
