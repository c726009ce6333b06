#include "telvo/db/runner/new_find.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/stub_runner_test_support.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::ScopedHook;
using unittest::thrownException;

// One reply frame read back.
struct FindReply {
    int flags = 0;
    long long cursorId = 0;
    int startingFrom = 0;
    std::vector<BSONObj> docs;
};

FindReply readReply(const Message& frame) {
    QueryResult result(frame.singleData());
    EXPECT_EQ(opReply, result.header().operation());
    FindReply reply;
    reply.flags = result.resultFlags();
    reply.cursorId = result.cursorId();
    reply.startingFrom = result.startingFrom();
    const char* at = result.data();
    for (int i = 0; i < result.nReturned(); ++i) {
        const BSONObj doc(at);
        reply.docs.push_back(doc.getOwned());
        at += doc.objsize();
    }
    EXPECT_EQ(result.header().len(), at - frame.singleData());
    return reply;
}

// Sends the query as a client would and answers the reply.
FindReply sendQuery(const std::string& ns, const std::string& queryJson, int ntoreturn = 0, int ntoskip = 0,
                const std::string& fieldsJson = "", int options = 0) {
    Message request;
    const BSONObj fields = fieldsJson.empty() ? BSONObj() : fromjson(fieldsJson);
    assembleQueryRequest(ns, fromjson(queryJson), ntoreturn, ntoskip, fieldsJson.empty() ? nullptr : &fields,
                         options, request);
    DbMessage d(request);
    const QueryMessage q(d);
    CurOp op(&cc(), cc().curop());
    op.ensureStarted();
    Message result;
    runQueryMessage(request, q, op, result);
    return readReply(result);
}

// Sends a get-more with its own operation; false in *answered when the
// caller is asked to call again, and in *authorized whether the cursor passed
// its checks.
FindReply sendGetMore(const std::string& ns, long long cursorId, int ntoreturn = 0, int pass = 0,
                  bool* answered = nullptr, bool* authorized = nullptr) {
    CurOp op(&cc(), cc().curop());
    op.ensureStarted();
    bool exhaust = false;
    bool cursorAuthorized = false;
    MsgData* frame = runGetMore(ns.c_str(), ntoreturn, cursorId, op, pass, exhaust, &cursorAuthorized);
    if (answered)
        *answered = frame != nullptr;
    if (authorized)
        *authorized = cursorAuthorized;
    if (!frame)
        return FindReply();
    Message result(frame, true);
    return readReply(result);
}

std::vector<int> idsOf(const FindReply& reply) {
    std::vector<int> ids;
    for (const BSONObj& doc : reply.docs)
        ids.push_back(doc.getField("_id").numberInt());
    return ids;
}

// The users the current client has authenticated as, set by the test.
class TestAuthorization : public CatalogAuthorization {
public:
    explicit TestAuthorization(std::vector<AuthenticatedUser>* users) : _users(users) {}
    std::vector<AuthenticatedUser> authenticatedUsers() override {
        return *_users;
    }

private:
    std::vector<AuthenticatedUser>* _users;
};

class NewFindTest : public unittest::StageCollectionTest {
protected:
    static constexpr const char* kCappedNs = "test.cap";

    FindReply query(const std::string& ns, const std::string& queryJson, int ntoreturn = 0, int ntoskip = 0,
                const std::string& fieldsJson = "", int options = 0) {
        return sendQuery(ns, queryJson, ntoreturn, ntoskip, fieldsJson, options);
    }

    FindReply getMore(const std::string& ns, long long cursorId, int ntoreturn = 0, int pass = 0,
                  bool* answered = nullptr) {
        return sendGetMore(ns, cursorId, ntoreturn, pass, answered);
    }

    void insertNumbered(int count) {
        for (int i = 0; i < count; ++i)
            insert(fromjson("{_id: " + std::to_string(i) + ", a: " + std::to_string(i) + "}"));
    }

