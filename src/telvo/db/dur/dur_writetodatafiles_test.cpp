/*
 * Exercises the copying of journal sections into data files, the choice of files to remap and the
 * comparison of views, using real mapped files in a temporary directory. The fixture holds the
 * global write lock and owns the open files; tests build section bodies, pass them through its
 * helper and read the views back. A randomized test keeps a model of every file's bytes beside the
 * real ones. Remap state lives in globals that outlast a single test, so expectations about start
 * positions are relative to the first pass observed.
 */
#include "telvo/db/dur/dur_writetodatafiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_recover_test_support.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using unittest::SectionBody;

// Several tests depend on this size for their boundary cases: two bytes at offset 8190 just fit,
// three do not.
constexpr std::size_t kFileSize = 8192;

// Journaling on, with data files opened (so mapped twice) under the global
// write lock the commit steps run under.
class DataFileWriteTest : public unittest::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Set before any test opens a file, because the tests need both a private view and a write
        // view.
        storageGlobalParams.dur = true;
        _lock = std::make_unique<Lock::GlobalWrite>();
    }
    void TearDown() override {
        // Files close while the global write lock is still held, so this must precede the release
        // of _lock.
        _files.clear();
        _lock.reset();
        // The counter is a process-wide global; a value left over would enlarge the first remap of
        // the next test.
        dur::bytesSinceRemap = 0;
        StorageTest::TearDown();
    }

    // Creates the file at full size on disk before mapping it. The reference stays valid when
    // further files are opened, because _files holds pointers and only those move when the vector
    // grows.
    DurableMappedFile& open(const std::string& name, char fill = 'a') {
        std::ofstream(dir.path() / name, std::ios::binary) << std::string(kFileSize, fill);
        _files.push_back(std::make_unique<DurableMappedFile>());
        EXPECT_TRUE(_files.back()->open(dir.file(name), false));
        return *_files.back();
    }
    static std::string bytes(const void* view, std::size_t ofs, std::size_t n) {
        return std::string(static_cast<const char*>(view) + ofs, n);
    }
    static void writeToDataFiles(const std::string& body) {
        AlignedBuilder ab(8192);
        ab.appendBuf(body.data(), body.size());
        dur::JSectHeader h;
        dur::writeToDataFiles(h, ab);
        // Applying a section must leave the builder's length as it was.
        EXPECT_EQ(ab.len(), body.size());
    }
    // Writes to a private view as a declared write would, without declaring.
    static void scribble(DurableMappedFile& f, std::size_t ofs, const std::string& data) {
        // The range is made writable before the copy, as this helper bypasses the declaration
        // step. It does not set needsRemap either, so tests that want a refresh set the flag
        // themselves.
        MemoryMappedFile::makeRangeWritable(static_cast<char*>(f.privateView()) + ofs,
                                            static_cast<unsigned>(data.size()));
        std::memcpy(static_cast<char*>(f.privateView()) + ofs, data.data(), data.size());
    }

    std::vector<std::unique_ptr<DurableMappedFile>> _files;

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
};

// Covers a numbered file, the namespace file and the local database in one section. The local
// entry follows a context of "test" yet must reach local.1, because its file number carries
// kLocalDbBit.
TEST_F(DataFileWriteTest, EntriesGoToTheWriteViewsOnly) {
    DurableMappedFile& t0 = open("test.0");
    DurableMappedFile& ns = open("test.ns");
    DurableMappedFile& local = open("local.1");
    // A private page that was copied keeps its own bytes.
    scribble(t0, 10, "priv");
    dur::FileCreatedOp created(dir.file("test.9"), 4096);
    writeToDataFiles(SectionBody()
                         .op(created)
                         .context("test")
                         .write(0, 10, "zero")
                         .write(dur::NsFileNumber, 0, "ns")
                         .write(dur::JEntry::kLocalDbBit | 1, 8190, "lo")
                         .bytes);
    EXPECT_EQ(bytes(t0.view_write(), 10, 4), "zero");
    EXPECT_EQ(bytes(t0.privateView(), 10, 4), "priv");
    EXPECT_EQ(bytes(ns.view_write(), 0, 2), "ns");
    EXPECT_EQ(bytes(local.view_write(), 8190, 2), "lo");
    EXPECT_FALSE(fs::exists(dir.path() / "test.9")) << "operations are not replayed after their commit";
}

