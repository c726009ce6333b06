// BSONElement: a read-only view of one element of a document: the type byte,
// the field name (a C string) and the value laid out per type (bsontypes.h).
//
// An element is a pointer and two cached sizes; it never owns bytes and lives
// only as long as the document it points into. The views trust their bytes:
// untrusted bytes are checked first with validateBSON, or walked with the
// bounded forms (the constructor and size taking maxLen), which never read
// past the bytes they are given.
//
// The cached sizes are written on first use by const accessors without
// synchronization: a BSONElement value is used by one thread at a time (each
// thread works on its own copy); the bytes themselves are never written.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

class BSONObj;
class OID;
class StringBuilder;

namespace bson_detail {

// How a type's value size is found: a fixed size, or an int32 length word
// plus a fixed number of bytes. Any other type (RegEx and the bytes that are
// no type) is sized out of line.
struct ValueLayout {
    signed char fixedSize;  // >= 0: the value's size; kLengthWord or kSizedOutOfLine
    signed char extra;      // kLengthWord: bytes beyond the length word's value
};

constexpr signed char kLengthWord = -1;
constexpr signed char kSizedOutOfLine = -2;

struct ValueLayoutTable {
    ValueLayout layouts[256];
};

constexpr ValueLayoutTable makeValueLayoutTable() {
    ValueLayoutTable table{};
    for (ValueLayout& layout : table.layouts)
        layout = ValueLayout{kSizedOutOfLine, 0};
    auto fixed = [&table](int type, int size) {
        table.layouts[static_cast<unsigned char>(type)] = ValueLayout{static_cast<signed char>(size), 0};
    };
    auto lengthWord = [&table](int type, int extra) {
        table.layouts[static_cast<unsigned char>(type)] = ValueLayout{kLengthWord, static_cast<signed char>(extra)};
    };
    for (int type : {EOO, Undefined, Null, MaxKey, MinKey})
        fixed(type, 0);
    fixed(Bool, 1);
    fixed(NumberInt, 4);
    fixed(ObjectId, 12);
    for (int type : {NumberDouble, Date, Timestamp, NumberLong})
        fixed(type, 8);
    for (int type : {String, Code, Symbol})
        lengthWord(type, 4);
    lengthWord(DBRef, 16);
    lengthWord(BinData, 5);
    for (int type : {Object, Array, CodeWScope})
        lengthWord(type, 0);
    return table;
}

inline constexpr ValueLayoutTable kValueLayouts = makeValueLayoutTable();

// The length of the C string at name. Field names are short: the first bytes
// are looked at in line, a longer name goes to strlen.
inline int cStringLength(const char* name) {
    constexpr int kInlineBytes = 8;
    for (int i = 0; i < kInlineBytes; ++i) {
        if (name[i] == 0)
            return i;
    }
    return kInlineBytes + static_cast<int>(std::strlen(name + kInlineBytes));
}

// The byte every EOO element made without a document points to.
inline constexpr char kEooByte = 0;

}  // namespace bson_detail

class BSONElement {
public:
    // The EOO element over a static zero byte: what every failed lookup returns.
    BSONElement() : _data(&bson_detail::kEooByte), _fieldNameSize(0), _totalSize(1) {}

    // An element at d, trusted.
    explicit BSONElement(const char* d) : _data(d) {
        const bool end = eoo();
        _fieldNameSize = end ? 0 : -1;
        _totalSize = end ? 1 : -1;
    }

    // An element at d with maxLen bytes available from its type byte on (-1:
    // unbounded). Unless unbounded or EOO, the field name must end within
    // those bytes (uassert 10333 "Invalid field name").
    BSONElement(const char* d, int maxLen);

    // An element at d whose field name length (with its zero byte) is known.
    struct FieldNameSizeTag {};
    BSONElement(const char* d, int fieldNameSize, FieldNameSizeTag);

