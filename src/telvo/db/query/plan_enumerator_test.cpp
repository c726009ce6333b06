/*
 * Checks which index taggings PlanEnumerator hands out, in what order and how many, by rendering
 * tagged trees as short strings. The table-driven tests parse a query, tag its predicates from a
 * hand-written path table, run the enumerator until it is done and compare the strings or their
 * number. The last test rates generated queries with PlannerIXSelect instead and compares the
 * enumerator's own list of tagged nodes with a walk of each copy. The enumerator's params hold raw
 * pointers to the tree and the index list, so both stay alive as locals through the enumeration.
 */
#include "telvo/db/query/plan_enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner_params.h"

namespace telvo {
namespace {

// The relevance tags of one predicate path, as index selection would set
// them.
struct PathTags {
    // Numbers of the indexes whose leading key field is this path; a number is a position in the
    // test's index list.
    std::vector<std::size_t> first;
    // Numbers of the indexes that hold this path in a later key field, as 0 for c when index 0 is
    // {a: 1, b: 1, c: 1}.
    std::vector<std::size_t> notFirst;
};

struct IndexSpec {
    const char* keyPattern;
    bool multikey;
};

// Keeps the order of specs, because the position of an entry is the index number that PathTags and
// the expected strings use.
std::vector<IndexEntry> indexEntries(const std::vector<IndexSpec>& specs) {
    std::vector<IndexEntry> entries;
    for (const IndexSpec& spec : specs) {
        entries.emplace_back(fromjson(spec.keyPattern), spec.multikey, false, spec.keyPattern, BSONObj());
    }
    return entries;
}

// Puts a RelevantTag on every indexable predicate whose path the table
// names, prefixing the paths below $elemMatch as index selection does.
void rate(MatchExpression* node, const std::string& prefix,
          const std::map<std::string, PathTags>& tags) {
    if (usesIndexOnOwnField(node)) {
        const std::string path = prefix + node->path().toString();
        auto found = tags.find(path);
        // A path absent from the table leaves its predicate untagged, which is how a case makes a
        // predicate unindexed.
        if (found != tags.end()) {
            auto* tag = new RelevantTag();
            tag->first = found->second.first;
            tag->notFirst = found->second.notFirst;
            tag->path = path;
            node->setTag(tag);
        }
        return;
    }
    std::string childPrefix = prefix;
    // For {arr: {$elemMatch: {x: 1}}} the children get the prefix "arr.", so x is looked up as
    // "arr.x". Nodes without a path, such as $and and $or, pass the prefix on unchanged.
    if (arrayUsesIndexOnChildren(node->matchType()) && !node->path().empty()) {
        childPrefix += node->path().toString() + ".";
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        rate(node->getChild(i), childPrefix, tags);
    }
}

// The index tags of the predicates, in tree order: "path#index@pos".
void appendTags(const MatchExpression* node, std::string* out) {
    if (usesIndexOnOwnField(node)) {
        // The cast gives null for a missing tag as well as for another kind of tag, so a predicate
        // without an assigned index adds nothing to the text. The text uses the node's own path: a
        // predicate below $elemMatch shows as "x", not "arr.x".
        if (auto* tag = dynamic_cast<IndexTag*>(node->getTag())) {
            if (!out->empty()) {
                *out += " ";
            }
            *out += node->path().toString() + "#" + std::to_string(tag->index) + "@" +
                std::to_string(tag->pos);
        }
        return;
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        appendTags(node->getChild(i), out);
    }
}

// Counts a tag of any kind, so a leftover RelevantTag is found as well as an IndexTag.
bool hasAnyTag(const MatchExpression* node) {
    if (node->getTag() != nullptr) {
        return true;
    }
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        if (hasAnyTag(node->getChild(i))) {
            return true;
        }
    }
    return false;
}

struct Enumeration {
    std::vector<std::string> taggings;
    // Turns false for good once the original tree is seen with a tag, be it after init or after
    // any later getNext.
    bool treeLeftUntagged = true;
};

// Runs one enumeration from query text to strings. A cap not given takes the enumerator's default.
// The function returns a value, so it uses EXPECT checks: the ASSERT macros of gtest need a void
// function.
Enumeration enumerate(const char* query, const std::vector<IndexSpec>& indexSpecs,
                      const std::map<std::string, PathTags>& tags, bool intersect,
                      std::size_t maxPerOr = EnumeratorParams::kDefaultMaxSolutionsPerOr,
                      std::size_t maxPerQuery = EnumeratorParams::kDefaultMaxSolutionsPerQuery) {
    // Declared before the tree so that the document outlives the expressions parsed from it.
    const BSONObj queryObj = fromjson(query);
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(queryObj);
    EXPECT_TRUE(parsed.isOK()) << query;
    std::unique_ptr<MatchExpression> root = std::move(parsed.getValue());
    rate(root.get(), "", tags);
    const std::vector<IndexEntry> indices = indexEntries(indexSpecs);

    EnumeratorParams params;
    params.intersect = intersect;
    params.root = root.get();
    params.indices = &indices;
    params.maxSolutionsPerOr = maxPerOr;
    params.maxSolutionsPerQuery = maxPerQuery;
    PlanEnumerator enumerator(params);
    EXPECT_TRUE(enumerator.init().isOK());

    Enumeration result;
    // rate has just tagged this very tree, so the flag starts true only if init took the
    // RelevantTags off again.
    result.treeLeftUntagged = !hasAnyTag(root.get());
    std::unique_ptr<MatchExpression> tree;
    while (enumerator.getNext(&tree)) {
        std::string text;
        appendTags(tree.get(), &text);
        result.taggings.push_back(text);
        result.treeLeftUntagged = result.treeLeftUntagged && !hasAnyTag(root.get());
    }
    // Done stays done, and the tree stays untouched.
    EXPECT_FALSE(enumerator.getNext(&tree));
    EXPECT_TRUE(!hasAnyTag(root.get()));
    return result;
}

struct EnumerationCase {
    const char* name;
    const char* query;
    std::vector<IndexSpec> indices;
    std::map<std::string, PathTags> tags;
    bool intersect;
    // One string for each tagging, in the order getNext gives them; empty when the query has no
    // tagging at all.
    std::vector<std::string> expected;
};

// The expected lists pin the order as well as the content. An $or counts like an odometer whose
// first wheel is the first child: a goes through 0 and 1 while b stays at 2, then again with b at
// 3. One unindexed clause leaves the whole $or without a tagging. With intersection on, the pair
// comes before the single indexes.
TEST(PlanEnumeratorTest, TaggingsInEnumerationOrder) {
    // Only numbers 3 and 5 lead with a, so "a#3@0" and "a#5@0" show that a tag holds the position
    // in the full list, not one among the relevant indexes.
    const std::vector<IndexSpec> sixIndexes = {{"{x: 1}", false}, {"{x: 1}", false}, {"{x: 1}", false},
                                               {"{a: 1}", false}, {"{x: 1}", false}, {"{a: 1}", false}};
    // In the compound case with a gap, c sits at position 2 but nothing bounds b at position 1, so
    // only a is tagged. With all three predicates present the positions run 0, 1, 2. The range on
    // a parses to two predicates: over a multikey index only one is tagged without intersection,
    // while with it both may carry position 0 of the same index.
    const std::vector<EnumerationCase> cases = {
        {"lone predicate, two indexes", "{a: 1}", sixIndexes, {{"a", {{3, 5}, {}}}}, false,
         {"a#3@0", "a#5@0"}},
        {"lone predicate, later fields only", "{a: 1}", {{"{x: 1, a: 1}", false}},
         {{"a", {{}, {0}}}}, false, {}},
        {"or of two predicates: the first child moves fastest", "{$or: [{a: 1}, {b: 1}]}",
         {{"{a: 1}", false}, {"{a: 1, x: 1}", false}, {"{b: 1}", false}, {"{b: 1, x: 1}", false}},
         {{"a", {{0, 1}, {}}}, {"b", {{2, 3}, {}}}}, false,
         {"a#0@0 b#2@0", "a#1@0 b#2@0", "a#0@0 b#3@0", "a#1@0 b#3@0"}},
        {"or with an unindexed child", "{$or: [{a: 1}, {b: 1}]}", {{"{a: 1}", false}},
         {{"a", {{0}, {}}}}, false, {}},
        {"and, intersection off: one tagging per index", "{a: 1, b: 1}",
         {{"{a: 1}", false}, {"{b: 1}", false}}, {{"a", {{0}, {}}}, {"b", {{1}, {}}}}, false,
         {"a#0@0", "b#1@0"}},
        {"and, intersection on: the pair first", "{a: 1, b: 1}",
         {{"{a: 1}", false}, {"{b: 1}", false}}, {{"a", {{0}, {}}}, {"b", {{1}, {}}}}, true,
         {"a#0@0 b#1@0", "a#0@0", "b#1@0"}},
        {"compound index with a gap at b", "{a: 1, c: 1}", {{"{a: 1, b: 1, c: 1}", false}},
         {{"a", {{0}, {}}}, {"c", {{}, {0}}}}, false, {"a#0@0"}},
        {"compound index filled to its last field", "{a: 1, b: 1, c: 1}",
         {{"{a: 1, b: 1, c: 1}", false}},
         {{"a", {{0}, {}}}, {"b", {{}, {0}}}, {"c", {{}, {0}}}}, false, {"a#0@0 b#0@1 c#0@2"}},
        {"multikey index, intersection off", "{a: {$gt: 1, $lt: 5}}", {{"{a: 1}", true}},
         {{"a", {{0}, {}}}}, false, {"a#0@0"}},
        {"multikey index, intersection on", "{a: {$gt: 1, $lt: 5}}", {{"{a: 1}", true}},
         {{"a", {{0}, {}}}}, true, {"a#0@0 a#0@0", "a#0@0"}},
        {"$elemMatch: one child at a time", "{arr: {$elemMatch: {x: 1, y: 1}}}",
         {{"{'arr.x': 1}", false}, {"{'arr.y': 1}", false}},
         {{"arr.x", {{0}, {}}}, {"arr.y", {{1}, {}}}}, false, {"x#0@0", "y#1@0"}},
    };
    for (const EnumerationCase& c : cases) {
        Enumeration result = enumerate(c.query, c.indices, c.tags, c.intersect);
        EXPECT_EQ(c.expected, result.taggings) << c.name;
        EXPECT_TRUE(result.treeLeftUntagged) << c.name;
    }
}

// An $or of n clauses with k usable indexes each has k^n taggings; the
// enumerator gives only the first ones.
struct CapCase {
    const char* name;
    int clauses;
    std::size_t indexesPerClause;
    // Zero lifts a cap: 4 clauses with 3 indexes each then give 3 * 3 * 3 * 3 = 81 taggings.
    std::size_t maxPerOr;
    std::size_t maxPerQuery;
    std::size_t expectedTaggings;
};

// The expected number is the smallest of the full product and the caps that apply. With 81
// combinations, an $or cap of 100 does not bite and the query cap of 20 does; 2 clauses with 2
// indexes give 4, below both caps. The lone predicate has no $or, so its 70 indexes pass the $or
// cap of 10 and meet only the query cap.
TEST(PlanEnumeratorTest, CapsTheTaggingsOfAnOrAndOfTheQuery) {
    const std::vector<CapCase> cases = {
        {"defaults cap an $or of 4 clauses with 3 indexes each", 4, 3,
         EnumeratorParams::kDefaultMaxSolutionsPerOr, EnumeratorParams::kDefaultMaxSolutionsPerQuery,
         EnumeratorParams::kDefaultMaxSolutionsPerOr},
        {"without caps every combination", 4, 3, 0, 0, 81},
        {"the query cap applies under a larger or cap", 4, 3, 100, 20, 20},
        {"a small or below its cap", 2, 2, 10, 64, 4},
        {"a lone predicate with more indexes than the query cap", 1, 70, 10,
         EnumeratorParams::kDefaultMaxSolutionsPerQuery, EnumeratorParams::kDefaultMaxSolutionsPerQuery},
    };
    for (const CapCase& c : cases) {
        std::string query;
        std::map<std::string, PathTags> tags;
        std::vector<IndexSpec> indices;
        // Owns the text that the const char* members of the IndexSpecs point to, so it has to live
        // until enumerate returns.
        std::vector<std::string> keyPatterns;
        std::size_t nextIndex = 0;
        for (int clause = 0; clause < c.clauses; ++clause) {
            const std::string path = "f" + std::to_string(clause);
            query += std::string(query.empty() ? "" : ", ") + "{" + path + ": 1}";
            for (std::size_t i = 0; i < c.indexesPerClause; ++i) {
                // The clause's path leads each pattern, so the index belongs in first; the x field
                // keeps the patterns of one clause distinct. With 3 indexes per clause, f1 gets
                // the numbers 3, 4 and 5.
                keyPatterns.push_back("{" + path + ": 1, x" + std::to_string(i) + ": 1}");
                tags[path].first.push_back(nextIndex++);
            }
        }
        // Pointers are taken only once keyPatterns is full: a later push_back could move the
        // strings and leave earlier pointers dangling.
        for (const std::string& keyPattern : keyPatterns) {
            indices.push_back({keyPattern.c_str(), false});
        }
        // A single clause stays a bare {f0: 1}, which makes the lone predicate case.
        if (c.clauses > 1) {
            query = "{$or: [" + query + "]}";
        }
        Enumeration result =
            enumerate(query.c_str(), indices, tags, false, c.maxPerOr, c.maxPerQuery);
        EXPECT_EQ(c.expectedTaggings, result.taggings.size()) << c.name;
    }
}

// Two clauses with two indexes each have four taggings; a cap of 3 drops just the last, "a#1@0
// b#3@0", and leaves the order of the others as it was.
TEST(PlanEnumeratorTest, CappedOrGivesItsFirstStates) {
    Enumeration result = enumerate(
        "{$or: [{a: 1}, {b: 1}]}",
        {{"{a: 1}", false}, {"{a: 1, x: 1}", false}, {"{b: 1}", false}, {"{b: 1, x: 1}", false}},
        {{"a", {{0, 1}, {}}}, {"b", {{2, 3}, {}}}}, false, 3, 64);
    EXPECT_EQ((std::vector<std::string>{"a#0@0 b#2@0", "a#1@0 b#2@0", "a#0@0 b#3@0"}),
              result.taggings);
}

// The nodes of a tree that carry a tag, in pre-order: (place, node).
void appendTaggedInPreorder(const MatchExpression* node, std::size_t* place,
                            std::vector<std::pair<std::size_t, const MatchExpression*>>* out) {
    if (node->getTag() != nullptr) {
        out->emplace_back(*place, node);
    }
    // Untagged nodes take a place too, and the counter is shared by the whole recursion: starting
    // from 0, the root is 0, its first child 1, and the second child follows after the first one's
    // whole subtree.
    ++*place;
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        appendTaggedInPreorder(node->getChild(i), place, out);
    }
}

