#include "telvo/db/repl/oplog/bgsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/data_sync_test_support.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/net/message.h"

namespace telvo {

extern FailPoint rsBgSyncProduce;

namespace {

using replset::BackgroundSync;

// An oplog entry at (seconds, 1) with hash h.
BSONObj entryAt(unsigned seconds, long long h) {
    BSONObjBuilder b;
    b.appendTimestamp("ts", OpTime(seconds, 1).asULL());
    b.append("h", h);
    b.append("op", "n");
    b.append("ns", "");
    b.append("o", BSONObj());
    return b.obj();
}

// {size: n}.
BSONObj sizedDocument(long long n) {
    BSONObjBuilder b;
    b.append("size", n);
    return b.obj();
}

OpTime entryTime(const BSONObj& entry) {
    return opTimeOf(entry.getField("ts"));
}

// A sync source on loopback serving an oplog: a tailing query gets every
// entry from the first at or after the time asked, as one await-capable
// reply whose cursor is then dead; a query sorted by $natural gets the
// newest entry, any other query the oldest; commands succeed.
class FakeOplogSource {
public:
    explicit FakeOplogSource(std::vector<BSONObj> oplog) : _oplog(std::move(oplog)) {}

    std::string host() const {
        return _server.hostText();
    }
    int tailingQueries() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _tailingQueries;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& request) {
        std::lock_guard<std::mutex> lk(_mutex);
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer a;
        if (asked.ns == "admin.$cmd") {
            a.replies.push_back(client_test::commandReply("{ok: 1}"));
        } else if (asked.ns != "local.oplog.rs") {
            a.replies.push_back(client_test::replyFrame({}));
        } else if (asked.query.hasFieldNamed("orderby")) {
            a.replies.push_back(client_test::replyFrame(_oplog.empty() ? std::vector<BSONObj>{}
                                                                       : std::vector<BSONObj>{_oplog.back()}));
        } else if (asked.query.hasFieldNamed("ts")) {
            ++_tailingQueries;
            const OpTime from = opTimeOf(asked.query.getObjectField("ts").getField("$gte"));
            std::vector<BSONObj> reply;
            for (const BSONObj& op : _oplog) {
                if (entryTime(op) >= from)
                    reply.push_back(op);
            }
            a.replies.push_back(client_test::replyFrame(reply, 0, ResultFlag_AwaitCapable));
        } else {
            a.replies.push_back(client_test::replyFrame(_oplog.empty() ? std::vector<BSONObj>{}
                                                                       : std::vector<BSONObj>{_oplog.front()}));
        }
        return a;
    }

    mutable std::mutex _mutex;
    const std::vector<BSONObj> _oplog;
    int _tailingQueries = 0;
    LoopbackTestServer _server{[this](const LoopbackRequest& r) { return answer(r); }};
};

// The buffer metrics of serverStatus.
struct BufferMetrics {
    long long count;
    long long sizeBytes;
    long long maxSizeBytes;
    long long networkOps;
};

// A SECONDARY member "self" with a small oplog, installed as theReplSet, and
// a fetcher whose environment the test controls: its source choice offers
// the given members once each, rollbacks and pauses are counted, not run.
class BackgroundSyncTest : public unittest::ReplicaSetMemberTest {
protected:
    // A set of self and one member at sourceHost, the source SECONDARY and
    // up, this member SECONDARY at lastWritten.
    void makeSet(const std::string& sourceHost, const BSONObj& lastWritten) {
        install("{_id: 0, host: '127.0.0.1:7'}, {_id: 1, host: '" + sourceHost + "'}");
        source = rs->findById(1);
        source->hbinfoForUpdate().health = 1.0;
        source->hbinfoForUpdate().state = MemberState::kSecondary;
        rs->driver().requestState(MemberState::kSecondary);
        rs->setLastOpWrittenValue(entryTime(lastWritten), lastWritten.getField("h").numberLong());
    }

    BackgroundSync::Environment environment() {
        BackgroundSync::Environment env;
        env.chooseSyncSource = [this]() -> const Member* {
            if (offered.empty())
                return nullptr;
            const Member* const next = offered.front();
            offered.erase(offered.begin());
            return next;
        };
        env.rollback = [this](OplogReader&) { ++rollbacks; };
        env.sleepMillis = [this](long long millis) { sleeps.push_back(millis); };
        return env;
    }

