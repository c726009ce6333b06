#include "telvo/db/structure/catalog/deleted_record_lists.h"

namespace telvo {

const int bucketSizes[Buckets] = {
    32,        64,        128,       256,       512,        1024,       2048,
    4096,      8192,      16384,     32768,     65536,      131072,     262144,
    524288,    1048576,   2097152,   4194304,   16777216,
};

int bucketFor(int n) {
    for (int b = 0; b < MaxBucket; ++b) {
        if (bucketSizes[b] > n)
            return b;
    }
    return MaxBucket;
}

int roundUpToBucketSize(int n) {
    const int bucket = bucketFor(n);
    if (bucket == MaxBucket)
        return (n | 0xFFFFF) + 1;
    return bucketSizes[bucket];
}

}  // namespace telvo
