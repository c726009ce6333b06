// Collection iterators: the locations of a collection's records one by one
// in storage order (the extent chain, and inside each extent its record
// chain), forwards or backwards. FlatIterator walks a plain collection;
// CappedIterator walks a capped one in insertion order around its extent
// ring, and a tailable one picks up records inserted after it reached the
// end.
//
// An iterator belongs to one scan on one thread, under at least the
// database's read lock; its collection must outlive it, or tell it through
// invalidate and recoverFromYield.
#pragma once

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/extent_manager.h"

namespace telvo {

class Collection;

class CollectionIterator {
public:
    virtual ~CollectionIterator() = default;

    virtual bool isEOF() = 0;
    // The next location; null at the end.
    DiskLoc getNext() {
        return getNextWithData(nullptr);
    }
    // getNext, storing in *data (unless the answer is null) the record's
    // data as the step's own check read it: the bytes Collection::docFor
    // gives for the location, without a second residency check.
    virtual DiskLoc getNextWithData(const char** data) = 0;
    // getNext, storing in *document the document there (empty at the end)
    // as the step validated it: what Collection::docFor gives, without its
    // second validation. Sound only while the caller still holds the lock
    // the step ran under and has not yielded it since: a yield lets the
    // record change, and a later read must fetch it again through docFor.
    DiskLoc getNextWithDocument(BSONObj* document) {
        const char* data = nullptr;
        const DiskLoc loc = getNextWithData(&data);
        *document = data ? BSONObj(data) : BSONObj();
        return loc;
    }
    // The record at loc is about to be deleted.
    virtual void invalidate(const DiskLoc& loc) = 0;
    virtual void prepareToYield() = 0;
    // False when the scan cannot go on.
    virtual bool recoverFromYield() = 0;
};

class FlatIterator final : public CollectionIterator {
public:
    // A null start begins at the collection's first (or last) record.
    FlatIterator(const Collection* collection, const DiskLoc& start, int direction);

    bool isEOF() override {
        return _curr.isNull();
    }
    DiskLoc getNextWithData(const char** data) override {
        const DiskLoc ret = _curr;
        if (!_curr.isNull()) {
            // The step checks the record before it follows its links and
            // before the caller reads it.
            _curr = _extents->nextScannedRecord(_curr, _direction, &_loopGuard, data);
        }
        return ret;
    }
    void invalidate(const DiskLoc& loc) override;
    void prepareToYield() override {
        _loopGuard.forgetProvenExtent();
    }
    bool recoverFromYield() override;

private:
    DiskLoc _curr;
    const Collection* _collection;
    // The extents of the collection's database, which lives as long as the
    // collection.
    const ExtentManager* _extents;
    const int _direction;
    ScanLoopGuard _loopGuard;
};

class CappedIterator : public CollectionIterator {
public:
    CappedIterator(const Collection* collection, const DiskLoc& start, bool tailable, int direction);

    bool isEOF() override {
        return _curr.isNull();
    }
    DiskLoc getNextWithData(const char** data) override;
    void invalidate(const DiskLoc& loc) override;
    void prepareToYield() override {}
    bool recoverFromYield() override;

private:
    DiskLoc nextCapped(const DiskLoc& loc) const;
    DiskLoc nextInLoop(const DiskLoc& loc) const;
    DiskLoc prevInLoop(const DiskLoc& loc) const;

    const Collection* _collection;
    DiskLoc _curr;
    DiskLoc _prev;
    const bool _tailable;
    const int _direction;
    bool _killedByInvalidate = false;
    ScanLoopGuard _loopGuard;
};

}  // namespace telvo
