/*
 * Checks match expression trees, mostly by parsing a JSON query into a tree, running it on a
 * document and comparing the answer, the recorded array position or the debug text with an
 * expected one. Table tests spell out their expectations, while the generated tests take theirs
 * from a second route to the same answer: a freshly parsed tree, a document walked by iterators,
 * or a wider number type. Parsed supplies the trees and keeps each query alive beside its tree,
 * and WalkedOnlyDocument supplies the walked route. MatchDetails carries the array position out of
 * a match, and only if it was requested beforehand.
 */
#include "telvo/db/matcher/expression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_array.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/matcher/expression_tree.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/db/matcher/matchable.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// Every tree keeps views into its query, so the two live together.
struct Parsed {
    explicit Parsed(const char* json) : query(fromjson(json)) {
        StatusWithMatchExpression result = MatchExpressionParser::parse(query);
        EXPECT_TRUE(result.isOK()) << json << ": " << result.getStatus().toString();
        expression = std::move(result.getValue());
    }
    // Declared before the tree so that it is built first and destroyed last; swapping the two
    // members would leave the tree's views dangling during destruction.
    BSONObj query;
    std::unique_ptr<MatchExpression> expression;
};

// A tag with visible text, so that tests can see where a node prints its tag and whether a clone
// received one of its own.
class NamedTag : public MatchExpression::TagData {
public:
    explicit NamedTag(std::string name) : _name(std::move(name)) {}
    void debugString(StringBuilder* builder) const override {
        *builder << "tag:" << StringData(_name);
    }
    // Returns a new object with the same text, which is how a cloned tree can have an equal tag at
    // a different address.
    TagData* clone() const override {
        return new NamedTag(_name);
    }

private:
    std::string _name;
};

TEST(MatchDetailsTest, RecordsTheArrayPositionThatSatisfiedThePredicate) {
    // The key is the position in the outermost array on the path: for 'a.b' with $gt 3, the 5 sits
    // at position 0 of its own array, but the key is "1", the place of {b: [5, 1]} in a. An
    // explicit index counts too, as 'a.1' shows. A scalar field, $size, $all and $or leave no key,
    // even where an $elemMatch below them matched, while AND keeps its child's key.
    const struct {
        const char* query;
        const char* document;
        const char* key;  // null: matches, no key
    } rows[] = {
        {"{a: {$elemMatch: {b: 1}}}", "{a: [{b: 2}, {b: 1}]}", "1"},
        {"{a: {$elemMatch: {$gt: 3, $lt: 8}}}", "{a: [1, 5, 10]}", "1"},
        {"{'a.b': {$elemMatch: {$gt: 3}}}", "{a: [{b: [1]}, {b: [5, 1]}]}", "1"},
        {"{a: 2}", "{a: [1, 2]}", "1"},
        {"{'a.b': 2}", "{a: [{b: 1}, {b: [3, 2]}]}", "1"},
        {"{a: {$gt: 1}}", "{a: 5}", nullptr},
        {"{'a.1': 2}", "{a: [1, 2]}", "1"},
        {"{a: {$size: 1}}", "{a: [1]}", nullptr},
        {"{a: {$all: [{$elemMatch: {b: 1}}]}}", "{a: [{b: 1}]}", nullptr},
        {"{$or: [{a: {$elemMatch: {b: 1}}}]}", "{a: [{b: 1}]}", nullptr},
        {"{$or: [{a: {$elemMatch: {b: 1}}}, {c: 1}]}", "{a: [{b: 1}]}", nullptr},
        {"{a: {$elemMatch: {b: 1}}, c: 1}", "{a: [{b: 1}], c: 1}", "0"},
    };
    for (const auto& row : rows) {
        const Parsed parsed(row.query);
        MatchDetails details;
        // Has to come before the match, since a key set without a request is dropped.
        details.requestElemMatchKey();
        ASSERT_TRUE(parsed.expression->matchesBSON(fromjson(row.document), &details)) << row.query;
        if (row.key) {
            // Fatal on failure, because elemMatchKey() on the next line fails a verify when there
            // is no key.
            ASSERT_TRUE(details.hasElemMatchKey()) << row.query;
            EXPECT_EQ(row.key, details.elemMatchKey()) << row.query;
        } else {
            // The streamed key is evaluated only if the expectation fails, which is just when a
            // key exists, so the accessor's precondition holds here.
            EXPECT_FALSE(details.hasElemMatchKey()) << row.query << " " << details.elemMatchKey();
        }
    }
}

