#include "telvo/db/matcher/matchable.h"

namespace telvo {

MatchableDocument::~MatchableDocument() = default;

BSONMatchableDocument::BSONMatchableDocument(const BSONObj& document)
    : _document(document), _view(_document.bytes()) {}

BSONMatchableDocument::~BSONMatchableDocument() = default;

ElementIterator* BSONMatchableDocument::allocateIterator(const ElementPath* path) {
    if (!_iteratorInUse) {
        _iteratorInUse = true;
        if (_iterator)
            _iterator->reset(path, _view);
        else
            _iterator.emplace(path, _view);
        return &*_iterator;
    }
    return new BSONElementIterator(path, _view);
}

void BSONMatchableDocument::releaseIterator(ElementIterator* iterator) {
    if (_iterator && iterator == &*_iterator) {
        _iteratorInUse = false;
        return;
    }
    delete iterator;
}

}  // namespace telvo
