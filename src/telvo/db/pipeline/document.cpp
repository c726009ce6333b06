/*
 * Stores a document's fields in one malloc block: entries packed one after another from the front,
 * then a table of hash buckets at _bufferEnd. Entries refer to each other by byte offset, so the
 * block can be copied or moved without rewriting links. Document reads a shared, reference-counted
 * storage; EditableDocument changes it and clones it first when someone else holds a reference. A
 * field whose value is missing keeps its entry and can be found by name, but the plain iterator
 * skips it, so it does not show in size, comparison or output.
 */
#include "telvo/db/pipeline/document.h"

#include <cstdlib>
#include <murmurhash.h>
#include <new>
#include <ostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/buf_reader.h"

namespace telvo {

namespace {

// Limits both a single name and the capacity grow may choose, which keeps the 32-bit offset
// arithmetic from overflowing.
constexpr std::uint32_t kDocumentMaxBytes = 64 * 1024 * 1024;
constexpr std::uint32_t kDocumentMinCapacity = 128;
constexpr std::uint32_t kDocumentEntryHead = sizeof(FieldEntry);
constexpr std::size_t kDocumentStorageOwnSize = 56;

std::uint32_t readDocumentWord(const char* at) {
    std::uint32_t word;
    // The copy avoids any demand on the alignment or the type of the bytes at this address.
    std::memcpy(&word, at, sizeof(word));
    return word;
}

void writeDocumentWord(char* at, std::uint32_t word) {
    std::memcpy(at, &word, sizeof(word));
}

void hashDocumentNameByte(std::uint64_t& seed, signed char c) {
    // The byte is sign-extended first, so 0xFF enters as a 64-bit word of all ones. Reading it as
    // unsigned would change the hash of names with bytes above 0x7F.
    seed ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(c)) + 0x9E3779B9 + (seed << 6) + (seed >> 2);
}

}  // namespace

DocumentStorage::~DocumentStorage() {
    if (!_buffer)
        return;
    // Visits missing values too, because each entry was constructed in place and free runs no
    // destructors.
    for (Iterator it = iteratorAll(); !it.atEnd(); it.advance()) {
        FieldEntry& entry = const_cast<FieldEntry&>(it.entry());
        Value::releaseHeld(entry.val);
        entry.~FieldEntry();
    }
    std::free(_buffer);
}

const DocumentStorage& DocumentStorage::emptyDoc() {
    // Held by pointer and not deleted, so documents without storage of their own can still read it
    // while the program shuts down.
    static const DocumentStorage* const empty = new DocumentStorage();
    return *empty;
}

std::uint32_t DocumentStorage::entrySize(std::uint32_t nameLen) const {
    // Counts the name's closing zero byte and rounds up to a multiple of 8, so that the next entry
    // starts aligned: 29 bytes take 32, and 32 stay 32.
    return (kDocumentEntryHead + nameLen + 1 + 7) & ~std::uint32_t(7);
}

// A position is a byte offset into the buffer, not the field's ordinal. It stays valid when the
// buffer grows and in a clone, since entries keep their offsets in both.
const FieldEntry& DocumentStorage::getField(Position pos) const {
    verify(pos.found());
    return *std::launder(reinterpret_cast<const FieldEntry*>(entryAddress(pos.index)));
}

Value& DocumentStorage::getValue(Position pos) {
    return const_cast<FieldEntry&>(getField(pos)).val;
}

StringData DocumentStorage::nameAt(Position pos) const {
    const FieldEntry& entry = getField(pos);
    return StringData(entryAddress(pos.index) + kDocumentEntryHead, entry.nameLen);
}

std::size_t DocumentStorage::allocatedBytes() const {
    if (!_buffer)
        return 0;
    // The entry area includes its unused tail; each bucket of the table takes 4 bytes. Together
    // they are the exact size of the allocation, which clone relies on.
    return static_cast<std::size_t>(_bufferEnd - _buffer) + (std::size_t(_hashTabMask) + 1) * 4;
}

std::uint32_t DocumentStorage::bucketOf(StringData name) const {
    std::uint32_t hash = 0;
    lmmh_x86_32(name.rawData(), static_cast<unsigned int>(name.size()), 0, &hash);
    // The bucket count is a power of two and the mask is one less, so the mask picks a valid
    // bucket.
    return hash & _hashTabMask;
}

