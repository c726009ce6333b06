/*
 * Builds and changes a collection's catalog entry where it lies in the mapped namespace file.
 * Changes to a live entry are declared to the journal through getDur() before the bytes are
 * written; the constructor, setMaxCappedDocs and parts of copyExtraBlocksFrom write plainly, into
 * entries just built or added. Index slots form one numbered run, completed indexes first and
 * builds in progress after them, which idx maps onto the inline array and the linked extra blocks.
 * The multikey bits use the same numbers, so removing or swapping slots has to move both together.
 */
#include "telvo/db/structure/catalog/namespace_details.h"

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

namespace {

// An exclusive bound. The stored "no limit" value, 2^31 - 1, lies just below it and so passes the
// same check.
constexpr long long kMaxCappedDocsBound = 1LL << 31;

// The collection part of a namespace: everything after the first '.'.
StringData collectionPart(StringData ns) {
    // Only the first dot separates the database: "a.b.c" gives "b.c", and a name without a dot
    // gives an empty part.
    const auto dot = ns.find('.');
    return dot == StringData::npos ? StringData() : ns.substr(dot + 1);
}

// Registered with the start-up self-tests; the collection metadata is
// covered by its unit tests.
class IndexUpdateTest : public StartupTest {
public:
    void run() override {}
} indexUpdateTest;

}  // namespace

// ofs counts from the owning entry, not from this block, because next() adds it to the entry's
// address.
void NamespaceDetails::Extra::setNext(long long ofs) {
    *getDur().writing(&_next) = ofs;
}

NamespaceDetails::NamespaceDetails(const DiskLoc& loc, bool capped) {
    // This must come first, as it would wipe any field set earlier. It leaves the counters, flags
    // and multikey bits at zero, and a zero _extraOffset means the entry has no extra block.
    std::memset(static_cast<void*>(this), 0, sizeof(NamespaceDetails));
    _firstExtent = _lastExtent = _capExtent = loc;
    for (DiskLoc& head : _deletedList)
        head.Null();
    for (IndexDetails& slot : _indexes) {
        slot.head.Null();
        slot.info.Null();
    }
    _isCapped = capped ? 1 : 0;
    _maxDocsInCapped = kNoCappedDocLimit;
    _paddingFactor = 1.0;
    // An invalid location here is what makes capLooped() answer false until the collection wraps
    // around.
    _capFirstNewRecord.setInvalid();
    // For capped collections list 1 is the last free record before the cap
    // extent's; invalid until the first capped allocation.
    if (capped)
        _deletedList[1].setInvalid();
}

void NamespaceDetails::setFirstExtent(const DiskLoc& loc) {
    *getDur().writing(&_firstExtent) = loc;
}

void NamespaceDetails::setLastExtent(const DiskLoc& loc) {
    *getDur().writing(&_lastExtent) = loc;
}

void NamespaceDetails::setFirstExtentInvalid() {
    getDur().writing(&_firstExtent)->setInvalid();
}

void NamespaceDetails::setLastExtentInvalid() {
    getDur().writing(&_lastExtent)->setInvalid();
}

void NamespaceDetails::setLastExtentSize(int newMax) {
    // An unchanged size returns early, so nothing is declared to the journal for it.
    if (_lastExtentSize == newMax)
        return;
    *getDur().writing(&_lastExtentSize) = newMax;
}

void NamespaceDetails::incrementStats(long long dataSizeIncrement, long long numRecordsIncrement) {
    // The two counters are adjacent: one 16-byte declaration covers both.
    getDur().writingPtr(&_dataSize, sizeof(_dataSize) + sizeof(_nrecords));
    _dataSize += dataSizeIncrement;
    _nrecords += numRecordsIncrement;
}

void NamespaceDetails::setStats(long long dataSize, long long numRecords) {
    getDur().writingPtr(&_dataSize, sizeof(_dataSize) + sizeof(_nrecords));
    _dataSize = dataSize;
    _nrecords = numRecords;
}

void NamespaceDetails::setPaddingFactor(double paddingFactor) {
    if (paddingFactor == _paddingFactor || isCapped())
        return;
    *getDur().writing(&_paddingFactor) = paddingFactor;
}

bool NamespaceDetails::setUserFlag(int flags) {
    // Returns false only when every requested bit is already set. With flags 3 and only bit 0 set,
    // the write goes ahead and the answer is true.
    if ((_userFlags & flags) == flags)
        return false;
    *getDur().writing(&_userFlags) |= flags;
    return true;
}

