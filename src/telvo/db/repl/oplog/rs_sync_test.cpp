/*
 * Runs the appliers against the test process's own database, with entries handed over by a buffer
 * in memory and the sync source played by a server on the loopback address. A test stamps entries
 * with rising times, hands them to the batch loop, a range replay or a single step, and then reads
 * back the collections, the local oplog, minValid and the metrics. Batches leave no direct trace,
 * so the buffer notes the newest written oplog time at each peek and batchSizes turns those times
 * back into sizes. The fixture installs its own replica set in the process's globals for one test
 * and puts the old values back afterwards.
 */
#include "telvo/db/repl/oplog/rs_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/db/stats/top.h"
#include "telvo/foundation/mutex.h"
#include "telvo/logger/ramlog.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {

// While this is on, the loop takes entries into its batch but neither applies them nor moves
// minValid; AHeldBatchIsNeitherAppliedNorWrittenNorMovesMinValid switches it.
extern FailPoint rsSyncApplyStop;

namespace {

using replset::InitialSync;
using replset::SyncTail;
using replset::WriterEntry;
using unittest::thrownException;

// A buffer the test fills. Every peek records the replica set's newest
// written oplog time, so that the batches show as the times at which the
// applier came back for more.
class FakeBuffer : public replset::BackgroundSyncInterface {
public:
    // The empty default serves tests that hand entries to applyEntry or to a writer function
    // directly, since a SyncTail takes a queue at construction in any case.
    explicit FakeBuffer(const std::vector<BSONObj>& entries = {}) : _entries(entries.begin(), entries.end()) {}

    // Leaves the entry at the front, so repeated peeks see the same one until consume() removes
    // it; *op is untouched when the buffer is empty. The lock is held throughout, onPeek included,
    // so a callback must not call the buffer's other methods: the mutex is not recursive.
    bool peek(BSONObj* op) override {
        std::lock_guard<std::mutex> lk(_mutex);
        ++_peeks;
        // Many peeks fall between two batches and record the same time, which the set keeps once.
        // Before the first batch the time recorded is an earlier one; batchSizes passes over it,
        // because it looks only for the times of its own entries.
        if (ReplSet* const rs = theReplSetObject())
            _written.insert(rs->lastOpTimeWrittenValue());
        if (onPeek)
            onPeek(_peeks);
        // An empty buffer is what ends the loop in most of these tests: the fixture's set runs
        // without a state manager, so tailOplog returns when nothing is left after a batch.
        if (_entries.empty())
            return false;
        *op = _entries.front();
        return true;
    }
    // Must follow a peek that returned true, since pop_front on an empty deque is undefined.
    void consume() override {
        std::lock_guard<std::mutex> lk(_mutex);
        _entries.pop_front();
        ++_consumed;
    }
    // No source is offered through the buffer; tests that need one give its host to Sync's
    // constructor or to setHostname.
    const Member* getSyncTarget() override {
        return nullptr;
    }
    // Returns at once, because entries are added only at construction and a real wait would never
    // be answered.
    void waitForMore() override {}

    // Locked because AHeldBatchIsNeitherAppliedNorWrittenNorMovesMinValid polls it from the test's
    // thread while the sync thread consumes.
    std::size_t remaining() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _entries.size();
    }
    // Stays 0 when the loop left without taking anything, which is how the early exits are told
    // from a loop that took entries and dropped them.
    std::size_t consumed() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _consumed;
    }
    std::set<OpTime> written() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _written;
    }

    // Runs on the applier's thread at every peek, with the peek's number.
    std::function<void(int)> onPeek;

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex _mutex;
    std::deque<BSONObj> _entries;
    std::size_t _consumed = 0;
    // Raised before onPeek is called, so the callback counts from 1.
    int _peeks = 0;
    std::set<OpTime> _written;
};

// The time generator is used under its own mutex. Successive calls give rising times, and the
// tests lean on this: a later entry compares greater, and its time identifies it.
OpTime nextOpTime() {
    const mutex::Guard lk(OpTime::generatorMutex());
    return OpTime::now(lk);
}

// An oplog entry stamped with a new time; fields is the JSON of the fields
// after "ts" and "h".
BSONObj entry(const std::string& fields) {
    // "ts" and "h" come ahead of the caller's fields. A name written twice in fields is kept
    // twice, in order, which the tests with two "ns" or two "op" fields need. Without a "v" in
    // fields the entry counts as version 1.
    BSONObjBuilder b;
    b.appendTimestamp("ts", nextOpTime().asULL());
    b.append("h", 0LL);
    b.appendElements(fromjson("{" + fields + "}"));
    return b.obj();
}

// The _ids run from firstId to firstId + n - 1, so several calls can share a collection without
// colliding: inserts(2, "sync.b", 10) gives _id 10 and 11.
std::vector<BSONObj> inserts(int n, const std::string& ns = "sync.a", int firstId = 0) {
    std::vector<BSONObj> out;
    for (int i = 0; i < n; ++i)
        out.push_back(entry("v: 2, op: 'i', ns: '" + ns + "', o: {_id: " + std::to_string(firstId + i) + "}"));
    return out;
}

