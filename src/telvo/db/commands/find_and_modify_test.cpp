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

// Without an _id index two documents may share an _id: the command writes,
// and answers, the document its query found, not the first one of its _id.
TEST_F(FindAndModifyCommandTest, TheFoundDocumentIsWrittenNotItsTwin) {
    const struct {
        const char* request;
        const char* value;
        std::vector<std::string> documents;
    } cases[] = {
        {"query: {k: 2}, remove: true", "{ _id: 1, k: 2 }", {"{ _id: 1, k: 1 }"}},
        {"query: {k: 2}, update: {$set: {u: 1}}",
         "{ _id: 1, k: 2 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        {"query: {k: 2}, update: {$set: {u: 1}}, new: true",
         "{ _id: 1, k: 2, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        // The record grows out of its space and moves.
        {"query: {k: 2}, update: {$set: {u: 'a long text that does not fit in the old record'}}, new: true",
         "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }"}},
        {"query: {_id: 1, k: 3}, update: {$set: {u: 1}}, upsert: true, new: true",
         "{ _id: 1, k: 3, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2 }", "{ _id: 1, k: 3, u: 1 }"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(1.0, run("{create: 'c', autoIndexId: false}").getField("ok").numberDouble());
        ASSERT_EQ(2, run("{insert: 'c', documents: [{_id: 1, k: 1}, {_id: 1, k: 2}]}").getField("n").numberInt());

        const BSONObj reply = run(fromjson(std::string("{findAndModify: 'c', ") + c.request + "}"));
        EXPECT_EQ(c.value, reply.getObjectField("value").toString()) << reply.toString();
        std::vector<std::string> documents;
        DBDirectClient client(DirectPrivilege::kSession);
        const std::unique_ptr<DBClientCursor> cursor = client.query("test.c", Query().sort(fromjson("{k: 1}")));
        while (cursor && cursor->more())
            documents.push_back(cursor->next().toString());
        EXPECT_EQ(c.documents, documents);
        run("{drop: 'c'}");
    }
}

}  // namespace
}  // namespace telvo
