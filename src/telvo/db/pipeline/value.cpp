/*
 * Implements the aggregation value: a type tag with a small storage that holds numbers, dates and
 * short strings inline and points to reference-counted payloads for the rest. BSON elements enter
 * through the constructors and leave through addToBsonObj; serializeForSorter and
 * deserializeForSorter do the same for the sorter's spill bytes, and the two must agree byte for
 * byte. compare and hashCombine form a pair: values that compare equal have to hash alike. Walks
 * over nested arrays share a per-thread depth counter that limits their recursion, while teardown
 * uses a per-thread list instead of recursing.
 */
#include "telvo/db/pipeline/value.h"

#include <boost/functional/hash.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <murmurhash.h>
#include <ostream>
#include <sstream>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"
#include "telvo/platform/calendar.h"
#include "telvo/util/buf_reader.h"

namespace telvo {

namespace {

// Folds one word into the running hash. The shifts of the old seed make the order of the words
// count. From seed 0, the word 1 gives 0x9e3779ba, since both shifts add nothing yet.
void hashValueStep(std::uint64_t& seed, std::uint64_t word) {
    seed ^= word + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

// Sign-extends on the way to unsigned, so -1 becomes 2^64 - 1 on every platform.
std::uint64_t widenSigned(std::int64_t word) {
    return static_cast<std::uint64_t>(word);
}

// Compares instead of subtracting, because a difference such as the smallest long long minus 1
// would overflow.
int signOfValueCompare(long long lhs, long long rhs) {
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

// Reduces a comparison result of any size to -1, 0 or 1, for helpers that may report just the sign
// of a byte difference.
int signOfValueResult(int result) {
    return signOfValueCompare(result, 0);
}

// NaN sorts below every number and equals NaN.
int compareValueDoubles(double lhs, double rhs) {
    if (lhs < rhs)
        return -1;
    if (lhs == rhs)
        return 0;
    // Reached when lhs is greater or when at least one side is NaN. With a real number on the
    // left, both remaining cases (a smaller rhs or a NaN) put lhs above.
    if (!std::isnan(lhs))
        return 1;
    return std::isnan(rhs) ? 0 : -1;
}

// A 64-bit integer against a double, exactly: converting the integer to a
// double would round it (2^53 + 1 would equal 2^53), and equality would then
// not be transitive across the number types.
int compareLongToDouble(long long lhs, double rhs) {
    // NaN has to be handled first: it would fail both range tests below and then reach the cast to
    // an integer, which is undefined for it.
    if (std::isnan(rhs))
        return 1;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The two range tests keep the cast below defined, as a double outside the range of long long
    // can't be converted. 2^63 itself is already too large, while -2^63 still fits, hence >= here
    // and < there. Infinities also end here.
    if (rhs >= kTwoTo63)
        return -1;
    if (rhs < -kTwoTo63)
        return 1;
    // The whole parts are compared as integers and the fraction decides a tie. For 5 against 5.5
    // the whole parts match and 5.5 > 5 gives -1; for -5 against -5.5, truncation gives -5, and
    // -5.5 < -5 gives 1.
    const double whole = std::trunc(rhs);
    const long long wholeAsLong = static_cast<long long>(whole);
    if (lhs != wholeAsLong)
        return lhs < wholeAsLong ? -1 : 1;
    if (rhs > whole)
        return -1;
    if (rhs < whole)
        return 1;
    return 0;
}

// Dates are signed milliseconds and time stamps unsigned words; between the
// two kinds both words are compared as the integers they stand for, the same
// rule whichever side is which, so that the order stays total.
int compareDateOrTimestamp(BSONType lhsType, std::uint64_t lhs, BSONType rhsType, std::uint64_t rhs) {
    // The sign bit means "negative" for a date but is just a high bit in a time stamp, so the type
    // has to be asked. A date of -1 has all bits set, yet sorts below a time stamp of 5.
    const bool lhsNegative = lhsType == Date && static_cast<std::int64_t>(lhs) < 0;
    const bool rhsNegative = rhsType == Date && static_cast<std::int64_t>(rhs) < 0;
    if (lhsNegative != rhsNegative)
        return lhsNegative ? -1 : 1;
    // Both words are negative here, which makes both of them dates, so the signed comparison
    // applies. Otherwise neither is negative, and the unsigned comparison below is right for
    // either kind.
    if (lhsNegative)
        return signOfValueCompare(static_cast<std::int64_t>(lhs), static_cast<std::int64_t>(rhs));
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

// Being noreturn, it can end a case of a coercion switch without a return value after it.
[[noreturn]] void valueConversionFailed(int code, BSONType type, const char* suffix) {
    uassertFailed(code, std::string("can't convert from BSON type ") + typeName(type) + suffix);
}

// Converts toward zero and pins what doesn't fit to the nearest limit. For int, 3e9 gives
// 2147483647, -3e9 gives -2147483648 and 2147483647.9 gives 2147483647. NaN gives the minimum. The
// tests have to come before the cast, which is undefined for values out of range.
template <typename Integer>
Integer clampDoubleToInteger(double number) {
    constexpr Integer kMin = std::numeric_limits<Integer>::min();
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    if (std::isnan(number))
        return kMin;
    // -2^(bits-1) is exact as a double; anything at or above 2^(bits-1) is
    // out of range.
    constexpr double kLimit = -static_cast<double>(kMin);
    if (number >= kLimit)
        return kMax;
    if (number < -kLimit)
        return kMin;
    return static_cast<Integer>(number);
}

// The platform conversion range the system promises for calendar dates.
constexpr std::int64_t kValueMinCalendarSecond = -43200;
constexpr std::int64_t kValueMaxCalendarSecond = 32535291599LL;

// The levels of documents and arrays that the walk running on this thread
// is inside of.
thread_local int valueNestingDepth = 0;

// The documents and arrays whose release the teardown running on this
// thread has put off; null when none runs.
thread_local std::vector<Value>* deferredReleases = nullptr;

// Copies a BSON array into a fresh vector. A nested array comes back here through the Value
// constructor, so the level object counts the recursion and stops input that is nested too deeply.
boost::intrusive_ptr<RCVector> arrayFromBson(const BSONObj& array) {
    const ValueNestingLevel level;
    boost::intrusive_ptr<RCVector> vector(new RCVector());
    for (BSONObjIterator it(array); it.hasMore();)
        vector->vec.push_back(Value(it.next()));
    return vector;
}

}  // namespace

// Counts one more level for as long as the object lives. When the limit is passed, the counter is
// put back by hand before checkDepth throws: a constructor that throws gets no destructor call,
// and the thread would otherwise keep a level too many for all its later walks.
ValueNestingLevel::ValueNestingLevel() : _depth(++valueNestingDepth) {
    if (tooDeep()) {
        --valueNestingDepth;
        checkDepth(_depth);
    }
}

// A depth equal to kMaxNestingDepth still passes; the next one raises error 17990.
void ValueNestingLevel::checkDepth(int depth) {
    uassert(17990,
            "aggregation handles documents and arrays nested at most " + std::to_string(Value::kMaxNestingDepth) +
                " levels deep",
            depth <= Value::kMaxNestingDepth);
}

// Counts without throwing, for walks that test tooDeep() themselves, as the stream output does.
// The destructor takes the level back here too.
ValueNestingLevel::ValueNestingLevel(Unchecked) : _depth(++valueNestingDepth) {}

ValueNestingLevel::~ValueNestingLevel() {
    --valueNestingDepth;
}

// Releases a nested value without recursion, so that a deep chain of arrays can't exhaust the
// stack. The first call on a thread becomes the teardown and installs the list; calls made from
// destructors while it runs just add to that list. For [[[1]]], the outer vector hands over [[1]],
// whose destruction queues [1], which the loop then releases. As the function is noexcept, a
// failed allocation of the list ends the program.
void Value::releaseHeld(Value& held) noexcept {
    // Other types hold no elements of their own, so their normal destruction can't go deep.
    if (held.getType() != Object && held.getType() != Array)
        return;
    if (deferredReleases) {
        deferredReleases->push_back(std::move(held));
        return;
    }
    std::vector<Value> deferred;
    // Set before the first value is destroyed, because that destruction already calls back into
    // this function.
    deferredReleases = &deferred;
    { const Value first(std::move(held)); }
    while (!deferred.empty()) {
        // The entry is moved out and popped before it is destroyed at the end of the pass. Its
        // destruction may append to the same list, so popping afterwards would remove a new entry
        // instead.
        const Value next(std::move(deferred.back()));
        deferred.pop_back();
    }
    // The list is a local of this call, so the pointer must be cleared before returning; a later
    // release on this thread would otherwise write to a dead vector.
    deferredReleases = nullptr;
}

RCVector::RCVector(std::vector<Value> values) : vec(std::move(values)) {}

// Hands nested elements to releaseHeld before the vector's own destructor runs, which would
// otherwise destroy them recursively.
RCVector::~RCVector() {
    for (Value& element : vec)
        Value::releaseHeld(element);
}

// ValueStorage

void ValueStorage::putRefCountable(const RefCountable* payload) {
    // Takes over a reference that the caller has already counted and adds none itself. A null
    // payload leaves the flag clear, so that nobody tries to count through it.
    setPayload(payload);
    if (payload)
        _bytes[1] |= kRefCounter;
}

// Text of up to kMaxShortStr bytes is stored inline, its length in byte 2 and its characters from
// byte 3; longer text goes to a counted RCString. The length is explicit, so NUL bytes inside the
// text survive.
void ValueStorage::putString(StringData text) {
    if (text.size() <= static_cast<std::size_t>(kMaxShortStr)) {
        _bytes[1] |= kShortStr;
        _bytes[2] = static_cast<unsigned char>(text.size());
        // An empty StringData may carry a null pointer, which memcpy doesn't accept even for zero
        // bytes.
        if (text.size() != 0)
            std::memcpy(_bytes + 3, text.rawData(), text.size());
        return;
    }
    putRefCountable(RCString::create(text).detach());
}

// A document without storage is stored as a null payload. This makes Object the one counted type
// whose pointer may be null, as verifyRefCountingIfShould allows.
void ValueStorage::putDocument(const Document& document) {
    const DocumentStorage* storage = document.storagePtr();
    if (storage)
        intrusive_ptr_add_ref(storage);
    putRefCountable(storage);
}

void ValueStorage::putVector(const RCVector* vector) {
    // An array must have a vector, even an empty one, since getArray follows the pointer without a
    // test.
    if (!vector)
        fassertFailed(16485);
    // The caller's own pointer keeps its reference; this one belongs to the storage.
    intrusive_ptr_add_ref(vector);
    putRefCountable(vector);
}

// Goes to an RCString even when the bytes are few: byte 2 holds the subtype here, the place where
// an inline string keeps its length.
void ValueStorage::putBinData(const void* bytes, int length, unsigned char subtype) {
    putRefCountable(RCString::create(StringData(static_cast<const char*>(bytes), length)).detach());
    _bytes[2] = subtype;
}

// Keeps both parts in one string with a NUL between them: pattern "ab" and flags "i" become the
// four bytes a, b, NUL, i. getRegexFlags finds the flags behind the first NUL, so a pattern can't
// contain one.
void ValueStorage::putRegEx(StringData pattern, StringData flags) {
    std::string combined(pattern.rawData(), pattern.size());
    combined.push_back('\0');
    combined.append(flags.rawData(), flags.size());
    putString(combined);
}

void ValueStorage::putDBRef(StringData ns, const OID& oid) {
    const RCDBRef* ref = new RCDBRef(std::string(ns.rawData(), ns.size()), oid);
    // Counts the reference that putRefCountable takes over; the raw pointer from new has none yet.
    intrusive_ptr_add_ref(ref);
    putRefCountable(ref);
}

void ValueStorage::putCodeWScope(StringData code, const BSONObj& scope) {
    const RCCodeWScope* cws = new RCCodeWScope(std::string(code.rawData(), code.size()), scope);
    intrusive_ptr_add_ref(cws);
    putRefCountable(cws);
}

// Returns a view, not a copy. For inline text it points into this storage object, so it ends with
// that object and not with some shared payload.
StringData ValueStorage::getString() const {
    if (shortStr())
        return StringData(reinterpret_cast<const char*>(_bytes + 3), _bytes[2]);
    const RCString* string = static_cast<const RCString*>(genericRCPtr());
    return string ? string->stringData() : StringData("", 0);
}

const DocumentStorage* ValueStorage::documentStorage() const {
    return static_cast<const DocumentStorage*>(genericRCPtr());
}

// Checks the counting flag against the type. String-like types are either inline or counted; an
// Object is counted only when it has storage; arrays, binary data, DBRef and CodeWScope need a
// payload; the remaining types must not be counted.
void ValueStorage::verifyRefCountingIfShould() const {
    switch (type()) {
        case String:
        case RegEx:
        case Code:
        case Symbol:
            verify(refCounter() == !shortStr());
            break;
        case Object:
            verify(refCounter() == bool(genericRCPtr()));
            break;
        case Array:
        case BinData:
        case DBRef:
        case CodeWScope:
            verify(refCounter());
            verify(bool(genericRCPtr()));
            break;
        default:
            verify(!refCounter());
    }
}

// Construction

Value::Value(bool value) : _storage(Bool) {
    _storage.setPayload<unsigned char>(value ? 1 : 0);
}
Value::Value(int value) : _storage(NumberInt) {
    _storage.setPayload(value);
}
Value::Value(long long value) : _storage(NumberLong) {
    _storage.setPayload(value);
}
Value::Value(double value) : _storage(NumberDouble) {
    _storage.setPayload(value);
}
Value::Value(StringData value) : _storage(String) {
    _storage.putString(value);
}
Value::Value(const OID& value) : _storage(ObjectId) {
    _storage.putOid(value);
}
Value::Value(const OpTime& value) : _storage(Timestamp) {
    _storage.setPayload<std::uint64_t>(value.asULL());
}
Value::Value(Date_t date) : _storage(Date) {
    _storage.setPayload<std::uint64_t>(date.millis);
}
Value::Value(const Document& document) : _storage(Object) {
    _storage.putDocument(document);
}
Value::Value(const BSONObj& object) : Value(Document(object)) {}
Value::Value(const BSONArray& array) : _storage(Array) {
    // The temporary pointer lives until the end of this statement, by which time putVector has
    // added the storage's own reference.
    _storage.putVector(arrayFromBson(array).get());
}
Value::Value(const std::vector<Value>& values) : _storage(Array) {
    boost::intrusive_ptr<RCVector> vector(new RCVector(values));
    _storage.putVector(vector.get());
}
// For the types that are complete without a payload. Any other tag would leave a value whose
// getters read a payload that was never set.
Value::Value(BSONType typeAlone) : _storage(typeAlone) {
    verify(typeAlone == EOO || typeAlone == Null || typeAlone == Undefined || typeAlone == MinKey ||
           typeAlone == MaxKey);
}

Value::Value(const BSONElement& element) : _storage(element.type()) {
    switch (element.type()) {
        case NumberDouble:
            _storage.setPayload(element.numberDouble());
            break;
        case String:
        case Code:
        case Symbol:
            // In BSON the stored size of a string counts its closing NUL, which isn't part of the
            // value. The length is used rather than strlen, so NUL bytes inside the text are kept.
            _storage.putString(StringData(element.valuestr(), element.valuestrsize() - 1));
            break;
        case Object:
            _storage.putDocument(Document(element.embeddedObject()));
            break;
        case Array:
            _storage.putVector(arrayFromBson(element.embeddedObject()).get());
            break;
        case BinData: {
            int length = 0;
            const char* bytes = element.binData(length);
            _storage.putBinData(bytes, length, static_cast<unsigned char>(element.binDataType()));
            break;
        }
        case ObjectId:
            _storage.putOid(element.oid());
            break;
        case Bool:
            _storage.setPayload<unsigned char>(element.boolean() ? 1 : 0);
            break;
        case Date:
            _storage.setPayload<std::uint64_t>(element.date().millis);
            break;
        case Timestamp: {
            std::uint64_t word;
            // Copied bytewise because values inside a BSON buffer have no guaranteed alignment.
            std::memcpy(&word, element.value(), sizeof(word));
            _storage.setPayload(word);
            break;
        }
        case RegEx:
            _storage.putRegEx(element.regex(), element.regexFlags());
            break;
        case DBRef:
            _storage.putDBRef(element.dbrefNamespace(), element.dbrefId());
            break;
        case CodeWScope:
            // The code's length also counts the closing NUL, as for plain strings.
            _storage.putCodeWScope(StringData(element.codeWScopeCode(), element.codeWScopeCodeLen() - 1),
                                   element.codeWScopeObject());
            break;
        case NumberInt:
            _storage.setPayload(element.numberInt());
            break;
        case NumberLong:
            _storage.setPayload(element.numberLong());
            break;
        case EOO:
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            break;
        default:
            verify(false);
    }
}

Value Value::createDate(long long millis) {
    return Value(Date_t(static_cast<unsigned long long>(millis)));
}

// Picks the narrowest integer type that holds the number: 2147483647 becomes a NumberInt,
// 2147483648 a NumberLong.
Value Value::createIntOrLong(long long value) {
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
        return Value(static_cast<int>(value));
    return Value(value);
}

// Takes the elements by swapping, so nothing is copied and the caller's vector is left empty.
Value Value::adoptArray(std::vector<Value>& values) {
    ValueStorage storage(Array);
    boost::intrusive_ptr<RCVector> vector(new RCVector());
    vector->vec.swap(values);
    storage.putVector(vector.get());
    return Value(storage);
}

Value Value::createBinData(const void* bytes, int length, unsigned char subtype) {
    ValueStorage storage(BinData);
    storage.putBinData(bytes, length, subtype);
    return Value(storage);
}

Value Value::createRegEx(StringData pattern, StringData flags) {
    ValueStorage storage(RegEx);
    storage.putRegEx(pattern, flags);
    return Value(storage);
}

Value Value::createDBRef(StringData ns, const OID& oid) {
    ValueStorage storage(DBRef);
    storage.putDBRef(ns, oid);
    return Value(storage);
}

Value Value::createCode(StringData code) {
    ValueStorage storage(Code);
    storage.putString(code);
    return Value(storage);
}

Value Value::createSymbol(StringData symbol) {
    ValueStorage storage(Symbol);
    storage.putString(symbol);
    return Value(storage);
}

Value Value::createCodeWScope(StringData code, const BSONObj& scope) {
    ValueStorage storage(CodeWScope);
    storage.putCodeWScope(code, scope);
    return Value(storage);
}

// Accessors

void Value::verifyType(BSONType expected, const char* text) const {
    if (getType() != expected)
        verifyFailed(text, __FILE__, __LINE__);
}

// Accepts all three number types. A long beyond 2^53 may be rounded here, which is why compare
// doesn't use this getter for longs.
double Value::getDouble() const {
    switch (getType()) {
        case NumberDouble:
            return _storage.payload<double>();
        case NumberInt:
            return _storage.payload<int>();
        case NumberLong:
            return static_cast<double>(_storage.payload<long long>());
        default:
            verifyFailed("type == NumberDouble", __FILE__, __LINE__);
    }
}

int Value::getInt() const {
    verifyType(NumberInt, "getType() == NumberInt");
    return _storage.payload<int>();
}

// Widens an int, unlike getInt, which refuses a long. Callers can thus use it for either integer
// type.
long long Value::getLong() const {
    if (getType() == NumberInt)
        return _storage.payload<int>();
    verifyType(NumberLong, "type == NumberLong");
    return _storage.payload<long long>();
}

bool Value::getBool() const {
    verifyType(Bool, "getType() == Bool");
    return _storage.payload<unsigned char>() != 0;
}

long long Value::getDate() const {
    verifyType(Date, "getType() == Date");
    return _storage.payload<long long>();
}

OpTime Value::getTimestamp() const {
    verifyType(Timestamp, "getType() == Timestamp");
    // The high half of the word holds the seconds and the low half the increment:
    // 0x0000000500000002 is second 5, increment 2.
    const std::uint64_t word = _storage.payload<std::uint64_t>();
    return OpTime(static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word));
}

OID Value::getOid() const {
    verifyType(ObjectId, "getType() == jstOID");
    return _storage.oid();
}

std::string Value::getString() const {
    verifyType(String, "getType() == String");
    return getStringData().toString();
}

std::string Value::getSymbol() const {
    verifyType(Symbol, "getType() == Symbol");
    return getStringData().toString();
}

std::string Value::getCode() const {
    verifyType(Code, "getType() == Code");
    return getStringData().toString();
}

const char* Value::getRegex() const {
    verifyType(RegEx, "getType() == RegEx");
    return getStringData().rawData();
}

// Skips the pattern and its NUL. Like getRegex it returns a pointer into the stored text, which
// for short expressions lies inside this value, so it mustn't outlive the value.
const char* Value::getRegexFlags() const {
    verifyType(RegEx, "getType() == RegEx");
    const char* pattern = getStringData().rawData();
    return pattern + std::strlen(pattern) + 1;
}

Document Value::getDocument() const {
    verifyType(Object, "getType() == Object");
    return Document(_storage.documentStorage());
}

// The reference points into the shared vector and stays valid while some value holds that vector.
const std::vector<Value>& Value::getArray() const {
    verifyType(Array, "getType() == Array");
    return static_cast<const RCVector*>(_storage.genericRCPtr())->vec;
}

std::size_t Value::getArrayLength() const {
    return getArray().size();
}

boost::intrusive_ptr<const RCDBRef> Value::getDBRef() const {
    verifyType(DBRef, "getType() == DBRef");
    return static_cast<const RCDBRef*>(_storage.genericRCPtr());
}

boost::intrusive_ptr<const RCCodeWScope> Value::getCodeWScope() const {
    verifyType(CodeWScope, "getType() == CodeWScope");
    return static_cast<const RCCodeWScope*>(_storage.genericRCPtr());
}

// Unlike the getters, both subscript operators answer a wrong type with a missing value instead of
// failing, and this one does the same for an index past the end. Lookups can therefore be chained
// without testing each step.
Value Value::operator[](std::size_t index) const {
    if (getType() != Array || index >= getArrayLength())
        return Value();
    return getArray()[index];
}

Value Value::operator[](StringData name) const {
    if (getType() != Object)
        return Value();
    return getDocument().getField(name);
}

// Estimates memory for the sorter's accounting. A payload is charged in full to each value that
// refers to it, even when they share it.
int Value::getApproximateSize() const {
    switch (getType()) {
        case String:
        case BinData:
        case RegEx:
        case Code:
        case Symbol:
            return static_cast<int>(sizeof(Value)) +
                (_storage.shortStr() ? 0 : 24 + static_cast<int>(getStringData().size()));
        case Object:
            return static_cast<int>(sizeof(Value)) + static_cast<int>(getDocument().getApproximateSize());
        case Array: {
            const ValueNestingLevel level;
            // An array starts from a flat 64 and adds its elements, so [1, 2] is charged 64 + 2 *
            // sizeof(Value).
            int size = 64;
            for (const Value& element : getArray())
                size += element.getApproximateSize();
            return size;
        }
        case DBRef:
            return 88 + static_cast<int>(getDBRef()->ns.size());
        case CodeWScope: {
            const auto cws = getCodeWScope();
            return 88 + static_cast<int>(cws->code.size()) + cws->scope.objsize();
        }
        case EOO:
        case NumberDouble:
        case Undefined:
        case ObjectId:
        case Bool:
        case Date:
        case Null:
        case NumberInt:
        case Timestamp:
        case NumberLong:
        case MinKey:
        case MaxKey:
            return static_cast<int>(sizeof(Value));
    }
    verify(false);
}

// Comparison and hashing

BSONType Value::getWidestNumeric(BSONType lhs, BSONType rhs) {
    auto isNumber = [](BSONType type) {
        return type == NumberDouble || type == NumberInt || type == NumberLong;
    };
    if (!isNumber(lhs) || !isNumber(rhs))
        return Undefined;
    if (lhs == NumberDouble || rhs == NumberDouble)
        return NumberDouble;
    if (lhs == NumberLong || rhs == NumberLong)
        return NumberLong;
    return NumberInt;
}

// Orders by canonical type first and by content within one canonical class. The result may be
// negative, zero or positive; NumberInt 1 and NumberDouble 1.0 are equal.
int Value::compare(const Value& lhs, const Value& rhs) {
    const BSONType lType = lhs.getType();
    const BSONType rType = rhs.getType();
    // Different types with the same canonical order go on to the switch, which looks at the left
    // type alone. A case whose types can share an order must therefore cope with either of them on
    // the right.
    if (lType != rType) {
        const int lOrder = canonicalTypeOrder(lType);
        const int rOrder = canonicalTypeOrder(rType);
        if (lOrder != rOrder)
            return lOrder < rOrder ? -1 : 1;
    }
    switch (lType) {
        case EOO:
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            return 0;
        case NumberDouble:
        case NumberInt:
        case NumberLong: {
            const BSONType widest = getWidestNumeric(lType, rType);
            if (widest == NumberInt)
                return signOfValueCompare(lhs.getInt(), rhs.getInt());
            if (widest == NumberLong)
                return signOfValueCompare(lhs.getLong(), rhs.getLong());
            if (lType == NumberLong)
                return compareLongToDouble(lhs.getLong(), rhs.getDouble());
            // The helper wants the long on the left, so the sides are swapped and the sign turned
            // back. For NaN against a long, the helper says 1 and this returns -1, which keeps NaN
            // lowest.
            if (rType == NumberLong)
                return -compareLongToDouble(rhs.getLong(), lhs.getDouble());
            // No long is left at this point, and every int is exact as a double, so this
            // comparison loses nothing.
            return compareValueDoubles(lhs.getDouble(), rhs.getDouble());
        }
        case String:
        case Symbol:
        case Code:
        case RegEx:
            return lhs.getStringData().compare(rhs.getStringData());
        case Object:
            return Document::compare(lhs.getDocument(), rhs.getDocument());
        case Array: {
            const ValueNestingLevel level;
            const std::vector<Value>& left = lhs.getArray();
            const std::vector<Value>& right = rhs.getArray();
            // The first differing element decides, and the length counts only when one array is a
            // prefix of the other: [1, 3] sorts above [1, 2, 9], and [1, 2] below [1, 2, 0].
            const std::size_t common = std::min(left.size(), right.size());
            for (std::size_t i = 0; i < common; ++i) {
                const int result = compare(left[i], right[i]);
                if (result != 0)
                    return result;
            }
            return signOfValueCompare(static_cast<long long>(left.size()), static_cast<long long>(right.size()));
        }
        case BinData: {
            const StringData left = lhs.getStringData();
            const StringData right = rhs.getStringData();
            // Length comes first, then subtype, then the bytes, so a shorter value sorts lower
            // whatever it contains.
            if (left.size() != right.size())
                return left.size() < right.size() ? -1 : 1;
            if (lhs.getBinSubtype() != rhs.getBinSubtype())
                return lhs.getBinSubtype() < rhs.getBinSubtype() ? -1 : 1;
            return left.compare(right);
        }
        case ObjectId: {
            return signOfValueResult(lhs.getOid().compare(rhs.getOid()));
        }
        case Bool:
            return int(lhs.getBool()) - int(rhs.getBool());
        case Date:
        case Timestamp:
            return compareDateOrTimestamp(lType, lhs._storage.payload<std::uint64_t>(), rType,
                                          rhs._storage.payload<std::uint64_t>());
        case DBRef: {
            const auto left = lhs.getDBRef();
            const auto right = rhs.getDBRef();
            // The namespace's length outranks its text: "zz" sorts before "aaa". The id breaks a
            // tie between equal namespaces.
            if (left->ns.size() != right->ns.size())
                return left->ns.size() < right->ns.size() ? -1 : 1;
            const int nsResult = StringData(left->ns).compare(StringData(right->ns));
            if (nsResult != 0)
                return nsResult;
            return signOfValueResult(left->oid.compare(right->oid));
        }
        case CodeWScope: {
            const auto left = lhs.getCodeWScope();
            const auto right = rhs.getCodeWScope();
            // The code is required to be a plain C string on both sides; hashCombine also reads it
            // only up to the first NUL.
            uassert(16557, "can't compare CodeWScope values containing a NUL byte in the code.",
                    std::strlen(left->code.c_str()) == left->code.size() &&
                        std::strlen(right->code.c_str()) == right->code.size());
            const int codeResult = StringData(left->code).compare(StringData(right->code));
            if (codeResult != 0)
                return codeResult;
            // As BSON element comparison does: the scopes' bytes compared as
            // zero-terminated strings, so only their length words take part.
            return signOfValueResult(std::strcmp(left->scope.bytes(), right->scope.bytes()));
        }
    }
    verify(false);
}

// Folds this value into the seed. The rule to keep is that values for which compare returns 0 fold
// in the same words; unequal values may collide.
void Value::hashCombine(std::uint64_t& seed) const {
    const BSONType type = getType();
    // Uses the canonical order rather than the type itself, so that int 1, long 1 and double 1.0
    // start alike.
    hashValueStep(seed, widenSigned(canonicalTypeOrder(type)));
    switch (type) {
        case NumberDouble:
        case NumberInt:
        case NumberLong: {
            // All number types are hashed as doubles, to match their equality in compare. 2^53 and
            // 2^53 + 1 as longs may collide through rounding, which compare then tells apart. NaNs
            // are reduced to one bit pattern and -0.0 hashes like 0.0, since compare treats each
            // of these groups as equal.
            double number = getDouble();
            if (std::isnan(number))
                number = std::numeric_limits<double>::quiet_NaN();
            const std::uint64_t hash = number == 0.0 ? 0 : boost::hash<double>()(number);
            hashValueStep(seed, hash);
            break;
        }
        case String:
        case RegEx:
        case Code:
        case Symbol:
        case BinData: {
            const StringData bytes = getStringData();
            std::uint32_t low = 0;
            lmmh_x86_32(bytes.rawData(), static_cast<unsigned int>(bytes.size()), static_cast<std::uint32_t>(seed),
                               &low);
            // The string hash takes and returns 32 bits, so it replaces the low half of the seed
            // and leaves the high half as it was.
            seed = (seed & 0xFFFFFFFF00000000ULL) | low;
            if (type == BinData)
                hashValueStep(seed, getBinSubtype());
            break;
        }
        case Object:
            getDocument().hashCombine(seed);
            break;
        case Array: {
            const ValueNestingLevel level;
            for (const Value& element : getArray())
                element.hashCombine(seed);
            break;
        }
        case ObjectId:
            getOid().hashInto(seed);
            break;
        case Bool:
            hashValueStep(seed, getBool() ? 1 : 0);
            break;
        case Date:
        case Timestamp:
            // Hashes the raw word for both kinds, because a date and a time stamp with the same
            // non-negative word compare as equal.
            hashValueStep(seed, _storage.payload<std::uint64_t>());
            break;
        case DBRef: {
            const auto ref = getDBRef();
            std::uint64_t nsHash = 0;
            for (char c : ref->ns)
                hashValueStep(nsHash, widenSigned(static_cast<signed char>(c)));
            hashValueStep(seed, nsHash);
            ref->oid.hashInto(seed);
            break;
        }
        case CodeWScope: {
            // The scope is left out of the hash. compare doesn't look at a whole scope, so two
            // values that it calls equal may have different ones and must still hash alike.
            const auto cws = getCodeWScope();
            for (const char* c = cws->code.c_str(); *c != '\0'; ++c)
                hashValueStep(seed, widenSigned(static_cast<signed char>(*c)));
            break;
        }
        case EOO:
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            break;
    }
}

// Coercions

bool Value::coerceToBool() const {
    switch (getType()) {
        case EOO:
        case Undefined:
        case Null:
            return false;
        case NumberDouble:
            return _storage.payload<double>() != 0.0;  // NaN is true
        case Bool:
            return getBool();
        case NumberInt:
            return getInt() != 0;
        case NumberLong:
            return getLong() != 0;
        case String:
        case Object:
        case Array:
        case BinData:
        case ObjectId:
        case Date:
        case RegEx:
        case DBRef:
        case Code:
        case Symbol:
        case CodeWScope:
        case Timestamp:
        case MinKey:
        case MaxKey:
            return true;
    }
    verify(false);
}

int Value::coerceToInt() const {
    switch (getType()) {
        case NumberDouble:
            return clampDoubleToInteger<int>(_storage.payload<double>());
        case NumberInt:
            return getInt();
        case NumberLong:
            // A long keeps its low 32 bits rather than being clamped as a double is: 4294967301
            // (2^32 + 5) becomes 5.
            return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(getLong())));
        default:
            valueConversionFailed(16003, getType(), " to int");
    }
}

long long Value::coerceToLong() const {
    switch (getType()) {
        case NumberDouble:
            return clampDoubleToInteger<long long>(_storage.payload<double>());
        case NumberInt:
        case NumberLong:
            return getLong();
        default:
            valueConversionFailed(16004, getType(), " to long");
    }
}

double Value::coerceToDouble() const {
    if (numeric())
        return getDouble();
    valueConversionFailed(16005, getType(), " to double");
}

long long Value::coerceToDate() const {
    switch (getType()) {
        case Date:
            return getDate();
        case Timestamp:
            // Widened before the multiplication, as the seconds of a present-day time stamp times
            // 1000 don't fit in 32 bits.
            return static_cast<long long>(getTimestamp().getSecs()) * 1000;
        default:
            valueConversionFailed(16006, getType(), " to Date");
    }
}

time_t Value::coerceToTimeT() const {
    const long long millis = coerceToDate();
    // Whole seconds toward minus infinity, without the overflow that
    // subtracting 999 first would risk for the earliest dates.
    long long seconds = millis / 1000;
    if (millis % 1000 < 0)
        --seconds;
    static_assert(sizeof(time_t) == 8, "a 64-bit time type holds every date's seconds");
    return static_cast<time_t>(seconds);
}

// Breaks a date or time stamp into UTC calendar fields. Seconds outside the supported range fail
// without asking the platform; the sign of the seconds chooses between the two error codes.
std::tm Value::coerceToTm() const {
    const time_t seconds = coerceToTimeT();
    std::tm fields{};
    const bool inRange = seconds >= kValueMinCalendarSecond && seconds <= kValueMaxCalendarSecond;
    if (!inRange || !platform::utcCalendar(seconds, &fields)) {
        uassert(16422, "gmtime failed - your system doesn't support dates before 1970", seconds >= 0);
        uassertFailed(16423, "gmtime failed to convert time_t of " + std::to_string(static_cast<long long>(seconds)));
    }
    return fields;
}

// Accepts a time stamp and nothing else; even a date is refused, although coerceToDate converts
// the other way.
OpTime Value::coerceToTimestamp() const {
    if (getType() == Timestamp)
        return getTimestamp();
    valueConversionFailed(16378, getType(), " to timestamp");
}

// Writes whole seconds without a zone, such as 1970-01-01T00:00:01. strftime returns 0 when the
// text doesn't fit, which the first check catches.
std::string Value::tmToISODateString(const std::tm& time) {
    char buffer[128];
    const std::size_t len = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &time);
    verify(len > 0);
    verify(len < 128);
    return std::string(buffer, len);
}

