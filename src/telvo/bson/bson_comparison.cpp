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

int compareNumbers(double left, double right) {
    return bson_detail::compareNumberValues(left, right);
}

// One element as the walks read it in place: where it starts, its type
// and the length of its name with the zero byte (0 for EOO). Kept in
// registers, where a BSONElement with its lazily written sizes would not be.
struct ElementRef {
    const char* data;
    int nameBytes;
    BSONType type;

    static ElementRef of(const BSONElement& e) {
        return ElementRef{e.rawdata(), e.fieldNameBytes(), e.type()};
    }
    const char* value() const {
        return data + nameBytes + 1;
    }
    BSONElement element() const {
        return BSONElement(data, nameBytes, BSONElement::FieldNameSizeTag{});
    }
};

// A document's elements in order, as BSONObjIterator::next gives them: the
// position may not pass the end marker (verify), and each element's size
// follows BSONElement::size (massert 10320 for a byte that is no type). The
// document must not be empty.
class DocumentCursor {
public:
    explicit DocumentCursor(const BSONObj& document)
        : _pos(document.bytes() + 4), _end(document.bytes() + document.objsize() - 1) {}

    [[gnu::always_inline]] ElementRef next() {
        verify(_pos <= _end);
        const char* const data = _pos;
        const BSONType type = static_cast<BSONType>(static_cast<signed char>(*data));
        if (type == EOO) {
            _pos += 1;
            return ElementRef{data, 0, EOO};
        }
        const int nameBytes = bson_detail::cStringLength(data + 1) + 1;
        const bson_detail::ValueLayout layout = bson_detail::kValueLayouts.layouts[static_cast<unsigned char>(type)];
        if (layout.fixedSize != bson_detail::kSizedOutOfLine)
            skipSized(nameBytes, layout);
        else
            _pos += BSONElement(data, nameBytes, BSONElement::FieldNameSizeTag{}).size();
        return ElementRef{data, nameBytes, type};
    }

    // The next element's first byte, after the same verify as next.
    const char* peek() const {
        verify(_pos <= _end);
        return _pos;
    }

    // Steps past the element at peek() whose name length (with its zero
    // byte) is known and whose type is sized by the layout table.
    [[gnu::always_inline]] void skipSized(int nameBytes, bson_detail::ValueLayout layout) {
        const char* const value = _pos + nameBytes + 1;
        const long long valueSize = layout.fixedSize >= 0
            ? layout.fixedSize
            : BSONElement::readLittleEndian<std::int32_t>(value) + static_cast<long long>(layout.extra);
        _pos += static_cast<int>(valueSize + nameBytes + 1);
    }

private:
    const char* _pos;
    const char* _end;  // the end marker
};

// Whether a type byte is sized by the layout table (EOO is not: it ends a
// document).
inline bool sizedByLayout(signed char type, bson_detail::ValueLayout layout) {
    return type != EOO && layout.fixedSize != bson_detail::kSizedOutOfLine;
}

// Field names byte by byte, as strcmp orders them, over the lengths the
// elements already hold.
int compareFieldNames(const ElementRef& left, const ElementRef& right) {
    const int leftLength = left.nameBytes > 0 ? left.nameBytes - 1 : 0;
    const int rightLength = right.nameBytes > 0 ? right.nameBytes - 1 : 0;
    const int common = std::min(leftLength, rightLength);
    const auto* l = reinterpret_cast<const unsigned char*>(left.data + 1);
    const auto* r = reinterpret_cast<const unsigned char*>(right.data + 1);
    for (int i = 0; i < common; ++i) {
        if (l[i] != r[i])
            return l[i] < r[i] ? -1 : 1;
    }
    return threeWay(leftLength, rightLength);
}

// Two embedded documents being compared element by element.
struct NestedPair {
    DocumentCursor left;
    DocumentCursor right;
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
        return _data[_size - 1];
    }
    void push(const BSONObj& left, const BSONObj& right) {
        if (_size == _capacity) [[unlikely]]
            grow();
        new (_data + _size) NestedPair{DocumentCursor(left), DocumentCursor(right)};
        ++_size;
    }
    void pop() {
        --_size;
    }

