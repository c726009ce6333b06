/*
 * Builds documents and arrays and checks them against bytes put together by hand, against a
 * document built by another route, or by reading the fields back. Failing calls run inside codeOf
 * or messageOf, which give the error's code or text to compare. A nested builder writes into the
 * buffer of the builder that started it, so each test finishes the inner one before appending to
 * the outer one again. Byte comparisons depend on field order, so both sides append in the same
 * sequence.
 */
#include "telvo/bson/bsonobjbuilder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bson_test_support.h"

namespace telvo {
namespace {

using namespace bson_test;

// The length is passed explicitly because documents hold zero bytes; a string made from the
// pointer alone would stop at the first one.
std::string rawBytes(const BSONObj& o) {
    return std::string(o.bytes(), o.objsize());
}

TEST(BSONObjBuilderTest, EmptyBuilderGivesTheEmptyDocument) {
    BSONObjBuilder b;
    const BSONObj o = b.obj();
    // The size word 5 in little-endian order, then the end marker. The literal needs its length of
    // 5, as it has zero bytes inside.
    EXPECT_EQ(std::string("\x05\x00\x00\x00\x00", 5), rawBytes(o));
    ASSERT_TRUE(o.isOwned());
    // The count word sits right in front of the document in the same block.
    EXPECT_EQ(o.bytes() - 4, reinterpret_cast<const char*>(o.sharedBuffer()));
}

TEST(BSONObjBuilderTest, AppendsWriteTheExactBytes) {
    BSONObjBuilder b;
    b.append("i", 1);
    b.append("s", "ab");
    b.append("t", true);
    b.appendNull("n");
    const BSONObj o = b.obj();
    // A string's length word counts its terminating zero, so "ab" is written with 3. With the size
    // word and end marker the document takes 4 + 7 + 10 + 4 + 3 + 1 = 29 bytes.
    const std::string expected = rawDocument(rawElement(NumberInt, "i", le(1)) +
                                             rawElement(String, "s", le(3) + std::string("ab\0", 3)) +
                                             rawElement(Bool, "t", "\x01") + rawElement(Null, "n", ""));
    EXPECT_EQ(expected, rawBytes(o));
}

TEST(BSONObjBuilderTest, ExplicitLengthStringIsCopiedUnchanged) {
    BSONObjBuilder b;
    // The length includes the terminator: a, zero, b, zero make 4. Reading back, valuestrsize
    // gives the same 4 while str() drops just the last byte, so the inner zero survives.
    b.append("s", "a\0b", 4);
    const BSONObj o = b.obj();
    EXPECT_EQ(4, o.getField("s").valuestrsize());
    EXPECT_EQ(std::string("a\0b", 3), o.getField("s").str());
}

TEST(BSONObjBuilderTest, StreamFormWritesTheSameElements) {
    BSONObjBuilder named;
    named.append("a", 1);
    named.append("b", 2.5);
    named.append("c", 3LL);
    named.append("d", "x");
    named.append("e", true);
    named.appendDate("f", Date_t(7));
    BSONObjBuilder streamed;
    // The C++ type of each streamed value picks the element type, so 3LL must stay a long long to
    // match the NumberLong written by the named append.
    streamed << "a" << 1 << "b" << 2.5 << "c" << 3LL << "d" << "x" << "e" << true << "f" << Date_t(7);
    EXPECT_EQ(rawBytes(named.obj()), rawBytes(streamed.obj()));
}

// The cases sit on both sides of the two limits. A magnitude below 2^30 (1073741824) is stored as
// NumberInt, one below 2^40 (1099511627776) as NumberDouble, and the rest as NumberLong. LLONG_MIN
// is included because its magnitude does not fit a long long, so negating it would overflow.
TEST(BSONObjBuilderTest, FittingNumberNarrowsByMagnitude) {
    const struct {
        long long n;
        BSONType type;
    } cases[] = {
        {1073741823LL, NumberInt},     {-1073741823LL, NumberInt},     {1073741824LL, NumberDouble},
        {-1073741824LL, NumberDouble}, {-1099511627775LL, NumberDouble}, {1099511627776LL, NumberLong},
        {-1099511627776LL, NumberLong}, {LLONG_MIN, NumberLong},        {0, NumberInt},
    };
    for (const auto& c : cases) {
        BSONObjBuilder b;
        b.appendFittingNumber("n", c.n);
        const BSONObj o = b.obj();
        EXPECT_EQ(c.type, o.firstElement().type()) << c.n;
        // Holds for the values stored as doubles too: below 2^40 an integer fits a double's 53-bit
        // mantissa exactly.
        EXPECT_EQ(c.n, o.firstElement().numberLong()) << c.n;
    }
}

TEST(BSONObjBuilderTest, SubBuilderNestsInPlace) {
    BSONObjBuilder b;
    b.append("a", 1);
    {
        // From here until sub is finished the end of b's buffer belongs to sub, so b takes no
        // append in between.
        BSONObjBuilder sub(b.subobjStart("b"));
        sub.append("c", 2);
        {
            // The inner scope ends the array before sub.done() closes the object around it; the
            // other order would close the object while its array was still open.
            BSONArrayBuilder arr(sub.subarrayStart("d"));
            arr.append(3);
            arr.append("x");
        }  // destroyed without done: still complete
        sub.done();
    }
    b.append("e", 4);
    const BSONObj o = b.obj();
    // Counts the top level alone: a, b and e. The fields c and d belong to the document inside b.
    EXPECT_EQ(3, o.nFields());
    const BSONObj sub = o.getField("b").embeddedObject();
    EXPECT_EQ(2, sub.getField("c").numberInt());
    const BSONElement d = sub.getField("d");
    ASSERT_EQ(Array, d.type());
    EXPECT_EQ(3, d.embeddedObject().getField("0").numberInt());
    EXPECT_EQ("x", d.embeddedObject().getField("1").str());
    EXPECT_EQ(4, o.getField("e").numberInt());
}

// The nested builder is never finished by an explicit call, yet "after" must land beside "sub" and
// not inside it.
TEST(BSONObjBuilderTest, ValueStreamSubobjBecomesAnObject) {
    BSONObjBuilder b;
    (b << "sub").subobj()->append("x", 1);
    b << "after" << 2;
    const BSONObj o = b.obj();
    EXPECT_EQ(1, o.getField("sub").embeddedObject().getField("x").numberInt());
    EXPECT_EQ(2, o.getField("after").numberInt());
}

TEST(BSONObjBuilderTest, DoneAndSnapshotView) {
    BSONObjBuilder b;
    b.append("a", 1);
    const BSONObj first = b.done();
    // A repeated done() gives a view at the same address as the first, with no new buffer.
    const BSONObj second = b.done();
    EXPECT_EQ(first.bytes(), second.bytes());

    BSONObjBuilder s;
    s.append("a", 1);
    // Unlike done(), this leaves the builder open for more fields.
    const BSONObj snapshot = s.snapshotView();
    EXPECT_EQ(1, snapshot.nFields());
    s.append("b", 2);
    const BSONObj both = s.done();
    EXPECT_EQ(2, both.nFields());
    // Each int field takes 7 bytes: type, one-letter name with its zero, and four value bytes. The
    // sum of 19 leaves no room for an end marker left behind by the snapshot.
    EXPECT_EQ(5 + 7 + 7, both.objsize());
}

TEST(BSONObjBuilderTest, FailuresCarryTheirCodes) {
    BSONObjBuilder parent;
    BSONObjBuilder sub(parent.subobjStart("x"));
    // sub writes into its parent's buffer, so it has no document of its own to hand over; done()
    // is the way to finish it.
    EXPECT_EQ(10335, codeOf([&] { sub.obj(); }));
    // An object builder has no name to give this null. The same call on an array builder succeeds,
    // since the next index serves as the name.
    EXPECT_EQ(16234, codeOf([&] { parent.appendNull(); }));
    EXPECT_NE("", messageOf([&] { parent.append(BSONElement()); }));
    sub.discard();
}

TEST(BSONObjBuilderTest, CodeWScopeTotalCountsEverything) {
    BSONObjBuilder b;
    b.appendCodeWScope("c", "f()", BSONObj());
    const BSONObj o = b.obj();
    // The first word of a CodeWScope value is its total size, itself included: 4 for that word, 4
    // for the code's length word, 4 for "f()" with its zero, and 5 for the empty scope. Hence
    // valuestrsize, which reads that word, agrees with valueBytes.
    EXPECT_EQ(17, o.firstElement().valuestrsize());
    EXPECT_EQ(17, o.firstElement().valueBytes());
}

TEST(BSONObjBuilderTest, AppendAsAndElements) {
    BSONObjBuilder source;
    source.append("a", 1);
    source.append("b", "two");
    const BSONObj s = source.obj();
    BSONObjBuilder b;
    b.appendAs(s.getField("b"), "renamed");
    b.appendElements(s);
    // An empty document adds nothing, so the count below stays at one renamed field plus the two
    // of s.
    b.appendElements(BSONObj());
    const BSONObj o = b.obj();
    EXPECT_EQ(3, o.nFields());
    EXPECT_EQ("two", o.getField("renamed").str());
    EXPECT_EQ(1, o.getField("a").numberInt());
}

// appendAs under names of every length up to past its in-line copies, of
// values of every such length too, writes what appending the value under
// the name anew writes.
TEST(BSONObjBuilderTest, AppendAsCopiesNamesAndValuesOfEveryLength) {
    for (std::size_t nameLength = 0; nameLength <= 20; ++nameLength) {
        const std::string name(nameLength, 'n');
        std::vector<std::pair<BSONObj, BSONObj>> cases;
        // Runs one append twice, under "v" for the source and under the tested name for the
        // expected result. The pairs keep whole documents because an element is just a pointer
        // into its document's bytes.
        const auto both = [&](auto&& append) {
            BSONObjBuilder source;
            append(source, "v");
            BSONObjBuilder renamed;
            append(renamed, name);
            cases.emplace_back(source.obj(), renamed.obj());
        };
        both([](BSONObjBuilder& b, StringData n) { b.appendNull(n); });
        both([](BSONObjBuilder& b, StringData n) { b.append(n, true); });
        both([](BSONObjBuilder& b, StringData n) { b.append(n, 7); });
        both([](BSONObjBuilder& b, StringData n) { b.append(n, 2.5); });
        for (std::size_t valueLength = 0; valueLength <= 20; ++valueLength) {
            // Each length has its own fill letter, 'a' for 0 up to 'u' for 20, so bytes taken from
            // a value of another length would show.
            const std::string value(valueLength, static_cast<char>('a' + valueLength));
            both([&](BSONObjBuilder& b, StringData n) { b.append(n, value); });
        }
        for (const auto& [source, renamed] : cases) {
            BSONObjBuilder b;
            b.appendAs(source.firstElement(), name);
            EXPECT_TRUE(b.obj().binaryEqual(renamed)) << "name length " << nameLength << ": " << renamed.toString();
        }
    }
}

TEST(BSONObjBuilderTest, ArraysOfObjectsAndStrings) {
    BSONObjBuilder one;
    one.append("x", 1);
    BSONObjBuilder b;
    // The empty document still counts as an array entry, which is why two fields are expected.
    b.appendArrayOfObjects("objs", {one.obj(), BSONObj()});
    b.appendArrayOfStrings("strs", {"a", "b", "c"});
    const BSONObj o = b.obj();
    EXPECT_EQ(2, o.getField("objs").embeddedObject().nFields());
    EXPECT_EQ("c", o.getField("strs").embeddedObject().getField("2").str());
}

TEST(BSONArrayBuilderTest, NamedAppendsBackfillWithNull) {
    BSONArrayBuilder arr;
    arr.append("0", 10);
    arr.append("1", 11);
    // The next index is 2 here, so nulls go to 2, 3 and 4 before 15 lands at 5. The next free
    // index is then 6, where the value named "2" ends up.
    arr.append("5", 15);
    arr.append("2", 16);  // below the next index: goes to the next free one
    const BSONObj o = arr.arr();
    const std::vector<std::pair<std::string, BSONType>> expected = {
        {"0", NumberInt}, {"1", NumberInt}, {"2", Null}, {"3", Null},
        {"4", Null},      {"5", NumberInt}, {"6", NumberInt}};
    BSONObjIterator it(o);
    for (const auto& [name, type] : expected) {
        ASSERT_TRUE(it.hasMore());
        const BSONElement e = it.next();
        EXPECT_EQ(name, e.fieldName());
        EXPECT_EQ(type, e.type()) << name;
    }
    EXPECT_FALSE(it.hasMore());
}

TEST(BSONArrayBuilderTest, BadNamesFail) {
    BSONArrayBuilder arr;
    EXPECT_EQ(13048, codeOf([&] { arr.append("x", 1); }));
    // A second failing append on the same builder: the first failure left it usable.
    EXPECT_EQ("can't append to array using string field name: x", messageOf([&] { arr.append("x", 1); }));
    // An index this high is refused instead of being reached by writing 1500001 nulls.
    EXPECT_EQ(15891, codeOf([&] { arr.append("1500001", 1); }));
}

TEST(BSONArrayBuilderTest, IndexNames) {
    EXPECT_EQ("0", arrayIndexFieldName(0));
    EXPECT_EQ("99", arrayIndexFieldName(99));
    EXPECT_EQ("100", arrayIndexFieldName(100));
    EXPECT_EQ("123456", arrayIndexFieldName(123456));
    BSONArrayBuilder arr;
    // The values 0 to 100 take the indexes of the same number, crossing from two digits to three,
    // and leave "101" for the null.
    for (int i = 0; i < 101; ++i)
        arr << i;
    arr.appendNull();
    const BSONObj o = arr.arr();
    EXPECT_EQ(100, o.getField("100").numberInt());
    EXPECT_EQ(Null, o.getField("101").type());
    EXPECT_TRUE(arr.isArray());
}

// Every form of append names its element with the next index, past the
// names kept ready and across each change of digit count, and a named
// append backfills from there.
TEST(BSONArrayBuilderTest, EveryAppendTakesTheNextIndexName) {
    // High enough to cross 9 to 10, 99 to 100, 999 to 1000 and 9999 to 10000, and a multiple of 6,
    // so each form of append runs 2000 times.
    constexpr int kElements = 12000;
    const BSONObj element = BSONObjBuilder().append("v", "e").obj();
    BSONArrayBuilder arr;
    for (int i = 0; i < kElements; ++i) {
        switch (i % 6) {
            case 0: arr.append(i); break;
            case 1: arr.append(std::to_string(i)); break;
            case 2: arr.append(element.firstElement()); break;
            case 3: arr.append(BSONObjBuilder().append("i", i).obj()); break;
            case 4: arr.appendNull(); break;
            case 5: {
                BSONObjBuilder sub(arr.subobjStart());
                sub.append("i", i);
                sub.done();
                break;
            }
        }
    }
    // The next index is 12000, so the name "12003" first puts nulls at 12000, 12001 and 12002. The
    // streamed value then takes 12004, for 12005 elements in all.
    arr.append(std::to_string(kElements + 3), -1);
    arr << kElements + 4;
    const BSONObj o = arr.arr();
    int index = 0;
    for (BSONObjIterator it(o); it.hasMore(); ++index) {
        const BSONElement e = it.next();
        // Stops at the first wrong name, since one skipped index would make thousands of later
        // ones fail as well.
        ASSERT_EQ(arrayIndexFieldName(index), e.fieldName());
        if (index < kElements && index % 6 == 0)
            EXPECT_EQ(index, e.numberInt());
    }
    EXPECT_EQ(kElements + 5, index);
    EXPECT_EQ(Null, o.getField(std::to_string(kElements)).type());
    EXPECT_EQ(-1, o.getField(std::to_string(kElements + 3)).numberInt());
    EXPECT_EQ(kElements + 4, o.getField(std::to_string(kElements + 4)).numberInt());
}

// An element appended to an array is written as appendAs writes it under
// its index name: values of every short length and of lengths past a word,
// found by a lookup (measured) or read afresh, across each carry of the
// index's digits, into a buffer that starts with no room to spare and into
// one that starts with plenty.
TEST(BSONArrayBuilderTest, ElementAppendsWriteWhatAppendAsWritesUnderTheIndexName) {
    // The builder accepts repeated names. The values are therefore collected with an iterator, as
    // a lookup by name could not tell them apart.
    BSONObjBuilder sources;
    sources.appendNull("v");
    sources.append("v", true);
    sources.append("v", 7);
    sources.append("v", 2.5);
    sources.append("v", 1LL << 40);
    sources.append("v", OID("0123456789abcdef01234567"));
    for (std::size_t length = 0; length <= 10; ++length)
        sources.append("v", std::string(length, static_cast<char>('a' + length)));
    // The longer name puts the value at another offset, so code that assumes a one-letter name
    // fails here.
    sources.append("longer name", 9);
    // Must outlive values, whose elements point into its bytes.
    const BSONObj source = sources.obj();
    std::vector<BSONElement> values;
    for (BSONObjIterator it(source); it.hasMore();)
        values.push_back(it.next());
    constexpr int kElements = 1100;
    for (const int initialSize : {1, 1 << 20}) {
        BSONArrayBuilder arr(initialSize);
        BSONObjBuilder expected;
        for (int i = 0; i < kElements; ++i) {
            // There are 18 values: i from 0 to 17 appends them as found, 18 to 35 appends them
            // rebuilt from raw bytes, and so on in turn. Each value is thus tried both ways and
            // under indexes of different lengths.
            const BSONElement& value = values[static_cast<std::size_t>(i) % values.size()];
            // Every other round the element is read afresh, sizes unknown.
            const BSONElement element = (i / values.size()) % 2 == 0 ? value : BSONElement(value.rawdata());
            arr.append(element);
            expected.appendAs(value, arrayIndexFieldName(i));
        }
        EXPECT_TRUE(arr.arr().binaryEqual(expected.obj())) << "initial size " << initialSize;
    }
}

TEST(BSONSizeTrackerTest, FinishedSizesAreRemembered) {
    BSONSizeTracker tracker;
    EXPECT_EQ(512, tracker.getSize());
    {
        BSONObjBuilder b(tracker);
        b.append("x", std::string(2000, 'x'));
        b.done();
    }
    // The document's 5 bytes, the type byte, "x" with its zero, the length word, and 2000
    // characters with their zero: 2013, replacing the initial 512.
    EXPECT_EQ(5 + 1 + 2 + 4 + 2001, tracker.getSize());
}

}  // namespace
}  // namespace telvo