    // The entries in the buffer, consumed.
    static std::vector<OpTime> drain(BackgroundSync& fetcher) {
        std::vector<OpTime> times;
        BSONObj op;
        while (fetcher.peek(&op)) {
            times.push_back(entryTime(op));
            fetcher.consume();
        }
        return times;
    }

    BufferMetrics metrics() {
        const BSONObj reply = run("{serverStatus: 1}", "admin");
        return {reply.getFieldByDottedPath("metrics.repl.buffer.count").numberLong(),
                reply.getFieldByDottedPath("metrics.repl.buffer.sizeBytes").numberLong(),
                reply.getFieldByDottedPath("metrics.repl.buffer.maxSizeBytes").numberLong(),
                reply.getFieldByDottedPath("metrics.repl.network.ops").numberLong()};
    }

    Member* source = nullptr;
    std::vector<const Member*> offered;
    int rollbacks = 0;
    std::vector<long long> sleeps;
};

TEST(BlockingQueueTest, AdmitsADocumentOnlyWhileTheTotalStaysBelowTheBound) {
    // Sizes come from the documents' "size" field.
    BlockingQueue queue(268435456, [](const BSONObj& doc) {
        return static_cast<std::uint64_t>(doc.getField("size").numberLong());
    });
    queue.push(sizedDocument(268435455LL));
    EXPECT_EQ(268435455u, queue.size());

    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        queue.push(sizedDocument(1LL));
        pushed = true;
    });
    // A total equal to the bound waits until the first document leaves.
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(268435455, queue.pop().getField("size").numberLong());
    EXPECT_TRUE(unittest::waitUntil([&] { return pushed.load(); }));
    pusher.join();
    EXPECT_EQ(1u, queue.size());

    // One byte below the bound is admitted at once.
    queue.push(sizedDocument(268435454LL));
    EXPECT_EQ(268435455u, queue.size());
    BSONObj front;
    ASSERT_TRUE(queue.peek(front));
    EXPECT_EQ(1, front.getField("size").numberLong());
    queue.pop();
    queue.pop();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.peek(front));
    EXPECT_FALSE(queue.peekWithin(front, std::chrono::milliseconds(1)));
}

TEST_F(BackgroundSyncTest, BufferMetricsFollowPushesAndConsumes) {
    const BSONObj last = entryAt(10, 100);
    makeSet("127.0.0.1:1", last);
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    EXPECT_EQ(268435456, metrics().maxSizeBytes);
    fetcher.startFetching();

    const BufferMetrics before = metrics();
    const BSONObj next = entryAt(11, 101);
    fetcher.bufferEntry(next.getOwned());
    const BufferMetrics after = metrics();
    EXPECT_EQ(before.count + 1, after.count);
    EXPECT_EQ(before.sizeBytes + next.objsize(), after.sizeBytes);
    EXPECT_EQ(static_cast<std::uint64_t>(next.objsize()), fetcher.bufferedBytes());
    EXPECT_EQ(OpTime(11, 1), fetcher.lastOpTimeFetched());
    EXPECT_EQ(101, fetcher.lastHashFetched());

    drain(fetcher);
    const BufferMetrics drained = metrics();
    EXPECT_EQ(before.count, drained.count);
    EXPECT_EQ(before.sizeBytes, drained.sizeBytes);
}

TEST_F(BackgroundSyncTest, StartFetchingRefusesWhileTheBufferHoldsEntries) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    fetcher.startFetching();
    fetcher.bufferEntry(entryAt(11, 101));
    fetcher.stopFetching();
    EXPECT_EQ(16235, unittest::thrownException([&] { fetcher.startFetching(); })->code);
    EXPECT_TRUE(fetcher.paused());
}

// What one producer pass does against a source serving an oplog, from this
// member's newest entry.
struct ProducerCase {
    const char* name;
    std::vector<BSONObj> sourceOplog;
    BSONObj lastWritten;
    std::vector<OpTime> buffered;
    int rollbacks;
    bool pausedAfter;
    const char* logged;  // a line of the pass, or empty
};

