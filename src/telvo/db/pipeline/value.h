// Value: the one value type of the aggregation framework. A Value holds one
// value of any BSON type, or nothing at all (missing, type EOO). It is 16
// bytes, immutable once built and cheap to copy: numbers, dates, object ids
// and strings of at most 12 bytes live inside it; everything larger lives in
// an immutable reference-counted payload that copies share.
//
// Missing is not null: a missing value is never written to BSON and is
// skipped by document iteration, comparison, hashing and output.
//
// Documents and arrays nest at most Value::kMaxNestingDepth levels in a
// value. Conversion from BSON and from the spill form refuses deeper input,
// and the walks that descend level by level (output to BSON, comparison,
// hashing, sizing, the spill form) refuse a value that stages built deeper;
// the text form marks what lies deeper with "...". Destroying a value takes
// the same stack whatever its depth.
//
// Values that share payloads may be copied and destroyed on different
// threads (the counts are atomic and payloads never change); one Value object
// is not assigned from two threads at once.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class BSONElement;
class BSONObjBuilder;
class BSONArrayBuilder;
class BufReader;
class Document;
class DocumentStorage;
class Value;

// The array payload: the elements, never changed once the value holds it.
class RCVector final : public RefCountable {
public:
    RCVector() = default;
    explicit RCVector(std::vector<Value> values);
    ~RCVector() override;

    std::vector<Value> vec;
};

class RCDBRef final : public RefCountable {
public:
    RCDBRef(std::string ns, const OID& oid) : ns(std::move(ns)), oid(oid) {}
    const std::string ns;
    const OID oid;
};

class RCCodeWScope final : public RefCountable {
public:
    // The scope is copied when it does not own its bytes.
    RCCodeWScope(std::string code, const BSONObj& scope) : code(std::move(code)), scope(scope.getOwned()) {}
    const std::string code;
    const BSONObj scope;
};

// The 16 bytes of a Value: byte 0 the type code, byte 1 the flags, byte 2 the
// inline string's length (BinData's subtype), bytes 3 to 15 the inline
// string with zero padding; an object id occupies bytes 2 to 13, and the
// second half (bytes 8 to 15) is the payload word of numbers, dates, time
// stamps and payload pointers. Every construction zeroes all 16 bytes first,
// so values of one type with the same inline data are bitwise identical.
// The bytes are read and written by copying, never through a union.
class ValueStorage {
public:
    static constexpr unsigned char kRefCounter = 1;
    static constexpr unsigned char kShortStr = 2;
    static constexpr int kMaxShortStr = 12;

    ValueStorage() {
        std::memset(_bytes, 0, sizeof(_bytes));
    }
    explicit ValueStorage(BSONType type) : ValueStorage() {
        _bytes[0] = static_cast<unsigned char>(static_cast<signed char>(type));
    }

    BSONType type() const {
        return static_cast<BSONType>(static_cast<signed char>(_bytes[0]));
    }
    bool refCounter() const {
        return (_bytes[1] & kRefCounter) != 0;
    }
    bool shortStr() const {
        return (_bytes[1] & kShortStr) != 0;
    }
    unsigned char binSubtype() const {
        return _bytes[2];
    }
    void setBinSubtype(unsigned char subtype) {
        _bytes[2] = subtype;
    }

    template <typename T>
    T payload() const {
        static_assert(sizeof(T) <= 8);
        T out;
        std::memcpy(&out, _bytes + 8, sizeof(T));
        return out;
    }
    template <typename T>
    void setPayload(T value) {
        static_assert(sizeof(T) <= 8);
        std::memcpy(_bytes + 8, &value, sizeof(T));
    }

    const RefCountable* genericRCPtr() const {
        return payload<const RefCountable*>();
    }
    // Takes over one reference to the payload (null: nothing is stored).
    void putRefCountable(const RefCountable* payload);

    OID oid() const {
        return OID::from(_bytes + 2);
    }
    void putOid(const OID& id) {
        std::memcpy(_bytes + 2, id.data(), OID::kOIDSize);
    }

    void putString(StringData text);
    void putDocument(const Document& document);
    void putVector(const RCVector* vector);
    void putBinData(const void* bytes, int length, unsigned char subtype);
    void putRegEx(StringData pattern, StringData flags);
    void putDBRef(StringData ns, const OID& oid);
    void putCodeWScope(StringData code, const BSONObj& scope);

