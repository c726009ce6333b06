/*
 * Keeps planner data and ranking decisions under a query's plan cache key, so a later query with
 * the same key can reuse them. Both add methods check the ranking and pass planner data to store,
 * which inserts a new entry; get and getEntry give out copies, never pointers into the cache. Runs
 * reported through feedback are first collected, then compared with their own average, and a
 * marked drop removes the entry. Reaching the write limit empties the cache. The LRU store is
 * touched only under _cacheMutex, which guards its recency order as well as its entries.
 */
#include "telvo/db/query/plan_cache.h"

#include <cmath>
#include <sstream>

#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// Keeps the order of the items, since backupSolution is a position in this vector. A null item
// trips the verify.
std::vector<std::unique_ptr<SolutionCacheData>> clonePlannerData(
    const std::vector<std::unique_ptr<SolutionCacheData>>& plannerData) {
    std::vector<std::unique_ptr<SolutionCacheData>> copies;
    copies.reserve(plannerData.size());
    for (size_t i = 0; i < plannerData.size(); ++i) {
        verify(plannerData[i]);
        copies.push_back(plannerData[i]->clone());
    }
    return copies;
}

// Whether a run scoring feedback.score shows that the entry's plan performs
// markedly worse than it did in its race. The first call after the first
// kMaxFeedback runs fixes the mean and deviation of those runs, unless the
// trial score lies so far above them that the entry is dropped at once.
bool hasPerformanceDegraded(PlanCacheEntry* entry, const PlanCacheEntryFeedback& feedback) {
    if (!entry->averageScore) {
        const double n = static_cast<double>(entry->feedback.size());
        double sum = 0;
        for (const auto& item : entry->feedback)
            sum += item->score;
        const double mean = sum / n;

        double squares = 0;
        for (const auto& item : entry->feedback) {
            const double diff = item->score - mean;
            squares += diff * diff;
        }
        // Dividing by n - 1 gives the sample deviation, which needs at least two runs. Scores 1, 2
        // and 3 have mean 2 and squares 2, so the deviation is 1, and a later run counts as
        // degraded once it scores below 2 minus kStdDevThreshold.
        const double stddev = std::sqrt(squares / (n - 1));

        // When the test below succeeds the averages stay unset; the caller then removes the entry,
        // so they are not read.
        const double trialScore = entry->decision->scores[0];
        if (trialScore - mean > PlanCache::kStdDevThreshold * stddev)
            return true;

        entry->averageScore = mean;
        entry->stdDevScore = stddev;
    }
    return *entry->averageScore - feedback.score > PlanCache::kStdDevThreshold * *entry->stdDevScore;
}

}  // namespace

PlanCacheIndexTree::PlanCacheIndexTree() = default;
PlanCacheIndexTree::~PlanCacheIndexTree() = default;

void PlanCacheIndexTree::setIndexEntry(const IndexEntry& ie) {
    entry = std::make_unique<IndexEntry>(ie);
}

std::unique_ptr<PlanCacheIndexTree> PlanCacheIndexTree::clone() const {
    auto copy = std::make_unique<PlanCacheIndexTree>();
    copy->indexPosition = indexPosition;
    if (entry)
        copy->setIndexEntry(*entry);
    copy->children.reserve(children.size());
    for (const auto& child : children)
        copy->children.push_back(child->clone());
    return copy;
}

std::string PlanCacheIndexTree::toString(int indents) const {
    std::ostringstream result;
    const std::string prefix(3 * static_cast<size_t>(indents), '-');
    if (children.empty()) {
        result << prefix << "Leaf ";
        if (entry)
            result << entry->keyPattern.toString() << ", pos: " << indexPosition;
        result << '\n';
    } else {
        result << prefix << "Node\n";
        for (const auto& child : children)
            result << child->toString(indents + 1);
    }
    return result.str();
}

SolutionCacheData::SolutionCacheData() = default;
SolutionCacheData::~SolutionCacheData() = default;

// Takes the tree as a flat list that is built only when copied. Nodes come parent first, each
// followed by its childCount subtrees, and name an index by its place in indices. A tree already
// built is dropped, since clone and toString prefer tree over the pending nodes.
void SolutionCacheData::setPendingTree(std::vector<PendingNode> nodes,
                                       std::shared_ptr<const std::vector<IndexEntry>> indices) {
    verify(!nodes.empty());
    tree.reset();
    _pendingNodes = std::move(nodes);
    _pendingIndices = std::move(indices);
}

