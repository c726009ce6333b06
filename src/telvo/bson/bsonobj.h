// BSONObj: a read-only view of one BSON document (an int32 size word, the
// elements, a zero end marker), optionally owning its bytes through a
// reference-counted SharedBSONBuffer; BSONObjIterator walks its elements.
//
// A view over someone else's bytes (a builder's done(), an embedded document,
// a lookup) lives only as long as those bytes; getOwned() is how a caller
// keeps a document. The only check a view makes on its own is the size word,
// on construction (massert 10334).
//
// The reference count changes atomically, so copies of one owning BSONObj
// may be made and dropped on different threads; the bytes are never written
// through a view. A single BSONObj variable is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class BSONObjBuilder;
class Ordering;
class StringBuilder;
// The value order of db/bson_comparison.h, which names these sets
// BSONElementSet and BSONElementMultiSet.
struct BSONElementCmpWithoutField;

// A heap block from the C allocator: a 4-byte atomic reference count
// immediately followed by one document. A document builder's own buffer has
// the same layout, so a finished buffer is handed over without a copy.
class SharedBSONBuffer {
public:
    // A block for a document of docSize bytes, count 0; null when the C
    // allocator has no memory.
    static SharedBSONBuffer* allocate(int docSize);

    // Takes over a C-allocated block whose first 4 bytes are the count word
    // and whose document follows; the count becomes 0.
    static SharedBSONBuffer* adopt(char* block);

    char* data() {
        return reinterpret_cast<char*>(this) + sizeof(SharedBSONBuffer);
    }

    void addRef() {
        _refCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Frees the block when the last reference goes.
    void release() {
        if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy();
    }
    int refCount() const {
        return _refCount.load(std::memory_order_relaxed);
    }

    SharedBSONBuffer(const SharedBSONBuffer&) = delete;
    SharedBSONBuffer& operator=(const SharedBSONBuffer&) = delete;

private:
    SharedBSONBuffer() : _refCount(0) {}
    ~SharedBSONBuffer() = default;
    void destroy();

    std::atomic<std::int32_t> _refCount;
};

static_assert(sizeof(SharedBSONBuffer) == 4, "the count word precedes the document directly");

// The bytes of the empty document {}, which every empty BSONObj views.
alignas(4) inline constexpr char kEmptyObjectBytes[kEmptyBSONObjSize] = {5, 0, 0, 0, 0};

class BSONObj {
public:
    // The operator code a "$" field name of a query stands for (2, 5 and 7
    // are not used).
    enum MatchType {
        Equality = 0,
        opLT = 1,
        opLTE = 3,
        opGT = 4,
        opGTE = 6,
        opIN = 8,
        opNE = 9,
        opSIZE = 10,
        opALL = 11,
        opNIN = 12,
        opEXISTS = 13,
        opMOD = 14,
        opTYPE = 15,
        opREGEX = 16,
        opOPTIONS = 17,
        opELEM_MATCH = 18,
        opNEAR = 19,
        opWITHIN = 20,
        opMAX_DISTANCE = 21,
        opGEO_INTERSECTS = 22,
    };

    // The static empty document, not owned.
    BSONObj() : _bytes(kEmptyObjectBytes), _sharedBuffer(nullptr) {}

    // A view of the document at bytes, not owned; the size word is checked.
    explicit BSONObj(const char* bytes) : _bytes(bytes), _sharedBuffer(nullptr) {
        checkSize();
    }

    // Takes one reference on buffer; the size word is checked.
    explicit BSONObj(SharedBSONBuffer* buffer);
    // The document at bytes, which lie inside buffer's block at or after its
    // start: takes one reference on buffer, which keeps the whole block; the
    // size word is checked.
    BSONObj(SharedBSONBuffer* buffer, const char* bytes);

    BSONObj(const BSONObj& other) : _bytes(other._bytes), _sharedBuffer(other._sharedBuffer) {
        if (_sharedBuffer)
            _sharedBuffer->addRef();
    }
    // A moved-from document is the empty one.
    BSONObj(BSONObj&& other) noexcept : _bytes(other._bytes), _sharedBuffer(other._sharedBuffer) {
        other._bytes = kEmptyObjectBytes;
        other._sharedBuffer = nullptr;
    }
    BSONObj& operator=(const BSONObj& other);
    BSONObj& operator=(BSONObj&& other) noexcept {
        if (this != &other) {
            releaseBuffer();
            _bytes = other._bytes;
            _sharedBuffer = other._sharedBuffer;
            other._bytes = kEmptyObjectBytes;
            other._sharedBuffer = nullptr;
        }
        return *this;
    }
    ~BSONObj() {
        _bytes = nullptr;
        releaseBuffer();
    }

