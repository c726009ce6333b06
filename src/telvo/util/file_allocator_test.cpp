/*
 * The allocator is run against real files in temporary directories, covering lengths, queue order,
 * failure with retry, and a process killed in the middle of its work. The static extension step is
 * tested in the test process, while tests that need the shared instance run their body in a child
 * process. Such a body returns a bool that becomes the child's exit code, and it reports details
 * on stderr through a small helper. Several bodies depend on when the allocator thread is started,
 * since queued requests stay untouched until then.
 */
#include "telvo/util/file_allocator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <thread>

#include "telvo/platform/file_io.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/temp_dir.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The allocator is one per process: tests that look at its queue or its
// failed state run in a child process of their own, so they start from a
// fresh allocator whose thread runs only when they start it.
#define EXPECT_CHILD_SUCCEEDS(body)                                      \
    do {                                                                 \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                  \
        EXPECT_EXIT(std::exit((body) ? 0 : 1), ::testing::ExitedWithCode(0), ""); \
    } while (false)

// Returns the condition so that results can be combined into the child's exit code; the message on
// stderr tells which step failed.
bool check(bool condition, const char* what) {
    if (!condition)
        std::fprintf(stderr, "failed: %s\n", what);
    return condition;
}

void writeFile(const std::string& path, std::size_t size) {
    // The temporary stream is closed at the end of the statement, so the full size is visible to
    // the next call.
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
}

