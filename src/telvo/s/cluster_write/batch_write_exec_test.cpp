/*
 * Drives the executor through whole write commands against a fake targeter, resolver and
 * dispatcher, and checks the merged client reply together with the statistics and the commands
 * sent. Typically a test builds a two-shard targeter and a dispatcher whose handler plays the
 * shards, then calls run, which parses a JSON command, executes it and hands back the reply with
 * the statistics. Tests that set limits or use the executor directly build it themselves. The
 * fakes stay with the test, so what they recorded can be read after the executor is gone. Handlers
 * capture counters by reference where a reply depends on earlier ones.
 */
#include "telvo/s/cluster_write/batch_write_exec.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/s/cluster_write/batch_write_op.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using cluster_write_test::FakeDispatch;
using cluster_write_test::FakeResolver;
using cluster_write_test::FakeTargeter;
using cluster_write_test::numWritesIn;

// Shard A holds x < 10, shard B the rest.
FakeTargeter twoShardTargeter() {
    // Each entry is a chunk's lower bound, its shard and its version; a chunk runs up to the next
    // entry's bound, so x: 9 goes to A and x: 10 to B.
    return FakeTargeter("test.c", {{-1000000, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}, {10, "B", ChunkVersion(2, 0, cluster_write_test::kTestEpoch)}});
}

// Plays a shard that applies everything: n is the number of writes in the command it was sent, so
// the client's n shows how many writes the shards received, counting a write sent twice as two.
StatusWith<BSONObj> applyAll(const std::string&, const std::string&, const BSONObj& command) {
    return BSONObjBuilder().append("ok", 1).append("n", numWritesIn(command)).obj();
}

// Holds what is left of a run once the executor is gone. responsePtr has to be declared before
// response, because members are initialised in that order and response binds to the object it
// owns.
struct ExecRun {
    std::unique_ptr<BatchedCommandResponse> responsePtr = std::make_unique<BatchedCommandResponse>();
    BatchedCommandResponse& response = *responsePtr;
    std::unique_ptr<BatchExecStats> stats;
};

// Executes one JSON command with a fresh executor and returns its reply and statistics. The
// resolver is copied because the executor takes a pointer to a non-const one, so the caller's
// resolver is left unchanged.
std::unique_ptr<ExecRun> run(FakeTargeter& targeter, FakeDispatch& dispatch, const std::string& requestJson,
            const FakeResolver& resolver = FakeResolver()) {
    FakeResolver resolverCopy = resolver;
    BatchWriteExec exec(&targeter, &resolverCopy, &dispatch);
    const auto request = cluster_write_test::parseRequest(requestJson);
    auto result = std::make_unique<ExecRun>();
    exec.executeBatch(*request, &result->response);
    // The statistics are moved out here, before the local executor is destroyed with its own
    // pointer to them.
    result->stats = exec.takeStats();
    return result;
}

// The x values of the documents of a sent insert command.
std::vector<int> sentKeys(const BSONObj& command) {
    std::vector<int> keys;
    for (const BSONElement& doc : command.getField("documents").Array())
        keys.push_back(doc.Obj().getField("x").numberInt());
    return keys;
}

TEST(BatchWriteExecTest, AnUnorderedInsertSplitsOverShardsInEndpointOrderAndKeepsClientOrder) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch(applyAll);
    const auto runResult = run(targeter, dispatch,
                               "{insert: 'c', ordered: false, documents: [{x: 15}, {x: 1}, {x: 12}, {x: 3}, {x: 30}, "
                               "{x: 4}, {x: 5}, {x: 16}, {x: 7}, {x: 8}]}");
    const ExecRun& result = *runResult;
    // One command per shard: x values 1, 3, 4, 5, 7 and 8 lie below 10 and go to A, the other four
    // to B, though the client's first document is for B.
    ASSERT_EQ(dispatch.sent.size(), 2u);
    EXPECT_EQ(dispatch.sent[0].host, "A:1");
    EXPECT_EQ(dispatch.sent[0].dbName, "test");
    EXPECT_EQ(sentKeys(dispatch.sent[0].command), (std::vector<int>{1, 3, 4, 5, 7, 8}));
    EXPECT_EQ(sentKeys(dispatch.sent[1].command), (std::vector<int>{15, 12, 30, 16}));
    // The executor has split "test.c": the command names the collection alone and the database
    // travels beside it as dbName.
    EXPECT_EQ(dispatch.sent[1].command.getField("insert").str(), "c");
    const BSONObj metadata = dispatch.sent[1].command.getObjectField("metadata");
    EXPECT_EQ(metadata.getField("shardName").str(), "B");
    // Two different hosts fit in one pass, so one sendAll covers both commands. The n of 10 below
    // is 6 from A and 4 from B.
    EXPECT_EQ(dispatch.sendAllCount, 1);
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, n: 10}"), result.response.toBSON()));
    EXPECT_EQ(result.stats->roundCount, 1);
}

