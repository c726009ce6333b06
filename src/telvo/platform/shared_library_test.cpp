/*
 * Exercises SharedLibrary through the real dynamic loader, using the C library as the one that
 * opens and made-up names as those that fail. Both failure kinds, library and symbol, must leave
 * the wanted name in the error text.
 */
#include "telvo/platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo::platform {
namespace {

// The C library is in every process of this system; the other names are in
// none.
constexpr const char* kSharedLibraryTestLibc = "libc.so.6";
constexpr const char* kSharedLibraryTestMissingPath = "/nonexistent/folder/libtelvo_missing.so";

TEST(SharedLibraryTest, AMissingLibraryFailsWithAReasonNamingTheFile) {
    // The bare name also goes through the search of the program's folders, which must keep the
    // loader's first reason when it finds no file.
    for (const char* name : {kSharedLibraryTestMissingPath, "libtelvo_missing_by_name.so"}) {
        std::string error;
        EXPECT_EQ(nullptr, SharedLibrary::open(name, &error)) << name;
        EXPECT_NE(std::string::npos, error.find(name)) << error;
        EXPECT_FALSE(SharedLibrary::isLoaded(name)) << name;
    }
}

TEST(SharedLibraryTest, FindsTheSymbolsALibraryExportsAndNamesOneItLacks) {
    std::string error;
    const auto libc = SharedLibrary::open(kSharedLibraryTestLibc, &error);
    // Stops the test here on null, as the lines below dereference libc.
    ASSERT_NE(nullptr, libc) << error;
    EXPECT_EQ(kSharedLibraryTestLibc, libc->name());
    EXPECT_TRUE(SharedLibrary::isLoaded(kSharedLibraryTestLibc));
    EXPECT_NE(nullptr, libc->findSymbol("getpid", &error)) << error;

    EXPECT_EQ(nullptr, libc->findSymbol("telvoNoSuchSymbol", &error));
    EXPECT_NE(std::string::npos, error.find("telvoNoSuchSymbol")) << error;
}

}  // namespace
}  // namespace telvo::platform