TEST_F(DataFileWriteTest, RefusesWritesOutsideTheOpenFiles) {
    open("test.0");
    // Offsets 8190 to 8192 would be needed for three bytes, and the last valid offset is 8191.
    const auto pastEnd = unittest::thrownException(
        [] { writeToDataFiles(SectionBody().context("test").write(0, 8190, "abc").bytes); });
    ASSERT_TRUE(pastEnd);
    EXPECT_EQ(pastEnd->code, 13622);
    EXPECT_NE(pastEnd->message.find("Trying to write past end of file in WRITETODATAFILES"), std::string::npos);

    unittest::LogCapture logs;
    // The file number 1 resolves to test.1, which was never opened, so this fails a verify instead
    // of raising the coded exception seen above.
    EXPECT_TRUE(unittest::failsVerify(
        [] { writeToDataFiles(SectionBody().context("test").write(1, 0, "x").bytes); }, "false"));
    EXPECT_EQ(logs.count("journal error applying writes, file " + dir.file("test.1") + " is not open"), 1);
}

// Over a generated run of file opens and closes, changes of the data
// directory (also to other spellings of the same directory) and sections of
// writes, every write lands where a fresh lookup of its file's path puts it,
// and a write to a file that is not open is refused, however the files
// looked up before it came and went.
TEST_F(DataFileWriteTest, EachWriteGoesToTheFileItsPathNamesNow) {
    const fs::path home = dir.path();
    const fs::path other = home / "other";
    fs::create_directories(other);
    const fs::path dataDirs[] = {home, other};
    // Spellings of the data directory; the last two name home again.
    const std::string dbpaths[] = {home.string(), other.string(), fs::relative(home).string(),
                                   (home / ".").string()};
    // Maps each entry of dbpaths to its index in dataDirs. Spellings 0, 2 and 3 must all find the
    // same open files, although their text differs.
    const int homeOf[] = {0, 1, 0, 0};
    const char* const dbNames[] = {"test", "alpha"};
    const std::uint32_t fileNos[] = {0, 1, dur::NsFileNumber};
    using Key = std::tuple<int, int, int>;  // data directory, database, file
    // Builds the expected path independently of the code under test: key {1, 0, 2} gives
    // other/test.ns.
    auto pathOf = [&](const Key& k) {
        const auto [d, db, f] = k;
        const std::string suffix = fileNos[f] == dur::NsFileNumber ? "ns" : std::to_string(fileNos[f]);
        return (dataDirs[d] / (std::string(dbNames[db]) + "." + suffix)).string();
    };
    std::map<Key, std::unique_ptr<DurableMappedFile>> openFiles;
    // The model outlives closing a file, so reopening one also checks that its earlier writes
    // reached the disk file.
    std::map<Key, std::string> contents;  // what each file holds, open or not

    // The fixed seed and plain modulo repeat the same sequence on each run, so a failing step
    // number can be reproduced.
    std::mt19937 random(20250611);
    auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    int current = 0;
    int refused = 0;
    int written = 0;
    const int steps = unittest::differentialCases(400);
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int what = pick(20);
        // Of 20 outcomes, 4 open or close a file, 2 change the data directory and 14 apply a
        // section.
        if (what < 4) {
            // Braces evaluate the picks from left to right, which keeps the sequence independent
            // of the compiler; a parenthesized call would not promise that order.
            const Key k{pick(2), pick(2), pick(3)};
            // Erasing doubles as the test for an open file: a result of 1 means it has just been
            // closed, and 0 means it should be opened now.
            if (openFiles.erase(k) == 0) {
                // The disk file is created only the first time its key is chosen; writing it again
                // would wipe out what earlier sections stored.
                if (!contents.count(k)) {
                    contents[k] = std::string(kFileSize, static_cast<char>('a' + step % 26));
                    std::ofstream(pathOf(k), std::ios::binary) << contents[k];
                }
                auto file = std::make_unique<DurableMappedFile>();
                ASSERT_TRUE(file->open(pathOf(k), false));
                openFiles[k] = std::move(file);
            }
        } else if (what < 6) {
            current = pick(4);
            storageGlobalParams.dbpath = dbpaths[current];
        } else {
            SectionBody body;
            std::vector<std::tuple<Key, std::uint32_t, std::string>> writes;
            const int n = 1 + pick(3);
            std::vector<Key> openHere;
            for (const auto& entry : openFiles) {
                // A journal entry names a database and a file number but no directory, so only
                // files in the current data directory can be reached.
                if (std::get<0>(entry.first) == homeOf[current])
                    openHere.push_back(entry.first);
            }
            for (int i = 0; i < n; ++i) {
                // Mostly to open files, so that most sections land.
                Key k{homeOf[current], pick(2), pick(3)};
                // Nine times in ten an open file replaces the random key. The rest keep their
                // random key, which may name a closed file and so lead to a refusal.
                if (!openHere.empty() && pick(10) != 0)
                    k = openHere[pick(static_cast<int>(openHere.size()))];
                const int db = std::get<1>(k);
                const int f = std::get<2>(k);
                // Offsets reach 8187, so numbers of up to five digits still end within the 8192
                // bytes.
                const auto ofs = static_cast<std::uint32_t>(pick(static_cast<int>(kFileSize) - 4));
                // Each write gets its own number, as a step makes at most three: step 5 yields
                // 1015 to 1017 and step 6 starts at 1018. A misplaced write therefore cannot pass
                // for another one.
                const std::string data = std::to_string(1000 + step * 3 + i);
                body.context(dbNames[db]).write(fileNos[f], ofs, data);
                writes.emplace_back(Key{homeOf[current], db, f}, ofs, data);
            }
            const auto closed = std::find_if(writes.begin(), writes.end(),
                                             [&](const auto& w) { return !openFiles.count(std::get<0>(w)); });
            if (closed != writes.end()) {
                // Alone in its section, so that nothing else of it lands.
                const auto [d, db, f] = std::get<0>(*closed);
                const std::string lone =
                    SectionBody().context(dbNames[db]).write(fileNos[f], std::get<1>(*closed), std::get<2>(*closed)).bytes;
                unittest::LogCapture logs;
                EXPECT_TRUE(unittest::failsVerify([&lone] { writeToDataFiles(lone); }, "false"));
                EXPECT_EQ(logs.count("is not open"), 1);
                ++refused;
            } else {
                writeToDataFiles(body.bytes);
                // The model applies writes in section order, so where two overlap the later one
                // wins, as it must in the file.
                for (const auto& [k, ofs, data] : writes)
                    contents[k].replace(ofs, data.size(), data);
                ++written;
            }
        }
        // Every open file is compared in full after each step, including those outside the current
        // directory, so a write that went to a previously looked-up file shows up at once.
        for (const auto& [k, file] : openFiles)
            ASSERT_EQ(bytes(file->view_write(), 0, kFileSize), contents[k]) << pathOf(k);
    }
    // Guards against a sequence that tests little: with 400 steps, more than 10 refusals and more
    // than 150 applied sections are required.
    EXPECT_GT(refused, steps / 40);
    EXPECT_GT(written, steps * 3 / 8);
}

