#include "telvo/bson/bsonobj.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

using namespace bson_test;

TEST(BSONObjTest, EmptyDocument) {
    const BSONObj empty;
    EXPECT_EQ(5, empty.objsize());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isOwned());
    EXPECT_EQ(0, empty.nFields());
    EXPECT_TRUE(empty.getField("a").eoo());
    EXPECT_TRUE(empty.firstElement().eoo());
    const std::string bytes("\x05\x00\x00\x00\x00", 5);
    EXPECT_TRUE(BSONObj(bytes.data()).isEmpty());
}

TEST(BSONObjTest, SizeWordIsCheckedOnConstruction) {
    const struct {
        std::int32_t size;
        bool valid;
    } cases[] = {{0, false}, {-1, false}, {16793601, false}, {16793600, true}, {1, true}, {4, true}};
    for (const auto& c : cases) {
        const std::string bytes = le(c.size) + std::string(8, '\0');
        EXPECT_EQ(c.valid ? 0 : 10334, codeOf([&] { BSONObj o(bytes.data()); })) << c.size;
    }
}

TEST(BSONObjTest, InvalidSizeMessageShowsTheSizeAndNothingPastIt) {
    const std::string negative = le(std::int32_t{-1}) + rawElement(NumberInt, "a", le(7)) + '\0';
    EXPECT_EQ("BSONObj size: -1 (0xFFFFFFFF) is invalid. Size must be between 0 and 16793600(16MB)",
              messageOf([&] { BSONObj o(negative.data()); }));
    const std::string big = le(std::int32_t{16793601}) + std::string(1, '\0');
    EXPECT_EQ("BSONObj size: 16793601 (0x1004001) is invalid. Size must be between 0 and 16793600(16MB)",
              messageOf([&] { BSONObj o(big.data()); }));
    // A DBRef cut short right after the size word: rendering it would read
    // its 12-byte id past the end of this exactly sized buffer.
    const std::string cut = le(std::int32_t{0}) + std::string(1, static_cast<char>(DBRef)) + "r" + '\0' + le(2) +
        "c" + '\0';
    const std::unique_ptr<char[]> exact(new char[cut.size()]);
    std::memcpy(exact.get(), cut.data(), cut.size());
    EXPECT_EQ("BSONObj size: 0 (0x0) is invalid. Size must be between 0 and 16793600(16MB)",
              messageOf([&] { BSONObj o(exact.get()); }));
}

TEST(BSONObjTest, GetFieldMatchesWholeNamesOnly) {
    BSONObjBuilder b;
    b.append("ab", 1);
    b.append("a.b", 2);
    b.append("ab", 3);
    const BSONObj o = b.obj();
    EXPECT_TRUE(o.getField("a").eoo());
    EXPECT_EQ(1, o.getField("ab").numberInt());  // the first of equal names
    EXPECT_EQ(2, o.getField("a.b").numberInt());
    EXPECT_TRUE(o.getField("abc").eoo());
    EXPECT_TRUE(o.hasFieldNamed("ab"));
    EXPECT_FALSE(o.hasFieldNamed("b"));
    EXPECT_EQ(3, o.nFields());
}

// Names short enough to be compared in line and longer ones, each asked for
// beside names that differ from it only in the last byte, the first byte or
// the length, and beside a slice holding a zero byte, which no field name has.
TEST(BSONObjTest, GetFieldComparesEveryByteOfShortAndLongNames) {
    const std::string lengths[] = {std::string(1, 'n'), std::string(15, 'n'), std::string(16, 'n'),
                                   std::string(17, 'n'), std::string(40, 'n')};
    for (const std::string& name : lengths) {
        std::string lastDiffers = name;
        lastDiffers.back() = 'm';
        std::string firstDiffers = name;
        firstDiffers.front() = 'l';
        BSONObjBuilder b;
        b.append(lastDiffers, 1);
        b.append(firstDiffers, 2);
        b.append(name + "n", 3);
        b.append(name, 4);
        const BSONObj o = b.obj();
        EXPECT_EQ(4, o.getField(name).numberInt()) << name.size();
        EXPECT_EQ(1, o.getField(lastDiffers).numberInt()) << name.size();
        EXPECT_EQ(2, o.getField(firstDiffers).numberInt()) << name.size();
        EXPECT_EQ(3, o.getField(name + "n").numberInt()) << name.size();
        EXPECT_TRUE(o.getField(name.substr(0, name.size() - 1) + "o").eoo()) << name.size();
        const std::string withZero = name.substr(0, name.size() - 1) + std::string(1, '\0');
        EXPECT_TRUE(o.getField(StringData(withZero.data(), withZero.size())).eoo()) << name.size();
    }
}

// A name made without a buffer (an empty slice) finds the empty field name;
// the sanitizer build checks that no null pointer reaches memcmp.
TEST(BSONObjTest, GetFieldOfAnEmptySliceFindsTheEmptyName) {
    BSONObjBuilder b;
    b.append("a", 1);
    b.append("", 2);
    const BSONObj o = b.obj();
    EXPECT_EQ(2, o.getField(StringData()).numberInt());
    EXPECT_TRUE(BSONObj().getField(StringData()).eoo());
}

