// The start-up self-tests of every unit this program links: each is
// registered once, and running them all returns.

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/foundation/startup_tests.h"

namespace telvo {
namespace {

// The unqualified class name of a registered test.
std::string className(const StartupTest& test) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the pointer is released with free, not
    // delete.
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(test).name(), nullptr, nullptr, &status), std::free);
    // On failure demangled is null, and a string must not be built from it; the mangled name is
    // used instead.
    const std::string name = status == 0 ? demangled.get() : typeid(test).name();
    // Everything up to the last :: is cut, so telvo::UtilTest gives UtilTest. A name without :: is
    // returned whole.
    const std::size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

TEST(StartupSelfTests, EveryLinkedUnitRegistersItsTestOnceAndAllRun) {
    // Duplicates are kept, so a test registered twice counts as 2 and fails below, as a missing
    // one does with 0. Registered tests that the list does not name are not rejected.
    std::vector<std::string> names;
    for (const StartupTest* test : StartupTest::registeredTests())
        names.push_back(className(*test));
    for (const char* expected : {"TextUnitTest",
                                 "UtilTest",
                                 "TestOpTime",
                                 "BsonUnitTest",
                                 "BTUnitTest",
                                 "CmpUnitTest",
                                 "HasherUnitTest",
                                 "IdWorkTest",
                                 "IndexUpdateTest",
                                 "LogfileTest",
                                 "BufReaderUnitTest",
                                 "ShardKeyUnitTest",
                                 "ChunkObjUnitTest",
                                 "BalancingWindowUnitTest"})
        EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
    // Only an exception is caught by this check; a self-test that aborts would end the whole
    // program.
    EXPECT_NO_THROW(StartupTest::runTests());
}

}  // namespace
}  // namespace telvo
