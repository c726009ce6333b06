// The plan cache of one collection and the records it keeps.
//
// PlanCache remembers, per query shape (the canonical query's plan-cache
// key), which of the planner's solutions won the last race of candidate
// plans, so that a later query of the same shape is rebuilt from that choice
// instead of being planned and raced again. An entry holds what the planner
// needs to rebuild each ranked solution (SolutionCacheData), the ranking that
// chose the winner and feedback from later runs of the cached plan. The
// cache holds at most 200 shapes and forgets the least recently used first;
// it drops an entry whose plan runs markedly worse than in its race, and it
// empties itself at the 1000th write to the collection since it was last
// cleared.
//
// The collection's info cache owns the PlanCache. Any thread may call it: the
// entries are guarded by the cache's own mutex and the write count is an
// atomic counter. Readers get deep copies that they own; no pointer into the
// cache leaves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/lru_key_value.h"
#include "telvo/db/query/plan_ranking_decision.h"
#include "telvo/foundation/kept_blocks.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class CanonicalQuery;
struct IndexEntry;
class QuerySolution;

// One node of the index assignment of a cached solution. The tree has the
// shape of the canonical query's normalized filter tree: one child per child
// of the corresponding filter node, in the same order. Owns its entry and its
// children.
class PlanCacheIndexTree {
public:
    PlanCacheIndexTree();
    ~PlanCacheIndexTree();

    PlanCacheIndexTree(const PlanCacheIndexTree&) = delete;
    PlanCacheIndexTree& operator=(const PlanCacheIndexTree&) = delete;

    // Stores a copy of ie, replacing any earlier entry.
    void setIndexEntry(const IndexEntry& ie);

    // A deep copy owned by the caller.
    std::unique_ptr<PlanCacheIndexTree> clone() const;

    // Three '-' per indent level, then "Leaf " with the entry's key pattern
    // and ", pos: " position for a leaf, or "Node" followed by the children
    // one level deeper; each line ends with a newline.
    std::string toString(int indents = 0) const;

    std::vector<std::unique_ptr<PlanCacheIndexTree>> children;
    // The index assigned to this node's predicate, or null.
    std::unique_ptr<IndexEntry> entry;
    // The position, in entry's key pattern, of the field the predicate is
    // answered on; 0 without an entry.
    uint64_t indexPosition = 0;
};

// What the planner needs to rebuild one solution. A planning makes one for
// each solution: the blocks of dropped ones are kept for the thread's next
// (kept_blocks.h).
class SolutionCacheData : public KeptBlocksAllocated<SolutionCacheData> {
public:
    enum SolutionType : int32_t {
        // A scan of one whole index that provides the sort: tree is a single
        // leaf naming that index, the direction is wholeIndexScanDirection.
        WHOLE_INDEX_SCAN_SOLUTION = 0,
        // A collection scan; no tree.
        COLLECTION_SCAN_SOLUTION = 1,
        // The filter tree with indexes assigned to some of its predicates.
        TAGGED_TREE_SOLUTION = 2,
    };

    // One node of a tree in the planner's compact form, which lists the
    // nodes in pre-order.
    struct PendingNode {
        static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

        std::size_t childCount = 0;
        // A position in the list of indexes given with the nodes, or kNoIndex.
        std::size_t index = kNoIndex;
        // The key position; 0 without an index.
        std::size_t position = 0;
    };

    SolutionCacheData();
    ~SolutionCacheData();

    SolutionCacheData(const SolutionCacheData&) = delete;
    SolutionCacheData& operator=(const SolutionCacheData&) = delete;

    // A deep copy owned by the caller; its tree is built, never pending.
    std::unique_ptr<SolutionCacheData> clone() const;

    // "(collection scan)", "(whole index scan solution: dir=<d>; tree=...)"
    // or "(index-tagged expression tree: tree=...)". The verify failure
    // "this->tree.get()" when a kind that needs a tree has neither a tree
    // nor a pending one.
    std::string toString() const;

    // Holds the tree in compact form: tree stays null and clone() and
    // toString() build the tree the nodes describe, each index entry a copy
    // of indices[index]. The planner gives every solution it proposes its
    // data; the plan cache keeps copies of the ones a race goes on with and
    // the data itself of the ones it drops, so a tree is built only when a
    // copy or its text is asked for. nodes describe one whole tree.
    void setPendingTree(std::vector<PendingNode> nodes, std::shared_ptr<const std::vector<IndexEntry>> indices);

    // Null while the tree is pending (see setPendingTree).
    std::unique_ptr<PlanCacheIndexTree> tree;
    SolutionType solutionType = TAGGED_TREE_SOLUTION;
    // 1 or -1.
    int32_t wholeIndexScanDirection = 1;
    // The planner's indexes had been narrowed by an index filter.
    bool indexFilterApplied = false;

private:
    // The pending subtree whose root is _pendingNodes[*at]; *at moves past it.
    std::unique_ptr<PlanCacheIndexTree> buildPendingTree(std::size_t* at) const;

    std::vector<PendingNode> _pendingNodes;
    std::shared_ptr<const std::vector<IndexEntry>> _pendingIndices;
};

// One complete run of a cached plan, reported by the cached-plan runner.
struct PlanCacheEntryFeedback {
    std::unique_ptr<PlanStageStats> stats;
    // PlanRanker::scoreStatsTree of stats.
    double score = 0;
};

// One cached query shape.
class PlanCacheEntry {
public:
    // Takes over the decision.
    explicit PlanCacheEntry(std::unique_ptr<PlanRankingDecision> why);
    ~PlanCacheEntry();