TEST(FileAllocatorExtendAndZero, GivesAnEmptyFileItsLengthAndLeavesLongerOnesAlone) {
    unittest::TempDir dir("extend");
    struct Case {
        std::size_t existing;
        int size;
        std::uint64_t expectedLength;  // 0: user assertion 10440 expected
    };
    // The rows cover an empty file that grows, a longer file and an equal one that keep their
    // length, and a file of 100 bytes that is refused because it is neither empty nor long enough.
    const Case cases[] = {
        {0, 1 << 20, 1 << 20},
        {8192, 4096, 8192},
        {4096, 4096, 4096},
        {100, 4096, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("f" + std::to_string(c.existing) + "_" + std::to_string(c.size));
        writeFile(path, c.existing);
        int fd = -1;
        ASSERT_EQ(platform::openFile(path, platform::FileOpenMode::kReadWrite, &fd), 0);
        if (c.expectedLength == 0) {
            try {
                FileAllocator::extendAndZero(fd, c.size);
                ADD_FAILURE() << path;
            } catch (const UserException& e) {
                EXPECT_EQ(e.getCode(), 10440);
            }
        } else {
            FileAllocator::extendAndZero(fd, c.size);
            EXPECT_EQ(fs::file_size(path), c.expectedLength) << path;
        }
        platform::closeFile(fd);
    }
}

// The thread is never started here, so each answer must come from the queue or from the file
// system, and a call that waited would hang.
bool answersKnownSizesWithoutTheThread(const unittest::TempDir& dir) {
    FileAllocator* fa = FileAllocator::get();
    bool ok = true;
    int size = 5000;
    fa->requestAllocation(dir.file("p.0"), size);
    // A different size is passed on purpose: getting 5000 back shows that the first request's
    // value was used.
    int again = 9999;
    fa->requestAllocation(dir.file("p.0"), again);
    ok &= check(again == 5000, "a pending name answers its pending size");

    writeFile(dir.file("e.0"), 12288);
    int existing = 1;
    fa->requestAllocation(dir.file("e.0"), existing);
    ok &= check(existing == 12288, "an existing file answers its size");
    // The other file is still queued at this point, so the return also shows that an existing file
    // does not wait for the rest of the queue.
    unsigned long long now = 1;
    fa->allocateNow(dir.file("e.0"), now);
    ok &= check(now == 12288, "allocateNow of an existing file returns its size at once");
    ok &= check(!fs::exists(dir.file("p.0")), "nothing is made without the thread");
    return ok;
}

TEST(FileAllocator, KnownSizesAreAnsweredWithoutQueueing) {
    unittest::TempDir dir("known");
    EXPECT_CHILD_SUCCEEDS(answersKnownSizesWithoutTheThread(dir));
}

// Queues a, b and c while no thread runs, moves c up from a second thread, and only then starts
// the allocator, so the expected order a, c, b does not depend on timing.
bool immediateRequestJumpsTheQueue(const unittest::TempDir& dir) {
    FileAllocator* fa = FileAllocator::get();
    for (const char* name : {"a.0", "b.0", "c.0"}) {
        int size = 4096;
        fa->requestAllocation(dir.file(name), size);
    }
    unittest::LogCapture logs;
    // allocateNow blocks until its file is made, so it needs a thread of its own while this one
    // inspects the queue and starts the allocator.
    auto waiter = std::async(std::launch::async, [&] {
        unsigned long long size = 4096;
        fa->allocateNow(dir.file("c.0"), size);
    });
    // The thread starts once the immediate request has moved its file up.
    const std::list<std::string> reordered = {dir.file("a.0"), dir.file("c.0"), dir.file("b.0")};
    const bool queued = check(unittest::waitUntil([&] { return fa->pendingNames() == reordered; }),
                              "the immediate request is queued right behind the first");
    fa->start();
    if (!check(waiter.wait_for(30s) == std::future_status::ready, "allocateNow returned"))
        return false;
    // allocateNow returns once c is done, when b may still be pending; its log line is needed
    // below.
    fa->waitUntilIdle();
    std::vector<std::string> done;
    // The prefix is 25 characters long and the path ends at the first comma, so the substring
    // between them is the file's path.
    for (const std::string& line : logs.lines())
        if (line.rfind("done allocating datafile ", 0) == 0)
            done.push_back(fs::path(line.substr(25, line.find(',') - 25)).filename().string());
    return queued && check(done == std::vector<std::string>({"a.0", "c.0", "b.0"}),
                           "the immediate request is made right after the one in progress");
}

TEST(FileAllocator, ImmediateRequestGoesRightBehindTheFileInProgress) {
    unittest::TempDir dir("order");
    EXPECT_CHILD_SUCCEEDS(immediateRequestJumpsTheQueue(dir));
}

TEST(FileAllocator, MakesFullLengthFilesAndLogsWholeMegabytes) {
    unittest::TempDir dir("make");
    EXPECT_CHILD_SUCCEEDS(([&] {
        FileAllocator* fa = FileAllocator::get();
        fa->start();
        unittest::LogCapture logs;
        unsigned long long size = 16 * 1024 * 1024;
        const std::string name = dir.file("sub/dir/test.ns");
        fa->allocateNow(name, size);
        // 16777216 bytes divided by 1048576 gives the 16MB in the log line, and the two spaces
        // before "took" are part of the expected text. The missing sub and sub/dir account for at
        // least two directory lines.
        return check(fs::file_size(name) == size, "full length") &&
               check(logs.count("allocating new datafile " + name + ", filling with zeroes...") == 1,
                     "allocating line") &&
               check(logs.count("done allocating datafile " + name + ", size: 16MB,  took ") == 1,
                     "done line") &&
               check(logs.count("creating directory ") >= 2, "directories created") &&
               check(fs::is_empty(dir.file("sub/dir/_tmp")), "no temporary file left");
    }()));
}

// Follows one file through failure, refusal of other requests, and recovery. The obstacle is a
// regular file used as a parent directory: it exists, so it is not created, and the directory
// check then fails.
bool failureIsRetriedWithoutBlockingRequesters(const unittest::TempDir& dir) {
    FileAllocator* fa = FileAllocator::get();
    fa->start();
    unittest::LogCapture logs;
    // A regular file where the directory must go makes every attempt fail.
    writeFile(dir.file("blocker"), 1);
    const std::string name = dir.file("blocker/x.0");
    bool ok = true;
    try {
        unsigned long long size = 1 << 20;
        // The request is queued before the first attempt, so the exception comes out of the wait,
        // when the failure wakes it.
        fa->allocateNow(name, size);
        ok &= check(false, "allocateNow failed");
    } catch (const MsgAssertionException& e) {
        ok &= check(e.getCode() == 12520, "12520 new file allocation failure");
    }
    ok &= check(fa->inFailedState(), "failed state");

    // While the allocator waits to retry, requesters are answered at once.
    const auto started = std::chrono::steady_clock::now();
    int size = 77;
    fa->requestAllocation(dir.file("other.0"), size);
    fa->waitUntilIdle();
    // The limit lies below the 10-second retry delay, so a requester held up for the whole delay
    // would be noticed.
    ok &= check(std::chrono::steady_clock::now() - started < 5s, "requests do not wait for the retry");
    ok &= check(size == 77, "an ignored request leaves the size alone");

    // Once the obstacle is gone, the next attempt succeeds.
    fs::remove(dir.file("blocker"));
    // The wait allows for several retry delays, since removing the obstacle does not wake the
    // sleeping allocator.
    unittest::waitUntil([&] { return !fa->inFailedState(); }, 40s);
    // The failed flag is cleared shortly before the name leaves the queue; this wait covers the
    // gap.
    fa->waitUntilIdle();
    ok &= check(!fa->inFailedState(), "a success clears the failed state");
    ok &= check(fs::exists(name) && fs::file_size(name) == (1u << 20), "the file was made");
    ok &= check(logs.count("error: failed to allocate new file: " + name) >= 1, "one line per attempt");
    ok &= check(!fs::exists(dir.file("other.0")), "the ignored request made nothing");
    return ok;
}

TEST(FileAllocator, FailedAllocationIsRetriedAfterTenSeconds) {
    unittest::TempDir dir("fail");
    EXPECT_CHILD_SUCCEEDS(failureIsRetriedWithoutBlockingRequesters(dir));
}

constexpr unsigned long long kKilledFileSize = 32 * 1024 * 1024;

// Allocates files until a timer thread kills the process with SIGKILL.
[[noreturn]] void allocateUntilKilled(const unittest::TempDir& dir, int killAfterMicros) {
    FileAllocator* fa = FileAllocator::get();
    fa->start();
    // SIGKILL cannot be caught and ends the whole process, so no destructor or cleanup code runs
    // in the allocator thread.
    std::thread([killAfterMicros] {
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicros));
        std::raise(SIGKILL);
    }).detach();
    // Each pass uses a new name, because an existing file would be answered without any
    // allocation. The loop ends only with the process.
    for (int i = 0;; ++i) {
        unsigned long long size = kKilledFileSize;
        fa->allocateNow(dir.file("db." + std::to_string(i)), size);
    }
}

TEST(FileAllocator, KilledMidAllocationNeverLeavesAShortFileUnderItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Kill points spread over the first files: open, allocation, flush,
    // rename and directory flush are each hit by some of them.
    for (int killAfterMicros : {0, 300, 1000, 2500, 5000, 10000, 20000, 40000}) {
        unittest::TempDir dir("killed");
        EXPECT_EXIT(allocateUntilKilled(dir, killAfterMicros), ::testing::KilledBySignal(SIGKILL), "");
        // Only the top level is listed. An early kill may leave no finished file at all, which
        // passes too; a file that is present must have all 33554432 bytes.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.is_directory())
                continue;  // "_tmp" may hold the file that was in progress
            EXPECT_EQ(entry.file_size(), kKilledFileSize)
                << entry.path() << " after a kill at " << killAfterMicros << "us";
        }
    }
}

}  // namespace
}  // namespace telvo