// Missing, undefined and null become an empty string rather than an error. Arrays, documents and
// the other types without a case here fail with 16007.
std::string Value::coerceToString() const {
    switch (getType()) {
        case EOO:
        case Undefined:
        case Null:
            return std::string();
        case NumberDouble: {
            StringBuilder text;
            text << _storage.payload<double>();
            return text.str();
        }
        case NumberInt:
            return std::to_string(getInt());
        case NumberLong:
            return std::to_string(getLong());
        case String:
        case Code:
        case Symbol:
            return getStringData().toString();
        case Date:
            // Milliseconds are dropped: a date of 1999 ms reads 1970-01-01T00:00:01. A date
            // outside the calendar range fails in coerceToTm.
            return tmToISODateString(coerceToTm());
        case Timestamp: {
            const OpTime time = getTimestamp();
            return timeToShortString(static_cast<time_t>(time.getSecs())) + ':' + std::to_string(time.getInc());
        }
        default:
            valueConversionFailed(16007, getType(), " to String");
    }
}

// Text and BSON

std::ostream& operator<<(std::ostream& out, const Value& value) {
    switch (value.getType()) {
        case EOO:
            return out << "MISSING";
        case NumberDouble:
            return out << value.getDouble();
        case String:
            return out << '"' << value.getStringData() << '"';
        case Object:
            return out << value.getDocument().toString();
        case Array: {
            // Printing must not fail on depth, so the level is counted unchecked and "..." stands
            // for whatever lies too deep.
            const ValueNestingLevel level{ValueNestingLevel::Unchecked()};
            if (level.tooDeep())
                return out << "...";
            out << '[';
            bool first = true;
            for (const Value& element : value.getArray()) {
                if (!first)
                    out << ", ";
                first = false;
                out << element;
            }
            return out << ']';
        }
        case BinData: {
            const StringData bytes = value.getStringData();
            return out << "BinData(" << int(value.getBinSubtype()) << ", \"" << toHex(bytes.rawData(), bytes.size())
                       << "\")";
        }
        case Undefined:
            return out << "undefined";
        case ObjectId:
            return out << value.getOid().toString();
        case Bool:
            return out << (value.getBool() ? "true" : "false");
        case Date:
            // Goes through the calendar conversion, so a date outside its range raises an error
            // even while printing.
            return out << value.coerceToString();
        case Null:
            return out << "null";
        case RegEx:
            return out << '/' << value.getRegex() << '/' << value.getRegexFlags();
        case DBRef: {
            const auto ref = value.getDBRef();
            return out << "DBRef(\"" << ref->ns << "\", " << ref->oid.toString() << ')';
        }
        case Code:
            return out << "Code(\"" << value.getStringData() << "\")";
        case Symbol:
            return out << "Symbol(\"" << value.getStringData() << "\")";
        case CodeWScope: {
            const auto cws = value.getCodeWScope();
            return out << "CodeWScope(\"" << cws->code << "\", " << cws->scope.toString() << ')';
        }
        case NumberInt:
            return out << value.getInt();
        case NumberLong:
            return out << value.getLong();
        case Timestamp:
            return out << value.getTimestamp().toString();
        case MaxKey:
            return out << "MaxKey";
        case MinKey:
            return out << "MinKey";
    }
    verify(false);
}