TEST_F(DataFileWriteTest, TheRegistryLockIsTakenBeforeTheFlushLock) {
    DurableMappedFile& t0 = open("test.0");
    // A flush takes the registry lock, then the flush lock: a commit that
    // waits for the registry lock must not hold the flush lock meanwhile.
    std::optional<MappedFilesExclusiveLock> registry(std::in_place);
    unittest::ClientThread commit([] { writeToDataFiles(SectionBody().context("test").write(0, 0, "c").bytes); },
                                  "commit");
    ASSERT_TRUE(commit.stillRunning()) << "the commit waits for the registry lock";
    unittest::ClientThread flush([] { mutex::Guard lk(viewFlushMutex()); }, "flush");
    // The outcome is stored and checked only after the registry lock is released, so the commit
    // thread can finish whatever the result was.
    const bool flushLockFree = flush.finishes();
    registry.reset();
    ASSERT_TRUE(commit.finishes());
    // Brings an exception from the commit thread into this one, where the test can fail on it.
    commit.rethrow();
    EXPECT_TRUE(flushLockFree) << "the waiting commit held the flush lock";
    EXPECT_EQ(bytes(t0.view_write(), 0, 1), "c");
}

TEST_F(DataFileWriteTest, RemapPassesWalkTheFilesRoundRobin) {
    DurableMappedFile* files[] = {&open("a.0"), &open("a.1"), &open("a.2")};
    for (DurableMappedFile* f : files) {
        f->needsRemap() = true;
        scribble(*f, 0, "private");
    }
    // The line that reports start and count is logged at level 2, and the test reads the passes
    // from it.
    unittest::LogLevel debug(2);
    unittest::LogCapture logs;
    // After a pass over every file, passes right after each other cover a
    // tiny share of two seconds: one file each, the next one in turn.
    storageGlobalParams.durOptions = StorageGlobalParams::DurAlwaysRemap;
    // This pass refreshes all three files and sets the previous remap time, so the following
    // passes see almost no elapsed time. It also leaves the start index at the same position
    // modulo 3.
    dur::remapPrivateView();
    storageGlobalParams.durOptions = 0;
    for (int pass = 0; pass < 4; ++pass)
        dur::remapPrivateView();
    std::vector<std::pair<unsigned, unsigned>> passes;  // start, count
    for (const std::string& line : logs.lines()) {
        unsigned start = 0;
        unsigned count = 0;
        if (std::sscanf(line.c_str(), "journal REMAPPRIVATEVIEW done startedAt: %u n:%u", &start, &count) == 2)
            passes.emplace_back(start, count);
    }
    ASSERT_EQ(passes.size(), 5u);
    EXPECT_EQ(passes[0].second, 3u);
    for (std::size_t i = 1; i < passes.size(); ++i) {
        // The first start depends on tests run earlier in the process. If it is 2, the four later
        // passes must start at 2, 0, 1 and 2.
        EXPECT_EQ(passes[i].first, (passes[0].first + i - 1) % 3) << i;
        EXPECT_EQ(passes[i].second, 1u) << i;
    }
    for (DurableMappedFile* f : files) {
        EXPECT_FALSE(f->needsRemap());
        // Nothing was written through the write view, so a refreshed private view shows the
        // original fill again.
        EXPECT_EQ(bytes(f->privateView(), 0, 7), "aaaaaaa") << "the private copies are dropped";
    }
}

