/*
 * Exercises Query purely in memory: documents are built or parsed from extended-JSON text, passed
 * through modifiers or readers, and compared with expected JSON. Most tests loop over a table and
 * print the failing row's label or text, so a new case usually needs only a new row. The expected
 * documents fix field order and duplicates as well as values, because these are the bytes a query
 * message would carry.
 */
#include "telvo/client/query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::jsonArray;

::testing::AssertionResult sameDocument(const BSONObj& actual, const std::string& expectedJson) {
    // The comparison is on bytes, so field order, value types and repeated fields all count. The
    // expected text must therefore list modifiers in the order they were applied.
    const BSONObj expected = fromjson(expectedJson);
    if (actual.binaryEqual(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.toString() << " is not " << expected.toString();
}

TEST(QueryTest, ModifiersWrapTheFilterAndAppendInOrder) {
    struct Case {
        const char* what;
        // Takes the Query by reference and ignores what the modifiers return, so a row passes only
        // if the chained calls changed the original object and not a copy.
        std::function<void(Query&)> modify;
        std::string expected;
    };
    // The rows also pin behavior at the edges: a second sort leaves two orderby fields, an empty
    // tag array writes no tags field, and a mode outside the enumeration is written as an empty
    // name instead of failing.
    const std::vector<Case> cases = {
        {"sort", [](Query& q) { q.sort(fromjson("{b: -1}")); }, "{query: {a: 1}, orderby: {b: -1}}"},
        {"sort by one field", [](Query& q) { q.sort("$natural", -1); }, "{query: {a: 1}, orderby: {$natural: -1}}"},
        {"sort, hint, explain",
         [](Query& q) { q.sort(fromjson("{b: 1}")).hint(fromjson("{c: 1}")).explain(); },
         "{query: {a: 1}, orderby: {b: 1}, $hint: {c: 1}, $explain: true}"},
        {"hint from JSON text", [](Query& q) { q.hint(std::string("{c: -1}")); }, "{query: {a: 1}, $hint: {c: -1}}"},
        {"snapshot", [](Query& q) { q.snapshot(); }, "{query: {a: 1}, $snapshot: true}"},
        {"key bounds", [](Query& q) { q.min(fromjson("{k: 1}")).max(fromjson("{k: 9}")); },
         "{query: {a: 1}, $min: {k: 1}, $max: {k: 9}}"},
        {"applied twice", [](Query& q) { q.sort(fromjson("{b: 1}")).sort(fromjson("{c: 1}")); },
         "{query: {a: 1}, orderby: {b: 1}, orderby: {c: 1}}"},
        {"nearest without tags", [](Query& q) { q.readPref(ReadPreference::Nearest, BSONArray()); },
         "{query: {a: 1}, $readPreference: {mode: 'nearest'}}"},
        {"secondary with tags",
         [](Query& q) { q.readPref(ReadPreference::SecondaryOnly, BSONArray(jsonArray("[{dc: 'ny'}, {}]"))); },
         "{query: {a: 1}, $readPreference: {mode: 'secondary', tags: [{dc: 'ny'}, {}]}}"},
        {"mode out of range", [](Query& q) { q.readPref(static_cast<ReadPreference>(5), BSONArray()); },
         "{query: {a: 1}, $readPreference: {mode: ''}}"},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh plain filter, so the wrapping step runs every time and no
        // modifier leaks into the next row.
        Query query(fromjson("{a: 1}"));
        c.modify(query);
        EXPECT_TRUE(sameDocument(query.obj, c.expected)) << c.what;
    }
}

TEST(QueryTest, AlreadyWrappedQueriesAreNotWrappedAgain) {
    for (const std::string wrapped : {"{query: {a: 1}}", "{$query: {a: 1}}"}) {
        Query query(wrapped);
        query.explain();
        // The expected text is made by dropping the closing brace and adding the new field:
        // "{query: {a: 1}}" becomes "{query: {a: 1}, $explain: true}". A second wrapping would
        // nest the whole document under another "query" and fail the comparison.
        EXPECT_TRUE(sameDocument(query.obj, wrapped.substr(0, wrapped.size() - 1) + ", $explain: true}")) << wrapped;
    }
}

TEST(QueryTest, ReadPreferenceModeNames) {
    // The last row casts -1 into the enumeration to reach the return after the switch, which
    // yields the empty name.
    const std::vector<std::pair<ReadPreference, std::string>> names = {
        {ReadPreference::PrimaryOnly, "primary"},
        {ReadPreference::PrimaryPreferred, "primaryPreferred"},
        {ReadPreference::SecondaryOnly, "secondary"},
        {ReadPreference::SecondaryPreferred, "secondaryPreferred"},
        {ReadPreference::Nearest, "nearest"},
        {static_cast<ReadPreference>(-1), ""},
    };
    for (const auto& [mode, name] : names)
        EXPECT_EQ(readPreferenceName(mode).toString(), name);
}

TEST(QueryTest, WhereGoesOnlyOnAPlainQuery) {
    Query query(fromjson("{a: 1, b: 2}"));
    query.where("this.a > 0", fromjson("{x: 1}"));
    // Three fields are a, b and $where side by side; wrapping the filter would have changed this
    // count.
    ASSERT_EQ(query.obj.nFields(), 3);
    const BSONElement where = query.obj.getField("$where");
    ASSERT_EQ(where.type(), CodeWScope);
    EXPECT_EQ(std::string(where.codeWScopeCode()), "this.a > 0");
    EXPECT_TRUE(where.codeWScopeObject().binaryEqual(fromjson("{x: 1}")));
    EXPECT_FALSE(query.isComplex());

    Query sorted(fromjson("{a: 1}"));
    sorted.sort(fromjson("{b: 1}"));
    // Uses the overload without a scope, which forwards to the checked one. The expected text must
    // match the verify expression character for character, including the space after the
    // exclamation mark.
    EXPECT_TRUE(unittest::failsVerify([&] { sorted.where("true"); }, "! isComplex()"));
}

TEST(QueryTest, ReadersOfTheWrappedForm) {
    struct Case {
        std::string json;
        bool complex;
        bool hasDollar;  // when complex
        std::string filter;
        std::string sort;
        std::string hint;
        bool explain;
    };
    // The second row has modifier names but no "query" or "$query", so the whole document is the
    // filter and the readers report nothing. Later rows cover "query" winning over "$query", an
    // empty orderby giving way to $orderby, and fields of the wrong type reading as empty or
    // false.
    const std::vector<Case> cases = {
        {"{a: 1}", false, false, "{a: 1}", "{}", "{}", false},
        {"{a: 1, orderby: {b: 1}, $hint: {c: 1}, $explain: true}", false, false,
         "{a: 1, orderby: {b: 1}, $hint: {c: 1}, $explain: true}", "{}", "{}", false},
        {"{query: {a: 1}, orderby: {b: -1}, $hint: {c: 1}, $explain: true}", true, false, "{a: 1}", "{b: -1}",
         "{c: 1}", true},
        {"{$query: {a: 1}, $orderby: {b: 1}}", true, true, "{a: 1}", "{b: 1}", "{}", false},
        {"{query: {a: 1}, $query: {z: 1}}", true, false, "{a: 1}", "{}", "{}", false},
        {"{query: {a: 1}, orderby: {}, $orderby: {d: 1}}", true, false, "{a: 1}", "{d: 1}", "{}", false},
        {"{query: {a: 1}, orderby: 5, $hint: 'x', $explain: 1}", true, false, "{a: 1}", "{}", "{}", false},
        {"{query: 5}", true, false, "{}", "{}", "{}", false},
        {"{query: {}, $explain: false}", true, false, "{}", "{}", "{}", false},
    };
    for (const Case& c : cases) {
        const Query query(c.json);
        // Starts as the opposite of the expected value, so a complex row passes only if isComplex
        // writes it. For a plain row it starts true and must still be true afterwards, which shows
        // it was left untouched.
        bool hasDollar = !c.hasDollar;
        EXPECT_EQ(query.isComplex(&hasDollar), c.complex) << c.json;
        if (c.complex)
            EXPECT_EQ(hasDollar, c.hasDollar) << c.json;
        else
            EXPECT_EQ(hasDollar, !c.hasDollar) << c.json << ": hasDollar written";
        EXPECT_TRUE(sameDocument(query.getFilter(), c.filter)) << c.json;
        EXPECT_TRUE(sameDocument(query.getSort(), c.sort)) << c.json;
        EXPECT_TRUE(sameDocument(query.getHint(), c.hint)) << c.json;
        EXPECT_EQ(query.isExplain(), c.explain) << c.json;
    }
}

TEST(QueryTest, ReadPreferenceIsSeenInQueryOptionsOrOnAWrappedQuery) {
    struct Case {
        std::string json;
        bool hasReadPreference;
    };
    // A preference at the top of a plain query is not seen, nor is one nested inside the filter.
    // The row with $queryOptions: 'x' checks that a value that is not a document is passed over
    // without an error.
    const std::vector<Case> cases = {
        {"{a: 1, $readPreference: {mode: 'nearest'}}", false},
        {"{query: {a: 1}, $readPreference: {mode: 'nearest'}}", true},
        {"{$query: {a: 1}, $readPreference: 1}", true},
        {"{$queryOptions: {$readPreference: {mode: 'nearest'}}}", true},
        {"{$queryOptions: {other: 1}}", false},
        {"{$queryOptions: 'x', $readPreference: {}}", false},
        {"{query: {$readPreference: {}}}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Query(c.json).hasReadPreference(), c.hasReadPreference) << c.json;

    // The same filter goes from false to true because readPref wraps it as well as adding the
    // field; the field alone on a plain query would not be seen.
    Query built(fromjson("{a: 1}"));
    EXPECT_FALSE(built.hasReadPreference());
    built.readPref(ReadPreference::PrimaryPreferred, BSONArray());
    EXPECT_TRUE(built.hasReadPreference());
}

TEST(QueryTest, ConstructionFromJsonText) {
    EXPECT_TRUE(sameDocument(Query("{a: 1}").obj, "{a: 1}"));
    EXPECT_TRUE(sameDocument(Query(std::string("{b: 'x'}")).obj, "{b: 'x'}"));
    EXPECT_TRUE(Query().obj.isEmpty());
    // Truncated text must throw from the constructor, and the code is pinned so that a different
    // failure does not pass. The hint check below asks only that something is thrown.
    const auto thrown = unittest::thrownException([] { Query("{a: "); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->code, 16619);
    EXPECT_TRUE(unittest::thrownException([] { Query(fromjson("{a: 1}")).hint(std::string("{x")); }).has_value());
}

}  // namespace
}  // namespace telvo