// The value bytes of an element of the given type, of a length drawn from
// random where the type has one.
std::string generatedValue(int type, std::mt19937& random) {
    const std::string text(random() % 12, 't');
    const std::string lengthAndText = le(static_cast<std::int32_t>(text.size() + 1)) + text + std::string(1, '\0');
    switch (type) {
        case NumberDouble: case Date: case Timestamp: case NumberLong: return std::string(8, '\x08');
        case NumberInt: return le(static_cast<std::int32_t>(random()));
        case Bool: return std::string(1, '\x01');
        case ObjectId: return std::string(12, '\x07');
        case String: case Code: case Symbol: return lengthAndText;
        case DBRef: return lengthAndText + std::string(12, '\x07');
        case BinData: return le(static_cast<std::int32_t>(text.size())) + std::string(1, '\0') + text;
        case Object: case Array: return rawDocument(rawElement(NumberInt, text, le(std::int32_t{1})));
        case CodeWScope: {
            const std::string scope = rawDocument("");
            return le(static_cast<std::int32_t>(4 + lengthAndText.size() + scope.size())) + lengthAndText + scope;
        }
        case RegEx: return text + std::string(1, '\0') + std::string(random() % 3, 'i') + std::string(1, '\0');
        default: return "";  // MinKey, MaxKey, Undefined, Null
    }
}

