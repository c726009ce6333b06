/*
 * Checks the option parser, the object that parsed() builds, and the effect of applying the
 * options on the process-wide settings. The parsing tests work on returned values alone and can
 * share a process. The applying test runs the whole sequence of initializers, parsing, applying
 * and key file set-up in a child process, so the globals it changes do not reach the other tests.
 */
#include "telvo/tools/test_server_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telvo/db/auth/security_key.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/repl/repl_intervals.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// Puts a program name in front, because the parser skips the first word; without it the first flag
// of a test would be ignored. The vector is taken by value, so the caller's list is not changed.
std::vector<std::string> withProgram(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "telvo_test_server");
    return flags;
}

// Gives every flag in one command line, with values that differ from the defaults so that a flag
// stored in the wrong member shows up. --master and --slave appear together because the parser
// does not check flags against each other.
TEST(TestServerOptionsTest, EveryFlagIsRead) {
    const StatusWith<TestServerOptions> parsed = parseTestServerOptions(withProgram(
        {"--port", "27999", "--dbpath", "/d", "--auth", "--nojournal", "--noscripting", "--keyFile", "k",
         "--replSet", "rs0/a:1,b:2", "--oplogSize", "5", "--master", "--slave", "--source", "h:3", "--only", "db1",
         "--slavedelay", "7", "--autoresync", "--fastsync", "--shardsvr", "--configsvr", "--setParameter",
         "enableTestCommands=1", "--setParameter", "quiet=a=b"}));
    ASSERT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
    const TestServerOptions& o = parsed.getValue();
    EXPECT_EQ(27999, o.port);
    EXPECT_EQ("/d", o.dbpath);
    EXPECT_TRUE(o.auth);
    EXPECT_FALSE(o.journal);
    EXPECT_FALSE(o.scripting);
    EXPECT_EQ("k", o.keyFile);
    EXPECT_EQ("rs0/a:1,b:2", o.replSet);
    // --oplogSize counts megabytes while the member holds bytes: 5 becomes 5242880.
    EXPECT_EQ(5LL * 1024 * 1024, o.oplogSizeBytes);
    EXPECT_TRUE(o.master);
    EXPECT_TRUE(o.slave);
    EXPECT_EQ("h:3", o.source);
    EXPECT_EQ("db1", o.only);
    EXPECT_EQ(7, o.slavedelaySecs);
    EXPECT_TRUE(o.autoresync);
    EXPECT_TRUE(o.fastsync);
    EXPECT_TRUE(o.shardsvr);
    EXPECT_TRUE(o.configsvr);
    // The second pair shows that the split is at the first equals sign, and comparing the whole
    // vector also checks that the pairs keep their command-line order.
    const std::vector<std::pair<std::string, std::string>> parameters = {{"enableTestCommands", "1"},
                                                                         {"quiet", "a=b"}};
    EXPECT_EQ(parameters, o.setParameters);
    // The text pins the field order as well as the values. It follows the sorted tables, not the
    // command line: --only was given after --replSet but is listed before it, and nojournal is
    // shown as true although the journal member is false. oplogSize is back in megabytes.
    EXPECT_EQ(
        "{ port: 27999, dbpath: \"/d\", keyFile: \"k\", only: \"db1\", replSet: \"rs0/a:1,b:2\", "
        "source: \"h:3\", auth: true, autoresync: true, configsvr: true, fastsync: true, master: true, "
        "nojournal: true, noscripting: true, shardsvr: true, slave: true, oplogSize: 5, slavedelay: 7, "
        "setParameter: { enableTestCommands: \"1\", quiet: \"a=b\" } }",
        o.parsed().toString());
}

