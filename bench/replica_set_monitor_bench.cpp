// The replica-set monitor's answer for a set it already knows: the table
// lookup by set name and the primary's selection under the set's mutex, as
// every write of a replica-set connection asks it, beside a plain hash-map
// lookup of the same name that answers a host (the floor it reaches for).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "telvo/client/replica_set_monitor.h"
#include "telvo/client/replica_set_monitor_test_support.h"

namespace telvo {
namespace {

const std::string kSetName = "benchSet";

// The primary of a set whose monitor knows it, asked of the monitor a
// caller holds, or found by set name first (withLookup).
void runKnownSet(benchmark::State& state, bool withLookup) {
    client_test::FakeReplicaSetMember primary;
    primary.setReply(client_test::FakeReplicaSetMember::memberReply(kSetName, true, false, {primary.host()}));
    ReplicaSetMonitor::createIfNeeded(kSetName, {primary.host()});
    const ReplicaSetMonitorPtr monitor = ReplicaSetMonitor::get(kSetName);
    const ReadPreferenceSetting criteria(ReadPreference::PrimaryOnly, TagSet());
    if (monitor->getHostOrRefresh(criteria) != primary.host()) {
        state.SkipWithError("the monitor found no primary");
        ReplicaSetMonitor::remove(kSetName, true);
        return;
    }
    if (withLookup) {
        for (auto _ : state)
            benchmark::DoNotOptimize(ReplicaSetMonitor::get(kSetName)->getHostOrRefresh(criteria));
    } else {
        for (auto _ : state)
            benchmark::DoNotOptimize(monitor->getHostOrRefresh(criteria));
    }
    state.SetItemsProcessed(state.iterations());
    ReplicaSetMonitor::remove(kSetName, true);
}

void BM_ReplicaSetMonitorGetHostOrRefreshKnownSet(benchmark::State& state) {
    runKnownSet(state, false);
}
BENCHMARK(BM_ReplicaSetMonitorGetHostOrRefreshKnownSet);

void BM_ReplicaSetMonitorGetThenGetHostOrRefreshKnownSet(benchmark::State& state) {
    runKnownSet(state, true);
}
BENCHMARK(BM_ReplicaSetMonitorGetThenGetHostOrRefreshKnownSet);

void BM_ReplicaSetMonitorMapLookupOfTheSameKey(benchmark::State& state) {
    const std::unordered_map<std::string, HostAndPort> hosts = {{kSetName, HostAndPort("127.0.0.1:27017")}};
    for (auto _ : state) {
        HostAndPort host = hosts.find(kSetName)->second;
        benchmark::DoNotOptimize(host);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplicaSetMonitorMapLookupOfTheSameKey);

}  // namespace
}  // namespace telvo
