/*
 * Checks the shard key pattern mostly against tables of JSON patterns, inputs and expected
 * results, compared byte for byte where field order, names and number types matter. The views are
 * held to the key documents instead: the same input goes through extractKey and through a view,
 * and both must give the same comparison sign and the same size error. Each test builds its own
 * patterns and shares no state with the others.
 */
#include "telvo/s/routing/shardkey.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/index/hasher.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/shard_key_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// The dotted name stays one flat field in the bounds rather than a nested document, and the -1
// direction does not swap MinKey and MaxKey.
TEST(ShardKeyPatternTest, BoundsHoldMinKeyAndMaxKeyUnderEachNameAsWritten) {
    const ShardKeyPattern pattern(fromjson("{a: 1, 'sub.b': -1}"));
    BSONObjBuilder min;
    min.appendMinKey("a").appendMinKey("sub.b");
    BSONObjBuilder max;
    max.appendMaxKey("a").appendMaxKey("sub.b");
    EXPECT_TRUE(pattern.minBound().binaryEqual(min.obj()));
    EXPECT_TRUE(pattern.maxBound().binaryEqual(max.obj()));

    const ShardKeyPattern empty{BSONObj()};
    EXPECT_TRUE(empty.minBound().isEmpty());
    EXPECT_TRUE(empty.maxBound().isEmpty());
    // With no key fields there is nothing a document could lack, so the check holds for any input.
    EXPECT_TRUE(empty.hasShardKey(fromjson("{x: 1}")));
}

TEST(ShardKeyPatternTest, KeepsAnOwnedPattern) {
    const BSONObj source = fromjson("{a: 1}");
    // Built from a bare pointer, this object does not own its buffer. The pattern has to copy it,
    // or its key would dangle once source is gone.
    const BSONObj view(source.bytes());
    const ShardKeyPattern pattern(view);
    EXPECT_TRUE(pattern.key().isOwned());
    EXPECT_NE(pattern.key().bytes(), view.bytes());
    // An owned document needs no copy: the pattern takes a reference to the same buffer, which the
    // equal addresses show.
    const ShardKeyPattern shared(source);
    EXPECT_EQ(shared.key().bytes(), source.bytes());
}

TEST(ShardKeyPatternTest, ExtractsTheKeyOfADocumentOrAQuery) {
    struct Case {
        const char* pattern;
        const char* doc;
        const char* key;
    };
    // Fields come out in the pattern's order, whatever the document's. A path may match a field
    // literally named 'a.b', and a number in a path indexes an array, so 'a.0' on [7, 8] gives 7.
    // Hashing applies to a first field alone: with {a: 1, b: 'hashed'} the value of b stays 2.
    const std::vector<Case> cases = {
        {"{a: 1, 'sub.b': -1, 'sub.c': 1}", "{a: 1, sub: {b: 2, c: 3}}", "{a: 1, 'sub.b': 2, 'sub.c': 3}"},
        {"{a: 1, 'sub.b': -1, 'sub.c': 1}", "{sub: {b: 2, c: 3}, a: 1}", "{a: 1, 'sub.b': 2, 'sub.c': 3}"},
        {"{'a.b': 1}", "{'a.b': 5}", "{'a.b': 5}"},
        {"{a: 1, b: 1}", "{b: 2, c: 3}", "{b: 2}"},
        {"{a: 1, b: 1}", "{c: 3}", "{}"},
        {"{a: 1}", "{a: [1, 2]}", "{a: [1, 2]}"},
        {"{a: 1}", "{a: {$gt: 1}}", "{a: {$gt: 1}}"},
        {"{'a.0': 1}", "{a: [7, 8]}", "{'a.0': 7}"},
        {"{a: 1, b: 'hashed'}", "{b: 2, a: 1}", "{a: 1, b: 2}"},
        {"{}", "{a: 1}", "{}"},
    };
    for (const Case& c : cases) {
        const BSONObj key = ShardKeyPattern(fromjson(c.pattern)).extractKey(fromjson(c.doc));
        EXPECT_TRUE(key.binaryEqual(fromjson(c.key))) << c.pattern << " " << c.doc << " gave " << key.toString();
    }
}

TEST(ShardKeyPatternTest, AHashedFirstFieldGivesTheHashOfItsValue) {
    const BSONObj doc = fromjson("{x: 1, a: {b: 'v'}}");
    const BSONObj key = ShardKeyPattern(fromjson("{'a.b': 'hashed'}")).extractKey(doc);
    BSONObjBuilder wanted;
    // The expected hash uses seed 0 and is widened to long long, because the key must store it as
    // a NumberLong; an int of equal value would fail the byte comparison.
    wanted.append("a.b", static_cast<long long>(BSONElementHasher::hash64(doc.getFieldByDottedPath("a.b"), 0)));
    EXPECT_TRUE(key.binaryEqual(wanted.obj())) << key.toString();
    EXPECT_EQ(key.firstElement().type(), NumberLong);
}

