/*
 * Plans small queries and compares the printed plan with literal text. A query string is
 * canonicalized, its root cloned, and the clone tagged by path; then inner nodes get their tags,
 * children are sorted by tag, and the tree is released into
 * PlannerAccess::buildAccessFromTaggedTree. These steps must keep that order, since the sort reads
 * the tags. The memo tests send copies of one query through a shared LeafBoundsMemo, so that an
 * answer just computed and one found again have to agree with the plain road. The remaining tests
 * call the builders that take no tags, and the helpers that negate sort patterns and reverse
 * scans.
 */
#include "telvo/db/query/planner_access.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_array.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner_common.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"

namespace telvo {
namespace {

// One index of a test's table. Its place in the vector is the index number that the tags refer to,
// so reordering the specs changes what a tag means.
struct AccessIndexSpec {
    const char* keyPattern;
    bool multikey;
};

std::vector<IndexEntry> accessIndexEntries(const std::vector<AccessIndexSpec>& specs) {
    std::vector<IndexEntry> entries;
    for (const AccessIndexSpec& spec : specs) {
        // The pattern's own text stands where the hand-made entries below pass a name such as a_1,
        // so two specs with different patterns also differ there.
        entries.emplace_back(fromjson(spec.keyPattern), spec.multikey, false, spec.keyPattern,
                             BSONObj());
    }
    return entries;
}

// A failed parse is reported here with the query's text but does not stop the test, as EXPECT_TRUE
// goes on. The returned pointer may then be null, so a caller that runs through a table of queries
// asserts it before use.
std::unique_ptr<CanonicalQuery> canonical(const char* query, const char* sort = "{}",
                                          const char* hint = "{}") {
    std::unique_ptr<CanonicalQuery> cq;
    Status status = CanonicalQuery::canonicalize("db.c", fromjson(query), fromjson(sort),
                                                 BSONObj(), 0, 0, fromjson(hint), &cq);
    EXPECT_TRUE(status.isOK()) << query << ": " << status.toString();
    return cq;
}

// The IndexTag of every predicate the table names, by path, as the
// enumerator would choose them: (index number, key position).
typedef std::map<std::string, std::pair<std::size_t, std::size_t>> PathIndexTags;

// Gives a node its table entry and stops there, since a node that uses an index on its own field
// is tagged as a whole. Other nodes are passed through to their children. A path missing from the
// table leaves the node untagged, which is how a test asks for a predicate outside the index. Two
// predicates on one path, as in {$and: [{a: 1}, {a: 2}]}, find the same entry and get a tag object
// each.
void tagByPath(MatchExpression* node, const std::string& prefix, const PathIndexTags& tags) {
    if (usesIndexOnOwnField(node)) {
        auto found = tags.find(prefix + node->path().toString());
        if (found != tags.end()) {
            node->setTag(new IndexTag(found->second.first, found->second.second));
        }
        return;
    }
    std::string childPrefix = prefix;
    const MatchExpression::MatchType type = node->matchType();
    if ((type == MatchExpression::ELEM_MATCH_OBJECT || type == MatchExpression::ALL) &&
        !node->path().empty()) {
        // Paths inside an array operator are relative to the array, while the table and the key
        // patterns use full paths. For {arr: {$elemMatch: {x: 1}}} the child x is therefore looked
        // up as arr.x. Logical nodes such as $and add nothing to the prefix.
        childPrefix += node->path().toString() + ".";
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        tagByPath(node->getChild(i), childPrefix, tags);
    }
}

// The node's text without the fetched / sortedByDiskLoc / getSort lines,
// which the solution nodes' own tests cover.
std::string accessText(const QuerySolutionNode* node) {
    // The planner returns null when it has no plan for a tree; the word makes that outcome
    // something a table row can expect like any other text.
    if (node == nullptr) {
        return "none";
    }
    std::istringstream lines(node->toString());
    std::string line;
    std::string text;
    while (std::getline(lines, line)) {
        if (line.find("fetched = ") != std::string::npos ||
            line.find("sortedByDiskLoc = ") != std::string::npos ||
            line.find("getSort = ") != std::string::npos) {
            continue;
        }
        // getline drops the line end, so it is put back here. The expected texts therefore end in
        // a newline after their last line.
        text += line + "\n";
    }
    return text;
}

// One row of the plan table: tags says which index number and key position each path gets, with
// the numbers counting through indices. A row that expects no plan holds the text "none".
struct AccessCase {
    const char* name;
    const char* query;
    const char* sort;
    std::vector<AccessIndexSpec> indices;
    PathIndexTags tags;
    const char* expected;
};

// Pins the whole shape of the tree, not just its bounds: which stage is on top, what is left in
// the fetch filter, and in which order the children stand. A change in how a node prints itself
// breaks these rows even if the plan is the same.
TEST(PlannerAccessTest, TaggedTreesBecomeAccessTrees) {
    // A tag such as {"b", {0, 1}} puts the predicate on b at the second field of index 0. In the
    // multikey row a document with a: [1, 2] matches both predicates through different keys, so
    // the bounds [1, 1] and [2, 2] must stay in two scans; intersected they would be empty and
    // lose it. In the $elemMatch row a document with arr: [{x: 1, y: 3}] lies within the bounds on
    // arr.x but does not match, which is why the whole $elemMatch is checked after the fetch.
    const std::vector<AccessCase> cases = {
        {"an equality is answered by its bounds", "{a: 5}", "{}", {{"{a: 1}", false}},
         {{"a", {0, 0}}},
         "IXSCAN\n"
         "---keyPattern = { a: 1 }\n"
         "---direction = 1\n"
         "---bounds = field #0['a']: [5, 5]\n"},
        {"later key fields are filled with all values", "{a: 5}", "{}", {{"{a: 1, b: 1}", false}},
         {{"a", {0, 0}}},
         "IXSCAN\n"
         "---keyPattern = { a: 1, b: 1 }\n"
         "---direction = 1\n"
         "---bounds = field #0['a']: [5, 5], field #1['b']: [MinKey, MaxKey]\n"},
        {"two predicates on one compound index make one scan", "{a: 5, b: 7}", "{}",
         {{"{a: 1, b: 1}", false}}, {{"a", {0, 0}}, {"b", {0, 1}}},
         "IXSCAN\n"
         "---keyPattern = { a: 1, b: 1 }\n"
         "---direction = 1\n"
         "---bounds = field #0['a']: [5, 5], field #1['b']: [7, 7]\n"},
        {"an untagged predicate is fetched alone", "{a: 5, c: 1}", "{}", {{"{a: 1}", false}},
         {{"a", {0, 0}}},
         "FETCH\n"
         "---filter:\n"
         "        c == 1\n"
         "---Child:\n"
         "------IXSCAN\n"
         "---------keyPattern = { a: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['a']: [5, 5]\n"},
        {"a multikey index scans once per predicate", "{$and: [{a: 1}, {a: 2}]}", "{}",
         {{"{a: 1}", true}}, {{"a", {0, 0}}},
         "AND_SORTED\n"
         "---Child 0:\n"
         "---IXSCAN\n"
         "------keyPattern = { a: 1 }\n"
         "------direction = 1\n"
         "------bounds = field #0['a']: [1, 1]\n"
         "---Child 1:\n"
         "---IXSCAN\n"
         "------keyPattern = { a: 1 }\n"
         "------direction = 1\n"
         "------bounds = field #0['a']: [2, 2]\n"},
        {"an or of scans that share the sort is merged", "{$or: [{a: 1}, {b: 2}]}", "{x: 1}",
         {{"{a: 1, x: 1}", false}, {"{b: 1, x: 1}", false}}, {{"a", {0, 0}}, {"b", {1, 0}}},
         "MERGE_SORT\n"
         "---Child 0:\n"
         "------IXSCAN\n"
         "---------keyPattern = { a: 1, x: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['a']: [1, 1], field #1['x']: [MinKey, MaxKey]\n"
         "\n"
         "---Child 1:\n"
         "------IXSCAN\n"
         "---------keyPattern = { b: 1, x: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['b']: [2, 2], field #1['x']: [MinKey, MaxKey]\n"
         "\n"},
        {"without a sort the or is a union", "{$or: [{a: 1}, {b: 2}]}", "{}",
         {{"{a: 1}", false}, {"{b: 1}", false}}, {{"a", {0, 0}}, {"b", {1, 0}}},
         "OR\n"
         "---Child 0:\n"
         "------IXSCAN\n"
         "---------keyPattern = { a: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['a']: [1, 1]\n"
         "\n"
         "---Child 1:\n"
         "------IXSCAN\n"
         "---------keyPattern = { b: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['b']: [2, 2]\n"
         "\n"},
        {"an or with an unindexed child has no plan", "{$or: [{a: 1}, {b: 2}]}", "{}",
         {{"{a: 1}", false}}, {{"a", {0, 0}}}, "none"},
        {"an $elemMatch is fetched and checked whole", "{arr: {$elemMatch: {x: 1, y: 2}}}", "{}",
         {{"{'arr.x': 1}", false}}, {{"arr.x", {0, 0}}},
         "FETCH\n"
         "---filter:\n"
         "        arr $elemMatch (obj)  || Selected Index #0 pos 0\n"
         "            $and\n"
         "                x == 1  || Selected Index #0 pos 0\n"
         "                y == 2\n"
         "---Child:\n"
         "------IXSCAN\n"
         "---------keyPattern = { arr.x: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = field #0['arr.x']: [1, 1]\n"},
        {"an untagged $elemMatch has no plan", "{arr: {$elemMatch: {x: 1, y: 2}}}", "{}",
         {{"{'arr.x': 1}", false}}, {}, "none"},
        {"a negation has no plan", "{a: {$not: {$gt: 1}}}", "{}", {{"{a: 1}", false}},
         {{"a", {0, 0}}}, "none"},
    };
    for (const AccessCase& c : cases) {
        std::unique_ptr<CanonicalQuery> cq = canonical(c.query, c.sort);
        ASSERT_TRUE(cq) << c.name;
        const std::vector<IndexEntry> indices = accessIndexEntries(c.indices);
        // Round 0 translates every predicate; rounds 1 and 2 share a memo,
        // as the tagged copies of one planning do, and the second finds
        // every comparison's bounds in it.
        LeafBoundsMemo memo;
        for (int round = 0; round < 3; ++round) {
            // A fresh copy for each round: the build takes the tree over, and the tags belong to
            // one placement, so the query's own root stays untagged and can be cloned again.
            std::unique_ptr<MatchExpression> tagged = cq->root()->shallowClone();
            tagByPath(tagged.get(), "", c.tags);
            // tagByPath reaches just the nodes that use an index on their own field. The inner
            // nodes get their tags here, before the children are sorted by them; the $elemMatch
            // row shows the result, with "Selected Index #0 pos 0" on the $elemMatch itself.
            tagInnerNodesForSort(tagged.get());
            sortChildrenByTag(tagged.get());
            std::unique_ptr<QuerySolutionNode> access = PlannerAccess::buildAccessFromTaggedTree(
                *cq, tagged.release(), false, indices, round == 0 ? nullptr : &memo);
            // Comparing each round with the same literal text shows that neither filling the memo
            // nor reading from it changes the plan. The round in the message tells which of the
            // three went wrong.
            EXPECT_EQ(c.expected, accessText(access.get())) << c.name << ", round " << round;
        }
    }
}

// The memo answers a comparison only for the same predicate over the same
// index and key field: the tagged copies of one query, built in turn through
// one memo with the predicates placed on different indexes and fields, each
// get the bounds of their own placement.
TEST(PlannerAccessTest, TheLeafBoundsMemoAnswersOnlyTheSamePredicateOnTheSameKeyField) {
    // The field b occurs at three places: second in index 0, hashed in index 1, and first in index
    // 2. An answer looked up by predicate and field name alone would confuse them, and the hashed
    // index would get the bounds [5, 5] meant for plain values.
    const std::vector<IndexEntry> indices =
        accessIndexEntries({{"{a: 1, b: 1}", false}, {"{b: 'hashed'}", false}, {"{b: 1, a: 1}", false}});
    // One way to tag the query, with a piece of text the resulting plan must hold.
    struct Placement {
        PathIndexTags tags;
        const char* text;
        // What the text must not hold; "" for nothing.
        const char* absent;
    };
    // The order of the placements counts. In the first case the plain bounds of b are put into the
    // memo by the first placement, before the second asks for b on the hashed index, so a wrong
    // match would show up as ['b']: [5, 5].
    struct MemoCase {
        const char* query;
        std::vector<Placement> placements;
    };
    // In the second case both predicates compare with the same number and differ in path and
    // operator: $lte 5 gives [nan, 5], with both ends included, and $gt 5 gives (5, inf], with 5
    // left out. Its third placement takes a predicate from each of the two before it and puts b on
    // another index than it had there.
    const MemoCase cases[] = {
        {"{a: 5, b: 5}",
         {{{{"a", {0, 0}}, {"b", {0, 1}}}, "bounds = field #0['a']: [5, 5], field #1['b']: [5, 5]", ""},
          {{{"b", {1, 0}}}, "keyPattern = { b: \"hashed\" }", "['b']: [5, 5]"},
          {{{"b", {2, 0}}, {"a", {2, 1}}}, "bounds = field #0['b']: [5, 5], field #1['a']: [5, 5]", ""},
          {{{"a", {0, 0}}}, "bounds = field #0['a']: [5, 5], field #1['b']: [MinKey, MaxKey]", ""}}},
        {"{a: {$lte: 5}, b: {$gt: 5}}",
         {{{{"a", {0, 0}}}, "bounds = field #0['a']: [nan, 5], field #1['b']: [MinKey, MaxKey]", ""},
          {{{"b", {2, 0}}}, "bounds = field #0['b']: (5, inf], field #1['a']: [MinKey, MaxKey]", ""},
          {{{"a", {0, 0}}, {"b", {0, 1}}}, "bounds = field #0['a']: [nan, 5], field #1['b']: (5, inf]", ""}}},
    };
    for (const MemoCase& c : cases) {
        std::unique_ptr<CanonicalQuery> cq = canonical(c.query);
        ASSERT_TRUE(cq) << c.query;
        // One memo lives through both rounds and all placements of a query, so the second round
        // meets a memo that already holds what the other placements left behind. A new query
        // starts with an empty one.
        LeafBoundsMemo memo;
        for (int round = 0; round < 2; ++round) {
            for (const Placement& placement : c.placements) {
                std::unique_ptr<MatchExpression> tagged = cq->root()->shallowClone();
                tagByPath(tagged.get(), "", placement.tags);
                tagInnerNodesForSort(tagged.get());
                sortChildrenByTag(tagged.get());
                std::unique_ptr<QuerySolutionNode> access =
                    PlannerAccess::buildAccessFromTaggedTree(*cq, tagged.release(), false, indices, &memo);
                const std::string text = accessText(access.get());
                // A search for a piece of the text rather than a full comparison: a predicate left
                // untagged adds lines of its own around the scan, and these are not the matter
                // here.
                EXPECT_NE(std::string::npos, text.find(placement.text))
                    << c.query << " (" << placement.text << "), round " << round << "\n"
                    << text;
                if (*placement.absent) {
                    EXPECT_EQ(std::string::npos, text.find(placement.absent))
                        << c.query << ", round " << round << "\n" << text;
                }
            }
        }
    }
}

// A comparison's list, first built or found again, is known to run
// ascending; another kind's is not claimed to.
TEST(PlannerAccessTest, TheLeafBoundsMemoTellsWhichListsRunAscending) {
    // The key field runs descending, yet the lists are expected to ascend. The answer is thus
    // about the list as translate builds it, before it is turned to fit the direction of a key
    // field.
    const IndexEntry index(fromjson("{a: -1}"), false, false, "a_-1", BSONObj());
    const BSONElement keyField = index.keyPattern.firstElement();
    // The flag is the value translate must return for the query. False stands for "not known", not
    // for "descending", so the order of the $in and regular expression lists is left unchecked
    // below.
    const std::pair<const char*, bool> cases[] = {
        {"{a: 5}", true},
        {"{a: {$lt: 5}}", true},
        {"{a: {$lte: 'x'}}", true},
        {"{a: {$gt: {$maxKey: 1}}}", true},
        {"{a: {$gte: null}}", true},
        {"{a: {$in: [3, 1]}}", false},
        {"{a: /^x/}", false},
    };
    // The rows share one memo and one key field of one index, so just the predicate can tell their
    // entries apart.
    LeafBoundsMemo memo;
    for (const auto& [query, ascending] : cases) {
        std::unique_ptr<CanonicalQuery> cq = canonical(query);
        ASSERT_TRUE(cq) << query;
        // Round 0 builds the list and round 1 asks again. Both must give the same flag, as a
        // caller that trusts it skips its own check of the order.
        for (int round = 0; round < 2; ++round) {
            OrderedIntervalList oil;
            IndexBoundsBuilder::BoundsTightness tightness = IndexBoundsBuilder::INEXACT_FETCH;
            EXPECT_EQ(ascending, memo.translate(cq->root(), keyField, index, &oil, &tightness))
                << query << ", round " << round;
            // The list must carry its field name on both roads, as bounds are later printed and
            // looked up by that name.
            EXPECT_EQ("a", oil.name) << query;
            if (ascending) {
                // Direction 1 asks whether the intervals run from low to high, which is what the
                // returned flag claims.
                EXPECT_TRUE(oil.isValidFor(1)) << oil.toString();
            }
        }
    }
}

// A memo that holds the lists of many predicates over many key fields,
// filled in one round and read in the next, answers each one as translate
// does.
TEST(PlannerAccessTest, TheLeafBoundsMemoAnswersAsTranslateForManyPredicatesAndKeyFields) {
    // The empty string stands for a plain equality, which is written without an operator object.
    const char* const operators[] = {"", "$lt", "$lte", "$gt", "$gte"};
    std::string query = "{";
    constexpr int kPredicates = 60;
    // Builds {g0: 0, g1: {$lt: 7}, g2: {$lte: 3}, ...}, going through the five forms in turn. The
    // operand i * 7 % 11 repeats, so some predicates differ in their path alone: g1 and g56 are
    // both {$lt: 7}, since 56 * 7 = 392 leaves 7 when divided by 11.
    for (int i = 0; i < kPredicates; ++i) {
        const char* op = operators[i % 5];
        query += (i ? ", g" : "g") + std::to_string(i) + ": ";
        query += *op ? std::string("{") + op + ": " + std::to_string(i * 7 % 11) + "}" : std::to_string(i);
    }
    query += "}";
    std::unique_ptr<CanonicalQuery> cq = canonical(query.c_str());
    ASSERT_TRUE(cq);
    // The loops below take the root's children as the predicates. The check makes sure that the
    // root is a conjunction with one child per predicate, or the test would quietly cover fewer.
    ASSERT_EQ(static_cast<std::size_t>(kPredicates), cq->root()->numChildren());
    // Four key fields in two indexes, two ascending and two descending. With 60 predicates that
    // makes 240 pairs for the memo to hold and tell apart.
    const std::vector<IndexEntry> indices =
        accessIndexEntries({{"{g1: 1, g2: -1}", false}, {"{g3: -1, g4: 1}", false}});
    LeafBoundsMemo memo;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < cq->root()->numChildren(); ++i) {
            const MatchExpression* predicate = cq->root()->getChild(i);
            // Each predicate is tried over all four key fields, also those that name another path.
            // Bounds are asked for here, not a plan, so the path need not match.
            for (const IndexEntry& index : indices) {
                BSONObjIterator keyFields(index.keyPattern);
                while (keyFields.hasMore()) {
                    const BSONElement keyField = keyFields.next();
                    OrderedIntervalList plain;
                    IndexBoundsBuilder::BoundsTightness plainTightness = IndexBoundsBuilder::INEXACT_FETCH;
                    // The direct translation is made anew in both rounds, so in the second one a
                    // list found in the memo is compared with one just built.
                    IndexBoundsBuilder::translate(predicate, keyField, index, &plain, &plainTightness);
                    OrderedIntervalList memoized;
                    IndexBoundsBuilder::BoundsTightness memoTightness = IndexBoundsBuilder::INEXACT_FETCH;
                    const bool ascending = memo.translate(predicate, keyField, index, &memoized, &memoTightness);
                    const std::string where = predicate->toString() + " over " + index.keyPattern.toString() +
                        " field " + keyField.fieldName() + ", round " + std::to_string(round);
                    EXPECT_EQ(plain.toString(), memoized.toString()) << where;
                    EXPECT_EQ(plainTightness, memoTightness) << where;
                    // Here the flag must agree with the list's real order in both directions, a
                    // stricter demand than in the test above. It can be made because the query
                    // holds nothing but comparisons.
                    EXPECT_EQ(plain.isValidFor(1), ascending) << where;
                }
            }
        }
    }
}

