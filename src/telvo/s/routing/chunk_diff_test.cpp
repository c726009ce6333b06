/*
 * Feeds ConfigDiffTracker hand-made config.chunks documents and compares the map, versions and
 * return values it leaves with expected ones. The fixture owns the map and versions and attaches
 * them once, so each apply() continues from the picture the previous one left and the steps within
 * a test must keep their order. CMConfigDiffTracker covers a map keyed by chunk maximum, and a
 * small tracker defined here covers one keyed by minimum. The last test drives the tracker with a
 * simulated collection changed at random, and after each load compares the picture with one
 * rebuilt from every chunk document.
 */
#include "telvo/s/routing/chunk_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/cm_config_diff_tracker.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

using sharding_test::registerShard;

// doc() uses the first epoch unless told otherwise; the second only has to differ from it, to
// stand for a collection of another epoch.
const OID kEpochE("0123456789abcdef01234567");
const OID kEpochF("fedcba9876543210fedcba98");

using ChunkRangeMapOfTracker = CMConfigDiffTracker::RangeMap;
using ShardVersions = CMConfigDiffTracker::MaxShardVersionMap;

// {a: <bound>}: MinKey below every int, MaxKey above.
constexpr int kMinKey = INT32_MIN;
constexpr int kMaxKey = INT32_MAX;
// The two extreme ints are reserved for MinKey and MaxKey, so neither can serve as an ordinary
// bound in these tests.
BSONObj bound(int a) {
    BSONObjBuilder b;
    if (a == kMinKey)
        b.appendMinKey("a");
    else if (a == kMaxKey)
        b.appendMaxKey("a");
    else
        b.append("a", a);
    return b.obj();
}

std::string boundText(int a) {
    return a == kMinKey ? "MinKey" : a == kMaxKey ? "MaxKey" : std::to_string(a);
}

// A config.chunks document as the catalog writes it, epoch included.
BSONObj chunkDoc(const ChunkManager& manager, int min, int max, const std::string& shard,
                 const ChunkVersion& version) {
    const Chunk chunk(&manager, bound(min), bound(max), Shard::findIfExists(shard), version);
    BSONObjBuilder doc;
    // The unset version passed here makes writeConfigDocument fall back to the chunk's own
    // version, which must therefore be set.
    chunk.writeConfigDocument(doc, ChunkVersion());
    return doc.obj();
}

// doc with the first field of value under name in place of its own field
// of that name (or appended).
BSONObj replaced(const BSONObj& doc, StringData name, const BSONObj& value) {
    // An empty value removes the field: its element is then neither copied nor replaced, and
    // nothing is appended at the end. That is how a document without "min" is made below.
    BSONObjBuilder out;
    bool done = false;
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() != name) {
            out.append(e);
        } else if (!value.isEmpty()) {
            out.appendAs(value.firstElement(), name);
            done = true;
        }
    }
    if (!done && !value.isEmpty())
        out.appendAs(value.firstElement(), name);
    return out.obj();
}

// The tracker of a chunk manager attached to an empty picture.
class ConfigDiffTrackerTest : public sharding_test::ShardedCollectionTest {
protected:
    ConfigDiffTrackerTest() {
        // Version and map start empty, so the first batch of each test is checked against no epoch
        // and finds nothing to erase.
        _tracker.attach("test.foo", _map, _version, _shardVersions);
    }

    BSONObj doc(int min, int max, const std::string& shard, int major, int minor, const OID& epoch = kEpochE) {
        return chunkDoc(_manager, min, max, shard, ChunkVersion(major, minor, epoch));
    }
    int apply(std::vector<BSONObj> docs) {
        // The tracker applies documents in the order given and does not sort them, so callers list
        // them in ascending version order, as the real query returns them.
        client_test::DocumentsCursor cursor(std::move(docs));
        return _tracker.calculateConfigDifference(cursor);
    }
    // The map as "[min,max)@shard v" texts in key order.
    std::vector<std::string> mapText() const {
        std::vector<std::string> out;
        for (const auto& [key, chunk] : _map) {
            // The map is keyed by maximum; an entry filed under any other key would escape the
            // overlap search, which looks only at keys.
            EXPECT_EQ(key.woCompare(chunk->getMax()), 0);
            out.push_back(chunk->getMin().firstElement().toString(false) + "," +
                          chunk->getMax().firstElement().toString(false) + "@" + chunk->getShard().getName() +
                          " " + std::to_string(chunk->lastmodVersion().majorNumber()) + "|" +
                          std::to_string(chunk->lastmodVersion().minorNumber()));
        }
        return out;
    }
    std::string shardVersion(const std::string& name) const {
        const auto it = _shardVersions.find(Shard::findIfExists(name));
        return it == _shardVersions.end() ? "none" : it->second.toString();
    }

