// Journaled commits of 8 KB: each iteration declares 8 KB of a mapped data
// file written, changes it, and commits the group at once (the commitNow
// path, under the global write lock), so that the commit is durable in the
// journal when the iteration ends. The anchor is the bare device cost of
// such a commit: 8 KB written with O_DIRECT from an aligned buffer and
// made durable with fdatasync, in the same directory as the journal.
//
// BM_JournaledCommit8KB times the journal's commits and, in the same loop,
// one anchor write after each of them, so that both see the same load on a
// shared machine; it reports the journal's commits/s (items_per_second),
// the anchor's ("anchor_per_second") and their ratio ("ratio", journal
// rate over anchor rate). BM_DirectWriteFdatasync8KB is the anchor alone.
// Run with --benchmark_repetitions to see how steady both are (the "cv"
// aggregates). Where the file system refuses O_DIRECT (tmpfs), the anchor
// writes through the page cache and its label says so.
//
// The files live in a folder beside the benchmark program, so that they are
// on the file system the build is on, and are removed at the end of each
// run. Journaling is switched on for the length of a run only: the program
// runs every other benchmark with it off, in any order.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "bench_client.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCommitBytes = 8192;
constexpr std::size_t kDirectAlignment = 4096;
// The data file's 8 KB slots are written in turn.
constexpr unsigned long long kDataFileBytes = 1 << 20;

