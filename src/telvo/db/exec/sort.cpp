#include "telvo/db/exec/sort.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/key_set.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kPatternBuilderBytes = 512;
// What each buffered document is charged beyond its BSON size.
constexpr std::uint64_t kItemOverheadBytes = 8;

}  // namespace

SortStageKeyGenerator::SortStageKeyGenerator(const BSONObj& sortSpec, const BSONObj& queryObj)
    : _sortPattern(sortSpec) {
    BSONObjBuilder comparisonBuilder(kPatternBuilderBytes);
    BSONObjBuilder indexKeyBuilder(kPatternBuilderBytes);
    BSONObjIterator it(sortSpec);
    while (it.hasMore()) {
        const BSONElement elt = it.next();
        if (elt.isNumber()) {
            comparisonBuilder.append(elt);
            indexKeyBuilder.append(elt);
        } else {
            if (!LiteParsedQuery::isTextScoreMeta(elt))
                verify(false);
            comparisonBuilder.append("$metaTextScore", -1);
            _hasTextScoreField = true;
        }
    }
    _comparisonPattern = comparisonBuilder.obj();
    _indexKeyPattern = indexKeyBuilder.obj();

    if (_indexKeyPattern.isEmpty())
        return;

    std::vector<const char*> fieldNames;
    std::vector<BSONElement> fixed;
    BSONObjIterator fields(_indexKeyPattern);
    while (fields.hasMore()) {
        fieldNames.push_back(fields.next().fieldName());
        fixed.emplace_back();
    }
    _keyGen = std::make_unique<BtreeKeyGeneratorV1>(std::move(fieldNames), std::move(fixed), false);

    planSortBounds(queryObj);
    if (_hasBounds)
        _boundsChecker = std::make_unique<IndexBoundsChecker>(&_sortBounds, _indexKeyPattern, 1);
}

SortStageKeyGenerator::~SortStageKeyGenerator() = default;

void SortStageKeyGenerator::planSortBounds(const BSONObj& queryObj) {
    QueryPlannerParams params;
    params.options = QueryPlannerParams::NO_TABLE_SCAN;
    params.indices.push_back(IndexEntry(_indexKeyPattern, true, false, "doesnt_matter", BSONObj()));

    std::unique_ptr<CanonicalQuery> rawQueryForSort;
    verify(CanonicalQuery::canonicalize("fake_ns", queryObj, &rawQueryForSort).isOK());

    std::vector<std::unique_ptr<QuerySolution>> solns;
    // Only the solutions count: a failed plan leaves the sort without bounds.
    const Status planned = QueryPlanner::plan(*rawQueryForSort, params, &solns);
    static_cast<void>(planned);
    if (solns.size() != 1 || !solns[0]->root)
        return;

    QuerySolutionNode* root = solns[0]->root.get();
    IndexScanNode* scan = nullptr;
    if (root->getType() == STAGE_FETCH && !root->children.empty() &&
        root->children[0]->getType() == STAGE_IXSCAN)
        scan = static_cast<IndexScanNode*>(root->children[0].get());
    else if (root->getType() == STAGE_IXSCAN)
        scan = static_cast<IndexScanNode*>(root);
    if (!scan)
        return;
    _sortBounds.fields.swap(scan->bounds.fields);
    _hasBounds = true;
}

BSONObj SortStageKeyGenerator::pickIndexKey(const BSONObj& obj) const {
    if (_indexKeyPattern.isEmpty())
        return BSONObj();

    // One key is the first key and, in bounds or not, the key chosen.
    BSONObj single;
    if (_keyGen->getSingleKey(obj, &single))
        return single;

    KeySet keys{KeySetComparator(_indexKeyPattern)};
    try {
        _keyGen->getKeys(obj, &keys);
    } catch (...) {
        // A document that cannot be indexed under the pattern is compared
        // position by position as it is.
        return obj.getOwned();
    }
    // A generator that is not sparse gives every document a key.
    verify(!keys.empty());

    if (!_hasBounds)
        return *keys.begin();
    verify(NULL != _boundsChecker.get());
    for (const BSONObj& key : keys) {
        if (_boundsChecker->isKeyInBounds(key))
            return key;
    }
    return *keys.begin();
}

