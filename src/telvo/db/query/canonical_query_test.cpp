/*
 * Tests canonicalization from three sides: written queries with the exact shape key, tree or error
 * expected; hand-built trees given straight to isValid; and differential runs that hold one road
 * against another. The differential helpers build on each other: expectSameRecord compares the
 * lite-parsed settings, expectSameCanonicalQuery adds the tree and key, and
 * expectDirectRoadIsTheFullParse feeds it both roads for one filter. The generated tests draw
 * their filters from appendGeneratedValue with fixed seeds, so a failing round comes back on the
 * next run. Counters of accepted, fast and declined cases keep a loop from passing without having
 * reached the road it is meant to test.
 */
#include "telvo/db/query/canonical_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_tree.h"
#include "telvo/db/query/lite_parsed_query.h"

namespace telvo {
namespace {

// A failure is recorded here without ending the test, and the result is then null. Callers that
// read the query therefore check it with ASSERT_NE first.
std::unique_ptr<CanonicalQuery> canonicalize(const char* query, const char* sort = "{}",
                                             const char* proj = "{}") {
    std::unique_ptr<CanonicalQuery> cq;
    Status status = CanonicalQuery::canonicalize("db.c", fromjson(query), fromjson(sort),
                                                 fromjson(proj), &cq);
    EXPECT_TRUE(status.isOK()) << query << ": " << status.toString();
    return cq;
}

// Gives an empty key when canonicalization failed. An EXPECT_NE between two keys could still hold
// then, but the helper has already marked the test as failed.
std::string cacheKeyOf(const char* query, const char* sort = "{}", const char* proj = "{}") {
    std::unique_ptr<CanonicalQuery> cq = canonicalize(query, sort, proj);
    return cq ? cq->getPlanCacheKey() : std::string();
}

// The expected tree of a canonical query, written as the same query in
// normal form: parsed alone, its tree prints the same.
std::string treeText(const CanonicalQuery& cq) {
    return cq.root()->toString();
}

// A key writes each node as a two-letter kind, its path and a comma, then any children in
// brackets. An AND has no path, so {b: 1, a: 1} becomes "an," followed by "[eqa,eqb,]". The $gt
// row shows that kind is compared before path: "eqb" precedes "gta" although a comes before b. The
// $nor row shows that flattening does not reach below a NOR, where the one-child AND stays, while
// sorting does: the inner "an" moves ahead of "eqa".
TEST(CanonicalQueryTest, NormalizesAndSortsTheTree) {
    struct Case {
        const char* query;
        const char* expectedKey;
    } cases[] = {
        {"{$and: [{a: 1}, {$and: [{b: 1}, {c: 1}]}]}", "an,[eqa,eqb,eqc,]"},
        {"{$or: [{a: 1}]}", "eqa,"},
        {"{a: 1}", "eqa,"},
        {"{b: 1, a: 1}", "an,[eqa,eqb,]"},
        {"{a: {$gt: 1}, b: 1}", "an,[eqb,gta,]"},
        {"{$nor: [{$and: [{a: 1}, {$and: [{b: 1}]}]}]}", "nr,[an,[an,[eqb,]eqa,]]"},
        {"{$or: [{b: 1}, {$or: [{a: 1}, {c: 1}]}]}", "or,[eqa,eqb,eqc,]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(cacheKeyOf(c.query), c.expectedKey);
    }
    // Constants take no part: these share one shape.
    EXPECT_EQ(cacheKeyOf("{b: 1, a: 1}"), cacheKeyOf("{a: 2, b: 3}"));

    // The names are given in the order c, b, a and across two levels, so the order a, b, c at one
    // level needs both the flattening and the sort.
    std::unique_ptr<CanonicalQuery> cq = canonicalize("{$and: [{c: 1}, {$and: [{b: 1}, {a: 1}]}]}");
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(cq->root()->matchType(), MatchExpression::AND);
    ASSERT_EQ(cq->root()->numChildren(), 3u);
    EXPECT_EQ(cq->root()->getChild(0)->path(), "a");
    EXPECT_EQ(cq->root()->getChild(1)->path(), "b");
    EXPECT_EQ(cq->root()->getChild(2)->path(), "c");
}

// After the tree come the sort entries, "a" or "d" and then the field, and after them the
// projection entries, "p", the value, a comma and the field. So sort {c: -1} adds "dc," and
// projection {a: 1} adds "p1,a,". An empty filter is an AND without children and gives "an," with
// no brackets.
TEST(CanonicalQueryTest, SortAndProjectionJoinTheKey) {
    EXPECT_EQ(cacheKeyOf("{a: 1, b: {$gt: 5}}", "{c: -1}", "{a: 1}"), "an,[eqa,gtb,]dc,p1,a,");
    EXPECT_EQ(cacheKeyOf("{}", "{a: 1, b: -1}"), "an,aa,db,");
    // A $meta sort is written as "ts," without its field name, while a $meta projection puts the
    // text of its value where a plain one has 1 or 0, followed by the field.
    EXPECT_EQ(cacheKeyOf("{}", "{s: {$meta: 'textScore'}}", "{s: {$meta: 'textScore'}}"),
              "an,ts,p{ $meta: \"textScore\" },s,");
    EXPECT_EQ(cacheKeyOf("{}", "{}", "{a: 0}"), "an,p0,a,");
}

// The key is made when first asked for; threads that ask at once all get
// the one key, the same as a later ask.
TEST(CanonicalQueryTest, ThreadsAskingForTheKeyAtOnceGetTheOneKey) {
    // The key must not be asked for before the threads start, or the first use would no longer be
    // contended.
    std::unique_ptr<CanonicalQuery> cq = canonicalize("{a: 1, b: {$gt: 5}}", "{c: -1}", "{a: 1}");
    ASSERT_NE(cq, nullptr);
    constexpr int kThreads = 8;
    // Sized before the threads start: each thread writes only its own slot, so the vectors never
    // grow under them and need no lock.
    std::vector<const PlanCacheKey*> seen(kThreads, nullptr);
    std::vector<std::string> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i while earlier threads
        // run; the rest is captured by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            seen[i] = &cq->getPlanCacheKey();
            keys[i] = *seen[i];
        });
    }
    // The joins must come before the slots are read: they make each thread's writes visible here.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // Addresses are compared as well as text, so a second key with equal content would fail. A
        // caller may keep the reference for as long as the query lives.
        EXPECT_EQ(seen[i], &cq->getPlanCacheKey());
        EXPECT_EQ(keys[i], "an,[eqa,gtb,]dc,p1,a,");
    }
}