    const char* bytes() const {
        return _bytes;
    }
    int objsize() const {
        return BSONElement::readLittleEndian<std::int32_t>(_bytes);
    }
    bool hasValidSize() const {
        const int size = objsize();
        return size > 0 && size <= BSONObjMaxInternalSize;
    }
    // At most 5 bytes counts as empty everywhere.
    bool isEmpty() const {
        return objsize() <= kEmptyBSONObjSize;
    }
    bool isOwned() const {
        return _sharedBuffer != nullptr;
    }
    const SharedBSONBuffer* sharedBuffer() const {
        return _sharedBuffer;
    }

    BSONElement firstElement() const {
        return BSONElement(_bytes + 4);
    }

    // The first top-level element named exactly name (no dotted paths), or EOO.
    BSONElement getField(StringData name) const;
    // getField; its value when an Object or Array, else the empty document.
    BSONObj getObjectField(StringData name) const;
    bool hasFieldNamed(StringData name) const {
        return !getField(name).eoo();
    }
    int nFields() const;

    // A number truncated to int32, else (missing, not a number, out of
    // range) -2147483648.
    int intFieldOrMin(StringData name) const;
    // The byte of a Bool field; false for anything else.
    bool boolFieldOrFalse(StringData name) const;

    // A new owned copy of the bytes.
    BSONObj copy() const;
    // Another reference when owned, else a copy.
    BSONObj getOwned() const;

    // Raises massert 10334 for the size word at bytes.
    [[noreturn]] static void failInvalidSize(const char* bytes);

    // The canonical order of documents: field by field in stored order, each
    // position reversed where the key pattern's field is negative (an empty
    // pattern: all ascending) or where the Ordering's bit is set. The pattern
    // must have a field for each position compared.
    int woCompare(const BSONObj& other, const BSONObj& keyPattern = BSONObj(),
                  bool considerFieldName = true) const;
    int woCompare(const BSONObj& other, const Ordering& ordering, bool considerFieldName = true) const;

    // Compares by the fields the sort key names (as dotted paths when
    // useDotted), a missing field counting as null; uassert 10060 for an empty
    // sort key.
    int woSortOrder(const BSONObj& other, const BSONObj& sortKey, bool useDotted = false) const;

    bool binaryEqual(const BSONObj& other) const;
    // Element by element with field names.
    bool equal(const BSONObj& other) const;
    bool isElementPrefixOf(const BSONObj& other) const;
    bool isFieldNamePrefixOf(const BSONObj& other) const;
    bool hasSameFieldNames(const BSONObj& other) const;

    // The debug text, checking the bytes on the way: a corrupt document fails
    // with an assertion instead of being read past its end. Into a builder,
    // the text written before a failure stays there.
    void toString(StringBuilder& s, bool isArray = false, bool full = false, int depth = 0) const;
    std::string toString(bool isArray = false, bool full = false) const;

    // The JSON text in one of the three formats.
    std::string jsonString(JsonFormat format = Extended, int pretty = 0) const;

    // One log message with a line per byte: offset, value, and the character
    // for 'A' to 'z'.
    void logHexDump() const;

    // The value at a dotted path through embedded documents and arrays, or EOO.
    BSONElement getFieldByDottedPath(StringData path) const;
    // The value at a dotted path through embedded documents, stopping at the
    // first array, or EOO; path is left at what follows the consumed part
    // (the end, or the rest below the array).
    BSONElement getFieldDottedUntilArray(const char*& path) const;
    // For each pattern field, the value at its name as a dotted path, under
    // that name; a missing one is null when fillWithNull, else left out.
    BSONObj extractFields(const BSONObj& pattern, bool fillWithNull = false) const;
    // The fields extractFields answers, appended to builder, which the
    // caller finishes: a caller that keeps one buffer for many documents
    // makes no allocation per document.
    void appendExtractedFields(BSONObjBuilder& builder, const BSONObj& pattern, bool fillWithNull = false) const;

