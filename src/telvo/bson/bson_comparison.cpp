#include "telvo/bson/bson_comparison.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "telvo/bson/ordering.h"
#include "telvo/bson/jsobj.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kMaxDottedNameComponents = 1048576;

// A difference of two int32 lengths, which could overflow for corrupt
// lengths; only its sign matters to callers.
int lengthDifference(long long left, long long right) {
    return static_cast<int>(std::clamp(left - right, static_cast<long long>(INT_MIN) + 1,
                                       static_cast<long long>(INT_MAX)));
}

int sign(int x) {
    return (x > 0) - (x < 0);
}

template <class T>
int threeWay(T left, T right) {
    return left < right ? -1 : (left == right ? 0 : 1);
}

// Numbers by value as doubles; NaN equals NaN and sorts below every other
// number. A NumberLong beyond 2^53 loses precision here: keys on disk are
// ordered by this rule.
int compareNumbers(double left, double right) {
    if (left < right)
        return -1;
    if (left == right)
        return 0;
    if (std::isnan(left))
        return std::isnan(right) ? 0 : -1;
    return 1;
}

// Two embedded documents being compared element by element.
struct NestedPair {
    BSONObjIterator left;
    BSONObjIterator right;
};

// A stack of NestedPair that keeps its first levels inside the object and
// moves to the heap only for deeper nesting.
class NestingStack {
public:
    NestingStack() = default;
    NestingStack(const NestingStack&) = delete;
    NestingStack& operator=(const NestingStack&) = delete;

    bool empty() const {
        return _size == 0;
    }
    NestedPair& top() {
        return data()[_size - 1];
    }
    void push(const BSONObj& left, const BSONObj& right) {
        if (_size == _capacity)
            grow();
        new (data() + _size) NestedPair{BSONObjIterator(left), BSONObjIterator(right)};
        ++_size;
    }
    void pop() {
        --_size;
    }

private:
    static constexpr int kInlineLevels = 16;
    static_assert(std::is_trivially_destructible_v<NestedPair>);

    NestedPair* data() {
        return _heap ? _heap.get() : reinterpret_cast<NestedPair*>(_inline);
    }
    void grow() {
        const int capacity = _capacity * 2;
        auto* heap = static_cast<NestedPair*>(::operator new[](sizeof(NestedPair) * capacity));
        std::memcpy(static_cast<void*>(heap), data(), sizeof(NestedPair) * _size);
        _heap.reset(heap);
        _capacity = capacity;
    }

    struct HeapDeleter {
        void operator()(NestedPair* p) const {
            ::operator delete[](p);
        }
    };

    alignas(NestedPair) unsigned char _inline[sizeof(NestedPair) * kInlineLevels];
    std::unique_ptr<NestedPair, HeapDeleter> _heap;
    int _size = 0;
    int _capacity = kInlineLevels;
};

// The canonical order over elements, walking nested documents with an
// explicit stack instead of recursion.
class ValueComparer {
public:
    // BSONElement::woCompare.
    int compareElements(const BSONElement& left, const BSONElement& right, bool considerFieldName) {
        bool nested = false;
        const int x = stepElements(left, right, considerFieldName, &nested);
        return nested ? drain() : x;
    }

    // compareElementValues.
    int compareValues(const BSONElement& left, const BSONElement& right) {
        bool nested = false;
        const int x = stepValues(left, right, &nested);
        return nested ? drain() : x;
    }

private:
    // Canonical order, then the names when asked, then the value.
    int stepElements(const BSONElement& left, const BSONElement& right, bool considerFieldName,
                     bool* nested) {
        const int leftOrder = left.typeOrder();
        const int rightOrder = right.typeOrder();
        if (leftOrder != rightOrder)
            return leftOrder - rightOrder;
        if (considerFieldName) {
            const int names = std::strcmp(left.fieldName(), right.fieldName());
            if (names != 0)
                return sign(names);
        }
        return stepValues(left, right, nested);
    }

