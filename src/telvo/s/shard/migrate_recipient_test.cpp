/*
 * Exercises the migration record and the two reply parsers without a donor, a database or the real
 * migrate thread. The record tests build their own MigrateStatus instead of using the process-wide
 * one, so no state leaks between them, and they play the migrate thread's part by calling setState
 * and setActive themselves. The parser tests run tables of JSON replies and compare either the
 * parsed counts or a fragment of the refusal text.
 */
#include "telvo/s/shard/migrate_recipient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using unittest::sameDocument;

BSONObj statusOf(const MigrateStatus& status) {
    BSONObjBuilder builder;
    status.reportStatus(builder);
    return builder.obj();
}

TEST(MigrateStatusTest, StatusDocumentBeforeAnyMigration) {
    MigrateStatus status;
    // No errmsg field is expected, since the state is ready. The counters are written as 64-bit
    // integers, hence $numberLong for each of them.
    EXPECT_TRUE(sameDocument(fromjson("{active: false, ns: '', from: '', min: {}, max: {}, shardKeyPattern: {},"
                                      " state: 'ready', counts: {cloned: {$numberLong: '0'},"
                                      " clonedBytes: {$numberLong: '0'}, catchup: {$numberLong: '0'},"
                                      " steady: {$numberLong: '0'}}}"),
                             statusOf(status)));
}

TEST(MigrateStatusTest, StatusDocumentOfAPreparedMigrationWithCounts) {
    MigrateStatus status;
    IncomingChunk incoming;
    incoming.ns = "test.c";
    incoming.from = "donor/127.0.0.1:1";
    incoming.min = fromjson("{x: 1}");
    incoming.max = fromjson("{x: 5}");
    incoming.shardKeyPattern = fromjson("{x: 1}");
    ASSERT_TRUE(status.prepareIncoming(incoming));
    // These writes stand in for the migrate thread's progress and come after prepareIncoming,
    // which would have set them back to zero.
    status.numCloned = 3;
    status.clonedBytes = 120;
    status.setState(MigrateStatus::CLONE);
    EXPECT_TRUE(sameDocument(fromjson("{active: true, ns: 'test.c', from: 'donor/127.0.0.1:1', min: {x: 1},"
                                      " max: {x: 5}, shardKeyPattern: {x: 1}, state: 'clone',"
                                      " counts: {cloned: {$numberLong: '3'}, clonedBytes: {$numberLong: '120'},"
                                      " catchup: {$numberLong: '0'}, steady: {$numberLong: '0'}}}"),
                             statusOf(status)));

    // A second start while this one is active touches nothing.
    IncomingChunk other = incoming;
    // Differs from the active chunk in ns alone, so an unchanged ns below shows that the refused
    // start copied nothing. The count of 3 shows that it did not reset the counters either.
    other.ns = "test.other";
    EXPECT_FALSE(status.prepareIncoming(other));
    EXPECT_EQ("test.c", status.ns);
    EXPECT_EQ(3, status.numCloned.load());

    // prepare of the next migration resets the state, the text and the
    // counters, not the fields.
    status.abort();
    // abort leaves active set, and prepare asserts that it is clear, so the flag has to be dropped
    // in between.
    status.setActive(false);
    status.prepare();
    EXPECT_EQ("ready", status.stateName());
    EXPECT_EQ("", status.errmsg());
    EXPECT_EQ(0, status.numCloned.load());
    EXPECT_EQ(0, status.clonedBytes.load());
    EXPECT_EQ("test.c", status.ns);
}

