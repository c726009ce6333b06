/*
 * Builds wire requests by hand, passes them to processRequest and judges the outcome by the reply,
 * the thread's last error, the operation counters, the captured log and the stored documents. The
 * DispatcherTest fixture installs a command path without commands and an authorization that grants
 * everything; a test that needs other behaviour puts its own scoped hook on top for its duration.
 * Writes answer nothing, so their result is read from lastError, which must be reset before the
 * request it is to describe. Counters, the diagnostic log level, the profiling level and lastError
 * live outside the test objects, so tests compare before and after values or set them back by
 * hand.
 */
#include "telvo/db/ops/instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/db/storage/diag_log.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The insert, query and getMore helpers are tied to this namespace; a test that needs another one
// assembles its request itself.
constexpr const char* kDispatchNs = "test.dispatch";

using Reply = unittest::ReplyFields;

// A missing reply is noted as a failure and answered with a default Reply instead of dereferencing
// null. EXPECT is used because ASSERT returns without a value and so cannot stand in a function
// that returns one.
Reply readReply(const DbResponse& response) {
    EXPECT_NE(response.response, nullptr);
    return response.response ? unittest::replyFields(*response.response) : Reply();
}

// Sets the slow-operation threshold for the lifetime of the object.
class SlowOpThreshold {
public:
    // The old threshold is saved in the initializer list, before the body overwrites the global.
    // With -1 even an operation of zero milliseconds lies above the threshold and is reported;
    // 1000000 keeps the quick requests of these tests below it.
    explicit SlowOpThreshold(int ms) : _saved(serverGlobalParams.slowOpThresholdMs) {
        serverGlobalParams.slowOpThresholdMs = ms;
    }
    ~SlowOpThreshold() {
        serverGlobalParams.slowOpThresholdMs = _saved;
    }
    // A copy would restore the threshold a second time when it is destroyed, possibly while
    // another object's value is meant to be in force.
    SlowOpThreshold(const SlowOpThreshold&) = delete;
    SlowOpThreshold& operator=(const SlowOpThreshold&) = delete;

private:
    const int _saved;
};

// The hooks are members, so they are in place before SetUp runs and stay until the fixture is
// destroyed. A hook of the same kind inside a test body is therefore nested: it is removed first,
// and the fixture's hook then answers again.
class DispatcherTest : public unittest::DatabaseTest {
protected:
    // The dispatcher's own command path, which knows no command: these tests
    // do not depend on the commands a higher area registers.
    const unittest::ScopedHook<CommandPath, CommandPath> _noCommands;

    // Every request and action is granted, so that the client may run its
    // requests and kill its cursors.
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> _rights{true};

    // The modifier table is a start-up initializer's, which tests do not run.
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs its
        // update modifiers against a table that failed to build.
        DatabaseTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // Sends request through the dispatcher; answers whether it replied.
    bool send(Message& request, DbResponse& response) {
        // An error reply also counts as a reply, so true says nothing about success; callers look
        // at the reply's flags and code for that.
        processRequest(request, response, HostAndPort());
        return response.response != nullptr;
    }

    // Only the absence of a reply is checked. A refused document shows in lastError alone, and
    // this helper neither resets nor reads it, so a duplicate _id passes unnoticed here; use
    // writeCode where the outcome matters.
    void insert(const std::vector<BSONObj>& docs, int options = 0) {
        Message request;
        assembleInsertRequest(kDispatchNs, docs, options, request);
        DbResponse response;
        EXPECT_FALSE(send(request, response));
    }

    // With ntoreturn 2 on a collection of three or four documents the reply holds two of them and
    // a nonzero cursor id, which is how the tests get an open cursor. The default of 0 is used
    // where all the documents are wanted at once.
    Reply query(const std::string& queryJson, int ntoreturn = 0) {
        Message request;
        assembleQueryRequest(kDispatchNs, fromjson(queryJson), ntoreturn, 0, nullptr, 0, request);
        DbResponse response;
        send(request, response);
        return readReply(response);
    }

    // A cursor that is gone is no failure here: the reply comes back with
    // ResultFlag_CursorNotFound set, and the caller tests for it.
    Reply getMore(long long cursorId) {
        Message request;
        assembleGetMoreRequest(kDispatchNs, 0, 0, cursorId, request);
        DbResponse response;
        send(request, response);
        return readReply(response);
    }

    // The profiling level of the test's database.
    static void setProfilingLevel(int level) {
        // The lock comes before the context that opens the database under it, and both are
        // released on return, before the caller sends a request whose handler takes its own locks.
        // An ASSERT that fails here leaves only this helper, not the calling test.
        Lock::DBWrite lk(kDispatchNs);
        Client::Context ctx(kDispatchNs);
        std::string errmsg;
        ASSERT_TRUE(ctx.db()->setProfilingLevel(level, errmsg)) << errmsg;
    }

    // A frame of the given operation and raw body.
    static void rawRequest(int op, const std::string& body, Message& out) {
        // The bytes go into the frame unchecked, which is what allows malformed bodies. Passing
        // data and size keeps embedded zero bytes, which a C string would end at.
        out.setData(op, body.data(), body.size());
    }

    // Sends a write request and answers the code its last error records.
    int writeCode(Message& request) {
        // Without the reset, the code of an earlier request on this thread could be taken for this
        // one's. A result of 0 means that no error was recorded.
        lastError.getSafe()->reset(true);
        DbResponse response;
        EXPECT_FALSE(send(request, response));
        return lastError.getSafe()->code;
    }

    // An update that matches nothing also answers 0, since that is no error; tests that need a
    // change to have happened query for it afterwards.
    int updateCode(const std::string& ns, const BSONObj& query, const BSONObj& update, int flags = 0) {
        Message request;
        assembleUpdateRequest(ns, query, update, flags, request);
        return writeCode(request);
    }
};