// Paths are written so that where one ends is never in doubt: the shapes
// below differ, so a plan cached or a filter set for one never applies to
// the other.
TEST(CanonicalQueryTest, ShapeKeysOfDifferentShapesDiffer) {
    // Each pair aims at one way for two keys to run together. Without an end mark after the path,
    // the first pair would both read "eqaeqbeqc" inside the AND: a and beqc on one side, aeqb and
    // c on the other. The next two put the comma and the backslash into field names. The $nor pair
    // needs the brackets, which tell a child of the $nor from its sibling.
    const char* pairs[][2] = {
        {"{a: 1, beqc: 1}", "{aeqb: 1, c: 1}"},
        {"{'a,eqb': 1}", "{a: 1, b: 1}"},
        {"{'a\\\\': 1, b: 1}", "{'a\\\\,eqb': 1}"},
        {"{$nor: [{a: 1}], b: 1, c: 1}", "{$nor: [{a: 1}, {b: 1}], c: 1}"},
        {"{ad: 1}", "{a: 1}"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair[0]) + " vs " + pair[1]);
        EXPECT_NE(cacheKeyOf(pair[0]), cacheKeyOf(pair[1]));
    }
    // A path that ends like a sort entry stays apart from the sort.
    EXPECT_NE(cacheKeyOf("{ad: 1}"), cacheKeyOf("{a: 1}", "{'': -1}"));
    // The same question where the sort meets the projection: sorting by a and projecting b gives
    // "an,aa,p1,b,", while sorting by a field named ap1 gives "an,aap1,".
    EXPECT_NE(cacheKeyOf("{}", "{a: 1}", "{b: 1}"), cacheKeyOf("{}", "{'ap1': 1}"));
}

// A node of a kind the query parser makes only through its hooks ($text,
// geo-near), for the validity rules.
class KindOnlyNode : public MatchExpression {
public:
    explicit KindOnlyNode(MatchType type) : MatchExpression(type) {}
    std::unique_ptr<MatchExpression> shallowClone() const override {
        return std::make_unique<KindOnlyNode>(matchType());
    }
    // Equality goes by kind alone, as the node carries no path and no value.
    bool equivalent(const MatchExpression* other) const override {
        return other->matchType() == matchType();
    }
    // The answer is fixed because the trees made of these nodes go only to isValid; no document is
    // matched against them here.
    bool matches(MatchableDocument*, MatchDetails* = nullptr) const override {
        return true;
    }
    bool matchesSingleElement(const BSONElement&) const override {
        return true;
    }
    void debugString(StringBuilder& debug, int) const override {
        debug << "kind\n";
    }
};

std::unique_ptr<MatchExpression> node(MatchExpression::MatchType type) {
    return std::make_unique<KindOnlyNode>(type);
}

// Builds a list node of one or two children and takes ownership of both. Leaving out the second
// gives a one-child list, which normalization would replace if it were an AND or OR; these trees
// never pass through it.
template <class List>
std::unique_ptr<MatchExpression> list(std::unique_ptr<MatchExpression> a,
                                      std::unique_ptr<MatchExpression> b = nullptr) {
    auto result = std::make_unique<List>();
    result->add(std::move(a));
    if (b)
        result->add(std::move(b));
    return result;
}