std::uint32_t DocumentStorage::slot(std::uint32_t bucket) const {
    return readDocumentWord(_bufferEnd + bucket * 4);
}

void DocumentStorage::setSlot(std::uint32_t bucket, std::uint32_t value) {
    writeDocumentWord(_bufferEnd + bucket * 4, value);
}

// Adds the entry at the tail of its bucket's chain. For a repeated name the earliest entry is
// therefore found first, just as in the linear scan for small documents.
void DocumentStorage::linkIntoBucket(Position pos) {
    verify(pos.found());
    FieldEntry& entry = const_cast<FieldEntry&>(getField(pos));
    // Clears a link left from an earlier table. During a rebuild only entries already relinked can
    // be reached from the buckets, so stale links of later entries are not followed.
    entry.nextCollision = Position::kNotFound;
    const std::uint32_t bucket = bucketOf(nameAt(pos));
    std::uint32_t at = slot(bucket);
    if (at == Position::kNotFound) {
        setSlot(bucket, pos.index);
        return;
    }
    while (true) {
        FieldEntry& chained = const_cast<FieldEntry&>(getField(Position(at)));
        if (chained.nextCollision == Position::kNotFound) {
            chained.nextCollision = pos.index;
            return;
        }
        at = chained.nextCollision;
    }
}

void DocumentStorage::rebuildHashTable() {
    for (std::uint32_t bucket = 0; bucket <= _hashTabMask; ++bucket)
        setSlot(bucket, Position::kNotFound);
    // Fields with missing values are linked as well, so that getOrAppendField reuses their entry
    // instead of adding a second one.
    for (Iterator it = iteratorAll(); !it.atEnd(); it.advance())
        linkIntoBucket(it.position());
}

Position DocumentStorage::findField(StringData name) const {
    // Below four fields the table has not been filled and its slots hold no usable offsets, so the
    // entries are compared one by one.
    if (_numFields < 4) {
        for (Iterator it = iteratorAll(); !it.atEnd(); it.advance()) {
            if (it.name() == name)
                return it.position();
        }
        return Position();
    }
    std::uint32_t at = slot(bucketOf(name));
    while (at != Position::kNotFound) {
        if (nameAt(Position(at)) == name)
            return Position(at);
        at = getField(Position(at)).nextCollision;
    }
    return Position();
}

// Writes a new entry at the end without looking for an existing one of the same name. The returned
// reference points into the buffer and is invalid once a later append makes it grow.
Value& DocumentStorage::appendField(StringData name) {
    const std::uint32_t nameLen = static_cast<std::uint32_t>(name.size());
    // Checked before the entry size is computed, so that adding a long name to _usedBytes cannot
    // wrap around in 32 bits.
    uassert(16490, "Tried to make oversized document", nameLen < kDocumentMaxBytes);
    const Position pos(_usedBytes);
    const std::uint32_t newUsed = _usedBytes + entrySize(nameLen);
    if (!_buffer || newUsed > static_cast<std::uint32_t>(_bufferEnd - _buffer))
        grow(newUsed);
    _usedBytes = newUsed;
    // The address is taken after a possible grow, which replaces the buffer; the offset in pos was
    // fixed before and still holds.
    char* at = entryAddress(pos.index);
    FieldEntry* entry = new (at) FieldEntry{Value(), Position::kNotFound, static_cast<std::int32_t>(nameLen)};
    if (nameLen != 0)
        std::memcpy(at + kDocumentEntryHead, name.rawData(), nameLen);
    // Clears the closing zero byte and the padding, 1 to 8 bytes in all.
    std::memset(at + kDocumentEntryHead + nameLen, 0, entrySize(nameLen) - kDocumentEntryHead - nameLen);
    if (at + entrySize(nameLen) != _buffer + _usedBytes)
        fassertFailed(16486);
    ++_numFields;
    // The fourth field builds the table for all four at once; from the fifth on, each new field
    // links only itself.
    if (_numFields > 4)
        linkIntoBucket(pos);
    else if (_numFields == 4)
        rebuildHashTable();
    return entry->val;
}

Value& DocumentStorage::getOrAppendField(StringData name) {
    const Position pos = findField(name);
    if (pos.found())
        return getValue(pos);
    return appendField(name);
}