    // An element at d with both sizes measured, as fieldNameBytes and size
    // answer them.
    struct MeasuredTag {};
    BSONElement(const char* d, int fieldNameBytes, int totalSize, MeasuredTag)
        : _data(d), _fieldNameSize(fieldNameBytes), _totalSize(totalSize) {}

    BSONType type() const {
        return static_cast<BSONType>(static_cast<signed char>(*_data));
    }
    bool eoo() const {
        return type() == EOO;
    }

    // The first byte of the element, its type byte.
    const char* rawdata() const {
        return _data;
    }

    const char* fieldName() const {
        return eoo() ? "" : _data + 1;
    }
    // The name's length plus its zero byte; 0 for EOO.
    int fieldNameBytes() const {
        if (_fieldNameSize < 0)
            _fieldNameSize = bson_detail::cStringLength(_data + 1) + 1;
        return _fieldNameSize;
    }
    StringData fieldNameSlice() const {
        return StringData(fieldName(), eoo() ? 0 : fieldNameBytes() - 1);
    }

    // The first byte of the value.
    const char* value() const {
        return _data + fieldNameBytes() + 1;
    }

    // The whole element: type byte, name and value. Computed once.
    int size() const {
        if (_totalSize >= 0)
            return _totalSize;
        const bson_detail::ValueLayout layout = bson_detail::kValueLayouts.layouts[static_cast<unsigned char>(*_data)];
        long long valueSize;
        if (layout.fixedSize >= 0)
            valueSize = layout.fixedSize;
        else if (layout.fixedSize == bson_detail::kLengthWord)
            valueSize = valuestrsize() + static_cast<long long>(layout.extra);
        else
            return computeSize();
        _totalSize = static_cast<int>(valueSize + fieldNameBytes() + 1);
        return _totalSize;
    }

    // The size of an element whose bytes were not validated, reading nothing
    // beyond maxLen bytes (-1: unbounded). Length words must be readable
    // (massert 10313..10317 "Insufficient bytes to calculate element size").
    // A malformed length word gives a size of -1, an unterminated regex a size
    // past maxLen; the bounded walks refuse both.
    int size(int maxLen) const;

    int valueBytes() const {
        return size() - fieldNameBytes() - 1;
    }

    bool isNumber() const {
        const BSONType t = type();
        return t == NumberDouble || t == NumberInt || t == NumberLong;
    }
    bool isABSONObj() const {
        const BSONType t = type();
        return t == Object || t == telvo::Array;
    }
    bool isSimpleValue() const;

    int typeOrder() const {
        return canonicalTypeOrder(type());
    }

    // Numbers converted between the three number types; 0 for other types.
    // Doubles truncate toward zero; out-of-range values and NaN give the
    // target's minimum.
    double numberDouble() const {
        switch (type()) {
            case NumberDouble:
                return readLittleEndian<double>(value());
            case NumberInt:
                return readLittleEndian<std::int32_t>(value());
            case NumberLong:
                return static_cast<double>(readLittleEndian<long long>(value()));
            default:
                return 0;
        }
    }
    int numberInt() const;
    long long numberLong() const;

    // numberDouble of a number; massert 13118 for any other type.
    double checkedNumber() const;

    // False for EOO, Undefined, Null, numeric zero (not NaN) and false.
    bool trueValue() const;

    // The value byte, no type check.
    bool boolean() const {
        return *value() != 0;
    }

    // The 8 value bytes as milliseconds, no type check.
    Date_t date() const {
        return Date_t(readLittleEndian<unsigned long long>(value()));
    }
    Date_t checkedDate() const;

    // The Timestamp's seconds word times 1000, and its increment word.
    unsigned long long timestampMillis() const {
        return static_cast<unsigned long long>(readLittleEndian<std::uint32_t>(value() + 4)) * 1000;
    }
    unsigned timestampIncrement() const {
        return readLittleEndian<std::uint32_t>(value());
    }

    // The int32 length of a String, Code or Symbol, with its zero byte.
    int valuestrsize() const {
        return readLittleEndian<std::int32_t>(value());
    }
    // The characters of a String, Code or Symbol; the namespace of a DBRef.
    const char* valuestr() const {
        return value() + 4;
    }

