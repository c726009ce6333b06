/*
 * Pins the byte layout, decoding and ordering of the index keys KeyV1, OwnedKeyV1 and KeyBson, and
 * of the old object comparison. Values are small recipes that keyOf appends in order into one BSON
 * object. Tests encode that object and take as reference either bytes written out by hand or the
 * answer of the plain BSON code. Table tests name the edge cases. Generated tests draw keys from a
 * fixed seed, count disagreements instead of stopping at the first, report the one with the fewest
 * values, and in several cases also require that each road answered often enough for the agreement
 * to mean something.
 */
#include "telvo/db/structure/btree/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/db/structure/btree/btree.h"

namespace telvo {
namespace {

using bson_test::codeOf;

// One key value: how to append it under the empty field name, and a label.
struct Value {
    // Shown in traces and failure messages only; no comparison depends on it.
    std::string label;
    // Holds its payload by value, so a Value can be copied, kept in a table and appended to
    // several builders, giving the same element each time.
    std::function<void(BSONObjBuilder&)> append;
};

// The C++ argument type picks the append overload, so i32(3), i64(3) and dbl(3.0) make elements of
// three BSON types with one numeric value. Several tests rest on that difference.
Value i32(int v) {
    return {"int " + std::to_string(v), [v](BSONObjBuilder& b) { b.append("", v); }};
}
Value i64(long long v) {
    return {"long " + std::to_string(v), [v](BSONObjBuilder& b) { b.append("", v); }};
}
Value dbl(double v) {
    return {"double " + std::to_string(v), [v](BSONObjBuilder& b) { b.append("", v); }};
}
// The closure keeps its own copy of the string, and StringData views that copy while appending.
// The length travels with it, so bytes after an embedded NUL are part of the value. The label
// shows the length alone, so two strings of one length read alike in a report.
Value str(const std::string& v) {
    return {"string of " + std::to_string(v.size()), [v](BSONObjBuilder& b) { b.append("", StringData(v)); }};
}
// length must not be negative: it is cast to size_t for the payload string. The payload is one
// character repeated, which lets a test set length, subtype and content against each other.
Value bin(int length, int subtype, char fill = 'x') {
    return {"bindata " + std::to_string(length) + "/" + std::to_string(subtype),
            [=](BSONObjBuilder& b) {
                const std::string data(static_cast<std::size_t>(length), fill);
                b.appendBinData("", length, static_cast<BinDataType>(subtype), data.data());
            }};
}
// The other eleven bytes are the same for all ids made here, so firstByte alone decides how two of
// them order.
Value oid(unsigned char firstByte) {
    return {"oid " + std::to_string(firstByte), [firstByte](BSONObjBuilder& b) {
                unsigned char bytes[OID::kOIDSize] = {firstByte, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
                b.append("", OID::from(bytes));
            }};
}
// Milliseconds are passed on as an unsigned count, so date(-1) becomes the largest 64-bit value.
// The old comparison table relies on this for its case of a date before 1970.
Value date(long long ms) {
    return {"date " + std::to_string(ms),
            [ms](BSONObjBuilder& b) { b.appendDate("", Date_t(static_cast<unsigned long long>(ms))); }};
}
Value boolean(bool v) {
    return {v ? "true" : "false", [v](BSONObjBuilder& b) { b.append("", v); }};
}
const Value kMinKey{"minkey", [](BSONObjBuilder& b) { b.appendMinKey(""); }};
const Value kMaxKey{"maxkey", [](BSONObjBuilder& b) { b.appendMaxKey(""); }};
const Value kNull{"null", [](BSONObjBuilder& b) { b.appendNull(""); }};
const Value kUndefined{"undefined", [](BSONObjBuilder& b) { b.appendUndefined(""); }};
// The inner object is built afresh on each append, so the shared constant holds no builder state
// between keys.
const Value kObject{"object", [](BSONObjBuilder& b) {
                        BSONObjBuilder inner;
                        inner.append("a", 1);
                        b.append("", inner.obj());
                    }};
// BSON stores an array as an object whose field names are the indexes, hence the field "0".
const Value kArray{"array", [](BSONObjBuilder& b) {
                       BSONObjBuilder inner;
                       inner.append("0", 1);
                       b.appendArray("", inner.obj());
                   }};
const Value kRegex{"regex", [](BSONObjBuilder& b) { b.appendRegex("", "a.*", "i"); }};
const Value kTimestamp{"timestamp", [](BSONObjBuilder& b) { b.appendTimestamp("", 5); }};

// Values become the fields of the key in the order given, all under the empty name that index keys
// use. An empty list gives the empty object, which the old comparison table uses as a key of no
// fields.
BSONObj keyOf(const std::vector<Value>& values) {
    BSONObjBuilder b;
    for (const Value& v : values)
        v.append(b);
    return b.obj();
}

// Joins the labels as in "(int 1, string of 2)". The parentheses are there even for an empty list,
// so a label is never an empty string; the generated tests use an empty string to mean that no
// failure has been recorded.
std::string labelOf(const std::vector<Value>& values) {
    std::string label;
    for (const Value& v : values)
        label += (label.empty() ? "" : ", ") + v.label;
    return "(" + label + ")";
}

// Comparisons promise only the sign of their result, so both sides pass through here before they
// are held against each other: 7 gives 1 - 0 = 1, -7 gives 0 - 1 = -1 and 0 stays 0.
int sign(int x) {
    return (x > 0) - (x < 0);
}

// An entry of 1 means ascending and -1 descending, by position. {1, -1} gives the pattern {f0: 1,
// f1: -1}; the names only keep the fields apart, since keys carry no names to match them with.
Ordering orderingOf(const std::vector<int>& directions) {
    BSONObjBuilder b;
    for (std::size_t i = 0; i < directions.size(); ++i)
        b.append("f" + std::to_string(i), directions[i]);
    return Ordering::fromKeyPattern(b.obj());
}

// The rounds of a generated test: the number the environment variable
// named holds, for a longer run, else usual.
int keyTestRounds(const char* variable, int usual) {
    // A variable that is set wins even if it is empty or not a number: atoi then gives 0, which
    // means no rounds at all.
    const char* const text = std::getenv(variable);
    return text ? std::atoi(text) : usual;
}

// Two to the power 53. Up to this magnitude a double holds each integer exactly; above it
// neighbours merge. A long is kept as a double in the compact form, so 2^53 - 1 is the last one
// the tables expect to be compact.
constexpr long long kTwoTo53 = 9007199254740992LL;
// NaN is unequal to itself under ==, so tests holding it compare whole objects byte for byte or
// through the BSON comparison, not by value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(KeyV1Encoding, RoundTripsAndSizesEveryValueForm) {
    struct Case {
        // A list rather than one value, so that the table can also hold compound keys.
        std::vector<Value> values;
        bool compact;
        int compactSize;  // for compact keys
    };
    // A compact element is one type byte plus its payload. Constants and booleans have no payload:
    // 1 byte. Numbers and dates add 8: 9 bytes. An object id adds 12: 13 bytes. Strings and binary
    // data add one byte of length information and their content: "a\0b" is 1 + 1 + 3 = 5, and 255
    // characters make 257. One character more no longer has a compact form, and neither do 9 or 33
    // bytes of binary data.
    const std::vector<Case> cases = {
        {{kMinKey}, true, 1},
        {{kMaxKey}, true, 1},
        {{kNull}, true, 1},
        {{boolean(false)}, true, 1},
        {{boolean(true)}, true, 1},
        {{dbl(1.5)}, true, 9},
        {{dbl(-kInf)}, true, 9},
        {{dbl(kInf)}, true, 9},
        {{dbl(kNaN)}, false, 0},
        {{i32(5)}, true, 9},
        {{i32(std::numeric_limits<int>::min())}, true, 9},
        {{i64(kTwoTo53 - 1)}, true, 9},
        {{i64(-(kTwoTo53 - 1))}, true, 9},
        {{i64(kTwoTo53)}, false, 0},
        {{i64(-kTwoTo53)}, false, 0},
        {{str("")}, true, 2},
        {{str(std::string("a\0b", 3))}, true, 5},
        {{str(std::string(255, 'z'))}, true, 257},
        {{str(std::string(256, 'z'))}, false, 0},
        {{bin(0, 0)}, true, 2},
        {{bin(8, 0)}, true, 10},
        {{bin(10, 7)}, true, 12},
        {{bin(32, 128)}, true, 34},
        {{bin(20, 135)}, true, 22},
        {{bin(9, 0)}, false, 0},
        {{bin(33, 0)}, false, 0},
        {{bin(4, 2)}, false, 0},
        {{bin(4, 8)}, false, 0},
        {{bin(4, 0x90)}, false, 0},
        {{oid(7)}, true, 13},
        {{date(-1000)}, true, 9},
        {{date(1400000000000LL)}, true, 9},
        {{kUndefined}, false, 0},
        {{kObject}, false, 0},
        {{kArray}, false, 0},
        {{kRegex}, false, 0},
        {{kTimestamp}, false, 0},
        {{i32(1), str("ab"), kMaxKey, date(3)}, true, 9 + 4 + 1 + 9},
        // One value without a compact form puts the whole key in BSON form.
        {{i32(1), kObject, str("ab")}, false, 0},
        {{str("ab"), dbl(kNaN)}, false, 0},
    };
    // One scratch buffer for every case: each decode into it replaces the
    // one before, growing it for the long strings.
    BufBuilder scratch(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(labelOf(c.values));
        const BSONObj original = keyOf(c.values);
        // Must outlive the objects decoded below: a key in BSON form decodes to a view of the
        // key's own bytes rather than to a copy.
        const OwnedKeyV1 key(original);
        EXPECT_EQ(c.compact, key.isCompactFormat());
        // In BSON form the whole object is stored behind a single marker byte, hence objsize() +
        // 1.
        EXPECT_EQ(c.compact ? c.compactSize : original.objsize() + 1, key.dataSize());
        const BSONObj decoded = key.toBson();
        EXPECT_TRUE(decoded.binaryEqual(original)) << decoded.toString() << " vs " << original.toString();
        const BSONObj decodedInScratch = key.toBsonIn(scratch);
        EXPECT_TRUE(decodedInScratch.binaryEqual(original)) << decodedInScratch.toString();
        // A compact key is rebuilt at the start of the scratch buffer, while a key in BSON form is
        // answered from its own bytes and leaves the buffer alone. buf() is read after the decode
        // because a growing buffer may move.
        EXPECT_EQ(c.compact, decodedInScratch.bytes() == scratch.buf());
        if (!c.compact) {
            // The byte 0xFF stands where a compact key has its first type byte, and marks that an
            // unchanged BSON object follows.
            EXPECT_EQ(0xFF, static_cast<unsigned char>(key.data()[0]));
            EXPECT_EQ(0, std::memcmp(key.data() + 1, original.bytes(), original.objsize()));
        }
        // Built from a bare view, so the size has to be worked out from the bytes themselves. The
        // copy must hold equal bytes at another address, or it would depend on the life of the
        // first key.
        const OwnedKeyV1 copy{KeyV1(key.data())};
        EXPECT_EQ(key.dataSize(), copy.dataSize());
        EXPECT_EQ(0, std::memcmp(key.data(), copy.data(), key.dataSize()));
        EXPECT_NE(key.data(), copy.data());
    }
}

// A key value of a random form: mostly the forms with a compact encoding,
// with random payloads over their whole ranges, and now and then one
// without, which puts the key in BSON form.
Value randomKeyValue(std::mt19937& random) {
    // Gives 0 to limit - 1. limit must be positive, since the draw is reduced modulo it.
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    // The 16 lengths and 11 subtypes here must match the limits 16 and 11 used in case 4 below.
    // Lengths such as 9 and subtypes such as 2 are left out because they would put the key in BSON
    // form.
    static const int kBinDataLengthChoices[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 32};
    static const int kBinDataSubtypeChoices[] = {0, 1, 3, 4, 5, 6, 7, 128, 129, 133, 135};
    // Not negative and below 2^53: the first draw is below 2^32 and moves up 21 bits, and the
    // second changes only the low 32 bits. The largest possible result is 2^53 - 1.
    const long long wide = static_cast<long long>(random()) << 21 ^ static_cast<long long>(random());
    // The picks run from 0 to 13, so the default case stands for 13 alone.
    switch (pick(14)) {
        case 0:
            return i32(static_cast<int>(random()));
        case 1:
            // Stays within 2^53 - 1 on either side of zero, so the long has a compact form.
            return i64((wide % kTwoTo53) * (pick(2) == 0 ? 1 : -1));
        case 2:
            // A random 32-bit integer scaled by a power of two from -100 to 99, which spreads
            // doubles over many magnitudes, fractions included.
            return dbl(std::ldexp(static_cast<double>(static_cast<int>(random())), pick(200) - 100));
        case 3: {
            // One string in three may be up to 255 bytes long, the compact limit; the others stay
            // below 12 bytes. The content is random, so NUL bytes and bytes with the high bit set
            // turn up in any position.
            std::string text(static_cast<std::size_t>(pick(3) == 0 ? pick(256) : pick(12)), '\0');
            for (char& c : text)
                c = static_cast<char>(pick(256));
            return str(text);
        }
        case 4:
            return bin(kBinDataLengthChoices[pick(16)], kBinDataSubtypeChoices[pick(11)],
                       static_cast<char>(pick(256)));
        case 5:
            return oid(static_cast<unsigned char>(pick(256)));
        case 6:
            // Half the dates lie before 1970, so that the sign of the stored milliseconds is
            // exercised too.
            return date(wide * (pick(2) == 0 ? 1 : -1));
        case 7:
            return boolean(pick(2) == 0);
        case 8:
            return kMinKey;
        case 9:
            return kMaxKey;
        case 10:
            return kNull;
        case 11:
            // Minus zero equals zero as a number but differs in its sign bit, so a decode that
            // lost the sign would fail a byte comparison.
            return dbl(pick(2) == 0 ? kInf : -0.0);
        case 12:
            // A string of 256 bytes is one past the compact limit. The small ints otherwise drawn
            // here come from only 100 values, so equal ints in two keys are not rare.
            return pick(4) == 0 ? str(std::string(256, 'q')) : i32(pick(100));
        default: {
            // Two picks in three fall back to null. Together with the long string in case 12, a
            // value without a compact form comes up with chance 1/14 * 1/4 + 1/14 * 1/3 = 1/24, so
            // long keys stay mostly compact while both forms occur.
            const Value noCompactForm[] = {kObject, kArray, kRegex, kTimestamp, kUndefined, dbl(kNaN),
                                           i64(kTwoTo53), bin(9, 0)};
            return pick(3) == 0 ? noCompactForm[pick(8)] : kNull;
        }
    }
}

// The decode of toBson (an object of its own) and that of toBsonIn (a view
// of a reused scratch buffer) give, byte for byte, the object the key was
// encoded from, for keys at any alignment and in either form.
TEST(KeyV1Encoding, GeneratedKeysDecodeAsTheBuilderDecodes) {
    const int rounds = keyTestRounds("TELVO_KEY_DECODE_ROUNDS", 20000);
    // A fixed seed makes a run repeat its keys, so a reported disagreement can be reproduced by
    // running the test again.
    std::mt19937 random(20261218);
    BufBuilder scratch(8);
    std::vector<char> placed;
    std::string smallest;
    std::size_t smallestSize = 0;
    int disagreements = 0;
    int compactKeys = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Value> values;
        // One to six values.
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; ++i)
            values.push_back(randomKeyValue(random));
        const BSONObj original = keyOf(values);
        const OwnedKeyV1 owned(original);
        // Bucket keys lie at any offset.
        const std::size_t offset = random() % 8;
        // assign drops the previous round's bytes before the filler is written. The key that
        // follows starts offset bytes into the block, so its doubles are usually not aligned.
        placed.assign(offset, '\x5A');
        placed.insert(placed.end(), owned.data(), owned.data() + owned.dataSize());
        // Taken only after the insert, which may have moved the vector's storage. placed must not
        // change again until this round's comparisons are done, because a key in BSON form decodes
        // to a view of it.
        const KeyV1 key(placed.data() + offset);
        compactKeys += key.isCompactFormat() ? 1 : 0;
        const BSONObj decoded = key.toBson();
        const BSONObj builderDecoded = key.toBsonIn(scratch);
        // Ownership shows which decode was taken: a compact key has to be rebuilt, so its object
        // owns its bytes, while a key in BSON form returns a view that owns nothing.
        const bool agrees = decoded.binaryEqual(builderDecoded) && decoded.binaryEqual(original) &&
            decoded.isOwned() == key.isCompactFormat();
        if (agrees)
            continue;
        ++disagreements;
        // Keeps the failing key with the fewest values, which is the easiest to trace by hand. Of
        // several of that length, the first one found stays.
        if (smallest.empty() || values.size() < smallestSize) {
            smallestSize = values.size();
            smallest = labelOf(values) + ": " + decoded.toString() + " vs " + builderDecoded.toString();
        }
    }
    EXPECT_EQ(0, disagreements) << "smallest: " << smallest;
    // Both forms were exercised.
    EXPECT_GT(compactKeys, rounds / 4);
    // At least one key must have been in BSON form. By the odds of randomKeyValue even a key of
    // six values is compact about 77 times in 100, so both bounds hold with a wide margin for the
    // usual number of rounds.
    EXPECT_LT(compactKeys, rounds);
}

