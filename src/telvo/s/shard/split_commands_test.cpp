// The shard-key commands over a real collection (checkShardingIndex,
// splitVector, medianKey) and the pure steps of a chunk split: the check of
// the router's split keys, the applyOps commit and the pieces' versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/s/shard/split_commands.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using unittest::CommandTest;

// A fresh random id for each call, so a test that finds it again in a result knows the code
// carried the epoch through and did not fall back on an empty or fixed one.
OID newEpoch() {
    OID epoch;
    epoch.init();
    return epoch;
}

// The captured log as one text, streamed into an assertion's message so that a wrong line count
// shows what was logged instead.
std::string joined(const unittest::LogCapture& logs) {
    std::string text;
    for (const std::string& line : logs.lines())
        text += line + "\n";
    return text;
}

// Fixture for tests that run "splitVector" against real documents and a real index. fill()
// prepares test.c, run() comes from the base class, and xs() reduces a reply to plain integers for
// comparison.
class SplitVectorTest : public CommandTest {
protected:
    // Documents {_id: i, x: keys[i], pad} in test.c with an index on {x: 1}.
    void fill(const std::vector<int>& keys, int padBytes = 10) {
        DBDirectClient client(DirectPrivilege::kInternal);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Fixed-width integers and a pad of equal length make the documents equal in size, so
            // the collection's average is also the size of each one. The size-based tests count on
            // this.
            client.insert("test.c", BSONObjBuilder()
                                        .append("_id", static_cast<int>(i))
                                        .append("x", keys[i])
                                        .append("pad", std::string(padBytes, 'p'))
                                        .obj());
        }
        client.ensureIndex("test.c", fromjson("{x: 1}"));
    }
    // The split keys of a successful reply as the x values.
    static std::vector<int> xs(const BSONObj& reply) {
        std::vector<int> values;
        for (const BSONElement& key : reply.getField("splitKeys").Array())
            values.push_back(key.Obj().getField("x").numberInt());
        return values;
    }
};

TEST_F(SplitVectorTest, ForcedSplitCutsAtTheMedianKey) {
    // With two keys the cut falls on the second: [0, 2) keeps x = 1 and [2, 10) keeps x = 2. A cut
    // at 1 would leave the lower chunk without documents.
    fill({1, 2});
    const BSONObj two = run("{splitVector: 'test.c', keyPattern: {x: 1}, min: {x: 0}, max: {x: 10}, force: true}",
                            "admin");
    ASSERT_TRUE(two.getField("ok").trueValue()) << two;
    EXPECT_EQ(std::vector<int>({2}), xs(two));
    EXPECT_EQ(NumberInt, two.getField("timeMillis").type()) << two;
    // The whole index when both bounds are left out.
    const BSONObj whole = run("{splitVector: 'test.c', keyPattern: {x: 1}, force: true}", "admin");
    EXPECT_EQ(std::vector<int>({2}), xs(whole)) << whole;
}

TEST_F(SplitVectorTest, ForcedSplitOfEqualKeysFindsNoneAndWarnsOnce) {
    // A chunk is a range of key values, so documents sharing one key cannot be parted. Three
    // sevens therefore offer no cut, and the command still succeeds, with an empty list.
    fill({7, 7, 7});
    // Capturing starts after the documents are in place, so the counts below cover the command
    // itself.
    unittest::LogCapture logs;
    const BSONObj reply = run("{splitVector: 'test.c', keyPattern: {x: 1}, force: true}", "admin");
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_TRUE(xs(reply).empty()) << reply;
    EXPECT_EQ(1, logs.count("chunk is larger than")) << joined(logs);
    EXPECT_EQ(1, logs.count("because of key { x: 7 }")) << joined(logs);
}

TEST_F(SplitVectorTest, EmptyCollectionNeedsNoSize) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.createCollection("test.c");
    client.ensureIndex("test.c", fromjson("{x: 1}"));
    // Neither a size nor force is given. RequestErrors shows the same request refused on a
    // collection with documents, so the empty collection must be answered before the size is
    // demanded.
    const BSONObj reply = run("{splitVector: 'test.c', keyPattern: {x: 1}}", "admin");
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_TRUE(reply.getField("splitKeys").Array().empty());
    // This early answer carries no timing, unlike the forced split above, which reports
    // timeMillis.
    EXPECT_FALSE(reply.hasFieldNamed("timeMillis")) << reply;
}

