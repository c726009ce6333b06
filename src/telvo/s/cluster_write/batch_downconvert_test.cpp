/*
 * Tests the batch logic without a server or a connection. A scripted writer stands in for the real
 * one, logs the calls it gets and answers from a queue of getLastError replies, so the tests can
 * check both what was sent and what came out. The safeWrite helper wires request, writer and
 * BatchSafeWriter together for the first test; the second feeds single replies straight to
 * extractGLEErrors. The last test covers the lifetime of the document in RawBSONSerializable.
 */
#include "telvo/s/cluster_write/batch_downconvert.h"

#include <gtest/gtest.h>

#include <deque>

#include "telvo/bson/json.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// Answers each write's getLastError with the next scripted reply and
// records what was asked of it.
class ScriptedSafeWriter : public SafeWriter {
public:
    // Parses the replies up front, so the JSON of a whole script is read before the batch starts.
    explicit ScriptedSafeWriter(std::vector<std::string> replies) {
        for (const std::string& reply : replies)
            _replies.push_back(fromjson(reply));
    }
    Status safeWrite(DBClientBase*, const BatchItemRef& itemRef, const BSONObj& writeConcern,
                     BSONObj* gleResponse) override {
        // Logged before the reply is taken, so a call that then fails still shows up in calls.
        calls.push_back("write " + std::to_string(itemRef.itemIndex) + " " + writeConcern.toString());
        return next(gleResponse);
    }
    Status enforceWriteConcern(DBClientBase*, const std::string& dbName, const BSONObj& writeConcern,
                               BSONObj* gleResponse) override {
        calls.push_back("enforce " + dbName + " " + writeConcern.toString());
        return next(gleResponse);
    }

    std::vector<std::string> calls;

private:
    // Writes and enforcements draw from the same queue, so a script lists its replies in the order
    // of the calls, whichever kind they are. A used-up script acts as a lost connection and leaves
    // gleResponse untouched.
    Status next(BSONObj* gleResponse) {
        if (_replies.empty())
            return Status(ErrorCode::HostUnreachable, "socket closed");
        *gleResponse = _replies.front();
        _replies.pop_front();
        return Status::OK();
    }
    std::deque<BSONObj> _replies;
};

// Holds copies, so the result stays valid after the writer and the response of the run are gone.
struct SafeWriteRun {
    std::vector<std::string> calls;
    BSONObj response;
};

// The connection can be null because safeWriteBatch just passes it on and the scripted writer
// ignores it. The writer is declared before batchWriter, which keeps a bare pointer to it.
SafeWriteRun safeWrite(const std::string& requestJson, std::vector<std::string> replies,
                       const std::string& ns = "test.c") {
    ScriptedSafeWriter writer(std::move(replies));
    BatchSafeWriter batchWriter(&writer);
    const auto request = cluster_write_test::parseRequest(requestJson, ns);
    BatchedCommandResponse response;
    batchWriter.safeWriteBatch(nullptr, *request, &response);
    return SafeWriteRun{writer.calls, response.toBSON()};
}