// Moves the entries to a larger buffer, or allocates the first one. The bucket count doubles until
// it is at least 8 and at least twice the number of fields: 5 fields with 8 buckets need 10, so
// the table gets 16.
void DocumentStorage::grow(std::uint32_t neededBytes) {
    const bool needRebuild = std::uint64_t(_numFields) * 2 > std::uint64_t(_hashTabMask) + 1;
    std::uint32_t mask = _hashTabMask;
    while (std::uint64_t(_numFields) * 2 > std::uint64_t(mask) + 1 || mask + 1 < 8)
        mask = mask * 2 + 1;
    // Entries and table share the capacity. For 100 bytes of entries and 8 buckets, 132 bytes are
    // wanted, so the capacity doubles from 128 to 256, and 224 of them are left for entries.
    const std::uint64_t wanted = std::uint64_t(neededBytes) + (std::uint64_t(mask) + 1) * 4;
    std::uint64_t capacity = kDocumentMinCapacity;
    while (capacity < wanted)
        capacity *= 2;
    uassert(16490, "Tried to make oversized document", capacity <= kDocumentMaxBytes);

    char* fresh = static_cast<char*>(std::malloc(capacity));
    if (!fresh)
        throw std::bad_alloc();
    char* freshEnd = fresh + capacity - (std::uint64_t(mask) + 1) * 4;
    if (_buffer) {
        // The entries move byte for byte (names, links, padding); each value
        // is moved by its own constructor so that its lifetime is the new
        // buffer's.
        std::memcpy(fresh, _buffer, _usedBytes);
        for (Iterator it = iteratorAll(); !it.atEnd(); it.advance()) {
            FieldEntry& old = const_cast<FieldEntry&>(it.entry());
            new (fresh + it.position().index) FieldEntry{std::move(old.val), old.nextCollision, old.nameLen};
            old.~FieldEntry();
        }
        const std::uint32_t oldMask = _hashTabMask;
        // Buckets hold offsets, which the move does not change, so a table of the same size can be
        // copied as it is.
        if (_numFields >= 4 && !needRebuild && mask == oldMask)
            std::memcpy(freshEnd, _bufferEnd, (std::size_t(mask) + 1) * 4);
        std::free(_buffer);
        _buffer = fresh;
        _bufferEnd = freshEnd;
        _hashTabMask = mask;
        // Has to follow the assignments above, because the rebuild reads entries and writes slots
        // through the members.
        if (_numFields >= 4 && (needRebuild || mask != oldMask))
            rebuildHashTable();
        return;
    }
    // On the first allocation the table stays unfilled; appendField builds it when the fourth
    // field arrives.
    _buffer = fresh;
    _bufferEnd = freshEnd;
    _hashTabMask = mask;
}

// Allocates for an expected number of fields, and only while there is no buffer yet. The number is
// an estimate, not a limit: appendField still grows the buffer when the entries need more room.
void DocumentStorage::reserveFields(std::size_t expectedFields) {
    if (_buffer)
        fassertFailed(16487);
    std::uint32_t buckets = 8;
    while (buckets < expectedFields && buckets < (1u << 30))
        buckets *= 2;
    // Reckons 32 bytes for each entry and one entry to spare: 10 expected fields get 352 bytes for
    // entries and 16 buckets.
    const std::uint64_t entryBytes = (std::uint64_t(expectedFields) + 1) * 32;
    uassert(16491, "Tried to make oversized document", entryBytes <= kDocumentMaxBytes);
    _buffer = static_cast<char*>(std::malloc(entryBytes + std::uint64_t(buckets) * 4));
    if (!_buffer)
        throw std::bad_alloc();
    _bufferEnd = _buffer + entryBytes;
    _hashTabMask = buckets - 1;
}

// Copies the buffer with its layout unchanged, so positions found in the original also fit the
// copy. The copy is shallow: nested documents stay shared until one of them is edited.
boost::intrusive_ptr<DocumentStorage> DocumentStorage::clone() const {
    boost::intrusive_ptr<DocumentStorage> copy(new DocumentStorage());
    if (_buffer) {
        const std::size_t bytes = allocatedBytes();
        char* fresh = static_cast<char*>(std::malloc(bytes));
        if (!fresh)
            throw std::bad_alloc();
        std::memcpy(fresh, _buffer, bytes);
        copy->_buffer = fresh;
        copy->_bufferEnd = fresh + (_bufferEnd - _buffer);
        copy->_usedBytes = _usedBytes;
        copy->_hashTabMask = _hashTabMask;
        // Each value is constructed anew over its copied bytes, which takes
        // its reference to a shared payload.
        for (Iterator it = iteratorAll(); !it.atEnd(); it.advance()) {
            const FieldEntry& entry = it.entry();
            new (fresh + it.position().index) FieldEntry{entry.val, entry.nextCollision, entry.nameLen};
            // Counted as entries are constructed; iteratorAll visits every one, so the count ends
            // equal to the original's.
            ++copy->_numFields;
        }
    }
    // Outside the buffer check, because a document without any fields can still carry a score.
    copy->_hasTextScore = _hasTextScore;
    copy->_textScore = _textScore;
    return copy;
}

