/*
 * Checks KeyPattern's answers about directions, keys, padded bounds and bound lists, and that
 * KeyPatternFieldNames reads the same names as plain iteration. Intervals are built from elements
 * of one shared document, looked up by name through v, closed and point. Bound lists are turned
 * into "lower .. upper" text before they are compared, so a mismatch prints readable documents.
 * The cursor test works on generated patterns, both whole and with a shortened size word.
 */
#include "telvo/db/query/key_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/query/queryutil.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// The values the intervals of these tests point into.
const BSONObj& values() {
    // The document is static because the intervals hold elements that point into its bytes. Being
    // local to the function, it is built on first use, which also serves kUniversal, whose
    // initializer runs before any test. Each name spells its value, so v("3") finds 3, and 1.0 has
    // an entry apart from 1.
    static const BSONObj v = shellDoc(
        "{ 1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 6: 6, 7: 7, 1.0: 1.0, min: MinKey, max: MaxKey }");
    return v;
}

BSONElement v(const char* name) {
    return values().getField(name);
}

RangeInterval closed(const char* lower, const char* upper) {
    return RangeInterval(RangeBound{v(lower), true}, RangeBound{v(upper), true});
}

RangeInterval point(const char* value) {
    // Both bounds are the same element and both are inclusive, which is what isPoint asks for.
    return closed(value, value);
}

// The range from MinKey to MaxKey stands for a field with no condition on it.
const std::vector<RangeInterval> kUniversal = {closed("min", "max")};

std::vector<std::string> texts(const BoundList& bounds) {
    std::vector<std::string> out;
    for (const auto& pair : bounds)
        out.push_back(pair.first.toString() + " .. " + pair.second.toString());
    return out;
}

std::string text(const char* lower, const char* upper) {
    return shellDoc(lower).toString() + " .. " + shellDoc(upper).toString();
}

long long hashOf(const char* value) {
    // The seed must be the one KeyPattern hashes with, or the expected keys would differ.
    return BSONElementHasher::hash64(v(value), 0);
}

// The text of the pair that a hashed point yields: the same document at both ends, holding the
// hash as a 64-bit integer under "a".
std::string hashedPoint(const char* value) {
    BSONObjBuilder b;
    b.append("a", hashOf(value));
    const std::string doc = b.obj().toString();
    return doc + " .. " + doc;
}

TEST(KeyPatternTest, DirectionsOfPatternFields) {
    struct Row {
        const char* pattern;
        bool ascending, descending, hashed;
    };
    // The direction is the 32-bit conversion of the number, so fractions are cut off and
    // 4294967297, which is 2^32 + 1, counts as 1. The string '1' has no direction, since only
    // numbers are converted.
    const Row rows[] = {
        {"{ a: 1 }", true, false, false},
        {"{ a: 1.9 }", true, false, false},
        {"{ a: NumberLong(1) }", true, false, false},
        {"{ a: NumberLong(4294967297) }", true, false, false},  // the low 32 bits
        {"{ a: -1.2 }", false, true, false},
        {"{ a: 2 }", false, false, false},
        {"{ a: 'hashed' }", false, false, true},
        {"{ a: '2d' }", false, false, false},
        {"{ a: '1' }", false, false, false},
    };
    for (const Row& row : rows) {
        const BSONObj pattern = shellDoc(row.pattern);
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(row.ascending, KeyPattern::isAscendingField(pattern.firstElement()));
        EXPECT_EQ(row.descending, KeyPattern::isDescendingField(pattern.firstElement()));
        EXPECT_EQ(row.hashed, KeyPattern::isHashedField(pattern.firstElement()));
    }
}

