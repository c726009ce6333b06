/*
 * Encodes, decodes and compares index keys in two layouts: KeyV1's, a packed run of typed elements
 * or, for values without a packed form, a marker byte and plain BSON; and KeyBson's, plain BSON in
 * an older order. OwnedKeyV1 builds the bytes, and KeyV1 walks them by a continuation bit in each
 * type byte. Methods given a count of available bytes check elements against it and refuse damaged
 * input with nullopt or -1; walks given no end rely on well-formed bytes. Packed keys are compared
 * in place, while a pair with a BSON-form key is decoded first.
 */
#include "telvo/db/structure/btree/key.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

// An empty key pattern names no descending field. Used where direction must not matter: for
// equality and for objects and arrays nested inside a key.
const Ordering allAscendingOrdering = Ordering::fromKeyPattern(BSONObj());

namespace {

using namespace key_v1_layout;

// Class and continuation bits: what equality requires of two type bytes.
constexpr unsigned char kEqualityTypeMask = kClassMask | kHasMore;

// The length is stored in one byte, so 255 is the longest string with a compact form; a longer one
// puts the whole key in BSON form.
constexpr int kMaxCompactStringLength = 255;

// Element sizes by class; 0 where the size depends on the value.
constexpr int kElementSizes[16] = {0, 1, 1, 0, 9, 0, 0, 0, 13, 0, 1, 1, 9, 0, 1, 0};

// The header's table of element sizes by type code agrees with the codes
// and the sizes by class.
constexpr bool elementSizesAgree() {
    for (const unsigned char code : {cminkey, cnull, cdouble, coid, cfalse, ctrue, cdate, cmaxkey, cint, clong}) {
        if (key_v1_layout::kElementSizesByCode[code] != kElementSizes[code & kClassMask])
            return false;
    }
    // Ten fixed-size codes plus string and BinData make 12. The count catches a table entry with a
    // size for a code not listed here, which the loop above would not notice.
    int typed = 0;
    for (const signed char size : key_v1_layout::kElementSizesByCode)
        typed += size != 0;
    return key_v1_layout::kElementSizesByCode[cstring] == key_v1_layout::kSizeInSecondByte &&
        key_v1_layout::kElementSizesByCode[cbindata] == key_v1_layout::kSizeInSecondByte && typed == 12;
}
static_assert(elementSizesAgree());

// Marks the subtypes from 128 up within the four-bit subtype code.
constexpr int kBinDataSubtypeHighBit = 0x08;

// Finds the four-bit code for a payload length. Only the sixteen lengths in kBinDataLengths have
// one; for any other the result is -1 and the value has no compact form.
int binDataLengthCode(int length) {
    for (int code = 0; code < 16; ++code) {
        if (kBinDataLengths[code] == length)
            return code;
    }
    return -1;
}

// Subtypes 0 to 7 and 128 to 135, except the deprecated byte array (2), whose
// payload carries a length word of its own.
int binDataSubtypeCode(int subtype) {
    // The mask 0x78 refuses 8 to 127 and 136 to 255, so that what remains is the top bit and the
    // low three bits.
    if (subtype == ByteArrayDeprecated || (subtype & 0x78) != 0)
        return -1;
    // Subtype 131 (0x83) becomes 0x08 | 3 = 11; binDataSubtype turns 11 back into 128 + 3 = 131.
    // The two functions must stay inverses, or decoded keys would change subtype.
    return (subtype & 0x80 ? kBinDataSubtypeHighBit : 0) | (subtype & 0x07);
}

int binDataSubtype(unsigned char descriptor) {
    const int code = descriptor & 0x0F;
    return code & kBinDataSubtypeHighBit ? 128 + (code & 0x07) : code;
}

// Appends the compact form of one element (type byte first, continuation bit
// clear); false when the value has none.
template <class Buffer>
bool appendCompactElement(Buffer& out, const BSONElement& e) {
    // Each case tests whether the value fits before it writes, so a refused element leaves nothing
    // in out. Elements appended before it do remain, and the caller has to discard them.
    switch (e.type()) {
        case MinKey:
            out.putNumber(static_cast<char>(cminkey));
            return true;
        case MaxKey:
            out.putNumber(static_cast<char>(cmaxkey));
            return true;
        case Null:
            out.putNumber(static_cast<char>(cnull));
            return true;
        case Bool:
            out.putNumber(static_cast<char>(e.boolean() ? ctrue : cfalse));
            return true;
        case NumberDouble: {
            const double value = e.numberDouble();
            // NaN has no place among numbers that are compared with < and ==, so a key that holds
            // one takes the BSON form.
            if (std::isnan(value))
                return false;
            out.putNumber(static_cast<char>(cdouble));
            out.putNumber(value);
            return true;
        }
        case NumberInt:
            out.putNumber(static_cast<char>(cint));
            // Every 32-bit int is exact as a double. Ints, longs and doubles thus share one stored
            // value form, and the type code alone keeps them apart for decoding.
            out.putNumber(static_cast<double>(e.numberInt()));
            return true;
        case NumberLong: {
            const long long value = e.numberLong();
            // Beyond this range neighbouring integers can round to the same double, which would
            // make different keys compare equal and decode to the wrong value.
            if (value < -kMaxExactDoubleInteger || value > kMaxExactDoubleInteger)
                return false;
            out.putNumber(static_cast<char>(clong));
            out.putNumber(static_cast<double>(value));
            return true;
        }
        case String: {
            // valuestrsize counts the terminator, which is not stored. The string "abc" takes five
            // bytes: type, length 3 and the three characters.
            const int length = e.valuestrsize() - 1;
            if (length > kMaxCompactStringLength)
                return false;
            out.putNumber(static_cast<char>(cstring));
            out.putNumber(static_cast<char>(length));
            out.appendBuf(e.valuestr(), length);
            return true;
        }
        case BinData: {
            int length = 0;
            const char* data = e.binData(length);
            const int lengthCode = binDataLengthCode(length);
            const int subtypeCode = binDataSubtypeCode(e.binDataType());
            if (lengthCode < 0 || subtypeCode < 0)
                return false;
            out.putNumber(static_cast<char>(cbindata));
            // The descriptor byte holds the length code in its high four bits and the subtype code
            // in its low four, so one byte after the type gives both.
            out.putNumber(static_cast<char>((lengthCode << 4) | subtypeCode));
            out.appendBuf(data, length);
            return true;
        }
        case ObjectId:
            out.putNumber(static_cast<char>(coid));
            out.appendBuf(e.value(), kOidSize);
            return true;
        case Date:
            out.putNumber(static_cast<char>(cdate));
            out.putNumber(static_cast<long long>(e.date().millis));
            return true;
        default:
            return false;
    }
}

int compareBytes(const unsigned char* left, const unsigned char* right, int n) {
    return std::memcmp(left, right, n);
}

// Expects the caller to have found the classes of both elements equal, since only the left type
// byte is examined. All number codes land in the cdouble case.
bool sameClassValuesEqual(const unsigned char* l, const unsigned char* r) {
    switch (*l & kClassMask) {
        case cdouble:
            // Compared as numbers, not as bytes, so that 0.0 and -0.0 are equal.
            return readValue<double>(l + 1) == readValue<double>(r + 1);
        case cstring:
            // The length bytes must match before the characters are compared; otherwise the
            // shorter string would be read past its end. The BinData case does the same with its
            // descriptor, which also covers the subtype.
            return l[1] == r[1] && compareBytes(l + 2, r + 2, l[1]) == 0;
        case cbindata:
            return l[1] == r[1] && compareBytes(l + 2, r + 2, binDataLength(l[1])) == 0;
        case coid:
            return compareBytes(l + 1, r + 1, kOidSize) == 0;
        case cdate:
            return compareBytes(l + 1, r + 1, sizeof(long long)) == 0;
        case cminkey:
        case cnull:
        case cfalse:
        case ctrue:
        case cmaxkey:
            return true;
        default:
            verify(false);
    }
}

std::uint32_t orderingMask(int position) {
    // Positions past the last field an Ordering describes get a mask with no bit set. Shifting a
    // 32-bit one by 32 or more would be undefined.
    return position < Ordering::kMaxFields ? (1u << position) : 0u;
}

template <class T>
int compareNumbers(T left, T right) {
    // Anything neither less nor equal counts as greater, so a NaN would give 1 from both sides.
    // The caller that compares doubles sorts out non-finite values first.
    if (left < right)
        return -1;
    return left == right ? 0 : 1;
}

// strcmp with unsigned bytes, whatever the platform's char.
int compareCStrings(const char* left, const char* right) {
    const auto* l = reinterpret_cast<const unsigned char*>(left);
    const auto* r = reinterpret_cast<const unsigned char*>(right);
    // Testing the left byte for the terminator is enough: if only the right string ends here, the
    // bytes differ and the loop stops as well.
    while (*l != 0 && *l == *r) {
        ++l;
        ++r;
    }
    return static_cast<int>(*l) - static_cast<int>(*r);
}

}  // namespace

