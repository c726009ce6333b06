/*
 * Builds runners that walk a collection in natural order or one key range of an index, giving one
 * record's location, and where asked its document, per getNext. The two functions at the end check
 * the direction and choose the runner. Around a yield the caller calls saveState and then
 * restoreState, and goes on only if that returns true. kill clears the collection pointer, which
 * the scanning runners test before they touch their iterator or cursor. The index scan also keeps
 * flags telling whether its cursor has been placed, has run out or holds a saved position.
 */
#include "telvo/db/query/internal_plans.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/index/index_access_method.h"
#include "telvo/db/index/index_cursor.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// What every hand-built runner shares: its namespace, no yield policy of
// its own and no explain information.
class InternalRunner : public Runner {
public:
    explicit InternalRunner(StringData ns) : _ns(ns.toString()) {}

    void setYieldPolicy(YieldPolicy) override {}
    const std::string& ns() override {
        return _ns;
    }
    // Fails on every call and leaves both out parameters unset, so a caller must look at the
    // status before reading them.
    Status getInfo(TypeExplain**, PlanInfo**) const override {
        return Status(ErrorCode::InternalError, "no stats available to explain plan");
    }

private:
    // An own copy: ns() hands out a reference to it that lasts as long as the runner, whereas a
    // StringData owns no characters.
    const std::string _ns;
};

// The runner for a collection that does not exist: nothing to return, and
// nothing to resume after a yield.
class EOFRunner final : public InternalRunner {
public:
    explicit EOFRunner(StringData ns) : InternalRunner(ns) {}

    RunnerState getNext(BSONObj*, DiskLoc*) override {
        return RUNNER_EOF;
    }
    bool isEOF() override {
        return true;
    }
    void invalidate(const DiskLoc&, InvalidationType) override {}
    void kill() override {}
    void saveState() override {}
    bool restoreState() override {
        return false;
    }
    Collection* collection() override {
        return nullptr;
    }
};

// A natural-order scan over the collection's record iterator. Deletion
// notices move the iterator off the doomed record before it is freed; a
// document changed in place is read afresh when reached, so mutation
// notices need nothing.
class CollectionScanRunner final : public InternalRunner {
public:
    // The iterator is made here rather than at the first getNext, so that a deletion notice or a
    // yield coming before the first read already has an iterator to act on.
    CollectionScanRunner(Collection* collection, int direction, const DiskLoc& start)
        : InternalRunner(collection->ns()),
          _collection(collection),
          _iterator(collection->getIterator(start, false, direction)) {}


    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override {
        if (!_collection)
            return RUNNER_DEAD;
        if (_iterator->isEOF())
            return RUNNER_EOF;
        const DiskLoc loc = _iterator->getNext();
        // A null location also counts as the end, and is tested before docFor so that no document
        // is looked up for it.
        if (loc.isNull())
            return RUNNER_EOF;
        // Either output may be null; a caller wanting locations alone passes no objOut and spares
        // the document lookup.
        if (objOut)
            *objOut = _collection->docFor(loc);
        if (dlOut)
            *dlOut = loc;
        return RUNNER_ADVANCED;
    }

    bool isEOF() override {
        return !_collection || _iterator->isEOF();
    }

    void invalidate(const DiskLoc& dl, InvalidationType type) override {
        if (_collection && type == INVALIDATION_DELETION)
            _iterator->invalidate(dl);
    }

    // The iterator lives on until the runner is destroyed but is not used again: getNext now gives
    // RUNNER_DEAD, isEOF true and restoreState false.
    void kill() override {
        _collection = nullptr;
    }

    void saveState() override {
        if (_collection)
            _iterator->prepareToYield();
    }

    bool restoreState() override {
        return _collection && _iterator->recoverFromYield();
    }

    Collection* collection() override {
        return _collection;
    }

private:
    Collection* _collection;
    const std::unique_ptr<CollectionIterator> _iterator;
};

// A walk over one key range of an index. The cursor saves its position
// around yields and finds the saved entry again (or the next one) after; a
// record deleted meanwhile has lost its key, so deletion notices need
// nothing here.
class IndexScanRunner final : public InternalRunner {
public:
    // The pattern and both bounds are kept as owned copies, so the caller's buffers may go away
    // during the scan. Throws when the cursor cannot be made or refuses the direction.
    IndexScanRunner(Collection* collection,
                    const IndexDescriptor* descriptor,
                    const BSONObj& startKey,
                    const BSONObj& endKey,
                    bool endKeyInclusive,
                    int direction,
                    int options)
        : InternalRunner(collection->ns()),
          _collection(collection),
          _keyPattern(descriptor->keyPattern().getOwned()),
          _startKey(startKey.getOwned()),
          _endKey(endKey.getOwned()),
          _endKeyInclusive(endKeyInclusive),
          _direction(direction),
          _fetch(options & InternalPlanner::IXSCAN_FETCH) {
        IndexCursor* cursor = nullptr;
        const IndexAccessMethod* method = collection->getIndexCatalog()->getIndex(descriptor);
        invariant(method);
        uassertStatusOK(method->newCursor(&cursor));
        // Ownership passes to _cursor before setOptions is tried, so the cursor is freed if that
        // fails and the constructor throws.
        _cursor.reset(cursor);
        CursorOptions cursorOptions;
        cursorOptions.direction = direction;
        uassertStatusOK(_cursor->setOptions(cursorOptions));
    }


