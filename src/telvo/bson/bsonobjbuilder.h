// The document and array builders: BSONObjBuilder writes a document append by
// append into a BufBuilder and finishes it with the end marker and the size
// word; BSONArrayBuilder names each element by its index. Both implement
// BSONBuilderBase, so code that fills either takes the base.
//
// A top-level builder owns its buffer, whose first 4 bytes become the
// reference count of the SharedBSONBuffer that obj() hands over without a
// copy. A sub-builder writes in place into its parent's buffer (nesting copies
// nothing); it must finish, or be destroyed, before the parent appends again.
// The views that done() returns die with the builder's buffer.
//
// A builder belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

class BSONObjBuilder;
class OpTime;

// The decimal text of an array index, the field name of that element.
std::string arrayIndexFieldName(int index);

// The sizes of the last 10 documents finished by the builders that feed it,
// from which new builders take their initial size.
class BSONSizeTracker {
public:
    static constexpr int kSlots = 10;

    BSONSizeTracker();

    // The largest remembered size, at least 16.
    int getSize() const;

    void got(int size);

private:
    int _pos;
    int _sizes[kSlots];
};

// The operations shared by the document and the array builder.
class BSONBuilderBase {
public:
    virtual ~BSONBuilderBase() = default;

    // Finishes and returns an owning document.
    virtual BSONObj obj() = 0;
    // Starts an embedded Object or Array and returns the buffer to build it in.
    virtual BufBuilder& subobjStart(StringData name) = 0;
    virtual BufBuilder& subarrayStart(StringData name) = 0;
    virtual BSONBuilderBase& append(StringData name, double n) = 0;
    virtual BSONBuilderBase& append(StringData name, long long n) = 0;
    virtual BSONBuilderBase& append(StringData name, int n) = 0;
    // A copy of an element, name included.
    virtual BSONBuilderBase& append(const BSONElement& e) = 0;
    virtual BSONBuilderBase& appendArray(StringData name, const BSONObj& subObj) = 0;
    virtual BSONBuilderBase& appendAs(const BSONElement& e, StringData name) = 0;
    // A Null element under the next name; meaningful for arrays only.
    virtual void appendNull() = 0;
    virtual BSONBuilderBase& operator<<(const BSONElement& e) = 0;
    virtual bool isArray() const = 0;
};

// The stream form's pending state: after `builder << name`, the next value
// is appended under name.
class BSONObjBuilderValueStream {
public:
    explicit BSONObjBuilderValueStream(BSONObjBuilder* builder) : _builder(builder) {}
    ~BSONObjBuilderValueStream();

    BSONObjBuilderValueStream(const BSONObjBuilderValueStream&) = delete;
    BSONObjBuilderValueStream& operator=(const BSONObjBuilderValueStream&) = delete;

    BSONObjBuilder& operator<<(int value);
    BSONObjBuilder& operator<<(long long value);
    BSONObjBuilder& operator<<(double value);
    BSONObjBuilder& operator<<(bool value);
    BSONObjBuilder& operator<<(const char* value);
    BSONObjBuilder& operator<<(const std::string& value);
    BSONObjBuilder& operator<<(StringData value);
    BSONObjBuilder& operator<<(const BSONObj& value);
    BSONObjBuilder& operator<<(const BSONElement& value);
    BSONObjBuilder& operator<<(const OID& value);
    BSONObjBuilder& operator<<(Date_t value);

    // The pending embedded document, created on first use; it becomes an
    // Object under the pending name at the next name or when the builder
    // finishes.
    BSONObjBuilder* subobj();

    // Appends a pending embedded document, then makes nextFieldName pending.
    void endField(StringData nextFieldName = StringData());

private:
    BSONObjBuilder& done();

    StringData _fieldName;  // null when none is pending
    BSONObjBuilder* _builder;
    std::unique_ptr<BSONObjBuilder> _subobj;
};

class BSONObjBuilder : public BSONBuilderBase {
public:
    static constexpr int kDefaultInitialSize = 512;

    // A top-level builder with its own buffer of initialSize + 4 bytes.
    explicit BSONObjBuilder(int initialSize = kDefaultInitialSize);

    // A sub-builder writing an embedded document into parent at its end, as
    // returned by subobjStart or subarrayStart.
    explicit BSONObjBuilder(BufBuilder& parent);