// The trees skip parsing and normalization, so each row meets isValid exactly as written. The
// requests have empty filters; only their sort, hint and snapshot settings matter to the rules.
TEST(CanonicalQueryTest, ValidityChecks) {
    using ME = MatchExpression;
    // One request per setting that $text refuses, and a plain one. They are declared before the
    // table because its rows borrow them by raw pointer.
    std::unique_ptr<LiteParsedQuery> plain;
    std::unique_ptr<LiteParsedQuery> naturalSort;
    std::unique_ptr<LiteParsedQuery> hinted;
    std::unique_ptr<LiteParsedQuery> snapshot;
    const BSONObj none;
    // LiteParsedQuery::make takes the projection before the sort, the other way round from
    // CanonicalQuery::canonicalize. Swapping the two compiles, since both are BSONObj.
    ASSERT_TRUE(LiteParsedQuery::make("db.c", 0, 0, 0, none, none, none, none, none, none, false,
                                      &plain).isOK());
    ASSERT_TRUE(LiteParsedQuery::make("db.c", 0, 0, 0, none, none, fromjson("{$natural: 1}"), none,
                                      none, none, false, &naturalSort).isOK());
    ASSERT_TRUE(LiteParsedQuery::make("db.c", 0, 0, 0, none, none, none, fromjson("{a: 1}"), none,
                                      none, false, &hinted).isOK());
    ASSERT_TRUE(LiteParsedQuery::make("db.c", 0, 0, 0, none, none, none, none, none, none, true,
                                      &snapshot).isOK());

    struct Case {
        std::unique_ptr<MatchExpression> tree;
        const LiteParsedQuery* parsed;
        const char* error;  // null: valid
    };
    // The valid rows mark the edges of the rules: a geoNear counts as top level both as the root
    // and as a direct child of a root AND, but not under an OR; a $text may stand under an OR; and
    // a $natural sort is refused only together with $text.
    Case cases[] = {
        {list<AndMatchExpression>(node(ME::TEXT), node(ME::TEXT)), plain.get(),
         "Too many text expressions"},
        {list<NorMatchExpression>(node(ME::TEXT)), plain.get(), "text expression not allowed in nor"},
        {list<AndMatchExpression>(node(ME::GEO_NEAR), node(ME::GEO_NEAR)), plain.get(),
         "Too many geoNear expressions"},
        {list<OrMatchExpression>(node(ME::EQ), node(ME::GEO_NEAR)), plain.get(),
         "geoNear must be top-level expr"},
        {list<AndMatchExpression>(node(ME::EQ), node(ME::GEO_NEAR)), plain.get(), nullptr},
        {node(ME::GEO_NEAR), plain.get(), nullptr},
        {list<AndMatchExpression>(node(ME::TEXT), node(ME::GEO_NEAR)), plain.get(),
         "text and geoNear not allowed in same query"},
        {node(ME::TEXT), naturalSort.get(), "text expression not allowed with $natural sort order"},
        {node(ME::EQ), naturalSort.get(), nullptr},
        {node(ME::TEXT), hinted.get(), "text and hint not allowed in same query"},
        {node(ME::TEXT), snapshot.get(), "text and snapshot not allowed in same query"},
        {list<OrMatchExpression>(node(ME::TEXT), node(ME::EQ)), plain.get(), nullptr},
    };
    // The rows are taken by reference because each owns its tree through a unique_ptr and cannot
    // be copied.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "valid");
        Status status = CanonicalQuery::isValid(c.tree.get(), *c.parsed);
        if (c.error) {
            EXPECT_EQ(status.code(), ErrorCode::BadValue);
            EXPECT_EQ(status.reason(), c.error);
        } else {
            EXPECT_TRUE(status.isOK()) << status.toString();
        }
    }
}