    // String only: the text; every other type (Symbol and Code too) empty.
    std::string str() const;
    // checkType(String), then str.
    std::string String() const;
    // String: valuestr; every other type an empty C string.
    const char* stringValueOrEmpty() const {
        return type() == telvo::String ? valuestr() : "";
    }

    int Int() const;
    long long checkedLong() const;
    double checkedDouble() const;

    // The 12 bytes of an ObjectId value, no type check.
    OID oid() const;

    // DBRef only (uassert 10063 / 10064 "not a dbref").
    const char* dbrefNamespace() const;
    OID dbrefId() const;

    // Object or Array (verify "isABSONObj()"): a view of the embedded document.
    BSONObj embeddedObject() const;
    // Object or Array; uassert 10065 otherwise.
    BSONObj checkedObject() const;
    BSONObj Obj() const;
    // checkedObject, then its field of that name.
    BSONElement operator[](StringData name) const;

    // CodeWScope only (massert 16177 / 16178 "not codeWScope").
    const char* codeWScopeCode() const;
    int codeWScopeCodeLen() const;
    const char* codeWScopeScopeData() const;
    // verify "type() == CodeWScope": a view of the scope document.
    BSONObj codeWScopeObject() const;

    // BinData (verify "type() == BinData"): the stored bytes and their length.
    const char* binData(int& len) const;
    BinDataType binDataType() const;
    // The data without the inner length word of the old binary subtype.
    const char* binDataPayload(int& len) const;

    // RegEx (verify "type() == RegEx"): the pattern and the options.
    const char* regex() const;
    const char* regexFlags() const;

    // The query operator code (BSONObj::MatchType) the field name stands for,
    // or defaultValue when it names none.
    int matchOperator(int defaultValue = 0) const;
    // The operator code of an Object value's first field name, else 0.
    int embeddedMatchOperator() const;

    // An Array's elements indexed by their positions (massert 13111 for any
    // other type); positions without an element hold EOO, names that are no
    // number are skipped, a position of 1000000 or more fails verify.
    std::vector<BSONElement> Array() const;

    // This element when its type is t, else massert 13111.
    const BSONElement& checkType(BSONType t) const;

    // A new owning one-field document holding a copy of this element, under
    // its own name or under another.
    BSONObj wrapInObject() const;
    BSONObj wrapWithName(StringData newName) const;

    // The canonical order: type ranks, then (when asked) field names, then
    // values; the sign alone is the answer.
    int woCompare(const BSONElement& other, bool considerFieldName = true) const;

    bool operator==(const BSONElement& other) const {
        return woCompare(other, true) == 0;
    }
    bool operator!=(const BSONElement& other) const {
        return !(*this == other);
    }

    // The debug text: "name: value", long strings cut unless full; nesting
    // beyond 100 levels shows "..." (or fails with uassert 16150 when full).
    void toString(StringBuilder& s, bool includeFieldName = true, bool full = false, int depth = 0) const;
    std::string toString(bool includeFieldName = true, bool full = false) const;

    // The JSON text of the element in one of the three formats; pretty 0 is
    // one line, a positive value the current indentation level.
    std::string jsonString(JsonFormat format, bool includeFieldNames = true, int pretty = 0) const;

    template <class T>
    static T readLittleEndian(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }

private:
    // The size of the types the layout table leaves out of line: RegEx, or
    // massert 10320 for a byte that is no type.
    int computeSize() const;

    const char* _data;
    mutable int _fieldNameSize;  // -1 until computed; 0 for EOO
    mutable int _totalSize;      // -1 until computed; 1 for EOO
};

// The element's debug text with its field name, not in full: what a log
// statement shows for it.
std::ostream& operator<<(std::ostream& stream, const BSONElement& element);

// A double truncated toward zero to int32; NaN and values outside the range
// give -2147483648.
int truncateDoubleToInt(double d);

}  // namespace telvo