// The $elemMatch matches at position 0, but c is 2 rather than 1, so the AND as a whole fails. A
// failed match must not leave a position or a loaded-record flag behind for the caller to read.
// The request itself survives, so the same details can serve the next document.
TEST(MatchDetailsTest, AFailingAndClearsWhatItsChildrenRecorded) {
    const Parsed parsed("{a: {$elemMatch: {b: 1}}, c: 1}");
    MatchDetails details;
    details.requestElemMatchKey();
    details.setLoadedRecord(true);
    EXPECT_FALSE(parsed.expression->matchesBSON(fromjson("{a: [{b: 1}], c: 2}"), &details));
    EXPECT_FALSE(details.hasElemMatchKey());
    EXPECT_FALSE(details.hasLoadedRecord());
    EXPECT_TRUE(details.isElemMatchKeyRequested());
}

TEST(MatchDetailsTest, KeepsAKeyOnlyWhenAskedAndPrintsItsState) {
    MatchDetails details;
    // No request has been made yet, so this key is discarded, and reading it back fails the verify
    // instead of giving an empty string.
    details.setElemMatchKey("3");
    EXPECT_FALSE(details.hasElemMatchKey());
    EXPECT_TRUE(unittest::failsVerify([&] { details.elemMatchKey(); }, "hasElemMatchKey()"));
    // The text ends in a space after the last value, here and in the second state below.
    EXPECT_EQ("loadedRecord: 0 elemMatchKeyRequested: 0 elemMatchKey: NONE ", details.toString());
    details.requestElemMatchKey();
    details.setElemMatchKey("3");
    details.setLoadedRecord(true);
    EXPECT_EQ("loadedRecord: 1 elemMatchKeyRequested: 1 elemMatchKey: 3 ", details.toString());
}

TEST(MatchExpressionTest, EquivalenceIsStructural) {
    // Equivalence compares shape and operands, not meaning. Numbers compare by value, so 5 equals
    // 5.0, but order counts: {a: 1, b: 2} and {b: 2, a: 1} accept the same documents and are still
    // not equivalent, and likewise for $in lists with their values swapped. A false answer
    // therefore doesn't prove that two queries differ in what they match.
    const struct {
        const char* left;
        const char* right;
        bool equivalent;
    } rows[] = {
        {"{a: 5}", "{a: 5.0}", true},
        {"{a: 5}", "{a: 6}", false},
        {"{a: 5}", "{b: 5}", false},
        {"{a: 5}", "{a: {$gt: 5}}", false},
        {"{a: /x/i}", "{a: /x/i}", true},
        {"{a: /x/i}", "{a: /x/}", false},
        {"{a: {$mod: [4, 1]}}", "{a: {$mod: [4, 1]}}", true},
        {"{a: {$mod: [4, 1]}}", "{a: {$mod: [4, 2]}}", false},
        {"{a: {$in: [1, 2]}}", "{a: {$in: [1, 2]}}", true},
        {"{a: {$in: [1, 2]}}", "{a: {$in: [2, 1]}}", false},
        {"{a: {$in: [null]}}", "{a: {$in: []}}", false},
        {"{a: {$type: 2}}", "{a: {$type: 2}}", true},
        {"{a: {$exists: true}}", "{b: {$exists: true}}", false},
        {"{a: {$size: 2}}", "{a: {$size: 2}}", true},
        {"{a: {$elemMatch: {b: 1}}}", "{a: {$elemMatch: {b: 1}}}", true},
        {"{a: {$elemMatch: {b: 1}}}", "{a: {$elemMatch: {b: 2}}}", false},
        {"{a: 1, b: 2}", "{a: 1, b: 2}", true},
        {"{a: 1, b: 2}", "{b: 2, a: 1}", false},
        {"{$or: [{a: 1}, {b: 2}]}", "{$and: [{a: 1}, {b: 2}]}", false},
        {"{a: {$ne: 1}}", "{a: {$ne: 1}}", true},
        {"{a: {$ne: 1}}", "{a: {$ne: 2}}", false},
        {"{a: {$all: [{$elemMatch: {b: 1}}]}}", "{a: {$all: [{$elemMatch: {b: 1}}]}}", true},
    };
    for (const auto& row : rows) {
        const Parsed left(row.left);
        const Parsed right(row.right);
        EXPECT_EQ(row.equivalent, left.expression->equivalent(right.expression.get()))
            << row.left << " / " << row.right;
    }
}