TEST_F(BackgroundSyncTest, ProducerPassAgainstASourceOplog) {
    const std::vector<ProducerCase> cases = {
        {"continues after our last entry, which is not buffered again",
         {entryAt(5, 50), entryAt(10, 100), entryAt(11, 101), entryAt(12, 102), entryAt(13, 103)},
         entryAt(10, 100),
         {OpTime(11, 1), OpTime(12, 1), OpTime(13, 1)},
         0,
         false,
         ""},
        {"our last entry has another hash there",
         {entryAt(5, 50), entryAt(10, 999), entryAt(11, 101)},
         entryAt(10, 100),
         {},
         1,
         true,
         "replset source's GTE: "},
        {"the source is behind us",
         {entryAt(5, 50), entryAt(8, 80)},
         entryAt(10, 100),
         {},
         1,
         true,
         "replSet we are ahead of the sync source, will try to roll back"},
    };
    for (const ProducerCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOplogSource far(c.sourceOplog);
        makeSet(far.host(), c.lastWritten);
        rollbacks = 0;
        offered = {source};
        BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
        unittest::LogCapture logs;
        const long long opsBefore = metrics().networkOps;

        fetcher.producerPass();

        EXPECT_EQ(1, far.tailingQueries());
        EXPECT_EQ(c.rollbacks, rollbacks);
        EXPECT_EQ(c.pausedAfter, fetcher.paused());
        if (*c.logged)
            EXPECT_EQ(1, logs.count(c.logged)) << c.logged;
        EXPECT_EQ(opsBefore + static_cast<long long>(c.buffered.size()), metrics().networkOps);
        if (!c.buffered.empty())
            EXPECT_EQ(c.buffered.back(), fetcher.lastOpTimeFetched());
        EXPECT_EQ(c.pausedAfter ? nullptr : source, fetcher.getSyncTarget());
        EXPECT_EQ(c.buffered, drain(fetcher));
    }
}

TEST_F(BackgroundSyncTest, ASourceThatNoLongerHasOurLastEntryMakesUsStale) {
    FakeOplogSource far({entryAt(20, 200), entryAt(21, 201)});
    makeSet(far.host(), entryAt(10, 100));
    offered = {source};
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());

    fetcher.producerPass();

    EXPECT_EQ(0, far.tailingQueries());
    EXPECT_EQ(nullptr, fetcher.getSyncTarget());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    EXPECT_EQ(OpTime(20, 1), getMinValid());
    EXPECT_GE(unittest::linesContaining(RamLog::get("rs"), "RS102 too stale to catch up, at least from " + far.host()), 1);
    {
        ReplSetImpl::lock lk(rs.get());
        EXPECT_EQ(1u, rs->_veto.count(far.host()));
    }
    // The stale handling's pause, then the pass's pause without a source.
    EXPECT_EQ((std::vector<long long>{120 * 1000, 1000}), sleeps);
}

TEST_F(BackgroundSyncTest, AnUnreachableSourceIsVetoedAndThePassEndsWithoutOne) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    offered = {source};
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());

    fetcher.producerPass();

    EXPECT_EQ(nullptr, fetcher.getSyncTarget());
    ReplSetImpl::lock lk(rs.get());
    EXPECT_EQ(1u, rs->_veto.count("127.0.0.1:1"));
    EXPECT_EQ((std::vector<long long>{1000, 1000}), sleeps);
}

TEST_F(BackgroundSyncTest, PrimaryOrPendingPrimaryStopsFetching) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    fetcher.startFetching();
    rs->driver().requestState(MemberState::kPrimary);
    fetcher.producerPass();
    EXPECT_TRUE(fetcher.paused());
    EXPECT_TRUE(fetcher.lastOpTimeFetched().isNull());
    EXPECT_EQ((std::vector<long long>{1000}), sleeps);
}

// pauseAndDrain returns only once the producer has stopped and everything
// it buffered has been applied.
TEST_F(BackgroundSyncTest, PauseAndDrainWaitsForTheProducerAndTheApplier) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    fetcher.startFetching();
    fetcher.bufferEntry(entryAt(11, 101));

    auto drained = std::async(std::launch::async, [&] { fetcher.pauseAndDrain(); });
    // The producer's next pass sees the pending transition and stops.
    ASSERT_TRUE(unittest::waitUntil([&] { return fetcher.primaryPending(); }));
    fetcher.producerPass();
    EXPECT_TRUE(fetcher.paused());
    EXPECT_NE(std::future_status::ready, drained.wait_for(std::chrono::seconds(0)));

    // The applier takes the entry and writes it.
    fetcher.consume();
    fetcher.notifyOplogWritten();
    ASSERT_EQ(std::future_status::ready, drained.wait_for(unittest::kBoundedWait));
    EXPECT_TRUE(fetcher.bufferApplied());
}

