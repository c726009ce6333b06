/*
 * Checks the path of a declared range from the thread's buffer into the commit job and out again
 * at a commit. The fixture shares the process-wide commitJob, so finishCommit runs before and
 * after each of its tests to start from an empty job. Some tests call noteWrite directly to look
 * at repeats and byte counts, others go through the buffer or recordWriteIntent. The last two
 * cover several threads spilling at once and a thread that ends without handing over.
 */
#include "telvo/db/dur/dur_commitjob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_writetodatafiles.h"
#include "telvo/db/dur/durop.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

using dur::commitJob;
using dur::ThreadLocalIntents;
using dur::WriteIntent;

using Range = std::pair<std::uintptr_t, unsigned>;

// Compares start and length in full, because WriteIntent orders by its end alone and has no
// equality operator.
Range rangeOf(const WriteIntent& w) {
    return {reinterpret_cast<std::uintptr_t>(w.start()), w.length()};
}

std::vector<Range> committedRanges() {
    mutex::Guard lk(commitJob.groupCommitMutex);
    std::vector<Range> out;
    for (const WriteIntent& w : commitJob.intents())
        out.push_back(rangeOf(w));
    return out;
}

// What a group commit does to the job, without preparing a section.
void finishCommit() {
    Lock::GlobalWrite lk;
    // Comes before the guard below, since draining takes groupCommitMutex itself. The global lock
    // is held because beginCommit and resetAfterCommit assert it.
    dur::drainThreadIntents();
    mutex::Guard g(commitJob.groupCommitMutex);
    commitJob.beginCommit();
    commitJob.notifyCommitted();
    commitJob.resetAfterCommit();
}

void noteWrite(void* p, int len) {
    mutex::Guard lk(commitJob.groupCommitMutex);
    commitJob.noteWrite(p, len);
}

class CommitJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client::initThread("commitjobtest");
        finishCommit();
    }
    void TearDown() override {
        // Empties this thread's buffer as well as the job, so that no range passes on to the next
        // test.
        finishCommit();
        Client::detachThread(std::string());
    }

    // Page-aligned, so that pages + n * 4096 is the start of a page as noteWrite computes it.
    alignas(4096) static inline char pages[8 * 4096];
};