// The scans built through a memo, whose fields found ascending are not
// judged again, against those built without one, every field judged: the
// same text for generated conjunctions and disjunctions of comparisons
// and $in over indexes of both field directions, with predicates that
// share a field and so intersect their lists.
TEST(PlannerAccessTest, ScansThroughTheMemoMatchThoseBuiltWithoutIt) {
    // Each of a, b and c leads two of the six indexes, so the generator below has a choice of
    // index for whichever path comes first. The last index is multikey, where predicates on one
    // path are scanned apart instead of being intersected.
    const std::vector<IndexEntry> indices = accessIndexEntries({{"{a: 1, b: 1}", false},
                                                                {"{a: -1, b: 1}", false},
                                                                {"{b: -1, a: -1, c: 1}", false},
                                                                {"{c: -1, a: 1}", false},
                                                                {"{b: 1}", false},
                                                                {"{c: 1, b: -1}", true}});
    const char* const paths[] = {"a", "b", "c"};
    const char* const operators[] = {"$eq", "$lt", "$lte", "$gt", "$gte", "$in"};
    // The seed is fixed and the numbers are reduced with a plain remainder, so the same queries
    // come out on each run and platform; the standard fixes the output of mt19937 but not that of
    // its distributions. A failing query can be reproduced from the message.
    std::mt19937 random(20261221);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Yields texts such as {a: {$lt: 2}} or {b: {$in: [3, 1]}}. Operands stay between 0 and 3, so
    // predicates on one path often overlap, touch or exclude each other. The $in list may be out
    // of order, or hold 1 twice.
    const auto predicate = [&](const char* path) {
        const char* op = operators[pick(std::size(operators))];
        const std::string value = std::string(op) == "$in" ? "[" + std::to_string(pick(4)) + ", 1]"
                                                             : std::to_string(pick(4));
        return std::string("{") + path + ": {" + op + ": " + value + "}}";
    };
    // The position of path in index i's key pattern, if there.
    const auto position = [&](std::size_t i, const std::string& path) -> std::optional<std::size_t> {
        // For c in {b: -1, a: -1, c: 1} this gives 2. The position goes into the tag as it is, so
        // it counts key fields from zero.
        std::size_t pos = 0;
        for (BSONObjIterator it(indices[i].keyPattern); it.hasMore(); ++pos) {
            if (path == it.next().fieldName())
                return pos;
        }
        return std::nullopt;
    };
    const auto leadingField = [&](std::size_t i) { return std::string(indices[i].keyPattern.firstElement().fieldName()); };
    // Counts the paths that joined an index opened by another path. The check after the loop uses
    // it.
    int merged = 0;
    for (int round = 0; round < 60; ++round) {
        // One round in four, 15 of the 60, builds a disjunction.
        const bool disjunction = round % 4 == 3;
        std::vector<std::string> queryPaths;
        std::string query = disjunction ? "{$or: [" : "{$and: [";
        // A conjunction gets one to four predicates, and four over three paths must repeat one,
        // which brings about the intersected lists. A disjunction gets one or two.
        const std::size_t count = 1 + pick(disjunction ? 2 : 4);
        for (std::size_t k = 0; k < count; ++k) {
            // Tags are kept by path, so two branches on the same path could not have different
            // indexes. The branches therefore take a and then b in order, while a conjunction
            // picks its paths freely.
            const char* path = disjunction ? paths[k] : paths[pick(std::size(paths))];
            queryPaths.emplace_back(path);
            query += (k ? ", " : "") + predicate(path);
        }
        query += "]}";
        // Each index opens a scan on a predicate of its leading field and
        // takes every predicate path it holds that no index took before;
        // a disjunction's branches each get an index of their own.
        PathIndexTags tags;
        for (const std::string& path : queryPaths) {
            // The path was tagged earlier, either as a repeat or as a later field of another
            // path's index. Predicates on one path share a single tag.
            if (tags.count(path))
                continue;
            std::vector<std::size_t> leading;
            for (std::size_t i = 0; i < indices.size(); ++i) {
                if (leadingField(i) == path)
                    leading.push_back(i);
            }
            if (leading.empty())
                continue;
            const std::size_t chosen = leading[pick(leading.size())];
            tags[path] = {chosen, 0};
            // With paths b, a and c and the index {b: -1, a: -1, c: 1} chosen for b, this adds a
            // at position 1 and c at position 2 and counts two merges. The path itself was tagged
            // just above, so it is passed over.
            for (const std::string& other : queryPaths) {
                const std::optional<std::size_t> pos = position(chosen, other);
                if (!disjunction && pos && !tags.count(other)) {
                    tags[other] = {chosen, *pos};
                    ++merged;
                }
            }
        }
        std::unique_ptr<CanonicalQuery> cq = canonical(query.c_str());
        ASSERT_TRUE(cq) << query;
        // Pass 0 builds without the memo; passes 1 and 2 share one, as the
        // tagged copies of one planning do, the second finding every
        // comparison's list in it.
        LeafBoundsMemo memo;
        std::string texts[3];
        for (int pass = 0; pass < 3; ++pass) {
            std::unique_ptr<MatchExpression> tagged = cq->root()->shallowClone();
            tagByPath(tagged.get(), "", tags);
            tagInnerNodesForSort(tagged.get());
            sortChildrenByTag(tagged.get());
            // The plan is a temporary that lives until the end of the full statement, so the raw
            // pointer stays valid while accessText reads it.
            texts[pass] = accessText(PlannerAccess::buildAccessFromTaggedTree(*cq, tagged.release(), false, indices,
                                                                              pass == 0 ? nullptr : &memo)
                                         .get());
        }
        // Both memo passes are compared with the pass without a memo, so a fault in filling it can
        // be told from one in reading it.
        EXPECT_EQ(texts[0], texts[1]) << query;
        EXPECT_EQ(texts[0], texts[2]) << query;
    }
    // Guards the generator rather than the planner: were compound placements to become rare, the
    // comparisons above would pass without having tested them.
    EXPECT_GT(merged, 10);
}

