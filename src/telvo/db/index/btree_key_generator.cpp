/*
 * Turns a document into its index keys, one value per indexed path, stored under empty field
 * names. A single undotted field whose value is not an array takes a short path; everything else
 * goes to getKeysImpl, which differs by index version in how arrays are expanded. Both versions
 * work on two parallel lists: a path is cut down as it is followed, and once it is empty its value
 * stands in fixed at the same position. Arrays are expanded by recursion, with one pass per entry.
 * Finished keys are built by makeKey, which also keeps a small ring of recent key sizes to size
 * the next builder.
 */
#include "telvo/db/index/btree_key_generator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "telvo/bson/bsonobj_find_field.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// One-element document { "": <value> } made by the given append.
template <class Append>
BSONObj singleValueDocument(Append append) {
    BSONObjBuilder b;
    append(b);
    return b.obj();
}

bool isEmptyArray(const BSONElement& e) {
    return e.embeddedObject().isEmpty();
}

}  // namespace

// The field names are kept as pointers, not copied, so the strings have to outlive the generator.
BtreeKeyGenerator::BtreeKeyGenerator(std::vector<const char*> fieldNames,
                                     std::vector<BSONElement> fixed,
                                     bool isSparse)
    : _fieldNames(std::move(fieldNames)), _isSparse(isSparse), _fixed(std::move(fixed)) {
    // Paths and values are matched by position throughout, so the lists must be equally long.
    verify(_fieldNames.size() == _fixed.size());
    // Until keys have replaced these values, recentKeySize answers at least the builder's default
    // size.
    for (std::atomic<int>& slot : _sizeRing)
        slot.store(BSONObjBuilder::kDefaultInitialSize, std::memory_order_relaxed);
    // True for "a"; false for "a.b", for two fields and for an empty name, which stands for a path
    // already followed to its end.
    _singleTopLevelField =
        _fieldNames.size() == 1 && *_fieldNames[0] != '\0' && std::strchr(_fieldNames[0], '.') == nullptr;
    // Measured here, once: a slice made from the C string alone would be
    // measured again by every lookup that copies it.
    if (_singleTopLevelField)
        _singleFieldName = StringData(_fieldNames[0], std::strlen(_fieldNames[0]));
    // One null per field: an index on two fields gets { "": null, "": null }.
    BSONObjBuilder nullKey;
    for (size_t i = 0; i < _fieldNames.size(); ++i)
        nullKey.appendNull("");
    _nullKey = nullKey.obj();
    _nullObj = singleValueDocument([](BSONObjBuilder& b) { b.appendNull(""); });
    // Points into _nullObj, which is a member so that the bytes stay alive for as long as the
    // element is used.
    _nullElt = _nullObj.firstElement();
}

// In line in its callers, so that the element found reaches them in
// registers rather than through memory.
[[gnu::always_inline]] inline bool BtreeKeyGenerator::findUnexpandedValue(const BSONObj& obj,
                                                                          BSONElement* value) const {
    // False sends the caller to the general expansion. True with an end-of-object value means that
    // the document has no key at all: the field is missing and the index is sparse.
    if (!_singleTopLevelField)
        return false;
    // Both versions index a value that is not an array as the one key
    // holding it, and a missing field as null (none when sparse).
    const BSONElement e = bson_detail::findField<bson_detail::NameTest::kLengthFirst>(obj, _singleFieldName);
    // An array may give several keys, and the versions differ on it, so it is left to getKeysImpl.
    if (e.type() == Array)
        return false;
    *value = e.eoo() ? (_isSparse ? BSONElement() : _nullElt) : e;
    return true;
}

// The null key is added when the whole set is empty, not when this call added nothing, so the
// caller has to pass an empty set for that rule to hold.
void BtreeKeyGenerator::getKeys(const BSONObj& obj, KeySet* keys) const {
    BSONElement value;
    if (findUnexpandedValue(obj, &value)) {
        if (!value.eoo())
            addKey(&value, 1, keys);
        return;
    }
    // Both lists are passed by value: the expansion consumes its copies, and the members stay
    // ready for the next document.
    getKeysImpl(_fieldNames, _fixed, obj, keys);
    // Version 0 gets here for an index on "a" and { a: [] }, where the expansion adds no key.
    if (keys->empty() && !_isSparse)
        keys->insert(_nullKey);
}

// False covers two cases that the caller cannot tell apart: the value needs the general expansion,
// or a sparse index has no key for the document. The output is written only on success, and then
// refers to the bytes of obj or to the generator's null.
bool BtreeKeyGenerator::getSingleKeyValue(const BSONObj& obj, BSONElement* value) const {
    BSONElement found;
    if (!findUnexpandedValue(obj, &found) || found.eoo())
        return false;
    *value = found;
    return true;
}