// A shard's errors are numbered by its own command: the reply gives them the
// client's numbers, also when the shard lists them out of order.
TEST(BatchWriteExecTest, ShardErrorIndexesMapToClientWrites) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string& host, const std::string&, const BSONObj& command) {
        // B holds x 14, 16, 18 and 19, which are client writes 4, 6, 8 and 9. Its index 3 is
        // therefore client write 9 and its index 1 client write 6.
        if (host == "B:1") {
            return StatusWith<BSONObj>(fromjson(
                "{ok: 1, n: 2, writeErrors: [{index: 3, code: 11000, errmsg: 'dup 9'}, "
                "{index: 1, code: 11000, errmsg: 'dup 6'}]}"));
        }
        return applyAll(host, "", command);
    });
    const auto runResult =
        run(targeter, dispatch,
            "{insert: 'c', ordered: false, documents: [{x: 0}, {x: 1}, {x: 2}, {x: 3}, {x: 14}, {x: 5}, "
            "{x: 16}, {x: 7}, {x: 18}, {x: 19}]}");
    const ExecRun& result = *runResult;
    const BatchedCommandResponse& response = result.response;
    ASSERT_EQ(response.getOk(), 1);
    EXPECT_EQ(response.getN(), 8);
    ASSERT_EQ(response.sizeErrDetails(), 2u);
    // The reply lists the errors by ascending client index, although B sent them as 9, then 6.
    EXPECT_EQ(response.getErrDetailsAt(0)->getIndex(), 6);
    EXPECT_EQ(response.getErrDetailsAt(0)->getErrMessage(), "dup 6");
    EXPECT_EQ(response.getErrDetailsAt(1)->getIndex(), 9);
}

// An ordered command sends x: 1 to A in the first round and x: 15 to B in the second; B's error
// ends it, so x: 2 is never sent and two commands go out.
TEST(BatchWriteExecTest, AnOrderedBatchStopsAtItsFirstWriteError) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string& host, const std::string&, const BSONObj& command) {
        if (host == "B:1")
            return StatusWith<BSONObj>(fromjson("{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}]}"));
        return applyAll(host, "", command);
    });
    const auto runResult = run(targeter, dispatch, "{insert: 'c', documents: [{x: 1}, {x: 15}, {x: 2}]}");
    const ExecRun& result = *runResult;
    EXPECT_EQ(dispatch.sent.size(), 2u);
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, n: 1, writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}]}"), result.response.toBSON()));
    EXPECT_EQ(result.stats->roundCount, 2);
}