TEST_F(DispatcherTest, WritesQueriesGetMoresAndKillCursorsEndToEnd) {
    // The counter is global to the process, so only its growth is compared. It counts documents,
    // not messages: two insert messages with three and one documents add 3 + 1 = 4.
    const long long insertsBefore = globalOpCounters.insert();
    insert({fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 1}"), fromjson("{_id: 3, a: 2}")});
    insert({fromjson("{_id: 4, a: 2}")});
    EXPECT_EQ(insertsBefore + 4, globalOpCounters.insert());

    // Four documents are stored and two are asked for, so the cursor must stay open with the other
    // two, which the get-more then returns.
    const Reply first = query("{}", 2);
    ASSERT_EQ(2u, first.docs.size());
    ASSERT_NE(0, first.cursorId);
    const Reply rest = getMore(first.cursorId);
    EXPECT_EQ(2u, rest.docs.size());

    // A new cursor is opened because the get-more above has read the first one to its end, and a
    // kill needs a live cursor to prove anything.
    const Reply again = query("{}", 2);
    ASSERT_NE(0, again.cursorId);
    Message kill;
    assembleKillCursorsRequest({again.cursorId}, kill);
    DbResponse killResponse;
    EXPECT_FALSE(send(kill, killResponse));
    EXPECT_NE(0, getMore(again.cursorId).flags & ResultFlag_CursorNotFound);

    Message update;
    // Flag 2 lets the update change more than one document: {a: 1} matches _id 1 and 2, so
    // nObjects is 2 and both are found by their new field b.
    assembleUpdateRequest(kDispatchNs, fromjson("{a: 1}"), fromjson("{$set: {b: 1}}"), 2, update);
    DbResponse updateResponse;
    EXPECT_FALSE(send(update, updateResponse));
    EXPECT_EQ(2, lastError.getSafe()->nObjects) << lastError.getSafe()->code << " " << lastError.getSafe()->msg;
    EXPECT_EQ(2u, query("{b: 1}").docs.size());

    Message remove;
    // Flag 1 limits the delete to one document. {a: 2} matches _id 3 and 4, yet nObjects is 1 and
    // 4 - 1 = 3 documents remain.
    assembleDeleteRequest(kDispatchNs, fromjson("{a: 2}"), 1, remove);
    DbResponse removeResponse;
    EXPECT_FALSE(send(remove, removeResponse));
    EXPECT_EQ(1, lastError.getSafe()->nObjects);
    EXPECT_EQ(3u, query("{}").docs.size());
}

TEST_F(DispatcherTest, MalformedRequestsAreRefusedAndTheDispatcherGoesOn) {
    insert({fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
    // The open cursor serves as a witness: its id is put into the malformed kill-cursors bodies,
    // and it must survive them with its one unread document.
    const Reply open = query("{}", 2);
    ASSERT_EQ(2u, open.docs.size());
    ASSERT_NE(0, open.cursorId);

    const unittest::MalformedBodies bad(open.cursorId);
    // The name is 5 + 200 = 205 characters long and otherwise well formed, so its length is the
    // only reason for refusal with 10080.
    const std::string longNs = "test." + std::string(200, 'x');
    // The smallest document: a little-endian int32 length of 5, then the end marker. The explicit
    // count of 5 is needed because the literal would otherwise end at its first zero byte.
    const std::string emptyDoc("\x05\x00\x00\x00\x00", 5);
    // Bodies begin right after the message header. Eight zero bytes sent as kill-cursors are thus
    // the reserved int32 and a count of 0, which gives 13659. A count of 2 would need a message of
    // 24 + 16 = 40 bytes, and any other length gives 13658 before an id is read.
    struct Case {
        const char* name;
        int op;
        std::string body;
        // Follows the operation: queries and get-mores carry their error in a reply, while inserts
        // and kill-cursors have none and leave it in lastError.
        bool replies;
        int code;
    } cases[] = {
        {"short kill-cursors", dbKillCursors, std::string(2, '\0'), false, 18633},
        {"kill-cursors length not 24 + 8n", dbKillCursors, bad.killTwoWithOneId, false, 13658},
        {"kill-cursors count overflowing 32 bits", dbKillCursors, bad.hugeCount, false, 13658},
        {"kill-cursors of no cursor", dbKillCursors, std::string(8, '\0'), false, 13659},
        {"insert without a namespace terminator", dbInsert, bad.noNsTerminator, false, 16257},
        {"insert on an invalid namespace", dbInsert, std::string(4, '\0') + "nodot" + std::string(1, '\0'), false,
         16257},
        {"short query", dbQuery, std::string(3, '\0'), true, 18633},
        {"query without a namespace terminator", dbQuery, bad.noNsTerminator, true, 18634},
        {"get-more without a namespace terminator", dbGetMore, bad.noNsTerminator, true, 18634},
        {"get-more without its cursor id", dbGetMore, std::string(4, '\0') + kDispatchNs + std::string(5, '\0'), true,
         18633},
        {"query on a namespace too long to record", dbQuery,
         std::string(4, '\0') + longNs + std::string(9, '\0') + emptyDoc, true, 10080},
        {"get-more on a namespace too long to record", dbGetMore,
         std::string(4, '\0') + longNs + std::string(13, '\0'), true, 10080},
        {"insert on a namespace too long to record", dbInsert,
         std::string(4, '\0') + longNs + std::string(1, '\0') + emptyDoc, false, 10080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message request;
        rawRequest(c.op, c.body, request);
        DbResponse response;
        // Every case starts with a cleared last error; several neighbouring cases expect the same
        // code, so a leftover could make one pass that recorded nothing.
        lastError.getSafe()->reset(true);
        EXPECT_EQ(c.replies, send(request, response));
        if (c.replies) {
            const Reply reply = readReply(response);
            EXPECT_NE(0, reply.flags & ResultFlag_ErrSet);
            ASSERT_EQ(1u, reply.docs.size());
            EXPECT_EQ(c.code, reply.docs[0].getField("code").numberInt());
        } else {
            EXPECT_EQ(c.code, lastError.getSafe()->code) << lastError.getSafe()->msg;
        }
    }

    // The cursor named by the malformed kill-cursors request is alive.
    EXPECT_EQ(1u, getMore(open.cursorId).docs.size());
    // _id 3 is already stored, so this insert is refused as a duplicate and the count stays at 3.
    // That also shows that none of the malformed inserts stored a document.
    insert({fromjson("{_id: 3}")});
    EXPECT_EQ(3u, query("{}").docs.size());
}

// An operation code without a handler is logged and reported under its
// number, with no reply; the report, the profile entry and the next request
// go on as for any other request.
TEST_F(DispatcherTest, AnUnknownOpcodeIsLoggedWithoutAReplyAndTheDispatcherGoesOn) {
    insert({fromjson("{_id: 1}")});
    // A reserved int32, then the namespace with its terminator: enough for the report to name the
    // namespace although the operation has no handler.
    const std::string body = std::string(4, '\0') + kDispatchNs + std::string(1, '\0');
    for (const int level : {0, 2}) {
        setProfilingLevel(level);
        for (const int op : {9999, 2003, 3000, -5}) {
            SCOPED_TRACE(std::to_string(op) + " at profiling level " + std::to_string(level));
            // A new capture for each request keeps the counts below at exactly one; a shared one
            // would add up the lines of both profiling levels.
            const unittest::LogCapture logged;
            Message request;
            rawRequest(op, body, request);
            // The expected log text uses the operation as the message gives it back, so the check
            // does not depend on how the frame stores a value such as -5.
            const int sentOp = request.operation();
            DbResponse response;
            EXPECT_NO_THROW(EXPECT_FALSE(send(request, response)));
            EXPECT_EQ(1, logged.count("    operation isn't supported: " + std::to_string(sentOp)));
            EXPECT_EQ(1, logged.count(std::to_string(sentOp) + " " + kDispatchNs + " "));
        }
    }
    // The level belongs to the database and no scoped object restores it, so it is set back by
    // hand.
    setProfilingLevel(0);
    EXPECT_EQ(1u, query("{}").docs.size());
}

// The fixture's base CommandPath answers here: it takes the first field, ping, as the command's
// name and returns the request unchanged under "bad cmd". Code 59 is CommandNotFound.
TEST_F(DispatcherTest, ACommandWithoutACommandPathIsAnsweredWithAnError) {
    Message request;
    assembleQueryRequest("test.$cmd", fromjson("{ping: 1}"), 1, 0, nullptr, 0, request);
    DbResponse response;
    ASSERT_TRUE(send(request, response));
    const Reply reply = readReply(response);
    ASSERT_EQ(1u, reply.docs.size());
    // The reference points into reply.docs, so the reply has to be kept in a named local for as
    // long as doc is used.
    const BSONObj& doc = reply.docs[0];
    EXPECT_EQ(0.0, doc.getField("ok").numberDouble());
    EXPECT_EQ("no such cmd: ping", doc.getField("errmsg").str());
    EXPECT_EQ(59, doc.getField("code").numberInt());
    EXPECT_TRUE(fromjson("{ping: 1}").binaryEqual(doc.getField("bad cmd").Obj()));
}

// A command path whose commands show what may leave a command: "answers"
// replies, "throws" appends a field and then fails with a user assertion,
// "stale" fails with a stale configuration; any other request is unknown.
struct FailingCommandPath : CommandPath {
    bool runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result, bool fromRepl,
                         int queryOptions) override {
        // Counted before anything can throw, so that "throws" and "stale" also show as having run.
        // Only a request refused ahead of the command path leaves the count unchanged.
        ++calls;
        const StringData name = request.firstElement().fieldNameSlice();
        if (name == "throws") {
            // The field written before the failure must survive: the dispatcher completes this
            // same document, and the reply expected for "throws" begins with partial: 1, followed
            // by ok, errmsg and code.
            result.append("partial", 1);
            uassertFailed(12345, "broke");
        }
        if (name == "stale")
            throw SendStaleConfigException("test.sharded", "stale", ChunkVersion(1, 0, OID()),
                                           ChunkVersion(2, 0, OID()));
        if (name == "answers") {
            result.append("ok", 1.0);
            // Returning true promises that the document already ends out, so it has to be finished
            // first.
            finishCommandDocument(out, result);
            return true;
        }
        // Everything else takes the base's answer, which is how {nosuch: 1} becomes an unknown
        // command while still being counted as run.
        return CommandPath::runCommandQuery(ns, request, out, result, fromRepl, queryOptions);
    }
    int calls = 0;
};

// What leaves a command is answered once, by the request dispatcher: an
// assertion in the command's own reply document, a stale configuration and
// a refusal before the command runs as a failed query.
TEST_F(DispatcherTest, WhatEscapesACommandIsAnsweredInItsReply) {
    const unittest::ScopedHook<CommandPath, FailingCommandPath> path;
    // With every operation reported, the log holds one report line per request in which "
    // exception: " can be looked for, however fast the request was.
    const SlowOpThreshold everythingIsSlow(-1);
    const struct {
        const char* request;
        // A command is accepted with 1 or -1 here. The value 2 is refused with 16979 before the
        // command path is called, which is why that case expects ran to be false.
        int ntoreturn;
        int flags;
        const char* reply;  // null: the failed query's "$err" with code
        int code;           // of the failure the report shows, 0 for none
        bool ran;
    } cases[] = {
        {"{answers: 1}", 1, ResultFlag_AwaitCapable, "{ok: 1.0}", 0, true},
        {"{throws: 1}", -1, ResultFlag_AwaitCapable, "{partial: 1, ok: 0.0, errmsg: 'broke', code: 12345}", 12345,
         true},
        {"{nosuch: 1}", 1, ResultFlag_AwaitCapable,
         "{ok: 0.0, errmsg: 'no such cmd: nosuch', code: 59, 'bad cmd': {nosuch: 1}}", 0, true},
        {"{stale: 1}", 1, ResultFlag_ErrSet | ResultFlag_ShardConfigStale, nullptr, 13388, true},
        {"{answers: 1}", 2, ResultFlag_ErrSet, nullptr, 16979, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request + std::string(" ntoreturn ") + std::to_string(c.ntoreturn));
        const unittest::LogCapture logged;
        // One path object serves all the cases, so the calls are compared as a difference: 1 if
        // the command was reached, 0 if not.
        const int callsBefore = path->calls;
        Message request;
        assembleQueryRequest("test.$cmd", fromjson(c.request), c.ntoreturn, 0, nullptr, 0, request);
        DbResponse response;
        ASSERT_TRUE(send(request, response));
        const Reply reply = readReply(response);
        EXPECT_EQ(c.ran ? 1 : 0, path->calls - callsBefore);
        // Compared for equality, not by single bits: an answered command carries
        // ResultFlag_AwaitCapable and nothing else, even when its document reports a failure.
        EXPECT_EQ(c.flags, reply.flags);
        ASSERT_EQ(1u, reply.docs.size());
        const BSONObj& doc = reply.docs[0];
        // The operation's report shows a failure of the command, however
        // it is answered.
        EXPECT_EQ(c.code != 0 ? 1 : 0, logged.count(" exception: "));
        // The two ways of failing differ in the log as well. An assertion kept in the command's
        // document leaves no "assertion " line, while a failed query leaves one with its code.
        if (c.reply) {
            EXPECT_TRUE(fromjson(c.reply).binaryEqual(doc)) << doc.toString();
            EXPECT_EQ(0, logged.count("assertion "));
        } else {
            EXPECT_FALSE(doc.getField("$err").eoo()) << doc.toString();
            EXPECT_EQ(c.code, doc.getField("code").numberInt());
            EXPECT_EQ(1, logged.count("assertion " + std::to_string(c.code) + " "));
        }
    }
}

// A command path whose "sized" command replies {s: "xx..."} of exactly the
// document size its value asks for, counting the replies it finished
// building before it hands them over.
struct SizedReplyCommandPath : CommandPath {
    static constexpr int kFixedBytes = 4 + 1 + 2 + 4 + 1;  // size, type, "s", length, end
    bool runCommandQuery(const char*, BSONObj& request, BufBuilder& out, BSONObjBuilder& result, bool,
                         int) override {
        // The length of a BSON string includes its terminator. For a document of 100 bytes,
        // valueBytes is 100 - 12 = 88: 87 characters and the zero byte that c_str() supplies.
        const int valueBytes = request.firstElement().numberInt() - kFixedBytes;
        const std::string value(static_cast<std::size_t>(valueBytes - 1), 'x');
        result.append("s", value.c_str(), valueBytes);
        // Placed between append and finish on purpose: a failure while appending leaves the count
        // alone, whereas a refusal when the reply is handed over happens after it was counted.
        ++built;
        finishCommandDocument(out, result);
        return true;
    }
    int built = 0;
};

// The reply document is held by the request's frame while the command fills
// it, yet a reply near a limit fails where a document of its own buffer,
// copied behind the reply's prefix, fails. The largest document is answered.
// A longer one is built and refused as a document (10334), as is one that a
// document built right behind the prefix would have stopped while the
// command appends; one that passes the buffer's limit with its end marker
// only is built and stopped there (13548). Each is answered with the failed
// query's error reply, and nothing leaves the dispatcher.
TEST_F(DispatcherTest, AReplyNearALimitFailsWhereACopiedReplyWouldAndIsAnErrorReply) {
    const unittest::ScopedHook<CommandPath, SizedReplyCommandPath> path;
    // The size in the message is twice 64MB, the step a doubling buffer would take next, and not
    // the number of bytes the reply needs.
    const std::string bufferRefusal = "BufBuilder attempted to grow() to 134217728 bytes, past the 64MB limit.";
    // Rebuilds the refusal text with the size in decimal and upper-case hexadecimal, for example
    // 255 (0xFF). Sixteen characters are ample for the eight digits of a 32-bit value and the
    // terminator.
    const auto documentRefusal = [](int size) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(size));
        return "BSONObj size: " + std::to_string(size) + " (0x" + hex + ") is invalid. Size must be between 0 and " +
            std::to_string(BSONObjMaxInternalSize) + "(16MB)";
    };
    const struct {
        // The sizes sit in pairs on both sides of a limit: the largest document and one byte more,
        // then the last two, a byte apart, where the refusal changes from 10334 to 13548. The
        // middle one makes prefix and document together exactly one byte longer than
        // kBufferMaxSize.
        int documentBytes;
        bool built;
        int refused;  // the code of the error reply; 0: answered
    } cases[] = {
        {BSONObjMaxInternalSize, true, 0},
        {BSONObjMaxInternalSize + 1, true, 10334},
        {kBufferMaxSize - kReplyPrefixSize + 1, true, 10334},
        {kBufferMaxSize - 4, true, 10334},
        {kBufferMaxSize - 3, true, 13548},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.documentBytes);
        const int builtBefore = path->built;
        Message request;
        BSONObjBuilder command;
        command.append("sized", c.documentBytes);
        assembleQueryRequest("test.$cmd", command.obj(), 1, 0, nullptr, 0, request);
        DbResponse response;
        ASSERT_TRUE(send(request, response));
        if (c.refused == 0) {
            const MsgData* reply = response.response->header();
            // kReplyPrefixSize counts from the start of the message, but data() begins after the
            // header, so the header's size is subtracted to land on the document.
            const BSONObj doc(reply->data() + kReplyPrefixSize - kMsgHeaderSize);
            EXPECT_EQ(kReplyPrefixSize + c.documentBytes, reply->len());
            EXPECT_EQ(c.documentBytes, doc.objsize());
            // The string length read back includes the terminator, so it equals valueBytes: the
            // document size less the 12 fixed bytes.
            EXPECT_EQ(c.documentBytes - SizedReplyCommandPath::kFixedBytes, doc.getField("s").valuestrsize());
        } else {
            const Reply reply = readReply(response);
            EXPECT_EQ(ResultFlag_ErrSet, reply.flags);
            ASSERT_EQ(1u, reply.docs.size());
            EXPECT_EQ(c.refused, reply.docs[0].getField("code").numberInt());
            // The full text is compared because it tells which limit struck: 13548 comes from the
            // buffer and the other code from the document's size check.
            EXPECT_EQ(c.refused == 13548 ? bufferRefusal : documentRefusal(c.documentBytes),
                      reply.docs[0].getField("$err").str());
        }
        EXPECT_EQ(c.built ? 1 : 0, path->built - builtBefore);
    }
}

