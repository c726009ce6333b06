/*
 * Writes BSON documents and arrays straight into a byte buffer: an append grows the buffer, then
 * stores a type byte, a zero-terminated name and the value. The size word at the front is left
 * open at construction and filled in by finish, which first flushes a pending streamed
 * sub-document and adds the end marker. Sub-builders share the parent's buffer and differ only in
 * the offset where their document starts, so parent and child must take turns. The array builder
 * puts a running index in place of names and delegates the writing to a document builder.
 */
#include "telvo/bson/bsonobjbuilder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "telvo/foundation/parse_number.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Copies size bytes from source to out, reading and writing those bytes
// alone; up to sixteen bytes (the names of array elements and of most
// fields, and the values of numbers) in line, with no call.
[[gnu::always_inline]] inline void copyElementBytes(char* out, const char* source, std::size_t size) {
    // Two fixed-size copies that may overlap cover the whole range: for size 11 they write bytes
    // 0-7 and 3-10. Size 0 matches no branch, so neither pointer is read then.
    if (size >= 8 && size <= 16) {
        std::memcpy(out, source, 8);
        std::memcpy(out + size - 8, source + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        // The same overlap with four-byte words: size 5 copies bytes 0-3 and 1-4.
        std::memcpy(out, source, 4);
        std::memcpy(out + size - 4, source + size - 4, 4);
    } else if (size > 0 && size < 4) {
        // First, middle and last byte cover sizes 1 to 3: size 1 writes index 0 three times, size
        // 2 writes 0, 1, 1, and size 3 writes 0, 1, 2.
        out[0] = source[0];
        out[size / 2] = source[size / 2];
        out[size - 1] = source[size - 1];
    } else if (size > 16) {
        std::memcpy(out, source, size);
    }
}

constexpr int kArrayIndexTableSize = 100;

// The names of the first 100 array indexes, shared by every array builder
// instead of being formatted per element. Constant-initialized, so it is
// ready before any dynamic initializer can build an array.
struct ArrayIndexTable {
    // Two digits and a terminating zero, which is why the table cannot go past index 99 without
    // wider entries.
    char names[kArrayIndexTableSize][3];
};

constexpr ArrayIndexTable makeArrayIndexTable() {
    // Zero-initialization supplies the terminators, since the loop stores digits alone.
    ArrayIndexTable table{};
    for (int i = 0; i < kArrayIndexTableSize; ++i) {
        if (i < 10) {
            table.names[i][0] = static_cast<char>('0' + i);
        } else {
            table.names[i][0] = static_cast<char>('0' + i / 10);
            table.names[i][1] = static_cast<char>('0' + i % 10);
        }
    }
    return table;
}

constexpr ArrayIndexTable kArrayIndexNames = makeArrayIndexTable();

// Back-filling an array by name stops here; larger indexes would let one
// name allocate millions of Null elements.
constexpr int kMaxBackfillIndex = 1500000;

constexpr long long kMaxNumberIntMagnitude = 1LL << 30;
// Every integer below this bound is exact in a double, whose significand has 53 bits, so
// appendFittingNumber loses nothing by the conversion.
constexpr long long kMaxNumberDoubleMagnitude = 1LL << 40;

}  // namespace

std::string arrayIndexFieldName(int index) {
    if (index >= 0 && index < kArrayIndexTableSize && kArrayIndexNames.names[0][0] != '\0')
        return std::string(kArrayIndexNames.names[index]);
    // Room for any 32-bit int with its sign (11 characters). to_chars writes no terminator, so the
    // string's end comes from result.ptr.
    char text[16];
    const auto result = std::to_chars(text, text + sizeof(text), index);
    return std::string(text, result.ptr);
}

// All slots start at the default size, so getSize stays at 512 or more until ten documents have
// been recorded.
BSONSizeTracker::BSONSizeTracker() : _pos(0) {
    std::fill(std::begin(_sizes), std::end(_sizes), BSONObjBuilder::kDefaultInitialSize);
}

// Takes the maximum, not the average: one 5000-byte document among 100-byte ones keeps the answer
// at 5000 until ten later sizes have overwritten its slot.
int BSONSizeTracker::getSize() const {
    return std::max(16, *std::max_element(std::begin(_sizes), std::end(_sizes)));
}

