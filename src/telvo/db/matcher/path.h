// Element paths: a dotted path parsed once (ElementPath), and the iterators
// that yield the values a path reaches in a document, walking through the
// arrays met on the way.
//
// Each value comes with the element of the outermost walked array that
// holds it (its field name is the position in that array), or EOO when no
// walked array position lies on the way, and whether it is an array yielded
// whole. A path that reaches nothing yields one EOO value, except through an
// array whose elements all end the path early, which yields nothing.
//
// Iterators are views: the document and the path must outlive them. An
// iterator is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/foundation/status.h"

namespace telvo {

class ElementPath {
public:
    ElementPath() = default;
    ElementPath(const ElementPath&) = delete;
    ElementPath& operator=(const ElementPath&) = delete;

    // Parses path into its parts (an owned copy), replacing any earlier
    // parse (an empty path has no parts), and turns leaf-array traversal on;
    // always OK.
    Status init(StringData path);

    // With true, an array at the end of the path yields its elements and
    // then itself; with false, only itself.
    void setTraverseLeafArrays(bool traverse) {
        _traverseLeafArrays = traverse;
    }
    bool shouldTraverseLeafArray() const {
        return _traverseLeafArrays;
    }
    const FieldRef& fieldRef() const {
        return _fieldRef;
    }

private:
    FieldRef _fieldRef;
    bool _traverseLeafArrays = true;
};

class ElementIterator {
public:
    struct PathValue {
        BSONElement element;        // EOO: nothing at this path
        BSONElement arrayPosition;  // EOO: reached through no walked array position
        bool wholeArray = false;
    };

    virtual ~ElementIterator();
    // Another value is available; may do the work of finding it.
    virtual bool more() = 0;
    // The next value; only after more answered true.
    virtual PathValue next() = 0;
};

// The values of a path in a document, found as the path is walked.
class BSONElementIterator final : public ElementIterator {
public:
    BSONElementIterator() = default;
    BSONElementIterator(const ElementPath* path, const BSONObj& document);
    ~BSONElementIterator() override;

    // Starts the walk again on another path and document.
    void reset(const ElementPath* path, const BSONObj& document);

    bool more() override;
    PathValue next() override;

private:
    enum State { STARTING = 0, WALKING_ARRAY = 1, FINISHED = 2 };

    // The array being walked and the part of the path left below it.
    struct ArrayWalkState {
        // Declared, so that std::optional sees the state as constructible
        // while the iterator's class is still being defined.
        ArrayWalkState() {}
        void reset(const FieldRef& ref, std::size_t firstPart);
        void startIterator(const BSONElement& arrayElement);
        bool more() const;
        BSONElement next();
        // nextPart is a position and names this element.
        bool isPositionMatch(StringData fieldName) const;
        bool nextPartIsWholeRemainder() const {
            return nextPart.size() == remainingPath.size();
        }
        // The remainder without nextPart and its dot.
        StringData pathAfterNextPart() const;

        // A slice of the walked path's text, which outlives the walk.
        StringData remainingPath;
        bool hasRemainder = false;
        StringData nextPart;  // a slice of remainingPath
        bool nextPartIsNumeric = false;
        // The remainder is one part that names no position: below a
        // document element it is a plain field lookup.
        bool remainderIsOneField = false;
        BSONElement array;
        BSONElement current;
        BSONObj arrayObject;  // the view arrayIterator walks
        std::optional<BSONObjIterator> arrayIterator;
    };

    void setPending(const BSONElement& element, const BSONElement& arrayPosition, bool wholeArray);
    void startSubIterator(StringData subPath, const BSONObj& document);
    ArrayWalkState& arrayWalk();

    const ElementPath* _path = nullptr;
    BSONObj _document;
    State _state = STARTING;
    // The value more found and next has not returned yet.
    std::optional<PathValue> _pending;
    // Made when the first array is met, then kept for later walks.
    std::optional<ArrayWalkState> _arrayWalk;
    // The walk below an element of the array. Both are kept when a walk
    // ends and reused by the next one, the path parsed again only when its
    // text differs; _subActive says whether a walk is under way.
    std::optional<ElementPath> _subPath;
    std::string _subPathText;
    std::unique_ptr<BSONElementIterator> _subIterator;  // declared after _subPath: goes first
    bool _subActive = false;
};

// The elements of one array in order, each with no position, then (when
// asked) the array itself as a whole array.
class SimpleArrayElementIterator : public ElementIterator {
public:
    SimpleArrayElementIterator(const BSONElement& array, bool returnArrayAtEnd);

    bool more() override;
    PathValue next() override;

private:
    BSONElement _array;
    BSONObj _arrayObject;
    BSONObjIterator _iterator;
    bool _returnArrayAtEnd;
};

// One given element, once.
class SingleElementElementIterator : public ElementIterator {
public:
    explicit SingleElementElementIterator(const BSONElement& element) : _element(element) {}

    bool more() override {
        return !_seen;
    }
    PathValue next() override {
        _seen = true;
        return PathValue{_element, BSONElement(), false};
    }

private:
    BSONElement _element;
    bool _seen = false;
};

}  // namespace telvo
