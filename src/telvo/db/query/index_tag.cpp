#include "telvo/db/query/index_tag.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "telvo/db/query/planner_ixselect.h"

namespace telvo {

void IndexTag::debugString(StringBuilder* builder) const {
    *builder << " || Selected Index #" << static_cast<unsigned long long>(index) << " pos "
             << static_cast<unsigned long long>(pos);
}

void RelevantTag::debugString(StringBuilder* builder) const {
    *builder << "First: ";
    for (std::size_t i : first)
        *builder << static_cast<unsigned long long>(i) << ' ';
    *builder << "notFirst: ";
    for (std::size_t i : notFirst)
        *builder << static_cast<unsigned long long>(i) << ' ';
    *builder << "full path: " << StringData(path);
}

MatchExpression::TagData* RelevantTag::clone() const {
    RelevantTag* copy = new RelevantTag();
    copy->first = first;
    copy->notFirst = notFirst;
    return copy;
}

void tagInnerNodesForSort(MatchExpression* tree) {
    if (usesIndexOnOwnField(tree))
        return;
    std::size_t myTagValue = IndexTag::kNoIndex;
    for (std::size_t i = 0; i < tree->numChildren(); ++i) {
        MatchExpression* child = tree->getChild(i);
        tagInnerNodesForSort(child);
        if (const auto* childTag = static_cast<const IndexTag*>(child->getTag()))
            myTagValue = std::min(myTagValue, childTag->index);
    }
    if (myTagValue != IndexTag::kNoIndex)
        tree->setTag(new IndexTag(myTagValue));
}

bool tagOrderLess(const MatchExpression* lhs, const MatchExpression* rhs) {
    const auto* lhsTag = static_cast<const IndexTag*>(lhs->getTag());
    const auto* rhsTag = static_cast<const IndexTag*>(rhs->getTag());
    const std::size_t lhsIndex = lhsTag ? lhsTag->index : IndexTag::kNoIndex;
    const std::size_t rhsIndex = rhsTag ? rhsTag->index : IndexTag::kNoIndex;
    const std::size_t lhsPos = lhsTag ? lhsTag->pos : IndexTag::kNoIndex;
    const std::size_t rhsPos = rhsTag ? rhsTag->pos : IndexTag::kNoIndex;

    if (lhsIndex != rhsIndex)
        return lhsIndex < rhsIndex;

    // The geo-near and text predicates go first among those of one index:
    // the access planner builds their scans around them.
    if (lhs->matchType() == MatchExpression::GEO_NEAR)
        return rhs->matchType() != MatchExpression::GEO_NEAR;
    if (rhs->matchType() == MatchExpression::GEO_NEAR)
        return false;
    if (lhs->matchType() == MatchExpression::TEXT)
        return rhs->matchType() != MatchExpression::TEXT;
    if (rhs->matchType() == MatchExpression::TEXT)
        return false;

    if (lhsPos != rhsPos)
        return lhsPos < rhsPos;

    const int pathCmp = lhs->path().compare(rhs->path());
    if (pathCmp != 0)
        return pathCmp < 0;

    return lhs->matchType() < rhs->matchType();
}

namespace {

void sortListByTag(std::vector<std::unique_ptr<MatchExpression>>* children) {
    std::sort(children->begin(), children->end(),
              [](const std::unique_ptr<MatchExpression>& lhs, const std::unique_ptr<MatchExpression>& rhs) {
                  return tagOrderLess(lhs.get(), rhs.get());
              });
}

// Below this many children a list is sorted by its nodes: its few
// comparisons cost less than reading its ranks.
constexpr std::size_t kRankedListSize = 5;

// The part of a child's place in the tag order that follows its index
// number: the leading rank, then the key position and the path and kind's
// rank, the last two left out (a tie) for the GEO_NEAR and TEXT nodes. Key
// positions and ranks stay far below 2^30; an untagged node's position,
// kNoIndex, becomes the largest.
constexpr std::uint64_t kRankField = (std::uint64_t(1) << 30) - 1;
std::uint64_t rankKey(std::uint32_t lead, std::uint32_t pathAndKind, const IndexTag* tag) {
    std::uint64_t rest = std::uint64_t(lead) << 60;
    if (lead == 2) {
        const std::uint64_t pos = tag ? std::min<std::uint64_t>(tag->pos, kRankField) : kRankField;
        rest |= (pos << 30) | std::min<std::uint64_t>(pathAndKind, kRankField);
    }
    return rest;
}

}  // namespace

void sortChildrenByTag(MatchExpression* tree) {
    for (std::size_t i = 0; i < tree->numChildren(); ++i)
        sortChildrenByTag(tree->getChild(i));
    if (std::vector<std::unique_ptr<MatchExpression>>* children = tree->getChildVector())
        sortListByTag(children);
}

const std::vector<TagOrderRanks::ChildRank>& TagOrderRanks::ranksOf(const MatchExpression* list) {
    if (list == _lastList)
        return *_lastRanks;
    const std::vector<ChildRank>& ranks = rankedOf(list);
    _lastList = list;
    _lastRanks = &ranks;
    return ranks;
}

const std::vector<TagOrderRanks::ChildRank>& TagOrderRanks::rankedOf(const MatchExpression* list) {
    const auto found = _ranks.find(list);
    if (found != _ranks.end())
        return found->second;
    const std::size_t count = list->numChildren();
    std::vector<std::size_t> byPathAndKind(count);
    for (std::size_t i = 0; i < count; ++i)
        byPathAndKind[i] = i;
    const auto pathAndKindLess = [list](std::size_t lhs, std::size_t rhs) {
        const MatchExpression* left = list->getChild(lhs);
        const MatchExpression* right = list->getChild(rhs);
        const int pathCmp = left->path().compare(right->path());
        if (pathCmp != 0)
            return pathCmp < 0;
        return left->matchType() < right->matchType();
    };
    std::sort(byPathAndKind.begin(), byPathAndKind.end(), pathAndKindLess);
    std::vector<ChildRank> ranks(count);
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && pathAndKindLess(byPathAndKind[i - 1], byPathAndKind[i]))
            ++rank;
        const MatchExpression* child = list->getChild(byPathAndKind[i]);
        const MatchExpression::MatchType type = child->matchType();
        ranks[byPathAndKind[i]] = ChildRank{type == MatchExpression::GEO_NEAR ? 0u
                                                : type == MatchExpression::TEXT ? 1u
                                                                                : 2u,
                                            rank, child->numChildren() > 0, usesIndexOnOwnField(child), 0};
    }
    // The position breaks the ties: the order is strict, and std::sort
    // gives the one answer.
    const auto untaggedLess = [&ranks](std::size_t lhs, std::size_t rhs) {
        const std::uint64_t lhsKey = rankKey(ranks[lhs].lead, ranks[lhs].pathAndKind, nullptr);
        const std::uint64_t rhsKey = rankKey(ranks[rhs].lead, ranks[rhs].pathAndKind, nullptr);
        return lhsKey != rhsKey ? lhsKey < rhsKey : lhs < rhs;
    };
    std::sort(byPathAndKind.begin(), byPathAndKind.end(), untaggedLess);
    for (std::size_t i = 0; i < count; ++i)
        ranks[i].untaggedOrder = static_cast<std::uint32_t>(byPathAndKind[i]);
    return _ranks.emplace(list, std::move(ranks)).first->second;
}

