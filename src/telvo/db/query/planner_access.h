// PlannerAccess turns a match tree whose predicates the enumerator has
// tagged with indexes into the data-access part of a query solution: index
// scans with their bounds, fetches that re-check what the bounds do not
// answer, index intersections (AND_HASH, AND_SORTED), unions (OR,
// MERGE_SORT) and the geo and text leaves. It also builds the access paths
// that need no tags: the collection scan, the scan of a whole index and the
// scan between two keys of an index.
//
// The operations keep no state of their own (but for a LeafBoundsMemo the
// caller hands in) and run on the planning thread. A tagged
// tree handed to buildAccessFromTaggedTree is consumed: its predicates move
// into node filters or are deleted. Every tree returned is new and owned by
// the caller; "none" (a null pointer) means the tagged tree cannot be
// answered through its indexes, and nothing built for it is left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/index_bounds_builder.h"

namespace telvo {

class CanonicalQuery;
class MatchExpression;
struct IndexEntry;
struct QueryPlannerParams;
class QuerySolutionNode;

// The elements of the key patterns of a list of indexes, by index number,
// each pattern walked once on first use. The patterns must outlive the
// table. Used by one thread.
class IndexKeyFields {
    struct Span {
        const char* pattern = nullptr;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };
    // Room for the patterns of a typical planning without an allocation.
    using Elements = boost::container::small_vector<BSONElement, 64>;
    using Spans = boost::container::small_vector<Span, 24>;

public:
    // The fields of one key pattern, in order. A view stays valid while its
    // table lives, through later reads of other numbers.
    class Fields {
    public:
        Fields(const Elements* elements, std::size_t begin, std::size_t count)
            : _elements(elements), _begin(begin), _count(count) {}
        std::size_t size() const {
            return _count;
        }
        // The first field; the fields lie in order from it until the table
        // reads another pattern.
        const BSONElement* data() const {
            return _elements->data() + _begin;
        }
        // Requires i < size().
        const BSONElement& operator[](std::size_t i) const {
            return (*_elements)[_begin + i];
        }

    private:
        const Elements* _elements;
        std::size_t _begin;
        std::size_t _count;
    };

    // The fields of keyPattern, the pattern of index number `number`. A
    // number whose pattern is not the one last read for it is read afresh.
    Fields of(std::size_t number, const BSONObj& keyPattern) {
        if (number < _spans.size() && _spans[number].pattern == keyPattern.bytes()) {
            const Span& span = _spans[number];
            return Fields(&_elements, span.begin, span.count);
        }
        return read(number, keyPattern);
    }

private:
    Fields read(std::size_t number, const BSONObj& keyPattern);

    Spans _spans;
    Elements _elements;
};

// The bounds of comparison predicates (equality and the four ranges) as
// IndexBoundsBuilder::translate gives them, kept between the tagged trees of
// one planning: the trees are copies of one query tree, and a predicate's
// bounds over one key field of one index are the same in every copy. An
// entry answers only a predicate of the same kind, path and operand bytes
// over the same index entry and key field (the addresses key the lookup,
// the bytes decide). The index entries must outlive the memo. Used by one
// thread.
class LeafBoundsMemo {
public:
    // translate's answer for expr over keyElt of index into the empty oil.
    // True when the list is known to run ascending (isValidFor(1) held for
    // it when first built); it bears keyElt's name either way.
    bool translate(const MatchExpression* expr, const BSONElement& keyElt, const IndexEntry& index,
                   OrderedIntervalList* oil, IndexBoundsBuilder::BoundsTightness* tightness);
    // The key fields of the indexes, read once for the planning.
    IndexKeyFields& keyFields() {
        return _keyFields;
    }

private:
    struct Key {
        const char* operand;
        const IndexEntry* index;
        const char* keyField;
        bool operator==(const Key& other) const {
            return operand == other.operand && index == other.index && keyField == other.keyField;
        }
    };
    struct Entry {
        Key key;
        int matchType;
        std::string path;
        // The operand element's bytes (its name included).
        std::string operand;
        OrderedIntervalList oil;
        IndexBoundsBuilder::BoundsTightness tightness;
        bool ascending;
    };
    static std::size_t hashOf(const Key& key);
    // Makes room for one more entry in _slots, rebuilding them larger when
    // they would pass half full.
    void reserveSlot();

    // An open-addressed table over _entries: a slot holds an entry's
    // position plus one, 0 when free. Its size is 0 or a power of two at
    // least twice the entries; keys that collide lie in the slots that
    // follow, so that a lookup stops at the first free one.
    std::vector<std::uint32_t> _slots;
    std::vector<Entry> _entries;
    IndexKeyFields _keyFields;
};

class PlannerAccess {
public:
    // root is owned by the call unless underArrayOperator: an enclosing
    // $elemMatch or $all keeps its subtree to become a fetch's filter.
    // Index numbers of the tags are positions in indices. memo, when given,
    // is shared by the trees of one planning over the same indices.
    static std::unique_ptr<QuerySolutionNode> buildAccessFromTaggedTree(
        const CanonicalQuery& query, MatchExpression* root, bool underArrayOperator,
        const std::vector<IndexEntry>& indices, LeafBoundsMemo* memo = nullptr);

    // A collection scan filtered by a copy of the whole query, its
    // direction taken from a $natural sort or hint.
    static std::unique_ptr<QuerySolutionNode> buildCollectionScan(const CanonicalQuery& query,
                                                                  bool tailable,
                                                                  const QueryPlannerParams& params);

    // A scan of every key of the index in direction 1 or -1, under a fetch
    // filtered by the query unless the query is empty.
    static std::unique_ptr<QuerySolutionNode> buildWholeIndexScan(const IndexEntry& index,
                                                                  const CanonicalQuery& query,
                                                                  const QueryPlannerParams& params,
                                                                  int direction);

    // A forward scan from startKey (included) to endKey (excluded; empty
    // means the end of the index), fetched like buildWholeIndexScan.
    static std::unique_ptr<QuerySolutionNode> buildKeyRangeScan(const IndexEntry& index,
                                                                const CanonicalQuery& query,
                                                                const QueryPlannerParams& params,
                                                                const BSONObj& startKey,
                                                                const BSONObj& endKey);
};

}  // namespace telvo
