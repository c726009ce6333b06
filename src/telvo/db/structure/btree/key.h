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
// body (checkedDataSize) before it hands the key out, or compares and
// decodes it by the roads that check it as they walk it (compareToStored,
// compareStoredToBound, decodeStoredIn). OwnedKeyV1 owns its bytes (inline
// up to 512 bytes).
// KeyBson gives version-0 buckets, whose keys are plain BSON objects, the
// same shape so the bucket code can be written once for both layouts; it
// views the object it is given.
//
// The free functions old* are the comparison of version-0 keys.
//
// Nothing here holds shared state except the constant allAscendingOrdering
// and the registered self-test; keys are values owned by one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/ordering.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

class BSONElement;

// Every field ascending: the order of embedded objects and of key equality.
extern const Ordering allAscendingOrdering;

// What the check of a stored compact key (KeyV1::checkedDataSize) and the
// comparison of a stored key with a search key (KeyV1::compareToStored)
// read of the encoding, in the header so that both, made for every key a
// search probes, are inlined there; key.cpp holds the rest of the encoding
// and checks that these agree with it.
namespace key_v1_layout {

// Type codes of compact elements. The low four bits are the comparison class,
// in the canonical BSON order of the types; bits 4 and 5 tell the integer
// forms from doubles so that they decode to the type they were encoded from.
enum CompactType : unsigned char {
    cminkey = 1,
    cnull = 2,
    cdouble = 4,
    cstring = 6,
    cbindata = 7,
    coid = 8,
    cfalse = 10,
    ctrue = 11,
    cdate = 12,
    cmaxkey = 14,
    cint = cdouble | 0x10,
    clong = cdouble | 0x20,
};

constexpr unsigned char kHasMore = 0x40;
constexpr unsigned char kTypeCodeMask = 0x3F;
constexpr unsigned char kClassMask = 0x0F;
constexpr unsigned char kStringCode = cstring;
constexpr unsigned char kIntCode = cint;
constexpr unsigned char kLongCode = clong;
constexpr int kOidSize = 12;
// The largest magnitude at which every 64-bit integer is a double exactly.
constexpr long long kMaxExactDoubleInteger = (1LL << 53) - 1;
// The size of an element whose second byte gives it (a string or BinData).
constexpr signed char kSizeInSecondByte = -1;
// Element sizes by type code (continuation bit clear); 0 for a code that
// is no type.
constexpr signed char kElementSizesByCode[64] = {
    0, 1, 1, 0, 9, 0, kSizeInSecondByte, kSizeInSecondByte, 13, 0, 1, 1, 9, 0, 1, 0,
    0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// BinData lengths by length code (the descriptor's high four bits): 0 to 8
// directly, then 10 to 32 in steps.
constexpr int kBinDataLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 32};

inline int binDataLength(unsigned char descriptor) {
    return kBinDataLengths[descriptor >> 4];
}

// The int and long forms hold the double a key was given an int or a long
// as: integral and within the type's range (a long within the doubles'
// exact integers). Bytes holding anything else are damage, refused before
// the conversion back, which is undefined outside the range. Within the
// range the conversion gives back the double exactly when it is integral.
//
// On x86-64 the truncating conversions are the instructions, which give the
// type's lowest value for NaN and for a double outside its range rather
// than leaving the result undefined: a double outside the int range then
// never equals its conversion back, so that one comparison checks range and
// integrality, and a long's range is one unsigned comparison of the result.
inline bool storedIntegerIsSound(unsigned char typeCode, const unsigned char* value) {
    double d;
    std::memcpy(&d, value, sizeof d);
#if defined(__x86_64__)
    const __m128d word = _mm_set_sd(d);
    if ((typeCode & kTypeCodeMask) == kIntCode)
        return static_cast<double>(_mm_cvttsd_si32(word)) == d;
    const long long whole = _mm_cvttsd_si64(word);
    return static_cast<double>(whole) == d &&
        static_cast<unsigned long long>(whole) + kMaxExactDoubleInteger <=
            2 * static_cast<unsigned long long>(kMaxExactDoubleInteger);
#else
    if ((typeCode & kTypeCodeMask) == kIntCode)
        return d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max() &&
            static_cast<double>(static_cast<std::int32_t>(d)) == d;
    return d >= -static_cast<double>(kMaxExactDoubleInteger) && d <= static_cast<double>(kMaxExactDoubleInteger) &&
        static_cast<double>(static_cast<long long>(d)) == d;
#endif
}

// The size of the compact element at element (which lies before end) when
// its type byte names a type, its bytes lie before end and an integer form
// holds an integer, else -1.
[[gnu::always_inline]] inline int checkedElementSize(const unsigned char* element, const unsigned char* end) {
    const unsigned char code = *element & kTypeCodeMask;
    int size = kElementSizesByCode[code];
    if (size <= 0) {
        if (size == 0 || end - element < 2)
            return -1;
        size = 2 + (code == kStringCode ? element[1] : binDataLength(element[1]));
    }
    if (end - element < size)
        return -1;
    if ((code == kIntCode || code == kLongCode) && !storedIntegerIsSound(code, element + 1))
        return -1;
    return size;
}

// The bytes of the compact elements from first (which lies before end) to
// the one without the continuation bit when each is sound and lies before
// end, else -1.
inline int checkedElementsSize(const unsigned char* first, const unsigned char* end) {
    const unsigned char* element = first;
    for (;;) {
        const int size = checkedElementSize(element, end);
        if (size < 0)
            return -1;
        const bool more = (*element & kHasMore) != 0;
        element += size;
        if (!more)
            return static_cast<int>(element - first);
        if (element == end)
            return -1;
    }
}

template <class T>
T readValue(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// memcmp's order of two object ids, read as a big-endian 64-bit and 32-bit
// word: a search probes the _id index with one at every step, where a call
// to memcmp would cost more than the comparison.
[[gnu::always_inline]] inline int compareOids(const unsigned char* left, const unsigned char* right) {
    const std::uint64_t leftHigh = __builtin_bswap64(readValue<std::uint64_t>(left));
    const std::uint64_t rightHigh = __builtin_bswap64(readValue<std::uint64_t>(right));
    if (leftHigh != rightHigh)
        return leftHigh < rightHigh ? -1 : 1;
    const std::uint32_t leftLow = __builtin_bswap32(readValue<std::uint32_t>(left + 8));
    const std::uint32_t rightLow = __builtin_bswap32(readValue<std::uint32_t>(right + 8));
    if (leftLow != rightLow)
        return leftLow < rightLow ? -1 : 1;
    return 0;
}
static_assert(kOidSize == sizeof(std::uint64_t) + sizeof(std::uint32_t));

// Three-way value comparison of two compact elements of the same class.
// Inlined into the key comparison, which runs for every probe of a bucket
// search; numbers, the values most keys hold, are compared before the
// dispatch on the other classes.
[[gnu::always_inline]] inline int compareSameClassValues(const unsigned char* l, const unsigned char* r) {
    if ((*l & kClassMask) == cdouble) {
        const double left = readValue<double>(l + 1);
        const double right = readValue<double>(r + 1);
        if (left < right)
            return -1;
        return left == right ? 0 : 1;
    }
    switch (*l & kClassMask) {
        case cstring: {
            const int leftLength = l[1];
            const int rightLength = r[1];
            const int common = std::min(leftLength, rightLength);
            const int result = std::memcmp(l + 2, r + 2, common);
            return result != 0 ? result : leftLength - rightLength;
        }
        case cbindata: {
            if (l[1] == r[1])
                return std::memcmp(l + 2, r + 2, binDataLength(l[1]));
            const int leftLength = binDataLength(l[1]);
            const int rightLength = binDataLength(r[1]);
            // Same length: the descriptors differ only in their subtype code.
            return leftLength == rightLength ? l[1] - r[1] : leftLength - rightLength;
        }
        case coid:
            return compareOids(l + 1, r + 1);
        case cdate: {
            const long long left = readValue<long long>(l + 1);
            const long long right = readValue<long long>(r + 1);
            if (left < right)
                return -1;
            return left == right ? 0 : 1;
        }
        case cminkey:
        case cnull:
        case cfalse:
        case ctrue:
        case cmaxkey:
            return 0;
        default:
            verify(false);
    }
}

}  // namespace key_v1_layout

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
    // that may be damaged are checked before use. A compact key is walked
    // here, one table look-up sizing each element and refusing a code that
    // is no type; a key in BSON form is checked as a document.
    static int checkedDataSize(const char* keyData, int available) {
        const auto* const start = reinterpret_cast<const unsigned char*>(keyData);
        if (available < 1)
            return -1;
        if (*start == kBsonFormMarker)
            return checkedBsonFormSize(keyData, available);
        return key_v1_layout::checkedElementsSize(start, start + available);
    }