TEST(KeyV1Encoding, ExactBytesOfSmallKeys) {
    const OwnedKeyV1 five(keyOf({i32(5)}));
    double value = 5.0;
    // An int is stored as its type byte followed by the eight bytes of the equal double, in the
    // machine's own byte order. The expected bytes are copied from memory for that reason.
    const std::string expected = std::string(1, '\x14') + std::string(reinterpret_cast<char*>(&value), 8);
    EXPECT_EQ(expected, std::string(five.data(), five.dataSize()));
    // Kept in a variable because the element read from it points into the object's bytes and would
    // dangle once a temporary was gone.
    const BSONObj decodedKey = five.toBson();
    const BSONElement decoded = decodedKey.firstElement();
    // Both int and double are stored as a double, so the original type can come back only from the
    // type byte.
    EXPECT_EQ(NumberInt, decoded.type());
    EXPECT_EQ(5, decoded.numberInt());

    // The braces matter: with parentheses this would declare a function instead of a key.
    const OwnedKeyV1 empty{BSONObj()};
    EXPECT_FALSE(empty.isCompactFormat());
    // An empty object has no element to encode, so it takes the BSON form: the marker plus the
    // five bytes of an empty BSON object, which are its length 5 in four bytes and the closing
    // zero. The explicit length in the expected string keeps its zero bytes from ending it early.
    EXPECT_EQ(6, empty.dataSize());
    EXPECT_EQ(std::string("\xFF\x05\x00\x00\x00\x00", 6), std::string(empty.data(), 6));
    EXPECT_TRUE(empty.toBson().isEmpty());

    // Neither value has a payload, so each element is a single byte. The first also carries the
    // continuation bit, which tells a reader that another element follows.
    const OwnedKeyV1 pair(keyOf({kNull, boolean(true)}));
    EXPECT_EQ(std::string("\x42\x0B", 2), std::string(pair.data(), pair.dataSize()));

    // Length code 9 means 10 bytes; subtype code 8 means 128.
    const OwnedKeyV1 binary(keyOf({bin(10, 128)}));
    EXPECT_EQ(0x07, static_cast<unsigned char>(binary.data()[0]));
    // The length code 9 fills the high four bits and the subtype code 8 the low four: 0x98.
    EXPECT_EQ(0x98, static_cast<unsigned char>(binary.data()[1]));
}

