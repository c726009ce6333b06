/*
 * Describes a query plan as a tree of nodes, prints it as indented text and tells what a node's
 * output provides: fetched documents, available fields, order by disk location and sort orders.
 * Many answers are asked of the children at the moment of the call. Sort and merge-sort nodes
 * instead store their order in computeProperties, and an index scan prepares there what its first
 * getSort builds. Call computeProperties on the root after the tree is built or changed, before
 * sort orders are read; printing reads them too.
 */
#include "telvo/db/query/query_solution.h"

#include <algorithm>
#include <cstdint>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/query/plan_cache.h"

namespace telvo {

namespace {

// getSort returns a reference, so a node without children needs a set that outlives the call. The
// function-local static is created on first use and shared from then on.
const BSONObjSet& emptySortSet() {
    static const BSONObjSet kEmpty;
    return kEmpty;
}

// The answer of the first child that says no, for properties every child
// must have; true without children.
template <class Ask>
bool allChildren(const SolutionNodeVector& children, Ask ask) {
    for (const auto& child : children) {
        if (!ask(*child))
            return false;
    }
    return true;
}

// The counterpart for properties that one child is enough to give; false without children.
template <class Ask>
bool anyChild(const SolutionNodeVector& children, Ask ask) {
    for (const auto& child : children) {
        if (ask(*child))
            return true;
    }
    return false;
}

}  // namespace

// The type's numeric value is the index into the table, so the names must stay in the order of the
// enum. The result can be null, for the empty slot at index 3 as well as for values out of range,
// and callers must be ready for that.
const char* stageTypeString(StageType type) {
    static const char* const kNames[] = {
        "AND_HASH",       "AND_SORTED",  "COLLSCAN",   nullptr,           "STAGE_DISTINCT",
        "KEEP_MUTATIONS", "FETCH",       "GEO_2D",     "GEO_NEAR_2D",     "GEO_NEAR_2DSPHERE",
        "IXSCAN",         "LIMIT",       "OR",         "PROJECTION",      "SHARDING_FILTER",
        "SKIP",           "SORT",        "SORT_MERGE", "TEXT",
    };
    const int index = static_cast<int>(type);
    // STAGE_TEXT is the upper bound of the table; a type with a higher value gets null until both
    // the table and this check are extended.
    if (index < 0 || index > STAGE_TEXT)
        return nullptr;
    return kNames[index];
}

// QuerySolutionNode

QuerySolutionNode::~QuerySolutionNode() {
    children.clear();
    filter.reset();
}

// Goes depth first. An override that stores properties of its own and has children must call this
// version, or the nodes below it keep their old state.
void QuerySolutionNode::computeProperties() {
    for (auto& child : children)
        child->computeProperties();
}

std::string QuerySolutionNode::toString() const {
    MessageStream ss;
    appendToString(&ss, 0);
    return ss;
}

// One "---" per level, so level 2 gives "------" and level 0 nothing.
void QuerySolutionNode::addIndent(MessageStream* ss, int level) {
    for (int i = 0; i < level; ++i)
        *ss << "---";
}

// Prints one level below the node's header. The values come from the virtual methods, so each node
// type shows its own answers, and for an index scan the getSort call here may be the one that
// builds its sort orders.
void QuerySolutionNode::addCommon(MessageStream* ss, int indent) const {
    addIndent(ss, indent + 1);
    *ss << "fetched = " << static_cast<int>(fetched()) << '\n';
    addIndent(ss, indent + 1);
    *ss << "sortedByDiskLoc = " << static_cast<int>(sortedByDiskLoc()) << '\n';
    addIndent(ss, indent + 1);
    *ss << "getSort = [";
    for (const BSONObj& sort : getSort())
        *ss << sort << ", ";
    *ss << "]" << '\n';
}

// Prints nothing without a filter. With newline false no line end is added after the filter's
// text.
void QuerySolutionNode::addFilterLine(MessageStream* ss, int indent, bool newline) const {
    if (!filter)
        return;
    addIndent(ss, indent + 1);
    *ss << " filter = " << filter->toString();
    if (newline)
        *ss << '\n';
}

// Takes the expression to print as an argument, since it need not be the node's own filter member;
// null prints nothing.
void QuerySolutionNode::addFilterDebug(MessageStream* ss, int indent, const MatchExpression* shown) const {
    if (!shown)
        return;
    addIndent(ss, indent + 1);
    StringBuilder debug;
    shown->debugString(debug, indent + 2);
    *ss << "filter:\n" << debug.str();
}

// Shared layout of the FETCH, SHARDING_FILTER and KEEP_MUTATIONS nodes. The first two leave shown
// to its default, while KEEP_MUTATIONS passes matchFilter(). The node must have a child, as
// children[0] is used without a check.
void QuerySolutionNode::appendFilteredWrapper(MessageStream* ss, int indent, const char* header,
                                              const MatchExpression* shown) const {
    addIndent(ss, indent);
    *ss << header;
    addFilterDebug(ss, indent, shown);
    addCommon(ss, indent);
    addIndent(ss, indent + 1);
    *ss << "Child:" << '\n';
    // The "Child:" label stands at indent + 1, so the child itself starts one level deeper.
    children[0]->appendToString(ss, indent + 2);
}

// The labels stand at indent + 1, and childIndent sets where the children's own text starts. The
// AND nodes pass indent + 1, level with the label; OR and MERGE_SORT pass indent + 2 and put an
// empty line after each child.
void QuerySolutionNode::addChildren(MessageStream* ss, int indent, int childIndent, bool newlineAfter) const {
    for (std::size_t i = 0; i < children.size(); ++i) {
        addIndent(ss, indent + 1);
        *ss << "Child " << static_cast<int>(i) << ":\n";
        children[i]->appendToString(ss, childIndent);
        if (newlineAfter)
            *ss << '\n';
    }
}

// QuerySolution

QuerySolution::QuerySolution() : hasBlockingSort(false) {}

QuerySolution::~QuerySolution() {
    cacheData.reset();
    ns.clear();
    filterData = BSONObj();
    root.reset();
}

std::string QuerySolution::toString() const {
    if (!root)
        return "empty query solution";
    return root->toString();
}

// AndHashNode, AndSortedNode

void AndHashNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "AND_HASH\n";
    addFilterLine(ss, indent, true);
    addCommon(ss, indent);
    addChildren(ss, indent, indent + 1, false);
}