TEST(WriteIntent, OverlapCountsTouchingRangesAndAbsorbCoversBoth) {
    char base[512];
    struct Case {
        unsigned aStart, aLen, bStart, bLen;
        bool overlap;
        unsigned mergedStart, mergedLen;
    };
    // In the last case a ends at 200 and b starts at 201: a gap of one byte keeps them apart.
    const Case cases[] = {
        {100, 100, 150, 150, true, 100, 200},  // [100,200) [150,300)
        {100, 100, 200, 100, true, 100, 200},  // touching end to start
        {200, 100, 100, 100, true, 100, 200},  // the same, other way round
        {100, 100, 120, 10, true, 100, 100},   // contained
        {100, 100, 201, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        WriteIntent a(base + c.aStart, c.aLen);
        const WriteIntent b(base + c.bStart, c.bLen);
        EXPECT_EQ(a.overlaps(b), c.overlap) << c.aStart << " " << c.bStart;
        EXPECT_EQ(b.overlaps(a), c.overlap) << c.aStart << " " << c.bStart;
        if (!c.overlap)
            continue;
        a.absorb(b);
        EXPECT_EQ(a.start(), base + c.mergedStart);
        EXPECT_EQ(a.length(), c.mergedLen);
        EXPECT_EQ(a.end(), base + c.mergedStart + c.mergedLen);
    }
    // The ends are 10 and 11, which decides the order. In the next line both end at 10, so neither
    // is less although the starts differ.
    EXPECT_TRUE(WriteIntent(base, 10) < WriteIntent(base + 5, 6));
    EXPECT_FALSE(WriteIntent(base + 5, 5) < WriteIntent(base, 10));
}

TEST(RecentWriteCache, HashWalksThePointerBytesFromTheLowestAddress) {
    // An 8-byte little-endian pointer gives the bytes 2, 1 and six zeros: 2 * 131 + 1 = 263, then
    // six more multiplications by 131 modulo 2^32.
    EXPECT_EQ(dur::RecentWriteCache::pointerHash(reinterpret_cast<void*>(0x0102)), 0xa37e1befu);
    EXPECT_EQ(dur::RecentWriteCache::pointerHash(nullptr), 0u);
}

TEST_F(CommitJobTest, RepeatsOfARecordedRangeAreDroppedUntilTheNextCommit) {
    char* p = pages + 64;
    noteWrite(p, 8);
    // Same start and 4 <= 8, so the recorded range already covers it.
    noteWrite(p, 4);
    EXPECT_EQ(committedRanges().size(), 1u);

    finishCommit();
    noteWrite(p, 4);
    // Longer than the recorded 4 bytes, so it is listed as a second range and the slot now holds
    // 8.
    noteWrite(p, 8);
    EXPECT_EQ(committedRanges(), (std::vector<Range>{{reinterpret_cast<std::uintptr_t>(p), 4},
                                                     {reinterpret_cast<std::uintptr_t>(p), 8}}));

    finishCommit();
    // The slot held length 8 before the commit. Had the reset kept it, this declaration would be
    // dropped and the list would stay empty.
    noteWrite(p, 4);
    EXPECT_EQ(committedRanges().size(), 1u);
}

TEST_F(CommitJobTest, PendingBytesCountWholePagesOncePerRunOnAPage) {
    // Leave the last page counted somewhere else, then start from zero.
    noteWrite(pages + 7 * 4096, 1);
    finishCommit();

    struct Step {
        unsigned page, offset;
        int len;
        unsigned long long bytesAfter;
    };
    // Each step has a start of its own, because a repeated start would be dropped before the page
    // count. The third step adds two pages, 4096 + 8192 = 12288, but just its starting page 1 is
    // remembered.
    const Step steps[] = {
        {0, 0, 1, 4096},        // a 1-byte declaration counts a page
        {0, 8, 100, 4096},      // the same page again in a row: nothing
        {1, 0, 4097, 12288},    // 4097 bytes count two pages
        {0, 16, 8, 16384},      // back on page 0 after page 1: counted again
        {2, 0, 4096, 20480},
    };
    for (const Step& s : steps) {
        noteWrite(pages + s.page * 4096 + s.offset, s.len);
        EXPECT_EQ(commitJob.bytes(), s.bytesAfter) << s.page << "+" << s.offset;
    }
}

TEST_F(CommitJobTest, AFullBufferOfDisjointRangesMovesToTheJobBeforeTheNext) {
    ThreadLocalIntents& buffer = ThreadLocalIntents::forThisThread();
    // Ranges of 8 bytes at steps of 16 leave gaps of 8, so condensing finds nothing to merge.
    for (unsigned i = 0; i < ThreadLocalIntents::kMaxIntents; ++i)
        buffer.push(WriteIntent(pages + i * 16, 8));
    EXPECT_EQ(buffer.size(), 21u);
    EXPECT_TRUE(committedRanges().empty());
    // The flag is set by push, so it is true even though the job's list is still empty.
    EXPECT_TRUE(commitJob.hasWritten());

    // The 22nd intent finds the buffer full: the 21 older ones move to the job and this one starts
    // the buffer anew.
    buffer.push(WriteIntent(pages + 4096, 8));
    EXPECT_EQ(committedRanges().size(), 21u);
    ASSERT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer.intents()[0].start(), pages + 4096);
}