// Stale versions send the writes again after a refresh; the targeter hears
// of each with its errInfo (or an empty document).
TEST(BatchWriteExecTest, StaleShardVersionsAreRetriedAfterARefresh) {
    FakeTargeter targeter = twoShardTargeter();
    int staleReplies = 0;
    FakeDispatch dispatch([&](const std::string& host, const std::string&, const BSONObj& command) {
        // B answers stale twice, first with errInfo and then without, and applies the write the
        // third time.
        if (host == "B:1" && staleReplies < 2) {
            staleReplies++;
            const std::string errInfo = staleReplies == 1 ? ", errInfo: {vWanted: Timestamp(3, 0)}" : "";
            return StatusWith<BSONObj>(fromjson("{ok: 1, n: 0, writeErrors: [{index: 0, code: 63, errmsg: 'stale'" +
                                                errInfo + "}]}"));
        }
        return applyAll(host, "", command);
    });
    const auto runResult = run(targeter, dispatch, "{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}");
    const ExecRun& result = *runResult;
    // A's write is completed in the first round and not sent again; a second sending would raise n
    // to 3.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, n: 2}"), result.response.toBSON()));
    // Three rounds but two refreshes: the last round finishes the batch and leaves the loop before
    // the refresh.
    EXPECT_EQ(result.stats->roundCount, 3);
    EXPECT_EQ(result.stats->staleBatchCount, 2);
    ASSERT_EQ(targeter.staleNotes.size(), 2u);
    EXPECT_EQ(targeter.staleNotes[0].first, "B");
    EXPECT_TRUE(targeter.staleNotes[0].second.hasFieldNamed("vWanted"));
    EXPECT_TRUE(targeter.staleNotes[1].second.isEmpty());
    EXPECT_EQ(targeter.refreshCount, 2);
}

TEST(BatchWriteExecTest, RoundsWithoutProgressEndTheBatchUnlessAMigrationIsInItsCriticalSection) {
    for (const bool criticalSection : {false, true}) {
        SCOPED_TRACE(criticalSection);
        FakeTargeter targeter = twoShardTargeter();
        int replies = 0;
        FakeDispatch dispatch([&](const std::string&, const std::string&, const BSONObj&) {
            replies++;
            // In the critical section for eight rounds, then stale alone.
            const bool inCritical = criticalSection && replies <= 8;
            // The single write is stale in every reply, so no write completes and neither run can
            // finish by itself.
            return StatusWith<BSONObj>(
                fromjson(std::string("{ok: 1, n: 0, writeErrors: [{index: 0, code: 63, errmsg: 'stale', errInfo: "
                                     "{inCriticalSection: ") +
                         (inCritical ? "true" : "false") + "}}]}"));
        });
        const auto runResult = run(targeter, dispatch, "{insert: 'c', documents: [{x: 1}]}");
    const ExecRun& result = *runResult;
        // Without a critical section the idle counter reaches 6 in round 6 and exceeds the limit
        // of 5. With one, rounds 1 to 8 hold it at 0 and rounds 9 to 14 raise it to 6, so the
        // batch ends in round 14.
        const int expectedRounds = criticalSection ? 14 : 6;
        EXPECT_EQ(result.stats->roundCount, expectedRounds);
        const BSONObj expected =
            BSONObjBuilder()
                .append("ok", 0)
                .append("code", 82)
                .append("errmsg", "no progress was made executing batch write op in test.c after 5 rounds (0 ops "
                                  "completed in " +
                                      std::to_string(expectedRounds) + " rounds total)")
                .obj();
        EXPECT_TRUE(unittest::sameDocument(expected, result.response.toBSON()));
    }
}

// The document with y has no shard key. The first round fails to target, sends nothing and
// refreshes; the second targets again with errors recorded, so write 1 gets its own error while x:
// 1 and x: 15 are sent.
TEST(BatchWriteExecTest, AFirstTargetingFailureIsRetriedThenRecordedPerWrite) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch(applyAll);
    const auto runResult =
        run(targeter, dispatch, "{insert: 'c', ordered: false, documents: [{x: 1}, {y: 1}, {x: 15}]}");
    const ExecRun& result = *runResult;
    EXPECT_EQ(result.stats->targetErrorCount, 1);
    EXPECT_EQ(result.stats->roundCount, 2);
    EXPECT_EQ(targeter.couldNotTargetCount, 1);
    EXPECT_EQ(dispatch.sent.size(), 2u);
    const BatchedCommandResponse& response = result.response;
    EXPECT_EQ(response.getN(), 2);
    ASSERT_EQ(response.sizeErrDetails(), 1u);
    EXPECT_EQ(response.getErrDetailsAt(0)->getIndex(), 1);
    EXPECT_EQ(response.getErrDetailsAt(0)->getErrCode(), ErrorCode::ShardKeyNotFound);
}

