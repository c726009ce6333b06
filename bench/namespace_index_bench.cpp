// Lookups in a namespace file filled close to its chain limit: names that
// are there, and names that are not (every absent lookup probes the whole
// chain window, since free nodes do not end a search); names that are there
// through the index the file's listing makes, and the listing itself.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.h"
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
    FullNamespaceFile() : _dir(fs::temp_directory_path() / "telvo_namespace_index_bench") {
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
// for the length of the run only; through the index of the file's listing
// when indexed.
void lookUp(benchmark::State& state, const std::vector<std::string>& names, bool indexed) {
    FullNamespaceFile& f = fullFile();
    BenchClient client("bench");
    Lock::GlobalWrite lock;
    NamespaceNodeIndex nodes;
    if (indexed) {
        std::list<std::string> collections;
        f.index->getNamespaces(collections, true, &nodes);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(indexed ? f.index->details(names[i], &nodes) : f.index->details(names[i]));
        i = (i + 1) % names.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NamespaceIndexLookupPresent(benchmark::State& state) {
    lookUp(state, fullFile().present, false);
}
BENCHMARK(BM_NamespaceIndexLookupPresent);

void BM_NamespaceIndexLookupAbsent(benchmark::State& state) {
    lookUp(state, fullFile().absent, false);
}
BENCHMARK(BM_NamespaceIndexLookupAbsent);

void BM_NamespaceIndexLookupPresentThroughListing(benchmark::State& state) {
    lookUp(state, fullFile().present, true);
}
BENCHMARK(BM_NamespaceIndexLookupPresentThroughListing);

// The listing that makes the index, with and without it.
void listNamespaces(benchmark::State& state, bool indexed) {
    FullNamespaceFile& f = fullFile();
    BenchClient client("bench");
    Lock::GlobalWrite lock;
    NamespaceNodeIndex nodes;
    for (auto _ : state) {
        std::list<std::string> collections;
        f.index->getNamespaces(collections, true, indexed ? &nodes : nullptr);
        benchmark::DoNotOptimize(collections);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NamespaceIndexListing(benchmark::State& state) {
    listNamespaces(state, false);
}
BENCHMARK(BM_NamespaceIndexListing);

void BM_NamespaceIndexListingWithNodeIndex(benchmark::State& state) {
    listNamespaces(state, true);
}
BENCHMARK(BM_NamespaceIndexListingWithNodeIndex);

}  // namespace
}  // namespace telvo