// Compares the calls as well as the response, because the response alone does not show which call
// carried the write concern or whether a separate enforcement was made.
TEST(BatchSafeWriterTest, LegacyWritesBecomeOneBatchedReply) {
    struct Case {
        const char* what;
        // A request without an ordered field runs as an ordered one.
        std::string request;
        // Needs one reply for each expected call; with fewer, the run ends in "socket closed",
        // which the closed-connection case uses on purpose.
        std::vector<std::string> replies;
        // Entries have the form the scripted writer logs: the kind of call, then the item index or
        // database name, then the write concern as printed text, "{}" when it is empty.
        std::vector<std::string> calls;
        std::string response;
    };
    // In the second case write 0 succeeds, write 1 reports 11000 and write 2 is not sent. The
    // third reply therefore answers the enforcement, and its wtimeout becomes the
    // writeConcernError beside n: 1. In the fourth case the first write fails, so there is no
    // enforcement and one reply is enough.
    const std::vector<Case> cases = {
        {"unordered inserts, the second a duplicate",
         "{insert: 'c', ordered: false, documents: [{_id: 1}, {_id: 1}, {_id: 2}], writeConcern: {w: 1}}",
         {"{ok: 1, err: null, n: 0}", "{ok: 1, err: 'dup', code: 11000, n: 0}", "{ok: 1, err: null, n: 0}"},
         {"write 0 {}", "write 1 {}", "write 2 { w: 1 }"},
         "{ok: 1, n: 2, lastOp: Timestamp(0, 0), writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}]}"},
        {"an ordered batch stops at its failed write and applies its write concern to the writes before it",
         "{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}], writeConcern: {w: 2, wtimeout: 10}}",
         {"{ok: 1, err: null, n: 0}", "{ok: 1, err: 'dup', code: 11000, n: 0}",
          "{ok: 1, err: 'timeout', wtimeout: true}"},
         {"write 0 {}", "write 1 {}", "enforce test { w: 2, wtimeout: 10 }"},
         "{ok: 1, n: 1, lastOp: Timestamp(0, 0), writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}], "
         "writeConcernError: {code: 64, errInfo: {wtimeout: true}, errmsg: 'timeout'}}"},
        {"an ordered batch whose last write fails enforces its write concern for the ones before",
         "{insert: 'c', documents: [{_id: 1}, {_id: 1}], writeConcern: {w: 2}}",
         {"{ok: 1, err: null, n: 0}", "{ok: 1, err: 'dup', code: 11000, n: 0}", "{ok: 1, err: null}"},
         {"write 0 {}", "write 1 { w: 2 }", "enforce test { w: 2 }"},
         "{ok: 1, n: 1, lastOp: Timestamp(0, 0), writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}]}"},
        {"an ordered batch whose first write fails has nothing to apply its write concern to",
         "{insert: 'c', documents: [{_id: 1}, {_id: 2}], writeConcern: {w: 2}}",
         {"{ok: 1, err: 'dup', code: 11000, n: 0}"},
         {"write 0 {}"},
         "{ok: 1, n: 0, lastOp: Timestamp(0, 0), writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}]}"},
        {"a config write that stops early enforces the write concern without its w",
         "{delete: 'chunks', deletes: [{q: {a: 1}, limit: 1}, {q: {a: 2}, limit: 1}, {q: {a: 3}, limit: 1}], "
         "writeConcern: {w: 2, wtimeout: 100}}",
         {"{ok: 1, err: null, n: 1}", "{ok: 1, err: 'bad', code: 2, n: 0}", "{ok: 1, err: null}"},
         {"write 0 {}", "write 1 {}", "enforce config { wtimeout: 100 }"},
         "{ok: 1, n: 1, lastOp: Timestamp(0, 0), writeErrors: [{index: 1, code: 2, errmsg: 'bad'}]}"},
        {"an unordered batch whose last write failed enforces the write concern on its own",
         "{insert: 'c', ordered: false, documents: [{_id: 1}, {_id: 1}], writeConcern: {w: 2, wtimeout: 10}}",
         {"{ok: 1, err: null, n: 0}", "{ok: 1, err: 'dup', code: 11000, n: 0}",
          "{ok: 1, err: 'timeout', wtimeout: true}"},
         {"write 0 {}", "write 1 { w: 2, wtimeout: 10 }", "enforce test { w: 2, wtimeout: 10 }"},
         "{ok: 1, n: 1, lastOp: Timestamp(0, 0), writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}], "
         "writeConcernError: {code: 64, errInfo: {wtimeout: true}, errmsg: 'timeout'}}"},
        {"an upsert reports its id and its count",
         "{update: 'c', updates: [{q: {_id: 5}, u: {$set: {a: 1}}, upsert: true}]}",
         {"{ok: 1, err: null, n: 1, upserted: 5, lastOp: Timestamp(9, 1)}"},
         {"write 0 {}"},
         "{ok: 1, n: 1, upserted: [{index: 0, _id: 5}], lastOp: Timestamp(9, 1)}"},
        {"a config write goes without its w",
         "{delete: 'chunks', deletes: [{q: {a: 1}, limit: 1}], writeConcern: {w: 2, wtimeout: 100}}",
         {"{ok: 1, err: null, n: 1}"},
         {"write 0 { wtimeout: 100 }"},
         "{ok: 1, n: 1, lastOp: Timestamp(0, 0)}"},
        {"a failed last-error query ends the batch",
         "{insert: 'c', documents: [{_id: 1}, {_id: 2}]}",
         {"{ok: 1, err: null, n: 0}", "{ok: 0, errmsg: 'not running'}"},
         {"write 0 {}", "write 1 {}"},
         "{ok: 0, code: 8, errmsg: 'not running'}"},
        {"a closed connection ends the batch",
         "{insert: 'c', documents: [{_id: 1}]}",
         {},
         {"write 0 {}"},
         "{ok: 0, code: 6, errmsg: 'socket closed'}"},
        {"an empty batch sends nothing", "{insert: 'c', documents: []}", {}, {}, "{ok: 1, n: 0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The request text names just the collection, while the rule for dropping w looks at the
        // database. A request that mentions chunks is therefore run on config.chunks and the
        // others on test.c.
        const bool config = std::string(c.request).find("chunks") != std::string::npos;
        const SafeWriteRun result = safeWrite(c.request, c.replies, config ? "config.chunks" : "test.c");
        EXPECT_EQ(result.calls, c.calls);
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.response), result.response));
    }
}

