/*
 * Checks sort keys in tables of JSON rows, each run through a generator of its own. The first test
 * compares whole keys from makeSortKey, the second compares the element from singleKeyValue with
 * the key makeSortKey builds for the same document, and the last expects construction itself to
 * fail. No generator is shared between rows, so a row can be added or moved alone.
 */
#include "telvo/db/query/sort_key_generator.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// Field names compared too, so that "$metaTextScore" is checked.
void expectSameSortKey(const BSONObj& actual, const char* expectedJson) {
    const BSONObj expected = fromjson(expectedJson);
    EXPECT_EQ(0, actual.woCompare(expected, BSONObj(), true)) << actual << " vs " << expected;
}

TEST(SortStageKeyGeneratorTest, PicksTheIndexKeyTheQueryAdmits) {
    // In the second row the keys of a are 1 and 10; only 10 is above 5, so it is chosen. With $gt
    // 50 neither fits and the first key, 1, is used. In the row that filters only b, descending
    // order puts 9 first; bounds on b, had they applied, would have picked 3.
    const struct {
        const char* pattern;
        const char* query;
        const char* doc;
        const char* key;
    } cases[] = {
        {"{a: 1}", "{}", "{a: [1, 10]}", "{'': 1}"},
        {"{a: 1}", "{a: {$gt: 5}}", "{a: [1, 10]}", "{'': 10}"},
        {"{a: -1}", "{}", "{a: [1, 10]}", "{'': 10}"},
        {"{a: 1}", "{a: {$gt: 50}}", "{a: [1, 10]}", "{'': 1}"},
        {"{a: 1, b: -1}", "{a: {$gt: 5}}", "{a: [1, 10], b: 3}", "{'': 10, '': 3}"},
        // No plan uses the pretend index without its first field: no bounds.
        {"{a: 1, b: -1}", "{b: {$lt: 4}}", "{a: 2, b: [9, 3, 1]}", "{'': 2, '': 9}"},
        {"{'a.b': 1}", "{}", "{a: [{b: 4}, {b: 2}]}", "{'': 2}"},
        {"{a: 1}", "{}", "{b: 1}", "{'': null}"},
        {"{a: 2}", "{}", "{a: 7}", "{'': 7}"},
        {"{}", "{a: 1}", "{a: 1}", "{}"},
        // Parallel arrays cannot be keyed: the document is its own key.
        {"{a: 1, b: 1}", "{}", "{a: [1, 2], b: [3, 4]}", "{a: [1, 2], b: [3, 4]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.query + " " + c.doc);
        SortStageKeyGenerator generator(fromjson(c.pattern), fromjson(c.query));
        expectSameSortKey(generator.makeSortKey(fromjson(c.doc), 0), c.key);
        // Holds because no row here has a text-score field: the pattern comes back unchanged, even
        // the magnitude in {a: 2}.
        expectSameSortKey(generator.comparisonPattern(), c.pattern);
    }
}

// The key's one element read without building the key: exactly when the
// key is one element, and then the element makeSortKey builds.
TEST(SortStageKeyGeneratorTest, ReadsAOneElementKeyWithoutBuildingIt) {
    const struct {
        const char* pattern;
        const char* doc;
        bool single;
    } cases[] = {
        {"{a: 1}", "{b: 2, a: 7}", true},
        {"{a: -1}", "{a: 'text'}", true},
        {"{a: 1}", "{b: 1}", true},
        {"{a: 1}", "{a: {c: 1}}", true},
        {"{a: 1}", "{a: [1, 10]}", false},
        {"{a: 1}", "{a: []}", false},
        {"{'a.b': 1}", "{a: {b: 4}}", false},
        {"{a: 1, b: 1}", "{a: 1, b: 2}", false},
        {"{a: 1, s: {$meta: 'textScore'}}", "{a: 1}", false},
        {"{s: {$meta: 'textScore'}}", "{a: 1}", false},
        {"{}", "{a: 1}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.doc);
        SortStageKeyGenerator generator(fromjson(c.pattern), BSONObj());
        // Kept in a named object because value may borrow its bytes; a temporary would be gone
        // before the comparison below.
        const BSONObj doc = fromjson(c.doc);
        BSONElement value;
        ASSERT_EQ(c.single, generator.singleKeyValue(doc, &value));
        if (c.single) {
            const BSONObj key = generator.makeSortKey(doc, 0);
            // appendAs gives the element the empty name a key element carries, which this
            // name-sensitive comparison requires.
            EXPECT_EQ(0, BSONObjBuilder().appendAs(value, "").obj().woCompare(key, BSONObj(), true)) << key;
        }
    }
}

TEST(SortStageKeyGeneratorTest, RefusesABadPatternAndAQueryThatDoesNotParse) {
    // A string, a boolean and a $meta other than textScore. The query is empty, so only the
    // pattern can make construction fail.
    for (const char* pattern : {"{a: 'x'}", "{a: true}", "{a: {$meta: 'other'}}"}) {
        SCOPED_TRACE(pattern);
        EXPECT_TRUE(unittest::failsVerify([&] { SortStageKeyGenerator(fromjson(pattern), BSONObj()); }, "false"));
    }
    EXPECT_TRUE(unittest::failsVerify(
        [] { SortStageKeyGenerator(fromjson("{a: 1}"), fromjson("{a: {$bogus: 1}}")); },
        "CanonicalQuery::canonicalize(\"fake_ns\", queryObj, &rawQueryForSort).isOK()"));
}

}  // namespace
}  // namespace telvo