// Elements of a braced list are evaluated from left to right, unlike ordinary function arguments,
// so entries built inside the list are stamped in the order in which they end up in the result.
std::vector<BSONObj> concat(std::initializer_list<std::vector<BSONObj>> parts) {
    std::vector<BSONObj> out;
    for (const std::vector<BSONObj>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

OpTime tsOf(const BSONObj& op) {
    return opTimeOf(op.getField("ts"));
}

// A member of a two-member set, in replica-set mode with a small oplog,
// installed as theReplSet for the test.
class SyncTailTest : public unittest::OplogTest {
protected:
    void SetUp() override {
        OplogTest::SetUp();
        startReplicaSet();
        // The globals are saved before anything is replaced, so that TearDown can put back exactly
        // what was there.
        _previousEnabled = replSetEnabled.load();
        _previous = theReplSet.load();
        rs = unittest::makeReplSet("{_id: 0, host: 'self:27017'}, {_id: 1, host: 'other:27017'}");
        // RECOVERING is a state in which the loop applies entries, and the one from which it can
        // move the member to SECONDARY.
        rs->driver().requestState(MemberState::kRecovering);
        replSetEnabled = true;
        theReplSet = rs.get();
        // The view is registered apart from the pointer, so every change of theReplSet in these
        // tests is followed by a registration.
        registerReplSetView(theReplSet.load());
    }
    // The globals are restored here because rs is destroyed with the fixture, after TearDown; by
    // then neither theReplSet nor the registered view may point to it.
    void TearDown() override {
        theReplSet = _previous;
        registerReplSetView(theReplSet.load());
        replSetEnabled = _previousEnabled;
        OplogTest::TearDown();
    }

    // Runs writes of the test's own as the primary would make them.
    template <typename F>
    void asPrimary(F&& writes) {
        // The state is put back after writes returns, so the applier under test meets the member
        // as it was. An ASSERT that fails inside writes leaves only the callable, and the state is
        // still restored.
        const MemberState state = rs->currentState();
        rs->driver().requestState(MemberState::kPrimary);
        writes();
        rs->driver().requestState(state);
    }

    // The "repl.apply" metrics: writer phases and entries applied.
    std::pair<long long, long long> applyMetrics() {
        // The counters belong to the process and keep running from one test to the next, so
        // callers read them before and after and compare the difference.
        const BSONObj reply = run("{serverStatus: 1}", "admin");
        return {reply.getFieldByDottedPath("metrics.repl.apply.batches.num").numberLong(),
                reply.getFieldByDottedPath("metrics.repl.apply.ops").numberLong()};
    }

    // The sizes of the batches the loop applied, from the times the buffer
    // saw written between its peeks.
    static std::vector<std::size_t> batchSizes(const std::vector<BSONObj>& entries, const FakeBuffer& buffer) {
        // An entry whose time was seen as the newest written one ended a batch, because the loop
        // writes a whole batch before it peeks again. With 13 entries and the times of indexes 9,
        // 10 and 12 recorded, the sizes come out as 10 - 0 = 10, 11 - 10 = 1 and 13 - 11 = 2. The
        // last batch shows only because the loop peeks once more after it.
        std::vector<std::size_t> sizes;
        // Index one past the last entry already given to a batch.
        std::size_t previousEnd = 0;
        std::set<OpTime> written = buffer.written();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (written.count(tsOf(entries[i]))) {
                sizes.push_back(i + 1 - previousEnd);
                previousEnd = i + 1;
            }
        }
        return sizes;
    }

    // Owned here while theReplSet points to it; test bodies use it to set states and to read the
    // last written time.
    std::unique_ptr<ReplSet> rs;

private:
    bool _previousEnabled = false;
    ReplSetView* _previous = nullptr;
};

TEST_F(SyncTailTest, BatchesCloseAtTheirLimitsAndHoldCommandsAndIndexBuildsAlone) {
    // A batch closes once it holds more than 5000 entries, so 6000 inserts split into 5001 and
    // 999. A command or an index build first closes the batch before it and then stands alone,
    // giving 10, 1, 2 and 3, 1, 2. An entry without "v" is version 1 among entries of version 2,
    // so the version changes twice and the batches are 2, 1, 1.
    const struct Case {
        const char* name;
        std::vector<BSONObj> entries;
        std::vector<std::size_t> batches;
    } cases[] = {
        {"6000 inserts", inserts(6000, "sync.a"), {5001, 999}},
        {"a command after 10 inserts",
         concat({inserts(10, "sync.b"), {entry("op: 'c', ns: 'sync.$cmd', o: {create: 'made'}")}, inserts(2, "sync.b", 10)}),
         {10, 1, 2}},
        {"an index build",
         concat({inserts(3, "sync.c"),
                 {entry("v: 2, op: 'i', ns: 'sync.system.indexes', o: {ns: 'sync.c', key: {x: 1}, name: 'x_1'}")},
                 inserts(2, "sync.c", 3)}),
         {3, 1, 2}},
        {"an entry of an older version",
         concat({inserts(2, "sync.d"), {entry("op: 'i', ns: 'sync.d', o: {_id: 50}")}, inserts(1, "sync.d", 51)}),
         {2, 1, 1}},
    };
    for (const Case& c : cases) {
        // The cases run one after another on the same replica set and database, so each has a
        // collection of its own and a fresh applier, whose remembered version starts at 0.
        FakeBuffer buffer(c.entries);
        SyncTail tail(&buffer);
        const auto before = applyMetrics();
        tail.tailOplog();
        const auto after = applyMetrics();
        EXPECT_EQ(0u, buffer.remaining()) << c.name;
        EXPECT_EQ(c.batches, batchSizes(c.entries, buffer)) << c.name;
        // The writer phase runs once per batch, so this count checks the sizes above by a second
        // route that does not depend on the buffer's peeks.
        EXPECT_EQ(static_cast<long long>(c.batches.size()), after.first - before.first) << c.name;
        EXPECT_EQ(static_cast<long long>(c.entries.size()), after.second - before.second) << c.name;
        EXPECT_EQ(tsOf(c.entries.back()), rs->lastOpTimeWrittenValue()) << c.name;
    }
}

TEST_F(SyncTailTest, UpdatesBecomeUpsertsOnlyForEntriesOfVersionTwo) {
    // Under "v" 2 an update of a missing document is an upsert.
    FakeBuffer buffer({entry("v: 2, op: 'u', ns: 'sync.v', o2: {_id: 1}, o: {$set: {x: 1}}")});
    // The loop, not the test, decides on the upsert, from the version of the entries it is
    // applying; under another version the missing document would be a failed update.
    SyncTail tail(&buffer);
    tail.tailOplog();
    EXPECT_EQ("{ _id: 1, x: 1 };", contentsById("sync.v"));
    EXPECT_EQ(2, rs->oplogVersion.load());

    // The set's version follows the entries and can go down again: it is 2 after the first loop
    // and 1 after this one.
    FakeBuffer older({entry("op: 'i', ns: 'sync.v', o: {_id: 2}")});
    SyncTail olderTail(&older);
    olderTail.tailOplog();
    EXPECT_EQ(1, rs->oplogVersion.load()) << "an entry without \"v\" is of version 1";
}

const char* const kGeneratedCollections[] = {"a", "b", "c", "d"};

// count entries of database db from random: inserts, updates of three kinds
// and deletes over a dozen _ids of its collections kGeneratedCollections.
std::vector<BSONObj> generatedEntries(std::mt19937& random, int count, const std::string& db) {
    // The remainder is taken from the generator's own output, which the standard fixes for a given
    // seed; the results of std::uniform_int_distribution may differ between libraries, and a
    // failing sequence could then not be repeated elsewhere.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<BSONObj> entries;
    for (int i = 0; i < count; ++i) {
        // Four collections of twelve _ids make 48 documents, so 600 entries hit each about twelve
        // times. Entries for one document must keep their order to give the right result, while
        // the collections can go to different writers.
        const std::string coll = kGeneratedCollections[pick(4)];
        const std::string id = std::to_string(pick(12));
        const std::string ns = "'" + db + "." + coll + "'";
        // Two of the six outcomes are inserts and the others have one each. An insert can meet an
        // _id that exists, and an update one that was never inserted or was deleted; the latter
        // becomes an upsert because the entries are of version 2.
        switch (pick(6)) {
            case 0:
            case 1:
                entries.push_back(entry("v: 2, op: 'i', ns: " + ns + ", o: {_id: " + id + ", x: " +
                                        std::to_string(pick(100)) + "}"));
                break;
            // $inc shows an entry applied twice or left out, since each application changes the
            // sum. x is only ever given a number, so $inc never meets a value of another type.
            case 2:
                entries.push_back(entry("v: 2, op: 'u', ns: " + ns + ", o2: {_id: " + id + "}, o: {$inc: {x: " +
                                        std::to_string(pick(5) + 1) + "}}"));
                break;
            // The value is the entry's index, so y tells which of several updates came last.
            case 3:
                entries.push_back(entry("v: 2, op: 'u', ns: " + ns + ", o2: {_id: " + id + "}, o: {$set: {y: '" +
                                        std::to_string(i) + "'}}"));
                break;
            // A replacement removes x and y, so its place among the $inc and $set entries of the
            // same document matters to the outcome.
            case 4:
                entries.push_back(entry("v: 2, op: 'u', ns: " + ns + ", o2: {_id: " + id + "}, o: {_id: " + id +
                                        ", z: " + std::to_string(i) + "}"));
                break;
            default:
                entries.push_back(entry("v: 2, op: 'd', ns: " + ns + ", b: true, o: {_id: " + id + "}"));
        }
    }
    return entries;
}

// The plain road: the entries, in order, one at a time under the global
// lock, into database plainDb instead of their own, whose name is as long.
void applySequentially(const std::vector<BSONObj>& entries, const std::string& plainDb) {
    for (BSONObj op : entries) {
        // The entry is copied field by field, in order, with only "ns" changed; the original stays
        // intact for the later comparison with the oplog.
        BSONObjBuilder renamed;
        for (BSONObjIterator it(op); it.hasMore();) {
            const BSONElement e = it.next();
            // The new name takes the place of as many characters as it has itself, so both names
            // must be of one length: 'gen.a' with plainDb "seq" keeps ".a" and becomes "seq.a".
            if (e.fieldNameSlice() == "ns")
                renamed.append("ns", plainDb + e.str().substr(plainDb.size()));
            else
                renamed.append(e);
        }
        const BSONObj direct = renamed.obj();
        Lock::GlobalWrite lk;
        Client::Context ctx(direct.getField("ns").str());
        // False is the good result here, the reverse of applyEntry, which returns true for an
        // applied entry.
        ASSERT_FALSE(applyOperation(direct, true, true)) << direct.toString();
    }
}

// The generated entries applied by the secondary's loop on its writers give
// the data that applying them one after another gives.
TEST_F(SyncTailTest, GeneratedEntriesAppliedInBatchesLeaveWhatASequentialApplyLeaves) {
    // The fixed seed makes every run apply the same entries.
    std::mt19937 random(20261217);
    const std::vector<BSONObj> entries = generatedEntries(random, 600, "gen");

    FakeBuffer buffer(entries);
    SyncTail tail(&buffer);
    tail.tailOplog();

    // Runs in a database of its own, so both results exist side by side and can be compared
    // collection by collection.
    applySequentially(entries, "seq");
    for (const char* coll : kGeneratedCollections) {
        EXPECT_EQ(contentsById(std::string("seq.") + coll), contentsById(std::string("gen.") + coll)) << coll;
    }

    const std::vector<BSONObj> oplog = rsEntries();
    // Read after the sequential apply, so equal sizes also show that applySequentially added
    // nothing to the oplog.
    ASSERT_EQ(entries.size(), oplog.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(oplog[i].binaryEqual(entries[i])) << i;
}

// Over more entries than one batch holds, each batch of the loop and of a
// replayed range starts empty in the room the one before it took: the data
// is what applying the entries one after another leaves, and the oplog ends
// with every entry, in order.
TEST_F(SyncTailTest, EntriesOverSeveralBatchesLeaveWhatASequentialApplyLeaves) {
    // The two ways through the batch code share one check. The functions are lambdas without
    // captures, which convert to plain function pointers, and each road has its own pair of
    // databases with names of equal length.
    const struct Road {
        const char* name;
        const char* db;
        const char* plainDb;
        void (*apply)(SyncTail& tail, const std::vector<BSONObj>& entries);
    } roads[] = {
        {"the loop", "loop", "seqa", [](SyncTail& tail, const std::vector<BSONObj>&) { tail.tailOplog(); }},
        {"a replayed range", "span", "seqb",
         [](SyncTail& tail, const std::vector<BSONObj>& entries) {
             // The range starts after a point older than every entry.
             const BSONObj start = BSONObjBuilder().appendTimestamp("ts", 0).obj();
             // minValid is the last entry, so the replay cannot stop after the first batch: entry
             // 5001 is still older than it. The result must be the last entry applied, which here
             // is minValid itself.
             EXPECT_TRUE(tail.applyFromTo(start, entries.back()).binaryEqual(entries.back()));
         }},
    };
    std::mt19937 random(20270101);
    // 5000 + 1700 = 6700 entries make a full batch of 5001 and a second of 1699, so the second one
    // fills a batch that was cleared and not newly built.
    constexpr int kEntries = static_cast<int>(SyncTail::kMaxBatchEntries) + 1700;
    for (const Road& road : roads) {
        const std::vector<BSONObj> entries = generatedEntries(random, kEntries, road.db);
        FakeBuffer buffer(entries);
        SyncTail tail(&buffer);
        const auto before = applyMetrics();
        road.apply(tail, entries);
        EXPECT_EQ(0u, buffer.remaining()) << road.name;
        EXPECT_EQ(2, applyMetrics().first - before.first) << road.name << ": the entries take two batches";

        applySequentially(entries, road.plainDb);
        for (const char* coll : kGeneratedCollections) {
            EXPECT_EQ(contentsById(std::string(road.plainDb) + "." + coll),
                      contentsById(std::string(road.db) + "." + coll))
                << road.name << " " << coll;
        }
        const std::vector<BSONObj> oplog = rsEntries();
        ASSERT_LE(entries.size(), oplog.size()) << road.name;
        // When the second road is checked the oplog also holds entries of the first, so the
        // comparison counts back from the end: with 13400 entries in it, first is 6700.
        const std::size_t first = oplog.size() - entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i)
            ASSERT_TRUE(oplog[first + i].binaryEqual(entries[i])) << road.name << " " << i;
    }
}

// A writer of the loop that notes, for every entry, the minValid it sees.
class MinValidRecordingTail : public SyncTail {
public:
    using SyncTail::SyncTail;
    // Runs on several writer threads at once. minValid is read before the entry is applied, which
    // is the moment at which a stop would leave the batch half done.
    bool applyEntry(const BSONObj& op, const PrefetchEntryFields* read, bool convert) override {
        {
            // The lock guards only the map and is released before the entry is applied, so that
            // the writers still work in parallel.
            std::lock_guard<std::mutex> lk(mutex);
            seen[tsOf(op)] = getMinValid();
        }
        return SyncTail::applyEntry(op, read, convert);
    }
    std::mutex mutex;
    // Keyed by the entry's "ts", which is unique among entries made by entry(). The test reads it
    // without the lock, after tailOplog has returned.
    std::map<OpTime, OpTime> seen;
};

TEST_F(SyncTailTest, MinValidIsTheLastEntryOfTheBatchBeforeTheBatchIsApplied) {
    const std::vector<BSONObj> entries =
        concat({inserts(4, "sync.m"), {entry("op: 'c', ns: 'sync.$cmd', o: {create: 'm2'}")}, inserts(3, "sync.m2")});
    FakeBuffer buffer(entries);
    MinValidRecordingTail tail(&buffer);
    tail.tailOplog();
    ASSERT_EQ(entries.size(), tail.seen.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The command at index 4 splits the entries into indexes 0 to 3, 4 alone, and 5 to 7. So
        // entry 2 must see the time of entry 3, the command its own time, and entry 6 that of
        // entry 7.
        const std::size_t batchEnd = i < 4 ? 3 : i == 4 ? 4 : 7;
        EXPECT_EQ(tsOf(entries[batchEnd]), tail.seen[tsOf(entries[i])]) << "entry " << i;
    }
    EXPECT_EQ(tsOf(entries.back()), getMinValid());
}

TEST_F(SyncTailTest, EntriesWithoutANamespaceAreSkippedButStillWrittenToTheOplog) {
    // The first is a no-op note and is skipped silently; the second is an insert that names no
    // collection, which is skipped with a log line.
    const std::vector<BSONObj> entries = {entry("op: 'n', ns: '', o: {msg: 'note'}"),
                                          entry("v: 2, op: 'i', ns: '', o: {_id: 1}")};
    FakeBuffer buffer(entries);
    SyncTail tail(&buffer);
    unittest::LogCapture log;
    const auto before = applyMetrics();
    tail.tailOplog();
    EXPECT_EQ(before.second, applyMetrics().second) << "a skipped entry is not counted";
    EXPECT_EQ(1, log.count("replSet skipping bad op in oplog: ")) << "only the insert";
    // Both are still appended, since the oplog here has to hold every entry taken from the source,
    // applied or not.
    EXPECT_EQ(2u, rsEntries().size());
}

// The writer locks and enters the first "ns" and acts on the first "op"'s
// kind, while the entry itself is applied by the last of each.
TEST_F(SyncTailTest, AnEntryIsLockedByItsFirstNamespaceAndAppliedByItsLast) {
    struct Case {
        const char* fields;
        const char* refusal;  // the message of the refusal, or null
        const char* appliedTo;  // the namespace that gets {_id: 1}, or null
        int skippedLines;
    };
    // A lock on the first name covers its whole database, so dup.b then dup.c works and writes to
    // dup.c, while other.c locks the wrong database for dup.d and the write is refused. A first
    // "ns" that is the number 5 counts as no namespace and is logged as skipped. A first "op" of
    // 'n' makes the entry a note, skipped without a line although its last "op" is an insert.
    const Case cases[] = {
        {"op: 'i', ns: 'dup.a', ns: 'dup.a', o: {_id: 1}", nullptr, "dup.a", 0},
        {"op: 'i', ns: 'dup.b', ns: 'dup.c', o: {_id: 1}", nullptr, "dup.c", 0},
        {"op: 'i', ns: 'other.c', ns: 'dup.d', o: {_id: 1}", "expected to be write locked for dup.d", nullptr, 0},
        {"op: 'i', ns: 5, ns: 'dup.e', o: {_id: 1}", nullptr, nullptr, 1},
        {"op: 'n', op: 'i', ns: '', ns: 'dup.f', o: {_id: 1}", nullptr, nullptr, 0},
    };
    FakeBuffer buffer;
    SyncTail tail(&buffer);
    for (const Case& c : cases) {
        unittest::LogCapture log;
        // Calls the applier on the test's own thread, without a batch. A skipped entry returns
        // true as well, so the inner check holds for every case that does not throw.
        const auto thrown = thrownException([&] { EXPECT_TRUE(tail.applyEntry(entry(c.fields), false)); });
        if (c.refusal) {
            ASSERT_TRUE(thrown) << c.fields;
            EXPECT_EQ(c.refusal, thrown->message) << c.fields;
        } else {
            EXPECT_FALSE(thrown) << c.fields << ": " << (thrown ? thrown->message : std::string());
        }
        EXPECT_EQ(c.skippedLines, log.count("replSet skipping bad op in oplog: ")) << c.fields;
        for (const char* ns : {"dup.a", "dup.b", "dup.c", "dup.d", "dup.e", "dup.f", "other.c"}) {
            // appliedTo is tested for null first, because a std::string must not be built from a
            // null pointer.
            const bool applied = c.appliedTo && std::string(c.appliedTo) == ns;
            EXPECT_EQ(applied ? 1u : 0u, documents(ns).size()) << c.fields << " in " << ns;
        }
        // Cleared after each case so that the counts of the next one start from nothing.
        for (const char* ns : {"dup.a", "dup.b", "dup.c"})
            asPrimary([&] { DBDirectClient(DirectPrivilege::kInternal).dropCollection(ns); });
    }
}

TEST_F(SyncTailTest, TheLoopMovesARecoveringMemberToSecondaryOutsideMaintenanceMode) {
    for (const bool maintenance : {true, false}) {
        // Needed for the second pass, so that both start from the same state whatever the one
        // before left.
        rs->driver().requestState(MemberState::kRecovering);
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = maintenance ? 1 : 0; });
        // The passes use different _ids, 0, 1 and 5 and then 10, 11 and 15, because they write to
        // the same collection. The command in the middle makes the loop go round several times, so
        // it has more than one chance to change the state.
        FakeBuffer buffer(concat({inserts(2, "sync.live", maintenance ? 0 : 10),
                                  {entry("op: 'c', ns: 'sync.$cmd', o: {create: 'live2'}")},
                                  inserts(1, "sync.live", maintenance ? 5 : 15)}));
        SyncTail tail(&buffer);
        tail.tailOplog();
        EXPECT_EQ(maintenance ? MemberState::kRecovering : MemberState::kSecondary, rs->currentState())
            << "maintenance " << maintenance;
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = 0; });
    }
}

