/*
 * Evaluates predicates that judge an array as a whole. The shared base walks the path, passes over
 * values that are not arrays, and hands each array, as a document of its elements, to the virtual
 * matchesArrayValue, so a predicate kind supplies little more than that one test. AllElemMatchOp
 * stands outside this base with a walk of its own, yet calls matchesArrayValue on its children
 * directly, so that one and the same array is put to them all. A node's init has to run before
 * matching, because it prepares the element path that the walk follows.
 */
#include "telvo/db/matcher/expression_array.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Children are compared by position, so the same children in another order count as different. The
// counts are checked first because the loop uses one index for both nodes.
bool childrenEquivalent(const MatchExpression* mine, const MatchExpression* other) {
    if (mine->numChildren() != other->numChildren())
        return false;
    for (std::size_t i = 0; i < mine->numChildren(); ++i) {
        if (!mine->getChild(i)->equivalent(other->getChild(i)))
            return false;
    }
    return true;
}

}  // namespace

Status ArrayMatchingMatchExpression::setPath(StringData path) {
    _path = path;
    Status status = _elementPath.init(_path);
    // Without this the walk would offer the elements of an array at the path's end, and matches,
    // which skips whatever is not an array, would miss the array itself. It is set even when init
    // failed; the caller sees that from the status.
    _elementPath.setTraverseLeafArrays(false);
    return status;
}

bool ArrayMatchingMatchExpression::matches(MatchableDocument* document, MatchDetails* details) const {
    MatchableDocument::IteratorHolder cursor(document, &_elementPath);
    while (cursor->more()) {
        const ElementIterator::PathValue value = cursor->next();
        if (value.element.type() != Array)
            continue;
        // An end-of-object position means that the walk passed through no outer array, so the key
        // may come from inside the array under test. Otherwise details is withheld from the inner
        // call. For path a.b and {a: [{b: [1]}, {b: [5]}]}, an element test for values above 3 is
        // met by the 5 at inner position 0, but the key recorded is the outer 1.
        const bool rootArray = value.arrayPosition.eoo();
        if (!matchesArrayValue(value.element.embeddedObject(), rootArray ? details : nullptr))
            continue;
        // Inside an outer array the outer position wins.
        if (!rootArray && details)
            details->setElemMatchKey(value.arrayPosition.fieldName());
        return true;
    }
    return false;
}

bool ArrayMatchingMatchExpression::matchesSingleElement(const BSONElement& element) const {
    if (element.type() != Array)
        return false;
    return matchesArrayValue(element.embeddedObject(), nullptr);
}

bool ArrayMatchingMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != matchType() || path() != other->path())
        return false;
    return childrenEquivalent(this, other);
}

// The sub-query must not be null, since matching and printing dereference it. The node owns it
// even when the path is refused.
Status ElemMatchObjectMatchExpression::init(StringData path, std::unique_ptr<MatchExpression> sub) {
    _sub = std::move(sub);
    return setPath(path);
}

bool ElemMatchObjectMatchExpression::matchesArrayValue(const BSONObj& array, MatchDetails* details) const {
    BSONObjIterator elements(array);
    while (elements.hasMore()) {
        const BSONElement element = elements.next();
        // Plain values are passed over, not refused: in [5, {b: 1}] with the sub-query {b: 1}, the
        // 5 is skipped and the document matches, which records key 1.
        if (!element.isABSONObj())
            continue;
        // The sub-query gets no details of its own, so an array position found deeper inside the
        // element cannot replace the index in this array.
        if (_sub->matchesBSON(element.embeddedObject(), nullptr)) {
            if (details)
                details->setElemMatchKey(element.fieldName());
            return true;
        }
    }
    return false;
}

void ElemMatchObjectMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << path() << " $elemMatch (obj)";
    debugAddTag(debug);
    debug << "\n";
    _sub->debugString(debug, level + 1);
}

std::unique_ptr<MatchExpression> ElemMatchObjectMatchExpression::shallowClone() const {
    auto copy = std::make_unique<ElemMatchObjectMatchExpression>();
    // The sub-query is cloned as well, because each node is the sole owner of its child.
    copy->init(path(), _sub->shallowClone());
    cloneTagInto(*copy);
    return copy;
}

Status ElemMatchValueMatchExpression::init(StringData path) {
    return setPath(path);
}

Status ElemMatchValueMatchExpression::init(StringData path, std::unique_ptr<MatchExpression> sub) {
    Status status = setPath(path);
    // The sub is added whatever setPath returned, so the node's children are complete even beside
    // a failed status.
    add(std::move(sub));
    return status;
}

void ElemMatchValueMatchExpression::add(std::unique_ptr<MatchExpression> sub) {
    verify(sub);
    _subs.push_back(std::move(sub));
}

