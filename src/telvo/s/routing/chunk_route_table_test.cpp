#include "telvo/s/routing/chunk_route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard_key_test_support.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// A map of the keys; the table never looks at the chunks.
ChunkMap mapOf(const std::vector<BSONObj>& keys) {
    ChunkMap map;
    for (const BSONObj& key : keys)
        map.emplace(key, ChunkPtr());
    return map;
}

// The entry's position in the map, or its size for the end: what a failed
// expectation prints.
std::size_t positionOf(const ChunkMap& map, ChunkMap::const_iterator it) {
    return static_cast<std::size_t>(std::distance(map.begin(), it));
}

// Expects the table to find, for the view of doc's shard key it leaves in
// *view, the entry the map's upper_bound finds for the key extractKey gives.
void expectEntryOfDocument(const ShardKeyPattern& pattern, const ChunkMap& map, const ChunkRouteTable& table,
                           const BSONObj& doc, ShardKeyView* view) {
    ASSERT_TRUE(pattern.extractKeyView(doc, view)) << doc.toString();
    ASSERT_EQ(positionOf(map, table.upperBound(*view)), positionOf(map, map.upper_bound(pattern.extractKey(doc))))
        << doc.toString();
}

// Over a map of one key, the table puts a key below it exactly when
// woCompare does: every value of every kind, and a missing one, against
// every value, under one field and under two.
TEST(ChunkRouteTableTest, PlacesEveryKeyAgainstABoundAsWoCompare) {
    const BSONObj valueDoc = bson_test::valuesOfEveryKind(true);
    const std::vector<BSONElement> values = bson_test::elementsOf(valueDoc);
    const ShardKeyPattern single(fromjson("{a: 1}"));
    for (const BSONElement& boundValue : values) {
        const ChunkMap map = mapOf({BSONObjBuilder().appendAs(boundValue, "a").obj()});
        const ChunkRouteTable table(single, map);
        ASSERT_TRUE(table.usable());
        std::vector<BSONObj> docs = {fromjson("{x: 1}")};
        for (const BSONElement& keyValue : values)
            docs.push_back(BSONObjBuilder().appendAs(keyValue, "a").obj());
        for (const BSONObj& doc : docs) {
            ShardKeyView key;
            ASSERT_TRUE(single.extractKeyView(doc, &key));
            const bool below = single.extractKey(doc).woCompare(map.begin()->first) < 0;
            ASSERT_EQ(table.upperBound(key) == map.begin(), below) << doc.toString() << " " << boundValue.toString();
        }
    }

    const ShardKeyPattern pair(fromjson("{a: 1, b: 1}"));
    std::mt19937 random(7001);
    const int cases = unittest::differentialCases(20000);
    for (int i = 0; i < cases; ++i) {
        const ChunkMap map = mapOf({BSONObjBuilder()
                                        .appendAs(sharding_test::drawValue(values, random), "a")
                                        .appendAs(sharding_test::drawValue(values, random), "b")
                                        .obj()});
        const ChunkRouteTable table(pair, map);
        const BSONObj doc = sharding_test::randomDocument(pair, values, random, 4);
        ShardKeyView key;
        ASSERT_TRUE(pair.extractKeyView(doc, &key));
        const bool below = pair.extractKey(doc).woCompare(map.begin()->first) < 0;
        ASSERT_EQ(table.upperBound(key) == map.begin(), below) << doc.toString() << " " << map.begin()->first;
    }
}

// The table finds the entry the map's own upper_bound finds, for generated
// maps of keys of every kind (the values whose order is transitive) under
// patterns of one to three fields, and for generated documents and keys.
TEST(ChunkRouteTableTest, FindsTheEntryTheMapFinds) {
    const BSONObj valueDoc = bson_test::valuesOfEveryKind(false);
    const std::vector<BSONElement> values = bson_test::elementsOf(valueDoc);
    std::mt19937 random(7002);
    const int maps = unittest::differentialCases(60);
    for (const char* patternText : {"{a: 1}", "{a: 1, b: -1}", "{a: 1, 's.t': 1, c: 1}"}) {
        const ShardKeyPattern pattern(fromjson(patternText));
        for (int m = 0; m < maps; ++m) {
            std::vector<BSONObj> keys =
                sharding_test::randomSplitPoints(pattern, values, random, 1 + static_cast<int>(random() % 80));
            keys.push_back(pattern.maxBound());
            const ChunkMap map = mapOf(keys);
            const ChunkRouteTable table(pattern, map);
            ASSERT_TRUE(table.usable());
            for (int d = 0; d < 100; ++d) {
                const BSONObj doc = sharding_test::randomDocument(pattern, values, random);
                const BSONObj key = pattern.extractKey(doc);
                const auto wanted = map.upper_bound(key);
                ShardKeyView view;
                ASSERT_NO_FATAL_FAILURE(expectEntryOfDocument(pattern, map, table, doc, &view)) << patternText;
                ASSERT_TRUE(pattern.viewOfKey(key, &view));
                ASSERT_EQ(positionOf(map, table.upperBound(view)), positionOf(map, wanted))
                    << patternText << " " << key.toString();
            }
        }
    }
}

