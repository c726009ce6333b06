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
#include <optional>
#include <vector>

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
        // The remainder starts at part firstPart of the walked path.
        void reset(const FieldRef& ref, std::size_t firstPart);
        void startIterator(const BSONElement& arrayElement);
        bool more() const;
        BSONElement next();
        // nextPart is a position and names this element.
        bool isPositionMatch(StringData fieldName) const;

        std::size_t firstPart = 0;
        // The remainder's text is not empty.
        bool hasRemainder = false;
        StringData nextPart;  // the remainder's first part
        bool nextPartIsNumeric = false;
        // nextPart is the remainder's only part.
        bool nextPartIsWholeRemainder = false;
        // The remainder is one part that names no position: below a
        // document element it is a plain field lookup.
        bool remainderIsOneField = false;
        BSONElement array;
        BSONElement current;
        BSONObj arrayObject;  // the view arrayIterator walks
        std::optional<BSONObjIterator> arrayIterator;
    };

    // The walk of the path from one of its parts on, in one document: the
    // whole path in the whole document, or what follows an array in one of
    // the array's elements. A level that descends into an element of its
    // array waits (subActive) while the level below it yields.
    struct Level {
        std::size_t firstPart = 0;
        BSONObj document;
        State state = STARTING;
        // The value more found and next has not returned yet.
        std::optional<PathValue> pending;
        ArrayWalkState walk;
        bool subActive = false;
    };

    // Where a level descends: the part the level below starts at, the
    // document it walks, and, when set, the array whose elements it walks
    // straight away.
    struct Descent {
        std::size_t firstPart = 0;
        BSONObj document;
        BSONElement array;
    };

    enum class Step { kValue, kExhausted, kDescend };

    // Walks level on until it has a value, is exhausted, or must descend.
    Step advance(Level& level, Descent* descent);
    void startLevel(Level& level, const Descent& descent);
    Level& levelAt(std::size_t depth) {
        return depth == 0 ? _top : _below[depth - 1];
    }
    Level& innermost() {
        return levelAt(_depth - 1);
    }

    const ElementPath* _path = nullptr;
    // The levels in use, outermost first, are _top and the first _depth - 1
    // of _below. They are kept on a stack of their own rather than the call
    // stack, since arrays nest in a document as deep as its size allows; the
    // levels below are kept for the next walks, up to a few.
    Level _top;
    std::vector<Level> _below;
    std::size_t _depth = 1;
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