// A key of one int is encoded in place, whatever its name: as the element
// walk encodes the same int leading a longer key (its continuation bit
// aside), and as the layout writes it. Keys whose bytes come near that shape
// take the walk and decode to their values.
TEST(KeyV1Encoding, KeyOfOneIntEncodesAsTheElementWalk) {
    // The extremes are included because each 32-bit int must be held exactly by a double; the
    // largest and smallest are the ones a narrower conversion would damage.
    const int values[] = {0, 1, -1, 5, 1 << 24, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    // The name changes the length of the source object and the place of the int in it, but must
    // leave no trace in the key.
    const char* const names[] = {"", "a", "_id", "a_much_longer_field_name"};
    for (const int v : values) {
        const double asDouble = v;
        const std::string expected =
            std::string(1, '\x14') + std::string(reinterpret_cast<const char*>(&asDouble), sizeof asDouble);
        for (const char* name : names) {
            const OwnedKeyV1 inPlace(BSONObjBuilder().append(name, v).obj());
            const OwnedKeyV1 walked(BSONObjBuilder().append(name, v).append("z", 0).obj());
            // The first element takes nine bytes, one for the type and eight for the double.
            // Because "z" follows, its type byte has kHasMore set, which the next line clears so
            // that it can be compared with a key of one element.
            std::string walkedFirst(walked.data(), 9);
            walkedFirst[0] = static_cast<char>(walkedFirst[0] & ~key_v1_layout::kHasMore);
            EXPECT_EQ(expected, std::string(inPlace.data(), inPlace.dataSize())) << v << " " << name;
            EXPECT_EQ(walkedFirst, std::string(inPlace.data(), inPlace.dataSize())) << v << " " << name;
        }
    }
    // An object of one int under a name of n letters takes 11 + n bytes. The first entry takes 4 +
    // 7 + 3 + 1 = 15 bytes, as one int under a four-letter name would, so its length alone does
    // not show that it has two fields. The others vary the type and the order of the fields.
    const BSONObj nearShapes[] = {
        BSONObjBuilder().append("a", 0).append("", false).obj(),
        BSONObjBuilder().append("", 0).append("", false).obj(),
        BSONObjBuilder().append("abcde", 0LL).obj(),
        BSONObjBuilder().append("abcdefghi", 0.0).obj(),
        BSONObjBuilder().append("", false).append("", 0).obj(),
    };
    for (const BSONObj& shape : nearShapes) {
        const OwnedKeyV1 key(shape);
        // A key does not store field names, so the decoded object is compared with the shape
        // rebuilt under empty names.
        BSONObjBuilder unnamed;
        for (BSONObjIterator it(shape); it.hasMore();)
            unnamed.appendAs(it.next(), "");
        EXPECT_TRUE(key.toBson().binaryEqual(unnamed.obj())) << shape.toString();
    }
}

TEST(KeyV1Encoding, LargeKeysOutgrowTheInlineBufferAndCopySafely) {
    // A string of 900 characters is beyond the compact limit, so the int beside it goes into BSON
    // form as well. The object takes 4 + 907 + 6 + 1 = 918 bytes and the key 919.
    const BSONObj original = keyOf({str(std::string(900, 'q')), i32(1)});
    const auto key = std::make_unique<OwnedKeyV1>(original);
    // Copying has to bring the bytes along wherever they are held; the checks then decode the copy
    // and compare it with its source while both are alive.
    const OwnedKeyV1 copy(*key);
    EXPECT_EQ(original.objsize() + 1, copy.dataSize());
    EXPECT_TRUE(copy.toBson().binaryEqual(original));
    EXPECT_EQ(0, copy.woCompare(*key, allAscendingOrdering));
}

TEST(KeyV1Encoding, BadKeysFailChecks) {
    // A default KeyV1 has no key bytes, so decoding it must throw. The exception type is checked
    // apart from its code.
    EXPECT_EQ(0, codeOf([] { KeyV1().toBson(); }));
    EXPECT_THROW(KeyV1().toBson(), AssertionException);
    // The marker says that a BSON object follows, but its length field reads 0, less than the five
    // bytes that even an empty object needs.
    const char badSize[] = {'\xFF', '\0', '\0', '\0', '\0', '\0'};
    EXPECT_EQ(10334, codeOf([&] { KeyV1(badSize).toBson(); }));

    // The int and long forms of damaged bytes: a value no int or long key
    // is stored as is refused by the check and by both decodes.
    const unsigned char kInt = 0x14;
    const unsigned char kLong = 0x24;
    // For an int, sound means a whole number within 32 bits: 2147483647 is accepted and 2147483648
    // is not. For a long it means a whole number of magnitude at most 2^53 - 1, although larger
    // ones would still fit 64 bits. NaN, infinities and fractions are refused for both.
    const struct {
        unsigned char code;
        double value;
        bool sound;
    } numbers[] = {
        {kInt, 7.0, true},       {kInt, -2147483648.0, true}, {kInt, 2147483647.0, true},
        {kInt, 2147483648.0, false}, {kInt, -2147483649.0, false}, {kInt, 1e300, false},
        {kInt, kNaN, false},     {kInt, kInf, false},         {kInt, 1.5, false},
        {kLong, 9007199254740991.0, true}, {kLong, -9007199254740991.0, true},
        {kLong, 9007199254740992.0, false}, {kLong, 1e19, false}, {kLong, -kInf, false},
        {kLong, kNaN, false},    {kLong, 0.25, false},
        {kInt, -0.0, true},      {kInt, -0.5, false},         {kInt, -kInf, false},
        {kLong, -9007199254740992.0, false}, {kLong, kInf, false}, {kLong, -1e19, false},
        {kLong, -9223372036854775808.0, false}, {kLong, 9223372036854774784.0, false},
    };
    // Only a partner for the comparison. It is compact, so whether compareToStored answers depends
    // on the damaged bytes alone; the order it gives is not looked at here.
    const OwnedKeyV1 zero(keyOf({i32(0)}));
    for (const auto& n : numbers) {
        SCOPED_TRACE(std::to_string(n.code) + " " + std::to_string(n.value));
        char bytes[1 + sizeof(double)];
        bytes[0] = static_cast<char>(n.code);
        // Copied byte by byte because the double starts at an odd place, one past the type byte,
        // and may not be read or written there through a double pointer.
        std::memcpy(bytes + 1, &n.value, sizeof(double));
        // A sound number takes one type byte and eight of payload, so the check returns 9; -1 is
        // its answer for bytes it refuses.
        EXPECT_EQ(n.sound ? 9 : -1, KeyV1::checkedDataSize(bytes, sizeof(bytes)));
        EXPECT_EQ(n.sound, zero.compareToStored(bytes, sizeof(bytes), allAscendingOrdering).has_value());
        BufBuilder scratch;
        if (n.sound) {
            const BSONObj decoded = KeyV1(bytes).toBson();
            // Holds for -0.0 as well: it decodes to the int 0, which has no sign, and 0 == -0.0 is
            // true.
            EXPECT_EQ(n.value, decoded.firstElement().numberDouble());
            EXPECT_EQ(n.code == kInt ? NumberInt : NumberLong, decoded.firstElement().type());
            EXPECT_TRUE(decoded.binaryEqual(KeyV1(bytes).toBsonIn(scratch)));
        } else {
            // toBson and toBsonIn must refuse the same bytes; a damaged number may not come out of
            // either as some other int or long.
            EXPECT_THROW(KeyV1(bytes).toBson(), AssertionException);
            EXPECT_THROW(KeyV1(bytes).toBsonIn(scratch), AssertionException);
        }
    }
}

// The values in an order of types and magnitudes, compact and BSON form mixed.
std::vector<Value> orderingValues() {
    // Callers compare all pairs or draw at random, so no test depends on the order of this list,
    // and the expected order comes from the BSON comparison. Useful neighbours are the ties (-0.0
    // and 0; 3 as int, long and double) and the pairs astride the compact limits, such as 2^53 - 1
    // beside 2^53 and strings of 255 and 256 characters.
    return {kMinKey,
            kNull,
            dbl(kNaN),
            dbl(-kInf),
            i64(-(kTwoTo53 - 1)),
            dbl(-2.5),
            i32(-2),
            dbl(-0.0),
            i32(0),
            i32(3),
            i64(3),
            dbl(3.0),
            dbl(3.5),
            i64(kTwoTo53 - 1),
            i64(kTwoTo53),
            dbl(1e300),
            dbl(kInf),
            str(""),
            str("a"),
            str(std::string("a\0b", 3)),
            str("ab"),
            str("abc"),
            str("b"),
            str("\xE9t\xE9"),
            str(std::string(255, 'm')),
            str(std::string(256, 'm')),
            kObject,
            kArray,
            bin(0, 0),
            bin(4, 0, 'z'),
            bin(4, 1, 'a'),
            bin(4, 128, 'a'),
            bin(4, 2, 'a'),
            bin(8, 0, 'a'),
            bin(9, 0, 'a'),
            bin(32, 135, 'a'),
            oid(0),
            oid(0xFE),
            boolean(false),
            boolean(true),
            date(-5),
            date(0),
            date(1400000000000LL),
            kTimestamp,
            kRegex,
            kMaxKey};
}

// KeyV1's three-way comparison and equality agree with the BSON comparison of
// the decoded keys, for every pair, whichever form each key is in.
void expectSameOrderAsBson(const std::vector<std::vector<Value>>& keys, const Ordering& ordering) {
    // Walks ordered pairs, so each two keys meet both ways round and each key also meets itself,
    // where the answer must be 0.
    for (const auto& leftValues : keys) {
        const BSONObj leftObj = keyOf(leftValues);
        const OwnedKeyV1 left(leftObj);
        for (const auto& rightValues : keys) {
            SCOPED_TRACE(labelOf(leftValues) + " vs " + labelOf(rightValues));
            const BSONObj rightObj = keyOf(rightValues);
            const OwnedKeyV1 right(rightObj);
            const int expected = sign(leftObj.woCompare(rightObj, ordering, false));
            EXPECT_EQ(expected, sign(left.woCompare(right, ordering)));
            // Equality takes no ordering, and reversing a field cannot turn a difference into a
            // tie, so the ascending comparison serves as reference for any ordering passed in.
            EXPECT_EQ(leftObj.woCompare(rightObj, allAscendingOrdering, false) == 0, left.equals(right));
        }
    }
}

TEST(KeyV1Comparison, SingleValuesOrderAsBsonInBothDirections) {
    std::vector<std::vector<Value>> keys;
    for (const Value& v : orderingValues())
        keys.push_back({v});
    expectSameOrderAsBson(keys, orderingOf({1}));
    // The whole table again with the one field reversed, which must flip the sign of each unequal
    // pair and leave the ties alone.
    expectSameOrderAsBson(keys, orderingOf({-1}));
}

TEST(KeyV1Comparison, CompoundKeysOrderAsBsonUnderMixedDirections) {
    // Contains keys that are prefixes of others ({1} and {1, 2}), equal leading values of
    // different number types (1 and 1.0), a BSON form key among compact ones ({2, object}), and
    // two keys that differ only in their third field.
    const std::vector<std::vector<Value>> keys = {
        {i32(1)},
        {i32(1), i32(2)},
        {i32(1), str("a")},
        {i32(1), str("b")},
        {dbl(1.0), str("b"), kNull},
        {i64(2), str("a")},
        {i32(2), kMaxKey},
        {i32(2), kObject},
        {str("a"), i32(1)},
        {kMinKey, kMaxKey},
        {boolean(true), date(7), oid(3)},
        {boolean(true), date(7), oid(4)},
    };
    // Directions are given for three fields; shorter keys use only the first ones.
    for (const auto& directions : std::vector<std::vector<int>>{{1, 1, 1}, {1, -1, 1}, {-1, 1, -1}, {-1, -1, -1}}) {
        SCOPED_TRACE(std::to_string(directions[0]) + "," + std::to_string(directions[1]));
        expectSameOrderAsBson(keys, orderingOf(directions));
    }
}

// Generated compound keys of one to four values of every type, compact and
// BSON form mixed, under generated directions: the in-place comparison of
// the stored forms agrees with the BSON comparison of the decoded keys, and
// equality with equality of values. Each disagreement names the smallest
// pair that shows it. TELVO_KEY_COMPARE_ROUNDS sets a longer run.
TEST(KeyV1Comparison, GeneratedCompoundKeysOrderAsBson) {
    const int rounds = keyTestRounds("TELVO_KEY_COMPARE_ROUNDS", 20000);
    const std::vector<Value> values = orderingValues();
    std::mt19937 random(20261216);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    // Keys share prefixes often, so that later elements decide the order.
    const auto generatedKey = [&](const std::vector<Value>& other) {
        // Builds one to four values, each either copied from the same position of other or drawn
        // from the table. With an empty other nothing is copied, which is how the left key is
        // made.
        std::vector<Value> key;
        const int length = 1 + pick(4);
        for (int i = 0; i < length; ++i) {
            // The position is tested first, so other is never indexed past its end. Beyond it no
            // coin is tossed either.
            const bool copied = i < static_cast<int>(other.size()) && pick(2) == 0;
            key.push_back(copied ? other[i] : values[pick(static_cast<int>(values.size()))]);
        }
        return key;
    };
    std::string smallest;
    std::size_t smallestSize = 0;
    int disagreements = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<Value> leftValues = generatedKey({});
        const std::vector<Value> rightValues = generatedKey(leftValues);
        // Four directions, one for each position the longest key can have.
        std::vector<int> directions;
        for (int i = 0; i < 4; ++i)
            directions.push_back(pick(2) == 0 ? 1 : -1);
        const Ordering ordering = orderingOf(directions);
        const BSONObj leftObj = keyOf(leftValues);
        const BSONObj rightObj = keyOf(rightValues);
        const OwnedKeyV1 left(leftObj);
        const OwnedKeyV1 right(rightObj);
        const bool orderAgrees =
            sign(leftObj.woCompare(rightObj, ordering, false)) == sign(left.woCompare(right, ordering));
        const bool equalityAgrees =
            (leftObj.woCompare(rightObj, allAscendingOrdering, false) == 0) == left.equals(right);
        if (orderAgrees && equalityAgrees)
            continue;
        ++disagreements;
        const std::size_t size = leftValues.size() + rightValues.size();
        if (smallest.empty() || size < smallestSize) {
            smallestSize = size;
            // The closing tag says which check failed. "(order)" is shown whenever the order is
            // wrong, whether or not equality was right.
            smallest = labelOf(leftValues) + " vs " + labelOf(rightValues) + " directions " +
                std::to_string(directions[0]) + "," + std::to_string(directions[1]) + "," +
                std::to_string(directions[2]) + "," + std::to_string(directions[3]) +
                (orderAgrees ? " (equality)" : " (order)");
        }
    }
    EXPECT_EQ(0, disagreements) << "smallest: " << smallest;
}