BSONObj SortStageKeyGenerator::makeSortKey(const WorkingSetMember& member) const {
    const BSONObj indexKey = pickIndexKey(member.obj);
    if (!_hasTextScoreField)
        return indexKey;

    BSONObjBuilder keyBuilder(kPatternBuilderBytes);
    BSONObjIterator indexKeyIt(indexKey);
    BSONObjIterator patternIt(_sortPattern);
    while (patternIt.hasMore()) {
        const BSONElement elt = patternIt.next();
        if (elt.isNumber()) {
            // The generator gives one key element per numeric field.
            verify(indexKeyIt.hasMore());
            keyBuilder.append(indexKeyIt.next());
        } else {
            double score = 0;
            if (member.hasComputed(COMPUTED_TEXT_SCORE))
                score = static_cast<const TextScoreComputedData*>(member.getComputed(COMPUTED_TEXT_SCORE))
                            ->getScore();
            keyBuilder.append("$metaTextScore", score);
        }
    }
    return keyBuilder.obj();
}

namespace {

// Size word, type byte, empty name, value, end marker.
constexpr int kIntKeyBytes = 4 + 1 + 1 + 4 + 1;
constexpr int kEightByteKeyBytes = 4 + 1 + 1 + 8 + 1;

template <class T>
int threeWay(T left, T right) {
    return left < right ? -1 : (right < left ? 1 : 0);
}

}  // namespace

SortStage::SortNumber SortStage::SortNumber::of(const BSONObj& key) {
    SortNumber number;
    const char* const value = key.bytes() + 6;
    const int size = key.objsize();
    switch (key.bytes()[4]) {
        case NumberInt:
            if (size == kIntKeyBytes) {
                number.type = NumberInt;
                number.integer = BSONElement::readLittleEndian<std::int32_t>(value);
            }
            break;
        case NumberLong:
            if (size == kEightByteKeyBytes) {
                number.type = NumberLong;
                number.integer = BSONElement::readLittleEndian<long long>(value);
            }
            break;
        case NumberDouble:
            // NaN is left to the general comparison.
            if (size == kEightByteKeyBytes && !std::isnan(BSONElement::readLittleEndian<double>(value))) {
                number.type = NumberDouble;
                number.real = BSONElement::readLittleEndian<double>(value);
            }
            break;
        default:
            break;
    }
    return number;
}

SortStage::SortItemComparator::SortItemComparator(const BSONObj& pattern)
    : _pattern(pattern), _firstDescending(pattern.firstElement().numberDouble() < 0) {}

bool SortStage::SortItemComparator::operator()(const SortBufferItem& a, const SortBufferItem& b) const {
    int keyOrder;
    if (a.number.type != EOO && a.number.type == b.number.type) {
        // What woCompare gives for one number of the same type on each side.
        keyOrder = a.number.type == NumberDouble ? threeWay(a.number.real, b.number.real)
                                                 : threeWay(a.number.integer, b.number.integer);
        if (_firstDescending)
            keyOrder = -keyOrder;
    } else {
        keyOrder = a.sortKey.woCompare(b.sortKey, _pattern, false);
    }
    if (keyOrder != 0)
        return keyOrder < 0;
    // The null location has file number -1, so it orders first; descending
    // pattern fields do not reverse this tie-break.
    return a.loc < b.loc;
}

SortStage::SortStage(const SortStageParams& params, WorkingSet* ws, PlanStage* child)
    : SingleChildStage(child),
      _ws(ws),
      _pattern(params.pattern),
      _query(params.query),
      _limit(params.limit) {}

SortStage::~SortStage() = default;

bool SortStage::isEOF() {
    return _child->isEOF() && _sorted && _resultIterator == _data.end();
}

