/*
 * Runs write commands against a test database and compares replies, counters, operation records
 * and profile entries with what each single item should have left. Two fake shards, installed for
 * the length of a test through a scoped hook, make items meet a stale version or a migration that
 * does not finish. Two tests skip the command and build the per-item operation record directly,
 * finishing each one before the next starts. The remaining tests send commands through the
 * fixture's run, and the last compares that road with the legacy insert.
 */
#include "telvo/db/commands/write_commands.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/commands/batch_executor.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/commands/write_item_guards.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// Shared by the request's version and both fake shards, so that versions differ in their numbers
// only. Its hex digits reappear in the expected error message.
const OID kShardEpoch("0123456789abcdef01234567");

// Describes a collection sharded on a where every key belongs here and none is pending. Key
// ownership thus gives no reason to refuse a document, which leaves the version as the deciding
// factor.
class ShardedCollectionMetadata : public CollectionShardingView {
public:
    BSONObj getKeyPattern() const override {
        return fromjson("{a: 1}");
    }
    bool keyBelongsToMe(const BSONObj&) const override {
        return true;
    }
    bool keyIsPending(const BSONObj&) const override {
        return false;
    }
};

// A shard whose version of test.c is 3|0 for the first question and 2|9
// (write-compatible with a request at 2|5) afterwards: a migration that
// committed between two items.
class MovingShard : public ShardingFace {
public:
    bool enabled() override {
        return true;
    }
    ChunkVersion getVersion(const std::string&) override {
        // The increment comes first, so the first call sees 1 and answers 3|0, and every later
        // call answers 2|9.
        return ++_questions == 1 ? ChunkVersion(3, 0, kShardEpoch) : ChunkVersion(2, 9, kShardEpoch);
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string&) override {
        return std::make_shared<ShardedCollectionMetadata>();
    }

private:
    // Kept per object, so a newly made shard starts again with the stale answer.
    int _questions = 0;
};

// Lives outside the shard so that a test can read it directly; it survives the shard, and a test
// must reset it before use.
int stuckMigrationWaits = 0;

// A shard always at 3|0 whose migration stays in its critical section until
// it has been waited for a thousand times.
class StuckMigrationShard : public ShardingFace {
public:
    bool enabled() override {
        return true;
    }
    ChunkVersion getVersion(const std::string&) override {
        return ChunkVersion(3, 0, kShardEpoch);
    }
    CollectionShardingViewPtr getCollectionMetadata(const std::string&) override {
        return std::make_shared<ShardedCollectionMetadata>();
    }
    // Refreshing yields the same 3|0, so a request at 2|5 stays stale however often the metadata
    // is reloaded.
    ChunkVersion refreshMetadata(const std::string&, const ChunkVersion&) override {
        return ChunkVersion(3, 0, kShardEpoch);
    }
    bool inCriticalMigrateSection() override {
        // The limit keeps a failure finite: a caller that waited for as long as the section lasts
        // would stop at 1000 and miss the expected count instead of hanging the test.
        return stuckMigrationWaits < 1000;
    }
    bool waitTillNotInCriticalSection(int) override {
        ++stuckMigrationWaits;
        // Reports that the section is still occupied after the wait, which leaves it to the caller
        // to give up.
        return false;
    }
};

class WriteCommandsTest : public unittest::WriteCommandTest {
protected:
    // An insert of three documents into test.c at shard version 2|5.
    static BSONObj staleInsert() {
        BSONObjBuilder version;
        // The major version sits in the upper 32 bits and the minor in the lower, so this value is
        // 2|5. The keys "0" and "1" are array positions, because the object is embedded as an
        // array below.
        version.appendTimestamp("0", (2ULL << 32) | 5);
        version.append("1", kShardEpoch);
        BSONObjBuilder metadata;
        metadata.append("shardName", "s0");
        metadata.appendArray("shardVersion", version.obj());
        BSONObjBuilder cmd;
        cmd.append("insert", "c");
        cmd.appendArray("documents", fromjson("{'0': {_id: 1}, '1': {_id: 2}, '2': {_id: 3}}"));
        // Unordered, so that a stale item does not end the batch and the later documents are still
        // tried.
        cmd.append("ordered", false);
        cmd.append("metadata", metadata.obj());
        return cmd.obj();
    }