TEST(MatchExpressionTest, ClonesCopyTheWholeTreeWithTags) {
    // The roots are an AND, an $all and a $nor, so each has the child that getChild(0) reads
    // below.
    for (const char* query : {"{a: 1, b: {$in: [1, /x/]}, c: {$not: {$gt: 2}}}",
                              "{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: {$size: 1}}}]}}",
                              "{$nor: [{a: /x/}, {b: {$mod: [3, 1]}}, {c: {$type: 2}}, {d: {$exists: true}}]}"}) {
        const Parsed parsed(query);
        parsed.expression->setTag(new NamedTag("root"));
        // Despite its name the copy goes below the root: the first child and the tag must both be
        // different objects from the original's, while the printed text, tag included, stays the
        // same.
        const std::unique_ptr<MatchExpression> copy = parsed.expression->shallowClone();
        EXPECT_TRUE(copy->equivalent(parsed.expression.get())) << query;
        EXPECT_EQ(parsed.expression->toString(), copy->toString()) << query;
        ASSERT_NE(nullptr, copy->getTag()) << query;
        EXPECT_NE(parsed.expression->getTag(), copy->getTag()) << query;
        EXPECT_NE(parsed.expression->getChild(0), copy->getChild(0)) << query;
        // The first query matches this document: a is 1, 'xy' fits /x/, and c is not above 2. The
        // second fails because a is no array, and the $nor fails because d exists, so the clone is
        // compared on both outcomes.
        const BSONObj document = fromjson("{a: 1, b: 'xy', c: 1, d: 1}");
        EXPECT_EQ(parsed.expression->matchesBSON(document), copy->matchesBSON(document)) << query;
    }
}