// The status and the two errors are checked together, so a reply that is put in the wrong one of
// these three places fails its case.
TEST(BatchSafeWriterTest, LastErrorRepliesAreReadAsWriteAndWriteConcernErrors) {
    struct Case {
        std::string reply;
        bool ok;
        // An empty string here or in wcError means that no such error may be set.
        std::string writeError;
        std::string wcError;
    };
    // The two ok: 0 rows differ in their code: 10107 is a write-concern error and leaves the
    // status OK, while a reply without a code fails the status and sets neither error. 'some
    // error' has no code either, but with ok: 1 it becomes a write error with code 8.
    const std::vector<Case> cases = {
        {"{ok: 1, err: 'norepl', wnote: 'no replication'}", true, "", "{ code: 64, errmsg: \"no replication\" }"},
        {"{ok: 1, err: 'timeout', wtimeout: true, errmsg: 'waited'}", true, "",
         "{ code: 64, errInfo: { wtimeout: true }, errmsg: \"waited\" }"},
        {"{ok: 0, code: 10107, errmsg: 'not master'}", true, "", "{ code: 10107, errmsg: \"not master\" }"},
        {"{ok: 0, errmsg: 'bad'}", false, "", ""},
        {"{ok: 1, err: 'E11000 dup', code: 11000}", true, "{ code: 11000, errmsg: \"E11000 dup\" }", ""},
        {"{ok: 1, err: 'some error'}", true, "{ code: 8, errmsg: \"some error\" }", ""},
        {"{ok: 1, err: null, jnote: 'no journal'}", true, "", "{ code: 64, errmsg: \"no journal\" }"},
        {"{ok: 1, err: null, writeback: ObjectId('0123456789ab0123456789ab'), writebackSince: 0}", true,
         "{ code: 63, errInfo: { downconvert: true }, errmsg: \"shard version was stale\" }", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        GLEErrors errors;
        const Status status = BatchSafeWriter::extractGLEErrors(fromjson(c.reply), &errors);
        EXPECT_EQ(status.isOK(), c.ok);
        // Compares printed text, so the order of the fields and the spacing in the table count
        // too.
        EXPECT_EQ(errors.writeError ? errors.writeError->toBSON().toString() : "", c.writeError);
        EXPECT_EQ(errors.wcError ? errors.wcError->toBSON().toString() : "", c.wcError);
    }
    // The table checks just whether the status is OK; this checks the code that a reply without
    // one falls back to.
    GLEErrors errors;
    EXPECT_EQ(BatchSafeWriter::extractGLEErrors(fromjson("{ok: 0, errmsg: 'bad'}"), &errors).code(),
              ErrorCode::UnknownError);
}

TEST(RawBSONSerializableTest, HoldsAnOwnedCopy) {
    RawBSONSerializable raw;
    std::string errMsg;
    {
        // The source document goes out of scope before raw is read, so raw must hold the data
        // itself. That is why parseBSON takes an owned copy.
        const BSONObj source = fromjson("{a: 1}");
        EXPECT_TRUE(raw.parseBSON(source, &errMsg));
    }
    EXPECT_TRUE(unittest::sameDocument(fromjson("{a: 1}"), raw.toBSON()));
    EXPECT_TRUE(raw.isValid(&errMsg));
    raw.clear();
    EXPECT_TRUE(raw.toBSON().isEmpty());
}

}  // namespace
}  // namespace telvo