    // The errInfo expected for a stale item: the shard's version 3|0, packed as 3 << 32, and its
    // epoch. Outside a critical section the flag is absent rather than false, which matters
    // because whole documents are compared.
    static BSONObj staleErrorInfo(bool inCriticalSection) {
        BSONObjBuilder info;
        info.appendTimestamp("vWanted", 3ULL << 32);
        info.append("vWantedEpoch", kShardEpoch);
        if (inCriticalSection)
            info.append("inCriticalSection", true);
        return info.obj();
    }
};

// Every failed item has one error of its own, and only failed items have
// one: items after a stale one that went through are not reported.
TEST_F(WriteCommandsTest, AStaleItemIsTheOnlyErrorOfItsBatch) {
    // Must stay in scope while the command runs, since it is what puts the fake shard in place.
    const unittest::ScopedHook<ShardingFace, MovingShard> shard;
    const BSONObj reply = run(staleInsert());
    // The first document meets 3|0, whose major 3 differs from the request's 2, and fails. The
    // other two meet 2|9, which shares major 2, and are inserted, hence n is 2 and the one error
    // has index 0.
    EXPECT_EQ(2, reply.getField("n").numberInt()) << reply.toString();
    const BSONObj errors = reply.getObjectField("writeErrors");
    ASSERT_EQ(1, errors.nFields()) << reply.toString();
    const BSONObj error = errors.firstElement().embeddedObject();
    EXPECT_EQ(0, error.getField("index").numberInt());
    EXPECT_EQ(ErrorCode::StaleShardVersion, error.getField("code").numberInt());
    EXPECT_TRUE(unittest::sameDocument(staleErrorInfo(false), error.getObjectField("errInfo")));
    EXPECT_EQ("stale shard version detected before write, received 2|5||0123456789abcdef01234567 but local "
              "version is 3|0||0123456789abcdef01234567",
              error.getField("errmsg").str());
}

// With a migration that outlasts the permitted waits, each of the three documents fails with a
// stale version and the command still returns.
TEST_F(WriteCommandsTest, TheWaitForAMigrationCommitIsBounded) {
    const unittest::ScopedHook<ShardingFace, StuckMigrationShard> shard;
    stuckMigrationWaits = 0;
    const BSONObj reply = run(staleInsert());
    // The count covers the whole batch: three stale documents together cause
    // kMaxMigrationCommitWaits waits, not that many each.
    EXPECT_EQ(kMaxMigrationCommitWaits, stuckMigrationWaits);
    EXPECT_EQ(0, reply.getField("n").numberInt()) << reply.toString();
    const BSONObj errors = reply.getObjectField("writeErrors");
    ASSERT_EQ(3, errors.nFields()) << reply.toString();
    int expectedIndex = 0;
    BSONObjIterator it(errors);
    while (it.hasMore()) {
        const BSONObj error = it.next().embeddedObject();
        EXPECT_EQ(expectedIndex, error.getField("index").numberInt());
        // Only the error of the last document, index 2, is expected to carry inCriticalSection;
        // the two before it have the version and epoch alone.
        EXPECT_TRUE(unittest::sameDocument(staleErrorInfo(expectedIndex == 2), error.getObjectField("errInfo")));
        ++expectedIndex;
    }
}

TEST_F(WriteCommandsTest, ItemsAreCountedOneByOneFailedInsertsToo) {
    // The counters are global to the process and may already hold counts from other operations, so
    // the test compares differences.
    const long long insertsBefore = globalOpCounters.insert();
    const long long updatesBefore = globalOpCounters.update();
    // The second document repeats _id 1 and fails, yet it counts. Unordered execution is needed
    // for the third to be attempted at all, which gives 3.
    run("{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}], ordered: false}");
    EXPECT_EQ(insertsBefore + 3, globalOpCounters.insert());
    // The statement for _id 9 matches nothing and is still counted, so two statements add 2.
    run("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: 1}}}, {q: {_id: 9}, u: {$set: {a: 1}}}]}");
    EXPECT_EQ(updatesBefore + 2, globalOpCounters.update());
    // A batch that does not parse counts nothing.
    run("{insert: 'c', documents: 5}");
    EXPECT_EQ(insertsBefore + 3, globalOpCounters.insert());
}

// Neither the query nor the modifier supplies an _id, so the server has to make one and the reply
// is the client's only way to learn it here. The upsert counts in n but not in nModified, because
// no existing document changed.
TEST_F(WriteCommandsTest, AnUpsertWithoutIdReportsTheNewId) {
    const BSONObj reply = run("{update: 'c', updates: [{q: {a: 7}, u: {$set: {b: 1}}, upsert: true}]}");
    EXPECT_EQ(1, reply.getField("n").numberInt()) << reply.toString();
    EXPECT_EQ(0, reply.getField("nModified").numberInt());
    const BSONObj upserted = reply.getObjectField("upserted").firstElement().embeddedObject();
    EXPECT_EQ(0, upserted.getField("index").numberInt());
    EXPECT_EQ(ObjectId, upserted.getField("_id").type()) << reply.toString();
}

