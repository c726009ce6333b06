#include "telvo/tools/admin_tool.h"

#include <gtest/gtest.h>

namespace telvo {
namespace {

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

}  // namespace
}  // namespace telvo