TEST(MigrateStatusTest, ErrorTextIsReportedOnlyInTheFailState) {
    struct Case {
        MigrateStatus::State state;
        const char* name;
        bool hasErrmsg;
    };
    const Case cases[] = {
        {MigrateStatus::READY, "ready", false},       {MigrateStatus::CLONE, "clone", false},
        {MigrateStatus::CATCHUP, "catchup", false},   {MigrateStatus::STEADY, "steady", false},
        {MigrateStatus::COMMIT_START, "commitStart", false}, {MigrateStatus::DONE, "done", false},
        {MigrateStatus::FAIL, "fail", true},          {MigrateStatus::ABORT, "abort", false},
    };
    for (const Case& c : cases) {
        MigrateStatus status;
        // Gives every case a non-empty error text, so a report without errmsg proves that the
        // state suppressed it and not that there was nothing to show. The state is then
        // overwritten with the one under test.
        status.abort();  // the error text is "aborted" from here on
        status.setState(c.state);
        const BSONObj report = statusOf(status);
        EXPECT_EQ(c.name, report.getField("state").str());
        EXPECT_EQ(c.hasErrmsg, !report.getField("errmsg").eoo()) << c.name;
        if (c.hasErrmsg) {
            EXPECT_EQ("aborted", report.getField("errmsg").str());
        }
    }
}

TEST(MigrateStatusTest, StartCommitOutsideTheSteadyStateChangesNothing) {
    // STEADY is left out because it is the one state a commit may start from.
    for (MigrateStatus::State state : {MigrateStatus::READY, MigrateStatus::CLONE, MigrateStatus::CATCHUP,
                                       MigrateStatus::DONE, MigrateStatus::FAIL, MigrateStatus::ABORT}) {
        MigrateStatus status;
        status.prepare();
        status.setState(state);
        // A wait of zero is enough: the exchange from STEADY fails before any waiting begins. An
        // unchanged state also shows that this is not the time-out path, which would have stored
        // FAIL.
        EXPECT_FALSE(status.startCommit(std::chrono::milliseconds(0)));
        EXPECT_EQ(state, status.getState());
        EXPECT_TRUE(status.getActive());
    }
}

TEST(MigrateStatusTest, StartCommitWaitsForTheThreadToEnd) {
    struct Case {
        MigrateStatus::State endState;
        bool committed;
    };
    for (const Case c : {Case{MigrateStatus::DONE, true}, Case{MigrateStatus::FAIL, false}}) {
        MigrateStatus status;
        status.prepare();
        status.setState(MigrateStatus::STEADY);
        std::thread migrate([&] {
            // Waits until the commit has been accepted. Storing the end state earlier would
            // replace STEADY, and startCommit would then be refused instead of waiting.
            while (status.getState() != MigrateStatus::COMMIT_START)
                std::this_thread::yield();
            // End state first, active second: startCommit wakes on the cleared flag and reads the
            // state right after, so the reverse order could let it see COMMIT_START and report
            // failure even for DONE.
            status.setState(c.endState);
            status.setActive(false);
        });
        // Uses the default wait, which only bounds the test; the helper thread normally ends it
        // almost at once.
        EXPECT_EQ(c.committed, status.startCommit());
        migrate.join();
        EXPECT_EQ(c.endState, status.getState());
    }
}

TEST(MigrateStatusTest, StartCommitThatRunsOutOfTimeFailsTheMigration) {
    MigrateStatus status;
    status.prepare();
    status.setState(MigrateStatus::STEADY);
    // No thread clears active here, so the 20 milliseconds always run out and the state goes from
    // STEADY through COMMIT_START to FAIL.
    EXPECT_FALSE(status.startCommit(std::chrono::milliseconds(20)));
    EXPECT_EQ(MigrateStatus::FAIL, status.getState());
    // The time-out changes the state only. Clearing active remains the migrate thread's job, so a
    // new migration cannot be prepared while the old thread may still be running.
    EXPECT_TRUE(status.getActive());
}

TEST(MigrateStatusTest, AbortNeedsNoActiveMigrationAndPrepareResetsIt) {
    MigrateStatus status;
    status.abort();
    EXPECT_EQ("abort", status.stateName());
    EXPECT_EQ("aborted", status.errmsg());
    EXPECT_FALSE(status.getActive());
    // Passes the assertion in prepare because the abort did not set active.
    status.prepare();
    EXPECT_EQ("ready", status.stateName());
    EXPECT_TRUE(status.getActive());
}

