// The capped side of a collection's catalog entry: the extents form a ring,
// every free record lies on one chain (list 0) ordered by extent in ring
// order, and allocation happens in the cap extent, deleting that extent's
// oldest documents when it has no room left.
#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/capped_documents.h"
#include "telvo/db/structure/catalog/free_chain_walk_guard.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

// A capped allocation always leaves the rest of the record it takes on the
// chain, so that every extent allocated from keeps a free record.
constexpr int kMinCappedRemainder = 24;
constexpr int kMaxCappedLength = 400000000;
constexpr int kMinCappedPasses = 5000;
constexpr int kBytesPerPass = 30;

// The extent that holds the free record at loc: its file, its extent offset.
DiskLoc extentLocOfDeleted(CurrentLocations& at, const DiskLoc& loc) {
    return DiskLoc(loc.a(), at.drec(loc)->extentOfs());
}

}  // namespace

Extent* NamespaceDetails::theCapExtent() const {
    CurrentLocations at;
    return theCapExtent(at);
}

Extent* NamespaceDetails::theCapExtent(CurrentLocations& at) const {
    return at.ext(_capExtent);
}

bool NamespaceDetails::isInCapExtent(const DiskLoc& dl) const {
    CurrentLocations at;
    return isInCapExtent(at, dl);
}

bool NamespaceDetails::isInCapExtent(CurrentLocations& at, const DiskLoc& dl) const {
    verify(!dl.isNull());
    return extentLocOfDeleted(at, dl) == _capExtent;
}

bool NamespaceDetails::nextDeletedIsInCapExtent(const DiskLoc& dl) const {
    CurrentLocations at;
    return nextDeletedIsInCapExtent(at, dl);
}

bool NamespaceDetails::nextDeletedIsInCapExtent(CurrentLocations& at, const DiskLoc& dl) const {
    verify(!dl.isNull());
    const DiskLoc next = at.drec(dl)->nextDeleted();
    return !next.isNull() && isInCapExtent(at, next);
}

DiskLoc& NamespaceDetails::firstDeletedInCapExtent() {
    CurrentLocations at;
    return firstDeletedInCapExtent(at);
}

DiskLoc& NamespaceDetails::firstDeletedInCapExtent(CurrentLocations& at) {
    if (cappedLastDelRecLastExtent().isNull())
        return _deletedList[0];
    return at.drec(cappedLastDelRecLastExtent())->nextDeleted();
}

// In line in cappedAlloc, their one caller, which every capped insert runs.
[[gnu::always_inline]] inline NamespaceDetails::CappedAllocation NamespaceDetails::allocFromCapExtent(
    CurrentLocations& at, int len) {
    // Every capped insert walks here: each free record is looked up once,
    // and its extent, length and link are read through that one pointer;
    // link is the one that leads to the record the walk is at.
    DiskLoc* const capExtentFirstLink = &firstDeletedInCapExtent(at);
    DiskLoc* link = capExtentFirstLink;
    DiskLoc ret;
    DeletedRecord* taken = nullptr;
    FreeChainWalkGuard walk(at, _capExtent);
    for (DiskLoc i = *link; !i.isNull();) {
        DeletedRecord* const d = at.drec(i);
        if (DiskLoc(i.a(), d->extentOfs()) != _capExtent)
            break;
        walk.count(i);
        if (d->lengthWithHeaders() >= len + kMinCappedRemainder) {
            ret = i;
            taken = d;
            break;
        }
        link = &d->nextDeleted();
        i = *link;
    }
    if (ret.isNull())
        return CappedAllocation();
    return takeCapExtentFreeRecord({ret, taken, link, capExtentFirstLink});
}

[[gnu::always_inline]] inline NamespaceDetails::CappedAllocation NamespaceDetails::takeCapExtentFreeRecord(
    const CapExtentFit& fit) {
    *getDur().writing(fit.link) = fit.record->nextDeleted();
    getDur().writing(&fit.record->nextDeleted())->setInvalid();
    verify(fit.record->extentOfs() < fit.loc.getOfs());
    return {fit.loc, fit.record, fit.capExtentFirstLink};
}

