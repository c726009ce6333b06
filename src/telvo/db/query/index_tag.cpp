#include "telvo/db/query/index_tag.h"

#include <algorithm>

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

void sortChildrenByTag(MatchExpression* tree) {
    for (std::size_t i = 0; i < tree->numChildren(); ++i)
        sortChildrenByTag(tree->getChild(i));
    if (std::vector<std::unique_ptr<MatchExpression>>* children = tree->getChildVector()) {
        std::sort(children->begin(), children->end(),
                  [](const std::unique_ptr<MatchExpression>& lhs,
                     const std::unique_ptr<MatchExpression>& rhs) {
                      return tagOrderLess(lhs.get(), rhs.get());
                  });
    }
}

}  // namespace telvo
