/*
 * Holds the parts of the predicate tree that do not depend on a node's kind: tag ownership, debug
 * text, the document wrapper around matches, and two helpers for walking a tree and reporting
 * array positions. The two constant nodes are here too; they carry no operands, so a clone is
 * simply a new node.
 */
#include "telvo/db/matcher/expression.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

MatchExpression::TagData::~TagData() = default;

MatchExpression::~MatchExpression() = default;

// The base numChildren is 0, so a kind with children must override both methods together.
MatchExpression* MatchExpression::getChild(std::size_t) const {
    return nullptr;
}

bool MatchExpression::matchesBSON(const BSONObj& document, MatchDetails* details) const {
    // The view lives on the stack, so matches must not keep a pointer to it past the call.
    BSONMatchableDocument view(document);
    return matches(&view, details);
}

// The tag must come from new and have no other owner, because the unique_ptr deletes it.
void MatchExpression::setTag(TagData* tag) {
    _tag.reset(tag);
}

void MatchExpression::resetTag() {
    _tag.reset();
    for (std::size_t i = 0; i < numChildren(); ++i)
        getChild(i)->resetTag();
}

std::string MatchExpression::toString() const {
    StringBuilder builder;
    debugString(builder, 0);
    return builder.str();
}

void MatchExpression::debugAddSpace(StringBuilder& debug, int level) {
    for (int i = 0; i < level; ++i)
        debug << "    ";
}

void MatchExpression::debugAddTag(StringBuilder& debug) const {
    if (_tag) {
        debug << " ";
        _tag->debugString(&debug);
    }
}

void MatchExpression::cloneTagInto(MatchExpression& copy) const {
    if (_tag)
        copy.setTag(_tag->clone());
}

std::unique_ptr<MatchExpression> AtomicMatchExpression::shallowClone() const {
    return std::make_unique<AtomicMatchExpression>();
}

void AtomicMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "$atomic\n";
}

std::unique_ptr<MatchExpression> FalseMatchExpression::shallowClone() const {
    return std::make_unique<FalseMatchExpression>();
}

void FalseMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "$false\n";
}

// The root is tested before its children, so a match at the root hides deeper ones. When nothing
// matches, *found keeps its old value, so callers should go by the result.
bool hasNodeOfType(const MatchExpression* root, MatchExpression::MatchType type, const MatchExpression** found) {
    if (root->matchType() == type) {
        if (found)
            *found = root;
        return true;
    }
    for (std::size_t i = 0; i < root->numChildren(); ++i) {
        if (hasNodeOfType(root->getChild(i), type, found))
            return true;
    }
    return false;
}

// An EOO arrayPosition means no array element was involved, and an earlier recorded key then
// stays. Otherwise the element's field name is its index as text, such as "2" for the third
// element.
void recordArrayPosition(MatchDetails* details, const ElementIterator::PathValue& value) {
    if (details && details->isElemMatchKeyRequested() && !value.arrayPosition.eoo())
        details->setElemMatchKey(value.arrayPosition.fieldName());
}

}  // namespace telvo