    Collection* createCapped() {
        std::string errmsg;
        EXPECT_TRUE(createCollectionWithOptions(kCappedNs, fromjson("{capped: true, size: 100000}"), errmsg, false))
            << errmsg;
        return db()->getCollection(kCappedNs);
    }
};

// A $where stand-in that matches one document in ten. Its first match
// starts a thread that drops the collection and waits until that thread is
// queued for the lock the query holds, so that the query's next yield check
// gives the lock up to the drop.
class DropOnFirstMatch : public AtomicMatchExpression {
public:
    static inline std::optional<unittest::ClientThread>* dropper = nullptr;
    static inline int calls = 0;

    static StatusWithMatchExpression parse(const BSONElement&) {
        return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(new DropOnFirstMatch));
    }
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return std::make_unique<DropOnFirstMatch>();
    }
    bool matches(MatchableDocument*, MatchDetails* = nullptr) const override {
        if (calls++ == 0) {
            dropper->emplace([] {
                Lock::GlobalWrite lk;
                Client::Context ctx("test.c");
                EXPECT_TRUE(ctx.db()->dropCollection("test.c").isOK());
            });
            EXPECT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));
        }
        return calls % 10 == 0;
    }
};

// The query path takes its own lock, so that it can yield it: this test
// holds none itself.
class NewFindYieldTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        _where = whereParseHook.set(DropOnFirstMatch::parse);
        DropOnFirstMatch::dropper = &dropper;
        DropOnFirstMatch::calls = 0;
    }
    void TearDown() override {
        whereParseHook.set(_where);
        DatabaseTest::TearDown();
    }

    std::optional<unittest::ClientThread> dropper;

private:
    WhereParseHook _where = nullptr;
};

TEST_F(NewFindYieldTest, AQueryWhoseCollectionIsDroppedMidwayFailsInsteadOfAnsweringPart) {
    constexpr const char* kNs = "test.c";
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        Collection* c = ctx.db()->createCollection(kNs);
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(c->insertDocument(BSONObjBuilder().append("_id", i).obj(), false).isOK());
    }
    // The first batch is still short of its 101 documents when the runner
    // reaches its yield check and the drop gets in.
    const auto thrown = thrownException([&] { sendQuery(kNs, "{$where: 'drop'}"); });
    ASSERT_TRUE(dropper.has_value());
    EXPECT_TRUE(dropper->finishes());
    dropper->rethrow();
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(17406, thrown->code);
    EXPECT_EQ("query runner error: RUNNER_DEAD", thrown->message);
}

TEST_F(NewFindTest, FirstBatchOf101AndAGetMoreForTheRest) {
    insertNumbered(150);
    const FindReply first = query(kNs, "{}");
    EXPECT_EQ(ResultFlag_AwaitCapable, first.flags);
    EXPECT_EQ(101u, first.docs.size());
    EXPECT_EQ(0, first.startingFrom);
    ASSERT_NE(0, first.cursorId);

    const FindReply rest = getMore(kNs, first.cursorId);
    EXPECT_EQ(ResultFlag_AwaitCapable, rest.flags);
    EXPECT_EQ(49u, rest.docs.size());
    EXPECT_EQ(101, rest.startingFrom);
    EXPECT_EQ(0, rest.cursorId);
    EXPECT_EQ(101, rest.docs.front().getField("_id").numberInt());

    // The cursor is gone once its results are complete.
    const FindReply after = getMore(kNs, first.cursorId);
    EXPECT_EQ(ResultFlag_CursorNotFound, after.flags);
    EXPECT_TRUE(after.docs.empty());
}

TEST_F(NewFindTest, NumberToReturnAndSkipShapeTheFirstBatch) {
    insertNumbered(10);
    const struct {
        int ntoreturn;
        int ntoskip;
        std::vector<int> ids;
        bool cursor;
    } cases[] = {
        {1, 0, {0}, false},                      // one document never keeps a cursor
        {-5, 0, {0, 1, 2, 3, 4}, false},         // a single batch
        {4, 0, {0, 1, 2, 3}, true},              // more may follow
        {0, 7, {7, 8, 9}, false},                // skipped, then the end
        {3, 8, {8, 9}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ntoreturn) + " skip " + std::to_string(c.ntoskip));
        const FindReply reply = query(kNs, "{$query: {}, $orderby: {_id: 1}}", c.ntoreturn, c.ntoskip);
        EXPECT_EQ(c.ids, idsOf(reply));
        EXPECT_EQ(c.cursor, reply.cursorId != 0);
    }
}