// The query parser refuses $or inside $elemMatch, so the tree is built by
// hand. The $elemMatch is the filter of the fetch above: its $or must keep
// both branches, or that filter would refuse every document. The branches'
// paths name fields of the array member, so no filter of their own checks
// them on the whole document.
TEST(PlannerAccessTest, OrUnderElemMatchKeepsItsBranchesInTheFetchFilter) {
    const BSONObj orObj = fromjson("{$or: [{x: 1}, {y: 2}]}");
    // Parsed alone the $or is accepted; init then hangs it under the path arr, and the $elemMatch
    // takes it over.
    StatusWithMatchExpression parsedOr = MatchExpressionParser::parse(orObj);
    ASSERT_TRUE(parsedOr.isOK());
    auto elemMatch = std::make_unique<ElemMatchObjectMatchExpression>();
    ASSERT_TRUE(elemMatch->init("arr", std::move(parsedOr.getValue())).isOK());
    // The branches are found under arr.x and arr.y and sent to different indexes, so the scan side
    // has to become a union of two scans.
    tagByPath(elemMatch.get(), "", {{"arr.x", {0, 0}}, {"arr.y", {1, 0}}});
    tagInnerNodesForSort(elemMatch.get());
    sortChildrenByTag(elemMatch.get());

    // The empty query serves as the context the builder asks for. The tree to be planned is the
    // one made by hand, which does not come from this query.
    std::unique_ptr<CanonicalQuery> cq = canonical("{}");
    const std::vector<IndexEntry> indices =
        accessIndexEntries({{"{'arr.x': 1}", false}, {"{'arr.y': 1}", false}});
    std::unique_ptr<QuerySolutionNode> access =
        PlannerAccess::buildAccessFromTaggedTree(*cq, elemMatch.release(), false, indices);
    // The $or appears twice: in the filter with both branches, and below as the OR of [1, 1] on
    // arr.x and [2, 2] on arr.y. The scans alone would not do, as a document with arr: {x: 1} has
    // the key 1 without arr being an array, and $elemMatch refuses it.
    EXPECT_EQ(
        "FETCH\n"
        "---filter:\n"
        "        arr $elemMatch (obj)  || Selected Index #0 pos 0\n"
        "            $or\n"
        "                x == 1  || Selected Index #0 pos 0\n"
        "                y == 2  || Selected Index #1 pos 0\n"
        "---Child:\n"
        "------OR\n"
        "---------Child 0:\n"
        "------------IXSCAN\n"
        "---------------keyPattern = { arr.x: 1 }\n"
        "---------------direction = 1\n"
        "---------------bounds = field #0['arr.x']: [1, 1]\n"
        "\n"
        "---------Child 1:\n"
        "------------IXSCAN\n"
        "---------------keyPattern = { arr.y: 1 }\n"
        "---------------direction = 1\n"
        "---------------bounds = field #0['arr.y']: [2, 2]\n"
        "\n",
        accessText(access.get()));
}