// The roads that check a stored key as they compare, compare with a seek
// bound or decode it answer as the check followed by the plain comparison
// or decode: nothing exactly when checkedDataSize refuses the stored bytes
// (or either key is in BSON form), else the plain road's answer; the bound
// comparison may also leave a key to the decoded comparison, which answers
// it, as the plain bound comparison does. Stored keys lie in blocks of
// exactly their available bytes, sound, cut short or with one byte damaged,
// so that a read past the room shows under the address sanitizer. The
// bounds come from a generator of their own, so that the keys a round
// draws do not depend on them.
TEST(KeyV1Comparison, CheckingRoadsAnswerAsCheckThenPlainRoad) {
    // TELVO_KEY_STORED_ROUNDS gives an exact number. Without it, TELVO_LONG_DIFFERENTIAL only has
    // to be set, to whatever value, to raise the usual 20000 rounds to 500000.
    const int rounds =
        keyTestRounds("TELVO_KEY_STORED_ROUNDS", std::getenv("TELVO_LONG_DIFFERENTIAL") ? 500000 : 20000);
    std::mt19937 random(20261219);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    std::mt19937 boundRandom(20261220);
    const auto pickBound = [&](int limit) {
        return static_cast<int>(boundRandom() % static_cast<unsigned>(limit));
    };
    using Bucket = BtreeBucket<BtreeData_V1>;
    // Reused by both calls of encodeBound in a round. The comparisons read from buf(), so each
    // must run before the next encoding replaces the bytes.
    InlineBufBuilder bound;
    // These counters record how often each road gave an answer. The comparisons below accept
    // silence where silence is due, so the minimum counts at the end are what shows that the roads
    // were really taken.
    int boundAnswered = 0;
    int singleBoundAnswered = 0;
    int singleValueAnswered = 0;
    int numberBoundAnswered = 0;
    int numberKeyAnswered = 0;
    // Two buffers, because a decoded object is a view of the buffer it was decoded into. With one
    // buffer, the second decode would overwrite the first and the comparison would hold an object
    // against itself.
    BufBuilder scratch(8);
    BufBuilder plainScratch(8);
    std::string smallest;
    std::size_t smallestSize = 0;
    int disagreements = 0;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Value> leftValues;
        std::vector<Value> storedValues;
        const int leftLength = 1 + pick(4);
        for (int i = 0; i < leftLength; ++i)
            leftValues.push_back(randomKeyValue(random));
        const int storedLength = 1 + pick(4);
        // About half of the stored values repeat the left key's value at the same position, so
        // that comparisons often get past the first element.
        for (int i = 0; i < storedLength; ++i)
            storedValues.push_back(i < leftLength && pick(2) == 0 ? leftValues[i] : randomKeyValue(random));
        std::vector<int> directions;
        for (int i = 0; i < 4; ++i)
            directions.push_back(pick(2) == 0 ? 1 : -1);
        const Ordering ordering = orderingOf(directions);
        const OwnedKeyV1 left(keyOf(leftValues));
        const OwnedKeyV1 stored(keyOf(storedValues));

        std::vector<char> bytes(stored.data(), stored.data() + stored.dataSize());
        std::string damage = "sound";
        bool damaged = false;
        switch (pick(4)) {
            case 0:
                // Leaves 0 to size - 1 bytes, so at least one byte is lost and the block may be
                // empty.
                bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))));
                damage = "cut to " + std::to_string(bytes.size());
                break;
            case 1: {
                const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(bytes.size())));
                // May happen to write the byte that was there, or another that still makes a sound
                // key. So damaged says only that the value may have changed, and whether the key
                // is sound is asked of checkedDataSize.
                bytes[at] = static_cast<char>(pick(256));
                damage = "byte " + std::to_string(at) + " set";
                damaged = true;
                break;
            }
            case 2:
                // Adds up to two filler bytes behind the key. The key itself stays sound; a road
                // must stop where the key ends and not where the room ends.
                bytes.resize(bytes.size() + static_cast<std::size_t>(pick(3)), '\x7F');
                break;
            default:
                break;
        }
        const int available = static_cast<int>(bytes.size());
        const auto room = std::make_unique<char[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.get());
        const char* const keyData = room.get();

        // The reference answer for the round. KeyV1(keyData) does not carry the number of
        // available bytes, so it may be used only after this check has accepted them; the && in
        // the next line keeps that order.
        const bool sound = KeyV1::checkedDataSize(keyData, available) >= 0;
        const bool compact = sound && KeyV1(keyData).isCompactFormat();
        refused += sound ? 0 : 1;
        const std::optional<int> compared = left.compareToStored(keyData, available, ordering);
        const std::optional<BSONObj> decoded = KeyV1::decodeStoredIn(keyData, available, scratch);
        // Comparing needs both keys in compact form, decoding only the stored one. An answer where
        // none is due counts as a disagreement just as a missing one does.
        bool agrees = compared.has_value() == (compact && left.isCompactFormat()) &&
            decoded.has_value() == compact;
        // Only the signs have to match; the size of the number returned is not part of the
        // contract.
        if (agrees && compared)
            agrees = sign(*compared) == sign(left.woCompare(KeyV1(keyData), ordering));
        if (agrees && decoded)
            agrees = decoded->binaryEqual(KeyV1(keyData).toBsonIn(plainScratch));
        // The road of a search key of one number is taken for such a key
        // alone, answers for every sound stored key of one number element
        // and nothing else, and answers as the checking comparison.
        const BSONObj boundObject = keyOf(leftValues);
        const std::optional<SingleNumberKey> numberKey = SingleNumberKey::of(left, ordering);
        // A search key counts as one number only if it is compact, so a single NaN, or a long of
        // 2^53, yields no SingleNumberKey although its element is a number.
        if (agrees)
            agrees = numberKey.has_value() ==
                (left.isCompactFormat() && leftLength == 1 && boundObject.firstElement().isNumber());
        if (agrees && numberKey) {
            int numberOrder = 0;
            const bool numberAnswered = numberKey->compareStored(keyData, available, numberOrder);
            agrees = numberAnswered ==
                (decoded && decoded->nFields() == 1 && decoded->firstElement().isNumber());
            // Compares the results themselves and not their signs, so the number road must return
            // exactly the value that compareToStored returned.
            if (agrees && numberAnswered)
                agrees = compared == std::optional<int>(numberOrder);
            numberKeyAnswered += numberAnswered ? 1 : 0;
        }

        // A seek bound of the left key's values (boundObject), as the
        // bucket's seek makes one: a prefix of them, then ends each
        // inclusive or not.
        std::vector<BSONElement> boundElements;
        // Filled completely before pointers to its elements are taken in the next loop, since a
        // push_back may move them. The elements in turn point into boundObject, which lives to the
        // end of the round.
        for (BSONObjIterator it(boundObject); it.hasMore();)
            boundElements.push_back(it.next());
        std::vector<const BSONElement*> keyEnd;
        // std::vector<bool> packs its flags into bits and has no array of bool to offer, while the
        // comparison takes a span of them; small_vector stores real bools.
        boost::container::small_vector<bool, 4> inclusiveSlots;
        for (const BSONElement& element : boundElements) {
            keyEnd.push_back(&element);
            inclusiveSlots.push_back(pickBound(3) != 0);
        }
        const std::span<const bool> inclusive(inclusiveSlots.data(), inclusiveSlots.size());
        // From 0 to leftLength, both included: no prefix at all up to the whole key as prefix.
        const int keyBeginLen = pickBound(leftLength + 1);
        const bool afterKey = pickBound(4) == 0;
        const int direction = pickBound(2) == 0 ? 1 : -1;
        // Returns false when a value needed for the bound has no compact form, and the round then
        // skips this part. With afterKey the prefix alone decides, so no end values are passed.
        if (KeyV1::encodeBound(bound, boundObject, keyBeginLen,
                               afterKey ? std::vector<const BSONElement*>() : keyEnd)) {
            const std::optional<int> bounded = KeyV1::compareStoredToBound(
                keyData, available, bound.buf(), keyBeginLen, afterKey, inclusive, ordering, direction);
            // The plain comparison checks nothing, so it is asked only when the stored key is
            // known to be sound and compact; otherwise the checking road is expected to stay
            // silent too.
            const std::optional<int> plain = compact
                ? KeyV1(keyData).compareToBound(bound.buf(), keyBeginLen, afterKey, inclusive, ordering, direction)
                : std::nullopt;
            if (agrees)
                agrees = bounded.has_value() == plain.has_value() && (!bounded || sign(*bounded) == sign(*plain));
            // Bytes changed within the key's room may hold a value the
            // encoding never writes (a NaN), which only the decoded keys
            // order as BSON does.
            if (agrees && bounded && !damaged) {
                ++boundAnswered;
                agrees = sign(*bounded) ==
                    sign(Bucket::compareToBound(KeyV1(keyData).toBsonIn(plainScratch), boundObject, keyBeginLen,
                                                afterKey, keyEnd, inclusive, ordering, direction));
            }
        }
        // The walk given the shape of a bound of one element and no prefix
        // answers exactly as the general walk over that bound.
        if (agrees && !keyEnd.empty() && KeyV1::encodeBound(bound, boundObject, 0, std::span(keyEnd.data(), 1))) {
            // The bound is encoded anew with no prefix and only the first end value, so the
            // general walk and the single-bound walk read the same bytes.
            const std::optional<int> general = KeyV1::compareStoredToBound(
                keyData, available, bound.buf(), 0, false, inclusive.first(1), ordering, direction);
            const std::optional<int> single =
                KeyV1::compareStoredToSingleBound(keyData, available, bound.buf(), inclusive[0], ordering, direction);
            // Compares the optionals whole: both empty, or both holding the same number.
            agrees = general == single;
            singleBoundAnswered += single ? 1 : 0;
            // The walk of a stored key of one element against the bound's
            // value answers exactly for a sound compact key of one element,
            // in the order of the decoded values, as the single-bound walk
            // over an ascending field orders it.
            int valueOrder = 0;
            const bool valueAnswered =
                KeyV1::compareStoredValueToBound(keyData, available, bound.buf(), valueOrder);
            // A view of plainScratch, used until the end of this block, so nothing may be decoded
            // into that buffer in between. For a key that is not compact it is the empty object
            // with no fields, which makes the field count below differ from 1.
            const BSONObj decodedKey = compact ? KeyV1(keyData).toBsonIn(plainScratch) : BSONObj();
            if (agrees)
                agrees = valueAnswered == (compact && decodedKey.nFields() == 1);
            // valueOrder is not passed through sign, so the walk must yield exactly -1, 0 or 1.
            if (agrees && valueAnswered && !damaged)
                agrees = valueOrder == sign(decodedKey.firstElement().woCompare(*keyEnd[0], false));
            if (agrees && valueAnswered) {
                // An inclusive end on an ascending field adds no twist of its own, so the answer
                // is the bare order of the two values. The walk may leave a key to the decoded
                // comparison, which is accepted here.
                const std::optional<int> ascending = KeyV1::compareStoredToSingleBound(
                    keyData, available, bound.buf(), true, allAscendingOrdering, direction);
                agrees = !ascending || valueOrder == sign(*ascending);
            }
            singleValueAnswered += valueAnswered ? 1 : 0;
            // The road of a bound of one number is taken for a bound of a
            // number alone, answers for every sound stored key of one number
            // element and nothing else, and answers as the single-bound walk.
            const std::optional<SingleNumberBound> number =
                SingleNumberBound::of(bound.buf(), inclusive[0], ordering, direction);
            // encodeBound succeeded, so a number here has a compact form, and being a number is
            // the only condition left.
            if (agrees)
                agrees = number.has_value() == keyEnd[0]->isNumber();
            if (agrees && number) {
                int numberOrder = 0;
                const bool numberAnswered = number->compareStored(keyData, available, numberOrder);
                // The conditions are layered: the number road answers only where the value walk
                // does, and of those keys only for numbers.
                agrees = numberAnswered == (valueAnswered && decodedKey.firstElement().isNumber());
                if (agrees && numberAnswered)
                    agrees = single == std::optional<int>(numberOrder);
                numberBoundAnswered += numberAnswered ? 1 : 0;
            }
        }
        if (agrees)
            continue;
        ++disagreements;
        const std::size_t size = leftValues.size() + storedValues.size();
        if (smallest.empty() || size < smallestSize) {
            smallestSize = size;
            smallest = labelOf(leftValues) + " vs stored " + labelOf(storedValues) + " (" + damage +
                "), bound prefix " + std::to_string(keyBeginLen) + (afterKey ? " after key" : "") +
                " direction " + std::to_string(direction);
        }
    }
    EXPECT_EQ(0, disagreements) << "smallest: " << smallest;
    // Damage was refused, and sound keys were compared and decoded.
    EXPECT_GT(refused, rounds / 10);
    EXPECT_LT(refused, rounds / 2);
    EXPECT_GT(boundAnswered, rounds / 10);
    EXPECT_GT(singleBoundAnswered, rounds / 10);
    EXPECT_GT(singleValueAnswered, rounds / 10);
    // The thresholds for the number roads are lower because both sides must be a single number:
    // 400 and 100 answers of 20000 rounds are enough.
    EXPECT_GT(numberBoundAnswered, rounds / 50);
    EXPECT_GT(numberKeyAnswered, rounds / 200);
}