// In the BSON form the object starts right behind the one marker byte.
BSONObj KeyV1::bsonFormObject() const {
    return BSONObj(data() + 1);
}

// Reads at most the type byte and the byte after it, and is given no end, so the element must be
// known to be whole. A string of 3 characters gives 3 + 2 = 5: type byte, length byte and
// characters.
int KeyV1::elementSize(const unsigned char* element) {
    const int type = *element & kClassMask;
    const int size = kElementSizes[type];
    if (size != 0)
        return size;
    if (type == cstring)
        return element[1] + 2;
    verify(type == cbindata);
    return binDataLength(element[1]) + 2;
}

int KeyV1::dataSize() const {
    if (!isCompactFormat())
        return bsonFormObject().objsize() + 1;
    const unsigned char* p = _keyData;
    for (;;) {
        // Read before p moves on, because the continuation bit belongs to the element being
        // skipped. The last element's size still counts towards the total.
        const bool more = (*p & kHasMore) != 0;
        p += elementSize(p);
        if (!more)
            return static_cast<int>(p - _keyData);
    }
}

// Sizes a BSON-form key without relying on its bytes. available includes the marker byte, and so
// does the result: an object of 12 bytes gives 13. Whatever is too short, claims more than is
// there or is not valid BSON gives -1.
int KeyV1::checkedBsonFormSize(const char* keyData, int available) {
    // Ensures that the four bytes of the size word are there before they are loaded.
    if (available < 1 + kEmptyBSONObjSize)
        return -1;
    const auto objectSize = loadUnaligned<std::int32_t>(keyData + 1);
    // A negative size is refused by the first test, before the cast to unsigned could turn it into
    // a huge length. The object must fit in what follows the marker.
    if (objectSize < kEmptyBSONObjSize || objectSize > available - 1 ||
        !validateBSON(keyData + 1, static_cast<std::uint64_t>(objectSize)).isOK())
        return -1;
    return objectSize + 1;
}