TEST_F(SplitVectorTest, RequestErrors) {
    // The keys 1 to 3 all lie below the range [50, 60) used further down, so that request finds a
    // usable index but nothing in it to scan.
    fill({1, 2, 3});
    // Requests meant to fail for their namespace, index or range also carry a size, so that a
    // missing size cannot be the reason for the refusal. The messages are compared in full.
    const struct {
        const char* request;
        const char* errmsg;
    } cases[] = {
        {"{splitVector: 'test.c'}", "no key pattern found in splitVector"},
        {"{splitVector: 'test.c', keyPattern: {x: 1}, min: {x: 1}}",
         "either provide both min and max or leave both empty"},
        {"{splitVector: 'test.none', keyPattern: {x: 1}, maxChunkSize: 1}", "ns not found"},
        {"{splitVector: 'test.c', keyPattern: {y: 1}, maxChunkSize: 1}",
         "couldn't find index over splitting key { y: 1 }"},
        {"{splitVector: 'test.c', keyPattern: {x: 1}}",
         "need to specify the desired max chunk size (maxChunkSize or maxChunkSizeBytes)"},
        // A size that is not a number counts as absent.
        {"{splitVector: 'test.c', keyPattern: {x: 1}, maxChunkSize: '1'}",
         "need to specify the desired max chunk size (maxChunkSize or maxChunkSizeBytes)"},
        {"{splitVector: 'test.c', keyPattern: {x: 1}, min: {x: 50}, max: {x: 60}, maxChunkSizeBytes: 1}",
         "can't open a cursor for splitting (desired range is possibly empty)"},
        {"{medianKey: 'test.c'}",
         "medianKey command no longer supported. Calling this indicates mismatch between telvo versions."},
    };
    for (const auto& c : cases) {
        const BSONObj reply = run(c.request, "admin");
        EXPECT_FALSE(reply.getField("ok").trueValue()) << c.request << " " << reply;
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << c.request;
    }
}

// Twenty equal documents and a limit of four averages give keyCount = 4a / (2a) = 2, whatever the
// average a is. The step between cuts is keyCount + 1 = 3, so the cuts run 2, 5, 8 and on to 17.
// The last piece holds 17, 18 and 19, and the next cut would need a key 20.
TEST_F(SplitVectorTest, SplitPointsFallOnEveryKeyCountPlusFirstKey) {
    std::vector<int> keys;
    for (int i = 0; i < 20; ++i)
        keys.push_back(i);
    fill(keys);
    // A chunk size of four average documents: keyCount 2, a cut at every
    // third key counted from the first.
    const long long average = run("{collStats: 'c'}").getField("avgObjSize").numberLong();
    // The limit is a multiple of this average; at zero the request would ask for a chunk size of 0
    // and the expected cuts would mean nothing.
    ASSERT_GT(average, 0);
    BSONObjBuilder request;
    request.append("splitVector", "test.c");
    request.append("keyPattern", fromjson("{x: 1}"));
    request.append("maxChunkSizeBytes", average * 4);
    const BSONObj reply = run(request.obj(), "admin");
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_EQ(std::vector<int>({2, 5, 8, 11, 14, 17}), xs(reply));

    BSONObjBuilder limited;
    limited.append("splitVector", "test.c");
    limited.append("keyPattern", fromjson("{x: 1}"));
    limited.append("maxChunkSizeBytes", average * 4);
    // Same request with a cap of one: the scan goes up the index, so the point that remains is the
    // lowest, 2, and not one from the middle.
    limited.append("maxSplitPoints", 1);
    EXPECT_EQ(std::vector<int>({2}), xs(run(limited.obj(), "admin")));
}

TEST_F(SplitVectorTest, ReturnsOnlyTheShardKeyFields) {
    DBDirectClient client(DirectPrivilege::kInternal);
    for (int i = 0; i < 4; ++i)
        client.insert("test.c", BSONObjBuilder().append("_id", i).append("x", i).append("y", -i).obj());
    // The compound index serves the shard key {x: 1} because x is its leading field. Its keys also
    // hold y, as in (2, -2), and y has to be dropped before a key can serve as a chunk bound.
    client.ensureIndex("test.c", fromjson("{x: 1, y: 1}"));
    const BSONObj reply = run("{splitVector: 'test.c', keyPattern: {x: 1}, force: true}", "admin");
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    // Must stop the test on a mismatch, since the next line takes element 0 without a check.
    ASSERT_EQ(1u, reply.getField("splitKeys").Array().size()) << reply;
    EXPECT_EQ(fromjson("{x: 2}").toString(), reply.getField("splitKeys").Array()[0].Obj().toString());
}

