// IDHackRunner: answers a query for one document by its _id with a single
// lookup in the collection's _id index, without planning. It yields, with
// automatic yielding, only around bringing the found record into memory; a
// deletion of that record meanwhile kills the runner.
//
// Owns its canonical query (null when built from a bare key); the collection
// is not owned and is forgotten on kill. Fresh, then done after the first
// getNext that reaches the index, or killed; both are final. One thread at a
// time (see Runner).
#pragma once

#include <memory>
#include <string>

#include "telvo/db/catalog/runner.h"
#include "telvo/foundation/kept_blocks.h"

namespace telvo {

class CanonicalQuery;
class IndexDescriptor;

// A find or update by _id makes and drops one runner per statement: its
// blocks are kept for the thread's next.
class IDHackRunner final : public Runner, public KeptBlocksAllocated<IDHackRunner, 8> {
public:
    // The wire query option of a tailable cursor.
    static constexpr int kQueryOptionCursorTailable = 2;

    // idIndex, when not null, is the collection's _id index as the caller
    // found it; the caller keeps the lock it found it under until the
    // runner's first getNext, or registers the runner so that a drop of the
    // index kills it first. The lookup reads it rather than find it again.

    // The key is the _id element of the query's filter.
    IDHackRunner(Collection* collection, CanonicalQuery* query, const IndexDescriptor* idIndex = nullptr);
    // key: a one-field document whose element is the _id value (its field
    // name is not used).
    IDHackRunner(Collection* collection, const BSONObj& key, const IndexDescriptor* idIndex = nullptr);
    ~IDHackRunner() override;

    // Not an explain, not tailable, and a filter that is a simple _id
    // equality.
    static bool qualifies(const CanonicalQuery& query);

    void setYieldPolicy(YieldPolicy policy) override;
    // The document, projected by the query's projection; a projection that
    // fails on the document throws its status as a user error. A document
    // in a chunk this shard does not own is RUNNER_EOF.
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    const std::string& ns() override;
    Collection* collection() override;
    // The explain record from the lookup's counters; the plan summary
    // "IDHACK".
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    // The bytes of a bare key that is not owned and fits; a larger one is
    // copied to the heap.
    static constexpr int kInlineKeyBytes = 64;

    // key owned by the runner: shared when owned already, else a copy.
    BSONObj keptKey(const BSONObj& key);

    Collection* _collection;
    const IndexDescriptor* const _idIndex = nullptr;
    alignas(8) char _inlineKey[kInlineKeyBytes];
    const BSONObj _key;
    std::unique_ptr<CanonicalQuery> _query;
    YieldPolicy _policy = YIELD_MANUAL;
    bool _killed = false;
    bool _done = false;
    DiskLoc _locFetching;
    int _nscanned = 0;
    int _nscannedObjects = 0;
    // Kept from construction, so that ns() answers after a kill.
    const std::string _ns;
};

}  // namespace telvo