    PlanCacheEntry(const PlanCacheEntry&) = delete;
    PlanCacheEntry& operator=(const PlanCacheEntry&) = delete;

    // A deep copy owned by the caller, feedback and statistics included.
    std::unique_ptr<PlanCacheEntry> clone() const;

    // "(query: <q>;sort: <s>;projection: <p>;solutions: <n>)".
    std::string toString() const;

    // One per ranked solution, best first: the first rebuilds the winner.
    std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
    // The index in plannerData of the plan to fall back on when the winner,
    // which sorts in memory, fails; unset otherwise.
    std::optional<uint64_t> backupSolution;
    // The filter, sort and projection as the client sent them.
    BSONObj query;
    BSONObj sort;
    BSONObj projection;
    // The ranking that chose the winner; its k-th elements describe the k-th
    // element of plannerData.
    std::unique_ptr<PlanRankingDecision> decision;
    // Runs of the cached plan, oldest first; at most kMaxFeedback.
    std::vector<std::unique_ptr<PlanCacheEntryFeedback>> feedback;
    // Mean and sample standard deviation of the first kMaxFeedback feedback
    // scores, set together once the next item arrived.
    std::optional<double> averageScore;
    std::optional<double> stdDevScore;
};

// A detached copy of an entry's plan data, owned by the planner that asked.
class CachedSolution {
public:
    CachedSolution(const std::string& key, const PlanCacheEntry& entry);
    ~CachedSolution();

    CachedSolution(const CachedSolution&) = delete;
    CachedSolution& operator=(const CachedSolution&) = delete;

    // "key: <key>\n".
    std::string toString() const;

    std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
    std::optional<uint64_t> backupSolution;
    // The plan-cache key the entry was found under.
    std::string key;
    BSONObj query;
    BSONObj sort;
    BSONObj projection;
};

class PlanCache {
public:
    static constexpr uint64_t kMaxCacheSize = 200;
    static constexpr size_t kMaxFeedback = 20;
    // An entry whose runs score this many standard deviations below their
    // mean, or whose trial score lies this far above it, is dropped.
    static constexpr double kStdDevThreshold = 2.0;
    static constexpr int kPlanCacheMaxWriteOperations = 1000;

    PlanCache();
    // ns starts the cache's log lines.
    explicit PlanCache(StringData ns);
    ~PlanCache();

    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // Whether a query may use the cache at all: not when it has neither a
    // filter nor a sort, nor when it has a hint, a min or a max. Reads only
    // the query.
    static bool shouldCacheQuery(const CanonicalQuery& query);

    // Stores the ranked solutions (best first, each carrying cache data,
    // which is copied) under the query's shape, replacing an earlier entry.
    // Takes over why in every case; BadValue, with nothing stored, when there
    // are no solutions or why does not describe exactly that many.
    Status add(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
               std::unique_ptr<PlanRankingDecision> why);

    // As add, but plannerData[i] is stored as the cache data of solns[i]
    // instead of a copy of the solution's own: a caller about to destroy a
    // solution hands over its data rather than have it copied. The same
    // BadValue checks come first; a plannerData not of the solutions' size,
    // or holding a null entry, is an invariant failure.
    Status add(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
               std::vector<std::unique_ptr<SolutionCacheData>> plannerData,
               std::unique_ptr<PlanRankingDecision> why);

    // A copy of the plan data cached for the query's shape, which becomes the
    // most recently used one. NoSuchKey when the shape is not cached; the out
    // argument is then left alone.
    Status get(const CanonicalQuery& query, std::unique_ptr<CachedSolution>* crOut);

    // Like get, but a deep copy of the whole entry.
    Status getEntry(const CanonicalQuery& query, std::unique_ptr<PlanCacheEntry>* entryOut);

    // Records a complete run of the cached plan of the query's shape and drops
    // the entry when the runs show its plan degraded. Takes over the item in
    // every case; BadValue for no item, NoSuchKey when the shape is not
    // cached.
    Status feedback(const CanonicalQuery& query, std::unique_ptr<PlanCacheEntryFeedback> item);

    // BadValue when the shape is not cached.
    Status remove(const CanonicalQuery& query);

    // Empties the cache and restarts the write count.
    void clear();

    // Counts one document write; the 1000th since the last clear empties the
    // cache.
    void noteWriteOperation();

    // Deep copies of every entry, most recently used first; the recency order
    // is left as it was.
    std::vector<std::unique_ptr<PlanCacheEntry>> listEntries() const;

    uint64_t size() const;

    int writeOperationCount() const {
        return _writeOperationCount.load();
    }

private:
    using Store = LRUKeyValue<std::string, PlanCacheEntry>;

    // The checks of add on the solutions and the decision.
    static Status checkRanked(const std::vector<QuerySolution*>& solns, const PlanRankingDecision& why);
    // Stores the entry of a checked add.
    void store(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
               std::vector<std::unique_ptr<SolutionCacheData>> plannerData,
               std::unique_ptr<PlanRankingDecision> why);

    // Takes _cacheMutex and calls use on the entry cached for key, which
    // becomes the most recently used one; the store's failure, without
    // calling use, when there is none.
    template <class Use>
    Status withEntry(const std::string& key, Use&& use);

    Store _cache;
    mutable mutex _cacheMutex{"PlanCache"};
    std::atomic<int> _writeOperationCount{0};
    const std::string _ns;
};

}  // namespace telvo