// An AND result is one document found by all children, and what they know of it is combined. One
// child that fetched it is therefore enough, and the same reasoning holds for hasField.
bool AndHashNode::fetched() const {
    return anyChild(children, [](const QuerySolutionNode& child) { return child.fetched(); });
}

bool AndHashNode::hasField(const std::string& field) const {
    return anyChild(children, [&](const QuerySolutionNode& child) { return child.hasField(field); });
}

// The order reported is that of the last child alone, so changing the order of the children can
// change which sorts the plan provides.
const BSONObjSet& AndHashNode::getSort() const {
    if (children.empty())
        return emptySortSet();
    return children.back()->getSort();
}

void AndSortedNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "AND_SORTED\n";
    addFilterLine(ss, indent, true);
    addCommon(ss, indent);
    addChildren(ss, indent, indent + 1, false);
}

bool AndSortedNode::fetched() const {
    return anyChild(children, [](const QuerySolutionNode& child) { return child.fetched(); });
}

bool AndSortedNode::hasField(const std::string& field) const {
    return anyChild(children, [&](const QuerySolutionNode& child) { return child.hasField(field); });
}

// OrNode, MergeSortNode

void OrNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "OR\n";
    addFilterLine(ss, indent, true);
    addCommon(ss, indent);
    addChildren(ss, indent, indent + 2, true);
}

// An OR result may come from any single child, so a property can be promised only if all of them
// have it. If one branch fetches and another reads index keys only, the answer is false.
bool OrNode::fetched() const {
    return allChildren(children, [](const QuerySolutionNode& child) { return child.fetched(); });
}

bool OrNode::hasField(const std::string& field) const {
    return allChildren(children, [&](const QuerySolutionNode& child) { return child.hasField(field); });
}

void MergeSortNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "MERGE_SORT\n";
    addFilterLine(ss, indent, true);
    addCommon(ss, indent);
    addChildren(ss, indent, indent + 2, true);
}

// The merged output has the order in sort and no other is listed: with {a: 1, b: 1} the set does
// not hold the prefix {a: 1}. Clearing first makes repeated calls give the same set, even after
// sort was changed.
void MergeSortNode::computeProperties() {
    QuerySolutionNode::computeProperties();
    sorts.clear();
    sorts.insert(sort);
}

// As with OR, each result comes from one of the merged children, so all of them must have the
// property.
bool MergeSortNode::fetched() const {
    return allChildren(children, [](const QuerySolutionNode& child) { return child.fetched(); });
}

bool MergeSortNode::hasField(const std::string& field) const {
    return allChildren(children, [&](const QuerySolutionNode& child) { return child.hasField(field); });
}

// CollectionScanNode

void CollectionScanNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "COLLSCAN\n";
    addIndent(ss, indent + 1);
    *ss << "ns = " << name << '\n';
    addFilterLine(ss, indent, false);
    addCommon(ss, indent);
}

// FetchNode, ShardingFilterNode, KeepMutationsNode

void FetchNode::appendToString(MessageStream* ss, int indent) const {
    appendFilteredWrapper(ss, indent, "FETCH\n");
}

// Fetching adds the document to each result without moving it, so both order properties are those
// of the child.
bool FetchNode::sortedByDiskLoc() const {
    return children[0]->sortedByDiskLoc();
}

const BSONObjSet& FetchNode::getSort() const {
    return children[0]->getSort();
}

void ShardingFilterNode::appendToString(MessageStream* ss, int indent) const {
    appendFilteredWrapper(ss, indent, "SHARDING_FILTER\n");
}

// This stage only drops results, so what the remaining ones hold and their order are as the child
// delivers them.
bool ShardingFilterNode::fetched() const {
    return children[0]->fetched();
}

bool ShardingFilterNode::hasField(const std::string& field) const {
    return children[0]->hasField(field);
}

bool ShardingFilterNode::sortedByDiskLoc() const {
    return children[0]->sortedByDiskLoc();
}

const BSONObjSet& ShardingFilterNode::getSort() const {
    return children[0]->getSort();
}

// Shows the expression from matchFilter() in the place where the other two wrappers show their
// default.
void KeepMutationsNode::appendToString(MessageStream* ss, int indent) const {
    appendFilteredWrapper(ss, indent, "KEEP_MUTATIONS\n", matchFilter());
}

bool KeepMutationsNode::fetched() const {
    return children[0]->fetched();
}

bool KeepMutationsNode::hasField(const std::string& field) const {
    return children[0]->hasField(field);
}

// LimitNode, SkipNode

void LimitNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "LIMIT\n";
    addIndent(ss, indent + 1);
    *ss << "limit = " << limit << '\n';
    addCommon(ss, indent);
    addIndent(ss, indent + 1);
    *ss << "Child:" << '\n';
    children[0]->appendToString(ss, indent + 2);
}

// Cutting the stream short changes neither the content nor the order of the results that pass, so
// all four properties are the child's. The same goes for SkipNode.
bool LimitNode::fetched() const {
    return children[0]->fetched();
}

bool LimitNode::hasField(const std::string& field) const {
    return children[0]->hasField(field);
}

bool LimitNode::sortedByDiskLoc() const {
    return children[0]->sortedByDiskLoc();
}

const BSONObjSet& LimitNode::getSort() const {
    return children[0]->getSort();
}

void SkipNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "SKIP\n";
    addIndent(ss, indent + 1);
    *ss << "skip= " << skip << '\n';
    addCommon(ss, indent);
    *ss << "Child:" << '\n';
    children[0]->appendToString(ss, indent + 2);
}

bool SkipNode::fetched() const {
    return children[0]->fetched();
}

bool SkipNode::hasField(const std::string& field) const {
    return children[0]->hasField(field);
}

bool SkipNode::sortedByDiskLoc() const {
    return children[0]->sortedByDiskLoc();
}

const BSONObjSet& SkipNode::getSort() const {
    return children[0]->getSort();
}

// ProjectionNode

void ProjectionNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "PROJ\n";
    addIndent(ss, indent + 1);
    *ss << "proj = " << projection << '\n';
    addCommon(ss, indent);
    *ss << "Child:" << '\n';
    children[0]->appendToString(ss, indent + 2);
}

// Projecting reshapes each result but keeps its place in the stream.
bool ProjectionNode::sortedByDiskLoc() const {
    return children[0]->sortedByDiskLoc();
}

// SortNode

void SortNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "SORT\n";
    addIndent(ss, indent + 1);
    *ss << "pattern = " << pattern << '\n';
    addIndent(ss, indent + 1);
    *ss << "query for bounds = " << query << '\n';
    addIndent(ss, indent + 1);
    *ss << "limit = " << limit << '\n';
    addCommon(ss, indent);
    *ss << "Child:" << '\n';
    children[0]->appendToString(ss, indent + 2);
}

// Replaces whatever order the child has with the sort pattern, after the children have computed
// theirs. As in MergeSortNode, only the full pattern is listed, not its prefixes.
void SortNode::computeProperties() {
    QuerySolutionNode::computeProperties();
    sorts.clear();
    sorts.insert(pattern);
}

// Sorting moves results without adding or removing fields, so what they hold depends on the child.
bool SortNode::fetched() const {
    return children[0]->fetched();
}