// Overwrites the oldest slot; _pos wraps from 9 to 0.
void BSONSizeTracker::got(int size) {
    _sizes[_pos] = size;
    _pos = (_pos + 1) % kSlots;
}

BSONObjBuilderValueStream::~BSONObjBuilderValueStream() = default;

// Clears the pending name once its value is written, and returns the builder so that the next name
// can be chained.
BSONObjBuilder& BSONObjBuilderValueStream::done() {
    _fieldName = StringData();
    return *_builder;
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(int value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(long long value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(double value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(bool value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(const char* value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(const std::string& value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(StringData value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(const BSONObj& value) {
    _builder->append(_fieldName, value);
    return done();
}

// The element's own name is dropped in favour of the pending one.
BSONObjBuilder& BSONObjBuilderValueStream::operator<<(const BSONElement& value) {
    _builder->appendAs(value, _fieldName);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(const OID& value) {
    _builder->append(_fieldName, value);
    return done();
}

BSONObjBuilder& BSONObjBuilderValueStream::operator<<(Date_t value) {
    _builder->appendDate(_fieldName, value);
    return done();
}

// The embedded document grows in a buffer of its own and reaches the parent in endField, which
// also destroys it; the returned pointer is good until then.
BSONObjBuilder* BSONObjBuilderValueStream::subobj() {
    if (!_subobj)
        _subobj = std::make_unique<BSONObjBuilder>(BSONObjBuilder::kDefaultInitialSize);
    return _subobj.get();
}

// Runs before each new streamed name and from finish. A pending sub-document belongs to the old
// name, so it must be appended before _fieldName is replaced.
void BSONObjBuilderValueStream::endField(StringData nextFieldName) {
    if (_subobj) {
        verify(_fieldName.rawData());
        // done() gives a view into the sub-builder's buffer, so the append has to come before the
        // reset.
        _builder->append(_fieldName, _subobj->done());
        _subobj.reset();
    }
    _fieldName = nextFieldName;
}

// Layout of an owned buffer: bytes 0-3 the count word, 4-7 the document's size word, elements from
// byte 8. _offset is therefore 4, and the extra 4 bytes keep initialSize fully available to the
// document.
BSONObjBuilder::BSONObjBuilder(int initialSize)
    : _b(&_buf), _buf(initialSize + 4), _offset(4), _s(this), _tracker(nullptr), _doneCalled(false) {
    // The count word of the SharedBSONBuffer that obj() hands the buffer to.
    _b->putNumber(0);
    // Reserves the size word, which finish fills once the length is known.
    _b->advance(4);
}

// The document starts at the parent's current end, so construct this right after subobjStart or
// subarrayStart has written the type and name. The builder's own _buf stays unused, which is what
// ownsBuffer detects.
BSONObjBuilder::BSONObjBuilder(BufBuilder& parent)
    : _b(&parent), _buf(0), _offset(parent.length()), _s(this), _tracker(nullptr), _doneCalled(false) {
    _b->advance(4);
}

// The delegated constructor sets _tracker to null, so it is assigned afterwards.
BSONObjBuilder::BSONObjBuilder(BSONSizeTracker& tracker) : BSONObjBuilder(tracker.getSize()) {
    _tracker = &tracker;
}

BSONObjBuilder::~BSONObjBuilder() {
    // An unfinished top-level builder is simply dropped, as nobody else sees its buffer; discard
    // likewise keeps a sub-builder from finishing here.
    if (!_doneCalled && _b->buf() && !ownsBuffer()) {
        try {
            finish();
        } catch (...) {
            // Growth failed: the parent's buffer is already unusable and its
            // owner will see the failure on its own next append.
        }
    }
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, double n) {
    // The number of value bytes follows from the C++ type of the argument (8 here, 4 for int), so
    // tag and argument type must be changed together.
    appendNumberElement(NumberDouble, name, n);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, long long n) {
    appendNumberElement(NumberLong, name, n);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, int n) {
    appendNumberElement(NumberInt, name, n);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendFittingNumber(StringData name, long long n) {
    // Negating in unsigned arithmetic keeps the smallest long long well defined: its magnitude
    // comes out as 2^63. Examples of the choice: 1073741823 is stored as NumberInt, 1073741824 as
    // NumberDouble, 1099511627776 as NumberLong.
    const unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    if (magnitude < static_cast<unsigned long long>(kMaxNumberIntMagnitude))
        return append(name, static_cast<int>(n));
    if (magnitude < static_cast<unsigned long long>(kMaxNumberDoubleMagnitude))
        return append(name, static_cast<double>(n));
    return append(name, n);
}

BSONObjBuilder& BSONObjBuilder::appendBool(StringData name, int value) {
    // The cast to char makes the value one byte wide; any nonzero input is stored as 1.
    appendNumberElement(Bool, name, static_cast<char>(value ? 1 : 0));
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, bool value) {
    return appendBool(name, value ? 1 : 0);
}

// Shared by String, Symbol and Code. The length word counts the terminator: "abc" stores 4, then
// the three letters and a zero, 8 value bytes in all. Zero bytes inside value are kept, since the
// length is counted and not searched for.
BSONObjBuilder& BSONObjBuilder::appendStringValue(BSONType type, StringData name, StringData value) {
    const std::size_t size = value.size();
    char* const dest = appendElementStart(type, name, 4 + size + 1);
    const int sizeWithNul = static_cast<int>(size + 1);
    // The value follows a name of arbitrary length, so dest may be unaligned and the length goes
    // in by memcpy.
    std::memcpy(dest, &sizeWithNul, 4);
    // An empty StringData may carry a null pointer, which memcpy must not be given.
    if (size > 0)
        std::memcpy(dest + 4, value.rawData(), size);
    dest[4 + size] = '\0';
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, StringData value) {
    return appendStringValue(String, name, value);
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, const char* bytes, int n) {
    appendTypeAndName(String, name);
    _b->putNumber(n);
    _b->appendBuf(bytes, n);
    return *this;
}

// value must be non-null and zero-terminated, as strlen reads it.
BSONObjBuilder& BSONObjBuilder::append(StringData name, const char* value) {
    return append(name, value, static_cast<int>(std::strlen(value)) + 1);
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, const std::string& value) {
    // c_str() guarantees the zero that the extra byte copies.
    return append(name, value.c_str(), static_cast<int>(value.size()) + 1);
}

BSONObjBuilder& BSONObjBuilder::append(const std::pair<std::string, std::string>& nameAndValue) {
    return append(nameAndValue.first, nameAndValue.second);
}

BSONObjBuilder& BSONObjBuilder::appendSymbolString(StringData name, StringData value) {
    return appendStringValue(Symbol, name, value);
}

BSONObjBuilder& BSONObjBuilder::appendCode(StringData name, StringData code) {
    return appendStringValue(Code, name, code);
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, const BSONObj& subObj) {
    appendTypeAndName(Object, name);
    _b->appendBuf(subObj.bytes(), subObj.objsize());
    return *this;
}

// The bytes go in unchanged under the Array tag, so subObj should already have its fields named by
// index.
BSONObjBuilder& BSONObjBuilder::appendArray(StringData name, const BSONObj& subObj) {
    appendTypeAndName(Array, name);
    _b->appendBuf(subObj.bytes(), subObj.objsize());
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(StringData name, const OID& oid) {
    appendTypeAndName(ObjectId, name);
    _b->putRecord(oid);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendOID(StringData name, const OID* oid, bool generate) {
    if (oid)
        return append(name, *oid);
    OID id;
    if (generate)
        id.init();
    return append(name, id);
}

BSONObjBuilder& BSONObjBuilder::appendDate(StringData name, Date_t date) {
    appendNumberElement(Date, name, date.millis);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendTimestamp(StringData name, unsigned long long value) {
    appendNumberElement(Timestamp, name, value);
    return *this;
}

// Neither part has a length word; each ends at its zero byte, so neither may contain one.
BSONObjBuilder& BSONObjBuilder::appendRegex(StringData name, StringData pattern, StringData options) {
    appendTypeAndName(RegEx, name);
    _b->putString(pattern);
    _b->putString(options);
    return *this;
}

// The length word covers ns and its terminator, not the id behind it: "db.c" stores 5.
BSONObjBuilder& BSONObjBuilder::appendDBRef(StringData name, StringData ns, const OID& oid) {
    appendTypeAndName(DBRef, name);
    _b->putNumber(static_cast<int>(ns.size() + 1));
    _b->putString(ns);
    _b->putRecord(oid);
    return *this;
}

// len counts the data alone; the subtype byte between the length word and the data is not
// included.
BSONObjBuilder& BSONObjBuilder::appendBinData(StringData name, int len, BinDataType subtype,
                                              const void* data) {
    appendTypeAndName(BinData, name);
    _b->putNumber(len);
    _b->putNumber(static_cast<char>(subtype));
    _b->appendBuf(data, len);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendCodeWScope(StringData name, StringData code, const BSONObj& scope) {
    appendTypeAndName(CodeWScope, name);
    const int codeSize = static_cast<int>(code.size()) + 1;
    // The total counts itself, the code's length word, the code with its terminator and the scope:
    // code "x" with an empty 5-byte scope gives 4 + 4 + 2 + 5 = 15.
    _b->putNumber(4 + 4 + codeSize + scope.objsize());
    _b->putNumber(codeSize);
    _b->putString(code);
    _b->appendBuf(scope.bytes(), scope.objsize());
    return *this;
}

// This type, like Null, MinKey and MaxKey below, has no value bytes, so the type and name are the
// whole element.
BSONObjBuilder& BSONObjBuilder::appendUndefined(StringData name) {
    appendTypeAndName(Undefined, name);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendNull(StringData name) {
    appendTypeAndName(Null, name);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendMinKey(StringData name) {
    appendTypeAndName(MinKey, name);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendMaxKey(StringData name) {
    appendTypeAndName(MaxKey, name);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::append(const BSONElement& e) {
    // An end marker copied as an element would make readers stop there and lose whatever follows.
    verify(!e.eoo());
    _b->appendBuf(e.rawdata(), e.size());
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendAs(const BSONElement& e, StringData name) {
    verify(!e.eoo());
    // One growth of the buffer for the whole element: the values of a
    // large result are appended one by one.
    const std::size_t nameSize = name.size();
    const int valueBytes = e.valueBytes();
    char* out = _b->grow(static_cast<int>(1 + nameSize + 1) + valueBytes);
    *out++ = static_cast<char>(e.type());
    copyElementBytes(out, name.rawData(), nameSize);
    out += nameSize;
    *out++ = '\0';
    // The value ends the element, whose size valueBytes measured.
    copyElementBytes(out, e.rawdata() + (e.size() - valueBytes), static_cast<std::size_t>(valueBytes));
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendElements(const BSONObj& x) {
    // Skips x's size word and leaves out its end marker, so the elements join this document: from
    // the 12-byte { a: 1 }, 7 bytes are copied starting at offset 4. Names already present are not
    // checked for.
    if (!x.isEmpty())
        _b->appendBuf(x.bytes() + 4, x.objsize() - kEmptyBSONObjSize);
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendArrayOfObjects(StringData name, const std::vector<BSONObj>& objects) {
    BSONArrayBuilder array(subarrayStart(name));
    for (const BSONObj& object : objects)
        array.append(object);
    // Completes the array in the shared buffer before this builder appends again. An empty vector
    // still yields a valid empty array.
    array.done();
    return *this;
}

BSONObjBuilder& BSONObjBuilder::appendArrayOfStrings(StringData name,
                                                     const std::vector<std::string>& strings) {
    BSONArrayBuilder array(subarrayStart(name));
    for (const std::string& text : strings)
        array.append(text);
    array.done();
    return *this;
}

// Writes just the type and name; the caller must build a document in the returned buffer before
// anything else is appended here, or the element has no value.
BufBuilder& BSONObjBuilder::subobjStart(StringData name) {
    appendTypeAndName(Object, name);
    return *_b;
}

BufBuilder& BSONObjBuilder::subarrayStart(StringData name) {
    appendTypeAndName(Array, name);
    return *_b;
}

void BSONObjBuilder::appendNull() {
    massert(16234, "Invalid call to appendNull in BSONObj Builder.", false);
}

// Flushes the previous field's sub-document first. The name is kept as a view, so its characters
// must outlive the append of the value.
BSONObjBuilderValueStream& BSONObjBuilder::operator<<(StringData name) {
    _s.endField(name);
    return _s;
}

char* BSONObjBuilder::finish() {
    if (_doneCalled)
        return _b->buf() + _offset;
    // Set before the steps that can throw, so the destructor does not try to finish a second time
    // after a failure.
    _doneCalled = true;
    // Must precede the end marker, as it may still append a whole sub-document.
    _s.endField();
    _b->putNumber(static_cast<char>(EOO));
    // Counts from the size word through the end marker, leaving out the count word or the parent's
    // earlier bytes: a top-level { a: 1 } has length 16 and offset 4, so size 12.
    const int size = _b->length() - _offset;
    // buf() is read again only after the last append, because growth can move the buffer.
    std::memcpy(_b->buf() + _offset, &size, sizeof(size));
    if (_tracker)
        _tracker->got(size);
    return _b->buf() + _offset;
}

BSONObj BSONObjBuilder::obj() {
    // Checked before finish, so a refused sub-builder is still open.
    massert(10335, "builder does not own memory", ownsBuffer());
    finish();
    // The adopted buffer begins with the zero count word written by the constructor; afterwards
    // the builder no longer holds it.
    return BSONObj(SharedBSONBuffer::adopt(_buf.releaseBuffer()));
}

// The view holds until the next append, which overwrites its end marker and may move the buffer.
BSONObj BSONObjBuilder::snapshotView() {
    BSONObj view = done();
    // Take back the end marker so that appending continues; the next finish
    // rewrites it and the size word.
    _b->setLength(_b->length() - 1);
    _doneCalled = false;
    return view;
}

StringData BSONArrayBuilder::nextFieldName() {
    // Counted up in place: an array of a million values names a million
    // elements, and formatting each index anew would cost more than most
    // elements. A carry out of the first digit only happens at a power of
    // ten, whose text is a one followed by the zeros the carry left.
    if (_i++ == 0) {
        _indexName[0] = '0';
        _indexNameLength = 1;
    } else {
        // Turns trailing nines into zeros, then raises the digit before them: "199" becomes "200".
        // With no digit left, "999" has become "000", and the branch below makes it "1000".
        int digit = _indexNameLength - 1;
        while (digit >= 0 && _indexName[digit] == '9')
            _indexName[digit--] = '0';
        if (digit >= 0) {
            ++_indexName[digit];
        } else {
            _indexName[0] = '1';
            _indexName[_indexNameLength++] = '0';
        }
    }
    // appendInLine copies the name together with this zero, so it must be in place after each
    // change of length.
    _indexName[_indexNameLength] = '\0';
    return StringData(_indexName, static_cast<StringData::size_type>(_indexNameLength));
}

// Both checks come before the loop, so a refused name leaves the array unchanged. With two
// elements present, name "5" adds Null at 2, 3 and 4 and the caller's value then lands at 5. An
// index already passed adds nothing, and the value goes to the next free index instead.
void BSONArrayBuilder::backfillTo(StringData name) {
    int index = 0;
    const Status parsed = parseNumberFromStringWithBase(name, 10, &index);
    uassert(13048, "can't append to array using string field name: " + name.toString(), parsed.isOK());
    uassert(15891, "can't backfill array to larger than 1,500,000 elements", index <= kMaxBackfillIndex);
    // Each appendNull takes a name through nextFieldName, which advances _i and so ends the loop.
    while (_i < index)
        appendNull();
}

// The overload without a name takes the next index, so the backfill has to run first; the other
// named forms below follow the same order.
BufBuilder& BSONArrayBuilder::subobjStart(StringData name) {
    backfillTo(name);
    return subobjStart();
}

BufBuilder& BSONArrayBuilder::subarrayStart(StringData name) {
    backfillTo(name);
    return subarrayStart();
}

BSONArrayBuilder& BSONArrayBuilder::append(StringData name, double n) {
    backfillTo(name);
    return append(n);
}

BSONArrayBuilder& BSONArrayBuilder::append(StringData name, long long n) {
    backfillTo(name);
    return append(n);
}

BSONArrayBuilder& BSONArrayBuilder::append(StringData name, int n) {
    backfillTo(name);
    return append(n);
}

BSONArrayBuilder& BSONArrayBuilder::appendArray(StringData name, const BSONObj& subObj) {
    backfillTo(name);
    return appendArray(subObj);
}

// Once the gap is filled, name has done its work: the element is stored under the running index,
// and its own name is dropped.
BSONArrayBuilder& BSONArrayBuilder::appendAs(const BSONElement& e, StringData name) {
    backfillTo(name);
    return append(e);
}

}  // namespace telvo