// In both halves one shard fails as a whole. The reply is then ok 0 with the error and the shard's
// name appended, and says nothing of the write the other shard applied.
TEST(BatchWriteExecTest, AShardThatCannotBeResolvedOrReachedFailsTheBatchWithItsName) {
    {
        FakeTargeter targeter = twoShardTargeter();
        FakeDispatch dispatch(applyAll);
        FakeResolver resolver;
        // B fails at host lookup, before a command is built for it, so A's is the only one sent.
        resolver.unknownShards.insert("B");
        const auto runResult = run(targeter, dispatch, "{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}",
                                   resolver);
    const ExecRun& result = *runResult;
        EXPECT_EQ(dispatch.sent.size(), 1u);
        EXPECT_EQ(result.stats->resolveErrorCount, 1);
        EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 0, code: 70, errmsg: 'unknown shard name B at B'}"), result.response.toBSON()));
    }
    {
        FakeTargeter targeter = twoShardTargeter();
        // Here both commands go out before a reply is read, so two are sent although A's ends in
        // an error.
        FakeDispatch dispatch([](const std::string& host, const std::string&, const BSONObj& command) {
            if (host == "A:1")
                return StatusWith<BSONObj>(ErrorCode::Error(17255), "error receiving write command response");
            return applyAll(host, "", command);
        });
        const auto runResult = run(targeter, dispatch, "{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}");
    const ExecRun& result = *runResult;
        EXPECT_EQ(dispatch.sent.size(), 2u);
        EXPECT_TRUE(unittest::sameDocument(
            fromjson("{ok: 0, code: 17255, errmsg: 'error receiving write command response at A'}"),
            result.response.toBSON()));
    }
}

// Write-concern errors: one keeps its shard's code, several make 64; an
// ordered batch with a write error reports none.
TEST(BatchWriteExecTest, WriteConcernErrorsAreMergedWithTheirShardNames) {
    struct Case {
        std::string request;
        std::vector<std::string> wcShards;
        bool failB;
        std::string expected;
    };
    // In the third case B's reply carries both a write error and a write-concern error, and the
    // latter is dropped since the command is ordered; x: 1 is not sent, so n is 0. The fourth
    // keeps both kinds because it is unordered, and its n of 1 is A's write.
    const std::vector<Case> cases = {
        {"{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}", {"A"}, false,
         "{ok: 1, n: 2, writeConcernError: {code: 100, errmsg: 'timed out at A'}}"},
        {"{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}", {"A", "B"}, false,
         "{ok: 1, n: 2, writeConcernError: {code: 64, errmsg: 'multiple errors reported : timed out at A :: and :: "
         "timed out at B'}}"},
        {"{insert: 'c', ordered: true, documents: [{x: 15}, {x: 1}]}", {"B"}, true,
         "{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}]}"},
        {"{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}", {"A"}, true,
         "{ok: 1, n: 1, writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}], writeConcernError: {code: 100, "
         "errmsg: 'timed out at A'}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        FakeTargeter targeter = twoShardTargeter();
        FakeDispatch dispatch([&](const std::string& host, const std::string&, const BSONObj& command) {
            BSONObjBuilder reply;
            reply.append("ok", 1);
            const bool fail = c.failB && host == "B:1";
            reply.append("n", fail ? 0 : numWritesIn(command));
            if (fail)
                reply.appendArrayOfObjects("writeErrors", {fromjson("{index: 0, code: 11000, errmsg: 'dup'}")});
            // Hosts here look like "A:1", so the first character is the shard's name.
            if (std::find(c.wcShards.begin(), c.wcShards.end(), host.substr(0, 1)) != c.wcShards.end())
                reply.append("writeConcernError", fromjson("{code: 100, errmsg: 'timed out'}"));
            return StatusWith<BSONObj>(reply.obj());
        });
        const auto runResult = run(targeter, dispatch, c.request);
    const ExecRun& result = *runResult;
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.expected), result.response.toBSON()));
    }
}

