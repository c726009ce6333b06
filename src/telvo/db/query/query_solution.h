// Query solutions: the planner's answer for one way of running a query, a
// tree of solution nodes each naming one kind of execution stage with the
// parameters that stage needs. The planner builds and rearranges the trees,
// asks them about their output (whole documents or index keys, record
// order, the sort orders provided), prints them, attaches plan-cache data
// and hands one to the stage builder.
//
// Ownership: a QuerySolution owns its root, a node its children and its
// filter (the keep-mutations nodes of one planning share theirs). Node filters point into the solution's filterData, and the stages
// built from a solution point at those filters, so a solution outlives its
// stage tree. Properties of nodes that delegate are asked of the child at
// call time; IndexScanNode, SortNode and MergeSortNode answer getSort from
// what their last computeProperties call found. Trees are used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/message_stream.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/db/query/stage_types.h"
#include "telvo/foundation/kept_blocks.h"

namespace telvo {

class SolutionCacheData;

// A planning builds and drops a solution for each way it enumerates: the
// solutions and the node kinds most of them are made of keep, each thread
// up to this many of every kind, the blocks of dropped ones for the next.
constexpr std::size_t kKeptSolutionNodes = 256;

// Object order field by field, field names considered, every field ascending.
struct BSONObjSetCompare {
    bool operator()(const BSONObj& left, const BSONObj& right) const {
        return left.woCompare(right, BSONObj(), true) < 0;
    }
};
// A set of sort patterns such as {a: 1, b: -1}.
typedef std::set<BSONObj, BSONObjSetCompare> BSONObjSet;

class QuerySolutionNode;

// A node's children. Most nodes that have children have one (a fetch over a
// scan, keep-mutations over the rest) or two (the intersection of two
// scans), held in the node itself.
using SolutionNodeVector = boost::container::small_vector<std::unique_ptr<QuerySolutionNode>, 2>;

class QuerySolutionNode {
public:
    QuerySolutionNode() = default;
    // Deletes every child in order, then the filter.
    virtual ~QuerySolutionNode();
    QuerySolutionNode(const QuerySolutionNode&) = delete;
    QuerySolutionNode& operator=(const QuerySolutionNode&) = delete;

    virtual StageType getType() const = 0;

    // The node's text at indent level indent ("---" per level).
    virtual void appendToString(MessageStream* ss, int indent) const = 0;

    // Recomputes the sort orders of this subtree; the default asks every
    // child in order.
    virtual void computeProperties();

    // The results carry the whole document.
    virtual bool fetched() const = 0;
    // The results carry the value of this top-level field.
    virtual bool hasField(const std::string& field) const = 0;
    // The results come in record-location order.
    virtual bool sortedByDiskLoc() const = 0;
    // The sort orders in which the results come.
    virtual const BSONObjSet& getSort() const = 0;

    // appendToString at indent 0.
    std::string toString() const;

    SolutionNodeVector children;
    std::unique_ptr<MatchExpression> filter;

protected:
    // "---" repeated level times.
    static void addIndent(MessageStream* ss, int level);
    // The fetched / sortedByDiskLoc / getSort block at level + 1.
    void addCommon(MessageStream* ss, int indent) const;
    // " filter = " and the filter's text, at level + 1, when there is one.
    void addFilterLine(MessageStream* ss, int indent, bool newline) const;
    // "filter:\n" and shown's debug text, when there is one.
    void addFilterDebug(MessageStream* ss, int indent, const MatchExpression* shown) const;
    // The text of a node over one child whose filter (shown) is given in
    // debug form: the header line, the filter, the property block, the
    // child.
    void appendFilteredWrapper(MessageStream* ss, int indent, const char* header,
                               const MatchExpression* shown) const;
    void appendFilteredWrapper(MessageStream* ss, int indent, const char* header) const {
        appendFilteredWrapper(ss, indent, header, filter.get());
    }
    // "Child i:" lines for every child, each at childIndent.
    void addChildren(MessageStream* ss, int indent, int childIndent, bool newlineAfter) const;
};

class QuerySolution : public KeptBlocksAllocated<QuerySolution, kKeptSolutionNodes> {
public:
    QuerySolution();
    // Releases cacheData, ns, filterData, then the root tree.
    ~QuerySolution();
    QuerySolution(const QuerySolution&) = delete;
    QuerySolution& operator=(const QuerySolution&) = delete;

    // "empty query solution" without a root, else the root's text.
    std::string toString() const;

    std::unique_ptr<QuerySolutionNode> root;
    BSONObj filterData;
    std::string ns;
    bool hasBlockingSort;
    std::unique_ptr<SolutionCacheData> cacheData;
};

// The node kinds. A node that keeps its own `sorts` answers getSort with it.
// The kinds a planning makes for every plan have constructors of their own,
// so that a value-initialized node (std::make_unique) is built by its
// members' initializers alone, not first cleared whole.

struct AndHashNode : public QuerySolutionNode, public KeptBlocksAllocated<AndHashNode, kKeptSolutionNodes> {
    AndHashNode() {}
    StageType getType() const override {
        return STAGE_AND_HASH;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    // The last child's; empty without children.
    const BSONObjSet& getSort() const override;
};

struct AndSortedNode : public QuerySolutionNode, public KeptBlocksAllocated<AndSortedNode, kKeptSolutionNodes> {
    AndSortedNode() {}
    StageType getType() const override {
        return STAGE_AND_SORTED;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return true;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
};

struct CollectionScanNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_COLLSCAN;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    std::string name;
    bool tailable = false;
    int direction = 1;
    // Most documents to examine; 0 for no limit.
    int maxScan = 0;
};

struct CountNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_COUNT;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    BSONObj indexKeyPattern;
    BSONObj startKey;
    bool startKeyInclusive = false;
    BSONObj endKey;
    bool endKeyInclusive = false;
};

struct DistinctNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_DISTINCT;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    // The scan returns index keys and locations, never documents: a
    // projection its keys cannot answer (a dotted field) needs a fetch.
    bool fetched() const override {
        return false;
    }
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    BSONObj indexKeyPattern;
    int direction = 1;
    IndexBounds bounds;
    // The position of the distinct field in the key pattern.
    int fieldNo = 0;
};