// Consumes one subtree starting at *at and leaves *at just past it, which is how the next sibling
// finds its start. With child counts 2, 0, 0 the root takes node 0, its children take nodes 1 and
// 2, and *at ends at 3. A count that runs past the list trips the first verify.
std::unique_ptr<PlanCacheIndexTree> SolutionCacheData::buildPendingTree(std::size_t* at) const {
    verify(*at < _pendingNodes.size());
    const PendingNode& node = _pendingNodes[(*at)++];
    auto built = std::make_unique<PlanCacheIndexTree>();
    if (node.index != PendingNode::kNoIndex) {
        verify(node.index < _pendingIndices->size());
        built->setIndexEntry((*_pendingIndices)[node.index]);
        built->indexPosition = node.position;
    }
    built->children.reserve(node.childCount);
    for (std::size_t i = 0; i < node.childCount; ++i)
        built->children.push_back(buildPendingTree(at));
    return built;
}

// The copy holds a built tree or none, never pending nodes. This object stays as it was, so a
// pending tree is built anew for each copy.
std::unique_ptr<SolutionCacheData> SolutionCacheData::clone() const {
    auto copy = std::make_unique<SolutionCacheData>();
    if (tree) {
        copy->tree = tree->clone();
    } else if (!_pendingNodes.empty()) {
        std::size_t at = 0;
        copy->tree = buildPendingTree(&at);
    }
    copy->solutionType = solutionType;
    copy->wholeIndexScanDirection = wholeIndexScanDirection;
    copy->indexFilterApplied = indexFilterApplied;
    return copy;
}

std::string SolutionCacheData::toString() const {
    // The copy has its tree built, so this recursion ends after one step and the verify calls
    // below find a tree.
    if (!tree && !_pendingNodes.empty())
        return clone()->toString();
    std::ostringstream result;
    switch (solutionType) {
        case WHOLE_INDEX_SCAN_SOLUTION:
            verify(this->tree.get());
            result << "(whole index scan solution: "
                   << "dir=" << wholeIndexScanDirection << "; "
                   << "tree=" << tree->toString() << ")";
            break;
        case COLLECTION_SCAN_SOLUTION:
            result << "(collection scan)";
            break;
        case TAGGED_TREE_SOLUTION:
            verify(this->tree.get());
            result << "(index-tagged expression tree: "
                   << "tree=" << tree->toString() << ")";
            break;
    }
    return result.str();
}

PlanCacheEntry::PlanCacheEntry(std::unique_ptr<PlanRankingDecision> why) : decision(std::move(why)) {}
PlanCacheEntry::~PlanCacheEntry() = default;

// Needs a decision, and stats in each feedback item: both are cloned without a null test.
std::unique_ptr<PlanCacheEntry> PlanCacheEntry::clone() const {
    auto copy = std::make_unique<PlanCacheEntry>(decision->clone());
    copy->plannerData = clonePlannerData(plannerData);
    copy->backupSolution = backupSolution;
    copy->query = query.getOwned();
    copy->sort = sort.getOwned();
    copy->projection = projection.getOwned();
    copy->feedback.reserve(feedback.size());
    for (const auto& item : feedback) {
        auto itemCopy = std::make_unique<PlanCacheEntryFeedback>();
        itemCopy->stats = item->stats->clone();
        itemCopy->score = item->score;
        copy->feedback.push_back(std::move(itemCopy));
    }
    copy->averageScore = averageScore;
    copy->stdDevScore = stdDevScore;
    return copy;
}

std::string PlanCacheEntry::toString() const {
    std::ostringstream result;
    result << "(query: " << query.toString() << ";sort: " << sort.toString()
           << ";projection: " << projection.toString() << ";solutions: " << plannerData.size()
           << ")";
    return result.str();
}