// The one walk that checks two stored keys and compares them answers as
// checkedDataSize of each followed by the plain comparison, over keys cut
// short, given an element size past their room, with a byte set, or sound
// within a larger room.
TEST(KeyV1Comparison, CheckingBothStoredKeysAnswersAsCheckThenPlainRoad) {
    const int rounds =
        keyTestRounds("TELVO_KEY_PAIR_ROUNDS", std::getenv("TELVO_LONG_DIFFERENTIAL") ? 500000 : 20000);
    std::mt19937 random(20261221);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    // The key's bytes, damaged or not, in a room of their own.
    const auto storedRoom = [&](const OwnedKeyV1& key, std::string& damage) {
        // Works on a copy, and adds to the damage text instead of replacing it, so one line ends
        // up describing both keys.
        std::vector<char> bytes(key.data(), key.data() + key.dataSize());
        switch (pick(6)) {
            case 0:
                bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))));
                damage += "cut to " + std::to_string(bytes.size());
                break;
            case 1: {
                const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(bytes.size())));
                bytes[at] = static_cast<char>(pick(256));
                damage += "byte " + std::to_string(at) + " set";
                break;
            }
            case 2:
                // In a key that starts with a string the second byte is its length. "ab" takes
                // four bytes, and with 255 there it claims 1 + 1 + 255 = 257. For a number the
                // same change only alters the value, and a key of one byte is left as it is.
                if (bytes.size() > 1) {
                    bytes[1] = '\xFF';
                    damage += "second byte 255";
                }
                break;
            case 3:
                bytes.resize(bytes.size() + static_cast<std::size_t>(pick(3)), '\x7F');
                damage += "in a larger room";
                break;
            default:
                damage += "sound";
                break;
        }
        return bytes;
    };
    std::string smallest;
    std::size_t smallestSize = 0;
    int disagreements = 0;
    int answered = 0;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Value> leftValues;
        std::vector<Value> rightValues;
        const int leftLength = 1 + pick(4);
        for (int i = 0; i < leftLength; ++i)
            leftValues.push_back(randomKeyValue(random));
        const int rightLength = 1 + pick(4);
        // Two positions in three repeat the left value, so the walk often has to check and step
        // over several equal elements in both keys before one decides.
        for (int i = 0; i < rightLength; ++i)
            rightValues.push_back(i < leftLength && pick(3) != 0 ? leftValues[i] : randomKeyValue(random));
        std::vector<int> directions;
        for (int i = 0; i < 4; ++i)
            directions.push_back(pick(2) == 0 ? 1 : -1);
        const Ordering ordering = orderingOf(directions);
        std::string damage;
        // The temporary key lives until the end of this statement, which is enough because
        // storedRoom returns a copy of its bytes. The left key is handled first, so its damage is
        // named before the comma.
        const std::vector<char> leftBytes = storedRoom(OwnedKeyV1(keyOf(leftValues)), damage);
        damage += ", ";
        const std::vector<char> rightBytes = storedRoom(OwnedKeyV1(keyOf(rightValues)), damage);
        // Rooms of exactly their size, so that a read past one is caught.
        const auto leftRoom = std::make_unique<char[]>(leftBytes.size());
        const auto rightRoom = std::make_unique<char[]>(rightBytes.size());
        std::copy(leftBytes.begin(), leftBytes.end(), leftRoom.get());
        std::copy(rightBytes.begin(), rightBytes.end(), rightRoom.get());
        const int leftAvailable = static_cast<int>(leftBytes.size());
        const int rightAvailable = static_cast<int>(rightBytes.size());

        // The check comes first: the bytes may be damaged or the room empty, and isCompactFormat
        // gets no size to hold them against.
        const auto compactAndSound = [](const char* keyData, int available) {
            return KeyV1::checkedDataSize(keyData, available) >= 0 && KeyV1(keyData).isCompactFormat();
        };
        const bool bothCompact =
            compactAndSound(leftRoom.get(), leftAvailable) && compactAndSound(rightRoom.get(), rightAvailable);
        const std::optional<int> walked =
            KeyV1::compareStoredKeys(leftRoom.get(), leftAvailable, rightRoom.get(), rightAvailable, ordering);
        // One key that is refused or in BSON form is enough to leave the pair without an answer,
        // even if an earlier element would already have decided the order.
        bool agrees = walked.has_value() == bothCompact;
        if (agrees && walked) {
            ++answered;
            agrees = sign(*walked) == sign(KeyV1(leftRoom.get()).woCompare(KeyV1(rightRoom.get()), ordering));
        }
        // Counts pairs in which either key was refused or was in BSON form, not damage alone.
        refused += bothCompact ? 0 : 1;
        if (agrees)
            continue;
        ++disagreements;
        const std::size_t size = leftValues.size() + rightValues.size();
        if (smallest.empty() || size < smallestSize) {
            smallestSize = size;
            smallest = labelOf(leftValues) + " vs " + labelOf(rightValues) + " (" + damage + ")";
        }
    }
    EXPECT_EQ(0, disagreements) << "smallest: " << smallest;
    EXPECT_GT(refused, rounds / 10);
    EXPECT_GT(answered, rounds / 4);
}