bool BtreeKeyGenerator::getSingleKey(const BSONObj& obj, BSONObj* key) const {
    BSONElement value;
    if (!getSingleKeyValue(obj, &value))
        return false;
    *key = makeKey(&value, 1, kNoPosition);
    return true;
}

// Builds the key in the caller's buffer without a builder. False also means that the key does not
// fit, so a caller still needs another way to get the key.
bool BtreeKeyGenerator::writeSingleKey(const BSONObj& obj, char* buffer, int capacity, BSONObj* key) const {
    BSONElement value;
    if (!getSingleKeyValue(obj, &value))
        return false;
    // The bytes makeKey's builder gives: the length word, the value's type
    // byte, the empty name's zero byte, the value and the terminating zero.
    const int valueBytes = value.valueBytes();
    // For the int32 value 7 this is 4 + 1 + 1 + 4 + 1 = 11: the length in bytes 0 to 3, the type
    // at 4, the empty name at 5, the value in 6 to 9 and the end at 10.
    const int keySize = 4 + 1 + 1 + valueBytes + 1;
    // Tested before the first write, so a refused key leaves the buffer untouched.
    if (keySize > capacity)
        return false;
    const std::int32_t sizeWord = keySize;
    std::memcpy(buffer, &sizeWord, sizeof sizeWord);
    buffer[4] = static_cast<char>(value.type());
    buffer[5] = '\0';
    // Skips the element's type byte and field name. For { a: 7 } the element has 7 bytes, 4 of
    // them value, so copying starts at offset 3.
    std::memcpy(buffer + 6, value.rawdata() + (value.size() - valueBytes), static_cast<std::size_t>(valueBytes));
    buffer[keySize - 1] = '\0';
    *key = BSONObj(buffer);
    return true;
}

// The largest recent size, and at least 16, so that one short key does not shrink the next buffer.
// The sizes are only a hint for the builder, which is why relaxed loads are enough.
int BtreeKeyGenerator::recentKeySize() const {
    int largest = 16;
    for (const std::atomic<int>& slot : _sizeRing)
        largest = std::max(largest, slot.load(std::memory_order_relaxed));
    return largest;
}

void BtreeKeyGenerator::rememberKeySize(int size) const {
    // A plain load and store rather than one read-modify-write: a lost
    // advance only rewrites a slot, and every slot still holds a key's size.
    const unsigned position = _sizeRingPosition.load(std::memory_order_relaxed);
    _sizeRing[position].store(size, std::memory_order_relaxed);
    // Stored already reduced, so that the next call can use it as a subscript directly.
    _sizeRingPosition.store((position + 1) % kSizeRingSlots, std::memory_order_relaxed);
}

void BtreeKeyGenerator::addKey(const std::vector<BSONElement>& fixed, KeySet* keys, size_t undefinedPosition) const {
    addKey(fixed.data(), fixed.size(), keys, undefinedPosition);
}

void BtreeKeyGenerator::addKey(const BSONElement* fixed,
                               size_t count,
                               KeySet* keys,
                               size_t undefinedPosition) const {
    keys->insert(makeKey(fixed, count, undefinedPosition));
}

// undefinedPosition wins over the value in fixed, and an end-of-object value becomes null. With
// values 7 and an empty array and undefinedPosition 1 the key is { "": 7, "": undefined }.
BSONObj BtreeKeyGenerator::makeKey(const BSONElement* fixed, size_t count, size_t undefinedPosition) const {
    BSONObjBuilder b(recentKeySize());
    for (size_t i = 0; i < count; ++i) {
        if (i == undefinedPosition)
            b.appendUndefined("");
        else if (fixed[i].eoo())
            b.appendNull("");
        else
            b.appendAs(fixed[i], "");
    }
    BSONObj key = b.obj();
    rememberKeySize(key.objsize());
    return key;
}

// Raised when two paths reach different arrays: for an index on a and b, { a: [1], b: [2] } gives
// "cannot index parallel arrays [b] [a]".
void BtreeKeyGenerator::failParallelArrays(const char* laterArrayName, const char* firstArrayName) {
    uassertFailed(10088,
                  std::string("cannot index parallel arrays [") + laterArrayName + "] [" + firstArrayName + "]");
}

BtreeKeyGeneratorV0::BtreeKeyGeneratorV0(std::vector<const char*> fieldNames,
                                         std::vector<BSONElement> fixed,
                                         bool isSparse)
    : BtreeKeyGenerator(std::move(fieldNames), std::move(fixed), isSparse) {}