    // Embedded documents as documents are ordered with an empty key pattern
    // and field names: an empty one first, otherwise pushed to be walked.
    int stepDocuments(const BSONObj& left, const BSONObj& right, bool* nested) {
        if (left.isEmpty())
            return right.isEmpty() ? 0 : -1;
        if (right.isEmpty())
            return 1;
        _stack.push(left, right);
        *nested = true;
        return 0;
    }

    // The value rule of the left element's type. Sets *nested, and returns
    // 0, when the answer lies in embedded documents now on the stack.
    int stepValues(const BSONElement& left, const BSONElement& right, bool* nested) {
        switch (left.type()) {
            case NumberInt:
                if (right.type() == NumberInt)
                    return threeWay(BSONElement::readLittleEndian<std::int32_t>(left.value()),
                                    BSONElement::readLittleEndian<std::int32_t>(right.value()));
                return compareNumbers(left.numberDouble(), right.numberDouble());
            case NumberLong:
                if (right.type() == NumberLong)
                    return threeWay(BSONElement::readLittleEndian<long long>(left.value()),
                                    BSONElement::readLittleEndian<long long>(right.value()));
                return compareNumbers(left.numberDouble(), right.numberDouble());
            case NumberDouble:
                return compareNumbers(left.numberDouble(), right.numberDouble());
            case String:
            case Symbol:
            case Code: {
                const int leftSize = left.valuestrsize();
                const int rightSize = right.valuestrsize();
                const int common = std::max(0, std::min(leftSize, rightSize));
                const int bytes = std::memcmp(left.valuestr(), right.valuestr(), common);
                return bytes != 0 ? bytes : lengthDifference(leftSize, rightSize);
            }
            case Object:
            case Array:
                return stepDocuments(left.embeddedObject(), right.embeddedObject(), nested);
            case BinData: {
                const int leftSize = left.valuestrsize();
                const int rightSize = right.valuestrsize();
                if (leftSize != rightSize)
                    return lengthDifference(leftSize, rightSize);
                // The subtype byte, then the data.
                return std::memcmp(left.value() + 4, right.value() + 4, std::max(0, leftSize) + 1);
            }
            case ObjectId:
                return std::memcmp(left.value(), right.value(), OID::kOIDSize);
            case Bool:
                return static_cast<signed char>(*left.value()) - static_cast<signed char>(*right.value());
            case Date:
                // Date and Timestamp share a canonical order but not a value
                // layout; one fixed rule, Date first, keeps the order a strict
                // weak order whichever side each is on.
                if (right.type() != Date)
                    return -1;
                return threeWay(left.date().asInt64(), right.date().asInt64());
            case Timestamp:
                if (right.type() != Timestamp)
                    return 1;
                return threeWay(BSONElement::readLittleEndian<unsigned long long>(left.value()),
                                BSONElement::readLittleEndian<unsigned long long>(right.value()));
            case RegEx: {
                const int patterns = std::strcmp(left.regex(), right.regex());
                if (patterns != 0)
                    return sign(patterns);
                return sign(std::strcmp(left.regexFlags(), right.regexFlags()));
            }
            case DBRef: {
                const int leftSize = left.valueBytes();
                const int rightSize = right.valueBytes();
                if (leftSize != rightSize)
                    return lengthDifference(leftSize, rightSize);
                return std::memcmp(left.value(), right.value(), leftSize);
            }
            case CodeWScope: {
                const int orders = left.typeOrder() - right.typeOrder();
                if (orders != 0)
                    return orders;
                const int code = std::strcmp(left.codeWScopeCode(), right.codeWScopeCode());
                if (code != 0)
                    return sign(code);
                // The scopes are documents and compare as such; their bytes
                // as C strings would end inside the size words.
                return stepDocuments(left.codeWScopeObject(), right.codeWScopeObject(), nested);
            }
            case EOO:
            case Undefined:
            case Null:
            case MinKey:
            case MaxKey:
                return threeWay(left.typeOrder(), right.typeOrder());
            default:
                verify(false);
        }
        return 0;
    }