// The in-line road for two keys of one number each answers exactly as the
// walk over both stored keys, in both directions, over ints, longs and
// doubles (NaN, infinities and signed zeros among them) with bytes of their
// values set, their type byte changed or their room cut; and it declines
// every other pair, which the walk answers. Each such key decodes from its
// room as the check of the key and the plain decoding say.
TEST(KeyV1Comparison, SingleNumberKeysCompareAndDecodeAsThePlainRoads) {
    // A string and a boolean stand among the numbers so that the in-line road also meets keys it
    // must decline.
    const std::vector<Value> numbers = {
        i32(0), i32(-5), i32(7), i32(std::numeric_limits<int>::max()), i32(std::numeric_limits<int>::min()),
        i64(3), i64(-(1LL << 40)), i64((1LL << 53) - 1), dbl(0.0), dbl(-0.0), dbl(-1.5), dbl(7.0), dbl(1e300),
        dbl(std::numeric_limits<double>::quiet_NaN()), dbl(std::numeric_limits<double>::infinity()),
        dbl(-std::numeric_limits<double>::infinity()), str("ab"), boolean(true)};
    std::mt19937 random(20261220);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const unsigned char kNumberCodes[] = {key_v1_layout::cdouble, key_v1_layout::cint, key_v1_layout::clong};
    const auto storedRoom = [&](const Value& value, std::string& damage) {
        const OwnedKeyV1 key(keyOf({value}));
        std::vector<char> bytes(key.data(), key.data() + key.dataSize());
        switch (pick(5)) {
            case 0: {
                // The type byte at 0 is left out here, since the next case changes it. A boolean
                // key is a single byte, so there is nothing else to set.
                if (bytes.size() < 2)
                    break;
                const std::size_t at = 1 + static_cast<std::size_t>(pick(static_cast<int>(bytes.size()) - 1));
                bytes[at] = static_cast<char>(pick(256));
                damage += "byte " + std::to_string(at) + " set";
                break;
            }
            case 1:
                // Gives the key the type of some number, in one pick of four as if another element
                // followed. The length does not change: "ab" relabelled as an int still has four
                // bytes instead of nine, and the road must notice.
                bytes[0] = static_cast<char>(kNumberCodes[pick(3)] | (pick(4) == 0 ? key_v1_layout::kHasMore : 0));
                damage += "type byte " + std::to_string(static_cast<unsigned char>(bytes[0]));
                break;
            case 2:
                bytes.resize(static_cast<std::size_t>(pick(static_cast<int>(bytes.size()))));
                damage += "cut to " + std::to_string(bytes.size());
                break;
            default:
                damage += "sound";
                break;
        }
        return bytes;
    };
    const int rounds = 4000;
    BufBuilder scratch(8);
    BufBuilder plainScratch(8);
    int inLine = 0;
    int inLineRefused = 0;
    for (int round = 0; round < rounds; ++round) {
        const Value& left = numbers[static_cast<std::size_t>(pick(static_cast<int>(numbers.size())))];
        // Mostly the same type, as neighbours in an index are.
        const Value& right = pick(3) != 0 ? numbers[static_cast<std::size_t>(pick(static_cast<int>(numbers.size())))]
                                          : left;
        std::string damage = left.label + " (";
        const std::vector<char> leftBytes = storedRoom(left, damage);
        damage += ") vs " + right.label + " (";
        const std::vector<char> rightBytes = storedRoom(right, damage);
        damage += ")";
        // Rooms of exactly their size, so that a read past one is caught.
        const auto leftRoom = std::make_unique<char[]>(std::max<std::size_t>(leftBytes.size(), 1));
        // An empty key still gets a block of one byte, but its available count stays 0 and the
        // calls below are skipped for it.
        const auto rightRoom = std::make_unique<char[]>(std::max<std::size_t>(rightBytes.size(), 1));
        std::copy(leftBytes.begin(), leftBytes.end(), leftRoom.get());
        std::copy(rightBytes.begin(), rightBytes.end(), rightRoom.get());
        const int leftAvailable = static_cast<int>(leftBytes.size());
        const int rightAvailable = static_cast<int>(rightBytes.size());
        const Ordering ordering = orderingOf({pick(2) == 0 ? 1 : -1});

        if (leftAvailable > 0) {
            const bool sound = KeyV1::checkedDataSize(leftRoom.get(), leftAvailable) >= 0 &&
                KeyV1(leftRoom.get()).isCompactFormat();
            const std::optional<BSONObj> decoded = KeyV1::decodeStoredIn(leftRoom.get(), leftAvailable, scratch);
            // Stops at the first mismatch, so the damage text in the message belongs to the pair
            // that failed.
            ASSERT_EQ(sound, decoded.has_value()) << damage;
            if (decoded) {
                ASSERT_TRUE(decoded->binaryEqual(KeyV1(leftRoom.get()).toBsonIn(plainScratch))) << damage;
            }
        }
        const std::optional<int> walked =
            leftAvailable > 0 && rightAvailable > 0
            ? KeyV1::compareStoredKeys(leftRoom.get(), leftAvailable, rightRoom.get(), rightAvailable, ordering)
            : std::nullopt;
        // A value planted to be found again: if the road declines the pair, it must leave this
        // argument untouched, which is checked below.
        std::optional<int> inLineAnswer = 99;
        // There are two levels of answer. False means that the pair is not one for this road; true
        // with an empty optional means that it is, but that a key holds a value that is refused.
        const bool answered =
            leftAvailable > 0 && rightAvailable > 0 &&
            KeyV1::compareStoredSingleNumbers(leftRoom.get(), leftAvailable, rightRoom.get(), rightAvailable,
                                              ordering, inLineAnswer);
        const unsigned char leftCode = leftAvailable > 0 ? static_cast<unsigned char>(leftBytes[0]) : 0;
        // What the road must accept, stated from the bytes alone: at least nine bytes on each side
        // and the same type byte, which is one of the three codes. An int against a double is
        // declined even if the values are equal, and so is a type byte with kHasMore set, since it
        // is not in the list.
        const bool numberPair = leftAvailable >= 9 && rightAvailable >= 9 &&
            leftCode == static_cast<unsigned char>(rightBytes[0]) &&
            std::find(std::begin(kNumberCodes), std::end(kNumberCodes), leftCode) != std::end(kNumberCodes);
        ASSERT_EQ(numberPair, answered) << damage;
        if (!answered) {
            ASSERT_EQ(std::optional<int>(99), inLineAnswer) << damage;
            continue;
        }
        ++inLine;
        inLineRefused += inLineAnswer ? 0 : 1;
        // For a pair the road takes, it must refuse exactly the values that the general walk
        // refuses.
        ASSERT_EQ(walked.has_value(), inLineAnswer.has_value()) << damage;
        if (walked) {
            ASSERT_EQ(sign(*walked), sign(*inLineAnswer)) << damage;
        }
    }
    EXPECT_GT(inLine, rounds / 5);
    // Refusals need their own minimum, or the road could pass without ever having met a bad value.
    EXPECT_GT(inLineRefused, rounds / 50);
}

