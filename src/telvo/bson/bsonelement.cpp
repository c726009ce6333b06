/*
 * Interprets one BSON element in place from its raw bytes: a type byte, a zero-terminated name,
 * then a value whose layout depends on the type. The constructors settle the name's size, and
 * size() or computeSize() later adds the value's size and keeps the sum in _totalSize for the next
 * call. The accessors read at offsets from value() and rely on the length words stored there, so
 * bytes of doubtful form need a bounded size() call before them. Some accessors convert or fall
 * back to a default, while the checked ones fail when the type differs, many of them through
 * checkType().
 */
#include "telvo/bson/bsonelement.h"

#include <climits>
#include <cmath>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// A bounded size that the walks must refuse: a length word below the least
// its type can hold. Negative, so that "size > 0" rejects it.
constexpr int kMalformedSize = -1;

// The smallest CodeWScope value: total word, code length word, an empty code
// with its zero byte and the empty scope document.
constexpr int kMinCodeWScopeSize = 4 + 4 + 1 + kEmptyBSONObjSize;

// The value size of the types whose values have one size; -1 for the others.
int fixedValueSize(BSONType type) {
    switch (type) {
        case EOO:
        case Undefined:
        case Null:
        case MaxKey:
        case MinKey:
            return 0;
        case Bool:
            return 1;
        case NumberInt:
            return 4;
        case ObjectId:
            return 12;
        case NumberDouble:
        case Date:
        case Timestamp:
        case NumberLong:
            return 8;
        default:
            return -1;
    }
}

std::string badTypeMessage(int type) {
    return "BSONElement: bad type " + std::to_string(type);
}

// Truncates toward zero and gives LLONG_MIN for NaN or a value out of range. The lower bound is
// inclusive because doubles near -2^63 have no fractions, and the upper one is exclusive because
// 2^63 itself does not fit in a long long.
long long truncateToLong(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return LLONG_MIN;
    return static_cast<long long>(d);
}

}  // namespace

int truncateDoubleToInt(double d) {
    // Both bounds are exclusive and lie one beyond the int range, so 2147483647.9 still truncates
    // to 2147483647 and -2147483648.9 to INT_MIN. The negated test also catches NaN, for which
    // each comparison is false; casting such a value would be undefined.
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return INT_MIN;
    return static_cast<int>(d);
}

// A maxLen of -1 means no bound. An EOO element has no name, so nothing is searched for it.
BSONElement::BSONElement(const char* d, int maxLen) : BSONElement(d) {
    if (maxLen == -1 || eoo())
        return;
    // The name's zero byte must lie within the maxLen - 1 bytes after the
    // type byte.
    const void* nameEnd = maxLen > 1 ? std::memchr(d + 1, 0, maxLen - 1) : nullptr;
    uassert(10333, "Invalid field name", nameEnd != nullptr);
    // The stored size counts the zero byte: for the name "a" the zero is one byte past d + 1,
    // which gives 2.
    _fieldNameSize = static_cast<int>(static_cast<const char*>(nameEnd) - (d + 1)) + 1;
}

// Takes a name size the caller already knows, its zero byte included, and so skips the search. The
// tag keeps this overload apart from the one taking maxLen.
BSONElement::BSONElement(const char* d, int fieldNameSize, FieldNameSizeTag)
    : _data(d), _fieldNameSize(fieldNameSize), _totalSize(-1) {
    // An EOO element is its type byte alone, whatever name size was passed in.
    if (eoo()) {
        _fieldNameSize = 0;
        _totalSize = 1;
    }
}

// Works out the size with no bound, so the length words and zero bytes must already be known to be
// sound.
int BSONElement::computeSize() const {
    long long valueSize = fixedValueSize(type());
    if (valueSize < 0) {
        switch (type()) {
            case telvo::String:
            case Code:
            case Symbol:
                valueSize = valuestrsize() + 4LL;
                break;
            case DBRef:
                // The 16 bytes are the length word and the 12-byte object id after the namespace.
                valueSize = valuestrsize() + 16LL;
                break;
            case BinData:
                // The 5 bytes are the length word and the subtype byte, neither of which the word
                // counts.
                valueSize = valuestrsize() + 5LL;
                break;
            case Object:
            case telvo::Array:
            case CodeWScope:
                // For these types the length word counts itself, so nothing is added.
                valueSize = valuestrsize();
                break;
            case RegEx: {
                const char* pattern = value();
                const std::size_t patternLength = std::strlen(pattern);
                const std::size_t optionsLength = std::strlen(pattern + patternLength + 1);
                valueSize = static_cast<long long>(patternLength + optionsLength + 2);
                break;
            }
            default:
                massert(10320, badTypeMessage(type()), false);
        }
    }
    // The last 1 is the type byte. An int named "a" takes 4 + 2 + 1 = 7 bytes.
    _totalSize = static_cast<int>(valueSize + fieldNameBytes() + 1);
    return _totalSize;
}