// A clone shares its leaves' parsed paths with the tree it was cloned from;
// it matches as a tree parsed afresh from the same query, also once the
// tree it came from is gone.
TEST(MatchExpressionTest, ACloneMatchesAsAFreshlyParsedTreeOverGeneratedDocuments) {
    // The environment variable replaces the default count; text that atoi can't read gives 0, and
    // then no round runs.
    int rounds = 1000;
    if (const char* env = std::getenv("TELVO_MATCHER_CLONE_ROUNDS"))
        rounds = std::atoi(env);
    // The seed is fixed, so a failing round comes back when the same build is run again. Adding or
    // removing a pick call shifts the draws after it and so changes the later queries and
    // documents.
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // The pick ranges below hard-code the size of this table and the next, so a new entry is not
    // drawn until its range grows too. The numeric parts can only hit array positions here, since
    // the generated documents use no numeric field names.
    static const char* const paths[] = {"a", "b", "a.b", "a.0", "a.b.c", "a.0.b", "b.1"};
    static const char* const operators[] = {"$gt", "$lte", "$ne", "$exists", "$mod", "$in", "$nin"};
    auto predicate = [&]() {
        std::string text = std::string("{'") + paths[pick(0, 6)] + "': ";
        // The draw doubles as an index into operators, with -1 standing for plain equality, which
        // has no operator name and must not reach the table. The case numbers depend on the
        // table's order: 3 is $exists, 4 is $mod, and 5 and 6 are the two list operators.
        switch (const int op = pick(-1, 6)) {
            case -1:
                return text + std::to_string(pick(0, 3)) + "}";
            case 3:
                return text + "{$exists: " + (pick(0, 1) ? "true" : "false") + "}}";
            case 4:
                return text + "{$mod: [2, " + std::to_string(pick(0, 1)) + "]}}";
            case 5:
            case 6:
                return text + "{" + operators[op] + ": [" + std::to_string(pick(0, 3)) + ", " +
                    std::to_string(pick(0, 3)) + "]}}";
            default:
                // Draws 0 to 2 end here, giving for instance {'b.1': {$lte: 2}}; the last two
                // braces close the operator document and the query.
                return text + "{" + operators[op] + ": " + std::to_string(pick(0, 3)) + "}}";
        }
    };
    // A value: a number, or a document or array of up to three values.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        // At depth 0 the kind is forced to a number, which is what ends the recursion.
        const int kind = depth == 0 ? 0 : pick(0, 2);
        if (kind == 0)
            return std::to_string(pick(0, 3));
        std::string text = kind == 1 ? "{" : "[";
        for (int i = pick(0, 3); i > 0; --i) {
            // A length of 1 means that just the opening bracket has been written, so the first
            // entry gets no comma before it.
            if (text.size() > 1)
                text += ", ";
            // Names are drawn independently, so the text can repeat one, as in {b: 1, b: 2}.
            if (kind == 1)
                text += std::string(pick(0, 1) ? "b" : "c") + ": ";
            text += value(depth - 1);
        }
        return text + (kind == 1 ? "}" : "]");
    };
    for (int round = 0; round < rounds; ++round) {
        std::string query = predicate();
        if (pick(0, 1)) {
            static const char* const lists[] = {"$and", "$or", "$nor"};
            query = std::string("{") + lists[pick(0, 2)] + ": [" + query + ", " + predicate() + "]}";
        }
        // Parsed separately from the tree to be cloned, so it shares nothing with the clones and
        // can serve as the reference.
        const Parsed fresh(query.c_str());
        auto original = std::make_unique<Parsed>(query.c_str());
        const std::unique_ptr<MatchExpression> clone = original->expression->shallowClone();
        const std::unique_ptr<MatchExpression> cloneOfClone = clone->shallowClone();
        // Drops just the tree. The Parsed object and its query stay until the end of the round,
        // because the clones' leaves still view operands inside that BSON; resetting original
        // itself would pull the query from under them.
        original->expression.reset();
        for (int d = 0; d < 5; ++d) {
            // Field a nests up to three levels and b up to two, deep enough for 'a.b.c' to find
            // something.
            const BSONObj document = fromjson("{a: " + value(3) + ", b: " + value(2) + "}");
            const bool expected = fresh.expression->matchesBSON(document);
            EXPECT_EQ(expected, clone->matchesBSON(document)) << query << " " << document.toString();
            EXPECT_EQ(expected, cloneOfClone->matchesBSON(document)) << query << " " << document.toString();
        }
    }
}

// A BSON document whose paths are always walked by iterators: what a
// matchable document answers that does not hand out its BSON.
class WalkedOnlyDocument : public MatchableDocument {
public:
    // Overrides just the three methods below and forwards them, so whatever else MatchableDocument
    // offers gives the base class's answer rather than the one BSONMatchableDocument would give.
    explicit WalkedOnlyDocument(const BSONObj& document) : _document(document) {}
    BSONObj toBSON() const override {
        return _document.toBSON();
    }
    ElementIterator* allocateIterator(const ElementPath* path) override {
        return _document.allocateIterator(path);
    }
    // Goes to the same inner document that allocated the iterator, so allocation and release stay
    // paired.
    void releaseIterator(ElementIterator* iterator) override {
        _document.releaseIterator(iterator);
    }

private:
    BSONMatchableDocument _document;
};