    // The first call seeks the start key and later calls step the cursor. Once the range is left,
    // _done stays set and the cursor is not moved again, so further calls keep giving RUNNER_EOF.
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override {
        if (!_collection)
            return RUNNER_DEAD;
        if (_done)
            return RUNNER_EOF;
        if (!_started) {
            _started = true;
            uassertStatusOK(_cursor->seek(_startKey));
        } else {
            _cursor->next();
        }
        // The end of the index is tested first, so that no key is asked of a cursor that has run
        // out.
        if (_cursor->isEOF() || pastEnd(_cursor->getKey())) {
            _done = true;
            return RUNNER_EOF;
        }
        const DiskLoc loc = _cursor->getValue();
        // Without IXSCAN_FETCH the caller's object is overwritten with an empty one, and the
        // record is told by dlOut alone.
        if (objOut)
            *objOut = _fetch ? _collection->docFor(loc) : BSONObj();
        if (dlOut)
            *dlOut = loc;
        return RUNNER_ADVANCED;
    }

    // Tells what getNext has found so far: a new scan over an empty range answers false until
    // getNext has been called once.
    bool isEOF() override {
        return !_collection || _done;
    }

    void invalidate(const DiskLoc&, InvalidationType) override {}

    void kill() override {
        _collection = nullptr;
    }

    // A cursor not yet placed has no position to save and a finished one needs none. An unstarted
    // scan therefore passes through a yield untouched and seeks its start key at the next getNext.
    void saveState() override {
        if (_collection && _started && !_done)
            _saved = _cursor->savePosition().isOK();
    }

    bool restoreState() override {
        if (!_collection)
            return false;
        if (_saved) {
            // One save serves one restore; a second restoreState without a new save leaves the
            // cursor where it is.
            _saved = false;
            return _cursor->restorePosition().isOK();
        }
        return true;
    }

    Collection* collection() override {
        return _collection;
    }

private:
    // Multiplying by the direction makes a positive result mean "beyond the end" both ways. With
    // pattern {a: 1}, going backward to end key 3, key 2 compares below 3 and the product is
    // positive, so the scan stops. Key 3 itself gives 0 and is returned only if the end is
    // inclusive.
    bool pastEnd(const BSONObj& key) const {
        const int cmp = key.woCompare(_endKey, _keyPattern, false) * _direction;
        return cmp > 0 || (cmp == 0 && !_endKeyInclusive);
    }

    Collection* _collection;
    const BSONObj _keyPattern;
    const BSONObj _startKey;
    const BSONObj _endKey;
    const bool _endKeyInclusive;
    const int _direction;
    const bool _fetch;
    std::unique_ptr<IndexCursor> _cursor;
    bool _started = false;
    bool _done = false;
    bool _saved = false;
};

}  // namespace

std::unique_ptr<Runner> InternalPlanner::indexScan(Collection* collection,
                                                   const IndexDescriptor* descriptor,
                                                   const BSONObj& startKey,
                                                   const BSONObj& endKey,
                                                   bool endKeyInclusive,
                                                   int direction,
                                                   int options) {
    invariant(collection);
    invariant(descriptor);
    // pastEnd multiplies by the direction: a 0 would make every key compare equal to the end key,
    // and an inclusive scan would run to the end of the index.
    verify(direction == 1 || direction == -1);
    return std::make_unique<IndexScanRunner>(
        collection, descriptor, startKey, endKey, endKeyInclusive, direction, options);
}

std::unique_ptr<Runner> makeCollectionScanRunner(StringData ns, int direction, const DiskLoc& start) {
    verify(direction == 1 || direction == -1);
    // The database is the one of the thread's current context, not one looked up from ns. No
    // context, no database and no such collection all lead to the same empty runner.
    Client::Context* context = cc().getContext();
    Database* database = context ? context->db() : nullptr;
    Collection* collection = database ? database->getCollection(ns) : nullptr;
    if (!collection)
        return std::make_unique<EOFRunner>(ns);
    return std::make_unique<CollectionScanRunner>(collection, direction, start);
}

}  // namespace telvo
