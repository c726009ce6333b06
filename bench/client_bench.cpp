// The client library's round trips over loopback against the loopback test
// server: findOne (one query, one one-document reply) and a 10,000-document
// cursor read in batches of 1,000 (a query and nine get-mores). The bare
// socket ping-pong and the messaging port's round trip of net_bench.cpp are
// the limit these reach for.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/loopback_test_server.h"

namespace telvo {
namespace {

constexpr int kCursorDocuments = 10000;
constexpr int kCursorBatch = 1000;
constexpr long long kCursorId = 42;

BSONObj benchDocument(int i) {
    return BSONObjBuilder().append("_id", i).append("name", "document").append("n", i * 3).obj();
}

bool connectTo(DBClientConnection& conn, const LoopbackTestServer& server, benchmark::State& state) {
    std::string errmsg;
    if (server.listening() && conn.connect(server.hostAndPort(), errmsg))
        return true;
    state.SkipWithError(("no loopback connection: " + errmsg).c_str());
    return false;
}

void BM_ClientFindOneRoundTrip(benchmark::State& state) {
    const std::string reply = client_test::replyFrame({benchDocument(1)});
    LoopbackTestServer server([&reply](const LoopbackRequest&) {
        LoopbackAnswer a;
        a.replies.push_back(reply);
        return a;
    });
    DBClientConnection conn;
    if (!connectTo(conn, server, state))
        return;
    const BSONObj query = BSONObjBuilder().append("_id", 1).obj();
    for (auto _ : state)
        benchmark::DoNotOptimize(conn.findOne("bench.c", query));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientFindOneRoundTrip)->UseRealTime();

void BM_ClientCursorRead10000(benchmark::State& state) {
    std::vector<std::string> batches;
    for (int first = 0; first < kCursorDocuments; first += kCursorBatch) {
        std::vector<BSONObj> docs;
        for (int i = first; i < first + kCursorBatch; ++i)
            docs.push_back(benchDocument(i));
        const bool last = first + kCursorBatch >= kCursorDocuments;
        batches.push_back(client_test::replyFrame(docs, last ? 0 : kCursorId));
    }
    std::size_t next = 0;  // the handler's calls are serialized by the server
    LoopbackTestServer server([&](const LoopbackRequest& r) {
        if (r.op == dbQuery)
            next = 0;
        LoopbackAnswer a;
        if (r.op == dbQuery || r.op == dbGetMore)
            a.replies.push_back(batches.at(next++));
        return a;
    });
    DBClientConnection conn;
    if (!connectTo(conn, server, state))
        return;
    for (auto _ : state) {
        std::unique_ptr<DBClientCursor> cursor = conn.query("bench.c", Query(), 0, 0, nullptr, 0, kCursorBatch);
        long long sum = 0;
        int read = 0;
        while (cursor && cursor->more()) {
            sum += cursor->next().getField("n").numberInt();
            ++read;
        }
        if (read != kCursorDocuments) {
            state.SkipWithError("short cursor");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCursorDocuments);
}
BENCHMARK(BM_ClientCursorRead10000)->UseRealTime();

}  // namespace
}  // namespace telvo
