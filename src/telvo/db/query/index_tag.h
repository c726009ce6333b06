// The planner's annotations on match-expression nodes. Index selection puts
// a RelevantTag on every indexable predicate, listing the indexes able to
// serve it; the enumerator replaces those, plan by plan, by IndexTags naming
// the one index (and key position) chosen. Before access planning a tagged
// tree is put in tag order, so that predicates served by one index sit next
// to each other.
//
// A node owns its tag. Index numbers are positions in the planner's list of
// relevant indexes. Tags are plain values used by the planning thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/foundation/kept_blocks.h"

namespace telvo {

// A planning makes and drops a few tags for each plan it builds: the
// blocks of dropped tags are kept for the thread's next tags.
class IndexTag final : public MatchExpression::TagData, public KeptBlocksAllocated<IndexTag> {
public:
    static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

    explicit IndexTag(std::size_t i) : index(i), pos(0) {}
    IndexTag(std::size_t i, std::size_t p) : index(i), pos(p) {}

    // " || Selected Index #<index> pos <pos>".
    void debugString(StringBuilder* builder) const override;
    MatchExpression::TagData* clone() const override {
        return new IndexTag(index, pos);
    }

    // kNoIndex: none.
    std::size_t index;
    // The position of the predicate's field in the index's key pattern.
    std::size_t pos;
};

// The tag as an IndexTag, null when there is none or it is of another
// kind. Nothing derives from IndexTag, so a compare of the tag's dynamic
// type answers as a dynamic_cast would, without its walk of the class
// hierarchy.
inline const IndexTag* asIndexTag(const MatchExpression::TagData* tag) {
    return tag && typeid(*tag) == typeid(IndexTag) ? static_cast<const IndexTag*>(tag) : nullptr;
}
inline IndexTag* asIndexTag(MatchExpression::TagData* tag) {
    return tag && typeid(*tag) == typeid(IndexTag) ? static_cast<IndexTag*>(tag) : nullptr;
}

class RelevantTag final : public MatchExpression::TagData {
public:
    RelevantTag() = default;

    // "First: " and each number of first followed by a blank, "notFirst: "
    // and each number of notFirst followed by a blank, "full path: " and
    // the path.
    void debugString(StringBuilder* builder) const override;
    // Copies both lists; the copy's path is empty.
    MatchExpression::TagData* clone() const override;

    // Indexes whose first key field is the predicate's path and that can
    // answer it, ascending.
    std::vector<std::size_t> first;
    // The same for indexes in which the path is a later key field.
    std::vector<std::size_t> notFirst;
    // The full dotted path, prefixes of enclosing $elemMatch and $all
    // included.
    std::string path;
};

// The tag as a RelevantTag, null when there is none or it is of another
// kind; as asIndexTag, for RelevantTag derives nothing either.
inline RelevantTag* asRelevantTag(MatchExpression::TagData* tag) {
    return tag && typeid(*tag) == typeid(RelevantTag) ? static_cast<RelevantTag*>(tag) : nullptr;
}

// Gives every node that does not use an index on its own field the
// smallest index number among its tagged children. Every tag in the tree
// must be an IndexTag.
void tagInnerNodesForSort(MatchExpression* tree);

// Puts every child list of the tree in tag order.
void sortChildrenByTag(MatchExpression* tree);

// The tag order: index number (untagged last), then a GEO_NEAR and then a
// TEXT node first, then key position, path and kind. A strict weak order.
bool tagOrderLess(const MatchExpression* lhs, const MatchExpression* rhs);

// The part of the tag order that the tags leave alone, read once off the
// child lists of one tree: the leading rank of the GEO_NEAR and TEXT
// nodes, and the rank of each child's path and kind among its siblings.
// Copies of that tree, from the second on, are then put in tag order
// comparing numbers where tagOrderLess compares paths.
class TagOrderRanks {
public:
    explicit TagOrderRanks(const MatchExpression* original) : _original(original) {}

    // Does to copy, a copy of the original tree whose children are still
    // in the original's order and whose tags are all IndexTags, what
    // tagInnerNodesForSort and then sortChildrenByTag do.
    void orderCopy(MatchExpression* copy);

private:
    struct ChildRank {
        // 0 for GEO_NEAR, 1 for TEXT, 2 for every other kind.
        std::uint32_t lead;
        // Equal for siblings of one path and kind, and in their order.
        std::uint32_t pathAndKind;
        // Whether the child has children of its own, to be put in order.
        bool hasChildren;
        // usesIndexOnOwnField of the child.
        bool ownField;
        // Read across the list's entries in turn, the children's positions
        // in the tag order the list takes with no child tagged: by leading
        // rank, then path and kind, ties in the list's order.
        std::uint32_t untaggedOrder;
    };

    // innerTags: whether neither copy nor a node above it uses an index on
    // its own field, so that tagInnerNodesForSort tags it.
    void orderAlong(MatchExpression* copy, const MatchExpression* original, bool innerTags);
    const std::vector<ChildRank>& ranksOf(const MatchExpression* list);
    // ranksOf without the last answer: the ranks found in _ranks or read.
    const std::vector<ChildRank>& rankedOf(const MatchExpression* list);

    const MatchExpression* _original;
    std::size_t _copiesSorted = 0;
    std::unordered_map<const MatchExpression*, std::vector<ChildRank>> _ranks;
    // The list ranksOf answered last and its ranks (an entry of _ranks,
    // whose values stay in place): every copy asks for the root's first.
    const MatchExpression* _lastList = nullptr;
    const std::vector<ChildRank>* _lastRanks = nullptr;
};

}  // namespace telvo