// Returns the whole element's size, or kMalformedSize for a length that cannot be right. The
// result may exceed maxLen, since a size is not compared with the bound here, so the caller must
// compare. A size already kept is returned whatever maxLen is.
int BSONElement::size(int maxLen) const {
    if (_totalSize >= 0)
        return _totalSize;
    const bool bounded = maxLen != -1;
    // What the bound leaves for the value after the type byte and the name. It can be negative,
    // and means nothing when there is no bound.
    const long long remain = static_cast<long long>(maxLen) - fieldNameBytes() - 1;
    long long valueSize = fixedValueSize(type());
    // A value led by an int32 length word: the word must be readable within
    // the bound, and under a bound it must be at least the least its type can
    // hold, or the value's accessors would read outside the element. The
    // value takes the word plus extra bytes.
    auto lengthPrefixed = [&](int code, long long minimum, long long extra) {
        massert(code, "Insufficient bytes to calculate element size", !bounded || remain > 3);
        const long long length = valuestrsize();
        if (bounded && length < minimum)
            return false;
        valueSize = length + extra;
        return true;
    };

    if (valueSize < 0) {
        switch (type()) {
            case telvo::String:
            case Code:
            case Symbol:
                if (!lengthPrefixed(10313, 1, 4))
                    return kMalformedSize;
                break;
            case CodeWScope: {
                if (!lengthPrefixed(10314, kMinCodeWScopeSize, 0))
                    return kMalformedSize;
                // If the total runs past the bound, the inner words are not read; the size
                // returned then exceeds maxLen.
                const long long total = valueSize;
                // The scope is read by its own size word, so within the bound
                // the code length and the scope must fill the value exactly.
                if (bounded && total <= remain) {
                    const long long codeLength = readLittleEndian<std::int32_t>(value() + 4);
                    // This must come before the scope's size word is read, as it proves that the
                    // word lies inside the value. With a total of 14, a code length of 1 passes (8
                    // + 1 + 5 = 14) and 2 is refused.
                    if (codeLength < 1 || 8 + codeLength + kEmptyBSONObjSize > total)
                        return kMalformedSize;
                    const long long scopeSize = readLittleEndian<std::int32_t>(value() + 8 + codeLength);
                    if (scopeSize != total - 8 - codeLength)
                        return kMalformedSize;
                }
                break;
            }
            case DBRef:
                if (!lengthPrefixed(10315, 1, 16))
                    return kMalformedSize;
                break;
            case Object:
            case telvo::Array:
                if (!lengthPrefixed(10316, kEmptyBSONObjSize, 0))
                    return kMalformedSize;
                break;
            case BinData:
                if (!lengthPrefixed(10317, 0, 5))
                    return kMalformedSize;
                break;
            case RegEx: {
                if (!bounded)
                    return computeSize();
                const char* pattern = value();
                // A negative remainder becomes zero, as memchr would take it as a huge unsigned
                // count.
                const std::size_t room = remain > 0 ? static_cast<std::size_t>(remain) : 0;
                const void* patternEnd = std::memchr(pattern, 0, room);
                if (!patternEnd)
                    return maxLen + 1;  // past the bound: refused by the walks
                const std::size_t patternLength = static_cast<const char*>(patternEnd) - pattern;
                // The bytes left after the pattern's zero byte. With "ab" and "i" in a room of 5,
                // patternLength is 2, x is 2, optionsLength is 1 and the value takes 5 bytes.
                const std::size_t x = room - patternLength - 1;
                verify(x <= 0x7fffffff);
                const void* optionsEnd = std::memchr(pattern + patternLength + 1, 0, x);
                if (!optionsEnd)
                    return maxLen + 1;
                const std::size_t optionsLength =
                    static_cast<const char*>(optionsEnd) - (pattern + patternLength + 1);
                valueSize = static_cast<long long>(patternLength + optionsLength + 2);
                break;
            }
            default:
                massert(13655, badTypeMessage(type()), false);
        }
    }
    const long long total = valueSize + fieldNameBytes() + 1;
    // The sum is made in 64 bits so that a length word near INT_MAX shows up here instead of
    // wrapping. A refused size is not kept.
    if (total > INT_MAX)
        return kMalformedSize;
    _totalSize = static_cast<int>(total);
    return _totalSize;
}