TEST_F(DispatcherTest, AFailedQueryLogsItsCredentialDocumentRedacted) {
    const unittest::LogCapture logged;
    Message request;
    // The unknown operator $bogus makes the query fail after the password has arrived in the same
    // document, so a failure line is written that could quote it.
    assembleQueryRequest("admin.system.users", fromjson("{pwd: 'hunter2', a: {$bogus: 1}}"), 0, 0, nullptr, 0,
                         request);
    DbResponse response;
    ASSERT_TRUE(send(request, response));
    EXPECT_NE(0, readReply(response).flags & ResultFlag_ErrSet);
    // Requiring the failure line to exist gives the next check its meaning; an empty log would
    // also contain no password.
    EXPECT_EQ(1, logged.count("assertion 17287"));
    EXPECT_EQ(0, logged.count("hunter2"));
}

TEST_F(DispatcherTest, AQueryOnCredentialsIsListedRedactedWhileItWaitsForItsLock) {
    // The query is listed while it waits for the database lock, before any
    // context names its namespace.
    std::optional<Lock::DBWrite> held(std::in_place, "admin.system.users");
    // The query needs a thread with a client of its own, since processRequest blocks its caller on
    // the lock that the test's thread holds. The name given to the client is what the listing is
    // searched for.
    unittest::ClientThread waiter(
        [] {
            Message request;
            assembleQueryRequest("admin.system.users", fromjson("{'credentials.MONGODB-CR': 'hunter2'}"), 0, 0,
                                 nullptr, 0, request);
            DbResponse response;
            processRequest(request, response, HostAndPort());
        },
        "credentialquery");
    BSONObj listed;
    // Polls through the dispatcher itself: inprog has to answer while the lock on admin is held.
    // An attempt without exactly one document, or before the query has begun to wait, is repeated.
    const bool waiting = unittest::waitUntil([&] {
        Message request;
        assembleQueryRequest("admin.$cmd.sys.inprog", BSONObj(), 1, 0, nullptr, 0, request);
        DbResponse response;
        send(request, response);
        const Reply reply = readReply(response);
        if (reply.docs.size() != 1)
            return false;
        listed = unittest::waitingOperation(reply.docs[0], "credentialquery");
        return !listed.isEmpty();
    });
    // Released before any ASSERT. The waiter is declared after the lock and so destroyed before
    // it; leaving the test early with the lock held would have the waiter destroyed while its
    // thread still waits.
    held.reset();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiter.finishes());
    // An exception thrown on the waiter's thread is brought over to this one, where it fails the
    // test.
    waiter.rethrow();
    EXPECT_EQ(std::string::npos, listed.toString().find("hunter2")) << listed.toString();
    EXPECT_EQ("admin.system.users", listed.getField("ns").str()) << listed.toString();
    // The field name stays visible and only the value is replaced, so the listing still shows what
    // kind of query is waiting.
    EXPECT_EQ(0, listed.getObjectField("query").woCompare(fromjson("{'credentials.MONGODB-CR': 'xxx'}")))
        << listed.toString();
}