// A leaf over a one-part path looks the field up in a BSON document without
// walking it, through a view or given the document itself; over generated
// documents (arrays, missing fields, a name present twice, nested documents)
// it answers, positional key included, as the walk does.
TEST(MatchExpressionTest, AOnePartLeafMatchesAsTheWalkOverGeneratedDocuments) {
    // Setting TELVO_LONG_DIFFERENTIAL to any value, even 0, selects the long run; an explicit
    // round count below overrides either default.
    int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 2000;
    if (const char* env = std::getenv("TELVO_MATCHER_LOOKUP_ROUNDS"))
        rounds = std::atoi(env);
    std::mt19937 random(20261217);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static const char* const paths[] = {"a", "b", "a.b", "a.0"};
    // The order differs from the table in the clone test, and the case numbers below follow this
    // one: 4 and 5 are the list operators, 6 is $type, 7 is $regex and 8 is $mod.
    static const char* const operators[] = {"$gt", "$lte", "$ne", "$exists", "$in", "$nin", "$type", "$regex",
                                            "$mod"};
    auto predicate = [&]() {
        std::string text = std::string("{'") + paths[pick(0, 3)] + "': ";
        switch (const int op = pick(-1, 8)) {
            case -1:
                // One equality in four is against null, which brings in the handling of fields the
                // document lacks; the list operators below include null as well.
                return text + (pick(0, 3) ? std::to_string(pick(0, 3)) : "null") + "}";
            case 3:
                return text + "{$exists: " + (pick(0, 1) ? "true" : "false") + "}}";
            case 4:
            case 5:
                return text + "{" + operators[op] + ": [" + std::to_string(pick(0, 3)) + ", null]}}";
            case 6:
                return text + "{$type: " + std::to_string(pick(0, 1) ? 16 : 4) + "}}";
            case 7:
                // Fits "xy" but not "yx", the two strings that appendValue writes.
                return text + "{$regex: '^x'}}";
            case 8:
                return text + "{$mod: [2, " + std::to_string(pick(0, 1)) + "]}}";
            default:
                return text + "{" + operators[op] + ": " + std::to_string(pick(0, 3)) + "}}";
        }
    };
    // Held in a std::function because the lambda calls itself for nested values; a lambda stored
    // in auto could not name itself in its own body.
    std::function<void(BSONObjBuilder&, const std::string&, int)> appendValue =
        [&](BSONObjBuilder& builder, const std::string& name, int depth) {
            // At depth 0 the draw is limited to the two scalar cases, so nesting stops there.
            switch (depth == 0 ? pick(0, 1) : pick(0, 3)) {
                case 0:
                    builder.append(name, pick(0, 3));
                    break;
                case 1:
                    builder.append(name, pick(0, 1) ? "xy" : "yx");
                    break;
                case 2: {
                    BSONObjBuilder sub(builder.subobjStart(name));
                    for (int i = pick(0, 2); i > 0; --i)
                        appendValue(sub, pick(0, 1) ? "b" : "c", depth - 1);
                    // Closes the nested document before the parent builder takes its next field.
                    sub.done();
                    break;
                }
                default: {
                    BSONObjBuilder sub(builder.subarrayStart(name));
                    // Drawn once, ahead of the loop, because the element names have to run upwards
                    // from "0"; a count of 2 gives elements named "0" and "1".
                    const int count = pick(0, 3);
                    for (int i = 0; i < count; ++i)
                        appendValue(sub, std::to_string(i), depth - 1);
                    sub.done();
                    break;
                }
            }
        };
    for (int round = 0; round < rounds; ++round) {
        std::string query = predicate();
        if (pick(0, 1)) {
            static const char* const lists[] = {"$and", "$or", "$nor"};
            query = std::string("{") + lists[pick(0, 2)] + ": [" + query + ", " + predicate() + "]}";
        }
        const Parsed parsed(query.c_str());
        for (int d = 0; d < 5; ++d) {
            BSONObjBuilder builder;
            // Gives zero to three top-level fields, named a two times in three, so empty
            // documents, documents without the queried field and documents with a twice all turn
            // up.
            for (int i = pick(0, 3); i > 0; --i)
                appendValue(builder, pick(0, 2) ? "a" : "b", 2);
            const BSONObj document = builder.obj();
            // Each route gets its own details, since a match writes into them and a shared object
            // would hide a key that one route failed to record.
            MatchDetails looked;
            looked.requestElemMatchKey();
            MatchDetails walked;
            walked.requestElemMatchKey();
            MatchDetails direct;
            direct.requestElemMatchKey();
            BSONMatchableDocument lookup(document);
            WalkedOnlyDocument walk(document);
            // The walk supplies the expected answer; the view that may use the lookup and the bare
            // document are both held to it.
            const bool expected = parsed.expression->matches(&walk, &walked);
            EXPECT_EQ(expected, parsed.expression->matches(&lookup, &looked)) << query << " " << document.toString();
            EXPECT_EQ(expected, parsed.expression->matchesBSON(document, &direct))
                << query << " " << document.toString();
            for (const MatchDetails* details : {&looked, &direct}) {
                // Compared whether or not the document matched, so a key left behind by a failed
                // match on one route shows up too. It is fatal because the keys themselves are
                // read next.
                ASSERT_EQ(walked.hasElemMatchKey(), details->hasElemMatchKey()) << query << " " << document.toString();
                if (walked.hasElemMatchKey()) {
                    EXPECT_EQ(walked.elemMatchKey(), details->elemMatchKey()) << query << " " << document.toString();
                }
            }
        }
    }
}