// Gives just the two required flags. Port 0 is the lowest value accepted and must not be mistaken
// for a missing port, which is -1.
TEST(TestServerOptionsTest, WithoutFlagsTheDefaultsStay) {
    const StatusWith<TestServerOptions> parsed = parseTestServerOptions(withProgram({"--port", "0", "--dbpath", "d"}));
    ASSERT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
    const TestServerOptions& o = parsed.getValue();
    EXPECT_TRUE(o.journal);
    EXPECT_TRUE(o.scripting);
    EXPECT_FALSE(o.auth || o.master || o.slave || o.autoresync || o.fastsync || o.shardsvr || o.configsvr);
    EXPECT_EQ(0, o.oplogSizeBytes);
    EXPECT_EQ(0, o.slavedelaySecs);
    EXPECT_TRUE(o.replSet.empty() && o.source.empty() && o.only.empty() && o.keyFile.empty());
    EXPECT_TRUE(o.setParameters.empty());
}

// Wrong and incomplete command lines, each with the text its refusal starts
// with; run through the program too (test_server_flags_end_to_end_test).
struct WrongFlags {
    // Without the program's name, which the test adds.
    std::vector<std::string> flags;
    // Matched as a prefix, so a row may leave out the end of a long message, such as the upper
    // bound of a range.
    std::string refusal;
};

// Apart from the rows about a missing or wrong --port or --dbpath, each row starts with a valid
// pair of them, so the refusal can come only from the words that follow. Some values sit just past
// a limit: 65536 is one above the highest port, and 8796093022208 megabytes is one above the
// largest size whose byte count fits in 64 bits. The row with replSet shows that the dashes are
// part of a flag's name.
const std::vector<WrongFlags> kWrongFlags = {
    {{"--port", "0", "--dbpath", "d", "--bogus"}, "--bogus: unknown flag"},
    {{"--port", "0", "--dbpath", "d", "replSet"}, "replSet: unknown flag"},
    {{"--dbpath", "d"}, "--port: is required"},
    {{"--port", "0"}, "--dbpath: is required"},
    {{"--port", "65536", "--dbpath", "d"}, "--port: expected a whole number from 0 to 65535, not \"65536\""},
    {{"--port", "-1", "--dbpath", "d"}, "--port: expected a whole number"},
    {{"--port", "0", "--dbpath"}, "--dbpath: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--replSet"}, "--replSet: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--replSet", ""}, "--replSet: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--oplogSize", "0"}, "--oplogSize: expected a whole number from 1 to"},
    {{"--port", "0", "--dbpath", "d", "--oplogSize", "-5"}, "--oplogSize: expected a whole number from 1 to"},
    {{"--port", "0", "--dbpath", "d", "--oplogSize", "5MB"}, "--oplogSize: expected a whole number from 1 to"},
    {{"--port", "0", "--dbpath", "d", "--oplogSize", "8796093022208"}, "--oplogSize: expected a whole number"},
    {{"--port", "0", "--dbpath", "d", "--slavedelay", "-1"}, "--slavedelay: expected a whole number from 0 to"},
    {{"--port", "0", "--dbpath", "d", "--slavedelay", "x"}, "--slavedelay: expected a whole number from 0 to"},
    {{"--port", "0", "--dbpath", "d", "--source"}, "--source: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--only", ""}, "--only: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--keyFile"}, "--keyFile: needs a value"},
    {{"--port", "0", "--dbpath", "d", "--setParameter", "quiet"}, "--setParameter: expected NAME=VALUE"},
    {{"--port", "0", "--dbpath", "d", "--setParameter", "=1"}, "--setParameter: expected NAME=VALUE"},
};

TEST(TestServerOptionsTest, AWrongFlagIsRefusedNamingIt) {
    for (const WrongFlags& c : kWrongFlags) {
        const StatusWith<TestServerOptions> parsed = parseTestServerOptions(withProgram(c.flags));
        // Reading a value or status further down makes sense only for a refusal, so an accepted
        // row ends the test; a wrong code or text is recorded and the remaining rows still run.
        ASSERT_FALSE(parsed.isOK()) << c.refusal;
        EXPECT_EQ(ErrorCode::BadValue, parsed.getStatus().code()) << c.refusal;
        // Position 0 means that the reason starts with the expected text; finding it later, or not
        // at all, fails.
        EXPECT_EQ(0u, parsed.getStatus().reason().find(c.refusal)) << parsed.getStatus().reason();
    }
}