// Over maps of every size from one key to some thousands, the table finds
// the entry the map's own upper_bound finds, and the chunk whose bounds hold
// the key, for keys on, between and beyond the bounds: keys whose first
// values all differ, keys whose first values are one of three, and strings
// alike in their first bytes. Every tenth chunk leaves a gap below it.
TEST(ChunkRouteTableTest, FindsTheEntryAndTheChunkOfMapsOfManySizes) {
    const ShardKeyPattern single(fromjson("{a: 1}"));
    const ShardKeyPattern pair(fromjson("{a: 1, b: 1}"));
    const ChunkManager owner("test.foo", single, false);
    const std::vector<int> sizes = {1,   2,   7,   8,   9,   15,  16,  17,   18,   71,   72,   73,   81,  82,
                                    271, 272, 273, 290, 647, 648, 649, 729,  730,  4624, 4625, 5832, 5833};
    // The bound of the i-th chunk of a map by kind, which grows with i: a
    // number i * 4, a number under one of three first values, a string.
    const auto boundOf = [&](int kind, int i) {
        const int gap = 4;
        switch (kind) {
            case 0:
                return BSONObjBuilder().append("a", i * gap).obj();
            case 1:
                return BSONObjBuilder().append("a", i % 3).append("b", (i / 3) * gap).obj();
            default:
                return BSONObjBuilder().append("a", "routing-key-" + std::to_string(100000 + i * gap)).obj();
        }
    };
    std::mt19937 random(7004);
    const int docsPerMap = unittest::differentialCases(200);
    for (int kind = 0; kind < 3; ++kind) {
        const ShardKeyPattern& pattern = kind == 1 ? pair : single;
        for (const int size : sizes) {
            // Kind 1 orders by the first value first: its bounds sorted.
            std::vector<BSONObj> bounds;
            for (int i = 0; i + 1 < size; ++i)
                bounds.push_back(boundOf(kind, i));
            std::sort(bounds.begin(), bounds.end(),
                      [](const BSONObj& x, const BSONObj& y) { return x.woCompare(y) < 0; });
            bounds.push_back(pattern.maxBound());
            ChunkMap map;
            for (std::size_t i = 0; i < bounds.size(); ++i) {
                BSONObj min = i == 0 ? pattern.minBound() : bounds[i - 1];
                if (i % 10 == 5 && i + 1 < bounds.size()) {
                    // The same bound but its last value a little higher.
                    BSONObjBuilder raised;
                    for (BSONObjIterator it(min); it.hasMore();) {
                        const BSONElement element = it.next();
                        if (it.hasMore())
                            raised.append(element);
                        else if (element.type() == NumberInt)
                            raised.append(element.fieldNameSlice(), element.numberInt() + 1);
                        else
                            raised.append(element.fieldNameSlice(), element.str() + "1");
                    }
                    min = raised.obj();
                }
                map.emplace(bounds[i], std::make_shared<const Chunk>(&owner, min, bounds[i], Shard("s0", "h:1"),
                                                                    ChunkVersion(1, 0, OID())));
            }
            const ChunkRouteTable table(pattern, map);
            ASSERT_TRUE(table.usable());
            for (int d = 0; d < docsPerMap; ++d) {
                // A bound itself, or one a step above or below it.
                const BSONObj near = boundOf(kind, static_cast<int>(random() % (size + 1)) - 1);
                BSONObjBuilder doc;
                doc.append("_id", d);
                for (BSONObjIterator it(near); it.hasMore();) {
                    const BSONElement element = it.next();
                    const int step = static_cast<int>(random() % 3) - 1;
                    if (element.type() == NumberInt && element.fieldNameSlice() == "b" && random() % 2 == 0)
                        doc.append("b", element.numberInt() + step + 0.5);
                    else if (element.type() == NumberInt)
                        doc.append(element.fieldNameSlice(), static_cast<long long>(element.numberInt() + step));
                    else if (element.type() == String && step != 0)
                        doc.append(element.fieldNameSlice(),
                                   step < 0 ? element.str().substr(0, element.str().size() - 1) : element.str() + "0");
                    else
                        doc.append(element);
                }
                const BSONObj document = doc.obj();
                const BSONObj key = pattern.extractKey(document);
                const auto wanted = map.upper_bound(key);
                ShardKeyView view;
                ASSERT_NO_FATAL_FAILURE(expectEntryOfDocument(pattern, map, table, document, &view)) << size;
                const auto holder = wanted != map.end() && wanted->second->containsPoint(key) ? wanted : map.end();
                ASSERT_EQ(positionOf(map, table.chunkHolding(view)), positionOf(map, holder))
                    << size << " " << document.toString();
            }
        }
    }
}

