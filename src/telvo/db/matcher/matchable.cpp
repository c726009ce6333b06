#include "telvo/db/matcher/matchable.h"

#include <memory>
#include <vector>

namespace telvo {

namespace {

// Iterators given back on this thread, the last given back lent first. The
// pool keeps at most kIdleIteratorLimit; more are destroyed.
constexpr std::size_t kIdleIteratorLimit = 16;
thread_local std::vector<std::unique_ptr<BSONElementIterator>> idleMatchIterators;

}  // namespace

MatchableDocument::~MatchableDocument() = default;

BSONMatchableDocument::BSONMatchableDocument(const BSONObj& document)
    : _document(document), _view(_document.bytes()) {}

BSONMatchableDocument::~BSONMatchableDocument() = default;

ElementIterator* BSONMatchableDocument::allocateIterator(const ElementPath* path) {
    std::vector<std::unique_ptr<BSONElementIterator>>& idle = idleMatchIterators;
    if (idle.empty())
        return new BSONElementIterator(path, _view);
    BSONElementIterator* iterator = idle.back().release();
    idle.pop_back();
    iterator->reset(path, _view);
    return iterator;
}

void BSONMatchableDocument::releaseIterator(ElementIterator* iterator) {
    // Every iterator this view lends is a BSONElementIterator.
    std::unique_ptr<BSONElementIterator> given(static_cast<BSONElementIterator*>(iterator));
    std::vector<std::unique_ptr<BSONElementIterator>>& idle = idleMatchIterators;
    if (idle.size() < kIdleIteratorLimit)
        idle.push_back(std::move(given));
}

}  // namespace telvo