// Fixed size is not the test: a String counts as simple, while Null and Timestamp do not.
bool BSONElement::isSimpleValue() const {
    switch (type()) {
        case NumberDouble:
        case telvo::String:
        case ObjectId:
        case Bool:
        case Date:
        case NumberInt:
        case NumberLong:
            return true;
        default:
            return false;
    }
}

namespace {

// The value at v of a number of type t as numberInt or numberLong give it:
// an int as it is, a double through fromDouble, a long through fromLong.
template <class T>
T numberValueAs(BSONType t, const char* v, T (*fromDouble)(double), T (*fromLong)(long long)) {
    // The type must be one of the three numbers, because anything that is not an int or a double
    // is read as an eight-byte long.
    if (t == NumberInt)
        return BSONElement::readLittleEndian<std::int32_t>(v);
    if (t == NumberDouble)
        return fromDouble(BSONElement::readLittleEndian<double>(v));
    return fromLong(BSONElement::readLittleEndian<long long>(v));
}

// Keeps the low 32 bits, so the long 4294967301 becomes 5, whereas the same number stored as a
// double becomes INT_MIN.
int lowWordOf(long long n) {
    return static_cast<int>(static_cast<std::uint32_t>(n));
}

long long sameLong(long long n) {
    return n;
}

}  // namespace

// numberInt and numberLong find the value's first byte once, after the type
// is known to be a number: one finding, made in line, rather than a call in
// each type's branch.
int BSONElement::numberInt() const {
    const BSONType t = type();
    // A value that is not a number, a Bool included, gives 0 and cannot be told from a stored
    // zero.
    if (t != NumberInt && t != NumberDouble && t != NumberLong)
        return 0;
    return numberValueAs<int>(t, value(), truncateDoubleToInt, lowWordOf);
}

long long BSONElement::numberLong() const {
    const BSONType t = type();
    if (t != NumberInt && t != NumberDouble && t != NumberLong)
        return 0;
    return numberValueAs<long long>(t, value(), truncateToLong, sameLong);
}

double BSONElement::checkedNumber() const {
    massert(13118, "unexpected or missing type value in BSON object", isNumber());
    return numberDouble();
}

// Numbers are true unless zero, and NaN is true because it differs from 0. Types not listed are
// true whatever they hold, even an empty string or object.
bool BSONElement::trueValue() const {
    switch (type()) {
        case EOO:
        case Undefined:
        case Null:
            return false;
        case NumberDouble:
            return readLittleEndian<double>(value()) != 0;
        case NumberInt:
            return readLittleEndian<std::int32_t>(value()) != 0;
        case NumberLong:
            return readLittleEndian<long long>(value()) != 0;
        case Bool:
            return boolean();
        default:
            return true;
    }
}

Date_t BSONElement::checkedDate() const {
    return checkType(Date).date();
}

std::string BSONElement::str() const {
    if (type() != telvo::String)
        return std::string();
    // The length word counts the final zero byte, hence the - 1. Using it instead of strlen keeps
    // zero bytes inside the string.
    return std::string(valuestr(), valuestrsize() - 1);
}

std::string BSONElement::String() const {
    return checkType(telvo::String).str();
}

// Makes no conversion: a long or a double fails here, where numberInt() would convert it.
int BSONElement::Int() const {
    return readLittleEndian<std::int32_t>(checkType(NumberInt).value());
}

long long BSONElement::checkedLong() const {
    return readLittleEndian<long long>(checkType(NumberLong).value());
}

double BSONElement::checkedDouble() const {
    return readLittleEndian<double>(checkType(NumberDouble).value());
}

// Does not check the type, so the caller must know that the value is an ObjectId. In a DBRef the
// id sits after the namespace, where dbrefId() finds it.
OID BSONElement::oid() const {
    return OID::from(value());
}

