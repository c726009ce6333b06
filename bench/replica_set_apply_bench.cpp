// The replica-set secondary's applier beside its primary's inserts, in this
// process: 20,000 documents {_id: i, k: <spread>, x: <80-byte text>} into
// collections indexed on _id and on k, dealt round-robin over 1 or 8
// collections of one database.
//
// The primary's side (the anchor) is the member as PRIMARY inserting the
// documents through the in-process client, one client thread per
// collection, each insert also writing its entry to "local.oplog.rs". The
// secondary's side is the same inserts as oplog entries in a buffer, replayed
// by the secondary's applier (SyncTail::applyFromTo): batches of up to 5001
// entries, each prefetched on the set's 16 prefetch workers at the
// "replIndexPrefetch" mode (none, _id_only or all, set through setParameter
// as an operator would), applied on its 16 writers (one writer per
// collection) and appended to the local oplog. The ratio of the primary's
// items per second to the secondary's tells whether a secondary keeps up.
//
// Each iteration starts from empty collections, made outside the timing;
// the entries are stamped anew for each, since the local oplog only grows
// forward. Every document is checked in place at the end of a run. The
// replica-set mode, the member object and the oplog writer are the
// process's for the length of a run and are put back at its end.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_indexed_documents.h"
#include "bench_initializers.h"
#include "bench_replica_set_member.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/rs_sync.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"

namespace telvo {
namespace {

constexpr int kApplyDocuments = 20000;
constexpr int kApplyKeyModulus = 20011;
constexpr const char* kApplyDb = "applybench";

std::string applyBenchNs(int collection) {
    return std::string(kApplyDb) + ".c" + std::to_string(collection);
}

const std::vector<BSONObj>& applyBenchDocuments() {
    static const std::vector<BSONObj>* const made = [] {
        auto* docs = new std::vector<BSONObj>;
        for (int i = 0; i < kApplyDocuments; ++i)
            docs->push_back(indexedDocument(i, kApplyKeyModulus));
        return docs;
    }();
    return *made;
}

// The oplog entries of the documents' inserts, dealt round-robin over the
// collections, with times newer than any entry written so far; the first is
// a no-op note older than them all, the point the replay starts after.
std::vector<BSONObj> stampedEntries(int collections) {
    std::vector<BSONObj> entries;
    const auto stamp = [](BSONObjBuilder& b) {
        const mutex::Guard lk(OpTime::generatorMutex());
        b.appendTimestamp("ts", OpTime::now(lk).asULL());
        b.append("h", 0LL);
        b.append("v", 2);
    };
    {
        BSONObjBuilder note;
        stamp(note);
        note.append("op", "n");
        note.append("ns", "");
        note.append("o", BSONObj());
        entries.push_back(note.obj());
    }
    const std::vector<BSONObj>& docs = applyBenchDocuments();
    for (int i = 0; i < kApplyDocuments; ++i) {
        BSONObjBuilder b;
        stamp(b);
        b.append("op", "i");
        b.append("ns", applyBenchNs(i % collections));
        b.append("o", docs[static_cast<std::size_t>(i)]);
        entries.push_back(b.obj());
    }
    return entries;
}

// The fetcher's buffer, already filled: the applier reads it as it reads
// what a fetcher copied from its source.
class FilledBuffer : public replset::BackgroundSyncInterface {
public:
    FilledBuffer(std::vector<BSONObj>::const_iterator begin, std::vector<BSONObj>::const_iterator end)
        : _entries(begin, end) {}

    bool peek(BSONObj* op) override {
        if (_entries.empty())
            return false;
        *op = _entries.front();
        return true;
    }
    void consume() override {
        _entries.pop_front();
    }
    const Member* getSyncTarget() override {
        return nullptr;
    }
    void waitForMore() override {}

private:
    std::deque<BSONObj> _entries;
};

// The member of the set for the length of one run (bench_replica_set_member.h).
class ApplyBenchMember : public BenchReplicaSetMember {
public:
    ApplyBenchMember() : BenchReplicaSetMember("applybench") {}

    // Drops the collections and makes them anew with their k index, as the
    // primary (the drops and index builds are its writes).
    static void emptyCollections(int collections) {
        set().driver().requestState(MemberState::kPrimary);
        DBDirectClient direct(DirectPrivilege::kInternal);
        for (int c = 0; c < 8; ++c)
            direct.dropCollection(applyBenchNs(c));
        for (int c = 0; c < collections; ++c)
            massert(0, "no k index", direct.ensureIndex(applyBenchNs(c), BSONObjBuilder().append("k", 1).obj()));
    }