    // The roads of a bucket that compare or decode a stored key it has not
    // checked: the stored key at keyData is walked once within available
    // bytes, each element checked as checkedDataSize checks it, and walked
    // on to its end once the answer is settled. Nothing (and, for the
    // decode, scratch in no defined state) when checkedDataSize would refuse
    // it, and also when either key is in BSON form: the caller then takes
    // the plain road, which checks and refuses. This key must be sound.
    //
    // woCompare(KeyV1(keyData), ordering).
    std::optional<int> compareToStored(const char* keyData, int available, const Ordering& ordering) const {
        int result;
        if (!compareToStored(keyData, available, ordering, result))
            return std::nullopt;
        return result;
    }
    // compareToStored into result, false for nothing: inlined where it is
    // called, as a search calls it for every key it probes.
    [[gnu::always_inline]] bool compareToStored(const char* keyData, int available, const Ordering& ordering,
                                                int& result) const;
    // The walk of compareToStored from the second elements, l and r.
    [[gnu::noinline]] static bool compareStoredFrom(const unsigned char* l, const unsigned char* r,
                                                    const unsigned char* end, const Ordering& ordering,
                                                    int& result);
    // KeyV1(keyData).toBsonIn(scratch). A key of one int, the commonest,
    // is checked and written in line, in one piece: {"": NumberInt}, eleven
    // bytes.
    [[gnu::always_inline]] static std::optional<BSONObj> decodeStoredIn(const char* keyData, int available,
                                                                        BufBuilder& scratch) {
        using namespace key_v1_layout;
        constexpr int kIntElementSize = 9;
        constexpr int kOneIntObjectSize = kEmptyBSONObjSize + 2 + static_cast<int>(sizeof(std::int32_t));
        const auto* const p = reinterpret_cast<const unsigned char*>(keyData);
        if (available < kIntElementSize || *p != cint)
            return decodeStoredOtherIn(keyData, available, scratch);
        if (!storedIntegerIsSound(cint, p + 1))
            return std::nullopt;
        scratch.reset();
        char* const out = scratch.grow(kOneIntObjectSize);
        const std::int32_t objectSize = kOneIntObjectSize;
        std::memcpy(out, &objectSize, sizeof objectSize);
        out[4] = static_cast<char>(NumberInt);
        out[5] = '\0';
        const auto value = static_cast<std::int32_t>(readValue<double>(p + 1));
        std::memcpy(out + 6, &value, sizeof value);
        out[kOneIntObjectSize - 1] = static_cast<char>(EOO);
        return BSONObj(out);
    }
    // decodeStoredIn of any other key.
    static std::optional<BSONObj> decodeStoredOtherIn(const char* keyData, int available, BufBuilder& scratch);
    // KeyV1(leftData).woCompare(KeyV1(rightData), ordering) for two stored
    // keys neither of which the caller has checked, both walked in one pass,
    // each element of either checked as checkedDataSize checks it before its
    // value is read, and both walked on to their ends once the answer is
    // settled: nothing when checkedDataSize would refuse either key or
    // either is in BSON form. A scan compares each key it comes to with its
    // neighbour in the bucket this way.
    static std::optional<int> compareStoredKeys(const char* leftData, int leftAvailable, const char* rightData,
                                                int rightAvailable, const Ordering& ordering);
    // compareStoredKeys into result for the commonest pair of neighbours,
    // two keys of one number each under one type code (an int, a long or a
    // double), checked and compared in line: false, leaving result alone,
    // for any other pair, which compareStoredKeys then answers. Where it
    // answers it answers as compareStoredKeys: an integer form holding no
    // integer of its range, or a key past its room, is compareStoredKeys'
    // nothing, and result is that of the plain comparison.
    [[gnu::always_inline]] static bool compareStoredSingleNumbers(const char* leftData, int leftAvailable,
                                                                  const char* rightData, int rightAvailable,
                                                                  const Ordering& ordering,
                                                                  std::optional<int>& result) {
        using namespace key_v1_layout;
        constexpr int kNumberElementSize = 9;
        const auto* const l = reinterpret_cast<const unsigned char*>(leftData);
        const auto* const r = reinterpret_cast<const unsigned char*>(rightData);
        if (leftAvailable < kNumberElementSize || rightAvailable < kNumberElementSize || *l != *r)
            return false;
        const unsigned char code = *l;
        if (code == cdouble) {
            result = compareSameClassValues(l, r);
        } else if (code == cint || code == clong) {
            if (!storedIntegerIsSound(code, l + 1) || !storedIntegerIsSound(code, r + 1))
                result = std::nullopt;
            else
                result = compareSameClassValues(l, r);
        } else {
            return false;
        }
        if (result && ordering.isDescending(1u))
            result = -*result;
        return true;
    }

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
                            std::span<const BSONElement* const> keyEnd);

    // For a compact key and a bound from encodeBound: negative, zero or
    // positive as the key lies before, at or past the bound in the scan's
    // direction, by the rules of the B-tree's bound comparison of decoded
    // keys (after the prefix, afterKey answers -direction; a matching
    // element whose end is exclusive answers -direction). Nothing when the
    // key has fewer elements than the prefix or more than the bound: the
    // caller compares the decoded key.
    std::optional<int> compareToBound(const char* bound, int keyBeginLen, bool afterKey,
                       std::span<const bool> keyEndInclusive, const Ordering& ordering,
                       int direction) const;
    // KeyV1(keyData).compareToBound(...) for a stored key the caller has
    // not checked, walked once within available bytes as compareToStored
    // walks it: nothing when checkedDataSize would refuse it, when it is in
    // BSON form, or where compareToBound answers nothing.
    static std::optional<int> compareStoredToBound(const char* keyData, int available, const char* bound,
                                                   int keyBeginLen, bool afterKey,
                                                   std::span<const bool> keyEndInclusive,
                                                   const Ordering& ordering, int direction);
    // compareStoredToBound for a bound of one element and no prefix, not
    // after the key (the seek of a point lookup on a one-field index, each
    // jump of an $in there): the same walk, given its constant shape so that
    // a search probing a bucket pays for no more than that element.
    static std::optional<int> compareStoredToSingleBound(const char* keyData, int available, const char* bound,
                                                         bool endInclusive, const Ordering& ordering,
                                                         int direction) {
        int result;
        if (!compareStoredToSingleBound(keyData, available, bound, endInclusive, ordering, direction, result))
            return std::nullopt;
        return result;
    }
    // compareStoredToSingleBound into result, false for nothing: inlined
    // where a seek compares each key it probes with the bound.
    [[gnu::always_inline]] static bool compareStoredToSingleBound(const char* keyData, int available,
                                                                  const char* bound, bool endInclusive,
                                                                  const Ordering& ordering, int direction,
                                                                  int& result);
    // The sign (-1, 0 or 1) of the value of a stored key of exactly one
    // compact element against the one element of a bound from encodeBound,
    // in the order of the values themselves (BSONElement::woCompare, field
    // names ignored, of the decoded values), the stored element checked
    // within available bytes as checkedDataSize checks it. False for
    // nothing: a key in BSON form, of more than one element, or that the
    // check refuses.
    [[gnu::always_inline]] static bool compareStoredValueToBound(const char* keyData, int available,
                                                                 const char* bound, int& result);
    // Whether the compact elements from rest on are sound and lie before
    // end: the walk of a stored key's elements after the one that settled
    // an answer.
    [[gnu::noinline]] static bool storedRestIsSound(const unsigned char* rest, const unsigned char* end);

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
    // checkedDataSize of a key in BSON form.
    static int checkedBsonFormSize(const char* keyData, int available);
};