const char* BSONElement::dbrefNamespace() const {
    uassert(10063, "not a dbref", type() == DBRef);
    return valuestr();
}

OID BSONElement::dbrefId() const {
    uassert(10064, "not a dbref", type() == DBRef);
    // The namespace length counts its zero byte, so the sum lands on the id's first byte.
    return OID::from(valuestr() + valuestrsize());
}

BSONObj BSONElement::embeddedObject() const {
    verify(isABSONObj());
    return BSONObj(value());
}

// Reports a wrong type as a user error that names the field, where embeddedObject() treats it as a
// broken precondition.
BSONObj BSONElement::checkedObject() const {
    uassert(10065, std::string("invalid parameter: expected an object (") + fieldName() + ")",
            isABSONObj());
    return BSONObj(value());
}

BSONObj BSONElement::Obj() const {
    return checkedObject();
}

BSONElement BSONElement::operator[](StringData name) const {
    return checkedObject().getField(name);
}

const char* BSONElement::codeWScopeCode() const {
    massert(16177, "not codeWScope", type() == CodeWScope);
    // Skips the total word and the code length word, four bytes each.
    return value() + 8;
}

// The length includes the code's zero byte, so it is one more than the text when the text holds no
// zeros.
int BSONElement::codeWScopeCodeLen() const {
    massert(16178, "not codeWScope", type() == CodeWScope);
    return readLittleEndian<std::int32_t>(value() + 4);
}

const char* BSONElement::codeWScopeScopeData() const {
    massert(16177, "not codeWScope", type() == CodeWScope);
    // The scope starts right after the code's zero byte: for the code "x" the length is 2 and the
    // scope is at offset 10.
    return value() + 8 + readLittleEndian<std::int32_t>(value() + 4);
}

BSONObj BSONElement::codeWScopeObject() const {
    verify(type() == CodeWScope);
    return BSONObj(value() + 8 + readLittleEndian<std::int32_t>(value() + 4));
}

const char* BSONElement::binData(int& len) const {
    verify(type() == BinData);
    len = valuestrsize();
    return value() + 5;
}

BinDataType BSONElement::binDataType() const {
    verify(type() == BinData);
    // Going through unsigned char keeps subtypes of 128 and above from turning negative where char
    // is signed.
    return static_cast<BinDataType>(static_cast<unsigned char>(value()[4]));
}

const char* BSONElement::binDataPayload(int& len) const {
    if (binDataType() != ByteArrayDeprecated)
        return binData(len);
    // In this old subtype the data begins with a second length word, which is left out here: an
    // outer length of 7 gives a len of 3, starting at offset 9.
    len = valuestrsize() - 4;
    return value() + 9;
}

const char* BSONElement::regex() const {
    verify(type() == RegEx);
    return value();
}

const char* BSONElement::regexFlags() const {
    verify(type() == RegEx);
    const char* pattern = value();
    // The options follow the pattern's zero byte, so the pattern is scanned on each call.
    return pattern + std::strlen(pattern) + 1;
}

// Returns the element itself so that accessors can chain the read onto the check. A missing field
// gets its own message, since an EOO element has no name to report.
const BSONElement& BSONElement::checkType(BSONType t) const {
    if (type() != t) [[unlikely]] {
        if (eoo())
            massert(13111, "field not found, expected type " + std::to_string(t), false);
        massert(13111,
                std::string("wrong type for field (") + fieldName() + ") " + std::to_string(type()) +
                    " != " + std::to_string(t),
                false);
    }
    return *this;
}

BSONObj BSONElement::wrapInObject() const {
    // A document adds five bytes to its element, a size word and a closing zero byte, so 6 leaves
    // one to spare.
    BSONObjBuilder b(size() + 6);
    b.append(*this);
    return b.obj();
}

BSONObj BSONElement::wrapWithName(StringData newName) const {
    // size() still counts the old name and its zero byte, so the sum covers the renamed element
    // whichever name is longer.
    BSONObjBuilder b(size() + static_cast<int>(newName.size()) + 6);
    b.appendAs(*this, newName);
    return b.obj();
}

namespace bson_detail {

void badCanonicalType() {
    // The failure must not return, because control reaching the next line would be undefined
    // behaviour.
    verify(0);
    __builtin_unreachable();
}

}  // namespace bson_detail

}  // namespace telvo
