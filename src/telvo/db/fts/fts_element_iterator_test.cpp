/*
 * Runs whole walks and compares every value with its language and weight, then covers language
 * errors, the printed form of a frame and very deep nesting. Specs and documents are mostly
 * written as shell text, and each spec passes through FTSSpec::fixSpec before it is used. The deep
 * document is assembled byte by byte instead.
 */
#include "telvo/db/fts/fts_element_iterator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "telvo/db/fts/fts_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo::fts {
namespace {

using unittest::shellDoc;

class FTSElementIteratorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fts_test::runTextSearchInitializers();
    }
};

// "text/language/weight" for every value, in order.
std::vector<std::string> walk(const FTSSpec& spec, const BSONObj& document) {
    std::vector<std::string> values;
    FTSElementIterator it(spec, document);
    while (it.more()) {
        const FTSIteratorValue value = it.next();
        std::ostringstream text;
        // A yielded value only points into the document, so it is turned into a string of its own
        // here. Whole weights print without decimals, which is why the expected texts end in 2 and
        // not 2.0.
        text << value._text << "/" << value._language->canonicalName() << "/" << value._weight;
        values.push_back(text.str());
    }
    return values;
}

TEST_F(FTSElementIteratorTest, YieldsTheStringsOfTheWeightedPathsWithTheirWeightsAndLanguages) {
    struct Case {
        const char* spec;
        const char* document;
        std::vector<std::string> values;
    };
    // A level's language is settled when the level is entered, before its fields are read. That is
    // why a language field standing last still makes the earlier x and y french, and why z returns
    // to english once the spanish level is left. In the row with weights on a.b and a plain string
    // in a, the field lies on the way to a weight but is not one, so nothing is yielded.
    const Case cases[] = {
        {"{ key: { t: 'text' }, weights: { title: 2 } }", "{ title: 'a b', body: 'c' }", {"a b/english/2"}},
        {"{ key: { t: 'text' }, weights: { 'a.b': 3 } }", "{ a: { b: 'x', c: 'y' } }", {"x/english/3"}},
        {"{ key: { t: 'text' }, weights: { 'a.b': 3 } }", "{ a: [ { b: 'x' }, { b: 'z' } ] }",
         {"x/english/3", "z/english/3"}},
        {"{ key: { t: 'text' }, weights: { 'a.b': 3 } }", "{ a: { b: [ 'x', 'y' ] } }",
         {"x/english/3", "y/english/3"}},
        {"{ key: { t: 'text' }, weights: { 'a.b': 3 } }", "{ a: 'x' }", {}},
        {"{ key: { a: 'text' } }", "{ a: [ 'x', 'y' ] }", {"x/english/1", "y/english/1"}},
        {"{ key: { a: 'text' } }", "{ a: [ [ 'x' ] ] }", {}},
        {"{ key: { '$**': 'text' } }", "{ a: [ [ 'x' ] ] }", {"x/english/1"}},
        // An array element's path is the array's path.
        {"{ key: { t: 'text' }, weights: { 'a.0': 3 } }", "{ a: [ 'x' ] }", {}},
        {"{ key: { '$**': 'text' } }", "{ a: 'x', b: { c: 'y' }, language: 'french' }",
         {"x/french/1", "y/french/1"}},
        {"{ key: { '$**': 'text' } }", "{ b: 'w', a: { c: 'y', language: 'spanish' }, d: 'z' }",
         {"w/english/1", "y/spanish/1", "z/english/1"}},
        // Without the wildcard, a field named like the override is yielded
        // when the weights name it.
        {"{ key: { language: 'text' } }", "{ language: 'english' }", {"english/english/1"}},
        // Under the wildcard a string without its own weight takes the
        // weight of the first weight path after it in byte order.
        {"{ key: { '$**': 'text' }, weights: { title: 10 } }", "{ abstract: 'x', title: 'y', zeta: 'z' }",
         {"x/english/10", "y/english/10", "z/english/1"}},
        {"{ key: { t: 'text' } }", "{ t: 5, u: true, v: null }", {}},
        {"{ key: { t: 'text' } }", "{}", {}},
    };
    for (const Case& c : cases) {
        const FTSSpec spec(FTSSpec::fixSpec(shellDoc(c.spec)));
        EXPECT_EQ(walk(spec, shellDoc(c.document)), c.values) << c.spec << " " << c.document;
    }
}