TEST_F(SyncTailTest, TryGoLiveAsSecondaryWaitsForMinValid) {
    // The point that each case's minValid is measured against.
    rs->setLastOpWrittenValue(OpTime(100, 1), 0);
    // A minValid equal to the last written time is enough, and one increment more is too much; the
    // message gives the seconds in hexadecimal, 100 being 64. In maintenance mode the result is
    // true although the state stays RECOVERING, while blocking the sync gives false. The result
    // therefore does not by itself say that the member is SECONDARY.
    const struct Case {
        const char* name;
        MemberState state;
        int maintenance;
        bool blocked;
        OpTime minValid;
        bool result;
        MemberState after;
        const char* hbmsg;
    } cases[] = {
        {"reached", MemberState::kRecovering, 0, false, OpTime(100, 1), true, MemberState::kSecondary, ""},
        {"behind", MemberState::kRecovering, 0, false, OpTime(100, 2), false, MemberState::kRecovering,
         "still syncing, not yet to minValid optime 64:2"},
        {"maintenance", MemberState::kRecovering, 1, false, OpTime(1, 1), true, MemberState::kRecovering, "x"},
        {"blocked", MemberState::kRecovering, 0, true, OpTime(1, 1), false, MemberState::kRecovering, "x"},
        {"primary", MemberState::kPrimary, 0, false, OpTime(1, 1), false, MemberState::kPrimary, "x"},
        {"fatal", MemberState::kFatal, 0, false, OpTime(1, 1), false, MemberState::kFatal, "x"},
        {"startup2", MemberState::kStartup2, 0, false, OpTime(1, 1), true, MemberState::kSecondary, ""},
    };
    for (const Case& c : cases) {
        rs->driver().requestState(c.state);
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = c.maintenance; });
        // Both settings are written for every case, so nothing carries over from the one before.
        unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.blockSync = c.blocked; });
        // A marker that shows whether the call touched the message: "x" afterwards means it was
        // left alone, and an empty text means it was cleared.
        rs->sethbmsg("x");
        BSONObjBuilder minValid;
        minValid.appendTimestamp("ts", c.minValid.asULL());
        setMinValid(minValid.obj());
        OpTime read;
        EXPECT_EQ(c.result, rs->tryGoLiveAsSecondary(read)) << c.name;
        EXPECT_EQ(c.after, rs->currentState()) << c.name;
        EXPECT_EQ(c.hbmsg, rs->hbmsg()) << c.name;
    }
    unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = 0; });
    unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.blockSync = false; });
}

