/*
 * Checks the dotted-path lookups, the single-document reshaping calls and the nested-to-dotted
 * conversions, mostly through tables of small documents in shell notation. Each row is parsed with
 * shellDoc, run through one call and compared by text, so value, field name and order are all
 * pinned at once. An element refers to bytes of the document it came from, so the parsed document
 * is held in a local while its elements are looked at. In tables of single lookups an empty
 * expected text stands for EOO.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bson_paths.h"
#include "telvo/bson/jsobj.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// The call moves the caller's path pointer past the components it has used, so each row checks
// both the element and the remaining text. With { a: [ 1 ] } and "a.b" it answers the array itself
// and leaves "b". A miss also moves the pointer: { a: 5 } leaves "b" because the walk ends at a,
// while { a: { c: 1 } } leaves nothing because b was the last component looked up. A field
// literally named 'a.b' is not found.
TEST(BSONPathsTest, GetFieldDottedUntilArrayStopsAtTheFirstArray) {
    struct Row {
        const char* document;
        const char* path;
        const char* found;  // the element's text, "" for EOO
        // The text path points at after the call.
        const char* rest;
    };
    const Row rows[] = {
        {"{ a: { b: 5 } }", "a.b", "b: 5", ""},
        {"{ a: [ 1 ] }", "a.b", "a: [ 1 ]", "b"},
        {"{ a: [ 1 ] }", "a", "a: [ 1 ]", ""},
        {"{ a: { b: { c: [ { d: 1 } ] } } }", "a.b.c.d.e", "c: [ { d: 1 } ]", "d.e"},
        {"{ a: { b: 1 } }", "a", "a: { b: 1 }", ""},
        {"{ a: 5 }", "a.b", "", "b"},
        {"{ a: { c: 1 } }", "a.b", "", ""},
        {"{ }", "a.b", "", "b"},
        {"{ 'a.b': 1 }", "a.b", "", "b"},
    };
    for (const Row& row : rows) {
        const BSONObj document = shellDoc(row.document);
        const char* path = row.path;
        const BSONElement e = document.getFieldDottedUntilArray(path);
        EXPECT_EQ(row.found, e.eoo() ? std::string() : e.toString()) << row.document << " " << row.path;
        EXPECT_STREQ(row.rest, path) << row.document << " " << row.path;
    }
}

// The result takes its order and its names from the pattern, not from the document: c comes first
// in the document but last here, and the nested 5 is named 'a.b'. The flag decides what a missing
// field such as d becomes, null when true and nothing when left at its default.
TEST(BSONPathsTest, ExtractFieldsFollowsThePattern) {
    const BSONObj document = shellDoc("{ c: 3, a: { b: 5 } }");
    const BSONObj pattern = shellDoc("{ a.b: 1, d: 1, c: 1 }");
    EXPECT_EQ(shellDoc("{ 'a.b': 5, d: null, c: 3 }").toString(), document.extractFields(pattern, true).toString());
    EXPECT_EQ(shellDoc("{ 'a.b': 5, c: 3 }").toString(), document.extractFields(pattern).toString());
    EXPECT_TRUE(document.extractFields(BSONObj()).isEmpty());
}

// The values' texts without names, in the collection's order.
template <class Values>
std::vector<std::string> texts(const Values& values) {
    std::vector<std::string> out;
    for (const BSONElement& e : values)
        out.push_back(e.toString(false));
    return out;
}

// A field whose whole name equals the path wins over the nested one, so 'a.b': 1 hides a: { b: 2
// }. Arrays are entered by position only: "a.1" finds 6, but "a.b" does not look into the
// documents an array holds.
TEST(BSONPathsTest, GetFieldByDottedPath) {
    const struct {
        const char* document;
        const char* path;
        const char* found;
    } rows[] = {
        {"{ 'a.b': 1, a: { b: 2 } }", "a.b", "a.b: 1"},
        {"{ a: { b: 2 } }", "a.b", "b: 2"},
        {"{ a: [ 5, 6 ] }", "a.1", "1: 6"},
        {"{ a: [ { b: 1 } ] }", "a.b", ""},
        {"{ a: 5 }", "a.b", ""},
        {"{ a: { } }", "a.b", ""},
        {"{ }", "a", ""},
    };
    for (const auto& row : rows) {
        const BSONObj document = shellDoc(row.document);
        const BSONElement e = document.getFieldByDottedPath(row.path);
        EXPECT_EQ(row.found, e.eoo() ? std::string() : e.toString()) << row.document << " " << row.path;
    }
}

// Unlike the single lookup, this one collects b from every document in an array and passes over
// members such as 7. The set keeps one of several equal values, the multiset keeps them all. Both
// order by value and not by field name: [ 3, 1 ] comes out as 1, 3 although its names "0" and "1"
// would give 3, 1.
TEST(BSONPathsTest, GetFieldsDottedThroughArrays) {
    const struct {
        const char* document;
        const char* path;
        // When true, an array at the end of the path gives its members; when false, the array
        // itself is the one value.
        bool expandLastArray;
        std::vector<std::string> set;
        std::vector<std::string> multiset;
    } rows[] = {
        {"{ a: [ { b: 1 }, { b: 1 }, { b: 2 }, 7 ] }", "a.b", true, {"1", "2"}, {"1", "1", "2"}},
        {"{ a: [ { b: 1 }, { b: 2 } ] }", "a.1.b", true, {"2"}, {"2"}},
        {"{ a: { b: [ 3, 1 ] } }", "a.b", true, {"1", "3"}, {"1", "3"}},
        {"{ a: { b: [ 3, 1 ] } }", "a.b", false, {"[ 3, 1 ]"}, {"[ 3, 1 ]"}},
        // An array inside the array is searched as a document: its positions hold no b.
        {"{ a: [ [ { b: 4 } ], { b: 5 } ] }", "a.b", true, {"5"}, {"5"}},
        {"{ a: [ { b: 1 } ] }", "a.1x.b", true, {}, {}},
        {"{ 'a.b': 9, a: { b: 1 } }", "a.b", true, {"9"}, {"9"}},
        {"{ a: 5 }", "a.b", true, {}, {}},
        {"{ }", "a", true, {}, {}},
    };
    for (const auto& row : rows) {
        const BSONObj document = shellDoc(row.document);
        BSONElementSet set;
        BSONElementMultiSet multiset;
        document.getFieldsDotted(row.path, set, row.expandLastArray);
        document.getFieldsDotted(row.path, multiset, row.expandLastArray);
        EXPECT_EQ(row.set, texts(set)) << row.document << " " << row.path;
        EXPECT_EQ(row.multiset, texts(multiset)) << row.document << " " << row.path;
    }
}

TEST(BSONPathsTest, FieldNamesAndKeyPositions) {
    const BSONObj key = shellDoc("{ '': 1, '': 'x' }");
    const BSONObj pattern = shellDoc("{ a: 1, b: -1, c: 1 }");
    // Key values have empty names, so the pattern supplies the position: b is second there and
    // picks the second value. A position past the key's end (c) and a name not in the pattern (bb)
    // both give EOO.
    EXPECT_EQ("x", key.getFieldByKeyPatternPosition("b", pattern).str());
    EXPECT_TRUE(key.getFieldByKeyPatternPosition("c", pattern).eoo());
    EXPECT_TRUE(key.getFieldByKeyPatternPosition("bb", pattern).eoo());

    std::set<std::string> names;
    // The count is of fields, repeats included, so it is 3 while the set holds two names.
    EXPECT_EQ(3, shellDoc("{ a: 1, b: 2, a: 3 }").collectFieldNames(names));
    EXPECT_EQ((std::set<std::string>{"a", "b"}), names);

    // Names must run 0, 1, 2 and so on from the start without a gap; a document with no fields
    // meets this trivially.
    EXPECT_TRUE(shellDoc("{ }").hasArrayFieldNames());
    EXPECT_TRUE(shellDoc("{ 0: 1, 1: 1, 2: 1 }").hasArrayFieldNames());
    EXPECT_FALSE(shellDoc("{ 1: 1 }").hasArrayFieldNames());
    EXPECT_FALSE(shellDoc("{ 0: 1, 2: 1 }").hasArrayFieldNames());
}

// The names decide the slots, not the order or number of elements. The highest position, 3, makes
// four slots; 1 and 2 are filled with EOO, and the non-numeric z is left out.
TEST(BSONPathsTest, ArrayByPosition) {
    const BSONObj document = shellDoc("{ a: { 0: 'x', 3: 'y', z: 'skipped', 0: 'w' } }");
    BSONObjBuilder b;
    b.appendArray("a", document.firstElement().embeddedObject());
    const BSONObj array = b.obj();
    const std::vector<BSONElement> slots = array.firstElement().Array();
    ASSERT_EQ(4u, slots.size());
    EXPECT_EQ("w", slots[0].str()) << "a later element of the same position wins";
    EXPECT_TRUE(slots[1].eoo());
    EXPECT_TRUE(slots[2].eoo());
    EXPECT_EQ("y", slots[3].str());

    // The same fields held as a plain Object are refused; only the copy written by appendArray can
    // be read as an array.
    EXPECT_EQ(13111, unittest::thrownException([&] { document.firstElement().Array(); })->code);
    const BSONObj far = shellDoc("{ a: [ ] }");
    BSONObjBuilder farBuilder;
    // One element is enough to ask for a million slots, so a position this high must raise instead
    // of growing the vector.
    farBuilder.appendArray("a", shellDoc("{ 1000000: 1 }"));
    const BSONObj tooFar = farBuilder.obj();
    EXPECT_TRUE(unittest::thrownException([&] { tooFar.firstElement().Array(); }).has_value());
    EXPECT_TRUE(far.firstElement().Array().empty());
}

// Compares against literal text, so the dotted name and the null filler are checked without
// parsing the expected side.
TEST(BSONPathsTest, ExtractFieldsEdgeCase) {
    const BSONObj document = shellDoc("{ a: { b: 5 } }");
    EXPECT_EQ("{ a.b: 5, c: null }", document.extractFields(shellDoc("{ a.b: 1, c: 1 }"), true).toString());
}

TEST(BSONPathsTest, TopLevelReshaping) {
    const BSONObj document = shellDoc("{ a: 1, b: 'x', c: MinKey, d: MaxKey }");
    // Values follow the pattern's order and lose their names; z, which the document lacks, leaves
    // no gap.
    EXPECT_EQ("{ : \"x\", : 1 }", document.extractTopLevelValues(shellDoc("{ b: 1, z: 1, a: 1 }")).toString());
    // Filtering keeps the document's order whatever the pattern's order is. The flag chooses
    // between the listed fields (true) and all the others (false).
    EXPECT_EQ("{ a: 1, c: MinKey }", document.filterTopLevelFields(shellDoc("{ c: 1, a: 1 }"), true).toString());
    EXPECT_EQ("{ b: \"x\", d: MaxKey }",
              document.filterTopLevelFields(shellDoc("{ c: 1, a: 1 }"), false).toString());
    // New names are handed out by position, so the two pattern names replace a and b, and the
    // fields after them keep theirs.
    EXPECT_EQ("{ x: 1, y: \"x\", c: MinKey, d: MaxKey }",
              document.renameLeadingFields(shellDoc("{ x: 0, y: 0 }")).toString());
    EXPECT_EQ("{ a: 1, b: \"x\", c: { $minElement: 1 }, d: { $maxElement: 1 } }",
              document.readableMinMaxKeys().toString());
}

// _id comes along whenever a named field is found, but it is counted only when it is named itself:
// {"a"} answers 1 yet yields two fields. When nothing matches, _id stays behind too. Fields keep
// the source's order.
TEST(BSONPathsTest, TakeFieldsFrom) {
    const BSONObj source = shellDoc("{ a: 1, _id: 2, b: 3, c: 4 }");
    const struct {
        std::set<std::string> names;
        int count;
        const char* result;
    } rows[] = {
        {{"a"}, 1, "{ a: 1, _id: 2 }"},
        {{"b"}, 1, "{ _id: 2, b: 3 }"},
        {{"_id"}, 1, "{ _id: 2 }"},
        {{"a", "c"}, 2, "{ a: 1, _id: 2, c: 4 }"},
        {{"z"}, 0, "{}"},
    };
    for (const auto& row : rows) {
        BSONObj taken;
        EXPECT_EQ(row.count, taken.takeFieldsFrom(source, row.names)) << row.result;
        EXPECT_EQ(row.result, taken.toString());
    }
    // This target is refused although it has no fields; the rows above start from a
    // default-constructed BSONObj.
    BSONObj owned = shellDoc("{ }");
    EXPECT_TRUE(unittest::thrownException([&] { owned.takeFieldsFrom(source, {"a"}); }).has_value());
}

TEST(BSONPathsTest, FlattenAndExpandDottedNames) {
    const struct {
        const char* nested;
        const char* flat;
    } rows[] = {
        {"{ a: { b: 1, c: { d: 2 } }, e: [ { f: 1 } ], g: { } }", "{ a.b: 1, a.c.d: 2, e: [ { f: 1 } ] }"},
        {"{ }", "{}"},
    };
    for (const auto& row : rows) {
        BSONObjBuilder b;
        flattenToDottedNames(b, shellDoc(row.nested));
        EXPECT_EQ(row.flat, b.obj().toString()) << row.nested;
    }
    BSONObjBuilder based;
    // The base is put in front exactly as given, so the caller supplies its dot.
    flattenToDottedNames(based, shellDoc("{ a: { b: 1 } }"), "x.");
    EXPECT_EQ("{ x.a.b: 1 }", based.obj().toString());

    // Input order does not matter, since the names reach the assembler sorted: z comes first in
    // the last row but ends up after a. An empty a opens a level that 'a.x' then fills, and 'a.d'
    // closes a.b while a stays open.
    const struct {
        const char* dotted;
        const char* nested;
    } expansions[] = {
        {"{ 'a.b': 1, 'a.c': 2, d: 3 }", "{ a: { b: 1, c: 2 }, d: 3 }"},
        {"{ a: { }, 'a.x': 1 }", "{ a: { x: 1 } }"},
        {"{ 'a.b.c': 1, 'a.d': 2, 'b.c': 3, 'b.d.e': 4 }", "{ a: { b: { c: 1 }, d: 2 }, b: { c: 3, d: { e: 4 } } }"},
        {"{ z: 1, 'a.b': 2, a: { } }", "{ a: { b: 2 }, z: 1 }"},
    };
    for (const auto& row : expansions) {
        BSONObjBuilder b;
        expandDottedNames(b, shellDoc(row.dotted));
        EXPECT_EQ(row.nested, b.obj().toString()) << row.dotted;
    }
}

TEST(BSONPathsTest, SplitFirstComponentAndNameMap) {
    std::string path = "a.b.c";
    EXPECT_EQ("a", splitFirstComponent(path));
    EXPECT_EQ("b.c", path);
    std::string single = "abc";
    EXPECT_EQ("", splitFirstComponent(single));
    EXPECT_EQ("abc", single);

    const BSONObj document = shellDoc("{ b: 1, a: 2, b: 3 }");
    // The later b replaces the earlier, leaving two entries, and the map sorts a before b although
    // b leads the document.
    const auto fields = mapFieldsByName(document);
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ(3, fields.at("b").numberInt());
    EXPECT_EQ("a", fields.begin()->first);
}

}  // namespace
}  // namespace telvo
