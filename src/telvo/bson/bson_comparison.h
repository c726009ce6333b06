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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/text.h"

namespace telvo {

// The values of two elements of one canonical order, by the rules of their
// type; field names are not looked at.
int compareElementValues(const BSONElement& left, const BSONElement& right);

namespace bson_detail {

// Numbers by value as doubles; NaN equals NaN and sorts below every other
// number. A NumberLong beyond 2^53 loses precision here: keys on disk are
// ordered by this rule.
inline int compareNumberValues(double left, double right) {
    if (left < right)
        return -1;
    if (left == right)
        return 0;
    if (std::isnan(left))
        return std::isnan(right) ? 0 : -1;
    return 1;
}

}  // namespace bson_detail

// One element's value read once to be compared with many others, as a key
// is while it is routed through a table of sorted bounds: its type, its
// canonical order, for integers, doubles and dates the value itself, and a
// prefix, one word that orders as the value does wherever two prefixes
// differ. It points into the element's document, which must outlive it. A
// plain value with no constructor: prepare fills it.
struct PreparedValue {
    const char* element;  // the element's type byte
    const char* value;    // its value's first byte
    std::int64_t bits;    // NumberInt, NumberLong and Date: the value; NumberDouble: its bytes
    // The canonical order in the top byte, then a summary of the value: for
    // numbers their value as a double (NaN lowest, the two zeros alike), for
    // strings, symbols and object ids their first seven bytes, for dates and
    // time stamps the type (dates first) and the value's high bits; nothing
    // for other types. When two prefixes differ, canonical order and then
    // compareElementValues order the values as the prefixes are ordered;
    // equal prefixes tell only that the orders are equal.
    std::uint64_t prefix;
    signed char type;
    signed char order;  // canonicalTypeOrder(type)

    // False, with out left unset, for a type byte that has no canonical
    // order (which the comparisons of documents refuse with a verify).
    static bool prepare(const BSONElement& e, PreparedValue* out) {
        const signed char type = static_cast<signed char>(e.type());
        const signed char order = bson_detail::kCanonicalOrders.orders[static_cast<unsigned char>(type)];
        if (order == bson_detail::kNoCanonicalOrder)
            return false;
        out->element = e.rawdata();
        out->value = e.value();
        out->type = type;
        out->order = order;
        switch (type) {
            case NumberInt:
                out->bits = BSONElement::readLittleEndian<std::int32_t>(out->value);
                break;
            case NumberLong:
            case NumberDouble:
            case Date:
                std::memcpy(&out->bits, out->value, sizeof(out->bits));
                break;
            default:
                out->bits = 0;
        }
        out->prefix = out->prefixOfValue();
        return true;
    }

    // A number's value as the canonical order compares numbers of two types.
    double number() const {
        if (type == NumberDouble) {
            double d;
            std::memcpy(&d, &bits, sizeof(d));
            return d;
        }
        return static_cast<double>(bits);
    }

private:
    static constexpr int kPrefixValueBits = 56;

    // The first bytes of a run, as many as its size says and at most seven,
    // big-endian, padded with zero bytes: memcmp order, a shorter run first.
    static std::uint64_t leadingBytes(const char* bytes, std::int32_t size) {
        const int count = size < 0 ? 0 : size > 7 ? 7 : size;
        std::uint64_t lead = 0;
        for (int i = 0; i < count; ++i)
            lead |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (6 - i));
        return lead;
    }

    // The high bits of a double that is no NaN and no -0.0, as a word that
    // orders as the doubles do and lies above 0: negative doubles order
    // backwards as words, so they are flipped, and the others go above them.
    static std::uint64_t orderedDoubleBits(double d) {
        std::uint64_t word;
        std::memcpy(&word, &d, sizeof(word));
        word = (word >> 63) != 0 ? ~word : word | (1ULL << 63);
        return word >> (64 - kPrefixValueBits);
    }

    std::uint64_t prefixOfValue() const {
        const std::uint64_t rank = static_cast<std::uint64_t>(order + 1) << kPrefixValueBits;
        switch (type) {
            case NumberInt:
            case NumberLong:
                return rank | orderedDoubleBits(static_cast<double>(bits));
            case NumberDouble: {
                const double d = number();
                if (std::isnan(d))
                    return rank;
                return rank | orderedDoubleBits(d == 0 ? 0.0 : d);  // -0.0 as 0.0
            }
            case String:
            case Symbol:
                return rank | leadingBytes(value + 4, BSONElement::readLittleEndian<std::int32_t>(value));
            case ObjectId:
                return rank | leadingBytes(value, OID::kOIDSize);
            case Date:
                return rank | ((static_cast<std::uint64_t>(bits) ^ (1ULL << 63)) >> (65 - kPrefixValueBits));
            case Timestamp:
                return rank | (1ULL << (kPrefixValueBits - 1)) |
                       (BSONElement::readLittleEndian<std::uint64_t>(value) >> (65 - kPrefixValueBits));
            default:
                return rank;
        }
    }
};

// The sign compareElementValues gives for the two prepared elements, which
// must share one canonical order. Numbers, strings, object ids, dates and
// the value-less types are compared in line, the others by
// compareElementValues.
[[gnu::always_inline]] inline int comparePreparedValues(const PreparedValue& left, const PreparedValue& right) {
    switch (left.type) {
        case NumberInt:
        case NumberLong:
            if (right.type == left.type)
                return (left.bits > right.bits) - (left.bits < right.bits);
            return bson_detail::compareNumberValues(left.number(), right.number());
        case NumberDouble:
            return bson_detail::compareNumberValues(left.number(), right.number());
        case String:
        case Symbol: {
            // Both sides are strings or symbols: their order holds no other type.
            const std::int32_t leftSize = BSONElement::readLittleEndian<std::int32_t>(left.value);
            const std::int32_t rightSize = BSONElement::readLittleEndian<std::int32_t>(right.value);
            const std::int32_t common = std::max<std::int32_t>(0, std::min(leftSize, rightSize));
            const int bytes = std::memcmp(left.value + 4, right.value + 4, static_cast<std::size_t>(common));
            return bytes != 0 ? bytes : (leftSize > rightSize) - (leftSize < rightSize);
        }
        case ObjectId:
            return std::memcmp(left.value, right.value, OID::kOIDSize);
        case Date:
            if (right.type == Date)
                return (left.bits > right.bits) - (left.bits < right.bits);
            break;
        case MinKey:
        case MaxKey:
        case Null:
        case Undefined:
            return 0;
        default:
            break;
    }
    return compareElementValues(BSONElement(left.element), BSONElement(right.element));
}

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