namespace key_v1_layout {

// One step of KeyV1::compareToStored: the search key's element at l against
// the stored key's element at r (which lies before end), at the position
// whose ordering bit is mask. Answered (answer set) when the comparison is
// settled there, refused when the stored key is no sound key, else the keys
// go on after equal elements, and l and r are moved to their next elements.
enum class StoredStep { answered, refused, goesOn };

[[gnu::always_inline]] inline StoredStep compareStoredElement(const unsigned char*& l, const unsigned char*& r,
                                                              const unsigned char* end, std::uint32_t mask,
                                                              const Ordering& ordering, int& answer) {
    const int rightSize = checkedElementSize(r, end);
    if (rightSize < 0)
        return StoredStep::refused;
    const unsigned char leftType = *l;
    const unsigned char rightType = *r;
    const unsigned char* const rightNext = r + rightSize;
    int result = (leftType & kClassMask) - (rightType & kClassMask);
    if (result == 0)
        result = compareSameClassValues(l, r);
    if (result != 0 || ((leftType ^ rightType) & kHasMore) != 0) {
        // Settled: the stored key's remaining elements are still walked,
        // so that a damaged one is refused whatever the answer.
        if ((rightType & kHasMore) != 0 && (rightNext == end || checkedElementsSize(rightNext, end) < 0))
            return StoredStep::refused;
        // A key that goes on after the common elements is the greater in
        // every direction, as a longer BSON key is.
        if (result == 0)
            answer = (leftType & kHasMore) - (rightType & kHasMore);
        else
            answer = ordering.isDescending(mask) ? -result : result;
        return StoredStep::answered;
    }
    if ((leftType & kHasMore) == 0) {
        answer = 0;
        return StoredStep::answered;
    }
    if (rightNext == end)
        return StoredStep::refused;
    l = l + KeyV1::elementSize(l);
    r = rightNext;
    return StoredStep::goesOn;
}

}  // namespace key_v1_layout