TEST_F(CommitJobTest, AFullBufferThatCondensesStaysWithTheThread) {
    ThreadLocalIntents& buffer = ThreadLocalIntents::forThisThread();
    // Pushed in descending order so that condensing has to sort; the ranges
    // at 0 and 8 touch end to start.
    buffer.push(WriteIntent(pages + 8, 4));
    // Pushes 19 ranges, from offset 320 down to 32. With the ones at 8 and 0 that makes 21.
    for (unsigned i = ThreadLocalIntents::kMaxIntents - 2; i >= 1; --i)
        buffer.push(WriteIntent(pages + i * 16 + 16, 8));
    buffer.push(WriteIntent(pages, 8));
    ASSERT_EQ(buffer.size(), 21u);

    buffer.push(WriteIntent(pages + 4096, 8));
    EXPECT_TRUE(committedRanges().empty());
    // One merge leaves 20 intents, and the new one brings the count back to 21.
    EXPECT_EQ(buffer.size(), 21u);
    EXPECT_EQ(buffer.intents()[0].start(), pages);
    EXPECT_EQ(buffer.intents()[0].length(), 12u);
    // The last intent was pushed after the sort, so it is left out of the check.
    EXPECT_TRUE(std::is_sorted(buffer.intents().begin(), buffer.intents().end() - 1));
}

TEST_F(CommitJobTest, DrainingMovesAPartlyFilledBufferInOrder) {
    // Three intents do not fill the buffer, so it is never sorted and the job receives them in the
    // order of declaration.
    dur::recordWriteIntent(pages + 300, 4);
    dur::recordWriteIntent(pages + 100, 8);
    dur::recordWriteIntent(pages + 200, 2);
    EXPECT_TRUE(cc().writtenThisPass());
    EXPECT_EQ(ThreadLocalIntents::peekThisThread()->size(), 3u);

    dur::drainThreadIntents();
    EXPECT_EQ(ThreadLocalIntents::peekThisThread()->size(), 0u);
    const auto base = reinterpret_cast<std::uintptr_t>(pages);
    EXPECT_EQ(committedRanges(), (std::vector<Range>{{base + 300, 4}, {base + 100, 8}, {base + 200, 2}}));
}

TEST_F(CommitJobTest, ReleasingAWriteLockHandsTheIntentsOver) {
    {
        // Nothing in this test drains explicitly; the release of this lock at the end of the block
        // has to do it.
        Lock::GlobalWrite lk;
        dur::recordWriteIntent(pages, 16);
        EXPECT_TRUE(committedRanges().empty());
    }
    EXPECT_EQ(ThreadLocalIntents::peekThisThread()->size(), 0u);
    EXPECT_EQ(committedRanges().size(), 1u);
}

TEST_F(CommitJobTest, ACommitForgetsEverythingAndCountsTheBytesSinceRemap) {
    noteWrite(pages + 5 * 4096, 10);
    // Cleared first, so that the mark seen below can come from noteDurOp alone. The same goes for
    // hasWritten, which CommitJob::noteWrite does not set.
    cc().clearWrittenThisPass();
    commitJob.noteDurOp(std::make_shared<dur::FileCreatedOp>(storageGlobalParams.dbpath + "/x.0", 4096));
    EXPECT_TRUE(cc().writtenThisPass());
    EXPECT_TRUE(commitJob.hasWritten());
    EXPECT_EQ(commitJob.durOps().size(), 1u);
    const unsigned long long pending = commitJob.bytes();
    ASSERT_EQ(pending, 4096u);
    const std::uint64_t sinceRemap = dur::bytesSinceRemap.load();

    finishCommit();
    EXPECT_FALSE(commitJob.hasWritten());
    EXPECT_TRUE(committedRanges().empty());
    EXPECT_TRUE(commitJob.durOps().empty());
    EXPECT_EQ(commitJob.bytes(), 0u);
    EXPECT_EQ(dur::bytesSinceRemap.load(), sinceRemap + pending);
}