TEST_F(NewFindTest, FirstBatchWithoutNumberToReturnStopsPastOneMegabyte) {
    const std::string filler(100000, 'x');
    const auto fillerDoc = [&](int id) {
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("f", filler);
        return b.obj();
    };
    for (int i = 0; i < 20; ++i)
        insert(fillerDoc(i));
    const int docSize = fillerDoc(0).objsize();
    int expected = 0;
    while (kReplyPrefixSize + expected * docSize <= kFirstBatchDefaultBytes)
        ++expected;

    const FindReply first = query(kNs, "{}");
    EXPECT_EQ(static_cast<std::size_t>(expected), first.docs.size());
    ASSERT_NE(0, first.cursorId);
    const FindReply rest = getMore(kNs, first.cursorId);
    EXPECT_EQ(static_cast<std::size_t>(20 - expected), rest.docs.size());
}

TEST_F(NewFindTest, ProjectionSortAndHintApply) {
    insertNumbered(10);
    addIndex(fromjson("{a: 1}"));
    const FindReply reply = query(kNs, "{$query: {a: {$gte: 6}}, $orderby: {a: -1}, $hint: {a: 1}}", 0, 0,
                              "{a: 1, _id: 0}");
    ASSERT_EQ(4u, reply.docs.size());
    const int expected[] = {9, 8, 7, 6};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i], reply.docs[i].getField("a").numberInt());
        EXPECT_FALSE(reply.docs[i].hasFieldNamed("_id"));
    }
    EXPECT_EQ(0, reply.cursorId);
}

TEST_F(NewFindTest, ExplainAnswersTheWinningPlanAndItsCounters) {
    insertNumbered(10);
    addIndex(fromjson("{a: 1}"));
    const FindReply reply = query(kNs, "{$query: {a: {$gte: 2}}, $explain: true, $hint: {a: 1}}");
    ASSERT_EQ(1u, reply.docs.size());
    EXPECT_EQ(0, reply.cursorId);
    const BSONObj explain = reply.docs.front();
    EXPECT_EQ("BtreeCursor a_1", explain.getField("cursor").str());
    EXPECT_EQ(8, explain.getField("n").numberInt());
    EXPECT_EQ(8, explain.getField("nscannedObjects").numberInt());
    EXPECT_TRUE(explain.hasFieldNamed("millis"));
    EXPECT_NE(std::string::npos, explain.getField("server").str().find(':'));
}

TEST_F(NewFindTest, RequestErrors) {
    insertNumbered(3);
    const struct {
        const char* ns;
        const char* query;
        int ntoreturn;
        int code;
    } cases[] = {
        {"", "{}", 0, 16332},
        {"nodot", "{}", 0, 16256},
        {kNs, "{a: {$bogus: 1}}", 0, 17287},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns + std::string(" ") + c.query);
        const auto thrown = thrownException([&] { query(c.ns, c.query, c.ntoreturn); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
    }
}

// Commands are routed before the query path: to it a "$cmd" namespace is a
// collection like any other, and no command path is asked.
TEST_F(NewFindTest, ACommandNamespaceIsAnOrdinaryCollection) {
    struct CountingCommandPath : CommandPath {
        bool runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result,
                             bool fromRepl, int queryOptions) override {
            ++calls;
            return CommandPath::runCommandQuery(ns, request, out, result, fromRepl, queryOptions);
        }
        int calls = 0;
    };
    const ScopedHook<CommandPath, CountingCommandPath> path;
    for (const int ntoreturn : {1, 2}) {
        const FindReply reply = query("test.$cmd", "{ping: 1}", ntoreturn);
        EXPECT_EQ(ResultFlag_AwaitCapable, reply.flags);
        EXPECT_TRUE(reply.docs.empty());
    }
    EXPECT_EQ(0, path->calls);
}

