/*
 * Walks a collection's records in storage order, in either direction, for plain and for capped
 * collections. Both iterators hold the location to be returned next, so a notice about that record
 * has to be handled before it is freed: the flat one steps past it, the capped one gives up its
 * scan and reports that from recoverFromYield. Once a capped collection has looped, its records
 * form a ring, and nextCapped turns the links between them into insertion order.
 */
#include "telvo/db/catalog/collection_iterator.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

ExtentManager& extentsOf(const Collection* collection) {
    return const_cast<Collection*>(collection)->getDatabase()->getExtentManager();
}

const NamespaceDetails* detailsOf(const Collection* collection) {
    return collection->details();
}

DiskLoc firstRecordOf(const Collection* collection) {
    return extentsOf(collection).firstRecordFrom(detailsOf(collection)->firstExtent());
}

DiskLoc lastRecordOf(const Collection* collection) {
    return extentsOf(collection).lastRecordFrom(detailsOf(collection)->lastExtent());
}

}  // namespace

// ---- FlatIterator ----

FlatIterator::FlatIterator(const Collection* collection, const DiskLoc& start, int direction)
    : _curr(start), _collection(collection), _extents(&extentsOf(collection)), _direction(direction) {
    if (!start.isNull())
        return;
    const NamespaceDetails* d = detailsOf(collection);
    // An empty collection has neither a first nor a last extent; the position stays null and the
    // scan is at its end at once.
    if (d->firstExtent().isNull()) {
        verify(d->lastExtent().isNull());
        return;
    }
    _curr = _direction == 1 ? firstRecordOf(collection) : lastRecordOf(collection);
}

void FlatIterator::invalidate(const DiskLoc& loc) {
    verify(_collection->ok());
    // Moves on while the record can still be read, since its links are needed to find the next
    // one.
    if (loc == _curr)
        getNext();
    _loopGuard.restart();
}

bool FlatIterator::recoverFromYield() {
    verify(_collection->ok());
    return true;
}

// ---- CappedIterator ----

CappedIterator::CappedIterator(const Collection* collection, const DiskLoc& start, bool tailable, int direction)
    : _collection(collection), _curr(start), _tailable(tailable), _direction(direction) {
    verify(collection->ok());
    if (!start.isNull())
        return;

    const NamespaceDetails* d = detailsOf(collection);
    if (!d->capLooped()) {
        _curr = _direction == 1 ? firstRecordOf(collection) : lastRecordOf(collection);
        return;
    }
    const Extent* capExtent = extentsOf(collection).scannedExtent(d->capExtent());
    if (_direction == 1) {
        // The cap extent holds its old records first, then the new ones. If its first record is
        // already a new one, no old ones are left and the oldest record is the first after this
        // extent.
        _curr = capExtent->firstRecord;
        if (!_curr.isNull() && _curr == d->capFirstNewRecord())
            _curr = nextInLoop(capExtent->lastRecord);
    } else {
        _curr = capExtent->lastRecord;
    }
}

DiskLoc CappedIterator::getNextWithData(const char** data) {
    if (!_curr.isNull()) {
        // Checked before it is read, also where the step to the next one
        // follows no link of it.
        const Record::Fields fields = extentsOf(_collection).scannedRecord(_curr, &_loopGuard);
        if (data)
            *data = fields.data;
        const DiskLoc ret = _curr;
        _prev = _curr;
        // The step is taken before returning, so the position is already one record ahead of the
        // caller.
        _curr = nextCapped(_curr);
        return ret;
    }
    // A tailable scan at its end steps again from the last record it returned. If y was the last
    // and z has been added since, this call returns z; if nothing was added, the scan stays where
    // it is and can be asked again.
    if (_tailable && !_prev.isNull()) {
        const DiskLoc n = nextCapped(_prev);
        if (!n.isNull()) {
            const Record::Fields fields = extentsOf(_collection).scannedRecord(n, &_loopGuard);
            if (data)
                *data = fields.data;
            _prev = n;
            _curr = nextCapped(n);
            return n;
        }
    }
    return DiskLoc();
}

void CappedIterator::invalidate(const DiskLoc& loc) {
    // At the end of a tailable scan the last returned record matters too, because the next step
    // would start from it.
    if (loc == _curr || (_tailable && _curr.isNull() && loc == _prev)) {
        _curr.Null();
        _prev.Null();
        _killedByInvalidate = true;
    }
    _loopGuard.restart();
}

// False means the scan cannot go on: its position was lost to a notice and the collection pointer
// is dropped.
bool CappedIterator::recoverFromYield() {
    if (_killedByInvalidate) {
        _collection = nullptr;
        return false;
    }
    verify(_collection->ok());
    return true;
}

// The ring's steps also start from records the scan has not returned (the
// cap extent's ends); each checks the record whose link it follows.
DiskLoc CappedIterator::nextInLoop(const DiskLoc& loc) const {
    verify(detailsOf(_collection)->capLooped());
    const DiskLoc next = extentsOf(_collection).nextScannedRecord(loc, 1);
    // The last record of the collection is followed by the first, which closes the ring.
    return next.isNull() ? firstRecordOf(_collection) : next;
}

DiskLoc CappedIterator::prevInLoop(const DiskLoc& loc) const {
    verify(detailsOf(_collection)->capLooped());
    const DiskLoc prev = extentsOf(_collection).nextScannedRecord(loc, -1);
    return prev.isNull() ? lastRecordOf(_collection) : prev;
}

// Example: extents hold a b, then c d x y, then e f; the middle one is the cap extent and x is its
// first new record. Forward gives c d e f a b x y, backward the exact reverse. Null means that the
// end is reached.
DiskLoc CappedIterator::nextCapped(const DiskLoc& dl) const {
    verify(!dl.isNull());
    const NamespaceDetails* d = detailsOf(_collection);
    ExtentManager& em = extentsOf(_collection);

    if (_direction == 1) {
        if (!d->capLooped())
            return em.nextScannedRecord(dl, 1);
        const Extent* e = em.scannedExtent(d->capExtent());
        if (dl == e->lastRecord)
            return DiskLoc();
        DiskLoc r = nextInLoop(dl);
        // Old records of the cap extent end here (d to x), so the scan jumps behind its last
        // record, to e.
        if (r == d->capFirstNewRecord() && r != e->firstRecord)
            r = nextInLoop(e->lastRecord);
        // Must come after the jump above: with a single extent the jump wraps round to its first
        // record, and this test then leads on to the new records.
        if (r == e->firstRecord)
            r = d->capFirstNewRecord();
        return r;
    }

    if (!d->capLooped())
        return em.nextScannedRecord(dl, -1);
    const Extent* e = em.scannedExtent(d->capExtent());
    // With no old records in the cap extent, the oldest record is the one after that extent, so
    // the backward scan ends there and not at the extent's first record.
    if (d->capFirstNewRecord() == e->firstRecord) {
        if (dl == nextInLoop(e->lastRecord))
            return DiskLoc();
    } else if (dl == e->firstRecord) {
        return DiskLoc();
    }
    // Going back from x skips the old records before it, to b; they come last. When the ring leads
    // back to y, the scan enters them at d, the record before x.
    DiskLoc r = dl == d->capFirstNewRecord() ? prevInLoop(e->firstRecord) : prevInLoop(dl);
    if (r == e->lastRecord)
        r = em.nextScannedRecord(d->capFirstNewRecord(), -1);
    return r;
}

}  // namespace telvo
