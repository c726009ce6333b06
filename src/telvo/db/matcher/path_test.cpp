#include "telvo/db/matcher/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/matchable.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

// "value; position; whole" per value the cursor yields.
std::vector<std::string> valuesOf(ElementIterator& cursor) {
    std::vector<std::string> values;
    while (cursor.more()) {
        const ElementIterator::PathValue value = cursor.next();
        values.push_back((value.element.eoo() ? std::string("EOO") : value.element.toString(false)) + "; " +
                         (value.arrayPosition.eoo() ? std::string("none") : value.arrayPosition.fieldName()) +
                         (value.wholeArray ? "; whole" : ""));
    }
    return values;
}

std::vector<std::string> walk(const BSONObj& document, const char* path, bool traverseLeafArrays = true) {
    ElementPath elementPath;
    elementPath.init(path);
    elementPath.setTraverseLeafArrays(traverseLeafArrays);
    BSONElementIterator cursor(&elementPath, document);
    return valuesOf(cursor);
}

// A value of up to depth levels: a number, or a document or array whose
// field names come from a few that paths also use.
void appendGeneratedValue(BSONObjBuilder& builder, StringData name, int depth, std::mt19937& random) {
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const int kind = depth == 0 ? 0 : pick(0, 2);
    if (kind == 0) {
        builder.append(name, pick(0, 3));
        return;
    }
    static const char* const names[] = {"a", "b", "0", "1", ""};
    BSONObjBuilder sub(kind == 1 ? builder.subobjStart(name) : builder.subarrayStart(name));
    const int fields = pick(0, 3);
    for (int i = 0; i < fields; ++i) {
        const std::string fieldName = kind == 1 ? names[pick(0, 4)] : std::to_string(i);
        appendGeneratedValue(sub, fieldName, depth - 1, random);
    }
    sub.done();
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
        {"{a: [{b: {c: 1}}, 2, {b: [3]}, {b: 4}]}", "a.b", true, {"{ c: 1 }; 0", "3; 2", "[ 3 ]; 2; whole", "4; 3"}},
        {"{a: [{b: [3]}, {b: 4}]}", "a.b", false, {"[ 3 ]; 0; whole", "4; 1"}},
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
        // The walk below the element at position 0 has an empty path, after
        // a walk below the same element with the path "0.".
        {"{a: [{'': 5}]}", "a.0.", true, {"EOO; 0", "5; none"}},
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

// Arrays nest in a document as deep as its size allows, and a path may walk
// through every one of them: the walk keeps its levels on a stack of its own
// (a failure shows as a crashed child) and takes time linear in the path.
TEST(BSONElementIteratorTest, WalksThroughDeeplyNestedArrays) {
    unittest::expectInChild([] {
        const int depth = 50000;
        // Through an array and a document per level.
        const std::string path = bson_test::repeatedPath("a", depth + 1);
        const BSONObj documents = bson_test::withNestedArraysOfDocuments("a", depth, bson_test::elementBytes(fromjson("{a: 5}")));
        EXPECT_EQ(std::vector<std::string>{"5; 0"}, walk(documents, path.c_str()));

        // Through arrays alone, each at the first position of the one above.
        const BSONObj arrays = bson_test::withNestedArrays("a", 2 * depth, bson_test::elementBytes(fromjson("{'0': 5}")));
        const std::string positions = "a." + bson_test::repeatedPath("0", 2 * depth);
        EXPECT_EQ(std::vector<std::string>{"5; none"}, walk(arrays, positions.c_str()));
    });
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

// Iterators lent again and again (reset on other paths and documents, so
// their array walks and sub-paths are reused) yield what a fresh iterator on
// a freshly parsed path yields.
TEST(BSONElementIteratorTest, AReusedIteratorWalksAsAFreshOneOverGeneratedDocuments) {
    int rounds = 2000;
    if (const char* env = std::getenv("TELVO_MATCHER_PATH_ROUNDS"))
        rounds = std::atoi(env);
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static const char* const parts[] = {"a", "b", "0", "1", ""};
    BSONElementIterator reused;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder builder;
        for (int i = pick(1, 3); i > 0; --i)
            appendGeneratedValue(builder, parts[pick(0, 1)], 4, random);
        const BSONObj document = builder.obj();
        std::string path = parts[pick(0, 1)];
        for (int i = pick(0, 3); i > 0; --i)
            path += std::string(".") + parts[pick(0, 4)];
        const bool traverseLeafArrays = pick(0, 3) != 0;

        const std::vector<std::string> expected = walk(document, path.c_str(), traverseLeafArrays);
        ElementPath elementPath;
        elementPath.init(path);
        elementPath.setTraverseLeafArrays(traverseLeafArrays);
        reused.reset(&elementPath, document);
        EXPECT_EQ(expected, valuesOf(reused)) << "reset iterator, " << document.toString() << " " << path;
        BSONMatchableDocument view(document);
        MatchableDocument::IteratorHolder lent(&view, &elementPath);
        EXPECT_EQ(expected, valuesOf(*lent.operator->())) << "lent iterator, " << document.toString() << " " << path;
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