// A chunk holds a key by its own bounds, whether they are the map's keys
// around its entry or not: keys in a gap before a chunk's minimum, or past
// a maximum below its entry's key, are held by no chunk.
TEST(ChunkRouteTableTest, AChunkHoldsKeysWithinItsOwnBounds) {
    const ShardKeyPattern pattern(fromjson("{a: 1}"));
    const ChunkManager owner("test.foo", pattern, false);
    const auto keyOf = [](int a) { return BSONObjBuilder().append("a", a).obj(); };
    struct Bounds {
        BSONObj entryKey;
        BSONObj min;
        BSONObj max;
    };
    const std::vector<Bounds> layout = {
        {keyOf(10), pattern.minBound(), keyOf(10)},
        {keyOf(20), keyOf(12), keyOf(20)},
        {keyOf(30), keyOf(20), keyOf(25)},
        {pattern.maxBound(), keyOf(30), pattern.maxBound()},
    };
    ChunkMap map;
    for (const Bounds& bounds : layout) {
        map.emplace(bounds.entryKey, std::make_shared<const Chunk>(&owner, bounds.min, bounds.max, Shard("s0", "h:1"),
                                                                  ChunkVersion(1, 0, OID())));
    }
    const ChunkRouteTable table(pattern, map);
    ASSERT_TRUE(table.usable());
    struct Case {
        BSONObj doc;
        int holder;  // the position of the chunk, -1 for none
    };
    const std::vector<Case> cases = {
        {fromjson("{x: 1}"), -1},          {fromjson("{a: -5}"), 0},   {fromjson("{a: 10}"), -1},
        {fromjson("{a: 11.5}"), -1},       {fromjson("{a: 12}"), 1},   {fromjson("{a: 19}"), 1},
        {fromjson("{a: 24.5}"), 2},        {fromjson("{a: 25}"), -1},  {fromjson("{a: 29}"), -1},
        {fromjson("{a: 30}"), 3},          {fromjson("{a: 'z'}"), 3},  {pattern.maxBound(), -1},
        {BSONObjBuilder().appendMinKey("a").obj(), 0},
    };
    for (const Case& c : cases) {
        ShardKeyView key;
        ASSERT_TRUE(pattern.extractKeyView(c.doc, &key));
        const auto held = table.chunkHolding(key);
        EXPECT_EQ(held == map.end() ? -1 : static_cast<int>(positionOf(map, held)), c.holder) << c.doc.toString();
    }
}

// Only a map whose every key holds the pattern's fields, by its names and
// in its order, gets a usable table.
TEST(ChunkRouteTableTest, RoutesOnlyMapsOfThePatternsFields) {
    const auto docs = [](std::initializer_list<const char*> texts) {
        std::vector<BSONObj> keys;
        for (const char* text : texts)
            keys.push_back(fromjson(text));
        return keys;
    };
    const char* const eight = "{a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1}";
    const char* const nine = "{a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1}";
    struct Case {
        const char* pattern;
        std::vector<BSONObj> keys;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"{a: 1}", {fromjson("{a: 1}"), fromjson("{a: 'x'}"), ShardKeyPattern(fromjson("{a: 1}")).maxBound()}, true},
        {"{a: 1, b: 1}", docs({"{a: 1, b: 1}", "{a: 2, b: 1}"}), true},
        {"{a: 1}", {}, false},
        {"{a: 1}", docs({"{a: 1}", "{b: 2}"}), false},
        {"{a: 1}", docs({"{a: 1, b: 1}"}), false},
        {"{a: 1, b: 1}", docs({"{a: 1}"}), false},
        {"{a: 1, b: 1}", docs({"{b: 1, a: 1}"}), false},
        {"{a: 1}", docs({"{}"}), false},
        {"{}", docs({"{}"}), false},
        {eight, docs({eight}), true},
        {nine, docs({nine}), false},
    };
    for (const Case& c : cases) {
        const ChunkMap map = mapOf(c.keys);
        EXPECT_EQ(ChunkRouteTable(ShardKeyPattern(fromjson(c.pattern)), map).usable(), c.usable) << c.pattern;
    }
    EXPECT_FALSE(ChunkRouteTable().usable());
}

}  // namespace
}  // namespace telvo