TEST_F(NewFindTest, GetMoreOfAnUnknownCursorAnswersCursorNotFound) {
    insertNumbered(3);
    const FindReply reply = getMore(kNs, 123456789);
    EXPECT_EQ(ResultFlag_CursorNotFound, reply.flags);
    EXPECT_EQ(0, reply.cursorId);
    EXPECT_TRUE(reply.docs.empty());
}

// Cursors are found in the cache of the namespace the get-more names, so
// another namespace does not reach the cursor at all.
TEST_F(NewFindTest, GetMoreOnAnotherNamespaceDoesNotReachTheCursor) {
    insertNumbered(150);
    createCapped();
    const FindReply first = query(kNs, "{}");
    ASSERT_NE(0, first.cursorId);
    const FindReply elsewhere = getMore(kCappedNs, first.cursorId);
    EXPECT_EQ(ResultFlag_CursorNotFound, elsewhere.flags);
    EXPECT_TRUE(elsewhere.docs.empty());
    EXPECT_EQ(49u, getMore(kNs, first.cursorId).docs.size());
}

TEST_F(NewFindTest, GetMoreNeedsAUserThatOpenedTheCursor) {
    std::vector<AuthenticatedUser> users = {{"alice", "test"}};
    auto previous = setCatalogAuthorization(std::make_unique<TestAuthorization>(&users));
    insertNumbered(150);
    const FindReply first = query(kNs, "{}");
    ASSERT_NE(0, first.cursorId);

    for (const std::vector<AuthenticatedUser>& others :
         {std::vector<AuthenticatedUser>{{"mallory", "test"}}, std::vector<AuthenticatedUser>{}}) {
        users = others;
        const auto thrown = thrownException([&] { getMore(kNs, first.cursorId); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(17011, thrown->code);
    }

    users = {{"bob", "test"}, {"alice", "test"}};
    const FindReply rest = getMore(kNs, first.cursorId);
    EXPECT_EQ(49u, rest.docs.size());
    setCatalogAuthorization(std::move(previous));
}

// A cursor whose runner was killed has lost the rest of its results; the
// get-more says so instead of answering an ordinary end.
TEST_F(NewFindTest, GetMoreOfAKilledRunnerAnswersAnError) {
    insertNumbered(150);
    const FindReply first = query(kNs, "{}");
    ASSERT_NE(0, first.cursorId);
    {
        ClientCursorPin pin(collection(), first.cursorId);
        ASSERT_NE(nullptr, pin.c());
        pin.c()->getRunner()->kill();
    }
    const FindReply failed = getMore(kNs, first.cursorId);
    EXPECT_EQ(ResultFlag_ErrSet, failed.flags);
    EXPECT_EQ(0, failed.cursorId);
    ASSERT_EQ(1u, failed.docs.size());
    EXPECT_TRUE(failed.docs.front().hasFieldNamed("$err"));
    EXPECT_EQ(17406, failed.docs.front().getField("code").numberInt());

    const FindReply after = getMore(kNs, first.cursorId);
    EXPECT_EQ(ResultFlag_CursorNotFound, after.flags);
}

TEST_F(NewFindTest, TailableCursorOnACappedCollection) {
    Collection* capped = createCapped();
    const int tailable = QueryOption_CursorTailable;
    EXPECT_EQ(0, query(kCappedNs, "{}", 0, 0, "", tailable).cursorId);

    ASSERT_TRUE(capped->insertDocument(fromjson("{_id: 1}"), true).isOK());
    ASSERT_TRUE(capped->insertDocument(fromjson("{_id: 2}"), true).isOK());
    const FindReply first = query(kCappedNs, "{}", 0, 0, "", tailable);
    EXPECT_EQ((std::vector<int>{1, 2}), idsOf(first));
    ASSERT_NE(0, first.cursorId);

    const FindReply atEnd = getMore(kCappedNs, first.cursorId);
    EXPECT_TRUE(atEnd.docs.empty());
    EXPECT_EQ(first.cursorId, atEnd.cursorId);

    ASSERT_TRUE(capped->insertDocument(fromjson("{_id: 3}"), true).isOK());
    const FindReply more = getMore(kCappedNs, first.cursorId);
    EXPECT_EQ((std::vector<int>{3}), idsOf(more));
    EXPECT_EQ(2, more.startingFrom);
    EXPECT_EQ(first.cursorId, more.cursorId);
}

// An oplog-replay query starts its forward scan where the oplog's own search
// finds the start, or plans as usual when that finds none; either way the
// cursor remembers the "ts" of the last document returned.
TEST_F(NewFindTest, OplogReplayStartsAtTheSearchedPositionAndRemembersTheLastTs) {
    Collection* capped = createCapped();
    for (int i = 1; i <= 5; ++i) {
        const std::string doc = "{_id: " + std::to_string(i) + ", ts: Timestamp(" + std::to_string(i) + ", 1)}";
        ASSERT_TRUE(capped->insertDocument(fromjson(doc), true).isOK());
    }
    const int options = QueryOption_OplogReplay | QueryOption_CursorTailable;
    const struct {
        const char* filter;
        std::vector<int> ids;
    } cases[] = {
        {"{ts: {$gte: Timestamp(3, 1)}}", {3, 4}},  // a start point is found
        {"{ts: {$gte: Timestamp(0, 1)}}", {1, 2}},  // none: the ordinary selection
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const FindReply reply = query(kCappedNs, c.filter, 2, 0, "", options);
        EXPECT_EQ(c.ids, idsOf(reply));
        ASSERT_NE(0, reply.cursorId);
        ClientCursorPin pin(capped, reply.cursorId);
        ASSERT_NE(nullptr, pin.c());
        EXPECT_TRUE(pin.c()->getSlaveReadTill() == OpTime(static_cast<std::uint32_t>(c.ids.back()), 1));
    }
}

// The await-data wait is bounded by time alone: a high pass number does not
// end it, and once the bound has passed the get-more answers an empty batch
// with the cursor still open.
TEST_F(NewFindTest, AwaitDataWaitsByTimeNotByPasses) {
    Collection* capped = createCapped();
    ASSERT_TRUE(capped->insertDocument(fromjson("{_id: 1}"), true).isOK());
    const FindReply first = query(kCappedNs, "{}", 0, 0, "", QueryOption_CursorTailable | QueryOption_AwaitData);
    ASSERT_NE(0, first.cursorId);

    bool answered = true;
    getMore(kCappedNs, first.cursorId, 0, 5000, &answered);
    EXPECT_FALSE(answered);

    // The same operation is called again, as the caller does, until the
    // bound has passed.
    CurOp op(&cc(), cc().curop());
    op.ensureStarted();
    MsgData* frame = nullptr;
    int pass = 0;
    ASSERT_TRUE(unittest::waitUntil(
        [&] {
            bool exhaust = false;
            bool authorized = false;
            frame = runGetMore(kCappedNs, 0, first.cursorId, op, pass++, exhaust, &authorized);
            return frame != nullptr;
        },
        std::chrono::milliseconds(kAwaitDataTimeoutMillis) + unittest::kBoundedWait));
    Message result(frame, true);
    const FindReply reply = readReply(result);
    EXPECT_TRUE(reply.docs.empty());
    EXPECT_EQ(first.cursorId, reply.cursorId);

    // A document that arrives ends the wait at once.
    ASSERT_TRUE(capped->insertDocument(fromjson("{_id: 2}"), true).isOK());
    EXPECT_EQ((std::vector<int>{2}), idsOf(getMore(kCappedNs, first.cursorId)));
}

// A replication hook that notes what the read paths ask and tell it, and
// refuses reads with refusalCode when that is not 0.
struct ReadsReplication : ReplicationFace {
    struct ReadCheck {
        bool withQuery;
        std::string ns;
    };
    struct SlavePosition {
        std::string ns;
        OpTime lastOpRead;
    };

    void verifyReadsAllowed(const LiteParsedQuery* pq) override {
        readChecks.push_back({pq != nullptr, pq ? pq->getNs() : std::string()});
        if (refusalCode != 0)
            uassertFailed(refusalCode, "not master and slaveOk=false");
    }
    void updateSlaveLocation(CurOp& curop, const char* ns, const OpTime& lastOpRead) override {
        (void)curop;
        slavePositions.push_back({ns, lastOpRead});
    }

    int refusalCode = 0;
    std::vector<ReadCheck> readChecks;
    std::vector<SlavePosition> slavePositions;
};

TEST_F(NewFindTest, QueryAndGetMoreAskWhetherReadsAreAllowed) {
    insertNumbered(150);
    ScopedHook<ReplicationFace, ReadsReplication> replication;
    const FindReply first = query(kNs, "{}");
    ASSERT_NE(0, first.cursorId);
    ASSERT_EQ(1u, replication->readChecks.size());
    EXPECT_TRUE(replication->readChecks[0].withQuery);
    EXPECT_EQ(kNs, replication->readChecks[0].ns);

    getMore(kNs, first.cursorId);
    ASSERT_EQ(2u, replication->readChecks.size());
    EXPECT_FALSE(replication->readChecks[1].withQuery);
}

// A member that may not answer reads refuses both requests with its code;
// the refused query parks no cursor, and a refused get-more leaves its
// cursor for a later one.
TEST_F(NewFindTest, ARefusedReadFailsTheQueryAndTheGetMoreWithItsCode) {
    insertNumbered(150);
    ScopedHook<ReplicationFace, ReadsReplication> replication;
    for (const int code : {13436, 13435, 10107}) {
        SCOPED_TRACE(code);
        const long long openBefore = cursorStatsOpen.load();
        replication->refusalCode = code;
        const auto refusedQuery = thrownException([&] { query(kNs, "{}"); });
        ASSERT_TRUE(refusedQuery);
        EXPECT_EQ(code, refusedQuery->code);
        EXPECT_EQ(openBefore, cursorStatsOpen.load());

        replication->refusalCode = 0;
        const FindReply first = query(kNs, "{}");
        ASSERT_NE(0, first.cursorId);
        replication->refusalCode = code;
        const auto refusedGetMore = thrownException([&] { getMore(kNs, first.cursorId); });
        ASSERT_TRUE(refusedGetMore);
        EXPECT_EQ(code, refusedGetMore->code);

        replication->refusalCode = 0;
        EXPECT_EQ(49u, getMore(kNs, first.cursorId).docs.size());
    }
}

// The first call of a get-more request reports the oplog position the
// cursor has reached; the repeated calls of an await-data wait and cursors
// that hold no position report nothing.
TEST_F(NewFindTest, GetMorePassZeroReportsTheCursorsOplogPosition) {
    Collection* capped = createCapped();
    for (int i = 1; i <= 5; ++i) {
        const std::string doc = "{_id: " + std::to_string(i) + ", ts: Timestamp(" + std::to_string(i) + ", 1)}";
        ASSERT_TRUE(capped->insertDocument(fromjson(doc), true).isOK());
    }
    ScopedHook<ReplicationFace, ReadsReplication> replication;
    const FindReply replay = query(kCappedNs, "{ts: {$gte: Timestamp(1, 1)}}", 2, 0, "",
                               QueryOption_OplogReplay | QueryOption_CursorTailable);
    ASSERT_NE(0, replay.cursorId);
    const FindReply plain = query(kCappedNs, "{}", 2);
    ASSERT_NE(0, plain.cursorId);
    EXPECT_TRUE(replication->slavePositions.empty());

    getMore(kCappedNs, plain.cursorId, 2, 0);
    EXPECT_TRUE(replication->slavePositions.empty());

    EXPECT_EQ((std::vector<int>{3, 4}), idsOf(getMore(kCappedNs, replay.cursorId, 2, 0)));
    ASSERT_EQ(1u, replication->slavePositions.size());
    EXPECT_EQ(kCappedNs, replication->slavePositions[0].ns);
    EXPECT_TRUE(replication->slavePositions[0].lastOpRead == OpTime(2, 1));

    getMore(kCappedNs, replay.cursorId, 1, 3);
    EXPECT_EQ(1u, replication->slavePositions.size());
    getMore(kCappedNs, replay.cursorId, 1, 0);
    ASSERT_EQ(2u, replication->slavePositions.size());
    EXPECT_TRUE(replication->slavePositions[1].lastOpRead == OpTime(5, 1));
}

// An oplog-replay query answers what the same query answers without the
// option, whatever its filter holds beside a lower bound on "ts": the start
// is searched by that bound alone, so a newest entry of another namespace,
// or above an upper bound, does not start the scan after the entries the
// query selects; a filter without such a bound is planned as usual.
TEST_F(NewFindTest, OplogReplayAnswersWhatThePlainQueryAnswers) {
    Collection* capped = createCapped();
    ScopedHook<ReplicationFace, ReadsReplication> replication;
    std::mt19937 random(20261219);
    const char* const namespaces[] = {"kept.c", "keptnot.c", "skipped.c", "kept.d"};
    const int entries = 200;
    for (int i = 1; i <= entries; ++i) {
        const std::string doc = "{_id: " + std::to_string(i) + ", ts: Timestamp(" + std::to_string(i) +
                                ", 1), ns: '" + namespaces[random() % 4] + "'}";
        ASSERT_TRUE(capped->insertDocument(fromjson(doc), true).isOK());
    }
    const auto all = [&](const std::string& filter, int options) {
        FindReply reply = query(kCappedNs, filter, 0, 0, "", options);
        std::vector<int> ids = idsOf(reply);
        // A tailable cursor stays open at the end: its first empty batch ends.
        while (reply.cursorId != 0 && !reply.docs.empty()) {
            reply = getMore(kCappedNs, reply.cursorId);
            const std::vector<int> more = idsOf(reply);
            ids.insert(ids.end(), more.begin(), more.end());
        }
        return ids;
    };
    const auto ts = [](int seconds) { return "Timestamp(" + std::to_string(seconds) + ", 1)"; };
    for (int round = 0; round < 40; ++round) {
        const int low = static_cast<int>(random() % (entries + 2));
        const int high = low + static_cast<int>(random() % 40);
        const std::string filters[] = {
            "{ts: {$gte: " + ts(low) + "}, ns: {$regex: '^kept\\.'}}",
            "{ns: 'skipped.c', ts: {$gt: " + ts(low) + "}}",
            "{ts: {$gte: " + ts(low) + ", $lte: " + ts(high) + "}}",
            "{$and: [{ts: {$gt: " + ts(low) + "}}, {ns: {$in: ['kept.d', 'keptnot.c']}}]}",
            "{ts: {$gte: " + ts(low) + "}}",
            "{ts: {$lt: " + ts(low) + "}}",
            "{ns: 'kept.c'}",
        };
        for (const std::string& filter : filters) {
            SCOPED_TRACE(filter);
            const std::vector<int> plain = all(filter, 0);
            EXPECT_EQ(plain, all(filter, QueryOption_OplogReplay));
            EXPECT_EQ(plain, all(filter, QueryOption_OplogReplay | QueryOption_CursorTailable));
        }
    }
}

// A sharding hook whose version of every namespace moves through versions,
// one step per question, staying at the last.
struct ChangingShardVersion : ShardingFace {
    explicit ChangingShardVersion(std::vector<ChunkVersion> steps) : versions(std::move(steps)) {}
    ChunkVersion getVersion(const std::string& ns) override {
        askedFor.push_back(ns);
        return versions[std::min(askedFor.size(), versions.size()) - 1];
    }

    std::vector<ChunkVersion> versions;
    std::vector<std::string> askedFor;
};

TEST_F(NewFindTest, AShardVersionChangedDuringTheFirstBatchIsAStaleConfiguration) {
    insertNumbered(150);
    const OID epoch("0123456789abcdef01234567");
    const OID nextEpoch("76543210fedcba9876543210");
    const struct {
        const char* what;
        ChunkVersion before;
        ChunkVersion after;
        bool stale;
    } cases[] = {
        {"not sharded", ChunkVersion(), ChunkVersion(), false},
        {"unchanged", ChunkVersion(2, 1, epoch), ChunkVersion(2, 1, epoch), false},
        {"one without an epoch", ChunkVersion(2, 1, epoch), ChunkVersion(2, 1, OID()), false},
        {"minor moved", ChunkVersion(2, 1, epoch), ChunkVersion(2, 2, epoch), true},
        {"major moved", ChunkVersion(2, 1, epoch), ChunkVersion(3, 0, epoch), true},
        {"new epoch", ChunkVersion(2, 1, epoch), ChunkVersion(2, 1, nextEpoch), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedHook<ShardingFace, ChangingShardVersion> sharding(std::vector<ChunkVersion>{c.before, c.after});
        const long long openBefore = cursorStatsOpen.load();
        std::optional<FindReply> reply;
        try {
            reply = query(kNs, "{}");
        } catch (const SendStaleConfigException& e) {
            EXPECT_TRUE(c.stale);
            EXPECT_EQ(13388, e.getCode());
            EXPECT_EQ(kNs, e.getns());
            EXPECT_NE(std::string::npos, std::string(e.what()).find("version changed during initial query"));
            EXPECT_EQ(c.before.toString(), e.getVersionReceived().toString());
            EXPECT_EQ(c.after.toString(), e.getVersionWanted().toString());
            // The runner is destroyed, not parked.
            EXPECT_EQ(openBefore, cursorStatsOpen.load());
        }
        EXPECT_EQ(!c.stale, reply.has_value());
        EXPECT_EQ((std::vector<std::string>{kNs, kNs}), sharding->askedFor);
    }
}

// A runner that is at its end at once and notes whether its thread held any
// lock when it was asked for a result.
class LockNotingRunner : public unittest::StubRunner {
public:
    LockNotingRunner(std::string ns, std::optional<bool>* lockedWhenAsked)
        : StubRunner(std::move(ns)), _lockedWhenAsked(lockedWhenAsked) {}

    RunnerState getNext(BSONObj*, DiskLoc*) override {
        *_lockedWhenAsked = Lock::isLocked() != 0;
        return RUNNER_EOF;
    }
    bool isEOF() override {
        return true;
    }

private:
    std::optional<bool>* _lockedWhenAsked;
};

// The get-more path takes its own lock: these tests hold none themselves.
class NewFindLockTest : public unittest::DatabaseTest {};

TEST_F(NewFindLockTest, AnAggregationCursorRunsItsGetMoreWithoutTheReadLock) {
    constexpr const char* kNs = "test.c";
    for (const bool aggCursor : {false, true}) {
        SCOPED_TRACE(aggCursor);
        std::optional<bool> lockedWhenAsked;
        CursorId id = 0;
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(kNs);
            Collection* c = ctx.db()->getCollection(kNs);
            if (!c)
                c = ctx.db()->createCollection(kNs);
            auto* cursor = new ClientCursor(c, new LockNotingRunner(kNs, &lockedWhenAsked));
            cursor->isAggCursor = aggCursor;
            id = cursor->cursorid();
        }
        bool answered = false;
        bool authorized = false;
        const FindReply reply = sendGetMore(kNs, id, 0, 0, &answered, &authorized);
        EXPECT_TRUE(answered);
        EXPECT_EQ(0, reply.cursorId);
        EXPECT_TRUE(authorized);
        ASSERT_TRUE(lockedWhenAsked.has_value());
        EXPECT_EQ(!aggCursor, *lockedWhenAsked);
    }
}

}  // namespace
}  // namespace telvo
