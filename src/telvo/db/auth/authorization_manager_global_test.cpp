/*
 * Checks the installed-manager slot and the "authSchemaVersion" parameter, mostly through child
 * processes. A child runs the start-up graph, finds the parameter, prints what it allows and shows
 * to standard error, and exits; the parent matches that text and the way the child ended. Order
 * matters in the child: the parameter exists only after the initializers ran, and showing it needs
 * a manager installed before.
 */
#include "telvo/db/auth/authorization_manager_global.h"

#include <iostream>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/foundation/initializer.h"
#include "telvo/platform/process_exit.h"
#include "telvo/util/options/startup_options.h"

namespace telvo {
namespace {

// Runs the start-up graph in this child process, then reports on the
// schema-version parameter.
void runAndShowSchemaParameter(bool installManager) {
    // Links in the option stages, which the parameter's initializer runs
    // before.
    std::cerr << "options=" << optionenvironment::parsedStartupOptions.count("none") << std::endl;
    Status status = runGlobalInitializers({"prog"}, {});
    const ServerParameterSet::Map& map = ServerParameterSet::getGlobal()->getMap();
    auto found = map.find("authSchemaVersion");
    if (!status.isOK() || found == map.end()) {
        std::cerr << "missing: " << status.toString() << std::endl;
        platform::quickExit(1);
    }
    ServerParameter* parameter = found->second;
    std::cerr << "startup=" << parameter->allowedToChangeAtStartup()
              << " runtime=" << parameter->allowedToChangeAtRuntime()
              << " set=" << parameter->setFromString("3").toString() << std::endl;
    // Nothing is stored in this manager's in-memory store, and the parent still expects version 3
    // to be shown.
    AuthorizationManager manager;
    if (installManager)
        setGlobalAuthorizationManager(&manager);
    BSONObjBuilder b;
    parameter->append(b, "authSchemaVersion");
    std::cerr << "shown=" << b.obj().toString() << std::endl;
    platform::quickExit(0);
}

// The graph runs once per process: each child starts afresh.
TEST(AuthorizationManagerGlobalTest, SchemaVersionParameterIsReadOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAndShowSchemaParameter(true), ::testing::ExitedWithCode(0),
                "startup=0 runtime=0 set=InternalError set called on unsettable server "
                "parameter\nshown=\\{ authSchemaVersion: 3 \\}");
}

TEST(AuthorizationManagerGlobalTest, ShowingItNeedsAManager) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "missing" branch also ends with a failure code, which a death test accepts. Matching
    // "startup=0" proves that the child got past it and died later, while showing the parameter.
    EXPECT_DEATH(runAndShowSchemaParameter(false), "startup=0");
}

TEST(AuthorizationManagerGlobalTest, OneManagerAtATime) {
    AuthorizationManager first;
    AuthorizationManager second;
    setGlobalAuthorizationManager(&first);
    EXPECT_EQ(&first, getGlobalAuthorizationManager());
    // The second install dies in a child, so in this process the slot still holds the first
    // manager and can be cleared.
    EXPECT_DEATH(setGlobalAuthorizationManager(&second), "");
    clearGlobalAuthorizationManager();
    EXPECT_DEATH(clearGlobalAuthorizationManager(), "");
    EXPECT_DEATH(getGlobalAuthorizationManager(), "");
}

}  // namespace
}  // namespace telvo
