// Lookups in a namespace file filled close to its chain limit: names that
// are there, and names that are not (every absent lookup probes the whole
// chain window, since free nodes do not end a search); and the listing of
// the file, which walks all its nodes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_file_allocator.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

// Of the 26715 nodes of a default 16 MB file.
constexpr int kNamesInFile = 24000;

class FullNamespaceFile {
public:
    FullNamespaceFile() : _dir(benchDirectory() / "namespace_index_bench") {
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        storageGlobalParams.dbpath = _dir.string();
        storageGlobalParams.dur = false;
        startBenchFileAllocator();
        BenchClient client("bench");
        Lock::GlobalWrite lock;
        index = std::make_unique<NamespaceIndex>(_dir.string(), "bench");
        for (int i = 0; present.size() < static_cast<std::size_t>(kNamesInFile); ++i) {
            const std::string name = "bench.collection" + std::to_string(i);
            try {
                index->add_ns(name, DiskLoc(), false);
                present.push_back(name);
            } catch (const DBException&) {
                // This name's chain is full; the file takes others.
            }
            absent.push_back("bench.absent" + std::to_string(i));
        }
    }

    std::unique_ptr<NamespaceIndex> index;
    std::vector<std::string> present;
    std::vector<std::string> absent;

private:
    fs::path _dir;
};

FullNamespaceFile& fullFile() {
    static FullNamespaceFile* const file = new FullNamespaceFile;
    return *file;
}

// Looks the names up in turn, round and round, under the global write lock
// for the length of the run only; through the copy of the keys that a
// listing made when given one, as the upgrade check looks its collections up.
void lookUp(benchmark::State& state, const std::vector<std::string>& names, bool throughListingCopy = false) {
    FullNamespaceFile& f = fullFile();
    BenchClient client("bench");
    Lock::GlobalWrite lock;
    NamespaceKeys keys;
    if (throughListingCopy) {
        std::vector<std::string> collections;
        f.index->getNamespaces(collections, true, &keys);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        if (throughListingCopy)
            benchmark::DoNotOptimize(f.index->details(names[i], keys));
        else
            benchmark::DoNotOptimize(f.index->details(names[i]));
        i = (i + 1) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NamespaceIndexLookupPresent(benchmark::State& state) {
    lookUp(state, fullFile().present);
}
BENCHMARK(BM_NamespaceIndexLookupPresent);

void BM_NamespaceIndexLookupPresentThroughListingCopy(benchmark::State& state) {
    lookUp(state, fullFile().present, true);
}
BENCHMARK(BM_NamespaceIndexLookupPresentThroughListingCopy);

void BM_NamespaceIndexLookupAbsent(benchmark::State& state) {
    lookUp(state, fullFile().absent);
}
BENCHMARK(BM_NamespaceIndexLookupAbsent);

// Lists the file's collections, which walks every node of the file: into a
// list, or, as the upgrade check lists them, into a vector while copying
// every node's keys.
void listCollections(benchmark::State& state, bool withKeys) {
    FullNamespaceFile& f = fullFile();
    BenchClient client("bench");
    Lock::GlobalWrite lock;
    for (auto _ : state) {
        if (withKeys) {
            std::vector<std::string> collections;
            NamespaceKeys keys;
            f.index->getNamespaces(collections, true, &keys);
            benchmark::DoNotOptimize(collections);
            benchmark::DoNotOptimize(keys);
        } else {
            std::list<std::string> collections;
            f.index->getNamespaces(collections, true);
            benchmark::DoNotOptimize(collections);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NamespaceIndexListing(benchmark::State& state) {
    listCollections(state, false);
}
BENCHMARK(BM_NamespaceIndexListing);

void BM_NamespaceIndexListingWithKeys(benchmark::State& state) {
    listCollections(state, true);
}
BENCHMARK(BM_NamespaceIndexListingWithKeys);

}  // namespace
}  // namespace telvo