// The client's w: 0 goes to the shard as w: 1, with j and wtimeout kept, so the shard does report
// its duplicate error. The client gets ok: 1 without n or writeErrors.
TEST(BatchWriteExecTest, AnUnacknowledgedClientGetsOkAloneWhileShardsAcknowledge) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string&, const std::string&, const BSONObj&) {
        return StatusWith<BSONObj>(fromjson("{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}]}"));
    });
    const auto runResult =
        run(targeter, dispatch, "{insert: 'c', documents: [{x: 1}], writeConcern: {j: true, w: 0, wtimeout: 5}}");
    const ExecRun& result = *runResult;
    ASSERT_EQ(dispatch.sent.size(), 1u);
    EXPECT_TRUE(unittest::sameDocument(dispatch.sent[0].command.getObjectField("writeConcern"),
                                       fromjson("{j: true, w: 1, wtimeout: 5}")));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1}"), result.response.toBSON()));
}

// An update's counts and upserted ids come back numbered as the client's.
TEST(BatchWriteExecTest, UpdateCountsAndUpsertedIdsAreMerged) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string& host, const std::string&, const BSONObj&) {
        // B's batch holds client writes 1 and 2, so its upserted index 1 is client write 2.
        if (host == "B:1")
            return StatusWith<BSONObj>(fromjson("{ok: 1, n: 5, nModified: 3, upserted: [{index: 1, _id: 'u'}]}"));
        return StatusWith<BSONObj>(fromjson("{ok: 1, n: 1, nModified: 1}"));
    });
    const auto runResult = run(targeter, dispatch,
                               "{update: 'c', ordered: false, updates: [{q: {x: 1}, u: {$set: {y: 1}}}, "
                               "{q: {x: 11}, u: {$set: {y: 1}}, multi: true}, {q: {x: 12}, u: {$set: {y: 1}}, "
                               "upsert: true}]}");
    const ExecRun& result = *runResult;
    // n is 5 from B plus 1 from A, and nModified is 3 plus 1.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, nModified: 4, n: 6, upserted: [{index: 2, _id: 'u'}]}"), result.response.toBSON()))
        << result.response.toBSON();
}