bool NamespaceDetails::clearUserFlag(int flags) {
    // The mirror of setUserFlag: one requested bit being set is enough for a write.
    if ((_userFlags & flags) == 0)
        return false;
    *getDur().writing(&_userFlags) &= ~flags;
    return true;
}

bool NamespaceDetails::replaceUserFlags(int flags) {
    if (flags == _userFlags)
        return false;
    *getDur().writing(&_userFlags) = flags;
    return true;
}

void NamespaceDetails::setSystemFlag(int flag) {
    *getDur().writing(&_systemFlags) |= flag;
}

void NamespaceDetails::clearSystemFlag(int flag) {
    *getDur().writing(&_systemFlags) &= ~flag;
}

// Rewrites the caller's value as well as judging it: 0, -1 and LLONG_MAX become 2147483647 and
// pass, 5000 passes unchanged, and 2147483648 fails.
bool NamespaceDetails::isValidMaxCappedDocs(long long* max) {
    if (*max <= 0 || *max == LLONG_MAX)
        *max = kNoCappedDocLimit;
    return *max < kMaxCappedDocsBound;
}

void NamespaceDetails::setMaxCappedDocs(long long max) {
    // The check may replace max, so it has to run before the cast. After it the value is between 1
    // and 2^31 - 1 and fits the int field.
    massert(16499, "max in a capped collection has to be < 2^31 or -1", isValidMaxCappedDocs(&max));
    _maxDocsInCapped = static_cast<int>(max);
}

long long NamespaceDetails::maxCappedDocs() const {
    verify(isCapped());
    // The stored marker is widened to LLONG_MAX, so callers can compare a document count with the
    // result without a special case.
    if (_maxDocsInCapped == kNoCappedDocLimit)
        return LLONG_MAX;
    return _maxDocsInCapped;
}

bool NamespaceDetails::capLooped() const {
    return isCapped() && !isOldCappedLayout() && _capFirstNewRecord.isValid();
}

// The walks along the chain of extents, links of a data file, refuse one
// that meets more extents than the files can hold.
DiskLoc NamespaceDetails::firstRecord(const DiskLoc& startExtent) const {
    const long long maxExtents = currentExtentManager().maxExtentCount();
    long long walked = 0;
    // Extents without records are passed over, so the answer may lie well beyond startExtent; null
    // means that no extent from there on holds a record.
    for (DiskLoc i = startExtent.isNull() ? _firstExtent : startExtent; !i.isNull(); i = i.ext()->xnext) {
        if (++walked > maxExtents)
            currentExtentManager().refuseExtentLoop(i, maxExtents);
        const Extent* e = i.ext();
        if (!e->firstRecord.isNull())
            return e->firstRecord;
    }
    return DiskLoc();
}

DiskLoc NamespaceDetails::lastRecord(const DiskLoc& startExtent) const {
    const long long maxExtents = currentExtentManager().maxExtentCount();
    long long walked = 0;
    // The same walk as firstRecord, backwards along xprev from the last extent.
    for (DiskLoc i = startExtent.isNull() ? _lastExtent : startExtent; !i.isNull(); i = i.ext()->xprev) {
        if (++walked > maxExtents)
            currentExtentManager().refuseExtentLoop(i, maxExtents);
        const Extent* e = i.ext();
        if (!e->lastRecord.isNull())
            return e->lastRecord;
    }
    return DiskLoc();
}

int NamespaceDetails::recordAllocationSize(int minRecordSize) {
    if (isCapped())
        return minRecordSize;
    // A stored factor of 0 would give a size of 0 and fail the verify below, so it is first
    // replaced by 1.0. This write is why the method is not const.
    if (_paddingFactor == 0) {
        warning() << "implicit updgrade of paddingFactor of very old collection";
        setPaddingFactor(1.0);
    }
    verify(_paddingFactor >= 1);
    if (isUserFlagSet(Flag_UsePowerOf2Sizes))
        return roundUpToBucketSize(minRecordSize);
    // For example, 100 bytes at a factor of 1.5 give 150. The verify above keeps the result from
    // falling below minRecordSize.
    return static_cast<int>(minRecordSize * _paddingFactor);
}