// The end offset is taken once, so fields appended later are not visited. Missing values at the
// front are skipped here, which lets the first entry be read without an advance.
DocumentStorage::Iterator::Iterator(const DocumentStorage* storage, bool includeMissing)
    : _storage(storage), _pos(0), _end(storage->_usedBytes), _includeMissing(includeMissing) {
    skipMissing();
}

void DocumentStorage::Iterator::advance() {
    _pos += _storage->entrySize(static_cast<std::uint32_t>(entry().nameLen));
    skipMissing();
}

void DocumentStorage::Iterator::skipMissing() {
    if (_includeMissing)
        return;
    while (!atEnd() && entry().val.missing())
        _pos += _storage->entrySize(static_cast<std::uint32_t>(entry().nameLen));
}

Document::Document(const BSONObj& object) {
    // Counts this object against the nesting limit until the constructor returns, which bounds the
    // recursion into embedded values.
    const ValueNestingLevel level;
    EditableDocument builder(static_cast<std::size_t>(object.nFields()));
    for (BSONObjIterator it(object); it.hasMore();) {
        const BSONElement element = it.next();
        builder.addField(element.fieldNameSlice(), Value(element));
    }
    *this = builder.freeze();
}

Document Document::fromBsonWithMetadata(const BSONObj& object) {
    const ValueNestingLevel level;
    EditableDocument builder;
    for (BSONObjIterator it(object); it.hasMore();) {
        const BSONElement element = it.next();
        // The test of the first character is a cheap filter before the full name comparison. The
        // score becomes metadata here, whereas the constructor from BSON keeps such an element as
        // an ordinary field.
        if (element.fieldName()[0] == '$' && element.fieldNameSlice() == metaFieldTextScore) {
            builder.setTextScore(element.checkType(NumberDouble).numberDouble());
            continue;
        }
        builder.addField(element.fieldNameSlice(), Value(element));
    }
    return builder.freeze();
}

Value Document::getField(StringData name) const {
    const Position pos = positionOf(name);
    // A name that does not occur and a field whose value is missing give the caller the same
    // result.
    return pos.found() ? storage().getField(pos).val : Value();
}

Value Document::getField(Position pos) const {
    return storage().getField(pos).val;
}

// Follows the path through embedded documents only; an array on the way gives missing. The
// position of each level found is appended to positions, so after a failed lookup it holds those
// of the levels that were reached.
Value Document::getNestedField(const FieldPath& path, std::vector<Position>* positions) const {
    if (path.getPathLength() == 0)
        fassertFailed(16489);
    Document current = *this;
    for (std::size_t level = 0;; ++level) {
        const Position pos = current.positionOf(path.getFieldName(level));
        if (!pos.found())
            return Value();
        if (positions)
            positions->push_back(pos);
        Value value = current.getField(pos);
        if (level + 1 == path.getPathLength())
            return value;
        if (value.getType() != Object)
            return Value();
        current = value.getDocument();
    }
}

// Walks all entries on each call, since the stored field count also includes missing values.
std::size_t Document::size() const {
    std::size_t count = 0;
    for (DocumentStorage::Iterator it = storage().iterator(); !it.atEnd(); it.advance())
        ++count;
    return count;
}

bool Document::empty() const {
    return storage().iterator().atEnd();
}

std::size_t Document::getApproximateSize() const {
    if (!_storage)
        return 0;
    const ValueNestingLevel level;
    std::size_t size = kDocumentStorageOwnSize + storage().allocatedBytes();
    // The Value object itself lies inside the buffer and is already counted there, so its size is
    // taken off each value's estimate.
    for (DocumentStorage::Iterator it = storage().iterator(); !it.atEnd(); it.advance())
        size += static_cast<std::size_t>(it.entry().val.getApproximateSize()) - sizeof(Value);
    return size;
}