namespace {

// The size of the BSON object the compact key at p decodes to: each element
// becomes its type byte, the empty field name's terminator and its value.
int decodedObjectSize(const unsigned char* p) {
    // Starts with the size word and the end marker, 4 + 1 = 5 bytes. A key of one int comes to 5 +
    // 2 + 4 = 11, one of the string "abc" to 5 + 2 + 4 + 3 + 1 = 15.
    int size = kEmptyBSONObjSize;
    for (;;) {
        // Dispatches on the full type code and not on the class, because int, long and double take
        // up different sizes once decoded.
        switch (*p & kTypeCodeMask) {
            case cminkey:
            case cnull:
            case cmaxkey:
                size += 2;
                break;
            case cfalse:
            case ctrue:
                size += 2 + 1;
                break;
            case cint:
                // The stored double is about to be cast to an integer, which is undefined for a
                // value out of range. toBson and toBsonIn take the size first, so the check comes
                // before writeBsonElement's cast.
                verify(storedIntegerIsSound(*p, p + 1));
                size += 2 + 4;
                break;
            case clong:
                verify(storedIntegerIsSound(*p, p + 1));
                size += 2 + 8;
                break;
            case cdouble:
            case cdate:
                size += 2 + 8;
                break;
            case coid:
                size += 2 + kOidSize;
                break;
            case cstring:
                size += 2 + 4 + p[1] + 1;
                break;
            case cbindata:
                size += 2 + 4 + 1 + binDataLength(p[1]);
                break;
            default:
                verify(false);
        }
        if ((*p & kHasMore) == 0)
            return size;
        p += KeyV1::elementSize(p);
    }
}

// Copies the value's bytes, so that out need not be aligned for T, and returns the place for the
// next write.
template <class T>
char* writeValue(char* out, T value) {
    std::memcpy(out, &value, sizeof(T));
    return out + sizeof(T);
}

// The most bytes by which an element's BSON form (type byte, empty field
// name, value) outgrows its compact form: a string's or a BinData's five.
constexpr int kMostDecodedGrowth = 5;

// Writes the compact element at p as a BSON element with the empty field
// name: out has room for its BSON form. Returns the end. Inlined into the
// decodes, which run for every key an index scan examines.
[[gnu::always_inline]] inline char* writeBsonElement(char* out, const unsigned char* p) {
    const unsigned char* value = p + 1;
    const auto start = [&out](BSONType type) {
        *out++ = static_cast<char>(type);
        *out++ = '\0';
    };
    switch (*p & kTypeCodeMask) {
        case cminkey:
            start(MinKey);
            break;
        case cnull:
            start(Null);
            break;
        case cdouble:
            start(NumberDouble);
            out = writeValue(out, readValue<double>(value));
            break;
        case cint:
            start(NumberInt);
            out = writeValue(out, static_cast<std::int32_t>(readValue<double>(value)));
            break;
        case clong:
            start(NumberLong);
            out = writeValue(out, static_cast<long long>(readValue<double>(value)));
            break;
        case cstring: {
            const int length = value[0];
            start(String);
            // A BSON string's length word counts the terminator: "abc" is written with 4, although
            // the key stores 3.
            out = writeValue(out, static_cast<std::int32_t>(length + 1));
            std::memcpy(out, value + 1, static_cast<std::size_t>(length));
            out += length;
            *out++ = '\0';
            break;
        }
        case cbindata: {
            const int length = binDataLength(value[0]);
            start(BinData);
            // Unlike a string's, a BinData's length word counts the payload only, not the subtype
            // byte that follows.
            out = writeValue(out, static_cast<std::int32_t>(length));
            *out++ = static_cast<char>(binDataSubtype(value[0]));
            std::memcpy(out, value + 1, static_cast<std::size_t>(length));
            out += length;
            break;
        }
        case coid:
            start(ObjectId);
            std::memcpy(out, value, kOidSize);
            out += kOidSize;
            break;
        case cfalse:
            start(Bool);
            *out++ = 0;
            break;
        case ctrue:
            start(Bool);
            *out++ = 1;
            break;
        case cdate:
            start(Date);
            out = writeValue(out, readValue<long long>(value));
            break;
        case cmaxkey:
            start(MaxKey);
            break;
        default:
            verify(false);
    }
    return out;
}

// Writes the elements of the compact key at p, each with the empty field
// name, and the end marker: out has room for the decodedObjectSize(p) - 4
// bytes that follow the size word. Returns the end.
char* writeBsonElements(char* out, const unsigned char* p) {
    for (;;) {
        out = writeBsonElement(out, p);
        if ((*p & kHasMore) == 0)
            break;
        p += KeyV1::elementSize(p);
    }
    *out++ = static_cast<char>(EOO);
    return out;
}

}  // namespace