    // The stored bytes of a String, Code, Symbol, RegEx or BinData value.
    StringData getString() const;
    const DocumentStorage* documentStorage() const;

    // Checks the invariants of the flags for the type (verify).
    void verifyRefCountingIfShould() const;

    // Raw access for copying and swapping by Value.
    const unsigned char* bytes() const {
        return _bytes;
    }
    unsigned char* bytes() {
        return _bytes;
    }

private:
    alignas(8) unsigned char _bytes[16];
};

static_assert(sizeof(ValueStorage) == 16);

class Value {
public:
    // The levels of documents and arrays a value may nest, the outermost
    // document or array being the first.
    static constexpr int kMaxNestingDepth = 200;

    // Missing.
    Value() = default;

    explicit Value(bool value);
    explicit Value(int value);
    explicit Value(long long value);
    explicit Value(double value);
    explicit Value(StringData value);
    explicit Value(const std::string& value) : Value(StringData(value)) {}
    explicit Value(const char* value) : Value(StringData(value)) {}
    explicit Value(const OID& value);
    explicit Value(const OpTime& value);
    // The date's milliseconds, read as a signed count.
    explicit Value(Date_t date);
    explicit Value(const Document& document);
    explicit Value(const BSONObj& object);
    explicit Value(const BSONArray& array);
    explicit Value(const std::vector<Value>& values);
    // User assertion 17990 for documents and arrays nested deeper than
    // kMaxNestingDepth, counted from the walk's outermost level.
    explicit Value(const BSONElement& element);
    // A type without data: Null, Undefined, MinKey, MaxKey (EOO: missing).
    explicit Value(BSONType typeAlone);

    static Value createDate(long long millis);
    // NumberInt when the number fits in 32 bits, else NumberLong.
    static Value createIntOrLong(long long value);
    // Takes over the elements; the caller's sequence is left empty.
    static Value adoptArray(std::vector<Value>& values);
    static Value createBinData(const void* bytes, int length, unsigned char subtype);
    static Value createRegEx(StringData pattern, StringData flags);
    static Value createDBRef(StringData ns, const OID& oid);
    static Value createCode(StringData code);
    static Value createSymbol(StringData symbol);
    static Value createCodeWScope(StringData code, const BSONObj& scope);

    Value(const Value& other) : _storage(other._storage) {
        addRef();
    }
    // Leaves other missing.
    Value(Value&& other) noexcept : _storage(other._storage) {
        other._storage = ValueStorage();
    }
    ~Value() {
        releaseRef();
    }
    Value& operator=(const Value& other) {
        Value copy(other);  // takes the new reference before the old one goes
        swap(copy);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        Value taken(std::move(other));
        swap(taken);
        return *this;
    }
    void swap(Value& other) noexcept {
        std::swap(_storage, other._storage);
    }

    BSONType getType() const {
        return _storage.type();
    }
    bool missing() const {
        return getType() == EOO;
    }
    bool nullish() const {
        return missing() || getType() == Undefined || getType() == Null;
    }
    bool numeric() const {
        return getType() == NumberDouble || getType() == NumberInt || getType() == NumberLong;
    }

    // Typed accessors: each verifies the type; getDouble accepts the three
    // number types and getLong NumberInt and NumberLong.
    double getDouble() const;
    int getInt() const;
    long long getLong() const;
    bool getBool() const;
    long long getDate() const;
    OpTime getTimestamp() const;
    OID getOid() const;
    std::string getString() const;
    std::string getSymbol() const;
    std::string getCode() const;
    // Zero-terminated pattern and flags of a RegEx.
    const char* getRegex() const;
    const char* getRegexFlags() const;
    Document getDocument() const;
    const std::vector<Value>& getArray() const;
    std::size_t getArrayLength() const;
    boost::intrusive_ptr<const RCDBRef> getDBRef() const;
    boost::intrusive_ptr<const RCCodeWScope> getCodeWScope() const;
    // The stored bytes of a String, Code, Symbol, RegEx or BinData value.
    StringData getStringData() const {
        return _storage.getString();
    }
    unsigned char getBinSubtype() const {
        return _storage.binSubtype();
    }

