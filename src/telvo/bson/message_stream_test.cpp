/*
 * Checks that one expression can mix text, numbers, a null pointer, an element and a document, and
 * that a stream can be read and then extended.
 */
#include "telvo/bson/message_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

TEST(MessageStreamTest, ComposesValuesInOneExpression) {
    BSONObjBuilder b;
    b.append("a", 1);
    b.append("s", "x");
    const BSONObj o = b.obj();
    const char* none = nullptr;
    // The null pointer adds nothing, so the space that ends " str " stands directly before the
    // document's brace.
    const std::string text = MessageStream() << "n=" << 42 << ' ' << 2.5 << ' ' << -7LL << ' ' << StringData("sd")
                                             << std::string(" str ") << none << o << ' ' << o.getField("s");
    EXPECT_EQ("n=42 2.5 -7 sd str { a: 1, s: \"x\" } s: \"x\"", text);
}

TEST(MessageStreamTest, ConvertsRepeatedlyAndGrows) {
    MessageStream stream;
    EXPECT_EQ("", static_cast<std::string>(stream));
    stream << "ab";
    EXPECT_EQ("ab", static_cast<std::string>(stream));
    // Reading does not drain the builder.
    EXPECT_EQ("ab", static_cast<std::string>(stream));
    const std::string longText(1000, 'z');
    stream << longText;
    EXPECT_EQ("ab" + longText, static_cast<std::string>(stream));
}

}  // namespace
}  // namespace telvo
