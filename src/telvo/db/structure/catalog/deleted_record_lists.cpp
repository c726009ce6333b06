// The deleted-record lists of a collection and the allocation of record
// space from them: members of NamespaceDetails kept beside the bucket
// tables they work over.
#include "telvo/db/structure/catalog/deleted_record_lists.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/free_chain_walk_guard.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"

namespace telvo {

const int bucketSizes[Buckets] = {
    32,        64,        128,       256,       512,        1024,       2048,
    4096,      8192,      16384,     32768,     65536,      131072,     262144,
    524288,    1048576,   2097152,   4194304,   16777216,
};

namespace {

// From this size on the allocation quantum stays at 256 KB.
constexpr int kLargeQuantumFrom = 4 * 1024 * 1024;
constexpr int kLargeQuantum = 256 * 1024;
constexpr int kQuantaPerBucket = 16;
// A remainder smaller than this is left with the record rather than split
// off: it could hold no record of its own.
constexpr int kMinSplitRemainder = 24;
// The search looks at this many entries of one bucket before it moves on
// (the last bucket excepted) ...
constexpr int kMaxChainPerBucket = 30;
// ... and, once it has a fit, at most this many entries more, less one.
constexpr int kExtraEntriesAfterFit = 5;
// Locations with file numbers this large cannot be real.
constexpr int kMaxPlausibleFileNumber = 100000;
// The first data bytes of a freed region are overwritten with this, so
// that a stale pointer into it reads obvious garbage.
constexpr unsigned kFreedDataMarker = 0xEEEEEEEE;
constexpr unsigned kFreedRegionDeclaration = Record::HeaderSize + sizeof(kFreedDataMarker);
// reportCappedNoRoom logs only for its first calls in the process.
constexpr int kCappedNoRoomReports = 7;
constexpr int kMinFractionOfLastExtent = 5;

std::atomic<int> cappedNoRoomReports{0};

// Records of normal namespaces are quantized; index buckets ('$' in the
// name) are not, except the master/slave oplog's.
bool isNormal(StringData ns) {
    return ns.find('$') == StringData::npos || ns == "local.oplog.$main";
}

}  // namespace

FreeListSearchMetrics& freeListSearchMetrics() {
    static FreeListSearchMetrics metrics;
    return metrics;
}

int bucketFor(int n) {
    // Below the last bucket the sizes are 32 << b, which exceeds an n of 32
    // or more exactly when b is at least n's bit width less five.
    if (n < 32)
        return 0;
    return std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(n))) - 5, MaxBucket);
}

int roundUpToAllocationQuantum(int n) {
    const int quantum = n >= kLargeQuantumFrom ? kLargeQuantum : bucketSizes[bucketFor(n)] / kQuantaPerBucket;
    if (n % quantum == 0)
        return n;
    // In unsigned arithmetic: a sum past INT_MAX wraps to a negative int,
    // which the check below catches.
    const int rounded =
        static_cast<int>((static_cast<std::uint32_t>(n) | static_cast<std::uint32_t>(quantum - 1)) + 1u);
    fassert(16484, rounded >= n);
    return rounded;
}

int roundUpToBucketSize(int n) {
    const int bucket = bucketFor(n);
    if (bucket == MaxBucket)
        return (n | 0xFFFFF) + 1;
    return bucketSizes[bucket];
}

DiskLoc NamespaceDetails::alloc(CappedDocuments* collection, StringData ns, int len, Record** record) {
    CurrentLocations at;
    return alloc(at, collection, ns, len, record);
}

DiskLoc NamespaceDetails::alloc(
    CurrentLocations& at, CappedDocuments* collection, StringData ns, int len, Record** record) {
    invariant(!isCapped() || collection);
    len = (len + 3) & ~3;

    // A capped allocation hands over the record it found and the link to the
    // cap extent's free records, which nothing has moved since.
    const CappedAllocation capped = isCapped() ? cappedAlloc(at, *collection, ns, len) : CappedAllocation();
    DeletedRecord* found = nullptr;
    const DiskLoc loc = isCapped() ? capped.loc : allocFromDeletedLists(at, len, false, &found);
    if (loc.isNull())
        return loc;

    DeletedRecord* r = capped.record ? capped.record : found;
    if (record)
        *record = reinterpret_cast<Record*>(r);
    const int regionLen = r->lengthWithHeaders();
    if (!(r->extentOfs() < loc.getOfs()))
        verifyFailed("r->extentOfs() < loc.getOfs()", TELVO_SOURCE_FILE, __LINE__);

    int left = regionLen - len;
    if (!isCapped()) {
        if (left < kMinSplitRemainder || left < (len >> 3))
            return loc;
        if (isNormal(ns)) {
            len = std::min(regionLen, roundUpToAllocationQuantum(len));
            left = regionLen - len;
            if (left < kMinSplitRemainder)
                return loc;
        }
    } else if (left <= 0) {
        return loc;
    }

    *getDur().writing(&r->lengthWithHeaders()) = len;
    DiskLoc newDelLoc = loc;
    newDelLoc.inc(len);
    DeletedRecord* newDel = getDur().writing(at.drec(newDelLoc));
    newDel->extentOfs() = r->extentOfs();
    newDel->lengthWithHeaders() = left;
    newDel->nextDeleted().Null();
    // addDeletedRecord's road for a capped collection, which cappedAlloc has
    // left in the ring layout with extents no longer being added.
    if (capped.capExtentFirstLink)
        pushCapExtentFreeRecord(*capped.capExtentFirstLink, newDel, newDelLoc);
    else
        addDeletedRecord(at, newDel, newDelLoc);
    return loc;
}