    CMConfigDiffTracker _tracker{&_manager};
    ChunkRangeMapOfTracker _map;
    ChunkVersion _version;
    ShardVersions _shardVersions;
};

TEST_F(ConfigDiffTrackerTest, ASplitReplacesItsChunkByBothHalves) {
    ASSERT_EQ(apply({doc(kMinKey, 0, "s0", 1, 0), doc(0, kMaxKey, "s0", 1, 1)}), 2);
    EXPECT_EQ(_version.toString(), ChunkVersion(1, 1, kEpochE).toString());

    // With keys 0 and MaxKey in the map, the change [0, 10) covers keys in (0, 10] and erases
    // nothing, while [10, MaxKey) covers MaxKey and so erases the old [0, MaxKey). Both halves go
    // in only after all erasing is done.
    ASSERT_EQ(apply({doc(0, 10, "s1", 2, 0), doc(10, kMaxKey, "s1", 2, 1)}), 2);
    EXPECT_EQ(mapText(), (std::vector<std::string>{"MinKey,0@s0 1|0", "0,10@s1 2|0", "10,MaxKey@s1 2|1"}));
    EXPECT_EQ(_version.toString(), ChunkVersion(2, 1, kEpochE).toString());
    EXPECT_EQ(shardVersion("s1"), ChunkVersion(2, 1, kEpochE).toString());
    // The tracker only raises shard versions. s0 keeps 1|1 although the chunk that had it now
    // belongs to s1 and the one s0 still holds is at 1|0.
    EXPECT_EQ(shardVersion("s0"), ChunkVersion(1, 1, kEpochE).toString());
    EXPECT_EQ(_tracker.validDiffCount(), 2);

    // The chunk at the highest version comes again and is counted.
    ASSERT_EQ(apply({doc(10, kMaxKey, "s1", 2, 1)}), 1);
    EXPECT_EQ(mapText(), (std::vector<std::string>{"MinKey,0@s0 1|0", "0,10@s1 2|0", "10,MaxKey@s1 2|1"}));
}

TEST_F(ConfigDiffTrackerTest, KeyedByMaximumAChangeRemovesTheEntriesWhoseMaximumItCovers) {
    ASSERT_EQ(apply({doc(0, 20, "s0", 1, 0)}), 1);
    // [0, 10) lies inside [0, 20) but does not reach its maximum.
    ASSERT_EQ(apply({doc(0, 10, "s0", 1, 1)}), 1);
    // The search for [0, 10) sees only keys in (0, 10], so the entry under 20 is neither erased
    // nor reported as an overlap. Until the other half arrives the map holds two overlapping
    // ranges, which is why a split must give both halves a new version.
    EXPECT_EQ(mapText(), (std::vector<std::string>{"0,10@s0 1|1", "0,20@s0 1|0"}));
    ASSERT_EQ(apply({doc(10, 20, "s1", 2, 0)}), 1);
    EXPECT_EQ(mapText(), (std::vector<std::string>{"0,10@s0 1|1", "10,20@s1 2|0"}));
}

TEST_F(ConfigDiffTrackerTest, AChangeOverlappingAnotherOfItsBatchFails) {
    // Erasing runs against the still empty map, so both documents pass the first loop. On
    // insertion [0, 20) takes key 20, and the search for [10, 20) then finds it in (10, 20]. Both
    // were counted by then, hence -1 with a count of 2.
    EXPECT_EQ(apply({doc(0, 20, "s0", 1, 0), doc(10, 20, "s0", 1, 1)}), -1);
    EXPECT_EQ(_tracker.validDiffCount(), 2);
}

