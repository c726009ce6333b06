/*
 * Exercises LiteParsedQuery through its public functions, with most documents written as JSON text
 * and read by fromjson. The local parseMessage builds a QueryMessage for the wrapped form, while
 * the explicit form and the static helpers are called directly. Documents are compared by their
 * toString text, and many failures by their exact reason, so rewording a reason in the parser
 * breaks tests here. Table-driven cases name the failing input through SCOPED_TRACE or a streamed
 * value.
 */
#include "telvo/db/query/lite_parsed_query.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"

namespace telvo {
namespace {

// A query message on "db.c" with skip 0 and count 0 unless the case says.
struct MessageCase {
    const char* query;
    const char* fields;
    // Compared with the whole reason, not a part of it, so each case also shows which check
    // answered.
    const char* error;  // null: accepted
};

// Puts both JSON texts into a message and calls the make overload for messages. Skip and count
// come last with defaults because few tests set them.
Status parseMessage(const char* query, const char* fields, std::unique_ptr<LiteParsedQuery>* out,
                    int ntoskip = 0, int ntoreturn = 0) {
    QueryMessage qm;
    qm.ns = "db.c";
    qm.ntoskip = ntoskip;
    qm.ntoreturn = ntoreturn;
    qm.query = fromjson(query);
    qm.fields = fromjson(fields);
    return LiteParsedQuery::make(qm, out);
}

TEST(LiteParsedQueryTest, WrappedRequestsAreCheckedInOrder) {
    // Several cases sit on either side of a limit: nine order pairs pass and ten fail, and
    // 2147483647 passes while 2147483648 fails. Others show leniency: 1.9 truncates to the valid
    // direction 1, [{}] ends the order list at once and leaves no sort, and $min without $max is
    // not compared with anything.
    const MessageCase cases[] = {
        {"{$query: {}, orderby: {a: 2}}", "{}", "bad sort specification"},
        {"{$query: {}, $orderby: {a: 1.9}}", "{}", nullptr},
        {"{$query: {}, $orderby: 5}", "{}", "sort must be object or array"},
        {"{$query: {}, $orderby: [{a: 'x'}]}", "{}", "bad order array [2]"},
        {"{$query: {}, $orderby: [{}]}", "{}", nullptr},
        {"{$query: {}, $orderby: [{a:1},{b:1},{c:1},{d:1},{e:1},{f:1},{g:1},{h:1},{i:1},{j:1}]}",
         "{}", "too many ordering elements"},
        {"{$query: {}, $orderby: [{a:1},{b:1},{c:1},{d:1},{e:1},{f:1},{g:1},{h:1},{i:1}]}", "{}",
         nullptr},
        {"{$query: {}, $min: 5}", "{}", "$min must be a BSONObj"},
        {"{$query: {}, $max: 5}", "{}", "$max must be a BSONObj"},
        {"{$query: {}, $min: {a: 1}, $max: {a: 5, b: 1}}", "{}",
         "min and max must have the same field names"},
        {"{$query: {}, $min: {a: 1}}", "{}", nullptr},
        {"{$query: {}, $snapshot: true, $orderby: {a: 1}}", "{}",
         "E12001 can't use sort with $snapshot"},
        {"{$query: {}, $snapshot: true, $hint: 'a_1'}", "{}",
         "E12002 can't use hint with $snapshot"},
        {"{$query: {}, $maxTimeMS: 2147483647}", "{}", nullptr},
        {"{$query: {}, $maxTimeMS: 2147483648}", "{}", "$maxTimeMS is out of range"},
        {"{$query: {}, $maxTimeMS: -1}", "{}", "$maxTimeMS is out of range"},
        {"{$query: {}, $maxTimeMS: 1.5}", "{}", "$maxTimeMS has non-integral value"},
        {"{$query: {}, $maxTimeMS: '10'}", "{}", "$maxTimeMS must be a number"},
        {"{$query: {}, $orderby: {s: {$meta: 'textScore'}}}", "{s: {$meta: 'textScore'}}", nullptr},
        {"{$query: {}, $orderby: {s: {$meta: 'textScore'}}}", "{}",
         "must have $meta projection for all $meta sort keys"},
        {"{$query: {}, $orderby: {s: 1}}", "{s: {$meta: 'textScore'}}",
         "can't have a non-$meta sort on a $meta projection"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.query);
        // Declared inside the loop so that each case starts from null; otherwise a record from an
        // earlier case would defeat the null check on failure.
        std::unique_ptr<LiteParsedQuery> lpq;
        Status status = parseMessage(c.query, c.fields, &lpq);
        if (c.error == nullptr) {
            EXPECT_TRUE(status.isOK()) << status.toString();
            EXPECT_NE(lpq, nullptr);
        } else {
            EXPECT_EQ(status.code(), ErrorCode::BadValue);
            EXPECT_EQ(status.reason(), c.error);
            EXPECT_EQ(lpq, nullptr);
        }
    }
}

TEST(LiteParsedQueryTest, WrapperOptionsFillTheRecord) {
    std::unique_ptr<LiteParsedQuery> lpq;
    // "query" holds a number, so the parser falls back to "$query" for the filter. The trailing 3
    // and -5 are the skip and the count.
    ASSERT_TRUE(parseMessage("{query: 5, $query: {a: 1}, $orderby: {b: 1.9, c: -1.5}, "
                             "$hint: 'a_1', $explain: 1, $maxScan: 7.9, $returnKey: true, "
                             "$showDiskLoc: true, $readPreference: 'x', $maxTimeMS: 10}",
                             "{a: 1}", &lpq, 3, -5)
                    .isOK());
    EXPECT_EQ(lpq->getFilter().toString(), fromjson("{a: 1}").toString());
    // The string hint comes back as a document under its own option name.
    EXPECT_EQ(lpq->getHint().toString(), fromjson("{$hint: 'a_1'}").toString());
    // Directions are stored truncated: 1.9 as 1 and -1.5 as -1.
    EXPECT_EQ(lpq->getSort().toString(), fromjson("{b: 1, c: -1}").toString());
    // The client's field stays first, and the two added fields follow in the order their options
    // appear in the request.
    EXPECT_EQ(lpq->getProj().toString(),
              fromjson("{a: 1, $$: {$meta: 'indexKey'}, $diskLoc: {$meta: 'diskloc'}}").toString());
    EXPECT_EQ(lpq->getSkip(), 3);
    // The count of -5 is split into the magnitude 5 and a false wantMore.
    EXPECT_EQ(lpq->getNumToReturn(), 5);
    EXPECT_FALSE(lpq->wantMore());
    EXPECT_TRUE(lpq->isExplain());
    EXPECT_TRUE(lpq->returnKey());
    // The value 'x' is no meaningful document, yet the flag is set, since only the presence of the
    // field counts.
    EXPECT_TRUE(lpq->hasReadPref());
    EXPECT_EQ(lpq->getMaxScan(), 7);
    EXPECT_EQ(lpq->getMaxTimeMS(), 10);
    EXPECT_EQ(lpq->getNs(), "db.c");
}

TEST(LiteParsedQueryTest, UnwrappedMessageIsTheFilterWhole) {
    std::unique_ptr<LiteParsedQuery> lpq;
    // Neither "query" nor "$query" is present, so "$orderby" is an ordinary filter field. Its
    // direction of 2 would be refused as a sort, but it is never read as one.
    ASSERT_TRUE(parseMessage("{a: 1, $orderby: {a: 2}}", "{}", &lpq).isOK());
    EXPECT_EQ(lpq->getFilter().toString(), fromjson("{a: 1, $orderby: {a: 2}}").toString());
    EXPECT_TRUE(lpq->getSort().isEmpty());

    // The same pointer is reused, and success replaces the earlier record. A hint given as a
    // document is held as it stands, unlike the string hint above.
    ASSERT_TRUE(parseMessage("{$query: {}, $hint: {a: 1}}", "{}", &lpq).isOK());
    EXPECT_EQ(lpq->getHint().toString(), fromjson("{a: 1}").toString());
}

TEST(LiteParsedQueryTest, NegativeSkipFails) {
    std::unique_ptr<LiteParsedQuery> lpq;
    // The -1 is the skip. Both documents are empty, so nothing else in the request could fail.
    Status status = parseMessage("{}", "{}", &lpq, -1);
    EXPECT_EQ(status.reason(), "bad skip value in query");
}

TEST(LiteParsedQueryTest, ExplicitFormSkipsTheSnapshotChecks) {
    std::unique_ptr<LiteParsedQuery> lpq;
    // A snapshot together with a sort is refused in the wrapped form but passes here, and "$query"
    // stays inside the filter instead of being unwrapped.
    ASSERT_TRUE(LiteParsedQuery::make("db.c", 0, 0, 0, fromjson("{$query: {a: 1}}"), BSONObj(),
                                      fromjson("{a: -1}"), BSONObj(), BSONObj(), BSONObj(), true,
                                      &lpq)
                    .isOK());
    EXPECT_TRUE(lpq->isSnapshot());
    EXPECT_EQ(lpq->getFilter().toString(), fromjson("{$query: {a: 1}}").toString());
    EXPECT_EQ(lpq->getSort().toString(), fromjson("{a: -1}").toString());
}

// Each part of a sort or projection path becomes a nested node of what is
// built from it: a path of more parts than the reader takes is refused.
TEST(LiteParsedQueryTest, SortAndProjectionPathsHaveAtMost200Parts) {
    // 200 and 201 pin the limit from both sides; 100000 shows that a far longer path also gets an
    // ordinary error status.
    const struct {
        int parts;
        bool accepted;
    } cases[] = {{1, true}, {200, true}, {201, false}, {100000, false}};
    for (const auto& c : cases) {
        BSONObjBuilder fields;
        // The value 1 is a valid sort direction, so path length is the only thing that can make
        // the sort fail.
        fields.append(bson_test::repeatedPath("a", c.parts), 1);
        const BSONObj pattern = fields.obj();
        std::unique_ptr<LiteParsedQuery> lpq;
        // The two calls differ only in where the pattern goes: the sort argument here, the
        // projection argument, one place earlier, in the next call.
        const Status sorted = LiteParsedQuery::make("db.c", 0, 0, 0, BSONObj(), BSONObj(), pattern, BSONObj(),
                                                    BSONObj(), BSONObj(), false, &lpq);
        const Status projected = LiteParsedQuery::make("db.c", 0, 0, 0, BSONObj(), pattern, BSONObj(),
                                                       BSONObj(), BSONObj(), BSONObj(), false, &lpq);
        EXPECT_EQ(c.accepted, sorted.isOK()) << c.parts;
        EXPECT_EQ(c.accepted, projected.isOK()) << c.parts;
        if (!c.accepted) {
            EXPECT_EQ(ErrorCode::BadValue, sorted.code());
            EXPECT_EQ("sort field paths have at most 200 parts", sorted.reason());
            EXPECT_EQ("projection field paths have at most 200 parts", projected.reason());
        }
    }
}

// Each input goes through both functions, including the invalid ones, because normalizeSortOrder
// must give a result without prior validation. For {a: -0.5} truncation gives 0, which is not a
// valid direction, yet normalizes to 1.
TEST(LiteParsedQueryTest, SortOrders) {
    struct Case {
        const char* sort;
        bool valid;
        const char* normalized;
    } cases[] = {
        {"{a: 1, b: -1}", true, "{a: 1, b: -1}"},
        {"{a: 1.5}", true, "{a: 1}"},
        {"{a: -0.5}", false, "{a: 1}"},
        {"{a: 2}", false, "{a: 1}"},
        {"{a: 'x'}", false, "{a: 1}"},
        {"{a: 1, loc: '2d'}", false, "{a: 1, loc: 1}"},
        {"{s: {$meta: 'textScore'}}", true, "{s: {$meta: 'textScore'}}"},
        {"{}", true, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort);
        const BSONObj sort = fromjson(c.sort);
        EXPECT_EQ(LiteParsedQuery::isValidSortOrder(sort), c.valid);
        EXPECT_EQ(LiteParsedQuery::normalizeSortOrder(sort).toString(),
                  fromjson(c.normalized).toString());
    }
}

TEST(LiteParsedQueryTest, MetaTests) {
    // The last three rows are near misses: an extra field beside $meta, the right document inside
    // an array, and a $meta value that is not a string.
    struct Case {
        const char* doc;
        bool textScore;
        bool diskLoc;
    } cases[] = {
        {"{x: {$meta: 'textScore'}}", true, false},
        {"{x: {$meta: 'diskloc'}}", false, true},
        {"{x: {$meta: 'textScore', y: 1}}", false, false},
        {"{x: [{$meta: 'textScore'}]}", false, false},
        {"{x: {$meta: 1}}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        // Kept in a named local because firstElement refers into the document's buffer, which must
        // outlive both checks.
        const BSONObj doc = fromjson(c.doc);
        EXPECT_EQ(LiteParsedQuery::isTextScoreMeta(doc.firstElement()), c.textScore);
        EXPECT_EQ(LiteParsedQuery::isDiskLocMeta(doc.firstElement()), c.diskLoc);
    }
}

TEST(LiteParsedQueryTest, MaxTimeMSOfACommand) {
    // A missing field gives 0 and is not an error.
    EXPECT_EQ(LiteParsedQuery::parseMaxTimeMSCommand(fromjson("{}")).getValue(), 0);
    EXPECT_EQ(LiteParsedQuery::parseMaxTimeMSCommand(fromjson("{maxTimeMS: 5}")).getValue(), 5);
    // A boolean is refused by type rather than read as 1, and the reason names the field as the
    // command spells it, without "$".
    EXPECT_EQ(LiteParsedQuery::parseMaxTimeMSCommand(fromjson("{maxTimeMS: true}")).getStatus().reason(),
              "maxTimeMS must be a number");
    // NaN is a number and truncates to 0, so it passes the type and range tests and is stopped
    // only by the test for a fraction.
    EXPECT_EQ(LiteParsedQuery::parseMaxTimeMSQuery(fromjson("{$maxTimeMS: NaN}")).getStatus().reason(),
              "$maxTimeMS has non-integral value");
}

}  // namespace
}  // namespace telvo