// Follows each path up to the first array, then calls itself for the object entries with what is
// left of the paths. For "a.b" and { a: [{ b: 1 }, { b: 2 }] } the first pass stops at a with "b"
// left, and the two nested passes add the keys 1 and 2. The lists are by value because each pass
// changes its own.
void BtreeKeyGeneratorV0::getKeysImpl(std::vector<const char*> fieldNames,
                                      std::vector<BSONElement> fixed,
                                      const BSONObj& obj,
                                      KeySet* keys) const {
    BSONElement arrElt;
    size_t arrIdx = kNoPosition;
    unsigned numNotFound = 0;
    for (size_t i = 0; i < fieldNames.size(); ++i) {
        // Followed to its end in an outer pass; its value already stands in fixed.
        if (*fieldNames[i] == '\0')
            continue;
        BSONElement e = obj.getFieldDottedUntilArray(fieldNames[i]);
        if (e.eoo()) {
            e = _nullElt;
            ++numNotFound;
        }
        // A missing field or a value other than an array is final, so the path is closed even if
        // part of it is left.
        if (e.type() != Array)
            fieldNames[i] = "";
        // This includes an array at the end of its path: fixed holds the whole array until the
        // loop below replaces it, at arrIdx, by its entries.
        if (*fieldNames[i] == '\0')
            fixed[i] = e;
        if (e.type() == Array) {
            if (arrElt.eoo()) {
                arrElt = e;
                arrIdx = i;
            }
            // One array reached by several paths is the same bytes; a
            // different array, even an equal one, cannot be indexed with it.
            if (e.rawdata() != arrElt.rawdata())
                failParallelArrays(e.fieldName(), arrElt.fieldName());
        }
    }

    bool allFound = true;
    for (const char* name : fieldNames) {
        if (*name != '\0') {
            allFound = false;
            break;
        }
    }

    // The count starts afresh in each nested pass, and fields settled further out are not in it. A
    // sparse index on x and "a.b" thus still gets a key for an entry without b when x was settled
    // outside.
    if (_isSparse && numNotFound == numFields())
        return;

    if (allFound) {
        if (arrElt.eoo()) {
            addKey(fixed, keys);
        } else if (!isEmptyArray(arrElt)) {
            BSONObjIterator entries(arrElt.embeddedObject());
            // For an index on a and b, { a: [1, 2], b: 3 } gives the keys (1, 3) and (2, 3).
            while (entries.hasMore()) {
                fixed[arrIdx] = entries.next();
                addKey(fixed, keys);
            }
        } else if (fieldNames.size() > 1) {
            // An empty array in a compound index is kept as undefined beside the other values.
            // With a single field nothing is added here, and getKeys supplies the null key if the
            // set stays empty and the index is not sparse.
            addKey(fixed, keys, arrIdx);
        }
        return;
    }

    // Some path continues below the array.
    if (isEmptyArray(arrElt)) {
        // Here a single field gets undefined too: "a.b" over { a: [] } gives { "": undefined }.
        addKey(fixed, keys, arrIdx);
        return;
    }
    BSONObjIterator entries(arrElt.embeddedObject());
    while (entries.hasMore()) {
        const BSONElement entry = entries.next();
        // Other entries add nothing: "a.b" over { a: [{ b: 1 }, 5] } gives the key 1 alone.
        if (entry.type() == Object)
            getKeysImpl(fieldNames, fixed, entry.embeddedObject(), keys);
    }
}

BtreeKeyGeneratorV1::BtreeKeyGeneratorV1(std::vector<const char*> fieldNames,
                                         std::vector<BSONElement> fixed,
                                         bool isSparse)
    : BtreeKeyGenerator(std::move(fieldNames), std::move(fixed), isSparse) {
    _undefinedObj = singleValueDocument([](BSONObjBuilder& b) { b.appendUndefined(""); });
    // Points into _undefinedObj, which therefore has to stay a member.
    _undefinedElt = _undefinedObj.firstElement();
}

void BtreeKeyGeneratorV1::getKeysImpl(std::vector<const char*> fieldNames,
                                      std::vector<BSONElement> fixed,
                                      const BSONObj& obj,
                                      KeySet* keys) const {
    // The outermost pass has no missing fields yet and no enclosing array; the empty object makes
    // lookups by array position find nothing.
    expandPass(std::move(fieldNames), std::move(fixed), obj, keys, 0, BSONObj());
}

