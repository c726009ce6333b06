// The programs of this folder link every area library whole, so that static
// registrations that nothing references stay in. This binary is linked the
// same way (the same CMake function); the ring-of-recent-lines initializer
// "RamLogCatalog", for one, sits in an object nothing here calls into, and a
// plain static link leaves it out.

#include <algorithm>

#include <gtest/gtest.h>

#include "telvo/util/options/server_parameters.h"
#include "telvo/foundation/initializer.h"

namespace telvo {
namespace {

TEST(WholeArchiveLinkTest, EveryRegistrationIsLinkedIn) {
    std::vector<std::string> initializers;
    ASSERT_TRUE(getGlobalInitializer().getInitializerDependencyGraph().topSort(&initializers).isOK());
    for (const char* name :
         {"RamLogCatalog", "ToolLogRedirection", "TelvoAdminOptions_Register", "AuthzSchemaParameter"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(initializers.end(), std::find(initializers.begin(), initializers.end(), name));
    }
    const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
    for (const char* name : {"quiet", "notablescan", "syncdelay", "logLevel"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1u, parameters.count(name));
    }
}

}  // namespace
}  // namespace telvo