    // A top-level builder sized by the tracker, to which it reports the size
    // of the document it finishes.
    explicit BSONObjBuilder(BSONSizeTracker& tracker);

    BSONObjBuilder(const BSONObjBuilder&) = delete;
    BSONObjBuilder& operator=(const BSONObjBuilder&) = delete;

    // A sub-builder that was not finished finishes here, so that its parent
    // always holds a complete embedded document.
    ~BSONObjBuilder() override;

    BSONObjBuilder& append(StringData name, double n) final;
    BSONObjBuilder& append(StringData name, long long n) final;
    BSONObjBuilder& append(StringData name, int n) final;
    // NumberInt below 2^30 in magnitude, NumberDouble below 2^40, else
    // NumberLong.
    BSONObjBuilder& appendFittingNumber(StringData name, long long n);
    BSONObjBuilder& appendBool(StringData name, int value);
    BSONObjBuilder& append(StringData name, bool value);
    BSONObjBuilder& append(StringData name, StringData value);
    // n bytes copied unchanged; n counts the terminating zero, which the
    // caller supplies.
    BSONObjBuilder& append(StringData name, const char* bytes, int n);
    BSONObjBuilder& append(StringData name, const char* value);
    BSONObjBuilder& append(StringData name, const std::string& value);
    // Named by the first string, valued by the second.
    BSONObjBuilder& append(const std::pair<std::string, std::string>& nameAndValue);
    BSONObjBuilder& appendSymbolString(StringData name, StringData value);
    BSONObjBuilder& appendCode(StringData name, StringData code);
    BSONObjBuilder& append(StringData name, const BSONObj& subObj);
    BSONObjBuilder& appendArray(StringData name, const BSONObj& subObj) final;
    BSONObjBuilder& append(StringData name, const OID& oid);
    // The given id; without one, 12 zero bytes, or a new id when generate.
    BSONObjBuilder& appendOID(StringData name, const OID* oid = nullptr, bool generate = false);
    BSONObjBuilder& appendDate(StringData name, Date_t date);
    // The increment in the low word, the seconds in the high word.
    BSONObjBuilder& appendTimestamp(StringData name, unsigned long long value);
    BSONObjBuilder& appendRegex(StringData name, StringData pattern, StringData options = "");
    BSONObjBuilder& appendDBRef(StringData name, StringData ns, const OID& oid);
    BSONObjBuilder& appendBinData(StringData name, int len, BinDataType subtype, const void* data);
    BSONObjBuilder& appendCodeWScope(StringData name, StringData code, const BSONObj& scope);
    BSONObjBuilder& appendUndefined(StringData name);
    BSONObjBuilder& appendNull(StringData name);
    BSONObjBuilder& appendMinKey(StringData name);
    BSONObjBuilder& appendMaxKey(StringData name);
    // The whole element, name included (verify "!e.eoo()").
    BSONObjBuilder& append(const BSONElement& e) final;
    BSONObjBuilder& appendAs(const BSONElement& e, StringData name) final;
    // Every element of x; nothing for an empty document.
    BSONObjBuilder& appendElements(const BSONObj& x);
    BSONObjBuilder& appendArrayOfObjects(StringData name, const std::vector<BSONObj>& objects);
    BSONObjBuilder& appendArrayOfStrings(StringData name, const std::vector<std::string>& strings);

    // The smallest value of type's comparison class; uassert 10061 for a
    // type without one.
    BSONObjBuilder& appendMinElementForType(StringData name, int type);
    // A value above every value of type's class (often the next class's
    // minimum); uassert 14853 for a type without one.
    BSONObjBuilder& appendMaxElementForType(StringData name, int type);
    // A plain decimal text as NumberDouble (with a '.'), NumberInt (shorter
    // than 8 characters) or NumberLong; false, appending nothing, for any
    // other text or a 64-bit overflow.
    bool appendNumberFromText(StringData name, const std::string& text);
    // { $gt: v } (any "$?t..." operator) becomes v under e's name; anything
    // else is appended as it is.
    BSONObjBuilder& appendUnwrappingComparison(const BSONElement& e);
    BSONObjBuilder& appendOpTime(StringData name, const OpTime& t);

    BufBuilder& subobjStart(StringData name) final;
    BufBuilder& subarrayStart(StringData name) final;