DiskLoc NamespaceDetails::cappedAlloc(CappedDocuments& collection, StringData ns, int len) {
    CurrentLocations at;
    return cappedAlloc(at, collection, ns, len).loc;
}

NamespaceDetails::CappedAllocation NamespaceDetails::cappedAlloc(CurrentLocations& at,
                                                                 CappedDocuments& collection,
                                                                 StringData ns,
                                                                 int len) {
    migrateOldCappedLayout();
    // Every capped insert comes here: the cap extent is looked up once for
    // the checks before the loop, which serves the first pass too, and once
    // for each later pass's. Until the first pass moves the cap extent or
    // deletes from it, nothing has written the extent since that lookup
    // checked it (a walk that finds no room writes nothing), so a lookup
    // again would find the same extent and pass the same checks.
    const Extent* const capAtStart = theCapExtent(at);
    if (len > capAtStart->length) [[unlikely]] {
        const long long storageSize = collection.cappedStorageSize();
        uassert(16328,
                "document is larger than capped size " + std::to_string(len) + " > " + std::to_string(storageSize),
                len <= storageSize);
    }

    // Extents are no longer being added once the collection allocates.
    if (!cappedLastDelRecLastExtent().isValid()) [[unlikely]]
        getDur().writing(&_deletedList[1])->Null();

    verify(len < kMaxCappedLength);
    const int maxPasses = std::max(len / kBytesPerPass + 2, kMinCappedPasses);
    verify(capAtStart->isOk());

    CappedAllocation found;
    DiskLoc firstEmptyExtent;
    int passes = 0;
    const Extent* capOfFirstPass = capAtStart;
    // After a merge, which has met every free record of the cap extent and
    // found none that fits: a walk now would meet the same ones.
    bool mergedWithoutFit = false;
    for (;;) {
        if (_nrecords < maxCappedDocs() && !mergedWithoutFit) {
            found = allocFromCapExtent(at, len);
            if (!found.loc.isNull())
                break;
        }
        mergedWithoutFit = false;

        // First pass around the ring: move on until the ring wraps, which
        // leaves firstNewInCapExtent null (valid) at the first extent.
        if (!_capFirstNewRecord.isValid()) [[unlikely]] {
            capOfFirstPass = nullptr;
            moveToNextCapExtent(at, ns);
            if (_capExtent != _firstExtent)
                getDur().writing(&_capFirstNewRecord)->setInvalid();
            continue;
        }
        const Extent* const cap = capOfFirstPass ? capOfFirstPass : theCapExtent(at);
        capOfFirstPass = nullptr;
        // Every old record of the cap extent is gone.
        if (!_capFirstNewRecord.isNull() && _capFirstNewRecord == cap->firstRecord) [[unlikely]] {
            moveToNextCapExtent(at, ns);
            continue;
        }
        if (cap->firstRecord.isNull()) [[unlikely]] {
            if (firstEmptyExtent.isNull())
                firstEmptyExtent = _capExtent;
            moveToNextCapExtent(at, ns);
            if (firstEmptyExtent == _capExtent) {
                reportCappedNoRoom(ns, len);
                return CappedAllocation();
            }
            continue;
        }

        // A copy: the deletion rewrites the extent's firstRecord.
        const DiskLoc oldest = cap->firstRecord;
        collection.deleteCappedDocument(at, oldest);
        // The deletion runs the collection's code under this thread's
        // context and the database's write lock: it neither changes the
        // current database nor closes its files, so at still resolves as a
        // fresh value would. Pointers into the extents read before it are
        // not used after it.
        const CapExtentFit fit = mergeCapExtentFreeRecords(at, len);
        if (++passes > maxPasses) [[unlikely]] {
            massertFailed(10345, "passes >= maxPasses in NamespaceDetails::cappedAlloc: ns: " + ns.toString() +
                                     ", len: " + std::to_string(len) + ", maxPasses: " + std::to_string(maxPasses) +
                                     ", _maxDocsInCapped: " + std::to_string(_maxDocsInCapped) +
                                     ", nrecords: " + std::to_string(_nrecords) +
                                     ", datasize: " + std::to_string(_dataSize));
        }
        // The merge has left the cap extent's free records as the next
        // pass's walk would meet them, and knows the first that fits.
        if (_nrecords < maxCappedDocs()) {
            if (fit.record) {
                found = takeCapExtentFreeRecord(fit);
                break;
            }
            mergedWithoutFit = true;
        }
    }

    if (_capFirstNewRecord.isValid() && _capFirstNewRecord.isNull())
        *getDur().writing(&_capFirstNewRecord) = found.loc;
    return found;
}