IndexDetails& NamespaceDetails::idx(int i, bool missingExpected) {
    if (i < NIndexesBase)
        return _indexes[i];
    Extra* e = extra();
    if (!e) {
        if (missingExpected) {
            MsgAssertionException quiet(13283, "Missing Extra");
            DBException::traceIfNeeded(quiet);
            throw quiet;
        }
        massert(14045, "missing Extra", e);
    }
    // Slot 45 gives 35 here, which is past the 30 slots of the first block, so it becomes slot 5
    // of the second. Slot 39 gives 29 and stays in the first.
    int i2 = i - NIndexesBase;
    if (i2 >= NIndexesExtra) {
        e = e->next(this);
        if (!e) {
            if (missingExpected) {
                MsgAssertionException quiet(14823, "missing extra");
                DBException::traceIfNeeded(quiet);
                throw quiet;
            }
            massert(14824, "missing Extra", e);
        }
        i2 -= NIndexesExtra;
    }
    return e->details[i2];
}

const IndexDetails& NamespaceDetails::idx(int i, bool missingExpected) const {
    return const_cast<NamespaceDetails*>(this)->idx(i, missingExpected);
}

IndexDetails& NamespaceDetails::nextIndexSlot(StringData thisns, NamespaceIndex& ni) {
    const int total = getTotalIndexCount();
    try {
        // Slots are numbered from 0, so the total is also the number of the next free slot. The
        // counts are not changed here; that is left to the caller.
        return idx(total, true);
    } catch (const DBException&) {
        // Reached when the block for this slot does not exist, as with a total of 10 or 40. The
        // second lookup uses the ordinary assertions, since a block still missing then is not
        // expected.
        allocExtra(thisns, ni, total);
        return idx(total, false);
    }
}

NamespaceDetails::Extra* NamespaceDetails::allocExtra(StringData thisns, NamespaceIndex& ni, int countSoFar) {
    Lock::assertWriteLocked(thisns);
    requireClient();
    // A count of 10 gives block 0 and a count of 40 gives block 1; a count of 70 would give 2 and
    // stop at the verify.
    const int i = (countSoFar - NIndexesBase) / NIndexesExtra;
    verify(i >= 0 && i <= 1);
    const Namespace fullns(thisns);
    const Namespace extrans(fullns.extraName(i));
    // Both checks come before add_ns, so a missing base entry or an existing block stops the call
    // with the namespace file unchanged.
    massert(10350, "allocExtra: base ns missing?", ni.details(fullns) != nullptr);
    massert(10351, "allocExtra: extra already exists", ni.details(extrans) == nullptr);

    // 496 zero bytes: the new slots hold (0, 0) until they are filled.
    char zeros[sizeof(Extra)] = {};
    // An Extra has exactly the size of an entry, so it can be stored as a value under its own name
    // and then found again with details().
    ni.add_ns(extrans.toStringData(), reinterpret_cast<const NamespaceDetails*>(zeros));
    Extra* e = reinterpret_cast<Extra*>(ni.details(extrans));
    // Kept in 32 bits as the offset always was; a namespace file is below 2 GB.
    const long long ofs = static_cast<int>(e->ofsFrom(this));
    if (i == 0) {
        verify(_extraOffset == 0);
        *getDur().writing(&_extraOffset) = ofs;
        verify(extra() == e);
    } else {
        // The second block hangs off the first one, not off the entry, but its offset is still
        // measured from the entry.
        Extra* hd = extra();
        verify(hd->next(this) == 0);
        hd->setNext(ofs);
    }
    return e;
}

void NamespaceDetails::copyExtraBlocksFrom(StringData thisns, NamespaceIndex& ni, NamespaceDetails* src) {
    // This entry is a fresh copy of src: its offset still points at src's
    // first block, relative to src.
    _extraOffset = 0;
    Extra* se = src->extra();
    int n = NIndexesBase;
    if (!se)
        return;
    Extra* e = allocExtra(thisns, ni, n);
    for (;;) {
        n += NIndexesExtra;
        std::memcpy(static_cast<void*>(e), se, sizeof(Extra));
        // The copy brought along src's link, which is relative to src. Left in place, it would
        // fail the verify in allocExtra that the first block has no successor yet.
        e->_next = 0;
        se = se->next(src);
        if (!se)
            break;
        Extra* nxt = allocExtra(thisns, ni, n);
        e->setNext(nxt->ofsFrom(this));
        e = nxt;
    }
    verify(_extraOffset);
}

