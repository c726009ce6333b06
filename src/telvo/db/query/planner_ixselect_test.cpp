/*
 * Checks index selection on queries parsed from JSON text, then the tags and child ordering that
 * planning leaves on a query tree. The selection tests follow the planner's own order: collect
 * fields, narrow the indexes to those led by such a field, then rate the tree, where index numbers
 * mean positions in the list given to the rating. The larger tests generate queries, indexes and
 * tags from fixed seeds and compare the result with a slower, direct computation of the same
 * answer. Trees are reached through a holder that keeps the query document alive beside them, so
 * it must outlive every node pointer taken from it.
 */
#include "telvo/db/query/planner_ixselect.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/matcher/expression_text.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/query/index_tag.h"

namespace telvo {
namespace {

// The parsed tree of a query document, which the tree keeps viewing.
struct ParsedQuery {
    // Parsing reads the owned member, not the argument, because the tree keeps pointing into the
    // document it was parsed from and a temporary such as fromjson's result would be gone by then.
    explicit ParsedQuery(const BSONObj& q) : query(q.getOwned()) {
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
        EXPECT_TRUE(parsed.isOK()) << parsed.getStatus().toString();
        root = std::move(parsed.getValue());
    }
    explicit ParsedQuery(const char* json) : ParsedQuery(fromjson(json)) {}