// Leaves on "_id" share one parsed path: they match, walk arrays and
// record array positions as the same leaves on any other one-part name do.
TEST(MatchExpressionTest, AnIdLeafMatchesAsALeafOfAnyOtherName) {
    // F stands for the field name. Since named() replaces each capital F it meets, these texts and
    // the documents below can't use that letter for anything else.
    static const char* const predicates[] = {
        "{F: 1}", "{F: {$gt: 1}}", "{F: {$in: [2, null]}}", "{F: null}", "{F: {$exists: false}}",
        "{F: {$size: 2}}", "{F: {$elemMatch: {$gt: 1}}}", "{F: [1, 2]}", "{F: {$type: 4}}", "{F: {$regex: '^x'}}",
    };
    static const char* const documents[] = {
        "{}", "{F: 1}", "{F: 2}", "{F: [0, 2]}", "{F: [1, 2]}", "{F: [[1, 2]]}", "{F: null}", "{F: 'xy'}", "{F: {b: 1}}",
    };
    auto named = [](const char* text, const std::string& name) {
        std::string out;
        for (const char* c = text; *c; ++c)
            out += *c == 'F' ? name : std::string(1, *c);
        return out;
    };
    for (const char* predicate : predicates) {
        const Parsed id(named(predicate, "_id").c_str());
        const Parsed other(named(predicate, "a").c_str());
        for (const char* document : documents) {
            const BSONObj idDoc = fromjson(named(document, "_id"));
            const BSONObj otherDoc = fromjson(named(document, "a"));
            MatchDetails idDetails;
            idDetails.requestElemMatchKey();
            MatchDetails otherDetails;
            otherDetails.requestElemMatchKey();
            // Both sides are walked with details so that their keys can be compared; the _id tree
            // is then also given its document directly, without details, and must return the same
            // answer.
            WalkedOnlyDocument idWalk(idDoc);
            WalkedOnlyDocument otherWalk(otherDoc);
            const bool expected = other.expression->matches(&otherWalk, &otherDetails);
            EXPECT_EQ(expected, id.expression->matches(&idWalk, &idDetails)) << predicate << " " << document;
            EXPECT_EQ(expected, id.expression->matchesBSON(idDoc)) << predicate << " " << document;
            ASSERT_EQ(otherDetails.hasElemMatchKey(), idDetails.hasElemMatchKey()) << predicate << " " << document;
            if (otherDetails.hasElemMatchKey())
                EXPECT_EQ(otherDetails.elemMatchKey(), idDetails.elemMatchKey()) << predicate << " " << document;
        }
    }
}