// get builds this under the cache lock and its caller uses it after the release, so it copies the
// planner data and owns its BSON instead of pointing into the entry.
CachedSolution::CachedSolution(const std::string& k, const PlanCacheEntry& entry)
    : plannerData(clonePlannerData(entry.plannerData)),
      backupSolution(entry.backupSolution),
      key(k),
      query(entry.query.getOwned()),
      sort(entry.sort.getOwned()),
      projection(entry.projection.getOwned()) {}

CachedSolution::~CachedSolution() = default;

std::string CachedSolution::toString() const {
    return "key: " + key + '\n';
}

PlanCache::PlanCache() : _cache(kMaxCacheSize) {}

PlanCache::PlanCache(StringData ns) : _cache(kMaxCacheSize), _ns(ns.toString()) {}

PlanCache::~PlanCache() = default;

// An AND without children sets no condition; with no sort either, the answer is no. With a sort it
// can be yes, provided no hint, min or max is given.
bool PlanCache::shouldCacheQuery(const CanonicalQuery& query) {
    const LiteParsedQuery& parsed = query.getParsed();
    const MatchExpression* root = query.root();

    if (parsed.getSort().isEmpty() && root->matchType() == MatchExpression::AND &&
        root->numChildren() == 0)
        return false;
    if (!parsed.getHint().isEmpty())
        return false;
    if (!parsed.getMin().isEmpty())
        return false;
    if (!parsed.getMax().isEmpty())
        return false;
    return true;
}

// Passing these checks is what lets store read solns[0] and hasPerformanceDegraded read scores[0].
Status PlanCache::checkRanked(const std::vector<QuerySolution*>& solns, const PlanRankingDecision& why) {
    if (solns.empty())
        return Status(ErrorCode::BadValue, "no solutions provided");
    if (why.stats.size() != solns.size())
        return Status(ErrorCode::BadValue, "number of stats in decision must match solutions");
    if (why.scores.size() != solns.size())
        return Status(ErrorCode::BadValue, "number of scores in decision must match solutions");
    if (why.candidateOrder.size() != solns.size())
        return Status(ErrorCode::BadValue,
                      "candidate ordering entries in decision must match solutions");
    return Status::OK();
}

// Copies each solution's cache data, so the solutions stay untouched and a pending tree is built
// here, before the lock is taken.
Status PlanCache::add(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
                      std::unique_ptr<PlanRankingDecision> why) {
    invariant(why);
    Status checked = checkRanked(solns, *why);
    if (!checked.isOK())
        return checked;

    std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
    plannerData.reserve(solns.size());
    for (size_t i = 0; i < solns.size(); ++i) {
        invariant(solns[i]->cacheData.get());
        plannerData.push_back(solns[i]->cacheData->clone());
    }
    store(query, solns, std::move(plannerData), std::move(why));
    return Status::OK();
}

// Takes ready planner data, one non-null item per solution in the same order, and moves it in
// without copying. An item with a pending tree is stored that way and built on each later copy.
Status PlanCache::add(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
                      std::vector<std::unique_ptr<SolutionCacheData>> plannerData,
                      std::unique_ptr<PlanRankingDecision> why) {
    invariant(why);
    Status checked = checkRanked(solns, *why);
    if (!checked.isOK())
        return checked;

    invariant(plannerData.size() == solns.size());
    for (const auto& data : plannerData)
        invariant(data.get());
    store(query, solns, std::move(plannerData), std::move(why));
    return Status::OK();
}

void PlanCache::store(const CanonicalQuery& query, const std::vector<QuerySolution*>& solns,
                      std::vector<std::unique_ptr<SolutionCacheData>> plannerData,
                      std::unique_ptr<PlanRankingDecision> why) {
    auto entry = std::make_unique<PlanCacheEntry>(std::move(why));
    entry->plannerData = std::move(plannerData);

    // If solution 0 has a blocking sort, the first later one without it becomes the backup: flags
    // true, true, false give 2. If there is none, backupSolution keeps its initial value.
    if (solns[0]->hasBlockingSort) {
        for (size_t i = 1; i < solns.size(); ++i) {
            if (!solns[i]->hasBlockingSort) {
                entry->backupSolution = i;
                break;
            }
        }
    }

    const LiteParsedQuery& parsed = query.getParsed();
    entry->query = parsed.getFilter().getOwned();
    entry->sort = parsed.getSort().getOwned();
    entry->projection = parsed.getProj().getOwned();

    // The entry is complete before the lock is taken, so the copying above does not hold up other
    // callers. An entry already held under this key is replaced, and its feedback and averages go
    // with it.
    mutex::Guard lk(_cacheMutex);
    std::unique_ptr<PlanCacheEntry> evictedEntry =
        _cache.add(query.getPlanCacheKey(), std::move(entry));
    if (evictedEntry) {
        LOG(1) << _ns << ": plan cache maximum size exceeded - "
               << "removed least recently used entry " << evictedEntry->toString();
    }
}

