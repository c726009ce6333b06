#include "telvo/db/matcher/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/matchable.h"

namespace telvo {
namespace {

// "value; position; whole" per value the walk yields.
std::vector<std::string> walk(const BSONObj& document, const char* path, bool traverseLeafArrays = true) {
    ElementPath elementPath;
    elementPath.init(path);
    elementPath.setTraverseLeafArrays(traverseLeafArrays);
    BSONElementIterator cursor(&elementPath, document);
    std::vector<std::string> values;
    while (cursor.more()) {
        const ElementIterator::PathValue value = cursor.next();
        values.push_back((value.element.eoo() ? std::string("EOO") : value.element.toString(false)) + "; " +
                         (value.arrayPosition.eoo() ? std::string("none") : value.arrayPosition.fieldName()) +
                         (value.wholeArray ? "; whole" : ""));
    }
    return values;
}

TEST(BSONElementIteratorTest, WalksThroughDocumentsAndArrays) {
    const struct {
        const char* document;
        const char* path;
        bool traverseLeafArrays;
        std::vector<std::string> values;
    } rows[] = {
        {"{a: 5}", "a", true, {"5; none"}},
        {"{a: 5}", "a.b", true, {"EOO; none"}},
        {"{}", "a", true, {"EOO; none"}},
        {"{a: {b: {c: 3}}}", "a.b.c", true, {"3; none"}},
        {"{a: [1, 2]}", "a", true, {"1; 0", "2; 1", "[ 1, 2 ]; none; whole"}},
        {"{a: [1, 2]}", "a", false, {"[ 1, 2 ]; none; whole"}},
        {"{a: [1, 2]}", "a.1", true, {"2; 1"}},
        {"{a: [[1, 2]]}", "a", true, {"[ 1, 2 ]; 0", "[ [ 1, 2 ] ]; none; whole"}},
        {"{a: [{b: 1}, {b: 2}]}", "a.b", true, {"1; 0", "2; 1"}},
        {"{a: [{b: [1, 2]}]}", "a.b", true, {"1; 0", "2; 0", "[ 1, 2 ]; 0; whole"}},
        {"{a: [{b: [1, 2]}]}", "a.b", false, {"[ 1, 2 ]; 0; whole"}},
        {"{a: [1, {b: 2}]}", "a.b", true, {"2; 1"}},
        {"{a: [{c: 1}]}", "a.b", true, {"EOO; 0"}},
        {"{a: [1]}", "a.b", true, {}},
        {"{a: [{b: 1}]}", "a.0.b", true, {"EOO; 0", "1; none"}},
        // The walk below one element leaves nothing behind for the next.
        {"{a: [{b: 1}, {b: 2}]}", "a.0.b", true, {"EOO; 0", "1; none", "EOO; 1"}},
        {"{a: [{b: [1]}, {b: 2}]}", "a.b", true, {"1; 0", "[ 1 ]; 0; whole", "2; 1"}},
        {"{a: [{b: 1}]}", "a.0", true, {"EOO; 0", "{ b: 1 }; 0; whole"}},
        {"{a: [[5, 6]]}", "a.0.1", true, {"6; none"}},
        {"{a: {b: [1]}}", "a.b", true, {"1; 0", "[ 1 ]; none; whole"}},
        {"{a: [1, 2]}", "a.5", true, {}},
        {"{a: [7]}", "a.00", true, {}},
        {"{'': {c: 1}}", ".c", true, {"1; none"}},
        {"{a: {'': 5}}", "a.", true, {"5; none"}},
        // An empty last part leaves no text below the array: it ends the path.
        {"{a: [{'': 5}]}", "a.", true, {"{ : 5 }; 0", "[ { : 5 } ]; none; whole"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.values, walk(fromjson(row.document), row.path, row.traverseLeafArrays))
            << row.document << " " << row.path;
    }
}

TEST(BSONElementIteratorTest, MoreMayBeAskedTwiceBeforeNext) {
    ElementPath path;
    path.init("a");
    const BSONObj document = fromjson("{}");
    BSONElementIterator cursor(&path, document);
    ASSERT_TRUE(cursor.more());
    ASSERT_TRUE(cursor.more());
    EXPECT_TRUE(cursor.next().element.eoo());
    EXPECT_FALSE(cursor.more());
}

TEST(SimpleArrayElementIteratorTest, YieldsTheElementsThenTheArrayWhenAsked) {
    const BSONObj document = fromjson("{a: [1, 2]}");
    for (const bool returnArrayAtEnd : {false, true}) {
        SimpleArrayElementIterator cursor(document.getField("a"), returnArrayAtEnd);
        std::vector<std::string> values;
        while (cursor.more()) {
            const ElementIterator::PathValue value = cursor.next();
            EXPECT_TRUE(value.arrayPosition.eoo());
            values.push_back(value.element.toString(false) + (value.wholeArray ? " whole" : ""));
        }
        std::vector<std::string> expected = {"1", "2"};
        if (returnArrayAtEnd)
            expected.push_back("[ 1, 2 ] whole");
        EXPECT_EQ(expected, values);
    }
}

TEST(BSONMatchableDocumentTest, LendsItsOwnIteratorFirstAndMakesOthersForNestedCallers) {
    const BSONObj document = fromjson("{a: 1}");
    BSONMatchableDocument view(document);
    ElementPath path;
    path.init("a");
    ElementIterator* first = view.allocateIterator(&path);
    ElementIterator* second = view.allocateIterator(&path);
    EXPECT_NE(first, second);
    ASSERT_TRUE(second->more());
    EXPECT_EQ(1, second->next().element.numberInt());
    view.releaseIterator(second);
    view.releaseIterator(first);
    EXPECT_EQ(first, view.allocateIterator(&path));
    view.releaseIterator(first);
}

}  // namespace
}  // namespace telvo