// Two NumberInt operands are compared by value directly; each comparison
// answers as for a NumberLong operand of the same value, which takes the
// general comparison, at the ends of the int range, for operands whose name
// is empty, short or long, and for elements whose sizes are not yet known;
// so does a document's field looked up by the node and by its clone.
TEST(ComparisonMatchExpressionTest, IntOperandsCompareAsTheGeneralComparisonDoes) {
    // The ends of the range matter because comparing by subtraction would overflow there: the
    // minimum minus 1 does not fit in an int.
    const int values[] = {std::numeric_limits<int>::min(), std::numeric_limits<int>::min() + 1, -2, -1, 0, 1,
                          std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()};
    const std::string names[] = {"", "b", std::string(9, 'b'), std::string(20, 'b')};
    const auto comparisons = [] {
        // Filled by push_back because an initializer list would have to copy the unique_ptrs. The
        // order is the same on each call, so one index picks the same operator from byInt and
        // byLong.
        std::vector<std::unique_ptr<ComparisonMatchExpression>> made;
        made.push_back(std::make_unique<LTMatchExpression>());
        made.push_back(std::make_unique<LTEMatchExpression>());
        made.push_back(std::make_unique<EqualityMatchExpression>());
        made.push_back(std::make_unique<GTEMatchExpression>());
        made.push_back(std::make_unique<GTMatchExpression>());
        return made;
    };
    for (const std::string& name : names) {
        for (const int operand : values) {
            // Both operands are declared before the nodes that take elements from them, and so
            // outlive those nodes.
            const BSONObj intOperand = BSONObjBuilder().append(name, operand).obj();
            const BSONObj longOperand = BSONObjBuilder().append(name, static_cast<long long>(operand)).obj();
            auto byInt = comparisons();
            auto byLong = comparisons();
            for (std::size_t i = 0; i < byInt.size(); ++i) {
                // A BSON document starts with a four-byte length, so its first element begins at
                // offset 4. Building the element from the raw pointer, instead of calling
                // firstElement(), gives the node an operand whose sizes have not been worked out.
                // The path is "b" whatever the operand's own name is.
                ASSERT_TRUE(byInt[i]->init("b", BSONElement(intOperand.bytes() + 4)).isOK());
                ASSERT_TRUE(byLong[i]->init("b", longOperand.firstElement()).isOK());
            }
            for (const int value : values) {
                // This field carries the varying name, which matchesSingleElement can take because
                // it is handed the element and does no path lookup; the lookup checks need a field
                // really called b, hence the second document.
                const BSONObj document = BSONObjBuilder().append(name, value).obj();
                const BSONObj atB = BSONObjBuilder().append("b", value).obj();
                for (std::size_t i = 0; i < byInt.size(); ++i) {
                    // Made anew for each operator, so sizes worked out during one comparison can't
                    // carry over to the next.
                    const BSONElement unmeasured(document.bytes() + 4);
                    const bool expected = byLong[i]->matchesSingleElement(document.firstElement());
                    EXPECT_EQ(expected, byInt[i]->matchesSingleElement(unmeasured))
                        << name.size() << " " << value << " " << byInt[i]->toString();
                    // The document's field, looked up, and by a clone.
                    EXPECT_EQ(expected, byInt[i]->matchesBSON(atB)) << value << " " << byInt[i]->toString();
                    EXPECT_EQ(expected, byInt[i]->shallowClone()->matchesBSON(atB))
                        << value << " " << byInt[i]->toString();
                }
            }
        }
    }
}

// The two kinds put the line break in different places: $size ends its line and prints the tag
// after it, while equality prints the tag first and then ends the line.
TEST(MatchExpressionTest, DebugTextPlacesTags) {
    const Parsed size("{a: {$size: 2}}");
    size.expression->setTag(new NamedTag("t"));
    EXPECT_EQ("a $size : 2\n tag:t", size.expression->toString());
    const Parsed equality("{a: 2}");
    equality.expression->setTag(new NamedTag("t"));
    EXPECT_EQ("a == 2 tag:t\n", equality.expression->toString());
    equality.expression->resetTag();
    EXPECT_EQ(nullptr, equality.expression->getTag());
}

// Code that reorders or regroups children (the planner's normalising)
// reaches them through getChildVector: only AND, OR and NOR hand out their
// list, so the children of $all and of the other kinds keep their order.
TEST(MatchExpressionTest, OnlyTheLogicalListsHandOutTheirChildVector) {
    // The type column pins down what the parser built, so a row can't pass with another kind of
    // node: two plain fields become an AND, and $ne becomes a NOT around its child.
    const struct {
        const char* query;
        MatchExpression::MatchType type;
        bool hasVector;
    } rows[] = {
        {"{a: 1, b: 1}", MatchExpression::AND, true},
        {"{$or: [{a: 1}, {b: 1}]}", MatchExpression::OR, true},
        {"{$nor: [{a: 1}, {b: 1}]}", MatchExpression::NOR, true},
        {"{a: {$all: [{$elemMatch: {b: 1}}, {$elemMatch: {c: 1}}]}}", MatchExpression::ALL, false},
        {"{a: {$elemMatch: {$gt: 1, $lt: 3}}}", MatchExpression::ELEM_MATCH_VALUE, false},
        {"{a: {$elemMatch: {b: 1}}}", MatchExpression::ELEM_MATCH_OBJECT, false},
        {"{a: {$ne: 1}}", MatchExpression::NOT, false},
        {"{a: {$size: 1}}", MatchExpression::SIZE, false},
    };
    for (const auto& row : rows) {
        const Parsed parsed(row.query);
        ASSERT_EQ(row.type, parsed.expression->matchType()) << row.query;
        EXPECT_EQ(row.hasVector, parsed.expression->getChildVector() != nullptr) << row.query;
    }
    // The children are written with c before b, so the expected text would change if anything
    // sorted them by path.
    const Parsed all("{a: {$all: [{$elemMatch: {c: 1}}, {$elemMatch: {b: 1}}]}}");
    EXPECT_EQ("a AllElemMatchOp:\n     $elemMatch (obj)\n        c == 1\n     $elemMatch (obj)\n        b == 1\n",
              all.expression->toString());
}

