// The master/slave slave's apply rate beside the master's insert rate, for
// the same 10,000 documents {_id, x: 100-byte text}. The master inserts them
// through the in-process client with logging on, so that each insert also
// writes its entry to "local.oplog.$main". The slave pulls the same inserts
// as oplog entries from a master on loopback (one reply, as a master sends a
// backlog) and applies them through its pull loop, one entry per lock
// acquisition and, as "replApplyBatchSize" allows, 64. Each iteration
// starts from an empty collection, emptied outside the timing. The ratio of
// the two items-per-second figures is the slave's apply rate over the
// master's insert rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/repl/master_slave/master_slave_test_support.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kReplicatedDocuments = 10000;
constexpr const char* kMasterNs = "msbench_master.c";
constexpr const char* kSlaveDb = "msbench_slave";
constexpr const char* kSlaveNs = "msbench_slave.c";

BSONObj replicatedDocument(int i) {
    std::string text = "row " + std::to_string(i) + " ";
    text.resize(100, 'x');
    return BSONObjBuilder().append("_id", i).append("x", text).obj();
}

void emptyCollection(const char* ns) {
    Lock::GlobalWrite lock;
    DBDirectClient direct(DirectPrivilege::kInternal);
    direct.dropCollection(ns);
}

void BM_MasterInsertWithOplog(benchmark::State& state) {
    benchAuthorizationManager();
    BenchClient client("msbench");
    UsingDataDirectory directory;
    static const bool oplogMade = [] {
        replSettings.oplogSize = 64LL * 1024 * 1024;
        setOplogWriterMasterSlave();
        createOplog();
        return true;
    }();
    (void)oplogMade;
    replSettings.master = true;
    DBDirectClient direct(DirectPrivilege::kInternal);
    for (auto _ : state) {
        state.PauseTiming();
        emptyCollection(kMasterNs);
        state.ResumeTiming();
        for (int i = 0; i < kReplicatedDocuments; ++i)
            direct.insert(kMasterNs, replicatedDocument(i));
    }
    replSettings.master = false;
    massert(0, "the master lacks documents", direct.count(kMasterNs) == kReplicatedDocuments);
    state.SetItemsProcessed(state.iterations() * kReplicatedDocuments);
}
BENCHMARK(BM_MasterInsertWithOplog)->Unit(benchmark::kMillisecond);

void BM_SlaveApplyPulledOplog(benchmark::State& state) {
    benchAuthorizationManager();
    BenchClient client("msbench");
    UsingDataDirectory directory;
    const int batchSize = static_cast<int>(state.range(0));

    unittest::FakeMaster master;
    std::vector<BSONObj> oplog = {unittest::entry(100, "{op: 'n', ns: '', o: {}}")};
    for (int i = 0; i < kReplicatedDocuments; ++i) {
        BSONObjBuilder b;
        b.appendTimestamp("ts", OpTime(200, static_cast<std::uint32_t>(i + 1)).asULL());
        b.append("op", "i");
        b.append("ns", kSlaveNs);
        b.append("o", replicatedDocument(i));
        oplog.push_back(b.obj());
    }
    master.setOplog(oplog);

    DBDirectClient direct(DirectPrivilege::kInternal);
    // The slave holds the database already, so that the entries are applied
    // instead of starting a clone.
    direct.insert(std::string(kSlaveDb) + ".marker", BSONObjBuilder().append("_id", 0).obj());
    std::unique_ptr<ReplSource> source;
    {
        Lock::GlobalWrite lock;
        source = std::make_unique<ReplSource>();
        source->hostName = master.host();
    }
    massert(0, "cannot reach the master", source->reader->connect(master.host()));
    replSettings.slave = ReplSettings::SimpleSlave;
    massert(0, "batch size refused", setReplApplyBatchSize(batchSize).isOK());
    for (auto _ : state) {
        state.PauseTiming();
        emptyCollection(kSlaveNs);
        source->syncedTo = OpTime(100, 1);
        source->reader->resetCursor();
        state.ResumeTiming();
        int applied = 0;
        source->sync_pullOpLog(applied);
        if (applied != kReplicatedDocuments)
            massertFailed(0, "the slave applied " + std::to_string(applied) + " entries");
    }
    massert(0, "batch size refused", setReplApplyBatchSize(1).isOK());
    replSettings.slave = ReplSettings::NotSlave;
    massert(0, "the slave lacks documents", direct.count(kSlaveNs) == kReplicatedDocuments);
    state.SetItemsProcessed(state.iterations() * kReplicatedDocuments);
}
BENCHMARK(BM_SlaveApplyPulledOplog)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
