/*
 * Lets the matcher run on a working-set member, taking values from the member's document when it
 * has one and from its index keys otherwise. Iterators go back through the adapter that made them.
 */
#include "telvo/db/exec/filter.h"

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {

WorkingSetMatchableDocument::~WorkingSetMatchableDocument() = default;

BSONObj WorkingSetMatchableDocument::toBSON() const {
    verify(_wsm->hasObj());
    return _wsm->obj;
}

ElementIterator* WorkingSetMatchableDocument::allocateIterator(const ElementPath* path) {
    if (_wsm->hasObj()) {
        if (!_document)
            _document.emplace(_wsm->obj);
        return _document->allocateIterator(path);
    }

    StringData dotted = path->fieldRef().dottedField();
    BSONElement keyElement;
    if (IndexKeyDatum::findField({_wsm->keyData.data(), _wsm->keyData.size()}, dotted, &keyElement)) {
        // An array inside a key yields its elements and then itself, so a stored [1, 2] matches
        // both 2 and [1, 2].
        if (keyElement.type() == Array)
            return new SimpleArrayElementIterator(keyElement, true);
        return new SingleElementElementIterator(keyElement);
    }
    massertFailed(16920, "trying to match on unknown field: " + dotted.toString());
}

void WorkingSetMatchableDocument::releaseIterator(ElementIterator* iterator) {
    // The view exists only once a document has been iterated, so without it the iterator came from
    // one of the new expressions above.
    if (_document) {
        _document->releaseIterator(iterator);
        return;
    }
    delete iterator;
}

bool passesFilter(WorkingSetMember* wsm, const MatchExpression* filter) {
    if (matchesEverything(filter))
        return true;
    // A member with a document is matched against the document alone.
    if (wsm->hasObj())
        return filter->matchesBSON(wsm->obj, nullptr);
    WorkingSetMatchableDocument document(wsm);
    return filter->matches(&document, nullptr);
}

}  // namespace telvo
