#include "telvo/db/fts/stemmer_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "telvo/db/fts/stemmer.h"
#include "telvo/platform/shared_library.h"

namespace telvo::fts {
namespace {

// In a child: the library is not in a fresh process, and the first stemmer
// of a stemmed language brings it; exits 0, or the step that failed.
void runFirstStemmerLoadsTheLibrary() {
    if (platform::SharedLibrary::isLoaded(kStemmerLibraryName))
        std::_Exit(10);
    const Stemmer none("none");
    if (none.stem("running") != "running" || platform::SharedLibrary::isLoaded(kStemmerLibraryName))
        std::_Exit(11);
    const Stemmer english("english");
    if (english.stem("running") != "run")
        std::_Exit(12);
    std::_Exit(platform::SharedLibrary::isLoaded(kStemmerLibraryName) ? 0 : 13);
}

TEST(StemmerLibraryTest, LoadsAtTheFirstStemmerOfAStemmedLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runFirstStemmerLoadsTheLibrary(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo::fts