bool ElemMatchValueMatchExpression::matchesArrayValue(const BSONObj& array, MatchDetails* details) const {
    BSONObjIterator elements(array);
    while (elements.hasMore()) {
        const BSONElement element = elements.next();
        // One element has to pass every sub by itself. With the subs "above 5" and "below 10", [1,
        // 7, 20] matches at key 1, while [1, 20] fails although each sub accepts one of its
        // elements. An empty array never gets this far and does not match, even with no subs.
        bool all = true;
        for (const auto& sub : _subs) {
            if (!sub->matchesSingleElement(element)) {
                all = false;
                break;
            }
        }
        if (all) {
            if (details)
                details->setElemMatchKey(element.fieldName());
            return true;
        }
    }
    return false;
}

void ElemMatchValueMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << path() << " $elemMatch (value)";
    debugAddTag(debug);
    debug << "\n";
    for (const auto& sub : _subs)
        sub->debugString(debug, level + 1);
}

std::unique_ptr<MatchExpression> ElemMatchValueMatchExpression::shallowClone() const {
    auto copy = std::make_unique<ElemMatchValueMatchExpression>();
    copy->init(path());
    for (const auto& sub : _subs)
        copy->add(sub->shallowClone());
    cloneTagInto(*copy);
    return copy;
}

Status SizeMatchExpression::init(StringData path, int size) {
    _size = size;
    return setPath(path);
}

bool SizeMatchExpression::matchesArrayValue(const BSONObj& array, MatchDetails*) const {
    if (_size < 0)
        return false;
    // Only the array's own elements count: [[1, 2], 3] has size 2.
    return array.nFields() == _size;
}

// The inherited comparison knows kind, path and children but not _size, so without this override
// sizes 2 and 3 on one path could pass as equivalent.
bool SizeMatchExpression::equivalent(const MatchExpression* other) const {
    if (other->matchType() != SIZE)
        return false;
    const auto* size = static_cast<const SizeMatchExpression*>(other);
    return path() == size->path() && _size == size->_size;
}

void SizeMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << path() << " $size : " << _size << "\n";
    // The tag goes on the line after the node's own.
    debugAddTag(debug);
}

std::unique_ptr<MatchExpression> SizeMatchExpression::shallowClone() const {
    auto copy = std::make_unique<SizeMatchExpression>();
    copy->init(path(), _size);
    cloneTagInto(*copy);
    return copy;
}

Status AllElemMatchOp::init(StringData path) {
    _path = path;
    Status status = _elementPath.init(_path);
    // Same setting as in the array base's setPath, repeated here because this class does not
    // derive from that base.
    _elementPath.setTraverseLeafArrays(false);
    return status;
}

void AllElemMatchOp::add(std::unique_ptr<ArrayMatchingMatchExpression> child) {
    verify(child);
    _list.push_back(std::move(child));
}

bool AllElemMatchOp::matches(MatchableDocument* document, MatchDetails*) const {
    MatchableDocument::IteratorHolder cursor(document, &_elementPath);
    while (cursor->more()) {
        const ElementIterator::PathValue value = cursor->next();
        if (value.element.type() != Array)
            continue;
        // All children must accept the same array; answers are not collected across arrays. For
        // path a.b and {a: [{b: [1]}, {b: [9]}]}, one child asking for 1 and another for 9 give
        // false.
        if (allChildrenMatchArray(value.element.embeddedObject()))
            return true;
    }
    return false;
}

bool AllElemMatchOp::matchesSingleElement(const BSONElement& element) const {
    if (element.type() != Array)
        return false;
    return allChildrenMatchArray(element.embeddedObject());
}

bool AllElemMatchOp::allChildrenMatchArray(const BSONObj& array) const {
    // With no children the loop below would fall through to true and accept every array.
    if (_list.empty())
        return false;
    for (const auto& child : _list) {
        if (!child->matchesArrayValue(array, nullptr))
            return false;
    }
    return true;
}

bool AllElemMatchOp::equivalent(const MatchExpression* other) const {
    if (other->matchType() != ALL || path() != other->path())
        return false;
    return childrenEquivalent(this, other);
}

void AllElemMatchOp::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << _path << " AllElemMatchOp:";
    debugAddTag(debug);
    debug << "\n";
    for (const auto& child : _list)
        child->debugString(debug, level + 1);
}

std::unique_ptr<MatchExpression> AllElemMatchOp::shallowClone() const {
    auto copy = std::make_unique<AllElemMatchOp>();
    copy->init(_path);
    for (const auto& child : _list) {
        std::unique_ptr<MatchExpression> clone = child->shallowClone();
        // The downcast holds because _list takes only array predicates and their shallowClone
        // returns the same class. The released pointer goes straight into a new owner.
        copy->add(std::unique_ptr<ArrayMatchingMatchExpression>(
            static_cast<ArrayMatchingMatchExpression*>(clone.release())));
    }
    cloneTagInto(*copy);
    return copy;
}

}  // namespace telvo