PlanStage::StageState SortStage::work(WorkingSetID* out) {
    ++_commonStats.works;

    if (!_sortKeyGen) {
        _sortKeyGen = std::make_unique<SortStageKeyGenerator>(_pattern, _query);
        _cmp = std::make_unique<SortItemComparator>(_sortKeyGen->comparisonPattern());
        if (_limit > 1)
            _dataSet = std::make_unique<std::multiset<SortBufferItem, SortItemComparator>>(*_cmp);
        return NEED_TIME;
    }

    if (_memUsage > kMaxStageMemoryUsageBytes)
        return FAILURE;

    if (isEOF())
        return IS_EOF;

    if (_sorted) {
        verify(_resultIterator != _data.end());
        const WorkingSetID wsid = _resultIterator->wsid;
        ++_resultIterator;
        *out = wsid;
        WorkingSetMember* member = _ws->get(wsid);
        if (member->hasLoc())
            _wsidByDiskLoc.erase(member->loc);
        ++_commonStats.advanced;
        return ADVANCED;
    }

    WorkingSetID id = WorkingSet::INVALID_ID;
    const StageState code = _child->work(&id);
    if (code == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        verify(member->hasObj());
        BSONObj sortKey = _sortKeyGen->makeSortKey(*member);
        const SortNumber number = SortNumber::of(sortKey);
        SortBufferItem item{id, std::move(sortKey), member->hasLoc() ? member->loc : DiskLoc(), number};
        addToBuffer(std::move(item));
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    if (code == IS_EOF) {
        if (_limit == 0) {
            // The comparator tells apart every two items with distinct
            // locations; stability keeps equal unlocated items in arrival
            // order, as the limited modes do.
            std::stable_sort(_data.begin(), _data.end(), *_cmp);
        } else if (_limit > 1) {
            _data.assign(_dataSet->begin(), _dataSet->end());
            _dataSet.reset();
        }
        _resultIterator = _data.begin();
        _sorted = true;
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    passUpChildAnswer(code, id, out, &_commonStats);
    return code;
}

std::uint64_t SortStage::chargeOf(WorkingSetID wsid) const {
    return static_cast<std::uint64_t>(_ws->get(wsid)->obj.objsize()) + kItemOverheadBytes;
}

void SortStage::discard(WorkingSetID wsid) {
    WorkingSetMember* member = _ws->get(wsid);
    if (member->hasLoc())
        _wsidByDiskLoc.erase(member->loc);
    _ws->free(wsid);
}

void SortStage::track(WorkingSetID wsid) {
    const WorkingSetMember* member = _ws->get(wsid);
    if (member->hasLoc())
        _wsidByDiskLoc[member->loc] = wsid;
}

void SortStage::addToBuffer(SortBufferItem item) {
    const std::uint64_t charge = chargeOf(item.wsid);
    if (_limit == 0) {
        track(item.wsid);
        _data.push_back(std::move(item));
        _memUsage += charge;
        return;
    }

    if (_limit == 1) {
        if (_data.empty()) {
            track(item.wsid);
            _data.push_back(std::move(item));
            _memUsage = charge;
            return;
        }
        // On ties the item kept first stays.
        if ((*_cmp)(item, _data[0])) {
            const WorkingSetID victim = _data[0].wsid;
            discard(victim);
            track(item.wsid);
            _data[0] = std::move(item);
            _memUsage = charge;
        } else {
            _ws->free(item.wsid);
        }
        return;
    }

    if (_dataSet->size() < static_cast<std::size_t>(_limit)) {
        track(item.wsid);
        _dataSet->insert(std::move(item));
        _memUsage += charge;
        return;
    }
    auto last = std::prev(_dataSet->end());
    if ((*_cmp)(item, *last)) {
        const WorkingSetID victim = last->wsid;
        _memUsage += charge;
        _memUsage -= chargeOf(victim);
        _dataSet->erase(last);
        discard(victim);
        track(item.wsid);
        _dataSet->insert(std::move(item));
    } else {
        _ws->free(item.wsid);
    }
}

void SortStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    SingleChildStage::invalidate(dl, type);

    // A record moved is as gone as a record deleted: the member keeps a copy.
    auto found = _wsidByDiskLoc.find(dl);
    if (found == _wsidByDiskLoc.end())
        return;
    WorkingSetMember* member = _ws->get(found->second);
    verify(member->loc == dl);
    fetchAndInvalidate(member);
    _wsidByDiskLoc.erase(found);
    ++_specificStats.forcedFetches;
}

std::unique_ptr<PlanStageStats> SortStage::getStats() {
    auto stats = statsWithChild(STAGE_SORT);
    stats->specific = std::make_unique<SortStats>(_specificStats);
    return stats;
}

}  // namespace telvo
