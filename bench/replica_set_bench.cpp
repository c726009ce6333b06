// A heartbeat between members beside a ping, each a round trip over the one
// pooled connection this server keeps to a member, answered by the command
// dispatcher of a server thread on loopback; and the status document's
// assembly per call beside the isMaster fields of the same object.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "bench_loopback.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// This process as a member of a three-member set that has loaded its
// configuration, for the length of one benchmark; the settings it changed are
// put back afterwards, so that the benchmarks after it find the process as a
// tool without replication.
class BenchMember {
public:
    BenchMember()
        : _replSet(unittest::makeReplSet(
              fromjson("{_id: 'benchSet', version: 3, members: [{_id: 0, host: '127.0.0.1:1'}, "
                       "{_id: 1, host: '127.0.0.1:2'}, {_id: 2, host: '127.0.0.1:3'}]}"))),
          _previousSetting(replSettings.replSet),
          _previousEnabled(replSetEnabled.load()),
          _previousStatus(startupStatus.load()),
          _previous(theReplSet.load()),
          _previousRegistered(registeredReplSetView()) {
        replSettings.replSet = "benchSet";
        replSetEnabled = true;
        startupStatus = STARTED;
        _replSet->driver().requestState(MemberState::kPrimary);
        theReplSet = _replSet.get();
        registerReplSetView(_replSet.get());
    }
    BenchMember(const BenchMember&) = delete;
    BenchMember& operator=(const BenchMember&) = delete;
    ~BenchMember() {
        registerReplSetView(_previousRegistered);
        theReplSet = _previous;
        startupStatus = _previousStatus;
        replSetEnabled = _previousEnabled;
        replSettings.replSet = _previousSetting;
    }

    ReplSet& operator*() const {
        return *_replSet;
    }

private:
    std::unique_ptr<ReplSet> _replSet;
    const std::string _previousSetting;
    const bool _previousEnabled;
    const int _previousStatus;
    ReplSetView* const _previous;
    ReplSetView* const _previousRegistered;
};

// Round trips of request over the pooled connection to a server thread;
// heartbeat sends the heartbeat request of health polling instead.
void runRoundTrips(benchmark::State& state, bool heartbeat) {
    ensureBenchInitializers();
    benchAuthorizationManager();
    BenchClient client("replsetbench");
    BenchMember member;
    LoopbackRequestServer server;
    if (!server.listening()) {
        state.SkipWithError("no loopback server");
        return;
    }
    const std::string self = (*member).self()->fullName();
    const BSONObj ping = BSONObjBuilder().append("ping", 1).obj();
    for (auto _ : state) {
        BSONObj reply;
        bool ok;
        if (heartbeat) {
            ok = requestHeartbeat("benchSet", self, server.host(), reply, 3, false);
        } else {
            ScopedConn conn(server.host());
            ok = conn.conn()->runCommand("admin", ping, reply, 0);
        }
        if (!ok) {
            state.SkipWithError(("the command failed: " + reply.toString()).c_str());
            break;
        }
        benchmark::DoNotOptimize(reply.objsize());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReplSetHeartbeatRoundTrip(benchmark::State& state) {
    runRoundTrips(state, true);
}
BENCHMARK(BM_ReplSetHeartbeatRoundTrip)->UseRealTime();

void BM_ReplSetPingRoundTripOfTheSameConnection(benchmark::State& state) {
    runRoundTrips(state, false);
}
BENCHMARK(BM_ReplSetPingRoundTripOfTheSameConnection)->UseRealTime();

// The status document, or the isMaster fields, of a primary that sees its
// two other members up.
void runReport(benchmark::State& state, bool status) {
    ensureBenchInitializers();
    BenchClient client("replsetbench");
    UsingDataDirectory directory;
    BenchMember member;
    for (unsigned id : {1u, 2u}) {
        HeartbeatInfo& info = (*member).findById(id)->hbinfoForUpdate();
        info.health = 1.0;
        info.state = MemberState::kSecondary;
        info.upSince = 1000;
        info.lastHeartbeat = 2000;
        info.pingMs = 1;
        info.lastHeartbeatMessage.set("syncing");
    }
    for (auto _ : state) {
        BSONObjBuilder b;
        if (status)
            (*member).appendStatus(b);
        else
            (*member).fillIsMaster(b);
        benchmark::DoNotOptimize(b.done().objsize());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReplSetStatusDocument(benchmark::State& state) {
    runReport(state, true);
}
BENCHMARK(BM_ReplSetStatusDocument);

void BM_ReplSetIsMasterFieldsOfTheSameObject(benchmark::State& state) {
    runReport(state, false);
}
BENCHMARK(BM_ReplSetIsMasterFieldsOfTheSameObject);

}  // namespace
}  // namespace telvo
