/*
 * Checks how a chunk is read from and written to its config.chunks document, how it forms its id
 * and tests keys against its bounds, and how its count of written bytes starts. The tests on
 * ChunkTest share the fixture's _manager and the shards s0 and s1; chunkDocument supplies a valid
 * document in which a test swaps or drops fields. ChunkRange is checked over a chunk map built by
 * hand. The tests on ChunkStartTest draw random starts, in one thread and in several at once.
 */
#include "telvo/s/routing/chunk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard_registry_test_support.h"

namespace telvo {
namespace {

using sharding_test::registerShard;

const OID kEpoch("0123456789abcdef01234567");

// MinKey sorts below and MaxKey above all other values, so these two documents are the outer ends
// of the key space for a key on a.
BSONObj minKeyDoc() {
    BSONObjBuilder b;
    b.appendMinKey("a");
    return b.obj();
}
BSONObj maxKeyDoc() {
    BSONObjBuilder b;
    b.appendMaxKey("a");
    return b.obj();
}

class ChunkTest : public sharding_test::ShardedCollectionTest {
protected:
    // A valid config.chunks document with the fields of extra in place of
    // its own (a null value removes the field).
    static BSONObj chunkDocument(const BSONObj& extra) {
        BSONObjBuilder defaults;
        defaults.append("_id", "test.foo-a_1");
        ChunkVersion(2, 3, kEpoch).appendTo(defaults, "lastmod");
        defaults.append("ns", "test.foo").append("min", fromjson("{a: 1}")).append("max", fromjson("{a: 10}"));
        defaults.append("shard", "s0");
        const BSONObj base = defaults.obj();
        BSONObjBuilder doc;
        // Fields named in extra are left out here and appended after the rest, so a replaced field
        // moves to the end. With {ns: null}, ns is skipped here and the null isn't added below, so
        // the document has no ns at all.
        for (BSONObjIterator it(base); it.hasMore();) {
            const BSONElement e = it.next();
            if (!extra.hasFieldNamed(e.fieldNameSlice()))
                doc.append(e);
        }
        for (BSONObjIterator it(extra); it.hasMore();) {
            const BSONElement e = it.next();
            if (e.type() != Null)
                doc.append(e);
        }
        return doc.obj();
    }
};

TEST_F(ChunkTest, ReadsAConfigDocument) {
    const Chunk chunk(&_manager, chunkDocument(BSONObj()));
    EXPECT_TRUE(chunk.getMin().binaryEqual(fromjson("{a: 1}")));
    EXPECT_TRUE(chunk.getMax().binaryEqual(fromjson("{a: 10}")));
    // The document is a temporary that is gone once the constructor returns, so the chunk must
    // hold its own copy of the bounds.
    EXPECT_TRUE(chunk.getMin().isOwned());
    EXPECT_EQ(chunk.getShard().toString(), "s0:h:1");
    // The epoch of "lastmodEpoch" is not read.
    EXPECT_EQ(chunk.lastmodVersion().toString(), "2|3||" + OID().toString());
    EXPECT_FALSE(chunk.isJumbo());
    EXPECT_EQ(chunk.getns(), "test.foo");
    EXPECT_EQ(chunk.toString(), "ns: test.foo, shard: s0:h:1, lastmod: 2|3||" + OID().toString() +
                                    ", min: { a: 1 }, max: { a: 10 }");
}

// Rows with several faults fix the order of the checks: the shard look-up fails ahead of a missing
// ns or lastmod, and the version check ahead of missing bounds. The code is that of the first
// failure.
TEST_F(ChunkTest, MalformedDocumentsFailInTheirOrder) {
    struct Case {
        const char* what;
        BSONObj extra;
        int code;
        const char* message;
    };
    registerShard("empty", "h:9");
    // This shard is found by name but has an empty address, so the look-up passes and the address
    // check fails.
    shardRegistry.set("noaddr", Shard("noaddr", ""), true, false);
    const std::vector<Case> cases = {
        {"ns a number", fromjson("{ns: 5}"), 10170, "Chunk needs a ns"},
        {"ns missing", fromjson("{ns: null}"), 10170, "Chunk needs a ns"},
        {"another ns", fromjson("{ns: 'test.bar'}"), 13327, "Chunk ns must match server ns"},
        {"shard without address", fromjson("{shard: 'noaddr'}"), 10171, "Chunk needs a server"},
        {"min empty", fromjson("{min: {}}"), 10172, "Chunk needs a min"},
        {"min a string", fromjson("{min: 'x'}"), 10172, "Chunk needs a min"},
        {"max missing", fromjson("{max: null}"), 10173, "Chunk needs a max"},
        // The failed verify: its expression goes to the log.
        {"no lastmod, no bounds", fromjson("{lastmod: null, min: null, max: null}"), 0, "assertion"},
        {"lastmod 0", fromjson("{lastmod: 0}"), 0, "assertion"},
        {"unregistered shard, no ns", fromjson("{shard: 'nosuch', ns: null, lastmod: null}"), 13129,
         "can't find shard for: nosuch"},
    };
    for (const Case& c : cases) {
        try {
            Chunk chunk(&_manager, chunkDocument(c.extra));
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const DBException& e) {
            EXPECT_EQ(e.getCode(), c.code) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// A timestamp and a plain number are both read as 64 bits with the major version in the upper
// half: (3 << 32) | 2 gives 3|2, and 5 gives 0|5. The jumbo field goes by truth value, so a
// string, even 'no', or an empty object counts as true.
TEST_F(ChunkTest, LastmodAndJumboForms) {
    BSONObjBuilder timestamp;
    timestamp.appendTimestamp("lastmod", (3ull << 32) | 2);
    timestamp.append("lastmodEpoch", kEpoch);
    EXPECT_EQ(Chunk(&_manager, chunkDocument(timestamp.obj())).lastmodVersion().toString(),
              "3|2||" + OID().toString());
    EXPECT_EQ(Chunk(&_manager, chunkDocument(fromjson("{lastmod: 5}"))).lastmodVersion().toString(),
              "0|5||" + OID().toString());

    struct Case {
        const char* jumbo;
        bool expected;
    };
    for (const Case& c : {Case{"{jumbo: 1}", true}, Case{"{jumbo: 'no'}", true}, Case{"{jumbo: {}}", true},
                          Case{"{jumbo: 0}", false}, Case{"{jumbo: false}", false}, Case{"{}", false}}) {
        EXPECT_EQ(Chunk(&_manager, chunkDocument(fromjson(c.jumbo))).isJumbo(), c.expected) << c.jumbo;
    }
    // A null "jumbo" stays in the document as null.
    BSONObjBuilder nullJumbo;
    nullJumbo.appendElements(chunkDocument(BSONObj()));
    nullJumbo.appendNull("jumbo");
    EXPECT_FALSE(Chunk(&_manager, nullJumbo.obj()).isJumbo());
}

// An id is the namespace, a dash and then name_value for each field of the lower bound, with
// strings in quotes and nothing between the fields. A chunk includes its lower bound but not its
// upper one: [1, 10) holds 1 and not 10.
TEST_F(ChunkTest, IdsAndBounds) {
    const Shard s0 = Shard::findIfExists("s0");
    const Chunk first(&_manager, minKeyDoc(), fromjson("{a: 0}"), s0, ChunkVersion(1, 0, kEpoch));
    EXPECT_EQ(first.id(), "test.foo-a_MinKey");
    EXPECT_TRUE(first.startsAtMinBound());
    EXPECT_FALSE(first.endsAtMaxBound());
    const Chunk whole(&_manager, minKeyDoc(), maxKeyDoc(), s0, ChunkVersion(1, 0, kEpoch));
    EXPECT_TRUE(whole.startsAtMinBound());
    EXPECT_TRUE(whole.endsAtMaxBound());

    struct IdCase {
        const char* ns;
        const char* min;
        const char* id;
    };
    for (const IdCase& c : {IdCase{"test.foo", "{a: 5}", "test.foo-a_5"},
                            IdCase{"d.c", "{a: 'x', b: 2.5}", "d.c-a_\"x\"b_2.5"},
                            IdCase{"d.c", "{a: {b: 1}}", "d.c-a_{ b: 1 }"},
                            IdCase{"d.c", "{}", "d.c-"}}) {
        EXPECT_EQ(Chunk::idFor(c.ns, fromjson(c.min)), c.id) << c.min;
    }

    const Chunk chunk(&_manager, fromjson("{a: 1}"), fromjson("{a: 10}"), s0, ChunkVersion(1, 0, kEpoch));
    struct PointCase {
        const char* key;
        bool contained;
    };
    for (const PointCase& c : {PointCase{"{a: 1}", true}, PointCase{"{a: 5}", true}, PointCase{"{a: 10}", false},
                               PointCase{"{a: 0}", false}, PointCase{"{b: 5}", false}}) {
        EXPECT_EQ(chunk.containsPoint(fromjson(c.key)), c.contained) << c.key;
    }
    const Chunk elsewhere(&_manager, fromjson("{a: 1}"), fromjson("{a: 10}"), Shard::findIfExists("s1"),
                          ChunkVersion(7, 0, OID()));
    // Equality goes by the bounds here: a different shard, version and epoch make no difference.
    EXPECT_TRUE(chunk == elsewhere);
    EXPECT_FALSE(chunk == first);

    BSONObjBuilder bounds;
    chunk.appendBounds("range", bounds);
    EXPECT_TRUE(bounds.obj().binaryEqual(fromjson("{range: {min: {a: 1}, max: {a: 10}}}")));
}

// An unset version passed to writeConfigDocument means the chunk's own, here 4|2; a set one, such
// as 9|1, replaces it. The binary comparison also fixes the order of the fields.
TEST_F(ChunkTest, TheConfigDocumentRoundTrips) {
    const Shard s1 = Shard::findIfExists("s1");
    const Chunk chunk(&_manager, fromjson("{a: 1}"), fromjson("{a: 10}"), s1, ChunkVersion(4, 2, kEpoch));

    BSONObjBuilder own;
    chunk.writeConfigDocument(own, ChunkVersion());
    const BSONObj ownDoc = own.obj();
    BSONObjBuilder wanted;
    wanted.append("_id", "test.foo-a_1");
    ChunkVersion(4, 2, kEpoch).appendTo(wanted, "lastmod");
    wanted.append("ns", "test.foo").append("min", fromjson("{a: 1}")).append("max", fromjson("{a: 10}"));
    wanted.append("shard", "s1");
    EXPECT_TRUE(ownDoc.binaryEqual(wanted.obj())) << ownDoc.toString();

    const Chunk read(&_manager, ownDoc);
    EXPECT_TRUE(read == chunk);
    EXPECT_EQ(read.getShard(), s1);
    // The numbers are compared without the epoch, since reading a document doesn't take it over.
    EXPECT_EQ(read.lastmodVersion().combined(), chunk.lastmodVersion().combined());

    const OID other("fedcba9876543210fedcba98");
    BSONObjBuilder given;
    chunk.writeConfigDocument(given, ChunkVersion(9, 1, other));
    const BSONObj givenDoc = given.obj();
    EXPECT_EQ(ChunkVersion::fromBSON(givenDoc, "lastmod").toString(), ChunkVersion(9, 1, other).toString());

    const Chunk unversioned(&_manager, fromjson("{a: 1}"), fromjson("{a: 10}"), s1, ChunkVersion());
    BSONObjBuilder none;
    try {
        // Neither version is set, as 0|0 counts as unset even with an epoch, so the verify fails.
        // The _id is in the builder by then, which leaves a partial document behind after the
        // throw.
        unversioned.writeConfigDocument(none, ChunkVersion(0, 0, kEpoch));
        FAIL() << "a document without a version was written";
    } catch (const AssertionException& e) {
        EXPECT_EQ(e.getCode(), 0);
    }
    EXPECT_TRUE(none.obj().binaryEqual(fromjson("{_id: 'test.foo-a_1'}")));
}

// The map is keyed by each chunk's upper bound. A range takes two iterators and leaves the second
// one's chunk out: here it covers the first two chunks, from MinKey to 10, and not [10, MaxKey).
// An empty run is refused.
TEST_F(ChunkTest, ARangeSpansARunOfTheChunkMap) {
    const Shard s0 = Shard::findIfExists("s0");
    ChunkMap map;
    const auto add = [&](const BSONObj& min, const BSONObj& max) {
        map[max] = std::make_shared<const Chunk>(&_manager, min, max, s0, ChunkVersion(1, 0, kEpoch));
    };
    add(minKeyDoc(), fromjson("{a: 0}"));
    add(fromjson("{a: 0}"), fromjson("{a: 10}"));
    add(fromjson("{a: 10}"), maxKeyDoc());
    const ChunkRange range(map.begin(), std::prev(map.end()));
    EXPECT_TRUE(range.getMin().binaryEqual(minKeyDoc()));
    EXPECT_TRUE(range.getMax().binaryEqual(fromjson("{a: 10}")));
    EXPECT_EQ(range.getShard(), s0);
    EXPECT_TRUE(range.containsPoint(fromjson("{a: 9}")));
    EXPECT_FALSE(range.containsPoint(fromjson("{a: 10}")));
    EXPECT_EQ(range.toString(), "ChunkRange(min=" + minKeyDoc().toString() + ", max={ a: 10 }, shard=s0:h:1)");
    EXPECT_THROW(ChunkRange(map.begin(), map.begin()), AssertionException);
}

// The count starts at random within a fifth of the maximum chunk size on either side of zero, ends
// excluded. Chunks loaded together thus don't all reach their split check after the same amount of
// writing.
TEST(ChunkStartTest, ChunksBuiltTogetherStartApart) {
    const int bound = Chunk::MaxChunkSize.load() / 5;
    std::set<int> starts;
    for (int i = 0; i < 64; ++i) {
        const int start = Chunk::randomWrittenStart();
        EXPECT_GT(start, -bound);
        EXPECT_LT(start, bound);
        starts.insert(start);
    }
    // A generator seeded anew from the clock's seconds on each call gave
    // one value, two across a second's turn.
    EXPECT_GT(starts.size(), 32u);

    ChunkManager manager("test.foo", ShardKeyPattern(fromjson("{a: 1}")), false);
    const Chunk one(&manager, minKeyDoc(), maxKeyDoc(), Shard(), ChunkVersion(1, 0, OID()));
    const Chunk two(&manager, minKeyDoc(), maxKeyDoc(), Shard(), ChunkVersion(1, 0, OID()));
    const Chunk three(&manager, minKeyDoc(), maxKeyDoc(), Shard(), ChunkVersion(1, 0, OID()));
    // Two of the three may agree by chance; the check fails when all three do.
    EXPECT_FALSE(one.dataWritten() == two.dataWritten() && two.dataWritten() == three.dataWritten());
    // The chunk is const, yet its count can be changed, so holders of a pointer to a const chunk
    // can still record writes.
    one.setDataWritten(77);
    EXPECT_EQ(one.dataWritten(), 77);
}

// Four threads make 500 draws each and tally misses in an atomic, which is read after the joins,
// when all 2000 draws are done.
TEST(ChunkStartTest, ThreadsDrawStartsAtOnce) {
    const int bound = Chunk::MaxChunkSize.load() / 5;
    std::vector<std::thread> threads;
    std::atomic<int> outOfRange{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                const int start = Chunk::randomWrittenStart();
                if (start <= -bound || start >= bound)
                    outOfRange.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(outOfRange.load(), 0);
}

}  // namespace
}  // namespace telvo