// A collection whose statistics say its records hold fewer bytes than
// there are records: the average record size is 0. The key count then uses
// an average of 1 instead of dividing by zero.
TEST_F(SplitVectorTest, RecordsWithoutASizeCountAsOneByteEach) {
    fill({1, 2, 3, 4});
    {
        // The statistics are changed directly, outside any command, so the lock is taken by hand.
        // The enclosing braces release it, and the context, before the commands below run.
        Lock::GlobalWrite lk;
        Client::Context ctx("test.c");
        NamespaceDetails* details = ctx.db()->namespaceIndex().details("test.c");
        // Adds the difference that brings the data size to exactly 2 bytes and leaves the record
        // count at 4. Integer division then gives 2 / 4 = 0 as the average.
        details->incrementStats(2 - details->dataSize(), 0);
        ctx.db()->_clearCollectionCache("test.c");
    }
    // keyCount 1 / (1 * 2) = 0: the first key equals the sentinel, every
    // later key is a split point.
    const BSONObj sized = run("{splitVector: 'test.c', keyPattern: {x: 1}, maxChunkSizeBytes: 1}", "admin");
    ASSERT_TRUE(sized.getField("ok").trueValue()) << sized;
    EXPECT_EQ(std::vector<int>({2, 3, 4}), xs(sized));
    // Two keys lie below the cut at 3 and two from it upward, the same middle that four documents
    // of normal size would give, so the altered data size does not shift a forced split.
    const BSONObj forced = run("{splitVector: 'test.c', keyPattern: {x: 1}, force: true}", "admin");
    ASSERT_TRUE(forced.getField("ok").trueValue()) << forced;
    EXPECT_EQ(std::vector<int>({3}), xs(forced));
}

TEST(SplitVectorKeyCount, DividesByAnAverageOfAtLeastOne) {
    // 2000 / 100 gives an average of 20, and 1000 / (2 * 20) = 25. The next two cases have
    // averages that truncate to 0, are raised to 1, and give 1000 / 2 = 500.
    EXPECT_EQ(25, splitVectorKeyCount(1000, 2000, 100));  // average 20
    EXPECT_EQ(500, splitVectorKeyCount(1000, 0, 100));    // no bytes: average 1
    EXPECT_EQ(500, splitVectorKeyCount(1000, 50, 100));   // below a byte each
    // 10 / (2 * 20) truncates to 0. Zero is a valid result: it makes each distinct key after the
    // first a split point, as the test above shows.
    EXPECT_EQ(0, splitVectorKeyCount(10, 2000, 100));
}

class CheckShardingIndexTest : public CommandTest {};

