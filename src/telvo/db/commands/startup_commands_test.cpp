// The commands a process has once start-up ends: each under its primary
// name and, where it has one, its old name; the test-only ones only with
// their start-up switch.
#include <gtest/gtest.h>

#include <string>

#include "telvo/db/commands/commands.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

// The table pins down selected commands, and the loop after it checks the key of every registered
// command, including those the table does not list.
TEST(StartupCommandsTest, EveryCommandAnswersToItsNamesAndNoOther) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    const struct {
        const char* name;
        const char* oldName;  // empty: none
        // Whether the command is also listed in webCommands.
        bool web;
    } cases[] = {
        {"connectionStatus", "", false},
        {"resetError", "reseterror", false},
        {"getLastError", "getlasterror", false},
        {"getPrevError", "getpreverror", false},
        {"serverStatus", "", true},
        {"buildInfo", "buildinfo", true},
        {"features", "", true},
        {"hostInfo", "", true},
        {"ping", "", false},
        {"listCommands", "", false},
        {"availableQueryOptions", "availablequeryoptions", false},
        {"forceerror", "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Command* const command = Command::findCommand(row.name);
        // Stops the test here, since the lines below dereference the pointer.
        ASSERT_NE(nullptr, command);
        EXPECT_EQ(row.name, command->name);
        EXPECT_EQ(command, (*Command::commandsByBestName)[row.name]);
        EXPECT_EQ(row.web, Command::webCommands->count(row.name) == 1);
        // An old name must lead to the same object but must not be listed as a best name:
        // "reseterror" finds resetError, yet commandsByBestName has no such key.
        if (*row.oldName) {
            EXPECT_EQ(command, Command::findCommand(row.oldName));
            EXPECT_EQ(0u, Command::commandsByBestName->count(row.oldName));
        }
    }
    for (const auto& [name, command] : *Command::commandsByBestName) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name, command->name);
    }
}

TEST(StartupCommandsTest, TheTestCommandsSwitchIsAStartUpSetting) {
    // at() throws if no such parameter is registered, so a renamed setting fails the test here.
    ServerParameter* const parameter = ServerParameterSet::getGlobal()->getMap().at("enableTestCommands");
    EXPECT_TRUE(parameter->allowedToChangeAtStartup());
    EXPECT_FALSE(parameter->allowedToChangeAtRuntime());
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    // With the switch left at 0, a test-only command such as configureFailPoint is not registered
    // at all, so the lookup gives null.
    EXPECT_EQ(0, enableTestCommands);
    EXPECT_EQ(nullptr, Command::findCommand("configureFailPoint"));
}

}  // namespace
}  // namespace telvo