    // Walks the pushed pairs until a difference or until the outermost pair
    // ends equal.
    int drain() {
        while (!_stack.empty()) {
            NestedPair& pair = _stack.top();
            const BSONElement left = pair.left.next();
            const BSONElement right = pair.right.next();
            if (left.eoo()) {
                if (!right.eoo())
                    return -1;
                _stack.pop();
                continue;
            }
            if (right.eoo())
                return 1;
            bool nested = false;
            const int x = stepElements(left, right, true, &nested);
            if (!nested && x != 0)
                return x;
        }
        return 0;
    }

    NestingStack _stack;
};

// Shared steps of the document orders: empty documents first, then position
// by position with a per-position direction.
template <class IsDescending>
int compareDocuments(const BSONObj& left, const BSONObj& right, bool considerFieldName,
                     IsDescending&& isDescending) {
    if (left.isEmpty())
        return right.isEmpty() ? 0 : -1;
    if (right.isEmpty())
        return 1;
    ValueComparer comparer;
    BSONObjIterator i(left);
    BSONObjIterator j(right);
    while (true) {
        // The direction is taken first at each position, before the end tests.
        const bool descending = isDescending();
        const BSONElement l = i.next();
        const BSONElement r = j.next();
        if (l.eoo())
            return r.eoo() ? 0 : -1;
        if (r.eoo())
            return 1;
        int x = comparer.compareElements(l, r, considerFieldName);
        if (descending)
            x = -x;
        if (x != 0)
            return x;
    }
}

}  // namespace

int compareElementValues(const BSONElement& left, const BSONElement& right) {
    ValueComparer comparer;
    return comparer.compareValues(left, right);
}

int BSONElement::woCompare(const BSONElement& other, bool considerFieldName) const {
    ValueComparer comparer;
    return comparer.compareElements(*this, other, considerFieldName);
}

int BSONObj::woCompare(const BSONObj& other, const BSONObj& keyPattern, bool considerFieldName) const {
    if (keyPattern.isEmpty())
        return compareDocuments(*this, other, considerFieldName, [] { return false; });
    BSONObjIterator k(keyPattern);
    return compareDocuments(*this, other, considerFieldName,
                            [&k] { return k.next().numberDouble() < 0; });
}

int BSONObj::woCompare(const BSONObj& other, const Ordering& ordering, bool considerFieldName) const {
    std::uint32_t mask = 1;
    return compareDocuments(*this, other, considerFieldName, [&] {
        const bool descending = ordering.isDescending(mask);
        mask <<= 1;  // 0 from the 33rd position on: ascending
        return descending;
    });
}

int BSONObj::woSortOrder(const BSONObj& other, const BSONObj& sortKey, bool useDotted) const {
    if (isEmpty())
        return other.isEmpty() ? 0 : -1;
    if (other.isEmpty())
        return 1;
    uassert(10060, "woSortOrder needs a non-empty sortKey", !sortKey.isEmpty());

    const BSONElement null = nullKeyDocument().firstElement();
    auto valueOf = [&](const BSONObj& document, const BSONElement& field) {
        const BSONElement value =
            useDotted ? document.getFieldByDottedPath(field.fieldName()) : document.getField(field.fieldName());
        return value.eoo() ? null : value;
    };
    BSONObjIterator i(sortKey);
    while (true) {
        const BSONElement field = i.next();
        if (field.eoo())
            return 0;
        int x = valueOf(*this, field).woCompare(valueOf(other, field), false);
        if (field.numberDouble() < 0)
            x = -x;
        if (x != 0)
            return x;
    }
}

bool BSONObj::binaryEqual(const BSONObj& other) const {
    const int size = objsize();
    return size == other.objsize() && (size == 0 || std::memcmp(_bytes, other._bytes, size) == 0);
}

