/*
 * Evaluates, compares, prints and copies the logical nodes of a predicate tree by recursing into
 * their children. A whole document goes through matches and a single value through
 * matchesSingleElement, with the same logic in both. The list nodes share child ownership,
 * comparison and printing in their base class, while NOT reaches its one child through a checked
 * accessor.
 */
#include "telvo/db/matcher/expression_tree.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

void ListOfMatchExpression::add(std::unique_ptr<MatchExpression> e) {
    verify(e);
    _expressions.push_back(std::move(e));
}

// The list stays usable afterwards: numChildren() is 0 and add can fill it again.
std::vector<std::unique_ptr<MatchExpression>> ListOfMatchExpression::releaseChildren() {
    std::vector<std::unique_ptr<MatchExpression>> children = std::move(_expressions);
    _expressions.clear();
    return children;
}

bool ListOfMatchExpression::equivalent(const MatchExpression* other) const {
    // Equal counts make getChild(i) on the other node valid for every index of the loop.
    // Comparison is by position, so $and of a, b is not equivalent to $and of b, a.
    if (other->matchType() != matchType() || other->numChildren() != numChildren())
        return false;
    for (std::size_t i = 0; i < _expressions.size(); ++i) {
        if (!_expressions[i]->equivalent(other->getChild(i)))
            return false;
    }
    return true;
}

void ListOfMatchExpression::debugList(StringBuilder& debug, int level, const char* keyword) const {
    debugAddSpace(debug, level);
    debug << keyword << "\n";
    for (const auto& child : _expressions)
        child->debugString(debug, level + 1);
}

// With no children the loop never runs and the result is true.
bool AndMatchExpression::matches(MatchableDocument* document, MatchDetails* details) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (!getChild(i)->matches(document, details)) {
            // An earlier child may already have written its output. If child 0 matches and records
            // position "1" and child 1 then fails, that position must not outlive the failed
            // match.
            if (details)
                details->resetOutput();
            return false;
        }
    }
    return true;
}

bool AndMatchExpression::matchesSingleElement(const BSONElement& element) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (!getChild(i)->matchesSingleElement(element))
            return false;
    }
    return true;
}

void AndMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugList(debug, level, "$and");
}

// With no children the result is false, the opposite of AND and NOR.
bool OrMatchExpression::matches(MatchableDocument* document, MatchDetails*) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (getChild(i)->matches(document, nullptr))
            return true;
    }
    return false;
}

bool OrMatchExpression::matchesSingleElement(const BSONElement& element) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (getChild(i)->matchesSingleElement(element))
            return true;
    }
    return false;
}

void OrMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugList(debug, level, "$or");
}

// One matching child makes the result false, so an empty list gives true.
bool NorMatchExpression::matches(MatchableDocument* document, MatchDetails*) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (getChild(i)->matches(document, nullptr))
            return false;
    }
    return true;
}

bool NorMatchExpression::matchesSingleElement(const BSONElement& element) const {
    for (std::size_t i = 0; i < numChildren(); ++i) {
        if (getChild(i)->matchesSingleElement(element))
            return false;
    }
    return true;
}

void NorMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugList(debug, level, "$nor");
}

Status NotMatchExpression::init(std::unique_ptr<MatchExpression> child) {
    _exp = std::move(child);
    return Status::OK();
}

const MatchExpression& NotMatchExpression::child() const {
    verify(_exp);
    return *_exp;
}

bool NotMatchExpression::matches(MatchableDocument* document, MatchDetails*) const {
    return !child().matches(document, nullptr);
}

bool NotMatchExpression::matchesSingleElement(const BSONElement& element) const {
    return !child().matchesSingleElement(element);
}

bool NotMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != NOT)
        return false;
    // getChild is virtual, so the other node's child is reached without a cast; the type check
    // above ensures that index 0 means a NOT's child.
    return child().equivalent(other->getChild(0));
}

void NotMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "$not\n";
    child().debugString(debug, level + 1);
}

std::unique_ptr<MatchExpression> NotMatchExpression::shallowClone() const {
    auto copy = std::make_unique<NotMatchExpression>();
    // The child is cloned too, so the copy owns its own subtree and shares no node with this one.
    copy->init(child().shallowClone());
    cloneTagInto(*copy);
    return copy;
}

}  // namespace telvo