// One row for the builders that need no tagged tree. build is a plain function pointer, so the
// lambdas below must stay without captures to convert to it.
struct UntaggedScanCase {
    const char* name;
    const char* query;
    const char* sort;
    const char* hint;
    std::string (*build)(const CanonicalQuery& query, const IndexEntry& index);
    const char* expected;
};

TEST(PlannerAccessTest, ScansWithoutTags) {
    // A collection scan has no use for the index; the parameter is there to fit the common
    // signature.
    auto collectionScan = [](const CanonicalQuery& cq, const IndexEntry&) {
        return accessText(PlannerAccess::buildCollectionScan(cq, false, QueryPlannerParams()).get());
    };
    auto wholeForward = [](const CanonicalQuery& cq, const IndexEntry& index) {
        return accessText(PlannerAccess::buildWholeIndexScan(index, cq, QueryPlannerParams(), 1).get());
    };
    auto wholeBackward = [](const CanonicalQuery& cq, const IndexEntry& index) {
        return accessText(
            PlannerAccess::buildWholeIndexScan(index, cq, QueryPlannerParams(), -1).get());
    };
    // The keys carry empty field names, as index keys do, and are matched to the pattern by
    // position. The start belongs to the range and the end does not: the last row prints [{ : 1 },
    // { : 9 }).
    auto keyRange = [](const CanonicalQuery& cq, const IndexEntry& index) {
        return accessText(PlannerAccess::buildKeyRangeScan(index, cq, QueryPlannerParams(),
                                                           fromjson("{'': 1}"), fromjson("{'': 9}"))
                              .get());
    };
    // The backward row shows that bounds are printed in reading order, so the scan with direction
    // -1 runs from MaxKey to MinKey. The first whole-index row has no fetch above it, as an empty
    // query leaves nothing to check; the key range row gets one for b == 2, which the index on a
    // cannot answer.
    const std::vector<UntaggedScanCase> cases = {
        {"a $natural sort runs the collection backward", "{a: 1}", "{$natural: -1}", "{}",
         collectionScan,
         "COLLSCAN\n"
         "---ns = db.c\n"
         "--- filter = a == 1\n"},
        {"a $natural hint overrides the sort", "{a: 1}", "{$natural: -1}", "{$natural: 1}",
         collectionScan,
         "COLLSCAN\n"
         "---ns = db.c\n"
         "--- filter = a == 1\n"},
        {"the empty query scans the whole index bare", "{}", "{}", "{}", wholeForward,
         "IXSCAN\n"
         "---keyPattern = { a: 1 }\n"
         "---direction = 1\n"
         "---bounds = field #0['a']: [MinKey, MaxKey]\n"},
        {"a backward whole-index scan reverses its bounds", "{}", "{}", "{}", wholeBackward,
         "IXSCAN\n"
         "---keyPattern = { a: 1 }\n"
         "---direction = -1\n"
         "---bounds = field #0['a']: [MaxKey, MinKey]\n"},
        {"a key range under a fetch of the query", "{b: 2}", "{}", "{}", keyRange,
         "FETCH\n"
         "---filter:\n"
         "        b == 2\n"
         "---Child:\n"
         "------IXSCAN\n"
         "---------keyPattern = { a: 1 }\n"
         "---------direction = 1\n"
         "---------bounds = [{ : 1 }, { : 9 })\n"},
    };
    const IndexEntry index(fromjson("{a: 1}"), false, false, "a_1", BSONObj());
    for (const UntaggedScanCase& c : cases) {
        std::unique_ptr<CanonicalQuery> cq = canonical(c.query, c.sort, c.hint);
        ASSERT_TRUE(cq) << c.name;
        EXPECT_EQ(c.expected, c.build(*cq, index)) << c.name;
    }
}