TEST_F(ConfigDiffTrackerTest, UnacceptableVersionsFail) {
    ASSERT_EQ(apply({doc(kMinKey, kMaxKey, "s0", 1, 0)}), 1);
    // Another epoch first: nothing was valid.
    EXPECT_EQ(apply({doc(kMinKey, 0, "s0", 2, 0, kEpochF)}), -1);
    // The count starts again at 0 with each calculation, so the valid document of the first batch
    // does not show here.
    EXPECT_EQ(_tracker.validDiffCount(), 0);
    // After a valid change.
    EXPECT_EQ(apply({doc(kMinKey, 0, "s0", 2, 0), doc(0, kMaxKey, "s0", 2, 1, kEpochF)}), -1);
    // The valid document has already raised the version to 2|0, but nothing was inserted, since
    // insertion waits for the whole batch. This is the partly updated picture a caller has to
    // discard after -1.
    EXPECT_EQ(_tracker.validDiffCount(), 1);
    // 0|0 is no version.
    BSONObjBuilder zero;
    zero.appendTimestamp("v", 0);
    EXPECT_EQ(apply({replaced(doc(kMinKey, 0, "s0", 1, 0), "lastmod", zero.obj())}), -1);
}

TEST_F(ConfigDiffTrackerTest, WithoutAnEpochNoEpochIsCompared) {
    // The epoch to check against is read once, before the first document. It is unset here, so the
    // second document passes even though the first has just given the version another epoch.
    ASSERT_EQ(apply({doc(kMinKey, 0, "s0", 1, 0, kEpochF), doc(0, kMaxKey, "s0", 1, 1, kEpochE)}), 2);
    EXPECT_EQ(_version.toString(), ChunkVersion(1, 1, kEpochE).toString());
    // A document without "lastmodEpoch" fits any epoch, and gives its own.
    BSONObjBuilder noEpoch;
    noEpoch.append("ns", "test.foo").append("min", bound(0)).append("max", bound(kMaxKey)).append("shard", "s1");
    // The combined value carries only major and minor, so the document says nothing about an
    // epoch.
    noEpoch.appendTimestamp("lastmod", ChunkVersion(3, 0, OID()).combined());
    ASSERT_EQ(apply({noEpoch.obj()}), 1);
    EXPECT_EQ(_version.toString(), ChunkVersion(3, 0, OID()).toString());
}

TEST_F(ConfigDiffTrackerTest, MalformedDocumentsAreSkippedUncounted) {
    const BSONObj good = doc(kMinKey, kMaxKey, "s0", 1, 0);
    struct Case {
        const char* field;
        BSONObj value;
    };
    // Each value has the wrong BSON type for its field: a number for the shard name, a string and
    // an array where an embedded document is required, and a missing minimum.
    const std::vector<Case> cases = {
        {"shard", fromjson("{v: 5}")}, {"min", fromjson("{v: 'x'}")}, {"max", fromjson("{v: [1]}")},
        {"min", BSONObj()},
    };
    // The cases can share one fixture because a malformed document is skipped before the count,
    // the versions or the map are touched.
    for (const Case& c : cases) {
        const BSONObj bad = replaced(good, c.field, c.value);
        EXPECT_EQ(apply({bad}), 0) << c.field;
        EXPECT_TRUE(_map.empty()) << c.field;
    }
    EXPECT_EQ(apply({}), 0);
    EXPECT_FALSE(_version.isSet());
}

TEST_F(ConfigDiffTrackerTest, AnInvertedRangeErasesNothing) {
    ASSERT_EQ(apply({doc(kMinKey, 0, "s0", 1, 0), doc(0, kMaxKey, "s0", 1, 1)}), 2);
    // A minimum not below the maximum gives an empty overlap, so the entry is simply added under
    // its key MinKey and sorts first. Without that check the two bounds would form a backward
    // iterator range, and erasing it would be undefined.
    EXPECT_EQ(apply({doc(kMaxKey, kMinKey, "s1", 1, 2)}), 1);
    EXPECT_EQ(mapText(),
              (std::vector<std::string>{"MaxKey,MinKey@s1 1|2", "MinKey,0@s0 1|0", "0,MaxKey@s0 1|1"}));
}

TEST_F(ConfigDiffTrackerTest, TheDifferingChunksQuery) {
    ASSERT_EQ(apply({doc(kMinKey, kMaxKey, "s0", 3, 2)}), 1);
    const Query query = _tracker.differingChunksQuery();
    BSONObjBuilder filter;
    filter.append("ns", "test.foo");
    BSONObjBuilder gte(filter.subobjStart("lastmod"));
    // The held version has an epoch and this one has none; the two filters still match byte for
    // byte because only major and minor enter the query.
    gte.appendTimestamp("$gte", ChunkVersion(3, 2, OID()).combined());
    gte.done();
    BSONObjBuilder wanted;
    wanted.append("query", filter.obj());
    wanted.append("orderby", fromjson("{lastmod: 1}"));
    EXPECT_TRUE(query.obj.binaryEqual(wanted.obj())) << query.obj.toString();
}