// The filter the flagged documents are matched with is the node's own
// `filter` or, when that is empty, `sharedFilter`: the solutions of one
// planning hold one copy of the query's tree between them.
struct KeepMutationsNode : public QuerySolutionNode, public KeptBlocksAllocated<KeepMutationsNode, kKeptSolutionNodes> {
    KeepMutationsNode() {}
    StageType getType() const override {
        return STAGE_KEEP_MUTATIONS;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }
    // The filter to match with; null for none.
    const MatchExpression* matchFilter() const {
        return filter ? filter.get() : sharedFilter.get();
    }

    BSONObjSet sorts;
    std::shared_ptr<const MatchExpression> sharedFilter;
};

struct FetchNode : public QuerySolutionNode, public KeptBlocksAllocated<FetchNode, kKeptSolutionNodes> {
    FetchNode() {}
    StageType getType() const override {
        return STAGE_FETCH;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override;
};

struct Geo2DNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_GEO_2D;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return false;
    }
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    BSONObj indexKeyPattern;
    GeoQuery geoQuery;
};

struct GeoNear2DNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_GEO_NEAR_2D;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    NearQuery nearQuery;
    int numWanted = 100;
    BSONObj indexKeyPattern;
    bool addPointMeta = false;
    bool addDistMeta = false;
};

struct GeoNear2DSphereNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_GEO_NEAR_2DSPHERE;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    NearQuery nearQuery;
    // Bounds of the key fields other than the geo field.
    IndexBounds baseBounds;
    BSONObj indexKeyPattern;
    bool addPointMeta = false;
    bool addDistMeta = false;
};

struct IndexScanNode : public QuerySolutionNode, public KeptBlocksAllocated<IndexScanNode, kKeptSolutionNodes> {
    IndexScanNode() {}
    StageType getType() const override {
        return STAGE_IXSCAN;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    // The orders the scan delivers: the key pattern's numeric fields up to
    // the first field of a special type ("hashed", "2dsphere", ...: values
    // in no order), times direction, with their prefixes and the suffix
    // after the fields bound to one point. computeProperties takes the key
    // pattern, direction and bounds as they are; getSort builds the orders
    // from what it took when first asked after it.
    void computeProperties() override;
    bool fetched() const override {
        return false;
    }
    bool hasField(const std::string& field) const override;
    // Every key examined is the same key.
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override;

    BSONObj indexKeyPattern;
    bool indexIsMultiKey = false;
    int direction = 1;
    // 0 for no limit.
    int maxScan = 0;
    // Attach the index key to each result.
    bool addKeyMetadata = false;
    IndexBounds bounds;

private:
    static constexpr std::size_t kNoPointSuffix = static_cast<std::size_t>(-1);

    // What the last computeProperties took: the key pattern, the direction,
    // and the number of leading key fields bound to one point, when the
    // bounds add the order of the fields after them.
    BSONObj _sortKeyPattern;
    int _sortDirection = 1;
    std::size_t _pointPrefixFields = kNoPointSuffix;
    mutable bool _sortsBuilt = true;
    mutable BSONObjSet _sorts;
};

struct LimitNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_LIMIT;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override;

    int limit = 0;
};

struct OrNode : public QuerySolutionNode, public KeptBlocksAllocated<OrNode, kKeptSolutionNodes> {
    StageType getType() const override {
        return STAGE_OR;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    // Drop results whose record location was already returned.
    bool dedup = true;
};

struct ProjectionNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_PROJECTION;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return false;
    }
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    // The whole query's match tree, not owned.
    const MatchExpression* fullExpression = nullptr;
    BSONObj projection;
};

struct ShardingFilterNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_SHARDING_FILTER;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override;
};

struct SkipNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_SKIP;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override;
    const BSONObjSet& getSort() const override;

    int skip = 0;
};

struct SortNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_SORT;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    void computeProperties() override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    BSONObj pattern;
    // The query's filter document, handed to the sort stage.
    BSONObj query;
    // Keep only the first limit results in sort order; 0 for all.
    int limit = 0;
};

struct MergeSortNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_SORT_MERGE;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    void computeProperties() override;
    bool fetched() const override;
    bool hasField(const std::string& field) const override;
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    // The sort pattern every child delivers.
    BSONObj sort;
    bool dedup = true;
};

struct TextNode : public QuerySolutionNode {
    StageType getType() const override {
        return STAGE_TEXT;
    }
    void appendToString(MessageStream* ss, int indent) const override;
    bool fetched() const override {
        return true;
    }
    bool hasField(const std::string&) const override {
        return true;
    }
    bool sortedByDiskLoc() const override {
        return false;
    }
    const BSONObjSet& getSort() const override {
        return sorts;
    }

    BSONObjSet sorts;
    BSONObj indexKeyPattern;
    std::string query;
    // Empty for the index's default language.
    std::string language;
};

}  // namespace telvo
