/*
 * Checks the match stage through its public interface: which specifications are refused, which
 * documents pass, how neighbouring stages merge, how text clauses are treated, and what part of a
 * query survives for use before a redaction. The fixture turns a JSON query into a stage, a list
 * source feeds it, and drain pulls its output.
 */
#include "telvo/db/pipeline/document_source_match.h"

#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_match_test {

class DocumentSourceMatchTest : public DocumentSourceTestBase {
protected:
    // createFromBson returns the base handle, so the cast is what gives tests access to coalesce's
    // result, the text flag and the redact-safe query. The returned intrusive pointer takes its
    // own reference, which keeps the stage alive after the local handle goes away.
    boost::intrusive_ptr<DocumentSourceMatch> match(const std::string& queryJson) {
        DocumentSourceHandle stage = DocumentSourceMatch::createFromBson(spec("{$match: " + queryJson + "}"), context);
        return dynamic_cast<DocumentSourceMatch*>(stage.get());
    }
};

struct MatchSpecCase {
    const char* spec;
    // Zero means that creating the stage must succeed.
    int errorCode;
};

TEST_F(DocumentSourceMatchTest, Specifications) {
    // The nested rows put the forbidden operator under $elemMatch and $or to show that the search
    // goes below the top level. The $bogus row is refused by the matcher itself, and its code
    // comes through unchanged.
    const MatchSpecCase cases[] = {
        {"{$match: {a: 1}}", 0},
        {"{$match: {}}", 0},
        {"{$match: 5}", 15959},
        {"{$match: [1]}", 15959},
        {"{$match: {$where: 'true'}}", 16395},
        {"{$match: {a: {$elemMatch: {$where: 'true'}}}}", 16395},
        {"{$match: {$or: [{b: 1}, {a: {$near: [0, 0]}}]}}", 16424},
        {"{$match: {a: {$nearSphere: [0, 0]}}}", 16426},
        {"{$match: {a: {$bogus: 1}}}", 16810},
    };
    for (const MatchSpecCase& c : cases) {
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceMatch::createFromBson(spec(c.spec), context); }))
            << c.spec;
    }
}

TEST_F(DocumentSourceMatchTest, FiltersDocuments) {
    // Equality with 1 also holds for an array containing 1, so {a: [1, 3]} passes while {a: 2, b:
    // 1} and {b: 1} do not.
    DocumentListSource source(context, docs({"{a: 1}", "{a: 2, b: 1}", "{a: [1, 3]}", "{b: 1}"}));
    auto stage = match("{a: 1}");
    stage->setSource(&source);
    std::vector<BSONObj> out = drain(*stage);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(fromjson("{a: 1}").jsonString(), out[0].jsonString());
    EXPECT_EQ(fromjson("{a: [1, 3]}").jsonString(), out[1].jsonString());
    // An exhausted stage must keep answering with nothing when asked again.
    EXPECT_FALSE(stage->getNext());
    EXPECT_EQ("$match", std::string(stage->getSourceName()));
    DependencyTracker deps;
    EXPECT_EQ(DEPS_UNKNOWN, stage->getDependencies(&deps));
}

TEST_F(DocumentSourceMatchTest, EmptyQueryMatchesEverything) {
    DocumentListSource source(context, docs({"{a: 1}", "{}"}));
    auto stage = match("{}");
    stage->setSource(&source);
    EXPECT_EQ(2u, drain(*stage).size());
    EXPECT_TRUE(stage->querySafeBeforeRedact().isEmpty());
}

TEST_F(DocumentSourceMatchTest, AdjacentMatchesMergeUnlessText) {
    auto first = match("{a: 1}");
    EXPECT_TRUE(first->coalesce(match("{b: 2}")));
    // The merge rewrites the first stage in place. The two refused calls below must leave this
    // query as it is, which the later drain and serialize confirm.
    EXPECT_EQ(fromjson("{$and: [{a: 1}, {b: 2}]}").jsonString(), first->getQueryObj().jsonString());
    EXPECT_FALSE(first->coalesce(match("{$text: {$search: 'x'}}")));
    EXPECT_FALSE(first->coalesce(DocumentSourceHandle(new DocumentListSource(context, {}))));

    DocumentListSource source(context, docs({"{a: 1, b: 2}", "{a: 1}", "{b: 2}"}));
    first->setSource(&source);
    EXPECT_EQ(1u, drain(*first).size());
    EXPECT_EQ(fromjson("{$match: {$and: [{a: 1}, {b: 2}]}}").jsonString(),
              first->serialize(true).getDocument().toBson().jsonString());
}

