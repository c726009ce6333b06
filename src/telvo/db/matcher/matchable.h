// MatchableDocument: the view of a document that a match receives. It hands
// out iterators over the values of a path; every iterator allocated is given
// back with releaseIterator, on every exit (MatchableDocument::IteratorHolder
// does it). BSONMatchableDocument is the view of a BSONObj; it lends iterators
// from a pool its thread keeps, so a walk keeps its array state and parsed
// sub-paths from one document to the next, and matching document after
// document allocates nothing once the pool holds as many iterators as the
// deepest nesting of callers.
//
// A view and its iterators are used by one thread at a time, the thread
// that made the view; the document must outlive the view.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/path.h"

namespace telvo {

class MatchableDocument {
public:
    virtual ~MatchableDocument();

    virtual BSONObj toBSON() const = 0;
    virtual ElementIterator* allocateIterator(const ElementPath* path) = 0;
    virtual void releaseIterator(ElementIterator* iterator) = 0;
    // The document's BSON when its iterators walk exactly that BSON, which
    // lets a one-part path be looked up without an iterator; otherwise
    // null. Valid while the document is.
    virtual const BSONObj* walkedBSON() const {
        return nullptr;
    }

    // Allocates an iterator for a path and releases it when destroyed.
    class IteratorHolder {
    public:
        IteratorHolder(MatchableDocument* document, const ElementPath* path)
            : _document(document), _iterator(document->allocateIterator(path)) {}
        ~IteratorHolder() {
            _document->releaseIterator(_iterator);
        }
        IteratorHolder(const IteratorHolder&) = delete;
        IteratorHolder& operator=(const IteratorHolder&) = delete;

        ElementIterator* operator->() const {
            return _iterator;
        }

    private:
        MatchableDocument* _document;
        ElementIterator* _iterator;
    };
};

class BSONMatchableDocument : public MatchableDocument {
public:
    explicit BSONMatchableDocument(const BSONObj& document);
    ~BSONMatchableDocument() override;

    BSONObj toBSON() const override {
        return _document;
    }
    ElementIterator* allocateIterator(const ElementPath* path) override;
    void releaseIterator(ElementIterator* iterator) override;
    const BSONObj* walkedBSON() const override {
        return &_view;
    }

private:
    BSONObj _document;
    // A view of _document's bytes, which _document keeps alive, for the
    // iterators: resetting one copies no reference.
    BSONObj _view;
};

}  // namespace telvo