// A reply whose upserted entry names no write of the shard's batch, or
// carries no id, is the shard's failure, not an entry numbered at random or
// an id made up.
TEST(BatchWriteExecTest, AnUpsertedEntryOutsideTheShardsBatchOrWithoutAnIdFailsTheBatch) {
    struct Case {
        const char* upserted;
        const char* message;
    };
    // A's batch holds the single update, so 0 is its one valid index: 4 is outside it, and 0 fails
    // for want of an _id.
    const Case cases[] = {
        {"[{index: 4, _id: 'u'}]", "reply of shard A has an upserted entry for write 4 of a batch of 1 writes at A"},
        {"[{index: 0}]", "reply of shard A has an upserted entry without an _id for write 0 of a batch of 1 writes at A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upserted);
        FakeTargeter targeter = twoShardTargeter();
        FakeDispatch dispatch([&](const std::string&, const std::string&, const BSONObj&) {
            return StatusWith<BSONObj>(fromjson(std::string("{ok: 1, n: 1, upserted: ") + c.upserted + "}"));
        });
        const auto runResult =
            run(targeter, dispatch, "{update: 'c', updates: [{q: {x: 1}, u: {y: 1}, upsert: true}]}");
        const ExecRun& result = *runResult;
        EXPECT_EQ(result.response.getOk(), 0);
        EXPECT_EQ(result.response.getErrCode(), ErrorCode::FailedToParse);
        // The text names the shard twice: once in the complaint about the reply and once in the "
        // at A" added to a batch's error.
        EXPECT_EQ(result.response.getErrMessage(), c.message);
    }
}

// A write spread over both shards, whose first shard's batch fails before
// the second shard's reply is noted, ends the command with that failure:
// the reply of the second shard finds the write called off and notes
// nothing of it.
TEST(BatchWriteExecTest, AFailedBatchBeforeTheOtherShardsReplyOfASpreadWriteEndsTheCommand) {
    // replyOfA is unused when unknownA is set, because no command reaches A then.
    struct Case {
        const char* failure;
        const char* replyOfA;  // null: sending to A fails
        bool unknownA;
        const char* response;
    };
    const Case cases[] = {
        {"a refusal", "{ok: 0, code: 13, errmsg: 'unauthorized'}", false,
         "{ok: 0, code: 13, errmsg: 'unauthorized at A'}"},
        {"a write error outside the batch", "{ok: 1, n: 1, writeErrors: [{index: 5, code: 11000, errmsg: 'dup'}]}",
         false, "{ok: 0, code: 9, errmsg: 'reply of shard A has a write error for write 5 of a batch of 1 writes at A'}"},
        {"a failed send", nullptr, false, "{ok: 0, code: 6, errmsg: 'A is down at A'}"},
        {"an unknown shard", "{ok: 1, n: 1}", true, "{ok: 0, code: 70, errmsg: 'unknown shard name A at A'}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        FakeTargeter targeter = twoShardTargeter();
        FakeDispatch dispatch([&](const std::string& host, const std::string& dbName, const BSONObj& command) {
            // B applies its part in each case, yet none of the expected replies reports an n.
            if (host != "A:1")
                return applyAll(host, dbName, command);
            if (!c.replyOfA)
                return StatusWith<BSONObj>(Status(ErrorCode::HostUnreachable, "A is down"));
            return StatusWith<BSONObj>(fromjson(c.replyOfA));
        });
        FakeResolver resolver;
        if (c.unknownA)
            resolver.unknownShards.insert("A");
        // An empty query with multi: true is not bound to one chunk, so the one update goes to A
        // and B, and either shard's result is a part of the same write.
        const auto runResult =
            run(targeter, dispatch, "{update: 'c', updates: [{q: {}, u: {$set: {y: 1}}, multi: true}]}", resolver);
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.response), runResult->response.toBSON()))
            << runResult->response.toBSON();
    }
}

// Counts of 2^30 and more are written as doubles: a shard's reply that the
// response record wrote reads back, and the batch is reported applied.
TEST(BatchWriteExecTest, CountsOfTwoToTheThirtyFromAShardAreReportedAsApplied) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string&, const std::string&, const BSONObj&) {
        BatchedCommandResponse shardReply;
        shardReply.setOk(1);
        // Both counts are at or above 2^30, which is 1073741824, and differ by one, so a mix-up of
        // n and nModified would show.
        shardReply.setN(1LL << 30);
        shardReply.setNModified((1LL << 30) + 1);
        return StatusWith<BSONObj>(shardReply.toBSON());
    });
    const auto runResult = run(targeter, dispatch, "{update: 'c', updates: [{q: {x: 1}, u: {$set: {y: 1}}}]}");
    const ExecRun& result = *runResult;
    ASSERT_EQ(result.response.getOk(), 1) << result.response.toBSON();
    EXPECT_EQ(result.response.getN(), 1LL << 30);
    EXPECT_EQ(result.response.getNModified(), (1LL << 30) + 1);
    BatchedCommandResponse reread;
    std::string errMsg;
    ASSERT_TRUE(reread.parseBSON(result.response.toBSON(), &errMsg)) << errMsg;
    EXPECT_EQ(reread.getN(), 1LL << 30);
}

TEST(BatchWriteExecTest, AnEmptyCommandRunsNoRound) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch(applyAll);
    const auto runResult = run(targeter, dispatch, "{update: 'c', updates: []}");
    const ExecRun& result = *runResult;
    // A batch without writes is finished from the start: the loop is not entered, and nothing is
    // targeted, sent or refreshed.
    EXPECT_EQ(result.stats->roundCount, 0);
    EXPECT_EQ(dispatch.sendAllCount, 0);
    EXPECT_EQ(targeter.refreshCount, 0);
    // The reply is still built. An update's carries nModified even at 0, unlike the insert replies
    // in these tests.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, nModified: 0, n: 0}"), result.response.toBSON()));
}

