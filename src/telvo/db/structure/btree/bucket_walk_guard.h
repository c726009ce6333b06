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

// The refusal of a walk whose count passed limit at loc: user assertion
// InvalidLength naming loc and its data file. links: the guard's own text.
using WalkRefusal = void (*)(const ExtentManager& extents, const DiskLoc& loc, long long limit, const char* links);

// Counts the units of UnitSize bytes one walk over links read from a data
// file meets. A sound walk meets each unit once at most, and the data files
// hold fewer units than their length over UnitSize; a walk that meets more
// follows links, read from a data file that may be damaged, that loop, and
// would never end: it is refused. The files' length is read, once, only
// when the count first passes floor.
template <int UnitSize>
class WalkGuard {
public:
    WalkGuard(WalkRefusal refusal, const char* links, long long floor)
        : _refusal(refusal), _links(links), _limit(floor) {}

    void count(const DiskLoc& loc) {
        if (++_met > _limit)
            passedLimit(loc);
    }
    // The walk starts anew.
    void restart() {
        _met = 0;
    }

private:
    [[gnu::noinline]] void passedLimit(const DiskLoc& loc) {
        const ExtentManager& extents = currentExtentManager();
        if (!_limitRead) {
            _limitRead = true;
            // The files hold fewer bytes than one more smallest extent than
            // maxExtentCount does.
            _limit = std::max((extents.maxExtentCount() + 1) * Extent::MinSize / UnitSize, _limit);
            if (_met <= _limit)
                return;
        }
        _refusal(extents, loc, _limit, _links);
    }

    const WalkRefusal _refusal;
    const char* const _links;
    long long _met = 0;
    long long _limit;
    bool _limitRead = false;
};

[[noreturn, gnu::noinline]] inline void refuseLoopingLinks(const ExtentManager& extents, const DiskLoc& loc,
                                                           long long limit, const char* links) {
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket link to " + extents.locationInFile(loc) +
                                                ": the walk along the " + links + " links has met more than " +
                                                std::to_string(limit) +
                                                " buckets, more than the data files can hold, so the bucket "
                                                "links loop");
}

// Counts the buckets one walk along parent links, or along child links,
// meets, each of which a sound walk meets once at most. No sound tree is as
// deep as the count at which the limit is first read, so a sound walk only
// counts.
template <int BucketSize>
class BucketWalkGuard : public WalkGuard<BucketSize> {
public:
    // links: "parent" or "child", for the refusal.
    explicit BucketWalkGuard(const char* links) : WalkGuard<BucketSize>(refuseLoopingLinks, links, 64) {}
};

[[noreturn, gnu::noinline]] inline void refuseScanLeadingBack(const ExtentManager& extents, const DiskLoc& loc,
                                                              long long limit, const char*) {
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket link to " + extents.locationInFile(loc) +
                                                ": the scan has taken more than " + std::to_string(limit) +
                                                " steps since its last seek, more than the data files hold "
                                                "entries, so the bucket links lead back to entries it passed");
}

// The refusal of a scan that landed, where a skip ended or a step entered
// the bucket at loc, on its key keyOffset, at or behind the entry at which
// it last landed: user assertion InvalidLength naming the bucket and its
// data file.
[[noreturn, gnu::noinline]] inline void refuseLandingBehind(const ExtentManager& extents, const DiskLoc& loc,
                                                            int keyOffset) {
    uassertFailed(ErrorCode::InvalidLength,
                  "bad B-tree bucket " + extents.locationInFile(loc) + ": the scan came to its key " +
                      std::to_string(keyOffset) +
                      ", at or behind the entry at which it last skipped or stepped into a bucket, so its keys "
                      "are out of order or the bucket links lead back to entries it passed");
}

// The refusal of a walk that came, in its direction, from the entry at key
// position fromOffset of the bucket at loc to the one at toOffset, which
// does not lie past it in (key, record location) order: user assertion
// InvalidLength naming the bucket and its data file.
[[noreturn, gnu::noinline]] inline void refuseKeysOutOfOrder(const ExtentManager& extents, const DiskLoc& loc,
                                                             int fromOffset, int toOffset) {
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket " + extents.locationInFile(loc) + ": its key " +
                                                std::to_string(toOffset) + " lies at or behind its key " +
                                                std::to_string(fromOffset) +
                                                " in the scan's direction, so its keys are out of order");
}

// The refusal of a step or a skip from the entry at key position
// fromOffset of the bucket at from to the entry at keyOffset of the bucket
// at loc, which does not lie past it: user assertion InvalidLength naming
// the bucket moved to and its data file.
[[noreturn, gnu::noinline]] inline void refuseMoveBehind(const ExtentManager& extents, const DiskLoc& loc,
                                                         int keyOffset, const DiskLoc& from, int fromOffset) {
    uassertFailed(ErrorCode::InvalidLength,
                  "bad B-tree bucket " + extents.locationInFile(loc) + ": the scan moved to its key " +
                      std::to_string(keyOffset) + " from key " + std::to_string(fromOffset) + " of bucket " +
                      from.toString() +
                      ", which lies past it in the scan's direction, so the keys are out of order or the bucket "
                      "links lead back to entries it passed");
}

// Counts the steps one scan takes from entry to entry between two points at
// which writes may happen (a seek, a restore after a yield: restart). A
// sound scan steps onto each entry once at most, and the data files hold
// fewer entries than their length over the smallest key slot of either
// bucket version; a scan that steps further follows links that lead back to
// entries it has passed. Each single step is bounded by BucketWalkGuard;
// this bounds their sum.
inline constexpr int kSmallestKeySlotSize = 16;

class BucketScanGuard : public WalkGuard<kSmallestKeySlotSize> {
public:
    BucketScanGuard() : WalkGuard<kSmallestKeySlotSize>(refuseScanLeadingBack, nullptr, 1024) {}
};

// withFittingKeyCount's refusal: user assertion InvalidLength naming the
// bucket and its data file.
[[noreturn, gnu::noinline]] inline void refuseKeyCount(const DiskLoc& loc, int keyCount) {
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket " + currentExtentManager().locationInFile(loc) +
                                                ": its key count " + std::to_string(keyCount) +
                                                " does not fit the bucket");
}

// b, the bucket at loc, found inside its file, whose key count must fit it
// before a slot is read: a walk's first bucket (a tree's head, whose
// location the catalog holds) and every bucket it reaches along a link.
// (A freed bucket's count does not fit; no sound walk reaches one.)
template <class Bucket>
const Bucket* withFittingKeyCount(const Bucket* b, const DiskLoc& loc) {
    const int keyCount = b->nKeys();
    if (keyCount < 0 || keyCount > Bucket::bodySize() / Bucket::slotSize())
        refuseKeyCount(loc, keyCount);
    return b;
}

// The bucket at loc, reached along a link read from a data file that may be
// damaged: bucketAt finds it inside its file, and its key count must fit it.
template <class Bucket>
const Bucket* linkedBucket(const DiskLoc& loc) {
    return withFittingKeyCount(Bucket::bucketAt(loc), loc);
}
// linkedBucket in the files of extents, the current extent manager.
template <class Bucket>
const Bucket* linkedBucket(const ExtentManager& extents, const DiskLoc& loc) {
    return withFittingKeyCount(Bucket::bucketAt(extents, loc), loc);
}

}  // namespace telvo