// The applier may write its previous batch while the producer buffers an
// entry: the entry must still count as unapplied, or pauseAndDrain could
// let this member become primary with it left in the buffer.
TEST_F(BackgroundSyncTest, AnEntryBufferedAcrossANotifyStaysUnapplied) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync::Environment env = environment();
    BackgroundSync* fetcherPointer = nullptr;
    env.beforeBuffering = [&] { fetcherPointer->notifyOplogWritten(); };
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, env);
    fetcherPointer = &fetcher;
    fetcher.startFetching();

    fetcher.bufferEntry(entryAt(11, 101));

    EXPECT_FALSE(fetcher.bufferApplied());
    fetcher.stopFetching();
    auto drained = std::async(std::launch::async, [&] { fetcher.pauseAndDrain(); });
    EXPECT_NE(std::future_status::ready, drained.wait_for(std::chrono::milliseconds(50)));
    fetcher.consume();
    fetcher.notifyOplogWritten();
    ASSERT_EQ(std::future_status::ready, drained.wait_for(unittest::kBoundedWait));
}


// The pause after a small batch of one entry lasts until the applier has
// applied what was fetched: with a pause far longer than the test may take,
// the applier's notice ends it; with the usual one, the bound ends it without
// the notice. It sleeps at no time.
TEST_F(BackgroundSyncTest, ThePauseAfterASmallBatchOfOneEndsOnceTheFetchedEntryIsApplied) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync::Environment env = environment();
    env.smallBatchPause = std::chrono::minutes(2);
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, env);
    fetcher.startFetching();
    ASSERT_TRUE(fetcher.bufferEntry(entryAt(11, 101)));
    auto paused = std::async(std::launch::async, [&] { fetcher.pauseAfterSmallBatch(1); });
    fetcher.consume();
    fetcher.notifyOplogWritten();
    ASSERT_EQ(std::future_status::ready, paused.wait_for(unittest::kBoundedWait));

    BackgroundSync bounded(BackgroundSync::kMaxBufferBytes, environment());
    bounded.startFetching();
    ASSERT_TRUE(bounded.bufferEntry(entryAt(11, 101)));
    bounded.pauseAfterSmallBatch(1);
    EXPECT_FALSE(bounded.bufferApplied());
    bounded.consume();
    EXPECT_TRUE(sleeps.empty());
}

// After a small batch of several entries the pause is the whole interval,
// applied or not, so that a source's stream of writes is fetched in batches.
TEST_F(BackgroundSyncTest, ThePauseAfterASmallBatchOfSeveralIsTheWholeInterval) {
    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync::Environment env = environment();
    env.smallBatchPause = std::chrono::milliseconds(7);
    for (const bool applied : {false, true}) {
        SCOPED_TRACE(applied);
        sleeps.clear();
        BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, env);
        fetcher.startFetching();
        ASSERT_TRUE(fetcher.bufferEntry(entryAt(11, 101)));
        ASSERT_TRUE(fetcher.bufferEntry(entryAt(11, 102)));
        if (applied) {
            fetcher.consume();
            fetcher.consume();
            fetcher.notifyOplogWritten();
            ASSERT_TRUE(fetcher.bufferApplied());
        }
        fetcher.pauseAfterSmallBatch(2);
        EXPECT_EQ(std::vector<long long>{7}, sleeps);
        if (!applied) {
            fetcher.consume();
            fetcher.consume();
        }
    }
}

// While "rsBgSyncProduce" is on, the producer holds before it chooses a
// source.
// A source on loopback that takes every request and answers none, counting
// them.
struct SilentSource {
    std::atomic<int> asked{0};
    LoopbackTestServer server{[this](const LoopbackRequest&) {
        ++asked;
        return LoopbackAnswer();
    }};
};