void NamespaceDetails::moveToNextCapExtent(CurrentLocations& at, StringData ns) {
    (void)ns;
    DiskLoc lastBeforeNext;
    if (_capExtent != _lastExtent) {
        // The cap extent's last free record now precedes the new cap
        // extent's free records.
        FreeChainWalkGuard walk(at, _capExtent);
        DiskLoc i = firstDeletedInCapExtent(at);
        while (!i.isNull() && nextDeletedIsInCapExtent(at, i)) {
            walk.count(i);
            i = at.drec(i)->nextDeleted();
        }
        lastBeforeNext = i;
    }
    *getDur().writing(&_deletedList[1]) = lastBeforeNext;

    const DiskLoc next = theCapExtent(at)->xnext;
    setCapExtent(next.isNull() ? _firstExtent : next);
    verify(theCapExtent(at)->isOk());
    getDur().writing(&_capFirstNewRecord)->Null();
}

DiskLoc NamespaceDetails::lastCappedFreeRecord(CurrentLocations& at) {
    FreeChainWalkGuard walk;
    DiskLoc i = _deletedList[0];
    for (;;) {
        walk.count(i);
        const DiskLoc next = at.drec(i)->nextDeleted();
        if (next.isNull())
            return i;
        i = next;
    }
}

void NamespaceDetails::resetLastDelRecLastExtent() {
    if (_capExtent == _firstExtent) {
        getDur().writing(&_deletedList[1])->Null();
        return;
    }
    DiskLoc i = cappedAllDeletedRecords();
    FreeChainWalkGuard walk;
    for (;;) {
        walk.count(i);
        const DiskLoc next = i.drec()->nextDeleted();
        if (next.isNull())
            verifyFailed("!i.drec()->nextDeleted().isNull()", TELVO_SOURCE_FILE, __LINE__);
        if (isInCapExtent(next))
            break;
        i = next;
    }
    *getDur().writing(&_deletedList[1]) = i;
}