TEST(ShardKeyPatternTest, AKeyOf512BytesIsRefused) {
    const ShardKeyPattern pattern(fromjson("{k: 1}"));
    // {k: "<n chars>"}: 4 + 1 + 2 + 4 + n + 1 + 1 bytes.
    const auto docOfSize = [](int size) {
        BSONObjBuilder b;
        // The fixed parts of {k: "..."} take 13 bytes, so a size of 511 asks for 498 characters. A
        // size below 13 would wrap around in the cast.
        b.append("k", std::string(static_cast<std::size_t>(size - 13), 'x'));
        return b.obj();
    };
    // Confirms the helper's arithmetic first, so that a failure below points at the limit and not
    // at the test document. The document holds the key field alone, so key and document have equal
    // size.
    ASSERT_EQ(docOfSize(511).objsize(), 511);
    EXPECT_EQ(pattern.extractKey(docOfSize(511)).objsize(), 511);
    try {
        pattern.extractKey(docOfSize(512));
        FAIL() << "a key of 512 bytes was accepted";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 13334);
        EXPECT_EQ(std::string(e.what()), "Shard Key must be less than 512 bytes");
    }
}

// Comparisons promise a sign, not a magnitude, so both results are reduced to -1, 0 or 1 before
// they are compared: 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
int sign(int x) {
    return (x > 0) - (x < 0);
}

// A view of a document's key, or of a key document, compares with any
// document as the key document itself does: generated documents of values
// of every kind, some key fields missing, against generated documents under
// the pattern's names and others.
TEST(ShardKeyPatternTest, KeyViewsCompareAsTheKeysTheyStandFor) {
    // The elements in values point into this document's buffer, so it has to stay alive for the
    // whole test.
    const BSONObj valueDoc = bson_test::valuesOfEveryKind(true);
    const std::vector<BSONElement> values = bson_test::elementsOf(valueDoc);
    // Some of these names are absent from a given pattern, so the comparison is often decided by
    // field names and not by values.
    const std::vector<std::string> names = {"a", "b", "c", "s.t", "z", ""};
    // A fixed seed repeats the same documents on each run, so a failing case can be reproduced.
    std::mt19937 random(20270101);
    const int cases = unittest::differentialCases(3000);
    // The last pattern is hashed in its second field, which a view can still represent, since that
    // value is copied unhashed.
    for (const char* patternText : {"{a: 1}", "{a: 1, b: -1}", "{a: 1, 's.t': 1, c: 1}", "{a: 1, b: 'hashed'}"}) {
        const ShardKeyPattern pattern(fromjson(patternText));
        for (int i = 0; i < cases; ++i) {
            const BSONObj doc = sharding_test::randomDocument(pattern, values, random);
            const std::vector<BSONObj> point = sharding_test::randomSplitPoints(pattern, values, random, 1);
            // About half the comparisons use a document with names drawn from the list above; the
            // others use a split point of the pattern, which is closer to a real chunk bound. When
            // no split point was generated, the random document is used instead.
            const BSONObj other = random() % 2 == 0 || point.empty()
                ? sharding_test::randomKeyDocument(names, values, random, 4)
                : point.front();
            const BSONObj key = pattern.extractKey(doc);
            const int wanted = sign(key.woCompare(other));
            ShardKeyView view;
            ASSERT_TRUE(pattern.extractKeyView(doc, &view)) << doc.toString();
            ASSERT_EQ(sign(view.compareTo(other)), wanted) << patternText << " " << doc.toString() << " "
                                                           << other.toString();
            // The same view object is filled again, so whatever the earlier call left in it must
            // not affect the result.
            ASSERT_TRUE(pattern.viewOfKey(key, &view)) << key.toString();
            ASSERT_EQ(sign(view.compareTo(other)), wanted) << patternText << " " << key.toString() << " "
                                                           << other.toString();
            // The sides are swapped here, with other as the viewed key. It may have more fields
            // than the pattern, in which case viewOfKey refuses it and there is nothing to
            // compare.
            if (pattern.viewOfKey(other, &view))
                ASSERT_EQ(sign(view.compareTo(key)), sign(other.woCompare(key))) << other.toString();
        }
    }
}

