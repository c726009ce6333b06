// PlanEnumerator: hands out, one per call, the ways of assigning indexes to
// the predicates of a rated match tree. Index selection has put a
// RelevantTag on every predicate that an index can serve; the enumerator
// turns those tags into a memo of choices (one entry per indexable
// predicate, OR, array operator and AND) and walks the memo like an
// odometer. Each state is one candidate plan: a copy of the tree whose
// chosen predicates carry an IndexTag (index number and key position).
//
// The number of states grows as the product of the choices of an OR's
// children, so the walk is capped: an OR gives at most
// `maxSolutionsPerOr` of its states (the first ones in enumeration order)
// and a whole enumeration at most `maxSolutionsPerQuery` trees.
//
// One enumerator serves one planning call on one thread: construct, `init`
// once, `getNext` until it returns false. The tree it is given is not
// owned; it carries no tags after `init` and after every `getNext`. Index
// numbers are positions in the planner's list of index entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/foundation/status.h"

namespace telvo {

struct IndexEntry;

struct EnumeratorParams {
    static constexpr std::size_t kDefaultMaxSolutionsPerOr = 10;
    static constexpr std::size_t kDefaultMaxSolutionsPerQuery = 64;

    // Index intersection may be proposed.
    bool intersect = false;
    // The rated match tree; not owned.
    MatchExpression* root = nullptr;
    // The planner's index entries; not owned.
    const std::vector<IndexEntry>* indices = nullptr;
    // Each OR yields at most this many of its states; 0 means no cap.
    std::size_t maxSolutionsPerOr = kDefaultMaxSolutionsPerOr;
    // getNext yields at most this many trees; 0 means no cap.
    std::size_t maxSolutionsPerQuery = kDefaultMaxSolutionsPerQuery;
};

// Whether an array operator of this kind is served through the indexes of
// its children ($all and $elemMatch on objects).
bool arrayUsesIndexOnChildren(MatchExpression::MatchType type);

class PlanEnumerator {
public:
    explicit PlanEnumerator(const EnumeratorParams& params);
    ~PlanEnumerator();
    PlanEnumerator(const PlanEnumerator&) = delete;
    PlanEnumerator& operator=(const PlanEnumerator&) = delete;

    // Builds the memo and removes the tags from the tree. Always OK.
    Status init();

    // False when no further tagging exists. Otherwise *tree receives a new
    // tagged copy of the tree, sorted by its tags, owned by the caller.
    bool getNext(std::unique_ptr<MatchExpression>* tree);
    // As getNext; first calls visitTagged with the copy while only its
    // predicates carry tags, before it is put in tag order (so in the child
    // order of the tree given to the enumerator).
    bool getNext(std::unique_ptr<MatchExpression>* tree,
                 const std::function<void(const MatchExpression&)>& visitTagged);

    // A node of the copy being handed out that carries a tag, with its
    // place in a pre-order walk of the tree given to the enumerator, which
    // is its place in the copy too.
    struct TaggedNode {
        std::size_t preorder;
        const MatchExpression* node;
    };
    // While visitTagged runs: the nodes of the copy that carry tags, in the
    // order they were tagged. No other node of the copy carries one.
    std::span<const TaggedNode> taggedNodes() const {
        return {_taggedNodes.data(), _taggedNodes.size()};
    }

private:
    typedef std::size_t MemoId;

    struct PredicateAssignment {
        std::vector<std::size_t> first;
        MatchExpression* expr = nullptr;
        std::size_t indexToAssign = 0;
    };

    struct OrAssignment {
        std::vector<MemoId> subnodes;
        // The states of this OR given out since it last wrapped.
        std::size_t statesGiven = 0;
    };

    struct ArrayAssignment {
        std::vector<MemoId> subnodes;
        std::size_t counter = 0;
    };

    // An assignment mostly holds one or two predicates: the lists keep two
    // in place. Its constructor, and a choice's, is provided, so that one
    // value-initialized in place (emplace_back, resize) is built by its
    // members alone, not first cleared whole.
    struct IndexAssignment {
        IndexAssignment() {}
        boost::container::small_vector<MatchExpression*, 2> preds;
        boost::container::small_vector<std::size_t, 2> positions;
        std::size_t index = 0;
    };

    // A choice assigns one index, or two to be intersected: the list keeps
    // two in place.
    struct AndChoice {
        AndChoice() {}
        boost::container::small_vector<IndexAssignment, 2> assignments;
        std::vector<MemoId> subnodes;
    };