// The value is cut to a whole number before its sign is turned, so 1.9 gives -1 and not -1.9. A
// value that is not a number, such as 'x', counts as 0, and the empty pattern stays empty.
TEST(QueryPlannerCommonTest, NegatesSortPatterns) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{a: 1, b: -1}", "{a: -1, b: 1}"},
        {"{a: 1.9}", "{a: -1}"},
        {"{a: 'x'}", "{a: 0}"},
        {"{a: NumberLong(-3)}", "{a: 3}"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) {
        BSONObj negated = QueryPlannerCommon::negateSortPattern(fromjson(c.first));
        // Zero from woCompare means equal; numbers compare by value there, so the result's number
        // type need not be that of the expected text.
        EXPECT_EQ(0, negated.woCompare(fromjson(c.second))) << c.first << " gave " << negated.toString();
    }
}

// Reversing the range from 1 up to but without 9 swaps the two keys and turns the direction. The
// former start, 1, was part of the range and is now its end, so endKeyInclusive has to become true
// or documents at 1 would be lost.
TEST(QueryPlannerCommonTest, ReversesASimpleRange) {
    IndexScanNode scan;
    scan.indexKeyPattern = fromjson("{a: 1}");
    scan.bounds.isSimpleRange = true;
    scan.bounds.startKey = fromjson("{a: 1}");
    scan.bounds.endKey = fromjson("{a: 9}");
    scan.bounds.endKeyInclusive = false;
    QueryPlannerCommon::reverseScanDirections(&scan);
    EXPECT_EQ(-1, scan.direction);
    EXPECT_EQ(0, scan.bounds.startKey.woCompare(fromjson("{a: 9}")));
    EXPECT_EQ(0, scan.bounds.endKey.woCompare(fromjson("{a: 1}")));
    EXPECT_TRUE(scan.bounds.endKeyInclusive);
}

}  // namespace
}  // namespace telvo