// Compares field by field in stored order, the name before the value. {a: 2} sorts before {b: 1},
// {a: 1} sorts before {a: 1, b: 1}, and the same fields in another order are not equal.
int Document::compare(const Document& lhs, const Document& rhs) {
    const ValueNestingLevel level;
    DocumentStorage::Iterator left = lhs.storage().iterator();
    DocumentStorage::Iterator right = rhs.storage().iterator();
    while (true) {
        if (left.atEnd())
            return right.atEnd() ? 0 : -1;
        if (right.atEnd())
            return 1;
        const int nameCmp = left.name().compare(right.name());
        if (nameCmp != 0)
            return nameCmp < 0 ? -1 : 1;
        const int valueCmp = Value::compare(left.entry().val, right.entry().val);
        if (valueCmp != 0)
            return valueCmp;
        left.advance();
        right.advance();
    }
}

// Mixes in names and values in stored order and skips missing values, the same view of the
// document that compare uses.
void Document::hashCombine(std::uint64_t& seed) const {
    const ValueNestingLevel level;
    for (DocumentStorage::Iterator it = storage().iterator(); !it.atEnd(); it.advance()) {
        const StringData name = it.name();
        for (std::size_t i = 0; i < name.size(); ++i)
            hashDocumentNameByte(seed, static_cast<signed char>(name.rawData()[i]));
        it.entry().val.hashCombine(seed);
    }
}

// Appends the fields to the caller's builder and leaves it open, so the caller can add more, as
// toBsonWithMetadata does with the score.
void Document::toBson(BSONObjBuilder& builder) const {
    const ValueNestingLevel level;
    for (DocumentStorage::Iterator it = storage().iterator(); !it.atEnd(); it.advance())
        it.entry().val.addToBsonObj(builder, it.name());
}

BSONObj Document::toBson() const {
    BSONObjBuilder builder(512);
    toBson(builder);
    return builder.obj();
}

BSONObj Document::toBsonWithMetadata() const {
    BSONObjBuilder builder(512);
    toBson(builder);
    if (hasTextScore())
        builder.append(metaFieldTextScore, getTextScore());
    return builder.obj();
}

std::string Document::toString() const {
    // The unchecked level reports excessive depth instead of throwing, so printing a document that
    // is too deep ends in "..." rather than an error.
    const ValueNestingLevel level{ValueNestingLevel::Unchecked()};
    if (level.tooDeep())
        return "...";
    DocumentStorage::Iterator it = storage().iterator();
    if (it.atEnd())
        return "{}";
    std::string text = "{";
    bool first = true;
    for (; !it.atEnd(); it.advance()) {
        if (!first)
            text += ", ";
        first = false;
        text.append(it.name().rawData(), it.name().size());
        text += ": ";
        text += it.entry().val.toString();
    }
    text += "}";
    return text;
}

std::ostream& operator<<(std::ostream& out, const Document& document) {
    return out << document.toString();
}

// Writes the field count, then each name and value, then a flag byte, followed by the score if the
// flag is 1. deserializeForSorter reads in this same order, so the two must change together.
void Document::serializeForSorter(BufBuilder& buf) const {
    const ValueNestingLevel level;
    // size() and the loop both skip missing values; otherwise the count would not match the fields
    // that follow.
    buf.putNumber(static_cast<int>(size()));
    for (DocumentStorage::Iterator it = storage().iterator(); !it.atEnd(); it.advance()) {
        buf.putString(it.name());
        it.entry().val.serializeForSorter(buf);
    }
    if (hasTextScore()) {
        buf.putNumber(char(1));
        buf.putNumber(getTextScore());
    } else {
        buf.putNumber(char(0));
    }
}

Document Document::deserializeForSorter(BufReader& reader, const Value::SorterDeserializeSettings& settings) {
    const ValueNestingLevel level;
    // Checked before it sizes the builder's reservation: with 10 bytes left, a count of 5 passes
    // and 6 is refused.
    const int count = reader.read<int>();
    // Every field takes at least a name's zero byte and a type byte: a count
    // the buffer cannot hold is a damaged record.
    if (count < 0 || static_cast<std::size_t>(count) > reader.remaining() / 2)
        throw BufReader::eof();
    EditableDocument builder(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const StringData name = reader.readCStr();
        builder.addField(name, Value::deserializeForSorter(reader, settings));
    }
    if (reader.read<char>() != 0)
        builder.setTextScore(reader.read<double>());
    return builder.freeze();
}