    // Whether the document's field names may be stored: no '$' name but a
    // leading database reference ($ref, $id, optional $db), no '.' in a name,
    // and with root no RegEx, Array or Undefined _id; with deep, embedded
    // documents, arrays and code scopes are checked too (with root clear).
    // The reason names the first offending field.
    Status okForStorage(bool root, bool deep) const;
    Status okForStorage(bool deep) const {
        return okForStorage(false, deep);
    }
    bool okForStorage() const {
        return okForStorage(false, true).isOK();
    }

    // Whether validateBSON accepts the bytes.
    bool valid() const;
    // The MD5 digest of the whole document in 32 lower-case hex digits.
    std::string md5Hex() const;

    // Every value the dotted path reaches, through arrays too; the elements
    // of an array at the end of the path with expandLastArray, else the
    // array itself. Nothing is added for a path that reaches nothing.
    void getFieldsDotted(StringData path, std::set<BSONElement, BSONElementCmpWithoutField>& values,
                         bool expandLastArray = true) const;
    void getFieldsDotted(StringData path, std::multiset<BSONElement, BSONElementCmpWithoutField>& values,
                         bool expandLastArray = true) const;
    // The element at the position of name within the key pattern, or EOO.
    BSONElement getFieldByKeyPatternPosition(StringData name, const BSONObj& keyPattern) const;
    // Inserts every top-level name; the number of fields, duplicates counted.
    int collectFieldNames(std::set<std::string>& names) const;
    // The names are "0", "1", "2", ... in order (true for no fields).
    bool hasArrayFieldNames() const;
    // For each pattern field, the top-level field of that name under the
    // empty name (an index key's shape); missing ones are left out.
    BSONObj extractTopLevelValues(const BSONObj& pattern) const;
    // The fields whose names the filter has (inFilter) or has not.
    BSONObj filterTopLevelFields(const BSONObj& filter, bool inFilter) const;
    // Makes this empty, non-owning document the fields of source that names
    // holds, plus its _id; returns how many named fields were taken.
    int takeFieldsFrom(const BSONObj& source, const std::set<std::string>& names);
    // The leading elements renamed after the fields of names, the rest kept.
    BSONObj renameLeadingFields(const BSONObj& names) const;
    // MinKey and MaxKey values shown as { $minElement: 1 } / { $maxElement: 1 }.
    BSONObj readableMinMaxKeys() const;

private:
    void checkSize() const {
        if (!hasValidSize()) [[unlikely]]
            failInvalidSize(_bytes);
    }
    void releaseBuffer() {
        if (_sharedBuffer) {
            _sharedBuffer->release();
            _sharedBuffer = nullptr;
        }
    }

    const char* _bytes;
    SharedBSONBuffer* _sharedBuffer;
};

// A document that holds an array ("0", "1", ... as field names): a distinct
// type so that typed extraction can ask for an array rather than an object.
class BSONArray : public BSONObj {
public:
    BSONArray() = default;
    explicit BSONArray(const BSONObj& array) : BSONObj(array) {}
};

// A forward iterator over a document's elements; it does not keep the
// document alive.
class BSONObjIterator {
public:
    explicit BSONObjIterator(const BSONObj& obj) {
        const int size = obj.objsize();
        if (size == 0) {
            _pos = _theend = nullptr;
        } else {
            _pos = obj.bytes() + 4;
            _theend = obj.bytes() + size - 1;
        }
    }

    // An element other than the end marker remains.
    bool hasMore() const {
        return _pos < _theend;
    }
    bool hasMoreOrEnd() const {
        return _pos <= _theend;
    }

    // The next element, the end marker included. With checkEnd the step reads
    // nothing past the document's last byte: the field name must end inside
    // it (uassert 10333), the size must be positive (massert 16446) and must
    // not pass the end (massert 10330).
    BSONElement next(bool checkEnd = false);

private:
    BSONElement nextBounded();

    const char* _pos;
    const char* _theend;  // the document's last byte, its end marker
};

// The document's debug text, not as an array, not in full: what a log
// statement shows for it.
std::ostream& operator<<(std::ostream& stream, const BSONObj& object);

inline BSONElement BSONObjIterator::next(bool checkEnd) {
    if (checkEnd)
        return nextBounded();
    verify(_pos <= _theend);
    const BSONElement e(_pos);
    const int size = e.size();
    _pos += size;
    // Made afresh from the two sizes: e itself would be read back as one word
    // just after size() stored its halves apart, a stall on every step.
    return BSONElement(e.rawdata(), e.fieldNameBytes(), size, BSONElement::MeasuredTag{});
}

}  // namespace telvo