    struct AndAssignment {
        // A deque: the choices of an AND over many indexes would fill one
        // large block a planning, and a large request makes the allocator
        // merge all its cached small blocks first. The blocks of a deque
        // stay small.
        std::deque<AndChoice> choices;
        std::size_t counter = 0;
    };

    // Exactly one member is set; they are destroyed from the last to the
    // first.
    struct MemoEntry {
        std::unique_ptr<PredicateAssignment> pred;
        std::unique_ptr<OrAssignment> orAssignment;
        std::unique_ptr<AndAssignment> andAssignment;
        std::unique_ptr<ArrayAssignment> arrayAssignment;
    };

    // The predicates of one AND on one index: mostly one or two, kept in
    // place.
    typedef boost::container::small_vector<MatchExpression*, 2> PredVector;
    typedef std::map<std::size_t, PredVector> IndexToPredMap;

    bool buildMemo(MatchExpression* node);
    bool buildAndMemo(MatchExpression* node);
    MemoId newMemoEntry(MatchExpression* expr);
    MemoEntry* memoEntry(MemoId id);

    // Reads the field names of the index's key pattern into _keyFieldNames,
    // once a planning.
    void readKeyFields(std::size_t index);
    // Fills assignment->preds and positions with the candidates on the
    // index's later key fields, as long as every field between is matched.
    // The index's key fields have been read.
    void assignCompoundPositions(const PredVector& candidates,
                                 std::size_t index, IndexAssignment* assignment) const;
    IndexAssignment singleIndexAssignment(std::size_t index, const IndexToPredMap& leading,
                                          const IndexToPredMap& later) const;
    void addIntersectionChoices(const IndexToPredMap& leading, const IndexToPredMap& later,
                                const std::vector<MemoId>& subnodes, AndAssignment* and_) const;
    bool isMultikey(std::size_t index) const;
    const BSONObj& keyPattern(std::size_t index) const;

    // Tags the predicates the current state chooses on the copy being
    // handed out, _copy.
    void tagFromMemo(MemoId id);
    // The node of the copy that stands where original stands in _root; its
    // place in a pre-order walk of _root into *preorder.
    MatchExpression* copyOf(const MatchExpression* original, std::size_t* preorder) const;
    // Moves the entry to its next state; true when it wrapped to its first.
    bool advanceMemo(MemoId id);
    // Puts the entry and everything below it back to its first state.
    void resetMemo(MemoId id);

    std::string memoText(MemoId id);
    void logMemo();

    // Where an index's key field names stand in _keyFieldNames, by index
    // number; `read` is false for an index whose fields are not read yet.
    struct KeyFieldSpan {
        std::size_t begin = 0;
        std::size_t count = 0;
        bool read = false;
    };
    std::vector<KeyFieldSpan> _keyFieldSpans;
    // Views into the key patterns of *_indices.
    std::vector<StringData> _keyFieldNames;

    std::unordered_map<MatchExpression*, MemoId> _nodeToId;
    // Indexed by id: ids are handed out in the order the entries are made.
    std::vector<std::unique_ptr<MemoEntry>> _memo;
    bool _done = false;
    std::size_t _treesGiven = 0;

    MatchExpression* _root;
    // Where a node of _root stands: the child positions that lead to it
    // from _root, _childPositions[pathBegin, pathBegin + pathLength), and
    // its place in a pre-order walk of _root.
    struct NodePlace {
        std::uint32_t pathBegin = 0;
        std::uint32_t pathLength = 0;
        std::size_t preorder = 0;
    };
    // The place of each node of _root, and the copy getNext is tagging (null
    // otherwise): the copy is taken of the untagged tree and tagged in
    // place, so that no tag is made twice.
    std::unordered_map<const MatchExpression*, NodePlace> _places;
    std::vector<std::size_t> _childPositions;
    MatchExpression* _copy = nullptr;
    // The nodes of the copy tagged so far; a copy mostly has a handful, held
    // in place.
    boost::container::small_vector<TaggedNode, 16> _taggedNodes;
    // The tag order's ranks of _root's children, for the copies handed out.
    TagOrderRanks _tagOrder;
    const std::vector<IndexEntry>* _indices;
    bool _intersect;
    std::size_t _maxSolutionsPerOr;
    std::size_t _maxSolutionsPerQuery;
};

}  // namespace telvo