inline bool KeyV1::compareToStored(const char* keyData, int available, const Ordering& ordering,
                                   int& result) const {
    using namespace key_v1_layout;
    const auto* r = reinterpret_cast<const unsigned char*>(keyData);
    if (available < 1 || *r == kBsonFormMarker || !isCompactFormat())
        return false;
    const unsigned char* const end = r + available;
    const unsigned char* l = _keyData;
    // The first elements here; the walk of the elements after equal first
    // ones is a call of its own, so that a search inlining this carries
    // only the first step.
    const StoredStep step = compareStoredElement(l, r, end, 1, ordering, result);
    if (step != StoredStep::goesOn)
        return step == StoredStep::answered;
    return compareStoredFrom(l, r, end, ordering, result);
}

inline bool KeyV1::compareStoredToSingleBound(const char* keyData, int available, const char* bound,
                                              bool endInclusive, const Ordering& ordering, int direction,
                                              int& result) {
    using namespace key_v1_layout;
    const auto* const l = reinterpret_cast<const unsigned char*>(keyData);
    const auto* const r = reinterpret_cast<const unsigned char*>(bound);
    if (available < 1 || *l == kBsonFormMarker)
        return false;
    const unsigned char* const end = l + available;
    const int size = checkedElementSize(l, end);
    if (size < 0)
        return false;
    const bool more = (*l & kHasMore) != 0;
    int x = (*l & kClassMask) - (*r & kClassMask);
    if (x == 0)
        x = compareSameClassValues(l, r);
    if (ordering.isDescending(1))
        x = -x;
    if (x == 0) {
        // A stored key longer than an inclusive bound is left to the
        // caller's comparison of the decoded key.
        if (endInclusive) {
            if (more)
                return false;
            result = 0;
            return true;
        }
        x = -direction;
    }
    // Settled: the stored key's remaining elements are still walked, so
    // that a damaged one is refused whatever the answer.
    if (more && !storedRestIsSound(l + size, end))
        return false;
    result = x;
    return true;
}