BSONObj KeyV1::toBson() const {
    verify(_keyData != 0);
    if (!isCompactFormat())
        return bsonFormObject();
    // Sized exactly, the object is written in one pass with no builder and
    // no spare bytes: an index scan decodes every key it examines.
    const int size = decodedObjectSize(_keyData);
    SharedBSONBuffer* buffer = SharedBSONBuffer::allocate(size);
    if (!buffer)
        throw std::bad_alloc();
    char* const object = buffer->data();
    writeValue(object, static_cast<std::int32_t>(size));
    // Owned from here, so that a failed check below frees the block.
    BSONObj decoded(buffer);
    char* const end = writeBsonElements(object + sizeof(std::int32_t), _keyData);
    // decodedObjectSize and writeBsonElement each know the size of every type. A change to one
    // without the other is caught here, after the bytes are written.
    verify(end == object + size);
    return decoded;
}

// Decodes as toBson does, but into the caller's buffer in place of a new block for each key. What
// scratch held before is discarded, except for a BSON-form key, which leaves scratch untouched.
BSONObj KeyV1::toBsonIn(BufBuilder& scratch) const {
    verify(_keyData != 0);
    if (!isCompactFormat())
        return bsonFormObject();
    // Written in one pass at its exact size, as toBson writes it.
    const int size = decodedObjectSize(_keyData);
    scratch.reset();
    char* const object = scratch.grow(size);
    writeValue(object, static_cast<std::int32_t>(size));
    char* const end = writeBsonElements(object + sizeof(std::int32_t), _keyData);
    verify(end == object + size);
    return BSONObj(object);
}

// Checks and decodes a compact key in a single pass. The result is nullopt for no bytes, for a
// BSON-form key, which is left to the caller, and for a key that is damaged or cut short; scratch
// may then hold a partial object.
std::optional<BSONObj> KeyV1::decodeStoredOtherIn(const char* keyData, int available, BufBuilder& scratch) {
    const auto* p = reinterpret_cast<const unsigned char*>(keyData);
    if (available < 1 || *p == kBsonFormMarker)
        return std::nullopt;
    const unsigned char* const end = p + available;
    // Each element is written as it is checked, into room for the most its
    // BSON form can take; the size word is filled in at the end.
    scratch.reset();
    // Reserves the size word, whose value is known only after the last element.
    scratch.grow(sizeof(std::int32_t));
    for (;;) {
        const int size = key_v1_layout::checkedElementSize(p, end);
        if (size < 0)
            return std::nullopt;
        // A string of 3 has 5 compact bytes and 10 in BSON, which is exactly the 5 + 5 reserved.
        // An int needs only 6 of the 9 + 5 = 14; the unused 8 are given back by the setLength that
        // follows, so the next element adjoins this one.
        char* const elementEnd = writeBsonElement(scratch.grow(size + kMostDecodedGrowth), p);
        scratch.setLength(static_cast<int>(elementEnd - scratch.buf()));
        if ((*p & kHasMore) == 0)
            break;
        p += size;
        // The continuation bit promised another element but no byte is left, not even for a type
        // byte.
        if (p == end)
            return std::nullopt;
    }
    scratch.putNumber(static_cast<char>(EOO));
    writeValue(scratch.buf(), static_cast<std::int32_t>(scratch.length()));
    return BSONObj(scratch.buf());
}

std::string KeyV1::toString() const {
    return toBson().toString();
}

namespace {

// KeyV1::compareElement, inlined where keys are compared.
[[gnu::always_inline]] inline int compareCompactElements(const unsigned char*& left,
                                                         const unsigned char*& right) {
    const int leftClass = *left & kClassMask;
    const int rightClass = *right & kClassMask;
    // Classes are numbered in sort order, so their difference is the answer when they differ. Int,
    // long and double share a class and go on to be compared by value.
    if (leftClass != rightClass)
        return leftClass - rightClass;
    const int result = compareSameClassValues(left, right);
    // Both pointers move on only when the elements are equal. After a difference they still stand
    // at the elements that differ, so a caller that needs the next position has to work it out
    // beforehand.
    if (result == 0) {
        left += KeyV1::elementSize(left);
        right += KeyV1::elementSize(right);
    }
    return result;
}

}  // namespace

