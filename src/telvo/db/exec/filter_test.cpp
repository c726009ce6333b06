/*
 * Checks passesFilter and WorkingSetMatchableDocument on members built by hand, with no collection
 * or index behind them. Each member's state is set along with its contents: LOC_AND_IDX for keys
 * alone, OWNED_OBJ once obj is filled. The last test drives the iterators directly, as a matcher
 * with nested lookups would.
 */
#include "telvo/db/exec/filter.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// The member has neither document nor keys, so looking up a path in it would throw; the null
// filter has to answer first.
TEST(PassesFilterTest, ANullFilterPassesAnEmptyMember) {
    WorkingSetMember member;
    EXPECT_TRUE(passesFilter(&member, nullptr));
}

// The rows share the same keys and differ in whether a document stands beside them. So {a: 5}
// passes on the keys, whose first entry holds 5, and fails with the document, where a is 7.
TEST(PassesFilterTest, MatchesDocumentsAndIndexKeys) {
    struct Case {
        const char* filter;
        const char* description;
        bool withDocument;
        bool expected;
    };
    // Keys: {a: 1, "b.c": 1} -> (5, [1, 2]) then {a: 1} -> (9).
    // Document: {a: 7, b: {c: 3}}.
    const Case cases[] = {
        {"{a: 5}", "the first entry's value decides", false, true},
        {"{a: 9}", "the second entry is not read", false, false},
        {"{'b.c': 2}", "an array key yields its elements", false, true},
        {"{'b.c': [1, 2]}", "then the array as a whole", false, true},
        {"{'b.c': 3}", "no element matches", false, false},
        {"{a: 7}", "a document is matched alone", true, true},
        {"{a: 5}", "keys are ignored beside a document", true, false},
        {"{'b.c': 3}", "dotted paths in the document", true, true},
        {"{a: 7, 'b.c': 3}", "one document answers several paths", true, true},
        {"{a: 7, 'b.c': 4}", "the second path decides", true, false},
        {"{$or: [{a: 1}, {b: {c: 3}}, {a: 2}]}", "a later branch matches", true, true},
        {"{}", "an empty query passes a document", true, true},
        {"{}", "an empty query passes index keys", false, true},
    };
    for (const Case& c : cases) {
        WorkingSetMember member;
        member.keyData.emplace_back(fromjson("{a: 1, 'b.c': 1}"), fromjson("{'': 5, '': [1, 2]}"));
        // This entry names a as well, with 9: the {a: 9} row would pass if the lookup went on past
        // the first entry that has the field.
        member.keyData.emplace_back(DOC("a" << 1), DOC("" << 9));
        member.state = WorkingSetMember::LOC_AND_IDX;
        if (c.withDocument) {
            member.obj = fromjson("{a: 7, b: {c: 3}}");
            member.state = WorkingSetMember::OWNED_OBJ;
        }
        ParsedFilter filter(c.filter);
        EXPECT_EQ(passesFilter(&member, filter.get()), c.expected) << c.description;
    }
}

TEST(PassesFilterTest, AFieldNoKeyPatternNamesIsAnError) {
    // The path b is only a prefix of the key field b.c, while b.c.d and a.x reach below key
    // fields; the lookup takes whole dotted names, so none of them is found.
    const char* filters[] = {"{c: 1}", "{b: 1}", "{'b.c.d': 1}", "{'a.x': 1}"};
    for (const char* json : filters) {
        WorkingSetMember member;
        member.keyData.emplace_back(DOC("a" << 1 << "b.c" << 1), DOC("" << 5 << "" << 6));
        member.state = WorkingSetMember::LOC_AND_IDX;
        ParsedFilter filter(json);
        auto thrown = unittest::thrownException([&] { passesFilter(&member, filter.get()); });
        ASSERT_TRUE(thrown) << json;
        EXPECT_EQ(thrown->code, 16920) << json;
        std::string field = fromjson(json).firstElement().fieldName();
        EXPECT_EQ(thrown->message, "trying to match on unknown field: " + field) << json;
    }
}

TEST(PassesFilterTest, AWholeDocumentNeedsADocument) {
    WorkingSetMember member;
    member.state = WorkingSetMember::LOC_AND_IDX;
    WorkingSetMatchableDocument document(&member);
    // The text is the expression verified in toBSON, so the two have to change together.
    EXPECT_TRUE(unittest::failsVerify([&] { document.toBSON(); }, "_wsm->hasObj()"));
    member.obj = DOC("a" << 1);
    member.state = WorkingSetMember::OWNED_OBJ;
    // Equal pointers, not just equal contents: the document is handed out without a copy.
    EXPECT_EQ(document.toBSON().bytes(), member.obj.bytes());
}

// A caller that asks for a second iterator while holding the first gets one
// of its own; both walk their paths over the member's document.
TEST(PassesFilterTest, NestedIteratorsOverADocumentWalkTheirOwnPaths) {
    WorkingSetMember member;
    member.obj = fromjson("{a: [1, 2], b: 3}");
    member.state = WorkingSetMember::OWNED_OBJ;
    ElementPath pathA;
    ASSERT_TRUE(pathA.init("a").isOK());
    ElementPath pathB;
    ASSERT_TRUE(pathB.init("b").isOK());
    WorkingSetMatchableDocument document(&member);
    // The second round starts with the view already made and both iterators given back, so it
    // shows that released iterators can be taken again and start afresh.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ElementIterator* outer = document.allocateIterator(&pathA);
        ASSERT_TRUE(outer->more());
        EXPECT_EQ(outer->next().element.numberInt(), 1);
        ElementIterator* inner = document.allocateIterator(&pathB);
        ASSERT_NE(inner, outer);
        ASSERT_TRUE(inner->more());
        EXPECT_EQ(inner->next().element.numberInt(), 3);
        EXPECT_FALSE(inner->more());
        document.releaseIterator(inner);
        // The inner walk over b came between the two values of a, and the outer one must still go
        // on from 1 to 2.
        ASSERT_TRUE(outer->more());
        EXPECT_EQ(outer->next().element.numberInt(), 2);
        document.releaseIterator(outer);
    }
}

}  // namespace
}  // namespace telvo