// Two endpoints of one shard with two versions are two batches of one host:
// one round, two passes.
TEST(BatchWriteExecTest, TwoBatchesForOneHostGoInTwoPasses) {
    // Both chunks are on A, but their versions differ, (1, 0) and (1, 5), so x: 1 and x: 15 go in
    // separate batches.
    FakeTargeter targeter("test.c", {{-1000000, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}, {10, "A", ChunkVersion(1, 5, cluster_write_test::kTestEpoch)}});
    FakeDispatch dispatch(applyAll);
    FakeResolver resolver;
    BatchWriteExec execWithResolver(&targeter, &resolver, &dispatch);
    const auto request =
        cluster_write_test::parseRequest("{insert: 'c', ordered: false, documents: [{x: 1}, {x: 15}]}");
    BatchedCommandResponse response;
    execWithResolver.executeBatch(*request, &response);
    // The second batch finds A's host taken, keeps its slot and goes out after the first reply is
    // read; targeting is not repeated, so it is still one round.
    EXPECT_EQ(dispatch.sendAllCount, 2);
    EXPECT_EQ(execWithResolver.getStats().roundCount, 1);
    EXPECT_EQ(response.getN(), 2);
}

TEST(BatchWriteExecTest, HostWriteTimesKeepTheLastReply) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch([](const std::string&, const std::string&, const BSONObj&) {
        // The reply has a lastOp but no electionId, so the time is kept for A's host and the id
        // falls back to a default OID.
        return StatusWith<BSONObj>(fromjson("{ok: 1, n: 1, lastOp: Timestamp(7, 2)}"));
    });
    const auto runResult = run(targeter, dispatch, "{insert: 'c', documents: [{x: 1}]}");
    const ExecRun& result = *runResult;
    ASSERT_EQ(result.stats->hostWriteTimes.size(), 1u);
    const HostWriteTime& written = result.stats->hostWriteTimes.begin()->second;
    EXPECT_EQ(written.opTime, OpTime(7, 2));
    EXPECT_EQ(written.electionId, OID());
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

// Every error of a shard's reply lands on the write its index names, also
// when the reply lists one write twice; an index that names no write of the
// shard's batch makes the reply the shard's failure instead of leaving
// writes counted as completed.
TEST(BatchWriteExecTest, ShardErrorsAreMappedByIndexAndAnIndexOutsideTheBatchFailsIt) {
    struct Case {
        std::string errors;
        std::string reply;
    };
    // In the first case write 1 is listed twice and keeps its first error, 'a'. In the other two,
    // -1 and 3 lie outside the three writes numbered 0 to 2, so the whole reply counts as a
    // failure and its valid entry is not reported.
    const std::vector<Case> cases = {
        {"[{index: 1, code: 11000, errmsg: 'a'}, {index: 1, code: 11000, errmsg: 'b'}, "
         "{index: 2, code: 11000, errmsg: 'c'}]",
         "{ok: 1, n: 1, writeErrors: [{index: 1, code: 11000, errmsg: 'a'}, {index: 2, code: 11000, errmsg: 'c'}]}"},
        {"[{index: -1, code: 11000, errmsg: 'a'}, {index: 1, code: 11000, errmsg: 'b'}]",
         "{ok: 0, code: 9, errmsg: 'reply of shard A has a write error for write -1 of a batch of 3 writes at A'}"},
        {"[{index: 0, code: 11000, errmsg: 'a'}, {index: 3, code: 11000, errmsg: 'b'}]",
         "{ok: 0, code: 9, errmsg: 'reply of shard A has a write error for write 3 of a batch of 3 writes at A'}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        FakeTargeter targeter = twoShardTargeter();
        FakeDispatch dispatch([&](const std::string&, const std::string&, const BSONObj&) {
            return StatusWith<BSONObj>(fromjson("{ok: 1, n: 1, writeErrors: " + c.errors + "}"));
        });
        const auto runResult = run(targeter, dispatch, "{insert: 'c', ordered: false, documents: [{x: 1}, {x: 2}, {x: 3}]}");
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.reply), runResult->response.toBSON()))
            << runResult->response.toBSON();
    }
}