private:
    static constexpr int kInlineLevels = 16;
    static_assert(std::is_trivially_destructible_v<NestedPair>);

    void grow() {
        const int capacity = _capacity * 2;
        auto* heap = static_cast<NestedPair*>(::operator new[](sizeof(NestedPair) * capacity));
        std::memcpy(static_cast<void*>(heap), _data, sizeof(NestedPair) * _size);
        _heap.reset(heap);
        _data = heap;
        _capacity = capacity;
    }

    struct HeapDeleter {
        void operator()(NestedPair* p) const {
            ::operator delete[](p);
        }
    };

    alignas(NestedPair) unsigned char _inline[sizeof(NestedPair) * kInlineLevels];
    NestedPair* _data = reinterpret_cast<NestedPair*>(_inline);
    std::unique_ptr<NestedPair, HeapDeleter> _heap;
    int _size = 0;
    int _capacity = kInlineLevels;
};

// The canonical order over elements, walking nested documents with an
// explicit stack instead of recursion.
class ValueComparer {
public:
    // BSONElement::woCompare.
    int compareElements(const ElementRef& left, const ElementRef& right, bool considerFieldName) {
        bool nested = false;
        const int x = stepElements(left, right, considerFieldName, &nested);
        return nested ? drain() : x;
    }

    // compareElementValues.
    int compareValues(const ElementRef& left, const ElementRef& right) {
        bool nested = false;
        const int x = stepValues(left, right, &nested);
        return nested ? drain() : x;
    }

    // The document orders: position by position, the direction taken first
    // at each position, before the end tests.
    template <class IsDescending>
    int compareDocuments(const BSONObj& left, const BSONObj& right, bool considerFieldName,
                         IsDescending& isDescending) {
        DocumentCursor i(left);
        DocumentCursor j(right);
        while (true) {
            const bool descending = isDescending();
            bool nested = false;
            int x;
            switch (stepPair(i, j, considerFieldName, &nested, &x)) {
                case PairStep::BothEnded:
                    return 0;
                case PairStep::LeftEnded:
                    return -1;
                case PairStep::RightEnded:
                    return 1;
                case PairStep::Compared:
                    break;
            }
            if (nested)
                x = drain();
            if (descending)
                x = -x;
            if (x != 0)
                return x;
        }
    }

private:
    enum class PairStep { Compared, BothEnded, LeftEnded, RightEnded };

    // Reads the next element of each cursor, left first, and when neither
    // is the end marker sets *x to their order as stepElements gives it.
    // Names are compared and measured in one pass over both; the cursors
    // are left unstepped once the order is known before the values.
    [[gnu::always_inline]] PairStep stepPair(DocumentCursor& i, DocumentCursor& j, bool considerFieldName,
                                             bool* nested, int* x) {
        const char* const l = i.peek();
        const signed char leftType = static_cast<signed char>(*l);
        const bson_detail::ValueLayout leftLayout = bson_detail::kValueLayouts.layouts[static_cast<unsigned char>(leftType)];
        if (considerFieldName && sizedByLayout(leftType, leftLayout)) [[likely]] {
            const char* const r = j.peek();
            const signed char rightType = static_cast<signed char>(*r);
            const bson_detail::ValueLayout rightLayout =
                bson_detail::kValueLayouts.layouts[static_cast<unsigned char>(rightType)];
            if (sizedByLayout(rightType, rightLayout)) [[likely]] {
                if (leftType != rightType) {
                    const int orders = canonicalTypeOrder(leftType) - canonicalTypeOrder(rightType);
                    if (orders != 0) {
                        *x = orders;
                        return PairStep::Compared;
                    }
                }
                const auto* a = reinterpret_cast<const unsigned char*>(l + 1);
                const auto* b = reinterpret_cast<const unsigned char*>(r + 1);
                int k = 0;
                while (a[k] == b[k] && a[k] != 0)
                    ++k;
                if (a[k] != b[k]) {
                    *x = a[k] < b[k] ? -1 : 1;
                    return PairStep::Compared;
                }
                const int nameBytes = k + 1;
                i.skipSized(nameBytes, leftLayout);
                j.skipSized(nameBytes, rightLayout);
                *x = stepValues(ElementRef{l, nameBytes, static_cast<BSONType>(leftType)},
                                ElementRef{r, nameBytes, static_cast<BSONType>(rightType)}, nested);
                return PairStep::Compared;
            }
        }
        const ElementRef left = i.next();
        const ElementRef right = j.next();
        if (left.type == EOO)
            return right.type == EOO ? PairStep::BothEnded : PairStep::LeftEnded;
        if (right.type == EOO)
            return PairStep::RightEnded;
        *x = stepElements(left, right, considerFieldName, nested);
        return PairStep::Compared;
    }