TEST(MatchExpressionTest, HasNodeOfTypeFindsTheFirstInDepthFirstOrder) {
    // The $size on b lies deeper than the one on c but comes first when going down before going
    // across; a level-by-level search would report c instead.
    const Parsed parsed("{$or: [{a: {$elemMatch: {b: {$size: 1}}}}, {c: {$size: 2}}]}");
    const MatchExpression* found = nullptr;
    EXPECT_TRUE(hasNodeOfType(parsed.expression.get(), MatchExpression::SIZE, &found));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ("b", found->path().toString());
    // The out parameter may be left off when only the presence of a type matters.
    EXPECT_TRUE(hasNodeOfType(parsed.expression.get(), MatchExpression::ELEM_MATCH_OBJECT));
    EXPECT_FALSE(hasNodeOfType(parsed.expression.get(), MatchExpression::REGEX));
}

TEST(MatchExpressionTest, EmptyListsAndConstantNodes) {
    const BSONObj document = fromjson("{a: 1}");
    const BSONElement element = document.firstElement();
    AndMatchExpression andNode;
    OrMatchExpression orNode;
    NorMatchExpression norNode;
    AtomicMatchExpression atomic;
    FalseMatchExpression never;
    // With no children an AND has nothing to fail and a NOR nothing to reject, so both accept,
    // while an OR has nothing to accept it. Each answer has to be the same for a whole document
    // and for a single element.
    const struct {
        const MatchExpression* node;
        bool answer;
    } rows[] = {{&andNode, true}, {&orNode, false}, {&norNode, true}, {&atomic, true}, {&never, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.answer, row.node->matchesBSON(document)) << row.node->toString();
        EXPECT_EQ(row.answer, row.node->matchesSingleElement(element)) << row.node->toString();
    }
    EXPECT_TRUE(atomic.equivalent(atomic.shallowClone().get()));
    EXPECT_FALSE(atomic.equivalent(&never));
    // A null child is refused by a verify when it is added, not later during a match.
    EXPECT_TRUE(unittest::failsVerify([&] { andNode.add(nullptr); }, "e"));
}

TEST(InMatchExpressionTest, KeepsOneEntryPerValueAndNotesNullAndEmptyArrays) {
    // Five values make four entries, since 1 and 1.0 compare equal and the first two collapse into
    // one. The null and the empty array count as entries and also set their own flags.
    const BSONObj list = fromjson("{a: 1, b: 1.0, c: null, d: [], e: 'x'}");
    InMatchExpression in;
    in.init("f");
    BSONObjIterator fields(list);
    while (fields.hasMore())
        ASSERT_TRUE(in.entries()->addEquality(fields.next()).isOK());
    EXPECT_EQ(4u, in.getData().equalities().size());
    EXPECT_TRUE(in.getData().hasNull());
    EXPECT_TRUE(in.getData().hasEmptyArray());
    // Matched by value alone: the element is called x although the node's path is f.
    EXPECT_TRUE(in.matchesSingleElement(fromjson("{x: 1}").firstElement()));
    // A default-built element stands for a missing field, and it matches because the list contains
    // null.
    EXPECT_TRUE(in.matchesSingleElement(BSONElement()));
}

}  // namespace
}  // namespace telvo
