// The price of the oplog on the insert path: inserts of 100-byte documents
// {_id: i, x: <text>} into a collection with its _id index, each reported
// to the write listeners as the write paths do, once with logging off (the
// listeners run, no entry is written), once as a master/slave master,
// which appends an entry for every insert to a capped "local.oplog.$main"
// through the in-place entry writer, and once as a replica-set primary,
// whose entries, with their hash, go to "local.oplog.rs". The logging-off
// run is the anchor; the ratio of each logging run to it is what logging
// costs.
//
// Both run without a journal in the benchmarks' data directory. The
// argument is the number of documents per iteration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_replica_set_member.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kDocuments = 100000;
constexpr int kDocumentSize = 100;
constexpr long long kOplogSize = 64LL * 1024 * 1024;
constexpr const char* kNs = "oplogbench.inserted";
constexpr const char* kMasterSlaveOplog = "local.oplog.$main";

// Documents of exactly kDocumentSize bytes.
const std::vector<BSONObj>& documents() {
    static const std::vector<BSONObj>* const made = [] {
        auto* docs = new std::vector<BSONObj>;
        for (int i = 0; i < kDocuments; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            // _id takes 4 + 1 + 4 bytes with the type byte and name, the
            // document's frame 5, the "x" element 1 + 2 + 4 + text + 1.
            doc.append("x", std::string(kDocumentSize - 9 - 5 - 8, 'a' + i % 26));
            docs->push_back(doc.obj());
        }
        return docs;
    }();
    return *made;
}

void recreateCollection() {
    Client::WriteContext context(kNs);
    Database* db = context.ctx().db();
    const Status dropped = db->dropCollection(kNs);
    massert(0, dropped.toString(), dropped.isOK());
    db->createCollection(kNs);
}

// Logging as a master/slave master for the length of one benchmark run.
class LoggingAsMaster {
public:
    LoggingAsMaster() : _earlierOplogSize(replSettings.oplogSize), _earlierReplSet(replSettings.replSet) {
        replSettings.replSet.clear();
        replSettings.oplogSize = kOplogSize;
        setOplogWriterMasterSlave();
        replSettings.master.store(true);
        createOplog();
    }
    LoggingAsMaster(const LoggingAsMaster&) = delete;
    LoggingAsMaster& operator=(const LoggingAsMaster&) = delete;
    ~LoggingAsMaster() {
        replSettings.master.store(false);
        replSettings.oplogSize = _earlierOplogSize;
        replSettings.replSet = _earlierReplSet;
    }

private:
    const std::int64_t _earlierOplogSize;
    const std::string _earlierReplSet;
};

// One pass: every document inserted into the collection and reported.
void insertAll(const std::vector<BSONObj>& docs) {
    Client::WriteContext context(kNs);
    Collection* const collection = context.ctx().db()->getCollection(kNs);
    for (const BSONObj& doc : docs) {
        const StatusWith<DiskLoc> inserted = collection->insertDocument(doc, false);
        massert(0, inserted.getStatus().toString(), inserted.isOK());
        logOp(WriteOpType::kInsert, kNs, doc);
    }
}

// Whether the ring of the oplog ns, which exists, has gone around once.
bool oplogLooped(const char* ns) {
    Client::WriteContext context(ns);
    const Collection* const oplog = context.ctx().db()->getCollection(ns);
    massert(0, std::string("no oplog ") + ns, oplog != nullptr);
    return oplog->details()->capLooped();
}

// Untimed passes before the timed ones, so that both runs measure the
// steady state: the data files' pages first touched (the file allocator
// reserves their blocks, the first write to each page fills it) and, with
// logging on, the oplog's ring gone around once, so that every timed entry
// goes into a ring held in memory and takes the place of the oldest ones,
// as on a master that has run a while.
// oplogNs is the oplog logging writes to, null without logging.
void warmUp(const std::vector<BSONObj>& docs, const char* oplogNs) {
    do {
        recreateCollection();
        insertAll(docs);
    } while (oplogNs && !oplogLooped(oplogNs));
}

void insertAndReport(benchmark::State& state, const char* oplogNs) {
    const std::vector<BSONObj>& docs = documents();
    warmUp(docs, oplogNs);
    for (auto _ : state) {
        state.PauseTiming();
        recreateCollection();
        state.ResumeTiming();
        insertAll(docs);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(docs.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(docs.size()) * kDocumentSize);
}

void BM_InsertWithoutOplog(benchmark::State& state) {
    BenchClient client("oplogbench");
    UsingDataDirectory directory;
    insertAndReport(state, nullptr);
}
BENCHMARK(BM_InsertWithoutOplog)->Unit(benchmark::kMillisecond);

void BM_InsertWithOplog(benchmark::State& state) {
    BenchClient client("oplogbench");
    UsingDataDirectory directory;
    const LoggingAsMaster logging;
    insertAndReport(state, kMasterSlaveOplog);
}
BENCHMARK(BM_InsertWithOplog)->Unit(benchmark::kMillisecond);

void BM_InsertWithReplicaSetOplog(benchmark::State& state) {
    BenchClient client("oplogbench");
    UsingDataDirectory directory;
    const BenchReplicaSetMember member("oplogbench");
    BenchReplicaSetMember::set().driver().requestState(MemberState::kPrimary);
    insertAndReport(state, kRsOplogNs);
}
BENCHMARK(BM_InsertWithReplicaSetOplog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