// The views a pattern cannot give, and the key size the view checks as the
// key does.
TEST(ShardKeyPatternTest, KeyViewsOnlyStandForKeysTheyCanHold) {
    struct Case {
        const char* pattern;
        BSONObj doc;
        bool keyOfDocViewed;  // extractKeyView
        bool docAsKeyViewed;  // viewOfKey
    };
    // A hash is not an element of the document, so a hashed first field cannot be viewed there,
    // while a finished key document can. Extraction ignores the extra field b, but as a key {a: 1,
    // b: 1} is longer than its pattern. Eight fields is the most a view holds; nine are refused
    // even for a document with one field, because the pattern's fields are what count.
    const std::vector<Case> cases = {
        {"{a: 'hashed'}", fromjson("{a: 1}"), false, true},
        {"{a: 1}", fromjson("{a: 1, b: 1}"), true, false},
        {"{a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1}", fromjson("{h: 1}"), true, true},
        {"{a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1}", fromjson("{a: 1}"), false, false},
    };
    for (const Case& c : cases) {
        const ShardKeyPattern pattern(fromjson(c.pattern));
        ShardKeyView view;
        EXPECT_EQ(pattern.extractKeyView(c.doc, &view), c.keyOfDocViewed) << c.pattern;
        EXPECT_EQ(pattern.viewOfKey(c.doc, &view), c.docAsKeyViewed) << c.pattern;
    }

    // In the second pattern the document lacks a, so the key consists of k alone and the size
    // formula below still holds.
    for (const char* patternText : {"{k: 1}", "{a: 1, k: 1}", "{'s.k': 1}"}) {
        const ShardKeyPattern pattern(fromjson(patternText));
        const std::string name = pattern.keyFieldNames().back().toString();
        for (int keyBytes : {511, 512}) {
            // {<name>: "<n chars>"}: 4 + 1 + name + 1 + 4 + n + 1 + 1 bytes.
            const std::string value(static_cast<std::size_t>(keyBytes) - 12 - name.size(), 'x');
            BSONObjBuilder doc;
            // This field repeats the long value outside the key. The document therefore exceeds
            // 512 bytes even when the key has 511, which shows that the limit applies to the key.
            doc.append("other", value);
            // The temporary object that holds the value lives until the end of this full
            // expression, so the element stays valid during the call.
            sharding_test::appendAtPath(doc, pattern.keyFieldNames().back().toString(),
                                        BSONObjBuilder().append("", value).obj().firstElement());
            const BSONObj document = doc.obj();
            const auto fromKey = unittest::thrownException([&] { pattern.extractKey(document); });
            ShardKeyView view;
            const auto fromView = unittest::thrownException([&] { pattern.extractKeyView(document, &view); });
            ASSERT_EQ(fromKey.has_value(), keyBytes == 512) << patternText;
            ASSERT_EQ(fromView.has_value(), fromKey.has_value()) << patternText << " " << keyBytes;
            if (fromView) {
                EXPECT_EQ(fromView->code, 13334);
                EXPECT_EQ(fromView->message, fromKey->message);
            }
        }
    }
}

