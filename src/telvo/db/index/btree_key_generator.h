// BtreeKeyGenerator: the rule that turns one document into the set of keys a
// B-tree index stores for it under the index's key pattern: how arrays fan
// out into several keys, what a missing field or an empty array is indexed
// as, which documents a sparse index leaves out and which documents cannot
// be indexed (two parallel arrays). BtreeKeyGeneratorV0 is the rule of index
// version 0, BtreeKeyGeneratorV1 that of version 1; the two differ on
// positional paths, scalars inside arrays and empty arrays, and the stored
// keys of each version depend on its exact behaviour.
//
// A key is a document with one element per pattern field, in pattern order,
// each under the empty field name.
//
// Ownership: the field-name strings belong to the index's key-pattern
// document, which must outlive the generator. The generator owns its lists
// and its null/Undefined documents; it does not change after construction
// except for the ring of recent key sizes that sizes new key buffers.
//
// Thread-safety: getKeys may be called from several threads at once; the
// size ring is the only shared state, and its slots are atomics: racing
// updates may overwrite each other's slot, which leaves every slot holding
// the size of some recent key (the ring only sizes buffers).
#pragma once

#include <array>
#include <atomic>
#include <set>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/key_set.h"

namespace telvo {

class BtreeKeyGenerator {
public:
    // fieldNames: the pattern's dotted field names in order. fixed: one
    // value per field; the B-tree access method passes an absent element for
    // each. Both lists must have the same length.
    BtreeKeyGenerator(std::vector<const char*> fieldNames, std::vector<BSONElement> fixed, bool isSparse);
    virtual ~BtreeKeyGenerator() = default;

    BtreeKeyGenerator(const BtreeKeyGenerator&) = delete;
    BtreeKeyGenerator& operator=(const BtreeKeyGenerator&) = delete;

    // Adds the document's keys to keys. A non-sparse generator adds the
    // all-null key when the document yields none. Throws UserException 10088
    // for parallel arrays (and, in version 1, 16746 for an ambiguous
    // positional name); keys added before the failure stay in the set.
    void getKeys(const BSONObj& obj, KeySet* keys) const;

    // True when the document's keys are known without the array expansion to
    // be exactly one, which *key then holds: the key getKeys would add for a
    // value that is not an array (or a missing field, when not sparse) of a
    // one-field pattern without a dotted path. False otherwise, *key
    // untouched: getKeys tells the keys.
    bool getSingleKey(const BSONObj& obj, BSONObj* key) const;
    // As getSingleKey, without building the key: *value is the key's one
    // element (the null element for a missing field), to be read under the
    // empty name; it borrows obj's bytes or the generator's own.
    bool getSingleKeyValue(const BSONObj& obj, BSONElement* value) const;
    // As getSingleKey, the key's bytes written into buffer, which *key then
    // views; also false, nothing written, when the key needs more than
    // capacity bytes.
    bool writeSingleKey(const BSONObj& obj, char* buffer, int capacity, BSONObj* key) const;

protected:
    // Works on its own copies of the two lists and only adds to keys.
    virtual void getKeysImpl(std::vector<const char*> fieldNames,
                             std::vector<BSONElement> fixed,
                             const BSONObj& obj,
                             KeySet* keys) const = 0;

    static constexpr size_t kNoPosition = static_cast<size_t>(-1);

    // Adds the key made of fixed: Undefined at undefinedPosition (when
    // given), null for an absent value, each value otherwise.
    void addKey(const std::vector<BSONElement>& fixed, KeySet* keys, size_t undefinedPosition = kNoPosition) const;
    void addKey(const BSONElement* fixed, size_t count, KeySet* keys, size_t undefinedPosition = kNoPosition) const;
    // The key addKey adds.
    BSONObj makeKey(const BSONElement* fixed, size_t count, size_t undefinedPosition) const;

    // UserException 10088 naming the array met later, then the one met first.
    [[noreturn]] static void failParallelArrays(const char* laterArrayName, const char* firstArrayName);

    size_t numFields() const {
        return _fieldNames.size();
    }

    std::vector<const char*> _fieldNames;
    bool _isSparse;
    BSONObj _nullKey;  // one null per pattern field
    BSONObj _nullObj;  // { "": null }
    BSONElement _nullElt;
    std::vector<BSONElement> _fixed;

private:
    // True when the keys need no array expansion: a one-field pattern
    // without a dotted path whose value in obj is not an array. *value is
    // then the one key's value (null for a missing field), or EOO when a
    // sparse generator gives the document no key.
    bool findUnexpandedValue(const BSONObj& obj, BSONElement* value) const;

    // The pattern is one field of the document's top level (no dotted
    // path), so a value other than an array is found without the expansion.
    bool _singleTopLevelField;
    // That field's name, when _singleTopLevelField.
    StringData _singleFieldName;
    // The sizes of the last kSizeRingSlots keys, each slot 512 at first,
    // written at _sizeRingPosition, which then advances modulo the slots:
    // the largest, and at least 16, sizes the builder of the next key.
    static constexpr unsigned kSizeRingSlots = 10;
    int recentKeySize() const;
    void rememberKeySize(int size) const;
    mutable std::array<std::atomic<int>, kSizeRingSlots> _sizeRing;
    mutable std::atomic<unsigned> _sizeRingPosition{0};
};

class BtreeKeyGeneratorV0 : public BtreeKeyGenerator {
public:
    BtreeKeyGeneratorV0(std::vector<const char*> fieldNames, std::vector<BSONElement> fixed, bool isSparse);

protected:
    void getKeysImpl(std::vector<const char*> fieldNames,
                     std::vector<BSONElement> fixed,
                     const BSONObj& obj,
                     KeySet* keys) const override;
};

class BtreeKeyGeneratorV1 : public BtreeKeyGenerator {
public:
    BtreeKeyGeneratorV1(std::vector<const char*> fieldNames, std::vector<BSONElement> fixed, bool isSparse);

protected:
    void getKeysImpl(std::vector<const char*> fieldNames,
                     std::vector<BSONElement> fixed,
                     const BSONObj& obj,
                     KeySet* keys) const override;

private:
    // One pass over obj, an entry of enclosingArray (the empty document at
    // the top); numNotFound counts the fields missing along the expansion.
    void expandPass(std::vector<const char*> fieldNames,
                    std::vector<BSONElement> fixed,
                    const BSONObj& obj,
                    KeySet* keys,
                    unsigned numNotFound,
                    const BSONObj& enclosingArray) const;

    void expandArrayEntry(const std::vector<const char*>& fieldNames,
                          std::vector<BSONElement> fixed,
                          const BSONElement& entry,
                          KeySet* keys,
                          unsigned numNotFound,
                          const BSONElement& array,
                          const std::set<size_t>& arrayPositions,
                          bool mayExpandArrayUnembedded) const;

    // Looks the path's first component up in obj and, as a position, in
    // the enclosing array; advances path past what was consumed. UserException
    // 16746 when both have it. *arrayNestedArray is set when the element
    // came from an array position that holds an array itself.
    BSONElement lookUpInEntryOrArray(const BSONObj& obj,
                                     const BSONObj& enclosingArray,
                                     const char*& path,
                                     bool* arrayNestedArray) const;

    BSONObj _undefinedObj;  // { "": undefined }
    BSONElement _undefinedElt;
};

}  // namespace telvo