void TagOrderRanks::orderCopy(MatchExpression* copy) {
    // Reading the ranks costs about one sort of the nodes: a single copy is
    // sorted by its nodes, the ranks are read for the second.
    if (_copiesSorted++ == 0) {
        tagInnerNodesForSort(copy);
        sortChildrenByTag(copy);
        return;
    }
    orderAlong(copy, _original, !usesIndexOnOwnField(copy));
}

namespace {

// tagInnerNodesForSort's tag of an inner node whose children are done.
void tagFromChildren(MatchExpression* node) {
    std::size_t least = IndexTag::kNoIndex;
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        if (const auto* childTag = static_cast<const IndexTag*>(node->getChild(i)->getTag()))
            least = std::min(least, childTag->index);
    }
    if (least != IndexTag::kNoIndex)
        node->setTag(new IndexTag(least));
}

}  // namespace

void TagOrderRanks::orderAlong(MatchExpression* copy, const MatchExpression* original, bool innerTags) {
    const std::size_t count = copy->numChildren();
    if (count != original->numChildren()) {
        // Not the original's shape: ordered by the nodes themselves.
        if (innerTags)
            tagInnerNodesForSort(copy);
        sortChildrenByTag(copy);
        return;
    }
    std::vector<std::unique_ptr<MatchExpression>>* children = copy->getChildVector();
    if (!children || count < kRankedListSize) {
        for (std::size_t i = 0; i < count; ++i) {
            MatchExpression* child = copy->getChild(i);
            orderAlong(child, original->getChild(i), innerTags && !usesIndexOnOwnField(child));
        }
        if (innerTags)
            tagFromChildren(copy);
        if (children)
            sortListByTag(children);
        return;
    }
    const std::vector<ChildRank>& ranks = ranksOf(original);
    for (std::size_t i = 0; i < count; ++i) {
        // A child without children of its own has nothing to order and
        // takes no inner tag.
        if (ranks[i].hasChildren)
            orderAlong((*children)[i].get(), original->getChild(i), innerTags && !ranks[i].ownField);
    }

    // tagOrderLess's answers, from the tags and the ranks: the positions go
    // through the sort the children would, and come out in its permutation.
    // A key is the index number and then the rankKey.
    struct Key {
        std::size_t index;
        std::uint64_t rest;
        bool operator<(const Key& other) const {
            return index != other.index ? index < other.index : rest < other.rest;
        }
    };
    struct Entry {
        Key key;
        MatchExpression* node;
    };
    const auto entryLess = [](const Entry& lhs, const Entry& rhs) { return lhs.key < rhs.key; };
    constexpr std::size_t kInline = 16;
    // The children's tags are final: the least of their indexes is the
    // inner tag (tagFromChildren) read in the same walk.
    std::size_t least = IndexTag::kNoIndex;
    if (count <= kInline) {
        // std::sort puts a list this short in order by insertion, which
        // keeps tied children in their order. The tagged children come
        // before every untagged one and go through that sort alone; the
        // untagged ones follow in the order the ranks give them.
        Entry tagged[kInline];
        MatchExpression* nodes[kInline];
        bool untagged[kInline];
        std::size_t taggedCount = 0;
        bool anyTagWithoutIndex = false;
        for (std::size_t i = 0; i < count; ++i) {
            const auto* tag = static_cast<const IndexTag*>((*children)[i]->getTag());
            untagged[i] = tag == nullptr;
            if (!tag)
                continue;
            least = std::min(least, tag->index);
            anyTagWithoutIndex = anyTagWithoutIndex || tag->index == IndexTag::kNoIndex;
            tagged[taggedCount++] =
                Entry{Key{tag->index, rankKey(ranks[i].lead, ranks[i].pathAndKind, tag)}, (*children)[i].get()};
        }
        // A tag without an index number ties with the untagged children on
        // it: such a list takes the sort of all its children below.
        if (!anyTagWithoutIndex) {
            if (innerTags && least != IndexTag::kNoIndex)
                copy->setTag(new IndexTag(least));
            std::sort(tagged, tagged + taggedCount, entryLess);
            for (std::size_t i = 0; i < count; ++i)
                nodes[i] = (*children)[i].release();
            std::size_t next = 0;
            for (; next < taggedCount; ++next)
                (*children)[next].reset(tagged[next].node);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t position = ranks[i].untaggedOrder;
                if (untagged[position])
                    (*children)[next++].reset(nodes[position]);
            }
            return;
        }
        least = IndexTag::kNoIndex;
    }
    Entry inlineEntries[kInline];
    std::unique_ptr<Entry[]> heapEntries;
    if (count > kInline)
        heapEntries.reset(new Entry[count]);
    Entry* const entries = heapEntries ? heapEntries.get() : inlineEntries;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* tag = static_cast<const IndexTag*>((*children)[i]->getTag());
        if (tag)
            least = std::min(least, tag->index);
        const Key key{tag ? tag->index : IndexTag::kNoIndex, rankKey(ranks[i].lead, ranks[i].pathAndKind, tag)};
        entries[i] = Entry{key, (*children)[i].release()};
    }
    if (innerTags && least != IndexTag::kNoIndex)
        copy->setTag(new IndexTag(least));
    std::sort(entries, entries + count, entryLess);
    for (std::size_t i = 0; i < count; ++i)
        (*children)[i].reset(entries[i].node);
}

}  // namespace telvo