// Runs use under the cache lock, after the look-up has made the entry the most recently used. use
// may remove the entry, as feedback does, because nothing here reads it afterwards; it must not
// keep the reference past the call.
template <class Use>
Status PlanCache::withEntry(const std::string& key, Use&& use) {
    mutex::Guard lk(_cacheMutex);
    PlanCacheEntry* entry = nullptr;
    Status status = _cache.get(key, &entry);
    if (!status.isOK())
        return status;
    invariant(entry);
    use(*entry);
    return Status::OK();
}

Status PlanCache::get(const CanonicalQuery& query, std::unique_ptr<CachedSolution>* crOut) {
    verify(crOut);
    const std::string& key = query.getPlanCacheKey();
    return withEntry(key, [&](PlanCacheEntry& entry) {
        *crOut = std::make_unique<CachedSolution>(key, entry);
    });
}

Status PlanCache::getEntry(const CanonicalQuery& query, std::unique_ptr<PlanCacheEntry>* entryOut) {
    verify(entryOut);
    return withEntry(query.getPlanCacheKey(),
                     [&](PlanCacheEntry& entry) { *entryOut = entry.clone(); });
}

// Keeps the first kMaxFeedback items; later ones are only compared and then dropped, so they never
// shift the averages. Reporting also refreshes the entry's recency. The status is OK even when the
// entry is removed.
Status PlanCache::feedback(const CanonicalQuery& query,
                           std::unique_ptr<PlanCacheEntryFeedback> item) {
    if (!item)
        return Status(ErrorCode::BadValue, "feedback is NULL");

    const std::string& key = query.getPlanCacheKey();
    return withEntry(key, [&](PlanCacheEntry& entry) {
        if (entry.feedback.size() < kMaxFeedback) {
            entry.feedback.push_back(std::move(item));
            return;
        }
        if (hasPerformanceDegraded(&entry, *item)) {
            // Logged before the removal, which deletes entry. key comes from the query and not
            // from the entry, so it stays valid throughout.
            LOG(1) << _ns << ": removing plan cache entry " << entry.toString()
                   << " - detected degradation in performance of cached solution.";
            // The entry is known to be present; the status carries nothing.
            _cache.remove(key);
        }
    });
}

Status PlanCache::remove(const CanonicalQuery& query) {
    mutex::Guard lk(_cacheMutex);
    return _cache.remove(query.getPlanCacheKey());
}

void PlanCache::clear() {
    mutex::Guard lk(_cacheMutex);
    _cache.clear();
    _writeOperationCount.store(0);
}

// fetch_add returns the count before this write, hence the + 1: the write that brings it to the
// limit does the clearing. Below the limit no lock is taken.
void PlanCache::noteWriteOperation() {
    const int writes = _writeOperationCount.fetch_add(1) + 1;
    if (writes < kPlanCacheMaxWriteOperations)
        return;
    LOG(1) << _ns << ": clearing collection plan cache - " << kPlanCacheMaxWriteOperations
           << " write operations on detected since last refresh.";
    clear();
}

// Returns copies, most recently used first, made under the lock so that later changes to the cache
// do not reach them. Unlike getEntry, listing leaves the recency order alone.
std::vector<std::unique_ptr<PlanCacheEntry>> PlanCache::listEntries() const {
    mutex::Guard lk(_cacheMutex);
    std::vector<std::unique_ptr<PlanCacheEntry>> entries;
    entries.reserve(_cache.size());
    for (const auto& [key, entry] : _cache)
        entries.push_back(entry->clone());
    return entries;
}

uint64_t PlanCache::size() const {
    mutex::Guard lk(_cacheMutex);
    return _cache.size();
}

}  // namespace telvo