namespace key_v1_layout {

// Whether the compact encoding at first is one element (its continuation
// bit, which the BSON form's marker has, clear) of the doubles' class.
inline bool isSingleNumber(const unsigned char* first) {
    return (*first & (kHasMore | kClassMask)) == cdouble;
}

// The bytes of a stored key of one number element: its type byte and the
// double.
constexpr int kSingleNumberKeyBytes = 1 + static_cast<int>(sizeof(double));

// The value of the stored key at keyData when it is one number element (a
// double, or an integer form holding an integer) lying within available
// bytes, as the check of stored keys passes it; false for any other key.
[[gnu::always_inline]] inline bool readStoredSingleNumber(const char* keyData, int available, double& value) {
    const auto* const l = reinterpret_cast<const unsigned char*>(keyData);
    if (available < kSingleNumberKeyBytes)
        return false;
    value = readValue<double>(l + 1);
    // The int form, the one most number keys are stored in, is told by its
    // whole first byte before the other forms are sorted out.
    if (*l == kIntCode)
        return storedIntegerIsSound(kIntCode, l + 1);
    if (!isSingleNumber(l))
        return false;
    const unsigned char form = *l & kTypeCodeMask;
    return form == cdouble || ((form == kIntCode || form == kLongCode) && storedIntegerIsSound(form, l + 1));
}

}  // namespace key_v1_layout