TEST_F(ConfigDiffTrackerTest, ReadsTheChangesFromTheConfigServer) {
    _config.setDocuments("config.chunks", {doc(kMinKey, kMaxKey, "s0", 1, 0)});
    ASSERT_EQ(_tracker.calculateConfigDifference(_config.host()), 1);
    const std::vector<client_test::Asked> queries = _config.queriesOf("config.chunks");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].ntoreturn, 1000000);
    // The load has raised the version from unset to 1|0, so a query built now starts higher than
    // the one that was sent. The sort order does not depend on the version and is what can still
    // be compared.
    EXPECT_TRUE(queries[0].query.binaryEqual(_tracker.differingChunksQuery().obj) ||
                queries[0].query.getObjectField("orderby").binaryEqual(fromjson("{lastmod: 1}")));
    EXPECT_EQ(mapText(), (std::vector<std::string>{"MinKey,MaxKey@s0 1|0"}));

    // doc() looks the shard up by name, so the document is built for s0 and the unknown name is
    // put in afterwards.
    _config.setDocuments("config.chunks",
                         {replaced(doc(kMinKey, kMaxKey, "s0", 2, 0), "shard", fromjson("{v: 's9'}"))});
    try {
        _tracker.calculateConfigDifference(_config.host());
        FAIL() << "an unknown shard was accepted";
    } catch (const DBException& e) {
        // The added context changes the text but keeps the code. The shard is looked up after the
        // version is raised, so the attached version already stands at 2|0 when this is thrown.
        EXPECT_EQ(e.getCode(), 13129);
        EXPECT_EQ(std::string(e.what()), "could not calculate config difference for ns test.foo on " +
                                             _config.host() + " :: caused by :: can't find shard for: s9");
    }
}

TEST(ConfigDiffTrackerDetachedTest, EveryOperationNeedsTheAttachedObjects) {
    ChunkManager manager("test.foo", ShardKeyPattern(fromjson("{a: 1}")), false);
    CMConfigDiffTracker tracker(&manager);
    client_test::DocumentsCursor cursor({});
    // The check comes before the first read, so even a cursor without documents throws.
    EXPECT_THROW(tracker.calculateConfigDifference(cursor), AssertionException);
    EXPECT_THROW(tracker.differingChunksQuery(), AssertionException);
    EXPECT_THROW(tracker.overlapsTracked(BSONObj(), BSONObj()), AssertionException);
}

// A tracker keyed by minimum, as the data servers keep theirs: each entry
// maps a chunk's minimum to its maximum.
class MinKeyedTracker final : public ConfigDiffTracker<BSONObj, std::string> {
public:
    // Chunks of other shards stay out of the map, yet their documents still erase what they
    // overlap and raise their shard's version.
    bool isTracked(const BSONObj& chunkDoc) const override {
        const BSONElement shard = chunkDoc.getField("shard");
        return shard.type() == String && shard.str() == "s0";
    }
    std::pair<BSONObj, BSONObj> rangeFor(const BSONObj&, const BSONObj& min, const BSONObj& max) const override {
        return {min, max};
    }
    std::string shardFor(const std::string& name) const override {
        return name;
    }
    std::string nameFrom(const std::string& shard) const override {
        return shard;
    }
};

TEST_F(ConfigDiffTrackerTest, KeyedByMinimumAChangeRemovesTheEntriesWhoseMinimumItCovers) {
    MinKeyedTracker tracker;
    MinKeyedTracker::RangeMap map;
    ChunkVersion version;
    MinKeyedTracker::MaxShardVersionMap versions;
    tracker.attach("test.foo", map, version, versions);
    const auto run = [&](std::vector<BSONObj> docs) {
        client_test::DocumentsCursor cursor(std::move(docs));
        return tracker.calculateConfigDifference(cursor);
    };
    // Leaves the keys 0, 10 and 20 in the map.
    ASSERT_EQ(run({doc(0, 10, "s0", 1, 0), doc(10, 20, "s0", 1, 1), doc(20, 30, "s0", 1, 2)}), 3);
    // [5, 20) covers the minimum 10 only; the change itself is not tracked.
    ASSERT_EQ(run({doc(5, 20, "s1", 2, 0)}), 1);
    std::vector<int> mins;
    for (const auto& [min, max] : map)
        mins.push_back(min.firstElement().numberInt());
    // For [5, 20) the search runs from the first key not below 5 to the first not below 20, which
    // is key 10 alone. The entry [0, 10) stays although it reaches past 5, because only its
    // minimum is looked at.
    EXPECT_EQ(mins, (std::vector<int>{0, 20}));
    EXPECT_EQ(versions.at("s1").toString(), ChunkVersion(2, 0, kEpochE).toString());
    EXPECT_EQ(versions.at("s0").toString(), ChunkVersion(1, 2, kEpochE).toString());
    // This tracker does not override the two bound accessors, so the base versions fail their
    // verify.
    EXPECT_THROW(tracker.minOfValue(BSONObj()), AssertionException);
    EXPECT_THROW(tracker.maxOfValue(BSONObj()), AssertionException);
}

