/*
 * Builds the key a document is sorted by: the values a btree index on the numeric sort fields
 * would hold, with the text score put in where the sort asks for it. The constructor prepares
 * everything the const methods read: the patterns, the key generator and, by planning the query
 * against an invented index, the bounds. makeSortKey takes its index part from pickIndexKey, which
 * has to choose when a document yields several keys. singleKeyValue is a shortcut for documents
 * with just one.
 */
#include "telvo/db/query/sort_key_generator.h"

#include <utility>
#include <vector>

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

}  // namespace

SortStageKeyGenerator::SortStageKeyGenerator(const BSONObj& sortSpec, const BSONObj& queryObj)
    : _sortPattern(sortSpec) {
    // For {a: 1, s: {$meta: "textScore"}, b: -1} the comparison pattern becomes {a: 1,
    // $metaTextScore: -1, b: -1}, with higher scores first, and the index pattern {a: 1, b: -1}.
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

    // With no numeric field there is nothing to generate, so _keyGen stays null; pickIndexKey and
    // singleKeyValue both test for this case.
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
    // The checker is given the address of _sortBounds, so the bounds must be filled in first.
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
    // Bounds are taken only from a single, unambiguous solution; with none or several,
    // pickIndexKey falls back to the first key.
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
    // The swap moves the bounds out of the solution, which is destroyed when this method returns.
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
    // Keys come in pattern order, so the first match is the best one in bounds. Sorting by {a: 1}
    // under {a: {$gte: 5}}, the document {a: [1, 7, 9]} sorts by 7, not 1.
    for (const BSONObj& key : keys) {
        if (_boundsChecker->isKeyInBounds(key))
            return key;
    }
    return *keys.begin();
}

bool SortStageKeyGenerator::singleKeyValue(const BSONObj& obj, BSONElement* value) const {
    // One key is the first key and, in bounds or not, the key chosen.
    return !_hasTextScoreField && _keyGen && _keyGen->getSingleKeyValue(obj, value);
}

BSONObj SortStageKeyGenerator::makeSortKey(const BSONObj& obj, double textScore) const {
    const BSONObj indexKey = pickIndexKey(obj);
    if (!_hasTextScoreField)
        return indexKey;

    BSONObjBuilder keyBuilder(kPatternBuilderBytes);
    // The two iterators advance separately: the pattern moves on every step, the index key only on
    // numeric fields. With index values 3 and 4 and score 1.5, the pattern a, score, b gives 3,
    // 1.5, 4.
    BSONObjIterator indexKeyIt(indexKey);
    BSONObjIterator patternIt(_sortPattern);
    while (patternIt.hasMore()) {
        const BSONElement elt = patternIt.next();
        if (elt.isNumber()) {
            // The generator gives one key element per numeric field.
            verify(indexKeyIt.hasMore());
            keyBuilder.append(indexKeyIt.next());
        } else {
            keyBuilder.append("$metaTextScore", textScore);
        }
    }
    return keyBuilder.obj();
}

}  // namespace telvo