std::string Value::toString() const {
    std::ostringstream text;
    text << *this;
    return text.str();
}

// Appends this value under the given name. A missing value appends nothing, which leaves the field
// out of the result.
void Value::addToBsonObj(BSONObjBuilder& builder, StringData fieldName) const {
    switch (getType()) {
        case EOO:
            return;
        case NumberDouble:
            builder.append(fieldName, _storage.payload<double>());
            return;
        case NumberInt:
            builder.append(fieldName, getInt());
            return;
        case NumberLong:
            builder.append(fieldName, getLong());
            return;
        case Bool:
            builder.append(fieldName, getBool());
            return;
        case ObjectId:
            builder.append(fieldName, getOid());
            return;
        case Null:
            builder.appendNull(fieldName);
            return;
        case Undefined:
            builder.appendUndefined(fieldName);
            return;
        case MinKey:
            builder.appendMinKey(fieldName);
            return;
        case MaxKey:
            builder.appendMaxKey(fieldName);
            return;
        case String:
            builder.append(fieldName, getStringData());
            return;
        case Code:
            builder.appendCode(fieldName, getStringData());
            return;
        case Symbol:
            builder.appendSymbolString(fieldName, getStringData());
            return;
        case Object: {
            // The nested builder writes into the parent's buffer, so done() has to close it before
            // anything else is appended to the parent.
            BSONObjBuilder sub(builder.subobjStart(fieldName));
            getDocument().toBson(sub);
            sub.done();
            return;
        }
        case Array: {
            const ValueNestingLevel level;
            BSONObjBuilder sub(builder.subarrayStart(fieldName));
            std::size_t index = 0;
            for (const Value& element : getArray()) {
                // Missing elements are skipped without using up an index, so the keys stay
                // consecutive: [1, missing, 3] is written as {"0": 1, "1": 3}.
                if (element.missing())
                    continue;
                element.addToBsonObj(sub, std::to_string(index++));
            }
            sub.done();
            return;
        }
        case BinData: {
            const StringData bytes = getStringData();
            builder.appendBinData(fieldName, static_cast<int>(bytes.size()), static_cast<BinDataType>(getBinSubtype()),
                                  bytes.rawData());
            return;
        }
        case Date:
            builder.appendDate(fieldName, Date_t(_storage.payload<std::uint64_t>()));
            return;
        case Timestamp:
            builder.appendTimestamp(fieldName, _storage.payload<std::uint64_t>());
            return;
        case RegEx:
            builder.appendRegex(fieldName, getRegex(), getRegexFlags());
            return;
        case DBRef: {
            const auto ref = getDBRef();
            builder.appendDBRef(fieldName, ref->ns, ref->oid);
            return;
        }
        case CodeWScope: {
            const auto cws = getCodeWScope();
            builder.appendCodeWScope(fieldName, cws->code, cws->scope);
            return;
        }
    }
    verify(false);
}