TEST(ShardKeyPatternTest, HasShardKeyCountsStorableValuesOnly) {
    struct Case {
        const char* pattern;
        const char* doc;
        bool has;
    };
    // A $ref with $id is storable although its names start with a dollar sign, while a nested $in
    // or a dotted name inside the value is not. Null counts as a value; a missing field does not.
    // With a repeated key name, one matching field satisfies both.
    const std::vector<Case> cases = {
        {"{num: 1}", "{x: 'a', num: 1.0, y: 'b'}", true},
        {"{num: 1}", "{num: {$gt: 1}}", false},
        {"{num: 1}", "{num: {$ref: 'coll', $id: 1}}", true},
        {"{num: 1}", "{num: {$ref: 'coll', $id: 1, $db: 'd'}}", true},
        {"{num: 1}", "{num: {a: {$in: [1]}}}", false},
        {"{num: 1}", "{num: {'x.y': 1}}", false},
        {"{num: 1}", "{num: /re/}", true},
        {"{num: 1}", "{num: null}", true},
        {"{num: 1}", "{num: [1]}", false},
        {"{a: 1, b: -1, c: 1}", "{foo: 'a', a: 'b', c: 'z', b: 9, k: 99}", true},
        {"{a: 1, b: -1, c: 1}", "{foo: 'a', a: 'b', c: 'z', bb: 9, k: 99}", false},
        {"{'a.b': 1}", "{a: {b: 1, c: 1}, d: 1}", true},
        {"{'a.b': 1}", "{'a.b': 1}", true},
        {"{'a.b': 1}", "{c: 'a', a: {$ref: 'coll', $id: 1}}", false},
        {"{'a.b': 1}", "{a: [{b: 1}, {c: 1}]}", false},
        {"{'a.b': 1}", "{a: {b: [1, 2]}, d: 1}", false},
        {"{a: 1, a: -1}", "{a: 1}", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShardKeyPattern(fromjson(c.pattern)).hasShardKey(fromjson(c.doc)), c.has)
            << c.pattern << " " << c.doc;
}

TEST(ShardKeyPatternTest, SpecialPatterns) {
    struct Case {
        const char* pattern;
        bool special;
    };
    // One special field is enough, in any position. The value 1.5 is expected to count as
    // ordinary, whereas 0 and true are special.
    const std::vector<Case> cases = {
        {"{a: 1}", false},          {"{a: -1, b: 1}", false},     {"{a: 1.5}", false},
        {"{a: 0}", true},           {"{a: 'hashed'}", true},      {"{a: 1, b: 'hashed'}", true},
        {"{a: true}", true},        {"{}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShardKeyPattern(fromjson(c.pattern)).isSpecial(), c.special) << c.pattern;
}

TEST(ShardKeyPatternTest, UniqueIndexCompatibility) {
    struct Case {
        const char* shardKey;
        const char* index;
        bool compatible;
    };
    // Names alone are compared, so direction and hashing make no difference. The index must cover
    // the whole key: {a: 1} is too short for {a: 1, b: 1}. An empty key is a prefix of any index,
    // and a leading _id is accepted whatever follows it.
    const std::vector<Case> cases = {
        {"{a: 1}", "{_id: 1}", true},          {"{a: 1}", "{a: 1, b: 1}", true},
        {"{a: 1}", "{a: -1}", true},           {"{a: 1}", "{b: 1}", false},
        {"{a: 'hashed'}", "{a: 1}", true},     {"{a: 'hashed'}", "{b: 1}", false},
        {"{a: 1, b: 1}", "{a: 1}", false},     {"{a: 1, b: 1}", "{_id: 1, x: 1}", true},
        {"{}", "{b: 1}", true},                {"{a: 1}", "{}", false},
    };
    for (const Case& c : cases) {
        const ShardKeyPattern pattern(fromjson(c.shardKey));
        EXPECT_EQ(pattern.isUniqueIndexCompatible(KeyPattern(fromjson(c.index))), c.compatible)
            << c.shardKey << " " << c.index;
        // The free function takes raw documents and must agree with the method on each row.
        EXPECT_EQ(isUniqueIndexCompatible(fromjson(c.shardKey), fromjson(c.index)), c.compatible)
            << c.shardKey << " " << c.index;
    }
}

// Documents whose fields hold the values named, each a distinct int, so that
// a reordering shows in the bytes.
BSONObj fieldsInOrder(const std::vector<std::string>& names) {
    BSONObjBuilder b;
    // The value depends on the name alone: a gives 31 + 97 = 128 and _id gives 3 * 31 + 95 = 188.
    // Expected documents can thus be built from the reordered names and still match byte for byte.
    for (const std::string& name : names)
        b.append(name, static_cast<int>(name.size() * 31 + name[0]));
    return b.obj();
}

TEST(ShardKeyPatternTest, MoveToFrontLayouts) {
    struct Case {
        const char* pattern;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // Moved fields keep their order from the document, not the pattern's: {b, x, a} becomes {b, a,
    // x}. A dotted key field moves nothing, so c stays behind a when the pattern names 'c.d'.
    const std::vector<Case> cases = {
        {"{a: 1, b: 1}", {"z", "_id", "y", "a", "x", "b", "w"}, {"_id", "a", "b", "z", "y", "x", "w"}},
        {"{a: 1, b: 1}", {"_id", "a", "b", "z", "y", "x", "w"}, {"_id", "a", "b", "z", "y", "x", "w"}},
        {"{a: 1, b: 1}", {"z", "y", "a", "b", "Z", "Y"}, {"a", "b", "z", "y", "Z", "Y"}},
        {"{a: 1, b: 1}", {"b", "x", "a"}, {"b", "a", "x"}},
        {"{a: 1, 'c.d': 1}", {"c", "x", "a"}, {"a", "c", "x"}},
        {"{b: 1}", {"x", "y"}, {"x", "y"}},
        {"{b: 1}", {}, {}},
    };
    for (const Case& c : cases) {
        const BSONObj in = fieldsInOrder(c.in);
        const BSONObj out = ShardKeyPattern(fromjson(c.pattern)).moveToFront(in);
        EXPECT_TRUE(out.binaryEqual(fieldsInOrder(c.out))) << c.pattern << " gave " << out.toString();
        EXPECT_TRUE(out.isOwned());
    }
}

// None of these patterns has an undotted key field besides _id, so the input comes back with _id
// still in second place. Callers cannot rely on _id being first in that case. Equal addresses show
// that nothing was copied.
TEST(ShardKeyPatternTest, MoveToFrontReturnsTheInputWhenOnlyIdMoves) {
    const BSONObj in = fieldsInOrder({"x", "_id"});
    for (const char* pattern : {"{_id: 1}", "{'a.b': 1, 'c.d': 1}", "{}"}) {
        const BSONObj out = ShardKeyPattern(fromjson(pattern)).moveToFront(in);
        EXPECT_EQ(out.bytes(), in.bytes()) << pattern;
    }
}

}  // namespace
}  // namespace telvo
