/*
 * Collects declared write ranges per thread and moves them into the process-wide commit job, which
 * a group commit empties. recordWriteIntent makes the range's chunks writable and pushes it into
 * the thread's buffer. From there a full buffer that cannot be condensed, or a call of
 * drainThreadIntents, passes the ranges to CommitJob::noteWrite under groupCommitMutex. noteWrite
 * drops repeats and keeps the pending byte count. beginCommit opens a commit, and resetAfterCommit
 * clears the lists, the repeat cache and the count together.
 */
#include "telvo/db/dur/dur_commitjob.h"

#include <algorithm>
#include <cstring>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/dur/dur_writetodatafiles.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/thread_owned_slot.h"
#include "telvo/util/mmap.h"
#include "telvo/util/stacktrace.h"
#include "telvo/foundation/time_support.h"

namespace telvo::dur {

namespace {

constexpr std::uintptr_t kPageBytes = 4096;
constexpr unsigned kComplaintsBeforeThrottle = 100;
constexpr unsigned long long kComplaintThrottleMillis = 60 * 1000;

struct ThreadIntentsTag {};
using ThreadIntentsSlot = ThreadOwnedSlot<ThreadLocalIntents, ThreadIntentsTag>;

}  // namespace

// Declarations made while the process exits must still find it.
CommitJob& commitJob = *new CommitJob;

bool WriteIntent::overlaps(const WriteIntent& rhs) const {
    return _end >= static_cast<char*>(rhs.start()) && rhs._end >= static_cast<char*>(start());
}

void WriteIntent::absorb(const WriteIntent& other) {
    // Taken before _end moves, because start() is computed as _end - _len. Merging [100,200) with
    // [150,300) gives start 100, end 300 and so length 200.
    char* const newStart = std::min(static_cast<char*>(start()), static_cast<char*>(other.start()));
    _end = std::max(_end, other._end);
    _len = static_cast<unsigned>(_end - newStart);
}

void RecentWriteCache::reset() {
    // Leaves each slot with a null start and length 0, which no real start pointer matches.
    std::memset(_slots, 0, sizeof(_slots));
}

bool RecentWriteCache::check(void* start, int len) {
    Slot& slot = _slots[pointerHash(start) % kSlots];
    // A shorter repeat is covered by the longer range on record; a longer one has to be recorded
    // again. Another start hashing to the same slot evicts this one, whose next declaration is
    // then merely listed twice.
    if (slot.start == start && slot.len >= len)
        return true;
    slot.start = start;
    slot.len = len;
    return false;
}

std::uint32_t RecentWriteCache::pointerHash(const void* p) {
    unsigned char bytes[sizeof(p)];
    std::memcpy(bytes, &p, sizeof(p));
    std::uint32_t x = 0;
    for (unsigned char byte : bytes)
        x = x * 131 + byte;
    return x;
}

ThreadLocalIntents::ThreadLocalIntents() {
    // push keeps the size within kMaxIntents, so the vector does not reallocate while declaring.
    _intents.reserve(kMaxIntents);
}

ThreadLocalIntents::~ThreadLocalIntents() {
    // A thread must hand over its intents before it ends; dropping them
    // would leave changes in the data files that no journal section holds.
    fassert(16731, _intents.empty());
}

ThreadLocalIntents& ThreadLocalIntents::forThisThread() {
    if (ThreadLocalIntents* existing = ThreadIntentsSlot::get())
        return *existing;
    ThreadIntentsSlot::reset(std::make_unique<ThreadLocalIntents>());
    return *ThreadIntentsSlot::get();
}

ThreadLocalIntents* ThreadLocalIntents::peekThisThread() {
    return ThreadIntentsSlot::get();
}

void ThreadLocalIntents::push(const WriteIntent& intent) {
    // Set before the range is buffered, so that hasWritten() is already true while the range still
    // sits in this thread's buffer.
    commitJob.setHasWritten();
    // A single merge is enough, since it frees the one slot needed below; the mutex is taken just
    // when nothing merges.
    if (_intents.size() == kMaxIntents && !condense()) {
        mutex::Guard lk(commitJob.groupCommitMutex);
        drain();
    }
    _intents.push_back(intent);
}

bool ThreadLocalIntents::condense() {
    std::sort(_intents.begin(), _intents.end());
    bool merged = false;
    std::size_t i = 0;
    while (i + 1 < _intents.size()) {
        if (_intents[i].overlaps(_intents[i + 1])) {
            // The index stays put after a merge, because the widened range may reach the next
            // neighbour too: [0,8), [8,12) and [10,20) become [0,12) and then [0,20).
            _intents[i].absorb(_intents[i + 1]);
            _intents.erase(_intents.begin() + static_cast<std::ptrdiff_t>(i + 1));
            merged = true;
        } else {
            ++i;
        }
    }
    return merged;
}

void ThreadLocalIntents::drain() {
    for (const WriteIntent& intent : _intents)
        commitJob.noteWrite(intent.start(), static_cast<int>(intent.length()));
    _intents.clear();
}

void CommitJob::noteWrite(void* start, int len) {
    // Repeats leave before they are listed or counted, so they add nothing to the pending bytes.
    if (_recentWrites.check(start, len))
        return;

    _intents.push_back(WriteIntent(start, static_cast<unsigned>(len)));
    if (_intents.size() >= kManyIntents)
        wassertFailed("_intents.size() < 2000000", TELVO_SOURCE_FILE, __LINE__);

    // Coarse on purpose: consecutive declarations on one page count it once.
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(start) & ~(kPageBytes - 1);
    if (page == _lastPageCounted)
        return;
    _lastPageCounted = page;
    // In 64 bits, so that a length near 4 GB cannot round up to nothing.
    const unsigned long long lenBytes = static_cast<unsigned>(len);
    // Rounds up to whole pages: 4097 bytes give (4097 + 4095) / 4096 = 2 pages, so 8192 pending
    // bytes.
    const unsigned long long pages = (lenBytes + kPageBytes - 1) / kPageBytes;
    // A separate load and store suffice because groupCommitMutex serialises the callers; the
    // atomic is there for readers without the mutex.
    const unsigned long long pending = _bytes.load(std::memory_order_relaxed) + pages * kPageBytes;
    _bytes.store(pending, std::memory_order_relaxed);

    if (pending <= kTooMuchUncommittedBytes)
        return;
    ++_complaintCount;
    const unsigned long long now = curTimeMillis64();
    // The first 99 complaints are logged. From the 100th on, one is logged when a minute has
    // passed since the last logged one, but suppressed complaints still raise the count.
    if (_complaintCount >= kComplaintsBeforeThrottle && now - _lastComplaintMillis < kComplaintThrottleMillis)
        return;
    _lastComplaintMillis = now;
    warning() << "DR102 too much data written uncommitted " << pending / 1000000 << "MB";
    if (_complaintCount <= 9 || _complaintCount % 10 == 0)
        logStackTrace();
}

void CommitJob::noteDurOp(std::shared_ptr<DurOp> op) {
    cc().writeHappened();
    mutex::Guard lk(groupCommitMutex);
    // Set under the same mutex as the push, so that a commit resetting the job cannot clear the
    // flag and leave this operation behind.
    setHasWritten();
    _durOps.push_back(std::move(op));
}

void CommitJob::beginCommit() {
    checkLockedForCommit();
    // Taken at the start rather than in notifyCommitted: a thread that begins to wait during the
    // commit may have declared writes this commit does not contain.
    _commitToken = _commitNotify.nextToken();
    _commitCount.fetch_add(1, std::memory_order_release);
    journalStats.current()._commits.fetch_add(1, std::memory_order_relaxed);
}

void CommitJob::notifyCommitted() {
    _commitNotify.notifyAll(_commitToken);
}

void CommitJob::resetAfterCommit() {
    _hasWritten.store(false, std::memory_order_release);
    checkLockedForCommit();
    // Must go together with _intents. A slot surviving the commit would make noteWrite drop a
    // range that the next commit no longer holds.
    _recentWrites.reset();
    _intents.clear();
    _durOps.clear();
    bytesSinceRemap.fetch_add(_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    _bytes.store(0, std::memory_order_relaxed);
}

void checkLockedForCommit() {
    fassert(16110, Lock::isW() || Lock::isR());
}

void makeChunksWritable(void* p, unsigned len) {
    MemoryMappedFile::makeRangeWritable(p, len);
}

void recordWriteIntent(void* p, unsigned len) {
    cc().writeHappened();
    // Comes before buffering, so that a range whose chunks are refused leaves no intent behind.
    makeChunksWritable(p, len);
    if (ThreadIntentsSlot::retired()) {
        // The thread's clean-up has run (static destruction on the main
        // thread at exit): no buffer can be kept, so the intent goes to the
        // commit job at once rather than being lost.
        commitJob.setHasWritten();
        mutex::Guard lk(commitJob.groupCommitMutex);
        commitJob.noteWrite(p, static_cast<int>(len));
        return;
    }
    ThreadLocalIntents::forThisThread().push(WriteIntent(p, len));
}

namespace {

// Out of line, so that the release of every write lock that buffered
// nothing returns before any of the guard's stack is set up.
[[gnu::noinline]] void drainUnderGroupCommitMutex(ThreadLocalIntents& buffer) {
    mutex::Guard lk(commitJob.groupCommitMutex);
    buffer.drain();
}

}  // namespace

void drainThreadIntents() {
    // Peeks instead of calling forThisThread, so that a thread which declared nothing does not get
    // a buffer just by releasing a lock.
    ThreadLocalIntents* const buffer = ThreadLocalIntents::peekThisThread();
    if (buffer && buffer->size() != 0)
        drainUnderGroupCommitMutex(*buffer);
}

}  // namespace telvo::dur
