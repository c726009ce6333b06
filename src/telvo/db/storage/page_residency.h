// Page residency estimates: whether the 4 KB memory page of an address is
// likely in memory, so that a record's fields are not read under a
// database lock when that would mean a disk read.
//
// Two layers remember the pages seen recently. A ThreadPageCache per thread
// (1 KB, no lock) remembers superpages of 16 pages. 128 PageHistory tables,
// chosen by a hash of the 256 KB region of 64 pages, each keep 10 slices of
// 1024 regions with a bit per page; slices age by rotation, when the table
// last rotated more than 90 seconds ago or when a new region finds no room.
// Each table has its own lock and is made on its first use; the working-set
// report holds one lock at a time.
//
// Both age on the listener's coarse clock, or on the cycle counter (the
// platform's cheap stand-in for the monotonic clock) where no listener
// measures time (always, in a program that serves no connections), so that
// histories age in every program. The clock is read on one check in 16: by
// the tables together, and by each thread's cache.
#pragma once

#include <cstdint>

#include "telvo/bson/bsonobj.h"
#include "telvo/util/concurrency/light_mutex.h"

namespace telvo {

class BSONObjBuilder;

namespace residency {

constexpr int kPageShift = 12;
constexpr int kRegionShift = 18;  // 64 pages of 4 KB
constexpr int kSuperpageShift = 16;  // 16 pages
constexpr int kSliceEntries = 1024;
constexpr int kSlicesPerHistory = 10;
constexpr int kHistories = 128;
constexpr int kMaxProbes = 20;
constexpr long long kAgeMillis = 90000;

// The residency clock in milliseconds.
long long clockMillis();

// 0..1023: the product (7 + bits 0-15) (11 + bits 16-31) (13 + bits 32-47)
// (17 + bits 48-63) of the region in wrapping signed 32-bit arithmetic, its
// remainder by 1024 with the product's sign, made positive.
int regionHash(std::uint64_t region);
inline int pageHistoryIndex(std::uint64_t region) {
    return regionHash(region) % kHistories;
}

class PageSlice {
public:
    enum class Answer { Absent, In, Out };

    struct Entry {
        std::uint64_t region;  // 0: empty
        std::uint64_t bits;    // bit k: page k of the region was marked
    };

    // All entries empty; the reset time becomes now (seconds since 1970),
    // or the time given.
    void reset();
    void reset(long long atSeconds);
    // Probes at most 20 entries from the region's hash.
    Answer get(std::uint64_t region, int bit, int hash) const;
    // Marks the page, claiming an empty entry for a new region; false when
    // the 20 entries of its chain belong to other regions.
    bool mark(std::uint64_t region, int bit, int hash);

    long long lastReset() const {
        return _lastReset;
    }
    const Entry& entry(int i) const {
        return _entries[i];
    }

private:
    friend class PageHistory;

    Entry _entries[kSliceEntries];
    long long _lastReset;
    // Entries claimed since the reset: a slice that has none answers Absent
    // without reading its entries, which would fault in pages that nothing
    // wrote. It lies beside the reset time, in the page written with it.
    int _claimed;
};

class PageHistory {
public:
    PageHistory();
    // A table as if made at those times: its slices reset at resetSeconds
    // (seconds since 1970), its last rotation at rotationMillis (the
    // residency clock).
    PageHistory(long long resetSeconds, long long rotationMillis);

    // The same table, made in a fresh anonymous block of memory of its own:
    // its entries are empty already, and its slices' reset times are kept
    // beside the table's own fields until a slice is reset, so that making
    // it writes one page, not all 160 KB. The process's tables are
    // never freed; freeZeroedStorage frees one (for tests).
    static PageHistory* makeInZeroedStorage(long long resetSeconds, long long rotationMillis);
    static void freeZeroedStorage(PageHistory* table);

    // True when the page is known resident. Otherwise the page is marked
    // (in the slice that knew its region, else in the current slice) and
    // the answer is false. The half window consults the slices current to
    // current + 4 only.
    bool access(std::uint64_t region, int bit, bool halfWindow);

    // Copies the slices out under the lock.
    void copySlices(PageSlice* out);

    int currentSlice() const {
        return _current;
    }

private:
    struct ZeroedEntries {};
    PageHistory(long long resetSeconds, long long rotationMillis, ZeroedEntries);

    void rotate();
    // Notes that slice s holds entries (every mark leaves it so).
    void noteClaimed(int s) {
        _claimedSlices |= 1u << s;
    }

    // Taken on every access that the thread's cache does not answer: free,
    // it costs one atomic instruction to take and one to give back.
    LightMutex _mutex;
    int _current = 0;
    long long _rotationTime = 0;
    // Bit s: slice s has claimed entries since its reset. The others answer
    // Absent for every region, so an access passes over them unread.
    unsigned _claimedSlices = 0;
    // Bit s: slice s has not been reset since the table was made in zeroed
    // storage; its reset time is then _zeroedResetSeconds, not its own.
    unsigned _unwrittenResets = 0;
    long long _zeroedResetSeconds = 0;
    PageSlice _slices[kSlicesPerHistory];
};

// Table `index` (0..127) of the process's 128, each made on its own first
// use and never freed, so a process that looks at few regions holds few
// tables. A table not made yet counts as one made when the first table was
// asked for, with nothing marked.
PageHistory& pageHistory(int index);
inline PageHistory& pageHistoryOf(std::uint64_t region) {
    return pageHistory(pageHistoryIndex(region));
}

// Whether the calling thread saw the address's page lately; marks it seen.
bool threadPageCacheSeen(std::uintptr_t address);

// The page (address >> kPageShift) of the calling thread's last cache check
// and the checks left before its cache next reads the clock. Every check
// leaves its page marked seen, and only a clock read or a check of another
// superpage can unmark it: a check of the same page before the clock's turn
// is answered here, as the cache would answer it, in a few instructions.
struct ThreadLastPage {
    std::uintptr_t page;
    int checksBeforeClock;
};
extern constinit thread_local ThreadLastPage threadLastPage;

// threadPageCacheSeen's answer and marking, the last page's answered in line.
inline bool threadPageCacheSeenQuickly(std::uintptr_t address) {
    ThreadLastPage& last = threadLastPage;
    if (last.page == (address >> kPageShift) && last.checksBeforeClock > 0) [[likely]] {
        --last.checksBeforeClock;
        return true;
    }
    return threadPageCacheSeen(address);
}

// The working-set report: "note", "pagesInMemory" (distinct pages marked in
// any slice), "computationTimeMicros" and "overSeconds".
void appendWorkingSetInfo(BSONObjBuilder& b);

// The "workingSet" server-status document: the working-set report, or
// {info: "not supported"} where the operating system answers no residency
// query.
BSONObj workingSetStatus(bool residencyQuerySupported);

}  // namespace residency

// The operating system answers residency queries on this platform.
extern const bool pageResidencyChecksSupported;

}  // namespace telvo