TEST_F(DispatcherTest, AnUpdateErrorOnCredentialsIsLoggedWithoutTheValuesItQuotes) {
    // Level 1 brings the "User Assertion" line and the operation's own line into the log; both can
    // repeat the error text and both are checked.
    const unittest::LogLevel verbose(1);
    const struct {
        const char* ns;
        bool quoted;
    } cases[] = {{"admin.system.users", false}, {"test.system.users", false}, {kDispatchNs, true}};
    for (const auto& c : cases) {
        const unittest::LogCapture logged;
        // $set needs an object, so the string is refused with 17009 in a message that quotes it.
        EXPECT_EQ(17009, updateCode(c.ns, fromjson("{user: 'u'}"), fromjson("{$set: 'hunter2'}"))) << c.ns;
        EXPECT_EQ(1, logged.count("User Assertion: 17009")) << c.ns;
        EXPECT_EQ(1, logged.count("code:17009")) << c.ns;
        // The ordinary namespace is the control: there the value does appear, so its absence in
        // the other two cases comes from the namespace and not from a message that omits it. The
        // value may appear in several lines, hence the comparison with 0.
        EXPECT_EQ(c.quoted, logged.count("hunter2") != 0) << c.ns;
    }
}

TEST_F(DispatcherTest, APasswordNestedInACommandNeverReachesTheOperationLine) {
    const unittest::LogLevel verbose(1);
    const unittest::LogCapture logged;
    Message request;
    // The password lies inside an array element of the command, and the credential namespace is
    // named only there; the request itself goes to admin.$cmd. No command runs, as the fixture
    // knows none, but the operation is reported all the same.
    assembleQueryRequest(
        "admin.$cmd",
        fromjson("{applyOps: [{op: 'i', ns: 'admin.system.users', o: {user: 'u', pwd: 'hunter2'}}]}"), 1, 0,
        nullptr, 0, request);
    DbResponse response;
    ASSERT_TRUE(send(request, response));
    // The line must be present and name the command by its first field; the check for the password
    // would otherwise pass on an empty log.
    EXPECT_EQ(1, logged.count("command admin.$cmd command: { applyOps: ")) ;
    EXPECT_EQ(0, logged.count("hunter2"));
}