DiskLoc NamespaceDetails::allocFromDeletedLists(int len, bool peekOnly) {
    CurrentLocations at;
    return allocFromDeletedLists(at, len, peekOnly, nullptr);
}

DiskLoc NamespaceDetails::allocFromDeletedLists(CurrentLocations& at, int len, bool peekOnly,
                                                DeletedRecord** region) {
    FreeListSearchMetrics& metrics = freeListSearchMetrics();
    metrics.requests.fetch_add(1);

    int b = bucketFor(len);
    DiskLoc cur = _deletedList[b];
    DiskLoc* prev = &_deletedList[b];
    DiskLoc bestmatch;
    DeletedRecord* bestRecord = nullptr;
    DiskLoc* bestprev = nullptr;
    int bestmatchlen = INT_MAX;
    int extra = kExtraEntriesAfterFit;
    int chain = 0;
    // The search's counts reach the shared metrics once, when it ends: each
    // atomic addition waits for the stores before it, which here are the
    // caller's writes to mapped pages.
    long long bucketsExhausted = 0;
    long long entriesScanned = 0;
    const auto publishCounts = [&] {
        if (bucketsExhausted != 0)
            metrics.bucketExhausted.fetch_add(bucketsExhausted);
        metrics.scanned.fetch_add(entriesScanned);
    };
    const auto haveFit = [&] { return bestmatchlen < INT_MAX; };
    FreeChainWalkGuard lastBucketWalk(MaxBucket);

    for (;;) {
        const bool badFile = !cur.isNull() && (cur.a() < DiskLoc::NullFileNumber || cur.a() >= kMaxPlausibleFileNumber);
        if (badFile || cur.getOfs() < 0) {
            logWithContext() << "Deleted record list corrupted in bucket " << b << ", link number " << chain
                             << ", invalid link is " << cur.toString() << ", throwing Fatal Assertion";
            fassertFailed(16469);
        }
        if (cur.isNull()) {
            if (haveFit())
                break;
            if (chain > 0)
                ++bucketsExhausted;
            // The empty lists above are passed over in one tight loop, each
            // counted as the loop below would count it; a head that is null
            // with a negative offset is left to the check above.
            while (b < MaxBucket && _deletedList[b + 1].isNull() && _deletedList[b + 1].getOfs() >= 0) {
                ++b;
                if (chain > 0)
                    ++bucketsExhausted;
            }
            if (++b > MaxBucket) {
                entriesScanned += chain + 1;
                publishCounts();
                return DiskLoc();
            }
            cur = _deletedList[b];
            prev = &_deletedList[b];
            continue;
        }

        DeletedRecord* d = at.drec(cur);
        const int dlen = d->lengthWithHeaders();
        if (dlen >= len && dlen < bestmatchlen) {
            bestmatch = cur;
            bestRecord = d;
            bestprev = prev;
            bestmatchlen = dlen;
            if (dlen == len)
                break;
        }
        if (haveFit() && --extra <= 0)
            break;
        if (++chain > kMaxChainPerBucket && b < MaxBucket) {
            // Long lists of small regions are not searched to their end; the
            // next bucket's regions are all large enough.
            entriesScanned += chain;
            chain = 0;
            cur.Null();
            continue;
        }
        // The last list is searched to its end, which links that loop
        // would never reach.
        if (b == MaxBucket)
            lastBucketWalk.count(cur);
        prev = &d->nextDeleted();
        cur = d->nextDeleted();
    }

    if (!peekOnly) {
        DeletedRecord* bmr = bestRecord;
        *getDur().writing(bestprev) = bmr->nextDeleted();
        getDur().writing(&bmr->nextDeleted())->setInvalid();
        if (!(bmr->extentOfs() < bestmatch.getOfs()))
            verifyFailed("bmr->extentOfs() < bestmatch.getOfs()", TELVO_SOURCE_FILE, __LINE__);
    }
    entriesScanned += chain + 1;
    publishCounts();
    if (region)
        *region = bestRecord;
    return bestmatch;
}

void NamespaceDetails::addDeletedRecord(DeletedRecord* d, const DiskLoc& dloc) {
    CurrentLocations at;
    addDeletedRecord(at, d, dloc);
}