// The rows fail at different stages: an unknown operator in the filter, a projection that mixes
// inclusion and exclusion, and a positional projection on b that the filter on a does not support.
// A null error leaves the wording unchecked and asks only for a failure.
TEST(CanonicalQueryTest, FailuresLeaveNothing) {
    struct Case {
        const char* query;
        const char* proj;
        const char* error;
    } cases[] = {
        {"{a: {$bogus: 1}}", "{}", nullptr},
        {"{a: 1}", "{a: 1, b: 0}", "Projection cannot have a mix of inclusion and exclusion."},
        {"{a: 1}", "{'b.$': 1}", "Positional projection 'b.$' does not match the query document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A fresh null pointer for each row, so that a query stored on the failing road would show
        // up in the check below.
        std::unique_ptr<CanonicalQuery> cq;
        Status status = CanonicalQuery::canonicalize("db.c", fromjson(c.query), BSONObj(),
                                                     fromjson(c.proj), &cq);
        EXPECT_FALSE(status.isOK());
        if (c.error) {
            EXPECT_EQ(status.reason(), c.error);
        }
        EXPECT_EQ(cq, nullptr);
    }
    std::unique_ptr<CanonicalQuery> cq;
    // A negative skip is refused even with an empty filter.
    EXPECT_FALSE(CanonicalQuery::canonicalize("db.c", BSONObj(), -1, 0, &cq).isOK());
    EXPECT_EQ(cq, nullptr);
}

TEST(CanonicalQueryTest, ProjectionIsParsedOnlyWhenGiven) {
    std::unique_ptr<CanonicalQuery> cq = canonicalize("{a: 1}");
    ASSERT_NE(cq, nullptr);
    // The helper passes an empty document as the projection, and that counts as no projection at
    // all.
    EXPECT_EQ(cq->getProj(), nullptr);
    cq = canonicalize("{a: 1}", "{}", "{a: 1}");
    ASSERT_NE(cq, nullptr);
    ASSERT_NE(cq->getProj(), nullptr);
    EXPECT_FALSE(cq->getProj()->needsWholeDocument());
}

TEST(CanonicalQueryTest, ToStringAndMessageForm) {
    std::unique_ptr<CanonicalQuery> cq = canonicalize("{a: 1}", "{b: -1}", "{a: 1}");
    ASSERT_NE(cq, nullptr);
    // No newline stands between the tree and "Sort:" because the tree's text ends with its own.
    EXPECT_EQ(cq->toString(), "ns=db.c limit=0 skip=0\nTree: " + treeText(*cq) +
                                  "Sort: { b: -1 }\nProj: { a: 1 }\n");

    QueryMessage qm;
    qm.ns = "db.c";
    qm.ntoskip = 2;
    // A negative count asks for a limit of its absolute value, so -3 shows as limit=3 below.
    qm.ntoreturn = -3;
    qm.query = fromjson("{$query: {x: 1}, $orderby: {y: 1}}");
    // The pointer still holds the query of the first half; success replaces it.
    ASSERT_TRUE(CanonicalQuery::canonicalize(qm, &cq).isOK());
    // The key comes from the unwrapped parts: "eqx," from $query and "ay," from $orderby, with
    // nothing for the wrapper itself.
    EXPECT_EQ(cq->getPlanCacheKey(), "eqx,ay,");
    EXPECT_EQ(cq->getQueryObj().toString(), fromjson("{x: 1}").toString());
    // Only the first line is compared: "ns=db.c limit=3 skip=2" is 22 characters and the newline
    // makes 23.
    EXPECT_EQ(cq->toString().substr(0, 23), "ns=db.c limit=3 skip=2\n");
}

// Whether a query is a simple _id query, and whether it is its _id
// equality alone, which reads as the key as it stands.
TEST(CanonicalQueryTest, SimpleIdQueries) {
    // The two properties are independent. A modifier such as $isolated keeps a query simple but
    // not alone, while {_id: {$gt: 5}} is alone but not simple, because being alone depends on the
    // name and the size and never on the value. For a 32-bit integer _id the element takes 9
    // bytes, which with the 5 of an empty document makes 14; any further element makes the
    // document larger. One modifier is accepted beside the _id, two are not.
    struct Case {
        const char* query;
        bool simple;
        bool alone;
        // isIdEqualityToSimpleValue: both of the others.
        bool equalityToSimple;
    } cases[] = {
        {"{_id: 5}", true, true, true},
        {"{_id: 5, $isolated: 1}", true, false, false},
        {"{$atomic: 1, _id: 5}", true, false, false},
        {"{_id: {$gt: 5}}", false, true, false},
        {"{_id: {a: 1}}", true, true, true},
        {"{_id: {}}", true, true, true},
        {"{_id: 5, a: 1}", false, false, false},
        {"{_id: 5, $atomic: 1, $isolated: 1}", false, false, false},
        {"{$isolated: 1}", false, false, false},
        {"{_id: [1]}", false, true, false},
        {"{_id: null}", false, true, false},
        {"{_id: /x/}", false, true, false},
        {"{}", false, false, false},
        {"{_id: 'x'}", true, true, true},
        {"{_i: 5}", false, false, false},
        {"{_idx: 5}", false, false, false},
        {"{_Id: 5}", false, false, false},
        {"{id: 5}", false, false, false},
        {"{'': 5}", false, false, false},
        {"{_i: 5, $isolated: 1}", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const BSONObj query = fromjson(c.query);
        EXPECT_EQ(CanonicalQuery::isSimpleIdQuery(query), c.simple);
        EXPECT_EQ(CanonicalQuery::isIdEqualityAlone(query), c.alone);
        EXPECT_EQ(CanonicalQuery::isIdEqualityToSimpleValue(query), c.equalityToSimple);
    }
}

// Every setting of the record a canonical query parses in place, beside the
// record LiteParsedQuery::make gives for the same request.
void expectSameRecord(const LiteParsedQuery& held, const LiteParsedQuery& made) {
    EXPECT_EQ(held.getNs(), made.getNs());
    EXPECT_EQ(held.getSkip(), made.getSkip());
    EXPECT_EQ(held.getNumToReturn(), made.getNumToReturn());
    // The documents are compared byte for byte, so a change of number type or field order counts
    // as a difference even where the values would compare equal.
    EXPECT_TRUE(held.getFilter().binaryEqual(made.getFilter()));
    EXPECT_TRUE(held.getSort().binaryEqual(made.getSort()));
    EXPECT_TRUE(held.getProj().binaryEqual(made.getProj()));
    EXPECT_TRUE(held.getHint().binaryEqual(made.getHint()));
    EXPECT_TRUE(held.getMin().binaryEqual(made.getMin()));
    EXPECT_TRUE(held.getMax().binaryEqual(made.getMax()));
    EXPECT_EQ(held.getOptions(), made.getOptions());
    EXPECT_EQ(held.wantMore(), made.wantMore());
    EXPECT_EQ(held.isExplain(), made.isExplain());
    EXPECT_EQ(held.isSnapshot(), made.isSnapshot());
    EXPECT_EQ(held.returnKey(), made.returnKey());
    EXPECT_EQ(held.hasReadPref(), made.hasReadPref());
    EXPECT_EQ(held.getMaxScan(), made.getMaxScan());
    EXPECT_EQ(held.getMaxTimeMS(), made.getMaxTimeMS());
}

// A failure of the lite parse is the canonical query's failure as it
// stands; a request it accepts is the record the query holds, unless the
// filter or projection then fails.
void expectSameParse(const Status& madeStatus, const LiteParsedQuery* made, const Status& cqStatus,
                     const CanonicalQuery* cq) {
    // The made record is read only after its status is known to be OK, as a failed parse gives
    // none to compare with.
    if (!madeStatus.isOK()) {
        EXPECT_EQ(cqStatus.code(), madeStatus.code());
        EXPECT_EQ(cqStatus.reason(), madeStatus.reason());
        EXPECT_EQ(cq, nullptr);
        return;
    }
    // When only the canonical query fails, the cause lies past the lite parse, and there is no
    // held record to compare.
    if (cqStatus.isOK())
        expectSameRecord(cq->getParsed(), *made);
}

// Crosses every list with the others: 3 filters, 4 sorts, 4 projections, 2 hints, 3 bounds, 3
// counts and both snapshot values make 1728 requests. Many are refused on purpose, for example by
// a skip of -1 or by bounds on different fields, so that failures are compared as well as records.
TEST(CanonicalQueryTest, HeldRecordIsTheStandAloneParse) {
    const char* const filters[] = {"{_id: 5}", "{a: {$bogus: 1}}", "{$text: {$search: 'x'}}"};
    const char* const sorts[] = {"{}", "{b: -2.5}", "{b: 2}", "{s: {$meta: 'textScore'}}"};
    const char* const projs[] = {"{}", "{a: 1}", "{s: {$meta: 'textScore'}}", "{a: 1, b: 0}"};
    const char* const hints[] = {"{}", "{a: 1}"};
    const char* const bounds[][2] = {{"{}", "{}"}, {"{a: 1}", "{a: 5}"}, {"{a: 1}", "{b: 5}"}};
    const int counts[][2] = {{0, 0}, {3, -4}, {-1, 2}};
    int accepted = 0;
    for (const char* filter : filters) {
        for (const char* sort : sorts) {
            for (const char* proj : projs) {
                for (const char* hint : hints) {
                    for (const auto& bound : bounds) {
                        for (const auto& count : counts) {
                            for (const bool snapshot : {false, true}) {
                                SCOPED_TRACE(std::string(filter) + " " + sort + " " + proj + " " + hint + " " +
                                             bound[0] + bound[1] + " " + std::to_string(count[0]) + "/" +
                                             std::to_string(count[1]) + (snapshot ? " snapshot" : ""));
                                const BSONObj q = fromjson(filter), s = fromjson(sort), p = fromjson(proj),
                                              h = fromjson(hint), lo = fromjson(bound[0]), hi = fromjson(bound[1]);
                                std::unique_ptr<LiteParsedQuery> made;
                                // Here the projection p goes before the sort s, while the
                                // canonicalize call below takes s first. The counts are skip and
                                // then limit in both.
                                const Status madeStatus = LiteParsedQuery::make(
                                    "db.c", count[0], count[1], 0, q, p, s, h, lo, hi, snapshot, &made);
                                std::unique_ptr<CanonicalQuery> cq;
                                const Status cqStatus = CanonicalQuery::canonicalize(
                                    "db.c", q, s, p, count[0], count[1], h, lo, hi, snapshot, &cq);
                                expectSameParse(madeStatus, made.get(), cqStatus, cq.get());
                                // Counted because expectSameParse compares records only when both
                                // parses succeed; with nothing accepted the loop would have
                                // compared failures alone.
                                accepted += cqStatus.isOK() ? 1 : 0;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);

    // Settings that arrive inside the query document, under names with and without the dollar
    // sign, next to values of unexpected types. No row states its own outcome: whatever
    // LiteParsedQuery::make answers is the expectation.
    const char* const wrapped[] = {
        "{$query: {x: 1}, $orderby: {y: -1}, $hint: 'y_1', $maxScan: 7, $maxTimeMS: 20}",
        "{query: {x: 1}, $explain: true, $returnKey: true, $showDiskLoc: true, $readPreference: {}}",
        "{$query: {x: 1}, $snapshot: true, $orderby: {y: 1}}",
        "{$query: {x: 1}, $min: {x: 1}, $max: {y: 2}}",
        "{$query: {x: 1}, $orderby: [{y: 1}, {z: -1}]}",
        "{$query: {x: 1}, $maxTimeMS: 'soon'}",
        "{x: {$bogus: 1}}",
        "{x: 1, $readPreference: 1}",
    };
    for (const char* query : wrapped) {
        // Each document is sent with no count and with a negative one, because the count travels
        // in the message and not in the document.
        for (const int ntoreturn : {0, -5}) {
            SCOPED_TRACE(std::string(query) + " " + std::to_string(ntoreturn));
            QueryMessage qm;
            qm.ns = "db.c";
            qm.ntoskip = 1;
            qm.ntoreturn = ntoreturn;
            qm.queryOptions = 4;
            qm.query = fromjson(query);
            qm.fields = fromjson("{x: 1}");
            std::unique_ptr<LiteParsedQuery> made;
            const Status madeStatus = LiteParsedQuery::make(qm, &made);
            std::unique_ptr<CanonicalQuery> cq;
            const Status cqStatus = CanonicalQuery::canonicalize(qm, &cq);
            expectSameParse(madeStatus, made.get(), cqStatus, cq.get());
        }
    }
}


// The _id value of every BSON type, one field each, named by their order.
BSONObj idValuesOfEveryType() {
    // The field names are only labels; the test that uses the values appends each one again under
    // the name it needs. The documents under 6, 7 and 8 differ in where a "$" name stands and in
    // whether it is an operator or a reference field, which decides whether the value can be an
    // equality.
    const char binData[] = {1, 2, 3};
    BSONObjBuilder b;
    b.appendMinKey("0");
    b.append("1", 2.5);
    b.append("2", std::numeric_limits<double>::quiet_NaN());
    b.append("3", "text");
    b.append("4", fromjson("{a: 1}"));
    b.append("5", BSONObj());
    b.append("6", fromjson("{$gt: 1}"));
    b.append("7", BSONObjBuilder().append("$ref", "c").append("$id", 1).obj());
    b.append("8", fromjson("{a: {$gt: 1}}"));
    b.appendArray("9", fromjson("{'0': 1}"));
    b.appendArray("10", BSONObj());
    b.appendBinData("11", 3, BinDataGeneral, binData);
    b.appendUndefined("12");
    b.appendOID("13", nullptr, true);
    b.append("14", true);
    b.appendDate("15", Date_t(1234));
    b.appendNull("16");
    b.appendRegex("17", "^x", "i");
    b.appendDBRef("18", "db.c", OID());
    b.appendCode("19", "return 1;");
    b.appendSymbolString("20", "sym");
    b.appendCodeWScope("21", "return x;", fromjson("{x: 1}"));
    b.append("22", 7);
    b.appendTimestamp("23", 99);
    // 2 to the power 40 does not fit in 32 bits, so this value has to be a 64-bit integer.
    b.append("24", 1LL << 40);
    b.appendMaxKey("25");
    return b.obj();
}

// What a canonicalization gave: its failure, or every setting of its record,
// its tree and its shape key.
void expectSameCanonicalQuery(const Status& status, const CanonicalQuery* cq, const Status& plainStatus,
                              const CanonicalQuery* plain) {
    // A failed ASSERT leaves only this helper, not the calling test. It still has to stop here,
    // because the lines below read both queries.
    ASSERT_EQ(status.code(), plainStatus.code());
    EXPECT_EQ(status.reason(), plainStatus.reason());
    // After this both pointers are null or neither is, so the one check of cq that follows covers
    // the two.
    ASSERT_EQ(cq == nullptr, plain == nullptr);
    if (!cq)
        return;
    expectSameRecord(cq->getParsed(), plain->getParsed());
    EXPECT_EQ(cq->root()->toString(), plain->root()->toString());
    EXPECT_TRUE(cq->root()->equivalent(plain->root()));
    EXPECT_EQ(cq->getPlanCacheKey(), plain->getPlanCacheKey());
    EXPECT_EQ(cq->toString(), plain->toString());
    EXPECT_EQ(cq->getProj() == nullptr, plain->getProj() == nullptr);
    // The reference side must have come by the full parse; otherwise the direct road would be
    // compared with itself.
    EXPECT_FALSE(plain->isKnownSimpleIdQuery());
    if (cq->isKnownSimpleIdQuery()) {
        EXPECT_TRUE(CanonicalQuery::isSimpleIdQuery(cq->getQueryObj()));
        EXPECT_TRUE(CanonicalQuery::isIdEqualityAlone(cq->getQueryObj()));
        // Both sides are char pointers, so this compares addresses and not text: the node's path
        // must lie in the bytes of the filter the query itself holds, which live as long as the
        // tree does.
        EXPECT_EQ(cq->root()->path().rawData(), cq->getQueryObj().firstElement().fieldName());
    }
}

// Canonicalizes filter by the explicit form and, without a snapshot, by the
// message form bare and with a projection, and holds each against the full
// parse of the same request, reached through the filter wrapped in
// "$query". Returns whether the explicit form took the direct road.
bool expectDirectRoadIsTheFullParse(const BSONObj& filter, int skip, int limit, bool snapshot) {
    SCOPED_TRACE(filter.toString() + " " + std::to_string(skip) + "/" + std::to_string(limit) +
                 (snapshot ? " snapshot" : ""));
    // With "$query" as its first field the document is no longer an _id equality, which forces the
    // full parse although the request means the same. The snapshot flag has to travel as
    // "$snapshot", since a message has no field for it.
    auto plainParse = [&](int options, const BSONObj& fields, std::unique_ptr<CanonicalQuery>* out) {
        BSONObjBuilder wrapper;
        wrapper.append("$query", filter);
        if (snapshot)
            wrapper.append("$snapshot", true);
        QueryMessage qm;
        qm.ns = "db.c";
        qm.ntoskip = skip;
        qm.ntoreturn = limit;
        qm.queryOptions = options;
        qm.query = wrapper.obj();
        qm.fields = fields;
        return CanonicalQuery::canonicalize(qm, out);
    };
    std::unique_ptr<CanonicalQuery> plain;
    std::unique_ptr<CanonicalQuery> cq;
    const Status status = CanonicalQuery::canonicalize("db.c", filter, BSONObj(), BSONObj(), skip, limit, BSONObj(),
                                                       BSONObj(), BSONObj(), snapshot, &cq);
    const Status plainStatus = plainParse(0, BSONObj(), &plain);
    expectSameCanonicalQuery(status, cq.get(), plainStatus, plain.get());
    const bool known = cq && cq->isKnownSimpleIdQuery();
    // The exact condition for the direct road, checked both ways: an equality filter that misses
    // the road fails just like another filter that takes it. A snapshot does not close the road.
    EXPECT_EQ(known, skip >= 0 && CanonicalQuery::isIdEqualityToSimpleValue(filter));
    // A bare filter has no place for a snapshot without a wrapper, and the wrapper would itself
    // lead to the full parse.
    if (!snapshot) {
        for (const BSONObj& fields : {BSONObj(), fromjson("{_id: 1}")}) {
            QueryMessage qm;
            qm.ns = "db.c";
            qm.ntoskip = skip;
            qm.ntoreturn = limit;
            qm.queryOptions = 2;
            qm.query = filter;
            qm.fields = fields;
            std::unique_ptr<CanonicalQuery> messageCq;
            std::unique_ptr<CanonicalQuery> plainMessageCq;
            const Status messageStatus = CanonicalQuery::canonicalize(qm, &messageCq);
            // The options and fields match those of the message above, so any difference comes
            // from the road taken.
            const Status plainMessageStatus = plainParse(2, fields, &plainMessageCq);
            expectSameCanonicalQuery(messageStatus, messageCq.get(), plainMessageStatus, plainMessageCq.get());
            // A projection takes the message to the full parse.
            EXPECT_EQ(messageCq && messageCq->isKnownSimpleIdQuery(), known && fields.isEmpty());
        }
    }
    return known;
}

// A filter of the _id equality alone is built without the full parse; the
// full parse is the answer it must give, for every type of value, for the
// filters it must decline, and for every count and option.
TEST(CanonicalQueryTest, IdFilterAloneIsTheFullParse) {
    // Must outlive the loop, because the elements the iterator hands out point into this document.
    const BSONObj values = idValuesOfEveryType();
    std::vector<BSONObj> filters;
    for (BSONObjIterator it(values); it.hasMore();) {
        const BSONElement v = it.next();
        // Of the six forms only this one can take the direct road, and only for a simple value.
        // The others each break one condition: a modifier after the _id, a field before it, the
        // _id given twice, a longer name and a shorter one.
        filters.push_back(BSONObjBuilder().appendAs(v, "_id").obj());
        filters.push_back(BSONObjBuilder().appendAs(v, "_id").append("$isolated", 1).obj());
        filters.push_back(BSONObjBuilder().append("a", 1).appendAs(v, "_id").obj());
        filters.push_back(BSONObjBuilder().appendAs(v, "_id").appendAs(v, "_id").obj());
        filters.push_back(BSONObjBuilder().appendAs(v, "_idx").obj());
        filters.push_back(BSONObjBuilder().appendAs(v, "_i").obj());
    }
    filters.push_back(BSONObj());
    filters.push_back(fromjson("{$_id: 1}"));
    filters.push_back(fromjson("{$comment: 'x', _id: 1}"));
    // The smallest int is the hard case for a negative count: its absolute value, 2147483648, does
    // not fit in an int. The last pair has a skip that must be refused.
    const int counts[][2] = {{0, 0}, {4, 1}, {0, -3}, {0, std::numeric_limits<int>::min()}, {-1, 0}};
    int fast = 0;
    int declined = 0;
    for (const BSONObj& filter : filters) {
        for (const auto& count : counts) {
            for (const bool snapshot : {false, true})
                (expectDirectRoadIsTheFullParse(filter, count[0], count[1], snapshot) ? fast : declined) += 1;
        }
    }
    // Both roads have to occur, or the comparisons would say nothing about one of them.
    EXPECT_GT(fast, 0);
    EXPECT_GT(declined, 0);

    // Anything beside the filter takes the full parse, with its checks.
    std::unique_ptr<CanonicalQuery> cq;
    const BSONObj idFilter = fromjson("{_id: 5}");
    // Each request is {_id: 5} with one thing added, a sort, a projection or a hint, and each must
    // succeed while leaving the flag false.
    ASSERT_TRUE(CanonicalQuery::canonicalize("db.c", idFilter, fromjson("{a: 1}"), BSONObj(), &cq).isOK());
    EXPECT_FALSE(cq->isKnownSimpleIdQuery());
    ASSERT_TRUE(CanonicalQuery::canonicalize("db.c", idFilter, BSONObj(), fromjson("{a: 1}"), &cq).isOK());
    EXPECT_FALSE(cq->isKnownSimpleIdQuery());
    ASSERT_TRUE(CanonicalQuery::canonicalize("db.c", idFilter, BSONObj(), BSONObj(), 0, 0, fromjson("{_id: 1}"), &cq)
                    .isOK());
    EXPECT_FALSE(cq->isKnownSimpleIdQuery());
    // Even for an _id filter the bounds are checked, so a min on a and a max on b fail as they
    // would for any other query.
    const Status bounds = CanonicalQuery::canonicalize("db.c", idFilter, BSONObj(), BSONObj(), 0, 0, BSONObj(),
                                                       fromjson("{a: 1}"), fromjson("{b: 1}"), false, &cq);
    EXPECT_EQ(bounds.reason(), "min and max must have the same field names");
}

// Appends a generated value of any type under name: scalars of every type,
// regexes, arrays, and documents of plain fields, of operators, of
// reference fields or empty, nested to depth.
void appendGeneratedValue(std::mt19937& random, BSONObjBuilder* b, StringData name, int depth) {
    // Gives a number from 0 to limit - 1; the limit must be above zero. The standard fixes the
    // sequence of mt19937 but not what the distributions make of it, so a plain remainder keeps
    // the cases the same on every library.
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const char binData[] = {4, 5};
    // The first 15 cases are scalars and the only ones open at depth 0, which ends the recursion.
    // Above that, 15 is an array, and 16 and 17 both fall to the default, so documents come twice
    // as often as arrays.
    switch (pick(depth > 0 ? 18 : 15)) {
        case 0:
            b->append(name, pick(5) - 2);
            break;
        case 1:
            // The cast comes before the shift so that it is done in 64 bits: 4 shifted by 33 is
            // 34359738368.
            b->append(name, static_cast<long long>(pick(5)) << 33);
            break;
        case 2: {
            // Negative zero equals zero as a number but has other bytes, and NaN is not equal even
            // to itself, so a road that rebuilt or compared such values carelessly would show.
            const double doubles[] = {0.5, -0.0, 2.0, std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity()};
            b->append(name, doubles[pick(5)]);
            break;
        }
        case 3:
            b->append(name, pick(2) == 0 ? "" : "s");
            break;
        case 4:
            b->appendOID(name, nullptr, pick(2) == 0);
            break;
        case 5:
            b->appendBool(name, pick(2) == 0);
            break;
        case 6:
            b->appendDate(name, Date_t(pick(3)));
            break;
        case 7:
            b->appendNull(name);
            break;
        case 8:
            b->appendUndefined(name);
            break;
        case 9:
            if (pick(2) == 0)
                b->appendMinKey(name);
            else
                b->appendMaxKey(name);
            break;
        case 10:
            b->appendRegex(name, "^a", pick(2) == 0 ? "" : "i");
            break;
        case 11:
            // The length is 0, 1 or 2 and so never runs past the two bytes of the array.
            b->appendBinData(name, pick(3), BinDataGeneral, binData);
            break;
        case 12:
            b->appendCode(name, "return 1;");
            break;
        case 13:
            b->appendTimestamp(name, pick(3));
            break;
        case 14:
            b->appendSymbolString(name, "sym");
            break;
        case 15: {
            BSONArrayBuilder array;
            // The draw is made once, in the loop's start, and gives 0 to 2 elements; empty arrays
            // are wanted too.
            for (int i = pick(3); i > 0; --i) {
                BSONObjBuilder element;
                appendGeneratedValue(random, &element, "", depth - 1);
                // The element points into the temporary document, which lives until the end of
                // this statement, so the append has to happen in the same expression.
                array.append(element.obj().firstElement());
            }
            b->appendArray(name, array.arr());
            break;
        }
        default: {
            // Names a plain document, an operator document or a reference
            // may begin with.
            const char* const names[] = {"a", "b", "$gt", "$in", "$ref", "$id", "$db", "$exists", "$eq", ""};
            BSONObjBuilder sub;
            // A name may be drawn twice, and operators may mix with plain fields, so malformed
            // documents come up as well. Both roads must refuse those alike.
            for (int i = pick(3); i > 0; --i)
                appendGeneratedValue(random, &sub, names[pick(static_cast<int>(std::size(names)))], depth - 1);
            b->append(name, sub.obj());
            break;
        }
    }
}

// Generated filters of one to three fields, each named "_id" most of the
// time, and otherwise a plain field, a top-level operator or a near-miss of
// "_id", each with a generated value, held against the full parse.
TEST(CanonicalQueryTest, GeneratedFiltersTakeTheDirectRoadAsTheFullParse) {
    // Setting the variable to anything, even to an empty string, selects the long run, because
    // only its presence is tested.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 4000;
    std::mt19937 random(20261221);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const char* const names[] = {"_id", "_id", "_id", "_id", "a", "$isolated", "$atomic", "$comment", "_idx", "$and"};
    const int counts[][2] = {{0, 0}, {2, -1}, {0, 5}, {-2, 1}};
    int fast = 0;
    int declined = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder filter;
        // Three rounds in four have a single field, the only form that can take the direct road;
        // the rest have one to three.
        const int fields = pick(4) == 0 ? 1 + pick(3) : 1;
        for (int i = 0; i < fields; ++i)
            appendGeneratedValue(random, &filter, names[pick(static_cast<int>(std::size(names)))], 2);
        const auto& count = counts[pick(static_cast<int>(std::size(counts)))];
        (expectDirectRoadIsTheFullParse(filter.obj(), count[0], count[1], pick(4) == 0) ? fast : declined) += 1;
        // Stops at the first round that fails, since its trace already names the filter. The
        // totals checked below may then fall short as well.
        if (::testing::Test::HasFailure())
            break;
    }
    // Both roads were taken often.
    EXPECT_GT(fast, rounds / 10);
    EXPECT_GT(declined, rounds / 10);
}

// The update road's test of a statement by _id alone asks the one look at
// the query's first element; the two walks it stands for answer the same on
// generated query documents.
TEST(CanonicalQueryTest, GeneratedQueriesAreSimpleIdEqualitiesAsBothWalksSay) {
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 4000;
    std::mt19937 random(20261222);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    const char* const names[] = {"_id", "_id", "_id", "_id", "a", "$isolated", "$atomic", "_idx", "_i", ""};
    int equalities = 0;
    int others = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder builder;
        // Unlike the test above, this may draw zero fields, so the empty document is covered,
        // where there is no first element to look at.
        const int fields = pick(3) == 0 ? pick(4) : 1;
        for (int i = 0; i < fields; ++i)
            appendGeneratedValue(random, &builder, names[pick(static_cast<int>(std::size(names)))], 2);
        const BSONObj query = builder.obj();
        // Neither walk is enough alone: {_id: 5, $isolated: 1} passes only the second and {_id:
        // null} only the first.
        const bool walked = CanonicalQuery::isIdEqualityAlone(query) && CanonicalQuery::isSimpleIdQuery(query);
        // An ASSERT ends the test at the first disagreement and prints the query that caused it.
        ASSERT_EQ(CanonicalQuery::isIdEqualityToSimpleValue(query), walked) << query.toString();
        (walked ? equalities : others) += 1;
    }
    // Both answers were met often.
    EXPECT_GT(equalities, rounds / 10);
    EXPECT_GT(others, rounds / 10);
}

}  // namespace
}  // namespace telvo