int KeyV1::compareElement(const unsigned char*& left, const unsigned char*& right) {
    return compareCompactElements(left, right);
}

// Encodes the bound as the first keyBeginLen fields of keyBegin followed by keyEnd from that index
// on. With keyBeginLen 1 and three entries in keyEnd, field 0 comes from keyBegin, fields 1 and 2
// from keyEnd. A missing field, a null entry or a value without a compact form gives false, and
// out is then incomplete.
bool KeyV1::encodeBound(InlineBufBuilder& out, const BSONObj& keyBegin, int keyBeginLen,
                        std::span<const BSONElement* const> keyEnd) {
    out.reset();
    BSONObjIterator beginFields(keyBegin);
    for (int i = 0; i < keyBeginLen; ++i) {
        if (!beginFields.hasMore() || !appendCompactElement(out, beginFields.next()))
            return false;
    }
    for (std::size_t i = static_cast<std::size_t>(keyBeginLen); i < keyEnd.size(); ++i) {
        if (keyEnd[i] == nullptr || !appendCompactElement(out, *keyEnd[i]))
            return false;
    }
    // No continuation bits are set in a bound. Its reader has to count positions with keyBeginLen
    // and the number of keyEnd entries.
    return true;
}

namespace {

// compareToBound's walk of the compact key at l against the bound at r.
// With Checked, each of the key's elements is checked within end as
// checkedElementSize checks it, and the elements left once the answer is
// settled are walked to the key's end, so that nothing is answered for a
// key checkedDataSize would refuse; without, the key is trusted and end is
// not read.
template <bool Checked>
[[gnu::always_inline]] inline std::optional<int> compareCompactKeyToBound(
    const unsigned char* l, const unsigned char* end, const unsigned char* r, int keyBeginLen, bool afterKey,
    std::span<const bool> keyEndInclusive, const Ordering& ordering, int direction) {
    // answer, when the element at rest and those after it, if more, are sound.
    const auto settled = [&](const unsigned char* rest, bool more, int answer) -> std::optional<int> {
        // With Checked, an answer found early holds only if the rest of the key is sound too;
        // otherwise nullopt takes its place.
        if constexpr (Checked) {
            if (more && (rest == end || key_v1_layout::checkedElementsSize(rest, end) < 0))
                return std::nullopt;
        }
        return answer;
    };
    std::uint32_t mask = 1;
    int i = 0;
    for (bool more = true; more; ++i, mask <<= 1) {
        // The whole prefix matched and the bound lies past every key with that prefix, so the key
        // is still behind it: -1 in a forward scan, 1 in a backward one. For the prefix (5) this
        // is reached by the key (5, 7) at position 1.
        if (i == keyBeginLen && afterKey)
            return settled(l, true, -direction);
        const bool inPrefix = i < keyBeginLen;
        // The key has more fields than the bound describes, so there is nothing to compare this
        // one with.
        if (!inPrefix && static_cast<std::size_t>(i) >= keyEndInclusive.size())
            return std::nullopt;
        // l moves only when the elements are equal, so the place after this element is kept
        // separately for settled.
        const unsigned char* next = l;
        if constexpr (Checked) {
            const int size = key_v1_layout::checkedElementSize(l, end);
            if (size < 0)
                return std::nullopt;
            next = l + size;
        }
        // Has to be read before the comparison, which may move l to the next element.
        more = (*l & kHasMore) != 0;
        int x = compareCompactElements(l, r);
        if (ordering.isDescending(mask))
            x = -x;
        if (x)
            return settled(next, more, x);
        // The values are equal but the bound excludes this one, so the key counts as behind it. In
        // a forward scan to (5, 3) with the second field exclusive, the key (5, 3) gives -1.
        if (!inPrefix && !keyEndInclusive[i])
            return settled(next, more, -direction);
        if constexpr (Checked) {
            if (more && l == end)
                return std::nullopt;
        }
    }
    // The key ended before the prefix was used up, so its shape does not match the bound's.
    if (i < keyBeginLen)
        return std::nullopt;
    // All of the key's fields matched. With afterKey set, the loop can only have ended exactly at
    // the prefix length, and the key is behind the bound as in the case above.
    return afterKey ? -direction : 0;
}

}  // namespace

// For a compact key already known to be well formed; a BSON-form key fails the verify. The sign is
// the key's place relative to the bound in index order, 0 meaning equal, and nullopt that the
// field counts do not fit together.
std::optional<int> KeyV1::compareToBound(const char* bound, int keyBeginLen, bool afterKey,
                                         std::span<const bool> keyEndInclusive, const Ordering& ordering,
                                         int direction) const {
    verify(isCompactFormat());
    return compareCompactKeyToBound<false>(_keyData, nullptr, reinterpret_cast<const unsigned char*>(bound),
                                           keyBeginLen, afterKey, keyEndInclusive, ordering, direction);
}