NamespaceDetails::CapExtentFit NamespaceDetails::mergeCapExtentFreeRecords(CurrentLocations& at, int len) {
    verify(isCapped());

    // Every capped insert that deletes comes here, and nearly every merge
    // meets a few free records: those stay on the stack and are sorted in
    // place; a longer run goes to the thread's list, kept from one merge to
    // the next. Each free record is looked up once, by the walk, which keeps
    // its pointer beside it.
    struct FreeRecord {
        DiskLoc loc;
        DeletedRecord* d;
    };
    constexpr std::size_t kOnStack = 8;
    // The slots are left unset, for the walk sets each before it is read.
    union StackSlots {
        StackSlots() {}
        FreeRecord slot[kOnStack];
    } stack;
    static_assert(std::is_trivially_copyable_v<FreeRecord>);
    FreeRecord* const onStack = stack.slot;
    thread_local std::vector<FreeRecord> spilled;
    std::size_t met = 0;
    DiskLoc& firstLink = firstDeletedInCapExtent(at);
    DiskLoc i = firstLink;
    FreeChainWalkGuard walk(at, _capExtent);
    while (!i.isNull()) {
        DeletedRecord* const d = at.drec(i);
        if (DiskLoc(i.a(), d->extentOfs()) != _capExtent)
            break;
        walk.count(i);
        if (met < kOnStack) {
            onStack[met] = {i, d};
        } else {
            if (met == kOnStack)
                spilled.assign(onStack, onStack + kOnStack);
            spilled.push_back({i, d});
        }
        ++met;
        i = d->nextDeleted();
    }
    *getDur().writing(&firstLink) = i;

    FreeRecord* const first = met <= kOnStack ? onStack : spilled.data();
    FreeRecord* const last = first + met;
    const auto before = [](const FreeRecord& l, const FreeRecord& r) {
        return l.loc.a() != r.loc.a() ? l.loc.a() < r.loc.a() : l.loc.getOfs() < r.loc.getOfs();
    };
    // Records at one location are one record (met again by a chain that
    // loops), so every sort gives the one order.
    if (met <= kOnStack) {
        for (FreeRecord* k = first + (met > 0 ? 1 : 0); k < last; ++k) {
            const FreeRecord moving = *k;
            FreeRecord* hole = k;
            for (; hole > first && before(moving, hole[-1]); --hole)
                *hole = hole[-1];
            *hole = moving;
        }
    } else {
        std::sort(first, last, before);
    }
    FreeRecord* j = first;
    if (j == last)
        verifyFailed("j != drecs.end()", TELVO_SOURCE_FILE, __LINE__);

    // Each merged record goes in front of the ones before it, so the first
    // that fits in the chain is the last one pushed that fits; its link is
    // firstLink until a record is pushed in front of it.
    CapExtentFit fit;
    fit.capExtentFirstLink = &firstLink;
    while (j != last) {
        const DiskLoc a = j->loc;
        DeletedRecord* const merged = j->d;
        const int ownLength = merged->lengthWithHeaders();
        int length = ownLength;
        for (++j; j != last && j->loc.a() == a.a() && j->loc.getOfs() == a.getOfs() + length; ++j)
            length += j->d->lengthWithHeaders();
        // addDeletedRecord's road for an allocating capped collection, whose
        // first link is still firstLink, declared above: markFreed declares
        // the header that takes the run's length and the link.
        markFreed(merged);
        if (length != ownLength)
            merged->lengthWithHeaders() = length;
        merged->nextDeleted() = firstLink;
        firstLink = a;
        if (length >= len + kMinCappedRemainder && len > 0) {
            fit.loc = a;
            fit.record = merged;
            fit.link = &firstLink;
        } else if (fit.link == &firstLink) {
            fit.link = &merged->nextDeleted();
        }
    }
    return fit;
}

void NamespaceDetails::truncateCappedAfter(CappedDocuments& collection, DiskLoc end, bool inclusive) {
    migrateOldCappedLayout();
    if (!cappedLastDelRecLastExtent().isValid())
        verifyFailed("cappedLastDelRecLastExtent().isValid()", TELVO_SOURCE_FILE, __LINE__);

    for (bool lastRound = false; !lastRound;) {
        getDur().commitIfNeeded();

        const DiskLoc curr = theCapExtent()->lastRecord;
        verify(!curr.isNull());
        if (curr == end) {
            if (!inclusive)
                break;
            lastRound = true;
        }
        uassert(13415, "emptying the collection is not allowed", _nrecords > 1);

        collection.deleteCappedDocument(curr);
        CurrentLocations at;
        mergeCapExtentFreeRecords(at);

        if (!capLooped()) {
            if (theCapExtent()->lastRecord.isNull()) {
                verify(!theCapExtent()->xprev.isNull());
                setCapExtent(theCapExtent()->xprev);
                verify(theCapExtent()->isOk());
                resetLastDelRecLastExtent();
            }
            continue;
        }

        if (curr == _capFirstNewRecord) {
            // The cap extent holds only old records now: allocation was last
            // in the nearest earlier extent that has records.
            // A sound ring meets each extent at most once before one that
            // has records.
            const long long maxExtents = currentExtentManager().maxExtentCount();
            long long walked = 0;
            DiskLoc newCapExtent = _capExtent;
            do {
                newCapExtent = newCapExtent == _firstExtent ? _lastExtent : newCapExtent.ext()->xprev;
                if (++walked > maxExtents)
                    currentExtentManager().refuseExtentLoop(newCapExtent, maxExtents);
                verify(newCapExtent.ext()->isOk());
            } while (newCapExtent.ext()->firstRecord.isNull());
            setCapExtent(newCapExtent);
            *getDur().writing(&_capFirstNewRecord) = theCapExtent()->firstRecord;
            resetLastDelRecLastExtent();
        }
    }
}