TEST_F(DocumentSourceMatchTest, TextMatchMustStandFirst) {
    auto text = match("{$text: {$search: 'x'}}");
    EXPECT_TRUE(text->hasTextClause());
    DocumentListSource source(context, docs({"{a: 1}"}));
    // The two refusals are independent: getNext fails with its own code even though no source was
    // ever attached.
    EXPECT_EQ(17313, errorCodeOf([&] { text->setSource(&source); }));
    EXPECT_EQ(17309, errorCodeOf([&] { text->getNext(); }));
}

TEST_F(DocumentSourceMatchTest, TextDetection) {
    // Only field names count, with the dollar sign: a field called text or a string value '$text'
    // does not make a text query.
    const std::pair<const char*, bool> cases[] = {
        {"{a: 1}", false},
        {"{$text: {$search: 'x'}}", true},
        {"{$and: [{a: 1}, {$text: {$search: 'x'}}]}", true},
        {"{a: {b: {$text: 1}}}", true},
        {"{text: 1, a: '$text'}", false},
    };
    for (const auto& [query, isText] : cases)
        EXPECT_EQ(isText, DocumentSourceMatch::isTextQuery(fromjson(query))) << query;
}

TEST_F(DocumentSourceMatchTest, RedactSafePortion) {
    // Dropping a condition may only widen the result. So $all: [1, [2], null, 3] shrinks to [1,
    // 3], but $in: [1, null] goes entirely, since losing an alternative would narrow it. For the
    // same reason the first $or disappears because of its $size branch, while $and keeps just its
    // $in clause. Paths with an all-digit component after the first, such as 'b.0' and 'a.12.c',
    // are dropped; 'a.1b' stays.
    const std::pair<const char*, const char*> cases[] = {
        {"{a: 1, 'b.0': 2, c: {$gt: 5, $ne: 3}, d: [1], $or: [{e: 1}, {f: {$size: 2}}],"
         " $and: [{g: null}, {h: {$in: [1, 2]}}]}",
         "{a: 1, c: {$gt: 5}, $and: [{h: {$in: [1, 2]}}]}"},
        {"{$or: [{a: 1}, {b: {$lt: 3}}]}", "{$or: [{a: 1}, {b: {$lt: 3}}]}"},
        {"{a: {$lt: {x: 1}, $gte: null, $lte: 4}}", "{a: {$lte: 4}}"},
        {"{a: {$in: [1, null]}, b: {$all: [1, [2], null, 3]}, c: {$all: [null]}}", "{b: {$all: [1, 3]}}"},
        {"{a: {$mod: [2, 0], $type: 2, $regex: 'x', $options: 'i', $exists: true}}",
         "{a: {$mod: [2, 0], $type: 2, $regex: 'x', $options: 'i'}}"},
        {"{a: {$elemMatch: {$gt: 1, $ne: 2}}, b: {$elemMatch: {x: 1, y: [2]}}}",
         "{a: {$elemMatch: {$gt: 1}}, b: {$elemMatch: {x: 1}}}"},
        {"{'a.b': 1, 'a.1b': 2, 'x.': 3, 'a.12.c': 4}", "{'a.b': 1, 'a.1b': 2, 'x.': 3}"},
        {"{$nor: [{a: 1}], a: {$not: {$gt: 1}}, u: {$exists: false}}", "{}"},
    };
    for (const auto& [query, safe] : cases)
        EXPECT_EQ(fromjson(safe).jsonString(), match(query)->querySafeBeforeRedact().jsonString()) << query;
}

}  // namespace document_source_match_test
}  // namespace telvo
