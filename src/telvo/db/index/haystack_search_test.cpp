/*
 * Runs the geoSearch command end to end against a small collection and checks which documents come
 * back, in which order and with which statistics. Helpers insert located documents, build request
 * objects and unpack the reply into ids and stats, so that a test case is little more than a
 * request and its expected ids. Order matters in the comparisons because results follow the bucket
 * walk, not the distance. Exceptions pass through the run helper, and the tests for user errors
 * catch them around it.
 */
#include "telvo/db/index/haystack_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/index/haystack_access_method.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// geoSearch over the collection test.c.
class GeoSearchTest : public unittest::StageCollectionTest {
protected:
    void addHaystack(double bucketSize, const char* key = "{ pos: 'geoHaystack', type: 1 }") {
        ASSERT_TRUE(addIndex(shellDoc(key), DOC("bucketSize" << bucketSize)));
    }

    // { _id: id, pos: [ x, y ], type: type }.
    DiskLoc add(int id, double x, double y, const char* type = "r") {
        BSONArrayBuilder pair;
        pair.append(x);
        pair.append(y);
        BSONObjBuilder b;
        b.append("_id", id);
        b.appendArray("pos", pair.arr());
        // A null type leaves the field out, and the document is then indexed under null.
        if (type)
            b.append("type", type);
        return insert(b.obj());
    }

    // The command { geoSearch: "c", near: [ x, y ], maxDistance: d,
    // search: { type: type } } with the further fields.
    static BSONObj request(double x, double y, double maxDistance, const BSONObj& more = BSONObj(),
                           const char* type = "r") {
        BSONArrayBuilder near;
        near.append(x);
        near.append(y);
        BSONObjBuilder b;
        b.append("geoSearch", "c");
        b.appendArray("near", near.arr());
        b.append("maxDistance", maxDistance);
        // A null type sends an empty search document, which looks up the null key and so finds
        // documents that have no type.
        b.append("search", type ? DOC("type" << type) : BSONObj());
        // The further fields are appended, not merged, so changing a field already present takes
        // the replacing helper below.
        b.appendElements(more);
        return b.obj();
    }

    // cmd with the values of the fields that replaced also names.
    static BSONObj replacing(const BSONObj& cmd, const BSONObj& replaced) {
        // Fields keep their positions, which matters because the command reads the collection name
        // from the first one. A name found only in replaced is dropped.
        BSONObjBuilder b;
        BSONObjIterator it(cmd);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            if (replaced.hasFieldNamed(e.fieldName()))
                b.appendAs(replaced.getField(e.fieldName()), e.fieldName());
            else
                b.append(e);
        }
        return b.obj();
    }

    struct Reply {
        bool ok = false;
        std::string errmsg;
        std::vector<int> ids;  // of "results", in order
        BSONObj stats;
    };
    Reply run(const BSONObj& cmd) {
        GeoHaystackSearchCommand command;
        Reply reply;
        BSONObjBuilder result;
        // Only ok and errmsg are set when the command returns false; nothing has been added to
        // result by then, so ids stays empty.
        reply.ok = command.run("test", cmd, 0, reply.errmsg, result, false);
        const BSONObj answer = result.obj();
        BSONObjIterator it(answer.getObjectField("results"));
        while (it.hasMore())
            reply.ids.push_back(it.next().embeddedObject().getField("_id").numberInt());
        // answer is local to this helper, so the stats are copied into a buffer of their own to
        // outlive it.
        reply.stats = answer.getObjectField("stats").getOwned();
        return reply;
    }
};

