// The bounds on walks along a B-tree's parent and child links, which are
// read from data files that may be damaged. For the B-tree's own code; a
// guard belongs to one walk on one thread.
#pragma once

#include <algorithm>
#include <string>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

// Counts the buckets one walk along parent links, or along child links,
// meets. A sound walk meets each bucket once at most, and the data files
// hold fewer buckets than their length over a bucket's size; a walk that
// meets more follows links, read from a data file that may be damaged, that
// loop, and would never end: user assertion InvalidLength naming the bucket
// and its data file. No sound tree is as deep as the count at which the
// limit is first read, so a sound walk only counts.
template <int BucketSize>
class BucketWalkGuard {
public:
    // links: "parent" or "child", for the refusal.
    explicit BucketWalkGuard(const char* links) : _links(links) {}

    void count(const DiskLoc& loc) {
        if (++_met > _limit)
            passedLimit(loc);
    }

private:
    static constexpr long long kBucketsBeforeLimitRead = 64;

    [[gnu::noinline]] void passedLimit(const DiskLoc& loc) {
        const ExtentManager& extents = currentExtentManager();
        if (!_limitRead) {
            _limitRead = true;
            // The files hold fewer bytes than one more smallest extent than
            // maxExtentCount does.
            _limit = std::max((extents.maxExtentCount() + 1) * Extent::MinSize / BucketSize,
                              kBucketsBeforeLimitRead);
            if (_met <= _limit)
                return;
        }
        uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket link to " + extents.locationInFile(loc) +
                                                    ": the walk along the " + _links + " links has met more than " +
                                                    std::to_string(_limit) +
                                                    " buckets, more than the data files can hold, so the bucket "
                                                    "links loop");
    }

    const char* const _links;
    long long _met = 0;
    long long _limit = kBucketsBeforeLimitRead;
    bool _limitRead = false;
};

// linkedBucket's refusal: user assertion InvalidLength naming the bucket and
// its data file.
[[noreturn, gnu::noinline]] inline void refuseKeyCount(const DiskLoc& loc, int keyCount) {
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket " + currentExtentManager().locationInFile(loc) +
                                                ": its key count " + std::to_string(keyCount) +
                                                " does not fit the bucket");
}

// The bucket at loc, reached along a link read from a data file that may be
// damaged: bucketAt finds it inside its file, and its key count must fit it
// before a slot is read. (A freed bucket's does not; no sound walk reaches
// one.)
template <class Bucket>
const Bucket* linkedBucket(const DiskLoc& loc) {
    const Bucket* b = Bucket::bucketAt(loc);
    const int keyCount = b->nKeys();
    if (keyCount < 0 || keyCount > Bucket::bodySize() / Bucket::slotSize())
        refuseKeyCount(loc, keyCount);
    return b;
}

}  // namespace telvo
