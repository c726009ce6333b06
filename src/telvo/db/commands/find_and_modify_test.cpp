#include "telvo/db/commands/find_and_modify.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

TEST(FindAndModifyTest, ExactIdQueries) {
    const struct {
        const char* query;
        bool exact;
    } cases[] = {
        {"{_id: 5}", true},          {"{_id: 'x'}", true},       {"{_id: true}", true},
        {"{_id: {a: 1}}", true},     {"{_id: {$gt: 1}}", false}, {"{_id: 5, a: 1}", false},
        {"{a: 5}", false},           {"{_id: null}", false},     {"{_id: [1]}", false},
        {"{_id: {$date: 5}}", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.exact, isExactIdQuery(fromjson(c.query))) << c.query;
}

TEST(FindAndModifyTest, PrivilegesFollowTheRequest) {
    Command* command = Command::findCommand("findandmodify");
    ASSERT_NE(nullptr, command);
    EXPECT_EQ(command, Command::findCommand("findAndModify"));
    std::vector<Privilege> privileges;
    command->addRequiredPrivileges("test", fromjson("{findAndModify: 'c', update: {$set: {a: 1}}, upsert: true}"),
                                   &privileges);
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::find));
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::update));
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::insert));
    EXPECT_FALSE(privileges[0].getActions().contains(ActionType::remove));
    privileges.clear();
    const auto thrown = unittest::thrownException(
        [&] { command->addRequiredPrivileges("test", fromjson("{findAndModify: 1}"), &privileges); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(17137, thrown->code);
}

TEST(FindAndModifyTest, Help) {
    std::ostringstream help;
    Command::findCommand("findAndModify")->help(help);
    EXPECT_EQ(0u, help.str().find("{ findAndModify: \"collection\", query: {processed:false}, update:"));
    EXPECT_NE(std::string::npos, help.str().find("Output is in the \"value\" field\n"));
}

class FindAndModifyCommandTest : public unittest::WriteCommandTest {};

// A positional update is run on the found document with the rest of the
// request's query, so that "$" finds its array element.
TEST_F(FindAndModifyCommandTest, APositionalUpdateKeepsTheQuery) {
    run("{insert: 'c', documents: [{_id: 1, a: [1, 2, 3]}]}");
    const BSONObj reply = run("{findAndModify: 'c', query: {a: 2}, update: {$set: {'a.$': 20}}, new: true}");
    EXPECT_EQ("{ _id: 1, a: [ 1, 20, 3 ] }", reply.getObjectField("value").toString()) << reply.toString();
}

TEST_F(FindAndModifyCommandTest, ANameThatIsNoStringIsRefused) {
    const BSONObj reply = run("{findAndModify: 5, query: {}, update: {$set: {a: 1}}, upsert: true}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
}

}  // namespace
}  // namespace telvo
