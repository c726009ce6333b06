#include "telvo/s/routing/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/routing/shardkey.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::thrownException;

// A cursor over docs served by a fake client in one batch with the reply
// flags given.
struct CannedCursor {
    CannedCursor(const std::string& ns, const std::vector<BSONObj>& docs, int flags = 0) {
        client.queueReply(client_test::replyFrame(docs, 0, flags));
        cursor = std::make_unique<DBClientCursor>(&client, ns, BSONObj(), 0, 0, nullptr, 0, 0);
        EXPECT_TRUE(cursor->init());
    }
    client_test::FakeDBClient client;
    std::unique_ptr<DBClientCursor> cursor;
};

std::vector<BSONObj> pcursorDocs(const std::vector<std::string>& json) {
    std::vector<BSONObj> out;
    for (const std::string& j : json)
        out.push_back(fromjson(j));
    return out;
}

TEST(ServerQuerySpecTest, SetsKeepEveryDistinctServer) {
    // Entries with and without an ordering mixed: an order decided by one
    // side's ordering alone loses one of these.
    const std::set<ServerQuerySpec> servers = {
        ServerQuerySpec("a", BSONObj(), fromjson("{x: 1}")),
        ServerQuerySpec("b", BSONObj(), BSONObj()),
        ServerQuerySpec("c", BSONObj(), BSONObj()),
    };
    EXPECT_EQ(servers.size(), 3u);

    const ServerQuerySpec plainA("a", fromjson("{z: 1}"), BSONObj());
    const ServerQuerySpec plainB("b", fromjson("{a: 1}"), BSONObj());
    EXPECT_TRUE(plainA < plainB);
    EXPECT_FALSE(plainB < plainA);
    const ServerQuerySpec sameA("a", fromjson("{z: 1}"), BSONObj());
    EXPECT_FALSE(plainA < sameA);
    EXPECT_FALSE(sameA < plainA);
    const ServerQuerySpec ordered1("z", BSONObj(), fromjson("{o: 1}"));
    const ServerQuerySpec ordered2("a", BSONObj(), fromjson("{o: 2}"));
    EXPECT_TRUE(ordered1 < ordered2);
    EXPECT_FALSE(ordered2 < ordered1);
}

TEST(FilteringClientCursorTest, TheFilterDropsDocumentsAndTheLookAheadStays) {
    struct Case {
        std::string filter;
        std::vector<int> expectedIds;
    };
    const std::vector<Case> cases = {
        {"{}", {1, 2, 3}},
        {"{x: 1}", {1, 3}},
        {"{x: 5}", {}},
    };
    for (const Case& c : cases) {
        CannedCursor canned("test.c", pcursorDocs({"{_id: 1, x: 1}", "{_id: 2, x: 2}", "{_id: 3, x: 1}"}));
        FilteringClientCursor cursor(std::move(canned.cursor), fromjson(c.filter));
        std::vector<int> ids;
        while (cursor.more()) {
            EXPECT_EQ(cursor.peek().getField("_id").numberInt(), cursor.peek().getField("_id").numberInt());
            ids.push_back(cursor.next().getField("_id").numberInt());
        }
        EXPECT_EQ(ids, c.expectedIds) << c.filter;
        EXPECT_FALSE(cursor.more());
        EXPECT_TRUE(cursor.peek().isEmpty());
    }
    FilteringClientCursor none;
    EXPECT_FALSE(none.more());
    EXPECT_TRUE(none.peek().isEmpty());
}

TEST(ParallelSortClusteredCursorTest, TheSortKeyIsKeptInTheProjection) {
    struct Case {
        std::string sort;
        std::string fields;
        std::string expectedFields;  // empty when an error is expected
        int code;
    };
    const std::vector<Case> cases = {
        {"{a: 1}", "{b: 1}", "{ b: 1, a: 1 }", 0},
        {"{a: 1}", "{a: 0}", "", 13431},
        {"{'a.b': 1}", "{a: 0}", "", 13431},
        {"{'a.b': 1}", "{a: 1}", "{ a: 1 }", 0},
        {"{a: 1}", "{}", "{}", 0},
        {"{a: 1}", "{c: 0}", "{ c: 0 }", 0},
        {"{s: {$meta: 'textScore'}}", "{}", "", 17306},
        {"{s: {$meta: 'textScore'}}", "{s: {$meta: 'textScore'}}", "{ s: { $meta: \"textScore\" } }", 0},
    };
    for (const Case& c : cases) {
        Query q;
        q.sort(fromjson(c.sort));
        const auto e = thrownException([&] {
            ParallelSortClusteredCursor cursor({}, "test.c", q, 0, fromjson(c.fields));
            EXPECT_EQ(cursor.fields().toString(), c.expectedFields) << c.sort << " " << c.fields;
        });
        EXPECT_EQ(e ? e->code : 0, c.code) << c.sort << " " << c.fields;
    }
    Query textSorted;
    textSorted.sort(fromjson("{s: {$meta: 'textScore'}}"));
    ParallelSortClusteredCursor text({}, "test.c", textSorted, 0, fromjson("{s: {$meta: 'textScore'}}"));
    EXPECT_EQ(text.sortKey().toString(), "{ s: -1 }");
}

