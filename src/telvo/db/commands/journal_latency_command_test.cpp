/*
 * Exercises the journalLatencyTest command in and out of test mode. The first test asks for it
 * without calling startWithTestCommands and expects an unknown-command error. The other two switch
 * test commands on inside an EXPECT_EXIT child, so the switch, the journal directory setup and the
 * authorization setting stay out of the parent process. The child leaves with failures as its exit
 * status, and the parent's test passes only when that status is 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "telvo/db/commands/test_commands_child_fixture.h"
#include "telvo/db/dur/dur_journal.h"

namespace telvo {
namespace {

using JournalLatencyTest = unittest::TestCommandsChildTest;

TEST_F(JournalLatencyTest, IsUnknownWithoutTestCommands) {
    EXPECT_NE(std::string::npos, run("{journalLatencyTest: 1}", "admin").getField("errmsg").str().find("no such"));
}

TEST_F(JournalLatencyTest, TimesBothPassesAndRemovesTheScratchFile) {
    EXPECT_EXIT(
        {
            startWithTestCommands();
            std::filesystem::create_directories(dur::journalDirectoryPath());
            const BSONObj reply = run("{journalLatencyTest: 1}", "admin");
            expect(reply.getField("ok").numberDouble() == 1.0, reply.toString());
            for (const char* pass : {"timeMillis", "timeMillisWithPrealloc"}) {
                // Both passes must carry the same three figures, each a double; an integer would
                // fail the type check even if its value were right.
                const BSONObj figures = reply.getObjectField(pass);
                for (const char* field : {"8KB", "8KBWithPauses", "1MB"})
                    expect(figures.getField(field).type() == NumberDouble, std::string(pass) + "." + field);
            }
            expect(reply.getField("onSamePartition").boolean(), reply.toString());
            expect(!std::filesystem::exists(dur::journalDirectoryPath() / "journalLatencyTest"), "scratch file left");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// In test mode too, an unauthenticated client is refused: without this the
// command ran for anyone once test commands were on.
TEST_F(JournalLatencyTest, WithAuthorizationOnItNeedsAPrivilegedUser) {
    // The missing timeMillis matters as much as code 13: together they show that the refusal
    // carries no measurements.
    EXPECT_EXIT(
        {
            startWithTestCommands();
            authorization.manager().setAuthEnabled(true);
            const BSONObj reply = run("{journalLatencyTest: 1}", "admin");
            expect(reply.getField("code").numberInt() == 13, reply.toString());
            expect(!reply.hasFieldNamed("timeMillis"), reply.toString());
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
