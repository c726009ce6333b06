// The runners' answers to the catalog's internal queries, registered at
// start-up: its collection scans and index walks are the internal runners,
// its removals the delete driver's.
#include "telvo/db/catalog/internal_queries.h"

#include <memory>

#include "telvo/db/ops/delete.h"
#include "telvo/db/runner/internal_plans.h"

namespace telvo {
namespace {

class InternalQueriesOfTheRunners final : public InternalQueries {
public:
    std::unique_ptr<Runner> collectionScan(StringData ns, int direction) override {
        return makeCollectionScanRunner(ns, direction);
    }
    std::unique_ptr<Runner> indexScan(Collection* collection,
                                      const IndexDescriptor* descriptor,
                                      const BSONObj& startKey,
                                      const BSONObj& endKey,
                                      bool endKeyInclusive) override {
        return InternalPlanner::indexScan(collection, descriptor, startKey, endKey, endKeyInclusive);
    }
    long long deleteObjects(StringData ns, const BSONObj& pattern, bool justOne, bool logOp, bool god) override {
        return ::telvo::deleteObjects(ns, pattern, justOne, logOp, god);
    }
};

const bool registered = [] {
    setInternalQueries(std::make_unique<InternalQueriesOfTheRunners>());
    return true;
}();

}  // namespace
}  // namespace telvo