TEST_F(GeoSearchTest, TheBucketsWithinTheDistanceAreSearchedAndCloseDocumentsReturned) {
    addHaystack(1);
    add(1, 10, 20);         // bucket 190_200, the centre
    add(2, 11, 20);         // 191_200, exactly 1 away
    add(3, 11, 21);         // 191_201, sqrt(2) away
    add(4, 9.5, 19.5);      // 189_199
    add(5, 12, 20);         // 192_200, outside the 9 buckets of distance 1
    add(6, 10, 20, "s");    // another kind
    add(7, 10.5, 20, nullptr);  // no kind

    struct Case {
        BSONObj cmd;
        std::vector<int> ids;
        int btreeMatches;
    };
    // btreeMatches counts the documents examined, ids the accepted ones. At distance 1 the nine
    // buckets 189 to 191 by 199 to 201 hold documents 4, 1, 2 and 3 of type r; document 3 is
    // sqrt(2) away and rejected, hence 4 matches for 3 ids. A limit of 2 ends the walk after two
    // matches, and a limit of 0 before the first bucket.
    const Case cases[] = {
        {request(10, 20, 0), {1}, 1},
        // Buckets row by row: 189_199, then 190_200, then 191_200.
        {request(10, 20, 1), {4, 1, 2}, 4},
        {request(10, 20, 1, DOC("limit" << 2)), {4, 1}, 2},
        {request(10, 20, 1, DOC("limit" << 0)), {}, 0},
        {request(10, 20, 1, DOC("limit" << -1)), {4, 1, 2}, 4},
        {request(10, 20, 1, DOC("limit" << "2")), {4, 1, 2}, 4},
        {request(10, 20, 2), {4, 1, 2, 3, 5}, 5},
        {request(10, 20, 1, BSONObj(), "s"), {6}, 1},
        // A search without the other field selects the documents without it.
        {request(10, 20, 1, BSONObj(), nullptr), {7}, 1},
    };
    for (const Case& c : cases) {
        const Reply reply = run(c.cmd);
        ASSERT_TRUE(reply.ok) << c.cmd.toString() << ": " << reply.errmsg;
        EXPECT_EQ(reply.ids, c.ids) << c.cmd.toString();
        EXPECT_EQ(reply.stats.getField("btreeMatches").numberInt(), c.btreeMatches) << c.cmd.toString();
        EXPECT_EQ(reply.stats.getField("n").numberInt(), static_cast<int>(c.ids.size())) << c.cmd.toString();
        EXPECT_EQ(reply.stats.getField("n").type(), NumberInt);
        EXPECT_EQ(reply.stats.getField("time").type(), NumberInt);
        // searchCommand counts in a long long, but a small count is expected to be stored as a
        // 32-bit number, like the other two.
        EXPECT_EQ(reply.stats.getField("btreeMatches").type(), NumberInt);
    }
}

TEST_F(GeoSearchTest, WithoutALimitAtMostFiftyDocumentsAreReturned) {
    addHaystack(1);
    // All sixty documents share bucket 185_185 and lie at the searched point, so only the limit
    // can hold any back.
    for (int id = 0; id < 60; ++id)
        add(id, 5, 5);
    const Reply reply = run(request(5, 5, 1));
    ASSERT_TRUE(reply.ok) << reply.errmsg;
    EXPECT_EQ(reply.ids.size(), 50u);
    // The scan stops as soon as the limit is reached, so the last ten index entries are not
    // counted.
    EXPECT_EQ(reply.stats.getField("btreeMatches").numberInt(), 50);
}

TEST_F(GeoSearchTest, ANegativeBucketSizeVisitsNoBucket) {
    addHaystack(-1);
    add(1, 10, 20);
    // The scale is ceil(5 / -1) = -5, so the bucket loop would run from 5 to -5 and its body is
    // not entered, although document 1 lies at the searched point. The command still succeeds,
    // with zero counts.
    const Reply reply = run(request(10, 20, 5));
    ASSERT_TRUE(reply.ok) << reply.errmsg;
    EXPECT_TRUE(reply.ids.empty());
    EXPECT_EQ(reply.stats.getField("btreeMatches").numberInt(), 0);
}