// A secondary: writes only to "local".
struct Secondary : ReplicationFace {
    // The answer is false for "local" as well, so the write to local.c that the test below expects
    // to succeed does not rest on this method.
    bool isMasterForDatabase(StringData) override {
        return false;
    }
};

// Every reported write, noted.
struct WriteNotes : WriteListener {
    // Notes one entry per write in the form "i local.c", so that a test can compare kinds,
    // namespaces and order in a single vector.
    void onWrite(const WriteEvent& write) override {
        logged.push_back(std::string(writeOpName(write.op)) + " " + write.ns);
    }
    std::vector<std::string> logged;
};

TEST_F(DispatcherTest, ANodeThatIsNotMasterRefusesWritesOutsideLocal) {
    const unittest::ScopedHook<ReplicationFace, Secondary> node;
    const unittest::ScopedWriteListener<WriteNotes> secondary;
    const struct {
        // localx.c guards against a mere prefix match: the database name has to be exactly
        // "local".
        const char* ns;
        int code;
    } cases[] = {{"test.c", 10058}, {"local.c", 0}, {"localx.c", 10058}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        Message request;
        assembleInsertRequest(c.ns, {fromjson("{_id: 1}")}, 0, request);
        lastError.getSafe()->reset(true);
        DbResponse response;
        EXPECT_FALSE(send(request, response));
        EXPECT_EQ(c.code, lastError.getSafe()->code) << lastError.getSafe()->msg;
    }
    // The two refused inserts must leave no trace with the listener either, so the accepted one is
    // the only entry.
    EXPECT_EQ(std::vector<std::string>{"i local.c"}, secondary->logged);

    Message update;
    assembleUpdateRequest("test.c", fromjson("{}"), fromjson("{$set: {a: 1}}"), 0, update);
    lastError.getSafe()->reset(true);
    DbResponse updateResponse;
    send(update, updateResponse);
    // Each kind of write has its own refusal code: 10058 for an insert, 17010 for an update and
    // 10056 for a delete.
    EXPECT_EQ(17010, lastError.getSafe()->code);

    Message remove;
    assembleDeleteRequest("test.c", fromjson("{}"), 0, remove);
    lastError.getSafe()->reset(true);
    DbResponse removeResponse;
    send(remove, removeResponse);
    EXPECT_EQ(10056, lastError.getSafe()->code);
}

TEST_F(DispatcherTest, TheOldTextMessageIsAnsweredWithItsDeprecationText) {
    const struct {
        std::string text;
        const char* answer;
    } cases[] = {{"end", "dbMsg end no longer supported"}, {"hello", "i am fine - dbMsg deprecated"}};
    for (const auto& c : cases) {
        Message request;
        // The added byte is the text's terminator, which is part of the message body.
        request.setData(dbMsg, c.text.c_str(), c.text.size() + 1);
        DbResponse response;
        ASSERT_TRUE(send(request, response));
        // The answer has the reply opcode but its body is bare text without the reply fields, so
        // it is read straight from data() and not through readReply.
        EXPECT_EQ(opReply, response.response->operation());
        EXPECT_STREQ(c.answer, response.response->header()->data());
    }
}

// Refuses every request (the base's answers) and counts the requests
// started.
struct NoRights : CatalogAuthorization {
    void startRequest() override {
        ++started;
    }
    int started = 0;
};