void NamespaceDetails::declareWriteWithExtras() {
    // Offsets are relative to this entry, which is itself the range at 0. A caller that declares
    // them all here can then write any slot directly.
    std::vector<std::pair<long long, unsigned>> ranges;
    ranges.emplace_back(0, static_cast<unsigned>(sizeof(NamespaceDetails)));
    for (Extra* e = extra(); e; e = e->next(this))
        ranges.emplace_back(e->ofsFrom(this), static_cast<unsigned>(sizeof(Extra)));
    getDur().writingRangesAtOffsets(this, ranges);
}

NamespaceDetails* NamespaceDetails::writableDetails() {
    return getDur().writing(this);
}

void NamespaceDetails::removeIndexSlot(int i) {
    declareWriteWithExtras();
    // Bit i goes; the bits above it move down by one.
    const unsigned long long mask = _multiKeyIndexBits;
    // With bits 1011 and i = 1, below keeps 1, above becomes 100, and the result is 101: old bit 3
    // is now bit 2.
    const unsigned long long below = i == 0 ? 0 : mask & ((1ULL << i) - 1);
    // For i = 63 the shift would be by 64, which is undefined for a 64-bit value; no bit lies
    // above it anyway.
    const unsigned long long above = i >= NIndexesMax - 1 ? 0 : (mask >> (i + 1)) << i;
    _multiKeyIndexBits = below | above;

    // Slots from _nIndexes on belong to builds in progress, so the slot's position decides which
    // count drops.
    if (i >= _nIndexes)
        --_indexBuildsInProgress;
    else
        --_nIndexes;
    // Taken after the decrement, so total is the number of the old last slot. Removing slot 0 of 3
    // copies 1 to 0 and 2 to 1, then clears slot 2.
    const int total = getTotalIndexCount();
    for (int j = i; j < total; ++j)
        idx(j) = idx(j + 1);
    idx(total).head.Null();
    idx(total).info.Null();
}

void NamespaceDetails::swapIndexSlots(int a, int b) {
    // A copy, not a reference, because slot a is overwritten before its old value goes into b.
    const IndexDetails tmp = idx(a);
    *getDur().writing(&idx(a)) = idx(b);
    *getDur().writing(&idx(b)) = tmp;
    // Both bits are read before either is set; otherwise the second call would copy back the value
    // just written.
    const bool aMultikey = isMultikey(a);
    const bool bMultikey = isMultikey(b);
    setIndexMultikey(a, bMultikey);
    setIndexMultikey(b, aMultikey);
}

bool NamespaceDetails::setIndexMultikey(int i, bool multikey) {
    // Also keeps the shift below within the 64 bits of the mask.
    massert(16577, "index number greater than NIndexesMax", i < NIndexesMax);
    const unsigned long long mask = 1ULL << i;
    if (multikey) {
        if (_multiKeyIndexBits & mask)
            return false;
        *getDur().writing(&_multiKeyIndexBits) |= mask;
    } else {
        if (!(_multiKeyIndexBits & mask))
            return false;
        *getDur().writing(&_multiKeyIndexBits) &= ~mask;
    }
    return true;
}

int NamespaceDetails::_catalogFindIndexByName(StringData name, bool includeBackgroundInProgress) const {
    // Completed indexes fill the first _nIndexes slots, so the shorter count is enough to leave
    // out the builds in progress.
    const int count = includeBackgroundInProgress ? getTotalIndexCount() : _nIndexes;
    for (int i = 0; i < count; ++i) {
        const BSONObj spec = idx(i).info.obj();
        const BSONElement e = spec.getField("name");
        // valuestrsize counts the terminating NUL, hence the minus one. A name that is not a
        // string is compared as an empty one.
        const StringData indexName = e.type() == String ? StringData(e.valuestr(), e.valuestrsize() - 1) : StringData();
        if (indexName == name)
            return i;
    }
    return -1;
}

bool isLegalClientSystemNamespace(StringData ns, bool write) {
    if (ns == "local.system.replset")
        return true;
    const StringData collection = collectionPart(ns);
    if (collection == "system.users")
        return true;
    if (ns == "admin.system.roles" || ns == "admin.system.version" || ns == "admin.system.new_users" ||
        ns == "admin.system.backup_users")
        return true;
    if (collection == "system.js") {
        // The question itself has this effect: asking with write set announces a change at once,
        // before the caller has written anything.
        if (write)
            notifyStoredFunctionsChanged();
        return true;
    }
    return false;
}

}  // namespace telvo