void NamespaceDetails::addDeletedRecord(CurrentLocations& at, DeletedRecord* d, const DiskLoc& dloc) {
    if (!isCapped()) {
        markFreed(d);
        const int b = bucketFor(d->lengthWithHeaders());
        d->nextDeleted() = _deletedList[b];
        *getDur().writing(&_deletedList[b]) = dloc;
        return;
    }

    migrateOldCappedLayout();
    if (!cappedLastDelRecLastExtent().isValid()) {
        // Extents are still being added: the chain stays in extent order by
        // growing at its end. The walk to the end, over links of the data
        // file, comes before any write, so that a chain whose links loop is
        // refused with d still outside it.
        const DiskLoc last = _deletedList[0].isNull() ? DiskLoc() : lastCappedFreeRecord(at);
        markFreed(d);
        d->nextDeleted().Null();
        if (last.isNull()) {
            *getDur().writing(&_deletedList[0]) = dloc;
            return;
        }
        *getDur().writing(&at.drec(last)->nextDeleted()) = dloc;
        return;
    }
    pushCapExtentFreeRecord(firstDeletedInCapExtent(at), d, dloc);
}

void NamespaceDetails::markFreed(DeletedRecord* d) {
    char* region = static_cast<char*>(getDur().writingPtr(d, kFreedRegionDeclaration));
    std::memcpy(region + Record::HeaderSize, &kFreedDataMarker, sizeof(kFreedDataMarker));
}

void NamespaceDetails::pushCapExtentFreeRecord(DiskLoc& capExtentFirstLink, DeletedRecord* d, const DiskLoc& dloc) {
    markFreed(d);
    d->nextDeleted() = capExtentFirstLink;
    *getDur().writing(&capExtentFirstLink) = dloc;
}

void NamespaceDetails::clearDeletedLists() {
    for (DiskLoc& head : _deletedList)
        getDur().writing(&head)->Null();
}

void NamespaceDetails::setCapExtent(const DiskLoc& loc) {
    *getDur().writing(&_capExtent) = loc;
}

const Extent* NamespaceDetails::chainedExtent(const ExtentManager& extents, const DiskLoc& loc,
                                              const DiskLoc& linkedFrom, StringData ns) {
    const auto refuse = [&](const std::string& problem) {
        uassertFailed(ErrorCode::InvalidLength,
                      "bad extent link in " +
                          (linkedFrom.isNull() ? std::string("the namespace entry")
                                               : "the extent at " + extents.locationInFile(linkedFrom)) +
                          " of " + ns.toString() + ": " + problem);
    };
    if (loc.isNull())
        refuse("the chain of extents ends there, before its last extent");
    const Status fileOpen = extents.checkedBytesAt(DiskLoc(loc.a(), DataFileHeader::HeaderSize), 0).getStatus();
    if (!fileOpen.isOK())
        refuse(fileOpen.reason());
    const Extent* extent = extents.getExtent(loc, false);
    if (!extent->isOk())
        refuse("no extent signature at " + extents.locationInFile(loc));
    return extent;
}

void NamespaceDetails::reportCappedNoRoom(StringData ns, int len) {
    if (cappedNoRoomReports.fetch_add(1) < kCappedNoRoomReports) {
        log() << "couldn't make room for new record (len: " << len << ") in capped ns " << ns << '\n';
        // The listing follows extent links of a data file that may be
        // damaged: past as many extents as the files can hold they loop, and
        // it stops there; a link to no extent is refused as chainedExtent
        // refuses it.
        const ExtentManager& extents = currentExtentManager();
        const long long maxExtents = extents.maxExtentCount();
        long long i = 0;
        DiskLoc linkedFrom;
        for (DiskLoc e = _firstExtent; !e.isNull(); ++i) {
            if (i >= maxExtents) {
                log() << "  bad extent link to " << extents.locationInFile(e)
                      << ": the listing has met more than " << maxExtents
                      << " extents, more than the data files can hold, so the extent links loop; it stops here\n";
                break;
            }
            const Extent* x = chainedExtent(extents, e, linkedFrom, ns);
            log() << "  Extent " << i;
            if (e == _capExtent)
                log() << " (capExtent)";
            log() << '\n';
            log() << "    magic: " << integerToHex(x->magic) << " extent->ns: " << x->nsDiagnostic.toString() << '\n';
            log() << "    fr: " << x->firstRecord.toString() << " lr: " << x->lastRecord.toString()
                  << " extent->len: " << x->length << '\n';
            linkedFrom = e;
            e = x->xnext;
        }
    }
    if (!(static_cast<long long>(len) * kMinFractionOfLastExtent > _lastExtentSize))
        verifyFailed("len * 5 > _lastExtentSize", TELVO_SOURCE_FILE, __LINE__);
}

}  // namespace telvo