EditableDocument::EditableDocument(std::size_t expectedFields) {
    // Without an expected count nothing is allocated here; the first call of storage() creates the
    // storage.
    if (expectedFields != 0) {
        boost::intrusive_ptr<DocumentStorage> fresh(new DocumentStorage());
        fresh->reserveFields(expectedFields);
        _own = fresh;
    }
}

// Returns storage that may be written to. If this editor's slot or own pointer holds the one
// reference, it is edited in place; otherwise a clone takes its place and the other holders keep
// the old contents. Each edit has to go through here, or it would show up in documents already
// handed out.
DocumentStorage& EditableDocument::storage() {
    if (_slot) {
        const DocumentStorage* held = _slot->storage().documentStorage();
        if (held && held->refCount() == 1)
            return const_cast<DocumentStorage&>(*held);
        boost::intrusive_ptr<DocumentStorage> fresh = held ? held->clone() : new DocumentStorage();
        *_slot = Value(Document(fresh.get()));
        // The slot now holds a reference as well, so the storage outlives the local pointer, and
        // the next call finds a count of 1.
        return *fresh;
    }
    if (_own && _own->refCount() == 1)
        return const_cast<DocumentStorage&>(*_own);
    boost::intrusive_ptr<DocumentStorage> fresh = _own ? _own->clone() : new DocumentStorage();
    _own = fresh;
    return *fresh;
}

// Shares the current storage without copying. While the returned document lives the count is above
// 1, so the next edit clones first and the returned document does not change.
Document EditableDocument::peek() const {
    if (_slot)
        return Document(_slot->storage().documentStorage());
    return Document(_own.get());
}

Document EditableDocument::freeze() {
    if (_slot) {
        Document frozen(_slot->storage().documentStorage());
        // Detaches the editor from the slot, so later edits through it no longer reach the parent
        // document.
        _slot = nullptr;
        return frozen;
    }
    // Hands over the reference without a copy and leaves the editor empty.
    return Document(std::move(_own));
}

// Finds or creates each level of the path. A value on the way that is not a document is replaced
// by an empty one, so asking for a.b in {a: 5} discards the 5.
EditableValue EditableDocument::getNestedField(const FieldPath& path) {
    if (path.getPathLength() == 0)
        fassertFailed(16601);
    Value* slot = &storage().getOrAppendField(path.getFieldName(0));
    for (std::size_t level = 1; level < path.getPathLength(); ++level) {
        // Cloning a parent adds a reference to each nested document, so a shared child is cloned
        // in turn at its own level. Only the documents along the path are copied.
        EditableDocument nested = EditableValue(*slot).getDocument();
        slot = &nested.storage().getOrAppendField(path.getFieldName(level));
    }
    return EditableValue(*slot);
}

// Takes positions that Document::getNestedField collected from this document or from one it shares
// storage with. Cloning on the way down is harmless, as offsets stay the same.
EditableValue EditableDocument::getNestedField(const std::vector<Position>& positions) {
    if (positions.empty())
        fassertFailed(16488);
    Value* slot = &storage().getValue(positions[0]);
    for (std::size_t level = 1; level < positions.size(); ++level) {
        EditableDocument nested = EditableValue(*slot).getDocument();
        slot = &nested.storage().getValue(positions[level]);
    }
    return EditableValue(*slot);
}

EditableDocument EditableValue::getDocument() {
    // An Object value may have no storage behind it, so it is given a fresh one just like a value
    // of another type.
    if (_slot->getType() != Object || !_slot->storage().documentStorage()) {
        boost::intrusive_ptr<DocumentStorage> fresh(new DocumentStorage());
        *_slot = Value(Document(fresh.get()));
    }
    return EditableDocument(*_slot);
}

DocumentStream& DocumentStream::operator<<(StringData text) {
    // Text is a name or a value depending on its turn: in a << "x" sequence the first string names
    // the field and the second becomes its value.
    if (!_haveName) {
        _name.assign(text.rawData(), text.size());
        _haveName = true;
        return *this;
    }
    return *this << Value(text);
}

DocumentStream& DocumentStream::operator<<(const Value& value) {
    // A value that is not text needs a name before it; two such values in a row stop here.
    verify(_haveName);
    _builder.getField(_name) = value;
    _haveName = false;
    return *this;
}

}  // namespace telvo