    // Documents have no next name: massert 16234.
    void appendNull() final;

    // The stream form: `b << "name" << value`.
    BSONObjBuilderValueStream& operator<<(StringData name);
    BSONObjBuilderValueStream& operator<<(const char* name) {
        return *this << StringData(name);
    }
    BSONObjBuilder& operator<<(const BSONElement& e) final {
        return append(e);
    }

    // Finishes once (later calls return the same bytes); the address of the
    // document's size word.
    char* finish();
    // Finishes and views the document, valid while the builder's buffer lives.
    BSONObj done() {
        return BSONObj(finish());
    }
    // Finishes and hands the buffer to the returned document; only for a
    // builder on its own buffer (massert 10335). Callable once.
    BSONObj obj() final;
    // A view of the document so far; appending may continue afterwards.
    BSONObj snapshotView();
    // Marks the builder finished without finishing the document.
    void discard() {
        _doneCalled = true;
    }
    // Whether finish (or discard) has run: nothing may be appended since.
    bool finished() const {
        return _doneCalled;
    }

    bool ownsBuffer() const {
        return _b == &_buf;
    }
    bool isArray() const override {
        return false;
    }

private:
    friend class BSONObjBuilderValueStream;
    friend class BSONArrayBuilder;

    // The type byte, the name and its NUL and valueSize more bytes, made
    // room for in one step; the address of the value's first byte, which the
    // caller fills.
    char* appendElementStart(BSONType type, StringData name, std::size_t valueSize) {
        const std::size_t nameSize = name.size();
        const std::size_t total = nameSize + 2 + valueSize;
        // Past the largest buffer the growth fails with its own assertion;
        // the clamp only keeps the count from wrapping.
        char* const dest = _b->grow(static_cast<int>(
            std::min<std::size_t>(total, static_cast<std::size_t>(kBufferMaxSize) + 1)));
        dest[0] = static_cast<char>(type);
        if (nameSize > 0)
            std::memcpy(dest + 1, name.rawData(), nameSize);
        dest[nameSize + 1] = '\0';
        return dest + nameSize + 2;
    }
    void appendTypeAndName(BSONType type, StringData name) {
        appendElementStart(type, name, 0);
    }
    template <class Number>
    void appendNumberElement(BSONType type, StringData name, Number value) {
        std::memcpy(appendElementStart(type, name, sizeof(Number)), &value, sizeof(Number));
    }
    BSONObjBuilder& appendStringValue(BSONType type, StringData name, StringData value);

    BufBuilder* _b;
    BufBuilder _buf;
    int _offset;
    BSONObjBuilderValueStream _s;
    BSONSizeTracker* _tracker;
    bool _doneCalled;
};

class BSONArrayBuilder : public BSONBuilderBase {
public:
    BSONArrayBuilder() : _i(0), _b() {}
    explicit BSONArrayBuilder(int initialSize) : _i(0), _b(initialSize) {}
    explicit BSONArrayBuilder(BufBuilder& parent) : _i(0), _b(parent) {}

    BSONArrayBuilder(const BSONArrayBuilder&) = delete;
    BSONArrayBuilder& operator=(const BSONArrayBuilder&) = delete;

    BSONArrayBuilder& append(double n) {
        _b.append(nextFieldName(), n);
        return *this;
    }
    BSONArrayBuilder& append(long long n) {
        _b.append(nextFieldName(), n);
        return *this;
    }
    BSONArrayBuilder& append(int n) {
        _b.append(nextFieldName(), n);
        return *this;
    }
    BSONArrayBuilder& append(bool value) {
        _b.append(nextFieldName(), value);
        return *this;
    }
    BSONArrayBuilder& append(const char* value) {
        _b.append(nextFieldName(), value);
        return *this;
    }
    BSONArrayBuilder& append(const std::string& value) {
        _b.append(nextFieldName(), value);
        return *this;
    }
    BSONArrayBuilder& append(StringData value) {
        _b.append(nextFieldName(), value);
        return *this;
    }
    BSONArrayBuilder& append(const OID& oid) {
        _b.append(nextFieldName(), oid);
        return *this;
    }
    BSONArrayBuilder& append(const BSONObj& subObj) {
        _b << nextFieldName() << subObj;
        return *this;
    }
    BSONArrayBuilder& appendDate(Date_t date) {
        _b.appendDate(nextFieldName(), date);
        return *this;
    }
    BSONArrayBuilder& appendTimestamp(unsigned long long value) {
        _b.appendTimestamp(nextFieldName(), value);
        return *this;
    }
    BSONArrayBuilder& appendArray(const BSONObj& subArray) {
        _b.appendArray(nextFieldName(), subArray);
        return *this;
    }
    // The element's value under the next index name.
    BSONArrayBuilder& append(const BSONElement& e) final {
        if (!appendInLine(e))
            _b.appendAs(e, nextFieldName());
        return *this;
    }
    void appendNull() final {
        _b.appendNull(nextFieldName());
    }

