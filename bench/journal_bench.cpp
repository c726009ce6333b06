// Journaled commits of 8 KB: each iteration changes the next 8 KB slot of a
// mapped data file (declared to the journal first, under the global write
// lock) and then commits the group at once with commitNow, so that the
// change is durable in the journal when the iteration ends. The anchor is
// the bare device cost of such a commit: 8 KB written with O_DIRECT from an
// aligned buffer and made durable with fdatasync, in the same directory as
// the journal.
//
// What is timed is the commit, as the anchor times its write: the anchor's
// buffer is filled before its clock starts, and so is the data file's
// private view before the commit's clock starts. The change itself (the
// declaration and the copy into the private view, with its copy-on-write
// faults after a remap) is reported on its own ("change_us").
//
// The commits follow the journal thread's cycle, whose argument is the
// number of commits per remap of the private view. With 10, nine commits in
// ten run under the global read lock, which commits without a remap (as the
// journal thread's limited-lock commits do), and every tenth under the
// global write lock, which remaps (as its full commit every tenth cycle
// does). With 1, every commit runs under the global write lock and remaps,
// the road of a writer that commits while it holds that lock.
//
// BM_JournaledCommit8KB times the journal's commits and, in the same loop,
// one anchor write after each of them, so that both see the same load on a
// shared machine; it reports the journal's commits/s (items_per_second),
// the anchor's ("anchor_per_second"), their ratio ("ratio", journal rate
// over anchor rate), and the journal's own timings of its steps per commit
// ("prep_us", "journal_us": compression, framing, the append and its
// fdatasync; "datafiles_us", "remap_us"). BM_DirectWriteFdatasync8KB is the
// anchor alone. Run with --benchmark_repetitions to see how steady both are
// (the "cv" aggregates). Where the file system refuses O_DIRECT (tmpfs), the
// anchor writes through the page cache and its label says so.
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
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_client.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCommitBytes = 8192;
constexpr std::size_t kDirectAlignment = 4096;
// The data file has the size of a namespace file (16 MB, the smallest the
// storage layer makes); the 8 KB slots of its first megabyte are written in
// turn. The storage layer's files are multiples of 2 MB, the span of one
// page table, so that their views, mapped one after another from such a
// boundary, lie on page tables of their own, and a remap drops those page
// tables with one flush of the address caches. The two views of a 1 MB file
// would share one page table, and its remap would flush the private pages
// one at a time instead, which no remap of the storage layer's files does
// (on a virtual machine that costs about one flush per page).
constexpr unsigned long long kDataFileBytes = 16 << 20;
constexpr unsigned long long kSlotsWritten = (1 << 20) / kCommitBytes;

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

// A file of len zero bytes, written and synced, so that the commits find
// its blocks allocated and no write-back of the zeros runs beside them.
void writeZeros(const std::string& path, unsigned long long len) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    static const std::vector<char> zeros(1 << 20, 0);
    for (unsigned long long at = 0; at < len; at += zeros.size()) {
        if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(zeros.size()))
            std::abort();
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        std::abort();
}

// Journaling on over a fresh data directory for the length of one run, set
// up the way start-up sets it up (without the journal thread, so that every
// commit is the benchmark's own), with one 16 MB data file mapped.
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
        writeZeros(dataFile, kDataFileBytes);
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

    // Declares and writes the next 8 KB slot of the data file; the
    // declaration reaches the commit job when the write lock is released.
    void changeNextSlot() {
        char* const slot = static_cast<char*>(_file->privateView()) + _nextSlot * kCommitBytes;
        _nextSlot = (_nextSlot + 1) % kSlotsWritten;
        Lock::GlobalWrite lock;
        char* const p = static_cast<char*>(getDur().writingPtr(slot, kCommitBytes));
        std::memcpy(p, payload().bytes, kCommitBytes);
        p[0] = static_cast<char>(++_stamp);
    }

    // Commits what was changed: under the global write lock with a remap of
    // the private view, or under the read lock without one.
    static void commit(bool remap) {
        if (remap) {
            Lock::GlobalWrite lock;
            getDur().commitNow();
        } else {
            Lock::GlobalRead lock;
            getDur().commitNow();
        }
    }

private:
    std::string _savedDbpath;
    bool _savedDur;
    bool _savedPreallocJournal;
    std::unique_ptr<DurableMappedFile> _file;
    unsigned long long _nextSlot = 0;
    unsigned _stamp = 0;
};

// The journal's own timings of its commit steps, in microseconds summed
// over the commits of a run.
struct CommitStepMicros {
    static CommitStepMicros now() {
        const dur::JournalStats::Interval& i = dur::journalStats.current();
        return {i._prepLogBufferMicros.load(), i._writeToJournalMicros.load(), i._writeToDataFilesMicros.load(),
                i._remapPrivateViewMicros.load()};
    }
    std::uint64_t prepLogBuffer;
    std::uint64_t writeToJournal;
    std::uint64_t writeToDataFiles;
    std::uint64_t remapPrivateView;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_JournaledCommit8KB(benchmark::State& state) {
    const auto commitsPerRemap = static_cast<std::int64_t>(state.range(0));
    BenchClient client("journalbench");
    RunFolder folder("commit");
    JournaledDataDirectory journaled(folder.path() / "db");
    DirectWriteFile anchor(dur::journalDirectoryPath() / "anchor");
    double journalSeconds = 0;
    double changeSeconds = 0;
    double anchorSeconds = 0;
    std::int64_t commits = 0;
    const CommitStepMicros stepsBefore = CommitStepMicros::now();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        journaled.changeNextSlot();
        changeSeconds += secondsSince(start);

        start = std::chrono::steady_clock::now();
        JournaledDataDirectory::commit(++commits % commitsPerRemap == 0);
        const double commitSeconds = secondsSince(start);
        journalSeconds += commitSeconds;
        state.SetIterationTime(commitSeconds);

        start = std::chrono::steady_clock::now();
        anchor.writeOnce();
        anchorSeconds += secondsSince(start);
    }
    const CommitStepMicros stepsAfter = CommitStepMicros::now();
    state.SetItemsProcessed(state.iterations());
    if (journalSeconds > 0 && anchorSeconds > 0) {
        state.counters["anchor_per_second"] = static_cast<double>(state.iterations()) / anchorSeconds;
        state.counters["ratio"] = anchorSeconds / journalSeconds;
    }
    const double iterations = static_cast<double>(state.iterations());
    const auto perCommit = [iterations](std::uint64_t before, std::uint64_t after) {
        return benchmark::Counter(static_cast<double>(after - before) / iterations);
    };
    state.counters["change_us"] = benchmark::Counter(changeSeconds * 1e6 / iterations);
    state.counters["prep_us"] = perCommit(stepsBefore.prepLogBuffer, stepsAfter.prepLogBuffer);
    state.counters["journal_us"] = perCommit(stepsBefore.writeToJournal, stepsAfter.writeToJournal);
    state.counters["datafiles_us"] = perCommit(stepsBefore.writeToDataFiles, stepsAfter.writeToDataFiles);
    state.counters["remap_us"] = perCommit(stepsBefore.remapPrivateView, stepsAfter.remapPrivateView);
    state.SetLabel(std::string("anchor: ") + anchor.label());
}
BENCHMARK(BM_JournaledCommit8KB)->ArgName("commitsPerRemap")->Arg(10)->Arg(1)->UseManualTime();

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