TEST(KeyPatternTest, PatternClassification) {
    struct Row {
        const char* pattern;
        bool idOnly, special;
    };
    // The two answers are independent: { _id: 'hashed' } is special and not id-only, while the
    // empty pattern is neither. A direction of 0 is a number but still makes a pattern special.
    const Row rows[] = {
        {"{ _id: 1 }", true, false},          {"{ _id: -1.0 }", true, false},
        {"{ _id: 1, a: 1 }", false, false},   {"{ _id: 'hashed' }", false, true},
        {"{ a: 1 }", false, false},           {"{ a: -1, b: 1 }", false, false},
        {"{ }", false, false},                {"{ a: 1, b: 'text' }", false, true},
        {"{ a: 0 }", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        EXPECT_EQ(row.idOnly, KeyPattern::isIdOnlyPattern(shellDoc(row.pattern)));
        EXPECT_EQ(row.special, KeyPattern(shellDoc(row.pattern)).isSpecial());
    }
}

TEST(KeyPatternTest, FitsWithin) {
    struct Row {
        const char* pattern;
        const char* other;
        bool fits;
    };
    // The match is by name and goes one way: { a: '2d' } fits within { a: 1 }, because a plain
    // direction serves any kind, but { a: 'hashed' } does not fit within { a: '2d' }. Every field
    // must be present, so { a: 1, b: 1 } does not fit within { a: 1 }.
    const Row rows[] = {
        {"{ a: 1 }", "{ b: 1, a: -1 }", true},
        {"{ a: 'hashed' }", "{ a: 'hashed' }", true},
        {"{ a: 'hashed' }", "{ a: '2d' }", false},
        {"{ a: 1 }", "{ b: 1 }", false},
        {"{ a: 1, b: 1 }", "{ a: 1 }", false},
        {"{ a: '2d' }", "{ a: 1 }", true},
        {"{ a: 2 }", "{ a: 2.0 }", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.fits, KeyPattern(shellDoc(row.pattern)).fitsWithin(shellDoc(row.other)))
            << row.pattern << " within " << row.other;
}

TEST(KeyPatternTest, ExtractKeyFromDoc) {
    // The document has no a, and the key simply leaves it out instead of holding a null.
    EXPECT_EQ(shellDoc("{ b: 2 }").toString(),
              KeyPattern(shellDoc("{ a: 1, b: 1 }")).extractKeyFromDoc(shellDoc("{ b: 2, c: 3 }")).toString());
    // The dotted name is followed into the nested document, but the key keeps it as one flat field
    // name.
    EXPECT_EQ(shellDoc("{ 'a.b': 3 }").toString(),
              KeyPattern(shellDoc("{ a.b: 1 }")).extractKeyFromDoc(shellDoc("{ a: { b: 3 } }")).toString());
    EXPECT_TRUE(KeyPattern(BSONObj()).extractKeyFromDoc(shellDoc("{ a: 1 }")).isEmpty());

    const KeyPattern hashed(shellDoc("{ a: 'hashed', b: 1 }"));
    BSONObjBuilder withA;
    withA.append("a", hashOf("5"));
    // Once the first field is hashed the key holds that field alone, so b is absent although the
    // document has it.
    EXPECT_EQ(withA.obj().toString(), hashed.extractKeyFromDoc(shellDoc("{ b: 1, a: 5 }")).toString());
    BSONObjBuilder withoutA;
    // A default-constructed element stands for the missing field, which is hashed like any other
    // value.
    withoutA.append("a", static_cast<long long>(BSONElementHasher::hash64(BSONElement(), 0)));
    EXPECT_EQ(withoutA.obj().toString(), hashed.extractKeyFromDoc(shellDoc("{ b: 1 }")).toString());
}

TEST(KeyPatternTest, PadRangeBound) {
    struct Row {
        const char* pattern;
        const char* bound;
        bool upperInclusive;
        const char* padded;
    };
    // The missing fields are filled by direction, and upperInclusive flips the fill. In the last
    // two rows the hashed field flips like an ascending one, while the field with direction 0 gets
    // MaxKey both times.
    const Row rows[] = {
        {"{ a: 1, b: 1, c: -1 }", "{ a: 5 }", false, "{ a: 5, b: MinKey, c: MaxKey }"},
        {"{ a: 1, b: 1, c: -1 }", "{ a: 5 }", true, "{ a: 5, b: MaxKey, c: MinKey }"},
        {"{ a: 1, b: 1 }", "{ a: 5, b: 6 }", true, "{ a: 5, b: 6 }"},
        {"{ a: 1, b: -1 }", "{ }", false, "{ a: MinKey, b: MaxKey }"},
        {"{ a: 'hashed', b: 0 }", "{ }", false, "{ a: MinKey, b: MaxKey }"},
        {"{ a: 'hashed', b: 0 }", "{ }", true, "{ a: MaxKey, b: MaxKey }"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shellDoc(row.padded).toString(),
                  KeyPattern(shellDoc(row.pattern)).padRangeBound(shellDoc(row.bound), row.upperInclusive).toString())
            << row.pattern << " " << row.bound;

    const KeyPattern pattern(shellDoc("{ a: 1 }"));
    // The first field matches, so the failure comes from the second, for which the pattern has no
    // counterpart.
    const auto tooLong = unittest::thrownException([&] { pattern.padRangeBound(shellDoc("{ a: 1, b: 2 }"), false); });
    ASSERT_TRUE(tooLong.has_value());
    EXPECT_EQ(16649, tooLong->code);
    EXPECT_EQ("keyPattern { a: 1 } shorter than bound { a: 1, b: 2 }", tooLong->message);
    // Here the count fits and only the name is wrong, which gives the other code.
    const auto misnamed = unittest::thrownException([&] { pattern.padRangeBound(shellDoc("{ b: 1 }"), false); });
    ASSERT_TRUE(misnamed.has_value());
    EXPECT_EQ(16634, misnamed->code);
    EXPECT_EQ("field names of bound { b: 1 } do not match those of keyPattern { a: 1 }", misnamed->message);
}

TEST(KeyPatternTest, IntervalPoints) {
    EXPECT_TRUE(point("3").isPoint());
    // The ends are compared by value, so 1 and 1.0 make a point although they are separate
    // elements.
    EXPECT_TRUE(closed("1", "1.0").isPoint());
    EXPECT_FALSE(closed("1", "2").isPoint());
    // The same value at both ends is still no point when one end is exclusive.
    RangeInterval halfOpen(RangeBound{v("3"), true}, RangeBound{v("3"), false});
    EXPECT_FALSE(halfOpen.isPoint());
    // Read after isPoint has run: _cachedPoint then holds 0 for the negative answer.
    EXPECT_EQ(0, halfOpen._cachedPoint);
}

TEST(KeyPatternTest, FieldBoundLists) {
    const BSONObj patterns = shellDoc("{ a: 1, d: -1, h: 'hashed', x: '2d' }");
    const std::vector<RangeInterval> ranges = {closed("1", "2"), closed("5", "6")};

    EXPECT_EQ((std::vector<std::string>{text("{ a: 1 }", "{ a: 2 }"), text("{ a: 5 }", "{ a: 6 }")}),
              texts(KeyPattern::fieldBoundList(ranges, patterns.getField("a"))));
    // A descending key meets 6 first, so each pair has its ends swapped and the pair of the higher
    // interval comes first.
    EXPECT_EQ((std::vector<std::string>{text("{ d: 6 }", "{ d: 5 }"), text("{ d: 2 }", "{ d: 1 }")}),
              texts(KeyPattern::fieldBoundList(ranges, patterns.getField("d"))));
    // The range replaces the point found before it, which leaves one pair over the whole key
    // space.
    EXPECT_EQ((std::vector<std::string>{text("{ h: MinKey }", "{ h: MaxKey }")}),
              texts(KeyPattern::fieldBoundList({point("1"), closed("5", "6")}, patterns.getField("h"))));
    // A '2d' field has no ordered bounds, so even valid intervals give no pairs.
    EXPECT_TRUE(KeyPattern::fieldBoundList(ranges, patterns.getField("x")).empty());
}

TEST(KeyPatternTest, JoinedBoundsOfTwoFields) {
    const BSONObj pattern = shellDoc("{ a: 1, b: 1 }");
    const BSONElement a = pattern.getField("a");
    const BSONElement b = pattern.getField("b");
    // Runs both steps of boundsForRanges on hand-made intervals, so no query has to be parsed.
    auto join = [&](const std::vector<RangeInterval>& onA, const std::vector<RangeInterval>& onB) {
        return texts(KeyPattern::joinFieldBoundLists(
            {KeyPattern::fieldBoundList(onA, a), KeyPattern::fieldBoundList(onB, b)}));
    };
    using Texts = std::vector<std::string>;

    EXPECT_EQ((Texts{text("{ a: 5, b: 7 }", "{ a: 5, b: 7 }")}), join({point("5")}, {point("7")}));
    // The two points on a each get a pair, while the two points on b shrink to their span: { a: 1,
    // b: 3 } to { a: 1, b: 4 }, then the same for a: 2.
    EXPECT_EQ((Texts{text("{ a: 1, b: 3 }", "{ a: 1, b: 4 }"), text("{ a: 2, b: 3 }", "{ a: 2, b: 4 }")}),
              join({point("1"), point("2")}, {point("3"), point("4")}));
    // The pair covers more than the query asks for: { a: 2, b: 9 } lies between these ends
    // although b is not 3. The bounds promise to contain the matching keys, not to contain only
    // those.
    EXPECT_EQ((Texts{text("{ a: 1, b: 3 }", "{ a: 5, b: 3 }")}), join({closed("1", "5")}, {point("3")}));
    EXPECT_EQ((Texts{text("{ a: 5, b: MinKey }", "{ a: 5, b: MaxKey }")}), join({point("5")}, kUniversal));
    // No key satisfies an empty field, wherever it stands.
    EXPECT_EQ(Texts{}, join({}, {point("3")}));
    // With two pairs already built, an empty later field still has to clear the result.
    EXPECT_EQ(Texts{}, join({point("1"), point("2")}, {}));
}

TEST(KeyPatternTest, UnconstrainedFieldsGiveTheWholeKeySpace) {
    const FieldRangeSet noConditions("test.c", BSONObj(), true, true);
    // The lower end starts b at MaxKey because b is descending: the pair follows key order, not
    // value order.
    EXPECT_EQ((std::vector<std::string>{text("{ a: MinKey, b: MaxKey }", "{ a: MaxKey, b: MinKey }")}),
              texts(KeyPattern(shellDoc("{ a: 1, b: -1 }")).boundsForRanges(noConditions)));
}

TEST(KeyPatternTest, HashedPointsAreOrderedByHash) {
    const BSONObj pattern = shellDoc("{ a: 'hashed' }");
    const BSONElement a = pattern.getField("a");
    std::vector<std::string> expected = {hashedPoint("1"), hashedPoint("2")};
    // Which of the two hashes is smaller is not assumed; the expected order is worked out from the
    // hashes themselves.
    if (hashOf("2") < hashOf("1"))
        std::swap(expected[0], expected[1]);
    EXPECT_EQ(expected, texts(KeyPattern::joinFieldBoundLists({KeyPattern::fieldBoundList({point("1"), point("2")}, a)})));
}

// The names of plain iteration, in order and as many, over generated
// patterns of every value kind a field may hold, and over patterns whose
// size word ends them inside a field (the cursor then measures that field
// as the iterator does).
TEST(KeyPatternTest, FieldNamesAgreeWithTheIterator) {
    const auto plainNames = [](const BSONObj& pattern) {
        std::vector<std::string> names;
        for (BSONObjIterator it(pattern); it.hasMore();)
            names.push_back(it.next().fieldNameSlice().toString());
        return names;
    };
    const auto cursorNames = [](const BSONObj& pattern) {
        std::vector<std::string> names;
        for (KeyPatternFieldNames it(pattern); it.hasMore();)
            names.push_back(it.next().toString());
        return names;
    };
    // The names include an empty one, a dotted one and a long one, so the cursor's search for the
    // end of a name runs over zero, few and many bytes.
    const std::string fieldNames[] = {"", "a", "b.c", "abcdefghijklmnopqrstuvwxyz", "$x", "1"};
    // A fixed seed makes each run build the same patterns, and taking the remainder avoids the
    // standard distributions, whose results may differ between libraries.
    std::mt19937 random(20261221);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int numbers = 0;
    int others = 0;
    int cut = 0;
    for (int round = 0; round < 300; ++round) {
        BSONObjBuilder builder;
        for (std::size_t i = pick(6); i > 0; --i) {
            const std::string& name = fieldNames[pick(std::size(fieldNames))];
            // Kinds 0 to 5 are numbers of fixed size, which the cursor steps over by itself; 6 to
            // 8 are a string, an object and a bool, which it measures through BSONElement. A
            // pattern has 0 to 5 fields, and names may repeat.
            const std::size_t kind = pick(9);
            (kind < 6 ? numbers : others) += 1;
            switch (kind) {
                case 0:
                case 1:
                    builder.append(name, pick(2) == 0 ? 1 : -1);
                    break;
                case 2:
                case 3:
                    builder.append(name, pick(2) == 0 ? 0.5 : -1.0);
                    break;
                case 4:
                case 5:
                    builder.append(name, static_cast<long long>(pick(2) == 0 ? 1 : -1));
                    break;
                case 6:
                    builder.append(name, pick(2) == 0 ? "hashed" : "2dsphere");
                    break;
                case 7:
                    builder.append(name, DOC("x" << 1));
                    break;
                default:
                    builder.append(name, true);
            }
        }
        const BSONObj pattern = builder.obj();
        EXPECT_EQ(plainNames(pattern), cursorNames(pattern)) << pattern.toString();

        // The same bytes under a size word short of the whole: the end
        // marker's place falls inside a field, after which both readers stop.
        if (pattern.objsize() > 6) {
            std::vector<char> bytes(pattern.bytes(), pattern.bytes() + pattern.objsize());
            // Gives 5 up to one less than the full size, never the full size. { a: 1 } with an int
            // takes 12 bytes: cut to 11, the end falls in the value and the name is still read;
            // cut to 7, it falls on the name's terminator and the cursor takes the BSONElement
            // path; cut to 5, no field remains.
            const std::int32_t shortSize = 5 + static_cast<std::int32_t>(pick(pattern.objsize() - 5));
            // The size word is the first four bytes of a BSON document. Only the copy is altered,
            // and the copy has to outlive shortPattern, which reads from it.
            std::memcpy(bytes.data(), &shortSize, sizeof shortSize);
            const BSONObj shortPattern(bytes.data());
            const std::vector<std::string> plain = plainNames(shortPattern);
            EXPECT_EQ(plain, cursorNames(shortPattern)) << pattern.toString() << " cut to " << shortSize;
            ++cut;
        }
    }
    // Guards against a generator that stops reaching a path. With 2.5 fields a round on average,
    // about 500 numbers, 250 other values and 250 cut patterns are expected, well above these
    // limits.
    EXPECT_GT(numbers, 200);
    EXPECT_GT(others, 100);
    EXPECT_GT(cut, 100);
}

}  // namespace
}  // namespace telvo
