#include "telvo/db/storage/page_residency.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/processinfo.h"
#include "telvo/foundation/timer.h"
#include "telvo/platform/clock.h"
#include "telvo/platform/memory_map.h"

namespace telvo {

const bool pageResidencyChecksSupported = ProcessInfo::pageResidencyCheckSupported();

namespace residency {

namespace {

constexpr int kClockCheckEvery = 16;
// A thread's cache ages in kAgeMillis; it reads the clock once in this many
// checks, which a scan makes one per record, a few microseconds apart.
constexpr int kThreadCacheClockCheckEvery = 256;
constexpr int kHalfWindow = 5;
constexpr int kThreadCacheBuckets = 32;
constexpr int kWordsPerBucket = 4;
constexpr std::uint64_t kSuperpageMask = ~((std::uint64_t{1} << kSuperpageShift) - 1);
constexpr int kPagesPerRegion = 64;
constexpr long long kFitsInt = 1LL << 30;

// Paces the clock reads of all tables together; only its rough count
// matters.
std::atomic<unsigned> checkCounter{0};

long long secondsNow() {
    return static_cast<long long>(platform::readWallClock().seconds);
}

struct ThreadPageCache {
    std::uint64_t words[kThreadCacheBuckets][kWordsPerBucket];
    long long lastReset;
};

thread_local ThreadPageCache threadCache{};

}  // namespace

// Beside the thread's cache, whose clock reads it paces; zero at the start,
// so that the thread's first check reads the clock.
constinit thread_local ThreadLastPage threadLastPage{};

long long clockMillis() {
    return coarseOrMonotonicMillis();
}

int regionHash(std::uint64_t region) {
    const auto part = [region](int shift, int base) {
        return static_cast<std::uint32_t>(base + ((region >> shift) & 0xffff));
    };
    // Unsigned multiplication wraps like the signed 32-bit product would.
    const std::uint32_t product = part(0, 7) * part(16, 11) * part(32, 13) * part(48, 17);
    return std::abs(static_cast<std::int32_t>(product) % kSliceEntries);
}

void PageSlice::reset() {
    reset(secondsNow());
}

void PageSlice::reset(long long atSeconds) {
    std::memset(_entries, 0, sizeof(_entries));
    _lastReset = atSeconds;
    _claimed = 0;
}

PageSlice::Answer PageSlice::get(std::uint64_t region, int bit, int hash) const {
    if (_claimed == 0)
        return Answer::Absent;
    for (int i = 0; i < kMaxProbes; ++i) {
        const Entry& e = _entries[(hash + i) % kSliceEntries];
        if (e.region == 0)
            return Answer::Absent;
        if (e.region == region)
            return (e.bits & (std::uint64_t{1} << bit)) ? Answer::In : Answer::Out;
    }
    return Answer::Absent;
}

bool PageSlice::mark(std::uint64_t region, int bit, int hash) {
    for (int i = 0; i < kMaxProbes; ++i) {
        Entry& e = _entries[(hash + i) % kSliceEntries];
        if (e.region == 0) {
            e.region = region;
            ++_claimed;
        }
        if (e.region == region) {
            e.bits |= std::uint64_t{1} << bit;
            return true;
        }
    }
    return false;
}

PageHistory::PageHistory() : PageHistory(secondsNow(), clockMillis()) {}

PageHistory::PageHistory(long long resetSeconds, long long rotationMillis) {
    for (PageSlice& slice : _slices)
        slice.reset(resetSeconds);
    _rotationTime = rotationMillis;
}

PageHistory::PageHistory(long long resetSeconds, long long rotationMillis, ZeroedEntries) {
    // The slices' entries and claim counts are zero already; each slice's
    // reset time, at the end of its 16 KB, would cost a page of its own.
    _unwrittenResets = (1u << kSlicesPerHistory) - 1;
    _zeroedResetSeconds = resetSeconds;
    _rotationTime = rotationMillis;
}

PageHistory* PageHistory::makeInZeroedStorage(long long resetSeconds, long long rotationMillis) {
    // A fresh anonymous block, not calloc: calloc clears memory the heap
    // had used before, which faults in every page of the table.
    void* storage = nullptr;
    if (platform::allocateAnonymousBlock(sizeof(PageHistory), alignof(PageHistory), &storage) != 0)
        throw std::bad_alloc();
    return new (storage) PageHistory(resetSeconds, rotationMillis, ZeroedEntries{});
}

void PageHistory::freeZeroedStorage(PageHistory* table) {
    table->~PageHistory();
    (void)platform::freeAnonymousBlock(table, sizeof(PageHistory));
}

void PageHistory::rotate() {
    _current = (_current + 1) % kSlicesPerHistory;
    _slices[_current].reset();
    _claimedSlices &= ~(1u << _current);
    _unwrittenResets &= ~(1u << _current);
    _rotationTime = clockMillis();
}

bool PageHistory::access(std::uint64_t region, int bit, bool halfWindow) {
    const int hash = regionHash(region);
    std::lock_guard<LightMutex> lk(_mutex);
    if (checkCounter.fetch_add(1, std::memory_order_relaxed) % kClockCheckEvery == 0) {
        if (clockMillis() - _rotationTime > kAgeMillis)
            rotate();
    }
    // The slices that hold entries, in the window's order from the current
    // one: bit i stands for slice (_current + i) % kSlicesPerHistory.
    constexpr unsigned kAllSlices = (1u << kSlicesPerHistory) - 1;
    const unsigned fromCurrent =
        ((_claimedSlices >> _current) | (_claimedSlices << (kSlicesPerHistory - _current))) & kAllSlices;
    const int window = halfWindow ? kHalfWindow : kSlicesPerHistory;
    for (unsigned left = fromCurrent & ((1u << window) - 1); left != 0; left &= left - 1) {
        int s = _current + std::countr_zero(left);
        if (s >= kSlicesPerHistory)
            s -= kSlicesPerHistory;
        PageSlice& slice = _slices[s];
        switch (slice.get(region, bit, hash)) {
            case PageSlice::Answer::In:
                return true;
            case PageSlice::Answer::Out:
                slice.mark(region, bit, hash);
                return false;
            case PageSlice::Answer::Absent:
                break;
        }
    }
    if (!_slices[_current].mark(region, bit, hash)) {
        rotate();
        _slices[_current].mark(region, bit, hash);
    }
    noteClaimed(_current);
    return false;
}

void PageHistory::copySlices(PageSlice* out) {
    std::lock_guard<LightMutex> lk(_mutex);
    std::memcpy(static_cast<void*>(out), static_cast<const void*>(_slices), sizeof(_slices));
    for (unsigned left = _unwrittenResets; left != 0; left &= left - 1)
        out[std::countr_zero(left)]._lastReset = _zeroedResetSeconds;
}

namespace {

// A table is 160 KB: the set holds pointers, and a table is made only when
// a region of its hash is first seen. Every table
// ages from the time the set was first asked for, whenever it is made.
struct HistorySet {
    const long long beganSeconds = secondsNow();
    const long long beganMillis = clockMillis();
    std::mutex makeMutex;
};

HistorySet& historySet() {
    static HistorySet* const set = new HistorySet();
    return *set;
}

// The tables made so far, null where none is. Constant-initialized, so that
// finding a made table is one load; only the making of one asks for the set.
constinit std::atomic<PageHistory*> historyTables[kHistories] = {};

[[gnu::noinline]] PageHistory& makePageHistory(int index) {
    HistorySet& set = historySet();
    std::atomic<PageHistory*>& slot = historyTables[index];
    std::lock_guard<std::mutex> lk(set.makeMutex);
    PageHistory* table = slot.load(std::memory_order_relaxed);
    if (!table) {
        table = PageHistory::makeInZeroedStorage(set.beganSeconds, set.beganMillis);
        slot.store(table, std::memory_order_release);
    }
    return *table;
}

}  // namespace

PageHistory& pageHistory(int index) {
    if (PageHistory* table = historyTables[index].load(std::memory_order_acquire)) [[likely]]
        return *table;
    return makePageHistory(index);
}

bool threadPageCacheSeen(std::uintptr_t address) {
    ThreadPageCache& cache = threadCache;
    ThreadLastPage& last = threadLastPage;
    last.page = address >> kPageShift;
    // The check runs before every read of a record field; a clock read on
    // each would cost more than the check itself.
    if (last.checksBeforeClock-- <= 0) {
        last.checksBeforeClock = kThreadCacheClockCheckEvery - 1;
        const long long now = clockMillis();
        if (now - cache.lastReset > kAgeMillis) {
            std::memset(cache.words, 0, sizeof(cache.words));
            cache.lastReset = now;
        }
    }
    std::uint64_t* const bucket = cache.words[(address >> kSuperpageShift) % kThreadCacheBuckets];
    const std::uint64_t bit = std::uint64_t{1} << ((address >> kPageShift) & 15);
    const std::uint64_t superpage = address & kSuperpageMask;
    for (int w = 0; w < kWordsPerBucket; ++w) {
        if ((bucket[w] & kSuperpageMask) == superpage) {
            if (bucket[w] & bit)
                return true;
            bucket[w] |= bit;
            return false;
        }
    }
    for (int w = kWordsPerBucket - 1; w > 0; --w)
        bucket[w] = bucket[w - 1];
    bucket[0] = superpage | bit;
    return false;
}

void appendWorkingSetInfo(BSONObjBuilder& b) {
    const auto scratch = std::make_unique<PageSlice[]>(kSlicesPerHistory);
    Timer timer;
    std::set<std::uint64_t> pages;
    long long newestOldestReset = 0;
    HistorySet& set = historySet();
    for (int t = 0; t < kHistories; ++t) {
        PageHistory* table = historyTables[t].load(std::memory_order_acquire);
        if (!table) {
            newestOldestReset = std::max(newestOldestReset, set.beganSeconds);
            continue;
        }
        table->copySlices(scratch.get());
        long long oldestReset = scratch[0].lastReset();
        for (int s = 0; s < kSlicesPerHistory; ++s) {
            const PageSlice& slice = scratch[s];
            if (slice.lastReset() < oldestReset)
                oldestReset = slice.lastReset();
            for (int i = 0; i < kSliceEntries; ++i) {
                const PageSlice::Entry& e = slice.entry(i);
                if (e.region == 0)
                    continue;
                for (int k = 0; k < kPagesPerRegion; ++k) {
                    if (e.bits & (std::uint64_t{1} << k))
                        pages.insert(e.region * kPagesPerRegion + k);
                }
            }
        }
        if (oldestReset > newestOldestReset)
            newestOldestReset = oldestReset;
    }
    b.append("note", "thisIsAnEstimate");
    const long long pagesInMemory = static_cast<long long>(pages.size());
    if (pagesInMemory < kFitsInt)
        b.append("pagesInMemory", static_cast<int>(pagesInMemory));
    else
        b.append("pagesInMemory", pagesInMemory);
    b.appendFittingNumber("computationTimeMicros", static_cast<long long>(timer.micros()));
    b.append("overSeconds", static_cast<int>(secondsNow() - newestOldestReset));
}

BSONObj workingSetStatus(bool residencyQuerySupported) {
    BSONObjBuilder b;
    if (residencyQuerySupported)
        appendWorkingSetInfo(b);
    else
        b.append("info", "not supported");
    return b.obj();
}

}  // namespace residency

}  // namespace telvo
