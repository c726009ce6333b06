// The distributed lock against one telvo_test_server child on loopback as
// its config server: a cycle of lock_try and unlock beside the same number
// of bare command round trips (a free lock's try reads the lock, writes
// state 1, asks getLastError, reads it again, writes state 2, asks
// getLastError and reads it again; the unlock writes state 0 and asks
// getLastError: six exchanges that wait for an answer).
//
// The server is started once per process, on the first benchmark that needs
// it, and ended and reaped when the process exits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_data_directory.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/scoped_connection.h"
#include "bench_test_server.h"
#include "telvo/s/catalog/distlock.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

constexpr int kLockCycleRoundTrips = 6;

BenchTestServer* lockBenchServer() {
    static BenchTestServer server("distlock_config");
    return server.port() != 0 ? &server : nullptr;
}

void BM_DistLockTryAndUnlockCycle(benchmark::State& state) {
    BenchTestServer* server = lockBenchServer();
    if (!server) {
        state.SkipWithError("the test server did not start");
        return;
    }
    DistributedLock lock(ConnectionString(HostAndPort("127.0.0.1", server->port())), "bench.lock");
    BSONObj held;
    for (auto _ : state) {
        if (!lock.lock_try("bench", false, &held)) {
            state.SkipWithError("the lock was not got");
            break;
        }
        lock.unlock(&held);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DistLockTryAndUnlockCycle)->Unit(benchmark::kMicrosecond);

void BM_DistLockBareRoundTrips(benchmark::State& state) {
    BenchTestServer* server = lockBenchServer();
    if (!server) {
        state.SkipWithError("the test server did not start");
        return;
    }
    ScopedDbConnection conn(ConnectionString(HostAndPort("127.0.0.1", server->port())));
    const BSONObj ping = BSONObjBuilder().append("ping", 1).obj();
    BSONObj reply;
    for (auto _ : state) {
        for (int i = 0; i < kLockCycleRoundTrips; ++i)
            benchmark::DoNotOptimize(conn->runCommand("admin", ping, reply));
    }
    conn.done();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DistLockBareRoundTrips)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace telvo
