// Index keys as the B-tree buckets store them.
//
// A version-1 bucket holds a KeyV1: a compact byte encoding of a BSON key
// object that keeps the common value types (MinKey, null, numbers, short
// strings, short BinData, ObjectId, booleans, dates, MaxKey) in a few bytes
// each and compares them byte-wise in place. A key holding any other value is
// stored as the byte 0xFF followed by the whole BSON key object. The encoding
// is stored in data files, so its bytes never change meaning.
//
// KeyV1 is a non-owning view into bytes that live in a bucket or in an
// OwnedKeyV1; it is valid only as long as those bytes are. Its comparisons
// and decoding trust the bytes: a bucket checks each stored key within its
// body (checkedDataSize) before it hands the key out. OwnedKeyV1 owns its
// bytes (inline up to 512 bytes). KeyBson gives version-0 buckets, whose keys
// are plain BSON objects, the same shape so the bucket code can be written once
// for both layouts; it views the object it is given.
//
// The free functions old* are the comparison of version-0 keys.
//
// Nothing here holds shared state except the constant allAscendingOrdering
// and the registered self-test; keys are values owned by one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/ordering.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

class BSONElement;

// Every field ascending: the order of embedded objects and of key equality.
extern const Ordering allAscendingOrdering;

class KeyV1 {
public:
    // The first byte of a key kept in BSON form.
    static constexpr unsigned char kBsonFormMarker = 0xFF;

    KeyV1() : _keyData(nullptr) {}

    // keyData points at the first byte of an encoded key; it is not copied.
    explicit KeyV1(const char* keyData) : _keyData(reinterpret_cast<const unsigned char*>(keyData)) {}

    KeyV1(const KeyV1&) = default;
    KeyV1& operator=(const KeyV1&) = default;

    // Negative, zero or positive as this key sorts before, equal to or after
    // right under the ordering; only the sign is meaningful.
    int woCompare(const KeyV1& right, const Ordering& ordering) const;

    // Equality of values: an int, a 64-bit integer and a double of the same
    // value are equal.
    bool equals(const KeyV1& right) const;

    // The key as a BSON object with empty field names. For a key in BSON form
    // the result views this key's bytes and lives no longer than they do; a
    // compact key decodes into an object that owns its bytes.
    BSONObj toBson() const;
    // toBson, with a compact key decoded into scratch (emptied first): the
    // result views scratch and lives until scratch is next changed. Lets a
    // search that compares many keys decode them without an allocation each.
    BSONObj toBsonIn(BufBuilder& scratch) const;

    // The one-line text of toBson's object, for messages.
    std::string toString() const;

    // The encoded length in bytes.
    int dataSize() const;
    // The encoded length of the key at keyData when it is a sound key lying
    // within the first available bytes, else -1: how keys read from a file
    // that may be damaged are checked before use.
    static int checkedDataSize(const char* keyData, int available);

    const char* data() const {
        return reinterpret_cast<const char*>(_keyData);
    }

    bool isValid() const {
        return _keyData != nullptr;
    }

    bool isCompactFormat() const {
        return *_keyData != kBsonFormMarker;
    }

    // Encodes a seek bound into out (emptied first): the first keyBeginLen
    // elements of keyBegin, then keyEnd's elements from that position on.
    // False when some element is missing or has no compact form.
    static bool encodeBound(InlineBufBuilder& out, const BSONObj& keyBegin, int keyBeginLen,
                            const std::vector<const BSONElement*>& keyEnd);

    // For a compact key and a bound from encodeBound: negative, zero or
    // positive as the key lies before, at or past the bound in the scan's
    // direction, by the rules of the B-tree's bound comparison of decoded
    // keys (after the prefix, afterKey answers -direction; a matching
    // element whose end is exclusive answers -direction). Nothing when the
    // key has fewer elements than the prefix or more than the bound: the
    // caller compares the decoded key.
    std::optional<int> compareToBound(const char* bound, int keyBeginLen, bool afterKey,
                       const std::vector<bool>& keyEndInclusive, const Ordering& ordering,
                       int direction) const;

    // The size of one compact element from its type byte.
    static int elementSize(const unsigned char* element);

    // Compares the compact elements at left and right by value (no ordering);
    // when they are equal advances both positions past their element.
    static int compareElement(const unsigned char*& left, const unsigned char*& right);

protected:
    const unsigned char* _keyData;

private:
    // The BSON object of a key in BSON form; its size word is checked (10334).
    BSONObj bsonFormObject() const;
};

class OwnedKeyV1 : public KeyV1 {
public:
    // Encodes a BSON key object: compact when every element can be, else in
    // BSON form.
    explicit OwnedKeyV1(const BSONObj& keyObject);

    // Copies exactly right.dataSize() bytes.
    explicit OwnedKeyV1(const KeyV1& right);
    OwnedKeyV1(const OwnedKeyV1& right);
    OwnedKeyV1& operator=(const OwnedKeyV1&) = delete;

private:
    // Fills _buffer with the compact encoding; false (with _buffer emptied)
    // when some element has no compact form.
    bool tryEncodeCompact(const BSONObj& keyObject);
    void copyBytes(const char* bytes, int size);

    InlineBufBuilder _buffer;
};

// A version-0 key: a view of a plain BSON key object with the interface of
// KeyV1, compared by the version-0 rules.
class KeyBson {
public:
    KeyBson() = default;
    explicit KeyBson(const char* keyData) : _object(keyData) {}
    explicit KeyBson(const BSONObj& object) : _object(object) {}

    int woCompare(const KeyBson& right, const Ordering& ordering) const;
    bool equals(const KeyBson& right) const;
    BSONObj toBson() const {
        return _object;
    }
    BSONObj toBsonIn(BufBuilder&) const {
        return _object;
    }
    std::string toString() const;
    int dataSize() const {
        return _object.objsize();
    }
    const char* data() const {
        return _object.bytes();
    }
    bool isCompactFormat() const {
        return false;
    }

private:
    BSONObj _object;
};

// Version-0 comparison of index keys: elements pairwise, field names ignored,
// element i descending when the ordering says so; a shorter key sorts first.
int oldCompareObjects(const BSONObj& left, const BSONObj& right, const Ordering& ordering);

// oldCompareObjects under allAscendingOrdering gives 0.
bool oldKeysEqual(const BSONObj& left, const BSONObj& right);

// By canonical type rank, then by value.
int oldCompareElements(const BSONElement& left, const BSONElement& right);

// By value, for elements of the same canonical rank.
int oldCompareElementValues(const BSONElement& left, const BSONElement& right);

// The start-up self-test of the byte comparisons the key orders rely on:
// bytes must compare as unsigned. Its one instance registers itself while
// static objects are constructed.
class CmpUnitTest : public StartupTest {
public:
    void run() override;
};
extern CmpUnitTest cmpUnitTest;

}  // namespace telvo
