/*
 * Runs the dotted-path functions on documents written in shell syntax and compares the results as
 * text. For the look-up that stops at arrays, both the element found and the rest of the path
 * count as its result.
 */
#include <gtest/gtest.h>

#include <string>

#include "telvo/db/jsobj.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

TEST(BSONPathsTest, GetFieldDottedUntilArrayStopsAtTheFirstArray) {
    struct Row {
        const char* document;
        const char* path;
        const char* found;  // the element's text, "" for EOO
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
        // The look-up advances the pointer it is given, so it gets a copy and row.path stays whole
        // for the messages. For { a: 5 } and a.b it steps past "a." before it sees that 5 is no
        // object, which leaves "b"; where only b is missing, nothing is left.
        const char* path = row.path;
        const BSONElement e = document.getFieldDottedUntilArray(path);
        EXPECT_EQ(row.found, e.eoo() ? std::string() : e.toString()) << row.document << " " << row.path;
        EXPECT_STREQ(row.rest, path) << row.document << " " << row.path;
    }
}

// Names and order come from the pattern, whose values are ignored; d, missing in the document,
// becomes null or is left out.
TEST(BSONPathsTest, ExtractFieldsFollowsThePattern) {
    const BSONObj document = shellDoc("{ c: 3, a: { b: 5 } }");
    const BSONObj pattern = shellDoc("{ a.b: 1, d: 1, c: 1 }");
    EXPECT_EQ(shellDoc("{ 'a.b': 5, d: null, c: 3 }").toString(), document.extractFields(pattern, true).toString());
    EXPECT_EQ(shellDoc("{ 'a.b': 5, c: 3 }").toString(), document.extractFields(pattern).toString());
    EXPECT_TRUE(document.extractFields(BSONObj()).isEmpty());
}

}  // namespace
}  // namespace telvo
