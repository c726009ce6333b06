/*
 * Runs the log and option commands through the CommandTest fixture and checks their replies, then
 * checks that old command names still resolve. The in-memory logs belong to the process and not to
 * a test, so the getLog test uses a log name of its own.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, GetLogListsAndReadsTheInMemoryLogs) {
    RamLog* const ramlog = RamLog::get("commandTestLog");
    ramlog->write("first line");
    const BSONObj names = run("{getLog: '*'}", "admin");
    bool listed = false;
    // Other logs may exist in the process, so the test looks for its own name and does not compare
    // the whole list.
    for (BSONObjIterator it(names.getField("names").embeddedObject()); it.hasMore();) {
        if (it.next().str() == "commandTestLog")
            listed = true;
    }
    EXPECT_TRUE(listed) << names.toString();
    const BSONObj log = run("{getLog: 'commandTestLog'}", "admin");
    // The total is 1 only because this test alone writes to commandTestLog, and writes once.
    EXPECT_EQ(1, log.getField("totalLinesWritten").numberInt());
    EXPECT_EQ("first line", log.getField("log").embeddedObject().firstElement().str());

    EXPECT_EQ("no RamLog named: nosuchlog", run("{getLog: 'nosuchlog'}", "admin").getField("errmsg").str());
    // The failed request just above must not have created the log it asked for.
    EXPECT_EQ(nullptr, RamLog::getIfExists("nosuchlog"));
    EXPECT_EQ(13111, run("{getLog: 1}", "admin").getField("code").numberInt());
    // Without "admin" the request goes to another database, and the admin-only command is refused
    // with code 13.
    EXPECT_EQ(13, run("{getLog: '*'}").getField("code").numberInt());
}

TEST_F(CommandTest, GetCmdLineOptsAnswersTheStoredCommandLine) {
    const BSONObj reply = run("{getCmdLineOpts: 1}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
    EXPECT_EQ(Array, reply.getField("argv").type());
    EXPECT_EQ(Object, reply.getField("parsed").type());
}

TEST_F(CommandTest, OldNamesReachTheSameCommands) {
    // Comparing pointers proves that the old name reaches the very same command object, not a
    // second one that behaves alike. The null check comes first because two unknown names would
    // also compare equal.
    for (const auto& [name, old] : {std::pair{"getLastError", "getlasterror"}, std::pair{"getPrevError", "getpreverror"},
                                    std::pair{"resetError", "reseterror"}, std::pair{"buildInfo", "buildinfo"},
                                    std::pair{"availableQueryOptions", "availablequeryoptions"}}) {
        SCOPED_TRACE(name);
        ASSERT_NE(nullptr, Command::findCommand(name));
        EXPECT_EQ(Command::findCommand(name), Command::findCommand(old));
    }
}

}  // namespace
}  // namespace telvo
