// Documents of the aggregation framework.
//
// A Document is a cheap-to-copy, immutable handle on one reference-counted
// DocumentStorage holding the fields in insertion order (names may repeat).
// An EditableDocument builds or changes a document: it edits a private
// storage, cloning a shared one on the first change (copy on write), and
// freeze() hands the result over as a Document.
//
// One allocation per storage holds the entries (value, hash-chain link, name
// length, name and its zero byte, padded to 8 bytes) and, at its end, a hash
// table of the names, maintained from the 4th field on. A Position is an
// entry's byte offset; it stays valid across growth and clones, which keep
// the layout byte for byte.
//
// Documents nest within the limit of values (value.h), and the walks over
// them (comparison, hashing, output, text, the spill form) count their
// levels as the values' walks do.
//
// Document handles may be copied and read on several threads (counts are
// atomic and a shared storage is never written). An EditableDocument and its
// EditableValues belong to one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "telvo/db/pipeline/field_path.h"
#include "telvo/db/pipeline/value.h"

namespace telvo {

class BSONObjBuilder;

struct Position {
    static constexpr std::uint32_t kNotFound = 0xFFFFFFFF;
    Position() = default;
    explicit Position(std::uint32_t offset) : index(offset) {}
    bool found() const {
        return index != kNotFound;
    }
    bool operator==(const Position& other) const {
        return index == other.index;
    }
    std::uint32_t index = kNotFound;
};

// The fixed head of one entry; the name follows it in the buffer.
struct FieldEntry {
    Value val;
    std::uint32_t nextCollision;
    std::int32_t nameLen;
};
static_assert(sizeof(FieldEntry) == 24);

class DocumentStorage final : public RefCountable {
public:
    DocumentStorage() = default;
    ~DocumentStorage() override;

    // The shared all-zero storage that a null Document handle reads.
    static const DocumentStorage& emptyDoc();

    Position findField(StringData name) const;
    const FieldEntry& getField(Position pos) const;
    Value& getValue(Position pos);
    StringData nameAt(Position pos) const;
    // Appends an entry with a missing value; the slot lives until the next append.
    Value& appendField(StringData name);
    Value& getOrAppendField(StringData name);
    // The first allocation, for the expected number of fields.
    void reserveFields(std::size_t expectedFields);
    boost::intrusive_ptr<DocumentStorage> clone() const;

    // Positions of the entries in insertion order; with includeMissing false
    // the entries whose value is missing are skipped.
    class Iterator {
    public:
        Iterator(const DocumentStorage* storage, bool includeMissing);
        bool atEnd() const {
            return _pos >= _end;
        }
        void advance();
        Position position() const {
            return Position(_pos);
        }
        const FieldEntry& entry() const {
            return _storage->getField(position());
        }
        StringData name() const {
            return _storage->nameAt(position());
        }

    private:
        void skipMissing();
        const DocumentStorage* _storage;
        std::uint32_t _pos;
        std::uint32_t _end;
        bool _includeMissing;
    };
    Iterator iterator() const {
        return Iterator(this, false);
    }
    Iterator iteratorAll() const {
        return Iterator(this, true);
    }

    std::uint32_t fieldCount() const {
        return _numFields;
    }
    std::size_t allocatedBytes() const;
    bool hasTextScore() const {
        return _hasTextScore;
    }
    double getTextScore() const {
        return _textScore;
    }
    void setTextScore(double score) {
        _hasTextScore = true;
        _textScore = score;
    }

private:
    std::uint32_t entrySize(std::uint32_t nameLen) const;
    std::uint32_t bucketOf(StringData name) const;
    std::uint32_t slot(std::uint32_t bucket) const;
    void setSlot(std::uint32_t bucket, std::uint32_t value);
    void linkIntoBucket(Position pos);
    void rebuildHashTable();
    void grow(std::uint32_t neededBytes);
    char* entryAddress(std::uint32_t offset) const {
        return _buffer + offset;
    }

    char* _buffer = nullptr;
    char* _bufferEnd = nullptr;  // the end of the entry area; the table follows
    std::uint32_t _usedBytes = 0;
    std::uint32_t _numFields = 0;
    std::uint32_t _hashTabMask = 0;
    bool _hasTextScore = false;
    double _textScore = 0;
};

class Document {
public:
    // "$textScore": the name under which the text score travels in BSON.
    static constexpr StringData metaFieldTextScore = StringData("$textScore", 10);

    Document() = default;
    explicit Document(const DocumentStorage* storage) : _storage(storage) {}
    explicit Document(boost::intrusive_ptr<const DocumentStorage> storage) : _storage(std::move(storage)) {}
    // Both refuse documents and arrays nested deeper than
    // Value::kMaxNestingDepth with user assertion 17990.
    explicit Document(const BSONObj& object);
    static Document fromBsonWithMetadata(const BSONObj& object);