TEST_F(DispatcherTest, EveryRequestStartsAuthorizationAndARefusalIsAnsweredOrRecorded) {
    // Held by pointer so that the refusal can be lifted in mid-test; after reset() the fixture's
    // granting authorization is in force again.
    auto refused = std::make_unique<unittest::ScopedHook<CatalogAuthorization, NoRights>>();
    const int unauthorized = ErrorCode::Unauthorized;
    Message q, getMoreRequest, ins, upd, del, command;
    assembleQueryRequest(kDispatchNs, fromjson("{}"), 0, 0, nullptr, 0, q);
    // No cursor 5 was opened. The expected code is nevertheless Unauthorized, so the refusal has
    // to come before a missing cursor is reported.
    assembleGetMoreRequest(kDispatchNs, 0, 0, 5, getMoreRequest);
    assembleInsertRequest(kDispatchNs, {fromjson("{_id: 1}")}, 0, ins);
    // With the upsert flag an update that slipped through would create a document even in an empty
    // collection, and the last query would find it.
    assembleUpdateRequest(kDispatchNs, fromjson("{}"), fromjson("{$set: {a: 1}}"), UpdateOption_Upsert, upd);
    assembleDeleteRequest(kDispatchNs, fromjson("{}"), 0, del);
    assembleQueryRequest("test.$cmd", fromjson("{ping: 1}"), 1, 0, nullptr, 0, command);
    for (Message* reads : {&q, &getMoreRequest}) {
        DbResponse response;
        ASSERT_TRUE(send(*reads, response));
        const Reply reply = readReply(response);
        EXPECT_NE(0, reply.flags & ResultFlag_ErrSet);
        ASSERT_EQ(1u, reply.docs.size());
        EXPECT_EQ(unauthorized, reply.docs[0].getField("code").numberInt());
    }
    for (Message* writes : {&ins, &upd, &del})
        EXPECT_EQ(unauthorized, writeCode(*writes));
    // A command's rights are the command's own to check.
    DbResponse commandResponse;
    ASSERT_TRUE(send(command, commandResponse));
    EXPECT_EQ(59, readReply(commandResponse).docs.at(0).getField("code").numberInt());
    // Two reads, three writes and the command: each of the six requests starts authorization once,
    // including the command, whose rights are not checked here.
    EXPECT_EQ(6, (*refused)->started);
    refused.reset();
    // The granted query finds nothing, so neither the refused insert nor the refused upsert left a
    // document behind.
    EXPECT_TRUE(query("{}").docs.empty());
}

TEST_F(DispatcherTest, PseudoCommandsAreNeitherCountedNorReported) {
    // Every reported operation is logged at this threshold, so a pseudo-command's absence from the
    // log cannot be due to its speed.
    const SlowOpThreshold everythingIsSlow(-1);
    const unittest::LogCapture logged;
    const long long queriesBefore = globalOpCounters.query();
    for (const char* ns : {"admin.$cmd.sys.inprog", "admin.$cmd.sys.killop", "admin.$cmd.sys.unlock"}) {
        Message request;
        assembleQueryRequest(ns, fromjson("{}"), 1, 0, nullptr, 0, request);
        DbResponse response;
        processRequest(request, response, HostAndPort());
        EXPECT_EQ(0, logged.count(ns)) << ns;
    }
    EXPECT_EQ(queriesBefore, globalOpCounters.query());

    // A namespace that only contains ".$cmd" is not counted as a query but
    // runs and is reported as one.
    Message cmdx;
    assembleQueryRequest("test.$cmdx", fromjson("{}"), 0, 0, nullptr, 0, cmdx);
    DbResponse cmdxResponse;
    ASSERT_TRUE(send(cmdx, cmdxResponse));
    EXPECT_EQ(0, readReply(cmdxResponse).flags & ResultFlag_ErrSet);
    EXPECT_EQ(queriesBefore, globalOpCounters.query());
    EXPECT_EQ(1, logged.count("query test.$cmdx"));
    query("{}");
    // The control for the checks above: an ordinary query raises the counter by exactly one.
    EXPECT_EQ(queriesBefore + 1, globalOpCounters.query());
}