TEST(ParallelSortClusteredCursorTest, ExtraConditionsJoinTheFilter) {
    struct Case {
        std::string query;
        std::string extra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"{query: {x: 1}, orderby: {y: 1}}", "{z: 2}", "{ query: { x: 1, z: 2 }, orderby: { y: 1 } }"},
        {"{x: 1}", "{x: 2}", "{ x: 1, x: 2 }"},
        {"{$query: {x: 1}}", "{z: 2}", "{ $query: { x: 1 }, z: 2 }"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParallelSortClusteredCursor::addExtraConditions(fromjson(c.query), fromjson(c.extra)).toString(),
                  c.expected);
    const auto e = thrownException(
        [] { ParallelSortClusteredCursor::addExtraConditions(fromjson("{query: 3}"), fromjson("{z: 2}")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10065);
}

TEST(ParallelConnectionMetadataTest, CleanupKeepsOnlyAStateMarkedForRetry) {
    struct Case {
        bool full;
        bool retryNext;
        bool errored;
        bool stateKept;
        bool retryKept;
    };
    const std::vector<Case> cases = {
        {false, true, false, true, true},
        {false, true, true, false, false},
        {true, true, false, false, false},
        {false, false, false, false, false},
    };
    for (const Case& c : cases) {
        ParallelConnectionMetadata mdata;
        mdata.pcState = std::make_shared<ParallelConnectionState>();
        mdata.retryNext = c.retryNext;
        mdata.errored = c.errored;
        mdata.completed = true;
        mdata.cleanup(c.full);
        EXPECT_EQ(mdata.pcState != nullptr, c.stateKept);
        EXPECT_EQ(mdata.retryNext, c.retryKept);
        EXPECT_FALSE(mdata.initialized || mdata.finished || mdata.completed || mdata.errored);
    }
}

// A record whose state fails cleanup's checks ends with a logged warning:
// a destructor that threw would end the process, so it runs in a child.
TEST(ParallelConnectionMetadataTest, DestroyingARecordThatFailsCleanupLogsInstead) {
    unittest::expectInChild([] {
        unittest::LogCapture logs;
        {
            ParallelConnectionMetadata mdata;
            mdata.pcState = std::make_shared<ParallelConnectionState>();
            mdata.initialized = true;  // with neither connection nor cursor
        }
        EXPECT_EQ(logs.count("exception cleaning up shard state"), 1);
    });
}

TEST(ParallelConnectionStateTest, TheDiagnosticDocumentShowsWhatIsMissing) {
    ParallelConnectionState state;
    state.primary = std::make_shared<Shard>("s0", "h:1");
    state.count = 3;
    EXPECT_EQ(state.toBSON().toString(),
              "{ conn: \"\", vinfo: \"s0:h:1\", cursor: \"(none)\", count: 3, done: false }");
    ParallelConnectionMetadata mdata;
    EXPECT_EQ(mdata.toBSON().toString(), "{ state: {}, retryNext: false, init: false, finish: false, errored: false }");
}

TEST(ParallelSortClusteredCursorTest, StaleEventsAreCountedPerNamespace) {
    ParallelSortClusteredCursor cursor({}, "test.c", Query());
    const OID epochA("5a0000000000000000000001");
    const RecvStaleConfigException same("test.c", "stale", ChunkVersion(1, 0, epochA), ChunkVersion(2, 0, epochA),
                                        false);
    bool forceReload = false, fullReload = true;
    const std::vector<bool> expectedForce = {false, true, true};
    for (bool force : expectedForce) {
        cursor.markStaleNamespace("test.c", same, forceReload, fullReload);
        EXPECT_EQ(forceReload, force);
        EXPECT_FALSE(fullReload);
    }
    const auto e = thrownException([&] { cursor.markStaleNamespace("test.c", same, forceReload, fullReload); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, SendStaleConfigException::kCode);
    EXPECT_NE(e->message.find("too many retries of stale version info ( ns : test.c"), std::string::npos);
    // Another namespace counts on its own.
    cursor.markStaleNamespace("test.d", same, forceReload, fullReload);
    EXPECT_FALSE(forceReload);

    struct Case {
        ChunkVersion received;
        ChunkVersion wanted;
        bool full;
    };
    const std::vector<Case> cases = {
        {ChunkVersion(1, 0, epochA), ChunkVersion(1, 0, OID("5a0000000000000000000002")), true},
        {ChunkVersion(1, 0, OID()), ChunkVersion(2, 0, epochA), false},
        {ChunkVersion(1, 0, epochA), ChunkVersion(0, 0, epochA), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const RecvStaleConfigException stale("test.e" + std::to_string(n++), "s", c.received, c.wanted, false);
        cursor.markStaleNamespace(stale.getns(), stale, forceReload, fullReload);
        EXPECT_EQ(fullReload, c.full) << c.received.toString() << " " << c.wanted.toString();
    }
}

TEST(ParallelSortClusteredCursorTest, FirstRepliesAreExamined) {
    struct Case {
        std::string ns;
        std::vector<std::string> docs;
        int flags;
        int code;  // 0: passes
    };
    const std::vector<Case> cases = {
        {"test.c", {"{$err: 'stale', code: 13388, ns: 'test.c'}"}, ResultFlag_ShardConfigStale | ResultFlag_ErrSet,
         RecvStaleConfigException::kCode},
        {"test.c", {"{ok: 0}"}, ResultFlag_ShardConfigStale | ResultFlag_ErrSet, RecvStaleConfigException::kCode},
        {"test.c", {"{$err: 'bad query', code: 17}"}, ResultFlag_ErrSet, 17},
        {"test.$cmd", {"{ok: 0, code: 13388}"}, 0, RecvStaleConfigException::kCode},
        {"test.$cmd", {"{ok: 0, code: 11000}"}, 0, 0},
        {"test.$cmd", {"{ok: 0, code: '13388'}"}, 0, 13118},
        {"test.c", {"{code: 13388}"}, 0, 0},
    };
    for (const Case& c : cases) {
        CannedCursor canned(c.ns, pcursorDocs(c.docs), c.flags);
        const auto e = thrownException([&] { ParallelSortClusteredCursor::_checkCursor(canned.cursor.get()); });
        EXPECT_EQ(e ? e->code : 0, c.code) << c.docs[0];
    }
}

// docs in the order of sort (as given for no sort), those with equal keys
// in the order given: the plain road that a merge is held against, and the
// test servers' own sort.
std::vector<BSONObj> sortedBy(std::vector<BSONObj> docs, const BSONObj& sort) {
    if (sort.isEmpty())
        return docs;
    std::stable_sort(docs.begin(), docs.end(),
                     [&](const BSONObj& a, const BSONObj& b) { return a.woSortOrder(b, sort, true) < 0; });
    return docs;
}

// Every document cursor hands out, in its order.
std::vector<BSONObj> drained(ParallelSortClusteredCursor& cursor) {
    std::vector<BSONObj> out;
    while (cursor.more())
        out.push_back(cursor.next().getOwned());
    return out;
}

// A server holding part of a collection: it answers a query with its
// documents in the query's sort order, projected on the requested fields
// (inclusion of top-level fields, "_id" always kept), in batches of
// kBatch with get-mores for the rest. Its first staleReplies queries are
// answered with staleReply, a reply with the stale-configuration flag.
class CollectionPartServer {
public:
    static constexpr int kBatch = 3;

    explicit CollectionPartServer(std::vector<BSONObj> docs)
        : _docs(std::move(docs)), server([this](const LoopbackRequest& r) {
              try {
                  return answer(r);
              } catch (const std::exception& e) {
                  ADD_FAILURE() << "the server could not answer: " << e.what();
                  // Closing, not staying silent: a client waiting for the
                  // answer fails instead of hanging.
                  LoopbackAnswer closed;
                  closed.close = true;
                  return closed;
              }
          }) {}

    std::string host() const {
        return server.hostText();
    }
    int staleReplies = 0;
    std::string staleReply = client_test::replyFrame({fromjson("{$err: 'stale', code: 13388, ns: 'test.c'}")}, 0,
                                                     ResultFlag_ShardConfigStale | ResultFlag_ErrSet);
    std::vector<client_test::Asked> queries() const {
        std::vector<client_test::Asked> out;
        for (const client_test::Asked& a : client_test::asked(server))
            if (a.op == dbQuery)
                out.push_back(a);
        return out;
    }

private:
    LoopbackAnswer answer(const LoopbackRequest& r) {
        LoopbackAnswer out;
        if (r.op == dbKillCursors)
            return out;
        if (r.op == dbQuery) {
            if (staleReplies > 0) {
                staleReplies--;
                out.replies.push_back(staleReply);
                return out;
            }
            Message m;
            client_test::frameToMessage(r.frame, m);
            DbMessage d(m);
            QueryMessage q(d);
            const Query query(q.query);
            const BSONObj fields = q.fields.getOwned();
            const BSONObj sort = query.getSort();
            _result = sortedBy(_docs, sort);
            _result.erase(_result.begin(), _result.begin() + std::min<std::size_t>(q.ntoskip, _result.size()));
            if (!fields.isEmpty())
                for (BSONObj& doc : _result)
                    doc = project(doc, fields);
            _pos = 0;
        }
        out.replies.push_back(nextBatch());
        return out;
    }

    static BSONObj project(const BSONObj& doc, const BSONObj& fields) {
        BSONObjBuilder b;
        for (BSONObjIterator it(doc); it.hasMore();) {
            const BSONElement e = it.next();
            if (std::string(e.fieldName()) == "_id" || fields.getField(e.fieldName()).trueValue())
                b.append(e);
        }
        return b.obj();
    }

    std::string nextBatch() {
        std::vector<BSONObj> batch;
        while (_pos < _result.size() && batch.size() < static_cast<std::size_t>(kBatch))
            batch.push_back(_result[_pos++]);
        return client_test::replyFrame(batch, _pos < _result.size() ? 77 : 0);
    }

    std::vector<BSONObj> _docs;
    std::vector<BSONObj> _result;
    std::size_t _pos = 0;

public:
    LoopbackTestServer server;
};

// Documents {_id, a, b, c} from a fixed seed, split between two servers.
struct SplitCollection {
    explicit SplitCollection(unsigned seed) {
        std::mt19937 random(seed);
        for (int id = 0; id < 40; id++) {
            BSONObjBuilder b;
            b.append("_id", id);
            b.append("a", static_cast<int>(random() % 5));
            b.append("b", static_cast<int>(random() % 100));
            b.append("c", "x" + std::to_string(random() % 7));
            (random() % 2 ? first : second).push_back(b.obj());
        }
    }
    std::vector<BSONObj> all() const {
        std::vector<BSONObj> out = first;
        out.insert(out.end(), second.begin(), second.end());
        return out;
    }
    std::vector<BSONObj> first, second;
};

std::vector<std::string> pcursorTexts(const std::vector<BSONObj>& docs) {
    std::vector<std::string> out;
    for (const BSONObj& d : docs)
        out.push_back(d.toString());
    return out;
}

// Empties the connection pools when it goes: a pooled connection to a
// server that is gone would be handed to the next server the system gives
// the same port.
struct PooledConnectionsCleared {
    PooledConnectionsCleared() = default;
    PooledConnectionsCleared(const PooledConnectionsCleared&) = delete;
    PooledConnectionsCleared& operator=(const PooledConnectionsCleared&) = delete;
    ~PooledConnectionsCleared() {
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }
};

class ParallelCursorServersTest : public ::testing::Test {
protected:
    PooledConnectionsCleared _clearedAtTheEnd;
};

TEST_F(ParallelCursorServersTest, ASortedMergeEqualsThePlainSortOfTheUnion) {
    const unsigned seed = 20261217;
    const std::vector<std::string> sorts = {"{a: 1, _id: 1}", "{a: -1, b: 1, _id: 1}", "{c: 1, _id: -1}"};
    const std::vector<std::string> projections = {"{}", "{b: 1}", "{c: 1, a: 1, b: 1}"};
    for (std::size_t round = 0; round < sorts.size() * projections.size(); round++) {
        // Each round's servers are new; the pools forget the last round's.
        const PooledConnectionsCleared clearedAfterTheRound;
        const SplitCollection collection(seed + static_cast<unsigned>(round));
        CollectionPartServer left(collection.first), right(collection.second);
        const BSONObj sort = fromjson(sorts[round % sorts.size()]);
        const BSONObj projection = fromjson(projections[round / sorts.size()]);

        Query q(fromjson("{}"));
        q.sort(sort);
        const std::set<ServerQuerySpec> servers = {ServerQuerySpec(left.host(), BSONObj(), BSONObj()),
                                                   ServerQuerySpec(right.host(), BSONObj(), BSONObj())};
        ParallelSortClusteredCursor cursor(servers, "test.c", q, 0, projection);
        cursor.init();
        const std::vector<BSONObj> merged = drained(cursor);

        // The plain road: sort the union, then keep the fields the cursor
        // asked the servers for.
        const BSONObj sentFields = cursor.fields();
        std::vector<BSONObj> projectedTruth;
        for (const BSONObj& doc : sortedBy(collection.all(), sort)) {
            BSONObjBuilder b;
            for (BSONObjIterator it(doc); it.hasMore();) {
                const BSONElement e = it.next();
                if (sentFields.isEmpty() || std::string(e.fieldName()) == "_id" ||
                    sentFields.getField(e.fieldName()).trueValue())
                    b.append(e);
            }
            projectedTruth.push_back(b.obj());
        }
        EXPECT_EQ(pcursorTexts(merged), pcursorTexts(projectedTruth))
            << "seed " << seed + round << " sort " << sort << " projection " << projection;
        EXPECT_THROW(cursor.next(), UserException);
    }
}

TEST_F(ParallelCursorServersTest, WithoutASortTheServersAreReadInTurn) {
    CollectionPartServer left(pcursorDocs({"{_id: 1}", "{_id: 2}"})), right(pcursorDocs({"{_id: 3}", "{_id: 4}"}));
    const std::set<ServerQuerySpec> servers = {ServerQuerySpec(left.host(), BSONObj(), BSONObj()),
                                               ServerQuerySpec(right.host(), fromjson("{x: 1}"), BSONObj())};
    ParallelSortClusteredCursor cursor(servers, "test.c", Query(fromjson("{}")));
    cursor.init();
    std::vector<int> ids;
    while (cursor.more())
        ids.push_back(cursor.next().getField("_id").numberInt());
    // The first document comes from the second server.
    const bool leftFirst = left.host() < right.host();
    EXPECT_EQ(ids, leftFirst ? std::vector<int>({3, 1, 4, 2}) : std::vector<int>({1, 3, 2, 4}));
    // Each server got its own extra conditions.
    const CollectionPartServer& withExtra = right;
    ASSERT_EQ(withExtra.queries().size(), 1u);
    EXPECT_EQ(withExtra.queries()[0].query.toString(), "{ x: 1 }");
}

TEST_F(ParallelCursorServersTest, AnUnreachableServerFailsUnlessPartialResultsAreAllowed) {
    CollectionPartServer live(pcursorDocs({"{_id: 1}"}));
    const RefusingLoopbackPort refusing;
    const std::string closed = refusing.hostText();
    const std::set<ServerQuerySpec> servers = {ServerQuerySpec(live.host(), BSONObj(), BSONObj()),
                                               ServerQuerySpec(closed, BSONObj(), BSONObj())};
    {
        ParallelSortClusteredCursor cursor(servers, "test.c", Query(fromjson("{}")));
        const auto e = thrownException([&] { cursor.init(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 14827);
        EXPECT_NE(e->message.find("could not initialize cursor across all shards because : "), std::string::npos);
        EXPECT_NE(e->message.find(" @ " + closed), std::string::npos) << e->message;
    }
    unittest::LogCapture logs;
    ParallelSortClusteredCursor partial(servers, "test.c", Query(fromjson("{}")), QueryOption_PartialResults);
    partial.init();
    EXPECT_EQ(logs.count("could not initialize cursor across all shards because : "), 1);
    ASSERT_TRUE(partial.more());
    EXPECT_EQ(partial.next().getField("_id").numberInt(), 1);
    EXPECT_FALSE(partial.more());
}

TEST_F(ParallelCursorServersTest, AStaleServerInTheLegacyFormIsAStaleConfigError) {
    CollectionPartServer stale(pcursorDocs({"{_id: 1}"}));
    stale.staleReplies = 1;
    const std::set<ServerQuerySpec> servers = {ServerQuerySpec(stale.host(), BSONObj(), BSONObj())};
    ParallelSortClusteredCursor cursor(servers, "test.c", Query(fromjson("{}")));
    try {
        cursor.init();
        FAIL() << "no exception";
    } catch (const RecvStaleConfigException& e) {
        EXPECT_FALSE(e.justConnection());
        EXPECT_NE(std::string(e.what()).find("stale config detected when receiving response for "),
                  std::string::npos);
    }
}

// A single-server connection that asks for each answered lazy request to
// be sent again, up to asks times: a replica-set connection asks so when
// the member it read from is no longer secondary, within a limit of its own.
class RetryAskingConnection : public DBClientConnection {
public:
    explicit RetryAskingConnection(int asks) : _asks(asks) {}

    void checkResponse(const char* data, int nReturned, bool* retry, std::string* targetHost) override {
        DBClientConnection::checkResponse(data, nReturned, retry, targetHost);
        if (retry && nReturned >= 0 && _asks > 0) {
            --_asks;
            *retry = true;
        }
    }

private:
    int _asks;
};

TEST_F(ParallelCursorServersTest, ServersThatKeepAskingForRetriesEndTheLegacySetUpAfterFivePasses) {
    // Without the bound on the passes the set-up would send each asking
    // server kAsks + 1 queries and then succeed.
    static constexpr int kAsks = 20;
    struct Run {
        CollectionPartServer steady{pcursorDocs({"{_id: 1}"})};
        CollectionPartServer askingA{pcursorDocs({"{_id: 2}"})};
        CollectionPartServer askingB{pcursorDocs({"{_id: 3}"})};
        std::optional<unittest::ThrownException> thrown;
    };
    auto run = std::make_shared<Run>();
    // The set-up runs on a thread of its own, whose shard connections the
    // asking servers' connections join before it starts and which closes
    // them all at the end.
    const bool ended = unittest::returnsWithin([run] {
        for (const CollectionPartServer* asking : {&run->askingA, &run->askingB}) {
            auto conn = std::make_unique<RetryAskingConnection>(kAsks);
            std::string errmsg;
            ASSERT_TRUE(conn->connect(asking->server.hostAndPort(), errmsg)) << errmsg;
            ClientConnections::threadInstance()->done(asking->host(), conn.release());
        }
        const std::set<ServerQuerySpec> servers = {ServerQuerySpec(run->steady.host(), BSONObj(), BSONObj()),
                                                   ServerQuerySpec(run->askingA.host(), BSONObj(), BSONObj()),
                                                   ServerQuerySpec(run->askingB.host(), BSONObj(), BSONObj())};
        ParallelSortClusteredCursor cursor(servers, "test.c", Query(fromjson("{}")));
        run->thrown = thrownException([&] { cursor.init(); });
        ClientConnections::threadInstance()->clearPool();
    });
    ASSERT_TRUE(ended) << "the legacy set-up did not end";
    ASSERT_TRUE(run->thrown);
    EXPECT_EQ(run->thrown->code, 14827) << run->thrown->message;
    EXPECT_EQ(run->thrown->message,
              "could not initialize cursor across all shards because : "
              "server keeps asking to retry the query @ " +
                  std::min(run->askingA.host(), run->askingB.host()) +
                  " :: and :: server keeps asking to retry the query @ " +
                  std::max(run->askingA.host(), run->askingB.host()));
    EXPECT_EQ(run->askingA.queries().size(), 5u);
    EXPECT_EQ(run->askingB.queries().size(), 5u);
    EXPECT_EQ(run->steady.queries().size(), 1u);
}

// Routes every namespace to one primary shard and counts the reloads.
class PrimaryShardRouting : public ParallelCursorRouting {
public:
    explicit PrimaryShardRouting(const std::string& address) : primary(std::make_shared<Shard>("s0", address)) {}
    bool getChunkManagerOrPrimary(const std::string&, std::shared_ptr<const ChunkManager>& manager,
                                  std::shared_ptr<Shard>& shard) override {
        manager.reset();
        shard = primary;
        return true;
    }
    bool reloadNamespace(const std::string& ns, bool, bool) override {
        reloaded.push_back(ns);
        return true;
    }
    std::shared_ptr<Shard> primary;
    std::vector<std::string> reloaded;
};

TEST_F(ParallelCursorServersTest, WithoutRoutingDataTheQueryFails) {
    // The routing face of a process without a catalog.
    unittest::ScopedHook<ParallelCursorRouting, ParallelCursorRouting> routing;
    ParallelSortClusteredCursor cursor(QuerySpec("test.c", fromjson("{}"), BSONObj(), 0, 0, 0));
    const auto e = thrownException([&] { cursor.init(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 15989);
}

TEST_F(ParallelCursorServersTest, AStaleReplyIsRetriedAfterTheRoutingIsReloaded) {
    const int staleFlags = ResultFlag_ShardConfigStale | ResultFlag_ErrSet;
    const std::vector<std::string> staleReplies = {
        client_test::replyFrame({fromjson("{$err: 'stale', code: 13388, ns: 'test.c'}")}, 0, staleFlags),
        // Without its error document: the versioned namespace is stale.
        client_test::replyFrame({}, 0, staleFlags),
    };
    for (const std::string& staleReply : staleReplies) {
        CollectionPartServer shard(pcursorDocs(
            {"{_id: 1, a: 2}", "{_id: 2, a: 1}", "{_id: 3, a: 3}", "{_id: 4, a: 0}", "{_id: 5, a: 4}"}));
        shard.staleReplies = 1;
        shard.staleReply = staleReply;
        unittest::ScopedHook<ParallelCursorRouting, PrimaryShardRouting> routing(shard.host());
        const int skip = 1;
        ParallelSortClusteredCursor cursor(
            QuerySpec("test.c", fromjson("{query: {}, orderby: {a: 1}}"), fromjson("{a: 1}"), skip, 0, 0));
        cursor.init();
        std::vector<int> values;
        while (cursor.more())
            values.push_back(cursor.next().getField("a").numberInt());
        EXPECT_EQ(values, std::vector<int>({1, 2, 3, 4}));
        EXPECT_EQ(routing->reloaded, std::vector<std::string>{"test.c"});
        const BSONObj state = cursor.toBSON();
        EXPECT_EQ(state.getField("tries").numberInt(), 2);
        EXPECT_EQ(state.getObjectField("staleTries").toString(), "{ test.c: 2 }");
        EXPECT_EQ(shard.queries().size(), 2u);
    }
}

TEST_F(ParallelCursorServersTest, AnUnshardedExplainIsTheShardsOwnDocument) {
    CollectionPartServer shard(pcursorDocs({"{cursor: 'BasicCursor', n: 5, nscanned: 9, millis: 2}"}));
    unittest::ScopedHook<ParallelCursorRouting, PrimaryShardRouting> routing(shard.host());
    ParallelSortClusteredCursor cursor(QuerySpec("test.c", fromjson("{query: {}, $explain: true}"), BSONObj(), 0,
                                                 0, 0));
    cursor.init();
    BSONObjBuilder b;
    cursor.explain(b);
    EXPECT_EQ(b.obj().toString(), "{ cursor: \"BasicCursor\", n: 5, nscanned: 9, millis: 2 }");
}

// Routes test.c through a chunk manager whose chunks lie on two shards,
// loaded from a fake config server; counts the reloads.
class ShardedRouting : public ParallelCursorRouting {
public:
    explicit ShardedRouting(std::shared_ptr<const ChunkManager> manager) : manager(std::move(manager)) {}
    bool getChunkManagerOrPrimary(const std::string&, std::shared_ptr<const ChunkManager>& found,
                                  std::shared_ptr<Shard>& primary) override {
        found = manager;
        primary.reset();
        return true;
    }
    bool reloadNamespace(const std::string& ns, bool, bool) override {
        reloaded.push_back(ns);
        return true;
    }
    std::shared_ptr<const ChunkManager> manager;
    std::vector<std::string> reloaded;
};

// test.c sharded on {a: 1}: a below 2 on s0 (left), the rest on s1
// (right).
class ShardedParallelCursorTest : public ParallelCursorServersTest {
protected:
    ShardedParallelCursorTest() : _catalog(_config.host()) {
        sharding_test::clearShardRegistry();
    }
    ~ShardedParallelCursorTest() override {
        sharding_test::clearShardRegistry();
    }

    std::shared_ptr<const ChunkManager> load(const std::string& leftHost, const std::string& rightHost) {
        const Shard s0 = sharding_test::registerShard("s0", leftHost);
        const Shard s1 = sharding_test::registerShard("s1", rightHost);
        const ShardKeyPattern key(fromjson("{a: 1}"));
        const OID epoch("5a00000000000000000000aa");
        const ChunkManager owner("test.c", key, false);
        const BSONObj cut = fromjson("{a: 2}");
        std::vector<BSONObj> docs;
        for (const auto& [min, max, shard, minor] :
             std::vector<std::tuple<BSONObj, BSONObj, Shard, int>>{{key.minBound(), cut, s0, 0},
                                                                   {cut, key.maxBound(), s1, 1}}) {
            BSONObjBuilder doc;
            Chunk(&owner, min, max, shard, ChunkVersion(1, minor, epoch)).writeConfigDocument(doc,
                                                                                            ChunkVersion(1, minor, epoch));
            docs.push_back(doc.obj());
        }
        _config.setDocuments("config.chunks", docs);
        auto manager = std::make_shared<ChunkManager>("test.c", key, false);
        manager->loadExistingRanges(_config.host());
        return manager;
    }

    sharding_test::FakeServer _config;
    unittest::ScopedHook<CatalogFace, sharding_test::FakeCatalog> _catalog;
};

TEST_F(ShardedParallelCursorTest, AShardedQueryMergesSkipsAfterTheMergeAndRetriesAStaleShard) {
    const SplitCollection collection(7);
    std::vector<BSONObj> low, high;
    for (const BSONObj& doc : collection.all())
        (doc.getField("a").numberInt() < 2 ? low : high).push_back(doc);
    CollectionPartServer left(low), right(high);
    right.staleReplies = 1;
    unittest::ScopedHook<ParallelCursorRouting, ShardedRouting> routing(load(left.host(), right.host()));

    const BSONObj sort = fromjson("{b: 1, _id: 1}");
    const int skip = 5;
    ParallelSortClusteredCursor cursor(
        QuerySpec("test.c", fromjson("{query: {}, orderby: {b: 1, _id: 1}}"), fromjson("{c: 1}"), skip, 10, 0));
    cursor.init();

    std::vector<BSONObj> truth = sortedBy(collection.all(), sort);
    truth.erase(truth.begin(), truth.begin() + skip);
    std::vector<int> mergedIds, truthIds;
    for (const BSONObj& d : drained(cursor))
        mergedIds.push_back(d.getField("_id").numberInt());
    for (const BSONObj& d : truth)
        truthIds.push_back(d.getField("_id").numberInt());
    EXPECT_EQ(mergedIds, truthIds);
    // The projection carries the sort key; each shard was asked for no
    // skip and a batch of limit + skip.
    EXPECT_EQ(cursor.fields().toString(), "{ c: 1, _id: 1, b: 1 }");
    for (const CollectionPartServer* shard : {&left, &right})
        for (const client_test::Asked& q : shard->queries())
            EXPECT_EQ(q.ntoreturn, 15);
    // The stale shard was asked again; the other kept its first batch.
    EXPECT_EQ(left.queries().size(), 1u);
    EXPECT_EQ(right.queries().size(), 2u);
    EXPECT_EQ(routing->reloaded, std::vector<std::string>{"test.c"});
    EXPECT_EQ(cursor.toBSON().getField("tries").numberInt(), 2);
}

TEST_F(ShardedParallelCursorTest, AShardedExplainListsEveryShardAndTotals) {
    CollectionPartServer left(pcursorDocs({"{cursor: 'BasicCursor', n: 2, nscanned: 10, millis: 3}"}));
    CollectionPartServer right(pcursorDocs({"{cursor: 'BtreeCursor a_1', n: 4, nscanned: 15, millis: 4}"}));
    unittest::ScopedHook<ParallelCursorRouting, ShardedRouting> routing(load(left.host(), right.host()));
    ParallelSortClusteredCursor cursor(QuerySpec("test.c", fromjson("{query: {}, $explain: true}"), BSONObj(), 0,
                                                 0, 0));
    cursor.init();
    BSONObjBuilder b;
    cursor.explain(b);
    const BSONObj explained = b.obj();
    std::vector<std::string> names;
    for (BSONObjIterator it(explained); it.hasMore();)
        names.push_back(it.next().fieldName());
    EXPECT_EQ(names, (std::vector<std::string>{"clusteredType", "shards", "cursor", "n", "nscanned",
                                               "millisShardTotal", "millisShardAvg", "numQueries", "numShards"}));
    EXPECT_EQ(explained.getField("clusteredType").str(), "ParallelSort");
    EXPECT_EQ(explained.getField("cursor").str(), "multiple");
    EXPECT_EQ(explained.getField("n").numberInt(), 6);
    EXPECT_EQ(explained.getField("nscanned").numberInt(), 25);
    EXPECT_EQ(explained.getField("millisShardTotal").numberInt(), 7);
    EXPECT_EQ(explained.getField("millisShardAvg").numberInt(), 3);
    EXPECT_EQ(explained.getField("numQueries").numberInt(), 2);
    EXPECT_EQ(explained.getField("numShards").numberInt(), 2);
    EXPECT_EQ(explained.getObjectField("shards").nFields(), 2);
}

}  // namespace
}  // namespace telvo