void Value::addToBsonArray(BSONArrayBuilder& builder) const {
    // Without this test the wrapper below would stay empty and have no element to append.
    if (missing())
        return;
    // Reuses addToBsonObj by building a one-field object and appending its element. The object is
    // kept in a local because the element points into its bytes.
    BSONObjBuilder wrapper(64);
    addToBsonObj(wrapper, "");
    const BSONObj wrapped = wrapper.obj();
    builder.append(wrapped.firstElement());
}

// Spill form

void Value::serializeForSorter(BufBuilder& buf) const {
    // The type goes out as a signed byte because MinKey is negative; the reader takes it back as
    // signed char.
    buf.putNumber(static_cast<char>(static_cast<signed char>(getType())));
    switch (getType()) {
        case NumberDouble:
            buf.putNumber(_storage.payload<double>());
            break;
        case String:
        case Code:
        case Symbol: {
            const StringData text = getStringData();
            buf.putNumber(static_cast<int>(text.size()));
            buf.appendBuf(text.rawData(), text.size());
            break;
        }
        case Object:
            getDocument().serializeForSorter(buf);
            break;
        case Array: {
            const ValueNestingLevel level;
            const std::vector<Value>& elements = getArray();
            // Missing elements are counted and written as a bare type byte, so the array returns
            // from a spill with its positions unchanged, unlike in BSON output.
            buf.putNumber(static_cast<int>(elements.size()));
            for (const Value& element : elements)
                element.serializeForSorter(buf);
            break;
        }
        case BinData: {
            const StringData bytes = getStringData();
            buf.putNumber(static_cast<char>(getBinSubtype()));
            buf.putNumber(static_cast<int>(bytes.size()));
            buf.appendBuf(bytes.rawData(), bytes.size());
            break;
        }
        case ObjectId:
            buf.appendBuf(getOid().data(), OID::kOIDSize);
            break;
        case Bool:
            buf.putNumber(static_cast<char>(getBool() ? 1 : 0));
            break;
        case Date:
            buf.putNumber(getDate());
            break;
        case RegEx:
            // Two C strings need no lengths, because neither the pattern nor the flags can contain
            // a NUL.
            buf.putString(getRegex());
            buf.putString(getRegexFlags());
            break;
        case DBRef: {
            const auto ref = getDBRef();
            buf.appendBuf(ref->oid.data(), OID::kOIDSize);
            buf.putString(ref->ns);
            break;
        }
        case CodeWScope: {
            const auto cws = getCodeWScope();
            buf.putNumber(static_cast<int>(cws->code.size()));
            buf.appendBuf(cws->code.data(), cws->code.size());
            // No separate size is written, since a BSON object begins with its own, which the
            // reader peeks at.
            buf.appendBuf(cws->scope.bytes(), cws->scope.objsize());
            break;
        }
        case NumberInt:
            buf.putNumber(getInt());
            break;
        case Timestamp:
            buf.putNumber(static_cast<unsigned long long>(_storage.payload<std::uint64_t>()));
            break;
        case NumberLong:
            buf.putNumber(getLong());
            break;
        case EOO:
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            break;
    }
}