bool BSONObj::equal(const BSONObj& other) const {
    BSONObjIterator i(*this);
    BSONObjIterator j(other);
    while (true) {
        const BSONElement a = i.next();
        const BSONElement b = j.next();
        if (a.eoo())
            return b.eoo();
        // Checked apart, since an element can compare equal to the end marker
        // (an Undefined under the empty name) and the walk must stop there.
        if (b.eoo())
            return false;
        if (a.woCompare(b, true) != 0)
            return false;
    }
}

namespace {

// The walk of the prefix tests: both documents in step while both have
// elements left; true when this one ran out first or together, and when
// every pair matched.
template <class Matches>
bool isPrefixWalk(const BSONObj& prefix, const BSONObj& whole, Matches&& matches, bool mustEndTogether) {
    BSONObjIterator i(prefix);
    BSONObjIterator j(whole);
    while (i.hasMore() && j.hasMore()) {
        if (!matches(i.next(), j.next()))
            return false;
    }
    return !i.hasMore() && (!mustEndTogether || !j.hasMore());
}

bool sameFieldName(const BSONElement& a, const BSONElement& b) {
    return std::strcmp(a.fieldName(), b.fieldName()) == 0;
}

}  // namespace

bool BSONObj::isElementPrefixOf(const BSONObj& other) const {
    return isPrefixWalk(
        *this, other, [](const BSONElement& a, const BSONElement& b) { return a.woCompare(b, true) == 0; },
        false);
}

bool BSONObj::isFieldNamePrefixOf(const BSONObj& other) const {
    return isPrefixWalk(*this, other, sameFieldName, false);
}

bool BSONObj::hasSameFieldNames(const BSONObj& other) const {
    return isPrefixWalk(*this, other, sameFieldName, true);
}

DottedNameOrder compareDottedFieldNames(const std::string& left, const std::string& right,
                                        const LexNumericLess& nameLess) {
    std::size_t ls = 0;
    std::size_t rs = 0;
    for (int pass = 0; pass < kMaxDottedNameComponents; ++pass) {
        const std::size_t le = ls < left.size() ? std::min(left.find('.', ls), left.size()) : left.size();
        const std::size_t re =
            rs < right.size() ? std::min(right.find('.', rs), right.size()) : right.size();
        const StringData leftPart = ls < le ? StringData(left).substr(ls, le - ls) : StringData();
        const StringData rightPart = rs < re ? StringData(right).substr(rs, re - rs) : StringData();
        if (nameLess(leftPart, rightPart))
            return DottedNameOrder::LeftFirst;
        if (nameLess(rightPart, leftPart))
            return DottedNameOrder::RightFirst;
        ls = le + 1;
        rs = re + 1;
        if (ls >= left.size())
            return rs >= right.size() ? DottedNameOrder::Equal : DottedNameOrder::RightNested;
        if (rs >= right.size())
            return DottedNameOrder::LeftNested;
    }
    log() << "compareDottedFieldNames ERROR  l: " << left << " r: " << right << "  TOO MANY LOOPS";
    verify(0);
    return DottedNameOrder::Equal;
}

SortedFieldIterator::SortedFieldIterator(const BSONObj& document) {
    init(document, true);
}

SortedFieldIterator::SortedFieldIterator(const BSONObj& array, ArrayOrder) {
    init(array, false);
}

void SortedFieldIterator::init(const BSONObj& document, bool lexOnly) {
    _nfields = document.nFields();
    _cur = 0;
    _fields = new const char*[_nfields]();
    int x = 0;
    BSONObjIterator it(document);
    while (it.hasMore()) {
        _fields[x++] = it.next().rawdata();
        verify(_fields[x-1]);
    }
    verify(x == _nfields);
    const LexNumericLess nameLess(lexOnly);
    std::sort(_fields, _fields + _nfields, [&nameLess](const char* a, const char* b) {
        return nameLess(StringData(a + 1), StringData(b + 1));
    });
}

SortedFieldIterator::~SortedFieldIterator() {
    verify(_fields);
    delete[] _fields;
}

}  // namespace telvo
