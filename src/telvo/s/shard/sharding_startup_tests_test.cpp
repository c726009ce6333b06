// The start-up self-tests of the sharding area: each is registered once and
// passes.

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "telvo/foundation/startup_tests.h"

namespace telvo {
namespace {

TEST(ShardingStartupTests, EachIsRegisteredOnceAndPasses) {
    for (const char* className : {"ShardKeyUnitTest", "ChunkObjUnitTest", "IsInRangeTest"}) {
        int found = 0;
        for (StartupTest* test : StartupTest::registeredTests()) {
            if (std::string(typeid(*test).name()).find(className) != std::string::npos) {
                ++found;
                EXPECT_NO_THROW(test->run()) << className;
            }
        }
        EXPECT_EQ(found, 1) << className;
    }
}

}  // namespace
}  // namespace telvo