namespace {

// Returns a view into the reader's buffer, which the caller has to copy before that buffer goes
// away. A negative length is reported like a premature end of data; cast to an unsigned size it
// would turn into an enormous one.
StringData readSpillBytes(BufReader& reader) {
    const int length = reader.read<int>();
    if (length < 0)
        throw BufReader::eof();
    return StringData(static_cast<const char*>(reader.skip(static_cast<std::size_t>(length))),
                      static_cast<std::size_t>(length));
}

}  // namespace

// Rebuilds a value from the bytes of serializeForSorter and leaves the reader behind them.
// Impossible lengths and counts are treated as the end of the data, and arrays nested too deeply
// raise the nesting error.
Value Value::deserializeForSorter(BufReader& reader, const SorterDeserializeSettings& settings) {
    const BSONType type = static_cast<BSONType>(reader.read<signed char>());
    switch (type) {
        case NumberDouble:
            return Value(reader.read<double>());
        case String:
            return Value(readSpillBytes(reader));
        case Code:
            return createCode(readSpillBytes(reader));
        case Symbol:
            return createSymbol(readSpillBytes(reader));
        case Object:
            return Value(Document::deserializeForSorter(reader, settings));
        case Array: {
            const ValueNestingLevel level;
            const int count = reader.read<int>();
            // Every element takes at least its type byte.
            if (count < 0 || static_cast<std::size_t>(count) > reader.remaining())
                throw BufReader::eof();
            std::vector<Value> elements;
            elements.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                elements.push_back(deserializeForSorter(reader, settings));
            // elements is a local that isn't needed again, so its contents are handed over rather
            // than copied.
            return adoptArray(elements);
        }
        case BinData: {
            const unsigned char subtype = reader.read<unsigned char>();
            const StringData bytes = readSpillBytes(reader);
            return createBinData(bytes.rawData(), static_cast<int>(bytes.size()), subtype);
        }
        case ObjectId:
            return Value(OID::from(reader.skip(OID::kOIDSize)));
        case Bool:
            return Value(reader.read<char>() != 0);
        case Date:
            return createDate(reader.read<long long>());
        case RegEx: {
            // The two reads stay separate statements because C++ doesn't fix the order in which
            // arguments are evaluated; inside one call, pattern and flags could be swapped.
            const StringData pattern = reader.readCStr();
            const StringData flags = reader.readCStr();
            return createRegEx(pattern, flags);
        }
        case DBRef: {
            // The id was written first and must be read first, so it gets its own statement before
            // the namespace is read.
            const OID oid = OID::from(reader.skip(OID::kOIDSize));
            return createDBRef(reader.readCStr(), oid);
        }
        case CodeWScope: {
            const StringData code = readSpillBytes(reader);
            int scopeSize = 0;
            // Peeking leaves the position unchanged, so the skip below covers the whole scope
            // including its size field. The range check has to come in between, as a negative size
            // would become a huge unsigned one.
            reader.peek(scopeSize);
            uassert(10334,
                    "BSONObj size: " + std::to_string(scopeSize) + " (0x" + toHex(&scopeSize, 4) +
                        ") is invalid. Size must be between 0 and 16793600(16MB)",
                    scopeSize >= kEmptyBSONObjSize && scopeSize <= BSONObjMaxInternalSize);
            const char* scopeBytes = static_cast<const char*>(reader.skip(static_cast<std::size_t>(scopeSize)));
            // The scope is read as a document later (text, BSON output): a
            // damaged one is refused here rather than read past its end.
            if (!validateBSON(scopeBytes, static_cast<std::size_t>(scopeSize)).isOK())
                throw BufReader::eof();
            // The scope bytes belong to the reader's buffer, so the value gets its own copy.
            return createCodeWScope(code, BSONObj(scopeBytes).getOwned());
        }
        case NumberInt:
            return Value(reader.read<int>());
        case Timestamp: {
            const std::uint64_t word = reader.read<std::uint64_t>();
            return Value(OpTime(static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)));
        }
        case NumberLong:
            return Value(reader.read<long long>());
        case EOO:
            return Value();
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            return Value(type);
    }
    // Reached for a type byte that matches none of the cases.
    verify(false);
}

}  // namespace telvo