// The checked counterpart of compareToBound. nullopt covers no bytes, a BSON-form key, a damaged
// key and a mismatch of field counts alike, so the caller cannot tell from it that the key is
// damaged.
std::optional<int> KeyV1::compareStoredToBound(const char* keyData, int available, const char* bound,
                                               int keyBeginLen, bool afterKey,
                                               std::span<const bool> keyEndInclusive, const Ordering& ordering,
                                               int direction) {
    const auto* const key = reinterpret_cast<const unsigned char*>(keyData);
    if (available < 1 || *key == kBsonFormMarker)
        return std::nullopt;
    return compareCompactKeyToBound<true>(key, key + available, reinterpret_cast<const unsigned char*>(bound),
                                          keyBeginLen, afterKey, keyEndInclusive, ordering, direction);
}

// An empty rest is not sound: this is the question to ask after an element whose continuation bit
// is set, which must have a successor.
bool KeyV1::storedRestIsSound(const unsigned char* rest, const unsigned char* end) {
    return rest != end && key_v1_layout::checkedElementsSize(rest, end) >= 0;
}

int KeyV1::woCompare(const KeyV1& right, const Ordering& ordering) const {
    // The two forms cannot be matched byte by byte, so if either key is in BSON form both are
    // decoded.
    if (!isCompactFormat() || !right.isCompactFormat())
        return toBson().woCompare(right.toBson(), ordering, false);
    const unsigned char* l = _keyData;
    const unsigned char* r = right._keyData;
    for (int position = 0;; ++position) {
        // Both bits are saved first because comparing equal elements moves l and r past them.
        const int leftMore = *l & kHasMore;
        const int rightMore = *r & kHasMore;
        const int result = compareCompactElements(l, r);
        // Only a difference in value is turned round for a descending field. The length rule below
        // is not: (5) sorts before (5, 1) whatever the directions.
        if (result != 0)
            return ordering.isDescending(orderingMask(position)) ? -result : result;
        // A key that goes on after the common elements is the greater in
        // every direction, as a longer BSON key is.
        if (leftMore != rightMore)
            return leftMore - rightMore;
        if (leftMore == 0)
            return 0;
    }
}

// Continues a comparison whose first elements are already settled: mask 2 is the bit of position
// 1. Returns true when result holds the answer, false when the comparison stopped without one.
// Both keys are checked against the same end.
bool KeyV1::compareStoredFrom(const unsigned char* l, const unsigned char* r, const unsigned char* end,
                              const Ordering& ordering, int& result) {
    for (std::uint32_t mask = 2;; mask <<= 1) {
        const StoredStep step = compareStoredElement(l, r, end, mask, ordering, result);
        if (step != StoredStep::goesOn)
            return step == StoredStep::answered;
    }
}

// Orders two compact keys as woCompare does, but checks every element of both, including those
// behind the point where the order is decided. nullopt means no bytes, a BSON-form key on either
// side, or damage in either key.
std::optional<int> KeyV1::compareStoredKeys(const char* leftData, int leftAvailable, const char* rightData,
                                            int rightAvailable, const Ordering& ordering) {
    const auto* l = reinterpret_cast<const unsigned char*>(leftData);
    const auto* r = reinterpret_cast<const unsigned char*>(rightData);
    if (leftAvailable < 1 || rightAvailable < 1 || *l == kBsonFormMarker || *r == kBsonFormMarker)
        return std::nullopt;
    const unsigned char* const leftEnd = l + leftAvailable;
    const unsigned char* const rightEnd = r + rightAvailable;
    // Whether the elements from next on, when more, are sound to the end.
    const auto restIsSound = [](const unsigned char* next, bool more, const unsigned char* end) {
        return !more || (next != end && key_v1_layout::checkedElementsSize(next, end) >= 0);
    };
    for (int position = 0;; ++position) {
        const int leftSize = key_v1_layout::checkedElementSize(l, leftEnd);
        if (leftSize < 0)
            return std::nullopt;
        const int rightSize = key_v1_layout::checkedElementSize(r, rightEnd);
        if (rightSize < 0)
            return std::nullopt;
        const bool leftMore = (*l & kHasMore) != 0;
        const bool rightMore = (*r & kHasMore) != 0;
        // Computed from the checked sizes, so that the walk never moves by a size that has not
        // been held against the end.
        const unsigned char* const leftNext = l + leftSize;
        const unsigned char* const rightNext = r + rightSize;
        int result = (*l & kClassMask) - (*r & kClassMask);
        if (result == 0)
            result = compareSameClassValues(l, r);
        // The order is decided here, but both remainders still have to be walked to their ends
        // before an answer may be given.
        if (result != 0 || leftMore != rightMore) {
            if (!restIsSound(leftNext, leftMore, leftEnd) || !restIsSound(rightNext, rightMore, rightEnd))
                return std::nullopt;
            // A key that goes on after the common elements is the greater in
            // every direction, as a longer BSON key is.
            if (result == 0)
                return leftMore ? 1 : -1;
            return ordering.isDescending(orderingMask(position)) ? -result : result;
        }
        // The continuation bits are equal at this point, so when the left key ends the right one
        // does too.
        if (!leftMore)
            return 0;
        l = leftNext;
        r = rightNext;
        // Both keys claim another element, so running out of bytes on either side means that key
        // is cut short.
        if (l == leftEnd || r == rightEnd)
            return std::nullopt;
    }
}