    template <class T>
    BSONArrayBuilder& operator<<(const T& value) {
        _b << nextFieldName() << value;
        return *this;
    }
    BSONArrayBuilder& operator<<(const BSONElement& e) final {
        return append(e);
    }

    BufBuilder& subobjStart() {
        return _b.subobjStart(nextFieldName());
    }
    BufBuilder& subarrayStart() {
        return _b.subarrayStart(nextFieldName());
    }

    // The forms with a field name: the name must be the decimal text of an
    // index; elements up to it are filled with Null, then the value takes the
    // next free index.
    BufBuilder& subobjStart(StringData name) final;
    BufBuilder& subarrayStart(StringData name) final;
    BSONArrayBuilder& append(StringData name, double n) final;
    BSONArrayBuilder& append(StringData name, long long n) final;
    BSONArrayBuilder& append(StringData name, int n) final;
    BSONArrayBuilder& appendArray(StringData name, const BSONObj& subObj) final;
    BSONArrayBuilder& appendAs(const BSONElement& e, StringData name) final;

    BSONObj obj() final {
        return _b.obj();
    }
    BSONObj arr() {
        return _b.obj();
    }
    BSONObj done() {
        return _b.done();
    }
    bool isArray() const final {
        return true;
    }

private:
    // The decimal text of the next index, in _indexName, NUL-terminated; it
    // holds until the next call, so each use appends it at once.
    StringData nextFieldName();
    void backfillTo(StringData name);
    // append(e) written in line, with no call, for the elements a long array
    // mostly holds: a value of at most eight bytes under an index name of at
    // most seven digits whose last digit counts up without a carry, into a
    // buffer with room to spare. False, having done nothing, for any other
    // element or name; the bytes appended are those append's other road
    // writes.
    [[gnu::always_inline]] bool appendInLine(const BSONElement& e) {
        constexpr int kNameWordBytes = 8;
        constexpr int kValueWordBytes = 8;
        const int lastDigit = _indexNameLength - 1;
        if (_i == 0 || _indexNameLength >= kNameWordBytes || _indexName[lastDigit] == '9' || e.eoo())
            return false;
        const int valueBytes = e.valueBytes();
        BufBuilder& buf = *_b._b;
        // A size below 0 (a length word that no sound element has) is left
        // to the other road as well.
        if (static_cast<unsigned>(valueBytes) > static_cast<unsigned>(kValueWordBytes) ||
            buf.capacity() - buf.length() < 1 + kNameWordBytes + kValueWordBytes)
            return false;
        ++_i;
        ++_indexName[lastDigit];
        const int nameBytes = _indexNameLength + 1;
        char* const out = buf.grow(1 + nameBytes + valueBytes);
        out[0] = static_cast<char>(e.type());
        // The name, its zero byte and bytes after them, which the value
        // overwrites or which lie past the length, inside the room checked.
        std::memcpy(out + 1, _indexName, kNameWordBytes);
        const char* const value = e.rawdata() + (e.size() - valueBytes);
        char* const valueOut = out + 1 + nameBytes;
        if (valueBytes == 4)
            std::memcpy(valueOut, value, 4);
        else if (valueBytes == 8)
            std::memcpy(valueOut, value, 8);
        else
            std::memcpy(valueOut, value, static_cast<std::size_t>(valueBytes));
        return true;
    }

    // The number of names handed out.
    int _i;
    BSONObjBuilder _b;
    // The text of the last name handed out (index _i - 1), counted up in
    // place digit by digit, and its length.
    char _indexName[12] = {};
    int _indexNameLength = 0;
};

}  // namespace telvo