TEST_F(DataFileWriteTest, VolumeOrAlwaysRemapCoversEveryFile) {
    open("a.0");
    open("a.1");
    open("a.2");
    struct Case {
        const char* name;
        std::uint64_t bytesSinceRemap;
        int durOptions;
    };
    // In the first case the fraction is at least 1.5, so the share of at least 4.5 must be capped
    // at the three files. The second runs directly afterwards with no volume, which leaves the
    // option to select every file.
    const Case cases[] = {
        {"one and a half times the volume", dur::kRemapAllBytes * 3 / 2, 0},
        {"DurAlwaysRemap", 0, StorageGlobalParams::DurAlwaysRemap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dur::bytesSinceRemap = c.bytesSinceRemap;
        storageGlobalParams.durOptions = c.durOptions;
        unittest::LogLevel debug(2);
        unittest::LogCapture logs;
        dur::remapPrivateView();
        EXPECT_EQ(logs.count(" n:3 "), 1);
        EXPECT_EQ(dur::bytesSinceRemap.load(), 0u);
    }
}

// With an empty registry the pass returns before it resets the counter and before it logs
// completion, so both are checked.
TEST_F(DataFileWriteTest, NoFilesLeavesTheVolumeCounted) {
    dur::bytesSinceRemap = 12345;
    unittest::LogLevel debug(2);
    unittest::LogCapture logs;
    dur::remapPrivateView();
    EXPECT_EQ(dur::bytesSinceRemap.load(), 12345u);
    EXPECT_EQ(logs.count("journal REMAPPRIVATEVIEW done"), 0);
}

TEST_F(DataFileWriteTest, ParanoidCheckFindsUndeclaredWrites) {
    DurableMappedFile& f = open("test.0");
    storageGlobalParams.durOptions = StorageGlobalParams::DurParanoid;
    // Freshly opened views are equal, so this call must return without raising anything.
    dur::paranoidMapCheck();

    // 70 differing bytes in two runs.
    scribble(f, 0x10, std::string(40, 'X'));
    // The runs cover 0x10 to 0x37 and 0x100 to 0x11d, far enough apart to need a separator in the
    // log.
    scribble(f, 0x100, std::string(30, 'Y'));
    unittest::LogCapture logs;
    const auto thrown = unittest::thrownException([] { dur::paranoidMapCheck(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13599);
    EXPECT_NE(thrown->message.find("Written data does not match in-memory view. Missing WriteIntent?"),
              std::string::npos);
    EXPECT_EQ(logs.count("DurParanoid mismatch in " + f.filename()), 1);
    EXPECT_EQ(logs.count("ofs % 628 = 0x10"), 1);
    // Hexadecimal 61 is the fill byte 'a' still in the file, and 58 is the scribbled 'X'.
    EXPECT_EQ(logs.count("mismatch ofs:10\tfilemap:61\tprivmap:58\tX"), 1);
    // The first run supplies 40 detail lines and the second 19; the 60th mismatch logs the dots
    // and the last ten log nothing.
    EXPECT_EQ(logs.count("mismatch ofs:"), 59);
    EXPECT_EQ(logs.count("..."), 1);
    // The span from 0x10 to 0x11d is 0x10e bytes, although only 70 of them differ.
    EXPECT_EQ(logs.count("journal error warning views mismatch " + f.filename() + " 10..11d len:10e"), 1);
    // An empty line separates the two runs.
    const std::vector<std::string> lines = logs.lines();
    const auto endOfFirstRun = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("mismatch ofs:37\t");
    });
    ASSERT_LT(endOfFirstRun + 2, lines.end());
    EXPECT_EQ(endOfFirstRun[1], "");
    EXPECT_TRUE(endOfFirstRun[2].starts_with("mismatch ofs:100\t")) << endOfFirstRun[2];

    storageGlobalParams.durOptions = 0;
    // The views still differ here, so returning quietly shows that the check is skipped when the
    // option is off.
    dur::paranoidMapCheck();
}

}  // namespace
}  // namespace telvo