    // Canonical order, then the names when asked, then the value.
    [[gnu::always_inline]] int stepElements(const ElementRef& left, const ElementRef& right,
                                            bool considerFieldName, bool* nested) {
        const int leftOrder = canonicalTypeOrder(left.type);
        const int rightOrder = canonicalTypeOrder(right.type);
        if (leftOrder != rightOrder)
            return leftOrder - rightOrder;
        if (considerFieldName) {
            const int names = compareFieldNames(left, right);
            if (names != 0)
                return names;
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
    // 0, when the answer lies in embedded documents now on the stack. The
    // common types are compared here, the others by stepOtherValues.
    [[gnu::always_inline]] int stepValues(const ElementRef& left, const ElementRef& right, bool* nested) {
        const char* const l = left.value();
        const char* const r = right.value();
        switch (left.type) {
            case NumberInt:
                if (right.type == NumberInt)
                    return threeWay(BSONElement::readLittleEndian<std::int32_t>(l),
                                    BSONElement::readLittleEndian<std::int32_t>(r));
                return compareNumbers(BSONElement::readLittleEndian<std::int32_t>(l), numberAt(right));
            case NumberLong:
                if (right.type == NumberLong)
                    return threeWay(BSONElement::readLittleEndian<long long>(l),
                                    BSONElement::readLittleEndian<long long>(r));
                return compareNumbers(static_cast<double>(BSONElement::readLittleEndian<long long>(l)),
                                      numberAt(right));
            case NumberDouble:
                return compareNumbers(BSONElement::readLittleEndian<double>(l), numberAt(right));
            case String:
            case Symbol:
            case Code: {
                const int leftSize = BSONElement::readLittleEndian<std::int32_t>(l);
                const int rightSize = BSONElement::readLittleEndian<std::int32_t>(r);
                const int common = std::max(0, std::min(leftSize, rightSize));
                const int bytes = std::memcmp(l + 4, r + 4, common);
                return bytes != 0 ? bytes : lengthDifference(leftSize, rightSize);
            }
            case Object:
            case Array:
                // embeddedObject, whose type check the right side can fail
                // only when values of different orders are compared.
                if (right.type != Object && right.type != Array) [[unlikely]]
                    return stepDocuments(left.element().embeddedObject(), right.element().embeddedObject(),
                                         nested);
                return stepDocuments(BSONObj(l), BSONObj(r), nested);
            case Bool:
                return static_cast<signed char>(*l) - static_cast<signed char>(*r);
            case EOO:
            case Undefined:
            case Null:
            case MinKey:
            case MaxKey:
                return threeWay(canonicalTypeOrder(left.type), canonicalTypeOrder(right.type));
            default:
                return stepOtherValues(left.element(), right.element(), nested);
        }
    }

    // numberDouble of an element of the numbers' canonical order.
    static double numberAt(const ElementRef& e) {
        const char* const v = e.value();
        switch (e.type) {
            case NumberDouble:
                return BSONElement::readLittleEndian<double>(v);
            case NumberInt:
                return BSONElement::readLittleEndian<std::int32_t>(v);
            case NumberLong:
                return static_cast<double>(BSONElement::readLittleEndian<long long>(v));
            default:
                return 0;
        }
    }

    [[gnu::noinline]] int stepOtherValues(const BSONElement& left, const BSONElement& right, bool* nested) {
        switch (left.type()) {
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
            bool nested = false;
            int x;
            switch (stepPair(pair.left, pair.right, true, &nested, &x)) {
                case PairStep::BothEnded:
                    _stack.pop();
                    continue;
                case PairStep::LeftEnded:
                    return -1;
                case PairStep::RightEnded:
                    return 1;
                case PairStep::Compared:
                    break;
            }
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
    return comparer.compareDocuments(left, right, considerFieldName, isDescending);
}

}  // namespace

int compareElementValues(const BSONElement& left, const BSONElement& right) {
    ValueComparer comparer;
    return comparer.compareValues(ElementRef::of(left), ElementRef::of(right));
}

int BSONElement::woCompare(const BSONElement& other, bool considerFieldName) const {
    // Two 32-bit integers, the commonest values compared, order by value
    // as the walk orders them, without setting it up.
    if (!considerFieldName && type() == NumberInt && other.type() == NumberInt)
        return threeWay(readLittleEndian<std::int32_t>(value()), readLittleEndian<std::int32_t>(other.value()));
    ValueComparer comparer;
    return comparer.compareElements(ElementRef::of(*this), ElementRef::of(other), considerFieldName);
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