TEST_F(SyncTailTest, TheLoopEndsForAPrimaryAndOnAResyncRequest) {
    rs->driver().requestState(MemberState::kPrimary);
    FakeBuffer primary(inserts(2, "sync.p"));
    SyncTail(&primary).tailOplog();
    EXPECT_EQ(0u, primary.consumed()) << "a primary applies nothing";

    rs->driver().requestState(MemberState::kSecondary);
    // The state would let the loop apply, so the request alone is what ends it.
    rs->setInitialSyncRequested(true);
    FakeBuffer resync(inserts(2, "sync.p"));
    SyncTail(&resync).tailOplog();
    EXPECT_EQ(0u, resync.consumed()) << "a resync request ends the loop";
    // Withdrawn before the next part, whose loop would otherwise end before it took an entry.
    rs->setInitialSyncRequested(false);

    // Becoming primary with entries in the batch is an error; the batch is
    // dropped.
    FakeBuffer becoming(inserts(3, "sync.p"));
    // At the second peek the first entry is already in the batch, so the state changes in the
    // middle of filling. The callback runs under the buffer's lock and touches only the replica
    // set.
    becoming.onPeek = [&](int peek) {
        if (peek == 2)
            rs->driver().requestState(MemberState::kPrimary);
    };
    SyncTail tail(&becoming);
    const auto thrown = thrownException([&] { tail.tailOplog(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16620, thrown->code);
    EXPECT_EQ(0u, documents("sync.p").size());
}

TEST_F(SyncTailTest, AOneMemberSetAsksForAStateCheckInsteadOfApplying) {
    const std::unique_ptr<ReplSet> alone = unittest::makeReplSet("{_id: 0, host: 'self:27017'}");
    theReplSet = alone.get();
    registerReplSetView(theReplSet.load());
    // The state check is posted to the set's manager, so this set needs one, unlike the fixture's.
    Manager manager(alone.get());
    alone->mgr = &manager;
    FakeBuffer buffer(inserts(2, "sync.alone"));
    SyncTail(&buffer).tailOplog();
    EXPECT_EQ(0u, buffer.consumed());
    // Put back here and not left to TearDown: alone is destroyed when the test body ends, which is
    // before TearDown runs, and the globals would point to a dead set in between.
    theReplSet = rs.get();
    registerReplSetView(theReplSet.load());
}

TEST_F(SyncTailTest, PullingRefusesANamespaceWithoutADotAndAVersionOfAnotherType) {
    // An absent "v" is fine, but one that is present must be a 32-bit integer; 2.5 is a double and
    // '2' a string, and both give the same code.
    const struct Case {
        const char* entry;
        int code;
    } cases[] = {
        {"op: 'i', ns: 'nodot', o: {_id: 1}", 16886},
        {"op: 'i', ns: 'sync.a', v: 2.5, o: {_id: 1}", 13111},
        {"op: 'i', ns: 'sync.a', v: '2', o: {_id: 1}", 13111},
    };
    for (const Case& c : cases) {
        FakeBuffer buffer({entry(c.entry)});
        SyncTail tail(&buffer);
        SyncTail::OpBatch batch;
        const auto thrown = thrownException([&] { tail.pullNextOp(batch); });
        ASSERT_TRUE(thrown) << c.entry;
        EXPECT_EQ(c.code, thrown->code) << c.entry;
        // A refused entry must not be left in the batch, where it would be applied with the next
        // ones.
        EXPECT_TRUE(batch.empty()) << c.entry;
    }
    // A command's namespace is not looked at.
    FakeBuffer command({entry("op: 'c', ns: 'nodot', o: {ping: 1}")});
    SyncTail::OpBatch batch;
    // True because a command closes its batch at once; the entry is in it although its namespace
    // has no dot.
    EXPECT_TRUE(SyncTail(&command).pullNextOp(batch));
    EXPECT_EQ(1u, batch.count());
}

// An index build's entry closes the batch and stands alone: its namespace's
// text after the first '.' is "system.indexes", read as the collection part
// of the namespace; a namespace without a '.' is refused.
TEST_F(SyncTailTest, AnIndexBuildIsToldByTheCollectionPartOfItsNamespace) {
    std::mt19937 random(20261231);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // One to three of these are joined into a name. "s", "." and "system.indexes" give
    // s.system.indexes, whose part after the first dot is system.indexes: an index build.
    // "system.indexes" alone is split after "system" and leaves "indexes", which is not one. The
    // near misses catch a comparison that stops too early or looks only at the end of the name.
    const char* const fragments[] = {"system.indexes", "system.indexe", "system.indexesx", "system", ".", "indexes",
                                  "s", "", "ystem.indexes", "system.indexes."};
    constexpr int kFragments = static_cast<int>(std::size(fragments));
    // Setting the environment variable, to whatever value, trades time for more names.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 3000;
    for (int round = 0; round < rounds; ++round) {
        std::string ns;
        for (int fragment = 0, count = 1 + pick(3); fragment < count; ++fragment)
            ns += fragments[pick(kFragments)];
        // Left out because an empty namespace has no dot either and yet is not refused: the loop
        // takes such an entry and skips it when applying.
        if (ns.empty())
            continue;
        const std::size_t dot = ns.find('.');
        FakeBuffer buffer({entry("v: 2, op: 'i', ns: '" + ns + "', o: {_id: 1}")});
        SyncTail tail(&buffer);
        SyncTail::OpBatch batch;
        if (dot == std::string::npos) {
            const auto thrown = thrownException([&] { tail.pullNextOp(batch); });
            ASSERT_TRUE(thrown) << ns;
            EXPECT_EQ(16886, thrown->code) << ns;
            continue;
        }
        const bool indexBuild = ns.substr(dot + 1) == "system.indexes";
        // The batch was empty before, so it holds one entry in both cases; only the result says
        // whether it must close now.
        ASSERT_EQ(indexBuild, tail.pullNextOp(batch)) << ns;
        ASSERT_EQ(1u, batch.count()) << ns;
    }
}

TEST_F(SyncTailTest, EachNamespaceGoesToOneWriterInOrder) {
    SyncTail::OpQueue ops;
    std::vector<BSONObj> generated;
    // 200 entries go round 37 namespaces, so neighbours differ and each namespace has 5 or 6
    // entries spread over the whole queue.
    for (int i = 0; i < 200; ++i) {
        ops.push_back(entry("v: 2, op: 'i', ns: 'part.c" + std::to_string(i % 37) + "', o: {_id: " +
                            std::to_string(i) + "}"));
    }
    std::vector<std::vector<BSONObj>> writers(16);
    SyncTail::partitionBatch(ops, writers);
    std::map<std::string, std::size_t> writerOf;
    std::size_t total = 0;
    for (std::size_t w = 0; w < writers.size(); ++w) {
        // A zero time, older than any entry, so the first comparison of each writer holds.
        OpTime previous;
        for (const BSONObj& op : writers[w]) {
            const std::string ns = op.getField("ns").str();
            // emplace keeps the writer noted first and returns it, so a namespace that turns up on
            // a second writer fails the comparison.
            EXPECT_TRUE(writerOf.emplace(ns, w).first->second == w) << ns << " on two writers";
            EXPECT_LT(previous, tsOf(op)) << "in oplog order";
            previous = tsOf(op);
            ++total;
        }
    }
    EXPECT_EQ(200u, total);
    // A loose check that the namespaces are spread at all; the order checks above would also hold
    // if one writer got everything.
    EXPECT_GT(std::count_if(writers.begin(), writers.end(), [](const auto& w) { return !w.empty(); }), 4);

    // The hash is taken over the text of "ns", so a number there is refused and not dealt to some
    // writer.
    SyncTail::OpQueue bad{fromjson("{op: 'i', ns: 5, o: {}}")};
    EXPECT_TRUE(thrownException([&] { SyncTail::partitionBatch(bad, writers); }));
}

// A batch keeps the fields its entries were read with, each beside its
// entry, and the writers they send entries to are those the entries' own
// first "ns" give.
TEST_F(SyncTailTest, ABatchsFieldsPartitionItAsItsEntriesDo) {
    std::mt19937 random(20261231);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Present fields are compared by address, not by value: the kept fields must point into the
    // bytes of the very entry in the batch. Two absent fields count as the same.
    const auto sameElement = [](const BSONElement& a, const BSONElement& b) {
        return a.eoo() == b.eoo() && (a.eoo() || a.rawdata() == b.rawdata());
    };
    // Namespaces in turns and in runs, more and fewer of them than the
    // partition remembers, of one length and of several.
    for (int round = 0; round < 80; ++round) {
        // Rounds 0 to 39 use 37 namespaces. After that two neighbouring rounds share a smaller
        // number, from 1 to 12: rounds 40 and 41 both get 1 + 20 % 12 = 9, the even one mixing the
        // namespaces freely and the odd one keeping them in runs.
        const int namespaces = round < 40 ? 37 : 1 + (round / 2) % 12;
        const bool inRuns = round >= 40 && round % 2 == 1;
        std::vector<BSONObj> entries;
        int collection = pick(namespaces);
        for (int i = 0, n = 1 + pick(300); i < n; ++i) {
            // In a run the collection is drawn again for about one entry in eight, so long
            // stretches name the same one.
            if (!inRuns || pick(8) == 0)
                collection = pick(namespaces);
            BSONObjBuilder b;
            b.appendTimestamp("ts", nextOpTime().asULL());
            b.append("h", 0LL);
            b.append("v", 2);
            // Inserts, updates and deletes only: a command would close the batch early and leave
            // later entries in the buffer.
            b.append("op", std::string(1, "iud"[pick(3)]));
            // A second "ns" of another collection: the first one counts.
            if (pick(4) == 0)
                b.append("o2", BSONObjBuilder().append("_id", i).obj());
            b.append("ns", "part.c" + std::to_string(collection));
            // The second name is in a different family of collections, so a partition that went by
            // the last "ns" would usually send the entry elsewhere.
            if (pick(5) == 0)
                b.append("ns", "part.d" + std::to_string(pick(namespaces)));
            b.append("o", BSONObjBuilder().append("_id", i).obj());
            entries.push_back(b.obj());
        }
        FakeBuffer buffer(entries);
        SyncTail tail(&buffer);
        SyncTail::OpBatch batch;
        // With at most 300 entries no size limit is reached; the loop ends when the buffer is
        // empty and the batch has to close.
        while (!tail.pullNextOp(batch)) {
        }
        const SyncTail::OpQueue& ops = batch.ops();
        ASSERT_EQ(entries.size(), ops.size());
        ASSERT_EQ(ops.size(), batch.fields().size());
        for (std::size_t at = 0; at < ops.size(); ++at) {
            // The fields are read again from the entry itself, as the reference for those the
            // batch kept.
            const PrefetchEntryFields walked(ops[at]);
            const PrefetchEntryFields& kept = batch.fields()[at];
            ASSERT_TRUE(sameElement(walked.op, kept.op) && sameElement(walked.ns, kept.ns) &&
                        sameElement(walked.o, kept.o) && sameElement(walked.o2, kept.o2) &&
                        sameElement(walked.v, kept.v) && sameElement(walked.b, kept.b) &&
                        walked.namesRepeat == kept.namesRepeat)
                << ops[at];
        }
        std::vector<std::vector<BSONObj>> byLookup(16);
        std::vector<std::vector<WriterEntry>> byFields(16);
        SyncTail::partitionBatch(ops, byLookup);
        SyncTail::partitionBatch(ops, batch.fields(), byFields);
        // Keyed by the address of the entry's bytes, which copies of a BSONObj held by the batch
        // and the writers share; this finds an entry again after it was dealt out.
        std::map<const char*, const PrefetchEntryFields*> keptOf;
        for (std::size_t at = 0; at < ops.size(); ++at)
            keptOf[ops[at].bytes()] = &batch.fields()[at];
        for (std::size_t w = 0; w < byLookup.size(); ++w) {
            ASSERT_EQ(byLookup[w].size(), byFields[w].size()) << "writer " << w;
            for (std::size_t at = 0; at < byLookup[w].size(); ++at) {
                ASSERT_EQ(byLookup[w][at].bytes(), byFields[w][at].op.bytes()) << "writer " << w;
                // Each entry goes with the fields it was read with.
                ASSERT_EQ(keptOf.at(byFields[w][at].op.bytes()), byFields[w][at].read) << "writer " << w;
            }
        }
    }

    // An entry whose first "ns" is no string stops both.
    FakeBuffer bad({entry("v: 2, op: 'i', ns: 5, ns: 'part.c', o: {_id: 1}")});
    SyncTail tail(&bad);
    SyncTail::OpBatch batch;
    // Pulling accepts this entry; it is the partition, needing a string to hash, that refuses it.
    while (!tail.pullNextOp(batch)) {
    }
    std::vector<std::vector<WriterEntry>> dealt(16);
    std::vector<std::vector<BSONObj>> writers(16);
    EXPECT_TRUE(thrownException([&] { SyncTail::partitionBatch(batch.ops(), batch.fields(), dealt); }));
    EXPECT_TRUE(thrownException([&] { SyncTail::partitionBatch(batch.ops(), writers); }));
}

// The prefetch workers take every entry of a batch once, whatever the
// batch's size beside the pool's 16 workers: in the _id-only mode each entry
// into a collection with an _id index touches that index once.
TEST_F(SyncTailTest, EveryEntryOfABatchIsPrefetchedOnce) {
    // The collection exists with its _id index before any prefetch, so there is an index to touch
    // for the first entry too. The _id -1 lies outside those inserted later.
    asPrimary([&] { DBDirectClient(DirectPrivilege::kInternal).insert("pre.c", fromjson("{_id: -1}")); });
    rs->setIndexPrefetchConfig(kPrefetchIdOnly);
    // The counter is a running total of index preloads, so each round compares two readings.
    const auto preloads = [&] {
        return run("{serverStatus: 1}", "admin").getFieldByDottedPath("metrics.repl.preload.indexes.num").numberLong();
    };
    int firstId = 0;
    // These sizes lie below, at and just above the 16 workers and well beyond them, where an
    // uneven split could drop an entry or take one twice.
    for (const int count : {1, 15, 16, 17, 50}) {
        FakeBuffer buffer(inserts(count, "pre.c", firstId));
        firstId += count;
        SyncTail tail(&buffer);
        const long long before = preloads();
        tail.tailOplog();
        EXPECT_EQ(count, preloads() - before) << count << " entries";
    }
    // 1 + 15 + 16 + 17 + 50 = 99 inserts and the document made at the start give 100, so the _ids
    // never collided.
    EXPECT_EQ(firstId + 1, static_cast<int>(documents("pre.c").size()));
}

// An applied entry is one write of its namespace in the usage statistics,
// whether the applier or applyOperation's caller opened the context.
TEST_F(SyncTailTest, AnAppliedEntryCountsOnceInTheUsageStatistics) {
    asPrimary([&] { DBDirectClient(DirectPrivilege::kInternal).insert("top.c", fromjson("{_id: 0}")); });
    // Works on a copy of the table; a namespace without usage so far counts as 0.
    const auto writes = [] {
        Top::UsageTable usage;
        globalTop.cloneUsage(usage);
        const auto found = usage.find("top.c");
        return found == usage.end() ? 0LL : found->second.writeLock.count;
    };
    FakeBuffer buffer;
    SyncTail tail(&buffer);
    long long before = writes();
    // applyEntry takes the lock and opens the context itself, so the count comes from that
    // context.
    ASSERT_TRUE(tail.applyEntry(entry("v: 2, op: 'i', ns: 'top.c', o: {_id: 1}"), false));
    EXPECT_EQ(1, writes() - before) << "through the applier";

    before = writes();
    {
        // Here the caller has locked and opened the context already; the entry must not be counted
        // a second time on the way through applyOperation.
        Lock::DBWrite lk("top.c");
        Client::Context ctx("top.c");
        ASSERT_FALSE(applyOperation(entry("v: 2, op: 'i', ns: 'top.c', o: {_id: 2}"), true, false));
    }
    EXPECT_EQ(1, writes() - before) << "in the caller's context";
    EXPECT_EQ("{ _id: 0 };{ _id: 1 };{ _id: 2 };", contentsById("top.c"));
}

TEST_F(SyncTailTest, AHeldBatchIsNeitherAppliedNorWrittenNorMovesMinValid) {
    const std::vector<BSONObj> entries = inserts(3, "sync.held");
    const OpTime minValidBefore = getMinValid();
    FakeBuffer buffer(entries);
    // Switched on before the thread starts, so the loop cannot slip past with its first batch.
    rsSyncApplyStop.setMode(FailPoint::alwaysOn);
    std::thread sync([&] {
        // A thread that uses the database needs a client of its own, given up again before the
        // thread ends.
        Client::initThread("rsSync");
        SyncTail(&buffer).tailOplog();
        Client::detachThread("");
    });
    // An empty buffer shows that all three entries are in the batch, so the checks below see the
    // time between taking and applying.
    const bool taken = unittest::waitUntil([&] { return buffer.remaining() == 0; });
    // Not an ASSERT: leaving the test here would destroy a thread that has not been joined, which
    // ends the process.
    EXPECT_TRUE(taken);
    EXPECT_EQ(minValidBefore, getMinValid());
    EXPECT_EQ(0u, documents("sync.held").size());
    EXPECT_EQ(0u, rsEntries().size());
    // Must come before the join, since the loop stays held for as long as the fail point is on.
    rsSyncApplyStop.setMode(FailPoint::off);
    sync.join();
    EXPECT_EQ(3u, documents("sync.held").size());
    EXPECT_EQ(tsOf(entries.back()), getMinValid());
}

TEST_F(SyncTailTest, SlaveDelayHoldsEachNewEntryInABatchOfItsOwnWithoutSleepingWhileRecovering) {
    auto cfg = std::make_unique<ReplSetConfig>();
    // A delayed member is configured with priority 0, so that it cannot be elected primary with
    // old data.
    cfg->parse(fromjson("{_id: 'rs0', version: 4, members: [{_id: 0, host: 'self:27017', priority: 0, "
                        "slaveDelay: 3600}, {_id: 1, host: 'other:27017'}]}"));
    Member* const self = Member::make(cfg->members[0].h, 0, cfg->members[0], true);
    rs->setSelfTo(self);
    rs->setConfig(std::move(cfg));
    ASSERT_EQ(3600, rs->ReplSetImpl::myConfig().slaveDelay);
    unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = 1; });  // stays RECOVERING

    // The entries are stamped with the present time and the delay is an hour, so a member that
    // reached SECONDARY would sleep instead of applying them; hence the maintenance mode above.
    const std::vector<BSONObj> entries = inserts(3, "sync.delay");
    // Shared and copied into the callable, so the buffer and the applier live as long as it does,
    // even if the test stops waiting for it.
    const auto buffer = std::make_shared<FakeBuffer>(entries);
    const auto tail = std::make_shared<SyncTail>(buffer.get());
    ASSERT_TRUE(unittest::returnsWithin([buffer, tail] {
        Client::initThread("rsSync");
        tail->tailOplog();
        Client::detachThread("");
    }));
    // One entry to a batch keeps a delay from being worked out for many entries by the time of the
    // last one alone.
    EXPECT_EQ((std::vector<std::size_t>{1, 1, 1}), batchSizes(entries, *buffer));
    unittest::seedCoordinator(*rs, [&](ReplCoordinator::Memory& m) { m.maintenanceMode = 0; });

    // A SECONDARY waits; a delay that cannot be right is refused.
    rs->driver().requestState(MemberState::kSecondary);
    BSONObjBuilder future;
    // The largest 32-bit number of seconds, 4294967295, is more than 2^30 = 1073741824 seconds
    // ahead of the present, which waitForSlaveDelay refuses instead of sleeping.
    future.appendTimestamp("ts", OpTime(0xffffffffu, 1).asULL());
    const auto thrown = thrownException([&] { tail->waitForSlaveDelay(future.obj()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(12000, thrown->code);
    // 1000 seconds after the epoch plus an hour is long past, so there is nothing to wait for.
    EXPECT_TRUE(unittest::returnsWithin([tail] { tail->waitForSlaveDelay(fromjson("{ts: Timestamp(1000, 1)}")); }))
        << "an entry older than the delay is applied at once";
}

// ---- The initial sync's replay.

TEST_F(SyncTailTest, ApplyFromToStopsAtTheFirstBatchThatReachesMinValid) {
    // Stamped before the others, so it is older than every entry of later.
    const BSONObj start = entry("v: 2, op: 'i', ns: 'init.a', o: {_id: 0}");
    const std::vector<BSONObj> later = inserts(5, "init.a", 1);

    {
        FakeBuffer buffer(later);
        SyncTail tail(&buffer);
        // With nothing to reach, the start comes back and the buffer is not touched, so the five
        // entries are still there after both calls.
        EXPECT_TRUE(tail.applyFromTo(start, start).binaryEqual(start)) << "start at minValid";
        EXPECT_TRUE(tail.applyFromTo(later[2], start).binaryEqual(later[2])) << "start after minValid";
        EXPECT_EQ(5u, buffer.remaining());
        EXPECT_EQ("", contentsById("init.a"));
    }
    {
        FakeBuffer buffer(later);
        InitialSync initial(&buffer);
        // The same arguments on an InitialSync do have an effect: it applies and writes the start
        // entry before the batch loop finds that minValid is already reached.
        EXPECT_TRUE(initial.applyFromTo(start, start).binaryEqual(start));
        EXPECT_EQ("{ _id: 0 };", contentsById("init.a")) << "the start entry is applied";
        ASSERT_EQ(1u, rsEntries().size());
        EXPECT_TRUE(rsEntries()[0].binaryEqual(start)) << "and written to the oplog";
    }
    {
        FakeBuffer buffer(later);
        SyncTail tail(&buffer);
        // minValid is the second entry, but it is looked at only between batches. All five entries
        // fit in one batch, so the replay returns the fifth.
        const BSONObj last = tail.applyFromTo(start, later[1]);
        EXPECT_TRUE(last.binaryEqual(later[4])) << "the batch runs past minValid";
        EXPECT_EQ(0u, buffer.remaining());
        // The five entries and the start document that the block before left in the collection.
        EXPECT_EQ(6u, documents("init.a").size());
    }
}

TEST_F(SyncTailTest, ForcedInitialSyncFailuresAreConsumedOneAtATime) {
    // A process-wide count from which each call takes one; the log line names the value before it
    // is lowered, so it shows 2 and then 1.
    forcedInitialSyncFailures = 2;
    unittest::LogCapture log;
    const BSONObj start = entry("v: 2, op: 'i', ns: 'init.f', o: {_id: 0}");
    FakeBuffer buffer;
    InitialSync initial(&buffer);
    for (const unsigned count : {2u, 1u}) {
        const auto thrown = thrownException([&] { initial.applyFromTo(start, start); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(0, thrown->code);
        EXPECT_EQ("forced error", thrown->message);
        EXPECT_EQ(1, log.count("replSet test code invoked, forced InitialSync failure: " + std::to_string(count)));
    }
    // The failure comes before the start entry is applied, so an attempt can be repeated from the
    // beginning.
    EXPECT_EQ("", contentsById("init.f"));
    EXPECT_TRUE(initial.applyFromTo(start, start).binaryEqual(start));
    // Back at 0, so later tests meet no forced failure.
    EXPECT_EQ(0u, forcedInitialSyncFailures.load());
}

// ---- Missing documents.

// A sync source on 127.0.0.1 that holds documents by namespace and _id and
// answers every command with ok.
class FakeSource {
public:
    // The handler runs on the server's threads, so documents and queries are reached under the
    // mutex, here and in the methods below.
    FakeSource()
        : _server([this](const LoopbackRequest& request) {
              const client_test::Asked asked = client_test::readRequest(request);
              LoopbackAnswer answer;
              std::lock_guard<std::mutex> lk(_mutex);
              // The length is tested first, because size() - 5 would wrap round for a shorter
              // name. For "admin.$cmd", of 10 characters, the comparison starts at 5.
              if (asked.ns.size() > 5 && asked.ns.compare(asked.ns.size() - 5, 5, ".$cmd") == 0) {
                  answer.replies.push_back(client_test::commandReply("{ok: 1, ismaster: true, maxWireVersion: 2}"));
                  return answer;
              }
              // Commands have returned by now, so the list holds only document lookups and the
              // tests can count them.
              _queries.push_back(asked.query);
              // A client may send the filter bare or wrapped in a field "query"; both forms are
              // taken.
              const BSONObj filter =
                  asked.query.getField("query").eoo() ? asked.query : asked.query.getObjectField("query");
              std::vector<BSONObj> found;
              // Inside the loop answer is the stored document to send, hiding the reply of the
              // same name outside; the reply is in reach again after the loop.
              for (const auto& [ns, doc, answer] : _docs) {
                  // Only the values of the two _ids are compared, not their field names.
                  if (ns == asked.ns && doc.getField("_id").woCompare(filter.getField("_id"), false) == 0)
                      found.push_back(answer);
              }
              // With no match the reply carries no document, which tells the applier that the
              // source lacks it.
              answer.replies.push_back(client_test::replyFrame(found));
              return answer;
          }) {}

    // The source holds the document json; a query for its _id gets answer
    // when one is given, else the document.
    void add(const std::string& ns, const char* json, const char* answer = nullptr) {
        // Locked because a test may add a document while the server is already answering.
        std::lock_guard<std::mutex> lk(_mutex);
        _docs.emplace_back(ns, fromjson(json), fromjson(answer ? answer : json));
    }
    std::vector<BSONObj> queries() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _queries;
    }
    std::string host() const {
        return _server.hostText();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::tuple<std::string, BSONObj, BSONObj>> _docs;
    std::vector<BSONObj> _queries;
    LoopbackTestServer _server;  // last: its threads stop first
};

TEST_F(SyncTailTest, AMissingDocumentIsFetchedByItsIdAloneAndInserted) {
    FakeSource source;
    source.add("miss.c", "{_id: 1, x: 1, y: 2}");
    Sync sync(source.host());
    // The selector names x as well, so the query shows whether the whole "o2" or just its _id is
    // sent.
    const BSONObj update = fromjson("{op: 'u', ns: 'miss.c', o2: {_id: 1, x: 1}, o: {$set: {y: 3}}}");
    {
        Lock::GlobalWrite lk;
        EXPECT_TRUE(sync.shouldRetry(update)) << "the collection is created for it";
    }
    // y is still 2: shouldRetry inserts the document as the source has it and leaves the update to
    // its caller.
    EXPECT_EQ("{ _id: 1, x: 1, y: 2 };", contentsById("miss.c"));
    ASSERT_EQ(1u, source.queries().size());
    const BSONObj query = source.queries()[0];
    const BSONObj filter = !query.getField("query").eoo() ? query.getObjectField("query") : query;
    EXPECT_EQ("{ _id: 1 }", filter.toString()) << "only _id is asked for";

    // The source no longer has it: nothing is inserted.
    unittest::LogCapture log;
    const BSONObj gone = fromjson("{op: 'u', ns: 'miss.c', o2: {_id: 2}, o: {$set: {y: 3}}}");
    {
        Lock::GlobalWrite lk;
        EXPECT_FALSE(sync.shouldRetry(gone));
    }
    EXPECT_EQ(1, log.count("replication missing object not found on source. presumably deleted later in oplog"));
    EXPECT_EQ(1, log.count("replication o2: { _id: 2 }"));
    EXPECT_EQ(1, log.count("replication o firstfield: $set"));
    EXPECT_EQ(1u, documents("miss.c").size());

    // An insert that fails: the document breaks a unique index here.
    asPrimary([] {
        DBDirectClient client(DirectPrivilege::kInternal);
        client.insert("miss.u", fromjson("{_id: 7, k: 1}"));
        client.ensureIndex("miss.u", fromjson("{k: 1}"), true);
    });
    source.add("miss.u", "{_id: 8, k: 1}");
    Lock::GlobalWrite lk;
    const auto thrown = thrownException([&] { sync.shouldRetry(fromjson("{op: 'u', ns: 'miss.u', o2: {_id: 8}, o: {}}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(15917, thrown->code);
    // A position of 0 means that the message begins with this text; what follows is left open.
    EXPECT_EQ(0u, thrown->message.find("failed to insert missing doc: ")) << thrown->message;
}

TEST_F(SyncTailTest, AMissingDocumentOfACappedCollectionIsNotFetched) {
    asPrimary([] { ASSERT_TRUE(DBDirectClient(DirectPrivilege::kInternal).createCollection("miss.capped", 4096, true)); });
    FakeSource source;
    // The source could deliver the document, so the false result comes from the capped collection
    // here.
    source.add("miss.capped", "{_id: 1}");
    Sync sync(source.host());
    Lock::GlobalWrite lk;
    EXPECT_FALSE(sync.shouldRetry(fromjson("{op: 'u', ns: 'miss.capped', o2: {_id: 1}, o: {$set: {a: 1}}}")));
    EXPECT_TRUE(source.queries().empty());
}

TEST_F(SyncTailTest, AnUnreachableSourceIsTriedThreeTimesWithBackOff) {
    const RefusingLoopbackPort refusing;
    const std::string deadHost = refusing.hostText();
    // Takes the place of the real sleep for this test and notes the seconds, so the 13 seconds of
    // waiting are not spent.
    unittest::RecordedSleeps sleeps(missingDocRetrySleep());
    unittest::LogCapture log;
    Sync sync(deadHost);
    Lock::GlobalWrite lk;
    // getMissingDoc is called directly, so the context it relies on has to be opened here.
    Client::Context ctx("miss.c");
    const auto thrown = thrownException([&] { sync.getMissingDoc(fromjson("{op: 'u', ns: 'miss.c', o2: {_id: 1}}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(15916, thrown->code);
    EXPECT_EQ("Can no longer connect to initial sync source: " + deadHost, thrown->message);
    // Two entries for three attempts: the first has a wait of 0 and does not go through the hook.
    EXPECT_EQ((std::vector<int>{4, 9}), unittest::RecordedSleeps::seconds());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(1, log.count("network problem detected while connecting to the sync source, attempt " +
                               std::to_string(attempt) + " of 3"));
    }

    // This source can be reached, so an empty list of queries shows that the missing _id is
    // noticed before anything is asked.
    FakeSource source;
    Sync reachable(source.host());
    EXPECT_TRUE(thrownException([&] { reachable.getMissingDoc(fromjson("{op: 'u', ns: 'miss.c', o2: {x: 1}}")); }))
        << "an o2 without _id";
    EXPECT_TRUE(source.queries().empty());
}

TEST_F(SyncTailTest, TheInitialSyncFetchesADocumentAnUpdateMisses) {
    FakeSource source;
    source.add("init.m", "{_id: 1, n: 1}");
    const BSONObj start = entry("v: 2, op: 'i', ns: 'init.m', o: {_id: 0}");
    // The first update finds its document only at the source, the second finds it nowhere, and the
    // insert shows that the replay goes on after an update it had to skip.
    const std::vector<BSONObj> later = {entry("v: 2, op: 'u', ns: 'init.m', o2: {_id: 1}, o: {$inc: {n: 1}}"),
                                        entry("v: 2, op: 'u', ns: 'init.m', o2: {_id: 2}, o: {$inc: {n: 1}}"),
                                        entry("v: 2, op: 'i', ns: 'init.m', o: {_id: 3}")};
    FakeBuffer buffer(later);
    InitialSync initial(&buffer);
    // The constructor takes only the buffer, so the host must be set before an update can fetch
    // from it.
    initial.setHostname(source.host());
    EXPECT_TRUE(initial.applyFromTo(start, later.back()).binaryEqual(later.back()));
    // _id 1 arrives with n: 1 and the repeated update makes it 2. No document with _id 2 appears
    // although the entries are of version 2, so this applier does not turn updates into upserts.
    EXPECT_EQ("{ _id: 0 };{ _id: 1, n: 2 };{ _id: 3 };", contentsById("init.m"))
        << "the update of a document the source lacks is skipped";
    EXPECT_EQ(2u, source.queries().size());
}

// ---- Fatal entries.

class SyncTailDeathTest : public SyncTailTest {};

TEST_F(SyncTailDeathTest, AWriterThatCannotApplyAnEntryEndsTheProcess) {
    // In this style the child process runs the test program afresh instead of continuing from a
    // fork, which matters because the pools and servers here have threads that a fork would not
    // carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The update without a document and the unknown op 'x' go to both writer functions, which end
    // with different codes. In the last case the source answers the query for _id 1 with a
    // document whose _id is 2; it is inserted, the update still finds nothing, and the second
    // failure is the fatal one.
    const struct Case {
        const char* entry;
        bool initial;
        const char* message;
    } cases[] = {
        {"op: 'u', ns: 'fatal.c', o2: {_id: 1}, o: {$set: {x: 1}}", false, "Fatal Assertion 16359"},
        {"op: 'x', ns: 'fatal.c', o: {}", false, "Fatal Assertion 16360"},
        {"op: 'x', ns: 'fatal.c', o: {}", true, "Fatal Assertion 16361"},
        // The document the source sends is not the one the update selects.
        {"op: 'u', ns: 'fatal.c', o2: {_id: 1}, o: {$set: {x: 1}}", true, "Fatal Assertion 15915"},
    };
    for (const Case& c : cases) {
        const BSONObj op = entry(c.entry);
        // The block runs in the child, so its source, buffer and applier are built there. A writer
        // function that returned would reach _Exit(0), and the status 0 instead of 14 would fail
        // the case. {{op}} is one entry without fields read beforehand, so its read is null.
        EXPECT_EXIT(
            {
                FakeSource source;
                source.add("fatal.c", "{_id: 1}", "{_id: 2}");
                FakeBuffer buffer;
                SyncTail tail(&buffer);
                tail.setHostname(source.host());
                if (c.initial)
                    replset::applyOpsOnWriterInitial({{op}}, &tail);
                else
                    replset::applyOpsOnWriter({{op}}, &tail);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(14), c.message)
            << c.entry;
    }
}

}  // namespace
}  // namespace telvo
