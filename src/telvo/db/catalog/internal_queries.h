// InternalQueries: what the catalog and the index access methods ask of the
// query runners: a scan of one of their own collections in natural order
// (system.namespaces, system.indexes, a collection an index is built over),
// a walk over one key range of an index, and the removal of the documents
// of a collection that match a pattern. Each is answered as the runners
// answer it for internal callers (see makeCollectionScanRunner,
// InternalPlanner::indexScan and deleteObjects, whose contracts these
// methods keep).
//
// The methods of this class are the behaviour of a process that has no
// query runners: none can answer, and each is an invariant failure. The
// request handling derives from it and registers its implementation at
// start-up (see HookSlot). Every method is called under the database lock
// its contract names.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Collection;
class IndexDescriptor;

class InternalQueries {
public:
    virtual ~InternalQueries() = default;

    // A scan of the current database's collection ns, forward for direction
    // 1 and backward for -1, from its first record in that direction; at
    // its end at once when the collection does not exist. No yield policy
    // is set on it.
    virtual std::unique_ptr<Runner> collectionScan(StringData ns, int direction) {
        (void)ns;
        (void)direction;
        invariantFailed("query runners registered", __FILE__, __LINE__);
    }

    // The entries of the index from startKey to endKey (index-key form), in
    // the index's key order, endKey itself only when endKeyInclusive; the
    // runner returns record locations and keys and reads no record.
    virtual std::unique_ptr<Runner> indexScan(Collection* collection,
                                              const IndexDescriptor* descriptor,
                                              const BSONObj& startKey,
                                              const BSONObj& endKey,
                                              bool endKeyInclusive) {
        (void)collection;
        (void)descriptor;
        (void)startKey;
        (void)endKey;
        (void)endKeyInclusive;
        invariantFailed("query runners registered", __FILE__, __LINE__);
    }

    // Removes the documents of ns matching pattern (the first alone when
    // justOne) and answers how many it removed.
    virtual long long deleteObjects(StringData ns, const BSONObj& pattern, bool justOne, bool logOp, bool god) {
        (void)ns;
        (void)pattern;
        (void)justOne;
        (void)logOp;
        (void)god;
        invariantFailed("query runners registered", __FILE__, __LINE__);
    }
};

inline InternalQueries& internalQueries() {
    return hookSlot<InternalQueries>().get();
}

inline std::unique_ptr<InternalQueries> setInternalQueries(std::unique_ptr<InternalQueries> queries) {
    return hookSlot<InternalQueries>().set(std::move(queries));
}

}  // namespace telvo