    // Declared before root so that it is destroyed after it; swapping the two would leave the tree
    // viewing freed memory during destruction.
    BSONObj query;
    std::unique_ptr<MatchExpression> root;
};

// The key pattern text doubles as the index name, so a test can tell which entry it got back by
// comparing name with the pattern it wrote.
IndexEntry index(const char* keyPattern, bool sparse = false) {
    return IndexEntry(fromjson(keyPattern), false, sparse, keyPattern, BSONObj());
}

// The result moves into an ordered set so that it compares with, and prints like, the literal sets
// in the cases. The strings are copies, so they outlive the parsed query.
std::set<std::string> fieldsOf(const char* query) {
    ParsedQuery parsed(query);
    std::unordered_set<std::string> fields;
    PlannerIXSelect::getFields(parsed.root.get(), "", &fields);
    return std::set<std::string>(fields.begin(), fields.end());
}

// The cases separate three outcomes. $exists and $size add nothing, and negation ends the walk. An
// $elemMatch over objects adds its children under the array's path, giving arr.x and arr.y, while
// an $elemMatch over values adds arr itself.
TEST(PlannerIXSelectTest, GetFieldsCollectsIndexablePaths) {
    struct Case {
        const char* query;
        std::set<std::string> fields;
    } cases[] = {
        {"{a: 1, b: {$gt: 2}, c: {$exists: true}}", {"a", "b"}},
        {"{$nor: [{a: 1}]}", {}},
        {"{a: {$not: {$gt: 1}}}", {}},
        {"{arr: {$elemMatch: {x: 1, y: {$lt: 3}}}}", {"arr.x", "arr.y"}},
        {"{arr: {$elemMatch: {$gt: 1}}}", {"arr"}},
        {"{$or: [{a: /x/}, {b: {$in: [1]}}], c: {$mod: [2, 0]}, d: {$type: 2}}",
         {"a", "b", "c", "d"}},
        {"{a: {$size: 2}}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(fieldsOf(c.query), c.fields);
    }
}

// Follows one query through selection and rating. With only a queried, {b: 1, a: 1} is passed over
// although it contains a, because its first key field is b.
TEST(PlannerIXSelectTest, RelevantIndexesStartWithAQueriedField) {
    const std::vector<IndexEntry> indexes = {index("{b: 1, a: 1}"), index("{a: 1}")};
    std::vector<IndexEntry> relevant;
    PlannerIXSelect::findRelevantIndices({"a"}, indexes, &relevant);
    ASSERT_EQ(relevant.size(), 1u);
    EXPECT_EQ(relevant[0].name, "{a: 1}");

    // findRelevantIndices appends, so the entry from the first call has to go before the size is
    // checked again.
    relevant.clear();
    PlannerIXSelect::findRelevantIndices({"a", "b"}, indexes, &relevant);
    ASSERT_EQ(relevant.size(), 2u);

    // relevant now holds {b: 1, a: 1} at position 0 and {a: 1} at position 1. The predicate on a
    // therefore leads index 1 and comes later in index 0, while the predicate on b leads index 0
    // and is a later field of none.
    ParsedQuery parsed("{a: 1, b: 1}");
    PlannerIXSelect::rateIndices(parsed.root.get(), "", relevant);
    MatchExpression* onA = parsed.root->getChild(0);
    ASSERT_NE(onA->getTag(), nullptr);
    StringBuilder text;
    onA->getTag()->debugString(&text);
    EXPECT_EQ(text.str(), "First: 1 notFirst: 0 full path: a");
    const auto* onB = static_cast<const RelevantTag*>(parsed.root->getChild(1)->getTag());
    EXPECT_EQ(onB->first, std::vector<std::size_t>{0});
    EXPECT_TRUE(onB->notFirst.empty());

    // clone hands back a raw pointer that the caller must own. The copy keeps both index lists but
    // not the path, as the last check here fixes.
    std::unique_ptr<MatchExpression::TagData> copy(onA->getTag()->clone());
    const auto* copied = static_cast<const RelevantTag*>(copy.get());
    EXPECT_EQ(copied->first, std::vector<std::size_t>{1});
    EXPECT_EQ(copied->notFirst, std::vector<std::size_t>{0});
    EXPECT_TRUE(copied->path.empty());
}

// The tagged node is the child inside the $elemMatch, whose own path is just x. The tag must hold
// the full path arr.x, since that is what gets compared with key field names.
TEST(PlannerIXSelectTest, RateIndicesUsesElemMatchPrefixes) {
    ParsedQuery parsed("{arr: {$elemMatch: {x: 1}}}");
    PlannerIXSelect::rateIndices(parsed.root.get(), "", {index("{'arr.x': 1}")});
    const auto* tag = static_cast<const RelevantTag*>(parsed.root->getChild(0)->getTag());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->path, "arr.x");
    EXPECT_EQ(tag->first, std::vector<std::size_t>{0});
}

// Each predicate's rated lists are those of a walk of every index's key
// fields for that predicate alone, over generated queries and index sets:
// compound and single-field indexes, ascending, descending, hashed and 2d,
// sparse or not, and predicates that some index fields cannot answer.
// Counts, over a run, the rated predicates with a leading index, with a
// later index field, and with a field of the path that could not answer it.
struct RatingsSeen {
    int first = 0;
    int notFirst = 0;
    int refused = 0;
};

// Recomputes both lists of each rated node by asking compatible about every key field with the
// same path, then recurses into the children. Indexes are visited in ascending position, so the
// comparison also fixes the order of the lists. A node without a RelevantTag is not compared, but
// its children are still visited.
void expectRatedAsEachIndexAlone(const MatchExpression* node, const std::vector<IndexEntry>& indexes, int round,
                                 RatingsSeen* seen) {
    if (const auto* tag = dynamic_cast<const RelevantTag*>(node->getTag())) {
        std::vector<std::size_t> first;
        std::vector<std::size_t> notFirst;
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            BSONObjIterator it(indexes[i].keyPattern);
            // leading holds for the first key field alone; the loop step clears it even when the
            // body continues early.
            for (bool leading = true; it.hasMore(); leading = false) {
                const BSONElement elt = it.next();
                if (tag->path != elt.fieldName())
                    continue;
                // compatible takes a mutable node, while this walk is const, hence the cast.
                if (PlannerIXSelect::compatible(elt, indexes[i], const_cast<MatchExpression*>(node)))
                    (leading ? first : notFirst).push_back(i);
                else
                    ++seen->refused;
            }
        }
        EXPECT_EQ(tag->first, first) << round << " " << tag->path;
        EXPECT_EQ(tag->notFirst, notFirst) << round << " " << tag->path;
        // A bool is added, so a predicate counts once however many indexes it has in the list;
        // refused, by contrast, counts every key field that was turned down.
        seen->first += !first.empty();
        seen->notFirst += !notFirst.empty();
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i)
        expectRatedAsEachIndexAlone(node->getChild(i), indexes, round, seen);
}

TEST(PlannerIXSelectTest, RateIndicesOverGeneratedQueriesAndIndexSets) {
    const std::vector<BSONObj> predicates = {
        fromjson("{a: 1}"),           fromjson("{a: null}"),        fromjson("{b: {$gt: 1}}"),
        fromjson("{'a.b': /x/}"),     fromjson("{c: {$in: [1, 2]}}"), fromjson("{arr: {$elemMatch: {x: 1}}}"),
        fromjson("{$or: [{a: 2}, {c: 3}]}"), fromjson("{b: {$exists: true}}")};
    const std::vector<const char*> fields = {"a", "b", "a.b", "c", "arr.x"};
    // Only the values matter here: appendAs below replaces the name k with a real field name.
    const std::vector<BSONObj> kinds = {fromjson("{k: 1}"), fromjson("{k: -1}"), fromjson("{k: 'hashed'}"),
                                        fromjson("{k: '2d'}")};
    // The fixed seed makes each run generate the same sequence, so the round number in a failure
    // message is enough to find the case again.
    std::minstd_rand random(87);
    RatingsSeen seen;
    for (int round = 0; round < 40; ++round) {
        std::vector<IndexEntry> indexes;
        const std::size_t indexCount = 1 + random() % 6;
        for (std::size_t i = 0; i < indexCount; ++i) {
            BSONObjBuilder keyPattern;
            const std::size_t fieldCount = 1 + random() % 3;
            // Fields are taken from a random start, wrapping round the list. With at most three
            // out of five, no field repeats within an index: start 4 with three fields gives
            // arr.x, a, b.
            const std::size_t start = random() % fields.size();
            for (std::size_t f = 0; f < fieldCount; ++f)
                keyPattern.appendAs(kinds[random() % kinds.size()].firstElement(),
                                    fields[(start + f) % fields.size()]);
            indexes.emplace_back(keyPattern.obj(), false, random() % 2 == 0, "i" + std::to_string(i), BSONObj());
        }
        // Predicates are drawn with repetition, so one query may hold two conditions on the same
        // path, each of which must get its own complete lists.
        BSONObjBuilder query;
        const std::size_t predicateCount = 1 + random() % 4;
        for (std::size_t p = 0; p < predicateCount; ++p)
            query.appendElements(predicates[random() % predicates.size()]);
        ParsedQuery parsed(query.obj());
        ASSERT_TRUE(parsed.root) << round;
        PlannerIXSelect::rateIndices(parsed.root.get(), "", indexes);
        expectRatedAsEachIndexAlone(parsed.root.get(), indexes, round, &seen);
    }
    // Without these, the comparison could pass on empty lists alone; each kind of outcome has to
    // turn up at least once over the forty rounds.
    EXPECT_GT(seen.first, 0);
    EXPECT_GT(seen.notFirst, 0);
    EXPECT_GT(seen.refused, 0);
}

// Builds {a: {$lt: MaxKey}}, a range wide enough to admit a missing field, which is why the cases
// below expect a sparse index to refuse it.
BSONObj rangeAgainstMaxKey() {
    BSONObjBuilder range;
    range.appendMaxKey("$lt");
    BSONObjBuilder query;
    query.append("a", range.obj());
    return query.obj();
}

// Most null cases come in pairs, sparse and not, to show that sparseness decides them and not the
// operator. {$lt: null} stays compatible with a sparse index because, unlike $lte, it does not
// admit null itself.
TEST(PlannerIXSelectTest, CompatibleIndexFields) {
    struct Case {
        BSONObj query;
        const char* keyPattern;
        bool sparse;
        bool compatible;
    } cases[] = {
        {fromjson("{a: null}"), "{a: 1}", true, false},
        {fromjson("{a: null}"), "{a: 1}", false, true},
        // A document without the field satisfies each of these, and a
        // sparse index holds no key for it.
        {fromjson("{a: {$in: [null, 1]}}"), "{a: 1}", true, false},
        {fromjson("{a: {$lte: null}}"), "{a: 1}", true, false},
        {fromjson("{a: {$gte: null}}"), "{a: -1}", true, false},
        {rangeAgainstMaxKey(), "{a: 1}", true, false},
        {fromjson("{a: null}"), "{a: 'hashed'}", true, false},
        {fromjson("{a: {$in: [null, 1]}}"), "{a: 1}", false, true},
        {rangeAgainstMaxKey(), "{a: 1}", false, true},
        {fromjson("{a: {$in: [2, 1]}}"), "{a: 1}", true, true},
        {fromjson("{a: {$gt: 5}}"), "{a: 1}", true, true},
        {fromjson("{a: {$lt: null}}"), "{a: 1}", true, true},
        {fromjson("{a: /x/}"), "{a: 1}", true, true},
        {fromjson("{a: 5}"), "{a: 'hashed'}", false, true},
        {fromjson("{a: {$in: [1, 2]}}"), "{a: 'hashed'}", false, true},
        // Hashed keys hold no string text for a regular expression.
        {fromjson("{a: {$in: [/x/, 1]}}"), "{a: 'hashed'}", false, false},
        {fromjson("{a: {$gt: 2}}"), "{a: 'hashed'}", false, false},
        {fromjson("{a: /x/}"), "{a: 'hashed'}", false, false},
        {fromjson("{a: 1}"), "{a: 'text'}", false, false},
        {fromjson("{a: 1}"), "{a: '2d'}", false, false},
        {fromjson("{a: 1}"), "{a: '2dsphere'}", false, false},
        {fromjson("{a: 1}"), "{a: 'geoHaystack'}", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toString() + " on " + c.keyPattern + (c.sparse ? " sparse" : ""));
        ParsedQuery parsed(c.query);
        // Kept in a local because firstElement points into its key pattern, which must stay alive
        // during the call.
        const IndexEntry entry = index(c.keyPattern, c.sparse);
        EXPECT_EQ(PlannerIXSelect::compatible(entry.keyPattern.firstElement(), entry,
                                              parsed.root.get()),
                  c.compatible);
    }
}

// The last case parses to a conjunction, which has no path of its own; its two children could each
// use an index, but the question is put to the root.
TEST(PlannerIXSelectTest, UsesIndexOnOwnField) {
    struct Case {
        const char* query;
        bool uses;
    } cases[] = {
        {"{a: 1}", true},         {"{a: {$exists: true}}", false}, {"{a: {$size: 1}}", false},
        {"{a: {$type: 2}}", true}, {"{a: {$elemMatch: {$gt: 1}}}", true},
        {"{a: {$not: {$gt: 1}}}", false}, {"{a: 1, b: 1}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        ParsedQuery parsed(c.query);
        EXPECT_EQ(usesIndexOnOwnField(parsed.root.get()), c.uses);
    }
}

// The position in an IndexTag defaults to 0 when only an index is given, and a clone must carry
// both numbers.
TEST(IndexTagTest, DebugStringAndClone) {
    IndexTag tag(3, 1);
    StringBuilder text;
    tag.debugString(&text);
    EXPECT_EQ(text.str(), " || Selected Index #3 pos 1");
    std::unique_ptr<MatchExpression::TagData> copy(tag.clone());
    EXPECT_EQ(static_cast<IndexTag*>(copy.get())->index, 3u);
    EXPECT_EQ(static_cast<IndexTag*>(copy.get())->pos, 1u);
    EXPECT_EQ(IndexTag(2).pos, 0u);
}

// Tags compare by index first and position second, and an untagged child goes last. Here d has (0,
// 0), b has (0, 1), a has (1, 0) and c has none, which gives dbac.
TEST(IndexTagTest, ChildrenSortByTag) {
    ParsedQuery parsed("{a: 1, b: 1, c: 1, d: 1}");
    MatchExpression* root = parsed.root.get();
    root->getChild(0)->setTag(new IndexTag(1, 0));
    root->getChild(1)->setTag(new IndexTag(0, 1));
    root->getChild(3)->setTag(new IndexTag(0, 0));
    sortChildrenByTag(root);
    std::string order;
    for (std::size_t i = 0; i < root->numChildren(); ++i)
        order += root->getChild(i)->path().toString();
    EXPECT_EQ(order, "dbac");
}

// Generated trees with ties of every kind (one index, position, path and
// kind; two near or two text nodes of one index), nested lists and lists
// under $elemMatch and $not: copies ordered along the ranks of their
// original come out as tagInnerNodesForSort and sortChildrenByTag leave
// them, tied children included, for several taggings of one original (the
// first ordered by its nodes, the others along the ranks).
TEST(IndexTagTest, CopiesOrderedAlongRanksAsByTheirNodes) {
    // The $near clauses generated below need the geo operator parser, so the hooks must stay in
    // scope for all the rounds.
    const ScopedParseHooks hooks{parseGeoOperator, nullptr, nullptr};
    std::mt19937 random(20261220);
    const char* const paths[] = {"a", "b", "c.d"};
    const char* const operators[] = {"", "$gt", "$lt"};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Each comparison carries its own number, so that tied children
        // still print apart.
        int number = 0;
        const auto comparison = [&]() {
            const std::string op = operators[random() % 3];
            const std::string value = std::to_string(number++);
            return std::string("{'") + paths[random() % 3] + "': " + (op.empty() ? value : "{" + op + ": " + value + "}") +
                "}";
        };
        std::string json = "{$and: [";
        // Writes one to ten comparisons, each followed by a comma; the closing comparison further
        // down takes none.
        for (int i = static_cast<int>(random() % 10); i >= 0; --i)
            json += comparison() + ", ";
        // Four of the five draws add a nested clause. The fifth adds nothing, so flat lists are
        // covered too.
        switch (random() % 5) {
            case 0: {
                // Lists both shorter and longer than those read by rank.
                json += "{$or: [" + comparison();
                for (int i = 1 + static_cast<int>(random() % 6); i > 0; --i)
                    json += ", " + comparison();
                json += "]}, ";
                break;
            }
            case 1:
                json += "{arr: {$elemMatch: {x: 1, y: {$gt: 2}, z: 3}}}, ";
                break;
            case 2:
                json += "{a: {$not: {$gt: 7}}}, ";
                break;
            case 3:
                // A node on its own field over an inner one: neither takes
                // an inner tag.
                json += "{arr: {$elemMatch: {$not: {$gt: 1}, $lt: 9}}}, ";
                break;
            default:
                break;
        }
        // Zero to two near clauses, told apart by their first coordinate so that a swap between
        // tied ones shows in the printed tree.
        for (int i = static_cast<int>(random() % 3); i > 0; --i)
            json += "{loc: {$near: [" + std::to_string(i) + ", 0]}}, ";
        // This last comparison brings the list to at least two clauses, so the root is a
        // conjunction with a child vector, which the assertion below requires before text nodes
        // are pushed onto it.
        json += comparison() + "]}";
        ParsedQuery parsed(json.c_str());
        MatchExpression* original = parsed.root.get();
        ASSERT_TRUE(original->getChildVector() != nullptr) << json;
        // Text nodes are built directly and added after parsing, up to two of them with different
        // words, again so that ties print apart.
        for (int i = static_cast<int>(random() % 3); i > 0; --i) {
            auto text = std::make_unique<TextMatchExpression>();
            ASSERT_TRUE(text->init("word" + std::to_string(i), "english").isOK());
            original->getChildVector()->push_back(std::move(text));
        }
        // Built once the text nodes are in place, since the ranks describe the children the
        // original has at this point. The same object then serves all four taggings.
        TagOrderRanks ranks(original);
        for (int tagging = 0; tagging < 4; ++tagging) {
            std::unique_ptr<MatchExpression> copy = original->shallowClone();
            // Visits the whole copy with an explicit stack, so inner nodes can receive tags as
            // well as leaves.
            std::vector<MatchExpression*> pending{copy.get()};
            while (!pending.empty()) {
                MatchExpression* node = pending.back();
                pending.pop_back();
                for (std::size_t i = 0; i < node->numChildren(); ++i)
                    pending.push_back(node->getChild(i));
                // About two nodes in three are tagged, from only six index and position pairs,
                // which makes ties frequent.
                if (random() % 3 != 0)
                    node->setTag(new IndexTag(random() % 3, random() % 2));
            }
            // Taken after tagging and before orderCopy, so both trees start from the same tags in
            // the same unsorted order.
            std::unique_ptr<MatchExpression> expected = copy->shallowClone();
            // Inner nodes must have their index before the sort compares them with their siblings.
            // The copy skips this step, as orderCopy has to reach the same order by itself.
            tagInnerNodesForSort(expected.get());
            sortChildrenByTag(expected.get());
            ranks.orderCopy(copy.get());
            ASSERT_EQ(copy->toString(), expected->toString()) << json;
        }
    }
}

// Lists of 5 to 24 children, most of them untagged and many tied on path
// and kind, under an $and with or without a near and a text node: copies
// ordered along the ranks come out as sortChildrenByTag leaves them, for
// lists up to and past sixteen children, and for a last tagging whose tags
// may name no index.
TEST(IndexTagTest, SparselyTaggedListsOrderAlongRanksAsByTheirNodes) {
    const ScopedParseHooks hooks{parseGeoOperator, nullptr, nullptr};
    std::mt19937 random(20261221);
    const char* const paths[] = {"a", "b", "c.d", "e"};
    const char* const operators[] = {"", "$gt", "$lt"};
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE(round);
        std::string json = "{$and: [";
        // The comparisons are numbered downwards from the list length, so each value is unique
        // within the query and tied children remain distinguishable.
        for (int i = 5 + static_cast<int>(random() % 20); i > 0; --i) {
            const std::string op = operators[random() % 3];
            const std::string value = std::to_string(i);
            const std::string operand = op.empty() ? value : "{" + op + ": " + value + "}";
            json += std::string("{'") + paths[random() % 4] + "': " + operand + "}, ";
        }
        // Closes the list with either a near node or one more plain comparison.
        json += random() % 2 ? "{loc: {$near: [1, 0]}}]}" : "{e: 0}]}";
        ParsedQuery parsed(json.c_str());
        MatchExpression* original = parsed.root.get();
        if (random() % 2) {
            auto text = std::make_unique<TextMatchExpression>();
            ASSERT_TRUE(text->init("word", "english").isOK());
            original->getChildVector()->push_back(std::move(text));
        }
        TagOrderRanks ranks(original);
        for (int tagging = 0; tagging < 5; ++tagging) {
            std::unique_ptr<MatchExpression> copy = original->shallowClone();
            // Only the direct children are tagged here, whereas the test above tags nodes at any
            // depth.
            for (std::size_t i = 0; i < copy->numChildren(); ++i) {
                // Of six draws, 0 gives a real index and 2 to 5 leave the child untagged. Draw 1
                // gives a real index in the first four taggings and kNoIndex in the fifth, so that
                // a tag naming no index is compared as well.
                const unsigned draw = random() % 6;
                if (draw == 0 || (draw == 1 && tagging < 4))
                    copy->getChild(i)->setTag(new IndexTag(random() % 3, random() % 2));
                else if (draw == 1)
                    copy->getChild(i)->setTag(new IndexTag(IndexTag::kNoIndex, random() % 2));
            }
            std::unique_ptr<MatchExpression> expected = copy->shallowClone();
            tagInnerNodesForSort(expected.get());
            sortChildrenByTag(expected.get());
            ranks.orderCopy(copy.get());
            ASSERT_EQ(copy->toString(), expected->toString()) << json;
        }
    }
}

// The $or takes 1, the smaller of 2 and 1. The root then takes 1 from the $or rather than 4 from
// c, so the result has to travel up through the levels, and a tagged leaf keeps its own index.
TEST(IndexTagTest, InnerNodesTakeTheSmallestChildIndex) {
    ParsedQuery parsed("{$or: [{a: 1}, {b: 1}], c: 1}");
    MatchExpression* root = parsed.root.get();
    MatchExpression* orNode = root->getChild(0);
    orNode->getChild(0)->setTag(new IndexTag(2));
    orNode->getChild(1)->setTag(new IndexTag(1));
    root->getChild(1)->setTag(new IndexTag(4));
    tagInnerNodesForSort(root);
    EXPECT_EQ(static_cast<IndexTag*>(orNode->getTag())->index, 1u);
    EXPECT_EQ(static_cast<IndexTag*>(root->getTag())->index, 1u);
    EXPECT_EQ(static_cast<IndexTag*>(root->getChild(1)->getTag())->index, 4u);
}

}  // namespace
}  // namespace telvo