// The config server's chunks of one collection, changed by splits, moves
// and merges as the catalog makes them; one chunk per range, keyed by min.
class SimulatedCollection {
public:
    struct Entry {
        // The chunk's minimum is its key in the map, so only the maximum is stored.
        int max;
        std::string shard;
        ChunkVersion version;
    };

    SimulatedCollection(const ChunkManager& manager, std::mt19937& random) : _manager(manager), _random(random) {
        _version = ChunkVersion(1, 0, kEpochE);
        _chunks[kMinKey] = Entry{kMaxKey, "s0", _version};
    }

    // One random change; its text is appended to log.
    void change(std::ostringstream& log) {
        // A picked operation that does not fit the chosen chunk returns without changing anything,
        // neither chunks nor version.
        auto it = std::next(_chunks.begin(), static_cast<long>(pick(_chunks.size())));
        const int min = it->first;
        Entry& chunk = it->second;
        const int op = static_cast<int>(pick(3));
        if (op == 0) {
            // Open ends are cut at a million on either side to get a finite interval to draw from.
            const long long low = min == kMinKey ? -1000000 : min;
            const long long high = chunk.max == kMaxKey ? 1000000 : chunk.max;
            // No int lies strictly inside such a chunk, and pick() would be called with 0.
            if (high - low < 2)
                return;
            // For [4, 7) pick(2) gives 0 or 1, so the split falls at 5 or 6 and neither half is
            // empty.
            const int at = static_cast<int>(low + 1 + static_cast<long long>(pick(static_cast<std::size_t>(high - low - 1))));
            log << " split[" << boundText(min) << "," << boundText(chunk.max) << ")@" << at;
            _version.bumpMinor();
            // The upper half must copy the old maximum before the next line shortens the chunk.
            // Both halves get versions above the old one, because the tracker drops the old entry
            // only when the upper half, which shares its maximum, comes back.
            const Entry upper{chunk.max, chunk.shard, _version};
            chunk.max = at;
            _version.bumpMinor();
            chunk.version = _version;
            _chunks[at] = upper;
        } else if (op == 1) {
            const std::string to = "s" + std::to_string(pick(3));
            if (to == chunk.shard)
                return;
            log << " move[" << boundText(min) << "," << boundText(chunk.max) << ")" << chunk.shard << "->" << to;
            const std::string from = chunk.shard;
            _version.bumpMajor();
            chunk.shard = to;
            chunk.version = _version;
            // The donor's next version goes to a chunk it keeps.
            for (auto& [otherMin, other] : _chunks) {
                if (other.shard == from) {
                    _version.bumpMinor();
                    other.version = _version;
                    break;
                }
            }
        } else {
            const auto next = std::next(it);
            if (next == _chunks.end() || next->second.shard != chunk.shard)
                return;
            log << " merge[" << boundText(min) << "," << boundText(next->second.max) << ")";
            // The merged chunk spans both old maxima, so its one document makes the tracker erase
            // both old entries.
            chunk.max = next->second.max;
            _chunks.erase(next);
            _version.bumpMinor();
            chunk.version = _version;
        }
    }

    // The documents the differing-chunks query asks for: of the query's
    // namespace, at or above its version, in ascending version order.
    std::vector<BSONObj> answer(const Query& query) const {
        const BSONObj filter = query.obj.getObjectField("query");
        bool canParse = false;
        // Comparing combined values leaves the epoch out, as the query does. An unset version
        // gives 0, so the first load gets every chunk.
        const std::uint64_t from =
            ChunkVersion::fromBSON(filter.getObjectField("lastmod").getField("$gte"), "", &canParse).combined();
        std::vector<BSONObj> docs;
        if (!canParse || filter.getField("ns").str() != _manager.getns())
            return docs;
        for (const BSONObj& d : all())
            if (ChunkVersion::fromBSON(d, "lastmod").combined() >= from)
                docs.push_back(d);
        // all() yields documents in order of minimum, so they must be put into the "lastmod" order
        // the query asks for.
        std::stable_sort(docs.begin(), docs.end(), [](const BSONObj& a, const BSONObj& b) {
            return ChunkVersion::fromBSON(a, "lastmod") < ChunkVersion::fromBSON(b, "lastmod");
        });
        return docs;
    }