bool SortNode::hasField(const std::string& field) const {
    return children[0]->hasField(field);
}

// IndexScanNode

void IndexScanNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "IXSCAN\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    if (filter) {
        addIndent(ss, indent + 1);
        *ss << " filter= " << filter->toString() << '\n';
    }
    addIndent(ss, indent + 1);
    *ss << "direction = " << direction << '\n';
    addIndent(ss, indent + 1);
    *ss << "bounds = " << bounds.toString() << '\n';
    addIndent(ss, indent + 1);
    *ss << "fetched = " << static_cast<int>(fetched()) << '\n';
    addCommon(ss, indent);
}

bool IndexScanNode::hasField(const std::string& field) const {
    // An entry of a multikey index holds a single element of an array, so the key cannot stand in
    // for the document's whole field.
    if (indexIsMultiKey)
        return false;
    return indexKeyPattern.hasFieldNamed(field);
}

// Entries with the same key are stored by disk location, so the scan has that order when its
// bounds admit just one key. With bounds [5, 5] on a and [7, 7] on b the answer is true; with [7,
// 9] on b it is false, as the locations start anew at each key.
bool IndexScanNode::sortedByDiskLoc() const {
    if (bounds.isSimpleRange)
        return bounds.startKey.woCompare(bounds.endKey, indexKeyPattern, true) == 0;
    for (const OrderedIntervalList& list : bounds.fields) {
        // Two intervals, even two points such as 5 and 7, mean two runs of locations one after the
        // other.
        if (list.intervals.size() != 1)
            return false;
        if (!list.intervals[0].endsEqual())
            return false;
    }
    return true;
}

// Takes a snapshot of pattern and direction and marks the cached sorts as outdated; getSort works
// from the snapshot. A later change to the pattern, direction or bounds therefore shows only after
// another call. It also counts the leading key fields bound to one point, since getSort may leave
// those out of a sort order.
void IndexScanNode::computeProperties() {
    _sortKeyPattern = indexKeyPattern;
    _sortDirection = direction;
    _sortsBuilt = false;
    _pointPrefixFields = kNoPointSuffix;
    // A simple range leaves kNoPointSuffix in place, so getSort offers the full order and its
    // prefixes but no suffix.
    if (bounds.isSimpleRange)
        return;

    // A field is bound to one point when a list of its name holds a single
    // point interval. Which of the first 64 lists do is worked out once, so
    // that the names are compared for those lists alone.
    const auto singlePoint = [](const OrderedIntervalList& list) {
        return list.intervals.size() == 1 && list.intervals[0].isPoint();
    };
    constexpr std::size_t kMarkedLists = 64;
    std::uint64_t pointLists = 0;
    bool anyPoint = false;
    for (std::size_t i = 0; i < bounds.fields.size(); ++i) {
        if (singlePoint(bounds.fields[i])) {
            anyPoint = true;
            // Shifting a 64-bit value by 64 or more is undefined, so later lists get no bit and
            // are tested again when needed.
            if (i < kMarkedLists)
                pointLists |= std::uint64_t{1} << i;
        }
    }
    if (!anyPoint)
        return;
    const auto boundToOnePoint = [&](StringData fieldName) {
        for (std::size_t i = 0; i < bounds.fields.size(); ++i) {
            const OrderedIntervalList& list = bounds.fields[i];
            // The shift binds tighter than &, so this reads bit i. Lists from index 64 on call
            // singlePoint directly, which gives the same answer without a mark.
            const bool point = i < kMarkedLists ? (pointLists >> i & 1) != 0 : singlePoint(list);
            if (point && fieldName.equals(StringData(list.name)))
                return true;
        }
        return false;
    };
    // Counting stops at the first field that is not a point. For {a: 1, b: 1, c: 1} with a bound
    // to 5, b to a range and c to 7, the count is 1: c varies within the order of b and cannot be
    // skipped.
    std::size_t pointFields = 0;
    KeyPatternFieldNames it(indexKeyPattern);
    while (it.hasMore() && boundToOnePoint(it.next()))
        ++pointFields;
    _pointPrefixFields = pointFields;
}

