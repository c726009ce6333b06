// A findOne through the replica-set connection beside the same findOne
// through a single-server connection to the same member (the set's primary,
// a fake member on loopback): what routing by the set's monitor adds to one
// round trip. A read sent to a secondary by read preference is measured too.
#include <benchmark/benchmark.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/fake_replica_set_test_support.h"

namespace telvo {
namespace {

const BSONObj& benchQuery() {
    static const BSONObj query = BSONObjBuilder().append("_id", 1).obj();
    return query;
}

void BM_ReplicaSetFindOneSingleServer(benchmark::State& state) {
    client_test::FakeReplicaSet set(2, "benchSet");
    DBClientConnection conn;
    std::string errmsg;
    if (!conn.connect(set.host(0), errmsg)) {
        state.SkipWithError(("no loopback connection: " + errmsg).c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(conn.findOne("bench.c", benchQuery()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplicaSetFindOneSingleServer)->UseRealTime();

// findOne of query through the set's connection, over and over.
void findOneThroughTheSet(benchmark::State& state, const Query& query) {
    client_test::FakeReplicaSet set(2, "benchSet");
    DBClientReplicaSet rs(set.name(), set.hosts());
    if (!rs.connect()) {
        state.SkipWithError("the set cannot be reached");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(rs.findOne("bench.c", query));
    state.SetItemsProcessed(state.iterations());
}

void BM_ReplicaSetFindOneThroughTheSet(benchmark::State& state) {
    findOneThroughTheSet(state, Query(benchQuery()));
}
BENCHMARK(BM_ReplicaSetFindOneThroughTheSet)->UseRealTime();

void BM_ReplicaSetFindOneOnASecondary(benchmark::State& state) {
    findOneThroughTheSet(state, Query(fromjson("{query: {_id: 1}, $readPreference: {mode: 'secondary'}}")));
}
BENCHMARK(BM_ReplicaSetFindOneOnASecondary)->UseRealTime();

}  // namespace
}  // namespace telvo