TEST_F(FTSElementIteratorTest, ABadLanguageOverrideFailsWhenItsLevelIsEntered) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc("{ key: { '$**': 'text' } }")));
    const BSONObj top = shellDoc("{ language: 5, a: 'x' }");
    // Constructing the iterator is enough to fail, since the top frame looks up its language at
    // once.
    const auto atConstruction = unittest::thrownException([&] { FTSElementIterator it(spec, top); });
    ASSERT_TRUE(atConstruction);
    EXPECT_EQ(atConstruction->code, 17261);

    // Construction succeeds here because the walk stops at x. The first call to next then looks
    // ahead, enters b and throws, so x is never returned to the caller.
    const BSONObj nested = shellDoc("{ a: 'x', b: { language: 'klingon', c: 'y' } }");
    const auto whenEntered = unittest::thrownException([&] { walk(spec, nested); });
    ASSERT_TRUE(whenEntered);
    EXPECT_EQ(whenEntered->code, 17262);
    EXPECT_EQ(whenEntered->message, "language override unsupported: klingon");
}

TEST_F(FTSElementIteratorTest, AFrameWritesItsPositionLanguagePathAndKind) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' } }")));
    const BSONObj document = shellDoc("{ t: 'x' }");
    const std::string path = "p";
    // The frame keeps the address of path, so a named string is needed; a temporary would be gone
    // before the frame is printed. The array flag is simply what the caller passes, whatever the
    // document is.
    const FTSIteratorFrame frame(document, spec, &spec.defaultLanguage(), path, true);
    std::ostringstream text;
    text << frame;
    EXPECT_EQ(text.str(), "FTSIteratorFrame[ element=t: \"x\", _language=english, _parentPath=p, _isArray=1]");
}

// { a: { a: ... { a: 'x' } } } with depth embedded documents around the
// innermost one, written directly as bytes.
std::string nestedDocumentBytes(int depth) {
    // Four size bytes, one type byte, two for the name, four for the string length, two for the
    // string and one end byte make 14. An enclosing level adds 4 + 1 + 2 + 1 = 8.
    constexpr int kInnermostBytes = 14;  // { a: 'x' }
    constexpr int kLevelBytes = 8;       // size, type, "a", end
    std::string bytes;
    auto appendInt = [&bytes](int value) {
        // BSON integers are stored with the lowest byte first.
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    for (int level = 0; level < depth; ++level) {
        // A level's size covers everything inside it. With depth 2 the sizes are 30, 22 and then
        // 14 for the innermost document.
        appendInt(kInnermostBytes + kLevelBytes * (depth - level));
        // The literal is split because a directly after \x03 would be read as another hex digit.
        // The explicit length 3 keeps the zero byte that ends the name.
        bytes += std::string("\x03" "a\0", 3);
    }
    appendInt(kInnermostBytes);
    bytes += std::string("\x02" "a\0", 3);
    // The string length counts its closing zero. The second zero in the next piece ends the
    // innermost document.
    appendInt(2);
    bytes += std::string("x\0\0", 3);
    // One end byte for each enclosing level, all of them together at the end.
    bytes += std::string(depth, '\0');
    return bytes;
}

TEST_F(FTSElementIteratorTest, ADeeplyNestedDocumentIsWalkedInLinearSpace) {
    // Every level's path is a prefix of the next: a copy per level would
    // take some 10^10 bytes here.
    constexpr int kDepth = 100000;
    // Level n has a path of 2n - 1 characters, so separate copies would add up to about 100000
    // squared.
    const std::string bytes = nestedDocumentBytes(kDepth);
    const BSONObj document(bytes.data());
    // Compares the outermost size field with the bytes really written, 14 + 8 * 100000 = 800014,
    // so a slip in the builder is not mistaken for a fault of the walk.
    ASSERT_EQ(document.objsize(), static_cast<int>(bytes.size()));
    const FTSSpec wildcard(FTSSpec::fixSpec(shellDoc("{ key: { '$**': 'text' } }")));
    EXPECT_EQ(walk(wildcard, document), (std::vector<std::string>{"x/english/1"}));}

}  // namespace
}  // namespace telvo::fts
