// The rights a batched write needs, with authorization on: they are those of
// the request the command runs, so that a document which names one
// collection to the check and another to the parser, or hides a second list
// of items, cannot write where its user may not.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

constexpr const char* kRootUserDocument =
    "{_id: 'admin.intruder', user: 'intruder', db: 'admin', credentials: {'TELVODB-CR': 'x'}, "
    "roles: [{role: 'root', db: 'admin'}]}";

class WriteCommandAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    // The command's own check, as the dispatcher asks it.
    static Status check(const char* command, const BSONObj& cmdObj, const std::string& db) {
        return Command::findCommand(command)->checkAuthForCommand(&cc(), db, cmdObj);
    }

    // An insert command on collection whose "documents" fields are the
    // arrays given (JSON), in order.
    static BSONObj insertCommand(const char* collection, std::initializer_list<const char*> documentLists,
                                 const char* secondName = nullptr) {
        BSONObjBuilder command;
        command.append("insert", collection);
        for (const char* documents : documentLists)
            command.appendArray("documents", fromjson(documents));
        if (secondName)
            command.append("insert", secondName);
        return command.obj();
    }

    // The one document of the reply to cmd on db sent as a connection sends
    // it: a query message on "<db>.$cmd" through the request dispatcher.
    static BSONObj sendAsQueryMessage(const BSONObj& cmd, const std::string& db) {
        Message request;
        assembleQueryRequest(db + ".$cmd", cmd, 1, 0, nullptr, 0, request);
        DbResponse response;
        processRequest(request, response, HostAndPort());
        const unittest::ReplyFields reply =
            response.response ? unittest::replyFields(*response.response) : unittest::ReplyFields();
        return reply.docs.size() == 1 ? reply.docs[0] : BSONObj();
    }

    // Under a write context, which opens the database when it is not.
    static bool exists(const std::string& ns) {
        Client::WriteContext context(ns);
        return context.ctx().db()->getCollection(ns) != nullptr;
    }

    unittest::ScopedWriteListener<unittest::RecordingWriteListener> writes;
};

// A user with readWrite on admin names a collection it may write first and
// "system.users" second: the request is refused, through the in-process
// client and as a connection's query message alike, and no user document
// is written that could grant it root.
TEST_F(WriteCommandAuthorizationTest, ARepeatedCollectionNameDoesNotReachTheUsersCollection) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'admin'}]");
    const BSONObj command =
        insertCommand("c", {(std::string("{'0': ") + kRootUserDocument + "}").c_str()}, "system.users");
    for (const BSONObj& reply : {run(command, "admin"), sendAsQueryMessage(command, "admin")}) {
        EXPECT_EQ("{ ok: 0.0, errmsg: \"duplicate field 'insert' in command document\", code: 9 }",
                  reply.toString());
    }
    EXPECT_TRUE(writes->entries.empty());
    EXPECT_FALSE(exists("admin.system.users"));
    EXPECT_FALSE(exists("admin.c"));
}

// The check itself, asked without the dispatcher in front, judges the
// collection and the items the parser keeps: the last "insert", every
// "documents" field.
TEST_F(WriteCommandAuthorizationTest, TheCheckJudgesTheRequestThatRuns) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'admin'}, {role: 'readWrite', db: 'test'}]");
    const char* const index = "{'0': {ns: 'test.x', key: {a: 1}, name: 'a_1'}}";
    const char* const otherIndex = "{'0': {ns: 'test.y', key: {b: 1}, name: 'b_1'}}";
    const struct {
        const char* db;
        BSONObj command;
        ErrorCode::Error code;
        const char* reason;  // null: not compared
    } cases[] = {
        {"admin", insertCommand("c", {"{'0': {a: 1}}"}), ErrorCode::OK, nullptr},
        {"admin", insertCommand("system.users", {"{'0': {a: 1}}"}), ErrorCode::Unauthorized, "unauthorized"},
        {"admin", insertCommand("c", {"{'0': {a: 1}}"}, "system.users"), ErrorCode::Unauthorized, "unauthorized"},
        {"test", insertCommand("system.indexes", {index}), ErrorCode::OK, nullptr},
        {"test", insertCommand("system.indexes", {index, otherIndex}), ErrorCode::FailedToParse,
         "index write batches may only contain a single index descriptor"},
        {"test", insertCommand("system.indexes", {"{}", index}), ErrorCode::OK, nullptr},
        {"test", insertCommand("system.indexes", {"{}"}), ErrorCode::FailedToParse, "index write batch is empty"},
        {"test", insertCommand("system.indexes", {"{'0': {key: {a: 1}}}"}), ErrorCode::FailedToParse,
         "index write batch contains an invalid index descriptor"},
        {"test", fromjson("{insert: 'c', documents: 5}"), ErrorCode::FailedToParse, nullptr},
        {"test", fromjson("{insert: 'c'}"), ErrorCode::FailedToParse, "missing documents field"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command.toString());
        const Status status = check("insert", row.command, row.db);
        EXPECT_EQ(row.code, status.code()) << status.toString();
        if (row.reason) {
            EXPECT_EQ(row.reason, status.reason());
        }
    }
}

// Through the dispatcher, a second "documents" field is refused before the
// index rule is asked, and no index is built on either collection.
TEST_F(WriteCommandAuthorizationTest, ASecondListOfIndexDocumentsBuildsNothing) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'test'}]");
    const BSONObj reply = run(insertCommand("system.indexes", {"{'0': {ns: 'test.x', key: {a: 1}, name: 'a_1'}}",
                                                               "{'0': {ns: 'test.y', key: {b: 1}, name: 'b_1'}}"}));
    EXPECT_EQ(ErrorCode::FailedToParse, reply.getField("code").numberInt()) << reply.toString();
    EXPECT_EQ("duplicate field 'documents' in command document", reply.getField("errmsg").str());
    EXPECT_TRUE(writes->entries.empty());
    EXPECT_FALSE(exists("test.x"));
    EXPECT_FALSE(exists("test.y"));
}

// An upsert needs insert as well as update, whichever statement asks for it.
TEST_F(WriteCommandAuthorizationTest, AnUpsertingStatementNeedsInsert) {
    ASSERT_TRUE(store()
                    ->insert(authz::rolesNs,
                             fromjson("{_id: 'test.updater', role: 'updater', db: 'test', roles: [], privileges: ["
                                      "{resource: {db: 'test', collection: 'c'}, actions: ['update']}]}"),
                             BSONObj())
                    .isOK());
    ASSERT_TRUE(store()->initialize().isOK());
    logInWithRoles("updater", "[{role: 'updater', db: 'test'}]");
    EXPECT_TRUE(check("update", fromjson("{update: 'c', updates: [{q: {}, u: {$set: {a: 1}}}]}"), "test").isOK());
    EXPECT_EQ(ErrorCode::Unauthorized,
              check("update",
                    fromjson("{update: 'c', updates: [{q: {}, u: {$set: {a: 1}}}, {q: {}, u: {$set: {a: 1}}, "
                             "upsert: true}]}"),
                    "test")
                  .code());
}

}  // namespace
}  // namespace telvo
