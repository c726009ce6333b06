// The size buckets of a collection's deleted-record lists: free blocks are
// kept in 19 lists by size, and record sizes are rounded to these sizes for
// collections that ask for power-of-two allocation. Constant tables; safe
// from any thread.
#pragma once

namespace telvo {

constexpr int Buckets = 19;
constexpr int MaxBucket = Buckets - 1;

// 32, 64, ... 4 MB, then 16 MB (8 MB is not a bucket size).
extern const int bucketSizes[Buckets];

// The first bucket whose size is strictly greater than n; MaxBucket when
// none is.
int bucketFor(int n);

// The size of bucketFor(n), strictly greater than n; past the last bucket,
// the next multiple of 1 MB above n.
int roundUpToBucketSize(int n);

}  // namespace telvo