// The distance sets the number of buckets looked through, (2 * scale + 1)^2:
// one that is not a finite non-negative number has no scale, and a huge one
// stops at the buckets that hold the whole square [-180, 180].
TEST_F(GeoSearchTest, TheDistanceMustBeFiniteAndNotNegativeAndAHugeOneCoversTheSquare) {
    // With size 10 the three documents fall into buckets 36_36, 0_0 and 18_18.
    addHaystack(10);
    add(1, 180, 180);
    add(2, -180, -180);
    add(3, 0, 0);
    const double inf = std::numeric_limits<double>::infinity();
    // The value -1e-300 would round up to a scale of zero and search one bucket, so it is the sign
    // of the distance itself that must be tested.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -1.0, -1e-300}) {
        const auto thrown = unittest::thrownException([&] { run(request(0, 0, bad)); });
        ASSERT_TRUE(thrown) << bad;
        EXPECT_EQ(thrown->code, ErrorCode::BadValue) << bad;
        EXPECT_EQ(thrown->message, "maxDistance must be a finite number that is not negative") << bad;
    }
    // The scale is capped at 360 / 10 = 36. From the centre bucket 36_36 the walk covers 0 to 72
    // on both axes and meets the documents in ascending bucket order, the farthest first: 2, 3, 1.
    for (double huge : {1e300, std::numeric_limits<double>::max(), 1e10}) {
        const Reply reply = run(request(180, 180, huge));
        ASSERT_TRUE(reply.ok) << reply.errmsg;
        EXPECT_EQ(reply.ids, (std::vector<int>{2, 3, 1})) << huge;
    }
}

TEST_F(GeoSearchTest, RequestsThatNameNoSingleHaystackIndexAreAnsweredWithAMessage) {

    // Nothing has been inserted yet, so the collection does not exist; the add below creates it.
    Reply reply = run(request(0, 0, 1));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.errmsg, "can't find ns");
    add(1, 0, 0);
    EXPECT_EQ(run(replacing(request(0, 0, 1), DOC("geoSearch" << "nosuch"))).errmsg, "can't find ns");
    // A number in the first field names no collection and gives the same answer as an unknown
    // name.
    EXPECT_EQ(run(replacing(request(0, 0, 1), DOC("geoSearch" << 5))).errmsg, "can't find ns");

    reply = run(request(0, 0, 1));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.errmsg, "no geoSearch index");

    addHaystack(1);
    ASSERT_TRUE(run(request(0, 0, 1)).ok);
    // The second index shares pos but has another other field. The request that succeeded a moment
    // ago is now refused, whichever field its search names.
    addHaystack(2, "{ pos: 'geoHaystack', kind: 1 }");
    reply = run(request(0, 0, 1));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.errmsg, "more than 1 geosearch index");
}

TEST_F(GeoSearchTest, BadRequestFieldsAreUserErrors) {
    addHaystack(1);
    // Each case changes one field of a valid request, so the error can come only from that field.
    const BSONObj good = request(0, 0, 1);
    const auto with = [&](const BSONObj& replaced) { return replacing(good, replaced); };
    struct Case {
        BSONObj cmd;
        int code;
        const char* message;
    };
    // The first three are refused by the command itself. The last two pass its check, since near
    // is an array or a document, and fail in searchCommand when its two numbers are read.
    const Case cases[] = {
        {with(DOC("near" << 5)), 13318, "near needs to be an array"},
        {with(DOC("maxDistance" << "1")), 13319, "maxDistance needs a number"},
        {with(shellDoc("{ search: [ 'r' ] }")), 13320, "search needs to be an object"},
        {with(shellDoc("{ near: [ 1, 'a' ] }")), 16776, "geo field is not a number"},
        {with(shellDoc("{ near: { x: 1 } }")), 16776, "geo field is not a number"},
    };
    for (const Case& c : cases) {
        const auto thrown = unittest::thrownException([&] { run(c.cmd); });
        ASSERT_TRUE(thrown) << c.cmd.toString();
        EXPECT_EQ(thrown->code, c.code) << c.cmd.toString();
        EXPECT_EQ(thrown->message, c.message) << c.cmd.toString();
    }
}

}  // namespace
}  // namespace telvo