// A client without a remote (the in-process client) is shown at 0.0.0.0:0
// by the record of each of its items, the second as the first.
TEST_F(WriteCommandsTest, TheItemsOfAClientWithoutARemoteShowTheUnspecifiedAddress) {
    BatchedCommandRequest request(BatchedCommandRequest::BatchType_Update);
    std::string errMsg;
    ASSERT_TRUE(request.parseBSON(fromjson("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: 1}}}]}"), &errMsg))
        << errMsg;
    // Parsing leaves the bare "c"; the record is built from the request directly, so the test adds
    // the database itself, as the command would.
    request.setNS("test.c");
    Client& client = cc();
    ASSERT_FALSE(client.hasRemote());
    for (int item = 0; item < 2; ++item) {
        // Both rounds refer to item 0. What is under test is the second record made on the same
        // client, after the first has been finished and destroyed.
        ItemCurrentOp currentOp(&client, BatchItemRef(&request, 0));
        EXPECT_EQ("0.0.0.0:0", currentOp.get()->getRemote().toString()) << item;
        // While it lives, the item's record is the client's current operation.
        EXPECT_EQ(currentOp.get(), client.curop());
        finishCurrentOp(&client, currentOp.get(), nullptr);
    }
}

// The records of a batch's items name the request's namespace in their
// statistics, the later items from what the first one stored; a namespace
// too long to store fails every item alike and leaves the client's record.
TEST_F(WriteCommandsTest, EveryItemsStatisticsNameTheBatchsNamespace) {
    // 135 characters in all, five for "test." and 130 for the collection.
    const std::string tooLong = "test." + std::string(130, 'c');
    for (const std::string& ns : {std::string("test.c"), tooLong}) {
        BatchedCommandRequest request(BatchedCommandRequest::BatchType_Update);
        std::string errMsg;
        ASSERT_TRUE(request.parseBSON(fromjson("{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: 1}}},"
                                               " {q: {_id: 2}, u: {$set: {a: 1}}}]}"),
                                      &errMsg))
            << errMsg;
        request.setNS(ns);
        Client& client = cc();
        CurOp* const before = client.curop();
        const HostAndPort remote = currentOpRemote(&client);
        // Shared by both items and empty at first. A successful first construction fills it for
        // the second; with the long name it stays empty, so the second item fails in the same way
        // as the first.
        std::optional<NamespaceName> statsNs;
        for (int item = 0; item < 2; ++item) {
            try {
                ItemCurrentOp currentOp(&client, remote, BatchItemRef(&request, item), &statsNs);
                // Reached only if the constructor did not throw, which for the long name would be
                // the failure.
                EXPECT_NE(ns, tooLong);
                EXPECT_EQ(currentOp.get()->debug().ns.toString(), ns) << item;
                finishCurrentOp(&client, currentOp.get(), nullptr);
            } catch (const DBException& e) {
                EXPECT_EQ(ns, tooLong) << e.what();
                EXPECT_EQ(e.getCode(), 10080) << item;
            }
            // Checked after the item's scope has closed, by normal exit or by exception: in both
            // cases the client must be back at the record it had before the loop.
            EXPECT_EQ(client.curop(), before) << item;
        }
        EXPECT_EQ(statsNs.has_value(), ns != tooLong);
    }
}