    // Whether every document is in its collection.
    static bool holdsEveryDocument(int collections) {
        DBDirectClient direct(DirectPrivilege::kInternal);
        unsigned long long total = 0;
        for (int c = 0; c < collections; ++c)
            total += direct.count(applyBenchNs(c));
        const std::string last = applyBenchNs((kApplyDocuments - 1) % collections);
        const BSONObj lastDoc = direct.findOne(last, BSONObjBuilder().append("_id", kApplyDocuments - 1).obj());
        return total == static_cast<unsigned long long>(kApplyDocuments) &&
            lastDoc.binaryEqual(applyBenchDocuments().back());
    }
};

// Sets the secondary's index prefetch mode; false (the benchmark skipped)
// when it is refused.
bool applyBenchPrefetch(benchmark::State& state, const char* mode) {
    DBDirectClient direct(DirectPrivilege::kInternal);
    BSONObj reply;
    direct.runCommand("admin", BSONObjBuilder().append("setParameter", 1).append("replIndexPrefetch", mode).obj(),
                      reply);
    if (reply.getField("ok").trueValue())
        return true;
    state.SkipWithError(("replIndexPrefetch refused: " + reply.toString()).c_str());
    return false;
}

// Each side over one collection and over eight.
void overOneAndEightCollections(benchmark::internal::Benchmark* registered) {
    registered->ArgName("collections")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_ReplSetPrimaryInsertWithOplog(benchmark::State& state) {
    ensureBenchInitializers();
    benchAuthorizationManager();
    BenchClient client("applybench");
    UsingDataDirectory directory;
    const ApplyBenchMember member;
    const int collections = static_cast<int>(state.range(0));
    const std::vector<BSONObj>& docs = applyBenchDocuments();
    for (auto _ : state) {
        state.PauseTiming();
        ApplyBenchMember::emptyCollections(collections);
        state.ResumeTiming();
        std::vector<std::thread> clients;
        for (int c = 0; c < collections; ++c) {
            clients.emplace_back([c, collections, &docs] {
                BenchClient inserter("applybench primary client");
                DBDirectClient direct(DirectPrivilege::kInternal);
                const std::string ns = applyBenchNs(c);
                for (int i = c; i < kApplyDocuments; i += collections)
                    direct.insert(ns, docs[static_cast<std::size_t>(i)]);
            });
        }
        for (std::thread& inserter : clients)
            inserter.join();
    }
    if (!ApplyBenchMember::holdsEveryDocument(collections))
        state.SkipWithError("the primary lacks documents");
    state.SetItemsProcessed(state.iterations() * kApplyDocuments);
}
BENCHMARK(BM_ReplSetPrimaryInsertWithOplog)->Apply(overOneAndEightCollections);

void BM_ReplSetSecondaryApply(benchmark::State& state, const char* prefetchMode) {
    ensureBenchInitializers();
    benchAuthorizationManager();
    BenchClient client("applybench");
    UsingDataDirectory directory;
    const ApplyBenchMember member;
    if (!applyBenchPrefetch(state, prefetchMode))
        return;
    const int collections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        ApplyBenchMember::emptyCollections(collections);
        ApplyBenchMember::set().driver().requestState(MemberState::kSecondary);
        const std::vector<BSONObj> entries = stampedEntries(collections);
        FilledBuffer buffer(entries.begin() + 1, entries.end());
        replset::SyncTail applier(&buffer);
        state.ResumeTiming();
        const BSONObj last = applier.applyFromTo(entries.front(), entries.back());
        if (!last.binaryEqual(entries.back())) {
            state.SkipWithError("the replay stopped short");
            break;
        }
    }
    if (!ApplyBenchMember::holdsEveryDocument(collections))
        state.SkipWithError("the secondary lacks documents");
    state.SetItemsProcessed(state.iterations() * kApplyDocuments);
}
BENCHMARK_CAPTURE(BM_ReplSetSecondaryApply, PrefetchNone, "none")->Apply(overOneAndEightCollections);
BENCHMARK_CAPTURE(BM_ReplSetSecondaryApply, PrefetchIdOnly, "_id_only")->Apply(overOneAndEightCollections);
BENCHMARK_CAPTURE(BM_ReplSetSecondaryApply, PrefetchAll, "all")->Apply(overOneAndEightCollections);

}  // namespace
}  // namespace telvo
