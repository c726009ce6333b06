// The one canonical order of BSON values and documents, and the orders built
// on it: value sets, dotted field names and name-ordered field iteration.
//
// The order decides B-tree key order on disk, sort order and equality in the
// query layer, so its rules (type ranks first, numbers by value across the
// three number types, the per-type byte comparisons) must never change. It is
// a strict weak order: a Date sorts before a Timestamp whichever side it is
// on, and the scopes of code-with-scope values compare as documents.
// Comparisons return an int whose sign alone is the answer.
//
// The element and document comparisons themselves are BSONElement::woCompare,
// BSONObj::woCompare and BSONObj::woSortOrder (bsonelement.h, bsonobj.h).
// Nested documents are walked with an explicit stack, so any nesting depth
// compares without exhausting the call stack; no comparison allocates memory
// for nesting of up to 16 levels.
//
// Everything here reads immutable bytes and may run on any number of threads
// at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/text.h"

namespace telvo {

// The values of two elements of one canonical order, by the rules of their
// type; field names are not looked at.
int compareElementValues(const BSONElement& left, const BSONElement& right);

// The sign a.woCompare(b, false) gives. Two 32-bit integers, the commonest
// values an index scan compares, order by value as the canonical order
// does, here in line, without a call or the general walk; the value of an
// element with an empty name, as an index key's, is found without measuring
// the name.
[[gnu::always_inline]] inline int compareElementsWithoutField(const BSONElement& a, const BSONElement& b) {
    if (a.type() == NumberInt && b.type() == NumberInt) {
        const auto valueOf = [](const BSONElement& e) {
            return e.rawdata()[1] == '\0' ? e.rawdata() + 2 : e.value();
        };
        std::int32_t left;
        std::int32_t right;
        std::memcpy(&left, valueOf(a), sizeof(left));
        std::memcpy(&right, valueOf(b), sizeof(right));
        return (left > right) - (left < right);
    }
    return a.woCompare(b, false);
}

// Value order without field names: canonical order, then value.
struct BSONElementCmpWithoutField {
    bool operator()(const BSONElement& a, const BSONElement& b) const {
        // Two 32-bit integers, the commonest members of a value set, order
        // by value as the canonical order does, without its general walk.
        if (a.type() == NumberInt && b.type() == NumberInt) {
            std::int32_t left;
            std::int32_t right;
            std::memcpy(&left, a.value(), sizeof(left));
            std::memcpy(&right, b.value(), sizeof(right));
            return left < right;
        }
        return a.woCompare(b, false) < 0;
    }
};

// A value equal to one already present is not added.
using BSONElementSet = std::set<BSONElement, BSONElementCmpWithoutField>;
// Equal values are kept; a new one goes after the equal ones present.
using BSONElementMultiSet = std::multiset<BSONElement, BSONElementCmpWithoutField>;

enum class DottedNameOrder : int {
    LeftNested = -2,  // the right name is a proper prefix, by components, of the left
    LeftFirst = -1,
    Equal = 0,
    RightFirst = 1,
    RightNested = 2,  // the left name is a proper prefix of the right
};

// Two dotted field names compared component by component with the
// comparator. More than 1048576 components fail verify after a log line.
DottedNameOrder compareDottedFieldNames(const std::string& left, const std::string& right,
                                        const LexNumericLess& nameLess);

// A document's fields in name order. The document must outlive the iterator.
class SortedFieldIterator {
public:
    // Names compared byte by byte.
    explicit SortedFieldIterator(const BSONObj& document);

    // An array's fields, digit runs compared as numbers: 0, 1, ..., 9, 10.
    struct ArrayOrder {};
    SortedFieldIterator(const BSONObj& array, ArrayOrder);

    ~SortedFieldIterator();

    SortedFieldIterator(const SortedFieldIterator&) = delete;
    SortedFieldIterator& operator=(const SortedFieldIterator&) = delete;

    bool more() const {
        return _cur < _nfields;
    }
    BSONElement next() {
        return BSONElement(_fields[_cur++]);
    }

private:
    void init(const BSONObj& document, bool lexOnly);

    const char** _fields;
    int _nfields;
    int _cur;
};

}  // namespace telvo