void NamespaceDetails::emptyCappedExtents(StringData ns) {
    verify(isCapped());
    // The chain of extents, links of the data file, is walked to its end
    // before anything is written, so that a chain whose links loop is
    // refused with the collection as it was.
    const long long maxExtents = currentExtentManager().maxExtentCount();
    long long walked = 0;
    for (DiskLoc ext = _firstExtent; !ext.isNull(); ext = ext.ext()->xnext) {
        if (++walked > maxExtents)
            currentExtentManager().refuseExtentLoop(ext, maxExtents);
    }
    NamespaceDetails* d = writableDetails();
    d->_deletedList[0].Null();
    d->_capExtent = d->_firstExtent;
    d->_dataSize = 0;
    d->_nrecords = 0;
    d->_paddingFactor = 1.0;
    d->_systemFlags = 0;
    d->_capFirstNewRecord.setInvalid();
    // Invalid again: the extents' free records are appended in ring order,
    // as when the collection was created.
    d->_deletedList[1].setInvalid();
    d->_multiKeyIndexBits = 0;
    d->_reservedA = 0;
    // The extra blocks of index slots stay linked: they are still in the
    // namespace file, and recreating an eleventh index could not add them
    // again.
    std::fill(std::begin(d->_reserved), std::end(d->_reserved), 0);

    for (DiskLoc ext = _firstExtent; !ext.isNull();) {
        Extent* e = ext.ext();
        const DiskLoc prev = e->xprev;
        const DiskLoc next = e->xnext;
        const DiskLoc empty = e->reuse(ns, true);
        *getDur().writing(&e->xprev) = prev;
        *getDur().writing(&e->xnext) = next;
        addDeletedRecord(empty.drec(), empty);
        ext = next;
    }
}

bool NamespaceDetails::isOldCappedLayout() const {
    return isCapped() && _capExtent == DiskLoc(0, 0);
}

void NamespaceDetails::migrateOldCappedLayout() {
    verify(isCapped());
    if (!isOldCappedLayout())
        return;
    // Every per-bucket list is put in front of list 0, the one chain of all
    // free records of the new layout. The lists' ends are found first, over
    // links of the data file, so that lists whose links loop are refused
    // before anything is written; no free record is on two lists, so one
    // walk's bound holds them all.
    CurrentLocations at;
    FreeChainWalkGuard walk;
    DiskLoc lasts[Buckets];
    for (int bucket = 1; bucket < Buckets; ++bucket) {
        DiskLoc last = _deletedList[bucket];
        if (last.isNull())
            continue;
        for (;;) {
            walk.count(last);
            const DiskLoc next = at.drec(last)->nextDeleted();
            if (next.isNull())
                break;
            last = next;
        }
        lasts[bucket] = last;
    }
    NamespaceDetails* d = writableDetails();
    d->_capFirstNewRecord.setInvalid();
    for (int bucket = 1; bucket < Buckets; ++bucket) {
        const DiskLoc first = d->_deletedList[bucket];
        if (first.isNull())
            continue;
        *getDur().writing(&at.drec(lasts[bucket])->nextDeleted()) = d->_deletedList[0];
        d->_deletedList[0] = first;
        d->_deletedList[bucket].Null();
    }
    d->_capExtent = d->_firstExtent;
}

}  // namespace telvo