TEST(MigrateRepliesTest, CloneRepliesFromTheDonor) {
    struct Case {
        const char* reply;
        int documents;  // -1: refused
        const char* refusal;
    };
    // An empty array is a valid reply with 0 documents, while a missing "objects" or a document
    // with numbered keys is refused. In [{_id: 1}, 5] the first element passes and the second is
    // named by its array index, 1.
    const Case cases[] = {
        {"{objects: [{_id: 1, x: 1}, {_id: 2}], ok: 1}", 2, ""},
        {"{objects: [], ok: 1}", 0, ""},
        {"{ok: 1}", -1, "has no \"objects\" array"},
        {"{objects: {'0': {_id: 1}}, ok: 1}", -1, "has no \"objects\" array"},
        {"{objects: [{_id: 1}, 5], ok: 1}", -1, "element 1 is not a document"},
        {"{objects: [[1, 2]], ok: 1}", -1, "element 0 is not a document"},
        {"{objects: [{x: 1}], ok: 1}", -1, "element 0 has no _id"},
    };
    for (const Case& c : cases) {
        const StatusWith<std::vector<BSONObj>> parsed = parseMigrateCloneReply(fromjson(c.reply), "d/h:1");
        if (c.documents < 0) {
            ASSERT_FALSE(parsed.isOK()) << c.reply;
            EXPECT_EQ(ErrorCode::FailedToParse, parsed.getStatus().code());
            // The donor string has to appear in the refusal, since that is how a log reader tells
            // which shard sent the bad reply.
            EXPECT_NE(std::string::npos, parsed.getStatus().reason().find("donor d/h:1")) << c.reply;
            EXPECT_NE(std::string::npos, parsed.getStatus().reason().find(c.refusal))
                << parsed.getStatus().reason();
        } else {
            ASSERT_TRUE(parsed.isOK()) << c.reply << " " << parsed.getStatus().reason();
            EXPECT_EQ(static_cast<std::size_t>(c.documents), parsed.getValue().size());
        }
    }
}

TEST(MigrateRepliesTest, TransferModsRepliesFromTheDonor) {
    struct Case {
        const char* reply;
        long long size;
        int deleted;  // -1: refused
        int reload;
        const char* refusal;
    };
    // Fields of the wrong type are ignored, so size 'big', deleted 'x' and reload 7 give 0 and two
    // empty lists, and 12.9 is cut to 12. Only a bad element inside a document or array refuses
    // the reply. A deleted of -1 marks a refusal by either field, as in the last row, where
    // "reload" is at fault; size and reload are not compared then.
    const Case cases[] = {
        {"{deleted: [{_id: 1}], reload: [{_id: 2, x: 3}, {_id: 4}], size: {$numberLong: '40'}}", 40, 1, 2, ""},
        {"{size: 0}", 0, 0, 0, ""},
        {"{}", 0, 0, 0, ""},
        {"{size: 'big', deleted: 'x', reload: 7}", 0, 0, 0, ""},
        {"{size: 12.9, deleted: {'a': {_id: 1}}}", 12, 1, 0, ""},
        {"{size: 3, deleted: [1]}", 0, -1, 0, "\"deleted\" element 0 is not a document"},
        {"{size: 3, reload: [{_id: 1}, {x: 1}]}", 0, -1, 0, "\"reload\" element 1 has no _id"},
    };
    for (const Case& c : cases) {
        const StatusWith<TransferModsBatch> parsed = parseTransferModsReply(fromjson(c.reply), "d/h:1");
        if (c.deleted < 0) {
            ASSERT_FALSE(parsed.isOK()) << c.reply;
            EXPECT_EQ(ErrorCode::FailedToParse, parsed.getStatus().code());
            EXPECT_NE(std::string::npos, parsed.getStatus().reason().find("donor d/h:1"));
            EXPECT_NE(std::string::npos, parsed.getStatus().reason().find(c.refusal))
                << parsed.getStatus().reason();
        } else {
            ASSERT_TRUE(parsed.isOK()) << c.reply << " " << parsed.getStatus().reason();
            EXPECT_EQ(c.size, parsed.getValue().size) << c.reply;
            EXPECT_EQ(static_cast<std::size_t>(c.deleted), parsed.getValue().deleted.size()) << c.reply;
            EXPECT_EQ(static_cast<std::size_t>(c.reload), parsed.getValue().reload.size()) << c.reply;
        }
    }
}

}  // namespace
}  // namespace telvo