// Object ids order as their bytes do under memcmp, whichever byte decides
// and whether its high bit is set, in the plain comparison and the road
// that checks the stored key.
TEST(KeyV1Comparison, ObjectIdsOrderAsTheirBytes) {
    const unsigned char kByteValues[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    std::vector<std::vector<unsigned char>> ids;
    for (int position = 0; position < OID::kOIDSize; ++position) {
        for (const unsigned char value : kByteValues) {
            // The other bytes stay 0x80, so two ids differ in at most two positions and the
            // earlier one decides. The value 0x80 gives the same id at each position, which
            // supplies equal pairs. Twelve positions and five values make 60 ids and 3600 pairs.
            std::vector<unsigned char> id(OID::kOIDSize, 0x80);
            id[static_cast<std::size_t>(position)] = value;
            ids.push_back(id);
        }
    }
    const auto keyOfId = [](const std::vector<unsigned char>& id) {
        BSONObjBuilder b;
        b.append("", OID::from(id.data()));
        return OwnedKeyV1(b.obj());
    };
    for (const auto& left : ids) {
        for (const auto& right : ids) {
            // memcmp compares unsigned bytes, so 0x7F sorts before 0x80. Read as signed chars,
            // 0x80 would be -128 and the order would turn round.
            const int expected = sign(std::memcmp(left.data(), right.data(), left.size()));
            const OwnedKeyV1 leftKey = keyOfId(left);
            const OwnedKeyV1 rightKey = keyOfId(right);
            ASSERT_EQ(expected, sign(leftKey.woCompare(rightKey, allAscendingOrdering)));
            const std::optional<int> stored =
                leftKey.compareToStored(rightKey.data(), rightKey.dataSize(), allAscendingOrdering);
            ASSERT_TRUE(stored);
            ASSERT_EQ(expected, sign(*stored));
        }
    }
}

TEST(KeyV1Comparison, NamedEdgeCases) {
    const Ordering ascending = orderingOf({1, 1});
    const Ordering descending = orderingOf({-1, -1});
    const OwnedKeyV1 oneTwo(keyOf({i32(1), i32(2)}));
    const OwnedKeyV1 one(keyOf({i32(1)}));
    const OwnedKeyV1 two(keyOf({i32(2)}));
    // A key that is a prefix of another sorts before it in both directions: reversing a field
    // affects how values compare, not which key ends first.
    for (const Ordering& o : {ascending, descending}) {
        EXPECT_GT(oneTwo.woCompare(one, o), 0);
        EXPECT_LT(one.woCompare(oneTwo, o), 0);
    }
    EXPECT_GT(one.woCompare(two, descending), 0);
    EXPECT_LT(one.woCompare(two, ascending), 0);

    const OwnedKeyV1 int3(keyOf({i32(3)}));
    const OwnedKeyV1 long3(keyOf({i64(3)}));
    const OwnedKeyV1 double3(keyOf({dbl(3.0)}));
    EXPECT_EQ(0, int3.woCompare(long3, ascending));
    EXPECT_EQ(0, long3.woCompare(double3, ascending));
    EXPECT_TRUE(int3.equals(long3));
    EXPECT_TRUE(long3.equals(double3));
    // Equality needs the same number of fields. A key that only begins with the other is not equal
    // to it.
    EXPECT_FALSE(int3.equals(OwnedKeyV1(keyOf({i32(3), kNull}))));

    // Binary data orders by length first, so four bytes of 0xFF come before eight zero bytes. At
    // equal length the subtype goes before the content, so 'z' under subtype 0 comes before 'a'
    // under 128.
    EXPECT_LT(OwnedKeyV1(keyOf({bin(4, 0, '\xFF')})).woCompare(OwnedKeyV1(keyOf({bin(8, 0, '\0')})), ascending), 0);
    EXPECT_LT(OwnedKeyV1(keyOf({bin(4, 0, 'z')})).woCompare(OwnedKeyV1(keyOf({bin(4, 128, 'a')})), ascending), 0);
}

// The stored-form bound comparison answers as the comparison of the decoded
// key does, for every prefix length, end inclusiveness, direction and
// ordering.
TEST(KeyV1Comparison, BoundComparisonOfStoredKeysMatchesDecodedKeys) {
    // Each of these has a compact form, so the stored comparison is expected to answer for all
    // pairs built from them.
    const std::vector<Value> values = {kMinKey, kNull, i32(-2), dbl(3.0), i64(3), str("a"), str("ab"),
                                       oid(4), boolean(true), date(-1), kMaxKey};
    std::vector<BSONObj> pairs;
    for (const Value& first : values) {
        for (const Value& second : values)
            pairs.push_back(keyOf({first, second}));
    }
    using Bucket = BtreeBucket<BtreeData_V1>;
    InlineBufBuilder bound;
    int compared = 0;
    int mismatches = 0;
    std::string firstMismatch;
    for (const std::vector<int>& directions : std::vector<std::vector<int>>{{1, 1}, {1, -1}, {-1, 1}}) {
        const Ordering ordering = orderingOf(directions);
        for (const BSONObj& boundObj : pairs) {
            BSONObjIterator it(boundObj);
            const BSONElement first = it.next();
            const BSONElement second = it.next();
            // The two elements point into boundObj, which lives in pairs and is not changed while
            // the loops run.
            const std::vector<const BSONElement*> keyEnd = {&first, &second};
            for (int keyBeginLen = 0; keyBeginLen <= 2; ++keyBeginLen) {
                // Encoded again for each prefix length, because that length decides which values
                // come from the prefix and which from the ends.
                ASSERT_TRUE(KeyV1::encodeBound(bound, boundObj, keyBeginLen, keyEnd));
                for (const BSONObj& keyObj : pairs) {
                    const OwnedKeyV1 key(keyObj);
                    for (const std::array<bool, 2>& inclusive :
                         std::vector<std::array<bool, 2>>{{true, true}, {true, false}, {false, true}}) {
                        for (const bool afterKey : {false, true}) {
                            for (const int direction : {1, -1}) {
                                const int expected = sign(Bucket::compareToBound(
                                    keyObj, boundObj, keyBeginLen, afterKey, keyEnd, inclusive, ordering, direction));
                                const std::optional<int> got = key.compareToBound(
                                    bound.buf(), keyBeginLen, afterKey, inclusive, ordering, direction);
                                ++compared;
                                // An empty answer counts as a mismatch here: leaving a key to the
                                // decoded comparison is allowed only for shapes that do not occur
                                // in this table.
                                if (got && sign(*got) == expected)
                                    continue;
                                if (mismatches++ == 0)
                                    firstMismatch = keyObj.toString() + " against " + boundObj.toString() +
                                        " prefix " + std::to_string(keyBeginLen);
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against loops that run empty. The 11 values give 121 pairs, and 3 orderings * 121
    // bounds * 3 prefixes * 121 keys * 3 end settings * 2 * 2 makes 1581228 comparisons.
    EXPECT_GT(compared, 100000);
    EXPECT_EQ(mismatches, 0) << firstMismatch;
}

TEST(KeyV1Comparison, BoundComparisonLeavesOddShapesToTheDecodedKey) {
    const BSONObj boundObj = keyOf({i32(1), i32(2)});
    BSONObjIterator it(boundObj);
    const BSONElement first = it.next();
    const BSONElement second = it.next();
    const std::vector<const BSONElement*> keyEnd = {&first, &second};
    const bool inclusive[] = {true, true};
    const Ordering ordering = orderingOf({1, 1});
    InlineBufBuilder bound;
    ASSERT_TRUE(KeyV1::encodeBound(bound, boundObj, 2, keyEnd));
    // A key shorter than the prefix, and one longer than the bound.
    EXPECT_FALSE(OwnedKeyV1(keyOf({i32(1)})).compareToBound(bound.buf(), 2, false, inclusive, ordering, 1));
    // Encoded again with no prefix, so that both values now come from the ends and the key of
    // three fields runs past them.
    ASSERT_TRUE(KeyV1::encodeBound(bound, boundObj, 0, keyEnd));
    EXPECT_FALSE(OwnedKeyV1(keyOf({i32(1), i32(2), i32(3)}))
                     .compareToBound(bound.buf(), 0, false, inclusive, ordering, 1));
    // A bound value without a compact form.
    for (const Value& odd : {dbl(kNaN), kObject, str(std::string(256, 'm'))}) {
        SCOPED_TRACE(odd.label);
        const BSONObj oddBound = keyOf({i32(1), odd});
        BSONObjIterator oddIt(oddBound);
        const BSONElement oddFirst = oddIt.next();
        const BSONElement oddSecond = oddIt.next();
        const BSONElement* const bothEnds[] = {&oddFirst, &oddSecond};
        // The end value without a compact form makes the whole encoding fail. With only the first
        // end passed, as in the next line, that value is not part of the bound and the encoding
        // succeeds.
        EXPECT_FALSE(KeyV1::encodeBound(bound, oddBound, 0, bothEnds));
        EXPECT_TRUE(KeyV1::encodeBound(bound, oddBound, 0, std::span(bothEnds, 1)));
    }
}

TEST(KeyV1Comparison, CompareElementAdvancesOnlyPastEqualElements) {
    const OwnedKeyV1 left(keyOf({str("ab"), i32(1)}));
    const OwnedKeyV1 right(keyOf({str("ab"), i32(2)}));
    // compareElement takes these pointers by reference and moves them, so each call carries on
    // where an equal one stopped.
    auto l = reinterpret_cast<const unsigned char*>(left.data());
    auto r = reinterpret_cast<const unsigned char*>(right.data());
    EXPECT_EQ(0, KeyV1::compareElement(l, r));
    // The string "ab" takes one type byte, one length byte and two characters, so the next element
    // starts four bytes in.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(left.data()) + 4, l);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(right.data()) + 4, r);
    EXPECT_LT(KeyV1::compareElement(l, r), 0);
    // Still at the int: after a difference the position stays on the element that decided.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(left.data()) + 4, l);
}

TEST(KeyBson, UsesTheVersionZeroRules) {
    const BSONObj a = keyOf({str("a")});
    const BSONObj b = keyOf({str("b")});
    EXPECT_LT(KeyBson(a).woCompare(KeyBson(b), orderingOf({1})), 0);
    EXPECT_GT(KeyBson(a).woCompare(KeyBson(b), orderingOf({-1})), 0);
    // The temporary objects live until the end of the statement, which KeyBson needs if it only
    // refers to their bytes.
    EXPECT_TRUE(KeyBson(keyOf({i32(3)})).equals(KeyBson(keyOf({dbl(3.0)}))));
    // No marker byte is added in this version, unlike KeyV1 in BSON form: the size is that of the
    // object alone.
    EXPECT_EQ(a.objsize(), KeyBson(a).dataSize());
    EXPECT_EQ(a.bytes(), KeyBson(a.bytes()).data());
}

TEST(OldCompareObjects, TableOfPairs) {
    struct Case {
        std::vector<Value> left;
        std::vector<Value> right;
        int expected;
    };
    // The old rules differ from the BSON order. Infinity and NaN tie, and positive infinity sorts
    // below -5. Two longs compare exactly, but a long against a double is converted first, so 2^55
    // + 1 rounds to 2^55 and ties with it. Strings are read only up to their first NUL, so "ab\0x"
    // and "ab\0y" tie. A timestamp and a date with the same count tie too.
    const std::vector<Case> cases = {
        {{dbl(kInf)}, {dbl(kNaN)}, 0},
        {{dbl(kNaN)}, {i32(-5)}, -1},
        {{dbl(kInf)}, {i32(-5)}, -1},
        {{i32(-5)}, {dbl(-kInf)}, 1},
        {{i32(3)}, {dbl(3.0)}, 0},
        {{i64(kTwoTo53 * 4)}, {i64(kTwoTo53 * 4 + 1)}, -1},
        {{i64(kTwoTo53 * 4 + 1)}, {dbl(static_cast<double>(kTwoTo53 * 4))}, 0},
        {{str(std::string("ab\0x", 4))}, {str(std::string("ab\0y", 4))}, 0},
        {{str("ab")}, {str("abc")}, -1},
        {{str("\xE9")}, {str("z")}, 1},
        {{i32(1)}, {str("")}, -1},
        {{kMinKey}, {kNull}, -1},
        {{kNull}, {kUndefined}, 1},
        {{kMaxKey}, {kMaxKey}, 0},
        {{i32(1)}, {i32(1), i32(0)}, -1},
        {{i32(1), i32(0)}, {i32(1)}, 1},
        {{}, {}, 0},
        {{bin(4, 0, 'z')}, {bin(5, 0, 'a')}, -1},
        {{bin(4, 1, 'a')}, {bin(4, 0, 'z')}, 1},
        {{oid(1)}, {oid(0xF0)}, -1},
        {{boolean(false)}, {boolean(true)}, -1},
        // Old keys compare dates as unsigned counts: before 1970 sorts last.
        {{date(-1)}, {date(5)}, 1},
        {{kTimestamp}, {date(5)}, 0},
        {{kRegex}, {kRegex}, 0},
        {{kObject}, {kObject}, 0},
        {{kObject}, {kArray}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(labelOf(c.left) + " vs " + labelOf(c.right));
        EXPECT_EQ(c.expected, sign(oldCompareObjects(keyOf(c.left), keyOf(c.right), allAscendingOrdering)));
        // Swapping the sides must negate the answer, so each row also tests the mirrored pair, and
        // a tie has to stay a tie.
        EXPECT_EQ(-c.expected, sign(oldCompareObjects(keyOf(c.right), keyOf(c.left), allAscendingOrdering)));
        EXPECT_EQ(c.expected == 0, oldKeysEqual(keyOf(c.left), keyOf(c.right)));
    }
}

TEST(OldCompareObjects, OrderingReversesOnlyItsPositions) {
    const BSONObj left = keyOf({i32(1), i32(1)});
    const BSONObj right = keyOf({i32(1), i32(2)});
    EXPECT_LT(oldCompareObjects(left, right, orderingOf({1, 1})), 0);
    // The first fields are equal, so the second decides: 1 against 2 is less, and its descending
    // direction turns that round. Reversing only the first field, as in the next line, changes
    // nothing.
    EXPECT_GT(oldCompareObjects(left, right, orderingOf({1, -1})), 0);
    EXPECT_LT(oldCompareObjects(left, right, orderingOf({-1, 1})), 0);
    // A key that ends first sorts first whatever the direction.
    EXPECT_LT(oldCompareObjects(keyOf({i32(1)}), left, orderingOf({-1, -1})), 0);
}

TEST(OldCompareObjects, CodeWithScopeComparesCodeThenScope) {
    BSONObjBuilder scopeA;
    scopeA.append("x", 1);
    BSONObjBuilder leftBuilder;
    leftBuilder.appendCodeWScope("", "f()", scopeA.obj());
    const BSONObj left = leftBuilder.obj();
    BSONObjBuilder rightBuilder;
    // The scopes differ as well, {x: 1} against an empty one. The empty scope would sort first,
    // yet "f()" before "g()" settles the order before the scopes count.
    rightBuilder.appendCodeWScope("", "g()", BSONObj());
    const BSONObj right = rightBuilder.obj();
    EXPECT_LT(oldCompareElementValues(left.firstElement(), right.firstElement()), 0);
    EXPECT_EQ(0, oldCompareElementValues(left.firstElement(), left.firstElement()));
    const BSONObj number = keyOf({i32(1)});
    // Against a number only the types decide, and code with scope sorts after numbers.
    EXPECT_GT(oldCompareElementValues(left.firstElement(), number.firstElement()), 0);
}

TEST(CmpUnitTest, RegisteredSelfTestPasses) {
    // The self-test reports failure by throwing, so returning normally is the whole check.
    EXPECT_NO_THROW(cmpUnitTest.run());
}

}  // namespace
}  // namespace telvo