// Builds the orders on the first call after computeProperties and returns the cached set later.
// The reference is to a member, so its content changes when the set is rebuilt. Although const,
// the first call writes members without a lock.
const BSONObjSet& IndexScanNode::getSort() const {
    if (_sortsBuilt)
        return _sorts;
    _sortsBuilt = true;
    _sorts.clear();

    // The keys of an index come in the order of its numeric fields. A field
    // of a special type ("hashed", "2dsphere", "2d", "text") stores values
    // in no order of the documents' field (hashes, cells), so the orders
    // provided end before the first such field. The fields behind a point
    // are ordered again, up to the next special field.
    struct KeyField {
        BSONElement name;
        int sortDirection;  // 0 for a special field
    };
    std::vector<KeyField> keyFields;
    BSONObjIterator it(_sortKeyPattern);
    while (it.hasMore()) {
        const BSONElement elt = it.next();
        int sortDirection = 0;
        // Only the sign of the number counts, so 1, 5 and 0 all mean ascending. A backward scan
        // flips each field: {a: 1, b: -1} with direction -1 gives {a: -1, b: 1}.
        if (elt.isNumber())
            sortDirection = (elt.numberDouble() < 0 ? -1 : 1) * _sortDirection;
        keyFields.push_back({elt, sortDirection});
    }

    // Collects fields from the given position up to the next special field or the end. The result
    // is empty if that position is special or past the last field.
    const auto appendRun = [&](std::size_t from) {
        BSONObjBuilder run;
        for (std::size_t i = from; i < keyFields.size() && keyFields[i].sortDirection != 0; ++i)
            run.append(keyFields[i].name.fieldNameSlice(), keyFields[i].sortDirection);
        return run.obj();
    };

    const BSONObj sortPattern = appendRun(0);
    if (!sortPattern.isEmpty()) {
        _sorts.insert(sortPattern);
        const int patternFields = sortPattern.nFields();
        // A stream sorted by {a: 1, b: 1, c: 1} is also sorted by {a: 1} and by {a: 1, b: 1}. The
        // loop adds these proper prefixes; the full pattern is already in the set.
        for (int prefixLength = 1; patternFields > 1 && prefixLength < patternFields; ++prefixLength) {
            BSONObjBuilder prefixBuilder;
            BSONObjIterator prefixIt(sortPattern);
            for (int i = 0; i < prefixLength; ++i)
                prefixBuilder.append(prefixIt.next());
            _sorts.insert(prefixBuilder.obj());
        }
    }

    if (_pointPrefixFields == kNoPointSuffix)
        return _sorts;
    // A field with one value throughout the scan does not affect the order, so the rest of the key
    // is an order of its own: {a: 1, b: 1} with a bound to 5 also gives {b: 1}. If all fields are
    // points the suffix is empty and nothing is added. A count of 0 yields the full pattern again,
    // which the set already holds.
    const BSONObj suffix = appendRun(_pointPrefixFields);
    if (!suffix.isEmpty())
        _sorts.insert(suffix);
    return _sorts;
}

// TextNode, Geo nodes, DistinctNode, CountNode

void TextNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "TEXT\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addIndent(ss, indent + 1);
    *ss << "query = " << query << '\n';
    addIndent(ss, indent + 1);
    *ss << "language = " << language << '\n';
    addCommon(ss, indent);
}

void Geo2DNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "GEO_2D\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addCommon(ss, indent);
}

bool Geo2DNode::hasField(const std::string& field) const {
    return indexKeyPattern.hasFieldNamed(field);
}

void GeoNear2DNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "GEO_NEAR_2D\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addCommon(ss, indent);
    *ss << "nearQuery = " << nearQuery.toString() << '\n';
    addFilterLine(ss, indent, false);
}

void GeoNear2DSphereNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "GEO_NEAR_2DSPHERE\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addCommon(ss, indent);
    *ss << "baseBounds = " << baseBounds.toString() << '\n';
    addIndent(ss, indent + 1);
    *ss << "nearQuery = " << nearQuery.toString() << '\n';
    addFilterLine(ss, indent, false);
}

// Prints only the scan's own parameters; unlike most nodes here it skips addCommon, so no fetched
// or sort lines appear. CountNode does the same.
void DistinctNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "DISTINCT\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addIndent(ss, indent + 1);
    *ss << "direction = " << direction << '\n';
    addIndent(ss, indent + 1);
    *ss << "bounds = " << bounds.toString() << '\n';
}

bool DistinctNode::hasField(const std::string& field) const {
    return indexKeyPattern.hasFieldNamed(field);
}

void CountNode::appendToString(MessageStream* ss, int indent) const {
    addIndent(ss, indent);
    *ss << "COUNT\n";
    addIndent(ss, indent + 1);
    *ss << "keyPattern = " << indexKeyPattern << '\n';
    addIndent(ss, indent + 1);
    *ss << "startKey = " << startKey << '\n';
    addIndent(ss, indent + 1);
    *ss << "endKey = " << endKey << '\n';
}

}  // namespace telvo