    std::vector<BSONObj> all() const {
        std::vector<BSONObj> docs;
        for (const auto& [min, chunk] : _chunks)
            docs.push_back(chunkDoc(_manager, min, chunk.max, chunk.shard, chunk.version));
        return docs;
    }

private:
    std::size_t pick(std::size_t n) {
        // n must be at least 1, since n - 1 would wrap around for 0.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(_random);
    }

    const ChunkManager& _manager;
    std::mt19937& _random;
    // The highest version given out. Some chunk always holds it, because each kind of change ends
    // by assigning the last bumped version to a chunk.
    ChunkVersion _version;
    std::map<int, Entry> _chunks;
};

// The plain road: the map, highest version and shard versions built
// directly from every chunk document.
struct Rebuilt {
    std::vector<std::string> chunks;
    std::string version;
    std::map<std::string, std::string> shardVersions;
};

std::string chunkText(const Chunk& chunk) {
    return chunk.getMin().toString() + chunk.getMax().toString() + "@" + chunk.getShard().getName() + " " +
           chunk.lastmodVersion().toString();
}

TEST_F(ConfigDiffTrackerTest, IncrementalLoadsMatchAFullRebuild) {
    // The simulated moves choose among s0, s1 and s2, so the third shard has to be registered
    // before any document names it.
    registerShard("s2", "h:3");
    const int cases = unittest::differentialCases(12);
    for (int seed = 0; seed < cases; ++seed) {
        // One generator drives both the number of changes and the changes themselves, so a failing
        // seed replays the same history.
        std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
        SimulatedCollection collection(_manager, random);
        // These three outlive the steps and carry the picture from load to load; the tracker is
        // made anew each time and holds nothing that has to survive.
        ChunkRangeMapOfTracker map;
        ChunkVersion version;
        ShardVersions shardVersions;
        std::ostringstream log;
        for (int step = 0; step < 60; ++step) {
            // Up to three changes per load let one batch carry several versions, among them a
            // chunk changed more than once.
            const int changes = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < changes; ++i)
                collection.change(log);

            CMConfigDiffTracker tracker(&_manager);
            tracker.attach("test.foo", map, version, shardVersions);
            client_test::DocumentsCursor cursor(collection.answer(tracker.differingChunksQuery()));
            const int diff = tracker.calculateConfigDifference(cursor);

            Rebuilt plain;
            ChunkVersion highest;
            std::map<std::string, ChunkVersion> perShard;
            // Reads every chunk without the tracker, so the expected result does not depend on the
            // code being tested.
            for (const BSONObj& d : collection.all()) {
                const Chunk chunk(&_manager, d);
                plain.chunks.push_back(chunkText(chunk));
                const ChunkVersion v = ChunkVersion::fromBSON(d, "lastmod");
                if (v > highest)
                    highest = v;
                if (!perShard.count(chunk.getShard().getName()) || perShard[chunk.getShard().getName()] < v)
                    perShard[chunk.getShard().getName()] = v;
            }
            std::vector<std::string> incremental;
            // The map runs by maximum and the simulation by minimum; for ranges that do not
            // overlap both orders are the same, so the lists can be compared directly.
            for (const auto& [max, chunk] : map)
                incremental.push_back(chunkText(*chunk));

            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ":" + log.str();
            // Holds even when no change took effect: the query includes the highest version
            // itself, so its chunk comes back and is counted.
            ASSERT_GT(diff, 0) << where;
            ASSERT_EQ(incremental, plain.chunks) << where;
            ASSERT_EQ(version.toString(), highest.toString()) << where;
            // Only shards that still hold chunks are compared, as the tracker keeps the last
            // version of a shard that has lost all of its own.
            for (const auto& [name, v] : perShard)
                ASSERT_EQ(shardVersions.at(Shard::findIfExists(name)).toString(), v.toString()) << where << " " << name;
        }
    }
}

}  // namespace
}  // namespace telvo