// getField against the plain walk of the iterator over generated documents:
// every type, names that are prefixes of each other or of the name asked
// for, empty names, names past the in-line lengths, repeated names and end
// markers inside the document. Names of 7, 8, 15 and 16 bytes lie on both
// sides of the lengths read at once; a name whose bytes run to within a few
// bytes of the document's end is read one byte at a time. Each document is
// held in a block of exactly its size, so that a read past its end is one
// the sanitizer build sees. The element found must be the first of its name
// the walk meets, with the same sizes, or EOO when the walk meets none.
TEST(BSONObjTest, GeneratedGetFieldFindsWhatTheIteratorWalkFinds) {
    const std::string names[] = {"", "b", "bb", "bbb", "ba", "a", std::string(7, 'b'), std::string(8, 'b'),
                                 std::string(9, 'b'), std::string(15, 'b'), std::string(16, 'b'),
                                 std::string(17, 'b'), std::string(16, 'b') + "c", "_id", "c"};
    const int types[] = {MinKey, NumberDouble, String, Object, Array, BinData, Undefined, ObjectId,
                         Bool, Date, Null, RegEx, DBRef, Code, Symbol, CodeWScope,
                         NumberInt, Timestamp, NumberLong, MaxKey, EOO};
    std::mt19937 random(20261218);
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 500000 : 20000;
    for (int round = 0; round < rounds; ++round) {
        std::string elements;
        const int count = static_cast<int>(random() % 7);
        for (int i = 0; i < count; ++i) {
            const int type = types[random() % std::size(types)];
            if (type == EOO) {
                elements += '\0';
                continue;
            }
            const std::string& name = names[random() % std::size(names)];
            elements += rawElement(static_cast<char>(type), name, generatedValue(type, random));
        }
        const std::string bytes = rawDocument(elements);
        const std::unique_ptr<char[]> exact(new char[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        const BSONObj doc(exact.get());
        for (const std::string& name : names) {
            BSONElement expected;
            BSONObjIterator it(doc);
            while (it.hasMore()) {
                const BSONElement e = it.next();
                if (!e.eoo() && e.fieldNameSlice() == StringData(name)) {
                    expected = e;
                    break;
                }
            }
            const BSONElement found = doc.getField(name);
            ASSERT_EQ(expected.eoo(), found.eoo()) << name << " in " << doc.toString();
            if (expected.eoo())
                continue;
            ASSERT_EQ(expected.rawdata(), found.rawdata()) << name << " in " << doc.toString();
            ASSERT_EQ(expected.fieldNameBytes(), found.fieldNameBytes()) << name << " in " << doc.toString();
            ASSERT_EQ(expected.size(), found.size()) << name << " in " << doc.toString();
        }
    }
}

TEST(BSONObjTest, GetObjectField) {
    BSONObjBuilder inner;
    inner.append("x", 1);
    BSONObjBuilder b;
    b.append("o", inner.obj());
    b.append("n", 1);
    const BSONObj o = b.obj();
    EXPECT_EQ(1, o.getObjectField("o").getField("x").numberInt());
    EXPECT_TRUE(o.getObjectField("n").isEmpty());
    EXPECT_TRUE(o.getObjectField("missing").isEmpty());
}

TEST(BSONObjTest, OwnershipSharesOrCopies) {
    BSONObjBuilder b;
    b.append("a", 1);
    const BSONObj owned = b.obj();
    ASSERT_TRUE(owned.isOwned());
    EXPECT_EQ(1, owned.sharedBuffer()->refCount());
    {
        const BSONObj again = owned.getOwned();
        EXPECT_EQ(owned.sharedBuffer(), again.sharedBuffer());
        EXPECT_EQ(2, owned.sharedBuffer()->refCount());
    }
    EXPECT_EQ(1, owned.sharedBuffer()->refCount());

    const BSONObj view(owned.bytes());
    EXPECT_FALSE(view.isOwned());
    const BSONObj copy = view.getOwned();
    EXPECT_TRUE(copy.isOwned());
    EXPECT_NE(owned.bytes(), copy.bytes());
    EXPECT_TRUE(copy.binaryEqual(owned));

    BSONObj assigned;
    assigned = owned;
    BSONObj& same = assigned;
    assigned = same;
    EXPECT_EQ(2, owned.sharedBuffer()->refCount());
    assigned = BSONObj();
    EXPECT_EQ(1, owned.sharedBuffer()->refCount());
}

TEST(BSONObjTest, IteratorVisitsEveryElementThenEnd) {
    BSONObjBuilder b;
    b.append("a", 1);
    b.append("b", "x");
    const BSONObj o = b.obj();
    BSONObjIterator it(o);
    ASSERT_TRUE(it.hasMore());
    EXPECT_STREQ("a", it.next().fieldName());
    EXPECT_STREQ("b", it.next().fieldName());
    EXPECT_FALSE(it.hasMore());
    EXPECT_TRUE(it.hasMoreOrEnd());
    EXPECT_TRUE(it.next().eoo());
    EXPECT_FALSE(it.hasMoreOrEnd());
    EXPECT_EQ(0, codeOf([&] { it.next(); }));
    EXPECT_NE("", messageOf([&] { it.next(); }));
}

void walkBounded(const std::string& doc, int expectedCode, const char* what) {
    const BSONObj o(doc.data());
    BSONObjIterator it(o);
    EXPECT_EQ(expectedCode, codeOf([&] {
                  while (it.hasMore())
                      it.next(true);
              }))
        << what;
}

// Walking bytes that were not validated: each step reads only what the
// document's size word allows.
TEST(BSONObjTest, BoundedWalkRefusesWhatDoesNotFit) {
    const struct {
        const char* what;
        std::string elements;
        int code;
    } cases[] = {
        {"string cut after its name", std::string("\x02" "a\0", 3), 10313},
        {"object cut after its name", std::string("\x03" "a\0", 3), 10316},
        {"bindata cut after its name", std::string("\x05" "a\0", 3), 10317},
        {"dbref cut after its name", std::string("\x0C" "a\0", 3), 10315},
        {"code with scope cut after its name", std::string("\x0F" "a\0", 3), 10314},
        // Sizes larger than the bytes left.
        {"string longer than the document", rawElement(String, "a", le(1000) + "x"), 10330},
        {"double cut short", rawElement(NumberDouble, "a", "1234"), 10330},
        {"object longer than the document", rawElement(Object, "a", le(100) + '\0'), 10330},
        {"regex without terminator", rawElement(RegEx, "a", "abc"), 10330},
        // Length words no value of the type can have.
        {"string length 0", rawElement(String, "a", le(0) + "xy"), 16446},
        {"string length negative", rawElement(String, "a", le(-2) + "xy"), 16446},
        {"object size below 5", rawElement(Object, "a", le(2) + "xy"), 16446},
        {"bindata length negative", rawElement(BinData, "a", le(-1) + "xy"), 16446},
        {"code with scope inner sizes", rawElement(CodeWScope, "a", le(14) + le(100) + std::string(6, '\0')),
         16446},
        {"bad type", rawElement('\x13', "a", "xyz"), 13655},
    };
    for (const auto& c : cases) {
        const std::string doc = rawDocument(c.elements);
        walkBounded(doc, c.code, c.what);
    }
}

TEST(BSONObjTest, BoundedWalkRefusesANameRunningToTheEnd) {
    // The document's last byte is not its end marker, so the name never ends.
    walkBounded(le(std::int32_t{9}) + "\x10" "abcd", 10333, "name");
}

TEST(BSONObjTest, BoundedWalkAcceptsWellFormedElements) {
    BSONObjBuilder scope;
    scope.append("x", 1);
    BSONObjBuilder b;
    b.append("s", "abc");
    b.appendRegex("r", "a", "i");
    b.appendCodeWScope("c", "f()", scope.obj());
    b.append("d", 2.5);
    const BSONObj o = b.obj();
    BSONObjIterator it(o);
    int n = 0;
    while (it.hasMore()) {
        const BSONElement e = it.next(true);
        EXPECT_GT(e.size(), 0);
        ++n;
    }
    EXPECT_EQ(4, n);
    EXPECT_TRUE(it.next(true).eoo());
}

}  // namespace
}  // namespace telvo