// Lets a path name an array position as well as a field of the entry: inside [{ b: 1 }] the path
// "0.b" is followed through the array itself. The path is advanced for the caller as far as the
// lookup got, and left as it is when neither place has its first component.
BSONElement BtreeKeyGeneratorV1::lookUpInEntryOrArray(const BSONObj& obj,
                                                      const BSONObj& enclosingArray,
                                                      const char*& path,
                                                      bool* arrayNestedArray) const {
    *arrayNestedArray = false;
    const char* dot = std::strchr(path, '.');
    const StringData firstComponent =
        dot ? StringData(path, static_cast<StringData::size_type>(dot - path)) : StringData(path);

    const BSONElement inEntry = obj.getField(firstComponent);
    const BSONElement inArray = enclosingArray.getField(firstComponent);
    // With path "a.0" and { a: [{ "0": 5 }] } the name 0 means both the entry's field and the
    // array's first position, so the document is refused instead of choosing one.
    if (!inEntry.eoo() && !inArray.eoo()) {
        uassertFailed(16746,
                      std::string("Ambiguous field name found in array (do not use numeric field names in "
                                  "embedded elements in an array), field: '") +
                          inArray.fieldName() + "' for array: " + enclosingArray.toString());
    }
    if (!inEntry.eoo())
        return obj.getFieldDottedUntilArray(path);
    // The flag looks at the element at the position itself, not at the end of the path: "0" in
    // [[1, 2]] sets it, "0.b" in [{ b: [1] }] does not.
    if (!inArray.eoo()) {
        *arrayNestedArray = inArray.type() == Array;
        return enclosingArray.getFieldDottedUntilArray(path);
    }
    return BSONElement();
}

// One level of the expansion, which alternates with expandArrayEntry until a pass meets no array
// and adds its key. Unlike in version 0, numNotFound is carried inwards, so the sparse test sees
// the fields missed at outer levels too.
void BtreeKeyGeneratorV1::expandPass(std::vector<const char*> fieldNames,
                                     std::vector<BSONElement> fixed,
                                     const BSONObj& obj,
                                     KeySet* keys,
                                     unsigned numNotFound,
                                     const BSONObj& enclosingArray) const {
    BSONElement arrElt;
    std::set<size_t> arrIdxs;
    bool mayExpandArrayUnembedded = true;
    for (size_t i = 0; i < fieldNames.size(); ++i) {
        if (*fieldNames[i] == '\0')
            continue;
        bool arrayNestedArray;
        const BSONElement e = lookUpInEntryOrArray(obj, enclosingArray, fieldNames[i], &arrayNestedArray);
        if (e.eoo()) {
            fixed[i] = _nullElt;
            // Closes the path, so that nested passes neither count it again nor find it in an
            // entry: for "a.b" and c, { a: [{ b: 1, c: 2 }] } gives (1, null).
            fieldNames[i] = "";
            ++numNotFound;
        } else if (e.type() == Array) {
            arrIdxs.insert(i);
            if (arrElt.eoo())
                arrElt = e;
            else if (e.rawdata() != arrElt.rawdata())
                failParallelArrays(e.fieldName(), arrElt.fieldName());
            // An array reached through a position of the enclosing array is
            // one value there: its entries are not keys of their own.
            if (arrayNestedArray)
                mayExpandArrayUnembedded = false;
        } else {
            fixed[i] = e;
        }
    }

    if (arrElt.eoo()) {
        // Fields missed at any level count, so a sparse index drops the key only when no field at
        // all was found.
        if (_isSparse && numNotFound == numFields())
            return;
        addKey(fixed, keys);
        return;
    }

    if (isEmptyArray(arrElt)) {
        // One pass with undefined in place of an entry: "a" over { a: [] } gives undefined, while
        // "a.b" finds no b in it and gives null.
        expandArrayEntry(fieldNames, fixed, _undefinedElt, keys, numNotFound, arrElt, arrIdxs, true);
        return;
    }
    BSONObjIterator entries(arrElt.embeddedObject());
    while (entries.hasMore()) {
        expandArrayEntry(fieldNames, fixed, entries.next(), keys, numNotFound, arrElt, arrIdxs,
                         mayExpandArrayUnembedded);
    }
}

// Sets the paths that end at the array to this entry, then runs the next pass inside it. For an
// index on a and "a.b", { a: [{ b: 1 }] } gives ({ b: 1 }, 1), where version 0 keeps the whole
// array as the first value.
void BtreeKeyGeneratorV1::expandArrayEntry(const std::vector<const char*>& fieldNames,
                                           std::vector<BSONElement> fixed,
                                           const BSONElement& entry,
                                           KeySet* keys,
                                           unsigned numNotFound,
                                           const BSONElement& array,
                                           const std::set<size_t>& arrayPositions,
                                           bool mayExpandArrayUnembedded) const {
    for (size_t j : arrayPositions) {
        // Paths with something left are skipped, as the next pass finds their values. For "a.0"
        // over { a: [[1, 2]] } the flag is false, and the value is the whole array [1, 2].
        if (*fieldNames[j] == '\0')
            fixed[j] = mayExpandArrayUnembedded ? entry : array;
    }
    // An entry that is not an object is searched as an empty one, so "a.b" over { a: [{ b: 1 }, 5]
    // } gives 1 and null. The array goes along for paths that continue with a position.
    expandPass(fieldNames, std::move(fixed), entry.type() == Object ? entry.embeddedObject() : BSONObj(), keys,
               numNotFound, array.embeddedObject());
}

}  // namespace telvo