TEST_F(CheckShardingIndexTest, IdKeysSkipAndMissingFieldsFail) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("test.c", fromjson("{_id: 1, x: 1}"));
    // The index stores null both for a null value and for an absent field, so the key cannot tell
    // this document from one without x. The check has to look into the document itself.
    client.insert("test.c", fromjson("{_id: 2, x: null}"));
    client.ensureIndex("test.c", fromjson("{x: 1}"));
    // The requests give min without max, which is an error for other keys. A pattern on _id
    // succeeds regardless, so it is answered before the bounds are examined.
    for (const char* idKey : {"{_id: 1}", "{_id: -1}", "{_id: 'hashed'}"}) {
        const BSONObj reply = run(BSONObjBuilder()
                                      .append("checkShardingIndex", "test.c")
                                      .append("keyPattern", fromjson(idKey))
                                      .append("min", fromjson("{_id: 1}"))
                                      .obj());
        EXPECT_TRUE(reply.getField("idskip").trueValue()) << idKey << " " << reply;
    }
    // A stored null passes.
    EXPECT_TRUE(run("{checkShardingIndex: 'test.c', keyPattern: {x: 1}}").getField("ok").trueValue());

    // Lacks x, and so is indexed under null. Null sorts below every number, which is why the later
    // range from {x: 1} to {x: 5} does not reach this document and passes.
    client.insert("test.c", fromjson("{_id: 3}"));
    unittest::LogCapture logs;
    const BSONObj missing = run("{checkShardingIndex: 'test.c', keyPattern: {x: 1}}");
    EXPECT_FALSE(missing.getField("ok").trueValue());
    EXPECT_EQ("found missing value in key { : null } for doc: { _id: 3 }", missing.getField("errmsg").str());
    EXPECT_EQ(1, logs.count("checkShardingIndex for 'test.c' failed: found missing value")) << joined(logs);
    // Outside the range the document is not looked at.
    EXPECT_TRUE(run("{checkShardingIndex: 'test.c', keyPattern: {x: 1}, min: {x: 1}, max: {x: 5}}")
                    .getField("ok")
                    .trueValue());

    // The document without x is still there. Had the second request got as far as scanning, it
    // would report the missing value and not the incomplete bounds.
    const struct {
        const char* request;
        const char* errmsg;
    } cases[] = {
        {"{checkShardingIndex: 'test.c'}", "no key pattern found in checkShardingindex"},
        {"{checkShardingIndex: 'test.c', keyPattern: {x: 1}, max: {x: 1}}",
         "either provide both min and max or leave both empty"},
        {"{checkShardingIndex: 'test.none', keyPattern: {x: 1}}", "ns not found"},
        {"{checkShardingIndex: 'test.c', keyPattern: {y: 1}}", "couldn't find valid index for shard key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.errmsg, run(c.request).getField("errmsg").str()) << c.request;
}

// Index keys carry empty field names, so names come from the pattern by position. The descending c
// keeps its MaxKey as $maxElement: a field's direction does not change how its value is shown.
TEST(ReadableIndexKey, NamesValuesAndSpellsOutTheEnds) {
    BSONObjBuilder key;
    key.append("", 5);
    key.appendMinKey("");
    key.appendMaxKey("");
    EXPECT_EQ(fromjson("{a: 5, b: {$minElement: 1}, c: {$maxElement: 1}}").toString(),
              readableIndexKey(fromjson("{a: 1, b: 1, c: -1}"), key.obj()).toString());
}

// A piece includes its lower bound and excludes its upper one. A key equal to min would make the
// first piece [0, 0) empty, one equal to max would empty the last, and the keys 20, 10 would yield
// a piece running backwards.
TEST(CheckSplitKeys, RefusesKeysThatWouldMakeEmptyOrOverlappingChunks) {
    const BSONObj min = fromjson("{x: 0}");
    const BSONObj max = fromjson("{x: 100}");
    const struct {
        std::vector<const char*> keys;
        const char* refusal;  // null: accepted
    } cases[] = {
        {{"{x: 10}"}, nullptr},
        {{"{x: 10}", "{x: 20}", "{x: 99}"}, nullptr},
        {{"{x: 0}"}, "split key { x: 0 } is not above the chunk's min { x: 0 }"},
        {{"{x: -5}"}, "split key { x: -5 } is not above the chunk's min { x: 0 }"},
        {{"{x: 100}"}, "split key { x: 100 } is not below the chunk's max { x: 100 }"},
        {{"{x: 150}"}, "split key { x: 150 } is not below the chunk's max { x: 100 }"},
        {{"{x: 20}", "{x: 10}"}, "split key { x: 10 } is not above the split key before it { x: 20 }"},
        {{"{x: 20}", "{x: 20}"}, "split key { x: 20 } is not above the split key before it { x: 20 }"},
        {{"{y: 20}"}, "split key { y: 20 } does not have the fields of the chunk's bounds { x: 0 }"},
    };
    // Each key is measured against its predecessor, not just against min: in 20, 10 the second key
    // is above 0 and would pass on that test alone. Likewise {y: 20} has a value inside the range,
    // so its field name is what gets it refused.
    for (const auto& c : cases) {
        std::vector<BSONObj> keys;
        for (const char* key : c.keys)
            keys.push_back(fromjson(key));
        const Status status = checkSplitKeys(min, max, keys);
        if (!c.refusal) {
            EXPECT_TRUE(status.isOK()) << status.toString();
        } else {
            EXPECT_EQ(ErrorCode::BadValue, status.code()) << c.refusal;
            EXPECT_EQ(c.refusal, status.reason());
        }
    }
}

// Two split keys make three pieces. Starting from 5|7 they get 5|8, 5|9 and 5|10 in key order; the
// major number and epoch stay as they were.
TEST(SplitCommitCommand, PiecesTakeTheNextMinorsAndThePreconditionTheHighestVersion) {
    const OID epoch = newEpoch();
    std::vector<SplitPiece> pieces;
    const BSONObj cmd = splitCommitCommand("test.c", fromjson("{x: 0}"), fromjson("{x: 100}"),
                                           {fromjson("{x: 10}"), fromjson("{x: 20}")}, ChunkVersion(5, 7, epoch),
                                           "shard0", &pieces);
    ASSERT_EQ(3u, pieces.size());
    const int minors[] = {8, 9, 10};
    const char* mins[] = {"{x: 0}", "{x: 10}", "{x: 20}"};
    const char* maxes[] = {"{x: 10}", "{x: 20}", "{x: 100}"};
    const std::vector<BSONElement> ops = cmd.getField("applyOps").Array();
    ASSERT_EQ(3u, ops.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(5, pieces[i].lastmod.majorNumber());
        EXPECT_EQ(minors[i], pieces[i].lastmod.minorNumber());
        EXPECT_EQ(epoch, pieces[i].lastmod.epoch());
        // The id is built from the namespace and the piece's min. The first piece keeps the min of
        // the chunk being split, hence the same id, so the upsert replaces a document stored under
        // it, while the other pieces have ids of their own.
        const std::string id = std::string("test.c-x_") + (i == 0 ? "0" : i == 1 ? "10" : "20");
        BSONObjBuilder doc;
        doc.append("_id", id);
        // One timestamp holds major and minor together; the epoch does not fit in it and travels
        // in the field after it.
        doc.appendTimestamp("lastmod", ChunkVersion(5, minors[i], epoch).combined());
        doc.append("lastmodEpoch", epoch);
        doc.append("ns", "test.c");
        doc.append("min", fromjson(mins[i]));
        doc.append("max", fromjson(maxes[i]));
        doc.append("shard", "shard0");
        const BSONObj op = ops[i].Obj();
        EXPECT_EQ("u", op.getField("op").str());
        EXPECT_TRUE(op.getField("b").boolean());
        EXPECT_EQ("config.chunks", op.getField("ns").str());
        // Comparing the text makes the order of the fields part of the expectation, as well as
        // their values.
        EXPECT_EQ(doc.obj().toString(), op.getField("o").Obj().toString());
        EXPECT_EQ(BSONObjBuilder().append("_id", id).obj().toString(), op.getField("o2").Obj().toString());
    }
    // One element in an array: the form the config servers evaluate.
    ASSERT_EQ(Array, cmd.getField("preCondition").type()) << cmd;
    // The condition names the old highest version, 5|7, not the new ones. If another commit has
    // raised the collection's version meanwhile, the top chunk no longer matches and the split
    // must not be applied.
    const std::vector<BSONElement> preconditions = cmd.getField("preCondition").Array();
    ASSERT_EQ(1u, preconditions.size());
    BSONObjBuilder expected;
    expected.append("ns", "config.chunks");
    expected.append("q", fromjson("{query: {ns: 'test.c'}, orderby: {lastmod: -1}}"));
    // Writes into the buffer of the outer builder, so it has to be closed with done() before the
    // outer object is finished. The expected result holds no lastmodEpoch: a split compares the
    // timestamp alone.
    BSONObjBuilder res(expected.subobjStart("res"));
    res.appendTimestamp("lastmod", ChunkVersion(5, 7, epoch).combined());
    res.done();
    EXPECT_EQ(expected.obj().toString(), preconditions[0].Obj().toString());
}

// The version prints as major|minor||epoch, here 3|4 followed by the id. In the summary it is
// split in two fields, and lastmod must have the Timestamp type, not that of a plain number.
TEST(SplitPiece, TextAndSummary) {
    const OID epoch = newEpoch();
    const SplitPiece piece{fromjson("{x: 1}"), fromjson("{x: 2}"), ChunkVersion(3, 4, epoch)};
    EXPECT_EQ("lastmod: 3|4||" + epoch.toString() + " min: { x: 1 } max: { x: 2 }\n", piece.toString());
    BSONObjBuilder builder;
    piece.appendSummary("left", builder);
    const BSONObj whole = builder.obj();
    const BSONObj summary = whole.getObjectField("left");
    EXPECT_EQ(fromjson("{x: 1}").toString(), summary.getObjectField("min").toString());
    EXPECT_EQ(Timestamp, summary.getField("lastmod").type());
    EXPECT_EQ(epoch, summary.getField("lastmodEpoch").oid());
}

}  // namespace
}  // namespace telvo