// A source that takes requests and never answers one: the producer's read
// from it would end only on the reader's socket time-out. A transition to
// primary ends it at once, and the pass that follows pauses the fetcher.
TEST_F(BackgroundSyncTest, PauseAndDrainEndsAReadFromASourceThatNeverAnswers) {
    static_assert(unittest::kBoundedWait <
                  std::chrono::seconds(static_cast<long long>(OplogReader::kSocketTimeoutSeconds)));
    SilentSource silent;
    makeSet(silent.server.hostText(), entryAt(10, 100));
    offered = {source};
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    std::optional<unittest::ThrownException> thrown;
    std::thread producer([&] {
        thrown = unittest::thrownException([&] {
            fetcher.producerPass();
            fetcher.producerPass();
        });
    });
    ASSERT_TRUE(unittest::waitUntil([&] { return silent.asked.load() > 0; }));
    std::future<void> drained = std::async(std::launch::async, [&] { fetcher.pauseAndDrain(); });
    const bool drainedInTime = drained.wait_for(unittest::kBoundedWait) == std::future_status::ready;
    EXPECT_TRUE(drainedInTime) << "the drain waited on the read from the source";
    drained.wait();
    producer.join();
    EXPECT_FALSE(thrown) << thrown->message;
    EXPECT_TRUE(fetcher.paused());
    EXPECT_EQ(nullptr, fetcher.getSyncTarget());
}

// A member that votes for another takes nothing more from its source: the
// read under way ends at once, without counting as a problem of the source,
// the source is forgotten (so the feedback reports to it no more), and an
// entry the ended read still brings is not buffered. A vote for the source
// itself leaves it alone.
TEST_F(BackgroundSyncTest, AVoteForAnotherMemberEndsTheReadFromTheSourceAndTakesNothingMore) {
    SilentSource silent;
    makeSet(silent.server.hostText(), entryAt(10, 100));
    offered = {source};
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, environment());
    fetcher.startFetching();
    std::optional<unittest::ThrownException> thrown;
    std::promise<void> passEnded;
    std::thread producer([&] {
        thrown = unittest::thrownException([&] { fetcher.fetchFromSource(); });
        passEnded.set_value();
    });
    ASSERT_TRUE(unittest::waitUntil([&] { return silent.asked.load() > 0; }));
    EXPECT_EQ(nullptr, fetcher.leaveSourceForVote(source)) << "a vote for the source itself left it";
    const Member* const candidate = rs->self();
    EXPECT_EQ(source, fetcher.leaveSourceForVote(candidate));
    const bool endedInTime = passEnded.get_future().wait_for(unittest::kBoundedWait) == std::future_status::ready;
    EXPECT_TRUE(endedInTime) << "the pass waited on the read from the source it left";
    producer.join();
    EXPECT_FALSE(thrown) << thrown->message;
    EXPECT_EQ(nullptr, fetcher.getSyncTarget());
    EXPECT_FALSE(fetcher.bufferEntry(entryAt(11, 101)));
    EXPECT_EQ(entryTime(entryAt(10, 100)), fetcher.lastOpTimeFetched());
    EXPECT_EQ(nullptr, fetcher.leaveSourceForVote(candidate));
}

TEST_F(BackgroundSyncTest, TheProduceFailPointHoldsTheChoiceOfASource) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    for (const char* name : {"rsBgSyncProduce", "rsChaining1", "rsChaining2", "rsChaining3"})
        EXPECT_NE(nullptr, getGlobalFailPointRegistry()->getFailPoint(name)) << name;

    makeSet("127.0.0.1:1", entryAt(10, 100));
    BackgroundSync::Environment env = environment();
    int holds = 0;
    int choicesWhileHeld = 0;
    env.sleepMillis = [&](long long millis) {
        if (millis == 0 && ++holds == 3)
            rsBgSyncProduce.setMode(FailPoint::off);
    };
    env.chooseSyncSource = [&]() -> const Member* {
        choicesWhileHeld += holds < 3;
        return nullptr;
    };
    BackgroundSync fetcher(BackgroundSync::kMaxBufferBytes, env);
    fetcher.startFetching();
    rsBgSyncProduce.setMode(FailPoint::alwaysOn);
    OplogReader reader;
    fetcher.connectToSyncSource(reader);
    rsBgSyncProduce.setMode(FailPoint::off);
    EXPECT_EQ(3, holds);
    EXPECT_EQ(0, choicesWhileHeld);
    EXPECT_EQ(nullptr, fetcher.getSyncTarget());
}

}  // namespace
}  // namespace telvo