// A fresh folder for one run, beside the benchmark program.
class RunFolder {
public:
    explicit RunFolder(const std::string& label) {
        std::error_code ec;
        fs::path programFolder = fs::read_symlink("/proc/self/exe", ec).parent_path();
        if (ec || programFolder.empty())
            programFolder = fs::current_path();
        _path = programFolder / "journal_bench_tmp" / (label + "." + std::to_string(::getpid()));
        fs::remove_all(_path, ec);
        fs::create_directories(_path);
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
        // The common parent goes with the last run that used it.
        fs::remove(_path.parent_path(), ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const fs::path& path() const {
        return _path;
    }

private:
    fs::path _path;
};

// 8 KB of bytes that do not compress, as the journal's worst case: its
// section then takes two 8 KB pages where the anchor writes one.
struct Payload {
    Payload() {
        std::mt19937_64 random(20240615);
        for (std::size_t i = 0; i < kCommitBytes; i += sizeof(std::uint64_t)) {
            const std::uint64_t word = random();
            std::memcpy(bytes + i, &word, sizeof(word));
        }
    }
    char bytes[kCommitBytes];
};

const Payload& payload() {
    static const Payload* const p = new Payload;
    return *p;
}

// The anchor's file: an 8 KB block written in place with O_DIRECT.
class DirectWriteFile {
public:
    explicit DirectWriteFile(const fs::path& path) {
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
        if (_fd < 0 && errno == EINVAL) {
            _direct = false;
            _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (_fd < 0 || ::posix_memalign(&_buffer, kDirectAlignment, kCommitBytes) != 0)
            std::abort();
        std::memcpy(_buffer, payload().bytes, kCommitBytes);
        // The block exists before the first timed write, so that every
        // timed write overwrites allocated space.
        writeOnce();
    }
    ~DirectWriteFile() {
        ::close(_fd);
        std::free(_buffer);
    }
    DirectWriteFile(const DirectWriteFile&) = delete;
    DirectWriteFile& operator=(const DirectWriteFile&) = delete;

    void writeOnce() {
        static_cast<char*>(_buffer)[0]++;
        if (::pwrite(_fd, _buffer, kCommitBytes, 0) != static_cast<ssize_t>(kCommitBytes) ||
            ::fdatasync(_fd) != 0)
            std::abort();
    }

    const char* label() const {
        return _direct ? "O_DIRECT write + fdatasync"
                       : "buffered write + fdatasync (the file system refuses O_DIRECT)";
    }

private:
    int _fd = -1;
    bool _direct = true;
    void* _buffer = nullptr;
};

// Journaling on over a fresh data directory for the length of one run, set
// up the way start-up sets it up (without the journal thread, so that every
// commit is the benchmark's own), with one 1 MB data file mapped.
class JournaledDataDirectory {
public:
    explicit JournaledDataDirectory(const fs::path& dbpath)
        : _savedDbpath(storageGlobalParams.dbpath),
          _savedDur(storageGlobalParams.dur),
          _savedPreallocJournal(storageGlobalParams.preallocJournal) {
        storageGlobalParams.dbpath = dbpath.string();
        storageGlobalParams.dur = true;
        // Whether preallocated journal files pay off is measured at start-up
        // (a second or more); this disk's answer is no, and the benchmark
        // keeps every run the same by not asking.
        storageGlobalParams.preallocJournal = false;
        fs::create_directories(dbpath);
        dur::enableDurability();
        dur::createJournalDirectory();
        dur::replayJournalAtStartup();
        preallocateFiles();

        const std::string dataFile = (dbpath / "bench.0").string();
        { std::ofstream(dataFile, std::ios::binary); }
        fs::resize_file(dataFile, kDataFileBytes);
        _file = std::make_unique<DurableMappedFile>();
        if (!_file->open(dataFile, false))
            std::abort();
    }
    ~JournaledDataDirectory() {
        {
            Lock::GlobalWrite lock;
            _file.reset();
        }
        journalCleanup(false);
        dur::disableDurability();
        storageGlobalParams.dbpath = _savedDbpath;
        storageGlobalParams.dur = _savedDur;
        storageGlobalParams.preallocJournal = _savedPreallocJournal;
    }
    JournaledDataDirectory(const JournaledDataDirectory&) = delete;
    JournaledDataDirectory& operator=(const JournaledDataDirectory&) = delete;

    // Declares, writes and commits the next 8 KB slot of the data file.
    void commitOnce() {
        char* const slot = static_cast<char*>(_file->privateView()) + _nextSlot * kCommitBytes;
        _nextSlot = (_nextSlot + 1) % (kDataFileBytes / kCommitBytes);
        Lock::GlobalWrite lock;
        char* const p = static_cast<char*>(getDur().writingPtr(slot, kCommitBytes));
        std::memcpy(p, payload().bytes, kCommitBytes);
        p[0] = static_cast<char>(++_stamp);
        getDur().commitNow();
    }

private:
    std::string _savedDbpath;
    bool _savedDur;
    bool _savedPreallocJournal;
    std::unique_ptr<DurableMappedFile> _file;
    unsigned long long _nextSlot = 0;
    unsigned _stamp = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_JournaledCommit8KB(benchmark::State& state) {
    BenchClient client("journalbench");
    RunFolder folder("commit");
    JournaledDataDirectory journaled(folder.path() / "db");
    DirectWriteFile anchor(dur::journalDirectoryPath() / "anchor");
    double journalSeconds = 0;
    double anchorSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        journaled.commitOnce();
        const double commitSeconds = secondsSince(start);
        journalSeconds += commitSeconds;
        state.SetIterationTime(commitSeconds);

        start = std::chrono::steady_clock::now();
        anchor.writeOnce();
        anchorSeconds += secondsSince(start);
    }
    state.SetItemsProcessed(state.iterations());
    if (journalSeconds > 0 && anchorSeconds > 0) {
        state.counters["anchor_per_second"] = static_cast<double>(state.iterations()) / anchorSeconds;
        state.counters["ratio"] = anchorSeconds / journalSeconds;
    }
    state.SetLabel(std::string("anchor: ") + anchor.label());
}
BENCHMARK(BM_JournaledCommit8KB)->UseManualTime();

void BM_DirectWriteFdatasync8KB(benchmark::State& state) {
    RunFolder folder("anchor");
    DirectWriteFile anchor(folder.path() / "anchor");
    for (auto _ : state)
        anchor.writeOnce();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(anchor.label());
}
BENCHMARK(BM_DirectWriteFdatasync8KB)->UseRealTime();

}  // namespace
}  // namespace telvo
