#include "telvo/tools/admin_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "telvo/db/storage/storage_options.h"
#include "telvo/tools/tool_child_test_support.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// In a child: the check of connection mode (no dbpath) over the directory
// as the storage settings' data path; exits with the check's result, or 3
// when the directory's lock file was made.
void runConnectionModeCheck(const std::string& dbpath) {
    toolGlobalParams.useDirectClient = false;
    storageGlobalParams.dbpath = dbpath;
    upgradeCheckRequested = true;
    AdminTool tool;
    const int result = tool.run();
    std::_Exit(std::filesystem::exists(std::filesystem::path(dbpath) / "telvod.lock") ? 3 : result);
}

// Connection mode reads the data path of the storage settings but does not
// take its lock file, which belongs to whoever opens it directly.
TEST(AdminToolTest, ConnectionModeCheckTakesNoLockFile) {
    unittest::TempDir dir("datadir");
    unittest::makeDataDirectory(dir, {"test.a"});
    // The orderly exit of the run that made the directory leaves an empty
    // lock file; the check must not make another.
    std::filesystem::remove(dir.path() / "telvod.lock");
    EXPECT_EXIT(runConnectionModeCheck(dir.path().string()), ::testing::ExitedWithCode(0), "");
}

TEST(AdminToolTest, EnsureIdIndexCommands) {
    const std::pair<std::string, std::string> cases[] = {
        {"test.foo", "db.getSiblingDB('test').foo.ensureIndex({_id: 1}, {unique: true});"},
        // Split at the first dot: the rest, dots and all, is the collection.
        {"a.b.c", "db.getSiblingDB('a').b.c.ensureIndex({_id: 1}, {unique: true});"},
        {"admin.system.users",
         "db.getSiblingDB('admin').system.users.ensureIndex({_id: 1}, {unique: true});"},
        // Names the shell cannot take as properties, or that would break out
        // of the string, become escaped literals.
        {"test.my coll",
         "db.getSiblingDB('test').getCollection('my coll').ensureIndex({_id: 1}, {unique: true});"},
        {"test.1st", "db.getSiblingDB('test').getCollection('1st').ensureIndex({_id: 1}, {unique: true});"},
        {"test.a..b", "db.getSiblingDB('test').getCollection('a..b').ensureIndex({_id: 1}, {unique: true});"},
        {"my-db.c", "db.getSiblingDB('my-db').getCollection('c').ensureIndex({_id: 1}, {unique: true});"},
        {"x.');db.dropDatabase();('",
         "db.getSiblingDB('x').getCollection('\\');db.dropDatabase();(\\'')"
         ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.a\\b\nc\x01", "db.getSiblingDB('x').getCollection('a\\\\b\\nc\\x01')"
                          ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.a\xe2\x80\xa8", "db.getSiblingDB('x').getCollection('a\\u2028')"
                            ".ensureIndex({_id: 1}, {unique: true});"},
        {"x.caf\xc3\xa9", "db.getSiblingDB('x').getCollection('caf\xc3\xa9')"
                          ".ensureIndex({_id: 1}, {unique: true});"},
    };
    for (const auto& [ns, command] : cases) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(command, ensureIdIndexCommand(ns));
    }
}

TEST(AdminToolTest, ReportLines) {
    EXPECT_EQ(std::vector<std::string>{"No collections were missing _id indexes."},
              missingIdIndexReport({}));
    const std::vector<std::string> expected = {
        "The following collections were missing _id indexes:",
        "\ttest.foo",
        "\ta.b.c",
        "To create these indexes run the following commands in a telvo shell:",
        "\tdb.getSiblingDB('test').foo.ensureIndex({_id: 1}, {unique: true});",
        "\tdb.getSiblingDB('a').b.c.ensureIndex({_id: 1}, {unique: true});",
    };
    EXPECT_EQ(expected, missingIdIndexReport({"test.foo", "a.b.c"}));
}

// A name cannot forge report lines: control characters and the backslash are
// shown escaped, as in the shell commands; other characters stay as they are.
TEST(AdminToolTest, ListedNamesShowControlCharactersEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"test.a\nb", "\ttest.a\\nb"},
        {"test.a\r\tb\x1b[2J\x7f", "\ttest.a\\r\\tb\\x1b[2J\\x7f"},
        {"test.a\\nb", "\ttest.a\\\\nb"},
        {"test.a\xe2\x80\xa9" "b", "\ttest.a\\u2029b"},
        {"test.it's caf\xc3\xa9", "\ttest.it's caf\xc3\xa9"},
    };
    for (const auto& [ns, listed] : cases) {
        SCOPED_TRACE(ns);
        const std::vector<std::string> lines = missingIdIndexReport({ns});
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ(listed, lines[1]);
    }
}

TEST(AdminToolTest, IncompleteReportSaysSo) {
    const UncheckedName database{"test", true, "broken"};
    const UncheckedName collection{"other.x", false, "broken"};
    const std::pair<std::vector<UncheckedName>, std::string> cases[] = {
        {{database}, "1 database"},
        {{collection, collection}, "2 collections"},
        {{database, collection, database}, "2 databases and 1 collection"},
    };
    for (const auto& [unchecked, what] : cases) {
        SCOPED_TRACE(what);
        const std::vector<std::string> lines = missingIdIndexReport({}, unchecked);
        const std::vector<std::string> expected = {
            "No collections were missing _id indexes.",
            "The check is incomplete: " + what + " could not be checked; the error output names them.",
        };
        EXPECT_EQ(expected, lines);
    }
}

TEST(AdminToolTest, UncheckedNameMessages) {
    EXPECT_EQ("could not check database test: 10079 bad .ns file length",
              uncheckedNameMessage({"test", true, "10079 bad .ns file length"}));
    // One line whatever the name or the reason holds.
    EXPECT_EQ("could not check test.a\\nb: no entry\\nfor it",
              uncheckedNameMessage({"test.a\nb", false, "no entry\nfor it"}));
}

}  // namespace
}  // namespace telvo