TEST_F(CommitJobTest, ADeclarationEndingOnAChunkBoundaryMakesTheNextChunkWritable) {
    // Far above every view the mapping layer places, so these bits are
    // touched by nothing else.
    const std::size_t chunk = MemoryMappedFile::NChunks * 32ull - 8;
    // A chunk is 2^26 bytes, 64 MB, so this is the first byte of chunk + 1. The address is never
    // dereferenced.
    char* const boundary = reinterpret_cast<char*>((chunk + 1) << 26);
    WritableChunks::clear(chunk);
    WritableChunks::clear(chunk + 1);
    dur::recordWriteIntent(boundary - 16, 16);
    EXPECT_TRUE(WritableChunks::get(chunk));
    EXPECT_TRUE(WritableChunks::get(chunk + 1));
    // Handed over (and forgotten by the next commit) without being read.
    dur::drainThreadIntents();
}

TEST_F(CommitJobTest, AChunkBeyondTheBitmapRecordsNothing) {
    char* const beyond = reinterpret_cast<char*>((MemoryMappedFile::NChunks * 32ull) << 26);
    EXPECT_TRUE(unittest::failsVerify([&] { dur::recordWriteIntent(beyond, 1); },
                                      "x < MemoryMappedFile::NChunks"));
    ThreadLocalIntents* buffer = ThreadLocalIntents::peekThisThread();
    // Null is possible when no earlier test on this thread made a buffer, since draining in SetUp
    // does not create one.
    EXPECT_TRUE(buffer == nullptr || buffer->size() == 0);
}

TEST_F(CommitJobTest, ConcurrentDeclarationsAllReachTheJob) {
    constexpr unsigned kThreads = 8;
    constexpr unsigned kRangesPerThread = 500;
    std::vector<char> arena(kThreads * kRangesPerThread * 16);

    std::atomic<bool> declaring{true};
    std::vector<Range> taken;
    // Takes the job's intents away as a commit would, while threads spill
    // their buffers into it.
    std::thread committer([&] {
        while (declaring.load()) {
            std::vector<WriteIntent> batch;
            {
                mutex::Guard lk(commitJob.groupCommitMutex);
                // Swapping keeps the mutex held briefly; the ranges are copied into taken outside
                // it. taken belongs to the committer until it is joined.
                batch.swap(commitJob.intents());
            }
            for (const WriteIntent& w : batch)
                taken.push_back(rangeOf(w));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            Client::initThread("writer");
            // Neighbouring ranges belong to different threads, and one thread's own starts lie 128
            // bytes apart, so nothing condenses. Each start occurs once, so the repeat cache drops
            // nothing either.
            for (unsigned i = 0; i < kRangesPerThread; ++i)
                dur::recordWriteIntent(&arena[(i * kThreads + t) * 16], 8);
            // 500 pushes spill 23 times 21 intents and leave 17 in the buffer. Without this call
            // the thread's end would be fatal.
            dur::drainThreadIntents();
            Client::detachThread(std::string());
        });
    }
    for (std::thread& w : writers)
        w.join();
    declaring.store(false);
    committer.join();
    // Picks up what the writers handed over after the committer's last swap.
    for (const Range& r : committedRanges())
        taken.push_back(r);

    std::set<Range> expected;
    for (std::size_t i = 0; i < kThreads * kRangesPerThread; ++i)
        expected.insert({reinterpret_cast<std::uintptr_t>(&arena[i * 16]), 8});
    // The count is compared as well, because the set below would hide a range taken twice.
    EXPECT_EQ(taken.size(), expected.size());
    EXPECT_EQ(std::set<Range>(taken.begin(), taken.end()), expected);
}

TEST(CommitJobDeathTest, AThreadEndingWithBufferedIntentsIsFatal) {
    char byte;
    // EXPECT_DEATH matches against stderr, so the log has to go there for the assertion text to be
    // found.
    unittest::LogToStderr toStderr;
    // Pushes straight into the buffer, which needs no client record, and ends the thread without
    // draining, so that the buffer's destructor fires.
    EXPECT_DEATH(std::thread([&] { ThreadLocalIntents::forThisThread().push(WriteIntent(&byte, 1)); }).join(),
                 "Fatal Assertion 16731");
}

}  // namespace
}  // namespace telvo