    // The element at an index of an Array, else missing.
    Value operator[](std::size_t index) const;
    // The field of an Object, else missing.
    Value operator[](StringData name) const;

    // Bytes this value accounts for in memory limits.
    int getApproximateSize() const;

    // The total order of all values: negative, zero or positive.
    static int compare(const Value& lhs, const Value& rhs);
    // Folds the value into a running hash; equal values hash alike.
    void hashCombine(std::uint64_t& seed) const;
    struct Hash {
        std::size_t operator()(const Value& value) const {
            std::uint64_t seed = 0xf0afbeef;
            value.hashCombine(seed);
            return static_cast<std::size_t>(seed);
        }
    };

    // The type in which arithmetic on the two types is done: NumberDouble,
    // NumberLong or NumberInt; Undefined when either is no number.
    static BSONType getWidestNumeric(BSONType lhs, BSONType rhs);

    bool coerceToBool() const;
    // A double outside the target's range is clamped to its nearest bound,
    // NaN gives the smallest value of the target type.
    int coerceToInt() const;
    long long coerceToLong() const;
    double coerceToDouble() const;
    long long coerceToDate() const;
    time_t coerceToTimeT() const;
    std::tm coerceToTm() const;
    OpTime coerceToTimestamp() const;
    std::string coerceToString() const;
    static std::string tmToISODateString(const std::tm& time);

    std::string toString() const;

    // Appends the value under the name; a missing value appends nothing.
    void addToBsonObj(BSONObjBuilder& builder, StringData fieldName) const;
    // Appends the value under the array's next index unless it is missing.
    void addToBsonArray(BSONArrayBuilder& builder) const;

    // The sorter's spill form; the value read back owns all of its data.
    void serializeForSorter(BufBuilder& buf) const;
    struct SorterDeserializeSettings {};
    static Value deserializeForSorter(BufReader& reader, const SorterDeserializeSettings& settings);

    const ValueStorage& storage() const {
        return _storage;
    }

    // Empties a value held inside a payload that is being destroyed (a
    // document's field, an array's element). A document or array it holds
    // goes after the payload's other values, from a loop that the outermost
    // such release on the thread runs, so that a chain of nested payloads is
    // freed one after another rather than inside one another.
    static void releaseHeld(Value& held) noexcept;

private:
    explicit Value(const ValueStorage& storage) : _storage(storage) {}
    void addRef() const {
        if (_storage.refCounter())
            intrusive_ptr_add_ref(_storage.genericRCPtr());
    }
    void releaseRef() const {
        if (_storage.refCounter())
            intrusive_ptr_release(_storage.genericRCPtr());
    }
    void verifyType(BSONType expected, const char* text) const;

    ValueStorage _storage;
};

static_assert(sizeof(Value) == 16);

inline bool operator==(const Value& lhs, const Value& rhs) {
    if (std::memcmp(lhs.storage().bytes(), rhs.storage().bytes(), 16) == 0)
        return true;
    return Value::compare(lhs, rhs) == 0;
}
inline bool operator!=(const Value& lhs, const Value& rhs) {
    return !(lhs == rhs);
}

std::ostream& operator<<(std::ostream& out, const Value& value);

// One level of documents and arrays in a walk that descends into a value or
// its BSON: the walk holds one while it is inside a document or array. The
// levels are counted per thread, so a walk holds them only around its own
// descent and runs no other walk inside it.
class ValueNestingLevel {
public:
    // User assertion 17990, naming Value::kMaxNestingDepth, when this level
    // lies deeper than the limit.
    ValueNestingLevel();
    // Enters the level without the check, for renderings that mark what
    // lies deeper instead.
    struct Unchecked {};
    explicit ValueNestingLevel(Unchecked);
    ~ValueNestingLevel();
    ValueNestingLevel(const ValueNestingLevel&) = delete;
    ValueNestingLevel& operator=(const ValueNestingLevel&) = delete;

    bool tooDeep() const {
        return _depth > Value::kMaxNestingDepth;
    }

    // The same refusal, for a walk that counts its own levels (one that
    // runs other walks at each level).
    static void checkDepth(int depth);

private:
    int _depth;
};

}  // namespace telvo