// One generated predicate of a query document: an equality, a range, an
// $in, an $elemMatch over an array of objects, or an $or of two or three.
std::string generatedPredicate(std::mt19937_64* random, int depth) {
    const char* fields[] = {"a", "b", "c", "d"};
    // Takes the engine's output modulo n, giving 0 to n - 1. The standard fixes the output of
    // mt19937_64 but not that of its distributions, so a seed gives the same queries with every
    // library.
    const auto below = [random](int n) { return static_cast<int>((*random)() % static_cast<std::uint64_t>(n)); };
    const std::string field = fields[below(4)];
    const std::string value = std::to_string(below(5));
    // Below the top level the draw stops at 4, which rules out the $or branch and ends the
    // recursion after one level. At the top, 5 and 6 both lead to $or.
    switch (below(depth > 0 ? 5 : 7)) {
        case 0:
        case 1:
            return field + ": " + value;
        case 2:
            return field + ": {$gt: " + value + "}";
        case 3:
            return field + ": {$in: [" + value + ", 7]}";
        case 4:
            return "arr: {$elemMatch: {x: " + value + ", y: {$lt: 3}}}";
        default: {
            std::string clauses;
            const int count = 2 + below(2);
            for (int i = 0; i < count; ++i) {
                const std::string clause = generatedPredicate(random, depth + 1);
                clauses += std::string(i ? ", " : "") + "{" + clause + "}";
            }
            return "$or: [" + clauses + "]";
        }
    }
}