// Every statement of an update or delete batch is profiled as an operation
// of its own: its query, its counts and its own error, in batch order.
TEST_F(WriteCommandsTest, EachStatementIsProfiledWithItsOwnQueryCountsAndError) {
    run("{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 1}]}");
    {
        // The block ends before the next command, so the write context is released by the time the
        // update batch runs. Level 2 profiles every operation, not just slow ones.
        Client::WriteContext context("test.c");
        std::string errmsg;
        ASSERT_TRUE(context.ctx().db()->setProfilingLevel(2, errmsg)) << errmsg;
    }
    // The first statement raises a from 1 to 2, the second matches nothing, and the third fails
    // because _id cannot change. That failure leaves _id 2 in place, so the delete batch below
    // still finds both documents.
    run("{update: 'c', updates: [{q: {_id: 1}, u: {$inc: {a: 1}}}, {q: {_id: 9}, u: {$inc: {a: 1}}},"
        " {q: {_id: 2}, u: {$set: {_id: 3}}}], ordered: false}");
    run("{delete: 'c', deletes: [{q: {_id: 2}, limit: 1}, {q: {_id: 1}, limit: 1}]}");
    std::vector<BSONObj> entries;
    // Other operations can be profiled too, so entries are filtered by op; reading in _id order
    // keeps the ones that remain in the order they were written.
    for (const BSONObj& entry : unittest::documentsInIdOrder("test.system.profile")) {
        if (entry.getField("op").str() == "update" || entry.getField("op").str() == "remove")
            entries.push_back(entry);
    }
    const struct {
        const char* op;
        const char* query;
        const char* count;
        int n;
        int exceptionCode;  // 0: none
    } expected[] = {
        {"update", "{_id: 1}", "nModified", 1, 0},
        {"update", "{_id: 9}", "nModified", 0, 0},
        {"update", "{_id: 2}", nullptr, 0, ErrorCode::ImmutableField},
        {"remove", "{_id: 2}", "ndeleted", 1, 0},
        {"remove", "{_id: 1}", "ndeleted", 1, 0},
    };
    // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const BSONObj& entry = entries[i];
        EXPECT_EQ(entry.getField("op").str(), expected[i].op) << entry.toString();
        EXPECT_EQ(entry.getField("ns").str(), "test.c") << entry.toString();
        EXPECT_TRUE(unittest::sameDocument(entry.getObjectField("query"), fromjson(expected[i].query))) << entry.toString();
        // The failed statement has no count to compare and is judged by its exception code
        // instead.
        if (expected[i].count)
            EXPECT_EQ(entry.getField(expected[i].count).numberInt(), expected[i].n) << entry.toString();
        // A missing field reads as 0 through numberInt, which is how statements that succeeded
        // match the table.
        EXPECT_EQ(entry.getField("exceptionCode").numberInt(), expected[i].exceptionCode) << entry.toString();
    }
}

// The lock type and the command counter are what WriteCmd's constructor passes to Command. It
// passes nothing for slaveOk, so that expectation rests on the default.
TEST_F(WriteCommandsTest, HelpAndSettings) {
    Command* update = Command::findCommand("update");
    ASSERT_NE(nullptr, update);
    std::ostringstream help;
    update->help(help);
    EXPECT_EQ("update documents", help.str());
    EXPECT_EQ(0, update->lockType());
    EXPECT_FALSE(update->slaveOk());
    EXPECT_FALSE(update->affectsCommandCounter());
}

// An index document names the collection of its index under "ns", which
// must lie in the database whose "system.indexes" it is inserted into:
// refused alike through the insert command and the legacy insert, with
// nothing created.
TEST_F(WriteCommandsTest, AnIndexDocumentOfAnotherDatabaseIsRefusedOnBothRoads) {
    // The three names fail in different ways: another database, no database at all, and "testing",
    // which begins with "test" and would pass a prefix comparison that left out the dot.
    const struct {
        const char* ns;
        const char* error;
    } cases[] = {
        {"other.c", "cannot create an index on other.c from database test"},
        {"c", "cannot create an index on c from database test"},
        {"testing.c", "cannot create an index on testing.c from database test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        BSONObjBuilder spec;
        spec.append("ns", c.ns);
        spec.append("key", fromjson("{a: 1}"));
        spec.append("name", "a_1");
        const BSONObj indexDoc = spec.obj();

        // Through the command, the refusal is an entry in writeErrors with a code and a message.
        const BSONObj reply = run(unittest::indexInsertCommand(indexDoc));
        const BSONObj error = unittest::firstWriteError(reply);
        EXPECT_EQ(ErrorCode::BadValue, error.getField("code").numberInt()) << reply;
        EXPECT_EQ(c.error, error.getField("errmsg").str()) << reply;

        // The legacy insert returns no reply, so its refusal is read from the connection's last
        // error and only the text is compared.
        DBDirectClient client(DirectPrivilege::kSession);
        client.insert("test.system.indexes", indexDoc);
        EXPECT_EQ(c.error, client.getLastError("test"));

        Client::ReadContext ctx("test.system.indexes");
        std::list<std::string> namespaces;
        ctx.ctx().db()->namespaceIndex().getNamespaces(namespaces);
        for (const std::string& ns : namespaces)
            EXPECT_EQ(0u, ns.rfind("test.", 0)) << ns;
    }
}

}  // namespace
}  // namespace telvo