bool KeyV1::equals(const KeyV1& right) const {
    if (!isCompactFormat() || !right.isCompactFormat())
        return toBson().equal(right.toBson());
    const unsigned char* l = _keyData;
    const unsigned char* r = right._keyData;
    for (;;) {
        // The mask leaves out the bits that tell number types apart, so the int 5 equals the
        // double 5.0. It keeps the continuation bit, so keys with different numbers of elements
        // differ at the latest where the shorter one ends.
        if ((*l & kEqualityTypeMask) != (*r & kEqualityTypeMask))
            return false;
        if (!sameClassValuesEqual(l, r))
            return false;
        if ((*l & kHasMore) == 0)
            return true;
        l += elementSize(l);
        r += elementSize(r);
    }
}

// Prefers the compact form and falls back to the marker byte and the whole object, field names
// included. An empty object, a NaN or a string of 256 bytes is enough for the fallback.
OwnedKeyV1::OwnedKeyV1(const BSONObj& keyObject) {
    if (!tryEncodeCompact(keyObject)) {
        // A failed attempt may have left the elements before the refused one in the buffer.
        _buffer.reset();
        _buffer.putNumber(static_cast<char>(kBsonFormMarker));
        _buffer.appendBuf(keyObject.bytes(), keyObject.objsize());
    }
    // Set last, because the buffer may move while it grows.
    _keyData = reinterpret_cast<const unsigned char*>(_buffer.buf());
}

OwnedKeyV1::OwnedKeyV1(const KeyV1& right) {
    copyBytes(right.data(), right.dataSize());
}

// The base is default-constructed and not copied: a copied _keyData would point into right's
// buffer and dangle once right is gone. copyBytes points it at this object's own bytes.
OwnedKeyV1::OwnedKeyV1(const OwnedKeyV1& right) : KeyV1() {
    copyBytes(right.data(), right.dataSize());
}

// Appends, so it expects the buffer to be empty, as it is in the constructors that call it.
void OwnedKeyV1::copyBytes(const char* bytes, int size) {
    _buffer.appendBuf(bytes, size);
    _keyData = reinterpret_cast<const unsigned char*>(_buffer.buf());
}

bool OwnedKeyV1::tryEncodeCompact(const BSONObj& keyObject) {
    // A key of one int, the key of most lookups by _id, is encoded as the
    // walk below encodes it, read in place: the size word, the type byte,
    // the name and its end, four value bytes and the object's end.
    constexpr int kIntElementFixedBytes = 4 + 1 + 1 + 4 + 1;
    const char* const bytes = keyObject.bytes();
    const int size = keyObject.objsize();
    // For {_id: 5} the size is 14: the name ends at byte 14 - 6 = 8, the value starts at 9, and
    // strlen gives 3 = 14 - 11. The zero at size - 6 keeps strlen inside the object, and the
    // length match proves that the int is the only element.
    if (size >= kIntElementFixedBytes && bytes[4] == NumberInt && bytes[size - 6] == '\0' &&
        bytes[size - 1] == EOO && std::strlen(bytes + 5) == static_cast<std::size_t>(size - kIntElementFixedBytes)) {
        _buffer.putNumber(static_cast<char>(cint));
        _buffer.putNumber(static_cast<double>(BSONElement::readLittleEndian<std::int32_t>(bytes + size - 5)));
        return true;
    }
    BSONObjIterator it(keyObject);
    // A compact key needs at least one type byte to carry the continuation bit, so an empty object
    // has no compact form.
    if (!it.hasMore())
        return false;
    while (it.hasMore()) {
        // An offset and not a pointer, since appending may move the buffer.
        const int typeByteOffset = _buffer.length();
        if (!appendCompactElement(_buffer, it.next()))
            return false;
        // Whether another element follows is known only after this one is written, so its type
        // byte is amended afterwards.
        if (it.hasMore())
            _buffer.buf()[typeByteOffset] |= kHasMore;
    }
    return true;
}

int KeyBson::woCompare(const KeyBson& right, const Ordering& ordering) const {
    return oldCompareObjects(_object, right._object, ordering);
}

// Equality follows the old order and not the bytes: field names are ignored, and an int and a
// double of the same value are equal.
bool KeyBson::equals(const KeyBson& right) const {
    return oldKeysEqual(_object, right._object);
}

std::string KeyBson::toString() const {
    return _object.toString();
}

