#include "telvo/db/query/internal_plans.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/client.h"
#include "telvo/db/client_context.h"
#include "telvo/db/structure/collection_iterator.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace {

// The runner for a collection that does not exist: nothing to return, and
// nothing to resume after a yield.
class EOFRunner final : public Runner {
public:
    explicit EOFRunner(StringData ns) : _ns(ns.toString()) {}

    void setYieldPolicy(YieldPolicy) override {}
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
    const std::string& ns() override {
        return _ns;
    }
    Collection* collection() override {
        return nullptr;
    }
    Status getInfo(TypeExplain**, PlanInfo**) const override {
        return Status(ErrorCode::InternalError, "no stats available to explain plan");
    }

private:
    const std::string _ns;
};

// A natural-order scan over the collection's record iterator. Deletion
// notices move the iterator off the doomed record before it is freed; a
// document changed in place is read afresh when reached, so mutation
// notices need nothing.
class CollectionScanRunner final : public Runner {
public:
    CollectionScanRunner(Collection* collection, int direction, const DiskLoc& start)
        : _ns(collection->ns()),
          _collection(collection),
          _iterator(collection->getIterator(start, false, direction)) {}

    void setYieldPolicy(YieldPolicy) override {}

    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override {
        if (!_collection)
            return RUNNER_DEAD;
        if (_iterator->isEOF())
            return RUNNER_EOF;
        const DiskLoc loc = _iterator->getNext();
        if (loc.isNull())
            return RUNNER_EOF;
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

    const std::string& ns() override {
        return _ns;
    }
    Collection* collection() override {
        return _collection;
    }
    Status getInfo(TypeExplain**, PlanInfo**) const override {
        return Status(ErrorCode::InternalError, "no stats available to explain plan");
    }

private:
    const std::string _ns;
    Collection* _collection;
    const std::unique_ptr<CollectionIterator> _iterator;
};

}  // namespace

std::unique_ptr<Runner> makeCollectionScanRunner(StringData ns, int direction, const DiskLoc& start) {
    verify(direction == 1 || direction == -1);
    Client::Context* context = cc().getContext();
    Database* database = context ? context->db() : nullptr;
    Collection* collection = database ? database->getCollection(ns) : nullptr;
    if (!collection)
        return std::make_unique<EOFRunner>(ns);
    return std::make_unique<CollectionScanRunner>(collection, direction, start);
}

}  // namespace telvo