// Rounds that keep changing the targeter, or keep meeting a critical
// section, end once no write has completed for the round or time bound.
TEST(BatchWriteExecTest, RoundsThatNeverCompleteAWriteEndAtTheBounds) {
    struct Case {
        const char* what;
        bool targeterChanges;
        bool inCriticalSection;
        BatchWriteExec::Limits limits;
        int rounds;
    };
    // The first two cases hold the idle counter at 0, so the default of 100 rounds ends them. The
    // third sets 12 rounds and an hour, so the rounds decide. In the last, an elapsed time of 0 ms
    // or more already meets a bound of 0, so it ends in round 1.
    const std::vector<Case> cases = {
        {"targeter changes every round", true, false, BatchWriteExec::Limits{}, 100},
        {"critical section every round", false, true, BatchWriteExec::Limits{}, 100},
        {"round bound of 12", true, false, BatchWriteExec::Limits{12, 60 * 60 * 1000}, 12},
        {"no time at all", true, true, BatchWriteExec::Limits{100, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A single chunk starts far below x: 1, so the write goes to A in each round.
        FakeTargeter targeter("test.coll", {{-1000000, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}});
        // When set, each refresh reports a change, which resets the idle counter after a round
        // without completions.
        targeter.refreshChanges = c.targeterChanges;
        FakeDispatch dispatch([&](const std::string&, const std::string&, const BSONObj&) {
            return StatusWith<BSONObj>(
                fromjson(std::string("{ok: 1, n: 0, writeErrors: [{index: 0, code: 63, errmsg: 'stale', errInfo: "
                                     "{inCriticalSection: ") +
                         (c.inCriticalSection ? "true" : "false") + "}}]}"));
        });
        FakeResolver resolver;
        BatchWriteExec exec(&targeter, &resolver, &dispatch);
        exec.setLimits(c.limits);
        const auto request = cluster_write_test::parseRequest("{insert: 'coll', documents: [{x: 1}]}", "test.coll");
        BatchedCommandResponse response;
        exec.executeBatch(*request, &response);
        EXPECT_EQ(exec.getStats().roundCount, c.rounds);
        // The text quotes the constant 5 whichever bound ended the batch, so the rounds total in
        // it is what differs between the cases.
        const BSONObj expected =
            BSONObjBuilder()
                .append("ok", 0)
                .append("code", 82)
                .append("errmsg", "no progress was made executing batch write op in test.coll after 5 rounds (0 ops "
                                  "completed in " +
                                      std::to_string(c.rounds) + " rounds total)")
                .obj();
        EXPECT_TRUE(unittest::sameDocument(expected, response.toBSON())) << response.toBSON();
    }
}

// An ordered batch completes one write per round; however many rounds that
// takes, the bounds do not cut it short.
TEST(BatchWriteExecTest, AnOrderedBatchThatKeepsCompletingWritesRunsPastTheRoundBound) {
    FakeTargeter targeter = twoShardTargeter();
    FakeDispatch dispatch(applyAll);
    FakeResolver resolver;
    BatchWriteExec exec(&targeter, &resolver, &dispatch);
    // Eight writes against a bound of 3 rounds: the counter returns to 0 with each completed write
    // and so never reaches 3. The hour keeps time out of it.
    exec.setLimits(BatchWriteExec::Limits{3, 60 * 60 * 1000});
    const auto request = cluster_write_test::parseRequest(
        "{insert: 'c', documents: [{x: 1}, {x: 2}, {x: 3}, {x: 4}, {x: 5}, {x: 6}, {x: 7}, {x: 8}]}");
    BatchedCommandResponse response;
    exec.executeBatch(*request, &response);
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, n: 8}"), response.toBSON())) << response.toBSON();
    // One round for each write, although x 1 to 8 all belong to A and could share a batch if
    // unordered.
    EXPECT_EQ(exec.getStats().roundCount, 8);
}

}  // namespace
}  // namespace telvo