int oldCompareObjects(const BSONObj& left, const BSONObj& right, const Ordering& ordering) {
    BSONObjIterator l(left);
    BSONObjIterator r(right);
    for (int position = 0;; ++position) {
        // An object that runs out first is the lesser in every direction, since no field is left
        // whose direction could apply. Field names play no part in the order.
        if (!l.hasMore())
            return r.hasMore() ? -1 : 0;
        if (!r.hasMore())
            return 1;
        const int result = oldCompareElements(l.next(), r.next());
        if (result != 0)
            return ordering.isDescending(orderingMask(position)) ? -result : result;
    }
}

bool oldKeysEqual(const BSONObj& left, const BSONObj& right) {
    return oldCompareObjects(left, right, allAscendingOrdering) == 0;
}

// The type's rank decides first; values are compared only within one rank, which is what
// oldCompareElementValues needs in order to read the right element by the left one's type.
int oldCompareElements(const BSONElement& left, const BSONElement& right) {
    const int rankDifference = left.typeOrder() - right.typeOrder();
    if (rankDifference != 0)
        return rankDifference;
    return oldCompareElementValues(left, right);
}

int oldCompareElementValues(const BSONElement& left, const BSONElement& right) {
    switch (left.type()) {
        case EOO:
        case Undefined:
        case Null:
        case MinKey:
        case MaxKey:
            return 0;
        case Bool:
            return static_cast<int>(*left.value()) - static_cast<int>(*right.value());
        case Timestamp:
        case Date:
            // Read as unsigned, so a date before 1970, whose millisecond count is negative, sorts
            // after all later dates.
            return compareNumbers(BSONElement::readLittleEndian<unsigned long long>(left.value()),
                                  BSONElement::readLittleEndian<unsigned long long>(right.value()));
        case NumberLong:
            // Two longs are compared exactly. A long against an int or a double goes through
            // double, where 2^53 + 1 rounds to 2^53 and so equals the double 2^53.
            if (right.type() == NumberLong)
                return compareNumbers(left.numberLong(), right.numberLong());
            [[fallthrough]];
        case NumberInt:
        case NumberDouble: {
            const double l = left.numberDouble();
            const double r = right.numberDouble();
            // The old order: every value outside the finite range is one "not
            // a number" value that sorts before all finite numbers.
            const bool lNotFinite = !std::isfinite(l);
            const bool rNotFinite = !std::isfinite(r);
            // NaN and both infinities are equal to each other here, so even minus and plus
            // infinity give 0.
            if (lNotFinite || rNotFinite)
                return lNotFinite && rNotFinite ? 0 : (lNotFinite ? -1 : 1);
            return compareNumbers(l, r);
        }
        case ObjectId:
            return std::memcmp(left.value(), right.value(), kOidSize);
        case Code:
        case Symbol:
        case String:
            // The comparison ends at the first zero byte, so whatever a string holds after an
            // embedded zero does not affect its order.
            return compareCStrings(left.valuestr(), right.valuestr());
        case Object:
        case Array:
            // Nested fields are compared as ascending. The key field's own direction is applied
            // once, by the outer oldCompareObjects, to the final result.
            return oldCompareObjects(left.embeddedObject(), right.embeddedObject(), allAscendingOrdering);
        case DBRef: {
            const int leftSize = left.valueBytes();
            const int sizeDifference = leftSize - right.valueBytes();
            if (sizeDifference != 0)
                return sizeDifference;
            return std::memcmp(left.value(), right.value(), leftSize);
        }
        case BinData: {
            int leftLength = 0;
            int rightLength = 0;
            left.binData(leftLength);
            right.binData(rightLength);
            // The length decides before the content, so shorter data sorts first whatever its
            // bytes.
            if (leftLength != rightLength)
                return leftLength - rightLength;
            // The subtype byte sits just before the data.
            return std::memcmp(left.value() + 4, right.value() + 4, leftLength + 1);
        }
        case RegEx: {
            const int result = compareCStrings(left.regex(), right.regex());
            return result != 0 ? result : compareCStrings(left.regexFlags(), right.regexFlags());
        }
        case CodeWScope: {
            // Compared here as well for callers that come in directly and not through
            // oldCompareElements, where the ranks are already equal.
            const int rankDifference = left.typeOrder() - right.typeOrder();
            if (rankDifference != 0)
                return rankDifference;
            const int result = compareCStrings(left.codeWScopeCode(), right.codeWScopeCode());
            return result != 0 ? result
                               : compareCStrings(left.codeWScopeScopeData(), right.codeWScopeScopeData());
        }
        default:
            log() << "oldCompareElementValues: bad type " << static_cast<int>(left.type());
            verify(false);
    }
}

void CmpUnitTest::run() {
    using std::memcmp;
    using std::strcmp;
    const char a[2] = {static_cast<char>(0xFD), 0};
    const char b[2] = {0x03, 0};
    // Checks that the library compares bytes as unsigned: 0xFD is 253 and above 3, while as a
    // signed char it would be -3 and below. The memcmp calls in this file that order values depend
    // on it.
    verify(strcmp(a,b)>0 && memcmp(a,b,2)>0);
}

CmpUnitTest cmpUnitTest;

}  // namespace telvo