// The tagged nodes the enumerator lists for each copy it hands out are the
// nodes a walk of the copy finds tagged, at their places in pre-order:
// over generated queries and index sets, as index selection rates them.
TEST(PlanEnumeratorTest, ListsTheTaggedNodesOfEachCopyAsAWalkFindsThem) {
    // A fixed seed makes a failing case number repeatable. Adding, removing or reordering a draw
    // changes all the cases after it.
    std::mt19937_64 random(20261230);
    const auto below = [&random](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    // The arr paths let indexes serve the children of the generated $elemMatch.
    const char* keyFields[] = {"a", "b", "c", "d", "arr.x", "arr.y"};
    int copiesCompared = 0;
    for (int caseNumber = 0; caseNumber < 200; ++caseNumber) {
        std::string query = "{";
        const int members = 1 + below(5);
        for (int i = 0; i < members; ++i) {
            const std::string predicate = generatedPredicate(&random, 0);
            query += std::string(i ? ", " : "") + predicate;
        }
        query += "}";
        std::vector<IndexEntry> indices;
        const int indexCount = 1 + below(6);
        for (int i = 0; i < indexCount; ++i) {
            const std::string first = keyFields[below(6)];
            const std::string second = keyFields[below(6)];
            BSONObjBuilder keyPattern;
            keyPattern.append(first, 1);
            // A second field equal to the first is dropped, so no key pattern names a field twice.
            if (second != first && below(2) == 0) {
                keyPattern.append(second, 1);
            }
            indices.emplace_back(keyPattern.obj(), below(5) == 0, false, "i" + std::to_string(i), BSONObj());
        }
        const BSONObj queryObj = fromjson(query);
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(queryObj);
        ASSERT_TRUE(parsed.isOK()) << query;
        std::unique_ptr<MatchExpression> root = std::move(parsed.getValue());
        PlannerIXSelect::rateIndices(root.get(), "", indices);

        EnumeratorParams params;
        params.intersect = below(2) == 0;
        params.root = root.get();
        params.indices = &indices;
        PlanEnumerator enumerator(params);
        ASSERT_TRUE(enumerator.init().isOK());
        // Handed to getNext to be run on each copy, while taggedNodes describes that copy.
        // Comparing node pointers, not only places, shows that the listed nodes belong to the copy
        // itself and not to the original tree.
        const auto compare = [&](const MatchExpression& copy) {
            std::vector<std::pair<std::size_t, const MatchExpression*>> walked;
            std::size_t place = 0;
            appendTaggedInPreorder(&copy, &place, &walked);
            std::vector<std::pair<std::size_t, const MatchExpression*>> listed;
            for (const PlanEnumerator::TaggedNode& node : enumerator.taggedNodes()) {
                listed.emplace_back(node.preorder, node.node);
            }
            // The walk yields ascending places, while the enumerator's list may come in another
            // order; pairs sort by place first.
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(walked, listed) << "case " << caseNumber << " query " << query;
            ++copiesCompared;
        };
        std::unique_ptr<MatchExpression> tree;
        while (enumerator.getNext(&tree, compare)) {
        }
    }
    // Keeps the test from passing emptily: if few generated queries had a tagging, compare would
    // hardly run.
    EXPECT_GE(copiesCompared, 300);
}

}  // namespace
}  // namespace telvo