    Value getField(StringData name) const;
    Value getField(Position pos) const;
    Position positionOf(StringData name) const {
        return storage().findField(name);
    }
    Value getNestedField(const FieldPath& path, std::vector<Position>* positions = nullptr) const;

    std::size_t size() const;
    bool empty() const;
    std::size_t getApproximateSize() const;
    bool hasTextScore() const {
        return storage().hasTextScore();
    }
    double getTextScore() const {
        return storage().getTextScore();
    }

    // Negative, zero or positive; names decide before values.
    static int compare(const Document& lhs, const Document& rhs);
    void hashCombine(std::uint64_t& seed) const;

    void toBson(BSONObjBuilder& builder) const;
    BSONObj toBson() const;
    BSONObj toBsonWithMetadata() const;
    std::string toString() const;

    void serializeForSorter(BufBuilder& buf) const;
    static Document deserializeForSorter(BufReader& reader, const Value::SorterDeserializeSettings& settings);

    const DocumentStorage& storage() const {
        return _storage ? *_storage : DocumentStorage::emptyDoc();
    }
    const DocumentStorage* storagePtr() const {
        return _storage.get();
    }

private:
    friend class EditableDocument;
    boost::intrusive_ptr<const DocumentStorage> _storage;
};

inline bool operator==(const Document& lhs, const Document& rhs) {
    return Document::compare(lhs, rhs) == 0;
}
std::ostream& operator<<(std::ostream& out, const Document& document);

// The (name, value) pairs of a document whose value is not missing, in order.
class FieldIterator {
public:
    explicit FieldIterator(const Document& document)
        : _document(document), _it(_document.storage().iterator()) {}
    bool more() const {
        return !_it.atEnd();
    }
    std::pair<StringData, Value> next() {
        std::pair<StringData, Value> field(_it.name(), _it.entry().val);
        _it.advance();
        return field;
    }

private:
    Document _document;  // keeps the storage alive
    DocumentStorage::Iterator _it;
};

class EditableDocument;

// One value slot inside a storage being edited; valid until the next append
// to that storage.
class EditableValue {
public:
    explicit EditableValue(Value& slot) : _slot(&slot) {}
    EditableValue& operator=(const Value& value) {
        *_slot = value;
        return *this;
    }
    // Turns the slot into an Object (a new empty one unless it holds an
    // Object with a storage) and edits it in place.
    EditableDocument getDocument();

private:
    Value* _slot;
};

class EditableDocument {
public:
    EditableDocument() = default;
    // With a non-zero count, a new storage reserved for that many fields.
    explicit EditableDocument(std::size_t expectedFields);
    // Shares the document's storage until the first change.
    explicit EditableDocument(const Document& document) : _own(document._storage) {}
    EditableDocument(const EditableDocument&) = delete;
    EditableDocument& operator=(const EditableDocument&) = delete;

    void addField(StringData name, const Value& value) {
        storage().appendField(name) = value;
    }
    EditableValue getField(StringData name) {
        return EditableValue(storage().getOrAppendField(name));
    }
    EditableValue getField(Position pos) {
        return EditableValue(storage().getValue(pos));
    }
    EditableValue getNestedField(const FieldPath& path);
    EditableValue getNestedField(const std::vector<Position>& positions);
    void setNestedField(const FieldPath& path, const Value& value) {
        getNestedField(path) = value;
    }
    void setTextScore(double score) {
        storage().setTextScore(score);
    }

    // The current contents, without a copy; a copy of it keeps them when
    // the builder changes afterwards.
    Document peek() const;
    // Hands the storage over; the builder is left empty.
    Document freeze();

    // The storage to modify: created when absent, cloned when shared.
    DocumentStorage& storage();

private:
    friend class EditableValue;
    // Edits the storage held by an Object value in place.
    explicit EditableDocument(Value& objectSlot) : _slot(&objectSlot) {}

    boost::intrusive_ptr<const DocumentStorage> _own;  // used when _slot is null
    Value* _slot = nullptr;
};

// Builds a document from alternating names and values:
// (DocumentStream() << "a" << Value(1) << "b" << Value("x")).done().
class DocumentStream {
public:
    DocumentStream& operator<<(StringData text);
    DocumentStream& operator<<(const char* text) {
        return *this << StringData(text);
    }
    DocumentStream& operator<<(const std::string& text) {
        return *this << StringData(text);
    }
    DocumentStream& operator<<(const Value& value);
    template <typename T>
    DocumentStream& operator<<(const T& value) {
        return *this << Value(value);
    }
    Document done() {
        return _builder.freeze();
    }

private:
    std::string _name;
    bool _haveName = false;
    EditableDocument _builder;
};

}  // namespace telvo