// A seek bound of one number element (an int, a long or a double form) and
// no prefix, not after the key, read once so that each key a seek probes is
// compared with it in a few instructions: the bound's value as a double,
// the direction of the index's one field and the answer for a stored value
// equal to it. compareStored answers exactly as
// KeyV1::compareStoredToSingleBound with the same bound for a stored key of
// one number element that the check of stored keys passes, and answers
// nothing for any other stored key, which the caller compares by that road.
class SingleNumberBound {
public:
    // Nothing unless bound (from KeyV1::encodeBound) is one number element.
    static std::optional<SingleNumberBound> of(const char* bound, bool endInclusive, const Ordering& ordering,
                                               int direction) {
        const auto* const b = reinterpret_cast<const unsigned char*>(bound);
        if (!key_v1_layout::isSingleNumber(b))
            return std::nullopt;
        return SingleNumberBound(key_v1_layout::readValue<double>(b + 1), ordering.isDescending(1),
                                 endInclusive ? 0 : -direction);
    }

    [[gnu::always_inline]] bool compareStored(const char* keyData, int available, int& result) const {
        double stored;
        if (!key_v1_layout::readStoredSingleNumber(keyData, available, stored))
            return false;
        int x = stored < _value ? -1 : (stored == _value ? 0 : 1);
        if (_descending)
            x = -x;
        result = x == 0 ? _equalAnswer : x;
        return true;
    }

private:
    SingleNumberBound(double value, bool descending, int equalAnswer)
        : _value(value), _descending(descending), _equalAnswer(equalAnswer) {}

    double _value;
    bool _descending;
    int _equalAnswer;
};

// A search key of one number element, read once so that each stored key a
// bucket search probes is compared with it in a few instructions.
// compareStored answers exactly as KeyV1::compareToStored of the key for a
// stored key of one number element that the check of stored keys passes,
// and answers nothing for any other stored key, which the caller compares
// by that road.
class SingleNumberKey {
public:
    // Nothing unless key is a compact key of one number element.
    static std::optional<SingleNumberKey> of(const KeyV1& key, const Ordering& ordering) {
        const auto* const k = reinterpret_cast<const unsigned char*>(key.data());
        if (!key_v1_layout::isSingleNumber(k))
            return std::nullopt;
        return SingleNumberKey(key_v1_layout::readValue<double>(k + 1), ordering.isDescending(1) ? -1 : 1);
    }

    // The key's value below the stored one is -1, equal 0, and above it or
    // unordered with it (a NaN on either side) 1, each times the direction
    // of the index's field.
    [[gnu::always_inline]] bool compareStored(const char* keyData, int available, int& result) const {
        double stored;
        if (!key_v1_layout::readStoredSingleNumber(keyData, available, stored))
            return false;
        result = _value == stored ? 0 : (_value < stored ? -_sign : _sign);
        return true;
    }

    // The key's value as a double.
    double value() const {
        return _value;
    }

private:
    SingleNumberKey(double value, int sign) : _value(value), _sign(sign) {}

    double _value;
    // 1 for an ascending field, -1 for a descending one.
    int _sign;
};

inline bool KeyV1::compareStoredValueToBound(const char* keyData, int available, const char* bound, int& result) {
    using namespace key_v1_layout;
    const auto* const l = reinterpret_cast<const unsigned char*>(keyData);
    const auto* const r = reinterpret_cast<const unsigned char*>(bound);
    // Two numbers, the values of most keys, compare as doubles.
    double stored;
    if (isSingleNumber(r) && readStoredSingleNumber(keyData, available, stored)) {
        const double boundValue = readValue<double>(r + 1);
        result = stored < boundValue ? -1 : (stored == boundValue ? 0 : 1);
        return true;
    }
    if (available < 1 || *l == kBsonFormMarker || (*l & kHasMore) != 0)
        return false;
    if (checkedElementSize(l, l + available) < 0)
        return false;
    int x = (*l & kClassMask) - (*r & kClassMask);
    if (x == 0)
        x = compareSameClassValues(l, r);
    result = x < 0 ? -1 : (x > 0 ? 1 : 0);
    return true;
}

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
