// The size buckets of a collection's deleted-record lists and the rounding
// rules for record sizes. A collection's free space inside its extents is
// kept in 19 lists of free blocks by size; the allocation over them is a
// part of NamespaceDetails (alloc, allocFromDeletedLists, addDeletedRecord,
// clearDeletedLists), implemented beside these tables and run under the
// database's write lock.
//
// The tables and rounding functions are constants, safe from any thread.
// The search counters are process-wide atomics, read by server status.
#pragma once

#include <atomic>

namespace telvo {

constexpr int Buckets = 19;
constexpr int MaxBucket = Buckets - 1;

// 32, 64, ... 4 MB, then 16 MB (8 MB is not a bucket size).
extern const int bucketSizes[Buckets];

// The first bucket whose size is strictly greater than n; MaxBucket when
// none is.
int bucketFor(int n);

// n rounded up to a multiple of its bucket's size / 16 (256 KB from 4 MB
// on); ends the process (16484) when that overflows.
int roundUpToAllocationQuantum(int n);

// The size of bucketFor(n), strictly greater than n; past the last bucket,
// the next multiple of 1 MB above n.
int roundUpToBucketSize(int n);

// The counters of the deleted-list search, published as the server-status
// metrics "storage.freelist.search.requests", ".bucketExhausted" and
// ".scanned".
struct FreeListSearchMetrics {
    // Searches started.
    std::atomic<long long> requests{0};
    // Buckets left after at least one unsuitable entry had been examined.
    std::atomic<long long> bucketExhausted{0};
    // List entries examined.
    std::atomic<long long> scanned{0};
};

FreeListSearchMetrics& freeListSearchMetrics();

}  // namespace telvo
