// IndexDescriptor: the parsed, immutable form of one index spec document
// (the document stored in "<db>.system.indexes"): key pattern, name,
// namespaces, flags and version. The descriptor does not validate the spec;
// the index-creation rules do that before a descriptor of a new index is
// made.
//
// A descriptor lives inside its IndexCatalogEntry (which sets the entry hint)
// or, briefly, on the stack of code that needs a spec's names. Read under at
// least the database's read lock; never changed after construction. Every
// accessor of the documents and names first checks the magic number.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Collection;
class IndexCatalogEntry;

class IndexDescriptor {
public:
    static constexpr int kMagicAlive = 123987;
    static constexpr int kMagicDestroyed = 555;

    // spec is copied; its "key", "name" and "ns" are read as they are.
    IndexDescriptor(Collection* collection, const BSONObj& spec);
    ~IndexDescriptor();

    IndexDescriptor(const IndexDescriptor&) = delete;
    IndexDescriptor& operator=(const IndexDescriptor&) = delete;

    const BSONObj& keyPattern() const {
        checkMagic();
        return _keyPattern;
    }
    const std::string& indexName() const {
        checkMagic();
        return _indexName;
    }
    // The collection's full namespace.
    const std::string& parentNS() const {
        checkMagic();
        return _parentNS;
    }
    // parentNS + ".$" + indexName.
    const std::string& indexNamespace() const {
        checkMagic();
        return _indexNamespace;
    }
    const BSONObj& infoObj() const {
        checkMagic();
        return _infoObj;
    }
    int getNumFields() const {
        return _numFields;
    }
    bool isIdIndex() const {
        return _isIdIndex;
    }
    bool unique() const {
        return _unique;
    }
    bool isSparse() const {
        return _sparse;
    }
    bool dropDups() const {
        return _dropDups;
    }
    // The spec's "v" as a 32-bit integer; 0 when missing or not a number.
    int version() const {
        return _version;
    }

    Collection* getCollection() const {
        return _collection;
    }

    // Asks the owning collection's index catalog.
    bool isMultikey() const;

    // The text form of the spec document.
    std::string toString() const;

    // Logs "uh oh: " with the address and the magic and fails a verify when
    // the descriptor is not alive.
    void checkMagic() const;

    // The pattern's only field is "_id" with a number that reads, as a 32-bit
    // integer, as 1 or -1.
    static bool isIdPattern(const BSONObj& pattern);

    // What a descriptor of spec would hold of its key pattern, names and
    // version, as views of spec's bytes (which the caller keeps unchanged
    // while it uses them): for a check of many stored specs that needs no
    // copy of them and no index namespace put together.
    struct StoredSpecView {
        BSONObj keyPattern;
        // The names as the descriptor reads them: C texts, ending at the
        // first NUL byte.
        StringData indexName;
        StringData parentNS;
        int version;
        // Whether the key pattern is that of an _id index; false when the
        // caller did not ask.
        bool isIdIndex;
        // The spec's "name" element as getField finds it (EOO when it has
        // none), for the checks of the stored name.
        BSONElement nameField;
    };
    // readIdPattern false leaves isIdIndex false, for a caller that knows
    // the collection has its _id index already.
    static StoredSpecView viewStoredSpec(const BSONObj& spec, bool readIdPattern = true);

private:
    friend class IndexCatalogEntry;
    friend class IndexEntryList;

    // The spec's fields that the descriptor reads, found in one pass.
    struct SpecFields;
    IndexDescriptor(Collection* collection, const BSONObj& spec, const SpecFields& fields);

    int _magic;
    Collection* const _collection;
    const BSONObj _infoObj;
    const int _numFields;
    const BSONObj _keyPattern;
    const std::string _indexName;
    const std::string _parentNS;
    const std::string _indexNamespace;
    const bool _isIdIndex;
    const bool _sparse;
    const bool _dropDups;
    const bool _unique;
    const int _version;
    // The entry that owns this descriptor; set and cleared by the entry.
    IndexCatalogEntry* _entryHint = nullptr;
};

}  // namespace telvo