// In a child: applying writes every process-wide setting the flags name.
TEST(TestServerOptionsTest, ApplyingSetsWhatTheLibraryReads) {
    unittest::TempDir dir("options");
    const std::string keyFile = dir.file("key");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its permissions are changed and the child reads it.
    std::ofstream(keyFile) << "abcdef123456\n";
    // Replaces the whole mode, leaving access for the owner alone whatever the process's umask
    // allowed.
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    unittest::expectInChild([&] {
        // The initializers have to come before the key file set-up, which sets the credential of
        // the internal user they register.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        const StatusWith<TestServerOptions> parsed = parseTestServerOptions(withProgram(
            {"--port", "0", "--dbpath", dir.file("data"), "--nojournal", "--keyFile", keyFile, "--replSet", "rs0",
             "--oplogSize", "3", "--master", "--slave", "--source", "h:3", "--only", "db1", "--slavedelay", "7",
             "--autoresync", "--fastsync", "--configsvr", "--setParameter", "enableTestCommands=1",
             "--setParameter", "replTestIntervalPercent=10"}));
        ASSERT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
        ASSERT_TRUE(applyTestServerOptions(parsed.getValue()).isOK());
        // Takes the path that applying has just recorded, so these two calls cannot change places.
        ASSERT_TRUE(setUpTestServerKeyFile().isOK());
        EXPECT_EQ("rs0", replSettings.replSet);
        EXPECT_EQ(3LL * 1024 * 1024, replSettings.oplogSize);
        EXPECT_TRUE(replSettings.master.load());
        EXPECT_EQ(ReplSettings::SimpleSlave, replSettings.slave);
        EXPECT_EQ("h:3", replSettings.source);
        EXPECT_EQ("db1", replSettings.only);
        EXPECT_EQ(7, replSettings.slavedelay);
        EXPECT_TRUE(replSettings.autoresync);
        EXPECT_TRUE(replSettings.fastsync.load());
        EXPECT_TRUE(serverGlobalParams.configsvr);
        // Making a path absolute leaves an already absolute one as it is, so this relies on the
        // temporary directory giving an absolute path.
        EXPECT_EQ(keyFile, serverGlobalParams.keyFile);
        EXPECT_EQ(ServerGlobalParams::ClusterAuthMode_keyFile, serverGlobalParams.clusterAuthMode.load());
        EXPECT_TRUE(isInternalAuthSet());
        EXPECT_EQ(dir.file("data"), storageGlobalParams.dbpath);
        // No flag sets the repair path; it follows --dbpath.
        EXPECT_EQ(dir.file("data"), storageGlobalParams.repairPath);
        EXPECT_FALSE(storageGlobalParams.dur);
        EXPECT_FALSE(storageGlobalParams.preallocJournal);
        EXPECT_EQ(1, enableTestCommands);
        // Shows that the second --setParameter took effect: replTestIntervalPercent=10 shortens
        // 10000 ms to a tenth, 1000 ms.
        EXPECT_EQ(std::chrono::milliseconds(1000), replInterval(std::chrono::milliseconds(10000)));
        EXPECT_EQ("telvo_test_server", serverGlobalParams.binaryName);
        EXPECT_EQ("rs0", serverGlobalParams.parsed.getField("replSet").str());
        // The recorded arguments are looked up by position, counting the program's name as 0.
        // --port and --dbpath with their values take 1 to 4, --nojournal takes 5, --keyFile and
        // its path take 6 and 7, so --replSet is at 8. Adding a word before it in the list above
        // shifts this number.
        EXPECT_EQ("--replSet", serverGlobalParams.argv.getField("8").str());
    });
}

}  // namespace
}  // namespace telvo