TEST_F(DispatcherTest, TheDiagnosticLogRecordsCommandsAndWritesAsWritesAndTheRestAsReads) {
    // Each message is sent twice, once at either level. The second insert repeats _id 1 and fails
    // as a duplicate, which does not matter here because only the growth of the log file is
    // checked.
    Message plain, cmdx, ins, getMoreRequest;
    assembleQueryRequest(kDispatchNs, fromjson("{}"), 0, 0, nullptr, 0, plain);
    assembleQueryRequest("test.$cmdx", fromjson("{}"), 0, 0, nullptr, 0, cmdx);
    assembleInsertRequest(kDispatchNs, {fromjson("{_id: 1}")}, 0, ins);
    assembleGetMoreRequest(kDispatchNs, 0, 0, 5, getMoreRequest);
    const struct {
        const char* name;
        int level;
        Message& request;
        bool recorded;
    } cases[] = {
        {"query, writes only", 1, plain, false},      {"$cmdx query, writes only", 1, cmdx, true},
        {"insert, writes only", 1, ins, true},        {"get-more, writes only", 1, getMoreRequest, false},
        {"query, reads only", 2, plain, true},        {"$cmdx query, reads only", 2, cmdx, false},
        {"get-more, reads only", 2, getMoreRequest, true}, {"insert, reads only", 2, ins, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processDiagLog.setLevel(c.level);
        // Measured after setLevel, so that whatever the change of level does to the file is not
        // counted as part of the request.
        const auto before = std::filesystem::file_size(processDiagLog.fileName());
        DbResponse response;
        processRequest(c.request, response, HostAndPort());
        const auto after = std::filesystem::file_size(processDiagLog.fileName());
        // A recorded request adds exactly its own size to the file, so the whole message is
        // written with nothing around it.
        EXPECT_EQ(c.recorded ? before + static_cast<unsigned>(c.request.size()) : before, after);
    }
    // The log is global to the process; left switched on, it would go on recording the requests of
    // later tests.
    processDiagLog.setLevel(0);
}

TEST_F(DispatcherTest, TheReportIsLoggedAboveTheSlowOperationThreshold) {
    const struct {
        int thresholdMs;
        int reports;
    } cases[] = {{-1, 1}, {1000000, 0}};
    for (const auto& c : cases) {
        const SlowOpThreshold threshold(c.thresholdMs);
        const unittest::LogCapture logged;
        // The update matches no document and is still reported, so it is the threshold alone that
        // decides.
        EXPECT_EQ(0, updateCode(kDispatchNs, fromjson("{}"), fromjson("{$set: {a: 1}}")));
        EXPECT_EQ(c.reports, logged.count("update test.dispatch")) << c.thresholdMs;
    }
}

// The server locked against writes by fsync.
struct FsyncLocked : FsyncLockObserver {
    bool lockedForWriting() override {
        return true;
    }
};

TEST_F(DispatcherTest, ProfilingSkipsTheEntryWhileFsyncLocked) {
    insert({fromjson("{_id: 1}")});
    // Only the observer's answer changes and no lock is really taken, so the updates below still
    // run and succeed. The insert comes first to give them a document.
    const unittest::ScopedHook<FsyncLockObserver, FsyncLocked> locked;
    const unittest::LogLevel verbose(1);
    // Keeps the quick updates from counting as slow. Level 1 then has nothing to profile and
    // writes no note; level 2 profiles every operation, so its skipped entry leaves one.
    const SlowOpThreshold threshold(1000000);
    const struct {
        int level;
        int notes;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}};
    for (const auto& c : cases) {
        setProfilingLevel(c.level);
        const unittest::LogCapture logged;
        EXPECT_EQ(0, updateCode(kDispatchNs, fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}")));
        EXPECT_EQ(c.notes, logged.count("note: not profiling because doing fsync+lock")) << c.level;
    }
    setProfilingLevel(0);
}

// Sharding enabled and answering every request it is asked about.
struct ShardingTakesOver : ShardingFace {
    bool enabled() override {
        return true;
    }
    bool handlePossibleShardedMessage(Message&, DbResponse* result) override {
        // A null result marks a request that takes no reply, so each entry tells whether sharding
        // was asked about a read (true) or a write (false).
        asked.push_back(result != nullptr);
        if (result) {
            BSONObjBuilder b;
            b.append("answeredBy", "sharding");
            auto reply = std::make_unique<Message>();
            replyWithDocument(0, *reply, b.obj());
            result->response = std::move(reply);
        }
        // True tells the dispatcher that the request has been dealt with, so it must not run it
        // itself; for a write this means that nothing is stored.
        return true;
    }
    std::vector<bool> asked;
};

TEST_F(DispatcherTest, ShardingInterceptsRequestsExceptBroadcastWrites) {
    insert({fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 1}")});
    {
        const unittest::ScopedHook<ShardingFace, ShardingTakesOver> sharding;
        const Reply reply = query("{}");
        ASSERT_EQ(1u, reply.docs.size());
        EXPECT_EQ("sharding", reply.docs[0].getField("answeredBy").str());
        insert({fromjson("{_id: 3}")});
        EXPECT_EQ(0, updateCode(kDispatchNs, fromjson("{_id: 1}"), fromjson("{$set: {b: 1}}")));
        // Bit 2 (value 4) marks the update as a broadcast, for which sharding is not asked. The
        // delete below uses bit 1 (value 2) for the same purpose.
        EXPECT_EQ(0, updateCode(kDispatchNs, fromjson("{_id: 2}"), fromjson("{$set: {b: 2}}"), 1 << 2));
        Message remove, broadcastRemove;
        assembleDeleteRequest(kDispatchNs, fromjson("{_id: 1}"), 0, remove);
        assembleDeleteRequest(kDispatchNs, fromjson("{_id: 2}"), 1 << 1, broadcastRemove);
        EXPECT_EQ(0, writeCode(remove));
        EXPECT_EQ(0, writeCode(broadcastRemove));
        // Six requests leave four entries: the query, the insert and the plain update and delete.
        // The two broadcasts add none.
        EXPECT_EQ((std::vector<bool>{true, false, false, false}), sharding->asked);
    }
    // Only the broadcast update and delete ran.
    const Reply left = query("{}");
    ASSERT_EQ(1u, left.docs.size());
    // _id 1 kept its place and got no field b because its update and delete were taken over; _id 2
    // was removed by the broadcast delete, and _id 3 was never stored.
    EXPECT_EQ(fromjson("{_id: 1, a: 1}").toString(), left.docs[0].toString());
}

TEST_F(DispatcherTest, UpdateChecksItsDocumentSizeQueryAndStorageValidity) {
    insert({fromjson("{_id: 1}")});
    {
        // The block ends before the next request is sent, so the lock is free again when the
        // insert's handler asks for it.
        Lock::DBWrite lk("config.c");
        Client::Context ctx("config.c");
        ctx.db()->getOrCreateCollection("config.c");
    }
    Message configInsert;
    assembleInsertRequest("config.c", {fromjson("{_id: 1}")}, 0, configInsert);
    EXPECT_EQ(0, writeCode(configInsert));

    // The modifier itself is well formed, but it would store a field whose name begins with '$'.
    // That is refused in an ordinary database and let through in config.
    const BSONObj dollarField = fromjson("{$set: {a: {$x: 1}}}");
    EXPECT_NE(0, updateCode(kDispatchNs, fromjson("{_id: 1}"), dollarField));
    EXPECT_EQ(0, updateCode("config.c", fromjson("{_id: 1}"), dollarField));

    EXPECT_EQ(17349, updateCode(kDispatchNs, fromjson("{a: {$bogus: 1}}"), fromjson("{$set: {a: 1}}")));
    // rfind with position 0 tests only the start of the text, so this checks for a prefix whatever
    // follows it.
    EXPECT_EQ(0, lastError.getSafe()->msg.rfind("could not canonicalize query ", 0)) << lastError.getSafe()->msg;
    // The refusal is recorded and may be logged: a credential query is not
    // shown.
    EXPECT_EQ(17349, updateCode("admin.system.users", fromjson("{pwd: 'hunter2', a: {$bogus: 1}}"),
                                fromjson("{$set: {a: 1}}")));
    EXPECT_EQ(std::string::npos, lastError.getSafe()->msg.find("hunter2")) << lastError.getSafe()->msg;

    // {$set: {a: <string>}} is 24 bytes more than the string.
    const auto sizedUpdate = [](int bytes) {
        BSONObjBuilder set;
        // The 24 bytes are 11 for the outer document (size 4, type 1, "$set" with terminator 5,
        // end 1) and 13 for the inner one (size 4, type 1, "a" with terminator 2, string length 4,
        // string terminator 1, end 1).
        set.append("a", std::string(static_cast<std::size_t>(bytes - 24), 'x'));
        BSONObjBuilder b;
        b.append("$set", set.obj());
        BSONObj update = b.obj();
        EXPECT_EQ(bytes, update.objsize());
        return update;
    };
    // 16777216 is 16 * 1024 * 1024 and still allowed; a single byte more is refused with 10055. No
    // document has _id -1, so the huge value is not stored in either case.
    EXPECT_EQ(0, updateCode(kDispatchNs, fromjson("{_id: -1}"), sizedUpdate(16777216)));
    EXPECT_EQ(10055, updateCode(kDispatchNs, fromjson("{_id: -1}"), sizedUpdate(16777217)));
}

TEST_F(DispatcherTest, AMultiInsertGoesOnAfterAFailedDocumentOnlyWithTheContinueFlag) {
    const struct {
        const char* name;
        std::vector<int> ids;
        int options;
        // With the flag, a failure that is followed by another document is counted too: {1, 1, 2}
        // gives 3 with only 2 stored. A failure on the last document is not, so {1, 2, 2} gives 2.
        // Without the flag the insert ends at the first failure, after 1.
        long long counted;
        int code;
        size_t stored;
    } cases[] = {
        // The skipped failure is still the last error.
        {"continue", {1, 1, 2}, InsertOption_ContinueOnError, 3, 11000, 2},
        {"stop", {1, 1, 2}, 0, 1, 11000, 1},
        {"continue, failing last", {1, 2, 2}, InsertOption_ContinueOnError, 2, 11000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message clear;
        // The cases reuse the same ids, so each must begin with an empty collection; leftovers
        // would turn its first insert into a duplicate.
        assembleDeleteRequest(kDispatchNs, fromjson("{}"), 0, clear);
        ASSERT_EQ(0, writeCode(clear));
        std::vector<BSONObj> docs;
        for (int id : c.ids) {
            BSONObjBuilder b;
            b.append("_id", id);
            docs.push_back(b.obj());
        }
        Message request;
        assembleInsertRequest(kDispatchNs, docs, c.options, request);
        // Read after the clearing delete and directly before the insert, as only the insert's
        // share is wanted.
        const long long before = globalOpCounters.insert();
        EXPECT_EQ(c.code, writeCode(request));
        EXPECT_EQ(before + c.counted, globalOpCounters.insert());
        EXPECT_EQ(c.stored, query("{}").docs.size());
    }
}

TEST_F(DispatcherTest, KillCursorsOfMoreThan2000IdsWarnsAndKills) {
    insert({fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
    const Reply open = query("{}", 2);
    ASSERT_NE(0, open.cursorId);
    // 2001 is the smallest count above 2000. The filler id repeats and belongs to no cursor this
    // test opened, so the message must tolerate such ids and still kill the real one in first
    // place.
    std::vector<long long> ids(2001, 12345);
    ids[0] = open.cursorId;
    Message kill;
    assembleKillCursorsRequest(ids, kill);
    const unittest::LogCapture logged;
    DbResponse response;
    EXPECT_FALSE(send(kill, response));
    EXPECT_EQ(1, logged.count("receivedKillCursors, n=2001"));
    EXPECT_NE(0, getMore(open.cursorId).flags & ResultFlag_CursorNotFound);
}

// A shard whose version of every namespace is stale.
struct StaleShard : ShardingFace {
    bool shardVersionOk(const std::string&, std::string& errmsg, ChunkVersion& received,
                        ChunkVersion& wanted) override {
        // Both versions are filled in before false is returned, because the error reply is built
        // from them and must show the received and the wanted one.
        errmsg = "stale";
        received = ChunkVersion(1, 0, OID());
        wanted = ChunkVersion(2, 0, OID());
        return false;
    }
};

TEST_F(DispatcherTest, AStaleShardVersionIsAnsweredWithBothVersions) {
    // Stored before the stale face is installed, so that the insert is not itself subject to the
    // version check.
    insert({fromjson("{_id: 1}")});
    const unittest::ScopedHook<ShardingFace, StaleShard> stale;
    const unittest::LogCapture logged;
    const Reply reply = query("{}");
    EXPECT_EQ(ResultFlag_ErrSet | ResultFlag_ShardConfigStale, reply.flags);
    ASSERT_EQ(1u, reply.docs.size());
    const BSONObj& err = reply.docs[0];
    EXPECT_EQ(13388, err.getField("code").numberInt());
    EXPECT_EQ(kDispatchNs, err.getField("ns").str());
    for (const char* field : {"vReceived", "vReceivedEpoch", "vWanted", "vWantedEpoch"})
        EXPECT_FALSE(err.getField(field).eoo()) << field;
    EXPECT_EQ(1, logged.count(std::string("stale version detected during query over ") + kDispatchNs + " : "));
}

TEST_F(DispatcherTest, AnOplogGetMoreWaitsWhileTheStopFailPointIsActive) {
    constexpr const char* kOplog = "local.oplog.test";
    Message ins;
    assembleInsertRequest(kOplog, {fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")}, 0, ins);
    ASSERT_EQ(0, writeCode(ins));
    // Three documents are stored and two are requested, so the cursor is left open with exactly
    // one for the get-more to return.
    const auto openCursor = [&] {
        Message q;
        assembleQueryRequest(kOplog, fromjson("{}"), 2, 0, nullptr, 0, q);
        DbResponse response;
        send(q, response);
        return readReply(response).cursorId;
    };
    const struct {
        const char* ns;
        bool stillActive;  // once the get-more answered
    } cases[] = {{kOplog, false}, {kDispatchNs, true}};
    insert({fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        const long long cursorId = std::string(c.ns) == kOplog ? openCursor() : query("{}", 2).cursorId;
        ASSERT_NE(0, cursorId);
        // The fail point fires three times and then switches itself off, so a get-more that waits
        // on it is let go without help from a second thread.
        rsStopGetMore.setMode(FailPoint::times, 3);
        Message request;
        assembleGetMoreRequest(c.ns, 0, 0, cursorId, request);
        DbResponse response;
        send(request, response);
        EXPECT_EQ(1u, readReply(response).docs.size());
        // shouldFail() uses up one activation itself. The oplog get-more has spent all three while
        // waiting, so it answers false; the get-more on the other namespace spent none, so it
        // answers true.
        EXPECT_EQ(c.stillActive, rsStopGetMore.shouldFail());
        // After the second case two of the three activations are still left, and the fail point is
        // global, so it is switched off explicitly.
        rsStopGetMore.setMode(FailPoint::off);
    }
}

TEST(IsConfigDatabase, OnlyTheDatabaseConfigItself) {
    const struct {
        // Covers a name without a dot, a longer name with the same beginning, and "config" as a
        // collection name; only the whole text before the first dot may decide.
        const char* ns;
        bool config;
    } cases[] = {{"config.c", true}, {"config", true}, {"configx.c", false}, {"test.config", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.config, isConfigDatabase(NamespaceString(c.ns))) << c.ns;
}

TEST(QueryTextForLog, CredentialsAndCommandsAreRedacted) {
    // The same document is used for all three namespaces, so the differing texts can only come
    // from the namespace.
    const BSONObj secret = fromjson("{user: 'u', pwd: 'secret'}");
    EXPECT_EQ(kRedactedDocumentText.toString(), queryTextForLog("admin.system.users", secret));
    EXPECT_EQ(kRedactedDocumentText.toString(), queryTextForLog("admin.$cmd", secret));
    EXPECT_EQ(secret.toString(), queryTextForLog("test.c", secret));
}

}  // namespace
}  // namespace telvo
